// The capability rules: checks across nested user namespaces, the
// capability calls, user-id changes, tracing, priority changes, the
// capability prctl options and the memory rules with the low-address limit.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/security.h>
#include <orvek/sysctl.h>

namespace orvek {

// Answers privilege questions by comparing 64-bit capability masks, with cap_capable as the core
// test that relates a set of credentials to a target namespace. Checks on another task read its
// credentials under RCU. Cap_capset and cap_task_fix_setuid edit a credential set handed in by the
// caller, while the prctl paths build their own with prepare_creds and publish it through
// commit_creds. The low-address limit lives in two variables: the sysctl writes the first, and its
// handler copies that into the second, which cap_mmap_addr tests.
unsigned long mmap_min_addr = 4096;
unsigned long dac_mmap_min_addr = 4096;

namespace {

constexpr bool cap_raised(u64 set, int cap) { return set & cap_to_mask(cap); }

// Takes the credentials by which a task is judged as a target, not the ones it acts with. They can
// be replaced at any moment, so callers fetch them inside an RCU read section.
const cred* task_real_cred(task_struct* t) { return t->objective_cred; }

}  // namespace

int cap_capable(const cred* c, user_namespace* target_ns, int cap, unsigned)
{
    user_namespace* ns = target_ns;
    // Walk up from the target: the credentials' namespace decides by its
    // effective set; a namespace's creator has every capability in it.
    for (;;) {
        if (ns == c->user_ns)
            return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        // A different namespace at the same or a shallower level cannot descend from the
        // credentials' own, so the walk ends here. With credentials at level 1 and a target at
        // level 3, levels 3 and 2 are climbed, and level 1 either matches above or is refused.
        if (ns->level <= c->user_ns->level)
            return -EPERM;
        // Ownership counts only for credentials sitting in the direct parent. Because the walk
        // passes through intermediate namespaces, owning one of them also gives power over its
        // descendants.
        if (ns->parent == c->user_ns && ns->owner == c->euid)
            return 0;
        ns = ns->parent;
    }
}

int cap_settime(const timespec64*, const struct timezone*) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_ptrace_access_check(task_struct* child, unsigned mode)
{
    const cred* c = current_cred();
    rcu_read_guard rcu;
    const cred* child_cred = task_real_cred(child);
    // Without the FSCREDS mode the permitted set is used, so capabilities the caller has switched
    // off in its effective set still count.
    u64 caller_caps = (mode & PTRACE_MODE_FSCREDS) ? c->cap_effective : c->cap_permitted;
    int ret = 0;
    // Masks are comparable only within one namespace. There, a child with 0b0110 is open to a
    // caller with 0b0111; in other cases CAP_SYS_PTRACE over the child's namespace is needed.
    if (!(c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps)) &&
        !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
        ret = -EPERM;
    return ret;
}

int cap_ptrace_traceme(task_struct* parent)
{
    rcu_read_guard rcu;
    const cred* c = current_cred();
    const cred* pc = task_real_cred(parent);
    int ret = 0;
    // The roles are reversed here: the parent will be the tracer, so its capability is tested with
    // has_ns_capability, where ns_capable would test the current task.
    if (!(pc->user_ns == c->user_ns && cap_issubset(c->cap_permitted, pc->cap_permitted)) &&
        !has_ns_capability(parent, c->user_ns, CAP_SYS_PTRACE))
        ret = -EPERM;
    return ret;
}

int cap_capget(task_struct* target, u64* effective, u64* inheritable, u64* permitted)
{
    rcu_read_guard rcu;
    const cred* c = task_real_cred(target);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    return 0;
}

int cap_capset(cred* new_cred, const cred* old, const u64* effective, const u64* inheritable,
               const u64* permitted)
{
    // Only what is held may be passed on, and only what may be held taken.
    if (!cap_raised(old->cap_effective, CAP_SETPCAP) &&
        !cap_issubset(*inheritable, old->cap_inheritable | old->cap_permitted))
        return -EPERM;
    // Holds even with CAP_SETPCAP. Bits already inheritable may stay after leaving the bounding
    // set, but new ones must be in it: with old inheritable 0b001 and bounding 0b100, 0b101 passes
    // and 0b011 is refused.
    if (!cap_issubset(*inheritable, old->cap_inheritable | old->cap_bounding))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    // Writing starts only after the four checks, so a request they refuse leaves new_cred
    // untouched.
    new_cred->cap_effective = *effective;
    new_cred->cap_inheritable = *inheritable;
    new_cred->cap_permitted = *permitted;
    // An ambient capability must stay both permitted and inheritable. Ambient 0b111 with permitted
    // 0b011 and inheritable 0b110 becomes 0b010.
    new_cred->cap_ambient &= *permitted & *inheritable;
    if (WARN_ON(!ambient_invariant_ok(new_cred)))
        return -EINVAL;
    return 0;
}

int cap_task_fix_setuid(cred* new_cred, const cred* old, int flags)
{
    // Root means uid 0 of the task's own namespace, which may be an ordinary uid outside it.
    kuid_t root = make_kuid(old->user_ns, 0);
    unsigned securebits = current_cred()->securebits;
    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
        if (securebits & SECURE_NO_SETUID_FIXUP)
            return 0;
        // Permitted is lost only when the last of the three ids leaves root. Going from 0/0/0 to
        // 1000/1000/0 keeps it, and the saved id allows a way back; going to 1000/1000/1000 clears
        // it.
        if ((old->uid == root || old->euid == root || old->suid == root) &&
            (new_cred->uid != root && new_cred->euid != root && new_cred->suid != root)) {
            if (!(securebits & SECURE_KEEP_CAPS)) {
                new_cred->cap_permitted = 0;
                new_cred->cap_effective = 0;
            }
            // SECURE_KEEP_CAPS protects the permitted set only; ambient capabilities go
            // regardless.
            new_cred->cap_ambient = 0;
        }
        // A temporary drop empties just the effective set, so the next check can refill it from
        // permitted when euid returns to root.
        if (old->euid == root && new_cred->euid != root)
            new_cred->cap_effective = 0;
        if (old->euid != root && new_cred->euid == root)
            new_cred->cap_effective = new_cred->cap_permitted;
        return 0;
    case LSM_SETID_FS:
        if (securebits & SECURE_NO_SETUID_FIXUP)
            return 0;
        // The file-system uid moves only the CAP_FS_SET bits; the rest of the effective set is
        // unaffected.
        if (old->fsuid == root && new_cred->fsuid != root)
            new_cred->cap_effective &= ~CAP_FS_SET;
        if (old->fsuid != root && new_cred->fsuid == root)
            new_cred->cap_effective |= new_cred->cap_permitted & CAP_FS_SET;
        return 0;
    default:
        return -EINVAL;
    }
}

namespace {

// A task with privileges the caller lacks is changed only with CAP_SYS_NICE.
int cap_safe_nice(task_struct* p)
{
    rcu_read_lock();
    bool is_subset = cap_issubset(task_real_cred(p)->cap_permitted, current_cred()->cap_permitted);
    user_namespace* ns = task_real_cred(p)->user_ns;
    rcu_read_unlock();
    if (!is_subset && !ns_capable(ns, CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

}  // namespace

int cap_task_setscheduler(task_struct* p) { return cap_safe_nice(p); }
int cap_task_setioprio(task_struct* p, int) { return cap_safe_nice(p); }
int cap_task_setnice(task_struct* p, int) { return cap_safe_nice(p); }

namespace {

int commit_changed(cred* c) { return commit_creds(c); }

int prctl_set_securebits(unsigned long arg2)
{
    const cred* old = current_cred();
    unsigned cur = old->securebits;
    // Each lock bit sits one above the bit it freezes, so shifting the locks right gives the
    // frozen bits. With 0b11 set, asking for 0b10 changes frozen bit 0b01 and is refused. The
    // second test keeps a lock from being cleared once set.
    if ((((cur & SECURE_ALL_LOCKS) >> 1) & (cur ^ arg2)) || ((cur & SECURE_ALL_LOCKS & ~arg2)) ||
        (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
        cap_capable(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0)
        return -EPERM;
    cred* c = prepare_creds();
    if (!c)
        return -ENOMEM;
    c->securebits = unsigned(arg2);
    return commit_changed(c);
}

int prctl_cap_ambient(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    // Handled first because it takes no capability number: here arg3 must be zero, while the other
    // operations read it as the capability.
    if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
        if (arg3 | arg4 | arg5)
            return -EINVAL;
        cred* c = prepare_creds();
        if (!c)
            return -ENOMEM;
        c->cap_ambient = 0;
        return commit_changed(c);
    }
    // Must precede the mask shift. The comparison is unsigned, so a negative number passed by the
    // caller becomes huge and fails too.
    if (arg3 > unsigned(CAP_LAST_CAP) || arg4 || arg5)
        return -EINVAL;
    int cap = int(arg3);
    const cred* old = current_cred();
    switch (arg2) {
    case PR_CAP_AMBIENT_IS_SET:
        return cap_raised(old->cap_ambient, cap) ? 1 : 0;
    case PR_CAP_AMBIENT_RAISE:
    case PR_CAP_AMBIENT_LOWER: {
        // Raising demands the same permitted-and-inheritable rule that cap_capset preserves;
        // lowering needs no privilege.
        if (arg2 == PR_CAP_AMBIENT_RAISE &&
            (!cap_raised(old->cap_permitted, cap) || !cap_raised(old->cap_inheritable, cap) ||
             (old->securebits & SECURE_NO_CAP_AMBIENT_RAISE)))
            return -EPERM;
        cred* c = prepare_creds();
        if (!c)
            return -ENOMEM;
        if (arg2 == PR_CAP_AMBIENT_RAISE)
            c->cap_ambient |= cap_to_mask(cap);
        else
            c->cap_ambient &= ~cap_to_mask(cap);
        return commit_changed(c);
    }
    default:
        return -EINVAL;
    }
}

}  // namespace

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    const cred* old = current_cred();
    switch (option) {
    case PR_CAPBSET_READ:
        if (arg2 > unsigned(CAP_LAST_CAP))
            return -EINVAL;
        return cap_raised(old->cap_bounding, int(arg2)) ? 1 : 0;
    case PR_CAPBSET_DROP: {
        // The permission comes before the argument check.
        if (!ns_capable(old->user_ns, CAP_SETPCAP))
            return -EPERM;
        if (arg2 > unsigned(CAP_LAST_CAP))
            return -EINVAL;
        cred* c = prepare_creds();
        if (!c)
            return -ENOMEM;
        // Permitted and inheritable bits already held are not removed; the drop limits what
        // cap_capset may newly add to the inheritable set.
        c->cap_bounding &= ~cap_to_mask(int(arg2));
        return commit_changed(c);
    }
    case PR_SET_SECUREBITS:
        return prctl_set_securebits(arg2);
    case PR_GET_SECUREBITS:
        return int(old->securebits);
    case PR_GET_KEEPCAPS:
        return (old->securebits & SECURE_KEEP_CAPS) ? 1 : 0;
    // Unlike PR_SET_SECUREBITS this needs no capability, only that the bit is not locked. The
    // setting takes effect in cap_task_fix_setuid.
    case PR_SET_KEEPCAPS: {
        if (arg2 > 1)
            return -EINVAL;
        if (old->securebits & SECURE_KEEP_CAPS_LOCKED)
            return -EPERM;
        cred* c = prepare_creds();
        if (!c)
            return -ENOMEM;
        if (arg2)
            c->securebits |= SECURE_KEEP_CAPS;
        else
            c->securebits &= ~SECURE_KEEP_CAPS;
        return commit_changed(c);
    }
    case PR_CAP_AMBIENT:
        return prctl_cap_ambient(arg2, arg3, arg4, arg5);
    default:
        // Marks an option not handled here, as distinct from -EINVAL for a bad argument.
        return -ENOSYS;
    }
}

int cap_vm_enough_memory(mm_struct*, long)
{
    // The result is inverted compared with the other checks: 1 means the privilege is held, 0
    // means it is not.
    return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 1 : 0;
}

int cap_mmap_addr(unsigned long addr)
{
    // The limit itself is allowed: at 4096, address 4096 passes and 4095 needs CAP_SYS_RAWIO in
    // the initial namespace.
    if (addr >= dac_mmap_min_addr)
        return 0;
    if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE) != 0)
        return -EPERM;
    // Records that privilege was used, since cap_capable only answers and leaves no mark on the
    // task.
    current->flags |= PF_SUPERPRIV;
    return 0;
}

int mmap_min_addr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Checked before parsing, so a refused write changes neither variable. The file mode alone
    // would not demand this capability.
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    // Without this copy a new value would be shown by the sysctl but not enforced by
    // cap_mmap_addr. It also runs after reads and failed writes, where it merely mirrors the
    // current value.
    dac_mmap_min_addr = mmap_min_addr;
    return ret;
}

namespace {

constinit ctl_table mmap_min_addr_table[] = {
    {.procname = "mmap_min_addr", .data = &mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = mmap_min_addr_handler},
};

int init_mmap_min_addr()
{
    dac_mmap_min_addr = mmap_min_addr;
    register_sysctl_init("vm", mmap_min_addr_table, "mmap_min_addr_table");
    return 0;
}
pure_initcall(init_mmap_min_addr);

}  // namespace

}  // namespace orvek
