// UBIFS LEB scanning and the master-node choice on fuzzed LEBs: UBI runs on
// a CFI NOR chip model of 32 eraseblocks of 64 KiB loaded with a ubinize
// image of one dynamic volume whose LEBs are all mapped;
// UBIFS's per-mount record uses a minimal I/O unit of 8 bytes. The input is
// cut into three LEB-sized parts (shorter inputs leave the rest erased): the
// first is scanned as a main-area LEB, the other two become the two master
// LEBs, from which the current master node is chosen and checked. Index
// nodes the scan finds are loaded into znodes, and the first one is taken
// as the root of an index that is walked. Nothing may crash or leak.
#include "ubifs_fuzz_rig.h"

namespace orvek {
namespace {

// Loads an index node found by the scan into a znode: a znode the loader
// accepts has 1 to `fanout` branches in key order, each inside the main
// area, and child index nodes no longer than the largest index node.
void load_index_node(ubifs_info* c, const scan_node* snod)
{
    ubifs_zbranch zbr{};
    zbr.lnum = 10;
    zbr.offs = snod->offs;
    zbr.len = snod->len;
    ubifs_znode* z = ubifs_load_znode(c, &zbr, nullptr, 0);
    if (IS_ERR(z))
        return;
    if (z->child_cnt < 1 || z->child_cnt > c->fanout || z->level > UBIFS_MAX_LEVELS || zbr.znode != z)
        std::abort();
    for (int i = 0; i < z->child_cnt; i++) {
        const ubifs_zbranch* b = &z->zbranch[i];
        if (b->lnum < c->main_first || b->lnum >= c->leb_cnt || b->offs < 0 || (b->offs & 7) ||
            b->offs + b->len > c->leb_size || b->znode)
            std::abort();
        if (z->level && (b->len < ubifs_idx_node_sz(1) || b->len > c->max_idx_node_sz))
            std::abort();
        if (i && keys_cmp(&z->zbranch[i - 1].key, &b->key) > 0)
            std::abort();
    }
    kfree(z);
    atomic_dec(&c->clean_zn_cnt);
    atomic_dec(&global_clean_zn_cnt);
}

// Takes an index node found by the scan as the root of the index and steps
// through the first bottom branches, loading the znodes on the way; then
// frees the tree.
void walk_index(ubifs_info* c, const scan_node* snod)
{
    c->zroot.lnum = 10;
    c->zroot.offs = snod->offs;
    c->zroot.len = snod->len;
    {
        mutex_guard guard(&c->tnc_mutex);
        ubifs_key key;
        key.u32_[0] = 0;
        key.u32_[1] = 0;
        ubifs_znode* zn;
        int n;
        if (ubifs_lookup_level0(c, &key, &zn, &n) >= 0) {
            for (int steps = 0; steps < 200; steps++) {
                if (n >= 0 && (zn->level != 0 || n >= zn->child_cnt))
                    std::abort();
                if (tnc_next(c, &zn, &n))
                    break;
            }
        }
    }
    ubifs_tnc_close(c);
    if (atomic_read(&c->clean_zn_cnt) || atomic_read(&global_clean_zn_cnt))
        std::abort();
    c->zroot = ubifs_zbranch{};
}

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    attach_once();
    put_part(in, 0, 10);
    put_part(in, 1, 1);
    put_part(in, 2, 2);
    ubifs_info c{};
    ubifs_stats_info stats{};
    init_info(&c, &stats);
    c.sbuf = vmalloc(size_t(c.leb_size));
    if (!c.sbuf)
        std::abort();
    scan_leb* sleb = ubifs_scan(&c, 10, 0, c.sbuf, 0);
    if (!IS_ERR(sleb)) {
        scan_node* snod;
        int count = 0, walked = 0;
        list_for_each_entry(snod, &sleb->nodes, list) {
            // Every node found lies inside the LEB and passed its check.
            if (snod->offs < 0 || snod->offs + snod->len > c.leb_size || (snod->offs & 7))
                std::abort();
            if (ubifs_check_node(&c, snod->node, c.leb_size - snod->offs, 10, snod->offs, 1, 1))
                std::abort();
            if (snod->type == UBIFS_IDX_NODE) {
                load_index_node(&c, snod);
                if (!walked++)
                    walk_index(&c, snod);
            }
            count++;
        }
        if (count != sleb->nodes_cnt || sleb->endpt % c.min_io_size)
            std::abort();
        ubifs_scan_destroy(sleb);
    }
    (void)ubifs_read_master(&c);
    kfree(c.mst_node);
    vfree(c.sbuf);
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
