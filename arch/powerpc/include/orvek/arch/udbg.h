// The early debug console: a polled character interface that a back-end
// (here the 16550 UART) installs, usable long before the serial driver.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct console;

ORVEK_C_BEGIN
// The character interface; each is null until a back-end installs itself.
extern void (*udbg_putc)(char c);
extern void (*udbg_flush)();
extern int (*udbg_getc)();
extern int (*udbg_getc_poll)();

void udbg_puts(const char* s);
int udbg_write(const char* s, int n);
void udbg_console_write(console* con, const char* s, unsigned n);
void udbg_progress(const char* s, unsigned short hex);

// The UART back-end: register r is at base + r * stride.
extern u8 (*udbg_uart_in)(unsigned int reg);
extern void (*udbg_uart_out)(unsigned int reg, u8 data);
void udbg_uart_init_mmio(void* addr, unsigned int stride);
void udbg_uart_init_pio(unsigned long port, unsigned int stride);
// A port read: 0xff when the read faults or no device answers.
u8 udbg_port_in_8(const volatile u8* addr);
void udbg_uart_setup(unsigned int speed, unsigned int clock);
unsigned int udbg_probe_uart_speed(unsigned int clock);
// The base of the board's ISA/PCI port space; 0 while there is none.
extern unsigned long isa_io_base;
ORVEK_C_END

}  // namespace orvek
