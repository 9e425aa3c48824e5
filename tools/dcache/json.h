// A small streaming JSON writer for dcache's --json reports. Single-threaded:
// one writer per report. Commas and nesting are tracked here, so a command
// writes its values in order and never formats punctuation itself.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dcache {

class JsonWriter {
public:
    explicit JsonWriter(FILE* out) : m_out(out) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // The key of the next value inside an object.
    void key(const std::string& name) {
        separate();
        writeString(name);
        fputc(':', m_out);
        m_afterKey = true;
    }

    void value(const std::string& text) {
        separate();
        writeString(text);
    }
    void value(const char* text) { value(std::string(text)); }
    void value(bool flag) {
        separate();
        fputs(flag ? "true" : "false", m_out);
    }
    void value(uint64_t number) {
        separate();
        fprintf(m_out, "%" PRIu64, number);
    }
    void value(int64_t number) {
        separate();
        fprintf(m_out, "%" PRId64, number);
    }
    void value(int number) { value(static_cast<int64_t>(number)); }
    void value(unsigned number) { value(static_cast<uint64_t>(number)); }
    void value(double number) {
        separate();
        fprintf(m_out, "%.6g", number);
    }

    template <typename T>
    void field(const std::string& name, const T& v) {
        key(name);
        value(v);
    }

    // Ends the document with a newline once every object and array is closed.
    void finish() { fputc('\n', m_out); }

private:
    void open(char bracket) {
        separate();
        fputc(bracket, m_out);
        m_first.push_back(true);
    }
    void close(char bracket) {
        fputc(bracket, m_out);
        m_first.pop_back();
    }
    // Writes the comma that precedes every value but the first of its container;
    // a value right after its key takes none.
    void separate() {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (m_first.empty()) return;
        if (!m_first.back()) fputc(',', m_out);
        m_first.back() = false;
    }
    void writeString(const std::string& text) {
        fputc('"', m_out);
        for (unsigned char c : text) {
            switch (c) {
                case '"':
                    fputs("\\\"", m_out);
                    break;
                case '\\':
                    fputs("\\\\", m_out);
                    break;
                case '\n':
                    fputs("\\n", m_out);
                    break;
                case '\r':
                    fputs("\\r", m_out);
                    break;
                case '\t':
                    fputs("\\t", m_out);
                    break;
                default:
                    if (c < 0x20)
                        fprintf(m_out, "\\u%04x", c);
                    else
                        fputc(c, m_out);
            }
        }
        fputc('"', m_out);
    }

    FILE* m_out;
    std::vector<bool> m_first;  // per open container: no value written yet
    bool m_afterKey = false;
};

}  // namespace dcache
