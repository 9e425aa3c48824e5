// The performance-counter ids shared with the host, and the brackets the cache
// puts around its file-system steps and whole operations. A bracket is a start
// and a stop on the same thread; with timing off each costs one flag test.
#pragma once

#include <string>

#include "platform/perfCounter.h"

namespace ObjectStore {

struct PerfCounterInfo {
    int id;
    std::string name;
    int reserved;  // 0 in every row
};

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

void startPerfCounterSlow(const char* name, int id);
void stopPerfCounterSlow(const char* name, int id);

inline void OBJECT_STORE_START_PERF_COUNTER(const char* name, int id) {
    if (g_object_store_enable_perf.load(std::memory_order_relaxed)) startPerfCounterSlow(name, id);
}

inline void OBJECT_STORE_STOP_PERF_COUNTER(const char* name, int id) {
    if (g_object_store_enable_perf.load(std::memory_order_relaxed)) stopPerfCounterSlow(name, id);
}

// Times the enclosing scope under one counter, on every way out of it.
class TimeFunction {
public:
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
