// The LEB properties tree read from fuzzed LPT LEBs: UBI runs on a CFI NOR
// chip model of 32 eraseblocks of 64 KiB loaded with a ubinize image of one
// dynamic volume whose LEBs are all mapped; UBIFS's per-mount record uses a
// minimal I/O unit of 8 bytes. The input starts with a 16-byte header (the
// model and the positions of the root, the ltab and the lsave, as a master
// node gives them, kept within the LPT area), followed by the two LPT LEBs.
// The tree's reading half is set up, every main LEB looked up, the whole
// area scanned with additions and the checks on, and everything released.
// Nothing may crash or leak.
#include "debug.h"
#include "lpt.h"
#include "ubifs_fuzz_rig.h"

namespace orvek {
namespace {

u32 get_le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// An offset for a node of `sz` bytes that fits in the LEB.
int place(u32 v, int sz) { return int(v % u32(leb_size - sz + 1)); }

int add_all(ubifs_info*, const ubifs_lprops*, int in_tree, void*) { return in_tree ? 0 : LPT_SCAN_ADD; }

constexpr size_t HEADER = 16;

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    attach_once();
    if (in->size < HEADER)
        return;
    const u8* h = in->data;
    input rest{in->data + HEADER, in->size - HEADER};
    put_part(&rest, 0, 5);
    put_part(&rest, 1, 6);
    ubifs_info c{};
    ubifs_stats_info stats{};
    debug_info dbg{};
    init_info(&c, &stats);
    c.dbg = &dbg;
    ubifs_lprops_init_info(&c);
    c.lsave_cnt = 256;
    c.big_lpt = h[0] & 1;
    if (ubifs_calc_lpt_geom(&c))
        return;
    c.lpt_lnum = 5 + (h[1] & 1);
    c.lpt_offs = place(get_le32(h + 2) & 0xFFFF, c.nnode_sz);
    c.ltab_lnum = 5 + ((h[1] >> 1) & 1);
    c.ltab_offs = place(get_le32(h + 6) & 0xFFFF, c.ltab_sz);
    c.lsave_lnum = 5 + ((h[1] >> 2) & 1);
    c.lsave_offs = place(get_le32(h + 10) & 0xFFFF, c.lsave_sz);
    c.lscan_lnum = c.main_first + int(h[14] % u8(c.main_lebs));
    dbg.chk_gen = h[15] & 1;
    dbg.chk_lprops = (h[15] >> 1) & 1;
    if (c.big_lpt) {
        // The lsave node's reader on its own: the writing half is not set up
        // here, as it would erase LEBs.
        int* lsave = static_cast<int*>(kcalloc(size_t(c.lsave_cnt), sizeof(int), GFP_KERNEL));
        void* buf = kmalloc(size_t(c.lsave_sz), GFP_KERNEL);
        if (!lsave || !buf)
            std::abort();
        if (!ubifs_leb_read(&c, c.lsave_lnum, buf, c.lsave_offs, c.lsave_sz, 1))
            (void)ubifs_unpack_lsave(&c, buf, lsave);
        kfree(buf);
        kfree(lsave);
    }
    if (ubifs_lpt_init(&c, 1, 0) == 0) {
        mutex_lock(&c.lp_mutex);
        for (int lnum = c.main_first; lnum < c.leb_cnt; lnum++) {
            const ubifs_lprops* lp = ubifs_lpt_lookup(&c, lnum);
            if (IS_ERR(lp))
                continue;
            // What the tree hands out has passed validation.
            if (lp->lnum != lnum || lp->free < 0 || lp->dirty < 0 || lp->free + lp->dirty > c.leb_size)
                std::abort();
        }
        (void)ubifs_lpt_scan_nolock(&c, -1, c.lscan_lnum, add_all, nullptr);
        // Dirtying lookups account the superseded nodes in the ltab.
        for (int lnum = c.main_first; lnum < c.leb_cnt; lnum += 3)
            (void)ubifs_lpt_lookup_dirty(&c, lnum);
        mutex_unlock(&c.lp_mutex);
        ubifs_lpt_free(&c, 0);
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::input in{data, size};
    fuzz::run_in_kernel(orvek::one, &in);
    return 0;
}
