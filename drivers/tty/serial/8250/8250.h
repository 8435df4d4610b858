// Private records of the 8250 driver: the port-type table, capability and
// quirk bits, register access helpers, the RS-485 emulation record and the
// engine functions the 8250 core calls.
#pragma once

#include <orvek/compiler.h>
#include <orvek/hrtimer.h>
#include <orvek/interrupt.h>
#include <orvek/serial_8250.h>
#include <orvek/types.h>

namespace orvek {

struct attribute_group;
struct console;
struct kernel_termios;
struct serial_info;

// The line status of an idle transmitter: holding and shift registers empty.
constexpr u16 BOTH_EMPTY = UART_LSR_TEMT | UART_LSR_THRE;

// Capability bits (serial8250_port::capabilities).
constexpr u32 UART_NATSEMI = 0x8;        // National Semiconductor high-speed mode
constexpr u32 UART_CAP_FIFO = 0x100;     // FIFO present
constexpr u32 UART_CAP_EFR = 0x200;      // EFR present
constexpr u32 UART_CAP_SLEEP = 0x400;    // sleep mode through IER bit 4
constexpr u32 UART_CAP_AFE = 0x800;      // automatic RTS/CTS through MCR bit 5
constexpr u32 UART_CAP_UUE = 0x1000;     // IER bit 6 is the unit enable and stays set
constexpr u32 UART_CAP_RTOIE = 0x2000;   // IER bit 4 enables the receive time-out
constexpr u32 UART_CAP_HFIFO = 0x4000;   // write only into an empty transmitter
constexpr u32 UART_CAP_RPM = 0x8000;     // runtime power management while transmitting
constexpr u32 UART_CAP_MINI = 0x20000;   // mini-UART: the console writer may not fill the FIFO
constexpr u32 UART_CAP_NOTEMT = 0x40000; // no usable TEMT bit

// Quirk bits (serial8250_port::hw_quirks).
constexpr u16 UART_BUG_QUOT = 0x1;    // divisor low byte must not be 0
constexpr u16 UART_BUG_TXEN = 0x2;    // no interrupt when enabled while empty
constexpr u16 UART_BUG_NOMSR = 0x4;   // modem status unreliable
constexpr u16 UART_BUG_THRE = 0x8;    // transmit interrupt unreliable: backup timer
constexpr u16 UART_BUG_TXRACE = 0x20; // read SCR after each transmitted byte

// One row of the port-type table.
struct serial8250_config {
    const char* name;  // none for an empty row
    u16 fifo_size;
    u16 tx_loadsz;
    u8 fcr;
    u8 rxtrig_bytes[4];  // receive trigger byte counts of the four levels; 0: none
    u32 flags;           // capability bits
};
constexpr unsigned UART_FCR_R_TRIG_MAX_STATE = 4;

// The port-type table, rows 0 to PORT_MAX_8250; rows without a type have no
// name and all sizes 0.
struct serial8250_config_table {
    serial8250_config rows[PORT_MAX_8250 + 1];
    constexpr const serial8250_config& operator[](unsigned int type) const { return rows[type]; }
};
extern const serial8250_config_table uart_config;

// Software RS-485 state, allocated while RS-485 is enabled.
struct serial8250_em485 {
    hrtimer start_tx_timer;  // delay before send
    hrtimer stop_tx_timer;   // delay after send
    hrtimer* active_timer;   // which of the two is armed, or none
    serial8250_port* port;
    unsigned int tx_stopped : 1;  // RTS at its idle level
};

// Register access through the installed accessors.
inline unsigned int serial_in(serial8250_port* up, int offset) { return up->port.reg_read(&up->port, offset); }
inline void serial_out(serial8250_port* up, int offset, int value) { up->port.reg_write(&up->port, offset, value); }
inline unsigned int serial_port_in(uart_port* port, int offset) { return port->reg_read(port, offset); }
inline void serial_port_out(uart_port* port, int offset, int value) { port->reg_write(port, offset, value); }

// The divisor latch (LCR bit 7 must be set by the caller).
inline u32 serial_dl_read(serial8250_port* up) { return up->divisor_read(up); }
inline void serial_dl_write(serial8250_port* up, u32 value) { up->divisor_write(up, value); }

// Reads LSR, merging the saved bits and keeping those of the save mask.
inline u16 serial_lsr_in(serial8250_port* up)
{
    u16 lsr = u16(up->lsr_saved | serial_in(up, UART_LSR));
    up->lsr_saved = lsr & up->lsr_save_mask;
    return lsr;
}

ORVEK_C_BEGIN

// The engine's 24-slot operations table.
extern const uart_port_ops engine_port_ops;

// Installs engine_port_ops and resets the accessor state of a table slot.
void serial8250_init_port(serial8250_port* up);
// Fills sizes from the type row for a fixed type and installs the accessors.
void serial8250_set_defaults(serial8250_port* up);

// Modem-control word (TIOCM_*) and MCR bits, one into the other.
unsigned int serial8250_TIOCM_to_MCR(unsigned int tiocm);
unsigned int serial8250_MCR_to_TIOCM(unsigned int mcr);
// MCR reads and writes, with the modem-control GPIOs when the port has them.
unsigned int serial8250_in_MCR(serial8250_port* up);
void serial8250_out_MCR(serial8250_port* up, int value);
// Clears both FIFOs (ports with a FIFO) and leaves them disabled.
void serial8250_clear_fifos(serial8250_port* up);
// Installs the register accessors of the port's access mode.
void serial8250_set_io_from_upio(uart_port* port);
// Writes a 16C950 indexed register.
void serial_icr_write(serial8250_port* up, int offset, int value);
// Polls LSR until all bits are set (10,000 polls, 1 us apart), then, with
// console flow control, MSR for CTS; time-outs end the wait silently.
void wait_for_xmitr(serial8250_port* up, u16 bits);

// The speed within the port's range, the divisor for it, and setting it.
unsigned int serial8250_get_baud_rate(uart_port* port, kernel_termios* termios, const kernel_termios* old);
unsigned int serial8250_get_divisor(uart_port* port, unsigned int baud, unsigned int* frac);
void serial8250_set_divisor(uart_port* port, unsigned int baud, unsigned int quot, unsigned int frac);

// Slots of engine_port_ops.
unsigned int serial8250_tx_empty(uart_port* port);
void serial8250_set_mctrl(uart_port* port, unsigned int mctrl);
unsigned int serial8250_get_mctrl(uart_port* port);
void serial8250_throttle(uart_port* port);
void serial8250_unthrottle(uart_port* port);
void serial8250_enable_ms(uart_port* port);
void serial8250_break_ctl(uart_port* port, int state);
int serial8250_startup(uart_port* port);
void serial8250_shutdown(uart_port* port);
void serial8250_flush_buffer(uart_port* port);
void serial8250_set_termios(uart_port* port, kernel_termios* termios, const kernel_termios* old);
void serial8250_set_ldisc(uart_port* port, kernel_termios* termios);
void serial8250_pm(uart_port* port, unsigned int state, unsigned int oldstate);
const char* serial8250_type(uart_port* port);
void serial8250_release_port(uart_port* port);
int serial8250_request_port(uart_port* port);
void serial8250_config_port(uart_port* port, int flags);
int serial8250_verify_port(uart_port* port, serial_info* ser);

// The "rx_trig_bytes" attribute group of ports whose type has trigger levels.
extern const attribute_group serial8250_dev_attr_group;

// Default interrupt hooks (uart_port::handle_irq).
int serial8250_default_handle_irq(uart_port* port);
int serial8250_tx_threshold_handle_irq(uart_port* port);
// Stops the transmitter interrupt. Port lock held.
void serial8250_stop_tx(uart_port* port);
void serial8250_start_tx(uart_port* port);

// Default DMA hooks: this system has no DMA channels.
int serial8250_tx_dma(serial8250_port* up);
int serial8250_rx_dma(serial8250_port* up);

// Console output and set-up of the "ttyS" console.
void serial8250_console_putchar(uart_port* port, unsigned char ch);
void serial8250_console_write(serial8250_port* up, const char* s, unsigned int count);
int serial8250_console_setup(uart_port* port, char* options, bool probe);
int serial8250_console_exit(uart_port* port);

// ---- The 8250 core's table, parameters and console ------------------------------

constexpr unsigned int UART_NR = 16;

// The table of ports, indexed by line; a slot is vacant while its type is
// 0 and its I/O base 0. Guarded by the table mutex of the core.
extern serial8250_port port_table[UART_NR];
// The "8250." parameters: table entries in use, shared interrupts for
// platform ports, and skipping the transmit-enable test.
extern unsigned int nr_uarts;
extern unsigned int share_irqs;
extern unsigned int skip_txen_test;
extern uart_driver serial8250_uart_driver;
extern console univ8250_console;

// Ticks between two polls of a port without interrupt.
unsigned long serial8250_poll_period(const uart_port* port);
// The handler of an interrupt line shared by table ports (cookie: the
// line's chain).
irqreturn_t serial8250_interrupt(int irq, void* dev_id);
// Turns reception back on after an overrun back-off.
void serial_8250_overrun_backoff_work(work_struct* work);
int univ8250_console_init();
int serial8250_init();
int of_platform_serial_driver_init();

ORVEK_C_END

}  // namespace orvek
