// The LEB properties tree: its bit-packed on-flash nodes, the geometry that
// sizes them, the default tree of a new file system, and the tree in memory
// (lazy loading, lookups, copy-on-write dirtying, the LPT area's dirt,
// set-up and release at mount, and the range scan).
#include <orvek/bitops.h>
#include <orvek/crc.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "debug.h"
#include "flash.h"
#include "lpt.h"
#include "ubifs_info.h"

namespace orvek {

// ---- bit packing ---------------------------------------------------------------

void pack_bits(const ubifs_info* c, u8** addr, int* pos, u32 val, int nrbits)
{
    u8* p = *addr;
    int b = *pos;

    ubifs_assert(const_cast<ubifs_info*>(c), nrbits > 0);
    ubifs_assert(const_cast<ubifs_info*>(c), nrbits <= 32);
    ubifs_assert(const_cast<ubifs_info*>(c), *pos >= 0);
    ubifs_assert(const_cast<ubifs_info*>(c), *pos < 8);
    ubifs_assert(const_cast<ubifs_info*>(c), nrbits == 32 || (val >> nrbits) == 0);
    // The first byte keeps its bits below the cursor; the following bytes
    // are assigned whole, so their bits above the field end up 0.
    u64 v = u64(val) << b;
    int bytes = (b + nrbits + 7) >> 3;
    p[0] = b ? u8(p[0] | u8(v)) : u8(v);
    for (int i = 1; i < bytes; i++)
        p[i] = u8(v >> (8 * i));
    int total = b + nrbits;
    *addr = p + (total >> 3);
    *pos = total & 7;
}

u32 ubifs_unpack_bits(const ubifs_info* c, const u8** addr, int* pos, int nrbits)
{
    const u8* p = *addr;
    int b = *pos;

    ubifs_assert(const_cast<ubifs_info*>(c), nrbits > 0);
    ubifs_assert(const_cast<ubifs_info*>(c), nrbits <= 32);
    ubifs_assert(const_cast<ubifs_info*>(c), *pos >= 0);
    ubifs_assert(const_cast<ubifs_info*>(c), *pos < 8);
    int bytes = (b + nrbits + 7) >> 3;
    u64 v = 0;
    for (int i = 0; i < bytes; i++)
        v |= u64(p[i]) << (8 * i);
    v >>= b;
    u32 val = nrbits == 32 ? u32(v) : u32(v & ((1u << nrbits) - 1));
    int total = b + nrbits;
    *addr = p + (total >> 3);
    *pos = total & 7;
    return val;
}

static u16 lpt_crc(const void* buf, int len)
{
    return crc16(u16(-1), static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES, size_t(len - UBIFS_LPT_CRC_BYTES));
}

static void pack_crc(ubifs_info* c, void* buf, int len)
{
    u8* addr = static_cast<u8*>(buf);
    int pos = 0;
    pack_bits(c, &addr, &pos, lpt_crc(buf, len), UBIFS_LPT_CRC_BITS);
}

void ubifs_pack_pnode(ubifs_info* c, void* buf, const ubifs_pnode* pnode)
{
    u8* addr = static_cast<u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;

    pack_bits(c, &addr, &pos, UBIFS_LPT_PNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        pack_bits(c, &addr, &pos, u32(pnode->num), c->pcnt_bits);
    for (const ubifs_lprops& lp : pnode->lprops) {
        pack_bits(c, &addr, &pos, u32(lp.free) >> 3, c->space_bits);
        pack_bits(c, &addr, &pos, u32(lp.dirty) >> 3, c->space_bits);
        pack_bits(c, &addr, &pos, (lp.flags & LPROPS_INDEX) ? 1 : 0, 1);
    }
    pack_crc(c, buf, c->pnode_sz);
}

void ubifs_pack_nnode(ubifs_info* c, void* buf, const ubifs_nnode* nnode)
{
    u8* addr = static_cast<u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;

    pack_bits(c, &addr, &pos, UBIFS_LPT_NNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        pack_bits(c, &addr, &pos, u32(nnode->num), c->pcnt_bits);
    for (const ubifs_nbranch& br : nnode->nbranch) {
        int lnum = br.lnum ? br.lnum - c->lpt_first : c->lpt_lebs;
        pack_bits(c, &addr, &pos, u32(lnum), c->lpt_lnum_bits);
        pack_bits(c, &addr, &pos, u32(br.offs), c->lpt_offs_bits);
    }
    pack_crc(c, buf, c->nnode_sz);
}

void ubifs_pack_ltab(ubifs_info* c, void* buf, const ubifs_lpt_lprops* ltab)
{
    u8* addr = static_cast<u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;

    pack_bits(c, &addr, &pos, UBIFS_LPT_LTAB, UBIFS_LPT_TYPE_BITS);
    for (int i = 0; i < c->lpt_lebs; i++) {
        pack_bits(c, &addr, &pos, u32(ltab[i].free), c->lpt_spc_bits);
        pack_bits(c, &addr, &pos, u32(ltab[i].dirty), c->lpt_spc_bits);
    }
    pack_crc(c, buf, c->ltab_sz);
}

void ubifs_pack_lsave(ubifs_info* c, void* buf, const int* lsave)
{
    u8* addr = static_cast<u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;

    pack_bits(c, &addr, &pos, UBIFS_LPT_LSAVE, UBIFS_LPT_TYPE_BITS);
    for (int i = 0; i < c->lsave_cnt; i++)
        pack_bits(c, &addr, &pos, u32(lsave[i]), c->lnum_bits);
    pack_crc(c, buf, c->lsave_sz);
}

int check_lpt_crc(const ubifs_info* c, const void* buf, int len)
{
    const u8* addr = static_cast<const u8*>(buf);
    int pos = 0;
    u16 crc = u16(ubifs_unpack_bits(c, &addr, &pos, UBIFS_LPT_CRC_BITS));
    u16 calc = lpt_crc(buf, len);
    if (crc != calc) {
        ubifs_err(c, "invalid crc in LPT node: crc %hx calc %hx", crc, calc);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

static int check_lpt_type(const ubifs_info* c, const u8** addr, int* pos, int type)
{
    int node_type = int(ubifs_unpack_bits(c, addr, pos, UBIFS_LPT_TYPE_BITS));
    if (node_type != type) {
        ubifs_err(c, "invalid type (%d) in LPT node type %d", node_type, type);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

int unpack_pnode(const ubifs_info* c, const void* buf, ubifs_pnode* pnode)
{
    const u8* addr = static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;

    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_PNODE);
    if (err)
        return err;
    if (c->big_lpt)
        pnode->num = int(ubifs_unpack_bits(c, &addr, &pos, c->pcnt_bits));
    for (ubifs_lprops& lp : pnode->lprops) {
        lp.free = int(ubifs_unpack_bits(c, &addr, &pos, c->space_bits)) << 3;
        lp.dirty = int(ubifs_unpack_bits(c, &addr, &pos, c->space_bits)) << 3;
        lp.flags = ubifs_unpack_bits(c, &addr, &pos, 1) ? LPROPS_INDEX : 0;
        // A crafted entry may be entirely free and marked index; such an
        // entry fails validation, so it is not categorised here.
        if (!(lp.free == c->leb_size && (lp.flags & LPROPS_INDEX)))
            lp.flags |= ubifs_categorize_lprops(c, &lp);
    }
    return check_lpt_crc(c, buf, c->pnode_sz);
}

int ubifs_unpack_nnode(const ubifs_info* c, const void* buf, ubifs_nnode* nnode)
{
    const u8* addr = static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;

    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_NNODE);
    if (err)
        return err;
    if (c->big_lpt)
        nnode->num = int(ubifs_unpack_bits(c, &addr, &pos, c->pcnt_bits));
    for (ubifs_nbranch& br : nnode->nbranch) {
        int lnum = int(ubifs_unpack_bits(c, &addr, &pos, c->lpt_lnum_bits));
        br.lnum = lnum == c->lpt_lebs ? 0 : lnum + c->lpt_first;
        br.offs = int(ubifs_unpack_bits(c, &addr, &pos, c->lpt_offs_bits));
    }
    return check_lpt_crc(c, buf, c->nnode_sz);
}

int ubifs_unpack_ltab(const ubifs_info* c, const void* buf, ubifs_lpt_lprops* ltab)
{
    const u8* addr = static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;

    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_LTAB);
    if (err)
        return err;
    for (int i = 0; i < c->lpt_lebs; i++) {
        int free = int(ubifs_unpack_bits(c, &addr, &pos, c->lpt_spc_bits));
        int dirty = int(ubifs_unpack_bits(c, &addr, &pos, c->lpt_spc_bits));
        if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size || free + dirty > c->leb_size)
            return -EINVAL;
        ltab[i].free = free;
        ltab[i].dirty = dirty;
        ltab[i].tgc = 0;
        ltab[i].cmt = 0;
    }
    return check_lpt_crc(c, buf, c->ltab_sz);
}

int ubifs_unpack_lsave(const ubifs_info* c, const void* buf, int* lsave)
{
    const u8* addr = static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;

    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_LSAVE);
    if (err)
        return err;
    for (int i = 0; i < c->lsave_cnt; i++) {
        // The saved LEBs may lie past the current LEB count (the file
        // system may grow to the maximum); those are not looked up.
        int lnum = int(ubifs_unpack_bits(c, &addr, &pos, c->lnum_bits));
        if (lnum < c->main_first || lnum >= c->max_leb_cnt)
            return -EINVAL;
        lsave[i] = lnum;
    }
    return check_lpt_crc(c, buf, c->lsave_sz);
}

// This build has no authentication: there is no LPT hash to compute.
int ubifs_lpt_calc_hash(ubifs_info*, u8*) { return 0; }

// ---- numbering and validation --------------------------------------------------

int ubifs_calc_nnode_num(int row, int col)
{
    int num = 1;
    while (row--) {
        num <<= UBIFS_LPT_FANOUT_SHIFT;
        num |= col & (UBIFS_LPT_FANOUT - 1);
        col >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    return num;
}

int ubifs_calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip)
{
    if (!parent)
        return 1;
    int shft = (c->lpt_hght - parent->level) * UBIFS_LPT_FANOUT_SHIFT;
    int num = parent->num ^ (1 << shft);
    num |= (UBIFS_LPT_FANOUT + iip) << shft;
    return num;
}

int ubifs_calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip)
{
    int n = c->lpt_hght - 1, pnum = parent->num, num = 0;
    for (int i = 0; i < n; i++) {
        num <<= UBIFS_LPT_FANOUT_SHIFT;
        num |= pnum & (UBIFS_LPT_FANOUT - 1);
        pnum >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    num <<= UBIFS_LPT_FANOUT_SHIFT;
    num |= iip;
    return num;
}

int validate_nnode(const ubifs_info* c, const ubifs_nnode* nnode, const ubifs_nnode* parent, int iip)
{
    if (c->big_lpt && nnode->num != ubifs_calc_nnode_num_from_parent(c, parent, iip))
        return -EINVAL;
    int lvl = parent ? parent->level - 1 : c->lpt_hght;
    if (lvl < 1)
        return -EINVAL;
    int max_offs = lvl == 1 ? c->leb_size - c->pnode_sz : c->leb_size - c->nnode_sz;
    for (const ubifs_nbranch& br : nnode->nbranch) {
        if (br.lnum == 0) {
            if (br.offs)
                return -EINVAL;
            continue;
        }
        if (br.lnum < c->lpt_first || br.lnum > c->lpt_last)
            return -EINVAL;
        if (br.offs < 0 || br.offs > max_offs)
            return -EINVAL;
    }
    return 0;
}

int validate_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip)
{
    if (c->big_lpt && pnode->num != ubifs_calc_pnode_num_from_parent(c, parent, iip))
        return -EINVAL;
    for (const ubifs_lprops& lp : pnode->lprops) {
        int free = lp.free, dirty = lp.dirty;
        if (free < 0 || free > c->leb_size || free % c->min_io_size || (free & 7))
            return -EINVAL;
        if (dirty < 0 || dirty > c->leb_size || (dirty & 7))
            return -EINVAL;
        if (dirty + free > c->leb_size)
            return -EINVAL;
    }
    return 0;
}

// Gives the entries of a pnode the LEB numbers they describe; entries past
// the last LEB keep 0.
static void set_pnode_lnum(const ubifs_info* c, ubifs_pnode* pnode)
{
    int lnum = (pnode->num << UBIFS_LPT_FANOUT_SHIFT) + c->main_first;
    for (ubifs_lprops& lp : pnode->lprops) {
        if (lnum >= c->leb_cnt)
            return;
        lp.lnum = lnum++;
    }
}

// ---- geometry ------------------------------------------------------------------

void do_calc_lpt_geom(ubifs_info* c)
{
    int n = c->main_lebs + c->max_leb_cnt - c->leb_cnt;
    int max_pnode_cnt = DIV_ROUND_UP(n, UBIFS_LPT_FANOUT);

    c->lpt_hght = 1;
    n = UBIFS_LPT_FANOUT;
    while (n < max_pnode_cnt) {
        c->lpt_hght += 1;
        n <<= UBIFS_LPT_FANOUT_SHIFT;
    }

    c->pnode_cnt = DIV_ROUND_UP(c->main_lebs, UBIFS_LPT_FANOUT);
    n = DIV_ROUND_UP(c->pnode_cnt, UBIFS_LPT_FANOUT);
    c->nnode_cnt = n;
    for (int i = 1; i < c->lpt_hght; i++) {
        n = DIV_ROUND_UP(n, UBIFS_LPT_FANOUT);
        c->nnode_cnt += n;
    }

    c->space_bits = fls(unsigned(c->leb_size)) - 3;
    c->lpt_lnum_bits = fls(unsigned(c->lpt_lebs));
    c->lpt_offs_bits = fls(unsigned(c->leb_size - 1));
    c->lpt_spc_bits = fls(unsigned(c->leb_size));

    n = DIV_ROUND_UP(c->max_leb_cnt, UBIFS_LPT_FANOUT);
    c->pcnt_bits = fls(unsigned(n - 1));
    c->lnum_bits = fls(unsigned(c->max_leb_cnt - 1));

    int bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + (c->big_lpt ? c->pcnt_bits : 0) +
               (c->space_bits * 2 + 1) * UBIFS_LPT_FANOUT;
    c->pnode_sz = (bits + 7) / 8;
    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + (c->big_lpt ? c->pcnt_bits : 0) +
           (c->lpt_lnum_bits + c->lpt_offs_bits) * UBIFS_LPT_FANOUT;
    c->nnode_sz = (bits + 7) / 8;
    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + c->lpt_lebs * c->lpt_spc_bits * 2;
    c->ltab_sz = (bits + 7) / 8;
    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + c->lnum_bits * c->lsave_cnt;
    c->lsave_sz = (bits + 7) / 8;

    // The space of the whole tree, then what LEB boundaries and the last
    // I/O unit waste of it.
    c->lpt_sz = (long long)c->pnode_cnt * c->pnode_sz;
    c->lpt_sz += (long long)c->nnode_cnt * c->nnode_sz;
    c->lpt_sz += c->ltab_sz;
    if (c->big_lpt)
        c->lpt_sz += c->lsave_sz;

    long long w = max(c->pnode_sz, c->nnode_sz);
    long long sz = c->lpt_sz + w;
    long long tot_wastage = w;
    while (sz > c->leb_size) {
        sz += w;
        sz -= c->leb_size;
        tot_wastage += w;
    }
    tot_wastage += ubifs_align64(sz, c->min_io_size) - sz;
    c->lpt_sz += tot_wastage;
}

int ubifs_calc_lpt_geom(ubifs_info* c)
{
    do_calc_lpt_geom(c);

    // The tree must fit in the LPT area twice over.
    long long sz = c->lpt_sz * 2;
    long long lebs_needed = (sz + c->leb_size - 1) / c->leb_size;
    if (lebs_needed > c->lpt_lebs) {
        ubifs_err(c, "too few LPT LEBs");
        return -EINVAL;
    }
    if (c->ltab_sz > c->leb_size) {
        ubifs_err(c, "LPT ltab too big");
        return -EINVAL;
    }
    c->lpt_free_check = c->big_lpt;
    return 0;
}

// The LPT area and main area of a new file system out of `main_lebs` LEBs:
// the smallest LPT area that holds four copies of the tree.
static int calc_dflt_lpt_geom(ubifs_info* c, int* main_lebs, int* big_lpt)
{
    c->lpt_lebs = UBIFS_MIN_LPT_LEBS;
    c->main_lebs = *main_lebs - c->lpt_lebs;
    if (c->main_lebs <= 0)
        return -EINVAL;

    c->big_lpt = 0;
    do_calc_lpt_geom(c);
    if (c->lpt_sz > c->leb_size) {
        c->big_lpt = 1;
        do_calc_lpt_geom(c);
    }

    for (int i = 0; i < 64; i++) {
        long long sz = c->lpt_sz * 4;
        long long lebs_needed = (sz + c->leb_size - 1) / c->leb_size;
        if (lebs_needed > c->lpt_lebs) {
            c->lpt_lebs = int(lebs_needed);
            c->main_lebs = *main_lebs - c->lpt_lebs;
            if (c->main_lebs <= 0)
                return -EINVAL;
            do_calc_lpt_geom(c);
            continue;
        }
        if (c->ltab_sz > c->leb_size) {
            ubifs_err(c, "LPT ltab too big");
            return -EINVAL;
        }
        *main_lebs = c->main_lebs;
        *big_lpt = c->big_lpt;
        return 0;
    }
    return -EINVAL;
}

void ubifs_set_lpt_ltab(ubifs_info* c, int lnum, int free, int dirty)
{
    ubifs_assert(c, lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].free = free;
    c->ltab[lnum - c->lpt_first].dirty = dirty;
}

namespace {

// The writer of a new LPT: nodes one after another, a LEB finished when the
// next node does not fit.
struct dflt_writer {
    ubifs_info* c;
    u8* buf;
    int lnum;
    int len;

    u8* at() const { return buf + len; }
    // Pads the current LEB to the I/O unit and writes it.
    int finish()
    {
        int alen = ubifs_align(len, c->min_io_size);
        ubifs_set_lpt_ltab(c, lnum, c->leb_size - alen, alen - len);
        memset(buf + len, 0xff, size_t(alen - len));
        int err = ubifs_leb_change(c, lnum, buf, alen);
        if (err)
            return err;
        lnum += 1;
        len = 0;
        return 0;
    }
    int room(int sz) { return len + sz > c->leb_size ? finish() : 0; }
};

// The position cursor over the nodes of the level below, laid out by the
// same rule as the writer.
struct dflt_cursor {
    const ubifs_info* c;
    int lnum;
    int offs;

    void next(int sz, int* out_lnum, int* out_offs)
    {
        if (offs + sz > c->leb_size) {
            lnum += 1;
            offs = 0;
        }
        *out_lnum = lnum;
        *out_offs = offs;
        offs += sz;
    }
};

}  // namespace

int ubifs_create_dflt_lpt(ubifs_info* c, int* main_lebs, int lpt_first, int* lpt_lebs, int* big_lpt)
{
    ubifs_assert(c, !c->ltab);

    int err = calc_dflt_lpt_geom(c, main_lebs, big_lpt);
    if (err)
        return err;
    *lpt_lebs = c->lpt_lebs;

    c->lpt_first = lpt_first;
    c->lpt_last = lpt_first + c->lpt_lebs - 1;
    c->main_first = c->leb_cnt - *main_lebs;

    int* lsave = static_cast<int*>(kmalloc_array(size_t(c->lsave_cnt), sizeof(int), GFP_KERNEL));
    auto* pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_KERNEL));
    auto* nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_KERNEL));
    auto* buf = static_cast<u8*>(vmalloc(size_t(c->leb_size)));
    auto* ltab = static_cast<ubifs_lpt_lprops*>(vmalloc(sizeof(ubifs_lpt_lprops) * size_t(c->lpt_lebs)));
    if (!pnode || !nnode || !buf || !ltab || !lsave) {
        err = -ENOMEM;
        goto out;
    }

    ubifs_assert(c, !c->ltab);
    c->ltab = ltab;
    for (int i = 0; i < c->lpt_lebs; i++)
        ltab[i] = ubifs_lpt_lprops{c->leb_size, 0, 0, 0};

    {
        dflt_writer w{c, buf, lpt_first, 0};

        // The first pnode: the LEB of the empty index's one index node, the
        // LEB of the root inode, and two free LEBs.
        int node_sz = ubifs_align(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len, 8);
        int iopos = ubifs_align(node_sz, c->min_io_size);
        pnode->lprops[0].free = c->leb_size - iopos;
        pnode->lprops[0].dirty = iopos - node_sz;
        pnode->lprops[0].flags = LPROPS_INDEX;

        node_sz = UBIFS_INO_NODE_SZ;
        iopos = ubifs_align(node_sz, c->min_io_size);
        pnode->lprops[1].free = c->leb_size - iopos;
        pnode->lprops[1].dirty = iopos - node_sz;

        for (int i = 2; i < UBIFS_LPT_FANOUT; i++)
            pnode->lprops[i].free = c->leb_size;

        ubifs_pack_pnode(c, w.at(), pnode);
        w.len += c->pnode_sz;

        // The other pnodes describe free LEBs only.
        pnode->lprops[0] = ubifs_lprops{};
        pnode->lprops[1] = ubifs_lprops{};
        pnode->lprops[0].free = c->leb_size;
        pnode->lprops[1].free = c->leb_size;
        for (int i = 1; i < c->pnode_cnt; i++) {
            err = w.room(c->pnode_sz);
            if (err)
                goto out;
            pnode->num = i;
            ubifs_pack_pnode(c, w.at(), pnode);
            w.len += c->pnode_sz;
        }

        // The nnodes, level by level from level 1 up; the top one is the root.
        dflt_cursor below{c, lpt_first, 0};
        int bcnt = c->pnode_cnt, bsz = c->pnode_sz;
        for (int level = 1; level <= c->lpt_hght; level++) {
            int cnt = DIV_ROUND_UP(bcnt, UBIFS_LPT_FANOUT);
            int row = c->lpt_hght - level;
            for (int i = 0; i < cnt; i++) {
                err = w.room(c->nnode_sz);
                if (err)
                    goto out;
                if (level == c->lpt_hght) {
                    c->lpt_lnum = w.lnum;
                    c->lpt_offs = w.len;
                }
                for (ubifs_nbranch& br : nnode->nbranch) {
                    if (bcnt) {
                        below.next(bsz, &br.lnum, &br.offs);
                        bcnt -= 1;
                    } else {
                        br.lnum = 0;
                        br.offs = 0;
                    }
                }
                nnode->num = ubifs_calc_nnode_num(row, i);
                ubifs_pack_nnode(c, w.at(), nnode);
                w.len += c->nnode_sz;
            }
            bcnt = cnt;
            bsz = c->nnode_sz;
        }

        if (c->big_lpt) {
            err = w.room(c->lsave_sz);
            if (err)
                goto out;
            c->lsave_lnum = w.lnum;
            c->lsave_offs = w.len;
            int i = 0;
            for (; i < c->lsave_cnt && i < *main_lebs; i++)
                lsave[i] = c->main_first + i;
            for (; i < c->lsave_cnt; i++)
                lsave[i] = c->main_first;
            ubifs_pack_lsave(c, w.at(), lsave);
            w.len += c->lsave_sz;
        }

        // The ltab last, describing its own LEB as finished after it.
        err = w.room(c->ltab_sz);
        if (err)
            goto out;
        c->ltab_lnum = w.lnum;
        c->ltab_offs = w.len;
        int len = w.len + c->ltab_sz;
        int alen = ubifs_align(len, c->min_io_size);
        ubifs_set_lpt_ltab(c, w.lnum, c->leb_size - alen, alen - len);
        ubifs_pack_ltab(c, w.at(), ltab);
        w.len = len;
        memset(buf + len, 0xff, size_t(alen - len));
        err = ubifs_leb_change(c, w.lnum, buf, alen);
        if (err)
            goto out;
        c->nhead_lnum = w.lnum;
        c->nhead_offs = alen;
    }

    err = 0;
out:
    if (c->ltab == ltab)
        c->ltab = nullptr;
    kfree(lsave);
    vfree(ltab);
    vfree(buf);
    kfree(nnode);
    kfree(pnode);
    return err;
}

// ---- dirt of the LPT area ---------------------------------------------------------

void ubifs_add_lpt_dirt(ubifs_info* c, int lnum, int dirty)
{
    if (!dirty || !lnum)
        return;
    ubifs_assert(c, lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].dirty += dirty;
}

void ubifs_add_nnode_dirt(ubifs_info* c, ubifs_nnode* nnode)
{
    ubifs_nnode* np = nnode->parent;
    if (np) {
        ubifs_add_lpt_dirt(c, np->nbranch[nnode->iip].lnum, c->nnode_sz);
        return;
    }
    ubifs_add_lpt_dirt(c, c->lpt_lnum, c->nnode_sz);
    if (!(c->lpt_dirty_flags & LPT_LTAB_DIRTY)) {
        c->lpt_dirty_flags |= LPT_LTAB_DIRTY;
        ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
    }
}

void ubifs_add_pnode_dirt(ubifs_info* c, ubifs_pnode* pnode)
{
    ubifs_add_lpt_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
}

// ---- the tree in memory ------------------------------------------------------------

// Fills a zeroed nnode from lnum:offs (none for a branch to nowhere, whose
// child has no children), validated and numbered; its level and place are
// set from the parent (the root when none).
static int fill_nnode(ubifs_info* c, ubifs_nnode* nnode, ubifs_nnode* parent, int iip, int lnum, int offs)
{
    int err;
    if (lnum == 0) {
        if (c->big_lpt)
            nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    } else {
        err = ubifs_leb_read(c, lnum, c->lpt_node_buf, offs, c->nnode_sz, 1);
        if (err)
            return err;
        err = ubifs_unpack_nnode(c, c->lpt_node_buf, nnode);
        if (err)
            return err;
    }
    err = validate_nnode(c, nnode, parent, iip);
    if (err)
        return err;
    if (!c->big_lpt)
        nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    nnode->level = parent ? parent->level - 1 : c->lpt_hght;
    nnode->parent = parent;
    nnode->iip = iip;
    return 0;
}

int ubifs_read_nnode(ubifs_info* c, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = nullptr;
    int lnum, offs, err;

    if (parent) {
        branch = &parent->nbranch[iip];
        lnum = branch->lnum;
        offs = branch->offs;
    } else {
        lnum = c->lpt_lnum;
        offs = c->lpt_offs;
    }
    auto* nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_NOFS));
    if (!nnode) {
        err = -ENOMEM;
        goto out;
    }
    err = fill_nnode(c, nnode, parent, iip, lnum, offs);
    if (err)
        goto out;
    if (parent)
        branch->nnode = nnode;
    else
        c->lpt_root = nnode;
    return 0;

out:
    ubifs_err(c, "error %d reading nnode at %d:%d", err, lnum, offs);
    dump_stack();
    kfree(nnode);
    return err;
}

static void add_pnode_to_cats(ubifs_info* c, ubifs_pnode* pnode)
{
    for (ubifs_lprops& lp : pnode->lprops) {
        if (!lp.lnum)
            return;
        ubifs_add_to_cat(c, &lp, lp.flags & LPROPS_CAT_BITS);
    }
}

// Fills a pnode from its branch: an entirely free one for a branch to
// nowhere, else the node read from flash, validated and numbered.
static int fill_pnode(ubifs_info* c, ubifs_pnode* pnode, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = &parent->nbranch[iip];
    int err;

    if (branch->lnum == 0) {
        for (ubifs_lprops& lp : pnode->lprops) {
            lp.free = c->leb_size;
            lp.flags = ubifs_categorize_lprops(c, &lp);
        }
        if (c->big_lpt)
            pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
    } else {
        err = ubifs_leb_read(c, branch->lnum, c->lpt_node_buf, branch->offs, c->pnode_sz, 1);
        if (err)
            return err;
        err = unpack_pnode(c, c->lpt_node_buf, pnode);
        if (err)
            return err;
    }
    err = validate_pnode(c, pnode, parent, iip);
    if (err)
        return err;
    if (!c->big_lpt)
        pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
    pnode->parent = parent;
    pnode->iip = iip;
    set_pnode_lnum(c, pnode);
    return 0;
}

static int read_pnode(ubifs_info* c, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = &parent->nbranch[iip];
    auto* pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_NOFS));
    if (!pnode)
        return -ENOMEM;
    int err = fill_pnode(c, pnode, parent, iip);
    if (err) {
        ubifs_err(c, "error %d reading pnode at %d:%d", err, branch->lnum, branch->offs);
        ubifs_dump_pnode(c, pnode, parent, iip);
        dump_stack();
        ubifs_err(c, "calc num: %d", ubifs_calc_pnode_num_from_parent(c, parent, iip));
        kfree(pnode);
        return err;
    }
    branch->pnode = pnode;
    c->pnodes_loaded += 1;
    add_pnode_to_cats(c, pnode);
    return 0;
}

ubifs_nnode* ubifs_get_nnode(ubifs_info* c, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = &parent->nbranch[iip];
    if (branch->nnode)
        return branch->nnode;
    int err = ubifs_read_nnode(c, parent, iip);
    if (err)
        return static_cast<ubifs_nnode*>(ERR_PTR(err));
    return branch->nnode;
}

ubifs_pnode* ubifs_get_pnode(ubifs_info* c, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = &parent->nbranch[iip];
    if (branch->pnode)
        return branch->pnode;
    int err = read_pnode(c, parent, iip);
    if (err)
        return static_cast<ubifs_pnode*>(ERR_PTR(err));
    return branch->pnode;
}

static int load_root(ubifs_info* c)
{
    return c->lpt_root ? 0 : ubifs_read_nnode(c, nullptr, 0);
}

ubifs_pnode* ubifs_pnode_lookup(ubifs_info* c, int i)
{
    int err = load_root(c);
    if (err)
        return static_cast<ubifs_pnode*>(ERR_PTR(err));
    ubifs_nnode* nnode = c->lpt_root;
    i <<= UBIFS_LPT_FANOUT_SHIFT;
    int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (int h = 1; h < c->lpt_hght; h++) {
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_pnode*>(nnode);
    }
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    return ubifs_get_pnode(c, nnode, iip);
}

ubifs_lprops* ubifs_lpt_lookup(ubifs_info* c, int lnum)
{
    int i = lnum - c->main_first;
    ubifs_pnode* pnode = ubifs_pnode_lookup(c, i >> UBIFS_LPT_FANOUT_SHIFT);
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_lprops*>(pnode);
    return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

// Makes an nnode dirty; one the commit is writing is copied first and the
// copy takes its place in the tree.
static ubifs_nnode* dirty_cow_nnode(ubifs_info* c, ubifs_nnode* nnode)
{
    if (!test_bit(COW_CNODE, &nnode->flags)) {
        if (!test_and_set_bit(DIRTY_CNODE, &nnode->flags)) {
            c->dirty_nn_cnt += 1;
            ubifs_add_nnode_dirt(c, nnode);
        }
        return nnode;
    }

    auto* n = static_cast<ubifs_nnode*>(kmemdup(nnode, sizeof(ubifs_nnode), GFP_NOFS));
    if (!n)
        return static_cast<ubifs_nnode*>(ERR_PTR(-ENOMEM));
    n->cnext = nullptr;
    __set_bit(DIRTY_CNODE, &n->flags);
    __clear_bit(COW_CNODE, &n->flags);

    for (ubifs_nbranch& br : n->nbranch)
        if (br.cnode)
            br.cnode->parent = n;

    ubifs_assert(c, !test_bit(OBSOLETE_CNODE, &nnode->flags));
    __set_bit(OBSOLETE_CNODE, &nnode->flags);

    c->dirty_nn_cnt += 1;
    ubifs_add_nnode_dirt(c, nnode);
    if (nnode->parent)
        nnode->parent->nbranch[n->iip].nnode = n;
    else
        c->lpt_root = n;
    return n;
}

static ubifs_pnode* dirty_cow_pnode(ubifs_info* c, ubifs_pnode* pnode)
{
    if (!test_bit(COW_CNODE, &pnode->flags)) {
        if (!test_and_set_bit(DIRTY_CNODE, &pnode->flags)) {
            c->dirty_pn_cnt += 1;
            ubifs_add_pnode_dirt(c, pnode);
        }
        return pnode;
    }

    auto* p = static_cast<ubifs_pnode*>(kmemdup(pnode, sizeof(ubifs_pnode), GFP_NOFS));
    if (!p)
        return static_cast<ubifs_pnode*>(ERR_PTR(-ENOMEM));
    p->cnext = nullptr;
    __set_bit(DIRTY_CNODE, &p->flags);
    __clear_bit(COW_CNODE, &p->flags);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
        if (p->lprops[i].lnum)
            ubifs_replace_cat(c, &pnode->lprops[i], &p->lprops[i]);

    ubifs_assert(c, !test_bit(OBSOLETE_CNODE, &pnode->flags));
    __set_bit(OBSOLETE_CNODE, &pnode->flags);

    c->dirty_pn_cnt += 1;
    ubifs_add_pnode_dirt(c, pnode);
    pnode->parent->nbranch[p->iip].pnode = p;
    return p;
}

ubifs_lprops* ubifs_lpt_lookup_dirty(ubifs_info* c, int lnum)
{
    int err = load_root(c);
    if (err)
        return static_cast<ubifs_lprops*>(ERR_PTR(err));
    ubifs_nnode* nnode = dirty_cow_nnode(c, c->lpt_root);
    if (IS_ERR(nnode))
        return reinterpret_cast<ubifs_lprops*>(nnode);

    int i = lnum - c->main_first;
    int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (int h = 1; h < c->lpt_hght; h++) {
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_lprops*>(nnode);
        nnode = dirty_cow_nnode(c, nnode);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_lprops*>(nnode);
    }
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    ubifs_pnode* pnode = ubifs_get_pnode(c, nnode, iip);
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_lprops*>(pnode);
    pnode = dirty_cow_pnode(c, pnode);
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_lprops*>(pnode);
    ubifs_assert(c, test_bit(DIRTY_CNODE, &pnode->flags));
    return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

void ubifs_make_pnode_dirty(ubifs_info* c, ubifs_pnode* pnode)
{
    if (test_and_set_bit(DIRTY_CNODE, &pnode->flags))
        return;
    c->dirty_pn_cnt += 1;
    ubifs_add_pnode_dirt(c, pnode);
    for (ubifs_nnode* nnode = pnode->parent; nnode; nnode = nnode->parent) {
        if (test_and_set_bit(DIRTY_CNODE, &nnode->flags))
            break;
        c->dirty_nn_cnt += 1;
        ubifs_add_nnode_dirt(c, nnode);
    }
}

// ---- set-up and release --------------------------------------------------------------

void ubifs_lprops_init_info(ubifs_info* c)
{
    mutex_init(&c->lp_mutex);
    spin_lock_init(&c->budget_lock);
    init_rwsem(&c->commit_sem);
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
    INIT_LIST_HEAD(&c->idx_gc);
}

static int read_ltab(ubifs_info* c)
{
    void* buf = vmalloc(size_t(c->ltab_sz));
    if (!buf)
        return -ENOMEM;
    int err = ubifs_leb_read(c, c->ltab_lnum, buf, c->ltab_offs, c->ltab_sz, 1);
    if (!err)
        err = ubifs_unpack_ltab(c, buf, c->ltab);
    vfree(buf);
    return err;
}

static int read_lsave(ubifs_info* c)
{
    void* buf = vmalloc(size_t(c->lsave_sz));
    if (!buf)
        return -ENOMEM;
    int err = ubifs_leb_read(c, c->lsave_lnum, buf, c->lsave_offs, c->lsave_sz, 1);
    if (!err)
        err = ubifs_unpack_lsave(c, buf, c->lsave);
    vfree(buf);
    if (err)
        return err;
    // Loading the saved LEBs' pnodes puts them into their categories.
    for (int i = 0; i < c->lsave_cnt; i++) {
        int lnum = c->lsave[i];
        if (lnum >= c->leb_cnt)
            continue;
        ubifs_lprops* lprops = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lprops))
            return int(PTR_ERR(lprops));
    }
    return 0;
}

static int lpt_init_rd(ubifs_info* c)
{
    c->ltab = static_cast<ubifs_lpt_lprops*>(vmalloc(sizeof(ubifs_lpt_lprops) * size_t(c->lpt_lebs)));
    if (!c->ltab)
        return -ENOMEM;
    c->lpt_node_buf = kmalloc(size_t(max(c->nnode_sz, c->pnode_sz)), GFP_KERNEL);
    if (!c->lpt_node_buf)
        return -ENOMEM;
    for (ubifs_lpt_heap& heap : c->lpt_heaps) {
        heap.arr = static_cast<ubifs_lprops**>(kmalloc_array(LPT_HEAP_SZ, sizeof(void*), GFP_KERNEL));
        if (!heap.arr)
            return -ENOMEM;
        heap.cnt = 0;
        heap.max_cnt = LPT_HEAP_SZ;
    }
    c->dirty_idx_heap.arr = static_cast<ubifs_lprops**>(kmalloc_array(LPT_HEAP_SZ, sizeof(void*), GFP_KERNEL));
    if (!c->dirty_idx_heap.arr)
        return -ENOMEM;
    c->dirty_idx_heap.cnt = 0;
    c->dirty_idx_heap.max_cnt = LPT_HEAP_SZ;
    return read_ltab(c);
}

static int lpt_init_wr(ubifs_info* c)
{
    c->ltab_copy = static_cast<ubifs_lpt_lprops*>(vmalloc(sizeof(ubifs_lpt_lprops) * size_t(c->lpt_lebs)));
    if (!c->ltab_copy)
        return -ENOMEM;
    c->lpt_leb_buf = vmalloc(size_t(c->leb_size));
    if (!c->lpt_leb_buf)
        return -ENOMEM;
    if (c->big_lpt) {
        c->lsave = static_cast<int*>(kmalloc_array(size_t(c->lsave_cnt), sizeof(int), GFP_NOFS));
        if (!c->lsave)
            return -ENOMEM;
        int err = read_lsave(c);
        if (err)
            return err;
    }
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (c->ltab[i].free != c->leb_size)
            continue;
        int err = ubifs_leb_unmap(c, i + c->lpt_first);
        if (err)
            return err;
    }
    return 0;
}

int ubifs_lpt_init(ubifs_info* c, int rd, int wr)
{
    int err;
    if (rd) {
        err = lpt_init_rd(c);
        if (err)
            goto out_err;
    }
    if (wr) {
        err = lpt_init_wr(c);
        if (err)
            goto out_err;
    }
    return 0;

out_err:
    if (wr)
        ubifs_lpt_free(c, 1);
    if (rd)
        ubifs_lpt_free(c, 0);
    return err;
}

// Frees the children of every nnode below nnode, children first.
static void free_tree(ubifs_nnode* nnode)
{
    for (ubifs_nbranch& br : nnode->nbranch) {
        if (!br.cnode)
            continue;
        if (br.cnode->level)
            free_tree(br.nnode);
        kfree(br.cnode);
        br.cnode = nullptr;
    }
}

void lpt_free_obsolete_cnodes(ubifs_info* c)
{
    ubifs_cnode* cnext = c->lpt_commit_list;
    if (!cnext)
        return;
    do {
        ubifs_cnode* cnode = cnext;
        cnext = cnode->cnext;
        if (test_bit(OBSOLETE_CNODE, &cnode->flags))
            kfree(cnode);
        else
            cnode->cnext = nullptr;
    } while (cnext != c->lpt_commit_list);
    c->lpt_commit_list = nullptr;
}

void ubifs_lpt_free(ubifs_info* c, int wr_only)
{
    lpt_free_obsolete_cnodes(c);
    vfree(c->ltab_copy);
    c->ltab_copy = nullptr;
    vfree(c->lpt_leb_buf);
    c->lpt_leb_buf = nullptr;
    kfree(c->lsave);
    c->lsave = nullptr;
    if (wr_only)
        return;

    if (c->lpt_root) {
        free_tree(c->lpt_root);
        kfree(c->lpt_root);
        c->lpt_root = nullptr;
    }
    for (ubifs_lpt_heap& heap : c->lpt_heaps) {
        kfree(heap.arr);
        heap.arr = nullptr;
        heap.cnt = 0;
    }
    kfree(c->dirty_idx_heap.arr);
    c->dirty_idx_heap.arr = nullptr;
    c->dirty_idx_heap.cnt = 0;
    vfree(c->ltab);
    c->ltab = nullptr;
    kfree(c->lpt_node_buf);
    c->lpt_node_buf = nullptr;
    // The categories described the freed tree.
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
    c->freeable_cnt = 0;
    c->in_a_category_cnt = 0;
    c->pnodes_loaded = 0;
    c->dirty_pn_cnt = c->dirty_nn_cnt = 0;
}

// ---- the range scan ---------------------------------------------------------------------

namespace {

// One level of the scan's path: the node in use, and room for a node read
// only for the scan.
struct lpt_scan_node {
    union {
        ubifs_nnode nnode;
        ubifs_pnode pnode;
        ubifs_cnode cnode;
    };
    int in_tree;
    union {
        ubifs_nnode* nnode;
        ubifs_pnode* pnode;
        ubifs_cnode* cnode;
    } ptr;
};

}  // namespace

static ubifs_nnode* scan_get_nnode(ubifs_info* c, lpt_scan_node* path, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = &parent->nbranch[iip];
    ubifs_nnode* nnode = branch->nnode;
    if (nnode) {
        path->in_tree = 1;
        path->ptr.nnode = nnode;
        return nnode;
    }
    nnode = &path->nnode;
    path->in_tree = 0;
    path->ptr.nnode = nnode;
    memset(nnode, 0, sizeof(ubifs_nnode));
    int err = fill_nnode(c, nnode, parent, iip, branch->lnum, branch->offs);
    if (err)
        return static_cast<ubifs_nnode*>(ERR_PTR(err));
    return nnode;
}

static ubifs_pnode* scan_get_pnode(ubifs_info* c, lpt_scan_node* path, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = &parent->nbranch[iip];
    ubifs_pnode* pnode = branch->pnode;
    if (pnode) {
        path->in_tree = 1;
        path->ptr.pnode = pnode;
        return pnode;
    }
    pnode = &path->pnode;
    path->in_tree = 0;
    path->ptr.pnode = pnode;
    memset(pnode, 0, sizeof(ubifs_pnode));
    if (branch->lnum) {
        ubifs_assert(c, branch->lnum >= c->lpt_first && branch->lnum <= c->lpt_last);
        ubifs_assert(c, branch->offs >= 0 && branch->offs < c->leb_size);
    }
    int err = fill_pnode(c, pnode, parent, iip);
    if (err)
        return static_cast<ubifs_pnode*>(ERR_PTR(err));
    return pnode;
}

int ubifs_lpt_scan_nolock(ubifs_info* c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb, void* data)
{
    int err = 0, i, h, iip, shft;
    ubifs_nnode* nnode;
    ubifs_pnode* pnode;
    lpt_scan_node* path;

    if (start_lnum == -1) {
        start_lnum = end_lnum + 1;
        if (start_lnum >= c->leb_cnt)
            start_lnum = c->main_first;
    }
    ubifs_assert(c, start_lnum >= c->main_first && start_lnum < c->leb_cnt);
    ubifs_assert(c, end_lnum >= c->main_first && end_lnum < c->leb_cnt);
    if (start_lnum < c->main_first || start_lnum >= c->leb_cnt || end_lnum < c->main_first || end_lnum >= c->leb_cnt)
        return -EINVAL;

    err = load_root(c);
    if (err)
        return err;
    path = static_cast<lpt_scan_node*>(kmalloc_array(size_t(c->lpt_hght + 1), sizeof(lpt_scan_node), GFP_NOFS));
    if (!path)
        return -ENOMEM;
    path[0].ptr.nnode = c->lpt_root;
    path[0].in_tree = 1;

again:
    // Down to the pnode of the start LEB.
    nnode = c->lpt_root;
    i = start_lnum - c->main_first;
    shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (h = 1; h < c->lpt_hght; h++) {
        iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = scan_get_nnode(c, path + h, nnode, iip);
        if (IS_ERR(nnode)) {
            err = int(PTR_ERR(nnode));
            goto out;
        }
    }
    iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    pnode = scan_get_pnode(c, path + h, nnode, iip);
    if (IS_ERR(pnode)) {
        err = int(PTR_ERR(pnode));
        goto out;
    }
    iip = i & (UBIFS_LPT_FANOUT - 1);

    for (;;) {
        ubifs_lprops* lprops = &pnode->lprops[iip];
        int lnum = lprops->lnum;
        int ret = scan_cb(c, lprops, path[h].in_tree, data);
        if (ret < 0) {
            err = ret;
            goto out;
        }
        if (ret & LPT_SCAN_ADD) {
            // Put the nodes of the path that were read only for the scan
            // into the tree.
            for (h = 1; h < c->lpt_hght; h++) {
                if (path[h].in_tree)
                    continue;
                nnode = static_cast<ubifs_nnode*>(kmemdup(&path[h].nnode, sizeof(ubifs_nnode), GFP_NOFS));
                if (!nnode) {
                    err = -ENOMEM;
                    goto out;
                }
                nnode->parent->nbranch[nnode->iip].nnode = nnode;
                path[h].ptr.nnode = nnode;
                path[h].in_tree = 1;
                path[h + 1].cnode.parent = nnode;
            }
            if (path[h].in_tree) {
                ubifs_ensure_cat(c, lprops);
            } else {
                pnode = static_cast<ubifs_pnode*>(kmemdup(&path[h].pnode, sizeof(ubifs_pnode), GFP_NOFS));
                if (!pnode) {
                    err = -ENOMEM;
                    goto out;
                }
                pnode->parent->nbranch[pnode->iip].pnode = pnode;
                path[h].ptr.pnode = pnode;
                path[h].in_tree = 1;
                add_pnode_to_cats(c, pnode);
                c->pnodes_loaded += 1;
            }
            if (dbg_is_chk_lprops(c) || dbg_is_chk_gen(c)) {
                err = dbg_check_lpt_nodes(c, lpt_cnode(c->lpt_root), 0, 0);
                if (!err)
                    err = dbg_check_cats(c);
                if (err)
                    goto out;
            }
        }
        if (ret & LPT_SCAN_STOP) {
            err = 0;
            break;
        }
        if (lnum == end_lnum) {
            err = -ENOSPC;
            goto out;
        }
        if (lnum + 1 >= c->leb_cnt) {
            start_lnum = c->main_first;
            goto again;
        }
        if (iip + 1 < UBIFS_LPT_FANOUT) {
            iip += 1;
            continue;
        }
        // Up until the index can move right, then down the left edge.
        int up;
        do {
            up = path[h].ptr.cnode->iip;
            h -= 1;
            ubifs_assert(c, h >= 0);
            if (h < 0) {
                err = -EINVAL;
                goto out;
            }
        } while (up + 1 >= UBIFS_LPT_FANOUT);
        nnode = path[h].ptr.nnode;
        iip = up + 1;
        for (h += 1; h < c->lpt_hght; h++) {
            nnode = scan_get_nnode(c, path + h, nnode, iip);
            if (IS_ERR(nnode)) {
                err = int(PTR_ERR(nnode));
                goto out;
            }
            iip = 0;
        }
        pnode = scan_get_pnode(c, path + h, nnode, iip);
        if (IS_ERR(pnode)) {
            err = int(PTR_ERR(pnode));
            goto out;
        }
        iip = 0;
    }
out:
    kfree(path);
    return err;
}

}  // namespace orvek
