// Start-up rescan and pruner sweep over a tree of many small segment files on
// the build disk, each set beside `find` listing the same trees. The tree is
// written once by one thread per core; the measurements run one at a time on
// the main thread (the sweep on it too, through the pruner's own entry point).
#include "bench/scanBench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "bench/benchSupport.h"
#include "diskcache/diskcache.h"
#include "diskcache/diskcacheCompanions.h"

extern char** environ;

namespace bench {

using namespace ObjectStore;

namespace {

constexpr const char* kDir = "objects";

std::vector<std::string> volumesOf(const std::string& root) {
    return {root + "/vol1", root + "/vol2"};
}

// A valid segment of one 64-byte section: header, descriptor, data.
std::vector<unsigned char> smallSegment() {
    std::vector<unsigned char> bytes(sizeof(SegmentHeader) + sizeof(SectionDesc) + 64, 0x5a);
    SegmentHeader header;
    memset(&header, 0, sizeof(header));
    header.magic = DISK_CACHE_MAGIC;
    header.version = DISK_CACHE_VERSION;
    header.sectionOffset[0] = sizeof(SegmentHeader);
    SectionDesc desc;
    desc.len = 64;
    memcpy(bytes.data(), &header, sizeof(header));
    memcpy(bytes.data() + sizeof(header), &desc, sizeof(desc));
    return bytes;
}

// The files of segments 0..files-1 under root/vol1 and root/vol2 (alternately),
// in the context directory's hashed tree. Each volume gets only the hashed
// directories that hold one of its files: the sweep removes every directory it
// leaves empty, and empty ones made here would be removed by the first sweep
// alone (at milliseconds per rmdir on ext4), which then measured that cleanup
// and not the walk. Kept between runs: a marker names the count, and a tree
// with the right marker is used as it is.
void buildTree(const std::string& root, uint64_t files) {
    const std::string marker = root + "/complete-" + std::to_string(files);
    struct stat st;
    if (stat(marker.c_str(), &st) == 0) return;
    removeTree(root);
    fprintf(stderr, "scan: writing %llu segment files under %s\n",
            static_cast<unsigned long long>(files), root.c_str());
    const std::vector<std::string> volumes = volumesOf(root);
    for (const std::string& v : volumes) makeDirs(v + "/" + kDir);
    const std::vector<unsigned char> bytes = smallSegment();
    std::atomic<uint64_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
        threads.emplace_back([&] {
            for (uint64_t i = next++; i < files && ok; i = next++) {
                const std::string guid = guidOf(i);
                const std::string top = volumes[i % 2] + "/" + kDir + "/" + guid.substr(0, 2);
                const std::string dir = top + "/" + guid.substr(2, 2);
                const std::string path = dir + "/" + guid;
                const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
                int fd = ::open(path.c_str(), flags, 0600);
                if (fd < 0 && errno == ENOENT) {
                    (void)::mkdir(top.c_str(), 0777);  // another thread may have made them
                    (void)::mkdir(dir.c_str(), 0777);
                    fd = ::open(path.c_str(), flags, 0600);
                }
                if (fd < 0 ||
                    ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
                    ok = false;
                }
                if (fd >= 0) ::close(fd);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    if (!ok) throw std::runtime_error("cannot write the scan tree under " + root);
    syncFileSystem(root);
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Seconds that `find` takes to list dirs, its output thrown away.
double timeFind(const std::vector<std::string>& dirs) {
    std::vector<std::string> args = {"find"};
    args.insert(args.end(), dirs.begin(), dirs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const double start = nowSeconds();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot run find: ") + strerror(rc));
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = nowSeconds() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("find failed");
    return seconds;
}

// Seconds of init in pruning mode lru, which rescans every volume into the index.
double timeRescan(const std::string& root, uint64_t files) {
    DiskCache cache(VOLUMES_NOT_PERSISTENT);
    const double start = nowSeconds();
    CZoError e =
        cache.init(root + "/cache", volumesOf(root), 90, 80, 95, files + 16, nullptr, PRUNING_LRU);
    const double seconds = nowSeconds() - start;
    if (e.IsError()) throw std::runtime_error("rescan init: " + e.AsString());
    std::map<std::string, std::string> status;
    cache.getStatus(status);
    if (status["DC.LRUEntriesCur"] != std::to_string(files))
        throw std::runtime_error("rescan found " + status["DC.LRUEntriesCur"] + " segments");
    return seconds;
}

// Seconds of one pruner sweep that hands every file to a callback that counts
// it (and keeps it): the low watermark at 0 keeps the sweep going to the end.
double timeSweep(const std::string& root, uint64_t files) {
    DiskCache cache(VOLUMES_NOT_PERSISTENT);
    CZoError e = cache.init(root + "/cache", volumesOf(root), 1, 0, 2, 5, nullptr, PRUNING_RANDOM);
    if (e.IsError()) throw std::runtime_error("sweep init: " + e.AsString());
    std::atomic<uint64_t> handed{0};
    DiskCacheContext ctx;
    ctx.dir = kDir;
    ctx.nonprunableDir = "pinned";
    ctx.useNonPrunableDir = false;
    ctx.moveOnWrite = false;
    ctx.vol = 0;
    ctx.registered = false;
    ctx.prunerCallback = [&handed](const std::string&, const std::string&, const std::string&) {
        handed.fetch_add(1, std::memory_order_relaxed);
        return true;
    };
    cache.registerContext(ctx);
    const double start = nowSeconds();
    cache.m_pruner.deletePrunableSegments();
    const double seconds = nowSeconds() - start;
    cache.unregisterContext(ctx);
    if (handed != files)
        throw std::runtime_error("sweep handed over " + std::to_string(handed.load()) + " files");
    return seconds;
}

}  // namespace

Table scanTable(const ScanConfig& config) {
    Table table;
    table.title = "Start-up rescan and pruner sweep, " + std::to_string(config.files) +
                  " segment files on 2 volumes (disk)";
    table.columns = {"measure", "page cache", "seconds", "files/s", "vs find", "target"};
    // The pruner thread of the sweep's cache must not start a sweep of its own.
    KXPlatformInfo::setRegValue(DISK_CACHE_REG_SECTION, "DiskCachePrunerTimeout", "7200");
    buildTree(config.root, config.files);
    const std::vector<std::string> trees = volumesOf(config.root);
    std::string reason;
    const bool canDrop = dropPageCache(&reason);
    for (bool cold : {false, true}) {
        if (cold && !canDrop) {
            table.notes.push_back("no cold runs: " + reason);
            break;
        }
        auto prepare = [&] {
            if (cold) dropPageCache(&reason);
        };
        if (!cold) timeFind(trees);  // brings the trees into the caches
        std::vector<double> find, rescan, sweep;
        for (int r = 0; r < config.repetitions; ++r) {
            prepare();
            find.push_back(timeFind(trees));
            prepare();
            rescan.push_back(timeRescan(config.root, config.files));
            prepare();
            sweep.push_back(timeSweep(config.root, config.files));
        }
        const double f = median(find);
        const double n = static_cast<double>(config.files);
        const char* state = cold ? "cold (dropped)" : "warm";
        table.addRow(
            {"find listing both volumes", state, fixed(f, 2), humanRate(n / f), "1.00", "-"},
            {NAN, NAN, f, n / f, 1.0, NAN});
        const double r = median(rescan);
        table.addRow({"init, pruning mode lru (rescan)", state, fixed(r, 2), humanRate(n / r),
                      ratioText(f, r), ">= 0.70"},
                     {NAN, NAN, r, n / r, f / r, 0.7});
        const double s = median(sweep);
        table.addRow({"pruner sweep, counting callback", state, fixed(s, 2), humanRate(n / s),
                      ratioText(f, s), ">= 0.50"},
                     {NAN, NAN, s, n / s, f / s, 0.5});
    }
    KXPlatformInfo::removeRegValue(DISK_CACHE_REG_SECTION, "DiskCachePrunerTimeout");
    table.notes.push_back("median of " + std::to_string(config.repetitions) +
                          " runs; `find` is GNU find with no predicates, output to /dev/null");
    if (!config.keep) removeTree(config.root);
    return table;
}

}  // namespace bench
