// Register-level model of an Ethernet PHY on an MDIO bus (IEEE 802.3 Clauses
// 22, 28 and 45), and a test MDIO bus that dispatches transfers to models by
// address.
//
// Clause 22: BMCR with a self-clearing reset (after reset_ns of virtual
// time, or never while reset_stuck), power-down, isolate, loopback (the link
// reads up), forced speed/duplex and autonegotiation enable/restart; BMSR
// with the abilities, a link bit that latches low (a drop since the last
// read shows once) and autonegotiation complete; identifiers; advertisement
// and 1000BASE-T control; link-partner ability and 1000BASE-T status filled
// when autonegotiation completes, aneg_ns after it was (re)started, against
// the link-partner record; extended status; the indirect MMD access of
// registers 13/14 (annex 22D). Clause 45: MMD registers kept sparsely, with
// PMA/PMD status 1 (link, latching low), AN status 1 and the AN partner
// base page following the same link state. Test personality: register 18
// interrupt enable (bit 0 link change), register 19 interrupt status (read
// clears), driving a line through irq_line while enabled and pending;
// register 31 selects a page for registers 16-30.
//
// Faults on demand: a read error per register, stuck-at-1 and stuck-at-0
// bits per register, and a read hook that answers every read. A write hook
// adds a chip's own register behaviour. Every transfer is appended to an
// access log.
#pragma once

#include <orvek/host/platform.h>
#include <orvek/types.h>

namespace orvek {

struct mii_bus;

// The station at the other end of the cable.
struct host_phy_partner {
    bool present;      // cable plugged, partner powered
    bool aneg;         // the partner autonegotiates
    u16 adv;           // its base page (register-4 layout: 10/100 modes, pause bits)
    u16 ctrl1000;      // its 1000BASE-T control (0x0100 half, 0x0200 full; 0x1000/0x0800/0x0400 master/slave)
    int forced_speed;  // without aneg: 10, 100 or 1000
    bool forced_full;
};

enum host_phy_op : u8 { HOST_PHY_READ, HOST_PHY_WRITE, HOST_PHY_READ_C45, HOST_PHY_WRITE_C45 };

struct host_phy_access {
    host_phy_op op;
    u8 addr;
    u8 devad;
    u16 reg;
    int val;  // value written, or the value / error answered
};

constexpr unsigned HOST_PHY_LOG_SIZE = 512;
constexpr unsigned HOST_PHY_MMD_REGS = 160;

struct host_phy_mmd_reg {
    u8 devad;
    u16 reg;
    u16 val;
    bool used;
};

struct host_phy {
    // Identity and abilities (set before use; host_phy_init gives a gigabit PHY).
    u32 phy_id;
    u16 bmsr_abilities;  // BMSR bits 0xff09: modes, extended status, aneg ability
    u16 estatus;         // register 15
    bool c45;            // answers Clause-45 transfers (MMD registers kept sparsely)
    // Registers.
    u16 bmcr, adv, ctrl1000, lpa, stat1000;
    u16 mmd_ctrl, mmd_addr[32];
    u16 irq_enable, irq_status;
    u16 page;
    u16 paged[8][15];  // registers 16-30 of each page
    host_phy_mmd_reg mmd[HOST_PHY_MMD_REGS];
    // Link.
    host_phy_partner partner;
    bool link;            // the link as now computed
    bool latched_low;     // BMSR link bit reads 0 once
    bool c45_latched_low; // PMA/PMD status-1 link bit reads 0 once
    bool aneg_complete;
    u64 aneg_done_at;     // virtual time (ns) the running negotiation completes; 0: none
    u64 reset_done_at;
    u64 aneg_ns;          // negotiation time, default 1.5 s
    u64 reset_ns;         // reset time, default 1 ms
    bool reset_stuck;
    // Faults.
    int read_error[32];    // non-zero: every read of the register answers this error
    u16 stuck_set[32];
    u16 stuck_clear[32];
    int (*read_hook)(host_phy* phy, int devad, int reg, void* ctx);  // devad -1: Clause 22
    void* hook_ctx;
    // A chip's own behaviour on top of the model: called after every write
    // has been applied (devad -1: Clause 22; MMD writes through 13/14 with
    // their device).
    void (*write_hook)(host_phy* phy, int devad, int reg, u16 val, void* ctx);
    void* write_ctx;
    // Interrupt line (e.g. an MPIC source).
    void (*irq_line)(void* ctx, bool active);
    void* irq_ctx;
    // Log.
    host_phy_access log[HOST_PHY_LOG_SIZE];
    unsigned nlog;
    unsigned link_changes;
    host_event aneg_event;  // completes a negotiation in virtual time
};

// Resets the model to a gigabit PHY with identifier id, autonegotiation on,
// advertising everything it can, no partner.
void host_phy_init(host_phy* phy, u32 id);
// Cancels the model's pending timed event; before the model is freed.
void host_phy_stop(host_phy* phy);
// Replaces the partner and re-evaluates the link (a drop latches).
void host_phy_set_partner(host_phy* phy, const host_phy_partner* partner);
// A link drop and recovery between two reads: the next BMSR shows it.
void host_phy_link_glitch(host_phy* phy);
// Sets an MMD register (Clause-45 or reached through registers 13/14).
void host_phy_mmd_set(host_phy* phy, int devad, int reg, u16 val);
int host_phy_mmd_get(host_phy* phy, int devad, int reg);
// The transfers themselves (as the bus dispatches them).
int host_phy_read(host_phy* phy, int reg);
int host_phy_write(host_phy* phy, int reg, u16 val);
int host_phy_read_c45(host_phy* phy, int devad, int reg);
int host_phy_write_c45(host_phy* phy, int devad, int reg, u16 val);

// A device other than a PHY on the test bus (a switch answering at several
// addresses, say): its own Clause-22 handlers, taking the address.
struct host_mdio_slot {
    int (*read)(void* ctx, int addr, int reg);
    int (*write)(void* ctx, int addr, int reg, u16 val);
    void* ctx;
};

// A test MDIO bus: models by address (a device slot before a PHY model);
// an empty address reads 0xffff.
struct host_mdio_bus {
    host_phy* phy[32];
    bool c45;  // the bus offers Clause-45 transfers
    host_mdio_slot slot[32];
};
// Fills the bus's hooks (read/write, and the Clause-45 pair when c45) and
// points its private data at hb.
void host_mdio_bus_setup(mii_bus* bus, host_mdio_bus* hb);

}  // namespace orvek
