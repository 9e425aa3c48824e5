// What the tests of the dcache command share: running the built binary (its
// path comes from the build as DC_DCACHE_BIN) and looking into its output.
#pragma once

#include <string>
#include <vector>

#include "common/testSupport.h"

namespace dctest {

// Runs dcache with args; its status, stdout and stderr.
inline ToolRun dcache(std::vector<std::string> args) {
    args.insert(args.begin(), DC_DCACHE_BIN);
    return runToolCommand(args);
}

inline bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

inline size_t lineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace dctest
