// procfs: the entry tree, the inode record every procfs inode uses, the
// per-mount record and the calls its files share.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/list.h>
#include <orvek/proc_fs.h>
#include <orvek/rbtree.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>

namespace orvek {

struct completion;
struct kmem_cache;
struct mm_struct;
struct ctl_table;
struct ctl_table_header;
struct dentry_operations;
struct pid;
struct path;
struct proc_ns_operations;
struct seq_operations;
struct task_struct;

// One entry of the tree. The tree itself is changed and walked without
// sleeping between reading and changing it, which on this single-CPU build
// without kernel preemption makes each change atomic; listings that sleep
// pin the entry through refcnt.
struct proc_dir_entry {
    // Calls running in the registrant's callbacks; PDE_REMOVAL_BIAS is added
    // once when removal starts, so a negative value means "being removed".
    atomic_t in_use;
    refcount_t refcnt;  // the tree's, one per inode and per listing step
    list_head openers;  // pde_opener: open files whose proc_release must run
    spinlock_t unload_lock;  // guards openers and the closing flags
    completion* unload_done;  // the remover's; the last leaving call completes it
    // For a directory null means "permanently empty".
    const inode_operations* inode_ops;
    union {
        const struct proc_ops* proc_ops;  // regular files
        const file_operations* dir_ops;   // directories
    };
    const dentry_operations* dentry_ops;
    union {
        const seq_operations* seq_ops;
        int (*show)(seq_file* m, void* v);
    };
    proc_write_t write;
    void* data;  // the registrant's; for a link the target
    unsigned int state_size;
    unsigned int ino;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    proc_dir_entry* parent;
    rb_root children;   // by name length, then bytes
    rb_node sibling_node;
    char* name;  // short_name, or a separate allocation
    umode_t mode;
    u8 flags;  // PDE_*
    u8 namelen;
    char short_name[24];
};

constexpr u8 PDE_PERMANENT = 0x1;
constexpr u8 PDE_READ_ITER = 0x2;
constexpr u8 PDE_LSEEK = 0x8;
constexpr int PDE_REMOVAL_BIAS = int(0x80000000u);
// Names of at most this many bytes are stored inside the entry.
constexpr unsigned PROC_SHORT_NAME_MAX = sizeof(proc_dir_entry::short_name) - 1;

// One open file of a removable entry whose proc_ops has proc_release.
struct pde_opener {
    list_head lh;
    file* f;
    bool closing;      // somebody has started its proc_release
    completion* done;  // completed by whoever finishes the release
};

union proc_op {
    // Fills *p with a referenced path for the link of task.
    int (*proc_get_link)(dentry* d, path* p, task_struct* task);
    int (*proc_show)(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
};

// The inode record of every procfs inode.
struct proc_inode {
    struct pid* pid;  // a per-process inode's process
    int fd;
    proc_op op;
    proc_dir_entry* pde;  // holds one refcnt reference
    ctl_table_header* sysctl;
    ctl_table* sysctl_entry;
    hlist_node sibling_inodes;
    const proc_ns_operations* ns_ops;
    inode vfs_inode;
};

inline proc_inode* PROC_I(const inode* ino)
{
    return container_of(const_cast<inode*>(ino), proc_inode, vfs_inode);
}
inline proc_dir_entry* PDE(const inode* ino) { return PROC_I(ino)->pde; }

// The per-mount record (the superblock's private pointer).
struct proc_fs_info {
    pid_namespace* pid_ns;  // one reference
    dentry* proc_self;
    dentry* proc_thread_self;
    kgid_t pid_gid;
    int hide_pid;  // HIDEPID_*
    int pid_only;  // "subset=pid"
};

enum : int { HIDEPID_OFF = 0, HIDEPID_NO_ACCESS = 1, HIDEPID_INVISIBLE = 2, HIDEPID_NOT_PTRACEABLE = 4 };

inline proc_fs_info* proc_sb_info(const superblock* sb) { return static_cast<proc_fs_info*>(sb->s_fs_info); }

ORVEK_C_BEGIN
// The root of the tree, "/proc".
extern proc_dir_entry proc_root;
ORVEK_C_END

// Directory positions: 0..255 are the registered entries of the root, then
// "self", "thread-self" and tgid + 258 up to the end of the pid numbers.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;
constexpr loff_t PROC_NUMBUF_END = 32768 + 258;

inline proc_dir_entry* pde_get(proc_dir_entry* de)
{
    refcount_inc(&de->refcnt);
    return de;
}
inline bool pde_is_permanent(const proc_dir_entry* de) { return de->flags & PDE_PERMANENT; }

ORVEK_C_BEGIN
// ---- Entries (generic.cpp) -------------------------------------------------------
void proc_init_kmemcache();
void pde_put(proc_dir_entry* de);
// Frees an entry that was never registered (or failed to be).
void pde_free(proc_dir_entry* de);
// Makes a new entry visible below dir; frees it and gives null on failure.
proc_dir_entry* proc_register(proc_dir_entry* dir, proc_dir_entry* dp);
// A new regular-file entry below *parent (resolved in place), not yet
// registered, or null.
proc_dir_entry* proc_create_reg(const char* name, umode_t mode, proc_dir_entry** parent, void* data);
// The child called name (len bytes) of dir, or null.
proc_dir_entry* pde_subdir_find(proc_dir_entry* dir, const char* name, unsigned len);
dentry* proc_lookup(inode* dir, dentry* d, unsigned int flags);
dentry* proc_lookup_de(inode* dir, dentry* d, proc_dir_entry* de);
int proc_readdir(file* f, dir_context* ctx);
int proc_readdir_de(file* f, dir_context* ctx, proc_dir_entry* de);
int proc_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);
int proc_notify_change(mnt_idmap* idmap, dentry* d, iattr* attr);
extern kmem_cache* proc_dir_entry_cache;
extern const inode_operations proc_dir_inode_operations;
extern const inode_operations proc_file_inode_operations;
extern const inode_operations proc_link_inode_operations;
extern const file_operations proc_dir_operations;
extern const dentry_operations proc_misc_dentry_ops;
extern const dentry_operations proc_net_dentry_ops;

// ---- Inodes and the counted calls (inode.cpp) ---------------------------------------
// Builds an inode for the entry; consumes one refcnt reference of the caller
// (also on failure, which gives null).
inode* proc_get_inode(superblock* sb, proc_dir_entry* de);
// Waits for running calls to leave and closes every still-open file; the
// entry is already unlinked.
void proc_entry_rundown(proc_dir_entry* de);
// Invalidates the dentries of every inode on the list, taking each off it.
void proc_invalidate_siblings_dcache(hlist_head* inodes, spinlock_t* lock);
extern const superblock_operations proc_sops;
extern const file_operations proc_iter_file_ops;
extern const file_operations proc_reg_file_ops;
// The ioctl wrapper: -ENOTTY when the entry is going or has no proc_ioctl.
long proc_reg_unlocked_ioctl(file* f, unsigned int cmd, unsigned long arg);
// Entering and leaving a counted call: false when the entry is being removed.
bool use_pde(proc_dir_entry* de);
void unuse_pde(proc_dir_entry* de);

// ---- The mount and the root (root.cpp, self.cpp) -------------------------------------
// The decimal number a name denotes, or ~0u when it is not one.
unsigned name_to_int(const char* name, unsigned len);
// The visibility rule of process directories; threshold 1 for access, 2 for
// listing.
bool has_pid_permissions(proc_fs_info* fs_info, task_struct* task, int threshold);
// The option text of /proc/mounts lines.
int proc_show_options(seq_file* m, dentry* root);
int proc_setup_self(superblock* sb);
int proc_setup_thread_self(superblock* sb);
void proc_self_init();
void proc_thread_self_init();
extern unsigned int self_inum;
extern unsigned int thread_self_inum;
dentry* proc_pid_lookup(dentry* d, unsigned int flags);
int proc_pid_readdir(file* f, dir_context* ctx);
extern const inode_operations proc_root_inode_operations;
extern const file_operations proc_root_operations;

ORVEK_C_END

using instantiate_t = dentry* (*)(dentry* d, task_struct* task, const void* ptr);

// One row of a per-process directory table.
struct pid_entry {
    const char* name;
    unsigned int len;
    umode_t mode;
    const inode_operations* iop;  // null: the defaults
    const file_operations* fop;
    proc_op op;  // a link row's resolver, a single-show row's show function
};

inline pid* proc_pid(const inode* ino) { return PROC_I(ino)->pid; }

ORVEK_C_BEGIN
// ---- Per-process directories (base.cpp) ---------------------------------------------
// The task of a per-process inode with a reference, or null once it is gone.
task_struct* get_proc_task(const inode* ino);
// The directory of a process: a dentry, null when spliced, or an error.
dentry* proc_pid_instantiate(dentry* d, task_struct* task, const void* ptr);
// Emits one listing entry, made through the dentry cache; whether it fitted.
bool proc_fill_cache(file* f, dir_context* ctx, const char* name, unsigned len, instantiate_t instantiate,
                     task_struct* task, const void* ptr);
void proc_pid_evict_inode(proc_inode* ei);
// A per-process inode of the task with the given mode, owned by the
// task's effective ids (root for a task that is not dumpable), or null.
inode* proc_pid_make_inode(superblock* sb, task_struct* task, umode_t mode);
// The owner of a per-process inode of the given mode.
void task_dump_owner(task_struct* task, umode_t mode, kuid_t* ruid, kgid_t* rgid);
void pid_update_inode(task_struct* task, inode* ino);
// "." and ".." at positions 0 and 1; false when the buffer is full.
bool proc_dir_emit_dots(file* f, dir_context* ctx);
int pid_revalidate(dentry* d, unsigned int flags);
int pid_delete_dentry(const dentry* d);
int pid_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);
// A mode change is refused with -EPERM; other changes are applied.
int proc_nochmod_setattr(mnt_idmap* idmap, dentry* d, iattr* attr);
const char* proc_pid_get_link(dentry* d, inode* ino, delayed_call* done);
int proc_pid_readlink(dentry* d, char __user* buffer, int buflen);
// Link counts of the process and thread directories, from their tables.
void set_proc_pid_nlink();
extern const dentry_operations pid_dentry_operations;
// llseek, read and release of every single-show row.
extern const file_operations proc_single_file_operations;

// ---- Reports (array.cpp) -------------------------------------------------------------
int proc_pid_status(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_tgid_stat(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_tid_stat(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_pid_statm(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_pid_limits(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_pid_personality(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_pid_syscall(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_pid_wchan(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_oom_score(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
// The task's name into m; with escape, newline and backslash escaped.
void proc_task_name(seq_file* m, task_struct* p, bool escape);

// ---- Descriptor directories (fd.cpp) ------------------------------------------------
int proc_fd_permission(mnt_idmap* idmap, inode* ino, int mask);
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fd_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_fdinfo_operations;

// ---- Mapped-file links and namespace links (base_map_files.cpp, namespaces.cpp) ----
extern const inode_operations proc_map_files_inode_operations;
extern const file_operations proc_map_files_operations;
extern const inode_operations proc_ns_dir_inode_operations;
extern const file_operations proc_ns_dir_operations;

// ---- Tunable files (base_tunables.cpp) -----------------------------------------------
extern const file_operations proc_pid_set_comm_operations;
extern const inode_operations proc_tid_comm_inode_operations;
extern const file_operations proc_oom_adj_operations;
extern const file_operations proc_oom_score_adj_operations;
extern const file_operations proc_coredump_filter_operations;
extern const file_operations proc_pid_set_timerslack_ns_operations;
extern const file_operations proc_uid_map_operations;
extern const file_operations proc_gid_map_operations;
extern const file_operations proc_projid_map_operations;
extern const file_operations proc_setgroups_operations;

// ---- Memory views (base_mem.cpp, task_mmu.cpp) -------------------------------------
// The write-force policy of "mem" (boot option proc_mem.force_override).
enum : int { PROC_MEM_FORCE_ALWAYS = 0, PROC_MEM_FORCE_PTRACE = 1, PROC_MEM_FORCE_NEVER = 2 };
extern int proc_mem_force_override;
// The boot option's handler: 0, or -EINVAL without a value.
int early_proc_mem_force_override(char* buf);
// The address space of the inode's task after the access check of mode,
// with a structure reference; null for a task without one; an error pointer.
mm_struct* proc_mem_open(inode* ino, unsigned int mode);
extern const file_operations proc_mem_operations;
extern const file_operations proc_environ_operations;
extern const file_operations proc_auxv_operations;
extern const file_operations proc_pid_cmdline_ops;
extern const file_operations proc_pid_maps_operations;

// ---- Mount tables and the network view (fs/proc_namespace.cpp, proc_net.cpp) ------
extern const file_operations proc_mounts_operations;
extern const file_operations proc_mountinfo_operations;
extern const file_operations proc_mountstats_operations;
extern const inode_operations proc_net_inode_operations;
extern const file_operations proc_net_operations;
// The boot steps making /proc/kmsg and the system-wide files.
int proc_kmsg_init();
int proc_cmdline_init();
int proc_cpuinfo_init();
int proc_devices_init();
int proc_interrupts_init();
int proc_loadavg_init();
int proc_meminfo_init();
int proc_stat_init();
int proc_uptime_init();
int proc_version_init();
int proc_softirqs_init();
// Idle time of the CPU in nanoseconds, from its CPU-time record.
u64 get_idle_time(int cpu);
// The network namespace of a per-process inode's task with a reference, or
// null when the task is gone or its namespace is dying.
struct net* get_proc_task_net(const inode* dir);

// ---- /proc/sys (proc_sysctl.cpp) ----------------------------------------------------
int proc_sys_init();
void proc_sys_evict_inode(inode* ino, ctl_table_header* head);
ORVEK_C_END

}  // namespace orvek
