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

// Parsing fills one InspectOptions, and runInspect turns each of its paths into an Inspected
// through inspectOne, in the order given. Text reports are printed file by file as the results
// come; the JSON report waits until every file has been read and is then written once from the
// kept results. An Inspected holds either an error or a layout, so code that takes one must look
// at err before it uses layout. The same two facts, err and healthy(), decide the exit status.
struct InspectOptions {
    std::vector<std::string> files;
    bool json = false;
};

// err is an errno value, and 0 means that layout was filled in. path stays as typed, so messages
// and JSON name the file the way the user did.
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
    // stat follows symbolic links: a link to a segment file is inspected like the file itself, and
    // a link to a directory ends as EISDIR.
    if (stat(path.c_str(), &st) != 0) {
        result.err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        result.err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        // describeError gives this value its own wording, so the two have to change together.
        result.err = EINVAL;
    } else {
        result.err = ObjectStore::inspectSegmentFile(path, result.layout);
    }
    return result;
}

// The system's text for EINVAL, "Invalid argument", would not tell the user that the path names a
// FIFO, socket or device. Other values get the wording of pathError.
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
    // Six columns: the header row and both kinds of section row below supply six cells each, with
    // dashes for what is not known. A new column has to be added in all of these places.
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

// Expects r.err to be 0; runInspect skips files that could not be read. Without a whole header,
// the magic, version, sections and unreferenced ranges are left out, and only the size and the
// verdict with its findings remain.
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
        // These ranges stand above the verdict and not in the damage list, because a gap alone
        // does not make a file damaged.
        for (const auto& range : l.unreferenced) {
            printf("  unreferenced: %" PRIu64 " bytes at %" PRIu64 "\n", range.length,
                   range.offset);
        }
    } else {
        printf("  header: not whole in the file\n");
    }
    // The same call decides the JSON "healthy" field and exit status 1, so the three cannot
    // disagree.
    if (l.healthy()) {
        printf("  healthy\n");
        return;
    }
    printf("  damaged:\n");
    for (const auto& f : l.findings) {
        printf("    %s: %s\n", ObjectStore::segmentDamageName(f.kind), f.detail.c_str());
    }
}

Json findingsJson(const std::vector<ObjectStore::SegmentFinding>& findings) {
    Json list = Json::array();
    for (const auto& f : findings) {
        Json finding = {{"kind", ObjectStore::segmentDamageName(f.kind)}, {"slot", f.slot}};
        // Goes through putText because a detail that is not valid UTF-8 would make a strict dump
        // throw; such a detail also gets a "detail_hex" key.
        putText(finding, "detail", f.detail);
        list.push_back(finding);
    }
    return list;
}

// What could not be read is left out, not written as 0 or null: magic and version without a whole
// header, type, sub, data_offset and length without a whole descriptor. A script has to look at
// header_read and descriptor_read before it uses those keys.
void putLayout(Json& file, const SegmentLayout& l) {
    file["size"] = l.fileSize;
    file["header_read"] = l.headerRead;
    if (l.headerRead) {
        file["magic"] = l.magic;
        file["magic_ok"] = l.magic == ObjectStore::DISK_CACHE_MAGIC;
        file["version"] = l.version;
        file["version_ok"] = l.version == ObjectStore::DISK_CACHE_VERSION;
    }
    // Starting from Json::array() makes a file without sections give []; a default-constructed
    // Json would be written as null.
    Json sections = Json::array();
    for (const auto& s : l.sections) {
        Json section = {{"slot", s.slot},
                        {"descriptor_offset", s.descOffset},
                        {"descriptor_read", s.descriptorRead}};
        if (s.descriptorRead) {
            section["type"] = s.type;
            section["sub"] = s.sub;
            section["data_offset"] = dataOffset(s);
            section["length"] = s.len;
        }
        sections.push_back(section);
    }
    file["sections"] = sections;
    Json unreferenced = Json::array();
    for (const auto& range : l.unreferenced)
        unreferenced.push_back({{"offset", range.offset}, {"length", range.length}});
    file["unreferenced"] = unreferenced;
    file["findings"] = findingsJson(l.findings);
    file["healthy"] = l.healthy();
}

// A file that could not be read keeps its place in the list, with path, error and errno but no
// layout keys. The array therefore has one entry per argument, in order, and a path given twice
// appears twice.
void writeJson(const std::vector<Inspected>& results) {
    Json files = Json::array();
    for (const Inspected& r : results) {
        Json file = Json::object();
        putText(file, "path", r.path);
        if (r.err != 0) {
            putText(file, "error", describeError(r));
            file["errno"] = r.err;
        } else {
            putLayout(file, r.layout);
        }
        files.push_back(file);
    }
    printJson(stdout, Json{{"files", files}});
}

int runInspect(const InspectOptions& options) {
    std::vector<Inspected> results;
    bool damaged = false;
    bool unreadable = false;
    for (const std::string& path : options.files) {
        results.push_back(inspectOne(path));
        // This reference is good only until the next push_back, which may move the elements, so it
        // must not be kept beyond this pass of the loop.
        const Inspected& r = results.back();
        if (r.err != 0) {
            unreadable = true;
            // Errors go to stderr in both modes, so standard output holds nothing but the report.
            printError(describeError(r));
            continue;
        }
        if (!r.layout.healthy()) damaged = true;
        if (!options.json) {
            // results also counts files that failed: with a missing first file and a good second
            // one, size() is 2 and the blank line is still printed before the second report.
            if (results.size() > 1) printf("\n");
            printText(r);
        }
    }
    if (options.json) writeJson(results);
    fflush(stdout);
    // Unreadable outranks damaged: one damaged file and one missing file set both flags, and the
    // status is 2, not 1.
    return unreadable ? kExitCannotRun : damaged ? 1 : 0;
}

}  // namespace

// CLI11 writes into options while it parses, which is after this function has returned; the
// callback's copy of the shared_ptr keeps the object alive until then. status is a plain pointer,
// so what it points to must outlive the parse.
void addInspectCommand(CLI::App& app, int* status) {
    auto options = std::make_shared<InspectOptions>();
    CLI::App* cmd = app.add_subcommand("inspect", "Show segment files as the cache reads them");
    // A vector option takes several values, and required() refuses an empty list, so runInspect
    // has at least one path to work on.
    cmd->add_option("FILE", options->files, "segment files to inspect")->required()->type_name("");
    cmd->add_flag("--json", options->json, "write the report as one JSON document");
    cmd->footer(
        "Shows each file's size, the header's magic and version, the sections in file\n"
        "order (slot, type, sub, descriptor and data offsets, length), byte ranges no\n"
        "section covers (not damage: readers never look at them) and each kind of\n"
        "damage found. Reads each file once and changes nothing.\n"
        "\n"
        "Exit status: 0 every file is healthy, 1 a file is damaged, 2 a file could not\n"
        "be read (the others are still reported) or the arguments are wrong.\n");
    cmd->callback([options, status] { *status = runInspect(*options); });
}

}  // namespace dcache
