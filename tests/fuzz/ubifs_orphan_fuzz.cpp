// The orphan-area walk of an unclean mount on fuzzed orphan LEBs: UBI runs
// on a CFI NOR chip model of 32 eraseblocks of 64 KiB loaded with a ubinize
// image of one dynamic volume whose LEBs are all mapped; UBIFS's per-mount
// record uses a minimal I/O unit of 8 bytes and two orphan LEBs. The input
// is cut into two LEB-sized parts, the two orphan LEBs. The index holds two
// inodes, both still linked, in a main LEB written by the target: the walk
// looks every recorded number up and records it for erasure. The records
// must then be consistent; nothing may crash or leak.
#include <vector>

#include "journal.h"
#include "ubifs_fuzz_rig.h"

namespace orvek {
namespace {

constexpr int ORPH_FIRST = 7, ORPH_LAST = 8, MAIN_LEB = 9;

// Writes into the main LEB two inode nodes (inodes 100 and 101, one link
// each) and an index node over them, which becomes the root.
void put_index(ubifs_info* c)
{
    std::vector<u8> buf(size_t(leb_size), 0xff);
    int offs = 0;
    for (unsigned long inum = 100; inum <= 101; inum++) {
        auto ino = reinterpret_cast<ubifs_ino_node*>(buf.data() + offs);
        std::memset(ino, 0, UBIFS_INO_NODE_SZ);
        ubifs_key key;
        ino_key_init(&key, inum);
        ino->ch.node_type = UBIFS_INO_NODE;
        key_write(c, &key, ino->key);
        ino->nlink = cpu_to_le32(1);
        ino->mode = cpu_to_le32(0100644);
        ubifs_prepare_node(c, ino, UBIFS_INO_NODE_SZ, 0);
        offs += UBIFS_INO_NODE_SZ;
    }
    int len = ubifs_idx_node_sz(2);
    auto idx = reinterpret_cast<ubifs_idx_node*>(buf.data() + offs);
    std::memset(idx, 0, size_t(len));
    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = cpu_to_le16(2);
    idx->level = cpu_to_le16(0);
    for (int i = 0; i < 2; i++) {
        auto br = reinterpret_cast<ubifs_branch*>(idx->branches + i * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN));
        ubifs_key key;
        ino_key_init(&key, 100 + unsigned(i));
        key_write(c, &key, br->key);
        br->lnum = cpu_to_le32(MAIN_LEB);
        br->offs = cpu_to_le32(u32(i * UBIFS_INO_NODE_SZ));
        br->len = cpu_to_le32(UBIFS_INO_NODE_SZ);
    }
    ubifs_prepare_node(c, idx, len, 0);
    input whole{buf.data(), buf.size()};
    put_part(&whole, 0, MAIN_LEB);
    c->zroot.lnum = MAIN_LEB;
    c->zroot.offs = offs;
    c->zroot.len = len;
}

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    attach_once();
    put_part(in, 0, ORPH_FIRST);
    put_part(in, 1, ORPH_LAST);
    ubifs_info c{};
    ubifs_stats_info stats{};
    init_info(&c, &stats);
    c.orph_lebs = 2;
    c.orph_first = ORPH_FIRST;
    c.orph_last = ORPH_LAST;
    c.main_first = MAIN_LEB;
    c.main_lebs = VOL_LEBS - MAIN_LEB;
    ubifs_commit_init_info(&c);
    c.old_idx = rb_root{nullptr};
    c.cmt_no = 5;
    c.sbuf = vmalloc(size_t(c.leb_size));
    if (!c.sbuf)
        std::abort();
    put_index(&c);

    int err = ubifs_mount_orphans(&c, 1, 1);
    // Every recorded number waits for erasure, once.
    int chained = 0;
    for (orphan_entry* o = c.orphan_dnext; o; o = o->dnext) {
        if (!o->del || o->new_ || o->cmt || chained > c.tot_orphans)
            std::abort();
        chained++;
    }
    int in_tree = 0;
    for (rb_node* p = rb_first(&c.orphan_tree); p; p = rb_next(p))
        in_tree++;
    if (chained != c.tot_orphans || in_tree != c.tot_orphans)
        std::abort();
    if (!err && (c.ohead_lnum < c.orph_first || c.ohead_lnum > c.orph_last || c.ohead_offs < 0 ||
                 c.ohead_offs > c.leb_size))
        std::abort();
    // The linked inodes stay.
    {
        std::vector<u8> ino(UBIFS_MAX_INO_NODE_SZ);
        ubifs_key key;
        ino_key_init(&key, 100);
        if (!err && ubifs_tnc_lookup(&c, &key, ino.data()))
            std::abort();
    }
    free_orphans(&c);
    ubifs_tnc_close(&c);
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
