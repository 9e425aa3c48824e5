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
#include "platform/sysCalls.h"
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
    int fd = sysOpenAt(dirFd, temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (sysUnlinkAt(dirFd, temp.c_str(), 0) == 0 || errno == ENOENT)
            fd = sysOpenAt(dirFd, temp.c_str(), flags, 0600);
    }
    *err = errno;
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_OPEN);
    return fd;
}

// The error of a create that found its place path taken (r and kind as
// occupancy gives them): EEXIST for a segment's file, else refusePlace's
// error. Logs under function.
CZoError takenPlaceError(const char* function, const VolumePath& path, int r, const char* kind) {
    if (r != EEXIST) return refusePlace(function, path, r, kind);
    DC_RETURN_LOGGED_IN(function, -1, r, "Error: File already exists: [%s]", path.path.c_str());
}

// Renames temp to name, both in the directory at (or paths, for AT_FDCWD),
// refusing a file already there: the existence test before, if one was made,
// cannot see a file that appears after it, and a fresh header over an existing
// file would orphan every section it holds. 0 or the errno.
int renameWithoutReplacing(int at, const std::string& temp, const std::string& name) {
    int r = sysRenameAt2(at, temp.c_str(), at, name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (r == EINVAL) {
        // The file system cannot rename atomically without replacing: a look must
        // do, and a creator racing this one between look and rename may lose.
        struct stat st;
        r = lookAt(at, name, &st);
        r = r == ENOENT ? (sysRenameAt(at, temp.c_str(), at, name.c_str()) == 0 ? 0 : errno)
            : r == 0    ? EEXIST
                        : r;
    }
    return r;
}

// lookAt of name in the directory at (path in messages), for a create that
// holds the segment lock: a headerless file there (see isHeaderless) is no
// segment, and is removed so the new one can take its place; the look then
// reads ENOENT.
int lookRemovingHeaderless(const char* function, int at, const std::string& name,
                           const VolumePath& path, struct stat* st) {
    const int r = lookAt(at, name, st);
    if (r != 0 || !isHeaderless(*st)) return r;
    logNotASegment(function, 3, path, kHeaderlessKind);
    return sysUnlinkAt(at, name.c_str(), 0) == 0 || errno == ENOENT ? ENOENT : errno;
}

// Opens the segment directory dir into fd for the calls of a create, making it
// (and its missing parents) first when needed. Logs (under function, the
// caller's signature) and returns the errno of a directory that cannot be made.
CZoError openOrMakeSegmentDir(const char* function, const VolumePath& dir, ScopedFd& fd) {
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
    return openOrMakeSegmentDir(function, dir, fd);
}

// Success when a new segment may be placed at path, the name name in the open
// directory dirFd: nothing may be there, nor, while the volume migrates, on the
// migration's other side. Else the create's error: EEXIST for a file there;
// notRegularError's errno for anything else (a directory, such as the hashed
// level of longer guids at a short guid's path, a FIFO, a link), which is no
// segment; a failed look's errno. Logs under function.
CZoError requireFreePlace(const char* function, const PlacementPass& pass, int dirFd,
                          const std::string& name, const VolumePath& path) {
    struct stat st;
    const char* kind = nullptr;
    VolumePath looked = path;
    int r = occupancyOf(lookRemovingHeaderless(function, dirFd, name, path, &st), st, &kind);
    if (r == 0) {
        looked = pass.otherSide(path);
        if (!looked.empty()) r = occupancy(looked, &kind);
    }
    if (r == 0) return CZoError::Success();
    return takenPlaceError(function, looked, r, kind);
}

// Whether a new segment's one-call open that failed with err is made again
// the long way, through its directory: for what that way mends (no directory
// yet, a ".temp" a dead process left) or reports as its own error (a link or
// a file in a directory's place, a directory that cannot be searched). Any
// other failure (EIO, ENOSPC, no descriptor left) is the create's.
bool retriedThroughDirectory(int err) {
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

// What becomes of a new segment's file that its operation did not put in place.
enum class IfUnplaced {
    Removed,  // a create's: no file of a failed create lies where no operation looks
    Kept,     // a replace's ".temp": left for the host to see what was written
};

// The operation a new segment's file is made for.
struct NewFileOperation {
    const char* function;  // its signature, under which it logs
    const char* op;        // its name for the performance counters
    IfUnplaced unplaced;
};

// What goes into a new segment's file: its sections, appended as on volume vol;
// whole when newSegmentFits took them, so that they go in one write.
struct NewSegmentContent {
    VolIndex vol;
    const std::vector<Section>& sections;
    bool whole;
};

// Where the write of a new segment's file stopped.
struct NewFileWriteStop {
    bool occupied = false;    // the place was found taken: the error is that refusal
    bool inHeader = false;    // in the header, else in a section
    bool headerFixed = true;  // the file reads as a header and the sections written whole
};

// A new segment's file while it is made: "<name>.temp" in the segment
// directory dir, written and counted there, synced when asked, then renamed to
// name. It knows the directory (held open in dirFd, or reached by its path), the
// two names the calls use, and the one clean-up rule: a file not put in place
// is removed (unless its operation keeps it: IfUnplaced), and the bytes it
// counted into m_totalCacheUsed are taken off again. Logs under the operation's
// function. Used by one thread, which holds the segment lock for the object's
// whole life (the clean-up included) and keeps dirFd open as long.
class NewSegmentFile {
public:
    // dirFd: the segment directory dir when the caller opened it to look at the
    // place first (no look is then made again); else not open, and the file is
    // made by its path, dirFd opened only where that way is in the way.
    NewSegmentFile(DiskCache& cache, const NewFileOperation& op, const VolumePath& dir,
                   ScopedFd& dirFd, const std::string& name)
        : m_cache(cache),
          m_op(op),
          m_dir(dir),
          m_dirFd(dirFd),
          m_name(name),
          m_path(childOf(dir, name)),
          m_looked(dirFd.valid()) {}
    ~NewSegmentFile();
    NewSegmentFile(const NewSegmentFile&) = delete;
    NewSegmentFile& operator=(const NewSegmentFile&) = delete;

    // The file's final path, as messages show it.
    const VolumePath& path() const { return m_path; }
    // Its ".temp" path, as messages show it.
    VolumePath tempPath() const { return withSuffix(m_path, ".temp"); }

    // ---- the steps of a create, each logging and returning the create's error.

    // Makes the file: by its path in one openat2 when dirFd is not open; where
    // that is in the way (no directory yet, a ".temp" left behind, a link, no
    // openat2), in the directory, opened or made into dirFd, whose errors are
    // the create's.
    CZoError create();
    // Writes the content and counts the file's allocated bytes. A failed write
    // still puts what it wrote at path: the host that sees the failure reaches
    // the file by its guid, to read what was written or to delete it, while a
    // ".temp" file would lie where no operation on the guid looks. A header
    // that could not be set right is no such file: it is removed.
    CZoError writeAndCount(const NewSegmentContent& content);
    // Flushes the file's bytes; a failure puts it at path all the same.
    CZoError syncBytes();
    // Renames the file to its final name, refusing one there, and closes it.
    CZoError place();
    // Flushes the directory the file was renamed into: its name is on disk only
    // then. A failure leaves the segment in place, counted.
    CZoError syncPlacement();

    // ---- the calls a replace makes itself: 0 or the errno, logging nothing.

    // Makes the file in the directory held open in dirFd.
    int createInDirectory();
    // Writes the content; see NewFileWriteStop for where a failure stopped.
    CZoError write(const NewSegmentContent& content, NewFileWriteStop* stop);
    int sync() { return fsyncTimed(m_op.op, m_fd.get()); }
    void close() { closeTimed(m_op.op, m_fd); }
    // Renames the file over what lies at path (see renameCountedAt).
    int renameOver(bool* replaced, const char** kind);

private:
    int createByPath();
    CZoError createThroughDirectory();
    CZoError createFailure(int err);
    CZoError occupantError();
    void placeWhatWasWritten();

    DiskCache& m_cache;
    const NewFileOperation m_op;
    const VolumePath& m_dir;
    ScopedFd& m_dirFd;
    const std::string& m_name;
    const VolumePath m_path;
    const bool m_looked;      // the caller found the place free before
    ScopedFd m_fd;            // the file, while written
    int m_at = AT_FDCWD;      // the directory the names below are in (or paths)
    std::string m_tempName;   // the file's name as made, in m_at
    std::string m_finalName;  // its final name, in m_at
    uint64_t m_counted = 0;   // its bytes added to m_totalCacheUsed
    bool m_made = false;      // the file was made
    bool m_placed = false;    // renamed to its final name
};

NewSegmentFile::~NewSegmentFile() {
    if (m_placed || !m_made) return;
    if (m_op.unplaced == IfUnplaced::Removed) (void)sysUnlinkAt(m_at, m_tempName.c_str(), 0);
    if (m_counted != 0) m_cache.m_totalCacheUsed.subAndFetchFloor(m_counted);
}

CZoError NewSegmentFile::createFailure(int err) {
    DC_RETURN_LOGGED_IN(m_op.function, -1, err, "Error: can't create file [%s] (%d)",
                        m_path.path.c_str(), err);
}

int NewSegmentFile::createByPath() {
    OBJECT_STORE_START_PERF_COUNTER(m_op.op, PERF_DISKCACHE_OPEN);
    m_fd.reset(createBelow(tempPath(), O_WRONLY | O_NOATIME, 0600, &m_tempName));
    const int err = m_fd.valid() ? 0 : errno;
    OBJECT_STORE_STOP_PERF_COUNTER(m_op.op, PERF_DISKCACHE_OPEN);
    if (err != 0) return err;
    // Renamed by the path it was made at, without opening the directory.
    m_made = true;
    m_at = AT_FDCWD;
    m_finalName = m_tempName.substr(0, m_tempName.size() - (sizeof(".temp") - 1));
    return 0;
}

int NewSegmentFile::createInDirectory() {
    m_at = m_dirFd.get();
    m_tempName = m_name + ".temp";
    m_finalName = m_name;
    int err = 0;
    m_fd.reset(openNewFile(m_op.op, m_at, m_tempName, &err));
    m_made = m_fd.valid();
    return m_made ? 0 : err;
}

CZoError NewSegmentFile::createThroughDirectory() {
    if (!m_dirFd.valid()) {
        CZoError e = openOrMakeSegmentDir(m_op.function, m_dir, m_dirFd);
        if (e.IsError()) return e;
    }
    int err = createInDirectory();
    // The pruner's sweep removes the hashed directories it finds empty, and
    // can take this one between its making and the open: made again, a few
    // times at most, so a busy sweep does not fail a create with ENOENT.
    for (int attempt = 0; err != 0 && attempt < 8; ++attempt) {
        if (attempt > 0 && err != ENOENT) break;
        CZoError e = openOrMakeSegmentDir(m_op.function, m_dir, m_dirFd);
        if (e.IsError()) return e;
        err = createInDirectory();
    }
    return err == 0 ? CZoError::Success() : createFailure(err);
}

CZoError NewSegmentFile::create() {
    if (!m_dirFd.valid() && opensBelowInOneCall()) {
        const int err = createByPath();
        if (err == 0) return CZoError::Success();
        if (!retriedThroughDirectory(err)) return createFailure(err);
    }
    return createThroughDirectory();
}

// Without a look before, a file at the place fails the create before any other
// error would: what lies there, as the look would have found it (see
// requireFreePlace). Success when nothing is there, or when the look fails:
// that tells nothing.
CZoError NewSegmentFile::occupantError() {
    if (m_looked) return CZoError::Success();
    struct stat st;
    const char* kind = nullptr;
    const int r = occupancyOf(lookRemovingHeaderless(m_op.function, m_at, m_finalName, m_path, &st),
                              st, &kind);
    if (r == 0 || (r != EEXIST && kind == nullptr)) return CZoError::Success();
    return takenPlaceError(m_op.function, m_path, r, kind);
}

// After a failure, what the file holds is put at path; a rename that fails
// leaves it to the clean-up, logged.
void NewSegmentFile::placeWhatWasWritten() {
    const int r = renameWithoutReplacing(m_at, m_tempName, m_finalName);
    m_placed = r == 0;
    if (!m_placed) (void)createFailure(r);
}

CZoError NewSegmentFile::write(const NewSegmentContent& content, NewFileWriteStop* stop) {
    if (content.whole) {
        const NewSegmentWrite w = writeNewSegmentFile(m_op.op, m_fd.get(), content.sections);
        if (w.err == 0) return CZoError::Success();
        CZoError e = occupantError();
        stop->occupied = e.IsError();
        if (stop->occupied) return e;
        stop->inHeader = w.part < 0;
        stop->headerFixed = w.headerFixed;
        return newSegmentWriteError(m_op.function, m_cache, m_fd.get(), content.sections, w);
    }
    // Section by section: each refusal is appendSection's own, logged and counted.
    CZoError e = m_cache.writeSegmentHeader(m_fd.get());
    stop->inHeader = e.IsError();
    for (size_t i = 0; !e.IsError() && i < content.sections.size(); ++i)
        e = m_cache.appendSection(m_fd.get(), content.vol, content.sections[i]);
    return e;
}

CZoError NewSegmentFile::writeAndCount(const NewSegmentContent& content) {
    NewFileWriteStop stop;
    CZoError e = write(content, &stop);
    if (stop.occupied) return e;
    if (e.IsError()) {
        if (stop.inHeader) {
            DC_LOG_IN(m_op.function, -1, "Error: Can't write header for [%s]", m_path.path.c_str());
        } else {
            DC_LOG_IN(m_op.function, failureLevel(e), "Error: can't append section to [%s]",
                      m_path.path.c_str());
        }
        // A header that could not be set right would name sections never
        // written whole: such a file is removed rather than put at path.
        if (stop.headerFixed) placeWhatWasWritten();
        return e;
    }
    uint64_t allocated = 0;
    const int r = getFileSize(nullptr, &allocated, m_fd.get());
    if (r != 0) {
        e = occupantError();
        if (e.IsError()) return e;
        DC_LOG_IN(m_op.function, -1, "Error: can't get file size [%s] (%d)", m_path.path.c_str(),
                  r);
        placeWhatWasWritten();
        return DC_ERRNO(r);
    }
    m_counted = allocated;
    const uint64_t used = m_cache.m_totalCacheUsed.addAndFetch(allocated);
    DC_LOG_IN(m_op.function, 9, "Trace: m_totalCacheUsed (%llu) ADD allocatedSize: [%llu]",
              static_cast<unsigned long long>(used), static_cast<unsigned long long>(allocated));
    return CZoError::Success();
}

CZoError NewSegmentFile::syncBytes() {
    const int r = sync();
    if (r == 0) return CZoError::Success();
    CZoError e = occupantError();
    if (e.IsError()) return e;
    DC_LOG_IN(m_op.function, -1, "Error: can't fsync file [%s] (%d)", m_path.path.c_str(), r);
    // Not placed either, the file is gone, and its bytes with it.
    placeWhatWasWritten();
    return DC_ERRNO(r);
}

CZoError NewSegmentFile::place() {
    // Counted before the rename makes the file visible: a deletion that takes
    // it at once (deletions take no segment lock) then counts it off again,
    // where after the rename it would find the count at 0 and lose its decrement.
    m_cache.m_segmentsInCache++;
    int r = renameWithoutReplacing(m_at, m_tempName, m_finalName);
    if (r == EEXIST) {
        // A headerless file in the way is no segment: removed, and the rename
        // made again.
        struct stat st;
        if (lookRemovingHeaderless(m_op.function, m_at, m_finalName, m_path, &st) == ENOENT)
            r = renameWithoutReplacing(m_at, m_tempName, m_finalName);
    }
    if (r != 0) {
        m_cache.m_segmentsInCache.subAndFetchFloor(1);
        if (r == EEXIST) {
            CZoError e = occupantError();
            if (e.IsError()) return e;
        }
        return createFailure(r);
    }
    m_placed = true;
    close();
    return CZoError::Success();
}

CZoError NewSegmentFile::syncPlacement() {
    // The file's bytes are on disk; its name is not until its directory is: a
    // power cut would leave only the ".temp". An open directory may be held
    // as O_PATH, which fsync refuses: opened again for reading.
    ScopedFd fd(m_dirFd.valid() ? sysOpenAt(m_dirFd.get(), ".", O_RDONLY | O_DIRECTORY)
                                : openBelow(m_dir, O_RDONLY | O_DIRECTORY));
    const int r = fd.valid() ? fsyncTimed(m_op.op, fd.get()) : errno;
    if (r == 0) return CZoError::Success();
    DC_RETURN_LOGGED_IN(m_op.function, -1, r, "Error: can't fsync directory [%s] (%d)",
                        m_dir.path.c_str(), r);
}

int NewSegmentFile::renameOver(bool* replaced, const char** kind) {
    const int r = renameCountedAt(m_at, m_at, tempPath(), m_path, replaced, kind);
    m_placed = r == 0;
    return r;
}

// Step 1 of a create: a volume with room into *vol (and ctx.vol, which stays
// set whatever fails after), and the use of guid recorded in the LRU index.
// Logs under function.
CZoError chooseVolume(const char* function, DiskCache& cache, DiskCacheContext& ctx,
                      const guid_t& guid, VolIndex* vol) {
    bool unmeasurableOnly = false;
    *vol = placeNewSegment(cache, &unmeasurableOnly);
    if (*vol == 0) {
        DC_LOG_IN(function, 4, "Error: Can't find volume with free space");
        // Volumes that could not be measured are counted as such: no lack of
        // space, which an operator would answer with more room.
        if (!unmeasurableOnly) cache.m_stats.errOutOfSpace++;
        return DC_ERRNO(ENOSPC);
    }
    ctx.vol = *vol;
    CZoError e = cache.m_lru.addToLru(guid, *vol, ctx.dir);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Error: Can't insert into LRU: [%s]", guid.c_str());
        DC_LOG_ERROR_CHAIN(e);
    }
    return e;
}

// Where a create that looks first puts its file: the directory dir (opened
// into dirFd) in the tree of the context's dir, or, for a segment made
// nonprunable, nonprunableDir's tree of the same volume directory.
struct CreatePlace {
    const std::string& volumeDir;
    VolumePath& dir;
    ScopedFd& dirFd;
};

// Step 3 of a create that looks first, under the segment lock: its place free
// (on both sides of a migration) and, for a segment made nonprunable (a
// nonprunableTree not empty), its place in that tree, where place then leads.
// A simulated full volume fails only after the first look. Logs under function.
CZoError takePlace(const char* function, DiskCache& cache, const PlacementPass& pass,
                   const guid_t& guid, const std::string& nonprunableTree, CreatePlace place) {
    CZoError e =
        requireFreePlace(function, pass, place.dirFd.get(), guid, childOf(place.dir, guid));
    if (e.IsError()) return e;
    if (cache.m_outOfSpaceMode) {
        DC_RETURN_LOGGED_IN(function, 5, ENOSPC, "simulating out of space");
    }
    if (nonprunableTree.empty()) return CZoError::Success();
    place.dir = belowVolume(place.volumeDir, join(nonprunableTree, cache.guid2dir(guid), '/'));
    e = openOrMakeSegmentDir(function, place.dir, place.dirFd);
    if (e.IsError()) return e;
    return requireFreePlace(function, pass, place.dirFd.get(), guid, childOf(place.dir, guid));
}

// Puts the file temp at path, both in the open directory dirFd; *created tells
// whether no file was there (see renameCounted). A failure reads as the file
// move's own; something at path that is no segment stays (logged under
// function).
CZoError installReplacement(const char* function, NewSegmentFile& file, bool* created) {
    bool replaced = false;
    *created = false;
    const char* kind = nullptr;
    const int r = file.renameOver(&replaced, &kind);
    if (r != 0 && kind != nullptr) logNotASegment(function, -1, file.path(), kind);
    if (r != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, r, "Can't move [%s] to [%s]",
                                       file.tempPath().path.c_str(), file.path().path.c_str());
    }
    *created = !replaced;
    return CZoError::Success();
}

// Step 1 of a replace, under the segment lock: guid's path into *path, on the
// side of a migration new files go to, and its directory opened into dir for
// the look, the new file and the rename. Refuses something at path that is no
// segment (a directory of longer guids at a short guid's path, a FIFO, a
// link) before a byte is written. Logs under function.
CZoError replacedPlace(const char* function, const PlacementPass& pass, const DiskCacheContext& ctx,
                       const guid_t& guid, VolumePath* path, ScopedFd& dir) {
    DiskCache& cache = pass.cache();
    const int located = locateSegment(cache, guid, ctx.vol, ctx.dir, path);
    if (located != 0) {
        // A look at a migration's side that failed: the older version on the
        // other side must not be the one replaced.
        return lookFailed(function, *path, located);
    }
    if (path->empty()) {
        DC_RETURN_LOGGED_IN(function, -1, ENOENT, "Error: no volume %d for [%s]", ctx.vol,
                            guid.c_str());
    }
    if (!pass.onNewSide(path->path)) {
        // Not copied yet: the new version goes where the volume is moving, and
        // the old one is dropped once the new one is in place.
        *path = pass.otherSide(*path);
        CZoError e = makeSegmentDir(function, directoryOf(*path));
        if (e.IsError()) return e;
    }
    dir.reset(openBelow(directoryOf(*path), O_PATH | O_DIRECTORY));
    int dirErr = dir.valid() ? 0 : errno;
    // Outside a migration a missing directory stays missing and fails the
    // replace: a hashed directory is made only by a create, and a volume
    // directory made again would take the segment onto whatever file system
    // lies below.
    if (dirErr == ENOENT && pass.migrating() && doesFileExist(volumeDirectory(cache, ctx.vol))) {
        // While the volume migrates, a guid without an ordinary file (only its
        // override copy, say) resolves to the destination, whose hashed
        // directories the workers may not have made yet.
        CZoError e = openOrMakeSegmentDir(function, directoryOf(*path), dir);
        if (e.IsError()) return e;
        dirErr = 0;
    }
    if (dirErr != 0) {
        DC_RETURN_LOGGED_IN(function, -1, dirErr, "Error: can't open file [%s] (%d)",
                            path->path.c_str(), dirErr);
    }
    struct stat st;
    const char* kind = nullptr;
    const int in = occupancyOf(lookAt(dir.get(), nameOf(*path), &st), st, &kind);
    if (in != 0 && in != EEXIST) return refusePlace(function, *path, in, kind);
    return CZoError::Success();
}

// Step 2 of a replace: the new version made as "<name>.temp" beside the old
// one, written, flushed and closed. What a failure leaves in the ".temp"
// stays there. Logs under function.
CZoError writeReplacement(const char* function, NewSegmentFile& file,
                          const NewSegmentContent& content) {
    const int openErr = file.createInDirectory();
    if (openErr != 0) {
        DC_RETURN_LOGGED_IN(function, -1, openErr, "Error: can't open file [%s] (%d)",
                            file.path().path.c_str(), openErr);
    }
    // Nothing reads the ".temp" file: when newSegmentFits took the sections,
    // its bytes go in one write.
    NewFileWriteStop stop;
    CZoError e = file.write(content, &stop);
    if (e.IsError()) {
        if (stop.inHeader) {
            DC_LOG_IN(function, -1, "Error: can't write segment header for [%s]",
                      file.path().path.c_str());
        } else {
            DC_LOG_IN(function, -1, "Error: can't append section to %s", file.path().path.c_str());
        }
        return e;
    }
    // On disk before the rename over the old version: a power cut after the
    // rename would otherwise leave neither version, the name moved to a file
    // whose bytes never reached the disk.
    const int syncErr = file.sync();
    if (syncErr != 0) {
        DC_RETURN_LOGGED_IN(function, -1, syncErr, "Error: can't fsync file [%s] (%d)",
                            file.tempPath().path.c_str(), syncErr);
    }
    file.close();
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
    VolIndex vol = 0;
    CZoError e = chooseVolume(__PRETTY_FUNCTION__, *this, ctx, guid, &vol);
    if (e.IsError()) return e;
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
    // file is made by its path, in one call (see NewSegmentFile::create).
    ScopedFd dirFd;
    if (lookFirst) {
        e = openOrMakeSegmentDir(__PRETTY_FUNCTION__, dir, dirFd);
        if (e.IsError()) return e;
    }

    // 3. Under the segment lock, the place taken: free (on both sides of a
    // migration) and, for a segment made nonprunable, in the nonprunable tree.
    LockedSegment segment(*this, guid);
    if (lookFirst) {
        static const std::string kNoTree;
        e = takePlace(__PRETTY_FUNCTION__, *this, pass, guid,
                      intoNonprunable ? ctx.nonprunableDir : kNoTree, {volumeDir, dir, dirFd});
        if (e.IsError()) return e;
    }
    // 4. The file written whole and counted, synced when asked, then put in
    // place (the rename synced too, when asked). Whatever fails on the way, a
    // file not in place is removed and its bytes counted off.
    DC_LOG(5, "cache: assigning segment to vol %d [%s]", vol, childOf(dir, guid).path.c_str());
    NewSegmentFile file(*this, {__PRETTY_FUNCTION__, "createSegment", IfUnplaced::Removed}, dir,
                        dirFd, guid);
    e = file.create();
    if (!e.IsError()) e = file.writeAndCount({vol, sections, whole});
    if (!e.IsError() && sync) e = file.syncBytes();
    if (!e.IsError()) e = file.place();
    if (!e.IsError() && sync) e = file.syncPlacement();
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

    // 1. The place: the segment's path, on the side new files go to.
    PlacementPass pass(*this);  // the new file lands on the side new files go to
    LockedSegment segment(*this, guid);
    VolumePath path;
    ScopedFd dir;
    CZoError e = replacedPlace(__PRETTY_FUNCTION__, pass, ctx, guid, &path, dir);
    if (e.IsError()) return e;
    // 2. The new version written into "<name>.temp" and synced.
    const VolumePath dirPath = directoryOf(path);
    const std::string name = nameOf(path);
    NewSegmentFile file(*this, {__PRETTY_FUNCTION__, "replaceSegment", IfUnplaced::Kept}, dirPath,
                        dir, name);
    const bool whole = newSegmentFits(*this, ctx.vol, sections);
    e = writeReplacement(__PRETTY_FUNCTION__, file, {ctx.vol, sections, whole});
    if (e.IsError()) return e;
    // 3. The new version put over the old one.
    // While the volume migrates the segment's file may still lie at the other
    // side only: replacing it there is no new file.
    const VolumePath other = pass.otherSide(path);
    const bool elsewhere = !other.empty() && segmentPresence(other) == 0;
    bool created = false;
    e = installReplacement(__PRETTY_FUNCTION__, file, &created);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Can't rename [%s] to [%s]", file.tempPath().path.c_str(),
               path.path.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    // A replace that found no file made a new one, which a later deletion will count off.
    if (created && !elsewhere) m_segmentsInCache++;
    return afterPlacing(__PRETTY_FUNCTION__, pass, path, path);
}
DC_CATCH_ALL_RETURN_ERROR()

}  // namespace ObjectStore
