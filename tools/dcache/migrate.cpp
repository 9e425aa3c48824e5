// dcache migrate ROOT --volume N --to DIR: moves one volume of the cache at ROOT
// to a new directory through the library's migrator, or finishes the migration
// that a killed run left recorded in ROOT. Runs on the main thread; the
// migrator's workers call back on their own thread, which only signals it.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "commands.h"
#include "diskcache/diskcacheFiles.h"
#include "json.h"
#include "progressLine.h"

namespace dcache {

using namespace ObjectStore;

namespace {

struct MigrateArgs {
    std::string root;
    unsigned volume = 0;
    std::string to;
    bool json = false;
};

// The end of the migration as the callback reports it. The callback is a plain
// function pointer, so its record is process-wide; one migration per process.
struct MigrationOutcome {
    std::mutex mutex;  // guards done and error
    std::condition_variable changed;
    bool done = false;
    int error = 0;
};
MigrationOutcome g_outcome;

void migrationFinished(int error, const std::string&, const std::string&) {
    std::lock_guard<std::mutex> hold(g_outcome.mutex);
    g_outcome.done = true;
    g_outcome.error = error;
    g_outcome.changed.notify_all();
}

// Whether the callback came within timeout; its error in *error.
bool waitForOutcome(std::chrono::milliseconds timeout, int* error) {
    std::unique_lock<std::mutex> hold(g_outcome.mutex);
    if (!g_outcome.changed.wait_for(hold, timeout, [] { return g_outcome.done; })) return false;
    *error = g_outcome.error;
    return true;
}

// A path without its trailing slashes, for comparing directories as typed.
std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

int cannotRun(const std::string& message) { return failRun(message); }

// Regular files below dir, not counting a copy's temporary file: what the
// progress line compares. Reads directory entries only.
uint64_t countFiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    uint64_t n = 0;
    std::vector<std::string> subdirs;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            subdirs.push_back(dir + "/" + name);
        } else if (type == DT_REG && name.find(".copy.") == std::string::npos) {
            ++n;
        }
    }
    closedir(d);
    for (const std::string& s : subdirs) n += countFiles(s);
    return n;
}

// The exit status that carries err: itself when it fits, else 1 (said so).
int exitStatusFor(int err) {
    if (err >= 0 && err <= 125) return err;
    printError("error value " + std::to_string(err) +
               " does not fit an exit status; exiting with 1");
    return 1;
}

// Checks ROOT's files before the cache is opened: the volume's source
// directory in *src and whether a recorded migration resumes in *resumed, or
// an exit status after printing why not.
int checkRoot(const MigrateArgs& a, std::vector<std::string>* volumes, std::string* src,
              bool* resumed) {
    struct stat st;
    if (::stat(a.root.c_str(), &st) != 0) return cannotRun(a.root + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode)) return cannotRun(a.root + ": " + strerror(ENOTDIR));
    VolumeInfoContents info;
    int err = readVolumeInfo(a.root, info);
    if (err == ENOENT) return cannotRun(a.root + ": no volume_info here: not a cache root");
    if (err != 0) return cannotRun(a.root + "/volume_info: " + strerror(err));
    std::string list;
    for (const auto& v : info.volumes) {
        volumes->push_back(v.second);
        list += (list.empty() ? "" : ", ") + std::to_string(v.first) + " " + v.second;
    }
    // A host serving from the root would go on writing to the old directory
    // while volume_info named the new one: those segments would be lost.
    RootLockHolder holder;
    if (probeRootLock(a.root, holder) == 0 && holder.held) {
        return cannotRun(rootInUse(a.root, holder) +
                         "; stop the server that uses it before moving a volume");
    }
    MigrateRecord record;
    err = readMigrateRecord(a.root, record);
    if (err == 0) {
        if (record.vol != a.volume || trimmed(record.dst) != trimmed(a.to)) {
            return cannotRun(a.root + ": an unfinished migration of volume " +
                             std::to_string(record.vol) + " from " + record.src + " to " +
                             record.dst + " is recorded; finish it first with --volume " +
                             std::to_string(record.vol) + " --to " + record.dst);
        }
        *src = record.src;
        *resumed = true;
        return 0;
    }
    if (err != ENOENT) return cannotRun(a.root + "/migrate: " + strerror(err));
    auto it = info.volumes.find(static_cast<VolIndex>(a.volume));
    if (a.volume > 65535 || it == info.volumes.end()) {
        return cannotRun("volume " + std::to_string(a.volume) + " is not in " + a.root +
                         "/volume_info (" + (list.empty() ? "no volumes" : list) + ")");
    }
    if (trimmed(it->second) == trimmed(a.to)) {
        return cannotRun("volume " + std::to_string(a.volume) + " is at " + a.to + " already");
    }
    *src = it->second;
    return 0;
}

// Waits for the callback, drawing progress on a terminal; a stop signal ends
// the migration early (the callback then reports EINTR).
int awaitMigration(DiskCache& cache, const std::string& src, const std::string& dst) {
    ProgressLine progress;
    const uint64_t total = progress.enabled() ? countFiles(src) : 0;
    bool stopping = false;
    int error = 0;
    while (!waitForOutcome(std::chrono::milliseconds(stopping ? 1000 : 500), &error)) {
        if (ScopedStopSignals::stopRequested() && !stopping) {
            stopping = true;
            progress.clear();
            fprintf(stderr, "dcache: stopping the migration; the volume stays at %s\n",
                    src.c_str());
            cache.m_migrator.terminate();
        }
        if (progress.enabled() && !stopping) {
            const uint64_t copied = countFiles(dst);
            char text[96];
            snprintf(text, sizeof(text), "copied %llu of %llu files (%.0f %%)",
                     static_cast<unsigned long long>(copied),
                     static_cast<unsigned long long>(total),
                     total ? 100.0 * copied / total : 100.0);
            progress.draw(text, true);
        }
    }
    progress.clear();
    return error;
}

void printOutcome(const MigrateArgs& a, const std::string& src, bool resumed, int error,
                  uint64_t files) {
    if (a.json) {
        Json doc = Json::object();
        putText(doc, "root", a.root);
        doc["volume"] = a.volume;
        putText(doc, "source", src);
        putText(doc, "destination", a.to);
        doc["resumed"] = resumed;
        doc["error"] = error;
        doc["error_name"] = error == 0 ? std::string("") : errnoName(error);
        doc["files_at_destination"] = files;
        printJson(stdout, doc);
        return;
    }
    const std::string what = std::string(resumed ? "resumed migration" : "migration") +
                             " of volume " + std::to_string(a.volume) + " from " + src + " to " +
                             a.to;
    if (error == 0) {
        printf("%s: done, %llu files; volume_info names %s. The source tree is left in place.\n",
               what.c_str(), static_cast<unsigned long long>(files), a.to.c_str());
    } else if (error == EINPROGRESS) {
        printf(
            "%s: failed and could not be undone: both directories hold the volume and the "
            "next start resumes it (%s)\n",
            what.c_str(), errnoName(error).c_str());
    } else {
        printf("%s: failed: %s (%s); the volume stays at %s\n", what.c_str(), strerror(error),
               errnoName(error).c_str(), src.c_str());
    }
}

int runMigrate(MigrateArgs a) {
    std::string error;
    if (!makeAbsolute(a.root, &error) || !makeAbsolute(a.to, &error)) return cannotRun(error);
    std::vector<std::string> volumes;
    std::string src;
    bool resumed = false;
    if (int r = checkRoot(a, &volumes, &src, &resumed)) return r;

    ScopedToolLog log;
    ScopedStopSignals signals;
    // No status file from this process: its figures are not the host's, and its
    // last write would replace the one the host left as it stopped.
    KXPlatformInfo::setRegValue(DISK_CACHE_REG_SECTION, "DiskCacheStatusSeconds", "0");
    {
        std::lock_guard<std::mutex> hold(g_outcome.mutex);
        g_outcome.done = false;
        g_outcome.error = 0;
    }
    // Mode random with no context registered: the pruner thread sweeps only
    // the registered contexts' trees, so it deletes nothing of the host's, and
    // unlike mode lru, init does not rescan every segment into an index. The
    // watermarks only matter to writers, and there are none.
    std::unique_ptr<DiskCache> cache(new DiskCache(VOLUMES_PERSISTENT));
    CZoError e = cache->init(a.root, volumes, 100, 100, 100, 5, migrationFinished, PRUNING_RANDOM);
    int status = 0;
    int outcome = 0;
    if (e.IsError() && FXErrorUtil::GetErrNo(e) == EBUSY) {
        // Taken between the look above and init.
        status = cannotRun(rootInUse(a.root, RootLockHolder()) +
                           "; stop the server that uses it before moving a volume");
    } else if (e.IsError()) {
        const int err = FXErrorUtil::GetErrNo(e);
        status = failRun("cannot open the cache at " + a.root + ": " + strerror(err),
                         exitStatusFor(err));
    } else if (!resumed) {
        const int r = cache->m_migrator.migrate(static_cast<VolIndex>(a.volume), src, a.to);
        if (r != 0) {
            status = failRun("cannot migrate volume " + std::to_string(a.volume) + " from " + src +
                                 " to " + a.to + ": " + strerror(r),
                             exitStatusFor(r));
        }
    }
    if (status == 0) outcome = awaitMigration(*cache, src, a.to);
    {
        // Joins the workers, the last of which removes the record after the
        // callback.
        ScopedStdoutMuted muted;
        cache.reset();
    }
    if (status != 0) return status;
    printOutcome(a, src, resumed, outcome, countFiles(outcome == 0 ? a.to : src));
    fflush(stdout);
    return exitStatusFor(outcome);
}

}  // namespace

void addMigrateCommand(CLI::App& app, int* status) {
    auto args = std::make_shared<MigrateArgs>();
    CLI::App* cmd = app.add_subcommand("migrate", "Move a volume of a cache to a new directory");
    cmd->add_option("ROOT", args->root, "the cache root (holds volume_info)")
        ->required()
        ->type_name("");
    cmd->add_option("--volume", args->volume, "index of the volume to move (see dcache stat)")
        ->required()
        ->type_name("N")
        ->check(wholeNumber(1, 65535));
    cmd->add_option("--to", args->to, "the new directory of the volume (holds no files)")
        ->required()
        ->type_name("DIR");
    cmd->add_flag("--json", args->json, "the result as one JSON document");
    cmd->footer(
        std::string(
            "Copies volume N's tree to DIR through the library's migrator, then names DIR\n"
            "in volume_info; the source tree is left in place. Refused while a server uses\n"
            "the cache (its LOCK is held). A migration that a killed run left recorded in\n"
            "ROOT is finished by naming it again. Ctrl-C stops it and leaves the volume at\n"
            "its source. Progress is drawn on stderr when it is a terminal.\n"
            "\n"
            "Exit status: 0 the volume now lies at DIR; 2 the command could not run (a\n"
            "missing root, a root in use, a volume not in volume_info, another migration\n"
            "recorded); otherwise the errno the migration ended with (39 ENOTEMPTY: DIR\n"
            "holds files; 4 EINTR: stopped; 115 EINPROGRESS: could not be undone, the next\n"
            "start resumes it), or 1 for one above 125.\n"
            "\n") +
        kEnvironmentHelp);
    cmd->callback([args, status] { *status = runMigrate(*args); });
}

}  // namespace dcache
