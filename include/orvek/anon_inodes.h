// Anonymous files: open files with no name in any file system, made by the
// subsystems that hand out descriptors for their own objects. They live on
// the internal "anon_inodefs" mount and, unless they ask for one of their
// own, share its one inode; /proc shows them as "anon_inode:<name>".
#pragma once

#include <orvek/compiler.h>
#include <orvek/fs.h>

namespace orvek {

ORVEK_C_BEGIN
// A new file named name on the shared inode with the operations and private
// data, opened with flags reduced to the access mode and O_NONBLOCK. The
// caller's object is freed by the release of fops. An error pointer:
// -ENOENT (fops' module is going), -ENODEV (no shared inode), -ENOMEM,
// -ENFILE.
file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, unsigned flags);
// The same file installed at the lowest free descriptor (O_CLOEXEC in flags
// sets close-on-exec): the descriptor, or the errors above and -EMFILE.
int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, unsigned flags);
// As anon_inode_getfd, but the file has a fresh inode of its own;
// context_inode is accepted for a security check this build does not make.
int anon_inode_getfd_secure(const char* name, const file_operations* fops, void* priv, unsigned flags,
                            const inode* context_inode);
// A new anonymous inode on sb that is not private (security checks see it).
inode* anon_inode_make_secure_inode(superblock* sb, const char* name, const inode* context_inode);
// The dentry name of an anonymous file: "anon_inode:<name>".
char* anon_inodefs_dname(dentry* d, char* buffer, int buflen);
// Mounts "anon_inodefs" and makes the shared inode (a boot initcall; later
// calls return at once). Failure panics.
int anon_inode_init();
ORVEK_C_END

}  // namespace orvek
