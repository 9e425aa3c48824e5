// Tests of the space figures against the watermarks (percentages and byte
// thresholds from the registry), of writer throttling and of the status and
// counter maps. Single-threaded: figures are set directly on an lru-mode cache,
// which runs no pruner thread that could refresh them behind the test's back.
#include <chrono>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::ScopedLogCapture;
using dctest::ScopedRegValue;

// Checks how a cache judges its space figures: used space against three thresholds, the pause
// imposed on writers, and the text maps that report state and counters. Most tests share a fixture
// that starts a cache in lru mode, after which a test writes total and used space straight into
// the cache's members and asks for a verdict, a delay or a map. Registry values are set through
// scoped objects and log lines are read from a scoped capture, so both must be alive while the
// cache is called. The last tests build their own cache, or call the map helper with none.
typedef std::map<std::string, std::string> StringMap;

// GoogleTest builds a new fixture for each test, so changed watermarks, usage figures or counters
// do not carry over to the next one.
class AccountingTest : public dctest::CacheTest {
protected:
    // Watermarks high 90, low 80, alarm 95.
    void SetUp() override {
        // The 100 given here comes back as DC.LRUEntriesMax in the status test.
        CZoError e = h.init(PRUNING_LRU, 100);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    // Both figures stay until the next call, so one test can step through several fill levels.
    // They are in the same unit as the registry's byte thresholds.
    void setUsage(uint64_t total, uint64_t used) {
        cache().m_totalCache = total;
        cache().m_totalCacheUsed = used;
    }
};

// One row of the table: the setup, then the three expected answers. The answers are independent,
// because a byte threshold may replace one limit and leave the other two as percentages.
struct WatermarkCase {
    const char* name;
    const char* key;    // registry key set for the case, or null
    const char* value;  // its text
    uint64_t total, used;
    bool low, high, alarm;
};

// GoogleTest finds this by argument lookup and shows the case's name in messages instead of the
// struct's raw bytes.
void PrintTo(const WatermarkCase& c, std::ostream* os) { *os << c.name; }

class WatermarkTest : public AccountingTest, public ::testing::WithParamInterface<WatermarkCase> {};

TEST_P(WatermarkTest, ComparesUsageWithEachThreshold) {
    const WatermarkCase& c = GetParam();
    // Held by pointer so that rows without a key set nothing, while a value that is set outlives
    // the three checks below.
    std::unique_ptr<ScopedRegValue> reg;
    if (c.key) reg.reset(new ScopedRegValue(c.key, c.value));
    setUsage(c.total, c.used);
    EXPECT_EQ(c.low, cache().isOverLowWatermark());
    EXPECT_EQ(c.high, cache().isOverHighWatermark());
    EXPECT_EQ(c.alarm, cache().isOverAlarmWatermark());
}

// Read as a signed number this is -1, so it exceeds no percentage limit; read as unsigned it is
// the largest value and exceeds a limit of 500 bytes.
const uint64_t kWrapped = UINT64_MAX;  // a used figure decremented below zero

// Being over means strictly above the limit: with a total of 1000 the low limit is 800, so 800 is
// not over and 801 is. The product is taken before the division and the fraction dropped: 1005 *
// 90 / 100 gives 904, so 904 passes and 905 is over. With no capacity each limit is 0 and one used
// byte exceeds them all. The names become part of the test names, so they must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Figures, WatermarkTest,
    ::testing::Values(
        WatermarkCase{"Empty", nullptr, "", 1000, 0, false, false, false},
        WatermarkCase{"AtLow", nullptr, "", 1000, 800, false, false, false},
        WatermarkCase{"AboveLow", nullptr, "", 1000, 801, true, false, false},
        WatermarkCase{"AtHigh", nullptr, "", 1000, 900, true, false, false},
        WatermarkCase{"AboveHigh", nullptr, "", 1000, 901, true, true, false},
        WatermarkCase{"AtAlarm", nullptr, "", 1000, 950, true, true, false},
        WatermarkCase{"AboveAlarm", nullptr, "", 1000, 951, true, true, true},
        WatermarkCase{"LimitTruncates", nullptr, "", 1005, 904, true, false, false},
        WatermarkCase{"LimitTruncatesAbove", nullptr, "", 1005, 905, true, true, false},
        WatermarkCase{"NoCapacity", nullptr, "", 0, 1, true, true, true},
        WatermarkCase{"WrappedUsageIsNegative", nullptr, "", 1000, kWrapped, false, false, false},
        WatermarkCase{"HighBytesReplaceHighOnly", "DiskCacheHighWMBytes", "500", 1000, 501, false,
                      true, false},
        WatermarkCase{"HighBytesEqualIsNotOver", "DiskCacheHighWMBytes", "500", 1000, 500, false,
                      false, false},
        WatermarkCase{"HighBytesAbovePercentage", "DiskCacheHighWMBytes", "2000", 1000, 1500, true,
                      false, true},
        WatermarkCase{"HighBytesCompareUnsigned", "DiskCacheHighWMBytes", "500", 1000, kWrapped,
                      false, true, false},
        WatermarkCase{"HighBytesMinusOneNeverOver", "DiskCacheHighWMBytes", "-1", 1000, 1000000,
                      true, false, true},
        WatermarkCase{"HighBytesZeroUsesPercentage", "DiskCacheHighWMBytes", "0", 1000, 901, true,
                      true, false},
        WatermarkCase{"LowBytes", "DiskCacheLowWMBytes", "100", 1000, 101, true, false, false},
        WatermarkCase{"LowBytesEqual", "DiskCacheLowWMBytes", "100", 1000, 100, false, false,
                      false},
        WatermarkCase{"AlarmBytes", "DiskCacheAlarmWMBytes", "300", 1000, 301, false, false, true},
        WatermarkCase{"AlarmBytesAbovePercentage", "DiskCacheAlarmWMBytes", "5000", 1000, 990, true,
                      true, false}),
    [](const ::testing::TestParamInfo<WatermarkCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(AccountingTest, UnparsableByteThresholdFallsBackToPercentageAndIsReported) {
    ScopedRegValue reg("DiskCacheHighWMBytes", "lots");
    ScopedLogCapture log;
    setUsage(1000, 901);
    EXPECT_TRUE(cache().isOverHighWatermark());
    setUsage(1000, 900);
    EXPECT_FALSE(cache().isOverHighWatermark());
    // The text is read and reported again at each check, hence two messages for two calls.
    EXPECT_EQ(2, log->count("Error: Can't parse [DiskCacheHighWMBytes]: [lots]", -1))
        << log->dump();
}

TEST_F(AccountingTest, ChangedByteThresholdAppliesAtTheNextTest) {
    setUsage(1000, 600);
    EXPECT_FALSE(cache().isOverHighWatermark());
    {
        // 600 used is below the percentage limit of 900 but above 599. The end of the block drops
        // the value and the percentage counts again.
        ScopedRegValue reg("DiskCacheHighWMBytes", "599");
        EXPECT_TRUE(cache().isOverHighWatermark());
    }
    EXPECT_FALSE(cache().isOverHighWatermark());
}

TEST_F(AccountingTest, UpdatedWatermarksAreReadBackAndUsed) {
    ScopedLogCapture log;
    ASSERT_FALSE(cache().updateWatermarks(50, 40, 60).IsError());
    EXPECT_TRUE(log->contains("New watermarks=[50/40/60]", 1)) << log->dump();
    int high = 0, low = 0, alarm = 0;
    ASSERT_FALSE(cache().getCurrentWatermarks(high, low, alarm).IsError());
    EXPECT_EQ(50, high);
    EXPECT_EQ(40, low);
    EXPECT_EQ(60, alarm);
    EXPECT_TRUE(log->contains("Current watermarks=[50/40/60]", 1)) << log->dump();

    // The limits are now 500, 400 and 600, so 501 is over the first two only.
    setUsage(1000, 501);
    EXPECT_TRUE(cache().isOverHighWatermark());
    EXPECT_TRUE(cache().isOverLowWatermark());
    EXPECT_FALSE(cache().isOverAlarmWatermark());

    // Must come before the odd values below, whose warnings would land in the same capture.
    EXPECT_FALSE(log->contains("Warning")) << log->dump();

    // Values are taken as given, however odd, with a warning.
    ASSERT_FALSE(cache().updateWatermarks(150, -5, 0).IsError());
    EXPECT_EQ(1,
              log->count("Warning: watermarks [150/-5/0] (high/low/alarm) are not percentages", 0))
        << log->dump();
    // In turn: low above high, alarm above 100, and high just past 100. Clearing the log first
    // makes each count belong to one call.
    for (const auto& odd :
         std::vector<std::vector<int>>{{80, 90, 95}, {10, 80, 250}, {101, 0, 0}}) {
        log->clear();
        ASSERT_FALSE(cache().updateWatermarks(odd[0], odd[1], odd[2]).IsError());
        EXPECT_EQ(1, log->count("Warning: watermarks", 0)) << odd[0] << "/" << odd[1];
    }
    log->clear();
    // Both ends of the range, 0 and 100, are accepted, as is an alarm equal to high.
    ASSERT_FALSE(cache().updateWatermarks(100, 0, 100).IsError());
    EXPECT_FALSE(log->contains("Warning")) << log->dump();
    ASSERT_FALSE(cache().updateWatermarks(150, -5, 0).IsError());
    ASSERT_FALSE(cache().getCurrentWatermarks(high, low, alarm).IsError());
    EXPECT_EQ(150, high);
    EXPECT_EQ(-5, low);
    EXPECT_EQ(0, alarm);
    // A low mark of -5 gives a limit of -50, which even an empty cache exceeds because the
    // comparison is signed. The alarm limit is 0, and 0 used is not above it.
    setUsage(1000, 0);
    EXPECT_TRUE(cache().isOverLowWatermark());
    EXPECT_FALSE(cache().isOverAlarmWatermark());
}

// 2 ms per unit of capacity/free: 1000/50 gives 40 ms.
TEST_F(AccountingTest, WriterAboveHighWatermarkIsDelayedByCapacityOverFree) {
    setUsage(1000, 950);
    ScopedLogCapture log;
    auto start = std::chrono::steady_clock::now();
    cache().delayWriteToSegment();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(40u, cache().m_stats.delayMs.value());
    // Only a lower bound is tested, since a sleep may run longer than asked. It shows that the
    // caller was really held and not just counted.
    EXPECT_GE(elapsed, std::chrono::milliseconds(40));
    EXPECT_TRUE(log->contains("Is OverHighWaterMark, Empty space available is 50", 5))
        << log->dump();
    EXPECT_TRUE(log->contains("Delaying the write to segment operation 40", 5)) << log->dump();

    cache().delayWriteToSegment();
    EXPECT_EQ(80u, cache().m_stats.delayMs.value()) << "each delay adds to the total";
    StringMap counters;
    cache().getCounters(counters);
    EXPECT_EQ("80", counters["DC.delayMs"]);
}

TEST_F(AccountingTest, NoDelayWithoutFreeSpaceOrBelowHighWatermark) {
    ScopedLogCapture log;
    // Nothing is free, so capacity over free has no value: the state is logged but no delay
    // follows.
    setUsage(1000, 1000);
    cache().delayWriteToSegment();
    EXPECT_TRUE(log->contains("Is OverHighWaterMark, Empty space available is 0", 5))
        << log->dump();
    EXPECT_FALSE(log->contains("Delaying"));

    log->clear();
    // Exactly at the limit of 900 is not over, so not even the first message appears.
    setUsage(1000, 900);
    cache().delayWriteToSegment();
    EXPECT_FALSE(log->contains("OverHighWaterMark")) << log->dump();
    EXPECT_FALSE(log->contains("Delaying")) << log->dump();
    // Covers both calls above, the full cache and the one at the limit.
    EXPECT_EQ(0u, cache().m_stats.delayMs.value());
}

TEST_F(AccountingTest, SetOutOfSpaceLogsAndStoresTheMode) {
    ScopedLogCapture log;
    EXPECT_FALSE(cache().m_outOfSpaceMode);
    cache().setOutOfSpace(true);
    EXPECT_TRUE(cache().m_outOfSpaceMode);
    EXPECT_TRUE(log->contains("Setting out of space mode = 1", 1)) << log->dump();
    cache().setOutOfSpace(false);
    EXPECT_FALSE(cache().m_outOfSpaceMode);
    EXPECT_TRUE(log->contains("Setting out of space mode = 0", 1)) << log->dump();
}

TEST_F(AccountingTest, StatusReportsTenKeysWithTheCurrentFigures) {
    ASSERT_FALSE(cache().updateWatermarks(70, 60, 75).IsError());
    setUsage(123456, 789);
    cache().m_segmentsInCache = 3;
    StringMap status;
    status["DC.HighWM"] = "stale";  // keys are overwritten
    cache().getStatus(status);
    // Comparing whole maps also catches a missing or additional key. The last entry is the address
    // of the cache's own index, so it has to be computed at run time.
    const StringMap expected = {
        {"DC.PruningMode", "lru"},   {"DC.HighWM", "70"},
        {"DC.LowWM", "60"},          {"DC.AlarmWM", "75"},
        {"DC.TotalCache", "123456"}, {"DC.UsedCache", "789"},
        {"DC.SegmentsInCache", "3"}, {"DC.LRUEntriesMax", "100"},
        {"DC.LRUEntriesCur", "0"},   {"DC.LRUPtr", to_hexstring(&cache().m_lru)},
    };
    EXPECT_EQ(expected, status);
}

TEST(AccountingRandomModeTest, StatusNamesRandomModeAndRaisesTinyLruMaximum) {
    CacheHarness h;
    CZoError e = h.init(PRUNING_RANDOM, 2);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    StringMap status;
    h.cache->getStatus(status);
    // Counted before the lookups below, because operator[] would insert a missing key and change
    // the size.
    EXPECT_EQ(10u, status.size());
    EXPECT_EQ("random", status["DC.PruningMode"]);
    EXPECT_EQ("90", status["DC.HighWM"]);
    EXPECT_EQ("80", status["DC.LowWM"]);
    EXPECT_EQ("95", status["DC.AlarmWM"]);
    // The harness asked for 2 entries; the cache raises that to 5.
    EXPECT_EQ("5", status["DC.LRUEntriesMax"]);
    EXPECT_EQ("0", status["DC.SegmentsInCache"]);
}

TEST(AccountingFreshCacheTest, CountersOfAFreshCacheAreZero) {
    // Never initialised: the counters can be read before init.
    DiskCache cache(VOLUMES_PERSISTENT);
    StringMap counters;
    cache.getCounters(counters);
    const StringMap expected = {
        {"DC.numPruned", "0"}, {"DC.delayMs", "0"}, {"DC.errOutOfSpace", "0"}};
    EXPECT_EQ(expected, counters);

    cache.m_stats.numPruned = 4;
    cache.m_stats.errOutOfSpace = 2;
    cache.m_stats.lruHits = 9;  // in neither map
    // The same map is filled again, so the old values must be replaced and the untouched delay
    // must stay 0.
    cache.getCounters(counters);
    const StringMap changed = {
        {"DC.numPruned", "4"}, {"DC.delayMs", "0"}, {"DC.errOutOfSpace", "2"}};
    EXPECT_EQ(changed, counters);
}

// The number's suffix and the explicit std::string match the two kinds of value, and the prefix
// goes in front of the key. The text expected for ULONG_MAX holds where unsigned long has 64 bits.
TEST(PushStatTest, SetsPrefixedKeyToTextOrDecimalAndOverwrites) {
    StringMap map;
    pushStat(map, "Count", 42UL, "");
    pushStat(map, "Max", ULONG_MAX, "P.");
    pushStat(map, "Name", std::string("lru"), "P.");
    EXPECT_EQ((StringMap{{"Count", "42"}, {"P.Max", "18446744073709551615"}, {"P.Name", "lru"}}),
              map);
    pushStat(map, "Count", 0UL, "");
    pushStat(map, "Name", std::string(""), "P.");
    EXPECT_EQ("0", map["Count"]);
    EXPECT_EQ("", map["P.Name"]);
    // Writing Count and P.Name again replaced their values and added no keys.
    EXPECT_EQ(3u, map.size());
}

}  // namespace
