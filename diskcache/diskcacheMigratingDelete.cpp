// A deletion against a running migration; see diskcacheMigratingDelete.h.
#include "diskcache/diskcacheMigratingDelete.h"

#include <unistd.h>

#include <cerrno>

#include "diskcache/diskcacheInternal.h"
#include "platform/fxFile.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

// Pairs the deleting side of the gate protocol with the copying side: the constructor and
// destructor bracket a deletion with the segment's copy gate, removeBothSides unlinks within that
// bracket, and dropCopyOfDeletedSource is what a copier runs after placing its file.
MigratingDelete::MigratingDelete(const PlacementPass& pass, const guid_t& guid) : m_pass(pass) {
    // The pass, held from before this, keeps a migration from starting: with
    // none running now, no copy can run until the deletion is done.
    if (!pass.migrating()) return;
    m_gateHolder.emplace(pass.cache(), guid);
    m_gateHolder->getSegInfo()->migrationCopy.lock();
}

MigratingDelete::~MigratingDelete() {
    // The destructor body runs before members are destroyed, so m_gateHolder still holds its entry
    // when the gate is unlocked.
    if (m_gateHolder) m_gateHolder->getSegInfo()->migrationCopy.unlock();
}

bool MigratingDelete::counterpartFirst(const VolumePath& path) const {
    return m_pass.onNewSide(path.path);
}

CZoError MigratingDelete::removeBothSides(const char* function, const VolumePath& path,
                                          const VolumePath& other) const {
    const bool pathFirst = !m_pass.onNewSide(path.path);
    bool removed = false;
    for (const VolumePath* p : {pathFirst ? &path : &other, pathFirst ? &other : &path}) {
        const int r = unlinkBelow(*p);
        if (r == 0) {
            // One removal is enough: a segment not yet copied gives 0 at the source and ENOENT at
            // the destination, which counts as success.
            removed = true;
        } else if (r != ENOENT) {
            // Returning here on, say, EACCES at the first side leaves the second file untouched.
            DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't unlink file [%s] (%d)",
                                p->path.c_str(), r);
        }
    }
    if (removed) return CZoError::Success();
    DC_RETURN_LOGGED_IN(function, -1, ENOENT, "Error: can't unlink file [%s] (%d)",
                        path.path.c_str(), ENOENT);
}

int dropCopyOfDeletedSource(const std::string& src, const std::string& copy) {
    const int r = FXFile::FileExistence(src);
    if (r == ENOENT) (void)sysUnlink(copy.c_str());
    // moveBackFile treats ENOENT as done and any other nonzero result as failure; copySegmentFile
    // ignores it.
    return r;
}

}  // namespace ObjectStore
