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
#include <cstring>
#include <fstream>
#include <string>

#include "diskcache/diskcacheAtomicFile.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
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
    const ssize_t n = sysPread(fd, text, sizeof(text) - 1, 0);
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
    if (sysFstat(fd, &st) == 0 && flockHolder(st, &held, &pid) == 0 && pid != 0) return pid;
    return pidInFile(fd);
}

// "process 1234", "another cache of this process" or "another process".
std::string holderText(pid_t pid) {
    if (pid == 0) return "another process";
    if (pid == getpid()) return "another cache of this process";
    return "process " + std::to_string(pid);
}

// The second line of a LOCK whose holder stopped cleanly. The first line is
// always the holder's pid, which is what tools read.
const char* const kCleanStopLine = "clean stop";

// Whether the LOCK open at fd says that its holder stopped cleanly.
bool saysCleanStop(int fd) {
    char text[64] = {0};
    const ssize_t n = sysPread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return false;
    const char* second = strchr(text, '\n');
    return second != nullptr && strncmp(second + 1, kCleanStopLine, strlen(kCleanStopLine)) == 0;
}

// Takes the flock on fd without waiting: 0, or the errno (EWOULDBLOCK when held).
int lockNow(int fd) { return sysFlock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

}  // namespace

int probeRootLock(const std::string& cacheDir, RootLockHolder& holder) {
    holder = RootLockHolder();
    // The root directory itself is what a running cache holds first: a LOCK
    // removed or renamed over while it runs does not free the root.
    ScopedFd dir(openRetrying(cacheDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno == ENOENT ? 0 : errno;
    struct stat st;
    if (sysFstat(dir.get(), &st) != 0) return errno;
    int e = flockHolder(st, &holder.held, &holder.pid);
    if (e != 0) return e;
    ScopedFd fd(openRetrying(join(cacheDir, LOCK_FNAME, '/'), O_RDONLY | kOpenFlags));
    if (!fd.valid() && errno != ENOENT) return holder.held ? 0 : errno;
    if (!holder.held && fd.valid()) {
        // A cache of an earlier version locks LOCK alone.
        if (sysFstat(fd.get(), &st) != 0) return errno;
        e = flockHolder(st, &holder.held, &holder.pid);
        if (e != 0) return e;
    }
    if (holder.held && holder.pid == 0 && fd.valid()) holder.pid = pidInFile(fd.get());
    return 0;
}

CacheRootLock::~CacheRootLock() {
    // The kernel releases the locks with the descriptors.
    if (m_fd >= 0) sysClose(m_fd);
    if (m_dirFd >= 0) sysClose(m_dirFd);
}

namespace {

// The refusal of a root that another process (pid, 0 when unknown) holds:
// EBUSY, logged under function.
int refuseHeld(const char* function, const std::string& cacheDir, pid_t pid) {
    DC_LOG_IN(function, -1,
              "Error: cache root [%s] is in use by %s: its %s is locked, and one cache at a "
              "time may use a root",
              cacheDir.c_str(), holderText(pid).c_str(), LOCK_FNAME);
    return EBUSY;
}

// Step 1 of acquire: the root directory, opened into dir and locked, so this
// lock stays whatever becomes of the name LOCK (path) while the cache runs.
// 0 or the errno, logged under function.
int lockRootDirectory(const char* function, const std::string& cacheDir, const std::string& path,
                      ScopedFd& dir) {
    dir.reset(openRetrying(cacheDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        const int e = errno;
        DC_LOG_IN(function, -1, "Error: Can't open [%s] (%d)", cacheDir.c_str(), e);
        return e;
    }
    const int e = lockNow(dir.get());
    if (e == EWOULDBLOCK) {
        // The kernel names the holder of the directory's lock; else LOCK does.
        struct stat st;
        bool held = false;
        pid_t pid = 0;
        if (sysFstat(dir.get(), &st) == 0) (void)flockHolder(st, &held, &pid);
        ScopedFd named(openRetrying(path, O_RDONLY | kOpenFlags));
        if (pid == 0 && named.valid()) pid = pidInFile(named.get());
        return refuseHeld(function, cacheDir, pid);
    }
    if (e != 0) DC_LOG_IN(function, -1, "Error: Can't lock [%s] (%d)", cacheDir.c_str(), e);
    return e;
}

// Locks the LOCK file open in fd (path in messages): 0, or the errno of a lock
// another holds (refuseHeld's) or that failed, logged under function.
int lockLockFile(const char* function, const std::string& cacheDir, const std::string& path,
                 int fd) {
    const int e = lockNow(fd);
    if (e == EWOULDBLOCK) return refuseHeld(function, cacheDir, holderPid(fd));
    if (e != 0) DC_LOG_IN(function, -1, "Error: Can't lock [%s] (%d)", path.c_str(), e);
    return e;
}

// Step 2 of acquire: the LOCK at path, if any, opened into old and locked too
// (a cache of an earlier version locks it alone). Anything but a regular file
// there is refused and left alone. 0 (old not open when there is none) or the
// errno, logged under function.
int lockOldLockFile(const char* function, const std::string& cacheDir, const std::string& path,
                    ScopedFd& old) {
    old.reset(openRetrying(path, O_RDONLY | kOpenFlags));
    if (!old.valid()) {
        const int e = errno;
        if (e == ENOENT) return 0;
        DC_LOG_IN(function, -1, "Error: Can't open [%s] (%d)", path.c_str(), e);
        return e;
    }
    struct stat st;
    if (sysFstat(old.get(), &st) != 0) {
        const int e = errno;
        DC_LOG_IN(function, -1, "Error: Can't stat [%s] (%d)", path.c_str(), e);
        return e;
    }
    if (S_ISDIR(st.st_mode)) {
        DC_LOG_IN(function, -1, "Error: Can't open [%s] (%d)", path.c_str(), EISDIR);
        return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        DC_LOG_IN(function, -1, "Error: [%s] is not a regular file", path.c_str());
        return EINVAL;
    }
    return lockLockFile(function, cacheDir, path, old.get());
}

}  // namespace

int CacheRootLock::acquire(const char* function, const std::string& cacheDir) {
    const std::string path = join(cacheDir, LOCK_FNAME, '/');
    // 1. The root directory, locked.
    ScopedFd dir;
    int e = lockRootDirectory(function, cacheDir, path, dir);
    if (e != 0) return e;
    // 2. The LOCK there, if any, locked too, and read for how its last holder
    // stopped.
    ScopedFd old;
    e = lockOldLockFile(function, cacheDir, path, old);
    if (e != 0) return e;
    const bool cleanBefore = old.valid() && saysCleanStop(old.get());
    // 3. This run's record, in place of the old one (never written through
    // it: it may be a hard link to a file elsewhere), durable before any
    // segment is touched, so that a stop this run does not end cleanly is
    // known at the next start.
    AtomicFileStep failed = AtomicFileStep::None;
    e = writeFileAtomically(cacheDir, LOCK_FNAME, std::to_string(getpid()) + "\n", {}, &failed);
    if (e != 0 && failed == AtomicFileStep::Create && (e == EROFS || e == EACCES)) {
        // A root that cannot be written: its LOCK, if there is one, stays
        // held as it is. No stop of this run can be recorded, so none before
        // it counts as clean either.
        if (!old.valid()) {
            DC_LOG_IN(function, 0,
                      "Warning: cache root [%s] cannot be written and holds no %s: only its "
                      "directory's lock keeps another process from using it",
                      cacheDir.c_str(), LOCK_FNAME);
        }
        m_fd = old.valid() ? old.release() : -1;
        m_dirFd = dir.release();
        return 0;
    }
    if (e != 0) {
        DC_LOG_IN(function, -1, "Error: Can't write [%s] (%d)", path.c_str(), e);
        return e;
    }
    // 4. The new LOCK, locked.
    ScopedFd fd(openRetrying(path, O_RDONLY | kOpenFlags));
    if (!fd.valid()) {
        e = errno;
        DC_LOG_IN(function, -1, "Error: Can't open [%s] (%d)", path.c_str(), e);
        return e;
    }
    e = lockLockFile(function, cacheDir, path, fd.get());
    if (e != 0) return e;
    m_cacheDir = cacheDir;
    m_previousStopClean = cleanBefore;
    m_recording = true;
    m_fd = fd.release();
    m_dirFd = dir.release();
    return 0;
}

int CacheRootLock::recordCleanStop() {
    if (!m_recording) return 0;
    m_recording = false;
    // The LOCK renamed over stays locked by this cache until the descriptors
    // close, and the directory's lock keeps the root meanwhile.
    return writeFileAtomically(m_cacheDir, LOCK_FNAME,
                               std::to_string(getpid()) + "\n" + kCleanStopLine + "\n");
}

}  // namespace ObjectStore
