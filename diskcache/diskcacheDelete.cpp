// Deleting and recycling a segment's files, flushing them to disk and asking
// whether a segment exists. Callable from any thread: these take no segment
// lock, only m_volumesLock, briefly, to read one volume's directory. How a
// deletion meets a running migration (the gate it takes, the sides it removes)
// is MigratingDelete's to decide: diskcacheMigratingDelete.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcacheMigratingDelete.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

// Moves the file at path to <volume vol>/recycle/<guid>, replacing an earlier
// file of that name (anything else there is no segment, and fails the move). A
// vol that is not in the table is refused with ENOENT and leaves the file and
// the table as they were; a recycle directory removed by hand is made again
// rather than failing the move. Logs under function, the caller's signature.
// pathDir, when not -1, is path's directory, held open by the caller.
CZoError recycleFile(const char* function, const MigratingDelete& deletion, VolIndex vol,
                     const VolumePath& path, const guid_t& guid, int pathDir = -1) {
    const PlacementPass& pass = deletion.pass();
    const std::string volumeDir = volumeDirectory(pass.cache(), vol);
    if (volumeDir.empty()) {
        DC_RETURN_LOGGED_IN(function, -1, ENOENT, "Error: no volume %d to recycle [%s]", vol,
                            path.path.c_str());
    }
    const VolumePath recycleDir = belowVolume(volumeDir, RECYCLE_DIR);
    ScopedFd dir(openDirBelow(recycleDir, true));  // for the look and the rename
    if (!dir.valid()) {
        const int r = errno;
        DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't create recycle directory [%s] (%d)",
                            recycleDir.path.c_str(), r);
    }
    const VolumePath recycled = childOf(recycleDir, guid);
    struct stat st;
    const char* kind = nullptr;
    int r = occupancyOf(lookAt(dir.get(), guid, &st), st, &kind);
    if (r != 0 && r != EEXIST) return refusePlace(function, recycled, r, kind);
    const bool otherFirst = deletion.counterpartFirst(path);
    CZoError e;
    if (otherFirst && (e = afterPlacing(function, pass, path, path)).IsError()) return e;
    r = pathDir < 0                                                                ? EXDEV
        : sysRenameAt(pathDir, nameOf(path).c_str(), dir.get(), guid.c_str()) == 0 ? 0
                                                                                   : errno;
    // Without the directory, or across a migration's two file systems.
    if (r == EXDEV) r = renameOnVolume(path, recycled);
    if (r != 0) {
        e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, r, "Can't move [%s] to [%s]",
                                    path.path.c_str(), recycled.path.c_str());
        e.Push(FX_CODE_LOCATION, "Error: can't recycle [%s]", path.path.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    if (otherFirst) return e;
    return afterPlacing(function, pass, path, recycled);
}

// Takes a deleted file, whose stat before the unlink was st, off the counters.
void countDeleted(const char* function, DiskCache& cache, const struct stat& st) {
    const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    // Floored: after removeAllVolumes the figures restart at 0 while the files
    // they counted are still deleted, and a wrapped figure reads as a full cache.
    const uint64_t used = cache.m_totalCacheUsed.subAndFetchFloor(allocated);
    DC_LOG_IN(function, 9, "Trace: m_totalCacheUsed (%llu) subtract: s.st_blocks_x_512 [%llu]",
              static_cast<unsigned long long>(used), static_cast<unsigned long long>(allocated));
    cache.m_segmentsInCache.subAndFetchFloor(1);
}

// deleteSegmentInternal of path, logging under function.
CZoError deleteFile(const char* function, const MigratingDelete& deletion, const VolumePath& path) {
    const PlacementPass& pass = deletion.pass();
    DC_LOG_IN(function, 5, "cache: deleting [%s]", path.path.c_str());
    // While the volume migrates the file may be at either place, or both.
    const VolumePath other = deletion.otherSide(path);
    VolumePath present = path;
    int r = other.empty() ? 0 : presentSide(pass, path, &present);
    if (r != 0) return lookFailed(function, present, r);
    struct stat st;
    OBJECT_STORE_START_PERF_COUNTER("deleteSegmentInternal", PERF_DISKCACHE_FSTAT);
    r = lookBelow(present, &st);
    OBJECT_STORE_STOP_PERF_COUNTER("deleteSegmentInternal", PERF_DISKCACHE_FSTAT);
    if (r != 0) return lookFailed(function, path, r);
    if (!S_ISREG(st.st_mode)) {
        // No segment (a directory of longer guids at a short guid's path, a
        // FIFO): nothing of the cache's to remove.
        logNotASegment(function, -1, present, fileKindName(st.st_mode));
        return DC_ERRNO(ENOENT);
    }
    if (other.empty()) {
        r = unlinkBelow(path);
        if (r != 0) {
            DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't unlink file [%s] (%d)",
                                path.path.c_str(), r);
        }
    } else {
        // When neither file was there any more, another deletion was first; it
        // counted the segment.
        CZoError e = deletion.removeBothSides(function, path, other);
        if (e.IsError()) return e;
    }
    countDeleted(function, pass.cache(), st);
    return CZoError::Success();
}

// The deletion (or recycling) of guid's file at path outside a migration: its
// directory opened once, and the look, the stat for the counters and the unlink
// made in it. A file that is not there, or that is no segment (a directory of
// longer guids at a short guid's path, a FIFO), leaves nothing to do.
CZoError removeHere(const char* function, const MigratingDelete& deletion, VolIndex vol,
                    const VolumePath& path, const guid_t& guid, bool recycling) {
    ScopedFd dir(openBelow(directoryOf(path), O_PATH | O_DIRECTORY));
    if (!dir.valid()) {
        const int r = errno;
        if (r == ENOENT || r == ENOTDIR || r == ENAMETOOLONG) return CZoError::Success();
        return lookFailed(function, path, r);
    }
    const std::string name = nameOf(path);
    struct stat st;
    OBJECT_STORE_START_PERF_COUNTER("deleteSegmentInternal", PERF_DISKCACHE_FSTAT);
    int r = lookAt(dir.get(), name, &st);
    OBJECT_STORE_STOP_PERF_COUNTER("deleteSegmentInternal", PERF_DISKCACHE_FSTAT);
    if (r == ENOENT) return CZoError::Success();
    if (r != 0) return lookFailed(function, path, r);
    if (!S_ISREG(st.st_mode)) {
        logNotASegment(function, 3, path, fileKindName(st.st_mode));
        return CZoError::Success();
    }
    if (recycling) return recycleFile(function, deletion, vol, path, guid, dir.get());
    DC_LOG_IN(function, 5, "cache: deleting [%s]", path.path.c_str());
    if (sysUnlinkAt(dir.get(), name.c_str(), 0) != 0) {
        r = errno;
        // Deleted by another call since the look: it counted the segment.
        if (r == ENOENT) return CZoError::Success();
        DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't unlink file [%s] (%d)",
                            path.path.c_str(), r);
    }
    countDeleted(function, deletion.pass().cache(), st);
    return CZoError::Success();
}

// path below one of the cache's volume directories or migration sides (the
// longest that holds it), or below its own directory when none does.
VolumePath belowACacheRoot(const PlacementPass& pass, const std::string& path) {
    DiskCache& cache = pass.cache();
    std::vector<std::string> roots;
    {
        KxCriticalSectionLock hold(cache.m_volumesLock);
        for (const auto& entry : cache.m_volumes) roots.push_back(entry.second.path);
    }
    std::string best;
    for (const std::string& root : roots) {
        const std::string prefix = prefixOf(root);
        if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() > best.size())
            best = prefix;
    }
    VolumePath p;
    p.path = path;
    const size_t slash = path.rfind('/');
    p.below = !best.empty() ? best.size() : slash == std::string::npos ? 0 : slash + 1;
    // While a volume migrates its file may lie on the migration's other side.
    const VolumePath other = pass.otherSide(p);
    if (best.empty() && !other.empty()) p.below = p.path.size() - strlen(other.rel());
    return p;
}

}  // namespace

CZoError DiskCache::deleteSegmentInternal(const std::string& path) try {
    PlacementPass pass(*this);
    const VolumePath below = belowACacheRoot(pass, path);
    const MigratingDelete deletion(pass, nameOf(below));
    return deleteFile(__PRETTY_FUNCTION__, deletion, below);
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::deleteSegment(const DiskCacheContext& ctx, const guid_t& guid, bool nonPrun,
                                  bool prun, Recycle recycle, OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    const bool recycling = recycle == RECYCLE_YES;
    DC_LOG(5, "cache: deleting segment [%s] vol=%d nonPrun=%d prun=%d recycle=%d", guid.c_str(),
           ctx.vol, nonPrun, prun, recycling ? 1 : 0);
    DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx);
    PlacementPass pass(*this);  // the files go at both places of a migration
    // Without its gate a worker's copy could land after the look at its side,
    // and outlive the deletion if the process died before the copy's check of
    // its source; or that check could remove the copy under a recycle's move.
    const MigratingDelete deletion(pass, guid);

    // Taken out here: inside the lambda __PRETTY_FUNCTION__ names the lambda.
    const char* const function = __PRETTY_FUNCTION__;
    auto removeFile = [&](const VolumePath& path) {
        return recycling ? recycleFile(function, deletion, ctx.vol, path, guid)
                         : deleteFile(function, deletion, path);
    };
    // While the volume migrates the file is looked for again (see
    // MigratingDelete::looks).
    auto removeWhereItIs = [&](const std::string& topDir) {
        VolumePath resolved;
        int r = locateSegment(*this, guid, ctx.vol, topDir, &resolved);
        if (r != 0) return lookFailed(function, resolved, r);
        if (deletion.looks(resolved) == 1)
            return removeHere(function, deletion, ctx.vol, resolved, guid, recycling);
        CZoError e;
        for (int attempt = 0;; ++attempt) {
            VolumePath path;
            r = presentSide(pass, resolved, &path);
            const char* kind = nullptr;
            if (r == 0) r = segmentPresence(path, &kind);
            const int looks = deletion.looks(path);
            if (r == 0) {
                e = removeFile(path);
                if (!FXErrorUtil::IsErrNo(e, ENOENT)) return e;
            } else if (r != ENOENT) {
                // A look that failed is no sign that the file is gone.
                return lookFailed(function, path, r);
            } else if (kind != nullptr) {
                logNotASegment(function, 3, path, kind);
            }
            if (attempt + 1 >= looks) break;
        }
        return e;
    };
    // The ordinary file goes first. Beside an override copy it is an older
    // version (writes go to the copy), and it must not be what is left, readable
    // again, when the copy's removal fails or the process dies between the two;
    // a copy left alone still reads as the segment's current data.
    if (!nonPrun) {
        CZoError e = removeWhereItIs(ctx.dir);
        if (e.IsError()) return e;
    }
    if (ctx.useNonPrunableDir && !prun) {
        CZoError e = removeWhereItIs(ctx.nonprunableDir);
        if (e.IsError()) {
            e.Push(FX_CODE_LOCATION, "Error: Can't delete [%s]", guid.c_str());
            DC_LOG_ERROR_CHAIN(e);
            return e;
        }
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

namespace {

// Syncs the file opened as raw (-1 when its open failed with openErr), which
// path names, and closes it: as syncFname logs (under function) and answers.
CZoError syncOpened(const char* function, int raw, int openErr, const std::string& path) {
    // Level -1 unless the file is simply absent (an override copy that was never
    // made): the host asked for it to reach stable storage, and it did not.
    if (raw < 0) {
        DC_RETURN_LOGGED_IN(function, openErr == ENOENT ? 5 : -1, openErr,
                            "can't open file [%s] (%d)%s", path.c_str(), openErr,
                            openFailureNote(openErr));
    }
    ScopedFd fd(raw);
    const int syncErr = fsyncTimed("syncFname", fd.get());
    // Nothing was written through the descriptor, so closing it cannot lose data.
    closeTimed("syncFname", fd);
    if (syncErr != 0) {
        DC_RETURN_LOGGED_IN(function, -1, syncErr, "can't fsync file [%s] (%d)", path.c_str(),
                            syncErr);
    }
    return CZoError::Success();
}

// syncFname of a segment's file below its volume: what is no segment there (a
// directory, a FIFO) reads as absent, a link is refused with ELOOP.
CZoError syncSegmentFile(const char* function, const VolumePath& path) {
    const char* kind = nullptr;
    const int raw = openSegmentFile("syncFname", path, O_RDWR, nullptr, &kind);
    const int err = errno;
    if (kind != nullptr) logNotASegment(function, 3, path, kind);
    return syncOpened(function, raw, err, path.path);
}

}  // namespace

CZoError syncFname(const std::string& path) {
    // For writing, as fsync asks; no link is followed, and a FIFO or device is
    // refused rather than waited on.
    OBJECT_STORE_START_PERF_COUNTER("syncFname", PERF_DISKCACHE_OPEN);
    const int raw = openRegularFile(path, O_RDWR | O_NOFOLLOW);
    const int err = errno;
    OBJECT_STORE_STOP_PERF_COUNTER("syncFname", PERF_DISKCACHE_OPEN);
    return syncOpened(__PRETTY_FUNCTION__, raw, err, path);
}

CZoError DiskCache::syncSegment(const DiskCacheContext& ctx, const guid_t& guid,
                                OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_LOG(5, "cache: sync segment [%s] vol=%d", guid.c_str(), ctx.vol);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);
    LookupPass pass(*this);  // a running migration ends after the sync

    // A look at a migration's side that failed is no absent file: its error is
    // the sync's.
    auto syncOf = [&](const std::string& topDir) {
        VolumePath path;
        const int r = locateSegment(*this, guid, ctx.vol, topDir, &path);
        return r != 0 ? lookFailed(__PRETTY_FUNCTION__, path, r)
                      : syncSegmentFile(__PRETTY_FUNCTION__, path);
    };
    CZoError ordinary = syncOf(ctx.dir);
    CZoError overrideCopy;
    // An empty nonprunableDir names no tree: its "override path" would be a file
    // directly under the volume's hashed levels, which is no copy of this segment.
    const bool hasOverride = ctx.useNonPrunableDir && !ctx.nonprunableDir.empty();
    if (hasOverride) overrideCopy = syncOf(ctx.nonprunableDir);

    // A file that is absent is no failure as long as the other one synced. Any
    // other failure is reported, the ordinary file's first: an override copy
    // that did not reach the disk is the copy that reads use, so its failure
    // must not hide behind the ordinary file's success.
    const bool ordinaryAbsent = FXErrorUtil::IsErrNo(ordinary, ENOENT);
    const bool overrideAbsent = !hasOverride || FXErrorUtil::IsErrNo(overrideCopy, ENOENT);
    if (ordinary.IsError() && !ordinaryAbsent) return ordinary;
    if (overrideCopy.IsError() && !overrideAbsent) return overrideCopy;
    if (ordinaryAbsent && overrideAbsent) return DC_ERRNO(ENOENT);
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

bool DiskCache::doesSegmentExist(const DiskCacheContext& ctx, const guid_t& guid) try {
    if (!m_ready.load(std::memory_order_acquire)) {
        (void)notReadyError(__PRETTY_FUNCTION__);  // logged; the answer is "no"
        return false;
    }
    if (!isSafeGuid(guid)) {
        DC_LOG(-1, "Error: invalid guid [%s]", guid.c_str());
        return false;
    }
    LookupPass pass(*this);  // a running migration ends after the look
    // Only a regular file is a segment. A look that fails cannot say one is
    // there: it is logged, and the answer is no.
    auto present = [&](const std::string& topDir, VolumePath* path) {
        const char* kind = nullptr;
        int r = locateSegment(*this, guid, ctx.vol, topDir, path);
        if (r == 0) r = segmentPresence(*path, &kind);
        if (r == 0) DC_LOG(5, "[%s] exists", path->path.c_str());
        if (kind != nullptr) logNotASegment(__PRETTY_FUNCTION__, 3, *path, kind);
        if (r != 0 && r != ENOENT) (void)lookFailed(__PRETTY_FUNCTION__, *path, r);
        return r == 0;
    };
    VolumePath path;
    if (ctx.useNonPrunableDir && !ctx.nonprunableDir.empty() && present(ctx.nonprunableDir, &path))
        return true;
    if (present(ctx.dir, &path)) return true;
    DC_LOG(5, "[%s] does not exist", path.path.c_str());
    return false;
}
DC_CATCH_ALL_RETURN(false)

CZoError DiskCache::setSparseFileAttribute(const DiskCacheContext& ctx, const guid_t& guid) try {
    // Segment files are sparse already wherever an append leaves a hole.
    (void)ctx;
    (void)guid;
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

}  // namespace ObjectStore
