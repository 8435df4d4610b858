// The "proc" file system: its mount options, the per-mount record, the
// root directory that joins the registered entries with one directory per
// process, and the boot-time construction of /proc.
//
// Every mount is a superblock of its own, bound to the pid namespace of the
// task that made it; the entry tree is the same in every mount.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/kstat.h>
#include <orvek/kstrtox.h>
#include <orvek/libfs.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>

#include "../internal.h"
#include "internal.h"

namespace orvek {

namespace {

// Mount options travel in two stages: the parser collects them in a proc_fs_context, and
// proc_apply_options copies those given into the superblock's proc_fs_info, both when it is filled
// and when it is reconfigured. Lookup and listing read that record on each call, so a changed
// hidepid governs a mounted tree from then on. A name in the root is tried as a process number
// first and as a registered entry second, whereas a listing gives the registered entries first,
// then the two links and the processes. proc_root_init builds the common tree and registers the
// file system as its last step.
constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
// No set-id, no execution, no directory access-time updates.
constexpr unsigned long PROC_SB_FLAGS = 0x80a;
// Nothing may be stacked on top.
constexpr int FILESYSTEM_MAX_STACK_DEPTH = 2;
// "self" is at FIRST_PROCESS_ENTRY, "thread-self" after it, then the tgids.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr unsigned DT_LNK = 10;

// The values are both the codes fs_parse returns and bit numbers in proc_fs_context::mask, so they
// must stay below 32.
enum proc_param { Opt_gid, Opt_hidepid, Opt_subset };

// One mount request.
struct proc_fs_context {
    pid_namespace* pid_ns;  // one reference
    // Tells an explicit zero from an option not given: gid=0 sets its bit and overwrites the
    // group, while a request without gid leaves the old group alone.
    unsigned int mask;      // 1 << proc_param of every option given
    int hidepid;
    u32 gid;
    int pid_only;
};

const fs_parameter_spec proc_fs_parameters[] = {
    {"gid", fs_param_is_u32, Opt_gid, 0, reinterpret_cast<const void*>(uintptr_t(10))},
    {"hidepid", fs_param_is_string, Opt_hidepid, 0, nullptr},
    // An empty list is a request too: it lifts the restriction.
    {"subset", fs_param_is_string, Opt_subset, fs_param_can_be_empty, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

proc_fs_context* fc_context(fs_context* fc) { return static_cast<proc_fs_context*>(fc->fs_private); }

bool valid_hidepid(unsigned value)
{
    return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
           value == HIDEPID_NOT_PTRACEABLE;
}

// Takes the value as a number or as a word. A refused value leaves the context as it was.
int proc_parse_hidepid_param(fs_context* fc, fs_parameter* param)
{
    proc_fs_context* ctx = fc_context(fc);
    if (param->type != fs_value_is_string) {
        errorf(fc, "proc: unexpected type of hidepid value\n");
        return -EINVAL;
    }
    unsigned base;
    // Base 0 lets the prefix choose the radix, so 0x2 and 2 read alike. Text that is no number
    // fails here and goes on to the word comparison.
    if (!kstrtouint(param->string, 0, &base)) {
        if (!valid_hidepid(base))
            goto bad;
        ctx->hidepid = int(base);
        return 0;
    }
    if (!strcmp(param->string, "off"))
        ctx->hidepid = HIDEPID_OFF;
    else if (!strcmp(param->string, "noaccess"))
        ctx->hidepid = HIDEPID_NO_ACCESS;
    else if (!strcmp(param->string, "invisible"))
        ctx->hidepid = HIDEPID_INVISIBLE;
    else if (!strcmp(param->string, "ptraceable"))
        ctx->hidepid = HIDEPID_NOT_PTRACEABLE;
    else
        goto bad;
    return 0;
bad:
    errorf(fc, "proc: unknown value of hidepid - %s\n", param->string);
    return -EINVAL;
}

// Works on a local flag and stores it only after the whole list has passed, so a bad item changes
// nothing.
int proc_parse_subset_param(fs_context* fc, const char* value)
{
    proc_fs_context* ctx = fc_context(fc);
    int pid_only = 0;
    for (const char* item = value; *item;) {
        const char* comma = strchr(item, ',');
        size_t len = comma ? size_t(comma - item) : strlen(item);
        // The length is compared first, so neither "pi" nor "pids" passes for "pid".
        if (len == 3 && !memcmp(item, "pid", 3)) {
            pid_only = 1;
        } else if (len) {
            errorf(fc, "proc: unsupported subset option - %.*s\n", int(len), item);
            return -EINVAL;
        }
        // Steps over the item and its comma, if any. In "pid,,pid" the items are 3, 0 and 3 long,
        // so the steps are 4, 1 and 3 and the loop ends on the terminator.
        item += len + (comma ? 1 : 0);
    }
    ctx->pid_only = pid_only;
    return 0;
}

int proc_parse_param(fs_context* fc, fs_parameter* param)
{
    proc_fs_context* ctx = fc_context(fc);
    fs_parse_result result;
    int opt = fs_parse(fc, proc_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_gid: ctx->gid = result.uint_32; break;
    case Opt_hidepid:
        if (proc_parse_hidepid_param(fc, param))
            return -EINVAL;
        break;
    case Opt_subset:
        if (proc_parse_subset_param(fc, param->string) < 0)
            return -EINVAL;
        break;
    default: return -EINVAL;
    }
    // Reached only once the value is accepted, so a refused option never gets its bit. With gid
    // and subset given the mask is 1 | 4 = 5.
    ctx->mask |= 1u << opt;
    return 0;
}

// Options not given keep their current value.
void proc_apply_options(proc_fs_info* fs_info, fs_context* fc, user_namespace* user_ns)
{
    proc_fs_context* ctx = fc_context(fc);
    // The number is mapped through the user namespace passed in, which both callers take from the
    // current task, so it means the group as the mounting or reconfiguring task sees it.
    if (ctx->mask & (1u << Opt_gid))
        fs_info->pid_gid = make_kgid(user_ns, ctx->gid);
    if (ctx->mask & (1u << Opt_hidepid))
        fs_info->hide_pid = ctx->hidepid;
    if (ctx->mask & (1u << Opt_subset))
        fs_info->pid_only = ctx->pid_only;
}

int proc_fill_super(superblock* s, fs_context* fc)
{
    proc_fs_context* ctx = fc_context(fc);
    auto* fs_info = static_cast<proc_fs_info*>(kzalloc(sizeof(proc_fs_info), GFP_KERNEL));
    if (!fs_info)
        return -ENOMEM;
    // The superblock needs a reference of its own, because the context drops the one it holds when
    // it is freed.
    fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
    proc_apply_options(fs_info, fc, current_user_ns());
    // From here on proc_kill_sb finds the record and releases it with its namespace reference, so
    // the error returns below free nothing themselves.
    s->s_fs_info = fs_info;
    s->s_flags |= PROC_SB_FLAGS;
    s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_sops;
    s->s_time_gran = 1;
    s->s_stack_depth = FILESYSTEM_MAX_STACK_DEPTH;

    pde_get(&proc_root);
    inode* root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    // Both setup calls hang their link under s_root and store the dentry in the record, so s_root
    // and s_fs_info must be set by now.
    int ret = proc_setup_self(s);
    if (ret)
        return ret;
    return proc_setup_thread_self(s);
}

int proc_get_tree(fs_context* fc) { return get_tree_nodev(fc, proc_fill_super); }

// Changes the live record in place. The pid namespace stays the one chosen at mount time,
// whichever task reconfigures.
int proc_reconfigure(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    sync_filesystem(sb);
    proc_apply_options(proc_sb_info(sb), fc, current_user_ns());
    return 0;
}

void proc_fs_context_free(fs_context* fc)
{
    proc_fs_context* ctx = fc_context(fc);
    if (!ctx)
        return;
    put_pid_ns(ctx->pid_ns);
    kfree(ctx);
}

const fs_context_operations proc_fs_context_ops = {
    .free = proc_fs_context_free,
    .parse_param = proc_parse_param,
    .get_tree = proc_get_tree,
    .reconfigure = proc_reconfigure,
};

int proc_init_fs_context(fs_context* fc)
{
    auto* ctx = static_cast<proc_fs_context*>(kzalloc(sizeof(proc_fs_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->pid_ns = get_pid_ns(task_active_pid_ns(current));
    // The mount belongs to the user namespace that owns the pid namespace.
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(ctx->pid_ns->user_ns);
    fc->fs_private = ctx;
    fc->ops = &proc_fs_context_ops;
    return 0;
}

void proc_kill_sb(superblock* sb)
{
    proc_fs_info* fs_info = proc_sb_info(sb);
    if (!fs_info) {
        kill_anon_super(sb);
        return;
    }
    // The record pins the two link dentries, so they are let go before the tree is torn down. They
    // are null if filling failed before they were made, which dput accepts.
    dput(fs_info->proc_self);
    dput(fs_info->proc_thread_self);
    kill_anon_super(sb);
    // The namespace and the record go last, since code that runs while the superblock shuts down
    // can still reach them through s_fs_info.
    put_pid_ns(fs_info->pid_ns);
    kfree(fs_info);
}

fs_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | FS_DISALLOW_NOTIFY_PERM,
    .init_fs_context = proc_init_fs_context,
    .parameters = proc_fs_parameters,
    .kill_sb = proc_kill_sb,
};

// Gives the same words that proc_parse_hidepid_param accepts, so a shown option can be passed back
// to a mount.
const char* hidepid2str(int v)
{
    switch (v) {
    case HIDEPID_OFF: return "off";
    case HIDEPID_NO_ACCESS: return "noaccess";
    case HIDEPID_INVISIBLE: return "invisible";
    case HIDEPID_NOT_PTRACEABLE: return "ptraceable";
    default: break;
    }
    WARN_ONCE(1, "bad hide_pid value: %d\n", v);
    return "unknown";
}

// ---- The root directory -----------------------------------------------------------

dentry* proc_root_lookup(inode* dir, dentry* d, unsigned int flags)
{
    // Null means the name was settled as a process. Any other result is dropped and the registered
    // entries decide: "stat" fails as a number and is then found by proc_lookup.
    if (!proc_pid_lookup(d, flags))
        return nullptr;
    return proc_lookup(dir, d, flags);
}

int proc_root_readdir(file* f, dir_context* ctx)
{
    // Positions below FIRST_PROCESS_ENTRY belong to the registered entries. A result of zero or
    // less ends this call with the position where proc_readdir left it; a positive one moves on to
    // the processes.
    if (ctx->pos < FIRST_PROCESS_ENTRY) {
        int error = proc_readdir(f, ctx);
        if (error <= 0)
            return error;
        ctx->pos = FIRST_PROCESS_ENTRY;
    }
    return proc_pid_readdir(f, ctx);
}

int proc_root_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(p->dentry), stat);
    // Process directories count as subdirectories but are not in the entry's own count. With nlink
    // 10 and 40 processes the result is 50. It must follow generic_fillattr, which fills in the
    // inode's count.
    stat->nlink = proc_root.nlink + unsigned(nr_processes());
    return 0;
}

// One step of the process walk. A null task means no process is left; otherwise the holder owns a
// reference to it.
struct tgid_iter {
    unsigned int tgid;
    task_struct* task;
};

// The thread-group leader with the lowest number at or above iter.tgid, with
// a reference; the previous one's reference is dropped.
tgid_iter next_tgid(pid_namespace* ns, tgid_iter iter)
{
    if (iter.task)
        put_task_struct(iter.task);
    rcu_read_guard rcu;
    for (;;) {
        iter.task = nullptr;
        pid* p = find_ge_pid(int(iter.tgid), ns);
        if (!p)
            break;
        // The number found can be above the one asked for: with 5 and 9 in use, asking for 6 sets
        // tgid to 9.
        iter.tgid = unsigned(pid_nr_ns(p, ns));
        iter.task = pid_task(p, PIDTYPE_TGID);
        // A number that leads no thread group yields null here and the search goes on from the
        // next one. The reference must be taken inside the RCU section, which is all that keeps
        // the task in place until then.
        if (iter.task) {
            get_task_struct(iter.task);
            break;
        }
        iter.tgid += 1;
    }
    return iter;
}

}  // namespace

// Initialized at compile time, so it is usable before any start-up code has run. It is its own
// parent, so a climb through the parents stops making progress here, and its name points into its
// own short_name.
constinit proc_dir_entry proc_root = {
    .in_use = {0},
    .refcnt = REFCOUNT_INIT(1),
    .openers = LIST_HEAD_INIT(proc_root.openers),
    .unload_lock = {},
    .inode_ops = &proc_root_inode_operations,
    .dir_ops = &proc_root_operations,
    .state_size = 0,
    .ino = 1,
    .nlink = 2,
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .size = 0,
    .parent = &proc_root,
    .children = {},
    .sibling_node = {},
    .name = proc_root.short_name,
    .mode = S_IFDIR | 0555,
    .flags = 0,
    .namelen = 5,
    .short_name = "/proc",
};

const inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

const file_operations proc_root_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_readdir,
};

// Returns the number a name spells, or ~0u if it is not plain decimal. Leading zeros are refused
// so that a process has one name only: "7" is accepted, "07" is not, and "0" gives 0.
unsigned name_to_int(const char* name, unsigned len)
{
    if (len == 0 || (len > 1 && name[0] == '0'))
        return ~0u;
    unsigned n = 0;
    while (len-- > 0) {
        // A character below '0' wraps to a huge value, so one comparison covers both sides: '/'
        // becomes ~0u and 'a' becomes 49.
        unsigned c = unsigned(*name++ - '0');
        if (c > 9)
            return ~0u;
        // With 32-bit unsigned the limit is 429496728. Stopping there keeps the next result at
        // 4294967279 or less, which neither overflows nor collides with ~0u.
        if (n >= (~0u - 9) / 10)
            return ~0u;
        n = n * 10 + c;
    }
    return n;
}

pid_namespace* proc_pid_ns(const superblock* sb) { return proc_sb_info(sb)->pid_ns; }

// The threshold is the lowest setting that restricts what the caller wants to do. The listing
// passes HIDEPID_INVISIBLE, so a lower setting leaves it complete. From the threshold up, group
// membership or ptrace access is needed.
bool has_pid_permissions(proc_fs_info* fs_info, task_struct* task, int threshold)
{
    // The group exemption does not count for "ptraceable".
    if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
        return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
    if (fs_info->hide_pid < threshold)
        return true;
    if (in_group_p(fs_info->pid_gid))
        return true;
    return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

int proc_show_options(seq_file* seq, dentry* root)
{
    proc_fs_info* fs_info = proc_sb_info(root->d_sb);
    // The group is printed as the initial user namespace numbers it, not as the reader's does.
    if (fs_info->pid_gid != GLOBAL_ROOT_GID)
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, fs_info->pid_gid));
    if (fs_info->hide_pid != HIDEPID_OFF)
        seq_printf(seq, ",hidepid=%s", hidepid2str(fs_info->hide_pid));
    if (fs_info->pid_only)
        seq_printf(seq, ",subset=pid");
    return 0;
}

dentry* proc_pid_lookup(dentry* d, unsigned int)
{
    dentry* result = ERR_PTR<dentry>(-ENOENT);
    unsigned tgid = name_to_int(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    // The search takes an int, so larger numbers are refused before the cast; 3000000000 would
    // turn negative.
    if (tgid == ~0u || tgid > unsigned(INT_MAX))
        return result;
    proc_fs_info* fs_info = proc_sb_info(d->d_sb);
    rcu_read_lock();
    task_struct* task = find_task_by_pid_ns(int(tgid), fs_info->pid_ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return result;
    // Only "ptraceable" is enforced at this point. Under the other settings the directory is
    // instantiated by number even where proc_pid_readdir leaves the process out.
    if (fs_info->hide_pid != HIDEPID_NOT_PTRACEABLE || has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS))
        result = proc_pid_instantiate(d, task, nullptr);
    put_task_struct(task);
    return result;
}

int proc_pid_readdir(file* f, dir_context* ctx)
{
    proc_fs_info* fs_info = proc_sb_info(file_inode(f)->i_sb);
    pid_namespace* ns = fs_info->pid_ns;
    loff_t pos = ctx->pos;
    if (pos >= PROC_NUMBUF_END)
        return 0;
    if (pos == FIRST_PROCESS_ENTRY) {
        // The position moves only after the entry is accepted. When the caller's buffer is full,
        // the next call offers the same entry again.
        if (!ctx->actor(ctx, "self", 4, pos, d_inode(fs_info->proc_self)->i_ino, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    if (pos == FIRST_PROCESS_ENTRY + 1) {
        if (!ctx->actor(ctx, "thread-self", 11, pos, d_inode(fs_info->proc_thread_self)->i_ino, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    // The walk resumes by number, so nothing of it survives between calls.
    tgid_iter iter = {unsigned(pos - TGID_OFFSET), nullptr};
    // next_tgid drops the reference of the task just handled, so skipping a process needs no put;
    // only the early return has to drop it.
    for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
        cond_resched();
        if (!has_pid_permissions(fs_info, iter.task, HIDEPID_INVISIBLE))
            continue;
        char name[11];
        int len = snprintf(name, sizeof(name), "%u", iter.tgid);
        // Set before the entry is offered, so a refusal resumes at this process. For number 300 it
        // is 300 + TGID_OFFSET, and the next call subtracts the offset and searches from 300
        // again.
        ctx->pos = loff_t(iter.tgid) + TGID_OFFSET;
        if (!proc_fill_cache(f, ctx, name, unsigned(len), proc_pid_instantiate, iter.task, nullptr)) {
            put_task_struct(iter.task);
            return 0;
        }
    }
    ctx->pos = PROC_NUMBUF_END;
    return 0;
}

void proc_root_init()
{
    proc_init_kmemcache();
    set_proc_pid_nlink();
    proc_self_init();
    proc_thread_self_init();
    // The target is relative and passes through "self", so each reader reaches the mount table of
    // its own process.
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_net_init();
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    // Lies inside "fs", which must therefore exist already.
    proc_create_mount_point("fs/nfsd");
    proc_mkdir("bus", nullptr);
    proc_sys_init();
    // Has to be last: a mount is possible as soon as the type is registered, and filling one uses
    // the link inode numbers set above.
    register_filesystem(&proc_fs_type);
}

}  // namespace orvek
