// Tests of KxEvent: a set before the wait, auto-reset, time-out and a wake-up from
// another thread.
#include "platform/kxEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(KxEvent, SetBeforeWaitEndsItAtOnceAndIsConsumed) {
    KxEvent event;
    event.set();
    event.set();  // a second set before the wait is not remembered twice
    EXPECT_TRUE(event.wait(0xFFFFFFFFu));
    EXPECT_FALSE(event.wait(0));
}

TEST(KxEvent, InitialStateAndReset) {
    KxEvent set(true);
    EXPECT_TRUE(set.wait(0));
    KxEvent cleared;
    cleared.set();
    cleared.reset();
    EXPECT_FALSE(cleared.wait(0));
}

TEST(KxEvent, WaitTimesOutAfterItsLimit) {
    KxEvent event;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(KxEvent, SetFromAnotherThreadWakesAnUnlimitedWait) {
    KxEvent request;
    KxEvent reply;
    std::thread waiter([&] {
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(request.wait(0xFFFFFFFFu));
            reply.set();
        }
    });
    for (int i = 0; i < 100; ++i) {
        request.set();
        ASSERT_TRUE(reply.wait(0xFFFFFFFFu));
    }
    waiter.join();
    EXPECT_FALSE(request.wait(0));
}

}  // namespace
