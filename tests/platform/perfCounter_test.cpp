// Tests of ThrdPerfCounter: exact merged counts from many threads, figures kept
// after their threads end, objects and threads ending in either order, and the
// log output through the process writer.
#include "platform/perfCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kxEvent.h"
#include "platform/logWriter.h"

namespace {

// Brackets id outer around id inner rounds times on the calling thread.
void nestedBrackets(ThrdPerfCounter& counter, int outer, int inner, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        counter._StartPerfCounter("outer", outer);
        counter._StartPerfCounter("inner", inner);
        // The inner bracket closes before the outer one, so its time is contained in the outer
        // time. The amounts differ in size and sign so that a mix-up of ids shows: each round adds
        // 2 to the inner id and -1 to the outer.
        counter._StopPerfCounter("inner", inner, 2);
        counter._StopPerfCounter("outer", outer, -1);
    }
}

TEST(ThrdPerfCounter, MergesEveryThreadExactlyAfterTheThreadsEnd) {
    ThrdPerfCounter counter;
    std::vector<std::thread> threads;
    // Eight threads of 1000 rounds and the 10 rounds of this thread make 8010, so the amounts come
    // to 8010 * -1 = -8010 and 8010 * 2 = 16020. One lost update breaks the equality.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { nestedBrackets(counter, 3, 5, 1000); });
    for (auto& thread : threads) thread.join();
    nestedBrackets(counter, 3, 5, 10);  // and this thread

    auto report = counter.report();
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(8010u, report[3].count);
    EXPECT_EQ(-8010, report[3].amount);
    EXPECT_EQ(8010u, report[5].count);
    EXPECT_EQ(16020, report[5].amount);
    EXPECT_GE(report[3].nanos, report[5].nanos);  // the inner bracket lies within the outer
}

TEST(ThrdPerfCounter, ReportWhileThreadsCountIsRaceFreeAndMonotonic) {
    ThrdPerfCounter counter;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop) nestedBrackets(counter, 1, 2, 10);
        });
    }
    uint64_t last = 0;
    for (int i = 0; i < 200; ++i) {
        // The first report may come before any thread has counted, so a count of 0 must pass. Ids
        // 1 and 2 are not compared here, as a thread may be between its two stops.
        uint64_t now = counter.report()[1].count;
        ASSERT_GE(now, last);
        last = now;
    }
    // The threads look at stop only between calls of 10 rounds, so each finishes its batch. After
    // the joins both ids therefore agree and the total is a multiple of 10.
    stop = true;
    for (auto& thread : threads) thread.join();
    auto report = counter.report();
    EXPECT_EQ(report[1].count, report[2].count);
    EXPECT_EQ(0u, report[1].count % 10);
}

TEST(ThrdPerfCounter, IgnoresBadIdsAndInactiveCounters) {
    ThrdPerfCounter counter;
    // These ids lie just outside the valid range at either end; the largest valid one,
    // MAX_COUNTER_ID - 1, is used further down.
    nestedBrackets(counter, -1, ThrdPerfCounter::MAX_COUNTER_ID, 3);
    counter.setActive(false);
    nestedBrackets(counter, 0, 1, 3);
    // One check covers both cases: bad ids on an active counter, and good ids on an inactive one.
    // Neither may leave even an empty entry.
    EXPECT_TRUE(counter.report().empty());
    counter.setActive(true);
    nestedBrackets(counter, 0, ThrdPerfCounter::MAX_COUNTER_ID - 1, 3);
    EXPECT_EQ(3u, counter.report()[ThrdPerfCounter::MAX_COUNTER_ID - 1].count);
    // Reset must remove the entries themselves, not just set their counts to zero.
    counter.reset();
    EXPECT_TRUE(counter.report().empty());
}

// A thread that outlives one counter object and then uses a new one, which may
// sit at the same address: the new object starts from zero.
TEST(ThrdPerfCounter, ObjectsAndThreadsMayEndInEitherOrder) {
    KxEvent used;
    KxEvent next;
    auto counter = std::make_unique<ThrdPerfCounter>();
    // The lambda captures the unique_ptr by reference, so its second use of *counter reaches
    // whichever object is held by then.
    std::thread worker([&] {
        nestedBrackets(*counter, 7, 8, 5);
        used.set();
        next.wait(0xFFFFFFFFu);
        nestedBrackets(*counter, 7, 8, 1);
        used.set();
    });
    used.wait(0xFFFFFFFFu);
    EXPECT_EQ(5u, counter->report()[7].count);
    // The pointer may be replaced only here, while the worker is blocked on next; an earlier swap
    // would race with its first brackets.
    counter = std::make_unique<ThrdPerfCounter>();  // the first object ends before the thread
    next.set();
    used.wait(0xFFFFFFFFu);
    worker.join();  // the thread ends before the second object
    // A result of 6 would mean that the five rounds of the first object had leaked into the
    // second.
    EXPECT_EQ(1u, counter->report()[7].count);
}

// Records what reaches the process writer.
class CaptureWriter : public CLogWriterInterface {
public:
    explicit CaptureWriter(int level) : m_level(level) {}
    int getLogLevel() override { return m_level; }
    void logMessageV(int level, const char*, int, const char* format, va_list args) override {
        // vsnprintf cuts longer messages to 299 characters and a terminator, so tests should look
        // for text near the start of a line.
        char text[300];
        vsnprintf(text, sizeof(text), format, args);
        // The level comes first: a message "  id 4 count 2 " at level 0 is kept as "0   id 4 count
        // 2 ", which is why the expected strings below have three blanks.
        lines.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;

private:
    int m_level;
};

TEST(ThrdPerfCounter, LogsMergedFiguresAtLevelZero) {
    boost::shared_ptr<CLogWriterInterface> saved = g_ptrLogWriter;
    auto quiet = boost::make_shared<CaptureWriter>(-1);
    auto writer = boost::make_shared<CaptureWriter>(0);
    ThrdPerfCounter counter;
    nestedBrackets(counter, 4, 9, 2);

    g_ptrLogWriter = quiet;
    counter._LogPerfCounters("writeSegment", "For All The Files", -1);
    g_ptrLogWriter = writer;
    counter._LogPerfCounters("writeSegment", "For All The Files", -1);
    // The writer is global to the process, so it is put back before the assertions: a failing
    // ASSERT leaves the test at once and would keep the capture installed for later tests.
    g_ptrLogWriter = saved;

    EXPECT_TRUE(quiet->lines.empty());
    // One heading and one line for each of the ids 4 and 9. It must be an ASSERT, as the checks
    // below index the vector.
    ASSERT_EQ(3u, writer->lines.size());
    EXPECT_NE(std::string::npos, writer->lines[0].find("writeSegment For All The Files (-1)"));
    EXPECT_EQ(0u, writer->lines[1].find("0   id 4 count 2 ")) << writer->lines[1];
    EXPECT_EQ(0u, writer->lines[2].find("0   id 9 count 2 ")) << writer->lines[2];
}

TEST(ThrdPerfCounter, TableNamesTheIds) {
    ThrdPerfCounter counter;
    // Id 1 is skipped on purpose, to show that the table has no row for an id that was not
    // counted.
    nestedBrackets(counter, 0, 2, 4);
    std::string table = counter.formatTable([](int id) { return "op" + std::to_string(id); });
    EXPECT_NE(std::string::npos, table.find("op0"));
    EXPECT_NE(std::string::npos, table.find("op2"));
    EXPECT_EQ(std::string::npos, table.find("op1"));
    EXPECT_NE(std::string::npos, counter.formatTable().find("   2 2 "));
}

TEST(ThrdPerfCounter, HostGlobalsStartOffWithAnActiveCounter) {
    // The global flag and the counter's own active state are separate: the first starts off while
    // the second starts on.
    EXPECT_FALSE(ObjectStore::g_object_store_enable_perf.load());
    ASSERT_NE(nullptr, ObjectStore::g_object_store_counter);
    EXPECT_TRUE(ObjectStore::g_object_store_counter->isActive());
    EXPECT_FALSE(ObjectStore::g_object_store_counter->logAfterStop());
}

}  // namespace
