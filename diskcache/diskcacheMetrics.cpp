// The status and counter maps as Prometheus text; see diskcacheMetrics.h.
#include "diskcache/diskcacheMetrics.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "diskcache/diskcacheOperations.h"

namespace ObjectStore {

namespace {

// How a map value becomes a sample value. Exact decimal text throughout: a
// counter of 2^64 - 1 bytes would not survive a trip through a double.
enum class Scale {
    Unit,       // an unsigned count as it stands
    Percent,    // a signed percentage, written as a ratio
    Milli,      // an unsigned count of thousandths, written in units
    Indicator,  // any text: the sample is 1, the text a label value
};

// The pointers are to string literals in the tables below, so nothing here owns or frees text.
struct Sample {
    const char* key;    // in the status or counter map
    // For Scale::Indicator this is the bare label name, such as mode; formatPrometheusText appends
    // the equals sign and the quoted, escaped map value.
    const char* label;  // "name=\"value\"" of the sample, or null
};

// One metric with every sample that shares its HELP and TYPE lines. The scale applies to all of
// its samples, and it must suit the text stored under their keys: a value that fails the scale's
// digit check is dropped without an error.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    Scale scale;
    std::vector<Sample> samples;
};

// The families of what the cache holds now.
std::vector<Family> stateFamilies() {
    // The order here is the order of output. Each key must match the map's spelling exactly,
    // because a key that neither map holds just leaves its sample out.
    return {
        {"diskcache_capacity_bytes",
         "gauge",
         "Capacity of the volumes that take new segments.",
         Scale::Unit,
         {{"DC.TotalCache", nullptr}}},
        {"diskcache_used_bytes",
         "gauge",
         "Space the segment files take, as the cache counts it between refreshes from the file "
         "systems.",
         Scale::Unit,
         {{"DC.UsedCache", nullptr}}},
        {"diskcache_segments",
         "gauge",
         "Segments created minus segments deleted since the cache started.",
         Scale::Unit,
         {{"DC.SegmentsInCache", nullptr}}},
        {"diskcache_watermark_ratio",
         "gauge",
         "Watermarks as fractions of the capacity (a byte threshold in the registry replaces "
         "one).",
         Scale::Percent,
         {{"DC.LowWM", "watermark=\"low\""},
          {"DC.HighWM", "watermark=\"high\""},
          {"DC.AlarmWM", "watermark=\"alarm\""}}},
        {"diskcache_pruning_mode",
         "gauge",
         "The pruning mode in use, as its label.",
         Scale::Indicator,
         {{"DC.PruningMode", "mode"}}},
        {"diskcache_lru_entries",
         "gauge",
         "Segments in the LRU index.",
         Scale::Unit,
         {{"DC.LRUEntriesCur", nullptr}}},
        {"diskcache_lru_max_entries",
         "gauge",
         "Most segments the LRU index holds.",
         Scale::Unit,
         {{"DC.LRUEntriesMax", nullptr}}},
    };
}

// The families of what happened since the cache started.
std::vector<Family> eventFamilies() {
    // These come after the state families in the output. The delay is kept in milliseconds under
    // its key and written in seconds through Scale::Milli, so 1500 appears as 1.5.
    return {
        {"diskcache_pruned_segments_total",
         "counter",
         "Segments the pruner thread handed to the host's pruner callback.",
         Scale::Unit,
         {{"DC.numPruned", nullptr}}},
        {"diskcache_write_delay_seconds_total",
         "counter",
         "Time writers were held back above the high watermark.",
         Scale::Milli,
         {{"DC.delayMs", nullptr}}},
        {"diskcache_out_of_space_errors_total",
         "counter",
         "Operations that failed for lack of space.",
         Scale::Unit,
         {{"DC.errOutOfSpace", nullptr}}},
        {"diskcache_volume_unmeasurable_errors_total",
         "counter",
         "Placements of new segments that could not measure a volume and skipped it.",
         Scale::Unit,
         {{"DC.errVolumeUnmeasurable", nullptr}}},
        {"diskcache_lru_lookups_total",
         "counter",
         "Segment operations whose segment was (hit) or was not (miss) in the LRU index.",
         Scale::Unit,
         {{"DC.LRUHits", "result=\"hit\""}, {"DC.LRUMisses", "result=\"miss\""}}},
        {"diskcache_lru_evictions_offered_total",
         "counter",
         "LRU entries a full index offered to the host's pruner callback.",
         Scale::Unit,
         {{"DC.LRUEvictionsOffered", nullptr}}},
        {"diskcache_lru_evictions_accepted_total",
         "counter",
         "Offered LRU entries the host's pruner callback pruned.",
         Scale::Unit,
         {{"DC.LRUEvictionsAccepted", nullptr}}},
        {"diskcache_lru_evictions_refused_total",
         "counter",
         "Offered LRU entries the host's pruner callback refused, or that had none.",
         Scale::Unit,
         {{"DC.LRUEvictionsRefused", nullptr}}},
        {"diskcache_leftovers_removed_total",
         "counter",
         "Files left by an interrupted write or copy that the cache removed.",
         Scale::Unit,
         {{"DC.LeftoversRemoved", nullptr}}},
    };
}

// Every family of the status and counter maps' own keys, in the order written.
const std::vector<Family>& families() {
    // Built once, on the first call, and then shared by reference. C++ makes the initialisation of
    // a local static safe when several threads arrive together, and the list is const afterwards,
    // so no lock is needed to read it.
    static const std::vector<Family> all = [] {
        std::vector<Family> families = stateFamilies();
        std::vector<Family> events = eventFamilies();
        families.insert(families.end(), events.begin(), events.end());
        return families;
    }();
    return all;
}

// Whether text is digits only, after an optional minus sign when signedOk.
bool isDecimal(const std::string& text, bool signedOk) {
    // Starts behind the minus sign when one is allowed; with signedOk false, a minus fails the
    // digit loop like any other character.
    size_t i = signedOk && !text.empty() && text[0] == '-' ? 1 : 0;
    // Rejects both empty text and a lone minus sign, which the loop would otherwise accept for
    // having no character to object to.
    if (i == text.size()) return false;
    // Compares characters rather than parsing a number, so there is no upper limit on the length
    // and no overflow. A plus sign, a space or a decimal point makes the text fail.
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// digits divided by 10^places, exactly: "85" and 2 give "0.85", "1500" and 3
// give "1.5", "-5" and 2 give "-0.05".
std::string shifted(std::string digits, size_t places) {
    // The sign is set aside first so that padding zeros go between it and the digits: "-5" with 2
    // places becomes "5", then "005", and the sign returns at the end for "-0.05".
    std::string sign;
    if (!digits.empty() && digits[0] == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    while (digits.size() <= places) digits.insert(0, "0");
    // The padding above guarantees more than places digits, so whole has at least one and neither
    // substr call can start out of range. "1500" with 3 places splits into "1" and "500", and the
    // trimming below shortens the fraction to "5".
    std::string whole = digits.substr(0, digits.size() - places);
    std::string fraction = digits.substr(digits.size() - places);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
    // Tested after both trims, when any zero has become "0" with no fraction. It keeps "-0" from
    // being written with a sign.
    const bool zero = whole == "0" && fraction.empty();
    // The point is written only when a fraction is left, so "300" with 2 places gives "3".
    return (zero ? "" : sign) + whole + (fraction.empty() ? "" : "." + fraction);
}

// The two maps a sample's value is looked up in, the status map first.
struct Figures {
    // References, not copies: a Figures must not outlive the maps it was made from.
    const std::map<std::string, std::string>& status;
    const std::map<std::string, std::string>& counters;

    // The value of key, or null when neither map has it.
    const std::string* valueOf(const std::string& key) const {
        // The result points into the map, so it stays valid only while that entry exists. When
        // both maps hold the key, the status value wins.
        auto it = status.find(key);
        if (it != status.end()) return &it->second;
        it = counters.find(key);
        return it != counters.end() ? &it->second : nullptr;
    }
};

// A family's sample lines under its HELP and TYPE lines; nothing for a family
// without samples.
std::string familyText(const char* name, const char* type, const char* help,
                       const std::string& lines) {
    // Callers drop unusable samples before they get here, so a family whose samples were all
    // dropped leaves no header behind.
    if (lines.empty()) return lines;
    // The help text goes out unescaped, so it must hold no newline or backslash, which the text
    // format would need escaped. The lines in lines already end in a newline.
    return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           lines;
}

// The kinds whose calls move section bytes; the others have no bytes family.
bool movesBytes(int kind) {
    // Passed to operationFamily as its wanted filter for the bytes family. A new kind that moves
    // section bytes has to be added here, or its count is left out.
    return kind == OP_CREATE || kind == OP_REPLACE || kind == OP_WRITE || kind == OP_READ;
}

// The lines of one family of the operation figures, label op first: for each
// kind that wanted takes (null: every kind), one sample per suffix whose key
// holds a number, with the suffix's extra labels ("" for none).
std::string operationFamily(const char* name, const char* type, const char* help,
                            const Figures& figures, bool (*wanted)(int kind),
                            const std::vector<std::pair<std::string, std::string>>& suffixes) {
    std::string lines;
    for (int kind = 0; kind < NUM_OPERATION_KINDS; ++kind) {
        // The null test comes first, because a null filter means every kind and must not be
        // called.
        if (wanted != nullptr && !wanted(kind)) continue;
        const std::string prefix = std::string("DC.Op.") + operationName(kind) + ".";
        for (const auto& suffix : suffixes) {
            const std::string* value = figures.valueOf(prefix + suffix.first);
            // A missing or non-numeric value costs only this one sample; the kind's other suffixes
            // are still written.
            if (value == nullptr || !isDecimal(*value, false)) continue;
            // The extra labels follow op directly, so a non-empty suffix.second must bring its own
            // leading comma, as the errno_class labels do.
            lines += std::string(name) + "{op=\"" + operationName(kind) + "\"" + suffix.second +
                     "} " + *value + "\n";
        }
    }
    return familyText(name, type, help, lines);
}

// The latency histogram: per kind its cumulative buckets, +Inf, sum and count,
// a kind only when all of them are there.
std::string durationFamily(const Figures& figures) {
    // The base name: a Prometheus histogram's samples carry it with _bucket, _sum or _count
    // appended, while HELP and TYPE use it bare.
    static const char* const kName = "diskcache_operation_duration_seconds";
    std::string lines;
    for (int kind = 0; kind < NUM_OPERATION_KINDS; ++kind) {
        const std::string prefix = std::string("DC.Op.") + operationName(kind) + ".";
        const std::string op = std::string("op=\"") + operationName(kind) + "\"";
        // Collected apart from lines so that a kind found incomplete halfway through leaves no
        // stray buckets in the output.
        std::string samples;
        bool whole = true;
        // Stops at the first bound whose value is missing or not a number, since the kind is then
        // dropped as a whole.
        for (int b = 0; b < NUM_LATENCY_BOUNDS && whole; ++b) {
            // The same bound text forms the map key and the le label. Values are copied without
            // summing, so each must already count all calls up to its bound.
            const std::string* value = figures.valueOf(prefix + "Le." + latencyBoundText(b));
            whole = value != nullptr && isDecimal(*value, false);
            if (whole)
                samples += std::string(kName) + "_bucket{" + op + ",le=\"" + latencyBoundText(b) +
                           "\"} " + *value + "\n";
        }
        // This one figure serves as both the +Inf bucket and _count, which the histogram format
        // requires to be equal.
        const std::string* count = figures.valueOf(prefix + "Timed");
        const std::string* nanos = figures.valueOf(prefix + "TimedNanos");
        if (!whole || count == nullptr || !isDecimal(*count, false) || nanos == nullptr ||
            !isDecimal(*nanos, false))
            continue;
        lines += samples;
        lines += std::string(kName) + "_bucket{" + op + ",le=\"+Inf\"} " + *count + "\n";
        // Nanoseconds to seconds by moving the decimal point nine places: 1500000000 becomes 1.5,
        // with no rounding.
        lines += std::string(kName) + "_sum{" + op + "} " + shifted(*nanos, 9) + "\n";
        lines += std::string(kName) + "_count{" + op + "} " + *count + "\n";
    }
    return familyText(kName, "histogram",
                      "Durations of the segment operations, while the host times them.", lines);
}

// The per-volume families, from the "DC.Vol.N.Field" keys: labels volume (N)
// and path, in volume order; a volume without its path is left out.
std::string volumeFamilies(const Figures& figures) {
    struct VolumeFamily {
        const char* field;
        const char* name;
        const char* type;
        const char* help;
    };
    // Adding a row is enough to export another per-volume field, provided its map value is an
    // unsigned decimal; the loop below does the rest.
    static const VolumeFamily kFamilies[] = {
        {"Capacity", "diskcache_volume_capacity_bytes", "gauge",
         "Size of the volume's file system at its last measurement."},
        {"Free", "diskcache_volume_free_bytes", "gauge",
         "Free space of the volume's file system at its last measurement."},
        {"Reserve", "diskcache_volume_reserve_bytes", "gauge",
         "Free space the volume keeps back from new segments."},
        {"Used", "diskcache_volume_used_bytes", "gauge",
         "Space in use on the volume's file system (size less free), as the cache counts it."},
        {"Allow", "diskcache_volume_accepts_new_segments", "gauge",
         "1 while the volume takes new segments."},
        {"Migrating", "diskcache_volume_migrating", "gauge", "1 while the volume migrates."},
        {"MeasureErrors", "diskcache_volume_measure_errors_total", "counter",
         "Measurements of the volume's file system that failed."},
        {"MeasureErrno", "diskcache_volume_measure_errno", "gauge",
         "The errno of the volume's last measurement; 0 when it succeeded."},
    };
    static const std::string kPrefix = "DC.Vol.";
    // Keyed by number so that volume 2 comes before volume 10; the source maps sort their keys as
    // text, which puts 10 first. The value is the finished label text, shared by every family.
    std::map<unsigned long, std::string> labels;  // by volume index
    for (const auto* map : {&figures.status, &figures.counters}) {
        // The maps are sorted, so keys with the prefix lie together: the walk starts at the first
        // of them and ends at the first key without it.
        for (auto it = map->lower_bound(kPrefix);
             it != map->end() && it->first.compare(0, kPrefix.size(), kPrefix) == 0; ++it) {
            // For "DC.Vol.3.Path" the rest is "3.Path" and dot is 1.
            const std::string rest = it->first.substr(kPrefix.size());
            const size_t dot = rest.find('.');
            // Only the Path key introduces a volume. The digit check and the limit of five digits
            // must come before std::stoul, which throws on text that is not a number or is too
            // large; what passes is at most 99999.
            if (dot == std::string::npos || rest.substr(dot + 1) != "Path" ||
                !isDecimal(rest.substr(0, dot), false) || dot > 5)
                continue;
            // The path is free text and needs escaping; the index has just been checked to be
            // digits.
            labels[std::stoul(rest.substr(0, dot))] = "volume=\"" + rest.substr(0, dot) +
                                                      "\",path=\"" +
                                                      prometheusLabelValue(it->second) + "\"";
        }
    }
    std::string out;
    // Families form the outer loop and volumes the inner one, because the text format wants all
    // samples of a metric in one group under its header.
    for (const VolumeFamily& family : kFamilies) {
        std::string lines;
        for (const auto& volume : labels) {
            const std::string* value =
                figures.valueOf(kPrefix + std::to_string(volume.first) + "." + family.field);
            // A volume that lacks this field is left out of this family only.
            if (value == nullptr || !isDecimal(*value, false)) continue;
            lines += std::string(family.name) + "{" + volume.second + "} " + *value + "\n";
        }
        out += familyText(family.name, family.type, family.help, lines);
    }
    return out;
}

}  // namespace

// Escapes text for use between the double quotes of a label value; the caller adds the quotes.
std::string prometheusLabelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Adds only the escaping backslash; the character itself follows at the end of the loop
        // body.
        if (c == '\\' || c == '"') out += '\\';
        // A raw line break would end the sample line early, so it becomes a backslash and the
        // letter n, and the continue keeps the original character out.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Writes the table-driven families first, then the per-operation counters, the latency histogram
// and the volumes. It reads only the two maps passed in, so the figures are as consistent with
// each other as those maps are. Values that are missing or malformed are skipped, not reported.
std::string formatPrometheusText(const std::map<std::string, std::string>& status,
                                 const std::map<std::string, std::string>& counters) {
    const Figures figures{status, counters};
    std::string out;
    for (const Family& family : families()) {
        std::string lines;
        for (const Sample& sample : family.samples) {
            const std::string* value = figures.valueOf(sample.key);
            if (value == nullptr) continue;
            // A null label must be replaced first, as a std::string cannot be built from a null
            // pointer.
            std::string label = sample.label ? sample.label : "";
            std::string number;
            switch (family.scale) {
                case Scale::Unit:
                    // Inside the switch, continue applies to the enclosing loop over samples, so
                    // the whole sample is skipped; a break would go on to write a line without a
                    // number.
                    if (!isDecimal(*value, false)) continue;
                    number = *value;
                    break;
                case Scale::Percent:
                    // The one scale that accepts a minus sign. "85" is written as 0.85.
                    if (!isDecimal(*value, true)) continue;
                    number = shifted(*value, 2);
                    break;
                case Scale::Milli:
                    if (!isDecimal(*value, false)) continue;
                    number = shifted(*value, 3);
                    break;
                case Scale::Indicator:
                    // Completes the bare label name from the table, giving mode="..." with the
                    // map's text inside, and the sample's value is a constant 1.
                    label += "=\"" + prometheusLabelValue(*value) + "\"";
                    number = "1";
                    break;
            }
            lines += family.name;
            // Braces are written only around an actual label; a plain sample is just its name and
            // number.
            if (!label.empty()) lines += "{" + label + "}";
            lines += " " + number + "\n";
        }
        out += familyText(family.name, family.type, family.help, lines);
    }
    out += operationFamily("diskcache_operations_total", "counter",
                           "Calls of the segment operations, by kind.", figures, nullptr,
                           {{"Calls", ""}});
    // One suffix per errno class, so that all failures form a single family told apart by
    // errno_class. The class name is used in both the map key and the label.
    std::vector<std::pair<std::string, std::string>> classes;
    for (int c = 0; c < NUM_ERRNO_CLASSES; ++c)
        classes.push_back({std::string("Failures.") + errnoClassName(c),
                           std::string(",errno_class=\"") + errnoClassName(c) + "\""});
    out += operationFamily("diskcache_operation_failures_total", "counter",
                           "Calls of the segment operations that failed, by errno class.", figures,
                           nullptr, classes);
    out += operationFamily("diskcache_operation_bytes_total", "counter",
                           "Section bytes that successful calls wrote or read.", figures,
                           movesBytes, {{"Bytes", ""}});
    out += durationFamily(figures);
    out += volumeFamilies(figures);
    return out;
}

}  // namespace ObjectStore
