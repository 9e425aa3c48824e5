// Moving a segment between a context's two trees: markDirty protects it from
// pruning with an override copy, moveToPrunable puts the copy back over the
// ordinary path. Any thread may call them; each holds the segment's entry in
// the open-segment table and its segment lock while it touches the files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

CZoError DiskCache::markDirty(const DiskCacheContext& ctx, const guid_t& guid, bool move,
                              OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    delayWriteToSegment();
    DC_LOG(5, "cache: marking dirty [%s]", guid.c_str());
    DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);

    LockedSegment segment(*this, guid);
    if (ctx.useNonPrunableDir) {
        CZoError e = copyOverrideSegment(ctx, guid, move, segment.info());
        if (e.IsError()) {
            e.Push(FX_CODE_LOCATION, "Error: can't copy override");
            DC_LOG_ERROR_CHAIN(e);
            return e;
        }
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

namespace {

// The ordinary file at a move's target while the override copy takes its
// place: moved aside to "<name>.temp" first, put back if the move fails and
// removed once it succeeded. Exchanged with the copy it would lie at the
// override path, where readers look first, until removed: a crash in between
// would bring the older version back, pinned. Follows target.dir, which the
// move may open again.
class OrdinaryFileAside {
public:
    explicit OrdinaryFileAside(const FileInDir& target)
        : m_target(target), m_name(nameOf(target.path)), m_aside(m_name + ".temp") {}

    // Moves the file aside: 0, or the errno. ENOENT: deleted meanwhile, there
    // is nothing to replace.
    int setAside() {
        const int r = sysRenameAt(dir(), m_name.c_str(), dir(), m_aside.c_str()) == 0 ? 0 : errno;
        m_set = r == 0;
        return r;
    }
    bool isSet() const { return m_set; }
    // After a failed move: the ordinary file stays.
    void putBack() {
        if (m_set) (void)sysRenameAt(dir(), m_aside.c_str(), dir(), m_name.c_str());
    }
    // After the move: 0, or the errno of the removal (none when a leftover
    // sweep took the file first).
    int remove() {
        if (!m_set) return 0;
        const int r = sysUnlinkAt(dir(), m_aside.c_str(), 0) == 0 ? 0 : errno;
        return r == ENOENT ? 0 : r;
    }

private:
    int dir() const { return m_target.dir.get(); }

    const FileInDir& m_target;
    const std::string m_name;
    const std::string m_aside;
    bool m_set = false;
};

// Renames the override copy src over target: 0 or the errno, *replaced telling
// whether a file there was replaced (see renameCountedAt).
int renameOverTarget(const FileInDir& src, FileInDir& target, bool* replaced) {
    int r = renameCountedAt(src.dir.get(), target.dir.get(), src.path, target.path, replaced);
    // The pruner's sweep may remove the target's directory, empty until the
    // rename, after newSegmentPath made it: made again, a few times at most.
    for (int attempt = 0; r == ENOENT && attempt < 8 && segmentPresence(src.path) == 0; ++attempt) {
        target.dir.reset(openDirBelow(directoryOf(target.path), true));
        if (!target.dir.valid()) break;
        r = renameCountedAt(src.dir.get(), target.dir.get(), src.path, target.path, replaced);
    }
    return r;
}

}  // namespace

CZoError DiskCache::moveToPrunable(const DiskCacheContext& ctx, const guid_t& guid,
                                   OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    delayWriteToSegment();
    DC_LOG(5, "moving [%s] from [%s] to [%s]", guid.c_str(), ctx.nonprunableDir.c_str(),
           ctx.dir.c_str());
    DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);
    if (!ctx.useNonPrunableDir) return CZoError::Success();

    PlacementPass pass(*this);  // until the file is in place
    LockedSegment segment(*this, guid);
    // 1. The override copy. The two files are looked at, and moved, in their
    // directories, each opened once.
    FileInDir src;
    const int sourceErr =
        sourceOf(__PRETTY_FUNCTION__, *this, guid, ctx.vol, ctx.nonprunableDir, src);
    if (sourceErr == ENOENT) return CZoError::Success();
    if (sourceErr != 0) return DC_ERRNO(sourceErr);
    // 2. The target: where the volume's new files go, not guid2path's answer,
    // which could be a not yet copied file's place at a migration's source.
    FileInDir target;
    CZoError e = newSegmentPath(__PRETTY_FUNCTION__, pass, ctx.vol, guid, ctx.dir, target);
    if (e.IsError()) return e;
    // The rename replaces an ordinary file at target, so it is not unlinked first:
    // should the rename fail, the ordinary file must still be there. A file that
    // goes this way (not through a deletion) is counted off once it is gone.
    // Anything else in the way is no segment: it stays, and the move fails.
    struct stat st;
    const char* kind = nullptr;
    const int atTarget = occupancyOf(lookAt(target.dir.get(), nameOf(target.path), &st), st, &kind);
    if (atTarget != 0 && atTarget != EEXIST)
        return refusePlace(__PRETTY_FUNCTION__, target.path, atTarget, kind);
    if (atTarget == EEXIST) DC_LOG(5, "removing [%s]", guid.c_str());
    // While the volume migrates the ordinary file may lie at the other side
    // only; the old copy dropped below is then the file this move replaces.
    bool elsewhere = false;
    e = presentOnOtherSide(__PRETTY_FUNCTION__, pass, target.path, &elsewhere);
    if (e.IsError()) return e;
    // An older version of the override copy on a migration's other side goes
    // before the move: a crash after it would otherwise leave that version as
    // the segment's pinned copy, for the resumed migration to copy back.
    e = afterPlacing(__PRETTY_FUNCTION__, pass, src.path, src.path);
    if (e.IsError()) return e;
    // 3. The copy moved over the ordinary file, set aside first.
    OrdinaryFileAside ordinary(target);
    const int asideErr = atTarget == EEXIST ? ordinary.setAside() : 0;
    bool replaced = false;
    const int r =
        asideErr != 0 && asideErr != ENOENT ? asideErr : renameOverTarget(src, target, &replaced);
    if (r != 0) {
        ordinary.putBack();
        DC_RETURN_LOGGED(-1, r, "Error: can't rename [%s] to [%s]", src.path.path.c_str(),
                         target.path.path.c_str());
    }
    // 4. The move is done whatever follows: the old ordinary file is no segment
    // any more, so it is counted off even where it could not be removed. That
    // failure is still the result: the file takes its space until a sweep or a
    // restart's rescan removes it as a leftover, and the host must learn why.
    const int unlinked = ordinary.remove();
    if (replaced || elsewhere || ordinary.isSet()) m_segmentsInCache.subAndFetchFloor(1);
    // The ordinary file's old version may not come back through a migration
    // either (the override copy's went before the move).
    CZoError e2 = afterPlacing(__PRETTY_FUNCTION__, pass, target.path, target.path);
    if (unlinked != 0) {
        DC_RETURN_LOGGED(
            -1, unlinked, "Error: can't unlink [%s] (%d): the old version stays beside [%s]",
            withSuffix(target.path, ".temp").path.c_str(), unlinked, target.path.path.c_str());
    }
    return e2;
}
DC_CATCH_ALL_RETURN_ERROR()

}  // namespace ObjectStore
