// The board's legacy serial ports, found in the device tree at start-up and
// handed to the 8250 driver later.
#pragma once

#include <orvek/compiler.h>
#include <orvek/of.h>
#include <orvek/serial_8250.h>
#include <orvek/types.h>

namespace orvek {

constexpr int MAX_LEGACY_SERIAL_PORTS = 8;

// What discovery learnt of a port beyond the driver's description.
struct legacy_serial_info {
    device_node* np;
    unsigned int speed;  // "current-speed", 0 when absent (probed for the console)
    unsigned int clock;
    unsigned long irq_check_parent;
    phys_addr_t taddr;   // translated physical address
    void* early_addr;    // the console port's early mapping
};

ORVEK_C_BEGIN
// Ports, terminated by an empty entry; the count in use; the console port
// (-1 when none).
extern platform_serial_port_desc legacy_serial_ports[MAX_LEGACY_SERIAL_PORTS + 1];
extern legacy_serial_info legacy_serial_infos[MAX_LEGACY_SERIAL_PORTS];
extern int legacy_serial_count;
extern int legacy_serial_console;

// Adds a port at the wanted index (or the next free one); the index, or -1
// when all slots are used.
int add_legacy_port(device_node* np, int want_index, int iotype, phys_addr_t base, phys_addr_t taddr,
                    unsigned long irq_check_parent);
void find_legacy_serial_ports();
int ioremap_legacy_serial_console();
int serial_dev_init();
int check_legacy_serial_console();
unsigned int tsi_serial_in(uart_port* p, int offset);
void tsi_serial_out(uart_port* p, int offset, int value);
ORVEK_C_END

}  // namespace orvek
