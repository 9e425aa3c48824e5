// The host's calls of a migration, handed to the migrator (diskcacheMigrator.h).
#include "diskcache/diskcacheMigration.h"

#include "diskcache/diskcacheMigrator.h"

namespace ObjectStore {

int DiskCacheMigration::init(MigrationCB callback) { return m_migrator->init(callback); }

int DiskCacheMigration::migrate(VolIndex vol, const std::string& src, const std::string& dst) {
    return m_migrator->migrate(vol, src, dst);
}

void DiskCacheMigration::terminate() { m_migrator->terminate(); }

bool DiskCacheMigration::running() const { return m_migrator->running(); }

bool DiskCacheMigration::terminating() const { return m_migrator->terminating(); }

}  // namespace ObjectStore
