// The calls below volume directories: openat2 with RESOLVE_NO_SYMLINKS where
// the kernel takes it, else a walk of O_NOFOLLOW openat calls. Safe from any
// thread: the record of resolved volume links is guarded by its own lock.
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/fxFile.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/perfCounters.h"

namespace ObjectStore {

VolumePath belowVolume(const std::string& root, const std::string& rel) {
    VolumePath p;
    p.path = join(root, rel, '/');
    p.below = p.path.size() - rel.size();
    return p;
}

VolumePath childOf(const VolumePath& dir, const std::string& name) {
    VolumePath p;
    p.path = join(dir.path, name, '/');
    p.below = dir.below;
    return p;
}

VolumePath withSuffix(const VolumePath& p, const std::string& suffix) {
    VolumePath q = p;
    q.path += suffix;
    return q;
}

VolumePath directoryOf(const VolumePath& p) {
    VolumePath d = p;
    const size_t slash = p.path.rfind('/');
    if (slash == std::string::npos || slash < p.below) {
        d.path.erase(p.below);  // the volume directory itself
    } else {
        d.path.erase(slash);
    }
    return d;
}

std::string nameOf(const VolumePath& p) {
    const size_t slash = p.path.rfind('/');
    const size_t start = slash == std::string::npos || slash + 1 < p.below ? p.below : slash + 1;
    return p.path.substr(start);
}

namespace {

std::atomic<bool> g_walkForTests{false};

// Whether openat2 can be used: asked once, on a path that holds no link, so
// only a kernel or filter that refuses the call says no.
bool useOpenat2() {
    static const bool works = [] {
        struct open_how how;
        memset(&how, 0, sizeof(how));
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        // A question to the kernel, not a step of an operation: asked of the
        // real calls, whatever table a test has put in place.
        const long fd = realSysCalls().openat2(AT_FDCWD, "/", &how, sizeof(how));
        if (fd < 0) return false;
        realSysCalls().close(static_cast<int>(fd));
        return true;
    }();
    return works && !g_walkForTests.load(std::memory_order_relaxed);
}

// The volume directory of p, without the separator before the part below it.
std::string_view rootOf(const VolumePath& p) {
    std::string_view root(p.path.data(), p.below);
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    return root;
}

// Whether the part below the volume climbs out of it.
bool climbsOut(const char* rel) {
    for (const char* c = rel; *c != '\0';) {
        const char* end = strchrnul(c, '/');
        if (end - c == 2 && c[0] == '.' && c[1] == '.') return true;
        c = *end == '/' ? end + 1 : end;
    }
    return false;
}

// The names of the path below the volume, without empty ones and ".".
std::vector<std::string> namesBelow(const char* rel) {
    std::vector<std::string> names;
    for (const char* c = rel; *c != '\0';) {
        const char* end = strchrnul(c, '/');
        if (end > c && !(end - c == 1 && *c == '.')) names.emplace_back(c, end);
        c = *end == '/' ? end + 1 : end;
    }
    return names;
}

// The volume directories met with a link in their own path, each with what it
// resolved to (itself when the link lay below it): RESOLVE_NO_SYMLINKS refuses a
// link anywhere on a path, so opens below such a volume name the resolved path.
class VolumeLinks {
public:
    // What root resolved to, or "" when it has not been resolved.
    std::string find(std::string_view root) {
        // Volumes mostly hold no link in their paths: then every open of every
        // thread passes here without touching the lock's shared cache line. A
        // record that is missed while being made costs one failed open more.
        if (!m_any.load(std::memory_order_acquire)) return std::string();
        std::shared_lock<std::shared_mutex> hold(m_lock);
        auto it = m_resolved.find(root);
        return it == m_resolved.end() ? std::string() : it->second;
    }
    void record(std::string_view root, const std::string& resolved) {
        std::unique_lock<std::shared_mutex> hold(m_lock);
        // Bounded: a process that makes caches over ever new volumes keeps only
        // the most recent ones' answers.
        if (m_resolved.size() >= 1024) m_resolved.clear();
        m_resolved[std::string(root)] = resolved;
        m_any.store(true, std::memory_order_release);
    }
    void forget() {
        std::unique_lock<std::shared_mutex> hold(m_lock);
        m_resolved.clear();
        m_any.store(false, std::memory_order_release);
    }

private:
    std::shared_mutex m_lock;  // guards m_resolved
    std::map<std::string, std::string, std::less<>> m_resolved;
    std::atomic<bool> m_any{false};  // whether m_resolved may hold an entry
};

VolumeLinks& volumeLinks() {
    static VolumeLinks links;
    return links;
}

// root with every link resolved, or "" when it cannot be resolved.
std::string resolvedPath(std::string_view root) {
    std::unique_ptr<char, void (*)(void*)> real(realpath(std::string(root).c_str(), nullptr), free);
    return real ? std::string(real.get()) : std::string();
}

int openat2Retrying(const char* path, int flags, mode_t mode) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return sysOpenAt2(AT_FDCWD, path, &how);
}

}  // namespace

namespace {

// The walk where openat2 is refused: the volume directory opened as a path
// (its links followed), then each name below it with O_NOFOLLOW; a directory on
// the way is opened for reading, so that a link there fails with ELOOP.
int walkOpen(const VolumePath& p, int flags, mode_t mode) {
    std::string root(rootOf(p));
    if (root.empty()) root = ".";
    const std::vector<std::string> names = namesBelow(p.rel());
    if (names.empty()) return openRetrying(root, flags & ~O_NOFOLLOW, mode);
    int dir = openRetrying(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < names.size(); ++i) {
        const int next = sysOpenAt(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        const int err = errno;
        sysClose(dir);
        dir = next;
        errno = err;
    }
    if (dir < 0) return -1;
    const int fd = sysOpenAt(dir, names.back().c_str(), flags, mode);
    const int err = errno;
    sysClose(dir);
    errno = err;
    return fd;
}

// Whether a link lies on p's path below the volume, or at its end. Asked only
// after an open failed with ENOTDIR, which is what a link gives where the open
// wants a directory (O_DIRECTORY with O_NOFOLLOW): that failure is a link's,
// ELOOP, and not that of a file in a directory's place.
bool linkOnTheWay(const VolumePath& p) {
    std::string root(rootOf(p));
    int dir =
        openRetrying(root.empty() ? std::string(".") : root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool link = false;
    for (const std::string& name : namesBelow(p.rel())) {
        struct stat st;
        if (dir < 0 || sysFstatAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        link = S_ISLNK(st.st_mode);
        if (link || !S_ISDIR(st.st_mode)) break;
        const int next = sysOpenAt(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        sysClose(dir);
        dir = next;
    }
    if (dir >= 0) sysClose(dir);
    return link;
}

// opened, when not null, gets the path the open went by (p's own, or one
// through its volume's resolved link) on success.
int openNoLinks(const VolumePath& p, int flags, mode_t mode, std::string* opened = nullptr);

}  // namespace

int openBelow(const VolumePath& p, int flags, mode_t mode) {
    if (climbsOut(p.rel())) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openNoLinks(p, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENOTDIR && linkOnTheWay(p)) errno = ELOOP;
    return fd;
}

namespace {

int openNoLinks(const VolumePath& p, int flags, mode_t mode, std::string* opened) {
    if (!useOpenat2()) return walkOpen(p, flags, mode);
    const std::string_view root = rootOf(p);
    std::string resolved = volumeLinks().find(root);
    for (int attempt = 0;; ++attempt) {
        const bool asGiven = resolved.empty() || resolved == root;
        const std::string other = asGiven ? std::string() : join(resolved, p.rel(), '/');
        const int fd = openat2Retrying(asGiven ? p.path.c_str() : other.c_str(), flags, mode);
        if (fd >= 0 && opened != nullptr) *opened = asGiven ? p.path : other;
        if (fd >= 0 || errno != ELOOP || attempt > 0) return fd;
        // A link in the volume's own path, which may be one, or a link below it:
        // resolved, the first is not met again.
        const std::string now = resolvedPath(root);
        if (now.empty() || now == (asGiven ? std::string(root) : resolved)) {
            if (!now.empty()) volumeLinks().record(root, now);
            errno = ELOOP;
            return -1;
        }
        volumeLinks().record(root, now);
        resolved = now;
    }
}

}  // namespace

bool opensBelowInOneCall() { return useOpenat2(); }

int createBelow(const VolumePath& p, int flags, mode_t mode, std::string* at) {
    if (!useOpenat2()) {
        errno = ENOSYS;
        return -1;
    }
    if (climbsOut(p.rel())) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openNoLinks(p, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode, at);
    if (fd < 0 && errno == ENOTDIR && linkOnTheWay(p)) errno = ELOOP;
    return fd;
}

int openDirBelow(const VolumePath& dir, bool make) {
    int fd = openBelow(dir, O_PATH | O_DIRECTORY);
    if (fd >= 0 || errno != ENOENT || !make) return fd;
    if (namesBelow(dir.rel()).empty()) {
        // The volume directory itself, made as createDir makes it: links above
        // it are followed, and its missing parents made.
        const std::string root(rootOf(dir));
        const int r = createDir(root.empty() ? std::string(".") : root);
        if (r != 0) {
            errno = r;
            return -1;
        }
        return openBelow(dir, O_PATH | O_DIRECTORY);
    }
    // Made in its parent, itself opened (and made, when missing) the same way:
    // a new hashed directory costs its parent's open, the mkdir and its own
    // open. Someone removing empty directories (the pruner's sweep) may take
    // the parent again in between: a few more tries.
    const std::string name = nameOf(dir);
    int err = ENOENT;
    for (int attempt = 0; attempt < 8 && err == ENOENT; ++attempt) {
        const int parent = openDirBelow(directoryOf(dir), true);
        if (parent < 0) return -1;
        const int m = makeDirAt(parent, name);
        // Opened for reading: a link in the way fails (ENOTDIR, made ELOOP
        // below), as does a file.
        fd = m != 0 && m != EEXIST
                 ? -1
                 : sysOpenAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        err = m != 0 && m != EEXIST ? m : fd < 0 ? errno : 0;
        sysClose(parent);
    }
    if (fd < 0 && err == ENOTDIR && linkOnTheWay(dir)) err = ELOOP;
    if (fd < 0) errno = err;
    return fd;
}

int makeDirsBelow(const VolumePath& dir) {
    const int fd = openDirBelow(dir, true);
    if (fd < 0) return errno;
    sysClose(fd);
    return 0;
}

int openSegmentFile(const char* op, const VolumePath& p, int flags, struct stat* st,
                    const char** kind) {
    struct stat own;
    if (st == nullptr) st = &own;
    if (kind != nullptr) *kind = nullptr;
    flags |= O_NOATIME;
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_OPEN);
    // O_NONBLOCK until fstat shows a regular file: a FIFO would hold a reader's
    // open until a writer came, and a writer's first read for ever.
    int fd = openBelow(p, flags | O_NONBLOCK);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && sysFstat(fd, st) != 0) {
        err = errno;
    } else if (fd >= 0 && !S_ISREG(st->st_mode)) {
        // No segment: a directory (the hashed level of longer guids at a short
        // guid's path), a FIFO, a socket, a device.
        if (kind != nullptr) *kind = fileKindName(st->st_mode);
        err = ENOENT;
    } else if (fd >= 0 && isHeaderless(*st)) {
        if (kind != nullptr) *kind = kHeaderlessKind;
        err = ENOENT;
    } else if (fd >= 0 && (flags & O_NONBLOCK) == 0 && sysFcntl(fd, F_SETFL, flags) != 0) {
        // Cleared unless flags ask for it: see openSegmentFile's declaration.
        err = errno;
    }
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_OPEN);
    if (err == 0) return fd;
    if (fd >= 0) sysClose(fd);
    if (fd < 0 && (err == EISDIR || err == ENXIO || err == ENODEV)) {
        // The open itself refused what is no file: a directory opened for
        // writing, a socket, a device without its driver.
        struct stat seen;
        if (lookBelow(p, &seen) == 0 && !S_ISREG(seen.st_mode)) {
            if (kind != nullptr) *kind = fileKindName(seen.st_mode);
            err = ENOENT;
        }
    }
    // No file lies below a name that is no directory.
    errno = err == ENOTDIR ? ENOENT : err;
    return -1;
}

int lookBelow(const VolumePath& p, struct stat* st) {
    const int fd = openBelow(p, O_PATH);
    if (fd < 0) return errno == ENOTDIR || errno == ENAMETOOLONG ? ENOENT : errno;
    const int r = sysFstat(fd, st) == 0 ? 0 : errno;
    sysClose(fd);
    if (r == 0 && S_ISLNK(st->st_mode)) return ELOOP;
    return r;
}

int lookAt(int dir, const std::string& name, struct stat* st) {
    if (sysFstatAt(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOTDIR || errno == ENAMETOOLONG ? ENOENT : errno;
    return S_ISLNK(st->st_mode) ? ELOOP : 0;
}

int segmentPresence(const VolumePath& p, const char** kind, struct stat* st) {
    struct stat own;
    if (st == nullptr) st = &own;
    if (kind != nullptr) *kind = nullptr;
    const int r = lookBelow(p, st);
    if (r != 0 || (S_ISREG(st->st_mode) && !isHeaderless(*st))) return r;
    if (kind != nullptr) *kind = isHeaderless(*st) ? kHeaderlessKind : fileKindName(st->st_mode);
    return ENOENT;
}

int occupancyOf(int r, const struct stat& st, const char** kind) {
    if (kind != nullptr) *kind = nullptr;
    if (r == ENOENT) return 0;
    if (r != 0) {
        if (r == ELOOP && kind != nullptr) *kind = "symbolic link";
        return r;
    }
    if (S_ISREG(st.st_mode)) return EEXIST;
    if (kind != nullptr) *kind = fileKindName(st.st_mode);
    return notRegularError(st.st_mode);
}

int occupancy(const VolumePath& p, const char** kind) {
    struct stat st;
    const int r = lookBelow(p, &st);
    return occupancyOf(r, st, kind);
}

namespace {

// The directory of p opened for the *at calls, or -1 with errno.
int parentOf(const VolumePath& p) { return openBelow(directoryOf(p), O_PATH | O_DIRECTORY); }

}  // namespace

int unlinkBelow(const VolumePath& p) {
    ScopedFd dir(parentOf(p));
    if (!dir.valid()) return errno;
    return sysUnlinkAt(dir.get(), nameOf(p).c_str(), 0) == 0 ? 0 : errno;
}

int removeDirBelow(const VolumePath& p) {
    ScopedFd dir(parentOf(p));
    if (!dir.valid()) return errno;
    return sysUnlinkAt(dir.get(), nameOf(p).c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int renameBelow(const VolumePath& from, const VolumePath& to, unsigned flags) {
    ScopedFd fromDir(parentOf(from));
    if (!fromDir.valid()) return errno;
    const bool oneDir = directoryOf(from).path == directoryOf(to).path;
    ScopedFd toDir(oneDir ? -1 : parentOf(to));
    if (!oneDir && !toDir.valid()) return errno;
    const int target = oneDir ? fromDir.get() : toDir.get();
    const int r =
        flags == 0
            ? sysRenameAt(fromDir.get(), nameOf(from).c_str(), target, nameOf(to).c_str())
            : sysRenameAt2(fromDir.get(), nameOf(from).c_str(), target, nameOf(to).c_str(), flags);
    return r == 0 ? 0 : errno;
}

int syncFileBelow(const VolumePath& p) {
    // For writing, as fsync asks: a file system that takes no writes refuses it.
    ScopedFd fd(openSegmentFile("syncFname", p, O_RDWR, nullptr, nullptr));
    if (!fd.valid()) return errno;
    OBJECT_STORE_START_PERF_COUNTER("syncFname", PERF_DISKCACHE_SYNC);
    const int r = sysFsync(fd.get()) == 0 ? 0 : errno;
    OBJECT_STORE_STOP_PERF_COUNTER("syncFname", PERF_DISKCACHE_SYNC);
    return r;
}

int syncDirBelow(const VolumePath& dir) {
    ScopedFd fd(openBelow(dir, O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return errno;
    return sysFsync(fd.get()) == 0 ? 0 : errno;
}

CZoError copyFileBelow(const VolumePath& src, const VolumePath& dst, int flags) {
    const auto failed = [&](int err, const char* step) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, err, "Can't copy [%s] to [%s]: %s failed",
                                       src.path.c_str(), dst.path.c_str(), step);
    };
    struct stat st;
    ScopedFd in(openBelow(src, O_RDONLY | O_NONBLOCK));
    if (!in.valid()) return failed(errno, "opening the source");
    // A FIFO would hold the first read until a writer came.
    const int r = keepRegularFile(in.get(), O_RDONLY, &st);
    if (r != 0) return failed(r, "opening the source");
    ScopedFd dir(parentOf(dst));
    if (!dir.valid()) return failed(errno, "creating a temporary file");
    return FXFile::KXCopyFileAt(in.get(), st, dir.get(), nameOf(dst), src.path, dst.path, flags);
}

void forgetVolumeLinks() { volumeLinks().forget(); }

void walkBelowVolumesForTests(bool walk) { g_walkForTests = walk; }

int renameOnVolume(const VolumePath& from, const VolumePath& to) {
    const int e = renameBelow(from, to, 0);
    if (e != EXDEV) return e;
    // The two sides of a migration on different file systems: the copy replaces
    // to whole, then from goes.
    CZoError moved = copyFileBelow(from, to, 0);
    if (moved.IsError()) return FXErrorUtil::GetErrNo(moved);
    const int r = unlinkBelow(from);
    return r == ENOENT ? 0 : r;
}

int renameCountedAt(int fromDir, int toDir, const VolumePath& from, const VolumePath& to,
                    bool* replaced, const char** kind) {
    *replaced = false;
    if (kind != nullptr) *kind = nullptr;
    const char* seen = nullptr;
    if (kind == nullptr) kind = &seen;
    const std::string fromName = nameOf(from);
    const std::string toName = nameOf(to);
    auto rename2 = [&](unsigned flags) {
        return sysRenameAt2(fromDir, fromName.c_str(), toDir, toName.c_str(), flags) == 0 ? 0
                                                                                          : errno;
    };
    auto lookAtTo = [&] {
        struct stat st;
        return occupancyOf(lookAt(toDir, toName, &st), st, kind);
    };
    for (;;) {
        const int e = rename2(RENAME_NOREPLACE);
        if (e == 0) return 0;
        if (e != EEXIST) {
            // EINVAL: a file system without the flag; EXDEV: the two sides of a
            // migration. A look before the move is the best either allows.
            if (e != EINVAL && e != EXDEV) return e;
            const int in = lookAtTo();
            if (in != 0 && in != EEXIST) return in;
            const int r = renameOnVolume(from, to);
            *replaced = r == 0 && in == EEXIST;
            return r;
        }
        // Only a file is exchanged: anything else in the way is no segment, and
        // neither replaced nor removed.
        const int in = lookAtTo();
        if (in == 0) continue;  // deleted meanwhile: the refusing rename takes again
        if (in != EEXIST) return in;
        const int x = rename2(RENAME_EXCHANGE);
        if (x == 0) {
            // The replaced version now lies at from; it is removed here, so a
            // deletion racing for it counts it off, or this does, never both.
            if (sysUnlinkAt(fromDir, fromName.c_str(), 0) == 0)
                *replaced = true;
            else if (errno != ENOENT)
                return errno;
            return 0;
        }
        if (x != ENOENT) return x;
        // The file at to was deleted meanwhile: the refusing rename takes again.
    }
}

int renameCounted(const VolumePath& from, const VolumePath& to, bool* replaced, const char** kind) {
    ScopedFd fromDir(openBelow(directoryOf(from), O_PATH | O_DIRECTORY));
    if (!fromDir.valid()) return errno;
    const bool oneDir = directoryOf(from).path == directoryOf(to).path;
    ScopedFd toDir(oneDir ? -1 : openBelow(directoryOf(to), O_PATH | O_DIRECTORY));
    if (!oneDir && !toDir.valid()) return errno;
    return renameCountedAt(fromDir.get(), oneDir ? fromDir.get() : toDir.get(), from, to, replaced,
                           kind);
}

}  // namespace ObjectStore
