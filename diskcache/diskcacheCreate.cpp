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
#include "diskcache/diskcacheInternal.h"
#include "diskcache/scopedHandles.h"

namespace ObjectStore {

namespace {

// Opens the temporary file a new segment is written into: the descriptor, or -1
// with the errno in *err. O_TRUNC: a ".temp" left by a process that died while
// it wrote one would otherwise carry its bytes behind the fresh header.
int openNewSegment(const std::string& temp, int* err) {
    int fd = openTimed("createSegment", temp, O_WRONLY | O_CREAT | O_TRUNC);
    *err = errno;
    return fd;
}

// Moves a new segment from temp to path, refusing a file already there: the
// existence test before follows no dangling symbolic link and cannot see a file
// that appears after it, and a fresh header over an existing file would orphan
// every section it holds. A failure removes temp. Logs under function.
CZoError placeNewSegment(const char* function, const std::string& temp, const std::string& path) {
    CZoError e = FXFile::KXMoveFileEx(temp, path, 0);
    if (!e.IsError()) return e;
    const int err = FXErrorUtil::GetErrNo(e);
    (void)::unlink(temp.c_str());
    DC_LOG_IN(function, -1, "Error: can't create file [%s] (%d)", path.c_str(), err);
    return DC_ERRNO(err);
}

// Logs (under function, the caller's signature) and returns the errno of a
// segment directory that cannot be made.
CZoError makeSegmentDir(const char* function, const std::string& dir) {
    int r = createDir(dir);
    if (r != 0) {
        DC_LOG_IN(function, -1, "Error: Can't create directory for segment creation: [%s]",
                  dir.c_str());
        return DC_ERRNO(r);
    }
    return CZoError::Success();
}

CZoError fileExistsError(const char* function, const std::string& path) {
    DC_LOG_IN(function, -1, "Error: File already exists: [%s]", path.c_str());
    return DC_ERRNO(EEXIST);
}

// Creates the file at path (making dir again if the first open fails), writes a
// fresh header and the sections, counts its allocated bytes and syncs it when
// asked. The caller holds the segment lock. The file is closed on every return;
// what a failure leaves in it stays, uncounted. Logs under function.
//
// The file is written as "<path>.temp" and renamed to path once it is whole, so
// a process that dies part way leaves no segment that reads as a header and
// some sections, nor a file that fails the next create of the guid with
// EEXIST. A failed write still puts what it wrote at path, as it always has.
CZoError writeNewSegment(const char* function, DiskCache& cache, VolIndex vol,
                         const std::string& dir, const std::string& path,
                         const std::vector<Section>& sections, bool sync) {
    const std::string temp = path + ".temp";
    int openErr = 0;
    int raw = openNewSegment(temp, &openErr);
    // The pruner's sweep removes the hashed directories it finds empty, and can
    // take this one between its making and the open: made again, a few times at
    // most, so a busy sweep does not fail a create with ENOENT.
    for (int attempt = 0; raw < 0 && attempt < 8; ++attempt) {
        if (attempt > 0 && openErr != ENOENT) break;
        CZoError e = makeSegmentDir(function, dir);
        if (e.IsError()) return e;
        raw = openNewSegment(temp, &openErr);
    }
    if (raw < 0) {
        DC_LOG_IN(function, -1, "Error: can't create file [%s] (%d)", path.c_str(), openErr);
        return DC_ERRNO(openErr);
    }
    ScopedFd fd(raw);
    CZoError e = cache.writeSegmentHeader(fd.get());
    if (e.IsError()) {
        DC_LOG_IN(function, -1, "Error: Can't write header for [%s]", path.c_str());
        (void)placeNewSegment(function, temp, path);
        return e;
    }
    for (const Section& section : sections) {
        e = cache.appendSection(fd.get(), vol, section);
        if (e.IsError()) {
            DC_LOG_IN(function, failureLevel(e), "Error: can't append section to [%s]",
                      path.c_str());
            (void)placeNewSegment(function, temp, path);
            return e;
        }
    }
    uint64_t allocated = 0;
    int r = getFileSize(nullptr, &allocated, fd.get());
    if (r != 0) {
        DC_LOG_IN(function, -1, "Error: can't get file size [%s] (%d)", path.c_str(), r);
        (void)placeNewSegment(function, temp, path);
        return DC_ERRNO(r);
    }
    uint64_t used = cache.m_totalCacheUsed.addAndFetch(allocated);
    DC_LOG_IN(function, 9, "Trace: m_totalCacheUsed (%llu) ADD allocatedSize: [%llu]",
              static_cast<unsigned long long>(used), static_cast<unsigned long long>(allocated));
    if (sync) {
        OBJECT_STORE_START_PERF_COUNTER("createSegment", PERF_DISKCACHE_SYNC);
        r = ::fsync(fd.get());
        int syncErr = errno;
        OBJECT_STORE_STOP_PERF_COUNTER("createSegment", PERF_DISKCACHE_SYNC);
        if (r != 0) {
            DC_LOG_IN(function, -1, "Error: can't fsync file [%s] (%d)", path.c_str(), syncErr);
            (void)placeNewSegment(function, temp, path);
            return DC_ERRNO(syncErr);
        }
    }
    e = placeNewSegment(function, temp, path);
    if (e.IsError()) {
        cache.m_totalCacheUsed.subAndFetchFloor(allocated);  // no file of this call holds them
        return e;
    }
    closeTimed("createSegment", fd);
    return CZoError::Success();
}

// Puts the file temp at path; *created tells whether no file was there (see
// renameCounted). A failure reads as the file move's own.
CZoError installReplacement(const std::string& temp, const std::string& path, bool* created) {
    bool replaced = false;
    *created = false;
    const int r = renameCounted(temp, path, &replaced);
    if (r != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, r, "Can't move [%s] to [%s]", temp.c_str(),
                                       path.c_str());
    }
    *created = !replaced;
    return CZoError::Success();
}

}  // namespace

CZoError DiskCache::createSegment(DiskCacheContext& ctx, const guid_t& guid,
                                  const std::vector<Section>& sections, bool sync, bool nonPrune,
                                  bool) {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    // Before any lock, so a throttled writer holds up nobody else.
    delayWriteToSegment();
    DC_LOG(5, "cache: creating segment [%s] secs=%lu sync=%d nonPrune=%d", guid.c_str(),
           static_cast<unsigned long>(sections.size()), sync ? 1 : 0, nonPrune ? 1 : 0);
    const VolIndex vol = getNextVolWithSpace();
    if (vol == 0) {
        DC_LOG(4, "Error: Can't find volume with free space");
        m_stats.errOutOfSpace++;
        return DC_ERRNO(ENOSPC);
    }
    ctx.vol = vol;  // stays set whatever fails below
    CZoError e = m_lru.addToLru(guid, vol, ctx.dir);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Error: Can't insert into LRU: [%s]", guid.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    // Held until the file is in place: a migration of vol neither starts nor ends
    // between the choice of its directory and the file's creation.
    MigrationPass pass(m_migrator);
    std::string volumeDir;
    e = volumeDirFor(__PRETTY_FUNCTION__, *this, vol, guid, volumeDir);
    if (e.IsError()) return e;
    std::string dir = join(volumeDir, join(ctx.dir, guid2dir(guid), '/'), '/');
    e = makeSegmentDir(__PRETTY_FUNCTION__, dir);
    if (e.IsError()) return e;
    std::string path = join(dir, guid, '/');

    AutoOpenSegment open(*this, guid);
    // The segment lock: this guid's files against its other writers. Declared
    // after the open so that it is released before the entry closes.
    KxCriticalSectionLock hold(open.getSegInfo()->lock);
    if (segmentFileExists(*this, path)) return fileExistsError(__PRETTY_FUNCTION__, path);
    if (m_outOfSpaceMode) {
        DC_LOG(5, "simulating out of space");
        return DC_ERRNO(ENOSPC);
    }
    if (nonPrune && ctx.useNonPrunableDir && !ctx.nonprunableDir.empty()) {
        dir = join(volumeDir, join(ctx.nonprunableDir, guid2dir(guid), '/'), '/');
        e = makeSegmentDir(__PRETTY_FUNCTION__, dir);
        if (e.IsError()) return e;
        path = join(dir, guid, '/');
        if (segmentFileExists(*this, path)) return fileExistsError(__PRETTY_FUNCTION__, path);
    }
    DC_LOG(5, "cache: assigning segment to vol %d [%s]", vol, path.c_str());
    e = writeNewSegment(__PRETTY_FUNCTION__, *this, vol, dir, path, sections, sync);
    if (e.IsError()) return e;
    if (isOverHighWatermark()) m_pruner.wakeupPrunerThread();
    m_segmentsInCache++;
    return CZoError::Success();
}

CZoError DiskCache::replaceSegment(const DiskCacheContext& ctx, const guid_t& guid,
                                   const std::vector<Section>& sections) {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_LOG(5, "cache: writing segment %s vol=%d secs=%lu", guid.c_str(), ctx.vol,
           static_cast<unsigned long>(sections.size()));
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);

    MigrationPass pass(m_migrator);  // the new file lands on the side new files go to
    AutoOpenSegment open(*this, guid);
    // The segment lock: this guid's files against its other writers; released
    // before the entry closes.
    KxCriticalSectionLock hold(open.getSegInfo()->lock);
    std::string path = guid2path(guid, ctx.vol, ctx.dir);
    if (path.empty()) {
        DC_LOG(-1, "Error: no volume %d for [%s]", ctx.vol, guid.c_str());
        return DC_ERRNO(ENOENT);
    }
    if (!m_migrator.onPlacementSide(path)) {
        // Not copied yet: the new version goes where the volume is moving, and
        // the old one is dropped below once the new one is in place.
        path = m_migrator.counterpart(path);
        CZoError e = makeSegmentDir(__PRETTY_FUNCTION__, path.substr(0, path.rfind('/')));
        if (e.IsError()) return e;
    }
    const std::string temp = path + ".temp";
    {
        // O_TRUNC: a ".temp" left by an earlier failed replace would otherwise
        // carry its bytes into the new segment behind the fresh header.
        int raw = openTimed("replaceSegment", temp, O_RDWR | O_CREAT | O_TRUNC);
        int openErr = errno;
        // Outside a migration a missing directory stays missing and fails the
        // replace: a hashed directory is made only by a create, and a volume
        // directory made again would take the segment onto whatever file system
        // lies below.
        if (raw < 0 && openErr == ENOENT && m_migrator.running() &&
            doesFileExist(volumeDirectory(*this, ctx.vol))) {
            // While the volume migrates, a guid without an ordinary file (only
            // its override copy, say) resolves to the destination, whose hashed
            // directories the workers may not have made yet.
            CZoError e = makeSegmentDir(__PRETTY_FUNCTION__, path.substr(0, path.rfind('/')));
            if (e.IsError()) return e;
            raw = openTimed("replaceSegment", temp, O_RDWR | O_CREAT | O_TRUNC);
            openErr = errno;
        }
        ScopedFd fd(raw);
        if (!fd.valid()) {
            DC_LOG(-1, "Error: can't open file [%s] (%d)", path.c_str(), openErr);
            return DC_ERRNO(openErr);
        }
        CZoError e = writeSegmentHeader(fd.get());
        if (e.IsError()) {
            DC_LOG(-1, "Error: can't write segment header for [%s]", path.c_str());
            return e;
        }
        for (const Section& section : sections) {
            e = appendSection(fd.get(), ctx.vol, section);
            if (e.IsError()) {
                DC_LOG(-1, "Error: can't append section to %s", path.c_str());
                return e;
            }
        }
        closeTimed("replaceSegment", fd);
    }
    // While the volume migrates the segment's file may still lie at the other
    // side only: replacing it there is no new file.
    const std::string other = m_migrator.counterpart(path);
    const bool elsewhere = !other.empty() && doesFileExist(other);
    bool created = false;
    CZoError e = installReplacement(temp, path, &created);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Can't rename [%s] to [%s]", temp.c_str(), path.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    // A replace that found no file made a new one, which a later deletion will count off.
    if (created && !elsewhere) m_segmentsInCache++;
    return dropOldCopy(__PRETTY_FUNCTION__, m_migrator, path, path);
}

}  // namespace ObjectStore
