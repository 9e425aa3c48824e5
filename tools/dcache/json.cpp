// JSON output of the dcache commands; see json.h.
#include "json.h"

namespace dcache {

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
