// Anonymous-inode files: kernel objects handed to user space as open files
// with no name in any directory. They live on one internal pseudo file
// system, and all but the few that ask for an inode of their own share its
// single inode.
#include <orvek/anon_inodes.h>
#include <orvek/d_path.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs_context.h>
#include <orvek/init.h>
#include <orvek/libfs.h>
#include <orvek/module.h>
#include <orvek/mount.h>
#include <orvek/bug.h>

namespace orvek {

namespace {

// Creates files for kernel objects that have no path, all on one internal mount made at start-up.
// The getfile and getfd entry points lead to __anon_inode_getfile, which pins the module behind
// the operations, picks the shared inode or makes a new one, and binds the caller's private data
// to the file. anon_inode_init has to run first, as it sets the mount and the shared inode that
// the other functions read.
constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

constinit vfsmount* anon_inode_mnt = nullptr;
constinit inode* anon_inode_inode = nullptr;

const dentry_operations anon_inodefs_dentry_operations = {.d_dname = anon_inodefs_dname};

int anon_inodefs_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &anon_inodefs_dentry_operations;
    return 0;
}

constinit fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_inodefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Returns an open file or an error pointer. On success the module and inode references stay with
// the file; each failure gives back whatever was taken up to that point.
file* __anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags,
                           const inode* context_inode, bool make_inode)
{
    if (fops->owner && !try_module_get(fops->owner))
        return ERR_PTR<file>(-ENOENT);
    inode* ino;
    if (make_inode) {
        ino = anon_inode_make_secure_inode(anon_inode_mnt->mnt_sb, name, context_inode);
        if (IS_ERR(ino)) {
            module_put(fops->owner);
            return ERR_PTR<file>(PTR_ERR(ino));
        }
    } else {
        ino = anon_inode_inode;
        // Covers a call made before anon_inode_init has set the shared inode.
        if (IS_ERR_OR_NULL(ino)) {
            module_put(fops->owner);
            return ERR_PTR<file>(-ENODEV);
        }
        // The shared inode needs one more reference per file, while a new inode arrives with its
        // own. Either way there is one for iput to drop on failure.
        ihold(ino);
    }
    // Only the access mode and O_NONBLOCK belong to the file.
    file* f = alloc_file_pseudo(ino, anon_inode_mnt, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
    if (IS_ERR(f)) {
        iput(ino);
        module_put(fops->owner);
        return f;
    }
    f->f_mapping = ino->i_mapping;
    f->private_data = priv;
    return f;
}

int __anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags,
                       const inode* context_inode, bool make_inode)
{
    // The descriptor is reserved first because fd_install cannot fail or be undone: once
    // installed, other threads can use the file. The full flags go in here, so close-on-exec takes
    // effect on the descriptor although the file itself does not keep it.
    const int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0)
        return fd;
    file* f = __anon_inode_getfile(name, fops, priv, flags, context_inode, make_inode);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    fd_install(unsigned(fd), f);
    return fd;
}

}  // namespace

// Builds the name shown for such a file on request, for example "anon_inode:[x]" for a file named
// "[x]".
char* anon_inodefs_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "anon_inode:%s", d->d_name.name);
}

// Returns a new inode that belongs to the caller, or the allocation's error pointer unchanged.
inode* anon_inode_make_secure_inode(superblock* sb, const char*, const inode*)
{
    inode* ino = alloc_anon_inode(sb);
    if (IS_ERR(ino))
        return ino;
    // An inode of its own is one a security check could look at.
    ino->i_flags &= ~S_PRIVATE;
    return ino;
}

file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, unsigned flags)
{
    return __anon_inode_getfile(name, fops, priv, int(flags), nullptr, false);
}

int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, unsigned flags)
{
    return __anon_inode_getfd(name, fops, priv, int(flags), nullptr, false);
}

int anon_inode_getfd_secure(const char* name, const file_operations* fops, void* priv, unsigned flags,
                            const inode* context_inode)
{
    return __anon_inode_getfd(name, fops, priv, int(flags), context_inode, true);
}

int anon_inode_init()
{
    // A second call finds the mount and changes nothing.
    if (anon_inode_mnt)
        return 0;
    vfsmount* mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(mnt));
    anon_inode_mnt = mnt;
    inode* ino = alloc_anon_inode(mnt->mnt_sb);
    if (IS_ERR(ino))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(ino));
    anon_inode_inode = ino;
    return 0;
}

fs_initcall(anon_inode_init);

}  // namespace orvek
