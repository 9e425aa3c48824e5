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

#include "platform/kxLock.h"

namespace ObjectStore {

// One entry of the open-segment table: the opens not yet closed and the
// segment lock that serialises the writers of one segment. Counts are guarded
// by the table's lock; the entry lives while refCount is at least 1.
struct OpenSegmentInfo {
    OpenSegmentInfo() : refCount(1) {}
    int32_t refCount;
    KxCriticalSection lock;  // the segment lock: one writer of this segment's files at a time
    // Held shared by a write while it transfers section bytes with the segment
    // lock let go; taken exclusive, with the segment lock held, by whoever must
    // see the file with no such transfer in flight (an override copy).
    std::shared_mutex transfers;
};

// A segment's name, which is also its file name.
typedef std::string guid_t;
// An index in the volume table: 1 to 65535, 0 for no volume.
typedef uint16_t VolIndex;
// A position in the open-segment table, valid from openSegment until its close.
typedef std::map<guid_t, std::unique_ptr<OpenSegmentInfo>>::iterator SegmentHandle;

// Called at most once per migration: (error, source directory, destination).
typedef void (*MigrationCB)(int, const std::string&, const std::string&);
// The host's handler that prunes one segment: (context directory, segment file
// path, guid). True means the segment was pruned.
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
    SectionV() = default;
    SectionV(SectionV&& other) noexcept : SectionDesc(other), data(std::move(other.data)) {}
    SectionV(const SectionV&) = default;
    SectionV& operator=(const SectionV&) = default;
    SectionV& operator=(SectionV&&) = default;
    std::vector<unsigned char> data;
};

// The caller's context. The host owns and fills it (the cache defines no
// constructor for it) and passes it to every segment operation.
struct DiskCacheContext {
    std::string dir;             // top-level directory in every volume (prunable)
    std::string nonprunableDir;  // second top-level directory: override copies
    bool useNonPrunableDir;
    bool moveOnWrite;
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
    int running = 0;
};

// The cache's record of one registered directory.
struct DiskCacheContextInternal {
    DiskCacheContextInternal() : refCount(0), calls(std::make_shared<PrunerCallbackCalls>()) {}
    PrunerCallback prunerCallback;
    int32_t refCount;  // registrations not yet undone
    std::shared_ptr<PrunerCallbackCalls> calls;
};

enum PersistentVolumes : int32_t { VOLUMES_NOT_PERSISTENT = 0, VOLUMES_PERSISTENT = 1 };
enum PruningMode : int32_t { PRUNING_RANDOM = 0, PRUNING_LRU = 1 };
enum ForceDiskLoc : int32_t {
    FORCE_DISK_LOC_NONE = 0,
    FORCE_DISK_LOC_NONPRUNABLE = 1,
    FORCE_DISK_LOC_PRUNABLE = 2
};
enum Recycle : int32_t { RECYCLE_NO = 0, RECYCLE_YES = 1 };

constexpr uint16_t DISK_CACHE_MAGIC = 0xDCDC;
constexpr uint16_t DISK_CACHE_VERSION = 1;
constexpr int MAX_SECTION_NUMBER = 5;  // types 0 to 5: six per segment
constexpr int NUM_DIR_LEVELS = 2;
constexpr int NUM_CHARS_PER_DIR_LEVEL = 2;
constexpr int GUID_CHAR_SIZE = 44;
constexpr int GUID_CHAR_SIZE_EXTENT = 40;
constexpr int GUID_CHAR_SIZE_MIN = 32;
extern const char* const RECYCLE_DIR;        // "recycle"
extern const char* const VOLUME_INFO_FNAME;  // "volume_info"
extern const char* const MIGRATE_FILE;       // "migrate"
constexpr float RESERVE_PERCENTAGE = 5.0f;
constexpr int NUM_THREADS = 4;

// Sets map[prefix + key] to the decimal text of value, or to value.
void pushStat(std::map<std::string, std::string>& map, const std::string& key, unsigned long value,
              const std::string& prefix);
void pushStat(std::map<std::string, std::string>& map, const std::string& key,
              const std::string& value, const std::string& prefix);

}  // namespace ObjectStore
