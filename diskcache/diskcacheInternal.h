// Helpers shared by the segment operations' sources; not installed. Stateless,
// safe from any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/diskcacheTypes.h"
#include "diskcache/scopedHandles.h"
#include "platform/zoError.h"
#include "support/logging.h"

namespace ObjectStore {

// errno after a call that transferred less than asked. A short transfer that
// set no errno (the file simply ended) still failed, so it reads as EIO, never
// as success. Callers clear errno before the call.
inline int errnoOrEio() { return errno != 0 ? errno : EIO; }

// The level of a failed write: out of space is a condition of the volume (4),
// anything else a failure (-1).
inline int failureLevel(int err) { return err == ENOSPC ? 4 : -1; }
inline int failureLevel(const CZoError& e) { return FXErrorUtil::IsErrNo(e, ENOSPC) ? 4 : -1; }

// ---- file steps of the segment operations. Each is bracketed by its counter
// under the operation's name op, and leaves errno as the system call left it.

// Closes a descriptor after every change through it succeeded. The result is
// not examined: nothing written is held back by a local file system's close.
void closeTimed(const char* op, ScopedFd& fd);
// Move all n bytes at offset at, going on after a partial transfer and across
// EINTR, so that a failure carries the errno of the call that could not go on
// (ENOSPC on a full volume) rather than a bare short count. They return the
// bytes moved (-1 when the first call failed); when fewer than n, errno is the
// failing call's, or 0 where the file simply ended, which errnoOrEio() turns
// into EIO.
ssize_t preadFull(const char* op, int fd, void* buf, uint64_t n, uint64_t at);

// Whether a section whose descriptor is at desc and whose stored length is len
// lies inside a file of size bytes. Readers check it before a vector is sized
// from len, so a damaged length cannot ask for an allocation the file could
// never fill; the file views apply the same rule.
inline bool sectionFitsFile(uint64_t desc, uint64_t len, uint64_t size) {
    return desc <= size && sizeof(SectionDesc) <= size - desc &&
           len <= size - desc - sizeof(SectionDesc);
}
ssize_t pwriteFull(const char* op, int fd, const void* buf, uint64_t n, uint64_t at);
// 0, or the errno of writing all n bytes at at (EIO for a short write without one).
int pwriteAll(const char* op, int fd, const void* buf, uint64_t n, uint64_t at);
// 0 or the errno of setting the file's length.
int ftruncateTimed(const char* op, int fd, uint64_t length);
// 0 and the file's end in *end, or the errno.
int fileEnd(const char* op, int fd, uint64_t* end);

class DiskCache;
class DiskCacheMigrator;
// The directory in which new files of volume vol go: while vol migrates the
// migration's (the caller holds a MigrationPass from before this call until its
// files are in place), else the volume table's, read under m_volumesLock; ""
// when vol is not in the table (which stays unchanged).
std::string volumeDirectory(DiskCache& cache, VolIndex vol);
// volumeDirectory for an operation (function, its signature for the log) about
// to place a file of guid on vol. A volume not in the table is refused with
// ENOENT and "Error: no volume %d for [%s]": without its directory the file
// would land relative to the working directory.
CZoError volumeDirFor(const char* function, DiskCache& cache, VolIndex vol, const guid_t& guid,
                      std::string& dir);

// guid2path's answer as a path below its volume (see DiskCacheMigrator::locate):
// 0, or the errno of a look at a migration's side that failed.
int locateSegment(DiskCache& cache, const guid_t& guid, VolIndex vol, const std::string& topDir,
                  VolumePath* path);

// After a file was placed, renamed or removed at path on a migrating volume:
// removes its version on the migration's other side (see
// DiskCacheMigrator::dropCounterpart), logging a failure under function. The
// file that now holds the data, placed, is synced first with its directory:
// the two places may be different file systems, which keep no common order.
CZoError dropOldCopy(const char* function, DiskCacheMigrator& migrator, const VolumePath& path,
                     const VolumePath& placed);

// The path that a new file of guid takes under topDir on volume vol (see
// volumeDirFor, whose failure it returns), its hashed directories made and,
// when dir is not null, the last of them held open there for the *at calls. A
// directory that cannot be made gives its errno and "Error: Can't create
// directory for segment creation: [%s]", logged under function.
CZoError newSegmentPath(const char* function, DiskCache& cache, VolIndex vol, const guid_t& guid,
                        const std::string& topDir, VolumePath& path, ScopedFd* dir = nullptr);

// Which of a segment's two files an operation opens: the ordinary file, the
// override copy, or the override copy when a regular file is there and else the
// ordinary file (getOverriddenSegment's choice).
enum class SegmentFile { Ordinary, Override, OverrideIfPresent };

// The file of guid that which names, on the context's volume, opened with
// flags (see openSegmentFile). While the volume migrates, a file gone since its
// path was resolved has moved to the migration's other side (a newer version
// placed there, or a failed migration taking it back) and is opened there. The
// descriptor with *path the file opened, or -1 with errno and *path the file
// whose look or open failed (*kind naming what lies there when it is no
// segment). Only an override copy that is not there sends OverrideIfPresent to
// the ordinary file: one that cannot be looked at may be the current version.
// Logs under function (level 3) an override path that holds no segment.
int openSegmentOf(const char* function, DiskCache& cache, const DiskCacheContext& ctx,
                  const guid_t& guid, SegmentFile which, const char* op, int flags,
                  VolumePath* path, struct stat* st, const char** kind);

// Finds guid's file below topDir on vol (locateSegment) as the source of a copy
// or a move, and looks at it in its directory, which is opened into dir and
// stays open for the caller's calls: 0 for a regular file (its path in *path,
// its stat in *st), ENOENT when there is nothing to copy or move (nothing there,
// or no segment: logged at level 3 under function), else the error of the open
// or the look, logged: a failed look is no sign that the file is absent.
int sourceOf(const char* function, DiskCache& cache, const guid_t& guid, VolIndex vol,
             const std::string& topDir, VolumePath* path, ScopedFd& dir, struct stat* st);

// Logs under function why path could not be opened: "Error: can't open file
// [%s] (%d)", or logNotASegment when kind names what lies there.
void logOpenFailure(const char* function, const VolumePath& path, int err, const char* kind);

// The failure of an operation that may not put a file at path: occupancy gave
// err, and kind names what is there when it is no segment (else the look
// failed). Logged under function, and returned.
CZoError refusePlace(const char* function, const VolumePath& path, int err, const char* kind);

// Logs under function that path holds something other than a segment file
// (kind names it) at level: -1 where the operation fails for it, 3 where it
// goes on as if nothing were there.
void logNotASegment(const char* function, int level, const VolumePath& path, const char* kind);

// Sleeps the calling thread for ms milliseconds, resuming after signals.
void sleepMs(uint64_t ms);

// The answer to an operation (function, its signature for the log) on a cache
// whose init has not set up the root and the volume table: EINVAL, logged.
CZoError notReadyError(const char* function);

// Logs a warning under function when the watermarks are not percentages from 0
// to 100 with low at most high. They are stored as given all the same.
void warnAboutWatermarks(const char* function, int high, int low, int alarm);

// Whether a transfer of len bytes at off into a section whose data starts at
// dataStart ends at a file offset the system can address. Checked before any
// sum is formed: a wrapped sum would place the bytes over earlier sections.
inline bool transferInRange(uint64_t dataStart, uint64_t off, uint64_t len) {
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    return dataStart <= limit && off <= limit - dataStart && len <= limit - dataStart - off;
}

// Whether name could be one of the files the cache makes for a segment of
// its own: "<guid>.temp" (a create, replace or moveToPrunable in progress, or
// what a killed one left) or "<file>.copy." and six characters (a copy not yet
// renamed into place).
bool isOwnFileName(const std::string& name);
// The guid whose operations make the file name, one of the cache's own: the
// name without its ".copy." and six characters, then without ".temp".
std::string ownerOfFileName(const std::string& name);
// Removes name, one of the cache's own files, in the open directory dir (path
// names it in the log): what a process that died or an operation that failed
// left. Not while an operation of its owner runs, whose file it may be: the
// owner's segment lock is tried, never waited for, so the caller may hold any
// cache lock but a segment lock. Whether it was removed.
bool removeLeftover(DiskCache& cache, int dir, const std::string& name, const std::string& path);

// Called from a catch block only: the errno of the exception being handled
// (ENOMEM for std::bad_alloc, EFBIG for std::length_error, EAGAIN for
// std::system_error, EIO for anything else), logged at level -1 under function.
int exceptionErrno(const char* function) noexcept;
// exceptionErrno as the error a public operation returns.
CZoError exceptionError(const char* function);

// Whether guid names one file inside its hashed tree that no other guid's
// operations touch: not empty, not "." or "..", no '/' or NUL, neither hashed
// directory level "..", and not one of the cache's own names (isOwnFileName).
bool isSafeGuid(const guid_t& guid);

// Why name cannot be a context's top-level directory, or null when it can: it
// is joined below every volume, so only one plain name stays one directory
// there ("" is refused unless mayBeEmpty; '/', NUL, "." and ".." always).
const char* topDirProblem(const std::string& name, bool mayBeEmpty);

// Why path cannot be a volume's directory (or a migration's), or null when it
// can: it must be absolute, and hold no line end or NUL, since volume_info and
// the migrate record keep one path a line and a relative one would be taken
// from whatever the working directory then is.
const char* volumePathProblem(const std::string& path);

}  // namespace ObjectStore

// Returns EINVAL from the calling DiskCache operation before init has set the
// cache up: without a root and volumes, paths would be taken relative to the
// working directory. One atomic load.
#define DC_RETURN_IF_NOT_READY()                                      \
    do {                                                              \
        if (!m_ready.load(std::memory_order_acquire))                 \
            return ::ObjectStore::notReadyError(__PRETTY_FUNCTION__); \
    } while (0)

// Returns EINVAL from the calling operation for a guid that could reach outside
// its tree or take one of the cache's own names, logged under the operation's
// own name.
#define DC_RETURN_IF_UNSAFE_GUID(guid)                              \
    do {                                                            \
        if (!::ObjectStore::isSafeGuid(guid)) {                     \
            DC_LOG(-1, "Error: invalid guid [%s]", (guid).c_str()); \
            return DC_ERRNO(EINVAL);                                \
        }                                                           \
    } while (0)

// Records a use of guid in the LRU index; on a refusal returns the LRU's error
// with "Error: can't add [%s] to LRU" pushed, logged.
#define DC_ADD_TO_LRU_OR_RETURN(ctx, guid)                                                    \
    do {                                                                                      \
        CZoError lruError_ = m_lru.addToLru((guid), (ctx).vol, (ctx).dir);                    \
        if (lruError_.IsError()) {                                                            \
            lruError_.Push(FX_CODE_LOCATION, "Error: can't add [%s] to LRU", (guid).c_str()); \
            DC_LOG_ERROR_CHAIN(lruError_);                                                    \
            return lruError_;                                                                 \
        }                                                                                     \
    } while (0)

// Returns EINVAL from the calling operation when the context asks for a
// nonprunable tree without naming one.
#define DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx)                        \
    do {                                                               \
        if ((ctx).useNonPrunableDir && (ctx).nonprunableDir.empty()) { \
            DC_LOG(-1, "Error: nonprunableDir not set");               \
            return DC_ERRNO(EINVAL);                                   \
        }                                                              \
    } while (0)

// The handler of a public operation's function-try-block: whatever the body
// threw becomes the operation's error (see exceptionErrno). Locks and files
// the body held are released by their owners' destructors on the way out.
#define DC_CATCH_ALL_RETURN_ERROR()                                \
    catch (...) {                                                  \
        return ::ObjectStore::exceptionError(__PRETTY_FUNCTION__); \
    }
// The same for an operation that answers with an errno.
#define DC_CATCH_ALL_RETURN_ERRNO()                                \
    catch (...) {                                                  \
        return ::ObjectStore::exceptionErrno(__PRETTY_FUNCTION__); \
    }
// The same for an operation whose answer carries no error: it returns value.
#define DC_CATCH_ALL_RETURN(value)                                \
    catch (...) {                                                 \
        (void)::ObjectStore::exceptionErrno(__PRETTY_FUNCTION__); \
        return value;                                             \
    }
