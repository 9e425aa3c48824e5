// The table of the real file-system calls, the pointer that selects the table
// in use, and the layer's functions that are more than one retried call.
#include "platform/sysCalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/osUtils.h"

namespace ObjectStore {

namespace {

int realOpenat(int dir, const char* path, int flags, mode_t mode) {
    return ::openat(dir, path, flags, mode);
}
long realOpenat2(int dir, const char* path, struct open_how* how, size_t size) {
    return syscall(SYS_openat2, dir, path, how, size);
}
int realStatx(int dir, const char* path, int flags, unsigned mask, struct statx* sx) {
    return ::statx(dir, path, flags, mask, sx);
}
int realFcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
ssize_t realGetdents64(int fd, void* buf, size_t n) { return ::getdents64(fd, buf, n); }

const SysCalls kReal = {
    realOpenat,  realOpenat2, ::close,     ::read,         ::write,     ::pread,     ::pwrite,
    ::pwritev,   ::lseek,     ::fstat,     ::fstatat,      realStatx,   ::statvfs,   ::fsync,
    ::fdatasync, ::syncfs,    ::ftruncate, ::fchmod,       realFcntl,   ::flock,     ::renameat,
    ::renameat2, ::unlinkat,  ::mkdirat,   realGetdents64, ::faccessat, ::utimensat, ::futimens,
};

}  // namespace

namespace sysDetail {
std::atomic<const SysCalls*> g_table{&kReal};
}

const SysCalls& realSysCalls() { return kReal; }

void setSysCallsForTest(const SysCalls* table) {
    sysDetail::g_table.store(table != nullptr ? table : &kReal, std::memory_order_release);
}

int sysOpenAt(int dir, const char* path, int flags, mode_t mode) {
    // EAGAIN: with O_NONBLOCK, another process holds a lease on the file whose
    // break is pending. Tried again at once it would spin until the kernel
    // broke the lease (45 s by default), a core busy and, for a writer, the
    // segment lock held: paced instead, and given up after LEASE_WAIT_MS.
    LeaseWait lease;
    for (;;) {
        const int fd = sysCalls().openat(dir, path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && (flags & O_NONBLOCK) != 0 && lease.again()) continue;
        return -1;
    }
}

int sysOpenAt2(int dir, const char* path, struct open_how* how) {
    how->flags |= O_CLOEXEC;
    LeaseWait lease;  // as sysOpenAt's
    for (;;) {
        const long fd = sysCalls().openat2(dir, path, how, sizeof(*how));
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR) continue;
        if (errno == EAGAIN && (how->flags & O_NONBLOCK) != 0 && lease.again()) continue;
        return -1;
    }
}

namespace {

// What readdir(3) reads at a time, so that a listing makes as many getdents64
// calls as it did.
constexpr size_t kDirBufferBytes = 32768;

struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

}  // namespace

DirReader::DirReader(int fd) : m_fd(fd), m_buf(nullptr) {}

DirReader::~DirReader() { close(); }

void DirReader::close() {
    if (m_fd >= 0) sysClose(m_fd);  // a directory's close has nothing to report
    m_fd = -1;
    free(m_buf);
    m_buf = nullptr;
}

bool DirReader::next(Entry* entry, int* err) {
    *err = 0;
    if (m_fd < 0) {
        *err = EBADF;
        return false;
    }
    for (;;) {
        if (m_at >= m_end) {
            if (m_buf == nullptr) m_buf = static_cast<char*>(malloc(kDirBufferBytes));
            if (m_buf == nullptr) {
                *err = ENOMEM;
                return false;
            }
            const ssize_t n = sysDetail::retried(
                [&] { return sysCalls().getdents64(m_fd, m_buf, kDirBufferBytes); });
            if (n < 0) *err = errno;
            if (n <= 0) return false;
            m_at = 0;
            m_end = static_cast<size_t>(n);
        }
        const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(m_buf + m_at);
        m_at += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        entry->name = name;
        entry->type = d->d_type;
        entry->ino = static_cast<ino_t>(d->d_ino);
        return true;
    }
}

namespace {

ssize_t streamRead(void* cookie, char* buf, size_t n) {
    const ssize_t r = sysRead(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, n);
    return r;
}
ssize_t streamWrite(void* cookie, const char* buf, size_t n) {
    // stdio takes a short count as a failure only when it is 0.
    const ssize_t r = sysWrite(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, n);
    return r < 0 ? 0 : r;
}
int streamSeek(void* cookie, off64_t* at, int whence) {
    const off_t r = sysLseek(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), *at, whence);
    if (r < 0) return -1;
    *at = r;
    return 0;
}
int streamClose(void* cookie) {
    return sysClose(static_cast<int>(reinterpret_cast<intptr_t>(cookie)));
}

}  // namespace

FILE* sysStream(int fd, const char* mode) {
    const cookie_io_functions_t calls = {streamRead, streamWrite, streamSeek, streamClose};
    FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, calls);
    if (stream == nullptr) {
        const int err = errno;
        sysClose(fd);
        errno = err;
        return nullptr;
    }
    if (setvbuf(stream, nullptr, _IOFBF, 4096) != 0) {
        const int err = errno != 0 ? errno : ENOMEM;
        fclose(stream);
        errno = err;
        return nullptr;
    }
    return stream;
}

}  // namespace ObjectStore
