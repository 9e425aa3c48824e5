// What a host calls to move a volume while the cache serves: DiskCache::m_migrator. The
// migration itself (its workers, its record, its end) is internal to the library.
#pragma once

#include <string>

#include "diskcache/diskcacheTypes.h"
#include "platform/export.h"

// The migrator itself (diskcacheMigrator.h, not installed). Declared outside the export
// brackets, so that it stays hidden whichever header a source file includes first.
namespace ObjectStore {
class DiskCacheMigrator;
}  // namespace ObjectStore

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// The migration of one cache's volumes (DiskCache::m_migrator). The host calls migrate and
// terminate on any thread, holding no segment lock.
class DiskCacheMigration {
public:
    // The host's view of migrator, which must outlive it.
    explicit DiskCacheMigration(DiskCacheMigrator& migrator) : m_migrator(&migrator) {}
    DiskCacheMigration(const DiskCacheMigration&) = delete;
    DiskCacheMigration& operator=(const DiskCacheMigration&) = delete;

    // Stores the host's completion callback and resumes the migration that the
    // cache root's "migrate" file records. 0 when there is none, EINVAL for a
    // record with an empty directory or index 0, or one that migrate would
    // refuse (the record then stays, nothing touched), else what migrate returns.
    // DiskCache::init calls it.
    int init(MigrationCB callback);
    // Starts copying vol's tree from src to dst with four workers and returns
    // once they run: 0, EEXIST while a migration runs, EINVAL when the record
    // cannot be written, when src or dst is not absolute or holds a line end or
    // NUL, when they are one tree or one lies inside the other, or when src is
    // not vol's directory in the table; ENOTEMPTY when dst holds files already (only a resumed
    // migration finds its own copies there), or the errno of listing src. The end comes through the
    // callback, on the last worker's thread: 0 when vol's path is now dst, else the first error,
    // with the path unchanged and everything written during the migration back at src.
    int migrate(VolIndex vol, const std::string& src, const std::string& dst);
    // Stops the workers at their next directory entry (the migration ends with
    // EINTR) and waits for them.
    void terminate();
    // Whether a migration runs (a hint: it may start or end right after).
    bool running() const;
    // Whether terminate has been called since the last migration began.
    bool terminating() const;

    // The migrator itself, for the library's own operations.
    DiskCacheMigrator& impl() const { return *m_migrator; }

private:
    DiskCacheMigrator* m_migrator;
};

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
