// JFFS2 mounted through the VFS on a NOR chip: the mount checks and options,
// statfs, files written through the page cache (holes, partial pages),
// attribute changes, the namespace operations with rename's modes, link
// counts and device numbers, all checked again after a remount and by
// jffs2dump; and a random sequence of calls run on JFFS2 (NOR and NAND) and
// on tmpfs side by side, the trees compared after every call and after
// remounts, then JFFS2 filled to ENOSPC where deletions still pass.
#include <functional>
#include <random>

#include <orvek/dcache.h>
#include <orvek/exportfs.h>
#include <orvek/posix_acl.h>
#include <orvek/delay.h>
#include <orvek/writeback.h>

#include "jffs2_support.h"
#include "support/as_caller.h"
#include "vfs_support.h"

namespace {

using namespace jffs2_vfs_test;
using jffs2_test::console_capture;

using jffs2_test::ES;
const std::string J = "/mnt/jffs2";
const std::string T = "/mnt/tmpfs";

struct jffs2_fs {
    flash_dev dev;
    std::string options;
    bool up = false;

    explicit jffs2_fs(u32 blocks = 16, std::string opts = "", const std::string& name = "jffs2vfs",
                      bool nand = false)
        : dev(name, blocks, nand ? 0x20000 : ES, nand), options(std::move(opts))
    {
        EXPECT_TRUE(dev.registered);
        EXPECT_EQ(mount(), 0);
    }
    ~jffs2_fs()
    {
        if (up) {
            EXPECT_EQ(umount_at(J), 0);
        }
    }
    int mount()
    {
        int err = mount_at("mtd:" + std::string(dev.chip.mtd.name), J, "jffs2", options);
        up = err == 0;
        return err;
    }
    void remount()
    {
        ASSERT_EQ(umount_at(J), 0);
        up = false;
        ASSERT_EQ(mount(), 0);
    }
    superblock* sb()
    {
        orvek::path p;
        if (kern_path(J.c_str(), 0, &p))
            return nullptr;
        superblock* s = p.dentry->d_sb;
        path_put(&p);
        return s;
    }
    jffs2_sb_info* c() { return JFFS2_SB_INFO(sb()); }
};

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 13 + seed) % 26);
    return s;
}

// ---- the mount --------------------------------------------------------------------

TEST(jffs2_vfs, block_counts_and_unaligned_partitions)
{
    struct { u64 size; int result; const char* message; } cases[] = {
        {4 * u64(ES), -EINVAL, "Too few erase blocks (4)"},
        {5 * u64(ES), 0, nullptr},
        {1000000, 0, "Flash size not aligned to erasesize, reducing to 960KiB"},
    };
    for (auto cs : cases) {
        SCOPED_TRACE(cs.size);
        flash_model::chip chip(flash_model::nor(cs.size < 5 * ES ? cs.size : 16 * ES, ES));
        chip.mtd.size = cs.size;
        chip.mtd.flags |= MTD_BIT_WRITEABLE;
        chip.set_name("jffs2sz");
        for (u32 b = 0; b + 1 <= cs.size / ES; b++)
            std::memcpy(&chip.data[size_t(b) * ES], jffs2_test::cleanmarker().data(), 12);
        ASSERT_EQ(mtd_device_parse_register(&chip.mtd, nullptr, nullptr, nullptr, 0), 0);
        console_capture log;
        EXPECT_EQ(mount_at("mtd:jffs2sz", J, "jffs2", ""), cs.result);
        if (cs.message) {
            EXPECT_EQ(log.count(cs.message), 1u) << jffs2_test::log_text;
        }
        if (!cs.result) {
            kstatfs st{};
            ASSERT_EQ(statfs_of(J, &st), 0);
            EXPECT_EQ(st.f_blocks, (cs.size / ES * ES) / 4096);
            EXPECT_EQ(umount_at(J), 0);
        }
        mtd_device_unregister(&chip.mtd);
    }
}

TEST(jffs2_vfs, inode_hash_sizes)
{
    struct { u32 mib; int buckets; } cases[] = {{1, 128}, {95, 128}, {96, 192}, {100, 192}, {511, 1022 & ~0x3f},
                                               {512, 1024}, {4000, 1024}};
    for (auto cs : cases)
        EXPECT_EQ(jffs2_inocache_hashsize(cs.mib << 20), cs.buckets) << cs.mib;
}

TEST(jffs2_vfs, options_parsed_shown_and_bounded)
{
    struct { const char* opts; int result; const char* shown; } cases[] = {
        {"", 0, ""},
        {"compr=none", 0, ",compr=none"},
        {"compr=none,rp_size=64", 0, ",compr=none,rp_size=64"},
        {"rp_size=4194303", -EINVAL, nullptr},  // representable, but larger than the partition
        {"rp_size=4194304", -EINVAL, nullptr},  // unrepresentable
        {"compr=lzo", -EINVAL, nullptr},
        {"nosuch", -EINVAL, nullptr},
    };
    flash_dev dev("jffs2opt", 16);
    for (auto cs : cases) {
        SCOPED_TRACE(cs.opts);
        console_capture log;
        ASSERT_EQ(mount_at("mtd:jffs2opt", J, "jffs2", cs.opts), cs.result);
        if (std::string(cs.opts) == "rp_size=4194303") {
            EXPECT_EQ(log.count("Too large reserve pool specified, max is 1024 KB"), 1u) << jffs2_test::log_text;
        }
        if (std::string(cs.opts) == "rp_size=4194304") {
            EXPECT_EQ(log.count("rp_size unrepresentable"), 1u) << jffs2_test::log_text;
        }
        if (cs.result)
            continue;
        orvek::path p;
        ASSERT_EQ(kern_path(J.c_str(), 0, &p), 0);
        seq_file sf{};
        char buf[256] = {};
        sf.buf = buf;
        sf.size = sizeof(buf);
        p.dentry->d_sb->s_op->show_options(&sf, p.dentry);
        EXPECT_EQ(std::string(buf, sf.count), cs.shown);
        jffs2_sb_info* c = JFFS2_SB_INFO(p.dentry->d_sb);
        EXPECT_EQ(c->rp_size, std::string(cs.opts).find("rp_size=64") != std::string::npos ? 65536u : 0u);
        path_put(&p);
        EXPECT_EQ(umount_at(J), 0);
    }
}

TEST(jffs2_vfs, statfs_reports_the_room_left_and_never_less_than_none)
{
    // Stored plainly: the fill below takes the room it writes.
    jffs2_fs fs(8, "compr=none");
    kstatfs st{};
    ASSERT_EQ(statfs_of(J, &st), 0);
    EXPECT_EQ(st.f_type, 0x72b6u);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_blocks, 8u * ES / 4096);
    EXPECT_EQ(st.f_namelen, 254);
    EXPECT_EQ(st.f_fsid.val[0], 0x72b6);
    EXPECT_EQ(st.f_fsid.val[1], fs.dev.chip.mtd.index);
    jffs2_sb_info* c = fs.c();
    u64 want = (u64(c->free_size) + c->dirty_size - u64(c->sector_size) * c->resv_blocks_write) / 4096;
    EXPECT_EQ(st.f_bfree, want);
    EXPECT_EQ(st.f_bavail, want);
    // Fill the medium until writes fail: the count stays at 0.
    int err = 0;
    for (int i = 0; i < 200 && !err; i++)
        err = write_at(J + "/fill" + std::to_string(i), 0, pattern(20000, unsigned(i)));
    EXPECT_EQ(err, -ENOSPC);
    ASSERT_EQ(statfs_of(J, &st), 0);
    EXPECT_EQ(st.f_bfree, 0u);
    EXPECT_EQ(st.f_bavail, 0u);
    // Deletions still pass on a full medium.
    EXPECT_EQ(init_unlink((J + "/fill0").c_str()), 0);
}

// ---- files ------------------------------------------------------------------------

TEST(jffs2_vfs, file_data_holes_and_sizes_survive_a_remount)
{
    jffs2_fs fs;
    std::string f = J + "/f";
    struct { loff_t at; size_t len; } writes[] = {{0, 100}, {5000, 10}, {10, 1}, {4090, 12}, {20000, 9000}};
    std::string model;
    unsigned seed = 0;
    for (auto w : writes) {
        std::string data = pattern(w.len, seed++);
        ASSERT_EQ(write_at(f, w.at, data), 0);
        if (model.size() < size_t(w.at) + w.len)
            model.resize(size_t(w.at) + w.len, '\0');
        model.replace(size_t(w.at), w.len, data);
        std::string got;
        ASSERT_EQ(read_all(f, &got), 0);
        ASSERT_TRUE(got == model) << "after writing at " << w.at;
    }
    fs.remount();
    std::string got;
    ASSERT_EQ(read_all(f, &got), 0);
    EXPECT_TRUE(got == model);
    // Truncation down, then up (a hole node), then to nothing.
    for (loff_t len : {loff_t(4500), loff_t(12000), loff_t(0), loff_t(7)}) {
        SCOPED_TRACE(len);
        ASSERT_EQ(truncate_to(f, len), 0);
        model.resize(size_t(len), '\0');
        ASSERT_EQ(read_all(f, &got), 0);
        EXPECT_TRUE(got == model);
        fs.remount();
        ASSERT_EQ(read_all(f, &got), 0);
        EXPECT_TRUE(got == model);
    }
    EXPECT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
}

// The inode nodes with data or holes written from flash offset `from` on:
// (offset, dsize, compr).
std::vector<std::tuple<u32, u32, u8>> data_nodes_from(jffs2_fs& fs, u32 from)
{
    std::vector<std::tuple<u32, u32, u8>> out;
    std::vector<u8>& d = fs.dev.chip.data;
    for (u32 at = from; at + sizeof(jffs2_raw_inode) < d.size();) {
        jffs2_raw_inode ri;
        std::memcpy(&ri, &d[at], sizeof(ri));
        if (je16_to_cpu(ri.magic) != JFFS2_MAGIC_BITMASK)
            break;
        if (je16_to_cpu(ri.nodetype) == JFFS2_NODETYPE_INODE && je32_to_cpu(ri.dsize))
            out.emplace_back(je32_to_cpu(ri.offset), je32_to_cpu(ri.dsize), ri.compr);
        at += PAD(je32_to_cpu(ri.totlen));
    }
    return out;
}

TEST(jffs2_vfs, growing_a_file_writes_a_hole_node)
{
    jffs2_fs fs;
    ASSERT_EQ(write_at(J + "/t", 0, pattern(100, 2)), 0);
    u32 pos = fs.c()->nextblock->offset + ES - fs.c()->nextblock->free_size;
    ASSERT_EQ(truncate_to(J + "/t", 5000), 0);
    using node = std::tuple<u32, u32, u8>;
    EXPECT_EQ(data_nodes_from(fs, pos), (std::vector<node>{{100, 4900, JFFS2_COMPR_ZERO}}));
    // Writing past the end fills the gap with a hole node first.
    pos = fs.c()->nextblock->offset + ES - fs.c()->nextblock->free_size;
    ASSERT_EQ(write_at(J + "/t", 9000, "end"), 0);
    EXPECT_EQ(data_nodes_from(fs, pos), (std::vector<node>{{5000, 4000, JFFS2_COMPR_ZERO}, {9000, 3, 0}}));
    std::string got;
    ASSERT_EQ(read_all(J + "/t", &got), 0);
    EXPECT_TRUE(got == pattern(100, 2) + std::string(8900, '\0') + "end");
}

TEST(jffs2_vfs, one_byte_at_ten_writes_a_node_from_eight)
{
    jffs2_fs fs;
    std::string f = J + "/g";
    ASSERT_EQ(write_at(f, 0, pattern(100, 1)), 0);
    u32 before = fs.c()->nextblock->offset + ES - fs.c()->nextblock->free_size;
    ASSERT_EQ(write_at(f, 10, "Z"), 0);
    // The next node on flash after the write position holds bytes 8 to 10.
    std::vector<u8>& d = fs.dev.chip.data;
    u32 at = before;
    bool found = false;
    while (at + sizeof(jffs2_raw_inode) < d.size()) {
        jffs2_raw_inode ri;
        std::memcpy(&ri, &d[at], sizeof(ri));
        if (je16_to_cpu(ri.magic) != JFFS2_MAGIC_BITMASK)
            break;
        if (je16_to_cpu(ri.nodetype) == JFFS2_NODETYPE_INODE && je32_to_cpu(ri.dsize)) {
            EXPECT_EQ(je32_to_cpu(ri.offset), 8u);
            EXPECT_EQ(je32_to_cpu(ri.dsize), 3u);
            found = true;
        }
        at += PAD(je32_to_cpu(ri.totlen));
    }
    EXPECT_TRUE(found);
    std::string got;
    ASSERT_EQ(read_all(f, &got), 0);
    std::string want = pattern(100, 1);
    want[10] = 'Z';
    EXPECT_TRUE(got == want);
}

TEST(jffs2_vfs, attributes_devices_and_times)
{
    jffs2_fs fs;
    struct { const char* name; umode_t mode; unsigned major, minor; u32 payload; } devs[] = {
        {"tty", S_IFCHR | 0600, 4, 64, 2}, {"big", S_IFBLK | 0600, 300, 5, 4}, {"wide", S_IFCHR | 0600, 10, 70000, 4},
        {"fifo", S_IFIFO | 0644, 0, 0, 0}, {"sock", S_IFSOCK | 0644, 0, 0, 0},
    };
    for (auto d : devs)
        ASSERT_EQ(init_mknod((J + "/" + d.name).c_str(), d.mode, new_encode_dev(MKDEV(d.major, d.minor))), 0)
            << d.name;
    ASSERT_EQ(init_symlink(std::string(254, 's').c_str(), (J + "/l254").c_str()), 0);
    EXPECT_EQ(init_symlink(std::string(255, 's').c_str(), (J + "/l255").c_str()), -ENAMETOOLONG);
    // A mode change of a link rewrites the whole target in the new node.
    ASSERT_EQ(jffs2_lchmod(J + "/l254", 0700), 0);
    ASSERT_EQ(write_at(J + "/f", 0, "x"), 0);
    timespec64 ts[2] = {{-5, 0}, {(1ll << 32) + 7, 0}};
    ASSERT_EQ(init_utimes((J + "/f").c_str(), ts), 0);
    fs.remount();
    for (auto d : devs) {
        kstat st{};
        ASSERT_EQ(init_stat((J + "/" + d.name).c_str(), &st, int(AT_SYMLINK_NOFOLLOW)), 0) << d.name;
        EXPECT_EQ(st.mode, d.mode) << d.name;
        if (d.payload) {
            EXPECT_EQ(st.rdev, u32(MKDEV(d.major, d.minor))) << d.name;
            orvek::path p;
            ASSERT_EQ(kern_path((J + "/" + d.name).c_str(), 0, &p), 0);
            jffs2_inode_info* f = JFFS2_INODE_INFO(d_inode(p.dentry));
            ASSERT_NE(f->metadata, nullptr);
            EXPECT_EQ(f->metadata->size, d.payload) << d.name;
            path_put(&p);
        }
    }
    // The 2-byte form of 4:64 is 0x0440.
    {
        orvek::path p;
        ASSERT_EQ(kern_path((J + "/tty").c_str(), 0, &p), 0);
        jffs2_inode_info* f = JFFS2_INODE_INFO(d_inode(p.dentry));
        ASSERT_NE(f->metadata, nullptr);
        EXPECT_EQ(f->metadata->size, 2u);
        u32 at = ref_offset(f->metadata->raw);
        EXPECT_EQ(fs.dev.chip.data[at + sizeof(jffs2_raw_inode)], 0x04);
        EXPECT_EQ(fs.dev.chip.data[at + sizeof(jffs2_raw_inode) + 1], 0x40);
        path_put(&p);
    }
    EXPECT_EQ(link_target(J + "/l254"), std::string(254, 's'));
    {
        kstat st{};
        ASSERT_EQ(init_stat((J + "/l254").c_str(), &st, int(AT_SYMLINK_NOFOLLOW)), 0);
        EXPECT_EQ(st.mode, unsigned(S_IFLNK | 0700));
        EXPECT_EQ(st.size, 254);
    }
    kstat st{};
    ASSERT_EQ(init_stat((J + "/f").c_str(), &st, 0), 0);
    EXPECT_EQ(st.atime.tv_sec, 0);
    EXPECT_EQ(st.mtime.tv_sec, 0xffffffffll);
    EXPECT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
}

TEST(jffs2_vfs, directory_link_counts)
{
    jffs2_fs fs;
    for (const char* d : {"/a", "/b", "/c", "/a/x", "/a/y", "/a/z"})
        ASSERT_EQ(init_mkdir((J + d).c_str(), 0755), 0) << d;
    auto nlink = [](const std::string& p) {
        kstat st{};
        EXPECT_EQ(init_stat(p.c_str(), &st, 0), 0);
        return st.nlink;
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(nlink(J), 6u);  // the root counts itself once more
        EXPECT_EQ(nlink(J + "/a"), 5u);
        EXPECT_EQ(nlink(J + "/b"), 2u);
        fs.remount();
    }
    EXPECT_EQ(init_rmdir((J + "/a").c_str()), -ENOTEMPTY);
    // A directory holding only deleted names can go.
    ASSERT_EQ(write_at(J + "/b/f", 0, "1"), 0);
    ASSERT_EQ(init_unlink((J + "/b/f").c_str()), 0);
    EXPECT_EQ(init_rmdir((J + "/b").c_str()), 0);
    EXPECT_EQ(nlink(J), 5u);
    // Hard links count on the inode and survive a remount.
    ASSERT_EQ(write_at(J + "/c/f", 0, "data"), 0);
    ASSERT_EQ(init_link((J + "/c/f").c_str(), (J + "/a/f2").c_str()), 0);
    EXPECT_EQ(init_link((J + "/a").c_str(), (J + "/c/dirlink").c_str()), -EPERM);
    EXPECT_EQ(nlink(J + "/c/f"), 2u);
    fs.remount();
    EXPECT_EQ(nlink(J + "/a/f2"), 2u);
    ASSERT_EQ(init_unlink((J + "/c/f").c_str()), 0);
    EXPECT_EQ(nlink(J + "/a/f2"), 1u);
    std::string got;
    ASSERT_EQ(read_all(J + "/a/f2", &got), 0);
    EXPECT_EQ(got, "data");
}

TEST(jffs2_vfs, names_of_254_and_255_bytes)
{
    jffs2_fs fs;
    std::string n254(254, 'n'), n255(255, 'n');
    ASSERT_EQ(write_at(J + "/" + n254, 0, "ok"), 0);
    kstat st{};
    EXPECT_EQ(init_stat((J + "/" + n254).c_str(), &st, 0), 0);
    EXPECT_EQ(init_stat((J + "/" + n255).c_str(), &st, 0), -ENAMETOOLONG);
}

// Of a directory under two names: removes `gone` (by rmdir, or by renaming
// a new directory over it) and checks that `kept` is still the directory,
// takes new entries and keeps them over a remount, and that its removal
// then takes the directory with it.
void expect_the_other_name_lives_on(const std::string& gone, const std::string& kept, bool by_rename,
                                    const std::function<void()>& remount)
{
    kstat st{};
    if (by_rename) {
        ASSERT_EQ(init_mkdir((J + "/other").c_str(), 0700), 0);
        ASSERT_EQ(rename_to(J + "/other", gone, 0), 0);
    } else {
        ASSERT_EQ(init_rmdir(gone.c_str()), 0);
    }
    ASSERT_EQ(init_stat(kept.c_str(), &st, 0), 0);
    EXPECT_TRUE(S_ISDIR(st.mode));
    ASSERT_EQ(init_mkdir((kept + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(write_at(kept + "/f", 0, "data"), 0);
    remount();
    ASSERT_EQ(init_stat(gone.c_str(), &st, 0), by_rename ? 0 : -ENOENT);
    if (by_rename) {
        EXPECT_EQ(st.mode & 07777, 0700u);  // the directory renamed over it
    }
    ASSERT_EQ(init_stat(kept.c_str(), &st, 0), 0);
    EXPECT_TRUE(S_ISDIR(st.mode));
    ASSERT_EQ(init_stat((kept + "/sub").c_str(), &st, 0), 0);
    EXPECT_TRUE(S_ISDIR(st.mode));
    std::string got;
    ASSERT_EQ(read_all(kept + "/f", &got), 0);
    EXPECT_EQ(got, "data");
    // The last name takes the directory with it.
    ASSERT_EQ(init_unlink((kept + "/f").c_str()), 0);
    ASSERT_EQ(init_rmdir((kept + "/sub").c_str()), 0);
    ASSERT_EQ(init_rmdir(kept.c_str()), 0);
    remount();
    EXPECT_EQ(init_stat(kept.c_str(), &st, 0), -ENOENT);
}

// A directory rename cut short between its two writes leaves the directory
// under its old and its new name, in one parent or in two. The mount keeps
// both; removing either name, by rmdir or by renaming another directory
// over it, leaves the directory to the other name, with what is then made
// in it, over a remount too.
TEST(jffs2_vfs, a_directory_under_two_names_lives_on_when_either_goes)
{
    using jffs2_test::dirent_node;
    using jffs2_test::inode_node;
    const u32 D = S_IFDIR | 0755;
    // Root entries, then the directory (inode 4) named twice.
    const std::vector<jffs2_test::bytes> one_parent = {
        dirent_node(1, 1, 4, "old", 4), dirent_node(1, 2, 4, "new", 4), inode_node({.ino = 4, .mode = D})};
    const std::vector<jffs2_test::bytes> two_parents = {
        dirent_node(1, 1, 2, "w", 4), inode_node({.ino = 2, .mode = D}),   dirent_node(1, 2, 3, "u", 4),
        inode_node({.ino = 3, .mode = D}), dirent_node(2, 1, 4, "#1", 4), dirent_node(3, 1, 4, "name", 4),
        inode_node({.ino = 4, .mode = D})};
    struct {
        const std::vector<jffs2_test::bytes>* nodes;
        const char* gone;
        const char* kept;
        bool by_rename;
    } cases[] = {
        {&one_parent, "/old", "/new", false}, {&one_parent, "/new", "/old", false},
        {&one_parent, "/old", "/new", true},  {&two_parents, "/w/#1", "/u/name", false},
        {&two_parents, "/u/name", "/w/#1", false}, {&two_parents, "/u/name", "/w/#1", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.gone) + (tc.by_rename ? " renamed over" : " removed"));
        flash_dev dev("jffs2twice", 16, ES);
        ASSERT_TRUE(dev.registered);
        u32 at = 12;
        jffs2_test::medium md(ES, 1);
        md.put(0, jffs2_test::cleanmarker());
        md.append(&at, *tc.nodes);
        std::memcpy(dev.chip.data.data(), md.data.data(), ES);
        const std::string src = "mtd:" + std::string(dev.chip.mtd.name);
        const std::string gone = J + tc.gone, kept = J + tc.kept;
        {
            console_capture capture;
            ASSERT_EQ(mount_at(src, J, "jffs2", ""), 0);
        }
        // Both names work; the name looked up last holds the directory's one
        // entry in the name cache.
        kstat st{};
        ASSERT_EQ(init_stat(kept.c_str(), &st, 0), 0);
        ASSERT_EQ(init_stat(gone.c_str(), &st, 0), 0);
        expect_the_other_name_lives_on(gone, kept, tc.by_rename, [&] {
            ASSERT_EQ(umount_at(J), 0);
            ASSERT_EQ(mount_at(src, J, "jffs2", ""), 0);
        });
        ASSERT_EQ(umount_at(J), 0);
    }
}

// Whether a program holds the deletion entry of a name in directory `pino`.
bool holds_deletion_in(const u8* buf, size_t len, u32 pino)
{
    for (size_t off = 0; off + sizeof(jffs2_raw_dirent) <= len; off += 4) {
        auto* rd = reinterpret_cast<const jffs2_raw_dirent*>(buf + off);
        if (je16_to_cpu(rd->magic) == JFFS2_MAGIC_BITMASK && je16_to_cpu(rd->nodetype) == JFFS2_NODETYPE_DIRENT &&
            je32_to_cpu(rd->ino) == 0 && je32_to_cpu(rd->pino) == pino)
            return true;
    }
    return false;
}

// A directory rename whose second write (the old name's deletion, and its
// retry) fails: the directory is left under both names with counts that say
// so. Removing either name, by rmdir or by renaming another directory over
// it, leaves the directory to the other name, over a remount too; and the
// name not in the name cache can be renamed into a third directory.
TEST(jffs2_vfs, a_directory_rename_whose_second_write_fails_keeps_the_directory)
{
    struct {
        const char* gone;
        const char* kept;
        bool by_rename;
    } cases[] = {{"/p/d", "/q/e", false}, {"/q/e", "/p/d", false}, {"/p/d", "/q/e", true}, {"/q/e", "/p/d", true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.gone) + (tc.by_rename ? " renamed over" : " removed"));
        jffs2_fs fs;
        for (const char* d : {"/p", "/q", "/p/d"})
            ASSERT_EQ(init_mkdir((J + d).c_str(), 0755), 0);
        kstat st{};
        ASSERT_EQ(init_stat((J + "/p").c_str(), &st, 0), 0);
        const u32 p_ino = u32(st.ino);
        fs.dev.chip.fail_program = [p_ino](long long, size_t len, const u8* buf) {
            return holds_deletion_in(buf, len, p_ino);
        };
        {
            console_capture capture;
            EXPECT_EQ(rename_to(J + "/p/d", J + "/q/e", 0), -EIO);
            EXPECT_NE(jffs2_test::log_text.find("You now have a hard link"), std::string::npos)
                << jffs2_test::log_text;
        }
        fs.dev.chip.fail_program = nullptr;
        ASSERT_EQ(init_stat((J + "/p/d").c_str(), &st, 0), 0);
        ASSERT_EQ(init_stat((J + "/q/e").c_str(), &st, 0), 0);
        EXPECT_TRUE(S_ISDIR(st.mode));

        expect_the_other_name_lives_on(J + tc.gone, J + tc.kept, tc.by_rename, [&] { fs.remount(); });
    }
}

// A directory under two names in two parents: the name cache holds one of
// them; a rename into a third directory naming the other one moves it.
TEST(jffs2_vfs, the_uncached_name_of_a_directory_under_two_names_can_be_renamed_across_parents)
{
    jffs2_fs fs;
    for (const char* d : {"/p", "/q", "/r", "/p/d"})
        ASSERT_EQ(init_mkdir((J + d).c_str(), 0755), 0);
    kstat st{};
    ASSERT_EQ(init_stat((J + "/p").c_str(), &st, 0), 0);
    const u32 p_ino = u32(st.ino);
    fs.dev.chip.fail_program = [p_ino](long long, size_t len, const u8* buf) { return holds_deletion_in(buf, len, p_ino); };
    {
        console_capture capture;
        ASSERT_EQ(rename_to(J + "/p/d", J + "/q/e", 0), -EIO);
    }
    fs.dev.chip.fail_program = nullptr;
    for (const char* pair : {"/p/d", "/q/e"}) {
        SCOPED_TRACE(pair);
        // The other name is the one the cache holds.
        const std::string other = pair == std::string("/p/d") ? "/q/e" : "/p/d";
        ASSERT_EQ(init_stat((J + other).c_str(), &st, 0), 0);
        ASSERT_EQ(rename_to(J + pair, J + "/r/x", 0), 0);
        ASSERT_EQ(init_stat((J + "/r/x").c_str(), &st, 0), 0);
        EXPECT_TRUE(S_ISDIR(st.mode));
        EXPECT_EQ(init_stat((J + pair).c_str(), &st, 0), -ENOENT);
        ASSERT_EQ(init_stat((J + other).c_str(), &st, 0), 0);
        // And back, for the other round.
        ASSERT_EQ(rename_to(J + "/r/x", J + pair, 0), 0);
    }
    fs.remount();
    ASSERT_EQ(init_rmdir((J + "/q/e").c_str()), 0);
    ASSERT_EQ(init_mkdir((J + "/p/d/sub").c_str(), 0755), 0);
    fs.remount();
    ASSERT_EQ(init_stat((J + "/p/d/sub").c_str(), &st, 0), 0);
}

TEST(jffs2_vfs, a_directory_under_two_names_cannot_move_into_its_own_subtree)
{
    jffs2_fs fs;
    for (const char* d : {"/p", "/q", "/p/d"})
        ASSERT_EQ(init_mkdir((J + d).c_str(), 0755), 0);
    kstat st{};
    ASSERT_EQ(init_stat((J + "/p").c_str(), &st, 0), 0);
    const u32 p_ino = u32(st.ino);
    fs.dev.chip.fail_program = [p_ino](long long, size_t len, const u8* buf) { return holds_deletion_in(buf, len, p_ino); };
    {
        console_capture capture;
        ASSERT_EQ(rename_to(J + "/p/d", J + "/q/e", 0), -EIO);
    }
    fs.dev.chip.fail_program = nullptr;
    // The cache knows the directory as /q/e, with a subdirectory. Looking
    // up its other name during the rename moves the cached alias, which
    // makes the source an ancestor of the target's parent.
    ASSERT_EQ(init_stat((J + "/q/e").c_str(), &st, 0), 0);
    ASSERT_EQ(init_mkdir((J + "/q/e/s").c_str(), 0755), 0);
    EXPECT_EQ(rename_to(J + "/p/d", J + "/q/e/s/x", 0), -EINVAL);
    for (const char* name : {"/p/d/s", "/q/e/s"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(init_stat((J + name).c_str(), &st, 0), 0);
        EXPECT_TRUE(S_ISDIR(st.mode));
        EXPECT_EQ(init_stat((J + name + "/x").c_str(), &st, 0), -ENOENT);
    }
    fs.remount();
    ASSERT_EQ(init_stat((J + "/p/d/s").c_str(), &st, 0), 0);
    EXPECT_EQ(init_stat((J + "/p/d/s/x").c_str(), &st, 0), -ENOENT);
}

TEST(jffs2_vfs, renames_in_their_three_modes)
{
    jffs2_fs fs;
    for (const char* d : {"/p", "/q", "/p/dir", "/q/dir2"})
        ASSERT_EQ(init_mkdir((J + d).c_str(), 0755), 0);
    ASSERT_EQ(write_at(J + "/p/file", 0, "file"), 0);
    ASSERT_EQ(write_at(J + "/q/other", 0, "other"), 0);
    auto nlink = [](const std::string& p) {
        kstat st{};
        EXPECT_EQ(init_stat(p.c_str(), &st, int(AT_SYMLINK_NOFOLLOW)), 0) << p;
        return st.nlink;
    };
    // A directory moving to another parent: +1 and -1.
    ASSERT_EQ(rename_to(J + "/p/dir", J + "/q/dir", 0), 0);
    EXPECT_EQ(nlink(J + "/p"), 2u);
    EXPECT_EQ(nlink(J + "/q"), 4u);
    // No-replace refuses an existing name.
    EXPECT_EQ(rename_to(J + "/p/file", J + "/q/other", RENAME_NOREPLACE), -EEXIST);
    // Exchange of a file and a directory between two parents: each name
    // now carries the other inode's type.
    ASSERT_EQ(rename_to(J + "/p/file", J + "/q/dir", RENAME_EXCHANGE), 0);
    EXPECT_EQ(nlink(J + "/p"), 3u);
    EXPECT_EQ(nlink(J + "/q"), 3u);
    // Whiteout leaves a 0:0 character device at the old name.
    ASSERT_EQ(rename_to(J + "/q/other", J + "/p/moved", RENAME_WHITEOUT), 0);
    // Replacing a file drops the replaced inode's link.
    ASSERT_EQ(write_at(J + "/p/victim", 0, "v"), 0);
    ASSERT_EQ(init_link((J + "/p/victim").c_str(), (J + "/p/victim2").c_str()), 0);
    ASSERT_EQ(rename_to(J + "/p/moved", J + "/p/victim", 0), 0);
    EXPECT_EQ(nlink(J + "/p/victim2"), 1u);
    tree before = snapshot(J);
    fs.remount();
    tree after = snapshot(J);
    EXPECT_EQ(before, after) << describe(before) << "----\n" << describe(after);
    ASSERT_TRUE(after.count("/q/other"));
    EXPECT_EQ(after["/q/other"].mode, unsigned(S_IFCHR));
    EXPECT_EQ(after["/q/other"].rdev, 0u);
    EXPECT_TRUE(S_ISDIR(after["/p/file"].mode));
    EXPECT_TRUE(S_ISREG(after["/q/dir"].mode));
    EXPECT_EQ(after["/q/dir"].data, "file");
    EXPECT_EQ(after["/p/victim"].data, "other");
    // The entry types written for the exchanged names.
    orvek::path p;
    ASSERT_EQ(kern_path((J + "/q").c_str(), 0, &p), 0);
    jffs2_inode_info* qf = JFFS2_INODE_INFO(d_inode(p.dentry));
    std::map<std::string, u8> types;
    for (jffs2_full_dirent* fd = qf->dents; fd; fd = fd->next)
        if (fd->ino)
            types[fd->name] = fd->type;
    path_put(&p);
    EXPECT_EQ(types["dir"], JFFS2_DT_REG);
    EXPECT_EQ(types["other"], JFFS2_DT_CHR);
    EXPECT_EQ(types["dir2"], JFFS2_DT_DIR);
    EXPECT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
}

// ---- the model ---------------------------------------------------------------------

// One random call applied to both trees; its results must agree.
struct model_run {
    std::mt19937 rng;
    std::vector<std::string> names = {"/a", "/b", "/c", "/d/e", "/d/f", "/d", "/g", "/d/h"};

    int xattrs_set = 0;  // attribute calls that succeeded on both trees
    int acls_set = 0;

    explicit model_run(unsigned seed) : rng(seed) {}
    const std::string& any() { return names[rng() % names.size()]; }

    // The call's description; `results` gets its result on each root.
    std::string step(const std::vector<std::string>& roots, std::vector<int>* results)
    {
        results->clear();
        unsigned op = rng() % 19;
        std::string a = any(), b = any();
        loff_t at = loff_t(rng() % 3 == 0 ? rng() % 20000 : rng() % 5000);
        size_t len = rng() % 6000 + 1;
        unsigned seed = rng();
        unsigned flags_table[] = {0, RENAME_NOREPLACE, RENAME_EXCHANGE, RENAME_WHITEOUT};
        unsigned flags = flags_table[rng() % 4];
        std::string what;
        for (const std::string& r : roots) {
            int res = 0;
            switch (op) {
            case 0:
            case 1:
                what = "write " + a + " at " + std::to_string(at) + " len " + std::to_string(len);
                res = write_at(r + a, at, pattern(len, seed));
                break;
            case 2:
                what = "append " + a;
                res = write_at(r + a, 0, pattern(len, seed), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK);
                break;
            case 3:
                what = "truncate " + a + " to " + std::to_string(at);
                res = truncate_to(r + a, at);
                break;
            case 4:
                what = "rename " + a + " " + b + " flags " + std::to_string(flags);
                res = rename_to(r + a, r + b, flags);
                break;
            case 5:
                what = "link " + a + " " + b;
                res = init_link((r + a).c_str(), (r + b).c_str());
                break;
            case 6:
                what = "unlink " + a;
                res = init_unlink((r + a).c_str());
                break;
            case 7:
                what = "mkdir " + a;
                res = init_mkdir((r + a).c_str(), 0755);
                break;
            case 8:
                what = "rmdir " + a;
                res = init_rmdir((r + a).c_str());
                break;
            case 9:
                what = "symlink " + a;
                res = init_symlink(b.c_str(), (r + a).c_str());
                break;
            case 10:
                what = "mknod " + a;
                res = init_mknod((r + a).c_str(), S_IFCHR | 0640, new_encode_dev(MKDEV(seed % 400, seed % 70000)));
                break;
            case 11:
                what = "mkfifo " + a;
                res = init_mknod((r + a).c_str(), S_IFIFO | 0640, 0);
                break;
            case 12:
                what = "chmod " + a;
                res = init_chmod((r + a).c_str(), umode_t(seed & 0777));
                break;
            case 13:
            case 14:
            case 15:
            case 16: {
                // An attribute set (create-only, replace-only or either) or
                // removed, among a few names of three name spaces.
                const char* spaces[] = {"user.", "user.", "trusted.", "security."};
                std::string name = spaces[seed % 4] + std::string("n") + std::to_string(seed % 3);
                const int xflags_table[] = {0, 0, XATTR_CREATE, XATTR_REPLACE};
                int xflags = xflags_table[seed / 3 % 4];
                bool remove = op == 16;
                what = (remove ? "removexattr " : "setxattr ") + a + " " + name + " flags " + std::to_string(xflags);
                orvek::path p;
                res = kern_path((r + a).c_str(), 0, &p);
                if (!res) {
                    std::string value = pattern(seed % 300, seed);
                    res = remove ? vfs_removexattr(&nop_mnt_idmap, p.dentry, name.c_str())
                                 : vfs_setxattr(&nop_mnt_idmap, p.dentry, name.c_str(), value.data(), value.size(),
                                                xflags);
                    path_put(&p);
                }
                if (!res && r == roots.back())
                    xattrs_set++;
                break;
            }
            case 17:
            case 18: {
                // An access or default ACL: the owner, group and other
                // alone (which the mode expresses) or with a named user
                // and a mask.
                bool dflt = seed % 2;
                bool named = seed / 2 % 2;
                std::vector<u16> tags = {u16(ACL_USER_OBJ), u16(ACL_GROUP_OBJ), u16(ACL_OTHER)};
                if (named)
                    tags = {u16(ACL_USER_OBJ), u16(ACL_USER), u16(ACL_GROUP_OBJ), u16(ACL_MASK), u16(ACL_OTHER)};
                std::string value(4, '\0');
                u32 version = POSIX_ACL_XATTR_VERSION;
                std::memcpy(value.data(), &version, 4);  // little-endian, as this host
                for (size_t k = 0; k < tags.size(); k++) {
                    u16 perm = u16((seed >> (3 * k + 2)) & 7);
                    u32 id = tags[k] == ACL_USER ? 1000 + seed % 3 : ACL_UNDEFINED_ID;
                    char e[8];
                    std::memcpy(e, &tags[k], 2);
                    std::memcpy(e + 2, &perm, 2);
                    std::memcpy(e + 4, &id, 4);
                    value.append(e, 8);
                }
                const char* name = dflt ? "system.posix_acl_default" : "system.posix_acl_access";
                what = std::string("setacl ") + a + " " + name + (named ? " named" : " minimal");
                orvek::path p;
                res = kern_path((r + a).c_str(), 0, &p);
                if (!res) {
                    res = do_set_acl(&nop_mnt_idmap, p.dentry, name, value.data(), value.size());
                    path_put(&p);
                }
                if (!res && r == roots.back())
                    acls_set++;
                break;
            }
            }
            results->push_back(res);
        }
        return what;
    }
};

void run_model(const std::string& options, unsigned seed, int steps, bool nand = false)
{
    jffs2_fs fs(24, options, nand ? "jffs2modelnand" : "jffs2model", nand);
    ASSERT_EQ(mount_at("none", T, "tmpfs", ""), 0);
    model_run run(seed);
    for (int i = 0; i < steps; i++) {
        std::vector<int> results;
        std::string what = run.step({J, T}, &results);
        SCOPED_TRACE(std::to_string(i) + ": " + what);
        ASSERT_EQ(results[0], results[1]);
        tree tj = snapshot(J, true), tt = snapshot(T, true);
        ASSERT_EQ(tj, tt) << describe(tj) << "----\n" << describe(tt);
        if (i % 25 == 24) {
            fs.remount();
            tree again = snapshot(J, true);
            ASSERT_EQ(again, tt) << describe(again) << "----\n" << describe(tt);
            ASSERT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
        }
    }
    // The attributes were there to be compared.
    EXPECT_GT(run.xattrs_set, 3);
    EXPECT_GT(run.acls_set, 0);

    // Filled to ENOSPC, JFFS2 still takes deletions: the filler goes, and
    // the tree is tmpfs's again, also after a remount.
    file* filler = filp_open((J + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(IS_ERR(filler));
    loff_t pos = 0;
    ssize_t n = 0;
    std::mt19937 noise(seed);  // data that no compressor shrinks
    for (int i = 0; i < 1000 && n >= 0; i++) {  // short writes go on, until one finds no room at all
        std::string chunk(20000, '\0');
        for (char& ch : chunk)
            ch = char(noise());
        n = kernel_write(filler, chunk.data(), chunk.size(), &pos);
    }
    close_now(filler);
    EXPECT_EQ(n, -ENOSPC);
    ASSERT_EQ(init_unlink((J + "/filler").c_str()), 0);
    tree tt = snapshot(T, true);
    EXPECT_EQ(snapshot(J, true), tt);
    fs.remount();
    tree again = snapshot(J, true);
    EXPECT_EQ(again, tt) << describe(again) << "----\n" << describe(tt);
    EXPECT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
    EXPECT_EQ(umount_at(T), 0);
}

TEST(jffs2_vfs, random_calls_agree_with_tmpfs)
{
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        run_model("", seed, 150);
    }
}

TEST(jffs2_vfs, random_calls_agree_with_tmpfs_without_compression)
{
    run_model("compr=none", 7, 150);
}

TEST(jffs2_vfs, random_calls_agree_with_tmpfs_on_nand)
{
    run_model("", 6, 150, true);
}

}  // namespace

namespace {

TEST(jffs2_vfs, the_reserve_pool_binds_only_the_unprivileged)
{
    // 16 blocks, of which the write reserve keeps some; the pool is most of
    // the rest. Data is stored plainly, so that the writes fill the medium.
    jffs2_fs fs(16, "rp_size=640,compr=none");
    EXPECT_EQ(fs.c()->rp_size, 640u * 1024);
    ASSERT_EQ(init_mkdir((J + "/u").c_str(), 0777), 0);
    ASSERT_EQ(init_chmod((J + "/u").c_str(), 0777), 0);
    int err = 0;
    size_t written = 0;
    {
        test_support::as_caller user(1000, 1000, 0);
        for (int i = 0; i < 100 && !err; i++) {
            err = write_at(J + "/u/f" + std::to_string(i), 0, pattern(30000, unsigned(i)));
            written += err ? 0 : 30000;
        }
        // The last write stopped short; nothing more goes in.
        EXPECT_NE(err, 0);
        EXPECT_EQ(write_at(J + "/u/more", 0, "x"), -ENOSPC);
    }
    EXPECT_LT(written, size_t(16 - 640 / 64) * ES);
    // The privileged writer may still use the pool; deleting works for all.
    EXPECT_EQ(write_at(J + "/root", 0, pattern(30000, 1)), 0);
    {
        test_support::as_caller user(1000, 1000, 0);
        EXPECT_EQ(init_unlink((J + "/u/f0").c_str()), 0);
    }
}

TEST(jffs2_vfs, remount_changes_the_options_given_and_keeps_the_others)
{
    jffs2_fs fs(16, "compr=none");
    auto remount = [](const char* opts, unsigned long flags) {
        std::unique_ptr<char[]> data(new char[4096]());
        std::snprintf(data.get(), 4096, "%s", opts);
        return init_mount("mtd:jffs2vfs", J.c_str(), "jffs2", MS_REMOUNT | flags, data.get());
    };
    ASSERT_EQ(remount("rp_size=64", 0), 0);
    EXPECT_TRUE(fs.c()->mount_opts.override_compr);
    EXPECT_EQ(fs.c()->rp_size, 65536u);
    // Read-only and back: the data written before stays, writes come back.
    ASSERT_EQ(write_at(J + "/f", 0, "before"), 0);
    ASSERT_EQ(remount("", MS_RDONLY), 0);
    EXPECT_EQ(write_at(J + "/g", 0, "x"), -EROFS);
    ASSERT_EQ(remount("", 0), 0);
    EXPECT_EQ(write_at(J + "/g", 0, "x"), 0);
    // The medium marked read-only by the scan refuses to become writable.
    fs.c()->flags |= JFFS2_SB_FLAG_RO;
    EXPECT_EQ(remount("", 0), -EROFS);
    // Nor from read-only, as such a medium is mounted: staying read-only is
    // allowed, becoming writable is not.
    ASSERT_EQ(remount("", MS_RDONLY), 0);
    EXPECT_EQ(remount("", 0), -EROFS);
    EXPECT_EQ(write_at(J + "/h", 0, "x"), -EROFS);
    fs.c()->flags &= ~JFFS2_SB_FLAG_RO;
    ASSERT_EQ(remount("", 0), 0);
    std::string got;
    ASSERT_EQ(read_all(J + "/f", &got), 0);
    EXPECT_EQ(got, "before");
}

TEST(jffs2_vfs, a_mount_made_writable_by_remount_flushes_its_write_buffer_in_time)
{
    flash_dev dev("jffs2ronand", 16, 0x20000, true);
    ASSERT_TRUE(dev.registered);
    ASSERT_EQ(mount_at("mtd:jffs2ronand", J, "jffs2", "", MS_RDONLY), 0);
    std::unique_ptr<char[]> data(new char[4096]());
    ASSERT_EQ(init_mount("mtd:jffs2ronand", J.c_str(), "jffs2", MS_REMOUNT, data.get()), 0);
    ASSERT_EQ(write_at(J + "/f", 0, "buffered"), 0);
    orvek::path p;
    ASSERT_EQ(kern_path(J.c_str(), 0, &p), 0);
    jffs2_sb_info* c = JFFS2_SB_INFO(p.dentry->d_sb);
    path_put(&p);
    EXPECT_NE(c->wbuf_len, 0u);
    // The timed flush writes the page out after the writeback interval.
    msleep(dirty_writeback_interval * 10 + 2000);
    EXPECT_EQ(c->wbuf_len, 0u);
    EXPECT_EQ(umount_at(J), 0);
}

TEST(jffs2_vfs, file_handles_and_parents)
{
    jffs2_fs fs;
    ASSERT_EQ(init_mkdir((J + "/top").c_str(), 0755), 0);
    ASSERT_EQ(init_mkdir((J + "/top/sub").c_str(), 0755), 0);
    orvek::path p;
    ASSERT_EQ(kern_path((J + "/top/sub").c_str(), 0, &p), 0);
    auto* ops = static_cast<const export_ops*>(p.dentry->d_sb->s_export_op);
    ASSERT_NE(ops, nullptr);
    dentry* parent = ops->get_parent(p.dentry);
    ASSERT_FALSE(IS_ERR(parent));
    EXPECT_EQ(d_inode(parent), d_inode(p.dentry->d_parent));
    dput(parent);
    path_put(&p);
}

}  // namespace

namespace {

TEST(jffs2_vfs, the_collector_fetches_inodes_but_never_reads_an_unlinked_one)
{
    jffs2_fs fs;
    ASSERT_EQ(write_at(J + "/kept", 0, "kept"), 0);
    ASSERT_EQ(write_at(J + "/gone", 0, "gone"), 0);
    kstat st{};
    ASSERT_EQ(init_stat((J + "/kept").c_str(), &st, 0), 0);
    u32 kept = u32(st.ino);
    ASSERT_EQ(init_stat((J + "/gone").c_str(), &st, 0), 0);
    u32 gone = u32(st.ino);
    fs.remount();  // nothing of either is in memory now
    jffs2_sb_info* c = fs.c();

    jffs2_inode_info* f = jffs2_gc_fetch_inode(c, int(kept), 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    EXPECT_EQ(f->inocache->ino, kept);
    EXPECT_EQ(jffs2_vfs_inode(f)->i_size, 4);
    jffs2_gc_release_inode(c, f);

    // An unlinked inode that is not in memory is left alone.
    jffs2_inode_cache* ic = jffs2_get_ino_cache(c, gone);
    ASSERT_NE(ic, nullptr);
    ic->state = INO_STATE_CHECKEDABSENT;
    EXPECT_EQ(jffs2_gc_fetch_inode(c, int(gone), 1), nullptr);
    EXPECT_EQ(ilookup(fs.sb(), gone), nullptr);
    // In memory, it is handed over as it is.
    ASSERT_EQ(init_stat((J + "/gone").c_str(), &st, 0), 0);
    f = jffs2_gc_fetch_inode(c, int(gone), 1);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    EXPECT_EQ(f->inocache->ino, gone);
    jffs2_gc_release_inode(c, f);
}

}  // namespace
