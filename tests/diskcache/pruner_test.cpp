// Tests of the prunable-segment sweep, driven from the test thread on a cache
// in lru mode, and of the pruner thread of mode random: its wake-ups, its sleep
// and its shutdown. Callbacks of the thread tests run on the pruner thread and
// report to the test through a mutex and a condition variable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

const uint64_t kFar = 1000000000000ull;  // usage that no sweep brings down to the low mark

uint64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// What callbacks were handed: (context directory, path, guid), in call order.
struct Handed {
    typedef std::tuple<std::string, std::string, std::string> Call;
    std::mutex mutex;  // guards calls
    std::condition_variable changed;
    std::vector<Call> calls;

    PrunerCallback recorder(std::function<void(const std::string&)> action = nullptr) {
        return [this, action](const std::string& dir, const std::string& path,
                              const std::string& guid) {
            if (action) action(path);
            std::lock_guard<std::mutex> hold(mutex);
            calls.emplace_back(dir, path, guid);
            changed.notify_all();
            return true;
        };
    }
    std::set<std::string> paths() {
        std::lock_guard<std::mutex> hold(mutex);
        std::set<std::string> out;
        for (const auto& c : calls) out.insert(std::get<1>(c));
        return out;
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(mutex);
        return calls.size();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return calls.size() >= n; });
    }
};

// A cache in lru mode over two plain volumes: no pruner thread runs, so the
// test calls the sweep itself. Files are written after init, or the start-up
// rescan would put them in the LRU index, which protects them.
class Sweep : public ::testing::Test {
protected:
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    void registerDir(const std::string& dir, PrunerCallback cb) {
        DiskCacheContext ctx = makeContext(dir, "", std::move(cb));
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
    }

    // A segment of guidFor(n) under dir on volume i (0-based); its path.
    std::string put(size_t i, const std::string& dir, int n) {
        std::string path = segmentPath(h.volumes[i], dir, guidFor(n));
        writeSegmentFile(path, {{0, 0, std::string(1000, 's')}});
        return path;
    }

    DiskCache& cache() { return *h.cache; }

    Handed handed;  // outlives the cache, whose registrations point into it
    CacheHarness h;
};

class SweepBelowLow : public Sweep, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(SweepBelowLow, FirstFileEndsTheSweepWithoutACallback) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1000");
    registerDir("A", handed.recorder());
    put(0, "A", 1);
    put(1, "A", 2);
    cache().m_totalCacheUsed = GetParam();
    ScopedLogCapture log;
    EXPECT_EQ(PRUNER_SUCCESS, cache().m_pruner.deletePrunableSegments());
    EXPECT_EQ(0u, handed.size());
    EXPECT_EQ(1, log->count("reached low watermark", 5)) << log->dump();
    EXPECT_EQ("0", counterValue(cache(), "DC.numPruned"));
}

INSTANTIATE_TEST_SUITE_P(Usage, SweepBelowLow, ::testing::Values(1000u, 10u, 0u));

TEST_F(Sweep, VisitsEveryVolumeAndRegisteredContextAndLogsMissingDirectories) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1000");
    registerDir("A", handed.recorder());
    registerDir("B", handed.recorder());
    const std::set<std::string> expected = {put(0, "A", 1), put(0, "A", 2), put(1, "B", 3)};
    const std::string unregistered = put(1, "C", 4);
    {
        // Volumes that take no new segments are swept too.
        KxCriticalSectionLock hold(cache().m_volumesLock);
        cache().findDirInVolumes(h.volumes[1])->allow = false;
    }
    cache().m_totalCacheUsed = kFar;

    ScopedLogCapture log;
    EXPECT_EQ(PRUNER_NO_CANDIDATES, cache().m_pruner.deletePrunableSegments());
    EXPECT_EQ(expected, handed.paths());
    std::set<Handed::Call> calls(handed.calls.begin(), handed.calls.end());
    EXPECT_EQ(
        (std::set<Handed::Call>{{"A", segmentPath(h.volumes[0], "A", guidFor(1)), guidFor(1)},
                                {"A", segmentPath(h.volumes[0], "A", guidFor(2)), guidFor(2)},
                                {"B", segmentPath(h.volumes[1], "B", guidFor(3)), guidFor(3)}}),
        calls);
    EXPECT_TRUE(log->contains("can't open directory " + h.volumes[1] + "/A (2)", 5)) << log->dump();
    EXPECT_TRUE(log->contains("can't open directory " + h.volumes[0] + "/B (2)", 5));
    EXPECT_TRUE(exists(unregistered));
    EXPECT_EQ("3", counterValue(cache(), "DC.numPruned"));
}

TEST_F(Sweep, OpenSegmentsAndLruEntriesAreNeverHandedOver) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1000");
    registerDir("A", handed.recorder());
    const std::string heldOpen = put(0, "A", 1);
    const std::string described = put(0, "A", 2);
    const std::string recent = put(0, "A", 3);
    const std::string prunable = put(0, "A", 4);
    AutoOpenSegment open(cache(), guidFor(1));
    const unsigned int descriptor = cache().openSegment(guidFor(2));
    ASSERT_NE(0u, descriptor);
    ASSERT_FALSE(cache().m_lru.addToLru(guidFor(3), 1, "A").IsError());
    cache().m_totalCacheUsed = kFar;

    ScopedLogCapture log;
    EXPECT_EQ(PRUNER_NO_CANDIDATES, cache().m_pruner.deletePrunableSegments());
    EXPECT_EQ(std::set<std::string>{prunable}, handed.paths());
    EXPECT_TRUE(log->contains("File is opened. cannot prune [" + heldOpen + "]", 5)) << log->dump();
    EXPECT_TRUE(log->contains("File is opened. cannot prune [" + described + "]", 5));
    EXPECT_TRUE(log->contains("File is in LRU. cannot prune [" + recent + "]", 5));
    cache().closeSegment(descriptor);
}

TEST_F(Sweep, CallbackThatDeletesIsCalledUntilUsageReachesTheLowWatermark) {
    ScopedRegValue low("DiskCacheLowWMBytes", "100000");
    std::set<std::string> all;
    for (int n = 1; n <= 6; ++n) all.insert(put(0, "A", n));
    const uint64_t size = fileSize(*all.begin());
    registerDir("A", handed.recorder([&](const std::string& path) {
        const uint64_t bytes = fileSize(path);
        ASSERT_EQ(0, unlink(path.c_str()));
        cache().m_totalCacheUsed -= bytes;
    }));
    // Three deletions are needed: after two, usage is still one byte over.
    cache().m_totalCacheUsed = 100000 + 2 * size + 1;

    ScopedLogCapture log;
    EXPECT_EQ(PRUNER_SUCCESS, cache().m_pruner.deletePrunableSegments());
    const std::set<std::string> gone = handed.paths();
    ASSERT_EQ(3u, gone.size());
    EXPECT_EQ("3", counterValue(cache(), "DC.numPruned"));
    EXPECT_EQ(1, log->count("reached low watermark", 5));
    for (const auto& path : all) {
        const bool handedOver = gone.count(path) > 0;
        EXPECT_EQ(!handedOver, exists(path)) << path;
        // Each segment lies alone in its lowest hashed directory.
        EXPECT_EQ(!handedOver, exists(parentOf(path))) << path;
        EXPECT_EQ(handedOver ? 1 : 0, log->count("removed directory [" + parentOf(path) + "]", 5))
            << log->dump();
    }
    EXPECT_TRUE(exists(h.volumes[0] + "/A"));
}

TEST_F(Sweep, TreeEmptiedByTheCallbacksIsRemovedWithTheContextDirectory) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1000");
    registerDir("A", handed.recorder([](const std::string& path) { unlink(path.c_str()); }));
    for (int n = 1; n <= 3; ++n) put(0, "A", n);
    cache().m_totalCacheUsed = kFar;

    ScopedLogCapture log;
    EXPECT_EQ(PRUNER_NO_CANDIDATES, cache().m_pruner.deletePrunableSegments());
    EXPECT_EQ(3u, handed.size());
    EXPECT_FALSE(exists(h.volumes[0] + "/A"));
    EXPECT_TRUE(log->contains("removed directory [" + h.volumes[0] + "/A]", 5)) << log->dump();
    EXPECT_TRUE(log->contains("removed directory [" + h.volumes[0] + "/A/00]", 5));
}

TEST_F(Sweep, ContextWithoutACallbackHasEveryFileCountedAndKept) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1000");
    registerDir("A", nullptr);
    const std::vector<std::string> files = {put(0, "A", 1), put(0, "A", 2), put(1, "A", 3),
                                            put(1, "A", 4)};
    cache().m_totalCacheUsed = kFar;
    EXPECT_EQ(PRUNER_NO_CANDIDATES, cache().m_pruner.deletePrunableSegments());
    EXPECT_EQ("4", counterValue(cache(), "DC.numPruned"));
    for (const auto& f : files) EXPECT_TRUE(exists(f)) << f;
}

// A file too short for a header at a segment's place is what a power cut
// leaves of a create: removed, never handed over, unless an operation of its
// guid holds it; one elsewhere is the host's and is offered as before.
TEST_F(Sweep, FileTooShortForAHeaderIsRemovedNotHandedOver) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1000");
    registerDir("A", handed.recorder());
    const std::string empty = segmentPath(h.volumes[0], "A", guidFor(1));
    const std::string busy = segmentPath(h.volumes[0], "A", guidFor(2));
    const std::string elsewhere = h.volumes[1] + "/A/xx/yy/other";
    writeFile(empty, "");
    writeFile(busy, std::string(135, 'b'));
    writeFile(elsewhere, "");
    const std::string segment = put(1, "A", 3);
    cache().m_totalCacheUsed = kFar;
    // Held by another thread: the lock is re-entrant.
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // guarded by m: 1 held, 2 sweep done
    std::thread holder([&] {
        AutoOpenSegment open(cache(), guidFor(2));
        KxCriticalSectionLock held(open.getSegInfo()->lock);
        std::unique_lock<std::mutex> hold(m);
        stage = 1;
        cv.notify_all();
        cv.wait(hold, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return stage == 1; });
    }

    ScopedLogCapture log;
    EXPECT_EQ(PRUNER_NO_CANDIDATES, cache().m_pruner.deletePrunableSegments());
    {
        std::lock_guard<std::mutex> hold(m);
        stage = 2;
        cv.notify_all();
    }
    holder.join();
    EXPECT_FALSE(exists(empty));
    EXPECT_TRUE(exists(busy));
    EXPECT_EQ((std::set<std::string>{elsewhere, segment}), handed.paths());
    EXPECT_TRUE(log->contains("removed [" + empty + "]: a file too short for a segment header", 5))
        << log->dump();
}

TEST_F(Sweep, VolumeThatIsNotInTheTableIsAnError) {
    // Logged whatever level the writer keeps.
    ScopedLogCapture log(-5);
    EXPECT_EQ(PRUNER_ERROR, cache().m_pruner.deletePrunableSegsInVol(999));
    EXPECT_TRUE(log->contains("Error: can't find volume 999", -1)) << log->dump();
}

TEST_F(Sweep, ShutdownWithoutAThreadDoesNothing) {
    ScopedLogCapture log;
    cache().m_pruner.shutdown();
    cache().m_pruner.shutdown();
    EXPECT_FALSE(log->contains("cache: exiting pruner thread"));
    EXPECT_EQ(0, cache().m_pruner.sendStorageAlarm());
}

// A cache in mode random. The log capture and the callbacks' state are
// declared before the cache so that they outlive its pruner thread.
class PrunerThread : public ::testing::Test {
protected:
    void start() {
        CZoError e = h.init(PRUNING_RANDOM);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    void registerDir(const std::string& dir, PrunerCallback cb) {
        DiskCacheContext ctx = makeContext(dir, "", std::move(cb));
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
    }
    // Waits until the thread has logged its n-th sleep.
    bool waitForSleep(int n) {
        return waitUntil([&] { return log->count("Pruner Thread will wakeup in [", 4) >= n; });
    }
    DiskCache& cache() { return *h.cache; }

    ScopedLogCapture log;
    Handed handed;
    CacheHarness h;
};

TEST_F(PrunerThread, WakeupAboveTheHighWatermarkRunsTheSweep) {
    // The refresh replaces usage with the volumes' used space, which is more
    // than one byte on any file system.
    ScopedRegValue high("DiskCacheHighWMBytes", "1");
    ScopedRegValue low("DiskCacheLowWMBytes", "1");
    start();
    registerDir("A", handed.recorder());
    const std::string path = segmentPath(h.volumes[0], "A", guidFor(1));
    writeSegmentFile(path, {{0, 0, "x"}});
    ASSERT_TRUE(waitForSleep(1)) << log->dump();

    cache().m_pruner.wakeupPrunerThread();
    ASSERT_TRUE(handed.waitFor(1)) << log->dump();
    EXPECT_EQ(std::set<std::string>{path}, handed.paths());
    EXPECT_TRUE(waitUntil([&] { return log->contains("no more pruning candidates", 5); }))
        << log->dump();
    EXPECT_GT(cache().m_totalCacheUsed.value(), 1u);
    EXPECT_TRUE(log->contains("deleting prunable segments", 5));
}

TEST_F(PrunerThread, UsageBetweenTheWatermarksRefreshesButDoesNotSweep) {
    // "-1" wraps to the largest threshold: never over the high watermark.
    ScopedRegValue high("DiskCacheHighWMBytes", "-1");
    ScopedRegValue low("DiskCacheLowWMBytes", "1");
    start();
    registerDir("A", handed.recorder());
    writeSegmentFile(segmentPath(h.volumes[0], "A", guidFor(1)), {{0, 0, "x"}});
    ASSERT_TRUE(waitForSleep(1));
    cache().m_pruner.wakeupPrunerThread();
    ASSERT_TRUE(waitForSleep(2)) << log->dump();
    EXPECT_TRUE(log->contains("New m_totalCacheUsed ", 3));
    EXPECT_FALSE(log->contains("deleting prunable segments"));
    EXPECT_EQ(0u, handed.size());
}

struct TimeoutCase {
    const char* name;
    const char* value;  // of DiskCachePrunerTimeout, or null for none
    const char* logged;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& os, const TimeoutCase& c) { return os << c.name; }

class PrunerTimeout : public PrunerThread, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(PrunerTimeout, SleepIsLoggedInMinutes) {
    std::unique_ptr<ScopedRegValue> timeout;
    if (GetParam().value)
        timeout.reset(new ScopedRegValue("DiskCachePrunerTimeout", GetParam().value));
    start();
    ASSERT_TRUE(waitForSleep(1)) << log->dump();
    EXPECT_TRUE(log->contains(
        std::string("Pruner Thread will wakeup in ") + GetParam().logged + " minutes", 4))
        << log->dump();
}

INSTANTIATE_TEST_SUITE_P(
    Values, PrunerTimeout,
    ::testing::Values(TimeoutCase{"Default", nullptr, "[5]"}, TimeoutCase{"Zero", "0", "[5]"},
                      TimeoutCase{"One", "1", "[1]"}, TimeoutCase{"Limit", "7200", "[7200]"},
                      TimeoutCase{"AboveTheLimit", "7201", "[7200]"}),
    [](const ::testing::TestParamInfo<TimeoutCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(PrunerThread, ShutdownWhileSleepingEndsTheThread) {
    start();
    ASSERT_TRUE(waitForSleep(1));
    auto stopped = std::async(std::launch::async, [&] { cache().m_pruner.shutdown(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(1, log->count("cache: exiting pruner thread", 3)) << log->dump();
    cache().m_pruner.shutdown();
    h.cache.reset();
    EXPECT_EQ(1, log->count("cache: exiting pruner thread", 3));
}

TEST_F(PrunerThread, ShutdownDuringASweepEndsItAtTheNextEntry) {
    ScopedRegValue high("DiskCacheHighWMBytes", "1");
    ScopedRegValue low("DiskCacheLowWMBytes", "1");
    std::mutex gateMutex;  // guards entered and released
    std::condition_variable gate;
    bool entered = false, released = false;
    auto release = [&] {
        {
            std::lock_guard<std::mutex> hold(gateMutex);
            released = true;
        }
        gate.notify_all();
    };
    // On an early return the thread must not stay parked on this test's gate.
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } unblock{[&] {
        release();
        cache().m_pruner.shutdown();
    }};
    start();
    registerDir("A", handed.recorder([&](const std::string&) {
        std::unique_lock<std::mutex> hold(gateMutex);
        entered = true;
        gate.notify_all();
        gate.wait(hold, [&] { return released; });
    }));
    for (int n = 1; n <= 20; ++n)
        writeSegmentFile(segmentPath(h.volumes[n % 2], "A", guidFor(n)), {{0, 0, "x"}});
    ASSERT_TRUE(waitForSleep(1));
    cache().m_pruner.wakeupPrunerThread();
    {
        std::unique_lock<std::mutex> hold(gateMutex);
        ASSERT_TRUE(gate.wait_for(hold, std::chrono::seconds(20), [&] { return entered; }))
            << log->dump();
    }

    auto stopped = std::async(std::launch::async, [&] { cache().m_pruner.shutdown(); });
    // The stop cannot complete while the callback holds the sweep.
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(500)));
    release();
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(1u, handed.size()) << log->dump();
    EXPECT_TRUE(log->contains("cache: exiting pruner thread", 3));
}

}  // namespace
