// The store workloads (create, read, modify, delete) as Google Benchmark cases,
// one per store, medium, segment kind and thread count, and the table that
// sets each store beside the floor and the peers. Registered and run from the
// main thread; a case's threads share its store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/benchSupport.h"
#include "bench/report.h"
#include "bench/stores.h"

namespace bench {

struct SuiteConfig {
    bool quick = false;
    int repetitions = 3;
    std::string scratch;          // volumes live under here
    std::vector<int> threads;     // 1, 4, cores
    bool tmpfs = true;            // mount tmpfs volumes
    bool disk = true;             // directories on the build disk
    std::vector<StoreId> stores;  // which stores to run
};

// Mounts the tmpfs volumes and makes the disk ones; registers every workload
// case with Google Benchmark. Notes (a tmpfs that could not be mounted, page
// cache kept) go into notes.
void registerWorkloads(const SuiteConfig& config, std::vector<std::string>& notes);
// Closes the last store and unmounts the tmpfs volumes.
void finishWorkloads();

// The workload table from the measured runs: one row per workload, medium and
// thread count, each store's operations per second, MiB/s and the library's
// ratio to the floor and to each peer.
Table workloadTable(const Results& results);
// How many rows meet each target, and the worst one.
Table targetTable(const Results& results);

}  // namespace bench
