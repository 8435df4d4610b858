// The SoC's Integrated Flash Controller as a whole: its one controller
// record, the register accessors every IFC driver uses, the bank lookup by
// address and the capture of NAND event status that the NAND driver waits
// for.
#pragma once

#include <orvek/compiler.h>
#include <orvek/arch/barrier.h>
#include <orvek/io.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct device;

// Register offsets of the global block.
constexpr u32 FSL_IFC_REV = 0x000;
constexpr u32 FSL_IFC_CSPR0 = 0x010;  // bank n at + 12 * n
constexpr u32 FSL_IFC_CSPR_V = 0x1;
constexpr u32 FSL_IFC_CM_EVTER_STAT = 0x418;
constexpr u32 FSL_IFC_CM_EVTER_EN = 0x424;
constexpr u32 FSL_IFC_CM_EVTER_INTR_EN = 0x430;
constexpr u32 FSL_IFC_CM_ERATTR0 = 0x43c;
constexpr u32 FSL_IFC_CM_ERATTR1 = 0x440;
constexpr u32 FSL_IFC_CM_EVTER_CSER = 0x80000000;
// Of the runtime block.
constexpr u32 FSL_IFC_NAND_EVTER_STAT = 0x16c;

constexpr u32 FSL_IFC_VERSION_1_0_0 = 0x01000000;
constexpr u32 FSL_IFC_VERSION_1_1_0 = 0x01010000;
constexpr u32 FSL_IFC_VERSION_2_0_0 = 0x02000000;
constexpr u32 FSL_IFC_VERSION_MASK = 0x0f0f0000;

struct fsl_ifc_ctrl {
    device* dev;
    void __iomem* global_regs;
    void __iomem* runtime_regs;
    int irq;
    int nand_irq;
    void* nand_ctrl;  // the NAND controller instance, none until it binds
    u32 version;
    int bank_count;
    u32 nand_stat;         // the last non-zero NAND event status
    waitqueue_head nand_wait;
    bool little_endian;
};

// The controller record, set by the controller's probe.
ORVEK_C_BEGIN
extern fsl_ifc_ctrl* fsl_ifc_ctrl_dev;
ORVEK_C_END

inline u32 ifc_in32(const fsl_ifc_ctrl* ctrl, const void __iomem* base, u32 off)
{
    auto* a = reinterpret_cast<const volatile u32*>(static_cast<const volatile u8*>(base) + off);
    mb();
    return ctrl->little_endian ? in_le32(a) : in_be32(a);
}

inline void ifc_out32(const fsl_ifc_ctrl* ctrl, void __iomem* base, u32 off, u32 v)
{
    auto* a = reinterpret_cast<volatile u32*>(static_cast<volatile u8*>(base) + off);
    mb();
    if (ctrl->little_endian)
        out_le32(a, v);
    else
        out_be32(a, v);
}

// The bank whose valid chip-select base matches bits 31..16 of addr,
// -ENOENT when none, -ENODEV without a mapped controller.
ORVEK_C_BEGIN
int fsl_ifc_find(phys_addr_t addr);
// addr with its low 16 bits cleared, the form of a bank's base.
phys_addr_t convert_ifc_address(phys_addr_t addr);
ORVEK_C_END
// Captures and clears the NAND event status and wakes a waiter; returns it.
u32 check_nand_stat(fsl_ifc_ctrl* ctrl);

}  // namespace orvek
