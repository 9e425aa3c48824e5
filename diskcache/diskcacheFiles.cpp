// Placeholder, replaced by the implementation.
#include "diskcache/diskcacheFiles.h"
