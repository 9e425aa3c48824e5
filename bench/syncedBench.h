// The synced paths on real journaling file systems: a synced 4 KiB create and
// a replace followed by a sync, each against the durable floor (write, fsync,
// rename, fsync of the directory), on an ext4 and an xfs loop device of their
// own. Runs on the main thread (each timed batch on its own threads).
#pragma once

#include <string>
#include <vector>

#include "bench/report.h"

namespace bench {

struct SyncedConfig {
    std::string scratch;       // the loop devices' images and mounts go below here
    std::vector<int> threads;  // 1, 4, cores
    bool quick = false;        // smaller batches, one round
};

// Makes, mounts, measures and removes each file system in turn; a table that
// says why where loop devices or mounting are refused.
Table syncedTable(const SyncedConfig& config);

}  // namespace bench
