// The report of dcache bench; see benchReport.h.
#include "benchReport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "json.h"

namespace dcache {

namespace {

// Turns the figures of one finished run into output, as aligned text or as one JSON document built
// from the same BenchReport. The member functions rescan the per-operation tables in totals on
// each call and cache nothing, and both printers take their error sums and failed kinds from them.
// totals is dereferenced without a check, so it has to point at the merged statistics first. Rates
// divide what ended inside the measured window by seconds, while counts, latencies and errors also
// include the drain.
constexpr double kMiB = 1024.0 * 1024.0;

// A window of zero length gives a rate of 0 rather than a division by zero. It serves bytes as
// well as operations: 52428800 bytes in 10 s is 5242880, which the callers divide by kMiB to print
// 5.0 MiB/s.
double perSecond(uint64_t n, double seconds) {
    return seconds > 0 ? static_cast<double>(n) / seconds : 0;
}

// "ENOENT 12, EEXIST 3" for one operation's errors; "-" for none.
std::string errorList(const uint64_t* errors) {
    std::string text;
    // The bound is inclusive because each row has kMaxErrno + 1 cells. The last cell also holds
    // every larger errno, so its name may stand for several.
    for (int e = 1; e <= kMaxErrno; ++e) {
        if (errors[e] == 0) continue;
        if (!text.empty()) text += ", ";
        text += errnoName(e) + " " + std::to_string(errors[e]);
    }
    return text.empty() ? "-" : text;
}

void printMap(FILE* out, const char* title, const std::map<std::string, std::string>& map) {
    fprintf(out, "\n%s\n", title);
    size_t width = 0;
    // The longest key has to be known before the first row is printed, hence two passes over the
    // map.
    for (const auto& entry : map) width = std::max(width, entry.first.size());
    for (const auto& entry : map) {
        // The * in the format reads an int from the argument list, so the size_t width must be
        // cast.
        fprintf(out, "  %-*s  %s\n", static_cast<int>(width), entry.first.c_str(),
                entry.second.c_str());
    }
}

void printVolumes(FILE* out, const BenchReport& r) {
    fprintf(out, "volumes:    ");
    for (size_t i = 0; i < r.volumes.size(); ++i) {
        const BenchVolume& v = r.volumes[i];
        // The first volume continues the line that the label opened; later ones are indented by 12
        // spaces, the label's width, to line up under it.
        fprintf(out, "%s%u %s (%s%s)\n", i == 0 ? "" : "            ", v.index, v.path.c_str(),
                v.tmpfs ? "tmpfs " : "", humanBytes(v.size).c_str());
    }
    if (r.temporary) {
        fprintf(out, "            temporary, removed after the run%s%s\n",
                r.volumeNote.empty() ? "" : "; ", r.volumeNote.c_str());
    }
    if (!r.kept.empty()) {
        fprintf(out, "            kept in %s after the run: dcache stat %s/root\n", r.kept.c_str(),
                r.kept.c_str());
    }
}

}  // namespace

// printBenchText has its own wording for each of these three, so an errno added only here would
// leave unexpectedErrors() yet still be printed as UNEXPECTED.
bool expectedBenchError(int err) { return err == ENOENT || err == EEXIST || err == ENOSPC; }

// Only nonzero cells make an entry, so an empty map means that no operation failed. ENOENT 12
// times in one operation and 3 times in another becomes a single entry of 15.
std::map<int, uint64_t> BenchReport::errorsByErrno() const {
    std::map<int, uint64_t> byErrno;
    for (int op = 0; op < kNumOps; ++op)
        for (int e = 1; e <= kMaxErrno; ++e)
            if (totals->errors[op][e] != 0) byErrno[e] += totals->errors[op][e];
    return byErrno;
}

namespace {

// Readers take no lock: one that meets a truncation of its segment in mid-read
// finds a length the file no longer holds, which is EIO.
bool racedRead(int op, int err) {
    return err == EIO && (op == kOpReadWindow || op == kOpReadAll || op == kOpReadSection);
}

}  // namespace

// Works on the cells rather than on errorsByErrno(), since whether EIO is expected depends on the
// operation. Two EIO from kOpReadAll and one from kOpCreate give 1.
uint64_t BenchReport::unexpectedErrors() const {
    uint64_t n = 0;
    for (int op = 0; op < kNumOps; ++op)
        for (int e = 1; e <= kMaxErrno; ++e)
            if (!expectedBenchError(e) && !racedRead(op, e)) n += totals->errors[op][e];
    return n;
}

// Only successful calls leave a latency sample, so a count of 5 with an empty histogram means five
// failures. An operation that was never tried has count 0 and is not listed.
std::vector<BenchOp> BenchReport::failedKinds() const {
    std::vector<BenchOp> kinds;
    for (int op = 0; op < kNumOps; ++op)
        if (totals->count[op] != 0 && totals->latency[op].count() == 0)
            kinds.push_back(static_cast<BenchOp>(op));
    return kinds;
}

// Asks racedRead which operations qualify, so this sum and unexpectedErrors() cannot disagree
// about them.
uint64_t BenchReport::racedReads() const {
    uint64_t n = 0;
    for (int op = 0; op < kNumOps; ++op)
        if (racedRead(op, EIO)) n += totals->errors[op][EIO];
    return n;
}

void printBenchText(FILE* out, const BenchReport& r) {
    const WorkerStats& t = *r.totals;
    fprintf(out,
            "dcache bench: %u threads, %.1f s%s (then %.1f s of drain), pruning %s, watermarks "
            "%d/%d/%d %% (low/high/alarm)%s\n",
            r.threads, r.seconds, r.interrupted ? " (interrupted)" : "", r.drainSeconds,
            r.pruning.c_str(), r.low, r.high, r.alarm, r.sync ? ", sync" : "");
    printVolumes(out, r);
    fprintf(out, "root:       %s\n", r.root.c_str());
    fprintf(out, "workload:   %llu segment slots, LRU of %llu, seed %llu\n",
            static_cast<unsigned long long>(r.workingSet),
            static_cast<unsigned long long>(r.maxLru), static_cast<unsigned long long>(r.seed));
    fprintf(out, "            segments %s\n", r.segmentMix.c_str());
    fprintf(out, "            sections %s\n", r.sectionMix.c_str());
    fprintf(out, "            mix %s\n", r.opMix.c_str());
    // The totals cover the whole run and the rates only the window, so dividing a printed total by
    // the printed seconds can give more than the printed rate.
    fprintf(out, "\ntotal: %llu ops, %.0f ops/s; read %s (%.1f MiB/s), written %s (%.1f MiB/s)\n",
            static_cast<unsigned long long>(t.ops.load()), perSecond(t.opsInWindow(), r.seconds),
            humanBytes(t.bytesRead).c_str(), perSecond(t.bytesReadInWindow, r.seconds) / kMiB,
            humanBytes(t.bytesWritten).c_str(),
            perSecond(t.bytesWrittenInWindow, r.seconds) / kMiB);
    // Operations in the window are a subset of ops, so this cannot wrap: 1000 ops with 996 in the
    // window leave 4 for the drain.
    const uint64_t drained = t.ops.load() - t.opsInWindow();
    if (drained != 0) {
        fprintf(out,
                "       %llu of them ended in the drain: in the counts and latencies, not in the "
                "rates\n",
                static_cast<unsigned long long>(drained));
    }
    fprintf(out, "pruned by the callback: %llu segments\n\n",
            static_cast<unsigned long long>(r.pruned));

    // The column widths here must match those of the row format below, or the headings drift from
    // their figures.
    fprintf(out, "%-13s %10s %9s %9s %9s %9s  %s\n", "operation", "count", "ops/s", "p50", "p99",
            "p99.9", "errors");
    for (int op = 0; op < kNumOps; ++op) {
        const LatencyHistogram& h = t.latency[op];
        // An empty histogram reports percentile 0, which would read as a real latency, so "-" is
        // printed instead. The temporary strings behind the c_str() calls live until fprintf
        // returns.
        fprintf(out, "%-13s %10llu %9.0f %9s %9s %9s  %s\n", benchOpName(static_cast<BenchOp>(op)),
                static_cast<unsigned long long>(t.count[op]), perSecond(t.inWindow[op], r.seconds),
                h.count() ? humanLatency(h.percentile(0.5)).c_str() : "-",
                h.count() ? humanLatency(h.percentile(0.99)).c_str() : "-",
                h.count() ? humanLatency(h.percentile(0.999)).c_str() : "-",
                errorList(t.errors[op]).c_str());
    }
    fprintf(out, "latencies are of calls that succeeded\n");

    const auto byErrno = r.errorsByErrno();
    fprintf(out, "\nerrors:");
    if (byErrno.empty()) fprintf(out, " none");
    fprintf(out, "\n");
    for (const auto& entry : byErrno) {
        // EIO gets its expected label only when reads account for the entire sum. With 5 in total
        // and 4 from reads, the whole line says UNEXPECTED, although unexpectedErrors() counts
        // just 1.
        const int e = entry.first;
        fprintf(out, "  %-10s %10llu  %s\n", errnoName(e).c_str(),
                static_cast<unsigned long long>(entry.second),
                e == ENOENT   ? "expected: a segment pruned or deleted meanwhile"
                : e == EEXIST ? "expected: a create that lost a race"
                : e == ENOSPC ? "expected under overload: a volume was full"
                : e == EIO && entry.second == r.racedReads()
                    ? "expected: a read that met a truncation of its segment (readers take no lock)"
                    : (std::string("UNEXPECTED: ") + strerror(e)).c_str());
    }
    printMap(out, "cache status", r.status);
    printMap(out, "cache counters", r.counters);
    // One operation can fail throughout with nothing but expected errnos, which the lists above
    // would not make plain.
    for (BenchOp op : r.failedKinds()) {
        fprintf(out, "\nFAILED: no %s succeeded (%s): the run measured nothing of it\n",
                benchOpName(op), errorList(t.errors[op]).c_str());
    }
}

// Values stay raw where the text form rounds them: sizes in bytes, latencies in nanoseconds.
void printBenchJson(FILE* out, const BenchReport& r) {
    const WorkerStats& t = *r.totals;
    Json doc = {{"threads", r.threads},
                {"seconds", r.seconds},
                {"drain_seconds", r.drainSeconds},
                {"interrupted", r.interrupted},
                {"pruning", r.pruning},
                {"watermarks", {{"low", r.low}, {"high", r.high}, {"alarm", r.alarm}}},
                {"max_lru", r.maxLru},
                {"working_set", r.workingSet},
                {"sync", r.sync},
                {"seed", r.seed},
                {"temporary", r.temporary}};
    // The key exists only when a directory was kept, so a consumer must accept its absence.
    if (!r.kept.empty()) putText(doc, "kept", r.kept);
    putText(doc, "root", r.root);
    Json volumes = Json::array();
    for (const BenchVolume& v : r.volumes) {
        Json volume = {{"index", v.index}};
        putText(volume, "path", v.path);
        volume["size_bytes"] = v.size;
        volume["tmpfs"] = v.tmpfs;
        volumes.push_back(volume);
    }
    doc["volumes"] = volumes;
    doc["segment_sizes"] = r.segmentMix;
    doc["section_sizes"] = r.sectionMix;
    doc["mix"] = r.opMix;
    // The counter is atomic, so load() takes a plain number out of it for the document.
    doc["ops"] = t.ops.load();
    doc["ops_in_window"] = t.opsInWindow();
    doc["ops_per_s"] = perSecond(t.opsInWindow(), r.seconds);
    doc["bytes_read"] = t.bytesRead.load();
    doc["bytes_written"] = t.bytesWritten.load();
    doc["read_mib_per_s"] = perSecond(t.bytesReadInWindow, r.seconds) / kMiB;
    doc["write_mib_per_s"] = perSecond(t.bytesWrittenInWindow, r.seconds) / kMiB;
    doc["pruned_by_callback"] = r.pruned;
    Json operations = Json::object();
    for (int op = 0; op < kNumOps; ++op) {
        const LatencyHistogram& h = t.latency[op];
        Json errors = Json::object();
        for (int e = 1; e <= kMaxErrno; ++e)
            if (t.errors[op][e] != 0) errors[errnoName(e)] = t.errors[op][e];
        // Every operation gets an entry, even one that never ran. Its percentiles are then 0, so a
        // consumer should check that ok is nonzero before using them.
        operations[jsonKey(benchOpName(static_cast<BenchOp>(op)))] = {
            {"count", t.count[op]},
            {"in_window", t.inWindow[op]},
            {"ok", h.count()},
            {"p50_ns", h.percentile(0.5)},
            {"p99_ns", h.percentile(0.99)},
            {"p999_ns", h.percentile(0.999)},
            {"errors", errors}};
    }
    doc["operations"] = operations;
    Json errors = Json::object();
    for (const auto& entry : r.errorsByErrno())
        errors[jsonKey(errnoName(entry.first))] = entry.second;
    doc["errors"] = errors;
    // Can be 0 while errors is not empty, since expected errnos and the EIO of raced reads are
    // listed there but not counted here.
    doc["unexpected_errors"] = r.unexpectedErrors();
    Json failed = Json::array();
    for (BenchOp op : r.failedKinds()) failed.push_back(jsonKey(benchOpName(op)));
    // Written even when empty, so a consumer can test its length without first looking for the
    // key.
    doc["failed_kinds"] = failed;
    // getStatus's and getCounters's keys by the same rule: "DC.UsedCache" is "used_cache".
    for (const auto& group :
         {std::make_pair("status", &r.status), std::make_pair("counters", &r.counters)}) {
        Json values = Json::object();
        // Assignment by key means that if two names reduced to the same key, the later one in map
        // order would replace the earlier.
        for (const auto& entry : *group.second) values[jsonKey(entry.first)] = entry.second;
        doc[group.first] = values;
    }
    // Output starts only once the whole document has been built.
    printJson(out, doc);
}

}  // namespace dcache
