// Read-only mounts of mkfs.ubifs images of every compressor: the tree read
// back through the inode cache and the page cache matches the tree the
// image was made of; names of volumes, shared superblocks, options and
// their display, the space report and the refusals of a mount.
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <orvek/dcache.h>
#include <orvek/fcntl.h>
#include <orvek/kdev_t.h>
#include <orvek/pagemap.h>
#include <orvek/seq_file.h>
#include <orvek/statfs.h>
#include <orvek/mm_types.h>
#include <orvek/mount.h>
#include <orvek/writeback.h>

#include "journal_writer.h"
#include "support/read_rest.h"
#include "tnc_rig.h"
#include "ubifs.h"

namespace {

using namespace orvek;
using namespace ubifstest;

struct mounted {
    dentry* root = nullptr;
    superblock* sb() const { return root->d_sb; }
    ubifs_info* c() const { return static_cast<ubifs_info*>(root->d_sb->s_fs_info); }
};

// Mount data is a whole page, as the mount call hands it on.
dentry* do_mount(const char* name, int flags, const std::string& opts)
{
    static char data[4096];
    std::snprintf(data, sizeof(data), "%s", opts.c_str());
    dentry* root = ubifs_mount(&ubifs_fs_type, flags, name, data);
    // The superblock comes locked; the VFS marks it born and unlocks it.
    if (!IS_ERR(root)) {
        super_wake(root->d_sb, SB_BORN);
        up_write(&root->d_sb->s_umount);
    }
    return root;
}

void do_umount(dentry* root)
{
    superblock* sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
}

std::vector<u8> file_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return test_support::read_rest<std::vector<u8>>(f);
}

// The bytes of a regular file through its page cache.
std::vector<u8> read_all(inode* ino)
{
    std::vector<u8> out(size_t(ino->i_size));
    for (size_t off = 0; off < out.size(); off += PAGE_SIZE) {
        folio* fo = read_cache_folio(ino->i_mapping, off / PAGE_SIZE, nullptr, nullptr);
        EXPECT_FALSE(IS_ERR(fo));
        if (IS_ERR(fo))
            return {};
        size_t n = std::min(size_t(PAGE_SIZE), out.size() - off);
        std::memcpy(out.data() + off, page_address(folio_page(fo, 0)), n);
        folio_put(fo);
    }
    return out;
}

// Compares a directory of the mount with the host directory, recursively;
// returns the entries compared.
int compare_dir(ubifs_info* c, superblock* sb, unsigned long dir, const std::string& host)
{
    int count = 0;
    std::set<std::string> seen;
    ubifs_key key;
    dent_key_init_hash(&key, dir, 0);
    entry_name nm{nullptr, 0};
    for (;;) {
        ubifs_dent_node* d = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(d)) {
            EXPECT_EQ(PTR_ERR(d), -ENOENT);
            break;
        }
        key_read(c, d->key, &key);
        if (key_inum(&key) != dir || key_type(&key) != UBIFS_DENT_KEY) {
            kfree(d);
            break;  // the next directory's entries
        }
        std::string name(reinterpret_cast<const char*>(d->name), le16_to_cpu(d->nlen));
        unsigned long inum = (unsigned long)le64_to_cpu(d->inum);
        kfree(nm.name == nullptr ? nullptr : const_cast<char*>(nm.name));
        char* copy = static_cast<char*>(kmalloc(name.size() + 1, GFP_KERNEL));
        std::memcpy(copy, name.c_str(), name.size() + 1);
        nm = {copy, u32(name.size())};
        kfree(d);

        std::string p = host + "/" + name;
        SCOPED_TRACE(p);
        seen.insert(name);
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0);
        inode* ino = ubifs_iget(sb, inum);
        EXPECT_FALSE(IS_ERR(ino));
        if (IS_ERR(ino))
            continue;
        EXPECT_EQ(ino->i_mode, umode_t(st.st_mode));
        EXPECT_EQ(ino->i_nlink, unsigned(st.st_nlink)) << name;
        EXPECT_EQ(ino->i_mtime.tv_sec, st.st_mtime);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(ino->i_size, st.st_size);
            EXPECT_TRUE(read_all(ino) == file_bytes(p));
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            ssize_t n = readlink(p.c_str(), target, sizeof(target));
            EXPECT_EQ(std::string(static_cast<char*>(ubifs_inode_of(ino)->data)), std::string(target, size_t(n)));
            EXPECT_EQ(ino->i_size, n);
        } else if (S_ISDIR(st.st_mode)) {
            count += compare_dir(c, sb, inum, p);
        }
        iput(ino);
        count++;
    }
    kfree(const_cast<char*>(nm.name));
    std::set<std::string> want;
    for (const auto& e : std::filesystem::directory_iterator(host))
        want.insert(e.path().filename().string());
    EXPECT_EQ(seen, want);
    return count;
}

class UbifsMount : public UbifsTest {
protected:
    // The image attached with no handle open: the mount opens its own.
    void attach(const std::string& image)
    {
        start(image);
        close();
    }
};

TEST_F(UbifsMount, ReadOnlyMountsReadTheTreeBack)
{
    struct { const char* image; const char* opts; } cases[] = {
        {"default.img", ""},
        {"none_f3.img", "bulk_read"},
        {"zlib_f4.img", "chk_data_crc"},
        {"zlib_f8_fixup.img", ""},
        {"zstd_f5.img", "no_bulk_read"},
        {"lzo_f7_fixup.img", "compr=zlib"},
        {"favor_lzo.img", ""},
        {"big_lpt.img", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.image);
        attach(k.image);
        libtest::log_capture log;
        dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, k.opts);
        ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root) << log.text();
        mounted m{root};
        EXPECT_NE(log.text().find("UBIFS (ubi0:0): UBIFS: mounted UBI device 0, volume 0, name \"rootfs\", R/O mode"),
                  std::string::npos)
            << log.text();
        for (const char* want : {"LEB size: 126976 bytes (124 KiB), min./max. I/O unit sizes: 2048 bytes/2048 bytes",
                                 "FS size: ", "reserved for root: ", "media format: w"})
            EXPECT_NE(log.text().find(want), std::string::npos) << want;
        EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
        EXPECT_EQ(m.sb()->s_magic, 0x24051905ul);
        EXPECT_TRUE(m.c()->ro_mount);
        EXPECT_EQ(m.c()->infos_list.next != &m.c()->infos_list, true);
        inode* rooti = root->d_inode;
        EXPECT_EQ(rooti->i_ino, 1ul);
        EXPECT_TRUE(S_ISDIR(rooti->i_mode));
        int n = compare_dir(m.c(), m.sb(), 1, fixture("tree"));
        EXPECT_GE(n, 48);
        do_umount(root);
        EXPECT_TRUE(list_empty(&mounted_ubifs_list));
        f.reset();
    }
}

// A block read through the tree: compressed with the image's compressor,
// short blocks zero-filled, holes zero.
TEST_F(UbifsMount, HolesAndShortBlocksReadAsZeros)
{
    attach("zlib_f4.img");
    dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, "");
    ASSERT_FALSE(IS_ERR(root));
    mounted m{root};
    ubifs_info* c = m.c();
    // data/zeros.bin is all holes; data/random.bin's last block is short.
    auto find = [&](unsigned long dir, const char* name) {
        ubifs_key key;
        dent_key_init_hash(&key, dir, c->key_hash(name, int(std::strlen(name))));
        std::vector<u8> node(UBIFS_MAX_DENT_NODE_SZ);
        entry_name nm{name, u32(std::strlen(name))};
        EXPECT_EQ(ubifs_tnc_lookup_nm(c, &key, node.data(), &nm), 0) << name;
        return (unsigned long)le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(node.data())->inum);
    };
    unsigned long data_dir = find(1, "data");
    inode* zeros = ubifs_iget(m.sb(), find(data_dir, "zeros.bin"));
    ASSERT_FALSE(IS_ERR(zeros));
    std::vector<u8> buf(UBIFS_BLOCK_SIZE, 0xAA);
    std::vector<u8> dn(UBIFS_MAX_DATA_NODE_SZ);
    EXPECT_EQ(ubifs_read_block(zeros, buf.data(), 3, reinterpret_cast<ubifs_data_node*>(dn.data())), -ENOENT);
    EXPECT_EQ(buf, std::vector<u8>(UBIFS_BLOCK_SIZE, 0));
    EXPECT_EQ(read_all(zeros), std::vector<u8>(70000, 0));
    iput(zeros);
    inode* rnd = ubifs_iget(m.sb(), find(data_dir, "random.bin"));
    ASSERT_FALSE(IS_ERR(rnd));
    unsigned last = 150000 / UBIFS_BLOCK_SIZE;
    std::fill(buf.begin(), buf.end(), 0xAA);
    ASSERT_EQ(ubifs_read_block(rnd, buf.data(), last, reinterpret_cast<ubifs_data_node*>(dn.data())), 0);
    auto want = file_bytes(fixture("tree/data/random.bin"));
    size_t tail = 150000 % UBIFS_BLOCK_SIZE;
    EXPECT_EQ(0, std::memcmp(buf.data(), want.data() + size_t(last) * UBIFS_BLOCK_SIZE, tail));
    EXPECT_EQ(std::vector<u8>(buf.begin() + long(tail), buf.end()), std::vector<u8>(UBIFS_BLOCK_SIZE - tail, 0));
    iput(rnd);
    do_umount(root);
}

// Bulk read: the third page read in a row has the pages after it filled
// from one read of the volume; a read elsewhere and the end of the file
// switch it off again; a reader that finds the mount's record busy uses one
// of its own. Without the option every page is read alone.
class UbifsBulkRead : public UbifsMount {
protected:
    ubifs_info* c = nullptr;
    dentry* root = nullptr;
    inode* rnd = nullptr;
    std::vector<u8> want;
    int reads = 0;

    void mount(const char* image, const char* opts)
    {
        attach(image);
        root = do_mount("ubi0:rootfs", SB_RDONLY, opts);
        ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root);
        c = static_cast<ubifs_info*>(root->d_sb->s_fs_info);
        auto find = [&](unsigned long dir, const char* name) {
            ubifs_key key;
            dent_key_init_hash(&key, dir, c->key_hash(name, int(std::strlen(name))));
            std::vector<u8> node(UBIFS_MAX_DENT_NODE_SZ);
            entry_name nm{name, u32(std::strlen(name))};
            EXPECT_EQ(ubifs_tnc_lookup_nm(c, &key, node.data(), &nm), 0) << name;
            return (unsigned long)le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(node.data())->inum);
        };
        rnd = ubifs_iget(root->d_sb, find(find(1, "data"), "random.bin"));
        ASSERT_FALSE(IS_ERR(rnd));
        want = file_bytes(fixture("tree/data/random.bin"));
        tnctest::hooks.on_read = [this](int, int) { reads++; };
    }
    void unmount()
    {
        tnctest::hooks.on_read = nullptr;
        if (rnd && !IS_ERR(rnd))
            iput(rnd);
        if (root && !IS_ERR(root))
            do_umount(root);
        rnd = nullptr;
        root = nullptr;
    }
    void TearDown() override
    {
        unmount();
        UbifsMount::TearDown();
    }
    ubifs_inode* ui() const { return ubifs_inode_of(rnd); }
    bool cached(unsigned long index)
    {
        folio* fo = __filemap_get_folio(rnd->i_mapping, index, 0, GFP_KERNEL);
        if (IS_ERR(fo))
            return false;
        bool up = folio_test_uptodate(fo);
        folio_put(fo);
        return up;
    }
    // Reads one page through the page cache and checks its bytes.
    void read_page(unsigned long index)
    {
        folio* fo = read_cache_folio(rnd->i_mapping, index, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(fo)) << index;
        size_t off = index * PAGE_SIZE, n = std::min(size_t(PAGE_SIZE), want.size() - off);
        EXPECT_EQ(0, std::memcmp(page_address(folio_page(fo, 0)), want.data() + off, n)) << index;
        folio_put(fo);
    }
    unsigned cached_after(unsigned long index)
    {
        unsigned n = 0;
        while (cached(index + 1 + n))
            n++;
        return n;
    }
};

TEST_F(UbifsBulkRead, TheThirdSequentialReadFillsThePagesAhead)
{
    for (const char* image : {"none_f3.img", "zlib_f4.img"}) {
        SCOPED_TRACE(image);
        mount(image, "bulk_read");
        const unsigned long last = (want.size() - 1) / PAGE_SIZE;
        read_page(0);
        read_page(1);
        EXPECT_EQ(ui()->read_in_a_row, 2u);
        EXPECT_FALSE(ui()->bulk_read);
        EXPECT_EQ(cached_after(1), 0u);
        read_page(2);
        EXPECT_TRUE(ui()->bulk_read);
        unsigned ahead = cached_after(2);
        EXPECT_GE(ahead, 1u);
        EXPECT_LT(ahead, unsigned(UBIFS_MAX_BULK_READ));
        EXPECT_EQ(ui()->last_page_read, 2 + ahead);
        // The pages read ahead cost no further volume read.
        reads = 0;
        for (unsigned long i = 3; i <= 2 + ahead; i++)
            read_page(i);
        EXPECT_EQ(reads, 0);
        // The next page goes on in bulk up to the end of the file, which
        // switches it off.
        for (unsigned long i = 3 + ahead; i <= last; i++)
            if (!cached(i))
                read_page(i);
        EXPECT_FALSE(ui()->bulk_read);
        EXPECT_EQ(ui()->read_in_a_row, 1u);
        EXPECT_EQ(ui()->last_page_read, last);
        for (unsigned long i = 0; i <= last; i++)
            EXPECT_TRUE(cached(i)) << i;
        unmount();
    }
}

TEST_F(UbifsBulkRead, AReadElsewhereSwitchesItOff)
{
    mount("none_f3.img", "bulk_read");
    const unsigned long last = (want.size() - 1) / PAGE_SIZE;
    for (unsigned long i = 0; i < 3; i++)
        read_page(i);
    ASSERT_TRUE(ui()->bulk_read);
    ASSERT_LT(2 + cached_after(2), last - 1);
    read_page(last - 1);
    EXPECT_FALSE(ui()->bulk_read);
    EXPECT_EQ(ui()->read_in_a_row, 1u);
    EXPECT_EQ(ui()->last_page_read, last - 1);
    EXPECT_FALSE(cached(last));
}

TEST_F(UbifsBulkRead, ABusyMountRecordGivesTheReaderItsOwn)
{
    mount("none_f3.img", "bulk_read");
    void* shared = c->bu.buf;
    ASSERT_NE(shared, nullptr);
    mutex_lock(&c->bu_mutex);
    for (unsigned long i = 0; i < 3; i++)
        read_page(i);
    mutex_unlock(&c->bu_mutex);
    EXPECT_TRUE(ui()->bulk_read);
    unsigned ahead = cached_after(2);
    EXPECT_GE(ahead, 1u);
    for (unsigned long i = 3; i <= 2 + ahead; i++)
        read_page(i);
    EXPECT_EQ(c->bu.buf, shared);
}

TEST_F(UbifsBulkRead, WithoutTheOptionEveryPageIsReadAlone)
{
    mount("none_f3.img", "no_bulk_read");
    for (unsigned long i = 0; i < 6; i++) {
        read_page(i);
        EXPECT_EQ(ui()->last_page_read, i);
        EXPECT_EQ(cached_after(i), 0u) << i;
    }
    EXPECT_FALSE(ui()->bulk_read);
}

TEST_F(UbifsMount, VolumeNames)
{
    attach("default.img");
    struct { const char* name; int err; } cases[] = {
        {"ubi0_0", 0}, {"ubi0", 0}, {"ubi:rootfs", 0}, {"ubi!rootfs", 0}, {"ubi0:rootfs", 0}, {"ubi0!rootfs", 0},
        {"ubi0x0_0x0", 0}, {"ubi00_00", 0},
        {"ubi0_", -EINVAL}, {"ubi0_0x", -EINVAL}, {"ubi0:", -EINVAL}, {"ubi:", -EINVAL}, {"ubix", -EINVAL},
        {"mtd0", -EINVAL}, {"", -EINVAL}, {"ubi0_1", -ENODEV}, {"ubi1", -ENODEV}, {"ubi0:nosuch", -ENODEV},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        libtest::log_capture log;
        dentry* root = do_mount(k.name, SB_RDONLY, "");
        if (k.err == 0) {
            ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root) << log.text();
            do_umount(root);
            continue;
        }
        ASSERT_TRUE(IS_ERR(root));
        EXPECT_EQ(PTR_ERR(root), k.err);
        EXPECT_NE(log.text().find(std::string("UBIFS error (pid: 1): cannot open \"") + k.name + "\", error " +
                                  std::to_string(k.err)),
                  std::string::npos)
            << log.text();
        // Silent mounts say nothing.
        log.clear();
        root = do_mount(k.name, SB_RDONLY | SB_SILENT, "");
        EXPECT_EQ(PTR_ERR(root), k.err);
        EXPECT_EQ(log.text().find("UBIFS error (pid: 1): cannot open"), std::string::npos) << log.text();
    }
}

// A second mount of the same volume shares the first; with the other
// read-only setting it is refused.
TEST_F(UbifsMount, SharedSuperblockAndBusy)
{
    attach("default.img");
    dentry* a = do_mount("ubi0:rootfs", SB_RDONLY, "");
    ASSERT_FALSE(IS_ERR(a));
    dentry* b = do_mount("ubi0_0", SB_RDONLY, "compr=nosuch");
    ASSERT_FALSE(IS_ERR(b)) << PTR_ERR(b);
    EXPECT_EQ(a, b);
    dentry* w = do_mount("ubi0:rootfs", 0, "");
    EXPECT_EQ(PTR_ERR(w), -EBUSY);
    do_umount(b);
    do_umount(a);
    // Unmounted, the volume is free for a writer again.
    ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 0, UBI_OPEN_RW);
    ASSERT_FALSE(IS_ERR(d));
    // Held for writing by someone else, it cannot be mounted at all.
    EXPECT_EQ(PTR_ERR(do_mount("ubi0:rootfs", SB_RDONLY, "")), -EBUSY);
    ubi_close_volume(d);
}

TEST_F(UbifsMount, OptionsAndTheirDisplay)
{
    attach("default.img");
    struct { const char* opts; int err; const char* msg; const char* shown; } cases[] = {
        {"", 0, nullptr, ",assert=read-only,ubi=0,vol=0"},
        {",,bulk_read,,", 0, nullptr, ",bulk_read,assert=read-only,ubi=0,vol=0"},
        {"no_chk_data_crc,fast_unmount,compr=zstd,assert=report,no_bulk_read", 0, nullptr,
         ",fast_unmount,no_bulk_read,no_chk_data_crc,compr=zstd,assert=report,ubi=0,vol=0"},
        {"norm_unmount,chk_data_crc,assert=panic,ubi=7,vol=9,auth_hash_name=sha256", 0, nullptr,
         ",norm_unmount,chk_data_crc,assert=panic,ubi=0,vol=0"},
        {"compr=none", 0, nullptr, ",compr=none,assert=read-only,ubi=0,vol=0"},
        {"sync", 0, "UBIFS: parse sync", ",assert=read-only,ubi=0,vol=0"},
        {"compr=brotli", -EINVAL, "unknown compressor \"brotli\"", nullptr},
        {"assert=ignore", -EINVAL, "unknown assert action \"ignore\"", nullptr},
        {"bulk_read,nosuch", -EINVAL, "unrecognized mount option \"nosuch\" or missing value", nullptr},
        {"compr", -EINVAL, "UBIFS: parse compr", nullptr},
        {"auth_key=k", -EINVAL, "auth_key_name, but UBIFS is built without authentication support", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.opts);
        libtest::log_capture log;
        dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, k.opts);
        if (k.err) {
            ASSERT_TRUE(IS_ERR(root));
            EXPECT_EQ(PTR_ERR(root), k.err);
            EXPECT_NE(log.text().find(k.msg), std::string::npos) << log.text();
            continue;
        }
        ASSERT_FALSE(IS_ERR(root)) << log.text();
        if (k.msg) {
            EXPECT_NE(log.text().find(k.msg), std::string::npos) << log.text();
            EXPECT_TRUE(root->d_sb->s_flags & SB_SYNCHRONOUS);
        }
        seq_file s{};
        char buf[512] = {};
        s.buf = buf;
        s.size = sizeof(buf);
        ASSERT_EQ(root->d_sb->s_op->show_options(&s, root), 0);
        EXPECT_EQ(std::string(buf, s.count), k.shown);
        do_umount(root);
    }
}

TEST_F(UbifsMount, SpaceReportAndRefusals)
{
    attach("none_f3.img");
    dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, "");
    ASSERT_FALSE(IS_ERR(root));
    ubifs_info* c = static_cast<ubifs_info*>(root->d_sb->s_fs_info);
    kstatfs st{};
    ASSERT_EQ(root->d_sb->s_op->statfs(root, &st), 0);
    EXPECT_EQ(st.f_type, 0x24051905u);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_namelen, 255);
    EXPECT_EQ(st.f_blocks, u64(c->block_cnt));
    EXPECT_GT(st.f_bfree, 0u);
    EXPECT_LE(st.f_bfree, st.f_blocks);
    // The image reserves 65536 bytes and more for root.
    EXPECT_EQ(st.f_bavail, u64((ubifs_get_free_space(c) - c->report_rp_size) >> 12));
    EXPECT_LT(st.f_bavail, st.f_bfree);
    const u8* u = c->uuid;
    auto w = [&](int i) { return u32(u[i]) | u32(u[i + 1]) << 8 | u32(u[i + 2]) << 16 | u32(u[i + 3]) << 24; };
    EXPECT_EQ(u32(st.f_fsid.val[0]), w(0) ^ w(8));
    EXPECT_EQ(u32(st.f_fsid.val[1]), w(4) ^ w(12));
    EXPECT_NE(st.f_fsid.val[0] | st.f_fsid.val[1], 0);
    EXPECT_EQ(std::memcmp(root->d_sb->s_uuid, c->uuid, 16), 0);
    // After a write error neither switch is possible.
    int flags = 0;
    char opts[8] = "";
    libtest::log_capture log;
    down_write(&root->d_sb->s_umount);
    c->ro_error = 1;
    EXPECT_EQ(root->d_sb->s_op->remount_fs(root->d_sb, &flags, opts), -EROFS);
    EXPECT_NE(log.text().find("cannot re-mount R/W due to prior errors"), std::string::npos) << log.text();
    c->ro_error = 0;
    flags = SB_RDONLY;
    EXPECT_EQ(root->d_sb->s_op->remount_fs(root->d_sb, &flags, opts), 0);
    // Read-only media cannot be switched.
    c->ro_media = 1;
    flags = 0;
    EXPECT_EQ(root->d_sb->s_op->remount_fs(root->d_sb, &flags, opts), -EROFS);
    c->ro_media = 0;
    up_write(&root->d_sb->s_umount);
    do_umount(root);

    // An empty volume cannot be formatted by a read-only mount.
    f.reset();
    attach("empty.img");
    log.clear();
    EXPECT_EQ(PTR_ERR(do_mount("ubi0:scratch", SB_RDONLY, "")), -EROFS);
    EXPECT_NE(log.text().find("can't format empty UBI volume: read-only mount"), std::string::npos) << log.text();
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// Inode nodes journalled after an image and read through a read-only
// mount: each check of an inode node, one case each.
TEST_F(UbifsMount, InodeChecks)
{
    start("default.img");
    mount_rec probe(desc);
    libtest::log_capture quiet;
    ASSERT_EQ(ubifs_read_superblock(&probe.c), 0);
    ASSERT_EQ(ubifs_read_master(&probe.c), 0);
    int log_lnum = probe.c.lhead_lnum;
    unsigned long base = (unsigned long)probe.c.highest_inum + 1;
    int bud = -1;
    for (int l = probe.c.leb_cnt - 1; l >= probe.c.main_first && bud < 0; l--)
        if (!ubi_is_mapped(desc, l))
            bud = l;
    ASSERT_GT(bud, 0);
    struct icase {
        const char* what;
        u32 mode;
        std::vector<u8> data;
        std::function<void(ubifs_ino_node*)> edit;
        int verr;  // validation error number, 0 when the inode reads
    };
    std::vector<u8> dev8 = {0x34, 0x12, 0x50, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    std::vector<icase> cases = {
        {"symlink without target", 0120777, {}, nullptr, 12},
        {"symlink of 4096 bytes", 0120777, std::vector<u8>(4096, 'x'), nullptr, 0},
        {"device of 8 bytes", 020644, dev8, nullptr, 0},
        {"device of 6 bytes", 020644, std::vector<u8>(6, 1), nullptr, 13},
        {"xattrs at the limit", 0100644, {},
         [](ubifs_ino_node* n) {
             n->xattr_cnt = cpu_to_le32(65000);
             n->xattr_names = cpu_to_le32(536);
         },
         0},
        {"xattrs past the limit", 0100644, {},
         [](ubifs_ino_node* n) {
             n->xattr_cnt = cpu_to_le32(65000);
             n->xattr_names = cpu_to_le32(537);
         },
         3},
        {"xattr sum wrapping in 32 bits", 0100644, {},
         [](ubifs_ino_node* n) {
             n->xattr_cnt = cpu_to_le32(0xFFFFFFFFu);
             n->xattr_names = cpu_to_le32(2);
         },
         3},
        {"compressor field 6", 0100644, {}, [](ubifs_ino_node* n) { n->compr_type = cpu_to_le16(6); }, 0},
        {"file with inline data", 0100644, std::vector<u8>(10, 1), nullptr, 10},
        {"directory with inline data", 040755, std::vector<u8>(4, 1), nullptr, 11},
        {"inline data longer than the node", 0120777, std::vector<u8>(8, 'y'),
         [](ubifs_ino_node* n) { n->data_len = cpu_to_le32(4096); }, 4},
        {"inline data above 4096", 0120777, std::vector<u8>(8, 'y'),
         [](ubifs_ino_node* n) { n->data_len = cpu_to_le32(0x80000000u); }, 4},
        {"too large", 0100644, {}, [](ubifs_ino_node* n) { n->size = cpu_to_le64(1ull << 42); }, 1},
        {"attribute flag on a directory", 040755, {}, [](ubifs_ino_node* n) { n->flags = cpu_to_le32(0x20); }, 5},
        {"FIFO with data", 010644, std::vector<u8>(4, 1), nullptr, 14},
        {"no file type", 0644, {}, nullptr, 15},
    };
    {
        jwriter log{&probe.c, {}, {}, {}}, jrn{&probe.c, {}, {}, {}};
        probe.c.max_sqnum += 1000;
        log.ref(bud, 0, BASEHD);
        ASSERT_EQ(log.flush(log_lnum, IO), 0);
        for (size_t i = 0; i < cases.size(); i++) {
            const auto& k = cases[i];
            long long size = S_ISLNK(k.mode) ? (long long)k.data.size() : 0;
            jrn.ino_with(base + i, 1, size, k.mode, k.data, k.edit);
        }
        ASSERT_EQ(jrn.flush(bud, 0), 0);
    }
    close();
    dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, "");
    ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root);
    for (size_t i = 0; i < cases.size(); i++) {
        const auto& k = cases[i];
        SCOPED_TRACE(k.what);
        libtest::log_capture log;
        inode* ino = ubifs_iget(root->d_sb, base + i);
        if (k.verr) {
            ASSERT_TRUE(IS_ERR(ino));
            EXPECT_EQ(PTR_ERR(ino), -EINVAL);
            EXPECT_NE(log.text().find("inode " + std::to_string(base + i) + " validation failed, error " +
                                      std::to_string(k.verr)),
                      std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find("failed to read inode " + std::to_string(base + i) + ", error -22"),
                      std::string::npos);
            EXPECT_NE(log.text().find("Dump in-memory inode:"), std::string::npos);
            continue;
        }
        ASSERT_FALSE(IS_ERR(ino)) << log.text();
        ubifs_inode* ui = ubifs_inode_of(ino);
        if (S_ISLNK(k.mode)) {
            EXPECT_EQ(std::string(static_cast<char*>(ui->data)), std::string(4096, 'x'));
        } else if (S_ISCHR(k.mode)) {
            EXPECT_EQ(ino->i_rdev, new_decode_dev(0x00501234u));
        } else if (k.edit && ui->xattr_cnt == 0) {
            EXPECT_EQ(int(ui->compr_type), 2);
        }
        iput(ino);
    }
    libtest::log_capture log;
    inode* none = ubifs_iget(root->d_sb, base + cases.size() + 5);
    EXPECT_EQ(PTR_ERR(none), -ENOENT);
    EXPECT_NE(log.text().find("failed to read inode " + std::to_string(base + cases.size() + 5) + ", error -2"),
              std::string::npos)
        << log.text();
    do_umount(root);
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// A volume whose master node says it was in use for writing: a read-only
// mount reports that recovery is needed, defers it and reads the tree.
TEST_F(UbifsMount, UncleanVolumeDefersRecoveryReadOnly)
{
    start("lzo_f7_fixup.img");
    {
        mount_rec m(desc);
        libtest::log_capture quiet;
        ASSERT_EQ(ubifs_read_superblock(&m.c), 0);
        ASSERT_EQ(ubifs_read_master(&m.c), 0);
        m.c.mst_node->flags = cpu_to_le32(le32_to_cpu(m.c.mst_node->flags) | UBIFS_MST_DIRTY);
        ASSERT_EQ(ubifs_write_master(&m.c), 0);
    }
    close();
    libtest::log_capture log;
    dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, "");
    ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root) << log.text();
    const std::string& t = log.text();
    size_t needed = t.find("UBIFS (ubi0:0): recovery needed");
    size_t deferred = t.find("UBIFS (ubi0:0): recovery deferred");
    ASSERT_NE(needed, std::string::npos) << t;
    ASSERT_NE(deferred, std::string::npos) << t;
    EXPECT_LT(needed, deferred);
    EXPECT_LT(deferred, t.find("mounted UBI device 0"));
    EXPECT_TRUE(static_cast<ubifs_info*>(root->d_sb->s_fs_info)->need_recovery);
    EXPECT_GE(compare_dir(static_cast<ubifs_info*>(root->d_sb->s_fs_info), root->d_sb, 1, fixture("tree")), 48);
    do_umount(root);
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// A volume cut while in use for writing: the master node has the dirty bit
// and the last bud of the base head holds an inode, a data node past its
// size, a data node of an inode that has no inode node and, last, a node
// torn by the cut (bad CRC, the rest of the LEB empty).
class UbifsCutVolume : public UbifsMount {
protected:
    unsigned long grown = 0, lost = 0;
    int bud = -1;
    std::vector<int> good_offs;  // the offsets of the bud's sound nodes
    static constexpr long long grown_size = 2 * UBIFS_BLOCK_SIZE + 1000;

    void cut()
    {
        start("default.img");
        mount_rec probe(desc);
        libtest::log_capture quiet;
        ASSERT_EQ(ubifs_read_superblock(&probe.c), 0);
        ASSERT_EQ(ubifs_read_master(&probe.c), 0);
        int log_lnum = probe.c.lhead_lnum;
        grown = (unsigned long)probe.c.highest_inum + 1;
        lost = grown + 1;
        for (int l = probe.c.leb_cnt - 1; l >= probe.c.main_first && bud < 0; l--)
            if (!ubi_is_mapped(desc, l))
                bud = l;
        ASSERT_GT(bud, 0);
        probe.c.mst_node->flags = cpu_to_le32(le32_to_cpu(probe.c.mst_node->flags) | UBIFS_MST_DIRTY);
        ASSERT_EQ(ubifs_write_master(&probe.c), 0);
        jwriter log{&probe.c, {}, {}, {}}, jrn{&probe.c, {}, {}, {}};
        probe.c.max_sqnum += 1000;
        log.ref(bud, 0, BASEHD);
        ASSERT_EQ(log.flush(log_lnum, IO), 0);
        jrn.ino(grown, 1, 100);
        jrn.data(grown, 0, 100);
        jrn.data(grown, 2, 1000);
        jrn.data(lost, 0, 500);
        good_offs = jrn.offs;
        jrn.data(grown, 3, 700);
        jrn.buf[size_t(jrn.offs.back()) + UBIFS_DATA_NODE_SZ + 10] ^= 0x40;  // torn
        ASSERT_EQ(jrn.flush(bud, 0), 0);
        close();
    }
    // Every LEB of the volume.
    std::vector<std::vector<u8>> image()
    {
        std::vector<std::vector<u8>> out;
        ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 0, UBI_OPEN_RO);
        EXPECT_FALSE(IS_ERR(d));
        ubi_volume_info vi{};
        ubi_get_volume_info(d, &vi);
        for (int l = 0; l < vi.size; l++) {
            std::vector<u8> b(LEB, 0);
            EXPECT_EQ(ubi_leb_read(d, l, reinterpret_cast<char*>(b.data()), 0, LEB, 0), 0);
            out.push_back(std::move(b));
        }
        ubi_close_volume(d);
        return out;
    }
    // What a clean read-only mount afterwards finds: no recovery, the size
    // fixed on flash, the lost inode's data gone, the torn node cut off.
    void check_repaired()
    {
        libtest::log_capture log;
        dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, "");
        ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root) << log.text();
        EXPECT_EQ(log.text().find("recovery needed"), std::string::npos) << log.text();
        ubifs_info* c = static_cast<ubifs_info*>(root->d_sb->s_fs_info);
        inode* ino = ubifs_iget(root->d_sb, grown);
        ASSERT_FALSE(IS_ERR(ino));
        EXPECT_EQ(ino->i_size, grown_size);
        iput(ino);
        std::vector<u8> dn(UBIFS_MAX_DATA_NODE_SZ);
        ubifs_key key;
        data_key_init(&key, lost, 0);
        EXPECT_EQ(ubifs_tnc_lookup(c, &key, dn.data()), -ENOENT);
        data_key_init(&key, grown, 3);
        EXPECT_EQ(ubifs_tnc_lookup(c, &key, dn.data()), -ENOENT);
        data_key_init(&key, grown, 2);
        EXPECT_EQ(ubifs_tnc_lookup(c, &key, dn.data()), 0);
        EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
        do_umount(root);
    }
};

// Read-only first: everything is repaired in memory and nothing is
// written; the switch to read-write completes the recovery on flash.
TEST_F(UbifsCutVolume, ReadOnlyMountDefersRecoveryToTheSwitch)
{
    cut();
    auto before = image();
    libtest::log_capture log;
    dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, "");
    ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root) << log.text();
    ubifs_info* c = static_cast<ubifs_info*>(root->d_sb->s_fs_info);
    {
        const std::string& t = log.text();
        size_t needed = t.find("UBIFS (ubi0:0): recovery needed"), deferred = t.find("UBIFS (ubi0:0): recovery deferred");
        ASSERT_NE(needed, std::string::npos) << t;
        ASSERT_NE(deferred, std::string::npos) << t;
        EXPECT_LT(needed, deferred);
        EXPECT_EQ(t.find("recovery completed"), std::string::npos) << t;
    }
    EXPECT_TRUE(c->need_recovery);
    // The cut bud is remembered, to be cleaned at the switch.
    ASSERT_FALSE(list_empty(&c->unclean_lebs));
    auto* u = list_first_entry(&c->unclean_lebs, ubifs_unclean_leb, list);
    EXPECT_EQ(u->lnum, bud);
    // The size is fixed in memory.
    inode* ino = ubifs_iget(root->d_sb, grown);
    ASSERT_FALSE(IS_ERR(ino));
    EXPECT_EQ(ino->i_size, grown_size);
    iput(ino);
    std::vector<u8> dn(UBIFS_MAX_DATA_NODE_SZ);
    ubifs_key key;
    data_key_init(&key, lost, 0);
    EXPECT_EQ(ubifs_tnc_lookup(c, &key, dn.data()), -ENOENT);
    EXPECT_TRUE(image() == before);

    log.clear();
    down_write(&root->d_sb->s_umount);
    int flags = 0;
    char opts[8] = "";
    ASSERT_EQ(root->d_sb->s_op->remount_fs(root->d_sb, &flags, opts), 0) << log.text();
    root->d_sb->s_flags &= ~SB_RDONLY;
    up_write(&root->d_sb->s_umount);
    {
        const std::string& t = log.text();
        size_t completing = t.find("UBIFS (ubi0:0): completing deferred recovery");
        size_t completed = t.find("UBIFS (ubi0:0): deferred recovery completed");
        ASSERT_NE(completing, std::string::npos) << t;
        ASSERT_NE(completed, std::string::npos) << t;
        EXPECT_LT(completing, completed);
        EXPECT_EQ(t.find("assert failed"), std::string::npos) << t;
    }
    EXPECT_FALSE(c->need_recovery);
    EXPECT_FALSE(c->ro_mount);
    EXPECT_TRUE(list_empty(&c->unclean_lebs));
    EXPECT_EQ(c->rcvrd_mst_node, nullptr);
    EXPECT_GE(c->gc_lnum, c->main_first);
    // In use for writing again: the master node on flash has the dirty bit.
    {
        std::vector<u8> m1(UBIFS_MST_NODE_SZ);
        ASSERT_EQ(ubifs_leb_read(c, UBIFS_MST_LNUM, m1.data(), c->mst_offs, UBIFS_MST_NODE_SZ, 0), 0);
        EXPECT_TRUE(le32_to_cpu(reinterpret_cast<ubifs_mst_node*>(m1.data())->flags) & UBIFS_MST_DIRTY);
    }
    do_umount(root);
    check_repaired();
}

// Read-write: recovery runs during the mount.
TEST_F(UbifsCutVolume, ReadWriteMountRecovers)
{
    cut();
    libtest::log_capture log;
    dentry* root = do_mount("ubi0:rootfs", 0, "");
    ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root) << log.text();
    ubifs_info* c = static_cast<ubifs_info*>(root->d_sb->s_fs_info);
    const std::string& t = log.text();
    size_t needed = t.find("UBIFS (ubi0:0): recovery needed"), completed = t.find("UBIFS (ubi0:0): recovery completed");
    ASSERT_NE(needed, std::string::npos) << t;
    ASSERT_NE(completed, std::string::npos) << t;
    EXPECT_LT(needed, completed);
    EXPECT_EQ(t.find("recovery deferred"), std::string::npos) << t;
    EXPECT_EQ(t.find("assert failed"), std::string::npos) << t;
    EXPECT_FALSE(c->need_recovery);
    EXPECT_TRUE(list_empty(&c->unclean_lebs));
    EXPECT_GE(c->gc_lnum, c->main_first);
    // The bud was cut back to its sound nodes on flash, the rest padded.
    {
        scan_leb* sleb = ubifs_scan(c, bud, 0, c->sbuf, 0);
        ASSERT_FALSE(IS_ERR(sleb));
        EXPECT_EQ(sleb->nodes_cnt, int(good_offs.size()));
        EXPECT_EQ(sleb->endpt % IO, 0);
        ubifs_scan_destroy(sleb);
    }
    do_umount(root);
    check_repaired();
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// Writes into the page cache of a read-write mount: what each page and the
// inode are budgeted, and what the budget is once the pages go.
class UbifsWrite : public UbifsMount {
protected:
    dentry* root = nullptr;
    ubifs_info* c = nullptr;

    void mount_rw()
    {
        attach("default.img");
        libtest::log_capture log;
        root = do_mount("ubi0:rootfs", 0, "");
        ASSERT_FALSE(IS_ERR(root)) << PTR_ERR(root) << log.text();
        c = static_cast<ubifs_info*>(root->d_sb->s_fs_info);
    }
    inode* open(const char* name)
    {
        auto find = [&](unsigned long dir, const char* n) {
            ubifs_key key;
            dent_key_init_hash(&key, dir, c->key_hash(n, int(std::strlen(n))));
            std::vector<u8> node(UBIFS_MAX_DENT_NODE_SZ);
            entry_name nm{n, u32(std::strlen(n))};
            EXPECT_EQ(ubifs_tnc_lookup_nm(c, &key, node.data(), &nm), 0) << n;
            return (unsigned long)le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(node.data())->inum);
        };
        inode* ino = ubifs_iget(root->d_sb, find(find(1, "data"), name));
        EXPECT_FALSE(IS_ERR(ino));
        return ino;
    }
    struct growth {
        long long idx, data, dd;
        bool operator==(const growth&) const = default;
    };
    growth now() const { return {c->bi.idx_growth, c->bi.data_growth, c->bi.dd_growth}; }
    // One write through write_begin and write_end; the page's flags after
    // write_begin are handed back.
    int write(inode* ino, loff_t pos, unsigned len, unsigned copied, unsigned long* flags = nullptr)
    {
        page* pg = nullptr;
        void* fsdata = nullptr;
        const address_space_operations* a = ino->i_mapping->ops;
        int err = a->write_begin(nullptr, ino->i_mapping, pos, len, &pg, &fsdata);
        if (err)
            return err;
        if (flags)
            *flags = pg->flags;
        std::memset(static_cast<u8*>(page_address(pg)) + (pos & (PAGE_SIZE - 1)), 0x77, copied);
        return a->write_end(nullptr, ino->i_mapping, pos, len, copied, pg, fsdata);
    }
    static bool has(unsigned long flags, unsigned bit) { return flags & (1ul << bit); }
    folio* cached(inode* ino, unsigned long index)
    {
        folio* fo = __filemap_get_folio(ino->i_mapping, index, 0, GFP_KERNEL);
        if (IS_ERR(fo))
            return nullptr;
        folio_put(fo);
        return fo;
    }
};

TEST_F(UbifsWrite, PagesAndInodesAreBudgetedOnce)
{
    mount_rw();
    inode* rnd = open("random.bin");
    inode* zeros = open("zeros.bin");
    ASSERT_NE(rnd, nullptr);
    ASSERT_NE(zeros, nullptr);
    const int pb = c->bi.page_budget, ib = c->bi.inode_budget, ix = c->max_idx_node_sz;
    ASSERT_EQ(now(), (growth{0, 0, 0}));
    const struct {
        const char* what;
        inode* ino;
        loff_t pos;
        unsigned len, copied;
        int result;
        bool checked;  // the page is taken as having no data node
        growth added;
        long long size;  // the file's size afterwards
    } cases[] = {
        // A whole page is not read and counts as new.
        {"whole page inside the file", rnd, 8192, 4096, 4096, 4096, true, {ix, pb, 0}, 150000},
        // A part of a page with a data node: read, a dirtied page.
        {"10 bytes of page 0", rnd, 100, 10, 10, 10, false, {0, 0, pb}, 150000},
        {"the same page again", rnd, 200, 10, 10, 10, false, {0, 0, 0}, 150000},
        // A part of a hole: read as zeros, a new page.
        {"10 bytes in a hole", zeros, 4096 + 5, 10, 10, 10, true, {ix, pb, 0}, 70000},
        // Past the end: the page and the inode.
        {"appending", rnd, 150000, 10, 10, 10, false, {0, 0, pb + ib}, 150010},
        {"appending again, inode dirty", rnd, 150010, 10, 10, 10, false, {0, 0, 0}, 150020},
        // An append that copied part of its length grows the file by what
        // was copied.
        {"short append", rnd, 150020, 10, 4, 4, false, {0, 0, 0}, 150024},
        // A whole-page write that copied less is read and repeated: nothing
        // stays budgeted.
        {"short copy into a whole page", rnd, 4 * 4096, 4096, 100, 0, true, {0, 0, 0}, 150024},
    };
    int pages = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        growth before = now();
        unsigned long flags = 0;
        libtest::log_capture log;
        EXPECT_EQ(write(k.ino, k.pos, k.len, k.copied, &flags), k.result);
        EXPECT_EQ(has(flags, PG_owner_priv_1), k.checked);
        growth g = now();
        EXPECT_EQ((growth{g.idx - before.idx, g.data - before.data, g.dd - before.dd}), k.added);
        EXPECT_EQ(k.ino->i_size, k.size);
        EXPECT_EQ(ubifs_inode_of(k.ino)->ui_size, k.size);
        EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
        folio* fo = cached(k.ino, (unsigned long)(k.pos >> PAGE_SHIFT));
        ASSERT_NE(fo, nullptr);
        EXPECT_TRUE(folio_test_uptodate(fo));
        if (k.result) {
            EXPECT_TRUE(folio_test_private(fo));
            EXPECT_TRUE(folio_test_dirty(fo));
        } else {
            EXPECT_FALSE(folio_test_private(fo));
        }
    }
    for (unsigned long i : {0ul, 2ul, 36ul})
        pages += folio_test_private(cached(rnd, i));
    pages += folio_test_private(cached(zeros, 1));
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 4);
    EXPECT_TRUE(ubifs_inode_of(rnd)->dirty);
    EXPECT_FALSE(ubifs_inode_of(zeros)->dirty);
    // The page read back after the short copy holds the file's bytes.
    auto want = file_bytes(fixture("tree/data/random.bin"));
    EXPECT_EQ(0, std::memcmp(page_address(folio_page(cached(rnd, 4), 0)), want.data() + 4 * 4096, 4096));

    // Dropping the pages gives their budgets back.
    truncate_inode_pages(rnd->i_mapping, 0);
    truncate_inode_pages(zeros->i_mapping, 0);
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 0);
    EXPECT_EQ(now(), (growth{0, 0, pb + ib - pb}));
    // The inode's budget goes with its write.
    ubifs_inode_of(rnd)->dirty = 1;
    {
        libtest::log_capture quiet;
        rnd->i_sb->s_op->write_inode(rnd, nullptr);
    }
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    rnd->i_size = ubifs_inode_of(rnd)->ui_size = 150000;
    iput(rnd);
    iput(zeros);
    do_umount(root);
}

// Attribute changes: a plain change budgets the inode once; a truncation
// with no space left fails unless it is to size 0.
TEST_F(UbifsWrite, AttributeChangesAndTruncationWithoutSpace)
{
    mount_rw();
    inode* rnd = open("random.bin");
    ASSERT_NE(rnd, nullptr);
    dentry* d = d_obtain_alias(igrab(rnd));
    ASSERT_FALSE(IS_ERR(d));
    const int ib = c->bi.inode_budget;
    iattr a{};
    a.ia_valid = ATTR_MODE;
    a.ia_mode = umode_t(S_IFREG | 0600);
    ASSERT_EQ(rnd->i_op->setattr(&nop_mnt_idmap, d, &a), 0);
    EXPECT_EQ(rnd->i_mode & 07777, 0600u);
    EXPECT_TRUE(ubifs_inode_of(rnd)->dirty);
    EXPECT_EQ(now(), (growth{0, 0, ib}));
    // Dirty already: the second change takes nothing more.
    a.ia_mode = umode_t(S_IFREG | 0640);
    ASSERT_EQ(rnd->i_op->setattr(&nop_mnt_idmap, d, &a), 0);
    EXPECT_EQ(now(), (growth{0, 0, ib}));
    // Growing by a size change writes no data: the inode is dirty with the
    // new size.
    a.ia_valid = ATTR_SIZE;
    a.ia_size = 200000;
    ASSERT_EQ(rnd->i_op->setattr(&nop_mnt_idmap, d, &a), 0);
    EXPECT_EQ(rnd->i_size, 200000);
    EXPECT_EQ(ubifs_inode_of(rnd)->ui_size, 200000);
    EXPECT_EQ(now(), (growth{0, 0, ib}));

    // No space: a truncation to 5000 bytes fails and changes nothing ...
    c->bi.nospace = c->bi.nospace_rp = 1;
    a.ia_size = 5000;
    EXPECT_EQ(rnd->i_op->setattr(&nop_mnt_idmap, d, &a), -ENOSPC);
    EXPECT_EQ(rnd->i_size, 200000);
    // ... one to size 0 goes ahead without a budget and clears the flags;
    // the journal's truncation writes the inode, which is clean after it.
    a.ia_size = 0;
    {
        libtest::log_capture quiet;
        EXPECT_EQ(rnd->i_op->setattr(&nop_mnt_idmap, d, &a), 0);
    }
    EXPECT_EQ(rnd->i_size, 0);
    EXPECT_EQ(ubifs_inode_of(rnd)->ui_size, 0);
    EXPECT_FALSE(c->bi.nospace);
    EXPECT_FALSE(c->bi.nospace_rp);
    EXPECT_FALSE(ubifs_inode_of(rnd)->dirty);
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    {
        libtest::log_capture quiet;
        rnd->i_sb->s_op->write_inode(rnd, nullptr);
    }
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    dput(d);
    iput(rnd);
    do_umount(root);
}

// Writeback: a page past the end keeps its budget until it is dropped; a
// failed page write releases it, flags the page and leaves the mount
// read-only, where writes fail.
TEST_F(UbifsWrite, WritebackOfBudgetedPages)
{
    mount_rw();
    inode* rnd = open("random.bin");
    ASSERT_NE(rnd, nullptr);
    ASSERT_EQ(write(rnd, 8192, 4096, 4096), 4096);
    ASSERT_EQ(write(rnd, 100, 10, 10), 10);
    growth budgeted = now();
    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_ALL;
    // Page 2 lies past a size of 8192 (a truncation under way).
    rnd->i_size = 8192;
    page* p2 = folio_page(cached(rnd, 2), 0);
    folio_lock(page_folio(p2));
    ASSERT_TRUE(folio_clear_dirty_for_io(page_folio(p2)));
    EXPECT_EQ(rnd->i_mapping->ops->writepage(p2, &wbc), 0);
    EXPECT_FALSE(folio_test_locked(page_folio(p2)));
    EXPECT_TRUE(folio_test_private(page_folio(p2)));
    EXPECT_EQ(now(), budgeted);
    // Released from the cache, its budget goes.
    folio_lock(page_folio(p2));
    EXPECT_TRUE(rnd->i_mapping->ops->release_folio(page_folio(p2), GFP_KERNEL));
    folio_unlock(page_folio(p2));
    EXPECT_EQ(now(), (growth{0, 0, c->bi.page_budget}));
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 1);
    rnd->i_size = 150000;

    // Page 0's write fails in the journal.
    page* p0 = folio_page(cached(rnd, 0), 0);
    folio_lock(page_folio(p0));
    ASSERT_TRUE(folio_clear_dirty_for_io(page_folio(p0)));
    libtest::log_capture log;
    int err = rnd->i_mapping->ops->writepage(p0, &wbc);
    if (err) {
        EXPECT_NE(log.text().find("cannot write page 0 of inode " + std::to_string(rnd->i_ino) + ", error " +
                                  std::to_string(err)),
                  std::string::npos)
            << log.text();
        EXPECT_TRUE(folio_test_flag(page_folio(p0), PG_error));
        EXPECT_TRUE(c->ro_error);
        unsigned long flags;
        EXPECT_EQ(write(rnd, 0, 10, 10, &flags), -EROFS);
    }
    EXPECT_FALSE(folio_test_private(page_folio(p0)));
    EXPECT_FALSE(folio_test_locked(page_folio(p0)));
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 0);
    iput(rnd);
    do_umount(root);
}

// fsync on a read-only mount does nothing.
// A bulk read over a run of data nodes with a hole in it fills the hole's
// pages with zeros and marks them as having no data node.
TEST_F(UbifsWrite, BulkReadOverAHole)
{
    mount_rw();
    inode* zeros = open("zeros.bin");
    ASSERT_NE(zeros, nullptr);
    for (unsigned long i : {0, 1, 2, 3, 6, 7, 8})
        ASSERT_EQ(write(zeros, loff_t(i * PAGE_SIZE), PAGE_SIZE, PAGE_SIZE), int(PAGE_SIZE)) << i;
    ASSERT_EQ(filemap_write_and_wait_range(zeros->i_mapping, 0, LLONG_MAX), 0);
    truncate_inode_pages(zeros->i_mapping, 0);
    c->bulk_read = 1;
    for (unsigned long i = 0; i < 3; i++) {
        folio* fo = read_cache_folio(zeros->i_mapping, i, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(fo));
        folio_put(fo);
    }
    // The run reached the inode's last data node: bulk read is off again.
    EXPECT_FALSE(ubifs_inode_of(zeros)->bulk_read);
    EXPECT_EQ(ubifs_inode_of(zeros)->read_in_a_row, 1u);
    EXPECT_EQ(ubifs_inode_of(zeros)->last_page_read, 8u);
    for (unsigned long i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        folio* fo = __filemap_get_folio(zeros->i_mapping, i, 0, GFP_KERNEL);
        if (i == 9) {
            EXPECT_TRUE(IS_ERR(fo)) << "past the run";
            break;
        }
        ASSERT_FALSE(IS_ERR(fo));
        EXPECT_TRUE(folio_test_uptodate(fo));
        bool hole = i == 4 || i == 5;
        EXPECT_EQ(folio_test_flag(fo, PG_owner_priv_1), hole);
        EXPECT_EQ(std::vector<u8>(static_cast<u8*>(page_address(folio_page(fo, 0))),
                                  static_cast<u8*>(page_address(folio_page(fo, 0))) + PAGE_SIZE),
                  std::vector<u8>(PAGE_SIZE, hole ? 0 : 0x77));
        folio_put(fo);
    }
    c->bulk_read = 0;
    iput(zeros);
    do_umount(root);
}

TEST_F(UbifsMount, FsyncOnAReadOnlyMount)
{
    attach("default.img");
    dentry* root = do_mount("ubi0:rootfs", SB_RDONLY, "");
    ASSERT_FALSE(IS_ERR(root));
    inode* ino = root->d_inode;
    file f{};
    f.f_mapping = ino->i_mapping;
    f.f_inode = ino;
    vwatch.record = true;
    EXPECT_EQ(ubifs_fsync(&f, 0, LLONG_MAX, 0), 0);
    EXPECT_TRUE(vwatch.writes.empty());
    vwatch.record = false;
    do_umount(root);
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// Write faults on a shared mapping: budgeted before the page is locked,
// a page once; a page truncated away meanwhile, or a mount after a write
// error, gives a bus error with nothing held.
TEST_F(UbifsWrite, WriteFaultsBudgetThePage)
{
    mount_rw();
    inode* rnd = open("random.bin");
    ASSERT_NE(rnd, nullptr);
    const int pb = c->bi.page_budget, ib = c->bi.inode_budget;
    file f{};
    f.f_mapping = rnd->i_mapping;
    f.f_inode = rnd;
    f.f_flags = O_NOATIME;  // no path to touch
    vm_area_struct vma{};
    ASSERT_EQ(rnd->i_fop->mmap(&f, &vma), 0);
    ASSERT_NE(vma.vm_ops, nullptr);
    ASSERT_NE(vma.vm_ops->page_mkwrite, nullptr);
    vma.vm_file = &f;
    auto fault = [&](unsigned long index) {
        folio* fo = read_cache_folio(rnd->i_mapping, index, nullptr, nullptr);
        EXPECT_FALSE(IS_ERR(fo));
        vm_fault vmf{};
        vmf.vma = &vma;
        vmf.page = folio_page(fo, 0);
        vm_fault_t r = vma.vm_ops->page_mkwrite(&vmf);
        if (r == VM_FAULT_LOCKED)
            folio_unlock(fo);
        EXPECT_FALSE(folio_test_locked(fo));
        folio_put(fo);
        return r;
    };
    EXPECT_EQ(fault(3), VM_FAULT_LOCKED);
    EXPECT_TRUE(folio_test_private(cached(rnd, 3)));
    EXPECT_TRUE(folio_test_dirty(cached(rnd, 3)));
    EXPECT_TRUE(ubifs_inode_of(rnd)->dirty);
    EXPECT_EQ(now(), (growth{0, 0, pb + ib}));
    EXPECT_EQ(fault(3), VM_FAULT_LOCKED);
    EXPECT_EQ(now(), (growth{0, 0, pb + ib}));
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 1);
    // Page 10 past a size cut to 8192 meanwhile.
    rnd->i_size = 8192;
    EXPECT_EQ(fault(10), VM_FAULT_SIGBUS);
    EXPECT_FALSE(folio_test_private(cached(rnd, 10)));
    EXPECT_EQ(now(), (growth{0, 0, pb + ib}));
    rnd->i_size = 150000;
    c->ro_error = 1;
    EXPECT_EQ(fault(5), VM_FAULT_SIGBUS);
    c->ro_error = 0;
    EXPECT_EQ(now(), (growth{0, 0, pb + ib}));
    truncate_inode_pages(rnd->i_mapping, 0);
    {
        libtest::log_capture quiet;
        rnd->i_sb->s_op->write_inode(rnd, nullptr);
    }
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    iput(rnd);
    do_umount(root);
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// A write through the file: the times and the inode are budgeted once, the
// pages through write_begin and write_end; the bytes read back from the
// page cache.
TEST_F(UbifsWrite, WriteThroughTheFile)
{
    mount_rw();
    inode* rnd = open("random.bin");
    ASSERT_NE(rnd, nullptr);
    dentry* d = d_obtain_alias(igrab(rnd));
    ASSERT_FALSE(IS_ERR(d));
    const int pb = c->bi.page_budget, ib = c->bi.inode_budget, ix = c->max_idx_node_sz;
    file f{};
    f.f_mapping = rnd->i_mapping;
    f.f_inode = rnd;
    vfsmount mnt{root, root->d_sb, 0, &nop_mnt_idmap};
    f.f_path.dentry = d;
    f.f_path.mnt = &mnt;
    f.f_flags = O_NOATIME;
    f.f_mode = FMODE_WRITE;
    std::vector<u8> data(6000, 0x3C);
    kvec kv{data.data(), data.size()};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, data.size());
    kiocb k;
    init_sync_kiocb(&k, &f);
    k.ki_pos = 149000;  // the last page and a new one past the end
    timespec64 old_mtime = rnd->i_mtime;
    libtest::log_capture log;
    ASSERT_EQ(rnd->i_fop->write_iter(&k, &it), ssize_t(data.size())) << log.text();
    EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
    EXPECT_EQ(rnd->i_size, 155000);
    EXPECT_EQ(ubifs_inode_of(rnd)->ui_size, 155000);
    EXPECT_NE(rnd->i_mtime.tv_sec, old_mtime.tv_sec);
    EXPECT_TRUE(ubifs_inode_of(rnd)->dirty);
    // Page 36 existed (a dirtied page), page 37 is new; one inode.
    EXPECT_EQ(now(), (growth{ix, pb, pb + ib}));
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 2);
    auto want = file_bytes(fixture("tree/data/random.bin"));
    want.resize(149000);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_TRUE(read_all(rnd) == want);
    truncate_inode_pages(rnd->i_mapping, 0);
    {
        libtest::log_capture quiet;
        rnd->i_sb->s_op->write_inode(rnd, nullptr);
    }
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    rnd->i_size = ubifs_inode_of(rnd)->ui_size = 150000;
    dput(d);
    iput(rnd);
    do_umount(root);
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// Encrypted inodes cannot be read here: opening, following and changing
// them is refused.
TEST_F(UbifsWrite, EncryptedInodesAreRefused)
{
    mount_rw();
    inode* rnd = open("random.bin");
    inode* link = open("link");
    ASSERT_NE(rnd, nullptr);
    ASSERT_NE(link, nullptr);
    file f{};
    EXPECT_EQ(rnd->i_fop->open(rnd, &f), 0);
    dentry* d = d_obtain_alias(igrab(link));
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_FALSE(IS_ERR(link->i_op->get_link(d, link, nullptr)));
    ubifs_inode_of(rnd)->flags |= UBIFS_CRYPT_FL;
    ubifs_inode_of(link)->flags |= UBIFS_CRYPT_FL;
    EXPECT_EQ(rnd->i_fop->open(rnd, &f), -EOPNOTSUPP);
    EXPECT_EQ(PTR_ERR(link->i_op->get_link(d, link, nullptr)), -EOPNOTSUPP);
    EXPECT_EQ(PTR_ERR(link->i_op->get_link(nullptr, link, nullptr)), -ECHILD);
    iattr a{};
    a.ia_valid = ATTR_MODE;
    a.ia_mode = umode_t(S_IFLNK | 0700);
    EXPECT_EQ(link->i_op->setattr(&nop_mnt_idmap, d, &a), -EOPNOTSUPP);
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    ubifs_inode_of(rnd)->flags &= ~UBIFS_CRYPT_FL;
    ubifs_inode_of(link)->flags &= ~UBIFS_CRYPT_FL;
    dput(d);
    iput(link);
    iput(rnd);
    do_umount(root);
}

}  // namespace
