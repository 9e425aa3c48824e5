// How a deletion meets a running migration: the one place that decides which
// lock a deletion (or recycling) of a segment's files takes, what it waits for,
// on which side of a migrating volume it removes the file and in what order, and
// what a copy does when it finds its source deleted. Internal to the library.
//
// A deletion takes no segment lock: it waits for no reader or writer, and its
// removal is one unlink (or rename), which the file system orders against any
// other operation's open of the path. What it must not race is a migration's
// copy of the same file to the other side, which could land after the deletion
// looked there and bring the segment back. So while a migration runs a deletion
// takes the segment's migration-copy gate (OpenSegmentInfo::migrationCopy),
// which a worker holds for each file it copies (SegmentHold, under the segment
// lock): the deletion then runs wholly before the copy, which finds no source
// and copies nothing, or wholly after it, and removes both files. Outside a
// migration no copy can start while the deletion holds its PlacementPass, and
// no gate is taken.
#pragma once

#include <optional>
#include <string>

#include "diskcache/diskcache.h"
#include "diskcache/diskcachePaths.h"

namespace ObjectStore {

// One deletion's view of a possible migration, held from before its first look
// until its last removal. The caller holds pass for at least as long.
class MigratingDelete {
public:
    // Waits for a copy of guid's file in flight and keeps the next one out,
    // when a migration runs; takes nothing otherwise. Throws std::bad_alloc
    // when no open-segment entry can be made.
    MigratingDelete(const PlacementPass& pass, const guid_t& guid);
    ~MigratingDelete();
    MigratingDelete(const MigratingDelete&) = delete;
    MigratingDelete& operator=(const MigratingDelete&) = delete;

    // The pass the deletion holds.
    const PlacementPass& pass() const { return m_pass; }
    // path's counterpart on the migration's other side, which the deletion
    // removes too; empty when path's volume does not migrate.
    VolumePath otherSide(const VolumePath& path) const { return m_pass.otherSide(path); }
    // How many times the deletion looks for its file on path's volume and
    // removes what it finds: twice while the volume migrates, since a failed
    // migration taking the file back places the new copy before it removes the
    // old one, so the file may move between a look and the removal; once
    // otherwise.
    int looks(const VolumePath& path) const { return otherSide(path).empty() ? 1 : 2; }
    // Whether a recycling of path must drop its counterpart before moving it:
    // when path is on the side new files go to. The side files are copied from
    // goes first, as for a deletion.
    bool counterpartFirst(const VolumePath& path) const;
    // Removes the file at path and at other, its counterpart: the side that
    // files are copied from first, since a copy in flight checks its source once
    // it is in place and removes itself when the source has gone, so the removed
    // segment cannot return. Either file may go meanwhile for that reason, which
    // is no failure; ENOENT when neither was there to remove (another deletion
    // was first). Logs a failure under function.
    CZoError removeBothSides(const char* function, const VolumePath& path,
                             const VolumePath& other) const;

private:
    const PlacementPass& m_pass;
    std::optional<AutoOpenSegment> m_gateHolder;  // set while the gate is held
};

// What a copy (a worker's, or the end's move back) does once it has placed
// copy of src: a source that is certainly gone was deleted meanwhile, by hands
// that could not see the copy, and takes the copy with it. The result of the
// look at src: ENOENT when the copy was removed, 0 when src is there, else the
// errno of a look that failed, which is no sign of a deletion (the copy stays).
int dropCopyOfDeletedSource(const std::string& src, const std::string& copy);

}  // namespace ObjectStore
