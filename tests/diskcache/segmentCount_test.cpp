// Tests of the "DC.SegmentsInCache" figure under races of real threads: a
// deletion (which takes no segment lock) that removes a new file as soon as
// its create placed it is never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

TEST(SegmentCount, ADeletionRacingEachCreateLeavesTheFigureAtTheFilesOnDisk) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string guid = guidFor(1);
    const std::string bytes = "racing";
    // A copy of its own: createSegment stores the volume it chose in its ctx.
    const DiskCacheContext deleterCtx = ctx;
    std::atomic<bool> stop{false};
    std::thread deleter([&] {
        while (!stop) (void)h.cache->deleteSegment(deleterCtx, guid, false, false, RECYCLE_NO);
    });
    int created = 0;
    for (int i = 0; i < 3000; ++i) {
        if (!h.cache->createSegment(ctx, guid, {sectionOver(0, 0, bytes)}, false, false, false)
                 .IsError())
            ++created;
    }
    stop = true;
    deleter.join();
    ASSERT_GT(created, 0);
    const bool left = exists(segmentPath(h.volumes[0], "A", guid));
    EXPECT_EQ(left ? "1" : "0", statusValue(*h.cache, "DC.SegmentsInCache"));
}

}  // namespace
