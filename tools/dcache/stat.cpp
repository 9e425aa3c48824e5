// dcache stat: a cache root's volumes as volume_info lists them, each measured
// as the cache measures it (size, free space, reserve), with the segments and
// bytes under each top-level directory, beside the live figures of the status
// file and whether a running cache holds the root. Main thread only; reads,
// never writes.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"
#include "commands.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheRootLock.h"
#include "diskcache/diskcacheVolume.h"
#include "json.h"
#include "readCommon.h"
#include "statusView.h"

namespace dcache {

namespace {

// Measures the directory trees a cache root names and reports them as text tables or as one JSON
// document. The subcommand's callback hands the parsed options to runStat, which calls statOnce a
// single time or in a timed loop. statOnce reads volume_info and the migration record, has
// measureTree fill one TreeStat per tree, and only then probes the root lock and reads the status
// file. printText or writeJson renders the collected values without measuring again. No figure
// carries over from one report to the next.
struct StatOptions {
    std::string root;
    bool json = false;
    double watch = 0;    // seconds between reports; 0: one report
    uint64_t count = 0;  // reports to write with --watch; 0: until stopped
};

// A running sum that starts at zero, so an entry just created in a map is already a valid empty
// count. The order of the fields matters: measureTree fills one by position as {1, size,
// allocated}.
struct Usage {
    uint64_t segments = 0;
    uint64_t bytes = 0;      // st_size
    uint64_t allocated = 0;  // st_blocks * 512
    void add(const Usage& u) {
        segments += u.segments;
        bytes += u.bytes;
        allocated += u.allocated;
    }
};

// One directory tree measured: a volume, or a migration's destination.
struct TreeStat {
    ObjectStore::VolIndex index = 0;
    std::string path;
    bool destination = false;  // the copy a migration in progress is making
    int err = 0;               // why the tree could not be measured or walked
    // Independent of err: a volume whose size was read but whose listing failed has both set, and
    // one whose size could not be read may still be walked with err 0. The size fields count only
    // when this is true.
    bool measured = false;
    uint64_t size = 0, free = 0, reserve = 0;
    std::map<std::string, Usage> dirs;  // by top-level directory
    Usage total;
    uint64_t unreadable = 0;  // entries below it that could not be listed or stat'ed
};

const char* stateOf(const TreeStat& t) {
    if (t.err == ENOENT) return "missing";
    if (t.err == ENOTDIR) return "not a directory";
    if (t.err != 0) return strerror(t.err);
    return "ok";
}

// Measures the file system the way the cache does when it loads the volume, so
// the reserve shown is the one placement uses; then counts the segments below.
void measureTree(TreeStat& t) {
    struct stat st;
    // stat follows links, so a volume path that is a link to a directory counts as that directory.
    // On failure the tree keeps its zeros and is neither measured nor walked.
    if (stat(t.path.c_str(), &st) != 0) {
        t.err = errno;
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        t.err = ENOTDIR;
        return;
    }
    ObjectStore::Volume v;
    v.path = t.path;
    // getCurrVolumeSize works on the path set just above and fills total, free and res. When it
    // fails the walk still runs, so segments are counted even though the sizes show as dashes.
    if (ObjectStore::getCurrVolumeSize(v) == 0) {
        t.measured = true;
        t.size = v.total;
        t.free = v.free.value();
        t.reserve = v.res;
    }
    VolumeWalker::Callbacks cb;
    // operator[] creates a zero entry when the name is new and leaves an existing one alone, which
    // gives an empty directory a row of its own.
    cb.topLevel = [&t](const std::string& dir) { t.dirs[dir]; };
    cb.segment = [&t](const std::string& path, const std::string& dir, uint64_t size,
                      uint64_t allocated) {
        (void)path;
        Usage u{1, size, allocated};
        t.dirs[dir].add(u);
        t.total.add(u);
    };
    cb.error = [&t](const std::string& path, int err) {
        ++t.unreadable;
        printError(pathError(path, err));
    };
    // The walker is new for each tree and so is its memory of directories entered: one reached by
    // links from two volumes counts under both. The true makes the recycle directory a counted row
    // like the others.
    VolumeWalker walker(cb, true);
    t.err = walker.walkVolume(t.path);
}

// A migration's two sides share one index, so the suffix tells their rows apart: "3" and "3
// (migrating to)".
std::string indexLabel(const TreeStat& t) {
    return std::to_string(t.index) + (t.destination ? " (migrating to)" : "");
}

// "in use: ..." for the text report.
std::string inUseLine(const std::string& root, const ObjectStore::RootLockHolder& holder,
                      int probed) {
    // A failed probe is tested first, so it reads as unknown whatever holder says.
    if (probed != 0) return "in use: unknown (" + pathError(root + "/LOCK", probed) + ")";
    if (!holder.held) return "in use: no (no running cache holds its LOCK)";
    return "in use: by " +
           (holder.pid != 0 ? "process " + std::to_string(holder.pid) : std::string("a process")) +
           " (a running cache holds its LOCK); what is on disk may change while it is read";
}

void printText(const std::string& root, const std::vector<TreeStat>& trees,
               const std::vector<std::string>& skippedLines, const std::string& migration,
               const std::string& inUse, const LiveStatus& live) {
    printf("cache root: %s\n", root.c_str());
    printf("%s\n", inUse.c_str());
    printf("\n");
    printLiveStatus(stdout, live);
    for (const std::string& line : skippedLines)
        printf("volume_info: skipped line: %s\n", line.c_str());
    if (!migration.empty()) printf("%s\n", migration.c_str());
    printf("\nvolumes:\n");
    TextTable vols({false, false, false, true, true, true});
    vols.addRow({"index", "path", "state", "size", "free", "reserve"});
    for (const TreeStat& t : trees) {
        if (!t.measured) {
            vols.addRow({indexLabel(t), t.path, stateOf(t), "-", "-", "-"});
            continue;
        }
        vols.addRow({indexLabel(t), t.path, stateOf(t), bytesText(t.size), bytesText(t.free),
                     bytesText(t.reserve)});
    }
    vols.print(stdout, "  ");
    printf("\nsegments:\n");
    TextTable segs({false, false, true, true, true});
    segs.addRow({"index", "directory", "segments", "bytes", "allocated"});
    Usage all;
    for (const TreeStat& t : trees) {
        for (const auto& d : t.dirs) {
            segs.addRow({indexLabel(t), d.first, std::to_string(d.second.segments),
                         bytesText(d.second.bytes), bytesText(d.second.allocated)});
        }
        // Both sides of a migration are added, so a segment that lies in both trees counts twice
        // in the total.
        all.add(t.total);
    }
    segs.addRow({"total", "", std::to_string(all.segments), bytesText(all.bytes),
                 bytesText(all.allocated)});
    segs.print(stdout, "  ");
}

void putUsage(Json& object, const Usage& u) {
    object["segments"] = u.segments;
    object["bytes"] = u.bytes;
    object["allocated"] = u.allocated;
}

Json treeJson(const TreeStat& t) {
    Json tree = {{"index", t.index}};
    putText(tree, "path", t.path);
    tree["migration_destination"] = t.destination;
    // False for ENOENT alone: a path that is a plain file is present, with the state "not a
    // directory".
    tree["present"] = t.err != ENOENT;
    tree["state"] = stateOf(t);
    // Without a measurement the three keys are left out, so a reader must not expect them in each
    // volume.
    if (t.measured) {
        tree["size"] = t.size;
        tree["free"] = t.free;
        tree["reserve"] = t.reserve;
    }
    Json dirs = Json::array();
    for (const auto& d : t.dirs) {
        Json dir = textObject("name", d.first);
        putUsage(dir, d.second);
        dirs.push_back(dir);
    }
    tree["directories"] = dirs;
    putUsage(tree, t.total);
    tree["unreadable"] = t.unreadable;
    return tree;
}

// probed and holder come from one probeRootLock call. in_use has three values: true, false, and
// null when the probe failed; mig is null unless a migration record was read.
void writeJson(const std::string& root, const std::vector<TreeStat>& trees,
               const std::vector<std::string>& skippedLines, const ObjectStore::MigrateRecord* mig,
               const ObjectStore::RootLockHolder& holder, int probed, const LiveStatus& live) {
    Json doc = Json::object();
    putText(doc, "root", root);
    if (probed == 0) {
        doc["in_use"] = holder.held;
        if (holder.held && holder.pid != 0) doc["holder_pid"] = holder.pid;
    } else {
        doc["in_use"] = nullptr;  // the LOCK could not be read
    }
    doc["live"] = liveStatusJson(live);
    Json skipped = Json::array();
    for (const std::string& line : skippedLines) skipped.push_back(textObject("text", line));
    doc["skipped_lines"] = skipped;
    Json migration = {{"in_progress", mig != nullptr}};
    if (mig != nullptr) {
        migration["volume"] = mig->vol;
        putText(migration, "source", mig->src);
        putText(migration, "destination", mig->dst);
    }
    doc["migration"] = migration;
    Json volumes = Json::array();
    Usage all;
    for (const TreeStat& t : trees) {
        volumes.push_back(treeJson(t));
        all.add(t.total);
    }
    doc["volumes"] = volumes;
    Json total = Json::object();
    putUsage(total, all);
    doc["total"] = total;
    printJson(stdout, doc);
}

int statOnce(const StatOptions& options) {
    ObjectStore::VolumeInfoContents info;
    std::string message;
    if (readCacheRoot(options.root, info, &message) != 0) return failRun(message);
    ObjectStore::MigrateRecord record;
    const int m = ObjectStore::readMigrateRecord(options.root, record);
    std::string migration;
    // 0 means a record was read; ENOENT means there is none, which leaves the line empty so that
    // printText omits it. Other errors become a line in the text report but do not stop it.
    if (m == 0) {
        migration = "migration in progress: volume " + std::to_string(record.vol) + " from " +
                    record.src + " to " + record.dst;
    } else if (m == EINVAL) {
        migration =
            "migration record does not parse: " + options.root + "/" + ObjectStore::MIGRATE_FILE;
    } else if (m != ENOENT) {
        migration = "migration record unreadable: " +
                    pathError(options.root + "/" + ObjectStore::MIGRATE_FILE, m);
    }
    std::vector<TreeStat> trees;
    for (const auto& entry : info.volumes) {
        TreeStat t;
        t.index = entry.first;
        t.path = entry.second;
        measureTree(t);
        trees.push_back(std::move(t));
        if (m == 0 && record.vol == entry.first) {
            TreeStat dst;
            dst.index = entry.first;
            dst.path = record.dst;
            dst.destination = true;
            measureTree(dst);
            trees.push_back(std::move(dst));
        }
    }
    ObjectStore::RootLockHolder holder;
    // Probed after the walk, which can take long, so that the lock and the status file's age
    // describe the moment of the report. The one result feeds both the in-use line and
    // readLiveStatus, so the two work from the same holder.
    const int probed = ObjectStore::probeRootLock(options.root, holder);
    const LiveStatus live = readLiveStatus(options.root, holder, probed);
    if (options.json) {
        writeJson(options.root, trees, info.skippedLines, m == 0 ? &record : nullptr, holder,
                  probed, live);
    } else {
        printText(options.root, trees, info.skippedLines, migration,
                  inUseLine(options.root, holder, probed), live);
    }
    // Into a pipe or file stdout is block-buffered: without the flush a report under --watch could
    // stay unseen through the sleep.
    fflush(stdout);
    for (const TreeStat& t : trees) {
        // Entries that failed below a tree count here; a volume that is missing altogether shows
        // in its state and leaves the status at 0.
        if (t.unreadable != 0) return 1;
    }
    return 0;
}

// Sleeps for seconds, in short steps so that a stop signal ends it at once.
// Whether it slept the whole time.
bool sleepUnlessStopped(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (!ScopedStopSignals::stopRequested()) {
        const Clock::duration left = end - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        const Clock::duration step = std::chrono::milliseconds(100);
        // A pause of 0.25 s sleeps 100, 100 and then about 50 ms; the min keeps the last step from
        // being asked to run past the end.
        std::this_thread::sleep_for(std::min(left, step));
    }
    return false;
}

// One report, or with --watch one every so many seconds until --count reports
// are written or a signal stops it: each JSON report is one line, each text
// report follows a line with its time (on a terminal the screen is cleared
// first, so the report stays in place). The status is the last report's.
int runStat(const StatOptions& options) {
    if (options.watch <= 0) return statOnce(options);
    // Set up only for --watch, so a single report leaves signal handling as it was. It must live
    // across the whole loop, because sleepUnlessStopped asks for the stop request.
    ScopedStopSignals signals;
    const bool redraw = !options.json && isTerminal(1);
    int status = 0;
    for (uint64_t n = 1;; ++n) {
        if (!options.json) {
            const time_t now = time(nullptr);
            char when[32];
            strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", localtime(&now));
            // The escape sequence moves the cursor home and clears the screen. Without a terminal
            // a blank line separates the reports from the second on.
            printf("%s%s, every %g s (Ctrl-C ends)\n\n",
                   redraw  ? "\033[H\033[2J"
                   : n > 1 ? "\n"
                           : "",
                   when, options.watch);
        }
        status = statOnce(options);
        // A root that cannot be read ends the watch at once, while a status of 1 lets it go on.
        if (status == kExitCannotRun) return status;
        // The count is tested before the sleep, so no pause follows the last report: --count 3
        // writes three reports with two pauses between them.
        if ((options.count != 0 && n >= options.count) || !sleepUnlessStopped(options.watch)) break;
    }
    return status;
}

}  // namespace

void addStatCommand(CLI::App& app, int* status) {
    // CLI11 keeps references to these fields and fills them when the command line is parsed, after
    // this function has returned. The callback's copy of the shared pointer keeps them alive until
    // then; status must outlive the parse too.
    auto options = std::make_shared<StatOptions>();
    CLI::App* cmd = app.add_subcommand("stat", "Show a cache's volumes, segments and live figures");
    cmd->add_option("ROOT", options->root, "the cache root: the directory holding volume_info")
        ->required()
        ->type_name("");
    cmd->add_flag("--json", options->json, "write the report as one JSON document (exact bytes)");
    CLI::Option* watch =
        cmd->add_option("--watch", options->watch, "write the report again every SECONDS")
            ->type_name("SECONDS")
            ->check(positiveSeconds());
    // The lowest count accepted is 1, because 0 is the field's own mark for no limit. needs
    // refuses --count without --watch at parsing.
    cmd->add_option("--count", options->count, "with --watch: stop after N reports")
        ->type_name("N")
        ->check(wholeNumber(1, UINT64_MAX))
        ->needs(watch);
    cmd->footer(
        "Shows whether a running cache holds the root, the live figures of the status\n"
        "file the cache writes there (usage, watermarks, pruning, LRU fill and hit\n"
        "rate, with their age, and whether they are current, stale or left by a cache\n"
        "that stopped), then the volumes volume_info lists (size, free space, the\n"
        "reserve placement keeps free; a volume whose directory is gone is shown as\n"
        "missing) and the segments and bytes under each top-level directory. Temporary\n"
        "files of a replace or a migration copy are not counted. Only reads.\n"
        "\n"
        "--watch SECONDS writes the report again and again, each after a line with\n"
        "its time (on a terminal the screen is redrawn), until Ctrl-C, SIGTERM or\n"
        "--count reports; with --json each report is one line of its own.\n"
        "\n"
        "JSON keys are snake_case; the status file's samples are under \"live\" ->\n"
        "\"metrics\", named without their diskcache_ prefix, a labelled sample as\n"
        "nested objects: \"lru_lookups_total\": {\"hit\": 3, \"miss\": 1}.\n"
        "\n"
        "Exit status: 0 the report is complete, 1 some entries could not be read (each\n"
        "named on stderr), 2 ROOT is missing or not a cache root, or the arguments are\n"
        "wrong. With --watch, the last report's.\n");
    cmd->callback([options, status] { *status = runStat(*options); });
}

}  // namespace dcache
