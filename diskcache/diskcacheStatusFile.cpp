// The status file writer; see diskcacheStatusFile.h.
#include "diskcache/diskcacheStatusFile.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheAtomicFile.h"
#include "diskcache/scopedHandles.h"
#include "support/logging.h"

namespace ObjectStore {

const char* const STATUS_FNAME = "status.prom";
const char* const STATUS_TEMP_FNAME = "status.prom.tmp";

namespace {

constexpr unsigned long kDefaultSeconds = 10;
constexpr unsigned long kMostSeconds = 24 * 60 * 60;
// The mode of the collector's copy when DiskCacheStatusMode does not say.
constexpr unsigned kDefaultMode = 0644;
// How often a writer turned off looks again whether it was turned on.
constexpr uint32_t kIdleLookMs = 10 * 1000;
// How long start waits for the thread to run before it goes on without.
constexpr uint32_t kStartWaitMs = 10 * 1000;

// The lines that say when, by whom and how often the figures were written.
std::string headerLines(const std::string& root, bool running, unsigned long interval) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char time[64];
    snprintf(time, sizeof(time), "%lld.%03ld", static_cast<long long>(now.tv_sec),
             now.tv_nsec / 1000000);
    std::string text;
    text += "# HELP diskcache_status_time_seconds When the cache took these figures (Unix time).\n";
    text += "# TYPE diskcache_status_time_seconds gauge\n";
    text += std::string("diskcache_status_time_seconds ") + time + "\n";
    text += "# HELP diskcache_status_interval_seconds Seconds between two writes of this file.\n";
    text += "# TYPE diskcache_status_interval_seconds gauge\n";
    text += "diskcache_status_interval_seconds " + std::to_string(interval) + "\n";
    text +=
        "# HELP diskcache_running 1 while the cache runs; 0 in the file it writes as it stops.\n";
    text += "# TYPE diskcache_running gauge\n";
    text += std::string("diskcache_running ") + (running ? "1" : "0") + "\n";
    text += "# HELP diskcache_info The process that wrote this file and its cache root.\n";
    text += "# TYPE diskcache_info gauge\n";
    text += "diskcache_info{pid=\"" + std::to_string(getpid()) + "\",root=\"" +
            prometheusLabelValue(root) + "\"} 1\n";
    return text;
}

}  // namespace

unsigned long statusFileInterval() {
    const unsigned long seconds =
        getRegistryValue<unsigned long>("DiskCacheStatusSeconds", kDefaultSeconds, 0, ULONG_MAX);
    return seconds > kMostSeconds ? kMostSeconds : seconds;
}

DiskCacheStatusFile::DiskCacheStatusFile(DiskCache& cache) : m_cache(cache), m_event(false) {}

DiskCacheStatusFile::~DiskCacheStatusFile() { shutdown(); }

void DiskCacheStatusFile::start() {
    const unsigned long interval = statusFileInterval();
    if (interval == 0) return;  // turned off: no file and no thread for this cache
    m_started = true;
    writeAndReport(true, interval);
    if (!m_thread.createThread(&DiskCacheStatusFile::threadFnStatic, this)) {
        DC_LOG(-1, "Error: Can't create status file thread: %s; the status file is not kept",
               m_thread.getLastError().c_str());
        return;
    }
    // Returns once the thread runs, as the pruner's start does: whatever the
    // host does next (limits on its address space, say) finds it set up.
    (void)m_running.wait(kStartWaitMs);
}

void DiskCacheStatusFile::shutdown() {
    if (!m_started) return;
    m_started = false;
    if (m_thread.threadInProgress()) {
        m_stop = true;
        m_event.set();
        m_thread.joinThread(KXThread::INFINITE_WAIT, nullptr);
    }
    const unsigned long interval = statusFileInterval();
    if (interval != 0) writeAndReport(false, interval);
}

void* DiskCacheStatusFile::threadFnStatic(void* arg) {
    static_cast<DiskCacheStatusFile*>(arg)->threadFn();
    return nullptr;
}

// Logs nothing but a failure to write: this thread runs in every pruning mode,
// and hosts (tests among them) that run no pruner thread have replaced the log
// writer after init, which is safe only while no thread of the cache logs.
void DiskCacheStatusFile::threadFn() {
    // The registry is read (which allocates) before start is told the thread
    // runs: from then on the thread only waits until the interval is up, so a
    // host that makes memory short right after init meets no allocation here.
    unsigned long interval = kDefaultSeconds;
    try {
        interval = statusFileInterval();
    } catch (...) {
        // Memory short already: the default until the next look.
    }
    m_running.set();
    // init wrote the first version; each cycle sleeps, then writes. Nothing
    // thrown here may end the thread, which would end the host: a cycle that
    // cannot even read the registry is tried again after the last interval.
    while (!m_stop) {
        m_event.wait(interval == 0 ? kIdleLookMs : static_cast<uint32_t>(interval * 1000));
        if (m_stop) break;
        try {
            interval = statusFileInterval();
        } catch (...) {
            continue;
        }
        if (interval != 0) writeAndReport(true, interval);
    }
}

void DiskCacheStatusFile::writeAndReport(bool running, unsigned long interval) noexcept {
    int r;
    std::string copyDir;
    int copyError = 0;
    try {
        r = write(running, interval, &copyDir, &copyError);
    } catch (const std::bad_alloc&) {
        r = ENOMEM;  // the figures or the text could not be made
    } catch (...) {
        r = EIO;
    }
    try {
        reportCopy(copyDir, copyError, interval);
        if (r != 0 && !m_failing) {
            DC_LOG(0, "Warning: can't write the status file [%s] (%d); tried again every %lu s",
                   join(m_cache.m_cacheDir, STATUS_FNAME, '/').c_str(), r, interval);
        } else if (r == 0 && m_failing) {
            DC_LOG(0, "cache: the status file [%s] is written again",
                   join(m_cache.m_cacheDir, STATUS_FNAME, '/').c_str());
        }
    } catch (...) {
        // Memory may be short enough that the log cannot take the line.
    }
    m_failing = r != 0;
}

void DiskCacheStatusFile::reportCopy(const std::string& dir, int error, unsigned long interval) {
    const std::string path = join(dir, STATUS_FNAME, '/');
    if (error != 0 && (!m_copyFailing || dir != m_copyFailingDir)) {
        // A collector's directory that is missing or not ours to write is a
        // mistake of the setup, said once: the cache serves on without it.
        DC_LOG(-1,
               "Error: can't write the status file [%s] (DiskCacheStatusDir): %s (%d); the cache "
               "serves on and tries again every %lu s",
               path.c_str(), strerror(error), error, interval);
        m_copyFailingDir = dir;
    } else if (error == 0 && m_copyFailing && !dir.empty()) {
        DC_LOG(0, "cache: the status file [%s] is written again", path.c_str());
    }
    m_copyFailing = error != 0;
    const std::string modeText = getRegistryText("DiskCacheStatusMode", "");
    unsigned mode = 0;
    if (!modeText.empty() && !parseRegistryMode(modeText.c_str(), mode)) {
        if (modeText != m_badModeText)
            DC_LOG(-1,
                   "Error: DiskCacheStatusMode [%s] is not a file mode in octal (0644, say); "
                   "0644 applies",
                   modeText.c_str());
        m_badModeText = modeText;
    } else {
        m_badModeText.clear();
    }
}

int DiskCacheStatusFile::write(bool running, unsigned long interval, std::string* copyDir,
                               int* copyError) {
    std::map<std::string, std::string> status, counters;
    m_cache.getStatus(status);
    m_cache.getVolumeStatus(status);
    m_cache.getCounters(counters);
    m_cache.getLruCounters(counters);
    m_cache.getOperationCounters(counters);
    const std::string text =
        headerLines(m_cache.m_cacheDir, running, interval) + formatPrometheusText(status, counters);
    // Never through a link planted at either name (writeFileAtomically): a
    // reader sees the old version or the new one, whole. Not synced: the next
    // interval writes it again, and a version lost in a crash names a stopped
    // process anyway.
    const int r = writeFileAtomically(m_cache.m_cacheDir, STATUS_FNAME, text,
                                      {0644, AtomicFileSync::ReplaceOnly, false});
    // The collector's copy: the root stays private (0700), so a collector that
    // runs as another user reads this one, with the mode asked for whatever the
    // host's umask.
    *copyDir = statusFileDirectory();
    *copyError = 0;
    if (!copyDir->empty() && *copyDir != m_cache.m_cacheDir) {
        *copyError = writeFileAtomically(*copyDir, STATUS_FNAME, text,
                                         {statusFileMode(), AtomicFileSync::ReplaceOnly, true});
    }
    return r;
}

std::string statusFileDirectory() { return getRegistryText("DiskCacheStatusDir", ""); }

unsigned statusFileMode() {
    unsigned mode = kDefaultMode;
    const std::string text = getRegistryText("DiskCacheStatusMode", "");
    if (text.empty() || !parseRegistryMode(text.c_str(), mode)) return kDefaultMode;
    // Figures that others may change would mislead whoever reads them: the
    // owner alone writes, and nothing is executable.
    return mode & 0644;
}

}  // namespace ObjectStore
