// Deleting and recycling a segment's files, flushing them to disk and asking
// whether a segment exists. Callable from any thread: these take no segment
// lock, only m_volumesLock, briefly, to read one volume's directory. While a
// volume migrates a deletion removes the file at both places.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "platform/osUtils.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

// Moves the file at path to <volume vol>/recycle/<guid>, replacing an earlier
// file of that name. A vol that is not in the table is refused with ENOENT and
// leaves the file and the table as they were; a recycle directory removed by
// hand is made again rather than failing the move. Logs under function, the
// caller's signature.
CZoError recycleFile(const char* function, DiskCache& cache, VolIndex vol, const std::string& path,
                     const guid_t& guid) {
    const std::string volumeDir = volumeDirectory(cache, vol);
    if (volumeDir.empty()) {
        DC_LOG_IN(function, -1, "Error: no volume %d to recycle [%s]", vol, path.c_str());
        return DC_ERRNO(ENOENT);
    }
    const std::string recycleDir = join(volumeDir, RECYCLE_DIR, '/');
    int r = createDir(recycleDir);
    if (r != 0) {
        DC_LOG_IN(function, -1, "Error: can't create recycle directory [%s] (%d)",
                  recycleDir.c_str(), r);
        return DC_ERRNO(r);
    }
    const std::string recycled = join(recycleDir, guid, '/');
    // During a migration the side that files are copied from goes first, as
    // for a deletion: a copy in flight then removes itself.
    const bool otherFirst = cache.m_migrator.onPlacementSide(path);
    CZoError e;
    if (otherFirst && (e = dropOldCopy(function, cache.m_migrator, path, path)).IsError()) return e;
    e = FXFile::KXMoveFileEx(path, recycled, 1);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Error: can't recycle [%s]", path.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    if (otherFirst) return e;
    return dropOldCopy(function, cache.m_migrator, path, recycled);
}

// The side of a migrating volume that holds path's file now: path, or its
// copy on the other side when a worker or a failed migration's end moved it
// since path was resolved.
std::string presentSide(DiskCacheMigrator& migrator, const std::string& path) {
    if (doesFileExist(path)) return path;
    const std::string other = migrator.counterpart(path);
    return !other.empty() && doesFileExist(other) ? other : path;
}

// Unlinks path, logging a failure under function: 0 or the errno.
int unlinkLogged(const char* function, const std::string& path) {
    if (unlink(path.c_str()) == 0) return 0;
    const int e = errno;
    DC_LOG_IN(function, -1, "Error: can't unlink file [%s] (%d)", path.c_str(), e);
    return e;
}

}  // namespace

CZoError DiskCache::deleteSegmentInternal(const std::string& path) {
    DC_LOG(5, "cache: deleting [%s]", path.c_str());
    MigrationPass pass(m_migrator);
    // While the volume migrates the file may be at either place, or both.
    const std::string other = m_migrator.counterpart(path);
    const std::string present = other.empty() ? path : presentSide(m_migrator, path);
    struct stat st;
    OBJECT_STORE_START_PERF_COUNTER("deleteSegmentInternal", PERF_DISKCACHE_FSTAT);
    int r = stat(present.c_str(), &st);
    int e = errno;
    OBJECT_STORE_STOP_PERF_COUNTER("deleteSegmentInternal", PERF_DISKCACHE_FSTAT);
    if (r != 0) {
        DC_LOG(-1, "Error: can't stat [%s] (%d)", path.c_str(), e);
        return DC_ERRNO(e);
    }
    if (other.empty()) {
        if ((e = unlinkLogged(__PRETTY_FUNCTION__, path)) != 0) return DC_ERRNO(e);
    } else {
        // The side that files are copied from goes first: a copy in flight
        // checks its source once it is in place and removes itself when the
        // source has gone, so the deleted segment cannot return. Either file may
        // go meanwhile for that reason, which is no failure.
        const bool pathFirst = !m_migrator.onPlacementSide(path);
        bool removed = false;
        for (const std::string& p : {pathFirst ? path : other, pathFirst ? other : path}) {
            if (unlink(p.c_str()) == 0) {
                removed = true;
            } else if (errno != ENOENT) {
                e = errno;
                DC_LOG(-1, "Error: can't unlink file [%s] (%d)", p.c_str(), e);
                return DC_ERRNO(e);
            }
        }
        if (!removed) {
            // Another deletion was first; it counted the segment.
            DC_LOG(-1, "Error: can't unlink file [%s] (%d)", path.c_str(), ENOENT);
            return DC_ERRNO(ENOENT);
        }
    }
    const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    // Floored: after removeAllVolumes the figures restart at 0 while the files
    // they counted are still deleted, and a wrapped figure reads as a full cache.
    const uint64_t used = m_totalCacheUsed.subAndFetchFloor(allocated);
    DC_LOG(9, "Trace: m_totalCacheUsed (%llu) subtract: s.st_blocks_x_512 [%llu]",
           static_cast<unsigned long long>(used), static_cast<unsigned long long>(allocated));
    m_segmentsInCache.subAndFetchFloor(1);
    return CZoError::Success();
}

CZoError DiskCache::deleteSegment(const DiskCacheContext& ctx, const guid_t& guid, bool nonPrun,
                                  bool prun, Recycle recycle) {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    const bool recycling = recycle == RECYCLE_YES;
    DC_LOG(5, "cache: deleting segment [%s] vol=%d nonPrun=%d prun=%d recycle=%d", guid.c_str(),
           ctx.vol, nonPrun, prun, recycling ? 1 : 0);
    DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx);
    MigrationPass pass(m_migrator);  // the files go at both places of a migration

    // Taken out here: inside the lambda __PRETTY_FUNCTION__ names the lambda.
    const char* const function = __PRETTY_FUNCTION__;
    auto removeFile = [&](const std::string& path) {
        return recycling ? recycleFile(function, *this, ctx.vol, path, guid)
                         : deleteSegmentInternal(path);
    };
    // While a volume migrates a file may move between the look and the removal
    // (a failed migration taking it back, which places the new copy before it
    // removes the old): it is looked for again, once.
    auto removeWhereItIs = [&](const std::string& resolved) {
        CZoError e;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string path = presentSide(m_migrator, resolved);
            const bool migrating = !m_migrator.counterpart(path).empty();
            const int present = FXFile::FileExistence(path);
            if (present == 0) {
                e = removeFile(path);
                if (!FXErrorUtil::IsErrNo(e, ENOENT)) return e;
            } else if (present != ENOENT) {
                // A look that failed is no sign that the file is gone.
                DC_LOG_IN(function, -1, "Error: can't stat [%s] (%d)", path.c_str(), present);
                return DC_ERRNO(present);
            }
            if (!migrating) break;
        }
        return e;
    };
    // The ordinary file goes first. Beside an override copy it is an older
    // version (writes go to the copy), and it must not be what is left, readable
    // again, when the copy's removal fails or the process dies between the two;
    // a copy left alone still reads as the segment's current data.
    if (!nonPrun) {
        CZoError e = removeWhereItIs(guid2path(guid, ctx.vol, ctx.dir));
        if (e.IsError()) return e;
    }
    if (ctx.useNonPrunableDir && !prun) {
        CZoError e = removeWhereItIs(guid2path(guid, ctx.vol, ctx.nonprunableDir));
        if (e.IsError()) {
            e.Push(FX_CODE_LOCATION, "Error: Can't delete [%s]", guid.c_str());
            DC_LOG_ERROR_CHAIN(e);
            return e;
        }
    }
    return CZoError::Success();
}

CZoError syncFname(const std::string& path) {
    OBJECT_STORE_START_PERF_COUNTER("syncFname", PERF_DISKCACHE_OPEN);
    FILE* stream = fopenRetrying(path, "r+e");  // "e": close-on-exec, as every open here
    int e = errno;
    OBJECT_STORE_STOP_PERF_COUNTER("syncFname", PERF_DISKCACHE_OPEN);
    // Level -1 unless the file is simply absent (an override copy that was never
    // made): the host asked for it to reach stable storage, and it did not.
    if (stream == nullptr) {
        DC_LOG(e == ENOENT ? 5 : -1, "can't open file [%s] (%d)", path.c_str(), e);
        return DC_ERRNO(e);
    }
    // Nothing between here and fclose can return, so the stream needs no holder,
    // and the close gets its own bracket.
    OBJECT_STORE_START_PERF_COUNTER("syncFname", PERF_DISKCACHE_SYNC);
    int r = fsync(fileno(stream));
    int syncErr = errno;
    OBJECT_STORE_STOP_PERF_COUNTER("syncFname", PERF_DISKCACHE_SYNC);
    // Nothing was written through the stream, so closing it cannot lose data.
    OBJECT_STORE_START_PERF_COUNTER("syncFname", PERF_DISKCACHE_CLOSE);
    (void)fclose(stream);
    OBJECT_STORE_STOP_PERF_COUNTER("syncFname", PERF_DISKCACHE_CLOSE);
    if (r != 0) {
        DC_LOG(-1, "can't fsync file [%s] (%d)", path.c_str(), syncErr);
        return DC_ERRNO(syncErr);
    }
    return CZoError::Success();
}

CZoError DiskCache::syncSegment(const DiskCacheContext& ctx, const guid_t& guid) {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_LOG(5, "cache: sync segment [%s] vol=%d", guid.c_str(), ctx.vol);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);
    MigrationPassIfRunning pass(m_migrator);  // a running migration ends after the sync

    CZoError ordinary = syncFname(guid2path(guid, ctx.vol, ctx.dir));
    CZoError overrideCopy;
    // An empty nonprunableDir names no tree: its "override path" would be a file
    // directly under the volume's hashed levels, which is no copy of this segment.
    const bool hasOverride = ctx.useNonPrunableDir && !ctx.nonprunableDir.empty();
    if (hasOverride) overrideCopy = syncFname(guid2path(guid, ctx.vol, ctx.nonprunableDir));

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

bool DiskCache::doesSegmentExist(const DiskCacheContext& ctx, const guid_t& guid) {
    if (!m_ready.load(std::memory_order_acquire)) {
        (void)notReadyError(__PRETTY_FUNCTION__);  // logged; the answer is "no"
        return false;
    }
    if (!isSafeGuid(guid)) {
        DC_LOG(-1, "Error: invalid guid [%s]", guid.c_str());
        return false;
    }
    MigrationPassIfRunning pass(m_migrator);  // a running migration ends after the look
    if (ctx.useNonPrunableDir && !ctx.nonprunableDir.empty()) {
        const std::string overridePath = guid2path(guid, ctx.vol, ctx.nonprunableDir);
        if (FXFile::DoesFileExist(overridePath)) {
            DC_LOG(5, "[%s] exists", overridePath.c_str());
            return true;
        }
    }
    const std::string path = guid2path(guid, ctx.vol, ctx.dir);
    if (FXFile::DoesFileExist(path)) {
        DC_LOG(5, "[%s] exists", path.c_str());
        return true;
    }
    DC_LOG(5, "[%s] does not exist", path.c_str());
    return false;
}

CZoError DiskCache::setSparseFileAttribute(const DiskCacheContext& ctx, const guid_t& guid) {
    // Segment files are sparse already wherever an append leaves a hole.
    (void)ctx;
    (void)guid;
    return CZoError::Success();
}

}  // namespace ObjectStore
