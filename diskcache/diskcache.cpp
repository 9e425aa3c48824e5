// The cache object: construction, init and shutdown, contexts and the on-disk
// path layout. Registration is guarded by m_contextsLock; init and the
// destructor run on one host thread while no other thread uses the cache.
#include "diskcache/diskcache.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "diskcache/diskcacheInternal.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

const char* const RECYCLE_DIR = "recycle";
const char* const VOLUME_INFO_FNAME = "volume_info";
const char* const MIGRATE_FILE = "migrate";

void pushStat(std::map<std::string, std::string>& map, const std::string& key, unsigned long value,
              const std::string& prefix) {
    map[prefix + key] = std::to_string(value);
}

void pushStat(std::map<std::string, std::string>& map, const std::string& key,
              const std::string& value, const std::string& prefix) {
    map[prefix + key] = value;
}

DiskCache::DiskCache(PersistentVolumes persistentVolumes)
    : m_persistentVolumes(persistentVolumes),
      m_pruningMode(PRUNING_RANDOM),
      m_highWM(0),
      m_lowWM(0),
      m_alarmWM(0),
      m_nextDescriptor(1),
      m_freeListCursor(m_freeSpaceList.end()),
      m_outOfSpaceMode(false),
      m_companions(new DiskCacheCompanions(*this)),
      m_operations(m_companions->operations),
      m_pruner(m_companions->pruner),
      m_lru(m_companions->lru),
      m_migrator(m_companions->migrator),
      m_rootLock(m_companions->rootLock),
      m_statusFile(m_companions->statusFile),
      m_leftovers(m_companions->leftovers) {}

DiskCache::~DiskCache() {
    // No thread of ours may run while members are released: the workers and the
    // pruner reach into the volume table, the LRU index and the contexts.
    m_migrator.terminate();
    m_pruner.shutdown();
    m_leftovers.shutdown();
    m_statusFile.shutdown();  // the last version, with the final figures
    // Only a run whose leftovers (and its predecessor's) are gone stopped
    // cleanly: the next start then need not look for any.
    if (m_leftovers.finished()) (void)m_rootLock.recordCleanStop();
}

namespace {

// A root that cannot be written serves as long as the volume table stays as
// volume_info holds it; the host should know that nothing it changes there
// (volumes added or removed, a migration, the status file) can be kept: a
// warning, logged under function.
void warnIfRootReadOnly(const char* function, const std::string& cacheDir) {
    if (sysAccess(cacheDir.c_str(), W_OK) == 0) return;
    const int e = errno;
    DC_LOG_IN(function, 0,
              "Warning: cache root [%s] cannot be written (%d): nothing can be saved there",
              cacheDir.c_str(), e);
}

}  // namespace

CZoError DiskCache::init(const std::string& cacheDir, const std::vector<std::string>& volumes,
                         int highWM, int lowWM, int alarmWM, uint64_t maxLruEntries,
                         MigrationCB migrationCB, PruningMode pruningMode) try {
    // A second run would start a second pruner thread and add its volumes to
    // those of the first; after a failure, the first run's threads still run.
    if (m_initCalled.exchange(true)) {
        DC_RETURN_LOGGED(-1, EALREADY,
                         "Error: init called again (cache at [%s]): a cache is initialised once",
                         m_cacheDir.c_str());
    }
    DC_LOG(1, "watermarks=[%d/%d/%d] maxLruEntries=[%lu]", highWM, lowWM, alarmWM,
           static_cast<unsigned long>(maxLruEntries));
    warnAboutWatermarks(__PRETTY_FUNCTION__, highWM, lowWM, alarmWM);
    // Held to the volumes' rules: a relative root would be taken from whatever
    // the working directory is at each later use.
    if (const char* problem = volumePathProblem(cacheDir)) {
        DC_RETURN_LOGGED(-1, EINVAL, "Error: cache root [%s] %s: refused", cacheDir.c_str(),
                         problem);
    }
    m_cacheDir = cacheDir;
    m_highWM = highWM;
    m_lowWM = lowWM;
    m_alarmWM = alarmWM;
    m_pruningMode = pruningMode;

    int r = createDir(m_cacheDir);
    if (r != 0) {
        DC_RETURN_LOGGED(-1, r, "Error: Can't create [%s] (%d)", m_cacheDir.c_str(), r);
    }
    // Before volume_info is read or written: a second process, a migration by
    // dcache above all, would otherwise change the volume table under a host.
    r = m_rootLock.acquire(__PRETTY_FUNCTION__, m_cacheDir);
    if (r != 0) return DC_ERRNO(r);
    r = initVolumes(volumes);
    if (r != 0) {
        DC_RETURN_LOGGED(-1, r, "Error: Can't init volumes (%d)", r);
    }
    warnIfRootReadOnly(__PRETTY_FUNCTION__, m_cacheDir);
    // From here on the root and the volumes are set, as the steps below and a
    // resumed migration need. A later failure leaves them usable: init undoes
    // none of its steps (volume_info may be saved already, the pruner thread
    // runs), so a host that goes on after a failed scan or migration resume
    // still has a cache over its volumes, and destroying it stays safe.
    m_ready.store(true, std::memory_order_release);
    if (m_pruningMode == PRUNING_RANDOM) {
        r = m_pruner.init();
        if (r != 0) {
            DC_RETURN_LOGGED(-1, r, "Error: Can't init pruner (%d)", r);
        }
    }
    if (maxLruEntries < 5) {
        DC_LOG(1, "maxLruEntries set too low, setting to 5");
        maxLruEntries = 5;
    }
    m_lru.init(maxLruEntries);
    if (m_pruningMode == PRUNING_LRU) {
        CZoError e = scanSegmentsIntoLru();
        if (e.IsError()) {
            e.Push(FX_CODE_LOCATION, "Error: Can't scan segments");
            DC_LOG_ERROR_CHAIN(e);
            return e;
        }
    }
    // What a run that did not stop cleanly left: the rescan above removed it,
    // else a thread of its own does, so that init does not wait on a large volume.
    if (m_pruningMode == PRUNING_LRU || m_rootLock.previousStopClean()) {
        m_leftovers.finish();
    } else {
        m_leftovers.start();
    }
    r = m_migrator.init(migrationCB);
    if (r != 0) {
        DC_RETURN_LOGGED(-1, r, "Error: Can't init migrator (%d)", r);
    }
    m_statusFile.start();
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::registerContext(DiskCacheContext& ctx) try {
    DC_LOG(1, "registering context: [%s]", ctx.dir.c_str());
    // Refused before anything is entered: such a name, joined below a volume,
    // would put segments outside it, on the volume itself or inside another
    // context's tree. The nonprunable tree is checked only when it is used; an
    // empty one is refused by the operations that need it.
    const char* problem = topDirProblem(ctx.dir, false);
    const char* which = "dir";
    const std::string* name = &ctx.dir;
    if (problem == nullptr && ctx.useNonPrunableDir) {
        problem = topDirProblem(ctx.nonprunableDir, true);
        which = "nonprunableDir";
        name = &ctx.nonprunableDir;
    }
    if (problem != nullptr) {
        DC_RETURN_LOGGED(-1, EINVAL, "Error: context %s [%s] %s: refused", which, name->c_str(),
                         problem);
    }
    bool dropPinned = false;  // the index may hold the rescan's entries of its nonprunable tree
    {
        KxCriticalSectionLock hold(m_contextsLock);
        if (ctx.useNonPrunableDir) {
            m_nonprunableTrees.insert(ctx.nonprunableDir);
            dropPinned = ctx.nonprunableDir != ctx.dir &&
                         m_contexts.find(ctx.nonprunableDir) == m_contexts.end();
        }
        auto it = m_contexts.find(ctx.dir);
        if (it == m_contexts.end()) {
            DiskCacheContextInternal entry;
            entry.prunerCallback = ctx.prunerCallback;
            entry.refCount = 1;
            m_contexts[ctx.dir] = entry;
            DC_LOG(1, "ctxt [%s] refCount [%d]", ctx.dir.c_str(), 1);
        } else {
            // The callback of the first registration stays.
            ++it->second.refCount;
            DC_LOG(3, "Info: dir [%s] already registered. refCount [%d]", ctx.dir.c_str(),
                   it->second.refCount);
        }
    }
    // A rescan before this registration took the files of the nonprunable tree
    // for segments of a context of that name, which no context registers: once
    // only such entries were left, no eviction could make room and every new
    // segment would fail. The segments themselves the index knows under ctx.dir
    // from their next use. After m_contextsLock, which comes after the LRU lock.
    if (dropPinned) {
        const uint64_t dropped = m_lru.removeDir(ctx.nonprunableDir);
        if (dropped != 0) {
            DC_LOG(3, "dropped %lu entries of nonprunable tree [%s] from the LRU index",
                   static_cast<unsigned long>(dropped), ctx.nonprunableDir.c_str());
        }
    }
    // Taken only after m_contextsLock is released: the start-up rescan holds the
    // volume lock while an LRU eviction may look up callbacks.
    {
        KxCriticalSectionLock hold(m_volumesLock);
        if (m_volumes.size() == 1) {
            ctx.vol = m_volumes.begin()->first;
            DC_LOG(1, "assigning volume %d", ctx.vol);
        }
    }
    ctx.registered = true;
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

namespace {

// The registrations whose callbacks run on this thread, innermost last: an
// unregistration from within one of them cannot wait for its own caller. The
// wait for any other registration's calls still holds.
thread_local std::vector<const PrunerCallbackCalls*> t_insideCallbacks;

// Whether this thread runs a callback of the registration whose calls are calls.
bool insideCallbackOf(const PrunerCallbackCalls* calls) {
    for (const PrunerCallbackCalls* c : t_insideCallbacks) {
        if (c == calls) return true;
    }
    return false;
}

// Counts one call of a registration's callback from its start to its end.
class RunningCall {
public:
    explicit RunningCall(std::shared_ptr<PrunerCallbackCalls> calls) : m_calls(std::move(calls)) {
        t_insideCallbacks.push_back(m_calls.get());
    }
    ~RunningCall() {
        t_insideCallbacks.pop_back();
        std::lock_guard<std::mutex> hold(m_calls->lock);
        if (--m_calls->running == 0) m_calls->idle.notify_all();
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

private:
    std::shared_ptr<PrunerCallbackCalls> m_calls;
};

}  // namespace

CZoError DiskCache::unregisterContext(DiskCacheContext& ctx) try {
    DC_LOG(1, "unregistering context: [%s]", ctx.dir.c_str());
    std::shared_ptr<PrunerCallbackCalls> ended;
    {
        KxCriticalSectionLock hold(m_contextsLock);
        auto it = m_contexts.find(ctx.dir);
        if (it == m_contexts.end()) {
            DC_RETURN_LOGGED(-1, ENOENT, "Error: dir [%s] is not registered", ctx.dir.c_str());
        }
        // The last registration waits for its callback's running calls, and
        // from within an eviction this thread holds the LRU lock, which such a
        // call may be waiting for: the two would wait on each other for good.
        // Refused, with nothing changed, rather than risked.
        if (it->second.refCount == 1 && insideLruEviction() &&
            !insideCallbackOf(it->second.calls.get())) {
            DC_RETURN_LOGGED(-1, EDEADLK,
                             "Error: dir [%s] can't be unregistered from within an LRU "
                             "eviction: its callback's calls may wait for the eviction",
                             ctx.dir.c_str());
        }
        --it->second.refCount;
        DC_LOG(1, "ctxt [%s] refCount [%d]", ctx.dir.c_str(), it->second.refCount);
        if (it->second.refCount == 0) {
            ended = it->second.calls;
            m_contexts.erase(it);
        }
    }
    // A sweep or an eviction may have looked the callback up just before; the
    // host may free what it uses once this returns, so its calls end first.
    if (ended && !insideCallbackOf(ended.get())) {
        std::unique_lock<std::mutex> hold(ended->lock);
        ended->idle.wait(hold, [&ended] { return ended->running == 0; });
    }
    // Only now: a running callback may still read the host's ctx, often this
    // very object.
    ctx.registered = false;
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::callPrunerCallback(const std::string& dir, const std::string& path,
                                       const guid_t& guid, bool* called, bool* pruned) try {
    *called = false;
    *pruned = false;
    PrunerCallback callback;
    std::shared_ptr<PrunerCallbackCalls> calls;
    // Room for RunningCall's entry before the call is counted: a count without
    // its RunningCall would never drop, and unregisterContext would wait forever.
    t_insideCallbacks.reserve(t_insideCallbacks.size() + 1);
    {
        KxCriticalSectionLock hold(m_contextsLock);
        auto it = m_contexts.find(dir);
        if (it == m_contexts.end()) return DC_ERRNO_MSG(ENOENT, "Can't find [%s]", dir.c_str());
        if (!it->second.prunerCallback) return CZoError::Success();
        callback = it->second.prunerCallback;
        calls = it->second.calls;
        std::lock_guard<std::mutex> counting(calls->lock);
        ++calls->running;
    }
    RunningCall running(calls);
    *called = true;
    try {
        *pruned = callback(dir, path, guid);
    } catch (...) {
        // Thrown on the pruner thread it would end the host, and in an eviction
        // it would leave the operation that made room: a refusal either way.
        (void)exceptionErrno(__PRETTY_FUNCTION__);
        DC_LOG(-1, "Error: the pruner callback of [%s] threw for [%s]: taken as a refusal",
               dir.c_str(), guid.c_str());
        *pruned = false;
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

bool isUnindexedRoot(DiskCache& cache, const std::string& root) {
    if (root == RECYCLE_DIR) return true;
    KxCriticalSectionLock hold(cache.m_contextsLock);
    return cache.m_nonprunableTrees.count(root) != 0 &&
           cache.m_contexts.find(root) == cache.m_contexts.end();
}

CZoError DiskCache::findPrunerCallback(const std::string& dir, PrunerCallback& cb) try {
    KxCriticalSectionLock hold(m_contextsLock);
    auto it = m_contexts.find(dir);
    if (it == m_contexts.end()) return DC_ERRNO_MSG(ENOENT, "Can't find [%s]", dir.c_str());
    cb = it->second.prunerCallback;
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

bool DiskCache::checkAccess(const DiskCacheContext& /*ctx*/, const guid_t& /*guid*/,
                            const unsigned int& /*mode*/, void* const& /*handle*/) {
    return true;
}

std::string DiskCache::guid2dir(const std::string& guid) try { return hashedDirOf(guid); }
DC_CATCH_ALL_RETURN(std::string())

std::string DiskCache::guid2path(const std::string& guid, VolIndex vol,
                                 const std::string& topDir) try {
    // After a look at a migration's side that failed, the side looked at: an
    // operation on it meets the same failure rather than take the other side's
    // older file.
    VolumePath path;
    (void)locateSegment(*this, guid, vol, topDir, &path);
    return path.path;
}
DC_CATCH_ALL_RETURN(std::string())

}  // namespace ObjectStore
