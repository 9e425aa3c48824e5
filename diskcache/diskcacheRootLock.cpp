// The cache root's LOCK file: taking it at init and telling, from outside, who
// holds it. See diskcacheRootLock.h.
#include "diskcache/diskcacheRootLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "support/logging.h"

namespace ObjectStore {

const char* const LOCK_FNAME = "LOCK";

namespace {

// O_NOFOLLOW: the file is truncated and written, so a link planted in its place
// must not lead the cache to some other file. O_NONBLOCK: opening a FIFO put
// there must not hang init.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// The process id written in the LOCK file open at fd; 0 when it holds none.
pid_t pidInFile(int fd) {
    char text[24] = {0};
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = strtol(text, &end, 10);
    return pid > 0 && end != text ? static_cast<pid_t>(pid) : 0;
}

// Whether the kernel's lock table holds a flock lock on the file st describes,
// and the pid it names (0 when it names none this process can see). 0 or the
// errno of reading the table. A line reads "1: FLOCK  ADVISORY  WRITE 1234
// fe:00:5678 0 EOF"; a waiter's line has "->" after the number.
int flockHolder(const struct stat& st, bool* held, pid_t* pid) {
    *held = false;
    *pid = 0;
    std::ifstream table("/proc/locks");
    if (!table) return errno != 0 ? errno : EIO;
    char device[64];
    snprintf(device, sizeof(device), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    std::string line;
    while (std::getline(table, line)) {
        char kind[16] = {0}, file[64] = {0};
        long holder = 0;
        if (sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %63s", kind, &holder, file) != 3) continue;
        if (std::string(kind) != "FLOCK" || std::string(file) != device) continue;
        *held = true;
        *pid = holder > 0 ? static_cast<pid_t>(holder) : 0;
        return 0;
    }
    return 0;
}

// The holder of the lock on the open LOCK file fd: the kernel's word, else the
// file's.
pid_t holderPid(int fd) {
    struct stat st;
    bool held = false;
    pid_t pid = 0;
    if (fstat(fd, &st) == 0 && flockHolder(st, &held, &pid) == 0 && pid != 0) return pid;
    return pidInFile(fd);
}

// "process 1234", "another cache of this process" or "another process".
std::string holderText(pid_t pid) {
    if (pid == 0) return "another process";
    if (pid == getpid()) return "another cache of this process";
    return "process " + std::to_string(pid);
}

// Writes this process's id as the file's whole content, through a descriptor of
// its own that is closed again: the lock is held read-only. The id is for
// people and tools only (the lock keeps other caches out, and the kernel names
// its holder too), so a failure here is not a failure of init.
void writeOwnPid(const std::string& path) {
    ScopedFd fd(openRetrying(path, O_WRONLY | kOpenFlags));
    if (!fd.valid() || ftruncate(fd.get(), 0) != 0) return;
    const std::string text = std::to_string(getpid()) + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pwrite(fd.get(), text.data() + done, text.size() - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int probeRootLock(const std::string& cacheDir, RootLockHolder& holder) {
    holder = RootLockHolder();
    ScopedFd fd(openRetrying(join(cacheDir, LOCK_FNAME, '/'), O_RDONLY | kOpenFlags));
    if (!fd.valid()) return errno == ENOENT ? 0 : errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    const int e = flockHolder(st, &holder.held, &holder.pid);
    if (e != 0) return e;
    if (holder.held && holder.pid == 0) holder.pid = pidInFile(fd.get());
    return 0;
}

CacheRootLock::~CacheRootLock() {
    if (m_fd >= 0) ::close(m_fd);  // the kernel releases the lock with it
}

int CacheRootLock::acquire(const char* function, const std::string& cacheDir) {
    const std::string path = join(cacheDir, LOCK_FNAME, '/');
    bool writable = true;
    int opened = openRetrying(path, O_RDONLY | O_CREAT | kOpenFlags, 0644);
    if (opened < 0 && (errno == EROFS || errno == EACCES)) {
        writable = false;
        opened = openRetrying(path, O_RDONLY | kOpenFlags);
        if (opened < 0 && errno == ENOENT) {
            DC_LOG_IN(function, 0,
                      "Warning: cache root [%s] cannot be written and holds no %s: nothing "
                      "keeps another process from using it",
                      cacheDir.c_str(), LOCK_FNAME);
            return 0;
        }
    }
    ScopedFd fd(opened);
    if (!fd.valid()) {
        const int e = errno;
        DC_LOG_IN(function, -1, "Error: Can't open [%s] (%d)", path.c_str(), e);
        return e;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        const int e = errno;
        DC_LOG_IN(function, -1, "Error: Can't stat [%s] (%d)", path.c_str(), e);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        DC_LOG_IN(function, -1, "Error: [%s] is not a regular file", path.c_str());
        return EINVAL;
    }
    int r;
    while ((r = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        const int e = errno;
        if (e != EWOULDBLOCK) {
            DC_LOG_IN(function, -1, "Error: Can't lock [%s] (%d)", path.c_str(), e);
            return e;
        }
        const std::string holder = holderText(holderPid(fd.get()));
        DC_LOG_IN(function, -1,
                  "Error: cache root [%s] is in use by %s: its %s is locked, and one cache at a "
                  "time may use a root",
                  cacheDir.c_str(), holder.c_str(), LOCK_FNAME);
        return EBUSY;
    }
    if (writable) writeOwnPid(path);
    m_fd = fd.release();
    return 0;
}

}  // namespace ObjectStore
