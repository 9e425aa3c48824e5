// dcache config: each value the cache reads from its registry, as a cache
// started with this environment would see it now: the value in force, where
// it comes from (the registry file, or the default), the default and the unit.
// Main thread only; reads the registry file once and changes nothing.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "platform/kxPlatformInfo.h"
#include "readCommon.h"
#include "support/config.h"

namespace dcache {

namespace {

const char* const kFileVariable = "DISKCACHE_REGISTRY_FILE";

struct ConfigOptions {
    std::string file;  // --file: read this file instead of the one the environment names
    bool json = false;
};

struct Setting {
    const ObjectStore::RegistryKeyInfo* key = nullptr;
    bool fromFile = false;  // the file sets it, to a value that parses
    std::string fileText;   // what the file holds for it, as the cache reads it
    std::string problem;    // why the file's text is not used
    unsigned long value = 0;
    bool numeric = true;  // a number: value holds the one in force; else text does
    std::string text;     // the value in force as text
};

// Whether text is one the cache takes for key; *problem says why not.
bool readsAs(const ObjectStore::RegistryKeyInfo& key, const std::string& text,
             unsigned long* number, std::string* problem) {
    switch (key.kind) {
        case ObjectStore::RegistryKeyKind::Number:
            if (ObjectStore::parseRegistryNumber(text.c_str(), *number)) return true;
            *problem = std::string("is not a whole number of ") + key.unit;
            return false;
        case ObjectStore::RegistryKeyKind::Mode: {
            unsigned mode = 0;
            if (ObjectStore::parseRegistryMode(text.c_str(), mode)) return true;
            *problem = "is not a file mode in octal (0644, say)";
            return false;
        }
        case ObjectStore::RegistryKeyKind::Text:
            return true;
    }
    return true;
}

// The values in force, each read as the cache reads it: a number from at most
// 31 characters (its buffer), text and modes through the registry's own text
// lookup.
std::vector<Setting> readSettings(const KXRegistryFile& file) {
    std::vector<Setting> settings;
    for (const ObjectStore::RegistryKeyInfo& key : ObjectStore::registryKeys()) {
        Setting s;
        s.key = &key;
        s.numeric = key.kind == ObjectStore::RegistryKeyKind::Number;
        bool found = false;
        if (s.numeric) {
            KXPlatformInfo info;
            char buffer[32] = {0};
            uint32_t size = sizeof(buffer);
            found = info.getRegValue(ObjectStore::DISK_CACHE_REG_SECTION, key.name, &size, buffer,
                                     nullptr);
            s.fileText = buffer;
        } else {
            const std::string kAbsent("\n");  // no text the registry gives back
            s.fileText = ObjectStore::getRegistryText(key.name, kAbsent);
            found = s.fileText != kAbsent;
        }
        std::string problem;
        if (found && readsAs(key, s.fileText, &s.value, &problem)) {
            s.fromFile = true;
            s.text = s.fileText;
        } else if (found) {
            s.problem =
                "\"" + s.fileText + "\" in " + file.path + " " + problem + ": the default applies";
        }
        if (!s.fromFile) {
            s.text = key.defaultValue;
            if (s.numeric) (void)ObjectStore::parseRegistryNumber(key.defaultValue, s.value);
        }
        settings.push_back(s);
    }
    return settings;
}

// The keys of the cache's section in the file that the cache does not read.
std::vector<std::string> unknownKeys(const KXRegistryFile& file) {
    std::vector<std::string> unknown;
    for (const KXRegistryFile::Entry& entry : file.entries) {
        if (entry.section != ObjectStore::DISK_CACHE_REG_SECTION) continue;
        bool known = false;
        for (const ObjectStore::RegistryKeyInfo& key : ObjectStore::registryKeys())
            known = known || entry.key == key.name;
        if (!known) unknown.push_back(entry.key);
    }
    return unknown;
}

std::string valueText(const Setting& s) { return s.numeric ? std::to_string(s.value) : s.text; }

std::string fileLine(const KXRegistryFile& file) {
    if (file.path.empty())
        return std::string("registry file: none (") + kFileVariable +
               " is not set): every value is its default";
    if (file.error != 0)
        return "registry file: " + pathError(file.path, file.error) +
               ": it cannot be read, every value is its default";
    return "registry file: " + file.path;
}

void printText(const KXRegistryFile& file, const std::vector<Setting>& settings,
               const std::vector<std::string>& unknown) {
    printf("%s\n", printable(fileLine(file)).c_str());
    printf("section: [%s]\n\n", ObjectStore::DISK_CACHE_REG_SECTION);
    TextTable table({false, false, false, false, false, false});
    table.addRow({"key", "value", "unit", "source", "default", "meaning"});
    for (const Setting& s : settings) {
        table.addRow({s.key->name, valueText(s), s.key->unit, s.fromFile ? "file" : "default",
                      s.key->defaultValue, s.key->meaning});
    }
    table.print(stdout, "");
    for (const Setting& s : settings)
        if (!s.problem.empty()) printf("%s: %s\n", s.key->name, printable(s.problem).c_str());
    for (const std::string& key : unknown)
        printf("%s: not a key the cache reads; it is ignored\n", printable(key).c_str());
}

void writeJson(const KXRegistryFile& file, const std::vector<Setting>& settings,
               const std::vector<std::string>& unknown) {
    Json doc = Json::object();
    if (file.path.empty()) {
        doc["file"] = nullptr;
    } else {
        putText(doc, "file", file.path);
        if (file.error != 0) {
            putText(doc, "file_error", pathError(file.path, file.error));
            doc["file_errno"] = file.error;
        }
    }
    doc["section"] = ObjectStore::DISK_CACHE_REG_SECTION;
    Json values = Json::array();
    for (const Setting& s : settings) {
        Json value = {{"key", s.key->name}};
        if (s.numeric) {
            value["value"] = static_cast<uint64_t>(s.value);
        } else {
            putText(value, "value", s.text);
        }
        value["unit"] = s.key->unit;
        value["source"] = s.fromFile ? "file" : "default";
        value["default"] = s.key->defaultValue;
        value["meaning"] = s.key->meaning;
        if (!s.problem.empty()) {
            putText(value, "file_text", s.fileText);
            putText(value, "problem", s.problem);
        }
        values.push_back(value);
    }
    doc["values"] = values;
    Json ignored = Json::array();
    for (const std::string& key : unknown) ignored.push_back(textObject("key", key));
    doc["unknown_keys"] = ignored;
    printJson(stdout, doc);
}

int runConfig(const ConfigOptions& options) {
    // The registry reads the file the variable names at its first use.
    if (!options.file.empty()) setenv(kFileVariable, options.file.c_str(), 1);
    KXPlatformInfo::fileGeneration();  // the first use: the file is read now
    const std::vector<Setting> settings = readSettings(KXPlatformInfo::fileState());
    const KXRegistryFile file = KXPlatformInfo::fileState();
    if (!options.file.empty() && file.error != 0) return failRun(pathError(file.path, file.error));
    const std::vector<std::string> unknown = unknownKeys(file);
    if (options.json) {
        writeJson(file, settings, unknown);
    } else {
        printText(file, settings, unknown);
    }
    fflush(stdout);
    bool problems = file.error != 0 || !unknown.empty();
    for (const Setting& s : settings) problems = problems || !s.problem.empty();
    return problems ? 1 : 0;
}

}  // namespace

void addConfigCommand(CLI::App& app, int* status) {
    auto options = std::make_shared<ConfigOptions>();
    CLI::App* cmd = app.add_subcommand("config", "Show each configuration value the cache reads");
    cmd->add_option("--file", options->file,
                    "read this registry file instead of the one DISKCACHE_REGISTRY_FILE names")
        ->type_name("FILE");
    cmd->add_flag("--json", options->json, "write the report as one JSON document");
    cmd->footer(
        std::string(
            "Shows each value of the registry section [~Tarn] as a cache started now with\n"
            "this environment would read it: the value in force, its source (the registry\n"
            "file, or the default when the file does not set it or its text is not a whole\n"
            "number), the default, the unit and what it sets. Keys of the section that the\n"
            "cache does not read are listed. A running cache reads the file again within\n"
            "about a second of a change.\n"
            "\n"
            "Exit status: 0 every value is read as written, 1 the file cannot be read or\n"
            "holds a value that is not a whole number or a key the cache does not read, 2\n"
            "the --file given cannot be read, or the arguments are wrong.\n"
            "\n") +
        kEnvironmentHelp);
    cmd->callback([options, status] { *status = runConfig(*options); });
}

}  // namespace dcache
