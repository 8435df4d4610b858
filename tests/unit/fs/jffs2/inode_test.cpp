// Inode reconstruction and the mount-time build on hand-made media: version
// and overlap pruning with data CRC checks, special inodes, sizes, link
// counts and the removal of unlinked inodes; and the fragment tree against a
// byte model under random writes and truncations.
#include <random>
#include <orvek/dcache.h>
#include <sys/stat.h>

#include "builder.h"
#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

// A two-block medium written from a list of nodes and mounted at once. The constructor doesn't
// judge the mount, so a test has to look at m->ret before it relies on the result. A cleanmarker
// is put in front of the nodes, which lets tests list only the nodes they care about.
struct on_flash {
    medium md{ES, 2};
    std::vector<u32> ofs;
    std::unique_ptr<flash_model::chip> chip;
    // Declared after the chip so that it is destroyed first: the mount works on the chip's mtd
    // until its own teardown is done.
    std::unique_ptr<mounted> m;

    size_t log = std::string::npos;  // where the build logged a second parent of a directory

    explicit on_flash(const std::vector<bytes>& nodes)
    {
        u32 at = 0;
        std::vector<bytes> all{cleanmarker()};
        all.insert(all.end(), nodes.begin(), nodes.end());
        ofs = md.append(&at, all);
        // The first offset belongs to the cleanmarker. With it gone, ofs[i] is the place of
        // nodes[i], the numbering that the tests use.
        ofs.erase(ofs.begin());
        chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), ES));
        chip->load_image(md.data);
        // The message searched for below is logged during the mount, so capturing has to start
        // before it.
        console_capture capture;
        m = std::make_unique<mounted>(&chip->mtd, true);
        // The text names fixed inodes and suits only the medium of the link count test; for the
        // others the search is expected to give npos.
        log = log_text.find("child dir \"shared\" (ino #8) of dir ino #7 is also hard linked from dir ino #6");
    }
    // Finds the reference that starts exactly at this offset by walking the references of its
    // block in physical order. An offset inside a node gives null.
    node_ref* ref_at(u32 o)
    {
        jffs2_eraseblock* jeb = &m->c.blocks[o / ES];
        for (node_ref* r = jeb->first_node; r; r = ref_next(r))
            if (ref_offset(r) == o)
                return r;
        return nullptr;
    }
};

// An entry in the root directory, inode 1, that names the inode and reuses its number as the
// entry's version. Without such an entry the mount would treat the inode as unlinked and drop its
// nodes before a test could read it.
bytes file_dirent(u32 ino, const std::string& name = "f") { return dirent_node(1, ino, ino, name); }

// Two copies of one version differ only in whether their data CRC holds. Both orders on flash are
// tried, since the choice must depend on the CRC and not on which copy comes first.
TEST(read_inode, same_version_copies_keep_the_one_that_checks)
{
    in_task([] {
        for (bool bad_first : {true, false}) {
            SCOPED_TRACE(bad_first);
            inode_fields good{.ino = 5, .version = 3, .isize = 8, .data = "ABCDEFGH"};
            inode_fields bad = good;
            bad.bad_data_crc = true;
            on_flash fl({file_dirent(5), inode_node(bad_first ? bad : good), inode_node(bad_first ? good : bad)});
            ASSERT_EQ(fl.m->ret, 0);
            read_inode r(&fl.m->c, 5);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.data(fl.chip->data), "ABCDEFGH");
            // Index 0 is the directory entry, so the copies are at 1 and 2. With the bad one
            // first, ofs[1] has to be obsolete and ofs[2] still valid.
            u32 bad_ofs = fl.ofs[bad_first ? 1 : 2];
            EXPECT_TRUE(ref_obsolete(fl.ref_at(bad_ofs)));
            EXPECT_FALSE(ref_obsolete(fl.ref_at(fl.ofs[bad_first ? 2 : 1])));
            fl.m->check_accounting();
        }
    });
}

TEST(read_inode, newer_node_covering_an_older_one)
{
    in_task([] {
        // An intact newer node hides the older one completely. If its data CRC fails, the older
        // node has to be still there to supply the contents, so it can't be discarded on the
        // version number alone.
        struct {
            bool newer_bad;
            const char* data;
        } cases[] = {{false, "newnew"}, {true, "oldold"}};
        for (auto& tc : cases) {
            SCOPED_TRACE(tc.newer_bad);
            on_flash fl({file_dirent(5), inode_node({.ino = 5, .version = 1, .isize = 6, .data = "oldold"}),
                         inode_node({.ino = 5, .version = 2, .isize = 6, .data = "newnew", .bad_data_crc = tc.newer_bad})});
            ASSERT_EQ(fl.m->ret, 0);
            read_inode r(&fl.m->c, 5);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.data(fl.chip->data), tc.data);
            // The superseded (or the damaged) node is obsolete.
            EXPECT_TRUE(ref_obsolete(fl.ref_at(fl.ofs[tc.newer_bad ? 2 : 1])));
            EXPECT_FALSE(ref_obsolete(fl.ref_at(fl.ofs[tc.newer_bad ? 1 : 2])));
            // Both nodes have been settled, one as checked and one as obsolete, so neither may
            // still count as unchecked.
            EXPECT_EQ(fl.m->c.unchecked_size, 0u);
            fl.m->check_accounting();
        }
    });
}

TEST(read_inode, partly_overlapping_versions_build_the_newest_view)
{
    in_task([] {
        // Version 1 covers bytes 0 to 11, version 2 bytes 4 to 9 and version 3 bytes 8 to 11.
        // Version 3 hides the last two bytes of version 2, which leaves four of each letter.
        // Version 3 is written before version 2, so the order on flash can't stand in for the
        // version.
        on_flash fl({file_dirent(5), inode_node({.ino = 5, .version = 1, .isize = 12, .data = "aaaaaaaaaaaa"}),
                     inode_node({.ino = 5, .version = 3, .isize = 12, .offset = 8, .data = "cccc"}),
                     inode_node({.ino = 5, .version = 2, .isize = 12, .offset = 4, .data = "bbbbbb"})});
        ASSERT_EQ(fl.m->ret, 0);
        read_inode r(&fl.m->c, 5);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.data(fl.chip->data), "aaaabbbbcccc");
        EXPECT_EQ(r.f.highest_version, 3u);
    });
}

// Each block below mounts its own medium, so no state carries over from one case to the next.
TEST(read_inode, special_cases)
{
    in_task([] {
        {
            SCOPED_TRACE("directory made only of entries");
            on_flash fl({dirent_node(1, 1, 5, "d", 4), dirent_node(5, 2, 6, "x"),
                         inode_node({.ino = 6, .isize = 1, .data = "x"})});
            ASSERT_EQ(fl.m->ret, 0);
            read_inode r(&fl.m->c, 5);
            ASSERT_EQ(r.ret, 0);
            // Inode 5 has entries but no inode node, so the reader makes one up: 0x41ed is S_IFDIR
            // | 0755, and the times are zero.
            EXPECT_EQ(je32_to_cpu(r.ri.mode), 0x41edu);
            EXPECT_EQ(je32_to_cpu(r.ri.mtime), 0u);
            EXPECT_EQ(je32_to_cpu(r.ri.ctime), 0u);
            ASSERT_NE(r.f.dents, nullptr);
            EXPECT_STREQ(r.f.dents->name, "x");
        }
        {
            SCOPED_TRACE("symbolic link target too long");
            on_flash fl({file_dirent(5), inode_node({.ino = 5, .mode = S_IFLNK | 0777, .isize = 255,
                                                     .data = std::string(255, 't')})});
            ASSERT_EQ(fl.m->ret, 0);
            read_inode r(&fl.m->c, 5);
            EXPECT_EQ(r.ret, -ENAMETOOLONG);
            // The collector's check reads it without the target.
            jffs2_inode_cache* ic = jffs2_get_ino_cache(&fl.m->c, 5);
            ASSERT_NE(ic, nullptr);
            // The check needs the inode in this state, as the collector would have set it,
            // whatever the failed read left behind.
            jffs2_set_inocache_state(&fl.m->c, ic, INO_STATE_CHECKING);
            EXPECT_EQ(jffs2_do_crccheck_inode(&fl.m->c, ic), 0);
        }
        {
            SCOPED_TRACE("size beyond the data");
            on_flash fl({file_dirent(5), inode_node({.ino = 5, .isize = 10000, .data = std::string(6000, 'd')})});
            ASSERT_EQ(fl.m->ret, 0);
            read_inode r(&fl.m->c, 5);
            ASSERT_EQ(r.ret, 0);
            // The node claims 10000 bytes but its data ends at 6000, and the size read back is cut
            // to where the data ends.
            EXPECT_EQ(je32_to_cpu(r.ri.isize), 6000u);
        }
        {
            SCOPED_TRACE("range past 4 GiB");
            // The second node would end at 0xfffffffe + 4, which wraps to 2 in 32 bits. A plain
            // comparison of its end with the size would then let it through. It has to be dropped
            // in spite of its higher version, leaving version 1 as the contents.
            on_flash fl({file_dirent(5), inode_node({.ino = 5, .version = 1, .isize = 4, .data = "good"}),
                         inode_node({.ino = 5, .version = 2, .isize = 0xffffffff, .offset = 0xfffffffe,
                                     .data = "past"})});
            ASSERT_EQ(fl.m->ret, 0);
            read_inode r(&fl.m->c, 5);
            ASSERT_EQ(r.ret, 0);
            EXPECT_TRUE(ref_obsolete(fl.ref_at(fl.ofs[2])));
            EXPECT_EQ(r.data(fl.chip->data), "good");
        }
        {
            SCOPED_TRACE("only node damaged, no entries");
            on_flash fl({file_dirent(5), inode_node({.ino = 5, .isize = 3, .data = "bad", .bad_data_crc = true})});
            ASSERT_EQ(fl.m->ret, 0);
            read_inode r(&fl.m->c, 5);
            // Without a valid inode node and without entries there is no inode.
            EXPECT_EQ(r.ret, -EIO);
            EXPECT_TRUE(ref_obsolete(fl.ref_at(fl.ofs[1])));
            // The failed read must not leave the inode marked as being read, or the second attempt
            // below would not get as far as looking at the chain.
            EXPECT_EQ(jffs2_get_ino_cache(&fl.m->c, 5)->state, INO_STATE_CHECKEDABSENT);
            // Read again, its chain holds no valid node at all.
            console_capture capture;
            read_inode again(&fl.m->c, 5);
            EXPECT_EQ(again.ret, -EIO);
            EXPECT_NE(log_text.find("Eep. No valid nodes for ino #5."), std::string::npos) << log_text;
        }
        {
            SCOPED_TRACE("inode read while it is present");
            on_flash fl({file_dirent(5), inode_node({.ino = 5, .isize = 1, .data = "x"})});
            ASSERT_EQ(fl.m->ret, 0);
            // This reader stays in scope to the end of the block, which keeps the inode present
            // while the second one tries.
            read_inode first(&fl.m->c, 5);
            ASSERT_EQ(first.ret, 0);
            ASSERT_EQ(jffs2_get_ino_cache(&fl.m->c, 5)->state, INO_STATE_PRESENT);
            console_capture capture;
            read_inode again(&fl.m->c, 5);
            EXPECT_EQ(again.ret, -ENOENT) << "treated as absent";
            EXPECT_NE(log_text.find("Eep. Trying to read_inode #5 when it's already in state 2!"), std::string::npos)
                << log_text;
            // The refused read must not reset a state that belongs to the first reader.
            EXPECT_EQ(jffs2_get_ino_cache(&fl.m->c, 5)->state, INO_STATE_PRESENT) << "the first reader's";
        }
        {
            SCOPED_TRACE("nonexistent inode");
            on_flash fl({file_dirent(5), inode_node({.ino = 5, .data = ""})});
            read_inode r(&fl.m->c, 77);
            EXPECT_EQ(r.ret, -ENOENT);
            // Released as an inode whose read failed is, on eviction.
            jffs2_do_clear_inode(&fl.m->c, &r.f);
        }
    });
}

// Checks the pass that runs at mount after the scan. In links() a file has its number of names and
// a directory its parent's inode number, with 0 for an inode that is to be removed.
TEST(build, link_counts_and_unlinked_inodes)
{
    in_task([] {
        on_flash fl({
            // A file under two names.
            dirent_node(1, 1, 2, "a"), dirent_node(1, 2, 2, "b"), inode_node({.ino = 2, .isize = 1, .data = "x"}),
            // A directory whose only entry is a deletion record, with a child
            // directory and its file: all three go.
            dirent_node(1, 3, 0, "gone", 4), inode_node({.ino = 3, .mode = S_IFDIR | 0755}),
            dirent_node(3, 4, 4, "sub", 4), inode_node({.ino = 4, .mode = S_IFDIR | 0755}),
            dirent_node(4, 5, 5, "leaf"), inode_node({.ino = 5, .isize = 1, .data = "y"}),
            // An entry naming an inode without nodes.
            dirent_node(1, 6, 99, "dangling"),
            // A directory reached from two parents (inodes 6 and 7).
            dirent_node(1, 7, 6, "p6", 4), inode_node({.ino = 6, .mode = S_IFDIR | 0755}),
            dirent_node(1, 8, 7, "p7", 4), inode_node({.ino = 7, .mode = S_IFDIR | 0755}),
            dirent_node(6, 9, 8, "shared", 4), dirent_node(7, 10, 8, "shared", 4),
            inode_node({.ino = 8, .mode = S_IFDIR | 0755}),
        });
        ASSERT_EQ(fl.m->ret, 0);
        EXPECT_NE(fl.log, std::string::npos);
        auto links = fl.m->links();
        EXPECT_EQ(links[2], 2u);
        // Removal cascades: inode 3 has lost its name, its entry "sub" is then dropped and takes
        // inode 4 along, and the entry "leaf" in that one takes inode 5.
        EXPECT_EQ(links[3], 0u);
        EXPECT_EQ(links[4], 0u);
        EXPECT_EQ(links[5], 0u);
        for (u32 ino : {3u, 4u, 5u})
            EXPECT_TRUE(fl.m->chain(jffs2_get_ino_cache(&fl.m->c, ino)).empty()) << ino;
        EXPECT_TRUE(ref_obsolete(fl.ref_at(fl.ofs[9])));  // the dangling entry
        // A directory can record only one parent. Inode 6 is entered first and inode 7 then
        // replaces it, which is when the message about the second parent is logged.
        EXPECT_EQ(links[8], 7u);  // the parent met last
        EXPECT_EQ(links[6], 1u);
        fl.m->check_accounting();
    });
}

// ---- fragment trees -----------------------------------------------------------

struct frag_fixture {
    // Block 0 takes the cleanmarker and one entry; block 1 stays erased and supplies the space for
    // the references made by add().
    medium md{ES, 2};
    std::unique_ptr<flash_model::chip> chip;
    std::unique_ptr<mounted> m;
    jffs2_inode_info f;
    // References belong to the mount and outlast the nodes built on them, so a test can still ask
    // whether one is obsolete after its node has been freed.
    std::vector<node_ref*> refs;  // by node id
    std::vector<jffs2_full_dnode*> live;    // by node id; null once freed

    frag_fixture()
    {
        md.put(0, cleanmarker());
        md.put(12, dirent_node(1, 1, 2, "f"));
        chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), ES));
        chip->load_image(md.data);
        m = std::make_unique<mounted>(&chip->mtd, true);
        // Obsoleting then only changes counters.
        m->c.flags |= JFFS2_SB_FLAG_SCANNING;
        jffs2_init_inode_info(&f);
    }
    // The body runs before the members are destroyed, so the fragments go while the references
    // they lead to still exist.
    ~frag_fixture() { jffs2_kill_fragtree(&f.fragtree, nullptr); }

    // A data node of `size` bytes at `ofs`; each has a 4-byte reference in block 1.
    int add(u32 ofs, u32 size)
    {
        jffs2_eraseblock* jeb = &m->c.blocks[1];
        // Linking a reference takes a slot set aside beforehand, so this has to come first each
        // time.
        EXPECT_EQ(jffs2_prealloc_raw_node_refs(&m->c, jeb, 1), 0);
        // The next free place in the block: with 8 bytes used, free_size is ES - 8 and the
        // reference lands 8 bytes in.
        u32 at = jeb->offset + ES - jeb->free_size;
        // Offsets are multiples of four, which leaves the low bits free for the flags. The
        // reference's length of 4 has nothing to do with the node's size; the tree goes by ofs and
        // size below.
        node_ref* ref = jffs2_link_node_ref(&m->c, jeb, at | REF_PRISTINE, 4, nullptr);
        auto* fn = jffs2_alloc_full_dnode();
        fn->raw = ref;
        fn->ofs = ofs;
        fn->size = size;
        fn->frags = 0;
        refs.push_back(ref);
        live.push_back(fn);
        // Adding a node can free older ones that it covers completely. Their pointers in live are
        // then stale, and a caller that goes on using live has to clear them.
        EXPECT_EQ(jffs2_add_full_dnode_to_inode(&m->c, &f, fn), 0);
        return int(refs.size() - 1);
    }
    // Maps a node back to its id by address alone, without following the pointer. A result of -2
    // means an unknown node and is kept apart from -1, which the byte model uses for a hole.
    int id_of(jffs2_full_dnode* fn)
    {
        for (size_t i = 0; i < live.size(); i++)
            if (live[i] == fn)
                return int(i);
        return -2;
    }
};

TEST(fragtree, edge_cases)
{
    in_task([] {
        {
            frag_fixture fx;
            // Nothing lies before offset 4196, so the tree has to fill the range from 0 with a
            // fragment that has no node.
            fx.add(4196, 100);
            jffs2_node_frag* first = frag_first(&fx.f.fragtree);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->node, nullptr);
            EXPECT_EQ(first->ofs, 0u);
            EXPECT_EQ(first->size, 4196u);
            jffs2_node_frag* second = frag_next(first);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(second->ofs, 4196u);
            EXPECT_EQ(second->size, 100u);
        }
        {
            frag_fixture fx;
            int page = fx.add(0, 4096);
            EXPECT_EQ(ref_flags(fx.refs[page]), REF_PRISTINE);
            // Writing bytes 10 to 19 splits the page into 0 to 9, 10 to 19 and 20 to 4095. The
            // page's node keeps the two outer pieces, hence a count of 2.
            int small = fx.add(10, 10);
            int n = 0;
            for (jffs2_node_frag* fr = frag_first(&fx.f.fragtree); fr; fr = frag_next(fr))
                n++;
            EXPECT_EQ(n, 3);
            EXPECT_EQ(fx.live[page]->frags, 2u);
            // A node that is partly covered, or that shares its page with another, no longer
            // counts as pristine, so both references change to normal.
            EXPECT_EQ(ref_flags(fx.refs[page]), REF_NORMAL);
            EXPECT_EQ(ref_flags(fx.refs[small]), REF_NORMAL);
            // Truncating inside a fragment keeps its node.
            EXPECT_EQ(jffs2_truncate_fragtree(&fx.m->c, &fx.f.fragtree, 15), 15u);
            jffs2_node_frag* last = frag_last(&fx.f.fragtree);
            EXPECT_EQ(last->node, fx.live[small]);
            EXPECT_EQ(last->ofs + last->size, 15u);
            EXPECT_TRUE(ref_obsolete(fx.refs[page]) == false);
            EXPECT_EQ(jffs2_truncate_fragtree(&fx.m->c, &fx.f.fragtree, 0), 0u);
            EXPECT_TRUE(RB_EMPTY_ROOT(&fx.f.fragtree));
            // From here only the references may be examined: the truncation to 0 has freed both
            // nodes.
            EXPECT_TRUE(ref_obsolete(fx.refs[page]));
            EXPECT_TRUE(ref_obsolete(fx.refs[small]));
        }
        {
            // The 31st reference of a block is in a second reference block.
            frag_fixture fx;
            for (int i = 0; i < 31; i++)
                fx.add(u32(i) * 4096, 4096);
            jffs2_eraseblock* jeb = &fx.m->c.blocks[1];
            node_ref* first = jeb->first_node;
            // The slot after the last usable one holds no reference but a link, whose next_in_ino
            // leads to the next array of references.
            EXPECT_EQ(first[REFS_PER_BLOCK].flash_offset, REF_LINK_NODE);
            EXPECT_EQ(first[REFS_PER_BLOCK].next_in_ino, fx.refs[30]);
            int n = 0;
            for (node_ref* r = first; r; r = ref_next(r))
                n++;
            // The walk has to follow the link without counting it, or it would give 32.
            EXPECT_EQ(n, 31);
        }
    });
}

TEST(fragtree, matches_a_byte_model_under_random_writes_and_truncations)
{
    in_task([] {
        // The fixed seed makes a failure repeat with the same operations.
        std::mt19937 rng(12345);
        for (int round = 0; round < 20; round++) {
            frag_fixture fx;
            std::vector<int> model;  // node id per byte, -1 for a hole
            for (int op = 0; op < 60; op++) {
                if (rng() % 4 == 0) {
                    // The 2000 added keeps the divisor above zero for an empty model and also
                    // yields sizes past the end, which must change nothing.
                    u32 size = u32(rng() % (model.size() + 2000));
                    u32 got = jffs2_truncate_fragtree(&fx.m->c, &fx.f.fragtree, size);
                    if (size < model.size())
                        model.resize(size);
                    // The result is the end of what remains: for a model of 5000 bytes, a size of
                    // 6200 gives 5000 and a size of 3000 gives 3000.
                    EXPECT_EQ(got, size ? std::min<u32>(size, u32(model.size())) : 0u);
                } else {
                    u32 ofs = u32(rng() % 20000), size = 1 + u32(rng() % 6000);
                    int id = fx.add(ofs, size);
                    if (model.size() < ofs + size)
                        model.resize(ofs + size, -1);
                    std::fill(model.begin() + ofs, model.begin() + ofs + size, id);
                }
                // Nodes without a fragment are obsolete and freed.
                std::map<int, u32> frags;
                u32 end = 0;
                for (jffs2_node_frag* fr = frag_first(&fx.f.fragtree); fr; fr = frag_next(fr)) {
                    // Each fragment has to begin where the last one ended, so holes must be
                    // explicit fragments and overlaps can't occur.
                    ASSERT_EQ(fr->ofs, end);
                    ASSERT_GT(fr->size, 0u);
                    int id = fr->node ? fx.id_of(fr->node) : -1;
                    ASSERT_NE(id, -2);
                    // Testing every 97th byte keeps the rounds short; the last byte is tested
                    // separately below because the stride usually misses it.
                    for (u32 b = fr->ofs; b < fr->ofs + fr->size; b += 97)
                        ASSERT_EQ(model[b], id) << "byte " << b;
                    ASSERT_EQ(model[fr->ofs + fr->size - 1], id);
                    if (id >= 0)
                        frags[id]++;
                    end = fr->ofs + fr->size;
                }
                ASSERT_EQ(end, model.size());
                for (size_t id = 0; id < fx.live.size(); id++) {
                    if (!fx.live[id])
                        continue;
                    if (!frags.count(int(id))) {
                        ASSERT_TRUE(ref_obsolete(fx.refs[id])) << id;
                        // Has to be cleared before the next add(), since the allocator may hand
                        // out the same address again and id_of would then report the old id.
                        fx.live[id] = nullptr;  // freed with its last fragment
                    } else {
                        // This counter decides when a node is freed, so it has to equal the number
                        // of fragments found in the walk.
                        ASSERT_EQ(fx.live[id]->frags, frags[int(id)]);
                        ASSERT_FALSE(ref_obsolete(fx.refs[id]));
                    }
                }
            }
            fx.m->check_accounting();
        }
    });
}

TEST(dirent_list, later_entry_of_equal_version_wins)
{
    in_task([] {
        frag_fixture fx;
        auto make = [](u32 version, u32 ino) {
            // Five bytes hold the four letters and the terminating zero.
            jffs2_full_dirent* fd = jffs2_alloc_full_dirent(5);
            std::strcpy(fd->name, "name");
            fd->nhash = full_name_hash(nullptr, fd->name, 4);
            fd->version = version;
            fd->ino = ino;
            // There is no node on flash behind these entries, so dropping one concerns only the
            // list.
            fd->raw = nullptr;
            fd->next = nullptr;
            return fd;
        };
        jffs2_full_dirent* list = nullptr;
        jffs2_add_fd_to_list(&fx.m->c, make(3, 10), &list);
        // With equal versions the entry added later replaces the one in the list, so inode 11
        // takes over from 10. The entry of version 2 that follows is older and is dropped, leaving
        // a single entry.
        jffs2_add_fd_to_list(&fx.m->c, make(3, 11), &list);
        jffs2_add_fd_to_list(&fx.m->c, make(2, 12), &list);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->ino, 11u);
        EXPECT_EQ(list->next, nullptr);
        jffs2_free_full_dirent_list(list);
    });
}

}  // namespace
