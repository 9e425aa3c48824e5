// The cache's figures for monitoring outside the host: the status and counter
// maps rendered in the Prometheus text exposition format, for a host's own
// metrics endpoint (the cache also writes the same text to a status file in
// its root, see diskcacheStatusFile.h). Stateless; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// Renders the maps that DiskCache::getStatus and getCounters fill (counters may
// also hold what getLruCounters and getOperationCounters add, status what
// getVolumeStatus adds) in the Prometheus text exposition
// format, version 0.0.4: for each metric a "# HELP" and a "# TYPE" line, then its samples, every
// line ending in '\n'. Keys it does not know, and values that are not numbers ("DC.LRUPtr", an
// address), are left out; an empty result means nothing was known. Base units throughout (bytes,
// seconds, ratios of 0 to 1); counters end in "_total":
//
//   diskcache_capacity_bytes                 gauge    DC.TotalCache
//   diskcache_used_bytes                     gauge    DC.UsedCache
//   diskcache_segments                       gauge    DC.SegmentsInCache
//   diskcache_watermark_ratio{watermark=...} gauge    DC.LowWM, DC.HighWM, DC.AlarmWM
//                                                     ("low", "high", "alarm"; percent / 100)
//   diskcache_pruning_mode{mode=...}         gauge    1 for DC.PruningMode ("random", "lru")
//   diskcache_lru_entries                    gauge    DC.LRUEntriesCur
//   diskcache_lru_max_entries                gauge    DC.LRUEntriesMax
//   diskcache_pruned_segments_total          counter  DC.numPruned
//   diskcache_write_delay_seconds_total      counter  DC.delayMs / 1000
//   diskcache_out_of_space_errors_total      counter  DC.errOutOfSpace
//   diskcache_volume_unmeasurable_errors_total counter DC.errVolumeUnmeasurable
//   diskcache_lru_lookups_total{result=...}  counter  DC.LRUHits ("hit"), DC.LRUMisses ("miss")
//   diskcache_lru_evictions_offered_total    counter  DC.LRUEvictionsOffered
//   diskcache_lru_evictions_accepted_total   counter  DC.LRUEvictionsAccepted
//   diskcache_lru_evictions_refused_total    counter  DC.LRUEvictionsRefused
//   diskcache_leftovers_removed_total        counter  DC.LeftoversRemoved
//
// and, from what getOperationCounters adds, per operation kind K (label op="K"):
//
//   diskcache_operations_total{op}                      counter    DC.Op.K.Calls
//   diskcache_operation_failures_total{op,errno_class}  counter    DC.Op.K.Failures.C
//   diskcache_operation_bytes_total{op}                 counter    DC.Op.K.Bytes (create,
//                                                                  replace, write, read)
//   diskcache_operation_duration_seconds{op}            histogram  DC.Op.K.Le.B (buckets le=B,
//                                                                  cumulative), DC.Op.K.Timed
//                                                                  (+Inf, _count),
//                                                                  DC.Op.K.TimedNanos (_sum)
//
// and, from what getVolumeStatus adds, per volume N with directory P (labels
// volume="N",path="P"; a volume without its "DC.Vol.N.Path" is left out):
//
//   diskcache_volume_capacity_bytes          gauge    DC.Vol.N.Capacity
//   diskcache_volume_free_bytes              gauge    DC.Vol.N.Free
//   diskcache_volume_reserve_bytes           gauge    DC.Vol.N.Reserve
//   diskcache_volume_used_bytes              gauge    DC.Vol.N.Used
//   diskcache_volume_accepts_new_segments    gauge    DC.Vol.N.Allow (1 or 0)
//   diskcache_volume_migrating               gauge    DC.Vol.N.Migrating (1 or 0)
//   diskcache_volume_measure_errors_total    counter  DC.Vol.N.MeasureErrors
//   diskcache_volume_measure_errno           gauge    DC.Vol.N.MeasureErrno
std::string formatPrometheusText(const std::map<std::string, std::string>& status,
                                 const std::map<std::string, std::string>& counters);

// text as a label value of that format: backslash, double quote and newline
// escaped ("a\"b" for a"b); without the quotes around it.
std::string prometheusLabelValue(const std::string& text);

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
