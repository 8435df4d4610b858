// TODO(interim): the unchecked extended-attribute operations the capability
// rules use, dispatched to the superblock's handlers, until the
// extended-attribute layer with its permission rules and system calls exists.
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xattr.h>

namespace orvek {

namespace {

const char* xattr_match_string(const xattr_handler* h) { return h->prefix ? h->prefix : h->name; }

// The handler of name, with name advanced past the handler's matching
// string; an error pointer when no handler takes it.
const xattr_handler* xattr_resolve_name(inode* ino, const char** name, int* err)
{
    if (!(ino->i_opflags & IOP_XATTR)) {
        *err = is_bad_inode(ino) ? -EIO : -EOPNOTSUPP;
        return nullptr;
    }
    const xattr_handler* const* table = ino->i_sb->s_xattr;
    for (; table && *table; ++table) {
        const xattr_handler* h = *table;
        const char* match = xattr_match_string(h);
        size_t n = strlen(match);
        if (strncmp(*name, match, n) != 0)
            continue;
        if (!h->prefix && (*name)[n] != '\0')
            continue;
        if (h->prefix && (*name)[n] == '\0') {
            *err = -EINVAL;
            return nullptr;
        }
        *name += n;
        return h;
    }
    *err = -EOPNOTSUPP;
    return nullptr;
}

}  // namespace

ssize_t __vfs_getxattr(dentry* d, inode* ino, const char* name, void* buffer, size_t size)
{
    int err = 0;
    const xattr_handler* h = xattr_resolve_name(ino, &name, &err);
    if (!h)
        return err;
    if (!h->get)
        return -EOPNOTSUPP;
    return h->get(h, d, ino, name, buffer, size);
}

ssize_t vfs_getxattr_alloc(mnt_idmap*, dentry* d, const char* name, char** xattr_value, size_t xattr_size,
                           gfp_t flags)
{
    inode* ino = d->d_inode;
    int err = 0;
    const xattr_handler* h = xattr_resolve_name(ino, &name, &err);
    if (!h)
        return err;
    if (!h->get)
        return -EOPNOTSUPP;
    int len = h->get(h, d, ino, name, nullptr, 0);
    if (len < 0)
        return len;
    char* value = *xattr_value;
    if (!value || size_t(len) > xattr_size) {
        value = static_cast<char*>(krealloc(*xattr_value, size_t(len) + 1, flags));
        if (!value)
            return -ENOMEM;
        memset(value, 0, size_t(len) + 1);
    }
    *xattr_value = value;
    return h->get(h, d, ino, name, value, size_t(len));
}

int __vfs_removexattr(mnt_idmap* idmap, dentry* d, const char* name)
{
    inode* ino = d->d_inode;
    int err = 0;
    const xattr_handler* h = xattr_resolve_name(ino, &name, &err);
    if (!h)
        return err;
    if (!h->set)
        return -EOPNOTSUPP;
    return h->set(h, idmap, d, ino, name, nullptr, 0, XATTR_REPLACE);
}

}  // namespace orvek
