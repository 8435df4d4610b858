// Id-mapped mounts: a mount may present the owners of its files through a
// user namespace other than the file system's own. Ids as seen through a
// mount are kept in their own types so that they never mix with plain kernel
// ids; an id without a mapping becomes the invalid id, which matches nothing.
#pragma once

#include <orvek/compiler.h>
#include <orvek/cred.h>
#include <orvek/refcount.h>
#include <orvek/types.h>

namespace orvek {

struct superblock;

struct mnt_idmap {
    user_namespace* owner;  // whose mapping the mount applies; referenced
    refcount_t count;
};

struct vfsuid_t {
    kuid_t val;
};
struct vfsgid_t {
    kgid_t val;
};
constexpr vfsuid_t INVALID_VFSUID{INVALID_UID};
constexpr vfsgid_t INVALID_VFSGID{INVALID_GID};

constexpr bool vfsuid_valid(vfsuid_t u) { return u.val != INVALID_UID; }
constexpr bool vfsgid_valid(vfsgid_t g) { return g.val != INVALID_GID; }
// Equal and both valid: the invalid id equals nothing, itself included.
constexpr bool vfsuid_eq(vfsuid_t a, vfsuid_t b) { return vfsuid_valid(a) && a.val == b.val; }
constexpr bool vfsgid_eq(vfsgid_t a, vfsgid_t b) { return vfsgid_valid(a) && a.val == b.val; }
constexpr bool vfsuid_eq_kuid(vfsuid_t a, kuid_t k) { return vfsuid_valid(a) && a.val == k; }
constexpr bool vfsgid_eq_kgid(vfsgid_t a, kgid_t k) { return vfsgid_valid(a) && a.val == k; }
constexpr kuid_t vfsuid_into_kuid(vfsuid_t u) { return u.val; }
constexpr kgid_t vfsgid_into_kgid(vfsgid_t g) { return g.val; }

ORVEK_C_BEGIN
// The identity mapping of every mount that was not made id-mapped; never
// counted or freed.
extern mnt_idmap nop_mnt_idmap;

vfsuid_t make_vfsuid(mnt_idmap* idmap, user_namespace* fs_userns, kuid_t kuid);
vfsgid_t make_vfsgid(mnt_idmap* idmap, user_namespace* fs_userns, kgid_t kgid);
kuid_t from_vfsuid(mnt_idmap* idmap, user_namespace* fs_userns, vfsuid_t vfsuid);
kgid_t from_vfsgid(mnt_idmap* idmap, user_namespace* fs_userns, vfsgid_t vfsgid);
int vfsgid_in_group_p(vfsgid_t vfsgid);
// True when the mapping's owner differs from the superblock's namespace.
bool check_fsmapping(const mnt_idmap* idmap, const superblock* sb);
// A new mapping owned by mnt_userns (count 1), or ERR_PTR(-ENOMEM).
mnt_idmap* alloc_mnt_idmap(user_namespace* mnt_userns);
mnt_idmap* mnt_idmap_get(mnt_idmap* idmap);
void mnt_idmap_put(mnt_idmap* idmap);
ORVEK_C_END

}  // namespace orvek
