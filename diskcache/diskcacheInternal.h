// Helpers shared by the segment operations' sources; not installed. Stateless,
// safe from any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "diskcache/diskcacheTypes.h"
#include "platform/zoError.h"
#include "support/logging.h"

namespace ObjectStore {

// errno after a call that transferred less than asked. A short transfer that
// set no errno (the file simply ended) still failed, so it reads as EIO, never
// as success. Callers clear errno before the call.
inline int errnoOrEio() { return errno != 0 ? errno : EIO; }

// The level of a failed write: out of space is a condition of the volume (4),
// anything else a failure (-1).
inline int failureLevel(int err) { return err == ENOSPC ? 4 : -1; }
inline int failureLevel(const CZoError& e) { return FXErrorUtil::IsErrNo(e, ENOSPC) ? 4 : -1; }

// Sleeps the calling thread for ms milliseconds, resuming after signals.
void sleepMs(uint64_t ms);

// Whether guid names one file inside its hashed tree: not empty, not "." or
// "..", no '/' or NUL, and neither hashed directory level "..".
bool isSafeGuid(const guid_t& guid);

}  // namespace ObjectStore

// Returns EINVAL from the calling operation for a guid that could reach outside
// its tree, logged under the operation's own name.
#define DC_RETURN_IF_UNSAFE_GUID(guid)                              \
    do {                                                            \
        if (!::ObjectStore::isSafeGuid(guid)) {                     \
            DC_LOG(-1, "Error: invalid guid [%s]", (guid).c_str()); \
            return DC_ERRNO(EINVAL);                                \
        }                                                           \
    } while (0)

// Records a use of guid in the LRU index; on a refusal returns the LRU's error
// with "Error: can't add [%s] to LRU" pushed, logged.
#define DC_ADD_TO_LRU_OR_RETURN(ctx, guid)                                                    \
    do {                                                                                      \
        CZoError lruError_ = m_lru.addToLru((guid), (ctx).vol, (ctx).dir);                    \
        if (lruError_.IsError()) {                                                            \
            lruError_.Push(FX_CODE_LOCATION, "Error: can't add [%s] to LRU", (guid).c_str()); \
            DC_LOG_ERROR_CHAIN(lruError_);                                                    \
            return lruError_;                                                                 \
        }                                                                                     \
    } while (0)

// Returns EINVAL from the calling operation when the context asks for a
// nonprunable tree without naming one.
#define DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx)                        \
    do {                                                               \
        if ((ctx).useNonPrunableDir && (ctx).nonprunableDir.empty()) { \
            DC_LOG(-1, "Error: nonprunableDir not set");               \
            return DC_ERRNO(EINVAL);                                   \
        }                                                              \
    } while (0)
