// kernfs symlinks: link nodes that hold a reference on their target, and
// their bodies, the relative path from the link's directory to the target,
// computed afresh on every read.
#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/libfs.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/string.h>

#include "kernfs-internal.h"

namespace orvek {

namespace {

// A link stores its target node, not a path. Reading it climbs from the link's parent to the
// nearest directory above the target, writing "../" for each level, and then adds the names down
// to the target. kernfs_rwsem is held for reading meanwhile, so that the tree keeps its shape.
constexpr size_t KERNFS_LINK_MAX = 4096;

// A node does not count as its own ancestor, so a link in /a/b to /a climbs past a and reads
// "../../a". top is still compared with base before the walk stops.
bool kernfs_is_ancestor(const kernfs_node* base, const kernfs_node* kn, const kernfs_node* top)
{
    for (const kernfs_node* at = kn->parent; at; at = at->parent) {
        if (at == base)
            return true;
        if (at == top)
            break;
    }
    return false;
}

// The body of a link in parent to target, into a zeroed buffer of
// KERNFS_LINK_MAX bytes; kernfs_rwsem held.
int kernfs_get_target_path(const kernfs_node* parent, const kernfs_node* target, char* path)
{
    rwsem_assert_held(&kernfs_root_of(parent)->kernfs_rwsem);
    const kernfs_node* top = kernfs_root_of(target)->kn;
    char* s = path;
    const kernfs_node* base = parent;
    // For a link in /a/b to /a/c/d, b is not above d: one "../" is written, base becomes a, and
    // the result is "../c/d".
    while (base != top) {
        if (kernfs_is_ancestor(base, target, top))
            break;
        if (size_t(s - path) + 3 >= KERNFS_LINK_MAX)
            return -ENAMETOOLONG;
        memcpy(s, "../", 3);
        s += 3;
        base = base->parent;
    }

    size_t len = 0;
    for (const kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent)
        len += strlen(kn->name) + 1;
    // A target that is the top node adds no names and is refused here.
    if (len < 2)
        return -EINVAL;
    // The last name takes no slash. The bound below leaves room for a zero byte, which the zeroed
    // buffer already holds.
    len--;
    if (size_t(s - path) + len >= KERNFS_LINK_MAX)
        return -ENAMETOOLONG;

    // Names from the end backwards: the target's last.
    for (const kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent) {
        size_t slen = strlen(kn->name);
        len -= slen;
        memcpy(s + len, kn->name, slen);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

const char* kernfs_iop_get_link(dentry* d, inode*, delayed_call* done)
{
    // A null dentry means an RCU path walk, which must not sleep as the allocation below may;
    // -ECHILD has the walk retried in a mode that can.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    auto* body = static_cast<char*>(kzalloc(KERNFS_LINK_MAX, GFP_KERNEL));
    if (!body)
        return ERR_PTR<const char>(-ENOMEM);
    kernfs_node* kn = kernfs_dentry_node(d);
    kernfs_root* root = kernfs_root_of(kn);
    down_read(&root->kernfs_rwsem);
    int error = kernfs_get_target_path(kn->parent, kn->symlink.target, body);
    up_read(&root->kernfs_rwsem);
    if (error < 0) {
        kfree(body);
        return ERR_PTR<const char>(error);
    }
    // From here on the caller frees body, through the delayed call.
    set_delayed_call(done, kfree_link, body);
    return body;
}

}  // namespace

kernfs_node* kernfs_create_link(kernfs_node* parent, const char* name, kernfs_node* target)
{
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    if (target->attr_record) {
        uid = target->attr_record->ia_uid;
        gid = target->attr_record->ia_gid;
    }
    kernfs_node* kn = kernfs_new_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    // The reference belongs to the link node, so the failure path below puts only kn.
    kn->symlink.target = target;
    kernfs_get(target);
    int error = kernfs_add_one(kn);
    if (!error)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(error);
}

const inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

}  // namespace orvek
