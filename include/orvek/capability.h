// Capabilities: the 41 privileges of the super-user, the checks every
// privileged operation asks, and the capget and capset calls.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct user_namespace;
struct file;
struct inode;
struct mnt_idmap;
struct pt_regs;

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_ORVEK_IMMUTABLE = 9;
constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr int CAP_NET_BROADCAST = 11;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_IPC_OWNER = 15;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_PACCT = 20;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_LEASE = 28;
constexpr int CAP_AUDIT_WRITE = 29;
constexpr int CAP_AUDIT_CONTROL = 30;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_MAC_OVERRIDE = 32;
constexpr int CAP_MAC_ADMIN = 33;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_WAKE_ALARM = 35;
constexpr int CAP_BLOCK_SUSPEND = 36;
constexpr int CAP_AUDIT_READ = 37;
constexpr int CAP_PERFMON = 38;
constexpr int CAP_BPF = 39;
constexpr int CAP_CHECKPOINT_RESTORE = 40;
constexpr int CAP_LAST_CAP = 40;

constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }
constexpr u64 cap_to_mask(int cap) { return u64(1) << cap; }
// Bits 0-40: the high word keeps 0x1ff.
constexpr u64 CAP_VALID_MASK = 0x1ffffffffffull;

// Options of cap_capable.
constexpr unsigned CAP_OPT_NONE = 0;
constexpr unsigned CAP_OPT_NOAUDIT = 2;
constexpr unsigned CAP_OPT_INSETID = 4;

// The user records of capget and capset.
constexpr u32 _ORVEK_CAPABILITY_VERSION_1 = 0x19980330;
constexpr u32 _ORVEK_CAPABILITY_VERSION_2 = 0x20071026;
constexpr u32 _ORVEK_CAPABILITY_VERSION_3 = 0x20080522;
struct user_cap_header {
    u32 version;
    s32 pid;
};
struct user_cap_data {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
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

}  // namespace orvek
