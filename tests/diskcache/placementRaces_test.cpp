// Placement measures a volume's file system with the volume lock let go. These
// tests change the table inside that window: with a thread parked in the log
// after its failed measurement, before the step after it, and, for a measurement
// that succeeds (which logs nothing), by running placement's two locked steps
// with the change between them.
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "gtest/gtest.h"

using namespace ObjectStore;
using namespace dctest;

namespace {

// Volumes A, B and C, plain directories, in that list order; mode lru, so no
// pruner thread measures them meanwhile.
class PlacementRace : public ::testing::Test {
public:
    void SetUp() override {
        m_previous = g_ptrLogWriter;
        g_ptrLogWriter = log;
        ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    }
    void TearDown() override {
        log->release();
        h.cache.reset();
        g_ptrLogWriter = m_previous;
    }
    DiskCache& cache() { return *h.cache; }
    VolIndex idx(size_t i) { return cache().findDirInVolumes(h.volumes[i])->index; }
    std::vector<VolIndex> place(int n) {
        std::vector<VolIndex> chosen;
        for (int i = 0; i < n; ++i) chosen.push_back(cache().getNextVolWithSpace());
        return chosen;
    }
    VolIndex cursorVolume() {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        auto cursor = cache().m_freeListCursor;
        return cursor == cache().m_freeSpaceList.end() ? 0 : (*cursor)->index;
    }

    CacheHarness h{3};
    boost::shared_ptr<ParkingLog> log{new ParkingLog};

private:
    boost::shared_ptr<CLogWriterInterface> m_previous;
};

// What the host does while a placement whose measurement of A failed is parked
// where it reports that failure, before it goes on with the next volume.
struct FailureCase {
    const char* name;
    void (*change)(PlacementRace& t);
    int placed;              // what the parked placement then chooses, as volume 1 to 3 (0: none)
    std::vector<int> after;  // the next placements, likewise
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class PlacementFailureRace : public PlacementRace,
                             public ::testing::WithParamInterface<FailureCase> {};

// A placement that could not measure A goes on from the cursor as the table
// now stands: the list entry it took A from may have been erased meanwhile (it
// keeps no position of it) and the cursor moved by others.
TEST_P(PlacementFailureRace, APlacementGoesOnPastAVolumeItCouldNotMeasure) {
    const std::string a = h.volumes[0];
    ASSERT_EQ(0, ::rename(a.c_str(), (a + ".away").c_str()));
    log->arm("Can't get free space for " + a);
    VolIndex first = 99;
    std::thread placer([&] { first = cache().getNextVolWithSpace(); });
    ASSERT_TRUE(log->waitParked());
    EXPECT_EQ(idx(1), cursorVolume());  // taken off the cursor before the measurement
    GetParam().change(*this);
    ASSERT_EQ(0, ::rename((a + ".away").c_str(), a.c_str()));
    log->release();
    placer.join();
    EXPECT_EQ(GetParam().placed == 0 ? 0 : idx(GetParam().placed - 1), first);

    std::vector<VolIndex> expected;
    for (int i : GetParam().after) expected.push_back(i == 0 ? 0 : idx(i - 1));
    EXPECT_EQ(expected, place(static_cast<int>(expected.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PlacementFailureRace,
    ::testing::Values(
        FailureCase{"NoChange", [](PlacementRace&) {}, 2, {3, 1, 2}},
        FailureCase{
            "AnotherPlacementTookB",
            [](PlacementRace& race) { EXPECT_EQ(race.idx(1), race.cache().getNextVolWithSpace()); },
            3,
            {1, 2, 3}},
        FailureCase{"AClosed",
                    [](PlacementRace& race) {
                        EXPECT_EQ(0, race.cache().disableNewSegments(race.h.volumes[0]));
                    },
                    2,
                    {3, 2, 3}},
        FailureCase{"AReopenedLast",
                    [](PlacementRace& race) {
                        EXPECT_EQ(0, race.cache().disableNewSegments(race.h.volumes[0]));
                        EXPECT_EQ(0, race.cache().enableNewSegments(race.h.volumes[0]));
                    },
                    2,
                    {3, 1, 2}},
        FailureCase{"TableEmptied",
                    [](PlacementRace& race) { EXPECT_EQ(0, race.cache().removeAllVolumes()); },
                    0,
                    {0}}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

// A measurement that succeeds logs nothing to park on; placement's two locked
// steps run here with the change between them instead.
TEST_F(PlacementRace, AMeasurementOfAVolumeChangedMeanwhileIsDropped) {
    const std::vector<VolIndex> none;
    PlacementTry taken;

    // Closed meanwhile: not chosen, its figure not stored.
    ASSERT_TRUE(takePlacementCandidate(cache(), none, &taken));
    EXPECT_EQ(idx(0), taken.index);
    ASSERT_EQ(0, cache().disableNewSegments(h.volumes[0]));
    EXPECT_EQ(PlacementOutcome::Gone, settlePlacement(cache(), taken, 0, 12345));
    EXPECT_NE(12345u, cache().findDirInVolumes(h.volumes[0])->free.value());
    ASSERT_EQ(0, cache().enableNewSegments(h.volumes[0]));

    // Moved to another directory meanwhile (a migration's switch): the old
    // directory's figure is not the volume's.
    ASSERT_TRUE(takePlacementCandidate(cache(), none, &taken));
    ASSERT_EQ(idx(1), taken.index);
    const std::string moved = h.root.sub("moved");
    ASSERT_EQ(0, createDir(moved));
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        cache().m_volumes[taken.index].path = moved;
    }
    EXPECT_EQ(PlacementOutcome::Gone, settlePlacement(cache(), taken, 0, 12345));
    EXPECT_NE(12345u, cache().m_volumes[taken.index].free.value());

    // The table emptied meanwhile.
    ASSERT_TRUE(takePlacementCandidate(cache(), none, &taken));
    ASSERT_EQ(0, cache().removeAllVolumes());
    EXPECT_EQ(PlacementOutcome::Gone, settlePlacement(cache(), taken, 0, 12345));
    EXPECT_EQ(PlacementOutcome::Failed, settlePlacement(cache(), taken, ENOENT, 0));
    EXPECT_EQ(0, cache().getNextVolWithSpace());
}

// Placements that measure at the same time take successive volumes, and one
// that found a volume full passes it by without measuring it again.
TEST_F(PlacementRace, PlacementsMeasuringTogetherTakeSuccessiveVolumes) {
    PlacementTry first, second, third;
    ASSERT_TRUE(takePlacementCandidate(cache(), {}, &first));
    ASSERT_TRUE(takePlacementCandidate(cache(), {}, &second));
    EXPECT_EQ(idx(0), first.index);
    EXPECT_EQ(idx(1), second.index);
    EXPECT_EQ(PlacementOutcome::Chosen, settlePlacement(cache(), second, 0, UINT64_MAX));
    EXPECT_EQ(PlacementOutcome::Full, settlePlacement(cache(), first, 0, 0));
    // The first goes on past the volumes it found full, from the cursor on.
    ASSERT_TRUE(takePlacementCandidate(cache(), {first.index}, &third));
    EXPECT_EQ(idx(2), third.index);
    ASSERT_TRUE(takePlacementCandidate(cache(), {first.index}, &third));
    EXPECT_EQ(idx(1), third.index);  // A, at the cursor, passed by
    EXPECT_EQ(idx(2), cursorVolume());
    EXPECT_FALSE(takePlacementCandidate(cache(), {idx(0), idx(1), idx(2)}, &third));
    EXPECT_EQ(idx(2), cursorVolume());
}

}  // namespace
