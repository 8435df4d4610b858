// The 8250/16550 serial driver: the port record every 8250-family UART is
// driven through, the platform data board code attaches to the "serial8250"
// device, the register layout, and the engine entry points bus glue and
// early consoles call.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/serial_core.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct kernel_termios;
struct modem_gpio_lines;
struct pci_dev;
struct serial8250_port;

// ---- Registers --------------------------------------------------------------
//
// Offsets before shifting by the port's register shift.
constexpr int UART_RX = 0;   // receive buffer (read)
constexpr int UART_TX = 0;   // transmit holding register (write)
constexpr int UART_DLL = 0;  // divisor latch low (LCR bit 7 set)
constexpr int UART_IER = 1;
constexpr int UART_DLM = 1;  // divisor latch high (LCR bit 7 set)
constexpr int UART_IIR = 2;  // read
constexpr int UART_FCR = 2;  // write
constexpr int UART_EFR = 2;  // with LCR = UART_LCR_CONF_MODE_B
constexpr int UART_LCR = 3;
constexpr int UART_MCR = 4;
constexpr int UART_LSR = 5;
constexpr int UART_ICR = 5;  // 16C950 indexed-control data port
constexpr int UART_MSR = 6;
constexpr int UART_SCR = 7;
// Exar ports keep their EFR at register 9.
constexpr int UART_XR_EFR = 9;

constexpr u8 UART_IER_RDI = 0x01;   // received data
constexpr u8 UART_IER_THRI = 0x02;  // transmit holding register empty
constexpr u8 UART_IER_RLSI = 0x04;  // receive line status
constexpr u8 UART_IER_MSI = 0x08;   // modem status
constexpr u8 UART_IER_SLEEP = 0x10;  // sleep mode (by capability)
constexpr u8 UART_IER_RTOIE = 0x10;  // receive time-out (by capability)
constexpr u8 UART_IER_UUE = 0x40;    // unit enable (by capability)

constexpr u8 UART_IIR_NO_INT = 0x01;
constexpr u8 UART_IIR_ID = 0x0e;
constexpr u8 UART_IIR_THRI = 0x02;
constexpr u8 UART_IIR_RDI = 0x04;
constexpr u8 UART_IIR_RLSI = 0x06;
constexpr u8 UART_IIR_RX_TIMEOUT = 0x0c;
constexpr u8 UART_IIR_64BYTE_FIFO = 0x20;
constexpr u8 UART_IIR_FIFO_ENABLED = 0xc0;

constexpr u8 UART_FCR_ENABLE_FIFO = 0x01;
constexpr u8 UART_FCR_CLEAR_RCVR = 0x02;
constexpr u8 UART_FCR_CLEAR_XMIT = 0x04;
constexpr u8 UART_FCR_DMA_SELECT = 0x08;
constexpr u8 UART_FCR_7_64BYTE = 0x20;
constexpr u8 UART_FCR_R_TRIG_MASK = 0xc0;
constexpr u8 UART_FCR_R_TRIG_SHIFT = 6;

constexpr u8 UART_LCR_WLEN5 = 0x00;
constexpr u8 UART_LCR_WLEN8 = 0x03;
constexpr u8 UART_LCR_STOP = 0x04;
constexpr u8 UART_LCR_PARITY = 0x08;
constexpr u8 UART_LCR_EPAR = 0x10;
constexpr u8 UART_LCR_SPAR = 0x20;
constexpr u8 UART_LCR_SBC = 0x40;   // send break
constexpr u8 UART_LCR_DLAB = 0x80;  // divisor latch access
constexpr u8 UART_LCR_CONF_MODE_A = 0x80;
constexpr u8 UART_LCR_CONF_MODE_B = 0xbf;

constexpr u8 UART_MCR_DTR = 0x01;
constexpr u8 UART_MCR_RTS = 0x02;
constexpr u8 UART_MCR_OUT1 = 0x04;
constexpr u8 UART_MCR_OUT2 = 0x08;
constexpr u8 UART_MCR_LOOP = 0x10;
constexpr u8 UART_MCR_AFE = 0x20;  // automatic flow control

constexpr u16 UART_LSR_DR = 0x01;
constexpr u16 UART_LSR_OE = 0x02;
constexpr u16 UART_LSR_PE = 0x04;
constexpr u16 UART_LSR_FE = 0x08;
constexpr u16 UART_LSR_BI = 0x10;
constexpr u16 UART_LSR_THRE = 0x20;
constexpr u16 UART_LSR_TEMT = 0x40;
constexpr u16 UART_LSR_FIFOE = 0x80;
constexpr u16 UART_LSR_BRK_ERROR_BITS = 0x1e;  // break, framing, parity, overrun

constexpr u8 UART_MSR_DCTS = 0x01;
constexpr u8 UART_MSR_DDSR = 0x02;
constexpr u8 UART_MSR_TERI = 0x04;
constexpr u8 UART_MSR_DDCD = 0x08;
constexpr u8 UART_MSR_ANY_DELTA = 0x0f;
constexpr u8 UART_MSR_CTS = 0x10;
constexpr u8 UART_MSR_DSR = 0x20;
constexpr u8 UART_MSR_RI = 0x40;
constexpr u8 UART_MSR_DCD = 0x80;

constexpr u8 UART_EFR_ECB = 0x10;   // enhanced control bits
constexpr u8 UART_EFR_CTS = 0x80;   // automatic CTS

// 16C950 indexed registers (through SCR and ICR).
constexpr u8 UART_ACR = 0x00;
constexpr u8 UART_ACR_TXDIS = 0x02;
constexpr u8 UART_ACR_ICRRD = 0x40;
constexpr u8 UART_ID1 = 0x08;
constexpr u8 UART_ID2 = 0x09;
constexpr u8 UART_ID3 = 0x0a;
constexpr u8 UART_REV = 0x0b;

// ---- Port types (rows of the port-type table) -------------------------------
//
// Type 0 is the serial core's "no UART found".
constexpr unsigned PORT_8250 = 1;
constexpr unsigned PORT_16450 = 2;
constexpr unsigned PORT_16550 = 3;
constexpr unsigned PORT_16550A = 4;
constexpr unsigned PORT_CIRRUS = 5;
constexpr unsigned PORT_16650 = 6;
constexpr unsigned PORT_16650V2 = 7;
constexpr unsigned PORT_16750 = 8;
constexpr unsigned PORT_STARTECH = 9;
constexpr unsigned PORT_16C950 = 10;
constexpr unsigned PORT_16654 = 11;
constexpr unsigned PORT_16850 = 12;
constexpr unsigned PORT_RSA = 13;
constexpr unsigned PORT_NS16550A = 14;
constexpr unsigned PORT_XSCALE = 15;
constexpr unsigned PORT_OCTEON = 17;
constexpr unsigned PORT_AR7 = 18;
constexpr unsigned PORT_U6_16550A = 19;
constexpr unsigned PORT_TEGRA = 20;
constexpr unsigned PORT_XR17D15X = 21;
constexpr unsigned PORT_LPC3220 = 22;
constexpr unsigned PORT_8250_CIR = 23;
constexpr unsigned PORT_XR17V35X = 24;
constexpr unsigned PORT_BRCM_TRUMANAGE = 25;
constexpr unsigned PORT_ALTR_16550_F32 = 26;
constexpr unsigned PORT_ALTR_16550_F64 = 27;
constexpr unsigned PORT_ALTR_16550_F128 = 28;
constexpr unsigned PORT_RT2880 = 29;
constexpr unsigned PORT_16550A_FSL64 = 30;
constexpr unsigned PORT_NPCM = 40;
constexpr unsigned PORT_ASPEED_VUART = 42;
constexpr unsigned PORT_BCM7271 = 76;
constexpr unsigned PORT_DA830 = 95;
constexpr unsigned PORT_MCHP16550A = 100;
constexpr unsigned PORT_MTK_BTIF = 117;
constexpr unsigned PORT_SUNIX = 121;
constexpr unsigned PORT_MAX_8250 = 121;  // highest row of the table

// Access modes of the 8250 driver beside the serial core's IO_* kinds; both
// use the port I/O accessors.
constexpr u8 IO_AU = 4;
constexpr u8 IO_TSI = 5;

// ---- Port flags the 8250 driver owns ----------------------------------------
//
// The serial core's flags (UPORT_*) are in <orvek/serial_core.h>.
constexpr u64 UPORT_FOURPORT = 1ull << 1;        // AST FourPort-style board
constexpr u64 UPORT_SAK = 1ull << 2;             // a break performs the secure attention key
constexpr u64 UPORT_HARDPPS_CD = 1ull << 11;     // hardware PPS on DCD
constexpr u64 UPORT_BUGGY_UART = 1ull << 14;     // UART known to fail the probes
constexpr u64 UPORT_MAGIC_MULTIPLIER = 1ull << 16;  // divisors 0x8001/0x8002 give clock/4, clock/8
constexpr u64 UPORT_NO_THRE_TEST = 1ull << 19;
constexpr u64 UPORT_CONS_FLOW = 1ull << 23;      // console honours CTS
constexpr u64 UPORT_EXAR_EFR = 1ull << 25;
constexpr u64 UPORT_BUG_THRE = 1ull << 26;       // transmit interrupt known to be unreliable
constexpr u64 UPORT_IOREMAP = 1ull << 31;        // map the registers when claiming them

// Port quirk byte (uart_port::quirks).
constexpr u8 UPORT_QUIRK_NO_TXEN_TEST = 0x01;

// Interrupt request flag asking for a shared line.
constexpr unsigned long SERIAL8250_IRQF_SHARED = 0x80;

// ---- Records ----------------------------------------------------------------

// Optional DMA record; this system provides no DMA channels, so ports lose
// it at start-up.
struct serial8250_dma {
    int (*tx_dma)(serial8250_port* up);
    int (*rx_dma)(serial8250_port* up);
};

// The interrupt and timer hooks of the 8250 core, given to every table port.
struct serial8250_driver_ops {
    int (*setup_irq)(serial8250_port* up);
    void (*release_irq)(serial8250_port* up);
    void (*setup_timer)(serial8250_port* up);
};

struct serial8250_em485;

// One 8250-family UART. `port` comes first so that a uart_port pointer of an
// 8250 port converts to its record (up_to_u8250p). Shadow registers and the
// saved status bits are guarded by the port lock (interrupts off).
struct serial8250_port {
    uart_port port;
    timer poll_timer;       // polling, or the backup transmit timer
    list_head chain_link;   // ports sharing one interrupt line
    u32 capabilities;       // UART_CAP_* (drivers/tty/serial/8250/8250.h)
    u16 hw_quirks;          // UART_BUG_*
    unsigned int tx_load_size;  // bytes written per transmit interrupt
    u8 acr;                 // 16C950 ACR shadow
    u8 fcr;
    u8 ier;
    u8 lcr;
    u8 mcr;
    u8 active_iotype;       // access mode the accessors are installed for; 0xff none
    unsigned int tx_pm_active;
    u8 suspend_canary;      // 0xa5 while a console port kept alive over suspend proved its SCR
    u8 probe_flags;
    modem_gpio_lines* modem_gpios;  // the port's modem-control GPIOs, or none
    u16 lsr_saved;          // LSR bits read but not yet handled
    u16 lsr_save_mask;
    u8 msr_saved;           // MSR delta bits read but not yet handled
    serial8250_dma* dma;
    const serial8250_driver_ops* driver_ops;
    u32 (*divisor_read)(serial8250_port* up);
    void (*divisor_write)(serial8250_port* up, u32 value);
    serial8250_em485* rs485_emulation;  // present while software RS-485 is on
    void (*rs485_start_tx_hook)(serial8250_port* up);
    void (*rs485_stop_tx_hook)(serial8250_port* up);
    delayed_work overrun_backoff_work;
    u32 overrun_backoff_ms;
};

inline serial8250_port* up_to_u8250p(uart_port* port) { return reinterpret_cast<serial8250_port*>(port); }

// One port of the platform data on a "serial8250" platform device; an array
// ended by an entry whose flags are 0.
struct platform_serial_port_desc {
    unsigned long io_base;
    void* mem_base;
    u32 phys_base;
    u32 phys_size;
    unsigned int uartclk;
    unsigned int irq;
    unsigned long irq_flags;
    void* private_data;
    u8 reg_shift;
    u8 io_type;
    u8 hub_offset;
    u8 has_sysrq;
    unsigned int type;  // used when the flags fix the type
    u64 flags;
    u16 quirks;
    unsigned int (*reg_read)(uart_port* port, int offset);
    void (*reg_write)(uart_port* port, int offset, int value);
    u32 (*divisor_read)(serial8250_port* up);
    void (*divisor_write)(serial8250_port* up, u32 value);
    void (*set_termios_hook)(uart_port* port, kernel_termios* termios, const kernel_termios* old);
    void (*set_ldisc_hook)(uart_port* port, kernel_termios* termios);
    unsigned int (*get_mctrl_hook)(uart_port* port);
    int (*handle_irq)(uart_port* port);
    void (*pm_hook)(uart_port* port, unsigned int state, unsigned int old);
    void (*break_hook)(uart_port* port);
};

ORVEK_C_BEGIN

// ---- The 8250 core ----------------------------------------------------------

// Adds a port described by a filled template to a table slot; the line, 0
// for a CIR port, or -EINVAL (clock 0), -ENOSPC or the serial core's error.
int serial8250_register_8250_port(const serial8250_port* up);
// Removes a port and returns its slot to the legacy device.
void serial8250_unregister_port(int line);
// Table entry `line` (0 to 15, unchecked).
serial8250_port* serial8250_get_port(int line);
void serial8250_set_isa_configurator(void (*hook)(int port, uart_port* up, u32* capabilities));
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
// Fills a table slot from a port described before the driver model exists;
// -ENODEV for a line of 16 or more.
int early_serial_setup(uart_port* port);

// ---- The port engine ----------------------------------------------------------

// The default operations, called when a port has no hook of its own.
int serial8250_do_startup(uart_port* port);
void serial8250_do_shutdown(uart_port* port);
void serial8250_do_set_termios(uart_port* port, kernel_termios* termios, const kernel_termios* old);
void serial8250_do_set_ldisc(uart_port* port, kernel_termios* termios);
unsigned int serial8250_do_get_mctrl(uart_port* port);
void serial8250_do_set_mctrl(uart_port* port, unsigned int mctrl);
void serial8250_do_set_divisor(uart_port* port, unsigned int baud, unsigned int quot);
void serial8250_do_pm(uart_port* port, unsigned int state, unsigned int oldstate);

// Services the port for an interrupt identification value: 0 when it shows
// no interrupt pending, else 1. Takes the port lock.
int serial8250_handle_irq(uart_port* port, unsigned int iir);
// Receive loop; the last LSR value read. Port lock held.
u16 serial8250_rx_chars(serial8250_port* up, u16 lsr);
void serial8250_read_char(serial8250_port* up, u16 lsr);
// Moves bytes from the transmit ring to the transmitter. Port lock held.
void serial8250_tx_chars(serial8250_port* up);
unsigned int serial8250_modem_status(serial8250_port* up);
void serial8250_stop_rx(uart_port* port);
void serial8250_clear_and_reinit_fifos(serial8250_port* up);

// Software RS-485 direction control.
int serial8250_em485_config(uart_port* port, kernel_termios* termios, rs485_settings* rs485);
void serial8250_em485_start_tx(serial8250_port* up);
void serial8250_em485_stop_tx(serial8250_port* up);
void serial8250_em485_destroy(serial8250_port* up);
// What the emulation supports.
extern const rs485_settings serial8250_em485_supported;

// Runtime power management: empty in this system apart from tx_pm_active.
void serial8250_rpm_get(serial8250_port* up);
void serial8250_rpm_put(serial8250_port* up);
void serial8250_rpm_get_tx(serial8250_port* up);
void serial8250_rpm_put_tx(serial8250_port* up);

// Changes the input clock of a port that may be open.
void serial8250_update_uartclk(uart_port* port, unsigned int uartclk);

// Fills a port template from PCI BAR `bar` (memory-mapped through the
// managed mapping, or port I/O): 0, -EINVAL for a BAR above 5 or -ENOMEM.
int serial8250_pci_setup_port(pci_dev* dev, serial8250_port* up, u8 bar, unsigned int offset, int regshift);

// The interrupt handler of the Freescale 16550 variant.
int fsl8250_handle_irq(uart_port* port);

ORVEK_C_END

}  // namespace orvek
