// Model of an Ethernet PHY on an MDIO bus: see <orvek/host/phy_model.h>.
#include <orvek/arch/time.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/host/phy_model.h>
#include <orvek/mdio.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Emulates an Ethernet PHY in virtual time, reachable through clause 22 registers, clause 45
// registers and a test bus that maps addresses to PHYs. The link is never set directly by a
// register write: evaluate derives it from the control bits, the partner and the elapsed time, and
// set_link records each change in the latches and the interrupt status. Register accesses run
// evaluate to settle due changes first, and a scheduled event runs it when negotiation ends, so
// the link can also change with no access. Tests shape the behaviour through hooks, stuck bits,
// read errors and the access log.
constexpr int REG_IRQ_ENABLE = 18, REG_IRQ_STATUS = 19, REG_PAGE = 31;
constexpr u16 IRQ_LINK_CHANGE = 0x0001;

u64 now_ns() { return sched_clock(); }  // the timebase, as the timed events

void phy_log(host_phy* phy, host_phy_op op, int devad, int reg, int val)
{
    if (phy->nlog >= HOST_PHY_LOG_SIZE)
        return;
    // Clause 22 accesses pass devad -1, which is stored as 0; the op tells them apart from clause
    // 45 accesses to device 0.
    phy->log[phy->nlog++] = {op, 0, static_cast<u8>(devad < 0 ? 0 : devad), static_cast<u16>(reg), val};
}

void update_irq_line(host_phy* phy)
{
    // The line is a level: high while any enabled status bit is set. Code that changes irq_enable
    // or irq_status has to call this afterwards, or the line goes stale.
    if (phy->irq_line)
        phy->irq_line(phy->irq_ctx, (phy->irq_enable & phy->irq_status) != 0);
}

// 1000BASE-T modes the two sides share, as STAT1000 partner bits.
u16 partner_stat1000(const host_phy* phy)
{
    u16 s = 0;
    if (phy->partner.ctrl1000 & ADVERTISE_1000HALF)
        s |= LPA_1000HALF;
    if (phy->partner.ctrl1000 & ADVERTISE_1000FULL)
        s |= LPA_1000FULL;
    return s;
}

// Master/slave resolution of IEEE 802.3 clause 40.5.2, without the seed
// comparison: manual settings win, both manual alike is a fault, a
// preference decides against an indifferent partner; otherwise slave.
u16 resolve_master(const host_phy* phy)
{
    u16 l = phy->ctrl1000, p = phy->partner.ctrl1000;
    bool lman = l & CTL1000_ENABLE_MASTER, pman = p & CTL1000_ENABLE_MASTER;
    // The bit that states the wanted role depends on the mode: AS_MASTER counts under manual
    // setting, PREFER_MASTER otherwise.
    bool lmas = lman ? (l & CTL1000_AS_MASTER) : (l & CTL1000_PREFER_MASTER);
    bool pmas = pman ? (p & CTL1000_AS_MASTER) : (p & CTL1000_PREFER_MASTER);
    // Two manual sides asking for the same role cannot link; evaluate sees this fault bit and
    // keeps the link down.
    if (lman && pman && lmas == pmas)
        return LPA_1000MSFAIL;
    if (lman)
        return lmas ? LPA_1000MSRES : 0;
    if (pman)
        return pmas ? 0 : LPA_1000MSRES;
    // If both sides prefer master, or neither does, the result is 0 and this side is slave.
    return (lmas && !pmas) ? LPA_1000MSRES : 0;
}

bool aneg_common(const host_phy* phy)
{
    u16 c = phy->adv & phy->partner.adv & ADVERTISE_ALL;
    // 0x0300 covers the 1000BASE-T half and full duplex bits. One shared mode is enough, but only
    // if this PHY reports extended status.
    bool gig = (phy->bmsr_abilities & BMSR_ESTATEN) && (phy->ctrl1000 & phy->partner.ctrl1000 & 0x0300);
    return c || gig;
}

bool forced_link(const host_phy* phy)
{
    // The 1000 bit is tested first, so a value with both speed bits set counts as 1000.
    int speed = (phy->bmcr & BMCR_SPEED1000) ? 1000 : (phy->bmcr & BMCR_SPEED100) ? 100 : 10;
    const host_phy_partner& p = phy->partner;
    // A forced partner links only at exactly the same speed; duplex is not compared.
    if (!p.aneg)
        return p.forced_speed == speed;
    // Parallel detection: the partner's abilities carry the speed.
    if (speed == 1000)
        return (p.ctrl1000 & 0x0300) != 0;
    if (speed == 100)
        return (p.adv & (ADVERTISE_100HALF | ADVERTISE_100FULL)) != 0;
    return (p.adv & (ADVERTISE_10HALF | ADVERTISE_10FULL)) != 0;
}

void set_link(host_phy* phy, bool up)
{
    // evaluate calls this on each access, so an unchanged state must leave the counter, the
    // latches and the interrupt alone.
    if (phy->link == up)
        return;
    phy->link = up;
    phy->link_changes++;
    // Only a drop sets the latches, one for clause 22 and one for clause 45, while the interrupt
    // below is raised in both directions.
    if (!up) {
        phy->latched_low = true;
        phy->c45_latched_low = true;
    }
    phy->irq_status |= IRQ_LINK_CHANGE;
    update_irq_line(phy);
}

// Brings the model to virtual time now: reset completion, negotiation
// completion and the resulting link.
void evaluate(host_phy* phy)
{
    u64 t = now_ns();
    // This runs before the link decision because a set RESET bit holds the link down. With
    // reset_stuck the bit never clears here.
    if ((phy->bmcr & BMCR_RESET) && !phy->reset_stuck && t >= phy->reset_done_at)
        phy->bmcr &= static_cast<u16>(~BMCR_RESET);
    if ((phy->bmcr & BMCR_ANRESTART) && t >= phy->aneg_done_at)
        phy->bmcr &= static_cast<u16>(~BMCR_ANRESTART);
    bool up = false;
    // Loopback gives link without a partner and leaves the negotiation results as they were.
    if (phy->bmcr & BMCR_LOOPBACK) {
        up = true;
    } else if (!phy->partner.present || (phy->bmcr & (BMCR_PDOWN | BMCR_ISOLATE | BMCR_RESET))) {
        phy->aneg_complete = false;
        phy->lpa = 0;
        phy->stat1000 = 0;
    } else if (phy->bmcr & BMCR_ANENABLE) {
        // An aneg_done_at of 0 means no negotiation is scheduled, so it must not be taken for a
        // time long past.
        if (phy->aneg_done_at && t >= phy->aneg_done_at && phy->partner.aneg) {
            phy->aneg_complete = true;
            phy->lpa = static_cast<u16>(phy->partner.adv | LPA_LPACK);
            // Master/slave is resolved only when 1000BASE-T is the common mode.
            bool gig = (phy->bmsr_abilities & BMSR_ESTATEN) && (phy->ctrl1000 & phy->partner.ctrl1000 & 0x0300);
            phy->stat1000 = static_cast<u16>(partner_stat1000(phy) | (gig ? resolve_master(phy) : 0));
            // Negotiation can complete and still give no link, when no mode is shared or the
            // master/slave roles clash.
            up = aneg_common(phy) && !(phy->stat1000 & LPA_1000MSFAIL);
        } else {
            phy->aneg_complete = false;
            phy->lpa = 0;
            phy->stat1000 = 0;
        }
    } else {
        phy->aneg_complete = false;
        phy->lpa = 0;
        phy->stat1000 = 0;
        up = forced_link(phy);
    }
    set_link(phy, up);
}

void aneg_event_fn(host_event* ev)
{
    host_phy* phy = container_of(ev, host_phy, aneg_event);
    evaluate(phy);
}

// Completion of the negotiation is an event in virtual time, so that the
// link change (and its interrupt) happens without an access.
void schedule_aneg(host_phy* phy)
{
    phy->aneg_done_at = now_ns() + phy->aneg_ns;
    // The same event object is used each time, so a restart has to withdraw the pending completion
    // before scheduling the new one.
    host_event_cancel(&phy->aneg_event);
    phy->aneg_event.fn = aneg_event_fn;
    // Nanoseconds become timebase ticks, rounded up, plus one more. The event thus does not fire
    // before aneg_done_at; if it did, evaluate would find negotiation unfinished and nothing would
    // call it again.
    host_event_schedule(&phy->aneg_event, get_tb() + (phy->aneg_ns * HOST_TB_FREQ + 999999999) / 1000000000 + 1);
}

void restart_aneg(host_phy* phy)
{
    phy->aneg_complete = false;
    // The end time moves into the future before the link drops, so an interrupt callback that
    // reads the PHY finds negotiation still under way.
    schedule_aneg(phy);
    set_link(phy, false);
}

void reset_registers(host_phy* phy)
{
    // The defaults derive from bmsr_abilities and estatus, so both must be set before this runs.
    // With all four 10/100 modes adv becomes 0x01e1. Link state, paged registers and the MMD store
    // are not touched.
    phy->bmcr = BMCR_ANENABLE;
    u16 a = 0;
    if (phy->bmsr_abilities & BMSR_10HALF)
        a |= ADVERTISE_10HALF;
    if (phy->bmsr_abilities & BMSR_10FULL)
        a |= ADVERTISE_10FULL;
    if (phy->bmsr_abilities & BMSR_100HALF)
        a |= ADVERTISE_100HALF;
    if (phy->bmsr_abilities & BMSR_100FULL)
        a |= ADVERTISE_100FULL;
    phy->adv = static_cast<u16>(a | 0x0001);  // selector: IEEE 802.3
    phy->ctrl1000 = 0;
    if (phy->estatus & ESTATUS_1000_THALF)
        phy->ctrl1000 |= ADVERTISE_1000HALF;
    if (phy->estatus & ESTATUS_1000_TFULL)
        phy->ctrl1000 |= ADVERTISE_1000FULL;
    phy->irq_enable = 0;
    phy->irq_status = 0;
    phy->page = 0;
    phy->mmd_ctrl = 0;
    update_irq_line(phy);
}

host_phy_mmd_reg* mmd_find(host_phy* phy, int devad, int reg, bool create)
{
    host_phy_mmd_reg* free_slot = nullptr;
    for (auto& r : phy->mmd) {
        if (r.used && r.devad == devad && r.reg == reg)
            return &r;
        // Remember the first free slot but keep searching, since the wanted register may sit
        // further on. A second entry for the same pair would otherwise hide the first.
        if (!r.used && !free_slot)
            free_slot = &r;
    }
    // With the table full even a create returns null; the callers then drop the write, and later
    // reads of that register give 0.
    if (!create || !free_slot)
        return nullptr;
    *free_slot = {static_cast<u8>(devad), static_cast<u16>(reg), 0, true};
    return free_slot;
}

int apply_faults(host_phy* phy, int reg, int val)
{
    if (reg >= 0 && reg < 32) {
        if (phy->read_error[reg])
            return phy->read_error[reg];
        // stuck_clear is applied last and wins over stuck_set: value 0x0004 with 0x0001 stuck set
        // and 0x0004 stuck clear reads 0x0001.
        val = (val | phy->stuck_set[reg]) & ~phy->stuck_clear[reg];
    }
    return val & 0xffff;
}

// The MMD registers with live content; others come from the sparse store.
int mmd_read(host_phy* phy, int devad, int reg)
{
    evaluate(phy);
    if (devad == MDIO_MMD_PMAPMD && reg == MDIO_STAT1) {
        int v = host_phy_mmd_get(phy, devad, reg) & ~0x0004;
        if (phy->link && !phy->c45_latched_low)
            v |= 0x0004;
        // The first read after a drop reports link down even if the link is back, and the next one
        // shows the present state. This latch is separate from the BMSR one, so reading either
        // register leaves the other's news intact.
        phy->c45_latched_low = false;
        return v;
    }
    if (devad == MDIO_MMD_AN && reg == MDIO_STAT1) {
        int v = host_phy_mmd_get(phy, devad, reg) & ~0x0025;
        if (phy->aneg_complete)
            v |= 0x0020 | (phy->partner.aneg ? 0x0001 : 0);
        if (phy->link)
            v |= 0x0004;
        return v;
    }
    // The partner's abilities read as 0 until negotiation has completed.
    if (devad == MDIO_MMD_AN && reg == 19)
        return phy->aneg_complete ? phy->partner.adv : 0;
    return host_phy_mmd_get(phy, devad, reg);
}

void mmd_write(host_phy* phy, int devad, int reg, u16 val)
{
    host_phy_mmd_reg* r = mmd_find(phy, devad, reg, true);
    if (r)
        r->val = val;
    if (devad == MDIO_MMD_AN && reg == MDIO_CTRL1 && (val & 0x0200))
        restart_aneg(phy);
    // The hook sees the state after the write took effect. An indirect clause 22 data write calls
    // it twice: here with the real devad, then from host_phy_write with -1.
    if (phy->write_hook)
        phy->write_hook(phy, devad, reg, val, phy->write_ctx);
}

}  // namespace

void host_phy_init(host_phy* phy, u32 id)
{
    memset(phy, 0, sizeof(*phy));
    phy->phy_id = id;
    phy->bmsr_abilities = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ESTATEN | BMSR_ANEGCAPABLE;
    phy->estatus = ESTATUS_1000_TFULL | ESTATUS_1000_THALF;
    phy->aneg_ns = 1500ull * 1000 * 1000;
    phy->reset_ns = 1000ull * 1000;
    // This comes last because the advertised modes are built from the abilities set above. No
    // partner is present yet, so the link starts down.
    reset_registers(phy);
}

void host_phy_set_partner(host_phy* phy, const host_phy_partner* partner)
{
    // Settle everything due under the old partner first; the second evaluate below then applies
    // the new one.
    evaluate(phy);
    bool was_present = phy->partner.present;
    phy->partner = *partner;
    // A partner that appears starts a negotiation, as a fresh link pulse does.
    if (partner->present && !was_present && (phy->bmcr & BMCR_ANENABLE))
        schedule_aneg(phy);
    if (!partner->present)
        set_link(phy, false);
    evaluate(phy);
}

// The event is embedded in the PHY and its handler finds the PHY from the event's address, so call
// this before the PHY's memory goes away.
void host_phy_stop(host_phy* phy) { host_event_cancel(&phy->aneg_event); }

void host_phy_link_glitch(host_phy* phy)
{
    // The link itself stays up and link_changes does not count this: the next status read shows
    // one loss, and the one after it shows link again.
    phy->latched_low = true;
    phy->c45_latched_low = true;
    phy->irq_status |= IRQ_LINK_CHANGE;
    update_irq_line(phy);
}

void host_phy_mmd_set(host_phy* phy, int devad, int reg, u16 val)
{
    host_phy_mmd_reg* r = mmd_find(phy, devad, reg, true);
    if (r)
        r->val = val;
}

int host_phy_mmd_get(host_phy* phy, int devad, int reg)
{
    host_phy_mmd_reg* r = mmd_find(phy, devad, reg, false);
    return r ? r->val : 0;
}

int host_phy_read(host_phy* phy, int reg)
{
    int val;
    // A read hook replaces the whole model: no time update, no register side effects and no
    // injected faults, but the access is still logged.
    if (phy->read_hook) {
        val = phy->read_hook(phy, -1, reg, phy->hook_ctx);
        phy_log(phy, HOST_PHY_READ, -1, reg, val);
        return val;
    }
    evaluate(phy);
    switch (reg) {
    case MII_BMCR: val = phy->bmcr; break;
    case MII_BMSR:
        val = phy->bmsr_abilities | 0x0001;  // extended capabilities
        if (phy->link && !phy->latched_low)
            val |= BMSR_LSTATUS;
        if (phy->aneg_complete && (phy->bmcr & BMCR_ANENABLE))
            val |= BMSR_ANEGCOMPLETE;
        phy->latched_low = false;
        break;
    case MII_PHYSID1: val = static_cast<int>(phy->phy_id >> 16); break;
    case MII_PHYSID2: val = static_cast<int>(phy->phy_id & 0xffff); break;
    case MII_ADVERTISE: val = phy->adv; break;
    case MII_LPA: val = phy->lpa; break;
    case MII_CTRL1000: val = phy->ctrl1000; break;
    case MII_STAT1000: val = phy->stat1000; break;
    case MII_MMD_CTRL: val = phy->mmd_ctrl; break;
    case MII_MMD_DATA: {
        int devad = phy->mmd_ctrl & 0x1f;
        // The top two bits of the control register choose between address and data. Writing
        // control 0x0007, data 1, control 0x4007 and then reading data returns register 1 of
        // device 7. The address stays put after a data access.
        val = (phy->mmd_ctrl & 0xc000) ? mmd_read(phy, devad, phy->mmd_addr[devad]) : phy->mmd_addr[devad];
        break;
    }
    case MII_ESTATUS: val = phy->estatus; break;
    case REG_IRQ_ENABLE: val = phy->irq_enable; break;
    case REG_IRQ_STATUS:
        val = phy->irq_status;
        // Reading acknowledges all causes at once, so the line has to be updated to fall.
        phy->irq_status = 0;
        update_irq_line(phy);
        break;
    case REG_PAGE: val = phy->page; break;
    default:
        val = (reg >= 16 && reg <= 30) ? phy->paged[phy->page & 7][reg - 16] : 0;
        break;
    }
    // Faults are applied after the register's side effects, so a read that returns an error still
    // clears the latches.
    val = apply_faults(phy, reg, val);
    phy_log(phy, HOST_PHY_READ, -1, reg, val);
    return val;
}

int host_phy_write(host_phy* phy, int reg, u16 val)
{
    phy_log(phy, HOST_PHY_WRITE, -1, reg, val);
    // Settle due changes with the old register values before the write alters them; the evaluate
    // after the switch applies the new ones.
    evaluate(phy);
    switch (reg) {
    case MII_BMCR:
        if (val & BMCR_RESET) {
            reset_registers(phy);
            // RESET goes back in after reset_registers, which leaves only ANENABLE. The other bits
            // of the written value are discarded.
            phy->bmcr = static_cast<u16>(BMCR_ANENABLE | BMCR_RESET);
            phy->reset_done_at = now_ns() + phy->reset_ns;
            set_link(phy, false);
            // This cancels any negotiation in progress: a completion event still pending finds 0
            // and brings no link. Negotiation begins again with a restart or a newly present
            // partner.
            phy->aneg_done_at = 0;
            break;
        }
        phy->bmcr = val;
        if ((val & BMCR_ANENABLE) && (val & BMCR_ANRESTART))
            restart_aneg(phy);
        else if (val & BMCR_ANENABLE)
            phy->bmcr &= static_cast<u16>(~BMCR_ANRESTART);
        break;
    case MII_ADVERTISE: phy->adv = val; break;
    case MII_CTRL1000: phy->ctrl1000 = val; break;
    case MII_MMD_CTRL: phy->mmd_ctrl = val; break;
    case MII_MMD_DATA: {
        int devad = phy->mmd_ctrl & 0x1f;
        if (phy->mmd_ctrl & 0xc000)
            mmd_write(phy, devad, phy->mmd_addr[devad], val);
        else
            phy->mmd_addr[devad] = val;
        break;
    }
    case REG_IRQ_ENABLE:
        phy->irq_enable = val;
        update_irq_line(phy);
        break;
    case REG_PAGE: phy->page = val; break;
    default:
        if (reg >= 16 && reg <= 30)
            phy->paged[phy->page & 7][reg - 16] = val;
        break;
    }
    evaluate(phy);
    if (phy->write_hook)
        phy->write_hook(phy, -1, reg, val, phy->write_ctx);
    return 0;
}

int host_phy_read_c45(host_phy* phy, int devad, int reg)
{
    int val;
    if (phy->read_hook)
        val = phy->read_hook(phy, devad, reg, phy->hook_ctx);
    else
        val = mmd_read(phy, devad, reg);
    phy_log(phy, HOST_PHY_READ_C45, devad, reg, val);
    return val;
}

int host_phy_write_c45(host_phy* phy, int devad, int reg, u16 val)
{
    phy_log(phy, HOST_PHY_WRITE_C45, devad, reg, val);
    mmd_write(phy, devad, reg, val);
    return 0;
}

// ---- The test bus ----

namespace {

host_phy* bus_phy(mii_bus* bus, int addr)
{
    auto* hb = static_cast<host_mdio_bus*>(bus->priv);
    return (addr >= 0 && addr < 32) ? hb->phy[addr] : nullptr;
}

// The PHY functions do not know their bus address, so the bus wrappers call this after the access
// to add it to the newest log entry.
void tag(host_phy* phy, int addr)
{
    if (phy->nlog)
        phy->log[phy->nlog - 1].addr = static_cast<u8>(addr);
}

int bus_read(mii_bus* bus, int addr, int reg)
{
    auto* hb = static_cast<host_mdio_bus*>(bus->priv);
    // A slot callback takes over its address completely, ahead of any PHY model placed there.
    if (addr >= 0 && addr < 32 && hb->slot[addr].read)
        return hb->slot[addr].read(hb->slot[addr].ctx, addr, reg);
    host_phy* phy = bus_phy(bus, addr);
    // An empty address reads as all ones, like an undriven MDIO bus.
    if (!phy)
        return 0xffff;
    int v = host_phy_read(phy, reg);
    tag(phy, addr);
    return v;
}

int bus_write(mii_bus* bus, int addr, int reg, u16 val)
{
    auto* hb = static_cast<host_mdio_bus*>(bus->priv);
    if (addr >= 0 && addr < 32 && hb->slot[addr].write)
        return hb->slot[addr].write(hb->slot[addr].ctx, addr, reg, val);
    host_phy* phy = bus_phy(bus, addr);
    if (!phy)
        return 0;
    int v = host_phy_write(phy, reg, val);
    tag(phy, addr);
    return v;
}

int bus_read_c45(mii_bus* bus, int addr, int devad, int reg)
{
    host_phy* phy = bus_phy(bus, addr);
    // Clause 45 needs support at two levels: the bus must offer the callbacks and this PHY must
    // answer them.
    if (!phy || !phy->c45)
        return 0xffff;
    int v = host_phy_read_c45(phy, devad, reg);
    tag(phy, addr);
    return v;
}

int bus_write_c45(mii_bus* bus, int addr, int devad, int reg, u16 val)
{
    host_phy* phy = bus_phy(bus, addr);
    if (!phy || !phy->c45)
        return 0;
    int v = host_phy_write_c45(phy, devad, reg, val);
    tag(phy, addr);
    return v;
}

}  // namespace

void host_mdio_bus_setup(mii_bus* bus, host_mdio_bus* hb)
{
    bus->priv = hb;
    bus->read = bus_read;
    bus->write = bus_write;
    // hb->c45 is read only here, so it has to be set before the call. Null callbacks mark a bus
    // without clause 45.
    bus->read_c45 = hb->c45 ? bus_read_c45 : nullptr;
    bus->write_c45 = hb->c45 ? bus_write_c45 : nullptr;
}

}  // namespace orvek
