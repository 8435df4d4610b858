// The 8250 port engine: the port-type table, register accessors,
// autoconfiguration, register regions, type names, user-setting checks and
// power states.
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/irqdesc.h>
#include <orvek/irqflags.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/serial_mctrl_gpio.h>

#include "8250.h"

namespace orvek {

namespace {

// Rows built by this shape leave the four receive trigger levels at zero. serial8250_config_port
// takes a zero first level to mean there is nothing to adjust, so these types get no rx_trig_bytes
// attribute.
constexpr serial8250_config row(const char* name, u16 fifo, u16 load, u8 fcr, u32 flags)
{
    return serial8250_config{.name = name, .fifo_size = fifo, .tx_loadsz = load, .fcr = fcr, .rxtrig_bytes = {}, .flags = flags};
}

// t0 to t3 are the byte counts behind the four values of the FCR trigger field. They must ascend:
// rx_trig_bytes_store walks them upwards and stops at the first one above the request.
constexpr serial8250_config row(const char* name, u16 fifo, u16 load, u8 fcr, u8 t0, u8 t1, u8 t2, u8 t3, u32 flags)
{
    return serial8250_config{
        .name = name, .fifo_size = fifo, .tx_loadsz = load, .fcr = fcr, .rxtrig_bytes = {t0, t1, t2, t3}, .flags = flags};
}

// Rows are stored under their PORT_ constants, so the order of the lines is free; an index without
// a row keeps its value-initialised contents. Being constexpr, this runs while compiling and costs
// nothing at boot.
constexpr auto make_uart_config()
{
    serial8250_config_table t{};
    t.rows[0] = row("unknown", 1, 1, 0x00, 0);
    t.rows[PORT_8250] = row("8250", 1, 1, 0x00, 0);
    t.rows[PORT_16450] = row("16450", 1, 1, 0x00, 0);
    t.rows[PORT_16550] = row("16550", 1, 1, 0x00, 0);
    // The top two bits of the FCR value choose the default trigger level: 0x81 >> 6 is 2, the
    // third level, here 8 bytes.
    t.rows[PORT_16550A] = row("16550A", 16, 16, 0x81, 1, 4, 8, 14, 0x100);
    t.rows[PORT_CIRRUS] = row("Cirrus", 1, 1, 0x00, 0);
    t.rows[PORT_16650] = row("ST16650", 1, 1, 0x00, 0x700);
    t.rows[PORT_16650V2] = row("ST16650V2", 32, 16, 0x41, 8, 16, 24, 28, 0x700);
    t.rows[PORT_16750] = row("TI16750", 64, 64, 0xa1, 1, 16, 32, 56, 0xd00);
    t.rows[PORT_STARTECH] = row("Startech", 1, 1, 0x00, 0);
    t.rows[PORT_16C950] = row("16C950/954", 128, 128, 0x41, 16, 32, 112, 120, 0x500);
    t.rows[PORT_16654] = row("ST16654", 64, 32, 0x61, 8, 16, 56, 60, 0x700);
    t.rows[PORT_16850] = row("XR16850", 128, 128, 0x81, 0x700);
    t.rows[PORT_RSA] = row("RSA", 2048, 2048, 0xc1, 0x100);
    t.rows[PORT_NS16550A] = row("NS16550A", 16, 16, 0x81, 0x108);
    t.rows[PORT_XSCALE] = row("XScale", 32, 32, 0x81, 0x3100);
    t.rows[PORT_OCTEON] = row("OCTEON", 64, 64, 0x81, 0x100);
    t.rows[PORT_AR7] = row("AR7", 16, 16, 0x01, 0x100);
    t.rows[PORT_U6_16550A] = row("U6_16550A", 64, 64, 0x81, 0x900);
    // The load size is independent of the FIFO depth: here 8 characters are loaded per wait
    // although the FIFO holds 32.
    t.rows[PORT_TEGRA] = row("Tegra", 32, 8, 0x51, 1, 4, 8, 14, 0x2100);
    t.rows[PORT_XR17D15X] = row("XR17D15X", 64, 64, 0x81, 0xf00);
    t.rows[PORT_LPC3220] = row("LPC3220", 64, 32, 0x09, 0x100);
    t.rows[PORT_8250_CIR] = row("CIR port", 0, 0, 0x00, 0);
    t.rows[PORT_XR17V35X] = row("XR17V35X", 256, 256, 0xf1, 0xf00);
    t.rows[PORT_BRCM_TRUMANAGE] = row("TruManage", 1, 1024, 0x00, 0x4000);
    t.rows[PORT_ALTR_16550_F32] = row("Altera 16550 FIFO32", 32, 32, 0x81, 1, 8, 16, 30, 0x900);
    t.rows[PORT_ALTR_16550_F64] = row("Altera 16550 FIFO64", 64, 64, 0x81, 1, 16, 32, 62, 0x900);
    t.rows[PORT_ALTR_16550_F128] = row("Altera 16550 FIFO128", 128, 128, 0x81, 1, 32, 64, 126, 0x900);
    t.rows[PORT_RT2880] = row("Palmchip BK-3103", 16, 16, 0x81, 1, 4, 8, 14, 0x100);
    t.rows[PORT_16550A_FSL64] = row("16550A_FSL64", 64, 63, 0xa1, 0x40100);
    t.rows[PORT_NPCM] = row("Nuvoton 16550", 16, 16, 0x87, 1, 4, 8, 14, 0x100);
    t.rows[PORT_ASPEED_VUART] = row("ASPEED VUART", 16, 16, 0x01, 1, 4, 8, 14, 0x100);
    t.rows[PORT_BCM7271] = row("Broadcom BCM7271 UART", 32, 32, 0x41, 1, 8, 16, 30, 0x900);
    t.rows[PORT_DA830] = row("TI DA8xx/66AK2x", 16, 16, 0x89, 1, 4, 8, 14, 0x900);
    t.rows[PORT_MCHP16550A] = row("MCHP16550A", 256, 256, 0x41, 2, 66, 130, 194, 0x100);
    t.rows[PORT_MTK_BTIF] = row("MediaTek BTIF", 16, 16, 0x07, 0x100);
    t.rows[PORT_SUNIX] = row("Sunix", 128, 128, 0x81, 1, 32, 64, 112, 0x500);
    return t;
}


// ---- Register accessors ------------------------------------------------------

unsigned int reg_offset(const uart_port* p, int offset) { return unsigned(offset) << p->reg_shift; }

// reg_offset scales the register number by the port's spacing: register 5 with reg_shift 2 lies 20
// bytes above io_base. The all-ones answer of a failed read also makes autoconfig's IER test
// reject the port.
unsigned int io_serial_in(uart_port* p, int offset)
{
    u8 v;
    if (!arch_port_read8(p->io_base + reg_offset(p, offset), &v))
        return 0xff;  // a faulting port read floats high
    return v;
}

void io_serial_out(uart_port* p, int offset, int value) { arch_port_write8(p->io_base + reg_offset(p, offset), u8(value)); }

// Registers are reached through an index port at io_base and a data port just above it. With
// hub_offset 1 and reg_shift 0, register 5 is index 5. The two accesses belong together: another
// index write between them would redirect the read.
unsigned int hub6_serial_in(uart_port* p, int offset)
{
    arch_port_write8(p->io_base, u8(p->hub_offset - 1 + reg_offset(p, offset)));
    u8 v;
    if (!arch_port_read8(p->io_base + 1, &v))
        return 0xff;
    return v;
}

// The index must be written before the data, and nothing else may move the index in between.
void hub6_serial_out(uart_port* p, int offset, int value)
{
    arch_port_write8(p->io_base, u8(p->hub_offset - 1 + reg_offset(p, offset)));
    arch_port_write8(p->io_base + 1, u8(value));
}

// The offset is added in bytes, before the wider accessors cast the pointer. With reg_shift 2,
// register 3 is at byte 12; adding after a cast to u32 would land at byte 48.
volatile u8* reg_addr(uart_port* p, int offset) { return static_cast<volatile u8*>(p->mem_base) + reg_offset(p, offset); }

unsigned int mem_serial_in(uart_port* p, int offset) { return in_8(reg_addr(p, offset)); }
void mem_serial_out(uart_port* p, int offset, int value) { out_8(reg_addr(p, offset), u8(value)); }

// The whole 16-bit word is returned unmasked, so callers must pick out the bits they need.
unsigned int mem16_serial_in(uart_port* p, int offset)
{
    return in_le16(reinterpret_cast<volatile u16*>(reg_addr(p, offset)));
}
void mem16_serial_out(uart_port* p, int offset, int value)
{
    out_le16(reinterpret_cast<volatile u16*>(reg_addr(p, offset)), u16(value));
}

unsigned int mem32_serial_in(uart_port* p, int offset)
{
    return in_le32(reinterpret_cast<volatile u32*>(reg_addr(p, offset)));
}
void mem32_serial_out(uart_port* p, int offset, int value)
{
    out_le32(reinterpret_cast<volatile u32*>(reg_addr(p, offset)), u32(value));
}

// For big-endian cells the register's low byte sits at the highest of the four addresses, so the
// port must be declared IO_MEM32BE rather than given a shifted base.
unsigned int mem32be_serial_in(uart_port* p, int offset)
{
    return in_be32(reinterpret_cast<volatile u32*>(reg_addr(p, offset)));
}
void mem32be_serial_out(uart_port* p, int offset, int value)
{
    out_be32(reinterpret_cast<volatile u32*>(reg_addr(p, offset)), u32(value));
}

// The caller must have opened the divisor latch through LCR. With it closed, the same offsets are
// the receive buffer and IER, and the read would swallow a received byte.
u32 default_serial_dl_read(serial8250_port* up)
{
    // The latch halves are read low byte first.
    u32 lo = serial_in(up, UART_DLL);
    u32 hi = serial_in(up, UART_DLM);
    return lo | (hi << 8);
}

// Needs the latch open as well, or the halves would go to the transmitter and IER. A divisor of
// 0x0180 is written as 0x80, then 0x01; bits above 16 are dropped.
void default_serial_dl_write(serial8250_port* up, u32 value)
{
    serial_out(up, UART_DLL, int(value & 0xff));
    serial_out(up, UART_DLM, int((value >> 8) & 0xff));
}

}  // namespace

// Indexed by port type. Code that takes a type from outside the probe compares it with
// PORT_MAX_8250 before indexing.
constinit const serial8250_config_table uart_config = make_uart_config();

namespace {

// Installs the register and divisor accessors and the interrupt handler for the port's io_type. It
// overwrites whatever was there, so a driver with its own hooks has to set them after this has
// run.
void set_io_from_upio(uart_port* p)
{
    serial8250_port* up = up_to_u8250p(p);
    up->divisor_read = default_serial_dl_read;
    up->divisor_write = default_serial_dl_write;
    switch (p->io_type) {
    case IO_HUB6:
        p->reg_read = hub6_serial_in;
        p->reg_write = hub6_serial_out;
        break;
    case IO_MEM:
        p->reg_read = mem_serial_in;
        p->reg_write = mem_serial_out;
        break;
    case IO_MEM32:
        p->reg_read = mem32_serial_in;
        p->reg_write = mem32_serial_out;
        break;
    case IO_MEM32BE:
        p->reg_read = mem32be_serial_in;
        p->reg_write = mem32be_serial_out;
        break;
    case IO_MEM16:
        p->reg_read = mem16_serial_in;
        p->reg_write = mem16_serial_out;
        break;
    default:  // port I/O, and the kinds without accessors of their own
        p->reg_read = io_serial_in;
        p->reg_write = io_serial_out;
        break;
    }
    // Remembered so that serial8250_config_port can tell when io_type has changed since and the
    // accessors must be chosen again.
    up->active_iotype = p->io_type;
    p->handle_irq = serial8250_default_handle_irq;
}

}  // namespace

// ---- MCR with the modem-control GPIOs ------------------------------------------------
//
// MCR bits 0 and 1 are DTR and RTS, bits 2 to 4 OUT1, OUT2 and loop; on a
// port with modem-control GPIOs the output lines follow the same bits.

unsigned int serial8250_TIOCM_to_MCR(unsigned int tiocm)
{
    // The two groups sit at different distances from their MCR places: DTR and RTS move down by
    // one bit, OUT1, OUT2 and loop by eleven. Other modem bits are masked off first so that they
    // cannot land in MCR.
    return ((tiocm & (TIOCM_DTR | TIOCM_RTS)) >> 1) | ((tiocm & (TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP)) >> 11);
}

// Exact inverse of the conversion above for the five bits both know; other MCR bits are dropped.
unsigned int serial8250_MCR_to_TIOCM(unsigned int mcr)
{
    return ((mcr & (UART_MCR_DTR | UART_MCR_RTS)) << 1) | ((mcr & (UART_MCR_OUT1 | UART_MCR_OUT2 | UART_MCR_LOOP)) << 11);
}

unsigned int serial8250_in_MCR(serial8250_port* up)
{
    unsigned int mcr = serial_in(up, UART_MCR);
    if (up->modem_gpios) {
        unsigned int outputs = 0;
        // OR-ing lets a line driven through a GPIO show as set even when the chip's own MCR bit
        // reads 0.
        mcr |= serial8250_TIOCM_to_MCR(mctrl_gpio_get_outputs(up->modem_gpios, &outputs));
    }
    return mcr;
}

void serial8250_out_MCR(serial8250_port* up, int value)
{
    // The chip gets the full value, while the GPIOs get just the five bits that have a modem-line
    // counterpart.
    serial_out(up, UART_MCR, value);
    if (up->modem_gpios)
        mctrl_gpio_set(up->modem_gpios, serial8250_MCR_to_TIOCM(unsigned(value)));
}

// Leaves the FIFOs switched off, since the last write puts 0 in FCR. A caller that wants them
// running must write its FCR value afterwards, as rx_trig_bytes_store does. Ports without
// UART_CAP_FIFO are left alone.
void serial8250_clear_fifos(serial8250_port* up)
{
    if (up->capabilities & UART_CAP_FIFO) {
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(up, UART_FCR, 0);
    }
}

namespace {

// ---- Probing helpers --------------------------------------------------------------

// 16C950 indexed registers: the index goes to SCR, the value through ICR.
unsigned int serial_icr_read(serial8250_port* up, int offset)
{
    // ICR reads back indexed registers just while the read-enable bit is set in ACR, so the bit
    // goes on before the index is written and comes off after the value is fetched. up->acr is the
    // software copy of ACR and must be valid beforehand. SCR loses its former content.
    serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
    serial_out(up, UART_SCR, offset);
    unsigned int value = serial_in(up, UART_ICR);
    serial_icr_write(up, UART_ACR, up->acr);
    return value;
}

// The longest wait for a loopback transmission to go round: 256 bytes at
// divisor 1 take 22 ms on a 1.8432 MHz UART clock, whose FIFO is full well
// before that.
constexpr unsigned SIZE_FIFO_WAIT_US = 20000;

// Counts the bytes a loopback transmission of 256 bytes leaves in the
// receiver: the FIFO depth. The wait ends when the transmitter is empty, so
// a fast UART clock is not held for the slowest one's time; a transmitter
// that never reports empty gets the whole wait.
unsigned int size_fifo(serial8250_port* up)
{
    // The divisor, FCR, MCR and LCR are all borrowed for the measurement. LCR goes to 0 first so
    // that the following reads reach the ordinary registers and not the latch.
    unsigned int old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, 0);
    unsigned int old_fcr = serial_in(up, UART_FCR);
    unsigned int old_mcr = serial8250_in_MCR(up);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial8250_out_MCR(up, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    u32 old_dl = serial_dl_read(up);
    // Divisor 1 is the fastest rate, which keeps the wait short.
    serial_dl_write(up, 1);
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    // The bytes are sent without reading any back, so a shallower FIFO overflows and keeps just
    // what fits: a 16-byte FIFO yields 16.
    for (int i = 0; i < 256; ++i)
        serial_out(up, UART_TX, i);
    // Busy: the port lock is held.
    for (unsigned us = 0; us < SIZE_FIFO_WAIT_US && !(serial_in(up, UART_LSR) & UART_LSR_TEMT); ++us)
        udelay(1);
    unsigned int count = 0;
    // The limit of 256 ends the loop even if the data-ready bit stays set, as on a bus that reads
    // all ones.
    while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
        serial_in(up, UART_RX);
        ++count;
    }
    serial_out(up, UART_FCR, int(old_fcr));
    serial8250_out_MCR(up, int(old_mcr));
    // The latch has to be opened again to put the divisor back, so the old LCR value is restored
    // last.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_dl_write(up, old_dl);
    serial_out(up, UART_LCR, int(old_lcr));
    return count;
}

// Writing divisor 0 and reading it back gives some UARTs' identification.
u32 autoconfig_read_divisor_id(serial8250_port* up)
{
    unsigned int old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    u32 old_dl = serial_dl_read(up);
    serial_dl_write(up, 0);
    u32 id = serial_dl_read(up);
    // The real divisor goes back while the latch is still open. LCR then returns to the caller's
    // value, which may itself be a configuration mode, as in autoconfig_16550a.
    serial_dl_write(up, old_dl);
    serial_out(up, UART_LCR, int(old_lcr));
    return id;
}

// A port with an EFR: 16C950, XR16850, ST16654 or ST16650V2.
void autoconfig_has_efr(serial8250_port* up)
{
    up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
    // serial_icr_read writes this copy back to ACR after each read, so it must be set before the
    // first one.
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // The enhanced bits are opened in configuration mode B; LCR then returns to 0, because the
    // indexed reads below go through the ordinary register set.
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0);
    unsigned int id1 = serial_icr_read(up, UART_ID1);
    unsigned int id2 = serial_icr_read(up, UART_ID2);
    unsigned int id3 = serial_icr_read(up, UART_ID3);
    unsigned int rev = serial_icr_read(up, UART_REV);
    if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        up->port.type = PORT_16C950;
        // This revision drops a divisor whose low byte is 0.
        if (id3 == 0x52 && rev == 0x01)
            up->hw_quirks |= UART_BUG_QUOT;
        return;
    }
    u32 id = autoconfig_read_divisor_id(up);
    // The high byte of the identification names the part, so 0x1004 gives 0x10 and an XR16850. The
    // low byte is ignored.
    unsigned int hi = id >> 8;
    if (hi == 0x10 || hi == 0x12 || hi == 0x14) {
        up->port.type = PORT_16850;
        return;
    }
    // Neither identification matched, so the measured FIFO depth decides between the two remaining
    // types.
    up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// A 16550A-class port: its FIFO works; tell the enhanced variants apart.
void autoconfig_16550a(serial8250_port* up)
{
    // This is the answer unless a test below replaces it; a test that matches returns, so their
    // order matters. The capabilities gathered here are later compared with the table's flags by
    // autoconfig, which then uses the table's.
    up->port.type = PORT_16550A;
    up->capabilities |= UART_CAP_FIFO;

    // Only the ST16650 has an EFR that answers under configuration mode A.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    // A chip without an EFR here shows IIR at this offset. Its FIFO-enabled bits are set, so it
    // reads nonzero and goes on to the next test.
    if (serial_in(up, UART_EFR) == 0) {
        serial_out(up, UART_EFR, 0xa8);
        if (serial_in(up, UART_EFR) != 0) {
            up->port.type = PORT_16650;
            up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
        } else {
            serial_out(up, UART_LCR, 0);
            // The 64-byte request shows up in the top three bits of IIR: all three set means the
            // FSL64 variant, anything else leaves the type at 16550A.
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_7_64BYTE);
            unsigned int status = serial_in(up, UART_IIR) & 0xe0;
            serial_out(up, UART_FCR, 0);
            serial_out(up, UART_LCR, 0);
            if (status == 0xe0)
                up->port.type = PORT_16550A_FSL64;
        }
        // After the ST16650 branch LCR is still in mode A and this clears EFR. After the other
        // branch LCR is 0, the same offset is FCR, and the write leaves the FIFOs off.
        serial_out(up, UART_EFR, 0);
        return;
    }

    // An EFR under configuration mode B; one 16-byte part answers as if it
    // had one and is taken as a plain 16550A.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // The FIFO is measured just when the identification is 0x0201, so other parts skip the slow
    // loopback run. autoconfig_read_divisor_id puts LCR back to mode B before either path goes on.
    if (serial_in(up, UART_EFR) == 0 && !(autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16)) {
        autoconfig_has_efr(up);
        return;
    }

    // National Semiconductor parts keep a second register bank under LCR 0xe0.
    serial_out(up, UART_LCR, 0);
    unsigned int status1 = serial8250_in_MCR(up);
    serial_out(up, UART_LCR, 0xe0);
    unsigned int status2 = serial_in(up, 0x02);
    // Banked register 2 must first agree with the loop bit of MCR and then follow it when it is
    // flipped. One matching read could be chance; following the change is not.
    if (!((status2 ^ status1) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        serial8250_out_MCR(up, int(status1 ^ UART_MCR_LOOP));
        serial_out(up, UART_LCR, 0xe0);
        status2 = serial_in(up, 0x02);
        serial_out(up, UART_LCR, 0);
        // MCR is put back before the result is judged, so a port that fails the test does not stay
        // in loopback.
        serial8250_out_MCR(up, int(status1));
        if ((status2 ^ status1) & UART_MCR_LOOP) {
            serial_out(up, UART_LCR, 0xe0);
            // The clock set below is 14745600 Hz, eight times 1.8432 MHz, so the divisor is
            // multiplied by eight to keep the line rate: 12 becomes 96. If the mode bits already
            // read 0x10, the divisor is left as it is.
            u32 quot = (serial_dl_read(up) << 3) & 0xffff;
            unsigned int mode = serial_in(up, 0x04);
            if ((mode & 0x30) != 0x10) {
                serial_out(up, 0x04, int((mode & 0x4f) | 0x10));
                serial_dl_write(up, quot);
            }
            serial_out(up, UART_LCR, 0);
            up->port.uartclk = 921600 * 16;
            up->port.type = PORT_NS16550A;
            up->capabilities |= UART_NATSEMI;
            return;
        }
    }

    // The 16750 shows its 64-byte FIFO in IIR only while the latch is open.
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_7_64BYTE);
    status1 = serial_in(up, UART_IIR) & 0xe0;
    // The 64-byte bit is taken back between the two attempts, so the second reading shows what the
    // open latch allows and not what the first write left.
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_7_64BYTE);
    status2 = serial_in(up, UART_IIR) & 0xe0;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);
    if (status1 == 0xc0 && status2 == 0xe0) {
        up->port.type = PORT_16750;
        up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
        return;
    }

    // XScale parts keep the unit-enable bit 6 of IER writable.
    unsigned int ier = serial_in(up, UART_IER);
    // The bit has to go to 0 and then to 1. A chip where it is stuck either way fails one of the
    // two checks.
    serial_out(up, UART_IER, int(ier & ~unsigned(UART_IER_UUE)));
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, int(ier | UART_IER_UUE));
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            up->port.type = PORT_XSCALE;
            up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
            return;
        }
    }
    // Undoes the trial on a part that failed it. The XScale path returns earlier and leaves the
    // unit enabled.
    serial_out(up, UART_IER, int(ier));

    // Reached when no register test matched, so the FIFO depth alone separates this type from a
    // plain 16550A.
    if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
        up->port.type = PORT_U6_16550A;
        up->capabilities |= UART_CAP_AFE;
    }
}

void autoconfig_8250(serial8250_port* up)
{
    up->port.type = PORT_8250;
    unsigned int scratch = serial_in(up, UART_SCR);
    // Two complementary patterns flip every bit between the reads, so neither a stuck line nor a
    // constant bus value passes as a scratch register. The old content is put back.
    serial_out(up, UART_SCR, 0xa5);
    unsigned int status1 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, 0x5a);
    unsigned int status2 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, int(scratch));
    if (status1 == 0xa5 && status2 == 0x5a)
        up->port.type = PORT_16450;
}

// Probes the type; a failed existence or loopback test leaves it as it was.
void autoconfig(serial8250_port* up)
{
    uart_port* port = &up->port;
    // Without any address there is nothing to access, and the type stays as configured.
    if (!port->io_base && !port->phys_base && !port->mem_base)
        return;

    u32 old_capabilities;
    {
        irq_save_guard guard;
        // Cleared before the tests, so a port that fails one of them returns with no capabilities
        // and no quirks.
        up->capabilities = 0;
        up->hw_quirks = 0;

        if (!(port->flags & UPORT_BUGGY_UART)) {
            // IER holds what is written in its low bits: a missing UART, a
            // floating bus or some other device does not.
            unsigned int saved = serial_in(up, UART_IER);
            serial_out(up, UART_IER, 0);
            unsigned int zero = serial_in(up, UART_IER) & 0x0f;
            serial_out(up, UART_IER, 0x0f);
            unsigned int all = serial_in(up, UART_IER) & 0x0f;
            serial_out(up, UART_IER, int(saved));
            // A floating bus reads 0xff both times, so zero is 0x0f and the test fails at once.
            if (zero != 0 || all != 0x0f)
                return;
        }

        unsigned int save_mcr = serial8250_in_MCR(up);
        unsigned int save_lcr = serial_in(up, UART_LCR);

        if (!(port->flags & UPORT_SKIP_TEST)) {
            // In loopback, RTS and OUT2 come back as CTS and DCD.
            serial8250_out_MCR(up, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
            unsigned int status = serial_in(up, UART_MSR) & 0xf0;
            // MCR is restored before the comparison, so the early return does not leave the port
            // in loopback.
            serial8250_out_MCR(up, int(save_mcr));
            if (status != (UART_MSR_DCD | UART_MSR_CTS))
                return;
        }

        // EFR is reachable in mode B and is cleared there, so enhanced features left on do not
        // disturb the tests that follow. LCR then goes to 0 to reach FCR and IIR.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, 0);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        // With the FIFO just enabled, the top two bits of IIR tell the class: 0xc1 >> 6 is 3, a
        // working FIFO, while 0x01 gives 0, no FIFO at all.
        switch (serial_in(up, UART_IIR) >> 6) {
        case 0:
            autoconfig_8250(up);
            break;
        case 1:
            port->type = PORT_TYPE_UNKNOWN;
            break;
        case 2:
            port->type = PORT_16550;
            break;
        case 3:
            autoconfig_16550a(up);
            break;
        }

        serial_out(up, UART_LCR, int(save_lcr));
        const serial8250_config& row = uart_config[port->type];
        port->fifo_size = row.fifo_size;
        // The probed bits are kept for the warning below, while the port runs with the table's
        // flags.
        old_capabilities = up->capabilities;
        up->capabilities = row.flags;
        up->tx_load_size = row.tx_loadsz;

        // MCR goes back first, then stale FIFO contents and a last received byte are dropped, and
        // interrupts end up disabled. The unit-enable bit is kept where the type has one, since
        // clearing it would switch the UART off.
        if (port->type != PORT_TYPE_UNKNOWN) {
            serial8250_out_MCR(up, int(save_mcr));
            serial8250_clear_fifos(up);
            serial_in(up, UART_RX);
            serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
        }
    }
    // The message comes after the guard's scope, so interrupts are already restored while it is
    // printed.
    if (up->capabilities != old_capabilities)
        dev_warn(port->dev, "detected caps %08x should be %08x\n", old_capabilities, up->capabilities);
}

// The four-port boards' interrupt-control register.
unsigned long fourport_icp(const uart_port* port) { return (port->io_base & 0xfe0) | 0x1f; }

u8 port_inb(unsigned long addr)
{
    u8 v;
    return arch_port_read8(addr, &v) ? v : 0xff;
}

// Raises every interrupt the port has and lowers it again. There is no
// interrupt auto-detection here, so no line is found: the port is polled.
void autoconfig_irq(serial8250_port* up)
{
    uart_port* port = &up->port;
    u8 save_icp = 0;
    if (port->flags & UPORT_FOURPORT) {
        // Ports in one 32-byte block share this register: io_base 0x1a0 and 0x1a8 both give 0x1bf.
        // Its old value is kept and written back at the end.
        unsigned long icp = fourport_icp(port);
        save_icp = port_inb(icp);
        arch_port_write8(icp, 0x80);
        port_inb(icp);
        udelay(1);
    }

    unsigned int save_mcr;
    unsigned int save_ier;
    {
        irq_save_guard guard;
        save_mcr = serial8250_in_MCR(up);
        save_ier = serial_in(up, UART_IER);
    }
    serial8250_out_MCR(up, UART_MCR_OUT1 | UART_MCR_OUT2);
    serial8250_out_MCR(up, 0);
    udelay(10);
    if (port->flags & UPORT_FOURPORT)
        serial8250_out_MCR(up, UART_MCR_DTR | UART_MCR_RTS);
    else
        serial8250_out_MCR(up, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    // All four interrupt sources are enabled; reading LSR, RX, IIR and MSR then clears what was
    // pending before a byte is sent to raise the transmitter's.
    serial_out(up, UART_IER, 0x0f);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    serial_out(up, UART_TX, 0xff);
    udelay(20);

    serial8250_out_MCR(up, int(save_mcr));
    serial_out(up, UART_IER, int(save_ier));
    if (port->flags & UPORT_FOURPORT) {
        arch_port_write8(fourport_icp(port), save_icp);
        udelay(1);
    }
    port->irq = 0;
}

// ---- Register regions --------------------------------------------------------------

unsigned int serial8250_port_size(const serial8250_port* up)
{
    // An explicit size wins; otherwise eight registers at the port's spacing, so reg_shift 2 gives
    // 32 bytes.
    return up->port.phys_size ? unsigned(up->port.phys_size) : 8u << up->port.reg_shift;
}

// Either claims everything or leaves nothing claimed. Other I/O kinds have no region to claim and
// succeed; without UPORT_IOREMAP, mem_base is left as the port's owner set it.
int serial8250_request_std_resource(serial8250_port* up)
{
    uart_port* port = &up->port;
    unsigned int size = serial8250_port_size(up);
    if (uart_io_is_mmio(port->io_type)) {
        if (!port->phys_base)
            return -EINVAL;
        if (!request_mem_region(port->phys_base, size, "serial"))
            return -EBUSY;
        if (port->flags & UPORT_IOREMAP) {
            port->mem_base = static_cast<u8*>(ioremap(port->phys_base, size));
            if (!port->mem_base) {
                // The region was claimed above, so a failed mapping has to give it back or the
                // next attempt would see it as busy.
                release_mem_region(port->phys_base, size);
                return -ENOMEM;
            }
        }
        return 0;
    }
    if (port->io_type == IO_PORT || port->io_type == IO_HUB6) {
        if (!request_region(port->io_base, size, "serial"))
            return -EBUSY;
    }
    return 0;
}

// Mirrors the request and relies on the flags, addresses and size not having changed since. A
// mapping is undone just for UPORT_IOREMAP ports, and mem_base is nulled so that it does not point
// at unmapped memory.
void serial8250_release_std_resource(serial8250_port* up)
{
    uart_port* port = &up->port;
    unsigned int size = serial8250_port_size(up);
    if (uart_io_is_mmio(port->io_type)) {
        if (!port->phys_base)
            return;
        if (port->flags & UPORT_IOREMAP) {
            iounmap(port->mem_base);
            port->mem_base = nullptr;
        }
        release_mem_region(port->phys_base, size);
    } else if (port->io_type == IO_PORT || port->io_type == IO_HUB6) {
        release_region(port->io_base, size);
    }
}

// Sleep mode through IER bit 4; an EFR port needs its enhanced bits opened.
void serial8250_set_sleep(serial8250_port* up, bool sleep)
{
    if (!(up->capabilities & UART_CAP_SLEEP))
        return;
    irq_save_guard guard;
    unsigned int lcr = 0;
    unsigned int efr = 0;
    if (up->capabilities & UART_CAP_EFR) {
        lcr = serial_in(up, UART_LCR);
        // EFR shares its offset with IIR: it reads back only in
        // configuration mode B.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        efr = serial_in(up, UART_EFR);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        // With LCR 0, offset 1 is IER; in a configuration mode the write below would hit the
        // divisor latch instead.
        serial_out(up, UART_LCR, 0);
    }
    // The whole register is replaced, so the interrupt enables are off after either transition and
    // must be set again by whoever needs them.
    serial_out(up, UART_IER, sleep ? UART_IER_SLEEP : 0);
    if (up->capabilities & UART_CAP_EFR) {
        // EFR is restored through mode B again, and LCR last, because its old value closes that
        // access.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, int(efr));
        serial_out(up, UART_LCR, int(lcr));
    }
}

}  // namespace

void serial8250_set_io_from_upio(uart_port* port) { set_io_from_upio(port); }

// ---- Operations of this file ---------------------------------------------------------

void serial8250_config_port(uart_port* port, int flags)
{
    serial8250_port* up = up_to_u8250p(port);
    // Registers may be touched just after the region is claimed and mapped, so a failed claim ends
    // the set-up with the type unchanged.
    if (serial8250_request_std_resource(up) < 0)
        return;
    // The accessors must match io_type before autoconfig uses them for its first read.
    if (port->io_type != up->active_iotype)
        set_io_from_upio(port);
    if (flags & UCONF_TYPE)
        autoconfig(up);
    if (port->type == PORT_TEGRA)
        up->hw_quirks |= UART_BUG_NOMSR;
    if (port->type != PORT_TYPE_UNKNOWN && (flags & UCONF_IRQ))
        autoconfig_irq(up);
    // A port that was not recognised gives its region back, so another driver can claim it.
    if (port->type == PORT_TYPE_UNKNOWN)
        serial8250_release_std_resource(up);
    if (port->type <= PORT_MAX_8250) {
        // A nonzero first trigger level marks a type with selectable levels, which gets the sysfs
        // attribute. The table's FCR value becomes the port's default.
        if (uart_config[port->type].rxtrig_bytes[0])
            port->attr_group = &serial8250_dev_attr_group;
        up->fcr = uart_config[port->type].fcr;
    }
}

int serial8250_request_port(uart_port* port) { return serial8250_request_std_resource(up_to_u8250p(port)); }

void serial8250_release_port(uart_port* port) { serial8250_release_std_resource(up_to_u8250p(port)); }

const char* serial8250_type(uart_port* port)
{
    if (port->type > PORT_MAX_8250)
        return "unknown";
    return uart_config[port->type].name;
}

int serial8250_verify_port(uart_port*, serial_info* ser)
{
    // Interrupt 0 is accepted; it is the value autoconfig_irq leaves for a polled port. The
    // negative type test comes before the unsigned comparisons, and the two excluded types lie
    // inside the table's range.
    if (ser->irq < 0 || ser->irq >= NR_IRQS || ser->base_baud < 9600 || ser->type < 0 ||
        unsigned(ser->type) > PORT_MAX_8250 || unsigned(ser->type) == PORT_CIRRUS ||
        unsigned(ser->type) == PORT_STARTECH)
        return -EINVAL;
    return 0;
}

void serial8250_do_pm(uart_port* port, unsigned int state, unsigned int)
{
    // State 0 is full power; any other state asks for sleep, which has effect just on ports with
    // UART_CAP_SLEEP.
    serial8250_set_sleep(up_to_u8250p(port), state != 0);
}

void serial8250_pm(uart_port* port, unsigned int state, unsigned int oldstate)
{
    // A driver's hook replaces the default completely, so it must call serial8250_do_pm itself if
    // it still wants the sleep bit handled.
    if (port->pm_hook)
        port->pm_hook(port, state, oldstate);
    else
        serial8250_do_pm(port, state, oldstate);
}

void serial8250_rpm_get(serial8250_port*) {}
void serial8250_rpm_put(serial8250_port*) {}

void serial8250_rpm_get_tx(serial8250_port* up)
{
    // Records that transmission holds the port active; ports without UART_CAP_RPM keep the flag
    // untouched.
    if (up->capabilities & UART_CAP_RPM)
        up->tx_pm_active = 1;
}

void serial8250_rpm_put_tx(serial8250_port* up)
{
    if (up->capabilities & UART_CAP_RPM)
        up->tx_pm_active = 0;
}

// Placeholders that serial8250_set_defaults installs, so a port with a dma structure has no null
// hook. Both report failure and start nothing.
int serial8250_tx_dma(serial8250_port*) { return -1; }
int serial8250_rx_dma(serial8250_port*) { return -1; }

// ---- Slot set-up ---------------------------------------------------------------------

void serial8250_init_port(serial8250_port* up)
{
    uart_port* port = &up->port;
    port->ops = &engine_port_ops;
    port->controller_no = 0;
    port->pm_hook = nullptr;
    port->sysrq_state.has_sysrq = 1;
    // No accessors are installed yet. This value differs from any real io_type, so the first
    // serial8250_config_port installs them.
    up->active_iotype = IO_UNKNOWN;
}

void serial8250_set_defaults(serial8250_port* up)
{
    uart_port* port = &up->port;
    // A fixed type is not probed, so its sizes and flags come from the table here. Values the
    // driver has already set to nonzero are kept.
    if ((port->flags & UPORT_FIXED_TYPE) && port->type <= PORT_MAX_8250) {
        const serial8250_config& row = uart_config[port->type];
        if (!port->fifo_size)
            port->fifo_size = row.fifo_size;
        if (!up->tx_load_size)
            up->tx_load_size = row.tx_loadsz;
        if (!up->capabilities)
            up->capabilities = row.flags;
    }
    set_io_from_upio(port);
    // Hooks supplied by the driver stay; just the empty ones are filled.
    if (up->dma) {
        if (!up->dma->tx_dma)
            up->dma->tx_dma = serial8250_tx_dma;
        if (!up->dma->rx_dma)
            up->dma->rx_dma = serial8250_rx_dma;
    }
}

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(serial8250_pm);
EXPORT_SYMBOL(serial8250_do_pm);
EXPORT_SYMBOL(serial8250_rpm_get);
EXPORT_SYMBOL(serial8250_rpm_put);

}  // namespace orvek
