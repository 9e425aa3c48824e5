// The LRU index benchmarks: addToLru on hits, on evicting misses and under
// contention (Google Benchmark cases), and its memory per entry. Registered and
// reported from the main thread.
#pragma once

#include <string>

#include "bench/report.h"

namespace bench {

// Registers the addToLru cases; their fixtures live under scratch.
void registerLruBenchmarks(const std::string& scratch, bool quick, int repetitions);
// Measures the memory per entry now (the benchmark fixtures released first)
// and sets it beside the addToLru figures in results.
Table lruTable(const Results& results);
void finishLruBenchmarks();

}  // namespace bench
