// A flash chip in host memory for the MTD tests, behaving as flash does:
// programming only clears bits, erase sets a whole block (and its OOB) to
// 0xff, bad blocks refuse erase and program, erase regions of different
// sizes, and reads that report injected corrected or uncorrectable bit
// flips. NOR chips use the plain read and write hooks; NAND chips the OOB
// hooks with an OOB layout and ECC.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <orvek/errno.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>

namespace mtdtest {

using orvek::loff_t;
using orvek::mtd_device;
using orvek::mtd_oob_ops;
using orvek::u32;
using orvek::u64;
using orvek::u8;

struct ram_flash;
// Declared ahead because the static hooks inside ram_flash call it, while its body needs the
// finished type and follows at the end.
inline ram_flash* flash_of(mtd_device* mtd);

// ECC sections {40, 24}; free sections {2, 6} and {16, 8} of a 64-byte OOB.
inline int layout_ecc(mtd_device*, int section, orvek::mtd_oob_region* r)
{
    // -ERANGE is how a layout callback tells the MTD core, which asks for section 0, 1 and so on,
    // that there are no more sections.
    if (section > 0)
        return -ERANGE;
    *r = {40, 24};
    return 0;
}
inline int layout_free(mtd_device*, int section, orvek::mtd_oob_region* r)
{
    // The two sections add up to 6 + 8 = 14 free bytes. The same 14 is written out in mtd.oobavail
    // and in oob_transfer, so the three have to change together.
    static const orvek::mtd_oob_region regions[] = {{2, 6}, {16, 8}};
    if (section > 1)
        return -ERANGE;
    *r = regions[section];
    return 0;
}
inline const orvek::mtd_ooblayout_ops test_layout = {layout_ecc, layout_free};

// The defaults describe a uniform NOR chip of 1 MiB with sixteen 64 KiB blocks, programmable byte
// by byte and without OOB.
struct flash_geometry {
    u64 size = 1 << 20;
    u32 erasesize = 0x10000;
    u32 writesize = 1;
    u32 oobsize = 0;
    bool nand = false;
    u32 ecc_strength = 0;
    // Erase regions {offset, erasesize, blocks}; empty for a uniform chip.
    std::vector<orvek::mtd_erase_region_info> regions;
};

// The chip and its mtd_device in one object. The static hooks get only the mtd_device and find the
// chip again through its priv pointer. The containers are public so that tests can inject faults
// and inspect the contents directly.
struct ram_flash {
    mtd_device mtd{};
    std::vector<u8> data, oob;
    // Hooks look up the result of block_of(), so an entry has to be the exact start of a block; an
    // offset in the middle of one never matches.
    std::set<unsigned long long> bad;               // bad erase blocks, by offset
    // The key is a page number, not a byte offset: with 2048-byte pages, offset 0x1000 is page 2.
    std::map<unsigned long long, int> flips;        // page -> corrected bit flips; -1 uncorrectable
    std::vector<long long> read_calls;  // master offsets the read hooks saw
    std::vector<orvek::erase_info> erase_calls;
    std::string name = "ram";
    int isbad_calls = 0;

    explicit ram_flash(const flash_geometry& g = {})
    {
        data.assign(g.size, 0xff);
        mtd.name = name.c_str();
        mtd.type = g.nand ? orvek::MTD_NANDFLASH : orvek::MTD_NORFLASH;
        mtd.flags = orvek::MTD_WRITEABLE;
        mtd.size = g.size;
        mtd.erasesize = g.erasesize;
        mtd.writesize = g.writesize;
        mtd.writebufsize = g.writesize;
        mtd.oobsize = g.oobsize;
        mtd.ecc_strength = g.ecc_strength;
        mtd.bitflip_threshold = g.ecc_strength;  // as registration sets it
        mtd.ecc_step_size = g.nand ? 512 : 0;
        mtd.priv = this;
        orvek::INIT_LIST_HEAD(&mtd.partitions);
        // Copied into the member first, because mtd.eraseregions points at the vector's storage
        // and has to stay valid as long as the chip does.
        regions = g.regions;
        if (!regions.empty()) {
            mtd.numeraseregions = int(regions.size());
            mtd.eraseregions = regions.data();
            // The device's erase size becomes that of its largest region. It starts from the
            // geometry's erasesize, so it never drops below that value.
            for (auto& r : regions)
                mtd.erasesize = std::max(mtd.erasesize, r.erasesize);
        }
        mtd._erase = erase;
        mtd._block_isbad = isbad;
        mtd._block_markbad = markbad;
        if (g.nand) {
            // One OOB area per page, stored back to back: 1 MiB of 2048-byte pages with 64 bytes
            // each makes 512 * 64 = 32768 bytes.
            oob.assign(size_t(g.size / g.writesize) * g.oobsize, 0xff);
            mtd.ooblayout = &test_layout;
            mtd.oobavail = 14;
            // Only one pair of hooks is set, since registration refuses a device that has both
            // _read and _read_oob.
            mtd._read_oob = read_oob;
            mtd._write_oob = write_oob;
        } else {
            mtd._read = read;
            mtd._write = write;
        }
    }
    // A copy would carry pointers to the first object's name, regions and priv, so its hooks would
    // work on the wrong chip.
    ram_flash(const ram_flash&) = delete;

    void set_name(const std::string& n)
    {
        // Assigning may move the string's buffer, so mtd.name has to be set again afterwards.
        name = n;
        mtd.name = name.c_str();
    }
    // Puts the bytes straight into the array, without the rule that programming only clears bits.
    // The image must not be larger than the chip.
    void load(const std::vector<u8>& image) { std::copy(image.begin(), image.end(), data.begin()); }
    void fill(u64 off, const std::string& s) { std::memcpy(&data[off], s.data(), s.size()); }

    // The erase block holding ofs: its start and size.
    std::pair<unsigned long long, u32> block_of(u64 ofs) const
    {
        if (regions.empty())
            return {ofs - ofs % mtd.erasesize, mtd.erasesize};
        // The remainder is taken from the region's start, as block sizes differ between regions.
        // With 0x10000 blocks from 0x20000, offset 0x2a000 belongs to the block at 0x20000. An
        // offset in no region gives size 0, which erase turns into -EINVAL.
        for (const auto& r : regions) {
            u64 end = r.offset + u64(r.numblocks) * r.erasesize;
            if (ofs >= r.offset && ofs < end)
                return {ofs - (ofs - r.offset) % r.erasesize, r.erasesize};
        }
        return {ofs, 0};
    }

    static int erase(mtd_device* mtd, orvek::erase_info* instr)
    {
        ram_flash* f = flash_of(mtd);
        // Recorded before any check, so refused and failed erases show up in erase_calls too.
        f->erase_calls.push_back(*instr);
        u64 end = instr->addr + instr->len;
        for (u64 at = instr->addr; at < end;) {
            auto [start, size] = f->block_of(at);
            // The request has to start on a block boundary and cover whole blocks. The check is
            // made block by block, so blocks before a misfit have already been erased when -EINVAL
            // is returned.
            if (!size || start != at || at + size > end)
                return -EINVAL;
            if (f->bad.count(start)) {
                // Blocks ahead of the bad one stay erased, and fail_addr tells the caller where
                // the erase stopped.
                instr->fail_addr = start;
                return -EIO;
            }
            std::fill(f->data.begin() + long(start), f->data.begin() + long(start + size), 0xff);
            if (!f->oob.empty()) {
                size_t per = mtd->oobsize;
                // Converts the block's range to pages and then to OOB bytes: a block at 0x20000
                // with 2048-byte pages starts at page 64, so at OOB byte 64 * 64 = 4096.
                std::fill(f->oob.begin() + long(start / mtd->writesize * per),
                          f->oob.begin() + long((start + size) / mtd->writesize * per), 0xff);
            }
            at += size;
        }
        return 0;
    }

    // Bit flips of the pages of [from, from + len): the largest corrected
    // count, or -EBADMSG when one is uncorrectable; the chip's statistics grow.
    int ecc_result(u64 from, size_t len, orvek::mtd_req_stats* stats)
    {
        int max = 0;
        bool failed = false;
        // Without this, from + len - 1 would wrap around for an empty read at offset 0 and the
        // loop would run over a huge page range.
        if (!len)
            return 0;
        // Covers each page the range touches, even in part: 2 bytes from offset 2047 of a chip
        // with 2048-byte pages count both page 0 and page 1.
        for (u64 page = from / mtd.writesize; page <= (from + len - 1) / mtd.writesize; page++) {
            auto it = flips.find(page);
            if (it == flips.end())
                continue;
            if (it->second < 0) {
                failed = true;
                mtd.ecc_stats.failed++;
                if (stats)
                    stats->uncorrectable_errors++;
            } else {
                // The result is the worst single page, not the sum: pages with 2 and 3 flips
                // return 3, while the statistics grow by 5.
                max = std::max(max, it->second);
                mtd.ecc_stats.corrected += u32(it->second);
                if (stats)
                    stats->corrected_bitflips += u32(it->second);
            }
        }
        return failed ? -EBADMSG : max;
    }

    static int read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
    {
        ram_flash* f = flash_of(mtd);
        f->read_calls.push_back(from);
        if (u64(from) + len > f->data.size())
            return -EINVAL;
        std::memcpy(buf, &f->data[size_t(from)], len);
        *retlen = len;
        // The data and retlen are already set, so the caller gets the bytes even when the result
        // is a flip count or -EBADMSG.
        return f->ecc_result(u64(from), len, nullptr);
    }

    static int write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
    {
        ram_flash* f = flash_of(mtd);
        if (u64(to) + len > f->data.size())
            return -EINVAL;
        if (f->bad.count(f->block_of(u64(to)).first))
            return -EIO;
        for (size_t i = 0; i < len; i++)
            f->data[size_t(to) + i] &= buf[i];
        *retlen = len;
        return 0;
    }

    // The OOB bytes of a transfer, page by page from the page of `at`.
    void oob_transfer(u64 at, mtd_oob_ops* ops, bool to_flash)
    {
        u32 per = mtd.oobsize;
        size_t page = size_t(at / mtd.writesize);
        u32 offs = ops->ooboffs;
        size_t done = 0;
        // The starting offset counts only for the first page; later pages begin at 0. Reaching the
        // end of the chip ends the loop early, and oobretlen then reports fewer bytes than asked.
        while (done < ops->ooblen && page < oob.size() / per) {
            u8* raw = &oob[page * per];
            if (ops->mode == orvek::MTD_OPS_AUTO_OOB) {
                // In this mode offsets count free bytes only. With ooboffs 4 and ooblen 20, the
                // first page takes 14 - 4 = 10 bytes and the second the other 10.
                int n = int(std::min<size_t>(ops->ooblen - done, 14 - offs));
                if (to_flash) {
                    u8 tmp[64];
                    // Bytes outside the free sections stay 0xff here, so the AND below leaves the
                    // ECC bytes on the chip unchanged. The buffer limits oobsize to 64.
                    std::memset(tmp, 0xff, sizeof tmp);
                    orvek::mtd_ooblayout_set_databytes(&mtd, ops->oobbuf + done, tmp, int(offs), n);
                    for (u32 i = 0; i < per; i++)
                        raw[i] &= tmp[i];
                } else {
                    orvek::mtd_ooblayout_get_databytes(&mtd, ops->oobbuf + done, raw, int(offs), n);
                }
                done += size_t(n);
            } else {
                size_t n = std::min<size_t>(ops->ooblen - done, per - offs);
                for (size_t i = 0; i < n; i++) {
                    if (to_flash)
                        raw[offs + i] &= ops->oobbuf[done + i];
                    else
                        ops->oobbuf[done + i] = raw[offs + i];
                }
                done += n;
            }
            offs = 0;
            page++;
        }
        ops->oobretlen = done;
    }

    static int read_oob(mtd_device* mtd, loff_t from, mtd_oob_ops* ops)
    {
        ram_flash* f = flash_of(mtd);
        f->read_calls.push_back(from);
        int ret = 0;
        // Data and OOB are separate parts of one request, and either may be absent. A read of OOB
        // alone does not touch the ECC statistics.
        if (ops->datbuf) {
            std::memcpy(ops->datbuf, &f->data[size_t(from)], ops->len);
            ops->retlen = ops->len;
            if (ops->mode != orvek::MTD_OPS_RAW)
                ret = f->ecc_result(u64(from), ops->len, ops->stats);
        }
        if (ops->oobbuf)
            f->oob_transfer(u64(from), ops, false);
        return ret;
    }

    static int write_oob(mtd_device* mtd, loff_t to, mtd_oob_ops* ops)
    {
        ram_flash* f = flash_of(mtd);
        if (f->bad.count(f->block_of(u64(to)).first))
            return -EIO;
        if (ops->datbuf) {
            for (size_t i = 0; i < ops->len; i++)
                f->data[size_t(to) + i] &= ops->datbuf[i];
            ops->retlen = ops->len;
        }
        if (ops->oobbuf)
            f->oob_transfer(u64(to), ops, true);
        return 0;
    }

    static int isbad(mtd_device* mtd, loff_t ofs)
    {
        ram_flash* f = flash_of(mtd);
        f->isbad_calls++;
        return f->bad.count(f->block_of(u64(ofs)).first) ? 1 : 0;
    }

    static int markbad(mtd_device* mtd, loff_t ofs)
    {
        ram_flash* f = flash_of(mtd);
        // Marks the whole block that holds ofs. Marking it twice changes nothing and still
        // succeeds; from then on erases and writes there return -EIO.
        f->bad.insert(f->block_of(u64(ofs)).first);
        return 0;
    }

    std::vector<orvek::mtd_erase_region_info> regions;
};

inline ram_flash* flash_of(mtd_device* mtd) { return static_cast<ram_flash*>(mtd->priv); }

}  // namespace mtdtest
