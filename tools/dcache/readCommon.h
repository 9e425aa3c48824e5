// What the read-only commands (inspect, verify, stat) share: sizes for a person,
// error text, and the walk of a volume's tree that decides which files are
// segments. Single-threaded: each command walks on the main thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "diskcache/diskcacheFiles.h"

namespace dcache {

// "512 B", "1.5 KiB", "20.0 MiB": binary units, one decimal past bytes.
std::string bytesText(uint64_t bytes);

// "path: reason" with the errno's text, for one-line errors.
std::string pathError(const std::string& path, int err);

// The entries of dir, without "." and "..", sorted. 0 or the errno of opendir
// or readdir.
int listDirectory(const std::string& dir, std::vector<std::string>& names);

// Reads the volume_info of the cache root at root. 0, or the errno that makes
// root no cache root (ENOENT for a root without volume_info), with *message a
// line for the operator ("ROOT: no volume_info (not a cache root)").
int readCacheRoot(const std::string& root, ObjectStore::VolumeInfoContents& info,
                  std::string* message);

// One tree a cache root's files lie in: a volume as volume_info names it, or
// the destination of its migration in progress.
struct CacheTree {
    ObjectStore::VolIndex index = 0;
    std::string path;
    bool destination = false;  // a migration's destination, which reads look at first
    bool migrating = false;    // the volume migrates: this is one of its two sides
};

// The trees of a root in the order reads look at them: each volume of info by
// index, a migrating one's destination before its source. record is the
// migration in progress, or null.
std::vector<CacheTree> cacheTrees(const ObjectStore::VolumeInfoContents& info,
                                  const ObjectStore::MigrateRecord* record);

// text as a report line may show it: a file name may hold any byte but '/' and
// NUL, and a control byte printed raw would split a report line or drive the
// terminal. Each is escaped as the JSON report escapes it (\n, \t, \u001b...),
// and a backslash as \\, so the escaped text reads back unambiguously.
std::string printable(const std::string& text);

// Rows of text printed in aligned columns, each as wide as its widest cell:
// numbers right-aligned, text left-aligned (the last column is not padded).
class TextTable {
public:
    // rightAligned[i]: column i holds numbers.
    explicit TextTable(std::vector<bool> rightAligned) : m_right(std::move(rightAligned)) {}
    void addRow(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }
    // Writes each row after indent, columns two blanks apart.
    void print(FILE* out, const std::string& indent) const;

private:
    std::vector<bool> m_right;
    std::vector<std::vector<std::string>> m_rows;
};

// Whether name is a copy's temporary, "<dst>.copy." and six characters; *dst,
// when given, is then the name the copy was to be renamed to.
bool isCopyTemp(const std::string& name, std::string* dst = nullptr);

// Why the walk passes over an entry instead of treating it as a segment.
enum class SkipReason {
    Recycle,       // the volume's recycle directory: deleted segments awaiting removal
    ReplaceTemp,   // "<segment>.temp": the new file of a replace not yet renamed
    CopyTemp,      // "<segment>.copy.XXXXXX": a migration copy not yet renamed
    TopLevelFile,  // a file directly in the volume, outside every top-level directory
    NotRegular,    // a device, FIFO or socket: opening it could block or change it
    Visited,       // a directory seen before through another path (a link loop)
    Vanished,      // listed, then gone before it was looked at: a live cache removed it
};

// A short stable name for reports: "recycle", "replace-temp", "copy-temp",
// "top-level-file", "not-regular", "visited", "vanished".
const char* skipReasonName(SkipReason reason);
// What the entry is, for a person: "replace temporary", "recycle directory"...
const char* skipReasonText(SkipReason reason);

// Walks volume directories as the cache lays them out: every top-level
// directory, and below it every file at any depth, links followed (as the
// cache's own start-up scan follows them). The walk is the cache's own
// (TreeWalkView), which follows no link: a link is resolved here and its
// target, when a directory, walked inside the walk. Each directory is entered
// once, by device and inode, so a link loop ends. Each directory's entries
// come in name order. No file is opened.
class VolumeWalker {
public:
    struct Callbacks {
        // A file taken for a segment: its size and the bytes its blocks take
        // (links followed).
        std::function<void(const std::string& path, const std::string& topDir, uint64_t size,
                           uint64_t allocated)>
            segment;
        std::function<void(const std::string& path, SkipReason reason)> skipped;
        // An entry below the volume that cannot be listed or stat'ed.
        std::function<void(const std::string& path, int err)> error;
        // Each top-level directory by name, as the walk enters it (recycle too
        // when it is walked), so an empty one is seen.
        std::function<void(const std::string& topDir)> topLevel;
        // Each directory as the walk enters it: for progress lines.
        std::function<void(const std::string& dir)> directory;
    };

    // includeRecycle: walk the recycle directory as a top-level directory too
    // (stat counts the space it holds; verify passes over it).
    VolumeWalker(Callbacks callbacks, bool includeRecycle)
        : m_cb(std::move(callbacks)), m_includeRecycle(includeRecycle) {}

    // Walks one volume. 0, or the errno that kept the volume itself from being
    // listed (ENOENT, ENOTDIR, EACCES...); trouble below it goes to error.
    int walkVolume(const std::string& volume);

private:
    void onEntry(const ObjectStore::TreeWalkEntry& e);
    // A link, resolved: a directory is walked, anything else taken as a file.
    void onLink(const ObjectStore::TreeWalkEntry& e);
    // What is no directory, at depth below the volume.
    void onFile(const std::string& path, const std::string& name, int depth, bool regular,
                uint64_t size, uint64_t allocated);
    // Whether e, a directory at depth, is the recycle directory passed over.
    bool passedRecycle(const ObjectStore::TreeWalkEntry& e) const;
    // An entry below the volume that could not be listed or stat'ed: skipped
    // as vanished when it is gone, else reported as an error.
    void reportFailure(const std::string& path, int err);

    Callbacks m_cb;
    bool m_includeRecycle;
    ObjectStore::TreeWalkView m_view;  // remembers the directories entered, over all volumes
    std::string m_topDir;              // the top-level directory being walked
};

}  // namespace dcache
