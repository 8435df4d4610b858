// The AMD/Fujitsu standard command set: set-up from the probed chips and
// their extended query table with the chip fixups, reads, word and buffer
// programming with toggle or status polling, sector and chip erase, sync,
// power management, the reset on reboot, sector protection (persistent
// protection bits, Atmel locks, firmware-hub lock registers), the secure
// silicon and one-time-programmable regions, and the lock-free panic write.
//
// Locking: each chip set's `mutex` guards its state; operations hold it
// except while they delay or sleep on `wq`. An erase is never suspended for
// other accesses: they wait for it.
#include <orvek/byteorder.h>
#include <orvek/delay.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/module.h>
#include <orvek/of.h>
#include <orvek/mtd/cfi.h>
#include <orvek/mtd/mtd.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

void cfi_amdstd_destroy(mtd_device* mtd);
int cfi_amdstd_reboot(notifier_block* nb, unsigned long, void*);

// Only the destroy hook and the name are filled in. cfi_cmdset_0002 stores a pointer to this table
// in map->chip_driver, which is how teardown gets from a map to cfi_amdstd_destroy.
mtd_chip_driver cfi_amdstd_chipdrv = {nullptr, cfi_amdstd_destroy, nullptr, "cfi_cmdset_0002", {}};

// The result is null when no extended query table was read, as for a chip set in JEDEC mode.
// cfi_use_status_reg and get_chip test for that; the fixups of cfi_fixup_table need not, since
// they run only after ext_query is set.
cfi_pri_amdstd* extp_of(cfi_array* cfi) { return static_cast<cfi_pri_amdstd*>(cfi->ext_query); }

// An unlock or command cycle at a CFI address of the chip set at base.
void send_cycle(map_info* map, u8 c, u32 addr, unsigned long base)
{
    cfi_array* cfi = cfi_of(map);
    cfi_send_gen_cmd(c, addr, u32(base), map, cfi, cfi->device_type, nullptr);
}

// Sends the two-cycle prefix that the program, erase and mode-entry commands here need in front of
// them. The addresses come from cfi because they differ by part: 0x555/0x2aa for most,
// 0x5555/0x2aaa for some SST chips. Callers hold the chip's mutex, or run in the panic path, so no
// other cycle gets between the prefix and its command.
void unlock(map_info* map, unsigned long base)
{
    cfi_array* cfi = cfi_of(map);
    send_cycle(map, 0xaa, u32(cfi->unlock_addr1), base);
    send_cycle(map, 0x55, u32(cfi->unlock_addr2), base);
}

// Status-register polling needs both an extended table of minor version '5' or later and the value
// 1 in the low two bits of software_features. In every other case, a missing table included,
// completion is judged by the toggle bits.
bool cfi_use_status_reg(cfi_array* cfi)
{
    cfi_pri_amdstd* extp = extp_of(cfi);
    return extp && extp->minor_version >= '5' && (extp->software_features & 0x3) == 1;
}

// Each erase region is one 32-bit word: the low 16 bits hold the number of blocks minus one, the
// high 16 bits the block size in units of 256 bytes. Copying with memcpy avoids depending on how
// the table is aligned. The fixups below edit these words, and cfi_amdstd_setup decodes them
// afterwards.
u32 region_word(cfi_array* cfi, int i)
{
    u32 w;
    memcpy(&w, &cfi->query->erase_region_info[i], 4);
    return w;
}
void set_region_word(cfi_array* cfi, int i, u32 w) { memcpy(&cfi->query->erase_region_info[i], &w, 4); }

// ---- Fixups -----------------------------------------------------------------

void fixup_amd_bootblock(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    cfi_pri_amdstd* extp = extp_of(cfi);
    // The version bytes are ASCII digits, so 0x3131 is version "1.1". Tables from that version on
    // keep the boot location they report; for older ones it is derived from the device ID below.
    if (((extp->major_version << 8) | extp->minor_version) >= 0x3131)
        return;
    if (cfi->mfr_id == CFI_MFR_MACRONIX && (cfi->chip_id == 0xba || cfi->chip_id == 0x22ba)) {
        extp->top_bottom = 2;
    } else if (cfi->chip_id & 0x80) {
        // In these old tables bit 7 of the device ID is taken to mean a top-boot part. The value 3
        // set here later makes cfi_cmdset_0002 reverse the erase regions.
        pr_warn("%s: JEDEC Device ID is 0x%02X. Assuming broken CFI table.\n", map->name, cfi->chip_id);
        extp->top_bottom = 3;
    } else {
        extp->top_bottom = 2;
    }
}

// Rewrites an Atmel extended table in place into the AMD layout that the rest of the driver reads.
// The Atmel fields are copied out first because the two layouts overlap in the same buffer and the
// memset wipes them.
void fixup_convert_atmel_pri(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    cfi_pri_atmel atmel_pri;
    memcpy(&atmel_pri, cfi->ext_query, sizeof atmel_pri);
    cfi_pri_amdstd* extp = extp_of(cfi);
    constexpr size_t converted = offsetof(cfi_pri_amdstd, silicon_revision);
    // Everything from silicon_revision on is cleared, so fields with no Atmel counterpart read as
    // zero. The leading fields, among them the version bytes checked earlier, stay as they were.
    memset(reinterpret_cast<u8*>(extp) + converted, 0, sizeof(cfi_pri_amdstd) - converted);
    if (atmel_pri.features & 0x02)
        extp->erase_suspend = 2;
    // The meaning of bottom_boot is reversed for chip 0xd6: a set flag gives 3 there and 2 on the
    // other Atmel parts.
    if (cfi->chip_id == 0xd6)
        extp->top_bottom = atmel_pri.bottom_boot ? 3 : 2;
    else
        extp->top_bottom = atmel_pri.bottom_boot ? 2 : 3;
    // A zero typical timeout keeps fixup_use_write_buffers, which runs later from the same table,
    // from installing the buffered write, so these parts are programmed word by word.
    cfi->query->buf_write_timeout_typ = 0;
    cfi->query->buf_write_timeout_max = 0;
}

int cfi_amdstd_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);

// Replaces word programming by buffer programming when the query table gives a typical buffer
// write time. Zero there means no buffer support, and AMD chip 0x2201 is excluded whatever its
// table says.
void fixup_use_write_buffers(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    if (cfi->mfr_id == CFI_MFR_AMD && cfi->chip_id == 0x2201)
        return;
    if (cfi->query->buf_write_timeout_typ)
        mtd->_write = cfi_amdstd_write_buffers;
}

void fixup_s29gl064n_sectors(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    // The count field holds blocks minus one, so 0x003f means 64 sectors. Setting bit 6 gives
    // 0x007f, which is 128. A table that already holds another count is left alone.
    if ((region_word(cfi, 0) & 0xffff) == 0x003f) {
        set_region_word(cfi, 0, region_word(cfi, 0) | 0x0040);
        pr_warn("%s: Bad S29GL064N CFI data; adjust from 64 to 128 sectors\n", mtd->name);
    }
}

void fixup_s29gl032n_sectors(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    // Here 0x007e stands for 127 sectors, and clearing bit 6 gives 0x003e, which is 63. It is the
    // second region that is corrected, not the first.
    if ((region_word(cfi, 1) & 0xffff) == 0x007e) {
        set_region_word(cfi, 1, region_word(cfi, 1) & ~0x0040u);
        pr_warn("%s: Bad S29GL032N CFI data; adjust from 127 to 63 sectors\n", mtd->name);
    }
}

void fixup_s29ns512p_sectors(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    // The word decodes to 0x01ff + 1 = 512 blocks of 0x0200 * 256 bytes, that is 128 KiB each, or
    // 64 MiB in all.
    set_region_word(cfi, 0, 0x020001ff);
    pr_warn("%s: Bad S29NS512P CFI data; adjust to 512 sectors\n", mtd->name);
}

// These parts carry no AMD-style table, so the unlock addresses have to be supplied here;
// cfi_cmdset_0002 refuses a CFI chip set whose addresses are still zero. Cutting the list to one
// region leaves a single uniform block size for the walk over the device.
void fixup_sst39vf(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    cfi->query->num_erase_regions = 1;
    cfi->unlock_addr1 = 0x5555;
    cfi->unlock_addr2 = 0x2aaa;
}

void fixup_sst39vf_rev_b(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    cfi->query->num_erase_regions = 1;
    cfi->unlock_addr1 = 0x555;
    cfi->unlock_addr2 = 0x2aa;
    // Sector erase on these parts is confirmed with 0x50. Storing it in cfi lets do_erase_common
    // stay the same for all parts, since it writes whatever sector_erase_cmd holds.
    cfi->sector_erase_cmd = cfi_build_cmd(0x50, map, cfi);
}

void fixup_sst38vf640x_sectorsize(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    fixup_sst39vf_rev_b(mtd);
    // The word decodes to 0x03ff + 1 = 1024 blocks of 0x0020 * 256 = 8 KiB, 8 MiB in all. It is
    // set after the revision B fixup, which has already reduced the list to this one region.
    set_region_word(cfi, 0, 0x002003ff);
    pr_warn("%s: Bad 38VF640x CFI data; adjusting sector size from 64 to 8KiB\n", mtd->name);
}

// Marks the one chip ID for which chip_good leaves out the comparison with the expected word and
// goes by stable reads alone.
void fixup_quirks(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    if (cfi->mfr_id == CFI_MFR_AMD && cfi->chip_id == 0x0c01)
        cfi->quirks |= CFI_QUIRK_DQ_TRUE_DATA;
}

int cfi_amdstd_erase_chip(mtd_device* mtd, erase_info* instr);

// A single region whose count field is 0 holds one block, so the whole chip is the only thing that
// can be erased. Erase then goes through the chip-erase command instead of the walk over sectors.
void fixup_use_erase_chip(mtd_device* mtd)
{
    cfi_array* cfi = cfi_of(cfi_map_of(mtd));
    if (cfi->query->num_erase_regions == 1 && (region_word(cfi, 0) & 0xffff) == 0)
        mtd->_erase = cfi_amdstd_erase_chip;
}

void fixup_use_secsi(mtd_device* mtd);
void fixup_use_fwh_lock(mtd_device* mtd);
void fixup_use_atmel_lock(mtd_device* mtd);

// Applied to every chip set in CFI mode, with or without an extended table. It runs after the
// default unlock addresses are stored, so an entry here can replace them.
const cfi_fixup_entry cfi_nopri_fixup_table[] = {
    {CFI_MFR_SST, 0x234a, fixup_sst39vf},       {CFI_MFR_SST, 0x234b, fixup_sst39vf},
    {CFI_MFR_SST, 0x235a, fixup_sst39vf},       {CFI_MFR_SST, 0x235b, fixup_sst39vf},
    {CFI_MFR_SST, 0x235c, fixup_sst39vf_rev_b}, {CFI_MFR_SST, 0x235d, fixup_sst39vf_rev_b},
    {CFI_MFR_SST, 0x236c, fixup_sst39vf_rev_b}, {CFI_MFR_SST, 0x236d, fixup_sst39vf_rev_b},
    {0, 0, nullptr},
};

// Applied only when an extended table was read and its version accepted. The order matters: the
// Atmel conversion zeroes the buffer timeouts that fixup_use_write_buffers, near the end, tests.
// The entry with a null function ends the list.
const cfi_fixup_entry cfi_fixup_table[] = {
    {CFI_MFR_ATMEL, CFI_ID_ANY, fixup_convert_atmel_pri},
    {CFI_MFR_AMD, CFI_ID_ANY, fixup_amd_bootblock},
    {CFI_MFR_AMIC, CFI_ID_ANY, fixup_amd_bootblock},
    {CFI_MFR_MACRONIX, CFI_ID_ANY, fixup_amd_bootblock},
    {CFI_MFR_AMD, 0x0050, fixup_use_secsi},
    {CFI_MFR_AMD, 0x0053, fixup_use_secsi},
    {CFI_MFR_AMD, 0x0055, fixup_use_secsi},
    {CFI_MFR_AMD, 0x0056, fixup_use_secsi},
    {CFI_MFR_AMD, 0x005c, fixup_use_secsi},
    {CFI_MFR_AMD, 0x005f, fixup_use_secsi},
    {CFI_MFR_AMD, 0x0c01, fixup_s29gl064n_sectors},
    {CFI_MFR_AMD, 0x1301, fixup_s29gl064n_sectors},
    {CFI_MFR_AMD, 0x1a00, fixup_s29gl032n_sectors},
    {CFI_MFR_AMD, 0x1a01, fixup_s29gl032n_sectors},
    {CFI_MFR_AMD, 0x3f00, fixup_s29ns512p_sectors},
    {CFI_MFR_SST, 0x536a, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_SST, 0x536b, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_SST, 0x536c, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_SST, 0x536d, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_quirks},
    {0, 0, nullptr},
};

const cfi_fixup_entry jedec_fixup_table[] = {
    {CFI_MFR_SST, 0x0060, fixup_use_fwh_lock},
    {CFI_MFR_SST, 0x0050, fixup_use_fwh_lock},
    {CFI_MFR_SST, 0x005a, fixup_use_fwh_lock},
    {0, 0, nullptr},
};

// Runs last, for CFI and JEDEC chip sets alike, so fixup_use_erase_chip sees the region words
// after all corrections.
const cfi_fixup_entry fixup_table[] = {
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_erase_chip},
    {CFI_MFR_ATMEL, 0x00d6, fixup_use_atmel_lock},
    {0, 0, nullptr},
};

// ---- Arbitration --------------------------------------------------------

// Whether the chip set has finished what it was doing at addr: the status
// register's ready bit, or two equal reads (no toggle bits moving) that
// equal the expected word when one is given.
bool chip_ready(map_info* map, cfi_chip* chip, unsigned long addr, const map_word* expected)
{
    cfi_array* cfi = cfi_of(map);
    if (cfi_use_status_reg(cfi)) {
        // The status register has to be requested with command 0x70 before each read; the next
        // read then returns status instead of array data. The expected word plays no part on this
        // path.
        send_cycle(map, 0x70, u32(cfi->unlock_addr1), chip->start);
        map_word status = map_read(map, addr);
        return map_word_andequal(map, status, cfi_cmd(map, 0x80));
    }
    // While a program or erase runs, the chip flips toggle bits on successive reads, so two
    // unequal reads mean it is busy. Equal reads alone do not prove that the right data arrived,
    // which is why callers that know the final word pass it in.
    map_word d = map_read(map, addr);
    map_word t = map_read(map, addr);
    return map_word_equal(map, d, t) && (!expected || map_word_equal(map, t, *expected));
}

// The polling test for programming. Parts with the CFI_QUIRK_DQ_TRUE_DATA quirk are judged by
// stable reads only; the others must also show the word that was written.
bool chip_good(map_info* map, cfi_chip* chip, unsigned long addr, const map_word* expected)
{
    cfi_array* cfi = cfi_of(map);
    return chip_ready(map, chip, addr, (cfi->quirks & CFI_QUIRK_DQ_TRUE_DATA) ? nullptr : expected);
}

// Meant to be called once the chip is ready. Returns 1 if the operation failed and 0 otherwise,
// which includes parts without a status register, where success was judged by the data read back.
int cfi_check_err_status(map_info* map, cfi_chip* chip, unsigned long adr)
{
    cfi_array* cfi = cfi_of(map);
    if (!cfi_use_status_reg(cfi))
        return 0;
    send_cycle(map, 0x70, u32(cfi->unlock_addr1), chip->start);
    map_word status = map_read(map, adr);
    // The error bits are looked at only when the ready bit is set. The mask 0x3a is the sum of the
    // four bits reported below: 0x20, 0x10, 0x08 and 0x02.
    if (!map_word_bitsset(map, status, cfi_cmd(map, 0x80)) || !map_word_bitsset(map, status, cfi_cmd(map, 0x3a)))
        return 0;
    unsigned long chipstatus = cfi_merge_status(status, map, cfi);
    if (chipstatus & 0x20)
        pr_err("%s erase operation failed, status %lx\n", map->name, chipstatus);
    if (chipstatus & 0x10)
        pr_err("%s program operation failed, status %lx\n", map->name, chipstatus);
    if (chipstatus & 0x08)
        pr_err("%s buffer program command aborted, status %lx\n", map->name, chipstatus);
    if (chipstatus & 0x02)
        pr_err("%s sector write protected, status %lx\n", map->name, chipstatus);
    // Only the erase (0x20) and program (0x10) bits make the result a failure. A status of 0x82, a
    // protected sector alone, is logged but returns 0; 0x92 returns 1.
    return (chipstatus & 0x30) ? 1 : 0;
}

// Gets the chip set into a state where the caller may start an operation of the given mode. Call
// it with the mutex held; it is held again on return, though it may have been dropped meanwhile,
// so nothing read from the chip set earlier can be relied on. After a result of 0 the caller ends
// with put_chip; -EIO means the chip set is shut down or stayed busy for a second.
int get_chip(map_info* map, cfi_chip* chip, unsigned long adr, flstate_t mode)
{
    cfi_pri_amdstd* cfip = extp_of(cfi_of(map));
    for (;;) {
        unsigned long timeo = jiffies + HZ;
        for (;;) {
            switch (chip->state) {
            case FL_STATUS:
                if (chip_ready(map, chip, adr, nullptr))
                    return 0;
                if (time_after(jiffies, timeo)) {
                    pr_err("Waiting for chip to be ready timed out.\n");
                    return -EIO;
                }
                mutex_unlock(&chip->mutex);
                cfi_udelay(1);
                mutex_lock(&chip->mutex);
                // This continues the inner loop, so the one-second deadline keeps running. The
                // break statements in the other cases instead leave the switch, then the inner
                // loop, and reach the sleep at the bottom, after which a new deadline is set.
                continue;
            case FL_READY:
            case FL_CFI_QUERY:
            case FL_JEDEC_QUERY:
                return 0;
            case FL_SHUTDOWN:
                return -EIO;
            case FL_POINT:
                if (mode == FL_READY && chip->oldstate == FL_READY)
                    return 0;
                break;
            case FL_XIP_WHILE_ERASING:
                // A read or a point may go ahead in this state, and so may other modes if bit 1 of
                // erase_suspend is set. The old state is saved so that put_chip can restore it.
                if (mode == FL_READY || mode == FL_POINT || (cfip && (cfip->erase_suspend & 2))) {
                    chip->oldstate = FL_XIP_WHILE_ERASING;
                    chip->state = FL_READY;
                    return 0;
                }
                break;
            default:
                break;
            }
            break;
        }
        // The states that get here, such as an erase or a write in progress, belong to another
        // task. The state is examined afresh after each wake-up, because a different waiter may
        // have taken the chip set first.
        cfi_chip_wait(chip);
    }
}

bool is_m29ew(cfi_array* cfi)
{
    return cfi->mfr_id == CFI_MFR_INTEL &&
           ((cfi->device_type == CFI_DEVICETYPE_X8 && (cfi->chip_id & 0xff) == 0x7e) ||
            (cfi->device_type == CFI_DEVICETYPE_X16 && cfi->chip_id == 0x227e));
}

// Ends what get_chip began: it restores a state saved in oldstate and wakes the waiters, which
// then look at chip->state again. The mutex is still held, and callers that changed the state set
// it to FL_READY before coming here.
void put_chip(map_info* map, cfi_chip* chip, unsigned long)
{
    cfi_array* cfi = cfi_of(map);
    switch (chip->oldstate) {
    case FL_ERASING:
        if (is_m29ew(cfi))
            map_write(map, cfi_cmd(map, 0xf0), chip->busy_block_addr);
        map_write(map, cfi->sector_erase_cmd, chip->busy_block_addr);
        if (is_m29ew(cfi))
            cfi_udelay(500);
        chip->oldstate = FL_READY;
        chip->state = FL_ERASING;
        break;
    case FL_XIP_WHILE_ERASING:
        chip->state = chip->oldstate;
        chip->oldstate = FL_READY;
        break;
    case FL_READY:
    case FL_STATUS:
        break;
    default:
        pr_err("MTD: put_chip() called with oldstate %d!!\n", int(chip->oldstate));
        break;
    }
    wake_up(&chip->wq);
}

// A delay with the chip's mutex released, telling a cached mapping that
// [adr, adr + len) changed.
void delay_inval(map_info* map, cfi_chip* chip, unsigned long adr, int len, int usec)
{
    mutex_unlock(&chip->mutex);
    if (len && map->inval_cache)
        map->inval_cache(map, adr, len);
    cfi_udelay(usec);
    mutex_lock(&chip->mutex);
}

// Entry to and exit from the secure (one-time-programmable) area of the
// chip set; the window's cached bytes of [adr, adr + len) go stale.
void otp_enter(map_info* map, cfi_chip* chip, unsigned long adr, size_t len)
{
    cfi_array* cfi = cfi_of(map);
    unlock(map, chip->start);
    send_cycle(map, 0x88, u32(cfi->unlock_addr1), chip->start);
    if (map->inval_cache)
        map->inval_cache(map, adr, ssize_t(len));
}

void otp_exit(map_info* map, cfi_chip* chip, unsigned long adr, size_t len)
{
    cfi_array* cfi = cfi_of(map);
    unlock(map, chip->start);
    send_cycle(map, 0x90, u32(cfi->unlock_addr1), chip->start);
    send_cycle(map, 0x00, u32(cfi->unlock_addr1), chip->start);
    if (map->inval_cache)
        map->inval_cache(map, adr, ssize_t(len));
}

// ---- Reads ------------------------------------------------------------------

int do_read_onechip(map_info* map, cfi_chip* chip, loff_t adr, size_t len, u8* buf)
{
    adr += loff_t(chip->start);
    // Commands go to a bus-word boundary while the copy may start at any byte. With a bankwidth of
    // 4, a read at 0x1003 sends its command to 0x1000.
    unsigned long cmd_addr = (unsigned long)adr & ~(unsigned long)(map->bankwidth - 1);
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, cmd_addr, FL_READY);
    if (ret)
        return ret;
    // get_chip also lets the status and query states through, and in those the chip would return
    // status or query bytes. The 0xf0 reset puts it back to array reads before the copy.
    if (chip->state != FL_POINT && chip->state != FL_READY) {
        map_write(map, cfi_cmd(map, 0xf0), cmd_addr);
        chip->state = FL_READY;
    }
    map_copy_from(map, buf, (unsigned long)adr, ssize_t(len));
    put_chip(map, chip, cmd_addr);
    return 0;
}

// ---- Programming --------------------------------------------------------------

int do_write_oneword_once(map_info* map, cfi_chip* chip, unsigned long adr, map_word datum, flstate_t mode)
{
    cfi_array* cfi = cfi_of(map);
    unlock(map, chip->start);
    send_cycle(map, 0xa0, u32(cfi->unlock_addr1), chip->start);
    map_write(map, datum, adr);
    chip->state = mode;
    delay_inval(map, chip, adr, map->bankwidth, chip->word_write_time);

    unsigned long timeo = jiffies + 1;
    for (;;) {
        // The mutex was dropped during the delay, so another task may have taken the chip set
        // over. Wait until it is handed back, and then allow half a second more, since the time
        // spent waiting says nothing about this word.
        if (chip->state != mode) {
            cfi_chip_wait(chip);
            timeo = jiffies + HZ / 2;
            continue;
        }
        bool good = chip_good(map, chip, adr, &datum);
        // The chip is tested before the clock is looked at. If this task was scheduled out beyond
        // the deadline but the word has finished, good is already true and the write does not
        // fail.
        if (time_after(jiffies, timeo) && !good) {
            pr_warn("MTD %s(): software timeout\n", "do_write_oneword_once");
            return -EIO;
        }
        if (good)
            return cfi_check_err_status(map, chip, adr) ? -EIO : 0;
        delay_inval(map, chip, 0, 0, 1);
    }
}

// Programs one bus word, with adr relative to the chip set, in up to four attempts with a reset
// after each failure. It takes the mutex itself, so callers must not hold it. For FL_OTP_WRITE the
// whole sequence takes place inside the secure area.
int do_write_oneword(map_info* map, cfi_chip* chip, unsigned long adr, map_word datum, flstate_t mode)
{
    adr += chip->start;
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, adr, mode);
    if (ret)
        return ret;
    if (mode == FL_OTP_WRITE)
        otp_enter(map, chip, adr, size_t(map->bankwidth));
    // Nothing to program when the flash holds the word already.
    if (mode == FL_WRITING && map_word_equal(map, map_read(map, adr), datum)) {
        put_chip(map, chip, adr);
        return 0;
    }
    cfi_set_vpp(map, 1);
    ret = -EIO;
    for (int retry = 0; retry < 4; ++retry) {
        ret = do_write_oneword_once(map, chip, adr, datum, mode);
        if (!ret)
            break;
        // The reset ends the failed command and brings back array reads; without it the next
        // unlock sequence could be taken as part of the old one.
        map_write(map, cfi_cmd(map, 0xf0), chip->start);
    }
    if (mode == FL_OTP_WRITE)
        otp_exit(map, chip, adr, size_t(map->bankwidth));
    chip->state = FL_READY;
    cfi_set_vpp(map, 0);
    put_chip(map, chip, adr);
    return ret;
}

// Waits until the chip set is READY and makes the bus word at adr, merged
// with len new bytes from byte `start` of the word.
int merged_word(map_info* map, cfi_chip* chip, unsigned long adr, const u8* buf, int start, int len, map_word* out)
{
    mutex_lock(&chip->mutex);
    while (chip->state != FL_READY) {
        // Shut down for the reboot: the chip set never becomes ready again.
        if (chip->state == FL_SHUTDOWN) {
            mutex_unlock(&chip->mutex);
            return -EIO;
        }
        cfi_chip_wait(chip);
    }
    map_word tmp = map_read(map, adr + chip->start);
    mutex_unlock(&chip->mutex);
    *out = map_word_load_partial(map, tmp, buf, start, len);
    return 0;
}

int write_word(map_info* map, cfi_chip* chip, unsigned long adr, map_word datum)
{
    return do_write_oneword(map, chip, adr, datum, FL_WRITING);
}

// The pair of callbacks that cfi_write_words uses: one programs a full bus word, the other builds
// a full word from a partial one. The panic path gives the same walk its own pair, which does not
// sleep.
constexpr cfi_word_writer WORD_WRITER = {write_word, merged_word};

int cfi_amdstd_write_words(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    return cfi_write_words(mtd, to, len, retlen, buf, &WORD_WRITER);
}

// Programs len bytes through the chip's write buffer in a single attempt. The range must be a
// whole, nonzero number of bus words and must not cross a write-buffer boundary; write_buffer_step
// cuts the data to fit.
int do_write_buffer(map_info* map, cfi_chip* chip, unsigned long adr, const u8* buf, int len)
{
    cfi_array* cfi = cfi_of(map);
    int bw = map->bankwidth;
    adr += chip->start;
    unsigned long cmd_adr = adr;
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, adr, FL_WRITING);
    if (ret)
        return ret;
    map_word datum = map_word_load(map, buf);
    cfi_set_vpp(map, 1);
    unlock(map, chip->start);
    map_write(map, cfi_cmd(map, 0x25), cmd_adr);
    (void)map_read(map, cmd_adr);
    chip->state = FL_WRITING_TO_BUFFER;
    // The chip expects the number of words minus one. With a bankwidth of 2, 32 bytes are 16
    // words, so 15 is sent, and exactly 16 data writes have to follow before the 0x29 confirm.
    int words = len / bw;
    map_write(map, cfi_cmd(map, (unsigned long)(words - 1)), cmd_adr);
    unsigned long z;
    for (z = 0; z < (unsigned long)len; z += (unsigned long)bw) {
        datum = map_word_load(map, buf + z);
        map_write(map, datum, adr + z);
    }
    // The loop leaves z one word past the end, so stepping back gives the offset of the last word.
    // datum still holds that word, and polling compares the two: for 32 bytes with a bankwidth of
    // 2, last is adr + 30.
    z -= (unsigned long)bw;
    unsigned long last = adr + z;
    map_write(map, cfi_cmd(map, 0x29), cmd_adr);
    chip->state = FL_WRITING;
    delay_inval(map, chip, last, bw, chip->word_write_time);

    // Converts microseconds to jiffies, rounding up so that a short limit does not become zero.
    // With HZ at 100, 2000 us gives (200000 + 999999) / 1000000 = 1 jiffy. The 64-bit product
    // keeps a long time from overflowing.
    unsigned long timeo = jiffies + (unsigned long)((u64(chip->buffer_write_time_max) * HZ + 999999) / 1000000);
    ret = -EIO;
    for (;;) {
        if (chip->state != FL_WRITING) {
            cfi_chip_wait(chip);
            timeo = jiffies + HZ / 2;
            continue;
        }
        if (chip_good(map, chip, last, &datum)) {
            if (!cfi_check_err_status(map, chip, last))
                ret = 0;
            break;
        }
        if (time_after(jiffies, timeo)) {
            pr_err("MTD %s(): software timeout, address:0x%.8lx.\n", "do_write_buffer_wait", last);
            break;
        }
        delay_inval(map, chip, 0, 0, 1);
    }
    if (ret) {
        // The write-buffer abort reset.
        unlock(map, chip->start);
        // After an abort a plain reset is not enough: the chip leaves the aborted state only when
        // 0xf0 follows the unlock cycles. The same sequence is used for each failure, a timeout
        // included.
        send_cycle(map, 0xf0, u32(cfi->unlock_addr1), chip->start);
    }
    chip->state = FL_READY;
    cfi_set_vpp(map, 0);
    put_chip(map, chip, adr);
    return ret;
}

// Passed through the opaque pointer of cfi_chip_walk. The full length is needed because
// write_buffer_step decides by what is left of the whole write, not of the current chip set.
struct buffer_write {
    const u8* buf;
    size_t len;  // of the whole write
};

// Words up to the first bus-word boundary and for the last two words or
// less, write buffers up to the next write-buffer boundary between them.
ssize_t write_buffer_step(map_info* map, cfi_chip* chip, unsigned long ofs, size_t len, size_t pos, void* thunk)
{
    auto* write = static_cast<const buffer_write*>(thunk);
    const u8* buf = write->buf + pos;
    int bw = map->bankwidth;
    if ((ofs & (unsigned long)(bw - 1)) || write->len - pos < size_t(bw) * 2)
        return cfi_write_word_step(map, chip, ofs, len, buf, &WORD_WRITER);
    int wbufsize = cfi_wbufsize(cfi_of(map));
    // With a 32-byte buffer and ofs ending in 0x1a, 32 - 26 = 6 bytes remain before the boundary,
    // so the first piece is 6 bytes and later ones can use the full 32. The mask requires the
    // buffer size to be a power of two.
    int size = wbufsize - int(ofs & (unsigned long)(wbufsize - 1));
    if (size_t(size) > len)
        size = int(len);
    // Rounds down to whole bus words. The odd bytes at the end are left for a later step, where
    // they go through the word writer.
    size -= size % bw;
    int ret = do_write_buffer(map, chip, ofs, buf, size);
    return ret ? ret : size;
}

int cfi_amdstd_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    buffer_write write = {buf, len};
    return cfi_chip_walk(mtd, to, len, retlen, write_buffer_step, &write);
}

// ---- Erase ----------------------------------------------------------------

int do_erase_common(map_info* map, cfi_chip* chip, unsigned long adr, unsigned long busy_addr,
                    unsigned long busy_mask, bool whole_chip, int len, const char* what)
{
    cfi_array* cfi = cfi_of(map);
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, adr, FL_ERASING);
    if (ret)
        return ret;
    cfi_set_vpp(map, 1);
    map_word datum = map_word_ff(map);
    ret = -EIO;
    for (int retry = 0; retry < 4; ++retry) {
        // Erase takes six cycles: unlock, 0x80, unlock again, then either 0x10 at the unlock
        // address for the whole chip or the sector command at an address within the sector.
        unlock(map, chip->start);
        send_cycle(map, 0x80, u32(cfi->unlock_addr1), chip->start);
        unlock(map, chip->start);
        if (whole_chip)
            send_cycle(map, 0x10, u32(cfi->unlock_addr1), chip->start);
        else
            map_write(map, cfi->sector_erase_cmd, adr);
        chip->state = FL_ERASING;
        chip->erase_suspended = 0;
        chip->busy_block_addr = busy_addr;
        chip->busy_block_mask = busy_mask;
        // erase_time is in milliseconds, so multiplying by 500 sleeps for half the typical time in
        // microseconds: 1024 ms gives 512000 us. Above 4294967 ms the product would not fit in an
        // int, so it is capped at the largest one. Polling every 10 ms covers the rest.
        delay_inval(map, chip, adr, len, chip->erase_time > 0x7fffffff / 500 ? 0x7fffffff : chip->erase_time * 500);

        unsigned long timeo = jiffies + HZ * 20;
        bool done = false;
        for (;;) {
            if (chip->state != FL_ERASING) {
                cfi_chip_wait(chip);
                continue;
            }
            if (chip->erase_suspended) {
                timeo = jiffies + HZ * 20;
                chip->erase_suspended = 0;
            }
            if (chip_ready(map, chip, adr, &datum)) {
                // A ready chip can still have failed. An error in the status register leaves done
                // false, which leads to the reset and another attempt.
                done = !cfi_check_err_status(map, chip, adr);
                break;
            }
            if (time_after(jiffies, timeo)) {
                pr_warn("MTD %s(): software timeout\n", what);
                break;
            }
            delay_inval(map, chip, 0, 0, 10000);
        }
        if (done) {
            ret = 0;
            break;
        }
        map_write(map, cfi_cmd(map, 0xf0), chip->start);
    }
    chip->state = FL_READY;
    cfi_set_vpp(map, 0);
    put_chip(map, chip, adr);
    return ret;
}

int do_erase_oneblock(map_info* map, cfi_chip* chip, unsigned long adr, int len, void*)
{
    adr += chip->start;
    // The mask is right only for a block size that is a power of two: a len of 0x10000 gives a
    // mask that clears the low 16 address bits.
    return do_erase_common(map, chip, adr, adr, ~(unsigned long)(len - 1), false, len, "do_erase_oneblock");
}

}  // namespace

namespace {

int cfi_amdstd_erase_chip(mtd_device* mtd, erase_info* instr)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    // The command cannot erase less than the whole chip, so a request that starts later or covers
    // only part of the device is refused before anything is touched.
    if (instr->addr != 0 || instr->len < mtd->size)
        return -EINVAL;
    // The chip-erase command clears only the chip set it is sent to: the
    // device is erased when every set is.
    unsigned long cmd_ofs = cfi_build_cmd_addr(u32(cfi->unlock_addr1), map, cfi);
    for (int i = 0; i < cfi->numchips; ++i) {
        cfi_chip* chip = &cfi->chips[i];
        unsigned long adr = chip->start + cmd_ofs;
        int len = cfi->numchips == 1 ? int(map->size) : int(1UL << cfi->chipshift);
        // The first failure ends the loop, so chip sets before it are already erased when an error
        // is returned.
        int ret = do_erase_common(map, chip, adr, adr, ~(map->size - 1), true, len, "do_erase_chip");
        if (ret)
            return ret;
    }
    return 0;
}

// ---- Panic write ------------------------------------------------------------
//
// Runs while the system stops: no sleeping locks, no scheduling, only busy
// waits.

int cfi_amdstd_panic_wait(map_info* map, cfi_chip* chip, unsigned long adr)
{
    if (chip->state == FL_READY && chip_ready(map, chip, adr, nullptr))
        return 0;
    for (int retries = 10; retries; --retries) {
        map_write(map, cfi_cmd(map, 0xf0), chip->start);
        for (int i = 0; i < 10000; ++i) {
            if (chip_ready(map, chip, adr, nullptr))
                return 0;
            udelay(1);
        }
    }
    return -EBUSY;
}

// The counterpart of do_write_oneword for the panic path: same command sequence and four attempts,
// but with udelay in place of sleeping and with chip->state left unchanged.
int do_panic_write_oneword(map_info* map, cfi_chip* chip, unsigned long adr, map_word datum)
{
    cfi_array* cfi = cfi_of(map);
    adr += chip->start;
    int ret = cfi_amdstd_panic_wait(map, chip, adr);
    if (ret)
        return ret;
    if (map_word_equal(map, map_read(map, adr), datum))
        return 0;
    cfi_set_vpp(map, 1);
    ret = -EIO;
    for (int retry = 0; retry < 4; ++retry) {
        unlock(map, chip->start);
        send_cycle(map, 0xa0, u32(cfi->unlock_addr1), chip->start);
        map_write(map, datum, adr);
        for (int i = 0; i < 10000; ++i) {
            if (chip_ready(map, chip, adr, nullptr))
                break;
            udelay(1);
        }
        // The loop above ends either because the reads are stable or because its polls ran out.
        // This test covers both, since it asks again for stable reads and also for the right word.
        if (chip_ready(map, chip, adr, &datum) && !cfi_check_err_status(map, chip, adr)) {
            ret = 0;
            break;
        }
        map_write(map, cfi_cmd(map, 0xf0), chip->start);
    }
    cfi_set_vpp(map, 0);
    return ret;
}

// The bus word at adr with len new bytes from byte `start` of the word,
// read once the chip is ready.
int panic_merged_word(map_info* map, cfi_chip* chip, unsigned long adr, const u8* buf, int start, int len,
                      map_word* out)
{
    int ret = cfi_amdstd_panic_wait(map, chip, adr + chip->start);
    if (ret)
        return ret;
    *out = map_word_load_partial(map, map_read(map, adr + chip->start), buf, start, len);
    return 0;
}

constexpr cfi_word_writer PANIC_WORD_WRITER = {do_panic_write_oneword, panic_merged_word};

int cfi_amdstd_panic_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    return cfi_write_words(mtd, to, len, retlen, buf, &PANIC_WORD_WRITER);
}

// ---- Sector protection ------------------------------------------------------
//
// Advanced sector protection keeps a persistent protection bit per sector,
// set one at a time and cleared only for the whole chip; Atmel parts lock
// per sector; firmware-hub parts have lock registers below the flash.

int do_ppb_xxlock(map_info* map, cfi_chip* chip, unsigned long adr, int, void* thunk)
{
    cfi_array* cfi = cfi_of(map);
    auto op = int(reinterpret_cast<uintptr_t>(thunk));
    adr += chip->start;
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, adr, FL_LOCKING);
    if (ret)
        return ret;
    unlock(map, chip->start);
    send_cycle(map, 0xc0, u32(cfi->unlock_addr1), chip->start);
    if (op == DO_XXLOCK_ONEBLOCK_LOCK) {
        chip->state = FL_LOCKING;
        // Programming 0x00 at an address in the sector sets the protection bit of that sector
        // alone.
        map_write(map, cfi_cmd(map, 0xa0), adr);
        map_write(map, cfi_cmd(map, 0x00), adr);
    } else if (op == DO_XXLOCK_ONEBLOCK_UNLOCK) {
        // Clears the protection bits of every sector of the chip.
        chip->state = FL_UNLOCKING;
        map_write(map, cfi_cmd(map, 0x80), chip->start);
        map_write(map, cfi_cmd(map, 0x30), chip->start);
    } else {
        chip->state = FL_JEDEC_QUERY;
        // A protection bit that reads 0 means locked, hence the negation.
        ret = !cfi_read_query(map, u32(adr));
    }
    unsigned long timeo = jiffies + msecs_to_jiffies(2000);
    while (!chip_ready(map, chip, adr, nullptr)) {
        if (time_after(jiffies, timeo)) {
            pr_err("Waiting for chip to be ready timed out.\n");
            ret = -EIO;
            break;
        }
        delay_inval(map, chip, 0, 0, 1);
    }
    // The mode is left after a timeout too; otherwise later reads of the chip would return
    // protection bits instead of data.
    map_write(map, cfi_cmd(map, 0x90), chip->start);
    map_write(map, cfi_cmd(map, 0x00), chip->start);
    chip->state = FL_READY;
    put_chip(map, chip, adr);
    return ret;
}

// Carries the operation code in the pointer value itself, so there is nothing to allocate or keep
// alive. do_ppb_xxlock converts it back.
void* ppb_op(int op) { return reinterpret_cast<void*>(uintptr_t(op)); }

int cfi_ppb_lock(mtd_device* mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_ppb_xxlock, ofs, size_t(len), ppb_op(DO_XXLOCK_ONEBLOCK_LOCK));
}

int cfi_ppb_is_locked(mtd_device* mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_ppb_xxlock, ofs, size_t(len), ppb_op(DO_XXLOCK_ONEBLOCK_GETLOCK)) ? 1 : 0;
}

// One entry per sector met by the walk in cfi_ppb_unlock. adr is relative to the chip set, as
// do_ppb_xxlock expects.
struct ppb_lock {
    cfi_chip* chip;
    unsigned long adr;
    int locked;
};

// Works in three passes: record the lock state of the sectors outside the range, unlock, then lock
// the recorded ones again. If sector 2 of 8 is to be unlocked, sectors 0, 1 and 3 to 7 are queried
// first, and those found locked are locked again at the end. They are briefly unprotected in
// between.
int cfi_ppb_unlock(mtd_device* mtd, loff_t ofs, u64 len)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    const mtd_erase_region_info* regions = mtd->eraseregions;
    // Unlocking clears every sector of a chip: note the locked ones outside
    // the range and lock them again afterwards.
    int max_sectors = 0;
    for (int i = 0; i < mtd->numeraseregions; i++)
        max_sectors += int(regions[i].numblocks);
    // The zeroed memory matters: sectors inside the range are not queried, so their locked field
    // stays 0 and the last pass leaves them unlocked.
    auto* sect = static_cast<ppb_lock*>(kcalloc(size_t(max_sectors), sizeof(ppb_lock), GFP_KERNEL));
    if (!sect)
        return -ENOMEM;
    int i = 0, chipnum = 0, sectors = 0;
    unsigned long adr = 0;
    u64 offset = 0;
    u64 end = u64(ofs) + len;
    for (;;) {
        int size = int(regions[i].erasesize);
        if (offset < u64(ofs) || offset >= end) {
            sect[sectors].chip = &cfi->chips[chipnum];
            sect[sectors].adr = adr;
            sect[sectors].locked =
                do_ppb_xxlock(map, &cfi->chips[chipnum], adr, 0, ppb_op(DO_XXLOCK_ONEBLOCK_GETLOCK));
        }
        ++sectors;
        adr += size;
        offset += size;
        // offset runs over the whole device, as do the region offsets, so reaching the end of a
        // region moves on to the next block size, also from one chip set to the next.
        if (offset == regions[i].offset + u64(size) * regions[i].numblocks)
            i++;
        // The shift is nonzero once adr reaches the chip size: with a chipshift of 23, when adr
        // becomes 0x800000. The walk ends with the chip set that holds the end of the range, as
        // later ones are not affected by the unlock.
        if (adr >> cfi->chipshift) {
            if (offset >= end)
                break;
            adr = 0;
            if (++chipnum >= cfi->numchips)
                break;
        }
        if (sectors >= max_sectors) {
            pr_err("Only %d sectors for PPB locking supported!\n", max_sectors);
            kfree(sect);
            return -EINVAL;
        }
    }
    int ret = cfi_varsize_frob(mtd, do_ppb_xxlock, ofs, size_t(len), ppb_op(DO_XXLOCK_ONEBLOCK_UNLOCK));
    if (ret) {
        kfree(sect);
        return ret;
    }
    for (i = 0; i < sectors; i++)
        if (sect[i].locked)
            do_ppb_xxlock(map, sect[i].chip, sect[i].adr, 0, ppb_op(DO_XXLOCK_ONEBLOCK_LOCK));
    kfree(sect);
    return ret;
}

// Sends the unlock, 0x80, unlock prefix also used for erase, but ends it with 0x40 at the sector,
// which locks it. There is no polling afterwards.
int do_atmel_lock(map_info* map, cfi_chip* chip, unsigned long adr, int, void*)
{
    cfi_array* cfi = cfi_of(map);
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, adr + chip->start, FL_LOCKING);
    if (ret)
        return ret;
    chip->state = FL_LOCKING;
    unlock(map, chip->start);
    send_cycle(map, 0x80, u32(cfi->unlock_addr1), chip->start);
    unlock(map, chip->start);
    map_write(map, cfi_cmd(map, 0x40), chip->start + adr);
    chip->state = FL_READY;
    put_chip(map, chip, adr + chip->start);
    return 0;
}

int do_atmel_unlock(map_info* map, cfi_chip* chip, unsigned long adr, int, void*)
{
    cfi_array* cfi = cfi_of(map);
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, adr + chip->start, FL_UNLOCKING);
    if (ret)
        return ret;
    chip->state = FL_UNLOCKING;
    // Unlocking a sector takes a single 0xaa cycle and then 0x70 at the sector, without the usual
    // 0x55 cycle between them. That is why the unlock helper is not used here.
    send_cycle(map, 0xaa, u32(cfi->unlock_addr1), chip->start);
    map_write(map, cfi_cmd(map, 0x70), chip->start + adr);
    chip->state = FL_READY;
    put_chip(map, chip, adr + chip->start);
    return 0;
}

int cfi_atmel_lock(mtd_device* mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_atmel_lock, ofs, size_t(len), nullptr);
}

int cfi_atmel_unlock(mtd_device* mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_atmel_unlock, ofs, size_t(len), nullptr);
}

// The firmware-hub helpers are templates that take this driver's get_chip and put_chip, so their
// lock register accesses follow the same arbitration as the other operations.
void fixup_use_fwh_lock(mtd_device* mtd)
{
    mtd->_lock = fwh_lock_varsize<get_chip, put_chip>;
    mtd->_unlock = fwh_unlock_varsize<get_chip, put_chip>;
}

void fixup_use_atmel_lock(mtd_device* mtd)
{
    mtd->_lock = cfi_atmel_lock;
    mtd->_unlock = cfi_atmel_unlock;
    // Tells users of the device that its sectors are locked after power-up and have to be unlocked
    // before they can be written.
    mtd->flags |= MTD_POWERUP_LOCK;
}

// ---- Secure silicon and one-time-programmable regions -------------------------

int do_read_secsi_onechip(map_info* map, cfi_chip* chip, loff_t adr, size_t len, u8* buf, size_t)
{
    adr += loff_t(chip->start);
    mutex_guard guard(&chip->mutex);
    while (chip->state != FL_READY)
        cfi_chip_wait(chip);
    chip->state = FL_READY;
    // Entry, copy and exit happen under one hold of the mutex, so no other task can read the array
    // while the secure area is mapped over it.
    otp_enter(map, chip, (unsigned long)adr, len);
    map_copy_from(map, buf, (unsigned long)adr, ssize_t(len));
    otp_exit(map, chip, (unsigned long)adr, len);
    wake_up(&chip->wq);
    return 0;
}

int cfi_amdstd_secsi_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    // Eight bytes of secure silicon per chip set.
    int chipnum = int(u64(from) >> 3);
    // The upper bits of from choose the chip set and the low three the byte in it: from = 10
    // starts at byte 2 of chip set 1, where at most 6 bytes are taken. A read that runs past the
    // last chip set ends early and returns 0, with the shorter count in retlen.
    loff_t ofs = from & 7;
    while (len && chipnum < cfi->numchips) {
        size_t thislen = min<size_t>(len, size_t(8 - ofs));
        int ret = do_read_secsi_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf, 0);
        if (ret)
            return ret;
        *retlen += thislen;
        len -= thislen;
        buf += thislen;
        ofs = 0;
        ++chipnum;
    }
    return 0;
}

// Splits the data into bus words and programs each through do_write_oneword in its secure-area
// mode. With a bankwidth of 4, writing 10 bytes at address 5 first handles bytes 5 to 7 (bus_ofs
// 4, gap 1, n 3), then 4 bytes at 8, then 3 at 12. Words written before a failure stay programmed.
int do_otp_write(map_info* map, cfi_chip* chip, loff_t adr, size_t len, u8* buf, size_t)
{
    int bw = map->bankwidth;
    while (len) {
        unsigned long bus_ofs = (unsigned long)adr & ~(unsigned long)(bw - 1);
        int gap = int(adr - loff_t(bus_ofs));
        int n = int(min<size_t>(len, size_t(bw - gap)));
        map_word datum = map_word_ff(map);
        // The extra scope releases the mutex before do_write_oneword takes it. Full words need no
        // read, since each byte of the all-ones start value is replaced.
        if (n != bw) {
            // A partial word keeps the bytes already in the area.
            mutex_guard guard(&chip->mutex);
            otp_enter(map, chip, bus_ofs + chip->start, size_t(bw));
            datum = map_read(map, bus_ofs + chip->start);
            otp_exit(map, chip, bus_ofs + chip->start, size_t(bw));
        }
        datum = map_word_load_partial(map, datum, buf, gap, n);
        int ret = do_write_oneword(map, chip, bus_ofs, datum, FL_OTP_WRITE);
        if (ret)
            return ret;
        adr += n;
        buf += n;
        len -= size_t(n);
    }
    return 0;
}

// Locks the region by programming bit 0 of the lock register to 0. The other bits are read first
// and written back as they were, so no other setting changes. Flash bits cannot be programmed back
// from 0 to 1, so the lock is permanent.
int do_otp_lock(map_info* map, cfi_chip* chip, loff_t adr, size_t len, u8*, size_t grouplen)
{
    cfi_array* cfi = cfi_of(map);
    // Only the whole region locks.
    if (adr != 0 || len != grouplen)
        return -EINVAL;
    mutex_guard guard(&chip->mutex);
    int ret = get_chip(map, chip, chip->start, FL_LOCKING);
    if (ret)
        return ret;
    chip->state = FL_LOCKING;
    unlock(map, chip->start);
    send_cycle(map, 0x40, u32(cfi->unlock_addr1), chip->start);
    u8 lockreg = cfi_read_query(map, u32(chip->start));
    lockreg &= ~0x01;
    map_write(map, cfi_cmd(map, 0xa0), chip->start);
    map_write(map, cfi_cmd(map, lockreg), chip->start);
    unsigned long timeo = jiffies + 1;
    while (!chip_ready(map, chip, chip->start, nullptr)) {
        if (time_after(jiffies, timeo)) {
            pr_err("Waiting for chip to be ready timed out.\n");
            ret = -EIO;
            break;
        }
        delay_inval(map, chip, 0, 0, 1);
    }
    // Leaves the lock register mode on success and on timeout alike, so that the next user sees
    // the array.
    map_write(map, cfi_cmd(map, 0x90), chip->start);
    map_write(map, cfi_cmd(map, 0x00), chip->start);
    chip->state = FL_READY;
    put_chip(map, chip, chip->start);
    return ret;
}

using otp_op_t = int (*)(map_info* map, cfi_chip* chip, loff_t adr, size_t len, u8* buf, size_t grouplen);

constexpr size_t M29EW_OTP_SIZE = 256;

// Walks the one-time-programmable regions of all chip sets as one address range and calls action
// on the part of each that overlaps the request. A null action lists the regions instead.
// user_regs selects user or factory regions. Chip sets without the wanted kind, including all that
// is_m29ew does not recognise, are skipped, so on those the call succeeds with nothing done.
int cfi_amdstd_otp_walk(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf, otp_op_t action,
                        int user_regs)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    int ofs_factor = cfi->interleave * cfi->device_type;
    *retlen = 0;
    for (int chipnum = 0; chipnum < cfi->numchips; chipnum++) {
        cfi_chip* chip = &cfi->chips[chipnum];
        size_t otpsize = 0, user_size = 0, factory_size = 0;
        bool otplocked = false;
        if (is_m29ew(cfi)) {
            // The query byte at address 3 tells a factory-locked region
            // from a user one.
            u32 base = u32(chip->start);
            {
                mutex_guard guard(&chip->mutex);
                int ret = get_chip(map, chip, base, FL_CFI_QUERY);
                if (ret)
                    return ret;
                cfi_qry_mode_on(base, map, cfi);
                // Query bytes are spaced by interleave times device width: with an interleave of 1
                // and a device_type of 2, byte 3 is found at base + 6. Bit 7 set means the factory
                // has locked the region.
                u8 otp = cfi_read_query(map, base + 0x3 * u32(ofs_factor));
                cfi_qry_mode_off(base, map, cfi);
                put_chip(map, chip, base);
                if (otp & 0x80)
                    factory_size = M29EW_OTP_SIZE;
                else
                    user_size = M29EW_OTP_SIZE;
            }
            // Only a user region needs the lock register read, since a factory region is reported
            // as locked in any case. Bit 0 reads 0 once do_otp_lock has programmed it.
            if (user_size) {
                mutex_guard guard(&chip->mutex);
                int ret = get_chip(map, chip, base, FL_LOCKING);
                if (ret)
                    return ret;
                unlock(map, chip->start);
                send_cycle(map, 0x40, u32(cfi->unlock_addr1), chip->start);
                u8 lockreg = cfi_read_query(map, base);
                map_write(map, cfi_cmd(map, 0x90), chip->start);
                map_write(map, cfi_cmd(map, 0x00), chip->start);
                put_chip(map, chip, base);
                otplocked = !(lockreg & 0x01);
            }
        }
        otpsize = user_regs ? user_size : factory_size;
        if (!otpsize)
            continue;
        if (!user_regs)
            otplocked = true;
        if (!action) {
            // Information: one record per region while room is left.
            if (len <= sizeof(otp_region_info))
                return -ENOSPC;
            auto* info = reinterpret_cast<otp_region_info*>(buf);
            info->start = u32(from);
            info->length = u32(otpsize);
            info->locked = otplocked;
            buf += sizeof(*info);
            *retlen += sizeof(*info);
            len -= sizeof(*info);
            from += loff_t(otpsize);
        } else if (u64(from) < otpsize && len) {
            size_t size = min<size_t>(len, size_t(otpsize - u64(from)));
            int ret = action(map, chip, from, size, buf, otpsize);
            if (ret < 0)
                return ret;
            buf += size;
            len -= size;
            *retlen += size;
            from = 0;
        } else {
            from -= loff_t(otpsize);
        }
    }
    return 0;
}

int cfi_amdstd_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    return cfi_amdstd_otp_walk(mtd, 0, len, retlen, reinterpret_cast<u8*>(buf), nullptr, 0);
}

int cfi_amdstd_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    return cfi_amdstd_otp_walk(mtd, 0, len, retlen, reinterpret_cast<u8*>(buf), nullptr, 1);
}

int cfi_amdstd_read_fact_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_read_secsi_onechip, 0);
}

int cfi_amdstd_read_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_read_secsi_onechip, 1);
}

int cfi_amdstd_write_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, const u8* buf)
{
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, const_cast<u8*>(buf), do_otp_write, 1);
}

int cfi_amdstd_lock_user_prot_reg(mtd_device* mtd, loff_t from, size_t len)
{
    size_t retlen;
    return cfi_amdstd_otp_walk(mtd, from, len, &retlen, nullptr, do_otp_lock, 1);
}

// For these AMD parts both the user and the factory read go to the 8-byte secure silicon area,
// replacing the walk that knows only the M29EW layout.
void fixup_use_secsi(mtd_device* mtd)
{
    mtd->_read_user_prot_reg = cfi_amdstd_secsi_read;
    mtd->_read_fact_prot_reg = cfi_amdstd_secsi_read;
}

// ---- Sync, power management, reset ----------------------------------------------

void cfi_amdstd_sync(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    int i;
    for (i = 0; i < cfi->numchips; ++i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        for (;;) {
            if (chip->state == FL_READY || chip->state == FL_STATUS || chip->state == FL_CFI_QUERY ||
                chip->state == FL_JEDEC_QUERY) {
                chip->oldstate = chip->state;
                chip->state = FL_SYNCING;
                break;
            }
            if (chip->state == FL_SYNCING)
                break;
            cfi_chip_wait(chip);
        }
    }
    for (--i; i >= 0; --i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        if (chip->state == FL_SYNCING) {
            chip->state = chip->oldstate;
            wake_up(&chip->wq);
        }
    }
}

// Suspends all chip sets or none. A busy one gives -EAGAIN without waiting, and those already
// marked are then put back to their saved state. The busy chip set itself is visited by the
// rollback too, but is left alone because it is not in FL_PM_SUSPENDED.
int cfi_amdstd_suspend(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    int ret = 0;
    int i;
    for (i = 0; !ret && i < cfi->numchips; ++i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        switch (chip->state) {
        case FL_READY:
        case FL_STATUS:
        case FL_CFI_QUERY:
        case FL_JEDEC_QUERY:
            chip->oldstate = chip->state;
            chip->state = FL_PM_SUSPENDED;
            break;
        case FL_PM_SUSPENDED:
            break;
        default:
            ret = -EAGAIN;
            break;
        }
    }
    if (ret) {
        for (--i; i >= 0; --i) {
            cfi_chip* chip = &cfi->chips[i];
            mutex_guard guard(&chip->mutex);
            if (chip->state == FL_PM_SUSPENDED) {
                chip->state = chip->oldstate;
                wake_up(&chip->wq);
            }
        }
    }
    return ret;
}

void cfi_amdstd_resume(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    for (int i = 0; i < cfi->numchips; ++i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        if (chip->state == FL_PM_SUSPENDED) {
            // The state saved at suspend is not restored: the reset on the next line puts the chip
            // into array reads, which is what FL_READY stands for. Waiters are woken because
            // get_chip sleeps while the chip set is suspended.
            chip->state = FL_READY;
            map_write(map, cfi_cmd(map, 0xf0), chip->start);
            wake_up(&chip->wq);
        } else {
            pr_err("Argh. Chip not in PM_SUSPENDED state upon resume()\n");
        }
    }
}

// Used both at reboot and on teardown. The 0xf0 command returns the chips to array reads, which
// boot code needs if it runs from this flash.
void cfi_amdstd_reset(mtd_device* mtd) { cfi_shutdown_chips(mtd, get_chip, put_chip, 0xf0); }

int cfi_amdstd_reboot(notifier_block* nb, unsigned long, void*)
{
    mtd_device* mtd = container_of(nb, mtd_device, reboot_notifier);
    cfi_amdstd_reset(mtd);
    return NOTIFY_DONE;
}

void cfi_amdstd_destroy(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    // The reset comes first because it still uses cfi and its chips, which are freed below. The
    // mtd_device itself is not freed here; clearing its eraseregions pointer keeps it from being
    // used or freed a second time.
    cfi_amdstd_reset(mtd);
    unregister_reboot_notifier(&mtd->reboot_notifier);
    kfree(cfi->ext_query);
    kfree(cfi->query);
    kfree(cfi);
    map->chip_priv = nullptr;
    kfree(mtd->eraseregions);
    mtd->eraseregions = nullptr;
}

// Turns the corrected query data into the device geometry and registers the reboot notifier. On
// failure it frees mtd and the extended table and returns null, so the caller must not touch mtd
// afterwards; cfi and cfi->query are left in place.
mtd_device* cfi_amdstd_setup(mtd_device* mtd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    unsigned long devsize = (1UL << cfi->query->dev_size) * unsigned(cfi->interleave);
    // Summed in 64 bits: a region list whose total wraps a 32-bit sum back
    // to the chip size must still be refused.
    u64 offset = 0;
    pr_notice("number of %s chips: %d\n", cfi->cfi_mode == CFI_MODE_CFI ? "CFI" : "JEDEC", cfi->numchips);
    mtd->size = u64(devsize) * unsigned(cfi->numchips);
    mtd->numeraseregions = cfi->query->num_erase_regions * cfi->numchips;
    mtd->eraseregions = static_cast<mtd_erase_region_info*>(
        kcalloc(size_t(mtd->numeraseregions), sizeof(mtd_erase_region_info), GFP_KERNEL));
    if (!mtd->eraseregions)
        goto setup_err;
    for (int i = 0; i < cfi->query->num_erase_regions; ++i) {
        u32 w = region_word(cfi, i);
        // Shifting by 8 and clearing the low byte turns the upper half of the word into bytes:
        // 0x0100007f gives 0x10000, so 64 KiB blocks, and 0x7f + 1 = 128 of them. Interleaved
        // chips erase together, which multiplies the block size.
        unsigned long ersize = ((w >> 8) & ~0xffUL) * unsigned(cfi->interleave);
        // A region of empty blocks could never be walked.
        if (!ersize)
            goto setup_err;
        unsigned long ernum = (w & 0xffff) + 1;
        // With mixed block sizes the device reports the largest one; the exact sizes are in
        // eraseregions.
        if (mtd->erasesize < ersize)
            mtd->erasesize = u32(ersize);
        for (int j = 0; j < cfi->numchips; ++j) {
            // Regions are stored chip set by chip set, so the list is in ascending device order:
            // with 2 regions per set, region 1 of set 1 has index 3. cfi_ppb_unlock relies on that
            // order.
            mtd_erase_region_info* r = &mtd->eraseregions[j * cfi->query->num_erase_regions + i];
            r->offset = u64(j) * devsize + offset;
            r->erasesize = u32(ersize);
            r->numblocks = u32(ernum);
        }
        offset += u64(ersize) * ernum;
    }
    if (offset != devsize) {
        pr_warn("Sum of regions (%llx) != total size of set of interleaved chips (%lx)\n",
                (unsigned long long)offset, devsize);
        goto setup_err;
    }
    // A size that overflowed, or regions of empty blocks.
    if (!devsize || !mtd->erasesize)
        goto setup_err;
    __module_get(THIS_MODULE);
    register_reboot_notifier(&mtd->reboot_notifier);
    return mtd;

setup_err:
    kfree(mtd->eraseregions);
    kfree(mtd);
    kfree(cfi->ext_query);
    cfi->ext_query = nullptr;
    return nullptr;
}

int cfi_amdstd_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    return cfi_read<do_read_onechip>(mtd, from, len, retlen, buf);
}

int cfi_amdstd_erase_varsize(mtd_device* mtd, erase_info* instr)
{
    return cfi_erase_varsize<do_erase_oneblock>(mtd, instr);
}

}  // namespace

// Entry point for the command set. It fills in the default operations, lets the fixups replace
// some of them or correct the query data, and hands over to cfi_amdstd_setup, which reads the
// result. The fixups must therefore all have run before the geometry is computed. Returns null on
// failure, with mtd freed.
mtd_device* cfi_cmdset_0002(map_info* map, int primary)
{
    cfi_array* cfi = cfi_of(map);
    auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    if (!mtd)
        return nullptr;
    mtd->priv = map;
    mtd->type = MTD_NORFLASH;
    mtd->_erase = cfi_amdstd_erase_varsize;
    mtd->_write = cfi_amdstd_write_words;
    mtd->_read = cfi_amdstd_read;
    mtd->_sync = cfi_amdstd_sync;
    mtd->_suspend = cfi_amdstd_suspend;
    mtd->_resume = cfi_amdstd_resume;
    mtd->_panic_write = cfi_amdstd_panic_write;
    mtd->_read_fact_prot_reg = cfi_amdstd_read_fact_prot_reg;
    mtd->_read_user_prot_reg = cfi_amdstd_read_user_prot_reg;
    mtd->_write_user_prot_reg = cfi_amdstd_write_user_prot_reg;
    mtd->_lock_user_prot_reg = cfi_amdstd_lock_user_prot_reg;
    mtd->_get_fact_prot_info = cfi_amdstd_get_fact_prot_info;
    mtd->_get_user_prot_info = cfi_amdstd_get_user_prot_info;
    mtd->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
    mtd->name = map->name;
    mtd->writesize = 1;
    mtd->writebufsize = u32(cfi_wbufsize(cfi));
    mtd->reboot_notifier.notifier_call = cfi_amdstd_reboot;

    if (cfi->cfi_mode == CFI_MODE_CFI) {
        u16 adr = primary ? cfi->query->primary_ext_addr : cfi->query->alt_ext_addr;
        auto* extp = static_cast<cfi_pri_amdstd*>(cfi_read_pri(map, adr, sizeof(cfi_pri_amdstd), "Amd/Fujitsu"));
        if (extp) {
            if (cfi->mfr_id == CFI_MFR_SAMSUNG &&
                ((extp->major_version == '0' && extp->minor_version == '0') ||
                 (extp->major_version == '3' && extp->minor_version == '3'))) {
                pr_notice("  Fixing Samsung's Amd/Fujitsu Extended Query version to 1.%c\n", extp->minor_version);
                extp->major_version = '1';
            }
            if (cfi->mfr_id == CFI_MFR_SST && (cfi->chip_id >> 4) == 0x536) {
                extp->major_version = '1';
                extp->minor_version = '0';
            }
            // The version bytes are ASCII, so this accepts "1.0" to "1.5". The two vendor
            // corrections above come first because those tables would otherwise be refused here.
            if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '5') {
                pr_err("  Unknown Amd/Fujitsu Extended Query version %c.%c (%#02x/%#02x).\n",
                       extp->major_version, extp->minor_version, extp->major_version, extp->minor_version);
                kfree(extp);
                kfree(mtd);
                return nullptr;
            }
            pr_info("  Amd/Fujitsu Extended Query version %c.%c.\n", extp->major_version, extp->minor_version);
            // Has to be stored before the fixups run, since several of them read or rewrite the
            // table through extp_of.
            cfi->ext_query = extp;
            cfi_fixup(mtd, cfi_fixup_table);
            // Persistent-bit locking is used only if the device tree asks for it and the table
            // reports protection scheme 8. Coming after the fixups, it replaces lock operations
            // they may have installed.
            if (map->device_node && of_property_read_bool(map->device_node, "use-advanced-sector-protection") &&
                extp->blk_prot_unprot == 8) {
                pr_info("  Advanced Sector Protection (PPB Locking) supported\n");
                mtd->_lock = cfi_ppb_lock;
                mtd->_unlock = cfi_ppb_unlock;
                mtd->_is_locked = cfi_ppb_is_locked;
            }
            if (extp->top_bottom < 2 || extp->top_bottom > 5) {
                pr_warn("%s: CFI contains unrecognised boot bank location (%d). Assuming bottom.\n", map->name,
                        extp->top_bottom);
                extp->top_bottom = 2;
            }
            // The table of a top-boot part lists its regions in the opposite order to the
            // addresses, so the list is reversed in place; with an odd number the middle one
            // stays. Setup later assigns offsets in list order.
            if (extp->top_bottom == 3 && cfi->query->num_erase_regions > 1) {
                pr_warn("%s: Swapping erase regions for top-boot CFI table.\n", map->name);
                int n = cfi->query->num_erase_regions;
                for (int i = 0; i < n / 2; ++i) {
                    u32 a = region_word(cfi, i);
                    set_region_word(cfi, i, region_word(cfi, n - i - 1));
                    set_region_word(cfi, n - i - 1, a);
                }
            }
            cfi->unlock_addr1 = 0x555;
            cfi->unlock_addr2 = 0x2aa;
        }
        // These fixups may supply the unlock addresses that a chip without an extended table
        // lacks. If either is still zero, no command could be sent, so the chip set is refused.
        cfi_fixup(mtd, cfi_nopri_fixup_table);
        if (!cfi->unlock_addr1 || !cfi->unlock_addr2) {
            kfree(mtd);
            return nullptr;
        }
    } else if (cfi->cfi_mode == CFI_MODE_JEDEC) {
        cfi_fixup(mtd, jedec_fixup_table);
    }
    cfi_fixup(mtd, fixup_table);

    for (int i = 0; i < cfi->numchips; ++i) {
        cfi_chip* c = &cfi->chips[i];
        const cfi_query* q = cfi->query;
        // The query table stores times as powers of two: microseconds for word and buffer writes,
        // milliseconds for block erase. An exponent of 10 for erase means 1024 ms.
        c->word_write_time = cfi_time_pow2(1, q->word_write_timeout_typ);
        c->buffer_write_time = cfi_time_pow2(1, q->buf_write_timeout_typ);
        c->erase_time = cfi_time_pow2(1, q->block_erase_timeout_typ);
        // The maximum is given as a power-of-two multiple of the typical time, so the exponents
        // add up: 8 and 4 give 4096 us. The floor of 2000 us applies to smaller results, such as
        // 1024 us from 5 and 5, and to tables that leave either field zero.
        if (q->buf_write_timeout_typ && q->buf_write_timeout_max)
            c->buffer_write_time_max = max(cfi_time_pow2(1, q->buf_write_timeout_typ + q->buf_write_timeout_max), 2000);
        else
            c->buffer_write_time_max = 2000;
        c->point_count = 0;
        init_waitqueue_head(&c->wq);
    }
    map->chip_driver = &cfi_amdstd_chipdrv;
    return cfi_amdstd_setup(mtd);
}

// Command sets 0006 and 0701 are handled exactly like 0002. The separate names exist so that each
// set has its own exported entry point.
mtd_device* cfi_cmdset_0006(map_info* map, int primary) { return cfi_cmdset_0002(map, primary); }
mtd_device* cfi_cmdset_0701(map_info* map, int primary) { return cfi_cmdset_0002(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0002);
EXPORT_SYMBOL(cfi_cmdset_0006);
EXPORT_SYMBOL(cfi_cmdset_0701);

}  // namespace orvek
