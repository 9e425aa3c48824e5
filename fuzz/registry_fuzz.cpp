// Fuzzes the registry number parser: parseRegistryNumber on the input as text,
// checked against a model of its documented form, and getRegistryValue on the
// input stored as a registry value, which must give what the parser gives for
// the text the registry hands out (at most 31 characters). One thread.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "platform/kxPlatformInfo.h"
#include "support/config.h"

using namespace ObjectStore;

namespace {

constexpr unsigned long kDefault = 0x5eed5eedUL;
constexpr size_t kRegistryText = 31;  // getRegistryValue's buffer less its NUL

// Blanks skipped, an optional sign, decimal digits, then only blanks; no digit,
// anything else after the digits, or more than 64 bits fails; a minus sign
// negates modulo 2^64.
bool modelParse(const char* text, unsigned long& value) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long magnitude = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        const unsigned long digit = static_cast<unsigned long>(*p - '0');
        if (magnitude > (~0UL - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '\0') return false;
    value = negative ? 0UL - magnitude : magnitude;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (dcfuzz::quietLog(), true);
    (void)quiet;
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const char* text = raw.c_str();  // ends at the input's first NUL, as a C caller sees it

    unsigned long parsed = kDefault;
    unsigned long modelled = kDefault;
    const bool ok = parseRegistryNumber(text, parsed);
    const bool modelOk = modelParse(text, modelled);
    FUZZ_CHECK(ok == modelOk && parsed == modelled, "[%s]: parsed %d %lu, expected %d %lu", text,
               ok, parsed, modelOk, modelled);

    KXPlatformInfo::setRegValue(DISK_CACHE_REG_SECTION, "FuzzValue", raw);
    const std::string seen = std::string(text).substr(0, kRegistryText);
    unsigned long expect = kDefault;
    if (!parseRegistryNumber(seen.c_str(), expect)) expect = kDefault;
    const unsigned long got = getRegistryValue<unsigned long>("FuzzValue", kDefault, 0, ~0UL);
    FUZZ_CHECK(got == expect, "[%s] through the registry: %lu, expected %lu", seen.c_str(), got,
               expect);
    return 0;
}
