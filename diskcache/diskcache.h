// The cache: one DiskCache per host process, used from any number of host
// threads once init has returned. Including this header gives a host every
// type of the cache and of the platform layer it is built on.
//
// Lock order, where locks nest:
//   - an operation on a segment takes and releases the LRU lock before it takes
//     the segment lock; a segment lock may be held while m_volumesLock is taken;
//   - an LRU eviction, holding the LRU lock, takes and releases m_contextsLock
//     and then m_volumesLock; the start-up rescan holds m_volumesLock while it
//     takes the LRU lock (before other threads use the cache);
//   - registerContext releases m_contextsLock before it takes m_volumesLock;
//   - m_openSegmentsLock is never held together with another lock;
//   - a pruner callback runs holding no cache lock but, in an LRU eviction, the
//     LRU lock; unregisterContext waits for its context's running callbacks
//     holding no cache lock;
//   - a migration worker holds one segment lock while it copies that file, and
//     takes the segment's transfer gate exclusively under it; the worker that
//     ends a migration takes m_volumesLock alone. A MigrationPass never blocks,
//     so operations enter it under any lock; only migrate and the end of a
//     migration wait for passes, holding no cache lock. The host calls migrate
//     holding no segment lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "diskcache/diskcacheLru.h"
#include "diskcache/diskcacheMetrics.h"
#include "diskcache/diskcacheMigrator.h"
#include "diskcache/diskcachePruner.h"
#include "diskcache/diskcacheRootLock.h"
#include "diskcache/diskcacheStatusFile.h"
#include "diskcache/diskcacheTypes.h"
#include "diskcache/diskcacheVolume.h"
#include "platform/platform.h"
#include "support/config.h"
#include "support/perfCounters.h"

namespace ObjectStore {

// The 136-byte header at the start of every segment file, read and written as
// one block. Little-endian on disk, which is this platform's byte order.
struct SegmentHeader {
    uint16_t magic;
    uint16_t version;
    uint32_t reserved0;
    // Slot t: offset of the descriptor of the section of type t, 0 for none.
    uint64_t sectionOffset[MAX_SECTION_NUMBER + 1];
    uint64_t reserved[10];
};
static_assert(sizeof(SegmentHeader) == 136, "the segment header is 136 bytes on disk");

// Event counters. Each field is read without a lock by getCounters.
struct Stats {
    Stats() { clear(); }
    void clear();
    std::atomic<uint64_t> lruHits;    // changed under the LRU lock
    std::atomic<uint64_t> lruMisses;  // changed under the LRU lock
    std::atomic<uint64_t> numPruned;  // changed by the pruner thread only
    KxAtomicU64_t delayMs;
    KxAtomicU64_t errOutOfSpace;
};

class DiskCache;

// Holds one open of a segment in the open-segment table for its lifetime.
class AutoOpenSegment {
public:
    AutoOpenSegment(DiskCache& cache, guid_t guid);
    ~AutoOpenSegment();
    AutoOpenSegment(const AutoOpenSegment&) = delete;
    AutoOpenSegment& operator=(const AutoOpenSegment&) = delete;
    OpenSegmentInfo* getSegInfo();

private:
    SegmentHandle m_handle;
    DiskCache& m_cache;
};

// Reads the names in dir (all but "." and "..") onto the end of children, in
// directory order. 0 or the errno of opening it.
int readChildren(std::vector<std::string>& children, const std::string& dir);

// Flushes the file at path to stable storage. ENOENT when it does not exist.
CZoError syncFname(const std::string& path);

class DiskCache {
public:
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
    // addVolume and migrate fail with EINVAL ("cache not initialised").
    CZoError init(const std::string& cacheDir, const std::vector<std::string>& volumes, int highWM,
                  int lowWM, int alarmWM, uint64_t maxLruEntries, MigrationCB migrationCB,
                  PruningMode pruningMode);

    // ---- contexts and paths
    CZoError registerContext(DiskCacheContext& ctx);
    CZoError unregisterContext(DiskCacheContext& ctx);
    CZoError findPrunerCallback(const std::string& dir, PrunerCallback& cb);
    // Calls the pruner callback of the context registered for dir, as the
    // pruner and LRU evictions do: ENOENT ("Can't find [%s]") when dir is not
    // registered; *called false when it has no callback; *pruned its result.
    // unregisterContext waits for the calls this makes, unless it is called
    // from within one of them.
    CZoError callPrunerCallback(const std::string& dir, const std::string& path, const guid_t& guid,
                                bool* called, bool* pruned);
    bool checkAccess(const DiskCacheContext& ctx, const guid_t& guid, const unsigned int& mode,
                     void* const& handle);
    std::string guid2dir(const std::string& guid);
    std::string guid2path(const std::string& guid, VolIndex vol, const std::string& topDir);

    // ---- space accounting, watermarks and status
    bool isOverLowWatermark();
    bool isOverHighWatermark();
    bool isOverAlarmWatermark();
    // Sleeps the calling writer up to one second while usage is above the high
    // watermark.
    void delayWriteToSegment();
    // Stores the three percentages; values outside 0 to 100, or low above high,
    // are stored as given with a warning. Always success.
    CZoError updateWatermarks(int high, int low, int alarm);
    CZoError getCurrentWatermarks(int& high, int& low, int& alarm);
    void setOutOfSpace(bool outOfSpace);
    void getStatus(std::map<std::string, std::string>& map);
    void getCounters(std::map<std::string, std::string>& map);
    // Sets "DC.LRUHits" and "DC.LRUMisses": the segment operations since the
    // cache started whose use found their segment in the LRU index, and those
    // that entered it anew. Apart from getCounters, whose keys are fixed; give
    // both maps to formatPrometheusText for a metrics endpoint.
    void getLruCounters(std::map<std::string, std::string>& map);

    // ---- segment header I/O, on a descriptor or stream the caller opened
    CZoError writeSegmentHeader(int fd);
    CZoError writeSegmentHeader(FILE* stream);
    CZoError readSegmentHeader(SegmentHeader& header, int fd);
    CZoError readSegmentHeader(SegmentHeader& header, FILE* stream);
    CZoError findSection(bool* found, uint64_t* offset, int type, const SegmentHeader& header);
    CZoError findLastSection(int* type, uint64_t* offset, const SegmentHeader& header);

    // ---- open-segment table
    CZoError openSegment(SegmentHandle& handle, guid_t guid);
    void closeSegment(SegmentHandle handle);
    // A new descriptor (1 to 4294967294) for the host, 0 on failure.
    unsigned int openSegment(guid_t guid);
    void closeSegment(unsigned int descriptor);
    bool IsSegmentOpened(guid_t guid);
    OpenSegmentInfo* segInfoFromHandle(const SegmentHandle& handle);

    // ---- section primitives, on a descriptor the caller opened for writing
    // and whose segment lock it holds. appendSection places the section at the
    // end of the file after a room test on volume vol (ENOSPC when the volume
    // lacks len bytes, after one wait for the pruner in mode random). The data
    // and descriptor are written before the header slot, so a failed append
    // leaves every stored section readable.
    CZoError appendSection(int fd, VolIndex vol, const Section& section);
    // Writes section's bytes into the stored section whose descriptor is at
    // secOff and raises its length to at least off + len; lock is the segment
    // lock, held on entry and again on every return. It is let go of during the
    // data write only for a section that cannot change place or extent meanwhile
    // (one with another section after it, written within its length). Growing a
    // section that is not the last is refused with EINVAL before any byte is
    // written.
    CZoError modifySection(int fd, const Section& section, uint64_t secOff,
                           KxCriticalSection& lock);

    // ---- segment operations. Each refuses a guid that could name a path
    // outside its tree (empty, ".", "..", holding '/' or NUL, or hashing to a
    // ".." directory) with EINVAL before it touches the LRU index or a file.
    CZoError createSegment(DiskCacheContext& ctx, const guid_t& guid,
                           const std::vector<Section>& sections, bool sync, bool nonPrune, bool);
    CZoError writeSections(const DiskCacheContext& ctx, const guid_t& guid,
                           const std::vector<Section>& sections, bool sync, ForceDiskLoc force);
    // Copies (move false) or renames (move true) the ordinary file into the
    // context's nonprunable tree, holding the segment's open and lock. Success
    // also when there is nothing to do.
    CZoError copyOverrideSegment(const DiskCacheContext& ctx, const guid_t& guid, bool move);
    // The override copy's path when the context uses one and it exists, else the
    // ordinary path; "" for an invalid guid.
    std::string getOverriddenSegment(const DiskCacheContext& ctx, const guid_t& guid);
    CZoError readSections(const DiskCacheContext& ctx, const guid_t& guid,
                          std::vector<Section>& sections, bool updateLru);
    // sections must be empty; receives every stored section in file order.
    CZoError readAllSections(const DiskCacheContext& ctx, const guid_t& guid,
                             std::vector<SectionV>& sections);
    CZoError readCompleteSection(const DiskCacheContext& ctx, const guid_t& guid, int type,
                                 std::vector<unsigned char>& data);
    CZoError getSectionSize(uint64_t& size, const DiskCacheContext& ctx, const guid_t& guid,
                            int type, int sub);
    // Sets the length of the last section (or adds a missing one at the end).
    CZoError truncateSection(const DiskCacheContext& ctx, guid_t guid, int type, int sub,
                             uint64_t size);
    // Removes one segment file and takes it off the counters.
    CZoError deleteSegmentInternal(const std::string& path);
    // nonPrun: the override copy only; prun: the ordinary file only; neither:
    // both. RECYCLE_YES moves the files to the volume's recycle directory.
    CZoError deleteSegment(const DiskCacheContext& ctx, const guid_t& guid, bool nonPrun, bool prun,
                           Recycle recycle);
    CZoError syncSegment(const DiskCacheContext& ctx, const guid_t& guid);
    bool doesSegmentExist(const DiskCacheContext& ctx, const guid_t& guid);
    CZoError setSparseFileAttribute(const DiskCacheContext& ctx, const guid_t& guid);
    CZoError markDirty(const DiskCacheContext& ctx, const guid_t& guid, bool move);
    CZoError moveToPrunable(const DiskCacheContext& ctx, const guid_t& guid);
    // Writes a whole new segment into "<path>.temp" and renames it over the
    // ordinary path.
    CZoError replaceSegment(const DiskCacheContext& ctx, const guid_t& guid,
                            const std::vector<Section>& sections);

    // ---- clearing and rescanning
    CZoError clearCache();
    CZoError scanSegmentsIntoLru();
    int scanDirForSegments(const std::string& dir, VolIndex vol, const std::string& topDir);

    // ---- volume administration, from any host thread while the cache serves.
    // Each holds m_volumesLock for its whole run. A directory is matched against
    // a volume's path byte for byte, the first in index order winning. A closed
    // or removed volume keeps its index and entry, so its segments stay
    // reachable; it only stops taking new ones.
    // 0, an errno of initVolumes, or the error of measuring dir's file system:
    // a volume that cannot be measured takes no segment (its entry stays, and
    // adding it again measures it again).
    int addVolume(const std::string& dir);
    // 0, ENOENT for a directory not in the table, or an errno of initVolumes.
    int removeVolume(const std::string& dir);
    // Empties the table and the free-space list; volume_info is left as it is.
    // Always 0.
    int removeAllVolumes();
    // 0 or ENOENT.
    int disableNewSegments(const std::string& dir);
    int enableNewSegments(const std::string& dir);
    // Appends a copy of every volume, in ascending index order.
    void getVolumeStats(std::vector<Volume>& stats);
    // The smallest index in the table, 0 when it is empty.
    VolIndex getFirstVolume();

    // ---- volume table; the caller holds m_volumesLock for the first four
    int loadVolumeInfo();
    int saveVolumeInfo();
    Volume* findDirInVolumes(const std::string& dir);
    std::list<VolIndex> getUsedVolIndex();
    int initVolumes(const std::vector<std::string>& volumes);
    int refreshCacheUtilizationData();
    VolIndex getNextVolWithSpace();

    // ---- constant after init
    std::string m_cacheDir;
    PersistentVolumes m_persistentVolumes;
    PruningMode m_pruningMode;

    // ---- written by the host, read by any thread without a lock
    std::atomic<int32_t> m_highWM;
    std::atomic<int32_t> m_lowWM;
    std::atomic<int32_t> m_alarmWM;

    // ---- atomic
    Stats m_stats;
    KxAtomicU64_t m_totalCacheUsed;   // bytes used by segment files (an estimate)
    KxAtomicU64_t m_totalCache;       // capacity of the allowed volumes
    KxAtomicU64_t m_segmentsInCache;  // created minus deleted since construction

    // ---- guarded by m_contextsLock
    std::map<std::string, DiskCacheContextInternal> m_contexts;
    KxCriticalSection m_contextsLock;

    // ---- guarded by m_openSegmentsLock
    std::map<guid_t, std::unique_ptr<OpenSegmentInfo>> m_openSegments;
    KxCriticalSection m_openSegmentsLock;  // guards the table, descriptors and counts
    std::map<uint32_t, SegmentHandle> m_descriptors;
    uint32_t m_nextDescriptor;

    // ---- guarded by m_volumesLock
    std::map<VolIndex, Volume> m_volumes;
    FreeSpaceList m_freeSpaceList;  // volumes that take new segments, in placement order
    FreeSpaceList::iterator m_freeListCursor;
    KxCriticalSection m_volumesLock;  // guards m_volumes, m_freeSpaceList, m_freeListCursor

    // ---- companions, each with its own synchronisation
    DiskCachePruner m_pruner;
    DiskcacheLRU m_lru;
    DiskCacheMigrator m_migrator;

    std::atomic<bool> m_outOfSpaceMode;

    // ---- set by init on the host's one thread, read by every operation
    std::atomic<bool> m_initCalled{false};  // a second init is refused
    std::atomic<bool> m_ready{false};       // root and volume table set up: operations may run
    // Held from init to the end of the destructor: one cache per root.
    CacheRootLock m_rootLock;
    // Written at init, by its own thread while the cache runs and by the
    // destructor; declared after the lock, so that it is gone before the lock is
    // released.
    DiskCacheStatusFile m_statusFile{*this};

private:
    // The body of modifySection. last: the section is the file's last, from a
    // header the caller read under the lock. release: the data transfer may run
    // with lock let go (never for the last section), holding gate (if any)
    // shared so that an override copy can wait for it.
    CZoError modifySection(int fd, const Section& section, uint64_t secOff, KxCriticalSection& lock,
                           bool last, bool release, std::shared_mutex* gate, const char* path);
    // copyOverrideSegment for a caller that holds segment's open and its lock.
    CZoError copyOverrideSegment(const DiskCacheContext& ctx, const guid_t& guid, bool move,
                                 OpenSegmentInfo& segment);
    // Logs and counts a failed write of a section's length (or of the file length
    // behind it) and returns the error. Logs under function, the caller's
    // __PRETTY_FUNCTION__.
    CZoError lengthWriteFailed(const char* function, int fd, int err);
    // Puts v at the end of the free-space list; m_volumesLock held.
    void appendToFreeList(Volume& v);
    void removeFromFreeList(Volume& v);
};

}  // namespace ObjectStore
