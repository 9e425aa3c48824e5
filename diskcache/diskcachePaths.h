// The location layer: where a segment's files are. It checks guids and names,
// forms the hashed paths below a volume, reads a volume's directory from the
// table and, while a volume migrates, answers for the migration's two sides, so
// that an operation asks for a place by its step and does not learn how a
// migration works. Not installed; callable from any thread.
//
// Its calls, by the step an operation takes:
//   check a name         isSafeGuid, topDirProblem, volumePathProblem
//   hashed directories   hashedDirOf (DiskCache::guid2dir)
//   a volume's directory tableVolumeDir (the table's), volumeDirectory (where
//                        new files go)
//   resolve for reading  locateSegment (DiskCache::guid2path), under a LookupPass
//                        or a PlacementPass
//   place a new file     PlacementPass, then volumeDirFor or newSegmentPath
//   where it is now      PlacementPass::otherSide, presentSide
//   is it there          checkedPresence, presentOnOtherSide, lookFailed
//   remove on both sides MigratingDelete (diskcacheMigratingDelete.h)
//   after placing        afterPlacing: drops the old copy on the other side
// A call that needs the migration to stay as it is takes the PlacementPass.
#pragma once

#include <cstddef>
#include <string>

#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/diskcacheMigrator.h"
#include "diskcache/diskcacheTypes.h"
#include "diskcache/scopedHandles.h"
#include "platform/zoError.h"

namespace ObjectStore {

class DiskCache;

// ---- names

// How many bytes the longest name the cache derives from a guid adds to it: a
// copy's temporary file, "<guid>.copy.XXXXXX".
constexpr size_t kLongestOwnSuffix = 12;

// Whether guid names one file inside its hashed tree that no other guid's
// operations touch: not empty, not "." or "..", no '/' or NUL, neither hashed
// directory level "..", not one of the cache's own names (isOwnFileName), and
// short enough that every name derived from it fits NAME_MAX (at most
// NAME_MAX - kLongestOwnSuffix bytes).
bool isSafeGuid(const guid_t& guid);

// Why name cannot be a context's top-level directory, or null when it can: it
// is joined below every volume, so only one plain name stays one directory
// there ("" is refused unless mayBeEmpty; '/', NUL, "." and ".." always), and
// none the cache uses below a volume itself (RECYCLE_DIR).
const char* topDirProblem(const std::string& name, bool mayBeEmpty);

// Why path cannot be a volume's directory (or a migration's), or null when it
// can: it must be absolute, and hold no line end or NUL, since volume_info and
// the migrate record keep one path a line and a relative one would be taken
// from whatever the working directory then is.
const char* volumePathProblem(const std::string& path);

// The hashed directories of guid ("ab/cd" for "abcdef"): whole levels of
// NUM_CHARS_PER_DIR_LEVEL characters, at most NUM_DIR_LEVELS of them.
std::string hashedDirOf(const std::string& guid);

// Whether path ends with the place a segment named name has under the top
// directory topDir: "<topDir>/<hashed directories>/<name>". A headerless file
// is removed only there, where the cache would have put it.
bool endsAtSegmentPlace(const std::string& path, const std::string& topDir,
                        const std::string& name);

// root's prefix in the paths joined below it: root with one trailing '/'.
std::string prefixOf(const std::string& root);
// Whether path lies below root; the part below it in *rel.
bool below(const std::string& root, const std::string& path, std::string* rel);

// ---- volumes

// Volume vol's directory in the table, read under m_volumesLock; "" when vol
// is not in the table (which stays unchanged).
std::string tableVolumeDir(DiskCache& cache, VolIndex vol);

// The directory in which new files of volume vol go: while vol migrates the
// migration's (the caller holds a PlacementPass from before this call until its
// files are in place), else tableVolumeDir's.
std::string volumeDirectory(DiskCache& cache, VolIndex vol);

// ---- passes

// Being inside a pass of the migration fence, for an operation that places,
// renames or removes files: from its making until the files are in place, a
// migration neither starts nor ends. Never blocks; may be held under any lock.
class PlacementPass {
public:
    explicit PlacementPass(DiskCache& cache);
    PlacementPass(const PlacementPass&) = delete;
    PlacementPass& operator=(const PlacementPass&) = delete;

    DiskCache& cache() const { return m_cache; }
    // Whether a migration runs; while the pass is held it neither starts nor ends.
    bool migrating() const;
    // The same file's path on the running migration's other side; empty when
    // path lies on no migrating tree (and always outside a migration).
    VolumePath otherSide(const VolumePath& path) const;
    // Whether path lies in the tree that new files go to; true outside a migration.
    bool onNewSide(const std::string& path) const;

private:
    DiskCache& m_cache;
    MigrationPass m_pass;
};

// A pass for lookups, which care only that a running migration does not end
// between their resolution and their use of the path: none is entered when no
// migration runs as it is made.
class LookupPass {
public:
    explicit LookupPass(DiskCache& cache);
    LookupPass(const LookupPass&) = delete;
    LookupPass& operator=(const LookupPass&) = delete;

private:
    MigrationPassIfRunning m_pass;
};

// ---- resolve

// guid2path's answer as a path below its volume directory or migration side
// (see DiskCacheMigrator::locate): 0, or the errno of a look at a migration's
// side that failed (*path then the side looked at), which tells nothing of
// where the file is. The caller holds a LookupPass or a PlacementPass.
int locateSegment(DiskCache& cache, const guid_t& guid, VolIndex vol, const std::string& topDir,
                  VolumePath* path);

// The side of a migrating volume that holds path's file now, in *side: path,
// or its copy on the other side when a worker or a failed migration's end moved
// it since path was resolved (path when neither holds one). 0, or the errno of
// a look that failed, which tells nothing of where the file is.
int presentSide(const PlacementPass& pass, const VolumePath& path, VolumePath* side);

// ---- existence

// The error of a look at path that failed with err, logged under function as
// "Error: can't stat [%s] (%d)": such a look tells nothing of whether the file
// is there, so it is no answer of "absent".
CZoError lookFailed(const char* function, const VolumePath& path, int err);

// Whether a segment's file is at path: success with *present, false for
// nothing there or something that is no segment; else lookFailed's error.
CZoError checkedPresence(const char* function, const VolumePath& path, bool* present);

// checkedPresence of path's copy on the running migration's other side; false
// outside a migration.
CZoError presentOnOtherSide(const char* function, const PlacementPass& pass, const VolumePath& path,
                            bool* present);

// ---- place

// volumeDirectory for an operation (function, its signature for the log) about
// to place a file of guid on vol. A volume not in the table is refused with
// ENOENT and "Error: no volume %d for [%s]": without its directory the file
// would land relative to the working directory.
CZoError volumeDirFor(const char* function, const PlacementPass& pass, VolIndex vol,
                      const guid_t& guid, std::string& dir);

// A file's path, with its directory held open for the *at calls on it.
struct FileInDir {
    VolumePath path;
    ScopedFd dir;
};

// The path that a new file of guid takes under topDir on volume vol (see
// volumeDirFor, whose failure it returns) into place.path, its hashed
// directories made and the last of them held open in place.dir. A directory
// that cannot be made gives its errno and "Error: Can't create directory for
// segment creation: [%s]", logged under function.
CZoError newSegmentPath(const char* function, const PlacementPass& pass, VolIndex vol,
                        const guid_t& guid, const std::string& topDir, FileInDir& place);

// ---- after placing (a removal on both sides: diskcacheMigratingDelete.h)

// After a file was placed, renamed or removed at path on a migrating volume:
// removes its version on the migration's other side (see
// DiskCacheMigrator::dropCounterpart), logging a failure under function, so
// that neither a worker nor the end of the migration brings an old version
// back. The file that now holds the data, placed, is synced first with its
// directory: the two places may be different file systems, which keep no
// common order. Success outside a migration.
CZoError afterPlacing(const char* function, const PlacementPass& pass, const VolumePath& path,
                      const VolumePath& placed);

}  // namespace ObjectStore
