// What the tests of the dcache command share: running the built binary (its
// path comes from the build as DC_DCACHE_BIN) and looking into its output,
// --json reports parsed with the JSON library dcache writes them with.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace dctest {

// Runs dcache with args; its status, stdout and stderr.
inline ToolRun dcache(std::vector<std::string> args) {
    args.insert(args.begin(), DC_DCACHE_BIN);
    return runToolCommand(args);
}

using Json = nlohmann::json;

// The one JSON document a --json run wrote on stdout, parsed (which also checks
// that it is valid UTF-8); a test failure and null when it is not one.
inline Json jsonOf(const ToolRun& run) {
    try {
        return Json::parse(run.out);
    } catch (const Json::exception& e) {
        ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << run.out;
        return Json();
    }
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
