// A preload library that makes one chosen read or write transfer fewer bytes
// than asked, as a loaded or interrupted file system may. Only the thread that
// opened "/dc-fault-begin" is watched, from that marker to "/dc-fault-end":
//   DC_SHORT_LOG=FILE            appends "call fd-path count offset" per transfer;
//   DC_SHORT_CALL=NAME, DC_SHORT_AT=N   the Nth transfer through NAME (read,
//                                write, pread, pwrite, pwritev) moves half its
//                                bytes.
// Calls glibc makes internally (stdio) do not pass through here.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Written by the watched thread only; other threads compare their id with it.
long g_watched = 0;
bool g_ended = false;
int g_seen = 0;

long tid() { return syscall(SYS_gettid); }

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void markers(const char* path) {
    if (!path) return;
    if (strcmp(path, "/dc-fault-begin") == 0) g_watched = tid();
    if (strcmp(path, "/dc-fault-end") == 0 && g_watched == tid()) g_ended = true;
}

// The count the real call should transfer for this call of kind.
size_t chosenCount(const char* kind, int fd, size_t count, long long offset) {
    if (g_watched == 0 || g_ended || tid() != g_watched) return count;
    if (const char* log = getenv("DC_SHORT_LOG")) {
        char link[64], target[512] = "?";
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n > 0) target[n] = '\0';
        if (FILE* f = fopen(log, "ae")) {
            fprintf(f, "%s %s %zu %lld\n", kind, target, count, offset);
            fclose(f);
        }
    }
    const char* call = getenv("DC_SHORT_CALL");
    const char* at = getenv("DC_SHORT_AT");
    if (!call || !at || strcmp(call, kind) != 0) return count;
    if (++g_seen != atoi(at) || count < 2) return count;
    return count / 2;
}

// pwritev through the real call named name, moving only the bytes that
// chosenCount leaves of the buffers' total: the buffers after them are left
// out and the last one kept is cut.
ssize_t shortPwritev(const char* name, int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    using Pwritev = ssize_t (*)(int, const struct iovec*, int, off_t);
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    size_t left = chosenCount("pwritev", fd, total, offset);
    if (left == total) return real<Pwritev>(name)(fd, iov, iovcnt, offset);
    struct iovec cut[IOV_MAX];
    int n = 0;
    for (int i = 0; i < iovcnt && left > 0 && n < IOV_MAX; ++i, ++n) {
        cut[n] = iov[i];
        if (cut[n].iov_len > left) cut[n].iov_len = left;
        left -= cut[n].iov_len;
    }
    return real<Pwritev>(name)(fd, cut, n, offset);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    markers(path);
    return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    markers(path);
    return real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t count) {
    return real<ssize_t (*)(int, void*, size_t)>("read")(fd, buf,
                                                         chosenCount("read", fd, count, -1));
}

ssize_t write(int fd, const void* buf, size_t count) {
    return real<ssize_t (*)(int, const void*, size_t)>("write")(
        fd, buf, chosenCount("write", fd, count, -1));
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    return real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(
        fd, buf, chosenCount("pread", fd, count, offset), offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    return real<ssize_t (*)(int, void*, size_t, off_t)>("pread64")(
        fd, buf, chosenCount("pread", fd, count, offset), offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(
        fd, buf, chosenCount("pwrite", fd, count, offset), offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(
        fd, buf, chosenCount("pwrite", fd, count, offset), offset);
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    return shortPwritev("pwritev", fd, iov, iovcnt, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    return shortPwritev("pwritev64", fd, iov, iovcnt, offset);
}

}  // extern "C"
