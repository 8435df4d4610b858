// Model of a 16550-compatible UART with byte-wide registers one byte apart.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstdio>
#include <cstdlib>

#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u8 IER_RDI = 0x01;   // received data available
constexpr u8 IER_THRI = 0x02;  // transmitter holding register empty
constexpr u8 IIR_NO_INT = 0x01;
constexpr u8 IIR_THRI = 0x02;
constexpr u8 IIR_RDI = 0x04;
constexpr u8 IIR_FIFO_ENABLED = 0xc0;
constexpr u8 FCR_ENABLE = 0x01;
constexpr u8 FCR_CLEAR_RX = 0x02;
constexpr u8 LCR_DLAB = 0x80;
constexpr u8 LSR_DR = 0x01;
constexpr u8 LSR_THRE = 0x20;
constexpr u8 LSR_TEMT = 0x40;
constexpr u8 MSR_IDLE = 0xb0;  // clear to send, data set ready, carrier detect
constexpr u8 MCR_LOOP = 0x10;

u8 interrupt_id(const host_uart16550* u)
{
    if ((u->ier & IER_RDI) && u->rx_count)
        return IIR_RDI;
    if ((u->ier & IER_THRI) && u->thre_pending)
        return IIR_THRI;
    return IIR_NO_INT;
}

void update_irq(host_uart16550* u)
{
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
    return u8(((m & 0x02) << 3) | ((m & 0x01) << 5) | ((m & 0x04) << 4) | ((m & 0x08) << 4));
}

void transmit(host_uart16550* u, u8 c)
{
    if (u->mcr & MCR_LOOP) {  // the byte comes back to the receiver
        if (u->rx_count < HOST_UART_RX_FIFO) {
            u->rx[(u->rx_head + u->rx_count) % HOST_UART_RX_FIFO] = c;
            ++u->rx_count;
        }
        u->thre_pending = true;
        return;
    }
    if (u->out_len < HOST_UART_CAPTURE) {
        u->out[u->out_len++] = char(c);
        u->out[u->out_len] = 0;
    } else {
        u->out_overflow = true;
    }
    // The byte leaves at once, so the holding register is empty again.
    u->thre_pending = true;
}

u32 uart_read(void* dev, u32 offset, unsigned size)
{
    auto* u = static_cast<host_uart16550*>(dev);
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
            v = u->rx[u->rx_head];
            u->rx_head = (u->rx_head + 1) % HOST_UART_RX_FIFO;
            --u->rx_count;
        }
        break;
    case 1:
        v = dlab ? u->dlm : u->ier;
        break;
    case 2:
        v = interrupt_id(u);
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
        v = LSR_THRE | LSR_TEMT | (u->rx_count ? LSR_DR : 0);
        break;
    case 6:
        v = modem_status(u);
        break;
    case 7:
        v = u->scr;
        break;
    }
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
        if (v & FCR_CLEAR_RX)
            u->rx_count = 0;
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
    memset(uart, 0, sizeof *uart);
    uart->base = base;
    uart->mpic = mpic;
    uart->source = source;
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
    while (taken < n && uart->rx_count < HOST_UART_RX_FIFO) {
        uart->rx[(uart->rx_head + uart->rx_count) % HOST_UART_RX_FIFO] = u8(bytes[taken++]);
        ++uart->rx_count;
    }
    update_irq(uart);
    return taken;
}

}  // namespace orvek
