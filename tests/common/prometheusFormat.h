// Checks of a Prometheus text exposition (version 0.0.4) as a scraper reads
// it: a strict checker of our own, and the Python client's parser where it is
// installed.
#pragma once

#include <string>
#include <vector>

namespace dctest {

// What is wrong with text, one line per fault ("" entries never): a HELP and a
// TYPE line for every family before its samples, the family's samples
// together, names and label names of the allowed form, label values with only
// the three escapes, no label twice and no series twice, counters ending in
// _total, and for a histogram per series its buckets rising in le to a last
// +Inf bucket equal to _count, counts that never fall, and a _sum.
std::vector<std::string> prometheusFormatProblems(const std::string& text);

// The Python client's parser (and promtool's linter, where installed) on text:
// "" when they accept it, else the complaint. *available false (and "") when
// neither is installed.
std::string prometheusParserComplaint(const std::string& text, bool* available);

}  // namespace dctest
