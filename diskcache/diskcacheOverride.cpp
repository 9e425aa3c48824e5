// Override copies: a segment's file copied or moved into its context's
// nonprunable tree, and the path that reads and writes then use. Callers that
// change files hold the segment lock; the volume lock is held only to read one
// volume's directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"

namespace ObjectStore {

std::string DiskCache::getOverriddenSegment(const DiskCacheContext& ctx, const guid_t& guid) try {
    if (!isSafeGuid(guid)) {
        DC_LOG(-1, "Error: invalid guid [%s]", guid.c_str());
        return std::string();
    }
    if (ctx.useNonPrunableDir) {
        VolumePath overridePath;
        int r = locateSegment(*this, guid, ctx.vol, ctx.nonprunableDir, &overridePath);
        if (r == 0) r = segmentPresence(overridePath);
        // A look that failed says nothing about the copy, which may be the
        // current version: its path, whose use meets the same failure, rather
        // than the ordinary file's.
        if (r != ENOENT) return overridePath.path;
    }
    return guid2path(guid, ctx.vol, ctx.dir);
}
DC_CATCH_ALL_RETURN(std::string())

namespace {

// The file of guid under topDir (see openSegmentOf).
int openFileOf(DiskCache& cache, const guid_t& guid, VolIndex vol, const std::string& topDir,
               const char* op, int flags, VolumePath* path, struct stat* st, const char** kind) {
    *kind = nullptr;
    const int r = locateSegment(cache, guid, vol, topDir, path);
    if (r != 0) {
        errno = r;
        return -1;
    }
    int fd = openSegmentFile(op, *path, flags, st, kind);
    if (fd >= 0 || errno != ENOENT || *kind != nullptr) return fd;
    PlacementPass pass(cache);
    const VolumePath other = pass.otherSide(*path);
    if (other.empty()) {
        errno = ENOENT;
        return -1;
    }
    fd = openSegmentFile(op, other, flags, st, kind);
    if (fd >= 0 || errno != ENOENT || *kind != nullptr) {
        *path = other;
        return fd;
    }
    errno = ENOENT;
    return -1;
}

}  // namespace

int sourceOf(const char* function, DiskCache& cache, const guid_t& guid, VolIndex vol,
             const std::string& topDir, VolumePath* path, ScopedFd& dir, struct stat* st) {
    int r = locateSegment(cache, guid, vol, topDir, path);
    if (r == 0) {
        dir.reset(openBelow(directoryOf(*path), O_PATH | O_DIRECTORY));
        if (!dir.valid()) r = errno == ENOTDIR || errno == ENAMETOOLONG ? ENOENT : errno;
    }
    if (r == 0) r = lookAt(dir.get(), nameOf(*path), st);
    if (r == 0 && !S_ISREG(st->st_mode)) {
        // A directory of longer guids at a short guid's path, a FIFO: neither
        // copied nor moved.
        logNotASegment(function, 3, *path, fileKindName(st->st_mode));
        r = ENOENT;
    }
    if (r == ENOENT) {
        DC_LOG_IN(function, 5, "src segment doesn't exist [%s]", guid.c_str());
    } else if (r != 0) {
        DC_LOG_IN(function, -1, "Error: can't stat [%s] (%d)", path->path.c_str(), r);
    }
    return r;
}

namespace {

// copyFileBelow from src, in the open directory srcDir, to dst in dstDir.
CZoError copyInto(int srcDir, const VolumePath& src, int dstDir, const VolumePath& dst) {
    ScopedFd in(openatRetrying(srcDir, nameOf(src).c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    const int r = in.valid() ? keepRegularFile(in.get(), O_RDONLY, &st) : errno;
    if (r != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, r, "Can't copy [%s] to [%s]: %s failed%s",
                                       src.path.c_str(), dst.path.c_str(), "opening the source",
                                       openFailureNote(r));
    }
    return FXFile::KXCopyFileAt(in.get(), st, dstDir, nameOf(dst), src.path, dst.path, 0);
}

}  // namespace

int openSegmentOf(const char* function, DiskCache& cache, const DiskCacheContext& ctx,
                  const guid_t& guid, SegmentFile which, const char* op, int flags,
                  VolumePath* path, struct stat* st, const char** kind) {
    if (which == SegmentFile::OverrideIfPresent && ctx.useNonPrunableDir) {
        const int fd =
            openFileOf(cache, guid, ctx.vol, ctx.nonprunableDir, op, flags, path, st, kind);
        if (fd >= 0 || errno != ENOENT) return fd;
        if (*kind != nullptr) logNotASegment(function, 3, *path, *kind);
    }
    const std::string& topDir = which == SegmentFile::Override ? ctx.nonprunableDir : ctx.dir;
    return openFileOf(cache, guid, ctx.vol, topDir, op, flags, path, st, kind);
}

void logOpenFailure(const char* function, const VolumePath& path, int err, const char* kind) {
    if (kind != nullptr) {
        logNotASegment(function, -1, path, kind);
    } else {
        DC_LOG_IN(function, -1, "Error: can't open file [%s] (%d)%s", path.path.c_str(), err,
                  openFailureNote(err));
    }
}

const char* openFailureNote(int err) {
    static const std::string lease =
        ": another process holds a lease on it and has not given "
        "it up within " +
        std::to_string(LEASE_WAIT_MS) + " ms";
    return err == EAGAIN ? lease.c_str() : "";
}

CZoError DiskCache::copyOverrideSegment(const DiskCacheContext& ctx, const guid_t& guid,
                                        bool move) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    LockedSegment segment(*this, guid);
    return copyOverrideSegment(ctx, guid, move, segment.info());
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::copyOverrideSegment(const DiskCacheContext& ctx, const guid_t& guid, bool move,
                                        OpenSegmentInfo& segment) {
    DC_LOG(5, "copying [%s] from [%s] to [%s] move=%d", guid.c_str(), ctx.dir.c_str(),
           ctx.nonprunableDir.c_str(), move);
    if (!ctx.useNonPrunableDir) {
        DC_LOG(5, "useNonPrunableDir is false for [%s]", guid.c_str());
        return CZoError::Success();
    }
    PlacementPass pass(*this);  // until the copy is in place
    // The two files are looked at, and the copy or move made, in their
    // directories, each opened once.
    VolumePath src;
    ScopedFd srcDir;
    struct stat st;
    const int sourceErr =
        sourceOf(__PRETTY_FUNCTION__, *this, guid, ctx.vol, ctx.dir, &src, srcDir, &st);
    if (sourceErr == ENOENT) return CZoError::Success();
    if (sourceErr != 0) return DC_ERRNO(sourceErr);
    const char* kind = nullptr;
    VolumePath dst;
    ScopedFd dstDir;
    CZoError e =
        newSegmentPath(__PRETTY_FUNCTION__, pass, ctx.vol, guid, ctx.nonprunableDir, dst, &dstDir);
    if (e.IsError()) return e;
    const std::string name = nameOf(dst);
    // Resolved rather than dst: while the volume migrates the copy may still be
    // at the source only.
    VolumePath existing;
    int copyPlaceErr = locateSegment(*this, guid, ctx.vol, ctx.nonprunableDir, &existing);
    if (copyPlaceErr == 0 && existing.path == dst.path) {
        struct stat seen;
        copyPlaceErr = occupancyOf(lookAt(dstDir.get(), name, &seen), seen, &kind);
    } else if (copyPlaceErr == 0) {
        copyPlaceErr = occupancy(existing, &kind);
    }
    if (copyPlaceErr == EEXIST) {
        DC_LOG(5, "override file already exists [%s]", guid.c_str());
        return CZoError::Success();
    }
    // Something that is no segment holds the copy's place: the segment is not
    // protected, and that must not read as success.
    if (copyPlaceErr != 0) return refusePlace(__PRETTY_FUNCTION__, existing, copyPlaceErr, kind);
    if (move) {
        // An older version of the ordinary file on a migration's other side goes
        // before the rename: a crash between the two would otherwise leave it as
        // the ordinary file, for the resumed migration to copy back.
        e = afterPlacing(__PRETTY_FUNCTION__, pass, src, src);
        if (e.IsError()) return e;
        int r = sysRenameAt(srcDir.get(), nameOf(src).c_str(), dstDir.get(), name.c_str()) == 0
                    ? 0
                    : errno;
        if (r == EXDEV) r = renameOnVolume(src, dst);  // a migration's two file systems
        if (r != 0) {
            DC_RETURN_LOGGED(-1, r, "Error: can't rename [%s] to [%s]", src.path.c_str(),
                             dst.path.c_str());
        }
        // Same volume: the bytes stay counted once. An old override copy on the
        // migration's other side goes too (the ordinary file's went before).
        return afterPlacing(__PRETTY_FUNCTION__, pass, dst, dst);
    }
    // With the segment lock held no write can start a transfer; taking the gate
    // waits for those in flight, so the copy holds every byte that a write has
    // been told is written.
    { std::unique_lock<std::shared_mutex> quiet(segment.transfers); }
    e = copyInto(srcDir.get(), src, dstDir.get(), dst);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Error: Can't copy file [%s] from [%s] to [%s]", guid.c_str(),
               src.path.c_str(), dst.path.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    // A second file of the segment: the deletion of either counts one off.
    m_segmentsInCache++;
    const int r = lookAt(dstDir.get(), name, &st);
    if (r != 0) {
        e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, r, "Can't get the size of [%s]",
                                    dst.path.c_str());
        const std::string text = e.AsString();
        e.Push(FX_CODE_LOCATION, "Error: can't get file size for [%s]: [%s]", dst.path.c_str(),
               text.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    m_totalCacheUsed += static_cast<uint64_t>(st.st_size);
    return afterPlacing(__PRETTY_FUNCTION__, pass, dst, dst);
}

}  // namespace ObjectStore
