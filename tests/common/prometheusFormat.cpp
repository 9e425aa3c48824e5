// The Prometheus text checks; see prometheusFormat.h.
#include "common/prometheusFormat.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/testSupport.h"

namespace dctest {

namespace {

// The whole name has to match, so an empty name fails; colons are allowed here but not in label
// names.
bool isMetricName(const std::string& name) {
    static const std::regex form("[a-zA-Z_:][a-zA-Z0-9_:]*");
    return std::regex_match(name, form);
}

// Names that begin with two underscores are refused even though the pattern admits them: "_x"
// passes, "__name__" does not.
bool isLabelName(const std::string& name) {
    static const std::regex form("[a-zA-Z_][a-zA-Z0-9_]*");
    return std::regex_match(name, form) && name.compare(0, 2, "__") != 0;
}

// Used for sample values and for le bounds alike. "5.", ".5" and "1e-3" pass; the three special
// values must be spelled exactly so, and an empty text fails.
bool isValue(const std::string& value) {
    static const std::regex form("[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?");
    return std::regex_match(value, form) || value == "+Inf" || value == "-Inf" || value == "NaN";
}

// The labels sit in an ordered map, so two samples that write the same labels in a different order
// get the same series key.
struct ParsedSample {
    std::string name;
    std::map<std::string, std::string> labels;  // values unescaped
    std::string value;
};

// One sample line, or the reason it is none.
bool parseSample(const std::string& line, ParsedSample* out, std::string* why) {
    // out is filled as the scan goes, so after a false return it may hold part of the line. Its
    // labels must be empty on entry, or an old label would count as a duplicate.
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    out->name = line.substr(0, i);
    if (!isMetricName(out->name)) {
        *why = "bad metric name";
        return false;
    }
    if (i < line.size() && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            size_t eq = line.find('=', i);
            if (eq == std::string::npos) {
                *why = "label without =";
                return false;
            }
            const std::string name = line.substr(i, eq - i);
            if (!isLabelName(name)) {
                *why = "bad label name [" + name + "]";
                return false;
            }
            i = eq + 1;
            if (i >= line.size() || line[i] != '"') {
                *why = "label value not quoted";
                return false;
            }
            ++i;
            std::string value;
            // Only an unescaped quote ends the value, so braces, commas, equals signs and spaces
            // inside it are plain text.
            for (;; ++i) {
                if (i >= line.size()) {
                    *why = "label value not closed";
                    return false;
                }
                if (line[i] == '"') break;
                if (line[i] == '\\') {
                    ++i;
                    if (i >= line.size()) {
                        *why = "escape at the end";
                        return false;
                    }
                    if (line[i] == 'n') {
                        value += '\n';
                    } else if (line[i] == '\\' || line[i] == '"') {
                        value += line[i];
                    } else {
                        *why = std::string("unknown escape \\") + line[i];
                        return false;
                    }
                } else {
                    value += line[i];
                }
            }
            ++i;  // the closing quote
            if (!out->labels.insert({name, value}).second) {
                *why = "label " + name + " twice";
                return false;
            }
            // A comma before the closing brace is accepted: after {a="1",} the index lands on the
            // brace and the loop ends.
            if (i < line.size() && line[i] == ',') ++i;
        }
        if (i >= line.size()) {
            *why = "labels not closed";
            return false;
        }
        ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') {
        *why = "no space before the value";
        return false;
    }
    // Extraction skips further blanks and leaves value empty when nothing follows, which isValue
    // then rejects. The timestamp is optional and stays empty when absent.
    std::istringstream rest(line.substr(i + 1));
    std::string timestamp;
    rest >> out->value >> timestamp;
    if (!isValue(out->value)) {
        *why = "bad value [" + out->value + "]";
        return false;
    }
    if (!timestamp.empty() && !std::regex_match(timestamp, std::regex("-?[0-9]+"))) {
        *why = "bad timestamp";
        return false;
    }
    return true;
}

// Infinity compares above every finite bound, so the rising-le check needs no special case for the
// last bucket.
double numberOf(const std::string& value) {
    if (value == "+Inf") return 1.0 / 0.0;
    return strtod(value.c_str(), nullptr);
}

// The series key of a sample: its name and labels, le left out when noLe.
std::string seriesKey(const ParsedSample& s, bool noLe) {
    // For x_bucket with a="1" and le="5" this gives x_bucket{a=1,le=5,}, or x_bucket{a=1,} with
    // noLe. The text serves as a map key and in messages, not as exposition format.
    std::string key = s.name + "{";
    for (const auto& l : s.labels)
        if (!(noLe && l.first == "le")) key += l.first + "=" + l.second + ",";
    return key + "}";
}

struct HistogramSeries {
    std::vector<std::pair<double, double>> buckets;  // le, count, as written
    bool hasInf = false;
    bool hasSum = false;
    bool hasCount = false;
    double count = 0;
};

}  // namespace

// Collects problems instead of stopping at the first. One pass checks each line against the state
// gathered so far; what can only be known at the end, such as a missing +Inf bucket, is checked
// after the loop. An empty text has no problems.
std::vector<std::string> prometheusFormatProblems(const std::string& text) {
    std::vector<std::string> problems;
    // Checked on the raw text because getline returns an unterminated last line just like a
    // finished one.
    if (!text.empty() && text.back() != '\n') problems.push_back("the text does not end in \\n");
    std::set<std::string> helped, typed, series;
    std::map<std::string, std::string> types;
    std::string family;  // the family whose samples may follow
    // Histogram series by family and labels without le.
    std::map<std::string, HistogramSeries> histograms;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::string at = "line " + std::to_string(number) + " [" + line + "]: ";
        std::smatch m;
        static const std::regex help("# HELP ([^ ]+) (.+)");
        static const std::regex type("# TYPE ([^ ]+) (counter|gauge|histogram|summary|untyped)");
        if (std::regex_match(line, m, help)) {
            if (!isMetricName(m[1])) problems.push_back(at + "bad name");
            if (!helped.insert(m[1]).second) problems.push_back(at + "second HELP");
            if (typed.count(m[1])) problems.push_back(at + "HELP after TYPE");
            continue;
        }
        if (std::regex_match(line, m, type)) {
            if (!helped.count(m[1])) problems.push_back(at + "TYPE without HELP before it");
            if (!typed.insert(m[1]).second) problems.push_back(at + "second TYPE");
            // Only a TYPE line changes the current family. Before the first one it is empty, so
            // any sample there is reported as outside its family.
            family = m[1];
            types[family] = m[2];
            static const std::string kTotal = "_total";
            // The size test comes first because the subtraction would wrap for a shorter name; it
            // also refuses a counter called just "_total".
            if (m[2] == "counter" &&
                (family.size() <= kTotal.size() ||
                 family.compare(family.size() - kTotal.size(), kTotal.size(), kTotal) != 0))
                problems.push_back(at + "counter not ending in _total");
            continue;
        }
        // Stricter than the format itself: blank lines and free comments are reported too, as is a
        // HELP line without text.
        if (line.empty() || line[0] == '#') {
            problems.push_back(at + "not a line of the format");
            continue;
        }
        ParsedSample s;
        std::string why;
        if (!parseSample(line, &s, &why)) {
            problems.push_back(at + why);
            continue;
        }
        // le stays in this key, so the buckets of one histogram count as different series.
        if (!series.insert(seriesKey(s, false)).second) problems.push_back(at + "series twice");
        const std::string& kind = types[family];
        if (kind == "histogram") {
            // Swapping the sample's own name for the family brings the parts of one histogram
            // together: in family h, h_bucket{a="1",le="5"} and h_sum{a="1"} both give h{a=1,}.
            HistogramSeries& h = histograms[family + seriesKey(s, true).substr(s.name.size())];
            if (s.name == family + "_bucket") {
                auto le = s.labels.find("le");
                if (le == s.labels.end()) {
                    problems.push_back(at + "bucket without le");
                    continue;
                }
                if (!isValue(le->second)) problems.push_back(at + "bad le");
                if (h.hasInf || h.hasSum || h.hasCount)
                    problems.push_back(at + "bucket after +Inf, _sum or _count");
                const double bound = numberOf(le->second);
                const double value = numberOf(s.value);
                // Bounds must rise strictly, while counts are cumulative and may stay level:
                // counts 3, 3 pass, 3, 2 are reported.
                if (!h.buckets.empty() && bound <= h.buckets.back().first)
                    problems.push_back(at + "le not rising");
                if (!h.buckets.empty() && value < h.buckets.back().second)
                    problems.push_back(at + "bucket count falls");
                h.buckets.push_back({bound, value});
                if (le->second == "+Inf") h.hasInf = true;
            } else if (s.name == family + "_sum") {
                h.hasSum = true;
            } else if (s.name == family + "_count") {
                h.hasCount = true;
                h.count = numberOf(s.value);
            } else {
                problems.push_back(at + "a sample outside its family " + family);
            }
        } else if (s.name != family) {
            problems.push_back(at + "a sample outside its family " + family);
        }
    }
    for (const auto& entry : histograms) {
        const HistogramSeries& h = entry.second;
        if (!h.hasInf) problems.push_back(entry.first + ": no +Inf bucket");
        if (!h.hasSum) problems.push_back(entry.first + ": no _sum");
        if (!h.hasCount) problems.push_back(entry.first + ": no _count");
        // hasInf is set only after a bucket was stored, so back() has an element here. With a +Inf
        // bucket of 7, _count must be 7 as well.
        if (h.hasInf && h.hasCount && h.buckets.back().second != h.count)
            problems.push_back(entry.first + ": +Inf bucket is not _count");
    }
    for (const std::string& name : helped)
        if (!typed.count(name)) problems.push_back(name + ": HELP without TYPE");
    return problems;
}

// An empty result means either no complaint or no parser to ask; *available tells the two apart. A
// promtool complaint is returned at once, without running the Python parser.
std::string prometheusParserComplaint(const std::string& text, bool* available) {
    // Debian's interpreter, where its package installs the client.
    static const char* const kPython = "/usr/bin/python3";
    *available = false;
    TempDir dir("promtext");
    const std::string input = dir.sub("metrics.prom");
    writeFile(input, text);
    // promtool's linter too, where Prometheus itself is installed.
    if (system("command -v promtool >/dev/null 2>&1") == 0) {
        *available = true;
        // system yields only a status, so both output streams go to a file from which the
        // complaint is read.
        const int status = system(
            ("promtool check metrics < " + input + " > " + dir.sub("lint") + " 2>&1").c_str());
        if (status != 0) return "promtool: " + readFile(dir.sub("lint"));
    }
    if (access(kPython, X_OK) != 0) return "";
    // The import is tried on its own first, so that a missing client leaves the check out instead
    // of looking like a parse failure.
    if (system((std::string(kPython) + " -c 'import prometheus_client' 2>/dev/null").c_str()) != 0)
        return "";
    *available = true;
    // The parser yields families lazily; list() makes it read the whole text. SystemExit with a
    // message prints it to stderr and exits with 1, so an untyped family arrives as a complaint
    // too.
    const std::string script =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "families = list(text_string_to_metric_families(open(sys.argv[1]).read()))\n"
        "for f in families:\n"
        "    if f.type == 'unknown':\n"
        "        raise SystemExit('untyped family ' + f.name)\n"
        "print(len(families))\n";
    writeFile(dir.sub("check.py"), script);
    const std::string command = std::string(kPython) + " " + dir.sub("check.py") + " " + input +
                                " > " + dir.sub("out") + " 2>&1";
    const int status = system(command.c_str());
    if (status == 0) return "";
    // system returns a wait status, not the exit code: an exit with 1 comes back as 256 on Linux,
    // and WEXITSTATUS turns it into 1.
    return "parser exit " + std::to_string(WEXITSTATUS(status)) + ": " + readFile(dir.sub("out"));
}

}  // namespace dctest
