// The SoC's enhanced local bus controller: the controller record its
// driver makes at probe, the bank look-up local-bus device drivers use to
// find their chip select, and the user-programmable machines (UPM) they run
// patterns on.
#pragma once

#include <orvek/compiler.h>
#include <orvek/interrupt.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct device;

// Register offsets (big-endian).
constexpr unsigned LBC_BR(unsigned bank) { return 8 * bank; }
constexpr unsigned LBC_OR(unsigned bank) { return 8 * bank + 4; }
constexpr unsigned LBC_BANKS = 12;
constexpr unsigned LBC_MAR = 0x68;
constexpr unsigned LBC_MAMR = 0x70;
constexpr unsigned LBC_MBMR = 0x74;
constexpr unsigned LBC_MCMR = 0x78;
constexpr unsigned LBC_LTESR = 0xb0;
constexpr unsigned LBC_LTEDR = 0xb4;
constexpr unsigned LBC_LTEIR = 0xb8;
constexpr unsigned LBC_LTEATR = 0xbc;
constexpr unsigned LBC_LTEAR = 0xc0;
constexpr unsigned LBC_LTECCR = 0xc4;
constexpr unsigned LBC_LBCR = 0xd0;

// Base register fields.
constexpr u32 BR_V = 0x00000001;
constexpr u32 BR_PS = 0x00001800;
constexpr u32 BR_PS_8 = 0x00000800;
constexpr u32 BR_PS_16 = 0x00001000;
constexpr u32 BR_PS_32 = 0x00001800;
constexpr u32 BR_MSEL = 0x000000e0;
constexpr u32 BR_MS_UPMA = 0x00000080;
constexpr u32 BR_MS_UPMB = 0x000000a0;
constexpr u32 BR_MS_UPMC = 0x000000c0;
constexpr u32 BR_BA = 0xffff8000;

// Transfer error status bits (write one to clear).
constexpr u32 LTESR_BM = 0x80000000;
constexpr u32 LTESR_FCT = 0x40000000;
constexpr u32 LTESR_PAR = 0x20000000;
constexpr u32 LTESR_WP = 0x04000000;
constexpr u32 LTESR_ATMW = 0x00800000;
constexpr u32 LTESR_ATMR = 0x00400000;
constexpr u32 LTESR_CS = 0x00080000;
constexpr u32 LTESR_CC = 0x00000001;
constexpr u32 LTESR_MASK = 0xe4c80003;

struct fsl_lbc_ctrl {
    device* dev;
    void __iomem* regs;
    int irq[2];
    waitqueue_head irq_wait;
    spinlock_t lock;      // guards the controller's registers between UPM runs and the interrupt handler
    void* nand;           // the NAND driver's data
    u32 irq_status;       // the last non-zero error status; under lock
};

// The controller, null until its probe has succeeded.
ORVEK_C_BEGIN
extern fsl_lbc_ctrl* fsl_lbc_ctrl_dev;
ORVEK_C_END

// A bank's UPM: its mode register and the bus width in bits.
struct fsl_upm {
    void __iomem* mxmr;
    int width;
};

// The base as a base register holds it.
inline u32 fsl_lbc_addr(phys_addr_t addr_base) { return u32(addr_base) & BR_BA; }
// The first valid bank decoding addr_base, -ENOENT, or -ENODEV without a
// controller.
int fsl_lbc_find(phys_addr_t addr_base);
// The UPM driving the bank at addr_base: 0, the look-up's error, or -EINVAL
// when the bank is not UPM-driven or its port size is unknown.
int fsl_upm_find(phys_addr_t addr_base, fsl_upm* upm);
// Starts the UPM pattern at mar by a write of the bus width to io_base.
int fsl_upm_run_pattern(fsl_upm* upm, void __iomem* io_base, u32 mar);
irqreturn_t fsl_lbc_ctrl_irq(int irq, void* data);

}  // namespace orvek
