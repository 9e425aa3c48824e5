// The process configuration registry: text values by section and key. One
// registry per process, safe for any number of threads. On first use it loads
// the INI-style file named by the environment variable DISKCACHE_REGISTRY_FILE,
// when that is set ("[section]" lines, "key = value" lines, ';' or '#' comments).
#pragma once

#include <cstdint>
#include <string>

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
    // the errno of opening it.
    static int loadFile(const std::string& path);

private:
    int m_focus;
};
