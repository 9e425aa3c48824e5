// Creating a segment file from a list of sections, and replacing one whole
// through a ".temp" file renamed over it. Both run on the host's threads and
// hold the segment's open-segment entry and segment lock while they touch its
// files; the volume lock is held only to read one volume's directory.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/scopedHandles.h"
#include "support/perfCounters.h"

namespace ObjectStore {

namespace {

// Opens temp, a name in the segment directory dirFd, for a new segment's
// bytes, bracketed by op's open counter: the descriptor, or -1 with the errno in
// *err. O_EXCL|O_NOFOLLOW: the file is always a new one, never a link or a FIFO
// someone put there; a ".temp" left by a process that died while it wrote one
// is removed first (its bytes would otherwise follow the fresh header).
int openNewFile(const char* op, int dirFd, const std::string& temp, int* err) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOATIME | O_CLOEXEC;
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_OPEN);
    int fd = openatRetrying(dirFd, temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (::unlinkat(dirFd, temp.c_str(), 0) == 0 || errno == ENOENT)
            fd = openatRetrying(dirFd, temp.c_str(), flags, 0600);
    }
    *err = errno;
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_OPEN);
    return fd;
}

// The failure of a create whose place path occupancy found taken (r, kind):
// EEXIST for a segment's file, else refusePlace's error. Logs under function.
CZoError placeTaken(const char* function, const VolumePath& path, int r, const char* kind) {
    if (r != EEXIST) return refusePlace(function, path, r, kind);
    DC_RETURN_LOGGED_IN(function, -1, r, "Error: File already exists: [%s]", path.path.c_str());
}

// Moves a new segment from temp to name, both in the directory at (or paths,
// for AT_FDCWD), refusing a file already there: the existence test before, if
// one was made, cannot see a file that appears after it, and a fresh header
// over an existing file would orphan every section it holds. 0 or the errno.
int renameNewSegment(int at, const std::string& temp, const std::string& name) {
    int r = ::renameat2(at, temp.c_str(), at, name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (r == EINVAL) {
        // The file system cannot rename atomically without replacing: a look must
        // do, and a creator racing this one between look and rename may lose.
        struct stat st;
        r = lookAt(at, name, &st);
        r = r == ENOENT ? (::renameat(at, temp.c_str(), at, name.c_str()) == 0 ? 0 : errno)
            : r == 0    ? EEXIST
                        : r;
    }
    return r;
}

// A new segment whose rename into place failed with r: temp (in at, as for
// renameNewSegment) removed, and the failure logged under function with path.
CZoError notPlaced(const char* function, int at, const std::string& temp, const VolumePath& path,
                   int r) {
    (void)::unlinkat(at, temp.c_str(), 0);
    DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't create file [%s] (%d)", path.path.c_str(),
                        r);
}

// renameNewSegment, whose failure is notPlaced's.
CZoError placeNewSegment(const char* function, int at, const std::string& temp,
                         const std::string& name, const VolumePath& path) {
    const int r = renameNewSegment(at, temp, name);
    return r == 0 ? CZoError::Success() : notPlaced(function, at, temp, path, r);
}

// lookAt of name in the directory at (path in messages), for a create that
// holds the segment lock: a headerless file there (see isHeaderless) is no
// segment, and is removed so the new one can take its place; the look then
// reads ENOENT.
int lookForCreate(const char* function, int at, const std::string& name, const VolumePath& path,
                  struct stat* st) {
    const int r = lookAt(at, name, st);
    if (r != 0 || !isHeaderless(*st)) return r;
    logNotASegment(function, 3, path, kHeaderlessKind);
    return ::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT ? ENOENT : errno;
}

// fsync of the directory a new segment was renamed into, so the rename is on
// disk before a synced create returns: the directory at when it is one, else
// dir. 0 or the errno.
int syncPlacedDirectory(int at, const VolumePath& dir) {
    int raw;
    if (at != AT_FDCWD) {
        do {
            raw = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (raw < 0 && errno == EINTR);
    } else {
        raw = openBelow(dir, O_RDONLY | O_DIRECTORY);
    }
    ScopedFd fd(raw);
    if (!fd.valid()) return errno;
    return fsyncTimed("createSegment", fd.get());
}

// The failure of a create that finds something at its place, name in the
// directory at (path in messages): EEXIST for a segment's file, for anything
// else (a directory, such as the hashed level of longer guids at a short guid's
// path, a FIFO, a link) notRegularError's errno, logged under function. Success
// when nothing is there, or when the look fails: that tells nothing.
CZoError takenPlace(const char* function, int at, const std::string& name, const VolumePath& path) {
    struct stat st;
    const char* kind = nullptr;
    const int r = occupancyOf(lookForCreate(function, at, name, path, &st), st, &kind);
    if (r == 0 || (r != EEXIST && kind == nullptr)) return CZoError::Success();
    return placeTaken(function, path, r, kind);
}

// Opens the segment directory dir for the calls of a create, making it (and its
// missing parents) first when needed. Logs (under function, the caller's
// signature) and returns the errno of a directory that cannot be made.
CZoError openSegmentDir(const char* function, const VolumePath& dir, ScopedFd& fd) {
    ScopedFd opened(openDirBelow(dir, true));
    if (!opened.valid()) {
        const int r = errno;
        DC_RETURN_LOGGED_IN(function, -1, r,
                            "Error: Can't create directory for segment creation: [%s]",
                            dir.path.c_str());
    }
    fd.reset(opened.release());
    return CZoError::Success();
}

CZoError makeSegmentDir(const char* function, const VolumePath& dir) {
    ScopedFd fd;
    return openSegmentDir(function, dir, fd);
}

// Whether a new segment may be placed at path, the name name in the open
// directory dirFd: nothing may be there, nor, while the volume migrates, on the
// migration's other side. A file there fails the create with EEXIST; anything
// else (a directory, such as the hashed level of longer guids at a short guid's
// path, a FIFO, a link) is no segment and fails it with notRegularError's
// errno; a look that fails, with its errno. Logs under function.
CZoError placeIsFree(const char* function, const PlacementPass& pass, int dirFd,
                     const std::string& name, const VolumePath& path) {
    struct stat st;
    const char* kind = nullptr;
    VolumePath looked = path;
    int r = occupancyOf(lookForCreate(function, dirFd, name, path, &st), st, &kind);
    if (r == 0) {
        looked = pass.otherSide(path);
        if (!looked.empty()) r = occupancy(looked, &kind);
    }
    if (r == 0) return CZoError::Success();
    return placeTaken(function, looked, r, kind);
}

// Whether a new segment's one-call open that failed with err is made again
// the long way, through its directory: for what that way mends (no directory
// yet, a ".temp" a dead process left) or reports as its own error (a link or
// a file in a directory's place, a directory that cannot be searched). Any
// other failure (EIO, ENOSPC, no descriptor left) is the create's.
bool takenTheLongWay(int err) {
    switch (err) {
        case ENOENT:
        case EEXIST:
        case ELOOP:
        case ENOTDIR:
        case EACCES:
        case EINVAL:
        case ENAMETOOLONG:
        case EXDEV:
        case ENOSYS:
            return true;
        default:
            return false;
    }
}

// Creates the file name in the segment directory dir, writes a fresh header
// and the sections, counts its allocated bytes and syncs it when asked. The
// caller holds the segment lock. The file is closed on every return; what a
// failure leaves in it stays, uncounted. Logs under function.
//
// The file is written as "<name>.temp" and renamed to name once it is whole,
// so a process that dies part way leaves no segment that reads as a header and
// some sections, nor a file that fails the next create of the guid with
// EEXIST. A failed write still puts what it wrote at path: the host that sees
// the failure reaches the file by its guid, to read what was written or to
// delete it, while a ".temp" file would lie where no operation on the guid
// looks.
//
// When dirFd is not open the file is made with one openat2 and renamed by
// the path it was made at, without opening the directory; anything in the way
// of that (no directory yet, a ".temp" left behind, a link, no openat2) opens
// or makes the directory into dirFd, whose errors are the create's. whole:
// newSegmentFits took the sections, which then go in one write. looked: the
// caller found the place free. Otherwise the rename's refusal is what finds a
// file there, and a file found there after any failure is the create's error,
// as the look would have made it. A failure of the directory's sync after the
// rename leaves the segment in place, counted.
CZoError writeNewSegment(const char* function, DiskCache& cache, VolIndex vol,
                         const VolumePath& dir, ScopedFd& dirFd, const std::string& name,
                         const std::vector<Section>& sections, bool sync, bool whole, bool looked) {
    const VolumePath path = childOf(dir, name);
    const std::string temp = name + ".temp";
    std::string tempAt;  // the ".temp" file's path, when made without dirFd
    int raw = -1;
    if (!dirFd.valid() && opensBelowInOneCall()) {
        OBJECT_STORE_START_PERF_COUNTER("createSegment", PERF_DISKCACHE_OPEN);
        raw = createBelow(withSuffix(path, ".temp"), O_WRONLY | O_NOATIME, 0600, &tempAt);
        const int openErr = errno;
        OBJECT_STORE_STOP_PERF_COUNTER("createSegment", PERF_DISKCACHE_OPEN);
        if (raw < 0 && !takenTheLongWay(openErr)) {
            DC_RETURN_LOGGED_IN(function, -1, openErr, "Error: can't create file [%s] (%d)",
                                path.path.c_str(), openErr);
        }
    }
    if (raw < 0 && !dirFd.valid()) {
        CZoError e = openSegmentDir(function, dir, dirFd);
        if (e.IsError()) return e;
    }
    if (raw < 0) {
        int openErr = 0;
        raw = openNewFile("createSegment", dirFd.get(), temp, &openErr);
        // The pruner's sweep removes the hashed directories it finds empty, and
        // can take this one between its making and the open: made again, a few
        // times at most, so a busy sweep does not fail a create with ENOENT.
        for (int attempt = 0; raw < 0 && attempt < 8; ++attempt) {
            if (attempt > 0 && openErr != ENOENT) break;
            CZoError e = openSegmentDir(function, dir, dirFd);
            if (e.IsError()) return e;
            raw = openNewFile("createSegment", dirFd.get(), temp, &openErr);
        }
        if (raw < 0) {
            DC_RETURN_LOGGED_IN(function, -1, openErr, "Error: can't create file [%s] (%d)",
                                path.path.c_str(), openErr);
        }
    }
    ScopedFd fd(raw);
    // The names the calls below use: in the directory held open, or the paths.
    const int at = dirFd.valid() ? dirFd.get() : AT_FDCWD;
    const std::string tempName = dirFd.valid() ? temp : tempAt;
    const std::string finalName =
        dirFd.valid() ? name : tempAt.substr(0, tempAt.size() - (temp.size() - name.size()));
    // Without a look before, a file at the place fails the create first.
    auto takenFirst = [&]() {
        if (looked) return CZoError::Success();
        CZoError taken = takenPlace(function, at, finalName, path);
        if (taken.IsError()) (void)::unlinkat(at, tempName.c_str(), 0);
        return taken;
    };
    if (whole) {
        const NewSegmentWrite w = writeNewSegmentFile("createSegment", fd.get(), sections);
        if (w.err != 0) {
            CZoError e = takenFirst();
            if (e.IsError()) return e;
            e = newSegmentWriteError(function, cache, fd.get(), sections, w);
            if (w.part < 0) {
                DC_LOG_IN(function, -1, "Error: Can't write header for [%s]", path.path.c_str());
            } else {
                DC_LOG_IN(function, failureLevel(e), "Error: can't append section to [%s]",
                          path.path.c_str());
            }
            // A header that could not be set right would name sections never
            // written whole: such a file is removed rather than put at path.
            if (w.headerFixed) {
                (void)placeNewSegment(function, at, tempName, finalName, path);
            } else {
                (void)::unlinkat(at, tempName.c_str(), 0);
            }
            return e;
        }
    } else {
        CZoError e = cache.writeSegmentHeader(fd.get());
        if (e.IsError()) {
            DC_LOG_IN(function, -1, "Error: Can't write header for [%s]", path.path.c_str());
            (void)placeNewSegment(function, at, tempName, finalName, path);
            return e;
        }
        for (const Section& section : sections) {
            e = cache.appendSection(fd.get(), vol, section);
            if (e.IsError()) {
                DC_LOG_IN(function, failureLevel(e), "Error: can't append section to [%s]",
                          path.path.c_str());
                (void)placeNewSegment(function, at, tempName, finalName, path);
                return e;
            }
        }
    }
    uint64_t allocated = 0;
    int r = getFileSize(nullptr, &allocated, fd.get());
    if (r != 0) {
        CZoError e = takenFirst();
        if (e.IsError()) return e;
        DC_LOG_IN(function, -1, "Error: can't get file size [%s] (%d)", path.path.c_str(), r);
        (void)placeNewSegment(function, at, tempName, finalName, path);
        return DC_ERRNO(r);
    }
    uint64_t used = cache.m_totalCacheUsed.addAndFetch(allocated);
    DC_LOG_IN(function, 9, "Trace: m_totalCacheUsed (%llu) ADD allocatedSize: [%llu]",
              static_cast<unsigned long long>(used), static_cast<unsigned long long>(allocated));
    if (sync) {
        const int syncErr = fsyncTimed("createSegment", fd.get());
        if (syncErr != 0) {
            CZoError e = takenFirst();
            if (e.IsError()) {
                cache.m_totalCacheUsed.subAndFetchFloor(allocated);
                return e;
            }
            DC_LOG_IN(function, -1, "Error: can't fsync file [%s] (%d)", path.path.c_str(),
                      syncErr);
            // Not placed either, the file is gone, and its bytes with it.
            if (placeNewSegment(function, at, tempName, finalName, path).IsError())
                cache.m_totalCacheUsed.subAndFetchFloor(allocated);
            return DC_ERRNO(syncErr);
        }
    }
    // Counted before the rename makes the file visible: a deletion that takes
    // it at once (deletions take no segment lock) then counts it off again,
    // where after the rename it would find the count at 0 and lose its decrement.
    cache.m_segmentsInCache++;
    r = renameNewSegment(at, tempName, finalName);
    if (r == EEXIST) {
        // A headerless file in the way is no segment: removed, and the rename
        // made again.
        struct stat st;
        if (lookForCreate(function, at, finalName, path, &st) == ENOENT)
            r = renameNewSegment(at, tempName, finalName);
    }
    if (r != 0) {
        cache.m_segmentsInCache.subAndFetchFloor(1);
        cache.m_totalCacheUsed.subAndFetchFloor(allocated);  // no file of this call holds them
        if (r == EEXIST) {
            CZoError e = takenFirst();
            if (e.IsError()) return e;
        }
        return notPlaced(function, at, tempName, path, r);
    }
    closeTimed("createSegment", fd);
    if (sync) {
        // The file's bytes are on disk; its name is not until its directory is:
        // a power cut would leave only the ".temp".
        r = syncPlacedDirectory(dirFd.valid() ? dirFd.get() : AT_FDCWD, dir);
        if (r != 0) {
            DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't fsync directory [%s] (%d)",
                                dir.path.c_str(), r);
        }
    }
    return CZoError::Success();
}

// Puts the file temp at path, both in the open directory dirFd; *created tells
// whether no file was there (see renameCounted). A failure reads as the file
// move's own; something at path that is no segment stays (logged under
// function).
CZoError installReplacement(const char* function, int dirFd, const VolumePath& temp,
                            const VolumePath& path, bool* created) {
    bool replaced = false;
    *created = false;
    const char* kind = nullptr;
    const int r = renameCountedAt(dirFd, dirFd, temp, path, &replaced, &kind);
    if (r != 0 && kind != nullptr) logNotASegment(function, -1, path, kind);
    if (r != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, r, "Can't move [%s] to [%s]",
                                       temp.path.c_str(), path.path.c_str());
    }
    *created = !replaced;
    return CZoError::Success();
}

}  // namespace

CZoError DiskCache::createSegment(DiskCacheContext& ctx, const guid_t& guid,
                                  const std::vector<Section>& sections, bool sync, bool nonPrune,
                                  bool, OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_RETURN_IF_NULL_BUFFER(sections, false);
    // Before any lock, so a throttled writer holds up nobody else.
    delayWriteToSegment();
    DC_LOG(5, "cache: creating segment [%s] secs=%lu sync=%d nonPrune=%d", guid.c_str(),
           static_cast<unsigned long>(sections.size()), sync ? 1 : 0, nonPrune ? 1 : 0);
    // 1. A volume with room, and the use recorded in the LRU index.
    bool unmeasurableOnly = false;
    const VolIndex vol = placeNewSegment(*this, &unmeasurableOnly);
    if (vol == 0) {
        DC_LOG(4, "Error: Can't find volume with free space");
        // Volumes that could not be measured are counted as such: no lack of
        // space, which an operator would answer with more room.
        if (!unmeasurableOnly) m_stats.errOutOfSpace++;
        return DC_ERRNO(ENOSPC);
    }
    ctx.vol = vol;  // stays set whatever fails below
    CZoError e = m_lru.addToLru(guid, vol, ctx.dir);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Error: Can't insert into LRU: [%s]", guid.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    // 2. The segment's directory on it. The pass is held until the file is in
    // place: a migration of vol neither starts nor ends between the choice of
    // its directory and the file's creation.
    PlacementPass pass(*this);
    std::string volumeDir;
    e = volumeDirFor(__PRETTY_FUNCTION__, pass, vol, guid, volumeDir);
    if (e.IsError()) return e;
    VolumePath dir = belowVolume(volumeDir, join(ctx.dir, guid2dir(guid), '/'));
    // The rename into place refuses a file already there, and serves as the
    // existence test. A look first stays where more is asked than that one
    // place be free: a segment made nonprunable must be in neither tree, one on
    // a migrating volume on neither side; and where a section is refused, or a
    // full volume simulated, those errors come only after the look's.
    const bool intoNonprunable = nonPrune && ctx.useNonPrunableDir && !ctx.nonprunableDir.empty();
    const bool whole = newSegmentFits(*this, vol, sections);
    const bool lookFirst = !whole || intoNonprunable || m_outOfSpaceMode || pass.migrating();
    // Held open for the create's calls, each relative to it: below the volume
    // nothing is followed, and nothing is looked up twice. Without a look the
    // file is made by its path, in one call (see writeNewSegment).
    ScopedFd dirFd;
    if (lookFirst) {
        e = openSegmentDir(__PRETTY_FUNCTION__, dir, dirFd);
        if (e.IsError()) return e;
    }

    // 3. Under the segment lock, the place free (on both sides of a migration)
    // and, for a segment made nonprunable, its place in the nonprunable tree,
    // where the file then goes.
    LockedSegment segment(*this, guid);
    if (lookFirst) {
        e = placeIsFree(__PRETTY_FUNCTION__, pass, dirFd.get(), guid, childOf(dir, guid));
        if (e.IsError()) return e;
        if (m_outOfSpaceMode) {
            DC_RETURN_LOGGED(5, ENOSPC, "simulating out of space");
        }
        if (intoNonprunable) {
            dir = belowVolume(volumeDir, join(ctx.nonprunableDir, guid2dir(guid), '/'));
            e = openSegmentDir(__PRETTY_FUNCTION__, dir, dirFd);
            if (e.IsError()) return e;
            e = placeIsFree(__PRETTY_FUNCTION__, pass, dirFd.get(), guid, childOf(dir, guid));
            if (e.IsError()) return e;
        }
    }
    // 4. The file written whole, then counted.
    DC_LOG(5, "cache: assigning segment to vol %d [%s]", vol, childOf(dir, guid).path.c_str());
    e = writeNewSegment(__PRETTY_FUNCTION__, *this, vol, dir, dirFd, guid, sections, sync, whole,
                        lookFirst);
    if (e.IsError()) return e;
    if (isOverHighWatermark()) m_pruner.wakeupPrunerThread();
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::replaceSegment(const DiskCacheContext& ctx, const guid_t& guid,
                                   const std::vector<Section>& sections, OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_RETURN_IF_NULL_BUFFER(sections, false);
    DC_LOG(5, "cache: writing segment %s vol=%d secs=%lu", guid.c_str(), ctx.vol,
           static_cast<unsigned long>(sections.size()));
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);

    PlacementPass pass(*this);  // the new file lands on the side new files go to
    LockedSegment segment(*this, guid);
    VolumePath path;
    const int located = locateSegment(*this, guid, ctx.vol, ctx.dir, &path);
    if (located != 0) {
        // A look at a migration's side that failed: the older version on the
        // other side must not be the one replaced.
        return lookFailed(__PRETTY_FUNCTION__, path, located);
    }
    if (path.empty()) {
        DC_RETURN_LOGGED(-1, ENOENT, "Error: no volume %d for [%s]", ctx.vol, guid.c_str());
    }
    if (!pass.onNewSide(path.path)) {
        // Not copied yet: the new version goes where the volume is moving, and
        // the old one is dropped below once the new one is in place.
        path = pass.otherSide(path);
        CZoError e = makeSegmentDir(__PRETTY_FUNCTION__, directoryOf(path));
        if (e.IsError()) return e;
    }
    // The segment's directory, held open for the replace's calls: the look, the
    // new file and the rename are made in it.
    ScopedFd dir(openBelow(directoryOf(path), O_PATH | O_DIRECTORY));
    int dirErr = dir.valid() ? 0 : errno;
    // Outside a migration a missing directory stays missing and fails the
    // replace: a hashed directory is made only by a create, and a volume
    // directory made again would take the segment onto whatever file system
    // lies below.
    if (dirErr == ENOENT && pass.migrating() && doesFileExist(volumeDirectory(*this, ctx.vol))) {
        // While the volume migrates, a guid without an ordinary file (only its
        // override copy, say) resolves to the destination, whose hashed
        // directories the workers may not have made yet.
        CZoError e = openSegmentDir(__PRETTY_FUNCTION__, directoryOf(path), dir);
        if (e.IsError()) return e;
        dirErr = 0;
    }
    if (dirErr != 0) {
        DC_RETURN_LOGGED(-1, dirErr, "Error: can't open file [%s] (%d)", path.path.c_str(), dirErr);
    }
    const std::string name = nameOf(path);
    // Something that is no segment at path (a directory of longer guids at a
    // short guid's path, a FIFO, a link) is not replaced: refused before a byte
    // is written.
    struct stat st;
    const char* kind = nullptr;
    const int in = occupancyOf(lookAt(dir.get(), name, &st), st, &kind);
    if (in != 0 && in != EEXIST) return refusePlace(__PRETTY_FUNCTION__, path, in, kind);
    const VolumePath temp = withSuffix(path, ".temp");
    {
        int openErr = 0;
        ScopedFd fd(openNewFile("replaceSegment", dir.get(), nameOf(temp), &openErr));
        if (!fd.valid()) {
            DC_RETURN_LOGGED(-1, openErr, "Error: can't open file [%s] (%d)", path.path.c_str(),
                             openErr);
        }
        if (newSegmentFits(*this, ctx.vol, sections)) {
            // Nothing reads the ".temp" file: its bytes go in one write.
            const NewSegmentWrite w = writeNewSegmentFile("replaceSegment", fd.get(), sections);
            if (w.err != 0) {
                CZoError e =
                    newSegmentWriteError(__PRETTY_FUNCTION__, *this, fd.get(), sections, w);
                if (w.part < 0) {
                    DC_LOG(-1, "Error: can't write segment header for [%s]", path.path.c_str());
                } else {
                    DC_LOG(-1, "Error: can't append section to %s", path.path.c_str());
                }
                return e;
            }
        } else {
            CZoError e = writeSegmentHeader(fd.get());
            if (e.IsError()) {
                DC_LOG(-1, "Error: can't write segment header for [%s]", path.path.c_str());
                return e;
            }
            for (const Section& section : sections) {
                e = appendSection(fd.get(), ctx.vol, section);
                if (e.IsError()) {
                    DC_LOG(-1, "Error: can't append section to %s", path.path.c_str());
                    return e;
                }
            }
        }
        // On disk before the rename over the old version: a power cut after the
        // rename would otherwise leave neither version, the name moved to a file
        // whose bytes never reached the disk.
        const int syncErr = fsyncTimed("replaceSegment", fd.get());
        if (syncErr != 0) {
            DC_RETURN_LOGGED(-1, syncErr, "Error: can't fsync file [%s] (%d)", temp.path.c_str(),
                             syncErr);
        }
        closeTimed("replaceSegment", fd);
    }
    // While the volume migrates the segment's file may still lie at the other
    // side only: replacing it there is no new file.
    const VolumePath other = pass.otherSide(path);
    const bool elsewhere = !other.empty() && segmentPresence(other) == 0;
    bool created = false;
    CZoError e = installReplacement(__PRETTY_FUNCTION__, dir.get(), temp, path, &created);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Can't rename [%s] to [%s]", temp.path.c_str(), path.path.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    // A replace that found no file made a new one, which a later deletion will count off.
    if (created && !elsewhere) m_segmentsInCache++;
    return afterPlacing(__PRETTY_FUNCTION__, pass, path, path);
}
DC_CATCH_ALL_RETURN_ERROR()

}  // namespace ObjectStore
