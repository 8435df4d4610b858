// /proc/net and /proc/<pid>/net: each network namespace has a detached tree
// of entries that the network code of that namespace fills; a process sees
// its own namespace's tree. Also /proc/kmsg, the reader of the kernel log.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/syslog.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

namespace {

// The namespace a file of a tree belongs to: the data of its parent, the
// tree's root or a directory made with the namespace as data.
struct net* pde_net(proc_dir_entry* de) { return static_cast<struct net*>(de->parent->data); }

// An open file holds a use reference on its namespace; a dying one is not
// opened any more.
struct net* get_proc_net(proc_dir_entry* de)
{
    // Read through the parent, so the entry's own data stays free for whatever its creator passed.
    struct net* net = pde_net(de);
    return get_net_unless_dead(net) ? net : nullptr;
}

int seq_open_net(inode* ino, file* f)
{
    proc_dir_entry* de = PDE(ino);
    // seq_open_net stores the namespace pointer in the first word of the private state, so every
    // state type must begin with room for it.
    WARN_ON_ONCE(de->state_size < sizeof(void*));
    // Mode bits alone do not decide: without a write handler a write open is refused. The test
    // comes before the reference is taken, so there is nothing to undo.
    if ((f->f_mode & FMODE_WRITE) && !de->write)
        return -EACCES;
    struct net* net = get_proc_net(de);
    if (!net)
        return -ENXIO;
    void** p = static_cast<void**>(__seq_open_private(f, de->seq_ops, int(de->state_size)));
    if (!p) {
        // Release does not run for a failed open, so the reference is given back here.
        put_net(net);
        return -ENOMEM;
    }
    // From here the open file owns the reference, until seq_release_net drops it.
    p[0] = net;
    return 0;
}

int seq_release_net(inode* ino, file* f)
{
    auto* seq = static_cast<seq_file*>(f->private_data);
    // The pointer lives inside the private state that seq_release_private frees, so it has to be
    // read first.
    put_net(*static_cast<struct net**>(seq->private_));
    return seq_release_private(ino, f);
}

int single_open_net(inode* ino, file* f)
{
    proc_dir_entry* de = PDE(ino);
    if ((f->f_mode & FMODE_WRITE) && !de->write)
        return -EACCES;
    struct net* net = get_proc_net(de);
    if (!net)
        return -ENXIO;
    // Here the seq_file's private pointer is the namespace itself, not a state block whose first
    // word points to it.
    int err = single_open(f, de->show, net);
    if (err)
        put_net(net);
    return err;
}

int single_release_net(inode* ino, file* f)
{
    // Fetched before single_release frees the seq_file that holds it.
    auto* net = static_cast<struct net*>(static_cast<seq_file*>(f->private_data)->private_);
    int err = single_release(ino, f);
    put_net(net);
    return err;
}

// Open and release must stay paired within a table, because the two kinds of file keep the
// namespace pointer in different places. The write hook is present for read-only entries too; the
// open hook turns their writers away.
constexpr proc_ops proc_net_seq_ops = {
    .proc_flags = 0,
    .proc_open = seq_open_net,
    .proc_read = seq_read,
    .proc_write = proc_simple_write,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_net,
};

constexpr proc_ops proc_net_single_ops = {
    .proc_flags = 0,
    .proc_open = single_open_net,
    .proc_read = seq_read,
    .proc_write = proc_simple_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release_net,
};

// A new, unregistered entry; *parent becomes the directory it goes in.
proc_dir_entry* create_net_entry(const char* name, umode_t mode, proc_dir_entry** parent, const proc_ops* ops,
                                 void* data)
{
    proc_dir_entry* p = proc_create_reg(name, mode, parent, data);
    if (!p)
        return nullptr;
    // What a name under /proc/<pid>/net refers to depends on the task's current namespace, so
    // these entries carry dentry operations of their own.
    p->dentry_ops = &proc_net_dentry_ops;
    p->proc_ops = ops;
    return p;
}

}  // namespace

// A plain get_net is enough, since the current task's nsproxy already keeps the namespace alive.
// The pointer goes in the first word, as in seq_open_net.
int bpf_iter_init_seq_net(void* priv_data, bpf_iter_aux_info*)
{
    *static_cast<struct net**>(priv_data) = get_net(current->nsproxy->net_ns);
    return 0;
}

void bpf_iter_fini_seq_net(void* priv_data) { put_net(*static_cast<struct net**>(priv_data)); }

proc_dir_entry* proc_create_net_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                     const seq_operations* ops, unsigned int state_size, void* data)
{
    proc_dir_entry* p = create_net_entry(name, mode, &parent, &proc_net_seq_ops, data);
    if (!p)
        return nullptr;
    // Set before proc_register, because a registered entry can be looked up and opened at once.
    p->seq_ops = ops;
    p->state_size = state_size;
    return proc_register(parent, p);
}

proc_dir_entry* proc_create_net_data_write(const char* name, umode_t mode, proc_dir_entry* parent,
                                           const seq_operations* ops, proc_write_t write, unsigned int state_size,
                                           void* data)
{
    proc_dir_entry* p = create_net_entry(name, mode, &parent, &proc_net_seq_ops, data);
    if (!p)
        return nullptr;
    p->seq_ops = ops;
    // A non-null handler here is what makes seq_open_net accept write opens.
    p->write = write;
    p->state_size = state_size;
    return proc_register(parent, p);
}

proc_dir_entry* proc_create_net_single(const char* name, umode_t mode, proc_dir_entry* parent,
                                       int (*show)(seq_file* m, void* v), void* data)
{
    proc_dir_entry* p = create_net_entry(name, mode, &parent, &proc_net_single_ops, data);
    if (!p)
        return nullptr;
    p->show = show;
    return proc_register(parent, p);
}

proc_dir_entry* proc_create_net_single_write(const char* name, umode_t mode, proc_dir_entry* parent,
                                             int (*show)(seq_file* m, void* v), proc_write_t write, void* data)
{
    proc_dir_entry* p = create_net_entry(name, mode, &parent, &proc_net_single_ops, data);
    if (!p)
        return nullptr;
    p->show = show;
    // As in the seq variant, single_open_net checks this field, so it too must be set before
    // registration.
    p->write = write;
    return proc_register(parent, p);
}

int proc_net_ns_init(struct net* net)
{
    auto* netd = static_cast<proc_dir_entry*>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
    if (!netd)
        return -ENOMEM;
    netd->children = rb_root{};
    // The root is built by hand and never linked among the children of proc_root, although its
    // parent field points there; the cleared node marks it as being in no tree.
    RB_CLEAR_NODE(&netd->sibling_node);
    refcount_set(&netd->refcnt, 1);
    INIT_LIST_HEAD(&netd->openers);
    netd->data = net;
    netd->nlink = 2;
    netd->namelen = 3;
    netd->parent = &proc_root;
    netd->name = netd->short_name;
    // Four bytes: the three counted by namelen and the terminator.
    memcpy(netd->name, "net", 4);
    // The owner is root of the namespace's owning user namespace, where
    // that maps.
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    // The global root ids are set beforehand as the fallback for ids that do not map.
    net_ns_get_ownership(net, &uid, &gid);
    netd->uid = uid;
    netd->gid = gid;
    netd->mode = umode_t(S_IFDIR | 0555);
    netd->inode_ops = &proc_dir_inode_operations;
    netd->dir_ops = &proc_dir_operations;
    netd->dentry_ops = &proc_net_dentry_ops;
    // The namespace is passed as data so that files created inside "stat" find it through pde_net,
    // just as files directly under the root do.
    proc_dir_entry* stat = _proc_mkdir("stat", 0555, netd, net, true);
    if (!stat) {
        // Nothing points to the root yet, as net->proc_net is set only after both directories
        // exist, so it can be freed directly.
        pde_free(netd);
        return -EEXIST;
    }
    net->proc_net = netd;
    net->proc_net_stat = stat;
    return 0;
}

void proc_net_ns_exit(struct net* net)
{
    // The child goes before the root that holds it. The root itself was never registered, so it is
    // freed without a removal.
    remove_proc_entry("stat", net->proc_net);
    pde_free(net->proc_net);
    net->proc_net = nullptr;
    net->proc_net_stat = nullptr;
}

proc_dir_entry* proc_net_root(struct net* net) { return net->proc_net; }
proc_dir_entry* proc_net_stat_dir(struct net* net) { return net->proc_net_stat; }

// Returns a referenced namespace that the caller must put, or null if the task is gone, has
// already dropped its nsproxy, or its namespace is dying. RCU keeps the task valid during the
// lookup, so no task reference is needed.
struct net* get_proc_task_net(const inode* dir)
{
    rcu_read_guard rcu;
    task_struct* task = pid_task(proc_pid(dir), PIDTYPE_PID);
    if (!task || !task->nsproxy)
        return nullptr;
    struct net* net = task->nsproxy->net_ns;
    return get_net_unless_dead(net) ? net : nullptr;
}

namespace {

// The namespace reference keeps its tree while the walk below may sleep.
dentry* proc_tgid_net_lookup(inode* dir, dentry* d, unsigned int)
{
    struct net* net = get_proc_task_net(dir);
    if (!net)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* de = proc_lookup_de(dir, d, proc_net_root(net));
    put_net(net);
    return de;
}

int proc_tgid_net_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    generic_fillattr(idmap, request_mask, ino, stat);
    // The link count comes from the tree of the task's namespace, not from the inode. If there is
    // no namespace the generic values stand and the call still succeeds, whereas lookup gives
    // -ENOENT and readdir -EINVAL.
    if (struct net* net = get_proc_task_net(ino)) {
        stat->nlink = proc_net_root(net)->nlink;
        put_net(net);
    }
    return 0;
}

int proc_tgid_net_readdir(file* f, dir_context* ctx)
{
    // The namespace is looked up at each call, not kept from open, so a listing follows a task
    // that changes namespace.
    struct net* net = get_proc_task_net(file_inode(f));
    if (!net)
        return -EINVAL;
    int ret = proc_readdir_de(f, ctx, proc_net_root(net));
    put_net(net);
    return ret;
}

// ---- /proc/kmsg ---------------------------------------------------------------------

int kmsg_open(inode*, file*) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

int kmsg_release(inode*, file*)
{
    (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

ssize_t kmsg_read(file* f, char __user* buf, size_t count, loff_t*)
{
    // With nothing unread the read below would sleep. An error from the size query is non-zero, so
    // it passes this test and the read reports its own result.
    if ((f->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    return do_syslog(SYSLOG_ACTION_READ, buf, int(count), SYSLOG_FROM_PROC);
}

__poll_t kmsg_poll(file* f, poll_table* wait)
{
    // Queued before the check, so a message logged between the two still wakes the poller.
    poll_wait(f, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return EPOLLIN | EPOLLRDNORM;
    return 0;
}

// The permanent flag is given in the table here, and the entry is never removed.
constexpr proc_ops kmsg_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = kmsg_open,
    .proc_read = kmsg_read,
    .proc_lseek = generic_file_llseek,
    .proc_release = kmsg_release,
    .proc_poll = kmsg_poll,
};

}  // namespace

const inode_operations proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = proc_tgid_net_getattr,
};

// Only the listing is specific to the namespace; generic_read_dir makes a plain read of the
// directory fail.
const file_operations proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_net_readdir,
};

namespace {

// Every namespace gets its tree at set-up and loses it at teardown.
constinit pernet_operations proc_net_ns_ops = {
    .list = {nullptr, nullptr},
    .init = proc_net_ns_init,
    .exit = proc_net_ns_exit,
    .size = 0,
};

}  // namespace

void proc_net_init()
{
    // The link is resolved through "self" at each walk, so every process reaches the tree of its
    // own namespace.
    proc_symlink("net", nullptr, "self/net");
    // Registration also runs proc_net_ns_init for namespaces that already exist, not only for
    // later ones.
    WARN_ON(register_pernet_subsys(&proc_net_ns_ops));
}

int proc_kmsg_init()
{
    // Readable by the owner only. The result is not checked, so the initcall succeeds even without
    // the file.
    proc_create("kmsg", 0400, nullptr, &kmsg_proc_ops);
    return 0;
}
fs_initcall(proc_kmsg_init);

}  // namespace orvek
