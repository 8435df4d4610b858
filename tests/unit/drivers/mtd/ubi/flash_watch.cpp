// The watch on every program and erase that reaches the MTD layer.
#include "ubi_rig.h"

// With the linker's wrap option, calls to a wrapped symbol land in the __wrap_ function, and the
// __real_ name reaches the wrapped one. The mangled name encodes the parameter types, so a changed
// signature needs new names here too.
extern "C" int __real__ZN5orvek9mtd_writeEPNS_10mtd_deviceExjPjPKh(orvek::mtd_device* mtd, orvek::loff_t to,
                                                                    size_t len, size_t* retlen, const orvek::u8* buf);
extern "C" int __real__ZN5orvek9mtd_eraseEPNS_10mtd_deviceEPNS_10erase_infoE(orvek::mtd_device* mtd,
                                                                              orvek::erase_info* instr);

using namespace ubitest;

extern "C" int __wrap__ZN5orvek9mtd_writeEPNS_10mtd_deviceExjPjPKh(orvek::mtd_device* mtd, orvek::loff_t to,
                                                                    size_t len, size_t* retlen, const orvek::u8* buf)
{
    if (!watch.active)
        return __real__ZN5orvek9mtd_writeEPNS_10mtd_deviceExjPjPKh(mtd, to, len, retlen, buf);
    *retlen = 0;
    if (watch.cut)
        return -EIO;
    // The offset is divided down to a PEB number, so a write anywhere in the chosen PEB fails. A
    // negative number turns this off. The failed write does not advance ops.
    if (watch.fail_write_pnum >= 0 && orvek::u64(to) / watch.erasesize == orvek::u64(watch.fail_write_pnum))
        return -EIO;
    // Flash programming only clears bits: a write that would set one is a
    // fault of the caller, whatever the chip would do with it.
    std::vector<orvek::u8> old(len);
    size_t got = 0;
    int err = orvek::mtd_read(mtd, to, len, &got, old.data());
    // -EUCLEAN means that bitflips were corrected and the data is good. After any other error or a
    // short read there is nothing to compare, and the check is skipped.
    if ((err == 0 || err == -EUCLEAN) && got == len)
        for (size_t i = 0; i < len; i++)
            if ((old[i] & buf[i]) != buf[i]) {
                // Old 0xF0 and new 0x30 pass, while new 0x0F gives 0x00 after the AND and is
                // counted. One violation is recorded per write.
                watch.bit_set_violations++;
                ADD_FAILURE() << "program sets bits at " << to + orvek::loff_t(i);
                break;
            }
    // The count is compared before it is raised, so cut_at is zero-based: 2 cuts the third
    // operation. Erases share this counter.
    if (watch.ops++ == watch.cut_at) {
        // Power goes in the middle: the first half is programmed.
        watch.cut = true;
        // A write of 2048 bytes leaves 1024 on flash; a write of one byte leaves none.
        size_t half = len / 2;
        if (half)
            __real__ZN5orvek9mtd_writeEPNS_10mtd_deviceExjPjPKh(mtd, to, half, retlen, buf);
        *retlen = 0;
        return -EIO;
    }
    return __real__ZN5orvek9mtd_writeEPNS_10mtd_deviceExjPjPKh(mtd, to, len, retlen, buf);
}

extern "C" int __wrap__ZN5orvek9mtd_eraseEPNS_10mtd_deviceEPNS_10erase_infoE(orvek::mtd_device* mtd,
                                                                              orvek::erase_info* instr)
{
    if (!watch.active)
        return __real__ZN5orvek9mtd_eraseEPNS_10mtd_deviceEPNS_10erase_infoE(mtd, instr);
    if (watch.cut)
        return -EIO;
    // The field is itself the error code to return.
    if (watch.fail_erase_all)
        return watch.fail_erase_all;
    if (watch.fail_erase_pnum >= 0 && instr->addr == orvek::u64(watch.fail_erase_pnum) * watch.erasesize)
        return -EIO;
    if (watch.ops++ == watch.cut_at) {
        // Unlike a cut write, a cut erase leaves the block untouched.
        watch.cut = true;
        return -EIO;
    }
    return __real__ZN5orvek9mtd_eraseEPNS_10mtd_deviceEPNS_10erase_infoE(mtd, instr);
}

extern "C" int __real__ZN5orvek17mtd_block_markbadEPNS_10mtd_deviceEx(orvek::mtd_device* mtd, orvek::loff_t ofs);
extern "C" int __wrap__ZN5orvek17mtd_block_markbadEPNS_10mtd_deviceEx(orvek::mtd_device* mtd, orvek::loff_t ofs)
{
    if (watch.active && watch.cut)
        return -EIO;
    return __real__ZN5orvek17mtd_block_markbadEPNS_10mtd_deviceEx(mtd, ofs);
}

extern "C" int __real__ZN5orvek10ubi_attachEPNS_10ubi_deviceEi(orvek::ubi_device* ubi, int force_scan);
extern "C" int __wrap__ZN5orvek10ubi_attachEPNS_10ubi_deviceEi(orvek::ubi_device* ubi, int force_scan)
{
    // What was read or tampered with counts per attach, so both records start afresh here.
    watch.vid_read.clear();
    watch.tampered = false;
    if (watch.chk_gen_at_attach)
        ubi->dbg.chk_gen = 1;
    int err = __real__ZN5orvek10ubi_attachEPNS_10ubi_deviceEi(ubi, force_scan);
    // The check is switched off whether the attach succeeded or not.
    ubi->dbg.chk_gen = 0;
    return err;
}

extern "C" int __real__ZN5orvek19ubi_io_read_vid_hdrEPNS_10ubi_deviceEiPNS_11ubi_vid_bufEi(
    orvek::ubi_device* ubi, int pnum, orvek::ubi_vid_buf* vidb, int verbose);
extern "C" int __wrap__ZN5orvek19ubi_io_read_vid_hdrEPNS_10ubi_deviceEiPNS_11ubi_vid_bufEi(
    orvek::ubi_device* ubi, int pnum, orvek::ubi_vid_buf* vidb, int verbose)
{
    int err = __real__ZN5orvek19ubi_io_read_vid_hdrEPNS_10ubi_deviceEiPNS_11ubi_vid_bufEi(ubi, pnum, vidb, verbose);
    // The hook runs at most once per attach, on the first PEB whose VID header is read a second
    // time. It gets the header after the real read, and a non-zero return replaces the result.
    if (watch.tamper_reread && !watch.tampered && watch.vid_read.count(pnum)) {
        watch.tampered = true;
        if (int r = watch.tamper_reread(vidb->hdr))
            err = r;
    }
    // Inserting after the test keeps the first read of a PEB untouched.
    watch.vid_read.insert(pnum);
    return err;
}
