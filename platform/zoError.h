// The error object every operation of the cache returns, and the errno helpers
// that build and read it. Values are immutable apart from Push, which adds to the
// message chain that all copies of one error share; safe to copy across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

// Where an error or a log message was raised: the source file's base name, the
// function's full signature and the line.
struct FXCodeLocation {
    // Keeps the pointers (file cut to its base name); the texts must outlive the location.
    FXCodeLocation(const char* file, const char* function, int line);
    const char* file;      // base name, points into the caller's literal
    const char* function;  // full signature text
    int line;              // source line
};

// The location of the line where it is written, for ErrorErrNo and Push.
#define FX_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// Text forms of an error. The library always asks for ERROR_OUTPUT_DETAILED (2).
enum EErrorOutputFormat {
    ERROR_OUTPUT_MESSAGES = 0,  // the message chain alone
    ERROR_OUTPUT_ERRNO = 1,     // errno name, number and strerror text
    ERROR_OUTPUT_DETAILED = 2,  // errno and the location of every message
};

// Success is a status of 0 and no chain, so it costs nothing to make, copy or
// test. An error has a negative status and a chain holding its errno and its
// messages, newest last.
class CZoError {
public:
    // Success.
    CZoError() : m_status(0) {}
    // Success, spelled out.
    static CZoError Success() { return CZoError(); }

    // Whether this is an error.
    bool IsError() const { return m_status < 0; }
    // 0 for success; for an error, minus its errno (-1 when that errno is 0).
    int32_t GetStatus() const { return m_status; }

    // Adds a message to the chain of an error; does nothing on success. Copies
    // of this error see the message too. Returns *this so calls can be chained.
    CZoError& Push(const FXCodeLocation& location, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // The messages, newest first, separated by ": "; "Success" for success.
    std::string AsString() const;
    // The text in the given form (ERROR_OUTPUT_MESSAGES is AsString()); "Success" for success.
    std::string AsString(EErrorOutputFormat format) const;

private:
    friend struct FXErrorUtil;
    struct Chain;
    CZoError(int32_t status, std::shared_ptr<Chain> chain);

    int32_t m_status;
    std::shared_ptr<Chain> m_chain;  // null on success
};

// Makes errors from errno values and reads them back. Stateless; safe from any thread.
struct FXErrorUtil {
    // An error carrying err. err 0 still makes an error (with errno 0), so a
    // failure can never be mistaken for success.
    static CZoError ErrorErrNo(const FXCodeLocation& location, int err);
    // An error carrying err, with the printf-style message as the first of its chain.
    static CZoError ErrorErrNo(const FXCodeLocation& location, int err, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // The errno an error carries; 0 for success.
    static int GetErrNo(const CZoError& error);
    // Whether error is an error carrying err (false for success, whatever err is).
    static bool IsErrNo(const CZoError& error, int err);
};
DISKCACHE_EXPORT_END
