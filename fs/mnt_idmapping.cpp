// Id-mapped mounts: the four translations between the ids a file system
// stores (in its superblock's user namespace) and the ids a mount presents
// (through the mapping's owner), and the mapping records themselves.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/slab.h>

namespace orvek {

mnt_idmap nop_mnt_idmap = {.owner = &init_user_ns, .count = {{1}}};

namespace {

// The mapping changes nothing for this file system.
bool no_idmapping(const mnt_idmap* idmap, const user_namespace* fs_userns)
{
    return idmap->owner == &init_user_ns || idmap->owner == fs_userns;
}

}  // namespace

vfsuid_t make_vfsuid(mnt_idmap* idmap, user_namespace* fs_userns, kuid_t kuid)
{
    if (no_idmapping(idmap, fs_userns))
        return vfsuid_t{kuid};
    u32 uid = fs_userns == &init_user_ns ? kuid : from_kuid(fs_userns, kuid);
    if (uid == u32(-1))
        return INVALID_VFSUID;
    return vfsuid_t{make_kuid(idmap->owner, uid)};
}

vfsgid_t make_vfsgid(mnt_idmap* idmap, user_namespace* fs_userns, kgid_t kgid)
{
    if (no_idmapping(idmap, fs_userns))
        return vfsgid_t{kgid};
    u32 gid = fs_userns == &init_user_ns ? kgid : from_kgid(fs_userns, kgid);
    if (gid == u32(-1))
        return INVALID_VFSGID;
    return vfsgid_t{make_kgid(idmap->owner, gid)};
}

kuid_t from_vfsuid(mnt_idmap* idmap, user_namespace* fs_userns, vfsuid_t vfsuid)
{
    if (no_idmapping(idmap, fs_userns))
        return vfsuid.val;
    u32 uid = from_kuid(idmap->owner, vfsuid.val);
    if (uid == u32(-1))
        return INVALID_UID;
    if (fs_userns == &init_user_ns)
        return uid;
    return make_kuid(fs_userns, uid);
}

kgid_t from_vfsgid(mnt_idmap* idmap, user_namespace* fs_userns, vfsgid_t vfsgid)
{
    if (no_idmapping(idmap, fs_userns))
        return vfsgid.val;
    u32 gid = from_kgid(idmap->owner, vfsgid.val);
    if (gid == u32(-1))
        return INVALID_GID;
    if (fs_userns == &init_user_ns)
        return gid;
    return make_kgid(fs_userns, gid);
}

int vfsgid_in_group_p(vfsgid_t vfsgid) { return in_group_p(vfsgid.val); }

bool check_fsmapping(const mnt_idmap* idmap, const superblock* sb) { return idmap->owner != sb->s_user_ns; }

mnt_idmap* alloc_mnt_idmap(user_namespace* mnt_userns)
{
    auto* idmap = static_cast<mnt_idmap*>(kzalloc(sizeof(mnt_idmap), GFP_KERNEL_ACCOUNT));
    if (!idmap)
        return ERR_PTR<mnt_idmap>(-ENOMEM);
    idmap->owner = get_user_ns(mnt_userns);
    refcount_set(&idmap->count, 1);
    return idmap;
}

mnt_idmap* mnt_idmap_get(mnt_idmap* idmap)
{
    if (idmap != &nop_mnt_idmap)
        refcount_inc(&idmap->count);
    return idmap;
}

void mnt_idmap_put(mnt_idmap* idmap)
{
    if (idmap == &nop_mnt_idmap || !refcount_dec_and_test(&idmap->count))
        return;
    if (idmap->owner)
        put_user_ns(idmap->owner);
    kfree(idmap);
}

EXPORT_SYMBOL(from_vfsgid);
EXPORT_SYMBOL(from_vfsuid);
EXPORT_SYMBOL(make_vfsgid);
EXPORT_SYMBOL(make_vfsuid);
EXPORT_SYMBOL(nop_mnt_idmap);
EXPORT_SYMBOL(vfsgid_in_group_p);

}  // namespace orvek
