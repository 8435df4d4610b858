// Raw (parallel-bus) NAND chips: the chip record that begins with the
// generic NAND device, the NAND operations built as instruction programs for
// a controller's exec_op (or run through the legacy hooks), the ECC control
// record and its page methods, and the MTD hooks.
//
// Locking: every MTD hook that touches the chip takes the chip's `lock`, then
// its controller's `lock` (nand_get_device); suspend, resume and shutdown
// take the chip lock alone; the panic write takes none. The NAND operations
// and page methods expect the caller to hold both.
#pragma once

#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/mtd/nand.h>
#include <orvek/mutex.h>
#include <orvek/wait.h>

namespace orvek {

struct nand_chip;
struct gpio_desc;
struct onfi_params;

// ---- Chip options ---------------------------------------------------------
constexpr u32 NAND_OPT_BUS16 = 0x2;
constexpr u32 NAND_OPT_CACHE_PROG = 0x8;
constexpr u32 NAND_OPT_READY_ON_READ = 0x100;
constexpr u32 NAND_OPT_NO_SUBPAGE_PROG = 0x200;
constexpr u32 NAND_OPT_IGNORE_WP = 0x400;
constexpr u32 NAND_OPT_READ_ONLY = 0x800;
constexpr u32 NAND_OPT_SUBPAGE_READ = 0x1000;
constexpr u32 NAND_OPT_SCRAMBLE = 0x2000;
constexpr u32 NAND_OPT_3_ROW_CYCLES = 0x4000;
constexpr u32 NAND_OPT_NO_BBT_SCAN = 0x10000;
constexpr u32 NAND_OPT_QUIET_NODEV = 0x40000;
constexpr u32 NAND_OPT_AUTO_BUSWIDTH = 0x80000;
constexpr u32 NAND_OPT_DMA_BUFFERS = 0x100000;
constexpr u32 NAND_OPT_WAIT_TCCS = 0x200000;
constexpr u32 NAND_OPT_BOOT_MEDIUM = 0x400000;
constexpr u32 NAND_OPT_FIXED_TIMINGS = 0x800000;
constexpr u32 NAND_OPT_BBM_PAGE0 = 0x1000000;
constexpr u32 NAND_OPT_BBM_PAGE1 = 0x2000000;
constexpr u32 NAND_OPT_BBM_LASTPAGE = 0x4000000;
constexpr u32 NAND_OPT_NO_BBM = 0x8000000;

// ---- Commands and status --------------------------------------------------
constexpr int NAND_CMD_READ0 = 0x00;
constexpr int NAND_CMD_READ1 = 0x01;
constexpr int NAND_CMD_RNDOUT = 0x05;
constexpr int NAND_CMD_PAGEPROG = 0x10;
constexpr int NAND_CMD_CACHEDPROG = 0x15;
constexpr int NAND_CMD_READSTART = 0x30;
constexpr int NAND_CMD_READCACHESEQ = 0x31;
constexpr int NAND_CMD_READCACHEEND = 0x3f;
constexpr int NAND_CMD_READOOB = 0x50;
constexpr int NAND_CMD_ERASE1 = 0x60;
constexpr int NAND_CMD_STATUS = 0x70;
constexpr int NAND_CMD_SEQIN = 0x80;
constexpr int NAND_CMD_RNDIN = 0x85;
constexpr int NAND_CMD_READID = 0x90;
constexpr int NAND_CMD_ERASE2 = 0xd0;
constexpr int NAND_CMD_RNDOUTSTART = 0xe0;
constexpr int NAND_CMD_PARAM = 0xec;
constexpr int NAND_CMD_GET_FEATURES = 0xee;
constexpr int NAND_CMD_SET_FEATURES = 0xef;
constexpr int NAND_CMD_RESET = 0xff;
constexpr int NAND_CMD_NONE = -1;

constexpr u8 NAND_STATUS_FAIL = 0x01;
constexpr u8 NAND_STATUS_READY = 0x40;
constexpr u8 NAND_STATUS_WP = 0x80;

constexpr int ONFI_FEATURE_ADDR_TIMING_MODE = 0x01;
constexpr int ONFI_SUBFEATURE_PARAM_LEN = 4;
constexpr u8 ONFI_DATA_INTERFACE_NVDDR = 0x10;

// Legacy control lines (cmd_ctrl).
constexpr unsigned NAND_NCE = 0x01;
constexpr unsigned NAND_CLE = 0x02;
constexpr unsigned NAND_ALE = 0x04;
constexpr unsigned NAND_CTRL_CLE = NAND_NCE | NAND_CLE;
constexpr unsigned NAND_CTRL_ALE = NAND_NCE | NAND_ALE;
constexpr unsigned NAND_CTRL_CHANGE = 0x80;

// hwctl modes.
constexpr int NAND_ECC_READ = 0;
constexpr int NAND_ECC_WRITE = 1;
constexpr int NAND_ECC_READSYN = 2;

// nand_ecc_ctrl options.
constexpr u32 NAND_ECC_GENERIC_ERASED_CHECK = 0x1;
constexpr u32 NAND_ECC_SOFT_HAMMING_SM_ORDER = 0x4;

// ---- Interface timings (picoseconds) --------------------------------------
struct nand_sdr_timings {
    u64 tBERS_max;
    u32 tCCS_min;
    u64 tPROG_max;
    u64 tR_max;
    u32 tALH_min, tADL_min, tALS_min, tAR_min, tCEA_max, tCEH_min, tCH_min, tCHZ_max, tCLH_min, tCLR_min,
        tCLS_min, tCOH_min, tCS_min, tDH_min, tDS_min, tFEAT_max, tIR_min, tITC_max, tRC_min, tREA_max,
        tREH_min, tRHOH_min, tRHW_min, tRHZ_max, tRLOH_min, tRP_min, tRR_min;
    u64 tRST_max;
    u32 tWB_max, tWC_min, tWH_min, tWHR_min, tWP_min, tWW_min;
};

struct nand_nvddr_timings {
    u64 tBERS_max;
    u32 tCCS_min;
    u64 tPROG_max;
    u64 tR_max;
    u32 tAC_min, tAC_max, tADL_min, tCAD_min, tCAH_min, tCALH_min, tCALS_min, tCAS_min, tCEH_min, tCH_min,
        tCK_min, tCS_min, tDH_min, tDQSCK_min, tDQSCK_max, tDQSD_min, tDQSD_max, tDQSHZ_max, tDQSQ_max,
        tDS_min, tDSC_min, tFEAT_max, tITC_max, tQHS_max, tRHW_min, tRR_min, tRST_max, tWB_max, tWHR_min,
        tWRCK_min, tWW_min;
};

enum : u32 { NAND_SDR_IFACE = 0, NAND_NVDDR_IFACE = 1 };

struct nand_interface_config {
    u32 type;
    u32 timing_mode;
    union {
        nand_sdr_timings sdr;
        nand_nvddr_timings nvddr;
    } timings;
};

// The reset configuration: SDR timing mode 0.
const nand_interface_config* nand_get_reset_interface_config();

inline bool nand_interface_is_sdr(const nand_interface_config* conf) { return conf->type == NAND_SDR_IFACE; }
inline bool nand_interface_is_nvddr(const nand_interface_config* conf) { return conf->type == NAND_NVDDR_IFACE; }

// ---- Instructions and operations ------------------------------------------
enum nand_op_instr_type : u32 {
    NAND_OP_CMD_INSTR = 0,
    NAND_OP_ADDR_INSTR = 1,
    NAND_OP_DATA_IN_INSTR = 2,
    NAND_OP_DATA_OUT_INSTR = 3,
    NAND_OP_WAITRDY_INSTR = 4,
};

struct nand_op_instr {
    nand_op_instr_type type;
    union {
        struct {
            u8 opcode;
        } cmd;
        struct {
            u32 naddrs;
            const u8* addrs;
        } addr;
        struct {
            u32 len;
            union {
                void* in;
                const void* out;
            } buf;
            bool force_8bit;
        } data;
        struct {
            u32 timeout_ms;
        } waitrdy;
    } ctx;
    u32 delay_ns;
};

struct nand_operation {
    u32 cs;
    const nand_op_instr* instrs;
    u32 ninstrs;
};

struct nand_subop {
    u32 cs;
    const nand_op_instr* instrs;
    u32 ninstrs;
    u32 first_instr_start_off;
    u32 last_instr_end_off;
};

struct nand_op_parser_pattern_elem {
    nand_op_instr_type type;
    bool optional;
    union {
        struct {
            u32 maxcycles;
        } addr;
        struct {
            u32 maxlen;
        } data;
    } ctx;
};

struct nand_op_parser_pattern {
    const nand_op_parser_pattern_elem* elems;
    u32 nelems;
    int (*exec)(nand_chip* chip, const nand_subop* subop);
};

struct nand_op_parser {
    const nand_op_parser_pattern* patterns;
    u32 npatterns;
};

// ---- Controller -----------------------------------------------------------
struct nand_controller_ops {
    int (*attach_chip)(nand_chip* chip);
    void (*detach_chip)(nand_chip* chip);
    int (*exec_op)(nand_chip* chip, const nand_operation* op, bool check_only);
    int (*setup_interface)(nand_chip* chip, int chipnr, const nand_interface_config* conf);
};

struct nand_controller {
    struct mutex lock;  // held by the chip that owns the controller, from nand_get_device to its release
    const nand_controller_ops* ops;
    struct {
        bool data_only_read : 1;
        bool cont_read : 1;
    } supported_op;
};

// ---- ECC control record ---------------------------------------------------
struct nand_ecc_step_info {
    int stepsize;
    const int* strengths;
    int nstrengths;
};

struct nand_ecc_caps {
    const nand_ecc_step_info* stepinfos;
    int nstepinfos;
    int (*calc_ecc_bytes)(int step_size, int strength);
};

struct nand_ecc_ctrl {
    u32 engine_type;
    u32 placement;
    u32 algo;
    int steps;
    int size;
    int bytes;
    int total;
    int strength;
    int prepad;
    int postpad;
    u32 options;
    u8* calc_buf;
    u8* code_buf;
    void (*hwctl)(nand_chip* chip, int mode);
    int (*calculate)(nand_chip* chip, const u8* dat, u8* ecc_code);
    int (*correct)(nand_chip* chip, u8* dat, u8* read_ecc, u8* calc_ecc);
    int (*read_page_raw)(nand_chip* chip, u8* buf, int oob_required, int page);
    int (*write_page_raw)(nand_chip* chip, const u8* buf, int oob_required, int page);
    int (*read_page)(nand_chip* chip, u8* buf, int oob_required, int page);
    int (*read_subpage)(nand_chip* chip, u32 offs, u32 len, u8* buf, int page);
    int (*write_subpage)(nand_chip* chip, u32 offset, u32 data_len, const u8* data_buf, int oob_required, int page);
    int (*write_page)(nand_chip* chip, const u8* buf, int oob_required, int page);
    int (*write_oob_raw)(nand_chip* chip, int page);
    int (*read_oob_raw)(nand_chip* chip, int page);
    int (*read_oob)(nand_chip* chip, int page);
    int (*write_oob)(nand_chip* chip, int page);
};

// ---- The chip record ------------------------------------------------------
struct nand_chip_ops {
    int (*suspend)(nand_chip* chip);
    void (*resume)(nand_chip* chip);
    int (*lock_area)(nand_chip* chip, loff_t ofs, u64 len);
    int (*unlock_area)(nand_chip* chip, loff_t ofs, u64 len);
    int (*setup_read_retry)(nand_chip* chip, int retry_mode);
    int (*choose_interface_config)(nand_chip* chip, nand_interface_config* iface);
};

struct nand_legacy {
    void __iomem* IO_ADDR_R;
    void __iomem* IO_ADDR_W;
    void (*select_chip)(nand_chip* chip, int cs);
    u8 (*read_byte)(nand_chip* chip);
    void (*write_byte)(nand_chip* chip, u8 byte);
    void (*write_buf)(nand_chip* chip, const u8* buf, int len);
    void (*read_buf)(nand_chip* chip, u8* buf, int len);
    void (*cmd_ctrl)(nand_chip* chip, int dat, unsigned int ctrl);
    void (*cmdfunc)(nand_chip* chip, unsigned command, int column, int page_addr);
    int (*dev_ready)(nand_chip* chip);
    int (*waitfunc)(nand_chip* chip);
    int (*block_bad)(nand_chip* chip, loff_t ofs);
    int (*block_markbad)(nand_chip* chip, loff_t ofs);
    int (*set_features)(nand_chip* chip, int feature_addr, u8* subfeature_para);
    int (*get_features)(nand_chip* chip, int feature_addr, u8* subfeature_para);
    int chip_delay;
    nand_controller dummy_controller;
};

struct nand_secure_region {
    u64 offset;
    u64 size;
};

// ---- On-flash bad-block table ---------------------------------------------
constexpr u32 BBT_OPT_NRBITS_MASK = 0x0000000f;
constexpr u32 BBT_OPT_AT_END = 0x00000010;
constexpr u32 BBT_OPT_FIXED_PAGE = 0x00000020;
constexpr u32 BBT_OPT_PER_CHIP = 0x00000080;
constexpr u32 BBT_OPT_VERSIONED = 0x00000100;
constexpr u32 BBT_OPT_CREATE = 0x00000200;
constexpr u32 BBT_OPT_CREATE_EMPTY = 0x00000400;
constexpr u32 BBT_OPT_WRITE = 0x00002000;
constexpr u32 BBT_OPT_KEEP_CONTENT = 0x00004000;
constexpr u32 BBT_OPT_ON_FLASH = 0x00020000;
constexpr u32 BBT_OPT_NO_OOB = 0x00040000;
constexpr u32 BBT_OPT_NO_OOB_MARKER = 0x00080000;
constexpr u32 BBT_OPT_DYNAMIC = 0x80000000;

// Block states of the in-memory table (two bits per block).
constexpr u8 BBT_BLOCK_GOOD = 0;
constexpr u8 BBT_BLOCK_WORN = 1;
constexpr u8 BBT_BLOCK_RESERVED = 2;
constexpr u8 BBT_BLOCK_FACTORY_BAD = 3;

// A table or marker-pattern descriptor of the on-flash bad-block table.
struct bbt_descr {
    u32 options;
    int pages[8];
    int pattern_offset;
    int version_offset;
    u8 version[8];
    int pattern_len;
    int max_blocks;
    int reserved_code;
    u8* pattern;
};

// One row of an ID table; a row without a name ends the table.
struct nand_id_entry {
    const char* name;
    u8 id[8];
    u32 page_size;
    u32 chip_size;  // MiB per target
    u32 block_size;
    u32 options;
    u16 id_len;
    u16 oob_size;
    u16 ecc_strength;
    u16 ecc_step;
};

// The built-in ID table.
extern const nand_id_entry nand_flash_ids[];

// What the timing choice keeps of an ONFI parameter page.
struct onfi_params {
    int version;
    u16 tPROG;
    u16 tBERS;
    u16 tR;
    u16 tCCS;
    bool fast_tCAD;
    u16 sdr_timing_modes;
    u16 nvddr_timing_modes;
    u16 vendor_revision;
    u8 vendor[88];
};

struct nand_manufacturer_ops {
    void (*detect)(nand_chip* chip);
    int (*init)(nand_chip* chip);
    void (*cleanup)(nand_chip* chip);
    void (*fixup_onfi_param_page)(nand_chip* chip, void* p);
};

// One row of the manufacturer table.
struct nand_manufacturer_desc {
    int id;
    const char* name;
    const nand_manufacturer_ops* ops;
};

struct nand_manufacturer {
    const nand_manufacturer_desc* desc;
    void* priv;
};

struct nand_parameters {
    const char* model;  // owned
    bool supports_set_get_features;
    bool supports_read_cache;
    unsigned long set_feature_list[256 / BITS_PER_LONG];
    unsigned long get_feature_list[256 / BITS_PER_LONG];
    onfi_params* onfi;
};

struct nand_chip {
    nanddev base;
    struct {
        u8 data[8];
        int len;
    } id;
    nand_parameters parameters;
    nand_manufacturer manufacturer;
    nand_chip_ops ops;
    nand_legacy legacy;
    u32 options;
    const nand_interface_config* current_interface_config;
    nand_interface_config* best_interface_config;
    u32 bbt_erase_shift;
    u32 bbt_options;
    u32 badblockpos;
    u32 badblockbits;
    bbt_descr* bbt_td;
    bbt_descr* bbt_md;
    bbt_descr* badblock_pattern;
    u8* bbt;
    u32 page_shift;
    u32 phys_erase_shift;
    u32 chip_shift;
    u32 pagemask;
    u32 subpagesize;
    u8* data_buf;
    u8* oob_poi;
    struct {
        u32 bitflips;
        int page;
    } pagecache;
    u32 buf_align;
    struct mutex lock;  // serialises every operation on the chip; taken before controller->lock
    bool suspended : 1;  // guarded by lock
    waitqueue_head resume_wq;
    int cur_cs;
    int read_retries;
    nand_secure_region* secure_regions;
    u8 nr_secure_regions;
    struct {
        bool ongoing;
        u32 first_page;
        u32 pause_page;
        u32 last_page;
    } cont_read;
    nand_controller* controller;
    nand_ecc_ctrl ecc;
    void* priv;
};

inline nand_chip* mtd_to_nand(mtd_device* mtd) { return reinterpret_cast<nand_chip*>(mtd); }
inline mtd_device* nand_to_mtd(nand_chip* chip) { return &chip->base.mtd; }
inline nanddev* mtd_to_nanddev_of(nand_chip* chip) { return &chip->base; }
inline void* nand_get_controller_data(nand_chip* chip) { return chip->priv; }
inline void nand_set_controller_data(nand_chip* chip, void* priv) { chip->priv = priv; }
inline bool nand_has_exec_op(const nand_chip* chip)
{
    return chip->controller && chip->controller->ops && chip->controller->ops->exec_op;
}

// ---- Shared helpers -------------------------------------------------------
extern const mtd_pairing_scheme dist3_pairing_scheme;
int nand_pairing_dist3_get_info(mtd_device* mtd, int page, mtd_pairing_info* info);
int nand_pairing_dist3_get_wunit(mtd_device* mtd, const mtd_pairing_info* info);
// The geometry from ID bytes 2 and 3 by the generic extended-ID rule: bits
// per cell, page, block and OOB sizes, and a 16-bit bus.
void nand_decode_ext_id(nand_chip* chip);
void nand_extract_bits(u8* dst, unsigned dst_off, const u8* src, unsigned src_off, unsigned nbits);
void sanitize_string(u8* s, size_t len);

// ---- ECC choice -----------------------------------------------------------
int nand_ecc_choose_conf(nand_chip* chip, const nand_ecc_caps* caps, int oobavail);

// ---- Operations (caller holds the chip) -----------------------------------
void nand_select_target(nand_chip* chip, unsigned cs);
void nand_deselect_target(nand_chip* chip);
int nand_reset_op(nand_chip* chip);
int nand_reset(nand_chip* chip, int chipnr);
int nand_readid_op(nand_chip* chip, u8 addr, void* buf, unsigned len);
int nand_read_param_page_op(nand_chip* chip, u8 page, void* buf, unsigned len);
int nand_status_op(nand_chip* chip, u8* status);
int nand_exit_status_op(nand_chip* chip);
int nand_read_page_op(nand_chip* chip, unsigned page, unsigned offset_in_page, void* buf, unsigned len);
int nand_read_oob_op(nand_chip* chip, unsigned page, unsigned offset_in_oob, void* buf, unsigned len);
int nand_change_read_column_op(nand_chip* chip, unsigned offset_in_page, void* buf, unsigned len, bool force_8bit);
int nand_prog_page_begin_op(nand_chip* chip, unsigned page, unsigned offset_in_page, const void* buf, unsigned len);
int nand_prog_page_end_op(nand_chip* chip);
int nand_prog_page_op(nand_chip* chip, unsigned page, unsigned offset_in_page, const void* buf, unsigned len);
int nand_change_write_column_op(nand_chip* chip, unsigned offset_in_page, const void* buf, unsigned len,
                                bool force_8bit);
int nand_erase_op(nand_chip* chip, unsigned eraseblock);
int nand_get_features(nand_chip* chip, int addr, u8* subfeature_param);
int nand_set_features(nand_chip* chip, int addr, u8* subfeature_param);
int nand_read_data_op(nand_chip* chip, void* buf, unsigned len, bool force_8bit, bool check_only);
int nand_write_data_op(nand_chip* chip, const void* buf, unsigned len, bool force_8bit);
int nand_soft_waitrdy(nand_chip* chip, unsigned long timeout_ms);
int nand_gpio_waitrdy(nand_chip* chip, gpio_desc* gpiod, unsigned long timeout_ms);
void nand_wait_readrdy(nand_chip* chip);
int nand_setup_interface(nand_chip* chip, int chipnr);
int nand_reset_interface(nand_chip* chip, int chipnr);
void rawnand_cap_cont_reads(nand_chip* chip);
// Stops the continuous read: when `page` was read inside a sequence that
// goes on (the array already loads the next page), the sequence is ended
// with the last-page command, so that any other command may follow; no
// sequence stays armed. 0 or the operation's error.
int rawnand_stop_cont_read(nand_chip* chip, unsigned page);
// Asks the controller whether it can run continuous reads: 0 or -EOPNOTSUPP.
int rawnand_check_cont_read_support(nand_chip* chip);
ORVEK_C_BEGIN
int nand_op_parser_exec_op(nand_chip* chip, const nand_op_parser* parser, const nand_operation* op,
                           bool check_only);
unsigned nand_subop_get_addr_start_off(const nand_subop* subop, unsigned instr_idx);
unsigned nand_subop_get_num_addr_cyc(const nand_subop* subop, unsigned instr_idx);
unsigned nand_subop_get_data_start_off(const nand_subop* subop, unsigned instr_idx);
unsigned nand_subop_get_data_len(const nand_subop* subop, unsigned instr_idx);
ORVEK_C_END
int rawnand_dt_parse_gpio_cs(device* dev, gpio_desc*** cs_array, unsigned* ncs_array);
bool nand_get_set_feature_supported(nand_chip* chip, int addr, bool set);

// ---- Reads ----------------------------------------------------------------
int nand_read_oob(mtd_device* mtd, loff_t from, mtd_oob_ops* ops);
int nand_read_page_raw(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_monolithic_read_page_raw(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_read_page_raw_syndrome(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_read_page_hwecc(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_read_page_hwecc_oob_first(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_read_page_syndrome(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_read_page_swecc(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_read_page_raw_notsupp(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_read_subpage(nand_chip* chip, u32 data_offs, u32 readlen, u8* bufpoi, int page);
int nand_read_oob_std(nand_chip* chip, int page);
int nand_read_oob_syndrome(nand_chip* chip, int page);
int nand_check_erased_buf(void* buf, int len, int bitflips_threshold);
int nand_check_erased_ecc_chunk(void* data, int datalen, void* ecc, int ecclen, void* extraoob, int extraooblen,
                                int bitflips_threshold);
u8* nand_transfer_oob(nand_chip* chip, u8* oob, mtd_oob_ops* ops, size_t len);
// True when [offs, offs + len) touches a secure region.
bool nand_region_is_secured(nand_chip* chip, loff_t offs, u64 len);

// ---- Writes ---------------------------------------------------------------
int nand_write_oob(mtd_device* mtd, loff_t to, mtd_oob_ops* ops);
int panic_nand_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int nand_write_page_raw(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_monolithic_write_page_raw(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_write_page_raw_syndrome(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_write_page_swecc(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_write_page_hwecc(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_write_page_syndrome(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_write_page_raw_notsupp(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_write_subpage_hwecc(nand_chip* chip, u32 offset, u32 data_len, const u8* buf, int oob_required, int page);
int nand_write_oob_std(nand_chip* chip, int page);
int nand_write_oob_syndrome(nand_chip* chip, int page);
const u8* nand_fill_oob(nand_chip* chip, const u8* oob, size_t len, mtd_oob_ops* ops);
// The chip's write-protect status: true when protected (or unreadable).
bool nand_check_wp(nand_chip* chip);

// ---- Erase, markers, state ------------------------------------------------
int nand_erase(mtd_device* mtd, erase_info* instr);
int nand_erase_nand(nand_chip* chip, erase_info* instr, int allow_table_blocks);
int nand_block_isbad(mtd_device* mtd, loff_t offs);
int nand_block_markbad(mtd_device* mtd, loff_t ofs);
int nand_block_isreserved(mtd_device* mtd, loff_t ofs);
int nand_isbad_bbm(nand_chip* chip, loff_t ofs);
int nand_markbad_bbm(nand_chip* chip, loff_t ofs);
int nand_bbm_get_next_page(nand_chip* chip, int page);
void nand_sync(mtd_device* mtd);
int nand_lock(mtd_device* mtd, loff_t ofs, u64 len);
int nand_unlock(mtd_device* mtd, loff_t ofs, u64 len);
int nand_suspend(mtd_device* mtd);
void nand_resume(mtd_device* mtd);
void nand_shutdown(mtd_device* mtd);
int rawnand_erase(nanddev* nand, const nand_pos* pos);
int rawnand_markbad(nanddev* nand, const nand_pos* pos);
bool rawnand_isbad(nanddev* nand, const nand_pos* pos);
extern const nanddev_ops rawnand_ops;
void nand_get_device(nand_chip* chip);
void nand_release_device(nand_chip* chip);
void nand_cleanup(nand_chip* chip);

// ---- On-flash bad-block table ---------------------------------------------
int nand_create_bbt(nand_chip* chip);
int nand_isbad_bbt(nand_chip* chip, loff_t offs, int allowbbt);
int nand_markbad_bbt(nand_chip* chip, loff_t offs);
int nand_isreserved_bbt(nand_chip* chip, loff_t offs);
// Rewrites the stored tables after a change of the block at offs.
int nand_update_bbt(nand_chip* chip, loff_t offs);
// Frees the descriptors the table code allocated for the chip.
void nand_free_bbt_descrs(nand_chip* chip);

// ---- Scan, identification, parameter pages, timings -----------------------
// Identifies the chip behind a prepared record and makes it a working flash
// device; table none means the built-in ID table. 0 or a negative error,
// with everything it acquired released.
int nand_scan_with_ids(nand_chip* chip, unsigned maxchips, const nand_id_entry* table);
// Derives the chip's address arithmetic from its memory organisation and
// MTD sizes, as the scan does: page, erase and chip shifts, the page mask,
// and three row cycles when pages need more than 16 bits.
void nand_set_address_shifts(nand_chip* chip);
inline int nand_scan(nand_chip* chip, unsigned maxchips) { return nand_scan_with_ids(chip, maxchips, nullptr); }
// The manufacturer row of an ID byte, or none.
const nand_manufacturer_desc* nand_get_manufacturer_desc(u8 id);
// 1 when identified from a valid parameter page, 0 when not, -ENOMEM.
int nand_onfi_detect(nand_chip* chip);
int nand_jedec_detect(nand_chip* chip);
u16 onfi_crc16(u16 crc, const u8* p, size_t len);
void onfi_fill_interface_config(nand_chip* chip, nand_interface_config* iface, u32 type, unsigned timing_mode);
unsigned onfi_find_closest_sdr_mode(const nand_sdr_timings* timings);
unsigned onfi_find_closest_nvddr_mode(const nand_nvddr_timings* timings);
int nand_choose_best_sdr_timings(nand_chip* chip, nand_interface_config* iface, const nand_sdr_timings* timings);
int nand_choose_best_nvddr_timings(nand_chip* chip, nand_interface_config* iface,
                                   const nand_nvddr_timings* timings);
// The built-in timings of a mode (0-5).
const nand_sdr_timings* onfi_sdr_timings(unsigned mode);
const nand_nvddr_timings* onfi_nvddr_timings(unsigned mode);

// ---- Legacy command interface ---------------------------------------------
void nand_legacy_set_defaults(nand_chip* chip);
void nand_legacy_adjust_cmdfunc(nand_chip* chip);
int nand_legacy_check_hooks(nand_chip* chip);
void nand_command(nand_chip* chip, unsigned command, int column, int page_addr);
void nand_command_lp(nand_chip* chip, unsigned command, int column, int page_addr);
int nand_wait(nand_chip* chip);
void nand_wait_ready(nand_chip* chip);
void panic_nand_wait(nand_chip* chip, unsigned long timeo);
u8 nand_read_byte(nand_chip* chip);
u8 nand_read_byte16(nand_chip* chip);
void nand_write_byte(nand_chip* chip, u8 byte);
void nand_write_byte16(nand_chip* chip, u8 byte);
void nand_read_buf(nand_chip* chip, u8* buf, int len);
void nand_read_buf16(nand_chip* chip, u8* buf, int len);
void nand_write_buf(nand_chip* chip, const u8* buf, int len);
void nand_write_buf16(nand_chip* chip, const u8* buf, int len);
void nand_select_chip(nand_chip* chip, int chipnr);
ORVEK_C_BEGIN
int nand_get_set_features_notsupp(nand_chip* chip, int addr, u8* subfeature_param);
ORVEK_C_END

// ---- Software ECC glue ----------------------------------------------------
int rawnand_sw_hamming_init(nand_chip* chip);
int rawnand_sw_hamming_calculate(nand_chip* chip, const u8* buf, u8* code);
int rawnand_sw_hamming_correct(nand_chip* chip, u8* buf, u8* read_ecc, u8* calc_ecc);
void rawnand_sw_hamming_cleanup(nand_chip* chip);
int rawnand_sw_bch_init(nand_chip* chip);
int rawnand_sw_bch_correct(nand_chip* chip, u8* buf, u8* read_ecc, u8* calc_ecc);
void rawnand_sw_bch_cleanup(nand_chip* chip);

}  // namespace orvek
