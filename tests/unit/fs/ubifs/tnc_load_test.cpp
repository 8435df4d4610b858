// Index nodes from flash: the indexes mkfs.ubifs writes at fan-outs 3 to 8
// load completely, walk in level and post order, and every leaf they name
// reads back with its key; the collector's queries answer for each znode and
// leaf. Then crafted index nodes, one per check of the loader.
#include <cstring>
#include <functional>

#include "tnc_rig.h"
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;
using namespace tnctest;

// Runs over several images within one test, so the test itself starts and closes each image and
// SetUp leaves that alone.
class TncImage : public UbifsTest {
protected:
    // The hooks are one global shared by the tree tests; a faked clock or read hook left by an
    // earlier test would otherwise still act here.
    void SetUp() override { hooks = tnc_hooks{}; }
};

TEST_F(TncImage, MkfsIndexesLoadWalkAndRead)
{
    std::set<int> fanouts;
    for (const auto& s : image_index()) {
        SCOPED_TRACE(s.name);
        start(s.name + ".img");
        {
            // Built on the open volume, and destroyed at the end of this inner block, before
            // close() below.
            mount_rec m(desc);
            ubifs_info* c = &m.c;
            read_image(c);
            // An ASSERT inside read_image returns from that helper alone, so the test has to stop
            // itself.
            if (HasFatalFailure())
                return;
            fanouts.insert(c->fanout);
            libtest::log_capture log;
            // This counter is global, not per file system, so the checks below compare differences
            // from this starting value.
            int global0 = atomic_read(&global_clean_zn_cnt);

            // Every bottom branch in key order, loading the whole index.
            std::map<int, int> types;
            std::vector<ubifs_zbranch> leaves;
            {
                // The lookup and each tnc_next run under the tree's mutex; the block ends it
                // before the ubifs_tnc_ calls further down.
                mutex_guard guard(&c->tnc_mutex);
                ubifs_key k0 = mk(0, 0);
                ubifs_znode* zn;
                int n;
                // The result is 1 for an exact match and 0 for none; a negative value is an error.
                // With no match, n is the slot before the key.
                ASSERT_GE(ubifs_lookup_level0(c, &k0, &zn, &n), 0);
                // A key that sorts before the whole tree gives n = -1 with zn at the first znode,
                // so the walk starts at slot 0. Otherwise it steps on from the slot found.
                if (n < 0) {
                    n = 0;
                } else {
                    ASSERT_EQ(tnc_next(c, &zn, &n), 0);
                }
                for (;;) {
                    // Branches are copied, so the list stays usable after the mutex is released.
                    leaves.push_back(zn->zbranch[n]);
                    types[key_type(&zn->zbranch[n].key)]++;
                    // Stepping past the last branch gives -ENOENT, the normal end of the walk;
                    // other errors fail the test.
                    int err = tnc_next(c, &zn, &n);
                    if (err == -ENOENT)
                        break;
                    ASSERT_EQ(err, 0);
                }
            }
            // The generated tree: 6 directories, 44 files and a symbolic
            // link under the root.
            EXPECT_EQ(types[UBIFS_INO_KEY], 51);
            EXPECT_EQ(types[UBIFS_DENT_KEY], 50);
            EXPECT_GT(types[UBIFS_DATA_KEY], 40);
            for (size_t i = 1; i < leaves.size(); i++) {
                // Two names may share a hash, so equal neighbours are legal for hashed keys; an
                // equal pair of any other type is an error.
                int cmp = keys_cmp(&leaves[i - 1].key, &leaves[i].key);
                EXPECT_TRUE(cmp < 0 || (cmp == 0 && is_hash_key(&leaves[i].key))) << "keys out of order";
            }

            // Level order: levels never rise; post order: a znode after its
            // children. Both see every znode in memory.
            ubifs_znode* root = c->zroot.znode;
            ASSERT_NE(root, nullptr);
            std::vector<ubifs_znode*> all;
            // Collects the znodes without using either iterator, so comparing sizes shows when a
            // walk skips or repeats one.
            collect(root, all);
            std::vector<ubifs_znode*> lo;
            for (ubifs_znode* z = ubifs_tnc_levelorder_next(c, root, nullptr); z;
                 z = ubifs_tnc_levelorder_next(c, root, z))
                lo.push_back(z);
            ASSERT_EQ(lo.size(), all.size());
            for (size_t i = 1; i < lo.size(); i++) {
                EXPECT_LE(lo[i]->level, lo[i - 1]->level);
                if (lo[i]->level == lo[i - 1]->level) {
                    // Within a level the walk goes left to right. Equality is allowed because a
                    // run of one hashed key can span two znodes.
                    EXPECT_LE(keys_cmp(&lo[i - 1]->zbranch[0].key, &lo[i]->zbranch[0].key), 0);
                }
            }
            std::vector<ubifs_znode*> po;
            std::set<ubifs_znode*> done;
            for (ubifs_znode* z = ubifs_tnc_postorder_first(root); z; z = ubifs_tnc_postorder_next(c, z)) {
                // At level 0 the branches name leaves, not child znodes, so the loop is skipped
                // there.
                for (int i = 0; z->level && i < z->child_cnt; i++) {
                    EXPECT_TRUE(done.count(z->zbranch[i].znode)) << "a parent before its child";
                }
                done.insert(z);
                po.push_back(z);
            }
            ASSERT_EQ(po.size(), all.size());
            EXPECT_EQ(po.back(), root);
            for (ubifs_znode* z : all) {
                EXPECT_EQ(z->len, ubifs_idx_node_sz(z->child_cnt));
                EXPECT_LE(z->child_cnt, c->fanout);
                EXPECT_FALSE(ubifs_zn_dirty(z));
            }
            // Every znode was just loaded and none changed, so both clean counters must have grown
            // by exactly the number in memory.
            EXPECT_EQ(atomic_read(&c->clean_zn_cnt), int(all.size()));
            EXPECT_EQ(atomic_read(&global_clean_zn_cnt) - global0, int(all.size()));

            // Every leaf reads back, through the branch and by key; the
            // collector's queries answer for leaves and index nodes.
            std::vector<u8> buf(UBIFS_MAX_NODE_SZ + 8192);
            for (auto& zbr : leaves) {
                ASSERT_EQ(ubifs_tnc_read_node(c, &zbr, buf.data()), 0);
                // Preset to impossible values, so a call that succeeds without setting them is
                // caught for unhashed keys.
                int lnum = -1, offs = -1;
                ASSERT_EQ(ubifs_tnc_locate(c, &zbr.key, buf.data(), &lnum, &offs), 0);
                if (!is_hash_key(&zbr.key)) {
                    // Equal hashed keys give the position of any of them.
                    EXPECT_EQ(lnum, zbr.lnum);
                    EXPECT_EQ(offs, zbr.offs);
                }
                EXPECT_EQ(ubifs_tnc_has_node(c, &zbr.key, 0, zbr.lnum, zbr.offs, 0), 1);
                // Same key, 8 bytes further on: still an aligned position, but no branch names it,
                // so the answer must be 0.
                EXPECT_EQ(ubifs_tnc_has_node(c, &zbr.key, 0, zbr.lnum, zbr.offs + 8, 0), 0);
            }
            for (ubifs_znode* z : all) {
                // The last argument selects index nodes; for those the level is needed besides the
                // key, as a parent and its first child can start with the same key.
                EXPECT_EQ(ubifs_tnc_has_node(c, &z->zbranch[0].key, z->level, z->lnum, z->offs, 1), 1);
                mutex_guard guard(&c->tnc_mutex);
                // Unlike ubifs_tnc_has_node, this is called with the mutex held; 2 is the answer
                // for a znode that is in the tree and clean.
                EXPECT_EQ(is_idx_node_in_tnc(c, &z->zbranch[0].key, z->level, z->lnum, z->offs), 2);
            }
            // Dirtying a bottom index node dirties its path; the collector
            // then no longer counts it as current.
            ubifs_znode* last = lo.back();
            int last_lnum = last->lnum, last_offs = last->offs;
            ubifs_key last_key = last->zbranch[0].key;
            ASSERT_EQ(ubifs_dirty_idx_node(c, &last_key, 0, last_lnum, last_offs), 0);
            // No commit is running, so the znodes are dirtied in place rather than copied, and
            // this pointer and its parent links stay valid.
            for (ubifs_znode* z = last; z; z = z->parent)
                EXPECT_TRUE(ubifs_zn_dirty(z));
            EXPECT_EQ(ubifs_tnc_has_node(c, &last_key, 0, last_lnum, last_offs, 1), 0);
            // A failed assertion inside the tree is looked for in the log, as it need not change
            // any result checked above.
            EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
            ubifs_tnc_close(c);
            EXPECT_EQ(atomic_read(&global_clean_zn_cnt), global0);
        }
        close();
        f.reset();
    }
    // The images cover fan-outs 3 to 8.
    EXPECT_EQ(fanouts, (std::set<int>{3, 4, 5, 6, 7, 8}));
}

// Crafted index nodes written to a free LEB of the default image.
class TncLoader : public UbifsTest {
protected:
    // Held by pointer because it can be built only once start() has opened the volume.
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;
    int lnum = 0;
    void SetUp() override
    {
        hooks = tnc_hooks{};
        start("default.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        read_image(c);
        // The last LEB of the volume; each load() replaces its whole content.
        lnum = c->leb_cnt - 1;
    }
    void TearDown() override
    {
        // Goes first, since it was built on the volume that the base class set up.
        m.reset();
        UbifsTest::TearDown();
    }
    // Count, level and length are kept apart from the branch list so that a case can make them
    // contradict each other.
    struct craft {
        int child_cnt, level, len;
        std::vector<std::tuple<int, int, int, ubifs_key>> br;  // lnum, offs, len, key
    };
    // A valid bottom node with two adjacent 160-byte inode nodes in ascending key order; each case
    // starts from it and breaks one rule.
    craft base()
    {
        craft k{2, 0, ubifs_idx_node_sz(2), {}};
        k.br.emplace_back(c->main_first, 0, 160, ino_key(1));
        k.br.emplace_back(c->main_first, 160, 160, ino_key(2));
        return k;
    }
    // Writes the node and loads it (as the child of a znode of
    // `parent_level`, when given): the result and the log.
    int load(const craft& k, std::string* text, ubifs_znode** out = nullptr, int parent_level = -1)
    {
        // 0xFF is what erased flash reads as, so the space after the node looks unwritten.
        std::vector<u8> buf(size_t(IO) * 4, 0xFF);
        auto idx = reinterpret_cast<ubifs_idx_node*>(buf.data());
        std::memset(buf.data(), 0, size_t(k.len));
        idx->ch.magic = cpu_to_le32(UBIFS_NODE_MAGIC);
        idx->ch.node_type = UBIFS_IDX_NODE;
        idx->ch.len = cpu_to_le32(u32(k.len));
        idx->ch.sqnum = cpu_to_le64(77);
        idx->child_cnt = cpu_to_le16(u16(k.child_cnt));
        idx->level = cpu_to_le16(u16(k.level));
        u8* p = idx->branches;
        for (auto& [bl, bo, blen, key] : k.br) {
            // Keeps branches inside the stated length. One branch takes 20 bytes: three 4-byte
            // fields and an 8-byte key.
            if (p + 20 > buf.data() + k.len)
                break;
            auto br = reinterpret_cast<ubifs_branch*>(p);
            br->lnum = cpu_to_le32(u32(bl));
            // A negative offset passes through the cast unchanged in its bits: -8 is stored as
            // 0xFFFFFFF8 and reads back as -8.
            br->offs = cpu_to_le32(u32(bo));
            br->len = cpu_to_le32(u32(blen));
            put_unaligned_le32(key.u32_[0], br->key);
            put_unaligned_le32(key.u32_[1], br->key + 4);
            p += 20;
        }
        // Computed last, over the finished node, so that a crafted field is refused by the
        // loader's own checks and not by a checksum mismatch.
        idx->ch.crc = cpu_to_le32(ubifs_node_crc(buf.data(), k.len));
        EXPECT_EQ(ubifs_leb_change(c, lnum, buf.data(), int(buf.size())), 0);
        ubifs_zbranch zbr{};
        zbr.lnum = lnum;
        zbr.offs = 0;
        zbr.len = k.len;
        libtest::log_capture log;
        // Only the level of this stand-alone parent is filled in; with the default of -1 a null
        // parent is passed instead.
        ubifs_znode parent{};
        parent.level = parent_level;
        ubifs_znode* z = ubifs_load_znode(c, &zbr, parent_level >= 0 ? &parent : nullptr, 0);
        *text = log.text();
        if (IS_ERR(z))
            return int(PTR_ERR(z));
        EXPECT_EQ(zbr.znode, z);
        // With `out` the caller takes over the znode and must free it and lower both counters;
        // otherwise that is done here.
        if (out) {
            *out = z;
        } else {
            kfree(z);
            atomic_dec(&c->clean_zn_cnt);
            atomic_dec(&global_clean_zn_cnt);
        }
        return 0;
    }
};

TEST_F(TncLoader, EachCheckOfTheLoader)
{
    const int F = c->fanout;
    // Replaces the branches by n ascending inode keys, 512 bytes apart, and recomputes count and
    // length so that they agree. Callers choose the target length and then set the level.
    auto idx_branches = [&](craft& k, int n, int blen) {
        k.br.clear();
        for (int i = 0; i < n; i++)
            k.br.emplace_back(c->main_first, i * 512, blen, ino_key(u32(10 + i)));
        k.child_cnt = n;
        k.len = ubifs_idx_node_sz(n);
    };
    struct tcase {
        const char* what;
        std::function<void(craft&)> edit;
        // The number the loader logs with its "bad indexing node" message, which tells apart
        // checks that all return the same error.
        int error;  // 0: accepted
        int parent_level = -1;
    };
    // Values sit just past a limit where they can. A 160-byte node at leb_size - 152 is aligned
    // but overruns by 8 bytes; 164 is inside the LEB but not a multiple of 8. A child index node
    // with one branch takes 28 + 20 = 48 bytes, so 40 is too short.
    std::vector<tcase> cases = {
        {"the plain node", [](craft&) {}, 0},
        {"one level below its parent", [](craft&) {}, 0, 1},
        {"two levels below its parent", [](craft&) {}, 1, 2},
        {"at its parent's level", [&](craft& k) { idx_branches(k, 2, 48); k.level = 1; }, 1, 1},
        {"above its parent", [&](craft& k) { idx_branches(k, 2, 48); k.level = 3; }, 1, 1},
        {"branch count above the fan-out", [&](craft& k) { k.child_cnt = F + 1; }, 1},
        {"branch count zero", [&](craft& k) { k.child_cnt = 0; }, 1},
        {"length of two branches, count one", [&](craft& k) { k.child_cnt = 1; }, 1},
        {"length of two branches, count three", [&](craft& k) { k.child_cnt = 3; }, 1},
        {"level 513", [&](craft& k) { idx_branches(k, 2, 48); k.level = 513; }, 1},
        {"level 512, full", [&](craft& k) { idx_branches(k, F, ubifs_idx_node_sz(F)); k.level = 512; }, 0},
        {"LEB below the main area", [&](craft& k) { std::get<0>(k.br[1]) = c->main_first - 1; }, 2},
        {"LEB beyond the volume", [&](craft& k) { std::get<0>(k.br[0]) = c->leb_cnt; }, 2},
        {"negative offset", [&](craft& k) { std::get<1>(k.br[1]) = -8; }, 2},
        {"node beyond the LEB", [&](craft& k) { std::get<1>(k.br[1]) = c->leb_size - 152; }, 2},
        {"unaligned offset", [&](craft& k) { std::get<1>(k.br[1]) = 164; }, 2},
        {"truncation key", [&](craft& k) { ubifs_key t; trun_key_init(&t, 3); std::get<3>(k.br[1]) = t; }, 3},
        {"inode node too short", [&](craft& k) { std::get<2>(k.br[0]) = 100; }, 5},
        {"inode node too long", [&](craft& k) { std::get<2>(k.br[0]) = UBIFS_MAX_INO_NODE_SZ + 8; }, 5},
        {"entry node too long", [&](craft& k) { std::get<3>(k.br[1]) = dent_key(1, 5); std::get<2>(k.br[1]) = 320; }, 5},
        {"child index node too short", [&](craft& k) { idx_branches(k, 2, 40); k.level = 1; }, 5},
        {"child index node beyond the largest",
         [&](craft& k) { idx_branches(k, 2, c->max_idx_node_sz + 8); k.level = 1; }, 5},
        {"child index node of the largest size",
         [&](craft& k) { idx_branches(k, 2, c->max_idx_node_sz); k.level = 1; }, 0},
        {"keys out of order", [&](craft& k) { std::get<3>(k.br[0]) = ino_key(9); }, 6},
        {"equal unique keys", [&](craft& k) { std::get<3>(k.br[0]) = ino_key(2); }, 7},
        {"equal hashed keys",
         [&](craft& k) {
             // Both keys become the same entry key, and the lengths change to 64 to suit an entry
             // node. Equal inode keys in the case before are refused with error 7.
             std::get<3>(k.br[0]) = dent_key(1, 5);
             std::get<3>(k.br[1]) = dent_key(1, 5);
             std::get<2>(k.br[0]) = std::get<2>(k.br[1]) = 64;
         },
         0},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        craft k = base();
        tc.edit(k);
        std::string text;
        ubifs_znode* z = nullptr;
        int err = load(k, &text, &z, tc.parent_level);
        if (tc.error == 0) {
            ASSERT_EQ(err, 0) << text;
            EXPECT_EQ(z->child_cnt, k.child_cnt);
            EXPECT_EQ(z->level, k.level);
            EXPECT_EQ(z->lnum, lnum);
            EXPECT_EQ(z->len, k.len);
            EXPECT_EQ(z->zbranch[0].lnum, std::get<0>(k.br[0]));
            EXPECT_EQ(kp(z->zbranch[0].key), kp(std::get<3>(k.br[0])));
            // Loading a node does not load its children; their pointers start out null.
            EXPECT_EQ(z->zbranch[1].znode, nullptr);
            // Undoes the load, so that the count at the end of the test can be zero.
            kfree(z);
            atomic_dec(&c->clean_zn_cnt);
            atomic_dec(&global_clean_zn_cnt);
        } else {
            EXPECT_EQ(err, -EINVAL);
            std::string want = "bad indexing node at LEB " + std::to_string(lnum) + ":0, error " + std::to_string(tc.error);
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
    }
    // Accepted znodes were uncounted above, so anything left would come from a rejected node that
    // was counted.
    EXPECT_EQ(atomic_read(&c->clean_zn_cnt), 0);
}

}  // namespace
