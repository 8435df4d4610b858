// Erase-block summaries: the collector that records each node written to the
// block being filled, the writer that puts the records at the block's end
// before it is closed, and the reader that rebuilds a block from them at
// mount.
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

// One collected record: its on-flash bytes, offsets relative to the block.
struct jffs2_sum_mem {
    // Records stay in the order they were handed in. The writer copies the list front to back, and
    // the reader refuses a node below the block's used end, so nodes must be collected in
    // ascending offset order.
    jffs2_sum_mem* next;
    // Length of rec alone, without this header. It is what the record adds to sum_size and what
    // the writer copies out.
    u32 size;
    // The four record layouts built below start with the node type, so rec_type can read it before
    // the layout is known.
    u8 rec[];
};

namespace {

u16 rec_type(const jffs2_sum_mem* m)
{
    return je16_to_cpu(reinterpret_cast<const jffs2_sum_unknown_rec*>(m->rec)->nodetype);
}

// Empties the list but leaves sum_size, sum_num and sum_padded untouched; each caller has to set
// them to match.
void free_records(jffs2_summary* s)
{
    while (s->sum_list_head) {
        jffs2_sum_mem* next = s->sum_list_head->next;
        kfree(s->sum_list_head);
        s->sum_list_head = next;
    }
    // The tail has to go with the head: jffs2_sum_add_mem writes through a non-null tail, which
    // would now point at freed memory.
    s->sum_list_tail = nullptr;
}

// Returns null when memory runs out. The bytes of rec are not initialised, so the caller must fill
// them before jffs2_sum_add_mem reads the type.
jffs2_sum_mem* new_record(u32 size)
{
    auto* m = static_cast<jffs2_sum_mem*>(kmalloc(sizeof(jffs2_sum_mem) + size, GFP_KERNEL));
    if (m) {
        m->next = nullptr;
        m->size = size;
    }
    return m;
}

// Takes ownership of item in either case: it joins the list or, if its type is not one of the
// four, is freed. A refused type gives 1 rather than a negative error, so callers can tell it from
// a failed allocation.
int jffs2_sum_add_mem(jffs2_summary* s, jffs2_sum_mem* item)
{
    switch (rec_type(item)) {
    case JFFS2_NODETYPE_INODE:
    case JFFS2_NODETYPE_DIRENT:
    case JFFS2_NODETYPE_XATTR:
    case JFFS2_NODETYPE_XREF:
        break;
    default:
        JFFS2_WARNING("UNKNOWN node type %u\n", rec_type(item));
        kfree(item);
        return 1;
    }
    if (!s->sum_list_head)
        s->sum_list_head = item;
    if (s->sum_list_tail)
        s->sum_list_tail->next = item;
    s->sum_list_tail = item;
    // Counts record bytes only; the node head and the marker are added when the summary is
    // written.
    s->sum_size += item->size;
    s->sum_num++;
    return 0;
}

}  // namespace

// On failure c->summary is left null, which jffs2_sum_exit accepts. On success the zeroed
// structure is an empty list with zero counters.
int jffs2_sum_init(jffs2_sb_info* c)
{
    // The buffer holds the data part of one summary: records, filler and marker. A 16384-byte
    // sector gets 16384 bytes, a 131072-byte one gets 65536, the same bound the writer tests
    // against.
    u32 sum_size = c->sector_size < 65536 ? c->sector_size : 65536;
    c->summary = static_cast<jffs2_summary*>(kzalloc(sizeof(jffs2_summary), GFP_KERNEL));
    if (!c->summary) {
        JFFS2_WARNING("Can't allocate memory for summary information!\n");
        return -ENOMEM;
    }
    c->summary->sum_buf = static_cast<u8*>(kmalloc(sum_size, GFP_KERNEL));
    if (!c->summary->sum_buf) {
        JFFS2_WARNING("Can't allocate buffer for writing out summary information!\n");
        kfree(c->summary);
        c->summary = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// Does nothing when there is no summary, so a second call, or one after a failed jffs2_sum_init,
// is harmless.
void jffs2_sum_exit(jffs2_sb_info* c)
{
    if (!c->summary)
        return;
    // Used here to free the records, which are reachable only through the structure freed below.
    jffs2_sum_disable_collecting(c->summary);
    kfree(c->summary->sum_buf);
    kfree(c->summary);
    c->summary = nullptr;
}

// Makes the summary ready for a new block. Because sum_size returns to 0, this also ends the
// disabled state.
void jffs2_sum_reset_collected(jffs2_summary* s)
{
    free_records(s);
    s->sum_size = 0;
    s->sum_num = 0;
    s->sum_padded = 0;
}

// Drops what was collected and marks the block as one without a summary. The state lasts until
// jffs2_sum_reset_collected runs or jffs2_sum_move_collected overwrites sum_size.
void jffs2_sum_disable_collecting(jffs2_summary* s)
{
    free_records(s);
    s->sum_num = 0;
    s->sum_padded = 0;
    s->sum_size = JFFS2_SUMMARY_NOSUM_SIZE;
}

// The disabled state has no flag of its own; it is a reserved value of sum_size, so nothing may be
// added to sum_size while it holds.
bool jffs2_sum_is_disabled(const jffs2_summary* s) { return s->sum_size == JFFS2_SUMMARY_NOSUM_SIZE; }

// Hands the records of s over to c->summary. A disabled state moves along too, since sum_size is
// copied as it is.
void jffs2_sum_move_collected(jffs2_sb_info* c, jffs2_summary* s)
{
    // Comes first, as the old records could no longer be reached once the head is overwritten.
    free_records(c->summary);
    c->summary->sum_size = s->sum_size;
    c->summary->sum_num = s->sum_num;
    c->summary->sum_padded = s->sum_padded;
    c->summary->sum_list_head = s->sum_list_head;
    c->summary->sum_list_tail = s->sum_list_tail;
    // The records now belong to c->summary; leaving them on s as well would free them twice.
    s->sum_list_head = s->sum_list_tail = nullptr;
}

// Padding gets no record of its own, only a running total that ends up in the summary head.
int jffs2_sum_add_padding_mem(jffs2_summary* s, u32 size)
{
    s->sum_padded += size;
    return 0;
}

// Neither this function nor its siblings test for a disabled summary, so the caller must. Adding a
// record would change the reserved sum_size value, and jffs2_sum_is_disabled would stop being
// true.
int jffs2_sum_add_inode_mem(jffs2_summary* s, const jffs2_raw_inode* ri, u32 ofs)
{
    jffs2_sum_mem* m = new_record(JFFS2_SUMMARY_INODE_SIZE);
    if (!m)
        return -ENOMEM;
    // The node's fields are already in on-flash byte order and are copied unchanged; only ofs,
    // relative to the block, is a CPU value and needs converting.
    jffs2_sum_inode_rec r{ri->nodetype, ri->ino, ri->version, cpu_to_je32(ofs), ri->totlen};
    memcpy(m->rec, &r, sizeof(r));
    return jffs2_sum_add_mem(s, m);
}

// The name must follow the raw node directly in memory, because it is read through rd->name.
// jffs2_sum_add_kvec builds the record itself for names held in a separate vector.
int jffs2_sum_add_dirent_mem(jffs2_summary* s, const jffs2_raw_dirent* rd, u32 ofs)
{
    jffs2_sum_mem* m = new_record(JFFS2_SUMMARY_DIRENT_SIZE(rd->nsize));
    if (!m)
        return -ENOMEM;
    jffs2_sum_dirent_rec r{rd->nodetype, rd->totlen, cpu_to_je32(ofs), rd->pino, rd->version, rd->ino,
                             rd->nsize,    rd->type};
    memcpy(m->rec, &r, sizeof(r));
    // The name is stored without a terminator; nsize in the record gives its length.
    memcpy(m->rec + sizeof(r), rd->name, rd->nsize);
    return jffs2_sum_add_mem(s, m);
}

int jffs2_sum_add_xattr_mem(jffs2_summary* s, const jffs2_raw_xattr* rx, u32 ofs)
{
    jffs2_sum_mem* m = new_record(JFFS2_SUMMARY_XATTR_SIZE);
    if (!m)
        return -ENOMEM;
    jffs2_sum_xattr_rec r{rx->nodetype, rx->xid, rx->version, cpu_to_je32(ofs), rx->totlen};
    memcpy(m->rec, &r, sizeof(r));
    return jffs2_sum_add_mem(s, m);
}

int jffs2_sum_add_xref_mem(jffs2_summary* s, const jffs2_raw_xref* rr, u32 ofs)
{
    jffs2_sum_mem* m = new_record(JFFS2_SUMMARY_XREF_SIZE);
    if (!m)
        return -ENOMEM;
    // No length is stored, as an xref node has a fixed size that the reader takes from
    // jffs2_raw_xref.
    jffs2_sum_xref_rec r{rr->nodetype, cpu_to_je32(ofs)};
    memcpy(m->rec, &r, sizeof(r));
    return jffs2_sum_add_mem(s, m);
}

// Records the node held in invecs, where ofs is its absolute flash offset and invecs[0] must
// contain its whole fixed part. Returns 0 when collection is disabled, and a negative value only
// when memory runs out.
int jffs2_sum_add_kvec(jffs2_sb_info* c, const kvec* invecs, unsigned long count, u32 ofs)
{
    jffs2_summary* s = c->summary;
    if (jffs2_sum_is_disabled(s))
        return 0;
    auto* node = static_cast<const jffs2_node_header*>(invecs[0].iov_base);
    // Turns the flash offset into one within the block. With 0x10000-byte sectors, ofs 0x21040
    // lies in block 2, and with that block at 0x20000 bofs is 0x1040.
    u32 bofs = ofs - c->blocks[ofs / c->sector_size].offset;
    int ret = 0;
    switch (je16_to_cpu(node->nodetype)) {
    case JFFS2_NODETYPE_INODE:
        ret = jffs2_sum_add_inode_mem(s, static_cast<const jffs2_raw_inode*>(invecs[0].iov_base), bofs);
        break;
    case JFFS2_NODETYPE_DIRENT: {
        auto* rd = static_cast<const jffs2_raw_dirent*>(invecs[0].iov_base);
        // A dirent arrives either as one vector, with the name right behind the fixed part, or as
        // two, with the name in the second. Any other count is a caller's error.
        const u8* name;
        if (count == 1)
            name = static_cast<const u8*>(invecs[0].iov_base) + sizeof(jffs2_raw_dirent);
        else if (count == 2)
            name = static_cast<const u8*>(invecs[1].iov_base);
        else
            BUG();
        jffs2_sum_mem* m = new_record(JFFS2_SUMMARY_DIRENT_SIZE(rd->nsize));
        if (!m) {
            ret = -ENOMEM;
            break;
        }
        jffs2_sum_dirent_rec r{rd->nodetype, rd->totlen, cpu_to_je32(bofs), rd->pino, rd->version, rd->ino,
                                 rd->nsize,    rd->type};
        memcpy(m->rec, &r, sizeof(r));
        memcpy(m->rec + sizeof(r), name, rd->nsize);
        ret = jffs2_sum_add_mem(s, m);
        break;
    }
    case JFFS2_NODETYPE_XATTR:
        ret = jffs2_sum_add_xattr_mem(s, static_cast<const jffs2_raw_xattr*>(invecs[0].iov_base), bofs);
        break;
    case JFFS2_NODETYPE_XREF:
        ret = jffs2_sum_add_xref_mem(s, static_cast<const jffs2_raw_xref*>(invecs[0].iov_base), bofs);
        break;
    case JFFS2_NODETYPE_PADDING:
        s->sum_padded += je32_to_cpu(node->totlen);
        break;
    // Neither needs a record: the writer stores the cleanmarker's size in the summary head, and a
    // summary does not describe itself.
    case JFFS2_NODETYPE_CLEANMARKER:
    case JFFS2_NODETYPE_SUMMARY:
        break;
    default:
        BUG();
    }
    if (ret == -ENOMEM)
        JFFS2_WARNING("MEMORY ALLOCATION ERROR!\n");
    // The 1 returned for a refused record type is not an error to the caller, so it becomes 0.
    return ret < 0 ? ret : 0;
}

// ---- writing ----------------------------------------------------------------

int jffs2_sum_write_sumnode(jffs2_sb_info* c)
{
    // Fills the rest of c->nextblock with its summary node. Every return gives 0: a block that
    // ends up without a summary is not an error for the caller.
    jffs2_summary* s = c->summary;
    jffs2_eraseblock* jeb = c->nextblock;
    // The caller must not close a block this way before at least one record has been collected.
    if (!s->sum_num || !s->sum_list_head) {
        JFFS2_WARNING("Empty summary info!!!\n");
        BUG();
    }
    // One reference, for the summary node itself, which is added after the write.
    if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
        return 0;

    // The summary is stretched to take all the free space left. With 1000 bytes of records, an
    // 8-byte marker, a 32-byte head and 4096 bytes free, datasize starts at 1008 and infosize at
    // 1040; padsize is 3056, which makes infosize 4096 and datasize 4064.
    int datasize = int(s->sum_size + sizeof(jffs2_sum_marker));
    int infosize = int(sizeof(jffs2_raw_summary)) + datasize;
    int padsize = int(jeb->free_size) - infosize;
    infosize += padsize;
    datasize += padsize;

    // By now datasize includes padsize, so the filler counts in both terms: the figures above give
    // 3056 + 4064 = 7120, which passes.
    if (u32(padsize) + u32(datasize) > 65536) {
        jffs2_sum_disable_collecting(s);
        JFFS2_WARNING("Summary too big (%d data, %d pad) in eraseblock at %08x\n", datasize, padsize, jeb->offset);
        return 0;
    }
    // The free space cannot hold head, records and marker. The records are dropped and the block
    // goes without a summary.
    if (padsize < 0) {
        jffs2_sum_disable_collecting(s);
        JFFS2_WARNING("Not enough space for summary, padsize = %d\n", padsize);
        return 0;
    }

    u8* wpage = s->sum_buf;
    // 0xff is the erased state of flash, so the filler between the records and the marker leaves
    // those cells as they are.
    memset(wpage, 0xff, size_t(datasize));
    u32 at = 0;
    while (s->sum_list_head) {
        jffs2_sum_mem* m = s->sum_list_head;
        u16 type = rec_type(m);
        if (type != JFFS2_NODETYPE_INODE && type != JFFS2_NODETYPE_DIRENT && type != JFFS2_NODETYPE_XATTR &&
            type != JFFS2_NODETYPE_XREF) {
            if ((type & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_RWCOMPAT_COPY) {
                jffs2_sum_disable_collecting(s);
                return 0;
            }
            BUG();
        }
        // Records are packed back to back with no alignment; the reader steps through them by the
        // size of each type.
        memcpy(wpage + at, m->rec, m->size);
        at += m->size;
        s->sum_list_head = m->next;
        kfree(m);
    }
    s->sum_list_tail = nullptr;
    // Both totals go into the head below but are cleared by the reset, so they are saved first.
    u32 sum_num = s->sum_num;
    u32 padded = s->sum_padded;
    jffs2_sum_reset_collected(s);

    // The marker takes the last bytes of the block, a fixed place whatever the summary's size, and
    // says where the summary starts. With 65536-byte sectors and 4096 bytes free that is 61440.
    jffs2_sum_marker marker{cpu_to_je32(c->sector_size - jeb->free_size), cpu_to_je32(JFFS2_SUM_MAGIC)};
    memcpy(wpage + datasize - sizeof(marker), &marker, sizeof(marker));

    jffs2_raw_summary isum{};
    isum.magic = cpu_to_je16(JFFS2_MAGIC_BITMASK);
    isum.nodetype = cpu_to_je16(JFFS2_NODETYPE_SUMMARY);
    isum.totlen = cpu_to_je32(u32(infosize));
    // Covers the common header except its own last four bytes, so magic, nodetype and totlen must
    // be set before it.
    isum.hdr_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(&isum), sizeof(jffs2_node_header) - 4));
    isum.sum_num = cpu_to_je32(sum_num);
    isum.cln_mkr = cpu_to_je32(c->cleanmarker_size);
    isum.padded = cpu_to_je32(padded);
    // Covers the records, the filler and the marker, so it can only be computed once the marker is
    // in the buffer.
    isum.sum_crc = cpu_to_je32(crc32_le(0, wpage, size_t(datasize)));
    // Leaves out the last 8 bytes of the head. jffs2_sum_scan_sumnode computes it over the same
    // range, so the two must change together.
    isum.node_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(&isum), sizeof(isum) - 8));

    kvec vecs[2] = {{&isum, sizeof(isum)}, {wpage, size_t(datasize)}};
    // The free space starts right behind the last node, and that is where the summary goes.
    u32 sum_ofs = jeb->offset + c->sector_size - jeb->free_size;
    size_t retlen = 0;
    // The summary itself is not recorded: collection is off while it is written.
    jffs2_sum_disable_collecting(s);
    int ret = jffs2_flash_writev(c, vecs, 2, sum_ofs, &retlen, 0);
    if (ret || retlen != size_t(infosize)) {
        JFFS2_WARNING("Write of %u bytes at 0x%08x failed. returned %d, retlen %zd\n", infosize, sum_ofs, ret,
                      retlen);
        // Some bytes reached the flash, so the space cannot be written again. All of it is
        // accounted as one obsolete node, and collection stays disabled.
        if (retlen)
            jffs2_add_physical_node_ref(c, sum_ofs | REF_OBSOLETE, u32(infosize), nullptr);
        return 0;
    }
    // Only a complete write turns collection back on, with an empty list for the next block.
    jffs2_sum_reset_collected(s);
    jffs2_add_physical_node_ref(c, sum_ofs | REF_NORMAL, u32(infosize), nullptr);
    return 0;
}

// ---- reading ------------------------------------------------------------------

namespace {

// Marks the gap before a node at `ofs` (relative to the block) dirty.
int sum_gap(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 ofs)
{
    // Nodes are linked front to back, so this is where the next one is expected. With 60000 of
    // 65536 bytes free it is 5536, and a node at 5600 makes the 64 bytes between them dirty.
    u32 used_end = c->sector_size - jeb->free_size;
    if (ofs > used_end)
        return jffs2_scan_dirty_space(c, jeb, ofs - used_end);
    return 0;
}

// Gives the block back its state from before the summary was read.
void sum_undo_block(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    // The totals of the mount are corrected first, while the block's own counters still tell how
    // much it contributed.
    c->used_size -= jeb->used_size;
    c->dirty_size -= jeb->dirty_size;
    c->wasted_size -= jeb->wasted_size;
    c->unchecked_size -= jeb->unchecked_size;
    c->free_size += c->sector_size - jeb->free_size;
    jeb->used_size = jeb->dirty_size = jeb->wasted_size = jeb->unchecked_size = 0;
    jeb->free_size = c->sector_size;
}

// Returns 0 when a record does not fit: the block is then scanned in full.
bool sum_rec_fits(const u8* p, const u8* end, u32 size) { return p + size <= end; }

bool in_block(const jffs2_sb_info* c, const jffs2_eraseblock* jeb, const node_ref* ref)
{
    return ref_offset(ref) >= jeb->offset && ref_offset(ref) < jeb->offset + c->sector_size;
}

// Takes the block's references off the chains of their owners, before the
// block's references are freed.
void unlink_chain(const jffs2_sb_info* c, const jffs2_eraseblock* jeb, node_ref** rp, const void* owner)
{
    // A chain ends at its owner's own address rather than at null, which is why the owner is
    // passed in for comparison.
    while (*rp && *rp != owner) {
        if (in_block(c, jeb, *rp)) {
            // Off the chain: the eraser's walk must not follow it.
            node_ref* r = *rp;
            *rp = r->next_in_ino;
            r->next_in_ino = nullptr;
        } else
            rp = &(*rp)->next_in_ino;
    }
}

void jffs2_sum_unlink_block_owners(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    // The records may have attached nodes to owners that nodes in other blocks share, so all
    // owners are walked and only what lies in this block is removed.
    for (int i = 0; i < c->inocache_hashsize; i++) {
        for (jffs2_inode_cache* ic = c->inocache_list[i]; ic; ic = ic->next) {
            jffs2_full_dirent** fdp = &ic->scan_dents;
            while (*fdp) {
                jffs2_full_dirent* fd = *fdp;
                // Finds the entry's block through its reference, which therefore must not have
                // been freed yet.
                if (in_block(c, jeb, fd->raw)) {
                    *fdp = fd->next;
                    jffs2_free_full_dirent(fd);
                } else {
                    fdp = &fd->next;
                }
            }
            unlink_chain(c, jeb, &ic->nodes, ic);
        }
    }
    for (int i = 0; i < XATTRINDEX_HASHSIZE; i++) {
        jffs2_xattr_datum* xd;
        // The datum itself stays in the index; it only loses its nodes in this block.
        list_for_each_entry(xd, &c->xattrindex[i], xindex) unlink_chain(c, jeb, &xd->node, xd);
    }
    jffs2_xattr_ref** xp = &c->xref_temp;
    while (*xp) {
        jffs2_xattr_ref* ref = *xp;
        // A node pointer that leads back to the ref itself means it has no node, and there is no
        // flash offset to compare.
        if (ref->node != reinterpret_cast<node_ref*>(ref) && in_block(c, jeb, ref->node)) {
            *xp = ref->next;
            jffs2_free_xattr_ref(ref);
        } else {
            xp = &ref->next;
        }
    }
}

}  // namespace

namespace {

// Reads the records into the block. 0 asks for a full scan; negative is an
// error; 1 means the records were all taken.
int jffs2_sum_process_sum_data(jffs2_sb_info* c, jffs2_eraseblock* jeb, const jffs2_raw_summary* summary,
                               u32 sumsize, u32* pseudo_random)
{
    // The caller has already checked the checksums and the length. sumsize counts the whole node,
    // head and marker included.
    const u8* sp = summary->sum;
    // The records end where the filler and marker begin.
    const u8* end = reinterpret_cast<const u8*>(summary) + sumsize - sizeof(jffs2_sum_marker);
    u32 sum_ofs = c->sector_size - sumsize;
    u32 n = je32_to_cpu(summary->sum_num);

    for (u32 i = 0; i < n; i++) {
        cond_resched();
        // Two references for each record: one for a dirty gap before the node and one for the
        // node.
        int err = jffs2_prealloc_raw_node_refs(c, jeb, 2);
        if (err)
            return err;
        // The type must be readable before the record's full size is known; each case then tests
        // that size.
        if (!sum_rec_fits(sp, end, sizeof(jffs2_sum_unknown_rec)))
            return 0;
        u16 type = je16_to_cpu(reinterpret_cast<const jffs2_sum_unknown_rec*>(sp)->nodetype);
        u32 ofs, len;
        switch (type) {
        case JFFS2_NODETYPE_INODE: {
            if (!sum_rec_fits(sp, end, JFFS2_SUMMARY_INODE_SIZE))
                return 0;
            auto* spi = reinterpret_cast<const jffs2_sum_inode_rec*>(sp);
            // The two low bits of a reference's offset carry flags such as REF_UNCHECKED, so they
            // are masked off wherever ofs serves as a position.
            ofs = je32_to_cpu(spi->offset);
            // totlen is the unpadded length, while nodes take up whole 4-byte units: 70 becomes
            // 72.
            len = PAD(je32_to_cpu(spi->totlen));
            // A node below the used end, or one reaching the summary, is a
            // damaged record: the block is scanned in full.
            if ((ofs & ~3u) < c->sector_size - jeb->free_size || ofs > sum_ofs || len > sum_ofs - (ofs & ~3u))
                return 0;
            jffs2_inode_cache* ic = jffs2_scan_make_ino_cache(c, je32_to_cpu(spi->inode));
            if (!ic) {
                JFFS2_NOTICE("scan_make_ino_cache failed\n");
                return -ENOMEM;
            }
            sum_gap(c, jeb, ofs & ~3u);
            // The node itself has not been read, only its record, so the reference is marked as
            // still to be checked.
            jffs2_link_node_ref(c, jeb, (jeb->offset + (ofs & ~3u)) | REF_UNCHECKED, len, ic);
            *pseudo_random += je32_to_cpu(spi->version);
            sp += JFFS2_SUMMARY_INODE_SIZE;
            break;
        }
        case JFFS2_NODETYPE_DIRENT: {
            // nsize lies in the fixed part, so that part must fit before the full size with the
            // name can be worked out.
            if (!sum_rec_fits(sp, end, JFFS2_SUMMARY_DIRENT_SIZE(0)))
                return 0;
            auto* spd = reinterpret_cast<const jffs2_sum_dirent_rec*>(sp);
            if (!sum_rec_fits(sp, end, JFFS2_SUMMARY_DIRENT_SIZE(spd->nsize)))
                return 0;
            ofs = je32_to_cpu(spd->offset);
            len = PAD(je32_to_cpu(spd->totlen));
            // With 65536-byte sectors and a 4096-byte summary, sum_ofs is 61440. A 500-byte node
            // at 61000 has only 440 bytes left before the summary, so it sends the block to a full
            // scan.
            if ((ofs & ~3u) < c->sector_size - jeb->free_size || ofs > sum_ofs || len > sum_ofs - (ofs & ~3u))
                return 0;
            // The stored name has no terminator, so the search is bounded by nsize. A 5-byte name
            // with a zero as its third byte gives 2.
            int checkedlen = int(strnlen(reinterpret_cast<const char*>(spd->name), spd->nsize));
            if (!checkedlen) {
                pr_err("Dirent at %08x has zero at start of name. Aborting mount.\n", jeb->offset + ofs);
                return -EIO;
            }
            if (checkedlen < spd->nsize)
                pr_err("Dirent at %08x has zeroes in name. Truncating to %d chars\n", jeb->offset + ofs,
                       checkedlen);
            jffs2_full_dirent* fd = jffs2_alloc_full_dirent(checkedlen + 1);
            if (!fd)
                return -ENOMEM;
            memcpy(fd->name, spd->name, size_t(checkedlen));
            fd->name[checkedlen] = 0;
            jffs2_inode_cache* ic = jffs2_scan_make_ino_cache(c, je32_to_cpu(spd->pino));
            if (!ic) {
                // The entry is not on a list yet, so nothing else would free it.
                jffs2_free_full_dirent(fd);
                return -ENOMEM;
            }
            sum_gap(c, jeb, ofs & ~3u);
            fd->raw = jffs2_link_node_ref(c, jeb, (jeb->offset + (ofs & ~3u)) | REF_UNCHECKED, len, ic);
            fd->next = nullptr;
            fd->version = je32_to_cpu(spd->version);
            fd->ino = je32_to_cpu(spd->ino);
            // Hashes the shortened name, the one that is kept in fd.
            fd->nhash = full_name_hash(nullptr, fd->name, u32(checkedlen));
            fd->type = spd->type;
            // The entry now belongs to the parent's list, so the lines below read the record
            // instead of fd.
            jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
            *pseudo_random += je32_to_cpu(spd->version);
            // Steps by the stored nsize, not by checkedlen, or the next record would be read from
            // inside this name.
            sp += JFFS2_SUMMARY_DIRENT_SIZE(spd->nsize);
            break;
        }
        case JFFS2_NODETYPE_XATTR: {
            if (!sum_rec_fits(sp, end, JFFS2_SUMMARY_XATTR_SIZE))
                return 0;
            auto* spx = reinterpret_cast<const jffs2_sum_xattr_rec*>(sp);
            ofs = je32_to_cpu(spx->offset);
            len = PAD(je32_to_cpu(spx->totlen));
            if ((ofs & ~3u) < c->sector_size - jeb->free_size || ofs > sum_ofs || len > sum_ofs - (ofs & ~3u))
                return 0;
            u32 version = je32_to_cpu(spx->version);
            jffs2_xattr_datum* xd = jffs2_setup_xattr_datum(c, je32_to_cpu(spx->xid), version);
            if (IS_ERR(xd))
                return int(PTR_ERR(xd));
            sum_gap(c, jeb, ofs & ~3u);
            // A newer datum without a node yet (its node failed its check)
            // takes this one as its own, as the full scan does.
            if (xd->version > version && xd->node != reinterpret_cast<node_ref*>(xd)) {
                // Without an owner the new reference is on no chain. The next two lines put it
                // second, so that the newest version stays first as xd->node.
                node_ref* raw = jffs2_link_node_ref(c, jeb, (jeb->offset + (ofs & ~3u)) | REF_UNCHECKED, len, nullptr);
                raw->next_in_ino = xd->node->next_in_ino;
                xd->node->next_in_ino = raw;
            } else {
                xd->version = version;
                jffs2_link_node_ref(c, jeb, (jeb->offset + (ofs & ~3u)) | REF_UNCHECKED, len,
                                    reinterpret_cast<jffs2_inode_cache*>(xd));
            }
            *pseudo_random += je32_to_cpu(spx->xid);
            sp += JFFS2_SUMMARY_XATTR_SIZE;
            break;
        }
        case JFFS2_NODETYPE_XREF: {
            if (!sum_rec_fits(sp, end, JFFS2_SUMMARY_XREF_SIZE))
                return 0;
            auto* spr = reinterpret_cast<const jffs2_sum_xref_rec*>(sp);
            ofs = je32_to_cpu(spr->offset);
            len = PAD(sizeof(jffs2_raw_xref));
            if ((ofs & ~3u) < c->sector_size - jeb->free_size || ofs > sum_ofs || len > sum_ofs - (ofs & ~3u))
                return 0;
            jffs2_xattr_ref* ref = jffs2_alloc_xattr_ref();
            if (!ref) {
                JFFS2_NOTICE("allocation of xattr_datum failed\n");
                return -ENOMEM;
            }
            // On the list before its node is linked, where jffs2_sum_unlink_block_owners finds it
            // if a later record forces a full scan.
            ref->next = c->xref_temp;
            c->xref_temp = ref;
            sum_gap(c, jeb, ofs & ~3u);
            jffs2_link_node_ref(c, jeb, (jeb->offset + (ofs & ~3u)) | REF_UNCHECKED, len,
                                reinterpret_cast<jffs2_inode_cache*>(ref));
            *pseudo_random += ref->node->flash_offset;
            sp += JFFS2_SUMMARY_XREF_SIZE;
            break;
        }
        default:
            // The length of an unknown record is unknown too, so the records behind it cannot be
            // reached. An incompatible type fails with -EIO; any other falls back to the full
            // scan.
            JFFS2_WARNING("Unsupported node type %x found in summary! Exiting...\n", type);
            if ((type & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_INCOMPAT)
                return -EIO;
            return 0;
        }
    }
    return 1;
}

}  // namespace

// Rebuilds the block from its summary. A negative result is an error. When the summary is unusable
// the result is 0, with the block as it was before, and the block has to be scanned in full;
// otherwise the result is that of jffs2_scan_classify_jeb.
int jffs2_sum_scan_sumnode(jffs2_sb_info* c, jffs2_eraseblock* jeb, const jffs2_raw_summary* summary,
                           u32 sumsize, u32* pseudo_random)
{
    // A summary shorter than its head and marker, or one that does not start
    // on a node boundary, cannot be read.
    if (sumsize < JFFS2_SUMMARY_FRAME_SIZE || (sumsize & 3)) {
        JFFS2_WARNING("Summary node crc error, skipping summary information.\n");
        return 0;
    }
    // The header is rebuilt with the expected magic and type and only totlen taken from flash, so
    // a wrong magic or type shows up as a checksum mismatch.
    jffs2_node_header crcnode{};
    crcnode.magic = cpu_to_je16(JFFS2_MAGIC_BITMASK);
    crcnode.nodetype = cpu_to_je16(JFFS2_NODETYPE_SUMMARY);
    crcnode.totlen = summary->totlen;
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(&crcnode), sizeof(crcnode) - 4);
    if (je32_to_cpu(summary->hdr_crc) != crc ||
        je32_to_cpu(summary->totlen) != sumsize ||
        je32_to_cpu(summary->node_crc) !=
            crc32_le(0, reinterpret_cast<const u8*>(summary), sizeof(jffs2_raw_summary) - 8) ||
        je32_to_cpu(summary->sum_crc) != crc32_le(0, summary->sum, sumsize - sizeof(jffs2_raw_summary))) {
        JFFS2_WARNING("Summary node crc error, skipping summary information.\n");
        return 0;
    }

    int ret;
    u32 cln_mkr = je32_to_cpu(summary->cln_mkr);
    if (cln_mkr) {
        ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
        if (ret)
            return ret;
        // The marker is linked as a valid node only if it has the size this mount uses, is the
        // first thing in the block and ends before the summary. Otherwise its space is counted as
        // dirty.
        if (cln_mkr != c->cleanmarker_size || jeb->last_node || PAD(cln_mkr) > c->sector_size - sumsize) {
            if (PAD(cln_mkr) > jeb->free_size)
                goto full_scan;
            ret = jffs2_scan_dirty_space(c, jeb, PAD(cln_mkr));
            if (ret)
                return ret;
        } else {
            jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, cln_mkr, nullptr);
        }
    }

    ret = jffs2_sum_process_sum_data(c, jeb, summary, sumsize, pseudo_random);
    if (ret < 0)
        return ret;
    if (ret == 0)
        goto full_scan;

    // One reference for a gap between the last node and the summary, one for the summary.
    ret = jffs2_prealloc_raw_node_refs(c, jeb, 2);
    if (ret)
        return ret;
    sum_gap(c, jeb, c->sector_size - sumsize);
    jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - sumsize) | REF_NORMAL, sumsize, nullptr);

    // The summary reaches the block's end, so no free space is expected here. What remains is
    // moved to wasted, in the block and in the mount's totals alike, which keeps the sums equal to
    // the sector size.
    if (jeb->free_size) {
        JFFS2_WARNING("Free size 0x%x bytes in eraseblock @0x%08x with summary?\n", jeb->free_size, jeb->offset);
        jeb->wasted_size += jeb->free_size;
        c->wasted_size += jeb->free_size;
        c->free_size -= jeb->free_size;
        jeb->free_size = 0;
    }
    return jffs2_scan_classify_jeb(c, jeb);

full_scan:
    // Entries and owners already made from the records lose this block's
    // references before they are freed.
    jffs2_sum_unlink_block_owners(c, jeb);
    // Empties the block's counters so that the full scan does not count the same space twice.
    sum_undo_block(c, jeb);
    jffs2_free_jeb_node_refs(c, jeb);
    return 0;
}

}  // namespace orvek
