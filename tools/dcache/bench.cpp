// dcache bench: a workload generator on the library. Opens a cache over given
// or temporary volumes, runs worker threads (benchWorkload.h) for a time or a
// number of operations, draws a progress line while they run and prints the
// report (benchReport.h). Runs on the main thread; the workers and the cache's
// own threads are joined before it returns.
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchReport.h"
#include "benchScratch.h"
#include "benchSupport.h"
#include "benchWorkload.h"
#include "commands.h"
#include "diskcache/diskcacheFiles.h"
#include "progressLine.h"

namespace dcache {

using namespace ObjectStore;

namespace {

// The CPUs this process may run on (its affinity, which taskset, cgroups' cpusets
// and container limits narrow), not every core of the machine: more workers
// than that only measure the scheduler.
unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct BenchArgs {
    unsigned threads = std::min(8u, usableCpus());
    double duration = 0;  // 0: not given
    uint64_t ops = 0;
    std::string segmentSizes = "4k:60,64k:30,256k:10";
    std::string sectionSizes = "1k:30,8k:50,64k:20";
    std::string mix = "read:75,write:10,create:8,delete:3,truncate:2,markDirty:2";
    std::string pruning = "random";
    int high = 85, low = 75, alarm = 95;
    unsigned prunerTimeout = 0;  // minutes; 0: the registry's value
    uint64_t maxLru = 0;         // 0: sized from the volumes
    uint64_t workingSet = 0;     // 0: sized from the volumes
    std::vector<std::string> volumes;
    std::string volumeSize = "64m";
    std::string root;
    std::string keep;  // --keep: make the volumes and root here and leave them
    uint64_t seed = 0;
    bool seedGiven = false;
    bool sync = false;
    bool json = false;
};

constexpr int kTemporaryVolumes = 3;

// The exit status of a run that cannot start, after its reason as one line.
int cannotRun(const std::string& message) { return failRun(message); }

uint64_t fileSystemSize(const std::string& dir) {
    struct statvfs st;
    if (::statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
}

// The bytes one segment takes on average, appends included.
double segmentEstimate(const WorkloadSettings& s) {
    return s.segmentSizes.mean() + 0.5 * s.sectionSizes.mean();
}

// Defaults that make the watermarks or the LRU bound really work, over the
// room the run may fill: the volumes' capacity, or 1 GiB over three on a
// file system larger than 4 GiB, whose usage a short run cannot move much
// anyway. Mode random: a working set three times the room and an LRU that
// protects a twentieth of it. Mode lru: an LRU that holds about half of the
// low watermark, and twice as many names, so that most operations find their
// segment and inserts evict.
void sizeWorkload(const BenchArgs& a, uint64_t capacity, WorkloadSettings* s, uint64_t* maxLru) {
    const double each = segmentEstimate(*s);
    const double room = capacity <= (uint64_t(4) << 30) ? double(capacity) : double(1 << 30) / 3;
    const bool lru = a.pruning == "lru";
    *maxLru = a.maxLru;
    if (*maxLru == 0) {
        *maxLru = lru ? 0.5 * room * a.low / 100 / each : 3 * room / each / 20;
        *maxLru = std::max<uint64_t>(5, *maxLru);
    }
    s->workingSet = a.workingSet;
    if (s->workingSet == 0)
        s->workingSet = std::max<uint64_t>(64, lru ? 2 * *maxLru : 3 * room / each);
}

// Checks what can be checked before anything is made: 0, or the exit status
// after printing why.
int validate(const BenchArgs& a, WorkloadSettings* s) {
    std::string error;
    if (!s->segmentSizes.parse(a.segmentSizes, &error))
        return cannotRun("--segment-size: " + error);
    if (!s->sectionSizes.parse(a.sectionSizes, &error))
        return cannotRun("--section-size: " + error);
    if (!s->mix.parse(a.mix, &error)) return cannotRun("--mix: " + error);
    if (!(a.low <= a.high && a.high <= a.alarm)) {
        return cannotRun("watermarks must satisfy --low <= --high <= --alarm (got " +
                         std::to_string(a.low) + "/" + std::to_string(a.high) + "/" +
                         std::to_string(a.alarm) + ")");
    }
    for (const std::string& v : a.volumes) {
        struct stat st;
        if (::stat(v.c_str(), &st) != 0) return cannotRun(v + ": " + strerror(errno));
        if (!S_ISDIR(st.st_mode)) return cannotRun(v + ": " + strerror(ENOTDIR));
    }
    if (!a.keep.empty()) {
        if (!a.volumes.empty() || !a.root.empty())
            return cannotRun(
                "--keep makes its own volumes and root: give it without --volume "
                "and --root");
        struct stat st;
        if (::stat(a.keep.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return cannotRun(a.keep + ": " + strerror(ENOTDIR));
            std::vector<std::string> names;
            const int e = readChildren(names, a.keep);
            if (e != 0) return cannotRun(a.keep + ": " + strerror(e));
            if (!names.empty())
                return cannotRun(a.keep + ": not empty; --keep needs a new or empty directory");
        } else if (errno != ENOENT) {
            return cannotRun(a.keep + ": " + strerror(errno));
        }
    }
    if (!a.root.empty()) {
        RootLockHolder holder;
        if (probeRootLock(a.root, holder) == 0 && holder.held)
            return cannotRun(rootInUse(a.root, holder) + "; a benchmark needs a root of its own");
        MigrateRecord record;
        if (readMigrateRecord(a.root, record) != ENOENT) {
            // init would resume it: a benchmark must not move a host's volume.
            return cannotRun(a.root + ": holds a migration record; finish it with dcache migrate");
        }
    }
    return 0;
}

// Makes the temporary volumes (or names the given ones) and the root.
int prepareVolumes(const BenchArgs& a, BenchScratch& scratch, RunLeftovers& leftovers,
                   const std::string& contextDir, BenchReport* report,
                   std::vector<std::string>* volumes) {
    std::string error;
    if (!a.keep.empty()) {
        // Plain directories on the file system of DIR: a tmpfs would go with
        // its mount, and the run is left for dcache stat, verify and inspect.
        for (int i = 1; i <= kTemporaryVolumes; ++i) {
            const std::string v = a.keep + "/vol" + std::to_string(i);
            const int e = createDir(v);
            if (e != 0) return cannotRun(v + ": " + strerror(e));
            volumes->push_back(v);
        }
        report->kept = a.keep;
        report->root = a.keep + "/root";
        return 0;
    }
    if (a.volumes.empty()) {
        uint64_t size = 0;
        if (!parseSize(a.volumeSize, &size)) return cannotRun("--volume-size: bad size");
        const std::string dir = scratch.dir(&error);
        if (dir.empty()) return cannotRun(error);
        report->temporary = true;
        bool allMounted = true;
        for (int i = 1; i <= kTemporaryVolumes; ++i) {
            const std::string v = dir + "/vol" + std::to_string(i);
            if (::mkdir(v.c_str(), 0700) != 0) return cannotRun(v + ": " + strerror(errno));
            std::string why;
            if (allMounted && !scratch.mountTmpfs(v, size, &why)) {
                allMounted = false;
                report->volumeNote = "directories (" + why + ")";
            }
            volumes->push_back(v);
        }
    } else {
        *volumes = a.volumes;
        for (const std::string& v : a.volumes) {
            leftovers.addTree(v + "/" + contextDir);
            leftovers.addTree(v + "/" + contextDir + ".pinned");
            leftovers.addIfNew(v + "/" + RECYCLE_DIR);
        }
    }
    report->root = a.root;
    if (a.root.empty()) {
        const std::string dir = scratch.dir(&error);
        if (dir.empty()) return cannotRun(error);
        report->root = dir + "/root";
    } else {
        leftovers.addIfNew(a.root, {LOCK_FNAME, STATUS_FNAME});
    }
    return 0;
}

// "  12.3 s  45678 ops/s  123.4 MiB/s  used 81 % (low 75, high 85, alarm 95)"
void drawProgress(ProgressLine& line, DiskCache& cache, Workload& w, double seconds,
                  uint64_t* lastOps, uint64_t* lastBytes, double* lastSeconds) {
    std::map<std::string, std::string> status;
    cache.getStatus(status);
    const double total = atof(status["DC.TotalCache"].c_str());
    const double used = atof(status["DC.UsedCache"].c_str());
    const uint64_t ops = w.opsSoFar(), bytes = w.bytesSoFar();
    const double dt = std::max(1e-3, seconds - *lastSeconds);
    char text[256];
    snprintf(text, sizeof(text),
             "%6.1f s  %8.0f ops/s  %8.1f MiB/s  used %3.0f %% (low %s, high %s, alarm %s)",
             seconds, (ops - *lastOps) / dt, (bytes - *lastBytes) / dt / (1024.0 * 1024.0),
             total > 0 ? 100.0 * used / total : 0.0, status["DC.LowWM"].c_str(),
             status["DC.HighWM"].c_str(), status["DC.AlarmWM"].c_str());
    line.draw(text, true);
    *lastOps = ops;
    *lastBytes = bytes;
    *lastSeconds = seconds;
}

// Runs the workers to their end (or a stop signal), then fills the report.
// w's context is unregistered on return, but w must outlive the cache: a
// pruner sweep copies the contexts' callbacks when it starts, so it may call
// w's callback after the unregistration, until the cache joins its thread.
int runWorkload(DiskCache& cache, Workload& w, BenchReport* report,
                std::unique_ptr<WorkerStats>* totals) {
    int err = w.registerContext();
    if (err != 0) return cannotRun("cannot register the workload's context: " + errnoName(err));
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!w.start(&error)) {
        w.join();
        w.unregisterContext();
        return cannotRun(error);
    }
    ProgressLine progress;
    uint64_t lastOps = 0, lastBytes = 0;
    double lastSeconds = 0;
    const auto elapsed = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (!w.waitFinished(std::chrono::milliseconds(250))) {
        if (ScopedStopSignals::stopRequested() && !report->interrupted) {
            report->interrupted = true;
            w.stop();
        }
        if (progress.enabled())
            drawProgress(progress, cache, w, elapsed(), &lastOps, &lastBytes, &lastSeconds);
    }
    progress.clear();
    w.join();
    const auto seconds = [&start](std::chrono::steady_clock::time_point t) {
        return std::max(0.0, std::chrono::duration<double>(t - start).count());
    };
    report->seconds = seconds(w.windowEnd());
    report->drainSeconds = seconds(w.lastEnd()) - report->seconds;
    report->pruned = w.evictions();
    cache.getStatus(report->status);
    cache.getCounters(report->counters);
    *totals = w.takeTotals();
    w.unregisterContext();
    return 0;
}

int runBench(BenchArgs a) {
    std::string pathError;
    for (std::string& v : a.volumes)
        if (!makeAbsolute(v, &pathError)) return cannotRun(pathError);
    if (!makeAbsolute(a.root, &pathError) || !makeAbsolute(a.keep, &pathError))
        return cannotRun(pathError);
    WorkloadSettings settings;
    if (int r = validate(a, &settings)) return r;
    settings.threads = a.threads;
    settings.opsLimit = a.ops;
    settings.sync = a.sync;
    settings.seed = a.seedGiven ? a.seed : std::random_device()();

    ScopedToolLog log;
    BenchScratch scratch;
    RunLeftovers leftovers;
    BenchReport report;
    const std::string contextDir = "dcache-bench-" + std::to_string(getpid());
    std::vector<std::string> volumes;
    if (int r = prepareVolumes(a, scratch, leftovers, contextDir, &report, &volumes)) return r;

    uint64_t capacity = 0;
    for (const std::string& v : volumes) capacity += fileSystemSize(v);
    sizeWorkload(a, capacity, &settings, &report.maxLru);
    if (a.prunerTimeout != 0) {
        KXPlatformInfo::setRegValue(DISK_CACHE_REG_SECTION, "DiskCachePrunerTimeout",
                                    std::to_string(a.prunerTimeout));
    }
    const double seconds = a.duration > 0 ? a.duration : (a.ops > 0 ? 1e9 : 20.0);

    ScopedStopSignals signals;
    // Nor a status file: it would replace what a host left there as it stopped.
    if (!a.root.empty())
        KXPlatformInfo::setRegValue(DISK_CACHE_REG_SECTION, "DiskCacheStatusSeconds", "0");
    // Volumes are not kept, but for --keep: a run must not write volume_info into
    // a root that the operator gave.
    std::unique_ptr<DiskCache> cache(
        new DiskCache(a.keep.empty() ? VOLUMES_NOT_PERSISTENT : VOLUMES_PERSISTENT));
    const PruningMode mode = a.pruning == "lru" ? PRUNING_LRU : PRUNING_RANDOM;
    CZoError e =
        cache->init(report.root, volumes, a.high, a.low, a.alarm, report.maxLru, nullptr, mode);
    int status = 0;
    std::unique_ptr<WorkerStats> totals;
    std::unique_ptr<Workload> workload;
    if (e.IsError()) {
        const int err = FXErrorUtil::GetErrNo(e);
        status = cannotRun(err == EBUSY
                               ? rootInUse(report.root, RootLockHolder()) +
                                     "; a benchmark needs a root of its own"
                               : "cannot open a cache at " + report.root + ": " + strerror(err));
    } else {
        std::vector<Volume> table;
        cache->getVolumeStats(table);
        for (const Volume& v : table)
            report.volumes.push_back(
                {v.path, v.index, v.total, report.temporary && report.volumeNote.empty()});
        settings.deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
        workload.reset(new Workload(*cache, contextDir, settings));
        status = runWorkload(*cache, *workload, &report, &totals);
    }
    {
        // A --sync run on a disk leaves many files to remove: say what is going on.
        ProgressLine cleanup;
        cleanup.draw("cleaning up: stopping the cache", true);
        ScopedStdoutMuted muted;
        cache.reset();
        workload.reset();
        leftovers.remove(cleanup);
        scratch.remove(cleanup);
    }
    if (status != 0) return status;

    report.threads = a.threads;
    report.pruning = a.pruning;
    report.high = a.high;
    report.low = a.low;
    report.alarm = a.alarm;
    report.workingSet = settings.workingSet;
    report.segmentMix = settings.segmentSizes.describe();
    report.sectionMix = settings.sectionSizes.describe();
    report.opMix = a.mix;
    report.sync = a.sync;
    report.seed = settings.seed;
    report.totals = totals.get();
    if (a.json) {
        printBenchJson(stdout, report);
    } else {
        printBenchText(stdout, report);
    }
    fflush(stdout);
    for (BenchOp op : report.failedKinds())
        printError(std::string("no ") + benchOpName(op) + " succeeded in the run");
    return report.unexpectedErrors() != 0 || !report.failedKinds().empty() ? 1 : 0;
}

}  // namespace

void addBenchCommand(CLI::App& app, int* status) {
    auto args = std::make_shared<BenchArgs>();
    CLI::App* cmd =
        app.add_subcommand("bench", "Run a workload on the library and report its rates");
    cmd->add_option("--threads", args->threads, "worker threads (default: usable CPUs, at most 8)")
        ->type_name("N")
        ->check(wholeNumber(1, 256));
    cmd->add_option("--duration", args->duration, "seconds to run (default 20; none with --ops)")
        ->type_name("SECONDS")
        ->check(positiveSeconds());
    cmd->add_option("--ops", args->ops, "operations to run, over all threads")
        ->type_name("N")
        ->check(wholeNumber(1, UINT64_MAX));
    cmd->add_option("--segment-size", args->segmentSizes,
                    "segment sizes and weights (4k:60,64k:30,256k:10)")
        ->type_name("MIX");
    cmd->add_option("--section-size", args->sectionSizes,
                    "section sizes and weights (1k:30,8k:50,64k:20)")
        ->type_name("MIX");
    cmd->add_option("--mix", args->mix, "operations and weights (see below)")->type_name("MIX");
    cmd->add_option("--pruning", args->pruning, "pruning mode: random (default) or lru")
        ->type_name("MODE")
        ->check(oneOf({"random", "lru"}));
    cmd->add_option("--high", args->high, "high watermark, % of capacity (default 85)")
        ->type_name("PERCENT")
        ->check(wholeNumber(1, 100));
    cmd->add_option("--low", args->low, "low watermark, % (default 75)")
        ->type_name("PERCENT")
        ->check(wholeNumber(1, 100));
    cmd->add_option("--alarm", args->alarm, "alarm watermark, % (default 95)")
        ->type_name("PERCENT")
        ->check(wholeNumber(1, 100));
    cmd->add_option("--pruner-timeout", args->prunerTimeout,
                    "minutes the pruner sleeps when not woken")
        ->type_name("MINUTES")
        ->check(wholeNumber(1, 7200));
    cmd->add_option("--max-lru", args->maxLru, "LRU entries (default: sized from the volumes)")
        ->type_name("N")
        ->check(wholeNumber(5, uint64_t(1) << 32));
    cmd->add_option("--working-set", args->workingSet,
                    "segment names used (default: sized from the volumes)")
        ->type_name("N")
        ->check(wholeNumber(1, uint64_t(1) << 32));
    cmd->add_option("--volume", args->volumes, "a volume directory (repeatable)")->type_name("DIR");
    cmd->add_option("--volume-size", args->volumeSize,
                    "size of each temporary tmpfs volume (default 64m)")
        ->type_name("SIZE");
    cmd->add_option("--root", args->root, "cache root (default: temporary)")->type_name("DIR");
    cmd->add_option("--keep", args->keep, "make the volumes and root in DIR and leave them")
        ->type_name("DIR");
    cmd->add_option("--seed", args->seed, "random seed (default: random)")
        ->type_name("N")
        ->check(wholeNumber(0, UINT64_MAX));
    cmd->add_flag("--sync", args->sync, "sync every create and write");
    cmd->add_flag("--json", args->json, "the report as one JSON document");
    cmd->footer(
        std::string(
            "Worker threads create, write (in place and by appending), read (a window, all\n"
            "sections, one section), truncate, delete and mark dirty segments of one\n"
            "context, for a time or a number of operations; the report gives operations\n"
            "per second over the measured window, MiB/s, p50/p99/p99.9 latencies, errors\n"
            "by errno, and the cache's status and counters. The drain after the window,\n"
            "in which the operations in flight end, is reported apart.\n"
            "\n"
            "The usable CPUs are those the process's CPU affinity allows (taskset, a\n"
            "container's cpuset), not every core of the machine.\n"
            "\n"
            "--mix names create, write, read, truncate, delete and markDirty with weights\n"
            "(default read:75,write:10,create:8,delete:3,truncate:2,markDirty:2). Sizes\n"
            "take k, m or g (binary units).\n"
            "\n"
            "Without --volume it makes three temporary volumes (64 MiB tmpfs mounts as\n"
            "root, else directories) and a root under $TMPDIR, and removes them at the\n"
            "end. On --volume directories it works in its own top-level directory\n"
            "(dcache-bench-<pid>) and removes it, and whatever else it made, at the end.\n"
            "--keep DIR (new or empty) makes the volumes and root there as directories\n"
            "and leaves the cache, for dcache stat, verify and inspect. A root in use is\n"
            "refused. Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) ends the run early, still\n"
            "reports and cleans up. Progress is drawn on stderr when it is a terminal.\n"
            "\n"
            "Exit status: 0 the run met no error but ENOENT (a segment pruned or deleted\n"
            "meanwhile), EEXIST (a lost create race), ENOSPC (a full volume: the writers\n"
            "outran the pruner) and, for reads, EIO (a read that met a truncation of its\n"
            "segment); 1 it met any other, or no operation of a kind that was tried\n"
            "succeeded; 2 it could not run.\n"
            "\n") +
        kEnvironmentHelp);
    cmd->callback([args, status, cmd] {
        args->seedGiven = cmd->count("--seed") != 0;
        *status = runBench(*args);
    });
}

}  // namespace dcache
