// Path and file-system helpers. Stateless; safe from any thread. Each function
// returns 0 or the errno of the first call that failed.
#include "platform/osUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/sysCalls.h"

namespace ObjectStore {

bool LeaseWait::again() {
    const int err = errno;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowMs =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    if (m_startMs == 0) m_startMs = nowMs == 0 ? 1 : nowMs;
    const uint64_t waited = nowMs - m_startMs;
    if (waited >= LEASE_WAIT_MS) {
        errno = err;
        return false;
    }
    m_pauseMs = m_pauseMs == 0 ? 1 : m_pauseMs * 2 > 50 ? 50 : m_pauseMs * 2;
    const uint64_t pause = std::min<uint64_t>(m_pauseMs, LEASE_WAIT_MS - waited);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(pause / 1000);
    ts.tv_nsec = static_cast<long>(pause % 1000) * 1000000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    errno = err;
    return true;
}

int openRetrying(const std::string& path, int flags, unsigned mode) {
    return sysOpen(path.c_str(), flags, static_cast<mode_t>(mode));
}

FILE* fopenRetrying(const std::string& path, const char* mode) {
    FILE* stream;
    do {
        stream = fopen(path.c_str(), mode);
    } while (stream == nullptr && errno == EINTR);
    return stream;
}

int notRegularError(mode_t mode) {
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISLNK(mode)) return ELOOP;
    // What an open with O_NONBLOCK gives for a socket, or for a FIFO without a
    // reader when it would write: one answer for every kind that is no file.
    return ENXIO;
}

const char* fileKindName(mode_t mode) {
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    return "device";
}

int keepRegularFile(int fd, int flags, struct stat* st) {
    struct stat own;
    if (st == nullptr) st = &own;
    if (sysFstat(fd, st) != 0) return errno;
    if (!S_ISREG(st->st_mode)) return notRegularError(st->st_mode);
    if ((flags & O_NONBLOCK) != 0) return 0;
    // F_SETFL takes the status flags whole: those of the open, less O_NONBLOCK.
    return sysFcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}

int openRegularFile(const std::string& path, int flags, unsigned mode, struct stat* st) {
    flags |= O_CLOEXEC;
    const int fd = openRetrying(path, flags | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    const int err = keepRegularFile(fd, flags, st);
    if (err == 0) return fd;
    sysClose(fd);
    errno = err;
    return -1;
}

std::string join(const std::string& a, const std::string& b, char separator) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == separator) return a + b;
    return a + separator + b;
}

void appendJoined(std::string& a, const std::string& b, char separator) {
    if (b.empty()) return;
    if (!a.empty() && a.back() != separator) a += separator;
    a += b;
}

namespace {

// The mode of every directory the cache makes: the cache's files are its
// process's alone, whatever the umask (which can only take bits away, and one
// that took the owner's would leave a cache that cannot write anyway).
constexpr mode_t kDirectoryMode = 0700;

// mkdir of one directory whose parent exists. An existing directory is success
// (also when another thread or process has just created it).
int makeOneDir(const std::string& path) {
    if (sysMkdir(path.c_str(), kDirectoryMode) == 0) return 0;
    int err = errno;
    if (err != EEXIST) return err;
    struct stat st;
    if (sysStat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// path without its last component and the slashes before it; "" when none is left.
std::string parentOf(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::string();
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return std::string();
    size_t parentEnd = path.find_last_not_of('/', slash);
    return parentEnd == std::string::npos ? std::string("/") : path.substr(0, parentEnd + 1);
}

}  // namespace

int makeDirAt(int dirFd, const std::string& name) {
    return sysMkdirAt(dirFd, name.c_str(), kDirectoryMode) == 0 ? 0 : errno;
}

int createDir(const std::string& path) {
    if (path.empty()) return ENOENT;
    // Most calls find the directory there already (every segment of a hashed
    // directory after its first): one stat answers them, where mkdir would
    // fail with EEXIST and still need the stat to tell a directory from a file.
    struct stat st;
    if (sysStat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    int err = makeOneDir(path);
    if (err != ENOENT) return err;
    std::string parent = parentOf(path);
    if (parent.empty() || parent == path) return err;
    // Someone removing empty directories (the cache's pruner sweep) can take the
    // parent again between its making and this mkdir: a few more tries.
    for (int attempt = 0; attempt < 8; ++attempt) {
        err = createDir(parent);
        if (err != 0) return err;
        err = makeOneDir(path);
        if (err != ENOENT) return err;
    }
    return err;
}

namespace {

// Removes everything inside the open directory dirFd, which it takes over. Keeps
// going past failures, so as much as possible is gone; returns the first errno.
int removeContents(int dirFd) {
    DirReader dir(dirFd);
    int first = 0;
    auto note = [&first](int err) {
        if (first == 0 && err != 0 && err != ENOENT) first = err;  // ENOENT: a racing remover
    };
    int listing = 0;
    DirReader::Entry entry;
    while (dir.next(&entry, &listing)) {
        const char* name = entry.name;
        struct stat st;
        if (sysFstatAt(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            note(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (sysUnlinkAt(dir.fd(), name, 0) != 0) note(errno);
            continue;
        }
        // O_NOFOLLOW: should a symlink have replaced the directory since fstatat,
        // the open fails rather than lead us out of the tree.
        int child = sysOpenAt(dir.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (child < 0) {
            note(errno);
            continue;
        }
        note(removeContents(child));
        if (sysUnlinkAt(dir.fd(), name, AT_REMOVEDIR) != 0) note(errno);
    }
    note(listing);
    return first;
}

}  // namespace

int rmTree(const std::string& path) {
    struct stat st;
    if (sysLstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return sysUnlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    int fd = sysOpen(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errno;
    int err = removeContents(fd);
    if (sysRmdir(path.c_str()) != 0 && errno != ENOENT && err == 0) err = errno;
    return err;
}

int getFreeBytes(uint64_t* freeBytes, uint64_t* totalBytes, const std::string& path) {
    struct statvfs vfs;
    if (sysStatvfs(path.c_str(), &vfs) != 0) return errno;
    if (freeBytes) *freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (totalBytes) *totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return 0;
}

int getFileSize(uint64_t* size, uint64_t* allocated, int fd) {
    struct stat st;
    if (sysFstat(fd, &st) != 0) return errno;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    if (allocated) *allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    return 0;
}

int getFileSize(uint64_t* size, uint64_t* allocated, FILE* stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return EINVAL;
    }
    int fd = fileno(stream);
    if (fd < 0) return errno;
    return getFileSize(size, allocated, fd);
}

bool doesFileExist(const std::string& path) {
    struct stat st;
    return sysStat(path.c_str(), &st) == 0;
}

std::string to_hexstring(const void* pointer) {
    char text[2 + 2 * sizeof(uintptr_t) + 1];
    snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    return text;
}

int syncDirectory(const std::string& dir) {
    int fd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    int err = sysFsync(fd) == 0 ? 0 : errno;
    sysClose(fd);
    return err;
}

}  // namespace ObjectStore
