// ThrdPerfCounter. Every thread that times something on a counter object gets its
// own block of slots for that object and updates it without a lock; the object
// owns all blocks through shared pointers and merges them under its mutex.
//
// Lifetimes: a block is shared by the object and by its thread's local table, so
// whichever of the two ends first (thread exit, object destruction) leaves the
// other a valid block. Objects are told apart by a serial number that is never
// reused, so a new object at a freed address never picks up a stale block.
#include "platform/perfCounter.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/logWriter.h"

namespace {

// One counter id on one thread. count, nanos and amount are written only by the
// owning thread but read by report() and cleared by reset() on others, hence
// relaxed atomics. startNanos is touched only by the owning thread.
struct Slot {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> nanos{0};
    std::atomic<int64_t> amount{0};
    uint64_t startNanos = 0;  // 0: no bracket open
};

struct Block {
    Slot slots[ThrdPerfCounter::MAX_COUNTER_ID];
};

uint64_t nowNanos() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t nextSerial() {
    static std::atomic<uint64_t> serial{0};
    return serial.fetch_add(1) + 1;
}

// The blocks of the running thread, by object serial, with the last one used in
// front: a thread mostly times against one object.
struct ThreadBlocks {
    uint64_t lastSerial = 0;
    Block* lastBlock = nullptr;
    std::unordered_map<uint64_t, std::shared_ptr<Block>> bySerial;
};

thread_local ThreadBlocks t_blocks;

}  // namespace

struct ThrdPerfCounter::Impl {
    const uint64_t serial = nextSerial();  // constant after construction
    mutable std::mutex mutex;              // guards blocks
    std::vector<std::shared_ptr<Block>> blocks;

    // This thread's block, registered with the object on the thread's first use.
    Block& threadBlock() {
        ThreadBlocks& mine = t_blocks;
        if (mine.lastSerial == serial) return *mine.lastBlock;
        std::shared_ptr<Block>& held = mine.bySerial[serial];
        if (!held) {
            dropBlocksOfDeadObjects(mine);
            held = std::make_shared<Block>();
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back(held);
        }
        mine.lastSerial = serial;
        mine.lastBlock = held.get();
        return *held;
    }

    // A block only this thread still holds belongs to a destroyed object.
    void dropBlocksOfDeadObjects(ThreadBlocks& mine) {
        for (auto it = mine.bySerial.begin(); it != mine.bySerial.end();) {
            if (it->second && it->second.use_count() == 1) {
                it = mine.bySerial.erase(it);
            } else {
                ++it;
            }
        }
    }
};

ThrdPerfCounter::ThrdPerfCounter()
    : m_active(true), m_logAfterStop(false), m_impl(std::make_unique<Impl>()) {}

ThrdPerfCounter::~ThrdPerfCounter() = default;

void ThrdPerfCounter::_StartPerfCounter(const char*, int id) {
    if (id < 0 || id >= MAX_COUNTER_ID || !isActive()) return;
    m_impl->threadBlock().slots[id].startNanos = nowNanos();
}

void ThrdPerfCounter::_StopPerfCounter(const char*, int id, int64_t amount) {
    if (id < 0 || id >= MAX_COUNTER_ID || !isActive()) return;
    uint64_t now = nowNanos();
    Slot& slot = m_impl->threadBlock().slots[id];
    // A stop without its start still counts, but adds no time.
    if (slot.startNanos != 0)
        slot.nanos.fetch_add(now - slot.startNanos, std::memory_order_relaxed);
    slot.startNanos = 0;
    slot.count.fetch_add(1, std::memory_order_relaxed);
    slot.amount.fetch_add(amount, std::memory_order_relaxed);
}

std::map<int, ThrdPerfCounter::Totals> ThrdPerfCounter::report() const {
    std::map<int, Totals> merged;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (const auto& block : m_impl->blocks) {
        for (int id = 0; id < MAX_COUNTER_ID; ++id) {
            const Slot& slot = block->slots[id];
            uint64_t count = slot.count.load(std::memory_order_relaxed);
            if (count == 0) continue;
            Totals& totals = merged[id];
            totals.count += count;
            totals.nanos += slot.nanos.load(std::memory_order_relaxed);
            totals.amount += slot.amount.load(std::memory_order_relaxed);
        }
    }
    return merged;
}

void ThrdPerfCounter::reset() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<std::shared_ptr<Block>> kept;
    for (auto& block : m_impl->blocks) {
        // Held by us alone: its thread has ended, and its figures go with the reset.
        if (block.use_count() == 1) continue;
        for (Slot& slot : block->slots) {
            slot.count.store(0, std::memory_order_relaxed);
            slot.nanos.store(0, std::memory_order_relaxed);
            slot.amount.store(0, std::memory_order_relaxed);
        }
        kept.push_back(std::move(block));
    }
    m_impl->blocks.swap(kept);
}

std::string ThrdPerfCounter::formatTable(const std::function<std::string(int)>& nameOf) const {
    std::string table = "  id name                              count     total ms      mean us\n";
    for (const auto& entry : report()) {
        const Totals& t = entry.second;
        std::string name = nameOf ? nameOf(entry.first) : std::to_string(entry.first);
        char row[200];
        snprintf(row, sizeof(row), "%4d %-30s %10" PRIu64 " %12.3f %12.3f\n", entry.first,
                 name.c_str(), t.count, t.nanos / 1e6, t.nanos / 1e3 / t.count);
        table += row;
    }
    return table;
}

void ThrdPerfCounter::_LogPerfCounters(const char* name, const char* label, int64_t value) {
    boost::shared_ptr<CLogWriterInterface> writer = g_ptrLogWriter;
    if (!writer || writer->getLogLevel() < 0) return;
    writer->logMessage(0, __PRETTY_FUNCTION__, __LINE__, 0, 0, "perf counters %s %s (%" PRId64 ")",
                       name ? name : "", label ? label : "", value);
    for (const auto& entry : report()) {
        const Totals& t = entry.second;
        writer->logMessage(0, __PRETTY_FUNCTION__, __LINE__, 0, 0,
                           "  id %d count %" PRIu64 " total %.3f ms mean %.3f us amount %" PRId64,
                           entry.first, t.count, t.nanos / 1e6, t.nanos / 1e3 / t.count, t.amount);
    }
}

namespace ObjectStore {

std::atomic<bool> g_object_store_enable_perf{false};

namespace {
ThrdPerfCounter s_defaultCounter;
}  // namespace

ThrdPerfCounter* g_object_store_counter = &s_defaultCounter;

}  // namespace ObjectStore
