// Console output captured while a test holds a console_capture: the text
// printed since it began, looked up by substring or counted.
#pragma once

#include <string>

#include <orvek/console.h>

namespace test_support {

inline std::string console_text;
inline void console_capture_write(orvek::console*, const char* text, unsigned len) { console_text.append(text, len); }

struct console_capture {
    orvek::console con = {"testcap", console_capture_write, orvek::CON_ENABLED, 0, nullptr};
    console_capture()
    {
        orvek::register_console(&con);
        console_text.clear();
    }
    ~console_capture() { orvek::unregister_console(&con); }
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;
    bool has(const std::string& s) const { return console_text.find(s) != std::string::npos; }
    size_t count(const std::string& s) const
    {
        size_t n = 0;
        for (size_t pos = console_text.find(s); pos != std::string::npos; pos = console_text.find(s, pos + 1))
            n++;
        return n;
    }
    // Warning records (WARN sites) since the capture began.
    size_t warnings() const { return count("cut here"); }
};

}  // namespace test_support
