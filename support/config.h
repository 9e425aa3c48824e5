// Configuration values that the operator may change while the cache runs. Every
// read goes to the registry, so a change applies at the next read. Safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// The registry section that holds the cache's values.
extern const char* const DISK_CACHE_REG_SECTION;  // "~Tarn"

// The value of key in the cache's section parsed as an unsigned decimal number
// (blanks around it skipped, a minus sign negates modulo 2^64), or defaultValue
// when the key is absent or its text does not parse (then logged at level -1).
// Text after the digits ("100GB") does not parse: the key then counts as unset.
// The bounds are not applied: callers limit the result.
template <typename T>
T getRegistryValue(const char* key, T defaultValue, T minValue, T maxValue);

// The parse getRegistryValue applies to a value's text: true and value set when
// text holds a number in that form, false (value unchanged) otherwise.
bool parseRegistryNumber(const char* text, unsigned long& value);

// The text of key in the cache's section, blanks around it dropped; defaultValue when the key
// is absent or longer than 4095 characters. No message: the caller judges the text.
std::string getRegistryText(const char* key, const std::string& defaultValue);

// A file mode in octal ("0644", "640"): true and mode set for up to four octal digits of at
// most 0777, false (mode unchanged) otherwise.
bool parseRegistryMode(const char* text, unsigned& mode);

// How the cache reads a key's text.
enum class RegistryKeyKind {
    Number,  // a whole decimal number (getRegistryValue, parseRegistryNumber)
    Text,    // any text (getRegistryText)
    Mode,    // a file mode in octal (parseRegistryMode)
};

// One value the cache reads from its section: for the operator's view of the
// configuration (dcache config) and the registry file's checks.
struct RegistryKeyInfo {
    const char* name;          // the key, "DiskCacheHighWMBytes"
    const char* unit;          // "bytes", "minutes", "seconds", "path", "octal mode"
    RegistryKeyKind kind;      // how its text is read
    const char* defaultValue;  // the value that applies while the key is unset, as text
    const char* meaning;       // one line: what it sets, and what 0 or a large value means
};

// Every key the cache reads from DISK_CACHE_REG_SECTION, in a fixed order.
const std::vector<RegistryKeyInfo>& registryKeys();

// The one instantiation, compiled into the library.
extern template unsigned long getRegistryValue<unsigned long>(const char*, unsigned long,
                                                              unsigned long, unsigned long);

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
