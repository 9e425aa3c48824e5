// The process configuration registry: text values by section and key. One
// registry per process, safe for any number of threads. On first use it loads
// the INI-style file named by the environment variable DISKCACHE_REGISTRY_FILE,
// when that is set ("[section]" lines, "key = value" lines, ';' or '#' comments),
// and reads it again when it changes (looked at no more than once a second, by
// a lookup).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

// What the registry last read from the file named by DISKCACHE_REGISTRY_FILE.
struct KXRegistryFile {
    // One "key = value" line of the file, under its "[section]".
    struct Entry {
        std::string section;  // the section the line stands in
        std::string key;      // the key, blanks trimmed
        std::string value;    // the text after '=', blanks trimmed
    };
    std::string path;            // "" when the variable is not set
    int error = 0;               // 0, or the errno of the last read (the values of the read
                                 // before it then stay in force)
    bool reread = false;         // false for the read at the registry's first use
    uint64_t generation = 0;     // changes with every read of the file, failed ones too
    std::vector<Entry> entries;  // the file's values, in (section, key) order
};

// The focus selects which view of the registry a lookup sees; this platform has
// one view, so every focus sees the same values.
struct KXPI_Focus {
    // The focus of the calling thread; always 0 here.
    static int getFocus();
};

// A view of the process registry; cheap to make, one per lookup. The registry behind it is
// shared and safe for any number of threads.
class KXPlatformInfo {
public:
    // The value types getRegValue reports.
    enum {
        REG_TYPE_STRING = 1  // text: the only type this registry holds
    };

    // A view with focus 0.
    KXPlatformInfo() : m_focus(0) {}
    // Selects the view of the registry later lookups see; every focus sees the same values.
    void setFocus(int focus) { m_focus = focus; }

    // Copies the value of section/key into buffer as NUL-terminated text,
    // truncated to *size - 1 characters; sets *size to the value's full length
    // and *type to REG_TYPE_STRING. False, with nothing written, when the value
    // is absent or *size is 0. type may be null.
    bool getRegValue(const char* section, const char* key, uint32_t* size, char* buffer,
                     int* type) const;

    // Process-wide changes, seen by the next lookup on any thread.
    static void setRegValue(const std::string& section, const std::string& key,
                            const std::string& value);
    // Removes section/key, process-wide; nothing happens when it is absent.
    static void removeRegValue(const std::string& section, const std::string& key);
    // Loads an INI-style file into the registry (later values win). Returns 0 or
    // the errno of opening it (EISDIR or ENXIO for a path that holds no
    // regular file, which is refused without waiting on it).
    static int loadFile(const std::string& path);

    // The generation of the last read of the DISKCACHE_REGISTRY_FILE file: one
    // atomic load, so a caller can tell cheaply whether to look at fileState().
    static uint64_t fileGeneration();
    // A copy of what the last read of the DISKCACHE_REGISTRY_FILE file found.
    static KXRegistryFile fileState();

private:
    int m_focus;
};
DISKCACHE_EXPORT_END
