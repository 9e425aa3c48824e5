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

// The file of request's guid under topDir (see openSegmentOf).
int openFileOf(DiskCache& cache, const SegmentFileRequest& request, const std::string& topDir,
               VolumePath* path, struct stat* st, const char** kind) {
    *kind = nullptr;
    const int r = locateSegment(cache, request.guid, request.ctx.vol, topDir, path);
    if (r != 0) {
        errno = r;
        return -1;
    }
    const char* op = request.op;
    const int flags = request.flags;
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
             const std::string& topDir, FileInDir& src) {
    int r = locateSegment(cache, guid, vol, topDir, &src.path);
    if (r == 0) {
        src.dir.reset(openBelow(directoryOf(src.path), O_PATH | O_DIRECTORY));
        if (!src.dir.valid()) r = errno == ENOTDIR || errno == ENAMETOOLONG ? ENOENT : errno;
    }
    struct stat st;
    if (r == 0) r = lookAt(src.dir.get(), nameOf(src.path), &st);
    if (r == 0 && !S_ISREG(st.st_mode)) {
        // A directory of longer guids at a short guid's path, a FIFO: neither
        // copied nor moved.
        logNotASegment(function, 3, src.path, fileKindName(st.st_mode));
        r = ENOENT;
    }
    if (r == ENOENT) {
        DC_LOG_IN(function, 5, "src segment doesn't exist [%s]", guid.c_str());
    } else if (r != 0) {
        DC_LOG_IN(function, -1, "Error: can't stat [%s] (%d)", src.path.path.c_str(), r);
    }
    return r;
}

namespace {

// copyFileBelow from src to dst, each in its open directory.
CZoError copyInto(const FileInDir& src, const FileInDir& dst) {
    ScopedFd in(
        sysOpenAt(src.dir.get(), nameOf(src.path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st;
    const int r = in.valid() ? keepRegularFile(in.get(), O_RDONLY, &st) : errno;
    if (r != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, r, "Can't copy [%s] to [%s]: %s failed%s",
                                       src.path.path.c_str(), dst.path.path.c_str(),
                                       "opening the source", openFailureNote(r));
    }
    return FXFile::KXCopyFileAt(in.get(), st, dst.dir.get(), nameOf(dst.path), src.path.path,
                                dst.path.path, 0);
}

// Whether the override copy of guid may be made at dst: 0 when nothing is
// there, EEXIST for a copy already there, else occupancy's error (*kind naming
// what is there when it is no segment), with *existing the place looked at.
// Resolved rather than dst: while the volume migrates the copy may still be at
// the source only.
int overridePlaceOf(DiskCache& cache, const DiskCacheContext& ctx, const guid_t& guid,
                    const FileInDir& dst, VolumePath* existing, const char** kind) {
    int r = locateSegment(cache, guid, ctx.vol, ctx.nonprunableDir, existing);
    if (r == 0 && existing->path == dst.path.path) {
        struct stat seen;
        r = occupancyOf(lookAt(dst.dir.get(), nameOf(dst.path), &seen), seen, kind);
    } else if (r == 0) {
        r = occupancy(*existing, kind);
    }
    return r;
}

// Moves the ordinary file src to dst, the override copy's place (logs under
// function).
CZoError moveIntoOverride(const char* function, const PlacementPass& pass, const FileInDir& src,
                          const FileInDir& dst) {
    // An older version of the ordinary file on a migration's other side goes
    // before the rename: a crash between the two would otherwise leave it as
    // the ordinary file, for the resumed migration to copy back.
    CZoError e = afterPlacing(function, pass, src.path, src.path);
    if (e.IsError()) return e;
    int r = sysRenameAt(src.dir.get(), nameOf(src.path).c_str(), dst.dir.get(),
                        nameOf(dst.path).c_str()) == 0
                ? 0
                : errno;
    if (r == EXDEV) r = renameOnVolume(src.path, dst.path);  // a migration's two file systems
    if (r != 0) {
        DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't rename [%s] to [%s]",
                            src.path.path.c_str(), dst.path.path.c_str());
    }
    // Same volume: the bytes stay counted once. An old override copy on the
    // migration's other side goes too (the ordinary file's went before).
    return afterPlacing(function, pass, dst.path, dst.path);
}

// Counts the copy just made at dst, a second file of its segment (the deletion
// of either counts one off), and its bytes. The error of a failed look, which
// the caller logs.
CZoError countCopy(DiskCache& cache, const FileInDir& dst) {
    cache.m_segmentsInCache++;
    struct stat st;
    const int r = lookAt(dst.dir.get(), nameOf(dst.path), &st);
    if (r != 0) {
        CZoError e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, r, "Can't get the size of [%s]",
                                             dst.path.path.c_str());
        const std::string text = e.AsString();
        e.Push(FX_CODE_LOCATION, "Error: can't get file size for [%s]: [%s]", dst.path.path.c_str(),
               text.c_str());
        return e;
    }
    cache.m_totalCacheUsed += static_cast<uint64_t>(st.st_size);
    return CZoError::Success();
}

}  // namespace

int openSegmentOf(const char* function, DiskCache& cache, const SegmentFileRequest& request,
                  VolumePath* path, struct stat* st, const char** kind) {
    const DiskCacheContext& ctx = request.ctx;
    if (request.which == SegmentFile::OverrideIfPresent && ctx.useNonPrunableDir) {
        const int fd = openFileOf(cache, request, ctx.nonprunableDir, path, st, kind);
        if (fd >= 0 || errno != ENOENT) return fd;
        if (*kind != nullptr) logNotASegment(function, 3, *path, *kind);
    }
    const std::string& topDir =
        request.which == SegmentFile::Override ? ctx.nonprunableDir : ctx.dir;
    return openFileOf(cache, request, topDir, path, st, kind);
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
    // 1. The ordinary file. The two files are looked at, and the copy or move
    // made, in their directories, each opened once.
    FileInDir src;
    const int sourceErr = sourceOf(__PRETTY_FUNCTION__, *this, guid, ctx.vol, ctx.dir, src);
    if (sourceErr == ENOENT) return CZoError::Success();
    if (sourceErr != 0) return DC_ERRNO(sourceErr);
    // 2. The copy's place, free.
    FileInDir dst;
    CZoError e = newSegmentPath(__PRETTY_FUNCTION__, pass, ctx.vol, guid, ctx.nonprunableDir, dst);
    if (e.IsError()) return e;
    VolumePath existing;
    const char* kind = nullptr;
    const int copyPlaceErr = overridePlaceOf(*this, ctx, guid, dst, &existing, &kind);
    if (copyPlaceErr == EEXIST) {
        DC_LOG(5, "override file already exists [%s]", guid.c_str());
        return CZoError::Success();
    }
    // Something that is no segment holds the copy's place: the segment is not
    // protected, and that must not read as success.
    if (copyPlaceErr != 0) return refusePlace(__PRETTY_FUNCTION__, existing, copyPlaceErr, kind);
    // 3. The file moved there, or copied and counted.
    if (move) return moveIntoOverride(__PRETTY_FUNCTION__, pass, src, dst);
    // With the segment lock held no write can start a transfer; taking the gate
    // waits for those in flight, so the copy holds every byte that a write has
    // been told is written.
    { std::unique_lock<std::shared_mutex> quiet(segment.transfers); }
    e = copyInto(src, dst);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Error: Can't copy file [%s] from [%s] to [%s]", guid.c_str(),
               src.path.path.c_str(), dst.path.path.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    e = countCopy(*this, dst);
    if (e.IsError()) {
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    return afterPlacing(__PRETTY_FUNCTION__, pass, dst.path, dst.path);
}

}  // namespace ObjectStore
