// Model of a 16550-compatible UART with byte-wide registers one byte apart.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/arch/time.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u8 IER_RDI = 0x01;   // received data available
constexpr u8 IER_THRI = 0x02;  // transmitter holding register empty
constexpr u8 IER_RLSI = 0x04;  // receiver line status
constexpr u8 IIR_NO_INT = 0x01;
constexpr u8 IIR_THRI = 0x02;
constexpr u8 IIR_RDI = 0x04;
constexpr u8 IIR_RLSI = 0x06;
constexpr u8 IIR_FIFO_ENABLED = 0xc0;
constexpr u8 FCR_ENABLE = 0x01;
constexpr u8 FCR_CLEAR_RX = 0x02;
constexpr u8 FCR_CLEAR_TX = 0x04;
constexpr u8 LCR_DLAB = 0x80;
constexpr u8 LSR_DR = 0x01;
constexpr u8 LSR_OE = 0x02;
constexpr u8 LSR_ERRORS = 0x1c;  // parity, framing, break
constexpr u8 LSR_FIFOE = 0x80;
constexpr u8 LSR_THRE = 0x20;
constexpr u8 LSR_TEMT = 0x40;
constexpr u8 MSR_IDLE = 0xb0;  // clear to send, data set ready, carrier detect
constexpr u8 MCR_LOOP = 0x10;

// An overrun counts until the line status is read. Parity, framing and break errors count only for
// the byte at the head of the ring, so an error further back shows once the bytes before it have
// been read.
bool line_error(const host_uart16550* u) { return u->overrun || (u->rx_count && u->rx_err[u->rx_head]); }

u8 interrupt_id(const host_uart16550* u)
{
    // The order of the tests is the priority: line status, then received data, then transmitter. A
    // source whose enable bit is clear is passed over, even while its condition holds.
    if ((u->ier & IER_RLSI) && line_error(u))
        return IIR_RLSI;
    if ((u->ier & IER_RDI) && u->rx_count)
        return IIR_RDI;
    if ((u->ier & IER_THRI) && u->thre_pending)
        return IIR_THRI;
    return IIR_NO_INT;
}

void update_irq(host_uart16550* u)
{
    // The line level is recomputed from the whole state, so any change to the enables, the receive
    // ring or thre_pending must be followed by this call. A null mpic gives a UART without an
    // interrupt line.
    if (u->mpic)
        host_mpic_set_line(u->mpic, u->source, interrupt_id(u) != IIR_NO_INT);
}

// In loopback the modem inputs follow the modem outputs: CTS = RTS, DSR = DTR,
// RI = OUT1, DCD = OUT2.
u8 modem_status(const host_uart16550* u)
{
    if (!(u->mcr & MCR_LOOP))
        return MSR_IDLE;
    u8 m = u->mcr;
    // For example, mcr 0x1a (loop, RTS, OUT2) gives 0x10 | 0x80 = 0x90: CTS and DCD set.
    return u8(((m & 0x02) << 3) | ((m & 0x01) << 5) | ((m & 0x04) << 4) | ((m & 0x08) << 4));
}

void capture(host_uart16550* u, u8 c)
{
    // The terminator goes in after each byte, so out needs room for HOST_UART_CAPTURE + 1
    // characters. Once full, further bytes are dropped and only the flag records it.
    if (u->out_len < HOST_UART_CAPTURE) {
        u->out[u->out_len++] = char(c);
        u->out[u->out_len] = 0;
    } else {
        u->out_overflow = true;
    }
}

// A byte time of zero means that written bytes leave at once, without passing through the tx ring.
bool timed(const host_uart16550* u) { return u->tx_byte_ns != 0; }

// The holding register (or FIFO) is empty once at most the shift register's
// byte is left.
bool thr_empty(const host_uart16550* u) { return !timed(u) || u->tx_count <= 1; }

// One place more than the FIFO, for the byte in the shift register; with the FIFO off, the holding
// register plus the shift register.
unsigned tx_capacity(const host_uart16550* u) { return (u->fcr & FCR_ENABLE) ? HOST_UART_TX_FIFO + 1 : 2; }

void arm_tx(host_uart16550* u)
{
    // At most one event is outstanding, for the byte at the head; tx_done arms the next one. That
    // chain needs queued to be clear again by the time the callback runs.
    if (!u->tx_count || u->tx_stalled || u->tx_event.queued)
        return;
    host_event_schedule(&u->tx_event, get_tb() + u->tx_byte_ns * HOST_TB_FREQ / 1000000000);
}

// One byte leaves the shift register.
void tx_done(host_event* ev)
{
    // The event is embedded in the UART, so stepping back by its offset recovers the owner.
    auto* u = reinterpret_cast<host_uart16550*>(reinterpret_cast<char*>(ev) - offsetof(host_uart16550, tx_event));
    if (!u->tx_count || u->tx_stalled)
        return;
    // Sampled before the byte is removed, so that only the step from two bytes to one raises the
    // transmitter interrupt; going from one to none does not raise it again.
    bool was_empty = thr_empty(u);
    capture(u, u->tx[u->tx_head]);
    u->tx_head = (u->tx_head + 1) % (HOST_UART_TX_FIFO + 1);
    --u->tx_count;
    if (!was_empty && thr_empty(u))
        u->thre_pending = true;
    arm_tx(u);
    update_irq(u);
}

void transmit(host_uart16550* u, u8 c)
{
    if (u->mcr & MCR_LOOP) {  // the byte comes back to the receiver
        // A looped byte is neither captured nor timed, and is dropped if the receive ring is full.
        // The caller, uart_write, updates the interrupt line afterwards.
        if (u->rx_count < HOST_UART_RX_FIFO) {
            unsigned slot = (u->rx_head + u->rx_count) % HOST_UART_RX_FIFO;
            u->rx[slot] = c;
            u->rx_err[slot] = 0;
            ++u->rx_count;
        }
        u->thre_pending = true;
        return;
    }
    if (!timed(u)) {
        capture(u, c);
        // The byte leaves at once, so the holding register is empty again.
        u->thre_pending = true;
        return;
    }
    if (u->tx_count >= tx_capacity(u)) {
        ++u->tx_dropped;
        return;
    }
    u->tx[(u->tx_head + u->tx_count) % (HOST_UART_TX_FIFO + 1)] = c;
    ++u->tx_count;
    // Into an idle transmitter the byte goes straight to the shift register.
    if (thr_empty(u))
        u->thre_pending = true;
    arm_tx(u);
}

u32 uart_read(void* dev, u32 offset, unsigned size)
{
    auto* u = static_cast<host_uart16550*>(dev);
    // A wrong width or offset is a fault of the calling driver, so the run stops here instead of
    // returning a made-up value.
    if (size != 1 || offset > 7) {
        std::fprintf(stderr, "orvek: UART model at 0x%08x: %u-byte read of register 0x%x\n", unsigned(u->base),
                     size, unsigned(offset));
        std::abort();
    }
    u8 v = 0;
    bool dlab = u->lcr & LCR_DLAB;
    switch (offset) {
    case 0:
        if (dlab) {
            v = u->dll;
        } else if (u->rx_count) {
            // Reading consumes the byte together with its error bits; an empty ring reads as 0.
            v = u->rx[u->rx_head];
            u->rx_err[u->rx_head] = 0;
            u->rx_head = (u->rx_head + 1) % HOST_UART_RX_FIFO;
            --u->rx_count;
        }
        break;
    case 1:
        v = dlab ? u->dlm : u->ier;
        break;
    case 2:
        v = interrupt_id(u);
        // Tested before the FIFO bits are merged in, since 0xc2 would not match. While a
        // higher-priority source is reported, thre_pending is kept for a later read.
        if (v == IIR_THRI)
            u->thre_pending = false;  // reading the identification acknowledges it
        if (u->fcr & FCR_ENABLE)
            v |= IIR_FIFO_ENABLED;
        break;
    case 3:
        v = u->lcr;
        break;
    case 4:
        v = u->mcr;
        break;
    case 5:
        if (thr_empty(u))
            v |= LSR_THRE;
        // With one byte left, THRE is set but TEMT is not, as that byte is still being shifted
        // out; an idle transmitter reads 0x60.
        if (!timed(u) || !u->tx_count)
            v |= LSR_TEMT;
        if (u->rx_count) {
            v |= LSR_DR | u->rx_err[u->rx_head];
            if (u->fcr & FCR_ENABLE) {
                for (unsigned i = 0; i < u->rx_count; ++i)
                    if (u->rx_err[(u->rx_head + i) % HOST_UART_RX_FIFO])
                        v |= LSR_FIFOE;
            }
        }
        if (u->overrun)
            v |= LSR_OE;
        u->overrun = false;  // reading the line status clears the overrun
        break;
    case 6:
        v = modem_status(u);
        break;
    case 7:
        v = u->scr;
        break;
    }
    // Reads have side effects too: taking a byte, acknowledging the transmitter or clearing an
    // overrun can each lower the line.
    update_irq(u);
    return v;
}

void uart_write(void* dev, u32 offset, unsigned size, u32 value)
{
    auto* u = static_cast<host_uart16550*>(dev);
    if (size != 1 || offset > 7) {
        std::fprintf(stderr, "orvek: UART model at 0x%08x: %u-byte write of register 0x%x\n", unsigned(u->base),
                     size, unsigned(offset));
        std::abort();
    }
    u8 v = u8(value);
    bool dlab = u->lcr & LCR_DLAB;
    switch (offset) {
    case 0:
        if (dlab)
            u->dll = v;
        else
            transmit(u, v);
        break;
    case 1:
        if (dlab) {
            u->dlm = v;
        } else {
            // Enabling the transmitter interrupt while the transmitter is
            // empty raises it at once.
            if ((v & IER_THRI) && !(u->ier & IER_THRI))
                u->thre_pending = true;
            u->ier = v & 0x0f;
        }
        break;
    case 2:
        u->fcr = v;
        // Emptying the ring needs no wipe of rx_err, because each store into a slot sets its error
        // bits anew.
        if (v & FCR_CLEAR_RX)
            u->rx_count = 0;
        if ((v & FCR_CLEAR_TX) && u->tx_count > 1)
            u->tx_count = 1;  // the shift register's byte still leaves
        break;
    case 3:
        u->lcr = v;
        break;
    case 4:
        u->mcr = v;
        break;
    case 7:
        u->scr = v;
        break;
    default:  // line and modem status are read-only
        break;
    }
    update_irq(u);
}

constexpr host_mmio_ops uart_ops = {.read = uart_read, .write = uart_write};

}  // namespace

int host_uart16550_init(host_uart16550* uart, phys_addr_t base, host_mpic* mpic, unsigned source)
{
    // Zeroing also makes the captured output an empty string and leaves the transmitter untimed.
    memset(uart, 0, sizeof *uart);
    uart->tx_event.fn = tx_done;
    uart->base = base;
    uart->mpic = mpic;
    uart->source = source;
    // The UART itself is the device pointer passed to uart_read and uart_write, so it must stay in
    // place while registered.
    return host_mmio_register(base, HOST_UART_SIZE, &uart_ops, uart);
}

const char* host_uart16550_output(const host_uart16550* uart) { return uart->out; }

void host_uart16550_clear_output(host_uart16550* uart)
{
    uart->out_len = 0;
    uart->out[0] = 0;
    uart->out_overflow = false;
}

unsigned host_uart16550_receive(host_uart16550* uart, const char* bytes, unsigned n)
{
    unsigned taken = 0;
    // Stops when the ring is full. The return value may be less than n, and the caller still holds
    // the remaining bytes.
    while (taken < n && uart->rx_count < HOST_UART_RX_FIFO) {
        unsigned slot = (uart->rx_head + uart->rx_count) % HOST_UART_RX_FIFO;
        uart->rx[slot] = u8(bytes[taken++]);
        uart->rx_err[slot] = 0;
        ++uart->rx_count;
    }
    update_irq(uart);
    return taken;
}

bool host_uart16550_receive_error(host_uart16550* uart, u8 byte, u8 lsr_bits)
{
    if (uart->rx_count >= HOST_UART_RX_FIFO)
        return false;
    unsigned slot = (uart->rx_head + uart->rx_count) % HOST_UART_RX_FIFO;
    uart->rx[slot] = byte;
    // Other bits are masked off: 0xff is stored as 0x1c.
    uart->rx_err[slot] = lsr_bits & LSR_ERRORS;
    ++uart->rx_count;
    update_irq(uart);
    return true;
}

void host_uart16550_inject_overrun(host_uart16550* uart)
{
    // Sets only the flag; the bytes in the ring stay as they are.
    uart->overrun = true;
    update_irq(uart);
}

void host_uart16550_set_tx_timing(host_uart16550* uart, u64 byte_ns)
{
    uart->tx_byte_ns = byte_ns;
    // Bytes already queued still need an event to leave. One that is already scheduled keeps its
    // old time.
    arm_tx(uart);
}

void host_uart16550_stall_tx(host_uart16550* uart, bool stalled)
{
    uart->tx_stalled = stalled;
    // Cancelling keeps the byte in the ring. On release, arm_tx starts it again with a full byte
    // time.
    if (stalled && uart->tx_event.queued)
        host_event_cancel(&uart->tx_event);
    arm_tx(uart);
}

// Includes the byte in the shift register.
unsigned host_uart16550_tx_pending(const host_uart16550* uart) { return uart->tx_count; }

}  // namespace orvek
