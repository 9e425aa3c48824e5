// File helpers of the host platform. Stateless; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/export.h"
#include "platform/zoError.h"

DISKCACHE_EXPORT_BEGIN

// The platform's file operations on whole files, by path.
struct FXFile {
    // Copies src to dst completely: the bytes go to a temporary file
    // "<dst>.copy.XXXXXX" in dst's directory, which is synced and then renamed
    // over dst, so dst is either absent, its old self, or a complete copy, never
    // a partial one. Holes in src stay holes. The copy gets src's permission
    // bits, and with flags 1 its modification time too (flags 0: not). A src
    // that is no regular file is refused (see ObjectStore::openRegularFile).
    static CZoError KXCopyFile(const std::string& src, const std::string& dst, int flags);
    // KXCopyFile from the open regular file srcFd, which fstat showed as st, to
    // the name dstName in the open directory dstDir. The temporary file is made
    // with O_EXCL and no link is followed. src and dst name the two files in
    // the error's message.
    static CZoError KXCopyFileAt(int srcFd, const struct stat& st, int dstDir,
                                 const std::string& dstName, const std::string& src,
                                 const std::string& dst, int flags);
    // Renames src to dst; with flags 1 an existing dst is replaced, otherwise an
    // existing dst fails with EEXIST. Falls back to copy and unlink across file
    // systems.
    static CZoError KXMoveFileEx(const std::string& src, const std::string& dst, int flags);
    // The length in bytes of the file at path; on failure stat's errno, size unchanged.
    static CZoError KXGetFileSize(const std::string& path, uint64_t& size);
    // Whether anything is at path (a failed look counts as nothing; FileExistence tells them
    // apart).
    static bool DoesFileExist(const std::string& path);
    // 0 when a file is at path, ENOENT when none is (ENOTDIR and ENAMETOOLONG
    // read as ENOENT: no file lies below a non-directory or under a name the
    // file system cannot hold), else the errno of a look that failed (EIO,
    // EACCES...), which tells nothing about the file.
    static int FileExistence(const std::string& path);
};
DISKCACHE_EXPORT_END
