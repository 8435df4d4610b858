// The serial core: the layer between the TTY core and the drivers of real
// UARTs. A UART driver describes itself with a uart_driver and each of its
// lines with a uart_port (embedded at the start of the driver's own port
// record) and a uart_port_ops table; the serial core makes the tty driver,
// keeps one uart_line_state per line (with the line's tty_port and transmit
// ring), and implements the tty operations for every UART.
//
// Locks: the global port-registration mutex comes before a line's tty_port
// mutex. The port lock has no storage on this single-processor build:
// holding it means running with interrupts disabled (uart_port_lock_irqsave
// and friends below).
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/irqflags.h>
#include <orvek/serial.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/tty_port.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct attribute_group;
struct console;
struct device;
struct gpio_desc;
struct module;
struct tty_driver;
struct uart_line_state;
struct uart_port;

// ---- Port flags (uart_port::flags) ---------------------------------------------
// Only the low 32 bits carry defined bits; bits not named here belong to the
// UART driver.
constexpr u64 UPORT_ALIAS_57600 = 0x10;     // 38400 means 57600
constexpr u64 UPORT_ALIAS_115200 = 0x20;    // 38400 means 115200
constexpr u64 UPORT_ALIAS_CUSTOM = 0x30;    // 38400 means custom_divisor
constexpr u64 UPORT_ALIAS_230400 = 0x1000;  // 38400 means 230400
constexpr u64 UPORT_ALIAS_460800 = 0x1010;  // 38400 means 460800
constexpr u64 UPORT_ALIAS_MASK = 0x1030;
constexpr u64 UPORT_LOW_LATENCY = 0x2000;
constexpr u64 UPORT_SKIP_TEST = 0x40;       // skip the driver's loopback test
constexpr u64 UPORT_AUTO_IRQ = 0x80;        // probe the interrupt at configuration
constexpr u64 UPORT_EXTRA_RATES = 0x10000;  // uartclk/8 and uartclk/4 also work
constexpr u64 UPORT_SOFT_FLOW = 0x400000;   // the driver does software flow control
constexpr u64 UPORT_SHARE_IRQ = 0x1000000;
constexpr u64 UPORT_FIXED_TYPE = 0x8000000;     // automatic configuration keeps the type
constexpr u64 UPORT_CONFIG_AT_ADD = 0x10000000; // config_port when the port is registered
constexpr u64 UPORT_FIXED_PORT = 0x20000000;    // addresses, irq and clock fixed for users
constexpr u64 UPORT_NOT_READY = 0x40000000;     // being added or removed
constexpr u64 UPORT_USER_MASK = 0x3030;    // what an unprivileged caller may change
constexpr u64 UPORT_ADMIN_MASK = 0x17FFF;  // what a privileged caller may change

// ---- Run-time status bits (uart_port::status) ----------------------------------
constexpr u32 USTAT_CTS_FLOW = 0x01;       // CRTSCTS in effect
constexpr u32 USTAT_CARRIER_WATCH = 0x02;  // CLOCAL clear: carrier loss hangs up
constexpr u32 USTAT_HW_RTS = 0x04;         // hardware drives RTS
constexpr u32 USTAT_HW_CTS = 0x08;         // hardware obeys CTS
constexpr u32 USTAT_HW_XOFF = 0x10;        // hardware sends XON/XOFF
constexpr u32 USTAT_TELL_THROTTLE = 0x20;  // the driver must be told of throttling

// ---- Register access kinds (uart_port::io_type) --------------------------------
// Kinds 2 to 7 count as memory-mapped wherever addresses are compared or shown.
constexpr u8 IO_PORT = 0;
constexpr u8 IO_HUB6 = 1;  // I/O port plus hub_offset
constexpr u8 IO_MEM = 2;
constexpr u8 IO_MEM32 = 3;
constexpr u8 IO_MEM32BE = 6;
constexpr u8 IO_MEM16 = 7;
constexpr u8 IO_UNKNOWN = 0xFF;

// Whether a port is known by its physical base (kinds 2 to 7): the core
// compares and reports it by that base, and the 8250 engine claims its
// register region there.
inline bool uart_io_is_mmio(u8 io_type) { return io_type >= IO_MEM && io_type <= IO_MEM16; }
// Whether the I/O type is one of the four memory-mapped kinds above (the
// drivers that program a port by its kind; kinds 4 and 5 are not).
inline bool uart_is_mmio(unsigned char io_type)
{
    return io_type == IO_MEM || io_type == IO_MEM32 || io_type == IO_MEM32BE || io_type == IO_MEM16;
}

// Port type 0: no UART found. Other values index the UART driver's table.
constexpr u32 PORT_TYPE_UNKNOWN = 0;

// Configuration request bits of config_port.
constexpr int UCONF_TYPE = 1;  // probe the type
constexpr int UCONF_IRQ = 2;   // probe the interrupt

// Power states given to the driver's pm slot.
constexpr u32 PM_ON = 0;
constexpr u32 PM_OFF = 3;
constexpr u32 PM_UNDEFINED = 4;

// The transmit ring: one page, indices masked with UART_XMIT_SIZE - 1.
constexpr u32 UART_XMIT_SIZE = 4096;

// Once fewer than this many characters wait in the ring, drivers wake the
// writers.
constexpr u32 WAKEUP_CHARS = 256;

// ---- Records ---------------------------------------------------------------

// Counters of one line, changed under the port lock.
struct uart_counters {
    u32 cts, dsr, rng, dcd;
    u32 rx, tx;
    u32 frame, overrun, parity, brk;
    u32 buf_overrun;
};

// The transmit ring; buf is null while the line is shut down. Guarded by
// the port lock.
struct uart_tx_ring {
    u8* buf;
    u32 head;  // next slot written by uart_write
    u32 tail;  // next slot sent by the driver
};

// Characters waiting to be sent.
inline u32 uart_ring_pending(const uart_tx_ring* r) { return (r->head - r->tail) & (UART_XMIT_SIZE - 1); }
// Free space (one slot always stays empty).
inline u32 uart_ring_space(const uart_tx_ring* r) { return (r->tail - r->head - 1) & (UART_XMIT_SIZE - 1); }
// Free space that is contiguous from head.
inline u32 uart_ring_space_to_end(const uart_tx_ring* r)
{
    u32 end = UART_XMIT_SIZE - 1 - r->head;
    u32 n = (end + r->tail) & (UART_XMIT_SIZE - 1);
    return n <= end ? n : end + 1;
}
inline bool uart_ring_empty(const uart_tx_ring* r) { return r->head == r->tail; }

// Serial SysRq bookkeeping (a word and three bytes); the 8250 driver sets
// has_sysrq at port set-up, nothing reads any of it.
struct uart_sysrq_state {
    unsigned long deadline;
    u8 ch;
    u8 has_sysrq;
    u8 seq;
};

// The UART driver's operations. Optional slots may be null.
struct uart_port_ops {
    unsigned int (*tx_empty)(uart_port* port);  // bit 0: transmitter empty
    void (*set_mctrl)(uart_port* port, unsigned int mctrl);  // TIOCM_* outputs
    unsigned int (*get_mctrl)(uart_port* port);  // TIOCM_* inputs
    void (*stop_tx)(uart_port* port);
    void (*start_tx)(uart_port* port);  // drain the ring (and flow_char)
    void (*throttle)(uart_port* port);
    void (*unthrottle)(uart_port* port);
    void (*send_xchar)(uart_port* port, u8 ch);  // optional
    void (*stop_rx)(uart_port* port);
    void (*start_rx)(uart_port* port);   // optional
    void (*enable_ms)(uart_port* port);  // optional
    void (*break_ctl)(uart_port* port, int state);  // optional
    int (*startup)(uart_port* port);  // 0 or a negative error
    void (*shutdown)(uart_port* port);
    void (*flush_buffer)(uart_port* port);  // optional
    void (*set_termios)(uart_port* port, kernel_termios* termios, const kernel_termios* old);
    void (*set_ldisc)(uart_port* port, kernel_termios* termios);  // optional
    void (*pm)(uart_port* port, unsigned int state, unsigned int oldstate);  // optional
    const char* (*type)(uart_port* port);  // optional: the port-type name
    void (*release_port)(uart_port* port);  // optional
    int (*request_port)(uart_port* port);   // optional: 0 or a negative error
    void (*config_port)(uart_port* port, int flags);  // UCONF_* bits
    int (*verify_port)(uart_port* port, serial_info* ser);  // optional
    int (*ioctl)(uart_port* port, unsigned int cmd, unsigned long arg);  // optional
};
static_assert(sizeof(uart_port_ops) == 24 * sizeof(void*));

// One hardware line, embedded at the start of the driver's port record. The
// hooks are per-port overrides that the UART driver's own operations
// consult; the core never calls them (reg_write excepted, by uart_xchar_out).
struct uart_port {
    unsigned long io_base;  // I/O-port base, 0 when memory-mapped
    u8* mem_base;           // mapped register base
    unsigned int (*reg_read)(uart_port* port, int offset);
    void (*reg_write)(uart_port* port, int offset, int value);
    void (*set_termios_hook)(uart_port* port, kernel_termios* termios, const kernel_termios* old);
    void (*set_ldisc_hook)(uart_port* port, kernel_termios* termios);
    unsigned int (*get_mctrl_hook)(uart_port* port);
    void (*set_mctrl_hook)(uart_port* port, unsigned int mctrl);
    unsigned int (*get_divisor_hook)(uart_port* port, unsigned int baud, unsigned int* frac);
    void (*set_divisor_hook)(uart_port* port, unsigned int baud, unsigned int quot, unsigned int quot_frac);
    int (*startup_hook)(uart_port* port);
    void (*shutdown_hook)(uart_port* port);
    void (*throttle_hook)(uart_port* port);
    void (*unthrottle_hook)(uart_port* port);
    int (*handle_irq)(uart_port* port);  // nonzero: work was done
    void (*pm_hook)(uart_port* port, unsigned int state, unsigned int old);
    void (*break_hook)(uart_port* port);
    // Applies RS-485 settings (termios may be null); needed for RS-485.
    int (*rs485_apply)(uart_port* port, kernel_termios* termios, rs485_settings* rs485);
    // Applies ISO 7816 settings; null: ISO 7816 unsupported.
    int (*iso7816_apply)(uart_port* port, iso7816_settings* iso7816);
    int controller_no;       // controller within the hardware device
    int controller_port_no;  // port within the controller; 0 asks for the next free
    unsigned int irq;        // 0: polled
    unsigned long irq_flags;
    unsigned int uartclk;    // input clock in Hz; base baud = uartclk / 16
    unsigned int fifo_size;  // transmit FIFO depth
    u8 flow_char;            // flow-control character to send ahead of the ring, 0 none
    u8 reg_shift;
    u8 io_type;              // IO_*
    u8 quirks;               // driver use
    unsigned int status_report_mask;  // driver use
    unsigned int status_ignore_mask;  // characters with these status bits are dropped
    uart_line_state* line_rec;  // set at registration
    uart_counters icount;
    console* console_rec;       // copied from the uart_driver at registration
    u64 flags;                  // UPORT_* and driver bits
    u32 status;                 // USTAT_*
    bool cts_held;              // transmitter held off by software CTS flow control
    unsigned int mctrl;         // modem-control outputs the core wants (TIOCM_*)
    unsigned int char_frame_ns; // time of one character frame at the current settings
    unsigned int type;          // PORT_TYPE_UNKNOWN or an index into the driver's table
    const uart_port_ops* ops;
    unsigned int custom_divisor;
    unsigned int line;   // index into the uart_driver's lines
    unsigned int minor;  // first_minor of the tty driver + line
    resource_size_t phys_base;  // physical register base of a memory-mapped port
    resource_size_t phys_size;
    device* dev;            // the hardware device, parent of the tty device
    device* base_port_dev;  // the port device on the "serial-base" bus
    uart_sysrq_state sysrq_state;
    u8 hub_offset;
    u8 suspended;
    u8 console_rereg;
    const char* name;  // "ttyS0" and so on; allocated at registration
    const attribute_group* attr_group;  // optional extra group for the tty device
    const attribute_group** tty_attr_groups;  // allocated at registration
    rs485_settings rs485;
    rs485_settings rs485_capable;
    gpio_desc* rs485_termination_gpio;
    gpio_desc* rs485_rx_while_tx_gpio;
    iso7816_settings iso7816;
    void* private_data;
};

// One line of a UART driver, zero-filled at registration.
struct uart_line_state {
    tty_port tport;    // its client hooks are the serial core's
    u32 power_state;   // PM_ON, PM_OFF or PM_UNDEFINED
    uart_tx_ring tx_ring;
    // 1 while a port is attached, +1 per operation in flight; 0: detached.
    atomic_t users;
    wait_queue_head remove_wait;  // woken when users drops to 0
    uart_port* attached;
};

// A UART driver, filled by the driver before uart_register_driver.
struct uart_driver {
    module* owner;
    const char* driver_name;
    const char* node_prefix;  // device-name prefix, "ttyS"
    int major;        // 0 asks for a free one
    int first_minor;
    int line_count;
    console* console_rec;
    uart_line_state* lines;  // line_count records, made by registration
    tty_driver* tty_drv;     // made by registration
};

// ---- Port lock ---------------------------------------------------------------
// Only the interrupt-disabling forms have an effect on this build.
inline void uart_port_lock(uart_port*) {}
inline void uart_port_unlock(uart_port*) {}
inline void uart_port_lock_irq(uart_port*) { local_irq_disable(); }
inline void uart_port_unlock_irq(uart_port*) { local_irq_enable(); }
inline void uart_port_lock_irqsave(uart_port*, unsigned long* flags) { *flags = local_irq_save(); }
inline void uart_port_unlock_irqrestore(uart_port*, unsigned long flags) { local_irq_restore(flags); }

// Scoped form of uart_port_lock_irqsave.
class uart_port_lock_guard {
public:
    explicit uart_port_lock_guard(uart_port* port) : port_(port) { uart_port_lock_irqsave(port_, &flags_); }
    ~uart_port_lock_guard() { uart_port_unlock_irqrestore(port_, flags_); }
    uart_port_lock_guard(const uart_port_lock_guard&) = delete;
    uart_port_lock_guard& operator=(const uart_port_lock_guard&) = delete;

private:
    uart_port* port_;
    unsigned long flags_;
};

// ---- Small accessors ----------------------------------------------------------

// Software CTS flow control: CRTSCTS in effect and the hardware does not obey CTS.
inline bool uart_softcts_mode(const uart_port* port)
{
    return (port->status & (USTAT_CTS_FLOW | USTAT_HW_CTS)) == USTAT_CTS_FLOW;
}
inline bool uart_cts_enabled(const uart_port* port) { return port->status & USTAT_CTS_FLOW; }
inline bool uart_dcd_enabled(const uart_port* port) { return port->status & USTAT_CARRIER_WATCH; }

// The line's transmit ring (the port must be registered).
inline uart_tx_ring* uart_port_ring(uart_port* port) { return &port->line_rec->tx_ring; }

// Transmission is held: the tty's output is stopped or CTS holds it off.
inline bool uart_tx_stopped(uart_port* port)
{
    tty_struct* tty = port->line_rec ? port->line_rec->tport.tty : nullptr;
    return (tty && tty->flow_stopped) || port->cts_held;
}

// Whether this port is the line of its driver's console.
inline bool uart_console(const uart_port* port)
{
    return port->console_rec && port->console_rec->index == int(port->line);
}

ORVEK_C_BEGIN
// ---- Driver and port registration ----------------------------------------------

// Builds the line records and the tty driver: 0, -ENOMEM or the tty core's
// error. A driver is registered once.
[[nodiscard]] int uart_register_driver(uart_driver* drv);
void uart_unregister_driver(uart_driver* drv);
// Registers a port: its serial-base devices, its line, its configuration
// and tty device. 0, -EINVAL (line out of range or taken), -ENOMEM,
// -EPROBE_DEFER (before the serial-base bus is up) or a device error.
[[nodiscard]] int uart_add_one_port(uart_driver* drv, uart_port* port);
void uart_remove_one_port(uart_driver* drv, uart_port* port);
// System suspend and resume of a registered port; both return 0.
int uart_suspend_port(uart_driver* drv, uart_port* port);
int uart_resume_port(uart_driver* drv, uart_port* port);

// ---- Helpers for UART drivers (port lock held) -----------------------------------

// Wakes the line's writers.
void uart_write_wakeup(uart_port* port);
// Sends flow_char through reg_write at offset and counts it.
void uart_xchar_out(uart_port* port, int offset);
// The speed for termios within [min, max]: may rewrite the termios speed
// (from old, or to the nearest limit); 0 only after a warning.
unsigned int uart_get_baud_rate(uart_port* port, kernel_termios* termios, const kernel_termios* old,
                                unsigned int min, unsigned int max);
// The nearest divisor of uartclk / 16 for baud (custom_divisor for an alias).
unsigned int uart_get_divisor(uart_port* port, unsigned int baud);
// Sets char_frame_ns for the control flags and speed.
void uart_update_timeout(uart_port* port, unsigned int cflag, unsigned int baud);
// Carrier and CTS changes seen by the driver's interrupt handler.
void uart_handle_dcd_change(uart_port* port, bool active);
void uart_handle_cts_change(uart_port* port, bool active);
// Queues a received character (and an overrun marker) unless its status is
// ignored.
void uart_insert_char(uart_port* port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag);

// ---- RS-485, port matching and properties -----------------------------------------

// Device-tree RS-485 defaults of a port that supports RS-485: 0 or an error.
[[nodiscard]] int uart_get_rs485_mode(uart_port* port);
// Applies the stored RS-485 settings to the hardware.
int uart_rs485_config(uart_port* port);
// 1 when both ports describe the same registers.
int uart_match_port(const uart_port* port1, const uart_port* port2);
// Generic UART properties of dev: 0 or an error.
int uart_read_port_properties(uart_port* port);
int uart_read_and_validate_port_properties(uart_port* port);

// ---- Console helpers --------------------------------------------------------------

// Writes count bytes through putchar, a line feed preceded by a carriage return.
void uart_console_write(uart_port* port, const char* s, unsigned int count,
                        void (*putchar)(uart_port* port, unsigned char ch));
// Parses "115200n8r": each output present in the text is set.
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow);
// Programs the port for a console; stores the settings in co when given.
int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow);
// The tty driver of the console's uart_driver (co->data), index its line.
tty_driver* uart_console_device(console* co, int* index);
// Parses "mmio32,0x...,options" and the like: 0 or -EINVAL.
int uart_parse_earlycon(char* p, u8* iotype, resource_size_t* addr, char** options);
ORVEK_C_END

// The tty port of a device's driver data (a port's tty device).
inline tty_port* dev_to_tty_port(device* dev) { return static_cast<tty_port*>(dev_get_drvdata(dev)); }

}  // namespace orvek
