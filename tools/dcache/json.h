// JSON for dcache's --json reports, on nlohmann::json. Keys are plain
// snake_case in every command (jsonKey is the one rule) and keep the order a
// command writes them in. Single-threaded: each report is built on the main
// thread and printed once.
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

// The key a name takes in a document: the cache's own prefixes ("DC.",
// "diskcache_"), which every key would repeat, dropped; camelCase words split
// and every letter lower case; each run of other characters one '_'.
// "markDirty" -> "mark_dirty", "DC.LRUEntriesCur" -> "lru_entries_cur",
// "write.inplace" -> "write_inplace", "ENOSPC" -> "enospc".
std::string jsonKey(const std::string& name);

// Puts one sample of the status file, "name{label="value",...}" and its
// value, into metrics: under jsonKey(name), and, when it has labels, nested one
// object a label, keyed by the label's value in the order the labels stand
// (a value that is a word by jsonKey, any other as it is: a path, "0.001").
// So diskcache_lru_lookups_total{result="hit"} 3 becomes
// {"lru_lookups_total": {"hit": 3}}. An info sample (a name ending in
// "_info", whose value is always 1) becomes the object of its labels instead:
// diskcache_info{pid="12",root="/r"} 1 is {"info": {"pid": "12", "root": "/r"}}.
// False, with metrics unchanged, for a sample that does not parse.
bool putSample(Json& metrics, const std::string& sample, const Json& value);

// Whether text is valid UTF-8.
bool isUtf8(const std::string& text);

// Sets object[key] to text by the rule above (and key + "_hex" when needed).
void putText(Json& object, const std::string& key, const std::string& text);

// An object holding text under key: for a list of paths or lines.
Json textObject(const std::string& key, const std::string& text);

// Writes doc as one line to out.
void printJson(FILE* out, const Json& doc);

}  // namespace dcache
