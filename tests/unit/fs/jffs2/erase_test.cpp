// Erasing on the NOR and NAND chip models: a queued block is erased,
// verified and cleanmarked into the free list; a block that does not read
// back erased, a NAND block that fails once and twice, transient errors,
// write protection and a failed cleanmarker; the references of an erased
// block leave their owners' chains.
#include "builder.h"
#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

// Runs jffs2_erase_pending_blocks() on small mounted chip models and checks where the queued
// blocks end up. eraser_medium builds and mounts a chip and queues free blocks with garbage in
// them. hook() puts hooked_erase() in front of the chip's own erase, to inject errors or to leave
// a word unerased. The hook's state is global and hook() resets it, so a test sets its error count
// or stuck word after that call. Results are read from the lists, the counters, the console text
// and the mount's accounting check.
constexpr u32 NOR_ES = 0x10000;

struct eraser_medium {
    std::unique_ptr<flash_model::chip> chip;
    // Declared after `chip` so that it is destroyed first: the mount uses the chip's mtd until it
    // is gone.
    std::unique_ptr<mounted> m;
    u32 es;
    bool nand;

    // Block 0 holds one linked file and the other blocks are free with a cleanmarker. A
    // constructor cannot use ASSERT, so each test checks m->ret itself. `mapped` has an effect on
    // NOR only.
    eraser_medium(bool is_nand, u32 blocks, bool mapped = false) : nand(is_nand)
    {
        es = nand ? NAND_ES : NOR_ES;
        medium md(es, blocks);
        u32 at = 0;
        md.append(&at, {dirent_node(1, 1, 2, "file"), inode_node({.isize = 5, .data = "hello"})});
        if (nand) {
            chip = std::make_unique<flash_model::chip>(flash_model::nand(u64(blocks) * es, es));
            chip->load_image(md.data);
            static const u8 cm[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};
            // On NAND the cleanmarker lives in the spare area, which the loaded image does not
            // carry, so it is written through the device. Block 0 is left out, as it holds the
            // nodes.
            for (u32 b = 1; b < blocks; b++) {
                mtd_oob_ops ops{};
                ops.mode = MTD_OPS_AUTO_OOB;
                ops.ooblen = 8;
                ops.oobbuf = const_cast<u8*>(cm);
                EXPECT_EQ(mtd_write_oob(&chip->mtd, u64(b) * es, &ops), 0);
            }
        } else {
            medium with_cm(es, blocks);
            u32 a = 0;
            // The inode node names no number and relies on the default of 2, which is the inode
            // the entry "file" points to.
            with_cm.append(&a, {cleanmarker(), dirent_node(1, 1, 2, "file"), inode_node({.isize = 5, .data = "hello"})});
            for (u32 b = 1; b < blocks; b++)
                with_cm.put(b * es, cleanmarker());
            chip = std::make_unique<flash_model::chip>(flash_model::nor(u64(blocks) * es, es));
            chip->load_image(with_cm.data);
            if (mapped)
                chip->allow_point();
        }
        m = std::make_unique<mounted>(&chip->mtd);
    }
    jffs2_sb_info* c() { return &m->c; }
    jffs2_eraseblock* block(u32 b) { return &m->c.blocks[b]; }

    // Queues a free block for erasure, with garbage in it as a used block
    // would have.
    void queue(u32 b)
    {
        // The block must be on the free list, since the free count drops by one here. Its size
        // fields are left alone, so it is still accounted as free space while it waits.
        jffs2_eraseblock* jeb = block(b);
        spin_guard g(&c()->erase_completion_lock);
        list_move_tail(&jeb->list, &c()->erase_pending_list);
        c()->nr_free_blocks--;
        c()->nr_erasing_blocks++;
        // Written straight into the chip's array, past the 12-byte cleanmarker. Without these
        // bytes the block would look erased even if no erase took place.
        std::memset(&chip->data[size_t(b) * es + 64], 0x42, 256);
    }
    bool on(list_head* head, u32 b)
    {
        // Compares the addresses of the embedded list links, so a block is found by identity; the
        // walk ends when it is back at the head.
        for (list_head* p = head->next; p != head; p = p->next)
            if (p == &block(b)->list)
                return true;
        return false;
    }
};

// Erase hooks for the tests: the chip's erase, then a change or an error.
flash_model::chip* hooked;
int (*chip_erase)(mtd_device*, erase_info*);
int erase_errors_left;
int erase_error;
u32 stuck_word_at = ~0u;

int hooked_erase(mtd_device* mtd, erase_info* instr)
{
    // The chip's own erase is not called on this path, so the block keeps its contents and
    // chip->erases does not count the attempt.
    if (erase_errors_left) {
        erase_errors_left--;
        instr->fail_addr = instr->addr;
        return erase_error;
    }
    int ret = chip_erase(mtd, instr);
    // Applied after a successful erase, and only if the word lies in the erased range; other
    // blocks erase normally. ~0u turns it off.
    if (!ret && stuck_word_at != ~0u && stuck_word_at >= instr->addr && stuck_word_at < instr->addr + instr->len) {
        const u32 word = 0xfffffffe;  // one bit stays programmed
        std::memcpy(&hooked->data[stuck_word_at], &word, 4);
    }
    return ret;
}

// Call it once per chip: a second call would save hooked_erase() as the chip's erase, and the hook
// would then call itself without end.
void hook(flash_model::chip* chip)
{
    hooked = chip;
    chip_erase = chip->mtd._erase;
    chip->mtd._erase = hooked_erase;
    erase_errors_left = 0;
    stuck_word_at = ~0u;
}

TEST(erase, queued_blocks_are_erased_and_freed)
{
    in_task([] {
        for (bool nand : {false, true}) {
            SCOPED_TRACE(nand ? "nand" : "nor");
            eraser_medium w(nand, 6);
            ASSERT_EQ(w.m->ret, 0);
            jffs2_sb_info* c = w.c();
            u32 free_blocks = c->nr_free_blocks;
            w.queue(2);
            w.queue(4);
            // A count of one finishes one block; the other is not started.
            unsigned long erases = w.chip->erases;
            // Blocks are queued at the tail and taken from the front, so block 2 is finished and
            // block 4 waits, still counted in nr_erasing_blocks.
            EXPECT_EQ(jffs2_erase_pending_blocks(c, 1), 1);
            EXPECT_TRUE(w.on(&c->free_list, 2));
            EXPECT_TRUE(w.on(&c->erase_pending_list, 4));
            EXPECT_EQ(w.chip->erases - erases, 1u);
            EXPECT_EQ(c->nr_erasing_blocks, 1u);
            EXPECT_EQ(c->erasing_size, 0u);
            EXPECT_EQ(jffs2_erase_pending_blocks(c, -1), 1);
            EXPECT_EQ(c->nr_erasing_blocks, 0u);
            EXPECT_EQ(c->nr_free_blocks, free_blocks);
            EXPECT_EQ(c->erasing_size, 0u);
            for (u32 b : {2u, 4u}) {
                jffs2_eraseblock* jeb = w.block(b);
                // A NOR cleanmarker takes 12 bytes of the block's data area, leaving 0x10000 - 12
                // free. On NAND it sits in the spare area, so the whole block is free and nothing
                // is used.
                EXPECT_EQ(jeb->free_size, w.es - (nand ? 0 : 12));
                EXPECT_EQ(jeb->used_size, nand ? 0u : 12u);
                bytes data(w.chip->data.begin() + b * w.es, w.chip->data.begin() + (b + 1) * w.es);
                size_t skip = nand ? 0 : 12;
                EXPECT_EQ(std::count(data.begin() + long(skip), data.end(), 0xff), long(w.es - skip));
                if (!nand) {
                    EXPECT_EQ(bytes(data.begin(), data.begin() + 12), cleanmarker());
                }
            }
            if (nand) {
                EXPECT_EQ(jffs2_check_nand_cleanmarker(c, w.block(2)), 0);
                // A node reference describes something in the data area, so a NAND block with its
                // marker in the spare area has none.
                EXPECT_EQ(w.block(2)->first_node, nullptr);
            }
            w.m->check_accounting();
        }
    });
}

TEST(erase, nor_block_that_keeps_a_programmed_word_goes_bad)
{
    in_task([] {
        // The read-back is tried both through a direct mapping of the chip and through ordinary
        // reads; both have to find the word.
        for (bool mapped : {false, true}) {
            SCOPED_TRACE(mapped ? "mapped" : "read");
            console_capture cap;
            eraser_medium w(false, 6, mapped);
            ASSERT_EQ(w.m->ret, 0);
            hook(w.chip.get());
            jffs2_sb_info* c = w.c();
            w.queue(3);
            // Offset 0x35008 in the message is 3 * 0x10000 + 0x5008. The word lies some 20 KiB
            // into the block, so looking at the block's start alone would miss it.
            stuck_word_at = 3 * NOR_ES + 0x5008;
            // The result is 1 although the block goes bad: the device erase succeeded and the
            // check after it failed. Where the erase call itself fails for good, the tests expect
            // 0.
            EXPECT_EQ(jffs2_erase_pending_blocks(c, -1), 1);
            EXPECT_TRUE(w.on(&c->bad_list, 3));
            EXPECT_EQ(c->bad_size, NOR_ES);
            EXPECT_EQ(c->nr_erasing_blocks, 0u);
            EXPECT_EQ(cap.count("Newly-erased block contained word 0xfffffffe at offset 0x00035008"), 1u) << log_text;
            if (mapped) {
                EXPECT_GT(w.chip->points, 0u);
                // Each mapping has to be given back, also when the check stops early at a bad
                // word.
                EXPECT_EQ(w.chip->points, w.chip->unpoints);
            }
            w.m->check_accounting();
        }
    });
}

TEST(erase, nand_block_retried_after_one_failure_and_marked_after_two)
{
    in_task([] {
        console_capture cap;
        eraser_medium w(true, 6);
        ASSERT_EQ(w.m->ret, 0);
        hook(w.chip.get());
        jffs2_sb_info* c = w.c();
        // Fails once at a known place: queued again and retried at once.
        w.queue(2);
        erase_errors_left = 1;
        erase_error = -EIO;
        // One call covers both attempts: the hook fails the first, the block is queued again, and
        // the second reaches the chip.
        EXPECT_EQ(jffs2_erase_pending_blocks(c, -1), 1);
        EXPECT_TRUE(w.on(&c->free_list, 2));
        EXPECT_EQ(w.block(2)->bad_count, 1);
        EXPECT_EQ(cap.count("Erase at 0x00040000 failed immediately: errno -5"), 1u) << log_text;
        EXPECT_EQ(cap.count("as bad"), 0u);
        EXPECT_EQ(w.chip->bad.count(2 * NAND_ES), 0u);
        w.m->check_accounting();

        // Fails twice: marked bad in the device and filed bad.
        w.queue(3);
        // The hook has no errors left, so these failures come from the chip model, for which the
        // block is now bad on every attempt.
        w.chip->bad.insert(3 * NAND_ES);
        EXPECT_EQ(jffs2_erase_pending_blocks(c, -1), 0);
        EXPECT_TRUE(w.on(&c->bad_list, 3));
        // Failures are counted per block: block 2's earlier one does not bring block 3 nearer to
        // its limit.
        EXPECT_EQ(w.block(3)->bad_count, 2);
        EXPECT_EQ(cap.count("Erase at 0x00060000 failed immediately: errno -5"), 2u) << log_text;
        EXPECT_EQ(cap.count("marking eraseblock at 00060000 as bad"), 1u) << log_text;
        EXPECT_EQ(c->bad_size, NAND_ES);
        EXPECT_EQ(c->nr_erasing_blocks, 0u);
        w.m->check_accounting();
    });
}

TEST(erase, transient_failures_requeue_and_others_file_bad)
{
    in_task([] {
        struct {
            const char* what;
            int error;
            bool requeued;
            // Read only for the cases that are not requeued, hence null in the others.
            const char* message;
        } cases[] = {
            {"no memory", -ENOMEM, true, nullptr},
            {"try again", -EAGAIN, true, nullptr},
            {"write protected", -EROFS, false, "Erase at 0x00020000 failed immediately: -EROFS. Is the sector locked?"},
            {"i/o error", -EIO, false, "Erase at 0x00020000 failed immediately: errno -5"},
        };
        for (auto& k : cases) {
            SCOPED_TRACE(k.what);
            console_capture cap;
            eraser_medium w(false, 6);
            ASSERT_EQ(w.m->ret, 0);
            hook(w.chip.get());
            jffs2_sb_info* c = w.c();
            w.queue(2);
            erase_errors_left = 1;
            erase_error = k.error;
            unsigned long erases = w.chip->erases;
            if (k.requeued) {
                // Queued again and retried in the same run.
                EXPECT_EQ(jffs2_erase_pending_blocks(c, -1), 1);
                EXPECT_TRUE(w.on(&c->free_list, 2));
                // One erase, not two: the failed attempt ended in the hook and never reached the
                // chip's counter.
                EXPECT_EQ(w.chip->erases - erases, 1u);
                EXPECT_EQ(c->nr_erasing_blocks, 0u);
                EXPECT_EQ(c->bad_size, 0u);
            } else {
                // On NOR a single -EIO is final, while the NAND test above gets a second try for
                // the same error.
                EXPECT_EQ(jffs2_erase_pending_blocks(c, -1), 0);
                EXPECT_TRUE(w.on(&c->bad_list, 2));
                EXPECT_EQ(c->nr_erasing_blocks, 0u);
                EXPECT_EQ(cap.count(k.message), 1u) << log_text;
            }
            w.m->check_accounting();
        }
        // A chip that is not writable is refused by the MTD layer itself.
        console_capture cap;
        eraser_medium w(false, 6);
        ASSERT_EQ(w.m->ret, 0);
        w.queue(2);
        // Cleared only now, as the mount before it is made on a writable chip. No hook is
        // installed, so the refusal is not an injected one.
        w.chip->mtd.flags &= ~MTD_WRITEABLE;
        EXPECT_EQ(jffs2_erase_pending_blocks(w.c(), -1), 0);
        EXPECT_TRUE(w.on(&w.c()->bad_list, 2));
        EXPECT_EQ(cap.count("Is the sector locked?"), 1u);
    });
}

// Reports nothing written along with the error, so a caller that looks at either the length or the
// result sees the failure.
int failing_write(mtd_device*, loff_t, size_t, size_t* retlen, const u8*)
{
    *retlen = 0;
    return -EIO;
}

TEST(erase, failed_cleanmarker_files_the_block_bad)
{
    in_task([] {
        console_capture cap;
        eraser_medium w(false, 6);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        w.queue(4);
        // Replaced after mounting. The erase and its check still work, so the result is 1, and the
        // block fails at its last step, the cleanmarker, which NOR writes as ordinary data.
        w.chip->mtd._write = failing_write;
        EXPECT_EQ(jffs2_erase_pending_blocks(c, -1), 1);
        EXPECT_TRUE(w.on(&c->bad_list, 4));
        EXPECT_EQ(cap.count("Write clean marker to block at 0x00040000 failed: -5"), 1u) << log_text;
        w.m->check_accounting();
    });
}

TEST(erase, references_of_an_erased_block_leave_their_chains)
{
    in_task([] {
        // Inode 3 has nodes in blocks 1 and 2, inode 4 only in block 1 and no
        // links, inode 2 is the named file in block 0.
        medium md(NOR_ES, 5);
        u32 at = 0;
        md.append(&at, {cleanmarker(), dirent_node(1, 1, 2, "file"), inode_node({.isize = 5, .data = "hello"}),
                        dirent_node(1, 2, 3, "three")});
        at = NOR_ES;
        std::vector<u32> in1 = md.append(&at, {cleanmarker(), inode_node({.ino = 3, .version = 1, .data = "a"}),
                                               inode_node({.ino = 4, .version = 1, .data = "b"})});
        at = 2 * NOR_ES;
        // The two offsets are 0x20000 for the cleanmarker and 0x2000c for the node; in2[1] is the
        // one that has to survive.
        std::vector<u32> in2 = md.append(&at, {cleanmarker(), inode_node({.ino = 3, .version = 2, .data = "c"})});
        for (u32 b = 3; b < 5; b++)
            md.put(b * NOR_ES, cleanmarker());
        auto chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), NOR_ES));
        chip->load_image(md.data);
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;
        jffs2_inode_cache* ic3 = jffs2_get_ino_cache(c, 3);
        ASSERT_NE(ic3, nullptr);
        ASSERT_EQ(m.chain(ic3).size(), 2u);
        jffs2_inode_cache* ic4 = jffs2_get_ino_cache(c, 4);
        // The mount may already have dropped an inode without links, so a missing entry is
        // accepted here.
        if (ic4) {
            EXPECT_EQ(ic4->pino_nlink, 0u);
        }

        // Block 1 made wholly dirty and queued, as the collector leaves it.
        jffs2_eraseblock* jeb = &c->blocks[1];
        {
            spin_guard g(&c->erase_completion_lock);
            for (node_ref* r = jeb->first_node; r; r = ref_next(r)) {
                if (ref_obsolete(r))
                    continue;
                // Length and flags are taken before the reference is rewritten, as the flags share
                // flash_offset with the offset. Nodes that are already obsolete are skipped, or
                // their length would be counted as dirty twice.
                u32 len = ref_totlen(c, jeb, r);
                bool unchecked = ref_flags(r) == REF_UNCHECKED;
                r->flash_offset = ref_offset(r) | REF_OBSOLETE;
                // The length leaves whichever size it was counted in and enters the dirty size,
                // both for the block and for the file system, so the totals still add up.
                if (unchecked) {
                    jeb->unchecked_size -= len;
                    c->unchecked_size -= len;
                } else {
                    jeb->used_size -= len;
                    c->used_size -= len;
                }
                jeb->dirty_size += len;
                c->dirty_size += len;
            }
            // Unlike in eraser_medium::queue(), the free count stays as it is, because this block
            // held nodes and was not a free one.
            list_move_tail(&jeb->list, &c->erase_pending_list);
            c->nr_erasing_blocks++;
        }
        m.check_accounting();
        EXPECT_EQ(jffs2_erase_pending_blocks(c, -1), 1);
        // Inode 3 keeps only its node in block 2; inode 4's entry is gone.
        ic3 = jffs2_get_ino_cache(c, 3);
        ASSERT_NE(ic3, nullptr);
        std::vector<u32> chain3;
        // The chain is not null-terminated: its last link points back to the inode's cache entry,
        // which is why the end test casts `ic3`.
        for (node_ref* r = ic3->nodes; r != reinterpret_cast<node_ref*>(ic3); r = r->next_in_ino)
            chain3.push_back(ref_offset(r));
        EXPECT_EQ(chain3, std::vector<u32>{in2[1]});
        // Its only node was in the erased block and it has no links, so nothing is left to keep an
        // entry for.
        EXPECT_EQ(jffs2_get_ino_cache(c, 4), nullptr);
        // The fresh cleanmarker's reference is the block's only one.
        ASSERT_NE(jeb->first_node, nullptr);
        // First and last being the same reference shows that the old ones were dropped, not just
        // marked obsolete.
        EXPECT_EQ(jeb->first_node, jeb->last_node);
        EXPECT_EQ(ref_offset(jeb->first_node), NOR_ES);
        EXPECT_EQ(jeb->used_size, 12u);
        m.check_accounting();
    });
}

}  // namespace
