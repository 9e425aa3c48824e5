// Per-thread performance counters: for each counter id a count, the total
// nanoseconds between start and stop, and the summed amounts. Each thread keeps
// its own figures without locking; report() merges them. Start and stop of one
// id must come from the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

// The host's counter facility. Thread-safe: each thread counts into figures of its own.
class ThrdPerfCounter {
public:
    static constexpr int MAX_COUNTER_ID = 128;  // ids 0 to MAX_COUNTER_ID - 1

    // The figures of one counter id, merged over threads.
    struct Totals {
        uint64_t count = 0;  // brackets stopped
        uint64_t nanos = 0;  // total time between their starts and stops
        int64_t amount = 0;  // the amounts given to their stops, summed
    };

    // Active, with no figures, not logging after stops.
    ThrdPerfCounter();
    // Frees every thread's figures; no thread may still be counting.
    ~ThrdPerfCounter();
    ThrdPerfCounter(const ThrdPerfCounter&) = delete;
    ThrdPerfCounter& operator=(const ThrdPerfCounter&) = delete;

    // Whether brackets are recorded, and whether every stop logs the figures.
    bool isActive() const { return m_active.load(std::memory_order_relaxed); }
    // Turns the recording of brackets on or off, for every thread.
    void setActive(bool active) { m_active.store(active, std::memory_order_relaxed); }
    // Whether every stop logs the figures.
    bool logAfterStop() const { return m_logAfterStop.load(std::memory_order_relaxed); }
    // Turns the logging after every stop on or off.
    void setLogAfterStop(bool log) { m_logAfterStop.store(log, std::memory_order_relaxed); }

    // name is the timed operation's name; ids outside the range are ignored.
    void _StartPerfCounter(const char* name, int id);
    // Ends the calling thread's bracket of id and counts it with amount (a stop without its
    // start counts, with no time); ignored while inactive or for an id outside the range.
    void _StopPerfCounter(const char* name, int id, int64_t amount);
    // Writes the merged figures to the log writer at level 0, one line per id,
    // headed by name and label; value is carried in the heading.
    void _LogPerfCounters(const char* name, const char* label, int64_t value);

    // The merged figures of every thread, by id, for ids counted at least once.
    std::map<int, Totals> report() const;
    // The report as a text table: id, name (from nameOf, or the id), count,
    // total ms, mean us.
    std::string formatTable(const std::function<std::string(int)>& nameOf = nullptr) const;
    // Sets every thread's figures back to zero, and forgets those of threads that ended.
    void reset();

    struct Impl;

private:
    std::atomic<bool> m_active;
    std::atomic<bool> m_logAfterStop;
    std::unique_ptr<Impl> m_impl;
};

namespace ObjectStore {
// The host's switch and counter object. With the switch off a bracket costs one
// load and test of the flag.
extern std::atomic<bool> g_object_store_enable_perf;
// The counter object the brackets count into while the switch is on: a process-wide one
// until the host points it at its own; null counts nothing.
extern ThrdPerfCounter* g_object_store_counter;
}  // namespace ObjectStore
DISKCACHE_EXPORT_END
