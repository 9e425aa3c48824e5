// Read-only views of the cache's own files: segment files, volume_info and the
// migrate record. Tools and checks use these to see a file as it lies on disk,
// damage included, through the same rules the cache applies when it reads. They
// change no file, take no cache lock and log nothing; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
