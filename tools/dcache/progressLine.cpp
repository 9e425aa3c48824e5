// The progress line of the dcache commands; see progressLine.h.
#include "progressLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "commands.h"

namespace dcache {

namespace {

// The terminal's width in columns, 80 when it does not say.
size_t terminalColumns() {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

ProgressLine::ProgressLine() : m_enabled(isTerminal(2)) {}

std::string ProgressLine::fitted(const std::string& text, size_t columns) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A continuation byte belongs to the character before it.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        if (seen == columns) return text.substr(0, i);
        ++seen;
    }
    return text;
}

void ProgressLine::draw(const std::string& text, bool force) {
    if (!m_enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_last < std::chrono::milliseconds(100)) return;
    m_last = now;
    m_drawn = true;
    // One column short of the width: writing the last column moves some
    // terminals to the next line.
    const std::string line = fitted(text, terminalColumns() - 1);
    fprintf(stderr, "\r\033[K%s", line.c_str());
    fflush(stderr);
}

void ProgressLine::clear() {
    if (!m_drawn) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    m_drawn = false;
}

}  // namespace dcache
