// Crash at every system call: each operation that changes files runs in a
// driver process under strace, once to record the calls between its two
// markers and then once per call, killed with SIGKILL as that call enters. A
// new cache in this process then opens the same root and must find every other
// segment as set up, the one under change as before or after the operation (or,
// for an in-place overwrite, with only the overwritten bytes mixed), every
// volume with its index, and nothing left behind that a later operation trips
// over. A SIGKILL loses no written data (the page cache survives the process),
// so this checks the order of the steps, not durability against power loss.
// One case per operation; each kill is a short process of its own.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "crashScenario.h"

extern char** environ;

namespace {

using namespace ObjectStore;
using namespace crashcase;
using dctest::errnoName;
using dctest::exists;
using dctest::guidFor;
using dctest::readFile;
using dctest::sectionOver;
using dctest::segmentPath;
using dctest::serialize;
using dctest::TempDir;
using dctest::writeSegmentFile;

// ---- files

void copyTree(const std::string& from, const std::string& to) {
    ASSERT_EQ(0, createDir(to)) << to;
    std::vector<std::string> names;
    ASSERT_EQ(0, readChildren(names, from)) << from;
    for (const std::string& name : names) {
        const std::string src = from + "/" + name, dst = to + "/" + name;
        struct stat st;
        ASSERT_EQ(0, lstat(src.c_str(), &st)) << src;
        if (S_ISDIR(st.st_mode)) {
            copyTree(src, dst);
        } else {
            dctest::writeFile(dst, readFile(src));
        }
    }
}

// Every regular file below dir, by path relative to root, with its bytes.
void collectFiles(const std::string& root, const std::string& rel,
                  std::map<std::string, std::string>& files) {
    std::vector<std::string> names;
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    if (readChildren(names, dir) != 0) return;
    for (const std::string& name : names) {
        const std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collectFiles(root, r, files);
        } else {
            files[r] = readFile(root + "/" + r);
        }
    }
}

std::map<std::string, std::string> filesUnder(const std::string& root) {
    std::map<std::string, std::string> files;
    collectFiles(root, "", files);
    return files;
}

// ---- running the driver under strace

// Both ends of a pipe, closed at the end.
struct Pipe {
    Pipe() { ok = ::pipe2(fd, O_CLOEXEC) == 0; }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end) {
        if (fd[end] >= 0) ::close(fd[end]);
        fd[end] = -1;
    }
    int fd[2] = {-1, -1};
    bool ok = false;
};

// Reads from fd until needle has come (true) or it ends or stays silent for
// half a minute (false).
bool waitForText(int fd, const std::string& needle) {
    std::string text;
    while (text.find(needle) == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, 30000);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A started process, killed and reaped if it is still there at the end.
class Child {
public:
    Child(std::vector<std::string> argv, int in, int out, int err) {
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const int fds[3] = {in, out, err};
        for (int target = 0; target < 3; ++target) {
            if (fds[target] >= 0) {
                posix_spawn_file_actions_adddup2(&actions, fds[target], target);
            } else {
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
            }
        }
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        wait();
    }
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // The wait status.
    int wait() {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
};

// How a traced run of the driver ended.
struct RunEnd {
    std::string failure;  // a step of the harness that failed, "" when none did
    bool killed = false;  // the driver died of SIGKILL
    int status = -1;      // its exit status, if it exited
    int signal = 0;       // the signal that ended it, if one did
};

// Starts the driver untraced, waits until its setup is done, attaches strace
// with options to it and lets it go on, then waits for both. strace counts a
// call per thread from its attachment, so the setup's calls do not count.
RunEnd runTraced(const std::vector<std::string>& driver, const std::vector<std::string>& options) {
    RunEnd end;
    Pipe toDriver, fromDriver, straceErr;
    if (!toDriver.ok || !fromDriver.ok || !straceErr.ok) {
        end.failure = "pipe";
        return end;
    }
    Child child(driver, toDriver.fd[0], fromDriver.fd[1], -1);
    toDriver.closeEnd(0);
    fromDriver.closeEnd(1);
    if (!child.started() || !waitForText(fromDriver.fd[0], "ready")) {
        end.failure = "the driver's setup";
        return end;
    }
    std::vector<std::string> argv = {"strace", "-f", "-p", std::to_string(child.pid())};
    argv.insert(argv.end(), options.begin(), options.end());
    Child strace(argv, -1, -1, straceErr.fd[1]);
    straceErr.closeEnd(1);
    // strace says so once the driver is seized and asked to stop, so the
    // driver's first call after the byte below is traced.
    if (!strace.started() || !waitForText(straceErr.fd[0], "attached")) {
        end.failure = "attaching strace";
        return end;
    }
    // EPIPE: the driver is gone before it was woken (a kill point that another
    // of its threads reached first); its wait status says how it ended.
    ssize_t woke;
    do {
        woke = ::write(toDriver.fd[1], "g", 1);
    } while (woke < 0 && errno == EINTR);
    if (woke != 1 && errno != EPIPE) {
        end.failure = std::string("waking the driver: ") + strerror(errno);
        return end;
    }
    const int status = child.wait();
    (void)strace.wait();
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

// A kill point: a call's name and its occurrence in a thread. strace counts
// injections per thread, from its attachment or the thread's start, so the kill
// comes at whichever thread first makes its n-th call of that name: points of
// different threads with the same name and count are one point.
struct KillPoint {
    std::string call;
    int occurrence;
};

// The calls from the begin marker (exclusive) to the end marker (inclusive: a
// kill there is a kill right after the operation's last call), once each. A
// point that the main thread (the trace's first) reached before the window
// cannot be hit inside it (only the driver's wait for the tracer comes before)
// and is counted in *unreachable instead.
std::vector<KillPoint> killPoints(const std::string& trace, int* unreachable) {
    std::vector<KillPoint> points;
    std::map<std::pair<std::string, std::string>, int> seen;  // (tid, call) -> count
    std::map<std::string, int> mainBefore;                    // call -> count before the window
    std::set<std::pair<std::string, int>> taken;
    std::istringstream in(trace);
    std::string line, mainTid;
    bool inside = false;
    *unreachable = 0;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string tid = line.substr(0, space);
        if (mainTid.empty()) mainTid = tid;
        const size_t start = line.find_first_not_of(' ', space);
        if (start == std::string::npos) continue;
        const std::string rest = line.substr(start);
        if (rest.empty() || rest[0] == '<' || rest[0] == '+' || rest[0] == '-') continue;
        const size_t paren = rest.find('(');
        if (paren == std::string::npos) continue;
        const std::string call = rest.substr(0, paren);
        const int n = ++seen[{tid, call}];
        if (!inside) {
            if (tid == mainTid) mainBefore[call] = n;
            inside = rest.find(kBeginMarker) != std::string::npos;
            continue;
        }
        if (n <= mainBefore[call]) {
            ++*unreachable;
        } else if (taken.insert({call, n}).second) {
            points.push_back({call, n});
        }
        if (rest.find(kEndMarker) != std::string::npos) break;
    }
    return points;
}

// ---- what a new cache finds

struct Found {
    std::map<std::string, std::string> segments;  // guid -> what each volume reads back
    std::map<std::string, Content> contents;      // guid -> content, where one volume has it
};

std::string readBack(DiskCache& cache, DiskCacheContext ctx, const std::string& guid,
                     Content* content) {
    std::vector<SectionV> all;
    CZoError e = cache.readAllSections(ctx, guid, all);
    if (e.IsError()) return errnoName(e);
    content->clear();
    for (const SectionV& s : all) {
        content->push_back({s.type, s.sub, std::string(s.data.begin(), s.data.end())});
    }
    return serialize(*content);
}

// Extra segments for a migration, in three trees, so that every worker copies
// several files and the copy is cut short at many places.
std::vector<StoredFile> filler(int count) {
    std::vector<StoredFile> files;
    const char* trees[] = {kTree, kPinTree, "aux"};
    for (int n = 0; n < count; ++n) {
        files.push_back({1, trees[n % 3], guidFor(100 + n), {{n % 6, n, bytes(64 + n, 60 + n)}}});
    }
    return files;
}

int g_filler = 0;  // filler segments of the running case

std::vector<std::string> guids() {
    std::vector<std::string> all = {target(), created()};
    for (const StoredFile& f : filler(g_filler)) all.push_back(f.guid);
    for (const StoredFile& f : bystanders()) {
        if (std::find(all.begin(), all.end(), f.guid) == all.end()) all.push_back(f.guid);
    }
    return all;
}

bool isAux(const std::string& guid) {
    for (const StoredFile& f : filler(g_filler)) {
        if (f.guid == guid) return f.tree == std::string("aux");
    }
    return false;
}

// A cache opened on a run's root as a restarted host would open it.
class Reopened {
public:
    Reopened(const Layout& layout, PruningMode mode) : cache(VOLUMES_PERSISTENT) {
        dctest::resetMigrationCalls();
        resumes = exists(layout.cacheDir + "/" + MIGRATE_FILE);
        initError = cache.init(layout.cacheDir, layout.volumes(), 90, 80, 95, 100,
                               dctest::recordMigration, mode);
        if (resumes && !initError.IsError()) {
            dctest::waitUntil([] { return !dctest::migrationCalls().empty(); });
        }
        ctx = dctest::makeContext(kTree, kPinTree);
        ctx.useNonPrunableDir = true;
        if (!initError.IsError()) initError = cache.registerContext(ctx);
    }
    ~Reopened() { cache.m_migrator.terminate(); }

    Found find() {
        Found found;
        for (const std::string& guid : guids()) {
            std::string text;
            for (VolIndex vol = 1; vol <= 2; ++vol) {
                DiskCacheContext c = ctx;
                if (isAux(guid)) c.dir = "aux";
                c.vol = vol;
                Content content;
                const std::string got = readBack(cache, c, guid, &content);
                if (got[0] == '[' || got.empty()) found.contents[guid] = content;
                text += "v" + std::to_string(vol) + ":" + got + " ";
            }
            found.segments[guid] = text;
        }
        return found;
    }
    std::map<VolIndex, std::string> table() {
        std::vector<Volume> stats;
        cache.getVolumeStats(stats);
        std::map<VolIndex, std::string> t;
        for (const Volume& v : stats) t[v.index] = v.path;
        return t;
    }

    DiskCache cache;
    DiskCacheContext ctx;
    CZoError initError;
    bool resumes = false;
};

// ---- the operations

struct CrashCase {
    const char* op;
    bool pinTarget;    // the setup gives the target an override copy
    bool partial;      // an in-place overwrite: a mix in the written window is allowed
    const char* guid;  // "target" or "created": the segment under change
    int filler;        // extra segments on volume 1
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.op; }

// A segment whose every section is a byte-wise mix of its before and after
// versions (lengths one or the other): only what the operation rewrote changed.
bool isMix(const Content& got, const Content& before, const Content& after) {
    if (got.size() != before.size() || got.size() != after.size()) return false;
    for (size_t j = 0; j < got.size(); ++j) {
        const RawSection &g = got[j], &b = before[j], &a = after[j];
        if (g.type != b.type || g.sub != b.sub || g.type != a.type || g.sub != a.sub) return false;
        if (g.data.size() != b.data.size() && g.data.size() != a.data.size()) return false;
        for (size_t i = 0; i < g.data.size(); ++i) {
            const bool asBefore = i < b.data.size() && g.data[i] == b.data[i];
            const bool asAfter = i < a.data.size() && g.data[i] == a.data[i];
            if (!asBefore && !asAfter) return false;
        }
    }
    return true;
}

// A leftover file's name with the guid and random suffixes taken out, so that
// the table lists kinds of leftovers.
std::string leftoverKind(std::string rel) {
    rel = rel.substr(rel.rfind('/') + 1);
    for (const std::string& g : guids()) {
        size_t at = rel.find(g);
        if (at != std::string::npos) rel.replace(at, g.size(), "<guid>");
    }
    size_t copy = rel.find(".copy.");
    if (copy != std::string::npos) rel = rel.substr(0, copy + 6) + "XXXXXX";
    return rel;
}

// Whether files holds every file of want as want has it, and none of the
// other state's files that want lacks.
bool sameFiles(const std::map<std::string, std::string>& files,
               const std::map<std::string, std::string>& want,
               const std::map<std::string, std::string>& other) {
    for (const auto& f : want) {
        auto it = files.find(f.first);
        if (it == files.end() || it->second != f.second) return false;
    }
    for (const auto& f : other) {
        if (!want.count(f.first) && files.count(f.first)) return false;
    }
    return true;
}

std::string sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

class CrashTest : public ::testing::TestWithParam<CrashCase> {
protected:
    CrashTest()
        : m_dir("dccrash"),
          m_mount(64 << 20),
          m_base(m_mount.mounted() ? m_mount.path() : m_dir.path()),
          m_layout(m_base + "/root"),
          m_template(m_base + "/template") {}

    void SetUp() override {
        if (::access("/usr/bin/strace", X_OK) != 0 && ::access("/bin/strace", X_OK) != 0) {
            GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
        }
        for (const std::string& d : {m_layout.root, m_layout.vol1, m_layout.vol2, m_layout.vol3})
            ASSERT_EQ(0, createDir(d));
        {
            DiskCache cache(VOLUMES_PERSISTENT);
            ASSERT_FALSE(cache
                             .init(m_layout.cacheDir, m_layout.volumes(), 90, 80, 95, 100, nullptr,
                                   PRUNING_LRU)
                             .IsError());
        }
        writeSegmentFile(segmentPath(m_layout.vol1, kTree, target()), targetContent());
        if (GetParam().pinTarget)
            writeSegmentFile(segmentPath(m_layout.vol1, kPinTree, target()), pinnedContent());
        g_filler = GetParam().filler;
        std::vector<StoredFile> files = bystanders();
        for (const StoredFile& f : filler(g_filler)) files.push_back(f);
        for (const StoredFile& f : files) {
            const std::string& vol = f.vol == 1 ? m_layout.vol1 : m_layout.vol2;
            writeSegmentFile(segmentPath(vol, f.tree, f.guid), f.content);
        }
        copyTree(m_layout.root, m_template);
    }

    void reset() {
        ASSERT_EQ(0, rmTree(m_layout.root));
        copyTree(m_template, m_layout.root);
    }

    std::vector<std::string> driverArgs() const {
        return {DC_CRASH_DRIVER, GetParam().op, m_layout.root};
    }

    // A later operation of the kind that was killed, on the reopened cache: it
    // must not trip over what the crash left.
    void followUp(Reopened& r, const Found& found, const Found& before, const std::string& changed);

    // The new caches' logs: absent files are logged as failures many times over.
    dctest::ScopedLogCapture m_quiet{-2};
    TempDir m_dir;
    // Only for speed: a migration syncs whole file systems, cheap on a tmpfs.
    // Where none can be mounted the runs go to the temporary directory.
    dctest::TmpfsMount m_mount;
    std::string m_base;
    Layout m_layout;
    std::string m_template;
};

std::vector<Section> sectionsOf(const Content& content) {
    std::vector<Section> sections;
    for (const RawSection& s : content) sections.push_back(sectionOver(s.type, s.sub, s.data));
    return sections;
}

void CrashTest::followUp(Reopened& r, const Found& found, const Found& before,
                         const std::string& changed) {
    const std::string op = GetParam().op;
    DiskCacheContext ctx = r.ctx;
    ctx.vol = 1;
    Content got;
    if (op == "create") {
        if (found.contents.count(created())) return;
        const Content content = createdContent();
        CZoError e =
            r.cache.createSegment(ctx, created(), sectionsOf(content), false, false, false);
        EXPECT_FALSE(e.IsError()) << "creating the guid again: " << e.AsString();
        EXPECT_EQ(serialize(content), readBack(r.cache, ctx, created(), &got));
    } else if (op == "replace") {
        const Content content = replacement();
        CZoError e = r.cache.replaceSegment(ctx, target(), sectionsOf(content));
        EXPECT_FALSE(e.IsError()) << "replacing again: " << e.AsString();
        EXPECT_EQ(serialize(content), readBack(r.cache, ctx, target(), &got));
    } else if (op == "migrate") {
        // A migration that the crash cut short before its record was written
        // (resumed ones ran in the reopening) runs again to the same place.
        if (r.resumes || r.table()[1] != m_layout.vol1) return;
        dctest::resetMigrationCalls();
        ASSERT_EQ(0, r.cache.m_migrator.migrate(1, m_layout.vol1, m_layout.dst));
        EXPECT_TRUE(dctest::waitUntil([] { return !dctest::migrationCalls().empty(); }));
        EXPECT_EQ(std::vector<std::string>{"0 " + m_layout.vol1 + " " + m_layout.dst},
                  dctest::migrationCalls());
        EXPECT_EQ(before.segments, r.find().segments);
    } else if (found.contents.count(changed)) {
        const std::string extra = bytes(33, 51);
        CZoError e = r.cache.writeSections(ctx, changed, {sectionOver(5, 0, extra)}, false,
                                           FORCE_DISK_LOC_NONE);
        EXPECT_FALSE(e.IsError()) << "appending to it: " << e.AsString();
        Content expected = found.contents.at(changed);
        expected.push_back({5, 0, extra});
        EXPECT_EQ(serialize(expected), readBack(r.cache, ctx, changed, &got));
    }
}

struct Tally {
    int points = 0, before = 0, after = 0, partial = 0, between = 0;
    int early = 0, unkilled = 0, unreachable = 0;
    std::set<std::string> leftovers;
};

// One end of the operation: the files under the root, volume_info, and what a
// new cache reads back.
struct End {
    std::map<std::string, std::string> files;
    std::string volumeInfo;  // its lines sorted
    Found found;
};

class CrashRun : public CrashTest {
protected:
    // The state at the root now, as a new cache in mode lru finds it.
    void observe(End& end) {
        end.files = filesUnder(m_layout.root);
        end.volumeInfo = sortedLines(readFile(m_layout.cacheDir + "/volume_info"));
        Reopened r(m_layout, PRUNING_LRU);
        ASSERT_FALSE(r.initError.IsError()) << r.initError.AsString();
        end.found = r.find();
    }

    // What a crash left before any new cache touches it: the other segments'
    // files byte for byte, volume_info whole, and the leftovers by kind.
    void checkFilesLeft(Tally& tally, std::map<std::string, std::string>& files) {
        files = filesUnder(m_layout.root);
        for (const auto& f : m_before.files) {
            const bool bystander =
                f.first.find(m_changed) == std::string::npos && f.first.rfind("vol", 0) == 0;
            if (!bystander) continue;
            auto it = files.find(f.first);
            EXPECT_TRUE(it != files.end() && it->second == f.second)
                << f.first << " is not as it was set up";
        }
        for (const auto& f : files) {
            if (!m_before.files.count(f.first) && !m_after.files.count(f.first))
                tally.leftovers.insert(leftoverKind(f.first));
        }
        const std::string info = sortedLines(readFile(m_layout.cacheDir + "/volume_info"));
        EXPECT_TRUE(info == m_before.volumeInfo || info == m_after.volumeInfo) << "volume_info:\n"
                                                                               << info;
    }

    // Counts the segment under change as before, after, partial or (where the
    // host sees no change at all) between, or fails.
    void classify(const Found& found, const std::map<std::string, std::string>& files,
                  Tally& tally) {
        for (const auto& s : found.segments) {
            if (s.first == m_changed) continue;
            EXPECT_EQ(m_before.found.segments.at(s.first), s.second) << s.first;
        }
        const std::string& got = found.segments.at(m_changed);
        const std::string& was = m_before.found.segments.at(m_changed);
        const std::string& will = m_after.found.segments.at(m_changed);
        if (was == will && got == was) {
            // A pin, a volume's table, a migration: the files tell how far it went.
            if (sameFiles(files, m_before.files, m_after.files)) {
                ++tally.before;
            } else if (sameFiles(files, m_after.files, m_before.files)) {
                ++tally.after;
            } else {
                ++tally.between;
            }
        } else if (got == was) {
            ++tally.before;
        } else if (got == will) {
            ++tally.after;
        } else if (GetParam().partial &&
                   isMix(found.contents.at(m_changed), m_before.found.contents.at(m_changed),
                         m_after.found.contents.at(m_changed))) {
            ++tally.partial;
        } else {
            ADD_FAILURE() << m_changed << " is neither as before nor as after:\n  found  " << got
                          << "\n  before " << was << "\n  after  " << will;
        }
    }

    // Kills the driver at point, then checks what a new cache (mode lru or
    // random) finds and that a later operation goes through.
    void killAndCheck(const KillPoint& point, PruningMode mode, Tally& tally) {
        reset();
        const RunEnd end = runTraced(
            driverArgs(),
            {"-o", m_trace, "-e", "trace=openat," + point.call, "-e",
             "inject=" + point.call + ":signal=SIGKILL:when=" + std::to_string(point.occurrence)});
        ASSERT_EQ("", end.failure);
        ++tally.points;
        if (!end.killed) {
            ++tally.unkilled;  // another interleaving of the workers ran past this point
        } else if (readFile(m_trace).find(kBeginMarker) == std::string::npos) {
            ++tally.early;  // killed before the window: the state is the setup's
        }
        std::map<std::string, std::string> files;
        checkFilesLeft(tally, files);

        Reopened r(m_layout, mode);
        ASSERT_FALSE(r.initError.IsError()) << r.initError.AsString();
        if (r.resumes) {
            EXPECT_EQ(std::vector<std::string>{"0 " + m_layout.vol1 + " " + m_layout.dst},
                      dctest::migrationCalls());
        }
        const Found found = r.find();
        classify(found, files, tally);
        auto table = r.table();
        EXPECT_TRUE(table[1] == m_layout.vol1 || table[1] == m_layout.dst) << table[1];
        EXPECT_EQ(m_layout.vol2, table[2]);
        followUp(r, found, m_before.found, m_changed);
    }

    std::string m_changed;
    std::string m_trace;
    End m_before, m_after;
};

TEST_P(CrashRun, EveryKillLeavesTheSegmentBeforeOrAfterAndAllElseAsItWas) {
    const CrashCase& c = GetParam();
    m_changed = std::string(c.guid) == "created" ? created() : target();
    m_trace = m_dir.sub("trace");
    observe(m_before);
    reset();

    // The recording run, whose end state is "after".
    const RunEnd end = runTraced(driverArgs(), {"-o", m_trace});
    if (end.failure == "attaching strace") {
        GTEST_SKIP() << "strace cannot attach to the driver here (ptrace is not permitted)";
    }
    ASSERT_EQ("", end.failure);
    ASSERT_EQ(0, end.status) << "the operation failed when no kill came (signal " << end.signal
                             << ")";
    Tally tally;
    const std::vector<KillPoint> points = killPoints(readFile(m_trace), &tally.unreachable);
    ASSERT_FALSE(points.empty()) << "no window between the markers in " << m_trace;
    observe(m_after);

    for (size_t k = 0; k < points.size(); ++k) {
        SCOPED_TRACE(std::string(c.op) + " killed at call " + std::to_string(k + 1) + " (" +
                     points[k].call + " #" + std::to_string(points[k].occurrence) + ")");
        killAndCheck(points[k], k % 2 == 0 ? PRUNING_LRU : PRUNING_RANDOM, tally);
        if (HasFatalFailure()) return;
    }

    std::string kinds;
    for (const std::string& l : tally.leftovers) kinds += (kinds.empty() ? "" : ", ") + l;
    // One row of the table the suite prints, a case at a time.
    printf(
        "crash table | %-15s | kill points %4d | before %4d | after %4d | partial %3d |"
        " between %3d | unreachable %3d | early %d | unkilled %d | leftovers: %s\n",
        c.op, tally.points, tally.before, tally.after, tally.partial, tally.between,
        tally.unreachable, tally.early, tally.unkilled, kinds.empty() ? "none" : kinds.c_str());
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashRun,
                         ::testing::Values(CrashCase{"append", false, false, "target", 0},
                                           CrashCase{"overwrite", false, true, "target", 0},
                                           CrashCase{"overwriteGrow", false, true, "target", 0},
                                           CrashCase{"truncateShrink", false, false, "target", 0},
                                           CrashCase{"truncateExtend", false, false, "target", 0},
                                           CrashCase{"truncateAdd", false, false, "target", 0},
                                           CrashCase{"create", false, false, "created", 0},
                                           CrashCase{"replace", false, false, "target", 0},
                                           CrashCase{"delete", true, false, "target", 0},
                                           CrashCase{"recycle", true, false, "target", 0},
                                           CrashCase{"markDirtyCopy", false, false, "target", 0},
                                           CrashCase{"markDirtyMove", false, false, "target", 0},
                                           CrashCase{"moveToPrunable", true, false, "target", 0},
                                           CrashCase{"addVolume", false, false, "target", 0},
                                           CrashCase{"removeVolume", false, false, "target", 0},
                                           CrashCase{"disableVolume", false, false, "target", 0},
                                           CrashCase{"initSave", false, false, "target", 0},
                                           CrashCase{"migrate", false, false, "target", 36}),
                         [](const ::testing::TestParamInfo<CrashCase>& paramInfo) {
                             return paramInfo.param.op;
                         });

}  // namespace

// A create writes its segment as "<guid>.temp" and renames it into place: the
// sweep spares that file while the guid is open, as it spares the segment, and
// removes it itself once it is only a leftover of a crash (it is no segment,
// and the host could not name it: such guids are refused).
TEST(CrashLeftovers, TheSweepSparesTheTemporaryFileOfAnOpenSegmentOnly) {
    dctest::CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCache& cache = *h.cache;
    std::vector<std::string> pruned;
    DiskCacheContext ctx = dctest::makeContext(
        kTree, "", [&](const std::string&, const std::string& path, const std::string&) {
            pruned.push_back(path);
            return true;
        });
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    const std::string guid = guidFor(7);
    const std::string temp = segmentPath(h.volumes[0], kTree, guid) + ".temp";
    writeSegmentFile(temp, {{0, 0, "x"}});
    cache.m_totalCacheUsed = cache.m_totalCache.value();  // over every watermark
    {
        AutoOpenSegment open(cache, guid);
        cache.m_pruner.pruneSegment(temp, guid + ".temp", kTree, ctx.prunerCallback);
        EXPECT_TRUE(pruned.empty()) << "the temporary file of an open segment was pruned";
    }
    EXPECT_TRUE(dctest::exists(temp));
    cache.m_pruner.pruneSegment(temp, guid + ".temp", kTree, ctx.prunerCallback);
    EXPECT_TRUE(pruned.empty()) << "a leftover was handed over as a segment";
    EXPECT_FALSE(dctest::exists(temp));
}
