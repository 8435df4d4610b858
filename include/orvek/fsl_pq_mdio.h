// The MII management block of the eTSEC, eTSEC2 and QUICC Engine UCC
// Ethernet controllers as an MDIO bus ("fsl-pq_mdio").
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct mii_bus;

// The management registers, 32-bit big-endian, at the block's offset.
struct fsl_pq_mii {
    u32 miimcfg;   // 0x00: reset (0x80000000), clock select
    u32 miimcom;   // 0x04: 0x1 starts a read cycle
    u32 miimadd;   // 0x08: PHY address << 8 | register
    u32 miimcon;   // 0x0c: a write starts a write cycle
    u32 miimstat;  // 0x10: read-cycle result
    u32 miimind;   // 0x14: 0x1 busy, 0x4 read data not valid
};

constexpr u32 MIIMCFG_RESET = 0x80000000u;
constexpr u32 MIIMCFG_INIT_VALUE = 0x00000007u;
constexpr u32 MIIMCOM_READ_CYCLE = 0x00000001u;
constexpr u32 MIIMIND_BUSY = 0x00000001u;
constexpr u32 MIIMIND_NOTVALID = 0x00000004u;
// Reads of MIIMIND after the first before a cycle is given up.
constexpr int MII_TIMEOUT = 1000;

// The bus's private area: the mapped region and its MII registers.
struct fsl_pq_mdio_priv {
    void __iomem* map;
    fsl_pq_mii __iomem* regs;
};

ORVEK_C_BEGIN
int fsl_pq_mdio_read(mii_bus* bus, int mii_id, int regnum);
int fsl_pq_mdio_write(mii_bus* bus, int mii_id, int regnum, u16 value);
int fsl_pq_mdio_reset(mii_bus* bus);
// Where the controller's TBI address register lies, from the start of the
// mapped region.
u32 __iomem* get_gfar_tbipa_from_mdio(void __iomem* p);
u32 __iomem* get_gfar_tbipa_from_mii(void __iomem* p);
u32 __iomem* get_etsec_tbipa(void __iomem* p);
u32 __iomem* get_ucc_tbipa(void __iomem* p);
// Routes the QUICC Engine's MII management to the UCC whose registers hold
// [start, end].
void ucc_configure(phys_addr_t start, phys_addr_t end);
ORVEK_C_END

}  // namespace orvek
