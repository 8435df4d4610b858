// Command utilities shared by the CFI command sets: command words and
// addresses for the bus layout, status merging, query mode, extended query
// tables, fixup tables, range walks over erase regions, walks across the
// chips for reads and writes, word programming, the reset before a reboot,
// the firmware-hub lock registers, and delays.
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/delay.h>
#include <orvek/export.h>
#include <orvek/mtd/cfi.h>
#include <orvek/mtd/mtd.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/wait.h>

namespace orvek {

map_word cfi_build_cmd(unsigned long cmd, const map_info* map, const cfi_array* cfi)
{
    int chipmode = map->bankwidth / cfi->interleave;
    int words_per_bus = cfi->interleave;
    unsigned long onecmd;
    switch (chipmode) {
    case 1:
        onecmd = cmd;
        break;
    case 2:
        if (map->swap == CFI_LITTLE_ENDIAN)
            onecmd = swab16(u16(cmd));
        else if (map->swap == CFI_BIG_ENDIAN)
            onecmd = cmd & 0xffff;
        else
            onecmd = cmd;
        break;
    case 4:
        onecmd = map->swap == CFI_LITTLE_ENDIAN ? swab32(u32(cmd)) : cmd;
        break;
    default:
        BUG();
    }
    unsigned long val;
    switch (words_per_bus) {
    case 1:
        val = onecmd;
        break;
    case 2:
        val = onecmd | onecmd << (chipmode * 8);
        break;
    case 4:
        val = onecmd | onecmd << (chipmode * 16);
        val |= val << (chipmode * 8);
        break;
    default:
        BUG();
    }
    return {{val}};
}

u32 cfi_build_cmd_addr(u32 cmd_ofs, const map_info* map, const cfi_array* cfi)
{
    unsigned bankwidth = unsigned(map->bankwidth);
    unsigned interleave = unsigned(cfi->interleave);
    unsigned type = unsigned(cfi->device_type);
    u32 addr = cmd_ofs * type * interleave;
    // Wide chips in byte mode take the low address line as the extra bit of
    // the 0xaa cycles.
    if (type * interleave > bankwidth && (cmd_ofs & 0xff) == 0xaa)
        addr |= (type >> 1) * interleave;
    return addr;
}

u32 cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, map_info* map, const cfi_array* cfi, int,
                     map_word* prev)
{
    u32 addr = base + cfi_build_cmd_addr(cmd_addr, map, cfi);
    map_word val = cfi_build_cmd(cmd, map, cfi);
    if (prev)
        *prev = map_read(map, addr);
    map_write(map, val, addr);
    return addr - base;
}

unsigned long cfi_merge_status(map_word val, const map_info* map, const cfi_array* cfi)
{
    int chipmode = map->bankwidth / cfi->interleave;
    unsigned long res = val.x[0];
    switch (cfi->interleave) {
    case 1:
        break;
    case 2:
        res |= res >> (chipmode * 8);
        break;
    case 4:
        res |= (res >> (chipmode * 16)) | (res >> (chipmode * 8));
        break;
    default:
        BUG();
    }
    if (chipmode == 2) {
        if (map->swap == CFI_LITTLE_ENDIAN)
            res = swab16(u16(res));
        else if (map->swap == CFI_BIG_ENDIAN)
            res &= 0xffff;
    } else if (chipmode == 4 && map->swap == CFI_LITTLE_ENDIAN) {
        res = swab32(u32(res));
    }
    return res;
}

namespace {

// The chip word of a query answer in the processor's order.
unsigned long query_word(map_info* map, u32 addr)
{
    map_word w = map_read(map, addr);
    if (map->bankwidth == 1)
        return w.x[0] & 0xff;
    if (map->swap == CFI_LITTLE_ENDIAN)
        return map->bankwidth == 2 ? swab16(u16(w.x[0])) : swab32(u32(w.x[0]));
    return w.x[0];
}

}  // namespace

u8 cfi_read_query(map_info* map, u32 addr) { return u8(query_word(map, addr)); }

u16 cfi_read_query16(map_info* map, u32 addr)
{
    if (map->bankwidth == 1)
        return u8(query_word(map, addr));
    return u16(query_word(map, addr));
}

int cfi_qry_present(map_info* map, u32 base, const cfi_array* cfi)
{
    int osf = cfi->interleave * cfi->device_type;
    map_word qry[3] = {cfi_build_cmd('Q', map, cfi), cfi_build_cmd('R', map, cfi), cfi_build_cmd('Y', map, cfi)};
    for (int i = 0; i < 3; ++i) {
        map_word val = map_read(map, base + u32(osf * (0x10 + i)));
        if (!map_word_equal(map, qry[i], val))
            return 0;
    }
    return 1;
}

int cfi_qry_mode_on(u32 base, map_info* map, cfi_array* cfi)
{
    // The usual query entry, then variants for chips that need a read-array
    // reset first, wide x16 addressing, or an unlock sequence before it.
    cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x98, 0x55, base, map, cfi, cfi->device_type, nullptr);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xff, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x98, 0x55, base, map, cfi, cfi->device_type, nullptr);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x98, 0x555, base, map, cfi, cfi->device_type, nullptr);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xaa, 0x5555, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, 0x2aaa, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x98, 0x5555, base, map, cfi, cfi->device_type, nullptr);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xaa, 0x555, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, 0x2aa, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x98, 0x555, base, map, cfi, cfi->device_type, nullptr);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    return 0;
}

void cfi_qry_mode_off(u32 base, map_info* map, cfi_array* cfi)
{
    cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xff, 0, base, map, cfi, cfi->device_type, nullptr);
    // These parts leave query mode only on a second reset.
    if (cfi->mfr_id == CFI_MFR_ST && (cfi->chip_id == 0x227e || cfi->chip_id == 0x7e))
        cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
}

void* cfi_read_pri(map_info* map, u16 adr, u16 size, const char* name)
{
    cfi_array* cfi = cfi_of(map);
    u32 base = 0;
    int ofs_factor = cfi->interleave * cfi->device_type;
    if (!adr)
        return nullptr;
    pr_info("%s Extended Query Table at 0x%4.4X\n", name, adr);
    auto* extp = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    if (!extp)
        return nullptr;
    cfi_qry_mode_on(base, map, cfi);
    for (int i = 0; i < size; ++i)
        extp[i] = cfi_read_query(map, base + u32((adr + i) * ofs_factor));
    cfi_qry_mode_off(base, map, cfi);
    return extp;
}

void cfi_fixup(mtd_device* mtd, const cfi_fixup_entry* fixups)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    for (const cfi_fixup_entry* f = fixups; f->fixup; ++f) {
        if ((f->mfr == CFI_MFR_ANY || f->mfr == cfi->mfr_id) && (f->id == CFI_ID_ANY || f->id == cfi->chip_id))
            f->fixup(mtd);
    }
}

int cfi_varsize_frob(mtd_device* mtd, varsize_frob_t frob, loff_t ofs, size_t len, void* thunk)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    const mtd_erase_region_info* regions = mtd->eraseregions;
    int n = mtd->numeraseregions;

    // The region the start falls in, then the one the end falls in.
    int i = 0;
    while (i < n && u64(ofs) >= regions[i].offset)
        ++i;
    --i;
    if (i < 0 || u64(ofs) & (regions[i].erasesize - 1))
        return -EINVAL;
    int first = i;
    while (i < n && u64(ofs) + len >= regions[i].offset)
        ++i;
    --i;
    if ((u64(ofs) + len) & (regions[i].erasesize - 1))
        return -EINVAL;

    i = first;
    int chipnum = int(u64(ofs) >> cfi->chipshift);
    unsigned long adr = (unsigned long)(u64(ofs) - (u64(chipnum) << cfi->chipshift));
    while (len) {
        int size = int(regions[i].erasesize);
        int ret = frob(map, &cfi->chips[chipnum], adr, size, thunk);
        if (ret)
            return ret;
        adr += size;
        ofs += size;
        len -= size;
        if (u64(ofs) == regions[i].offset + u64(size) * regions[i].numblocks)
            ++i;
        if (adr >> cfi->chipshift) {
            adr = 0;
            ++chipnum;
            if (chipnum >= cfi->numchips)
                break;
        }
    }
    return 0;
}

int cfi_chip_walk(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, cfi_chip_step_t step, void* thunk)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    int chipnum = int(u64(from) >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(u64(from) - (u64(chipnum) << cfi->chipshift));
    size_t pos = 0;
    while (len && chipnum < cfi->numchips) {
        size_t thislen = len;
        if ((u64(ofs) + len - 1) >> cfi->chipshift)
            thislen = size_t((1ULL << cfi->chipshift) - u64(ofs));
        ssize_t n = step(map, &cfi->chips[chipnum], ofs, thislen, pos, thunk);
        if (n < 0)
            return int(n);
        *retlen += size_t(n);
        pos += size_t(n);
        len -= size_t(n);
        ofs += (unsigned long)n;
        if (ofs >> cfi->chipshift) {
            ofs = 0;
            ++chipnum;
        }
    }
    return 0;
}

ssize_t cfi_write_word_step(map_info* map, cfi_chip* chip, unsigned long ofs, size_t len, const u8* buf,
                            const cfi_word_writer* writer)
{
    const int bw = map->bankwidth;
    const int gap = int(ofs & (unsigned long)(bw - 1));
    const int n = int(min<size_t>(len, size_t(bw - gap)));
    const unsigned long bus_ofs = ofs - (unsigned long)gap;
    map_word datum;
    if (n == bw) {
        datum = map_word_load(map, buf);
    } else {
        int ret = writer->partial_word(map, chip, bus_ofs, buf, gap, n, &datum);
        if (ret)
            return ret;
    }
    int ret = writer->write_word(map, chip, bus_ofs, datum);
    return ret ? ret : n;
}

namespace {

struct word_walk {
    const u8* buf;
    const cfi_word_writer* writer;
};

ssize_t write_word_walk_step(map_info* map, cfi_chip* chip, unsigned long ofs, size_t len, size_t pos, void* thunk)
{
    auto* walk = static_cast<const word_walk*>(thunk);
    return cfi_write_word_step(map, chip, ofs, len, walk->buf + pos, walk->writer);
}

}  // namespace

int cfi_write_words(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf,
                    const cfi_word_writer* writer)
{
    word_walk walk = {buf, writer};
    return cfi_chip_walk(mtd, to, len, retlen, write_word_walk_step, &walk);
}

void cfi_shutdown_chips(mtd_device* mtd, cfi_get_chip_t get_chip, cfi_put_chip_t put_chip, unsigned long reset_cmd)
{
    map_info* map = cfi_map_of(mtd);
    cfi_array* cfi = cfi_of(map);
    for (int i = 0; i < cfi->numchips; ++i) {
        cfi_chip* chip = &cfi->chips[i];
        mutex_guard guard(&chip->mutex);
        if (!get_chip(map, chip, chip->start, FL_SHUTDOWN)) {
            map_write(map, cfi_cmd(map, reset_cmd), chip->start);
            chip->state = FL_SHUTDOWN;
            put_chip(map, chip, chip->start);
        }
    }
}

namespace {

struct fwh_lock_op {
    unsigned long val;
    flstate_t state;
    cfi_get_chip_t get_chip;
    cfi_put_chip_t put_chip;
};

int fwh_xxlock_oneblock(map_info* map, cfi_chip* chip, unsigned long adr, int, void* thunk)
{
    auto* op = static_cast<const fwh_lock_op*>(thunk);
    if (chip->start < 0x400000)
        return -EIO;
    // The lock registers sit 4 MiB below the flash.
    adr = ((adr & ~0xffffUL) | 0x2) + chip->start - 0x400000;
    mutex_guard guard(&chip->mutex);
    int ret = op->get_chip(map, chip, adr, FL_LOCKING);
    if (ret)
        return ret;
    chip->oldstate = chip->state;
    chip->state = op->state;
    map_write(map, cfi_cmd(map, op->val), adr);
    chip->state = chip->oldstate;
    op->put_chip(map, chip, adr);
    return 0;
}

}  // namespace

int cfi_fwh_lock(mtd_device* mtd, loff_t ofs, u64 len, bool lock, cfi_get_chip_t get_chip, cfi_put_chip_t put_chip)
{
    fwh_lock_op op = {lock ? 0x01ul : 0x00ul, lock ? FL_LOCKING : FL_UNLOCKING, get_chip, put_chip};
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, ofs, size_t(len), &op);
}

void cfi_chip_wait(cfi_chip* chip)
{
    wait_entry wait;
    init_waitqueue_entry(&wait, current);
    set_current_state(TASK_UNINTERRUPTIBLE);
    add_wait_queue(&chip->wq, &wait);
    mutex_unlock(&chip->mutex);
    schedule();
    remove_wait_queue(&chip->wq, &wait);
    mutex_lock(&chip->mutex);
}

void cfi_udelay(int us)
{
    if (us >= 1000) {
        msleep(unsigned((us + 999) / 1000));
    } else {
        udelay((unsigned long)(us));
        cond_resched();
    }
}

EXPORT_SYMBOL(cfi_build_cmd);
EXPORT_SYMBOL(cfi_build_cmd_addr);
EXPORT_SYMBOL(cfi_fixup);
EXPORT_SYMBOL(cfi_merge_status);
EXPORT_SYMBOL(cfi_qry_mode_off);
EXPORT_SYMBOL(cfi_qry_mode_on);
EXPORT_SYMBOL(cfi_qry_present);
EXPORT_SYMBOL(cfi_read_pri);
EXPORT_SYMBOL(cfi_send_gen_cmd);
EXPORT_SYMBOL(cfi_udelay);
EXPORT_SYMBOL(cfi_varsize_frob);

}  // namespace orvek
