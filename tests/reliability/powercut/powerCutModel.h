// What the power-cut driver writes and the test expects: the layout of one
// run on the file system under test, and the bytes of every version of a
// segment, which both sides compute from the guid and the version alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace powercut {

// One run's directories, all on the file system under test.
struct Layout {
    explicit Layout(const std::string& base)
        : root(base + "/root"),
          vol1(base + "/v1"),
          vol2(base + "/v2"),
          vol3(base + "/v3"),
          moved(base + "/v1moved") {}
    std::string root, vol1, vol2, vol3, moved;
    // Volume 1 alone, where every segment goes, but for the case that removes
    // volume 2.
    std::vector<std::string> volumes(const std::string& name) const {
        if (name == "removeVolume") return {vol1, vol2};
        return {vol1};
    }
};

constexpr const char* kTree = "pc";
constexpr const char* kPinTree = "pcpin";

// FNV-1a, the same in the driver and the test.
inline uint64_t fnv(const std::string& s, uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

inline std::string bytesOf(const std::string& guid, int version, int type, size_t len) {
    std::string out(len, '\0');
    uint64_t x = fnv(guid + "/" + std::to_string(version) + "/" + std::to_string(type));
    for (size_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// A segment's sections by type. Version 1 as created; each later version is
// what one write, replace or growth made of the one before:
//   kInPlace:  section 0 rewritten, same length;
//   kGrow:     the last section (2) grown by a tail written after its end;
//   kReplace:  a new whole segment, sections 1 and 3.
enum Change { kCreate = 1, kInPlace = 2, kGrow = 3, kReplace = 4 };
typedef std::map<int, std::string> Content;

// What the growth to version adds to the end of section 2.
inline std::string grownTail(const std::string& guid, int version) {
    return bytesOf(guid, version, 2, 4096 + 512 * static_cast<size_t>(version));
}

inline Content contentOf(const std::string& guid, int version, Change change) {
    switch (change) {
        case kCreate:
            return {{0, bytesOf(guid, version, 0, 300)},
                    {1, bytesOf(guid, version, 1, 5000)},
                    {2, bytesOf(guid, version, 2, 1000)}};
        case kInPlace: {
            Content c = contentOf(guid, 1, kCreate);
            c[0] = bytesOf(guid, version, 0, 300);
            return c;
        }
        case kGrow: {
            Content c = contentOf(guid, 1, kCreate);
            for (int v = 2; v <= version; ++v) c[2] += grownTail(guid, v);
            return c;
        }
        case kReplace:
            return {{1, bytesOf(guid, version, 1, 7000)}, {3, bytesOf(guid, version, 3, 200)}};
    }
    return {};
}

}  // namespace powercut
