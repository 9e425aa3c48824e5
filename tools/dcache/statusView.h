// The status file a cache writes in its root (status.prom), as dcache stat
// shows it: the live figures beside the on-disk view, with their age, and
// whether they are current, stale, or left by a cache that stopped or died.
// Main thread only; reads the file once.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "diskcache/diskcacheRootLock.h"
#include "json.h"

namespace dcache {

struct LiveStatus {
    enum State {
        None,        // no status file
        Unreadable,  // a file that cannot be read or holds no time
        Current,     // written by the running cache within its interval
        Stale,       // the cache holds the root but has not written for two intervals
        Stopped,     // the last version, written as its cache stopped
        Abandoned,   // its writer no longer holds the root: it ended without stopping
    };
    State state = None;
    std::string path;
    std::string problem;                         // why it is Unreadable
    std::map<std::string, std::string> samples;  // "name{labels}" -> the value as written
    double takenAt = 0;                          // Unix time of the figures
    double ageSeconds = 0;                       // since then; 0 for a time ahead of ours
    double interval = 0;                         // seconds between writes
    long pid = 0;                                // the writer
};

// Reads root's status file; holder is who holds the root now (probed is the
// errno of finding out, 0 when holder is known).
LiveStatus readLiveStatus(const std::string& root, const ObjectStore::RootLockHolder& holder,
                          int probed);

const char* liveStateName(LiveStatus::State state);

// The figures for a person: a heading that says how old they are and where
// they come from, then a few aligned lines.
void printLiveStatus(FILE* out, const LiveStatus& live);

// {"file", "state", "age_seconds", "taken_at", "interval_seconds", "pid",
// "metrics": {...}}, each sample of the file in "metrics" by putSample's rule:
// "lru_lookups_total": {"hit": 3, "miss": 1}.
Json liveStatusJson(const LiveStatus& live);

}  // namespace dcache
