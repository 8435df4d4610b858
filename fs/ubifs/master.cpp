// The UBIFS master node: choosing the current copy of the two master LEBs at
// mount, checking it and taking over its values, and writing new copies.
#include <initializer_list>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "ubifs_info.h"

namespace orvek {

// Returns zero only when both copies match outside the two skipped areas, so callers should test
// it for zero or non-zero. The common header is left out because each copy is written by its own
// call and carries its own sequence number.
int ubifs_compare_master_node(ubifs_info*, const void* m1, const void* m2)
{
    // Everything but the common header and the authentication area.
    constexpr int hmac_offs = __builtin_offsetof(ubifs_mst_node, hmac);
    // The whole reserved HMAC area is skipped at its maximum length, whatever length the hash in
    // use has.
    constexpr int hmac_end = hmac_offs + UBIFS_MAX_HMAC_LEN;
    auto a = static_cast<const u8*>(m1);
    auto b = static_cast<const u8*>(m2);
    int ret = memcmp(a + UBIFS_CH_SZ, b + UBIFS_CH_SZ, size_t(hmac_offs - UBIFS_CH_SZ));
    if (ret)
        return ret;
    return memcmp(a + hmac_end, b + hmac_end, size_t(UBIFS_MST_NODE_SZ - hmac_end));
}

namespace {

// The last node of a scanned master LEB, which must be a master node.
int last_master(const ubifs_info* c, scan_leb* sleb, scan_node** out)
{
    *out = nullptr;
    // An empty LEB is not an error here: the caller gets 0 with a null node and must test both.
    if (sleb->nodes_cnt == 0)
        return 0;
    // The list is circular, so the head's prev is its tail. This needs the non-empty check above,
    // or the head itself would be taken for a node.
    scan_node* snod = list_entry(sleb->nodes.prev, scan_node, list);
    if (snod->type != UBIFS_MST_NODE) {
        ubifs_err(c, "unexpected node type %d master LEB %d:%d", snod->type, sleb->lnum, snod->offs);
        return -EINVAL;
    }
    *out = snod;
    return 0;
}

// Accepts the master only if both LEBs hold the same number of nodes and end in matching nodes at
// the same offset. A missing node or a mismatch gives -EUCLEAN, which ubifs_read_master answers
// with recovery, while a last node of the wrong type gives -EINVAL and stops the mount. On failure
// c->mst_node may already hold the first LEB's copy, but c->mst_offs is set only on success.
int scan_for_master(ubifs_info* c)
{
    scan_node* snod;
    int lnum = UBIFS_MST_LNUM, offs = 0, nodes_cnt;
    int err = 0;

    scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
    if (IS_ERR(sleb))
        return int(PTR_ERR(sleb));
    nodes_cnt = sleb->nodes_cnt;
    err = last_master(c, sleb, &snod);
    if (err || !snod) {
        ubifs_scan_destroy(sleb);
        return err ? err : -EUCLEAN;
    }
    // Node and offset must be taken out now: the scan result is destroyed next, and the second
    // scan reuses c->sbuf.
    memcpy(c->mst_node, snod->node, size_t(snod->len));
    offs = snod->offs;
    ubifs_scan_destroy(sleb);

    lnum += 1;
    sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
    if (IS_ERR(sleb))
        return int(PTR_ERR(sleb));
    // ubifs_write_master adds one node to each LEB in turn, so unequal counts mean that the pair
    // was not completed.
    if (sleb->nodes_cnt != nodes_cnt) {
        ubifs_scan_destroy(sleb);
        return -EUCLEAN;
    }
    err = last_master(c, sleb, &snod);
    if (err || !snod) {
        ubifs_scan_destroy(sleb);
        return err ? err : -EUCLEAN;
    }
    if (snod->offs != offs || ubifs_compare_master_node(c, c->mst_node, snod->node)) {
        ubifs_scan_destroy(sleb);
        return -EUCLEAN;
    }
    c->mst_offs = offs;
    ubifs_scan_destroy(sleb);
    return 0;
}

// Whether the exact sum of the values is above the limit: the 64-bit sum
// with a count of its wraps, so that no crafted value passes by overflow.
bool sum_exceeds(long long limit, std::initializer_list<long long> values)
{
    long long sum = 0;
    int wraps = 0;
    for (long long v : values)
        if (__builtin_add_overflow(sum, v, &sum))
            wraps += v > 0 ? 1 : -1;
    // Each upward wrap stands for 2^64, so a positive count puts the true sum at 2^63 or more,
    // above any limit. For example, LLONG_MAX + 1 leaves sum at LLONG_MIN with wraps 1 and is
    // reported as exceeding. A negative count means a true sum below every limit, and opposite
    // wraps cancel out.
    return wraps > 0 || (wraps == 0 && sum > limit);
}

// Checks the values already copied into c, not the raw node, and stops at the first failure. The
// number in err only tells the log which check failed; callers see -EINVAL. Later checks rely on
// earlier ones, so their order matters.
int validate_master(ubifs_info* c)
{
    long long main_sz;
    int err;

    if (c->max_sqnum >= 0xFFFFFFFFFF000000ULL) {
        err = 1;
        goto out;
    }
    if (c->cmt_no >= c->max_sqnum) {
        err = 2;
        goto out;
    }
    if (c->highest_inum >= 0xFFFFFF00ULL) {
        err = 3;
        goto out;
    }
    // The mask tests alignment and relies on min_io_size being a power of two: with 2048, offset
    // 4096 gives 0 and passes, while 4100 gives 4 and fails. ubifs_read_master does not load
    // lhead_offs from the node, so this tests the value c already had.
    if (c->lhead_lnum < UBIFS_LOG_LNUM || c->lhead_lnum >= UBIFS_LOG_LNUM + c->log_lebs ||
        c->lhead_offs < 0 || c->lhead_offs >= c->leb_size || (c->lhead_offs & (c->min_io_size - 1))) {
        err = 4;
        goto out;
    }
    if (c->zroot.lnum >= c->leb_cnt || c->zroot.lnum < c->main_first || c->zroot.offs >= c->leb_size ||
        c->zroot.offs < 0 || (c->zroot.offs & 7)) {
        err = 5;
        goto out;
    }
    if (c->zroot.len < c->ranges_min[UBIFS_IDX_NODE] || c->zroot.len > c->ranges_max[UBIFS_IDX_NODE]) {
        err = 6;
        goto out;
    }
    if (c->gc_lnum >= c->leb_cnt || c->gc_lnum < c->main_first) {
        err = 7;
        goto out;
    }
    // Unlike the root offset, the head offset may equal leb_size, which means that the LEB is
    // full.
    if (c->ihead_lnum >= c->leb_cnt || c->ihead_lnum < c->main_first || c->ihead_offs % c->min_io_size ||
        c->ihead_offs < 0 || c->ihead_offs > c->leb_size || (c->ihead_offs & 7)) {
        err = 8;
        goto out;
    }
    main_sz = (long long)c->main_lebs * c->leb_size;
    if (c->bi.old_idx_sz & 7 || c->bi.old_idx_sz >= main_sz) {
        err = 9;
        goto out;
    }
    // Widening before the addition keeps an offset near INT_MAX from wrapping to a negative sum
    // and passing. The whole nnode must fit in the LEB.
    if (c->lpt_lnum < c->lpt_first || c->lpt_lnum > c->lpt_last || c->lpt_offs < 0 ||
        (long long)c->lpt_offs + c->nnode_sz > c->leb_size) {
        err = 10;
        goto out;
    }
    if (c->nhead_lnum < c->lpt_first || c->nhead_lnum > c->lpt_last || c->nhead_offs < 0 ||
        c->nhead_offs % c->min_io_size || c->nhead_offs > c->leb_size) {
        err = 11;
        goto out;
    }
    if (c->ltab_lnum < c->lpt_first || c->ltab_lnum > c->lpt_last || c->ltab_offs < 0 ||
        (long long)c->ltab_offs + c->ltab_sz > c->leb_size) {
        err = 12;
        goto out;
    }
    // The lsave position is checked only for the big LPT model.
    if (c->big_lpt && (c->lsave_lnum < c->lpt_first || c->lsave_lnum > c->lpt_last || c->lsave_offs < 0 ||
                       (long long)c->lsave_offs + c->lsave_sz > c->leb_size)) {
        err = 13;
        goto out;
    }
    if (c->lscan_lnum < c->main_first || c->lscan_lnum >= c->leb_cnt) {
        err = 14;
        goto out;
    }
    if (c->lst.empty_lebs < 0 || c->lst.empty_lebs > c->main_lebs - 2) {
        err = 15;
        goto out;
    }
    if (c->lst.idx_lebs < 0 || c->lst.idx_lebs > c->main_lebs - 1) {
        err = 16;
        goto out;
    }
    if (c->lst.total_free < 0 || c->lst.total_free > main_sz || c->lst.total_free & 7) {
        err = 17;
        goto out;
    }
    if (c->lst.total_dirty < 0 || (c->lst.total_dirty & 7)) {
        err = 18;
        goto out;
    }
    if (c->lst.total_used < 0 || (c->lst.total_used & 7)) {
        err = 19;
        goto out;
    }
    // All three totals are known to be non-negative here. Once this passes, total_free +
    // total_dirty is at most main_sz, so the plain additions in the dead and dark checks below
    // cannot overflow.
    if (sum_exceeds(main_sz, {c->lst.total_free, c->lst.total_dirty, c->lst.total_used})) {
        err = 20;
        goto out;
    }
    // Dead and dark have not had their sign checked yet; sum_exceeds copes with negative terms,
    // and the checks below refuse them.
    if (sum_exceeds(main_sz, {c->lst.total_dead, c->lst.total_dark, c->lst.total_used, c->bi.old_idx_sz})) {
        err = 21;
        goto out;
    }
    if (c->lst.total_dead < 0 || c->lst.total_dead > c->lst.total_free + c->lst.total_dirty ||
        c->lst.total_dead & 7) {
        err = 22;
        goto out;
    }
    if (c->lst.total_dark < 0 || c->lst.total_dark > c->lst.total_free + c->lst.total_dirty ||
        c->lst.total_dark & 7) {
        err = 23;
        goto out;
    }
    return 0;

out:
    ubifs_err(c, "bad master node at offset %d error %d", c->mst_offs, err);
    ubifs_dump_node(c, c->mst_node, c->mst_node_alsz);
    return -EINVAL;
}

}  // namespace

// Fills c from the master node at mount. The order is fixed: find or recover the node, copy its
// fields, adjust them for growth, then validate the result.
int ubifs_read_master(ubifs_info* c)
{
    int err, old_leb_cnt;

    // Zeroed at the aligned size, since the buffer also serves later master writes and dumps. c
    // keeps the pointer, also when a later step fails.
    c->mst_node = static_cast<ubifs_mst_node*>(kzalloc(size_t(c->mst_node_alsz), GFP_KERNEL));
    if (!c->mst_node)
        return -ENOMEM;

    err = scan_for_master(c);
    if (err) {
        // Only -EUCLEAN leads to recovery; other errors are returned as they are.
        if (err == -EUCLEAN)
            err = ubifs_recover_master_node(c);
        if (err)
            return err;
    }

    ubifs_mst_node* m = c->mst_node;
    // Cleared in memory only; the flash copy keeps the flag until the next ubifs_write_master.
    m->flags = cpu_to_le32(le32_to_cpu(m->flags) & ~UBIFS_MST_RCVRY);

    c->max_sqnum = le64_to_cpu(m->ch.sqnum);
    c->highest_inum = le64_to_cpu(m->highest_inum);
    c->cmt_no = le64_to_cpu(m->cmt_no);
    c->zroot.lnum = int(le32_to_cpu(m->root_lnum));
    c->zroot.offs = int(le32_to_cpu(m->root_offs));
    c->zroot.len = int(le32_to_cpu(m->root_len));
    c->lhead_lnum = int(le32_to_cpu(m->log_lnum));
    c->gc_lnum = int(le32_to_cpu(m->gc_lnum));
    c->ihead_lnum = int(le32_to_cpu(m->ihead_lnum));
    c->ihead_offs = int(le32_to_cpu(m->ihead_offs));
    c->bi.old_idx_sz = (long long)le64_to_cpu(m->index_size);
    c->lpt_lnum = int(le32_to_cpu(m->lpt_lnum));
    c->lpt_offs = int(le32_to_cpu(m->lpt_offs));
    c->nhead_lnum = int(le32_to_cpu(m->nhead_lnum));
    c->nhead_offs = int(le32_to_cpu(m->nhead_offs));
    c->ltab_lnum = int(le32_to_cpu(m->ltab_lnum));
    c->ltab_offs = int(le32_to_cpu(m->ltab_offs));
    c->lsave_lnum = int(le32_to_cpu(m->lsave_lnum));
    c->lsave_offs = int(le32_to_cpu(m->lsave_offs));
    c->lscan_lnum = int(le32_to_cpu(m->lscan_lnum));
    c->lst.empty_lebs = int(le32_to_cpu(m->empty_lebs));
    c->lst.idx_lebs = int(le32_to_cpu(m->idx_lebs));
    old_leb_cnt = int(le32_to_cpu(m->leb_cnt));
    c->lst.total_free = (long long)le64_to_cpu(m->total_free);
    c->lst.total_dirty = (long long)le64_to_cpu(m->total_dirty);
    c->lst.total_used = (long long)le64_to_cpu(m->total_used);
    c->lst.total_dead = (long long)le64_to_cpu(m->total_dead);
    c->lst.total_dark = (long long)le64_to_cpu(m->total_dark);
    c->calc_idx_sz = c->bi.old_idx_sz;
    if (le32_to_cpu(m->flags) & MST_NO_ORPHANS)
        c->no_orphs = 1;

    // Added LEBs count as empty: growing from 100 to 120 LEBs of 131072 bytes adds 20 to
    // empty_lebs, 2621440 to total_free and 20 * dark_wm to total_dark.
    if (old_leb_cnt != c->leb_cnt) {
        // The volume and the file system grew since the node was written.
        if (c->leb_cnt < old_leb_cnt || c->leb_cnt < UBIFS_MIN_LEB_CNT) {
            ubifs_err(c, "bad leb_cnt on master node");
            ubifs_dump_node(c, m, c->mst_node_alsz);
            return -EINVAL;
        }
        int growth = c->leb_cnt - old_leb_cnt;
        // Taken modulo 2^64 on crafted totals; the checks below refuse them.
        c->lst.empty_lebs = int(u32(c->lst.empty_lebs) + u32(growth));
        c->lst.total_free = (long long)(u64(c->lst.total_free) + u64(growth) * u64(c->leb_size));
        c->lst.total_dark = (long long)(u64(c->lst.total_dark) + u64(growth) * u64(c->dark_wm));
        // The node in memory must follow c, or the next master written would carry the old count
        // and totals.
        m->leb_cnt = cpu_to_le32(u32(c->leb_cnt));
        m->empty_lebs = cpu_to_le32(u32(c->lst.empty_lebs));
        m->total_free = cpu_to_le64(u64(c->lst.total_free));
        m->total_dark = cpu_to_le64(u64(c->lst.total_dark));
    }

    // Runs after the growth step so that the adjusted totals are the ones checked.
    err = validate_master(c);
    if (err)
        return err;
    return dbg_old_index_check_init(c, &c->zroot);
}

// Writes c->mst_node to both LEBs, one after the other. Of the node's own fields only highest_inum
// is refreshed here, so callers must have stored their other changes in c->mst_node first.
int ubifs_write_master(ubifs_info* c)
{
    int err, lnum, offs, len;
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;

    lnum = UBIFS_MST_LNUM;
    // Copies are appended at aligned steps until the next would not fit. With a step of 4096 and
    // LEBs of 131072 bytes, offset 126976 is the last one used; the next is 131072, so writing
    // restarts at 0.
    offs = c->mst_offs + c->mst_node_alsz;
    len = UBIFS_MST_NODE_SZ;
    if (offs + UBIFS_MST_NODE_SZ > c->leb_size) {
        // Only the first LEB is unmapped here. The second still holds the previous master, so an
        // interruption before the new copy is written leaves one to recover from.
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
        offs = 0;
    }
    // Moved on before writing, so after a failed write the next attempt uses a fresh offset.
    c->mst_offs = offs;
    c->mst_node->highest_inum = cpu_to_le64(c->highest_inum);

    err = ubifs_write_node_hmac(c, c->mst_node, len, lnum, offs, __builtin_offsetof(ubifs_mst_node, hmac));
    if (err)
        return err;
    lnum += 1;
    // The second LEB is unmapped only once the first holds the new master. Unmapping both up front
    // would leave a moment with no master on flash.
    if (offs == 0) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    return ubifs_write_node_hmac(c, c->mst_node, len, lnum, offs, __builtin_offsetof(ubifs_mst_node, hmac));
}

}  // namespace orvek
