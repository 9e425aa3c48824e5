// CZoError and the errno helpers. The message chain of an error is shared by all
// its copies and guarded by its own mutex, so copies may be pushed to and printed
// from different threads.
#include "platform/zoError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::string formatV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) return std::string("(bad format: ") + format + ")";
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(n);
    return text;
}

// "ENOSPC (28)", or "errno N" for a number the C library has no name for.
std::string errnoName(int err) {
    const char* name = err > 0 ? strerrorname_np(err) : nullptr;
    if (name == nullptr) return "errno " + std::to_string(err);
    return std::string(name) + " (" + std::to_string(err) + ")";
}

std::string errnoText(int err) {
    char buffer[256];
    // The GNU strerror_r may return a static string rather than fill buffer.
    return strerror_r(err, buffer, sizeof(buffer));
}

}  // namespace

FXCodeLocation::FXCodeLocation(const char* f, const char* fn, int l)
    : file(f), function(fn), line(l) {
    const char* slash = f ? strrchr(f, '/') : nullptr;
    if (slash) file = slash + 1;
}

struct CZoError::Chain {
    struct Message {
        std::string text;
        const char* file;
        const char* function;
        int line;
    };

    explicit Chain(int e) : err(e) {}

    const int err;                  // constant after construction
    std::mutex mutex;               // guards messages
    std::vector<Message> messages;  // oldest first

    void add(const FXCodeLocation& location, std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back({std::move(text), location.file, location.function, location.line});
    }
    std::vector<Message> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
};

CZoError::CZoError(int32_t status, std::shared_ptr<Chain> chain)
    : m_status(status), m_chain(std::move(chain)) {}

CZoError& CZoError::Push(const FXCodeLocation& location, const char* format, ...) {
    if (!m_chain) return *this;
    va_list args;
    va_start(args, format);
    std::string text = formatV(format, args);
    va_end(args);
    m_chain->add(location, std::move(text));
    return *this;
}

std::string CZoError::AsString() const { return AsString(ERROR_OUTPUT_MESSAGES); }

std::string CZoError::AsString(EErrorOutputFormat format) const {
    if (!m_chain) return "Success";
    std::vector<Chain::Message> messages = m_chain->snapshot();
    if (format == ERROR_OUTPUT_MESSAGES) {
        // An error nobody described still has to say something.
        if (messages.empty()) return errnoName(m_chain->err);
        std::string text;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (!text.empty()) text += ": ";
            text += it->text;
        }
        return text;
    }
    std::string text = errnoName(m_chain->err) + " " + errnoText(m_chain->err);
    if (format == ERROR_OUTPUT_ERRNO) return text;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        text += ": " + it->text + " [" + it->file + ":" + std::to_string(it->line) + " " +
                it->function + "]";
    }
    return text;
}

CZoError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int err) {
    (void)location;  // the location is kept only with messages
    // errno 0 must still read as a failure, hence -1 rather than -0.
    int32_t status = err > 0 ? -err : (err == 0 ? -1 : err);
    return CZoError(status, std::make_shared<CZoError::Chain>(err));
}

CZoError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int err, const char* format, ...) {
    CZoError error = ErrorErrNo(location, err);
    va_list args;
    va_start(args, format);
    error.m_chain->add(location, formatV(format, args));
    va_end(args);
    return error;
}

int FXErrorUtil::GetErrNo(const CZoError& error) { return error.m_chain ? error.m_chain->err : 0; }

bool FXErrorUtil::IsErrNo(const CZoError& error, int err) {
    return error.IsError() && GetErrNo(error) == err;
}
