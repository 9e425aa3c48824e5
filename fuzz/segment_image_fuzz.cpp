// Fuzzes inspectSegmentImage on arbitrary bytes: it must never fail or read
// outside the image, and the layout it returns must describe those bytes (the
// header's slots, the descriptors as stored, the gaps between them). Runs on
// the fuzzer's one thread.
#include <cstdint>
#include <cstring>

#include "diskcache/diskcacheFiles.h"
#include "fuzzSupport.h"

using namespace ObjectStore;

namespace {

constexpr uint64_t kHeaderSize = 136;
constexpr uint64_t kDescSize = 16;

template <typename T>
T loadLe(const uint8_t* at) {
    T value;
    memcpy(&value, at, sizeof(value));  // the cache runs on little-endian hosts only
    return value;
}

bool hasFinding(const SegmentLayout& layout, SegmentDamage kind) {
    for (const SegmentFinding& f : layout.findings)
        if (f.kind == kind) return true;
    return false;
}

void checkSections(const SegmentLayout& layout, const uint8_t* data, size_t size) {
    int slotsInUse = 0;
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t)
        if (loadLe<uint64_t>(data + 8 + 8 * t) != 0) ++slotsInUse;
    FUZZ_CHECK(layout.sections.size() == static_cast<size_t>(slotsInUse), "%zu sections, %d slots",
               layout.sections.size(), slotsInUse);
    for (size_t i = 0; i < layout.sections.size(); ++i) {
        const SectionLayout& s = layout.sections[i];
        FUZZ_CHECK(s.slot >= 0 && s.slot <= MAX_SECTION_NUMBER, "slot %d", s.slot);
        FUZZ_CHECK(s.descOffset == loadLe<uint64_t>(data + 8 + 8 * s.slot), "slot %d offset",
                   s.slot);
        FUZZ_CHECK(i == 0 || layout.sections[i - 1].descOffset <= s.descOffset,
                   "sections out of file order at %zu", i);
        // A slot into the header is damage enough; its "descriptor" is left unread.
        const bool whole = s.descOffset <= size && kDescSize <= size - s.descOffset;
        FUZZ_CHECK(s.descriptorRead == (whole && s.descOffset >= kHeaderSize),
                   "slot %d descriptorRead %d", s.slot, s.descriptorRead);
        if (!s.descriptorRead) continue;
        const uint8_t* d = data + s.descOffset;
        FUZZ_CHECK(s.type == loadLe<int32_t>(d) && s.sub == loadLe<int32_t>(d + 4) &&
                       s.len == loadLe<uint64_t>(d + 8),
                   "slot %d descriptor differs from the bytes", s.slot);
    }
}

// A healthy image is one the readers read whole: every section is where its
// slot says, of its slot's type, inside the file and clear of the next one, and
// what the sections do not cover is exactly the unreferenced ranges.
void checkHealthy(const SegmentLayout& layout, size_t size) {
    FUZZ_CHECK(layout.magic == DISK_CACHE_MAGIC && layout.version == DISK_CACHE_VERSION,
               "healthy with magic %x version %u", layout.magic, layout.version);
    uint64_t covered = 0;
    for (size_t i = 0; i < layout.sections.size(); ++i) {
        const SectionLayout& s = layout.sections[i];
        FUZZ_CHECK(s.descriptorRead && s.type == s.slot && s.descOffset >= kHeaderSize,
                   "healthy slot %d: type %d at %llu", s.slot, s.type,
                   static_cast<unsigned long long>(s.descOffset));
        const uint64_t room = size - s.descOffset - kDescSize;
        FUZZ_CHECK(s.len <= room, "healthy slot %d runs past the end", s.slot);
        const uint64_t end = s.descOffset + kDescSize + s.len;
        FUZZ_CHECK(i + 1 == layout.sections.size() || end <= layout.sections[i + 1].descOffset,
                   "healthy slot %d runs into the next section", s.slot);
        covered += kDescSize + s.len;
    }
    for (const ByteRange& r : layout.unreferenced) covered += r.length;
    FUZZ_CHECK(covered == size - kHeaderSize, "sections and gaps cover %llu of %zu bytes",
               static_cast<unsigned long long>(covered), size - kHeaderSize);
}

void checkUnreferenced(const SegmentLayout& layout, size_t size) {
    uint64_t previousEnd = kHeaderSize;
    for (const ByteRange& r : layout.unreferenced) {
        FUZZ_CHECK(r.length > 0 && r.offset >= previousEnd && r.offset <= size &&
                       r.length <= size - r.offset,
                   "unreferenced range %llu+%llu in %zu bytes",
                   static_cast<unsigned long long>(r.offset),
                   static_cast<unsigned long long>(r.length), size);
        previousEnd = r.offset + r.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const SegmentLayout layout = inspectSegmentImage(data, size);
    FUZZ_CHECK(layout.fileSize == size, "fileSize %llu of %zu",
               static_cast<unsigned long long>(layout.fileSize), size);
    for (const SegmentFinding& f : layout.findings) {
        const char* name = segmentDamageName(f.kind);
        FUZZ_CHECK(name != nullptr && *name != '\0', "kind %d has no name",
                   static_cast<int>(f.kind));
        FUZZ_CHECK(f.slot >= -1 && f.slot <= MAX_SECTION_NUMBER, "finding slot %d", f.slot);
    }
    FUZZ_CHECK(layout.headerRead == (size >= kHeaderSize), "headerRead %d for %zu bytes",
               layout.headerRead, size);
    if (!layout.headerRead) {
        FUZZ_CHECK(hasFinding(layout, SegmentDamage::ShortHeader) && layout.sections.empty(),
                   "short image without short-header");
        return 0;
    }
    FUZZ_CHECK(
        layout.magic == loadLe<uint16_t>(data) && layout.version == loadLe<uint16_t>(data + 2),
        "magic or version differs from the bytes");
    FUZZ_CHECK(hasFinding(layout, SegmentDamage::BadMagic) == (layout.magic != DISK_CACHE_MAGIC),
               "bad-magic finding for magic %x", layout.magic);
    // Behind a wrong magic number the version means nothing, so only a right
    // magic number makes the version's finding certain.
    FUZZ_CHECK(layout.magic != DISK_CACHE_MAGIC || hasFinding(layout, SegmentDamage::BadVersion) ==
                                                       (layout.version != DISK_CACHE_VERSION),
               "bad-version finding for version %u", layout.version);
    checkSections(layout, data, size);
    checkUnreferenced(layout, size);
    if (layout.healthy()) checkHealthy(layout, size);
    return 0;
}
