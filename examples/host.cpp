// Example host: runs a cache over two scratch volumes, registers one context, prints the
// cache's status and counters ("key = value", one a line) and cleans up. The cache does its
// background work on its own thread; everything here runs on the main thread.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "diskcache/diskcache.h"

using namespace ObjectStore;

namespace {

void printMap(const char* title, const std::map<std::string, std::string>& values) {
    std::printf("[%s]\n", title);
    for (const auto& [key, value] : values) std::printf("%s = %s\n", key.c_str(), value.c_str());
}

// The pruner asks before it deletes a segment of this context; a real host would drop the
// object from its own index here. Called on the pruner thread.
bool onPrune(const std::string& dir, const std::string& path, const std::string& guid) {
    std::fprintf(stderr, "pruning %s/%s (%s)\n", dir.c_str(), path.c_str(), guid.c_str());
    return true;
}

// Runs the cache under root; it is destroyed, and its thread stopped, before this returns so
// the caller can remove the directories.
int runCache(const std::string& root) {
    std::vector<std::string> volumes{root + "/vol0", root + "/vol1"};
    for (const std::string& volume : volumes) {
        std::error_code ec;
        if (!std::filesystem::create_directory(volume, ec)) {
            std::fprintf(stderr, "cannot create %s: %s\n", volume.c_str(), ec.message().c_str());
            return 1;
        }
    }

    DiskCache cache(VOLUMES_PERSISTENT);
    CZoError e =
        cache.init(root + "/cache", volumes, 90 /*high %*/, 80 /*low %*/, 95 /*alarm %*/,
                   1000 /*max LRU entries*/, nullptr /*no migration callback*/, PRUNING_RANDOM);
    if (e.IsError()) {
        std::fprintf(stderr, "init failed: %s\n", e.AsString().c_str());
        return 1;
    }

    DiskCacheContext ctx;  // a plain struct: every field is set
    ctx.dir = "objects";
    ctx.nonprunableDir = "pinned";
    ctx.useNonPrunableDir = false;
    ctx.moveOnWrite = false;
    ctx.vol = 0;
    ctx.registered = false;
    ctx.prunerCallback = onPrune;
    e = cache.registerContext(ctx);
    if (e.IsError()) {
        std::fprintf(stderr, "registerContext failed: %s\n", e.AsString().c_str());
        return 1;
    }

    std::map<std::string, std::string> status, counters;
    cache.getStatus(status);
    cache.getCounters(counters);
    printMap("status", status);
    printMap("counters", counters);

    e = cache.unregisterContext(ctx);
    if (e.IsError()) {
        std::fprintf(stderr, "unregisterContext failed: %s\n", e.AsString().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    std::string root = std::filesystem::temp_directory_path().string() + "/dchost.XXXXXX";
    if (mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const int status = runCache(root);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec) std::fprintf(stderr, "cannot remove %s: %s\n", root.c_str(), ec.message().c_str());
    return status;
}
