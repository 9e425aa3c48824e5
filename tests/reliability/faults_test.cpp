// Fault injection at every system call an operation makes: the fault driver
// runs one cache operation with the I/O layer's table of system calls replaced
// by an injecting one (faults/faultTable.h), which lists the calls the
// operation makes and then fails each in turn (EIO, ENOSPC where a call can run
// out of room, EINTR where a call can be interrupted) and shortens each read
// and write. No tracer is needed, so the cases run under the sanitizers too.
// Each operation is its own case, so ctest runs them side by side; each driver
// run is a short process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

extern char** environ;

namespace {

// ---- running the driver

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv with extra environment entries, standard output to outFile; the
// exit status.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& outFile) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.push_back(*e);
    for (const std::string& e : env) envText.push_back(e);
    std::vector<char*> envp;
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, (outFile + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One field of the driver's one-line JSON report ("" when absent).
std::string field(const std::string& json, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\":(\"((\\\\.|[^\"\\\\])*)\"|(-?[0-9]+))");
    if (!std::regex_search(json, m, re)) return "";
    return m[2].matched ? m[2].str() : m[4].str();
}

std::map<std::string, std::string> states(const std::string& json) {
    std::map<std::string, std::string> out;
    size_t at = json.find("\"state\":{");
    if (at == std::string::npos) return out;
    std::string body = json.substr(at + 9);
    std::regex re("\"([^\"]+)\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
         ++it)
        out[(*it)[1]] = (*it)[2];
    return out;
}

struct Run {
    int status = -1;
    std::string report;  // the driver's JSON line
    std::string calls;   // the watched calls' list, when asked for
    std::string stderrText;
};

class Scratch {
public:
    Scratch() : m_dir("faults") {}
    std::string fresh() {
        std::lock_guard<std::mutex> hold(m_mutex);  // guards m_next
        return m_dir.sub("r" + std::to_string(m_next++));
    }

private:
    dctest::TempDir m_dir;
    std::mutex m_mutex;
    int m_next = 0;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// What a driver run is asked to do: list the calls, fail some (NAME:ERR:N[..M]
// joined by ';'), shorten one transfer (KIND:N).
struct Injection {
    bool list = false;
    std::string fail;
    std::string shorten;
};

// Runs the driver for op with the injection asked for.
Run runDriver(const std::string& op, const Injection& inject, const std::string& extra = "") {
    Run run;
    const std::string root = scratch().fresh();
    ObjectStore::createDir(root);
    const std::string out = root + ".out";
    std::vector<std::string> env;
    if (inject.list) {
        run.calls = root + ".calls";
        env.push_back("DC_FAULT_CALLS=" + run.calls);
    }
    if (!inject.fail.empty()) env.push_back("DC_FAULT_FAIL=" + inject.fail);
    if (!inject.shorten.empty()) env.push_back("DC_FAULT_SHORT=" + inject.shorten);
    std::vector<std::string> argv = {DC_FAULT_DRIVER, root, op};
    if (!extra.empty()) argv.push_back(extra);
    run.status = runProgram(argv, env, out);
    // The report is the last line that is one JSON object.
    std::istringstream lines(readAll(out));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '{') run.report = line;
    }
    run.stderrText = readAll(out + ".err");
    return run;
}

Run listCalls(const std::string& op) {
    Injection list;
    list.list = true;
    return runDriver(op, list);
}

Run failing(const std::string& op, const std::string& fail) {
    Injection inject;
    inject.fail = fail;
    return runDriver(op, inject);
}

// ---- the calls between the markers

struct Call {
    std::string name;   // system call, as strace names it
    int occurrence;     // its number among the watched calls of this name
    std::string label;  // call site, for the table
    std::string path;   // the file or directory it works on
    std::string detail;
    long long bytes = -1;  // a transfer's
};

// The kind of file a path names, for the table.
std::string kindOf(const std::string& path) {
    if (path.find("/cache/LOCK") != std::string::npos) return "LOCK file";
    if (path.find("/cache/status.prom") != std::string::npos) return "status file";
    if (path.find("/volume_info.tmp") != std::string::npos) return "volume_info.tmp";
    if (path.find("/volume_info") != std::string::npos) return "volume_info";
    if (path.find("/migrate") != std::string::npos && path.find("/cache") != std::string::npos)
        return "migrate file";
    if (path.find(".temp") != std::string::npos) return "segment .temp";
    if (path.find("/recycle") != std::string::npos) return "recycle";
    if (path.find("-segment-") != std::string::npos) {
        std::string kind = path.find("/keep/") != std::string::npos ? "override" : "segment";
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && path.find("-segment-", slash) == std::string::npos)
            return kind + " dir";
        if (path.find("-segment-", slash) != std::string::npos &&
            path.find_first_not_of("x", path.find("-segment-", slash) + 10) != std::string::npos &&
            path.size() > slash + 45)
            return kind + " copy temp";
        return kind;
    }
    if (path.find("/cache") != std::string::npos) return "cache dir";
    if (path.find("/vol") != std::string::npos) return "volume dir";
    return "other";
}

// The watched calls the driver listed, one a line: name, occurrence, path,
// detail (an open's flags, an fcntl's command), bytes asked for.
std::vector<Call> callsListed(const std::string& listFile) {
    std::ifstream in(listFile);
    std::vector<Call> calls;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string one; std::getline(fields, one, '\t');) f.push_back(one);
        if (f.size() < 5) continue;
        Call c;
        c.name = f[0];
        c.occurrence = std::atoi(f[1].c_str());
        c.path = f[2];
        c.detail = f[3];
        c.bytes = std::atoll(f[4].c_str());
        // An open's flags name its row ("openat segment O_RDWR").
        const bool open = c.name == "openat" || c.name == "openat2";
        c.label = c.name + " " + kindOf(c.path) + (open ? c.detail : "");
        calls.push_back(c);
    }
    return calls;
}

// The kind of transfer a call is ("pread" for pread64...), or "" for none.
std::string transferKind(const std::string& name) {
    if (name == "read" || name == "write" || name == "pwritev") return name;
    if (name == "pread64") return "pread";
    if (name == "pwrite64") return "pwrite";
    return "";
}

// The result an operation is specified to give for a failure at a call site,
// where that is not the failing call's own errno: a migrate record that cannot
// be made (the root's open, the removal of an old temporary file, its creation)
// is answered with EINVAL (its log names the errno). Its write, sync, rename
// and the root's sync answer the errno met.
std::string specifiedResult(const std::string& op, const std::string& label,
                            const std::string& err) {
    if (op == "migrate" &&
        (label == "openat migrate file O_CREAT" || label == "unlinkat migrate file" ||
         label == "openat cache dir O_DIRECTORY"))
        return "EINVAL";
    return err;
}

std::vector<std::string> errorsFor(const std::string& name, const std::string& label) {
    static const std::set<std::string> transfers = {"read",  "write",  "pread64", "pwrite64",
                                                    "readv", "writev", "preadv",  "pwritev"};
    static const std::set<std::string> growing = {
        "write",     "pwrite64",  "writev", "pwritev",         "ftruncate", "fallocate",
        "fsync",     "fdatasync", "mkdir",  "mkdirat",         "rename",    "renameat",
        "renameat2", "link",      "linkat", "copy_file_range", "sendfile"};
    std::vector<std::string> errs = {"EIO"};
    if (growing.count(name) || label.find("O_CREAT") != std::string::npos) errs.push_back("ENOSPC");
    if (transfers.count(name) ||
        ((name == "openat" || name == "openat2") && label.find("O_DIRECTORY") == std::string::npos))
        errs.push_back("EINTR");
    return errs;
}

const char* const kLookBeforeMkdir =
    "createDir's look before its mkdir: a failed stat reads as absent, and the mkdir after it "
    "decides";

// Call sites whose failure the operation may swallow, and why. Matched against
// the start of a call site's label.
const std::vector<std::pair<std::string, std::string>>& toleratedSites() {
    static const std::vector<std::pair<std::string, std::string>> sites = {
        {"close ",
         "the close of a descriptor whose changes all succeeded is not examined: a "
         "local file system holds nothing back at close"},
        {"statfs volume dir",
         "a volume whose file system cannot be measured takes no new "
         "segment: the creation goes elsewhere or finds no room (ENOSPC)"},
        {"faccessat2 cache dir",
         "init's look whether the root can be written only decides whether it says that "
         "nothing can be saved there"},
        {"newfstatat volume dir", kLookBeforeMkdir},
        {"newfstatat cache dir", kLookBeforeMkdir},
        {"newfstatat recycle", kLookBeforeMkdir},
        {"openat segment O_CREAT",
         "the first create is retried once after the directory is "
         "made again; failing both opens is a separate run"},
        {"openat segment .temp O_CREAT",
         "the first create is retried once after the directory is "
         "made again; failing both opens is a separate run"},
        {"openat override O_CREAT",
         "the first create is retried once after the directory is "
         "made again"},
        {"renameat2 segment .temp",
         "an exchange that fails falls back to a plain rename over "
         "the old file"},
        {"getdents64",
         "the start-up rescan is best-effort: an unreadable directory leaves its "
         "segments out of the LRU index, on disk and readable"},
        {"statx segment",
         "the start-up rescan's look at a file's size, which tells a file too short for a "
         "header from a segment, is best-effort: a file it cannot look at enters the LRU "
         "index as before"},
        {"openat volume dir O_DIRECTORY", "the start-up rescan is best-effort (as above)"},
        {"openat recycle O_DIRECTORY", "the start-up rescan is best-effort (as above)"},
        {"mkdirat recycle", "the recycle directory is made again by the first recycling delete"},
        {"pread64 LOCK file",
         "how LOCK's last holder stopped, and its pid, are read for a decision that only "
         "costs time when wrong: an unreadable LOCK reads as an unclean stop (the volumes are "
         "walked for leftovers)"},
        {"openat status file",
         "the status file is for monitoring: a failed write is logged, the old version "
         "stays, and the next interval writes it again"},
        {"write status file", "the status file is for monitoring (as above)"},
        {"openat cache dir O_PATH", "the status file is for monitoring (as above): its directory"},
        {"renameat status file", "the status file is for monitoring (as above)"},
        {"unlinkat status file", "the status file is for monitoring (as above)"},
    };
    return sites;
}

std::string toleranceOf(const std::string& label) {
    for (const auto& t : toleratedSites()) {
        if (label.rfind(t.first, 0) == 0) return t.second;
    }
    return "";
}

// Faults found and not yet mended: shown as "OPEN" in the table and printed by
// every run, but not failed, so that the suite stays usable until they are.
// Each: operation prefix, call-site prefix, injected error.
struct OpenFault {
    const char* op;
    const char* site;
    const char* err;
    const char* what;
};
const std::vector<OpenFault>& openFaults() {
    static const std::vector<OpenFault> faults = {};
    return faults;
}

// Entries of the I/O layer's table that no operation's thread makes, and why;
// every other entry must have a row.
const std::vector<std::pair<std::string, std::string>>& unreachedEntries() {
    static const std::vector<std::pair<std::string, std::string>> entries = {
        {"syncfs",
         "made only by the end of a migration, which runs on the migrator's thread, not on the "
         "thread of the call that started it"},
        {"utimensat",
         "made only by a migration's copies and its move back (the copy keeps the source's "
         "time), on the migrator's threads"},
    };
    return entries;
}

// The committed FAULTS.md: its operations (columns) and, by call site, the
// cells.
struct CommittedTable {
    std::vector<std::string> ops;
    std::map<std::string, std::vector<std::string>> rows;
    std::string text;

    // The cell of site for op, "" when the table has no such row or column.
    std::string cell(const std::string& site, const std::string& op) const {
        auto row = rows.find(site);
        auto col = std::find(ops.begin(), ops.end(), op);
        if (row == rows.end() || col == ops.end()) return "";
        const size_t i = static_cast<size_t>(col - ops.begin());
        return i < row->second.size() ? row->second[i] : "";
    }
};

std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream parts(line);
    std::string part;
    std::getline(parts, part, '|');  // before the first bar
    while (std::getline(parts, part, '|')) {
        const size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
        cells.push_back(b == std::string::npos ? "" : part.substr(b, e - b + 1));
    }
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

const CommittedTable& committedTable() {
    static const CommittedTable table = [] {
        CommittedTable t;
        t.text = readAll(DC_FAULT_TABLE);
        std::istringstream lines(t.text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("| ", 0) != 0) continue;
            std::vector<std::string> cells = cellsOf(line);
            if (cells.empty()) continue;
            const std::string site = cells.front();
            cells.erase(cells.begin());
            if (site == "call site")
                t.ops = cells;
            else
                t.rows[site] = cells;
        }
        return t;
    }();
    return table;
}

const OpenFault* openFault(const std::string& op, const std::string& label,
                           const std::string& err) {
    for (const OpenFault& f : openFaults()) {
        if (op.rfind(f.op, 0) == 0 && label.rfind(f.site, 0) == 0 && err == f.err) return &f;
    }
    return nullptr;
}

// What one operation's fault runs found: a cell per call site, and the faults.
struct OpResult {
    std::map<std::string, std::string> cells;  // label -> covered / tolerated
    std::vector<std::string> faults;
    std::vector<std::string> open;  // known faults, not failed
    int runs = 0;
};

void mark(OpResult& r, const std::string& label, const std::string& cell) {
    std::string& c = r.cells[label];
    if (c != "FAULT" && c != "OPEN" && c != "tolerated") c = cell;
}

// The checks every faulted run must pass, whatever the call: the driver
// finished, and nothing leaked. A close the injector fails has closed the
// descriptor first, as Linux does whatever close reports.
std::string leaks(const Run& run) {
    if (run.status != 0 || run.report.empty())
        return "driver exit " + std::to_string(run.status) + ": " + run.stderrText.substr(0, 400);
    if (field(run.report, "locks") != "") return "lock left held: " + field(run.report, "locks");
    const int fdBefore = std::atoi(field(run.report, "fdBefore").c_str());
    const int fdAfter = std::atoi(field(run.report, "fdAfter").c_str());
    if (fdAfter != fdBefore)
        return "descriptor leak: " + field(run.report, "fdBefore") + " -> " +
               field(run.report, "fdAfter");
    const std::string open = field(run.report, "openSegments");
    if (open != "0" && open != "-1") return "open-segment entries left: " + open;
    return "";
}

// Keys whose state may be anything after the operation failed: what a failed
// creation leaves of its own new segment stays, by design.
// An in-place write that fails part-way leaves the bytes it wrote: its target
// must read back, in whatever state. A write that copies to the nonprunable
// tree first may fail after the copy is in place.
bool unconstrained(const std::string& op, const std::string& key, const std::string& got) {
    if (op.rfind("createSegment", 0) == 0) return key.rfind("0004.", 0) == 0;
    const bool inPlace = op == "writeSections.overwrite" || op == "writeSections.growLast" ||
                         op == "writeSections.growLast.sync" || op == "writeSections.nonPrunable" ||
                         op == "writeSections.moveOnWrite";
    return inPlace && key.rfind("0001.", 0) == 0 && got.find("error") == std::string::npos;
}

std::string stateProblem(const std::string& op, const std::map<std::string, std::string>& got,
                         const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after, bool mustBeAfter) {
    if (got.empty()) return "no readback";
    for (const auto& kv : after) {
        auto it = got.find(kv.first);
        const std::string g = it == got.end() ? "?" : it->second;
        if (g == kv.second) continue;
        auto b = before.find(kv.first);
        if (!mustBeAfter && b != before.end() && g == b->second) continue;
        if (!mustBeAfter && unconstrained(op, kv.first, g)) continue;
        return kv.first + " reads back as " + g + " (before " +
               (b == before.end() ? "?" : b->second) + ", after " + kv.second + ")";
    }
    return "";
}

// states with each value's volume ("1/" in "1/2:...") left out, for a file
// that may lie on any one volume.
std::map<std::string, std::string> onAnyVolume(std::map<std::string, std::string> states) {
    for (auto& kv : states) {
        const size_t slash = kv.second.find('/');
        if (slash != std::string::npos && kv.second.find('+') == std::string::npos)
            kv.second.erase(0, slash + 1);
    }
    return states;
}

OpResult faultOperation(const std::string& op) {
    OpResult r;
    const Run idle = runDriver(op, Injection(), "--idle");
    const Run clean = listCalls(op);
    if (field(clean.report, "result") != "OK" || field(idle.report, "result") != "OK") {
        r.faults.push_back("the operation fails without a fault: " + clean.report +
                           clean.stderrText.substr(0, 400));
        return r;
    }
    const auto before = states(idle.report);
    const auto after = states(clean.report);
    const std::vector<Call> calls = callsListed(clean.calls);
    // An operation that touches no file (disableNewSegments when the table is not
    // written) has no call sites: its column is all n/a.

    std::vector<Call> cases = calls;
    for (const Call& call : calls) {
        // Both tries of a create that is retried once.
        if (call.label == "openat segment O_CREAT") {
            Call twice = call;
            twice.occurrence = -call.occurrence;
            twice.label += " twice";
            cases.push_back(twice);
        }
    }
    for (const Call& call : cases) {
        for (const std::string& err : errorsFor(call.name, call.label)) {
            if (call.occurrence < 0 && err == "EINTR") continue;
            const std::string inject =
                call.name + ":" + err + ":" +
                (call.occurrence > 0 ? std::to_string(call.occurrence)
                                     : std::to_string(-call.occurrence) + ".." +
                                           std::to_string(1 - call.occurrence));
            const Run run = failing(op, inject);
            ++r.runs;
            const std::string where =
                call.label + " #" + std::to_string(std::abs(call.occurrence)) + " " + err;
            const bool retried = err == "EINTR";
            std::string problem = leaks(run);
            const std::string result = field(run.report, "result");
            const auto got = states(run.report);
            if (problem.empty() && retried && result != "OK")
                problem = "an interrupted call is not retried: " + result;
            const std::string expected = specifiedResult(op, call.label, err);
            const bool tolerated = !toleranceOf(call.label).empty() && result != expected;
            if (problem.empty() && !retried && tolerated) mark(r, call.label, "tolerated");
            if (problem.empty() && !retried && result == "OK" && !tolerated)
                problem = "success despite the failure";
            if (problem.empty() && !retried && result != "OK" && !tolerated) {
                if (result != expected)
                    problem = "returns " + result + " for the injected " + err;
                else if (field(run.report, "errors") == "0" &&
                         !(err == "ENOSPC" && field(run.report, "warnings") != "0"))
                    problem = "the failure is not logged";
            }
            if (problem.empty()) {
                // A create that could not measure the volume it met first is
                // placed on the next one: the same segment, on another volume.
                const bool elsewhere = op.rfind("createSegment", 0) == 0 &&
                                       call.label.rfind("statfs volume dir", 0) == 0;
                problem = elsewhere
                              ? stateProblem(op, onAnyVolume(got), onAnyVolume(before),
                                             onAnyVolume(after), result == "OK")
                              : stateProblem(op, got, before, after, retried || result == "OK");
            }
            if (!problem.empty() && openFault(op, call.label, err)) {
                r.open.push_back(where + ": " + problem);
                mark(r, call.label, "OPEN");
            } else if (!problem.empty()) {
                r.faults.push_back(where + ": " + problem);
                mark(r, call.label, "FAULT");
            } else {
                mark(r, call.label, "covered");
            }
        }
    }

    // Short transfers: each must be continued.
    for (const Call& call : calls) {
        const std::string kind = transferKind(call.name);
        if (kind.empty() || call.bytes < 2) continue;
        const int n = call.occurrence;
        const std::string label = "short " + kind + " " + kindOf(call.path);
        Injection shorten;
        shorten.shorten = kind + ":" + std::to_string(n);
        const Run run = runDriver(op, shorten);
        ++r.runs;
        std::string problem = leaks(run);
        if (problem.empty() && field(run.report, "result") != "OK")
            problem = "a short transfer is not continued: " + field(run.report, "result") + " " +
                      field(run.report, "firstError");
        if (problem.empty()) problem = stateProblem(op, states(run.report), before, after, true);
        if (!problem.empty()) {
            r.faults.push_back(label + " #" + std::to_string(n) + ": " + problem);
            mark(r, label, "FAULT");
        } else {
            mark(r, label, "covered");
        }
    }
    return r;
}

const std::vector<std::string> kOperations = {"createSegment",
                                              "createSegment.sync",
                                              "createSegment.nonPrune",
                                              "writeSections.append",
                                              "writeSections.overwrite",
                                              "writeSections.growLast",
                                              "writeSections.growLast.sync",
                                              "writeSections.sync",
                                              "writeSections.moveOnWrite",
                                              "writeSections.nonPrunable",
                                              "readSections",
                                              "readSections.pinned",
                                              "writeSections.pinned",
                                              "readAllSections",
                                              "readCompleteSection",
                                              "getSectionSize",
                                              "truncateSection.shrink",
                                              "truncateSection.grow",
                                              "truncateSection.add",
                                              "deleteSegment.prunable",
                                              "deleteSegment.nonprunable",
                                              "deleteSegment.both",
                                              "deleteSegment.recycle",
                                              "markDirty.copy",
                                              "markDirty.move",
                                              "moveToPrunable",
                                              "replaceSegment",
                                              "copyOverrideSegment",
                                              "copyOverrideSegment.move",
                                              "syncSegment",
                                              "init",
                                              "addVolume",
                                              "removeVolume",
                                              "disableNewSegments",
                                              "migrate"};

std::string caseName(const std::string& op) {
    std::string n = op;
    std::replace(n.begin(), n.end(), '.', '_');
    return n;
}

}  // namespace

class Faults : public ::testing::TestWithParam<std::string> {};

// Every call the operation makes, failed in turn, and every transfer it makes,
// shortened in turn.
TEST_P(Faults, EveryCallSite) {
    const OpResult r = faultOperation(GetParam());
    printf("%s: %d fault runs\n", GetParam().c_str(), r.runs);
    for (const auto& cell : r.cells)
        printf("  %-40s %s\n", cell.first.c_str(), cell.second.c_str());
    for (const std::string& f : r.open) printf("  known open fault: %s\n", f.c_str());
    for (const std::string& f : r.faults) ADD_FAILURE() << GetParam() << ": " << f;
    // Every call site met has its row, with a cell for this operation: a call
    // that moved, or a new one, shows in the committed table.
    for (const auto& cell : r.cells) {
        const std::string committed = committedTable().cell(cell.first, GetParam());
        EXPECT_TRUE(!committed.empty() && committed != "n/a")
            << GetParam() << ": call site \"" << cell.first << "\" (" << cell.second
            << ") has no cell in tests/reliability/FAULTS.md; write it again with "
               "DC_FAULTS_WRITE_TABLE=1 test_reliability_faults --gtest_filter='FaultsTable.*'";
    }
}

// Every entry of the I/O layer's table is exercised by a row of FAULTS.md, or
// its note there says why none can be.
TEST(FaultsTable, EveryEntryOfTheLayerHasARowOrANote) {
    const std::string list = scratch().fresh() + ".entries";
    ASSERT_EQ(0, runProgram({DC_FAULT_DRIVER, "--entries"}, {}, list));
    std::istringstream names(readAll(list));
    int entries = 0;
    for (std::string name; std::getline(names, name);) {
        ++entries;
        bool row = false;
        for (const auto& r : committedTable().rows) row = row || r.first.rfind(name + " ", 0) == 0;
        const bool noted = committedTable().text.find("- `" + name + "`: ") != std::string::npos &&
                           std::any_of(unreachedEntries().begin(), unreachedEntries().end(),
                                       [&](const std::pair<std::string, std::string>& u) {
                                           return u.first == name;
                                       });
        EXPECT_TRUE(row || noted) << "the table's entry " << name
                                  << " has no row in tests/reliability/FAULTS.md and no note";
    }
    EXPECT_GT(entries, 20);
}

// The positional readers keep O_NONBLOCK on their regular files, which local
// file systems ignore; a read that says it would block anyway (a file system
// that honours it) clears the flag and is made again, so the reader succeeds.
TEST(FaultsEagain, PositionalReadersReadAgainBlocking) {
    for (const std::string op :
         {"readSections", "readSections.pinned", "readCompleteSection", "getSectionSize"}) {
        const ::Run clean = listCalls(op);
        ASSERT_EQ("OK", field(clean.report, "result")) << op << ": " << clean.stderrText;
        int reads = 0;
        for (const Call& call : callsListed(clean.calls)) {
            if (call.name != "pread64") continue;
            ++reads;
            Injection inject;
            inject.list = true;
            inject.fail = "pread64:EAGAIN:" + std::to_string(call.occurrence);
            const ::Run run = runDriver(op, inject);
            const std::string where =
                op + ", " + call.label + " #" + std::to_string(call.occurrence) + ": ";
            EXPECT_EQ("", leaks(run)) << where;
            EXPECT_EQ("OK", field(run.report, "result")) << where << run.report;
            bool cleared = false;
            for (const Call& after : callsListed(run.calls))
                cleared = cleared || (after.name == "fcntl" && after.detail == "F_SETFL blocking");
            EXPECT_TRUE(cleared) << where << "O_NONBLOCK was not cleared";
        }
        EXPECT_GT(reads, 0) << op << " made no positional read";
    }
}

// A synced create whose fsync fails places the partial file; when that
// rename fails too, the file is removed, and its bytes leave the used-space
// figure with it.
TEST(FaultsCounting, ACreateWhoseSyncAndPlacementFailGivesItsBytesBack) {
    const ::Run clean = listCalls("createSegment.sync");
    ASSERT_EQ("OK", field(clean.report, "result")) << clean.stderrText;
    int fsyncAt = 0, renameAt = 0;
    std::string renameCall;
    for (const Call& call : callsListed(clean.calls)) {
        if (call.label == "fsync segment .temp") fsyncAt = call.occurrence;
        if (call.label.rfind("renameat", 0) == 0 && call.label.find(".temp") != std::string::npos) {
            renameAt = call.occurrence;
            renameCall = call.name;
        }
    }
    ASSERT_NE(0, fsyncAt);
    ASSERT_NE(0, renameAt);
    const ::Run run =
        failing("createSegment.sync", "fsync:EIO:" + std::to_string(fsyncAt) + ";" + renameCall +
                                          ":EIO:" + std::to_string(renameAt));
    EXPECT_EQ("", leaks(run));
    EXPECT_EQ("EIO", field(run.report, "result")) << run.report;
    EXPECT_EQ(field(run.report, "usedBefore"), field(run.report, "usedAfter")) << run.report;
}

// Writes the table of call sites by operations to FAULTS.md, running every
// operation at once. Only when asked (DC_FAULTS_WRITE_TABLE=1), since the cases
// above already run each operation in the normal suite.
TEST(FaultsTable, Write) {
    if (!getenv("DC_FAULTS_WRITE_TABLE")) GTEST_SKIP() << "set DC_FAULTS_WRITE_TABLE=1 to write it";
    std::vector<OpResult> results(kOperations.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < kOperations.size(); ++i)
        workers.emplace_back([&results, i] { results[i] = faultOperation(kOperations[i]); });
    for (std::thread& t : workers) t.join();
    std::set<std::string> rows;
    for (const OpResult& r : results)
        for (const auto& c : r.cells) rows.insert(c.first);
    std::ostringstream md;
    md << "# Fault injection: call sites by operation\n\n"
       << "Generated by `DC_FAULTS_WRITE_TABLE=1 test_reliability_faults "
          "--gtest_filter=FaultsTable.*`, from the I/O layer's table of system calls: each call "
          "an operation makes on its thread is "
          "failed with EIO, ENOSPC where it can run out of room and EINTR where it can be "
          "interrupted (which must be retried); each read and write is also shortened (which "
          "must be continued). covered: error returned and logged, nothing leaked, every segment "
          "reads back as before or after; tolerated: the failure is swallowed by design (reasons "
          "below), everything still reads back; OPEN: a known fault not yet mended; n/a: the "
          "operation makes no such call.\n\n| call site |";
    for (const std::string& op : kOperations) md << " " << op << " |";
    md << "\n|---|";
    for (size_t i = 0; i < kOperations.size(); ++i) md << "---|";
    md << "\n";
    for (const std::string& row : rows) {
        md << "| " << row << " |";
        for (const OpResult& r : results) {
            auto it = r.cells.find(row);
            md << " " << (it == r.cells.end() ? "n/a" : it->second) << " |";
        }
        md << "\n";
    }
    md << "\n## Tolerated\n\n";
    for (const auto& t : toleratedSites()) md << "- `" << t.first << "`: " << t.second << "\n";
    md << "\n## Entries of the table no row exercises\n\n";
    for (const auto& u : unreachedEntries()) md << "- `" << u.first << "`: " << u.second << "\n";
    md << "\n## Open faults\n\n";
    for (const OpenFault& f : openFaults())
        md << "- `" << f.site << "` " << f.err << (f.op[0] ? std::string(" in ") + f.op : "")
           << ": " << f.what << "\n";
    std::ofstream(DC_FAULT_TABLE) << md.str();
    printf("%s", md.str().c_str());
    for (size_t i = 0; i < results.size(); ++i)
        for (const std::string& f : results[i].faults) ADD_FAILURE() << kOperations[i] << ": " << f;
}

INSTANTIATE_TEST_SUITE_P(Operations, Faults, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<std::string>& paramInfo) {
                             return caseName(paramInfo.param);
                         });
