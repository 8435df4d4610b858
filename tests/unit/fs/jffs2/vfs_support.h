// A JFFS2 mount of a flash chip registered as an MTD device, the calls of a
// test driven through the VFS by path, and a snapshot of a mounted tree
// (types, modes, sizes, link counts, device numbers, contents and link
// targets) to compare with the same calls on tmpfs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <orvek/delayed_call.h>
#include <orvek/dirent.h>
#include <orvek/kstat.h>
#include <orvek/seq_file.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/libfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/mtd/mtd.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/statfs.h>
#include <orvek/task_work.h>
#include <orvek/xattr.h>

#include "mtd/flash_model/flash_model.h"
#include "builder.h"
#include "jffs2_vfs.h"

namespace jffs2_vfs_test {

using namespace orvek;

inline void ensure_dir(const std::string& path) { init_mkdir(path.c_str(), 0755); }

// Mount data is a whole page, as the mount call copies it.
inline int mount_at(const std::string& source, const std::string& dir, const char* type, const std::string& options,
                    unsigned long flags = 0)
{
    ensure_dir("/mnt");
    ensure_dir(dir);
    std::unique_ptr<char[]> data(new char[4096]());
    std::snprintf(data.get(), 4096, "%s", options.c_str());
    return init_mount(source.c_str(), dir.c_str(), type, flags, data.get());
}

inline int umount_at(const std::string& dir)
{
    task_work_run();  // the deferred releases of closed files
    int err = init_umount(dir.c_str(), 0);
    task_work_run();
    return err;
}

// A NOR chip of `blocks` erase blocks registered as the MTD device `name`.
struct flash_dev {
    flash_model::chip chip;
    bool registered = false;

    flash_dev(const std::string& name, u32 blocks, u32 es = 0x10000, bool nand = false)
        : chip(nand ? flash_model::nand(u64(es) * blocks, es) : flash_model::nor(u64(es) * blocks, es))
    {
        chip.set_name(name);
        if (!nand) {
            chip.mtd.flags |= MTD_BIT_WRITEABLE;  // programming clears single bits
            // Erased with a cleanmarker in every block, ready for writing.
            for (u32 b = 0; b < blocks; b++)
                std::memcpy(&chip.data[size_t(b) * es], jffs2_test::cleanmarker().data(), 12);
        }
        registered = mtd_device_parse_register(&chip.mtd, nullptr, nullptr, nullptr, 0) == 0;
    }
    ~flash_dev()
    {
        if (registered)
            mtd_device_unregister(&chip.mtd);
    }
};

// ---- calls by path ----------------------------------------------------------------

// Closes and runs the deferred release, so that no file keeps the mount.
inline void close_now(file* f)
{
    filp_close(f, nullptr);
    task_work_run();
}

// A FIFO without a reader refuses the open instead of blocking.
inline int write_at(const std::string& path, loff_t pos, const std::string& data,
                    int flags = O_WRONLY | O_CREAT | O_NONBLOCK)
{
    file* f = filp_open(path.c_str(), flags, 0644);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    ssize_t n = kernel_write(f, data.data(), data.size(), &pos);
    close_now(f);
    return n < 0 ? int(n) : (size_t(n) == data.size() ? 0 : -EIO);
}

inline int read_all(const std::string& path, std::string* out)
{
    file* f = filp_open(path.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    out->clear();
    loff_t pos = 0;
    char buf[8192];
    for (;;) {
        ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
        if (n < 0) {
            close_now(f);
            return int(n);
        }
        if (!n)
            break;
        out->append(buf, size_t(n));
    }
    close_now(f);
    return 0;
}

inline int truncate_to(const std::string& path, loff_t len)
{
    orvek::path p;
    int err = kern_path(path.c_str(), LOOKUP_FOLLOW, &p);
    if (err)
        return err;
    err = int(vfs_truncate(&p, len));
    path_put(&p);
    return err;
}

// A mode change of the name itself, a symbolic link included, written as
// JFFS2 writes attribute changes.
inline int jffs2_lchmod(const std::string& path, umode_t mode)
{
    orvek::path p;
    int err = kern_path(path.c_str(), 0, &p);
    if (err)
        return err;
    inode* ino = d_inode(p.dentry);
    iattr attr{};
    attr.ia_valid = ATTR_MODE | ATTR_CTIME;
    attr.ia_mode = umode_t((mode & 07777) | (ino->i_mode & S_IFMT));
    attr.ia_ctime = current_time(ino);
    inode_lock(ino);
    err = jffs2_do_setattr(ino, &attr);
    inode_unlock(ino);
    path_put(&p);
    return err;
}

inline int rename_to(const std::string& from, const std::string& to, unsigned flags)
{
    return do_renameat2(AT_FDCWD, getname_kernel(from.c_str()), AT_FDCWD, getname_kernel(to.c_str()), flags);
}

inline int statfs_of(const std::string& path, kstatfs* st)
{
    orvek::path p;
    int err = kern_path(path.c_str(), LOOKUP_FOLLOW, &p);
    if (err)
        return err;
    err = vfs_statfs(&p, st);
    path_put(&p);
    return err;
}

inline std::string link_target(const std::string& path)
{
    orvek::path p;
    int err = kern_path(path.c_str(), 0, &p);
    if (err)
        return "<" + std::to_string(err) + ">";
    delayed_call done{};
    inode* ino = p.dentry->d_inode;
    const char* s = ino->i_op->get_link(p.dentry, ino, &done);
    std::string out = IS_ERR(s) ? "<" + std::to_string(PTR_ERR(s)) + ">" : std::string(s);
    do_delayed_call(&done);
    path_put(&p);
    return out;
}

// ---- tree snapshots -----------------------------------------------------------------

struct node_state {
    unsigned mode = 0;
    long long size = 0;
    unsigned nlink = 0;
    unsigned rdev = 0;
    std::string data;  // file contents or link target
    std::string xattrs;  // "name=value\n" per extended attribute, when asked for
    bool operator==(const node_state&) const = default;
};
using tree = std::map<std::string, node_state>;

struct name_list {
    dir_context ctx;
    std::vector<std::string> names;
};

inline bool collect_name(dir_context* ctx, const char* name, int len, loff_t, u64, unsigned)
{
    auto* l = reinterpret_cast<name_list*>(ctx);
    std::string n(name, size_t(len));
    if (n != "." && n != "..")
        l->names.push_back(n);
    return true;
}

inline int list_dir(const std::string& path, std::vector<std::string>* names)
{
    file* f = filp_open(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    name_list l{{collect_name, 0}, {}};
    int err = iterate_dir(f, &l.ctx);
    close_now(f);
    *names = l.names;
    return err;
}

// The extended attributes of a name, sorted, as "name=value" lines.
inline std::string xattrs_of(const std::string& path)
{
    orvek::path p;
    if (kern_path(path.c_str(), 0, &p))
        return "<no path>";
    char names[4096];
    ssize_t n = vfs_listxattr(p.dentry, names, sizeof(names));
    std::vector<std::string> lines;
    if (n < 0)
        lines.push_back("<" + std::to_string(n) + ">");
    for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(strlen(names + at)) + 1) {
        std::vector<char> value(70000);
        ssize_t v = vfs_getxattr(&nop_mnt_idmap, p.dentry, names + at, value.data(), value.size());
        lines.push_back(std::string(names + at) + "=" +
                        (v < 0 ? "<" + std::to_string(v) + ">" : std::string(value.data(), size_t(v))));
    }
    path_put(&p);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines)
        out += l + "\n";
    return out;
}

inline void snapshot_into(const std::string& root, const std::string& rel, tree* t, bool with_xattrs = false)
{
    std::vector<std::string> names;
    EXPECT_EQ(list_dir(root + rel, &names), 0) << root + rel;
    for (const std::string& n : names) {
        std::string r = rel + "/" + n;
        kstat st{};
        EXPECT_EQ(init_stat((root + r).c_str(), &st, int(AT_SYMLINK_NOFOLLOW)), 0) << root + r;
        node_state s;
        s.mode = st.mode;
        s.nlink = st.nlink;
        s.rdev = S_ISCHR(st.mode) || S_ISBLK(st.mode) ? unsigned(st.rdev) : 0;
        s.size = S_ISDIR(st.mode) ? 0 : st.size;
        if (S_ISREG(st.mode))
            EXPECT_EQ(read_all(root + r, &s.data), 0) << root + r;
        else if (S_ISLNK(st.mode))
            s.data = link_target(root + r);
        if (with_xattrs)
            s.xattrs = xattrs_of(root + r);
        (*t)[r] = s;
        if (S_ISDIR(st.mode))
            snapshot_into(root, r, t, with_xattrs);
    }
}

inline tree snapshot(const std::string& root, bool with_xattrs = false)
{
    tree t;
    snapshot_into(root, "", &t, with_xattrs);
    return t;
}

inline std::string describe(const tree& t)
{
    std::string out;
    for (auto& [name, s] : t) {
        char line[160];
        std::snprintf(line, sizeof(line), "%s mode %o size %lld nlink %u rdev %u data %zu bytes xattrs %zu bytes\n",
                      name.c_str(), s.mode, s.size, s.nlink, s.rdev, s.data.size(), s.xattrs.size());
        out += line;
    }
    return out;
}

// The chip's contents checked by jffs2dump: "" when it finds no fault, else
// what it printed.
inline std::string jffs2dump_faults(const std::vector<u8>& image)
{
    char path[] = "/tmp/jffs2vfsXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    close(fd);
    std::string cmd = std::string(ORVEK_JFFS2DUMP_PROGRAM) + " -b -c " + path +
                      " 2>&1";
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p))
        text += buf;
    int rc = p ? pclose(p) : -1;
    unlink(path);
    // A clean image gives no output past the listing of nodes.
    std::string faults;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find("Wrong") != std::string::npos || line.find("wrong") != std::string::npos ||
            line.find("failed") != std::string::npos || line.find("error") != std::string::npos)
            faults += line + "\n";
    if (rc != 0)
        faults += "exit status " + std::to_string(rc) + "\n";
    return faults;
}

}  // namespace jffs2_vfs_test
