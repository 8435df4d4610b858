// Helpers of the SquashFS tests, run as PID 1 on the booted board: an image
// made by mksquashfs loaded into a test disk and mounted under /mnt, the
// manifest unsquashfs gave for it, and the walks that check a mount against
// it (stat, listings, reads and link targets through the VFS).
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/namei.h>
#include <orvek/mount.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/path.h>
#include <orvek/task_work.h>

#include "block/disk/fs_support.h"
#include "test_disk.h"

namespace sqfs_test {

inline std::string image_path(const std::string& name)
{
    return std::string(ORVEK_SQUASHFS_IMAGES) + "/" + name + ".sqfs";
}

inline std::vector<orvek::u8> image_bytes(const std::string& name) { return disk_test::read_file(image_path(name)); }

// FNV-1a of the N bytes at DATA. Built without AddressSanitizer's checks:
// it reads only the buffer it is given, and it hashes whole images, where a
// checked load per byte was a quarter of the overlay model test's time.
__attribute__((no_sanitize("address"))) inline std::uint64_t fnv1a64(const void* data, std::size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

inline std::uint64_t fnv1a64(const std::string& data) { return fnv1a64(data.data(), data.size()); }

// One line of a manifest.
struct entry {
    std::string path;
    unsigned mode = 0;
    unsigned uid = 0, gid = 0;
    std::uint64_t size = 0;
    std::string what;  // hash, link target, "major,minor" or "-"
};

inline std::vector<entry> manifest(const std::string& name)
{
    std::ifstream in(std::string(ORVEK_SQUASHFS_IMAGES) + "/" + name + ".manifest");
    std::vector<entry> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        entry e;
        std::string mode;
        std::getline(f, e.path, '\t');
        std::getline(f, mode, '\t');
        e.mode = unsigned(std::stoul(mode, nullptr, 8));
        std::string field;
        std::getline(f, field, '\t');
        e.uid = unsigned(std::stoul(field));
        std::getline(f, field, '\t');
        e.gid = unsigned(std::stoul(field));
        std::getline(f, field, '\t');
        e.size = std::stoull(field);
        std::getline(f, e.what);
        out.push_back(e);
    }
    return out;
}

constexpr unsigned TYPE_MASK = 0170000;
constexpr unsigned TYPE_DIR = 0040000, TYPE_REG = 0100000, TYPE_LNK = 0120000, TYPE_BLK = 0060000,
                   TYPE_CHR = 0020000;

// An image on a disk of its own, mounted at /mnt/<disk name>.
class mounted_image {
public:
    mounted_image(const std::string& image, unsigned logical_block_size = 512, const std::string& disk = "sq0")
        : disk_(opts(image_bytes(image).size(), logical_block_size, disk))
    {
        disk_.load(image_bytes(image));
        EXPECT_EQ(disk_.add(), 0);
        node_ = disk_test::make_node(disk.c_str(), disk_.devt());
        dir_ = "/mnt/" + disk;
        orvek::init_mkdir("/mnt", 0755);
        orvek::init_mkdir(dir_.c_str(), 0755);
    }
    ~mounted_image()
    {
        if (mounted_)
            unmount();
        disk_.remove();
    }
    mounted_image(const mounted_image&) = delete;
    mounted_image& operator=(const mounted_image&) = delete;

    int mount(const char* options = nullptr, unsigned long flags = orvek::MS_RDONLY)
    {
        // Mount data is a whole page, as the mount call copies it.
        std::unique_ptr<char[]> data;
        if (options) {
            data.reset(new char[4096]());
            std::strncpy(data.get(), options, 4095);
        }
        int err = orvek::init_mount(node_.c_str(), dir_.c_str(), "squashfs", flags, data.get());
        mounted_ = err == 0;
        return err;
    }
    int remount(const char* options)
    {
        std::unique_ptr<char[]> data(new char[4096]());
        std::strncpy(data.get(), options, 4095);
        return orvek::init_mount(node_.c_str(), dir_.c_str(), "squashfs", orvek::MS_REMOUNT | orvek::MS_RDONLY,
                                 data.get());
    }
    void unmount()
    {
        EXPECT_EQ(orvek::init_umount(dir_.c_str(), 0), 0);
        orvek::task_work_run();
        mounted_ = false;
    }
    std::string at(const std::string& path) const { return path == "/" ? dir_ : dir_ + path; }
    disk_test::test_disk& disk() { return disk_; }
    std::vector<orvek::u8>& medium() { return disk_.bytes(); }
    orvek::superblock* sb()
    {
        orvek::path p;
        if (orvek::kern_path(dir_.c_str(), 0, &p))
            return nullptr;
        orvek::superblock* s = p.dentry->d_sb;
        orvek::path_put(&p);
        return s;
    }

private:
    static disk_test::test_disk_options opts(size_t bytes, unsigned lbs, const std::string& name)
    {
        disk_test::test_disk_options o;
        o.name = name;
        o.flags = orvek::GENHD_FL_NO_PART;
        o.logical_block_size = lbs;
        // Whole 4 KiB blocks, with room beyond the image.
        o.nr_sectors = ((bytes + 8191) / 4096) * 8;
        return o;
    }
    disk_test::test_disk disk_;
    std::string node_, dir_;
    bool mounted_ = false;
};

struct dirent_seen {
    std::string name;
    orvek::u64 ino;
    unsigned type;
    orvek::loff_t pos;  // the directory position once the entry was taken
    orvek::loff_t emitted = 0;  // the position the listing gave with the entry
};

struct list_ctx {
    orvek::dir_context ctx;
    std::vector<dirent_seen>* out;
    size_t limit;
};

inline bool list_actor(orvek::dir_context* ctx, const char* name, int len, orvek::loff_t pos, orvek::u64 ino,
                       unsigned type)
{
    auto* c = reinterpret_cast<list_ctx*>(ctx);
    if (c->out->size() >= c->limit)
        return false;
    c->out->push_back({std::string(name, size_t(len)), ino, type, pos, pos});
    return true;
}

// The entries a listing of path gives from position start, at most limit
// per call, until it ends; each entry's position is the one a listing
// resumed after it starts from.
inline std::vector<dirent_seen> list_dir(const std::string& path, orvek::loff_t start = 0, size_t per_call = 1u << 30,
                                         size_t max_entries = 1u << 30)
{
    std::vector<dirent_seen> out;
    orvek::file* f = orvek::filp_open(path.c_str(), orvek::O_RDONLY | orvek::O_DIRECTORY, 0);
    EXPECT_FALSE(orvek::IS_ERR(f)) << path << " " << orvek::PTR_ERR(f);
    if (orvek::IS_ERR(f))
        return out;
    EXPECT_EQ(orvek::vfs_llseek(f, start, 0), start);
    for (;;) {
        std::vector<dirent_seen> batch;
        list_ctx c{{list_actor, f->f_pos}, &batch, per_call};
        EXPECT_EQ(orvek::iterate_dir(f, &c.ctx), 0);
        if (batch.empty())
            break;
        // With one entry a call, the file position after the call is where
        // a listing resumed after that entry starts.
        for (auto& e : batch) {
            out.push_back(e);
            out.back().pos = f->f_pos;
        }
        if (out.size() >= max_entries)
            break;
    }
    disk_test::close_file(f);
    return out;
}

// The whole file, read in pieces of chunk bytes; an error as "<n>".
inline std::string read_all(const std::string& path, size_t chunk = 65536)
{
    orvek::file* f = orvek::filp_open(path.c_str(), orvek::O_RDONLY, 0);
    if (orvek::IS_ERR(f))
        return "<" + std::to_string(orvek::PTR_ERR(f)) + ">";
    std::string out;
    std::vector<char> buf(chunk);
    orvek::loff_t pos = 0;
    for (;;) {
        orvek::ssize_t n = orvek::kernel_read(f, buf.data(), chunk, &pos);
        if (n < 0) {
            out = "<" + std::to_string(n) + ">";
            break;
        }
        if (n == 0)
            break;
        out.append(buf.data(), size_t(n));
    }
    disk_test::close_file(f);
    return out;
}

// Bytes [pos, pos + len) of an open file, or the error.
inline orvek::ssize_t read_at(orvek::file* f, orvek::loff_t pos, size_t len, std::string* out)
{
    out->assign(len, '\0');
    orvek::ssize_t n = orvek::kernel_read(f, out->data(), len, &pos);
    out->resize(n > 0 ? size_t(n) : 0);
    return n;
}

// The target of a link as its get_link gives it, or "<error>".
inline std::string link_target(const std::string& path)
{
    orvek::path p;
    int err = orvek::kern_path(path.c_str(), 0, &p);
    if (err)
        return "<" + std::to_string(err) + ">";
    orvek::delayed_call done{};
    orvek::inode* ino = p.dentry->d_inode;
    const char* s = ino->i_op->get_link(p.dentry, ino, &done);
    std::string out = orvek::IS_ERR(s) ? "<" + std::to_string(orvek::PTR_ERR(s)) + ">" : std::string(s);
    orvek::do_delayed_call(&done);
    orvek::path_put(&p);
    return out;
}

// The first page of a link's target as the file system fills it.
inline std::string link_page(const std::string& path, size_t len)
{
    orvek::path p;
    if (orvek::kern_path(path.c_str(), 0, &p))
        return "<lookup>";
    orvek::page* pg = orvek::read_cache_page(p.dentry->d_inode->i_mapping, 0, nullptr, nullptr);
    std::string out;
    if (orvek::IS_ERR(pg)) {
        out = "<" + std::to_string(orvek::PTR_ERR(pg)) + ">";
    } else {
        out.assign(static_cast<const char*>(orvek::page_address(pg)), len);
        orvek::put_page(pg);
    }
    orvek::path_put(&p);
    return out;
}

inline int stat_of(const std::string& path, orvek::kstat* st)
{
    return orvek::init_stat(path.c_str(), st, int(orvek::AT_SYMLINK_NOFOLLOW));
}

}  // namespace sqfs_test
