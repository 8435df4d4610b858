// SoC-wide values of the Freescale SoCs, looked up once in the device tree,
// and the board reset through the global utilities' reset control register.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct notifier_block;

ORVEK_C_BEGIN
// Physical base of the configuration space (the first "ranges" entry of the
// "soc" node); 0xffffffff when unknown.
phys_addr_t get_immrbase();
// Platform clock in Hz: the "soc" node's "clock-frequency", else its
// "bus-frequency"; 0xffffffff when unknown.
u32 fsl_get_sys_freq();
// Baud rate of the first serial node; 0xffffffff when unknown.
u32 get_baudrate();
// Baud-rate-generator clock in Hz; 0xffffffff when unknown.
u32 get_brgfreq();

// The processor version register and the SoC's system version register,
// for drivers that recognise a chip's errata.
u32 fsl_read_pvr();
u32 fsl_read_svr();
// The machine-check address register: the address of the access that
// raised the latest machine check.
u32 fsl_read_mcar();

// The mapped reset control register, or null.
extern volatile u32* rstcr_reg;
int setup_rstcr();
int fsl_rstcr_restart(notifier_block* nb, unsigned long mode, void* cmd);

// Start-up steps of the SoC's legacy devices: the "rtc_cmos" platform
// device of a CMOS clock the tree describes at the ISA ports (0, -ENODEV
// without one, -EINVAL at other ports), and the CPM's dual-port memory
// allocator (0, or -ENODEV without a CPM).
int add_rtc();
int cpm_init();
ORVEK_C_END

}  // namespace orvek
