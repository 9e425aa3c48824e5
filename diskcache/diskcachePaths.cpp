// The location layer (see diskcachePaths.h): names, hashed paths, volume
// directories and the two sides of a running migration. The migrator's own
// resolution (locate, counterpart and their kin), which these calls ask, is in
// diskcacheMigratorSides.cpp.
#include "diskcache/diskcachePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheInternal.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

// ---------------------------------------------------------------- names

bool isSafeGuid(const guid_t& guid) {
    // The last two name directories that already exist at every level, so no file can be made
    // under them.
    if (guid.empty() || guid == "." || guid == "..") return false;
    // Every name the cache makes of a guid must fit a directory entry: a guid
    // whose copy ("<guid>.copy.XXXXXX", the longest) would not could be created
    // but never pinned, recycled through a copy or migrated.
    if (guid.size() > NAME_MAX - kLongestOwnSuffix) return false;
    // A segment of such a guid would be overwritten or removed by another
    // guid's create, replace, move or copy.
    if (isOwnFileName(guid)) return false;
    // A '/' would put the file a directory deeper than its hash says, and a NUL would cut the name
    // short in system calls that take C strings, so two guids could reach one file.
    if (guid.find('/') != guid_t::npos || guid.find('\0') != guid_t::npos) return false;
    // The same levels guid2dir forms: whole levels of NUM_CHARS_PER_DIR_LEVEL.
    for (int level = 0; level < NUM_DIR_LEVELS; ++level) {
        size_t position = static_cast<size_t>(level * NUM_CHARS_PER_DIR_LEVEL);
        // Leaving at the first short level keeps position within the guid, so the unsigned
        // subtraction cannot wrap.
        if (guid.size() - position < static_cast<size_t>(NUM_CHARS_PER_DIR_LEVEL)) break;
        // With two levels of two characters, "ab..ef" is refused, since its directories "ab/.."
        // would climb back out, while "a..b" passes: its levels are "a." and ".b".
        if (guid.compare(position, NUM_CHARS_PER_DIR_LEVEL, "..") == 0) return false;
    }
    return true;
}

// The result is a string literal that completes a sentence about the name; the caller must not
// free it.
const char* topDirProblem(const std::string& name, bool mayBeEmpty) {
    if (name.empty()) return mayBeEmpty ? nullptr : "is empty";
    if (name == "." || name == "..") return "names no directory of its own";
    if (name.find('/') != std::string::npos) return "holds a '/'";
    if (name.find('\0') != std::string::npos) return "holds a NUL";
    // The cache's own directory beside the top-level ones: its files are taken
    // for recycled ones.
    if (name == RECYCLE_DIR) return "is the name of the volumes' recycle directory";
    return nullptr;
}

const char* volumePathProblem(const std::string& path) {
    if (path.empty() || path[0] != '/') return "is not absolute";
    // The length is given because the set itself holds a NUL: built from the bare literal, the
    // string would end before it and a NUL in path would go unnoticed.
    if (path.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        return "holds a line end or a NUL";
    return nullptr;
}

bool endsAtSegmentPlace(const std::string& path, const std::string& topDir,
                        const std::string& name) {
    std::string place = topDir;
    appendJoined(place, hashedDirOf(name));
    appendJoined(place, name);
    // The strict size test leaves room for the character before the place, which must be a '/', so
    // that topDir matches a whole component. With topDir "ctx" and name "abcdef",
    // "/vol/ctx/ab/cd/abcdef" passes and "/vol/myctx/ab/cd/abcdef" does not.
    return path.size() > place.size() && path[path.size() - place.size() - 1] == '/' &&
           path.compare(path.size() - place.size(), place.size(), place) == 0;
}

std::string hashedDirOf(const std::string& guid) {
    std::string result;
    result.reserve(NUM_DIR_LEVELS * (NUM_CHARS_PER_DIR_LEVEL + 1));
    size_t position = 0;
    for (int level = 0; level < NUM_DIR_LEVELS; ++level) {
        // A remainder too short for a whole level forms none: "abc" gives "ab", and "a" gives an
        // empty string, which leaves the file directly in the top directory.
        if (guid.size() - position < static_cast<size_t>(NUM_CHARS_PER_DIR_LEVEL)) break;
        if (!result.empty()) result += '/';
        result.append(guid, position, NUM_CHARS_PER_DIR_LEVEL);
        position += NUM_CHARS_PER_DIR_LEVEL;
    }
    return result;
}

// root's prefix in the paths joined below it.
std::string prefixOf(const std::string& root) {
    // An empty root becomes "/".
    return !root.empty() && root.back() == '/' ? root : root + '/';
}

// Whether path lies below root; the part below it in *rel.
bool below(const std::string& root, const std::string& path, std::string* rel) {
    // The closing '/' keeps a sibling out: "/vol10/x" is not below "/vol1", and neither is "/vol1"
    // itself. The comparison is of text only; links and ".." are not resolved. *rel is left as it
    // was when the answer is false.
    const std::string prefix = prefixOf(root);
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    *rel = path.substr(prefix.size());
    return true;
}

// ---------------------------------------------------------------- volumes

std::string tableVolumeDir(DiskCache& cache, VolIndex vol) {
    // The returned string is a copy made while the lock is still held, so it stays valid if the
    // table changes afterwards.
    KxCriticalSectionLock hold(cache.m_volumesLock);
    auto it = cache.m_volumes.find(vol);  // find, not []: the table must not grow
    return it == cache.m_volumes.end() ? std::string() : it->second.path;
}

std::string volumeDirectory(DiskCache& cache, VolIndex vol) {
    std::string root;
    // The migration is asked first, and its root wins over the table's entry for as long as it
    // gives one.
    if (cache.m_migrator.impl().placementRoot(vol, &root)) return root;
    return tableVolumeDir(cache, vol);
}

// ---------------------------------------------------------------- passes

PlacementPass::PlacementPass(DiskCache& cache) : m_cache(cache), m_pass(cache.m_migrator.impl()) {}

bool PlacementPass::migrating() const { return m_cache.m_migrator.impl().running(); }

VolumePath PlacementPass::otherSide(const VolumePath& path) const {
    return m_cache.m_migrator.impl().counterpart(path);
}

bool PlacementPass::onNewSide(const std::string& path) const {
    return m_cache.m_migrator.impl().onPlacementSide(path);
}

LookupPass::LookupPass(DiskCache& cache) : m_pass(cache.m_migrator.impl()) {}

// ---------------------------------------------------------------- resolve

int locateSegment(DiskCache& cache, const guid_t& guid, VolIndex vol, const std::string& topDir,
                  VolumePath* path) {
    return cache.m_migrator.impl().locate(guid, vol, topDir, path);
}

int presentSide(const PlacementPass& pass, const VolumePath& path, VolumePath* side) {
    *side = path;
    int r = segmentPresence(path);
    // This returns both for a file found (0) and for a look that failed. Only a definite ENOENT
    // justifies turning to the other side.
    if (r != ENOENT) return r;
    const VolumePath other = pass.otherSide(path);
    if (other.empty()) return 0;
    r = segmentPresence(other);
    if (r == 0) *side = other;
    // Absent on both sides is no error here: 0 with *side still path, so the caller's own use of
    // the path meets the ENOENT.
    return r == ENOENT ? 0 : r;
}

// ---------------------------------------------------------------- existence

CZoError lookFailed(const char* function, const VolumePath& path, int err) {
    DC_RETURN_LOGGED_IN(function, -1, err, "Error: can't stat [%s] (%d)", path.path.c_str(), err);
}

CZoError checkedPresence(const char* function, const VolumePath& path, bool* present) {
    const int r = segmentPresence(path);
    *present = r == 0;
    // *present is false after a failed look too, so the caller must check the error before
    // trusting it.
    return r == 0 || r == ENOENT ? CZoError::Success() : lookFailed(function, path, r);
}

CZoError presentOnOtherSide(const char* function, const PlacementPass& pass, const VolumePath& path,
                            bool* present) {
    const VolumePath other = pass.otherSide(path);
    *present = false;
    return other.empty() ? CZoError::Success() : checkedPresence(function, other, present);
}

// ---------------------------------------------------------------- place

CZoError volumeDirFor(const char* function, const PlacementPass& pass, VolIndex vol,
                      const guid_t& guid, std::string& dir) {
    // The cache is reached through pass, so a caller has to hold one to ask, and the directory
    // stays the right one for new files while it does. On failure dir is left empty.
    dir = volumeDirectory(pass.cache(), vol);
    if (!dir.empty()) return CZoError::Success();
    DC_RETURN_LOGGED_IN(function, -1, ENOENT, "Error: no volume %d for [%s]", vol, guid.c_str());
}

CZoError newSegmentPath(const char* function, const PlacementPass& pass, VolIndex vol,
                        const guid_t& guid, const std::string& topDir, FileInDir& place) {
    std::string volumeDir;
    CZoError e = volumeDirFor(function, pass, vol, guid, volumeDir);
    if (e.IsError()) return e;
    // For volume "/vol", topDir "ctx" and guid "abcdef" this is "/vol/ctx/ab/cd".
    const VolumePath dir = belowVolume(volumeDir, join(topDir, hashedDirOf(guid), '/'));
    place.dir.reset(openDirBelow(dir, true));
    if (!place.dir.valid()) {
        // Saved at once, since logging may make calls that overwrite errno.
        const int r = errno;
        DC_RETURN_LOGGED_IN(function, -1, r,
                            "Error: Can't create directory for segment creation: [%s]",
                            dir.path.c_str());
    }
    // Set only on success; after a failure place.path keeps its earlier value.
    place.path = childOf(dir, guid);
    return CZoError::Success();
}

// ---------------------------------------------------------------- after placing

CZoError afterPlacing(const char* function, const PlacementPass& pass, const VolumePath& path,
                      const VolumePath& placed) {
    DiskCacheMigrator& migrator = pass.cache().m_migrator.impl();
    const VolumePath other = migrator.counterpart(path);
    // Only a definite ENOENT skips the removal. A look that failed does not show the old copy
    // gone, so the drop is still tried.
    if (other.empty() || segmentPresence(other) == ENOENT) return CZoError::Success();
    int r = 0;
    // After a removal nothing is at placed, and there is nothing to sync.
    if (segmentPresence(placed) == 0) {
        r = syncFileBelow(placed);
        // Syncing the file does not by itself make its directory entry durable, so the directory
        // follows. If either step fails, the return below leaves the old copy in place, and the
        // data still has one durable version.
        if (r == 0) r = syncDirBelow(directoryOf(placed));
        if (r != 0) {
            DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't sync [%s] (%d)", placed.path.c_str(),
                                r);
        }
    }
    // This must come after the syncs: were the unlink to reach the disk first, a power cut could
    // lose both versions.
    r = migrator.dropCounterpart(path);
    if (r == 0) return CZoError::Success();
    DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't unlink file [%s] (%d)", other.path.c_str(),
                        r);
}

}  // namespace ObjectStore
