// JSON for dcache's --json reports, on nlohmann::json. Keys are snake_case in
// every command and keep the order a command writes them in. Single-threaded:
// each report is built on the main thread and printed once.
//
// Text that is not valid UTF-8 (a file name may hold any byte but '/' and NUL,
// and a volume_info line any byte) is written with each byte that is not part
// of a valid sequence replaced by U+FFFD, so every document is valid UTF-8; the
// object then also holds the exact bytes, in lower-case hex, under the same key
// with "_hex" appended ("path" and "path_hex").
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace dcache {

using Json = nlohmann::ordered_json;

// Whether text is valid UTF-8.
bool isUtf8(const std::string& text);

// Sets object[key] to text by the rule above (and key + "_hex" when needed).
void putText(Json& object, const std::string& key, const std::string& text);

// An object holding text under key: for a list of paths or lines.
Json textObject(const std::string& key, const std::string& text);

// Writes doc as one line to out.
void printJson(FILE* out, const Json& doc);

}  // namespace dcache
