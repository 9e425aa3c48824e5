// The program whose work the power-cut test cuts: it opens a cache on the file
// system under test, runs one case's operations and reports each on standard
// output as it begins ("B") and once it has returned successfully ("A"), then
// "DONE", and waits for the cut (a read of standard input that never ends
// while the test lives). The test cuts the power under it and kills it.
//
// Usage: powerCutDriver <case> <base directory> <seed>
// Lines: "READY", "B|A <guid> <version> <change> <durable>", "V <add|remove> <dir>",
// "M" (a migration started), "DONE". Exit status 2 for a bad command line or setup.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diskcache/diskcache.h"
#include "powerCutModel.h"

using namespace ObjectStore;
using namespace powercut;

namespace {

std::mutex g_outLock;  // one report line at a time

void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_outLock);
    const std::string l = line + "\n";
    if (::write(1, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
}

void report(char what, const std::string& guid, int version, Change change, bool durable) {
    say(std::string(1, what) + " " + guid + " " + std::to_string(version) + " " +
        std::to_string(change) + " " + (durable ? "1" : "0"));
}

bool ok(const CZoError& e) { return !e.IsError(); }

[[noreturn]] void fail(const char* what, const CZoError& e) {
    fprintf(stderr, "%s failed: %s\n", what, e.AsString().c_str());
    _exit(2);
}

std::vector<Section> sectionsOf(const Content& c) {
    std::vector<Section> out;
    for (const auto& s : c) out.push_back(dctest::sectionOver(s.first, 0, s.second));
    return out;
}

struct Run {
    DiskCache& cache;
    DiskCacheContext& ctx;
    const Layout& layout;
    unsigned seed;
};

// The synced first version of guid, reported: the base of a write or replace.
void createBase(Run& r, const std::string& guid) {
    const Content c = contentOf(guid, 1, kCreate);
    report('B', guid, 1, kCreate, true);
    CZoError e = r.cache.createSegment(r.ctx, guid, sectionsOf(c), true, false, false);
    if (!ok(e)) fail("base create", e);
    report('A', guid, 1, kCreate, true);
}

// Version of guid made by change, written synced or followed by syncSegment.
// The sections the write carries: the changed one only.
bool change(Run& r, const std::string& guid, int version, Change how, bool synced) {
    const Content c = contentOf(guid, version, how);
    // Begun as durable when the write itself is synced: a write then synced is
    // an unsynced one until its sync returns.
    report('B', guid, version, how, synced || how == kReplace);
    CZoError e;
    if (how == kReplace) {
        e = r.cache.replaceSegment(r.ctx, guid, sectionsOf(c));
    } else if (how == kInPlace) {
        e = r.cache.writeSections(r.ctx, guid, {dctest::sectionOver(0, 0, c.at(0))}, synced,
                                  FORCE_DISK_LOC_NONE);
    } else {
        const std::string tail = grownTail(guid, version);
        e = r.cache.writeSections(r.ctx, guid,
                                  {dctest::sectionOver(2, 0, tail, c.at(2).size() - tail.size())},
                                  synced, FORCE_DISK_LOC_NONE);
    }
    if (ok(e) && (!synced || how == kReplace)) e = r.cache.syncSegment(r.ctx, guid);
    if (!ok(e)) return false;
    report('A', guid, version, how, true);
    return true;
}

std::string guid(const std::string& kind, int n) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%s%04d", kind.c_str(), n);
    std::string g = buf;
    g.resize(40, 'x');
    return g;
}

typedef std::function<void(Run&)> Case;

void createMany(Run& r, const char* kind, int n, bool sync, bool thenSync) {
    for (int i = 0; i < n; ++i) {
        const std::string g = guid(kind, i);
        const Content c = contentOf(g, 1, kCreate);
        const bool durable = sync || thenSync;
        report('B', g, 1, kCreate, durable);
        CZoError e = r.cache.createSegment(r.ctx, g, sectionsOf(c), sync, false, false);
        if (ok(e) && thenSync) e = r.cache.syncSegment(r.ctx, g);
        if (!ok(e)) fail("create", e);
        report('A', g, 1, kCreate, durable);
    }
}

void changeOne(Run& r, Change how, bool synced) {
    const std::string g = guid("chg", 0);
    createBase(r, g);
    if (!change(r, g, 2, how, synced)) fail("change", CZoError::Success());
}

// A new synced base of this kind, copied by markDirty to the non-prunable tree
// and synced there; reported pinned.
std::string pinOne(Run& r, const char* kind) {
    const std::string g = guid(kind, 0);
    createBase(r, g);
    CZoError e = r.cache.markDirty(r.ctx, g, false);
    if (ok(e)) e = r.cache.syncSegment(r.ctx, g);
    if (!ok(e)) fail("markDirty", e);
    say("P " + g);
    return g;
}

// Several writers at once until the cut: synced and unsynced creates, and
// segments created synced, then changed three times by writes in place,
// growths or replaces, each synced or followed by a sync. only, when not 0,
// keeps to changes of that kind.
void writers(Run& r, int only) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&r, t, only] {
            // Each thread its own context: a create sets its vol.
            DiskCacheContext ctx = r.ctx;
            Run mine{r.cache, ctx, r.layout, r.seed};
            Run& r2 = mine;
            std::mt19937 rng(r.seed * 31 + t);
            for (int i = 0;; ++i) {
                const std::string tag = "t" + std::to_string(t);
                switch (only != 0 ? 2 : rng() % 5) {
                    case 0:
                    case 1: {
                        const bool sync = rng() % 2 == 0;
                        const std::string g = guid(tag + (sync ? "s" : "u"), i);
                        report('B', g, 1, kCreate, sync);
                        if (ok(r2.cache.createSegment(ctx, g, sectionsOf(contentOf(g, 1, kCreate)),
                                                      sync, false, false)))
                            report('A', g, 1, kCreate, sync);
                        break;
                    }
                    default: {
                        const Change how = only != 0    ? static_cast<Change>(only)
                                           : i % 3 == 0 ? kReplace
                                           : i % 3 == 1 ? kGrow
                                                        : kInPlace;
                        const std::string g = guid(tag + "c" + std::to_string(how), i);
                        createBase(r2, g);
                        for (int v = 2; v < 5; ++v) (void)change(r2, g, v, how, rng() % 2 == 0);
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) th.detach();  // until the cut
}

std::mutex g_migrationLock;

const std::map<std::string, Case>& cases() {
    static const std::map<std::string, Case> table = {
        {"syncedCreate", [](Run& r) { createMany(r, "sc", 10, true, false); }},
        {"createThenSync", [](Run& r) { createMany(r, "cs", 10, false, true); }},
        {"unsyncedCreates", [](Run& r) { createMany(r, "uc", 30, false, false); }},
        {"writeInPlaceSynced", [](Run& r) { changeOne(r, kInPlace, true); }},
        {"writeInPlaceThenSynced", [](Run& r) { changeOne(r, kInPlace, false); }},
        {"writeGrowSynced", [](Run& r) { changeOne(r, kGrow, true); }},
        {"writeGrowThenSynced", [](Run& r) { changeOne(r, kGrow, false); }},
        {"replaceThenSync", [](Run& r) { changeOne(r, kReplace, false); }},
        {"markDirtyCopyThenSync", [](Run& r) { pinOne(r, "md"); }},
        {"moveToPrunableThenSync",
         [](Run& r) {
             const std::string g = pinOne(r, "mp");
             CZoError e = r.cache.moveToPrunable(r.ctx, g);
             if (ok(e)) e = r.cache.syncSegment(r.ctx, g);
             if (!ok(e)) fail("moveToPrunable", e);
             say("U " + g);
         }},
        {"addVolume",
         [](Run& r) {
             createMany(r, "av", 2, true, false);
             if (r.cache.addVolume(r.layout.vol3) != 0) fail("addVolume", CZoError::Success());
             say("V add " + r.layout.vol3);
         }},
        {"removeVolume",
         [](Run& r) {
             if (r.cache.removeVolume(r.layout.vol2) != 0)
                 fail("removeVolume", CZoError::Success());
             say("V remove " + r.layout.vol2);
         }},
        {"migration",
         [](Run& r) {
             createMany(r, "mg", 150, false, false);
             // One sync for them all: each is then acknowledged as durable.
             for (int i = 0; i < 150; ++i) {
                 const std::string g = guid("mg", i);
                 if (!ok(r.cache.syncSegment(r.ctx, g))) fail("sync", CZoError::Success());
                 report('A', g, 1, kCreate, true);
             }
             if (r.cache.m_migrator.migrate(1, r.layout.vol1, r.layout.moved) != 0)
                 fail("migrate", CZoError::Success());
             say("M");
         }},
        {"writers", [](Run& r) { writers(r, 0); }},
        {"growingWriters", [](Run& r) { writers(r, kGrow); }},
        {"replacingWriters", [](Run& r) { writers(r, kReplace); }},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <case> <base> <seed>\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    auto it = cases().find(argv[1]);
    if (it == cases().end()) {
        fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    const Layout layout(argv[2]);
    g_ptrLogWriter.reset(new dctest::QuietLog);
    DiskCache cache(VOLUMES_PERSISTENT);
    CZoError e = cache.init(
        layout.root, layout.volumes(argv[1]), 95, 90, 98, 100000,
        [](int, const std::string&, const std::string&) {}, PRUNING_LRU);
    if (!ok(e)) fail("init", e);
    DiskCacheContext ctx = dctest::makeContext(kTree, kPinTree);
    ctx.useNonPrunableDir = true;
    ctx.moveOnWrite = false;
    if (!ok(cache.registerContext(ctx))) return 2;
    ctx.vol = 1;
    // Every segment on volume 1: the verifying cache reads through the same volume.
    Run run{cache, ctx, layout, static_cast<unsigned>(atoi(argv[3]))};
    say("READY");
    it->second(run);
    say("DONE");
    char c;
    while (::read(0, &c, 1) != 0) {
    }
    _exit(0);
}
