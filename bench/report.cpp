// Medians out of Google Benchmark, and the Markdown and JSON forms of a table.
#include "bench/report.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace bench {

// rows and values grow together, which lets json index both with the same r. The two vectors of a
// row may differ in length: json treats a number that is not there as NaN.
void Table::addRow(std::vector<std::string> cells, std::vector<double> numbers) {
    rows.push_back(std::move(cells));
    values.push_back(std::move(numbers));
}

void Table::print(std::ostream& out) const {
    out << "### " << title << "\n\n|";
    for (const std::string& c : columns) out << " " << c << " |";
    out << "\n|";
    // The first column is left-aligned and the others right-aligned, as suits a label followed by
    // figures.
    for (size_t i = 0; i < columns.size(); ++i) out << (i < 1 ? " --- |" : " ---: |");
    out << "\n";
    for (const auto& row : rows) {
        out << "|";
        for (const std::string& cell : row) out << " " << cell << " |";
        out << "\n";
    }
    if (!notes.empty()) out << "\n";
    for (const std::string& note : notes) out << "- " << note << "\n";
    out << "\n";
}

void Table::json(std::ostream& out) const {
    out << "{\"title\": " << jsonString(title) << ", \"columns\": [";
    for (size_t i = 0; i < columns.size(); ++i) out << (i ? ", " : "") << jsonString(columns[i]);
    out << "], \"rows\": [";
    for (size_t r = 0; r < rows.size(); ++r) {
        out << (r ? ",\n  " : "\n  ") << "{";
        // A row shorter than columns gives an object with fewer keys, and cells beyond the last
        // column are left out.
        for (size_t i = 0; i < columns.size() && i < rows[r].size(); ++i) {
            out << (i ? ", " : "") << jsonString(columns[i]) << ": ";
            const double v = i < values[r].size() ? values[r][i] : NAN;
            // JSON has no NaN or infinity, so such a cell is written as its text in quotes, for
            // example "-" or "warm".
            if (std::isfinite(v)) {
                char text[64];
                // Six significant digits: 1234567 becomes 1.23457e+06, which is still a valid JSON
                // number.
                snprintf(text, sizeof(text), "%.6g", v);
                out << text;
            } else {
                out << jsonString(rows[r][i]);
            }
        }
        out << "}";
    }
    out << "], \"notes\": [";
    for (size_t i = 0; i < notes.size(); ++i) out << (i ? ", " : "") << jsonString(notes[i]);
    out << "]}";
}

bool CollectingReporter::ReportContext(const Context& context) {
    return ConsoleReporter::ReportContext(context);
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // The median when the case was repeated, the one run otherwise.
        const bool wanted = run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median"
                                                              : run.repetitions <= 1;
        // A failed run passes even when it is not the wanted one, so that its message reaches the
        // results.
        if (!wanted && !run.error_occurred) continue;
        // Accepted runs with the same function name share one entry: later figures overwrite
        // earlier ones, while an error, once set, stays.
        Measured& m = m_results[run.run_name.function_name];
        if (run.error_occurred) {
            m.error = run.error_message;
            continue;
        }
        for (const auto& counter : run.counters) m.counters[counter.first] = counter.second.value;
        // A counter the case did not set reads as 0, which humanRate and ratioText show as "-".
        auto find = [&](const char* name) {
            auto it = run.counters.find(name);
            return it == run.counters.end() ? 0.0 : it->second.value;
        };
        m.opsPerSecond = find("items_per_second");
        m.bytesPerSecond = find("bytes_per_second");
        // The adjusted time is in the run's own unit, so it is scaled to nanoseconds: 2.5 in
        // microseconds gives 2500. The last arm is for seconds.
        m.nanosPerOp =
            run.GetAdjustedRealTime() * (run.time_unit == benchmark::kNanosecond    ? 1
                                         : run.time_unit == benchmark::kMicrosecond ? 1e3
                                         : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                    : 1e9);
    }
}

// The negated test also catches NaN, for which every comparison is false. The unit follows from
// the size: 9999 gives "9999", 12345 gives "12.3k" and 4560000 gives "4.56M".
std::string humanRate(double value) {
    if (!(value > 0)) return "-";
    char text[32];
    if (value >= 1e6) {
        snprintf(text, sizeof(text), "%.2fM", value / 1e6);
    } else if (value >= 1e4) {
        snprintf(text, sizeof(text), "%.1fk", value / 1e3);
    } else {
        snprintf(text, sizeof(text), "%.0f", value);
    }
    return text;
}

std::string ratioText(double numerator, double denominator) {
    // Refusing a zero, negative or NaN side here also rules out a division by zero.
    if (!(numerator > 0) || !(denominator > 0)) return "-";
    return fixed(numerator / denominator, 2);
}

std::string fixed(double value, int decimals) {
    char text[32];
    snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace bench
