// dcache verify: walks cache volumes (or the volumes a cache root's volume_info
// names) and reports every segment file the cache's readers could not read
// whole. Runs on the main thread; only stats, lists and reads.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheRootLock.h"
#include "json.h"
#include "progressLine.h"
#include "readCommon.h"

namespace dcache {

namespace {

using ObjectStore::SegmentDamage;
using ObjectStore::SegmentLayout;

struct VerifyOptions {
    std::vector<std::string> paths;
    bool json = false;
    bool listSkipped = false;
};

struct DamagedFile {
    std::string path;
    SegmentLayout layout;
};

struct Problem {
    std::string path;
    int err;
};

struct Skipped {
    std::string path;
    SkipReason reason;
};

// Everything found, in walk order.
struct VerifyReport {
    uint64_t checked = 0;
    uint64_t healthy = 0;
    std::vector<DamagedFile> damaged;
    std::vector<Problem> unreadable;  // entries below a volume that could not be read
    std::vector<Skipped> skipped;
    std::map<SegmentDamage, uint64_t> filesByKind;  // a file with two kinds counts in both
    std::vector<std::string> volumes;               // walked, in order
    // Cache roots given that a running cache holds: their files may change
    // while they are checked.
    std::vector<std::pair<std::string, ObjectStore::RootLockHolder>> liveRoots;
    std::vector<std::string> errors;  // why a PATH or volume was not walked, or the run failed
};

// The stderr progress line: files checked, damaged ones so far, the directory.
class Progress {
public:
    explicit Progress(bool enabled) : m_line(enabled) {}
    void update(const VerifyReport& report, const std::string& dir) {
        if (!m_line.enabled()) return;
        m_line.draw("checked " + std::to_string(report.checked) + ", damaged " +
                    std::to_string(report.damaged.size()) + ", in " + printable(dir));
    }
    // Removes the line, so a report line printed next starts at column 0.
    void clear() { m_line.clear(); }

private:
    ProgressLine m_line;
};

void printDamaged(const DamagedFile& d) {
    for (const auto& f : d.layout.findings) {
        printf("%s: %s: %s\n", printable(d.path).c_str(), ObjectStore::segmentDamageName(f.kind),
               printable(f.detail).c_str());
    }
}

// Whether a directory that holds no volume_info can be a volume: not when it
// holds a cache root (the parent of a root and its volumes: its volume_info
// would be taken for a segment), nor when it holds files and no directory at
// all (a hashed directory inside a volume: its segments would be passed over
// as files outside every top-level directory). 0, or EINVAL with message set.
int checkLooksLikeVolume(const std::string& path, std::string& message) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    size_t dirs = 0, files = 0;
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat st;
        if (stat(child.c_str(), &st) != 0) continue;  // the walk reports it
        if (!S_ISDIR(st.st_mode)) {
            ++files;
            continue;
        }
        ++dirs;
        const std::string info = child + "/" + ObjectStore::VOLUME_INFO_FNAME;
        if (stat(info.c_str(), &st) == 0) {
            message = path + ": not a volume directory or a cache root: it holds the cache root " +
                      child + " (give that, or one of its volumes)";
            return EINVAL;
        }
    }
    if (files != 0 && dirs == 0) {
        message = path + ": not a volume directory or a cache root: it holds " +
                  std::to_string(files) +
                  " files and no top-level directory (a directory inside a volume?); give the "
                  "volume or the cache root";
        return EINVAL;
    }
    return 0;
}

// The volumes PATH stands for: itself, or, for a cache root (a directory that
// holds volume_info), each volume listed there and the destination of a
// migration in progress, which holds the copies already made. 0 or the errno
// that keeps PATH from being verified, with message set.
int resolvePath(const std::string& path, std::vector<std::string>& volumes, std::string& message,
                VerifyReport& report) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int e = errno;
        message = pathError(path, e);
        return e;
    }
    if (!S_ISDIR(st.st_mode)) {
        message = path + ": not a directory (give a volume directory or a cache root)";
        return ENOTDIR;
    }
    ObjectStore::VolumeInfoContents info;
    int e = ObjectStore::readVolumeInfo(path, info);
    if (e == ENOENT) {
        e = checkLooksLikeVolume(path, message);
        if (e == 0) volumes.push_back(path);
        return e;
    }
    if (e != 0) {
        message = pathError(path + "/" + ObjectStore::VOLUME_INFO_FNAME, e);
        return e;
    }
    for (const auto& entry : info.volumes) volumes.push_back(entry.second);
    ObjectStore::RootLockHolder holder;
    if (ObjectStore::probeRootLock(path, holder) == 0 && holder.held)
        report.liveRoots.emplace_back(path, holder);
    ObjectStore::MigrateRecord record;
    if (ObjectStore::readMigrateRecord(path, record) == 0) volumes.push_back(record.dst);
    return 0;
}

void checkSegment(const std::string& path, VerifyReport& report, bool json, Progress& progress) {
    DamagedFile d;
    d.path = path;
    int e = ObjectStore::inspectSegmentFile(path, d.layout);
    if (e == ENOENT) {
        // Deleted or pruned since it was listed: a live cache does that.
        report.skipped.push_back(Skipped{path, SkipReason::Vanished});
        return;
    }
    ++report.checked;
    if (e != 0) {
        progress.clear();
        if (!json) printf("%s: unreadable: %s\n", printable(path).c_str(), strerror(e));
        report.unreadable.push_back(Problem{path, e});
        return;
    }
    if (d.layout.healthy()) {
        ++report.healthy;
        return;
    }
    std::map<SegmentDamage, bool> kinds;
    for (const auto& f : d.layout.findings) kinds[f.kind] = true;
    for (const auto& k : kinds) ++report.filesByKind[k.first];
    progress.clear();
    if (!json) printDamaged(d);
    report.damaged.push_back(std::move(d));
}

// Walks every volume; 0, or the errno of the first PATH or volume that could
// not be walked at all (each reported as one line on stderr).
int walkAll(const VerifyOptions& options, VerifyReport& report, Progress& progress,
            std::string* firstFailure) {
    int failure = 0;
    VolumeWalker::Callbacks cb;
    cb.segment = [&](const std::string& path, const std::string&, uint64_t, uint64_t) {
        checkSegment(path, report, options.json, progress);
    };
    cb.skipped = [&](const std::string& path, SkipReason reason) {
        report.skipped.push_back(Skipped{path, reason});
    };
    cb.error = [&](const std::string& path, int err) {
        progress.clear();
        if (!options.json) printf("%s: unreadable: %s\n", printable(path).c_str(), strerror(err));
        report.unreadable.push_back(Problem{path, err});
    };
    cb.directory = [&](const std::string& dir) { progress.update(report, dir); };
    VolumeWalker walker(cb, false);
    for (const std::string& path : options.paths) {
        std::vector<std::string> volumes;
        std::string message;
        int e = resolvePath(path, volumes, message, report);
        if (!report.liveRoots.empty() && report.liveRoots.back().first == path && !options.json) {
            progress.clear();
            printf(
                "%s: segments may change while they are checked, and one that changes\n"
                "  mid-read may show as damaged: run verify again to tell\n",
                printable(rootInUse(path, report.liveRoots.back().second)).c_str());
        }
        if (e != 0) {
            progress.clear();
            printError(printable(message));
            report.errors.push_back(message);
            if (failure == 0) *firstFailure = message;
            if (failure == 0) failure = e;
            continue;
        }
        for (const std::string& volume : volumes) {
            e = walker.walkVolume(volume);
            if (e != 0) {
                progress.clear();
                const std::string why =
                    e == ENOTDIR ? volume + ": not a directory" : pathError(volume, e);
                printError(printable(why));
                report.errors.push_back(why);
                if (failure == 0) *firstFailure = why;
                if (failure == 0) failure = e;
                continue;
            }
            report.volumes.push_back(volume);
        }
    }
    progress.clear();
    return failure;
}

void printSummary(const VerifyReport& report, bool listSkipped) {
    if (!report.damaged.empty() || !report.unreadable.empty()) printf("\n");
    printf("damage by kind (files):\n");
    TextTable table({false, true});
    for (SegmentDamage kind : ObjectStore::allSegmentDamageKinds()) {
        auto it = report.filesByKind.find(kind);
        table.addRow({ObjectStore::segmentDamageName(kind),
                      std::to_string(it == report.filesByKind.end() ? 0 : it->second)});
    }
    table.addRow({"unreadable", std::to_string(report.unreadable.size())});
    table.print(stdout, "  ");
    std::map<SkipReason, uint64_t> skips;
    for (const Skipped& s : report.skipped) ++skips[s.reason];
    std::string skipText;
    for (const auto& s : skips) {
        skipText += std::string(skipText.empty() ? "" : ", ") + skipReasonText(s.first) + " " +
                    std::to_string(s.second);
    }
    printf("checked %" PRIu64 " segment files in %zu volumes: %" PRIu64 " healthy, %zu damaged\n",
           report.checked, report.volumes.size(), report.healthy, report.damaged.size());
    if (!skips.empty())
        printf("skipped %zu entries: %s\n", report.skipped.size(), skipText.c_str());
    if (listSkipped) {
        for (const Skipped& s : report.skipped)
            printf("  skipped %s: %s\n", printable(s.path).c_str(), skipReasonText(s.reason));
    }
}

// A kind's name as a JSON key, by the rule of every key ("short_header").
std::string kindKey(SegmentDamage kind) { return jsonKey(ObjectStore::segmentDamageName(kind)); }

void writeJson(const VerifyReport& report, int exitStatus) {
    Json doc = Json::object();
    Json volumes = Json::array();
    for (const std::string& v : report.volumes) volumes.push_back(textObject("path", v));
    doc["volumes"] = volumes;
    Json live = Json::array();
    for (const auto& root : report.liveRoots) {
        Json entry = textObject("path", root.first);
        if (root.second.pid != 0) entry["holder_pid"] = root.second.pid;
        live.push_back(entry);
    }
    doc["live_roots"] = live;
    Json damaged = Json::array();
    for (const DamagedFile& d : report.damaged) {
        Json file = textObject("path", d.path);
        file["size"] = d.layout.fileSize;
        Json findings = Json::array();
        for (const auto& f : d.layout.findings) {
            Json finding = {{"kind", ObjectStore::segmentDamageName(f.kind)}, {"slot", f.slot}};
            putText(finding, "detail", f.detail);
            findings.push_back(finding);
        }
        file["findings"] = findings;
        damaged.push_back(file);
    }
    doc["damaged"] = damaged;
    Json unreadable = Json::array();
    for (const Problem& p : report.unreadable) {
        Json entry = textObject("path", p.path);
        entry["error"] = strerror(p.err);
        entry["errno"] = p.err;
        unreadable.push_back(entry);
    }
    doc["unreadable"] = unreadable;
    Json skipped = Json::array();
    for (const Skipped& s : report.skipped) {
        Json entry = textObject("path", s.path);
        entry["reason"] = skipReasonName(s.reason);
        skipped.push_back(entry);
    }
    doc["skipped"] = skipped;
    Json summary = Json::object();
    for (SegmentDamage kind : ObjectStore::allSegmentDamageKinds()) {
        auto it = report.filesByKind.find(kind);
        summary[kindKey(kind)] = it == report.filesByKind.end() ? uint64_t{0} : it->second;
    }
    summary["unreadable"] = report.unreadable.size();
    doc["summary"] = summary;
    doc["checked"] = report.checked;
    doc["healthy"] = report.healthy;
    doc["damaged_files"] = report.damaged.size();
    Json errors = Json::array();
    for (const std::string& e : report.errors) errors.push_back(textObject("message", e));
    doc["errors"] = errors;
    doc["exit_status"] = exitStatus;
    printJson(stdout, doc);
}

int runVerify(const VerifyOptions& options) {
    VerifyReport report;
    int failure = 0;
    std::string firstFailure;
    {
        Progress progress(isTerminal(2));
        failure = walkAll(options, report, progress, &firstFailure);
    }
    // Nothing walked: the error lines are the whole answer, not a report of zeros.
    if (failure != 0 && report.volumes.empty()) {
        if (options.json) {
            Json doc = Json::object();
            putText(doc, "error", firstFailure);
            doc["exit_status"] = kExitCannotRun;
            printJson(stdout, doc);
        }
        return kExitCannotRun;
    }
    // A report of zeros would read as "healthy": the wrong path, or a cache that
    // holds nothing yet, is said so instead.
    std::string nothing;
    if (failure == 0 && report.checked == 0) {
        nothing = "checked no segment file: ";
        for (size_t i = 0; i < options.paths.size(); ++i)
            nothing += (i == 0 ? "" : ", ") + options.paths[i];
        nothing += options.paths.size() == 1 ? " holds" : " hold";
        nothing += " none (not a volume directory or a cache root, or a cache with no segment yet)";
        report.errors.push_back(nothing);
        failure = ENOENT;
    }
    const int status = failure != 0                                          ? kExitCannotRun
                       : report.damaged.empty() && report.unreadable.empty() ? 0
                                                                             : 1;
    if (options.json) {
        writeJson(report, status);
    } else {
        printSummary(report, options.listSkipped);
    }
    fflush(stdout);
    if (!nothing.empty()) printError(printable(nothing));
    return status;
}

}  // namespace

void addVerifyCommand(CLI::App& app, int* status) {
    auto options = std::make_shared<VerifyOptions>();
    CLI::App* cmd =
        app.add_subcommand("verify", "Check every segment file of a cache or of its volumes");
    cmd->add_option("PATH", options->paths, "volume directories or cache roots")
        ->required()
        ->type_name("");
    cmd->add_flag("--json", options->json, "write the report as one JSON document");
    cmd->add_flag("--list-skipped", options->listSkipped,
                  "name each entry passed over, not only their count");
    cmd->footer(
        "Reports each segment file the cache could not read whole, then the files with\n"
        "each kind of damage. A PATH holding volume_info is a cache root: its volumes\n"
        "and a migration's destination are walked. Every file below a top-level\n"
        "directory of a volume is a segment, except the recycle directory, \"*.temp\"\n"
        "(a replace not yet renamed), \"*.copy.XXXXXX\" (a migration copy not yet\n"
        "renamed) and anything not a regular file. Links are followed; a directory\n"
        "reached twice is walked once. Only reads; on a live root a file that changes\n"
        "mid-read may show as damaged.\n"
        "\n"
        "Exit status: 0 every segment is healthy, 1 damage was found or a file could\n"
        "not be read, 2 a PATH could not be walked (missing, not a directory,\n"
        "unreadable, not a volume or a cache root), no segment file was checked, or\n"
        "the arguments are wrong.\n");
    cmd->callback([options, status] { *status = runVerify(*options); });
}

}  // namespace dcache
