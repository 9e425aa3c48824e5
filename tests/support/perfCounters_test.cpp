// Tests of the counter-id table and of the timing brackets against a real
// ThrdPerfCounter. Single-threaded; the fixture puts the host's globals back.
#include "support/perfCounters.h"

#include <string>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;

TEST(PerfCounterTableTest, IdsEqualPositionsAndReservedIsZero) {
    // Stops before the loop when the size changes; the valid ids are 0 to 48.
    ASSERT_EQ(49, NUM_PERF_COUNTERS);
    for (int i = 0; i < NUM_PERF_COUNTERS; ++i) {
        // The table is indexed by id, so a row put in the middle would shift the later ones and
        // give their counters wrong names.
        EXPECT_EQ(i, PerfCounters[i].id) << "row " << i;
        EXPECT_EQ(0, PerfCounters[i].reserved) << "row " << i;
        EXPECT_FALSE(PerfCounters[i].name.empty()) << "row " << i;
    }
}

TEST(PerfCounterTableTest, NamesTheIdsTheCacheUses) {
    // Fixed pairs catch two names that changed places, which the check of ids against positions
    // can't see.
    const std::pair<int, const char*> rows[] = {
        {0, "backupinit"},         {27, "guidToPath"},         {35, "diskRead"},
        {36, "diskWrite"},         {40, "DiskCacheSync"},      {41, "DiskCacheFstat"},
        {42, "DiskCacheDiskRead"}, {43, "DiskCacheDiskWrite"}, {44, "DiskCacheOpen"},
        {45, "DiskCacheSeek"},     {46, "DiskCacheClose"},     {48, "stream_lock_wait"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.second, PerfCounters[row.first].name) << "id " << row.first;
        EXPECT_EQ(row.second, perfCounterName(row.first)) << "id " << row.first;
    }
    EXPECT_EQ(PERF_DISK_WRITE, 36);
    EXPECT_EQ(PERF_DISKCACHE_DISK_READ, 42);
    // 49 is one past the last row and -1 is before the first; for both the name is the number
    // itself as text.
    EXPECT_EQ("49", perfCounterName(49));
    EXPECT_EQ("-1", perfCounterName(-1));
}

class PerfBracketTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedEnable = g_object_store_enable_perf.load();
        m_savedCounter = g_object_store_counter;
        // The global points into the fixture object, so TearDown must put the old pointer back
        // before that object is destroyed.
        g_object_store_counter = &m_counter;
    }
    void TearDown() override {
        g_object_store_enable_perf = m_savedEnable;
        g_object_store_counter = m_savedCounter;
    }

    // googletest builds a new fixture for each test, so no count carries over from one to the
    // next.
    ThrdPerfCounter m_counter;
    bool m_savedEnable = false;
    ThrdPerfCounter* m_savedCounter = nullptr;
};

TEST_F(PerfBracketTest, NothingIsCountedWhileTimingIsOff) {
    g_object_store_enable_perf = false;
    // With the counter object active, only the global switch can explain the empty report. Both
    // ways of timing are tried, the scoped object and the macro pair.
    m_counter.setActive(true);
    { TimeFunction timed("writeSections", PERF_DISK_WRITE); }
    OBJECT_STORE_START_PERF_COUNTER("appendSection", PERF_DISKCACHE_DISK_WRITE);
    OBJECT_STORE_STOP_PERF_COUNTER("appendSection", PERF_DISKCACHE_DISK_WRITE);
    EXPECT_TRUE(m_counter.report().empty());
}

TEST_F(PerfBracketTest, TimeFunctionCountsItsScopeOnce) {
    g_object_store_enable_perf = true;
    { TimeFunction timed("writeSections", PERF_DISK_WRITE); }
    auto report = m_counter.report();
    ASSERT_EQ(1u, report.size());
    ASSERT_EQ(1u, report.count(PERF_DISK_WRITE));
    EXPECT_EQ(1u, report[PERF_DISK_WRITE].count);
    // No amount was given to the bracket, so only the count goes up.
    EXPECT_EQ(0, report[PERF_DISK_WRITE].amount);
}

TEST_F(PerfBracketTest, TimeFunctionStopsOnAnEarlyReturn) {
    g_object_store_enable_perf = true;
    // The destructor of the scoped object stops the timing, so both ways out count: one call with
    // true and one with false give 2.
    auto timedOperation = [](bool fail) {
        TimeFunction timed("readSections", PERF_DISK_READ);
        if (fail) return false;
        return true;
    };
    timedOperation(true);
    timedOperation(false);
    EXPECT_EQ(2u, m_counter.report()[PERF_DISK_READ].count);
}

TEST_F(PerfBracketTest, InactiveOrMissingCounterObjectCountsNothing) {
    g_object_store_enable_perf = true;
    // The global switch stays on, so here the counter object alone prevents the counting.
    m_counter.setActive(false);
    { TimeFunction timed("writeSections", PERF_DISK_WRITE); }
    EXPECT_TRUE(m_counter.report().empty());

    // With no counter object the bracket must still run through without dereferencing the pointer;
    // TearDown restores the global.
    g_object_store_counter = nullptr;
    { TimeFunction timed("writeSections", PERF_DISK_WRITE); }
}

TEST_F(PerfBracketTest, LogAfterStopLogsTheFiguresForAllFiles) {
    g_object_store_enable_perf = true;
    m_counter.setLogAfterStop(true);
    // The capture keeps level 0, the level at which the figures are expected.
    dctest::ScopedLogCapture log(0);
    OBJECT_STORE_START_PERF_COUNTER("appendSection", PERF_DISKCACHE_SEEK);
    OBJECT_STORE_STOP_PERF_COUNTER("appendSection", PERF_DISKCACHE_SEEK);
    EXPECT_EQ(1u, m_counter.report()[PERF_DISKCACHE_SEEK].count);
    EXPECT_TRUE(log->contains("appendSection For All The Files (-1)", 0)) << log->dump();
}

}  // namespace
