// The start-up rescan (init in pruning mode lru) and the pruner sweep over many
// segment files, each against `find` listing the same trees. Runs on the main
// thread, after the other benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "bench/report.h"

namespace bench {

struct ScanConfig {
    std::string root;  // the tree lives here (on the build disk)
    uint64_t files = 1000000;
    int repetitions = 3;
    bool keep = false;  // leave the tree for the next run
};

// Writes the tree unless a complete one is there, measures warm and (where the
// page cache can be dropped) cold runs, and removes the tree unless kept.
// Throws std::runtime_error when a step fails.
Table scanTable(const ScanConfig& config);

}  // namespace bench
