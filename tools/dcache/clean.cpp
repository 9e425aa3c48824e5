// dcache clean: removes what a stopped cache left in its volumes: the
// temporaries of replaces and copies that never finished and, when asked, the
// recycled segments. Refused on a root a cache is running on, whose
// temporaries are operations in flight: the root's own lock is taken for the
// whole run, so no cache starts on it meanwhile. Main thread only.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheRootLock.h"
#include "diskcache/diskcacheTypes.h"
#include "json.h"
#include "readCommon.h"

namespace dcache {

namespace {

struct CleanOptions {
    std::string root;
    bool recycle = false;
    bool dryRun = false;
    bool json = false;
};

struct Removal {
    std::string path;
    const char* kind;  // "replace-temp", "copy-temp", "recycled"
    uint64_t bytes = 0;
    int err = 0;  // why it could not be removed
};

struct CleanReport {
    std::vector<Removal> files;
    std::vector<std::pair<std::string, int>> unreadable;  // entries that could not be listed
    uint64_t leftovers = 0, recycled = 0, bytes = 0, failed = 0;
};

void addFile(CleanReport& report, const std::string& path, const char* kind, const struct stat& st,
             bool dryRun) {
    Removal r{path, kind, static_cast<uint64_t>(st.st_size), 0};
    if (!dryRun && unlink(path.c_str()) != 0 && errno != ENOENT) r.err = errno;
    if (r.err != 0) {
        ++report.failed;
        printError("cannot remove " + pathError(printable(path), r.err));
    } else {
        ++(r.kind == std::string("recycled") ? report.recycled : report.leftovers);
        report.bytes += r.bytes;
    }
    report.files.push_back(r);
}

// The leftovers below one tree, found by the walk the read-only commands use:
// it tells a replace's and a copy's temporaries from segments by the cache's
// own names for them.
void cleanTree(const CacheTree& tree, const CleanOptions& options, CleanReport& report) {
    VolumeWalker::Callbacks cb;
    cb.skipped = [&](const std::string& path, SkipReason reason) {
        if (reason != SkipReason::ReplaceTemp && reason != SkipReason::CopyTemp) return;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;  // gone meanwhile
        addFile(report, path, skipReasonName(reason), st, options.dryRun);
    };
    const auto unreadable = [&report](const std::string& path, int err) {
        report.unreadable.emplace_back(path, err);
        printError(pathError(printable(path), err));
    };
    cb.error = unreadable;
    VolumeWalker walker(cb, false);
    const int e = walker.walkVolume(tree.path);
    if (e != 0 && e != ENOENT) unreadable(tree.path, e);
    if (!options.recycle || e != 0) return;
    // Recycled segments lie directly in the recycle directory, named by guid.
    const std::string recycle = tree.path + "/" + ObjectStore::RECYCLE_DIR;
    std::vector<std::string> names;
    const int r = listDirectory(recycle, names);
    if (r != 0) {
        if (r != ENOENT) unreadable(recycle, r);
        return;
    }
    for (const std::string& name : names) {
        const std::string path = recycle + "/" + name;
        struct stat st;
        // A directory there is none of the cache's: left alone.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        addFile(report, path, "recycled", st, options.dryRun);
    }
}

void printText(const CleanOptions& options, const CleanReport& report) {
    for (const Removal& r : report.files) {
        if (r.err != 0) continue;
        printf("%s %s (%s, %s)\n", options.dryRun ? "would remove" : "removed",
               printable(r.path).c_str(), r.kind, bytesText(r.bytes).c_str());
    }
    const std::string failed =
        report.failed != 0 ? "; " + std::to_string(report.failed) + " could not be removed" : "";
    printf("%s: %llu leftovers and %llu recycled segments, %s, %s%s\n",
           printable(options.root).c_str(), static_cast<unsigned long long>(report.leftovers),
           static_cast<unsigned long long>(report.recycled), bytesText(report.bytes).c_str(),
           options.dryRun ? "would be removed (dry run: nothing was)" : "removed", failed.c_str());
}

void writeJson(const CleanOptions& options, const CleanReport& report) {
    Json doc = Json::object();
    putText(doc, "root", options.root);
    doc["dry_run"] = options.dryRun;
    doc["recycle"] = options.recycle;
    Json files = Json::array();
    for (const Removal& r : report.files) {
        Json file = textObject("path", r.path);
        file["kind"] = r.kind;
        file["bytes"] = r.bytes;
        file["removed"] = !options.dryRun && r.err == 0;
        if (r.err != 0) {
            file["error"] = strerror(r.err);
            file["errno"] = r.err;
        }
        files.push_back(file);
    }
    doc["files"] = files;
    Json unreadable = Json::array();
    for (const auto& u : report.unreadable) {
        Json entry = textObject("path", u.first);
        entry["error"] = strerror(u.second);
        entry["errno"] = u.second;
        unreadable.push_back(entry);
    }
    doc["unreadable"] = unreadable;
    doc["leftovers"] = report.leftovers;
    doc["recycled"] = report.recycled;
    doc["bytes"] = report.bytes;
    doc["failed"] = report.failed;
    printJson(stdout, doc);
}

int runClean(const CleanOptions& options) {
    ObjectStore::VolumeInfoContents info;
    std::string message;
    if (readCacheRoot(options.root, info, &message) != 0) return failRun(message);
    const std::string refusal = "; stop it before cleaning its volumes";
    ObjectStore::RootLockHolder holder;
    const int probed = ObjectStore::probeRootLock(options.root, holder);
    if (probed != 0)
        return failRun("cannot tell whether a cache runs on " + options.root + ": " +
                       pathError(options.root + "/" + ObjectStore::LOCK_FNAME, probed));
    if (holder.held) return failRun(rootInUse(options.root, holder) + refusal);
    // Held to the end: a cache that starts meanwhile is refused, rather than
    // seeing its own new temporaries removed.
    ObjectStore::CacheRootLock lock;
    if (!options.dryRun) {
        const int e = lock.acquire("dcache clean", options.root);
        if (e == EBUSY)
            return failRun(rootInUse(options.root, ObjectStore::RootLockHolder()) + refusal);
        if (e != 0)
            return failRun("cannot lock " + options.root + ": " +
                           pathError(options.root + "/" + ObjectStore::LOCK_FNAME, e));
    }
    ObjectStore::MigrateRecord record;
    const int m = ObjectStore::readMigrateRecord(options.root, record);
    CleanReport report;
    for (const CacheTree& tree : cacheTrees(info, m == 0 ? &record : nullptr))
        cleanTree(tree, options, report);
    // Every leftover is gone: as after a clean stop, the next cache need not
    // walk the volumes for them. One that stayed leaves the run recorded as
    // unclean, so the next start removes it.
    if (!options.dryRun && report.failed == 0 && report.unreadable.empty())
        (void)lock.recordCleanStop();
    if (options.json) {
        writeJson(options, report);
    } else {
        printText(options, report);
    }
    fflush(stdout);
    return report.failed != 0 || !report.unreadable.empty() ? 1 : 0;
}

}  // namespace

void addCleanCommand(CLI::App& app, int* status) {
    auto options = std::make_shared<CleanOptions>();
    CLI::App* cmd = app.add_subcommand("clean", "Remove what a stopped cache left in its volumes");
    cmd->add_option("ROOT", options->root, "the cache root: the directory holding volume_info")
        ->required()
        ->type_name("");
    cmd->add_flag("--recycle", options->recycle,
                  "also remove the recycled segments (the recycle directories' files)");
    cmd->add_flag("--dry-run", options->dryRun, "list what would be removed, remove nothing");
    cmd->add_flag("--json", options->json, "write the report as one JSON document");
    cmd->footer(
        "Removes, on every volume volume_info lists and on a migration's destination,\n"
        "the temporaries that replaces (<guid>.temp) and copies (<name>.copy.XXXXXX)\n"
        "left when their cache stopped before they finished; no segment is among them.\n"
        "With --recycle it also removes the files in each volume's recycle directory:\n"
        "segments deleted with recycling, which no read uses. --dry-run lists the same\n"
        "files and removes none. Refused while a cache runs on ROOT (its LOCK is held):\n"
        "its temporaries are operations in flight; ROOT's lock is held while it runs,\n"
        "so no cache starts on it meanwhile.\n"
        "\n"
        "Exit status: 0 everything listed was removed (or, with --dry-run, listed), 1\n"
        "a file could not be removed or a directory could not be read (each named on\n"
        "stderr), 2 a cache runs on ROOT, ROOT is missing or not a cache root, or the\n"
        "arguments are wrong.\n");
    cmd->callback([options, status] { *status = runClean(*options); });
}

}  // namespace dcache
