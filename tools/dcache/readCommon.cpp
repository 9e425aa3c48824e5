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

using ObjectStore::WalkKind;

// Supplies the directory listing, root reading, text formatting and volume walk that the commands
// build their reports from. In a walk, walkVolume pulls entries from m_view and gives those below
// the top to onEntry, which sorts them by kind and sends files to onFile and links to onLink.
// Results leave only through the callbacks in m_cb, each of which may be unset. m_topDir carries
// the name of the current depth 1 directory to the segments found under it, so a directory has to
// arrive before its contents.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

// The tail must follow at least one character: "a.temp" matches ".temp", while ".temp" itself does
// not. The size test also keeps the subtraction from wrapping.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The file-copy helper names its temporary "<dst>.copy." plus six random
// characters, then renames it over <dst>; a killed migration leaves it behind.
bool isCopyTemp(const std::string& name, std::string* dst) {
    static const std::string kMark = ".copy.";
    // The mark and the random part take 6 characters each, 12 in all: "ab.copy.x1Y2z3" has 14, so
    // dst becomes "ab". The last six are not examined, and a name with nothing before the mark is
    // refused.
    const size_t tail = kMark.size() + 6;
    if (name.size() <= tail || name.compare(name.size() - tail, kMark.size(), kMark) != 0)
        return false;
    // dst may be null when only the answer matters; it is left alone when the name does not match.
    if (dst != nullptr) *dst = name.substr(0, name.size() - tail);
    return true;
}

// Returns 0 or an errno value. Names are appended to what the vector already holds and the whole
// of it is sorted; after a read error the names found so far are still there.
int listDirectory(const std::string& dir, std::vector<std::string>& names) {
    ScopedDir d(opendir(dir.c_str()));
    if (!d) return errno;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again before each further call, as storing a name may change it.
    errno = 0;
    while (struct dirent* entry = readdir(d.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    // Saved before the sort and before closedir runs at return, since either could overwrite it.
    const int e = errno;
    // Sorted so reports list files in the same order on every run.
    std::sort(names.begin(), names.end());
    return e;
}

// Returns 0 or an errno value, and sets message only on failure. ENOENT can mean a missing root or
// a root without its volume file; the message says which.
int readCacheRoot(const std::string& root, ObjectStore::VolumeInfoContents& info,
                  std::string* message) {
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
        // Kept first, because building the message may change errno.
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

// A volume under migration gives two trees with the same index, the destination first: volume 2 at
// /a on its way to /b yields /b, then /a. A null record means no migration, and a record for a
// volume that info does not list adds nothing.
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

// Keeps any text on one line with JSON-style escapes: byte 0x1b becomes a backslash and "u001b".
// The backslash is doubled so that an escape can be told from the same characters in the text.
// Bytes from 0x80 up pass unchanged, which leaves UTF-8 readable.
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
    // Small sizes are exact and carry no decimal; from 1024 on there is one, so 1536 gives "1.5
    // KiB".
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // The second test keeps unit inside the table. The largest uint64_t ends there as "16.0 EiB".
    while (value >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string pathError(const std::string& path, int err) { return path + ": " + strerror(err); }

// Takes two passes, as a column's width is known only after all rows are seen. m_right holds one
// flag a column and so sets their number: cells beyond it are not printed, and a row may be
// shorter.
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
            // A left-aligned cell that ends its row gets no padding, so lines do not end in
            // blanks.
            const bool last = i + 1 == row.size();
            line += m_right[i] ? pad + row[i] : (last ? row[i] : row[i] + pad);
        }
        fprintf(out, "%s\n", line.c_str());
    }
}

const char* skipReasonName(SkipReason reason) {
    // With no default label, a compiler that checks enum switches can point out a reason added
    // later; the return after the switch covers any other value.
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

// The wording for people, where skipReasonName gives a single token; a new reason needs an entry
// in both.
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
    // err may come from following a link, so ENOENT alone does not prove the entry is gone. lstat
    // looks at the link itself: if that still exists, the failure goes to the error callback.
    if (err == ENOENT && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (m_cb.skipped) m_cb.skipped(path, SkipReason::Vanished);
    } else if (m_cb.error) {  // a link that leads nowhere is still reported
        m_cb.error(path, err);
    }
}

// Returns an errno value only when the volume's top itself cannot be read. Failures further down
// go to the callbacks, and the walk goes on and returns 0.
int VolumeWalker::walkVolume(const std::string& volume) {
    const int e = m_view.begin(volume);
    if (e != 0) return e;
    ObjectStore::TreeWalkEntry entry;
    while (m_view.next(&entry)) {
        // Depth 0 is the volume directory itself, so its entry is handled here and never reaches
        // onEntry.
        if (entry.depth > 0) {
            onEntry(entry);
        } else if (entry.kind == WalkKind::Error) {
            return entry.error;
        } else if (entry.kind == WalkKind::Directory && m_cb.directory) {
            m_cb.directory(volume);
        }
        // Visited at the top: a volume named twice, or reached again as another
        // volume's subdirectory, is counted once.
    }
    return 0;
}

// Only an entry directly under the volume counts; a directory of the same name deeper down is
// walked like any other.
bool VolumeWalker::passedRecycle(const ObjectStore::TreeWalkEntry& e) const {
    return e.depth == 1 && e.name == ObjectStore::RECYCLE_DIR && !m_includeRecycle;
}

void VolumeWalker::onEntry(const ObjectStore::TreeWalkEntry& e) {
    switch (e.kind) {
        case WalkKind::Directory:
            // Tested before m_topDir is set, so a recycle directory that is passed over is not
            // reported as a top-level one.
            if (passedRecycle(e)) {
                if (m_cb.skipped) m_cb.skipped(e.path, SkipReason::Recycle);
                // Passed over by its name only: a link to it from a context's
                // tree is walked.
                m_view.skip(true);
                return;
            }
            if (e.depth == 1) {
                // Stays set until the next depth 1 directory. It needs no reset at DirectoryEnd,
                // because onFile never reports a file at depth 1 as a segment.
                m_topDir = e.name;
                if (m_cb.topLevel) m_cb.topLevel(e.name);
            }
            if (m_cb.directory) m_cb.directory(e.path);
            return;
        case WalkKind::DirectoryEnd:
            return;
        case WalkKind::Visited:
            if (m_cb.skipped)
                m_cb.skipped(e.path, passedRecycle(e) ? SkipReason::Recycle : SkipReason::Visited);
            return;
        // Both kinds take the same path: onFile decides by depth and name whether the file is a
        // segment or a temporary.
        case WalkKind::File:
        case WalkKind::Leftover:
            onFile(e.path, e.name, e.depth, true, e.size, e.allocated);
            return;
        case WalkKind::NotRegular:
            // The zero sizes are never passed on, since a file that is not regular always ends in
            // the skipped callback.
            onFile(e.path, e.name, e.depth, false, 0, 0);
            return;
        case WalkKind::Link:
            onLink(e);
            return;
        case WalkKind::Vanished:
            if (m_cb.skipped) m_cb.skipped(e.path, SkipReason::Vanished);
            return;
        case WalkKind::Error:
            reportFailure(e.path, e.error);
            return;
    }
}

void VolumeWalker::onLink(const ObjectStore::TreeWalkEntry& e) {
    struct stat st;
    // stat follows the link, so the target decides what happens; a link to nowhere fails here with
    // ENOENT.
    if (stat(e.path.c_str(), &st) != 0) {
        reportFailure(e.path, errno);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A linked file counts with its target's sizes but under the link's own path and name.
        // st_blocks is in units of 512 bytes, whatever the file system's block size.
        onFile(e.path, e.name, e.depth, S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size),
               static_cast<uint64_t>(st.st_blocks) * 512);
    } else if (passedRecycle(e)) {
        if (m_cb.skipped) m_cb.skipped(e.path, SkipReason::Recycle);
    } else {
        // Its Directory (or Visited) and its entries come next from the view.
        const int err = m_view.descend();
        if (err != 0) reportFailure(e.path, err);
    }
}

void VolumeWalker::onFile(const std::string& path, const std::string& name, int depth, bool regular,
                          uint64_t size, uint64_t allocated) {
    SkipReason reason = SkipReason::NotRegular;
    // The order of the tests picks the one reason reported: at depth 1 a file is TopLevelFile even
    // if it is a socket or its name ends in ".temp". Only a regular file that passes every test
    // becomes a segment.
    if (depth == 1) {
        reason = SkipReason::TopLevelFile;
    } else if (!regular) {
        reason = SkipReason::NotRegular;
    } else if (endsWith(name, ".temp")) {
        reason = SkipReason::ReplaceTemp;
    } else if (isCopyTemp(name)) {
        reason = SkipReason::CopyTemp;
    } else {
        if (m_cb.segment) m_cb.segment(path, m_topDir, size, allocated);
        return;
    }
    if (m_cb.skipped) m_cb.skipped(path, reason);
}

}  // namespace dcache
