// The scripted runs of the crash test, shared by the driver that performs one
// operation between two markers and the test that kills it and checks what a
// new cache finds. Plain data and pure functions; no state, any thread.
#pragma once

#include <string>
#include <vector>

#include "common/testSupport.h"

namespace crashcase {

using dctest::RawSection;
typedef std::vector<RawSection> Content;

// The driver marks the window of the operation with two opens that fail; the
// test finds them in the trace by these names.
constexpr const char* kBeginMarker = "/dc-crash-begin";
constexpr const char* kEndMarker = "/dc-crash-end";

// Bytes that differ from segment to segment and within a section, so that a
// section read from the wrong place or a misplaced window shows.
inline std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 31 + i * 7) % 251 + 1);
    return s;
}

// Directories of one run, all below root.
struct Layout {
    explicit Layout(const std::string& r)
        : root(r),
          cacheDir(r + "/cache"),
          vol1(r + "/vol1"),
          vol2(r + "/vol2"),
          vol3(r + "/vol3"),
          dst(r + "/new1") {}
    std::string root, cacheDir, vol1, vol2, vol3, dst;
    std::vector<std::string> volumes() const { return {vol1, vol2}; }
};

constexpr const char* kTree = "seg";     // the context's prunable tree
constexpr const char* kPinTree = "pin";  // its nonprunable tree

// One stored segment file of the setup, or of the state after the operation.
struct StoredFile {
    int vol;           // 1 or 2
    std::string tree;  // kTree or kPinTree
    std::string guid;
    Content content;
};

inline std::string target() { return dctest::guidFor(1); }
inline std::string created() { return dctest::guidFor(9); }

inline Content targetContent() {
    return {{0, 0, bytes(300, 1)}, {1, 7, bytes(200, 2)}, {2, 0, bytes(100, 3)}};
}
// The target's override copy, where the operation needs one.
inline Content pinnedContent() { return {{0, 0, bytes(300, 11)}, {3, 1, bytes(150, 12)}}; }

// Segments the operation must leave alone, on both volumes and in both trees.
inline std::vector<StoredFile> bystanders() {
    return {{1, kTree, dctest::guidFor(2), {{0, 1, bytes(50, 4)}, {5, 2, bytes(70, 5)}}},
            {2, kTree, dctest::guidFor(3), {{1, 0, bytes(120, 6)}}},
            {1, kPinTree, dctest::guidFor(4), {{2, 3, bytes(40, 7)}}},
            {1, kTree, dctest::guidFor(4), {{2, 3, bytes(30, 8)}}}};
}

// ---- what each operation writes
inline RawSection appended() { return {3, 4, bytes(500, 21)}; }
// An overwrite of the middle of section 1 (another section follows it).
constexpr uint64_t kOverwriteOff = 50;
inline RawSection overwritten() { return {1, 7, bytes(100, 22)}; }
// An overwrite of the last section that runs past its end.
constexpr uint64_t kGrowOff = 50;
inline RawSection grown() { return {2, 0, bytes(200, 23)}; }
constexpr uint64_t kShrinkTo = 30;
constexpr uint64_t kExtendTo = 400;
constexpr int kAddedType = 4;
constexpr int kAddedSub = 9;
constexpr uint64_t kAddedLen = 64;
inline Content createdContent() {
    return {{0, 0, bytes(80, 31)}, {1, 0, bytes(90, 32)}, {4, 2, bytes(60, 33)}};
}
inline Content replacement() { return {{4, 1, bytes(250, 41)}, {0, 0, bytes(60, 42)}}; }

}  // namespace crashcase
