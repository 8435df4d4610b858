// Reading, programming and erasing a SPI NOR chip, and the locking that
// serialises them. Without read-while-write the chip's mutex is held for a
// whole operation. With it, `lock` only guards the `rww` reservations: a
// read of one bank may run while another bank programs or erases, two
// programs or erases never overlap, and exclusive users wait for the chip
// to be idle. Every reservation wait is killable and every release wakes
// all waiters.
#include "core.h"

#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Decides between the two locking schemes. Lock and unlock each ask again, so the flag must not
// change while an operation is running.
bool spi_nor_use_parallel_locking(const spi_nor* nor) { return nor->flags & SNOR_F_RWW; }

namespace {

int spi_nor_prep(spi_nor* nor)
{
    if (nor->controller_ops && nor->controller_ops->prepare)
        return nor->controller_ops->prepare(nor);
    return 0;
}

void spi_nor_unprep(spi_nor* nor)
{
    if (nor->controller_ops && nor->controller_ops->unprepare)
        nor->controller_ops->unprepare(nor);
}

// Gives the first and last bank touched, both inclusive. len must be at least 1, because the last
// bank is found from the last byte.
void spi_nor_offset_to_banks(u64 bank_size, loff_t start, size_t len, u8* first, u8* last)
{
    *first = u8(u64(start) / bank_size);
    *last = u8((u64(start) + len - 1) / bank_size);
}

// One bit per bank touched. With 1 MiB banks, 1 MiB from 0x180000 covers banks 1 and 2 and gives
// mask 0x6. The loop stops at bit 31, as a wider shift would be undefined.
u32 banks_mask(spi_nor* nor, loff_t start, size_t len)
{
    u8 first, last;
    spi_nor_offset_to_banks(nor->params->bank_size, start, len, &first, &last);
    u32 mask = 0;
    for (unsigned b = first; b <= last && b < 32; b++)
        mask |= 1u << b;
    return mask;
}

// Tests and sets all three flags under one hold of the mutex, so two callers cannot both find the
// chip idle. The bank mask need not be checked, since a used bank implies a read or a
// program/erase flag.
bool spi_nor_rww_start_exclusive(spi_nor* nor)
{
    mutex_guard guard(&nor->lock);
    if (nor->rww.ongoing_io || nor->rww.ongoing_rd || nor->rww.ongoing_pe)
        return false;
    nor->rww.ongoing_io = nor->rww.ongoing_rd = nor->rww.ongoing_pe = true;
    return true;
}

void spi_nor_rww_end_exclusive(spi_nor* nor)
{
    {
        mutex_guard guard(&nor->lock);
        nor->rww.ongoing_io = nor->rww.ongoing_rd = nor->rww.ongoing_pe = false;
    }
    // Waiters take the same mutex to test their condition, so it is dropped before they are woken.
    wake_up(&nor->rww.wait);
}

// ongoing_pe is deliberately not a reason to refuse: a program or erase in another bank may go on,
// and only an overlap in used_banks blocks the read. The read also takes ongoing_io, as it
// occupies the bus throughout.
bool spi_nor_rww_start_rd(spi_nor* nor, u32 banks)
{
    mutex_guard guard(&nor->lock);
    if (nor->rww.ongoing_io || nor->rww.ongoing_rd || (nor->rww.used_banks & banks))
        return false;
    nor->rww.used_banks |= banks;
    nor->rww.ongoing_io = nor->rww.ongoing_rd = true;
    return true;
}

void spi_nor_rww_end_rd(spi_nor* nor, u32 banks)
{
    {
        mutex_guard guard(&nor->lock);
        // Clears only the caller's banks, since a program or erase may still hold others. The mask
        // must therefore equal the one used at the start.
        nor->rww.used_banks &= ~banks;
        nor->rww.ongoing_io = nor->rww.ongoing_rd = false;
    }
    wake_up(&nor->rww.wait);
}

// Reserves the banks for the whole program or erase but leaves ongoing_io clear. The bus is taken
// separately for each command through spi_nor_lock_device, which is what lets reads in between.
bool spi_nor_rww_start_pe(spi_nor* nor, u32 banks)
{
    mutex_guard guard(&nor->lock);
    if (nor->rww.ongoing_io || nor->rww.ongoing_rd || nor->rww.ongoing_pe || (nor->rww.used_banks & banks))
        return false;
    nor->rww.used_banks |= banks;
    nor->rww.ongoing_pe = true;
    return true;
}

void spi_nor_rww_end_pe(spi_nor* nor, u32 banks)
{
    {
        mutex_guard guard(&nor->lock);
        nor->rww.used_banks &= ~banks;
        nor->rww.ongoing_pe = false;
    }
    wake_up(&nor->rww.wait);
}

// Claims only the bus. The caller already holds a program or erase reservation, so testing
// ongoing_pe here would make it wait for itself.
bool spi_nor_rww_start_io(spi_nor* nor)
{
    mutex_guard guard(&nor->lock);
    if (nor->rww.ongoing_io)
        return false;
    nor->rww.ongoing_io = true;
    return true;
}

using rww_start = bool (*)(spi_nor* nor, u32 banks);
using rww_end = void (*)(spi_nor* nor, u32 banks);

// Prepares the controller and takes the chip: its mutex, or with
// read-while-write the reservation `start` grants for the banks of
// [start_ofs, start_ofs + len).
int spi_nor_prep_and_reserve(spi_nor* nor, rww_start start, loff_t ofs, size_t len)
{
    int ret = spi_nor_prep(nor);
    if (ret)
        return ret;
    if (!spi_nor_use_parallel_locking(nor)) {
        mutex_lock(&nor->lock);
        return 0;
    }
    // A zero length counts as one byte, so that the last-byte arithmetic cannot wrap. Exclusive
    // callers pass 0, 0 and ignore the mask.
    u32 banks = banks_mask(nor, ofs, len ? len : 1);
    // The start function is the wait condition itself: it is retried on each wake-up and has
    // already made the reservation when it returns true.
    ret = wait_event_killable(nor->rww.wait, start(nor, banks));
    // A killed wait leaves nothing reserved, so only the controller preparation is undone and the
    // caller must not unlock.
    if (ret)
        spi_nor_unprep(nor);
    return ret;
}

// Undoes spi_nor_prep_and_reserve in reverse order. ofs and len must be the values given there,
// because the bank mask is computed anew from them.
void spi_nor_release_and_unprep(spi_nor* nor, rww_end end, loff_t ofs, size_t len)
{
    if (!spi_nor_use_parallel_locking(nor))
        mutex_unlock(&nor->lock);
    else
        end(nor, banks_mask(nor, ofs, len ? len : 1));
    spi_nor_unprep(nor);
}

// Adapters that give the exclusive pair the signature with a bank mask.
bool spi_nor_rww_start_all(spi_nor* nor, u32) { return spi_nor_rww_start_exclusive(nor); }
void spi_nor_rww_end_all(spi_nor* nor, u32) { spi_nor_rww_end_exclusive(nor); }

int spi_nor_prep_and_lock_rd(spi_nor* nor, loff_t start, size_t len)
{
    return spi_nor_prep_and_reserve(nor, spi_nor_rww_start_rd, start, len);
}

void spi_nor_unlock_and_unprep_rd(spi_nor* nor, loff_t start, size_t len)
{
    spi_nor_release_and_unprep(nor, spi_nor_rww_end_rd, start, len);
}

}  // namespace

// For users that need the chip to themselves, such as the OTP code, which changes the chip's
// opcodes while it works.
int spi_nor_prep_and_lock(spi_nor* nor) { return spi_nor_prep_and_reserve(nor, spi_nor_rww_start_all, 0, 0); }
void spi_nor_unlock_and_unprep(spi_nor* nor) { spi_nor_release_and_unprep(nor, spi_nor_rww_end_all, 0, 0); }

int spi_nor_prep_and_lock_pe(spi_nor* nor, loff_t start, size_t len)
{
    return spi_nor_prep_and_reserve(nor, spi_nor_rww_start_pe, start, len);
}

void spi_nor_unlock_and_unprep_pe(spi_nor* nor, loff_t start, size_t len)
{
    spi_nor_release_and_unprep(nor, spi_nor_rww_end_pe, start, len);
}

// Takes the bus for one command sequence inside a program or erase. Without read-while-write the
// caller already holds the mutex for the whole operation, so there is nothing to do. It can fail
// when the wait is killed, and then must not be paired with an unlock.
int spi_nor_lock_device(spi_nor* nor)
{
    if (!spi_nor_use_parallel_locking(nor))
        return 0;
    return wait_event_killable(nor->rww.wait, spi_nor_rww_start_io(nor));
}

void spi_nor_unlock_device(spi_nor* nor)
{
    if (!spi_nor_use_parallel_locking(nor))
        return;
    {
        mutex_guard guard(&nor->lock);
        // Only the bus flag is cleared; ongoing_pe and the banks stay reserved, so reads of other
        // banks can run while this one is busy.
        nor->rww.ongoing_io = false;
    }
    wake_up(&nor->rww.wait);
}

// ---- read --------------------------------------------------------------------------

namespace {

// 8D-8D-8D moves an even number of bytes from an even address; odd edges go
// through a scratch buffer and only the asked bytes are delivered.
ssize_t spi_nor_octal_dtr_read(spi_nor* nor, loff_t from, size_t len, u8* buf)
{
    if (!(from & 1) && !(len & 1))
        return spi_nor_read_data(nor, from, len, buf);
    // An even start with a long odd length first reads whole 4096-byte blocks straight into the
    // caller's buffer. The result is a short read, and the caller's loop comes back for the tail.
    if (!(from & 1) && len > 4096)
        return spi_nor_read_data(nor, from, len & ~size_t(4095), buf);
    // Widens the range to even bounds. For from 5 and len 4, start is 4 and end is 10, so 6 bytes
    // are read.
    loff_t start = from & ~loff_t(1);
    loff_t end = (from + loff_t(len) + 1) & ~loff_t(1);
    size_t chunk = size_t(end - start) < 4096 ? size_t(end - start) : 4096;
    u8* tmp = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    ssize_t ret = spi_nor_read_data(nor, start, chunk, tmp);
    if (ret == 0)
        ret = -EIO;
    if (ret > 0) {
        size_t count = size_t(ret);
        size_t lead = from & 1;
        // The padding byte at the end is dropped only if the read got that far; a short read stops
        // before it. In the example 6 becomes 5 here, and 4 after the leading byte is taken off.
        if (start + loff_t(count) == end && ((from + loff_t(len)) & 1))
            count--;
        count -= lead;
        if (count > len)
            count = len;
        // Skips the leading padding byte. Only requested bytes are counted, so the caller's
        // position stays right.
        memcpy(buf, tmp + lead, count);
        ret = ssize_t(count);
    }
    kfree(tmp);
    return ret;
}

}  // namespace

int spi_nor_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    // The loop advances from and len, while the release needs the original range to free the same
    // banks.
    loff_t from_lock = from;
    size_t len_lock = len;
    int ret = spi_nor_prep_and_lock_rd(nor, from_lock, len_lock);
    if (ret)
        return ret;
    while (len) {
        loff_t addr = from;
        // The converted address is used for this one transfer; from itself stays in the linear
        // space that the loop counts in.
        if (nor->params->convert_addr)
            addr = nor->params->convert_addr(nor, u32(addr));
        ssize_t n = nor->read_proto == SNOR_PROTO_8_8_8_DTR ? spi_nor_octal_dtr_read(nor, addr, len, buf)
                                                             : spi_nor_read_data(nor, addr, len, buf);
        // A transfer without progress would repeat forever, so it is turned into an error.
        if (n == 0)
            n = -EIO;
        if (n < 0) {
            ret = int(n);
            break;
        }
        // More bytes than asked would make len wrap around, so the count is capped and a warning
        // raised.
        if (size_t(n) > len) {
            WARN_ON(true);
            n = ssize_t(len);
        }
        *retlen += size_t(n);
        buf += n;
        from += n;
        len -= size_t(n);
    }
    spi_nor_unlock_and_unprep_rd(nor, from_lock, len_lock);
    return ret;
}

// ---- write -------------------------------------------------------------------------

namespace {

// Programs an odd start or length by padding to even bounds. The range must lie within one page,
// which the chunking in spi_nor_write ensures, since the scratch buffer is one page long.
ssize_t spi_nor_octal_dtr_write(spi_nor* nor, loff_t to, size_t len, const u8* buf)
{
    if (!(to & 1) && !(len & 1))
        return spi_nor_write_data(nor, to, len, buf);
    u32 page = nor->params->page_size;
    u8* tmp = static_cast<u8*>(kmalloc(page, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    // Programming 0xff changes no bits in NOR flash, so the padding bytes leave the neighbouring
    // data as it is.
    memset(tmp, 0xff, page);
    loff_t start = to & ~loff_t(1);
    loff_t end = (to + loff_t(len) + 1) & ~loff_t(1);
    memcpy(tmp + (to & 1), buf, len);
    ssize_t ret = spi_nor_write_data(nor, start, size_t(end - start), tmp);
    if (ret == 0)
        ret = -EIO;
    if (ret > 0) {
        size_t count = size_t(ret);
        // Removes the padding from the count. Writing 3 bytes at address 7 sends 4 bytes from
        // address 6; the end, 10, is even, so only the leading byte is taken off and 3 is
        // reported.
        if (start + loff_t(count) == end && ((to + loff_t(len)) & 1))
            count--;
        count -= size_t(to & 1);
        ret = ssize_t(count);
    }
    kfree(tmp);
    return ret;
}

}  // namespace

int spi_nor_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    u32 page_size = nor->params->page_size;
    // The banks of the whole range stay reserved until the end, while the bus is taken anew for
    // each page.
    int ret = spi_nor_prep_and_lock_pe(nor, to, len);
    if (ret)
        return ret;
    for (size_t i = 0; i < len;) {
        loff_t addr = to + loff_t(i);
        // The mask is the cheap way to get the offset when the page size is a power of two; other
        // page sizes need the division.
        u32 page_offset = (page_size & (page_size - 1)) ? u32(u64(addr) % page_size) : u32(addr & (page_size - 1));
        size_t chunk = page_size - page_offset;
        // A chunk never crosses a page boundary, since a page program wraps within its page. With
        // 256-byte pages, 300 bytes at 200 go as 56 and 244.
        if (chunk > len - i)
            chunk = len - i;
        if (nor->params->convert_addr)
            addr = nor->params->convert_addr(nor, u32(addr));
        // Write enable and the program command must follow each other without a read in between,
        // so the bus is held across both.
        ret = spi_nor_lock_device(nor);
        if (ret)
            break;
        ret = spi_nor_write_enable(nor);
        if (ret) {
            spi_nor_unlock_device(nor);
            break;
        }
        ssize_t written = nor->write_proto == SNOR_PROTO_8_8_8_DTR ? spi_nor_octal_dtr_write(nor, addr, chunk, buf + i)
                                                                    : spi_nor_write_data(nor, addr, chunk, buf + i);
        // The bus is released before the wait, so that other banks can be read while the page is
        // being programmed.
        spi_nor_unlock_device(nor);
        if (written < 0) {
            ret = int(written);
            break;
        }
        // The bytes are counted only after the chip reports ready, so retlen does not include a
        // chunk whose wait failed.
        ret = spi_nor_wait_till_ready(nor);
        if (ret)
            break;
        *retlen += size_t(written);
        i += size_t(written);
    }
    spi_nor_unlock_and_unprep_pe(nor, to, len);
    return ret;
}

// ---- erase -------------------------------------------------------------------------

namespace {

// Erases one block with the opcode currently in nor->erase_opcode. As in spi_nor_write, the bus is
// held for write enable and the command, and released for the long wait.
int spi_nor_erase_one(spi_nor* nor, u32 addr)
{
    int ret = spi_nor_lock_device(nor);
    if (ret)
        return ret;
    ret = spi_nor_write_enable(nor);
    if (!ret)
        ret = spi_nor_erase_sector(nor, addr);
    spi_nor_unlock_device(nor);
    if (ret)
        return ret;
    return spi_nor_wait_till_ready(nor);
}

int spi_nor_erase_whole_chip(spi_nor* nor)
{
    int ret = spi_nor_lock_device(nor);
    if (ret)
        return ret;
    ret = spi_nor_write_enable(nor);
    if (!ret)
        ret = spi_nor_erase_chip(nor);
    spi_nor_unlock_device(nor);
    if (ret)
        return ret;
    // The timeout grows with the chip, one default timeout per 2 MiB: 16 MiB waits up to 8 of
    // them. A chip under 2 MiB gives zero units and is raised to one.
    u64 units = nor->mtd.size / (2 * 1024 * 1024);
    unsigned long timeout = SPI_NOR_DEFAULT_TIMEOUT_TICKS * static_cast<unsigned long>(units);
    if (timeout < SPI_NOR_DEFAULT_TIMEOUT_TICKS)
        timeout = SPI_NOR_DEFAULT_TIMEOUT_TICKS;
    return spi_nor_wait_till_ready_with_timeout(nor, timeout);
}

// Returns the region that contains addr, or null when it lies outside the map. The low offset bits
// are flags and must be masked off before comparing.
spi_nor_erase_region* spi_nor_find_erase_region(const spi_nor_erase_map* map, u64 addr)
{
    spi_nor_erase_region* region = map->regions;
    while (region) {
        u64 start = region->offset & ~SNOR_ERASE_FLAGS_MASK;
        if (addr >= start && addr < start + region->size)
            return region;
        region = spi_nor_region_next(region);
    }
    return nullptr;
}

const spi_nor_erase_type* spi_nor_find_best_erase_type(const spi_nor_erase_map* map,
                                                       const spi_nor_erase_region* region, u64 addr, u32 len)
{
    u8 mask = u8(region->offset & SNOR_ERASE_TYPE_MASK);
    // Goes from the highest index down, so with the types sorted by ascending size the first match
    // is the largest usable one.
    for (int i = SNOR_ERASE_TYPE_MAX - 1; i >= 0; i--) {
        const spi_nor_erase_type* t = &map->erase_type[i];
        if (!(mask & (1u << i)) || !t->size)
            continue;
        // An overlaid region is erased as a unit, so the type's own size and alignment do not
        // matter as long as the whole region fits in the request.
        if ((region->offset & SNOR_OVERLAID_REGION) && region->size <= len)
            return t;
        // A type is passed over if it would erase more than was asked or if addr is not on its
        // boundary. With 64 KiB left at 0x1000, a 64 KiB type fails the alignment test and a 4 KiB
        // type is taken.
        if (t->size > len)
            continue;
        if (addr & t->size_mask)
            continue;
        return t;
    }
    return nullptr;
}

void spi_nor_destroy_erase_cmd_list(list_head* cmds)
{
    list_head* pos = cmds->next;
    while (pos != cmds) {
        // The next pointer is read before the entry is freed, as it lives inside that entry.
        list_head* next = pos->next;
        list_del(pos);
        kfree(container_of(pos, spi_nor_erase_command, list));
        pos = next;
    }
}

// Plans the whole erase before anything is sent to the chip, so a range that the map cannot cover
// exactly is refused with the flash untouched. On failure the list has been emptied already.
int spi_nor_init_erase_cmd_list(spi_nor* nor, list_head* cmds, u64 addr, u32 len)
{
    const spi_nor_erase_map* map = &nor->params->erase_map;
    spi_nor_erase_region* region = spi_nor_find_erase_region(map, addr);
    if (!region)
        return -EINVAL;
    const spi_nor_erase_type* prev = nullptr;
    spi_nor_erase_command* cmd = nullptr;
    u64 region_end = spi_nor_region_end(region);
    while (len) {
        const spi_nor_erase_type* t = spi_nor_find_best_erase_type(map, region, addr, len);
        if (!t)
            goto fail;
        // Consecutive blocks of the same type share one command with a count. 4 KiB and 64 KiB
        // types over 0xf000 to 0x30000 give one 4 KiB erase and one 64 KiB command with count 2.
        // Overlaid regions get a command each, as their size is that of the region.
        if (prev != t || !cmd || cmd->size != t->size || (region->offset & SNOR_OVERLAID_REGION)) {
            cmd = static_cast<spi_nor_erase_command*>(kmalloc(sizeof *cmd, GFP_KERNEL));
            if (!cmd) {
                spi_nor_destroy_erase_cmd_list(cmds);
                return -ENOMEM;
            }
            INIT_LIST_HEAD(&cmd->list);
            cmd->opcode = t->opcode;
            cmd->count = 1;
            cmd->size = (region->offset & SNOR_OVERLAID_REGION) ? u32(region->size) : t->size;
            list_add_tail(&cmd->list, cmds);
        } else {
            cmd->count++;
        }
        prev = t;
        addr += cmd->size;
        len = cmd->size >= len ? 0 : len - cmd->size;
        // Moves to the next region only if something is left, so a request ending exactly at the
        // end of the last region does not fail.
        if (len && addr >= region_end) {
            region = spi_nor_region_next(region);
            if (!region)
                goto fail;
            region_end = spi_nor_region_end(region);
        }
    }
    return 0;
fail:
    spi_nor_destroy_erase_cmd_list(cmds);
    return -EINVAL;
}

int spi_nor_erase_multi_sectors(spi_nor* nor, u64 addr, u32 len)
{
    list_head cmds;
    INIT_LIST_HEAD(&cmds);
    int ret = spi_nor_init_erase_cmd_list(nor, &cmds, addr, len);
    if (ret)
        return ret;
    while (!list_empty(&cmds)) {
        auto* cmd = container_of(cmds.next, spi_nor_erase_command, list);
        // spi_nor_erase_one takes its opcode from the chip, so it is set before the blocks of each
        // command.
        nor->erase_opcode = cmd->opcode;
        while (cmd->count) {
            ret = spi_nor_erase_one(nor, u32(addr));
            if (ret) {
                // Frees the current command together with those not yet run. Blocks erased before
                // the error stay erased.
                spi_nor_destroy_erase_cmd_list(&cmds);
                return ret;
            }
            addr += cmd->size;
            cmd->count--;
        }
        list_del(&cmd->list);
        kfree(cmd);
    }
    return 0;
}

}  // namespace

int spi_nor_erase(mtd_device* mtd, erase_info* instr)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    // Only uniform chips are checked here; for the others the planning step rejects a range that
    // does not fit the erase types.
    if (spi_nor_has_uniform_erase(nor) && instr->len % mtd->erasesize)
        return -EINVAL;
    // An address inside a sector would erase the whole sector around it,
    // outside what was asked.
    if (spi_nor_has_uniform_erase(nor) && instr->addr % mtd->erasesize)
        return -EINVAL;
    u32 addr = u32(instr->addr);
    u32 len = u32(instr->len);
    int ret = spi_nor_prep_and_lock_pe(nor, instr->addr, len);
    if (ret)
        return ret;
    // One chip erase replaces the sector loop when the full size is asked for, unless the chip is
    // flagged as not having that command.
    if (len == mtd->size && mtd->size < (u64(1) << 32) && !(nor->flags & SNOR_F_NO_OP_CHIP_ERASE)) {
        ret = spi_nor_erase_whole_chip(nor);
    } else if (spi_nor_has_uniform_erase(nor)) {
        while (len) {
            ret = spi_nor_erase_one(nor, addr);
            if (ret)
                break;
            addr += mtd->erasesize;
            len -= mtd->erasesize;
        }
    } else {
        ret = spi_nor_erase_multi_sectors(nor, addr, len);
    }
    // Write disable follows only a successful erase, so an earlier error is not overwritten by its
    // result.
    if (!ret)
        ret = spi_nor_write_disable(nor);
    // addr and len have been consumed by the loop, so the range is taken from the request again to
    // release the same banks.
    spi_nor_unlock_and_unprep_pe(nor, instr->addr, u32(instr->len));
    return ret;
}

}  // namespace orvek
