// Collects what the kernel log prints to its consoles during a test.
#pragma once

#include <string>

#include <orvek/console.h>

namespace test_log {

inline std::string text;

inline void write(orvek::console*, const char* s, unsigned len) { text.append(s, len); }

inline orvek::console capture = {.name = "capture", .write = write, .flags = orvek::CON_ENABLED};

// Registers the capturing console once and clears what it holds.
inline void start()
{
    static bool registered = false;
    if (!registered) {
        orvek::register_console(&capture);
        registered = true;
    }
    text.clear();
}

}  // namespace test_log
