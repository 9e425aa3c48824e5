// The counter-id table and the slow paths of the brackets, taken only while the
// host has timing switched on.
#include "support/perfCounters.h"

namespace ObjectStore {

// Maps counter ids to names and passes timing brackets on to the counter object that
// g_object_store_counter points at. Calls arrive through the inline wrappers of the header, which
// test the global switch first; the slow functions here then do nothing unless that object exists
// and is active. A lookup by id indexes the table directly, so a row must stand at the position
// its id gives.
const PerfCounterInfo PerfCounters[NUM_PERF_COUNTERS] = {
    {0, "backupinit", 0},
    {1, "backupjobstart", 0},
    {2, "backupitem", 0},
    {3, "create", 0},
    {4, "createAndOpen", 0},
    {5, "createSymLink", 0},
    {6, "mkdir", 0},
    {7, "open", 0},
    {8, "close", 0},
    {9, "writeExtent", 0},
    {10, "write", 0},
    {11, "readExtent", 0},
    {12, "read", 0},
    {13, "unlink", 0},
    {14, "rmdir", 0},
    {15, "rename", 0},
    {16, "getattr", 0},
    {17, "setattr", 0},
    {18, "getxattr", 0},
    {19, "setxattr", 0},
    {20, "fsync", 0},
    {21, "flock", 0},
    {22, "lock", 0},
    {23, "chmod", 0},
    {24, "utimes", 0},
    {25, "chown", 0},
    {26, "truncate", 0},
    {27, "guidToPath", 0},
    {28, "pathToGuid", 0},
    {29, "readdir", 0},
    {30, "read_for_backup", 0},
    {31, "write_to_pipeline", 0},
    {32, "updateVolumeSize", 0},
    {33, "readDirEnt", 0},
    {34, "addToDirEnt", 0},
    {35, "diskRead", 0},
    {36, "diskWrite", 0},
    {37, "custom1", 0},
    {38, "custom2", 0},
    {39, "custom3", 0},
    {40, "DiskCacheSync", 0},
    {41, "DiskCacheFstat", 0},
    {42, "DiskCacheDiskRead", 0},
    {43, "DiskCacheDiskWrite", 0},
    {44, "DiskCacheOpen", 0},
    {45, "DiskCacheSeek", 0},
    {46, "DiskCacheClose", 0},
    {47, "pipeline_commit", 0},
    {48, "stream_lock_wait", 0},
};

std::string perfCounterName(int id) {
    // Checked before indexing: id 35 gives "diskRead", while 49 or -1 falls through and comes back
    // as "49" or "-1".
    if (id >= 0 && id < NUM_PERF_COUNTERS) return PerfCounters[id].name;
    return std::to_string(id);
}

void startPerfCounterSlow(const char* name, int id) {
    ThrdPerfCounter* counter = g_object_store_counter;
    if (counter != nullptr && counter->isActive()) counter->_StartPerfCounter(name, id);
}

void stopPerfCounterSlow(const char* name, int id) {
    ThrdPerfCounter* counter = g_object_store_counter;
    // Tested afresh, since the counter may have been set or deactivated after the matching start.
    if (counter == nullptr || !counter->isActive()) return;
    counter->_StopPerfCounter(name, id, 0);
    // Logged only after the stop, so the bracket just ended is already closed when the figures go
    // out.
    if (counter->logAfterStop()) counter->_LogPerfCounters(name, "For All The Files", -1);
}

}  // namespace ObjectStore
