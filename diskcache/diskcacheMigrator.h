// Migration of a volume to a new directory. Path resolution (guidToPath) runs
// on any thread; it reads the migration's volume and directories without a
// lock, which is safe because they are set before m_inProgress is raised and
// not changed while it is up.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "diskcache/diskcacheTypes.h"
#include "platform/kxAtomic.h"
#include "platform/kxLock.h"
#include "platform/kxThread.h"

namespace ObjectStore {

class DiskCache;

class DiskCacheMigrator;
struct MigratorThreadArgs {
    DiskCacheMigrator* migrator;
    std::string src;
    std::string dst;
    int32_t first;  // inclusive indexes into m_entries; last < first: no work
    int32_t last;
};

class DiskCacheMigrator {
public:
    explicit DiskCacheMigrator(DiskCache& cache);
    ~DiskCacheMigrator();  // terminate()
    DiskCacheMigrator(const DiskCacheMigrator&) = delete;
    DiskCacheMigrator& operator=(const DiskCacheMigrator&) = delete;

    // Stores the host's completion callback. 0.
    int init(MigrationCB callback);
    // Stops the workers and waits for them.
    void terminate();
    // The file path of guid under topDir on volume vol. While vol migrates, the
    // destination's file if it exists, else the source's if that exists, else
    // the destination's. "" for a volume that is not in the table.
    std::string guidToPath(const std::string& guid, VolIndex vol, const std::string& topDir);

private:
    std::atomic<bool> m_inProgress;  // raised after the fields below are set
    VolIndex m_volIndex;
    std::string m_srcDir;
    std::string m_dstDir;
    std::atomic<bool> m_terminate;
    std::vector<std::string> m_entries;
    std::vector<KXThread> m_threads;
    bool m_callbackCalled;  // guarded by m_lock
    std::atomic<int32_t> m_error;
    KxAtomicU64_t m_numJobs;
    KxCriticalSection m_lock;  // guards m_callbackCalled
    DiskCache& m_cache;
    MigrationCB m_callback;
};

}  // namespace ObjectStore
