// The hot paths against the system-call floor: five operations of the library,
// each paired with the plain POSIX calls that do the same file work, run in
// turn in one process on one tmpfs so that both sides of a pair see the same
// load. Runs on the main thread (each timed batch on its own threads), after
// the Google Benchmark cases.
#pragma once

#include <string>
#include <vector>

#include "bench/report.h"

namespace bench {

struct PairsConfig {
    std::string scratch;       // the tmpfs is mounted below here
    std::vector<int> threads;  // 1, 4, cores
    bool quick = false;        // smaller batches, fewer rounds
};

// Mounts a tmpfs (a table that says why it skipped where that is refused),
// runs every pair at every thread count, alternating library and floor batch
// by batch, and unmounts it again. Throws std::runtime_error when a step fails.
Table pairsTable(const PairsConfig& config);

}  // namespace bench
