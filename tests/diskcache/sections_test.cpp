// Tests of the two section primitives on a descriptor the test opened: where an
// append places a section and what it refuses, the room test with and without
// the pruner's wait, an append failing on a full volume without losing the
// section it replaces, and in-place modifies (length rules, refusals, the
// segment lock held again on every return).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::descAt;
using dctest::errnoName;
using dctest::ScopedLogCapture;
using dctest::sectionOver;
using dctest::slotOf;

// Whether another thread could take lock now (it is free).
bool lockIsFree(KxCriticalSection& lock) {
    bool got = false;
    std::thread t([&] {
        got = lock.enter(false);
        if (got) lock.leave();
    });
    t.join();
    return got;
}

class SectionsTest : public dctest::CacheTest {
protected:
    SectionsTest() : CacheTest(1) {}
    void SetUp() override { start(PRUNING_LRU); }
    void start(PruningMode mode) {
        CZoError e = h.init(mode, 100);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        m_path = h.root.sub("segment");
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(m_fd, 0);
        ASSERT_FALSE(cache().writeSegmentHeader(m_fd).IsError());
    }
    void TearDown() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    std::string file() { return dctest::readFile(m_path); }
    void setFree(uint64_t bytes) {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        cache().m_volumes.at(1).free = bytes;
    }
    uint64_t outOfSpace() { return std::stoull(dctest::counterValue(cache(), "DC.errOutOfSpace")); }

    std::string m_path;
    int m_fd = -1;
};

TEST_F(SectionsTest, FirstAppendPlacesDescriptorAfterHeaderAndLeavesLeadingHole) {
    std::string data(10, 'x');
    ASSERT_FALSE(cache().appendSection(m_fd, 1, sectionOver(3, 9, data, 100)).IsError());
    std::string f = file();
    ASSERT_EQ(136u + 16 + 110, f.size());
    EXPECT_EQ(136u, slotOf(f, 3));
    SectionDesc d = descAt(f, 136);
    EXPECT_EQ(3, d.type);
    EXPECT_EQ(9, d.sub);
    EXPECT_EQ(110u, d.len);
    EXPECT_EQ(std::string(100, '\0'), f.substr(152, 100));
    EXPECT_EQ(data, f.substr(252));

    // The next one starts where the file ends.
    std::string more = "abc";
    ASSERT_FALSE(cache().appendSection(m_fd, 1, sectionOver(0, 0, more)).IsError());
    f = file();
    EXPECT_EQ(262u, slotOf(f, 0));
    EXPECT_EQ(more, f.substr(262 + 16));
}

TEST_F(SectionsTest, AppendRefusesBadSectionsAndWritesNothing) {
    struct Case {
        const char* message;
        int type;
        uint64_t len, bufSize;
    } cases[] = {
        {"Error: zero length", 0, 0, 8},
        {"Error: len exceeds vector size", 0, 9, 8},
        {"Error: invalid section type (-1)", -1, 8, 8},
        {"Error: invalid section type (6)", 6, 8, 8},
    };
    std::string bytes(16, 'b');
    for (const Case& c : cases) {
        ScopedLogCapture log;
        Section s = sectionOver(c.type, 0, bytes);
        s.len = c.len;
        s.bufSize = c.bufSize;
        CZoError e = cache().appendSection(m_fd, 1, s);
        EXPECT_EQ("EINVAL", errnoName(e)) << c.message;
        EXPECT_TRUE(log->contains(c.message, -1)) << log->dump();
        EXPECT_EQ(136u, file().size()) << c.message;
    }
}

TEST_F(SectionsTest, RoomTestWithoutPrunerFailsAtOnce) {
    ScopedLogCapture log;
    std::string data(100, 'd');
    setFree(99);
    uint64_t before = outOfSpace();
    CZoError e = cache().appendSection(m_fd, 1, sectionOver(1, 0, data));
    EXPECT_EQ("ENOSPC", errnoName(e));
    EXPECT_TRUE(log->contains("Error: out of space", 4));
    // The wait for the pruner logs this first; without it there is no wait.
    EXPECT_FALSE(log->contains("Out of space, trying to free more"));
    EXPECT_EQ(before + 1, outOfSpace());
    EXPECT_EQ(136u, file().size());

    // Only len is compared: the descriptor and the leading hole are not counted.
    setFree(100);
    EXPECT_FALSE(cache().appendSection(m_fd, 1, sectionOver(1, 0, data, 4096)).IsError());
}

TEST_F(SectionsTest, VolumeNotInTableHasNoRoom) {
    std::string data(1, 'd');
    EXPECT_EQ("ENOSPC", errnoName(cache().appendSection(m_fd, 77, sectionOver(1, 0, data))));
    EXPECT_EQ(1u, volumeCount());
}

class RandomModeSectionsTest : public SectionsTest {
protected:
    void SetUp() override {}
};

TEST_F(RandomModeSectionsTest, RoomTestWakesPrunerAndSucceedsOnceItRefreshes) {
    ScopedLogCapture log;
    start(PRUNING_RANDOM);
    // The pruner's refresh measures the real file system, which has room.
    setFree(0);
    std::string data(100, 'd');
    CZoError e = cache().appendSection(m_fd, 1, sectionOver(1, 0, data));
    EXPECT_FALSE(e.IsError()) << e.AsString() << log->dump();
    EXPECT_TRUE(log->contains("Out of space, trying to free more", 0));
    h.cache.reset();
}

// A full volume fails the data write of an append that replaces a stored
// section. The slot is written last, so the old section stays the one read.
TEST_F(SectionsTest, FailedAppendOnFullVolumeKeepsTheSectionItWouldReplace) {
    dctest::TmpfsMount fs(256 * 1024);
    DCTEST_REQUIRE_TMPFS(fs);
    ::close(m_fd);
    m_path = fs.path() + "/segment";
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(m_fd, 0);
    ASSERT_FALSE(cache().writeSegmentHeader(m_fd).IsError());
    std::string old(1000, 'o');
    ASSERT_FALSE(cache().appendSection(m_fd, 1, sectionOver(2, 5, old)).IsError());
    dctest::fillFileSystem(fs.path() + "/filler");

    ScopedLogCapture log;
    uint64_t before = outOfSpace();
    std::string big(128 * 1024, 'n');
    CZoError e = cache().appendSection(m_fd, 1, sectionOver(2, 5, big));
    EXPECT_EQ("ENOSPC", errnoName(e));
    EXPECT_TRUE(log->contains("Error: can't write to file", 4)) << log->dump();
    EXPECT_EQ(before + 1, outOfSpace());

    std::string f = file();
    ASSERT_EQ(136u, slotOf(f, 2));
    SectionDesc d = descAt(f, 136);
    EXPECT_EQ(1000u, d.len);
    EXPECT_EQ(old, f.substr(152, 1000));
}

class ModifyTest : public SectionsTest {
protected:
    // Sections: type 1 (40 bytes of 'a'), then type 4 (20 bytes of 'b'), last.
    void SetUp() override {
        SectionsTest::SetUp();
        std::string a(40, 'a'), b(20, 'b');
        ASSERT_FALSE(cache().appendSection(m_fd, 1, sectionOver(1, 2, a)).IsError());
        ASSERT_FALSE(cache().appendSection(m_fd, 1, sectionOver(4, 3, b)).IsError());
        m_first = slotOf(file(), 1);
        m_last = slotOf(file(), 4);
    }
    CZoError modify(int type, int sub, std::string bytes, uint64_t off, uint64_t at) {
        CZoError e;
        {
            KxCriticalSectionLock hold(m_lock);
            e = cache().modifySection(m_fd, sectionOver(type, sub, bytes, off), at, m_lock);
        }
        return e;
    }
    KxCriticalSection m_lock;
    uint64_t m_first = 0, m_last = 0;
};

TEST_F(ModifyTest, WritesInPlaceAndOnlyEverRaisesTheLength) {
    ASSERT_FALSE(modify(1, 2, "XY", 10, m_first).IsError());
    std::string f = file();
    EXPECT_EQ(40u, descAt(f, m_first).len);
    EXPECT_EQ(std::string(10, 'a') + "XY" + std::string(28, 'a'), f.substr(m_first + 16, 40));

    // The last section grows; a zero-length write past its end raises it too.
    ASSERT_FALSE(modify(4, 3, "tail", 18, m_last).IsError());
    EXPECT_EQ(22u, descAt(file(), m_last).len);
    ASSERT_FALSE(modify(4, 3, "", 50, m_last).IsError());
    EXPECT_EQ(50u, descAt(file(), m_last).len);
    EXPECT_EQ(m_last + 16 + 50, file().size()) << "the file holds every byte the length claims";
    ASSERT_FALSE(modify(4, 3, "z", 0, m_last).IsError());
    EXPECT_EQ(50u, descAt(file(), m_last).len);
    EXPECT_EQ("z" + std::string(17, 'b') + "tail", file().substr(m_last + 16, 22));
}

TEST_F(ModifyTest, GrowingOverBytesOfAFailedAppendLeavesZerosInTheGap) {
    dctest::writeFile(m_path, file() + std::string(64, 'G'));
    ASSERT_FALSE(modify(4, 3, "end", 40, m_last).IsError());
    std::string f = file();
    EXPECT_EQ(43u, descAt(f, m_last).len);
    EXPECT_EQ(m_last + 16 + 43, f.size());
    EXPECT_EQ(std::string(20, 'b') + std::string(20, '\0') + "end", f.substr(m_last + 16));
}

// Offsets that would wrap past 2^64 (or past what a file offset holds) are
// refused before a byte is written; a wrapped sum would land on other sections.
TEST_F(ModifyTest, TransfersPastTheLargestOffsetAreRefused) {
    const std::string before = file();
    const uint64_t huge[] = {UINT64_MAX - 1000, uint64_t(INT64_MAX) - 10, UINT64_MAX};
    for (uint64_t off : huge) {
        ScopedLogCapture log;
        std::string bytes(1010, 'w');
        EXPECT_EQ("EINVAL",
                  errnoName(cache().appendSection(m_fd, 1, sectionOver(3, 0, bytes, off))));
        EXPECT_EQ("EINVAL", errnoName(modify(1, 2, bytes, off, m_first)));
        EXPECT_EQ("EINVAL", errnoName(modify(4, 3, bytes, off, m_last)));
        EXPECT_EQ(3, log->count("Error: section end out of range", -1)) << log->dump();
        EXPECT_EQ(before, file());
    }
}

// An override copy taken while a write is under way (its transfers run with the
// segment lock let go, so the copy waits for the one in flight): every window a
// write was told is written is in the copy, which reads use from then on. The
// copy and the writer meet at a different window in each round.
TEST(TransferGate, AnOverrideCopyHoldsEveryWindowWrittenBeforeIt) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU, 1000).IsError());
    DiskCacheContext ctx = dctest::makeContext("ctx", "np");
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    constexpr int kWindows = 64;
    constexpr uint64_t kWindow = 64 * 1024;
    for (int round = 0; round < 8; ++round) {
        const std::string guid = dctest::guidFor(round);
        const std::string body(kWindows * kWindow, '.'), tail = "tail";
        ASSERT_FALSE(h.cache
                         ->createSegment(ctx, guid,
                                         {sectionOver(0, 0, body), sectionOver(1, 0, tail)}, false,
                                         false, false)
                         .IsError());
        std::atomic<int> written{0};
        std::thread writer([&] {
            for (int k = 0; k < kWindows; ++k) {
                std::string bytes(kWindow, static_cast<char>('A' + k % 26));
                CZoError e = h.cache->writeSections(
                    ctx, guid, {sectionOver(0, 0, bytes, k * kWindow)}, false, FORCE_DISK_LOC_NONE);
                ASSERT_FALSE(e.IsError()) << e.AsString();
                ++written;
            }
        });
        while (written < round + 1) std::this_thread::yield();
        ASSERT_FALSE(h.cache->markDirty(ctx, guid, false).IsError());
        writer.join();
        std::vector<unsigned char> data;
        ASSERT_FALSE(h.cache->readCompleteSection(ctx, guid, 0, data).IsError());
        ASSERT_EQ(body.size(), data.size());
        for (int k = 0; k < kWindows; ++k) {
            ASSERT_EQ(std::string(kWindow, static_cast<char>('A' + k % 26)),
                      std::string(data.begin() + k * kWindow, data.begin() + (k + 1) * kWindow))
                << "round " << round << " window " << k;
        }
    }
}

TEST_F(ModifyTest, RefusalsLeaveTheFileAsItWasAndTheLockHeld) {
    struct Case {
        const char* message;
        int type, sub;
        uint64_t off;
        bool first;  // the section with another after it
    } cases[] = {
        {"Error: section 1 is not last, can't grow in [fd ", 1, 2, 39, true},
        {"Error: writing different section 1/9->12", 1, 9, 0, true},
        {"Error: writing different section 3/3->43", 3, 3, 0, false},
    };
    const std::string before = file();
    for (const Case& c : cases) {
        ScopedLogCapture log;
        KxCriticalSectionLock hold(m_lock);
        std::string bytes = "QQ";
        CZoError e = cache().modifySection(m_fd, sectionOver(c.type, c.sub, bytes, c.off),
                                           c.first ? m_first : m_last, m_lock);
        EXPECT_EQ("EINVAL", errnoName(e)) << c.message;
        EXPECT_TRUE(log->contains(c.message, -1)) << log->dump();
        EXPECT_FALSE(lockIsFree(m_lock));
    }
    {
        KxCriticalSectionLock hold(m_lock);
        std::string bytes = "QQ";
        Section s = sectionOver(1, 2, bytes);
        s.bufSize = 1;
        EXPECT_EQ("EINVAL", errnoName(cache().modifySection(m_fd, s, m_first, m_lock)));
        EXPECT_FALSE(lockIsFree(m_lock));
    }
    EXPECT_EQ(before, file());
}

TEST_F(ModifyTest, LockIsHeldAgainAfterAWriteFailure) {
    // A descriptor open for reading only makes the data write fail.
    int ro = ::open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    ScopedLogCapture log;
    {
        KxCriticalSectionLock hold(m_lock);
        std::string bytes = "QQ";
        CZoError e = cache().modifySection(ro, sectionOver(1, 2, bytes), m_first, m_lock);
        EXPECT_EQ(EBADF, FXErrorUtil::GetErrNo(e));
        EXPECT_FALSE(lockIsFree(m_lock));
    }
    ::close(ro);
    EXPECT_TRUE(log->contains("Error: can't write to file", -1)) << log->dump();
}

// Writers of one section that has another after it transfer bytes with the lock
// let go; every window lands and no length or byte is lost.
TEST_F(ModifyTest, ConcurrentInPlaceWritersKeepEveryByte) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                std::string bytes(5, static_cast<char>('A' + t));
                KxCriticalSectionLock hold(m_lock);
                if (cache()
                        .modifySection(m_fd, sectionOver(1, 2, bytes, 5 * t), m_first, m_lock)
                        .IsError())
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    std::string f = file();
    EXPECT_EQ(40u, descAt(f, m_first).len);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(std::string(5, static_cast<char>('A' + t)), f.substr(m_first + 16 + 5 * t, 5));
    EXPECT_EQ(std::string(20, 'b'), f.substr(m_last + 16, 20));
}

}  // namespace
