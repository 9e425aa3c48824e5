// Fuzzes the four segment readers (readSections, readAllSections,
// readCompleteSection, getSectionSize) and inspectSegmentFile on arbitrary file
// bytes placed as a segment of a one-volume cache. Beyond not crashing: the
// file's layout agrees with the image's, no reader returns more bytes than the
// file holds, and a healthy layout reads back exactly as laid out. One thread.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "diskcache/diskcacheFiles.h"
#include "fuzzSupport.h"

using namespace ObjectStore;
using dcfuzz::SegmentCache;

namespace {

constexpr uint64_t kDescSize = 16;
constexpr uint64_t kWindowOffset = 3;  // readSections starts this far into each section
constexpr uint64_t kWindowSize = 64;

void checkSameLayout(const SegmentLayout& a, const SegmentLayout& b) {
    FUZZ_CHECK(a.fileSize == b.fileSize && a.headerRead == b.headerRead && a.magic == b.magic &&
                   a.version == b.version,
               "file and image differ in size or header");
    FUZZ_CHECK(a.sections.size() == b.sections.size(), "file and image: %zu and %zu sections",
               a.sections.size(), b.sections.size());
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const SectionLayout& x = a.sections[i];
        const SectionLayout& y = b.sections[i];
        FUZZ_CHECK(x.slot == y.slot && x.descOffset == y.descOffset &&
                       x.descriptorRead == y.descriptorRead && x.type == y.type && x.sub == y.sub &&
                       x.len == y.len,
                   "file and image differ at section %zu", i);
    }
    FUZZ_CHECK(a.unreferenced.size() == b.unreferenced.size(), "unreferenced ranges differ");
    for (size_t i = 0; i < a.unreferenced.size(); ++i)
        FUZZ_CHECK(a.unreferenced[i].offset == b.unreferenced[i].offset &&
                       a.unreferenced[i].length == b.unreferenced[i].length,
                   "unreferenced range %zu differs", i);
    FUZZ_CHECK(a.findings.size() == b.findings.size(), "file and image: %zu and %zu findings",
               a.findings.size(), b.findings.size());
    for (size_t i = 0; i < a.findings.size(); ++i)
        FUZZ_CHECK(a.findings[i].kind == b.findings[i].kind &&
                       a.findings[i].slot == b.findings[i].slot &&
                       a.findings[i].detail == b.findings[i].detail,
                   "finding %zu differs", i);
}

const SectionLayout* laidOut(const SegmentLayout& layout, int type) {
    for (const SectionLayout& s : layout.sections)
        if (s.slot == type) return &s;
    return nullptr;
}

bool sameBytes(const std::vector<unsigned char>& got, const uint8_t* data, uint64_t at) {
    return got.empty() || memcmp(got.data(), data + at, got.size()) == 0;
}

// Whatever the damage, a readAllSections that succeeds returns only what the
// file holds: entry j is the descriptor at the j-th lowest slot offset and the
// bytes after it, and it stops early only at a descriptor the file cuts short.
void checkReadAllFromFile(const std::vector<SectionV>& all, const SegmentLayout& layout,
                          const uint8_t* data, size_t size) {
    FUZZ_CHECK(all.size() <= layout.sections.size(), "readAllSections: %zu entries, %zu slots",
               all.size(), layout.sections.size());
    for (size_t j = 0; j < all.size(); ++j) {
        const uint64_t at = layout.sections[j].descOffset;
        FUZZ_CHECK(at <= size && kDescSize <= size - at && all[j].len <= size - at - kDescSize &&
                       all[j].data.size() == all[j].len,
                   "readAllSections: entry %zu is not in the file", j);
        SectionDesc stored;
        memcpy(&stored, data + at, kDescSize);
        FUZZ_CHECK(stored.type == all[j].type && stored.sub == all[j].sub &&
                       stored.len == all[j].len && sameBytes(all[j].data, data, at + kDescSize),
                   "readAllSections: entry %zu differs from the file at %llu", j,
                   static_cast<unsigned long long>(at));
    }
    if (all.size() < layout.sections.size()) {
        const uint64_t at = layout.sections[all.size()].descOffset;
        FUZZ_CHECK(at > size || kDescSize > size - at,
                   "readAllSections stopped before a whole descriptor at %llu",
                   static_cast<unsigned long long>(at));
    }
}

void checkReadAll(SegmentCache& s, const SegmentLayout& layout, const uint8_t* data, size_t size) {
    std::vector<SectionV> all;
    CZoError e = s.cache.readAllSections(s.ctx, s.guid, all);
    for (const SectionV& v : all)
        FUZZ_CHECK(v.data.size() <= size,
                   "readAllSections: a section of %zu bytes from a file of %zu", v.data.size(),
                   size);
    if (!e.IsError()) checkReadAllFromFile(all, layout, data, size);
    if (!layout.healthy()) return;
    FUZZ_CHECK(!e.IsError(), "readAllSections of a healthy file: %s", e.AsString().c_str());
    FUZZ_CHECK(all.size() == layout.sections.size(), "readAllSections: %zu of %zu sections",
               all.size(), layout.sections.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const SectionLayout& l = layout.sections[i];
        FUZZ_CHECK(all[i].type == l.type && all[i].sub == l.sub && all[i].len == l.len &&
                       all[i].data.size() == l.len &&
                       sameBytes(all[i].data, data, l.descOffset + kDescSize),
                   "readAllSections: section %zu is not as laid out", i);
    }
}

// A section the readers of one type must read whole however the rest of the
// file is damaged: a good header, and no finding against its own slot but one
// that its bytes run into the next section (which does not hinder reading it).
bool soundOnItsOwn(const SegmentLayout& layout, const SectionLayout* l) {
    if (l == nullptr || !layout.headerRead || layout.magic != DISK_CACHE_MAGIC ||
        layout.version != DISK_CACHE_VERSION)
        return false;
    for (const SegmentFinding& f : layout.findings)
        if (f.slot == l->slot && f.kind != SegmentDamage::Overlap) return false;
    return l->descriptorRead;
}

// The whole-section readers, type by type: a healthy file gives each laid-out
// section whole and ENOENT for every empty slot.
void checkOneSection(SegmentCache& s, const SegmentLayout& layout, int type, const uint8_t* data,
                     size_t size) {
    std::vector<unsigned char> bytes;
    CZoError e = s.cache.readCompleteSection(s.ctx, s.guid, type, bytes);
    FUZZ_CHECK(e.IsError() || bytes.size() <= size, "readCompleteSection: %zu bytes from %zu",
               bytes.size(), size);
    uint64_t length = 0;
    CZoError se = s.cache.getSectionSize(length, s.ctx, s.guid, type, 0);
    const SectionLayout* l = laidOut(layout, type);
    if (!layout.healthy() && soundOnItsOwn(layout, l)) {
        FUZZ_CHECK(!e.IsError() && bytes.size() == l->len &&
                       sameBytes(bytes, data, l->descOffset + kDescSize),
                   "readCompleteSection of sound type %d in a damaged file: %s", type,
                   e.AsString().c_str());
        FUZZ_CHECK(!se.IsError() && length == l->len,
                   "getSectionSize of sound type %d in a damaged file: %s", type,
                   se.AsString().c_str());
    }
    if (!layout.healthy()) return;
    if (l == nullptr) {
        FUZZ_CHECK(FXErrorUtil::IsErrNo(e, ENOENT) && FXErrorUtil::IsErrNo(se, ENOENT),
                   "type %d is not laid out, yet readers say %s / %s", type, e.AsString().c_str(),
                   se.AsString().c_str());
        return;
    }
    FUZZ_CHECK(
        !e.IsError() && bytes.size() == l->len && sameBytes(bytes, data, l->descOffset + kDescSize),
        "readCompleteSection of healthy type %d: %s", type, e.AsString().c_str());
    FUZZ_CHECK(!se.IsError() && length == l->len, "getSectionSize of healthy type %d: %s", type,
               se.AsString().c_str());
}

// readSections with a window into every type at once, into buffers just large
// enough, so that a write past a window shows as a sanitizer report.
void checkWindows(SegmentCache& s, const SegmentLayout& layout, const uint8_t* data) {
    std::vector<std::vector<unsigned char>> buffers(MAX_SECTION_NUMBER + 1,
                                                    std::vector<unsigned char>(kWindowSize));
    std::vector<Section> windows(MAX_SECTION_NUMBER + 1);
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) {
        windows[t].type = t;
        windows[t].sub = 0;
        windows[t].len = 0;
        windows[t].off = kWindowOffset;
        windows[t].buf = buffers[t].data();
        windows[t].bufSize = kWindowSize;
        windows[t].err = 0;
    }
    CZoError e = s.cache.readSections(s.ctx, s.guid, windows, false);
    for (const Section& w : windows)
        FUZZ_CHECK(w.len <= kWindowSize, "readSections delivered %llu into %llu",
                   static_cast<unsigned long long>(w.len),
                   static_cast<unsigned long long>(kWindowSize));
    if (!layout.healthy()) return;
    FUZZ_CHECK(!e.IsError(), "readSections of a healthy file: %s", e.AsString().c_str());
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) {
        const SectionLayout* l = laidOut(layout, t);
        uint64_t expect = 0;
        if (l != nullptr && l->len > kWindowOffset) expect = l->len - kWindowOffset;
        if (expect > kWindowSize) expect = kWindowSize;
        FUZZ_CHECK(windows[t].len == expect && (l != nullptr || windows[t].err == ENOENT),
                   "readSections type %d: %llu bytes", t,
                   static_cast<unsigned long long>(windows[t].len));
        buffers[t].resize(expect);
        FUZZ_CHECK(
            l == nullptr || sameBytes(buffers[t], data, l->descOffset + kDescSize + kWindowOffset),
            "readSections type %d: bytes differ", t);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dcfuzz::SegmentCache& s = dcfuzz::segmentCache();
    FUZZ_CHECK(dcfuzz::writeBytes(s.segmentFile, data, size), "cannot write %s",
               s.segmentFile.c_str());
    SegmentLayout fromFile;
    int r = inspectSegmentFile(s.segmentFile, fromFile);
    FUZZ_CHECK(r == 0, "inspectSegmentFile: %d", r);
    const SegmentLayout layout = inspectSegmentImage(data, size);
    checkSameLayout(fromFile, layout);
    checkReadAll(s, layout, data, size);
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) checkOneSection(s, layout, t, data, size);
    checkWindows(s, layout, data);
    return 0;
}
