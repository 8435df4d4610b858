// Capabilities: the 41 privileges of the super-user, the checks every
// privileged operation asks, and the capget and capset calls.
#pragma once

#include <orvek/capability_abi.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct user_namespace;
struct file;
struct inode;
struct mnt_idmap;
struct pt_regs;

// The capability numbers and the user records of capget and capset are in
// <orvek/capability_abi.h>.
constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }
constexpr u64 cap_to_mask(int cap) { return u64(1) << cap; }
// Bits 0-40: the high word keeps 0x1ff.
constexpr u64 CAP_VALID_MASK = 0x1ffffffffffull;

// Options of cap_capable.
constexpr unsigned CAP_OPT_NONE = 0;
constexpr unsigned CAP_OPT_NOAUDIT = 2;
constexpr unsigned CAP_OPT_INSETID = 4;

// The user records keep their layout.
static_assert(sizeof(user_cap_header) == 8 && sizeof(user_cap_data) == 12);

ORVEK_C_BEGIN
// Whether exec honours file capabilities ("no_file_caps" clears it).
extern int file_caps_enabled;

// Checks on the current task's subjective credentials; a success marks the
// task as having used privilege (PF_SUPERPRIV). A capability above 40 is a
// fatal error.
bool capable(int cap);
bool ns_capable(user_namespace* ns, int cap);
bool ns_capable_noaudit(user_namespace* ns, int cap);
bool ns_capable_setid(user_namespace* ns, int cap);
// Checks on a task's objective credentials; nothing is recorded.
bool has_capability(task_struct* t, int cap);
bool has_capability_noaudit(task_struct* t, int cap);
bool has_ns_capability(task_struct* t, user_namespace* ns, int cap);
bool has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap);
// Whether the credentials f was opened with hold cap in ns; nothing is
// recorded. A capability above 40 warns and is refused.
bool file_ns_capable(const file* f, user_namespace* ns, int cap);
// Capable in the caller's own namespace, with the inode's owner and group
// both mapped there.
bool capable_wrt_inode_uidgid(mnt_idmap* idmap, const inode* ino, int cap);
bool privileged_wrt_inode_uidgid(user_namespace* ns, mnt_idmap* idmap, const inode* ino);
bool ptracer_capable(task_struct* tsk, user_namespace* ns);

long sys_capget(pt_regs* regs);
long sys_capset(pt_regs* regs);
ORVEK_C_END

// Whether every capability of a is in set.
constexpr bool cap_issubset(u64 a, u64 set) { return !(a & ~set); }

}  // namespace orvek
