// The README's quick start: a cache on one volume in a scratch directory, one segment created,
// read back and printed, then the cache destroyed and the directory removed. Single-threaded;
// the cache runs its pruner on a thread of its own.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"

using namespace ObjectStore;

int main() {
    std::string root = std::filesystem::temp_directory_path().string() + "/quickstart.XXXXXX";
    if (mkdtemp(root.data()) == nullptr) return 1;
    std::filesystem::create_directory(root + "/vol0");
    int status = 1;
    {
        DiskCache cache(VOLUMES_PERSISTENT);
        CZoError e = cache.init(root + "/cache", {root + "/vol0"}, 90, 80, 95, 1000, nullptr,
                                PRUNING_RANDOM);
        DiskCacheContext ctx{};  // no constructor of its own: value-initialise every field
        ctx.dir = "objects";
        ctx.prunerCallback = [](const std::string&, const std::string&, const std::string&) {
            return false;  // a real host deletes the segment here and returns true
        };
        if (!e.IsError()) e = cache.registerContext(ctx);

        std::string body = "hello, cache";
        Section s;
        s.type = 0;
        s.len = s.bufSize = body.size();
        s.buf = reinterpret_cast<unsigned char*>(body.data());
        const guid_t guid = "5f0c2a9e7b3d4c1e8a6f0b2d9c4e7a1f3b5d8c0e2a4f";
        if (!e.IsError()) e = cache.createSegment(ctx, guid, {s}, false, false, false);

        std::vector<unsigned char> data;  // ctx.vol now names the new segment's volume
        if (!e.IsError()) e = cache.readCompleteSection(ctx, guid, 0, data);
        if (e.IsError()) {
            std::fprintf(stderr, "quickstart: %s\n", e.AsString().c_str());
        } else {
            std::printf("read back: %s\n", std::string(data.begin(), data.end()).c_str());
            status = 0;
        }
    }  // the cache stops its threads here, before its directories go
    std::filesystem::remove_all(root);
    return status;
}
