// Shared pieces of the read-only commands: size formatting, error lines and the
// volume walk. Used from the main thread only.
#include "readCommon.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "diskcache/diskcacheTypes.h"

namespace dcache {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The file-copy helper names its temporary "<dst>.copy." plus six random
// characters, then renames it over <dst>; a killed migration leaves it behind.
bool isCopyTemp(const std::string& name) {
    static const std::string kMark = ".copy.";
    const size_t tail = kMark.size() + 6;
    return name.size() > tail && name.compare(name.size() - tail, kMark.size(), kMark) == 0;
}

}  // namespace

int listDirectory(const std::string& dir, std::vector<std::string>& names) {
    ScopedDir d(opendir(dir.c_str()));
    if (!d) return errno;
    errno = 0;
    while (struct dirent* entry = readdir(d.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int e = errno;
    // Sorted so reports list files in the same order on every run.
    std::sort(names.begin(), names.end());
    return e;
}

int readCacheRoot(const std::string& root, ObjectStore::VolumeInfoContents& info,
                  std::string* message) {
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
        const int e = errno;
        *message = pathError(root, e);
        return e;
    }
    if (!S_ISDIR(st.st_mode)) {
        *message = root + ": not a directory";
        return ENOTDIR;
    }
    const int e = ObjectStore::readVolumeInfo(root, info);
    if (e == ENOENT) {
        *message = root + ": no " + ObjectStore::VOLUME_INFO_FNAME + " (not a cache root)";
    } else if (e != 0) {
        *message = pathError(root + "/" + ObjectStore::VOLUME_INFO_FNAME, e);
    }
    return e;
}

std::vector<CacheTree> cacheTrees(const ObjectStore::VolumeInfoContents& info,
                                  const ObjectStore::MigrateRecord* record) {
    std::vector<CacheTree> trees;
    for (const auto& entry : info.volumes) {
        const bool migrating = record != nullptr && record->vol == entry.first;
        if (migrating) trees.push_back({entry.first, record->dst, true, true});
        trees.push_back({entry.first, entry.second, false, migrating});
    }
    return trees;
}

std::string printable(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        out += '\\';
        switch (c) {
            case '\\':
                out += '\\';
                break;
            case '\b':
                out += 'b';
                break;
            case '\f':
                out += 'f';
                break;
            case '\n':
                out += 'n';
                break;
            case '\r':
                out += 'r';
                break;
            case '\t':
                out += 't';
                break;
            default:
                out += "u00";
                out += kDigits[c >> 4];
                out += kDigits[c & 15];
        }
    }
    return out;
}

std::string bytesText(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string pathError(const std::string& path, int err) { return path + ": " + strerror(err); }

void TextTable::print(FILE* out, const std::string& indent) const {
    std::vector<size_t> widths(m_right.size(), 0);
    for (const auto& row : m_rows) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : m_rows) {
        std::string line = indent;
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            const std::string pad(widths[i] - row[i].size(), ' ');
            if (i > 0) line += "  ";
            const bool last = i + 1 == row.size();
            line += m_right[i] ? pad + row[i] : (last ? row[i] : row[i] + pad);
        }
        fprintf(out, "%s\n", line.c_str());
    }
}

const char* skipReasonName(SkipReason reason) {
    switch (reason) {
        case SkipReason::Recycle:
            return "recycle";
        case SkipReason::ReplaceTemp:
            return "replace-temp";
        case SkipReason::CopyTemp:
            return "copy-temp";
        case SkipReason::TopLevelFile:
            return "top-level-file";
        case SkipReason::NotRegular:
            return "not-regular";
        case SkipReason::Visited:
            return "visited";
        case SkipReason::Vanished:
            return "vanished";
    }
    return "unknown";
}

const char* skipReasonText(SkipReason reason) {
    switch (reason) {
        case SkipReason::Recycle:
            return "recycle directory";
        case SkipReason::ReplaceTemp:
            return "replace temporary";
        case SkipReason::CopyTemp:
            return "migration copy temporary";
        case SkipReason::TopLevelFile:
            return "file outside a top-level directory";
        case SkipReason::NotRegular:
            return "not a regular file";
        case SkipReason::Visited:
            return "directory reached again (link loop)";
        case SkipReason::Vanished:
            return "removed while walked";
    }
    return "unknown";
}

void VolumeWalker::reportFailure(const std::string& path, int err) {
    // A live cache renames and removes files all the time: an entry listed and
    // gone a moment later is no failure to read.
    struct stat st;
    if (err == ENOENT && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (m_cb.skipped) m_cb.skipped(path, SkipReason::Vanished);
    } else if (m_cb.error) {  // a link that leads nowhere is still reported
        m_cb.error(path, err);
    }
}

bool VolumeWalker::firstVisit(const struct stat& st) {
    return m_visited.insert(std::make_pair(st.st_dev, st.st_ino)).second;
}

int VolumeWalker::walkVolume(const std::string& volume) {
    struct stat st;
    if (stat(volume.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // A volume named twice, or reached again as another volume's subdirectory,
    // is counted once.
    if (!firstVisit(st)) return 0;
    std::vector<std::string> names;
    int e = listDirectory(volume, names);
    if (e != 0) return e;
    if (m_cb.directory) m_cb.directory(volume);
    for (const std::string& name : names) {
        const std::string path = volume + "/" + name;
        if (stat(path.c_str(), &st) != 0) {
            reportFailure(path, errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (m_cb.skipped) m_cb.skipped(path, SkipReason::TopLevelFile);
        } else if (name == ObjectStore::RECYCLE_DIR && !m_includeRecycle) {
            if (m_cb.skipped) m_cb.skipped(path, SkipReason::Recycle);
        } else if (!firstVisit(st)) {
            if (m_cb.skipped) m_cb.skipped(path, SkipReason::Visited);
        } else {
            if (m_cb.topLevel) m_cb.topLevel(name);
            walkTree(path, name);
        }
    }
    return 0;
}

void VolumeWalker::walkTree(const std::string& dir, const std::string& topDir) {
    if (m_cb.directory) m_cb.directory(dir);
    std::vector<std::string> names;
    int e = listDirectory(dir, names);
    if (e != 0) {
        reportFailure(dir, e);
        return;
    }
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            reportFailure(path, errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (firstVisit(st)) {
                walkTree(path, topDir);
            } else if (m_cb.skipped) {
                m_cb.skipped(path, SkipReason::Visited);
            }
            continue;
        }
        SkipReason reason = SkipReason::NotRegular;
        bool skip = true;
        if (!S_ISREG(st.st_mode)) {
            reason = SkipReason::NotRegular;
        } else if (endsWith(name, ".temp")) {
            reason = SkipReason::ReplaceTemp;
        } else if (isCopyTemp(name)) {
            reason = SkipReason::CopyTemp;
        } else {
            skip = false;
        }
        if (!skip) {
            if (m_cb.segment) m_cb.segment(path, topDir, st);
        } else if (m_cb.skipped) {
            m_cb.skipped(path, reason);
        }
    }
}

}  // namespace dcache
