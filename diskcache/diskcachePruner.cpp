// The pruner thread and its sweep of the registered contexts' directories. The
// thread is started by init and stopped by shutdown (or the destructor); the
// sweep runs on it with no cache lock held while it walks directories or calls
// the host's callbacks.
#include "diskcache/diskcachePruner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcachePaths.h"
#include "diskcache/diskcacheTreeWalk.h"
#include "diskcache/scopedHandles.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

// A Fisher-Yates shuffle drawing from the C library's rand, not from an engine
// of its own: the library never seeds it, so the host's srand decides the
// order, and a host (or a test) that seeds it the same way gets the same sweep.
template <typename T>
void shuffleWithRand(std::vector<T>& items) {
    for (size_t i = items.size(); i > 1; --i) {
        size_t j = static_cast<size_t>(rand()) % i;
        std::swap(items[i - 1], items[j]);
    }
}

// How long init waits for the thread to start before it goes on without.
constexpr uint32_t kStartWaitMs = 10 * 1000;

// What the sweep makes of one entry of its walk: PRUNER_SUCCESS when the sweep
// is over, PRUNER_ERROR for a directory left unfinished (the rest of it is
// passed over, the directories above go on), else PRUNER_CONTINUE.
PrunerError sweepEntry(DiskCachePruner& pruner, DiskCache& cache, TreeWalker& walker,
                       const WalkEntry& e, const std::string& contextDir,
                       const PrunerCallback& callback) {
    const char* path = e.path.path.c_str();
    switch (e.kind) {
        case WalkKind::File:
            // Too short for a header, at a segment's place: no segment, what a
            // power cut left of a create. Removed, never offered.
            if (e.statted && isHeaderless(e.st) &&
                endsAtSegmentPlace(e.path.path, contextDir, e.name)) {
                (void)removeHeaderless(cache, e.dir, e.name, e.path.path);
                return PRUNER_CONTINUE;
            }
            return pruner.pruneSegment(e.path.path, e.name, contextDir, callback);
        case WalkKind::Leftover:
            return pruner.pruneSegment(e.path.path, e.name, contextDir, callback);
        case WalkKind::Link:
        case WalkKind::NotRegular:
            // A link, a FIFO, a socket or a device is no segment: nothing the
            // cache placed, and nothing its callback should be handed.
            DC_LOG(5, "[%s] is not a segment file, not pruned", path);
            return PRUNER_CONTINUE;
        case WalkKind::Vanished:
            if (e.step == WalkStep::Open) {
                DC_LOG(5, "can't open directory %s (%d)", path, ENOENT);
            } else {
                DC_LOG(5, "[%s] has gone since it was listed", path);
            }
            return PRUNER_CONTINUE;
        case WalkKind::Error:
            if (e.step == WalkStep::Open) {
                DC_LOG(5, "can't open directory %s (%d)", path, e.error);
                return PRUNER_CONTINUE;
            }
            if (e.step == WalkStep::Stat) {
                DC_LOG(-1, "Error: can't stat %s (%d)", path, e.error);
                walker.leave();
            } else {
                DC_LOG(-1, "Error: can't read directory %s (%d)", path, e.error);
            }
            return PRUNER_ERROR;
        case WalkKind::DirectoryEnd:
            if (!e.listedWhole) return PRUNER_ERROR;
            // Closed by now; the rmdir succeeds only on a directory now empty.
            // In its parent, still open, below the tree's top.
            if ((e.dir >= 0 ? sysUnlinkAt(e.dir, e.name.c_str(), AT_REMOVEDIR) == 0
                            : removeDirBelow(e.path) == 0))
                DC_LOG(5, "removed directory [%s]", path);
            return PRUNER_CONTINUE;
        case WalkKind::Directory:
        case WalkKind::Visited:
            break;
    }
    return PRUNER_CONTINUE;
}

}  // namespace

DiskCachePruner::DiskCachePruner(DiskCache& cache)
    : m_cache(cache), m_event(false), m_running(false), m_stop(false) {}

DiskCachePruner::~DiskCachePruner() { shutdown(); }

int DiskCachePruner::init() {
    if (m_thread.createThread(&DiskCachePruner::prunerThreadFnStatic, this)) {
        // Returns once the thread waits, its start-up allocations made: a host
        // that makes memory short after init meets none of them.
        (void)m_running.wait(kStartWaitMs);
        return 0;
    }
    DC_LOG(-1, "Error: Can't create pruner thread: %s", m_thread.getLastError().c_str());
    return EINVAL;
}

void DiskCachePruner::shutdown() {
    if (!m_thread.threadInProgress()) return;
    m_stop = true;
    m_event.set();
    m_thread.joinThread(KXThread::INFINITE_WAIT, nullptr);
}

void* DiskCachePruner::prunerThreadFnStatic(void* arg) {
    static_cast<DiskCachePruner*>(arg)->prunerThreadFn();
    return nullptr;
}

void DiskCachePruner::prunerThreadFn() {
    // Nothing thrown may end the thread, which would end the host: a round that
    // fails (memory short, say) is logged where the log can take it, and the
    // thread sleeps and tries again.
    try {
        DC_LOG(3, "cache: entering pruner thread");
    } catch (...) {
    }
    bool started = false;
    while (!m_stop) {
        unsigned long minutes = 5;
        try {
            minutes = getRegistryValue<unsigned long>("DiskCachePrunerTimeout", 5, 0, ULONG_MAX);
            if (minutes == 0) minutes = 5;
            if (minutes > 7200) minutes = 7200;
            DC_LOG(4, "Pruner Thread will wakeup in [%lu] minutes", minutes);
        } catch (...) {
            (void)exceptionErrno(__PRETTY_FUNCTION__);
        }
        if (!started) m_running.set();
        started = true;
        // Ends early when a writer or shutdown sets the event.
        m_event.wait(static_cast<uint32_t>(minutes * 60 * 1000));
        if (m_stop) break;
        try {
            pruneOnce();
        } catch (...) {
            // Ends this round only: the thread sleeps and tries again.
            (void)exceptionErrno(__PRETTY_FUNCTION__);
        }
    }
    try {
        DC_LOG(3, "cache: exiting pruner thread");
    } catch (...) {
    }
}

void DiskCachePruner::pruneOnce() {
    int r = m_cache.refreshCacheUtilizationData();
    if (r != 0) DC_LOG(-1, "Error %d getting current cache utilization", r);
    if (!m_cache.isOverHighWatermark()) return;
    PrunerError result = deletePrunableSegments();
    if (result == PRUNER_NO_CANDIDATES) {
        DC_LOG(5, "no more pruning candidates");
    } else if (result == PRUNER_SUCCESS) {
        DC_LOG(5, "pruning success");
    }
}

void DiskCachePruner::wakeupPrunerThread() { m_event.set(); }

int DiskCachePruner::sendStorageAlarm() { return 0; }

PrunerError DiskCachePruner::deletePrunableSegments() {
    DC_LOG(5, "deleting prunable segments");
    std::vector<VolIndex> indexes;
    {
        KxCriticalSectionLock hold(m_cache.m_volumesLock);
        for (const auto& entry : m_cache.m_volumes) indexes.push_back(entry.first);
    }
    shuffleWithRand(indexes);
    for (VolIndex index : indexes) {
        if (deletePrunableSegsInVol(index) == PRUNER_SUCCESS) return PRUNER_SUCCESS;
    }
    return PRUNER_NO_CANDIDATES;
}

PrunerError DiskCachePruner::deletePrunableSegsInVol(VolIndex vol) {
    DC_LOG(5, "pruning in vol %d", vol);
    const std::string path = tableVolumeDir(m_cache, vol);
    if (path.empty()) {
        DC_LOG_UNASKED(-1, "Error: can't find volume %d", vol);
        return PRUNER_ERROR;
    }
    std::vector<std::pair<std::string, PrunerCallback>> contexts;
    {
        KxCriticalSectionLock hold(m_cache.m_contextsLock);
        for (const auto& entry : m_cache.m_contexts) {
            contexts.emplace_back(entry.first, entry.second.prunerCallback);
        }
    }
    shuffleWithRand(contexts);
    for (const auto& context : contexts) {
        PrunerError r =
            deletePrunableSegsInDir(join(path, context.first, '/'), context.first, context.second);
        if (r == PRUNER_SUCCESS) return PRUNER_SUCCESS;
    }
    return PRUNER_NO_CANDIDATES;
}

PrunerError DiskCachePruner::deletePrunableSegsInDir(const std::string& dir,
                                                     const std::string& contextDir,
                                                     const PrunerCallback& callback) {
    DC_LOG(5, "pruning in [%s] [%s]", dir.c_str(), contextDir.c_str());
    // Files statted afresh before they are offered: the listing is read ahead,
    // and the previous callback may have deleted a file, which handed over
    // would count as a segment pruned. A directory that has gone fails its open.
    TreeWalker walker(WalkStat::Files);
    const int opened = walker.begin(treeTop(dir));
    if (opened != 0) {
        // A context that has no directory on this volume is normal.
        DC_LOG(5, "can't open directory %s (%d)", dir.c_str(), opened);
        return PRUNER_CONTINUE;
    }
    PrunerError r = PRUNER_CONTINUE;
    WalkEntry e;
    while (walker.next(&e)) {
        r = sweepEntry(*this, m_cache, walker, e, contextDir, callback);
        if (r == PRUNER_SUCCESS || m_stop) return r;
    }
    return r;  // the tree's own end: PRUNER_ERROR when it was not listed whole
}

PrunerError DiskCachePruner::pruneSegment(const std::string& path, const std::string& name,
                                          const std::string& contextDir,
                                          const PrunerCallback& callback) {
    DC_LOG(5, "pruning [%s] [%s] [%s]", path.c_str(), name.c_str(), contextDir.c_str());
    if (m_stop) return PRUNER_SUCCESS;
    if (!m_cache.isOverLowWatermark()) {
        DC_LOG(5, "reached low watermark");
        return PRUNER_SUCCESS;
    }
    // A "<guid>.temp" is a create or replace of guid in progress while guid is
    // open, as is a copy's temporary file; once no operation holds it, it is a
    // leftover of a process that died.
    if (m_cache.IsSegmentOpened(ownerOfFileName(name))) {
        DC_LOG(5, "File is opened. cannot prune [%s]", path.c_str());
        return PRUNER_CONTINUE;
    }
    if (isOwnFileName(name)) {
        // What a killed create or copy left is no segment, and the host could
        // not even name it (such guids are refused): the sweep removes it.
        const size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
        ScopedFd dir(sysOpen(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.valid()) (void)removeLeftover(m_cache, dir.get(), name, path);
        return PRUNER_CONTINUE;
    }
    if (m_cache.m_lru.isInLru(name, false)) {
        DC_LOG(5, "File is in LRU. cannot prune [%s]", path.c_str());
        return PRUNER_CONTINUE;
    }
    DC_LOG(5, "pruning [%s] [%s]", name.c_str(), path.c_str());
    if (callback) {
        // Through the registration, not the copy taken when the sweep began: a
        // context unregistered since is not called (its host may have freed
        // what the callback uses). The callback's result is not used.
        bool called = false;
        bool pruned = false;
        (void)m_cache.callPrunerCallback(contextDir, path, name, &called, &pruned);
        if (!called) return PRUNER_CONTINUE;
    }
    m_cache.m_stats.numPruned.fetch_add(1, std::memory_order_relaxed);
    return PRUNER_CONTINUE;
}

}  // namespace ObjectStore
