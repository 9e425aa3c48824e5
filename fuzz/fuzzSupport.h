// What the fuzz targets share: a scratch directory per process, a silent log
// writer, file helpers and the check that turns a broken property into a crash
// the fuzzer records. Targets run their inputs one at a time on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "diskcache/diskcache.h"

// A property the code under test promised and broke: the message goes to stderr
// and the process aborts, so the fuzzer keeps the input as a crash and the
// replay of the regression suite fails on it.
#define FUZZ_CHECK(cond, ...)                                                            \
    do {                                                                                 \
        if (!(cond)) ::dcfuzz::propertyViolated(__FILE__, __LINE__, #cond, __VA_ARGS__); \
    } while (0)

namespace dcfuzz {

[[noreturn]] void propertyViolated(const char* file, int line, const char* cond, const char* format,
                                   ...) __attribute__((format(printf, 4, 5)));

// A fresh directory for this process, removed with its contents at exit.
// Processes running side by side (libFuzzer's -fork or -jobs) each get their own.
const std::string& scratchDir();

// Installs a writer that drops every message, unless DISKCACHE_LOG_LEVEL is set
// (then the default writer stays, for reading a reproducer's run). The library
// logs every damaged file at level -1, which would otherwise flood stderr and
// slow the fuzzer down. Call before any cache exists.
void quietLog();

// Writes size bytes at data to path, replacing it. False when it cannot.
bool writeBytes(const std::string& path, const uint8_t* data, size_t size);

// Removes path and everything below it, then makes it again, empty.
void freshDir(const std::string& path);

// A one-volume cache in lru mode (so no pruner thread) with one registered
// context, made once per process: the segment readers read a file placed at
// segmentFile(), the hashed path of guid in the context's tree.
struct SegmentCache {
    ObjectStore::DiskCache cache{ObjectStore::VOLUMES_NOT_PERSISTENT};
    ObjectStore::DiskCacheContext ctx;
    std::string guid;
    std::string segmentFile;
};
SegmentCache& segmentCache();

}  // namespace dcfuzz
