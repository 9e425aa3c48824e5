// One process per cache root: a cache holds an exclusive flock(2) lock on the
// root directory itself and on the root's LOCK file from init until it is
// destroyed, so that a second cache, a migration by dcache or a benchmark
// cannot use a root that a host is serving from. The directory's lock is the
// one that counts: it stays whatever becomes of the name LOCK (removed, or
// renamed over) while the cache runs. LOCK's own lock is for caches and tools
// of earlier versions, which look at LOCK alone. Both locks belong to open
// descriptors, not to the process, so a second cache in the same process is
// refused too; the kernel drops them with the descriptors when a process dies;
// and since the cache keeps no file open for writing, the file system can still
// be remounted read-only under it. LOCK also records how its holder stopped: a
// run that ends in the destructor marks it, and the next start knows from a
// missing mark that the cache's own leftovers may lie in the volumes. Not
// thread-safe: a CacheRootLock belongs to one DiskCache, which takes and
// releases it on the thread that calls init and the destructor.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// The file in the cache root that a running cache holds locked: "LOCK". Its
// first line is the holder's process id in decimal, for a person and for
// dcache; a second line "clean stop" says that this holder stopped cleanly.
extern const char* const LOCK_FNAME;

// Who holds a cache root.
struct RootLockHolder {
    bool held = false;  // a running cache (in this process or another) holds the root
    pid_t pid = 0;      // the holder's process id as its LOCK file says; 0 when unknown
};

// Whether a cache holds the root at cacheDir ("is this root live?"), found in
// the kernel's table of locks (/proc/locks) without taking one, so a running
// cache never notices: a lock on the root directory, or (a cache of an earlier
// version) on its LOCK. 0, with holder set (a root that does not exist is not
// held), or the errno of a root, LOCK or lock table that cannot be read. Safe
// from any thread; changes no file.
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

    // Takes the locks on cacheDir and its LOCK file and records this run in
    // LOCK (this process's id, written whole and synced, never through a link
    // in its place). 0 once held; EBUSY when another cache holds the root; or
    // the errno of a root or LOCK that cannot be opened, locked or written
    // (ELOOP for a link at LOCK, EISDIR for a directory, EINVAL for another
    // kind of file, which are left alone). Each failure is logged at level -1
    // under function, the caller's signature. On a root that cannot be written
    // (read-only, or not this user's) the directory and an existing LOCK are
    // held all the same, and nothing is recorded.
    int acquire(const char* function, const std::string& cacheDir);
    // Whether acquire took the lock.
    bool held() const { return m_dirFd >= 0; }
    // The root directory's descriptor held locked, -1 until acquire took it.
    int directoryFd() const { return m_dirFd; }
    // Whether the LOCK acquire found said that its holder had stopped cleanly
    // (and this run could record its own): then no leftover of that run lies
    // in the volumes. False for a root without a LOCK.
    bool previousStopClean() const { return m_previousStopClean; }
    // Marks LOCK as stopped cleanly, once, when acquire recorded this run; the
    // locks stay held until destruction. 0 or the errno of the write.
    int recordCleanStop();

private:
    int m_fd = -1;                     // LOCK, read-only, flocked; -1 when none
    int m_dirFd = -1;                  // the root directory, flocked; -1 until held
    std::string m_cacheDir;            // the root, once this run is recorded
    bool m_previousStopClean = false;  // see previousStopClean
    bool m_recording = false;          // this run is recorded in LOCK, not yet as stopped
};

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
