// The SPI-NOR driver's records: the chip (`spi_nor`), the flash-part rows,
// the manufacturer and fix-up records, the flash parameter record with its
// command slots and erase map, and the functions the driver's files share.
// Locking: every operation on a chip holds `lock` (or, with RWW, the
// reservation `lock` guards); the records are fixed once the scan is done.
#pragma once

#include <orvek/device.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mutex.h>
#include <orvek/spi/spi-mem.h>
#include <orvek/wait.h>

namespace orvek {

// Declared ahead of its definition because the hook and slot types below take spi_nor pointers;
// code that reads its members has to come after the full struct.
struct spi_nor;

// Protocol codes: data lines in bits 0-7, address lines 8-15, instruction
// lines 16-23, bit 24 double transfer rate.
constexpr u32 SNOR_PROTO(u32 inst, u32 addr, u32 data) { return (inst << 16) | (addr << 8) | data; }
// Sits above the three line-count bytes, so SNOR_PROTO_8_8_8_DTR is 0x01080808. A DTR code differs
// from its single-rate twin, so comparing it with SNOR_PROTO_8_8_8 by == gives false.
constexpr u32 SNOR_PROTO_DTR = 1u << 24;
constexpr u32 SNOR_PROTO_1_1_1 = SNOR_PROTO(1, 1, 1);
constexpr u32 SNOR_PROTO_1_1_2 = SNOR_PROTO(1, 1, 2);
constexpr u32 SNOR_PROTO_1_1_4 = SNOR_PROTO(1, 1, 4);
constexpr u32 SNOR_PROTO_1_1_8 = SNOR_PROTO(1, 1, 8);
constexpr u32 SNOR_PROTO_1_2_2 = SNOR_PROTO(1, 2, 2);
constexpr u32 SNOR_PROTO_1_4_4 = SNOR_PROTO(1, 4, 4);
constexpr u32 SNOR_PROTO_1_8_8 = SNOR_PROTO(1, 8, 8);
constexpr u32 SNOR_PROTO_2_2_2 = SNOR_PROTO(2, 2, 2);
constexpr u32 SNOR_PROTO_4_4_4 = SNOR_PROTO(4, 4, 4);
constexpr u32 SNOR_PROTO_8_8_8 = SNOR_PROTO(8, 8, 8);
constexpr u32 SNOR_PROTO_1_1_1_DTR = SNOR_PROTO_1_1_1 | SNOR_PROTO_DTR;
constexpr u32 SNOR_PROTO_1_2_2_DTR = SNOR_PROTO_1_2_2 | SNOR_PROTO_DTR;
constexpr u32 SNOR_PROTO_1_4_4_DTR = SNOR_PROTO_1_4_4 | SNOR_PROTO_DTR;
constexpr u32 SNOR_PROTO_1_8_8_DTR = SNOR_PROTO_1_8_8 | SNOR_PROTO_DTR;
constexpr u32 SNOR_PROTO_8_8_8_DTR = SNOR_PROTO_8_8_8 | SNOR_PROTO_DTR;

// The cast to u8 is what strips the DTR bit: 0x01080808 shifted right by 16 is 0x0108, and the
// cast leaves 8. Without it the line count would come out as 264.
constexpr u8 spi_nor_get_protocol_inst_nbits(u32 p) { return u8(p >> 16); }
constexpr u8 spi_nor_get_protocol_addr_nbits(u32 p) { return u8(p >> 8); }
constexpr u8 spi_nor_get_protocol_data_nbits(u32 p) { return u8(p); }
constexpr bool spi_nor_protocol_is_dtr(u32 p) { return p & SNOR_PROTO_DTR; }
// Width means data lines alone: 1-1-4 and 1-4-4 both give 4, although their address phases differ.
constexpr u8 spi_nor_get_protocol_width(u32 p) { return spi_nor_get_protocol_data_nbits(p); }

// Device flags (`spi_nor`.flags), by bit.
enum : u32 {
    SNOR_F_HAS_SR_TB = 1u << 0,
    SNOR_F_NO_OP_CHIP_ERASE = 1u << 1,
    SNOR_F_BROKEN_RESET = 1u << 2,
    SNOR_F_4B_OPCODES = 1u << 3,
    SNOR_F_HAS_4BAIT = 1u << 4,
    SNOR_F_HAS_LOCK = 1u << 5,
    SNOR_F_HAS_16BIT_SR = 1u << 6,
    SNOR_F_NO_READ_CR = 1u << 7,
    // Selects SR_TB_BIT6 in place of SR_TB_BIT5 for the top/bottom bit. Part rows express the same
    // choice as INFO_TB_SR_BIT6.
    SNOR_F_HAS_SR_TB_BIT6 = 1u << 8,
    SNOR_F_HAS_4BIT_BP = 1u << 9,
    // Selects SR_BP3_BIT6 in place of SR_BP3. It claims the same mask, 0x40, as the top/bottom bit
    // at bit 6, so one chip cannot use both placements.
    SNOR_F_HAS_SR_BP3_BIT6 = 1u << 10,
    SNOR_F_IO_MODE_EN_VOLATILE = 1u << 11,
    SNOR_F_SOFT_RESET = 1u << 12,
    SNOR_F_SWP_IS_VOLATILE = 1u << 13,
    SNOR_F_RWW = 1u << 14,
    SNOR_F_ECC = 1u << 15,
    SNOR_F_NO_WP = 1u << 16,
};

// Capability bits (`hwcaps`).
enum : u32 {
    // Bit numbers matter beyond this word: the 8D-8D-8D read is bit 15 and its settings live in
    // reads[15]. Moving a bit means moving its slot as well.
    SNOR_HWCAPS_READ = 1u << 0,
    SNOR_HWCAPS_READ_FAST = 1u << 1,
    SNOR_HWCAPS_READ_1_1_1_DTR = 1u << 2,
    SNOR_HWCAPS_READ_1_1_2 = 1u << 3,
    SNOR_HWCAPS_READ_1_2_2 = 1u << 4,
    SNOR_HWCAPS_READ_2_2_2 = 1u << 5,
    SNOR_HWCAPS_READ_1_2_2_DTR = 1u << 6,
    SNOR_HWCAPS_READ_1_1_4 = 1u << 7,
    SNOR_HWCAPS_READ_1_4_4 = 1u << 8,
    SNOR_HWCAPS_READ_4_4_4 = 1u << 9,
    SNOR_HWCAPS_READ_1_4_4_DTR = 1u << 10,
    SNOR_HWCAPS_READ_1_1_8 = 1u << 11,
    SNOR_HWCAPS_READ_1_8_8 = 1u << 12,
    SNOR_HWCAPS_READ_8_8_8 = 1u << 13,
    SNOR_HWCAPS_READ_1_8_8_DTR = 1u << 14,
    SNOR_HWCAPS_READ_8_8_8_DTR = 1u << 15,
    SNOR_HWCAPS_READ_MASK = 0xffffu,
    // Program bits start at 16 so that one word carries both directions and the masks split it.
    // For 0x00020080, the read mask leaves 0x80 (1-1-4 read) and the program mask leaves 0x20000
    // (1-1-4 program).
    SNOR_HWCAPS_PP = 1u << 16,
    SNOR_HWCAPS_PP_1_1_4 = 1u << 17,
    SNOR_HWCAPS_PP_1_4_4 = 1u << 18,
    SNOR_HWCAPS_PP_4_4_4 = 1u << 19,
    SNOR_HWCAPS_PP_1_1_8 = 1u << 20,
    SNOR_HWCAPS_PP_1_8_8 = 1u << 21,
    SNOR_HWCAPS_PP_8_8_8 = 1u << 22,
    SNOR_HWCAPS_PP_8_8_8_DTR = 1u << 23,
    SNOR_HWCAPS_PP_MASK = 0xff0000u,
    // Bits 5, 9, 13, 19 and 22: the 2-2-2, 4-4-4 and 8-8-8 reads and the 4-4-4 and 8-8-8 programs,
    // where the instruction also uses several lines. It is a literal, so it must be recomputed by
    // hand if a capability bit moves.
    SNOR_HWCAPS_X_X_X = 0x00482220u,
    // The bits of SNOR_HWCAPS_X_X_X plus bits 15 and 23, the two 8D-8D-8D capabilities: 0x00482220
    // | 0x00808000 = 0x00c8a220.
    SNOR_HWCAPS_X_X_X_DTR = 0x00c8a220u,
    SNOR_HWCAPS_ALL = 0x00ffffffu,
};

enum : u8 {
    // The two command counts equal the number of bits in the read and program masks, 16 and 8, and
    // size the reads and page_programs arrays.
    SNOR_CMD_READ_NUM = 16,
    SNOR_CMD_PP_NUM = 8,
    // Tied to SNOR_ERASE_TYPE_MASK, which gives each erase type one bit in a region's offset. A
    // fifth type would run into SNOR_LAST_REGION at bit 4.
    SNOR_ERASE_TYPE_MAX = 4,
};

// Opcodes.
enum : u8 {
    // A byte can carry several names because its effect depends on the chip: 0x50 is both CLFSR
    // and XSE, 0x82 both CLPEF and XPP, 0xd7 both BE_4K_PMC and XRDSR. Such a pair cannot be two
    // case labels of one switch.
    SPINOR_OP_WRDI = 0x04,
    SPINOR_OP_WREN = 0x06,
    SPINOR_OP_RDSR = 0x05,
    SPINOR_OP_WRSR = 0x01,
    SPINOR_OP_RDSR2 = 0x3f,
    SPINOR_OP_WRSR2 = 0x3e,
    SPINOR_OP_READ = 0x03,
    SPINOR_OP_READ_FAST = 0x0b,
    SPINOR_OP_READ_1_1_2 = 0x3b,
    SPINOR_OP_READ_1_1_4 = 0x6b,
    SPINOR_OP_READ_1_1_8 = 0x8b,
    SPINOR_OP_PP = 0x02,
    SPINOR_OP_PP_1_1_4 = 0x32,
    SPINOR_OP_BE_4K = 0x20,
    SPINOR_OP_BE_4K_PMC = 0xd7,
    SPINOR_OP_CHIP_ERASE = 0xc7,
    SPINOR_OP_SE = 0xd8,
    SPINOR_OP_RDID = 0x9f,
    SPINOR_OP_RDSFDP = 0x5a,
    SPINOR_OP_RDCR = 0x35,
    SPINOR_OP_SRSTEN = 0x66,
    SPINOR_OP_SRST = 0x99,
    SPINOR_OP_GBULK = 0x98,
    SPINOR_OP_EN4B = 0xb7,
    SPINOR_OP_EX4B = 0xe9,
    SPINOR_OP_BRWR = 0x17,
    SPINOR_OP_WREAR = 0xc5,
    SPINOR_OP_RDFSR = 0x70,
    SPINOR_OP_CLFSR = 0x50,
    SPINOR_OP_CLSR = 0x30,
    SPINOR_OP_CLPEF = 0x82,
    SPINOR_OP_AAI_WP = 0xad,
    SPINOR_OP_BP = 0x02,
    SPINOR_OP_RSECR = 0x48,
    SPINOR_OP_PSECR = 0x42,
    SPINOR_OP_ESECR = 0x44,
    SPINOR_OP_XRDSR = 0xd7,
    SPINOR_OP_XSE = 0x50,
    SPINOR_OP_XPP = 0x82,
};

// Status register 1 and 2 bits.
enum : u8 {
    SR_WIP = 0x01,
    SR_WEL = 0x02,
    SR_BP0 = 0x04,
    SR_BP1 = 0x08,
    SR_BP2 = 0x10,
    // Bit 5 is either the fourth block-protect bit or the top/bottom bit, and bit 6 may be either
    // of these or quad enable. The value read does not tell which; the device flags and the chosen
    // quad-enable method do.
    SR_BP3 = 0x20,
    SR_TB_BIT5 = 0x20,
    SR_BP3_BIT6 = 0x40,
    SR_TB_BIT6 = 0x40,
    SR_SRWD = 0x80,
    SR1_QUAD_EN_BIT6 = 0x40,
    // The SR2_ masks belong to the second status register. SR2_LB1 has the same value as SR_BP1,
    // 0x08, so a mask used on the wrong register tests an unrelated bit without any compile error.
    SR2_QUAD_EN_BIT1 = 0x02,
    SR2_LB1 = 0x08,
    SR2_QUAD_EN_BIT7 = 0x80,
};

// `flash_info`.flags.
enum : u16 {
    // Numbered independently of the device flags: INFO_HAS_LOCK is bit 0 but SNOR_F_HAS_LOCK is
    // bit 5. A row's flags therefore need translating one by one and cannot be copied into
    // spi_nor.flags.
    INFO_HAS_LOCK = 1u << 0,
    INFO_HAS_TB = 1u << 1,
    INFO_TB_SR_BIT6 = 1u << 2,
    INFO_4BIT_BP = 1u << 3,
    INFO_BP3_SR_BIT6 = 1u << 4,
    INFO_SWP_IS_VOLATILE = 1u << 5,
    INFO_NO_ERASE = 1u << 6,
    INFO_NO_CHIP_ERASE = 1u << 7,
    INFO_NO_FR = 1u << 8,
    INFO_QUAD_PP = 1u << 9,
    INFO_RWW = 1u << 10,
};

// `flash_info`.no_sfdp_flags.
enum : u8 {
    // Bit 2 is the one value still free in this u8 field.
    SPI_NOR_SKIP_SFDP = 1u << 0,
    SECT_4K = 1u << 1,
    DUAL_READ = 1u << 3,
    QUAD_READ = 1u << 4,
    OCTAL_READ = 1u << 5,
    OCTAL_DTR_READ = 1u << 6,
    OCTAL_DTR_PP = 1u << 7,
};

// `flash_info`.fixup_flags and the vendor bits.
enum : u8 {
    // The FIXUP_ values and the vendor bits overlap because they go into different fields,
    // fixup_flags and mfr_flags. USE_FSR, USE_CLSR and SST_WRITE are also all bit 0, so a vendor
    // bit has meaning only together with the row's manufacturer and belongs in that vendor's own
    // hooks.
    FIXUP_4B_OPCODES = 1u << 0,
    FIXUP_IO_MODE_EN_VOLATILE = 1u << 1,
    USE_FSR = 1u << 0,
    USE_CLSR = 1u << 0,
    USE_CLPEF = 1u << 1,
    SST_WRITE = 1u << 0,
};

// Kinds of second command byte for 8D-8D-8D, where an instruction takes two bytes: none, the
// opcode again, or its bitwise inverse. For opcode 0xfd, repeat gives 0xfd and invert gives 0x02.
enum : u32 {
    SPI_NOR_EXT_NONE = 0,
    SPI_NOR_EXT_REPEAT = 1,
    SPI_NOR_EXT_INVERT = 2,
};

constexpr u32 SPI_NOR_MAX_ID_LEN = 6;
constexpr u32 SPI_NOR_SRST_SLEEP_MIN = 200;
constexpr u32 SPI_NOR_SRST_SLEEP_MAX = 400;
constexpr unsigned long SPI_NOR_DEFAULT_TIMEOUT_TICKS = 4000;
// The ASCII bytes S, F, D, P (0x53, 0x46, 0x44, 0x50) read as a little-endian word.
constexpr u32 SFDP_SIGNATURE = 0x50444653;

// Mode and wait counts are in clocks, not bytes. The member order is relied on by
// spi_nor_set_read_settings, which fills the struct by position.
struct spi_nor_read_command {
    u8 num_mode_clocks;
    u8 num_wait_states;
    u8 opcode;
    u32 proto;
};

struct spi_nor_pp_command {
    u8 opcode;
    u32 proto;
};

// A size of zero marks an unused slot, whatever the other members hold. The shift and mask are
// derived from size, so set them through spi_nor_set_erase_type instead of assigning size alone.
struct spi_nor_erase_type {
    u32 size;
    u32 size_shift;
    u32 size_mask;
    u8 opcode;
    u8 idx;
};

// Region flags in the low bits of `offset`.
constexpr u64 SNOR_ERASE_TYPE_MASK = 0xf;
// Ends the region array, which carries no count; spi_nor_region_next stops on it. An array without
// this flag on its last entry would be walked past its end.
constexpr u64 SNOR_LAST_REGION = 1u << 4;
constexpr u64 SNOR_OVERLAID_REGION = 1u << 5;
// Covers the four erase-type bits and both region flags. Region starts must be multiples of 64, or
// their low bits would be taken for flags.
constexpr u64 SNOR_ERASE_FLAGS_MASK = 0x3f;

// The offset packs start and flags together. With offset 0x10013 and size 0x10000, the region
// starts at 0x10000, allows erase types 0 and 1, is the last one and ends at 0x20000.
struct spi_nor_erase_region {
    u64 offset;
    u64 size;
};

// A non-zero uniform_erase_type marks the map as uniform. The map has room for one region inside
// itself; if regions points there, a plain copy of the struct still points into the original.
struct spi_nor_erase_map {
    spi_nor_erase_region* regions;
    spi_nor_erase_region uniform_region;
    spi_nor_erase_type erase_type[SNOR_ERASE_TYPE_MAX];
    u8 uniform_erase_type;
};

struct spi_nor_erase_command {
    list_head list;
    u32 count;
    u32 size;
    u8 opcode;
};

struct spi_nor_otp_organization {
    u32 len;
    u64 base;
    u64 offset;
    u32 n_regions;
};

// Locking calls take a region number while erase takes an address. Both are integers that convert
// silently, so a swapped argument compiles and acts on the wrong place.
struct spi_nor_otp_ops {
    int (*read)(spi_nor* nor, loff_t addr, size_t len, u8* buf);
    int (*write)(spi_nor* nor, loff_t addr, size_t len, const u8* buf);
    int (*lock)(spi_nor* nor, unsigned region);
    int (*erase)(spi_nor* nor, loff_t addr);
    int (*is_locked)(spi_nor* nor, unsigned region);
};

struct spi_nor_otp {
    const spi_nor_otp_organization* org;
    const spi_nor_otp_ops* ops;
};

struct spi_nor_locking_ops {
    int (*lock)(spi_nor* nor, loff_t ofs, u64 len);
    int (*unlock)(spi_nor* nor, loff_t ofs, u64 len);
    int (*is_locked)(spi_nor* nor, loff_t ofs, u64 len);
};

struct sfdp_parameter_header;

// The records are built with designated initializers, so a hook that is not named is null and has
// to be tested before the call. Hooks returning int can report failure; the void ones cannot.
struct spi_nor_fixups {
    void (*default_init)(spi_nor* nor);
    int (*post_bfpt)(spi_nor* nor, const sfdp_parameter_header* bfpt_header, const u32* bfpt);
    void (*smpt_read_dummy)(const spi_nor* nor, u8* read_dummy);
    void (*smpt_map_id)(const spi_nor* nor, u8* map_id);
    int (*post_sfdp)(spi_nor* nor);
    int (*late_init)(spi_nor* nor);
};

struct flash_info {
    const char* name;
    u8 id[SPI_NOR_MAX_ID_LEN];
    // Needed beside the fixed six-byte array, since zero padding cannot be told from an ID byte
    // that is zero.
    u8 id_len;
    u32 sector_size;
    u16 n_sectors;
    u16 page_size;
    u8 n_banks;
    u8 addr_nbytes;
    bool parse_sfdp;
    u16 flags;
    u8 no_sfdp_flags;
    u8 fixup_flags;
    u8 mfr_flags;
    spi_nor_otp_organization otp_org;
    const spi_nor_fixups* fixups;
};

// The row count is stored because parts is a bare pointer and the array has no end marker visible
// through it.
struct spi_nor_manufacturer {
    const char* name;
    const flash_info* parts;
    u32 nparts;
    const spi_nor_fixups* fixups;
};

// What the chip can do and how to do it, as opposed to the working choices kept in spi_nor. Fix-up
// hooks overwrite single members, so the order in which they run decides which value stays.
struct spi_nor_flash_parameter {
    u64 bank_size;
    u64 size;
    u32 writesize;
    u32 page_size;
    u8 addr_nbytes;
    u8 addr_mode_nbytes;
    // These two shape a status read in 8D-8D-8D, where a chip may want dummy and address bytes
    // that a single-line read does not have.
    u8 rdsr_dummy;
    u8 rdsr_addr_nbytes;
    u8 n_dice;
    u32* vreg_offset;
    u32 hwcaps;
    spi_nor_read_command reads[SNOR_CMD_READ_NUM];
    spi_nor_pp_command page_programs[SNOR_CMD_PP_NUM];
    spi_nor_erase_map erase_map;
    spi_nor_otp otp;
    int (*set_octal_dtr)(spi_nor* nor, bool enable);
    // Null where no quad switch is to be made, as the Micron hooks set it. Test it before calling.
    int (*quad_enable)(spi_nor* nor);
    int (*set_4byte_addr_mode)(spi_nor* nor, bool enable);
    u32 (*convert_addr)(spi_nor* nor, u32 addr);
    int (*setup)(spi_nor* nor, u32 hwcaps);
    // Returns a negative error, 0 while the chip is busy, or a positive value once it is ready. A
    // poller must check for errors before treating the result as a truth value.
    int (*ready)(spi_nor* nor);
    const spi_nor_locking_ops* locking_ops;
    void* priv;
};

// The alternative to spi-mem: code that sends a command goes through these when spimem is null.
// The data calls return a byte count or a negative error, so their result must stay signed.
struct spi_nor_controller_ops {
    int (*prepare)(spi_nor* nor);
    void (*unprepare)(spi_nor* nor);
    int (*read_reg)(spi_nor* nor, u8 opcode, u8* buf, size_t len);
    int (*write_reg)(spi_nor* nor, u8 opcode, const u8* buf, size_t len);
    ssize_t (*read)(spi_nor* nor, loff_t from, size_t len, u8* buf);
    ssize_t (*write)(spi_nor* nor, loff_t to, size_t len, const u8* buf);
    int (*erase)(spi_nor* nor, loff_t offs);
};

struct sfdp {
    // Counts 4-byte units; multiply by four for the size in bytes.
    u32 num_dwords;
    u32* dwords;
};

struct spi_nor {
    mtd_device mtd;  // first: the hooks recover the chip from it
    struct mutex lock;
    // With RWW the reservation recorded here stands in for holding the lock through the whole
    // operation. Change these fields under the lock, and wake the waiters after releasing a claim.
    struct {
        waitqueue_head wait;
        bool ongoing_io;
        bool ongoing_rd;
        bool ongoing_pe;
        u32 used_banks;
    } rww;  // guarded by lock
    device* dev;
    // Null when the chip is driven through controller_ops, so test it before building a
    // spi_mem_op.
    spi_mem* spimem;
    // One scratch buffer shared by the register helpers. Its contents last only until the next
    // helper that uses it, so copy a value out before calling on.
    u8* bouncebuf;
    u32 bouncebuf_size;
    u8* id;
    const flash_info* info;
    const spi_nor_manufacturer* manufacturer;
    u8 addr_nbytes;
    u8 erase_opcode;
    u8 read_opcode;
    u8 read_dummy;
    u8 program_opcode;
    u32 read_proto;
    u32 write_proto;
    // Protocol for register commands, separate from the read and write protocols because a chip
    // can read data in 1-4-4 while its registers still answer in 1-1-1.
    u32 reg_proto;
    bool sst_write_second;
    u32 flags;
    u32 cmd_ext_type;
    ::orvek::sfdp* sfdp;
    dentry* debugfs_root;
    const spi_nor_controller_ops* controller_ops;
    spi_nor_flash_parameter* params;
    struct {
        spi_mem_dirmap_desc* rdesc;
        spi_mem_dirmap_desc* wdesc;
    } dirmap;
    void* priv;
};

// Optional platform data of an SPI device without a device tree.
struct flash_platform_data {
    const char* name;
    const mtd_partition* parts;
    unsigned nr_parts;
    const char* type;
};

// A partition is first resolved to its master device, because only the master is embedded in a
// spi_nor. Casting a partition's own mtd_device would yield a bogus chip pointer.
inline spi_nor* mtd_to_spi_nor(mtd_device* mtd) { return reinterpret_cast<spi_nor*>(mtd_get_master(mtd)); }

// Expects a power of two, or zero for an absent type. For 4096 it stores shift 12 and mask 0xfff;
// for 0x3000 it would also store 12 and 0xfff, which no longer describe the size.
inline void spi_nor_set_erase_type(spi_nor_erase_type* erase, u32 size, u8 opcode)
{
    erase->size = size;
    erase->opcode = opcode;
    // The count of trailing zeros is undefined for zero, hence the test. An absent type ends up
    // with shift 0 and mask 0.
    erase->size_shift = size ? u32(__builtin_ctz(size)) : 0;
    erase->size_mask = (1u << erase->size_shift) - 1;
}

// Clears the size alone: zero is the mark of an absent type, and the stale opcode, shift and mask
// then carry no meaning.
inline void spi_nor_mask_erase_type(spi_nor_erase_type* erase) { erase->size = 0; }
inline bool spi_nor_has_uniform_erase(const spi_nor* nor) { return nor->params->erase_map.uniform_erase_type != 0; }
inline bool spi_nor_region_is_last(const spi_nor_erase_region* r) { return r->offset & SNOR_LAST_REGION; }
// The flags must be stripped before adding, or the end would be off by up to 63. The result is
// exclusive, the first address after the region.
inline u64 spi_nor_region_end(const spi_nor_erase_region* r) { return (r->offset & ~SNOR_ERASE_FLAGS_MASK) + r->size; }
// Returns null after the flagged last region, so a loop can run until null without knowing the
// number of regions.
inline spi_nor_erase_region* spi_nor_region_next(spi_nor_erase_region* r)
{
    return spi_nor_region_is_last(r) ? nullptr : r + 1;
}

inline void spi_nor_set_read_settings(spi_nor_read_command* read, u8 mode_clocks, u8 wait_states, u8 opcode, u32 proto)
{
    *read = {mode_clocks, wait_states, opcode, proto};
}

inline void spi_nor_set_pp_settings(spi_nor_pp_command* pp, u8 opcode, u32 proto) { *pp = {opcode, proto}; }

// ---- core.cpp ----------------------------------------------------------------
extern const flash_info spi_nor_generic_flash;
int spi_nor_hwcaps_read2cmd(u32 hwcaps);
int spi_nor_hwcaps_pp2cmd(u32 hwcaps);
void spi_nor_init_uniform_erase_map(spi_nor_erase_map* map, u8 erase_mask, u64 flash_size);
int spi_nor_init(spi_nor* nor);
ORVEK_C_BEGIN
int spi_nor_scan(spi_nor* nor, const char* name, const u32* hwcaps);
void spi_nor_restore(spi_nor* nor);
ORVEK_C_END

// ---- cmds.cpp: commands and registers ----------------------------------------
// A single-line operation: opcode, naddr address bytes of addr, ndummy dummy
// bytes and nbytes of data in buf (direction dir); the caller prepares it for
// its protocol.
spi_mem_op spi_nor_make_op(u8 opcode, u8 naddr, u64 addr, u8 ndummy, spi_mem_data_dir dir, unsigned nbytes,
                           void* buf);
// Call between spi_nor_make_op and spi_mem_exec_op: a fresh operation is single-line, and this
// applies the line counts and rate of proto. Helpers that take both an op and a proto expect it
// unprepared.
void spi_nor_spimem_setup_op(const spi_nor* nor, spi_mem_op* op, u32 proto);
bool spi_nor_spimem_bounce(spi_nor* nor, spi_mem_op* op);
ssize_t spi_nor_read_data(spi_nor* nor, loff_t from, size_t len, u8* buf);
ssize_t spi_nor_write_data(spi_nor* nor, loff_t to, size_t len, const u8* buf);
int spi_nor_read_sr(spi_nor* nor, u8* sr);
// A status-type register (RDSR, flag status) with the 8D-8D-8D address and
// dummy bytes of a status read.
int spi_nor_read_status_reg(spi_nor* nor, u8 opcode, u8* buf);
// Reads the ID in proto and compares it with the row's: 0 or -EINVAL.
int spi_nor_check_id(spi_nor* nor, u8 naddr, u8 ndummy, u32 proto);
int spi_nor_read_cr(spi_nor* nor, u8* cr);
int spi_nor_read_sr2(spi_nor* nor, u8* sr2);
int spi_nor_write_sr(spi_nor* nor, const u8* sr, size_t len);
int spi_nor_write_sr_and_check(spi_nor* nor, u8 sr1);
int spi_nor_write_16bit_cr_and_check(spi_nor* nor, u8 cr);
int spi_nor_write_sr1_and_check(spi_nor* nor, u8 sr1);
int spi_nor_write_enable(spi_nor* nor);
int spi_nor_write_disable(spi_nor* nor);
int spi_nor_sr1_bit6_quad_enable(spi_nor* nor);
int spi_nor_sr2_bit1_quad_enable(spi_nor* nor);
int spi_nor_sr2_bit7_quad_enable(spi_nor* nor);
int spi_nor_set_4byte_addr_mode_en4b_ex4b(spi_nor* nor, bool enable);
int spi_nor_set_4byte_addr_mode_wren_en4b_ex4b(spi_nor* nor, bool enable);
int spi_nor_set_4byte_addr_mode_brwr(spi_nor* nor, bool enable);
int spi_nor_set_4byte_addr_mode(spi_nor* nor, bool enable);
// Negative on error, otherwise non-zero when ready. The Micron ready method builds on this answer.
int spi_nor_sr_ready(spi_nor* nor);
int spi_nor_wait_till_ready_with_timeout(spi_nor* nor, unsigned long timeout_jiffies);
int spi_nor_wait_till_ready(spi_nor* nor);
int spi_nor_read_id(spi_nor* nor, u8 naddr, u8 ndummy, u8* id, u32 proto);
int spi_nor_read_any_reg(spi_nor* nor, spi_mem_op* op, u32 proto);
int spi_nor_write_any_volatile_reg(spi_nor* nor, spi_mem_op* op, u32 proto);
int spi_nor_global_block_unlock(spi_nor* nor);
int spi_nor_erase_sector(spi_nor* nor, u32 addr);
int spi_nor_erase_chip(spi_nor* nor);
void spi_nor_soft_reset(spi_nor* nor);
// For chips without spimem. A command with no data passes a null buffer and length 0.
int spi_nor_controller_ops_read_reg(spi_nor* nor, u8 opcode, u8* buf, size_t len);
int spi_nor_controller_ops_write_reg(spi_nor* nor, u8 opcode, const u8* buf, size_t len);
int spi_nor_send_cmd(spi_nor* nor, u8 opcode);
u8 spi_nor_convert_3to4_read(u8 opcode);
u8 spi_nor_convert_3to4_program(u8 opcode);
u8 spi_nor_convert_3to4_erase(u8 opcode);

// ---- rw.cpp: read, write, erase and their locking ----------------------------
int spi_nor_prep_and_lock(spi_nor* nor);
void spi_nor_unlock_and_unprep(spi_nor* nor);
// Takes the range so that it can claim just the part of the chip involved; pass the same start and
// len to the matching unlock.
int spi_nor_prep_and_lock_pe(spi_nor* nor, loff_t start, size_t len);
void spi_nor_unlock_and_unprep_pe(spi_nor* nor, loff_t start, size_t len);
int spi_nor_lock_device(spi_nor* nor);
void spi_nor_unlock_device(spi_nor* nor);
bool spi_nor_use_parallel_locking(const spi_nor* nor);
int spi_nor_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
int spi_nor_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int spi_nor_erase(mtd_device* mtd, erase_info* instr);

// ---- sfdp.cpp ----------------------------------------------------------------
struct sfdp_parameter_header {
    // The two halves of the ID lie at opposite ends of the header, bytes 0 and 7, so it cannot be
    // read as one 16-bit field.
    u8 id_lsb;
    u8 minor;
    u8 major;
    u8 length;  // in DWORDs
    u8 parameter_table_pointer[3];
    u8 id_msb;
};
// The struct mirrors the bytes read from the chip, so its size must not change. With u8 members
// throughout it has no padding and no byte-order dependence.
static_assert(sizeof(sfdp_parameter_header) == 8);

// Joins the split ID: msb 0xff and lsb 0x00 give 0xff00, the ID of the basic flash parameter
// table.
constexpr u32 SFDP_PARAM_HEADER_ID(const sfdp_parameter_header* p) { return u32(p->id_msb) << 8 | p->id_lsb; }
constexpr u32 SFDP_PARAM_HEADER_PTP(const sfdp_parameter_header* p)
{
    // A 24-bit little-endian byte address: bytes 0x30, 0x01, 0x00 give 0x000130. Widening to u32
    // comes before the shifts.
    return u32(p->parameter_table_pointer[2]) << 16 | u32(p->parameter_table_pointer[1]) << 8 |
           p->parameter_table_pointer[0];
}

int spi_nor_parse_sfdp(spi_nor* nor);
int spi_nor_check_sfdp_signature(spi_nor* nor);
int spi_nor_read_sfdp(spi_nor* nor, u32 addr, size_t len, void* buf);
int spi_nor_read_sfdp_dma_unsafe(spi_nor* nor, u32 addr, size_t len, void* buf);
// Orders two erase types by size, an absent (zero-size) type first.
int spi_nor_map_cmp_erase_type(const void* l, const void* r);
// Region masks name erase types by array position, so reordering the types changes what a mask bit
// selects. Masks have to be remapped along with the sort.
void spi_nor_regions_sort_erase_types(spi_nor_erase_map* map);
u8 spi_nor_sort_erase_mask(const spi_nor_erase_map* map, u8 erase_mask);

// ---- swp.cpp, otp.cpp, nor_sysfs.cpp, nor_debugfs.cpp --------------------------------
void spi_nor_init_default_locking_ops(spi_nor* nor);
void spi_nor_set_mtd_locking_ops(spi_nor* nor);
void spi_nor_try_unlock_all(spi_nor* nor);
u64 spi_nor_get_min_prot_length_sr(const spi_nor* nor);
void spi_nor_set_mtd_otp_ops(spi_nor* nor);
int spi_nor_otp_read_secr(spi_nor* nor, loff_t addr, size_t len, u8* buf);
int spi_nor_otp_write_secr(spi_nor* nor, loff_t addr, size_t len, const u8* buf);
int spi_nor_otp_lock_sr2(spi_nor* nor, unsigned region);
int spi_nor_otp_erase_secr(spi_nor* nor, loff_t addr);
int spi_nor_otp_is_locked_sr2(spi_nor* nor, unsigned region);
extern const attribute_group* spi_nor_sysfs_groups[];
void spi_nor_debugfs_register(spi_nor* nor);
const char* spi_nor_protocol_name(u32 proto);

// ---- the manufacturers (manufacturers.cpp and the vendor files) ---------------
extern const spi_nor_manufacturer* const spi_nor_manufacturers[];
extern const u32 spi_nor_manufacturers_count;
// SPI_NOR_VENDOR(st) declares spi_nor_st, spi_nor_st_parts and spi_nor_st_nparts. The extern
// matters: a namespace-scope const is otherwise local to its file in C++, so the vendor files must
// include this header before defining them. The count is separate because the array's bound is not
// visible here.
#define SPI_NOR_VENDOR(v)                                                          \
    extern const spi_nor_manufacturer spi_nor_##v;                                 \
    extern const flash_info spi_nor_##v##_parts[];                                 \
    extern const u32 spi_nor_##v##_nparts
SPI_NOR_VENDOR(atmel);
SPI_NOR_VENDOR(catalyst);
SPI_NOR_VENDOR(eon);
SPI_NOR_VENDOR(esmt);
SPI_NOR_VENDOR(everspin);
SPI_NOR_VENDOR(fujitsu);
SPI_NOR_VENDOR(gigadevice);
SPI_NOR_VENDOR(intel);
SPI_NOR_VENDOR(issi);
SPI_NOR_VENDOR(macronix);
SPI_NOR_VENDOR(micron);
SPI_NOR_VENDOR(st);
SPI_NOR_VENDOR(spansion);
SPI_NOR_VENDOR(sst);
SPI_NOR_VENDOR(winbond);
SPI_NOR_VENDOR(xilinx);
SPI_NOR_VENDOR(xmc);
SPI_NOR_VENDOR(xtx);
#undef SPI_NOR_VENDOR

// Fix-up records named by the part rows.
extern const spi_nor_fixups at25fs_nor_fixups, atmel_nor_global_protection_fixups, gd25q256_fixups,
    is25lp256_fixups, pm25lv_nor_fixups, mx25l25635_fixups, mt35xu512aba_fixups, s25fs_s_nor_fixups,
    s25hx_t_fixups, s28hx_t_fixups, s25fs256t_fixups, sst26vf_nor_fixups, w25q256_fixups;
extern const spi_nor_fixups issi_fixups, macronix_nor_fixups, micron_st_nor_fixups, spansion_nor_fixups,
    sst_nor_fixups, winbond_nor_fixups, xilinx_nor_fixups;

}  // namespace orvek
