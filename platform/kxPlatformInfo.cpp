// The process-wide registry behind KXPlatformInfo: one map of (section, key) to
// text under one mutex, created on first use and filled then from the file named
// by DISKCACHE_REGISTRY_FILE. Every lookup and change takes the mutex; a lookup
// also reads the steady clock, and once a second one of them looks at the file's
// identity (a stat) and reads it again when it changed.
#include "platform/kxPlatformInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

// What tells one version of a file from the next: a changed file has another
// inode (replaced by a rename), size or modification or change time.
struct FileIdentity {
    int error = 0;  // of the stat; the rest is 0 then
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};

    static FileIdentity of(const std::string& path) {
        FileIdentity id;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            id.error = errno;
            return id;
        }
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
        id.ctime = st.st_ctim;
        return id;
    }
    bool operator==(const FileIdentity& o) const {
        return error == o.error && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Registry {
public:
    // The registry of the process, loaded from DISKCACHE_REGISTRY_FILE on first use.
    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    bool find(const std::string& section, const std::string& key, std::string& value) {
        rereadIfDue();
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

    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }
    KXRegistryFile fileState() {
        KXRegistryFile state;
        std::lock_guard<std::mutex> lock(m_mutex);
        state.path = m_path;
        state.error = m_fileError;
        state.reread = m_reread;
        state.generation = m_generation.load(std::memory_order_relaxed);
        for (const auto& entry : m_fileValues)
            state.entries.push_back({entry.first.first, entry.first.second, entry.second});
        return state;
    }

private:
    Registry() {
        // A missing or unreadable file leaves the registry empty: the cache then
        // runs on its defaults, and says so when it first reads a value.
        const char* path = getenv("DISKCACHE_REGISTRY_FILE");
        if (path != nullptr && *path != '\0') {
            m_path = path;
            m_identity = FileIdentity::of(m_path);
            ValueMap loaded;
            m_fileError = parseFile(m_path, loaded);
            if (m_fileError == 0) {
                m_values = loaded;
                m_fileValues = std::move(loaded);
            }
            m_nextCheck = steadyNowNs() + kCheckEveryNs;
        }
        m_generation = 1;
    }

    // Reads the file again when its identity changed since the last read. Runs
    // at most once a second, on whichever lookup finds the time passed; the
    // others go on with the values they have.
    void rereadIfDue() {
        if (m_path.empty()) return;
        const int64_t now = steadyNowNs();
        int64_t due = m_nextCheck.load(std::memory_order_relaxed);
        if (now < due) return;
        if (!m_nextCheck.compare_exchange_strong(due, now + kCheckEveryNs)) return;
        std::unique_lock<std::mutex> reading(m_rereadMutex, std::try_to_lock);
        if (!reading.owns_lock()) return;
        const FileIdentity id = FileIdentity::of(m_path);
        if (id == m_identity) return;
        m_identity = id;
        ValueMap loaded;
        const int err = id.error != 0 ? id.error : parseFile(m_path, loaded);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fileError = err;
        m_reread = true;
        if (err == 0) {
            // A value the old file gave and nobody changed since goes with it,
            // so that a line taken out of the file brings the default back; a
            // file that cannot be read (an editor between its writes) keeps them.
            for (const auto& old : m_fileValues) {
                auto it = m_values.find(old.first);
                if (it != m_values.end() && it->second == old.second) m_values.erase(it);
            }
            for (const auto& entry : loaded) m_values[entry.first] = entry.second;
            m_fileValues = std::move(loaded);
        }
        m_generation.fetch_add(1, std::memory_order_release);
    }

    static constexpr int64_t kCheckEveryNs = 1000 * 1000 * 1000;

    std::mutex m_mutex;  // guards m_values, m_fileValues, m_fileError and m_reread
    ValueMap m_values;
    std::string m_path;     // DISKCACHE_REGISTRY_FILE; constant after construction
    ValueMap m_fileValues;  // what the last good read of m_path gave
    int m_fileError = 0;    // of the last read of m_path
    bool m_reread = false;  // a read after the first happened
    std::atomic<uint64_t> m_generation{0};
    std::atomic<int64_t> m_nextCheck{0};  // steady-clock time of the next look at m_path
    std::mutex m_rereadMutex;             // guards m_identity: one reread at a time
    FileIdentity m_identity;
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

uint64_t KXPlatformInfo::fileGeneration() { return Registry::instance().generation(); }

KXRegistryFile KXPlatformInfo::fileState() { return Registry::instance().fileState(); }
