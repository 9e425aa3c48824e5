// Helpers shared by the segment operations' sources; not installed. Stateless,
// safe from any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <list>
#include <shared_mutex>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/diskcacheCompanions.h"
#include "diskcache/diskcachePaths.h"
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
// into EIO. preadFull clears O_NONBLOCK and reads again where a read would
// have blocked (see openSegmentFile).
ssize_t preadFull(const char* op, int fd, void* buf, uint64_t n, uint64_t at);

// The check of a header read into header, of which n bytes arrived (-1 when
// the read failed, err its errno, or 0 where the file ended): a short one is
// logged under function with the read's errno (EIO for none), a whole one must
// carry the magic and version (EINVAL, logged). readSegmentHeader(header, fd)
// and the readers that take the header with the first page share it.
CZoError checkReadHeader(const char* function, const SegmentHeader& header, ssize_t n, int err);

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
// 0 or the errno of flushing the file to stable storage.
int fsyncTimed(const char* op, int fd);
// 0 or the errno of setting the file's length.
int ftruncateTimed(const char* op, int fd, uint64_t length);
// 0 and the file's end in *end, or the errno.
int fileEnd(const char* op, int fd, uint64_t* end);

class DiskCache;

// ---- a new segment written whole (createSegment, replaceSegment), into a
// file that nothing reads until it is renamed into place.

// A header with the magic and version and no section.
SegmentHeader freshHeader();

// Whether appendSection would take each of sections in turn, appended to a
// file that holds only a fresh header on volume vol: no argument it refuses, no
// section starting past the volume's size, each with room by the figure it
// reads. Looks at nothing on disk, and logs and counts nothing; a writer that
// gets false appends section by section, so that the refusal is appendSection's
// own, with what it logs and counts.
bool newSegmentFits(DiskCache& cache, VolIndex vol, const std::vector<Section>& sections);

// How DiskCache::modifySection's body changes a stored section.
struct SectionModify {
    // The section is the file's last, from a header the caller read under the lock.
    bool last;
    // The data transfer may run with the lock let go (never for the last
    // section), holding gate (if not null) shared so that an override copy can
    // wait for it.
    bool release;
    std::shared_mutex* gate;
    const char* path;  // the file, as messages show it
    // A growth's bytes are synced before the length that claims them is
    // written, so a power cut leaves the old length or the new one over bytes
    // on disk, never a length past the file's end (a synced write pays this
    // second sync only when it grows the section).
    bool durable;
    // The stored descriptor, when the caller has read it under the lock held
    // since (null: modifySection reads it).
    const SectionDesc* stored;
};

// Where writeNewSegmentFile stopped.
struct NewSegmentWrite {
    int err = 0;              // 0, or the errno of the call that could not go on
    int part = -1;            // the part it stopped in: -1 the header, else a section's index
    bool descriptor = false;  // in that section's descriptor, not its data
    uint64_t done = 0;        // bytes of that part written
    bool headerFixed = true;  // the header then names only the sections written whole
};

// Writes the header and sections (which newSegmentFits took) into fd, a new
// and empty file, laid out as writeSegmentHeader and one appendSection per
// section would lay them out, in one pwritev for each run of bytes between
// holes (one in all for sections without an off). The header goes with them,
// naming every section: nothing reads the file before it is whole. When a
// write stops short the header is written again naming only the sections
// written whole, as a failed append leaves it; headerFixed tells whether that
// worked. Bracketed by op's write counter; logs nothing.
NewSegmentWrite writeNewSegmentFile(const char* op, int fd, const std::vector<Section>& sections);

// Logs (under function) and counts a failed writeNewSegmentFile as a failed
// writeSegmentHeader or appendSection would have: the errno.
CZoError newSegmentWriteError(const char* function, DiskCache& cache, int fd,
                              const std::vector<Section>& sections, const NewSegmentWrite& w);

// Whether the files under the top-level directory root of a volume stay out of
// the LRU index: the recycle directory (files the host gave up, which no
// context evicts), and the nonprunable tree of a registered context that no
// registered context has as its dir (pinned copies, whose segments the index
// knows under their context's dir). Takes m_contextsLock.
bool isUnindexedRoot(DiskCache& cache, const std::string& root);

// Whether this thread runs the pruner callback of an LRU eviction (and so
// holds the LRU lock), at any depth.
bool insideLruEviction();

// ---- placement (DiskCache::getNextVolWithSpace) in its two steps under
// m_volumesLock, between which the candidate's file system is measured with
// the lock let go.

// A volume taken off the free-space list's cursor, as it was when taken.
struct PlacementTry {
    VolIndex index = 0;  // its index
    std::string path;    // its directory, the one to measure
};
// Takes the first listed volume from the cursor on that full does not hold into
// *candidate and moves the cursor one past it. false, the cursor unmoved but
// for an end turned into the first entry, when the list holds no other volume.
bool takePlacementCandidate(DiskCache& cache, const std::vector<VolIndex>& full,
                            PlacementTry* candidate);
// What one measurement of a candidate decides.
enum class PlacementOutcome {
    Chosen,  // its free space reaches its reserve: the volume for the new segment
    Full,    // below its reserve: the next candidate is tried
    Gone,    // no longer listed, or listed under another directory: the next is tried
    Failed,  // the measurement failed (error): the next candidate is tried
};
// Stores a measurement of candidate (error, else freeBytes) in its volume when
// the volume is still listed under the directory measured, and decides. A
// failure leaves the cursor past the volume; *report (if asked) says whether to log it,
// true at most once a minute for each volume.
PlacementOutcome settlePlacement(DiskCache& cache, const PlacementTry& candidate, int error,
                                 uint64_t freeBytes, bool* report = nullptr);
// getNextVolWithSpace's answer; when it is 0, *unmeasurableOnly says that no
// tried volume was below its reserve and at least one could not be measured:
// a failure of the volumes, not a lack of space. Each failed measurement is
// counted in "DC.errVolumeUnmeasurable". Throws std::bad_alloc.
VolIndex placeNewSegment(DiskCache& cache, bool* unmeasurableOnly);

// Guid's open-segment entry, then its segment lock (this guid's files against
// its other writers), held for the holder's lifetime. The members' order is the
// lock order: the entry is opened before the lock is taken, and the lock is let
// go of before the entry closes, as the close requires.
class LockedSegment {
public:
    // Opens guid in cache's table and takes its segment lock, waiting as long
    // as it takes. Throws std::bad_alloc as AutoOpenSegment does.
    LockedSegment(DiskCache& cache, const guid_t& guid)
        : m_open(cache, guid), m_hold(m_open.getSegInfo()->lock) {}
    LockedSegment(const LockedSegment&) = delete;
    LockedSegment& operator=(const LockedSegment&) = delete;

    // The segment's entry, valid while the holder lives.
    OpenSegmentInfo& info() { return *m_open.getSegInfo(); }
    // The segment lock held, for a step that lets go of it and takes it again.
    KxCriticalSection& lock() { return m_open.getSegInfo()->lock; }

private:
    AutoOpenSegment m_open;
    KxCriticalSectionLock m_hold;
};

// Which of a segment's two files an operation opens: the ordinary file, the
// override copy, or the override copy when a regular file is there and else the
// ordinary file (getOverriddenSegment's choice).
enum class SegmentFile { Ordinary, Override, OverrideIfPresent };

// What an operation opens: guid's file that which names, in the trees and on
// the volume of ctx, opened with flags (see openSegmentFile) under op's
// counters.
struct SegmentFileRequest {
    const DiskCacheContext& ctx;
    const guid_t& guid;
    SegmentFile which;
    const char* op;
    int flags;
};

// The file that request names (see SegmentFileRequest). While the volume migrates, a file gone
// since its path was resolved has moved to the migration's other side (a newer version placed
// there, or a failed migration taking it back) and is opened there. The descriptor with *path the
// file opened, or -1 with errno and *path the file whose look or open failed (*kind naming what
// lies there when it is no segment). Only an override copy that is not there sends
// OverrideIfPresent to the ordinary file: one that cannot be looked at may be the current version.
// Logs under function (level 3) an override path that holds no segment.
int openSegmentOf(const char* function, DiskCache& cache, const SegmentFileRequest& request,
                  VolumePath* path, struct stat* st, const char** kind);

// Finds guid's file below topDir on vol (locateSegment) as the source of a copy
// or a move, and looks at it in its directory, which is opened into src.dir and
// stays open for the caller's calls: 0 for a regular file (its path in
// src.path), ENOENT when there is nothing to copy or move (nothing there, or no
// segment: logged at level 3 under function), else the error of the open or
// the look, logged: a failed look is no sign that the file is absent.
int sourceOf(const char* function, DiskCache& cache, const guid_t& guid, VolIndex vol,
             const std::string& topDir, FileInDir& src);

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

// What an open's errno adds to its failure's message: for EAGAIN, which opens
// below a volume answer only when another process holds a lease on the file
// and has not given it up within LEASE_WAIT_MS, a text that says so; else "".
const char* openFailureNote(int err);

// The first section whose buf is null though it has bytes to carry (its len,
// for a write; its bufSize, for a read), or sections.size() when none is.
size_t firstNullBuffer(const std::vector<Section>& sections, bool reading);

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

// EIO for a stored section of len bytes that runs past the end of its file
// (path), logged at level -1 under function: how readers, and a write before
// it changes the section, refuse a damaged length.
CZoError refuseOversizedSection(const char* function, uint64_t len, const std::string& path);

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
// cache lock but a segment lock. Whether it was removed; a removal is counted
// ("DC.LeftoversRemoved") and, when log is set, logged at level 5.
bool removeLeftover(DiskCache& cache, int dir, const std::string& name, const std::string& path,
                    bool log = true);
// Removes name, a segment's file in the open directory dir that is too short to
// hold a header (see isHeaderless), under its segment lock tried as
// removeLeftover's is: a file a power cut left, which no operation can use.
// Whether it was removed; counted and logged as a leftover's removal is.
bool removeHeaderless(DiskCache& cache, int dir, const std::string& name, const std::string& path);

// An index not in used (ascending), inserted there in order; 0 when none is left.
VolIndex getUnusedIndex(std::list<VolIndex>& used);
// Drops trailing blanks and newline characters.
void strip(std::string& s);

// Called from a catch block only: the errno of the exception being handled
// (ENOMEM for std::bad_alloc, EFBIG for std::length_error, EAGAIN for
// std::system_error, EIO for anything else), logged at level -1 under function.
int exceptionErrno(const char* function) noexcept;
// exceptionErrno as the error a public operation returns.
CZoError exceptionError(const char* function);

}  // namespace ObjectStore

// Logs the message at level under the calling function and returns err from
// it as an error raised here: one step for "DC_LOG(level, ...); return
// DC_ERRNO(err);". err is taken before the message is formatted, and, as with
// DC_LOG, nothing is formatted when the writer does not keep level.
#define DC_RETURN_LOGGED(level, err, ...) \
    do {                                  \
        const int loggedErr_ = (err);     \
        DC_LOG((level), __VA_ARGS__);     \
        return DC_ERRNO(loggedErr_);      \
    } while (0)
// DC_RETURN_LOGGED for a helper that logs under function, the signature of
// the public operation it works for (see DC_LOG_IN).
#define DC_RETURN_LOGGED_IN(function, level, err, ...) \
    do {                                               \
        const int loggedErr_ = (err);                  \
        DC_LOG_IN((function), (level), __VA_ARGS__);   \
        return DC_ERRNO(loggedErr_);                   \
    } while (0)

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

// Returns EFAULT from the calling operation, before it touches the LRU index or
// a file, for a section whose buffer is null while bytes would go through it:
// a write would fail on it part way, a read would crash copying into it.
#define DC_RETURN_IF_NULL_BUFFER(sections, reading)                                               \
    do {                                                                                          \
        const size_t nullAt_ = ::ObjectStore::firstNullBuffer((sections), (reading));             \
        if (nullAt_ < (sections).size()) {                                                        \
            const ::ObjectStore::Section& s_ = (sections)[nullAt_];                               \
            DC_RETURN_LOGGED(                                                                     \
                -1, EFAULT, "Error: section %zu (type %d) has no buffer for %llu bytes", nullAt_, \
                s_.type, static_cast<unsigned long long>((reading) ? s_.bufSize : s_.len));       \
        }                                                                                         \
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
