// Space reservation, linking of written nodes, obsoleting and block refiling
// on a mounted medium, and summaries collected while writing, written when a
// block closes and read at the next mount.
#include "builder.h"
#include "jffs2_support.h"
#include "support/as_caller.h"

namespace {

using namespace jffs2_test;

// A medium whose block 0 holds a file (inode 2) and whose other blocks hold
// only cleanmarkers.
struct writable {
    // The mount keeps a pointer into the chip, so the order of these three members matters:
    // destruction runs in reverse and takes the mount down before the chip it uses.
    medium md;
    std::unique_ptr<flash_model::chip> chip;
    std::unique_ptr<mounted> m;

    explicit writable(u32 blocks) : md(ES, blocks)
    {
        u32 at = 0;
        md.append(&at, {cleanmarker(), dirent_node(1, 1, 2, "file"), inode_node({.isize = 5, .data = "hello"})});
        for (u32 b = 1; b < blocks; b++)
            md.put(b * ES, cleanmarker());
        chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), ES));
        // The image has to be on the chip before the mount, whose scan finds the file and counts
        // the free blocks. With 3 blocks, the file takes one and 2 are left free.
        chip->load_image(md.data);
        m = std::make_unique<mounted>(&chip->mtd);
    }

    jffs2_sb_info* c() { return &m->c; }

    // Reserves, writes and links one node of inode 2; the error of the
    // reservation, or 0.
    int write(const bytes& node, int prio = ALLOC_NORMAL, u32 sumsize = JFFS2_SUMMARY_INODE_SIZE,
              u32* where = nullptr)
    {
        u32 len = 0;
        // A failed reservation leaves nothing to undo, so its error goes straight back. After a
        // success the reservation stays open until jffs2_complete_reservation; the checks in
        // between use EXPECT so that a failure still runs on to that call.
        int ret = jffs2_reserve_space(c(), u32(node.size()), &len, prio, sumsize);
        if (ret)
            return ret;
        EXPECT_GE(len, PAD(u32(node.size())));
        jffs2_eraseblock* jeb = c()->nextblock;
        // Free space is the tail of the block, so the next node goes where it starts. With just a
        // 12-byte cleanmarker in the block, free_size is ES - 12 and the node lands at offset +
        // 12.
        u32 ofs = jeb->offset + ES - jeb->free_size;
        kvec v{const_cast<u8*>(node.data()), node.size()};
        size_t retlen = 0;
        EXPECT_EQ(jffs2_flash_writev(c(), &v, 1, ofs, &retlen, 2), 0);
        // The low bits of the offset carry the node's state, which works because nodes start on
        // 4-byte boundaries. The length is padded for the same reason: a 68-byte head with the
        // data "new" is 71 bytes and takes up 72.
        node_ref* ref =
            jffs2_add_physical_node_ref(c(), ofs | REF_NORMAL, PAD(u32(node.size())), jffs2_get_ino_cache(c(), 2));
        EXPECT_FALSE(IS_ERR(ref));
        jffs2_complete_reservation(c());
        if (where)
            *where = ofs;
        return 0;
    }
};

TEST(reserve, deletion_may_use_the_last_reserve_blocks)
{
    in_task([] {
        writable w(3);
        ASSERT_EQ(w.m->ret, 0);
        ASSERT_EQ(w.c()->nr_free_blocks, 2u);
        ASSERT_EQ(w.c()->resv_blocks_deletion, 2);
        // Both limits are compared with the 2 free blocks: a normal write needs more than that and
        // fails below, while a deletion needs exactly 2 and goes through.
        ASSERT_GT(w.c()->resv_blocks_write, 2);
        u32 len;
        EXPECT_EQ(jffs2_reserve_space(w.c(), 100, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), -ENOSPC);
        ASSERT_EQ(jffs2_reserve_space(w.c(), 100, &len, ALLOC_DELETION, JFFS2_SUMMARY_NOSUM_SIZE), 0);
        EXPECT_GE(len, 100u);
        jffs2_complete_reservation(w.c());
    });
}

// With summary collection off for the block, nothing is held back for a
// summary: the length handed out is the block's whole free space.
TEST(reserve, no_summary_reserve_once_collection_is_off)
{
    in_task([] {
        writable w(16);
        ASSERT_EQ(w.m->ret, 0);
        ASSERT_EQ(w.write(inode_node({.version = 2, .isize = 5, .data = "hello"})), 0);
        jffs2_sb_info* c = w.c();
        ASSERT_NE(c->nextblock, nullptr);
        ASSERT_NE(c->summary, nullptr);
        // The write above has opened a block and started its summary, so collection is switched
        // off halfway through a block. The 1000 bytes of summary room asked for below must then
        // have no effect on the length.
        jffs2_sum_disable_collecting(c->summary);
        u32 free = c->nextblock->free_size;
        u32 len = 0;
        ASSERT_EQ(jffs2_reserve_space_gc(c, 196, &len, 1000), 0);
        EXPECT_EQ(len, free);
        jffs2_complete_reservation(c);
    });
}

TEST(reserve, reserved_pool_is_for_privileged_writers)
{
    in_task([] {
        writable w(16);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        // What an ordinary writer could still use: space that is free or can be won back, less the
        // blocks held back for writing.
        u32 avail = c->free_size + c->dirty_size + c->unchecked_size + c->erasing_size - c->nospc_dirty_size -
                    c->resv_blocks_write * c->sector_size;
        // The sum is unsigned, so a result below zero would wrap to a huge number; this check
        // catches that before the value is used as a pool size.
        ASSERT_LT(avail, c->flash_size);
        u32 len;
        {
            test_support::as_caller user(1000, 1000, 0);
            // A pool as large as the available space leaves an ordinary caller nothing. One byte
            // less is enough to let the same request through, although it asks for 100 bytes: the
            // limit does not look at the size of the request.
            c->rp_size = avail;
            EXPECT_EQ(jffs2_reserve_space(c, 100, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), -ENOSPC);
            c->rp_size = avail - 1;
            ASSERT_EQ(jffs2_reserve_space(c, 100, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), 0);
            jffs2_complete_reservation(c);
        }
        // The caller's ids and privileges are back to those of the test, so the pool size that was
        // refused above no longer stands in the way.
        c->rp_size = avail;
        ASSERT_EQ(jffs2_reserve_space(c, 100, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), 0);
        jffs2_complete_reservation(c);
    });
}

// Walks the circular list from the entry after the head until it is back at the head, which
// belongs to no block. An empty list points at itself and gives false at once.
bool on_list(list_head* head, jffs2_eraseblock* jeb)
{
    for (list_head* p = head->next; p != head; p = p->next)
        if (p == &jeb->list)
            return true;
    return false;
}

TEST(reserve, node_that_does_not_fit_moves_to_a_fresh_block)
{
    in_task([] {
        // The rest of the full block is wasted: up to 196 bytes leave it clean.
        for (u32 rest : {100u, 300u}) {
            SCOPED_TRACE(rest);
            writable w(6);
            ASSERT_EQ(w.m->ret, 0);
            jffs2_eraseblock* first = w.c()->nextblock;
            ASSERT_NE(first, nullptr);
            u32 v = 2, where = 0;
            // Nodes of 1068 bytes are added until 3000 bytes or fewer are free. The last one
            // started with more than 3000, so over 1900 remain, enough for the fitted node below
            // even when 300 bytes must be left.
            while (first->free_size > 3000)
                ASSERT_EQ(w.write(inode_node({.version = v++, .isize = 1000, .data = std::string(1000, 'a')}),
                                  ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE),
                          0);
            // The fitted node takes all but `rest` bytes, 68 of them for its head. Free space and
            // both values of `rest` are multiples of 4, so the length is too and padding cannot
            // upset the sum.
            u32 len = first->free_size - rest - 68;
            ASSERT_EQ(w.write(inode_node({.version = v++, .isize = len, .data = std::string(len, 'b')}), ALLOC_NORMAL,
                              JFFS2_SUMMARY_NOSUM_SIZE),
                      0);
            ASSERT_EQ(first->free_size, rest);
            // This node needs 1068 bytes and finds 100 or 300, so the reservation closes the block
            // and opens another.
            ASSERT_EQ(w.write(inode_node({.version = v++, .isize = 1000, .data = std::string(1000, 'c')}),
                              ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE, &where),
                      0);
            jffs2_eraseblock* fresh = w.c()->nextblock;
            ASSERT_NE(fresh, first);
            // The first node of a fresh block obsoletes its cleanmarker.
            ASSERT_EQ(where, fresh->offset + 12);
            EXPECT_TRUE(ref_obsolete(fresh->first_node));
            // The cleanmarker's 12 bytes no longer count as used once it is obsolete, so the node
            // alone makes up the figure.
            EXPECT_EQ(fresh->used_size, PAD(1068));
            EXPECT_EQ(first->free_size, 0u);
            // Closing moves the leftover from free to another counter: 100 bytes count as wasted
            // and the block stays clean, 300 count as dirty and the block becomes worth
            // collecting.
            if (rest <= JFFS2_DIRTY_THRESHOLD) {
                EXPECT_TRUE(on_list(&w.c()->clean_list, first));
                EXPECT_EQ(first->wasted_size, rest);
            } else {
                EXPECT_TRUE(on_list(&w.c()->dirty_list, first));
                EXPECT_EQ(first->dirty_size, rest);
            }
            w.m->check_accounting();
        }
    });
}

TEST(reserve, misplaced_link_is_refused)
{
    in_task([] {
        writable w(4);
        ASSERT_EQ(w.m->ret, 0);
        u32 len;
        ASSERT_EQ(jffs2_reserve_space(w.c(), 100, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), 0);
        jffs2_eraseblock* jeb = w.c()->nextblock;
        // Four bytes past the start of the free space: still aligned, so the refusal is about the
        // gap it would leave. The accounting check at the end shows that the refused link changed
        // no counter.
        u32 ofs = jeb->offset + ES - jeb->free_size + 4;
        node_ref* ref = jffs2_add_physical_node_ref(w.c(), ofs | REF_NORMAL, 100, nullptr);
        EXPECT_TRUE(IS_ERR(ref));
        EXPECT_EQ(PTR_ERR(ref), -EINVAL);
        jffs2_complete_reservation(w.c());
        w.m->check_accounting();
    });
}

TEST(obsolete, last_valid_node_of_a_closed_block_queues_it_for_erasure)
{
    in_task([] {
        writable w(6);
        ASSERT_EQ(w.m->ret, 0);
        // Block 0 holds the file's two nodes; writing moves elsewhere first.
        jffs2_eraseblock* b0 = &w.c()->blocks[0];
        // A block that is being written is not queued for erasure when its last node dies, so
        // block 0 is closed first and the write below opens another.
        jffs2_close_nextblock(w.c(), w.c()->nextblock);
        ASSERT_EQ(w.write(inode_node({.version = 2, .isize = 3, .data = "new"})), 0);
        ASSERT_NE(w.c()->nextblock, b0);
        u32 erasing = w.c()->nr_erasing_blocks;
        // Marking a node leaves its ref in the block's chain, so the walk can go on from it.
        for (node_ref* r = b0->first_node; r; r = ref_next(r))
            jffs2_mark_node_obsolete(w.c(), r);
        EXPECT_EQ(b0->used_size + b0->unchecked_size, 0u);
        // An emptied block may go to either of two lists. Just the pending one counts in
        // nr_erasing_blocks and has to wake the collector; a block on erasable_list leaves the
        // count as it was.
        bool pending = false, erasable = false;
        for (list_head* p = w.c()->erase_pending_list.next; p != &w.c()->erase_pending_list; p = p->next)
            pending |= p == &b0->list;
        for (list_head* p = w.c()->erasable_list.next; p != &w.c()->erasable_list; p = p->next)
            erasable |= p == &b0->list;
        EXPECT_TRUE(pending || erasable);
        EXPECT_EQ(w.c()->nr_erasing_blocks, erasing + (pending ? 1 : 0));
        EXPECT_TRUE(jffs2_thread_should_wake(w.c()) || erasable);
        w.m->check_accounting();
    });
}

TEST(summary_write, closing_blocks_write_summaries_that_the_next_mount_reads)
{
    in_task([] {
        writable w(8);
        ASSERT_EQ(w.m->ret, 0);
        std::string last;
        // 138 nodes of 1068 bytes come to 147384 bytes, enough to close several blocks. The letter
        // changes with the version, so stale data would show: version 139 gives 139 % 26 = 9, a
        // run of 'j'.
        for (u32 v = 2; v < 140; v++) {
            last = std::string(1000, char('a' + v % 26));
            ASSERT_EQ(w.write(inode_node({.version = v, .isize = 1000, .data = last})), 0);
        }
        auto before = w.m->node_sets();
        w.m->check_accounting();

        // A fresh mount of what is on the chip.
        flash_model::chip again(flash_model::nor(w.md.data.size(), ES));
        again.restore(w.chip->snapshot());
        // Cleared so that the list holds the reads of the second mount and nothing earlier.
        again.read_calls.clear();
        mounted m2(&again.mtd, true);
        ASSERT_EQ(m2.ret, 0);
        unsigned summarised = 0;
        for (u32 b = 0; b < 8; b++) {
            jffs2_sum_marker sm;
            // The marker is the last 8 bytes of a block. A block without the magic was not closed
            // with a summary, and the mount may read all of it.
            std::memcpy(&sm, &again.data[(b + 1) * ES - 8], 8);
            if (je32_to_cpu(sm.magic) != JFFS2_SUM_MAGIC)
                continue;
            summarised++;
            for (long long a : again.read_calls) {
                if (a >= (long long)(b * ES) && a < (long long)((b + 1) * ES)) {
                    // In a summarised block no read may start below the summary: that would mean
                    // the mount had scanned the nodes themselves. The node sets compared further
                    // down show that nothing was lost by skipping them.
                    EXPECT_GE(a, (long long)(b * ES + je32_to_cpu(sm.offset)));
                }
            }
        }
        EXPECT_GE(summarised, 2u);
        EXPECT_EQ(m2.node_sets(), before);
        read_inode r(&m2.c, 2);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.data(again.data), last);
        m2.check_accounting();
    });
}

}  // namespace

namespace {

using namespace jffs2_test;

TEST(summary_write, fits_exactly_or_is_dropped)
{
    in_task([] {
        // Records of 18 bytes: with an even count the summary can fill the
        // block exactly; with an odd one the block ends 2 bytes short of it.
        for (u32 records : {6u, 7u}) {
            SCOPED_TRACE(records);
            writable w(6);
            ASSERT_EQ(w.m->ret, 0);
            // Starting in a fresh block makes the summary hold just the records of this test,
            // which the later check on sum_num relies on.
            jffs2_close_nextblock(w.c(), w.c()->nextblock);
            for (u32 v = 2; v < 2 + records - 1; v++)
                ASSERT_EQ(w.write(inode_node({.version = v, .isize = 100, .data = std::string(100, 'a')})), 0);
            jffs2_eraseblock* jeb = w.c()->nextblock;
            ASSERT_NE(jeb, nullptr);
            // The last node leaves 40 + sum_size bytes (or 2 fewer).
            u32 sum_after = w.c()->summary->sum_size + JFFS2_SUMMARY_INODE_SIZE;
            // Six records give 40 + 6 * 18 = 148 bytes, a multiple of 4 that free space can match.
            // Seven give 166, which padded nodes cannot leave, so 164 is used and the summary is 2
            // bytes too long.
            u32 want_free = records % 2 ? JFFS2_SUMMARY_FRAME_SIZE + sum_after - 2
                                        : JFFS2_SUMMARY_FRAME_SIZE + sum_after;
            u32 len = jeb->free_size - want_free - 68;
            u32 ofs = jeb->offset + ES - jeb->free_size;
            bytes node = inode_node({.version = 50, .isize = len, .data = std::string(len, 'z')});
            kvec v{node.data(), node.size()};
            size_t retlen;
            // The last node skips the reservation, which would keep room for the summary and might
            // close the block. The ref that the link needs is therefore allocated by hand.
            ASSERT_EQ(jffs2_prealloc_raw_node_refs(w.c(), jeb, 1), 0);
            ASSERT_EQ(jffs2_flash_writev(w.c(), &v, 1, ofs, &retlen, 2), 0);
            ASSERT_FALSE(IS_ERR(jffs2_add_physical_node_ref(w.c(), ofs | REF_NORMAL, PAD(u32(node.size())),
                                                             jffs2_get_ino_cache(w.c(), 2))));
            ASSERT_EQ(jeb->free_size, want_free);
            ASSERT_EQ(w.c()->summary->sum_num, records);
            // Both outcomes return 0, so whether a summary was written has to be read from the
            // chip and the counters. A dropped one switches collection off and leaves free_size
            // alone; a written one takes all that was left.
            EXPECT_EQ(jffs2_sum_write_sumnode(w.c()), 0);
            jffs2_sum_marker sm;
            std::memcpy(&sm, &w.chip->data[jeb->offset + ES - 8], 8);
            if (records % 2) {
                EXPECT_TRUE(jffs2_sum_is_disabled(w.c()->summary));
                EXPECT_NE(je32_to_cpu(sm.magic), JFFS2_SUM_MAGIC);
                EXPECT_EQ(jeb->free_size, want_free);
            } else {
                EXPECT_EQ(je32_to_cpu(sm.magic), JFFS2_SUM_MAGIC);
                EXPECT_EQ(je32_to_cpu(sm.offset), ES - want_free);
                EXPECT_EQ(jeb->free_size, 0u);
            }
            w.m->check_accounting();
        }
    });
}

}  // namespace
