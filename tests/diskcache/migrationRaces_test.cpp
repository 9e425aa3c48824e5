// Races between a migration and host operations, made deterministic by a log
// writer that parks the thread logging a chosen message: each test stops one
// thread exactly between two steps and runs the other side in that window.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcache.h"
#include "gtest/gtest.h"

using namespace ObjectStore;
using namespace dctest;

namespace {

std::mutex g_callsLock;
std::vector<int> g_calls;  // guarded by g_callsLock

void recordMigration(int error, const std::string&, const std::string&) {
    std::lock_guard<std::mutex> hold(g_callsLock);
    g_calls.push_back(error);
}

std::vector<int> calls() {
    std::lock_guard<std::mutex> hold(g_callsLock);
    return g_calls;
}

class MigrationRace : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(g_callsLock);
            g_calls.clear();
        }
        m_previous = g_ptrLogWriter;
        g_ptrLogWriter = log;
        ASSERT_EQ(0, createDir(src));
        cache.reset(new DiskCache(VOLUMES_PERSISTENT));
        CZoError e =
            cache->init(root.sub("cache"), {src}, 90, 80, 95, 10000, recordMigration, PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ctx.vol = 1;
    }
    void TearDown() override {
        log->release();
        cache.reset();
        g_ptrLogWriter = m_previous;
    }
    void create(const DiskCacheContext& c, const std::string& guid, const std::string& bytes) {
        CZoError e = cache->createSegment(const_cast<DiskCacheContext&>(c), guid,
                                          {sectionOver(0, 0, bytes)}, false, false, false);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    std::string read(const DiskCacheContext& c, const std::string& guid) {
        std::vector<unsigned char> data;
        CZoError e = cache->readCompleteSection(c, guid, 0, data);
        return e.IsError() ? "error " + errnoName(e) : std::string(data.begin(), data.end());
    }
    std::string volumeInfo() { return readFile(root.sub("cache") + "/volume_info"); }
    bool waitForCalls(size_t n) {
        return waitUntil([&] { return calls().size() >= n; });
    }

    TempDir root{"dcrace"};
    const std::string src = root.sub("vol1");
    const std::string dst = root.sub("new1");
    boost::shared_ptr<ParkingLog> log{new ParkingLog};
    std::unique_ptr<DiskCache> cache;
    DiskCacheContext ctx = makeContext("ctx", "np");

private:
    boost::shared_ptr<CLogWriterInterface> m_previous;
};

// The worker is about to copy a file when a deletion (which takes no segment
// lock) comes: the deletion waits for the copy, then removes both files. Gone
// ahead, it would find no copy yet, and the copy would land after it; a kill
// before the copy's check of its source then left the deleted segment at the
// destination, and under a recycle that check removed the file being moved
// (ENOENT from a recycle of a segment that existed).
TEST_F(MigrationRace, ADeletionWaitsForTheCopyOfItsSegmentInFlight) {
    const std::string g = guidFor(0x0101);
    for (Recycle recycle : {RECYCLE_NO, RECYCLE_YES}) {
        SCOPED_TRACE(recycle == RECYCLE_YES ? "recycled" : "deleted");
        // There and back: the volume is at dst after the first migration.
        const std::string from = recycle == RECYCLE_YES ? dst : src;
        const std::string to = recycle == RECYCLE_YES ? src : dst;
        create(ctx, g, "hello");
        log.reset(new ParkingLog);
        g_ptrLogWriter = log;
        log->arm("copying [" + segmentPath(from, "ctx", g));
        ASSERT_EQ(0, cache->m_migrator.migrate(1, from, to));
        ASSERT_TRUE(log->waitParked());
        SegmentHandle handle;
        ASSERT_FALSE(cache->openSegment(handle, g).IsError());
        std::atomic<bool> done{false};
        CZoError result;
        std::thread deleter([&] {
            result = cache->deleteSegment(ctx, g, false, false, recycle);
            done = true;
        });
        // The worker's entry, this test's and the waiting deletion's.
        EXPECT_TRUE(waitUntil([&] {
            KxCriticalSectionLock hold(cache->m_openSegmentsLock);
            return handle->second->refCount >= 3 || done;
        }));
        EXPECT_FALSE(done) << "the deletion went ahead while its segment was being copied";
        EXPECT_TRUE(exists(segmentPath(from, "ctx", g)));
        cache->closeSegment(handle);
        log->release();
        deleter.join();
        ASSERT_TRUE(waitForCalls(recycle == RECYCLE_YES ? 2 : 1));
        cache->m_migrator.terminate();
        EXPECT_FALSE(result.IsError()) << result.AsString();
        EXPECT_FALSE(cache->doesSegmentExist(ctx, g));
        EXPECT_FALSE(exists(segmentPath(from, "ctx", g)));
        EXPECT_FALSE(exists(segmentPath(to, "ctx", g)));
        if (recycle == RECYCLE_YES) {
            EXPECT_TRUE(exists(to + "/recycle/" + g));
        }
    }
    EXPECT_EQ((std::vector<int>{0, 0}), calls());
}

// A context's first segment, placed while migrate has listed the source but
// not yet marked the migration, makes a new top-level directory in the source:
// the workers' list is taken after it, so it is copied.
TEST_F(MigrationRace, ATopLevelDirectoryMadeAsTheMigrationStartsIsCopied) {
    create(ctx, guidFor(0x0101), "hello");
    log->arm("m_numJobs = ");
    int r = -1;
    std::thread starter([&] { r = cache->m_migrator.migrate(1, src, dst); });
    ASSERT_TRUE(log->waitParked());
    DiskCacheContext c2 = makeContext("c2", "np");
    c2.vol = 1;
    const std::string g = guidFor(0x0202);
    create(c2, g, "fresh");
    log->release();
    starter.join();
    ASSERT_EQ(0, r);
    ASSERT_TRUE(waitForCalls(1));
    cache->m_migrator.terminate();
    ASSERT_EQ(std::vector<int>{0}, calls());
    EXPECT_EQ("fresh", read(c2, g));
    EXPECT_TRUE(exists(segmentPath(dst, "c2", g)));
}

// A deletion that resolved the source's path before the file was copied is
// still running when the worker comes to the file: the copy waits for it (no
// copy lands that the deletion missed), the migration ends only after it, and
// the segment stays deleted after the switch.
TEST_F(MigrationRace, ADeletionInFlightAtTheEndLeavesNoCopy) {
    const std::string g = guidFor(0x0101);
    create(ctx, g, "hello");
    SegmentHandle handle;
    ASSERT_FALSE(cache->openSegment(handle, g).IsError());
    cache->segInfoFromHandle(handle)->lock.enter(true);  // the worker waits for g
    ASSERT_EQ(0, cache->m_migrator.migrate(1, src, dst));
    ASSERT_TRUE(waitUntil([&] {
        KxCriticalSectionLock hold(cache->m_openSegmentsLock);
        return handle->second->refCount > 1;
    }));
    log->arm("cache: deleting [" + src);
    CZoError result;
    std::thread deleter([&] { result = cache->deleteSegment(ctx, g, false, false, RECYCLE_NO); });
    ASSERT_TRUE(log->waitParked());  // resolved to the source, nothing removed yet
    cache->segInfoFromHandle(handle)->lock.leave();
    cache->closeSegment(handle);
    // The host hears of the end only once the deletion is done: told, it may
    // remove the old tree under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(exists(segmentPath(dst, "ctx", g))) << "a copy landed under a deletion";
    EXPECT_TRUE(calls().empty()) << "the callback came while a deletion was in the old tree";
    log->release();
    deleter.join();
    ASSERT_TRUE(waitForCalls(1));
    cache->m_migrator.terminate();
    EXPECT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(std::vector<int>{0}, calls());
    EXPECT_EQ(dst + ",1\n", volumeInfo());
    EXPECT_FALSE(exists(segmentPath(dst, "ctx", g)));
    EXPECT_FALSE(cache->doesSegmentExist(ctx, g));
}

// Passes every message on to a parking log, and itself parks the first thread
// that logs a second text until opened, where a test must hold two threads.
class SecondPark : public CLogWriterInterface {
public:
    explicit SecondPark(boost::shared_ptr<ParkingLog> first) : m_first(std::move(first)) {}
    int getLogLevel() override { return 9; }
    void logMessageV(int level, const char* function, int line, const char* format,
                     va_list args) override {
        va_list copy;
        va_copy(copy, args);
        char text[4096];
        vsnprintf(text, sizeof(text), format, copy);
        va_end(copy);
        m_first->logMessageV(level, function, line, format, args);
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_parked || std::string(text).find(m_needle) == std::string::npos) return;
        m_parked = true;
        m_changed.wait(hold, [&] { return m_open; });
    }
    bool parked() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_parked;
    }
    void open() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    void arm(const std::string& needle) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_needle = needle;
    }

private:
    boost::shared_ptr<ParkingLog> m_first;
    std::mutex m_lock;  // guards the members below
    std::condition_variable m_changed;
    std::string m_needle = std::string(1, '\0');  // matches nothing until armed
    bool m_parked = false;
    bool m_open = false;
};

// A "<guid>.temp" left in the source by a process killed in a create or a
// replace is copied like any file. The worker has looked for it at the
// destination and is about to copy it when a create of the guid, which now
// lands at the destination, opens its own ".temp" there: the copy must not
// land on that file before the create renames it, or the create puts the
// leftover in place of what it wrote (seen as a segment older than the last
// acknowledged write after kills and restarts).
TEST_F(MigrationRace, ALeftoverTemporaryIsNotCopiedOverACreateOfItsSegment) {
    const std::string g = guidFor(0x0101);
    create(ctx, guidFor(0x0202), "other");  // the hashed levels exist at the source
    writeFile(segmentPath(src, "ctx", g) + ".temp", "left by a killed create");
    boost::shared_ptr<SecondPark> window(new SecondPark(log));
    g_ptrLogWriter = window;
    log->arm("copying [" + segmentPath(src, "ctx", g) + ".temp]");
    window->arm("ADD allocatedSize");  // the create's file is written, not yet renamed
    ASSERT_EQ(0, cache->m_migrator.migrate(1, src, dst));
    ASSERT_TRUE(log->waitParked());

    SegmentHandle handle;
    ASSERT_FALSE(cache->openSegment(handle, g).IsError());
    auto waiters = [&] {
        KxCriticalSectionLock hold(cache->m_openSegmentsLock);
        return handle->second->refCount;
    };
    CZoError created;
    std::thread creator([&] {
        DiskCacheContext c = ctx;
        created = cache->createSegment(c, g, {sectionOver(0, 0, "fresh")}, false, false, false);
    });
    // The create is either inside its window, or waiting for the segment behind
    // the copy (the worker's entry, this test's and the create's).
    EXPECT_TRUE(waitUntil([&] { return waiters() >= 3 || window->parked(); }));
    log->release();
    // The copies are done and the volume switched; the end waits for the
    // create, which saw the migration.
    EXPECT_TRUE(waitUntil([&] { return volumeInfo() == dst + ",1\n"; }));
    window->open();
    creator.join();
    EXPECT_TRUE(waitForCalls(1));
    cache->closeSegment(handle);
    cache->m_migrator.terminate();
    ASSERT_FALSE(created.IsError()) << created.AsString();
    EXPECT_EQ(std::vector<int>{0}, calls());
    EXPECT_EQ("fresh", read(ctx, g));
}

}  // namespace
