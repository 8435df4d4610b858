// Kernel-wide user, group and project ids, and their translation to and
// from the ids a user namespace shows its members.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using kuid_t = u32;
using kgid_t = u32;
using kprojid_t = u32;
constexpr kuid_t INVALID_UID = 0xffffffff;
constexpr kgid_t INVALID_GID = 0xffffffff;
constexpr kprojid_t INVALID_PROJID = 0xffffffff;
constexpr kuid_t GLOBAL_ROOT_UID = 0;
constexpr kgid_t GLOBAL_ROOT_GID = 0;
// The project id shown for a kernel project id without a mapping.
constexpr u32 OVERFLOW_PROJID = 65534;
constexpr int DEFAULT_OVERFLOWUID = 65534;
constexpr int DEFAULT_OVERFLOWGID = 65534;

struct user_namespace;

ORVEK_C_BEGIN
// The ids shown for kernel ids that have no mapping in the reader's
// namespace (kernel.overflowuid and kernel.overflowgid), and the pair file
// systems use (fs.overflowuid and fs.overflowgid).
extern int overflowuid;
extern int overflowgid;
extern int fs_overflowuid;
extern int fs_overflowgid;

// The kernel id of a namespace's id, or the invalid id when unmapped.
kuid_t make_kuid(user_namespace* ns, u32 uid);
kgid_t make_kgid(user_namespace* ns, u32 gid);
kprojid_t make_kprojid(user_namespace* ns, u32 projid);
// A kernel id as the namespace sees it: 0xffffffff when unmapped, or with
// the munged forms the overflow id.
u32 from_kuid(user_namespace* ns, kuid_t kuid);
u32 from_kgid(user_namespace* ns, kgid_t kgid);
u32 from_kprojid(user_namespace* ns, kprojid_t kprojid);
u32 from_kuid_munged(user_namespace* ns, kuid_t kuid);
u32 from_kgid_munged(user_namespace* ns, kgid_t kgid);
u32 from_kprojid_munged(user_namespace* ns, kprojid_t kprojid);
ORVEK_C_END

inline bool uid_valid(kuid_t uid) { return uid != INVALID_UID; }
inline bool gid_valid(kgid_t gid) { return gid != INVALID_GID; }
// Whether a kernel id has an id of its own in the namespace.
inline bool kuid_has_mapping(user_namespace* ns, kuid_t uid) { return from_kuid(ns, uid) != u32(-1); }
inline bool kgid_has_mapping(user_namespace* ns, kgid_t gid) { return from_kgid(ns, gid) != u32(-1); }

}  // namespace orvek
