// The Intel/Sharp extended command set: set-up from the probed chips and
// their extended query table, hardware partitions sharing one program/erase
// engine, reads, word and buffer programming, block erase with suspension
// for accesses elsewhere, sync, power management and the reset on reboot;
// block locking, lock restoration after power-up and direct mapping.
//
// Locking: each chip record's `mutex` guards its state; operations hold it
// except while they delay, sleep on `wq` or wait for completion. Partitions
// of one chip set also share a chip_shared record whose `lock` is taken
// with a chip mutex held; a contender's mutex is only ever tried, never
// waited for, while the shared lock is held.
#include <orvek/bitops.h>
#include <orvek/byteorder.h>
#include <orvek/delay.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/module.h>
#include <orvek/mtd/cfi.h>
#include <orvek/mtd/mtd.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uio.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Drives NOR flash by writing command codes into the mapped window and reading status back. Set-up
// parses the query table, applies fixups, fills in timings, may split chip sets into partitions
// and hooks its functions into the mtd_device. An operation then takes the chip's mutex, claims
// the chip with get_chip, writes its commands, waits in inval_cache_and_wait_for_operation, checks
// the error bits and gives the chip back with put_chip. The chip's state says what it is doing
// now; its oldstate remembers a suspended erase, which put_chip has to resume.
void cfi_intelext_destroy(mtd_device* mtd);
int do_read_onechip(map_info* map, cfi_chip* chip, loff_t adr, size_t len, u8* buf);
int cfi_intelext_write_words(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int cfi_intelext_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int cfi_intelext_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen);
int do_erase_oneblock(map_info* map, cfi_chip* chip, unsigned long adr, int len, void*);
void cfi_intelext_sync(mtd_device* mtd);
int cfi_intelext_lock(mtd_device* mtd, loff_t ofs, u64 len);
int cfi_intelext_unlock(mtd_device* mtd, loff_t ofs, u64 len);
int cfi_intelext_is_locked(mtd_device* mtd, loff_t ofs, u64 len);
int cfi_intelext_suspend(mtd_device* mtd);
void cfi_intelext_resume(mtd_device* mtd);
int cfi_intelext_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys);
int cfi_intelext_unpoint(mtd_device* mtd, loff_t from, size_t len);
void fixup_unlock_powerup_lock(mtd_device* mtd);
void fixup_use_fwh_lock(mtd_device* mtd);

mtd_chip_driver cfi_intelext_chipdrv = {nullptr, cfi_intelext_destroy, nullptr, "cfi_cmdset_0001", {}};

// Set-up reads this table in CFI mode alone, so code that also runs for JEDEC chips tests the
// result for null.
cfi_pri_intelext* extp_of(cfi_array* cfi) { return static_cast<cfi_pri_intelext*>(cfi->ext_query); }

// Callers pass the plain command code; cfi_cmd makes the bus word for this map from it.
void send(map_info* map, unsigned long c, unsigned long adr) { map_write(map, cfi_cmd(map, c), adr); }

bool status_ok(map_info* map, map_word status, unsigned long bits) { return map_word_andequal(map, status, cfi_cmd(map, bits)); }

// Read byte by byte, since a field of the table may sit at an odd offset.
u16 get_le16(const u8* p) { return u16(p[0] | p[1] << 8); }

// ---- The extended query table ----------------------------------------------

constexpr int OTPINFO_SIZE = 10;
// Includes the first block-type entry, which is why further BLOCKINFO_SIZE entries are counted
// less one.
constexpr int REGIONINFO_SIZE = 14;
constexpr int BLOCKINFO_SIZE = 8;
constexpr int PROGREGION_SIZE = 6;

// Converts one packed record in place: a 32-bit field at offset 0 and 16-bit ones at 4 and 7,
// moved with memcpy because 7 is odd. It must run once per copy of the table; on a big-endian CPU
// a second run would swap the bytes back.
void fix_otpinfo(u8* rec)
{
    u32 w = u32(rec[0]) | u32(rec[1]) << 8 | u32(rec[2]) << 16 | u32(rec[3]) << 24;
    memcpy(rec, &w, 4);
    u16 h = get_le16(rec + 4);
    memcpy(rec + 4, &h, 2);
    h = get_le16(rec + 7);
    memcpy(rec + 7, &h, 2);
}

// The table reveals its length piece by piece. It is read at a first size and walked, and if the
// walk needs bytes beyond those read, the copy is freed and a longer one read. Each pass starts
// from raw bytes, so the in-place conversions are not applied twice. The caller owns the result;
// null means an unreadable, unknown or oversized table.
cfi_pri_intelext* read_pri_intelext(map_info* map, u16 adr)
{
    cfi_array* cfi = cfi_of(map);
    unsigned extp_size = sizeof(cfi_pri_intelext);
again:
    auto* extp = static_cast<cfi_pri_intelext*>(cfi_read_pri(map, adr, u16(extp_size), "Intel/Sharp"));
    if (!extp)
        return nullptr;
    if (cfi->mfr_id == CFI_MFR_INTEL && cfi->chip_id == 0x881c && extp->minor_version == '3')
        extp->minor_version = '1';
    if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '5') {
        pr_err("  Unknown Intel/Sharp Extended Query version %c.%c.\n", extp->major_version, extp->minor_version);
        kfree(extp);
        return nullptr;
    }
    extp->feature_support = le32_to_cpu(le32(extp->feature_support));
    extp->blk_status_reg_mask = le16_to_cpu(le16(extp->blk_status_reg_mask));
    extp->prot_reg_addr = le16_to_cpu(le16(extp->prot_reg_addr));

    // Counts the bytes of `extra` walked so far. In a revision '3' table with two protection
    // fields and n burst bytes it goes 10, 12, 12 + n, 13 + n, and the region count is extra[12 +
    // n].
    unsigned extra_size = 0;
    if (extp->num_protection_fields >= 2) {
        extra_size += unsigned(extp->num_protection_fields - 1) * OTPINFO_SIZE;
        if (extp_size >= sizeof(*extp) + extra_size)
            for (int i = 0; i < extp->num_protection_fields - 1; ++i)
                fix_otpinfo(&extp->extra[i * OTPINFO_SIZE]);
    }
    if (extp->minor_version >= '1') {
        extra_size += 2;
        if (extp_size < sizeof(*extp) + extra_size)
            goto need_more;
        extra_size += extp->extra[extra_size - 1];
    }
    if (extp->minor_version >= '3') {
        extra_size += 1;
        if (extp_size < sizeof(*extp) + extra_size)
            goto need_more;
        int nb_parts = extp->extra[extra_size - 1];
        if (extp->minor_version >= '4')
            extra_size += 2;
        // A region with two block types takes 14 + 8 = 22 bytes. The size check comes before rinfo
        // is read; a shortfall in the further block entries is caught in the next round or after
        // the loop.
        for (int i = 0; i < nb_parts; ++i) {
            u8* rinfo = &extp->extra[extra_size];
            extra_size += REGIONINFO_SIZE;
            if (extp_size < sizeof(*extp) + extra_size)
                goto need_more;
            u16 n = get_le16(rinfo);
            memcpy(rinfo, &n, 2);
            extra_size += unsigned(rinfo[5] ? rinfo[5] - 1 : 0) * BLOCKINFO_SIZE;
        }
        if (extp->minor_version >= '4')
            extra_size += PROGREGION_SIZE;
        if (extp_size < sizeof(*extp) + extra_size)
            goto need_more;
    }
    return extp;

need_more:
    extp_size = sizeof(*extp) + extra_size;
    kfree(extp);
    // Each retry asks for more than the one before, so length bytes that make no sense would let
    // the copy grow; 4096 bytes is the limit.
    if (extp_size > 4096) {
        pr_err("%s: cfi_pri_intelext is too fat\n", "read_pri_intelext");
        return nullptr;
    }
    goto again;
}

// ---- Fixups -----------------------------------------------------------------

void fixup_convert_atmel_pri(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    cfi_pri_intelext* extp = extp_of(cfi);
    // Undo the conversion: these bytes are the Atmel table's.
    extp->feature_support = le32_to_cpu(le32(extp->feature_support));
    extp->blk_status_reg_mask = le16_to_cpu(le16(extp->blk_status_reg_mask));
    extp->prot_reg_addr = le16_to_cpu(le16(extp->prot_reg_addr));
    cfi_pri_atmel atmel_pri;
    memcpy(&atmel_pri, extp, sizeof atmel_pri);
    constexpr size_t converted = offsetof(cfi_pri_intelext, feature_support);
    // Clears everything from feature_support on, so that no Atmel byte is later taken for an Intel
    // field. The bytes before it are kept.
    memset(reinterpret_cast<u8*>(extp) + converted, 0, sizeof(cfi_pri_intelext) - converted);
    const u8 features = atmel_pri.features;
    pr_err("atmel Features: %02x\n", features);
    // Moves the Atmel bits to the places the rest of the driver tests. For instance 0x0a becomes
    // bits 1 and 9, or 0x202: bit 1 lets chip_ready suspend an erase, and bit 9 is one condition
    // for splitting into partitions.
    u32 fs = 0;
    if (features & 0x01)
        fs |= 1 << 0;
    if (features & 0x02)
        fs |= 1 << 1;
    if (features & 0x04)
        fs |= 1 << 2;
    if (features & 0x08)
        fs |= 1 << 9;
    if (features & 0x20)
        fs |= 1 << 7;
    if (features & 0x40)
        fs |= 1 << 4;
    if (features & 0x80)
        fs |= 1 << 6;
    extp->feature_support = fs;
    // A zero typical time keeps fixup_use_write_buffers, further down the same table, from
    // choosing buffer writes.
    cfi->query->buf_write_timeout_typ = 0;
    cfi->query->buf_write_timeout_max = 0;
}

void fixup_at49bv640dx_lock(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    // Bit 5 stands for instant block locking. Together with the flag it makes powerup_locked true,
    // so lock states are saved at suspend and blocks unlocked again at resume.
    extp_of(cfi)->feature_support |= 1 << 5;
    mtd->flags |= MTD_POWERUP_LOCK;
}

void fixup_use_write_buffers(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    if (cfi->query->buf_write_timeout_typ) {
        pr_info("Using buffer write method\n");
        mtd->_write = cfi_intelext_write_buffers;
        mtd->_writev = cfi_intelext_writev;
    }
}

void fixup_st_m28w320ct(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    cfi->query->buf_write_timeout_typ = 0;
    cfi->query->buf_write_timeout_max = 0;
}

void fixup_st_m28w320cb(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    u32 w;
    memcpy(&w, &cfi->query->erase_region_info[1], 4);
    // The low half holds the number of blocks less one, so 0x3e makes 63 blocks. The block size in
    // the high half stays.
    w = (w & 0xffff0000) | 0x3e;
    memcpy(&cfi->query->erase_region_info[1], &w, 4);
}

bool is_lh28f640bf(cfi_array* cfi)
{
    return cfi->mfr_id == CFI_MFR_SHARP && cfi->chip_id >= 0xb0 && cfi->chip_id <= 0xb3;
}

void fixup_LH28F640BF(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    // Needed although the fixup table already picks the maker: cfi_intelext_resume calls this for
    // whatever chip it finds.
    if (!is_lh28f640bf(cfi))
        return;
    pr_info("Reset Partition Config. Register: 1 Partition of 4 planes\n");
    send(map, 0x60, 0);
    send(map, 0x04, 0);
    pr_info("cfi_cmdset_0001: Simultaneous Operations disabled\n");
    // With bit 9 off, cfi_intelext_partition_fixup leaves the chip set whole, in line with the
    // single partition configured above.
    extp_of(cfi)->feature_support &= ~(1u << 9);
}

void fixup_use_point(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    // Pointing hands out addresses in the mapping, so a map marked NO_XIP does not get it. A
    // _point set earlier is kept.
    if (!mtd->_point && map->phys != NO_XIP) {
        mtd->_point = cfi_intelext_point;
        mtd->_unpoint = cfi_intelext_unpoint;
    }
}

// The order counts: the Atmel conversion zeroes the timeout that the write-buffer entry tests, so
// it has to stand before it. The entry with a null function marks the end.
const cfi_fixup_entry cfi_fixup_table[] = {
    {CFI_MFR_ATMEL, CFI_ID_ANY, fixup_convert_atmel_pri},
    {CFI_MFR_ATMEL, 0x02de, fixup_at49bv640dx_lock},
    {CFI_MFR_ATMEL, 0x02db, fixup_at49bv640dx_lock},
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {CFI_MFR_ST, 0x00ba, fixup_st_m28w320ct},
    {CFI_MFR_ST, 0x00bb, fixup_st_m28w320cb},
    {CFI_MFR_INTEL, CFI_ID_ANY, fixup_unlock_powerup_lock},
    {CFI_MFR_SHARP, CFI_ID_ANY, fixup_unlock_powerup_lock},
    {CFI_MFR_SHARP, CFI_ID_ANY, fixup_LH28F640BF},
    {0, 0, nullptr},
};

// Used for chips in JEDEC mode, where no extended table is read; the entries replace the lock and
// unlock functions.
const cfi_fixup_entry jedec_fixup_table[] = {
    {CFI_MFR_INTEL, 0x00ad, fixup_use_fwh_lock},
    {CFI_MFR_INTEL, 0x00ac, fixup_use_fwh_lock},
    {CFI_MFR_ST, 0x002f, fixup_use_fwh_lock},
    {CFI_MFR_ST, 0x0080, fixup_use_fwh_lock},
    {CFI_MFR_ST, 0x0081, fixup_use_fwh_lock},
    {0, 0, nullptr},
};

// Applied in both modes, after the table chosen for the mode.
const cfi_fixup_entry fixup_table[] = {
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_point},
    {0, 0, nullptr},
};

// ---- Set-up -----------------------------------------------------------------

void free_regions(mtd_device* mtd)
{
    // Works on a half-filled array too: kcalloc zeroed it, and kfree accepts null.
    if (mtd->eraseregions)
        for (int i = 0; i < mtd->numeraseregions; ++i)
            kfree(mtd->eraseregions[i].lockmap);
    kfree(mtd->eraseregions);
    mtd->eraseregions = nullptr;
}

// Splits each chip set into its hardware partitions and gives each a chip record, so that they can
// be claimed one by one. It returns 0 without a split when the table does not announce partitions,
// and an error before the cfi_array has been replaced. On success the old array is freed, and
// *pcfi and map->chip_priv both point to the new one.
int cfi_intelext_partition_fixup(mtd_device* mtd, cfi_array** pcfi)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = *pcfi;
    cfi_pri_intelext* extp = extp_of(cfi);
    if (!extp || extp->major_version != '1' || extp->minor_version < '3' || !(extp->feature_support & (1 << 9)))
        return 0;

    // Walks `extra` by the same steps as read_pri_intelext but without size checks, relying on
    // that function to have read enough. A change to the layout has to be made in both.
    int offs = 0;
    if (extp->num_protection_fields >= 2)
        offs = (extp->num_protection_fields - 1) * OTPINFO_SIZE;
    offs += extp->extra[offs + 1] + 2;
    int numregions = extp->extra[offs];
    offs += 1;
    if (extp->minor_version >= '4')
        offs += 2;
    int numparts = 0;
    for (int i = 0; i < numregions; ++i) {
        const u8* rinfo = &extp->extra[offs];
        u16 n;
        memcpy(&n, rinfo, 2);
        numparts += n;
        offs += REGIONINFO_SIZE + (rinfo[5] ? rinfo[5] - 1 : 0) * BLOCKINFO_SIZE;
    }
    // No region listed still means one partition, which also keeps zero out of the bit count
    // below.
    if (!numparts)
        numparts = 1;
    if (extp->minor_version >= '4') {
        const u8* prinfo = &extp->extra[offs];
        mtd->writesize = u32(cfi_time_pow2(cfi->interleave, prinfo[0]));
        mtd->flags &= ~MTD_BIT_WRITEABLE;
        pr_debug("%s: program region size/ctrl_valid/ctrl_inval = %d/%d/%d\n", map->name, int(mtd->writesize),
                 cfi->interleave * prinfo[2], cfi->interleave * prinfo[4]);
    }

    // Four partitions in a 16 MiB chip set (chipshift 24) give 24 - 2 = 22, so 4 MiB each.
    // Counting trailing zeros yields the logarithm for powers of two alone, hence the last test in
    // the check below.
    int partshift = int(cfi->chipshift) - __builtin_ctz(unsigned(numparts));
    // Partitions smaller than an erase block, or a count that is no power
    // of two (the partitions would reach past their chip set), cannot be.
    if (partshift < 0 || (1UL << partshift) < mtd->erasesize || (numparts & (numparts - 1))) {
        pr_err("%s: bad number of hw partitions (%d)\n", "cfi_intelext_partition_fixup", numparts);
        return -EINVAL;
    }
    // A chip set larger than the mapping (the probe copes with one whole
    // chip set that does not fit) would have partitions that begin past the
    // window's end: they could not be reached, not even to be reset.
    if (numparts > 1 && (u64(cfi->numchips) << cfi->chipshift) > map->size) {
        pr_err("%s: hw partitions reach past the mapping (%d)\n", "cfi_intelext_partition_fixup", numparts);
        return -EINVAL;
    }
    int numvirtchips = cfi->numchips * numparts;
    auto* newcfi =
        static_cast<cfi_array*>(kmalloc(sizeof(cfi_array) + sizeof(cfi_chip) * size_t(numvirtchips), GFP_KERNEL));
    if (!newcfi)
        return -ENOMEM;
    // One record per chip set, in a single array. The priv of chips[0] points to its start, and
    // cfi_intelext_destroy frees the array through that pointer.
    auto* shared = static_cast<chip_shared*>(kmalloc_array(size_t(cfi->numchips), sizeof(chip_shared), GFP_KERNEL));
    if (!shared) {
        kfree(newcfi);
        return -ENOMEM;
    }
    memcpy(newcfi, cfi, sizeof(cfi_array));
    newcfi->numchips = numvirtchips;
    newcfi->chipshift = unsigned(partshift);
    cfi_chip* chip = &newcfi->chips[0];
    for (int i = 0; i < cfi->numchips; ++i) {
        shared[i].writing = shared[i].erasing = nullptr;
        mutex_init(&shared[i].lock);
        for (int j = 0; j < numparts; ++j) {
            // The copy carries over the timings, so these have to be filled in before set-up gets
            // here. A wait queue and a mutex cannot be copied and are initialised afresh.
            memcpy(static_cast<void*>(chip), &cfi->chips[i], sizeof(cfi_chip));
            chip->start += (unsigned long)j << partshift;
            chip->priv = &shared[i];
            init_waitqueue_head(&chip->wq);
            mutex_init(&chip->mutex);
            ++chip;
        }
    }
    pr_debug("%s: %d set(s) of %d interleaved chips --> %d partitions of %d KiB\n", map->name, cfi->numchips,
             cfi->interleave, newcfi->numchips, 1 << (partshift - 10));
    map->chip_priv = newcfi;
    *pcfi = newcfi;
    // Frees the array alone: the query and ext_query pointers were copied, and what they point to
    // now belongs to the new array.
    kfree(cfi);
    return 0;
}

int cfi_intelext_reboot(notifier_block* nb, unsigned long, void*);

// Takes over the mtd_device. On failure it frees it along with the region list and the extended
// table and returns null; the cfi_array is left to the map.
mtd_device* cfi_intelext_setup(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    // The bytes one interleaved set covers: a dev_size of 24 with an interleave of 2 gives 32 MiB.
    unsigned long devsize = (1UL << cfi->query->dev_size) * unsigned(cfi->interleave);
    mtd->size = u64(devsize) * unsigned(cfi->numchips);
    mtd->numeraseregions = cfi->query->num_erase_regions * cfi->numchips;
    mtd->eraseregions = static_cast<mtd_erase_region_info*>(
        kcalloc(size_t(mtd->numeraseregions), sizeof(mtd_erase_region_info), GFP_KERNEL));
    if (!mtd->eraseregions)
        goto setup_err;

    {
        // Summed in 64 bits: a region list whose total wraps a 32-bit
        // sum back to the chip size must still be refused.
        u64 offset = 0;
        for (int i = 0; i < cfi->query->num_erase_regions; ++i) {
            u32 w;
            memcpy(&w, &cfi->query->erase_region_info[i], 4);
            // The low half is the block count less one, the high half the block size in units of
            // 256 bytes. So 0x0200003e is 63 blocks of 0x20000 bytes, and with an interleave of 2
            // the bus sees 256 KiB blocks.
            unsigned long ernum = (w & 0xffff) + 1;
            unsigned long ersize = ((w >> 8) & ~0xffUL) * unsigned(cfi->interleave);
            // A region of empty blocks could never be walked.
            if (!ersize)
                goto setup_err;
            if (mtd->erasesize < ersize)
                mtd->erasesize = u32(ersize);
            for (int j = 0; j < cfi->numchips; ++j) {
                // Entries are grouped by chip set: with two regions per chip set, the second set
                // uses entries 2 and 3, each shifted by devsize.
                mtd_erase_region_info* r = &mtd->eraseregions[j * cfi->query->num_erase_regions + i];
                r->offset = u64(j) * devsize + offset;
                r->erasesize = u32(ersize);
                r->numblocks = u32(ernum);
                r->lockmap = static_cast<unsigned long*>(kmalloc(ernum / 8 + 1, GFP_KERNEL));
                if (!r->lockmap)
                    goto setup_err;
            }
            offset += u64(ersize) * ernum;
        }
        // The regions must cover the chip set exactly, as their offsets are what the lock save and
        // restore below compute block addresses from.
        if (offset != devsize) {
            pr_warn("Sum of regions (%llx) != total size of set of interleaved chips (%lx)\n",
                    (unsigned long long)offset, devsize);
            goto setup_err;
        }
        // A size that overflowed, or regions of empty blocks.
        if (!devsize || !mtd->erasesize)
            goto setup_err;
        for (int i = 0; i < mtd->numeraseregions; ++i)
            pr_debug("erase region %d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
                     (unsigned long long)mtd->eraseregions[i].offset, mtd->eraseregions[i].erasesize,
                     int(mtd->eraseregions[i].numblocks));
    }

    // May replace the array, hence the address: afterwards `cfi` is the current one. On failure it
    // is unchanged, which setup_err relies on.
    if (cfi_intelext_partition_fixup(mtd, &cfi))
        goto setup_err;

    // The mtd_device now holds pointers to functions of this module, so the module has to stay
    // loaded.
    __module_get(THIS_MODULE);
    mtd->reboot_notifier.notifier_call = cfi_intelext_reboot;
    register_reboot_notifier(&mtd->reboot_notifier);
    return mtd;

setup_err:
    free_regions(mtd);
    kfree(cfi->ext_query);
    cfi->ext_query = nullptr;
    kfree(mtd);
    return nullptr;
}

int cfi_intelext_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    return cfi_read<do_read_onechip>(mtd, from, len, retlen, buf);
}

int cfi_intelext_erase_varsize(mtd_device* mtd, erase_info* instr)
{
    return cfi_erase_varsize<do_erase_oneblock>(mtd, instr);
}

}  // namespace

// Word writes are the default here, and fixups may put buffer writes in their place. The fixups
// can also change the query data, so they run before the timings are derived from it.
mtd_device* cfi_cmdset_0001(map_info* map, int primary)
{
    cfi_array* cfi = cfi_of(map);
    auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    if (!mtd)
        return nullptr;
    mtd->priv = map;
    mtd->type = MTD_NORFLASH;
    mtd->_erase = cfi_intelext_erase_varsize;
    mtd->_read = cfi_intelext_read;
    mtd->_write = cfi_intelext_write_words;
    mtd->_sync = cfi_intelext_sync;
    mtd->_lock = cfi_intelext_lock;
    mtd->_unlock = cfi_intelext_unlock;
    mtd->_is_locked = cfi_intelext_is_locked;
    mtd->_suspend = cfi_intelext_suspend;
    mtd->_resume = cfi_intelext_resume;
    mtd->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
    mtd->name = map->name;
    mtd->writesize = 1;
    mtd->writebufsize = u32(cfi_wbufsize(cfi));
    mtd->reboot_notifier.notifier_call = cfi_intelext_reboot;

    if (cfi->cfi_mode == CFI_MODE_CFI) {
        u16 adr = primary ? cfi->query->primary_ext_addr : cfi->query->alt_ext_addr;
        cfi_pri_intelext* extp = read_pri_intelext(map, adr);
        if (!extp) {
            kfree(mtd);
            return nullptr;
        }
        cfi->ext_query = extp;
        cfi_fixup(mtd, cfi_fixup_table);
        if (extp->suspend_cmd_support & 1)
            pr_notice("cfi_cmdset_0001: Erase suspend on write enabled\n");
    } else if (cfi->cfi_mode == CFI_MODE_JEDEC) {
        cfi_fixup(mtd, jedec_fixup_table);
    }
    cfi_fixup(mtd, fixup_table);

    for (int i = 0; i < cfi->numchips; ++i) {
        cfi_chip* c = &cfi->chips[i];
        const cfi_query* q = cfi->query;
        // Times are in microseconds, as the wait function shows by passing a thousandth of them to
        // msleep. Without a figure in the query a word counts as 50 ms, at most 400 ms, and a
        // block erase as 2 s, at most 16 s.
        c->word_write_time = q->word_write_timeout_typ ? cfi_time_pow2(1, q->word_write_timeout_typ) : 50000;
        if (q->buf_write_timeout_typ)
            c->buffer_write_time = cfi_time_pow2(1, q->buf_write_timeout_typ);
        c->erase_time = q->block_erase_timeout_typ ? cfi_time_pow2(1000, q->block_erase_timeout_typ) : 2000000;
        c->word_write_time_max = q->word_write_timeout_typ && q->word_write_timeout_max
                                     ? cfi_time_pow2(1, q->word_write_timeout_typ + q->word_write_timeout_max)
                                     : 400000;
        if (q->buf_write_timeout_typ && q->buf_write_timeout_max)
            c->buffer_write_time_max = cfi_time_pow2(1, q->buf_write_timeout_typ + q->buf_write_timeout_max);
        c->erase_time_max = q->block_erase_timeout_typ && q->block_erase_timeout_max
                                ? cfi_time_pow2(1000, q->block_erase_timeout_typ + q->block_erase_timeout_max)
                                : 16000000;
        c->point_count = 0;
        init_waitqueue_head(&c->wq);
    }
    map->chip_driver = &cfi_intelext_chipdrv;
    // Comes last because the split into partitions copies the chip records with the timings just
    // set.
    return cfi_intelext_setup(mtd);
}

// These two sets differ from the first in name alone here: the same code serves all three.
mtd_device* cfi_cmdset_0003(map_info* map, int primary) { return cfi_cmdset_0001(map, primary); }
mtd_device* cfi_cmdset_0200(map_info* map, int primary) { return cfi_cmdset_0001(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0001);
EXPORT_SYMBOL(cfi_cmdset_0003);
EXPORT_SYMBOL(cfi_cmdset_0200);

namespace {

// ---- Arbitration --------------------------------------------------------

void put_chip(map_info* map, cfi_chip* chip, unsigned long adr);

// 0 when the caller may go ahead in `mode`, -EAGAIN when the state may have
// changed meanwhile, -EIO when the chip cannot be used.
int chip_ready(map_info* map, cfi_chip* chip, unsigned long adr, flstate_t mode)
{
    cfi_array* cfi = cfi_of(map);
    cfi_pri_intelext* cfip = extp_of(cfi);
    // Limits the wait for an erase to suspend to one second.
    unsigned long timeo = jiffies + HZ;

    // A sync overwrites oldstate, which would lose the record of a suspended erase, so it has to
    // wait until that erase has been resumed.
    if (mode == FL_SYNCING && chip->oldstate != FL_READY) {
        cfi_chip_wait(chip);
        return -EAGAIN;
    }
    switch (chip->state) {
    case FL_STATUS: {
        // Bit 0x80 means ready. On a partitioned chip 0x01 is accepted as well.
        map_word status = map_read(map, adr);
        if (status_ok(map, status, 0x80) || (chip->priv && status_ok(map, status, 0x01)))
            return 0;
        // Polls once per call. The mutex is free during the delay and the state may change
        // meanwhile, so the caller starts over instead of this looping on an old view.
        mutex_unlock(&chip->mutex);
        cfi_udelay(1);
        mutex_lock(&chip->mutex);
        return -EAGAIN;
    }
    case FL_READY:
    case FL_CFI_QUERY:
    case FL_JEDEC_QUERY:
        return 0;
    case FL_ERASING: {
        // An erase gives way to reading and pointing, and to programming where suspend_cmd_support
        // has bit 0. It needs feature bit 1 in any case; all other requests sleep until the erase
        // is over.
        if (!cfip || !(cfip->feature_support & 2) ||
            !(mode == FL_READY || mode == FL_POINT || (mode == FL_WRITING && (cfip->suspend_cmd_support & 1))))
            break;
        // The block being erased cannot be used even while suspended. For a 128 KiB block at
        // 0x40000 the mask is ~0x1ffff: address 0x5fffe masks to 0x40000 and waits, while 0x60000
        // lies outside and suspends the erase.
        if ((adr & chip->busy_block_mask) == chip->busy_block_addr)
            break;
        // These parts cannot suspend an erase of their 32 KiB blocks.
        if (cfi->mfr_id == CFI_MFR_INTEL && cfi->chip_id == 0x8963 && chip->busy_block_mask == ~0x7fffUL)
            break;
        // Suspends, then selects read-status mode for the poll below. The eraser sees that the
        // state is no longer FL_ERASING and sleeps; oldstate tells put_chip to resume it, and
        // erase_suspended tells its wait to start its time limit again.
        send(map, 0xb0, chip->busy_block_addr);
        send(map, 0x70, chip->busy_block_addr);
        chip->oldstate = FL_ERASING;
        chip->state = FL_ERASE_SUSPENDING;
        chip->erase_suspended = 1;
        for (;;) {
            map_word status = map_read(map, chip->busy_block_addr);
            if (status_ok(map, status, 0x80))
                break;
            if (time_after(jiffies, timeo)) {
                // The claim has failed, so the chip is given back through put_chip before the
                // error is returned.
                put_chip(map, chip, adr);
                pr_err("%s: Chip not ready after erase suspended: status = 0x%lx\n", map->name, status.x[0]);
                return -EIO;
            }
            mutex_unlock(&chip->mutex);
            cfi_udelay(1);
            mutex_lock(&chip->mutex);
        }
        chip->state = FL_STATUS;
        return 0;
    }
    case FL_XIP_WHILE_ERASING:
        if (mode != FL_READY && mode != FL_POINT &&
            (mode != FL_WRITING || !cfip || !(cfip->suspend_cmd_support & 1)))
            break;
        // No command is needed to interrupt this state; put_chip restores it from oldstate.
        chip->oldstate = chip->state;
        chip->state = FL_READY;
        return 0;
    case FL_SHUTDOWN:
        return -EIO;
    case FL_POINT:
        // A pointed chip is already in array mode, so a plain read can go ahead. Other requests
        // would change what the mapping shows and wait.
        if (mode == FL_READY && chip->oldstate == FL_READY)
            return 0;
        break;
    default:
        break;
    }
    cfi_chip_wait(chip);
    return -EAGAIN;
}

// How long a chip may stay busy in read-status mode. After an operation
// whose completion wait gave up, as long as the longest operation its query
// allows (it may still be running); otherwise the chip runs nothing, and a
// busy status (a chip that dropped its ready bit with a cleared error) is
// given a second.
unsigned long status_wait_jiffies(const cfi_chip* chip)
{
    if (!chip->op_timed_out)
        return HZ;
    // With an erase limit of 16000000 us the wait is 16 s. If the longest limit is below a second,
    // the result is still one second.
    int longest = max(chip->erase_time_max, max(chip->buffer_write_time_max, chip->word_write_time_max));
    return max<unsigned long>(HZ, usecs_to_jiffies(unsigned(longest)));
}

// Call it with chip->mutex held. The mutex may be dropped and retaken inside, so what was read
// from the chip record before the call may be out of date after it. On 0 the chip is the caller's
// until put_chip; on an error callers return without put_chip.
int get_chip(map_info* map, cfi_chip* chip, unsigned long adr, flstate_t mode)
{
    // A chip left in read-status mode that never reports ready again (one
    // that dropped its ready bit with a cleared error) fails the caller
    // instead of holding it for ever. Only polls of a busy status count:
    // the deadline starts at the first one and again after any sleep.
    bool polling = false;
    unsigned long status_timeo = 0;
    for (;;) {
        // Reads pass by this block, since they do not use the program/erase engine. The other
        // modes compete for it, and shared->writing names the partition that has it.
        if (chip->priv &&
            (mode == FL_WRITING || mode == FL_ERASING || mode == FL_OTP_WRITE || mode == FL_SHUTDOWN) &&
            chip->state != FL_SYNCING) {
            auto* shared = static_cast<chip_shared*>(chip->priv);
            mutex_lock(&shared->lock);
            cfi_chip* contender = shared->writing;
            if (contender && contender != chip) {
                // Other tasks take the shared lock with a chip mutex held, so waiting here for the
                // contender's mutex could deadlock. A failed try lets go of the shared lock and
                // begins again.
                int got = mutex_trylock(&contender->mutex);
                mutex_unlock(&shared->lock);
                if (!got) {
                    cond_resched();
                    continue;
                }
                // The question is settled on the contender's record: if it is erasing, chip_ready
                // may suspend that erase in favour of this write. The own mutex is released
                // because that call can sleep.
                mutex_unlock(&chip->mutex);
                int ret = chip_ready(map, contender, contender->start, mode);
                mutex_lock(&chip->mutex);
                if (ret == -EAGAIN) {
                    mutex_unlock(&contender->mutex);
                    continue;
                }
                if (ret) {
                    mutex_unlock(&contender->mutex);
                    return ret;
                }
                mutex_lock(&shared->lock);
                if (chip->state == FL_SYNCING) {
                    // A sync took this chip meanwhile: give the contender
                    // back (put_chip takes the shared lock itself).
                    mutex_unlock(&shared->lock);
                    put_chip(map, contender, contender->start);
                    mutex_unlock(&contender->mutex);
                    continue;
                }
                mutex_unlock(&contender->mutex);
            }
            // An erase of this chip set is already suspended: wait for it.
            if (mode == FL_ERASING && shared->erasing && shared->erasing->oldstate == FL_ERASING) {
                mutex_unlock(&shared->lock);
                cfi_chip_wait(chip);
                continue;
            }
            // The engine is now this chip's. A write that borrows it from a suspended erase leaves
            // shared->erasing alone, and that is how put_chip finds the partition to return it to.
            shared->writing = chip;
            if (mode == FL_ERASING)
                shared->erasing = chip;
            mutex_unlock(&shared->lock);
        }
        // Noted before the call, because chip_ready can change the state.
        bool status_poll = chip->state == FL_STATUS && !(mode == FL_SYNCING && chip->oldstate != FL_READY);
        int ret = chip_ready(map, chip, adr, mode);
        // The chip can be used again, so an earlier timeout no longer calls for the longer status
        // wait.
        if (!ret)
            chip->op_timed_out = 0;
        if (ret != -EAGAIN)
            return ret;
        if (!status_poll || chip->state != FL_STATUS) {
            polling = false;
        } else if (!polling) {
            polling = true;
            status_timeo = jiffies + status_wait_jiffies(chip);
        } else if (time_after(jiffies, status_timeo)) {
            pr_err("%s: Waiting for chip to be ready timed out.\n", map->name);
            return -EIO;
        }
    }
}

// The counterpart of a successful get_chip, called with chip->mutex held. It returns the shared
// engine, resumes a suspended erase according to oldstate and wakes the waiters. When it hands the
// engine to another partition it drops chip->mutex for a time.
void put_chip(map_info* map, cfi_chip* chip, unsigned long)
{
    if (chip->priv) {
        auto* shared = static_cast<chip_shared*>(chip->priv);
        mutex_lock(&shared->lock);
        // Say A was erasing and B interrupted it to write: writing is B and erasing still A. B's
        // put_chip sets writing back to A and calls itself for A, whose oldstate is FL_ERASING, so
        // the nested call goes on to the switch and sends the resume.
        if (shared->writing == chip && chip->oldstate == FL_READY) {
            // Hand the engine back to the partition whose erase we
            // interrupted, and resume it.
            cfi_chip* loaner = shared->erasing;
            shared->writing = loaner;
            if (loaner && loaner != chip) {
                mutex_lock(&loaner->mutex);
                mutex_unlock(&shared->lock);
                mutex_unlock(&chip->mutex);
                put_chip(map, loaner, loaner->start);
                mutex_lock(&chip->mutex);
                mutex_unlock(&loaner->mutex);
                wake_up(&chip->wq);
                return;
            }
            // No other partition has an erase waiting, so the engine becomes free.
            shared->erasing = nullptr;
            shared->writing = nullptr;
        } else if (shared->erasing == chip && shared->writing != chip) {
            // The writer that borrowed the engine resumes our erase.
            mutex_unlock(&shared->lock);
            wake_up(&chip->wq);
            return;
        }
        mutex_unlock(&shared->lock);
    }
    switch (chip->oldstate) {
    case FL_ERASING:
        // Resumes the erase and returns to read-status mode, in which the eraser polls. Setting
        // oldstate to FL_READY records that nothing is suspended any longer.
        send(map, 0xd0, chip->busy_block_addr);
        send(map, 0x70, chip->busy_block_addr);
        chip->oldstate = FL_READY;
        chip->state = FL_ERASING;
        break;
    case FL_XIP_WHILE_ERASING:
        chip->state = FL_XIP_WHILE_ERASING;
        chip->oldstate = FL_READY;
        break;
    case FL_READY:
    case FL_STATUS:
    case FL_JEDEC_QUERY:
        break;
    default:
        pr_err("%s: put_chip() called with oldstate %d!!\n", map->name, int(chip->oldstate));
        break;
    }
    wake_up(&chip->wq);
}

// Waits for the operation the chip's current state stands for; 0 or -ETIME.
int inval_cache_and_wait_for_operation(map_info* map, cfi_chip* chip, unsigned long cmd_adr, unsigned long inval_adr,
                                       int inval_len, int chip_op_time, int chip_op_time_max)
{
    // The state set by the caller marks its operation. While the chip shows another state, someone
    // has suspended the operation, and the loop sleeps rather than take their status for its own.
    flstate_t chip_state = chip->state;
    mutex_unlock(&chip->mutex);
    if (inval_len && map->inval_cache)
        map->inval_cache(map, inval_adr, inval_len);
    mutex_lock(&chip->mutex);

    // In microseconds. Callers that pass 0, as for the buffer set-up, get half a second.
    long timeo = chip_op_time_max ? chip_op_time_max : 500000;
    long reset_timeo = timeo;
    // Half the typical time is slept in one go. A typical erase of 1 s at HZ 100 sleeps 500 ms and
    // then 10 ms at a time; an operation whose half is shorter than a tick is polled every
    // microsecond.
    long sleep_time = chip_op_time / 2;
    for (;;) {
        if (chip->state != chip_state) {
            cfi_chip_wait(chip);
            continue;
        }
        map_word status = map_read(map, cmd_adr);
        if (status_ok(map, status, 0x80))
            break;
        // The time spent suspended must not count against the erase, so its full limit begins
        // again.
        if (chip->erase_suspended && chip_state == FL_ERASING) {
            timeo = reset_timeo;
            chip->erase_suspended = 0;
        }
        // Tested for zero or less, since a sleep takes off a whole step and can jump past zero.
        // The operation may still be running; op_timed_out makes the next get_chip allow for that.
        if (timeo <= 0) {
            send(map, 0x70, cmd_adr);
            chip->state = FL_STATUS;
            chip->op_timed_out = 1;
            return -ETIME;
        }
        mutex_unlock(&chip->mutex);
        if (sleep_time >= 1000000 / long(HZ)) {
            msleep(unsigned(sleep_time / 1000));
            timeo -= sleep_time;
            sleep_time = 1000000 / HZ;
        } else {
            udelay(1);
            cond_resched();
            timeo--;
        }
        mutex_lock(&chip->mutex);
    }
    // The chip is left in read-status mode, so callers can read the error bits straight away.
    chip->state = FL_STATUS;
    return 0;
}

// ---- Reads ------------------------------------------------------------------

int do_read_onechip(map_info* map, cfi_chip* chip, loff_t adr, size_t len, u8* buf)
{
    adr += loff_t(chip->start);
    // Commands need an address aligned to the bus word. The copy below uses the exact one, so a
    // read may start and end at any byte.
    unsigned long cmd_addr = (unsigned long)adr & ~(unsigned long)(map->bankwidth - 1);
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, cmd_addr, FL_READY);
    if (ret)
        return ret;
    // A chip already in array mode gets no command, so a run of reads sends 0xff once.
    if (chip->state != FL_POINT && chip->state != FL_READY) {
        send(map, 0xff, cmd_addr);
        chip->state = FL_READY;
    }
    map_copy_from(map, buf, (unsigned long)adr, ssize_t(len));
    put_chip(map, chip, cmd_addr);
    return 0;
}

// ---- Programming --------------------------------------------------------------

// Reads the status after a program and turns its error bits into a result.
int program_status(map_info* map, unsigned long adr, const char* what)
{
    cfi_array* cfi = cfi_of(map);
    map_word status = map_read(map, adr);
    // 0x1a covers the three error bits looked at here. They are tested in a fixed order: 0x02
    // gives -EROFS, then 0x08 gives -EIO, and what is left, 0x10, gives -EINVAL. A status of 0x8a
    // has two of them and returns -EROFS.
    if (!map_word_bitsset(map, status, cfi_cmd(map, 0x1a)))
        return 0;
    unsigned long chipstatus = cfi_merge_status(status, map, cfi);
    // Error bits stay set until cleared; left alone, they would be put down to the next operation.
    send(map, 0x50, adr);
    send(map, 0x70, adr);
    if (chipstatus & 0x02)
        return -EROFS;
    if (chipstatus & 0x08) {
        pr_err("%s: %s error (bad VPP)\n", map->name, what);
        return -EIO;
    }
    pr_err("%s: %s error (status 0x%lx)\n", map->name, what, chipstatus);
    return -EINVAL;
}

int do_write_oneword(map_info* map, cfi_chip* chip, unsigned long adr, map_word datum)
{
    cfi_array* cfi = cfi_of(map);
    adr += chip->start;
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, adr, FL_WRITING);
    if (ret)
        return ret;
    // Switched on after the chip has been claimed and off again on the single way out below, so
    // the two calls stay balanced.
    cfi_set_vpp(map, 1);
    send(map, cfi->query->primary_id == P_ID_INTEL_PERFORMANCE ? 0x41 : 0x40, adr);
    map_write(map, datum, adr);
    // The wait takes this value as the mark of the operation, so it has to be set before the call,
    // with the mutex still held.
    chip->state = FL_WRITING;
    ret = inval_cache_and_wait_for_operation(map, chip, adr, adr, map->bankwidth, chip->word_write_time,
                                             chip->word_write_time_max);
    if (ret)
        pr_err("%s: word write error (status timeout)\n", map->name);
    else
        ret = program_status(map, adr, "word write");
    cfi_set_vpp(map, 0);
    put_chip(map, chip, adr);
    return ret;
}

// The bytes of a partly written word that the write does not cover stay
// all ones: programming them changes nothing.
int ff_padded_word(map_info* map, cfi_chip*, unsigned long, const u8* buf, int start, int len, map_word* out)
{
    *out = map_word_load_partial(map, map_word_ff(map), buf, start, len);
    return 0;
}

// The functions by which cfi_write_words programs a word and fills up a partial one.
constexpr cfi_word_writer WORD_WRITER = {do_write_oneword, ff_padded_word};

int cfi_intelext_write_words(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    return cfi_write_words(mtd, to, len, retlen, buf, &WORD_WRITER);
}

// Fills one bus word from the vectors at byte `gap` of the word onwards;
// bytes beyond the data stay all ones.
map_word fill_from_vecs(map_info* map, int gap, const kvec** pvec, unsigned long* pvec_seek, int* pwords_len)
{
    // On a 4-byte bus with a gap of 1 and vectors of 2 and 5 bytes, bytes 1 and 2 come from the
    // first vector and byte 3 from the second, where the seek is left at 1 for the next word.
    map_word datum = map_word_ff(map);
    int bw = map->bankwidth;
    int room = bw - gap;
    while (room > 0 && *pwords_len > 0) {
        const kvec* vec = *pvec;
        size_t avail = vec->iov_len - *pvec_seek;
        // A vector of length zero has nothing to give and is stepped over.
        if (!avail) {
            ++*pvec;
            *pvec_seek = 0;
            continue;
        }
        int n = int(min<size_t>(avail, size_t(min(room, *pwords_len))));
        datum = map_word_load_partial(map, datum, static_cast<const u8*>(vec->iov_base) + *pvec_seek, gap, n);
        gap += n;
        room -= n;
        *pwords_len -= n;
        *pvec_seek += unsigned(n);
        if (*pvec_seek == vec->iov_len) {
            ++*pvec;
            *pvec_seek = 0;
        }
    }
    return datum;
}

// Programs at most one write buffer; the range must not cross a buffer boundary, which
// write_buffer_step sees to. The vector position moves on as words are loaded, so after a failure
// it can stand beyond data that was not programmed, and the call cannot be repeated with it.
int do_write_buffer(map_info* map, cfi_chip* chip, unsigned long adr, const kvec** pvec, unsigned long* pvec_seek,
                    int len)
{
    cfi_array* cfi = cfi_of(map);
    int bw = map->bankwidth;
    unsigned long wbufsize = (unsigned long)cfi_wbufsize(cfi);
    adr += chip->start;
    // The commands go to the start of the write buffer, except on the LH28F640BF, where they go to
    // the first data address.
    unsigned long cmd_adr = is_lh28f640bf(cfi) ? adr : adr & ~(wbufsize - 1);
    unsigned long write_cmd = cfi->query->primary_id == P_ID_INTEL_PERFORMANCE ? 0xe9 : 0xe8;

    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, cmd_adr, FL_WRITING);
    if (ret)
        return ret;
    cfi_set_vpp(map, 1);
    if (chip->state != FL_STATUS) {
        send(map, 0x70, cmd_adr);
        chip->state = FL_STATUS;
    }
    map_word status = map_read(map, cmd_adr);
    // Error bits left from before would otherwise be blamed on this write by program_status, which
    // looks at 0x10.
    if (map_word_bitsset(map, status, cfi_cmd(map, 0x30))) {
        pr_warn("SR.4 or SR.5 bits set in buffer write (status %lx). Clearing.\n", status.x[0]);
        send(map, 0x50, cmd_adr);
        send(map, 0x70, cmd_adr);
    }

    chip->state = FL_WRITING_TO_BUFFER;
    send(map, write_cmd, cmd_adr);
    // Nothing is programmed yet, so there is no range to invalidate. Zero times mean polling every
    // microsecond for up to half a second.
    ret = inval_cache_and_wait_for_operation(map, chip, cmd_adr, 0, 0, 0, 0);
    if (ret) {
        // Reads once as the chip stands and once after asking for the status, so that the message
        // shows both. Then the error bits are cleared and the chip is given back in a known state.
        map_word xstatus = map_read(map, cmd_adr);
        send(map, 0x70, cmd_adr);
        chip->state = FL_STATUS;
        status = map_read(map, cmd_adr);
        send(map, 0x50, cmd_adr);
        send(map, 0x70, cmd_adr);
        pr_err("%s: Chip not ready for buffer write. Xstatus = %lx, status = %lx\n", map->name, xstatus.x[0],
               status.x[0]);
        goto out;
    }

    {
        // With a 4-byte bus, an address ending in 2 and 5 bytes, the gap is 2, the words are (2 +
        // 5 + 3) / 4 = 2 and the first goes to the address ending in 0. The chip is told the count
        // less one, here 1, and the bytes outside the data stay all ones.
        int word_gap = int(adr & (unsigned long)(bw - 1));
        int words = (word_gap + len + bw - 1) / bw;
        unsigned long wadr = adr - (unsigned long)(word_gap);
        map_write(map, cfi_cmd(map, (unsigned long)(words - 1)), cmd_adr);
        int left = len;
        for (int i = 0; i < words; ++i) {
            map_word datum = fill_from_vecs(map, i ? 0 : word_gap, pvec, pvec_seek, &left);
            map_write(map, datum, wadr + (unsigned long)(i * bw));
        }
    }

    // Confirms the buffer, and the chip starts programming it. The wait also invalidates the
    // cached copy of exactly the bytes written.
    send(map, 0xd0, cmd_adr);
    chip->state = FL_WRITING;
    ret = inval_cache_and_wait_for_operation(map, chip, cmd_adr, adr, len, chip->buffer_write_time,
                                             chip->buffer_write_time_max);
    if (ret) {
        send(map, 0x70, cmd_adr);
        chip->state = FL_STATUS;
        pr_err("%s: buffer write error (status timeout)\n", map->name);
        goto out;
    }
    ret = program_status(map, cmd_adr, "buffer write");
out:
    cfi_set_vpp(map, 0);
    put_chip(map, chip, cmd_adr);
    return ret;
}

// Where a vectored write has got to in its vectors.
struct vec_cursor {
    // Survives from one buffer to the next, so a vector may end anywhere within a buffer.
    const kvec* vec;
    unsigned long seek;
};

// One write buffer's worth: up to the next write-buffer boundary.
ssize_t write_buffer_step(map_info* map, cfi_chip* chip, unsigned long ofs, size_t len, size_t, void* thunk)
{
    auto* cursor = static_cast<vec_cursor*>(thunk);
    int wbufsize = cfi_wbufsize(cfi_of(map));
    // With a 64-byte buffer, offset 0x30 leaves 64 - 48 = 16 bytes for the first step; the steps
    // after it start on a boundary and can take 64. The mask needs a buffer size that is a power
    // of two.
    int size = wbufsize - int(ofs & (unsigned long)(wbufsize - 1));
    if (size_t(size) > len)
        size = int(len);
    int ret = do_write_buffer(map, chip, ofs, &cursor->vec, &cursor->seek, size);
    if (ret)
        return ret;
    cond_resched();
    return size;
}

int cfi_intelext_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen)
{
    // The walk needs the total beforehand; the vectors themselves travel in the cursor, which each
    // step moves on.
    size_t len = 0;
    for (unsigned long i = 0; i < count; ++i)
        len += vecs[i].iov_len;
    vec_cursor cursor = {vecs, 0};
    return cfi_chip_walk(mtd, to, len, retlen, write_buffer_step, &cursor);
}

int cfi_intelext_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    kvec vec = {const_cast<u8*>(buf), len};
    return cfi_intelext_writev(mtd, &vec, 1, to, retlen);
}

// ---- Erase ----------------------------------------------------------------

int do_erase_oneblock(map_info* map, cfi_chip* chip, unsigned long adr, int len, void*)
{
    cfi_array* cfi = cfi_of(map);
    adr += chip->start;
    // At most four attempts. The guard is inside the loop, so each retry releases the mutex and
    // claims the chip anew.
    for (int retries = 3;; --retries) {
        mutex_guard guard(&chip->mutex);
        int ret = get_chip(map, chip, adr, FL_ERASING);
        if (ret)
            return ret;
        cfi_set_vpp(map, 1);
        // Clears old error bits first, so that those read at the end belong to this erase. The two
        // writes after it start and confirm it.
        send(map, 0x50, adr);
        send(map, 0x20, adr);
        send(map, 0xd0, adr);
        chip->state = FL_ERASING;
        chip->erase_suspended = 0;
        // Tells chip_ready which addresses are off limits while the erase is suspended. A 128 KiB
        // block gives the mask ~0x1ffff; the block length has to be a power of two.
        chip->busy_block_addr = adr;
        chip->busy_block_mask = ~(unsigned long)(len - 1);
        ret = inval_cache_and_wait_for_operation(map, chip, adr, adr, len, chip->erase_time, chip->erase_time_max);
        if (ret) {
            send(map, 0x70, adr);
            chip->state = FL_STATUS;
            pr_err("%s: block erase error: (status timeout)\n", map->name);
            cfi_set_vpp(map, 0);
            put_chip(map, chip, adr);
            return ret;
        }
        send(map, 0x70, adr);
        chip->state = FL_STATUS;
        map_word status = map_read(map, adr);
        // 0x30 is tested first, as both bits together mean a bad command sequence, while 0x20 on
        // its own is a failed erase. That one alone is retried; a protected block or a bad voltage
        // would fail the same way again.
        if (map_word_bitsset(map, status, cfi_cmd(map, 0x3a))) {
            unsigned long chipstatus = cfi_merge_status(status, map, cfi);
            send(map, 0x50, adr);
            send(map, 0x70, adr);
            if ((chipstatus & 0x30) == 0x30) {
                pr_err("%s: block erase error: (bad command sequence, status 0x%lx)\n", map->name, chipstatus);
                ret = -EINVAL;
            } else if (chipstatus & 0x02) {
                ret = -EROFS;
            } else if (chipstatus & 0x08) {
                pr_err("%s: block erase error: (bad VPP)\n", map->name);
                ret = -EIO;
            } else if ((chipstatus & 0x20) && retries > 0) {
                pr_debug("block erase failed at 0x%08lx: status 0x%lx. Retrying...\n", adr, chipstatus);
                cfi_set_vpp(map, 0);
                put_chip(map, chip, adr);
                continue;
            } else {
                pr_err("%s: block erase failed at 0x%08lx (status 0x%lx)\n", map->name, adr, chipstatus);
                ret = -EIO;
            }
        }
        cfi_set_vpp(map, 0);
        put_chip(map, chip, adr);
        return ret;
    }
}

// ---- Sync, power management, reset ----------------------------------------------

void cfi_intelext_sync(mtd_device* mtd)
{
    // Claims the chips one after another and keeps each in FL_SYNCING, so that operations begun
    // earlier have finished or been waited for. A chip that cannot be claimed ends the first loop
    // early.
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    int i;
    for (i = 0; i < cfi->numchips; ++i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        if (get_chip(map, chip, chip->start, FL_SYNCING))
            break;
        // Loses nothing: chip_ready grants a sync when oldstate is FL_READY, so no suspended erase
        // is recorded there.
        chip->oldstate = chip->state;
        chip->state = FL_SYNCING;
    }
    // Whether the loop above ran out or broke off, i is now the number of chips claimed, and just
    // those are released.
    for (--i; i >= 0; --i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        if (chip->state == FL_SYNCING) {
            chip->state = chip->oldstate;
            chip->oldstate = FL_READY;
            wake_up(&chip->wq);
        }
    }
}

int do_getlockstatus_oneblock(map_info* map, cfi_chip* chip, unsigned long adr, int len, void* thunk);

void cfi_intelext_save_locks(mtd_device* mtd)
{
    for (int i = 0; i < mtd->numeraseregions; ++i) {
        mtd_erase_region_info* region = &mtd->eraseregions[i];
        if (!region->lockmap)
            continue;
        for (u32 block = 0; block < region->numblocks; ++block) {
            u64 adr = region->offset + u64(block) * region->erasesize;
            int status = cfi_varsize_frob(mtd, do_getlockstatus_oneblock, loff_t(adr), region->erasesize, nullptr);
            // Any non-zero result sets the bit, and cfi_intelext_restore_locks then leaves the
            // block as it is.
            if (status)
                __set_bit(block, region->lockmap);
            else
                __clear_bit(block, region->lockmap);
        }
    }
}

bool powerup_locked(mtd_device* mtd)
{
    cfi_pri_intelext* cfip = extp_of(cfi_of(cfi_map_of(mtd)));
    return (mtd->flags & MTD_POWERUP_LOCK) && cfip && (cfip->feature_support & (1 << 5));
}

int cfi_intelext_suspend(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    int ret = 0;
    // Done before any chip is marked suspended: reading a lock status goes through get_chip, which
    // would sleep on a chip in FL_PM_SUSPENDED.
    if (powerup_locked(mtd))
        cfi_intelext_save_locks(mtd);
    int i;
    for (i = 0; !ret && i < cfi->numchips; ++i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        switch (chip->state) {
        case FL_READY:
        case FL_STATUS:
        case FL_CFI_QUERY:
        case FL_JEDEC_QUERY:
            // Another oldstate means an erase is suspended and would be lost with the power, so
            // the whole suspend is refused.
            if (chip->oldstate == FL_READY) {
                send(map, 0xff, chip->start);
                chip->oldstate = chip->state;
                chip->state = FL_PM_SUSPENDED;
            } else {
                pr_notice("Flash device refused suspend due to pending operation (oldstate %d)\n",
                          int(chip->oldstate));
                ret = -EAGAIN;
            }
            break;
        case FL_PM_SUSPENDED:
            break;
        default:
            pr_notice("Flash device refused suspend due to active operation (state %d)\n", int(chip->state));
            ret = -EAGAIN;
            break;
        }
    }
    // All or nothing: one refusal releases the chips already marked and wakes their waiters.
    if (ret) {
        for (--i; i >= 0; --i) {
            cfi_chip* chip = &cfi->chips[i];
            mutex_guard guard(&chip->mutex);
            if (chip->state == FL_PM_SUSPENDED) {
                chip->state = chip->oldstate;
                chip->oldstate = FL_READY;
                wake_up(&chip->wq);
            }
        }
    }
    return ret;
}

void cfi_intelext_restore_locks(mtd_device* mtd)
{
    for (int i = 0; i < mtd->numeraseregions; ++i) {
        mtd_erase_region_info* region = &mtd->eraseregions[i];
        if (!region->lockmap)
            continue;
        for (u32 block = 0; block < region->numblocks; ++block) {
            // A set bit means the block was locked at suspend, so it keeps the lock it has after
            // power-up. Blocks with a clear bit are unlocked one at a time.
            if (test_bit(block, region->lockmap))
                continue;
            u64 adr = region->offset + u64(block) * region->erasesize;
            (void)cfi_intelext_unlock(mtd, loff_t(adr), region->erasesize);
        }
    }
}

void cfi_intelext_resume(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    for (int i = 0; i < cfi->numchips; ++i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        // The chip may have lost power, so its partition register is set again and array mode
        // selected before waiters are let in.
        if (chip->state == FL_PM_SUSPENDED) {
            fixup_LH28F640BF(mtd);
            send(map, 0xff, chip->start);
            chip->oldstate = chip->state = FL_READY;
            wake_up(&chip->wq);
        }
    }
    // Follows the loop because unlocking claims chips through get_chip, which would sleep on one
    // still marked suspended.
    if (powerup_locked(mtd))
        cfi_intelext_restore_locks(mtd);
}

// Gives the shared helper this command set's way of claiming and releasing a chip, and 0xff, the
// command that returns a chip to array mode.
void cfi_intelext_reset(mtd_device* mtd) { cfi_shutdown_chips(mtd, get_chip, put_chip, 0xff); }

int cfi_intelext_reboot(notifier_block* nb, unsigned long, void*)
{
    mtd_device* mtd = container_of(nb, mtd_device, reboot_notifier);
    cfi_intelext_reset(mtd);
    return NOTIFY_DONE;
}

void cfi_intelext_destroy(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    // The reset still needs the chip records, so it comes before anything is freed. The shared
    // array is reached through chips[0] and therefore has to go before the cfi_array itself.
    cfi_intelext_reset(mtd);
    unregister_reboot_notifier(&mtd->reboot_notifier);
    kfree(cfi->ext_query);
    kfree(cfi->query);
    if (cfi->numchips)
        kfree(cfi->chips[0].priv);
    kfree(cfi);
    map->chip_priv = nullptr;
    free_regions(mtd);
}

// ---- Block locking ----------------------------------------------------------

bool instant_locking(cfi_array* cfi)
{
    cfi_pri_intelext* extp = extp_of(cfi);
    return extp && (extp->feature_support & (1 << 5));
}

int do_xxlock_oneblock(map_info* map, cfi_chip* chip, unsigned long adr, int, void* thunk)
{
    cfi_array* cfi = cfi_of(map);
    adr += chip->start;
    mutex_guard guard(&chip->mutex);
    // FL_LOCKING is not among the modes for which get_chip claims the shared engine, so this waits
    // on the state of its own partition alone.
    int ret = get_chip(map, chip, adr, FL_LOCKING);
    if (ret)
        return ret;
    cfi_set_vpp(map, 1);
    send(map, 0x60, adr);
    if (reinterpret_cast<intptr_t>(thunk) == DO_XXLOCK_ONEBLOCK_LOCK) {
        send(map, 0x01, adr);
        chip->state = FL_LOCKING;
    } else {
        send(map, 0xd0, adr);
        chip->state = FL_UNLOCKING;
    }
    // Instant individual block locking needs no delay.
    int udelay_typ = instant_locking(cfi) ? 0 : 1500;
    // Other chips get 1500 us as the typical time and 1.5 s as the limit. With instant locking
    // both are 0, and the wait falls back on its half second. Locking changes no data, so no
    // cached range is given.
    ret = inval_cache_and_wait_for_operation(map, chip, adr, 0, 0, udelay_typ, udelay_typ ? 1500000 : 0);
    if (ret) {
        send(map, 0x70, adr);
        chip->state = FL_STATUS;
        pr_err("%s: block unlock error: (status timeout)\n", map->name);
    }
    cfi_set_vpp(map, 0);
    put_chip(map, chip, adr);
    return ret;
}

// The lock status of one block. The identifier read is a command: it is
// issued only once the chip is ours, so that it never lands in the middle of
// a program or erase.
int do_getlockstatus_oneblock(map_info* map, cfi_chip* chip, unsigned long adr, int, void*)
{
    cfi_array* cfi = cfi_of(map);
    int ofs_factor = cfi->interleave * cfi->device_type;
    adr += chip->start;
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, adr, FL_JEDEC_QUERY);
    if (ret)
        return ret;
    // The lock status is at the third identifier position of the block: with an interleave of 2
    // and a device type of 2 the factor is 4 and the offset 8.
    send(map, 0x90, adr + (unsigned long)(2 * ofs_factor));
    // The chip stays in identifier mode. Recording it here makes the next read send 0xff first.
    chip->state = FL_JEDEC_QUERY;
    int status = cfi_read_query(map, adr + (unsigned long)(2 * ofs_factor));
    put_chip(map, chip, adr);
    return status;
}

int cfi_intelext_lock(mtd_device* mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, size_t(len),
                            reinterpret_cast<void*>(DO_XXLOCK_ONEBLOCK_LOCK));
}

int cfi_intelext_unlock(mtd_device* mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, size_t(len),
                            reinterpret_cast<void*>(DO_XXLOCK_ONEBLOCK_UNLOCK));
}

int cfi_intelext_is_locked(mtd_device* mtd, loff_t ofs, u64 len)
{
    // Folds any non-zero result into 1, so callers see 0 or 1.
    return cfi_varsize_frob(mtd, do_getlockstatus_oneblock, ofs, size_t(len), nullptr) ? 1 : 0;
}

void fixup_unlock_powerup_lock(mtd_device* mtd)
{
    // Bit 5, instant locking, is what makes it practical to save the lock states and undo the
    // power-up locks; the flag is the other half of the test in powerup_locked.
    cfi_pri_intelext* cfip = extp_of(cfi_of(cfi_map_of(mtd)));
    if (cfip && (cfip->feature_support & (1 << 5))) {
        pr_info("Using auto-unlock on power-up/resume\n");
        mtd->flags |= MTD_POWERUP_LOCK;
    }
}

// ---- Direct mapping -----------------------------------------------------------

int cfi_intelext_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    if (!map->virt)
        return -EINVAL;
    // With 4 MiB chips (chipshift 22) an address of 0x7ff000 is chip 1, offset 0x3ff000.
    int chipnum = int(u64(from) >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(u64(from) - (u64(chipnum) << cfi->chipshift));
    *virt = static_cast<u8*>(map->virt) + cfi->chips[chipnum].start + ofs;
    if (phys)
        *phys = phys_addr_t(map->phys + cfi->chips[chipnum].start + ofs);
    unsigned long last_end = 0;
    while (len) {
        if (chipnum >= cfi->numchips)
            break;
        cfi_chip* chip = &cfi->chips[chipnum];
        // The mapping must be contiguous.
        if (!last_end)
            last_end = chip->start;
        else if (chip->start != last_end)
            break;
        size_t thislen = len;
        // At offset 0x3ff000 of a 4 MiB chip, 0x2000 bytes end at 0x400fff, beyond the chip: this
        // round takes 0x1000 and the next chip gives the rest from offset 0.
        if ((ofs + len - 1) >> cfi->chipshift)
            thislen = size_t((1UL << cfi->chipshift) - ofs);
        {
            mutex_guard guard(&chip->mutex);
            unsigned long cmd_addr = (chip->start + ofs) & ~(unsigned long)(map->bankwidth - 1);
            // The chips pointed so far stay pointed and the function still returns 0, so a caller
            // has to compare *retlen with the length it asked for and unpoint no more than that.
            if (get_chip(map, chip, cmd_addr, FL_POINT))
                break;
            // The caller will read straight from memory without sending commands, so the chip has
            // to be in array mode beforehand.
            if (chip->state != FL_POINT && chip->state != FL_READY)
                send(map, 0xff, cmd_addr);
            chip->state = FL_POINT;
            chip->point_count++;
        }
        *retlen += thislen;
        len -= thislen;
        ofs = 0;
        last_end += 1UL << cfi->chipshift;
        ++chipnum;
    }
    return 0;
}

int cfi_intelext_unpoint(mtd_device* mtd, loff_t from, size_t len)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    int chipnum = int(u64(from) >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(u64(from) - (u64(chipnum) << cfi->chipshift));
    // Splits the range just as cfi_intelext_point does, so the same start and the length reported
    // there reach the same chips.
    while (len && chipnum < cfi->numchips) {
        cfi_chip* chip = &cfi->chips[chipnum];
        size_t thislen = len;
        if ((ofs + len - 1) >> cfi->chipshift)
            thislen = size_t((1UL << cfi->chipshift) - ofs);
        mutex_guard guard(&chip->mutex);
        if (chip->state == FL_POINT) {
            // The chip is opened to other operations when its count reaches zero; the put_chip
            // below wakes those that sleep on it.
            if (!--chip->point_count)
                chip->state = FL_READY;
        } else {
            pr_err("%s: Error: unpoint called on non pointed region\n", map->name);
            put_chip(map, chip, chip->start);
            return -EINVAL;
        }
        put_chip(map, chip, chip->start);
        len -= thislen;
        ofs = 0;
        ++chipnum;
    }
    return 0;
}

// ---- Firmware-hub lock registers --------------------------------------------------

void fixup_use_fwh_lock(mtd_device* mtd)
{
    pr_notice("using fwh lock/unlock method\n");
    // These chips lock through registers rather than commands, but the template functions still
    // claim the chip by the same get_chip and put_chip, so locking takes its turn with reads and
    // writes.
    mtd->_lock = fwh_lock_varsize<get_chip, put_chip>;
    mtd->_unlock = fwh_unlock_varsize<get_chip, put_chip>;
}

}  // namespace

}  // namespace orvek
