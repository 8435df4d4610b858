// The diagnostic dumps: the key formatter, node dumps of made-up and of
// real nodes with their edge cases, and the LEB, LEB-properties, budgeting,
// LPT, cached-index and inode dumps of a mounted image.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/namei.h>

#include "dbg_rig.h"
#include "tnc.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// The three tests that mount the image read it through the helpers here; all of them judge a dump
// by searching its captured text. A substring match says nothing about where in the log the text
// came from, so the tests clear the capture between dumps; without that, a line left by an earlier
// dump could satisfy a later check.
class UbifsDump : public UbifsMounted {
protected:
    // The lines of a captured log, for counting.
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        // The search resumes one character after the start of a match, not after its end, so
        // overlapping matches would be counted too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    static bool has(const std::string& text, const std::string& what)
    {
        return text.find(what) != std::string::npos;
    }
    // The inode number of a path below the mount.
    unsigned long inum_of(const std::string& rel)
    {
        orvek::path p;
        EXPECT_EQ(kern_path((DBG_MNT + "/" + rel).c_str(), 0, &p), 0) << rel;
        unsigned long ino = p.dentry->d_inode->i_ino;
        path_put(&p);
        return ino;
    }
    // A node of the mounted tree read through the index.
    std::vector<u8> locate(const ubifs_key& key)
    {
        // The buffer holds the largest node and starts as zeros, so a shorter node is followed by
        // zeros. Callers pass the whole buffer size to the dump and leave it to the length in the
        // node's header to end the decoding.
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ + 8, 0);
        EXPECT_EQ(ubifs_tnc_lookup(c, &key, buf.data()), 0);
        return buf;
    }
};

TEST_F(UbifsDump, KeysFormatByType)
{
    // The image is started but mount_rw is not called: the formatter needs only the key format and
    // the key, not a mounted tree.
    start("default.img");
    mount_rec m(desc);
    const struct {
        const char* what;
        // Lambdas without captures convert to plain function pointers, so each row can build its
        // key with the init helper for that type.
        void (*make)(ubifs_key*);
        const char* text;
    } cases[] = {
        {"inode", [](ubifs_key* k) { ino_key_init(k, 65); }, "(65, inode)"},
        {"data", [](ubifs_key* k) { data_key_init(k, 65, 3); }, "(65, data, 3)"},
        {"entry", [](ubifs_key* k) { dent_key_init_hash(k, 1, 0x1234); }, "(1, direntry, 0x001234)"},
        {"attribute", [](ubifs_key* k) { xent_key_init_hash(k, 70, 0x1abcdef); }, "(70, xentry, 0x1abcdef)"},
        {"truncation", [](ubifs_key* k) { trun_key_init(k, 66); }, "(66, truncate)"},
        {"bad type", [](ubifs_key* k) { k->u32_[0] = 65, k->u32_[1] = 5u << 29 | 7; },
         "(bad key type: 0x000041, 0xa0000007)"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        ubifs_key key{};
        t.make(&key);
        char buf[DBG_KEY_BUF_LEN];
        EXPECT_STREQ(dbg_snprintf_key(&m.c, &key, buf, DBG_KEY_BUF_LEN), t.text);
    }
    // The format is changed last because every later call on this record would see it. The key
    // itself is a valid inode key, so the text shows that the format is checked before the type is
    // looked at.
    m.c.key_fmt = 1;
    ubifs_key key{};
    ino_key_init(&key, 65);
    char buf[DBG_KEY_BUF_LEN];
    EXPECT_STREQ(dbg_snprintf_key(&m.c, &key, buf, DBG_KEY_BUF_LEN), "bad key format 1");
}

// Made-up nodes: what is not a node, unknown types, nodes cut short by the
// header or by the buffer, names with unprintable bytes, orphans, padding.
TEST_F(UbifsDump, NodeDumpEdgeCases)
{
    start("default.img");
    mount_rec m(desc);
    ubifs_info* mc = &m.c;
    libtest::log_capture log;

    // A buffer of zeros: the first 24 bytes in one row.
    std::vector<u8> zeros(64, 0);
    // A zero magic is enough to make the dump give up on decoding. The 24 bytes are the size of
    // the common node header, and 0x18 is 24, so a row with that offset would mean the dump went
    // past the header.
    ubifs_dump_node(mc, zeros.data(), 64);
    EXPECT_TRUE(has(log.text(), "Not a node, first 24 bytes:\n")) << log.text();
    EXPECT_EQ(count(log.text(), "00000000: 00 00"), 1) << log.text();
    EXPECT_FALSE(has(log.text(), "00000018: ")) << "24 bytes, one row";
    EXPECT_FALSE(has(log.text(), "magic"));

    // Builds a zeroed node whose header claims len bytes inside a buffer of alloc bytes; the two
    // differ where a test needs slack. The type is set before ubifs_prepare_node because that call
    // fills in the rest of the header and computes the checksum over the bytes that include the
    // type.
    auto node = [mc](int type, int len, int alloc) {
        std::vector<u8> n(size_t(alloc), 0);
        auto ch = reinterpret_cast<ubifs_ch*>(n.data());
        ch->node_type = u8(type);
        ubifs_prepare_node(mc, n.data(), len, 0);
        return n;
    };
    // A type above the last one is named and not decoded.
    log.clear();
    std::vector<u8> odd = node(UBIFS_ORPH_NODE, 40, 64);
    // Byte 20 of the common header is the node type: it follows the magic (4 bytes), the checksum
    // (4), the sequence number (8) and the length (4).
    odd[20] = 14;
    ubifs_dump_node(mc, odd.data(), 64);
    EXPECT_TRUE(has(log.text(), "node type 14 was not recognized")) << log.text();
    EXPECT_FALSE(has(log.text(), "sqnum"));

    // The header says 4144 bytes, the buffer has 100: only those are read.
    log.clear();
    // The maximum data node is a 48-byte fixed part plus a 4096-byte block, 4144 in all. With a
    // limit of 100 bytes the dump may show 100 - 48 = 52 bytes of data, yet it still prints the
    // header's own length beside the truncated one.
    std::vector<u8> dn = node(UBIFS_DATA_NODE, UBIFS_MAX_DATA_NODE_SZ, UBIFS_MAX_DATA_NODE_SZ);
    auto data = reinterpret_cast<ubifs_data_node*>(dn.data());
    ubifs_key key;
    data_key_init(&key, 70, 2);
    // The key and the size are stored after the checksum was computed and the node is not prepared
    // again; the dump is still expected to decode them, so it does not depend on a matching
    // checksum.
    key_write(mc, &key, data->key);
    data->size = cpu_to_le32(4096);
    ubifs_dump_node(mc, dn.data(), 100);
    EXPECT_TRUE(has(log.text(), "\tnode_type      1 (data node)\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tgroup_type     0 (no node group)\n"));
    EXPECT_TRUE(has(log.text(), "\tlen            4144\n"));
    EXPECT_TRUE(has(log.text(), "\ttruncated node length      100\n"));
    EXPECT_TRUE(has(log.text(), "\tkey            (70, data, 2)\n"));
    EXPECT_TRUE(has(log.text(), "\tdata size      4096\n"));
    EXPECT_TRUE(has(log.text(), "\tdata (length = 52):\n"));

    // Shorter than the type's minimum: the bytes after the header.
    log.clear();
    // An inode node has a fixed part of 160 bytes, so 100 cannot hold one. Decoding its fields
    // would read past the buffer; the dump prints the 100 - 24 = 76 bytes after the header
    // instead.
    std::vector<u8> in = node(UBIFS_INO_NODE, 100, 100);
    ubifs_dump_node(mc, in.data(), 100);
    EXPECT_TRUE(has(log.text(), "node len(100) is too short for inode node, left 76 bytes:")) << log.text();
    EXPECT_FALSE(has(log.text(), "creat_sqnum"));

    // A name with a newline prints "?" for it; a name longer than the node
    // is not printed.
    log.clear();
    const char name[] = "a\nb";
    std::vector<u8> de = node(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ + 4, UBIFS_DENT_NODE_SZ + 8);
    auto dent = reinterpret_cast<ubifs_dent_node*>(de.data());
    dent_key_init_hash(&key, 1, 0x77);
    key_write(mc, &key, dent->key);
    dent->inum = cpu_to_le64(65);
    dent->type = UBIFS_ITYPE_REG;
    dent->nlen = cpu_to_le16(3);
    // Four bytes are copied, the three of the name and the terminating zero, which is why the node
    // is UBIFS_DENT_NODE_SZ + 4 long while nlen stays 3.
    std::memcpy(dent->name, name, 4);
    ubifs_prepare_node(mc, de.data(), UBIFS_DENT_NODE_SZ + 4, 0);
    ubifs_dump_node(mc, de.data(), int(de.size()));
    EXPECT_TRUE(has(log.text(), "\tnode_type      2 (direntry node)\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tkey            (1, direntry, 0x000077)\n"));
    EXPECT_TRUE(has(log.text(), "\tinum           65\n"));
    EXPECT_TRUE(has(log.text(), "\tnlen           3\n"));
    EXPECT_TRUE(has(log.text(), "\tname           a?b\n")) << log.text();
    log.clear();
    // Only four bytes follow the fixed part, so a length of 300 must be refused before the name is
    // touched. The other fields stay as they were.
    dent->nlen = cpu_to_le16(300);
    ubifs_prepare_node(mc, de.data(), UBIFS_DENT_NODE_SZ + 4, 0);
    ubifs_dump_node(mc, de.data(), int(de.size()));
    EXPECT_TRUE(has(log.text(), "\tname           (bad name length, not printing, bad or corrupted node)\n"))
        << log.text();

    // An orphan node: the commit number without the last-node bit, the bit,
    // and the inode numbers the length holds.
    log.clear();
    // The node carries no count of its inode numbers; the dump derives it from the length. Here 16
    // bytes follow the fixed part, and at 8 bytes a number that gives 2.
    std::vector<u8> on = node(UBIFS_ORPH_NODE, UBIFS_ORPH_NODE_SZ + 16, UBIFS_ORPH_NODE_SZ + 16);
    auto orph = reinterpret_cast<ubifs_orph_node*>(on.data());
    orph->cmt_no = cpu_to_le64(5 | UBIFS_LAST_ORPH_FLAG);
    orph->inos[0] = cpu_to_le64(100);
    orph->inos[1] = cpu_to_le64(101);
    ubifs_prepare_node(mc, on.data(), UBIFS_ORPH_NODE_SZ + 16, 0);
    ubifs_dump_node(mc, on.data(), int(on.size()));
    EXPECT_TRUE(has(log.text(), "\tcommit number  5\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tlast node flag 1\n"));
    EXPECT_TRUE(has(log.text(), "\t2 orphan inode numbers:\n"));
    EXPECT_TRUE(has(log.text(), "\t  ino 100\n"));
    EXPECT_TRUE(has(log.text(), "\t  ino 101\n"));

    // A padding node.
    log.clear();
    std::vector<u8> pad(64, 0);
    // ubifs_pad writes a complete padding node itself, header included, so the node helper is not
    // used. The padding length leaves out the node's own 28 bytes: 64 - 28 = 36.
    ubifs_pad(mc, pad.data(), 64);
    ubifs_dump_node(mc, pad.data(), 64);
    EXPECT_TRUE(has(log.text(), "\tnode_type      5 (padding node)\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tpad_len        36\n"));
}

// Real nodes of a mounted image: superblock, master, index, inode, entry
// and data nodes show their key fields.
TEST_F(UbifsDump, NodesOfAMountedImage)
{
    start("default.img");
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    libtest::log_capture log;

    // The literal values pin properties of default.img, such as a LEB of 126976 bytes, which is 62
    // pages of 2048. The fanout, and the master node's values further down, are compared with the
    // mounted state instead.
    ubifs_dump_node(c, c->sup_node, UBIFS_SB_NODE_SZ);
    EXPECT_TRUE(has(log.text(), "\tnode_type      6 (superblock node)\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tkey_hash       0 (R5)\n"));
    EXPECT_TRUE(has(log.text(), "\tkey_fmt        0 (simple)\n"));
    EXPECT_TRUE(has(log.text(), "\tmin_io_size    2048\n"));
    EXPECT_TRUE(has(log.text(), "\tleb_size       126976\n"));
    EXPECT_TRUE(has(log.text(), "\tfanout         " + std::to_string(c->fanout) + "\n"));
    EXPECT_TRUE(has(log.text(), "\tUUID           "));

    log.clear();
    ubifs_dump_node(c, c->mst_node, UBIFS_MST_NODE_SZ);
    EXPECT_TRUE(has(log.text(), "\tnode_type      7 (master node)\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tcommit number  " + std::to_string(c->cmt_no) + "\n"));
    EXPECT_TRUE(has(log.text(), "\troot_lnum      " + std::to_string(c->zroot.lnum) + "\n"));
    EXPECT_TRUE(has(log.text(), "\troot_len       " + std::to_string(c->zroot.len) + "\n"));
    EXPECT_TRUE(has(log.text(), "\ttotal_dark     "));

    // The root index node, read where the master points.
    log.clear();
    // The root's length depends on how many branches it has, so the buffer is sized for the
    // largest index node and the exact length comes from zroot.
    std::vector<u8> idx(size_t(c->max_idx_node_sz), 0);
    ASSERT_EQ(ubifs_read_node(c, idx.data(), UBIFS_IDX_NODE, c->zroot.len, c->zroot.lnum, c->zroot.offs), 0);
    int child_cnt = le16_to_cpu(reinterpret_cast<ubifs_idx_node*>(idx.data())->child_cnt);
    ubifs_dump_node(c, idx.data(), c->zroot.len);
    EXPECT_TRUE(has(log.text(), "\tnode_type      9 (indexing node)\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tchild_cnt      " + std::to_string(child_cnt) + "\n"));
    EXPECT_TRUE(has(log.text(), "\tBranches:\n"));
    EXPECT_TRUE(has(log.text(), "\t0: LEB "));
    EXPECT_TRUE(has(log.text(), "\t" + std::to_string(child_cnt - 1) + ": LEB "));
    // Branches are numbered from 0, so a root with n children must show labels 0 to n - 1 and no
    // label n.
    EXPECT_FALSE(has(log.text(), "\t" + std::to_string(child_cnt) + ": LEB "));

    // The root directory's inode node.
    log.clear();
    ubifs_key key;
    ino_key_init(&key, UBIFS_ROOT_INO);
    std::vector<u8> ino = locate(key);
    ubifs_dump_node(c, ino.data(), int(ino.size()));
    EXPECT_TRUE(has(log.text(), "\tnode_type      0 (inode node)\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tkey            (1, inode)\n"));
    // A directory has two links of its own and one more for each subdirectory: 2 + 3 = 5. The mode
    // below is printed in decimal, so 040755 appears as 16877.
    EXPECT_TRUE(has(log.text(), "\tnlink          5\n")) << "the root holds etc, var and data";
    EXPECT_TRUE(has(log.text(), "\tmode           " + std::to_string(S_IFDIR | 0755) + "\n"));
    EXPECT_TRUE(has(log.text(), "\tdata len       0\n"));

    // A data node of a file.
    log.clear();
    unsigned long motd = inum_of("etc/motd");
    data_key_init(&key, motd, 0);
    std::vector<u8> dnode = locate(key);
    ubifs_dump_node(c, dnode.data(), int(dnode.size()));
    EXPECT_TRUE(has(log.text(), "\tkey            (" + std::to_string(motd) + ", data, 0)\n")) << log.text();
    // The size is the uncompressed one, and 2400 bytes fit in the single block 0. The length of
    // the stored data depends on compression, so the next check leaves that number open.
    EXPECT_TRUE(has(log.text(), "\tsize           2400\n")) << "300 lines of 8 bytes";
    EXPECT_TRUE(has(log.text(), "\tdata (length = "));

    // The root's entry "etc".
    log.clear();
    // Hash 0 with a null name sorts before any real entry of the root, so the first call returns
    // the first entry. After that, the key and name of the last entry found tell the walk where to
    // go on.
    dent_key_init_hash(&key, UBIFS_ROOT_INO, 0);
    entry_name nm = {nullptr, 0};
    bool seen_etc = false;
    ubifs_dent_node* prev = nullptr;
    for (;;) {
        ubifs_dent_node* dent = ubifs_tnc_next_ent(c, &key, &nm);
        // An error pointer is how the walk ends when no entries are left, but a real failure ends
        // it the same way; the seen_etc assertion after the loop catches both.
        if (IS_ERR(dent))
            break;
        key_read(c, dent->key, &key);
        nm = {reinterpret_cast<const char*>(dent->name), le16_to_cpu(dent->nlen)};
        // The name points into the node itself, so the node has to outlive the next lookup. The
        // older node is freed only once the key and name have been moved to the new one.
        kfree(prev);
        prev = dent;
        if (nm.len == 3 && !std::memcmp(dent->name, "etc", 3)) {
            ubifs_dump_node(c, dent, UBIFS_MAX_DENT_NODE_SZ);
            seen_etc = true;
            break;
        }
    }
    // Frees the last node returned, whether the loop stopped at "etc" or at an error. It is still
    // null if no entry was found, which kfree accepts.
    kfree(prev);
    ASSERT_TRUE(seen_etc);
    EXPECT_TRUE(has(log.text(), "\tinum           " + std::to_string(inum_of("etc")) + "\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\ttype           1\n"));
    EXPECT_TRUE(has(log.text(), "\tname           etc\n"));
}

TEST_F(UbifsDump, LebLpropsBudgetLptTncAndInode)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    libtest::log_capture log;

    // The master LEB: its nodes, each with its dump.
    ubifs_dump_leb(c, UBIFS_MST_LNUM);
    EXPECT_TRUE(has(log.text(), "start dumping LEB 1\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "LEB 1 has "));
    EXPECT_TRUE(has(log.text(), "Dumping node at LEB 1:0 len 512\n"));
    EXPECT_GE(count(log.text(), "(master node)"), 1);
    EXPECT_TRUE(has(log.text(), "finish dumping LEB 1\n"));

    // The properties of every main LEB.
    log.clear();
    ubifs_dump_lprops(c);
    EXPECT_TRUE(has(log.text(), "start dumping LEB properties\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "Lprops statistics: empty_lebs " + std::to_string(c->lst.empty_lebs) +
                                    ", idx_lebs  " + std::to_string(c->lst.idx_lebs) + "\n"));
    // Matching the newline before "LEB " counts only lines that begin with it, so the start and
    // finish lines are left out and the total must equal the number of main LEBs.
    EXPECT_EQ(count(log.text(), "\nLEB "), c->leb_cnt - c->main_first) << log.text();
    EXPECT_TRUE(has(log.text(), "finish dumping LEB properties\n"));

    // One LEB's properties line by kind (numbers that are no bud's).
    const int dwm = c->dead_wm;
    // The "dirty, dead" row has 100 bytes of space and expects all of it under dead and none under
    // dark. That holds only while 100 is below the dead watermark.
    ASSERT_GT(dwm, 100);
    auto lprops = [](int lnum, int free, int dirty, int flags) {
        ubifs_lprops lp{};
        lp.lnum = lnum;
        lp.free = free;
        lp.dirty = dirty;
        lp.flags = flags;
        return lp;
    };
    char dark[16];
    // The dark value is padded to four columns like the dump's own, because the expected text is
    // matched with its spacing.
    std::snprintf(dark, sizeof dark, "%-4d", ubifs_calc_dark(c, LEB));
    const struct {
        const char* what;
        ubifs_lprops lp;
        std::string text;
    } props[] = {
        {"dirty, dead", lprops(9040, 100, 0, LPROPS_CAT_DIRTY),
         "LEB 9040    free 100      dirty 0        used 126876   free + dirty 100      dark 0    dead 100  nodes fit 0   "
         "flags 0x1  (dirty)\n"},
        {"empty", lprops(9041, LEB, 0, LPROPS_CAT_EMPTY),
         "LEB 9041    free 126976   dirty 0        used 0        free + dirty 126976   dark " + std::string(dark) +
             " dead 0    nodes fit 29  flags 0x4  (empty)\n"},
        {"taken", lprops(9042, 0, 0, LPROPS_TAKEN), "flags 0x10 (taken)\n"},
        {"index", lprops(9043, 1000, 2000, LPROPS_INDEX | LPROPS_CAT_DIRTY_IDX),
         "LEB 9043    free 1000     dirty 2000     used 123976   free + dirty 3000     flags 0x22 (dirty index)\n"},
        {"index taken", lprops(9044, 0, 0, LPROPS_INDEX | LPROPS_TAKEN), "flags 0x30 (index, taken)\n"},
        {"freeable", lprops(9045, 100, LEB - 100, LPROPS_CAT_FREEABLE), "(freeable)\n"},
        {"uncategorized", lprops(9046, 0, 0, LPROPS_CAT_NONE), "(not categorized)\n"},
    };
    for (const auto& t : props) {
        SCOPED_TRACE(t.what);
        log.clear();
        ubifs_dump_lprop(c, &t.lp);
        EXPECT_TRUE(has(log.text(), t.text)) << log.text();
    }
    // The journal heads' LEBs and the GC LEB are named.
    for (int head = 0; head < c->jhead_cnt; head++) {
        int lnum = c->jheads[head].wbuf.lnum;
        // A head may have no LEB yet, shown by a negative number, or one that is not registered as
        // a bud. The dump names the head only for a bud, so such heads are skipped.
        if (lnum < 0 || !ubifs_search_bud(c, lnum))
            continue;
        log.clear();
        ubifs_lprops lp = lprops(lnum, 0, 0, LPROPS_CAT_NONE);
        ubifs_dump_lprop(c, &lp);
        EXPECT_TRUE(has(log.text(), std::string(", jhead ") + dbg_jhead(head) + ")\n")) << log.text();
    }
    if (c->gc_lnum >= 0) {
        log.clear();
        ubifs_lprops lp = lprops(c->gc_lnum, LEB, 0, LPROPS_TAKEN);
        ubifs_dump_lprop(c, &lp);
        EXPECT_TRUE(has(log.text(), "(taken, GC LEB)\n")) << log.text();
    }

    // The budgeting state of the mount, and a saved copy alone.
    log.clear();
    ubifs_dump_budg(c, &c->bi);
    EXPECT_TRUE(has(log.text(), "Budgeting info: data budget sum ")) << log.text();
    // Each budget is the largest node the item may need: 48 + 4096 = 4144 for a page, 160 for an
    // inode, and 56 + 255 + 1 = 312 for an entry with the longest name and its terminating zero.
    EXPECT_TRUE(has(log.text(), "\tpage_budget 4144, inode_budget 160, dent_budget 312\n"));
    EXPECT_TRUE(has(log.text(), "\tnospace 0, nospace_rp 0\n"));
    EXPECT_TRUE(has(log.text(), "\tdark_wm "));
    EXPECT_TRUE(has(log.text(), "\tjhead 0 (GC)\t LEB "));
    EXPECT_TRUE(has(log.text(), "\tjhead 2 (data)\t LEB "));
    EXPECT_TRUE(has(log.text(), "\tcommit state "));
    EXPECT_TRUE(has(log.text(), "Budgeting predictions:\n"));
    EXPECT_TRUE(has(log.text(), "\tavailable: "));
    log.clear();
    // The copy has the same contents but another address, and that alone makes the dump stop after
    // the nospace line. The journal heads, commit state and predictions belong to the live mount,
    // not to a saved budget.
    budget_info saved = c->bi;
    ubifs_dump_budg(c, &saved);
    EXPECT_TRUE(log.text().ends_with("\tnospace 0, nospace_rp 0\n")) << log.text();

    // The LPT geometry and positions.
    log.clear();
    ubifs_dump_lpt_info(c);
    EXPECT_TRUE(has(log.text(), "dumping LPT information\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tlpt_sz:        " + std::to_string(c->lpt_sz) + "\n"));
    EXPECT_TRUE(has(log.text(), "\tlnum_bits:     " + std::to_string(c->lnum_bits) + "\n"));
    EXPECT_TRUE(has(log.text(), "\tLPT root is at " + std::to_string(c->lpt_lnum) + ":" +
                                    std::to_string(c->lpt_offs) + "\n"));
    EXPECT_TRUE(has(log.text(), "\tLPT LEB " + std::to_string(c->lpt_first) + " free "));
    EXPECT_FALSE(has(log.text(), "LPT lsave is at")) << "the small model has no lsave";

    // The whole cached index, level by level, after loading it.
    ASSERT_EQ(dbg_walk_index(c, nullptr, nullptr, nullptr), 0);
    log.clear();
    mutex_lock(&c->tnc_mutex);
    ubifs_dump_tnc(c);
    mutex_unlock(&c->tnc_mutex);
    EXPECT_TRUE(has(log.text(), "start dumping TNC tree\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "== Level " + std::to_string(c->zroot.znode->level) + " ==\n"));
    EXPECT_TRUE(has(log.text(), "== Level 0 ==\n"));
    // Levels run from the root's down to 0, so a root at level 2 gives three headings. An exact
    // count also shows that the nodes come grouped by level, with no heading repeated.
    EXPECT_EQ(count(log.text(), "== Level "), c->zroot.znode->level + 1);
    EXPECT_TRUE(has(log.text(), "zbranches:\n"));
    EXPECT_TRUE(has(log.text(), ": LNC "));
    EXPECT_TRUE(has(log.text(), "key (1, inode)\n"));
    EXPECT_TRUE(has(log.text(), "finish dumping TNC tree\n"));
    // With the whole index loaded, each cached node is counted as either clean or dirty, so the
    // sum is the number of znode lines the dump must have printed.
    long znodes = atomic_read(&c->clean_zn_cnt) + atomic_read(&c->dirty_zn_cnt);
    EXPECT_EQ(count(log.text(), "\nznode "), znodes);

    // The root directory with its three entries.
    orvek::path p;
    ASSERT_EQ(kern_path(DBG_MNT.c_str(), 0, &p), 0);
    log.clear();
    ubifs_dump_inode(c, p.dentry->d_inode);
    // The inode is reached through the path's dentry, so the reference is dropped only after the
    // dump has finished with it.
    path_put(&p);
    EXPECT_TRUE(has(log.text(), "Dump in-memory inode:\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "\tinode          1\n"));
    EXPECT_TRUE(has(log.text(), "\tnlink          5\n"));
    EXPECT_TRUE(has(log.text(), "List of directory entries:\n"));
    // Numbering starts at 2, so the three entries are 2, 3 and 4, and a line numbered 5 would mean
    // an extra one.
    EXPECT_TRUE(has(log.text(), "\t2: inode "));
    EXPECT_TRUE(has(log.text(), "\t4: inode "));
    EXPECT_FALSE(has(log.text(), "\t5: inode "));
    EXPECT_EQ(count(log.text(), ", type dir, len "), 3);
}

TEST_F(UbifsDump, EmptyCachedIndex)
{
    start("default.img");
    mount_rec m(desc);
    // No mount has run in this test, so the lock is initialised by hand and there is no root
    // znode. The dump must report the empty tree and still print its closing line rather than
    // follow a null root.
    mutex_init(&m.c.tnc_mutex);
    libtest::log_capture log;
    ubifs_dump_tnc(&m.c);
    EXPECT_TRUE(has(log.text(), "empty TNC tree in memory\n")) << log.text();
    EXPECT_TRUE(has(log.text(), "finish dumping TNC tree\n"));
}

}  // namespace
