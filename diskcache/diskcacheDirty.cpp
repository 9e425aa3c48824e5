// Moving a segment between a context's two trees: markDirty protects it from
// pruning with an override copy, moveToPrunable puts the copy back over the
// ordinary path. Any thread may call them; each holds the segment's entry in
// the open-segment table and its segment lock while it touches the files.
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "support/logging.h"

namespace ObjectStore {

CZoError DiskCache::markDirty(const DiskCacheContext& ctx, const guid_t& guid, bool move) {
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
    if (!FXFile::DoesFileExist(src)) {
        DC_LOG(5, "src segment doesn't exist [%s]", guid.c_str());
        return CZoError::Success();
    }

    // The target is where the volume's new files go, not guid2path's answer,
    // which could be a not yet copied file's place at a migration's source.
    std::string target;
    CZoError e = newSegmentPath(__PRETTY_FUNCTION__, *this, ctx.vol, guid, ctx.dir, target);
    if (e.IsError()) return e;
    if (FXFile::DoesFileExist(target)) {
        DC_LOG(5, "removing [%s]", guid.c_str());
        (void)unlink(target.c_str());  // rename replaces it anyway; a failure here changes nothing
    }
    const int r = renameOnVolume(src, target);
    if (r != 0) {
        DC_LOG(-1, "Error: can't rename [%s] to [%s]", src.c_str(), target.c_str());
        return DC_ERRNO(r);
    }
    // Neither old version may come back through a migration: the override
    // copy's (which would pin the segment again) nor the ordinary file's.
    e = dropOldCopy(__PRETTY_FUNCTION__, m_migrator, src, target);
    if (e.IsError()) return e;
    return dropOldCopy(__PRETTY_FUNCTION__, m_migrator, target, target);
}

}  // namespace ObjectStore
