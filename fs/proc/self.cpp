// "self" and "thread-self": links in every mount's root that resolve to the
// caller's own process directory, as numbered in the mount's namespace.
#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/libfs.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>

#include "internal.h"

namespace orvek {

constinit unsigned int self_inum = 0;
constinit unsigned int thread_self_inum = 0;

namespace {

// Built in a fresh buffer that the walk frees; during an RCU walk (no
// dentry) the buffer is taken without sleeping and a failure retries the
// walk with references.
char* link_buffer(dentry* d, size_t size)
{
    return static_cast<char*>(kmalloc(size, d ? GFP_KERNEL : GFP_ATOMIC));
}

const char* proc_self_get_link(dentry* d, inode* ino, delayed_call* done)
{
    pid_namespace* ns = proc_sb_info(ino->i_sb)->pid_ns;
    int tgid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns);
    if (!tgid)
        return ERR_PTR<const char>(-ENOENT);
    char* name = link_buffer(d, 11);
    if (!name)
        return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
    snprintf(name, 11, "%u", unsigned(tgid));
    set_delayed_call(done, kfree_link, name);
    return name;
}

const char* proc_thread_self_get_link(dentry* d, inode* ino, delayed_call* done)
{
    pid_namespace* ns = proc_sb_info(ino->i_sb)->pid_ns;
    int tgid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns);
    int pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
    if (!pid)
        return ERR_PTR<const char>(-ENOENT);
    char* name = link_buffer(d, 27);
    if (!name)
        return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
    snprintf(name, 27, "%u/task/%u", unsigned(tgid), unsigned(pid));
    set_delayed_call(done, kfree_link, name);
    return name;
}

const inode_operations proc_self_inode_operations = {
    .get_link = proc_self_get_link,
};

const inode_operations proc_thread_self_inode_operations = {
    .get_link = proc_thread_self_get_link,
};

// One link in the root of a new mount: its dentry, or an error pointer.
dentry* proc_setup_link(superblock* s, const char* name, unsigned int ino_nr, const inode_operations* ops)
{
    inode* root_inode = d_inode(s->s_root);
    inode_lock(root_inode);
    dentry* link = d_alloc_name(s->s_root, name);
    if (link) {
        inode* ino = new_inode(s);
        if (ino) {
            ino->i_ino = ino_nr;
            simple_inode_init_ts(ino);
            ino->i_mode = S_IFLNK | 0777;
            ino->i_uid = GLOBAL_ROOT_UID;
            ino->i_gid = GLOBAL_ROOT_GID;
            ino->i_op = ops;
            d_add(link, ino);
        } else {
            dput(link);
            link = ERR_PTR<dentry>(-ENOMEM);
        }
    } else {
        link = ERR_PTR<dentry>(-ENOMEM);
    }
    inode_unlock(root_inode);
    return link;
}

}  // namespace

int proc_setup_self(superblock* s)
{
    dentry* self = proc_setup_link(s, "self", self_inum, &proc_self_inode_operations);
    if (IS_ERR(self)) {
        pr_err("proc_fill_super: can't allocate /proc/self\n");
        return int(PTR_ERR(self));
    }
    proc_sb_info(s)->proc_self = self;
    return 0;
}

int proc_setup_thread_self(superblock* s)
{
    dentry* thread_self = proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations);
    if (IS_ERR(thread_self)) {
        pr_err("proc_fill_super: can't allocate /proc/thread-self\n");
        return int(PTR_ERR(thread_self));
    }
    proc_sb_info(s)->proc_thread_self = thread_self;
    return 0;
}

void proc_self_init() { proc_alloc_inum(&self_inum); }

void proc_thread_self_init() { proc_alloc_inum(&thread_self_inum); }

}  // namespace orvek
