// Tests of context registration (counts, callbacks, volume assignment) and of
// the paths the cache forms for segments. Single-threaded, over a real cache on
// temporary volume directories.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::makeContext;
using dctest::ScopedLogCapture;

// Registration is independent of the pruning mode; lru mode starts no thread.
class ContextsTest : public dctest::CacheTest {
protected:
    explicit ContextsTest(int volumes = 2) : CacheTest(volumes) {}
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    // The index under which the cache keeps the volume directory dir.
    VolIndex indexOf(const std::string& dir) {
        const VolIndex found = withVolumes([&](const auto& volumes) {
            for (const auto& v : volumes)
                if (v.second.path == dir) return v.first;
            return VolIndex(0);
        });
        if (found == 0) ADD_FAILURE() << "no volume " << dir;
        return found;
    }
};

class SingleVolumeContextsTest : public ContextsTest {
protected:
    SingleVolumeContextsTest() : ContextsTest(1) {}
};

TEST_F(ContextsTest, RegistrationsAreCountedPerDirectory) {
    ScopedLogCapture log;
    DiskCacheContext a = makeContext("ctx");
    DiskCacheContext b = makeContext("ctx");
    ASSERT_FALSE(cache().registerContext(a).IsError());
    EXPECT_TRUE(a.registered);
    EXPECT_TRUE(log->contains("registering context: [ctx]", 1));
    EXPECT_TRUE(log->contains("ctxt [ctx] refCount [1]", 1));
    ASSERT_FALSE(cache().registerContext(b).IsError());
    EXPECT_TRUE(log->contains("Info: dir [ctx] already registered. refCount [2]", 3));
    EXPECT_EQ(2, cache().m_contexts.at("ctx").refCount);

    log->clear();
    ASSERT_FALSE(cache().unregisterContext(a).IsError());
    EXPECT_FALSE(a.registered);
    EXPECT_TRUE(log->contains("unregistering context: [ctx]", 1));
    EXPECT_TRUE(log->contains("ctxt [ctx] refCount [1]", 1)) << log->dump();
    EXPECT_EQ(1u, cache().m_contexts.count("ctx"));

    ASSERT_FALSE(cache().unregisterContext(b).IsError());
    EXPECT_TRUE(log->contains("ctxt [ctx] refCount [0]", 1)) << log->dump();
    EXPECT_EQ(0u, cache().m_contexts.count("ctx"));

    b.registered = true;  // a failed unregistration must leave the context alone
    CZoError e = cache().unregisterContext(b);
    EXPECT_EQ("ENOENT", dctest::errnoName(e));
    EXPECT_TRUE(b.registered);
    EXPECT_TRUE(log->contains("Error: dir [ctx] is not registered", -1)) << log->dump();
}

TEST_F(ContextsTest, FirstRegisteredCallbackStays) {
    std::string called;
    DiskCacheContext a =
        makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string&) {
            called = "first";
            return true;
        });
    DiskCacheContext b =
        makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string&) {
            called = "second";
            return false;
        });
    ASSERT_FALSE(cache().registerContext(a).IsError());
    ASSERT_FALSE(cache().registerContext(b).IsError());

    PrunerCallback cb;
    ASSERT_FALSE(cache().findPrunerCallback("ctx", cb).IsError());
    ASSERT_TRUE(static_cast<bool>(cb));
    EXPECT_TRUE(cb("ctx", "path", "guid"));
    EXPECT_EQ("first", called);

    // Dropping the first registration keeps the entry, and with it the first callback.
    ASSERT_FALSE(cache().unregisterContext(a).IsError());
    ASSERT_FALSE(cache().findPrunerCallback("ctx", cb).IsError());
    called.clear();
    cb("ctx", "path", "guid");
    EXPECT_EQ("first", called);
}

TEST_F(ContextsTest, FindPrunerCallbackOfUnknownDirFailsWithoutLogging) {
    ScopedLogCapture log;
    PrunerCallback cb = [](const std::string&, const std::string&, const std::string&) {
        return true;
    };
    CZoError e = cache().findPrunerCallback("nowhere", cb);
    EXPECT_EQ("ENOENT", dctest::errnoName(e));
    EXPECT_NE(std::string::npos, e.AsString().find("Can't find [nowhere]")) << e.AsString();
    EXPECT_TRUE(log->messages().empty()) << log->dump();
}

TEST_F(ContextsTest, ContextWithoutCallbackRegistersAnEmptyOne) {
    DiskCacheContext ctx = makeContext("bare");
    ASSERT_FALSE(cache().registerContext(ctx).IsError());
    PrunerCallback cb = [](const std::string&, const std::string&, const std::string&) {
        return true;
    };
    ASSERT_FALSE(cache().findPrunerCallback("bare", cb).IsError());
    EXPECT_FALSE(static_cast<bool>(cb));
}

TEST_F(ContextsTest, SeveralVolumesLeaveTheContextsVolumeAlone) {
    ScopedLogCapture log;
    DiskCacheContext ctx = makeContext("ctx");
    ctx.vol = 7;
    ASSERT_FALSE(cache().registerContext(ctx).IsError());
    EXPECT_EQ(7, ctx.vol);
    EXPECT_FALSE(log->contains("assigning volume"));
}

TEST_F(SingleVolumeContextsTest, OnlyVolumeIsAssignedOnEveryRegistration) {
    ScopedLogCapture log;
    VolIndex only = indexOf(h.volumes[0]);
    DiskCacheContext a = makeContext("ctx");
    DiskCacheContext b = makeContext("ctx");
    b.vol = 9;
    ASSERT_FALSE(cache().registerContext(a).IsError());
    ASSERT_FALSE(cache().registerContext(b).IsError());
    EXPECT_EQ(only, a.vol);
    EXPECT_EQ(only, b.vol) << "a repeated registration assigns it too";
    EXPECT_EQ(2, log->count("assigning volume " + std::to_string(only), 1)) << log->dump();
}

struct DirCase {
    const char* guid;
    const char* dir;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << "\"" << c.guid << "\""; }

class Guid2DirTest : public ContextsTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(Guid2DirTest, UsesTwoCharactersPerLevelWhileTheyLast) {
    EXPECT_EQ(GetParam().dir, cache().guid2dir(GetParam().guid));
}

INSTANTIATE_TEST_SUITE_P(Guids, Guid2DirTest,
                         ::testing::Values(DirCase{"0123abcd", "01/23"}, DirCase{"0123", "01/23"},
                                           DirCase{"012", "01"}, DirCase{"01", "01"},
                                           DirCase{"0", ""}, DirCase{"", ""}));

// A volume directory is joined as configured; a trailing slash does not double.
TEST_F(ContextsTest, Guid2PathPlacesSegmentUnderVolumeTopDirAndHashedLevels) {
    const std::string& vol1 = h.volumes[0];
    VolIndex v = indexOf(vol1);
    const struct {
        const char* guid;
        const char* topDir;
        std::string expected;
    } cases[] = {
        {"0123abcd", "ctx", vol1 + "/ctx/01/23/0123abcd"},
        {"0123abcd", "np", vol1 + "/np/01/23/0123abcd"},
        {"abc", "ctx", vol1 + "/ctx/ab/abc"},
        {"a", "ctx", vol1 + "/ctx/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, cache().guid2path(c.guid, v, c.topDir)) << c.guid << " " << c.topDir;
    EXPECT_EQ(dctest::segmentPath(h.volumes[1], "ctx", dctest::guidFor(3)),
              cache().guid2path(dctest::guidFor(3), indexOf(h.volumes[1]), "ctx"));
}

// A path relative to the working directory would lead the operations to files
// that are not the cache's; no path at all leads them nowhere.
TEST_F(ContextsTest, Guid2PathOfUnknownVolumeIsEmptyAndAddsNoVolume) {
    size_t volumes = volumeCount();
    EXPECT_EQ("", cache().guid2path("0123abcd", 999, "ctx"));
    EXPECT_EQ(volumes, volumeCount());
    EXPECT_EQ("", volumePath(999));
}

TEST_F(ContextsTest, CheckAccessAllowsEverything) {
    DiskCacheContext unregistered = makeContext("never");
    void* const noHandle = nullptr;
    int something = 0;
    void* const handle = &something;
    for (unsigned int mode : {0u, 4u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(cache().checkAccess(unregistered, "0123abcd", mode, noHandle));
        EXPECT_TRUE(cache().checkAccess(unregistered, "", mode, handle));
    }
}

}  // namespace

namespace {

// An eviction's callback that parks until released, so an unregistration can
// be made to meet a call in flight.
struct ParkedCallback {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    int calls = 0;

    bool operator()() {
        std::unique_lock<std::mutex> hold(lock);
        ++calls;
        entered = true;
        changed.notify_all();
        changed.wait(hold, [this] { return released; });
        return false;  // refused: the entry stays, so nothing else changes
    }
};

class UnregisterDuringCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU, kMaxLru);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    // Fills the index, the oldest entry first; the next new entry evicts it.
    void fillIndex(VolIndex vol) {
        for (int i = 0; i < kMaxLru; ++i) {
            const std::string guid = "guid-" + std::to_string(i);
            ASSERT_FALSE(h.cache->m_lru.addToLru(guid, vol, "ctx").IsError());
        }
    }
    static constexpr int kMaxLru = 5;  // the fewest the cache keeps
    CacheHarness h;
};

TEST_F(UnregisterDuringCallbackTest, WaitsForTheRunningCallAndCallsNoMore) {
    ScopedLogCapture log;
    DiskCache& cache = *h.cache;
    auto parked = std::make_shared<ParkedCallback>();
    DiskCacheContext ctx;
    bool stillRegistered = false;  // what the call saw of the host's ctx as it ended
    ctx = makeContext("ctx", "",
                      [&, parked](const std::string&, const std::string&, const std::string&) {
                          const bool pruned = (*parked)();
                          // As hosts do: the context the call reads is the one being unregistered.
                          stillRegistered = ctx.registered;
                          return pruned;
                      });
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    const VolIndex vol = cache.m_volumes.begin()->first;
    fillIndex(vol);

    // The index is full: a new entry evicts the oldest through the callback.
    std::thread evicting([&] { (void)cache.m_lru.addToLru("guid-new", vol, "ctx"); });
    {
        std::unique_lock<std::mutex> hold(parked->lock);
        parked->changed.wait(hold, [&] { return parked->entered; });
    }
    std::atomic<bool> unregistered{false};
    std::thread unregistering([&] {
        EXPECT_FALSE(cache.unregisterContext(ctx).IsError());
        unregistered = true;
    });
    // The registration is gone at once; only the return waits for the call.
    EXPECT_TRUE(dctest::waitUntil([&] {
        KxCriticalSectionLock hold(cache.m_contextsLock);
        return cache.m_contexts.count("ctx") == 0;
    }));
    EXPECT_FALSE(unregistered.load());
    {
        std::lock_guard<std::mutex> hold(parked->lock);
        parked->released = true;
    }
    parked->changed.notify_all();
    evicting.join();
    unregistering.join();
    EXPECT_TRUE(unregistered.load());
    EXPECT_TRUE(stillRegistered);
    EXPECT_FALSE(ctx.registered);

    // A later eviction finds no registration and calls nothing.
    (void)cache.m_lru.addToLru("guid-later", vol, "ctx");
    EXPECT_EQ(1, parked->calls);
}

TEST_F(UnregisterDuringCallbackTest, ACallbackMayUnregisterItsOwnContext) {
    DiskCache& cache = *h.cache;
    DiskCacheContext ctx;
    ctx = makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string&) {
        EXPECT_FALSE(cache.unregisterContext(ctx).IsError());  // returns: no wait for itself
        return false;
    });
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    fillIndex(cache.m_volumes.begin()->first);
    (void)cache.m_lru.addToLru("guid-new", cache.m_volumes.begin()->first, "ctx");
    EXPECT_EQ(0u, cache.m_contexts.count("ctx"));
}

}  // namespace
