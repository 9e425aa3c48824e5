// Override copies: a segment's file copied or moved into its context's
// nonprunable tree, and the path that reads and writes then use. Callers that
// change files hold the segment lock; the volume lock is held only to read one
// volume's directory.
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"

namespace ObjectStore {

bool isSafeGuid(const guid_t& guid) {
    if (guid.empty() || guid == "." || guid == "..") return false;
    if (guid.find('/') != guid_t::npos || guid.find('\0') != guid_t::npos) return false;
    // The same levels guid2dir forms: whole levels of NUM_CHARS_PER_DIR_LEVEL.
    for (int level = 0; level < NUM_DIR_LEVELS; ++level) {
        size_t position = static_cast<size_t>(level * NUM_CHARS_PER_DIR_LEVEL);
        if (guid.size() - position < static_cast<size_t>(NUM_CHARS_PER_DIR_LEVEL)) break;
        if (guid.compare(position, NUM_CHARS_PER_DIR_LEVEL, "..") == 0) return false;
    }
    return true;
}

std::string DiskCache::getOverriddenSegment(const DiskCacheContext& ctx, const guid_t& guid) {
    if (!isSafeGuid(guid)) {
        DC_LOG(-1, "Error: invalid guid [%s]", guid.c_str());
        return std::string();
    }
    if (ctx.useNonPrunableDir) {
        std::string overridePath = guid2path(guid, ctx.vol, ctx.nonprunableDir);
        if (FXFile::DoesFileExist(overridePath)) return overridePath;
    }
    return guid2path(guid, ctx.vol, ctx.dir);
}

CZoError DiskCache::copyOverrideSegment(const DiskCacheContext& ctx, const guid_t& guid,
                                        bool move) {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    AutoOpenSegment open(*this, guid);
    KxCriticalSectionLock hold(open.getSegInfo()->lock);
    return copyOverrideSegment(ctx, guid, move, *open.getSegInfo());
}

CZoError DiskCache::copyOverrideSegment(const DiskCacheContext& ctx, const guid_t& guid, bool move,
                                        OpenSegmentInfo& segment) {
    DC_LOG(5, "copying [%s] from [%s] to [%s] move=%d", guid.c_str(), ctx.dir.c_str(),
           ctx.nonprunableDir.c_str(), move);
    if (!ctx.useNonPrunableDir) {
        DC_LOG(5, "useNonPrunableDir is false for [%s]", guid.c_str());
        return CZoError::Success();
    }
    MigrationPass pass(m_migrator);  // until the copy is in place
    const std::string src = guid2path(guid, ctx.vol, ctx.dir);
    const int present = FXFile::FileExistence(src);
    if (present == ENOENT) {
        DC_LOG(5, "src segment doesn't exist [%s]", guid.c_str());
        return CZoError::Success();
    }
    if (present != 0) {
        // A look that failed is no sign that there is nothing to copy.
        DC_LOG(-1, "Error: can't stat [%s] (%d)", src.c_str(), present);
        return DC_ERRNO(present);
    }
    std::string dst;
    CZoError e = newSegmentPath(__PRETTY_FUNCTION__, *this, ctx.vol, guid, ctx.nonprunableDir, dst);
    if (e.IsError()) return e;
    // Resolved rather than dst: while the volume migrates the copy may still be
    // at the source only.
    const std::string existing = guid2path(guid, ctx.vol, ctx.nonprunableDir);
    const int copied = FXFile::FileExistence(existing);
    if (copied == 0) {
        DC_LOG(5, "override file already exists [%s]", guid.c_str());
        return CZoError::Success();
    }
    if (copied != ENOENT) {
        DC_LOG(-1, "Error: can't stat [%s] (%d)", existing.c_str(), copied);
        return DC_ERRNO(copied);
    }
    if (move) {
        // An older version of the ordinary file on a migration's other side goes
        // before the rename: a crash between the two would otherwise leave it as
        // the ordinary file, for the resumed migration to copy back.
        e = dropOldCopy(__PRETTY_FUNCTION__, m_migrator, src, src);
        if (e.IsError()) return e;
        const int r = renameOnVolume(src, dst);
        if (r != 0) {
            DC_LOG(-1, "Error: can't rename [%s] to [%s]", src.c_str(), dst.c_str());
            return DC_ERRNO(r);
        }
        // Same volume: the bytes stay counted once. An old override copy on the
        // migration's other side goes too (the ordinary file's went before).
        return dropOldCopy(__PRETTY_FUNCTION__, m_migrator, dst, dst);
    }
    // With the segment lock held no write can start a transfer; taking the gate
    // waits for those in flight, so the copy holds every byte that a write has
    // been told is written.
    { std::unique_lock<std::shared_mutex> quiet(segment.transfers); }
    e = FXFile::KXCopyFile(src, dst, 0);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Error: Can't copy file [%s] from [%s] to [%s]", guid.c_str(),
               src.c_str(), dst.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    // A second file of the segment: the deletion of either counts one off.
    m_segmentsInCache++;
    uint64_t size = 0;
    e = FXFile::KXGetFileSize(dst, size);
    if (e.IsError()) {
        const std::string text = e.AsString();
        e.Push(FX_CODE_LOCATION, "Error: can't get file size for [%s]: [%s]", dst.c_str(),
               text.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    m_totalCacheUsed += size;
    return dropOldCopy(__PRETTY_FUNCTION__, m_migrator, dst, dst);
}

}  // namespace ObjectStore
