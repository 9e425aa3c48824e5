// dcache inspect: the layout of segment files as the cache's readers see it:
// header, sections in file order, bytes no section covers, and what is wrong.
// Runs on the main thread; reads each file once, changes nothing.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheTypes.h"
#include "json.h"
#include "readCommon.h"

namespace dcache {

namespace {

using ObjectStore::SectionDesc;
using ObjectStore::SegmentLayout;

struct InspectOptions {
    std::vector<std::string> files;
    bool json = false;
};

struct Inspected {
    std::string path;
    int err = 0;  // the file could not be read: layout is not set
    SegmentLayout layout;
};

// Reads one file's layout. A FIFO or device is refused before it is opened:
// opening it could block or consume what another process wrote.
Inspected inspectOne(const std::string& path) {
    Inspected result;
    result.path = path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        result.err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        result.err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        result.err = EINVAL;
    } else {
        result.err = ObjectStore::inspectSegmentFile(path, result.layout);
    }
    return result;
}

std::string describeError(const Inspected& r) {
    if (r.err == EINVAL) return r.path + ": not a regular file";
    return pathError(r.path, r.err);
}

// The data of a section starts right after its descriptor.
uint64_t dataOffset(const ObjectStore::SectionLayout& s) {
    return s.descOffset + sizeof(SectionDesc);
}

void printSections(const SegmentLayout& layout) {
    if (layout.sections.empty()) {
        printf("  sections: none\n");
        return;
    }
    printf("  sections (file order):\n");
    TextTable table({true, true, true, true, true, true});
    table.addRow({"slot", "type", "sub", "descriptor", "data", "length"});
    for (const auto& s : layout.sections) {
        if (!s.descriptorRead) {
            // Not whole in the file: only where the slot points is known.
            table.addRow(
                {std::to_string(s.slot), "-", "-", std::to_string(s.descOffset), "-", "-"});
            continue;
        }
        table.addRow({std::to_string(s.slot), std::to_string(s.type), std::to_string(s.sub),
                      std::to_string(s.descOffset), std::to_string(dataOffset(s)),
                      std::to_string(s.len)});
    }
    table.print(stdout, "    ");
}

void printText(const Inspected& r) {
    const SegmentLayout& l = r.layout;
    printf("%s\n", r.path.c_str());
    printf("  size: %" PRIu64 " bytes (%s)\n", l.fileSize, bytesText(l.fileSize).c_str());
    if (l.headerRead) {
        printf("  magic: 0x%04x %s\n", l.magic,
               l.magic == ObjectStore::DISK_CACHE_MAGIC ? "ok" : "wrong");
        printf("  version: 0x%04x %s\n", l.version,
               l.version == ObjectStore::DISK_CACHE_VERSION ? "ok" : "wrong");
        printSections(l);
        for (const auto& range : l.unreferenced) {
            printf("  unreferenced: %" PRIu64 " bytes at %" PRIu64 "\n", range.length,
                   range.offset);
        }
    } else {
        printf("  header: not whole in the file\n");
    }
    if (l.healthy()) {
        printf("  healthy\n");
        return;
    }
    printf("  damaged:\n");
    for (const auto& f : l.findings) {
        printf("    %s: %s\n", ObjectStore::segmentDamageName(f.kind), f.detail.c_str());
    }
}

void writeLayoutJson(JsonWriter& json, const SegmentLayout& l) {
    json.field("size", l.fileSize);
    json.field("headerRead", l.headerRead);
    if (l.headerRead) {
        json.field("magic", static_cast<unsigned>(l.magic));
        json.field("magicOk", l.magic == ObjectStore::DISK_CACHE_MAGIC);
        json.field("version", static_cast<unsigned>(l.version));
        json.field("versionOk", l.version == ObjectStore::DISK_CACHE_VERSION);
    }
    json.key("sections");
    json.beginArray();
    for (const auto& s : l.sections) {
        json.beginObject();
        json.field("slot", s.slot);
        json.field("descriptorOffset", s.descOffset);
        json.field("descriptorRead", s.descriptorRead);
        if (s.descriptorRead) {
            json.field("type", static_cast<int>(s.type));
            json.field("sub", static_cast<int>(s.sub));
            json.field("dataOffset", dataOffset(s));
            json.field("length", s.len);
        }
        json.endObject();
    }
    json.endArray();
    json.key("unreferenced");
    json.beginArray();
    for (const auto& range : l.unreferenced) {
        json.beginObject();
        json.field("offset", range.offset);
        json.field("length", range.length);
        json.endObject();
    }
    json.endArray();
    json.key("findings");
    json.beginArray();
    for (const auto& f : l.findings) {
        json.beginObject();
        json.field("kind", ObjectStore::segmentDamageName(f.kind));
        json.field("slot", f.slot);
        json.field("detail", f.detail);
        json.endObject();
    }
    json.endArray();
    json.field("healthy", l.healthy());
}

void writeJson(const std::vector<Inspected>& results) {
    JsonWriter json(stdout);
    json.beginObject();
    json.key("files");
    json.beginArray();
    for (const Inspected& r : results) {
        json.beginObject();
        json.field("path", r.path);
        if (r.err != 0) {
            json.field("error", describeError(r));
            json.field("errno", r.err);
        } else {
            writeLayoutJson(json, r.layout);
        }
        json.endObject();
    }
    json.endArray();
    json.endObject();
    json.finish();
}

int runInspect(const InspectOptions& options) {
    std::vector<Inspected> results;
    bool damaged = false;
    bool unreadable = false;
    for (const std::string& path : options.files) {
        results.push_back(inspectOne(path));
        const Inspected& r = results.back();
        if (r.err != 0) {
            unreadable = true;
            printError(describeError(r));
            continue;
        }
        if (!r.layout.healthy()) damaged = true;
        if (!options.json) {
            if (results.size() > 1) printf("\n");
            printText(r);
        }
    }
    if (options.json) writeJson(results);
    fflush(stdout);
    return unreadable ? kExitCannotRun : damaged ? 1 : 0;
}

}  // namespace

void addInspectCommand(CLI::App& app, int* status) {
    auto options = std::make_shared<InspectOptions>();
    CLI::App* cmd = app.add_subcommand(
        "inspect",
        "Show segment files as the cache reads them: header, sections in file order, bytes no "
        "section covers, and any damage.");
    cmd->add_option("FILE", options->files, "segment files to inspect")->required();
    cmd->add_flag("--json", options->json, "write the report as one JSON document");
    cmd->footer(
        "Exit status: 0 every file is healthy, 1 a file is damaged, 2 a file could not be read "
        "(the others are still reported) or the arguments are wrong.\n");
    cmd->callback([options, status] { *status = runInspect(*options); });
}

}  // namespace dcache
