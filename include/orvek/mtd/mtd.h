// MTD devices: one flash chip (a master) or one partition of it, with the
// operations every flash user goes through. The operations check their
// arguments against the device the caller named, translate partition offsets
// into master offsets and call the master's hooks; hooks are only ever called
// on the master and with master offsets.
#pragma once

#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/refcount.h>
#include <orvek/types.h>
#include <orvek/uio.h>

namespace orvek {

struct dentry;
struct module;
struct nvmem_device;
struct backing_dev_info;
struct mtd_ooblayout_ops;
struct mtd_device;

// Kinds of flash (`type`).
constexpr u8 MTD_ABSENT = 0;
constexpr u8 MTD_RAM = 1;
constexpr u8 MTD_ROM = 2;
constexpr u8 MTD_NORFLASH = 3;
constexpr u8 MTD_NANDFLASH = 4;
constexpr u8 MTD_DATAFLASH = 6;
constexpr u8 MTD_UBIVOLUME = 7;
constexpr u8 MTD_MLCNANDFLASH = 8;

// `flags` bits.
constexpr u32 MTD_WRITEABLE = 0x400;
constexpr u32 MTD_BIT_WRITEABLE = 0x800;
constexpr u32 MTD_NO_ERASE = 0x1000;
constexpr u32 MTD_POWERUP_LOCK = 0x2000;
constexpr u32 MTD_SLC_ON_MLC_EMULATION = 0x4000;

// OOB transfer modes.
constexpr u32 MTD_OPS_PLACE_OOB = 0;
constexpr u32 MTD_OPS_AUTO_OOB = 1;
constexpr u32 MTD_OPS_RAW = 2;

// What the driver (and mtd_read_oob) report of one read's ECC work.
struct mtd_req_stats {
    u32 uncorrectable_errors;
    u32 corrected_bitflips;
    u32 max_bitflips;
};

// One data and OOB transfer.
struct mtd_oob_ops {
    u32 mode;
    size_t len;
    size_t retlen;
    size_t ooblen;
    size_t oobretlen;
    u32 ooboffs;
    u8* datbuf;
    u8* oobbuf;
    mtd_req_stats* stats;
};

constexpr u64 MTD_FAIL_ADDR_UNKNOWN = ~u64(0);

// An erase request; the erase is synchronous.
struct erase_info {
    u64 addr;
    u64 len;
    u64 fail_addr;
};

// One one-time-programmable region as the OTP info hooks report it.
struct otp_region_info {
    u32 start;
    u32 length;
    u32 locked;
};
static_assert(sizeof(otp_region_info) == 12);

struct mtd_erase_region_info {
    u64 offset;
    u32 erasesize;
    u32 numblocks;
    unsigned long* lockmap;
};

struct mtd_pairing_info {
    int pair;
    int group;
};

// How the pages of one erase block of an MLC NAND pair up.
struct mtd_pairing_scheme {
    int ngroups;
    int (*get_info)(mtd_device* master, int wunit, mtd_pairing_info* info);
    int (*get_wunit)(mtd_device* master, const mtd_pairing_info* info);
};

struct mtd_ecc_stats {
    u32 corrected;
    u32 failed;
    u32 badblocks;
    u32 bbtblocks;
};
static_assert(sizeof(mtd_ecc_stats) == 16);

// One region of a page's OOB area.
struct mtd_oob_region {
    u32 offset;
    u32 length;
};

// Where the ECC and free bytes of one page's OOB area lie, section by
// section in ascending byte order; -ERANGE past the last section.
struct mtd_ooblayout_ops {
    int (*ecc)(mtd_device* mtd, int section, mtd_oob_region* oobecc);
    int (*free)(mtd_device* mtd, int section, mtd_oob_region* oobfree);
};

struct mtd_device {
    u8 type;
    u32 flags;
    u64 size;
    u32 erasesize;
    u32 erasesize_minor;
    u32 writesize;
    u32 writebufsize;
    u32 oobsize;
    u32 oobavail;
    u32 erasesize_shift;
    u32 writesize_shift;
    u32 erasesize_mask;
    u32 writesize_mask;
    u32 bitflip_threshold;
    const char* name;
    int index;
    const mtd_ooblayout_ops* ooblayout;
    const mtd_pairing_scheme* pairing;
    u32 ecc_step_size;
    u32 ecc_strength;
    int numeraseregions;
    mtd_erase_region_info* eraseregions;

    int (*_erase)(mtd_device* mtd, erase_info* instr);
    int (*_point)(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys);
    int (*_unpoint)(mtd_device* mtd, loff_t from, size_t len);
    int (*_read)(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
    int (*_write)(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
    int (*_panic_write)(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
    int (*_read_oob)(mtd_device* mtd, loff_t from, mtd_oob_ops* ops);
    int (*_write_oob)(mtd_device* mtd, loff_t to, mtd_oob_ops* ops);
    int (*_get_fact_prot_info)(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
    int (*_read_fact_prot_reg)(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
    int (*_get_user_prot_info)(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
    int (*_read_user_prot_reg)(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
    int (*_write_user_prot_reg)(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
    int (*_lock_user_prot_reg)(mtd_device* mtd, loff_t from, size_t len);
    int (*_erase_user_prot_reg)(mtd_device* mtd, loff_t from, size_t len);
    int (*_writev)(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen);
    void (*_sync)(mtd_device* mtd);
    int (*_lock)(mtd_device* mtd, loff_t ofs, u64 len);
    int (*_unlock)(mtd_device* mtd, loff_t ofs, u64 len);
    int (*_is_locked)(mtd_device* mtd, loff_t ofs, u64 len);
    int (*_block_isreserved)(mtd_device* mtd, loff_t ofs);
    int (*_block_isbad)(mtd_device* mtd, loff_t ofs);
    int (*_block_markbad)(mtd_device* mtd, loff_t ofs);
    int (*_max_bad_blocks)(mtd_device* mtd, loff_t ofs, size_t len);
    int (*_suspend)(mtd_device* mtd);
    void (*_resume)(mtd_device* mtd);
    void (*_reboot)(mtd_device* mtd);
    int (*_get_device)(mtd_device* mtd);
    void (*_put_device)(mtd_device* mtd);

    bool oops_panic_write;
    notifier_block reboot_notifier;
    mtd_ecc_stats ecc_stats;
    int subpage_sft;
    void* priv;
    module* owner;
    device dev;
    refcount_t refcnt;
    dentry* dbg;
    nvmem_device* nvmem;
    nvmem_device* otp_user_nvmem;
    nvmem_device* otp_factory_nvmem;
    mtd_device* parent;
    list_head partitions;
    struct {
        list_head node;
        u64 offset;
        u64 size;
        u32 flags;
    } part;
    struct {
        struct mutex partitions_lock;  // guards every `partitions` list under this master
        struct mutex chrdev_lock;      // serialises the control requests of its character nodes
        bool suspended : 1;
    } master;
};

inline bool mtd_is_partition(const mtd_device* mtd) { return mtd->parent != nullptr; }

inline mtd_device* mtd_get_master(mtd_device* mtd)
{
    while (mtd->parent)
        mtd = mtd->parent;
    return mtd;
}

// The offset of `ofs` of this device on its master.
inline u64 mtd_get_master_ofs(const mtd_device* mtd, u64 ofs)
{
    for (; mtd->parent; mtd = mtd->parent)
        ofs += mtd->part.offset;
    return ofs;
}

inline bool mtd_type_is_nand(const mtd_device* mtd)
{
    return mtd->type == MTD_NANDFLASH || mtd->type == MTD_MLCNANDFLASH;
}

inline mtd_device* dev_to_mtd(device* dev) { return container_of(dev, mtd_device, dev); }

// Quotient and remainder by the erase and write sizes: shifts and masks for
// power-of-two sizes, a 64-by-32 division otherwise.
u64 mtd_div_by_eb(u64 sz, const mtd_device* mtd);
u32 mtd_mod_by_eb(u64 sz, const mtd_device* mtd);
u64 mtd_div_by_ws(u64 sz, const mtd_device* mtd);
u32 mtd_mod_by_ws(u64 sz, const mtd_device* mtd);

// I/O. Reads return 0, -EUCLEAN (corrected bit flips at or above the
// threshold, data good), -EBADMSG (uncorrectable, data transferred) or
// another error; *retlen is always set.
[[nodiscard]] int mtd_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
[[nodiscard]] int mtd_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
[[nodiscard]] int mtd_read_oob(mtd_device* mtd, loff_t from, mtd_oob_ops* ops);
[[nodiscard]] int mtd_write_oob(mtd_device* mtd, loff_t to, mtd_oob_ops* ops);
[[nodiscard]] int mtd_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen);
[[nodiscard]] int mtd_panic_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
[[nodiscard]] int mtd_erase(mtd_device* mtd, erase_info* instr);
int mtd_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys);
int mtd_unpoint(mtd_device* mtd, loff_t from, size_t len);
unsigned long mtd_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset, unsigned long flags);
int mtd_lock(mtd_device* mtd, loff_t ofs, u64 len);
int mtd_unlock(mtd_device* mtd, loff_t ofs, u64 len);
int mtd_is_locked(mtd_device* mtd, loff_t ofs, u64 len);
int mtd_block_isreserved(mtd_device* mtd, loff_t ofs);
int mtd_block_isbad(mtd_device* mtd, loff_t ofs);
int mtd_block_markbad(mtd_device* mtd, loff_t ofs);
bool mtd_check_expert_analysis_mode();
int mtd_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
int mtd_read_fact_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
int mtd_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
int mtd_read_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
int mtd_write_user_prot_reg(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int mtd_lock_user_prot_reg(mtd_device* mtd, loff_t from, size_t len);
int mtd_erase_user_prot_reg(mtd_device* mtd, loff_t from, size_t len);
int mtd_pairing_groups(mtd_device* mtd);
int mtd_wunit_to_pairing_info(mtd_device* mtd, int wunit, mtd_pairing_info* info);
int mtd_pairing_info_to_wunit(mtd_device* mtd, const mtd_pairing_info* info);
// A buffer of at most *size bytes (capped at 8 MiB), halved while memory is
// short; the caller frees it.
void* mtd_kmalloc_up_to(const mtd_device* mtd, size_t* size);
void mtd_sync(mtd_device* mtd);
int mtd_suspend(mtd_device* mtd);
void mtd_resume(mtd_device* mtd);

// OOB layouts, always those of the device's master.
int mtd_ooblayout_ecc(mtd_device* mtd, int section, mtd_oob_region* oobecc);
int mtd_ooblayout_free(mtd_device* mtd, int section, mtd_oob_region* oobfree);
int mtd_ooblayout_find_eccregion(mtd_device* mtd, int eccbyte, int* section, mtd_oob_region* oobregion);
int mtd_ooblayout_get_eccbytes(mtd_device* mtd, u8* eccbuf, const u8* oobbuf, int start, int nbytes);
int mtd_ooblayout_set_eccbytes(mtd_device* mtd, const u8* eccbuf, u8* oobbuf, int start, int nbytes);
int mtd_ooblayout_get_databytes(mtd_device* mtd, u8* databuf, const u8* oobbuf, int start, int nbytes);
int mtd_ooblayout_set_databytes(mtd_device* mtd, const u8* databuf, u8* oobbuf, int start, int nbytes);
int mtd_ooblayout_count_freebytes(mtd_device* mtd);
int mtd_ooblayout_count_eccbytes(mtd_device* mtd);

// The bad-block checks are off while this is set (debugfs "expert_analysis_mode").
extern bool mtd_expert_analysis_mode;

// Registry. Users' add and remove hooks run with mtd_table_mutex held.
struct mtd_user {
    void (*add)(mtd_device* mtd);
    void (*remove)(mtd_device* mtd);
    list_head list;
};

extern struct mutex mtd_table_mutex;
extern backing_dev_info* mtd_backing_dev;

int add_mtd_device(mtd_device* mtd);
int del_mtd_device(mtd_device* mtd);
struct mtd_partition;
int mtd_device_parse_register(mtd_device* mtd, const char* const* types, void* parser_data,
                              const mtd_partition* parts, int nr_parts);
int mtd_device_unregister(mtd_device* master);
void register_mtd_user(mtd_user* user);
int unregister_mtd_user(mtd_user* user);
// Reference taking; the __ forms expect mtd_table_mutex held (or no race
// with deletion).
int __get_mtd_device(mtd_device* mtd);
mtd_device* get_mtd_device(mtd_device* mtd, int num);
mtd_device* get_mtd_device_nm(const char* name);
mtd_device* of_get_mtd_device_by_node(device_node* np);
void __put_mtd_device(mtd_device* mtd);
void put_mtd_device(mtd_device* mtd);
mtd_device* __mtd_next_device(int i);

// Joins several devices end to end; the result is not registered.
mtd_device* mtd_concat_create(mtd_device* subdev[], int num_devs, const char* name);
void mtd_concat_destroy(mtd_device* mtd);

// Mounting file systems that live directly on flash.
struct fs_context;
struct superblock;
int get_tree_mtd(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc));
void kill_mtd_super(superblock* sb);

constexpr unsigned MTD_CHAR_MAJOR = 90;
constexpr unsigned MTD_BLOCK_MAJOR = 31;

}  // namespace orvek
