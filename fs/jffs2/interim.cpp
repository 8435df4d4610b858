// The flash access, collection and erase services the core calls, in the
// least form that lets a medium be mounted and read before the write buffer,
// the garbage collector and the eraser exist.
#include <orvek/errno.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

// TODO(interim): the write buffer's read merges buffered bytes; until it
// exists a read is the device's read. Corrected and uncorrectable ECC results
// with every byte returned count as success, as they do on write-buffered
// media.
int jffs2_flash_read(jffs2_sb_info* c, loff_t ofs, size_t len, size_t* retlen, u8* buf)
{
    int ret = mtd_read(c->mtd, ofs, len, retlen, buf);
    if ((ret == -EBADMSG || ret == -EUCLEAN) && *retlen == len) {
        if (ret == -EBADMSG)
            pr_warn("mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len, static_cast<long long>(ofs));
        ret = 0;
    }
    return ret;
}

// TODO(interim): the write buffer gathers node writes into pages; until it
// exists vectors go straight to the device and are recorded in the summary.
int jffs2_flash_writev(jffs2_sb_info* c, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen, u32)
{
    int ret = mtd_writev(c->mtd, vecs, count, to, retlen);
    if (!ret && c->summary) {
        int res = jffs2_sum_add_kvec(c, vecs, count, u32(to));
        if (res)
            return res;
    }
    return ret;
}

// TODO(interim): no write buffer holds data, so there is nothing to pad out.
int jffs2_flush_wbuf_pad(jffs2_sb_info*) { return 0; }

// TODO(interim): no write buffer holds an inode's data, so fsync has nothing
// to force out.
int jffs2_flush_wbuf_gc(jffs2_sb_info*, u32) { return 0; }

// TODO(interim): the write-buffer set-up by flash type sets only the
// cleanmarker size; no write buffer is allocated, so on NAND only whole
// pages can be written.
int jffs2_nand_flash_setup(jffs2_sb_info* c)
{
    if (!c->mtd->oobsize)
        return 0;
    c->cleanmarker_size = 0;
    c->oobavail = c->mtd->oobavail;
    if (!c->oobavail) {
        pr_err("inconsistent device description\n");
        return -EINVAL;
    }
    return 0;
}
void jffs2_nand_flash_cleanup(jffs2_sb_info*) {}
int jffs2_dataflash_setup(jffs2_sb_info* c)
{
    c->cleanmarker_size = 0;
    return 0;
}
void jffs2_dataflash_cleanup(jffs2_sb_info*) {}
int jffs2_nor_wbuf_flash_setup(jffs2_sb_info* c)
{
    c->cleanmarker_size = c->mtd->writesize > 16 ? c->mtd->writesize : 16;
    return 0;
}
void jffs2_nor_wbuf_flash_cleanup(jffs2_sb_info*) {}
int jffs2_ubivol_setup(jffs2_sb_info* c)
{
    c->cleanmarker_size = 0;
    return 0;
}
void jffs2_ubivol_cleanup(jffs2_sb_info*) {}

// TODO(interim): no delayed flush of the write buffer is ever pending.
void jffs2_cancel_wbuf_flush(jffs2_sb_info*) {}

// TODO(interim): no collection thread is started or stopped; space is
// reclaimed only once the collector exists.
int jffs2_start_garbage_collect_thread(jffs2_sb_info*) { return 0; }
void jffs2_stop_garbage_collect_thread(jffs2_sb_info*) {}

// TODO(interim): the garbage collector frees space; until it exists a pass
// that a reservation asks for finds nothing to reclaim.
int jffs2_garbage_collect_pass(jffs2_sb_info*) { return -ENOSPC; }

// TODO(interim): no collection thread runs to be woken.
void jffs2_garbage_collect_trigger(jffs2_sb_info*) {}

// TODO(interim): no eraser runs to be woken.
void jffs2_erase_pending_trigger(jffs2_sb_info*) {}

// TODO(interim): blocks queued for erasure stay queued until the eraser
// exists.
void jffs2_erase_pending_blocks(jffs2_sb_info*, int) {}

namespace {

int read_oob(jffs2_sb_info* c, jffs2_eraseblock* jeb, size_t ooblen, u8* buf)
{
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_AUTO_OOB;
    ops.ooblen = ooblen;
    ops.oobbuf = buf;
    ops.ooboffs = 0;
    ops.datbuf = nullptr;
    int ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
    if ((ret && ret != -EUCLEAN) || ops.oobretlen != ops.ooblen) {
        pr_err("cannot read OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n", jeb->offset,
               ops.ooblen, ops.oobretlen, ret);
        if (!ret || ret == -EUCLEAN)
            ret = -EIO;
        return ret;
    }
    return 0;
}

constexpr u8 oob_cleanmarker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};

}  // namespace

// TODO(interim): the NAND out-of-band checks belong to the write-buffer
// layer; these read the free out-of-band bytes of the block's first pages.
int jffs2_check_oob_empty(jffs2_sb_info* c, jffs2_eraseblock* jeb, int mode)
{
    int oobavail = c->mtd->oobavail;
    size_t len = size_t(oobavail) * 4;
    u8 buf[256];
    if (len > sizeof(buf))
        len = sizeof(buf);
    int ret = read_oob(c, jeb, len, buf);
    if (ret)
        return ret;
    size_t cmlen = oobavail < 8 ? size_t(oobavail) : 8;
    for (size_t i = mode ? cmlen : 0; i < len; i++)
        if (buf[i] != 0xff)
            return 1;
    return 0;
}

int jffs2_check_nand_cleanmarker(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    int oobavail = c->mtd->oobavail;
    size_t cmlen = oobavail < 8 ? size_t(oobavail) : 8;
    u8 buf[8];
    int ret = read_oob(c, jeb, cmlen, buf);
    if (ret)
        return ret;
    return memcmp(buf, oob_cleanmarker, cmlen) ? 1 : 0;
}

}  // namespace orvek
