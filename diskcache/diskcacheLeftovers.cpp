// The background walk that removes the cache's own leftovers; see
// diskcacheLeftovers.h.
#include "diskcache/diskcacheLeftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "support/logging.h"

namespace ObjectStore {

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
    // Each directory once, against a bind mount of one into another.
    std::set<std::pair<dev_t, ino_t>> entered;
    struct Level {
        ScopedDir dir;
        std::string path;
    };
    std::vector<std::unique_ptr<Level>> stack;
    auto enter = [&](int dirFd, const std::string& dirPath) {
        struct stat st;
        if (fstat(dirFd, &st) != 0 || !entered.insert({st.st_dev, st.st_ino}).second) {
            ::close(dirFd);
            return;
        }
        DIR* d = fdopendir(dirFd);
        if (d == nullptr) {
            ::close(dirFd);
            return;
        }
        stack.push_back(std::unique_ptr<Level>(new Level{ScopedDir(d), dirPath}));
    };
    enter(fd, path);
    while (!stack.empty()) {
        if (m_stop) return false;
        Level& top = *stack.back();
        int listed = 0;
        struct dirent* entry = nextEntry(top.dir.get(), &listed);
        if (entry == nullptr) {
            stack.pop_back();  // an unreadable rest is left to the next start's walk
            continue;
        }
        if (isDotOrDotDot(entry->d_name)) continue;
        const int parent = dirfd(top.dir.get());
        const std::string name = entry->d_name;
        mode_t type = DTTOIF(entry->d_type);
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = st.st_mode & S_IFMT;
        }
        const std::string childPath = join(top.path, name, '/');
        if (S_ISDIR(type)) {
            int child;
            do {
                child =
                    openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } while (child < 0 && errno == EINTR);
            if (child >= 0) enter(child, childPath);
            continue;
        }
        if (S_ISREG(type) && isOwnFileName(name))
            (void)removeLeftover(m_cache, parent, name, childPath, false);
    }
    return true;
}

}  // namespace ObjectStore
