// Extended attributes: name resolution to the superblock's handlers, the
// permission rules of each name space, the unchecked and checked
// operations, listing, the twelve system calls and the in-memory store.
//
// The prefix of a name picks its rules: "security." and "system." are left
// to the capability code and the handlers, "trusted." needs CAP_SYS_ADMIN,
// "user." is for regular files and directories only, and any other name is
// judged by the inode's permission bits.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/posix_acl.h>
#include <orvek/security.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/vmalloc.h>
#include <orvek/xattr.h>

#include "internal.h"

namespace orvek {

namespace {

// The space a store record is charged: its header and the name and value.
constexpr size_t SIMPLE_XATTR_OVERHEAD = 40;

// A handler with a prefix serves a whole family of names; one without serves the single name in
// its name field.
const char* xattr_prefix(const xattr_handler* h) { return h->prefix ? h->prefix : h->name; }

bool has_prefix(const char* name, const char* prefix, size_t len) { return strncmp(name, prefix, len) == 0; }

bool is_posix_acl_xattr(const char* name)
{
    return strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) == 0 || strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT) == 0;
}

// ---- System-call helpers ---------------------------------------------------------

// Copies the name into the request's buffer: -ERANGE for an empty or an
// over-long name.
int xattr_copy_name(const char __user* name, char* kname)
{
    // The buffer is one byte larger than the longest name. A name of exactly XATTR_NAME_LEN_MAX
    // bytes still gets its ending zero; a longer one fills the buffer without a zero, and the
    // count returned is then the full buffer size.
    long n = strncpy_from_user(kname, name, long(XATTR_NAME_LEN_MAX + 1));
    if (n == 0 || n == long(XATTR_NAME_LEN_MAX + 1))
        return -ERANGE;
    return n < 0 ? int(n) : 0;
}

// Brings flags, name and value in from user space. Size 0 leaves kvalue null, and so does a
// failure, so callers can pass it to kvfree whatever the result.
int setxattr_copy(const char __user* name, xattr_request* ctx)
{
    if (ctx->flags & ~unsigned(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    int error = xattr_copy_name(name, ctx->kname);
    if (error)
        return error;
    if (ctx->size) {
        // The size is checked before vmemdup_user, so a huge request is refused without an
        // allocation.
        if (ctx->size > XATTR_VALUE_SIZE_MAX)
            return -E2BIG;
        ctx->kvalue = vmemdup_user(ctx->value, ctx->size);
        if (IS_ERR(ctx->kvalue)) {
            error = int(PTR_ERR(ctx->kvalue));
            // The error pointer must not stay in the request, because the callers free kvalue.
            ctx->kvalue = nullptr;
        }
    }
    return error;
}

// ACL names need their own path: __vfs_setxattr refuses them with -EOPNOTSUPP.
int do_setxattr(mnt_idmap* idmap, dentry* d, xattr_request* ctx)
{
    if (is_posix_acl_xattr(ctx->kname))
        return do_set_acl(idmap, d, ctx->kname, ctx->kvalue, ctx->size);
    return vfs_setxattr(idmap, d, ctx->kname, ctx->kvalue, ctx->size, int(ctx->flags));
}

// Reads into a kernel buffer and then copies to the user. Size 0 allocates nothing and passes a
// null buffer, which asks for the length alone.
ssize_t do_getxattr(mnt_idmap* idmap, dentry* d, xattr_request* ctx)
{
    if (ctx->size) {
        // A buffer larger than the largest value is no error; just the part that could be used is
        // allocated.
        if (ctx->size > XATTR_VALUE_SIZE_MAX)
            ctx->size = XATTR_VALUE_SIZE_MAX;
        // Zeroed memory keeps old kernel data from reaching the user if a handler reports more
        // bytes than it wrote.
        ctx->kvalue = kvzalloc(ctx->size, GFP_KERNEL);
        if (!ctx->kvalue)
            return -ENOMEM;
    }
    ssize_t error;
    if (is_posix_acl_xattr(ctx->kname))
        error = do_get_acl(idmap, d, ctx->kname, ctx->kvalue, ctx->size);
    else
        error = vfs_getxattr(idmap, d, ctx->kname, ctx->kvalue, ctx->size);
    if (error > 0) {
        // With size 0 the positive result is the length asked for and there is nothing to copy.
        if (ctx->size && copy_to_user(ctx->value, ctx->kvalue, size_t(error)))
            error = -EFAULT;
    } else if (error == -ERANGE && ctx->size >= XATTR_VALUE_SIZE_MAX) {
        // The caller's buffer was already the largest there can be.
        error = -E2BIG;
    }
    kvfree(ctx->kvalue);
    ctx->kvalue = nullptr;
    return error;
}

// Works as do_getxattr does, with the limit for lists: size 0 asks for the length, and a larger
// buffer is cut to the limit.
ssize_t do_listxattr(dentry* d, char __user* list, size_t size)
{
    char* klist = nullptr;
    if (size) {
        if (size > XATTR_LIST_SIZE_MAX)
            size = XATTR_LIST_SIZE_MAX;
        klist = static_cast<char*>(kvmalloc(size, GFP_KERNEL));
        if (!klist)
            return -ENOMEM;
    }
    ssize_t error = vfs_listxattr(d, klist, size);
    if (error > 0) {
        if (size && copy_to_user(list, klist, size_t(error)))
            error = -EFAULT;
    } else if (error == -ERANGE && size >= XATTR_LIST_SIZE_MAX) {
        // Asking again with a bigger buffer cannot help here, so the error differs from -ERANGE.
        error = -E2BIG;
    }
    kvfree(klist);
    return error;
}

// ACL names are split off as in do_setxattr, since __vfs_removexattr refuses them.
int do_removexattr(mnt_idmap* idmap, dentry* d, const char* kname)
{
    if (is_posix_acl_xattr(kname))
        return vfs_remove_acl(idmap, d, kname);
    return vfs_removexattr(idmap, d, kname);
}

// The path forms: one lookup (following a final link or not), repeated
// once with revalidation when the answer was stale.
template <typename Op>
long xattr_on_path(const char __user* pathname, unsigned lookup_flags, Op op)
{
    // op may run twice, so what it captures must stay valid for a second call. The path reference
    // is held just while op runs.
    for (;;) {
        path p;
        long error = user_path_at_empty(AT_FDCWD, pathname, lookup_flags, &p, nullptr);
        if (error)
            return error;
        error = op(&p);
        path_put(&p);
        // retry_estale holds for -ESTALE as long as LOOKUP_REVAL is not set. Setting that flag
        // below therefore ends the loop after a second pass.
        if (!retry_estale(error, lookup_flags))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

// The reference from fget keeps the file open while op runs, even if another thread closes the
// descriptor.
template <typename Op>
long xattr_on_fd(unsigned long fd, Op op)
{
    file* f = fget(unsigned(fd));
    if (!f)
        return -EBADF;
    long error = op(f);
    fput(f);
    return error;
}

// Name and value are copied in once, before the lookup, so a repeated lookup stores the same data
// without reading user memory again.
long setxattr_path(pt_regs* regs, unsigned lookup_flags)
{
    char kname[XATTR_NAME_LEN_MAX + 1];
    xattr_request ctx = {user_ptr<void>(syscall_arg(regs, 2)), nullptr, u32(syscall_arg(regs, 3)), kname,
                         unsigned(syscall_arg(regs, 4))};
    long error = setxattr_copy(user_ptr<const char>(syscall_arg(regs, 1)), &ctx);
    if (!error) {
        error = xattr_on_path(user_ptr<const char>(syscall_arg(regs, 0)), lookup_flags, [&](path* p) -> long {
            // Write access to the mount is taken before the change and dropped on both outcomes. A
            // read-only mount fails here, before the attribute code is reached.
            long err = mnt_want_write(p->mnt);
            if (err)
                return err;
            err = do_setxattr(mnt_idmap_of(p->mnt), p->dentry, &ctx);
            mnt_drop_write(p->mnt);
            return err;
        });
    }
    // Reached on success and failure alike; kvalue is null when no value was copied.
    kvfree(ctx.kvalue);
    return error;
}

long getxattr_path(pt_regs* regs, unsigned lookup_flags)
{
    char kname[XATTR_NAME_LEN_MAX + 1];
    long error = xattr_copy_name(user_ptr<const char>(syscall_arg(regs, 1)), kname);
    if (error)
        return error;
    return xattr_on_path(user_ptr<const char>(syscall_arg(regs, 0)), lookup_flags, [&](path* p) -> long {
        // The request is built afresh in each pass because do_getxattr may reduce its size and
        // uses its kvalue.
        xattr_request ctx = {user_ptr<void>(syscall_arg(regs, 2)), nullptr, u32(syscall_arg(regs, 3)), kname, 0};
        return do_getxattr(mnt_idmap_of(p->mnt), p->dentry, &ctx);
    });
}

long listxattr_path(pt_regs* regs, unsigned lookup_flags)
{
    return xattr_on_path(user_ptr<const char>(syscall_arg(regs, 0)), lookup_flags, [&](path* p) -> long {
        return do_listxattr(p->dentry, user_ptr<char>(syscall_arg(regs, 1)), size_t(syscall_arg(regs, 2)));
    });
}

// The name is copied before the lookup, so a bad name is reported even when the path does not
// exist.
long removexattr_path(pt_regs* regs, unsigned lookup_flags)
{
    char kname[XATTR_NAME_LEN_MAX + 1];
    long error = xattr_copy_name(user_ptr<const char>(syscall_arg(regs, 1)), kname);
    if (error)
        return error;
    return xattr_on_path(user_ptr<const char>(syscall_arg(regs, 0)), lookup_flags, [&](path* p) -> long {
        long err = mnt_want_write(p->mnt);
        if (err)
            return err;
        err = do_removexattr(mnt_idmap_of(p->mnt), p->dentry, kname);
        mnt_drop_write(p->mnt);
        return err;
    });
}

// ---- The in-memory store -----------------------------------------------------------

simple_xattr* simple_xattr_entry(rb_node* node) { return rb_entry(node, simple_xattr, node); }

// The record named name, or null; *linkp and *parentp get the place where
// such a record would be linked. A node whose name is smaller than the
// sought one has it to its left, so an in-order walk runs from the greatest
// name to the least.
simple_xattr* simple_xattr_find(simple_xattrs* xattrs, const char* name, rb_node*** linkp = nullptr,
                                rb_node** parentp = nullptr)
{
    // link is the address of the pointer being followed, so at the end it is the very slot where a
    // new node goes.
    rb_node** link = &xattrs->root.rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        simple_xattr* xattr = simple_xattr_entry(parent);
        int c = strcmp(xattr->name, name);
        // With "b" at the root and "c" sought, strcmp("b", "c") is negative and the search goes
        // left. In order the tree then reads "c", "b".
        if (c < 0)
            link = &parent->left;
        else if (c > 0)
            link = &parent->right;
        else
            return xattr;
    }
    // The slot and parent are written just when no record was found. After a match the caller's
    // variables keep their old values and must not be used for linking.
    if (linkp)
        *linkp = link;
    if (parentp)
        *parentp = parent;
    return nullptr;
}

}  // namespace

// ---- Delegations and change reports (shared with the ACL calls) --------------------

int xattr_try_break_deleg(inode* ino, inode** delegated_inode)
{
    // Called with the inode lock held, so it must not wait. A result of 0 means no delegation
    // stands in the way.
    if (!inode_has_leases(ino))
        return 0;
    int error = __break_lease(ino, LEASE_BREAK_NONBLOCK, FL_DELEG);
    // The inode is handed back with a reference of its own. The caller drops the inode lock,
    // passes it to xattr_break_deleg_wait and starts again.
    if (error == -EWOULDBLOCK && delegated_inode) {
        *delegated_inode = ino;
        ihold(ino);
    }
    return error;
}

// Must be called without the inode lock, since the holder may need that lock to give the
// delegation back. It uses up the reference and clears the pointer, so the caller's next pass can
// tell whether a new delegation turned up.
int xattr_break_deleg_wait(inode** delegated_inode)
{
    inode* ino = *delegated_inode;
    int error = 0;
    // The lease may have gone in the meantime; the result is then 0 and the caller just tries
    // again.
    if (inode_has_leases(ino))
        error = __break_lease(ino, LEASE_BREAK_WAIT, FL_DELEG);
    iput(ino);
    *delegated_inode = nullptr;
    return error;
}

void xattr_notify_change(dentry* d) { fsnotify_dentry(d, FS_ATTRIB); }

// ---- Names and permissions -------------------------------------------------------

const xattr_handler* xattr_resolve_name(inode* ino, const char** name)
{
    // A bad inode reports an I/O error; a sound one without attribute support reports that the
    // operation is not supported.
    if (!(ino->i_opflags & IOP_XATTR))
        return ERR_PTR<const xattr_handler>(is_bad_inode(ino) ? -EIO : -EOPNOTSUPP);
    // The first matching handler wins, so the table's order matters if one prefix begins with
    // another. A null table falls through to -EOPNOTSUPP.
    for (const xattr_handler* const* table = ino->i_sb->s_xattr; table && *table; ++table) {
        const xattr_handler* h = *table;
        const char* match = xattr_prefix(h);
        size_t n = strlen(match);
        if (strncmp(*name, match, n) != 0)
            continue;
        const char* rest = *name + n;
        if (h->prefix) {
            // A bare prefix names nothing.
            if (!*rest)
                return ERR_PTR<const xattr_handler>(-EINVAL);
        } else if (*rest) {
            // A handler for one full name needs an exact match; with text left over, the search
            // goes on to the next handler.
            continue;
        }
        *name = rest;
        // The caller's name now points past the matched part: "user.foo" with the prefix "user."
        // becomes "foo". It still points into the same string, which xattr_full_name depends on.
        return h;
    }
    return ERR_PTR<const xattr_handler>(-EOPNOTSUPP);
}

const char* xattr_full_name(const xattr_handler* handler, const char* name)
{
    // Valid just for a pointer that xattr_resolve_name moved forward for this same handler. With
    // another string it would point before its start.
    return name - strlen(xattr_prefix(handler));
}

// Returns 0 when some handler's prefix begins with the user prefix. It asks about the file
// system's support, not about permission.
int xattr_supports_user_prefix(inode* ino)
{
    if (!(ino->i_opflags & IOP_XATTR))
        return is_bad_inode(ino) ? -EIO : -EOPNOTSUPP;
    for (const xattr_handler* const* table = ino->i_sb->s_xattr; table && *table; ++table) {
        if (has_prefix(xattr_prefix(*table), XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN))
            return 0;
    }
    return -EOPNOTSUPP;
}

// Immutable and append-only inodes refuse attribute changes whatever the name space.
int may_write_xattr(mnt_idmap* idmap, inode* ino)
{
    if (IS_IMMUTABLE(ino) || IS_APPEND(ino))
        return -EPERM;
    // An owner the mount cannot express could not be written back.
    if (!vfsuid_valid(i_uid_into_vfsuid(idmap, ino)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, ino)))
        return -EPERM;
    return 0;
}

// Returns 0 when access is allowed. The inode's own bars to writing come first, so the early
// return for security and system names does not bypass them.
int xattr_permission(mnt_idmap* idmap, inode* ino, const char* name, int mask)
{
    if (mask & MAY_WRITE) {
        int ret = may_write_xattr(idmap, ino);
        if (ret)
            return ret;
    }
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
        has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
        return 0;
    if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
        // A reader without the capability is told that the attribute does not exist, which hides
        // its presence; a writer is told that it is not permitted.
        if (!capable(CAP_SYS_ADMIN))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        return 0;
    }
    if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
        // Links, devices, FIFOs and sockets carry no user attributes: their
        // permission bits say nothing about who may label them.
        if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        // Others may write in a sticky directory without owning it, so permission bits alone would
        // let them label it. Writing needs the owner or a matching capability; reading does not.
        if (S_ISDIR(ino->i_mode) && (ino->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
            !inode_owner_or_capable(idmap, ino))
            return -EPERM;
    }
    // User names that passed the tests above end here, as do names with none of the known
    // prefixes.
    return inode_permission(idmap, ino, mask);
}

// ---- Unchecked operations ---------------------------------------------------------

ssize_t __vfs_getxattr(dentry* d, inode* ino, const char* name, void* buffer, size_t size)
{
    // ACLs have calls of their own, so the generic path refuses their names before looking for a
    // handler.
    if (is_posix_acl_xattr(name))
        return -EOPNOTSUPP;
    // Resolving moves name past the prefix, so the handler below receives just the rest.
    const xattr_handler* h = xattr_resolve_name(ino, &name);
    if (IS_ERR(h))
        return PTR_ERR(h);
    if (!h->get)
        return -EOPNOTSUPP;
    return h->get(h, d, ino, name, buffer, size);
}

int __vfs_setxattr(mnt_idmap* idmap, dentry* d, inode* ino, const char* name, const void* value, size_t size,
                   int flags)
{
    if (is_posix_acl_xattr(name))
        return -EOPNOTSUPP;
    const xattr_handler* h = xattr_resolve_name(ino, &name);
    if (IS_ERR(h))
        return int(PTR_ERR(h));
    if (!h->set)
        return -EOPNOTSUPP;
    // An empty value is an attribute, not a removal.
    if (size == 0)
        value = "";
    return h->set(h, idmap, d, ino, name, value, size, flags);
}

int __vfs_removexattr(mnt_idmap* idmap, dentry* d, const char* name)
{
    inode* ino = d->d_inode;
    if (is_posix_acl_xattr(name))
        return -EOPNOTSUPP;
    const xattr_handler* h = xattr_resolve_name(ino, &name);
    if (IS_ERR(h))
        return int(PTR_ERR(h));
    if (!h->set)
        return -EOPNOTSUPP;
    // The null value tells the handler to remove, and XATTR_REPLACE says that the attribute must
    // exist. With simple_xattr_set an absent name then gives -ENODATA.
    return h->set(h, idmap, d, ino, name, nullptr, 0, XATTR_REPLACE);
}

// Stores without asking for permission: the caller must have made the checks and hold the inode
// lock. A successful store is reported to watchers from here.
int __vfs_setxattr_noperm(mnt_idmap* idmap, dentry* d, const char* name, const void* value, size_t size, int flags)
{
    inode* ino = d->d_inode;
    // This value stands for an inode without attribute support and becomes -EOPNOTSUPP below, as
    // does -EAGAIN from a handler.
    int error = -EAGAIN;
    // A security label change may change what a write must clear.
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
        ino->i_flags &= ~S_NOSEC;
    if (ino->i_opflags & IOP_XATTR) {
        error = __vfs_setxattr(idmap, d, ino, name, value, size, flags);
        if (!error)
            xattr_notify_change(d);
    } else if (is_bad_inode(ino)) {
        return -EIO;
    }
    if (error == -EAGAIN)
        error = -EOPNOTSUPP;
    return error;
}

// ---- Checked operations ---------------------------------------------------------------

ssize_t vfs_getxattr(mnt_idmap* idmap, dentry* d, const char* name, void* buffer, size_t size)
{
    // The capability code is asked first for security names because it may present a value in
    // another form than the stored one. The handler's raw value is the fallback.
    inode* ino = d->d_inode;
    int error = xattr_permission(idmap, ino, name, MAY_READ);
    if (error)
        return error;
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
        const char* suffix = name + XATTR_SECURITY_PREFIX_LEN;
        void* value = nullptr;
        int len;
        // Without a buffer just the length is wanted, so no copy of the value is requested.
        if (!buffer || !size) {
            len = cap_inode_getsecurity(idmap, ino, suffix, &value, false);
        } else {
            len = cap_inode_getsecurity(idmap, ino, suffix, &value, true);
            if (len >= 0) {
                // A 20-byte value and a buffer of 16 give -ERANGE, and nothing is copied.
                if (size_t(len) > size)
                    len = -ERANGE;
                else if (value)
                    memcpy(buffer, value, size_t(len));
            }
        }
        kfree(value);
        // -EOPNOTSUPP means the capability code does not deal with this name. Another result,
        // error or length, is final.
        if (len != -EOPNOTSUPP)
            return len;
    }
    return __vfs_getxattr(d, ino, name, buffer, size);
}

// Reads a value of unknown length: one call to measure, one to fetch. The buffer in *xattr_value
// is used again when large enough, and the caller frees it in the end.
ssize_t vfs_getxattr_alloc(mnt_idmap* idmap, dentry* d, const char* name, char** xattr_value, size_t xattr_size,
                           gfp_t flags)
{
    inode* ino = d->d_inode;
    int error = xattr_permission(idmap, ino, name, MAY_READ);
    if (error)
        return error;
    const xattr_handler* h = xattr_resolve_name(ino, &name);
    if (IS_ERR(h))
        return PTR_ERR(h);
    if (!h->get)
        return -EOPNOTSUPP;
    int len = h->get(h, d, ino, name, nullptr, 0);
    if (len < 0)
        return len;
    char* value = *xattr_value;
    if (!value || size_t(len) > xattr_size) {
        // krealloc leaves the old buffer alone when it fails, and *xattr_value still points to it,
        // so the caller keeps something valid to free.
        value = static_cast<char*>(krealloc(*xattr_value, size_t(len) + 1, flags));
        if (!value)
            return -ENOMEM;
        // Clearing one byte more than the value leaves a zero after it, so a text value can be
        // used as a string.
        memset(value, 0, size_t(len) + 1);
    }
    *xattr_value = value;
    // The limit passed is the length just measured, not the buffer's size, so the handler is not
    // offered the extra byte.
    return h->get(h, d, ino, name, value, size_t(len));
}

// Needs the inode lock. When it fails and *delegated_inode is set, nothing has been stored, and
// the caller must wait for the delegation outside the lock and call again.
int __vfs_setxattr_locked(mnt_idmap* idmap, dentry* d, const char* name, const void* value, size_t size, int flags,
                          inode** delegated_inode)
{
    inode* ino = d->d_inode;
    int error = xattr_permission(idmap, ino, name, MAY_WRITE);
    if (error)
        return error;
    error = cap_inode_setxattr(d, name, value, size, flags);
    if (error)
        return error;
    // Comes after the permission checks, so a refused request does not disturb the holder of a
    // delegation.
    error = xattr_try_break_deleg(ino, delegated_inode);
    if (error)
        return error;
    return __vfs_setxattr_noperm(idmap, d, name, value, size, flags);
}

int vfs_setxattr(mnt_idmap* idmap, dentry* d, const char* name, const void* value, size_t size, int flags)
{
    inode* ino = d->d_inode;
    inode* delegated_inode = nullptr;
    // cap_convert_nscap may put a new buffer in value; comparing with this pointer at the end
    // shows whether there is one to free.
    const void* orig_value = value;
    int error;

    // Converted before the inode lock is taken and once for all passes of the loop. The result is
    // the new size, or a negative error.
    if (size && strcmp(name, XATTR_NAME_CAPS) == 0) {
        error = cap_convert_nscap(idmap, d, &value, size);
        if (error < 0)
            return error;
        size = size_t(error);
    }
    for (;;) {
        inode_lock(ino);
        error = __vfs_setxattr_locked(idmap, d, name, value, size, flags, &delegated_inode);
        inode_unlock(ino);
        // With no delegation in the way, error is the final result, good or bad.
        if (!delegated_inode)
            break;
        // After the wait the whole locked step runs again, permission checks included, because the
        // inode may have changed while it was unlocked.
        error = xattr_break_deleg_wait(&delegated_inode);
        if (error)
            break;
    }
    if (value != orig_value)
        kfree(value);
    return error;
}

// Follows the order of __vfs_setxattr_locked: permission, capability rules, delegation, then the
// change. The inode lock is needed here too.
int __vfs_removexattr_locked(mnt_idmap* idmap, dentry* d, const char* name, inode** delegated_inode)
{
    inode* ino = d->d_inode;
    int error = xattr_permission(idmap, ino, name, MAY_WRITE);
    if (error)
        return error;
    error = cap_inode_removexattr(idmap, d, name);
    if (error)
        return error;
    error = xattr_try_break_deleg(ino, delegated_inode);
    if (error)
        return error;
    error = __vfs_removexattr(idmap, d, name);
    // Watchers are told here because __vfs_removexattr does not do it.
    if (!error)
        xattr_notify_change(d);
    return error;
}

// Repeats the locked removal for as long as a delegation has to be waited for; an error from the
// wait ends it.
int vfs_removexattr(mnt_idmap* idmap, dentry* d, const char* name)
{
    inode* ino = d->d_inode;
    inode* delegated_inode = nullptr;
    for (;;) {
        inode_lock(ino);
        int error = __vfs_removexattr_locked(idmap, d, name, &delegated_inode);
        inode_unlock(ino);
        if (!delegated_inode)
            return error;
        error = xattr_break_deleg_wait(&delegated_inode);
        if (error)
            return error;
    }
}

ssize_t vfs_listxattr(dentry* d, char* list, size_t size)
{
    // No permission is checked here; hiding names is left to the inode's own operation. An inode
    // without that operation lists as empty.
    inode* ino = d->d_inode;
    if (ino->i_op->listxattr)
        return ino->i_op->listxattr(d, list, size);
    return 0;
}

// ---- Listing ---------------------------------------------------------------------------

int xattr_list_one(char** buffer, ssize_t* remaining_size, const char* name)
{
    // The ending zero is part of the record, since it is what separates the names in a list.
    size_t len = strlen(name) + 1;
    if (*buffer) {
        // The cast needs a remainder that is not negative. With a buffer this test keeps it so,
        // given a start that was not.
        if (size_t(*remaining_size) < len)
            return -ERANGE;
        memcpy(*buffer, name, len);
        *buffer += len;
    }
    *remaining_size -= ssize_t(len);
    return 0;
}

ssize_t generic_listxattr(dentry* d, char* buffer, size_t size)
{
    // Just handlers for one full name can be listed, as a prefix does not tell which names exist.
    // A handler's list function can leave its name out for this dentry.
    const xattr_handler* const* table = d->d_sb->s_xattr;
    ssize_t remaining = ssize_t(size);
    if (!table)
        return 0;
    for (; *table; ++table) {
        const xattr_handler* h = *table;
        if (!h->name || (h->list && !h->list(d)))
            continue;
        int err = xattr_list_one(&buffer, &remaining, h->name);
        if (err)
            return err;
    }
    // Without a buffer the remainder may fall below zero: from size 0, names needing 14 bytes
    // leave -14, and 0 - (-14) gives the 14 bytes required.
    return ssize_t(size) - remaining;
}

// ---- The in-memory store -----------------------------------------------------------------

void simple_xattrs_init(simple_xattrs* xattrs)
{
    // Must run before the store is used, as the other functions rely on both the empty root and
    // the lock.
    xattrs->root = rb_root{};
    rwlock_init(&xattrs->lock);
}

simple_xattr* simple_xattr_alloc(const void* value, size_t size)
{
    // Without this test the sum below could wrap to a small number, and the copy would run past
    // the allocation.
    if (size > SIZE_MAX - sizeof(simple_xattr))
        return nullptr;
    auto* xattr = static_cast<simple_xattr*>(kvmalloc(sizeof(simple_xattr) + size, GFP_KERNEL_ACCOUNT));
    if (!xattr)
        return nullptr;
    // A null name lets simple_xattr_free take a record that has not been named yet.
    xattr->name = nullptr;
    xattr->size = u32(size);
    memcpy(xattr->value, value, size);
    return xattr;
}

// The record must be out of the tree already, since nothing is unlinked here.
void simple_xattr_free(simple_xattr* xattr)
{
    if (!xattr)
        return;
    kfree(xattr->name);
    kvfree(xattr);
}

// A name of 6 bytes with a value of 10 is charged 40 + 10 + 6 = 56.
size_t simple_xattr_space(const char* name, size_t size) { return SIMPLE_XATTR_OVERHEAD + size + strlen(name); }

// Returns the value's length, with a null buffer asking for the length alone. The copy is made
// under the lock, because a writer may unlink the record and its owner free it afterwards.
int simple_xattr_get(simple_xattrs* xattrs, const char* name, void* buffer, size_t size)
{
    read_lock(&xattrs->lock);
    simple_xattr* xattr = simple_xattr_find(xattrs, name);
    int ret = -ENODATA;
    if (xattr) {
        ret = int(xattr->size);
        if (buffer) {
            if (size < xattr->size)
                ret = -ERANGE;
            else
                memcpy(buffer, xattr->value, xattr->size);
        }
    }
    read_unlock(&xattrs->lock);
    return ret;
}

// Adds, replaces or, with a null value, removes. The record that was there before is returned
// unlinked and now belongs to the caller, who frees it; null means there was none.
simple_xattr* simple_xattr_set(simple_xattrs* xattrs, const char* name, const void* value, size_t size, int flags)
{
    simple_xattr* new_xattr = nullptr;
    if (value) {
        // Record and name are allocated before the lock is taken, because these allocations may
        // sleep and a holder of a rwlock must not.
        new_xattr = simple_xattr_alloc(value, size);
        if (!new_xattr)
            return ERR_PTR<simple_xattr>(-ENOMEM);
        new_xattr->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
        if (!new_xattr->name) {
            simple_xattr_free(new_xattr);
            return ERR_PTR<simple_xattr>(-ENOMEM);
        }
    }

    int err = 0;
    write_lock(&xattrs->lock);
    rb_node** link = nullptr;
    rb_node* parent = nullptr;
    simple_xattr* old_xattr = simple_xattr_find(xattrs, name, &link, &parent);
    if (old_xattr) {
        // The new record has the same name as the old, so it can take over its place in the tree
        // with no new search or balancing.
        if (flags & XATTR_CREATE)
            err = -EEXIST;
        else if (new_xattr)
            rb_replace_node(&old_xattr->node, &new_xattr->node, &xattrs->root);
        else
            rb_erase(&old_xattr->node, &xattrs->root);
    } else if (flags & XATTR_REPLACE) {
        err = -ENODATA;
    } else if (new_xattr) {
        // The slot comes from the search above and holds good because the write lock was not
        // released in between. Removing an absent name without XATTR_REPLACE changes nothing and
        // returns null.
        rb_link_node(&new_xattr->node, parent, link);
        rb_insert_color(&new_xattr->node, &xattrs->root);
    }
    write_unlock(&xattrs->lock);

    if (err) {
        // On an error the new record was not linked, so it can be freed here without the lock.
        simple_xattr_free(new_xattr);
        return ERR_PTR<simple_xattr>(err);
    }
    return old_xattr;
}

ssize_t simple_xattr_list(inode* ino, simple_xattrs* xattrs, char* buffer, size_t size)
{
    // Asked once before the lock is taken, and without an audit record, since leaving names out of
    // a list is not a refused access.
    bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
    ssize_t remaining = ssize_t(size);
    // The ACL names go first into the same buffer and count against the same remainder as the
    // stored names.
    int err = posix_acl_listxattr(ino, &buffer, &remaining);
    if (err)
        return err;
    if (buffer && remaining < 0)
        return -ERANGE;

    read_lock(&xattrs->lock);
    for (rb_node* node = rb_first(&xattrs->root); node; node = rb_next(node)) {
        simple_xattr* xattr = simple_xattr_entry(node);
        // Trusted names are not even shown to other callers.
        if (!trusted && has_prefix(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
            continue;
        err = xattr_list_one(&buffer, &remaining, xattr->name);
        // Stops at the first name that does not fit; the caller gets the error and not a partial
        // length.
        if (err)
            break;
    }
    read_unlock(&xattrs->lock);
    return err ? err : ssize_t(size) - remaining;
}

// Takes no lock, so nobody else may be using the store. When freed is given it receives the sum of
// simple_xattr_space over the records, matching what each one was charged.
void simple_xattrs_free(simple_xattrs* xattrs, size_t* freed)
{
    if (freed)
        *freed = 0;
    rb_node* node = rb_first(&xattrs->root);
    while (node) {
        // The next node is found before this one is erased and its memory released. The charge is
        // likewise worked out while the name still exists.
        rb_node* next = rb_next(node);
        simple_xattr* xattr = simple_xattr_entry(node);
        rb_erase(node, &xattrs->root);
        if (freed)
            *freed += simple_xattr_space(xattr->name, xattr->size);
        simple_xattr_free(xattr);
        node = next;
    }
}

// ---- System calls ---------------------------------------------------------------------------

long sys_setxattr(pt_regs* regs) { return setxattr_path(regs, LOOKUP_FOLLOW); }
// Without LOOKUP_FOLLOW a final symbolic link is not followed, so the call acts on the link
// itself. The other calls with an l after sys_ do the same.
long sys_lsetxattr(pt_regs* regs) { return setxattr_path(regs, 0); }

// The descriptor is looked up before user memory is read, so a bad one gives -EBADF whatever the
// name and value are.
long sys_fsetxattr(pt_regs* regs)
{
    char kname[XATTR_NAME_LEN_MAX + 1];
    // The request lives outside the lambda so that its value can be freed below on each outcome,
    // including a bad descriptor, when it is still null.
    xattr_request ctx = {user_ptr<void>(syscall_arg(regs, 2)), nullptr, u32(syscall_arg(regs, 3)), kname,
                         unsigned(syscall_arg(regs, 4))};
    long error = xattr_on_fd(syscall_arg(regs, 0), [&](file* f) -> long {
        long err = setxattr_copy(user_ptr<const char>(syscall_arg(regs, 1)), &ctx);
        if (err)
            return err;
        // Taken after the copy from user space, so write access to the mount is not held while
        // user memory is read.
        err = mnt_want_write_file(f);
        if (err)
            return err;
        err = do_setxattr(mnt_idmap_of(f->f_path.mnt), f->f_path.dentry, &ctx);
        mnt_drop_write_file(f);
        return err;
    });
    kvfree(ctx.kvalue);
    return error;
}

long sys_getxattr(pt_regs* regs) { return getxattr_path(regs, LOOKUP_FOLLOW); }
long sys_lgetxattr(pt_regs* regs) { return getxattr_path(regs, 0); }

long sys_fgetxattr(pt_regs* regs)
{
    return xattr_on_fd(syscall_arg(regs, 0), [&](file* f) -> long {
        char kname[XATTR_NAME_LEN_MAX + 1];
        long err = xattr_copy_name(user_ptr<const char>(syscall_arg(regs, 1)), kname);
        if (err)
            return err;
        xattr_request ctx = {user_ptr<void>(syscall_arg(regs, 2)), nullptr, u32(syscall_arg(regs, 3)), kname, 0};
        return do_getxattr(mnt_idmap_of(f->f_path.mnt), f->f_path.dentry, &ctx);
    });
}

long sys_listxattr(pt_regs* regs) { return listxattr_path(regs, LOOKUP_FOLLOW); }
long sys_llistxattr(pt_regs* regs) { return listxattr_path(regs, 0); }

// Listing needs no write access to the mount and, as in the path form, no permission check is made
// here.
long sys_flistxattr(pt_regs* regs)
{
    return xattr_on_fd(syscall_arg(regs, 0), [&](file* f) -> long {
        return do_listxattr(f->f_path.dentry, user_ptr<char>(syscall_arg(regs, 1)), size_t(syscall_arg(regs, 2)));
    });
}

long sys_removexattr(pt_regs* regs) { return removexattr_path(regs, LOOKUP_FOLLOW); }
long sys_lremovexattr(pt_regs* regs) { return removexattr_path(regs, 0); }

// Descriptor first, then the name, then write access, which is dropped again whether or not the
// removal worked.
long sys_fremovexattr(pt_regs* regs)
{
    return xattr_on_fd(syscall_arg(regs, 0), [&](file* f) -> long {
        char kname[XATTR_NAME_LEN_MAX + 1];
        long err = xattr_copy_name(user_ptr<const char>(syscall_arg(regs, 1)), kname);
        if (err)
            return err;
        err = mnt_want_write_file(f);
        if (err)
            return err;
        err = do_removexattr(mnt_idmap_of(f->f_path.mnt), f->f_path.dentry, kname);
        mnt_drop_write_file(f);
        return err;
    });
}

// These become callable from modules. The forms starting with two underscores leave out some of
// the checks, locking or waiting, which a module using them must supply.
EXPORT_SYMBOL(generic_listxattr);
EXPORT_SYMBOL(__vfs_getxattr);
EXPORT_SYMBOL(vfs_getxattr);
EXPORT_SYMBOL(vfs_listxattr);
EXPORT_SYMBOL(__vfs_removexattr);
EXPORT_SYMBOL(vfs_removexattr);
EXPORT_SYMBOL(__vfs_removexattr_locked);
EXPORT_SYMBOL(__vfs_setxattr);
EXPORT_SYMBOL(vfs_setxattr);
EXPORT_SYMBOL(__vfs_setxattr_locked);
EXPORT_SYMBOL(xattr_full_name);
EXPORT_SYMBOL(xattr_supports_user_prefix);

}  // namespace orvek
