// The migrator's answer to where a segment is while its volume migrates: the
// side a look finds it on, the side new files go to, and a file's counterpart
// on the other side. The operations ask through the location layer
// (diskcachePaths.h); these read the migration's fields without its locks, as
// the fence (diskcacheMigrationFence.h) allows.
#include <cerrno>
#include <string>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcacheMigrator.h"
#include "diskcache/diskcachePaths.h"

namespace ObjectStore {

int DiskCacheMigrator::locate(const std::string& guid, VolIndex vol, const std::string& topDir,
                              VolumePath* path) {
    // join(topDir, join(hashedDirOf(guid), guid)), made in one string: every
    // operation on a segment resolves its path here.
    std::string sub;
    sub.reserve(topDir.size() + NUM_DIR_LEVELS * (NUM_CHARS_PER_DIR_LEVEL + 1) + guid.size() + 1);
    sub = topDir;
    appendJoined(sub, hashedDirOf(guid));
    appendJoined(sub, guid);
    if (m_inProgress.load()) {
        MigrationPass pass(*this);
        if (m_inProgress.load() && m_volIndex == vol) {
            // A segment already copied is found at its new place, one not yet
            // copied at its old place, and one that exists nowhere is made
            // where new files go. A look that fails tells neither: it is the
            // answer, with the side it looked at.
            *path = belowVolume(m_dstDir, sub);
            int r = segmentPresence(*path);
            if (r != ENOENT) return r;
            *path = belowVolume(m_srcDir, sub);
            r = segmentPresence(*path);
            if (r != ENOENT) return r;
            if (!m_movingBack) *path = belowVolume(m_dstDir, sub);
            return 0;
        }
    }
    const std::string root = tableVolumeDir(m_cache, vol);
    if (root.empty()) {
        // No path at all rather than one relative to the working directory,
        // where an operation would find, change or delete files that are not
        // the cache's. Every open of "" fails with ENOENT.
        *path = VolumePath();
        return 0;
    }
    *path = belowVolume(root, sub);
    return 0;
}

std::string DiskCacheMigrator::guidToPath(const std::string& guid, VolIndex vol,
                                          const std::string& topDir) {
    // After a look that failed, the side looked at: an operation on it meets
    // the same failure rather than take the other side's older file.
    VolumePath path;
    (void)locate(guid, vol, topDir, &path);
    return path.path;
}

bool DiskCacheMigrator::placementRoot(VolIndex vol, std::string* root) {
    if (!m_inProgress.load() || m_volIndex != vol) return false;
    *root = m_movingBack ? m_srcDir : m_dstDir;
    return true;
}

VolumePath DiskCacheMigrator::counterpart(const VolumePath& path) {
    if (!m_inProgress.load()) return VolumePath();
    // The longer root first: one may lie inside the other.
    const bool dstLonger = m_dstDir.size() >= m_srcDir.size();
    const std::string& a = dstLonger ? m_dstDir : m_srcDir;
    const std::string& b = dstLonger ? m_srcDir : m_dstDir;
    std::string rel;
    if (below(a, path.path, &rel)) return belowVolume(b, rel);
    if (below(b, path.path, &rel)) return belowVolume(a, rel);
    return VolumePath();
}

bool DiskCacheMigrator::onPlacementSide(const std::string& path) {
    if (!m_inProgress.load()) return true;
    const std::string& place = m_movingBack ? m_srcDir : m_dstDir;
    const std::string& other = m_movingBack ? m_dstDir : m_srcDir;
    std::string rel;
    const bool inPlace = below(place, path, &rel);
    const bool inOther = below(other, path, &rel);
    // With one root inside the other, the longer one that holds path decides.
    if (inPlace && inOther) return place.size() > other.size();
    return !inOther;
}

int DiskCacheMigrator::dropCounterpart(const VolumePath& path) {
    const VolumePath other = counterpart(path);
    if (other.empty()) return 0;
    const int r = unlinkBelow(other);
    return r == ENOENT ? 0 : r;
}

}  // namespace ObjectStore
