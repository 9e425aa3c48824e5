// Volume migration: the migrator's state and the path resolution that a
// migration changes. Path resolution runs on any thread; see the header for
// why it may read the migration's fields without a lock.
#include "diskcache/diskcacheMigrator.h"

#include <unistd.h>

#include "diskcache/diskcache.h"
#include "support/logging.h"

namespace ObjectStore {

DiskCacheMigrator::DiskCacheMigrator(DiskCache& cache)
    : m_inProgress(false),
      m_volIndex(0),
      m_terminate(false),
      m_callbackCalled(false),
      m_error(0),
      m_numJobs(0),
      m_cache(cache),
      m_callback(nullptr) {}

DiskCacheMigrator::~DiskCacheMigrator() { terminate(); }

int DiskCacheMigrator::init(MigrationCB callback) {
    m_callback = callback;
    return 0;
}

void DiskCacheMigrator::terminate() {
    m_terminate = true;
    for (KXThread& thread : m_threads) {
        if (thread.threadInProgress()) thread.joinThread(KXThread::INFINITE_WAIT, nullptr);
    }
}

std::string DiskCacheMigrator::guidToPath(const std::string& guid, VolIndex vol,
                                          const std::string& topDir) {
    std::string rel = join(m_cache.guid2dir(guid), guid, '/');
    std::string sub = join(topDir, rel, '/');
    if (m_inProgress.load(std::memory_order_acquire) && m_volIndex == vol) {
        // A segment already copied is found at its new place, one not yet copied
        // at its old place, and one that exists nowhere is made at the new place.
        std::string d = join(m_dstDir, sub, '/');
        if (access(d.c_str(), F_OK) == 0) return d;
        std::string s = join(m_srcDir, sub, '/');
        if (access(s.c_str(), F_OK) == 0) return s;
        return d;
    }
    std::string path;
    {
        KxCriticalSectionLock hold(m_cache.m_volumesLock);
        auto it = m_cache.m_volumes.find(vol);
        if (it == m_cache.m_volumes.end()) {
            // No path at all rather than one relative to the working directory,
            // where an operation would find, change or delete files that are not
            // the cache's. Every open of "" fails with ENOENT.
            return std::string();
        }
        path = it->second.path;
    }
    return join(path, sub, '/');
}

}  // namespace ObjectStore
