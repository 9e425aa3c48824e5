// The volume table, its volume_info file, the measurement of volumes, the
// refresh of the space figures and the placement of new segments. Everything
// here runs under m_volumesLock (re-entrant: administration holds it while it
// re-initialises the table), but for placement's measurement of a volume.
#include "diskcache/diskcacheVolume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheAtomicFile.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

VolIndex getUnusedIndex(std::list<VolIndex>& used) {
    if (used.size() > 65534) return 0;
    VolIndex chosen = 0;
    if (used.empty()) {
        chosen = 1;
    } else if (used.back() != 65535) {
        chosen = static_cast<VolIndex>(used.back() + 1);
    } else if (used.front() > 1) {
        chosen = 1;
    } else {
        for (auto it = used.begin(); std::next(it) != used.end(); ++it) {
            if (*std::next(it) > *it + 1) {
                chosen = static_cast<VolIndex>(*it + 1);
                break;
            }
        }
        if (chosen == 0) return 0;
    }
    auto pos = used.begin();
    while (pos != used.end() && *pos < chosen) ++pos;
    used.insert(pos, chosen);
    return chosen;
}

int getCurrVolumeSize(Volume& v) {
    uint64_t freeBytes = 0;
    uint64_t total = 0;
    int r = getFreeBytes(&freeBytes, &total, v.path);
    v.measureErrno = r;
    if (r != 0) {
        ++v.measureErrors;
        DC_LOG(-1, "Can't get free bytes %s (%d)", v.path.c_str(), r);
        return r;
    }
    v.free = freeBytes;
    v.total = total;
    // Single precision on purpose: RESERVE_PERCENTAGE is a float of the public
    // header, and a host that works out a volume's reserve from it in float
    // arithmetic gets the figure that placement compares with and
    // getVolumeStats reports, low digits of a large volume included.
    float reserve = static_cast<float>(total) * RESERVE_PERCENTAGE;
    reserve = reserve / 100.0f;
    v.res = static_cast<uint64_t>(reserve);
    return 0;
}

void strip(std::string& s) {
    while (!s.empty()) {
        char c = s.back();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        s.pop_back();
    }
}

namespace {

// Whether held, what volume_info held when it was loaded, names exactly the
// volumes of table, each under its index.
bool sameVolumes(const std::map<VolIndex, std::string>& held,
                 const std::map<VolIndex, Volume>& table) {
    if (held.size() != table.size()) return false;
    auto h = held.begin();
    for (const auto& entry : table) {
        if (h->first != entry.first || h->second != entry.second.path) return false;
        ++h;
    }
    return true;
}

}  // namespace

int DiskCache::loadVolumeInfo() try {
    std::string path = join(m_cacheDir, VOLUME_INFO_FNAME, '/');
    VolumeInfoContents contents;
    m_volumeInfoHeld.reset();
    m_volumeInfoHadBadLines = false;
    int e = readVolumeInfo(m_cacheDir, contents);
    if (e == ENOENT) {
        DC_LOG(3, "Volume file not found - %s (%d)", path.c_str(), e);
        return 0;
    }
    if (e != 0) {
        // A directory in its place opens and fails at the first read; it is as
        // unreadable as a file that cannot be opened, and is reported the same way.
        DC_LOG(-1, "Can't open %s (%d)", path.c_str(), e);
        return e;
    }
    // A line without a comma, or whose index is not 1 to 65535, names no volume
    // the cache could have written; it is skipped rather than taken as index 0
    // or as an index wrapped onto another volume's.
    for (const std::string& line : contents.skippedLines)
        DC_LOG(3, "Bad volume file line: %s", line.c_str());
    for (const auto& entry : contents.volumes) {
        Volume v;
        v.path = entry.second;
        v.index = entry.first;
        m_volumes[v.index] = v;
    }
    m_volumeInfoHeld = std::move(contents.volumes);
    m_volumeInfoHadBadLines = !contents.skippedLines.empty();
    return 0;
}
DC_CATCH_ALL_RETURN_ERRNO()

// Writes the table to a temporary file beside volume_info, syncs it and renames
// it into place, then syncs the cache root (writeFileAtomically). Rewriting
// volume_info in place would let a crash leave it empty or torn; the next start
// would then give the volumes new indexes and orphan every segment recorded
// under the old ones.
int DiskCache::saveVolumeInfo() try {
    std::string path = join(m_cacheDir, VOLUME_INFO_FNAME, '/');
    std::string text;
    for (const auto& entry : m_volumes) {
        text += entry.second.path + "," + std::to_string(entry.second.index) + "\n";
    }
    AtomicFileStep failed = AtomicFileStep::None;
    const int e = writeFileAtomically(m_cacheDir, VOLUME_INFO_FNAME, text, {}, &failed);
    if (e == 0) return 0;
    if (failed == AtomicFileStep::Create) {
        DC_LOG(-1, "Can't open %s (%d)", (path + ".tmp").c_str(), e);
    } else if (failed == AtomicFileStep::Write) {
        DC_LOG(-1, "Can't write %s (%d)", path.c_str(), e);
    } else {
        DC_LOG(-1, "Can't sync %s (%d)", m_cacheDir.c_str(), e);
    }
    return e;
}
DC_CATCH_ALL_RETURN_ERRNO()

Volume* DiskCache::findDirInVolumes(const std::string& dir) try {
    for (auto& entry : m_volumes) {
        if (entry.second.path == dir) return &entry.second;
    }
    return nullptr;
}
DC_CATCH_ALL_RETURN(nullptr)

std::list<VolIndex> DiskCache::getUsedVolIndex() try {
    std::list<VolIndex> used;
    for (const auto& entry : m_volumes) used.push_back(entry.first);
    return used;
}
DC_CATCH_ALL_RETURN(std::list<VolIndex>())

void DiskCache::appendToFreeList(Volume& v) {
    v.freeListPos = m_freeSpaceList.insert(m_freeSpaceList.end(), &v);
    v.inFreeList = true;
}

void DiskCache::removeFromFreeList(Volume& v) {
    if (!v.inFreeList) return;
    m_freeSpaceList.erase(v.freeListPos);
    v.inFreeList = false;
}

namespace {

// EINVAL, logged under function, for a volume path that may not enter the
// table, before anything is made in a volume: volume_info keeps one path a
// line, so a line end would split a path in two at the next start, and a
// relative one names whatever the working directory then holds. A path
// volume_info already holds as it is (an older version took relative ones)
// stays usable: its segments, and its index, rely on it. Else 0.
int refuseUnsafeVolumePaths(const char* function, DiskCache& cache,
                            const std::vector<std::string>& volumes)
    DC_REQUIRES(cache.m_volumesLock) {
    for (const std::string& dir : volumes) {
        const char* problem = volumePathProblem(dir);
        if (problem != nullptr && cache.findDirInVolumes(dir) == nullptr) {
            DC_LOG_IN(function, -1, "Error: volume [%s] %s: refused", dir.c_str(), problem);
            return EINVAL;
        }
    }
    return 0;
}

// Saves the volume table, only when it differs from what volume_info holds: a
// start on a read-only root (which the root lock allows) could not save it,
// and with nothing changed there is nothing to save. A file that also held
// lines it could not read is written again without them, as every start did
// before, but that is no reason to fail a start that changed nothing. 0 or
// the errno of a save that had to be made, logged under function.
int saveChangedVolumeInfo(const char* function, DiskCache& cache) DC_REQUIRES(cache.m_volumesLock) {
    const bool changed =
        !(cache.m_volumeInfoHeld && sameVolumes(*cache.m_volumeInfoHeld, cache.m_volumes));
    if (!changed && !cache.m_volumeInfoHadBadLines) return 0;
    const int r = cache.saveVolumeInfo();
    if (r != 0 && changed) {
        DC_LOG_IN(function, -1, "Can't save volume info (%d)", r);
        return r;
    }
    if (r != 0) {
        DC_LOG_IN(function, 0, "Warning: can't write volume info again without its bad lines (%d)",
                  r);
    }
    return 0;
}

}  // namespace

int DiskCache::initVolumes(const std::vector<std::string>& volumes) try {
    KxCriticalSectionLock hold(m_volumesLock);
    // A volume's link pointed elsewhere since it was last resolved is followed
    // anew from here on.
    forgetVolumeLinks();
    if (m_persistentVolumes == VOLUMES_PERSISTENT) {
        int r = loadVolumeInfo();
        if (r != 0) {
            DC_LOG(-1, "Can't initialize volumes (%d)", r);
            return r;
        }
    }
    if (refuseUnsafeVolumePaths(__PRETTY_FUNCTION__, *this, volumes) != 0) return EINVAL;
    for (Volume* v : m_freeSpaceList) v->inFreeList = false;
    m_freeSpaceList.clear();
    m_totalCacheUsed = 0;
    m_totalCache = 0;

    std::list<VolIndex> used = getUsedVolIndex();
    for (const std::string& dir : volumes) {
        Volume* v = findDirInVolumes(dir);
        const bool known = v != nullptr;
        if (v == nullptr) {
            VolIndex index = getUnusedIndex(used);
            if (index == 0) {
                DC_LOG(-1, "Can't find unused volume index");
                m_freeListCursor = m_freeSpaceList.begin();
                return ENOSPC;
            }
            v = &m_volumes[index];
            *v = Volume();
            v->path = dir;
            v->index = index;
        }
        v->allow = true;
        // A missing recycle directory only fails recycling later; it does not
        // keep the volume from serving. A volume the table knew is not made
        // anew: its directory gone is a disk unmounted or a tree removed, and
        // made again on whatever holds its parent it would take segments there
        // (to be hidden once the disk is back). It then fails its measurement
        // below, logged, and stays out of placement. A new one is made.
        const std::string recycle = join(v->path, RECYCLE_DIR, '/');
        if (known) {
            (void)sysMkdir(recycle.c_str(), 0700);
        } else {
            (void)createDir(recycle);
        }
        int r = getCurrVolumeSize(*v);
        if (r != 0) {
            DC_LOG(-1, "Error %d getting volume size for %s, skipped", r, v->path.c_str());
            continue;
        }
        if (!v->inFreeList) {  // a directory named twice is placed and counted once
            m_totalCacheUsed += v->total - v->free.value();
            m_totalCache += v->total;
            appendToFreeList(*v);
        }
    }
    m_freeListCursor = m_freeSpaceList.begin();

    if (m_persistentVolumes == VOLUMES_PERSISTENT) {
        const int r = saveChangedVolumeInfo(__PRETTY_FUNCTION__, *this);
        if (r != 0) return r;
    }
    for (const auto& entry : m_volumes) {
        const Volume& v = entry.second;
        DC_LOG(3, "Loaded volume %s index=%d allow=%d free=%llu total=%lu res=%lu", v.path.c_str(),
               v.index, v.allow ? 1 : 0, static_cast<unsigned long long>(v.free.value()),
               static_cast<unsigned long>(v.total), static_cast<unsigned long>(v.res));
    }
    return 0;
}
DC_CATCH_ALL_RETURN_ERRNO()

int DiskCache::refreshCacheUtilizationData() try {
    KxCriticalSectionLock hold(m_volumesLock);
    uint64_t used = 0;
    uint64_t capacity = 0;
    for (auto& entry : m_volumes) {
        Volume& v = entry.second;
        if (!v.allow) {
            DC_LOG(1, "Skipped volume [%s] allow=%d", v.path.c_str(), 0);
            continue;
        }
        int r = getCurrVolumeSize(v);
        if (r != 0) {
            DC_LOG(-1, "Error %d getting updated volume size for %s, skipped", r, v.path.c_str());
            continue;
        }
        DC_LOG(3, "volume %s index=%d allow=%d free=%llu total=%lu res=%lu", v.path.c_str(),
               v.index, 1, static_cast<unsigned long long>(v.free.value()),
               static_cast<unsigned long>(v.total), static_cast<unsigned long>(v.res));
        used += v.total - v.free.value();
        capacity += v.total;
    }
    DC_LOG(3, "Old m_totalCacheUsed %llu m_totalCache %llu",
           static_cast<unsigned long long>(m_totalCacheUsed.value()),
           static_cast<unsigned long long>(m_totalCache.value()));
    DC_LOG(3, "New m_totalCacheUsed %llu m_totalCache %llu", static_cast<unsigned long long>(used),
           static_cast<unsigned long long>(capacity));
    m_totalCacheUsed = used;
    m_totalCache = capacity;
    return 0;
}
DC_CATCH_ALL_RETURN_ERRNO()

bool takePlacementCandidate(DiskCache& cache, const std::vector<VolIndex>& tried,
                            PlacementTry* candidate) {
    KxCriticalSectionLock hold(cache.m_volumesLock);
    FreeSpaceList& list = cache.m_freeSpaceList;
    FreeSpaceList::iterator& cursor = cache.m_freeListCursor;
    if (list.empty()) return false;
    if (cursor == list.end()) cursor = list.begin();
    // A volume this call tried already is not measured twice: the call ends
    // once it has seen every listed volume without room. Alone, the walk
    // starts at the cursor itself.
    FreeSpaceList::iterator it = cursor;
    for (size_t seen = 0; seen < list.size(); ++seen) {
        const Volume& v = **it;
        if (std::find(tried.begin(), tried.end(), v.index) == tried.end()) {
            candidate->index = v.index;
            candidate->path = v.path;
            // Moved on before the measurement, so that placements running at
            // the same time take the next volumes rather than this one again.
            if (++it == list.end()) it = list.begin();
            cursor = it;
            return true;
        }
        if (++it == list.end()) it = list.begin();
    }
    return false;
}

PlacementOutcome settlePlacement(DiskCache& cache, const PlacementTry& candidate, int error,
                                 uint64_t freeBytes, bool* report) {
    KxCriticalSectionLock hold(cache.m_volumesLock);
    if (report != nullptr) *report = false;
    auto it = cache.m_volumes.find(candidate.index);
    // Found by index, never by a pointer or list position kept from before:
    // while the lock was let go the volume may have been closed (its list entry
    // erased), the table emptied, or a migration may have switched its path.
    Volume* v = it == cache.m_volumes.end() || !it->second.inFreeList ? nullptr : &it->second;
    if (v != nullptr && v->path == candidate.path) {
        v->measureErrno = error;
        if (error != 0) ++v->measureErrors;
    }
    if (error != 0) {
        // The cursor has moved on past the volume already: the next placement
        // starts with the next one, so a volume that stays unmeasurable (its
        // directory gone, its disk unmounted) costs each rotation one failed
        // look, never the placement of a segment. Reported once a minute at
        // most, which a placement per segment would otherwise flood.
        const auto now = std::chrono::steady_clock::now();
        auto logged = cache.m_unmeasurableReported.find(candidate.index);
        if (logged == cache.m_unmeasurableReported.end() ||
            now - logged->second >= std::chrono::minutes(1)) {
            cache.m_unmeasurableReported[candidate.index] = now;
            if (report != nullptr) *report = true;
        }
        return PlacementOutcome::Failed;
    }
    // A figure measured on another directory belongs to no listed volume. The
    // call goes on as one that began after the change would.
    if (v == nullptr || v->path != candidate.path) return PlacementOutcome::Gone;
    v->free = freeBytes;
    return v->res <= freeBytes ? PlacementOutcome::Chosen : PlacementOutcome::Full;
}

// The file system of the volume at the cursor is measured with m_volumesLock
// let go: a statfs can take long (a slow or hung file system), and every
// placement, room test and path resolution would queue behind it. Only taking
// the candidate off the cursor and storing its figure happen under the lock.
VolIndex placeNewSegment(DiskCache& cache, bool* unmeasurableOnly) {
    *unmeasurableOnly = false;
    // Volumes this call tried without placing on them: below their reserve,
    // or not measurable.
    std::vector<VolIndex> tried;
    bool full = false;
    bool unmeasurable = false;
    PlacementTry candidate;
    while (takePlacementCandidate(cache, tried, &candidate)) {
        uint64_t freeBytes = 0;
        const int r = getFreeBytes(&freeBytes, nullptr, candidate.path);
        bool report = false;
        switch (settlePlacement(cache, candidate, r, freeBytes, &report)) {
            case PlacementOutcome::Chosen:
                return candidate.index;
            case PlacementOutcome::Failed:
                if (report)
                    DC_LOG(4, "Can't get free space for %s (%d)", candidate.path.c_str(), r);
                cache.m_stats.errVolumeUnmeasurable++;
                unmeasurable = true;
                tried.push_back(candidate.index);
                break;
            case PlacementOutcome::Full:
                full = true;
                tried.push_back(candidate.index);
                break;
            case PlacementOutcome::Gone:
                break;
        }
    }
    *unmeasurableOnly = unmeasurable && !full;
    return 0;
}

VolIndex DiskCache::getNextVolWithSpace() try {
    bool unmeasurableOnly = false;
    return placeNewSegment(*this, &unmeasurableOnly);
}
DC_CATCH_ALL_RETURN(0)

}  // namespace ObjectStore
