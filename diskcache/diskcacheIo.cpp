// The timed file steps shared by the segment operations: opening, closing,
// whole positional transfers, length changes and finding the end, each
// bracketed by its performance counter. Part of the I/O layer: built on the
// table of platform/sysCalls.h, which retries what a signal interrupts.
// Stateless and safe from any thread; each call works on the descriptor it is
// given.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "diskcache/diskcacheInternal.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"
#include "support/perfCounters.h"

namespace ObjectStore {

namespace {

// Restores errno after a counter bracket, which may call into the allocator.
class KeepErrno {
public:
    KeepErrno() : m_errno(errno) {}
    ~KeepErrno() { errno = m_errno; }

private:
    int m_errno;
};

}  // namespace

void logNotASegment(const char* function, int level, const VolumePath& path, const char* kind) {
    if (level < 0) {
        DC_LOG_IN(function, level, "Error: [%s] is a %s, not a segment file", path.path.c_str(),
                  kind);
    } else {
        DC_LOG_IN(function, level, "[%s] is a %s, not a segment file: taken as absent",
                  path.path.c_str(), kind);
    }
}

CZoError refusePlace(const char* function, const VolumePath& path, int err, const char* kind) {
    if (kind != nullptr) {
        logNotASegment(function, -1, path, kind);
    } else {
        DC_LOG_IN(function, -1, "Error: can't stat [%s] (%d)", path.path.c_str(), err);
    }
    return DC_ERRNO(err);
}

void closeTimed(const char* op, ScopedFd& fd) {
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_CLOSE);
    sysClose(fd.release());
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_CLOSE);
}

namespace {

// Clears O_NONBLOCK on fd after a read that would have blocked: the readers
// keep it on their regular files (see openSegmentFile), where local file
// systems ignore it, and a file system that honours it after all then waits
// like any other. true when it was set and is now cleared, so the read is made
// again; false, errno as the read left it, when there is nothing to clear.
bool blockingAgain(int fd) {
    const int err = errno;
    const int flags = sysFcntl(fd, F_GETFL);
    const bool cleared =
        flags >= 0 && (flags & O_NONBLOCK) != 0 && sysFcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    errno = err;
    return cleared;
}

}  // namespace

ssize_t preadFull(const char* op, int fd, void* buf, uint64_t n, uint64_t at) {
    char* p = static_cast<char*>(buf);
    uint64_t done = 0;
    ssize_t r = 0;
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_DISK_READ);
    errno = 0;
    while (done < n) {
        r = sysPread(fd, p + done, n - done, static_cast<off_t>(at + done));
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && blockingAgain(fd)) continue;
        if (r <= 0) break;
        done += static_cast<uint64_t>(r);
    }
    KeepErrno keep;
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_DISK_READ);
    return done == 0 && r < 0 ? -1 : static_cast<ssize_t>(done);
}

ssize_t pwriteFull(const char* op, int fd, const void* buf, uint64_t n, uint64_t at) {
    const char* p = static_cast<const char*>(buf);
    uint64_t done = 0;
    ssize_t r = 0;
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_DISK_WRITE);
    errno = 0;
    while (done < n) {
        r = sysPwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
        if (r <= 0) break;
        done += static_cast<uint64_t>(r);
    }
    KeepErrno keep;
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_DISK_WRITE);
    return done == 0 && r < 0 ? -1 : static_cast<ssize_t>(done);
}

int pwriteAll(const char* op, int fd, const void* buf, uint64_t n, uint64_t at) {
    return pwriteFull(op, fd, buf, n, at) == static_cast<ssize_t>(n) ? 0 : errnoOrEio();
}

int fsyncTimed(const char* op, int fd) {
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_SYNC);
    const int r = sysFsync(fd) == 0 ? 0 : errno;
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_SYNC);
    return r;
}

int ftruncateTimed(const char* op, int fd, uint64_t length) {
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_DISK_WRITE);
    errno = 0;
    const int r = sysFtruncate(fd, static_cast<off_t>(length));
    const int e = errnoOrEio();
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_DISK_WRITE);
    return r == 0 ? 0 : e;
}

int fileEnd(const char* op, int fd, uint64_t* end) {
    errno = 0;
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_SEEK);
    off_t at = sysLseek(fd, 0, SEEK_END);
    const int e = errnoOrEio();
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_SEEK);
    if (at < 0) return e;
    *end = static_cast<uint64_t>(at);
    return 0;
}

}  // namespace ObjectStore
