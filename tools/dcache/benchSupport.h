// Helpers of the commands that run the library (bench and migrate): sizes for a
// person, errno names, the tool's log writer, a latency histogram, the stop
// flag that SIGINT, SIGTERM, SIGHUP and SIGQUIT raise, and a guard that keeps
// the library's diagnostics off standard output. Single-threaded unless a
// comment says so.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "diskcache/diskcache.h"

namespace dcache {

// "512 B", "4.0 KiB", "1.5 MiB"...: binary units, one decimal.
std::string humanBytes(uint64_t bytes);

// A size as an operator writes it: a decimal number with an optional k, m or g
// suffix (binary units, either case, an optional trailing "b" or "ib"). False
// for anything else, zero included.
bool parseSize(const std::string& text, uint64_t* bytes);

// "ENOENT" for a known errno, else "errno <n>".
std::string errnoName(int err);

// Installs a log writer to standard error for the command's run and puts the
// previous one back. Library messages go to stderr only when the operator asks
// for them with DISKCACHE_LOG_LEVEL: otherwise a race the command expects (a
// segment pruned between two operations) would print an error line, and the
// command reports what went wrong itself. Made before any cache exists and
// destroyed after the last one is gone.
class ScopedToolLog {
public:
    ScopedToolLog();
    ~ScopedToolLog();
    ScopedToolLog(const ScopedToolLog&) = delete;
    ScopedToolLog& operator=(const ScopedToolLog&) = delete;

private:
    boost::shared_ptr<CLogWriterInterface> m_previous;
};

// Points standard output (fd 1) at /dev/null while it lives. The cache's LRU
// index prints a line there when it is destroyed, which would break a report
// (a --json one above all); the cache is destroyed inside one of these.
class ScopedStdoutMuted {
public:
    ScopedStdoutMuted();
    ~ScopedStdoutMuted();
    ScopedStdoutMuted(const ScopedStdoutMuted&) = delete;
    ScopedStdoutMuted& operator=(const ScopedStdoutMuted&) = delete;

private:
    int m_saved = -1;
};

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT while it lives: a signal raises
// stopRequested() (read from any thread) instead of ending the process, so the
// command stops its work, cleans up and still reports.
class ScopedStopSignals {
public:
    ScopedStopSignals();
    ~ScopedStopSignals();
    ScopedStopSignals(const ScopedStopSignals&) = delete;
    ScopedStopSignals& operator=(const ScopedStopSignals&) = delete;
    static bool stopRequested();
};

// Latencies in nanoseconds in log-linear buckets: exact below 32 ns, then 16
// buckets per power of two, so a percentile is within about 3 % of the true
// value. One per thread and operation, merged after the threads are joined:
// record() takes no lock.
class LatencyHistogram {
public:
    void record(uint64_t ns) {
        ++m_buckets[bucketOf(ns)];
        ++m_count;
    }
    void merge(const LatencyHistogram& other);
    uint64_t count() const { return m_count; }
    // The latency below which a fraction q (0 to 1) of the samples lie: the
    // middle of the bucket that holds that sample. 0 when empty.
    uint64_t percentile(double q) const;

private:
    static constexpr int kExact = 32;
    static constexpr int kSubBits = 4;
    static constexpr int kBuckets = kExact + (64 - 5) * (1 << kSubBits);
    static int bucketOf(uint64_t ns) {
        if (ns < static_cast<uint64_t>(kExact)) return static_cast<int>(ns);
        const int e = 63 - __builtin_clzll(ns);  // 5 or more
        const int sub = static_cast<int>((ns >> (e - kSubBits)) & ((1 << kSubBits) - 1));
        return kExact + (e - 5) * (1 << kSubBits) + sub;
    }
    static uint64_t middleOf(int bucket);

    std::array<uint64_t, kBuckets> m_buckets{};
    uint64_t m_count = 0;
};

// "12 us", "1.3 ms", "2.0 s" for a latency in nanoseconds.
std::string humanLatency(uint64_t ns);

}  // namespace dcache
