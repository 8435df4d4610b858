// Model of the SoC's I2C controller in master mode: registers, START,
// repeated START and STOP from the control register, one byte moved per
// data-register access with the devices' acknowledges, and the faults the
// driver must survive (see <orvek/host/models.h>).
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>
#include <cstdio>

#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u8 CR_MEN = 0x80;
constexpr u8 CR_MIEN = 0x40;
constexpr u8 CR_MSTA = 0x20;
constexpr u8 CR_MTX = 0x10;
constexpr u8 CR_TXAK = 0x08;
constexpr u8 CR_RSTA = 0x04;

constexpr u8 SR_MCF = 0x80;
constexpr u8 SR_MBB = 0x20;
constexpr u8 SR_MAL = 0x10;
constexpr u8 SR_MIF = 0x02;
constexpr u8 SR_RXAK = 0x01;

void event(host_i2c* m, const char* text)
{
    size_t n = strlen(text);
    if (m->events_len + n + 1 < sizeof m->events) {
        memcpy(m->events + m->events_len, text, n);
        m->events_len += unsigned(n);
        m->events[m->events_len++] = ' ';
        m->events[m->events_len] = 0;
    }
}

void update_irq(host_i2c* m)
{
    if (m->mpic)
        host_mpic_set_line(m->mpic, m->source, (m->cr & CR_MIEN) && (m->sr & SR_MIF));
}

void set_busy(host_i2c* m, bool busy)
{
    if (busy || m->held_busy)
        m->sr |= SR_MBB;
    else
        m->sr &= u8(~SR_MBB);
}

void stop(host_i2c* m)
{
    if (m->current && m->current->stop)
        m->current->stop(m->current);
    m->current = nullptr;
    m->address_next = false;
    m->receiving = false;
    set_busy(m, false);
    event(m, "P");
}

// Ends one byte: the completion and interrupt flags, unless a fault holds
// them back. Returns false when arbitration was lost on this byte instead.
bool byte_done(host_i2c* m, bool nak)
{
    m->bytes++;
    if (m->lose_at && m->bytes == m->lose_at) {
        // Another master won: this one drops out of master mode.
        m->cr &= u8(~CR_MSTA);
        m->current = nullptr;
        m->receiving = false;
        m->sr |= SR_MAL | SR_MIF | SR_MCF;
        event(m, "L");
        return false;
    }
    if (m->stalled)
        return true;
    m->sr = u8((m->sr & ~SR_RXAK) | (nak ? SR_RXAK : 0) | SR_MIF | (m->status_lags ? 0 : SR_MCF));
    return true;
}

host_i2c_slave* find(host_i2c* m, u16 addr)
{
    for (host_i2c_slave* s : m->slaves)
        if (s && s->addr == addr)
            return s;
    return nullptr;
}

void send(host_i2c* m, u8 byte)
{
    char text[16];
    m->sr &= u8(~SR_MCF);
    if (m->address_next) {
        m->address_next = false;
        m->current = find(m, u16(byte >> 1));
        m->receiving = byte & 1;
        bool ack = m->current && m->current->start(m->current, m->receiving);
        if (!ack)
            m->current = nullptr;
        snprintf(text, sizeof text, "A%02x%c", byte, ack ? '+' : '-');
        event(m, text);
        byte_done(m, !ack);
        return;
    }
    bool ack = m->current && !m->receiving && m->current->write(m->current, byte);
    snprintf(text, sizeof text, "W%02x%c", byte, ack ? '+' : '-');
    event(m, text);
    byte_done(m, !ack);
}

// A received byte completes some clocks after the read that started it: the
// acknowledge follows TXAK as it stands when the byte ends, which the model
// takes to be the controller's next access that depends on it.
void receive(host_i2c* m)
{
    m->sr &= u8(~SR_MCF);
    if (byte_done(m, false))
        m->rx_pending = true;
}

void finish_receive(host_i2c* m)
{
    if (!m->rx_pending)
        return;
    m->rx_pending = false;
    char text[16];
    bool ack = !(m->cr & CR_TXAK);
    u8 byte = m->current ? m->current->read(m->current, ack) : 0xff;
    snprintf(text, sizeof text, "R%02x%c", byte, ack ? '+' : '-');
    event(m, text);
    m->dr = byte;
}

void write_cr(host_i2c* m, u8 value)
{
    u8 old = m->cr;
    if (m->cr_log_len < sizeof m->cr_log)
        m->cr_log[m->cr_log_len++] = value;
    m->cr = value;
    // STOP, repeated START or the module turned off wait for the byte on
    // the wire to end.
    if (!(value & CR_MEN) || !(value & CR_MSTA) || (value & CR_RSTA))
        finish_receive(m);
    // Master mode needs the module enabled: enabling it with MSTA already
    // set sends START.
    bool was_master = (old & CR_MEN) && (old & CR_MSTA);
    if (!(value & CR_MEN)) {
        // A disabled module lets go of the bus and forgets its transfer.
        if (was_master)
            stop(m);
        m->current = nullptr;
        m->address_next = false;
        m->receiving = false;
        set_busy(m, false);
        return;
    }
    if ((value & CR_MSTA) && !was_master) {
        if (m->sr & SR_MBB) {
            // The bus belongs to another master: arbitration is lost at once.
            m->cr &= u8(~CR_MSTA);
            m->sr |= SR_MAL | SR_MIF;
            event(m, "L");
        } else {
            set_busy(m, true);
            m->address_next = true;
            event(m, "S");
        }
    } else if (!(value & CR_MSTA) && was_master) {
        stop(m);
    } else if ((value & CR_MSTA) && (value & CR_RSTA)) {
        m->address_next = true;
        event(m, "Sr");
    }
}

u32 i2c_read(void* dev, u32 offset, unsigned)
{
    auto* m = static_cast<host_i2c*>(dev);
    u32 v = 0;
    switch (offset) {
    case 0x04: v = m->fdr; break;
    case 0x08: v = m->cr; break;
    case 0x0c:
        finish_receive(m);
        v = m->sr;
        break;
    case 0x10:
        finish_receive(m);
        v = m->dr;
        if ((m->cr & CR_MEN) && (m->cr & CR_MSTA) && !(m->cr & CR_MTX) && m->receiving)
            receive(m);
        else if ((m->cr & CR_MEN) && (m->cr & CR_MSTA) && !(m->cr & CR_MTX) && !m->current)
            byte_done(m, false);  // a byte clocked with nobody addressed
        break;
    case 0x14: v = m->dfsrr; break;
    default: break;
    }
    update_irq(m);
    return v;
}

void i2c_write(void* dev, u32 offset, unsigned, u32 value)
{
    auto* m = static_cast<host_i2c*>(dev);
    u8 v = u8(value);
    switch (offset) {
    case 0x04: m->fdr = v; break;
    case 0x08: write_cr(m, v); break;
    case 0x0c:
        // The bus-busy and slave bits follow the bus; the others are cleared
        // (or set) by software.
        m->sr = u8((m->sr & SR_MBB) | (v & (SR_MCF | SR_MAL | SR_MIF | SR_RXAK)));
        break;
    case 0x10:
        m->dr = v;
        if ((m->cr & CR_MEN) && (m->cr & CR_MSTA) && (m->cr & CR_MTX))
            send(m, v);
        break;
    case 0x14: m->dfsrr = v; break;
    default: break;
    }
    update_irq(m);
}

constexpr host_mmio_ops i2c_ops = {i2c_read, i2c_write};

}  // namespace

int host_i2c_init(host_i2c* i2c, phys_addr_t base, host_mpic* mpic, unsigned source)
{
    host_i2c_slave* slaves[HOST_I2C_SLAVES];
    memcpy(slaves, i2c->slaves, sizeof slaves);
    *i2c = host_i2c{};
    memcpy(i2c->slaves, slaves, sizeof slaves);
    i2c->base = base;
    i2c->mpic = mpic;
    i2c->source = source;
    return host_mmio_register(base, HOST_I2C_SIZE, &i2c_ops, i2c);
}

bool host_i2c_attach(host_i2c* i2c, host_i2c_slave* slave)
{
    for (host_i2c_slave*& s : i2c->slaves) {
        if (!s) {
            s = slave;
            return true;
        }
    }
    return false;
}

void host_i2c_clear_log(host_i2c* i2c)
{
    i2c->cr_log_len = 0;
    i2c->events_len = 0;
    i2c->events[0] = 0;
    i2c->bytes = 0;
}

}  // namespace orvek
