// File capabilities: the "security.capability" attribute decoded for exec,
// the capability sets of a new program, the attribute as callers in other
// user namespaces read and write it, and the rules on other "security."
// attributes.
#include <orvek/binfmts.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/path.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/security.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/user_namespace.h>
#include <orvek/xattr.h>

namespace orvek {

namespace {

u32 cap_magic(const vfs_ns_cap_data* cap) { return le32_to_cpu(cap->magic_etc); }

bool is_v2header(size_t size, const vfs_ns_cap_data* cap)
{
    return size == XATTR_CAPS_SZ_2 && (cap_magic(cap) & ~VFS_CAP_FLAGS_EFFECTIVE) == VFS_CAP_REVISION_2;
}

bool is_v3header(size_t size, const vfs_ns_cap_data* cap)
{
    return size == XATTR_CAPS_SZ_3 && (cap_magic(cap) & ~VFS_CAP_FLAGS_EFFECTIVE) == VFS_CAP_REVISION_3;
}

// The root a file's capabilities belong to must be root of the caller's
// namespace or of one of its ancestors: capabilities granted for a
// namespace never reach a task outside it.
bool rootid_owns_currentns(vfsuid_t rootvfsuid)
{
    if (!vfsuid_valid(rootvfsuid))
        return false;
    kuid_t kroot = vfsuid_into_kuid(rootvfsuid);
    for (user_namespace* ns = current_user_ns();; ns = ns->parent) {
        if (from_kuid(ns, kroot) == 0)
            return true;
        if (ns == &init_user_ns || !ns->parent)
            return false;
    }
}

u64 cap_words(le32 lo, le32 hi) { return (u64(le32_to_cpu(hi)) << 32 | le32_to_cpu(lo)) & CAP_VALID_MASK; }

// The sets the file grants: what the bounding set lets through of its
// permitted set, and what the task's inheritable set meets of its own.
int bprm_caps_from_vfs_caps(const cpu_vfs_cap_data* caps, cred* nw, bool* effective, bool* has_fcap)
{
    *effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
    if (caps->magic_etc & VFS_CAP_REVISION_MASK)
        *has_fcap = true;
    nw->cap_permitted = (nw->cap_bounding & caps->permitted) | (nw->cap_inheritable & caps->inheritable);
    // A program that expects its capabilities effective at once would run
    // with less than it relies on; refuse it rather than run it short.
    if ((caps->permitted & ~nw->cap_permitted) && *effective)
        return -EPERM;
    return 0;
}

int get_file_caps(bprm* b, const file* f, bool* effective, bool* has_fcap)
{
    cred* nw = b->new_cred;
    nw->cap_permitted = 0;
    if (!file_caps_enabled)
        return 0;
    const vfsmount* mnt = f->f_path.mnt;
    if (!mnt_may_suid(mnt))
        return 0;
    // A file system mounted by an unprivileged user namespace grants nothing
    // to tasks outside it.
    if (!current_in_userns(mnt->mnt_sb->s_user_ns))
        return 0;
    cpu_vfs_cap_data vcaps;
    int rc = get_vfs_caps_from_disk(mnt->mnt_idmap, f->f_path.dentry, &vcaps);
    if (rc < 0) {
        if (rc == -EINVAL)
            pr_notice("Invalid argument reading file caps for %s\n", b->filename);
        else if (rc == -ENODATA)
            rc = 0;
    } else {
        rc = bprm_caps_from_vfs_caps(&vcaps, nw, effective, has_fcap);
    }
    if (rc)
        nw->cap_permitted = 0;
    return rc;
}

bool warned_setuid_root_fcaps;

// Root gains every capability its bounding set allows, unless the file's
// own capabilities are to be honoured for a set-user-ID-root program run by
// someone else.
void handle_privileged_root(bprm* b, const cred* old, bool has_fcap, bool* effective, kuid_t root)
{
    cred* nw = b->new_cred;
    if (old->securebits & SECURE_NOROOT)
        return;
    if (has_fcap && nw->euid == root && nw->uid != root) {
        if (!warned_setuid_root_fcaps) {
            warned_setuid_root_fcaps = true;
            pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all "
                    "capabilities.\n",
                    b->filename);
        }
        return;
    }
    if (nw->euid == root || nw->uid == root)
        nw->cap_permitted = old->cap_bounding | old->cap_inheritable;
    if (nw->euid == root)
        *effective = true;
}

}  // namespace

int get_vfs_caps_from_disk(mnt_idmap* idmap, const dentry* d, cpu_vfs_cap_data* cpu_caps)
{
    memset(cpu_caps, 0, sizeof(*cpu_caps));
    inode* ino = d_backing_inode(d);
    if (!ino)
        return -ENODATA;
    user_namespace* fs_ns = ino->i_sb->s_user_ns;
    vfs_ns_cap_data data{};
    ssize_t size = __vfs_getxattr(const_cast<dentry*>(d), ino, XATTR_NAME_CAPS, &data, XATTR_CAPS_SZ_3);
    if (size == -ENODATA || size == -EOPNOTSUPP)
        return -ENODATA;
    if (size < 0)
        return int(size);
    if (size_t(size) < sizeof(data.magic_etc))
        return -EINVAL;
    u32 magic = le32_to_cpu(data.magic_etc);
    cpu_caps->magic_etc = magic;
    kuid_t rootkuid = make_kuid(fs_ns, 0);
    unsigned words;
    switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        if (size_t(size) != XATTR_CAPS_SZ_1)
            return -EINVAL;
        words = 1;
        break;
    case VFS_CAP_REVISION_2:
        if (size_t(size) != XATTR_CAPS_SZ_2)
            return -EINVAL;
        words = 2;
        break;
    case VFS_CAP_REVISION_3:
        if (size_t(size) != XATTR_CAPS_SZ_3)
            return -EINVAL;
        words = 2;
        rootkuid = make_kuid(fs_ns, le32_to_cpu(data.rootid));
        break;
    default:
        return -EINVAL;
    }
    vfsuid_t rootvfsuid = make_vfsuid(idmap, fs_ns, rootkuid);
    if (!vfsuid_valid(rootvfsuid))
        return -ENODATA;
    if (!rootid_owns_currentns(rootvfsuid))
        return -ENODATA;
    le32 zero = cpu_to_le32(0);
    cpu_caps->permitted = cap_words(data.data[0].permitted, words > 1 ? data.data[1].permitted : zero);
    cpu_caps->inheritable = cap_words(data.data[0].inheritable, words > 1 ? data.data[1].inheritable : zero);
    cpu_caps->rootid = rootkuid;
    return 0;
}

int cap_bprm_creds_from_file(bprm* b, const file* f)
{
    const cred* old = current_cred();
    cred* nw = b->new_cred;
    bool effective = false, has_fcap = false;
    if (WARN_ON(!ambient_invariant_ok(old)))
        return -EPERM;
    int ret = get_file_caps(b, f, &effective, &has_fcap);
    if (ret < 0)
        return ret;
    kuid_t root = make_kuid(nw->user_ns, 0);
    handle_privileged_root(b, old, has_fcap, &effective, root);

    bool gained = !cap_issubset(nw->cap_permitted, old->cap_permitted);
    if (gained)
        b->personality_clear |= PER_CLEAR_ON_SETID;
    bool is_setid = nw->euid != old->uid || nw->egid != old->gid;

    // A program that would gain privilege under a tracer that could not
    // have attached to it, through shared state, or with no-new-privileges
    // keeps only what the caller already had.
    if ((is_setid || gained) &&
        ((b->unsafe_mask & ~LSM_UNSAFE_PTRACE) || !ptracer_capable(current, nw->user_ns))) {
        if (!ns_capable(nw->user_ns, CAP_SETUID) || (b->unsafe_mask & LSM_UNSAFE_NO_NEW_PRIVS)) {
            nw->euid = nw->uid;
            nw->egid = nw->gid;
        }
        nw->cap_permitted &= old->cap_permitted;
    }
    nw->suid = nw->fsuid = nw->euid;
    nw->sgid = nw->fsgid = nw->egid;

    // File capabilities and set-id programs replace what was inherited.
    if (has_fcap || is_setid)
        nw->cap_ambient = 0;
    u64 file_permitted = nw->cap_permitted;
    nw->cap_permitted |= nw->cap_ambient;
    nw->cap_effective = effective ? nw->cap_permitted : nw->cap_ambient;
    if (WARN_ON(!ambient_invariant_ok(nw)))
        return -EPERM;
    nw->securebits &= ~SECURE_KEEP_CAPS;

    // The program is told to distrust its environment when it runs with
    // privilege its caller did not hand it.
    if (is_setid || (nw->uid != root && (effective || (file_permitted & ~nw->cap_ambient))))
        b->secure_exec = 1;
    return 0;
}

int cap_inode_need_killpriv(dentry* d)
{
    inode* ino = d_backing_inode(d);
    ssize_t size = __vfs_getxattr(d, ino, XATTR_NAME_CAPS, nullptr, 0);
    return size > 0 ? 1 : 0;
}

int cap_inode_killpriv(mnt_idmap* idmap, dentry* d)
{
    int error = __vfs_removexattr(idmap, d, XATTR_NAME_CAPS);
    return error == -EOPNOTSUPP ? 0 : error;
}

int cap_inode_getsecurity(mnt_idmap* idmap, inode* ino, const char* name, void** buffer, bool alloc)
{
    if (strcmp(name, XATTR_CAPS_SUFFIX) != 0)
        return -EOPNOTSUPP;
    dentry* d = d_find_any_alias(ino);
    if (!d)
        return -EINVAL;
    char* tmpbuf = nullptr;
    ssize_t size = vfs_getxattr_alloc(idmap, d, XATTR_NAME_CAPS, &tmpbuf, XATTR_CAPS_SZ_3, GFP_NOFS);
    dput(d);
    if (size <= 0 || !tmpbuf) {
        kfree(tmpbuf);
        return int(size);
    }
    auto* cap = reinterpret_cast<vfs_ns_cap_data*>(tmpbuf);
    u32 root;
    bool stored_v2 = is_v2header(size_t(size), cap);
    if (stored_v2) {
        root = 0;
    } else if (is_v3header(size_t(size), cap)) {
        root = le32_to_cpu(cap->rootid);
    } else {
        kfree(tmpbuf);
        return -EINVAL;
    }
    user_namespace* fs_ns = ino->i_sb->s_user_ns;
    vfsuid_t vfsroot = make_vfsuid(idmap, fs_ns, make_kuid(fs_ns, root));
    u32 mappedroot = from_kuid(current_user_ns(), vfsuid_into_kuid(vfsroot));
    u32 eff = cap_magic(cap) & VFS_CAP_FLAGS_EFFECTIVE;

    // A root that is an ordinary uid in the caller's namespace is shown as
    // that uid in a revision-3 value.
    if (mappedroot != u32(-1) && mappedroot != 0) {
        if (!alloc) {
            kfree(tmpbuf);
            return int(XATTR_CAPS_SZ_3);
        }
        vfs_ns_cap_data* out = cap;
        if (stored_v2) {
            out = static_cast<vfs_ns_cap_data*>(kzalloc(XATTR_CAPS_SZ_3, GFP_KERNEL));
            if (!out) {
                kfree(tmpbuf);
                return -ENOMEM;
            }
            out->magic_etc = cpu_to_le32(VFS_CAP_REVISION_3 | eff);
            memcpy(out->data, cap->data, sizeof(out->data));
            kfree(tmpbuf);
        }
        out->rootid = cpu_to_le32(mappedroot);
        *buffer = out;
        return int(XATTR_CAPS_SZ_3);
    }

    // Otherwise the capabilities hold for the caller's own root, or for the
    // root of an ancestor: a plain revision-2 value.
    if (!rootid_owns_currentns(vfsroot)) {
        kfree(tmpbuf);
        return -EOVERFLOW;
    }
    if (alloc) {
        if (!stored_v2) {
            auto* out = static_cast<vfs_ns_cap_data*>(kzalloc(XATTR_CAPS_SZ_2, GFP_KERNEL));
            if (!out) {
                kfree(tmpbuf);
                return -ENOMEM;
            }
            out->magic_etc = cpu_to_le32(VFS_CAP_REVISION_2 | eff);
            memcpy(out->data, cap->data, sizeof(out->data));
            *buffer = out;
        } else {
            *buffer = tmpbuf;
            tmpbuf = nullptr;
        }
    }
    kfree(tmpbuf);
    return int(XATTR_CAPS_SZ_2);
}

int cap_convert_nscap(mnt_idmap* idmap, dentry* d, const void** ivalue, size_t size)
{
    if (!*ivalue)
        return -EINVAL;
    const auto* cap = static_cast<const vfs_ns_cap_data*>(*ivalue);
    bool v3 = is_v3header(size, cap);
    if (!is_v2header(size, cap) && !v3)
        return -EINVAL;
    inode* ino = d_backing_inode(d);
    if (!capable_wrt_inode_uidgid(idmap, ino, CAP_SETFCAP))
        return -EPERM;
    user_namespace* fs_ns = ino->i_sb->s_user_ns;
    if (size == XATTR_CAPS_SZ_2 && idmap == &nop_mnt_idmap && ns_capable(fs_ns, CAP_SETFCAP))
        return int(size);

    // Everything else is stored as a revision-3 value whose root id is
    // expressed in the file system's own namespace.
    u32 rootid = v3 ? le32_to_cpu(cap->rootid) : 0;
    kuid_t kroot = make_kuid(current_user_ns(), rootid);
    if (!uid_valid(kroot))
        return -EINVAL;
    kuid_t fsroot = from_vfsuid(idmap, fs_ns, vfsuid_t{kroot});
    if (!uid_valid(fsroot))
        return -EINVAL;
    u32 nsrootid = from_kuid(fs_ns, fsroot);
    if (nsrootid == u32(-1))
        return -EINVAL;
    auto* nscap = static_cast<vfs_ns_cap_data*>(kzalloc(XATTR_CAPS_SZ_3, GFP_KERNEL));
    if (!nscap)
        return -ENOMEM;
    nscap->magic_etc = cpu_to_le32(VFS_CAP_REVISION_3 | (cap_magic(cap) & VFS_CAP_FLAGS_EFFECTIVE));
    memcpy(nscap->data, cap->data, sizeof(nscap->data));
    nscap->rootid = cpu_to_le32(nsrootid);
    *ivalue = nscap;
    return int(XATTR_CAPS_SZ_3);
}

int cap_inode_setxattr(dentry* d, const char* name, const void*, size_t, int)
{
    if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) != 0)
        return 0;
    // The capability attribute is checked when it is converted.
    if (strcmp(name, XATTR_NAME_CAPS) == 0)
        return 0;
    if (!ns_capable(d->d_sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}

int cap_inode_removexattr(mnt_idmap* idmap, dentry* d, const char* name)
{
    if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) != 0)
        return 0;
    if (strcmp(name, XATTR_NAME_CAPS) == 0) {
        inode* ino = d_backing_inode(d);
        if (!ino)
            return -EINVAL;
        if (!capable_wrt_inode_uidgid(idmap, ino, CAP_SETFCAP))
            return -EPERM;
        return 0;
    }
    if (!ns_capable(d->d_sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}

}  // namespace orvek
