// Tests of the Prometheus rendering of the status and counter maps, and of the
// LRU use counters it shows: the exact text for known maps, what is left out,
// and the text of a live cache checked line by line against the format.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/prometheusFormat.h"
#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

// Both maps carry their numbers as text, so the renderer receives decimal strings rather than
// integers.
typedef std::map<std::string, std::string> Map;

TEST(PrometheusText, RendersEveryKnownKeyInBaseUnits) {
    // The watermarks are percentages and come out as ratios: 75 becomes 0.75, 85 becomes 0.85 and
    // 100 becomes plain 1. DC.LRUPtr is a pointer and must not appear in the text.
    const Map status = {{"DC.PruningMode", "random"},
                        {"DC.HighWM", "85"},
                        {"DC.LowWM", "75"},
                        {"DC.AlarmWM", "100"},
                        {"DC.TotalCache", "201326592"},
                        {"DC.UsedCache", "159863995"},
                        {"DC.SegmentsInCache", "2888"},
                        {"DC.LRUEntriesMax", "528"},
                        {"DC.LRUEntriesCur", "527"},
                        {"DC.LRUPtr", "0x55d0c0e4a758"}};
    // 38467 milliseconds become 38.467 seconds. The hit count is the largest unsigned 64-bit
    // value; a double would round it up to 18446744073709551616, so the expected text shows that
    // the digits pass through unchanged. Host.ownKey stands for a counter the renderer does not
    // know, and it yields no line.
    const Map counters = {{"DC.numPruned", "213324"},
                          {"DC.delayMs", "38467"},
                          {"DC.errOutOfSpace", "0"},
                          {"DC.errVolumeUnmeasurable", "3"},
                          {"DC.LRUHits", "18446744073709551615"},
                          {"DC.LRUMisses", "7"},
                          {"Host.ownKey", "5"}};
    EXPECT_EQ(
        "# HELP diskcache_capacity_bytes Capacity of the volumes that take new segments.\n"
        "# TYPE diskcache_capacity_bytes gauge\n"
        "diskcache_capacity_bytes 201326592\n"
        "# HELP diskcache_used_bytes Space the segment files take, as the cache counts it between "
        "refreshes from the file systems.\n"
        "# TYPE diskcache_used_bytes gauge\n"
        "diskcache_used_bytes 159863995\n"
        "# HELP diskcache_segments Segments created minus segments deleted since the cache "
        "started.\n"
        "# TYPE diskcache_segments gauge\n"
        "diskcache_segments 2888\n"
        "# HELP diskcache_watermark_ratio Watermarks as fractions of the capacity (a byte "
        "threshold in the registry replaces one).\n"
        "# TYPE diskcache_watermark_ratio gauge\n"
        "diskcache_watermark_ratio{watermark=\"low\"} 0.75\n"
        "diskcache_watermark_ratio{watermark=\"high\"} 0.85\n"
        "diskcache_watermark_ratio{watermark=\"alarm\"} 1\n"
        "# HELP diskcache_pruning_mode The pruning mode in use, as its label.\n"
        "# TYPE diskcache_pruning_mode gauge\n"
        "diskcache_pruning_mode{mode=\"random\"} 1\n"
        "# HELP diskcache_lru_entries Segments in the LRU index.\n"
        "# TYPE diskcache_lru_entries gauge\n"
        "diskcache_lru_entries 527\n"
        "# HELP diskcache_lru_max_entries Most segments the LRU index holds.\n"
        "# TYPE diskcache_lru_max_entries gauge\n"
        "diskcache_lru_max_entries 528\n"
        "# HELP diskcache_pruned_segments_total Segments the pruner thread handed to the host's "
        "pruner callback.\n"
        "# TYPE diskcache_pruned_segments_total counter\n"
        "diskcache_pruned_segments_total 213324\n"
        "# HELP diskcache_write_delay_seconds_total Time writers were held back above the high "
        "watermark.\n"
        "# TYPE diskcache_write_delay_seconds_total counter\n"
        "diskcache_write_delay_seconds_total 38.467\n"
        "# HELP diskcache_out_of_space_errors_total Operations that failed for lack of space.\n"
        "# TYPE diskcache_out_of_space_errors_total counter\n"
        "diskcache_out_of_space_errors_total 0\n"
        "# HELP diskcache_volume_unmeasurable_errors_total Placements of new segments that could "
        "not measure a volume and skipped it.\n"
        "# TYPE diskcache_volume_unmeasurable_errors_total counter\n"
        "diskcache_volume_unmeasurable_errors_total 3\n"
        "# HELP diskcache_lru_lookups_total Segment operations whose segment was (hit) or was not "
        "(miss) in the LRU index.\n"
        "# TYPE diskcache_lru_lookups_total counter\n"
        "diskcache_lru_lookups_total{result=\"hit\"} 18446744073709551615\n"
        "diskcache_lru_lookups_total{result=\"miss\"} 7\n",
        formatPrometheusText(status, counters));
}

// Exact decimals: a percentage and a count of milliseconds become base units
// without a trip through floating point.
TEST(PrometheusText, ScalesExactlyAndLeavesOutWhatIsNotANumber) {
    // One pair of input maps with the samples they must give; either map may be empty.
    struct Case {
        Map status, counters;
        std::string expected;  // the sample lines only
    };
    // Scaling moves the decimal point and drops trailing zeros: 250 percent gives 2.5, -5 gives
    // -0.05, 1 millisecond gives 0.001 and 2000 give 2. Values above 100 or below zero are
    // rendered, not clamped. A value with trailing letters, an empty one and a lone minus sign
    // give no sample at all. In the last case the quote and the backslash of the mode each gain a
    // backslash, as label values require.
    const std::vector<Case> cases = {
        {{{"DC.HighWM", "250"}, {"DC.LowWM", "-5"}, {"DC.AlarmWM", "0"}},
         {},
         "diskcache_watermark_ratio{watermark=\"low\"} -0.05\n"
         "diskcache_watermark_ratio{watermark=\"high\"} 2.5\n"
         "diskcache_watermark_ratio{watermark=\"alarm\"} 0\n"},
        {{}, {{"DC.delayMs", "1"}}, "diskcache_write_delay_seconds_total 0.001\n"},
        {{}, {{"DC.delayMs", "2000"}}, "diskcache_write_delay_seconds_total 2\n"},
        {{{"DC.UsedCache", "12x"}, {"DC.TotalCache", ""}, {"DC.LowWM", "-"}}, {}, ""},
        {{{"DC.PruningMode", "a\"b\\c"}}, {}, "diskcache_pruning_mode{mode=\"a\\\"b\\\\c\"} 1\n"},
    };
    for (const Case& c : cases) {
        std::string samples;
        std::istringstream text(formatPrometheusText(c.status, c.counters));
        // Dropping the lines that start with # keeps the cases short; the header texts are pinned
        // by the test above.
        for (std::string line; std::getline(text, line);)
            if (line[0] != '#') samples += line + "\n";
        EXPECT_EQ(c.expected, samples);
    }
    // With nothing to show there are no headers either, so the text is wholly empty.
    EXPECT_EQ("", formatPrometheusText({}, {}));
}

// Every line of a live cache's text, as a scraper reads it: a HELP and a TYPE
// line per metric before its samples, names and labels of the allowed form,
// counters ending in _total, and each sample the value of its map entry.
TEST(PrometheusText, ALiveCachesTextFollowsTheFormat) {
    // The LRU mode is needed for the mode label and the lookup counts checked at the end.
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string bytes(5000, 'x');
    // Creating the segment is its first use, so it accounts for both the one segment and the one
    // miss expected below.
    ASSERT_FALSE(
        h.cache->createSegment(ctx, guidFor(1), {sectionOver(0, 0, bytes)}, false, false, false)
            .IsError());
    Map status, counters;
    h.cache->getStatus(status);
    h.cache->getCounters(counters);
    // This adds to the map that getCounters has just filled, so the keys of both reach the
    // renderer together.
    h.cache->getLruCounters(counters);
    const std::string text = formatPrometheusText(status, counters);

    const std::regex help("# HELP ([a-z_]+) [^\\n]+");
    const std::regex type("# TYPE ([a-z_]+) (gauge|counter)");
    // Group 1 is the name, group 2 the optional label with its braces, group 3 the value. One
    // label at most is accepted, its value may hold no quote or backslash, and a number in
    // exponent form such as 2e+08 does not match.
    const std::regex sample("([a-z_]+)(\\{[a-z_]+=\"[^\"\\\\]*\"\\})? (-?[0-9]+(\\.[0-9]+)?)");
    // An insert that finds the name already present returns false in its second member, which is
    // how a repeated HELP or TYPE line is caught.
    std::set<std::string> helped, typed;
    std::string current, currentType;
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            EXPECT_TRUE(helped.insert(m[1]).second) << line;
        } else if (std::regex_match(line, m, type)) {
            EXPECT_TRUE(helped.count(m[1])) << "TYPE before HELP: " << line;
            EXPECT_TRUE(typed.insert(m[1]).second) << line;
            // The latest TYPE line sets the family that the following samples must belong to. As a
            // name may be typed only once, the samples of a metric have to stand together.
            current = m[1];
            currentType = m[2];
        } else if (std::regex_match(line, m, sample)) {
            EXPECT_EQ(current, m[1].str()) << "a sample outside its family: " << line;
            if (currentType == "counter") {
                EXPECT_NE(std::string::npos, current.rfind("_total")) << line;
            }
            // The key is the name followed by the label block as printed, such as
            // diskcache_watermark_ratio{watermark="high"}. Without a label the second group is
            // empty and the key is the bare name.
            values[m[1].str() + m[2].str()] = m[3];
        } else {
            // An empty line ends up here too, so blank separators between metrics count as
            // failures.
            ADD_FAILURE() << "not a line of the format: [" << line << "]";
        }
    }
    // Families are counted, not samples: the three watermarks are one, and so are hit and miss.
    EXPECT_EQ(11u, typed.size()) << text;
    EXPECT_EQ(status["DC.UsedCache"], values["diskcache_used_bytes"]);
    EXPECT_EQ(status["DC.TotalCache"], values["diskcache_capacity_bytes"]);
    EXPECT_EQ("1", values["diskcache_segments"]);
    EXPECT_EQ("0.9", values["diskcache_watermark_ratio{watermark=\"high\"}"]);
    EXPECT_EQ("1", values["diskcache_pruning_mode{mode=\"lru\"}"]);
    EXPECT_EQ("1", values["diskcache_lru_lookups_total{result=\"miss\"}"]);
}

// A use that finds its segment in the index is a hit; one that enters it, even
// for a segment that then turns out absent, a miss.
TEST(LruCounters, CountEveryUseAsAHitOrAMiss) {
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    Map counters;
    h.cache->getLruCounters(counters);
    // Both keys are present with zero before the first use, and registering a context counts as
    // neither.
    EXPECT_EQ((Map{{"DC.LRUHits", "0"}, {"DC.LRUMisses", "0"}}), counters);

    const std::string bytes = "abc";
    ASSERT_FALSE(
        h.cache->createSegment(ctx, guidFor(1), {sectionOver(0, 0, bytes)}, false, false, false)
            .IsError());
    std::vector<unsigned char> data;
    // The segment entered the index when it was created, so each of the three reads is a hit.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(h.cache->readCompleteSection(ctx, guidFor(1), 0, data).IsError());
    // The second segment was never created. The read fails, yet it counts as a use and adds the
    // second miss after the one from createSegment.
    EXPECT_EQ("ENOENT", errnoName(h.cache->readCompleteSection(ctx, guidFor(2), 0, data)));
    // The map still holds the zeros from the first call, so the values must be overwritten, not
    // merely inserted where a key is absent.
    h.cache->getLruCounters(counters);
    EXPECT_EQ("3", counters["DC.LRUHits"]);
    EXPECT_EQ("2", counters["DC.LRUMisses"]);
    // getCounters keeps its own keys.
    Map fixed;
    h.cache->getCounters(fixed);
    EXPECT_EQ(3u, fixed.size());
}

}  // namespace

namespace {

using namespace ObjectStore;
using namespace dctest;

// Each volume's figures under its index and path, the path escaped as a label
// value, a volume without its path left out.
TEST(PrometheusText, RendersEachVolumeUnderItsIndexAndPath) {
    // Volume 12 has a two-digit index and a path with a quote, a backslash and a real newline. It
    // also lacks most figures, so a volume may be given in part.
    const Map status = {
        {"DC.Vol.1.Path", "/srv/v1"},   {"DC.Vol.1.Capacity", "1000"},
        {"DC.Vol.1.Free", "400"},       {"DC.Vol.1.Reserve", "50"},
        {"DC.Vol.1.Used", "600"},       {"DC.Vol.1.Allow", "1"},
        {"DC.Vol.1.Migrating", "0"},    {"DC.Vol.1.MeasureErrors", "0"},
        {"DC.Vol.1.MeasureErrno", "0"}, {"DC.Vol.12.Path", "/srv/a\"b\\c\nd"},
        {"DC.Vol.12.Capacity", "2000"}, {"DC.Vol.12.MeasureErrors", "3"},
        {"DC.Vol.3.Capacity", "5"},  // no path: left out
    };
    const std::string text = formatPrometheusText(status, {});
    for (const std::string& problem : prometheusFormatProblems(text)) ADD_FAILURE() << problem;
    // Both volumes must follow directly under a single TYPE line, grouped by metric and not by
    // volume. The newline in the path comes out as a backslash and the letter n, which keeps the
    // sample on one line.
    EXPECT_NE(
        std::string::npos,
        text.find("# TYPE diskcache_volume_capacity_bytes gauge\n"
                  "diskcache_volume_capacity_bytes{volume=\"1\",path=\"/srv/v1\"} 1000\n"
                  "diskcache_volume_capacity_bytes{volume=\"12\",path=\"/srv/a\\\"b\\\\c\\nd\"} "
                  "2000\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("diskcache_volume_measure_errors_total{volume=\"12\","
                                           "path=\"/srv/a\\\"b\\\\c\\nd\"} 3\n"));
    EXPECT_NE(
        std::string::npos,
        text.find("diskcache_volume_accepts_new_segments{volume=\"1\",path=\"/srv/v1\"} 1\n"));
    EXPECT_EQ(std::string::npos, text.find("volume=\"3\""));
}

// A live cache's volumes: the figures of its file systems, which volume takes
// new segments, and a measurement that failed.
TEST(VolumeStatus, TellsEachVolumesFiguresAndItsFailedMeasurements) {
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
    // The keys number volumes from 1 while the harness counts from 0, so this closes DC.Vol.2 to
    // new segments and leaves DC.Vol.1 open.
    ASSERT_EQ(0, h.cache->disableNewSegments(h.volumes[1]));
    Map status;
    h.cache->getVolumeStatus(status);
    EXPECT_EQ(h.volumes[0], status["DC.Vol.1.Path"]);
    EXPECT_EQ(h.volumes[1], status["DC.Vol.2.Path"]);
    EXPECT_NE("0", status["DC.Vol.1.Capacity"]);
    // Used space is capacity minus free space, taken from the same call so that both figures
    // belong together.
    EXPECT_EQ(std::to_string(std::stoull(status["DC.Vol.1.Capacity"]) -
                             std::stoull(status["DC.Vol.1.Free"])),
              status["DC.Vol.1.Used"]);
    EXPECT_EQ("1", status["DC.Vol.1.Allow"]);
    EXPECT_EQ("0", status["DC.Vol.2.Allow"]);
    EXPECT_EQ("0", status["DC.Vol.1.Migrating"]);
    EXPECT_EQ("0", status["DC.Vol.1.MeasureErrors"]);

    // Its directory gone, volume 1 cannot be measured.
    ASSERT_EQ(0, rmTree(h.volumes[0]));
    (void)h.cache->refreshCacheUtilizationData();
    // The refresh has to come between the removal and this call. The map is reused, so the earlier
    // zero for the errors must be replaced.
    h.cache->getVolumeStatus(status);
    EXPECT_EQ("1", status["DC.Vol.1.MeasureErrors"]);
    EXPECT_EQ(std::to_string(ENOENT), status["DC.Vol.1.MeasureErrno"]);

    Map counters;
    // The volume entries stay in the map and getStatus adds to them. The counter map remains
    // empty: the error total of a volume is rendered from the status map, though its name is that
    // of a counter. The expected label holds the path as it is, which fits only paths that need no
    // escaping.
    h.cache->getStatus(status);
    const std::string text = formatPrometheusText(status, counters);
    EXPECT_NE(std::string::npos,
              text.find("diskcache_volume_measure_errors_total{volume=\"1\",path=\"" +
                        h.volumes[0] + "\"} 1\n"))
        << text;
}

}  // namespace
