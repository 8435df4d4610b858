// Garbage collection on the NOR chip model, from images made by mkfs.jffs2:
// synchronous passes check the inodes, then move every node of the blocks
// they collect as byte-identical copies with the same version and erase
// the emptied blocks, with the accounting right after each pass and the
// files unchanged; a node whose inode is on its way out of memory is left
// for a later pass; the block chosen by the tick counter; a pass cut at each
// program and erase leaves a medium that mounts with the same files; the
// collection thread's name, niceness, wake-up, stop and its exit when only
// nodes it cannot move are left.
#include <orvek/delay.h>
#include <orvek/jiffies.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>

#include <sys/stat.h>

#include "builder.h"
#include "jffs2_support.h"

// The collection tests mount media without a VFS super block, where no
// inode can be brought into memory: the collector's fetch finds none there,
// as for an inode that is gone.
extern "C" orvek::jffs2_inode_info* __real__ZN5orvek20jffs2_gc_fetch_inodeEPNS_13jffs2_sb_infoEii(
    orvek::jffs2_sb_info* c, int inum, int unlinked);
extern "C" orvek::jffs2_inode_info* __wrap__ZN5orvek20jffs2_gc_fetch_inodeEPNS_13jffs2_sb_infoEii(
    orvek::jffs2_sb_info* c, int inum, int unlinked)
{
    if (!c->os_sb)
        return nullptr;
    return __real__ZN5orvek20jffs2_gc_fetch_inodeEPNS_13jffs2_sb_infoEii(c, inum, unlinked);
}

namespace {

using namespace jffs2_test;

std::unique_ptr<flash_model::chip> chip_of_image(const image& img, u32 extra_blocks, u32 es = ES)
{
    u64 blocks = (img.bytes.size() + es - 1) / es + extra_blocks;
    auto chip = std::make_unique<flash_model::chip>(flash_model::nor(blocks * es, es));
    chip->load_image(img.bytes);
    // The blocks after the image carry cleanmarkers, as a formatted medium.
    bytes cm = cleanmarker();
    for (u64 b = (img.bytes.size() + es - 1) / es; b < blocks; b++)
        std::memcpy(&chip->data[b * es], cm.data(), cm.size());
    return chip;
}

constexpr u32 DES = 0x2000;  // the erase size of the directory media
constexpr u32 NAMES_PER_BLOCK = 27;

// A medium holding a file (inode 2) linked from the root under many long
// names, NAMES_PER_BLOCK entries to a block in `name_blocks` blocks, then
// `free_blocks` formatted blocks. Entries with a target are pristine once
// checked, so the collector copies them.
struct names_medium {
    medium md;
    std::set<std::string> names;
    std::map<u32, bytes> nodes;  // version -> node
    std::map<u32, u32> where;    // version -> its offset on the medium

    names_medium(u32 name_blocks, u32 free_blocks) : md(DES, 1 + name_blocks + free_blocks)
    {
        u32 at = 0;
        md.append(&at, {cleanmarker(), inode_node({.isize = 5, .data = "hello"})});
        for (u32 b = 0; b < name_blocks; b++) {
            at = (1 + b) * DES;
            md.append(&at, {cleanmarker()});
            for (u32 i = 0; i < NAMES_PER_BLOCK; i++) {
                u32 v = b * NAMES_PER_BLOCK + i + 1;
                std::string name = "entry-" + std::to_string(v) + "-" + std::string(240, char('a' + v % 26));
                bytes n = dirent_node(1, v, 2, name);
                names.insert(name);
                nodes[v] = n;
                where[v] = at;
                md.append(&at, {n});
            }
        }
        for (u32 b = 1 + name_blocks; b < 1 + name_blocks + free_blocks; b++)
            md.put(b * DES, cleanmarker());
    }
    std::unique_ptr<flash_model::chip> chip()
    {
        auto c = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), DES));
        c->load_image(md.data);
        return c;
    }
};

// The root lists exactly `want`, each naming inode 2.
void check_names(mounted& m, const std::set<std::string>& want)
{
    read_inode r(&m.c, 1);
    ASSERT_EQ(r.ret, 0);
    std::set<std::string> got;
    for (jffs2_full_dirent* fd = r.f.dents; fd; fd = fd->next) {
        EXPECT_EQ(fd->ino, 2u);
        got.insert(fd->name);
    }
    EXPECT_TRUE(got == want) << got.size() << " names, want " << want.size();
}

// Whether every valid node of an inode in the block is pristine (moved by
// copying; the rewrites need the inode in memory).
bool all_pristine(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    bool any = false;
    for (node_ref* r = jeb->first_node; r; r = ref_next(r)) {
        if (ref_obsolete(r) || !r->next_in_ino)
            continue;
        if (ref_flags(r) != REF_PRISTINE)
            return false;
        any = true;
    }
    return any && jeb != c->nextblock;
}

// Makes `jeb` the block being collected, as the block choice does.
void collect(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    spin_guard g(&c->erase_completion_lock);
    list_del(&jeb->list);
    c->gcblock = jeb;
    jeb->gc_node = jeb->first_node;
    jeb->dirty_size += jeb->wasted_size;
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    jeb->wasted_size = 0;
}

TEST(gc, passes_move_pristine_nodes_unchanged_and_erase_the_blocks)
{
    in_task([] {
        names_medium nm(3, 4);
        auto chip = nm.chip();
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;

        // The checking phase first: one inode per pass.
        int checks = 0;
        while (c->unchecked_size) {
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
            m.check_accounting();
            ASSERT_LT(++checks, 100);
        }
        EXPECT_GE(checks, 1);

        // Then the blocks of entries, each collected until it is erased.
        unsigned long erases = chip->erases;
        for (u32 b = 1; b <= 3; b++) {
            jffs2_eraseblock* jeb = &c->blocks[b];
            ASSERT_TRUE(all_pristine(c, jeb)) << b;
            collect(c, jeb);
            for (int pass = 0; pass < 200 && (c->gcblock == jeb || !list_empty(&c->erase_pending_list)); pass++) {
                ASSERT_EQ(jffs2_garbage_collect_pass(c), 0) << "block " << b << " pass " << pass;
                m.check_accounting();
            }
            EXPECT_NE(c->gcblock, jeb);
            EXPECT_EQ(jeb->used_size, c->cleanmarker_size);
            EXPECT_EQ(jeb->free_size, DES - c->cleanmarker_size);
        }
        EXPECT_EQ(chip->erases - erases, 3u);

        // Every valid entry is one of the originals, byte for byte (same
        // version), now outside the blocks it started in.
        jffs2_inode_cache* ic = jffs2_get_ino_cache(c, 1);
        size_t valid = 0;
        for (node_ref* r = ic->nodes; r != reinterpret_cast<node_ref*>(ic); r = r->next_in_ino) {
            if (ref_obsolete(r))
                continue;
            u32 ofs = ref_offset(r);
            EXPECT_EQ(ref_flags(r), REF_PRISTINE);
            jint32_t v;
            std::memcpy(&v, &chip->data[ofs + 16], 4);
            auto it = nm.nodes.find(je32_to_cpu(v));
            ASSERT_NE(it, nm.nodes.end());
            EXPECT_NE(ofs, nm.where[it->first]);  // a copy, not the original
            EXPECT_EQ(bytes(chip->data.begin() + ofs, chip->data.begin() + ofs + it->second.size()), it->second);
            valid++;
        }
        EXPECT_EQ(valid, 3u * NAMES_PER_BLOCK);
        check_names(m, nm.names);

        // A later mount of the medium sees the same entries.
        flash_model::chip copy(flash_model::nor(chip->mtd.size, DES));
        copy.restore(chip->snapshot());
        mounted again(&copy.mtd);
        ASSERT_EQ(again.ret, 0);
        check_names(again, nm.names);
        again.check_accounting();
    });
}

// A node of a kind this file system does not know, marked to be copied
// along, is moved byte for byte; the cleanmarker of the collected block is
// dropped.
TEST(gc, foreign_copy_node_is_copied)
{
    in_task([] {
        medium md(DES, 6);
        u32 at = 0;
        md.append(&at, {cleanmarker(), inode_node({.isize = 5, .data = "hello"}), dirent_node(1, 1, 2, "file")});
        at = DES;
        bytes foreign = raw_node(JFFS2_FEATURE_RWCOMPAT_COPY | JFFS2_NODE_ACCURATE | 0x0123,
                                 bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e', 0, 1, 2, 3, 4});
        std::vector<u32> ofs = md.append(&at, {cleanmarker(), foreign, dirent_node(1, 2, 2, "link")});
        for (u32 b = 2; b < 6; b++)
            md.put(b * DES, cleanmarker());
        auto chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), DES));
        chip->load_image(md.data);
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;
        while (c->unchecked_size)
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
        jffs2_eraseblock* jeb = &c->blocks[1];
        if (c->nextblock == jeb) {
            // Writing goes on elsewhere while this block is collected.
            spin_guard g(&c->erase_completion_lock);
            jffs2_close_nextblock(c, jeb);
        }
        ASSERT_TRUE(all_pristine(c, jeb));
        collect(c, jeb);
        for (int pass = 0; pass < 20 && (c->gcblock == jeb || !list_empty(&c->erase_pending_list)); pass++) {
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
            m.check_accounting();
        }
        EXPECT_NE(c->gcblock, jeb);
        // Exactly one valid copy of the foreign node, elsewhere.
        int copies = 0;
        for (u32 b = 0; b < c->nr_blocks; b++)
            for (node_ref* r = c->blocks[b].first_node; r; r = ref_next(r)) {
                if (ref_obsolete(r) || r->next_in_ino || ref_flags(r) != REF_PRISTINE)
                    continue;
                u32 o = ref_offset(r);
                if (bytes(chip->data.begin() + o, chip->data.begin() + o + foreign.size()) == foreign) {
                    EXPECT_NE(o, ofs[1]);
                    copies++;
                }
            }
        EXPECT_EQ(copies, 1);
        m.check_accounting();
    });
}

std::string list_name(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    std::pair<list_head*, const char*> lists[] = {{&c->clean_list, "clean"},
                                                  {&c->dirty_list, "dirty"},
                                                  {&c->very_dirty_list, "very_dirty"},
                                                  {&c->erasable_list, "erasable"},
                                                  {&c->bad_used_list, "bad_used"}};
    for (auto [head, name] : lists)
        for (list_head* p = head->next; p != head; p = p->next)
            if (p == &jeb->list)
                return name;
    return "none";
}

TEST(gc, block_without_used_space_goes_to_erasure_and_the_locks_are_released)
{
    in_task([] {
        names_medium nm(2, 3);
        auto chip = nm.chip();
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;
        while (c->unchecked_size)
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);

        // A free block whose cleanmarker has gone obsolete: all of it
        // dirty, nothing used, and it is the block being collected.
        jffs2_eraseblock* jeb = list_first_entry(&c->free_list, jffs2_eraseblock, list);
        {
            spin_guard g(&c->erase_completion_lock);
            list_del(&jeb->list);
            c->nr_free_blocks--;
            jeb->first_node->flash_offset = ref_offset(jeb->first_node) | REF_OBSOLETE;
            c->used_size -= jeb->used_size;
            c->free_size -= jeb->free_size;
            c->dirty_size += c->sector_size;
            jeb->used_size = jeb->free_size = 0;
            jeb->dirty_size = c->sector_size;
            c->gcblock = jeb;
        }
        int held = preempt_count();
        unsigned long erases = chip->erases;
        ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
        EXPECT_EQ(preempt_count(), held);  // no spin lock left taken
        EXPECT_EQ(c->gcblock, nullptr);
        EXPECT_FALSE(list_empty(&c->erase_pending_list));
        ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
        EXPECT_EQ(preempt_count(), held);
        EXPECT_EQ(chip->erases - erases, 1u);
        EXPECT_EQ(jeb->free_size, c->sector_size - c->cleanmarker_size);
        mutex_guard g(&c->alloc_sem);
        m.check_accounting();
    });
}

TEST(gc, node_of_an_inode_gone_from_memory_waits_without_failing_the_pass)
{
    in_task([] {
        console_capture cap;
        // Block 1 holds obsolete data and the inode node of a directory,
        // which only a rewrite from the inode in memory can move; the fetch
        // finds no inode here, as for an unlinked one being evicted.
        medium md(ES, 4);
        u32 at = 0;
        md.append(&at, {cleanmarker(), dirent_node(1, 1, 3, "d", 4)});
        at = ES;
        bytes dead = inode_node({.ino = 3, .version = 100, .data = std::string(40000, 'x')});
        dead[2] &= u8(~(JFFS2_NODE_ACCURATE >> 8));  // obsoleted on flash
        std::vector<u32> ofs = md.append(&at, {cleanmarker(), dead, inode_node({.ino = 3, .mode = 040755})});
        md.put(2 * ES, cleanmarker());
        md.put(3 * ES, cleanmarker());
        auto chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), ES));
        chip->load_image(md.data);
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;
        for (int i = 0; i < 10 && c->unchecked_size; i++)
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
        ASSERT_EQ(c->unchecked_size, 0u);
        jffs2_eraseblock* jeb = &c->blocks[1];
        ASSERT_NE(jeb, c->nextblock);
        collect(c, jeb);
        // The cleanmarker goes first; then the directory's node stays.
        for (int pass = 0; pass < 3; pass++)
            EXPECT_EQ(jffs2_garbage_collect_pass(c), 0) << "pass " << pass;
        EXPECT_EQ(c->gcblock, jeb);
        EXPECT_EQ(ref_offset(jeb->gc_node), ofs[2]);
        EXPECT_FALSE(ref_obsolete(jeb->gc_node));
        EXPECT_EQ(cap.count("Error garbage collecting node at"), 0u) << log_text;
        mutex_guard g(&c->alloc_sem);
        m.check_accounting();
    });
}

TEST(gc, block_is_chosen_by_the_tick)
{
    in_task([] {
        names_medium nm(5, 3);
        auto chip = nm.chip();
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;
        while (c->unchecked_size)
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
        ASSERT_EQ(c->gcblock, nullptr);

        // One used block on each list the choice looks at.
        std::vector<jffs2_eraseblock*> used;
        for (u32 b = 0; b < c->nr_blocks; b++)
            if (c->blocks[b].used_size > c->cleanmarker_size && &c->blocks[b] != c->nextblock)
                used.push_back(&c->blocks[b]);
        ASSERT_GE(used.size(), 4u);
        list_head* heads[] = {&c->erasable_list, &c->very_dirty_list, &c->dirty_list, &c->clean_list};
        struct {
            u32 tick;  // modulo 128; each is a few ticks from its range's end
            const char* list;
        } cases[] = {{20, "erasable"}, {80, "very_dirty"}, {115, "dirty"}, {126, "clean"}};
        // Blocks on the four lists other than the four used ones wait
        // aside while the cases run.
        list_head aside;
        INIT_LIST_HEAD(&aside);
        for (auto& k : cases) {
            SCOPED_TRACE(k.tick);
            {
                spin_guard g(&c->erase_completion_lock);
                for (list_head* h : heads)
                    list_splice_tail_init(h, &aside);
                for (int i = 0; i < 4; i++)
                    list_move_tail(&used[i]->list, heads[i]);
            }
            std::map<jffs2_eraseblock*, std::string> before;
            for (int i = 0; i < 4; i++)
                before[used[i]] = list_name(c, used[i]);
            jiffies_64 += 128 - jiffies % 128 + k.tick;
            jffs2_garbage_collect_pass(c);  // the node taken may need a rewrite
            ASSERT_NE(c->gcblock, nullptr);
            EXPECT_EQ(before[c->gcblock], k.list);
            // Put it back for the next case.
            spin_guard g(&c->erase_completion_lock);
            list_add_tail(&c->gcblock->list, &c->clean_list);
            c->gcblock = nullptr;
        }
        {
            spin_guard g(&c->erase_completion_lock);
            list_splice_tail_init(&aside, &c->clean_list);
        }
        // With only clean blocks left, a clean one is taken at any tick.
        {
            spin_guard g(&c->erase_completion_lock);
            for (int i = 0; i < 4; i++)
                list_move_tail(&used[i]->list, &c->clean_list);
        }
        jiffies_64 += 128 - jiffies % 128 + 10;
        jffs2_garbage_collect_pass(c);
        ASSERT_NE(c->gcblock, nullptr);
        m.check_accounting();
    });
}

TEST(gc, pass_cut_at_each_program_and_erase_leaves_the_same_files)
{
    in_task([] {
        names_medium nm(2, 3);
        for (int kind = 0; kind < 2; kind++) {
            bool reached_end = false;
            for (unsigned long at = 1; at <= 120 && !reached_end; at++) {
                SCOPED_TRACE(std::string(kind ? "erase " : "program ") + std::to_string(at));
                auto chip = nm.chip();
                {
                    mounted m(&chip->mtd);
                    ASSERT_EQ(m.ret, 0);
                    jffs2_sb_info* c = &m.c;
                    while (c->unchecked_size)
                        ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
                    if (kind)
                        chip->cut_at_erase = chip->erases + at;
                    else
                        chip->cut_at_program = chip->programs + at;
                    // Both data blocks, each collected to its erase.
                    for (u32 b = 1; b <= 2 && !chip->cut; b++) {
                        jffs2_eraseblock* jeb = &c->blocks[b];
                        collect(c, jeb);
                        for (int pass = 0; pass < 100 && !chip->cut &&
                                           (c->gcblock == jeb || !list_empty(&c->erase_pending_list));
                             pass++)
                            if (jffs2_garbage_collect_pass(c))
                                break;
                    }
                    reached_end = !chip->cut;
                }
                // Nothing more reached the chip after the cut, as after a
                // power cut; a fresh mount sees the same entries.
                flash_model::chip copy(flash_model::nor(chip->mtd.size, DES));
                copy.restore(chip->snapshot());
                mounted again(&copy.mtd);
                ASSERT_EQ(again.ret, 0);
                check_names(again, nm.names);
                again.check_accounting();
            }
            EXPECT_TRUE(reached_end);
        }
    });
}

TEST(gc_thread, name_niceness_wakeup_and_stop)
{
    in_task([] {
        image img = load_image("nor64_none");
        auto chip = chip_of_image(img, 4, ES);
        chip->mtd.index = 7;
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;
        while (c->unchecked_size)
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);

        int pid = jffs2_start_garbage_collect_thread(c);
        ASSERT_GT(pid, 0);
        ASSERT_NE(c->gc_task, nullptr);
        EXPECT_STREQ(c->gc_task->comm, "jffs2_gcd_mtd7");
        EXPECT_EQ(c->gc_task->pid, pid);
        msleep(100);
        ASSERT_NE(c->gc_task, nullptr);
        EXPECT_EQ(task_nice(c->gc_task), 10);

        // A block queued for erasure wakes the thread, which erases it.
        jffs2_eraseblock* jeb = list_first_entry(&c->free_list, jffs2_eraseblock, list);
        unsigned long erases = chip->erases;
        {
            spin_guard g(&c->erase_completion_lock);
            list_move_tail(&jeb->list, &c->erase_pending_list);
            c->nr_free_blocks--;
            c->nr_erasing_blocks++;
            jffs2_garbage_collect_trigger(c);
        }
        for (int i = 0; i < 100 && c->nr_erasing_blocks; i++)
            msleep(20);
        EXPECT_EQ(c->nr_erasing_blocks, 0u);
        EXPECT_EQ(chip->erases - erases, 1u);
        {
            mutex_guard g(&c->alloc_sem);
            m.check_accounting();
        }

        jffs2_stop_garbage_collect_thread(c);
        EXPECT_EQ(c->gc_task, nullptr);
    });
}

TEST(gc_thread, sigstop_pauses_it_until_sigcont_and_sigkill_ends_it_stopped)
{
    in_task([] {
        image img = load_image("nor64_none");
        auto chip = chip_of_image(img, 4, ES);
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;
        while (c->unchecked_size)
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
        ASSERT_GT(jffs2_start_garbage_collect_thread(c), 0);
        task_struct* t = c->gc_task;
        auto queue_erase = [&] {
            jffs2_eraseblock* jeb = list_first_entry(&c->free_list, jffs2_eraseblock, list);
            spin_guard g(&c->erase_completion_lock);
            list_move_tail(&jeb->list, &c->erase_pending_list);
            c->nr_free_blocks--;
            c->nr_erasing_blocks++;
        };

        send_sig(SIGSTOP, t, 1);
        msleep(100);
        EXPECT_EQ(t->state, TASK_STOPPED);
        // Work queued while it is stopped waits.
        unsigned long erases = chip->erases;
        queue_erase();
        {
            spin_guard g(&c->erase_completion_lock);
            jffs2_garbage_collect_trigger(c);
        }
        msleep(200);
        EXPECT_EQ(chip->erases, erases);
        EXPECT_EQ(t->state, TASK_STOPPED);

        send_sig(SIGCONT, t, 1);
        for (int i = 0; i < 100 && c->nr_erasing_blocks; i++)
            msleep(20);
        EXPECT_EQ(chip->erases - erases, 1u);

        // Stopped again, the unmount's SIGKILL still ends it.
        send_sig(SIGSTOP, t, 1);
        msleep(100);
        EXPECT_EQ(t->state, TASK_STOPPED);
        jffs2_stop_garbage_collect_thread(c);
        EXPECT_EQ(c->gc_task, nullptr);
    });
}

TEST(gc_thread, exits_when_only_nodes_it_cannot_move_are_left)
{
    in_task([] {
        console_capture cap;
        // Four blocks, none free: each holds a cleanmarker, valid nodes and
        // padding to its end, so that it is very dirty, yet a copy of any of
        // its nodes finds no room anywhere.
        medium md(ES, 4);
        for (u32 b = 0; b < 4; b++) {
            u32 at = b * ES;
            md.append(&at, {cleanmarker(), dirent_node(1, 1 + b, 2, "name" + std::to_string(b))});
            if (b == 0)
                md.append(&at, {inode_node({.isize = 5, .data = "hello"})});
            md.put(at, raw_node(JFFS2_NODETYPE_PADDING, bytes((b + 1) * ES - at - 12, 0)));
        }
        auto chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), ES));
        chip->load_image(md.data);
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        jffs2_sb_info* c = &m.c;
        {
            spin_guard g(&c->erase_completion_lock);
            ASSERT_TRUE(jffs2_thread_should_wake(c));
        }
        ASSERT_GT(jffs2_start_garbage_collect_thread(c), 0);
        for (int i = 0; i < 300 && c->gc_task; i++)
            msleep(20);
        EXPECT_EQ(c->gc_task, nullptr);
        wait_for_completion(&c->gc_thread_exit);
        EXPECT_EQ(cap.count("No space for garbage collection. Aborting GC thread"), 1u) << log_text;
        EXPECT_EQ(cap.count("Error garbage collecting node at"), 1u);
        mutex_guard g(&c->alloc_sem);
        m.check_accounting();
    });
}

}  // namespace
