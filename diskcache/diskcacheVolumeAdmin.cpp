// Volume administration: adding, removing and closing volumes while the cache
// serves, and reading the volume table. Host threads call these at any time;
// each holds m_volumesLock for its whole run (initVolumes re-enters it), so
// placement, the refresh and the pruner see the table before or after a change.
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

// The paths of the volumes for which keep is true, in ascending index order.
template <typename Keep>
std::vector<std::string> pathsWhere(const std::map<VolIndex, Volume>& volumes, Keep keep) {
    std::vector<std::string> paths;
    for (const auto& entry : volumes) {
        if (keep(entry.second)) paths.push_back(entry.second.path);
    }
    return paths;
}

}  // namespace

int DiskCache::addVolume(const std::string& dir) try {
    // Before init the table would save volume_info relative to the working
    // directory.
    if (!m_ready.load(std::memory_order_acquire)) {
        (void)notReadyError(__PRETTY_FUNCTION__);
        return EINVAL;
    }
    KxCriticalSectionLock hold(m_volumesLock);
    // Refused here, as init refuses it, before initVolumes reloads the table.
    const char* problem = volumePathProblem(dir);
    if (problem != nullptr && findDirInVolumes(dir) == nullptr) {
        DC_LOG(-1, "Error: volume [%s] %s: refused", dir.c_str(), problem);
        return EINVAL;
    }
    DC_LOG(3, "Adding volume: %s", dir.c_str());
    std::vector<std::string> active =
        pathsWhere(m_volumes, [](const Volume& v) { return v.allow; });
    active.push_back(dir);
    // Asked for by name, the directory is made (initVolumes does not make a
    // volume it knows: one gone there is taken for a missing disk). Its
    // failure shows in the measurement below.
    (void)createDir(dir);
    int r = initVolumes(active);
    if (r != 0) return r;

    // initVolumes keeps a volume it cannot measure in the table, places nothing
    // on it and still succeeds. The host asked for a volume that takes segments,
    // so that volume's failure is the result; the entry stays, and adding it
    // again measures it again.
    Volume* v = findDirInVolumes(dir);
    if (v == nullptr || v->inFreeList) return 0;
    r = getCurrVolumeSize(*v);
    if (r != 0) return r;
    // Its file system answered between the two measurements: place and count
    // it as initVolumes would have.
    m_totalCacheUsed += v->total - v->free.value();
    m_totalCache += v->total;
    appendToFreeList(*v);
    return 0;
}
DC_CATCH_ALL_RETURN_ERRNO()

int DiskCache::removeVolume(const std::string& dir) try {
    KxCriticalSectionLock hold(m_volumesLock);
    DC_LOG(3, "Removing volume: %s", dir.c_str());
    int r = disableNewSegments(dir);
    if (r != 0) return r;
    // Every other entry, closed or not, is made active again; the removed one
    // keeps its index and its line in volume_info, so its segments stay
    // reachable.
    return initVolumes(pathsWhere(m_volumes, [&dir](const Volume& v) { return v.path != dir; }));
}
DC_CATCH_ALL_RETURN_ERRNO()

int DiskCache::removeAllVolumes() try {
    KxCriticalSectionLock hold(m_volumesLock);
    DC_LOG(3, "Removing all volumes");
    // The list points into the table, so it goes first.
    m_freeSpaceList.clear();
    m_volumes.clear();
    m_freeListCursor = m_freeSpaceList.end();
    m_totalCacheUsed = 0;
    m_segmentsInCache = 0;
    // m_totalCache stays until the next refresh measures the empty table.
    return 0;
}
DC_CATCH_ALL_RETURN_ERRNO()

int DiskCache::disableNewSegments(const std::string& dir) try {
    KxCriticalSectionLock hold(m_volumesLock);
    DC_LOG(3, "disable new segments: %s", dir.c_str());
    Volume* v = findDirInVolumes(dir);
    if (v == nullptr) {
        DC_LOG(-1, "Can't disable new segment %s", dir.c_str());
        return ENOENT;
    }
    v->allow = false;
    removeFromFreeList(*v);
    // The cursor may have designated the entry just erased.
    m_freeListCursor = m_freeSpaceList.begin();
    return 0;
}
DC_CATCH_ALL_RETURN_ERRNO()

int DiskCache::enableNewSegments(const std::string& dir) try {
    KxCriticalSectionLock hold(m_volumesLock);
    DC_LOG(3, "enable new segments: %s", dir.c_str());
    Volume* v = findDirInVolumes(dir);
    if (v == nullptr) {
        DC_LOG(-1, "Can't enable new segment %s", dir.c_str());
        return ENOENT;
    }
    v->allow = true;
    // Not measured here: placement reads its free space when it comes to it,
    // and the next refresh counts it. The cursor stays; on an empty list it is
    // the end, which placement turns into the first entry.
    if (!v->inFreeList) appendToFreeList(*v);
    return 0;
}
DC_CATCH_ALL_RETURN_ERRNO()

void DiskCache::getVolumeStats(std::vector<Volume>& stats) try {
    KxCriticalSectionLock hold(m_volumesLock);
    stats.reserve(stats.size() + m_volumes.size());
    for (const auto& entry : m_volumes) stats.push_back(entry.second);
}
DC_CATCH_ALL_RETURN()

void DiskCache::getVolumeStatus(std::map<std::string, std::string>& map) try {
    std::vector<Volume> volumes;
    getVolumeStats(volumes);
    // The migrating volume, read inside a pass so that a migration's
    // description is seen whole.
    VolIndex migrating = 0;
    {
        MigrationPass pass(m_migrator.impl());
        std::string root;
        for (const Volume& v : volumes)
            if (m_migrator.impl().placementRoot(v.index, &root)) migrating = v.index;
    }
    for (const Volume& v : volumes) {
        const std::string prefix = "DC.Vol." + std::to_string(v.index) + ".";
        const uint64_t freeBytes = v.free.value();
        pushStat(map, prefix + "Path", v.path, "");
        pushStat(map, prefix + "Capacity", v.total, "");
        pushStat(map, prefix + "Free", freeBytes, "");
        pushStat(map, prefix + "Reserve", v.res, "");
        pushStat(map, prefix + "Used", v.total > freeBytes ? v.total - freeBytes : 0, "");
        pushStat(map, prefix + "Allow", v.allow ? 1 : 0, "");
        pushStat(map, prefix + "Migrating", v.index == migrating ? 1 : 0, "");
        pushStat(map, prefix + "MeasureErrors", v.measureErrors, "");
        pushStat(map, prefix + "MeasureErrno", static_cast<unsigned long>(v.measureErrno), "");
    }
}
DC_CATCH_ALL_RETURN()

VolIndex DiskCache::getFirstVolume() try {
    KxCriticalSectionLock hold(m_volumesLock);
    return m_volumes.empty() ? 0 : m_volumes.begin()->first;
}
DC_CATCH_ALL_RETURN(0)

}  // namespace ObjectStore
