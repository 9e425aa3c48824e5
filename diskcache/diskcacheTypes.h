// The value types, enumerations and constants of the cache's interface. Plain
// structures with public fields; the host fills them and passes them to the
// DiskCache operations. No synchronisation of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/kxLock.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// One entry of the open-segment table: the opens not yet closed and the
// segment lock that serialises the writers of one segment. Counts are guarded
// by the table's lock; the entry lives while refCount is at least 1.
struct OpenSegmentInfo {
    // The entry of a first open.
    OpenSegmentInfo() : refCount(1) {}
    int32_t refCount;        // opens not yet closed
    KxCriticalSection lock;  // the segment lock: one writer of this segment's files at a time
    // Held shared by a write while it transfers section bytes with the segment
    // lock let go; taken exclusive, with the segment lock held, by whoever must
    // see the file with no such transfer in flight (an override copy).
    std::shared_mutex transfers;
    // Held by a migration's copy of this segment's file to the other side (with
    // the segment lock) and by a deletion while a migration runs (which takes no
    // segment lock), so that a copy never lands after the deletion has looked
    // at both sides: the copy's own later check of its source would remove it,
    // but a kill before that check would leave the deleted segment at the
    // destination. Only m_volumesLock is taken under it, briefly. A deletion
    // takes it through MigratingDelete (diskcacheMigratingDelete.h).
    std::mutex migrationCopy;
};

// A segment's name, which is also its file name.
typedef std::string guid_t;
// An index in the volume table: 1 to 65535, 0 for no volume.
typedef uint16_t VolIndex;
// A position in the open-segment table, valid from openSegment until its close.
typedef std::map<guid_t, std::unique_ptr<OpenSegmentInfo>>::iterator SegmentHandle;

// Called at most once per migration: (error, source directory, destination),
// on a migration worker or the thread that calls migrate. It must not throw: an
// exception is caught, logged at level -1 and the call counts as delivered.
typedef void (*MigrationCB)(int, const std::string&, const std::string&);
// The host's handler that prunes one segment: (context directory, segment file
// path, guid). True means the segment was pruned. It must not throw: an
// exception is caught where the cache calls it (the pruner thread's sweep, an
// LRU eviction inside the operation that needed room, callPrunerCallback),
// logged at level -1 and taken as a refusal (false).
typedef std::function<bool(const std::string&, const std::string&, const std::string&)>
    PrunerCallback;

// A section's descriptor; also its 16-byte on-disk form, in this order.
struct SectionDesc {
    SectionDesc() : type(0), sub(0), len(0) {}
    int32_t type;  // 0 to MAX_SECTION_NUMBER; the index of its header slot
    int32_t sub;   // the host's sub-type
    uint64_t len;  // data length in bytes
};
static_assert(sizeof(SectionDesc) == 16, "the descriptor is stored as 16 bytes");

// One section handed to or filled by an operation. The cache never owns buf.
struct Section : SectionDesc {
    Section() : off(0), buf(nullptr), bufSize(0), err(0) {}
    uint64_t off;        // where in the section's data the transfer starts
    unsigned char* buf;  // source of a write, target of a read
    uint64_t bufSize;    // bytes available at buf
    int32_t err;         // per-section result of readSections: 0 or ENOENT
};

// A section whose bytes the cache allocates.
struct SectionV : SectionDesc {
    // A zero descriptor and no bytes.
    SectionV() = default;
    // Copies other's descriptor and takes its bytes, leaving other's data empty.
    SectionV(SectionV&& other) noexcept : SectionDesc(other), data(std::move(other.data)) {}
    // A copy of other's descriptor and bytes.
    SectionV(const SectionV&) = default;
    // Copies other's descriptor and bytes.
    SectionV& operator=(const SectionV&) = default;
    // Copies other's descriptor and takes its bytes.
    SectionV& operator=(SectionV&&) = default;
    std::vector<unsigned char> data;  // the section's bytes: len of them after a read
};

// The caller's context. The host owns and fills it (the cache defines no
// constructor for it) and passes it to every segment operation.
struct DiskCacheContext {
    std::string dir;                // top-level directory in every volume (prunable)
    std::string nonprunableDir;     // second top-level directory: override copies
    bool useNonPrunableDir;         // override copies in nonprunableDir are read and written
    bool moveOnWrite;               // writeSections first copies the segment into nonprunableDir
    PrunerCallback prunerCallback;  // stored when dir is first registered
    VolIndex vol;                   // the volume an operation works on
    bool registered;                // set by register/unregister; never read by the cache
};

// The calls of one registration's pruner callback now running, which the
// registration's end waits for: once unregisterContext has returned, the host
// may free whatever its callback uses.
struct PrunerCallbackCalls {
    std::mutex lock;               // guards running
    std::condition_variable idle;  // signalled when running drops to 0
    int running = 0;               // calls now running
};

// The cache's record of one registered directory.
struct DiskCacheContextInternal {
    // No callback, a count of 0 for registerContext to raise, no calls running.
    DiskCacheContextInternal() : refCount(0), calls(std::make_shared<PrunerCallbackCalls>()) {}
    PrunerCallback prunerCallback;  // the callback of the first registration
    int32_t refCount;               // registrations not yet undone
    // The callback's running calls; shared, so that a call outlives an erased record.
    std::shared_ptr<PrunerCallbackCalls> calls;
};

// Whether the volume table is kept in the cache root's volume_info; fixed at construction.
// Any value but 1 acts as VOLUMES_NOT_PERSISTENT.
enum PersistentVolumes : int32_t {
    VOLUMES_NOT_PERSISTENT = 0,  // the table is built from init's volume list alone
    VOLUMES_PERSISTENT = 1       // also loaded from and saved to volume_info
};
// How usage is kept under the watermarks, chosen at init.
enum PruningMode : int32_t {
    PRUNING_RANDOM = 0,  // a pruner thread sweeps the contexts' trees; status "random"
    PRUNING_LRU = 1      // a full LRU index evicts its oldest entry; status "lru"
};
// Which of a segment's two files writeSections writes, where the context keeps override
// copies. Any value but 1 and 2 acts as FORCE_DISK_LOC_NONE.
enum ForceDiskLoc : int32_t {
    FORCE_DISK_LOC_NONE = 0,         // as the context's moveOnWrite says
    FORCE_DISK_LOC_NONPRUNABLE = 1,  // the override copy, made first if there is none
    FORCE_DISK_LOC_PRUNABLE = 2      // the ordinary file, even when an override copy exists
};
// What deleteSegment does with the files. Any value but 1 acts as RECYCLE_NO.
enum Recycle : int32_t {
    RECYCLE_NO = 0,  // unlinks them
    RECYCLE_YES = 1  // moves them into the volume's recycle directory
};

constexpr uint16_t DISK_CACHE_MAGIC = 0xDCDC;  // the first field of every segment header
constexpr uint16_t DISK_CACHE_VERSION = 1;     // the format version in every segment header
constexpr int MAX_SECTION_NUMBER = 5;          // types 0 to 5: six per segment
constexpr int NUM_DIR_LEVELS = 2;              // hashed directory levels above a segment file
constexpr int NUM_CHARS_PER_DIR_LEVEL = 2;     // guid characters that name one level
// The length of a full guid. The three guid lengths are published for the host; the
// cache never compares a guid's length with them.
constexpr int GUID_CHAR_SIZE = 44;
constexpr int GUID_CHAR_SIZE_EXTENT = 40;    // an extent's guid
constexpr int GUID_CHAR_SIZE_MIN = 32;       // the shortest guid
extern const char* const RECYCLE_DIR;        // "recycle"
extern const char* const VOLUME_INFO_FNAME;  // "volume_info"
extern const char* const MIGRATE_FILE;       // "migrate"
// "status.prom", in the cache root: the cache's figures in the Prometheus text format.
extern const char* const STATUS_FNAME;
// "status.prom.tmp": where each new version is written before it is renamed over STATUS_FNAME.
extern const char* const STATUS_TEMP_FNAME;
constexpr float RESERVE_PERCENTAGE = 5.0f;  // share of a volume kept free of new segments
constexpr int NUM_THREADS = 4;              // worker threads of a migration

// Sets map[prefix + key] to the decimal text of value, replacing what was there.
void pushStat(std::map<std::string, std::string>& map, const std::string& key, unsigned long value,
              const std::string& prefix);
// Sets map[prefix + key] to value, replacing what was there.
void pushStat(std::map<std::string, std::string>& map, const std::string& key,
              const std::string& value, const std::string& prefix);

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
