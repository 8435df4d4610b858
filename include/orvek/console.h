// Console records: the places log messages are written to.
//
// TODO(interim): the fields start-up uses until the log and console subsystem
// exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr short CON_PRINTBUFFER = 0x1;
constexpr short CON_CONSDEV = 0x2;
constexpr short CON_ENABLED = 0x4;
constexpr short CON_BOOT = 0x8;
constexpr short CON_ANYTIME = 0x10;

struct console {
    char name[16];
    void (*write)(console* con, const char* text, unsigned length);
    short flags;
    short index;
    console* next;
};

// A console preference, as "console=" or board code gives it.
struct console_cmdline {
    char name[16];
    short index;
    char options[32];
};

ORVEK_C_BEGIN
void register_console(console* con);
int unregister_console(console* con);
// Records a preference for console `name` with that index and options;
// 0 or a negative error.
int add_preferred_console(const char* name, short idx, const char* options);
// The i-th recorded preference, or null.
const console_cmdline* preferred_console(int i);
ORVEK_C_END

}  // namespace orvek
