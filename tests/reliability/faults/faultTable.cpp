// The fault driver's injecting table of system calls; see faultTable.h. Only
// the watched thread keeps state (the counts, the log); every other thread
// reads the switch and the watched thread's id, published before the switch.
#include "faults/faultTable.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/sysCalls.h"

using ObjectStore::realSysCalls;
using ObjectStore::SysCalls;

namespace faults {
namespace {

// One rule for failing calls: name is the label passed to observe(), and from..to is an inclusive
// range over that label's count, which starts at 1. A single N has from equal to to, and a range
// whose end is below its start matches nothing.
struct Fail {
    std::string name;
    int err;
    int from, to;
};

// The release store in begin() pairs with the acquire load in watched(): a thread that sees true
// also sees the g_thread written before it.
std::atomic<bool> g_on{false};
pthread_t g_thread;  // written before g_on is set
// The watched thread's own:
std::map<std::string, int> g_seen;
// Counted apart from g_seen because its keys are the short kinds ("pread"), not the logged names
// ("pread64"). A call failed by observe() never reaches this count.
std::map<std::string, int> g_shortSeen;
std::vector<Fail> g_fails;
std::string g_shortKind;
// Counts start at 1, so 0 picks no transfer.
int g_shortAt = 0;
FILE* g_log = nullptr;

const SysCalls& real() { return realSysCalls(); }

// The switch is tested first, so g_thread is not read before it has been published. Every entry
// asks this before touching the counts, the rules or the log, which have no lock.
bool watched() {
    return g_on.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_thread);
}

// An unknown name ends the process with status 2, so a misspelt rule cannot pass for a run in
// which nothing failed. Keep the names in step with those the tests inject.
int errnoNamed(const std::string& name) {
    if (name == "EIO") return EIO;
    if (name == "ENOSPC") return ENOSPC;
    if (name == "EINTR") return EINTR;
    if (name == "EAGAIN") return EAGAIN;
    fprintf(stderr, "faultTable: unknown errno %s\n", name.c_str());
    _exit(2);
}

// NAME:ERR:N or NAME:ERR:N..M, separated by ';'.
void parseFails(const char* text) {
    std::string all(text);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos) end = all.size();
        const std::string one = all.substr(at, end - at);
        at = end + 1;
        // With no colon at all, c1 + 1 wraps round to 0 and the second search finds nothing
        // either. An entry with fewer than two colons, such as the empty one in ";;", is skipped.
        const size_t c1 = one.find(':'), c2 = one.find(':', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos) continue;
        Fail f;
        f.name = one.substr(0, c1);
        f.err = errnoNamed(one.substr(c1 + 1, c2 - c1 - 1));
        const std::string range = one.substr(c2 + 1);
        const size_t dots = range.find("..");
        // atoi stops at the first character that is not a digit. For "pread64:EIO:2..4" the range
        // is "2..4" and dots is 1, so from is 2 and to is read from "4"; for "2" alone both are 2.
        f.from = atoi(range.c_str());
        f.to = dots == std::string::npos ? f.from : atoi(range.c_str() + dots + 2);
        g_fails.push_back(f);
    }
}

// The path behind a descriptor, or "?" when it cannot be found. AT_FDCWD is a special negative
// value with no entry under /proc/self/fd, so it is answered with the working directory.
std::string fdPath(int fd) {
    if (fd == AT_FDCWD) {
        char cwd[PATH_MAX];
        return getcwd(cwd, sizeof(cwd)) ? std::string(cwd) : std::string("?");
    }
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    // readlink writes no terminating zero, so the string is built from the length it returns.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

// Follows the *at calls' own rules: an absolute path ignores dir, and an empty or null one means
// dir itself. The parts are joined as given; "..", symbolic links and doubled slashes stay.
std::string atPath(int dir, const char* path) {
    if (path == nullptr || path[0] == '\0') return fdPath(dir);
    if (path[0] == '/') return path;
    return fdPath(dir) + "/" + path;
}

// An open's flags as the table's rows tell them.
const char* openDetail(long flags) {
    // The first match wins, so the order is part of the result: O_RDWR | O_CREAT gives " O_CREAT".
    // The leading space lets the test append the detail straight to its label, as in "openat
    // segment O_CREAT".
    if (flags & O_DIRECTORY) return " O_DIRECTORY";
    if ((flags & O_PATH) == O_PATH) return " O_PATH";
    if (flags & O_CREAT) return " O_CREAT";
    if ((flags & O_ACCMODE) == O_RDWR) return " O_RDWR";
    if ((flags & O_ACCMODE) == O_WRONLY) return " O_WRONLY";
    // O_RDONLY is 0 on Linux and has no bit to test, so it is what remains.
    return " O_RDONLY";
}

// Notes a watched call: the errno to fail it with, or 0.
int observe(const char* name, const std::string& path, const std::string& detail = "",
            long long bytes = -1) {
    // Counted before any rule is looked at, so a call that is about to fail still takes its number
    // and its log line.
    const int n = ++g_seen[name];
    if (g_log != nullptr) {
        fprintf(g_log, "%s\t%d\t%s\t%s\t%lld\n", name, n, path.c_str(), detail.c_str(), bytes);
        // Flushed line by line, so the list is complete up to the last call even if the process
        // ends abruptly.
        fflush(g_log);
    }
    // The first matching rule in the order given wins: with "read:EIO:1..3;read:EINTR:2" the
    // second read fails with EIO.
    for (const Fail& f : g_fails)
        if (f.name == name && n >= f.from && n <= f.to) return f.err;
    return 0;
}

// The bytes a watched transfer of kind moves: count, or half of it for the
// chosen one.
size_t transferCount(const char* kind, size_t count) {
    const int n = ++g_shortSeen[kind];
    // A count below 2 is passed on whole, since half of 1 would be 0, which a reader takes for end
    // of file. Such a call still uses up its number. An odd count rounds down: 4097 becomes 2048.
    if (g_shortKind != kind || n != g_shortAt || count < 2) return count;
    return count / 2;
}

// R is the entry's own return type, so -1 has the right width for int, long, ssize_t and off_t
// alike.
template <typename R>
R failWith(int err) {
    errno = err;
    return static_cast<R>(-1);
}

// ---- the table's entries

int tOpenat(int dir, const char* path, int flags, mode_t mode) {
    if (!watched()) return real().openat(dir, path, flags, mode);
    if (int e = observe("openat", atPath(dir, path), openDetail(flags))) return failWith<int>(e);
    return real().openat(dir, path, flags, mode);
}
long tOpenat2(int dir, const char* path, struct open_how* how, size_t size) {
    if (!watched()) return real().openat2(dir, path, how, size);
    if (int e = observe("openat2", atPath(dir, path), openDetail(static_cast<long>(how->flags))))
        return failWith<long>(e);
    return real().openat2(dir, path, how, size);
}
int tClose(int fd) {
    if (!watched()) return real().close(fd);
    // The path must be looked up before the close, as the /proc/self/fd link is gone after it.
    const int e = observe("close", fdPath(fd));
    // As Linux closes it: the descriptor is gone whatever close reports.
    const int r = real().close(fd);
    // errno is set after the real close, which could otherwise overwrite the injected value.
    return e != 0 ? failWith<int>(e) : r;
}
ssize_t tRead(int fd, void* buf, size_t n) {
    if (!watched()) return real().read(fd, buf, n);
    if (int e = observe("read", fdPath(fd), "", static_cast<long long>(n)))
        return failWith<ssize_t>(e);
    // The log and the failure rules see the full n; just the count given to the real call may be
    // halved. The caller sees an ordinary short read and has to continue it.
    return real().read(fd, buf, transferCount("read", n));
}
ssize_t tWrite(int fd, const void* buf, size_t n) {
    if (!watched()) return real().write(fd, buf, n);
    if (int e = observe("write", fdPath(fd), "", static_cast<long long>(n)))
        return failWith<ssize_t>(e);
    return real().write(fd, buf, transferCount("write", n));
}
ssize_t tPread(int fd, void* buf, size_t n, off_t at) {
    if (!watched()) return real().pread(fd, buf, n, at);
    if (int e = observe("pread64", fdPath(fd), "", static_cast<long long>(n)))
        return failWith<ssize_t>(e);
    // Two names are in use here: DC_FAULT_FAIL matches "pread64", DC_FAULT_SHORT matches "pread".
    // The same holds for pwrite.
    return real().pread(fd, buf, transferCount("pread", n), at);
}
ssize_t tPwrite(int fd, const void* buf, size_t n, off_t at) {
    if (!watched()) return real().pwrite(fd, buf, n, at);
    if (int e = observe("pwrite64", fdPath(fd), "", static_cast<long long>(n)))
        return failWith<ssize_t>(e);
    return real().pwrite(fd, buf, transferCount("pwrite", n), at);
}
ssize_t tPwritev(int fd, const struct iovec* iov, int count, off_t at) {
    if (!watched()) return real().pwritev(fd, iov, count, at);
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    if (int e = observe("pwritev", fdPath(fd), "", static_cast<long long>(total)))
        return failWith<ssize_t>(e);
    size_t left = transferCount("pwritev", total);
    // Not the chosen transfer, so the caller's own array is passed on without a copy.
    if (left == total) return real().pwritev(fd, iov, count, at);
    // The buffers after the bytes left are left out, the last one kept is cut.
    std::vector<struct iovec> cut;
    // With buffers of 100, 300 and 200 bytes the total is 600 and left starts at 300: the first is
    // kept whole, the second is cut to 200, and the third is left out. The cuts are made in
    // copies, since the caller's array is const.
    for (int i = 0; i < count && left > 0; ++i) {
        cut.push_back(iov[i]);
        if (cut.back().iov_len > left) cut.back().iov_len = left;
        left -= cut.back().iov_len;
    }
    return real().pwritev(fd, cut.data(), static_cast<int>(cut.size()), at);
}
off_t tLseek(int fd, off_t at, int whence) {
    if (!watched()) return real().lseek(fd, at, whence);
    if (int e = observe("lseek", fdPath(fd))) return failWith<off_t>(e);
    return real().lseek(fd, at, whence);
}
int tFstat(int fd, struct stat* st) {
    if (!watched()) return real().fstat(fd, st);
    // Shares its label, and so its count, with tFstatat: a rule for newfstatat numbers both kinds
    // of call in one sequence.
    if (int e = observe("newfstatat", fdPath(fd))) return failWith<int>(e);
    return real().fstat(fd, st);
}
int tFstatat(int dir, const char* path, struct stat* st, int flags) {
    if (!watched()) return real().fstatat(dir, path, st, flags);
    if (int e = observe("newfstatat", atPath(dir, path))) return failWith<int>(e);
    return real().fstatat(dir, path, st, flags);
}
int tStatx(int dir, const char* path, int flags, unsigned mask, struct statx* sx) {
    if (!watched()) return real().statx(dir, path, flags, mask, sx);
    if (int e = observe("statx", atPath(dir, path))) return failWith<int>(e);
    return real().statx(dir, path, flags, mask, sx);
}
int tStatvfs(const char* path, struct statvfs* st) {
    if (!watched()) return real().statvfs(path, st);
    // statvfs takes no directory, so a relative path is resolved against the working directory for
    // the log.
    if (int e = observe("statfs", atPath(AT_FDCWD, path))) return failWith<int>(e);
    return real().statvfs(path, st);
}
// Defines t_fsync and its like for calls that take just a descriptor. fn is both the SysCalls
// member called and the end of the function's name; label is what is logged and matched, and must
// agree with kEntryNames.
#define DC_FD_CALL(fn, label)                                            \
    int t_##fn(int fd) {                                                 \
        if (!watched()) return real().fn(fd);                            \
        if (int e = observe(label, fdPath(fd))) return failWith<int>(e); \
        return real().fn(fd);                                            \
    }
DC_FD_CALL(fsync, "fsync")
DC_FD_CALL(fdatasync, "fdatasync")
DC_FD_CALL(syncfs, "syncfs")
#undef DC_FD_CALL
int tFtruncate(int fd, off_t length) {
    if (!watched()) return real().ftruncate(fd, length);
    if (int e = observe("ftruncate", fdPath(fd))) return failWith<int>(e);
    return real().ftruncate(fd, length);
}
int tFchmod(int fd, mode_t mode) {
    if (!watched()) return real().fchmod(fd, mode);
    if (int e = observe("fchmod", fdPath(fd))) return failWith<int>(e);
    return real().fchmod(fd, mode);
}
int tFcntl(int fd, int cmd, long arg) {
    if (!watched()) return real().fcntl(fd, cmd, arg);
    std::string detail = cmd == F_GETFL ? "F_GETFL" : cmd == F_SETFL ? "F_SETFL" : "other";
    // The test for EAGAIN looks for the exact detail "F_SETFL blocking" to see that O_NONBLOCK was
    // cleared, so this wording must not change alone.
    if (cmd == F_SETFL) detail += (arg & O_NONBLOCK) != 0 ? " O_NONBLOCK" : " blocking";
    if (int e = observe("fcntl", fdPath(fd), detail)) return failWith<int>(e);
    return real().fcntl(fd, cmd, arg);
}
int tFlock(int fd, int operation) {
    if (!watched()) return real().flock(fd, operation);
    if (int e = observe("flock", fdPath(fd))) return failWith<int>(e);
    return real().flock(fd, operation);
}
int tRenameat(int fromDir, const char* from, int toDir, const char* to) {
    if (!watched()) return real().renameat(fromDir, from, toDir, to);
    // Just the source path is logged, here and in tRenameat2; the test labels a rename by the file
    // being moved.
    if (int e = observe("renameat", atPath(fromDir, from))) return failWith<int>(e);
    return real().renameat(fromDir, from, toDir, to);
}
int tRenameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    if (!watched()) return real().renameat2(fromDir, from, toDir, to, flags);
    if (int e = observe("renameat2", atPath(fromDir, from))) return failWith<int>(e);
    return real().renameat2(fromDir, from, toDir, to, flags);
}
int tUnlinkat(int dir, const char* path, int flags) {
    if (!watched()) return real().unlinkat(dir, path, flags);
    if (int e = observe("unlinkat", atPath(dir, path))) return failWith<int>(e);
    return real().unlinkat(dir, path, flags);
}
int tMkdirat(int dir, const char* path, mode_t mode) {
    if (!watched()) return real().mkdirat(dir, path, mode);
    if (int e = observe("mkdirat", atPath(dir, path))) return failWith<int>(e);
    return real().mkdirat(dir, path, mode);
}
// Not treated as a transfer: the buffer size is not logged (bytes stays -1) and the call is never
// shortened.
ssize_t tGetdents64(int fd, void* buf, size_t n) {
    if (!watched()) return real().getdents64(fd, buf, n);
    if (int e = observe("getdents64", fdPath(fd))) return failWith<ssize_t>(e);
    return real().getdents64(fd, buf, n);
}
int tFaccessat(int dir, const char* path, int mode, int flags) {
    if (!watched()) return real().faccessat(dir, path, mode, flags);
    if (int e = observe("faccessat2", atPath(dir, path))) return failWith<int>(e);
    return real().faccessat(dir, path, mode, flags);
}
int tUtimensat(int dir, const char* path, const struct timespec times[2], int flags) {
    if (!watched()) return real().utimensat(dir, path, times, flags);
    if (int e = observe("utimensat", atPath(dir, path))) return failWith<int>(e);
    return real().utimensat(dir, path, times, flags);
}
int tFutimens(int fd, const struct timespec times[2]) {
    if (!watched()) return real().futimens(fd, times);
    // Counted together with tUtimensat under one label.
    if (int e = observe("utimensat", fdPath(fd))) return failWith<int>(e);
    return real().futimens(fd, times);
}

// Filled by position, so the order must be that of SysCalls' members. Swapping two entries of the
// same signature, such as t_fsync and t_fdatasync, still compiles and sends calls to the wrong
// function.
const SysCalls kInjecting = {
    tOpenat,     tOpenat2,  tClose,     tRead,       tWrite,     tPread,     tPwrite,
    tPwritev,    tLseek,    tFstat,     tFstatat,    tStatx,     tStatvfs,   t_fsync,
    t_fdatasync, t_syncfs,  tFtruncate, tFchmod,     tFcntl,     tFlock,     tRenameat,
    tRenameat2,  tUnlinkat, tMkdirat,   tGetdents64, tFaccessat, tUtimensat, tFutimens,
};

// The names observe() gives, entry by entry: a new entry of SysCalls fails
// kInjecting's build (a missing initializer) until it is added to both.
const char* const kEntryNames[] = {
    "openat",    "openat2",  "close",      "read",       "write",      "pread64",   "pwrite64",
    "pwritev",   "lseek",    "newfstatat", "newfstatat", "statx",      "statfs",    "fsync",
    "fdatasync", "syncfs",   "ftruncate",  "fchmod",     "fcntl",      "flock",     "renameat",
    "renameat2", "unlinkat", "mkdirat",    "getdents64", "faccessat2", "utimensat", "utimensat",
};
// Compares sizes, which works while every member of SysCalls is as large as a pointer. It checks
// the number of names, not their order or spelling.
static_assert(sizeof(kEntryNames) / sizeof(kEntryNames[0]) * sizeof(void*) == sizeof(SysCalls),
              "one name for each entry of the table");

}  // namespace

// Names that two entries share appear twice, so the list is as long as the table.
std::vector<std::string> entryNames() {
    return std::vector<std::string>(std::begin(kEntryNames), std::end(kEntryNames));
}

// The settings are read before the table is put in place, so the first call through it already
// finds them. Watching stays off until begin(). Rules are appended to g_fails, so a second call
// would add them again.
void install() {
    if (const char* fails = getenv("DC_FAULT_FAIL")) parseFails(fails);
    if (const char* shorten = getenv("DC_FAULT_SHORT")) {
        const std::string s(shorten);
        const size_t colon = s.find(':');
        // Without a colon the setting is ignored and no transfer is shortened.
        if (colon != std::string::npos) {
            g_shortKind = s.substr(0, colon);
            g_shortAt = atoi(s.c_str() + colon + 1);
        }
    }
    // "w" empties an earlier list, and glibc's "e" closes the descriptor on exec. If the file
    // cannot be opened g_log stays null and observe() just counts.
    if (const char* log = getenv("DC_FAULT_CALLS")) g_log = fopen(log, "we");
    ObjectStore::setSysCallsForTest(&kInjecting);
}

// The id must be written before the switch. The counts are not reset, so watching again after
// end() continues the numbering.
void begin() {
    g_thread = pthread_self();
    g_on.store(true, std::memory_order_release);
}

void end() { g_on.store(false, std::memory_order_release); }

}  // namespace faults
