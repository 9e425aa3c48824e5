// Example host: runs a cache over two scratch volumes, registers one context, takes one
// segment through its life (create, write in place, read, pin, unpin, replace, truncate,
// delete), moves a volume to a new directory while a segment lives on it, prints the cache's
// status and counters ("key = value", one a line) and cleans up. The cache does its background
// work on its own threads; everything here runs on the main thread, except the migration
// callback.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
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

Section sectionOf(int type, int sub, std::string& bytes, uint64_t off = 0) {
    Section s;
    s.type = type;
    s.sub = sub;
    s.len = bytes.size();
    s.off = off;
    s.buf = reinterpret_cast<unsigned char*>(bytes.data());
    s.bufSize = bytes.size();
    return s;
}

// The migration's end, reported on the last worker's thread.
std::atomic<int> g_migrationResult{-1};
void onMigrated(int error, const std::string& src, const std::string& dst) {
    std::printf("migration of %s to %s ended with %d\n", src.c_str(), dst.c_str(), error);
    g_migrationResult = error;
}

bool check(const char* step, const CZoError& e) {
    if (e.IsError()) {
        std::fprintf(stderr, "%s failed: %s\n", step, e.AsString().c_str());
        return false;
    }
    std::printf("%s: ok\n", step);
    return true;
}

std::string sectionText(DiskCache& cache, const DiskCacheContext& ctx, const guid_t& guid,
                        int type) {
    std::vector<unsigned char> data;
    CZoError e = cache.readCompleteSection(ctx, guid, type, data);
    if (e.IsError()) return "<" + e.AsString() + ">";
    return std::string(data.begin(), data.end());
}

// One segment from creation to deletion; every step prints its result.
bool segmentLife(DiskCache& cache, DiskCacheContext& ctx) {
    const guid_t guid = "5f0c2a9e7b3d4c1e8a6f0b2d9c4e7a1f3b5d8c0e2a4f";
    std::string meta = "content-type: text/plain", body = "hello, cache";
    if (!check("createSegment",
               cache.createSegment(ctx, guid, {sectionOf(0, 1, meta), sectionOf(1, 0, body)},
                                   true /*sync*/, false /*nonPrune*/, false)))
        return false;
    std::printf("  volume %d, path %s\n", ctx.vol, cache.getOverriddenSegment(ctx, guid).c_str());

    std::string patch = "HELLO";
    if (!check("writeSections", cache.writeSections(ctx, guid, {sectionOf(1, 0, patch)}, false,
                                                    FORCE_DISK_LOC_NONE)))
        return false;
    std::printf("  section 1 reads \"%s\"\n", sectionText(cache, ctx, guid, 1).c_str());

    if (!check("markDirty", cache.markDirty(ctx, guid, false /*copy*/))) return false;
    std::printf("  now read from %s\n", cache.getOverriddenSegment(ctx, guid).c_str());
    if (!check("moveToPrunable", cache.moveToPrunable(ctx, guid))) return false;

    std::string fresh = "replaced body";
    if (!check("replaceSegment", cache.replaceSegment(ctx, guid, {sectionOf(1, 0, fresh)})))
        return false;
    if (!check("truncateSection", cache.truncateSection(ctx, guid, 1, 0, 8))) return false;
    std::vector<SectionV> all;
    if (!check("readAllSections", cache.readAllSections(ctx, guid, all))) return false;
    for (const SectionV& s : all)
        std::printf("  type %d sub %d: \"%s\"\n", s.type, s.sub,
                    std::string(s.data.begin(), s.data.end()).c_str());

    if (!check("deleteSegment", cache.deleteSegment(ctx, guid, false, false, RECYCLE_NO)))
        return false;
    std::printf("  exists afterwards: %s\n", cache.doesSegmentExist(ctx, guid) ? "yes" : "no");
    return true;
}

// Moves the volume that holds a segment to newDir while the cache serves, then reads the
// segment from its new place.
bool volumeMove(DiskCache& cache, DiskCacheContext& ctx, const std::string& newDir) {
    const guid_t guid = "a17e3c5b9d0f2e4a6c8b1d3f5e7a9c0b2d4f6e8a1c3b";
    std::string body = "kept across the move";
    if (!check("createSegment",
               cache.createSegment(ctx, guid, {sectionOf(0, 0, body)}, true, false, false)))
        return false;
    std::vector<Volume> volumes;
    cache.getVolumeStats(volumes);
    std::string from;
    for (const Volume& v : volumes)
        if (v.index == ctx.vol) from = v.path;
    const int r = cache.m_migrator.migrate(ctx.vol, from, newDir);
    if (r != 0) {
        std::fprintf(stderr, "migrate failed: %d\n", r);
        return false;
    }
    for (int i = 0; i < 1000 && g_migrationResult < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (g_migrationResult != 0) return false;
    std::printf("  read from %s: \"%s\"\n", cache.getOverriddenSegment(ctx, guid).c_str(),
                sectionText(cache, ctx, guid, 0).c_str());
    return check("deleteSegment", cache.deleteSegment(ctx, guid, false, false, RECYCLE_NO));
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
    CZoError e = cache.init(root + "/cache", volumes, 90 /*high %*/, 80 /*low %*/, 95 /*alarm %*/,
                            1000 /*max LRU entries*/, onMigrated, PRUNING_RANDOM);
    if (e.IsError()) {
        std::fprintf(stderr, "init failed: %s\n", e.AsString().c_str());
        return 1;
    }

    DiskCacheContext ctx;  // a plain struct: every field is set
    ctx.dir = "objects";
    ctx.nonprunableDir = "pinned";
    ctx.useNonPrunableDir = true;
    ctx.moveOnWrite = false;
    ctx.vol = 0;
    ctx.registered = false;
    ctx.prunerCallback = onPrune;
    e = cache.registerContext(ctx);
    if (e.IsError()) {
        std::fprintf(stderr, "registerContext failed: %s\n", e.AsString().c_str());
        return 1;
    }
    const bool lived = segmentLife(cache, ctx) && volumeMove(cache, ctx, root + "/vol2");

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
    return lived ? 0 : 1;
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
