// The background pruner of pruning mode random: one thread that wakes on a
// timeout or on demand, corrects the space figures and, above the high
// watermark, hands prunable segments to the host's callbacks. wakeupPrunerThread
// may be called from any thread; the sweep runs on the pruner thread.
#pragma once

#include <atomic>
#include <string>

#include "diskcache/diskcacheTypes.h"
#include "platform/kxEvent.h"
#include "platform/kxThread.h"

namespace ObjectStore {

class DiskCache;

enum PrunerError {
    PRUNER_SUCCESS = 0,        // low watermark reached, or stop requested
    PRUNER_ERROR = 1,          // a volume vanished or an entry could not be examined
    PRUNER_CONTINUE = 2,       // keep sweeping
    PRUNER_NO_CANDIDATES = 3,  // all swept, usage still above the low watermark
};

class DiskCachePruner {
public:
    explicit DiskCachePruner(DiskCache& cache);
    ~DiskCachePruner();  // shutdown()
    DiskCachePruner(const DiskCachePruner&) = delete;
    DiskCachePruner& operator=(const DiskCachePruner&) = delete;

    // Starts the thread: 0, or EINVAL when it cannot be started.
    int init();
    // Stops the thread and waits for it; nothing when none runs.
    void shutdown();
    static void* prunerThreadFnStatic(void* arg);
    void prunerThreadFn();
    void wakeupPrunerThread();
    int sendStorageAlarm();

    PrunerError deletePrunableSegments();
    PrunerError deletePrunableSegsInVol(VolIndex vol);
    PrunerError deletePrunableSegsInDir(const std::string& dir, const std::string& contextDir,
                                        const PrunerCallback& callback);
    PrunerError pruneSegment(const std::string& path, const std::string& name,
                             const std::string& contextDir, const PrunerCallback& callback);

private:
    DiskCache& m_cache;
    KXThread m_thread;
    KxEvent m_event;  // a set() ends the current or next sleep
    std::atomic<bool> m_stop;
};

}  // namespace ObjectStore
