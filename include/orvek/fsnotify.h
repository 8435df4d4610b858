// Reporting file-system events to the notification core (fs/notify/).
//
// Every event source tests its super block's s_fsnotify_connectors first and
// reports nothing while it is 0, so a system without watches pays one test.
#pragma once

#include <orvek/fs.h>
#include <orvek/fsnotify_backend.h>

namespace orvek {

struct dentry;
struct file;
struct inode;
struct mount;
struct qstr;
struct superblock;
struct vfsmount;

ORVEK_C_BEGIN
// Dispatches one event to every interested mark of the data's super block
// and mount, of ino (or dir for a directory-entry event, ino null) and of the
// second inode (dir for a child event, the new directory of a rename).
// Returns the first non-zero result of a permission event, else 0.
int fsnotify(u32 mask, const void* data, int data_type, inode* dir, const qstr* name, inode* ino, u32 cookie);
// Reports an event on the object of d and, when its parent watches its
// children or a listener wants the name, to the parent with the name.
int __fsnotify_parent(dentry* d, u32 mask, const void* data, int data_type);
// A fresh cookie shared by the moved-from and moved-to reports of one rename.
u32 fsnotify_get_cookie();

// Reports an event on an object by the common rule: a directory that its
// parent does not watch (DCACHE_FSNOTIFY_PARENT_WATCHED clear) and a dentry
// that is its own parent report to themselves only; everything else goes
// through __fsnotify_parent. FS_ISDIR is added for a directory. Nothing is
// reported while the super block has no connectors.
int fsnotify_parent(dentry* d, u32 mask, const void* data, int data_type);
// fsnotify_file past its tests of the file: reports on the file's path, or
// on the backing path of a file over a backing file.
int __fsnotify_file(file* f, u32 mask);
// An event on an open file (access, modify, open, open-exec, closes), with
// the file's path as data; a file opened without notification reports nothing.
// Every read and write reports, so the tests that end most reports (no
// notification for the file, no connectors on its super block) are inline.
// A file over a backing file reports on the backing path, whose super block
// the report looks at.
inline int fsnotify_file(file* f, u32 mask)
{
    if (f->f_mode & (FMODE_NONOTIFY | FMODE_PATH))
        return 0;
    if (!(f->f_mode & FMODE_BACKING)) {
        dentry* d = f->f_path.dentry;
        inode* ino = d ? d_inode(d) : nullptr;
        if (!ino || !atomic_read(&ino->i_sb->s_fsnotify_connectors))
            return 0;
    }
    return __fsnotify_file(f, mask);
}
// An attribute or extended-attribute change of d, with d as data.
inline int fsnotify_dentry(dentry* d, u32 mask) { return fsnotify_parent(d, mask, d, FSNOTIFY_EVENT_DENTRY); }

// Directory-entry and object events of the name space; each is skipped
// while the super block of its directory or object has no connectors.
// An object's own event (FS_ATTRIB, FS_DELETE_SELF, FS_MOVE_SELF, FS_UNMOUNT).
void fsnotify_inode(inode* ino, u32 mask);
// A name d was created in dir (d is positive).
void fsnotify_create(inode* dir, dentry* d);
// The name d of ino (held by the caller) was removed from dir.
void fsnotify_delete(inode* dir, inode* ino, dentry* d);
// moved (now named in new_dir) was renamed from old_name in old_dir; target
// is the replaced inode or null. Reports the rename, moved-from and moved-to
// with one cookie, the target's attribute change and the move-self.
void fsnotify_move(inode* old_dir, inode* new_dir, const qstr* old_name, bool isdir, inode* target,
                   dentry* moved);

// Removes every mark of an inode that is going away.
void __fsnotify_inode_delete(inode* ino);
// Removes every mark of a mount being cleaned up.
void __fsnotify_vfsmount_delete(vfsmount* mnt);
// At super block shutdown: reports FS_UNMOUNT to each watched inode, removes
// every mark of its inodes and of the super block, and waits until all its
// connectors are gone.
void fsnotify_sb_delete(superblock* sb);

// The inode is being destroyed: its marks go.
inline void fsnotify_inode_delete(inode* ino) { __fsnotify_inode_delete(ino); }
// The mount is being cleaned up: its marks go.
inline void fsnotify_vfsmount_delete(vfsmount* mnt) { __fsnotify_vfsmount_delete(mnt); }
// The last link of ino went with its last dentry: watchers see FS_DELETE_SELF
// (with FS_ISDIR for a directory), then the inode's marks go.
void fsnotify_inoderemove(inode* ino);

// Sets DCACHE_FSNOTIFY_PARENT_WATCHED on every child with an inode of every
// dentry of the directory ino (when it starts watching its children).
void fsnotify_set_children_dentry_flags(inode* ino);

ORVEK_C_END

}  // namespace orvek
