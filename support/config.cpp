// Reads the cache's configuration values from the process registry.
#include "support/config.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kxPlatformInfo.h"
#include "support/logging.h"

namespace ObjectStore {

const char* const DISK_CACHE_REG_SECTION = "~Tarn";

namespace {

// The keys the cache reads from its section. Each default here is the one its
// reader applies when the key is unset.
const std::vector<RegistryKeyInfo>& knownKeys() {
    using Kind = RegistryKeyKind;
    static const std::vector<RegistryKeyInfo> keys = {
        {"DiskCacheLowWMBytes", "bytes", Kind::Number, "0",
         "the low watermark as bytes of usage; 0 uses the percentage given to init"},
        {"DiskCacheHighWMBytes", "bytes", Kind::Number, "0",
         "the high watermark as bytes of usage; 0 uses the percentage given to init"},
        {"DiskCacheAlarmWMBytes", "bytes", Kind::Number, "0",
         "the alarm watermark as bytes of usage; 0 uses the percentage given to init"},
        {"DiskCachePrunerTimeout", "minutes", Kind::Number, "5",
         "the pruner's sleep between sweeps; 0 counts as 5, above 7200 as 7200"},
        {"DiskCacheStatusSeconds", "seconds", Kind::Number, "10",
         "between two writes of the status file; at most 86400; 0 at start: no status file"},
        {"DiskCacheStatusDir", "path", Kind::Text, "",
         "a directory for a copy of the status file, for a collector; empty: no copy"},
        {"DiskCacheStatusMode", "octal mode", Kind::Mode, "0644",
         "the mode of that copy; bits beyond 0644 are dropped"},
    };
    return keys;
}

// text without the blanks and tabs at either end.
std::string trimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Edits (insert, delete, replace, ignoring case) that turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                              tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Tells the operator what the registry file gave: which file, or why it could
// not be read, and each line of the cache's section that will not be used as
// written. Once per read of the file.
void reportRegistryFile() {
    const KXRegistryFile file = KXPlatformInfo::fileState();
    if (file.path.empty()) return;  // nothing named: the defaults, as always
    if (file.error != 0) {
        DC_LOG(0, "Warning: registry file [%s] (DISKCACHE_REGISTRY_FILE) can't be read: %s; %s",
               file.path.c_str(), strerror(file.error),
               file.reread ? "the values read before stay" : "the defaults apply");
        return;
    }
    if (file.reread) {
        DC_LOG(0, "cache: registry file [%s] changed: its values apply from now",
               file.path.c_str());
    } else {
        DC_LOG(0, "cache: configuration from registry file [%s]", file.path.c_str());
    }
    for (const KXRegistryFile::Entry& entry : file.entries) {
        if (entry.section != DISK_CACHE_REG_SECTION) continue;
        const RegistryKeyInfo* known = nullptr;
        const RegistryKeyInfo* nearest = nullptr;
        for (const RegistryKeyInfo& k : knownKeys()) {
            if (entry.key == k.name) known = &k;
            if (editDistance(entry.key, k.name) <= 3) nearest = &k;
        }
        if (known == nullptr) {
            DC_LOG(0, "Warning: unknown key [%s] in section [%s] of [%s] is ignored%s%s%s",
                   entry.key.c_str(), DISK_CACHE_REG_SECTION, file.path.c_str(),
                   nearest ? " (did you mean " : "", nearest ? nearest->name : "",
                   nearest ? "?)" : "");
            continue;
        }
        if (known->kind == RegistryKeyKind::Text) continue;
        if (known->kind == RegistryKeyKind::Mode) {
            unsigned mode = 0;
            if (!parseRegistryMode(entry.value.c_str(), mode)) {
                DC_LOG(0,
                       "Warning: [%s] = [%s] in [%s] is not a file mode in octal (0644, say); "
                       "the key counts as unset",
                       entry.key.c_str(), entry.value.c_str(), file.path.c_str());
            }
            continue;
        }
        // What a read will see: the value as far as its buffer holds it.
        unsigned long value = 0;
        if (!parseRegistryNumber(entry.value.substr(0, 31).c_str(), value)) {
            DC_LOG(0,
                   "Warning: [%s] = [%s] in [%s] is not a whole number of %s; the key counts "
                   "as unset",
                   entry.key.c_str(), entry.value.c_str(), file.path.c_str(), known->unit);
        }
    }
}

// The generation of the registry file that was last reported.
std::atomic<uint64_t> g_reportedGeneration{0};

}  // namespace

const std::vector<RegistryKeyInfo>& registryKeys() { return knownKeys(); }

bool parseRegistryNumber(const char* text, unsigned long& value) {
    // Stream extraction gives the documented parse: blanks skipped, an optional
    // sign, digits, overflow a failure.
    std::istringstream in{std::string(text)};
    unsigned long parsed = 0;
    if (!(in >> parsed)) return false;
    // Text after the digits fails the whole value rather than being dropped:
    // "100GB" taken as 100 bytes would make every write look over the high
    // watermark and prune the cache empty. Blanks after the number are fine.
    in >> std::ws;
    if (!in.eof()) return false;
    value = parsed;
    return true;
}

bool parseRegistryMode(const char* text, unsigned& mode) {
    const std::string digits = trimBlanks(text);
    if (digits.empty() || digits.size() > 4) return false;
    unsigned parsed = 0;
    for (char c : digits) {
        if (c < '0' || c > '7') return false;
        parsed = parsed * 8 + static_cast<unsigned>(c - '0');
    }
    if (parsed > 0777) return false;  // no set-id or sticky bits
    mode = parsed;
    return true;
}

std::string getRegistryText(const char* key, const std::string& defaultValue) {
    KXPlatformInfo info;
    info.setFocus(KXPI_Focus::getFocus());
    std::vector<char> buffer(4096, '\0');
    uint32_t size = static_cast<uint32_t>(buffer.size());
    if (!info.getRegValue(DISK_CACHE_REG_SECTION, key, &size, buffer.data(), nullptr))
        return defaultValue;
    if (size >= buffer.size()) return defaultValue;  // cut short: not the value given
    return trimBlanks(buffer.data());
}

template <typename T>
T getRegistryValue(const char* key, T defaultValue, T /*minValue*/, T /*maxValue*/) {
    KXPlatformInfo info;
    info.setFocus(KXPI_Focus::getFocus());
    char buffer[32] = {0};
    uint32_t size = sizeof(buffer);
    int type = 0;  // the value is always taken as text
    const bool found = info.getRegValue(DISK_CACHE_REG_SECTION, key, &size, buffer, &type);
    // One atomic load on the common path. The first read, and the read that
    // found the file changed (the lookup reads it again), report on it.
    const uint64_t generation = KXPlatformInfo::fileGeneration();
    if (generation != g_reportedGeneration.load(std::memory_order_relaxed) &&
        g_reportedGeneration.exchange(generation) != generation) {
        reportRegistryFile();
    }
    if (!found) return defaultValue;
    T value = 0;
    if (!parseRegistryNumber(buffer, value)) {
        DC_LOG_UNASKED(-1, "Error: Can't parse [%s]: [%s]", key, buffer);
        return defaultValue;
    }
    return value;
}

// Exported: the template itself is defined here, outside the header's export bracket.
template DISKCACHE_EXPORT unsigned long getRegistryValue<unsigned long>(const char*, unsigned long,
                                                                        unsigned long,
                                                                        unsigned long);

}  // namespace ObjectStore
