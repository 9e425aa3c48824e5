// dcache stat's view of the status file; see statusView.h.
#include "statusView.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "diskcache/diskcacheStatusFile.h"
#include "readCommon.h"

namespace dcache {

namespace {

// The file is a few kilobytes; anything far larger is not one the cache wrote.
constexpr std::streamsize kMostBytes = 1 << 20;

// Turns the status file's lines into a map from sample name to value text, judges whether the
// cache that wrote them still runs, and renders them as a text table or as JSON. readLiveStatus
// builds the LiveStatus; printLiveStatus and liveStatusJson only read it and follow its state. A
// key is the sample's name with its labels exactly as the file spells them, so a lookup must match
// their order and quoting. Values stay text until use: number gives 0 for an absent sample and has
// gives an empty string, so telling absent from zero takes found or a test for empty.
double number(const LiveStatus& live, const std::string& sample, bool* found = nullptr) {
    auto it = live.samples.find(sample);
    if (found) *found = it != live.samples.end();
    return it == live.samples.end() ? 0 : atof(it->second.c_str());
}

std::string has(const LiveStatus& live, const std::string& sample) {
    auto it = live.samples.find(sample);
    return it == live.samples.end() ? "" : it->second;
}

// "3 s", "4 min", "2.5 h", "3.0 d".
std::string ageText(double seconds) {
    char text[32];
    // Each larger unit starts at two of itself, 2 min, 2 h and 2 days, so that a small age keeps
    // some precision: 119 s stays "119 s", 120 becomes "2 min", and 9000 / 3600 gives "2.5 h".
    if (seconds < 120) {
        snprintf(text, sizeof(text), "%.0f s", seconds);
    } else if (seconds < 7200) {
        snprintf(text, sizeof(text), "%.0f min", seconds / 60);
    } else if (seconds < 172800) {
        snprintf(text, sizeof(text), "%.1f h", seconds / 3600);
    } else {
        snprintf(text, sizeof(text), "%.1f d", seconds / 86400);
    }
    return text;
}

std::string percentText(double ratio) {
    char text[32];
    // Three significant digits: 0.12345 gives "12.3 %", and 0.9996 is already rounded to "100 %".
    snprintf(text, sizeof(text), "%.3g %%", ratio * 100);
    return text;
}

// The pruning mode the file names, from its label.
std::string pruningMode(const LiveStatus& live) {
    static const std::string kPrefix = "diskcache_pruning_mode{mode=\"";
    // The mode stands in the label, and the value is not looked at. The substr drops the prefix
    // and the last two characters of the key, the closing quote and brace.
    for (const auto& s : live.samples)
        if (s.first.compare(0, kPrefix.size(), kPrefix) == 0)
            return s.first.substr(kPrefix.size(), s.first.size() - kPrefix.size() - 2);
    return "";
}

// The calls of each operation kind the file counts, with those that failed:
// one row, the kinds that had calls, in the file's order.
void addOperationRow(TextTable& table, const LiveStatus& live) {
    static const char* const kKinds[] = {
        "create", "replace", "write",      "truncate",         "read",
        "delete", "recycle", "mark_dirty", "move_to_prunable", "sync"};
    std::string row;
    for (const char* kind : kKinds) {
        bool found = false;
        // Left without the closing brace so that it serves two keys: {op="read"} for the calls and
        // {op="read",errno_class="eio"} for the failures.
        const std::string op = std::string("{op=\"") + kind + "\"";
        const double calls = number(live, "diskcache_operations_total" + op + "}", &found);
        if (!found || calls == 0) continue;
        // Summed over the error classes, an absent one adding 0: 2 eio and 1 other out of 100
        // reads give "read 100 (3 failed)".
        double failed = 0;
        for (const char* c : {"enoent", "enospc", "eio", "einval", "other"})
            failed += number(
                live, "diskcache_operation_failures_total" + op + ",errno_class=\"" + c + "\"}");
        if (!row.empty()) row += ", ";
        row += std::string(kind) + " " + std::to_string(static_cast<uint64_t>(calls));
        if (failed != 0) row += " (" + std::to_string(static_cast<uint64_t>(failed)) + " failed)";
    }
    if (!row.empty()) table.addRow({"operations", row});
}

// The per-volume figures of the file (diskcache_volume_*{volume="N",path="P"}),
// one row per volume in index order: its file system's free space, size and
// reserve, whether it takes new segments or migrates, and failed measurements.
void addVolumeRows(TextTable& table, const LiveStatus& live) {
    static const std::string kCapacity = "diskcache_volume_capacity_bytes{";
    // A numeric key puts volume 10 after volume 2, where sorting the label text would put it
    // before.
    std::map<unsigned long, std::string> labels;  // index -> the labels as written
    for (const auto& s : live.samples) {
        if (s.first.compare(0, kCapacity.size(), kCapacity) != 0) continue;
        // Starts at the opening brace, which the prefix includes, so the text can be appended to
        // another volume metric's name. Only a volume with a capacity sample gets a row.
        const std::string labelText = s.first.substr(kCapacity.size() - 1);
        static const std::string kVolume = "{volume=\"";
        if (labelText.compare(0, kVolume.size(), kVolume) != 0) continue;
        labels[strtoul(labelText.c_str() + kVolume.size(), nullptr, 10)] = labelText;
    }
    for (const auto& volume : labels) {
        const std::string& l = volume.second;
        // The path label, unescaped for a person.
        std::string path;
        const size_t start = l.find(",path=\"");
        // The 7 is the length of ,path=" so the scan starts at the first character of the path;
        // without that label it starts at the end and the path stays empty.
        for (size_t i = start == std::string::npos ? l.size() : start + 7;
             i + 1 < l.size() && l[i] != '"'; ++i) {
            if (l[i] == '\\' && i + 2 < l.size()) {
                ++i;
                path += l[i] == 'n' ? '\n' : l[i];
            } else {
                path += l[i];
            }
        }
        const auto figure = [&](const char* name) { return number(live, name + l); };
        std::string row =
            bytesText(static_cast<uint64_t>(figure("diskcache_volume_free_bytes"))) + " free of " +
            bytesText(static_cast<uint64_t>(figure("diskcache_volume_capacity_bytes"))) +
            ", reserve " +
            bytesText(static_cast<uint64_t>(figure("diskcache_volume_reserve_bytes")));
        row += figure("diskcache_volume_accepts_new_segments") != 0 ? ", takes new segments"
                                                                    : ", takes no new segment";
        if (figure("diskcache_volume_migrating") != 0) row += ", migrating";
        const double errors = figure("diskcache_volume_measure_errors_total");
        if (errors != 0) {
            row += ", " + std::to_string(static_cast<uint64_t>(errors)) + " failed measurements";
            const int last = static_cast<int>(figure("diskcache_volume_measure_errno"));
            if (last != 0) row += std::string(" (the last: ") + strerror(last) + ")";
        }
        table.addRow({"volume " + std::to_string(volume.first) + " " + path, row});
    }
}

}  // namespace

// These words are the "state" value of the JSON report. The switch has no default, so a compiler
// can warn when a state is added without a name.
const char* liveStateName(LiveStatus::State state) {
    switch (state) {
        case LiveStatus::None:
            return "none";
        case LiveStatus::Unreadable:
            return "unreadable";
        case LiveStatus::Current:
            return "current";
        case LiveStatus::Stale:
            return "stale";
        case LiveStatus::Stopped:
            return "stopped";
        case LiveStatus::Abandoned:
            return "abandoned";
    }
    return "unknown";
}

// holder and probed must come from the same probeRootLock call. Without a status file the
// LiveStatus returns as constructed, with only its path set.
LiveStatus readLiveStatus(const std::string& root, const ObjectStore::RootLockHolder& holder,
                          int probed) {
    LiveStatus live;
    live.path = root + "/" + ObjectStore::STATUS_FNAME;
    std::ifstream file(live.path);
    if (!file) {
        const int e = errno;
        if (e == ENOENT) return live;
        live.state = LiveStatus::Unreadable;
        live.problem = strerror(e);
        return live;
    }
    std::string text(kMostBytes, '\0');
    file.read(&text[0], kMostBytes);
    // gcount is the number of bytes really read: a shorter file is trimmed to its length, a longer
    // one is cut at kMostBytes.
    text.resize(static_cast<size_t>(file.gcount()));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The last space divides key from value because a label may hold spaces:
        // diskcache_volume_free_bytes{volume="0",path="/my disk"} 42 gives the value 42.
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        live.samples[line.substr(0, space)] = line.substr(space + 1);
    }
    bool timed = false;
    live.takenAt = number(live, "diskcache_status_time_seconds", &timed);
    if (!timed) {
        live.state = LiveStatus::Unreadable;
        live.problem = "holds no time (diskcache_status_time_seconds): not a status file";
        return live;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const double age = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - live.takenAt;
    // A time ahead of this clock, say after the clock was set back, counts as age 0 and not as a
    // negative age.
    live.ageSeconds = age > 0 ? age : 0;
    live.interval = number(live, "diskcache_status_interval_seconds");
    static const std::string kInfo = "diskcache_info{pid=\"";
    for (const auto& s : live.samples)
        if (s.first.compare(0, kInfo.size(), kInfo) == 0)
            live.pid = atol(s.first.c_str() + kInfo.size());
    // Only the literal 0 means stopped; an absent sample counts as running, and the lock and the
    // age then decide.
    const bool running = has(live, "diskcache_running") != "0";
    // Whether the writer holds the root now; unknown counts as yes, so that a
    // LOCK that cannot be read does not make a live cache look dead.
    const bool writerHolds =
        probed != 0 ||
        (holder.held && (holder.pid == 0 || live.pid == 0 || holder.pid == live.pid));
    // The order of the tests matters: a cache that recorded its own stop is Stopped even when
    // another process holds the root by now.
    if (!running) {
        live.state = LiveStatus::Stopped;
    } else if (!writerHolds) {
        // Another holder does not count as the writer: with pid 100 in the file and 200 in the
        // LOCK the figures are Abandoned.
        live.state = LiveStatus::Abandoned;
    } else if (live.ageSeconds > 2 * live.interval + 5) {
        // The limit is two intervals plus 5 s, so one late write does not count: written every 10
        // s, an age of 25 s is still current and 26 s is stale.
        live.state = LiveStatus::Stale;
    } else {
        live.state = LiveStatus::Current;
    }
    return live;
}

void printLiveStatus(FILE* out, const LiveStatus& live) {
    if (live.state == LiveStatus::None) {
        fprintf(out,
                "live figures: none (no %s in the root: no cache has written one here, or its "
                "DiskCacheStatusSeconds is 0)\n",
                ObjectStore::STATUS_FNAME);
        return;
    }
    if (live.state == LiveStatus::Unreadable) {
        fprintf(out, "live figures: none (%s: %s)\n", live.path.c_str(), live.problem.c_str());
        return;
    }
    const std::string by =
        "taken " + ageText(live.ageSeconds) + " ago by process " + std::to_string(live.pid);
    const std::string every = ageText(live.interval);
    switch (live.state) {
        case LiveStatus::Current:
            fprintf(out, "live figures (%s, %s, written every %s):\n", ObjectStore::STATUS_FNAME,
                    by.c_str(), every.c_str());
            break;
        case LiveStatus::Stale:
            fprintf(out,
                    "live figures, STALE (%s, %s, which holds the root but writes it every %s):\n",
                    ObjectStore::STATUS_FNAME, by.c_str(), every.c_str());
            break;
        case LiveStatus::Stopped:
            fprintf(out, "last figures (%s, %s as its cache stopped):\n", ObjectStore::STATUS_FNAME,
                    by.c_str());
            break;
        case LiveStatus::Abandoned:
            fprintf(out,
                    "last figures (%s, %s, which no longer holds the root: it ended without "
                    "stopping its cache):\n",
                    ObjectStore::STATUS_FNAME, by.c_str());
            break;
        default:
            break;
    }
    TextTable table({false, false});
    bool found = false;
    const double capacity = number(live, "diskcache_capacity_bytes", &found);
    // found still belongs to the capacity lookup, since number leaves it alone when it is not
    // passed.
    const double used = number(live, "diskcache_used_bytes");
    if (found) {
        table.addRow({"used", bytesText(static_cast<uint64_t>(used)) + " of " +
                                  bytesText(static_cast<uint64_t>(capacity)) +
                                  (capacity > 0 ? " (" + percentText(used / capacity) + ")" : "")});
    }
    const std::string low = has(live, "diskcache_watermark_ratio{watermark=\"low\"}");
    if (!low.empty()) {
        table.addRow(
            {"watermarks",
             "low " + percentText(atof(low.c_str())) + ", high " +
                 percentText(number(live, "diskcache_watermark_ratio{watermark=\"high\"}")) +
                 ", alarm " +
                 percentText(number(live, "diskcache_watermark_ratio{watermark=\"alarm\"}"))});
    }
    if (!has(live, "diskcache_segments").empty())
        table.addRow({"segments", has(live, "diskcache_segments")});
    const std::string mode = pruningMode(live);
    if (!mode.empty()) {
        char delay[32];
        snprintf(delay, sizeof(delay), "%.1f s",
                 number(live, "diskcache_write_delay_seconds_total"));
        table.addRow({"pruning", mode + ": " + has(live, "diskcache_pruned_segments_total") +
                                     " segments pruned, writers held back " + delay + ", " +
                                     has(live, "diskcache_out_of_space_errors_total") +
                                     " out-of-space errors"});
    }
    const double entries = number(live, "diskcache_lru_entries", &found);
    if (found) {
        const double most = number(live, "diskcache_lru_max_entries");
        const double hits = number(live, "diskcache_lru_lookups_total{result=\"hit\"}");
        const double misses = number(live, "diskcache_lru_lookups_total{result=\"miss\"}");
        std::string lru = has(live, "diskcache_lru_entries") + " of " +
                          has(live, "diskcache_lru_max_entries") + " entries" +
                          (most > 0 ? " (" + percentText(entries / most) + ")" : "");
        // Before the first lookup there is no rate to show, and the division would be 0 / 0. 3
        // hits and 1 miss give "hit rate 75 % (3 of 4 uses)".
        if (hits + misses > 0) {
            lru += ", hit rate " + percentText(hits / (hits + misses)) + " (" +
                   has(live, "diskcache_lru_lookups_total{result=\"hit\"}") + " of " +
                   std::to_string(static_cast<uint64_t>(hits + misses)) + " uses)";
        }
        table.addRow({"LRU", lru});
    }
    addOperationRow(table, live);
    addVolumeRows(table, live);
    table.print(out, "  ");
}

// The state decides the keys: None has only file and state, Unreadable adds problem, and the other
// states carry times, pid and metrics.
Json liveStatusJson(const LiveStatus& live) {
    Json doc = textObject("file", live.path);
    doc["state"] = liveStateName(live.state);
    if (live.state == LiveStatus::None) return doc;
    if (live.state == LiveStatus::Unreadable) {
        doc["problem"] = live.problem;
        return doc;
    }
    doc["age_seconds"] = live.ageSeconds;
    doc["taken_at"] = live.takenAt;
    doc["interval_seconds"] = live.interval;
    doc["pid"] = live.pid;
    Json metrics = Json::object();
    for (const auto& s : live.samples) {
        // Whole numbers exactly, as the file writes them; the rest as doubles.
        const std::string& v = s.second;
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // make a good number look out of range.
        errno = 0;
        const unsigned long long whole = strtoull(v.c_str(), &end, 10);
        // 42 passes all the tests and stays an integer, exact even above 2^53. 0.5 stops at the
        // point and becomes a double, as does a number too large for 64 bits. A minus sign is
        // refused because strtoull would wrap -1 to a huge value, and an empty text because its
        // end is already a NUL.
        const Json value = !v.empty() && v[0] != '-' && *end == '\0' && errno == 0
                               ? Json(static_cast<uint64_t>(whole))
                               : Json(atof(v.c_str()));
        (void)putSample(metrics, s.first, value);  // a line that does not parse is left out
    }
    doc["metrics"] = metrics;
    return doc;
}

}  // namespace dcache
