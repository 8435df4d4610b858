// The mount-time scan: every erase block is read (or taken from its summary),
// classified and filed on a block list; every valid node gets a reference,
// every inode number an inode cache entry, and directory entries are
// collected per parent.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

namespace {

// Fed by every scan and summary read, never reset: the block lists of each
// mount are rotated by it so that writing starts in different places.
constinit u32 gc_random = 0;

u32 min_free(const jffs2_sb_info* c)
{
    u32 min = 2 * sizeof(jffs2_raw_inode);
    return c->wbuf_pagesize > min ? c->wbuf_pagesize : min;
}

// The state of one scan.
struct scan_state {
    jffs2_sb_info* c;
    u8* flashbuf;       // the mapped partition, or the read buffer
    u32 buf_size;
    bool mapped;
    jffs2_summary* s;
    // Whether any block held a cleanmarker, a summary or a node with a
    // valid header: such a medium is a file system, even with nothing valid.
    bool saw_node;
};

int jffs2_fill_scan_buf(jffs2_sb_info* c, u8* buf, u32 ofs, u32 len)
{
    size_t retlen = 0;
    int ret = jffs2_flash_read(c, ofs, len, &retlen, buf);
    if (ret)
        return ret;
    if (retlen < len)
        return -EIO;
    return 0;
}

void file_dirty(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    int ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
    if (ret)
        return;  // the free space then stays free; the block is still filed
    jffs2_scan_dirty_space(c, jeb, jeb->free_size);
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    jeb->dirty_size += jeb->wasted_size;
    jeb->wasted_size = 0;
    if (VERYDIRTY(c, jeb->dirty_size))
        list_add(&jeb->list, &c->very_dirty_list);
    else
        list_add(&jeb->list, &c->dirty_list);
}

u32 word_at(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// Marks `len` bytes dirty, clamped to what the block has left.
int dirty(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 len)
{
    return jffs2_scan_dirty_space(c, jeb, len < jeb->free_size ? len : jeb->free_size);
}

int jffs2_scan_inode_node(jffs2_sb_info* c, jffs2_eraseblock* jeb, const jffs2_raw_inode* ri, u32 ofs,
                          jffs2_summary* s)
{
    u32 ino = je32_to_cpu(ri->ino);
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(ri), sizeof(*ri) - 8);
    if (crc != je32_to_cpu(ri->node_crc)) {
        pr_notice("%s(): CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", __func__, ofs,
                  je32_to_cpu(ri->node_crc), crc);
        return dirty(c, jeb, PAD(je32_to_cpu(ri->totlen)));
    }
    jffs2_inode_cache* ic = jffs2_scan_make_ino_cache(c, ino);
    if (!ic)
        return -ENOMEM;
    jffs2_link_node_ref(c, jeb, ofs | REF_UNCHECKED, PAD(je32_to_cpu(ri->totlen)), ic);
    gc_random += je32_to_cpu(ri->version);
    if (s && !jffs2_sum_is_disabled(s)) {
        // A summary missing a node would lose it at the next mount.
        int err = jffs2_sum_add_inode_mem(s, ri, ofs - jeb->offset);
        if (err)
            return err;
    }
    return 0;
}

int jffs2_scan_dirent_node(jffs2_sb_info* c, jffs2_eraseblock* jeb, const jffs2_raw_dirent* rd, u32 ofs,
                           u32 avail, jffs2_summary* s)
{
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(rd), sizeof(*rd) - 8);
    if (crc != je32_to_cpu(rd->node_crc)) {
        pr_notice("%s(): Node CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", __func__, ofs,
                  je32_to_cpu(rd->node_crc), crc);
        return dirty(c, jeb, PAD(je32_to_cpu(rd->totlen)));
    }
    gc_random += je32_to_cpu(rd->version);

    // The name must lie inside the node and inside what was read of it.
    if (sizeof(*rd) + rd->nsize > je32_to_cpu(rd->totlen) || sizeof(*rd) + rd->nsize > avail)
        return dirty(c, jeb, PAD(je32_to_cpu(rd->totlen)));

    u32 checkedlen = u32(strnlen(reinterpret_cast<const char*>(rd->name), rd->nsize));
    if (checkedlen < rd->nsize)
        pr_err("Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, checkedlen);
    jffs2_full_dirent* fd = jffs2_alloc_full_dirent(int(checkedlen) + 1);
    if (!fd)
        return -ENOMEM;
    memcpy(fd->name, rd->name, checkedlen);
    fd->name[checkedlen] = 0;

    crc = crc32_le(0, reinterpret_cast<const u8*>(fd->name), checkedlen);
    if (crc != je32_to_cpu(rd->name_crc)) {
        pr_notice("%s(): Name CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", __func__, ofs,
                  je32_to_cpu(rd->name_crc), crc);
        jffs2_free_full_dirent(fd);
        return dirty(c, jeb, PAD(je32_to_cpu(rd->totlen)));
    }
    jffs2_inode_cache* ic = jffs2_scan_make_ino_cache(c, je32_to_cpu(rd->pino));
    if (!ic) {
        jffs2_free_full_dirent(fd);
        return -ENOMEM;
    }
    fd->raw = jffs2_link_node_ref(c, jeb, ofs | (rd->ino.v32 ? REF_PRISTINE : REF_NORMAL),
                                  PAD(je32_to_cpu(rd->totlen)), ic);
    fd->next = nullptr;
    fd->version = je32_to_cpu(rd->version);
    fd->ino = je32_to_cpu(rd->ino);
    fd->nhash = full_name_hash(nullptr, fd->name, checkedlen);
    fd->type = rd->type;
    jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
    if (s && !jffs2_sum_is_disabled(s)) {
        // A summary missing a node would lose it at the next mount.
        int err = jffs2_sum_add_dirent_mem(s, rd, ofs - jeb->offset);
        if (err)
            return err;
    }
    return 0;
}

int jffs2_scan_xattr_node(jffs2_sb_info* c, jffs2_eraseblock* jeb, const jffs2_raw_xattr* rx, u32 ofs,
                          jffs2_summary* s)
{
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(rx), sizeof(*rx) - 4);
    if (crc != je32_to_cpu(rx->node_crc)) {
        JFFS2_WARNING("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", ofs, je32_to_cpu(rx->node_crc), crc);
        return dirty(c, jeb, PAD(je32_to_cpu(rx->totlen)));
    }
    u32 xid = je32_to_cpu(rx->xid);
    u32 version = je32_to_cpu(rx->version);
    u32 totlen = PAD(sizeof(*rx) + rx->name_len + 1 + je16_to_cpu(rx->value_len));
    if (totlen != je32_to_cpu(rx->totlen)) {
        JFFS2_WARNING("node length mismatch at %#08x, read=%u, calc=%u\n", ofs, je32_to_cpu(rx->totlen), totlen);
        return dirty(c, jeb, PAD(je32_to_cpu(rx->totlen)));
    }
    jffs2_xattr_datum* xd = jffs2_setup_xattr_datum(c, xid, version);
    if (IS_ERR(xd))
        return int(PTR_ERR(xd));
    if (xd->version > version && xd->node != reinterpret_cast<node_ref*>(xd)) {
        node_ref* raw = jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, totlen, nullptr);
        raw->next_in_ino = xd->node->next_in_ino;
        xd->node->next_in_ino = raw;
    } else {
        xd->version = version;
        xd->xprefix = rx->xprefix;
        xd->name_len = rx->name_len;
        xd->value_len = je16_to_cpu(rx->value_len);
        xd->data_crc = je32_to_cpu(rx->data_crc);
        jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, totlen, reinterpret_cast<jffs2_inode_cache*>(xd));
    }
    if (s && !jffs2_sum_is_disabled(s)) {
        // A summary missing a node would lose it at the next mount.
        int err = jffs2_sum_add_xattr_mem(s, rx, ofs - jeb->offset);
        if (err)
            return err;
    }
    return 0;
}

int jffs2_scan_xref_node(jffs2_sb_info* c, jffs2_eraseblock* jeb, const jffs2_raw_xref* rr, u32 ofs,
                         jffs2_summary* s)
{
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(rr), sizeof(*rr) - 4);
    if (crc != je32_to_cpu(rr->node_crc)) {
        JFFS2_WARNING("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", ofs, je32_to_cpu(rr->node_crc), crc);
        return dirty(c, jeb, PAD(je32_to_cpu(rr->totlen)));
    }
    if (PAD(sizeof(*rr)) != je32_to_cpu(rr->totlen)) {
        JFFS2_WARNING("node length mismatch at %#08x, read=%u, calc=%zd\n", ofs, je32_to_cpu(rr->totlen),
                      static_cast<ssize_t>(PAD(sizeof(*rr))));
        return dirty(c, jeb, PAD(je32_to_cpu(rr->totlen)));
    }
    jffs2_xattr_ref* ref = jffs2_alloc_xattr_ref();
    if (!ref)
        return -ENOMEM;
    ref->ino = je32_to_cpu(rr->ino);
    ref->xid = je32_to_cpu(rr->xid);
    ref->xseqno = je32_to_cpu(rr->xseqno);
    if (ref->xseqno > c->highest_xseqno)
        c->highest_xseqno = ref->xseqno & ~1u;
    ref->next = c->xref_temp;
    c->xref_temp = ref;
    jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(sizeof(*rr)), reinterpret_cast<jffs2_inode_cache*>(ref));
    if (s && !jffs2_sum_is_disabled(s)) {
        // A summary missing a node would lose it at the next mount.
        int err = jffs2_sum_add_xref_mem(s, rr, ofs - jeb->offset);
        if (err)
            return err;
    }
    return 0;
}

// ---- One erase block ------------------------------------------------------------------------------

// A NAND block's out-of-band cleanmarker (flash with one there): BLOCK_BAD
// for a block marked bad, else 0 with *found set, or an error.
int scan_oob_cleanmarker(scan_state& st, jffs2_eraseblock* jeb, bool* found)
{
    jffs2_sb_info* c = st.c;
    *found = false;
    if (!jffs2_cleanmarker_oob(c))
        return 0;
    if (mtd_block_isbad(c->mtd, jeb->offset))
        return BLOCK_BAD;
    int ret = jffs2_check_nand_cleanmarker(c, jeb);
    if (ret < 0)
        return ret;
    *found = ret == 0;
    if (*found)
        st.saw_node = true;
    return 0;
}

// A summary at the block's end describes the block without reading it:
// the block's state from the summary, 0 when there is none to use, or an
// error.
int scan_block_summary(scan_state& st, jffs2_eraseblock* jeb)
{
    jffs2_sb_info* c = st.c;
    const u32 block_end = jeb->offset + c->sector_size;
    u8 tail[8];
    const u8* markerp = tail;
    if (st.mapped) {
        markerp = st.flashbuf + block_end - 8;
    } else {
        int err = jffs2_fill_scan_buf(c, tail, block_end - 8, 8);
        if (err)
            return err;
    }
    jffs2_sum_marker sm;
    memcpy(&sm, markerp, sizeof(sm));
    if (je32_to_cpu(sm.magic) != JFFS2_SUM_MAGIC)
        return 0;
    u32 sumlen = c->sector_size - je32_to_cpu(sm.offset);
    if (sumlen > c->sector_size || sumlen < sizeof(jffs2_sum_marker))
        return 0;
    u8* sumptr;
    u8* sumbuf = nullptr;
    if (st.mapped) {
        sumptr = st.flashbuf + block_end - sumlen;
    } else {
        if (sumlen > st.buf_size) {
            sumbuf = static_cast<u8*>(kmalloc(sumlen, GFP_KERNEL));
            if (!sumbuf)
                return -ENOMEM;
            sumptr = sumbuf;
        } else {
            sumptr = st.flashbuf + st.buf_size - sumlen;
        }
        int err = jffs2_fill_scan_buf(c, sumptr, block_end - sumlen, sumlen);
        if (err) {
            kfree(sumbuf);
            return err;
        }
    }
    int ret = jffs2_sum_scan_sumnode(c, jeb, reinterpret_cast<const jffs2_raw_summary*>(sumptr), sumlen, &gc_random);
    kfree(sumbuf);
    if (ret > 0)
        st.saw_node = true;
    return ret;
}

// The walk over a block's nodes: the window of the block in the buffer
// (all of it when the partition is mapped) and the offset reached.
struct block_walk {
    scan_state& st;
    jffs2_sb_info* c;
    jffs2_eraseblock* jeb;
    u32 block_end;
    u8* buf;
    u32 buf_ofs;
    u32 buf_len;
    u32 ofs;
    u32 prevofs;
    int noise;   // header complaints this block may still print
    int result;  // the block's state, once WALK_CLASSIFIED
};

// What a step of the walk leaves (or a negative error): go on at ofs, the
// rest of the block is free space, or the block's state is known (result).
enum walk_step : int { WALK_ON = 0, WALK_FREE_TAIL = 1, WALK_CLASSIFIED = 2 };

int walk_classified(block_walk& w, int result)
{
    w.result = result;
    return WALK_CLASSIFIED;
}

// The window starting at `at`: the rest of the block, cut to the buffer.
int walk_refill(block_walk& w, u32 at)
{
    u32 len = w.block_end - at;
    if (w.st.mapped) {
        w.buf = w.st.flashbuf + at;
        w.buf_ofs = at;
        w.buf_len = len;
        return 0;
    }
    if (len > w.st.buf_size)
        len = w.st.buf_size;
    w.buf = w.st.flashbuf;
    w.buf_ofs = at;
    w.buf_len = len;
    return jffs2_fill_scan_buf(w.c, w.buf, at, len);
}

// Marks len bytes at the offset dirty and steps over them.
int walk_skip(block_walk& w, u32 len)
{
    int err = dirty(w.c, w.jeb, len);
    if (err)
        return err;
    w.ofs += len;
    return WALK_ON;
}

// A node's length rounded up, or one word for a node of length 0.
u32 padded_or_word(u32 totlen) { return PAD(totlen) ? PAD(totlen) : 4; }

void walk_quieten(block_walk& w)
{
    if (!--w.noise)
        pr_notice("Further such events for this erase block will not be printed\n");
}

// The first window of the block: an end-of-file-system marker, a block
// erased over its first part (empty; with an out-of-band cleanmarker
// checked against the spare area), or leading empty words marked dirty.
int walk_start(block_walk& w, bool cleanmarkerfound)
{
    jffs2_sb_info* c = w.c;
    jffs2_eraseblock* jeb = w.jeb;
    int err = 0;
    w.buf_ofs = jeb->offset;
    w.buf_len = EMPTY_SCAN_SIZE(c->sector_size);
    if (w.st.mapped) {
        w.buf = w.st.flashbuf + jeb->offset;
        w.buf_len = c->sector_size;
    } else {
        w.buf = w.st.flashbuf;
        err = jffs2_fill_scan_buf(c, w.buf, w.buf_ofs, w.buf_len);
        if (err)
            return err;
    }
    static const u8 end_marker[4] = {0xde, 0xad, 0xc0, 0xde};
    if (!memcmp(w.buf, end_marker, 4)) {
        printk("%s(): End of filesystem marker found at 0x%x\n", "jffs2_scan_eraseblock", jeb->offset);
        c->flags |= JFFS2_SB_FLAG_END_MARKER;
        return walk_classified(w, BLOCK_ERASED);
    }
    u32 max_ofs = EMPTY_SCAN_SIZE(c->sector_size);
    u32 ofs = 0;
    while (ofs < max_ofs && word_at(w.buf + ofs) == JFFS2_EMPTY_BITMASK)
        ofs += 4;
    if (ofs == max_ofs) {
        if (!jffs2_cleanmarker_oob(c))
            return walk_classified(w, c->cleanmarker_size ? BLOCK_ERASED : BLOCK_CLEANMARKER);
        int ret = jffs2_check_oob_empty(c, jeb, cleanmarkerfound);
        if (ret < 0)
            return ret;
        if (ret == 0)
            return walk_classified(w, cleanmarkerfound ? BLOCK_CLEANMARKER : BLOCK_ERASED);
        return walk_classified(w, BLOCK_ALLDIRTY);
    }
    if (ofs) {
        err = jffs2_prealloc_raw_node_refs(c, jeb, 1);
        if (!err)
            err = jffs2_scan_dirty_space(c, jeb, ofs);
        if (err)
            return err;
    }
    w.ofs = jeb->offset + ofs;
    w.prevofs = jeb->offset - 1;
    return WALK_ON;
}

// A run of empty words at the offset: it ends at a written word (the run
// is dirty) or at the block's end (free space); a block holding only its
// cleanmarker before the run is a cleanmarker block.
int walk_empty_run(block_walk& w)
{
    jffs2_sb_info* c = w.c;
    jffs2_eraseblock* jeb = w.jeb;
    u32 empty_start = w.ofs;
    u32 inbuf_ofs = w.ofs - w.buf_ofs;
    u32 scan_end = EMPTY_SCAN_SIZE(c->sector_size) / 8;
    for (;;) {
        if (scan_end > w.buf_len)
            scan_end = w.buf_len;
        for (; inbuf_ofs < scan_end; inbuf_ofs += 4, w.ofs += 4) {
            if (word_at(w.buf + inbuf_ofs) != JFFS2_EMPTY_BITMASK) {
                pr_warn("Empty flash at 0x%08x ends at 0x%08x\n", empty_start, w.ofs);
                int err = dirty(c, jeb, w.ofs - empty_start);
                return err ? err : WALK_ON;
            }
        }
        if (w.buf_ofs == jeb->offset && c->cleanmarker_size && jeb->used_size == PAD(c->cleanmarker_size) &&
            !jeb->dirty_size && jeb->last_node && jeb->first_node == jeb->last_node)
            return walk_classified(w, BLOCK_CLEANMARKER);
        if (w.ofs >= w.block_end)
            return WALK_FREE_TAIL;
        int err = walk_refill(w, w.ofs);
        if (err)
            return err;
        inbuf_ofs = 0;
        scan_end = w.buf_len;
    }
}

// A node header: the magic (backwards, dirty, old or other words are
// stepped over as dirty), the header CRC and the length. HEADER_GOOD when
// the header is good, else what stepping over it gave.
constexpr int HEADER_GOOD = 3;

int walk_check_header(block_walk& w, const jffs2_node_header& node)
{
    u32 ofs = w.ofs;
    u16 magic = je16_to_cpu(node.magic);
    if (ofs == w.jeb->offset && magic == KSAMTIB_CIGAM_2SFFJ) {
        pr_warn("Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
        return walk_skip(w, 4);
    }
    if (magic == JFFS2_DIRTY_BITMASK)
        return walk_skip(w, 4);
    if (magic == JFFS2_OLD_MAGIC_BITMASK) {
        pr_warn("Old JFFS2 bitmask found at 0x%08x\n", ofs);
        pr_warn("You cannot use older JFFS2 filesystems with newer kernels\n");
        return walk_skip(w, 4);
    }
    if (magic != JFFS2_MAGIC_BITMASK) {
        if (w.noise) {
            pr_notice("%s(): Magic bitmask 0x%04x not found at 0x%08x: 0x%04x instead\n", "jffs2_scan_eraseblock",
                      JFFS2_MAGIC_BITMASK, ofs, magic);
            walk_quieten(w);
        }
        return walk_skip(w, 4);
    }
    jffs2_node_header crcnode = node;
    crcnode.nodetype = cpu_to_je16(je16_to_cpu(node.nodetype) | JFFS2_NODE_ACCURATE);
    u32 hdr_crc = crc32_le(0, reinterpret_cast<const u8*>(&crcnode), sizeof(crcnode) - 4);
    if (hdr_crc != je32_to_cpu(node.hdr_crc)) {
        if (w.noise) {
            pr_notice("%s(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has invalid CRC 0x%08x (calculated 0x%08x)\n",
                      "jffs2_scan_eraseblock", ofs, magic, je16_to_cpu(node.nodetype), je32_to_cpu(node.totlen),
                      je32_to_cpu(node.hdr_crc), hdr_crc);
            walk_quieten(w);
        }
        return walk_skip(w, 4);
    }
    w.st.saw_node = true;
    u32 totlen = je32_to_cpu(node.totlen);
    if (ofs + totlen > w.block_end || totlen > w.c->sector_size) {
        pr_warn("Node at 0x%08x with length 0x%08x would run over the end of the erase block\n", ofs, totlen);
        pr_warn("Perhaps the file system was created with the wrong erase size?\n");
        return walk_skip(w, 4);
    }
    return HEADER_GOOD;
}

// A cleanmarker counts only as the block's first node and at its size.
int walk_cleanmarker_node(block_walk& w, u32 totlen)
{
    jffs2_sb_info* c = w.c;
    if (totlen != c->cleanmarker_size) {
        pr_notice("CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", w.ofs, totlen,
                  c->cleanmarker_size);
        return walk_skip(w, PAD(sizeof(jffs2_node_header)));
    }
    if (w.jeb->last_node) {
        pr_notice("CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n", w.ofs, w.jeb->offset);
        return walk_skip(w, PAD(sizeof(jffs2_node_header)));
    }
    jffs2_link_node_ref(c, w.jeb, w.ofs | REF_NORMAL, c->cleanmarker_size, nullptr);
    w.ofs += PAD(c->cleanmarker_size);
    return WALK_ON;
}

// A node of a type this file system does not know, by its compatibility
// bits: read-only compatible (the mount becomes read-only), incompatible
// (the mount fails), deletable, or to be copied as it is.
int walk_feature_node(block_walk& w, u16 nodetype, u32 totlen)
{
    jffs2_sb_info* c = w.c;
    switch (nodetype & JFFS2_COMPAT_MASK) {
    case JFFS2_FEATURE_ROCOMPAT:
        pr_notice("Read-only compatible feature node (0x%04x) found at offset 0x%08x\n", nodetype, w.ofs);
        c->flags |= JFFS2_SB_FLAG_RO;
        if (!c->read_only)
            return -EROFS;
        return walk_skip(w, padded_or_word(totlen));
    case JFFS2_FEATURE_INCOMPAT:
        pr_notice("Incompatible feature node (0x%04x) found at offset 0x%08x\n", nodetype, w.ofs);
        return -EINVAL;
    case JFFS2_FEATURE_RWCOMPAT_DELETE:
        return walk_skip(w, padded_or_word(totlen));
    case JFFS2_FEATURE_RWCOMPAT_COPY:
        if (totlen < sizeof(jffs2_node_header) || PAD(totlen) > w.block_end - w.ofs)
            return walk_skip(w, 4);
        jffs2_link_node_ref(c, w.jeb, w.ofs | REF_PRISTINE, PAD(totlen), nullptr);
        if (w.st.s)
            jffs2_sum_disable_collecting(w.st.s);
        w.ofs += PAD(totlen);
        return WALK_ON;
    default:
        return WALK_ON;
    }
}

// The bytes of a known node type that must be in the window: the fixed
// part, or a directory entry whole (0 for other types).
u32 node_bytes_needed(u16 nodetype, u32 totlen)
{
    switch (nodetype) {
    case JFFS2_NODETYPE_INODE: return sizeof(jffs2_raw_inode);
    case JFFS2_NODETYPE_DIRENT: return totlen;
    case JFFS2_NODETYPE_XATTR: return sizeof(jffs2_raw_xattr);
    case JFFS2_NODETYPE_XREF: return sizeof(jffs2_raw_xref);
    default: return 0;
    }
}

// A node whose header is good, by its type.
int walk_typed_node(block_walk& w, u16 nodetype, u32 totlen)
{
    jffs2_sb_info* c = w.c;
    jffs2_summary* s = w.st.s;
    if (u32 need = node_bytes_needed(nodetype, totlen)) {
        u32 fixed = nodetype == JFFS2_NODETYPE_DIRENT ? sizeof(jffs2_raw_dirent) : need;
        if (totlen < fixed)
            return walk_skip(w, 4);
        if (w.buf_ofs + w.buf_len < w.ofs + need) {
            int err = walk_refill(w, w.ofs);
            if (err)
                return err;
        }
    }
    const u8* nodep = w.buf + (w.ofs - w.buf_ofs);
    int err = 0;
    switch (nodetype) {
    case JFFS2_NODETYPE_INODE: {
        jffs2_raw_inode ri;
        memcpy(&ri, nodep, sizeof(ri));
        err = jffs2_scan_inode_node(c, w.jeb, &ri, w.ofs, s);
        break;
    }
    case JFFS2_NODETYPE_DIRENT: {
        u8 dbuf[sizeof(jffs2_raw_dirent) + 256];
        u32 avail = w.buf_ofs + w.buf_len - w.ofs;
        u32 take = avail < sizeof(dbuf) ? avail : u32(sizeof(dbuf));
        memcpy(dbuf, nodep, take);
        err = jffs2_scan_dirent_node(c, w.jeb, reinterpret_cast<jffs2_raw_dirent*>(dbuf), w.ofs, take, s);
        break;
    }
    case JFFS2_NODETYPE_XATTR: {
        jffs2_raw_xattr rx;
        memcpy(&rx, nodep, sizeof(rx));
        err = jffs2_scan_xattr_node(c, w.jeb, &rx, w.ofs, s);
        break;
    }
    case JFFS2_NODETYPE_XREF: {
        jffs2_raw_xref rr;
        memcpy(&rr, nodep, sizeof(rr));
        err = jffs2_scan_xref_node(c, w.jeb, &rr, w.ofs, s);
        break;
    }
    case JFFS2_NODETYPE_CLEANMARKER:
        return walk_cleanmarker_node(w, totlen);
    case JFFS2_NODETYPE_PADDING:
        if (s && !jffs2_sum_is_disabled(s))
            jffs2_sum_add_padding_mem(s, totlen);
        return walk_skip(w, padded_or_word(totlen));
    default:
        return walk_feature_node(w, nodetype, totlen);
    }
    if (err)
        return err;
    w.ofs += PAD(totlen);
    return WALK_ON;
}

// One position of the walk: an unaligned or repeated offset, a tail too
// short for a header, a run of empty words, or a node.
int walk_one(block_walk& w)
{
    int err = jffs2_prealloc_raw_node_refs(w.c, w.jeb, 2);
    if (err)
        return err;
    cond_resched();
    if (w.ofs & 3) {
        pr_warn("Eep. ofs 0x%08x not word-aligned!\n", w.ofs);
        w.ofs = PAD(w.ofs);
        return WALK_ON;
    }
    if (w.ofs == w.prevofs) {
        pr_warn("ofs 0x%08x has already been seen. Skipping\n", w.ofs);
        return walk_skip(w, 4);
    }
    w.prevofs = w.ofs;
    if (w.block_end - w.ofs < sizeof(jffs2_node_header)) {
        err = dirty(w.c, w.jeb, w.block_end - w.ofs);
        return err ? err : WALK_FREE_TAIL;
    }
    if (w.buf_ofs + w.buf_len < w.ofs + sizeof(jffs2_node_header) || w.ofs < w.buf_ofs) {
        err = walk_refill(w, w.ofs);
        if (err)
            return err;
    }
    const u8* nodep = w.buf + (w.ofs - w.buf_ofs);
    if (word_at(nodep) == JFFS2_EMPTY_BITMASK)
        return walk_empty_run(w);
    jffs2_node_header node;
    memcpy(&node, nodep, sizeof(node));
    int header = walk_check_header(w, node);
    if (header != HEADER_GOOD)
        return header;
    u32 totlen = je32_to_cpu(node.totlen);
    u16 nodetype = je16_to_cpu(node.nodetype);
    if (!(nodetype & JFFS2_NODE_ACCURATE))
        return walk_skip(w, padded_or_word(totlen));
    return walk_typed_node(w, nodetype, totlen);
}

// The block walked to its end: the summary collected for it is dropped
// when it would not fit, the wasted space counts as dirty again, and the
// block is classified by what it holds.
int finish_block(jffs2_sb_info* c, jffs2_summary* s, jffs2_eraseblock* jeb)
{
    if (s && !jffs2_sum_is_disabled(s) && PAD(s->sum_size + JFFS2_SUMMARY_FRAME_SIZE) > jeb->free_size)
        jffs2_sum_disable_collecting(s);
    jeb->dirty_size += jeb->wasted_size;
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    jeb->wasted_size = 0;
    return jffs2_scan_classify_jeb(c, jeb);
}

// A block's state: from its summary when it has one, else from a walk
// over its nodes.
int jffs2_scan_eraseblock(scan_state& st, jffs2_eraseblock* jeb)
{
    jffs2_sb_info* c = st.c;
    bool cleanmarkerfound = false;
    int ret = scan_oob_cleanmarker(st, jeb, &cleanmarkerfound);
    if (!ret)
        ret = scan_block_summary(st, jeb);
    if (ret)
        return ret;
    block_walk w{.st = st,
                 .c = c,
                 .jeb = jeb,
                 .block_end = jeb->offset + c->sector_size,
                 .buf = nullptr,
                 .buf_ofs = 0,
                 .buf_len = 0,
                 .ofs = 0,
                 .prevofs = 0,
                 .noise = 10,
                 .result = 0};
    int step = walk_start(w, cleanmarkerfound);
    while (step == WALK_ON && w.ofs < w.block_end)
        step = walk_one(w);
    if (step < 0)
        return step;
    if (step == WALK_CLASSIFIED)
        return w.result;
    return finish_block(c, st.s, jeb);
}

}  // namespace

int jffs2_scan_classify_jeb(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    if (jeb->used_size + jeb->unchecked_size == PAD(c->cleanmarker_size) && !jeb->dirty_size &&
        (!jeb->first_node || !jeb->last_node || jeb->first_node == jeb->last_node))
        return BLOCK_CLEANMARKER;
    if (c->sector_size - jeb->used_size - jeb->unchecked_size <= JFFS2_DIRTY_THRESHOLD) {
        c->dirty_size -= jeb->dirty_size;
        c->wasted_size += jeb->dirty_size;
        jeb->wasted_size += jeb->dirty_size;
        jeb->dirty_size = 0;
        return BLOCK_CLEAN;
    }
    if (jeb->used_size || jeb->unchecked_size)
        return BLOCK_PARTDIRTY;
    return BLOCK_ALLDIRTY;
}

jffs2_inode_cache* jffs2_scan_make_ino_cache(jffs2_sb_info* c, u32 ino)
{
    jffs2_inode_cache* ic = jffs2_get_ino_cache(c, ino);
    if (ic)
        return ic;
    if (ino > c->highest_ino)
        c->highest_ino = ino;
    ic = jffs2_alloc_inode_cache();
    if (!ic) {
        pr_notice("%s(): allocation of inode cache failed\n", __func__);
        return nullptr;
    }
    memset(ic, 0, sizeof(*ic));
    ic->ino = ino;
    ic->nodes = reinterpret_cast<node_ref*>(ic);
    jffs2_add_ino_cache(c, ic);
    if (ino == 1)
        ic->pino_nlink = 1;
    return ic;
}

int jffs2_scan_medium(jffs2_sb_info* c)
{
    scan_state st{};
    st.c = c;
    size_t pointlen = 0;
    void* virt = nullptr;
    int ret = mtd_point(c->mtd, 0, c->mtd->size, &pointlen, &virt, nullptr);
    if (!ret && pointlen < c->mtd->size) {
        mtd_unpoint(c->mtd, 0, pointlen);
        ret = -EIO;
    }
    if (!ret) {
        st.flashbuf = static_cast<u8*>(virt);
        st.mapped = true;
        st.buf_size = c->flash_size;
    } else {
        size_t try_size = mtd_type_is_nand(c->mtd) ? c->sector_size : 4096;
        st.flashbuf = static_cast<u8*>(mtd_kmalloc_up_to(c->mtd, &try_size));
        if (!st.flashbuf)
            return -ENOMEM;
        st.buf_size = u32(try_size);
    }

    st.s = static_cast<jffs2_summary*>(kzalloc(sizeof(jffs2_summary), GFP_KERNEL));
    if (!st.s) {
        JFFS2_WARNING("Can't allocate memory for summary\n");
        ret = -ENOMEM;
        goto out_buf;
    }

    {
        u32 empty_blocks = 0, bad_blocks = 0;
        ret = 0;
        for (u32 i = 0; i < c->nr_blocks; i++) {
            jffs2_eraseblock* jeb = &c->blocks[i];
            cond_resched();
            jffs2_sum_reset_collected(st.s);
            if (c->flags & JFFS2_SB_FLAG_END_MARKER)
                ret = mtd_block_isbad(c->mtd, jeb->offset) > 0 ? BLOCK_BAD : BLOCK_ERASED;
            else
                ret = jffs2_scan_eraseblock(st, jeb);
            if (ret < 0)
                goto out;
            __jffs2_dbg_acct_sanity_check_nolock(c, jeb);

            switch (ret) {
            case BLOCK_ERASED:
                empty_blocks++;
                list_add(&jeb->list, &c->erase_pending_list);
                c->nr_erasing_blocks++;
                break;
            case BLOCK_CLEANMARKER:
                if (!jeb->dirty_size) {
                    list_add(&jeb->list, &c->free_list);
                    c->nr_free_blocks++;
                } else {
                    list_add(&jeb->list, &c->erase_pending_list);
                    c->nr_erasing_blocks++;
                }
                break;
            case BLOCK_CLEAN:
                list_add(&jeb->list, &c->clean_list);
                break;
            case BLOCK_PARTDIRTY:
                if (jeb->free_size > min_free(c) && (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
                    if (c->nextblock) {
                        ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
                        if (ret)
                            goto out;
                        file_dirty(c, c->nextblock);
                        jffs2_sum_reset_collected(c->summary);
                    }
                    c->nextblock = jeb;
                    jffs2_sum_move_collected(c, st.s);
                } else {
                    ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
                    if (ret)
                        goto out;
                    file_dirty(c, jeb);
                }
                break;
            case BLOCK_ALLDIRTY:
                list_add(&jeb->list, &c->erase_pending_list);
                c->nr_erasing_blocks++;
                break;
            case BLOCK_BAD:
                list_add(&jeb->list, &c->bad_list);
                c->bad_size += c->sector_size;
                c->free_size -= c->sector_size;
                bad_blocks++;
                break;
            default:
                pr_warn("%s(): unknown block state\n", __func__);
                BUG();
            }
        }
        ret = 0;

        jffs2_eraseblock* nb = c->nextblock;
        if (nb && nb->dirty_size) {
            nb->wasted_size += nb->dirty_size;
            c->wasted_size += nb->dirty_size;
            c->dirty_size -= nb->dirty_size;
            nb->dirty_size = 0;
        }
        if (nb && jffs2_is_writebuffered(c) && c->wbuf_pagesize && nb->free_size % c->wbuf_pagesize) {
            u32 skip = nb->free_size % c->wbuf_pagesize;
            ret = jffs2_prealloc_raw_node_refs(c, nb, 1);
            if (ret)
                goto out;
            jffs2_scan_dirty_space(c, nb, skip);
        }

        if (c->nr_erasing_blocks) {
            // Blocks that once held nodes are kept for the eraser: the
            // refusal is for media that never were this file system.
            if (!c->used_size && !c->unchecked_size && !st.saw_node &&
                ((c->nr_free_blocks + empty_blocks + bad_blocks) != c->nr_blocks || bad_blocks == c->nr_blocks)) {
                pr_notice("Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
                pr_notice("empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", empty_blocks, bad_blocks,
                          c->nr_blocks);
                ret = -EIO;
                goto out;
            }
            jffs2_garbage_collect_trigger(c);
        }
    }

out:
    jffs2_sum_reset_collected(st.s);
    kfree(st.s);
out_buf:
    if (st.mapped)
        mtd_unpoint(c->mtd, 0, c->mtd->size);
    else
        kfree(st.flashbuf);
    return ret;
}

namespace {

void rotate_list(list_head* head, u32 count)
{
    if (list_empty(head))
        return;
    list_head* n = head->next;
    list_del(head);
    while (count--)
        n = n->next;
    list_add(head, n);
}

}  // namespace

void jffs2_rotate_lists(jffs2_sb_info* c)
{
    u32 x;
    u32 rotateby;
    list_head* lists[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list};
    for (list_head* l : lists) {
        x = u32(list_count_nodes(l));
        if (x) {
            rotateby = gc_random % x;
            rotate_list(l, rotateby);
        }
    }
    if (c->nr_erasing_blocks) {
        rotateby = gc_random % c->nr_erasing_blocks;
        rotate_list(&c->erase_pending_list, rotateby);
    }
    if (c->nr_free_blocks) {
        rotateby = gc_random % c->nr_free_blocks;
        rotate_list(&c->free_list, rotateby);
    }
}

}  // namespace orvek
