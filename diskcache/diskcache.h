// The cache: one DiskCache per host process, used from any number of host
// threads once init has returned. Including this header gives a host every
// type of the cache and of the platform layer it is built on.
//
// Lock order. A thread that holds a lock takes only locks of a later row (a
// re-entrant lock it holds, it may take again); a lock marked "alone" is never
// held with another. Host callbacks are rows too: what they may call is what
// their row allows.
//
// clang-format off
// | #  | lock                             | guards                      | under it                   |
// |----|----------------------------------|-----------------------------|----------------------------|
// | 1  | the migrator's m_controlLock     | migrate and terminate: the  | 2, 7, 8; waits for         |
// |    |                                  | migration's fields, its     | migration passes and joins |
// |    |                                  | workers, the fence          | the workers                |
// | 2  | migration callback (host)        | -                           | any operation but migrate  |
// | 3  | the LRU lock (m_lru, re-entrant) | the LRU index               | 4, 5 (callback lookup), 7  |
// |    |                                  |                             | (guid2path), the pruner    |
// |    |                                  |                             | callback of an eviction    |
// | 4  | pruner callback (host), in an    | -                           | any segment operation (the |
// |    | eviction under 3, or with no     |                             | LRU lock again among       |
// |    | lock in a sweep or               |                             | them); not migrate, not    |
// |    | callPrunerCallback               |                             | init                       |
// | 5  | m_contextsLock                   | the registered contexts     | 5a                         |
// | 5a | a registration's callbacks' wait | its running-call count      | nothing (alone otherwise)  |
// |    | lock (PrunerCallbackCalls::lock) |                             |                            |
// | 6  | a segment lock (OpenSegmentInfo) | one segment's files'        | 6a, 7; one segment lock at |
// |    |                                  | writers                     | a time (others only tried) |
// | 6a | its transfer gate (shared)       | section transfers with 6    | -                          |
// |    |                                  | let go                      |                            |
// | 6b | its migration-copy gate          | a migration's copy of the   | 7                          |
// |    | (OpenSegmentInfo::migrationCopy) | file against a deletion     |                            |
// | 7  | m_volumesLock                    | the volume table, the       | 8                          |
// |    |                                  | free-space list             |                            |
// | 8  | the migrator's m_lock            | whether the callback was    | nothing                    |
// |    |                                  | called                      |                            |
// | -  | m_openSegmentsLock               | the open-segment table,     | alone                      |
// |    |                                  | descriptors                 |                            |
// clang-format on
//
// The members each lock guards are marked DC_GUARDED_BY, and clang's thread-safety
// build (scripts/thread-safety.sh) fails on a read or write of one without its lock.
//
// So: an operation on a segment takes and releases the LRU lock before it
// takes the segment lock; registerContext releases m_contextsLock before it
// takes m_volumesLock; the rescan (scanSegmentsIntoLru, at init or while the
// cache serves) copies the volume table under m_volumesLock and enters files
// into the LRU index without it; unregisterContext waits on 5a holding no
// cache lock (from within a pruner callback it holds what that callback's row
// holds, and it waits only for callbacks of other registrations; within an LRU
// eviction, which holds 3, it refuses to wait: EDEADLK). A migration
// worker holds one segment lock while it copies that file and takes the
// segment's transfer gate exclusively under it, then holds its migration-copy
// gate for the copy; a deletion while a migration runs takes only that gate
// (with no segment lock), after its open-segment entry; the worker that ends a
// migration takes m_volumesLock alone. A MigrationPass never blocks, so
// operations enter it under any lock; only migrate and the end of a migration
// wait for passes, holding no lock but m_controlLock. The fence's own mutex
// (the migrator's m_fence.m_wakeLock) is a leaf, below every row: a leaving pass
// takes it under whatever it holds, only to wake a drain, and takes nothing
// under it. The host calls migrate holding no segment lock.
//
// Host callbacks must not throw. One that does is caught where the cache calls
// it and logged at level -1: a pruner callback's exception counts as a refusal
// to prune, a migration callback's as the callback delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "diskcache/diskcacheMetrics.h"
#include "diskcache/diskcacheMigration.h"
#include "diskcache/diskcacheTypes.h"
#include "diskcache/diskcacheVersion.h"
#include "diskcache/diskcacheVolume.h"
#include "platform/export.h"
#include "platform/platform.h"
#include "support/config.h"
#include "support/perfCounters.h"

// The companions a cache holds behind this header (diskcacheCompanions.h, not installed):
// their layout may change without a change here. Declared outside the export brackets, so
// that they stay hidden whichever header a source file of the library includes first.
namespace ObjectStore {
struct DiskCacheCompanions;
class DiskCacheLeftovers;
class DiskCachePruner;
class DiskCacheStatusFile;
class DiskcacheLRU;
class OperationFigures;
class OperationScope;
struct SectionModify;
}  // namespace ObjectStore

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// The 136-byte header at the start of every segment file, read and written as
// one block. Little-endian on disk, which is this platform's byte order.
struct SegmentHeader {
    uint16_t magic;      // DISK_CACHE_MAGIC
    uint16_t version;    // DISK_CACHE_VERSION
    uint32_t reserved0;  // 0
    // Slot t: offset of the descriptor of the section of type t, 0 for none.
    uint64_t sectionOffset[MAX_SECTION_NUMBER + 1];
    uint64_t reserved[10];  // 0
};
static_assert(sizeof(SegmentHeader) == 136, "the segment header is 136 bytes on disk");

// Event counters. Each field is read without a lock by getCounters.
struct Stats {
    // All zero.
    Stats() { clear(); }
    // Sets every field to 0; nothing else resets them.
    void clear();
    std::atomic<uint64_t> lruHits;    // changed under the LRU lock
    std::atomic<uint64_t> lruMisses;  // changed under the LRU lock
    std::atomic<uint64_t> numPruned;  // changed by the pruner thread only
    KxAtomicU64_t delayMs;            // milliseconds writers were delayed ("DC.delayMs")
    KxAtomicU64_t errOutOfSpace;      // failures for want of space ("DC.errOutOfSpace")
    // placements' measurements of a volume that failed, the volume then
    // skipped ("DC.errVolumeUnmeasurable")
    KxAtomicU64_t errVolumeUnmeasurable;
};

class DiskCache;
class CacheRootLock;  // diskcache/diskcacheRootLock.h

// Holds one open of a segment in the open-segment table for its lifetime.
class AutoOpenSegment {
public:
    // Opens guid in cache's table (openSegment); cache must outlive it. Throws
    // std::bad_alloc when no entry can be made: the operations that use it turn
    // that into ENOMEM.
    AutoOpenSegment(DiskCache& cache, guid_t guid);
    // Closes the open; the segment lock must not be held by this thread any more.
    ~AutoOpenSegment();
    AutoOpenSegment(const AutoOpenSegment&) = delete;
    AutoOpenSegment& operator=(const AutoOpenSegment&) = delete;
    // The segment's entry, valid while this object lives; its lock is the segment lock.
    OpenSegmentInfo* getSegInfo();

private:
    SegmentHandle m_handle;
    DiskCache& m_cache;
};

// Reads the names in dir (all but "." and "..") onto the end of children, in
// directory order. 0 or the errno of opening it.
int readChildren(std::vector<std::string>& children, const std::string& dir);

// Flushes the file at path to stable storage. ENOENT when it does not exist, else the errno
// of the open or fsync that failed: ELOOP for a link at path, which is not followed, and
// EISDIR or ENXIO for what is no regular file, refused without waiting on it.
CZoError syncFname(const std::string& path);

// The disk cache. Construct one per host process and call init once, from one thread; then
// every public operation may be called from any number of threads. An operation on a segment
// returns a CZoError (FXErrorUtil::GetErrNo gives its errno), logs what failed, and leaves
// whatever earlier steps did in place: each comment below says what that is. No exception
// leaves a public operation: one raised inside (memory, a size no container can hold, a
// thread or lock the system refuses) is logged at level -1 and returned as ENOMEM, EFBIG or
// EAGAIN (EIO for any other), with every lock, open and file the operation held released;
// an operation that answers without an error returns false, 0, "" or nothing then.
///
/// @par Durability contract (power cuts)
/// A power cut, or a crash of the machine, may take:
/// - data that was never synced: a create, write, truncation or replace made without
///   sync and not followed by a successful syncSegment may be lost, whole or in part
///   (an unsynced write cut short may lose its own section, never another's: the
///   section may read as an error or, where the write grew it, with zeros in the
///   grown part, whose new length reached the disk before its bytes);
/// - deletions, recycling and moves that were not followed by a sync of their
///   directories: the segment may come back as it was before.
///
/// It never takes:
/// - a segment whose createSegment, writeSections or replaceSegment was called with
///   sync (or that has no sync flag but was followed by a successful syncSegment) and
///   returned success: after the cut it reads back as that call (or a later one) left it;
/// - volume_info or the migrate record: each is replaced whole and durably, so after a
///   cut it is the old file or the new one, never a mix, never empty;
/// - the switch of a finished migration: once the volume's new directory is in
///   volume_info, the copies it names are on disk.
///
/// And after any cut: init on the same root succeeds; no read returns bytes the
/// segment never held, but for those zeros of an unsynced growth (a damaged file is
/// refused with EIO, and so is a write into it);
/// and nothing the cut left (a ".temp" or copy file, an empty or short file at a
/// segment's path) keeps the guid from being created again. The cache's own leftovers
/// are removed after any stop that was not clean (see DiskCacheLeftovers).
class DiskCache {
public:
    // An empty cache: no thread runs and nothing is on disk until init.
    explicit DiskCache(PersistentVolumes persistentVolumes);
    // Stops the migration workers, then the pruner thread, then releases the
    // members. The host must have stopped calling the cache.
    ~DiskCache();
    DiskCache(const DiskCache&) = delete;
    DiskCache& operator=(const DiskCache&) = delete;

    // Creates the cache root, builds the volume table, starts the pruner (mode
    // random), sizes the LRU index (at least 5 entries), rescans the volumes
    // into it (mode lru) and hands the migration callback to the migrator. The
    // first failure ends it; what earlier steps set up stays. Called once: a
    // second call, after a success or a failure, is refused with EALREADY and
    // changes nothing (a host that retries makes a new DiskCache). Before the
    // volume table is built, init locks the root's LOCK file, held until the
    // cache is destroyed: a root that another cache holds, in this process or
    // another, fails init with EBUSY (see diskcacheRootLock.h). Watermarks
    // outside 0 to 100, or low above high, are stored as given with a warning.
    // Until the volume table is built, the segment operations, clearCache,
    // addVolume and migrate fail with EINVAL ("cache not initialised"). A
    // volume that is not an absolute path, or holds a line end or NUL, fails
    // init with EINVAL before anything is made in a volume, unless volume_info
    // already names it so (addVolume refuses it the same way).
    CZoError init(const std::string& cacheDir, const std::vector<std::string>& volumes, int highWM,
                  int lowWM, int alarmWM, uint64_t maxLruEntries, MigrationCB migrationCB,
                  PruningMode pruningMode);

    // ---- contexts and paths

    // Registers ctx.dir with ctx.prunerCallback, or counts one more registration of it (the
    // first callback stays). Sets ctx.vol when the table holds exactly one volume, and
    // ctx.registered. EINVAL, nothing registered, for a dir, or a nonprunableDir when
    // useNonPrunableDir is set, that is not one plain name: empty (dir only), ".", ".." or
    // holding '/' or NUL; or that is the volumes' own "recycle" directory.
    CZoError registerContext(DiskCacheContext& ctx);
    // Undoes one registration of ctx.dir; the last one also waits until the callback's running
    // calls have returned, after which no sweep or eviction calls it; ctx.registered is cleared
    // after that wait, so a running callback may read ctx. Called from within a call of ctx.dir's
    // own callback it cannot wait for that call and waits for none; from within another
    // context's callback it waits as from anywhere else, except within an LRU eviction's
    // callback, which holds the LRU lock that a running call may wait for: the last
    // registration of another context is refused there with EDEADLK (logged at level -1,
    // nothing changed), and the host unregisters it after the eviction.
    // ENOENT when ctx.dir is not registered, ctx then unchanged. Files stay.
    CZoError unregisterContext(DiskCacheContext& ctx);
    // Copies the callback registered for dir into cb (empty when it has none); ENOENT
    // ("Can't find [%s]") when dir is not registered, cb then unchanged. Logs nothing.
    CZoError findPrunerCallback(const std::string& dir, PrunerCallback& cb);
    // Calls the pruner callback of the context registered for dir, as the
    // pruner and LRU evictions do: ENOENT ("Can't find [%s]") when dir is not
    // registered; *called false when it has no callback; *pruned its result.
    // unregisterContext waits for the calls this makes, unless it is called
    // from within one of them. A callback that throws is logged (level -1) and
    // taken as a refusal: *pruned false.
    CZoError callPrunerCallback(const std::string& dir, const std::string& path, const guid_t& guid,
                                bool* called, bool* pruned);
    // An access hook for the host: true for every argument. The cache never calls it.
    bool checkAccess(const DiskCacheContext& ctx, const guid_t& guid, const unsigned int& mode,
                     void* const& handle);
    // The guid's hashed directories: "c0c1/c2c3" from its first four characters (one level
    // for 2 or 3 characters, "" for fewer). Never fails.
    std::string guid2dir(const std::string& guid);
    // The path of guid's file under topDir on volume vol: while vol migrates, where the file
    // is (destination first) or else where a new one goes; "" for a vol not in the table.
    // Checks nothing of the guid and never fails.
    std::string guid2path(const std::string& guid, VolIndex vol, const std::string& topDir);

    // ---- space accounting, watermarks and status. Every test reads the registry's byte
    // threshold of its watermark (DiskCacheLowWMBytes, ...), which replaces the percentage
    // when it is not 0; equal is not over. Safe from any thread.

    // Whether m_totalCacheUsed is above the low watermark's share of m_totalCache (or above
    // DiskCacheLowWMBytes when set); never fails, changes nothing.
    bool isOverLowWatermark();
    // Whether m_totalCacheUsed is above the high watermark's share of m_totalCache (or above
    // DiskCacheHighWMBytes when set); never fails, changes nothing.
    bool isOverHighWatermark();
    // Whether m_totalCacheUsed is above the alarm watermark's share of m_totalCache (or above
    // DiskCacheAlarmWMBytes when set); never fails, changes nothing.
    bool isOverAlarmWatermark();
    // Sleeps the calling writer up to one second while usage is above the high
    // watermark.
    void delayWriteToSegment();
    // Replaces the three watermarks, in percent of the capacity; the next test uses them.
    // Values outside 0 to 100, or low above high, are stored as given with a warning.
    // Always succeeds.
    CZoError updateWatermarks(int high, int low, int alarm);
    // The three watermarks in percent. Always succeeds.
    CZoError getCurrentWatermarks(int& high, int& low, int& alarm);
    // While outOfSpace is true, createSegment fails with ENOSPC without creating a file: for
    // tests of the host's handling of a full cache.
    void setOutOfSpace(bool outOfSpace);
    // Sets the status keys in map ("DC.PruningMode", "DC.HighWM", "DC.LowWM", "DC.AlarmWM",
    // "DC.TotalCache", "DC.UsedCache", "DC.SegmentsInCache" and the LRU's three), replacing
    // their old values. Takes no lock: each value is current, the set is no snapshot.
    void getStatus(std::map<std::string, std::string>& map);
    // Sets "DC.numPruned", "DC.delayMs" and "DC.errOutOfSpace" in map, without a lock.
    void getCounters(std::map<std::string, std::string>& map);
    // Sets "DC.LRUHits" and "DC.LRUMisses": the segment operations since the
    // cache started whose use found their segment in the LRU index, and those
    // that entered it anew. Apart from getCounters; give
    // both maps to formatPrometheusText for a metrics endpoint.
    void getLruCounters(std::map<std::string, std::string>& map);
    // Sets the operation figures since the cache started, apart from getCounters too; for
    // each operation kind K ("create", "replace", "write", "truncate", "read", "delete",
    // "recycle", "mark_dirty", "move_to_prunable", "sync"): "DC.Op.K.Calls", "DC.Op.K.Bytes"
    // (section bytes that calls which succeeded wrote or read; 0 for the kinds that move
    // none), "DC.Op.K.Failures.C" for each errno class C ("enoent", "enospc", "eio",
    // "einval", "other"); while the host times operations (g_object_store_enable_perf on, its
    // counter object active) the durations: "DC.Op.K.Le.B" the timed calls that took at most
    // B seconds (B from "0.00001" to "10"), "DC.Op.K.Timed" all timed calls and
    // "DC.Op.K.TimedNanos" their sum. Then "DC.LRUEvictionsOffered", "...Accepted" and
    // "...Refused" (LRU entries offered to the host's pruner callback, and its answers) and
    // "DC.LeftoversRemoved" (".temp" and copy files that start-up scans and sweeps removed),
    // and "DC.errVolumeUnmeasurable" (placements that could not measure a volume and went on
    // with the next). Without a lock: each figure is current, the set is no snapshot.
    void getOperationCounters(std::map<std::string, std::string>& map);

    // ---- segment header I/O, on a descriptor or stream the caller opened

    // Writes a fresh header (magic, version, no sections) at fd's current position; on
    // failure the errno (EIO for a write that stopped short), with the bytes written left.
    CZoError writeSegmentHeader(int fd);
    // The same through stream, buffered: the bytes reach the file when the stream is flushed.
    CZoError writeSegmentHeader(FILE* stream);
    // Reads the header at fd's current position into header and checks its magic and version:
    // EINVAL for a wrong one, the read's errno (EIO when the file ends first) for a short one.
    CZoError readSegmentHeader(SegmentHeader& header, int fd);
    // The same from offset 0 of stream, which it positions there first.
    CZoError readSegmentHeader(SegmentHeader& header, FILE* stream);
    // *found and *offset: whether header has a section of type, and its descriptor's offset.
    // EINVAL for a type outside 0..MAX_SECTION_NUMBER, with *found false.
    CZoError findSection(bool* found, uint64_t* offset, int type, const SegmentHeader& header);
    // The type and descriptor offset of the section stored last (-1 and 0 for none). Always
    // succeeds.
    CZoError findLastSection(int* type, uint64_t* offset, const SegmentHeader& header);

    // ---- open-segment table. An open enters the guid in the table (no file is opened): the
    // pruner leaves an open segment alone, and its writers share one segment lock.

    // Opens guid (or counts one more open) and sets handle to its entry. ENOMEM, handle
    // unchanged, when no entry can be made.
    CZoError openSegment(SegmentHandle& handle, guid_t guid);
    // Closes one open made through handle; the last close frees the entry, whose lock nobody
    // may hold then.
    void closeSegment(SegmentHandle handle);
    // Opens guid under a new descriptor for the host (1 to 4294967294, rising and wrapping,
    // skipping those in use); 0, with nothing opened, when every number is in use.
    unsigned int openSegment(guid_t guid);
    // Closes the open made under descriptor; an unknown one is logged and changes nothing.
    void closeSegment(unsigned int descriptor);
    // Whether guid is open in the table (a hint: it may open or close right after).
    bool IsSegmentOpened(guid_t guid);
    // The entry handle designates; valid while the caller's open lasts.
    OpenSegmentInfo* segInfoFromHandle(const SegmentHandle& handle);

    // ---- section primitives, on a descriptor the caller opened for writing
    // and whose segment lock it holds.

    // Places section at the end of the file after a room test on volume vol (ENOSPC when the
    // volume lacks len bytes, after one wait for the pruner in mode random); EINVAL for a len
    // of 0, above bufSize, or a type outside 0..5; EFBIG, nothing written, when the section's
    // data would start (after its off bytes of hole) past the size of vol's file system as
    // last measured: such a sparse file could never be read back whole. The data and
    // descriptor are written before the header slot, so a failed append leaves every stored section
    // readable.
    CZoError appendSection(int fd, VolIndex vol, const Section& section);
    // Writes section's bytes into the stored section whose descriptor is at
    // secOff and raises its length to at least off + len; lock is the segment
    // lock, held on entry and again on every return. It is let go of during the
    // data write only for a section that cannot change place or extent meanwhile
    // (one with another section after it, written within its length). Growing a
    // section that is not the last is refused with EINVAL before any byte is
    // written.
    CZoError modifySection(int fd, const Section& section, uint64_t secOff, KxCriticalSection& lock)
        DC_REQUIRES(lock);

    // ---- segment operations. Each refuses a guid that could name a path
    // outside its tree (empty, ".", "..", holding '/' or NUL, or hashing to a
    // ".." directory), or one of the cache's own file names (ending in ".temp",
    // or in ".copy." and six characters), or one longer than 243 bytes (the
    // names the cache derives from it must fit NAME_MAX), with EINVAL before it
    // touches the LRU index or a file. Those that take sections refuse, as early,
    // a section whose buf is null while bytes would pass through it (len for a
    // write, bufSize for a read) with EFAULT.
    // All but deleteSegment, doesSegmentExist and getSectionSize (and readSections
    // unless asked) first record the use in the LRU index, which can refuse it
    // (ENOSPC in mode lru when its oldest entry's callback declines); the entry
    // stays whatever fails after. An operation finds an existing segment on
    // ctx.vol only, and only as a regular file: what else lies at its path (a
    // directory, a FIFO, a socket, a device) is no segment, which the readers
    // and writers do not find (ENOENT), the deletions and moves leave, and a
    // create or replace may not take the place of (EISDIR for a directory,
    // ENXIO otherwise). No link below the volume directory is followed: one
    // where a directory or the segment's file should be is refused (ELOOP).

    // Creates guid's file, holding the sections in order, on the next volume with room (its
    // index left in ctx.vol, also on failure), under ctx.dir, or under nonprunableDir when
    // nonPrune and the context keeps override copies; sync fsyncs it; the last argument is
    // unused. ENOSPC when no volume has room (or setOutOfSpace is on), EEXIST when the file is
    // there, EFBIG for a section whose off would start it past the size of the volume's file
    // system (appendSection), the LRU's error, or the errno of a directory, write or sync
    // that failed. A failed
    // write leaves what it wrote at the path (not counted as a segment): delete it before
    // creating the guid again, which would fail with EEXIST.
    CZoError createSegment(DiskCacheContext& ctx, const guid_t& guid,
                           const std::vector<Section>& sections, bool sync, bool nonPrune, bool);
    // For each section in order, writes len bytes at off into the stored section of its type
    // (whose length only grows; only the file's last section may grow, EINVAL before any byte
    // is written for another) or appends the section when the segment has none of that type.
    // The file is the one force and the context choose (ForceDiskLoc), the override copy made
    // first where asked; sync fsyncs it. EINVAL for useNonPrunableDir without a nonprunableDir
    // (before the LRU), ENOENT for a missing segment, ENOSPC for an append to a full volume,
    // else the errno of what failed: sections before the failing one stay written, and the
    // used-space figure is moved only by a call that succeeds.
    CZoError writeSections(const DiskCacheContext& ctx, const guid_t& guid,
                           const std::vector<Section>& sections, bool sync, ForceDiskLoc force);
    // Copies (move false) or renames (move true) the ordinary file into the
    // context's nonprunable tree, holding the segment's open and lock. Success
    // also when there is nothing to do (no nonprunable tree, no ordinary file, a
    // copy already there). On failure the errno, the ordinary file as it was.
    CZoError copyOverrideSegment(const DiskCacheContext& ctx, const guid_t& guid, bool move);
    // The override copy's path when the context uses one and a regular file is
    // there, else the ordinary path; the copy's path also when the look at it
    // failed (it may be the current version); "" for an invalid guid.
    std::string getOverriddenSegment(const DiskCacheContext& ctx, const guid_t& guid);
    // Reads, into each section's buf, up to bufSize bytes of its stored section from off, and
    // sets its len to the bytes read; a type the segment lacks gets len 0 and err ENOENT (err
    // is never reset). Records the use only when updateLru. ENOENT for a missing segment,
    // EINVAL for a type outside 0..5 or a descriptor of another type, else the errno of a read
    // that failed; the sections before the failing one keep what they received. Takes no
    // lock: a writer's concurrent shrink shows up as a failed read.
    CZoError readSections(const DiskCacheContext& ctx, const guid_t& guid,
                          std::vector<Section>& sections, bool updateLru);
    // sections must be empty (EINVAL otherwise); receives every stored section in
    // file order, with its descriptor as stored. A descriptor the file does not hold
    // whole (an append cut short) ends the list, with success. ENOENT for a missing
    // segment, EIO for a section longer than its file, ENOMEM for one larger than this
    // machine's memory (no buffer is sized for it), else the errno of a read that
    // failed, sections then partly filled.
    CZoError readAllSections(const DiskCacheContext& ctx, const guid_t& guid,
                             std::vector<SectionV>& sections);
    // Resizes data to the stored length of the section of type and fills it. ENOENT (the
    // message naming type and guid) when the segment has no such section, data unchanged;
    // ENOENT for a missing segment; EINVAL for a type outside 0..5 or a descriptor of another
    // type; EIO for a length beyond the file; ENOMEM, data unchanged, for one larger than
    // this machine's memory; else the read's errno, data then resized.
    CZoError readCompleteSection(const DiskCacheContext& ctx, const guid_t& guid, int type,
                                 std::vector<unsigned char>& data);
    // The stored length of the section of type, into size; sub is not used, nor the LRU
    // index. ENOENT for a missing segment or section; EINVAL for a type outside 0..5, or for
    // a descriptor of another type (size set all the same); else the read's errno.
    CZoError getSectionSize(uint64_t& size, const DiskCacheContext& ctx, const guid_t& guid,
                            int type, int sub);
    // Sets the length of the section of type to size, with sub as its sub-type, cutting the
    // file there or extending it with zeros; the section must be the file's last (EEXIST,
    // nothing changed, for another), and a type the segment lacks is added at the end (nothing
    // for size 0). The file is chosen as writeSections does with FORCE_DISK_LOC_NONE. EINVAL
    // for a type outside 0..5 or useNonPrunableDir without a nonprunableDir, ENOENT for a
    // missing segment, else the errno of what failed, the section readable at its old or its
    // new length. Neither syncs nor moves the used-space figure.
    CZoError truncateSection(const DiskCacheContext& ctx, guid_t guid, int type, int sub,
                             uint64_t size);
    // Removes one segment file (both copies while its volume migrates) and takes
    // it off the counters. The errno of the stat or unlink that failed (ENOENT
    // when there is no file, or what is there is no regular file, which stays),
    // the counters then unchanged. Below a volume of the cache no link is followed.
    CZoError deleteSegmentInternal(const std::string& path);
    // Removes guid's ordinary file (unless nonPrun), then its override copy (where the context
    // keeps them, unless prun); RECYCLE_YES moves the files into the volume's recycle
    // directory instead, still counted. A missing file is no error, and the LRU entry stays.
    // EINVAL for useNonPrunableDir without a nonprunableDir; else the errno of a look or a
    // removal that failed: one at the ordinary file leaves the override copy, one at the copy
    // comes after the ordinary file is gone. Waits for no reader or writer; while a volume
    // migrates, for a worker's copy of guid's file in flight.
    CZoError deleteSegment(const DiskCacheContext& ctx, const guid_t& guid, bool nonPrun, bool prun,
                           Recycle recycle);
    // fsyncs guid's ordinary file and, where the context keeps them, its override copy.
    // Success when one exists and every one that exists synced; ENOENT when neither exists;
    // else the errno of the file that failed, the ordinary file's first.
    CZoError syncSegment(const DiskCacheContext& ctx, const guid_t& guid);
    // Whether guid's override copy (where the context keeps them) or its ordinary file exists
    // on ctx.vol, as a regular file; false for an invalid guid or a look that fails (logged).
    bool doesSegmentExist(const DiskCacheContext& ctx, const guid_t& guid);
    // Does nothing (segment files are sparse wherever an append leaves a hole); always
    // succeeds.
    CZoError setSparseFileAttribute(const DiskCacheContext& ctx, const guid_t& guid);
    // Pins guid against pruning: where the context keeps override copies, copies (move false)
    // or renames (move true) the ordinary file into nonprunableDir, as copyOverrideSegment
    // does; elsewhere it only records the use. EINVAL for useNonPrunableDir without a
    // nonprunableDir, the LRU's error, or the copy's, the files then as they were.
    CZoError markDirty(const DiskCacheContext& ctx, const guid_t& guid, bool move);
    // Unpins guid: renames its override copy over its ordinary path (an ordinary file there is
    // replaced), making the hashed directories if needed; success with nothing done without a
    // copy, or in a context without override copies. EINVAL as markDirty; the errno of a look,
    // a directory or the rename that failed, both files then as they were.
    CZoError moveToPrunable(const DiskCacheContext& ctx, const guid_t& guid);
    // Writes a whole new segment into "<path>.temp" and renames it over the
    // ordinary path; an override copy keeps its content, and nothing is synced.
    // ENOENT when the segment's hashed directory does not exist, the LRU's
    // error, or the errno of a write or the rename that failed: the segment is
    // then unchanged and the ".temp" file stays until the next replace.
    CZoError replaceSegment(const DiskCacheContext& ctx, const guid_t& guid,
                            const std::vector<Section>& sections);

    // ---- clearing and rescanning

    // Empties every volume directory (the directory itself and its recycle directory stay)
    // and measures the volumes again. EBUSY while a volume migrates; the errno of a tree that
    // cannot be listed or removed, the volumes before it already empty. Touches neither the
    // LRU index, nor the open segments, nor "DC.SegmentsInCache".
    CZoError clearCache();
    // Enters every file below each volume's top-level directories (and below a recorded
    // migration's destination) into the LRU index, as init does in mode lru; a top-level
    // directory that cannot be scanned is logged and passed. Safe while the cache serves,
    // evictions included: it walks the volume table as it was when the call began. The errno of a
    // volume directory or migrate record that cannot be read, what was entered then staying.
    CZoError scanSegmentsIntoLru();
    // Enters every file below dir, at any depth and each directory once, into the LRU index
    // as a segment of volume vol under topDir. 0, the errno of a directory that cannot be
    // listed or an entry that cannot be examined, or of the index's refusal.
    int scanDirForSegments(const std::string& dir, VolIndex vol, const std::string& topDir);

    // ---- volume administration, from any host thread while the cache serves.
    // Each holds m_volumesLock for its whole run. A directory is matched against
    // a volume's path byte for byte, the first in index order winning. A closed
    // or removed volume keeps its index and entry, so its segments stay
    // reachable; it only stops taking new ones.

    // Adds dir (or reopens its old entry, with its index), measures every active
    // volume again and saves volume_info when it is kept. EINVAL, nothing changed,
    // for a dir that is not absolute or holds a line end or NUL (unless the table
    // holds it so already). 0, an errno of
    // initVolumes, or the error of measuring dir's file system: a volume that
    // cannot be measured takes no segment (its entry stays, and adding it again
    // measures it again).
    int addVolume(const std::string& dir);
    // Closes dir to new segments and takes it out of the capacity at once; every
    // other volume becomes active again. 0, ENOENT for a directory not in the
    // table, or an errno of initVolumes.
    int removeVolume(const std::string& dir);
    // Empties the table and the free-space list; volume_info is left as it is.
    // Always 0.
    int removeAllVolumes();
    // Closes dir's volume to new segments; its segments stay readable. 0, or ENOENT (logged)
    // for a dir not in the table, which changes nothing.
    int disableNewSegments(const std::string& dir);
    // Opens dir's volume to new segments again, last in the rotation. 0, or ENOENT (logged)
    // for a dir not in the table, which changes nothing.
    int enableNewSegments(const std::string& dir);
    // Appends to stats a copy of every volume, in ascending index order, taken under
    // m_volumesLock; never fails.
    void getVolumeStats(std::vector<Volume>& stats);
    // Sets, for each volume of the table with index N, "DC.Vol.N.Path" (its directory),
    // "DC.Vol.N.Capacity", "DC.Vol.N.Free", "DC.Vol.N.Reserve" and "DC.Vol.N.Used" (bytes of
    // its file system at the last measurement: size, free, kept back from new segments, and
    // size less free, the space the cache counts as used), "DC.Vol.N.Allow" (1 while it takes
    // new segments), "DC.Vol.N.Migrating" (1 while it migrates), "DC.Vol.N.MeasureErrors"
    // (measurements of its file system that failed since start) and "DC.Vol.N.MeasureErrno"
    // (the last one's errno, 0 when it succeeded). Apart from getStatus, whose keys are fixed;
    // formatPrometheusText renders them. Never fails.
    void getVolumeStatus(std::map<std::string, std::string>& map);
    // The smallest index in the table, read under m_volumesLock; 0 when it is empty.
    VolIndex getFirstVolume();

    // ---- volume table; the caller holds m_volumesLock for the first four

    // Adds the volumes volume_info names to the table, skipping (and logging) lines that name
    // none. 0 also when there is no file; else the errno of reading it, the table unchanged.
    int loadVolumeInfo() DC_REQUIRES(m_volumesLock);
    // Writes the table to volume_info through a synced temporary file and a rename, so that
    // a crash leaves the old file or the new one whole. 0 or the errno, the old file kept.
    int saveVolumeInfo() DC_REQUIRES(m_volumesLock);
    // The entry whose path is dir byte for byte, the lowest index first; null for none. The
    // pointer is valid while the caller holds m_volumesLock.
    Volume* findDirInVolumes(const std::string& dir) DC_REQUIRES(m_volumesLock);
    // The indexes in the table, ascending; empty for an empty table. Never fails.
    std::list<VolIndex> getUsedVolIndex() DC_REQUIRES(m_volumesLock);
    // Makes volumes the active set (after loading volume_info when it is kept): each keeps its
    // index or gets the next free one, is measured and takes new segments; one that cannot be
    // measured stays in the table, unplaced. 0, or the errno of reading or saving volume_info,
    // or ENOSPC when no index is left (directories before it placed, nothing saved).
    int initVolumes(const std::vector<std::string>& volumes);
    // Measures every allowed volume and sets the used and total figures from their file
    // systems; a volume that cannot be measured is logged and left out. Always 0.
    int refreshCacheUtilizationData();
    // The next volume in rotation whose free space is at least its reserve, measured as it is
    // tried (with m_volumesLock let go: only taking a volume off the cursor and storing its
    // figure hold it); 0 when none has room or none takes new segments. A volume that cannot
    // be measured is skipped for this call (logged at level 4, once a minute at most, and
    // counted in "DC.errVolumeUnmeasurable"), and the next one tried.
    VolIndex getNextVolWithSpace();

    // ---- constant after init
    std::string m_cacheDir;                 // the cache root, holding volume_info and migrate
    PersistentVolumes m_persistentVolumes;  // whether the table is kept in volume_info
    PruningMode m_pruningMode;              // how usage is kept down

    // ---- written by the host, read by any thread without a lock
    std::atomic<int32_t> m_highWM;   // the high watermark, % of m_totalCache
    std::atomic<int32_t> m_lowWM;    // the low watermark, % of m_totalCache
    std::atomic<int32_t> m_alarmWM;  // the alarm watermark, % of m_totalCache

    // ---- atomic
    Stats m_stats;                    // event counters (getCounters)
    KxAtomicU64_t m_totalCacheUsed;   // bytes used by segment files (an estimate)
    KxAtomicU64_t m_totalCache;       // capacity of the allowed volumes
    KxAtomicU64_t m_segmentsInCache;  // created minus deleted since construction

    // ---- guarded by m_contextsLock
    std::map<std::string, DiskCacheContextInternal> m_contexts
        DC_GUARDED_BY(m_contextsLock);  // the registered directories
    // Every name a registration since init gave as its nonprunable tree: the
    // rescan leaves such a tree out of the LRU index, unless a registered
    // context has it as its dir.
    std::set<std::string> m_nonprunableTrees DC_GUARDED_BY(m_contextsLock);
    KxCriticalSection m_contextsLock;  // guards m_contexts, m_nonprunableTrees

    // ---- guarded by m_openSegmentsLock
    std::map<guid_t, std::unique_ptr<OpenSegmentInfo>> m_openSegments
        DC_GUARDED_BY(m_openSegmentsLock);  // the open segments, and each one's refCount
    KxCriticalSection m_openSegmentsLock;   // guards the table, descriptors and counts
    // the host's descriptors and their opens
    std::map<uint32_t, SegmentHandle> m_descriptors DC_GUARDED_BY(m_openSegmentsLock);
    uint32_t m_nextDescriptor DC_GUARDED_BY(m_openSegmentsLock);  // the next descriptor to try

    // ---- guarded by m_volumesLock
    std::map<VolIndex, Volume> m_volumes DC_GUARDED_BY(m_volumesLock);  // the volume table
    // volumes that take new segments, in placement order
    FreeSpaceList m_freeSpaceList DC_GUARDED_BY(m_volumesLock);
    // the volume placement tries next
    FreeSpaceList::iterator m_freeListCursor DC_GUARDED_BY(m_volumesLock);
    // what volume_info named when loadVolumeInfo last read it; none when it
    // was missing or unreadable
    std::optional<std::map<VolIndex, std::string>> m_volumeInfoHeld DC_GUARDED_BY(m_volumesLock);
    // whether that volume_info also held lines it could not read
    bool m_volumeInfoHadBadLines DC_GUARDED_BY(m_volumesLock) = false;
    // when placement last logged a failed measurement of each volume
    std::map<VolIndex, std::chrono::steady_clock::time_point> m_unmeasurableReported
        DC_GUARDED_BY(m_volumesLock);
    // guards m_volumes, m_freeSpaceList, m_freeListCursor, m_volumeInfoHeld(HadBadLines),
    // m_unmeasurableReported
    KxCriticalSection m_volumesLock;

    std::atomic<bool> m_outOfSpaceMode;  // set by setOutOfSpace

    // ---- set by init on the host's one thread, read by every operation
    std::atomic<bool> m_initCalled{false};  // a second init is refused
    std::atomic<bool> m_ready{false};       // root and volume table set up: operations may run

    // ---- companions, each with its own synchronisation. They live in one block,
    // made by the constructor after every member above and released before them;
    // the references below name its parts. A new companion is a part of that
    // block and changes nothing here but, when the host calls it, a reference.
    std::unique_ptr<DiskCacheCompanions> m_companions;  // the block (diskcacheCompanions.h)
    OperationFigures& m_operations;  // calls, failures, bytes, durations (getOperationCounters)
    DiskCachePruner& m_pruner;       // the pruner thread of mode random
    DiskcacheLRU& m_lru;             // the index of recently used segments
    // Moves a volume while the cache serves: the host calls m_migrator.migrate(vol, src, dst).
    DiskCacheMigration m_migrator;
    // Held from init to the end of the destructor: one cache per root.
    CacheRootLock& m_rootLock;
    // Written at init, by its own thread while the cache runs and by the
    // destructor; released before the lock is.
    DiskCacheStatusFile& m_statusFile;
    // Removes what a run that did not stop cleanly left in the volumes; its
    // thread is joined before the lock is released.
    DiskCacheLeftovers& m_leftovers;

private:
    // The bodies of the counted operations: each public one counts its call in
    // m_operations around the body with its name and arguments and the scope.
    CZoError createSegment(DiskCacheContext& ctx, const guid_t& guid,
                           const std::vector<Section>& sections, bool sync, bool nonPrune, bool,
                           OperationScope&);
    CZoError replaceSegment(const DiskCacheContext& ctx, const guid_t& guid,
                            const std::vector<Section>& sections, OperationScope&);
    CZoError writeSections(const DiskCacheContext& ctx, const guid_t& guid,
                           const std::vector<Section>& sections, bool sync, ForceDiskLoc force,
                           OperationScope&);
    CZoError truncateSection(const DiskCacheContext& ctx, guid_t guid, int type, int sub,
                             uint64_t size, OperationScope&);
    CZoError readSections(const DiskCacheContext& ctx, const guid_t& guid,
                          std::vector<Section>& sections, bool updateLru, OperationScope&);
    CZoError readAllSections(const DiskCacheContext& ctx, const guid_t& guid,
                             std::vector<SectionV>& sections, OperationScope&);
    CZoError readCompleteSection(const DiskCacheContext& ctx, const guid_t& guid, int type,
                                 std::vector<unsigned char>& data, OperationScope&);
    CZoError deleteSegment(const DiskCacheContext& ctx, const guid_t& guid, bool nonPrun, bool prun,
                           Recycle recycle, OperationScope&);
    CZoError syncSegment(const DiskCacheContext& ctx, const guid_t& guid, OperationScope&);
    CZoError markDirty(const DiskCacheContext& ctx, const guid_t& guid, bool move, OperationScope&);
    CZoError moveToPrunable(const DiskCacheContext& ctx, const guid_t& guid, OperationScope&);
    // The body of modifySection, as how asks (see SectionModify). Left out of
    // the analysis, which cannot follow a lock let go and taken again in the
    // middle of a function; its callers are checked (DC_REQUIRES), and it holds
    // lock again on every return.
    CZoError modifySection(int fd, const Section& section, uint64_t secOff, KxCriticalSection& lock,
                           const SectionModify& how) DC_REQUIRES(lock) DC_NO_THREAD_SAFETY_ANALYSIS;
    // copyOverrideSegment for a caller that holds segment's open and its lock.
    CZoError copyOverrideSegment(const DiskCacheContext& ctx, const guid_t& guid, bool move,
                                 OpenSegmentInfo& segment);
    // Logs and counts a failed write of a section's length (or of the file length
    // behind it) and returns the error. Logs under function, the caller's
    // __PRETTY_FUNCTION__.
    CZoError lengthWriteFailed(const char* function, int fd, int err);
    // Puts v at the end of the free-space list; m_volumesLock held.
    void appendToFreeList(Volume& v) DC_REQUIRES(m_volumesLock);
    // Takes v out of the free-space list; m_volumesLock held.
    void removeFromFreeList(Volume& v) DC_REQUIRES(m_volumesLock);
};

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
