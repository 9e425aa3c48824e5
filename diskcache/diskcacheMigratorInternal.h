// What the migration's workers (diskcacheMigrator.cpp) and its end
// (diskcacheMigrationEnd.cpp) share: holding a segment while its file is
// copied (which deletions wait for: diskcacheMigratingDelete.h), and telling which
// segment, if any, a file of a migrating tree belongs to. Internal to the
// library.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "diskcache/diskcache.h"

namespace ObjectStore {

// Holds one segment's open-segment entry and its lock, with no data transfer
// of a writer in flight and no deletion under way, for a copy of its file.
class SegmentHold {
public:
    SegmentHold(DiskCache& cache, const std::string& name) : m_open(cache, name) {
        OpenSegmentInfo* info = m_open.getSegInfo();
        info->lock.enter(true);
        // A writer that let go of the lock for a transfer holds the gate shared
        // until the transfer is done; none can start while the lock is held.
        { std::unique_lock<std::shared_mutex> quiet(info->transfers); }
        info->migrationCopy.lock();
    }
    ~SegmentHold() {
        OpenSegmentInfo* info = m_open.getSegInfo();
        info->migrationCopy.unlock();
        info->lock.leave();
    }
    SegmentHold(const SegmentHold&) = delete;
    SegmentHold& operator=(const SegmentHold&) = delete;

private:
    AutoOpenSegment m_open;
};

// The segment whose entry and lock guard the file name: "<guid>.temp" is guid's
// new file while a create, replace or moveToPrunable of guid runs (under guid's
// lock), and whatever a killed one left otherwise. Copied under its own name's
// lock, a leftover could land on a live temporary between that operation's
// open and its rename, which would then put the leftover in place of the data
// it wrote.
std::string owningSegment(const std::string& name);

// Whether name, in a directory whose counterpart on the migration's other side
// is otherDir, is a copy's temporary file ("<file>.copy.XXXXXX" beside or
// across from <file>), which a process killed in mid-copy leaves behind. A
// guid may look the same; without its file on either side it is taken for one.
bool isCopyLeftover(const std::string& name, const std::string& dir, const std::string& otherDir);

}  // namespace ObjectStore
