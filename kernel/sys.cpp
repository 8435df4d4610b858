// The identity system calls: reading and changing the user and group ids
// of the caller, and its process and thread ids. Every change is made on a
// copy of the credentials, checked against the credentials at entry, and
// committed whole or not at all.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/pid.h>
#include <orvek/sched/signal.h>
#include <orvek/security.h>
#include <orvek/uaccess.h>
#include <orvek/uid_calls.h>

namespace orvek {

namespace {

// The user and group id calls run in one sequence: convert the caller's numbers into kernel ids in
// its user namespace, copy its credentials, test each change against the old set, then commit the
// copy or drop it. The uid calls that change more than the filesystem id share a tail that also
// adjusts capabilities and process accounting, while the gid calls commit directly. Once a copy
// exists, every path must end in exactly one commit_creds or abort_creds. Thin handlers at the end
// unpack registers, and the getters only read. The constant here is the argument that means "leave
// this id alone".
constexpr u32 ID_UNCHANGED = u32(-1);

// Privilege is judged in the caller's own user namespace and from the credentials at entry, so ids
// already written to the copy cannot influence the answer.
bool setuid_privileged(const cred* old) { return ns_capable_setid(old->user_ns, CAP_SETUID); }
bool setgid_privileged(const cred* old) { return ns_capable_setid(old->user_ns, CAP_SETGID); }

// Moves the copy to the user record of its new real uid.
int set_user(cred* nw)
{
    // The new record is obtained before the old one is given up. If that fails, the copy still
    // holds its former user and the caller can pass it to abort_creds as it is.
    user_struct* new_user = alloc_uid(nw->uid);
    if (!new_user)
        return -EAGAIN;
    free_uid(nw->user);
    nw->user = new_user;
    return 0;
}

// A user over its process limit may not exec until it is under it again.
void flag_nproc_exceeded(cred* nw)
{
    // This compares with the credentials still in force, so it has to run before commit_creds;
    // afterwards both sides would be the same and the function would always return here. With
    // unchanged accounting the flag keeps its present value.
    if (nw->ucounts == current_cred()->ucounts)
        return;
    if (is_rlimit_overlimit(nw->ucounts, UCOUNT_RLIMIT_NPROC, current->signal->rlimits[RLIMIT_NPROC_INDEX][0]) &&
        nw->user != &root_user_record)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
}

// The common tail of the uid calls: capabilities, accounting, commit.
long finish_uid_change(cred* nw, const cred* old, int mode)
{
    // This function takes over the copy: whichever way it returns, the copy has been committed or
    // aborted, and callers must not touch it again.
    int retval = cap_task_fix_setuid(nw, old, mode);
    if (retval < 0) {
        abort_creds(nw);
        return retval;
    }
    // The accounting record must match the new uid before flag_nproc_exceeded compares and
    // measures it. A failure here is reported as -EAGAIN, like a failed set_user.
    if (set_cred_ucounts(nw) < 0) {
        abort_creds(nw);
        return -EAGAIN;
    }
    flag_nproc_exceeded(nw);
    return commit_creds(nw);
}

// The gid calls pass their kgid_t values here too, so the two id types must stay interchangeable
// for this parameter list.
bool is_one_of(kuid_t id, kuid_t a, kuid_t b, kuid_t c) { return id == a || id == b || id == c; }

int put_id(u32 value, u32 __user* at)
{
    // The address bound is tested first, and put_user is not attempted for an address beyond it.
    if (reinterpret_cast<unsigned long>(at) > LAST_USER_WORD || put_user(value, at))
        return -EFAULT;
    return 0;
}

// An id returned as the call's value: ids at the top of the 32-bit range
// are ids, not errors.
long id_result(u32 id)
{
    // Read as a signed 32-bit number, the id 4294967280 is -16 and would look like an error code,
    // so such a return is explicitly marked as a success.
    if (IS_ERR_VALUE(id))
        force_successful_syscall_return();
    return long(id);
}

}  // namespace

long __sys_setuid(u32 uid)
{
    const cred* old = current_cred();
    kuid_t kuid = make_kuid(old->user_ns, uid);
    if (!uid_valid(kuid))
        return -EINVAL;
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    // A privileged caller changes all four ids and so gives up its old identity for good. Without
    // privilege only the effective and filesystem ids move, and only to the old real or saved id.
    // With real 1000 and saved 0, setuid(0) makes the effective id 0 and keeps real 1000, while
    // setuid(1001) gives -EPERM.
    if (setuid_privileged(old)) {
        nw->suid = nw->uid = kuid;
        if (kuid != old->uid) {
            int retval = set_user(nw);
            if (retval < 0) {
                abort_creds(nw);
                return retval;
            }
        }
    } else if (kuid != old->uid && kuid != old->suid) {
        abort_creds(nw);
        return -EPERM;
    }
    nw->fsuid = nw->euid = kuid;
    return finish_uid_change(nw, old, LSM_SETID_ID);
}

long __sys_setreuid(u32 ruid, u32 euid)
{
    const cred* old = current_cred();
    user_namespace* ns = old->user_ns;
    kuid_t kruid = make_kuid(ns, ruid);
    kuid_t keuid = make_kuid(ns, euid);
    // The unchanged marker is let through before the validity test, because its converted value is
    // not a usable id and must not be read further down.
    if (ruid != ID_UNCHANGED && !uid_valid(kruid))
        return -EINVAL;
    if (euid != ID_UNCHANGED && !uid_valid(keuid))
        return -EINVAL;
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    bool privileged = setuid_privileged(old);
    if (ruid != ID_UNCHANGED) {
        nw->uid = kruid;
        // The real id may become the old real or effective id, but not the old saved one; the
        // effective id below may take any of the three.
        if (old->uid != kruid && old->euid != kruid && !privileged) {
            abort_creds(nw);
            return -EPERM;
        }
    }
    if (euid != ID_UNCHANGED) {
        nw->euid = keuid;
        if (!is_one_of(keuid, old->uid, old->euid, old->suid) && !privileged) {
            abort_creds(nw);
            return -EPERM;
        }
    }
    // The user record follows the real uid only, so a change of the effective id alone skips this
    // step.
    if (nw->uid != old->uid) {
        int retval = set_user(nw);
        if (retval < 0) {
            abort_creds(nw);
            return retval;
        }
    }
    // The saved id follows the new effective id when the real id was given or the effective id
    // becomes something other than the old real id. From real 1000, effective 0, saved 0,
    // setreuid(-1, 1000) keeps saved 0, so the caller can switch back; setreuid(0, 1000) swaps the
    // two and makes saved 1000.
    if (ruid != ID_UNCHANGED || (euid != ID_UNCHANGED && keuid != old->uid))
        nw->suid = nw->euid;
    nw->fsuid = nw->euid;
    return finish_uid_change(nw, old, LSM_SETID_RE);
}

long __sys_setresuid(u32 ruid, u32 euid, u32 suid)
{
    const cred* old = current_cred();
    user_namespace* ns = old->user_ns;
    kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
    bool ruid_given = ruid != ID_UNCHANGED, euid_given = euid != ID_UNCHANGED, suid_given = suid != ID_UNCHANGED;
    if ((ruid_given && !uid_valid(kruid)) || (euid_given && !uid_valid(keuid)) || (suid_given && !uid_valid(ksuid)))
        return -EINVAL;
    // A request that changes nothing succeeds without copying credentials. The effective id must
    // also equal the old filesystem id, since a full run would reset the latter. With all three
    // arguments -1 the call ends here and a differing filesystem id stays.
    if ((!ruid_given || kruid == old->uid) && (!euid_given || (keuid == old->euid && keuid == old->fsuid)) &&
        (!suid_given || ksuid == old->suid))
        return 0;
    // An id counts as new only if it is none of the three old ones, so they may be permuted
    // freely. From 1000, 1001, 1002 a call with (1002, 1000, 1001) needs no privilege, but an
    // effective id of 1003 does. The test precedes the copy, so refusal has nothing to abort.
    bool ruid_new = ruid_given && !is_one_of(kruid, old->uid, old->euid, old->suid);
    bool euid_new = euid_given && !is_one_of(keuid, old->uid, old->euid, old->suid);
    bool suid_new = suid_given && !is_one_of(ksuid, old->uid, old->euid, old->suid);
    if ((ruid_new || euid_new || suid_new) && !setuid_privileged(old))
        return -EPERM;
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    if (ruid_given) {
        nw->uid = kruid;
        if (kruid != old->uid) {
            int retval = set_user(nw);
            if (retval < 0) {
                abort_creds(nw);
                return retval;
            }
        }
    }
    if (euid_given)
        nw->euid = keuid;
    if (suid_given)
        nw->suid = ksuid;
    // The filesystem id follows the effective id even when only the real or saved id was given.
    nw->fsuid = nw->euid;
    return finish_uid_change(nw, old, LSM_SETID_RES);
}

long __sys_setgid(u32 gid)
{
    const cred* old = current_cred();
    kgid_t kgid = make_kgid(old->user_ns, gid);
    if (!gid_valid(kgid))
        return -EINVAL;
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    // As in __sys_setuid, privilege replaces all four ids, and otherwise only the effective and
    // filesystem ids move. There is no per-group record to switch, so the copy is committed
    // without finish_uid_change.
    if (setgid_privileged(old)) {
        nw->gid = nw->egid = nw->sgid = nw->fsgid = kgid;
    } else if (kgid == old->gid || kgid == old->sgid) {
        nw->egid = nw->fsgid = kgid;
    } else {
        abort_creds(nw);
        return -EPERM;
    }
    return commit_creds(nw);
}

long __sys_setregid(u32 rgid, u32 egid)
{
    const cred* old = current_cred();
    user_namespace* ns = old->user_ns;
    kgid_t krgid = make_kgid(ns, rgid);
    kgid_t kegid = make_kgid(ns, egid);
    if (rgid != ID_UNCHANGED && !gid_valid(krgid))
        return -EINVAL;
    if (egid != ID_UNCHANGED && !gid_valid(kegid))
        return -EINVAL;
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    bool privileged = setgid_privileged(old);
    if (rgid != ID_UNCHANGED) {
        if (old->gid == krgid || old->egid == krgid || privileged) {
            nw->gid = krgid;
        } else {
            abort_creds(nw);
            return -EPERM;
        }
    }
    if (egid != ID_UNCHANGED) {
        if (is_one_of(kegid, old->gid, old->egid, old->sgid) || privileged) {
            nw->egid = kegid;
        } else {
            abort_creds(nw);
            return -EPERM;
        }
    }
    // Same rule as for the saved uid in __sys_setreuid, with the comparison made against the old
    // real gid.
    if (rgid != ID_UNCHANGED || (egid != ID_UNCHANGED && kegid != old->gid))
        nw->sgid = nw->egid;
    nw->fsgid = nw->egid;
    return commit_creds(nw);
}

long __sys_setresgid(u32 rgid, u32 egid, u32 sgid)
{
    const cred* old = current_cred();
    user_namespace* ns = old->user_ns;
    kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
    bool rgid_given = rgid != ID_UNCHANGED, egid_given = egid != ID_UNCHANGED, sgid_given = sgid != ID_UNCHANGED;
    if ((rgid_given && !gid_valid(krgid)) || (egid_given && !gid_valid(kegid)) || (sgid_given && !gid_valid(ksgid)))
        return -EINVAL;
    if ((!rgid_given || krgid == old->gid) && (!egid_given || (kegid == old->egid && kegid == old->fsgid)) &&
        (!sgid_given || ksgid == old->sgid))
        return 0;
    // The old three gids may be rearranged without privilege; only an id from outside that set
    // calls for the capability.
    bool rgid_new = rgid_given && !is_one_of(krgid, old->gid, old->egid, old->sgid);
    bool egid_new = egid_given && !is_one_of(kegid, old->gid, old->egid, old->sgid);
    bool sgid_new = sgid_given && !is_one_of(ksgid, old->gid, old->egid, old->sgid);
    if ((rgid_new || egid_new || sgid_new) && !setgid_privileged(old))
        return -EPERM;
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    if (rgid_given)
        nw->gid = krgid;
    if (egid_given)
        nw->egid = kegid;
    if (sgid_given)
        nw->sgid = ksgid;
    nw->fsgid = nw->egid;
    return commit_creds(nw);
}

long __sys_setfsuid(u32 uid)
{
    const cred* old = current_cred();
    // The old id is the answer on success and failure alike, so it is computed before anything can
    // go wrong. A caller learns whether the change took effect only by asking again.
    long old_fsuid = long(from_kuid_munged(old->user_ns, old->fsuid));
    kuid_t kuid = make_kuid(old->user_ns, uid);
    if (!uid_valid(kuid))
        return old_fsuid;
    cred* nw = prepare_creds();
    if (!nw)
        return old_fsuid;
    // Setting the id it already has is not a change, so that case drops the copy below just as a
    // refusal does.
    if ((kuid == old->uid || kuid == old->euid || kuid == old->suid || kuid == old->fsuid ||
         setuid_privileged(old)) &&
        kuid != old->fsuid) {
        nw->fsuid = kuid;
        if (cap_task_fix_setuid(nw, old, LSM_SETID_FS) == 0) {
            commit_creds(nw);
            return old_fsuid;
        }
    }
    abort_creds(nw);
    return old_fsuid;
}

long __sys_setfsgid(u32 gid)
{
    const cred* old = current_cred();
    long old_fsgid = long(from_kgid_munged(old->user_ns, old->fsgid));
    kgid_t kgid = make_kgid(old->user_ns, gid);
    if (!gid_valid(kgid))
        return old_fsgid;
    cred* nw = prepare_creds();
    if (!nw)
        return old_fsgid;
    // Unlike __sys_setfsuid there is no capability adjustment that could refuse, so a permitted
    // change is committed at once.
    if ((kgid == old->gid || kgid == old->egid || kgid == old->sgid || kgid == old->fsgid ||
         setgid_privileged(old)) &&
        kgid != old->fsgid) {
        nw->fsgid = kgid;
        commit_creds(nw);
        return old_fsgid;
    }
    abort_creds(nw);
    return old_fsgid;
}

namespace {

u32 arg32(pt_regs* regs, unsigned n) { return u32(syscall_arg(regs, n)); }

}  // namespace

long sys_setuid(pt_regs* regs) { return __sys_setuid(arg32(regs, 0)); }
long sys_setgid(pt_regs* regs) { return __sys_setgid(arg32(regs, 0)); }
long sys_setreuid(pt_regs* regs) { return __sys_setreuid(arg32(regs, 0), arg32(regs, 1)); }
long sys_setregid(pt_regs* regs) { return __sys_setregid(arg32(regs, 0), arg32(regs, 1)); }
long sys_setresuid(pt_regs* regs) { return __sys_setresuid(arg32(regs, 0), arg32(regs, 1), arg32(regs, 2)); }
long sys_setresgid(pt_regs* regs) { return __sys_setresgid(arg32(regs, 0), arg32(regs, 1), arg32(regs, 2)); }
long sys_setfsuid(pt_regs* regs) { return id_result(u32(__sys_setfsuid(arg32(regs, 0)))); }
long sys_setfsgid(pt_regs* regs) { return id_result(u32(__sys_setfsgid(arg32(regs, 0)))); }

long sys_getresuid(pt_regs* regs)
{
    const cred* c = current_cred();
    user_namespace* ns = c->user_ns;
    // The ids are stored one by one and the first failing store ends the work. If the second
    // address is bad, the first id has already been written when -EFAULT is returned.
    int retval = put_id(from_kuid_munged(ns, c->uid), reinterpret_cast<u32 __user*>(syscall_arg(regs, 0)));
    if (!retval)
        retval = put_id(from_kuid_munged(ns, c->euid), reinterpret_cast<u32 __user*>(syscall_arg(regs, 1)));
    if (!retval)
        retval = put_id(from_kuid_munged(ns, c->suid), reinterpret_cast<u32 __user*>(syscall_arg(regs, 2)));
    return retval;
}

long sys_getresgid(pt_regs* regs)
{
    const cred* c = current_cred();
    user_namespace* ns = c->user_ns;
    int retval = put_id(from_kgid_munged(ns, c->gid), reinterpret_cast<u32 __user*>(syscall_arg(regs, 0)));
    if (!retval)
        retval = put_id(from_kgid_munged(ns, c->egid), reinterpret_cast<u32 __user*>(syscall_arg(regs, 1)));
    if (!retval)
        retval = put_id(from_kgid_munged(ns, c->sgid), reinterpret_cast<u32 __user*>(syscall_arg(regs, 2)));
    return retval;
}

long sys_getuid(pt_regs*) { return id_result(from_kuid_munged(current_user_ns(), current_uid())); }
long sys_geteuid(pt_regs*) { return id_result(from_kuid_munged(current_user_ns(), current_euid())); }
long sys_getgid(pt_regs*) { return id_result(from_kgid_munged(current_user_ns(), current_gid())); }
long sys_getegid(pt_regs*) { return id_result(from_kgid_munged(current_user_ns(), current_egid())); }

// All threads of a process share the thread-group number returned here; sys_gettid gives the
// number of the calling thread itself.
long sys_getpid(pt_regs*) { return __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr); }
long sys_gettid(pt_regs*) { return __task_pid_nr_ns(current, PIDTYPE_PID, nullptr); }

long sys_getppid(pt_regs*)
{
    // The parent can change or exit at any moment, so the read section must be open before
    // real_parent is loaded and last until the number has been taken from it.
    rcu_read_guard rcu;
    long nr = __task_pid_nr_ns(rcu_dereference(current->real_parent), PIDTYPE_TGID, nullptr);
    return nr;
}

}  // namespace orvek
