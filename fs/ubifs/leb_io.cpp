// UBIFS's I/O layer: the LEB calls over the UBI volume with the switch to
// read-only mode on any write failure, node checks and preparation, reads of
// nodes of a known type, and the write-buffers that hand UBI whole
// maximum-write-size units at aligned offsets.
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/time.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// Warnings start once the upper 32 bits are all ones, which leaves 2^32 numbers before the 64-bit
// counter would wrap.
constexpr unsigned long long SQNUM_WARN_WATERMARK = 0xFFFFFFFF00000000ULL;

}  // namespace

void ubifs_ro_mode(ubifs_info* c, int err)
{
    // Only the first error switches the mode and is reported; later failures return here quietly.
    if (c->ro_error)
        return;
    c->ro_error = 1;
    // From now on ubifs_check_node() verifies the CRC of data nodes as well.
    c->no_chk_data_crc = 0;
    // The superblock pointer may be null, in which case ro_error alone blocks the writes.
    if (c->vfs_sb)
        c->vfs_sb->s_flags |= SB_RDONLY;
    ubifs_warn(c, "switched to read-only mode, error %d", err);
    dump_stack();
}

// even_ebadmsg decides only whether -EBADMSG is logged; the code is returned in both cases. The
// node readers pass 0 and let the node's CRC decide whether the data is usable.
int ubifs_leb_read(const ubifs_info* c, int lnum, void* buf, int offs, int len, int even_ebadmsg)
{
    int err = ubi_leb_read(c->ubi, lnum, static_cast<char*>(buf), offs, len, 0);
    if (err && (err != -EBADMSG || even_ebadmsg)) {
        ubifs_err(c, "reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
        dump_stack();
    }
    return err;
}

// While recovery testing is active the four writing calls go through the
// power-cut emulation.
int ubifs_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    // After the first write error no further write reaches the flash. The same test opens the
    // change, unmap and map calls.
    if (c->ro_error)
        return -EROFS;
    int err = dbg_is_tst_rcvry(c) ? dbg_leb_write(c, lnum, buf, offs, len) : ubi_leb_write(c->ubi, lnum, buf, offs, len);
    if (err) {
        ubifs_err(c, "writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err);
        // The flash contents are uncertain after a failed write, so the file system stops writing
        // altogether instead of trying again.
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

// Replaces the whole contents of the LEB with len bytes, unlike ubifs_leb_write(), which writes at
// an offset.
int ubifs_leb_change(ubifs_info* c, int lnum, const void* buf, int len)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = dbg_is_tst_rcvry(c) ? dbg_leb_change(c, lnum, buf, len) : ubi_leb_change(c->ubi, lnum, buf, len);
    if (err) {
        ubifs_err(c, "changing %d bytes in LEB %d failed, error %d", len, lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_leb_unmap(ubifs_info* c, int lnum)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = dbg_is_tst_rcvry(c) ? dbg_leb_unmap(c, lnum) : ubi_leb_unmap(c->ubi, lnum);
    if (err) {
        ubifs_err(c, "unmap LEB %d failed, error %d", lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_leb_map(ubifs_info* c, int lnum)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int err = dbg_is_tst_rcvry(c) ? dbg_leb_map(c, lnum) : ubi_leb_map(c->ubi, lnum);
    if (err) {
        ubifs_err(c, "mapping LEB %d failed, error %d", lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

// Returns positive for a mapped LEB, 0 for an unmapped one and a negative error. A failure is
// logged but does not switch to read-only mode, since nothing was written.
int ubifs_is_mapped(const ubifs_info* c, int lnum)
{
    int err = ubi_is_mapped(c->ubi, lnum);
    if (err < 0) {
        ubifs_err(c, "ubi_is_mapped failed for LEB %d, error %d", lnum, err);
        dump_stack();
    }
    return err;
}

// The order of the checks matters: the type must be valid before it indexes the length ranges, and
// the length must be valid before the CRC is taken over that many bytes. Bad magic or CRC gives
// -EUCLEAN, a bad type or length -EINVAL. With quiet set nothing is logged, but the error counters
// still rise.
int ubifs_check_node(const ubifs_info* c, const void* buf, int len, int lnum, int offs, int quiet, int must_chk_crc)
{
    auto ch = static_cast<const ubifs_ch*>(buf);
    int err = -EINVAL;
    u32 magic = le32_to_cpu(ch->magic);
    if (magic != UBIFS_NODE_MAGIC) {
        if (!quiet)
            ubifs_err(c, "bad magic %#08x, expected %#08x", magic, UBIFS_NODE_MAGIC);
        if (c->err_stats)
            c->err_stats->errors_magic++;
        err = -EUCLEAN;
        goto out;
    }
    {
        int type = ch->node_type;
        if (type < 0 || type >= UBIFS_NODE_TYPES_CNT) {
            if (!quiet)
                ubifs_err(c, "bad node type %d", type);
            if (c->err_stats)
                c->err_stats->errors_node++;
            goto out;
        }
        // Lengths are taken as signed: a huge stored value is out of range.
        // A node longer than the buffer holding it is bad too: its CRC
        // would be taken over bytes past the buffer.
        int node_len = int(le32_to_cpu(ch->len));
        // The sum is formed in long long because offs plus a length near the int maximum would
        // overflow. A stored length of 0xFFFFFFFF becomes -1 and fails the first test.
        if (node_len < 0 || (long long)offs + node_len > c->leb_size || node_len > len ||
            node_len < c->ranges_min[type] || node_len > c->ranges_max[type]) {
            if (!quiet)
                ubifs_err(c, "bad node length %d", node_len);
            if (c->err_stats)
                c->err_stats->errors_node++;
            goto out;
        }
        // The CRC of a data node is skipped only if the caller does not insist, no mount or
        // remount to read-write is running and the option is on. Magic, type and length have been
        // checked by then.
        if (type == UBIFS_DATA_NODE && !must_chk_crc && !c->mounting && !c->remounting_rw && c->no_chk_data_crc)
            return 0;
        u32 crc = ubifs_node_crc(buf, node_len);
        u32 node_crc = le32_to_cpu(ch->crc);
        if (crc != node_crc) {
            if (!quiet)
                ubifs_err(c, "bad CRC: calculated %#08x, read %#08x", crc, node_crc);
            if (c->err_stats)
                c->err_stats->errors_crc++;
            err = -EUCLEAN;
            goto out;
        }
        return 0;
    }
out:
    if (!quiet) {
        ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
        ubifs_dump_node(c, buf, len);
        dump_stack();
    }
    return err;
}

// Fills pad bytes at buf. If a pad node fits, it is written with the number of bytes that follow
// it, which are zeroed; a smaller gap is filled with the padding byte. For a gap of
// UBIFS_PAD_NODE_SZ + 100, pad_len is 100.
void ubifs_pad(const ubifs_info* c, void* buf, int pad)
{
    ubifs_assert(const_cast<ubifs_info*>(c), pad >= 0);
    if (pad >= UBIFS_PAD_NODE_SZ) {
        auto pad_node = static_cast<ubifs_pad_node*>(buf);
        ubifs_ch* ch = &pad_node->ch;
        // From here pad counts only the bytes behind the pad node.
        pad -= UBIFS_PAD_NODE_SZ;
        ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
        ch->node_type = UBIFS_PAD_NODE;
        ch->group_type = UBIFS_NO_NODE_GROUP;
        ch->padding[0] = ch->padding[1] = 0;
        // Padding does not use up a sequence number.
        ch->sqnum = cpu_to_le64(0);
        ch->len = cpu_to_le32(UBIFS_PAD_NODE_SZ);
        pad_node->pad_len = cpu_to_le32(u32(pad));
        // Computed after the other fields, pad_len included, since it covers the whole pad node.
        ch->crc = cpu_to_le32(ubifs_node_crc(buf, UBIFS_PAD_NODE_SZ));
        memset(static_cast<u8*>(buf) + UBIFS_PAD_NODE_SZ, 0, size_t(pad));
    } else if (pad > 0) {
        memset(buf, UBIFS_PADDING_BYTE, size_t(pad));
    }
}

namespace {

unsigned long long next_sqnum(ubifs_info* c)
{
    unsigned long long sqnum;
    {
        spin_guard guard(&c->cnt_lock);
        // Incremented under cnt_lock so that two callers cannot get the same number; the watermark
        // tests can then work on the local copy.
        sqnum = ++c->max_sqnum;
    }
    if (sqnum >= SQNUM_WARN_WATERMARK) [[unlikely]] {
        if (sqnum >= SQNUM_WATERMARK) {
            ubifs_err(c, "sequence number overflow %llu, end of life", sqnum);
            // The number is still returned, but a node prepared with it cannot reach the flash,
            // because ubifs_leb_write() refuses once ro_error is set.
            ubifs_ro_mode(c, -EINVAL);
        }
        ubifs_warn(c, "running out of sequence numbers, end of life soon");
    }
    return sqnum;
}

}  // namespace

// Fills the common header except node_type and the CRC. The caller sets node_type itself, and
// ubifs_crc_node() must run afterwards, as the CRC covers these fields.
void ubifs_init_node(ubifs_info* c, void* node, int len, int pad)
{
    auto ch = static_cast<ubifs_ch*>(node);
    unsigned long long sqnum = next_sqnum(c);
    ubifs_assert(c, len >= UBIFS_CH_SZ);
    ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
    ch->len = cpu_to_le32(u32(len));
    ch->group_type = UBIFS_NO_NODE_GROUP;
    ch->sqnum = cpu_to_le64(sqnum);
    ch->padding[0] = ch->padding[1] = 0;
    if (pad) {
        // The padding starts at the next multiple of 8 and ends on a min_io_size boundary: with
        // len 100 and min_io_size 2048, end is 104 and gap 1944. The buffer must therefore have
        // room for the rounded-up length and not just for len.
        int end = ubifs_align(len, 8);
        int gap = ubifs_align(end, c->min_io_size) - end;
        ubifs_pad(c, static_cast<u8*>(node) + end, gap);
    }
}

void ubifs_crc_node(ubifs_info*, void* node, int len)
{
    auto ch = static_cast<ubifs_ch*>(node);
    ch->crc = cpu_to_le32(ubifs_node_crc(node, len));
}

int ubifs_prepare_node_hmac(ubifs_info* c, void* node, int len, int, int pad)
{
    // Nodes carry no authentication here: the offset is not used.
    ubifs_init_node(c, node, len, pad);
    ubifs_crc_node(c, node, len);
    return 0;
}

int ubifs_prepare_node(ubifs_info* c, void* node, int len, int pad)
{
    return ubifs_prepare_node_hmac(c, node, len, 0, pad);
}

// Prepares one node of a group; last has to be nonzero for the group's final node only. No padding
// is added, and the CRC is included, so the node must be complete before the call.
void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last)
{
    auto ch = static_cast<ubifs_ch*>(node);
    unsigned long long sqnum = next_sqnum(c);
    ubifs_assert(c, len >= UBIFS_CH_SZ);
    ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
    ch->len = cpu_to_le32(u32(len));
    ch->group_type = last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP;
    ch->sqnum = cpu_to_le64(sqnum);
    ch->padding[0] = ch->padding[1] = 0;
    ubifs_crc_node(c, node, len);
}

int ubifs_write_node_hmac(ubifs_info* c, void* buf, int len, int lnum, int offs, int hmac_offs)
{
    // This many bytes are written, so buf must be that large: a node of 100 bytes takes 2048 with
    // a min_io_size of 2048. The tail is filled in by the padding step.
    int buf_len = ubifs_align(len, c->min_io_size);
    ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(c, offs % c->min_io_size == 0 && offs < c->leb_size);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    // Tested before the node is prepared, so a refused write does not use up a sequence number.
    if (c->ro_error)
        return -EROFS;
    int err = ubifs_prepare_node_hmac(c, buf, len, hmac_offs, 1);
    if (err)
        return err;
    err = ubifs_leb_write(c, lnum, buf, offs, buf_len);
    if (err)
        ubifs_dump_node(c, buf, len);
    return err;
}

int ubifs_write_node(ubifs_info* c, void* buf, int len, int lnum, int offs)
{
    return ubifs_write_node_hmac(c, buf, len, lnum, offs, -1);
}

namespace {

// The type, check and length steps shared by both node readers.
int check_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs, bool quiet)
{
    // Returns 0 for a good node, a negative error from ubifs_check_node(), or 1 for a wrong type
    // or length. The callers turn the 1 into -EINVAL after dumping the node.
    auto ch = static_cast<const ubifs_ch*>(buf);
    int err;
    if (type != ch->node_type) {
        if (!quiet)
            ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, type);
        return 1;
    }
    err = ubifs_check_node(c, buf, len, lnum, offs, 0, 0);
    if (err) {
        if (!quiet)
            ubifs_err(c, "expected node type %d", type);
        return err;
    }
    int l = int(le32_to_cpu(ch->len));
    // ubifs_check_node() only makes sure that the node is not longer than the buffer; here it must
    // match the expected length exactly.
    if (l != len) {
        if (!quiet)
            ubifs_err(c, "bad node length %d, expected %d", l, len);
        return 1;
    }
    return 0;
}

}  // namespace

// Reads a node of known type and length from flash. Data still waiting in a write-buffer is not
// seen; for that there is ubifs_read_node_wbuf().
int ubifs_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs)
{
    ubifs_assert(const_cast<ubifs_info*>(c), lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(const_cast<ubifs_info*>(c), len >= UBIFS_CH_SZ && offs + len <= c->leb_size);
    ubifs_assert(const_cast<ubifs_info*>(c), type >= 0 && type < UBIFS_NODE_TYPES_CNT);
    int err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
    // An uncorrectable read error is not final: the bytes were delivered, and the checks below
    // decide whether the node is intact.
    if (err && err != -EBADMSG)
        return err;
    err = check_read_node(c, buf, type, len, lnum, offs, c->probing);
    if (err <= 0)
        return err;
    if (!c->probing) {
        ubifs_err(c, "bad node at LEB %d:%d, LEB mapping status %d", lnum, offs, ubi_is_mapped(c->ubi, lnum));
        ubifs_dump_node(c, buf, len);
        dump_stack();
    }
    return -EINVAL;
}

// Reads a node that may lie on flash, in the write-buffer, or across both. The buffered part is
// copied under the spinlock, the flash part is read after it is released, and the whole is then
// checked like any other node.
int ubifs_read_node_wbuf(ubifs_wbuf* wbuf, void* buf, int type, int len, int lnum, int offs)
{
    const ubifs_info* c = wbuf->c;
    int rlen, overlap;
    ubifs_assert(wbuf->c, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(wbuf->c, !(offs & 7) && offs < c->leb_size);
    ubifs_assert(wbuf->c, type >= 0 && type < UBIFS_NODE_TYPES_CNT);
    {
        spin_guard guard(&wbuf->lock);
        // The node touches the buffer if it is in the same LEB and ends beyond the buffer's start.
        // With the buffer at 4096, a node at 4000 of 200 bytes takes 96 bytes from flash and 104
        // from the buffer.
        overlap = lnum == wbuf->lnum && offs + len > wbuf->offs;
        if (!overlap)
            goto plain;
        if (wbuf->offs > offs) {
            rlen = wbuf->offs - offs;
            memcpy(static_cast<u8*>(buf) + rlen, wbuf->buf, size_t(len - rlen));
        } else {
            rlen = 0;
            memcpy(buf, static_cast<u8*>(wbuf->buf) + offs - wbuf->offs, size_t(len));
        }
    }
    // Bytes below the buffer's offset have already been written out, so they can be read without
    // the lock.
    if (rlen > 0) {
        int err = ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
        if (err && err != -EBADMSG)
            return err;
    }
    {
        int err = check_read_node(c, buf, type, len, lnum, offs, false);
        if (err <= 0)
            return err;
        ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
        ubifs_dump_node(c, buf, len);
        dump_stack();
        return -EINVAL;
    }
plain:
    return ubifs_read_node(c, buf, type, len, lnum, offs);
}

// ---- write-buffers -----------------------------------------------------------

namespace {

// Runs when the timer expires and does no I/O itself, since writing may sleep and needs io_mutex.
// It marks the buffer and wakes the background thread; ubifs_bg_wbufs_sync() does the work.
hrtimer_restart wbuf_timer_callback_nolock(hrtimer* timer)
{
    ubifs_wbuf* wbuf = container_of(timer, ubifs_wbuf, timer);
    ubifs_info* c = wbuf->c;
    wbuf->need_sync = 1;
    c->need_wbuf_sync = 1;
    // need_bgt keeps several expiring timers from waking the thread again and again; the thread
    // may also not exist.
    if (c->bgt && !c->need_bgt) {
        c->need_bgt = 1;
        wake_up_process(c->bgt);
    }
    return HRTIMER_NORESTART;
}

void new_wbuf_timer_nolock(ubifs_info* c, ubifs_wbuf* wbuf)
{
    // The interval is in hundredths of a second: a value of 500 gives 5 seconds. The tenth added
    // as slack, here half a second, lets the kernel group wakeups.
    u64 softlimit = u64(dirty_writeback_interval) * 10 * NSEC_PER_MSEC;
    u64 delta = softlimit / 10;
    ubifs_assert(c, !hrtimer_active(&wbuf->timer));
    if (wbuf->no_timer)
        return;
    hrtimer_start_range_ns(&wbuf->timer, ns_to_ktime(softlimit), delta, HRTIMER_MODE_REL);
}

void cancel_wbuf_timer_nolock(ubifs_wbuf* wbuf)
{
    if (wbuf->no_timer)
        return;
    wbuf->need_sync = 0;
    hrtimer_cancel(&wbuf->timer);
}

// The buffer's size for its current offset: the rest of the LEB, or up to
// the next maximum-write-size boundary.
int wbuf_size_at(const ubifs_info* c, int offs)
{
    // With leb_size 126976 and max_write_size 16384: offset 4096 gives 12288, up to the next
    // boundary; 16384 gives a full 16384; 114688 gives 12288, the rest of the LEB. The mask below
    // needs max_write_size to be a power of two.
    if (c->leb_size - offs < c->max_write_size)
        return c->leb_size - offs;
    if (offs & (c->max_write_size - 1))
        return ubifs_align(offs, c->max_write_size) - offs;
    return c->max_write_size;
}

}  // namespace

int ubifs_wbuf_init(ubifs_info* c, ubifs_wbuf* wbuf)
{
    wbuf->buf = kmalloc(size_t(c->max_write_size), GFP_KERNEL);
    if (!wbuf->buf)
        return -ENOMEM;
    // Each node has at least a header, so this bounds the number of nodes, and hence inode
    // numbers, that a buffer can hold.
    size_t n = size_t(c->max_write_size / UBIFS_CH_SZ + 1);
    wbuf->inodes = static_cast<unsigned long*>(kmalloc_array(n, sizeof(unsigned long), GFP_KERNEL));
    if (!wbuf->inodes) {
        kfree(wbuf->buf);
        // A null buf marks the buffer as unusable: ubifs_wbuf_free() then leaves the uninitialised
        // timer alone, and ubifs_wbuf_add_ino_nolock() does nothing.
        wbuf->buf = nullptr;
        return -ENOMEM;
    }
    wbuf->used = 0;
    // An lnum of -1 means that no LEB is attached. A sync is then a no-op, and a write needs
    // ubifs_wbuf_seek_nolock() first.
    wbuf->lnum = wbuf->offs = -1;
    // The first flush ends on a maximum-write-size boundary of the
    // eraseblock, which the LEB start may not be aligned to.
    int size = c->max_write_size - (c->leb_start % c->max_write_size);
    // With leb_start 4096 and max_write_size 16384 the size is 12288; an aligned start gives the
    // full 16384.
    wbuf->avail = wbuf->size = size;
    wbuf->sync_callback = nullptr;
    mutex_init(&wbuf->io_mutex);
    spin_lock_init(&wbuf->lock);
    wbuf->c = c;
    wbuf->next_ino = 0;
    hrtimer_init(&wbuf->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    wbuf->timer.callback = wbuf_timer_callback_nolock;
    return 0;
}

void ubifs_wbuf_free(ubifs_wbuf* wbuf)
{
    // The timer goes first, or its callback could still run on a buffer being torn down. Clearing
    // the pointers below makes a second call harmless.
    if (!wbuf->no_timer && wbuf->buf)
        hrtimer_cancel(&wbuf->timer);
    kfree(wbuf->buf);
    kfree(wbuf->inodes);
    wbuf->buf = nullptr;
    wbuf->inodes = nullptr;
}

// Attaches the buffer to another LEB at offs. The old contents must have been synced before,
// because used has to be 0, and moving within the same LEB is not allowed.
int ubifs_wbuf_seek_nolock(ubifs_wbuf* wbuf, int lnum, int offs)
{
    ubifs_info* c = wbuf->c;
    ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt);
    ubifs_assert(c, offs >= 0 && offs <= c->leb_size);
    ubifs_assert(c, offs % c->min_io_size == 0 && !(offs & 7));
    ubifs_assert(c, lnum != wbuf->lnum);
    ubifs_assert(c, wbuf->used == 0);
    // Taken so that ubifs_read_node_wbuf() never sees the new LEB number together with the old
    // offset.
    spin_guard guard(&wbuf->lock);
    wbuf->lnum = lnum;
    wbuf->offs = offs;
    wbuf->size = wbuf_size_at(c, offs);
    wbuf->avail = wbuf->size;
    wbuf->used = 0;
    return 0;
}

// Writes out what the buffer holds, padded to min_io_size, and moves the buffer on.
// ubifs_wbuf_sync() shows the locking: io_mutex is held around the call.
int ubifs_wbuf_sync_nolock(ubifs_wbuf* wbuf)
{
    ubifs_info* c = wbuf->c;
    // Done even if there is nothing to write, so a stale request for a sync disappears too.
    cancel_wbuf_timer_nolock(wbuf);
    if (!wbuf->used || wbuf->lnum == -1)
        return 0;
    ubifs_assert(c, !(wbuf->avail & 7));
    ubifs_assert(c, wbuf->offs + wbuf->size <= c->leb_size);
    ubifs_assert(c, wbuf->size >= c->min_io_size && wbuf->size <= c->max_write_size);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    // With 3000 bytes used and a min_io_size of 2048, 4096 bytes are written, 1096 of them
    // padding. The rest of the buffer is not written.
    int sync_len = ubifs_align(wbuf->used, c->min_io_size);
    int dirt = sync_len - wbuf->used;
    if (dirt)
        ubifs_pad(c, static_cast<u8*>(wbuf->buf) + wbuf->used, dirt);
    int err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, sync_len);
    // The buffer's fields are still unchanged here, so readers keep finding the data in memory.
    if (err)
        return err;
    {
        spin_guard guard(&wbuf->lock);
        wbuf->offs += sync_len;
        // The new offset may lie inside a maximum-write-size unit; the shortened size makes the
        // next full flush end on the boundary again.
        wbuf->size = wbuf_size_at(c, wbuf->offs);
        wbuf->avail = wbuf->size;
        wbuf->used = 0;
        wbuf->next_ino = 0;
    }
    // Called without the spinlock; it receives the free space left in the LEB and the bytes lost
    // to padding.
    if (wbuf->sync_callback)
        err = wbuf->sync_callback(c, wbuf->lnum, c->leb_size - wbuf->offs, dirt);
    return err;
}

// Appends a node. If it fits, it is only copied; otherwise the buffer is filled and written, whole
// units follow, and the tail stays buffered. With units of 16384, 4096 bytes used and a node of
// 40000, 12288 bytes complete the buffer, one unit of 16384 is written and 11328 bytes remain in
// the buffer.
int ubifs_wbuf_write_nolock(ubifs_wbuf* wbuf, void* buf, int len)
{
    ubifs_info* c = wbuf->c;
    int err, n, written = 0;
    // Nodes start at multiples of 8, so space is accounted with the rounded length while only len
    // bytes are read from the caller.
    int aligned_len = ubifs_align(len, 8);
    auto src = static_cast<u8*>(buf);
    auto wb = static_cast<u8*>(wbuf->buf);

    ubifs_assert(c, len > 0 && wbuf->lnum >= 0 && wbuf->lnum < c->leb_cnt);
    ubifs_assert(c, wbuf->offs >= 0 && wbuf->offs % c->min_io_size == 0);
    ubifs_assert(c, !(wbuf->offs & 7) && wbuf->offs <= c->leb_size);
    ubifs_assert(c, wbuf->avail > 0 && wbuf->avail <= wbuf->size);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);

    // Tested before the timer is cancelled: after -ENOSPC the data already buffered still gets its
    // delayed sync.
    if (c->leb_size - wbuf->offs - wbuf->used < aligned_len) {
        err = -ENOSPC;
        goto out;
    }
    // Writing restarts the delay: the timer is armed again at the end if data remains in the
    // buffer.
    cancel_wbuf_timer_nolock(wbuf);
    if (c->ro_error)
        return -EROFS;

    if (aligned_len <= wbuf->avail) {
        // The node fits in the buffer.
        memcpy(wb + wbuf->used, src, size_t(len));
        if (aligned_len > len)
            memset(wb + wbuf->used + len, UBIFS_PADDING_BYTE, size_t(aligned_len - len));
        // A buffer filled exactly is written at once, so avail does not stay at 0 while the LEB
        // has room.
        if (aligned_len == wbuf->avail) {
            err = ubifs_leb_write(c, wbuf->lnum, wb, wbuf->offs, wbuf->size);
            if (err)
                goto out;
            spin_guard guard(&wbuf->lock);
            wbuf->offs += wbuf->size;
            // A full buffer ended on a unit boundary or at the LEB's end, so only the remaining
            // space needs to be looked at.
            wbuf->size = c->leb_size - wbuf->offs >= c->max_write_size ? c->max_write_size
                                                                       : c->leb_size - wbuf->offs;
            wbuf->avail = wbuf->size;
            wbuf->used = 0;
            wbuf->next_ino = 0;
        } else {
            spin_guard guard(&wbuf->lock);
            wbuf->avail -= aligned_len;
            wbuf->used += aligned_len;
        }
        goto exit;
    }

    // avail is a multiple of 8 and smaller than aligned_len, so it is also smaller than len, and
    // filling the buffer cannot read past the node.
    if (wbuf->used) {
        // Fill the buffer up and write it out.
        memcpy(wb + wbuf->used, src, size_t(wbuf->avail));
        err = ubifs_leb_write(c, wbuf->lnum, wb, wbuf->offs, wbuf->size);
        if (err)
            goto out;
        wbuf->offs += wbuf->size;
        len -= wbuf->avail;
        aligned_len -= wbuf->avail;
        written += wbuf->avail;
    } else if (wbuf->offs & (c->max_write_size - 1)) {
        // An empty buffer at an unaligned offset: write up to the boundary
        // straight from the node.
        err = ubifs_leb_write(c, wbuf->lnum, src, wbuf->offs, wbuf->size);
        if (err)
            goto out;
        // The offset is now on a unit boundary, which the whole-unit writes below rely on.
        wbuf->offs += wbuf->size;
        len -= wbuf->size;
        aligned_len -= wbuf->size;
        written += wbuf->size;
    }

    // Whole maximum-write-size units: all but the last go straight from the
    // node; the last through the buffer, so that its alignment tail is 0xCE.
    n = aligned_len >> c->max_write_shift;
    if (n) {
        // The last whole unit is held back, because it may contain the node's unaligned end.
        int m = n - 1;
        if (m) {
            m <<= c->max_write_shift;
            err = ubifs_leb_write(c, wbuf->lnum, src + written, wbuf->offs, m);
            if (err)
                goto out;
            wbuf->offs += m;
            aligned_len -= m;
            len -= m;
            written += m;
        }
        // From here n counts the node's bytes in the last unit. For a node of 32765 bytes written
        // from an aligned empty buffer, the first unit goes out directly and the last has 16381
        // node bytes and 3 padding bytes.
        n = len < c->max_write_size ? len : c->max_write_size;
        memcpy(wb, src + written, size_t(n));
        if (n < c->max_write_size)
            memset(wb + n, UBIFS_PADDING_BYTE, size_t(c->max_write_size - n));
        err = ubifs_leb_write(c, wbuf->lnum, wb, wbuf->offs, c->max_write_size);
        if (err)
            goto out;
        wbuf->offs += c->max_write_size;
        written += c->max_write_size;
        aligned_len -= c->max_write_size;
        len -= n;
    }

    {
        spin_guard guard(&wbuf->lock);
        // What is left is less than one unit and waits in the buffer; if nothing is left, the
        // buffer is simply empty at its new offset.
        if (aligned_len > 0) {
            memcpy(wb, src + written, size_t(len));
            if (aligned_len > len)
                memset(wb + len, UBIFS_PADDING_BYTE, size_t(aligned_len - len));
        }
        if (c->leb_size - wbuf->offs >= c->max_write_size)
            wbuf->size = c->max_write_size;
        else
            wbuf->size = c->leb_size - wbuf->offs;
        wbuf->avail = wbuf->size - aligned_len;
        wbuf->used = aligned_len;
        // The inodes recorded so far belong to data that is now on flash. The inode of the new
        // node is to be recorded after this call.
        wbuf->next_ino = 0;
    }

exit:
    if (wbuf->sync_callback) {
        // Space already claimed in the buffer counts as used, although it has not been written
        // yet.
        int free = c->leb_size - wbuf->offs - wbuf->used;
        err = wbuf->sync_callback(c, wbuf->lnum, free, 0);
        if (err)
            goto out;
    }
    // An empty buffer needs no timer.
    if (wbuf->used)
        new_wbuf_timer_nolock(c, wbuf);
    return 0;

out:
    ubifs_err(c, "cannot write %d bytes to LEB %d:%d, error %d", len, wbuf->lnum, wbuf->offs, err);
    ubifs_dump_node(c, buf, written + len);
    dump_stack();
    ubifs_dump_leb(c, wbuf->lnum);
    return err;
}

int ubifs_wbuf_sync(ubifs_wbuf* wbuf)
{
    mutex_guard guard(&wbuf->io_mutex);
    return ubifs_wbuf_sync_nolock(wbuf);
}

// Records that the buffer holds data of inode inum; call it after the write of the node and before
// io_mutex is released. If the write emptied the buffer there is nothing left to sync, and nothing
// is recorded.
void ubifs_wbuf_add_ino_nolock(ubifs_wbuf* wbuf, unsigned long inum)
{
    if (!wbuf->buf)
        return;
    spin_guard guard(&wbuf->lock);
    if (wbuf->used)
        wbuf->inodes[wbuf->next_ino++] = inum;
}

namespace {

bool wbuf_has_ino(ubifs_wbuf* wbuf, unsigned long inum)
{
    // The spinlock suffices for looking, so callers can ask without waiting for io_mutex and any
    // I/O done under it.
    spin_guard guard(&wbuf->lock);
    for (int i = 0; i < wbuf->next_ino; i++)
        if (inum == wbuf->inodes[i])
            return true;
    return false;
}

}  // namespace

// Syncs the buffers that hold data of the given inode and stops at the first error, which also
// switches to read-only mode.
int ubifs_sync_wbufs_by_inode(ubifs_info* c, unsigned long inum)
{
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        // The garbage-collection head holds only copies of nodes that exist
        // elsewhere.
        if (i == GCHD)
            continue;
        // A cheap first look that avoids taking io_mutex for buffers without this inode.
        if (!wbuf_has_ino(wbuf, inum))
            continue;
        int err = 0;
        {
            mutex_guard guard(&wbuf->io_mutex);
            // Asked again because the buffer may have been synced while this thread waited for
            // io_mutex.
            if (wbuf_has_ino(wbuf, inum))
                err = ubifs_wbuf_sync_nolock(wbuf);
        }
        if (err) {
            ubifs_ro_mode(c, err);
            return err;
        }
    }
    return 0;
}

// The background thread's half of the timer mechanism: syncs the buffers whose timer has expired.
// Returns 0 at once if no timer has asked for it.
int ubifs_bg_wbufs_sync(ubifs_info* c)
{
    int err = 0;
    if (!c->need_wbuf_sync)
        return 0;
    // Cleared before the buffers are looked at, so that a timer expiring during the loop sets it
    // again and causes another pass.
    c->need_wbuf_sync = 0;
    if (c->ro_error) {
        err = -EROFS;
        goto out_timers;
    }
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        cond_resched();
        // A buffer whose lock is held is being changed anyway.
        if (mutex_is_locked(&wbuf->io_mutex))
            continue;
        {
            mutex_guard guard(&wbuf->io_mutex);
            // Only buffers whose timer has expired are written; the others keep collecting nodes
            // until their own timer runs out.
            if (!wbuf->need_sync)
                continue;
            err = ubifs_wbuf_sync_nolock(wbuf);
        }
        if (err) {
            ubifs_err(c, "cannot sync write-buffer, error %d", err);
            ubifs_ro_mode(c, err);
            goto out_timers;
        }
    }
    return 0;

// Nothing can be written any more, so no timer should wake the thread again. No io_mutex is held
// at this point, which lets the loop take each of them in turn.
out_timers:
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        mutex_guard guard(&wbuf->io_mutex);
        cancel_wbuf_timer_nolock(wbuf);
    }
    return err;
}

const char* dbg_jhead(int jhead)
{
    // The result is a string literal that must not be freed, and an unknown number still gives a
    // printable text instead of null.
    switch (jhead) {
    case GCHD:
        return "0 (GC)";
    case BASEHD:
        return "1 (base)";
    case DATAHD:
        return "2 (data)";
    default:
        return "unknown journal head";
    }
}

}  // namespace orvek
