// Helpers of the bench and migrate commands; see benchSupport.h.
#include "benchSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace dcache {

// Converts sizes, latencies and errnos to text, parses sizes, computes histogram percentiles, and
// provides scope guards for process-wide state. The guards replace the log writer, file descriptor
// 1 or the signal handlers in their constructor and put back what they found in their destructor.
// The old signal handlers sit in one file-level array, so two ScopedStopSignals must not overlap:
// the second would save the first one's handlers over the originals. A stop signal merely sets a
// flag, which running code has to poll through stopRequested().
std::string humanBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The bound of 5 is the index of the last unit, so larger values keep growing in PiB. 1536
    // leaves the loop as 1.5 with unit 1, "1.5 KiB".
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    return text;
}

// Takes digits and an optional b, k, m or g, the last three also with b or ib after them, in
// either case: "4KiB" and "4k" both give 4096. Zero is refused, and *bytes is written on success
// alone.
bool parseSize(const std::string& text, uint64_t* bytes) {
    size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, since an unsigned overflow would wrap to a small value
        // unnoticed.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0) return false;
    std::string suffix;
    for (; i < text.size(); ++i) suffix += static_cast<char>(tolower(text[i]));
    int shift = 0;
    if (!suffix.empty() && suffix != "b") {
        const char unit = suffix[0];
        const std::string rest = suffix.substr(1);
        if (rest != "" && rest != "b" && rest != "ib") return false;
        if (unit == 'k') {
            shift = 10;
        } else if (unit == 'm') {
            shift = 20;
        } else if (unit == 'g') {
            shift = 30;
        } else {
            return false;
        }
    }
    // Ensures that the shift drops no bits: with g the largest number accepted is 17179869183, one
    // less than 2^34.
    if (value == 0 || value > (UINT64_MAX >> shift)) return false;
    *bytes = value << shift;
    return true;
}

std::string errnoName(int err) {
    // A GNU extension that returns null for a number it does not know, which then prints as
    // "errno" and the number.
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : "errno " + std::to_string(err);
}

namespace {

// The library's messages up to DISKCACHE_LOG_LEVEL when it is set, none
// otherwise (below every level the library uses).
int toolLogLevel() {
    const char* text = getenv("DISKCACHE_LOG_LEVEL");
    if (text == nullptr || *text == '\0') return -1000;
    return CStderrLogWriter().getLogLevel();
}

}  // namespace

ScopedToolLog::ScopedToolLog() : m_previous(g_ptrLogWriter) {
    g_ptrLogWriter = boost::make_shared<CStderrLogWriter>(toolLogLevel());
}

ScopedToolLog::~ScopedToolLog() { g_ptrLogWriter = m_previous; }

ScopedStdoutMuted::ScopedStdoutMuted() {
    // Text already buffered belongs to the real stdout and must leave before descriptor 1 changes,
    // or it would end in /dev/null.
    fflush(stdout);
    std::cout.flush();
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    m_saved = ::dup(1);
    if (m_saved >= 0) ::dup2(null, 1);
    ::close(null);
}

ScopedStdoutMuted::~ScopedStdoutMuted() {
    if (m_saved < 0) return;
    // Flushed while descriptor 1 still leads to /dev/null; after the dup2, output buffered during
    // the muting would appear on the real stdout.
    fflush(stdout);
    std::cout.flush();
    ::dup2(m_saved, 1);
    ::close(m_saved);
}

namespace {

std::atomic<bool> g_stopRequested(false);
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// SIGHUP (the terminal closed) and SIGQUIT too: ending there would leave the
// run's tmpfs mounts and directories behind.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Runs parallel to kStopSignals: entry i is the former action of signal i.
struct sigaction g_old[sizeof(kStopSignals) / sizeof(kStopSignals[0])];

// Does no more than a lock-free store, as a signal handler may interrupt code at any point.
void onStopSignal(int) { g_stopRequested.store(true); }

}  // namespace

ScopedStopSignals::ScopedStopSignals() {
    // Cleared before the handlers are installed, so that a signal arriving right after is not
    // wiped out.
    g_stopRequested = false;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Restarted: the library's calls on other threads must not see EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof(kStopSignals) / sizeof(kStopSignals[0]); ++i)
        sigaction(kStopSignals[i], &action, &g_old[i]);
}

ScopedStopSignals::~ScopedStopSignals() {
    for (size_t i = 0; i < sizeof(kStopSignals) / sizeof(kStopSignals[0]); ++i)
        sigaction(kStopSignals[i], &g_old[i], nullptr);
}

bool ScopedStopSignals::stopRequested() { return g_stopRequested.load(); }

// Adding bucket by bucket loses nothing, as both sides share the same bounds. m_count must remain
// the sum of the buckets, because percentile takes its rank from it.
void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (int i = 0; i < kBuckets; ++i) m_buckets[i] += other.m_buckets[i];
    m_count += other.m_count;
}

uint64_t LatencyHistogram::middleOf(int bucket) {
    if (bucket < kExact) return static_cast<uint64_t>(bucket);
    // Past kExact, each power of two from 2^5 up is split into 1 << kSubBits equal buckets. Bucket
    // kExact has e = 5 and sub = 0, so it starts at 32 and its middle is 32 + width / 2.
    const int e = (bucket - kExact) / (1 << kSubBits) + 5;
    const uint64_t sub = static_cast<uint64_t>((bucket - kExact) % (1 << kSubBits));
    const uint64_t width = uint64_t(1) << (e - kSubBits);
    return ((uint64_t(1) << kSubBits) + sub) * width + width / 2;
}

uint64_t LatencyHistogram::percentile(double q) const {
    if (m_count == 0) return 0;
    // The rank of the sample asked for, 1-based: p50 of 1..100 is the 50th.
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(m_count) + 0.999999);
    // Adding 0.999999 rounds fractions up and leaves whole numbers alone: p50 of 5 samples is 2.5
    // and gives rank 3. The clamps keep the rank within the samples, for instance when q is 0.
    if (rank < 1) rank = 1;
    if (rank > m_count) rank = m_count;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += m_buckets[i];
        if (seen >= rank) return middleOf(i);
    }
    // Reached just when the buckets add up to less than m_count.
    return middleOf(kBuckets - 1);
}

// The unit is chosen before rounding, so 999999 ns prints as "1000 us" and 1000000 ns as "1.0 ms".
// Below 10 us one decimal is kept: 340 ns is "0.3 us".
std::string humanLatency(uint64_t ns) {
    char text[32];
    if (ns < 10000) {
        snprintf(text, sizeof(text), "%.1f us", static_cast<double>(ns) / 1e3);
    } else if (ns < 1000000) {
        snprintf(text, sizeof(text), "%.0f us", static_cast<double>(ns) / 1e3);
    } else if (ns < 1000000000) {
        snprintf(text, sizeof(text), "%.1f ms", static_cast<double>(ns) / 1e6);
    } else {
        snprintf(text, sizeof(text), "%.2f s", static_cast<double>(ns) / 1e9);
    }
    return text;
}

}  // namespace dcache
