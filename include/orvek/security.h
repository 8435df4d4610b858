// The security policy of this build: the capability rules, called directly
// at each place a security question is asked. Each rule returns 0 to allow
// and a negative error (usually -EPERM) to refuse.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct cred;
struct task_struct;
struct user_namespace;
struct timespec64;
struct mm_struct;
struct ctl_table;
struct dentry;

// Securebits of the credentials.
constexpr unsigned SECURE_NOROOT = 0x01;
constexpr unsigned SECURE_NOROOT_LOCKED = 0x02;
constexpr unsigned SECURE_NO_SETUID_FIXUP = 0x04;
constexpr unsigned SECURE_NO_SETUID_FIXUP_LOCKED = 0x08;
constexpr unsigned SECURE_KEEP_CAPS = 0x10;
constexpr unsigned SECURE_KEEP_CAPS_LOCKED = 0x20;
constexpr unsigned SECURE_NO_CAP_AMBIENT_RAISE = 0x40;
constexpr unsigned SECURE_NO_CAP_AMBIENT_RAISE_LOCKED = 0x80;
constexpr unsigned SECURE_ALL_BITS = 0x55;
constexpr unsigned SECURE_ALL_LOCKS = 0xaa;

// The capabilities of file-system access (CAP_CHOWN ... CAP_MAC_OVERRIDE).
constexpr u64 CAP_FS_SET = 0x000000010800021Full;

// Kinds of user-id change for cap_task_fix_setuid.
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;

// The capability prctl options and the ambient sub-operations.
constexpr int PR_GET_KEEPCAPS = 7;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_GET_SECUREBITS = 27;
constexpr int PR_SET_SECUREBITS = 28;
constexpr int PR_CAP_AMBIENT = 47;
constexpr unsigned long PR_CAP_AMBIENT_IS_SET = 1;
constexpr unsigned long PR_CAP_AMBIENT_RAISE = 2;
constexpr unsigned long PR_CAP_AMBIENT_LOWER = 3;
constexpr unsigned long PR_CAP_AMBIENT_CLEAR_ALL = 4;

ORVEK_C_BEGIN
// The low-address mapping limit: the "mmap_min_addr" setting and the limit in
// effect, which always equals it.
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;

int cap_capable(const cred* c, user_namespace* target_ns, int cap, unsigned opts);
int cap_settime(const timespec64* ts, const struct timezone* tz);
int cap_ptrace_access_check(task_struct* child, unsigned mode);
int cap_ptrace_traceme(task_struct* parent);
int cap_capget(task_struct* target, u64* effective, u64* inheritable, u64* permitted);
int cap_capset(cred* new_cred, const cred* old, const u64* effective, const u64* inheritable,
               const u64* permitted);
int cap_task_fix_setuid(cred* new_cred, const cred* old, int flags);
int cap_task_setscheduler(task_struct* p);
int cap_task_setioprio(task_struct* p, int ioprio);
int cap_task_setnice(task_struct* p, int nice);
// The result of a capability option, or -ENOSYS for another option.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// 1 when the caller may use the administrator's reserve.
int cap_vm_enough_memory(mm_struct* mm, long pages);
int cap_mmap_addr(unsigned long addr);
int mmap_min_addr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// 1 when the dentry's inode carries a file capability that a write must
// remove, 0 when not, or a negative error.
// TODO(interim): no file carries one until extended attributes exist.
int cap_inode_need_killpriv(dentry* d);
ORVEK_C_END

}  // namespace orvek
