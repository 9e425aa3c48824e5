// Tests of the open-segment table: shared entries, host descriptors and their
// numbering, and the segment lock between real threads. The table needs no
// volumes, so each case uses a cache that was constructed but not initialised.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::ScopedLogCapture;

// Exercises the open-segment table from its three entrances: an AutoOpenSegment that closes at
// scope end, a SegmentHandle, and a numeric host descriptor that must be closed by number.
// Whichever is used, opens of one guid count on one shared entry, which leaves m_openSegments when
// its last open is closed. The early cases read the tables and set the descriptor counter directly
// from a single thread. The last two start threads and read the results only after joining them.
const unsigned int kLastDescriptor = 4294967294u;

class OpenSegmentsTest : public ::testing::Test {
protected:
    OpenSegmentsTest() : m_cache(VOLUMES_NOT_PERSISTENT) {}

    // Gives 0 for a guid with no entry. It takes no lock, so call it only while no other thread is
    // using the cache.
    int refCount(const std::string& guid) {
        auto it = m_cache.m_openSegments.find(guid);
        return it == m_cache.m_openSegments.end() ? 0 : it->second->refCount;
    }

    DiskCache m_cache;
};

TEST_F(OpenSegmentsTest, TwoAutoOpenSegmentsShareOneEntryUntilBothAreGone) {
    ScopedLogCapture log;
    {
        AutoOpenSegment first(m_cache, "seg");
        {
            AutoOpenSegment second(m_cache, "seg");
            EXPECT_EQ(first.getSegInfo(), second.getSegInfo());
            EXPECT_EQ(2, refCount("seg"));
            EXPECT_EQ(1u, m_cache.m_openSegments.size());
        }
        EXPECT_EQ(1, refCount("seg"));
        EXPECT_TRUE(m_cache.IsSegmentOpened("seg"));
    }
    EXPECT_FALSE(m_cache.IsSegmentOpened("seg"));
    EXPECT_TRUE(m_cache.m_openSegments.empty());
    // Both opens are logged, including the second, which found the entry already there.
    EXPECT_EQ(2, log->count("Opening disk segment for [seg]", 5)) << log->dump();
    EXPECT_TRUE(log->contains("checking whether disk segment [seg] opened.", 5));
}

TEST_F(OpenSegmentsTest, HandleAndAutoOpenSegmentDesignateTheSameEntry) {
    SegmentHandle handle;
    ASSERT_FALSE(m_cache.openSegment(handle, "seg").IsError());
    {
        AutoOpenSegment scoped(m_cache, "seg");
        EXPECT_EQ(m_cache.segInfoFromHandle(handle), scoped.getSegInfo());
    }
    // The scoped open has ended, but the handle still counts as one, so the entry stays.
    EXPECT_TRUE(m_cache.IsSegmentOpened("seg"));
    m_cache.closeSegment(handle);
    EXPECT_FALSE(m_cache.IsSegmentOpened("seg"));
}

TEST_F(OpenSegmentsTest, DescriptorsRiseFromOneAndAClosedNumberIsNotReusedAtOnce) {
    ScopedLogCapture log;
    EXPECT_EQ(1u, m_cache.openSegment(guid_t("a")));
    EXPECT_EQ(2u, m_cache.openSegment(guid_t("b")));
    m_cache.closeSegment(1u);
    EXPECT_FALSE(m_cache.IsSegmentOpened("a"));
    // Number 1 is free again here, yet the counter carries on from 2 to 3.
    EXPECT_EQ(3u, m_cache.openSegment(guid_t("c")));
    EXPECT_TRUE(log->contains("opened disk segment 1", 5)) << log->dump();
    EXPECT_TRUE(log->contains("opened disk segment 3", 5)) << log->dump();
}

TEST_F(OpenSegmentsTest, EachDescriptorIsOneOpenOfItsSegment) {
    unsigned int d1 = m_cache.openSegment(guid_t("seg"));
    unsigned int d2 = m_cache.openSegment(guid_t("seg"));
    ASSERT_NE(0u, d1);
    ASSERT_NE(0u, d2);
    EXPECT_NE(d1, d2);
    EXPECT_EQ(2, refCount("seg"));
    m_cache.closeSegment(d1);
    EXPECT_TRUE(m_cache.IsSegmentOpened("seg")) << "held through a host descriptor only";
    m_cache.closeSegment(d2);
    EXPECT_FALSE(m_cache.IsSegmentOpened("seg"));
    EXPECT_TRUE(m_cache.m_descriptors.empty());
}

TEST_F(OpenSegmentsTest, DescriptorsWrapAfterTheLastNumberAndSkipNumbersInUse) {
    ASSERT_EQ(1u, m_cache.openSegment(guid_t("a")));
    ASSERT_EQ(2u, m_cache.openSegment(guid_t("b")));
    // Moves the counter forward so the wrap is reached at once. The next open gets 4294967294;
    // 4294967295 is never handed out, so numbering restarts at 1, passes 1 and 2, which are still
    // open, and gives 3, leaving the counter at 4.
    m_cache.m_nextDescriptor = kLastDescriptor;
    EXPECT_EQ(kLastDescriptor, m_cache.openSegment(guid_t("c")));
    EXPECT_EQ(3u, m_cache.openSegment(guid_t("d"))) << "1 and 2 are still in use";
    EXPECT_EQ(4u, m_cache.m_nextDescriptor);
    EXPECT_EQ(0u, m_cache.m_descriptors.count(4294967295u));
    EXPECT_EQ(4u, m_cache.m_descriptors.size());
}

TEST_F(OpenSegmentsTest, ClosingADescriptorTwiceLogsAndChangesNothing) {
    m_cache.m_nextDescriptor = 7;
    ASSERT_EQ(7u, m_cache.openSegment(guid_t("seg")));
    // Keeps the entry alive after descriptor 7 is closed, so a second close that wrongly dropped a
    // count would show as 0 instead of 1.
    AutoOpenSegment other(m_cache, "seg");
    unsigned int kept = m_cache.openSegment(guid_t("kept"));
    m_cache.closeSegment(7u);
    EXPECT_EQ(1, refCount("seg"));

    // Capture starts after the valid close, so only the two failing closes are counted.
    ScopedLogCapture log;
    m_cache.closeSegment(7u);
    m_cache.closeSegment(0u);
    EXPECT_EQ(1, log->count("Error: Can't find descriptor 7", -1)) << log->dump();
    EXPECT_EQ(1, log->count("Error: Can't find descriptor 0", -1)) << log->dump();
    EXPECT_EQ(1, refCount("seg"));
    EXPECT_EQ(1, refCount("kept"));
    EXPECT_EQ(1u, m_cache.m_descriptors.count(kept));
}

TEST_F(OpenSegmentsTest, ManyThreadsOpeningAndClosingLeaveTheTableEmpty) {
    const int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::string guid = "seg" + std::to_string(i % 5);
                AutoOpenSegment scoped(m_cache, guid);
                // Shifts the extra open by thread: at i = 0, threads 0, 3 and 6 take a descriptor
                // as well.
                if ((i + t) % 3 == 0) {
                    unsigned int d = m_cache.openSegment(guid);
                    // Holds whatever the other threads close, because this thread has two opens of
                    // its own on the guid.
                    EXPECT_TRUE(m_cache.IsSegmentOpened(guid));
                    m_cache.closeSegment(d);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(m_cache.m_openSegments.empty());
    EXPECT_TRUE(m_cache.m_descriptors.empty());
}

// The segment lock is what keeps two writers of one segment apart: a second
// thread cannot take it while the first holds it, and with it taken around each
// update no two threads are ever inside at once.
TEST_F(OpenSegmentsTest, SegmentLockSerialisesTwoThreads) {
    std::promise<void> held, tried;
    std::atomic<bool> secondEntered{false};
    std::thread first([&] {
        AutoOpenSegment scoped(m_cache, "seg");
        // Declared after the AutoOpenSegment, so the lock is released before the entry that
        // contains it is closed.
        KxCriticalSectionLock hold(scoped.getSegInfo()->lock);
        held.set_value();
        tried.get_future().wait();
        EXPECT_FALSE(secondEntered.load());
    });
    std::thread second([&] {
        held.get_future().wait();
        AutoOpenSegment scoped(m_cache, "seg");
        // A try that returns without waiting. A blocking enter would deadlock here, since the
        // first thread keeps the lock until tried is set.
        bool taken = scoped.getSegInfo()->lock.enter(false);
        if (taken) scoped.getSegInfo()->lock.leave();
        EXPECT_FALSE(taken) << "taken while the first holds it";
        // Must come before the blocking lock below, which can succeed only once the first thread
        // has been let go.
        tried.set_value();
        KxCriticalSectionLock hold(scoped.getSegInfo()->lock);
        secondEntered = true;
    });
    first.join();
    second.join();
    EXPECT_TRUE(secondEntered.load());
    EXPECT_TRUE(m_cache.m_openSegments.empty());

    std::atomic<int> inside{0}, maxInside{0};
    long counter = 0;  // updated without atomics: the segment lock is its only guard
    auto writer = [&] {
        for (int i = 0; i < 20000; ++i) {
            AutoOpenSegment scoped(m_cache, "seg");
            KxCriticalSectionLock hold(scoped.getSegInfo()->lock);
            // Two threads inside together would make this 2, and maxInside would keep it.
            int now = ++inside;
            if (now > maxInside) maxInside = now;
            ++counter;
            --inside;
        }
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    EXPECT_EQ(1, maxInside.load());
    // Two writers of 20000 rounds each; an increment lost to overlapping updates would leave the
    // sum short.
    EXPECT_EQ(40000, counter);
}

}  // namespace
