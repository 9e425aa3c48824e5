// A line of progress redrawn on standard error while it is a terminal: cut to
// the terminal's width, so that a redraw never wraps and leaves a line behind;
// redrawn at most ten times a second, so a fast loop is not slowed by its own
// output; and removed before a report or an error line is printed. Main thread
// only.
#pragma once

#include <chrono>
#include <string>

namespace dcache {

class ProgressLine {
public:
    // Draws only when enabled (by default: when stderr is a terminal).
    ProgressLine();
    explicit ProgressLine(bool enabled) : m_enabled(enabled) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool enabled() const { return m_enabled; }
    // Shows text in place of the line drawn before, unless that was drawn less
    // than 100 ms ago; force draws it anyway.
    void draw(const std::string& text, bool force = false);
    // Removes the line, so that what is printed next starts at column 0.
    void clear();

    // text cut to at most columns characters (UTF-8 sequences count as one).
    static std::string fitted(const std::string& text, size_t columns);

private:
    bool m_enabled;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_last;  // of the last drawing; epoch before the first
};

}  // namespace dcache
