// A small file system for tests of superblocks, mounts and the path walk
// (the unit tests and the path-walk fuzz target), on the simulated board
// booted to its workqueues. Each instance keeps its tree as a model of
// nodes; the directory lookup reads the model, so names not yet in the
// dentry cache take the slow path.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <orvek/completion.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_struct.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/rculist.h>
#include <orvek/task_work.h>

#include "mount.h"

namespace walkfs {

// The mode constants by their plain names: the kernel's, or where a unit
// test has the host C library's macros of the same values, those.
using namespace orvek;

struct node {
    orvek::umode_t mode = S_IFDIR | 0755;
    orvek::kuid_t uid = 0;
    orvek::kgid_t gid = 0;
    std::string target;  // of a link
    std::map<std::string, std::unique_ptr<node>> children;
    unsigned long ino = 0;
};

struct instance {
    node root;
    unsigned long next_ino = 1;
    int kills = 0;
};

inline orvek::dentry* walkfs_lookup(orvek::inode* dir, orvek::dentry* d, unsigned);
inline const char* walkfs_get_link(orvek::dentry*, orvek::inode* ino, orvek::delayed_call*)
{
    return static_cast<node*>(ino->i_private)->target.c_str();
}

inline const orvek::inode_operations dir_iops = {.lookup = walkfs_lookup};
inline const orvek::inode_operations link_iops = {.get_link = walkfs_get_link};
inline const orvek::inode_operations file_iops = {};

// Whether new link inodes carry their body in i_link (else get_link runs).
inline bool cache_link_bodies = true;

inline orvek::inode* make_inode(orvek::superblock* sb, node* n)
{
    orvek::inode* ino = orvek::new_inode(sb);
    if (!ino)
        return nullptr;
    ino->i_mode = n->mode;
    ino->i_uid = n->uid;
    ino->i_gid = n->gid;
    ino->i_ino = n->ino;
    ino->i_private = n;
    if (S_ISDIR(n->mode))
        ino->i_op = &dir_iops;
    else if (S_ISLNK(n->mode)) {
        ino->i_op = &link_iops;
        if (cache_link_bodies)
            ino->i_link = const_cast<char*>(n->target.c_str());
    } else
        ino->i_op = &file_iops;
    return ino;
}

inline orvek::dentry* walkfs_lookup(orvek::inode* dir, orvek::dentry* d, unsigned)
{
    auto* parent = static_cast<node*>(dir->i_private);
    std::string name(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    auto it = parent->children.find(name);
    orvek::inode* ino = nullptr;
    if (it != parent->children.end())
        ino = make_inode(dir->i_sb, it->second.get());
    return orvek::d_splice_alias(ino, d);
}

inline void walkfs_kill_sb(orvek::superblock* sb)
{
    static_cast<instance*>(sb->s_fs_info)->kills++;
    orvek::kill_anon_super(sb);
}

inline int walkfs_get_tree(orvek::fs_context* fc)
{
    orvek::superblock* sb = orvek::sget_fc(fc, nullptr, orvek::set_anon_super_fc);
    if (orvek::IS_ERR(sb))
        return int(orvek::PTR_ERR(sb));
    auto* inst = static_cast<instance*>(sb->s_fs_info);
    orvek::inode* root = make_inode(sb, &inst->root);
    sb->s_root = orvek::d_make_root(root);
    if (!sb->s_root) {
        orvek::deactivate_locked_super(sb);
        return -12;
    }
    sb->s_flags |= orvek::SB_ACTIVE;
    fc->root = orvek::dget(sb->s_root);
    return 0;
}

inline const orvek::fs_context_operations walkfs_ctx_ops = {.get_tree = walkfs_get_tree};

inline orvek::fs_type walkfs_type = {.name = "walkfs", .kill_sb = walkfs_kill_sb};

// A new instance mounted (detached): the mount holds its root.
inline orvek::vfsmount* mount_instance(instance* inst, unsigned sb_flags = 0)
{
    orvek::fs_context fc{};
    fc.ops = &walkfs_ctx_ops;
    fc.fs_type = &walkfs_type;
    fc.user_ns = &orvek::init_user_ns;
    fc.s_fs_info = inst;
    fc.sb_flags = sb_flags;
    fc.log.prefix = "walkfs";
    orvek::vfsmount* m = orvek::fc_mount(&fc);
    // The context's own references go as freeing the context drops them.
    if (fc.root) {
        orvek::superblock* sb = fc.root->d_sb;
        orvek::dput(fc.root);
        orvek::deactivate_super(sb);
    }
    return m;
}

// Adds a node under a directory of the model.
inline node* add(instance* inst, node* dir, const std::string& name, orvek::umode_t mode, const std::string& target = "")
{
    auto n = std::make_unique<node>();
    n->mode = mode;
    n->target = target;
    n->ino = ++inst->next_ino;
    node* p = n.get();
    dir->children[name] = std::move(n);
    return p;
}

// Attaches child on the dentry of parent, as mounting will: the tree takes
// over the caller's reference of child.
inline bool attach_mount(orvek::vfsmount* parent, orvek::dentry* d, orvek::vfsmount* child)
{
    orvek::mountpoint* mp = orvek::get_mountpoint(d);
    if (orvek::IS_ERR(mp))
        return false;
    orvek::mount* m = orvek::real_mount(child);
    orvek::mount* p = orvek::real_mount(parent);
    orvek::lock_mount_hash();
    m->mnt_mountpoint = mp->m_dentry;
    m->mnt_parent = p;
    m->mnt_mp = mp;
    orvek::hlist_add_head(&m->mnt_mp_list, &mp->m_list);
    orvek::hlist_add_head_rcu(&m->mnt_hash, orvek::m_hash(parent, mp->m_dentry));
    orvek::list_add_tail(&m->mnt_child, &p->mnt_mounts);
    orvek::unlock_mount_hash();
    return true;
}

// Undoes attach and hands the tree's reference back to the caller.
inline void detach(orvek::vfsmount* child)
{
    LIST_HEAD(list);
    orvek::lock_mount_hash();
    orvek::mountpoint* mp = orvek::unhash_mnt(orvek::real_mount(child));
    orvek::__put_mountpoint(mp, &list);
    orvek::unlock_mount_hash();
    orvek::shrink_dentry_list(&list);
}

// Lets deferred clean-up run: task work of this task, grace periods and the
// delayed work of the mounts and superblocks.
inline void settle()
{
    orvek::task_work_run();
    for (int i = 0; i < 4; ++i) {
        orvek::schedule_timeout_uninterruptible(2);
        orvek::synchronize_rcu();
    }
}

}  // namespace walkfs
