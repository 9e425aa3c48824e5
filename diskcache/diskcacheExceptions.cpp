// The boundary between the cache and its host for exceptions: no exception of
// the standard library, nor one a host callback throws, leaves a public
// operation or ends a thread of the cache. Public operations catch in a
// function-try-block, which costs nothing until something throws.
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "diskcache/diskcacheInternal.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

// The errno and a text for the exception being handled.
int classify(const char** what) {
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        *what = e.what();
        return ENOMEM;
    } catch (const std::length_error& e) {
        // A size beyond what a container can hold: one taken from a file.
        *what = e.what();
        return EFBIG;
    } catch (const std::system_error& e) {
        // A thread or a lock the system could not give now.
        *what = e.what();
        return EAGAIN;
    } catch (const std::exception& e) {
        *what = e.what();
        return EIO;
    } catch (...) {
        *what = "an exception of unknown type";
        return EIO;
    }
}

}  // namespace

int exceptionErrno(const char* function) noexcept {
    const char* what = "";
    const int err = classify(&what);
    try {
        DC_LOG_IN(function, -1, "Error: %s (%d)", what, err);
    } catch (...) {
        // Memory may be short enough that the log cannot take the line.
    }
    return err;
}

CZoError exceptionError(const char* function) { return DC_ERRNO(exceptionErrno(function)); }

}  // namespace ObjectStore
