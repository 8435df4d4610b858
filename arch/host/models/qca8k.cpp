// QCA8327/QCA8337 switch model: see <orvek/host/qca8k_model.h>.
#include <orvek/host/qca8k_model.h>
#include <orvek/arch/time.h>
#include <orvek/errno.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Simulates an Ethernet switch around one register array. Register accesses arrive as paged MDIO
// cycles or as management frames, and both end in host_qca8k_reg_write, which stores the value and
// runs the address, VLAN, counter or MDIO engine at once if a command register was hit. Traffic
// entering at host_qca8k_port_receive is aged, counted, filtered and learnt using those same
// registers and tables, then passes through deliver and out_one to a front port or, with a header
// inserted, to the CPU. Frames from the CPU enter at host_qca8k_receive. host_qca8k_init wipes
// everything, so callbacks and fault settings must be set after it.
constexpr u32 REG_ID = 0x0000, REG_MIB_FUNC = 0x0034, REG_MDIO_MASTER = 0x003c;
constexpr u32 REG_ATU_DATA0 = 0x0600, REG_ATU_DATA1 = 0x0604, REG_ATU_DATA2 = 0x0608, REG_ATU_FUNC = 0x060c;
constexpr u32 REG_VTU_DATA = 0x0610, REG_VTU_FUNC = 0x0614;
constexpr u32 BUSY = 1u << 31;

// Words of the counter block each chip reports: the counter table with
// three two-word counters (39 rows: 41 words, 41 rows: 44 words).
unsigned mib_words(const host_qca8k* sw) { return sw->chip_id == 0x12 ? 42 : 44; }

void log_access(host_qca8k* sw, bool write, int addr, int reg, u16 val)
{
    // A full log keeps its oldest entries and drops new ones.
    if (sw->nlog < HOST_QCA8K_LOG_SIZE)
        sw->log[sw->nlog++] = {write, u8(addr), u8(reg), val};
}

// ---- Internal MDIO master ----------------------------------------------------------------------

void mdio_master_run(host_qca8k* sw)
{
    u32 v = sw->regs[REG_MDIO_MASTER / 4];
    // The command needs both the busy bit and the enable bit 30, which host_qca8k_init sets.
    if (!(v & BUSY) || !(v & (1u << 30)))
        return;
    int addr = int(v >> 21 & 0x1f), reg = int(v >> 16 & 0x1f);
    // Only addresses 0 to 4 can have a PHY. Elsewhere reads give 0xffff, like an idle bus, and
    // writes vanish.
    host_phy* phy = addr < 5 ? sw->phy[addr] : nullptr;
    if (v & (1u << 27)) {
        int r = phy ? host_phy_read(phy, reg) : 0xffff;
        v = (v & 0xffff0000u) | u16(r < 0 ? 0xffff : r);
    } else if (phy) {
        host_phy_write(phy, reg, u16(v));
    }
    // With the stuck flag set the command still takes effect, but a driver polling the busy bit
    // never sees it finish. The other engines follow the same pattern.
    if (!sw->mdio_busy_stuck)
        v &= ~BUSY;
    sw->regs[REG_MDIO_MASTER / 4] = v;
}

// ---- Address table ------------------------------------------------------------------------------

void fdb_to_regs(host_qca8k* sw, const host_qca8k_fdb* e)
{
    // The address is split over two words: 00:11:22:33:44:55 puts 0x22334455 here and 0x0011 in
    // the low half of the next word.
    sw->regs[REG_ATU_DATA0 / 4] = u32(e->mac[2]) << 24 | u32(e->mac[3]) << 16 | u32(e->mac[4]) << 8 | e->mac[5];
    sw->regs[REG_ATU_DATA1 / 4] = u32(e->ports & 0x7f) << 16 | u32(e->mac[0]) << 8 | e->mac[1];
    sw->regs[REG_ATU_DATA2 / 4] = u32(e->vid & 0xfff) << 8 | (e->status & 0xf);
}

// Exact inverse of fdb_to_regs. The registers hold no timestamp, so seen_ns is zero and a load has
// to set it.
host_qca8k_fdb fdb_from_regs(const host_qca8k* sw)
{
    host_qca8k_fdb e{};
    u32 w0 = sw->regs[REG_ATU_DATA0 / 4], w1 = sw->regs[REG_ATU_DATA1 / 4], w2 = sw->regs[REG_ATU_DATA2 / 4];
    e.mac[0] = u8(w1 >> 8);
    e.mac[1] = u8(w1);
    e.mac[2] = u8(w0 >> 24);
    e.mac[3] = u8(w0 >> 16);
    e.mac[4] = u8(w0 >> 8);
    e.mac[5] = u8(w0);
    e.ports = u8(w1 >> 16 & 0x7f);
    e.vid = u16(w2 >> 8 & 0xfff);
    e.status = u8(w2 & 0xf);
    return e;
}

// An entry is identified by address and VLAN together; status 0 marks a free slot, which never
// matches.
host_qca8k_fdb* fdb_find(host_qca8k* sw, const host_qca8k_fdb& k)
{
    for (host_qca8k_fdb& e : sw->fdb)
        if (e.status && e.vid == k.vid && !memcmp(e.mac, k.mac, 6))
            return &e;
    return nullptr;
}

// Learnt entries not seen for the ageing time (0x0618 bits 15:0, in 7 s
// steps; 0 never ages) are dropped; static ones stay.
// Entries learnt or refreshed since the last walk were seen at or after it,
// so a walk at the same instant and ageing time finds nothing more: the
// frames of one instant walk the table once.
void fdb_age(host_qca8k* sw, bool always = false)
{
    // A register value of 2 gives 14 seconds.
    u64 age = u64(sw->regs[0x0618 / 4] & 0xffff) * 7000000000ull;
    if (!age)
        return;
    u64 now = sched_clock();
    // The shortcut compares the ageing time too, so changing the register at the same instant
    // still causes a new walk.
    if (!always && now == sw->aged_at && age == sw->aged_for)
        return;
    sw->aged_at = now;
    sw->aged_for = age;
    for (host_qca8k_fdb& e : sw->fdb)
        if (e.status && e.status != 15 && now - e.seen_ns >= age)
            memset(&e, 0, sizeof e);
}

void fdb_run(host_qca8k* sw)
{
    u32 v = sw->regs[REG_ATU_FUNC / 4];
    if (!(v & BUSY))
        return;
    // Ageing goes first, so that commands don't return expired entries and a load can reuse their
    // slots.
    fdb_age(sw);
    unsigned cmd = v & 0xf, port = v >> 8 & 0xf;
    bool filter = v & (1u << 14);
    host_qca8k_fdb k = fdb_from_regs(sw);
    // Clears the table-full flag of an earlier command; only a load that finds no slot sets it
    // again.
    v &= ~(1u << 12);
    switch (cmd) {
    case 1:  // flush all
        memset(sw->fdb, 0, sizeof sw->fdb);
        break;
    case 2: {  // load
        // An existing entry with the same key is overwritten in place, which keeps keys unique in
        // the table.
        host_qca8k_fdb* e = fdb_find(sw, k);
        if (!e) {
            for (host_qca8k_fdb& f : sw->fdb)
                if (!f.status) {
                    e = &f;
                    break;
                }
        }
        // Bit 12 reports a full table. A key with status 0 is not stored, as it would look like a
        // free slot.
        if (!e)
            v |= 1u << 12;
        else if (k.status) {
            *e = k;
            e->seen_ns = sched_clock();
        }
        break;
    }
    case 3:  // purge
        if (host_qca8k_fdb* e = fdb_find(sw, k))
            memset(e, 0, sizeof *e);
        break;
    case 5:  // flush the learnt entries of a port
        // An entry that lists several ports is removed whole if the given port is among them.
        for (host_qca8k_fdb& e : sw->fdb)
            if (e.status && e.status != 15 && (e.ports & (1u << port)))
                memset(&e, 0, sizeof e);
        break;
    case 6: {  // next after the key (all zero: the first)
        bool zero = !k.vid && !k.status && !(k.mac[0] | k.mac[1] | k.mac[2] | k.mac[3] | k.mac[4] | k.mac[5]);
        unsigned i = 0;
        if (!zero) {
            host_qca8k_fdb* cur = fdb_find(sw, k);
            // The walk follows slot order. If the key is no longer in the table, the index starts
            // at the end and the walk finishes there instead of restarting.
            i = cur ? unsigned(cur - sw->fdb) + 1 : HOST_QCA8K_FDB_SIZE;
        }
        // An all-zero result marks the end of the walk. Left in the registers it is also the start
        // key, so a further "next" begins again at the first entry.
        host_qca8k_fdb none{};
        const host_qca8k_fdb* found = &none;
        for (; i < HOST_QCA8K_FDB_SIZE; i++) {
            const host_qca8k_fdb& e = sw->fdb[i];
            // With the filter bit set, entries that don't include the requested port are skipped.
            if (e.status && (!filter || (e.ports & (1u << port)))) {
                found = &e;
                break;
            }
        }
        fdb_to_regs(sw, found);
        break;
    }
    case 7: {  // search
        host_qca8k_fdb none{};
        host_qca8k_fdb* e = fdb_find(sw, k);
        // A miss echoes the address and VLAN with status 0 and no ports, so the caller must test
        // the status.
        if (!e) {
            memcpy(none.mac, k.mac, 6);
            none.vid = k.vid;
        }
        fdb_to_regs(sw, e ? e : &none);
        break;
    }
    default:
        break;
    }
    if (!sw->fdb_busy_stuck)
        v &= ~BUSY;
    sw->regs[REG_ATU_FUNC / 4] = v;
}

// ---- VLAN table -----------------------------------------------------------------------------------

void vlan_run(host_qca8k* sw)
{
    u32 v = sw->regs[REG_VTU_FUNC / 4];
    if (!(v & BUSY))
        return;
    u16 vid = u16(v >> 16 & 0xfff);
    host_qca8k_vlan* e = nullptr;
    // Bit 20 marks a slot as valid. The VLAN number of a purged slot is left behind, so it can't
    // be compared alone.
    for (host_qca8k_vlan& x : sw->vlan)
        if ((x.data & (1u << 20)) && x.vid == vid)
            e = &x;
    // Bit 4 is the table-full flag and lies just above the command nibble; it must describe this
    // command only.
    v &= ~(1u << 4);
    switch (v & 0xf) {
    case 2:  // load
        if (!e)
            for (host_qca8k_vlan& x : sw->vlan)
                if (!(x.data & (1u << 20))) {
                    e = &x;
                    break;
                }
        if (!e) {
            v |= 1u << 4;
        } else {
            e->vid = vid;
            // The valid bit is forced on, otherwise the slot would still count as free and the
            // next load could take it.
            e->data = sw->regs[REG_VTU_DATA / 4] | (1u << 20);
        }
        break;
    case 3:  // purge
        if (e)
            e->data = 0;
        break;
    case 6:  // read
        // A missing VLAN reads as zero, whose clear valid bit tells it from a stored entry.
        sw->regs[REG_VTU_DATA / 4] = e ? e->data : 0;
        break;
    default:
        break;
    }
    if (!sw->vlan_busy_stuck)
        v &= ~BUSY;
    sw->regs[REG_VTU_FUNC / 4] = v;
}

// ---- Counters -------------------------------------------------------------------------------------

void put_le32(u8* p, u32 v)
{
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

u32 get_le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

void mib_run(host_qca8k* sw)
{
    u32 v = sw->regs[REG_MIB_FUNC / 4];
    // Bit 17 is this engine's busy bit, unlike the bit 31 used by the others.
    if (!(v & (1u << 17)))
        return;
    unsigned func = v >> 24 & 7;
    if (func == 1) {
        for (int p = 0; p < 7; p++)
            memset(&sw->regs[(0x1000 + 0x100 * p) / 4], 0, 0x100);
    } else if (func == 3 && sw->send) {
        for (int p = 0; p < 7; p++) {
            // The first three counter words occupy bytes 0 to 11, where the MAC addresses would
            // be. The header follows at 12 and the remaining words start at 14.
            u8 f[14 + 44 * 4] = {};
            const u32* c = &sw->regs[(0x1000 + 0x100 * p) / 4];
            for (int i = 0; i < 3; i++)
                put_le32(f + 4 * i, c[i]);
            // Port 2 gives 0x8042: the header marker, the counter frame type and the port number.
            u16 hdr = u16(0x8000 | 1u << 6 | unsigned(p));
            f[12] = u8(hdr >> 8);
            f[13] = u8(hdr);
            unsigned words = mib_words(sw);
            for (unsigned i = 3; i < words; i++)
                put_le32(f + 14 + 4 * (i - 3), c[i]);
            // With 44 words the frame is 14 + 4 * 41 = 178 bytes long.
            sw->send(sw->send_ctx, f, 14 + 4 * (words - 3));
        }
    }
    if (!sw->mib_busy_stuck)
        v &= ~(1u << 17);
    sw->regs[REG_MIB_FUNC / 4] = v;
}

// ---- MDIO -------------------------------------------------------------------------------------------

// One MDIO frame (64 bits at 2.5 MHz) takes about 25 us of virtual time.
constexpr u64 MDIO_FRAME_NS = 25600;

int mdio_read(void* ctx, int addr, int reg)
{
    auto* sw = static_cast<host_qca8k*>(ctx);
    host_time_advance_ns(MDIO_FRAME_NS);
    // A failing read still costs bus time and is logged, with value 0.
    if (sw->mdio_read_error) {
        log_access(sw, false, addr, reg, 0);
        return sw->mdio_read_error;
    }
    int v;
    if (addr == 0x18)
        v = reg == 0 ? sw->page : 0;
    else {
        // A 32-bit register appears as two 16-bit halves. Page 3, address 0x11, register 5 gives
        // 0x600 | 0x40 | 0x8 = 0x648, and the odd register number selects its upper half.
        u32 r = u32(sw->page) << 9 | u32(addr & 7) << 6 | u32(reg & 0x1e) << 1;
        u32 w = host_qca8k_reg(sw, r);
        v = reg & 1 ? int(w >> 16) : int(w & 0xffff);
    }
    log_access(sw, false, addr, reg, u16(v));
    return v;
}

int mdio_write(void* ctx, int addr, int reg, u16 val)
{
    auto* sw = static_cast<host_qca8k*>(ctx);
    host_time_advance_ns(MDIO_FRAME_NS);
    log_access(sw, true, addr, reg, val);
    // A negative error register makes every write fail, otherwise only writes to that register
    // number. The attempt is logged, but no state changes.
    if (sw->mdio_write_error && (sw->mdio_write_error_reg < 0 || sw->mdio_write_error_reg == reg))
        return sw->mdio_write_error;
    if (addr == 0x18) {
        if (reg == 0) {
            sw->page = u16(val & 0x3ff);
            sw->page_writes++;
        }
        return 0;
    }
    int a = addr & 7, pair = (reg & 0x1e) >> 1;
    u32 r = u32(sw->page) << 9 | u32(a) << 6 | u32(pair) << 2;
    // The low half is only held back. Writing it through at once could start a command engine with
    // half a value.
    if (!(reg & 1)) {
        sw->held_lo[a][pair] = val;
        sw->held[a][pair] = true;
        return 0;
    }
    // The high half commits the register in a single write. Without a held low half, the current
    // low 16 bits are kept.
    u32 lo = sw->held[a][pair] ? sw->held_lo[a][pair] : host_qca8k_reg(sw, r) & 0xffff;
    sw->held[a][pair] = false;
    host_qca8k_reg_write(sw, r, u32(val) << 16 | lo);
    return 0;
}

// ---- Management frames --------------------------------------------------------------------------

void mgmt_request(host_qca8k* sw, const u8* f, unsigned len)
{
    // The minimum length also covers the last data word, which ends at byte 42, so the reads below
    // stay inside the frame.
    if (len < 60)
        return;
    u32 cmd = get_le32(f), seq = get_le32(f + 4);
    if ((cmd >> 29) != 5)
        return;
    sw->mgmt_frames++;
    sw->last_seq = seq;
    unsigned code = cmd >> 20 & 0xf;
    // The length code counts 2-byte units, except that 15 means 32 bytes. Code 4 gives two words;
    // codes 0 and 1 are raised to one.
    unsigned bytes = code == 15 ? 32 : code * 2;
    unsigned words = bytes / 4 ? bytes / 4 : 1;
    u32 reg = cmd & 0x7ffff;
    bool read = cmd & (1u << 28);
    u8 ack[60] = {};
    // Echoes command, sequence number and first data word, so the requester can match the reply; a
    // read then overwrites the data word.
    memcpy(ack, f, 12);
    u16 hdr = u16(0x8000 | 2u << 6);
    ack[12] = u8(hdr >> 8);
    ack[13] = u8(hdr);
    for (unsigned i = 0; i < words && i < 8; i++) {
        u32 r = reg + 4 * i;
        if (read) {
            u32 v = host_qca8k_reg(sw, r);
            // The first data word sits before the header at byte 8 and the others after it, from
            // byte 14.
            put_le32(i == 0 ? ack + 8 : ack + 14 + 4 * (i - 1), v);
        } else {
            u32 v = get_le32(i == 0 ? f + 8 : f + 14 + 4 * (i - 1));
            host_qca8k_reg_write(sw, r, v);
        }
    }
    if (!sw->send)
        return;
    // The fault is copied before the countdown can reset it, so the last counted reply is still
    // affected. A count of 0 keeps the fault in place indefinitely.
    host_qca8k_ack_fault fault = sw->ack_fault;
    if (fault != HOST_QCA8K_ACK_OK && sw->ack_fault_count) {
        if (--sw->ack_fault_count == 0)
            sw->ack_fault = HOST_QCA8K_ACK_OK;
    }
    switch (fault) {
    // The register accesses are already done by now, so a lost reply doesn't mean a lost write,
    // and a repeated request runs them again.
    case HOST_QCA8K_ACK_LOST:
        return;
    case HOST_QCA8K_ACK_STALE:
        put_le32(ack + 4, seq - 1);
        break;
    case HOST_QCA8K_ACK_SHORT:
        sw->send(sw->send_ctx, ack, 14);
        return;
    default:
        break;
    }
    sw->send(sw->send_ctx, ack, 60);
}

}  // namespace

void host_qca8k_init(host_qca8k* sw, u8 chip_id, u8 revision)
{
    memset(sw, 0, sizeof *sw);
    sw->chip_id = chip_id;
    sw->revision = revision;
    sw->regs[REG_ID / 4] = u32(chip_id) << 8 | revision;
    sw->regs[REG_MDIO_MASTER / 4] = 1u << 30;
    sw->regs[0x0620 / 4] = 0xf0;  // no mirror port
    // A negative value lets an injected write error hit any register.
    sw->mdio_write_error_reg = -1;
}

// Takes over bus addresses 0x10 to 0x17 for register halves and 0x18 for the page register. The
// bus keeps the pointer, so sw must outlive its use there.
void host_qca8k_attach(host_qca8k* sw, host_mdio_bus* hb)
{
    for (int a = 0x10; a <= 0x18; a++)
        hb->slot[a] = {mdio_read, mdio_write, sw};
}

// Reading has no side effects. Addresses beyond the array read as zero, and the two low address
// bits are ignored.
u32 host_qca8k_reg(const host_qca8k* sw, u32 reg)
{
    if (reg / 4 >= HOST_QCA8K_REGS)
        return 0;
    return sw->regs[reg / 4];
}

void host_qca8k_reg_write(host_qca8k* sw, u32 reg, u32 val)
{
    // The identification register is read-only, and writes beyond the array are dropped.
    if (reg / 4 >= HOST_QCA8K_REGS || reg == REG_ID)
        return;
    // The value must be stored before the dispatch, because the engines fetch their command from
    // the array and write the finished state back there.
    sw->regs[reg / 4] = val;
    switch (reg) {
    case REG_MDIO_MASTER:
        mdio_master_run(sw);
        break;
    case REG_ATU_FUNC:
        fdb_run(sw);
        break;
    case REG_VTU_FUNC:
        vlan_run(sw);
        break;
    case REG_MIB_FUNC:
        mib_run(sw);
        break;
    default:
        break;
    }
}

namespace {

constexpr unsigned NPORTS = 7;
constexpr u8 FDB_LEARNT = 7;

u32 lookup_ctrl(const host_qca8k* sw, unsigned p) { return sw->regs[(0x0660 + 12 * p) / 4]; }
// Any nonzero value in the port's register makes it a CPU port, so there can be several or none.
bool is_cpu_port(const host_qca8k* sw, unsigned p) { return sw->regs[(0x009c + 4 * p) / 4] != 0; }
u32 port_status(const host_qca8k* sw, unsigned p) { return sw->regs[(0x007c + 4 * p) / 4]; }

host_qca8k_fdb* fdb_lookup(host_qca8k* sw, const u8* mac, u16 vid)
{
    for (host_qca8k_fdb& e : sw->fdb)
        if (e.status && e.vid == vid && !memcmp(e.mac, mac, 6))
            return &e;
    return nullptr;
}

void learn(host_qca8k* sw, unsigned port, const u8* mac, u16 vid)
{
    // A group address can't be a sender, so it is never learnt.
    if (mac[0] & 1)
        return;
    host_qca8k_fdb* e = fdb_lookup(sw, mac, vid);
    // A static entry is not moved to another port by traffic.
    if (e && e->status == 15)
        return;
    if (!e)
        for (host_qca8k_fdb& f : sw->fdb)
            if (!f.status) {
                e = &f;
                break;
            }
    if (!e)
        return;  // table full: not learnt
    memcpy(e->mac, mac, 6);
    e->vid = vid;
    // The new port replaces the old one, so a station that moves is followed from its next frame.
    e->ports = u8(1u << port);
    e->status = FDB_LEARNT;
    e->seen_ns = sched_clock();
}

// ---- Counters of traffic ----------------------------------------------------------------------------

// Counter offsets of the block at 0x1000 + 0x100 * p.
constexpr unsigned MIB_RX_BROAD = 0x00, MIB_RX_MULTI = 0x08, MIB_RX_64 = 0x1c, MIB_RX_GOOD_BYTE = 0x3c,
                   MIB_RX_UNICAST = 0xa8, MIB_TX_BROAD = 0x54, MIB_TX_MULTI = 0x5c, MIB_TX_64 = 0x64,
                   MIB_TX_BYTE = 0x84, MIB_TX_UNICAST = 0xac;

void mib_add(host_qca8k* sw, unsigned port, unsigned offset, u64 n, bool wide = false)
{
    u32* c = &sw->regs[(0x1000 + 0x100 * port + offset) / 4];
    // A wide counter is a 64-bit value with its low word first, so adding 1 to 0xffffffff carries
    // into the next word. A narrow one wraps at 32 bits.
    u64 v = c[0] + (wide ? u64(c[1]) << 32 : 0) + n;
    c[0] = u32(v);
    if (wide)
        c[1] = u32(v >> 32);
}

// One good frame received (rx) or sent (tx) on a port: its kind by the
// destination address, its size class and its bytes, counted with the four
// bytes of the frame check sequence the wire adds.
void mib_count(host_qca8k* sw, unsigned port, bool rx, const u8* frame, unsigned len)
{
    static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // A 60-byte frame counts as 64 and falls in the first size class; one of 1514 counts as 1518
    // and falls in the sixth.
    unsigned wire = len + 4;
    unsigned kind = !memcmp(frame, bcast, 6) ? (rx ? MIB_RX_BROAD : MIB_TX_BROAD)
                    : (frame[0] & 1)         ? (rx ? MIB_RX_MULTI : MIB_TX_MULTI)
                                             : (rx ? MIB_RX_UNICAST : MIB_TX_UNICAST);
    mib_add(sw, port, kind, 1);
    unsigned size = wire <= 64 ? 0 : wire <= 127 ? 1 : wire <= 255 ? 2 : wire <= 511 ? 3 : wire <= 1023 ? 4
                                 : wire <= 1518 ? 5 : 6;
    mib_add(sw, port, (rx ? MIB_RX_64 : MIB_TX_64) + 4 * size, 1);
    mib_add(sw, port, rx ? MIB_RX_GOOD_BYTE : MIB_TX_BYTE, wire, true);
}

// Egress tagging of a frame of VLAN vid leaving a front port by the VLAN
// entry's mode for it: untagged (1) loses its tag (padded to 60 bytes),
// tagged (2) gains one. Returns the length of the frame written to out (at
// most len + 4, or 60).
unsigned egress_vlan(const u8* frame, unsigned len, unsigned mode, u16 vid, u8* out)
{
    bool tagged = len >= 18 && frame[12] == 0x81 && frame[13] == 0x00;
    if (mode == 1 && tagged) {
        memcpy(out, frame, 12);
        // Drops the four tag bytes after the two addresses. A tagged 60-byte frame shrinks to 56
        // and is padded back to 60.
        memcpy(out + 12, frame + 16, len - 16);
        // The port pads what is left to the least frame size.
        unsigned n = len - 4;
        for (; n < 60; n++)
            out[n] = 0;
        return n;
    }
    if (mode == 2 && !tagged) {
        memcpy(out, frame, 12);
        out[12] = 0x81;
        out[13] = 0x00;
        // Only the VLAN number is written and the priority bits stay zero: VLAN 0x123 yields 81 00
        // 01 23.
        out[14] = u8(vid >> 8 & 0x0f);
        out[15] = u8(vid);
        memcpy(out + 16, frame + 12, len - 12);
        return len + 4;
    }
    // Frames already in the wanted form, and those of other modes, leave unchanged.
    memcpy(out, frame, len);
    return len;
}

void to_cpu(host_qca8k* sw, unsigned src, const u8* frame, unsigned len)
{
    if (!sw->send || len < 12)
        return;
    u8 buf[1600];
    if (len + 2 > sizeof buf)
        return;
    memcpy(buf, frame, 12);
    // The header goes between the source address and the EtherType and names the ingress port:
    // 0x8003 for port 3. The frame grows by two bytes.
    u16 hdr = u16(2u << 14 | (src & 7));
    buf[12] = u8(hdr >> 8);
    buf[13] = u8(hdr);
    memcpy(buf + 14, frame + 12, len - 12);
    sw->send(sw->send_ctx, buf, len + 2);
}

unsigned monitor_port(const host_qca8k* sw) { return sw->regs[0x0620 / 4] >> 4 & 0xf; }

// vlan: the VLAN entry the frame was switched in (null outside 802.1Q
// mode 3), whose egress mode decides a front port's tagging; the CPU port
// gets the frame as it entered.
void out_one(host_qca8k* sw, unsigned src, unsigned d, const u8* frame, unsigned len,
             const host_qca8k_vlan* vlan = nullptr)
{
    if (is_cpu_port(sw, d)) {
        if (sw->send && len >= 12)
            mib_count(sw, d, false, frame, len);
        to_cpu(sw, src, frame, len);
    } else if ((port_status(sw, d) & (1u << 2)) && sw->port_out) {
        u8 buf[1604];
        // The buffer has room for a 1600-byte frame plus a 4-byte tag; longer frames are sent
        // without retagging.
        if (vlan && len <= 1600) {
            len = egress_vlan(frame, len, vlan->data >> (4 + 2 * d) & 3, vlan->vid, buf);
            frame = buf;
        }
        // Counted after the tag change, so the size class and bytes match what leaves the port.
        mib_count(sw, d, false, frame, len);
        sw->port_out(sw->port_out_ctx, int(d), frame, len);
    }
}

// A copy for the monitor port of a mirrored frame.
void mirror(host_qca8k* sw, unsigned src, const u8* frame, unsigned len)
{
    unsigned m = monitor_port(sw);
    // Port numbers of 7 and above mean no mirroring. Calling out_one directly, not deliver, keeps
    // a copy from being mirrored again.
    if (m < NPORTS)
        out_one(sw, src, m, frame, len);
}

void deliver(host_qca8k* sw, unsigned src, u32 dest, const u8* frame, unsigned len,
             const host_qca8k_vlan* vlan = nullptr)
{
    for (unsigned d = 0; d < NPORTS; d++) {
        // A frame never goes back out of the port it came in on.
        if (!(dest & (1u << d)) || d == src)
            continue;
        // A front port that does not forward sends nothing switched to it.
        if (!is_cpu_port(sw, d) && (lookup_ctrl(sw, d) >> 16 & 7) != 4)
            continue;
        out_one(sw, src, d, frame, len, vlan);
        // Bit 16 here asks for copies of what this port sends. The copy is the frame as it
        // entered, without the egress tag change.
        if (sw->regs[(0x0974 + 8 * d) / 4] & (1u << 16))
            mirror(sw, src, frame, len);
    }
}

// An IGMP message, or an MLD one (ICMPv6 130-132 or 143, directly or behind
// a hop-by-hop header), in an untagged or tagged frame.
bool is_igmp_or_mld(const u8* frame, unsigned len)
{
    unsigned off = 12;
    if (len >= 18 && frame[12] == 0x81 && frame[13] == 0x00)
        off = 16;
    if (len < off + 2)
        return false;
    u16 type = u16(frame[off] << 8 | frame[off + 1]);
    const u8* ip = frame + off + 2;
    unsigned n = len - off - 2;
    if (type == 0x0800)
        return n >= 20 && (ip[0] >> 4) == 4 && ip[9] == 2;
    if (type != 0x86dd || n < 40 || (ip[0] >> 4) != 6)
        return false;
    unsigned next = ip[6], at = 40;
    if (next == 0) {
        // At least 8 bytes of the extension header must be present before its next-header and
        // length fields are read.
        if (n < at + 8)
            return false;
        next = ip[at];
        // The length field counts 8-byte units beyond the first: 0 moves the offset from 40 to 48,
        // 1 to 56.
        at += 8u * (ip[at + 1] + 1u);
    }
    // The extension length comes from the frame, so the offset is checked again before the type
    // byte is read.
    if (next != 58 || n < at + 1)
        return false;
    u8 t = ip[at];
    return t == 130 || t == 131 || t == 132 || t == 143;
}

}  // namespace

void host_qca8k_port_receive(host_qca8k* sw, int port, const u8* frame, unsigned len)
{
    if (port < 0 || unsigned(port) >= NPORTS || len < 14)
        return;
    unsigned p = unsigned(port);
    // Status bit 3 gates reception, as bit 2 gates transmission in out_one.
    if (!(port_status(sw, p) & (1u << 3)))
        return;
    fdb_age(sw);
    mib_count(sw, p, true, frame, len);
    u32 lk = lookup_ctrl(sw, p);
    // Ingress mirroring comes before the state and VLAN checks, so the monitor port also sees
    // frames that are dropped below.
    if (lk & (1u << 25))
        mirror(sw, p, frame, len);
    static const u8 link_local[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    // Matches 01:80:c2:00:00:00 to 0f. These frames go only to CPU ports and skip the port state,
    // VLAN and learning steps, so protocols such as spanning tree still work on a blocked port.
    if (!memcmp(frame, link_local, 5) && (frame[5] & 0xf0) == 0) {
        u32 cpus = 0;
        for (unsigned d = 0; d < NPORTS; d++)
            if (is_cpu_port(sw, d))
                cpus |= 1u << d;
        deliver(sw, p, cpus, frame, len);
        return;
    }
    unsigned state = lk >> 16 & 7;
    // States below 3 drop the frame. State 3 learns but doesn't forward, and 4 does both.
    if (state < 3)
        return;
    // Starts with the port's default VLAN; a tag in the frame overrides it only if the port's VLAN
    // mode is nonzero.
    u16 vid = u16(sw->regs[(0x0420 + 8 * p) / 4] & 0xfff);
    if (len >= 18 && frame[12] == 0x81 && frame[13] == 0x00 && (lk >> 8 & 3))
        vid = u16((frame[14] << 8 | frame[15]) & 0xfff);
    u32 vlan_ports = 0x7fu;
    const host_qca8k_vlan* in_vlan = nullptr;
    if ((lk >> 8 & 3) == 3) {
        bool member = false;
        // Each port has two mode bits from bit 4 up, so port 2 uses bits 9:8. Mode 3 means the
        // port is not a member.
        for (const host_qca8k_vlan& v : sw->vlan)
            if ((v.data & (1u << 20)) && v.vid == vid && (v.data >> (4 + 2 * p) & 3) != 3) {
                member = true;
                in_vlan = &v;
                vlan_ports = 0;
                for (unsigned d = 0; d < NPORTS; d++)
                    if ((v.data >> (4 + 2 * d) & 3) != 3)
                        vlan_ports |= 1u << d;
            }
        if (!member)
            return;
    }
    // Learning follows the membership check, so a frame rejected there can't change the address
    // table.
    if (lk & (1u << 20))
        learn(sw, p, frame + 6, vid);
    if (state != 4)
        return;
    host_qca8k_fdb* e = fdb_lookup(sw, frame, vid);
    // An unknown destination floods to all ports; the masks below narrow that down.
    u32 dest = e ? e->ports : 0x7fu;
    if (is_igmp_or_mld(frame, len))
        dest |= sw->regs[0x0624 / 4] >> 24 & 0x7f;
    // The ingress port's member mask and the VLAN membership also apply to the extra IGMP and MLD
    // ports, so snooping can't cross either boundary.
    dest &= (lk & 0x7f) & vlan_ports;
    deliver(sw, p, dest, frame, len, in_vlan);
}

void host_qca8k_receive(host_qca8k* sw, const u8* frame, unsigned len)
{
    if (len < 14)
        return;
    u16 hdr = u16(frame[12] << 8 | frame[13]);
    if ((hdr >> 14) != 2)
        return;
    unsigned type = hdr >> 8 & 7;
    // Bit 7 marks frames coming from the CPU. Type 1 carries a register request, type 0 ordinary
    // traffic.
    if (type == 1 && (hdr & 0x80)) {
        mgmt_request(sw, frame, len);
        return;
    }
    if (type != 0 || !(hdr & 0x80) || !sw->port_out)
        return;
    // A frame from the CPU: out on its port bits, header removed.
    u8 buf[1600];
    if (len - 2 > sizeof buf)
        return;
    memcpy(buf, frame, 12);
    memcpy(buf + 12, frame + 14, len - 14);
    // The header alone picks the ports, with no address lookup, VLAN check or learning: 0x8084
    // sends to port 2. CPU ports and ports with transmission off are skipped.
    for (unsigned d = 0; d < NPORTS; d++)
        if ((hdr & (1u << d)) && !is_cpu_port(sw, d) && (port_status(sw, d) & (1u << 2))) {
            mib_count(sw, d, false, buf, len - 2);
            sw->port_out(sw->port_out_ctx, int(d), buf, len - 2);
        }
}

// Forces a walk even if one already ran at this instant, which matters after a caller has changed
// entries directly.
void host_qca8k_age(host_qca8k* sw) { fdb_age(sw, true); }

void host_qca8k_set_counter(host_qca8k* sw, int port, unsigned offset, u32 val)
{
    // Writes the array directly, so no engine runs. The caller must pass a port from 0 to 6 and an
    // offset inside its 0x100-byte block.
    sw->regs[(0x1000 + 0x100 * unsigned(port) + offset) / 4] = val;
}

}  // namespace orvek
