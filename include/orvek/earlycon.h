// The early consoles: the built-in table of UART kinds a boot console can
// drive before the serial core exists, their set-up from the "earlycon"
// option or from a flat device-tree node, and the state of the one early
// console.
#pragma once

#include <orvek/compiler.h>
#include <orvek/console.h>
#include <orvek/serial_core.h>
#include <orvek/types.h>

namespace orvek {

// The one early console: its console record, the UART it drives (only the
// addresses, register shift, access mode and clock are used), the options
// text and the line rate (0 keeps what the boot loader set).
struct early_console_state {
    console con;
    uart_port port;
    char options[32];
    unsigned int baud;
};

struct early_console_entry {
    char name[16];
    char compatible[128];  // empty for entries chosen only by name
    int (*setup)(early_console_state* state, const char* options);
};

ORVEK_C_BEGIN
extern const early_console_entry early_console_table[];
extern const size_t early_console_table_size;

// The handler of the early option "earlycon": with a value, the value names
// a table entry and the UART; without one, the device tree's stdout path
// names the UART. 0 also when no entry matched or a console is already up.
int param_setup_earlycon(char* value);
// Sets the early console up from "name[,options]": 0, -EINVAL (no text),
// -EALREADY (one is already registered), -ENOENT (no entry matches) or the
// set-up's error.
int setup_earlycon(const char* text);
// Sets the early console up from a flat device-tree node: 0, -EALREADY,
// -ENXIO (untranslatable address), -EINVAL (bad "reg-io-width") or the
// set-up's error.
int of_setup_earlycon(const early_console_entry* entry, unsigned long node, const char* options);

// The polled 8250 boot console: the set-up of every table entry (-ENODEV
// without registers), its writer and its register accessors.
int early_serial8250_setup(early_console_state* state, const char* options);
void early_serial8250_write(console* con, const char* text, unsigned count);
unsigned int serial8250_early_in(uart_port* port, int offset);
void serial8250_early_out(uart_port* port, int offset, int value);
ORVEK_C_END

}  // namespace orvek
