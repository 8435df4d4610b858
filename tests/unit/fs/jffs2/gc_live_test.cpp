// Collection of inodes in memory on a mounted NOR chip: random workloads at
// several fill levels with synchronous passes between the calls, the files
// checked against a model after the passes and after a remount; the
// rewrites of metadata, entries, holes and data, with page merging; a
// deletion entry kept while an older entry of its name is still on flash;
// a hole node whose head is damaged replaced by a fresh one; and passes cut
// at each program and erase, after which the medium mounts with the same
// files.
#include <functional>
#include <random>

#include <orvek/delay.h>
#include <orvek/kdev_t.h>
#include <orvek/pagemap.h>

#include "jffs2_support.h"
#include "vfs_support.h"

namespace {

using namespace jffs2_vfs_test;
using jffs2_test::console_capture;

using jffs2_test::ES;
constexpr u32 BLOCKS = 16;
const std::string GC_MNT = "/mnt/jffs2gc";

struct gc_fs {
    flash_dev dev;
    bool up = false;

    explicit gc_fs(const std::string& name, u32 blocks = BLOCKS) : dev(name, blocks) { EXPECT_TRUE(dev.registered); }
    ~gc_fs()
    {
        if (up)
            umount_at(GC_MNT);
    }
    // Mounted without its collection thread, so that the passes of the test
    // are the only ones, unless the thread is wanted.
    int mount(bool with_thread = false)
    {
        int err = mount_at("mtd:" + std::string(dev.chip.mtd.name), GC_MNT, "jffs2", "compr=none");
        up = err == 0;
        if (up && !with_thread)
            jffs2_stop_garbage_collect_thread(c());
        return err;
    }
    int umount()
    {
        up = false;
        return umount_at(GC_MNT);
    }
    jffs2_sb_info* c()
    {
        orvek::path p;
        if (kern_path(GC_MNT.c_str(), 0, &p))
            return nullptr;
        jffs2_sb_info* s = JFFS2_SB_INFO(p.dentry->d_sb);
        path_put(&p);
        return s;
    }
    void check_accounting()
    {
        mutex_guard g(&c()->alloc_sem);
        jffs2_test::check_accounting(c());
    }
};

jffs2_inode_info* inode_of(const std::string& path)
{
    orvek::path p;
    if (kern_path(path.c_str(), 0, &p))
        return nullptr;
    jffs2_inode_info* f = JFFS2_INODE_INFO(d_inode(p.dentry));
    path_put(&p);
    return f;  // the dentry cache keeps it while the name exists
}

// Makes `jeb` the block being collected, writing going on elsewhere.
void collect_while_writing(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    mutex_guard a(&c->alloc_sem);
    spin_guard g(&c->erase_completion_lock);
    if (c->nextblock == jeb)
        jffs2_close_nextblock(c, jeb);
    if (c->gcblock == jeb)
        return;
    if (c->gcblock)
        list_add_tail(&c->gcblock->list, &c->dirty_list);
    list_del(&jeb->list);
    c->gcblock = jeb;
    jeb->gc_node = jeb->first_node;
    jeb->dirty_size += jeb->wasted_size;
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    jeb->wasted_size = 0;
}

// Passes until `jeb` is erased (or `limit` passes); the passes' results.
std::vector<int> collect_to_erase(jffs2_sb_info* c, jffs2_eraseblock* jeb, int limit = 400)
{
    std::vector<int> results;
    collect_while_writing(c, jeb);
    for (int i = 0; i < limit && (c->gcblock == jeb || !list_empty(&c->erase_pending_list)); i++)
        results.push_back(jffs2_garbage_collect_pass(c));
    return results;
}

jffs2_eraseblock* block_of(jffs2_sb_info* c, node_ref* raw)
{
    return &c->blocks[ref_offset(raw) / c->sector_size];
}

std::string noise(std::mt19937& rng, size_t n)
{
    std::string s(n, 0);
    for (char& ch : s)
        ch = char(rng());
    return s;
}

// The files of the tree by path (regular files' contents, link targets and
// device numbers as text).
using model = std::map<std::string, std::string>;

model read_model(const std::string& root)
{
    model m;
    for (auto& [name, s] : snapshot(root))
        m[name] = std::to_string(s.mode) + ":" + std::to_string(s.rdev) + ":" + s.data;
    return m;
}

// ---- workloads at fill levels -------------------------------------------------------------

TEST(gc_live, workloads_at_each_fill_keep_the_files)
{
    // Collected by synchronous passes between the calls, or by the thread,
    // woken after each call, while the calls go on.
    for (bool thread : {false, true})
    for (unsigned fill : {50u, 70u, 85u, 95u}) {
        SCOPED_TRACE(std::string(thread ? "thread" : "passes") + ", fill " + std::to_string(fill) + "%");
        std::mt19937 rng(fill);
        gc_fs fs("jffs2gcfill");
        ASSERT_EQ(fs.mount(thread), 0);
        jffs2_sb_info* c = fs.c();
        // Special inodes whose metadata nodes get moved too.
        ASSERT_EQ(init_mkdir((GC_MNT + "/d").c_str(), 0755), 0);
        ASSERT_EQ(init_symlink("some/target/of/the/link", (GC_MNT + "/d/link").c_str()), 0);
        ASSERT_EQ(init_mknod((GC_MNT + "/d/dev").c_str(), S_IFCHR | 0600, new_encode_dev(MKDEV(300, 70000))), 0);
        ASSERT_EQ(init_mknod((GC_MNT + "/blk").c_str(), S_IFBLK | 0600, new_encode_dev(MKDEV(8, 1))), 0);

        // What the files may hold: the share of the blocks a writer may use.
        u64 usable = u64(c->nr_blocks - c->resv_blocks_write) * c->sector_size;
        u64 target = usable * fill / 100 * 8 / 10;  // less node overhead
        std::map<std::string, std::string> files;
        u64 live = 0;
        for (int i = 0; live < target; i++) {
            std::string name = (i % 2 ? "/d/f" : "/f") + std::to_string(i);
            size_t n = std::min<u64>(3000 + rng() % 9000, target - live + 1);
            std::string data = noise(rng, n);
            ASSERT_EQ(write_at(GC_MNT + name, 0, data), 0) << name;
            files[name] = data;
            live += n;
        }

        int passes = 0;
        unsigned long erases = fs.dev.chip.erases;
        for (int step = 0; step < 120; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            auto it = files.begin();
            std::advance(it, rng() % files.size());
            std::string name = it->first;
            std::string& data = it->second;
            switch (rng() % 6) {
            case 0:
            case 1: {  // an overwrite inside the file
                size_t at = data.empty() ? 0 : rng() % data.size();
                std::string part = noise(rng, std::min<size_t>(1 + rng() % 5000, data.size() - at + 1));
                ASSERT_EQ(write_at(GC_MNT + name, loff_t(at), part), 0);
                if (data.size() < at + part.size())
                    data.resize(at + part.size());
                data.replace(at, part.size(), part);
                break;
            }
            case 2: {  // a truncation, then a write past the end leaving a hole
                size_t cut = data.size() / 3;
                ASSERT_EQ(truncate_to(GC_MNT + name, loff_t(cut)), 0);
                data.resize(cut);
                size_t at = cut + 4096 + rng() % 8192;
                std::string part = noise(rng, 1 + rng() % 1500);
                ASSERT_EQ(write_at(GC_MNT + name, loff_t(at), part), 0);
                data.resize(at, '\0');
                data += part;
                break;
            }
            case 3: {  // an append
                std::string part = noise(rng, 1 + rng() % 700);
                ASSERT_EQ(write_at(GC_MNT + name, loff_t(data.size()), part), 0);
                data += part;
                break;
            }
            case 4: {  // a rename
                std::string to = name + "r";
                ASSERT_EQ(rename_to(GC_MNT + name, GC_MNT + to, 0), 0);
                std::string d = data;
                files.erase(it);
                files[to] = d;
                break;
            }
            case 5: {  // a removal and a new file of the same size
                ASSERT_EQ(init_unlink((GC_MNT + name).c_str()), 0);
                size_t n = data.size();
                files.erase(it);
                std::string nn = "/n" + std::to_string(step);
                std::string nd = noise(rng, n);
                ASSERT_EQ(write_at(GC_MNT + nn, 0, nd), 0);
                files[nn] = nd;
                break;
            }
            }
            // Collection between the calls.
            if (thread) {
                jffs2_garbage_collect_trigger(c);
                msleep(rng() % 3 * 30);
            }
            for (int k = 0; k < 4 && !thread; k++) {
                int r = jffs2_garbage_collect_pass(c);
                ASSERT_TRUE(r == 0 || r == -EAGAIN) << r;
                passes++;
            }
            fs.check_accounting();
            if (step % 20 == 19) {
                for (auto& [n, d] : files) {
                    std::string got;
                    ASSERT_EQ(read_all(GC_MNT + n, &got), 0) << n;
                    ASSERT_EQ(got, d) << n;
                }
            }
        }
        if (!thread) {
            EXPECT_GT(passes, 0);
        }
        // Space was reclaimed; the thread is woken for it only once free
        // blocks run short.
        if (!thread || fill >= 70) {
            EXPECT_GT(fs.dev.chip.erases, erases);
        }
        model before = read_model(GC_MNT);
        EXPECT_EQ(link_target(GC_MNT + "/d/link"), "some/target/of/the/link");
        ASSERT_EQ(fs.umount(), 0);
        EXPECT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
        ASSERT_EQ(fs.mount(), 0);
        EXPECT_TRUE(read_model(GC_MNT) == before);
        for (auto& [n, d] : files) {
            std::string got;
            ASSERT_EQ(read_all(GC_MNT + n, &got), 0) << n;
            EXPECT_EQ(got, d) << n;
        }
        kstat st{};
        ASSERT_EQ(init_stat((GC_MNT + "/d/dev").c_str(), &st, int(AT_SYMLINK_NOFOLLOW)), 0);
        EXPECT_EQ(st.rdev, MKDEV(300, 70000));
        fs.check_accounting();
    }
}

// ---- single movers --------------------------------------------------------------------------

// Every kind of node of one block is moved: the block is erased, each valid
// node of the inodes now lies elsewhere, and the tree is the same, also
// after a remount.
TEST(gc_live, every_node_kind_is_moved_out_of_a_block)
{
    gc_fs fs("jffs2gcone");
    ASSERT_EQ(fs.mount(), 0);
    jffs2_sb_info* c = fs.c();
    std::mt19937 rng(7);
    ASSERT_EQ(init_mkdir((GC_MNT + "/d").c_str(), 0700), 0);
    ASSERT_EQ(init_symlink("target", (GC_MNT + "/d/l").c_str()), 0);
    ASSERT_EQ(init_mknod((GC_MNT + "/d/c").c_str(), S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64))), 0);
    ASSERT_EQ(write_at(GC_MNT + "/d/a", 0, noise(rng, 9000)), 0);
    ASSERT_EQ(write_at(GC_MNT + "/d/h", 20000, "tail"), 0);  // a hole of five pages
    ASSERT_EQ(write_at(GC_MNT + "/d/p", 0, std::string(100, 'p')), 0);
    ASSERT_EQ(write_at(GC_MNT + "/d/p", 50, std::string(100, 'q')), 0);  // not a tail from a page start
    ASSERT_EQ(write_at(GC_MNT + "/d/gone", 0, "x"), 0);
    ASSERT_EQ(init_unlink((GC_MNT + "/d/gone").c_str()), 0);
    model before = read_model(GC_MNT);

    jffs2_eraseblock* jeb = c->nextblock;
    u32 whole_pages = inode_of(GC_MNT + "/d/a")->highest_version;
    u32 pieces = inode_of(GC_MNT + "/d/p")->highest_version;
    unsigned long erases = fs.dev.chip.erases;
    std::vector<int> r = collect_to_erase(c, jeb);
    for (int x : r)
        EXPECT_EQ(x, 0);
    EXPECT_EQ(fs.dev.chip.erases - erases, 1u);
    EXPECT_NE(c->gcblock, jeb);
    EXPECT_EQ(jeb->used_size, c->cleanmarker_size);
    // Whole pages and a file's tail are copied with their versions; a
    // piece inside a page is rewritten with a newer one.
    EXPECT_EQ(inode_of(GC_MNT + "/d/a")->highest_version, whole_pages);
    EXPECT_GT(inode_of(GC_MNT + "/d/p")->highest_version, pieces);
    EXPECT_TRUE(read_model(GC_MNT) == before);
    fs.check_accounting();
    ASSERT_EQ(fs.umount(), 0);
    EXPECT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
    ASSERT_EQ(fs.mount(), 0);
    EXPECT_TRUE(read_model(GC_MNT) == before);
}

TEST(gc_live, pieces_of_a_page_are_merged_when_space_allows)
{
    for (bool room : {true, false}) {
        SCOPED_TRACE(room ? "free blocks above the merge reserve" : "at the merge reserve");
        gc_fs fs("jffs2gcmerge");
        ASSERT_EQ(fs.mount(), 0);
        jffs2_sb_info* c = fs.c();
        std::string a(300, 'a'), b(300, 'b'), d(300, 'd');
        ASSERT_EQ(write_at(GC_MNT + "/m", 0, a), 0);
        ASSERT_EQ(write_at(GC_MNT + "/m", 300, b), 0);
        ASSERT_EQ(write_at(GC_MNT + "/m", 600, d), 0);
        jffs2_inode_info* f = inode_of(GC_MNT + "/m");
        ASSERT_NE(f, nullptr);
        jffs2_eraseblock* jeb = block_of(c, frag_first(&f->fragtree)->node->raw);
        u32 saved = c->resv_blocks_gcmerge;
        if (!room)
            c->resv_blocks_gcmerge = u8(c->nr_free_blocks + c->nr_erasing_blocks);
        for (int x : collect_to_erase(c, jeb))
            EXPECT_EQ(x, 0);
        c->resv_blocks_gcmerge = u8(saved);
        std::vector<std::pair<u32, u32>> frags;
        for (jffs2_node_frag* fr = frag_first(&f->fragtree); fr; fr = frag_next(fr))
            frags.push_back({fr->node->ofs, fr->node->size});
        if (room) {
            EXPECT_EQ(frags, (std::vector<std::pair<u32, u32>>{{0, 900}}));
        } else {
            EXPECT_EQ(frags, (std::vector<std::pair<u32, u32>>{{0, 300}, {300, 300}, {600, 300}}));
        }
        std::string got;
        ASSERT_EQ(read_all(GC_MNT + "/m", &got), 0);
        EXPECT_EQ(got, a + b + d);
    }
}

// The chip's programs, each shown to `before` as it is about to land.
struct program_watch {
    static inline int (*orig)(mtd_device*, loff_t, size_t, size_t*, const u8*) = nullptr;
    static inline std::function<void(size_t, const u8*)> before;
    mtd_device* mtd;

    static int hook(mtd_device* m, loff_t to, size_t len, size_t* retlen, const u8* buf)
    {
        if (before)
            before(len, buf);
        return orig(m, to, len, retlen, buf);
    }
    explicit program_watch(mtd_device* m) : mtd(m)
    {
        orig = m->_write;
        m->_write = hook;
    }
    ~program_watch()
    {
        mtd->_write = orig;
        before = nullptr;
    }
};

TEST(gc_live, page_written_while_its_node_is_moved)
{
    // A writer past write_begin holds the page and copies its bytes in
    // without the allocation lock, so the copy can land while the collector
    // rewrites the node that covers those bytes from the same page. The
    // node the collector writes must hold the bytes its CRC was taken over.
    gc_fs fs("jffs2gcrace");
    ASSERT_EQ(fs.mount(), 0);
    jffs2_sb_info* c = fs.c();
    std::mt19937 rng(11);
    std::string data = noise(rng, 4000);
    ASSERT_EQ(write_at(GC_MNT + "/f", 0, data.substr(0, 3000)), 0);
    ASSERT_EQ(write_at(GC_MNT + "/f", 3000, data.substr(3000)), 0);  // a piece of a page: rewritten, not copied
    jffs2_inode_info* f = inode_of(GC_MNT + "/f");
    ASSERT_NE(f, nullptr);
    node_ref* moved = jffs2_lookup_node_frag(&f->fragtree, 3000)->node->raw;
    ASSERT_EQ(ref_flags(moved), REF_NORMAL);
    jffs2_eraseblock* jeb = block_of(c, moved);
    const u32 ino = f->inocache->ino;

    file* filp = filp_open((GC_MNT + "/f").c_str(), O_WRONLY, 0);
    ASSERT_FALSE(IS_ERR(filp));
    address_space* mapping = filp->f_mapping;
    const std::string update = noise(rng, 100);
    const u32 pos = 3500;
    page* pg = nullptr;
    void* fsdata = nullptr;
    ASSERT_EQ(mapping->ops->write_begin(filp, mapping, pos, u32(update.size()), &pg, &fsdata), 0);

    bool landed = false;
    {
        program_watch watch(&fs.dev.chip.mtd);
        program_watch::before = [&](size_t len, const u8* buf) {
            if (landed || len != sizeof(jffs2_raw_inode))
                return;
            jffs2_raw_inode ri;
            std::memcpy(&ri, buf, sizeof(ri));
            u32 ofs = je32_to_cpu(ri.offset), dsize = je32_to_cpu(ri.dsize);
            if (je16_to_cpu(ri.nodetype) != JFFS2_NODETYPE_INODE || je32_to_cpu(ri.ino) != ino || ofs > pos ||
                ofs + dsize <= pos)
                return;
            // The moved node's head, CRCs taken, is being programmed: the
            // writer's copy into the page lands now.
            std::memcpy(static_cast<u8*>(page_address(pg)) + pos, update.data(), update.size());
            landed = true;
        };
        collect_while_writing(c, jeb);
        for (int i = 0; i < 100 && !ref_obsolete(moved); i++)
            ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
    }
    EXPECT_TRUE(landed);
    if (!landed)
        std::memcpy(static_cast<u8*>(page_address(pg)) + pos, update.data(), update.size());
    EXPECT_EQ(mapping->ops->write_end(filp, mapping, pos, u32(update.size()), u32(update.size()), pg, fsdata),
              int(update.size()));
    close_now(filp);
    data.replace(pos, update.size(), update);

    // The rest of the block moved and the block erased, the old copies of
    // the page are gone from the flash.
    for (int i = 0; i < 400 && (c->gcblock == jeb || !list_empty(&c->erase_pending_list)); i++)
        ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
    EXPECT_NE(c->gcblock, jeb);
    fs.check_accounting();
    ASSERT_EQ(fs.umount(), 0);
    EXPECT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
    ASSERT_EQ(fs.mount(), 0);
    std::string got;
    ASSERT_EQ(read_all(GC_MNT + "/f", &got), 0);
    EXPECT_EQ(got.size(), data.size());
    auto diff = std::mismatch(got.begin(), got.end(), data.begin(), data.end());
    EXPECT_TRUE(got == data) << "first difference at byte " << (diff.first - got.begin());
}

// Whether the directory holds a valid deletion entry of `name`.
bool has_deletion_entry(jffs2_inode_info* dir, const std::string& name)
{
    for (jffs2_full_dirent* fd = dir->dents; fd; fd = fd->next)
        if (!fd->ino && name == fd->name && fd->raw && !ref_obsolete(fd->raw))
            return true;
    return false;
}

TEST(gc_live, deletion_entry_lives_while_the_old_entry_is_on_flash)
{
    gc_fs fs("jffs2gcdel");
    ASSERT_EQ(fs.mount(), 0);
    jffs2_sb_info* c = fs.c();
    std::mt19937 rng(3);
    ASSERT_EQ(init_mkdir((GC_MNT + "/dd").c_str(), 0755), 0);
    ASSERT_EQ(write_at(GC_MNT + "/dd/victim", 0, "v"), 0);
    jffs2_inode_info* dir = inode_of(GC_MNT + "/dd");
    jffs2_eraseblock* old_block = c->nextblock;
    // Filler pushes writing on to the next block.
    for (int i = 0; c->nextblock == old_block; i++)
        ASSERT_EQ(write_at(GC_MNT + "/filler" + std::to_string(i), 0, noise(rng, 8000)), 0);
    ASSERT_EQ(init_unlink((GC_MNT + "/dd/victim").c_str()), 0);
    ASSERT_TRUE(has_deletion_entry(dir, "victim"));
    jffs2_full_dirent* del = dir->dents;
    while (del && !(del->ino == 0 && std::string(del->name) == "victim"))
        del = del->next;
    ASSERT_NE(del, nullptr);
    jffs2_eraseblock* del_block = block_of(c, del->raw);
    ASSERT_NE(del_block, old_block);

    // The old entry's block is not erased yet: the deletion entry is
    // rewritten elsewhere.
    for (int x : collect_to_erase(c, del_block))
        EXPECT_EQ(x, 0);
    ASSERT_TRUE(has_deletion_entry(dir, "victim"));
    // Once the old entry's block is erased, the next collection of the
    // deletion entry drops it.
    for (int x : collect_to_erase(c, old_block))
        EXPECT_EQ(x, 0);
    del = dir->dents;
    while (del && !(del->ino == 0 && std::string(del->name) == "victim"))
        del = del->next;
    if (del) {
        for (int x : collect_to_erase(c, block_of(c, del->raw)))
            EXPECT_EQ(x, 0);
    }
    EXPECT_FALSE(has_deletion_entry(dir, "victim"));
    fs.check_accounting();
    ASSERT_EQ(fs.umount(), 0);
    ASSERT_EQ(fs.mount(), 0);
    kstat st{};
    EXPECT_EQ(init_stat((GC_MNT + "/dd/victim").c_str(), &st, 0), -ENOENT);
}

// A hole node partly overwritten keeps its version when moved; one whose
// head on flash is not a sound hole node is replaced by a fresh hole node
// (the data over it is lost, as the message says) and collection goes on.
TEST(gc_live, damaged_hole_node_heads)
{
    struct {
        const char* what;
        int damage;  // 0 none, 1 node type, 2 length, 3 node CRC, 4 not a hole
        const char* message;
    } cases[] = {
        {"sound", 0, nullptr},
        {"node type", 1, "had node type 0xe001 instead of JFFS2_NODETYPE_INODE(0xe002)"},
        {"length", 2, "had totlen 0x48 instead of expected 0x44"},
        {"node CRC", 3, "which doesn't match calculated CRC"},
        {"not a hole", 4, "wasn't a hole node!"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        gc_fs fs("jffs2gchole");
        ASSERT_EQ(fs.mount(), 0);
        jffs2_sb_info* c = fs.c();
        ASSERT_EQ(write_at(GC_MNT + "/h", 3 * 4096 + 10, "E"), 0);  // hole 0 to 0x300a
        ASSERT_EQ(write_at(GC_MNT + "/h", 100, "x"), 0);            // splits the hole
        jffs2_inode_info* f = inode_of(GC_MNT + "/h");
        jffs2_full_dnode* hole = frag_first(&f->fragtree)->node;
        ASSERT_EQ(hole->frags, 2u);
        u32 at = ref_offset(hole->raw);
        u8* node = &fs.dev.chip.data[at];
        jffs2_raw_inode ri;
        std::memcpy(&ri, node, sizeof(ri));
        ASSERT_EQ(ri.compr, JFFS2_COMPR_ZERO);
        switch (k.damage) {
        case 1: ri.nodetype = cpu_to_je16(JFFS2_NODETYPE_DIRENT); break;
        case 2: ri.totlen = cpu_to_je32(0x48); break;
        case 3: ri.mode = cpu_to_je32(je32_to_cpu(ri.mode) ^ 1); break;
        case 4:
            ri.compr = JFFS2_COMPR_NONE;
            ri.node_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<u8*>(&ri), sizeof(ri) - 8));
            break;
        }
        std::memcpy(node, &ri, sizeof(ri));

        console_capture log;
        std::vector<int> r = collect_to_erase(c, block_of(c, hole->raw));
        for (int x : r)
            EXPECT_EQ(x, 0);
        EXPECT_NE(c->gcblock, block_of(c, hole->raw));
        char lost[128];
        std::snprintf(lost, sizeof(lost), "Data in the range 0x%08x to 0x%08x of inode #%u will be lost", 0u,
                      3u * 4096 + 8, f->inocache->ino);  // the data is written from a word boundary
        std::string want(3 * 4096 + 11, '\0');
        want[3 * 4096 + 10] = 'E';
        if (k.message) {
            EXPECT_EQ(log.count(k.message), 1u) << jffs2_test::log_text;
            EXPECT_EQ(log.count(lost), 1u) << jffs2_test::log_text;
        } else {
            EXPECT_EQ(log.count("will be lost"), 0u) << jffs2_test::log_text;
            want[100] = 'x';
        }
        // The page cache keeps what was read before; the flash has lost
        // the data over a damaged node.
        std::string got;
        ASSERT_EQ(read_all(GC_MNT + "/h", &got), 0);
        if (!k.message) {
            EXPECT_TRUE(got == want);
        }
        // Writing and collecting still work, the new hole node included.
        ASSERT_EQ(write_at(GC_MNT + "/after", 0, std::string(5000, 'q')), 0);
        hole = frag_first(&f->fragtree)->node;
        for (int x : collect_to_erase(c, block_of(c, hole->raw)))
            EXPECT_EQ(x, 0);
        fs.check_accounting();
        ASSERT_EQ(fs.umount(), 0);
        ASSERT_EQ(fs.mount(), 0);
        ASSERT_EQ(read_all(GC_MNT + "/h", &got), 0);
        EXPECT_TRUE(got == want);
    }
}

// ---- cuts -------------------------------------------------------------------------------------

TEST(gc_live, passes_cut_at_each_program_and_erase_leave_the_same_files)
{
    // A medium with rewritten pages, holes, entries and metadata in the
    // first blocks.
    std::vector<u8> image;
    model want;
    {
        gc_fs fs("jffs2gccut");
        ASSERT_EQ(fs.mount(), 0);
        std::mt19937 rng(11);
        ASSERT_EQ(init_mkdir((GC_MNT + "/d").c_str(), 0755), 0);
        ASSERT_EQ(init_symlink("t", (GC_MNT + "/d/l").c_str()), 0);
        for (int i = 0; i < 10; i++) {
            std::string n = GC_MNT + "/d/f" + std::to_string(i);
            ASSERT_EQ(write_at(n, 0, noise(rng, 3000 + 700 * i)), 0);
            ASSERT_EQ(write_at(n, 100 * i, noise(rng, 200)), 0);
        }
        ASSERT_EQ(write_at(GC_MNT + "/hole", 30000, "end"), 0);
        ASSERT_EQ(write_at(GC_MNT + "/hole", 5, "mid"), 0);
        ASSERT_EQ(rename_to(GC_MNT + "/d/f3", GC_MNT + "/f3", 0), 0);
        ASSERT_EQ(init_unlink((GC_MNT + "/d/f4").c_str()), 0);
        want = read_model(GC_MNT);
        ASSERT_EQ(fs.umount(), 0);
        image = fs.dev.chip.data;
    }
    for (int kind = 0; kind < 2; kind++) {
        bool reached_end = false;
        for (unsigned long at = 1; at <= 400 && !reached_end; at++) {
            SCOPED_TRACE(std::string(kind ? "erase " : "program ") + std::to_string(at));
            std::vector<u8> cut_image;
            {
                gc_fs fs("jffs2gccut");
                fs.dev.chip.load_image(image);
                ASSERT_EQ(fs.mount(), 0);
                jffs2_sb_info* c = fs.c();
                // The checking phase before the cut starts counting.
                while (c->unchecked_size)
                    ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
                auto& chip = fs.dev.chip;
                if (kind)
                    chip.cut_at_erase = chip.erases + at;
                else
                    chip.cut_at_program = chip.programs + at;
                for (u32 b = 0; b < 2 && !chip.cut; b++) {
                    jffs2_eraseblock* jeb = &c->blocks[b];
                    if (jeb->used_size <= c->cleanmarker_size)
                        continue;
                    collect_while_writing(c, jeb);
                    for (int pass = 0; pass < 400 && !chip.cut &&
                                       (c->gcblock == jeb || !list_empty(&c->erase_pending_list));
                         pass++)
                        if (jffs2_garbage_collect_pass(c))
                            break;
                }
                reached_end = !chip.cut;
                fs.umount();
                cut_image = chip.data;
            }
            for (int round = 0; round < 2; round++) {
                gc_fs again("jffs2gccut2");
                again.dev.chip.load_image(cut_image);
                ASSERT_EQ(again.mount(), 0);
                model got = read_model(GC_MNT);
                EXPECT_TRUE(got == want) << round;
                if (got != want)
                    return;
                ASSERT_EQ(again.umount(), 0);
                cut_image = again.dev.chip.data;
            }
        }
        EXPECT_TRUE(reached_end);
    }
}

}  // namespace
