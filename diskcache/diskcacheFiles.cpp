// Read-only views of segment files, volume_info and the migrate record. The
// layout rules here are the readers' own (sectionFitsFile, the header checks),
// so a file these call healthy is one every reader reads whole. No state, no
// locks, no logging: callable from any thread.
#include "diskcache/diskcacheFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcachePaths.h"
#include "diskcache/diskcacheVolume.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"

namespace ObjectStore {

namespace {

constexpr uint64_t kHeaderSize = sizeof(SegmentHeader);
constexpr uint64_t kDescSize = sizeof(SectionDesc);

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char text[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

void addFinding(SegmentLayout& layout, SegmentDamage kind, int slot, std::string detail) {
    layout.findings.push_back(SegmentFinding{kind, slot, std::move(detail)});
}

// Where a section's bytes end in the file: past its data when its descriptor was
// read and its length fits, else past as much of the descriptor as the file has.
uint64_t extentEnd(const SectionLayout& s, uint64_t fileSize) {
    if (s.descriptorRead && sectionFitsFile(s.descOffset, s.len, fileSize))
        return s.descOffset + kDescSize + s.len;
    // A length past the end claims every byte after the descriptor: those are
    // its data cut short, not bytes that no section points to.
    if (s.descriptorRead) return fileSize;
    if (s.descOffset >= fileSize) return s.descOffset;
    return s.descOffset + std::min(kDescSize, fileSize - s.descOffset);
}

// Checks one slot against the file; reads its descriptor through readAt when
// the descriptor lies whole in the file. Returns false on a read error.
template <typename ReadAt>
bool laySlot(int slot, uint64_t offset, uint64_t fileSize, ReadAt& readAt, SegmentLayout& layout) {
    SectionLayout s;
    s.slot = slot;
    s.descOffset = offset;
    if (offset < kHeaderSize) {
        addFinding(layout, SegmentDamage::SlotInHeader, slot,
                   format("slot %d points at %" PRIu64 ", inside the header", slot, offset));
    } else if (offset >= fileSize) {
        addFinding(layout, SegmentDamage::SlotPastEnd, slot,
                   format("slot %d points at %" PRIu64 ", the file has %" PRIu64 " bytes", slot,
                          offset, fileSize));
    } else if (fileSize - offset < kDescSize) {
        addFinding(layout, SegmentDamage::TornDescriptor, slot,
                   format("slot %d: descriptor at %" PRIu64 " is cut short at %" PRIu64 " bytes",
                          slot, offset, fileSize - offset));
    } else {
        SectionDesc desc;
        if (!readAt(&desc, kDescSize, offset)) return false;
        s.descriptorRead = true;
        s.type = desc.type;
        s.sub = desc.sub;
        s.len = desc.len;
        if (desc.type != slot) {
            addFinding(layout, SegmentDamage::TypeMismatch, slot,
                       format("slot %d: descriptor at %" PRIu64 " names type %d", slot, offset,
                              desc.type));
        }
        if (!sectionFitsFile(offset, desc.len, fileSize)) {
            addFinding(layout, SegmentDamage::LengthPastEnd, slot,
                       format("slot %d: length %" PRIu64 " runs past the end (%" PRIu64
                              " bytes after the descriptor)",
                              slot, desc.len, fileSize - offset - kDescSize));
        }
    }
    layout.sections.push_back(s);
    return true;
}

// Sorts the sections into file order, then finds the sections that run into
// the next one and the bytes that no section covers.
void layOutExtents(SegmentLayout& layout) {
    std::stable_sort(
        layout.sections.begin(), layout.sections.end(),
        [](const SectionLayout& a, const SectionLayout& b) { return a.descOffset < b.descOffset; });
    uint64_t covered = kHeaderSize;  // every byte before this is header or some section's
    for (size_t i = 0; i < layout.sections.size(); ++i) {
        const SectionLayout& s = layout.sections[i];
        if (s.descOffset < kHeaderSize || s.descOffset >= layout.fileSize) continue;
        const uint64_t end = extentEnd(s, layout.fileSize);
        if (i + 1 < layout.sections.size() && end > layout.sections[i + 1].descOffset &&
            layout.sections[i + 1].descOffset >= kHeaderSize) {
            addFinding(layout, SegmentDamage::Overlap, s.slot,
                       format("slot %d: section at %" PRIu64 " runs into slot %d's at %" PRIu64,
                              s.slot, s.descOffset, layout.sections[i + 1].slot,
                              layout.sections[i + 1].descOffset));
        }
        if (s.descOffset > covered)
            layout.unreferenced.push_back(ByteRange{covered, s.descOffset - covered});
        covered = std::max(covered, end);
    }
    if (layout.fileSize > covered)
        layout.unreferenced.push_back(ByteRange{covered, layout.fileSize - covered});
}

// The layout of a file of fileSize bytes whose contents readAt(buf, n, offset)
// supplies. False when readAt fails.
template <typename ReadAt>
bool layOut(uint64_t fileSize, ReadAt readAt, SegmentLayout& layout) {
    layout = SegmentLayout();
    layout.fileSize = fileSize;
    if (fileSize < kHeaderSize) {
        addFinding(layout, SegmentDamage::ShortHeader, -1,
                   format("%" PRIu64 " bytes, a header needs %" PRIu64, fileSize, kHeaderSize));
        return true;
    }
    SegmentHeader header;
    if (!readAt(&header, kHeaderSize, 0)) return false;
    layout.headerRead = true;
    layout.magic = header.magic;
    layout.version = header.version;
    if (header.magic != DISK_CACHE_MAGIC) {
        addFinding(layout, SegmentDamage::BadMagic, -1,
                   format("magic 0x%04x, expected 0x%04x", header.magic, DISK_CACHE_MAGIC));
    }
    if (header.version != DISK_CACHE_VERSION) {
        addFinding(layout, SegmentDamage::BadVersion, -1,
                   format("version %u, expected %u", header.version, DISK_CACHE_VERSION));
    }
    for (int slot = 0; slot <= MAX_SECTION_NUMBER; ++slot) {
        const uint64_t offset = header.sectionOffset[slot];
        if (offset == 0) continue;
        if (!laySlot(slot, offset, fileSize, readAt, layout)) return false;
    }
    layOutExtents(layout);
    return true;
}

// An index as the cache's files write it: decimal, 1 to 65535. Blanks before it
// and text after it are allowed, as strtol takes them, so that a file edited by
// hand (a blank after the comma, a carriage return at the line's end) keeps its
// indexes instead of being refused.
bool parseIndex(const std::string& text, VolIndex& index) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = strtol(begin, &end, 10);
    if (end == begin || errno != 0 || value < 1 || value > 65535) return false;
    index = static_cast<VolIndex>(value);
    return true;
}

// Up to count lines of path, each without its newline. 0, or the errno of a file
// that cannot be opened or read.
int readLines(const std::string& path, size_t count, std::vector<std::string>& lines) {
    // A FIFO in the file's place would hold a plain open until a writer came.
    struct stat st;
    const int fd = openRegularFile(path, O_RDONLY, 0, &st);
    if (fd < 0) return errno;
    // The stream's buffer is sized from the open's fstat, so stdio makes none
    // of its own (whose failure it would pass over).
    std::vector<char> buffer(st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : BUFSIZ);
    ScopedStream in(sysStream(fd, "r"));
    if (in.get() == nullptr) {
        const int err = errno;
        sysClose(fd);
        return err;
    }
    setvbuf(in.get(), buffer.data(), _IOFBF, buffer.size());
    char* raw = nullptr;
    size_t capacity = 0;
    errno = 0;
    ssize_t n = 0;
    while (lines.size() < count && (n = getline(&raw, &capacity, in.get())) >= 0) {
        std::string line(raw, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(std::move(line));
    }
    const int e = ferror(in.get()) ? (errno != 0 ? errno : EIO) : 0;
    free(raw);
    return e;
}

}  // namespace

const char* segmentDamageName(SegmentDamage kind) {
    switch (kind) {
        case SegmentDamage::ShortHeader:
            return "short-header";
        case SegmentDamage::BadMagic:
            return "bad-magic";
        case SegmentDamage::BadVersion:
            return "bad-version";
        case SegmentDamage::SlotInHeader:
            return "slot-in-header";
        case SegmentDamage::SlotPastEnd:
            return "slot-past-end";
        case SegmentDamage::TornDescriptor:
            return "torn-descriptor";
        case SegmentDamage::LengthPastEnd:
            return "length-past-end";
        case SegmentDamage::TypeMismatch:
            return "type-mismatch";
        case SegmentDamage::Overlap:
            return "overlap";
    }
    return "unknown";
}

const std::vector<SegmentDamage>& allSegmentDamageKinds() {
    static const std::vector<SegmentDamage> kinds = {
        SegmentDamage::ShortHeader,   SegmentDamage::BadMagic,     SegmentDamage::BadVersion,
        SegmentDamage::SlotInHeader,  SegmentDamage::SlotPastEnd,  SegmentDamage::TornDescriptor,
        SegmentDamage::LengthPastEnd, SegmentDamage::TypeMismatch, SegmentDamage::Overlap};
    return kinds;
}

SegmentLayout inspectSegmentImage(const unsigned char* bytes, size_t size) {
    SegmentLayout layout;
    auto readAt = [bytes, size](void* buf, uint64_t n, uint64_t offset) {
        if (offset > size || n > size - offset) return false;
        memcpy(buf, bytes + offset, n);
        return true;
    };
    layOut(size, readAt, layout);
    return layout;
}

int inspectSegmentFile(const std::string& path, SegmentLayout& layout) {
    // O_NOATIME is refused on a file the caller does not own; a check must not be.
    struct stat st;
    int raw = openRegularFile(path, O_RDONLY | O_NOATIME, 0, &st);
    if (raw < 0 && errno == EPERM) raw = openRegularFile(path, O_RDONLY, 0, &st);
    if (raw < 0) return errno;
    ScopedFd fd(raw);
    int err = 0;
    auto readAt = [&fd, &err](void* buf, uint64_t n, uint64_t offset) {
        errno = 0;
        if (preadFull("inspect", fd.get(), buf, n, offset) == static_cast<ssize_t>(n)) return true;
        err = errnoOrEio();
        return false;
    };
    if (!layOut(static_cast<uint64_t>(st.st_size), readAt, layout)) return err;
    return 0;
}

bool parseVolumeInfoLine(const std::string& line, std::string& path, VolIndex& index) {
    // Only the line's end is trimmed: what precedes a path belongs to it, and a
    // blank there taken away would name another directory, which would then
    // get a new index. Trailing blanks follow the index, never a path.
    std::string text = line;
    strip(text);
    // The index is the text after the last comma, so a directory whose name holds
    // a comma reads back whole.
    const size_t comma = text.rfind(',');
    if (comma == std::string::npos || comma == 0) return false;
    VolIndex parsed = 0;
    if (!parseIndex(text.substr(comma + 1), parsed)) return false;
    if (text.find('\0') != std::string::npos) return false;
    path = text.substr(0, comma);
    index = parsed;
    return true;
}

int readVolumeInfo(const std::string& cacheDir, VolumeInfoContents& contents) {
    contents = VolumeInfoContents();
    std::vector<std::string> lines;
    const int e = readLines(join(cacheDir, VOLUME_INFO_FNAME, '/'), SIZE_MAX, lines);
    if (e != 0) return e;
    for (const std::string& line : lines) {
        std::string path;
        VolIndex index = 0;
        if (parseVolumeInfoLine(line, path, index)) {
            contents.volumes[index] = path;
        } else {
            contents.skippedLines.push_back(line);
        }
    }
    return 0;
}

int parseMigrateRecord(const std::string& text, MigrateRecord& record) {
    std::string lines[3];
    size_t start = 0;
    for (std::string& line : lines) {
        if (start >= text.size()) break;
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        line = text.substr(start, end - start);
        start = end + 1;
    }
    VolIndex index = 0;
    for (const std::string& line : lines) {
        // A path cut at a NUL would name another directory than the record's.
        if (line.empty() || line.find('\0') != std::string::npos) return EINVAL;
    }
    if (!parseIndex(lines[0], index)) return EINVAL;
    record.vol = index;
    record.src = lines[1];
    record.dst = lines[2];
    return 0;
}

int readMigrateRecord(const std::string& cacheDir, MigrateRecord& record) {
    std::vector<std::string> lines;
    const int e = readLines(join(cacheDir, MIGRATE_FILE, '/'), 3, lines);
    if (e != 0) return e;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return parseMigrateRecord(text, record);
}

bool isAcceptedGuid(const guid_t& guid) { return isSafeGuid(guid); }

}  // namespace ObjectStore
