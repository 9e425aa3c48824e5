// The cache's own leftovers: their names, the removal of one (which the
// rescan and the pruner's sweep call too) and the background walk that removes
// them; see diskcacheLeftovers.h.
#include "diskcache/diskcacheLeftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcacheTreeWalk.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

constexpr std::string_view kTemp = ".temp";
constexpr std::string_view kCopy = ".copy.";
constexpr size_t kCopyRandom = 6;  // the characters a copy adds after kCopy

// Whether name ends in tail and then after more characters.
bool endsWith(const std::string& name, std::string_view tail, size_t after) {
    return name.size() >= tail.size() + after &&
           name.compare(name.size() - tail.size() - after, tail.size(), tail) == 0;
}

}  // namespace

bool isOwnFileName(const std::string& name) {
    return endsWith(name, kTemp, 0) || endsWith(name, kCopy, kCopyRandom);
}

std::string ownerOfFileName(const std::string& name) {
    std::string owner = name;
    if (endsWith(owner, kCopy, kCopyRandom)) owner.erase(owner.size() - kCopy.size() - kCopyRandom);
    if (endsWith(owner, kTemp, 0)) owner.erase(owner.size() - kTemp.size());
    return owner;
}

namespace {

// Removes name in dir when it is still a regular file that headerlessOnly
// leaves to remove, under owner's segment lock, tried.
bool removeOwnedFile(DiskCache& cache, int dir, const std::string& name, const std::string& owner,
                     bool headerlessOnly) {
    AutoOpenSegment open(cache, owner);
    KxCriticalSection& lock = open.getSegInfo()->lock;
    // Tried, never waited for: the caller may hold m_volumesLock, which a writer
    // holding this lock may be waiting for. A busy owner is an operation that
    // may be writing this very file.
    if (!lock.enter(false)) return false;
    struct stat st;
    const bool removed = sysFstatAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode) && (!headerlessOnly || isHeaderless(st)) &&
                         sysUnlinkAt(dir, name.c_str(), 0) == 0;
    lock.leave();
    return removed;
}

}  // namespace

bool removeLeftover(DiskCache& cache, int dir, const std::string& name, const std::string& path,
                    bool log) {
    if (!removeOwnedFile(cache, dir, name, ownerOfFileName(name), false)) return false;
    cache.m_operations.leftoverRemoved();
    if (log) DC_LOG(5, "removed leftover [%s]", path.c_str());
    return true;
}

bool removeHeaderless(DiskCache& cache, int dir, const std::string& name, const std::string& path) {
    const bool removed = removeOwnedFile(cache, dir, name, name, true);
    if (removed) {
        cache.m_operations.leftoverRemoved();
        DC_LOG(5, "removed [%s]: a %s", path.c_str(), kHeaderlessKind);
    }
    return removed;
}

DiskCacheLeftovers::DiskCacheLeftovers(DiskCache& cache) : m_cache(cache) {}

DiskCacheLeftovers::~DiskCacheLeftovers() { shutdown(); }

void DiskCacheLeftovers::start() {
    m_started = true;
    if (!m_thread.createThread(&DiskCacheLeftovers::threadFnStatic, this)) {
        DC_LOG(-1,
               "Error: Can't create leftover removal thread: %s; leftovers stay until the "
               "next start",
               m_thread.getLastError().c_str());
    }
}

void DiskCacheLeftovers::shutdown() {
    if (!m_thread.threadInProgress()) return;
    m_stop = true;
    m_thread.joinThread(KXThread::INFINITE_WAIT, nullptr);
}

void* DiskCacheLeftovers::threadFnStatic(void* arg) {
    // Nothing thrown (memory short) may leave the thread, which would end the
    // host: the walk stops unfinished, so the next start looks again.
    try {
        static_cast<DiskCacheLeftovers*>(arg)->threadFn();
    } catch (...) {
    }
    return nullptr;
}

// Logs nothing: hosts (tests among them) that run no pruner thread may replace
// the log writer after init, which is safe only while no thread of the cache
// logs. What it removed is counted.
void DiskCacheLeftovers::threadFn() {
    std::vector<std::string> trees;
    {
        KxCriticalSectionLock hold(m_cache.m_volumesLock);
        for (const auto& entry : m_cache.m_volumes) trees.push_back(entry.second.path);
    }
    // A migration cut short leaves its copies at a destination that the table
    // does not name until the resumed migration ends.
    MigrateRecord record;
    if (readMigrateRecord(m_cache.m_cacheDir, record) == 0) trees.push_back(record.dst);
    for (const std::string& tree : trees) {
        if (m_stop) return;
        // The volume directory is the configured one, and may be a link;
        // nothing below it is followed.
        const int fd = openRetrying(tree, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;  // nothing stored there, or nothing this walk can reach
        if (!sweepTree(fd, tree)) return;
    }
    m_finished = true;
}

bool DiskCacheLeftovers::sweepTree(int fd, const std::string& path) {
    // Each directory once, against a bind mount of one into another, and no
    // link below the volume directory followed. What cannot be read is left
    // to the next start's walk.
    TreeWalker walker(WalkStat::Unknown, true);
    walker.beginAt(fd, belowVolume(path, ""));
    WalkEntry e;
    while (walker.next(&e)) {
        if (m_stop) return false;
        if (e.kind == WalkKind::Leftover)
            (void)removeLeftover(m_cache, e.dir, e.name, e.path.path, false);
    }
    return true;
}

}  // namespace ObjectStore
