// One process per cache root: a cache holds an exclusive lock on the root's LOCK
// file from init until it is destroyed, so that a second cache, a migration by
// dcache or a benchmark cannot use a root that a host is serving from. The lock
// is a flock(2) lock on a descriptor opened read-only: it belongs to the open
// file, not to the process, so a second cache in the same process is refused
// too; the kernel drops it with the descriptor when a process dies; and since
// the cache keeps no file open for writing, the file system can still be
// remounted read-only under it. Not thread-safe: a CacheRootLock belongs to one
// DiskCache, which takes and releases it on the thread that calls init and the
// destructor.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// The file in the cache root that a running cache holds locked: "LOCK". It
// holds the holder's process id in decimal, for a person and for dcache.
extern const char* const LOCK_FNAME;

// Who holds a cache root.
struct RootLockHolder {
    bool held = false;  // a running cache (in this process or another) holds the root
    pid_t pid = 0;      // the holder's process id as its LOCK file says; 0 when unknown
};

// Whether a cache holds the root at cacheDir, found in the kernel's table of
// locks (/proc/locks) without taking one, so a running cache never notices. 0,
// with holder set (a root without a LOCK file is not held), or the errno of a
// LOCK or lock table that cannot be read. Safe from any thread; changes no file.
int probeRootLock(const std::string& cacheDir, RootLockHolder& holder);

// The lock a cache holds on its root's LOCK file while it lives: one cache per
// root, across processes and within one. Not thread-safe: init takes it, the
// destructor releases it.
class CacheRootLock {
public:
    CacheRootLock() = default;
    // Closes the LOCK file, which releases the lock.
    ~CacheRootLock();
    CacheRootLock(const CacheRootLock&) = delete;
    CacheRootLock& operator=(const CacheRootLock&) = delete;

    // Takes the lock on cacheDir's LOCK file, creating it (mode 0644), and writes
    // this process's id into it. 0 once held; EBUSY when another cache holds it;
    // or the errno of a LOCK that cannot be opened or locked. Each failure is
    // logged at level -1 under function, the caller's signature. On a root that
    // cannot be written (read-only, or not this user's) an existing LOCK is held
    // all the same; with no LOCK there, it is 0 with a warning and nothing held.
    int acquire(const char* function, const std::string& cacheDir);
    // Whether acquire took the lock.
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
