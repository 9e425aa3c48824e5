// The migration fence on its own, with real threads: a drain returns once the
// passes entered before it have left, however they interleave with it, and
// never waits for a pass entered after it.
#include <atomic>
#include <thread>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcacheMigrationFence.h"
#include "gtest/gtest.h"

using namespace ObjectStore;
using namespace dctest;

namespace {

TEST(MigrationFence, DrainWaitsForEarlierPassesOnlyAndWakesWhenTheLastLeaves) {
    MigrationFence fence;
    const unsigned before = fence.enter();
    std::atomic<bool> drained{false};
    std::thread drainer([&] {
        fence.drain();
        drained = true;
    });
    // A pass that enters once the drain has moved the epoch on counts in the
    // other slot; it is held across the rest, and the drain must not wait for it.
    unsigned after = before;
    ASSERT_TRUE(waitUntil([&] {
        after = fence.enter();
        if (after != before) return true;
        fence.leave(after);
        return false;
    }));
    EXPECT_FALSE(drained.load()) << "the drain returned with an earlier pass still in";
    fence.leave(before);
    EXPECT_TRUE(waitUntil([&] { return drained.load(); }))
        << "the last earlier pass left and the drain was not woken";
    drainer.join();
    fence.leave(after);
    fence.drain();  // nothing in: returns at once
}

// Passes come and go on several threads while drains follow one another: a
// wake-up lost between a drain's look and its wait would hang the drainer.
TEST(MigrationFence, DrainsAmidChurningPassesAllReturn) {
    MigrationFence fence;
    std::atomic<bool> stop{false};
    std::vector<std::thread> passes;
    for (int t = 0; t < 4; ++t) {
        passes.emplace_back([&] {
            while (!stop.load()) {
                const unsigned slot = fence.enter();
                std::this_thread::yield();
                fence.leave(slot);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) fence.drain();
    stop = true;
    for (std::thread& t : passes) t.join();
}

}  // namespace
