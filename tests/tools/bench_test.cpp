// Tests of `dcache bench`, run as a child process: short runs in both pruning
// modes on the embedded default (the pruner or the LRU eviction really deletes,
// and the temporary volumes are gone afterwards), runs on given volumes that
// keep what they held and nothing of the run, a Ctrl-C that still reports and
// cleans up, and arguments that cannot run.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "tools/dcacheRun.h"

extern char** environ;

namespace {

using dctest::ToolRun;

using dctest::dcache;

using dctest::has;
using dctest::Json;
using dctest::jsonOf;

// Names in dir (its scratch directories, say); "." and ".." left out.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

std::string tmpDir() {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

bool mountedBelow(const std::string& dir) {
    return has(dctest::readFile("/proc/self/mounts"), " " + dir + "/");
}

const char* const kOps[] = {"create",      "write.inplace", "write.append",
                            "read.window", "read.all",      "read.section",
                            "truncate",    "delete",        "markDirty"};
// The same operations as the JSON report keys them: plain snake_case.
const char* const kJsonOps[] = {"create",      "write_inplace", "write_append",
                                "read_window", "read_all",      "read_section",
                                "truncate",    "delete",        "mark_dirty"};

// Small tmpfs volumes fill within a fraction of the run, so that pruning (or
// eviction) must happen; a fixed count keeps the run short on a loaded host.
TEST(BenchCommand, EachPruningModeDeletesThroughTheCallbackAndReportsEveryOperation) {
    for (const std::string mode : {"random", "lru"}) {
        SCOPED_TRACE(mode);
        ToolRun run = dcache({"bench", "--pruning", mode, "--ops", "20000", "--threads", "4",
                              "--volume-size", "8m", "--json"});
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_EQ(run.err, "");  // no progress line on a pipe
        const Json report = jsonOf(run);
        for (const char* op : kJsonOps) {
            const Json& o = report["operations"][op];
            EXPECT_TRUE(o.contains("p99_ns") && o.contains("p999_ns") && o.contains("errors"))
                << op;
        }
        EXPECT_EQ(sizeof(kJsonOps) / sizeof(kJsonOps[0]), report["operations"].size());
        EXPECT_TRUE(report["counters"].contains("num_pruned")) << report["counters"].dump();
        EXPECT_TRUE(report["status"].contains("used_cache")) << report["status"].dump();
        EXPECT_TRUE(report["status"].contains("lru_entries_cur"));
        EXPECT_EQ(mode, report["status"]["pruning_mode"]);
        EXPECT_EQ(20000, report["ops"]);
        EXPECT_EQ(0, report["unexpected_errors"]);
        if (report["volumes"][0]["tmpfs"] == true) {
            EXPECT_GT(report["pruned_by_callback"], 0) << run.out;
        }
    }
    EXPECT_TRUE(namesIn(tmpDir()).empty());
}

TEST(BenchCommand, TheTextReportHasATableAndBothMaps) {
    ToolRun run = dcache({"bench", "--duration", "1", "--threads", "2", "--volume-size", "8m"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const char* op : kOps) EXPECT_TRUE(has(run.out, std::string("\n") + op + " ")) << op;
    for (const char* line : {"operation ", "p99.9", "\ncache status\n", "\ncache counters\n",
                             "  DC.PruningMode ", "  DC.numPruned ", "\ntotal: "})
        EXPECT_TRUE(has(run.out, line)) << line;
    EXPECT_TRUE(namesIn(tmpDir()).empty());
}

// The run works in its own top-level directory of each given volume and removes
// it, and the recycle directory it made, at the end; what was there stays.
TEST(BenchCommand, GivenVolumesKeepWhatTheyHeldAndNothingOfTheRun) {
    dctest::TempDir dir("dcbenchvol");
    const std::string v1 = dir.sub("v1"), v2 = dir.sub("v2"), root = dir.sub("root");
    dctest::writeFile(v1 + "/objects/ab/cd/kept", "host data");
    dctest::writeFile(v1 + "/recycle/old", "recycled");
    ASSERT_EQ(mkdir(v2.c_str(), 0755), 0);
    for (const std::string mode : {"random", "lru"}) {
        ToolRun run = dcache({"bench", "--pruning", mode, "--ops", "3000", "--threads", "3",
                              "--volume", v1, "--volume", v2, "--root", root, "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const Json report = jsonOf(run);
        EXPECT_EQ(v2, report["volumes"][1]["path"]) << run.out;
        EXPECT_GT(report["bytes_written"], 0);
        EXPECT_EQ(namesIn(v1), (std::vector<std::string>{"objects", "recycle"})) << mode;
        EXPECT_EQ(dctest::readFile(v1 + "/objects/ab/cd/kept"), "host data");
        EXPECT_EQ(dctest::readFile(v1 + "/recycle/old"), "recycled");
        EXPECT_TRUE(namesIn(v2).empty()) << mode;
        EXPECT_FALSE(dctest::exists(root)) << mode;
    }
}

// SIGINT ends a long run early: the report still comes (marked interrupted),
// and the temporary volumes are unmounted and removed. So do SIGTERM, SIGHUP
// (the terminal closed) and SIGQUIT.
class BenchSignal : public ::testing::TestWithParam<int> {};

TEST_P(BenchSignal, EndsTheRunWithAReportAndRemovesTheTemporaryVolumes) {
    const std::string out = tmpDir() + "/bench-int.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {DC_DCACHE_BIN,   "bench",     "--duration",
                                     "120",           "--threads", "2",
                                     "--volume-size", "8m",        "--json"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t pid = 0;
    const dctest::DefaultSignals signals;
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, signals.get(), args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Running once its volumes exist; the workers start right after.
    const bool started = dctest::waitUntil([] {
        for (const std::string& n : namesIn(tmpDir()))
            if (dctest::exists(tmpDir() + "/" + n + "/root")) return true;
        return false;
    });
    if (started) usleep(300 * 1000);
    kill(pid, GetParam());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::string report = dctest::readFile(out);
    unlink(out.c_str());
    const Json parsed = jsonOf(ToolRun{0, report, ""});
    // A kind that was tried and never succeeded before the signal exits 1.
    EXPECT_EQ(WEXITSTATUS(status), parsed["failed_kinds"].empty() ? 0 : 1) << report;
    EXPECT_EQ(true, parsed["interrupted"]) << report;
    EXPECT_LT(parsed["seconds"], 60);
    EXPECT_TRUE(namesIn(tmpDir()).empty());
    EXPECT_FALSE(mountedBelow(tmpDir()));
}

INSTANTIATE_TEST_SUITE_P(Signals, BenchSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& paramInfo) {
                             return std::string(sigabbrev_np(paramInfo.param));
                         });

TEST(BenchCommand, BadArgumentsExitWithTwoAndOneLine) {
    dctest::TempDir dir("dcbenchbad");
    dctest::writeFile(dir.sub("root/migrate"), "1\n/a\n/b\n");
    const std::vector<std::vector<std::string>> cases = {
        {"--mix", "read:5,explode:1"},
        {"--mix", "read:0"},
        {"--threads", "0"},
        {"--segment-size", "4q"},
        {"--section-size", "0"},
        {"--low", "90", "--high", "80"},
        {"--pruning", "fifo"},
        {"--volume", dir.sub("absent")},
        {"--root", dir.sub("root")},  // a migration is recorded there
        {"--duration", "-1"},
        {"--keep", dir.sub("kept"), "--root", dir.sub("other")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"bench"};
        args.insert(args.end(), c.begin(), c.end());
        ToolRun run = dcache(args);
        EXPECT_EQ(run.status, 2) << c[0] << " " << c[1];
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(has(run.err, "dcache: ") && run.err.find('\n') == run.err.size() - 1)
            << run.err;
    }
    EXPECT_EQ(dctest::readFile(dir.sub("root/migrate")), "1\n/a\n/b\n");
    EXPECT_TRUE(namesIn(tmpDir()).size() == 1);  // dir itself only
}

TEST(BenchCommand, ARootInUseIsRefused) {
    dctest::CacheHarness h(1);
    ASSERT_FALSE(h.init(ObjectStore::PRUNING_LRU).IsError());
    const std::string before = dctest::readFile(h.cacheDir + "/" + ObjectStore::VOLUME_INFO_FNAME);
    ToolRun run = dcache({"bench", "--root", h.cacheDir, "--volume", h.volumes[0], "--ops", "10"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "dcache: " + h.cacheDir + " is in use by process " + std::to_string(getpid()) +
                  " (a running cache holds its LOCK); a benchmark needs a root of its own\n");
    EXPECT_EQ(before, dctest::readFile(h.cacheDir + "/" + ObjectStore::VOLUME_INFO_FNAME));
}

// With volumes that cannot hold one segment every create fails: the run
// measured nothing of it, says so and exits 1 (it used to report a rate).
TEST(BenchCommand, AKindOfOperationThatNeverSucceededFailsTheRun) {
    ToolRun run =
        dcache({"bench", "--ops", "200", "--threads", "2", "--volume-size", "1k", "--json"});
    const Json report = jsonOf(run);
    if (report["volumes"][0]["tmpfs"] != true)
        GTEST_SKIP() << "needs tmpfs volumes of known size (root)";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(Json::array({"create"}), report["failed_kinds"]);
    EXPECT_EQ(0, report["operations"]["create"]["ok"]);
    EXPECT_EQ("dcache: no create succeeded in the run\n", run.err);
    ToolRun text = dcache({"bench", "--ops", "200", "--threads", "2", "--volume-size", "1k"});
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(has(text.out,
                    "\nFAILED: no create succeeded (ENOSPC 200): the run measured "
                    "nothing of it\n"))
        << text.out;
}

// The rates are over the measured window; the drain after it, in which the
// operations in flight end, is reported apart.
TEST(BenchCommand, TheWindowIsTheDurationAndTheDrainIsApart) {
    ToolRun run =
        dcache({"bench", "--duration", "1", "--threads", "2", "--volume-size", "8m", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json report = jsonOf(run);
    EXPECT_LE(report["seconds"].get<double>(), 1.0);
    EXPECT_GT(report["seconds"].get<double>(), 0.5);
    EXPECT_GE(report["drain_seconds"].get<double>(), 0.0);
    EXPECT_LE(report["ops_in_window"], report["ops"]);
    EXPECT_NEAR(report["ops_per_s"].get<double>(),
                report["ops_in_window"].get<double>() / report["seconds"].get<double>(), 1.0);
}

// --keep leaves the cache the run made, for stat, verify and inspect.
TEST(BenchCommand, KeepLeavesTheCacheForStatAndVerify) {
    dctest::TempDir dir("dcbenchkeep");
    const std::string keep = dir.sub("kept");
    ToolRun run = dcache({"bench", "--keep", keep, "--ops", "1500", "--threads", "2",
                          "--segment-size", "4k", "--section-size", "1k", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(keep, jsonOf(run)["kept"]);
    EXPECT_EQ((std::vector<std::string>{"LOCK", "status.prom", "volume_info"}), [&] {
        std::vector<std::string> names = namesIn(keep + "/root");
        std::sort(names.begin(), names.end());
        return names;
    }());
    ToolRun stat = dcache({"stat", "--json", keep + "/root"});
    EXPECT_EQ(stat.status, 0) << stat.err;
    const Json s = jsonOf(stat);
    EXPECT_EQ(3u, s["volumes"].size());
    EXPECT_GT(s["total"]["segments"], 0);
    EXPECT_EQ("stopped", s["live"]["state"]);
    ToolRun verify = dcache({"verify", keep + "/root"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

    ToolRun again = dcache({"bench", "--keep", keep, "--ops", "10"});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err,
              "dcache: " + keep + ": not empty; --keep needs a new or empty directory\n");
}

// Without --threads a run has as many workers as the CPUs its affinity allows
// (at most 8), not the machine's cores: a run under taskset, or in a container
// given two CPUs, does not measure the scheduler.
TEST(BenchCommand, TheDefaultThreadsAreTheCpusTheProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(saved), &saved));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) cpus.push_back(c);
    for (size_t allowed : {size_t(1), size_t(2)}) {
        if (allowed > cpus.size()) continue;
        SCOPED_TRACE(allowed);
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &narrow);
        // The child inherits the test's affinity; the test gets its own back.
        ASSERT_EQ(0, sched_setaffinity(0, sizeof(narrow), &narrow));
        ToolRun run = dcache({"bench", "--ops", "200", "--volume-size", "8m", "--json"});
        ASSERT_EQ(0, sched_setaffinity(0, sizeof(saved), &saved));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(allowed, jsonOf(run)["threads"]);
    }
}

}  // namespace
