// The cache's operation figures: for each kind of segment operation the calls,
// the failures by errno class, the bytes moved and, while the host times
// operations (g_object_store_enable_perf, its counter object active), a
// latency histogram; and the LRU evictions and removed leftovers. Reported by
// DiskCache::getOperationCounters, rendered by formatPrometheusText.
//
// Counting must cost next to nothing on the I/O paths: the figures are relaxed
// atomics in shards, a thread writing mostly its own shard's cache lines, so
// that threads running operations at once do not contend for one line. With
// timing off an operation reads no clock.
// Internal to the library: not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "platform/perfCounter.h"
#include "platform/zoError.h"

namespace ObjectStore {

// The kinds of segment operation counted. readSections, readAllSections and
// readCompleteSection are all OP_READ; deleteSegment with RECYCLE_YES is OP_RECYCLE.
enum OperationKind : int {
    OP_CREATE,
    OP_REPLACE,
    OP_WRITE,
    OP_TRUNCATE,
    OP_READ,
    OP_DELETE,
    OP_RECYCLE,
    OP_MARK_DIRTY,
    OP_MOVE_TO_PRUNABLE,
    OP_SYNC,
    NUM_OPERATION_KINDS
};

// The errno classes of a failure: ENOENT, ENOSPC, EIO, EINVAL, anything else.
enum ErrnoClass : int {
    ERRNO_CLASS_ENOENT,
    ERRNO_CLASS_ENOSPC,
    ERRNO_CLASS_EIO,
    ERRNO_CLASS_EINVAL,
    ERRNO_CLASS_OTHER,
    NUM_ERRNO_CLASSES
};

// The finite upper bounds of the latency histogram (the last bucket, +Inf, is implied).
constexpr int NUM_LATENCY_BOUNDS = 19;

// An operation kind's name as a label value and in the counter keys ("create",
// "mark_dirty", ...).
const char* operationName(int kind);
// An errno class's name: "enoent", "enospc", "eio", "einval", "other".
const char* errnoClassName(int errnoClass);
// The class of an errno (not 0).
ErrnoClass errnoClassOf(int err);
// Bound i of the histogram in seconds, as the text the figures are keyed and
// rendered with ("0.00001" to "10").
const char* latencyBoundText(int i);
// Bound i of the histogram in nanoseconds.
uint64_t latencyBoundNanos(int i);

// Whether the host's counter object is set and active (operationTimingOn, once the switch
// is on).
bool operationTimingActive();
// Whether operations are timed now: the host's switch is on and its counter object active,
// as for the performance-counter brackets. With the switch off, one load and test.
inline bool operationTimingOn() {
    return g_object_store_enable_perf.load(std::memory_order_relaxed) && operationTimingActive();
}
// The monotonic clock in nanoseconds, as the operation timing reads it.
uint64_t operationClockNanos();

// The figures of one cache. Any thread may record and read; a reading is no snapshot, each
// figure being current when read.
class OperationFigures {
public:
    OperationFigures() = default;
    OperationFigures(const OperationFigures&) = delete;
    OperationFigures& operator=(const OperationFigures&) = delete;

    // Counts one call of kind: err its errno (0 for success), bytes what it moved (counted
    // on success only), nanos its duration when timed.
    void record(OperationKind kind, int err, uint64_t bytes, bool timed, uint64_t nanos);

    // Rare events, counted where they happen: an LRU entry offered to the pruner callback,
    void evictionOffered() { m_evictionsOffered.fetch_add(1, std::memory_order_relaxed); }
    // an offered entry the callback pruned,
    void evictionAccepted() { m_evictionsAccepted.fetch_add(1, std::memory_order_relaxed); }
    // a leftover file of an interrupted write removed.
    void leftoverRemoved() { m_leftoversRemoved.fetch_add(1, std::memory_order_relaxed); }

    // Sets the keys DiskCache::getOperationCounters documents.
    void fill(std::map<std::string, std::string>& map) const;

    // The sums over the shards, for one kind.
    struct Totals {
        uint64_t calls = 0;                             // calls, failed ones included
        uint64_t bytes = 0;                             // bytes successful calls moved
        uint64_t failures[NUM_ERRNO_CLASSES] = {};      // failed calls per errno class
        uint64_t timed = 0;                             // calls timed
        uint64_t nanos = 0;                             // their durations, summed
        uint64_t buckets[NUM_LATENCY_BOUNDS + 1] = {};  // timed calls per bucket, not cumulative
    };
    // The sums for kind, each figure current when read.
    Totals totals(OperationKind kind) const;

private:
    // A power of two: a thread's shard is its serial number masked.
    static constexpr unsigned kShards = 16;

    struct Cells {
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> failures[NUM_ERRNO_CLASSES] = {};
        std::atomic<uint64_t> timed{0};
        std::atomic<uint64_t> nanos{0};
        std::atomic<uint64_t> buckets[NUM_LATENCY_BOUNDS + 1] = {};
    };
    // Aligned to a cache line, so that two shards never share one.
    struct alignas(64) Shard {
        Cells kinds[NUM_OPERATION_KINDS];
    };

    Shard m_shards[kShards];
    std::atomic<uint64_t> m_evictionsOffered{0};
    std::atomic<uint64_t> m_evictionsAccepted{0};
    std::atomic<uint64_t> m_leftoversRemoved{0};
};

// Counts one call of a public operation: the clock read at construction and at finish only
// while operations are timed.
class OperationScope {
public:
    // Starts counting a call of kind into figures (reading the clock if operations are timed).
    OperationScope(OperationFigures& figures, OperationKind kind)
        : m_figures(figures),
          m_kind(kind),
          m_timed(operationTimingOn()),
          m_start(m_timed ? operationClockNanos() : 0) {}
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

    // Records the call with its result and the bytes it moved, and returns the result.
    CZoError finish(CZoError result, uint64_t bytes);

private:
    OperationFigures& m_figures;
    OperationKind m_kind;
    bool m_timed;
    uint64_t m_start;
};

}  // namespace ObjectStore
