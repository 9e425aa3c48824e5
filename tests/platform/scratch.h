// Scratch space for the platform tests: a fresh directory under $TMPDIR and a
// tmpfs of known size, both removed at the end. Used from the test's main thread.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/osUtils.h"

namespace platformtest {

class ScratchDir {
public:
    ScratchDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/platform.XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) m_path = pattern;
    }
    ~ScratchDir() {
        if (!m_path.empty()) ObjectStore::rmTree(m_path);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string sub(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// mounted() is false when this process may not mount; skipReason() then says why,
// and PLATFORMTEST_SKIP_UNLESS_MOUNTED skips the test with it.
class Tmpfs {
public:
    explicit Tmpfs(const std::string& size) {
        std::string options = "size=" + size;
        if (!m_dir.ok()) {
            m_reason = "no scratch directory for the tmpfs";
        } else if (mount("tmpfs", m_dir.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            m_reason = std::string("cannot mount a tmpfs here: ") + strerror(errno);
        } else {
            m_mounted = true;
        }
    }
    ~Tmpfs() {
        if (m_mounted) umount2(m_dir.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const std::string& skipReason() const { return m_reason; }
    const std::string& path() const { return m_dir.path(); }
    std::string sub(const std::string& name) const { return m_dir.sub(name); }

private:
    ScratchDir m_dir;
    bool m_mounted = false;
    std::string m_reason;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace platformtest

#define PLATFORMTEST_SKIP_UNLESS_MOUNTED(fs) \
    if (!(fs).mounted()) GTEST_SKIP() << (fs).skipReason()
