// Reading and writing debugfs files by their path below the debugfs root,
// through the file operations an open of the file installs.
#pragma once

#include <string>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>

namespace debugfs_files {

// The dentry caches and the registered file system, made once per program.
inline void ready()
{
    static bool done;
    if (done)
        return;
    done = true;
    if (!orvek::init_user_ns.ucount_max[orvek::UCOUNT_MNT_NAMESPACES])
        orvek::init_user_ns.ucount_max[orvek::UCOUNT_MNT_NAMESPACES] = 64;
    orvek::wait_bit_init();
    orvek::vfs_caches_init();
    orvek::debugfs_init();
}

// A mount of the single debugfs instance, kept for the program's life.
inline orvek::vfsmount* mount()
{
    static orvek::vfsmount* m;
    if (!m) {
        m = orvek::vfs_kern_mount(orvek::get_fs_type("debugfs"), 0, "debugfs", nullptr);
        if (orvek::IS_ERR(m))
            m = nullptr;
    }
    return m;
}

// The dentry at path below the root of m, with a reference, or an error
// pointer.
inline orvek::dentry* lookup_below(orvek::vfsmount* m, const std::string& path)
{
    orvek::dentry* d = orvek::dget(m->mnt_root);
    std::string rest = path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (name.empty())
            continue;
        orvek::dentry* next = orvek::lookup_positive_unlocked(name.c_str(), d, int(name.size()));
        orvek::dput(d);
        if (orvek::IS_ERR(next))
            return next;
        d = next;
    }
    return d;
}

// The open file at path, or an error pointer.
inline orvek::file* open(const char* path, unsigned flags)
{
    orvek::vfsmount* m = mount();
    if (!m)
        return orvek::ERR_PTR<orvek::file>(-ENODEV);
    orvek::dentry* d = lookup_below(m, path);
    if (orvek::IS_ERR(d))
        return orvek::ERR_PTR<orvek::file>(orvek::PTR_ERR(d));
    orvek::path p = {m, d};
    orvek::file* f = orvek::dentry_open(&p, int(flags), orvek::current_cred());
    orvek::dput(d);
    return f;
}

// One page of user memory in a page directory of its own, switched in
// only for the duration of a call.
constexpr unsigned long UBUF = 0x30000000;
constexpr size_t UBUF_SIZE = 4096;

struct user_window {
    unsigned long saved;
    user_window()
    {
        static unsigned long pgdir;
        if (!pgdir) {
            pgdir = orvek::host_pgdir_alloc();
            orvek::host_user_map(pgdir, UBUF, UBUF_SIZE,
                                 orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED);
        }
        saved = orvek::current->thread.page_dir;
        orvek::current->thread.page_dir = pgdir;
        orvek::local_flush_tlb_all();
    }
    ~user_window()
    {
        orvek::current->thread.page_dir = saved;
        orvek::local_flush_tlb_all();
    }
    char __user* buf() const { return reinterpret_cast<char __user*>(UBUF); }
};

// Calls of the open file's own operations, with the data in user memory.
inline ssize_t read_open(orvek::file* f, char* buf, size_t size, orvek::loff_t* pos)
{
    if (!f->f_op->read)
        return -EINVAL;
    user_window w;
    size = size < UBUF_SIZE ? size : UBUF_SIZE;
    ssize_t r = f->f_op->read(f, w.buf(), size, pos);
    if (r > 0 && orvek::copy_from_user(buf, w.buf(), size_t(r)))
        return -EFAULT;
    return r;
}

inline ssize_t write_open(orvek::file* f, const char* text, size_t count, orvek::loff_t* pos)
{
    if (!f->f_op->write)
        return -EINVAL;
    user_window w;
    if (count > UBUF_SIZE || orvek::copy_to_user(w.buf(), text, count))
        return -EFAULT;
    return f->f_op->write(f, w.buf(), count, pos);
}

inline ssize_t read_file(const char* path, char* buf, size_t size)
{
    orvek::file* f = open(path, orvek::O_RDONLY);
    if (orvek::IS_ERR(f))
        return orvek::PTR_ERR(f);
    orvek::loff_t pos = 0;
    ssize_t r = read_open(f, buf, size, &pos);
    orvek::__fput_sync(f);
    return r;
}

// The whole text of the file at path, or "error N".
inline std::string read_text(const char* path)
{
    orvek::file* f = open(path, orvek::O_RDONLY);
    if (orvek::IS_ERR(f))
        return "error " + std::to_string(orvek::PTR_ERR(f));
    std::string text;
    char buf[1024];
    orvek::loff_t pos = 0;
    ssize_t n;
    while ((n = read_open(f, buf, sizeof buf, &pos)) > 0)
        text.append(buf, size_t(n));
    orvek::__fput_sync(f);
    return n < 0 ? "error " + std::to_string(n) : text;
}

inline ssize_t write_file(const char* path, const char* text, size_t count)
{
    orvek::file* f = open(path, orvek::O_WRONLY);
    if (orvek::IS_ERR(f))
        return orvek::PTR_ERR(f);
    orvek::loff_t pos = 0;
    ssize_t r = write_open(f, text, count, &pos);
    orvek::__fput_sync(f);
    return r;
}

}  // namespace debugfs_files
