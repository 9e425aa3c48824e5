// The cache's one logging helper. A message is formatted only when the process
// log writer keeps its level, so a dropped trace costs a virtual call and a
// compare; DC_LOG_UNASKED is for the few messages sent without asking.
#pragma once

#include "platform/logWriter.h"
#include "platform/zoError.h"

namespace ObjectStore {

inline bool logWanted(int level) {
    CLogWriterInterface* writer = g_ptrLogWriter.get();
    return writer != nullptr && writer->getLogLevel() >= level;
}

}  // namespace ObjectStore

#define DC_LOG(level, ...)                                                                         \
    do {                                                                                           \
        if (::ObjectStore::logWanted(level))                                                       \
            g_ptrLogWriter->logMessage((level), __PRETTY_FUNCTION__, __LINE__, 0, 0, __VA_ARGS__); \
    } while (0)

// DC_LOG for a file-local helper: function is the signature of the public
// operation it works for (its __PRETTY_FUNCTION__, passed down), so a message
// names the operation the host called rather than the helper.
#define DC_LOG_IN(function, level, ...)                                                   \
    do {                                                                                  \
        if (::ObjectStore::logWanted(level))                                              \
            g_ptrLogWriter->logMessage((level), (function), __LINE__, 0, 0, __VA_ARGS__); \
    } while (0)

#define DC_LOG_UNASKED(level, ...)                                                     \
    do {                                                                               \
        if (CLogWriterInterface* w_ = g_ptrLogWriter.get())                            \
            w_->logMessage((level), __PRETTY_FUNCTION__, __LINE__, 0, 0, __VA_ARGS__); \
    } while (0)

// Logs an error at level -1 in its two text forms, the detailed one first.
#define DC_LOG_ERROR_CHAIN(error)                                                         \
    do {                                                                                  \
        if (::ObjectStore::logWanted(-1))                                                 \
            g_ptrLogWriter->logMessage(-1, __PRETTY_FUNCTION__, __LINE__, 0, 0, "%s: %s", \
                                       (error).AsString(ERROR_OUTPUT_DETAILED).c_str(),   \
                                       (error).AsString().c_str());                       \
    } while (0)

// An error carrying err, raised here.
#define DC_ERRNO(err) FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, (err))
#define DC_ERRNO_MSG(err, ...) FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, (err), __VA_ARGS__)
