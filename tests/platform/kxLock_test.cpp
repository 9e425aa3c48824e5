// Tests of KxCriticalSection and its guard: re-entry by the holder, exclusion of
// other threads, and the guard's hand-over.
#include "platform/kxLock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

// Whether another thread can take cs right now (it leaves at once if it can).
bool otherThreadCanEnter(KxCriticalSection& cs) {
    return std::async(std::launch::async,
                      [&cs] {
                          if (!cs.enter(false)) return false;
                          cs.leave();
                          return true;
                      })
        .get();
}

TEST(KxLock, HolderMayReenterAndReleasesOnLastLeave) {
    KxCriticalSection cs;
    ASSERT_TRUE(cs.enter(true));
    ASSERT_TRUE(cs.enter(false));  // re-entry never blocks its holder
    cs.leave();
    EXPECT_FALSE(otherThreadCanEnter(cs));  // one enter is still open
    cs.leave();
    EXPECT_TRUE(otherThreadCanEnter(cs));
}

TEST(KxLock, ExcludesOtherThreadsAcrossNestedGuards) {
    KxCriticalSection cs;
    long counter = 0;  // guarded by cs
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KxCriticalSectionLock outer(cs);
                KxCriticalSectionLock inner(&cs);
                long seen = counter;
                counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(8 * 20000, counter);
}

TEST(KxLock, GuardHandsOverAndAcceptsNull) {
    KxCriticalSection a;
    KxCriticalSection b;
    {
        KxCriticalSectionLock none(nullptr);
        KxCriticalSectionLock guard(a);
        EXPECT_FALSE(otherThreadCanEnter(a));
        guard.resetCriticalSection(&b);
        EXPECT_TRUE(otherThreadCanEnter(a));
        EXPECT_FALSE(otherThreadCanEnter(b));
        guard.resetCriticalSection(nullptr);
        EXPECT_TRUE(otherThreadCanEnter(b));
        guard.resetCriticalSection(&a);
    }
    EXPECT_TRUE(otherThreadCanEnter(a));
}

}  // namespace
