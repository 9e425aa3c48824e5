// Collecting the medians of the repeated runs and printing them as Markdown
// tables and as JSON. Used from the main thread only (Google Benchmark calls
// the reporter there, between runs).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// The median of a case's repetitions.
struct Measured {
    double opsPerSecond = 0;
    double bytesPerSecond = 0;
    double nanosPerOp = 0;  // wall time of one iteration on one thread
    std::map<std::string, double> counters;
    std::string error;  // non-empty when the case failed
};

// Keyed by the registered benchmark name.
typedef std::map<std::string, Measured> Results;

// One table of the report: Markdown for people, and each cell's number for the
// JSON (null where a cell has no number).
struct Table {
    std::string title;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<double>> values;  // NaN: no number
    std::vector<std::string> notes;           // printed under the table

    void addRow(std::vector<std::string> cells, std::vector<double> numbers);
    void print(std::ostream& out) const;
    void json(std::ostream& out) const;
};

// Forwards every run to the console reporter (progress, on standard error) and
// keeps the medians in results.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(Results& results)
        : benchmark::ConsoleReporter(OO_Tabular), m_results(results) {}
    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;

private:
    Results& m_results;
};

// "12.3k", "4.56M": operations per second and the like.
std::string humanRate(double value);
// "0.87": a ratio; "-" when either side is missing.
std::string ratioText(double numerator, double denominator);
std::string fixed(double value, int decimals);
// JSON text of a string.
std::string jsonString(const std::string& text);

}  // namespace bench
