// Register-level model of the eTSEC's MII management block: the six
// management registers (configuration with its reset bit, command, address,
// control, status, indicators) and the TBI PHY address register, at offsets
// chosen per layout, driving the PHY models on an MDIO bus (host_mdio_bus)
// and the controller's own TBI PHY, which answers at the address TBIPA holds
// instead of any external PHY there.
//
// A read cycle starts when the command register's read bit goes from 0 to
// 1, a write cycle when the control register is written; the result is
// ready at once, but the indicators show busy (and, for reads, not valid)
// for busy_reads reads of the indicator register. Faults on demand: busy or
// not-valid stuck on, and a reset that does not finish.
#pragma once

#include <orvek/host/phy_model.h>
#include <orvek/types.h>

namespace orvek {

struct host_etsec_mii {
    phys_addr_t base;
    u32 size;          // bytes answered from base
    u32 mii_offset;    // the management registers
    u32 tbipa_offset;  // the TBI address register
    u32 miimcfg, miimcom, miimadd, miimcon, miimstat, miimind;
    u32 tbipa;
    host_mdio_bus* bus;  // the external PHYs (may be null: nothing answers)
    host_phy* tbi;       // the TBI PHY (may be null)
    // Timing and faults.
    unsigned busy_reads;   // indicator reads that show a cycle in progress
    unsigned busy_left;
    bool stuck_busy, stuck_notvalid, reset_stuck;
    // What the driver did.
    unsigned read_cycles, write_cycles, resets, tbipa_writes;
    unsigned ind_reads;
    u32 other[64];  // registers of the block outside those above, kept as written
};

// Resets the model and puts it on the bus at base (size bytes). 0 or the
// bus error.
int host_etsec_mii_init(host_etsec_mii* m, phys_addr_t base, u32 size, u32 mii_offset, u32 tbipa_offset,
                        host_mdio_bus* bus, host_phy* tbi);
void host_etsec_mii_remove(host_etsec_mii* m);

}  // namespace orvek
