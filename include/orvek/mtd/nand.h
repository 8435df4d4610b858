// The generic NAND device: what every kind of NAND shares on top of its MTD
// record (organisation, position arithmetic, a block-state cache and the
// ECC configuration with its engines). The record begins with the MTD
// record, so the MTD record, the device and the raw chip of one flash are
// interchangeable by a fixed conversion.
//
// The device takes no lock of its own: callers hold the chip lock of the
// NAND flavour built on it for everything that touches the flash.
#pragma once

#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/mtd/mtd.h>
#include <orvek/types.h>

namespace orvek {

struct nanddev;
struct device_node;

struct nand_memory_organization {
    u32 bits_per_cell;
    u32 pagesize;
    u32 oobsize;
    u32 pages_per_eraseblock;
    u32 eraseblocks_per_lun;
    u32 max_bad_eraseblocks_per_lun;
    u32 planes_per_lun;
    u32 luns_per_target;
    u32 ntargets;
};

struct nand_row_converter {
    u32 lun_addr_shift;
    u32 eraseblock_addr_shift;
};

struct nand_pos {
    u32 target;
    u32 lun;
    u32 plane;
    u32 eraseblock;
    u32 page;
};

// ---- ECC configuration --------------------------------------------------

enum : u32 {
    NAND_ECC_ENGINE_TYPE_INVALID = 0,
    NAND_ECC_ENGINE_TYPE_NONE = 1,
    NAND_ECC_ENGINE_TYPE_SOFT = 2,
    NAND_ECC_ENGINE_TYPE_ON_HOST = 3,
    NAND_ECC_ENGINE_TYPE_ON_DIE = 4,
};
enum : u32 {
    NAND_ECC_PLACEMENT_UNKNOWN = 0,
    NAND_ECC_PLACEMENT_OOB = 1,
    NAND_ECC_PLACEMENT_INTERLEAVED = 2,
};
enum : u32 {
    NAND_ECC_ALGO_UNKNOWN = 0,
    NAND_ECC_ALGO_HAMMING = 1,
    NAND_ECC_ALGO_BCH = 2,
    NAND_ECC_ALGO_RS = 3,
};
constexpr u32 NAND_ECC_MAXIMIZE_STRENGTH = 0x1;

struct nand_ecc_props {
    u32 engine_type;
    u32 placement;
    u32 algo;
    u32 strength;
    u32 step_size;
    u32 flags;
};

struct nand_ecc_context {
    nand_ecc_props conf;
    u32 nsteps;
    u32 total;
    void* priv;
};

constexpr u32 NAND_PAGE_READ = 0;
constexpr u32 NAND_PAGE_WRITE = 1;

// One page transfer as an ECC engine sees it.
struct nand_page_io_req {
    u32 type;
    nand_pos pos;
    u32 dataoffs;
    u32 datalen;
    void* databuf;
    u32 ooboffs;
    u32 ooblen;
    void* oobbuf;
    u32 mode;
};

struct nand_ecc_engine_ops {
    int (*init_ctx)(nanddev* nand);
    void (*cleanup_ctx)(nanddev* nand);
    int (*prepare_io_req)(nanddev* nand, nand_page_io_req* req);
    int (*finish_io_req)(nanddev* nand, nand_page_io_req* req);
};

struct nand_ecc_engine {
    device* dev;
    list_head node;  // in the on-host registry, guarded by its mutex
    const nand_ecc_engine_ops* ops;
};

struct nand_ecc {
    nand_ecc_props defaults;
    nand_ecc_props requirements;
    nand_ecc_props user_conf;
    nand_ecc_context ctx;
    nand_ecc_engine* ondie_engine;
    nand_ecc_engine* engine;
};

// Bounce buffers for engines that need whole pages.
struct nand_ecc_req_tweak_ctx {
    nand_page_io_req orig_req;
    nanddev* nand;
    u32 page_buffer_size;
    u32 oob_buffer_size;
    void* spare_databuf;
    void* spare_oobbuf;
    bool bounce_data;
    bool bounce_oob;
};

struct nanddev_ops {
    int (*erase)(nanddev* nand, const nand_pos* pos);
    int (*markbad)(nanddev* nand, const nand_pos* pos);
    bool (*isbad)(nanddev* nand, const nand_pos* pos);
};

// Block states of the cache.
enum : int {
    NAND_BBT_BLOCK_STATUS_UNKNOWN = 0,
    NAND_BBT_BLOCK_GOOD = 1,
    NAND_BBT_BLOCK_WORN = 2,
    NAND_BBT_BLOCK_RESERVED = 3,
    NAND_BBT_BLOCK_FACTORY_BAD = 4,
};
constexpr u32 NAND_BBT_BLOCK_NUM_STATUS = 5;
constexpr u32 NAND_BBT_BITS_PER_BLOCK = 3;

struct nanddev {
    mtd_device mtd;
    nand_memory_organization memorg;
    nand_ecc ecc;
    nand_row_converter rowconv;
    unsigned long* bbt;  // 3 bits per erase block, none until nanddev_bbt_init
    const nanddev_ops* ops;
};

inline nanddev* mtd_to_nanddev(mtd_device* mtd) { return reinterpret_cast<nanddev*>(mtd); }
inline mtd_device* nanddev_to_mtd(nanddev* nand) { return &nand->mtd; }

inline u32 nanddev_neraseblocks(const nanddev* nand)
{
    return nand->memorg.ntargets * nand->memorg.luns_per_target * nand->memorg.eraseblocks_per_lun;
}
inline u64 nanddev_target_size(const nanddev* nand)
{
    return u64(nand->memorg.luns_per_target) * nand->memorg.eraseblocks_per_lun *
           nand->memorg.pages_per_eraseblock * nand->memorg.pagesize;
}
inline u64 nanddev_size(const nanddev* nand) { return nand->memorg.ntargets * nanddev_target_size(nand); }
inline u32 nanddev_eraseblock_size(const nanddev* nand)
{
    return nand->memorg.pagesize * nand->memorg.pages_per_eraseblock;
}

// Positions: conversions, ordering and stepping.
u32 nanddev_pos_to_row(const nanddev* nand, const nand_pos* pos);
u32 nanddev_bbt_pos_to_entry(const nanddev* nand, const nand_pos* pos);
u64 nanddev_pos_to_offs(const nanddev* nand, const nand_pos* pos);
// The position of offset offs; returns the offset inside the page.
u32 nanddev_offs_to_pos(const nanddev* nand, u64 offs, nand_pos* pos);
// <0, 0, >0 as a is before, at, after b (the plane is not compared).
int nanddev_pos_cmp(const nand_pos* a, const nand_pos* b);
void nanddev_pos_next_eraseblock(const nanddev* nand, nand_pos* pos);
void nanddev_pos_next_lun(const nanddev* nand, nand_pos* pos);

// 0, or -EINVAL for a missing operation or an empty organisation, -ENOMEM.
[[nodiscard]] int nanddev_init(nanddev* nand, const nanddev_ops* ops, module* owner);
void nanddev_cleanup(nanddev* nand);
bool nanddev_isbad(nanddev* nand, const nand_pos* pos);
int nanddev_markbad(nanddev* nand, const nand_pos* pos);
bool nanddev_isreserved(nanddev* nand, const nand_pos* pos);
int nanddev_mtd_erase(mtd_device* mtd, erase_info* einfo);
int nanddev_mtd_max_bad_blocks(mtd_device* mtd, loff_t offs, size_t len);

int nanddev_bbt_init(nanddev* nand);
void nanddev_bbt_cleanup(nanddev* nand);
int nanddev_bbt_update(nanddev* nand);
// The state of a block entry (0-4) or -ERANGE.
int nanddev_bbt_get_block_status(const nanddev* nand, u32 entry);
int nanddev_bbt_set_block_status(nanddev* nand, u32 entry, int status);

// ---- ECC engines ----------------------------------------------------------

void of_get_nand_ecc_user_config(nanddev* nand);
int nanddev_ecc_engine_init(nanddev* nand);
void nanddev_ecc_engine_cleanup(nanddev* nand);
int nand_ecc_init_ctx(nanddev* nand);
void nand_ecc_cleanup_ctx(nanddev* nand);
int nand_ecc_prepare_io_req(nanddev* nand, nand_page_io_req* req);
int nand_ecc_finish_io_req(nanddev* nand, nand_page_io_req* req);
bool nand_ecc_is_strong_enough(nanddev* nand);

nand_ecc_engine* nand_ecc_get_sw_engine(nanddev* nand);
nand_ecc_engine* nand_ecc_get_on_die_hw_engine(nanddev* nand);
// An engine with a reference on its device, none, or ERR_PTR(-EPROBE_DEFER).
nand_ecc_engine* nand_ecc_get_on_host_hw_engine(nanddev* nand);
void nand_ecc_put_on_host_hw_engine(nanddev* nand);
int nand_ecc_register_on_host_hw_engine(nand_ecc_engine* engine);
int nand_ecc_unregister_on_host_hw_engine(nand_ecc_engine* engine);

int nand_ecc_init_req_tweaking(nand_ecc_req_tweak_ctx* ctx, nanddev* nand);
void nand_ecc_cleanup_req_tweaking(nand_ecc_req_tweak_ctx* ctx);
void nand_ecc_tweak_req(nand_ecc_req_tweak_ctx* ctx, nand_page_io_req* req);
void nand_ecc_restore_req(nand_ecc_req_tweak_ctx* ctx, nand_page_io_req* req);

const mtd_ooblayout_ops* nand_get_small_page_ooblayout();
const mtd_ooblayout_ops* nand_get_large_page_ooblayout();
const mtd_ooblayout_ops* nand_get_large_page_hamming_ooblayout();

// The device tree node of the device's MTD record.
inline device_node* nanddev_get_of_node(nanddev* nand) { return nand->mtd.dev.of_node; }

}  // namespace orvek
