// Model of the SoC's enhanced SPI controller: registers, the two 32-byte
// FIFOs, transactions started by the command register with the receive-skip
// count, the done and receive-threshold events and the interrupt line.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Moves bytes between two ring buffers and the selected slave, one transaction at a time. A
// command write goes through start, and run then clocks bytes until the transaction ends, a FIFO
// blocks it or the model is stalled. Register reads and writes both finish in run, so filling or
// draining a FIFO is what lets a blocked transaction go on. Event bits are computed from the FIFO
// counts and the done flag whenever they are needed.
constexpr u32 SPIE_DON = 1u << 14;
constexpr u32 SPIE_RXT = 1u << 13;
constexpr u32 SPCOM_DO = 1u << 28;

unsigned rx_threshold(const host_espi* e) { return e->spmode & 0x3f; }

u32 events(const host_espi* e)
{
    // Bytes waiting to be read go in from bit 24, free transmit bytes from bit 16: 4 received and
    // an empty transmit FIFO give 0x04200000 before the event bits.
    u32 ev = (u32(e->rx_count) << 24) | (u32(HOST_ESPI_FIFO - e->tx_count) << 16);
    if (e->done)
        ev |= SPIE_DON;
    // Strictly above the threshold: a field of 3 raises the event at the fourth byte. It is a
    // level, so only draining the FIFO drops it.
    if (e->rx_count > rx_threshold(e))
        ev |= SPIE_RXT;
    return ev;
}

void update_irq(host_espi* e)
{
    if (e->mpic)
        host_mpic_set_line(e->mpic, e->source, (events(e) & e->spim & (SPIE_DON | SPIE_RXT)) != 0);
}

host_espi_slave* current_slave(const host_espi* e) { return e->slaves[(e->spcom >> 30) & 3]; }

void end_transaction(host_espi* e)
{
    e->active = false;
    e->done = true;
    if (host_espi_slave* s = current_slave(e); s && s->select)
        s->select(s, false);
}

// Clocks every byte that can move now.
void run(host_espi* e)
{
    while (e->active && !e->stalled && e->left) {
        bool skipping = e->skip_left > 0;
        // The skip field in spcom stays put while skip_left counts down, which tells "skip is
        // over" from "no skip was asked for". With skip 3 and length 8, three bytes are sent and
        // their replies dropped, then five are received without using transmit data. With skip 0,
        // each byte needs both a transmit byte and receive room.
        bool receive_only = (e->spcom >> 16 & 0xff) && !skipping;
        if (!skipping && e->rx_count == HOST_ESPI_FIFO)
            break;
        u8 out = 0;
        if (!receive_only) {
            if (!e->tx_count)
                break;
            out = e->tx[e->tx_head];
            e->tx_head = (e->tx_head + 1) % HOST_ESPI_FIFO;
            e->tx_count--;
        }
        host_espi_slave* s = current_slave(e);
        bool dual = receive_only && (e->spcom & SPCOM_DO);
        // With bit 30 of spmode set the outgoing byte comes straight back and no slave is called;
        // an empty chip select reads as 0xff.
        u8 in = (e->spmode & (1u << 30)) ? out : s ? s->exchange(s, out, dual) : 0xff;
        if (skipping) {
            e->skip_left--;
        } else {
            e->rx[(e->rx_head + e->rx_count) % HOST_ESPI_FIFO] = in;
            e->rx_count++;
        }
        if (!--e->left)
            end_transaction(e);
    }
    update_irq(e);
}

void push_tx(host_espi* e, u32 value, unsigned size)
{
    // Most significant byte first: a 4-byte write of 0x11223344 queues 0x11 before 0x22.
    for (unsigned i = size; i-- > 0;) {
        if (e->tx_count == HOST_ESPI_FIFO)
            return;  // overrun: the byte is lost
        e->tx[(e->tx_head + e->tx_count) % HOST_ESPI_FIFO] = u8(value >> (8 * i));
        e->tx_count++;
    }
}

u32 pop_rx(host_espi* e, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size; i++) {
        u8 b = 0;
        // An empty FIFO supplies zero bytes, so a 4-byte read with only AA BB queued returns
        // 0xaabb0000.
        if (e->rx_count) {
            b = e->rx[e->rx_head];
            e->rx_head = (e->rx_head + 1) % HOST_ESPI_FIFO;
            e->rx_count--;
        }
        v = (v << 8) | b;
    }
    return v;
}

void start(host_espi* e, u32 spcom)
{
    e->spcom = spcom;
    e->last_spcom = spcom;
    e->transactions++;
    e->active = true;
    e->done = false;
    // The field holds the length minus one, so 0 moves one byte and 0xffff moves 65536.
    e->left = (spcom & 0xffff) + 1;
    e->skip_left = (spcom >> 16) & 0xff;
    // Both FIFOs are emptied here, so transmit data has to be written after the command.
    e->tx_head = e->tx_count = 0;
    e->rx_head = e->rx_count = 0;
    if (host_espi_slave* s = current_slave(e); s && s->select)
        s->select(s, true);
}

u32 espi_read(void* dev, u32 offset, unsigned size)
{
    auto* e = static_cast<host_espi*>(dev);
    u32 v = 0;
    switch (offset) {
    case 0x00:
        v = e->spmode;
        break;
    case 0x04:
        v = events(e);
        break;
    case 0x08:
        v = e->spim;
        break;
    case 0x0c:
        v = e->spcom;
        break;
    case 0x14:
        v = pop_rx(e, size);
        break;
    default:
        if (offset >= 0x20 && offset < 0x20 + 4 * HOST_ESPI_CS)
            v = e->csmode[(offset - 0x20) / 4];
        break;
    }
    // The value is taken before the transfer goes on; room freed by a data read is refilled only
    // afterwards.
    run(e);
    return v;
}

void espi_write(void* dev, u32 offset, unsigned size, u32 value)
{
    auto* e = static_cast<host_espi*>(dev);
    switch (offset) {
    case 0x00:
        e->spmode = value;
        break;
    case 0x04:
        if (value & SPIE_DON)
            e->done = false;
        break;
    case 0x08:
        e->spim = value;
        break;
    case 0x0c:
        start(e, value);
        break;
    case 0x10:
        push_tx(e, value, size);
        break;
    default:
        if (offset >= 0x20 && offset < 0x20 + 4 * HOST_ESPI_CS)
            e->csmode[(offset - 0x20) / 4] = value;
        break;
    }
    run(e);
}

constexpr host_mmio_ops espi_ops = {espi_read, espi_write};

}  // namespace

int host_espi_init(host_espi* espi, phys_addr_t base, host_mpic* mpic, unsigned source)
{
    host_espi_slave* slaves[HOST_ESPI_CS];
    // Slaves may be attached before init, so their pointers outlive the reset. The array must
    // therefore already hold null or valid pointers on entry.
    memcpy(slaves, espi->slaves, sizeof slaves);
    *espi = host_espi{};
    memcpy(espi->slaves, slaves, sizeof slaves);
    espi->base = base;
    espi->mpic = mpic;
    espi->source = source;
    return host_mmio_register(base, HOST_ESPI_SIZE, &espi_ops, espi);
}

void host_espi_attach(host_espi* espi, unsigned cs, host_espi_slave* slave)
{
    if (cs < HOST_ESPI_CS)
        espi->slaves[cs] = slave;
}

void host_espi_stall(host_espi* espi, bool stalled)
{
    espi->stalled = stalled;
    run(espi);
}

}  // namespace orvek
