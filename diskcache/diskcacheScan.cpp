// Clearing the whole cache and the start-up rescan of the volumes into the LRU
// index. Both hold m_volumesLock throughout, so volumes cannot be added,
// removed or migrated meanwhile; the rescan takes the LRU lock under it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "diskcache/diskcache.h"
#include "diskcache/scopedHandles.h"
#include "support/logging.h"

namespace ObjectStore {

int readChildren(std::vector<std::string>& children, const std::string& dir) {
    ScopedDir d(opendir(dir.c_str()));
    if (d.get() == nullptr) {
        int e = errno;
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dir.c_str(), e);
        return e;
    }
    while (struct dirent* entry = readdir(d.get())) {
        if (!isDotOrDotDot(entry->d_name)) children.emplace_back(entry->d_name);
    }
    return 0;
}

// Empties each volume directory but keeps the directory itself and its recycle
// directory. Removing the volume directory would leave a volume that cannot be
// measured: its capacity would drop out of the figures and every later
// placement on it would fail, and a volume that is a mount point cannot be
// removed at all.
CZoError DiskCache::clearCache() {
    DC_LOG(0, "cache: clearing cache");
    // A migration neither starts nor runs while the trees are emptied: it would
    // keep the destination's files, which the switch then brings back.
    MigrationPass pass(m_migrator);
    if (m_migrator.running()) {
        DC_LOG(-1, "Error: can't clear the cache while a volume migrates");
        return DC_ERRNO(EBUSY);
    }
    KxCriticalSectionLock hold(m_volumesLock);
    m_totalCacheUsed = 0;
    for (auto& entry : m_volumes) {
        Volume& v = entry.second;
        std::vector<std::string> children;
        int r = readChildren(children, v.path);
        if (r == ENOENT) r = 0;  // nothing stored there
        if (r != 0) {
            DC_LOG(-1, "Error: can't remove tree [%s] (%d)", v.path.c_str(), r);
            return DC_ERRNO_MSG(r, "Error: can't remove tree [%s] (%d)", v.path.c_str(), r);
        }
        for (const std::string& child : children) {
            std::string tree = join(v.path, child, '/');
            r = rmTree(tree);
            if (r != 0) {
                DC_LOG(-1, "Error: can't remove tree [%s] (%d)", tree.c_str(), r);
                return DC_ERRNO_MSG(r, "Error: can't remove tree [%s] (%d)", tree.c_str(), r);
            }
        }
        (void)createDir(join(v.path, RECYCLE_DIR, '/'));  // as initVolumes: best effort

        uint64_t freeBytes = 0;
        uint64_t total = 0;
        // On failure the old free figure stays and the volume is not relisted.
        bool measured = getFreeBytes(&freeBytes, &total, v.path) == 0;
        if (measured) v.free = freeBytes;
        refreshCacheUtilizationData();
        DC_LOG(9, "Trace: m_totalCacheUsed (%llu) ClearCache",
               static_cast<unsigned long long>(m_totalCacheUsed.value()));
        if (measured && !v.inFreeList && v.res <= freeBytes) appendToFreeList(v);
    }
    return CZoError::Success();
}

int DiskCache::scanDirForSegments(const std::string& dir, VolIndex vol, const std::string& topDir) {
    ScopedDir d(opendir(dir.c_str()));
    if (d.get() == nullptr) {
        int e = errno;
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dir.c_str(), e);
        return e;
    }
    while (struct dirent* entry = readdir(d.get())) {
        if (isDotOrDotDot(entry->d_name)) continue;
        std::string name = entry->d_name;
        std::string path = join(dir, name, '/');
        // The entry's type, as stat (links followed) gives it: the directory
        // entry tells it for all but links and file systems that leave it out,
        // which are asked, relative to the open directory.
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st;
            if (fstatat(dirfd(d.get()), entry->d_name, &st, 0) != 0) {
                int e = errno;
                DC_LOG(-1, "Error: can't stat [%s] (%d)", path.c_str(), e);
                return e;
            }
            isDir = S_ISDIR(st.st_mode);
        }
        if (isDir) {
            int r = scanDirForSegments(path, vol, topDir);
            if (r != 0) return r;
            continue;
        }
        CZoError e = m_lru.addToLru(name, vol, topDir);
        if (e.IsError()) {
            DC_LOG(-1, "Error: can't add to lru: [%s]: %s", name.c_str(), e.AsString().c_str());
            return FXErrorUtil::GetErrNo(e);
        }
    }
    return 0;
}

CZoError DiskCache::scanSegmentsIntoLru() {
    DC_LOG(0, "scanning segments");
    KxCriticalSectionLock hold(m_volumesLock);
    for (const auto& entry : m_volumes) {
        const Volume& v = entry.second;
        std::vector<std::string> roots;
        int r = readChildren(roots, v.path);
        if (r != 0) {
            DC_LOG(-1, "Error: Can't read root directories");
            return DC_ERRNO(r);
        }
        for (const std::string& root : roots) {
            DC_LOG(5, "scanning root [%s]", root.c_str());
            // A root that cannot be scanned (a plain file at the top of the volume,
            // say) is logged by the scan; the other roots still count.
            (void)scanDirForSegments(join(v.path, root, '/'), v.index, root);
        }
    }
    DC_LOG(5, "Finished scanning segments");
    return CZoError::Success();
}

}  // namespace ObjectStore
