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
    // The two files are looked at, and moved, in their directories, each opened
    // once.
    VolumePath src;
    ScopedFd srcDir;
    struct stat st;
    const int sourceErr =
        sourceOf(__PRETTY_FUNCTION__, *this, guid, ctx.vol, ctx.nonprunableDir, &src, srcDir, &st);
    if (sourceErr == ENOENT) return CZoError::Success();
    if (sourceErr != 0) return DC_ERRNO(sourceErr);
    const char* kind = nullptr;

    // The target is where the volume's new files go, not guid2path's answer,
    // which could be a not yet copied file's place at a migration's source.
    VolumePath target;
    ScopedFd targetDir;
    CZoError e =
        newSegmentPath(__PRETTY_FUNCTION__, pass, ctx.vol, guid, ctx.dir, target, &targetDir);
    if (e.IsError()) return e;
    // The rename replaces an ordinary file at target, so it is not unlinked first:
    // should the rename fail, the ordinary file must still be there. A file that
    // goes this way (not through a deletion) is counted off once it is gone.
    // Anything else in the way is no segment: it stays, and the move fails.
    const std::string name = nameOf(target);
    const int atTarget = occupancyOf(lookAt(targetDir.get(), name, &st), st, &kind);
    if (atTarget != 0 && atTarget != EEXIST)
        return refusePlace(__PRETTY_FUNCTION__, target, atTarget, kind);
    if (atTarget == EEXIST) DC_LOG(5, "removing [%s]", guid.c_str());
    // While the volume migrates the ordinary file may lie at the other side
    // only; the old copy dropped below is then the file this move replaces.
    bool elsewhere = false;
    e = presentOnOtherSide(__PRETTY_FUNCTION__, pass, target, &elsewhere);
    if (e.IsError()) return e;
    // An ordinary file at target is moved aside before the copy takes its place,
    // put back if the move fails and removed once it succeeded. Exchanged with
    // the copy it would lie at the override path, where readers look first, until
    // removed: a crash in between would bring the older version back, pinned.
    const std::string aside = name + ".temp";
    // An older version of the override copy on a migration's other side goes
    // before the move: a crash after it would otherwise leave that version as
    // the segment's pinned copy, for the resumed migration to copy back.
    e = afterPlacing(__PRETTY_FUNCTION__, pass, src, src);
    if (e.IsError()) return e;
    bool setAside = false;
    if (atTarget == EEXIST) {
        const int asideErr =
            sysRenameAt(targetDir.get(), name.c_str(), targetDir.get(), aside.c_str()) == 0 ? 0
                                                                                            : errno;
        setAside = asideErr == 0;
        if (!setAside && asideErr != ENOENT) {  // ENOENT: deleted meanwhile, nothing to replace
            DC_RETURN_LOGGED(-1, asideErr, "Error: can't rename [%s] to [%s]", src.path.c_str(),
                             target.path.c_str());
        }
    }
    bool replaced = false;
    int r = renameCountedAt(srcDir.get(), targetDir.get(), src, target, &replaced);
    // The pruner's sweep may remove the target's directory, empty until the
    // rename, after newSegmentPath made it: made again, a few times at most.
    for (int attempt = 0; r == ENOENT && attempt < 8 && segmentPresence(src) == 0; ++attempt) {
        targetDir.reset(openDirBelow(directoryOf(target), true));
        if (!targetDir.valid()) break;
        r = renameCountedAt(srcDir.get(), targetDir.get(), src, target, &replaced);
    }
    if (r != 0) {
        // The ordinary file stays.
        if (setAside)
            (void)sysRenameAt(targetDir.get(), aside.c_str(), targetDir.get(), name.c_str());
        DC_RETURN_LOGGED(-1, r, "Error: can't rename [%s] to [%s]", src.path.c_str(),
                         target.path.c_str());
    }
    // The move is done whatever follows: the old ordinary file is no segment
    // any more, so it is counted off even where it could not be removed. That
    // failure is still the result: the file takes its space until a sweep or a
    // restart's rescan removes it as a leftover, and the host must learn why.
    int unlinked = 0;
    if (setAside) {
        unlinked = sysUnlinkAt(targetDir.get(), aside.c_str(), 0) == 0 ? 0 : errno;
        if (unlinked == ENOENT) unlinked = 0;  // a leftover sweep took it first
        replaced = true;
    }
    if (replaced || elsewhere) m_segmentsInCache.subAndFetchFloor(1);
    // The ordinary file's old version may not come back through a migration
    // either (the override copy's went before the move).
    CZoError e2 = afterPlacing(__PRETTY_FUNCTION__, pass, target, target);
    if (unlinked != 0) {
        DC_RETURN_LOGGED(-1, unlinked,
                         "Error: can't unlink [%s] (%d): the old version stays beside [%s]",
                         withSuffix(target, ".temp").path.c_str(), unlinked, target.path.c_str());
    }
    return e2;
}
DC_CATCH_ALL_RETURN_ERROR()

}  // namespace ObjectStore
