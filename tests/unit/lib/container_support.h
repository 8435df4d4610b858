// Support for the container tests: the node cache set up once and the
// console captured as text.
#pragma once

#include <string>

#include <orvek/console.h>
#include <orvek/radix-tree.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>

namespace support {

// The node cache exists once per test executable, as after start-up.
inline const bool radix_ready = (orvek::radix_tree_init(), true);

inline std::string log_text;
inline void capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }

// Captures console output while in scope.
struct console_capture {
    orvek::console con = {"capture", capture, orvek::CON_ENABLED, 0, nullptr};
    console_capture()
    {
        orvek::register_console(&con);
        log_text.clear();  // the console's own "enabled" line
    }
    ~console_capture() { orvek::unregister_console(&con); }
    const std::string& text() const { return log_text; }
};

// A fake object pointer: 4-byte aligned, never dereferenced.
inline void* ptr(unsigned long n) { return reinterpret_cast<void*>(0x10000ul + 4 * n); }

}  // namespace support
