// Open files.
//
// TODO(interim): the fields and calls the library uses ("%pD", seq_buf_path)
// and those of anonymous files with their reference count and operations
// (fs/file_interim.cpp); the VFS owns them and replaces this header,
// fs/path_interim.cpp and fs/file_interim.cpp.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/dcache.h>
#include <orvek/poll.h>
#include <orvek/rcupdate.h>

namespace orvek {

struct vfsmount;
struct inode;
struct seq_file;
struct file;

// The owner of a file system object: the fields credential code reads.
struct inode {
    u32 i_uid;  // owner kuid
    u32 i_gid;  // owner kgid
};

// Open modes (f_mode).
constexpr unsigned FMODE_READ = 0x1;
constexpr unsigned FMODE_WRITE = 0x2;

// The operations of an open file; a null slot is not supported.
struct file_operations {
    __poll_t (*poll)(file* f, poll_table* pt);
    int (*release)(inode* ino, file* f);
    void (*show_fdinfo)(seq_file* m, file* f);
};

struct path {
    vfsmount* mnt;
    orvek::dentry* dentry;
};

struct file {
    orvek::path f_path;
    const file_operations* f_op;
    atomic_t f_count;       // references; the last fput releases the file
    unsigned f_flags;       // open flags (O_*) kept after the open
    unsigned f_mode;        // FMODE_* bits
    void* private_data;
    const char* f_name;     // name of an anonymous file, such as "[pidfd]"
    rcu_callback f_task_work;  // the deferred release of the last reference
};

ORVEK_C_BEGIN
// Writes the NUL-terminated path of p at the end of buf (built backwards) and
// returns where it starts, or ERR_PTR(-ENAMETOOLONG) when it does not fit.
char* d_path(const path* p, char* buf, int buflen);
// Copies the text at p to s (s <= p; the copy may overlap from the left),
// writing each character of esc as a backslash and three octal digits;
// returns the end of the copy, or NULL when it would overrun p.
char* mangle_path(char* s, const char* p, const char* esc);
ORVEK_C_END

ORVEK_C_BEGIN
// Start-up of the file-system caches (early, and once the allocators are
// up) and of the namespace file system.
void vfs_caches_init_early();
void vfs_caches_init();
void nsfs_init();
// The calls start-up makes as the first program: run filename, check that
// it may be executed, open a file (the file or an error pointer) and
// duplicate it onto the next descriptor.
int kernel_execve(const char* filename, const char* const* argv, const char* const* envp);
int init_eaccess(const char* filename);
file* filp_open(const char* filename, int flags, umode_t mode);
int init_dup(file* f);
ORVEK_C_END

}  // namespace orvek
