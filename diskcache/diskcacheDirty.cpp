// Moving a segment between a context's two trees: markDirty protects it from
// pruning with an override copy, moveToPrunable puts the copy back over the
// ordinary path. Any thread may call them; each holds the segment's entry in
// the open-segment table and its segment lock while it touches the files.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "support/logging.h"

namespace ObjectStore {

CZoError DiskCache::markDirty(const DiskCacheContext& ctx, const guid_t& guid, bool move) {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    delayWriteToSegment();
    DC_LOG(5, "cache: marking dirty [%s]", guid.c_str());
    DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);

    // Declared before the lock so that the lock is let go of before the close.
    AutoOpenSegment open(*this, guid);
    KxCriticalSectionLock hold(open.getSegInfo()->lock);
    if (ctx.useNonPrunableDir) {
        CZoError e = copyOverrideSegment(ctx, guid, move, *open.getSegInfo());
        if (e.IsError()) {
            e.Push(FX_CODE_LOCATION, "Error: can't copy override");
            DC_LOG_ERROR_CHAIN(e);
            return e;
        }
    }
    return CZoError::Success();
}

CZoError DiskCache::moveToPrunable(const DiskCacheContext& ctx, const guid_t& guid) {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    delayWriteToSegment();
    DC_LOG(5, "moving [%s] from [%s] to [%s]", guid.c_str(), ctx.nonprunableDir.c_str(),
           ctx.dir.c_str());
    DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);
    if (!ctx.useNonPrunableDir) return CZoError::Success();

    MigrationPass pass(m_migrator);  // until the file is in place
    AutoOpenSegment open(*this, guid);
    KxCriticalSectionLock hold(open.getSegInfo()->lock);
    const std::string src = guid2path(guid, ctx.vol, ctx.nonprunableDir);
    const int present = FXFile::FileExistence(src);
    if (present == ENOENT) {
        DC_LOG(5, "src segment doesn't exist [%s]", guid.c_str());
        return CZoError::Success();
    }
    if (present != 0) {
        // A look that failed is no sign that the segment is not pinned.
        DC_LOG(-1, "Error: can't stat [%s] (%d)", src.c_str(), present);
        return DC_ERRNO(present);
    }

    // The target is where the volume's new files go, not guid2path's answer,
    // which could be a not yet copied file's place at a migration's source.
    std::string target;
    CZoError e = newSegmentPath(__PRETTY_FUNCTION__, *this, ctx.vol, guid, ctx.dir, target);
    if (e.IsError()) return e;
    // The rename replaces an ordinary file at target, so it is not unlinked first:
    // should the rename fail, the ordinary file must still be there. A file that
    // goes this way (not through a deletion) is counted off once it is gone.
    if (FXFile::DoesFileExist(target)) DC_LOG(5, "removing [%s]", guid.c_str());
    // While the volume migrates the ordinary file may lie at the other side
    // only; the old copy dropped below is then the file this move replaces.
    const std::string targetElsewhere = m_migrator.counterpart(target);
    const bool elsewhere = !targetElsewhere.empty() && FXFile::DoesFileExist(targetElsewhere);
    // An ordinary file at target is moved aside before the copy takes its place,
    // put back if the move fails and removed once it succeeded. Exchanged with
    // the copy it would lie at the override path, where readers look first, until
    // removed: a crash in between would bring the older version back, pinned.
    // Only a file is moved: anything else in the way fails the move as it always has.
    const std::string aside = target + ".temp";
    // An older version of the override copy on a migration's other side goes
    // before the move: a crash after it would otherwise leave that version as
    // the segment's pinned copy, for the resumed migration to copy back.
    e = dropOldCopy(__PRETTY_FUNCTION__, m_migrator, src, src);
    if (e.IsError()) return e;
    struct stat st;
    bool setAside = false;
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        setAside = ::rename(target.c_str(), aside.c_str()) == 0;
        if (!setAside && errno != ENOENT) {  // ENOENT: deleted meanwhile, nothing to replace
            const int err = errno;
            DC_LOG(-1, "Error: can't rename [%s] to [%s]", src.c_str(), target.c_str());
            return DC_ERRNO(err);
        }
    }
    bool replaced = false;
    int r = renameCounted(src, target, &replaced);
    // The pruner's sweep may remove the target's directory, empty until the
    // rename, after newSegmentPath made it: made again, a few times at most.
    for (int attempt = 0; r == ENOENT && attempt < 8 && FXFile::DoesFileExist(src); ++attempt) {
        if (createDir(target.substr(0, target.rfind('/'))) != 0) break;
        r = renameCounted(src, target, &replaced);
    }
    if (r != 0) {
        if (setAside) (void)::rename(aside.c_str(), target.c_str());  // the ordinary file stays
        DC_LOG(-1, "Error: can't rename [%s] to [%s]", src.c_str(), target.c_str());
        return DC_ERRNO(r);
    }
    if (setAside && ::unlink(aside.c_str()) == 0) replaced = true;
    if (replaced || elsewhere) m_segmentsInCache.subAndFetchFloor(1);
    // The ordinary file's old version may not come back through a migration
    // either (the override copy's went before the move).
    return dropOldCopy(__PRETTY_FUNCTION__, m_migrator, target, target);
}

}  // namespace ObjectStore
