// The status file in the cache root, "status.prom": what getStatus,
// getCounters, getLruCounters and getOperationCounters tell, in the
// Prometheus text format (see diskcacheMetrics.h), with the time the figures
// were taken, the writer's pid and how often it writes. init writes it once,
// then a thread of its own writes it again every DiskCacheStatusSeconds
// (registry; 10 by default), and the destructor writes it a last time marked
// as stopped. With 0 at init there is no file and no thread; a later change of
// the interval applies at the next write, and 0 then stops the writes. Each
// write replaces the file whole (written to "status.prom.tmp", then renamed),
// so a reader sees one version or the next. dcache stat shows it beside the
// on-disk view; a textfile collector can serve it as it is. The root is private
// (0700): with DiskCacheStatusDir set, each write also puts a copy there, for a
// collector that runs as another user, with DiskCacheStatusMode (0644).
//
// Thread use: start and shutdown on the thread that calls init and the
// destructor; the writer thread reads the cache's atomic figures only.
// Internal to the library: not installed.
#pragma once

#include <atomic>
#include <string>

#include "diskcache/diskcacheTypes.h"
#include "platform/kxEvent.h"
#include "platform/kxThread.h"

namespace ObjectStore {

class DiskCache;

// Keeps STATUS_FNAME up to date from a thread of its own while the cache runs.
// start and shutdown are called by the cache's one controlling thread; write
// may run on any thread.
class DiskCacheStatusFile {
public:
    // A writer for cache's root; no thread runs until start.
    explicit DiskCacheStatusFile(DiskCache& cache);
    // shutdown(), without the last write when start() never ran.
    ~DiskCacheStatusFile();
    DiskCacheStatusFile(const DiskCacheStatusFile&) = delete;
    DiskCacheStatusFile& operator=(const DiskCacheStatusFile&) = delete;

    // Writes the file once and starts the writer thread, returning once it
    // runs; nothing when the registry's interval is 0. A failure to write or to
    // start the thread is logged, never an error of the cache: monitoring must
    // not stop a host from serving.
    void start();
    // Stops and joins the thread, then writes the file a last time (marked as
    // stopped) unless writing is turned off now. Nothing when start() never ran
    // or found it turned off.
    void shutdown();

    // Writes the file now with the current figures: 0 or the errno. running:
    // false for the last write. Then the collector's copy, into the
    // DiskCacheStatusDir named now (*copyDir; "" for none) with
    // DiskCacheStatusMode: 0 or its errno in *copyError.
    int write(bool running, unsigned long intervalSeconds, std::string* copyDir, int* copyError);

private:
    static void* threadFnStatic(void* arg);
    void threadFn();
    // write() that logs the first failure of a streak, and the recovery. An
    // exception (memory short) counts as a failed write: this runs on the
    // writer thread and in the destructor, where none may escape.
    void writeAndReport(bool running, unsigned long intervalSeconds) noexcept;
    // Logs, once, that the collector's copy could not be written into dir (at level -1, a
    // mistake of the setup), and its recovery; and, once for each text, a
    // DiskCacheStatusMode that is no mode.
    void reportCopy(const std::string& dir, int error, unsigned long intervalSeconds);

    DiskCache& m_cache;
    KXThread m_thread;
    KxEvent m_event;    // ends the thread's sleep at shutdown
    KxEvent m_running;  // set by the thread as it starts
    std::atomic<bool> m_stop{false};
    bool m_started = false;  // start() wrote and started: on the init and destructor thread only
    // A failure was logged and no write has succeeded since: init's thread,
    // then the writer thread, then the destructor's, never two at once.
    bool m_failing = false;
    // The same for the collector's copy, and the directory whose failure was
    // logged; and the DiskCacheStatusMode text last logged as no mode.
    bool m_copyFailing = false;
    std::string m_copyFailingDir;
    std::string m_badModeText;
};

// The interval the registry sets, in seconds: "DiskCacheStatusSeconds", 10 when
// absent, at most a day; 0 turns the status file off.
unsigned long statusFileInterval();
// The directory the registry names for a collector's copy of the status file:
// "DiskCacheStatusDir", "" (no copy) when absent.
std::string statusFileDirectory();
// The copy's mode: "DiskCacheStatusMode" in octal, 0644 when absent or no mode;
// never more than 0644 (only the owner writes, nothing is executable).
unsigned statusFileMode();

}  // namespace ObjectStore
