// JSON output of the dcache commands; see json.h.
#include "json.h"

#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace dcache {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return isUpper(c) || isLower(c) || isDigit(c); }

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A label value that reads as a word ("hit", "markDirty", "ENOSPC"), which
// jsonKey may rewrite; paths and numbers stay as they are.
bool isWord(const std::string& text) {
    if (text.empty() || !(isUpper(text[0]) || isLower(text[0]))) return false;
    for (char c : text)
        if (!isWordChar(c) && c != '_') return false;
    return true;
}

// The labels of a sample's "{...}" part, from after '{': each name and its
// value with the escapes of the text format (\\, \", \n) undone. False for text
// that is not in that form.
bool parseLabels(const std::string& text, size_t at,
                 std::vector<std::pair<std::string, std::string>>* labels) {
    while (at < text.size() && text[at] != '}') {
        const size_t eq = text.find('=', at);
        if (eq == std::string::npos || eq + 1 >= text.size() || text[eq + 1] != '"') return false;
        std::string name = text.substr(at, eq - at);
        std::string value;
        size_t i = eq + 2;
        for (; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
                value += text[i] == 'n' ? '\n' : text[i];
            } else {
                value += text[i];
            }
        }
        if (i >= text.size()) return false;
        labels->emplace_back(std::move(name), std::move(value));
        at = i + 1;
        if (at < text.size() && text[at] == ',') ++at;
    }
    return at + 1 == text.size();
}

}  // namespace

std::string jsonKey(const std::string& name) {
    std::string text = name;
    for (const char* prefix : {"DC.", "diskcache_"}) {
        if (startsWith(text, prefix) && text.size() > strlen(prefix)) {
            text.erase(0, strlen(prefix));
            break;
        }
    }
    std::string key;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!isWordChar(c)) {
            if (!key.empty() && key.back() != '_') key += '_';
            continue;
        }
        if (isUpper(c) && !key.empty() && key.back() != '_') {
            // A word starts at "Dirty" in "markDirty" and at "Entries" in
            // "LRUEntries": after a lower-case letter or digit, or at the last
            // capital of a run that a lower-case letter follows.
            const char before = text[i - 1];
            const bool next = i + 1 < text.size() && isLower(text[i + 1]);
            if (isLower(before) || isDigit(before) || (isUpper(before) && next)) key += '_';
        }
        key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    while (!key.empty() && key.back() == '_') key.pop_back();
    return key;
}

bool putSample(Json& metrics, const std::string& sample, const Json& value) {
    const size_t brace = sample.find('{');
    std::vector<std::pair<std::string, std::string>> labels;
    if (brace != std::string::npos && !parseLabels(sample, brace + 1, &labels)) return false;
    const std::string name = sample.substr(0, brace);
    if (name.empty()) return false;
    Json* slot = &metrics[jsonKey(name)];
    static const std::string kInfo = "_info";
    if (!labels.empty() && name.size() > kInfo.size() &&
        name.compare(name.size() - kInfo.size(), kInfo.size(), kInfo) == 0) {
        // An info sample (value 1) says what it says in its labels: an object of them.
        *slot = Json::object();
        for (const auto& label : labels) putText(*slot, jsonKey(label.first), label.second);
        return true;
    }
    for (const auto& label : labels) {
        // A value and labelled values under one name: the plain one as "value".
        if (!slot->is_null() && !slot->is_object()) *slot = Json{{"value", *slot}};
        slot = &(*slot)[isWord(label.second) ? jsonKey(label.second) : label.second];
    }
    if (slot->is_object()) {
        (*slot)["value"] = value;
    } else {
        *slot = value;
    }
    return true;
}

bool isUtf8(const std::string& text) {
    // The library's own check: a string that is not UTF-8 fails its strict dump.
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

void putText(Json& object, const std::string& key, const std::string& text) {
    if (isUtf8(text)) {
        object[key] = text;
        return;
    }
    // The dump's replacement of what is not UTF-8, read back as a string.
    object[key] = Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace))
                      .get<std::string>();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    object[key + "_hex"] = hex;
}

Json textObject(const std::string& key, const std::string& text) {
    Json object = Json::object();
    putText(object, key, text);
    return object;
}

void printJson(FILE* out, const Json& doc) {
    // Replacement as a last guard: every text went through putText already.
    const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    fprintf(out, "%s\n", text.c_str());
}

}  // namespace dcache
