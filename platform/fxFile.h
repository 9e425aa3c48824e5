// File helpers of the host platform. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/zoError.h"

struct FXFile {
    // Copies src to dst completely: the bytes go to a temporary file in dst's
    // directory, which is synced and then renamed over dst, so dst is either
    // absent, its old self, or a complete copy, never a partial one. Holes in
    // src stay holes. The copy gets src's permission bits. flags is unused (0).
    static CZoError KXCopyFile(const std::string& src, const std::string& dst, int flags);
    // Renames src to dst; with flags 1 an existing dst is replaced, otherwise an
    // existing dst fails with EEXIST. Falls back to copy and unlink across file
    // systems.
    static CZoError KXMoveFileEx(const std::string& src, const std::string& dst, int flags);
    // The length in bytes of the file at path.
    static CZoError KXGetFileSize(const std::string& path, uint64_t& size);
    static bool DoesFileExist(const std::string& path);
};
