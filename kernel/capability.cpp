// Capability checks and the capget and capset calls. The rule itself is the
// security policy's (cap_capable); this file chooses whose credentials and
// which namespace are asked, and records the use of privilege.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/security.h>
#include <orvek/sysctl.h>
#include <orvek/uaccess.h>

namespace orvek {

// Answers capability questions by picking a credential record and a namespace and handing both to
// cap_capable, where a return of zero means allowed. The capable and ns_capable family asks about
// current_cred() and marks the task with PF_SUPERPRIV on success, the has_ family reads another
// task's objective_cred under RCU, and the file and ptrace checks use a record stored earlier.
// capget and capset share cap_validate_magic, which turns the header's version into the record
// count that later sizes the user copy. capset fills a fresh record and commits it instead of
// editing the live one.
int file_caps_enabled = 1;

namespace {

constinit int cap_last_cap = CAP_LAST_CAP;
// Mode 0444 makes the entry read-only, so proc_dointvec reports the number and cannot change it.
constinit ctl_table capability_sysctls[] = {
    {.procname = "cap_last_cap", .data = &cap_last_cap, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
};

int capability_sysctl_init()
{
    register_sysctl_init("kernel", capability_sysctls, "capability_sysctls");
    return 0;
}
early_initcall(capability_sysctl_init);

int file_caps_disable(char*)
{
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);

// The wrappers differ only in the namespace and in opts, which goes to cap_capable unchanged. An
// invalid cap ends in BUG(), so a number that comes from user space has to be range-checked before
// it gets here.
bool ns_capable_common(user_namespace* ns, int cap, unsigned opts)
{
    if (unlikely(!cap_valid(cap))) {
        pr_crit("capability: capable() called with invalid cap=%u\n", unsigned(cap));
        BUG();
    }
    if (cap_capable(current_cred(), ns, cap, opts) == 0) {
        // Only a granted check sets the flag, and it does so whatever opts says, so the noaudit
        // wrapper marks the task too.
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

}  // namespace

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }

bool has_ns_capability(task_struct* t, user_namespace* ns, int cap)
{
    // The guard keeps the record alive while cap_capable reads it, because t may install other
    // credentials at any moment. The answer is a snapshot and may be out of date once the function
    // returns.
    rcu_read_guard rcu;
    int ret = cap_capable(t->objective_cred, ns, cap, CAP_OPT_NONE);
    return ret == 0;
}

bool has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap)
{
    rcu_read_guard rcu;
    int ret = cap_capable(t->objective_cred, ns, cap, CAP_OPT_NOAUDIT);
    return ret == 0;
}

// The caller's own credentials play no part: the answer depends on the record in f_cred, so it
// stays the same when another process uses the open file. A bad cap gives false and one warning
// here, where ns_capable_common would halt.
bool file_ns_capable(const file* f, user_namespace* ns, int cap)
{
    if (WARN_ON_ONCE(!cap_valid(cap)))
        return false;
    return cap_capable(f->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool has_capability(task_struct* t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_capability_noaudit(task_struct* t, int cap) { return has_ns_capability_noaudit(t, &init_user_ns, cap); }

bool privileged_wrt_inode_uidgid(user_namespace* ns, mnt_idmap* idmap, const inode* ino)
{
    // The owner and group, as the mount presents them, must mean something
    // in the namespace whose privilege is used.
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, ino);
    vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, ino);
    // Validity is tested before each conversion, and u32(-1) is from_kuid's and from_kgid's answer
    // for an id with no mapping in ns. An inode whose owner maps but whose group does not is
    // therefore refused.
    return vfsuid_valid(vfsuid) && vfsgid_valid(vfsgid) && from_kuid(ns, vfsuid_into_kuid(vfsuid)) != u32(-1) &&
           from_kgid(ns, vfsgid_into_kgid(vfsgid)) != u32(-1);
}

bool capable_wrt_inode_uidgid(mnt_idmap* idmap, const inode* ino, int cap)
{
    user_namespace* ns = current_cred()->user_ns;
    // The capability is asked first, so PF_SUPERPRIV can be set even when the ownership test then
    // returns false.
    return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, idmap, ino);
}

bool ptracer_capable(task_struct* tsk, user_namespace* ns)
{
    // Zero stands for allowed, so a null ptracer_cred skips the query and the function returns
    // true.
    int ret = 0;
    {
        rcu_read_guard rcu;
        // A task traced by nobody, or by a tracer that held the capability
        // when it attached.
        if (const cred* c = tsk->ptracer_cred)
            ret = cap_capable(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT);
    }
    return ret == 0;
}

// ---- capget and capset -------------------------------------------------------

namespace {

// A record carries 32 bits of each set, so one record covers capabilities 0 to 31 and two cover 0
// to 63.
constexpr unsigned VERSION_1_RECORDS = 1;
constexpr unsigned VERSION_3_RECORDS = 2;

void warn_legacy_use()
{
    static bool warned;
    if (!warned) {
        warned = true;
        pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                current->comm);
    }
}

void warn_deprecated_v2()
{
    static bool warned;
    if (!warned) {
        warned = true;
        pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                current->comm);
    }
}

// The number of data records of the header's version; -EINVAL (with the
// header rewritten to the current version) for an unknown one.
int cap_validate_magic(user_cap_header __user* header, unsigned* records)
{
    u32 version;
    if (get_user(version, &header->version))
        return -EFAULT;
    switch (version) {
    case _ORVEK_CAPABILITY_VERSION_1:
        warn_legacy_use();
        *records = VERSION_1_RECORDS;
        return 0;
    case _ORVEK_CAPABILITY_VERSION_2:
        warn_deprecated_v2();
        *records = VERSION_3_RECORDS;
        return 0;
    case _ORVEK_CAPABILITY_VERSION_3:
        *records = VERSION_3_RECORDS;
        return 0;
    default:
        if (put_user(_ORVEK_CAPABILITY_VERSION_3, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
}

long do_capget(user_cap_header __user* header, user_cap_data __user* dataptr)
{
    unsigned records = 0;
    int ret = cap_validate_magic(header, &records);
    // A null dataptr makes the call a version probe: an unknown version has already been replaced
    // in the header, so -EINVAL becomes 0 and the caller can read the supported version there.
    // -EFAULT is still reported.
    if (!dataptr || ret)
        return (!dataptr && ret == -EINVAL) ? 0 : ret;
    s32 pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;
    task_struct* target = current;
    u64 effective, inheritable, permitted;
    // Zero or the caller's own pid needs no lookup. For another task the pointer from
    // find_task_by_vpid is only good inside the guard, so cap_capget has to run before the guard
    // ends.
    if (pid && pid != __task_pid_nr_ns(target, PIDTYPE_PID, nullptr)) {
        rcu_read_guard rcu;
        target = find_task_by_vpid(pid);
        ret = target ? cap_capget(target, &effective, &inheritable, &permitted) : -ESRCH;
    } else {
        ret = cap_capget(target, &effective, &inheritable, &permitted);
    }
    if (ret)
        return ret;
    user_cap_data data[VERSION_3_RECORDS];
    data[0] = {u32(effective), u32(permitted), u32(inheritable)};
    // The second record holds the upper halves: capability 39 appears as bit 7 of data[1], since
    // 39 - 32 = 7.
    data[1] = {u32(effective >> 32), u32(permitted >> 32), u32(inheritable >> 32)};
    // Both records are always filled, but a version 1 caller gets only the first and sees nothing
    // of bits 32 and up.
    if (copy_to_user(dataptr, data, records * sizeof(user_cap_data)))
        return -EFAULT;
    return 0;
}

long do_capset(user_cap_header __user* header, const user_cap_data __user* data)
{
    unsigned records = 0;
    int ret = cap_validate_magic(header, &records);
    if (ret)
        return ret;
    s32 pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    // Only the caller's own sets can be changed.
    if (pid && pid != __task_pid_nr_ns(current, PIDTYPE_PID, nullptr))
        return -EPERM;
    // The zero fill matters for version 1, which copies one record: kdata[1] stays zero, so bits
    // 32 and up are requested as clear.
    user_cap_data kdata[VERSION_3_RECORDS] = {};
    if (copy_from_user(kdata, data, records * sizeof(user_cap_data)))
        return -EFAULT;
    // Bits outside CAP_VALID_MASK are dropped silently and cause no error.
    u64 effective = (u64(kdata[1].effective) << 32 | kdata[0].effective) & CAP_VALID_MASK;
    u64 permitted = (u64(kdata[1].permitted) << 32 | kdata[0].permitted) & CAP_VALID_MASK;
    u64 inheritable = (u64(kdata[1].inheritable) << 32 | kdata[0].inheritable) & CAP_VALID_MASK;
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    ret = cap_capset(nw, current_cred(), &effective, &inheritable, &permitted);
    // No task points at nw yet, so dropping it leaves the caller's credentials as they were. On
    // success commit_creds takes over the reference.
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

}  // namespace

long sys_capget(pt_regs* regs)
{
    return do_capget(reinterpret_cast<user_cap_header __user*>(regs->gpr[3]),
                     reinterpret_cast<user_cap_data __user*>(regs->gpr[4]));
}

long sys_capset(pt_regs* regs)
{
    return do_capset(reinterpret_cast<user_cap_header __user*>(regs->gpr[3]),
                     reinterpret_cast<const user_cap_data __user*>(regs->gpr[4]));
}

EXPORT_SYMBOL(capable);
EXPORT_SYMBOL(capable_wrt_inode_uidgid);
EXPORT_SYMBOL(file_ns_capable);
EXPORT_SYMBOL(has_capability);
EXPORT_SYMBOL(has_capability_noaudit);
EXPORT_SYMBOL(has_ns_capability);
EXPORT_SYMBOL(ns_capable);
EXPORT_SYMBOL(ns_capable_noaudit);
EXPORT_SYMBOL(ns_capable_setid);

}  // namespace orvek
