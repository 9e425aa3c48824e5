// Volume migration's lifecycle: init's resumption of a recorded migration,
// migrate's checks, its record and the start of the four copying workers, the
// workers' copy of the tree, and terminate. Workers run on their own threads;
// migrate and terminate on the host's, serialised by m_controlLock. The fence
// is in diskcacheMigrationFence.cpp, the end of a migration (switch or move
// back) in diskcacheMigrationEnd.cpp, and the path resolution that a migration
// changes in diskcacheMigratorSides.cpp.
#include "diskcache/diskcacheMigrator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheAtomicFile.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcacheMigratingDelete.h"
#include "diskcache/diskcacheMigratorInternal.h"
#include "diskcache/diskcacheTreeWalk.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

// Why vol cannot migrate from src to dst, or null when it can. Both must be
// absolute volume paths, two trees apart: a destination inside its source would
// be copied into itself without end, a source inside its destination taken for
// copies there. src must be vol's directory in the table; a resumed migration's
// may be dst already, when its process died after the switch.
const char* migrationProblem(DiskCache& cache, VolIndex vol, const std::string& src,
                             const std::string& dst, bool resuming) {
    if (volumePathProblem(src) != nullptr || volumePathProblem(dst) != nullptr)
        return "needs two absolute paths without line ends or NULs";
    std::string rel;
    if (prefixOf(src) == prefixOf(dst) || below(src, dst, &rel) || below(dst, src, &rel))
        return "needs two directories, neither inside the other";
    const std::string current = volumeDirectory(cache, vol);
    if (current.empty()) return "names no volume in the table";
    if (current != src && !(resuming && current == dst)) return "needs the volume's own directory";
    return nullptr;
}

// Logs what kept a walk of the migration from a directory, as the listing
// of a directory logs it.
void logUnlisted(const WalkEntry& e) {
    if (e.step != WalkStep::Stat) logWalkError(e);
}

// Whether the walk's entry e is anything but a directory.
bool isNoDirectory(const WalkEntry& e) {
    return e.kind == WalkKind::File || e.kind == WalkKind::Leftover || e.kind == WalkKind::Link ||
           e.kind == WalkKind::NotRegular;
}

// Removes the copies cut short in the tree dst (whose source is src). Only
// while nothing else writes there: another copy's temporary file looks the
// same.
void removeCopyLeftovers(const std::string& src, const std::string& dst) {
    if (!FXFile::DoesFileExist(dst)) return;
    TreeWalker walker(WalkStat::Unknown, true);
    const int opened = walker.begin(belowVolume(dst, ""));
    if (opened != 0) {
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dst.c_str(), opened);
        return;
    }
    WalkEntry e;
    while (walker.next(&e)) {
        if (e.kind == WalkKind::Error) logUnlisted(e);
        if (!isNoDirectory(e)) continue;
        const std::string rel = dirBelowVolume(e);
        if (isCopyLeftover(e.name, join(dst, rel, '/'), join(src, rel, '/')))
            (void)sysUnlinkAt(e.dir, e.name.c_str(), 0);
    }
}

// Set on the migration's worker threads, where terminate may not join.
thread_local bool t_onWorker = false;

// Whether the tree dir holds anything but directories: 0 with the answer in
// *holds, or the errno of a look that failed, which cannot tell.
int lookForFiles(const std::string& dir, bool* holds) {
    *holds = false;
    const int lookErr = FXFile::FileExistence(dir);
    if (lookErr != 0) return lookErr == ENOENT ? 0 : lookErr;
    TreeWalker walker(WalkStat::Unknown, true);
    const int opened = walker.begin(belowVolume(dir, ""));
    if (opened != 0) {
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dir.c_str(), opened);
        return opened;
    }
    WalkEntry e;
    while (walker.next(&e)) {
        if (e.kind == WalkKind::Error) {
            logUnlisted(e);
            return e.error;
        }
        if (isNoDirectory(e)) {
            *holds = true;
            return 0;
        }
    }
    return 0;
}

// What copyStep answers for a regular file, which the caller copies.
constexpr int kCopyFile = -1;

// The migration's copy of one entry of its walk but a file's: the directory
// made at to, or what is passed over logged. 0, the errno that fails the
// migration, or kCopyFile.
int copyStep(const WalkEntry& e, const std::string& to) {
    const char* from = e.path.path.c_str();
    switch (e.kind) {
        case WalkKind::File:
        case WalkKind::Leftover:
            return kCopyFile;
        case WalkKind::Directory: {
            // Made first, so that files directly below a top-level entry (a
            // recycle directory's) have a place to go.
            if (e.depth > 0) DC_LOG(6, "copying directory [%s] [%s]", from, to.c_str());
            const int r = createDir(to);
            if (r != 0) DC_LOG(-1, "Error: can't mkdir [%s] (%d)", to.c_str(), r);
            return r;
        }
        case WalkKind::Link:
            // Nothing below a volume is followed: a link leads to no file the
            // cache placed (outside the volume) or to one this copy reaches on
            // its own (inside it).
            DC_LOG(3, "not copying link [%s]", from);
            return 0;
        case WalkKind::NotRegular:
            // A FIFO, socket or device is no segment: a copy would wait on it,
            // or read from it, for ever.
            DC_LOG(3, "not copying [%s]: a %s, not a segment file", from, fileKindName(e.type));
            return 0;
        case WalkKind::Error:
            logWalkError(e);
            return e.error;
        case WalkKind::DirectoryEnd:
        case WalkKind::Visited:
        case WalkKind::Vanished:  // deleted since it was listed
            break;
    }
    return 0;
}

}  // namespace

std::string owningSegment(const std::string& name) {
    static const std::string kTemp = ".temp";
    const bool temp = name.size() > kTemp.size() &&
                      name.compare(name.size() - kTemp.size(), kTemp.size(), kTemp) == 0;
    return temp ? name.substr(0, name.size() - kTemp.size()) : name;
}

bool isCopyLeftover(const std::string& name, const std::string& dir, const std::string& otherDir) {
    static const char kMark[] = ".copy.";
    const size_t tail = sizeof(kMark) - 1 + 6;
    if (name.size() <= tail || name.compare(name.size() - tail, sizeof(kMark) - 1, kMark) != 0) {
        return false;
    }
    const std::string base = name.substr(0, name.size() - tail);
    return FXFile::DoesFileExist(join(dir, base, '/')) ||
           FXFile::DoesFileExist(join(otherDir, base, '/'));
}

// ---------------------------------------------------------------- the migrator

DiskCacheMigrator::DiskCacheMigrator(DiskCache& cache)
    : m_cache(cache),
      m_callback(nullptr),
      m_volIndex(0),
      m_startTime(0),
      m_inProgress(false),
      m_movingBack(false),
      m_terminate(false),
      m_error(0),
      m_numJobs(0),
      m_resumeStart(0),
      m_callbackCalled(false) {}

DiskCacheMigrator::~DiskCacheMigrator() { terminate(); }

std::string DiskCacheMigrator::migrateFilePath() const {
    return join(m_cache.m_cacheDir, MIGRATE_FILE, '/');
}

int DiskCacheMigrator::init(MigrationCB callback) {
    m_callback = callback;
    MigrateRecord record;
    const int r = readMigrateRecord(m_cache.m_cacheDir, record);
    if (r == ENOENT) return 0;
    if (r == EINVAL) {
        DC_LOG(-1, "migrate file has incorrect parameters");
        return EINVAL;
    }
    if (r != 0) {
        // A record that exists but cannot be read still means files live at its
        // destination; starting as if there were none would orphan them.
        DC_LOG(-1, "Error: Can't read migrate file [%s] (%d)", migrateFilePath().c_str(), r);
        return r;
    }
    // Checked as a new migration is, before anything touches the two trees: a
    // record naming "/", say, would have its leftovers sought through the whole
    // file system. The record stays for the operator to mend.
    if (const char* problem = migrationProblem(m_cache, record.vol, record.src, record.dst, true)) {
        DC_LOG(-1, "migrate file has incorrect parameters");
        DC_LOG(-1, "Error: migrate file [%s] (vol=%d src=[%s] dst=[%s]) %s",
               migrateFilePath().c_str(), record.vol, record.src.c_str(), record.dst.c_str(),
               problem);
        return EINVAL;
    }
    // The process that wrote the record died; before the host's threads start,
    // nothing but its cut-short copies can be a temporary file there.
    removeCopyLeftovers(record.src, record.dst);
    // The record stays as written (it is durable already), and its time is the
    // migration's start: files made at the destination by the earlier process
    // count as written during this migration.
    struct stat st;
    const time_t recorded =
        sysStat(migrateFilePath().c_str(), &st) == 0 ? st.st_mtim.tv_sec : time(nullptr);
    {
        KxCriticalSectionLock control(m_controlLock);
        m_resumeStart = recorded;
    }
    return migrate(record.vol, record.src, record.dst);
}

// Written whole to a temporary file, synced and renamed into place, with the
// root synced: from the moment the migration is marked in progress new files
// live at the destination, and a lost record would leave the volume on its
// source after a restart, orphaning them.
int DiskCacheMigrator::writeMigrateFile(VolIndex vol, const std::string& src,
                                        const std::string& dst) {
    const std::string path = migrateFilePath();
    const std::string text = std::to_string(vol) + "\n" + src + "\n" + dst + "\n";
    AtomicFileStep failed = AtomicFileStep::None;
    const int e = writeFileAtomically(m_cache.m_cacheDir, MIGRATE_FILE, text, {}, &failed);
    if (e == 0) return 0;
    if (failed == AtomicFileStep::Create) {
        DC_LOG(-1, "Error: Can't open migrate file");
        return EINVAL;
    }
    DC_LOG(-1, "Error: Can't write migrate file [%s] (%d)", path.c_str(), e);
    // The errno met (EIO, ENOSPC, EISDIR...): the host can tell a full or
    // failing root from bad arguments, which EINVAL means.
    return e;
}

int DiskCacheMigrator::migrate(VolIndex vol, const std::string& src, const std::string& dst) {
    // The record would go relative to the working directory.
    if (!m_cache.m_ready.load(std::memory_order_acquire)) {
        (void)notReadyError(__PRETTY_FUNCTION__);
        return EINVAL;
    }
    DC_LOG(1, "migrating vol=%d src=[%s] dst=[%s]", vol, src.c_str(), dst.c_str());
    KxCriticalSectionLock control(m_controlLock);
    const time_t resumed = m_resumeStart;
    m_resumeStart = 0;
    if (m_inProgress) {
        DC_LOG(-1, "Migration already in progress (from [%s] to [%s])", m_srcDir.c_str(),
               m_dstDir.c_str());
        return EEXIST;
    }
    if (const char* problem = migrationProblem(m_cache, vol, src, dst, resumed != 0)) {
        DC_LOG(-1, "Error: can't migrate [%s] to [%s]: a migration of volume %d %s", src.c_str(),
               dst.c_str(), vol, problem);
        return EINVAL;
    }
    resetState(vol, src, dst);
    if (resumed != 0 && volumeDirectory(m_cache, vol) == dst) {
        endSavedSwitch(__PRETTY_FUNCTION__, src, dst);
        return 0;
    }
    const int r = prepare(__PRETTY_FUNCTION__, vol, src, dst, resumed != 0);
    if (r != 0) return r;
    markInProgress(__PRETTY_FUNCTION__, resumed != 0 ? resumed : time(nullptr), src);
    startWorkers(__PRETTY_FUNCTION__, src, dst);
    return 0;
}

void DiskCacheMigrator::resetState(VolIndex vol, const std::string& src, const std::string& dst) {
    // Readers of the previous migration's fields have left before they change.
    m_fence.drain();
    for (KXThread& thread : m_threads) {
        if (thread.threadInProgress()) thread.joinThread(KXThread::INFINITE_WAIT, nullptr);
    }
    m_threads.clear();
    m_volIndex = vol;
    m_srcDir = src;
    m_dstDir = dst;
    m_error = 0;
    m_terminate = false;
    m_movingBack = false;
    {
        KxCriticalSectionLock hold(m_lock);
        m_callbackCalled = false;
    }
    m_entries.clear();
}

void DiskCacheMigrator::endSavedSwitch(const char* function, const std::string& src,
                                       const std::string& dst) {
    // The earlier process switched the volume and saved volume_info, then
    // died before it removed the record: the destination is the volume,
    // and a failure of a second run must not take its files away.
    DC_LOG_IN(function, 3, "cache: migration finished");
    callCallback(0, src, dst);
    removeMigrateFile();
}

int DiskCacheMigrator::prepare(const char* function, VolIndex vol, const std::string& src,
                               const std::string& dst, bool resuming) {
    bool occupied = false;
    const int looked = resuming ? 0 : lookForFiles(dst, &occupied);
    if (looked != 0) {
        DC_LOG_IN(function, -1, "Error: can't look into destination [%s] (%d)", dst.c_str(),
                  looked);
        return looked;
    }
    if (occupied) {
        // Files there are no copies of this migration. Taken for copies, an old
        // tree (say, of an earlier migration away from there) would bring back
        // old versions and deleted segments.
        DC_LOG_IN(function, -1, "Error: destination [%s] already holds files", dst.c_str());
        return ENOTEMPTY;
    }
    if (!resuming) {
        const int r = writeMigrateFile(vol, src, dst);
        if (r != 0) return r;
    }
    CZoError e = getDirEntries(m_entries, src);
    if (e.IsError()) {
        DC_LOG_IN(function, -1, "Error: Can't get entries of [%s]", src.c_str());
        // Nothing has moved yet: a record left behind would make the next start
        // resume a migration that the host was told failed.
        if (!resuming) removeMigrateFile();
        return FXErrorUtil::GetErrNo(e);
    }
    return 0;
}

void DiskCacheMigrator::markInProgress(const char* function, time_t start, const std::string& src) {
    m_numJobs = NUM_THREADS;
    DC_LOG_IN(function, 5, "m_numJobs = %llu", static_cast<unsigned long long>(m_numJobs.value()));
    m_startTime = start;
    m_inProgress = true;
    // An operation that read the volume's directory before the mark may still be
    // placing a file in the source tree, perhaps the first of a new top-level
    // directory: the workers' list is taken after it is done.
    m_fence.drain();
    std::vector<std::string> entries;
    CZoError e = getDirEntries(entries, src);
    if (e.IsError()) {
        // Too late to leave without an end: what was placed at the destination
        // since the mark is brought back by the failure's end.
        DC_LOG_IN(function, -1, "Error: Can't get entries of [%s]", src.c_str());
        m_error = FXErrorUtil::GetErrNo(e);
        entries.clear();
    }
    m_entries.swap(entries);
}

void DiskCacheMigrator::startWorkers(const char* function, const std::string& src,
                                     const std::string& dst) {
    const int n = static_cast<int>(m_entries.size());
    m_threads.resize(NUM_THREADS);
    for (int i = 0; i < NUM_THREADS; ++i) {
        std::unique_ptr<MigratorThreadArgs> args(new MigratorThreadArgs);
        args->migrator = this;
        args->src = src;
        args->dst = dst;
        args->first = static_cast<int32_t>(static_cast<int64_t>(n) * i / NUM_THREADS);
        args->last =
            i == NUM_THREADS - 1
                ? n - 1
                : static_cast<int32_t>(static_cast<int64_t>(n) * (i + 1) / NUM_THREADS) - 1;
        if (m_threads[i].createThread(&DiskCacheMigrator::migrationThreadFnStatic, args.get())) {
            args.release();  // the worker frees it
            continue;
        }
        // A worker that cannot start is a worker that failed: the others stop,
        // and whoever leaves last (this thread, if none started) ends the
        // migration, so the callback still comes.
        DC_LOG_IN(function, -1, "Error: can't start migration thread %d: %s", i,
                  m_threads[i].getLastError().c_str());
        int32_t none = 0;
        m_error.compare_exchange_strong(none, EAGAIN);
        m_terminate = true;
        jobDone(src, dst);
    }
}

void DiskCacheMigrator::terminate() {
    std::vector<KXThread> threads;  // copies share their thread; any one may join it
    {
        KxCriticalSectionLock control(m_controlLock);
        m_terminate = true;
        // From the callback, on the last worker: the workers are ending, and a
        // thread cannot join itself.
        if (t_onWorker) return;
        threads = m_threads;
    }
    // Joined without the lock, which a callback calling migrate takes.
    for (KXThread& thread : threads) {
        if (thread.threadInProgress()) thread.joinThread(KXThread::INFINITE_WAIT, nullptr);
    }
}

CZoError DiskCacheMigrator::getDirEntries(std::vector<std::string>& entries,
                                          const std::string& dir) {
    DirReader d(sysOpenDir(dir.c_str()));
    if (!d.valid()) {
        const int e = errno;
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", dir.c_str(), e);
        return DC_ERRNO(e);
    }
    int listed = 0;
    DirReader::Entry entry;
    while (d.next(&entry, &listed)) {
        const std::string path = join(dir, entry.name, '/');
        struct stat st;
        if (sysLstat(path.c_str(), &st) != 0) {
            const int e = errno;
            DC_LOG(-1, "Error: can't stat [%s] (%d)", path.c_str(), e);
            return DC_ERRNO(e);
        }
        if (S_ISDIR(st.st_mode)) entries.push_back(entry.name);
    }
    if (listed != 0) {
        DC_LOG(-1, "Error: can't read directory [%s] (%d)", dir.c_str(), listed);
        return DC_ERRNO(listed);
    }
    return CZoError::Success();
}

void* DiskCacheMigrator::migrationThreadFnStatic(void* arg) {
    std::unique_ptr<MigratorThreadArgs> args(static_cast<MigratorThreadArgs*>(arg));
    t_onWorker = true;
    args->migrator->migrationThreadFn(args->src, args->dst, args->first, args->last);
    return nullptr;
}

void DiskCacheMigrator::migrationThreadFn(const std::string& src, const std::string& dst, int first,
                                          int last) {
    // Nothing thrown may leave a worker, which would end the host: a copy that
    // throws fails the migration, and so does a log line memory cannot take.
    try {
        DC_LOG(3, "cache: entering migration thread [%s] [%s] %d %d", src.c_str(), dst.c_str(),
               first, last);
    } catch (...) {
    }
    for (int i = first; i <= last; ++i) {
        int r;
        try {
            r = copyDir(join(src, m_entries[i], '/'), join(dst, m_entries[i], '/'));
        } catch (...) {
            r = exceptionErrno(__PRETTY_FUNCTION__);  // fails the migration, not the host
        }
        if (r != 0) {
            int32_t none = 0;
            m_error.compare_exchange_strong(none, r);
            m_terminate = true;
            try {
                DC_LOG(-1, "Error: Migration error detected (%d), migration aborted",
                       m_error.load());
            } catch (...) {
            }
            break;
        }
    }
    try {
        jobDone(src, dst);
    } catch (...) {
        // The end could not be made (memory short): the migration stays in
        // progress, both trees in use and the record kept, so the next start
        // resumes it and nothing written at the destination is lost.
        (void)exceptionErrno(__PRETTY_FUNCTION__);
        try {
            DC_LOG(-1,
                   "Error: migration of volume %d to [%s] could not be ended; it resumes at "
                   "the next start",
                   m_volIndex, dst.c_str());
        } catch (...) {
        }
    }
}

void DiskCacheMigrator::jobDone(const std::string& src, const std::string& dst) {
    if (m_numJobs.subAndFetch(1) == 0) finish(src, dst);
    DC_LOG(3, "cache: exiting migration thread numJobs=%llu",
           static_cast<unsigned long long>(m_numJobs.value()));
}

int DiskCacheMigrator::copyDir(const std::string& src, const std::string& dst) {
    DC_LOG(6, "copying directory [%s] [%s]", src.c_str(), dst.c_str());
    // No link in a directory's place, or in a file's, is followed: it leads to
    // no file of the cache. The levels above were entered the same way.
    TreeWalker walker(WalkStat::All);
    const VolumePath top = treeTop(src);
    const int opened = walker.begin(top);
    // A directory that a pruner sweep removed since it was listed held
    // nothing left to copy.
    if (opened == ENOENT) return 0;
    if (opened != 0) {
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", src.c_str(), opened);
        return opened;
    }
    WalkEntry e;
    while (walker.next(&e)) {
        if (m_terminate) return EINTR;
        // The entry's place below dst: its path below src, there.
        const std::string to =
            e.depth == 0 ? dst : join(dst, e.path.path.substr(top.path.size() + 1), '/');
        int r = copyStep(e, to);
        if (r == kCopyFile) r = copySegmentFile(e.name, e.path.path, to);
        if (r != 0) return r;
    }
    return 0;
}

// Under the segment lock a writer's operation lands wholly before the copy, or
// after it on the copy (resolution prefers the destination once it exists).
// A deletion takes no segment lock but waits for the hold's copy gate, so it
// too lands wholly before or after; the check after the rename is for a source
// removed by other hands.
int DiskCacheMigrator::copySegmentFile(const std::string& name, const std::string& src,
                                       const std::string& dst) {
    SegmentHold hold(m_cache, owningSegment(name));
    // A file at dst is an earlier run's copy, or was written there since; anything
    // else there is no segment, and the copy may not take its place: the switch
    // would then leave the segment behind. A look that fails tells nothing.
    struct stat at;
    if (sysLstat(dst.c_str(), &at) == 0) {
        if (S_ISREG(at.st_mode)) return 0;
        DC_LOG(-1, "Error: [%s] is a %s, not a segment file", dst.c_str(),
               fileKindName(at.st_mode));
        return notRegularError(at.st_mode);
    }
    if (errno != ENOENT) {
        const int e = errno;
        DC_LOG(-1, "Error: can't stat [%s] (%d)", dst.c_str(), e);
        return e;
    }
    struct stat st;
    if (sysLstat(src.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) return 0;  // deleted since it was listed
        DC_LOG(-1, "Error: can't stat [%s] (%d)", src.c_str(), e);
        return e;
    }
    DC_LOG(6, "copying [%s] [%s]", src.c_str(), dst.c_str());
    // The copy goes through a synced temporary file renamed into place, so that
    // neither a reader nor a resumed run ever takes a partial copy for the file.
    // It keeps the source's modification time, which a move back compares.
    CZoError e = FXFile::KXCopyFile(src, dst, 1);
    if (e.IsError()) {
        const int err = FXErrorUtil::GetErrNo(e);
        if (err == ENOENT && FXFile::FileExistence(src) == ENOENT) return 0;  // deleted meanwhile
        DC_LOG(-1, "Error: Can't copy [%s] to [%s] (%d)", src.c_str(), dst.c_str(), err);
        return err;
    }
    // Deleted meanwhile: only a source that is certainly gone takes its copy
    // with it.
    (void)dropCopyOfDeletedSource(src, dst);
    return 0;
}

}  // namespace ObjectStore
