// The node writers and the range reader on a mounted NOR medium: data split
// at page boundaries, versions, reference states, a failed flash write and
// its second attempt, names linked and deleted, holes and zero-filled nodes
// read back, and the same picture after a remount.
#include "builder.h"
#include "compr.h"
#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

// A flash write that fails once: the `fail_at`th program writes
// `fail_bytes` bytes (rounded down to the chip's unit) and returns -EIO.
struct flaky_writes {
    static inline int (*orig)(mtd_device*, loff_t, size_t, size_t*, const u8*) = nullptr;
    static inline unsigned long count = 0, fail_at = 0;
    static inline size_t fail_bytes = 0;
    static int hook(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
    {
        if (++count == fail_at) {
            size_t part = min(fail_bytes, len);
            int ret = part ? orig(mtd, to, part, retlen, buf) : 0;
            *retlen = ret ? 0 : part;
            return -EIO;
        }
        return orig(mtd, to, len, retlen, buf);
    }
    explicit flaky_writes(mtd_device* mtd, unsigned long at, size_t bytes)
    {
        orig = mtd->_write;
        count = 0;
        fail_at = at;
        fail_bytes = bytes;
        mtd->_write = hook;
        dev = mtd;
    }
    ~flaky_writes() { dev->_write = orig; }
    mtd_device* dev;
};

// An erased NOR medium with cleanmarkers, mounted; `open` reads an inode
// into a record of its own.
struct fs_on_nor {
    std::unique_ptr<flash_model::chip> chip;
    std::unique_ptr<mounted> m;
    std::vector<std::unique_ptr<jffs2_inode_info>> open_inodes;

    explicit fs_on_nor(u32 blocks = 8)
    {
        medium md(ES, blocks);
        for (u32 b = 0; b < blocks; b++)
            md.put(b * ES, cleanmarker());
        chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), ES));
        chip->load_image(md.data);
        mount();
    }
    ~fs_on_nor() { unmount(); }

    void mount()
    {
        m = std::make_unique<mounted>(&chip->mtd);
        ASSERT_EQ(m->ret, 0);
    }
    void unmount()
    {
        for (auto& f : open_inodes)
            jffs2_do_clear_inode(c(), f.get());
        open_inodes.clear();
        m.reset();
    }
    void remount()
    {
        unmount();
        mount();
    }
    jffs2_sb_info* c() { return &m->c; }

    jffs2_inode_info* open(u32 ino, umode_t mode = 0)
    {
        auto f = std::make_unique<jffs2_inode_info>();
        jffs2_init_inode_info(f.get());
        jffs2_raw_inode ri{};
        mutex_lock(&f->sem);
        int ret = jffs2_do_read_inode(c(), f.get(), ino, &ri);
        mutex_unlock(&f->sem);
        EXPECT_EQ(ret, 0) << "ino " << ino;
        if (ret)
            return nullptr;
        f->vfs_inode.i_mode = mode ? mode : umode_t(je32_to_cpu(ri.mode));
        if (ino == 1)
            f->vfs_inode.i_mode = S_IFDIR | 0755;
        open_inodes.push_back(std::move(f));
        return open_inodes.back().get();
    }

    // A new regular file named `name` in `dir`.
    jffs2_inode_info* create(jffs2_inode_info* dir, const std::string& name, u32 ctime = 1000)
    {
        auto f = std::make_unique<jffs2_inode_info>();
        jffs2_init_inode_info(f.get());
        f->vfs_inode.i_mode = S_IFREG | 0644;
        jffs2_raw_inode ri{};
        EXPECT_EQ(jffs2_do_new_inode(c(), f.get(), S_IFREG | 0644, &ri), 0);
        ri.ctime = ri.mtime = ri.atime = cpu_to_je32(ctime);
        qstr q = QSTR_INIT(name.data(), name.size());
        EXPECT_EQ(jffs2_do_create(c(), dir, f.get(), &ri, &q), 0);
        open_inodes.push_back(std::move(f));
        return open_inodes.back().get();
    }

    int write(jffs2_inode_info* f, u32 offset, const std::string& data, u32* written = nullptr)
    {
        jffs2_raw_inode ri{};
        ri.mode = cpu_to_je32(S_IFREG | 0644);
        ri.isize = cpu_to_je32(file_size(f));
        u32 done = 0;
        int ret = jffs2_write_inode_range(c(), f, &ri, reinterpret_cast<const u8*>(data.data()), offset,
                                          u32(data.size()), &done);
        if (written)
            *written = done;
        return ret;
    }

    static u32 file_size(jffs2_inode_info* f)
    {
        jffs2_node_frag* last = frag_last(&f->fragtree);
        return last ? last->ofs + last->size : 0;
    }

    std::string read(jffs2_inode_info* f, u32 offset, u32 len, int* err = nullptr)
    {
        std::string out(len, '\x55');
        mutex_lock(&f->sem);
        int ret = jffs2_read_inode_range(c(), f, reinterpret_cast<u8*>(out.data()), offset, len);
        mutex_unlock(&f->sem);
        if (err)
            *err = ret;
        else
            EXPECT_EQ(ret, 0);
        return out;
    }

    // The inode nodes on flash for `ino`, in version order: version ->
    // (offset, dsize, compr).
    std::map<u32, std::tuple<u32, u32, u8>> inode_nodes(u32 ino)
    {
        std::map<u32, std::tuple<u32, u32, u8>> out;
        for (jffs2_inode_cache* ic : m->caches()) {
            if (ic->ino != ino)
                continue;
            for (auto [ofs, len] : m->chain(ic)) {
                jffs2_raw_inode ri;
                std::memcpy(&ri, &chip->data[ofs], sizeof(ri));
                if (je16_to_cpu(ri.nodetype) == JFFS2_NODETYPE_INODE)
                    out[je32_to_cpu(ri.version)] = {je32_to_cpu(ri.offset), je32_to_cpu(ri.dsize), ri.compr};
            }
        }
        return out;
    }
};

std::string letter_pattern(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char('A' + (i * 7 + seed) % 26);
    return s;
}

TEST(node_writer, data_nodes_never_cross_a_page_and_take_the_next_versions)
{
    in_task([] {
        fs_on_nor fs;
        // Stored plainly, so that each node's size is the data it holds.
        fs.c()->mount_opts.override_compr = true;
        fs.c()->mount_opts.compr = JFFS2_COMPR_MODE_NONE;
        jffs2_inode_info* root = fs.open(1);
        jffs2_inode_info* f = fs.create(root, "data");
        u32 ino = f->inocache->ino;
        std::string data = letter_pattern(10000, 3);
        u32 written = 0;
        ASSERT_EQ(fs.write(f, 100, data, &written), 0);
        EXPECT_EQ(written, 10000u);
        // Version 1 is the creation's metadata node, superseded by the data.
        std::map<u32, std::tuple<u32, u32, u8>> want = {
            {2, {100, 3996, JFFS2_COMPR_NONE}}, {3, {4096, 4096, JFFS2_COMPR_NONE}}, {4, {8192, 1908, JFFS2_COMPR_NONE}}};
        EXPECT_EQ(fs.inode_nodes(ino), want);
        EXPECT_EQ(f->highest_version, 4u);
        EXPECT_EQ(f->metadata, nullptr);
        EXPECT_TRUE(fs.read(f, 0, 10100) == std::string(100, '\0') + data);
        fs.m->check_accounting();

        // The same after a remount, through the mount-time build.
        fs.remount();
        jffs2_inode_info* again = fs.open(ino);
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(fs.read(again, 0, 10100) == std::string(100, '\0') + data);
        // Reading past the end and across the start of the data.
        EXPECT_EQ(fs.read(again, 10000, 200), data.substr(9900) + std::string(100, '\0'));
        EXPECT_EQ(fs.read(again, 50, 100), std::string(50, '\0') + data.substr(0, 50));
        fs.m->check_accounting();
    });
}

TEST(node_writer, node_states_follow_their_use)
{
    in_task([] {
        fs_on_nor fs;
        jffs2_inode_info* root = fs.open(1);
        jffs2_inode_info* f = fs.create(root, "f");
        // A node that holds a whole page, or the file's tail from a page
        // start, may be copied as it is.
        struct { u32 offset, len, state; } writes[] = {
            {0, 4096, REF_PRISTINE}, {4096, 10, REF_PRISTINE}, {100, 10, REF_NORMAL},
            {8192, 10, REF_PRISTINE}, {4200, 10, REF_NORMAL}, {8192, 5, REF_NORMAL}};
        for (auto w : writes) {
            SCOPED_TRACE(w.offset);
            ASSERT_EQ(fs.write(f, w.offset, letter_pattern(w.len, w.offset)), 0);
            jffs2_node_frag* frag = jffs2_lookup_node_frag(&f->fragtree, w.offset);
            ASSERT_NE(frag, nullptr);
            ASSERT_NE(frag->node, nullptr);
            EXPECT_EQ(frag->node->ofs, w.offset);
            EXPECT_EQ(ref_flags(frag->node->raw), w.state);
        }

        // A live entry is pristine, a deletion entry normal.
        ASSERT_EQ(jffs2_do_link(fs.c(), root, f->inocache->ino, JFFS2_DT_REG, "g", 1, 5), 0);
        ASSERT_NE(root->dents, nullptr);
        jffs2_full_dirent* live = nullptr;
        for (jffs2_full_dirent* d = root->dents; d; d = d->next)
            if (!strcmp(d->name, "g"))
                live = d;
        ASSERT_NE(live, nullptr);
        EXPECT_EQ(ref_flags(live->raw), REF_PRISTINE);
        ASSERT_EQ(jffs2_do_unlink(fs.c(), root, "g", 1, f, 6), 0);
        jffs2_full_dirent* dead = nullptr;
        for (jffs2_full_dirent* d = root->dents; d; d = d->next)
            if (!strcmp(d->name, "g"))
                dead = d;
        ASSERT_NE(dead, nullptr);
        EXPECT_EQ(dead->ino, 0u);
        EXPECT_EQ(ref_flags(dead->raw), REF_NORMAL);
    });
}

TEST(node_writer, names_linked_and_deleted_survive_a_remount)
{
    in_task([] {
        fs_on_nor fs;
        jffs2_inode_info* root = fs.open(1);
        jffs2_inode_info* a = fs.create(root, "a");
        u32 ino = a->inocache->ino;
        ASSERT_EQ(fs.write(a, 0, "hello"), 0);
        ASSERT_EQ(jffs2_do_link(fs.c(), root, ino, JFFS2_DT_REG, "b", 1, 7), 0);
        a->inocache->pino_nlink++;
        EXPECT_EQ(a->inocache->pino_nlink, 2u);
        ASSERT_EQ(jffs2_do_unlink(fs.c(), root, "a", 1, a, 8), 0);
        EXPECT_EQ(a->inocache->pino_nlink, 1u);
        fs.remount();
        root = fs.open(1);
        std::map<std::string, u32> names;
        for (jffs2_full_dirent* d = root->dents; d; d = d->next)
            if (d->ino)
                names[d->name] = d->ino;
        EXPECT_EQ(names, (std::map<std::string, u32>{{"b", ino}}));
        EXPECT_EQ(fs.m->links()[ino], 1u);
        jffs2_inode_info* b = fs.open(ino);
        EXPECT_EQ(fs.read(b, 0, 5), "hello");

        // The last name goes: the inode is unlinked at the next mount.
        ASSERT_EQ(jffs2_do_unlink(fs.c(), root, "b", 1, b, 9), 0);
        EXPECT_EQ(b->inocache->pino_nlink, 0u);
        fs.remount();
        root = fs.open(1);
        for (jffs2_full_dirent* d = root->dents; d; d = d->next)
            EXPECT_EQ(d->ino, 0u) << d->name;
    });
}

TEST(node_writer, a_failed_flash_write_costs_its_space_and_is_tried_again)
{
    // bytes the failed write leaves on flash, and whether the space is
    // recorded as an obsolete node.
    struct { size_t bytes; bool recorded; } cases[] = {{0, false}, {20, true}};
    for (auto cs : cases) {
        SCOPED_TRACE(cs.bytes);
        in_task([&] {
            fs_on_nor fs;
            jffs2_inode_info* root = fs.open(1);
            jffs2_inode_info* f = fs.create(root, "f");
            u32 before = fs.c()->dirty_size;
            u32 pos = fs.c()->nextblock->offset + ES - fs.c()->nextblock->free_size;
            console_capture log;
            std::string data = letter_pattern(300, 9);
            {
                flaky_writes fail(&fs.chip->mtd, 1, cs.bytes);
                // The dnode writer itself tries twice.
                u32 alloclen;
                ASSERT_EQ(jffs2_reserve_space(fs.c(), 68 + 300, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE), 0);
                mutex_lock(&f->sem);
                alignas(4) u8 buf[sizeof(jffs2_raw_inode)] = {};
                auto* ri = reinterpret_cast<jffs2_raw_inode*>(buf);
                jffs2_fill_node_header(ri, JFFS2_NODETYPE_INODE, 68 + 300);
                ri->ino = cpu_to_je32(f->inocache->ino);
                ri->version = cpu_to_je32(++f->highest_version);
                ri->mode = cpu_to_je32(S_IFREG | 0644);
                ri->isize = ri->dsize = ri->csize = cpu_to_je32(300);
                ri->data_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(data.data()), 300));
                ri->node_crc = cpu_to_je32(crc32_le(0, buf, 60));
                jffs2_full_dnode* fn = jffs2_write_dnode(fs.c(), f, ri, reinterpret_cast<const u8*>(data.data()), 300,
                                                         ALLOC_NORMAL);
                ASSERT_FALSE(IS_ERR(fn));
                EXPECT_EQ(fs.c()->dirty_size - before, cs.recorded ? PAD(368) : 0u);
                EXPECT_EQ(ref_offset(fn->raw), cs.recorded ? pos + PAD(368) : pos);
                // The second attempt took a version above every one used.
                EXPECT_EQ(je32_to_cpu(ri->version), f->highest_version);
                EXPECT_EQ(jffs2_add_full_dnode_to_inode(fs.c(), f, fn), 0);
                mutex_unlock(&f->sem);
                jffs2_complete_reservation(fs.c());
            }
            EXPECT_EQ(log.count("Write of 368 bytes at"), 1u);
            EXPECT_EQ(log.count("Not marking the space"), cs.recorded ? 0u : 1u);
            fs.m->check_accounting();
            u32 ino = f->inocache->ino;
            fs.remount();
            EXPECT_TRUE(fs.read(fs.open(ino), 0, 300) == data);
        });
    }
}

TEST(node_writer, a_range_write_takes_a_second_reservation_after_a_failure)
{
    in_task([] {
        fs_on_nor fs;
        jffs2_inode_info* f = fs.create(fs.open(1), "f");
        std::string data = letter_pattern(5000, 4);
        u32 written = 0;
        {
            // The first node fails with part written, the retry goes through.
            flaky_writes fail(&fs.chip->mtd, 1, 8);
            ASSERT_EQ(fs.write(f, 0, data, &written), 0);
        }
        EXPECT_EQ(written, 5000u);
        EXPECT_TRUE(fs.read(f, 0, 5000) == data);
        {
            // A failure in each of two nodes: each node is tried again. The
            // first node's head fails (program 1), its retry takes programs
            // 2 and 3, the second node's head fails (4).
            flaky_writes fail(&fs.chip->mtd, 0, 0);
            struct each {
                static int hook(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
                {
                    unsigned long n = ++flaky_writes::count;
                    if (n == 1 || n == 4) {
                        *retlen = 0;
                        return -EIO;
                    }
                    return flaky_writes::orig(mtd, to, len, retlen, buf);
                }
            };
            fs.chip->mtd._write = each::hook;
            ASSERT_EQ(fs.write(f, 0, letter_pattern(5000, 6), &written), 0);
            EXPECT_EQ(written, 5000u);
        }
        EXPECT_TRUE(fs.read(f, 0, 5000) == letter_pattern(5000, 6));
        data = letter_pattern(5000, 6);
        {
            // Two failures of one node end the range with what was written:
            // programs 1 and 2 (head and data) are the first page, the
            // second node's head fails and so does its retry.
            flaky_writes fail(&fs.chip->mtd, 0, 0);
            struct twice {
                static int hook(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
                {
                    if (++flaky_writes::count >= 3) {
                        *retlen = 0;
                        return -EIO;
                    }
                    return flaky_writes::orig(mtd, to, len, retlen, buf);
                }
            };
            fs.chip->mtd._write = twice::hook;
            EXPECT_EQ(fs.write(f, 0, letter_pattern(6000, 5), &written), -EIO);
            EXPECT_EQ(written, 4096u);
        }
        EXPECT_TRUE(fs.read(f, 0, 5000) == letter_pattern(4096, 5) + data.substr(4096));
        fs.m->check_accounting();
    });
}

TEST(node_writer, holes_and_zero_filled_nodes_read_as_zeros)
{
    in_task([] {
        fs_on_nor fs;
        jffs2_inode_info* f = fs.create(fs.open(1), "f");
        ASSERT_EQ(fs.write(f, 8000, "data"), 0);
        // From a hole into the data, and from the data past the end.
        EXPECT_TRUE(fs.read(f, 7990, 14) == std::string(10, '\0') + "data");
        EXPECT_TRUE(fs.read(f, 8002, 10) == "ta" + std::string(8, '\0'));

        // A zero-filled node of the older form, with the length in csize,
        // reads as that many zeros.
        bytes z = inode_node({.ino = 9, .isize = 4096, .compr = JFFS2_COMPR_ZERO});
        auto* ri = reinterpret_cast<jffs2_raw_inode*>(z.data());
        ri->csize = cpu_to_je32(4096);
        ri->dsize = cpu_to_je32(0);
        ri->node_crc = cpu_to_je32(crc(ri, sizeof(*ri) - 8));
        u32 at = fs.c()->nextblock->offset + ES - fs.c()->nextblock->free_size;
        std::memcpy(&fs.chip->data[at], z.data(), z.size());
        node_ref ref{nullptr, at | REF_NORMAL};
        jffs2_full_dnode fn{&ref, 0, 4096, 0};
        std::string buf(4096, 'x');
        EXPECT_EQ(jffs2_read_dnode(fs.c(), f, &fn, reinterpret_cast<u8*>(buf.data()), 0, 4096), 0);
        EXPECT_TRUE(buf == std::string(4096, '\0'));
    });
}

TEST(node_writer, plain_node_whose_stored_and_data_lengths_differ_is_refused)
{
    in_task([] {
        fs_on_nor fs;
        jffs2_inode_info* f = fs.create(fs.open(1), "f");
        // Uncompressed nodes with valid CRCs whose payload is longer or
        // shorter than the data they claim: neither may reach past the
        // caller's buffer or the payload read.
        struct {
            u32 payload, dsize, len;
        } cases[] = {{64, 16, 16}, {4, 4096, 100}};
        for (const auto& k : cases) {
            bytes n = inode_node({.ino = 9, .isize = k.dsize, .data = std::string(k.payload, 'p'), .dsize = k.dsize});
            u32 at = fs.c()->nextblock->offset + ES - fs.c()->nextblock->free_size;
            std::memcpy(&fs.chip->data[at], n.data(), n.size());
            node_ref ref{nullptr, at | REF_NORMAL};
            jffs2_full_dnode fn{&ref, 0, k.dsize, 0};
            std::vector<u8> buf(k.len, 'x');
            EXPECT_EQ(jffs2_read_dnode(fs.c(), f, &fn, buf.data(), 0, int(k.len)), -EIO) << k.payload;
        }
    });
}

TEST(node_writer, a_damaged_data_node_reads_as_an_error_and_zeros)
{
    in_task([] {
        fs_on_nor fs;
        jffs2_inode_info* f = fs.create(fs.open(1), "f");
        ASSERT_EQ(fs.write(f, 0, letter_pattern(100, 1)), 0);
        jffs2_node_frag* frag = frag_first(&f->fragtree);
        ASSERT_NE(frag, nullptr);
        u32 at = ref_offset(frag->node->raw);
        // Clear a payload byte, as a later program over it would.
        fs.chip->data[at + 68 + 10] = 0;
        console_capture log;
        int err = 0;
        EXPECT_EQ(fs.read(f, 0, 100, &err), std::string(100, '\0'));
        EXPECT_EQ(err, -EIO);
        EXPECT_EQ(log.count("Data CRC"), 1u);
    });
}

}  // namespace
