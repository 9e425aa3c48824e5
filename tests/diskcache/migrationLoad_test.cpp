// Volume migration under load and across a crash: host threads create, write,
// read, replace and delete segments of a migrating volume while the workers
// copy it (once to the end, once terminated), and a child process killed with
// SIGKILL in mid-copy leaves a migration that the next init finishes. The child
// is this test binary, started again with a filter naming its child-only test.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

extern char** environ;

namespace {

using namespace ObjectStore;
using dctest::errnoName;
using dctest::exists;
using dctest::guidFor;
using dctest::makeContext;
using dctest::RawSection;
using dctest::readFile;
using dctest::recordMigration;
using dctest::ScopedLogCapture;
using dctest::sectionOver;
using dctest::segmentPath;
using dctest::serialize;
using dctest::statusValue;
using dctest::TempDir;
using dctest::waitUntil;

typedef std::vector<RawSection> Content;

std::vector<Section> sectionsOf(const Content& content) {
    std::vector<Section> sections;
    for (const RawSection& s : content) sections.push_back(sectionOver(s.type, s.sub, s.data));
    return sections;
}

// The segment as the cache reads it back, or "error <errno>".
std::string readBack(DiskCache& cache, const DiskCacheContext& ctx, const std::string& guid) {
    std::vector<SectionV> all;
    CZoError e = cache.readAllSections(ctx, guid, all);
    if (e.IsError()) return "error " + errnoName(e);
    Content got;
    for (const SectionV& s : all) {
        got.push_back({s.type, s.sub, std::string(s.data.begin(), s.data.end())});
    }
    return serialize(got);
}

// Regular files below dir (recursively), by path relative to dir.
void collectFiles(const std::string& dir, const std::string& rel,
                  std::map<std::string, std::string>& files, bool withBytes) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        const std::string sub = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collectFiles(path, sub, files, withBytes);
        } else if (S_ISREG(st.st_mode)) {
            files[sub] = withBytes ? readFile(path) : std::string();
        }
    }
}

std::map<std::string, std::string> filesUnder(const std::string& dir, bool withBytes = true) {
    std::map<std::string, std::string> files;
    collectFiles(dir, "", files, withBytes);
    return files;
}

std::string volumePath(DiskCache& cache, VolIndex vol) {
    KxCriticalSectionLock hold(cache.m_volumesLock);
    auto it = cache.m_volumes.find(vol);
    return it == cache.m_volumes.end() ? "<none>" : it->second.path;
}

// ---- host threads over a migrating volume

constexpr int kThreads = 4;
constexpr int kGuidsPerThread = 128;

// 16 KiB in two or three sections, different for every (n, version).
Content segmentContent(int n, int version) {
    auto bytes = [&](size_t size, int salt) {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(n * 31 + version * 7 + salt + i);
        return s;
    };
    if (version % 2 == 0) return {{0, n, bytes(1024, 1)}, {1, version, bytes(15 * 1024 - 32, 2)}};
    return {{0, n, bytes(1024, 1)}, {1, version, bytes(12 * 1024, 2)}, {2, 0, bytes(3008, 3)}};
}

// One host thread: owns the guids n with n % kThreads == id in context "h<id>",
// and keeps the last acknowledged bytes of each of them.
class HostThread {
public:
    struct Segment {
        bool present = false;
        VolIndex vol = 0;
        Content content;
    };

    HostThread(DiskCache& cache, int id) : m_cache(cache), m_id(id), m_random(id + 1) {
        m_ctx = makeContext("h" + std::to_string(id));
        for (int k = 0; k < kGuidsPerThread; ++k) {
            const int n = k * kThreads + id;
            m_guids.push_back(guidFor(n + 0x100));
            m_numbers.push_back(n);
        }
        m_model.resize(m_guids.size());
    }
    // Creates every segment, before the threads start.
    void populate() {
        for (size_t i = 0; i < m_guids.size(); ++i) create(i);
    }
    void run(const std::atomic<bool>& stop) {
        while (!stop && !m_failed) {
            step(std::uniform_int_distribution<size_t>(0, m_guids.size() - 1)(m_random));
            ++m_ops;
        }
    }
    bool failed() const { return m_failed; }
    uint64_t ops() const { return m_ops; }
    const std::vector<std::string>& failures() const { return m_failures; }
    const std::string& dir() const { return m_ctx.dir; }
    const std::vector<std::string>& guids() const { return m_guids; }
    const Segment& segment(size_t i) const { return m_model[i]; }
    DiskCacheContext context(size_t i) const {
        DiskCacheContext c = m_ctx;
        c.vol = m_model[i].vol;
        return c;
    }

private:
    void step(size_t i) {
        if (!m_model[i].present) return create(i);
        const int choice = std::uniform_int_distribution<int>(0, 99)(m_random);
        if (choice < 45) return write(i);
        if (choice < 75) return verify(i);
        if (choice < 87) return replace(i);
        return remove(i);
    }
    void create(size_t i) {
        Segment& s = m_model[i];
        Content content = segmentContent(m_numbers[i], ++m_version);
        DiskCacheContext c = m_ctx;
        if (check(m_cache.createSegment(c, m_guids[i], sectionsOf(content), false, false, false),
                  "create", i)) {
            s.present = true;
            s.vol = c.vol;
            s.content = content;
        }
    }
    // Overwrites a window of one section in place, the last one or an earlier one
    // (whose transfer runs with the segment lock let go).
    void write(size_t i) {
        Segment& s = m_model[i];
        const size_t which =
            std::uniform_int_distribution<size_t>(0, s.content.size() - 1)(m_random);
        std::string& data = s.content[which].data;
        const size_t len =
            std::uniform_int_distribution<size_t>(1, std::min<size_t>(2048, data.size()))(m_random);
        const size_t off = std::uniform_int_distribution<size_t>(0, data.size() - len)(m_random);
        const std::string bytes(len, static_cast<char>('A' + m_ops % 26));
        std::vector<Section> sections = {
            sectionOver(s.content[which].type, s.content[which].sub, bytes, off)};
        if (check(
                m_cache.writeSections(context(i), m_guids[i], sections, false, FORCE_DISK_LOC_NONE),
                "write", i)) {
            data.replace(off, len, bytes);
        }
    }
    void verify(size_t i) {
        if (serialize(m_model[i].content) != readBack(m_cache, context(i), m_guids[i])) {
            fail("read back other bytes", i);
        }
    }
    void replace(size_t i) {
        Content content = segmentContent(m_numbers[i], ++m_version);
        if (check(m_cache.replaceSegment(context(i), m_guids[i], sectionsOf(content)), "replace",
                  i)) {
            m_model[i].content = content;
        }
    }
    void remove(size_t i) {
        if (check(m_cache.deleteSegment(context(i), m_guids[i], false, false, RECYCLE_NO), "delete",
                  i)) {
            m_model[i].present = false;
        }
    }
    bool check(const CZoError& e, const char* op, size_t i) {
        if (e.IsError()) fail(std::string(op) + ": " + e.AsString(), i);
        return !e.IsError();
    }
    void fail(const std::string& what, size_t i) {
        m_failures.push_back(m_guids[i] + " (op " + std::to_string(m_ops) + ") " + what);
        m_failed = true;
    }

    DiskCache& m_cache;
    int m_id;
    std::mt19937 m_random;
    DiskCacheContext m_ctx;
    std::vector<std::string> m_guids;
    std::vector<int> m_numbers;
    std::vector<Segment> m_model;
    std::atomic<uint64_t> m_ops{0};
    int m_version = 0;
    std::vector<std::string> m_failures;  // written by the thread, read after the join
    std::atomic<bool> m_failed{false};    // m_failures is not empty
};

// Two volumes, vol1 migrating to new1; four host threads over both.
class MigrationLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dctest::resetMigrationCalls();
        ASSERT_EQ(0, createDir(src));
        ASSERT_EQ(0, createDir(other));
        ASSERT_EQ(0, createDir(dst));
        cache.reset(new DiskCache(VOLUMES_PERSISTENT));
        CZoError e = cache->init(root.sub("cache"), {src, other}, 90, 80, 95, 100000,
                                 recordMigration, PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        for (int id = 0; id < kThreads; ++id) {
            hosts.emplace_back(new HostThread(*cache, id));
            hosts.back()->populate();
        }
    }
    uint64_t ops() {
        uint64_t n = 0;
        for (auto& h : hosts) n += h->ops();
        return n;
    }
    // Runs the host threads around body, until each has done `after` more
    // operations once body returned.
    void underLoad(const std::function<void()>& body, uint64_t after = 400) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (auto& h : hosts) threads.emplace_back([&, host = h.get()] { host->run(stop); });
        auto failed = [&] {
            for (auto& h : hosts) {
                if (h->failed()) return true;
            }
            return false;
        };
        EXPECT_TRUE(waitUntil([&] { return ops() >= 400 || failed(); }));
        body();
        const uint64_t mark = ops();
        EXPECT_TRUE(waitUntil([&] { return ops() >= mark + after * kThreads || failed(); }));
        stop = true;
        for (std::thread& t : threads) t.join();
        for (auto& h : hosts) {
            for (const std::string& f : h->failures()) ADD_FAILURE() << f;
        }
        // A terminated migration reports its end as an error; nothing else may fail.
        for (const auto& m : log->messages()) {
            if (m.level == -1 && m.text != "Error: Migration error detected (4), migration aborted")
                ADD_FAILURE() << "logged: " << m.text;
        }
    }
    // Every segment a host created or wrote reads back with its last bytes;
    // every deleted one is gone, with no file left at dst.
    void expectHostsKept() {
        uint64_t live = 0;
        for (auto& h : hosts) {
            for (size_t i = 0; i < h->guids().size(); ++i) {
                const HostThread::Segment& s = h->segment(i);
                const std::string& guid = h->guids()[i];
                const DiskCacheContext c = h->context(i);
                const std::string atDst = segmentPath(dst, h->dir(), guid);
                if (s.present) {
                    ++live;
                    EXPECT_TRUE(serialize(s.content) == readBack(*cache, c, guid))
                        << guid << " on volume " << s.vol;
                } else {
                    EXPECT_FALSE(cache->doesSegmentExist(c, guid)) << guid;
                    EXPECT_FALSE(exists(atDst)) << atDst;
                }
            }
        }
        EXPECT_EQ(std::to_string(live), statusValue(*cache, "DC.SegmentsInCache"));
    }
    // Waits for one more callback, then joins the workers.
    void waitForCallback(size_t n) {
        EXPECT_TRUE(waitUntil([&] { return dctest::migrationCalls().size() >= n; })) << log->dump();
        cache->m_migrator.terminate();
    }
    std::string callFor(int error) { return std::to_string(error) + " " + src + " " + dst; }

    TempDir root{"dcload"};
    const std::string src = root.sub("vol1");
    const std::string other = root.sub("vol2");
    const std::string dst = root.sub("new1");
    ScopedLogCapture log{3};
    std::unique_ptr<DiskCache> cache;
    std::vector<std::unique_ptr<HostThread>> hosts;
};

TEST_F(MigrationLoadTest, HostThreadsLoseNothingAcrossASuccessfulMigration) {
    underLoad([&] {
        ASSERT_EQ(0, cache->m_migrator.migrate(1, src, dst));
        waitForCallback(1);
    });
    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    EXPECT_EQ(dst, volumePath(*cache, 1));
    EXPECT_EQ(other, volumePath(*cache, 2));
    expectHostsKept();
    // Nothing of the tree is left at the source alone.
    for (auto& h : hosts) {
        for (size_t i = 0; i < h->guids().size(); ++i) {
            const std::string& guid = h->guids()[i];
            if (h->segment(i).present && h->segment(i).vol == 1) {
                EXPECT_TRUE(exists(segmentPath(dst, h->dir(), guid))) << guid;
            }
        }
    }
}

// terminate() once the copy is under way; then a second migration to the same
// destination, after the hosts have gone on writing at the source.
TEST_F(MigrationLoadTest, HostThreadsLoseNothingWhenTheMigrationIsTerminated) {
    underLoad([&] {
        ASSERT_EQ(0, cache->m_migrator.migrate(1, src, dst));
        EXPECT_TRUE(waitUntil([&] { return filesUnder(dst, false).size() >= 40; }));
        cache->m_migrator.terminate();
    });
    const auto got = dctest::migrationCalls();
    ASSERT_EQ(1u, got.size()) << log->dump();
    if (got[0] == callFor(0)) GTEST_SKIP() << "the copy ended before terminate() came";
    EXPECT_EQ(callFor(EINTR), got[0]);
    EXPECT_EQ(src, volumePath(*cache, 1));
    EXPECT_TRUE(filesUnder(dst, false).empty()) << "the destination keeps no copy";
    expectHostsKept();

    ASSERT_EQ(0, cache->m_migrator.migrate(1, src, dst));
    waitForCallback(2);
    EXPECT_EQ(callFor(0), dctest::migrationCalls().back());
    EXPECT_EQ(dst, volumePath(*cache, 1));
    expectHostsKept();
}

// ---- a crash in mid-copy

const char* const kChildEnv = "DCTEST_MIGRATION_CHILD";  // "<cache root>\n<src>\n<dst>"

// Runs only as the child of the test below: starts a migration and waits to be
// killed. Elsewhere it is skipped.
TEST(MigrationChild, MigratesUntilKilled) {
    const char* arguments = getenv(kChildEnv);
    if (arguments == nullptr)
        GTEST_SKIP() << "runs only as the child of "
                        "MigrationResume.InitFinishesAMigrationWhoseProcessWasKilledInMidCopy";
    const std::string text = arguments;
    const size_t a = text.find('\n'), b = text.find('\n', a + 1);
    const std::string cacheDir = text.substr(0, a), src = text.substr(a + 1, b - a - 1),
                      dst = text.substr(b + 1);
    ScopedLogCapture quiet(0);
    DiskCache cache(VOLUMES_PERSISTENT);
    ASSERT_FALSE(cache.init(cacheDir, {src}, 90, 80, 95, 100000, nullptr, PRUNING_LRU).IsError());
    ASSERT_EQ(0, cache.m_migrator.migrate(1, src, dst));
    // The parent kills this process long before the wait ends.
    waitUntil([] { return false; }, std::chrono::seconds(60));
}

// A child process of this binary that runs MigrationChild with arguments in its
// environment, its output thrown away. The child is killed if still running.
class ChildProcess {
public:
    explicit ChildProcess(const std::string& arguments) {
        m_pid = dctest::spawnTestChild("MigrationChild.*", kChildEnv, arguments, &m_error);
    }
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    int error() const { return m_error; }
    bool running() {
        if (m_pid == 0) return false;
        if (waitpid(m_pid, &m_status, WNOHANG) == 0) return true;
        m_pid = 0;
        return false;
    }
    // Kills it with SIGKILL and reaps it.
    void kill() {
        if (m_pid == 0) return;
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
    int m_error = 0;
    int m_status = 0;
};

TEST(MigrationResume, InitFinishesAMigrationWhoseProcessWasKilledInMidCopy) {
    ScopedLogCapture log(3);
    dctest::resetMigrationCalls();
    TempDir root("dcresume");
    const std::string cacheDir = root.sub("cache"), src = root.sub("vol1"), dst = root.sub("new1");
    ASSERT_EQ(0, createDir(src));
    ASSERT_EQ(0, createDir(dst));
    // A tree of 4000 small segments in four contexts, one for each worker.
    const int kSegments = 4000;
    std::map<std::string, Content> model;  // by context/guid
    {
        DiskCache cache(VOLUMES_PERSISTENT);
        ASSERT_FALSE(
            cache.init(cacheDir, {src}, 90, 80, 95, 100000, nullptr, PRUNING_LRU).IsError());
        for (int n = 0; n < kSegments; ++n) {
            DiskCacheContext ctx = makeContext("r" + std::to_string(n % 4));
            const std::string guid = guidFor(n);
            const Content content = {{0, n, std::string(100, static_cast<char>(n))},
                                     {1, 0, std::string(900 + n % 300, static_cast<char>(n + 1))}};
            ASSERT_FALSE(
                cache.createSegment(ctx, guid, sectionsOf(content), false, false, false).IsError());
            model[ctx.dir + "/" + guid] = content;
        }
    }
    const auto before = filesUnder(src);
    ASSERT_EQ(static_cast<size_t>(kSegments), before.size());

    size_t copied = 0;
    {
        ChildProcess child(cacheDir + "\n" + src + "\n" + dst);
        ASSERT_EQ(0, child.error()) << strerror(child.error());
        EXPECT_TRUE(waitUntil([&] { return !child.running() || !filesUnder(dst, false).empty(); }));
        child.kill();
        copied = filesUnder(dst, false).size();
    }
    if (copied >= before.size()) GTEST_SKIP() << "the copy ended before the child was killed";
    ASSERT_GT(copied, 0u) << "the child copied nothing";
    EXPECT_EQ("1\n" + src + "\n" + dst + "\n", readFile(cacheDir + "/migrate"));
    EXPECT_EQ(src + ",1\n", readFile(cacheDir + "/volume_info"));

    DiskCache cache(VOLUMES_PERSISTENT);
    CZoError e = cache.init(cacheDir, {src}, 90, 80, 95, 100000, recordMigration, PRUNING_LRU);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_TRUE(waitUntil([&] { return !dctest::migrationCalls().empty(); })) << log->dump();
    cache.m_migrator.terminate();
    EXPECT_EQ(std::vector<std::string>{"0 " + src + " " + dst}, dctest::migrationCalls());
    EXPECT_FALSE(exists(cacheDir + "/migrate"));
    EXPECT_EQ(dst + ",1\n", readFile(cacheDir + "/volume_info"));
    EXPECT_EQ(dst, volumePath(cache, 1));

    const auto after = filesUnder(dst);
    for (const auto& f : before) {
        auto it = after.find(f.first);
        EXPECT_TRUE(it != after.end() && it->second == f.second) << f.first << " is not whole";
    }
    for (const auto& f : after) {
        EXPECT_TRUE(before.count(f.first)) << "left at the destination: " << f.first;
    }
    for (const auto& m : model) {
        const std::string dir = m.first.substr(0, m.first.find('/'));
        const std::string guid = m.first.substr(m.first.find('/') + 1);
        DiskCacheContext ctx = makeContext(dir);
        ctx.vol = 1;
        EXPECT_TRUE(serialize(m.second) == readBack(cache, ctx, guid)) << m.first;
    }
}

}  // namespace
