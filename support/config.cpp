// Reads the cache's configuration values from the process registry.
#include "support/config.h"

#include <sstream>
#include <string>

#include "platform/kxPlatformInfo.h"
#include "support/logging.h"

namespace ObjectStore {

const char* const DISK_CACHE_REG_SECTION = "~Tarn";

bool parseRegistryNumber(const char* text, unsigned long& value) {
    // Stream extraction gives the documented parse: blanks skipped, an optional
    // sign, digits up to the first other character, overflow a failure.
    std::istringstream in{std::string(text)};
    unsigned long parsed = 0;
    if (!(in >> parsed)) return false;
    value = parsed;
    return true;
}

template <typename T>
T getRegistryValue(const char* key, T defaultValue, T /*minValue*/, T /*maxValue*/) {
    KXPlatformInfo info;
    info.setFocus(KXPI_Focus::getFocus());
    char buffer[32] = {0};
    uint32_t size = sizeof(buffer);
    int type = 0;  // the value is always taken as text
    if (!info.getRegValue(DISK_CACHE_REG_SECTION, key, &size, buffer, &type)) {
        return defaultValue;
    }
    T value = 0;
    if (!parseRegistryNumber(buffer, value)) {
        DC_LOG_UNASKED(-1, "Error: Can't parse [%s]: [%s]", key, buffer);
        return defaultValue;
    }
    return value;
}

template unsigned long getRegistryValue<unsigned long>(const char*, unsigned long, unsigned long,
                                                       unsigned long);

}  // namespace ObjectStore
