// A cache volume's record and the helpers that measure volumes and hand out
// their indexes. Volume records live in DiskCache::m_volumes and are read and
// changed under DiskCache::m_volumesLock only.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "diskcache/diskcacheTypes.h"
#include "platform/export.h"
#include "platform/kxAtomic.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

struct Volume;
// The volumes that take new segments, in placement order (DiskCache::m_freeSpaceList).
typedef std::list<Volume*> FreeSpaceList;

// One volume of the table: its directory, its lasting index and its last measurement. A copy
// (getVolumeStats) is a snapshot.
struct Volume {
    std::string path;            // the directory exactly as configured
    VolIndex index = 0;          // its index, kept across restarts in volume_info
    bool allow = false;          // takes new segments
    KxAtomicU64_t free;          // bytes free at the last measurement
    uint64_t total = 0;          // file-system size at the last measurement
    uint64_t res = 0;            // free space kept back from new segments
    uint64_t measureErrors = 0;  // measurements of its file system that failed
    int measureErrno = 0;        // the last measurement's errno: 0 when it succeeded
    // The volume's entry in DiskCache::m_freeSpaceList; inFreeList says whether
    // it has one (a default iterator cannot be compared with the list's end).
    FreeSpaceList::iterator freeListPos;
    bool inFreeList = false;  // whether freeListPos is the volume's entry in the list
};

// Measures v's file system into free, total and res. 0 or getFreeBytes's errno,
// leaving the figures as they were.
int getCurrVolumeSize(Volume& v);

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
