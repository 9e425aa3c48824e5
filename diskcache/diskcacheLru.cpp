// The LRU index of recently used segments and its storage.
//
// Invariants, all under m_lruLock:
//   - every entry of m_lruList has exactly one m_lruMap slot, filed under the
//     hash of the entry's guid, holding the entry's position; relinking an entry
//     keeps its position, so the map changes only when entries come and go;
//   - m_numEntries equals the number of entries and, after an insertion, is at
//     most m_maxEntries;
//   - a use costs one hash, one probe and a relink; no entry is copied when it
//     moves.
// An entry with a guid of up to LruList::kInlineGuid characters takes a 64-byte
// node, whatever its context directory (named by an index into LruNames), and
// at most 8 / 0.7 bytes of table; a hit reads one table slot and three nodes:
// its cost is mostly the memory pages it touches.
#include "diskcache/diskcacheLru.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheOperations.h"
#include "support/logging.h"

namespace ObjectStore {

// ---------------------------------------------------------------------------
// LruList

namespace {

// Block sizes run from 8 slots, so that a small index stays small, to 4096, so
// that a large one needs few blocks and no block is larger than half a megabyte.
constexpr uint32_t kMinBlockShift = 3;
constexpr uint32_t kMaxBlockShift = 12;

}  // namespace

void LruList::setExpectedEntries(uint64_t maxEntries) {
    uint32_t shift = kMinBlockShift;
    while (shift < kMaxBlockShift && (uint64_t(1) << shift) < maxEntries) ++shift;
    m_wantedShift = shift;
    if (m_blocks.empty()) {
        m_blockShift = shift;
        m_blockMask = (uint32_t(1) << shift) - 1;
    }
}

LruList::Position LruList::takeSlot() {
    if (m_freeHead != kNone) return m_freeHead;
    const uint64_t capacity = uint64_t(m_blocks.size()) << m_blockShift;
    if (m_slotsUsed < capacity) return Position(m_slotsUsed);
    // kNone is no slot number, so the last block must end below it.
    if (capacity + (uint64_t(1) << m_blockShift) > kNone) throw std::bad_alloc();
    m_blocks.push_back(std::make_unique<Node[]>(size_t(1) << m_blockShift));
    return Position(m_slotsUsed);
}

LruList::Position LruList::pushFront(std::string_view guid, VolIndex volIndex, std::string_view dir,
                                     std::unique_ptr<guid_t>& longGuid) {
    const Position p = takeSlot();
    // Nothing below throws once the name is acquired, and the slot is claimed
    // only then: a failure leaves the slot free and the list as it was.
    const LruNames::Index name = m_names.acquire(dir);
    Node& n = node(p);
    n.dir = name;
    if (guid.size() <= kInlineGuid) {
        std::memcpy(n.guid, guid.data(), guid.size());
        n.guidSize = static_cast<uint8_t>(guid.size());
    } else {
        const guid_t* owned = longGuid.release();
        std::memcpy(n.guid, &owned, sizeof owned);
        n.guidSize = kLongGuid;
    }
    n.volIndex = volIndex;
    if (p == m_freeHead) {
        m_freeHead = n.next;
    } else {
        ++m_slotsUsed;
    }
    linkFront(p, n);
    ++m_size;
    return p;
}

void LruList::erase(Position position) {
    Node& n = node(position);
    unlink(n);
    if (n.guidSize == kLongGuid) delete longGuidOf(n);
    n.guidSize = 0;
    m_names.release(n.dir);
    n.prev = kNone;
    n.next = m_freeHead;
    m_freeHead = position;
    --m_size;
}

void LruList::clear() {
    for (Position p = m_head; p != kNone; p = node(p).next) {
        if (node(p).guidSize == kLongGuid) delete longGuidOf(node(p));
    }
    std::vector<std::unique_ptr<Node[]>>().swap(m_blocks);
    m_blockShift = m_wantedShift;
    m_blockMask = (uint32_t(1) << m_wantedShift) - 1;
    m_slotsUsed = 0;
    m_freeHead = m_head = m_tail = kNone;
    m_size = 0;
    m_names.clear();
}

LruInfo LruList::info(Position position) const {
    const Node& n = node(position);
    return LruInfo(guid_t(guid(position)), n.volIndex, m_names.name(n.dir));
}

// ---------------------------------------------------------------------------
// LruNames

LruNames::Index LruNames::acquire(std::string_view name) {
    if (!m_names.empty() && m_names[m_last] == name) {
        ++m_uses[m_last];
        return m_last;
    }
    auto found = m_slots.find(name);
    if (found != m_slots.end()) {
        m_last = found->second;
        ++m_uses[m_last];
        return m_last;
    }
    Index slot = 0;
    if (m_names.size() < kSlots) {
        slot = static_cast<Index>(m_names.size());
        m_uses.push_back(0);
        try {
            m_names.emplace_back(name);
            try {
                m_slots.emplace(m_names.back(), slot);
            } catch (...) {
                m_names.pop_back();
                throw;
            }
        } catch (...) {
            m_uses.pop_back();
            throw;
        }
    } else {
        // Every slot taken: one whose name no entry uses any more gets this one.
        size_t unused = 0;
        while (unused < kSlots && m_uses[unused] != 0) ++unused;
        if (unused == kSlots) throw std::bad_alloc();
        slot = static_cast<Index>(unused);
        // The only allocation comes first; the old name's map node is reused.
        std::string replacement(name);
        auto node = m_slots.extract(m_names[slot]);
        m_names[slot].swap(replacement);
        node.key() = m_names[slot];
        m_slots.insert(std::move(node));
    }
    m_last = slot;
    ++m_uses[slot];
    return slot;
}

void LruNames::clear() {
    std::unordered_map<std::string_view, Index>().swap(m_slots);
    std::deque<std::string>().swap(m_names);
    std::vector<uint64_t>().swap(m_uses);
    m_last = 0;
}

// ---------------------------------------------------------------------------
// LruMap

namespace {

// Asks for transparent huge pages on the 2 MiB-aligned part of a fresh table.
// A hit reads one slot at a random place in a table of many megabytes; with
// 4 KiB pages that costs a TLB miss more often than not, and with huge pages a
// table of a million entries needs six TLB entries. Memory stays allocated
// through operator new, so it is counted like any other. Only a hint: where
// the system refuses, the table works the same, only slower.
void adviseHugePages(void* start, size_t bytes) {
    const uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void LruMap::insert(uint32_t hash, Position position) {
    if ((m_size + 1) * 10 > m_capacity * 7) growFor(m_size + 1);
    place(Slot{position, hash});
    ++m_size;
}

void LruMap::erase(uint32_t hash, Position position) {
    if (m_capacity == 0) return;
    uint64_t hole = home(hash);
    for (; m_slots[hole].index != position; hole = after(hole)) {
        if (m_slots[hole].index == LruList::kNone) return;
    }
    // Backward shift: each later slot of the run whose home does not lie after
    // the hole moves into it, so that no probe stops short of its entry.
    auto distance = [this](uint64_t from, uint64_t to) {
        return to >= from ? to - from : to + m_capacity - from;
    };
    for (uint64_t j = after(hole); m_slots[j].index != LruList::kNone; j = after(j)) {
        if (distance(home(m_slots[j].hash), j) >= distance(hole, j)) {
            m_slots[hole] = m_slots[j];
            hole = j;
        }
    }
    m_slots[hole].index = LruList::kNone;
    --m_size;
}

void LruMap::clear() {
    m_slots.reset();
    m_capacity = 0;
    m_size = 0;
}

void LruMap::place(Slot slot) {
    uint64_t i = home(slot.hash);
    while (m_slots[i].index != LruList::kNone) i = after(i);
    m_slots[i] = slot;
}

void LruMap::growFor(uint64_t entries) {
    const uint64_t needed = entries * 10 / 7 + 1;
    const uint64_t full = m_expected * 10 / 7 + 1;
    // Doubling keeps the rehashing linear; the last step stops at what the
    // expected maximum needs rather than at the next power of two. Past the
    // maximum (a callback may add entries while one is evicted) it doubles on.
    uint64_t capacity = std::max<uint64_t>(m_capacity * 2, 16);
    if (capacity > full && needed <= full) capacity = full;
    capacity = std::max(capacity, needed);
    const uint64_t kLimit = uint64_t(1) << 32;
    if (needed >= kLimit) throw std::bad_alloc();
    capacity = std::min(capacity, kLimit - 1);

    std::unique_ptr<Slot[]> old(new Slot[capacity]);
    adviseHugePages(old.get(), capacity * sizeof(Slot));  // before the pages are touched
    std::fill(old.get(), old.get() + capacity, Slot{LruList::kNone, 0});
    old.swap(m_slots);
    const uint64_t oldCapacity = m_capacity;
    m_capacity = capacity;
    for (uint64_t i = 0; i < oldCapacity; ++i) {
        if (old[i].index != LruList::kNone) place(old[i]);
    }
}

// ---------------------------------------------------------------------------
// DiskcacheLRU

DiskcacheLRU::DiskcacheLRU(DiskCache& cache)
    : m_diskCache(cache), m_maxEntries(0), m_numEntries(0) {}

DiskcacheLRU::~DiskcacheLRU() {
    std::cout << "hash size=" << m_lruMap.size() << "\n" << std::flush;
    m_lruMap.clear();
    m_lruList.clear();
}

int DiskcacheLRU::init(uint64_t maxEntries) {
    m_maxEntries = maxEntries;
    m_lruList.setExpectedEntries(maxEntries);
    m_lruMap.setExpectedEntries(maxEntries);
    return 0;
}

void DiskcacheLRU::removeAt(Position position) {
    m_lruMap.erase(LruMap::hashOf(m_lruList.guid(position)), position);
    m_lruList.erase(position);
    --m_numEntries;
}

CZoError DiskcacheLRU::addToLru(const guid_t& guid, VolIndex volIndex, const std::string& dir) {
    DC_LOG(5, "addToLru: [%s] num=%lu max=%lu", guid.c_str(),
           static_cast<unsigned long>(m_numEntries.load()),
           static_cast<unsigned long>(m_maxEntries));
    try {
        // The hash and a long guid's copy are made before the lock is taken,
        // so that the lock covers only the probe and the relink (a hit) or the
        // insertion into memory already there (a miss). The copy, unused on a
        // hit, is freed after the lock is let go.
        const uint32_t hash = LruMap::hashOf(guid);
        std::unique_ptr<guid_t> longGuid;
        if (guid.size() > LruList::kInlineGuid) longGuid = std::make_unique<guid_t>(guid);
        KxCriticalSectionLock hold(m_lruLock);
        Position found = m_lruMap.find(guid, hash, m_lruList);
        if (found != LruList::kNone) {
            m_hits.store(m_hits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            moveToFront(found);
            return CZoError::Success();
        }
        m_misses.store(m_misses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (m_numEntries >= m_maxEntries) {
            if (m_diskCache.m_pruningMode == PRUNING_RANDOM) {
                // The pruner spares what the index holds; the oldest entry just
                // loses that protection.
                if (m_lruList.back() != LruList::kNone) removeAt(m_lruList.back());
            } else {
                CZoError e = pruneFromBack();
                if (e.IsError()) {
                    e.Push(FX_CODE_LOCATION, "Error: No prunable items in LRU");
                    DC_LOG_ERROR_CHAIN(e);
                    return e;
                }
                // The callback may have used this guid itself (the lock is
                // re-entrant); a second entry for it would break the map.
                found = m_lruMap.find(guid, hash, m_lruList);
                if (found != LruList::kNone) {
                    moveToFront(found);
                    return CZoError::Success();
                }
            }
        }
        const Position p = m_lruList.pushFront(guid, volIndex, dir, longGuid);
        try {
            m_lruMap.insert(hash, p);
        } catch (...) {
            m_lruList.erase(p);  // keep list and map in step
            throw;
        }
        ++m_numEntries;
        return CZoError::Success();
    } catch (const std::bad_alloc&) {
        DC_LOG(-1, "Error: out of memory");
        return DC_ERRNO(ENOMEM);
    }
}

namespace {

// LRU evictions running on this thread: their callbacks run under the LRU lock.
thread_local int t_evictions = 0;

// Counts one eviction's callback from its start to its end.
class RunningEviction {
public:
    RunningEviction() { ++t_evictions; }
    ~RunningEviction() { --t_evictions; }
    RunningEviction(const RunningEviction&) = delete;
    RunningEviction& operator=(const RunningEviction&) = delete;
};

}  // namespace

bool insideLruEviction() { return t_evictions > 0; }

CZoError DiskcacheLRU::pruneFromBack() {
    for (uint64_t i = 0; i < m_numEntries && m_lruList.back() != LruList::kNone; ++i) {
        // Copies: the callback may call back into the cache and move or remove
        // this very entry (the lock is re-entrant), so the entry is found again
        // by guid afterwards instead of trusting its position.
        const LruInfo back = m_lruList.info(m_lruList.back());
        const std::string path = m_diskCache.guid2path(back.guid, back.volIndex, back.dir);
        bool called = false;
        bool pruned = false;
        m_diskCache.m_operations.evictionOffered();
        CZoError e;
        {
            RunningEviction evicting;
            e = m_diskCache.callPrunerCallback(back.dir, path, back.guid, &called, &pruned);
        }
        if (e.IsError()) {
            DC_LOG(-1, "Error: %s", e.AsString().c_str());
        } else if (!called) {
            // A context registered without a callback cannot prune anything:
            // treat the entry as refused rather than call an empty function.
            DC_LOG(5, "no pruner callback for [%s], cannot prune [%s]", back.dir.c_str(),
                   back.guid.c_str());
        }
        const Position position = find(back.guid);
        if (pruned) {
            m_diskCache.m_operations.evictionAccepted();
            DC_LOG(5, "successfully pruned: [%s]", back.guid.c_str());
            if (position != LruList::kNone) removeAt(position);
            return CZoError::Success();
        }
        if (position != LruList::kNone) moveToFront(position);
        if (m_numEntries >= m_maxEntries) {
            DC_LOG(5, "lru out of space");
            return DC_ERRNO(ENOSPC);
        }
    }
    return CZoError::Success();
}

bool DiskcacheLRU::isInLru(const guid_t& guid, bool promote) {
    const uint32_t hash = LruMap::hashOf(guid);  // before the lock, as in addToLru
    KxCriticalSectionLock hold(m_lruLock);
    const Position found = m_lruMap.find(guid, hash, m_lruList);
    if (found == LruList::kNone) {
        m_diskCache.m_stats.lruMisses.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (promote && found != m_lruList.front()) moveToFront(found);
    m_diskCache.m_stats.lruHits.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void DiskcacheLRU::removeFromLru(const guid_t& guid) {
    const uint32_t hash = LruMap::hashOf(guid);
    KxCriticalSectionLock hold(m_lruLock);
    const Position found = m_lruMap.find(guid, hash, m_lruList);
    if (found != LruList::kNone) removeAt(found);
}

uint64_t DiskcacheLRU::removeDir(const std::string& dir) {
    KxCriticalSectionLock hold(m_lruLock);
    LruNames::Index name = 0;
    if (!m_lruList.usesDir(dir, &name)) return 0;
    uint64_t removed = 0;
    for (Position p = m_lruList.front(); p != LruList::kNone;) {
        const Position next = m_lruList.next(p);
        if (m_lruList.dirOf(p) == name) {
            removeAt(p);
            ++removed;
        }
        p = next;
    }
    return removed;
}

void DiskcacheLRU::clearLru() {
    KxCriticalSectionLock hold(m_lruLock);
    m_lruMap.clear();
    m_lruList.clear();
    m_numEntries = 0;
}

void DiskcacheLRU::dumpLru() {
    // Walking the list while another thread relinks it could crash the host, so
    // this diagnostic takes the lock like every other reader of the entries.
    KxCriticalSectionLock hold(m_lruLock);
    std::cout << "cache: list=" << m_lruList.size() << " map=" << m_lruMap.size() << "\n";
    for (Position p = m_lruList.front(); p != LruList::kNone; p = m_lruList.next(p)) {
        std::cout << m_lruList.guid(p) << "\n";
    }
    std::cout << std::flush;
}

void DiskcacheLRU::testLru() {
    for (const char* guid : {"one", "two", "three", "four", "five"}) addToLru(guid, 1, "1");
    dumpLru();
    for (const char* guid : {"six", "three"}) {
        std::cout << (isInLru(guid, true) ? "true" : "false") << "\n";
    }
    dumpLru();
    removeFromLru("four");
    std::cout << (isInLru("four", true) ? "true" : "false") << "\n";
    dumpLru();
    addToLru("six", 1, "1");
    addToLru("seven", 1, "1");
    dumpLru();
}

void DiskcacheLRU::getStatus(std::map<std::string, std::string>& status) {
    pushStat(status, "DC.LRUEntriesMax", static_cast<unsigned long>(m_maxEntries), "");
    pushStat(status, "DC.LRUEntriesCur", static_cast<unsigned long>(m_numEntries.load()), "");
    pushStat(status, "DC.LRUPtr", to_hexstring(this), "");
}

std::vector<LruInfo> DiskcacheLRU::snapshot() {
    KxCriticalSectionLock hold(m_lruLock);
    std::vector<LruInfo> entries;
    entries.reserve(m_lruList.size());
    for (Position p = m_lruList.front(); p != LruList::kNone; p = m_lruList.next(p)) {
        entries.push_back(m_lruList.info(p));
    }
    return entries;
}

}  // namespace ObjectStore
