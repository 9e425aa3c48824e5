// The workload of dcache bench: weighted size and operation mixes, the model of
// which segments exist, and the worker threads that drive the cache. Workers
// share only the model (one atomic per segment slot) and their own counters,
// which the progress line reads with relaxed loads; everything else a worker
// records is its own until it is joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchSupport.h"
#include "diskcache/diskcache.h"

namespace dcache {

// A weighted choice of sizes, as "4k:50,64k:40,1m:10".
struct SizeMix {
    std::vector<std::pair<uint64_t, unsigned>> entries;  // size, weight
    // False with *error set for text that is not a list of size:weight.
    bool parse(const std::string& text, std::string* error);
    uint64_t pick(std::mt19937_64& rng) const;
    uint64_t smallest() const;
    uint64_t largest() const;
    double mean() const;
    std::string describe() const;

private:
    unsigned m_total = 0;
};

// What a worker does in one step. The coarse names of --mix (create, write,
// read, truncate, delete, markDirty) split evenly into these.
enum BenchOp {
    kOpCreate,
    kOpWriteInPlace,
    kOpWriteAppend,
    kOpReadWindow,
    kOpReadAll,
    kOpReadSection,
    kOpTruncate,
    kOpDelete,
    kOpMarkDirty,
    kNumOps
};
const char* benchOpName(BenchOp op);

// Weights of the coarse operations, as "read:70,write:10,create:10".
struct OpMix {
    unsigned weight[kNumOps] = {};  // in units of 1/6 of a coarse weight (see parse)
    bool parse(const std::string& text, std::string* error);
    BenchOp pick(std::mt19937_64& rng) const;
    std::string text;

private:
    unsigned m_total = 0;
};

// The largest errno a worker counts by value; larger ones count as this.
constexpr int kMaxErrno = 133;

// One worker's results. The three atomics are written by the worker alone and
// read by the progress line. The "inWindow" figures count only operations that
// ended within the measured window (by the deadline or the stop): the rates
// are taken over those, while an operation that ends in the drain after it
// still counts everywhere else.
struct WorkerStats {
    uint64_t count[kNumOps] = {};
    uint64_t inWindow[kNumOps] = {};
    uint64_t errors[kNumOps][kMaxErrno + 1] = {};
    LatencyHistogram latency[kNumOps];
    std::atomic<uint64_t> ops{0};
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<uint64_t> bytesWritten{0};
    uint64_t bytesReadInWindow = 0;
    uint64_t bytesWrittenInWindow = 0;
    // The operations that ended within the window.
    uint64_t opsInWindow() const {
        uint64_t n = 0;
        for (uint64_t c : inWindow) n += c;
        return n;
    }
};

struct WorkloadSettings {
    unsigned threads = 1;
    uint64_t opsLimit = 0;  // 0: none
    std::chrono::steady_clock::time_point deadline;
    SizeMix segmentSizes;
    SizeMix sectionSizes;
    OpMix mix;
    uint64_t workingSet = 0;  // segment slots
    bool sync = false;
    uint64_t seed = 0;
};

// Drives one cache with settings.threads workers over one registered context
// (top-level directory dir, override copies in dir + ".pinned"). The context's
// pruner callback deletes through the cache, as a host does.
class Workload {
public:
    Workload(ObjectStore::DiskCache& cache, const std::string& dir,
             const WorkloadSettings& settings);
    // Joins the workers. The context must be unregistered by now, and the
    // cache's pruner thread joined: it may still hold a copy of the callback.
    ~Workload();
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;

    // Registers the context (before init's rescan can call it, it must be
    // made; register after init). 0 or the errno.
    int registerContext();
    // Starts the workers; false with *error set when a thread cannot start.
    bool start(std::string* error);
    // Asks the workers to stop after their current operation, which ends the
    // measured window now. Any thread.
    void stop();
    // Waits up to timeout for every worker to end: whether they all have.
    bool waitFinished(std::chrono::milliseconds timeout);
    void join();
    void unregisterContext();

    // Progress, from any thread while the workers run.
    uint64_t opsSoFar() const;
    uint64_t bytesSoFar() const;

    // After join: the merged results (once), and the segments the pruner
    // callback deleted.
    std::unique_ptr<WorkerStats> takeTotals() { return std::move(m_totals); }
    uint64_t evictions() const { return m_evictions.load(); }
    // After join: when the measured window ended (the deadline or the stop,
    // whichever came first; the last worker's end when neither came) and when
    // the last worker ended.
    std::chrono::steady_clock::time_point windowEnd() const;
    std::chrono::steady_clock::time_point lastEnd() const { return m_lastEnd; }

private:
    struct Worker;
    void run(unsigned index);
    bool pickPresent(Worker& w, uint64_t* slot, uint16_t* vol);
    uint64_t pickAbsent(Worker& w);
    // One operation on slot's segment (on volume vol): 0 or its errno.
    int step(Worker& w, BenchOp op, uint64_t slot, uint16_t vol, uint64_t* read, uint64_t* written);
    int create(Worker& w, const std::string& guid, uint64_t* written);
    const unsigned char* dataFor(Worker& w, uint64_t len);
    bool prune(const std::string& path, const std::string& guid);
    std::string guidOf(uint64_t slot) const;
    bool slotOf(const std::string& guid, uint64_t* slot) const;

    ObjectStore::DiskCache& m_cache;
    ObjectStore::DiskCacheContext m_ctx;  // the registered one; workers use copies
    WorkloadSettings m_settings;
    uint64_t m_salt;
    // Bytes of an in-place write and a window read: no longer than the
    // smallest section 0 a create makes, so that neither grows it.
    uint64_t m_inPlace = 0;
    // Each volume's directory (with a trailing '/') and index, for the pruner
    // callback, which is handed a path.
    std::vector<std::pair<std::string, ObjectStore::VolIndex>> m_volumes;
    // Per slot: 0 while the segment is believed absent, else its volume. A hint
    // only: other workers and the pruner change it between a look and a use,
    // which the operations report as ENOENT or EEXIST.
    std::unique_ptr<std::atomic<uint16_t>[]> m_present;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::unique_ptr<WorkerStats> m_totals;
    std::atomic<bool> m_stop{false};
    // The end of the measured window, as steady-clock nanoseconds: the deadline
    // until a stop brings it forward. Read by every worker after each operation.
    std::atomic<int64_t> m_windowEndNs{0};
    std::chrono::steady_clock::time_point m_lastEnd;  // guarded by m_doneMutex
    std::mutex m_doneMutex;                           // guards m_running for the wait below
    std::condition_variable m_done;
    unsigned m_running = 0;  // workers started and not yet ended
    std::atomic<uint64_t> m_evictions{0};
    bool m_registered = false;
};

}  // namespace dcache
