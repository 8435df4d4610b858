// "rangefs", the test's own file system: ramfs underneath, whose regular
// files can share ranges (a clone copies the bytes after the generic
// preparation; a dedupe shares nothing but answers as if it had), report
// the extents the test gives them, keep both attribute views and have an
// ioctl and an asynchronous-notification slot of their own. Each mount is
// a superblock of its own; the block size of the next one is settable.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fiemap.h>
#include <orvek/fileattr.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mount.h>
#include <orvek/ramfs.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>

#include "ramfs/internal.h"

namespace rangefs {

using namespace orvek;

// One extent the fiemap operation reports.
struct extent {
    u64 logical, physical, length;
    u32 flags;
};

// The stored attributes of a file.
struct attrs {
    u32 flags = 0;
    u32 xflags_extra = 0;  // extended flags without a plain counterpart
    u32 extsize = 0, nextents = 0, projid = 0, cowextsize = 0;
};

// What the test sets and what the operations saw.
struct state {
    unsigned long next_blocksize = PAGE_SIZE;
    std::map<inode*, std::vector<extent>> extents;
    std::map<inode*, attrs> attributes;
    // Remap: how many bytes fewer than prepared a clone reports, and
    // whether it skips the preparation (answering the length as given).
    loff_t clone_short_by = 0;
    bool skip_prep = false;
    bool kill_after_remap = false;  // a fatal signal arrives after each remap
    int remap_calls = 0;
    unsigned last_remap_flags = 0;
    loff_t last_remap_len = -1;
    // Fiemap: the length the preparation left.
    u64 fiemap_len = 0;
    // The file's own slots.
    std::vector<unsigned> ioctl_cmds;
    int fasync_calls = 0;
    int fiemap_calls = 0;
    // Freezing of the next mount: none, through the generic freeze with the
    // file system's freeze_fs, or by the file system's own freeze_super and
    // thaw_super (which record their holders).
    enum { FREEZE_NONE, FREEZE_FS, FREEZE_OWN } next_freeze = FREEZE_NONE;
    int freeze_fs_calls = 0, unfreeze_fs_calls = 0;
    std::vector<int> own_freeze_holders, own_thaw_holders;
};
inline state st;

// The command the file's own ioctl knows, and its answer.
constexpr unsigned OWN_CMD = 0x40047201;
constexpr long OWN_RESULT = 0x55;

inline loff_t remap(file* in, loff_t pos_in, file* out, loff_t pos_out, loff_t len, unsigned flags)
{
    st.remap_calls++;
    st.last_remap_flags = flags;
    if (!st.skip_prep) {
        int err = generic_remap_file_range_prep(in, pos_in, out, pos_out, &len, flags);
        if (err < 0)
            return err;
    }
    st.last_remap_len = len;
    if (st.kill_after_remap) {
        sigaddset(&current->pending.signal, SIGKILL);
        current->ti.flags |= TIF_SIGPENDING;
    }
    if (len == 0 || (flags & REMAP_FILE_DEDUP))
        return len;
    std::vector<char> buf(static_cast<size_t>(len));
    loff_t rpos = pos_in;
    ssize_t got = __kernel_read(in, buf.data(), buf.size(), &rpos);
    if (got < 0)
        return got;
    loff_t wpos = pos_out;
    ssize_t put = __kernel_write(out, buf.data(), size_t(got), &wpos);
    if (put < 0)
        return put;
    return put - st.clone_short_by;
}

inline int fiemap_op(inode* ino, fiemap_extent_info* info, u64 start, u64 len)
{
    st.fiemap_calls++;
    int err = fiemap_prep(ino, info, start, &len, 0);
    if (err)
        return err;
    st.fiemap_len = len;
    const std::vector<extent>& list = st.extents[ino];
    for (size_t i = 0; i < list.size(); ++i) {
        const extent& e = list[i];
        if (e.logical + e.length <= start || e.logical >= start + len)
            continue;
        u32 flags = e.flags | (i + 1 == list.size() ? FIEMAP_EXTENT_LAST : 0);
        int ret = fiemap_fill_next_extent(info, e.logical, e.physical, e.length, flags);
        if (ret < 0)
            return ret;
        if (ret == 1)
            break;
    }
    return 0;
}

inline int fileattr_get(dentry* d, fileattr* fa)
{
    const attrs& a = st.attributes[d_inode(d)];
    fileattr_fill_flags(fa, a.flags);
    fa->fsx_xflags |= a.xflags_extra;
    fa->fsx_extsize = a.extsize;
    fa->fsx_nextents = a.nextents;
    fa->fsx_projid = a.projid;
    fa->fsx_cowextsize = a.cowextsize;
    return 0;
}

inline int fileattr_set(mnt_idmap*, dentry* d, fileattr* fa)
{
    inode* ino = d_inode(d);
    attrs& a = st.attributes[ino];
    a.flags = fa->flags;
    a.xflags_extra = fa->fsx_xflags & ~FS_XFLAG_COMMON;
    a.extsize = fa->fsx_extsize;
    a.projid = fa->fsx_projid;
    a.cowextsize = fa->fsx_cowextsize;
    inode_set_flags(ino, (fa->flags & FS_IMMUTABLE_FL) ? S_IMMUTABLE : 0, S_IMMUTABLE);
    return 0;
}

inline long own_ioctl(file*, unsigned cmd, unsigned long)
{
    st.ioctl_cmds.push_back(cmd);
    return cmd == OWN_CMD ? OWN_RESULT : -ENOIOCTLCMD;
}

// Joins or leaves a list as the list helper does: 1 on a change.
inline int own_fasync(int, file* f, int on)
{
    st.fasync_calls++;
    if (on)
        f->f_flags |= FASYNC;
    else
        f->f_flags &= ~FASYNC;
    return 1;
}

inline const file_operations file_ops = [] {
    file_operations ops = ramfs_file_operations;
    ops.unlocked_ioctl = own_ioctl;
    ops.fasync = own_fasync;
    ops.remap_file_range = remap;
    return ops;
}();

inline const inode_operations file_iops = [] {
    inode_operations ops = ramfs_file_inode_operations;
    ops.fiemap = fiemap_op;
    ops.fileattr_set = fileattr_set;
    ops.fileattr_get = fileattr_get;
    return ops;
}();

// The root directory's operations: ramfs's, with new regular files given
// the tables above.
inline inode_operations dir_iops;
inline int (*ramfs_mknod_op)(mnt_idmap*, inode*, dentry*, umode_t, orvek::dev_t);
inline int (*ramfs_create_op)(mnt_idmap*, inode*, dentry*, umode_t, bool);

inline void adopt(dentry* d)
{
    inode* ino = d_inode(d);
    if (ino && S_ISREG(ino->i_mode)) {
        ino->i_fop = &file_ops;
        ino->i_op = &file_iops;
    }
}
inline int mknod(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, orvek::dev_t dev)
{
    int err = ramfs_mknod_op(idmap, dir, d, mode, dev);
    if (!err)
        adopt(d);
    return err;
}
inline int create(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool excl)
{
    int err = ramfs_create_op(idmap, dir, d, mode, excl);
    if (!err)
        adopt(d);
    return err;
}

inline superblock_operations freeze_fs_sops, own_freeze_sops;

inline int fill_super(superblock* sb, fs_context* fc)
{
    int err = ramfs_fill_super(sb, fc);
    if (err)
        return err;
    sb->s_blocksize = st.next_blocksize;
    if (st.next_freeze == state::FREEZE_FS) {
        freeze_fs_sops = *sb->s_op;
        freeze_fs_sops.freeze_fs = [](superblock*) {
            st.freeze_fs_calls++;
            return 0;
        };
        freeze_fs_sops.unfreeze_fs = [](superblock*) {
            st.unfreeze_fs_calls++;
            return 0;
        };
        sb->s_op = &freeze_fs_sops;
    } else if (st.next_freeze == state::FREEZE_OWN) {
        own_freeze_sops = *sb->s_op;
        own_freeze_sops.freeze_super = [](superblock*, int who) {
            st.own_freeze_holders.push_back(who);
            return 0;
        };
        own_freeze_sops.thaw_super = [](superblock*, int who) {
            st.own_thaw_holders.push_back(who);
            return 0;
        };
        sb->s_op = &own_freeze_sops;
    }
    inode* root = d_inode(sb->s_root);
    if (!ramfs_mknod_op) {
        dir_iops = *root->i_op;
        ramfs_mknod_op = dir_iops.mknod;
        ramfs_create_op = dir_iops.create;
        dir_iops.mknod = mknod;
        dir_iops.create = create;
    }
    root->i_op = &dir_iops;
    return 0;
}

inline int get_tree(fs_context* fc) { return get_tree_nodev(fc, fill_super); }
inline void free_fc(fs_context* fc) { kfree(fc->s_fs_info); }
inline const fs_context_operations context_ops = {.free = free_fc, .get_tree = get_tree};

inline int init_fs_context(fs_context* fc)
{
    int err = ramfs_init_fs_context(fc);
    if (!err)
        fc->ops = &context_ops;
    return err;
}

inline fs_type type = {.name = "rangefs", .init_fs_context = init_fs_context, .kill_sb = ramfs_kill_sb};

}  // namespace rangefs
