// The end-of-run report of dcache bench, as text for a person or as one JSON
// document. Built on the main thread after the workers are joined.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "benchWorkload.h"

namespace dcache {

struct BenchVolume {
    std::string path;
    unsigned index = 0;
    uint64_t size = 0;   // of its file system
    bool tmpfs = false;  // a tmpfs mounted for this run
};

struct BenchReport {
    unsigned threads = 0;
    // The measured window, from the workers' start to the deadline (or the stop,
    // or the last worker's end when neither came first), which the rates are
    // taken over; and the drain after it, in which the operations in flight end.
    double seconds = 0;
    double drainSeconds = 0;
    bool interrupted = false;
    std::string pruning;
    int high = 0, low = 0, alarm = 0;
    uint64_t maxLru = 0;
    uint64_t workingSet = 0;
    bool temporary = false;  // the volumes and root were made for this run
    std::string kept;        // --keep: the directory they were made in, left as it is
    std::string volumeNote;  // why temporary volumes are directories, if they are
    std::vector<BenchVolume> volumes;
    std::string root;
    std::string segmentMix, sectionMix, opMix;
    bool sync = false;
    uint64_t seed = 0;
    const WorkerStats* totals = nullptr;
    uint64_t pruned = 0;  // segments the pruner callback deleted
    std::map<std::string, std::string> status;
    std::map<std::string, std::string> counters;

    // errors by errno over every operation
    std::map<int, uint64_t> errorsByErrno() const;
    // errors of kinds a workload cannot meet in normal running
    uint64_t unexpectedErrors() const;
    // EIO met by reads, which a truncation of the same segment in mid-read gives
    uint64_t racedReads() const;
    // The kinds of operation that were tried and never succeeded: a run that
    // measured nothing of them.
    std::vector<BenchOp> failedKinds() const;
};

// Whether a workload meets err in normal running: a segment pruned or deleted
// meanwhile (ENOENT), a create that lost a race (EEXIST), a volume that is full
// (ENOSPC). The last is the cache's answer when writers outrun the pruner: it
// prunes until the total is below the low watermark, wherever it finds
// segments, so one volume may stay full while others have room.
bool expectedBenchError(int err);

void printBenchText(FILE* out, const BenchReport& report);
void printBenchJson(FILE* out, const BenchReport& report);

}  // namespace dcache
