// The end of a migration, on the last worker's thread: the switch of the
// volume to its destination, or the move back of what was written there after
// a failure; then the host's callback and the removal of the record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcacheMigratingDelete.h"
#include "diskcache/diskcacheMigrator.h"
#include "diskcache/diskcacheMigratorInternal.h"
#include "diskcache/diskcacheTreeWalk.h"
#include "diskcache/scopedHandles.h"
#include "platform/fxFile.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

// Whether a file is the same version on both sides: a worker's copy carries its
// source's length and modification time, and any write since changes them.
bool sameVersion(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Gives the copy at path the modification time of the file it was made from.
void keepTime(const std::string& path, const struct stat& from) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = from.st_mtim;
    // Only a later move back reads this time; a copy without it goes back as
    // changed, which costs a copy and loses nothing.
    (void)sysUtimensAt(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// How far before a migration's start a file time still counts as written
// during it.
const time_t kClockSlackSeconds = 2;

int syncTree(const std::string& dir) {
    ScopedFd fd(sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return sysSyncfs(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

void DiskCacheMigrator::finish(const std::string& src, const std::string& dst) {
    DC_LOG(3, "cache: migration finished");
    if (m_error == 0) {
        // The destination exists even for a volume with nothing to copy, and
        // the copies reach the disk before volume_info names their tree.
        int r = createDir(dst);
        if (r != 0) {
            DC_LOG(-1, "Error: can't mkdir [%s] (%d)", dst.c_str(), r);
        } else if ((r = syncTree(dst)) != 0) {
            DC_LOG(-1, "Error: can't sync [%s] (%d)", dst.c_str(), r);
        }
        if (r != 0) m_error = r;
    }
    bool undone = true;
    if (m_error == 0) {
        const int r = switchVolume(dst, &undone);
        if (r != 0) m_error = r;
    }
    if (m_error != 0 && undone) undone = moveBack(src, dst);
    if (!undone) {
        // EINPROGRESS tells the host that both directories still hold the
        // volume. Both trees stay in use, and the record stays for the next
        // start, which resumes the migration: nothing written at the
        // destination is lost to the cache.
        callCallback(EINPROGRESS, src, dst);
        DC_LOG(-1,
               "Error: migration of volume %d to [%s] could not be undone; it resumes at the next "
               "start",
               m_volIndex, dst.c_str());
        return;
    }
    // Operations that saw the migration end with its state (a deletion that
    // resolved one side still removes the other) before the host hears of the
    // end: told, it may remove the tree the volume left, under an operation
    // that still works there.
    m_fence.drain();
    callCallback(m_error.load(), src, dst);
    removeMigrateFile();
    // And those that began while the callback ran, which saw it in progress.
    m_fence.drain();
    // m_movingBack stays until the next migration has drained the fence: an
    // operation that saw this migration in progress still places its file at
    // the source.
    m_inProgress = false;
}

int DiskCacheMigrator::switchVolume(const std::string& dst, bool* undone) {
    KxCriticalSectionLock hold(m_cache.m_volumesLock);
    const bool existed = m_cache.m_volumes.count(m_volIndex) != 0;
    Volume& v = m_cache.m_volumes[m_volIndex];
    const std::string old = v.path;
    v.index = m_volIndex;
    v.path = dst;
    const int r = m_cache.saveVolumeInfo();
    if (r == 0) {
        // The free figure, size and reserve were the source file system's: on a
        // smaller destination the old reserve exceeds all its space, and the
        // volume would take no new segment until a restart measured it.
        (void)getCurrVolumeSize(v);
        (void)m_cache.refreshCacheUtilizationData();
        return 0;
    }
    // Unrecorded, the switch would be undone by the next start while the files
    // written meanwhile stay at the destination: the table goes back, and so
    // must the file, which may already name the destination (its rename can
    // succeed where the root's sync then fails).
    if (existed) {
        v.path = old;
    } else {
        m_cache.m_volumes.erase(m_volIndex);
    }
    // If the file cannot be put back, the destination must keep its files for
    // whichever tree the next start finds named.
    if (m_cache.saveVolumeInfo() != 0) *undone = false;
    return r;
}

void DiskCacheMigrator::callCallback(int error, const std::string& src, const std::string& dst) {
    if (m_callback == nullptr) return;
    {
        KxCriticalSectionLock hold(m_lock);
        if (m_callbackCalled) return;
        m_callbackCalled = true;
    }
    DC_LOG(3, "Calling user migration callback with error code %d", error);
    try {
        m_callback(error, src, dst);
    } catch (...) {
        // It runs on a worker thread, where an exception would end the host. The
        // call was made: it counts as delivered and is not repeated.
        (void)exceptionErrno(__PRETTY_FUNCTION__);
        DC_LOG(-1, "Error: the migration callback threw (error %d, [%s] to [%s])", error,
               src.c_str(), dst.c_str());
    }
}

void DiskCacheMigrator::removeMigrateFile() {
    if (sysUnlink(migrateFilePath().c_str()) != 0) {
        DC_LOG(-1, "Error: can't unlink migrate file");
        return;
    }
    // A record that came back after a crash would run the finished migration
    // again, from a source that is no longer current.
    (void)syncDirectory(m_cache.m_cacheDir);
}

// Files are taken back one at a time under their segment locks; resolution
// still prefers the destination's file until it is gone, and new files already
// go to the source. Whether every file written at the destination during the
// migration is back.
bool DiskCacheMigrator::moveBack(const std::string& src, const std::string& dst) {
    m_movingBack = true;
    m_fence.drain();  // nothing is placed at the destination from here on
    return !FXFile::DoesFileExist(dst) || moveBackTree(src, dst);
}

bool DiskCacheMigrator::moveBackTree(const std::string& src, const std::string& dst) {
    TreeWalker walker(WalkStat::Unknown, true);
    const int opened = walker.begin(belowVolume(dst, ""));
    if (opened != 0) {
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dst.c_str(), opened);
        return false;
    }
    bool all = true;
    WalkEntry e;
    while (walker.next(&e)) {
        // A directory left unread may hold what must go back; an entry that
        // cannot be looked at, or is gone, holds nothing to bring back.
        if (e.kind == WalkKind::Error && e.step != WalkStep::Stat) {
            logWalkError(e);
            all = false;
        }
        // Anything but a regular file (a link, a FIFO) is no segment that a
        // migration wrote, and nothing to bring back.
        if (e.kind != WalkKind::File && e.kind != WalkKind::Leftover) continue;
        const std::string rel = dirBelowVolume(e);
        all = moveBackFile(e.name, join(src, rel, '/'), join(dst, rel, '/')) && all;
    }
    return all;
}

bool DiskCacheMigrator::moveBackFile(const std::string& name, const std::string& src,
                                     const std::string& dst) {
    const std::string from = join(dst, name, '/');
    const std::string to = join(src, name, '/');
    if (isCopyLeftover(name, dst, src)) return true;  // a copy in flight, or cut short
    SegmentHold hold(m_cache, owningSegment(name));
    struct stat atDst;
    if (sysLstat(from.c_str(), &atDst) != 0) return true;
    // A worker's copy carries its source's length and time; anything created or
    // written at the destination since the migration began differs or is newer.
    // File times are coarse, so a write just after the copy may keep the
    // source's time: a file newer than the migration's start (less a slack)
    // goes back too, which costs at most a needless copy.
    struct stat atSrc;
    const bool copyOnly = atDst.st_mtim.tv_sec < m_startTime - kClockSlackSeconds &&
                          sysLstat(to.c_str(), &atSrc) == 0 && sameVersion(atSrc, atDst);
    if (copyOnly) {
        (void)sysUnlink(from.c_str());  // a later migration here copies afresh
        (void)syncDirectory(dst);
        return true;
    }
    CZoError e = copyBack(from, to, src);
    // Deleted meanwhile; a look that fails is no such sign.
    if (e.IsError() && FXFile::FileExistence(from) == ENOENT) return true;
    if (e.IsError()) {
        // Left where it is: the migration stays in progress for it.
        DC_LOG(-1, "Error: Can't copy [%s] to [%s] (%d)", from.c_str(), to.c_str(),
               FXErrorUtil::GetErrNo(e));
        return false;
    }
    keepTime(to, atDst);
    // Deleted meanwhile, by other hands (a deletion waits for the hold's copy
    // gate). A look that fails is no such sign: the copy stays, and so does the
    // file at the destination.
    const int fromErr = dropCopyOfDeletedSource(from, to);
    if (fromErr == ENOENT) return true;
    if (fromErr != 0) return false;
    (void)sysUnlink(from.c_str());
    // A removed copy that came back after a power cut would be taken by a
    // resumed migration for the current version.
    (void)syncDirectory(dst);
    return true;
}

// Copies from to to in directory dir, made (again, should a pruner sweep
// remove it in between) as needed; the name is synced before the caller
// removes the only other copy.
CZoError DiskCacheMigrator::copyBack(const std::string& from, const std::string& to,
                                     const std::string& dir) {
    CZoError e;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int r = createDir(dir);
        if (r != 0) return DC_ERRNO(r);
        e = FXFile::KXCopyFile(from, to, 0);
        if (!e.IsError() || !FXErrorUtil::IsErrNo(e, ENOENT) || FXFile::FileExistence(from) != 0) {
            break;
        }
    }
    if (e.IsError()) return e;
    int r = syncDirectory(dir);
    return r == 0 ? CZoError::Success() : DC_ERRNO(r);
}

}  // namespace ObjectStore
