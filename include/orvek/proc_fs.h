// Entries of /proc made by subsystems.
//
// Every file, directory and link a subsystem publishes under /proc is a
// proc_dir_entry in one tree below the root "/proc". Creators return the new
// entry or null (with a warning for a bad name or a duplicate). Removal is
// safe while files are open: every call into a registrant's callbacks is
// counted, the remover waits for running calls to leave and runs
// proc_release for files still open; their later calls fail (-EIO for
// reads and writes).
#pragma once

#include <orvek/compiler.h>
#include <orvek/poll.h>
#include <orvek/seq_file.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct seq_file;
struct sigset_t;
struct seq_operations;
struct vm_area_struct;
struct pid_namespace;
struct superblock;
struct proc_dir_entry;
struct pid;
struct net;

// The operations of a /proc regular file, supplied by its registrant; every
// slot but proc_flags may be empty.
struct proc_ops {
    unsigned int proc_flags;  // PROC_ENTRY_PERMANENT
    int (*proc_open)(inode* ino, file* f);
    ssize_t (*proc_read)(file* f, char __user* buf, size_t count, loff_t* pos);
    ssize_t (*proc_read_iter)(kiocb* iocb, iov_iter* to);
    ssize_t (*proc_write)(file* f, const char __user* buf, size_t count, loff_t* pos);
    // Without it the file is not seekable.
    loff_t (*proc_lseek)(file* f, loff_t offset, int whence);
    // Its presence makes opens tracked, so removal can close them.
    int (*proc_release)(inode* ino, file* f);
    __poll_t (*proc_poll)(file* f, poll_table* pt);
    long (*proc_ioctl)(file* f, unsigned int cmd, unsigned long arg);
    int (*proc_mmap)(file* f, vm_area_struct* vma);
    unsigned long (*proc_get_unmapped_area)(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                            unsigned long flags);
};

// The entry is never removed and its calls are not counted.
constexpr unsigned int PROC_ENTRY_PERMANENT = 1u;

// The write callback of a proc_simple_write entry: the NUL-terminated bytes
// the user wrote, 0 or a negative error.
using proc_write_t = int (*)(file* f, char* buf, size_t len);

ORVEK_C_BEGIN
// ---- Creation ------------------------------------------------------------------
// `name` may hold '/': every component but the last names an existing
// directory below `parent` (the /proc root when null). Regular files get
// mode 0444 when no permission bits are given.
proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent, const proc_ops* ops,
                                 void* data);
proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent, const proc_ops* ops);
// A seq-file entry: each open gets a seq file with a zeroed private block
// of state_size bytes (none for 0).
proc_dir_entry* proc_create_seq_private(const char* name, umode_t mode, proc_dir_entry* parent,
                                        const seq_operations* ops, unsigned int state_size, void* data);
// A single-show entry: one call of show prints the whole file.
proc_dir_entry* proc_create_single_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                        int (*show)(seq_file* m, void* v), void* data);
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
// Mode 0 means 0555.
proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir_data(const char* name, umode_t mode, proc_dir_entry* parent, void* data);
// With force_lookup every access to the directory's names looks them up
// again (their dentries are never kept valid).
proc_dir_entry* _proc_mkdir(const char* name, umode_t mode, proc_dir_entry* parent, void* data,
                            bool force_lookup);
// A link to a copy of dest.
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
// A permanently empty directory for something else to be mounted on.
proc_dir_entry* proc_create_mount_point(const char* name);

// ---- Accessors -----------------------------------------------------------------
void proc_set_size(proc_dir_entry* de, loff_t size);
void proc_set_user(proc_dir_entry* de, kuid_t uid, kgid_t gid);
// The registrant's data of the entry behind a /proc inode.
void* pde_data(const inode* ino);
// The data of the parent directory of the inode's entry.
void* proc_get_parent_data(const inode* ino);
// Writes through the entry's proc_write_t callback: at most 4095 bytes.
ssize_t proc_simple_write(file* f, const char __user* buf, size_t count, loff_t* pos);

// ---- Removal -------------------------------------------------------------------
// Both return only once no callback of the entry runs any more and every
// still-open file has had its proc_release.
void remove_proc_entry(const char* name, proc_dir_entry* parent);
// The entry and everything below it: 0, -ENOENT, or -EINVAL when a
// permanent entry is met.
int remove_proc_subtree(const char* name, proc_dir_entry* parent);
// remove_proc_subtree of the entry itself; null is ignored.
void proc_remove(proc_dir_entry* de);

// ---- Inode numbers -------------------------------------------------------------
// A fresh number of the dynamic range 0xF0000000..0xFFFFFFFF at *inum: 0,
// or the allocator's -ENOSPC / -ENOMEM; and its release.
int proc_alloc_inum(unsigned int* inum);
void proc_free_inum(unsigned int inum);

// ---- Processes -----------------------------------------------------------------
// Drops the /proc directories of a released task from the dentry cache.
void proc_flush_pid(struct pid* p);
// The process an open /proc/<pid> directory of a thread-group leader stands
// for (no reference), or -EBADF for any other file, /proc/<tid> of a thread
// that is no leader among them.
struct pid* tgid_pidfd_to_pid(const file* f);

// ---- The file system -----------------------------------------------------------
// Boot: the caches, the fixed entries of the root and the "proc" type.
void proc_root_init();

// ---- Instances -----------------------------------------------------------------
// The PID namespace a mounted "proc" instance shows; sb must be a "proc"
// super block (a file's fdinfo learns it from the inode of its /proc file).
pid_namespace* proc_pid_ns(const superblock* sb);

// ---- Network namespace trees ---------------------------------------------------
// Entries of a network namespace's /proc/net tree (parent is its root, or a
// directory below it made with the namespace as data). Their lookups are
// never cached, and their open files learn the namespace: the first word
// of a seq file's private block (state_size of at least one pointer), or a
// single-show file's private pointer. Opening for writing without a write
// callback is -EACCES.
proc_dir_entry* proc_create_net_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                     const seq_operations* ops, unsigned int state_size, void* data);
proc_dir_entry* proc_create_net_data_write(const char* name, umode_t mode, proc_dir_entry* parent,
                                           const seq_operations* ops, proc_write_t write, unsigned int state_size,
                                           void* data);
proc_dir_entry* proc_create_net_single(const char* name, umode_t mode, proc_dir_entry* parent,
                                       int (*show)(seq_file* m, void* v), void* data);
proc_dir_entry* proc_create_net_single_write(const char* name, umode_t mode, proc_dir_entry* parent,
                                             int (*show)(seq_file* m, void* v), proc_write_t write, void* data);
// The namespace a /proc/net seq file was opened in.
inline struct net* seq_net(seq_file* seq) { return *static_cast<struct net**>(seq->private_); }
// An iterator's private block that starts like a /proc/net seq file's:
// init records the walking task's namespace in its first word (taking a
// reference), fini drops it. Init returns 0.
struct bpf_iter_aux_info;
int bpf_iter_init_seq_net(void* priv_data, bpf_iter_aux_info* aux);
void bpf_iter_fini_seq_net(void* priv_data);
// A namespace's tree: its root entry "net" (never linked into /proc) and
// its "stat" directory. 0, -ENOMEM or -EEXIST.
int proc_net_ns_init(struct net* net);
void proc_net_ns_exit(struct net* net);
proc_dir_entry* proc_net_root(struct net* net);
proc_dir_entry* proc_net_stat_dir(struct net* net);
// The /proc/net link, and the namespace record that gives every network
// namespace its tree (from proc_root_init).
void proc_net_init();
// The architecture's walk over the processors, the text of /proc/cpuinfo.
extern const seq_operations cpuinfo_seq_ops;
// Writes header and the set as sixteen hex digits, signal 64 first, and a
// newline (the signal lines of the status reports).
void render_sigset_t(seq_file* m, const char* header, const sigset_t* set);
ORVEK_C_END

inline proc_dir_entry* proc_create_seq(const char* name, umode_t mode, proc_dir_entry* parent,
                                       const seq_operations* ops)
{
    return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}

inline proc_dir_entry* proc_create_single(const char* name, umode_t mode, proc_dir_entry* parent,
                                          int (*show)(seq_file* m, void* v))
{
    return proc_create_single_data(name, mode, parent, show, nullptr);
}

}  // namespace orvek
