// The early consoles: the built-in table of UART kinds a boot console can
// drive before the serial core exists, and their set-up from a flat
// device-tree node.
//
// TODO(interim): the table and the set-up call the device tree's chosen
// scan uses, until the early consoles exist (drivers/tty/serial/earlycon_interim.cpp).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct early_console_state;

struct early_console_entry {
    char name[16];
    char compatible[128];  // empty for entries chosen only by name
    int (*setup)(early_console_state* state, const char* options);
};

ORVEK_C_BEGIN
extern const early_console_entry early_console_table[];
extern const size_t early_console_table_size;
// Sets the early console up from a flat device-tree node: 0, -114 (one is
// already registered) or a negative error.
int of_setup_earlycon(const early_console_entry* entry, unsigned long node, const char* options);
ORVEK_C_END

}  // namespace orvek
