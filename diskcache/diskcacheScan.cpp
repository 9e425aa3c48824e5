// Clearing the whole cache and the start-up rescan of the volumes into the LRU
// index. Both hold m_volumesLock throughout, so volumes cannot be added,
// removed or migrated meanwhile; the rescan takes the LRU lock under it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheInternal.h"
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
    int listed = 0;
    while (struct dirent* entry = nextEntry(d.get(), &listed)) {
        if (!isDotOrDotDot(entry->d_name)) children.emplace_back(entry->d_name);
    }
    if (listed != 0) {
        DC_LOG(-1, "Error: can't read directory [%s] (%d)", dir.c_str(), listed);
        return listed;
    }
    return 0;
}

// Empties each volume directory but keeps the directory itself and its recycle
// directory. Removing the volume directory would leave a volume that cannot be
// measured: its capacity would drop out of the figures and every later
// placement on it would fail, and a volume that is a mount point cannot be
// removed at all.
CZoError DiskCache::clearCache() {
    DC_RETURN_IF_NOT_READY();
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

namespace {

// What one volume's scan has seen. Directories are recorded by device and inode
// as they are entered, so a symbolic link back into the tree (to a parent, to
// the volume itself, or through a second link) is not entered again: followed,
// it would recurse until the path grew too long, and two such links in one
// directory would double the work at each level.
struct ScanState {
    std::set<std::pair<dev_t, ino_t>> entered;
    // The volume directory with every link resolved; a link whose target lies
    // outside it is not followed ("" follows none).
    std::string volumeRoot;
};

// The real path of path, "" when it cannot be resolved.
std::string resolved(const std::string& path) {
    std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), free);
    return real ? std::string(real.get()) : std::string();
}

// Whether the symbolic link at path leads to a directory inside the volume. One
// outside holds no file the cache placed: the sweep would never prune it, a
// migration would not copy it, and its files would crowd the index.
bool linkStaysInVolume(const std::string& path, const ScanState& state) {
    if (state.volumeRoot.empty()) return false;
    const std::string target = resolved(path);
    const std::string& root = state.volumeRoot;
    return target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
           (root.back() == '/' || target[root.size()] == '/');
}

// Starts a volume's state: the volume directory counts as entered, so that a
// link to it does not scan the other roots under this one's name.
void beginVolume(ScanState& state, const std::string& volumeDir) {
    state.volumeRoot = resolved(volumeDir);
    struct stat st;
    if (stat(volumeDir.c_str(), &st) == 0) state.entered.insert({st.st_dev, st.st_ino});
}

// The type of entry in the open directory d, as stat gives it with links
// followed: the directory entry tells it for all but links and file systems
// that leave it out, which are asked. *isLink: the entry is a symbolic link.
int entryType(DIR* d, const struct dirent* entry, bool* isDir, bool* isLink) {
    *isDir = entry->d_type == DT_DIR;
    *isLink = entry->d_type == DT_LNK;
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return 0;
    struct stat st;
    if (entry->d_type == DT_UNKNOWN) {
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        *isLink = S_ISLNK(st.st_mode);
        *isDir = S_ISDIR(st.st_mode);
        if (!*isLink) return 0;
    }
    if (fstatat(dirfd(d), entry->d_name, &st, 0) != 0) return errno;
    *isDir = S_ISDIR(st.st_mode);
    return 0;
}

int scanTree(DiskCache& cache, const std::string& dir, VolIndex vol, const std::string& topDir,
             ScanState& state) {
    ScopedDir d(opendir(dir.c_str()));
    if (d.get() == nullptr) {
        int e = errno;
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dir.c_str(), e);
        return e;
    }
    struct stat self;
    if (fstat(dirfd(d.get()), &self) != 0) {
        int e = errno;
        DC_LOG(-1, "Error: can't stat [%s] (%d)", dir.c_str(), e);
        return e;
    }
    if (!state.entered.insert({self.st_dev, self.st_ino}).second) {
        DC_LOG(3, "directory [%s] was scanned already", dir.c_str());
        return 0;
    }
    int listed = 0;
    while (struct dirent* entry = nextEntry(d.get(), &listed)) {
        if (isDotOrDotDot(entry->d_name)) continue;
        std::string name = entry->d_name;
        std::string path = join(dir, name, '/');
        bool isDir = false;
        bool isLink = false;
        int e = entryType(d.get(), entry, &isDir, &isLink);
        if (e != 0) {
            DC_LOG(-1, "Error: can't stat [%s] (%d)", path.c_str(), e);
            return e;
        }
        if (isDir && isLink && !linkStaysInVolume(path, state)) {
            DC_LOG(3, "link [%s] leads out of the volume, not followed", path.c_str());
            continue;
        }
        if (isDir) {
            int r = scanTree(cache, path, vol, topDir, state);
            if (r != 0) return r;
            continue;
        }
        CZoError added = cache.m_lru.addToLru(name, vol, topDir);
        if (added.IsError()) {
            DC_LOG(-1, "Error: can't add to lru: [%s]: %s", name.c_str(), added.AsString().c_str());
            return FXErrorUtil::GetErrNo(added);
        }
    }
    if (listed != 0) {
        DC_LOG(-1, "Error: can't read directory [%s] (%d)", dir.c_str(), listed);
        return listed;
    }
    return 0;
}

}  // namespace

int DiskCache::scanDirForSegments(const std::string& dir, VolIndex vol, const std::string& topDir) {
    ScanState state;
    beginVolume(state, volumeDirectory(*this, vol));
    return scanTree(*this, dir, vol, topDir, state);
}

namespace {

// Enters every file below the roots of tree into the index as volume vol's.
int scanVolumeTree(DiskCache& cache, const std::string& tree, VolIndex vol) {
    std::vector<std::string> roots;
    int r = readChildren(roots, tree);
    if (r != 0) return r;
    ScanState state;  // shared by the roots: a directory is entered once per volume
    beginVolume(state, tree);
    for (const std::string& root : roots) {
        DC_LOG(5, "scanning root [%s]", root.c_str());
        // A root that cannot be scanned (a plain file at the top of the volume,
        // say) is logged by the scan; the other roots still count.
        (void)scanTree(cache, join(tree, root, '/'), vol, root, state);
    }
    return 0;
}

}  // namespace

CZoError DiskCache::scanSegmentsIntoLru() {
    DC_LOG(0, "scanning segments");
    KxCriticalSectionLock hold(m_volumesLock);
    for (const auto& entry : m_volumes) {
        int r = scanVolumeTree(*this, entry.second.path, entry.second.index);
        if (r != 0) {
            DC_LOG(-1, "Error: Can't read root directories");
            return DC_ERRNO(r);
        }
    }
    // Segments created during a migration cut short by a crash lie only at its
    // destination, which the table does not name until the resumed migration
    // ends: unscanned, the index would never offer them for eviction.
    // A record that does not parse is the migrator's to refuse at init.
    MigrateRecord record;
    const int r = readMigrateRecord(m_cacheDir, record);
    if (r != 0 && r != ENOENT && r != EINVAL) {
        DC_LOG(-1, "Error: Can't read migrate file [%s] (%d)",
               join(m_cacheDir, MIGRATE_FILE, '/').c_str(), r);
        return DC_ERRNO(r);
    }
    if (r == 0 && m_volumes.count(record.vol) != 0 && m_volumes[record.vol].path != record.dst &&
        FXFile::DoesFileExist(record.dst)) {
        // An unreadable destination is logged; the migration resumes anyway.
        (void)scanVolumeTree(*this, record.dst, record.vol);
    }
    DC_LOG(5, "Finished scanning segments");
    return CZoError::Success();
}

}  // namespace ObjectStore
