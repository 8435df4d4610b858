// Flash chips for file-system tests, built on the MTD tests' RAM chip: a NOR
// chip (64 KiB blocks by default, programming only clears bits, erase sets
// 0xff; a write size of 16 may be asked for) and a NAND chip (2 KiB pages, 64
// OOB bytes, one program per page, bad blocks, injected -EUCLEAN/-EBADMSG
// reads). Both count their operations, can be cut at the Nth program or erase
// (the cut operation lands partly: half the bytes of a program, half the
// block of an erase; every later call fails), and hand out their contents so
// that a fresh chip can be mounted from them. A program the test's
// predicate picks fails with -EIO and writes nothing, the chip going on. A
// NOR chip may also be mapped (point and unpoint), as memory-mapped flash
// is.
#pragma once

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "drivers/mtd/ram_flash.h"

namespace flash_model {

using orvek::loff_t;
using orvek::u32;
using orvek::u64;
using orvek::u8;

struct contents {
    std::vector<u8> data, oob;
};

struct chip : mtdtest::ram_flash {
    unsigned long reads = 0, programs = 0, erases = 0;
    unsigned long cut_at_program = 0;  // 1-based; 0 never
    unsigned long cut_at_erase = 0;
    bool cut = false;
    // Given the offset, length and bytes of a program: true fails it.
    std::function<bool(long long, size_t, const u8*)> fail_program;
    std::set<unsigned long long> programmed_pages;  // NAND: pages programmed since their erase

    explicit chip(const mtdtest::flash_geometry& g) : ram_flash(g)
    {
        mtd.priv = static_cast<ram_flash*>(this);
        mtd._erase = erase_hook;
        if (g.nand) {
            mtd._read_oob = read_oob_hook;
            mtd._write_oob = write_oob_hook;
        } else {
            mtd._read = read_hook;
            mtd._write = write_hook;
        }
    }

    unsigned long points = 0, unpoints = 0;
    void allow_point()
    {
        mtd._point = point_hook;
        mtd._unpoint = unpoint_hook;
    }
    static int point_hook(orvek::mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt,
                          orvek::phys_addr_t*)
    {
        chip* c = of(mtd);
        c->points++;
        *virt = &c->data[size_t(from)];
        *retlen = len;
        return 0;
    }
    static int unpoint_hook(orvek::mtd_device* mtd, loff_t, size_t)
    {
        of(mtd)->unpoints++;
        return 0;
    }

    static chip* of(orvek::mtd_device* mtd) { return static_cast<chip*>(mtdtest::flash_of(mtd)); }

    // The image at the start of the chip; the rest stays erased.
    void load_image(const std::vector<u8>& image) { std::memcpy(data.data(), image.data(), image.size()); }
    contents snapshot() const { return {data, oob}; }
    void restore(const contents& c)
    {
        data = c.data;
        oob = c.oob;
    }

    // True when this program (or erase) is the one cut; later calls fail.
    bool cut_now(unsigned long count, unsigned long at)
    {
        if (cut)
            return true;
        if (at && count == at) {
            cut = true;
            return true;
        }
        return false;
    }

    static int read_hook(orvek::mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
    {
        chip* c = of(mtd);
        c->reads++;
        if (c->cut)
            return -EIO;
        return ram_flash::read(mtd, from, len, retlen, buf);
    }

    static int write_hook(orvek::mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
    {
        chip* c = of(mtd);
        if (c->cut)
            return -EIO;
        if (mtd->writesize > 1 && (to % mtd->writesize || len % mtd->writesize))
            return -EINVAL;
        if (c->fail_program && c->fail_program(to, len, buf))
            return -EIO;
        c->programs++;
        if (c->cut_now(c->programs, c->cut_at_program)) {
            size_t part = len / 2;
            ram_flash::write(mtd, to, part, retlen, buf);
            return -EIO;
        }
        return ram_flash::write(mtd, to, len, retlen, buf);
    }

    static int read_oob_hook(orvek::mtd_device* mtd, loff_t from, orvek::mtd_oob_ops* ops)
    {
        chip* c = of(mtd);
        c->reads++;
        if (c->cut)
            return -EIO;
        return ram_flash::read_oob(mtd, from, ops);
    }

    static int write_oob_hook(orvek::mtd_device* mtd, loff_t to, orvek::mtd_oob_ops* ops)
    {
        chip* c = of(mtd);
        if (c->cut)
            return -EIO;
        if (ops->datbuf && (to % mtd->writesize || ops->len % mtd->writesize))
            return -EINVAL;
        u64 first = u64(to) / mtd->writesize;
        u64 pages = ops->datbuf ? ops->len / mtd->writesize : 1;
        for (u64 p = first; ops->datbuf && p < first + pages; p++)
            if (c->programmed_pages.count(p))
                return -EIO;
        if (ops->datbuf && c->fail_program && c->fail_program(to, ops->len, ops->datbuf))
            return -EIO;
        c->programs++;
        if (c->cut_now(c->programs, c->cut_at_program)) {
            orvek::mtd_oob_ops half = *ops;
            half.len = ops->len / 2;
            half.oobbuf = nullptr;
            ram_flash::write_oob(mtd, to, &half);
            return -EIO;
        }
        for (u64 p = first; ops->datbuf && p < first + pages; p++)
            c->programmed_pages.insert(p);
        return ram_flash::write_oob(mtd, to, ops);
    }

    static int erase_hook(orvek::mtd_device* mtd, orvek::erase_info* instr)
    {
        chip* c = of(mtd);
        if (c->cut)
            return -EIO;
        c->erases++;
        if (c->cut_now(c->erases, c->cut_at_erase)) {
            auto [start, size] = c->block_of(instr->addr);
            std::memset(&c->data[start], 0xff, size / 2);
            return -EIO;
        }
        int ret = ram_flash::erase(mtd, instr);
        if (!ret && mtd->oobsize) {
            for (u64 p = instr->addr / mtd->writesize; p < (instr->addr + instr->len) / mtd->writesize; p++)
                c->programmed_pages.erase(p);
        }
        return ret;
    }
};

inline mtdtest::flash_geometry nor(u64 size, u32 erasesize = 0x10000, u32 writesize = 1)
{
    mtdtest::flash_geometry g;
    g.size = size;
    g.erasesize = erasesize;
    g.writesize = writesize;
    return g;
}

inline mtdtest::flash_geometry nand(u64 size, u32 erasesize = 0x20000)
{
    mtdtest::flash_geometry g;
    g.size = size;
    g.erasesize = erasesize;
    g.writesize = 2048;
    g.oobsize = 64;
    g.nand = true;
    g.ecc_strength = 4;
    return g;
}

}  // namespace flash_model
