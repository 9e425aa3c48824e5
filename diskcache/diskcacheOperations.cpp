// The operation figures, and the public segment operations that count into
// them: each one here counts its call around the body of the same name, which
// takes the scope as its last argument (so that the body's messages still name
// the operation the host called). See diskcacheOperations.h.
#include "diskcache/diskcacheOperations.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

// Indexed by OperationKind, so the order must follow that enum. Too many names would not compile,
// but one too few would leave a null pointer at the end, which fill would then append to a string.
const char* const kOperationNames[NUM_OPERATION_KINDS] = {
    "create", "replace", "write",      "truncate",         "read",
    "delete", "recycle", "mark_dirty", "move_to_prunable", "sync",
};

// In the order of ErrnoClass, whose values index this table and the failures arrays alike.
const char* const kErrnoClassNames[NUM_ERRNO_CLASSES] = {"enoent", "enospc", "eio", "einval",
                                                         "other"};

// From 10 us, below which no operation on a file gets, to 10 s, past which only
// a writer held back at the high watermark and a slow sync go, in steps of 1,
// 2.5 and 5.
struct Bound {
    // The same bound twice, text in seconds and nanos in nanoseconds: record picks the bucket by
    // nanos and fill names it by text, so the two must change together.
    const char* text;
    uint64_t nanos;
};
// Must stay in ascending order: record stops at the first bound that is not exceeded, and fill
// adds the buckets up in this order.
const Bound kBounds[NUM_LATENCY_BOUNDS] = {
    {"0.00001", 10000ull},  {"0.000025", 25000ull}, {"0.00005", 50000ull},  {"0.0001", 100000ull},
    {"0.00025", 250000ull}, {"0.0005", 500000ull},  {"0.001", 1000000ull},  {"0.0025", 2500000ull},
    {"0.005", 5000000ull},  {"0.01", 10000000ull},  {"0.025", 25000000ull}, {"0.05", 50000000ull},
    {"0.1", 100000000ull},  {"0.25", 250000000ull}, {"0.5", 500000000ull},  {"1", 1000000000ull},
    {"2.5", 2500000000ull}, {"5", 5000000000ull},   {"10", 10000000000ull},
};

// The shard of the calling thread: threads are numbered as they first count,
// so that up to the number of shards they each have one of their own.
unsigned threadShard() {
    // Shared by all caches. Relaxed is enough, since a number only has to be handed out once and
    // orders no other data.
    static std::atomic<unsigned> next{0};
    // Drawn at a thread's first count and kept for its life. Numbers of ended threads are not
    // reused, so with 16 shards the thread numbered 16 shares shard 0 even if thread 0 is gone.
    thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

// Sums the lengths the sections state; whether the operation succeeded is for record to weigh,
// which drops the bytes of a failed call.
uint64_t sectionBytes(const std::vector<Section>& sections) {
    uint64_t sum = 0;
    for (const Section& s : sections) sum += s.len;
    return sum;
}

}  // namespace

const char* operationName(int kind) {
    return kind >= 0 && kind < NUM_OPERATION_KINDS ? kOperationNames[kind] : "unknown";
}

const char* errnoClassName(int errnoClass) {
    return errnoClass >= 0 && errnoClass < NUM_ERRNO_CLASSES ? kErrnoClassNames[errnoClass]
                                                             : "other";
}

// 0 would fall into the default class, so record asks only when err is not 0.
ErrnoClass errnoClassOf(int err) {
    switch (err) {
        case ENOENT:
            return ERRNO_CLASS_ENOENT;
        case ENOSPC:
            return ERRNO_CLASS_ENOSPC;
        case EIO:
            return ERRNO_CLASS_EIO;
        case EINVAL:
            return ERRNO_CLASS_EINVAL;
        default:
            return ERRNO_CLASS_OTHER;
    }
}

// i is not checked here, unlike in the name functions: it must lie in 0 to NUM_LATENCY_BOUNDS - 1.
// The overflow bucket has no entry.
const char* latencyBoundText(int i) { return kBounds[i].text; }

uint64_t latencyBoundNanos(int i) { return kBounds[i].nanos; }

bool operationTimingActive() {
    // Read once into a local, so that the null test and the call use the same pointer.
    ThrdPerfCounter* counter = g_object_store_counter;
    return counter != nullptr && counter->isActive();
}

// The epoch is arbitrary, so only differences between two readings mean anything; a steady clock
// keeps them from going negative when the system time is set.
uint64_t operationClockNanos() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void OperationFigures::record(OperationKind kind, int err, uint64_t bytes, bool timed,
                              uint64_t nanos) {
    // The mask keeps the low bits of the thread's number: 18 & 15 gives shard 2, which thread 2
    // uses as well. Because shards can be shared like this, the additions below have to be atomic.
    Cells& cells = m_shards[threadShard() & (kShards - 1)].kinds[kind];
    constexpr auto relaxed = std::memory_order_relaxed;
    cells.calls.fetch_add(1, relaxed);
    if (err != 0) {
        cells.failures[errnoClassOf(err)].fetch_add(1, relaxed);
    } else if (bytes != 0) {
        cells.bytes.fetch_add(bytes, relaxed);
    }
    // Untimed calls stay out of the histogram altogether, so Timed can be lower than Calls and an
    // average duration must be taken over Timed.
    if (!timed) return;
    // Bounds are inclusive: 25000 ns stops at index 1, 30000 ns passes 10000 and 25000 and stops
    // at index 2. More than 10 s runs off the table to index NUM_LATENCY_BOUNDS, the extra cell.
    int bucket = 0;
    while (bucket < NUM_LATENCY_BOUNDS && nanos > kBounds[bucket].nanos) ++bucket;
    cells.buckets[bucket].fetch_add(1, relaxed);
    cells.nanos.fetch_add(nanos, relaxed);
    cells.timed.fetch_add(1, relaxed);
}

OperationFigures::Totals OperationFigures::totals(OperationKind kind) const {
    constexpr auto relaxed = std::memory_order_relaxed;
    Totals t;
    for (const Shard& shard : m_shards) {
        const Cells& cells = shard.kinds[kind];
        t.calls += cells.calls.load(relaxed);
        t.bytes += cells.bytes.load(relaxed);
        for (int c = 0; c < NUM_ERRNO_CLASSES; ++c)
            t.failures[c] += cells.failures[c].load(relaxed);
        t.timed += cells.timed.load(relaxed);
        t.nanos += cells.nanos.load(relaxed);
        // Up to and including NUM_LATENCY_BOUNDS, for the overflow cell.
        for (int b = 0; b <= NUM_LATENCY_BOUNDS; ++b)
            t.buckets[b] += cells.buckets[b].load(relaxed);
    }
    return t;
}

void OperationFigures::fill(std::map<std::string, std::string>& map) const {
    for (int kind = 0; kind < NUM_OPERATION_KINDS; ++kind) {
        const Totals t = totals(static_cast<OperationKind>(kind));
        // Gives keys such as DC.Op.mark_dirty.Calls; renaming an operation changes the keys hosts
        // read.
        const std::string prefix = std::string("DC.Op.") + kOperationNames[kind] + ".";
        pushStat(map, prefix + "Calls", t.calls, "");
        pushStat(map, prefix + "Bytes", t.bytes, "");
        for (int c = 0; c < NUM_ERRNO_CLASSES; ++c)
            pushStat(map, prefix + "Failures." + kErrnoClassNames[c], t.failures[c], "");
        // Cumulative, as a histogram is read: the timed calls that took at most
        // each bound. Summed from the buckets, so that the figures agree among
        // themselves even while calls are counted.
        uint64_t upTo = 0;
        // With 3, 2 and 0 calls in the first three buckets, the Le figures read 3, 5 and 5.
        for (int b = 0; b < NUM_LATENCY_BOUNDS; ++b) {
            upTo += t.buckets[b];
            pushStat(map, prefix + "Le." + kBounds[b].text, upTo, "");
        }
        // Calls slower than the last bound show up only here. Taken from the buckets rather than
        // from t.timed, which is loaded separately and could come out below the last Le figure.
        pushStat(map, prefix + "Timed", upTo + t.buckets[NUM_LATENCY_BOUNDS], "");
        pushStat(map, prefix + "TimedNanos", t.nanos, "");
    }
    constexpr auto relaxed = std::memory_order_relaxed;
    const uint64_t offered = m_evictionsOffered.load(relaxed);
    const uint64_t accepted = m_evictionsAccepted.load(relaxed);
    pushStat(map, "DC.LRUEvictionsOffered", offered, "");
    pushStat(map, "DC.LRUEvictionsAccepted", accepted, "");
    // The two counters are loaded one after the other while others count, so accepted may briefly
    // be ahead; the unsigned difference would then wrap to a huge number, and 0 is reported
    // instead.
    pushStat(map, "DC.LRUEvictionsRefused", offered >= accepted ? offered - accepted : 0, "");
    pushStat(map, "DC.LeftoversRemoved", m_leftoversRemoved.load(relaxed), "");
}

// Must be called exactly once per scope: there is no destructor to count a call that leaves
// without it, and a second call would count twice.
CZoError OperationScope::finish(CZoError result, uint64_t bytes) {
    const int err = result.IsError() ? FXErrorUtil::GetErrNo(result) : 0;
    // Goes by the switch as it stood at construction. Were it asked again here, timing turned on
    // in mid-call would subtract a start of 0 and record a huge duration.
    const uint64_t nanos = m_timed ? operationClockNanos() - m_start : 0;
    m_figures.record(m_kind, err, bytes, m_timed, nanos);
    return result;
}

void DiskCache::getOperationCounters(std::map<std::string, std::string>& map) try {
    m_operations.fill(map);
    // Here rather than in getCounters, whose three keys hosts may rely on.
    pushStat(map, "DC.errVolumeUnmeasurable", m_stats.errVolumeUnmeasurable.value(), "");
}
// Entries set before an exception stay in map, so it may be partly filled.
DC_CATCH_ALL_RETURN()

// ---- the counted operations

CZoError DiskCache::createSegment(DiskCacheContext& ctx, const guid_t& guid,
                                  const std::vector<Section>& sections, bool sync, bool nonPrune,
                                  bool flag) {
    // Constructed before the body runs, so that a timed call covers all of it. The extra argument
    // op selects the body's overload; without it this function would call itself without end.
    OperationScope op(m_operations, OP_CREATE);
    return op.finish(createSegment(ctx, guid, sections, sync, nonPrune, flag, op),
                     sectionBytes(sections));
}

CZoError DiskCache::replaceSegment(const DiskCacheContext& ctx, const guid_t& guid,
                                   const std::vector<Section>& sections) {
    OperationScope op(m_operations, OP_REPLACE);
    return op.finish(replaceSegment(ctx, guid, sections, op), sectionBytes(sections));
}

CZoError DiskCache::writeSections(const DiskCacheContext& ctx, const guid_t& guid,
                                  const std::vector<Section>& sections, bool sync,
                                  ForceDiskLoc force) {
    // The bytes may be summed before or after the body runs, as argument order is unspecified;
    // sections is const here, so the sum is the same.
    OperationScope op(m_operations, OP_WRITE);
    return op.finish(writeSections(ctx, guid, sections, sync, force, op), sectionBytes(sections));
}

CZoError DiskCache::truncateSection(const DiskCacheContext& ctx, guid_t guid, int type, int sub,
                                    uint64_t size) {
    OperationScope op(m_operations, OP_TRUNCATE);
    // No data is moved, so the Bytes figure of this kind stays 0.
    return op.finish(truncateSection(ctx, guid, type, sub, size, op), 0);
}

CZoError DiskCache::readSections(const DiskCacheContext& ctx, const guid_t& guid,
                                 std::vector<Section>& sections, bool updateLru) {
    OperationScope op(m_operations, OP_READ);
    // Run as a statement of its own, before the bytes are summed: the body may change sections,
    // and the sum must see them as it left them.
    CZoError e = readSections(ctx, guid, sections, updateLru, op);
    // Worked out before e is moved from in the call below.
    const uint64_t bytes = e.IsError() ? 0 : sectionBytes(sections);
    return op.finish(std::move(e), bytes);
}

CZoError DiskCache::readAllSections(const DiskCacheContext& ctx, const guid_t& guid,
                                    std::vector<SectionV>& sections) {
    OperationScope op(m_operations, OP_READ);
    CZoError e = readAllSections(ctx, guid, sections, op);
    uint64_t bytes = 0;
    // Counts the data actually handed back, since these sections carry their own buffers.
    if (!e.IsError())
        for (const SectionV& s : sections) bytes += s.data.size();
    return op.finish(std::move(e), bytes);
}

CZoError DiskCache::readCompleteSection(const DiskCacheContext& ctx, const guid_t& guid, int type,
                                        std::vector<unsigned char>& data) {
    OperationScope op(m_operations, OP_READ);
    CZoError e = readCompleteSection(ctx, guid, type, data, op);
    const uint64_t bytes = e.IsError() ? 0 : data.size();
    return op.finish(std::move(e), bytes);
}

CZoError DiskCache::deleteSegment(const DiskCacheContext& ctx, const guid_t& guid, bool nonPrun,
                                  bool prun, Recycle recycle) {
    // Decided before the body runs, so a failed recycle counts among the recycle failures, not the
    // delete ones.
    OperationScope op(m_operations, recycle == RECYCLE_YES ? OP_RECYCLE : OP_DELETE);
    return op.finish(deleteSegment(ctx, guid, nonPrun, prun, recycle, op), 0);
}

CZoError DiskCache::syncSegment(const DiskCacheContext& ctx, const guid_t& guid) {
    OperationScope op(m_operations, OP_SYNC);
    return op.finish(syncSegment(ctx, guid, op), 0);
}

CZoError DiskCache::markDirty(const DiskCacheContext& ctx, const guid_t& guid, bool move) {
    // Counted as one kind whether or not move is set, and with no bytes either way.
    OperationScope op(m_operations, OP_MARK_DIRTY);
    return op.finish(markDirty(ctx, guid, move, op), 0);
}

CZoError DiskCache::moveToPrunable(const DiskCacheContext& ctx, const guid_t& guid) {
    OperationScope op(m_operations, OP_MOVE_TO_PRUNABLE);
    return op.finish(moveToPrunable(ctx, guid, op), 0);
}

}  // namespace ObjectStore
