// The background pruner of pruning mode random: one thread that wakes on a
// timeout or on demand, corrects the space figures and, above the high
// watermark, hands prunable segments to the host's callbacks. wakeupPrunerThread
// may be called from any thread; the sweep runs on the pruner thread.
// Internal to the library: not installed.
#pragma once

#include <atomic>
#include <string>

#include "diskcache/diskcacheTypes.h"
#include "platform/kxEvent.h"
#include "platform/kxThread.h"

namespace ObjectStore {

class DiskCache;

// How a step of the sweep ended.
enum PrunerError {
    PRUNER_SUCCESS = 0,        // low watermark reached, or stop requested
    PRUNER_ERROR = 1,          // a volume vanished or an entry could not be examined
    PRUNER_CONTINUE = 2,       // keep sweeping
    PRUNER_NO_CANDIDATES = 3,  // all swept, usage still above the low watermark
};

// The pruner of one cache (DiskCache::m_pruner), which owns its thread. Thread-safe as stated
// per member; the sweep runs on the pruner thread only.
class DiskCachePruner {
public:
    // A pruner of cache, which must outlive it; no thread is started.
    explicit DiskCachePruner(DiskCache& cache);
    ~DiskCachePruner();  // shutdown()
    DiskCachePruner(const DiskCachePruner&) = delete;
    DiskCachePruner& operator=(const DiskCachePruner&) = delete;

    // Starts the thread: 0, or EINVAL when it cannot be started.
    int init();
    // Stops the thread and waits for it; nothing when none runs.
    void shutdown();
    // The thread's entry: runs prunerThreadFn of the DiskCachePruner at arg; returns null.
    static void* prunerThreadFnStatic(void* arg);
    // The thread's loop, until shutdown: sleep for DiskCachePrunerTimeout minutes (1 to 7200,
    // default 5) or until woken, correct the space figures from the volumes, and sweep while
    // usage is above the high watermark.
    void prunerThreadFn();
    // Ends the thread's current or next sleep; from any thread, at any time.
    void wakeupPrunerThread();
    // Does nothing; always 0.
    int sendStorageAlarm();

    // One sweep over every volume, in random order, until usage is at the low watermark:
    // PRUNER_SUCCESS then (or when a stop is asked), PRUNER_NO_CANDIDATES when every volume
    // was swept without reaching it.
    PrunerError deletePrunableSegments();
    // Sweeps each registered context's directory on volume vol, contexts in random order:
    // PRUNER_SUCCESS as above, PRUNER_ERROR for a volume not in the table, else
    // PRUNER_NO_CANDIDATES.
    PrunerError deletePrunableSegsInVol(VolIndex vol);
    // Sweeps the tree dir of context contextDir depth first, offering each file to callback
    // and removing the directories it leaves empty. PRUNER_SUCCESS as above, PRUNER_ERROR when
    // dir cannot be listed or an entry examined, else PRUNER_CONTINUE (also for a dir that
    // does not exist).
    PrunerError deletePrunableSegsInDir(const std::string& dir, const std::string& contextDir,
                                        const PrunerCallback& callback);
    // Offers the file at path (named name) to contextDir's callback unless it is open (its
    // "<guid>.temp" too) or in the LRU index, and counts it in DC.numPruned. PRUNER_SUCCESS
    // when a stop is asked or usage is no longer above the low watermark, else
    // PRUNER_CONTINUE.
    PrunerError pruneSegment(const std::string& path, const std::string& name,
                             const std::string& contextDir, const PrunerCallback& callback);

private:
    // One round of the thread: the space figures corrected, then a sweep when
    // usage is above the high watermark.
    void pruneOnce();

    DiskCache& m_cache;
    KXThread m_thread;
    KxEvent m_event;    // a set() ends the current or next sleep
    KxEvent m_running;  // set by the thread once it has started and waits
    std::atomic<bool> m_stop;
};

}  // namespace ObjectStore
