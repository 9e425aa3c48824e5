// The performance-counter ids shared with the host, and the brackets the cache
// puts around its file-system steps and whole operations. A bracket is a start
// and a stop on the same thread; with timing off each costs one flag test.
#pragma once

#include <string>

#include "platform/export.h"
#include "platform/perfCounter.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// One row of the table of counter ids shared with the host.
struct PerfCounterInfo {
    int id;            // the row's index in PerfCounters
    std::string name;  // the counter's name, as the host reports it
    int reserved;      // 0 in every row
};

// The rows of PerfCounters: ids 0 to 48.
constexpr int NUM_PERF_COUNTERS = 49;
// Row i has id i.
extern const PerfCounterInfo PerfCounters[NUM_PERF_COUNTERS];

// The ids the cache brackets.
enum PerfCounterId {
    PERF_DISK_READ = 35,             // "diskRead": a whole read operation
    PERF_DISK_WRITE = 36,            // "diskWrite": a whole writeSections
    PERF_DISKCACHE_SYNC = 40,        // one fsync
    PERF_DISKCACHE_FSTAT = 41,       // one stat of a segment file
    PERF_DISKCACHE_DISK_READ = 42,   // one read, pread or fread
    PERF_DISKCACHE_DISK_WRITE = 43,  // one write, pwrite, fwrite or ftruncate
    PERF_DISKCACHE_OPEN = 44,        // one open or fopen
    PERF_DISKCACHE_SEEK = 45,        // one lseek or fseek
    PERF_DISKCACHE_CLOSE = 46,       // one close or fclose
};

// The name of a counter id, or its decimal text outside the table.
std::string perfCounterName(int id);

// The start of a bracket once the switch is on: on g_object_store_counter when it is set and
// active. Callers use OBJECT_STORE_START_PERF_COUNTER, which tests the switch first.
void startPerfCounterSlow(const char* name, int id);
// The stop of a bracket once the switch is on, with amount 0; then logs the figures when the
// counter object asks for that after every stop.
void stopPerfCounterSlow(const char* name, int id);

// Starts the calling thread's bracket of counter id for the operation name; nothing while the
// switch g_object_store_enable_perf is off.
inline void OBJECT_STORE_START_PERF_COUNTER(const char* name, int id) {
    if (g_object_store_enable_perf.load(std::memory_order_relaxed)) startPerfCounterSlow(name, id);
}

// Stops the bracket that OBJECT_STORE_START_PERF_COUNTER started on this thread, with the same
// name and id, on success and failure alike; nothing while the switch is off.
inline void OBJECT_STORE_STOP_PERF_COUNTER(const char* name, int id) {
    if (g_object_store_enable_perf.load(std::memory_order_relaxed)) stopPerfCounterSlow(name, id);
}

// Times the enclosing scope under one counter, on every way out of it.
class TimeFunction {
public:
    // Starts the bracket of counter id for the operation name; name must outlive the object.
    TimeFunction(const char* name, int id) : m_id(id), m_name(name) {
        OBJECT_STORE_START_PERF_COUNTER(m_name, m_id);
    }
    ~TimeFunction() { OBJECT_STORE_STOP_PERF_COUNTER(m_name, m_id); }
    TimeFunction(const TimeFunction&) = delete;
    TimeFunction& operator=(const TimeFunction&) = delete;

private:
    int m_id;
    const char* m_name;
};

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
