// Clearing the whole cache and the start-up rescan of the volumes into the LRU
// index. clearCache holds m_volumesLock throughout, so volumes cannot be
// added, removed or migrated meanwhile; the rescan walks a copy of the table
// and holds no volume lock while it enters files into the index. The rescan
// follows no link below a volume, and enters only regular files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcachePaths.h"
#include "diskcache/diskcacheTreeWalk.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

int readChildren(std::vector<std::string>& children, const std::string& dir) {
    DirReader d(sysOpenDir(dir.c_str()));
    if (!d.valid()) {
        int e = errno;
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dir.c_str(), e);
        return e;
    }
    int listed = 0;
    DirReader::Entry entry;
    while (d.next(&entry, &listed)) children.emplace_back(entry.name);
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
CZoError DiskCache::clearCache() try {
    DC_RETURN_IF_NOT_READY();
    DC_LOG(0, "cache: clearing cache");
    // A migration neither starts nor runs while the trees are emptied: it would
    // keep the destination's files, which the switch then brings back.
    PlacementPass pass(*this);
    if (pass.migrating()) {
        DC_RETURN_LOGGED(-1, EBUSY, "Error: can't clear the cache while a volume migrates");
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
DC_CATCH_ALL_RETURN_ERROR()

namespace {

// What one volume's scan has seen. Its walker follows no link below the
// volume, so none leads the scan back into its tree, and it enters a directory
// only once, by device and inode, against a bind mount of one into another.
// Files of the cache's own that the scan meets (what a killed create or copy
// left) are no segments: they are kept apart, and removed once the volume's
// tree has been walked.
struct ScanState {
    TreeWalker walker;  // shared by the volume's roots
    std::vector<VolumePath> leftovers;
    std::vector<VolumePath> headerless;  // segment paths too short for a header
};

// Starts a volume's state: the volume directory counts as entered.
void beginVolume(ScanState& state, const std::string& volumeDir) {
    struct stat st;
    if (sysStat(volumeDir.c_str(), &st) == 0) state.walker.markEntered(st);
}

// Removes what state kept apart, where no operation of its owner runs now.
void removeLeftovers(DiskCache& cache, ScanState& state) {
    for (const VolumePath& leftover : state.leftovers) {
        ScopedFd dir(openBelow(directoryOf(leftover), O_PATH | O_DIRECTORY));
        if (dir.valid()) (void)removeLeftover(cache, dir.get(), nameOf(leftover), leftover.path);
    }
    state.leftovers.clear();
    for (const VolumePath& file : state.headerless) {
        ScopedFd dir(openBelow(directoryOf(file), O_PATH | O_DIRECTORY));
        if (dir.valid()) (void)removeHeaderless(cache, dir.get(), nameOf(file), file.path);
    }
    state.headerless.clear();
}

// The directory name in the open directory parent, opened for the scan
// without following a link: -1 with errno (ELOOP for a link) when it cannot be.
int openSubdirectory(int parent, const std::string& name) {
    const int fd = sysOpenAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOTDIR) {
        // What O_NOFOLLOW with O_DIRECTORY gives a link, and a file too.
        struct stat st;
        if (sysFstatAt(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
}

// Enters the regular file e, by a name no file of the cache's own has, into
// the index as volume vol's, under topDir: 0 or the errno of the entry.
int enterFile(DiskCache& cache, const WalkEntry& e, VolIndex vol, const std::string& topDir,
              ScanState& state) {
    // A name no operation takes (a guid too long for the names derived from
    // it, which an older version created): entered, it could never be
    // evicted, since the host's deleteSegment refuses it.
    if (!isSafeGuid(e.name)) {
        DC_LOG(3, "[%s] is no guid the cache takes: not entered", e.path.path.c_str());
        return 0;
    }
    // A file too short for a header at a segment's place is no segment (what
    // a power cut left of a create): kept apart, and removed with the
    // leftovers. Elsewhere it is no file the cache made, and stays. The size
    // alone is asked for; a look that fails leaves the file entered as before,
    // the rescan being best-effort.
    struct stat st = e.st;
    if (!e.statted) {
        struct statx sx;
        if (sysStatx(e.dir, e.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE, &sx) == 0) {
            st.st_mode = S_IFREG;
            st.st_size = static_cast<off_t>(sx.stx_size);
        } else if (errno == ENOENT) {
            return 0;  // removed since it was listed
        } else {
            st.st_mode = S_IFREG;
            st.st_size = kSegmentHeaderBytes;
        }
    }
    if (isHeaderless(st) && endsAtSegmentPlace(e.path.path, topDir, e.name)) {
        state.headerless.push_back(e.path);
        return 0;
    }
    CZoError added = cache.m_lru.addToLru(e.name, vol, topDir);
    if (added.IsError()) {
        DC_LOG(-1, "Error: can't add to lru: [%s]: %s", e.name.c_str(), added.AsString().c_str());
        return FXErrorUtil::GetErrNo(added);
    }
    return 0;
}

// What the scan makes of one entry of the walk: 0, or the errno that ends
// this tree's scan.
int scanEntry(DiskCache& cache, const WalkEntry& e, VolIndex vol, const std::string& topDir,
              ScanState& state) {
    const char* path = e.path.path.c_str();
    switch (e.kind) {
        case WalkKind::File:
            return enterFile(cache, e, vol, topDir, state);
        case WalkKind::Leftover:
            // A ".temp" or a copy's temporary file is none of the guid its name
            // would give: taken for one, it would be offered to a callback that
            // may not even name it (such guids are refused).
            state.leftovers.push_back(e.path);
            return 0;
        case WalkKind::Link:
            // Nothing below a volume is followed: a link leads to no file the
            // cache placed, or to one it reaches on its own way.
            DC_LOG(3, "link [%s] not followed", path);
            return 0;
        case WalkKind::NotRegular:
            DC_LOG(3, "[%s] is a %s, not a segment file: not entered", path, fileKindName(e.type));
            return 0;
        case WalkKind::Visited:
            DC_LOG(3, "directory [%s] was scanned already", path);
            return 0;
        case WalkKind::Error:
            logWalkError(e);
            return e.error;
        case WalkKind::Directory:
        case WalkKind::DirectoryEnd:
        case WalkKind::Vanished:
            break;
    }
    return 0;
}

// Enters every segment file below the open directory fd (which it takes over;
// dir names it) into the index as volume vol's, under topDir, in the walk's
// order: 0, or the errno of the first entry that cannot be examined, which
// ends this tree's scan.
int scanTree(DiskCache& cache, int fd, const VolumePath& dir, VolIndex vol,
             const std::string& topDir, ScanState& state) {
    state.walker.beginAt(fd, dir);
    WalkEntry e;
    while (state.walker.next(&e)) {
        const int r = scanEntry(cache, e, vol, topDir, state);
        if (r != 0) {
            state.walker.stop();
            return r;
        }
    }
    return 0;
}

}  // namespace

int DiskCache::scanDirForSegments(const std::string& dir, VolIndex vol,
                                  const std::string& topDir) try {
    ScanState state;
    const std::string volumeDir = volumeDirectory(*this, vol);
    beginVolume(state, volumeDir);
    // Below its volume when it lies there: then no link on the way is followed.
    const std::string prefix =
        !volumeDir.empty() && volumeDir.back() == '/' ? volumeDir : volumeDir + '/';
    const VolumePath start = !volumeDir.empty() && dir.compare(0, prefix.size(), prefix) == 0
                                 ? belowVolume(volumeDir, dir.substr(prefix.size()))
                                 : belowVolume(dir, "");
    const int fd = openBelow(start, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        int e = errno;
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dir.c_str(), e);
        return e;
    }
    const int r = scanTree(*this, fd, start, vol, topDir, state);
    removeLeftovers(*this, state);
    return r;
}
DC_CATCH_ALL_RETURN_ERRNO()

namespace {

// Enters every segment file below the roots of tree into the index as volume
// vol's. The volume directory may be a link; no root is followed that is one.
int scanVolumeTree(DiskCache& cache, const std::string& tree, VolIndex vol) {
    std::vector<std::string> roots;
    int r = readChildren(roots, tree);
    if (r != 0) return r;
    ScopedFd volumeDir(openRetrying(tree, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!volumeDir.valid()) {
        r = errno;
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", tree.c_str(), r);
        return r;
    }
    ScanState state;  // shared by the roots: a directory is entered once per volume
    beginVolume(state, tree);
    for (const std::string& root : roots) {
        if (isUnindexedRoot(cache, root)) {
            DC_LOG(5, "root [%s] holds no indexed segments: not scanned", root.c_str());
            continue;
        }
        DC_LOG(5, "scanning root [%s]", root.c_str());
        const VolumePath top = belowVolume(tree, root);
        const int fd = openSubdirectory(volumeDir.get(), root);
        if (fd < 0 && errno == ELOOP) {
            DC_LOG(3, "link [%s] not followed", top.path.c_str());
            continue;
        }
        if (fd < 0) {
            // A root that cannot be scanned (a plain file at the top of the
            // volume, say) is logged; the other roots still count.
            DC_LOG(-1, "Error: can't open directory [%s] (%d)", top.path.c_str(), errno);
            continue;
        }
        (void)scanTree(cache, fd, top, vol, root, state);
    }
    removeLeftovers(cache, state);
    return 0;
}

}  // namespace

CZoError DiskCache::scanSegmentsIntoLru() try {
    DC_LOG(0, "scanning segments");
    // The table is copied and the lock let go before the trees are walked: an
    // entry enters the index under the LRU lock, and an eviction there holds
    // that lock while it takes m_volumesLock to find the evicted file. A volume
    // added or removed meanwhile is scanned or not, as it was at the copy; a
    // file placed since is entered by its own operation anyway.
    std::vector<std::pair<std::string, VolIndex>> trees;
    MigrateRecord record;
    int r = 0;
    {
        KxCriticalSectionLock hold(m_volumesLock);
        for (const auto& entry : m_volumes) trees.emplace_back(entry.second.path, entry.first);
        // Segments created during a migration cut short by a crash lie only at
        // its destination, which the table does not name until the resumed
        // migration ends: unscanned, the index would never offer them for
        // eviction. A record that does not parse is the migrator's to refuse
        // at init.
        r = readMigrateRecord(m_cacheDir, record);
        if (r == 0) {
            auto it = m_volumes.find(record.vol);
            if (it == m_volumes.end() || it->second.path == record.dst) r = ENOENT;
        }
    }
    // A volume whose directory cannot be read (gone with its disk, say) is
    // logged and passed over: it takes no segments either, and the others
    // still serve. Only when no volume can be read does the scan fail.
    int firstFailure = 0;
    size_t readable = 0;
    for (const auto& tree : trees) {
        int scanned = scanVolumeTree(*this, tree.first, tree.second);
        if (scanned != 0) {
            DC_LOG(-1, "Error: Can't read root directories");
            if (firstFailure == 0) firstFailure = scanned;
        } else {
            ++readable;
        }
    }
    if (firstFailure != 0 && readable == 0) return DC_ERRNO(firstFailure);
    if (r != 0 && r != ENOENT && r != EINVAL) {
        DC_RETURN_LOGGED(-1, r, "Error: Can't read migrate file [%s] (%d)",
                         join(m_cacheDir, MIGRATE_FILE, '/').c_str(), r);
    }
    if (r == 0 && FXFile::DoesFileExist(record.dst)) {
        // An unreadable destination is logged; the migration resumes anyway.
        (void)scanVolumeTree(*this, record.dst, record.vol);
    }
    DC_LOG(5, "Finished scanning segments");
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

}  // namespace ObjectStore
