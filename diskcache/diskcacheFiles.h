// Read-only views of the cache's own files: segment files, volume_info, the
// migrate record and the trees of a volume. Tools and checks use these to see a file as it lies on
// disk, damage included, through the same rules the cache applies when it reads. They change no
// file, take no cache lock and log nothing; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diskcache/diskcacheTypes.h"
#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// Whether the cache's segment operations take guid as a segment's name, by
// the very check they apply: a guid they refuse (one that could name a path
// outside its hashed tree, one of the cache's own file names, one too long for
// the names the cache derives from it) names no segment, so a tool that is
// given one can say so before it looks for it.
bool isAcceptedGuid(const guid_t& guid);

// One kind of damage that keeps a segment's readers from reading it whole.
enum class SegmentDamage {
    ShortHeader,     // the file holds fewer bytes than a header
    BadMagic,        // the header's magic number is not the cache's
    BadVersion,      // the header's version is not this cache's
    SlotInHeader,    // a slot points inside the header
    SlotPastEnd,     // a slot points at or past the end of the file
    TornDescriptor,  // a slot's descriptor does not lie whole in the file
    LengthPastEnd,   // a descriptor's length runs past the end of the file
    TypeMismatch,    // a slot's descriptor names another section type
    Overlap,         // a section's bytes run into the next section's descriptor
};

// The stable name of a kind, as tools print it: "short-header", "bad-magic",
// "bad-version", "slot-in-header", "slot-past-end", "torn-descriptor",
// "length-past-end", "type-mismatch", "overlap".
const char* segmentDamageName(SegmentDamage kind);

// Every kind, in the order above: for summaries that list each kind.
const std::vector<SegmentDamage>& allSegmentDamageKinds();

// One piece of damage found in a segment.
struct SegmentFinding {
    SegmentDamage kind;  // what is wrong
    int slot;            // the header slot concerned, -1 for the header itself
    std::string detail;  // one line for a person, without the file's name
};

// One non-empty header slot and the descriptor it points to.
struct SectionLayout {
    int slot = 0;                 // the header slot: the section's type as the header files it
    uint64_t descOffset = 0;      // where its 16-byte descriptor starts
    bool descriptorRead = false;  // false: the slot points inside the header or past the end,
                                  // or the descriptor is cut short; the three fields below
                                  // were then not read
    int32_t type = 0;             // as stored in the descriptor
    int32_t sub = 0;              // as stored in the descriptor
    uint64_t len = 0;             // data bytes, which follow the descriptor
};

// Bytes of a file: length bytes from offset.
struct ByteRange {
    uint64_t offset = 0;  // the first byte
    uint64_t length = 0;  // how many
};

// A segment file as its bytes lie: header, sections in file order, bytes no section covers,
// and what keeps the cache's readers from reading it whole.
struct SegmentLayout {
    uint64_t fileSize = 0;    // the file's length in bytes
    bool headerRead = false;  // false: the file is shorter than a header; nothing below is set
    uint16_t magic = 0;       // the header's magic, DISK_CACHE_MAGIC in a sound file
    uint16_t version = 0;     // the header's version, DISK_CACHE_VERSION in a sound file
    // The non-empty slots by descriptor offset: the order in which the
    // sections lie in the file. Set even when the magic or version is wrong.
    std::vector<SectionLayout> sections;
    // Bytes after the header that no section's descriptor or data covers: what
    // a truncation of a section that is not last, or an append cut short, left.
    std::vector<ByteRange> unreferenced;
    // Empty when all four readers read every section whole.
    std::vector<SegmentFinding> findings;

    // Whether the cache's readers read every section whole.
    bool healthy() const { return findings.empty(); }
};

// Lays out the segment image of size bytes at bytes. Never fails: what is
// wrong is in the findings.
SegmentLayout inspectSegmentImage(const unsigned char* bytes, size_t size);

// Lays out the segment file at path, reading its header and descriptors only.
// Returns 0, or the errno of a file that cannot be opened or read (ENOENT,
// EISDIR for a directory, ENXIO for a FIFO, socket or device, which is refused
// without waiting on it, EIO...), with layout then unspecified.
int inspectSegmentFile(const std::string& path, SegmentLayout& layout);

// One line of volume_info, "path,index", blanks and line ends after the index
// ignored (a path keeps a blank it begins with). False
// for a line the cache skips: no comma, an empty path, or an index that is not
// a number from 1 to 65535.
bool parseVolumeInfoLine(const std::string& line, std::string& path, VolIndex& index);

// A volume_info file's contents, as readVolumeInfo gives them.
struct VolumeInfoContents {
    std::map<VolIndex, std::string> volumes;  // a later line wins over an earlier one
    std::vector<std::string> skippedLines;    // lines parseVolumeInfoLine refused
};

// The volume_info of the cache rooted at cacheDir. 0, ENOENT when there is none,
// or the errno of a file that cannot be read (EISDIR or ENXIO for something in
// its place that is no regular file; see openRegularFile).
int readVolumeInfo(const std::string& cacheDir, VolumeInfoContents& contents);

// A migration in progress, as its record in the cache root holds it.
struct MigrateRecord {
    VolIndex vol = 0;  // the migrating volume's index
    std::string src;   // its source directory
    std::string dst;   // its destination
};

// The record's text: three lines (the volume's index, its source directory,
// its destination). EINVAL when a line is missing or empty, or the index is not
// a number from 1 to 65535.
int parseMigrateRecord(const std::string& text, MigrateRecord& record);

// The migrate record of the cache rooted at cacheDir. 0, ENOENT when no
// migration is recorded, EINVAL for a record that does not parse, or the errno
// of a file that cannot be read (EISDIR or ENXIO for something in its place
// that is no regular file; see openRegularFile).
int readMigrateRecord(const std::string& cacheDir, MigrateRecord& record);

// What an entry of a walk over a volume's tree is, as the cache's own walks
// tell it.
enum class WalkKind {
    Directory,     // a directory entered: its entries follow, then its DirectoryEnd
    DirectoryEnd,  // a directory left
    File,          // a regular file by a name a segment may have
    Leftover,      // a regular file by one of the cache's own names ("*.temp", "*.copy.XXXXXX")
    Link,          // a symbolic link, never followed by the walk
    NotRegular,    // a FIFO, socket or device
    Visited,       // a directory entered before on the same walk: not entered again
    Vanished,      // listed, then gone before it could be looked at or opened
    Error,         // an entry or directory that could not be examined
};

// Where an entry of a walk lies in the cache's layout.
enum class WalkLevel {
    Volume,   // the volume directory (a walk that starts there)
    Context,  // a top-level directory: a context's tree, or the recycle directory
    Hashed1,  // a directory of the first hashed level
    Hashed2,  // a directory of the second hashed level
    Deeper,   // a directory below the hashed levels, where the cache puts none
    File,     // anything that is no directory
};

// One entry of a TreeWalkView's walk, as plain values.
struct TreeWalkEntry {
    WalkKind kind = WalkKind::Error;    // what the entry is
    std::string path;                   // the walk's top as given, then "/" and the names below
    std::string name;                   // path's last name
    int depth = 0;                      // 0 the walk's top, 1 what lies in it, ...
    WalkLevel level = WalkLevel::File;  // where it lies in the cache's layout
    uint64_t size = 0;                  // File, Leftover: its length in bytes
    uint64_t allocated = 0;             // File, Leftover: the bytes its blocks take
    int error = 0;                      // Error: the errno of what failed
};

// A walk over a volume's tree by the walker the cache's own walks use (the
// rescan, the sweep, the migration's copy), for the tools: each entry, depth
// first, with what it is. Only opens directories, lists them and stats
// entries; no file is opened. Each directory is entered once per view, by
// device and inode, across all its walks. Nothing is followed: a link is
// handed over as a Link entry, and the caller that follows it (resolving it
// itself) walks its target with descend, inside the walk and on the same
// memory of directories entered, so a link loop ends as Visited. One view per
// thread.
class TreeWalkView {
public:
    // fromVolume: the walks start at volume directories (levels from Volume),
    // else at top-level directories (from Context). byName: each directory's
    // entries in name order, so a report reads the same on every run (the
    // listing is read whole first); else in listing order.
    explicit TreeWalkView(bool fromVolume = true, bool byName = true);
    // Closes what the walk holds open.
    ~TreeWalkView();
    TreeWalkView(const TreeWalkView&) = delete;
    TreeWalkView& operator=(const TreeWalkView&) = delete;

    // Starts a walk of the directory dir, opened as named (links on the way
    // and at dir followed: it is the caller's choice): 0, or the errno of the
    // open (ENOENT, ENOTDIR, EACCES...), when next then returns false. An
    // unfinished walk is ended first; the directories entered stay remembered.
    int begin(const std::string& dir);
    // After a Link entry the caller resolved to a directory: walks the link's
    // target (the link's path opened, links followed) as a walk of its own
    // inside this one, its entries next, shown below the link's path and one
    // level deeper than it; then the walk goes on after the link. The target's
    // first entry is its Directory, or Visited for one entered before. 0, or
    // the errno of the open (ENOENT, ENOTDIR for a target that is no
    // directory, ELOOP...); EINVAL when the last entry was no Link.
    int descend();
    // The next entry into *e: false when the walk is over. The first is the
    // top's Directory (or its Visited or Error).
    bool next(TreeWalkEntry* e);
    // After a Directory entry: its entries are passed over, and its
    // DirectoryEnd comes next. forget: the directory is not counted as
    // entered either, so another path to it (a link the caller follows) is
    // walked into.
    void skip(bool forget = false);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
