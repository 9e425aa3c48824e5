// The table of the real file-system calls, the pointer that selects the table
// in use, and the layer's functions that are more than one retried call.
#include "platform/sysCalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// getdents64 fills the buffer with records laid out as glibc's struct dirent
// on a 64-bit system, which is how readdir hands them out.
static_assert(sizeof(ino_t) == 8 && sizeof(off_t) == 8 && offsetof(struct dirent, d_reclen) == 16 &&
                  offsetof(struct dirent, d_type) == 18 && offsetof(struct dirent, d_name) == 19,
              "struct dirent is not the kernel's linux_dirent64");

}  // namespace

int sysOpenDir(const char* path) { return sysOpen(path, O_RDONLY | O_NONBLOCK | O_DIRECTORY); }

DirReader::DirReader(int fd) : m_fd(fd) {}

DirReader::~DirReader() { close(); }

DirReader::DirReader(DirReader&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_buf(std::exchange(other.m_buf, nullptr)),
      m_at(other.m_at),
      m_end(other.m_end) {}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_buf = std::exchange(other.m_buf, nullptr);
        m_at = other.m_at;
        m_end = other.m_end;
    }
    return *this;
}

void DirReader::close() {
    if (m_fd >= 0) sysClose(m_fd);  // a directory's close has nothing to report
    m_fd = -1;
    free(m_buf);
    m_buf = nullptr;
    m_at = m_end = 0;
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
        const struct dirent* d = reinterpret_cast<const struct dirent*>(m_buf + m_at);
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

// A stream's descriptor and its offset, which the stream alone moves: stdio
// asks a cookie stream's position (ftello) with a seek each time, which a file
// stream answers from its own record, so this one is answered from here.
struct StreamFile {
    int fd;
    off64_t at;  // -1 until a seek has told it
};

ssize_t streamRead(void* cookie, char* buf, size_t n) {
    StreamFile& f = *static_cast<StreamFile*>(cookie);
    const ssize_t r = sysRead(f.fd, buf, n);
    if (r > 0 && f.at >= 0) f.at += r;
    return r;
}
ssize_t streamWrite(void* cookie, const char* buf, size_t n) {
    StreamFile& f = *static_cast<StreamFile*>(cookie);
    const ssize_t r = sysWrite(f.fd, buf, n);
    if (r > 0 && f.at >= 0) f.at += r;
    return r < 0 ? 0 : r;  // stdio takes 0 for a failed write
}
int streamSeek(void* cookie, off64_t* at, int whence) {
    StreamFile& f = *static_cast<StreamFile*>(cookie);
    if (whence == SEEK_CUR && *at == 0 && f.at >= 0) {
        *at = f.at;
        return 0;
    }
    const off_t r = sysLseek(f.fd, *at, whence);
    if (r < 0) return -1;
    *at = f.at = r;
    return 0;
}
int streamClose(void* cookie) {
    StreamFile* f = static_cast<StreamFile*>(cookie);
    const int r = sysClose(f->fd);
    delete f;
    return r;
}

}  // namespace

FILE* sysStream(int fd, const char* mode) {
    const int flags = sysFcntl(fd, F_GETFL);
    if (flags < 0) return nullptr;
    const int access = flags & O_ACCMODE;
    const bool reads = mode[0] == 'r' || strchr(mode, '+') != nullptr;
    const bool writes = mode[0] != 'r' || strchr(mode, '+') != nullptr;
    if ((reads && access == O_WRONLY) || (writes && access == O_RDONLY)) {
        errno = EINVAL;
        return nullptr;
    }
    const cookie_io_functions_t calls = {streamRead, streamWrite, streamSeek, streamClose};
    StreamFile* file = new StreamFile{fd, -1};
    FILE* stream = fopencookie(file, mode, calls);
    if (stream == nullptr) delete file;
    return stream;
}

}  // namespace ObjectStore
