// Space accounting: watermark tests, writer throttling, and the status and
// counter maps. The byte counters are atomics and the watermarks are read
// without a lock, so a reader may see a value one update old.
#include <time.h>

#include <cerrno>
#include <climits>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "support/logging.h"

namespace ObjectStore {

// Each counter is reset by its own assignment, so a reader running at the same time can see some
// already zero and others not yet.
void Stats::clear() {
    lruHits = 0;
    lruMisses = 0;
    numPruned = 0;
    delayMs = 0;
    errOutOfSpace = 0;
    errVolumeUnmeasurable = 0;
}

namespace {

// Usage over a watermark: a configured byte threshold replaces the percentage
// of that one watermark; equality is never over.
bool overWatermark(const char* key, int32_t percent, const KxAtomicU64_t& used,
                   const KxAtomicU64_t& total) {
    // Looked up on each call. Zero stands for "not configured", so a threshold of zero bytes can't
    // be expressed.
    unsigned long threshold = getRegistryValue<unsigned long>(key, 0, 0, ULONG_MAX);
    if (threshold != 0) return used.value() > threshold;
    // Multiplying before dividing keeps the precision, and the division rounds down: 90 percent of
    // 1005 bytes gives 904, so 904 used is not over and 905 is. The arithmetic is signed because
    // updateWatermarks stores negative percentages too; -1 of 1000 gives -10, which even an empty
    // cache exceeds.
    int64_t limit = static_cast<int64_t>(percent) * static_cast<int64_t>(total.value()) / 100;
    return static_cast<int64_t>(used.value()) > limit;
}

}  // namespace

CZoError notReadyError(const char* function) {
    DC_LOG_IN(function, -1, "Error: the cache is not initialised (init has not set it up)");
    return DC_ERRNO_MSG(EINVAL, "cache not initialised");
}

// Only warns, and leaves the values to the caller. The alarm mark is checked for its range but not
// against the other two: 90/80/50 passes silently.
void warnAboutWatermarks(const char* function, int high, int low, int alarm) {
    const auto percent = [](int v) { return v >= 0 && v <= 100; };
    if (percent(high) && percent(low) && percent(alarm) && low <= high) return;
    DC_LOG_IN(function, 0,
              "Warning: watermarks [%d/%d/%d] (high/low/alarm) are not percentages from 0 to 100 "
              "with low at most high; stored as given",
              high, low, alarm);
}

void sleepMs(uint64_t ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder keeps tv_nsec below one second, as nanosleep demands: 1500 ms becomes 1 s and
    // 500000000 ns.
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // An interrupted nanosleep writes the time left back into ts, so the next round sleeps only
    // the rest. Any other failure ends the wait early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool DiskCache::isOverLowWatermark() try {
    return overWatermark("DiskCacheLowWMBytes", m_lowWM, m_totalCacheUsed, m_totalCache);
}
// An exception during the test counts as "not over", so for the high watermark it means no delay
// for writers.
DC_CATCH_ALL_RETURN(false)

bool DiskCache::isOverHighWatermark() try {
    return overWatermark("DiskCacheHighWMBytes", m_highWM, m_totalCacheUsed, m_totalCache);
}
DC_CATCH_ALL_RETURN(false)

bool DiskCache::isOverAlarmWatermark() try {
    return overWatermark("DiskCacheAlarmWMBytes", m_alarmWM, m_totalCacheUsed, m_totalCache);
}
DC_CATCH_ALL_RETURN(false)

void DiskCache::delayWriteToSegment() try {
    if (!isOverHighWatermark()) return;
    uint64_t total = m_totalCache.value();
    uint64_t freeBytes = total - m_totalCacheUsed.value();
    DC_LOG(5, "Is OverHighWaterMark, Empty space available is %lu",
           static_cast<unsigned long>(freeBytes));
    // Guards the division below; with no free byte the writer goes on undelayed.
    if (freeBytes == 0) return;
    // The delay in milliseconds grows as the free share shrinks: 100 free of 1000 gives 20, 10
    // free gives 200. The cap takes effect once less than 0.2 percent is free.
    uint64_t delay = 2 * total / freeBytes;
    if (delay > 1000) delay = 1000;
    DC_LOG(5, "Delaying the write to segment operation %lu", static_cast<unsigned long>(delay));
    sleepMs(delay);
    // Adds the delay asked for, after the cap, not the time measured.
    m_stats.delayMs += delay;
}
DC_CATCH_ALL_RETURN()

CZoError DiskCache::updateWatermarks(int high, int low, int alarm) try {
    DC_LOG(1, "New watermarks=[%d/%d/%d]", high, low, alarm);
    warnAboutWatermarks(__PRETTY_FUNCTION__, high, low, alarm);
    // Three separate stores: a concurrent test or getCurrentWatermarks can meet the new high mark
    // with the old low one.
    m_highWM = high;
    m_lowWM = low;
    m_alarmWM = alarm;
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::getCurrentWatermarks(int& high, int& low, int& alarm) try {
    high = m_highWM;
    low = m_lowWM;
    alarm = m_alarmWM;
    DC_LOG(1, "Current watermarks=[%d/%d/%d]", high, low, alarm);
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

void DiskCache::setOutOfSpace(bool outOfSpace) {
    DC_LOG(1, "Setting out of space mode = %d", outOfSpace ? 1 : 0);
    m_outOfSpaceMode = outOfSpace;
}

void DiskCache::getStatus(std::map<std::string, std::string>& map) try {
    pushStat(map, "DC.PruningMode", m_pruningMode == PRUNING_RANDOM ? "random" : "lru", "");
    // These are the stored percentages, even where a configured byte threshold overrides them in
    // the tests.
    pushStat(map, "DC.HighWM", std::to_string(m_highWM.load()), "");
    pushStat(map, "DC.LowWM", std::to_string(m_lowWM.load()), "");
    pushStat(map, "DC.AlarmWM", std::to_string(m_alarmWM.load()), "");
    pushStat(map, "DC.TotalCache", m_totalCache.value(), "");
    pushStat(map, "DC.UsedCache", m_totalCacheUsed.value(), "");
    pushStat(map, "DC.SegmentsInCache", m_segmentsInCache.value(), "");
    m_lru.getStatus(map);
}
DC_CATCH_ALL_RETURN()

void DiskCache::getLruCounters(std::map<std::string, std::string>& map) try {
    // Taken from m_lru, not from the lruHits and lruMisses that Stats::clear resets.
    pushStat(map, "DC.LRUHits", m_lru.hits(), "");
    pushStat(map, "DC.LRUMisses", m_lru.misses(), "");
}
DC_CATCH_ALL_RETURN()

void DiskCache::getCounters(std::map<std::string, std::string>& map) try {
    pushStat(map, "DC.numPruned", m_stats.numPruned.load(), "");
    pushStat(map, "DC.delayMs", m_stats.delayMs.value(), "");
    pushStat(map, "DC.errOutOfSpace", m_stats.errOutOfSpace.value(), "");
}
DC_CATCH_ALL_RETURN()

}  // namespace ObjectStore
