// Services of the QUICC Engine: its multi-user RAM, commands, serial numbers,
// baud-rate generators and microcode, for its Ethernet and MDIO drivers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// ---- Multi-user RAM -------------------------------------------------------
// Blocks are handed out as offsets from the MURAM base, the form the QE's
// registers and parameter pages take.

ORVEK_C_BEGIN
int cpm_muram_init();
// First fit with align (a power of two): the offset, or -ENOMEM.
s32 cpm_muram_alloc(unsigned long size, unsigned long align);
// Reserves exactly [offset, offset + size): offset, or -ENOMEM.
s32 cpm_muram_alloc_fixed(unsigned long offset, unsigned long size);
// A negative offset (an allocation's error) is ignored.
void cpm_muram_free(s32 offset);
void __iomem* cpm_muram_addr(unsigned long offset);
unsigned long cpm_muram_offset(const void __iomem* addr);
dma_addr_t cpm_muram_dma(void __iomem* addr);
void cpm_muram_free_addr(const void __iomem* addr);
ORVEK_C_END

inline s32 qe_muram_alloc(unsigned long size, unsigned long align) { return cpm_muram_alloc(size, align); }
inline void qe_muram_free(s32 offset) { cpm_muram_free(offset); }
inline void __iomem* qe_muram_addr(unsigned long offset) { return cpm_muram_addr(offset); }
inline unsigned long qe_muram_offset(const void __iomem* addr) { return cpm_muram_offset(addr); }

// ---- QE core --------------------------------------------------------------

// Commands of the QE command register.
constexpr u32 QE_RESET = 0x80000000;
constexpr u32 QE_ASSIGN_PAGE = 0x12;
constexpr u32 QE_ASSIGN_RISC = 0x10;
constexpr u32 QE_CR_FLG = 0x00010000;
constexpr u32 QE_CR_SUBBLOCK_USB = 0x03200000;

// Register offsets of the QE space.
constexpr u32 QE_IRAM_IADD = 0x0000;
constexpr u32 QE_IRAM_IDATA = 0x0004;
constexpr u32 QE_IRAM_IREADY = 0x000c;
constexpr u32 QE_CP_CECR = 0x0100;
constexpr u32 QE_CP_CECDR = 0x0108;
constexpr u32 QE_CP_CERCR = 0x0138;
constexpr u32 QE_CMXGCR = 0x0400;
constexpr u32 QE_BRG_BASE = 0x0640;
constexpr u32 QE_SDMA_SDMR = 0x4004;
constexpr u32 QE_SDMA_SDEBCR = 0x4044;
constexpr u32 QE_RSP_BASE = 0x4100;  // + 0x100 x RISC: 16 traps, ECCR at 0xf0
constexpr u32 QE_SPACE_SIZE = 0x100000;

constexpr u32 QE_CP_CERCR_CIR = 0x0800;  // shared instruction RAM
constexpr u32 QE_IRAM_IADD_AIE = 0x80000000;
constexpr u32 QE_IRAM_IADD_BADDR = 0x00080000;
constexpr u32 QE_IRAM_READY = 0x80000000;
constexpr u32 QE_BRGC_ENABLE = 0x00010000;
constexpr u32 QE_BRGC_DIV16 = 0x1;
constexpr u32 QE_SDMR_GLB_1_MSK = 0x80000000;
constexpr u32 QE_SDMR_CEN_SHIFT = 13;
constexpr u32 QE_SDEBCR_BA_MASK = 0x01ffffff;

// Clock identifiers of the UCC and TDM routing.
enum qe_clock : int {
    QE_CLK_NONE = 0,
    QE_BRG1 = 1,   // .. QE_BRG16 = 16
    QE_CLK1 = 17,  // .. QE_CLK24 = 40
    QE_RSYNC_PIN = 41,
    QE_TSYNC_PIN = 42,
    QE_CLK_DUMMY = 43,
};

constexpr unsigned QE_NUM_OF_SNUM = 256;
constexpr unsigned QE_NUM_OF_BRGS = 16;

ORVEK_C_BEGIN
// 1 when the QE took the command, 0 on time-out.
int qe_issue_cmd(u32 cmd, u32 device, u8 mcn_protocol, u32 cmd_input);
void qe_reset();
int qe_get_snum();
void qe_put_snum(u8 snum);
unsigned int qe_get_num_of_snums();
unsigned int qe_get_num_of_risc();
unsigned int qe_get_brg_clk();
int qe_setbrg(int brg, unsigned int rate, unsigned int multiplier);
int qe_clock_source(const char* source);
// The QE's register space (mapped by qe_reset), or null before it.
u8 __iomem* qe_space();
ORVEK_C_END

// ---- Microcode ------------------------------------------------------------

struct qe_firmware_info {
    char id[64];
    u32 vtraps[8];
    u64 extended_modes;
};

ORVEK_C_BEGIN
// Checks and loads a microcode image of len bytes: 0 or a negative error.
int qe_upload_firmware(const void* image, size_t len);
qe_firmware_info* qe_get_firmware_info();
ORVEK_C_END

// ---- Parallel I/O ports --------------------------------------------------
// Banks of 32 pins, each a general-purpose line or given to one of up to
// three QE functions.

struct device;
struct device_node;

// One port's registers (32 bytes, big-endian); the 2-bit field of pin n
// sits at bits 31 - 2 x (n mod 16) and 30 - 2 x (n mod 16) of register 1
// (n < 16) or 2.
struct qe_pio_regs {
    u32 cpodr;   // open drain: bit 31 - n
    u32 cpdata;  // level: bit 31 - n
    u32 cpdir1;
    u32 cpdir2;
    u32 cppar1;
    u32 cppar2;
    u8 res[8];
};

constexpr int QE_PIO_DIR_OUT = 1;
constexpr int QE_PIO_DIR_IN = 2;
constexpr int QE_PIO_PAR_GPIO = 0;

ORVEK_C_BEGIN
int par_io_init(device_node* np);
// -1 (logged) when the pins cannot be read from np's "pio-handle" map.
int par_io_of_config(device_node* np);
// 0, or -EINVAL for an unknown port, a pin above 31 or a direction or
// assignment above 3.
int par_io_config_pin(u8 port, u8 pin, int dir, int open_drain, int assignment);
int par_io_data_set(u8 port, u8 pin, u8 val);
void __par_io_config_pin(qe_pio_regs __iomem* par_io, u8 pin, int dir, int open_drain, int assignment);

// A pin of a QE GPIO bank that its driver switches between GPIO use and
// its dedicated function.
struct qe_pin;
qe_pin* qe_pin_request(device* dev, int index);  // or an error pointer
void qe_pin_free(qe_pin* qe_pin);
void qe_pin_set_gpio(qe_pin* qe_pin);
void qe_pin_set_dedicated(qe_pin* qe_pin);
// Registers every "fsl,mpc8323-qe-pario-bank" node as a GPIO chip.
int qe_add_gpiochips();
ORVEK_C_END

// Routes the QUICC Engine's MII management signals to UCC ucc_num
// (numbered from 0): 0 or a negative error.
ORVEK_C_BEGIN
int ucc_set_qe_mux_mii_mng(unsigned int ucc_num);
ORVEK_C_END

}  // namespace orvek
