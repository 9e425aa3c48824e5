// Tests of the operation figures: calls, failures by errno class and bytes of
// each operation kind, the latency histogram fed only while the host times
// operations, exact counts from many threads, LRU evictions and removed
// leftovers; and their Prometheus text as a strict checker and a real parser
// read it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/prometheusFormat.h"
#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

// Figures come out as text under dotted keys such as "DC.Op.read.Calls", so the tests compare them
// as strings and parse only where they need order or size.
typedef std::map<std::string, std::string> Map;

// Fills a new map on every call, so what it returns is a snapshot: one taken before some calls
// does not change when they are counted.
Map operationCounters(DiskCache& cache) {
    Map map;
    cache.getOperationCounters(map);
    return map;
}

// A missing key gives "absent" instead of the exception that at() would throw, so the comparison
// fails with a readable message and the test goes on.
std::string figure(DiskCache& cache, const std::string& key) {
    const Map map = operationCounters(cache);
    auto it = map.find(key);
    return it == map.end() ? "absent" : it->second;
}

// The host's timing switch on for the scope.
struct ScopedTiming {
    ScopedTiming() { g_object_store_enable_perf = true; }
    // Sets the switch to off and does not restore an earlier value, so one of these nested in
    // another would end the timing for both. As a destructor it also runs when a failed ASSERT
    // leaves the scope early.
    ~ScopedTiming() { g_object_store_enable_perf = false; }
};

// One volume, so that the context's volume stays the segments' own.
class OperationFiguresTest : public CacheTest {
protected:
    OperationFiguresTest() : CacheTest(1) {}
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the tests can rely on a
        // working cache and a registered context.
        ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
        ctx = makeContext("A", "np");
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
    }
    DiskCacheContext ctx;
};

// Each kind once or more, with the errno classes the calls fail with: the
// table of every kind's calls, failures and bytes that follows.
TEST_F(OperationFiguresTest, CountsCallsFailuresByClassAndBytesOfEveryKind) {
    // Read before the first call: at() throws on a missing key, so the loop also proves that every
    // kind is listed, at zero, before it has been used.
    const Map before = operationCounters(cache());
    for (const char* kind : {"create", "replace", "write", "truncate", "read", "delete", "recycle",
                             "mark_dirty", "move_to_prunable", "sync"}) {
        const std::string prefix = std::string("DC.Op.") + kind + ".";
        EXPECT_EQ("0", before.at(prefix + "Calls")) << kind;
        for (const char* c : {"enoent", "enospc", "eio", "einval", "other"})
            EXPECT_EQ("0", before.at(prefix + "Failures." + c)) << kind;
    }

    // Two different sizes, so that the byte totals below show which payload was counted: 1000 for
    // the creates, 300 for the write and the replace.
    const std::string data(1000, 'd');
    const std::string more(300, 'm');
    const std::string g1 = guidFor(1), g2 = guidFor(2), g3 = guidFor(3);
    ASSERT_FALSE(
        cache().createSegment(ctx, g1, {sectionOver(0, 0, data)}, false, false, false).IsError());
    ASSERT_FALSE(
        cache().createSegment(ctx, g2, {sectionOver(0, 0, data)}, false, false, false).IsError());
    // An existing segment is refused with EEXIST, which has no class of its own and is counted as
    // "other".
    EXPECT_EQ("EEXIST", errnoName(cache().createSegment(ctx, g1, {sectionOver(0, 0, data)}, false,
                                                        false, false)));
    cache().setOutOfSpace(true);
    EXPECT_EQ("ENOSPC", errnoName(cache().createSegment(ctx, g3, {sectionOver(0, 0, data)}, false,
                                                        false, false)));
    // Lifted before the next call, so that the bad name is the only thing left to refuse it, and
    // so that the writes further down can succeed.
    cache().setOutOfSpace(false);
    EXPECT_EQ("EINVAL", errnoName(cache().createSegment(ctx, "../x", {}, false, false, false)));

    // Gives g1 a second section of 300 bytes, which the read of all sections and the truncation
    // below depend on.
    ASSERT_FALSE(cache()
                     .writeSections(ctx, g1, {sectionOver(1, 0, more)}, false, FORCE_DISK_LOC_NONE)
                     .IsError());
    EXPECT_EQ("ENOENT", errnoName(cache().writeSections(ctx, g3, {sectionOver(0, 0, more)}, false,
                                                        FORCE_DISK_LOC_NONE)));
    // Counted under "replace" alone: the create figure stays at its five calls and 2000 bytes.
    ASSERT_FALSE(cache().replaceSegment(ctx, g2, {sectionOver(0, 0, more)}).IsError());

    std::vector<unsigned char> whole;
    ASSERT_FALSE(cache().readCompleteSection(ctx, g1, 0, whole).IsError());
    std::vector<SectionV> all;
    ASSERT_FALSE(cache().readAllSections(ctx, g1, all).IsError());  // 1000 + 300
    // The 100 bytes asked for at offset 10 lie well inside the 1000-byte section, so the read
    // fills the whole buffer and counts exactly 100.
    std::vector<unsigned char> buffer(100);
    Section part;
    part.type = 0;
    part.off = 10;
    part.buf = buffer.data();
    part.bufSize = buffer.size();
    std::vector<Section> parts = {part};
    ASSERT_FALSE(cache().readSections(ctx, g1, parts, true).IsError());  // 100
    EXPECT_EQ("ENOENT", errnoName(cache().readCompleteSection(ctx, g3, 0, whole)));

    // Comes after the reads, because they are expected to count this section at its full 300
    // bytes.
    ASSERT_FALSE(cache().truncateSection(ctx, g1, 1, 0, 10).IsError());
    // g1 was given sections 0 and 1 only, so 9 names none. The answer is EINVAL, not ENOENT, and
    // the table expects it in that class.
    EXPECT_EQ("EINVAL", errnoName(cache().truncateSection(ctx, g1, 9, 0, 10)));
    ASSERT_FALSE(cache().syncSegment(ctx, g1).IsError());
    EXPECT_EQ("ENOENT", errnoName(cache().syncSegment(ctx, g3)));
    ASSERT_FALSE(cache().markDirty(ctx, g1, false).IsError());
    ASSERT_FALSE(cache().moveToPrunable(ctx, g1).IsError());
    // The recycle argument decides the kind: this call is counted under "recycle", the next one
    // under "delete". Both come late because the calls above still need the segments.
    ASSERT_FALSE(cache().deleteSegment(ctx, g1, false, false, RECYCLE_YES).IsError());
    ASSERT_FALSE(cache().deleteSegment(ctx, g2, false, false, RECYCLE_NO).IsError());
    // A context that asks for the non-prunable directory but names none. The delete is refused
    // with EINVAL and still counts as a call, which makes two for "delete" with one failure.
    DiskCacheContext unset = makeContext("A");
    unset.useNonPrunableDir = true;
    unset.nonprunableDir.clear();
    EXPECT_EQ("EINVAL", errnoName(cache().deleteSegment(unset, g2, false, false, RECYCLE_NO)));

    struct Row {
        const char* kind;
        int calls;
        std::map<std::string, int> failures;
        uint64_t bytes;  // -1: no bytes are counted for the kind
    };
    // Expected totals of the calls above. For create, two successes and three failures make 5
    // calls, and the bytes are 2 x 1000 = 2000, since failed calls add none. For read, three
    // successes and one failure make 4 calls and 1000 + 1300 + 100 = 2400 bytes.
    const std::vector<Row> rows = {
        {"create", 5, {{"other", 1}, {"enospc", 1}, {"einval", 1}}, 2000},
        {"write", 2, {{"enoent", 1}}, 300},
        {"replace", 1, {}, 300},
        {"read", 4, {{"enoent", 1}}, 1000 + 1300 + 100},
        {"truncate", 2, {{"einval", 1}}, 0},
        {"sync", 2, {{"enoent", 1}}, 0},
        {"mark_dirty", 1, {}, 0},
        {"move_to_prunable", 1, {}, 0},
        {"recycle", 1, {}, 0},
        {"delete", 2, {{"einval", 1}}, 0},
    };
    const Map after = operationCounters(cache());
    for (const Row& row : rows) {
        const std::string prefix = std::string("DC.Op.") + row.kind + ".";
        EXPECT_EQ(std::to_string(row.calls), after.at(prefix + "Calls")) << row.kind;
        EXPECT_EQ(std::to_string(row.bytes), after.at(prefix + "Bytes")) << row.kind;
        for (const char* c : {"enoent", "enospc", "eio", "einval", "other"}) {
            // A class the row does not list is expected to be zero, so an error counted under the
            // wrong class fails the test twice: once where it is missing and once where it turned
            // up.
            auto it = row.failures.find(c);
            EXPECT_EQ(std::to_string(it == row.failures.end() ? 0 : it->second),
                      after.at(prefix + "Failures." + c))
                << row.kind << " " << c;
        }
        // Timing is off: no call was timed.
        EXPECT_EQ("0", after.at(prefix + "Timed")) << row.kind;
    }
    // getCounters keeps its own keys.
    Map fixed;
    // Starts from an empty map, so the size proves that the operation figures are not mixed into
    // this call's result.
    cache().getCounters(fixed);
    EXPECT_EQ(3u, fixed.size());
}

// With the host's timing on, every call lands in one bucket: the cumulative
// buckets rise to the timed count, and the sum is their durations.
TEST_F(OperationFiguresTest, TimedCallsFillTheHistogramOnlyWhileTheHostTimes) {
    const std::string data(4096, 'x');
    {
        // Lives only to the end of this block, so the create after it is counted but not timed.
        ScopedTiming timing;
        for (int i = 0; i < 20; ++i)
            ASSERT_FALSE(
                cache()
                    .createSegment(ctx, guidFor(i), {sectionOver(0, 0, data)}, false, false, false)
                    .IsError());
        // A failure is timed too.
        EXPECT_EQ("ENOENT", errnoName(cache().syncSegment(ctx, guidFor(99))));
    }
    ASSERT_FALSE(
        cache()
            .createSegment(ctx, guidFor(20), {sectionOver(0, 0, data)}, false, false, false)
            .IsError());
    const Map m = operationCounters(cache());
    // 20 timed creates and one untimed make 21 calls, while Timed stays at 20.
    EXPECT_EQ("21", m.at("DC.Op.create.Calls"));
    EXPECT_EQ("20", m.at("DC.Op.create.Timed"));
    EXPECT_EQ("1", m.at("DC.Op.sync.Timed"));
    EXPECT_EQ("0", m.at("DC.Op.read.Timed"));
    // Each Le figure counts all calls up to its bound, so going through the bounds in rising order
    // the values may stay level but must not fall.
    uint64_t previous = 0;
    for (int b = 0; b < NUM_LATENCY_BOUNDS; ++b) {
        const uint64_t upTo =
            std::stoull(m.at("DC.Op.create.Le." + std::string(latencyBoundText(b))));
        EXPECT_GE(upTo, previous) << latencyBoundText(b);
        previous = upTo;
    }
    // At most 20 rather than exactly 20: a call longer than the largest bound is in Timed but in
    // none of the Le figures.
    EXPECT_LE(previous, 20u);
    // A create takes more than no time and, even on a loaded machine, less than
    // 20 calls of 10 s each.
    const uint64_t nanos = std::stoull(m.at("DC.Op.create.TimedNanos"));
    EXPECT_GT(nanos, 0u);
    // The ull suffix on the first factor makes the whole product 64 bits wide; 200 billion would
    // overflow a 32-bit int.
    EXPECT_LT(nanos, 200ull * 1000 * 1000 * 1000);
}

// The bucket a duration falls in: its bound is the first at least as large.
TEST(OperationFigures, EachDurationLandsInTheFirstBucketThatHoldsIt) {
    struct Case {
        uint64_t nanos;
        const char* le;  // the smallest bound whose cumulative count includes it; "+Inf"
    };
    // The bounds are in seconds and include their own value: 10000 ns is exactly 0.00001 s and
    // stays in that bucket, while 10001 ns moves on to 0.000025. Past 10 s no finite bound holds
    // the duration.
    const std::vector<Case> cases = {
        {0, "0.00001"},     {10000, "0.00001"},     {10001, "0.000025"},      {999999, "0.001"},
        {1000000, "0.001"}, {10000000000ull, "10"}, {10000000001ull, "+Inf"}, {~0ull / 2, "+Inf"},
    };
    for (const Case& c : cases) {
        // New figures for each case, so a count of "1" can only come from this one duration.
        OperationFigures figures;
        figures.record(OP_READ, 0, 0, true, c.nanos);
        Map m;
        figures.fill(m);
        std::string first = "+Inf";
        // Goes from the largest bound down and overwrites on each match, so the smallest bound
        // that includes the duration is left. If none does, "+Inf" stays.
        for (int b = NUM_LATENCY_BOUNDS - 1; b >= 0; --b)
            if (m.at(std::string("DC.Op.read.Le.") + latencyBoundText(b)) == "1")
                first = latencyBoundText(b);
        EXPECT_EQ(c.le, first) << c.nanos;
        EXPECT_EQ("1", m.at("DC.Op.read.Timed"));
        EXPECT_EQ(std::to_string(c.nanos), m.at("DC.Op.read.TimedNanos"));
    }
}

// Threads beyond the number of shards, all counting at once: no call lost.
TEST_F(OperationFiguresTest, ManyThreadsAtOnceLoseNoCall) {
    constexpr int kThreads = 24;
    constexpr int kCalls = 300;
    const std::string data = "abc";
    ASSERT_FALSE(cache()
                     .createSegment(ctx, guidFor(1), {sectionOver(0, 0, data)}, false, false, false)
                     .IsError());
    // The threads only add to this counter; the main thread checks it once they have all ended.
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The rest is
        // taken by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            std::vector<unsigned char> out;
            // Even threads read guid 2, which was never created, and must get an error; odd
            // threads read guid 1 and must not. Any other result is counted in failed.
            for (int i = 0; i < kCalls; ++i) {
                // Half of the threads read a segment that is not there.
                if (cache().readCompleteSection(ctx, guidFor(t % 2 ? 1 : 2), 0, out).IsError() !=
                    (t % 2 == 0))
                    ++failed;
            }
        });
    }
    // The figures are read only after every thread has ended, so the totals below can be exact.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failed.load());
    const Map m = operationCounters(cache());
    // 24 x 300 = 7200 calls, of which 12 x 300 = 3600 fail; the other 3600 read 3 bytes each,
    // 10800 in all.
    EXPECT_EQ(std::to_string(kThreads * kCalls), m.at("DC.Op.read.Calls"));
    EXPECT_EQ(std::to_string(kThreads / 2 * kCalls), m.at("DC.Op.read.Failures.enoent"));
    EXPECT_EQ(std::to_string(kThreads / 2 * kCalls * 3), m.at("DC.Op.read.Bytes"));
}

// A full LRU index offers its oldest entry; the callback's answers are counted.
TEST(OperationFigures, CountLruEvictionsOfferedAcceptedAndRefused) {
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU, 5).IsError());
    // The callback holds this by reference, so changing it later changes the answer without
    // registering the context again.
    bool accept = false;
    DiskCacheContext ctx = makeContext(
        "A", "",
        [&](const std::string&, const std::string&, const std::string&) { return accept; });
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string data = "abc";
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(
            h.cache->createSegment(ctx, guidFor(i), {sectionOver(0, 0, data)}, false, false, false)
                .IsError());
    // Five segments just fill the index of five, so nothing has been offered for eviction yet.
    EXPECT_EQ("0", figure(*h.cache, "DC.LRUEvictionsOffered"));
    // Refused twice, then accepted once.
    for (int i = 5; i < 7; ++i)
        EXPECT_EQ("ENOSPC", errnoName(h.cache->createSegment(
                                ctx, guidFor(i), {sectionOver(0, 0, data)}, false, false, false)));
    accept = true;
    ASSERT_FALSE(
        h.cache->createSegment(ctx, guidFor(7), {sectionOver(0, 0, data)}, false, false, false)
            .IsError());
    // Two refusals and one acceptance make three offers. Each refusal also fails its create with
    // ENOSPC, hence the two failures in that class below.
    EXPECT_EQ("3", figure(*h.cache, "DC.LRUEvictionsOffered"));
    EXPECT_EQ("1", figure(*h.cache, "DC.LRUEvictionsAccepted"));
    EXPECT_EQ("2", figure(*h.cache, "DC.LRUEvictionsRefused"));
    EXPECT_EQ("2", figure(*h.cache, "DC.Op.create.Failures.enospc"));
}

TEST(OperationFigures, CountLeftoversTheRescanRemoves) {
    CacheHarness h;
    // Both files must be in place before init, whose rescan finds them. They lie on different
    // volumes and have different endings, so the count of 2 needs both kinds to be recognised.
    writeSegmentFile(segmentPath(h.volumes[0], "A", guidFor(4)) + ".temp", {{0, 0, "d"}});
    writeSegmentFile(segmentPath(h.volumes[1], "A", guidFor(5)) + ".copy.AbC123", {{0, 0, "e"}});
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    EXPECT_EQ("2", figure(*h.cache, "DC.LeftoversRemoved"));
}

// A live cache's whole text, with every figure family in it, as a scraper
// reads it.
TEST_F(OperationFiguresTest, TheTextOfALiveCachePassesTheCheckerAndTheParser) {
    const std::string data(5000, 'x');
    {
        ScopedTiming timing;
        ASSERT_FALSE(
            cache()
                .createSegment(ctx, guidFor(1), {sectionOver(0, 0, data)}, false, false, false)
                .IsError());
        std::vector<unsigned char> out;
        EXPECT_EQ("ENOENT", errnoName(cache().readCompleteSection(ctx, guidFor(2), 0, out)));
    }
    // The formatter takes two maps, so the status calls share one and the three counter calls add
    // to the other.
    Map status, counters;
    cache().getStatus(status);
    cache().getVolumeStatus(status);
    cache().getCounters(counters);
    cache().getLruCounters(counters);
    cache().getOperationCounters(counters);
    const std::string text = formatPrometheusText(status, counters);
    // Each problem is reported as a failure of its own and does not stop the test, so one run
    // shows them all.
    for (const std::string& problem : prometheusFormatProblems(text)) ADD_FAILURE() << problem;
    // The line end belongs to the searched text: without it, a value of 10 or 15 would match as
    // well.
    EXPECT_NE(std::string::npos, text.find("diskcache_operations_total{op=\"create\"} 1\n"));
    EXPECT_NE(std::string::npos,
              text.find("diskcache_operation_failures_total{op=\"read\",errno_class=\"enoent\"} "
                        "1\n"));
    EXPECT_NE(std::string::npos,
              text.find("diskcache_operation_bytes_total{op=\"create\"} 5000\n"));
    // The counters hold a Bytes figure of "0" for sync, but the text must leave that series out.
    EXPECT_EQ(std::string::npos, text.find("diskcache_operation_bytes_total{op=\"sync\"}"));
    EXPECT_NE(std::string::npos,
              text.find("# TYPE diskcache_operation_duration_seconds histogram\n"));
    EXPECT_NE(
        std::string::npos,
        text.find("diskcache_operation_duration_seconds_bucket{op=\"create\",le=\"+Inf\"} 1\n"));
    // The failed read was timed too, so its histogram counts one call.
    EXPECT_NE(std::string::npos,
              text.find("diskcache_operation_duration_seconds_count{op=\"read\"} 1\n"));
    // Counters at zero must still be printed, so that their series exist before the first event.
    EXPECT_NE(std::string::npos, text.find("diskcache_lru_evictions_offered_total 0\n"));
    EXPECT_NE(std::string::npos, text.find("diskcache_leftovers_removed_total 0\n"));
    // The search stops before the value, since the free space differs from machine to machine.
    EXPECT_NE(std::string::npos, text.find("diskcache_volume_free_bytes{volume=\"1\",path=\"" +
                                           h.volumes[0] + "\"} "));

    bool available = false;
    const std::string complaint = prometheusParserComplaint(text, &available);
    // Comes last, so that without a parser only the final comparison is lost; the checks above
    // have already run and still count.
    if (!available) GTEST_SKIP() << "neither python3-prometheus-client nor promtool is installed";
    EXPECT_EQ("", complaint) << text;
}

// The checker itself finds the faults it is there for.
TEST(PrometheusChecker, FindsWhatAScraperWouldRefuse) {
    // Correct headers for a counter and a histogram. Cases built on them have a single fault, in
    // the samples that follow.
    const std::string head = "# HELP a_total x\n# TYPE a_total counter\n";
    const std::string hist = "# HELP h x\n# TYPE h histogram\n";
    struct Case {
        std::string text;
        std::string fault;  // part of the one problem expected
    };
    // Each text breaks one rule and is otherwise well formed. The histogram cases, for example,
    // keep _sum and _count, so a missing +Inf bucket is the only thing to report.
    const std::vector<Case> cases = {
        {"a_total 1\n", "a sample outside its family"},
        {"# TYPE a_total counter\na_total 1\n", "TYPE without HELP"},
        {"# HELP a x\n# TYPE a counter\na 1\n", "not ending in _total"},
        {head + "a_total{l=\"x\\t\"} 1\n", "unknown escape"},
        {head + "a_total{l=\"x\",l=\"y\"} 1\n", "label l twice"},
        {head + "a_total 1\na_total 2\n", "series twice"},
        {head + "a_total one\n", "bad value"},
        {head + "a_total{__l=\"x\"} 1\n", "bad label name"},
        {hist + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
         "bucket count falls"},
        {hist + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "no +Inf bucket"},
        {hist + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n", "+Inf bucket is not _count"},
        {hist + "h_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum "
                "1\nh_count 1\n",
         "le not rising"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> problems = prometheusFormatProblems(c.text);
        // Exactly one problem also means that one fault does not set off further reports. It has
        // to be fatal, because the next line reads the first element.
        ASSERT_EQ(1u, problems.size()) << c.text;
        EXPECT_NE(std::string::npos, problems[0].find(c.fault)) << problems[0];
    }
    // The opposite check: the three permitted escapes (quote, backslash, line feed) and a
    // histogram whose buckets and _count agree at 1 must give no report.
    EXPECT_TRUE(prometheusFormatProblems(head + "a_total{l=\"a\\\"b\\\\c\\n\"} 1\n" + hist +
                                         "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} "
                                         "1\nh_sum 0.25\nh_count 1\n")
                    .empty());
}

}  // namespace
