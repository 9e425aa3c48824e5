// The library's version, compiled in from the header the build generates from the project's
// version, so that a host can compare it with the headers it was compiled with.
#include "diskcache/diskcacheVersion.h"

namespace ObjectStore {

const char* diskcacheVersion() { return DISKCACHE_VERSION_STRING; }

}  // namespace ObjectStore
