// dcache find: every file of one guid in a cache root (each top-level tree and
// the recycle directory of every volume, both sides of a migration in
// progress, and the temporaries a replace or a copy left), which of them a read
// would use, and each one's header. Main thread only; reads, never writes.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheRootLock.h"
#include "diskcache/diskcacheTypes.h"
#include "json.h"
#include "readCommon.h"

namespace dcache {

namespace {

using ObjectStore::SegmentLayout;

struct FindOptions {
    std::string root;
    std::string guid;
    std::string dir;             // --dir: the context a read is asked about
    std::string nonprunableDir;  // --nonprunable-dir: that context's nonprunable tree
    bool json = false;
};

// What a file of the guid is.
enum class Kind {
    Segment,      // the segment's own file under a top-level directory
    Recycled,     // in the recycle directory: deleted, awaiting removal
    ReplaceTemp,  // "<guid>.temp": the new file of a replace, never renamed
    CopyTemp,     // "<name>.copy.XXXXXX": a copy (a pin, a migration) never renamed
    NotRegular,   // something at the segment's name that is no file: no read uses it
};

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Segment:
            return "segment";
        case Kind::Recycled:
            return "recycled";
        case Kind::ReplaceTemp:
            return "replace-temp";
        case Kind::CopyTemp:
            return "copy-temp";
        case Kind::NotRegular:
            return "not-regular";
    }
    return "unknown";
}

const char* kindText(Kind kind) {
    switch (kind) {
        case Kind::Segment:
            return "segment";
        case Kind::Recycled:
            return "recycled (deleted, awaiting removal)";
        case Kind::ReplaceTemp:
            return "temporary of a replace (a leftover once no cache runs)";
        case Kind::CopyTemp:
            return "temporary of a copy (a leftover once no cache runs)";
        case Kind::NotRegular:
            return "not a regular file: no read uses it";
    }
    return "unknown";
}

struct Place {
    const CacheTree* tree = nullptr;
    std::string topDir;  // the top-level directory, or RECYCLE_DIR
    std::string path;
    Kind kind = Kind::Segment;
    uint64_t size = 0;
    int err = 0;  // the header could not be read
    SegmentLayout layout;
    std::vector<std::string> readBy;  // the contexts whose reads use this file
};

// Why the cache refuses guid, for the operator. The decision is the library's
// (isAcceptedGuid); this only names the likeliest reason.
std::string guidProblem(const std::string& guid) {
    if (guid.empty()) return "it is empty";
    if (guid == "." || guid == "..") return "it names a directory";
    if (guid.find('/') != std::string::npos) return "it holds a '/'";
    if (guid.size() > NAME_MAX) return "it is longer than a file name may be";
    if ((guid.size() >= 2 && guid.compare(0, 2, "..") == 0) ||
        (guid.size() >= 4 && guid.compare(2, 2, "..") == 0))
        return "a level of its hashed directories would be \"..\"";
    const auto endsWith = [&guid](const std::string& tail, size_t extra) {
        return guid.size() >= tail.size() + extra &&
               guid.compare(guid.size() - tail.size() - extra, tail.size(), tail) == 0;
    };
    if (endsWith(".temp", 0) || endsWith(".copy.", 6))
        return "it ends like one of the cache's own files (.temp, .copy.XXXXXX)";
    if (!ObjectStore::isAcceptedGuid(guid))
        return "the names the cache makes of it would be longer than a file name may be";
    return "";
}

// guid quoted for an error line: printable, and a long one cut short.
std::string quotedGuid(const std::string& guid) {
    const size_t kShown = 64;
    if (guid.size() <= kShown) return "\"" + printable(guid) + "\"";
    return "\"" + printable(guid.substr(0, kShown)) + "...\" (" + std::to_string(guid.size()) +
           " bytes)";
}

// The hashed directories of guid below a top-level directory: two characters
// a level, two levels, as the cache lays segments out ("01/23" for "0123abcd").
std::string hashedDir(const std::string& guid) {
    std::string dir;
    for (size_t at = 0; at < 4 && guid.size() - at >= 2; at += 2) {
        if (!dir.empty()) dir += '/';
        dir += guid.substr(at, 2);
    }
    return dir;
}

// Whether name is one of guid's files, and which: the guid itself, its
// ".temp", or a copy's temporary of either.
bool kindOfName(const std::string& guid, const std::string& name, bool recycle, Kind* kind) {
    if (name == guid) {
        *kind = recycle ? Kind::Recycled : Kind::Segment;
        return true;
    }
    if (name == guid + ".temp") {
        *kind = Kind::ReplaceTemp;
        return true;
    }
    std::string copied;
    if (!isCopyTemp(name, &copied) || (copied != guid && copied != guid + ".temp")) return false;
    *kind = Kind::CopyTemp;
    return true;
}

// guid's files in dir (a hashed directory, or a recycle directory).
void collect(const CacheTree& tree, const std::string& topDir, const std::string& dir,
             const std::string& guid, bool recycle, std::vector<Place>& places) {
    std::vector<std::string> names;
    const int e = listDirectory(dir, names);
    if (e != 0) {
        if (e != ENOENT && e != ENOTDIR) printError(pathError(dir, e));
        return;
    }
    for (const std::string& name : names) {
        Place place;
        if (!kindOfName(guid, name, recycle, &place.kind)) continue;
        place.tree = &tree;
        place.topDir = topDir;
        place.path = dir + "/" + name;
        struct stat st;
        if (stat(place.path.c_str(), &st) != 0) {
            place.err = errno;
        } else if (!S_ISREG(st.st_mode)) {
            place.kind = Kind::NotRegular;
        } else {
            place.size = static_cast<uint64_t>(st.st_size);
            place.err = ObjectStore::inspectSegmentFile(place.path, place.layout);
        }
        places.push_back(std::move(place));
    }
}

// Every file of guid below one tree: in each top-level directory's hashed
// directories, and in the recycle directory.
void searchTree(const CacheTree& tree, const std::string& guid, std::vector<Place>& places) {
    std::vector<std::string> names;
    const int e = listDirectory(tree.path, names);
    if (e != 0) {
        if (e != ENOENT) printError(pathError(tree.path, e));
        return;
    }
    const std::string hashed = hashedDir(guid);
    for (const std::string& name : names) {
        if (name == ObjectStore::RECYCLE_DIR) {
            collect(tree, name, tree.path + "/" + name, guid, true, places);
            continue;
        }
        const std::string dir = tree.path + "/" + name + (hashed.empty() ? "" : "/" + hashed);
        collect(tree, name, dir, guid, false, places);
    }
}

// The segment file a read through a context (dir, nonprunable tree) on volume
// vol uses: the context's nonprunable copy when there is one, else its own
// file; on a migrating volume the destination's before the source's.
Place* readTarget(std::vector<Place>& places, ObjectStore::VolIndex vol, const std::string& dir,
                  const std::string& nonprunableDir) {
    for (const std::string& top : {nonprunableDir, dir}) {
        if (top.empty()) continue;
        // places holds the trees in the order reads look at them.
        for (Place& p : places) {
            if (p.tree->index == vol && p.topDir == top && p.kind == Kind::Segment && p.err == 0)
                return &p;
        }
    }
    return nullptr;
}

std::string contextText(const std::string& dir, const std::string& nonprunableDir) {
    return nonprunableDir.empty() ? dir : dir + " (nonprunable " + nonprunableDir + ")";
}

// Marks the file each context's read would use on each volume. With --dir the
// one context asked about; else every top-level directory found, each taken as
// a context's own tree without a nonprunable one.
void markReads(std::vector<Place>& places, const FindOptions& options) {
    std::vector<std::pair<ObjectStore::VolIndex, std::string>> contexts;
    for (const Place& p : places) {
        if (p.kind != Kind::Segment) continue;
        const std::string dir = options.dir.empty() ? p.topDir : options.dir;
        const auto key = std::make_pair(p.tree->index, dir);
        bool seen = false;
        for (const auto& c : contexts) seen = seen || c == key;
        if (!seen) contexts.push_back(key);
    }
    for (const auto& c : contexts) {
        Place* target = readTarget(places, c.first, c.second, options.nonprunableDir);
        if (target != nullptr)
            target->readBy.push_back(contextText(c.second, options.nonprunableDir));
    }
}

std::string sideText(const CacheTree& tree) {
    if (!tree.migrating) return "volume " + std::to_string(tree.index);
    return "volume " + std::to_string(tree.index) +
           (tree.destination ? ", migration destination" : ", migration source");
}

std::string headerText(const Place& p) {
    if (p.kind == Kind::NotRegular) return "";
    if (p.err != 0) return ", " + std::string(strerror(p.err));
    const SegmentLayout& l = p.layout;
    std::string text = ", " + std::to_string(p.size) + " bytes";
    std::string types;
    for (const auto& s : l.sections) {
        if (!s.descriptorRead) continue;
        types += (types.empty() ? "" : ", ") + std::to_string(s.type) + ":" + std::to_string(s.len);
    }
    text += ", " + std::to_string(l.sections.size()) + " sections" +
            (types.empty() ? "" : " (type:bytes " + types + ")");
    if (l.healthy()) return text + ", healthy";
    std::string kinds;
    for (const auto& f : l.findings)
        kinds += (kinds.empty() ? "" : ", ") + std::string(ObjectStore::segmentDamageName(f.kind));
    return text + ", damaged: " + kinds;
}

void printText(const FindOptions& options, const std::vector<Place>& places,
               const ObjectStore::RootLockHolder& holder) {
    printf("guid %s in %s: %zu %s\n", printable(options.guid).c_str(),
           printable(options.root).c_str(), places.size(), places.size() == 1 ? "file" : "files");
    if (holder.held)
        printf("%s; what is on disk may change while it is read\n",
               rootInUse(options.root, holder).c_str());
    const CacheTree* last = nullptr;
    for (const Place& p : places) {
        if (p.tree != last) {
            printf("%s (%s):\n", sideText(*p.tree).c_str(), printable(p.tree->path).c_str());
            last = p.tree;
        }
        printf("  %s: %s%s\n", printable(p.path).c_str(), kindText(p.kind), headerText(p).c_str());
        for (const std::string& context : p.readBy)
            printf("    a read through context %s uses this file\n", printable(context).c_str());
    }
    bool anyRead = false;
    for (const Place& p : places) anyRead = anyRead || !p.readBy.empty();
    if (!places.empty() && !anyRead)
        printf("no read through %s uses any of them\n",
               options.dir.empty()
                   ? "a context"
                   : ("context " + printable(contextText(options.dir, options.nonprunableDir)))
                         .c_str());
}

void writeJson(const FindOptions& options, const std::vector<Place>& places,
               const ObjectStore::RootLockHolder& holder, int probed) {
    Json doc = Json::object();
    putText(doc, "guid", options.guid);
    putText(doc, "root", options.root);
    if (probed == 0) {
        doc["in_use"] = holder.held;
    } else {
        doc["in_use"] = nullptr;
    }
    Json list = Json::array();
    for (const Place& p : places) {
        Json place = {{"volume", p.tree->index}};
        putText(place, "volume_path", p.tree->path);
        place["side"] = !p.tree->migrating    ? "volume"
                        : p.tree->destination ? "migration_destination"
                                              : "migration_source";
        putText(place, "tree", p.topDir);
        putText(place, "path", p.path);
        place["kind"] = kindName(p.kind);
        Json readBy = Json::array();
        for (const std::string& context : p.readBy)
            readBy.push_back(textObject("context", context));
        place["read_by"] = readBy;
        if (p.err != 0) {
            place["error"] = strerror(p.err);
            place["errno"] = p.err;
        } else if (p.kind != Kind::NotRegular) {
            const SegmentLayout& l = p.layout;
            place["size"] = p.size;
            place["healthy"] = l.healthy();
            Json sections = Json::array();
            for (const auto& s : l.sections) {
                Json section = {{"slot", s.slot}};
                if (s.descriptorRead) {
                    section["type"] = s.type;
                    section["sub"] = s.sub;
                    section["length"] = s.len;
                }
                sections.push_back(section);
            }
            place["sections"] = sections;
            Json findings = Json::array();
            for (const auto& f : l.findings)
                findings.push_back(ObjectStore::segmentDamageName(f.kind));
            place["findings"] = findings;
        }
        list.push_back(place);
    }
    doc["places"] = list;
    printJson(stdout, doc);
}

int runFind(const FindOptions& options) {
    const std::string problem = guidProblem(options.guid);
    if (!problem.empty())
        return failRun("invalid guid " + quotedGuid(options.guid) + ": " + problem +
                       "; the cache refuses it, so no segment has it");
    ObjectStore::VolumeInfoContents info;
    std::string message;
    if (readCacheRoot(options.root, info, &message) != 0) return failRun(message);
    ObjectStore::MigrateRecord record;
    const int m = ObjectStore::readMigrateRecord(options.root, record);
    const std::vector<CacheTree> trees = cacheTrees(info, m == 0 ? &record : nullptr);
    std::vector<Place> places;
    for (const CacheTree& tree : trees) searchTree(tree, options.guid, places);
    markReads(places, options);
    ObjectStore::RootLockHolder holder;
    const int probed = ObjectStore::probeRootLock(options.root, holder);
    if (options.json) {
        writeJson(options, places, holder, probed);
    } else {
        printText(options, places, holder);
    }
    fflush(stdout);
    return places.empty() ? 1 : 0;
}

}  // namespace

void addFindCommand(CLI::App& app, int* status) {
    auto options = std::make_shared<FindOptions>();
    CLI::App* cmd =
        app.add_subcommand("find", "Show every file of a segment and which a read uses");
    cmd->add_option("ROOT", options->root, "the cache root: the directory holding volume_info")
        ->required()
        ->type_name("");
    cmd->add_option("GUID", options->guid, "the segment's guid")->required()->type_name("");
    cmd->add_option("--dir", options->dir, "the top-level directory of the context a read uses")
        ->type_name("NAME");
    CLI::Option* dir = cmd->get_option("--dir");
    cmd->add_option("--nonprunable-dir", options->nonprunableDir, "that context's nonprunable tree")
        ->type_name("NAME")
        ->needs(dir);
    cmd->add_flag("--json", options->json, "write the report as one JSON document");
    cmd->footer(
        "Looks for GUID on every volume volume_info lists, and on both sides of a\n"
        "migration in progress: under each top-level directory (the segment, the\n"
        "temporary of a replace, the temporary of a copy), and in each recycle\n"
        "directory. For each file it shows its size, its sections and whether the\n"
        "cache's readers read it whole, and which file a read would use: with --dir,\n"
        "a read through that context (its nonprunable copy first, with\n"
        "--nonprunable-dir); else through a context of each top-level directory\n"
        "found. A read looks on the context's volume only, and on a migrating volume\n"
        "at the destination first. A guid the cache refuses (one with a '/', a \"..\"\n"
        "level, the cache's own .temp or .copy. ending, or too long) is an error.\n"
        "Only reads.\n"
        "\n"
        "Exit status: 0 GUID has a file in the cache, 1 it has none, 2 the guid is\n"
        "refused, ROOT is missing or not a cache root, or the arguments are wrong.\n");
    cmd->callback([options, status] { *status = runFind(*options); });
}

}  // namespace dcache
