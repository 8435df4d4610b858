// Model of the eTSEC's MII management block: see <orvek/host/etsec_model.h>.
#include <orvek/errno.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u32 MIIMCFG = 0x00, MIIMCOM = 0x04, MIIMADD = 0x08, MIIMCON = 0x0c, MIIMSTAT = 0x10, MIIMIND = 0x14;
constexpr u32 CFG_RESET = 0x80000000u, COM_READ = 0x1, IND_BUSY = 0x1, IND_NOTVALID = 0x4;

host_phy* target(host_etsec_mii* m, unsigned addr)
{
    if (m->tbi && addr == (m->tbipa & 0x1f))
        return m->tbi;
    return m->bus ? m->bus->phy[addr] : nullptr;
}

void start_cycle(host_etsec_mii* m, bool read)
{
    unsigned addr = (m->miimadd >> 8) & 0x1f, reg = m->miimadd & 0x1f;
    host_phy* phy = target(m, addr);
    if (read) {
        m->read_cycles++;
        int v = phy ? host_phy_read(phy, int(reg)) : 0xffff;
        m->miimstat = v < 0 ? 0xffff : u32(v) & 0xffff;
    } else {
        m->write_cycles++;
        if (phy)
            host_phy_write(phy, int(reg), u16(m->miimcon));
    }
    m->busy_left = m->busy_reads;
    m->miimind = m->busy_left ? (IND_BUSY | (read ? IND_NOTVALID : 0)) : 0;
}

u32 ind_value(host_etsec_mii* m)
{
    m->ind_reads++;
    u32 v = m->miimind;
    if (m->busy_left && --m->busy_left == 0)
        m->miimind = 0;
    if (m->stuck_busy)
        v |= IND_BUSY;
    if (m->stuck_notvalid)
        v |= IND_NOTVALID;
    return v;
}

u32 mii_read(void* dev, u32 off, unsigned)
{
    auto* m = static_cast<host_etsec_mii*>(dev);
    if (off == m->tbipa_offset)
        return m->tbipa;
    if (off >= m->mii_offset && off < m->mii_offset + 0x18) {
        switch (off - m->mii_offset) {
        case MIIMCFG: return m->miimcfg;
        case MIIMCOM: return m->miimcom;
        case MIIMADD: return m->miimadd;
        case MIIMCON: return m->miimcon;
        case MIIMSTAT: return m->miimstat;
        case MIIMIND: return ind_value(m);
        }
    }
    return off / 4 < 64 ? m->other[off / 4] : 0;
}

void mii_write(void* dev, u32 off, unsigned, u32 v)
{
    auto* m = static_cast<host_etsec_mii*>(dev);
    if (off == m->tbipa_offset) {
        m->tbipa = v & 0x1f;
        m->tbipa_writes++;
        return;
    }
    if (off >= m->mii_offset && off < m->mii_offset + 0x18) {
        switch (off - m->mii_offset) {
        case MIIMCFG:
            if (v & CFG_RESET) {
                m->resets++;
                m->miimcom = m->miimadd = m->miimcon = m->miimstat = 0;
                m->busy_left = 0;
                m->miimind = m->reset_stuck ? IND_BUSY : 0;
            }
            m->miimcfg = v & ~CFG_RESET;
            return;
        case MIIMCOM:
            if ((v & COM_READ) && !(m->miimcom & COM_READ))
                start_cycle(m, true);
            m->miimcom = v;
            return;
        case MIIMADD:
            m->miimadd = v & 0x1f1f;
            return;
        case MIIMCON:
            m->miimcon = v & 0xffff;
            start_cycle(m, false);
            return;
        default:
            return;  // status and indicators are read-only
        }
    }
    if (off / 4 < 64)
        m->other[off / 4] = v;
}

const host_mmio_ops mii_ops = {mii_read, mii_write};

}  // namespace

int host_etsec_mii_init(host_etsec_mii* m, phys_addr_t base, u32 size, u32 mii_offset, u32 tbipa_offset,
                        host_mdio_bus* bus, host_phy* tbi)
{
    memset(m, 0, sizeof *m);
    m->base = base;
    m->size = size;
    m->mii_offset = mii_offset;
    m->tbipa_offset = tbipa_offset;
    m->bus = bus;
    m->tbi = tbi;
    return host_mmio_register(base, size, &mii_ops, m);
}

void host_etsec_mii_remove(host_etsec_mii* m) { host_mmio_unregister(m->base); }

}  // namespace orvek
