// Model of an MC146818 clock on the board's I/O ports.
#include <orvek/host/mc146818_model.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>

namespace orvek {

namespace {

// Emulates a real-time clock chip behind an index port and a data port, keeping time as an offset
// (base) from the host's monotonic seconds. Nothing ticks in the background: a data port access or
// an exported query first calls sync, which replays each second since the last call into the BCD
// registers and raises the update and alarm flags. Writes then act on the caught-up state, and
// starting or setting the clock works out base anew from the registers. The port callbacks get no
// device pointer, so they find the model through the single attached pointer.
constexpr u8 REG_A = 10, REG_B = 11, REG_C = 12, REG_D = 13;
constexpr u8 B_SET = 0x80, B_PIE = 0x40, B_AIE = 0x20, B_UIE = 0x10;
constexpr u8 C_IRQF = 0x80, C_AF = 0x20, C_UF = 0x10;
constexpr s64 UIP_NS = 244000;

constinit host_mc146818* attached;

u8 bcd(unsigned v) { return u8(((v / 10) << 4) | (v % 10)); }
unsigned bin(u8 v) { return (v >> 4) * 10 + (v & 0x0f); }

s64 mono_ns() { return ktime_get(); }
s64 mono_sec() { return mono_ns() / NSEC_PER_SEC; }

bool should_run(const host_mc146818* m) { return !(m->regs[REG_B] & B_SET) && (m->regs[REG_A] & 0x70) != 0x70; }

// The calendar registers of `secs`.
void store_time(host_mc146818* m, s64 secs)
{
    tm t;
    time64_to_tm(secs, 0, &t);
    m->regs[0] = bcd(unsigned(t.tm_sec));
    m->regs[2] = bcd(unsigned(t.tm_min));
    m->regs[4] = bcd(unsigned(t.tm_hour));
    m->regs[6] = bcd(unsigned(t.tm_wday + 1));
    m->regs[7] = bcd(unsigned(t.tm_mday));
    m->regs[8] = bcd(unsigned(t.tm_mon + 1));
    m->regs[9] = bcd(unsigned(t.tm_year % 100));
}

s64 stored_time(const host_mc146818* m)
{
    unsigned year = bin(m->regs[9]);
    // The register holds two year digits: 70 to 99 mean 1970 to 1999, and 0 to 69 mean 2000 to
    // 2069.
    year += year <= 69 ? 2000 : 1900;
    return mktime64(year, bin(m->regs[8]), bin(m->regs[7]), bin(m->regs[4]), bin(m->regs[2]), bin(m->regs[0]));
}

// An alarm byte with both top bits set matches any value, so 0xc0 in the hours gives an alarm
// every hour.
bool alarm_field_matches(u8 alarm, u8 now) { return alarm >= 0xc0 || alarm == now; }

void raise(host_mc146818* m, u8 flags)
{
    m->regs[REG_C] |= flags;
    u8 enabled = m->regs[REG_B] & (B_PIE | B_AIE | B_UIE);
    // Flag and enable bits share positions, so one AND pairs them. Only the step of IRQF from 0 to
    // 1 interrupts; later flags add up silently until a read of register C clears them all.
    if ((m->regs[REG_C] & enabled & 0x70) && !(m->regs[REG_C] & C_IRQF)) {
        m->regs[REG_C] |= C_IRQF;
        m->interrupts++;
        if (m->irq)
            m->irq(m);
    }
}

void sync(host_mc146818* m)
{
    if (!m->running)
        return;
    s64 now = m->base + mono_sec();
    // One update a second: the flags of every second that passed.
    for (s64 s = m->synced + 1; s <= now; s++) {
        store_time(m, s);
        u8 flags = C_UF;
        if (alarm_field_matches(m->regs[1], m->regs[0]) && alarm_field_matches(m->regs[3], m->regs[2]) &&
            alarm_field_matches(m->regs[5], m->regs[4]))
            flags |= C_AF;
        raise(m, flags);
    }
    m->synced = now;
    store_time(m, now);
}

void set_running(host_mc146818* m, bool run)
{
    if (run == m->running)
        return;
    if (run) {
        // Counting restarts from the time written.
        s64 secs = stored_time(m);
        // With 1000 in the registers and the monotonic clock at 40, base becomes 960, so at 45 the
        // clock reads 1005.
        m->base = secs - mono_sec();
        m->synced = secs;
    } else {
        // Catch up while running is still true: sync does nothing on a stopped clock, and the
        // registers could freeze at an older second.
        sync(m);
    }
    m->running = run;
}

bool port_read(unsigned long port, u8* val)
{
    host_mc146818* m = attached;
    if (!m || m->no_answer || (port != m->port_base && port != m->port_base + 1))
        return false;
    if (port == m->port_base) {
        *val = m->index;
        return true;
    }
    sync(m);
    u8 i = m->index & 0x7f;
    switch (i) {
    case REG_A: {
        // The update bit shows for the last 244000 ns of each second, from remainder 999756000 on.
        bool uip = m->uip_stuck || (m->running && mono_ns() % NSEC_PER_SEC >= NSEC_PER_SEC - UIP_NS);
        *val = u8((m->regs[REG_A] & 0x7f) | (uip ? 0x80 : 0));
        break;
    }
    case REG_C:
        *val = m->regs[REG_C];
        m->regs[REG_C] = 0;
        break;
    case REG_D:
        *val = 0x80;
        break;
    default:
        *val = m->regs[i];
    }
    return true;
}

bool port_write(unsigned long port, u8 val)
{
    host_mc146818* m = attached;
    if (!m || m->no_answer || (port != m->port_base && port != m->port_base + 1))
        return false;
    if (port == m->port_base) {
        m->index = val;
        return true;
    }
    sync(m);
    u8 i = m->index & 0x7f;
    switch (i) {
    case REG_C:
    case REG_D:
        break;  // read only
    case REG_A:
        m->regs[REG_A] = val & 0x7f;
        set_running(m, should_run(m));
        break;
    case REG_B:
        m->regs[REG_B] = val;
        set_running(m, should_run(m));
        break;
    case 0:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
        m->regs[i] = val;
        // A running clock goes on from the changed time.
        if (m->running) {
            // Moving synced together with base means the jump itself raises no update or alarm
            // flags.
            m->base = stored_time(m) - mono_sec();
            m->synced = stored_time(m);
        }
        break;
    default:
        m->regs[i] = val;
    }
    return true;
}

const host_port_ops mc146818_ports = {.read = port_read, .write = port_write};

}  // namespace

void host_mc146818_init(host_mc146818* m, s64 secs, unsigned long port_base)
{
    memset(m, 0, sizeof(*m));
    m->port_base = port_base;
    m->regs[REG_A] = 0x26;
    m->regs[REG_B] = 0x02;  // 24-hour, BCD
    store_time(m, secs);
    m->running = false;
    set_running(m, true);
    attached = m;
    host_port_space = &mc146818_ports;
}

void host_mc146818_exit(host_mc146818* m)
{
    // A later init may have attached another model, which must stay connected.
    if (attached == m) {
        attached = nullptr;
        host_port_space = nullptr;
    }
}

s64 host_mc146818_now(host_mc146818* m)
{
    sync(m);
    return m->running ? m->base + mono_sec() : stored_time(m);
}

void host_mc146818_sync(host_mc146818* m) { sync(m); }

}  // namespace orvek
