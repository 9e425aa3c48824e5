// Migration of a volume to a new directory while the cache serves. Four worker
// threads copy the volume's tree; path resolution (guidToPath) and the segment
// operations on any thread consult the migration's state, which is published
// through m_inProgress and read inside a MigrationPass (see below).
// Internal to the library: not installed.
#pragma once

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "diskcache/diskcacheMigrationFence.h"
#include "diskcache/diskcacheTypes.h"
#include "platform/kxAtomic.h"
#include "platform/kxLock.h"
#include "platform/kxThread.h"
#include "platform/zoError.h"

namespace ObjectStore {

class DiskCache;
struct VolumePath;  // diskcache/diskcacheBeneathInternal.h

class DiskCacheMigrator;
// One worker's share of a migration, allocated by migrate and freed by the worker.
struct MigratorThreadArgs {
    DiskCacheMigrator* migrator;  // the migrator the worker works for
    std::string src;              // the volume's source directory
    std::string dst;              // its destination
    int32_t first;                // inclusive indexes into m_entries; last < first: no work
    int32_t last;                 // the last index of the share
};

// The migrator of one cache, held among its companions (diskcacheCompanions.h). The host
// reaches migrate, terminate and their kin through DiskCache::m_migrator (DiskCacheMigration,
// the installed view), on any thread and holding no segment lock; the other members serve the
// cache's own operations.
class DiskCacheMigrator {
public:
    // An idle migrator of cache, which must outlive it; init gives it the host's callback.
    explicit DiskCacheMigrator(DiskCache& cache);
    ~DiskCacheMigrator();  // terminate()
    DiskCacheMigrator(const DiskCacheMigrator&) = delete;
    DiskCacheMigrator& operator=(const DiskCacheMigrator&) = delete;

    // Stores the host's completion callback and resumes the migration that the
    // cache root's "migrate" file records. 0 when there is none, EINVAL for a
    // record with an empty directory or index 0, or one that migrate would
    // refuse (the record then stays, nothing touched), else what migrate returns.
    int init(MigrationCB callback);
    // Starts copying vol's tree from src to dst with four workers and returns
    // once they run: 0, EEXIST while a migration runs, EINVAL when the record
    // cannot be written, when src or dst is not absolute or holds a line end or
    // NUL, when they are one tree or one lies inside the other, or when src is
    // not vol's directory in the table; ENOTEMPTY when dst holds files already (only a resumed
    // migration finds its own copies there), or the errno of listing src. The end comes through the
    // callback, on the last worker's thread: 0 when vol's path is now dst, else the first error,
    // with the path unchanged and everything written during the migration back at src.
    int migrate(VolIndex vol, const std::string& src, const std::string& dst);
    // Stops the workers at their next directory entry (the migration ends with
    // EINTR) and waits for them.
    void terminate();
    // Appends the names of dir's subdirectories, in directory order. The errno of opening,
    // reading or examining an entry of dir otherwise, the names before it then appended.
    CZoError getDirEntries(std::vector<std::string>& entries, const std::string& dir);
    // Copies the tree src to dst, skipping files dst already holds. 0 or errno.
    int copyDir(const std::string& src, const std::string& dst);
    // A worker's entry: runs migrationThreadFn with the MigratorThreadArgs at arg, frees them
    // and returns null.
    static void* migrationThreadFnStatic(void* arg);
    // One worker: copies the subdirectories first to last of src into dst; the first error
    // stops every worker. The last worker to end finishes the migration and calls back.
    void migrationThreadFn(const std::string& src, const std::string& dst, int first, int last);
    // Calls the host's callback, at most once per migration.
    void callCallback(int error, const std::string& src, const std::string& dst);

    // The file path of guid under topDir on volume vol. While vol migrates, the
    // destination's file if a regular file is there, else the source's if one
    // is there, else where new files go; after a look at a side that failed,
    // that side. "" for a volume that is not in the table.
    std::string guidToPath(const std::string& guid, VolIndex vol, const std::string& topDir);
    // guidToPath as a path below its volume directory or migration side: 0, or
    // the errno of a look that failed (*path then the side looked at), which
    // tells nothing of where the file is.
    int locate(const std::string& guid, VolIndex vol, const std::string& topDir, VolumePath* path);

    // ---- for the segment operations. Each call below is made inside a pass,
    // held from before the operation reads the state until its files are in
    // place, so that a migration neither starts nor ends between the two.

    // Whether vol migrates; if so, *root is the directory its new files go to.
    bool placementRoot(VolIndex vol, std::string* root);
    // For a path on either side of the running migration, the same file's path
    // on the other side; empty when path is on no migrating tree.
    VolumePath counterpart(const VolumePath& path);
    // Whether path lies in the tree that new files go to; true when no
    // migration runs.
    bool onPlacementSide(const std::string& path);
    // Removes the other side's copy of a file just placed, renamed or removed
    // at path, so that neither a worker nor the end of the migration brings an
    // old version back. 0 or the errno of the removal; a missing copy is 0.
    int dropCounterpart(const VolumePath& path);

    // Whether a migration runs (a hint: it may start or end right after).
    bool running() const { return m_inProgress.load(); }
    // Whether terminate has been called since the last migration began.
    bool terminating() const { return m_terminate.load(); }

    // The fence that the segment operations' passes enter (MigrationPass).
    MigrationFence m_fence;

private:
    friend class MigrationPass;
    // The end of a worker: the last one to leave finishes the migration.
    void jobDone(const std::string& src, const std::string& dst);
    void finish(const std::string& src, const std::string& dst);
    // Copies one segment file under its segment lock. 0 or errno.
    int copySegmentFile(const std::string& name, const std::string& src, const std::string& dst);
    // Switches volume m_volIndex to dst and saves volume_info: 0 or the save's
    // errno, with the table as before. *undone becomes false when volume_info
    // could not be put back either.
    int switchVolume(const std::string& dst, bool* undone);
    // After a failure: brings what was written at dst during the migration back
    // to src, and removes dst's copies. Whether every such file is back.
    bool moveBack(const std::string& src, const std::string& dst);
    bool moveBackTree(const std::string& src, const std::string& dst);
    bool moveBackFile(const std::string& name, const std::string& src, const std::string& dst);
    CZoError copyBack(const std::string& from, const std::string& to, const std::string& dir);
    int writeMigrateFile(VolIndex vol, const std::string& src, const std::string& dst);
    void removeMigrateFile();
    std::string migrateFilePath() const;

    // migrate's steps, under m_controlLock; function is migrate's signature,
    // under which they log. resetState waits for the previous migration's
    // readers and workers, then describes the new one.
    void resetState(VolIndex vol, const std::string& src, const std::string& dst)
        DC_REQUIRES(m_controlLock);
    // The end of a resumed migration whose switch was saved before its
    // process died: the callback, and the record goes.
    void endSavedSwitch(const char* function, const std::string& src, const std::string& dst);
    // What comes before the mark: the destination's check (ENOTEMPTY or the
    // errno of a look), the record (not rewritten for a resumed migration) and
    // a first listing of src. 0, or the error with nothing left behind.
    int prepare(const char* function, VolIndex vol, const std::string& src, const std::string& dst,
                bool resuming);
    // Raises the mark, from start on, and lists src again once the operations
    // that came before it are done; a failed listing fails the migration.
    void markInProgress(const char* function, time_t start, const std::string& src);
    // Starts the workers on shares of m_entries; one that cannot start fails
    // the migration, which still ends through the callback.
    void startWorkers(const char* function, const std::string& src, const std::string& dst)
        DC_REQUIRES(m_controlLock);

    // ---- fixed for the migrator's life; m_callback is set by init, before
    // the host's threads use the cache.
    DiskCache& m_cache;
    MigrationCB m_callback;

    // ---- the migration's description: set by migrate before the mark
    // (m_inProgress), changed only after a drain of the fence, so that a
    // reader inside a pass that saw the mark sees them whole. Written under
    // m_controlLock; read without a lock.
    VolIndex m_volIndex;
    std::string m_srcDir;
    std::string m_dstDir;
    // When the migration began (the record's time, for a resumed one).
    time_t m_startTime;
    // src's top-level directories, which the workers share out by index: set
    // before the workers start, read by them only.
    std::vector<std::string> m_entries;

    // ---- atomics, read and written by any thread.
    std::atomic<bool> m_inProgress;  // the mark: raised after the fields above are set
    // After a failure, while written files go back: new files go to the source.
    std::atomic<bool> m_movingBack;
    std::atomic<bool> m_terminate;  // the workers stop at their next entry
    std::atomic<int32_t> m_error;   // the migration's first error, 0 while none
    KxAtomicU64_t m_numJobs;        // workers not yet ended; the last one finishes

    // ---- guarded by m_controlLock, which serialises migrate and terminate
    // (the worker handles, the description above, the fence's changers).
    // Never held by a worker.
    KxCriticalSection m_controlLock;
    std::vector<KXThread> m_threads DC_GUARDED_BY(m_controlLock);
    time_t m_resumeStart DC_GUARDED_BY(m_controlLock);  // set by init for the resuming migrate

    // ---- guarded by m_lock, under which nothing else is taken.
    KxCriticalSection m_lock;
    bool m_callbackCalled DC_GUARDED_BY(m_lock);
};

class MigrationPassIfRunning;

// Holds a pass of the migrator's fence for its lifetime.
class MigrationPass {
public:
    // Enters a pass of migrator's fence; never blocks.
    explicit MigrationPass(DiskCacheMigrator& migrator)
        : m_fence(migrator.m_fence), m_slot(m_fence.enter()) {}
    ~MigrationPass() { m_fence.leave(m_slot); }
    MigrationPass(const MigrationPass&) = delete;
    MigrationPass& operator=(const MigrationPass&) = delete;

private:
    MigrationFence& m_fence;
    unsigned m_slot;
};

// Holds a pass of the migrator's fence for its lifetime, or none when no
// migration ran as it was made: for lookups, which care only that a running
// migration does not end between their resolution and their use of the path.
class MigrationPassIfRunning {
public:
    // Enters a pass when migrator runs a migration; never blocks.
    explicit MigrationPassIfRunning(DiskCacheMigrator& migrator)
        : m_fence(migrator.running() ? &migrator.m_fence : nullptr),
          m_slot(m_fence ? m_fence->enter() : 0) {}
    ~MigrationPassIfRunning() {
        if (m_fence) m_fence->leave(m_slot);
    }
    MigrationPassIfRunning(const MigrationPassIfRunning&) = delete;
    MigrationPassIfRunning& operator=(const MigrationPassIfRunning&) = delete;

private:
    MigrationFence* m_fence;
    unsigned m_slot;
};

}  // namespace ObjectStore
