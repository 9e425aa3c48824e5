// The process-wide registry behind KXPlatformInfo: one map of (section, key) to
// text under one mutex, created on first use and filled then from the file named
// by DISKCACHE_REGISTRY_FILE. Every lookup and change takes the mutex.
#include "platform/kxPlatformInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/osUtils.h"

namespace {

typedef std::map<std::pair<std::string, std::string>, std::string> ValueMap;

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Adds one line of an INI file to values; section is the current section, which a
// "[name]" line changes. Only whole lines are comments: a value may hold ';' or
// '#' (a path, a list).
void parseLine(const std::string& rawLine, std::string& section, ValueMap& values) {
    std::string line = trim(rawLine);
    if (line.empty() || line[0] == ';' || line[0] == '#') return;
    if (line[0] == '[' && line.back() == ']') {
        section = trim(line.substr(1, line.size() - 2));
        return;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) return;
    std::string key = trim(line.substr(0, equals));
    if (key.empty()) return;
    values[std::make_pair(section, key)] = trim(line.substr(equals + 1));
}

// Reads the INI file at path into values. 0 or the errno of opening or reading it;
// a path that names no regular file (a FIFO would hold the open until a writer
// came) is refused as openRegularFile refuses it.
int parseFile(const std::string& path, ValueMap& values) {
    const int fd = ObjectStore::openRegularFile(path, O_RDONLY);
    if (fd < 0) return errno;
    std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "r"), &fclose);
    if (!file) {
        const int err = errno;
        close(fd);
        return err;
    }
    std::string section;
    std::string line;
    int c;
    while ((c = getc(file.get())) != EOF) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        parseLine(line, section, values);
        line.clear();
    }
    if (ferror(file.get())) return errno ? errno : EIO;
    parseLine(line, section, values);
    return 0;
}

class Registry {
public:
    // The registry of the process, loaded from DISKCACHE_REGISTRY_FILE on first use.
    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    bool find(const std::string& section, const std::string& key, std::string& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_values.find(std::make_pair(section, key));
        if (it == m_values.end()) return false;
        value = it->second;
        return true;
    }
    void set(const std::string& section, const std::string& key, const std::string& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values[std::make_pair(section, key)] = value;
    }
    void remove(const std::string& section, const std::string& key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.erase(std::make_pair(section, key));
    }
    // Parsing happens outside the lock; the file's values then go in at once.
    int load(const std::string& path) {
        ValueMap loaded;
        int err = parseFile(path, loaded);
        if (err != 0) return err;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : loaded) m_values[entry.first] = std::move(entry.second);
        return 0;
    }

private:
    Registry() {
        // A missing or unreadable file leaves the registry empty: the cache then
        // runs on its defaults.
        const char* path = getenv("DISKCACHE_REGISTRY_FILE");
        if (path != nullptr && *path != '\0') (void)load(path);
    }

    std::mutex m_mutex;  // guards m_values
    ValueMap m_values;
};

}  // namespace

int KXPI_Focus::getFocus() { return 0; }

bool KXPlatformInfo::getRegValue(const char* section, const char* key, uint32_t* size, char* buffer,
                                 int* type) const {
    if (section == nullptr || key == nullptr || size == nullptr || buffer == nullptr) return false;
    if (*size == 0) return false;
    std::string value;
    if (!Registry::instance().find(section, key, value)) return false;
    size_t copied = value.size() < *size - 1 ? value.size() : *size - 1;
    memcpy(buffer, value.data(), copied);
    buffer[copied] = '\0';
    *size = static_cast<uint32_t>(value.size());
    if (type) *type = REG_TYPE_STRING;
    return true;
}

void KXPlatformInfo::setRegValue(const std::string& section, const std::string& key,
                                 const std::string& value) {
    Registry::instance().set(section, key, value);
}

void KXPlatformInfo::removeRegValue(const std::string& section, const std::string& key) {
    Registry::instance().remove(section, key);
}

int KXPlatformInfo::loadFile(const std::string& path) { return Registry::instance().load(path); }
