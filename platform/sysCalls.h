// The one I/O layer's bottom: every system call the cache makes on files and
// directories goes through the table of SysCalls, and the functions below it
// (sysOpenAt, sysRead, DirReader...) are what the rest of the code calls. They
// retry interrupted calls in one place and open everything close-on-exec.
// Production uses the real calls, reached through one atomic pointer load; a
// test may install a table of its own (fault injection, see
// setSysCallsForTest). Safe from any thread. Not part of the exported surface.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

struct open_how;
struct statx;

namespace ObjectStore {

// The raw calls, each with its system call's arguments, result and errno.
// fcntl takes its third argument as a long (the commands the cache uses take an
// int or nothing). statvfs is the library's, over statfs(2).
struct SysCalls {
    int (*openat)(int dir, const char* path, int flags, mode_t mode);
    long (*openat2)(int dir, const char* path, struct open_how* how, size_t size);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    ssize_t (*pread)(int fd, void* buf, size_t n, off_t at);
    ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t at);
    ssize_t (*pwritev)(int fd, const struct iovec* iov, int count, off_t at);
    off_t (*lseek)(int fd, off_t at, int whence);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
    int (*statx)(int dir, const char* path, int flags, unsigned mask, struct statx* sx);
    int (*statvfs)(const char* path, struct statvfs* st);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*syncfs)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fchmod)(int fd, mode_t mode);
    int (*fcntl)(int fd, int cmd, long arg);
    int (*flock)(int fd, int operation);
    int (*renameat)(int fromDir, const char* from, int toDir, const char* to);
    int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
    int (*unlinkat)(int dir, const char* path, int flags);
    int (*mkdirat)(int dir, const char* path, mode_t mode);
    ssize_t (*getdents64)(int fd, void* buf, size_t n);
    int (*faccessat)(int dir, const char* path, int mode, int flags);
    int (*utimensat)(int dir, const char* path, const struct timespec times[2], int flags);
    int (*futimens)(int fd, const struct timespec times[2]);
};

// The table of the real calls.
const SysCalls& realSysCalls();

namespace sysDetail {
extern std::atomic<const SysCalls*> g_table;
}

// The table in use: one load, no lock.
inline const SysCalls& sysCalls() { return *sysDetail::g_table.load(std::memory_order_acquire); }

// Tests only: makes every call of the layer go through table (null: the real
// calls again). The table must outlive its use; calls already inside the old
// table finish there.
void setSysCallsForTest(const SysCalls* table);

// ---- the layer over the table. Each returns what its call returns (-1 with
// errno on failure); an interrupted call is made again, a close never.

namespace sysDetail {
template <typename Call>
inline auto retried(Call call) -> decltype(call()) {
    for (;;) {
        const auto r = call();
        if (r >= 0 || errno != EINTR) return r;
    }
}
}  // namespace sysDetail

// openat(2) with O_CLOEXEC added. With O_NONBLOCK in flags, an open that a
// lease break holds up (EAGAIN) is tried again as LeaseWait paces it, then
// fails with EAGAIN (see LEASE_WAIT_MS in osUtils.h).
int sysOpenAt(int dir, const char* path, int flags, mode_t mode = 0);
inline int sysOpen(const char* path, int flags, mode_t mode = 0) {
    return sysOpenAt(AT_FDCWD, path, flags, mode);
}
// openat2(2) with O_CLOEXEC added to how's flags, paced on EAGAIN as sysOpenAt.
int sysOpenAt2(int dir, const char* path, struct open_how* how);

// close(2), not made again: Linux has closed the descriptor even when the call
// reports EINTR.
inline int sysClose(int fd) { return sysCalls().close(fd); }

inline ssize_t sysRead(int fd, void* buf, size_t n) {
    return sysDetail::retried([&] { return sysCalls().read(fd, buf, n); });
}
inline ssize_t sysWrite(int fd, const void* buf, size_t n) {
    return sysDetail::retried([&] { return sysCalls().write(fd, buf, n); });
}
inline ssize_t sysPread(int fd, void* buf, size_t n, off_t at) {
    return sysDetail::retried([&] { return sysCalls().pread(fd, buf, n, at); });
}
inline ssize_t sysPwrite(int fd, const void* buf, size_t n, off_t at) {
    return sysDetail::retried([&] { return sysCalls().pwrite(fd, buf, n, at); });
}
inline ssize_t sysPwritev(int fd, const struct iovec* iov, int count, off_t at) {
    return sysDetail::retried([&] { return sysCalls().pwritev(fd, iov, count, at); });
}
inline off_t sysLseek(int fd, off_t at, int whence) {
    return sysDetail::retried([&] { return sysCalls().lseek(fd, at, whence); });
}
inline int sysFstat(int fd, struct stat* st) {
    return sysDetail::retried([&] { return sysCalls().fstat(fd, st); });
}
inline int sysFstatAt(int dir, const char* path, struct stat* st, int flags) {
    return sysDetail::retried([&] { return sysCalls().fstatat(dir, path, st, flags); });
}
// stat(2) and lstat(2) of a path.
inline int sysStat(const char* path, struct stat* st) { return sysFstatAt(AT_FDCWD, path, st, 0); }
inline int sysLstat(const char* path, struct stat* st) {
    return sysFstatAt(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
inline int sysStatx(int dir, const char* path, int flags, unsigned mask, struct statx* sx) {
    return sysDetail::retried([&] { return sysCalls().statx(dir, path, flags, mask, sx); });
}
inline int sysStatvfs(const char* path, struct statvfs* st) {
    return sysDetail::retried([&] { return sysCalls().statvfs(path, st); });
}
inline int sysFsync(int fd) {
    return sysDetail::retried([&] { return sysCalls().fsync(fd); });
}
inline int sysFdatasync(int fd) {
    return sysDetail::retried([&] { return sysCalls().fdatasync(fd); });
}
inline int sysSyncfs(int fd) {
    return sysDetail::retried([&] { return sysCalls().syncfs(fd); });
}
inline int sysFtruncate(int fd, off_t length) {
    return sysDetail::retried([&] { return sysCalls().ftruncate(fd, length); });
}
inline int sysFchmod(int fd, mode_t mode) {
    return sysDetail::retried([&] { return sysCalls().fchmod(fd, mode); });
}
inline int sysFcntl(int fd, int cmd, long arg = 0) {
    return sysDetail::retried([&] { return sysCalls().fcntl(fd, cmd, arg); });
}
inline int sysFlock(int fd, int operation) {
    return sysDetail::retried([&] { return sysCalls().flock(fd, operation); });
}
inline int sysRenameAt(int fromDir, const char* from, int toDir, const char* to) {
    return sysDetail::retried([&] { return sysCalls().renameat(fromDir, from, toDir, to); });
}
inline int sysRenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    return sysDetail::retried(
        [&] { return sysCalls().renameat2(fromDir, from, toDir, to, flags); });
}
inline int sysRename(const char* from, const char* to) {
    return sysRenameAt(AT_FDCWD, from, AT_FDCWD, to);
}
inline int sysUnlinkAt(int dir, const char* path, int flags) {
    return sysDetail::retried([&] { return sysCalls().unlinkat(dir, path, flags); });
}
inline int sysUnlink(const char* path) { return sysUnlinkAt(AT_FDCWD, path, 0); }
inline int sysRmdir(const char* path) { return sysUnlinkAt(AT_FDCWD, path, AT_REMOVEDIR); }
inline int sysMkdirAt(int dir, const char* path, mode_t mode) {
    return sysDetail::retried([&] { return sysCalls().mkdirat(dir, path, mode); });
}
inline int sysMkdir(const char* path, mode_t mode) { return sysMkdirAt(AT_FDCWD, path, mode); }
inline int sysAccess(const char* path, int mode) {
    return sysDetail::retried([&] { return sysCalls().faccessat(AT_FDCWD, path, mode, 0); });
}
inline int sysUtimensAt(int dir, const char* path, const struct timespec times[2], int flags) {
    return sysDetail::retried([&] { return sysCalls().utimensat(dir, path, times, flags); });
}
inline int sysFutimens(int fd, const struct timespec times[2]) {
    return sysDetail::retried([&] { return sysCalls().futimens(fd, times); });
}

// The entries of a directory, read through the table's getdents64 (so that a
// fault reaches the walkers too) in place of opendir(3) and readdir(3), with
// readdir's buffer size, so a listing makes the same calls. Holds the
// descriptor and closes it. One reader per thread.
class DirReader {
public:
    // Takes over fd, a directory opened for reading (-1: a reader that has
    // nothing, valid() false).
    explicit DirReader(int fd = -1);
    ~DirReader();
    DirReader(DirReader&& other) noexcept;
    DirReader& operator=(DirReader&& other) noexcept;
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    struct Entry {
        const char* name;    // valid until the next call of next()
        unsigned char type;  // DT_REG, DT_DIR... or DT_UNKNOWN
        ino_t ino;
    };

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The next entry, "." and ".." left out: true with *entry filled; false at
    // the end (*err 0) or when the listing failed (*err its errno). A listing
    // cut short by an I/O error must not pass for a complete one: a migration
    // would copy part of a tree and switch to it.
    bool next(Entry* entry, int* err);
    // Closes the directory now (for instance before removing it).
    void close();

private:
    int m_fd;
    char* m_buf = nullptr;
    size_t m_at = 0;
    size_t m_end = 0;
};
// path opened as a directory for a DirReader, as opendir(3) opens it; -1 with
// errno.
int sysOpenDir(const char* path);

// fdopen(3) through the layer: a stdio stream over fd whose reads, writes,
// seeks and close are the layer's (interrupted transfers are made again). As
// fdopen, it asks fd's status flags once (fcntl F_GETFL) and refuses, EINVAL, a
// mode the descriptor's access does not allow; on failure (null, errno set) fd
// is not taken. Without setvbuf the stream gets a buffer of BUFSIZ bytes.
// fileno() of such a stream is -1: a caller that needs the descriptor (an
// fstat) keeps fd's number, which the stream does not change.
FILE* sysStream(int fd, const char* mode);

}  // namespace ObjectStore
