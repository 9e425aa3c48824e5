// The segment header: writing a fresh one, reading and validating one, and
// finding sections from it. These touch only the descriptor or stream and the
// header they are given; callers serialise writers with the segment lock.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

// Every segment file starts with one fixed header: a magic number, a version and one offset slot
// per section type. Both writers put out the image freshHeader builds, so a new file names no
// sections. Both readers pass what they read through validateHeader before they report success.
// findSection and findLastSection then work on the header in memory alone and don't test magic or
// version themselves, so a header from disk has to come through a reader first.
SegmentHeader freshHeader() {
    SegmentHeader header;
    // The struct goes to disk as raw bytes, so clearing it whole keeps stray memory out of the
    // file and leaves each slot 0, which findSection takes as absent.
    memset(&header, 0, sizeof(header));
    header.magic = DISK_CACHE_MAGIC;
    header.version = DISK_CACHE_VERSION;
    return header;
}

namespace {

// Magic is tested before version, so a file of another kind is reported as such whatever its
// version field holds.
CZoError validateHeader(const SegmentHeader& header) {
    if (header.magic != DISK_CACHE_MAGIC) {
        DC_LOG(-1, "Error: incorrect magic number (0x%0x)", header.magic);
        return DC_ERRNO(EINVAL);
    }
    if (header.version != DISK_CACHE_VERSION) {
        DC_LOG(-1, "Error: incorrect disk cache version (0x%0x)", header.version);
        return DC_ERRNO(EINVAL);
    }
    return CZoError::Success();
}

}  // namespace

// Writes at the descriptor's current position, so fd must stand at the start of the file.
CZoError DiskCache::writeSegmentHeader(int fd) try {
    const SegmentHeader header = freshHeader();
    errno = 0;
    OBJECT_STORE_START_PERF_COUNTER("writeSegmentHeader", PERF_DISKCACHE_DISK_WRITE);
    // Goes on after a partial write or an interrupted one, so that only a call
    // that cannot go on fails the header.
    ssize_t n = 0;
    while (n < static_cast<ssize_t>(sizeof(header))) {
        ssize_t r = sysWrite(fd, reinterpret_cast<const char*>(&header) + n, sizeof(header) - n);
        if (r <= 0) break;
        n += r;
    }
    OBJECT_STORE_STOP_PERF_COUNTER("writeSegmentHeader", PERF_DISKCACHE_DISK_WRITE);
    if (n != static_cast<ssize_t>(sizeof(header))) {
        int e = errnoOrEio();
        DC_LOG(-1, "Error: Can't write header (%d)", e);
        return DC_ERRNO(e);
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::writeSegmentHeader(FILE* stream) try {
    const SegmentHeader header = freshHeader();
    errno = 0;
    OBJECT_STORE_START_PERF_COUNTER("writeSegmentHeader", PERF_DISKCACHE_DISK_WRITE);
    // With a single item the result is 1 or 0, so a partial write counts as failure. The stream
    // may buffer the bytes, so a disk error can still surface at a later flush or close.
    size_t items = fwrite(&header, sizeof(header), 1, stream);
    OBJECT_STORE_STOP_PERF_COUNTER("writeSegmentHeader", PERF_DISKCACHE_DISK_WRITE);
    if (items != 1) {
        int e = errnoOrEio();
        DC_LOG(-1, "Error: Can't write header (%d)", e);
        return DC_ERRNO(e);
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::readSegmentHeader(SegmentHeader& header, int fd) try {
    // Reaching the end of the file sets no errno; cleared here, it stays 0 and checkReadHeader
    // reports EIO instead of a stale error.
    errno = 0;
    OBJECT_STORE_START_PERF_COUNTER("readSegmentHeader", PERF_DISKCACHE_DISK_READ);
    // Goes on after a partial or interrupted read; a file that ends first, or a
    // call that fails, leaves n short.
    ssize_t n = 0;
    while (n < static_cast<ssize_t>(sizeof(header))) {
        ssize_t r = sysRead(fd, reinterpret_cast<char*>(&header) + n, sizeof(header) - n);
        // Only a failure of the first read gives -1; one after 8 bytes leaves n at 8, so the log
        // shows how far it got.
        if (r < 0 && n == 0) n = -1;
        if (r <= 0) break;
        n += r;
    }
    // Taken before the counter stops, so nothing done there can replace the read's error.
    const int err = errno;
    OBJECT_STORE_STOP_PERF_COUNTER("readSegmentHeader", PERF_DISKCACHE_DISK_READ);
    return checkReadHeader(__PRETTY_FUNCTION__, header, n, err);
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError checkReadHeader(const char* function, const SegmentHeader& header, ssize_t n, int err) {
    // The size is cast to signed because n may be -1, which an unsigned comparison would turn into
    // a huge value that passes as complete.
    if (n < static_cast<ssize_t>(sizeof(header))) {
        DC_LOG_IN(function, -1, "Error: can't read segment header, size=%zd (%d)", n, err);
        return DC_ERRNO(err != 0 ? err : EIO);
    }
    return validateHeader(header);
}

// Unlike the descriptor overload, which reads from the current position, this one rewinds first.
CZoError DiskCache::readSegmentHeader(SegmentHeader& header, FILE* stream) try {
    OBJECT_STORE_START_PERF_COUNTER("readSegmentHeader", PERF_DISKCACHE_SEEK);
    int r = fseek(stream, 0, SEEK_SET);
    OBJECT_STORE_STOP_PERF_COUNTER("readSegmentHeader", PERF_DISKCACHE_SEEK);
    if (r != 0) {
        int e = errnoOrEio();
        DC_LOG(-1, "Error: can't seek to 0 (%d)", e);
        return DC_ERRNO(e);
    }
    errno = 0;
    OBJECT_STORE_START_PERF_COUNTER("readSegmentHeader", PERF_DISKCACHE_DISK_READ);
    size_t items = fread(&header, sizeof(header), 1, stream);
    OBJECT_STORE_STOP_PERF_COUNTER("readSegmentHeader", PERF_DISKCACHE_DISK_READ);
    if (items != 1) {
        int e = errnoOrEio();
        DC_LOG(-1, "Error: can't read segment header (%d)", e);
        return DC_ERRNO(e);
    }
    return validateHeader(header);
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::findSection(bool* found, uint64_t* offset, int type,
                                const SegmentHeader& header) {
    *found = false;
    // MAX_SECTION_NUMBER is itself a valid type. On a refusal *offset is left untouched.
    if (type < 0 || type > MAX_SECTION_NUMBER) {
        DC_LOG(-1, "Error: invalid section type (%d)", type);
        return DC_ERRNO(EINVAL);
    }
    *offset = header.sectionOffset[type];
    *found = *offset != 0;
    // An absent type is also a success, so callers must look at *found.
    return CZoError::Success();
}

// Sections are appended at the file's end, so the largest offset marks the last one: slots 0, 4096
// and 900 give type 1 at 4096. With no sections the result is type -1 and offset 0. modifySection
// relies on this to decide whether a section may grow.
CZoError DiskCache::findLastSection(int* type, uint64_t* offset, const SegmentHeader& header) {
    *type = -1;
    *offset = 0;
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) {
        if (header.sectionOffset[t] > *offset) {
            *offset = header.sectionOffset[t];
            *type = t;
        }
    }
    return CZoError::Success();
}

}  // namespace ObjectStore
