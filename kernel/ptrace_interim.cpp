// TODO(interim): the access check of process tracing, until tracing itself
// exists: the caller reaches another process only with the same ids (real or
// file-system ones, as the mode says) as all of the target's and no fewer
// permitted capabilities, or with CAP_SYS_PTRACE.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>

namespace orvek {

bool ptrace_may_access(task_struct* task, unsigned mode)
{
    if (WARN_ON_ONCE(!(mode & (PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS))))
        return false;
    task_struct* cur = current;
    // Threads of one process may always look at each other.
    if (task->signal == cur->signal)
        return true;
    const cred* c = current_cred();
    const cred* tcred = task->objective_cred;
    kuid_t uid = (mode & PTRACE_MODE_REALCREDS) ? c->uid : c->fsuid;
    kgid_t gid = (mode & PTRACE_MODE_REALCREDS) ? c->gid : c->fsgid;
    bool same_ids = uid == tcred->euid && uid == tcred->suid && uid == tcred->uid && gid == tcred->egid &&
                    gid == tcred->sgid && gid == tcred->gid;
    if (!same_ids && !capable(CAP_SYS_PTRACE))
        return false;
    // TODO(interim): the target's address-space dumpability is checked here
    // once address spaces carry a dump mode.
    u64 caller_caps = (mode & PTRACE_MODE_FSCREDS) ? c->cap_effective : c->cap_permitted;
    if (c->user_ns == tcred->user_ns && (tcred->cap_permitted & ~caller_caps) == 0)
        return true;
    return capable(CAP_SYS_PTRACE);
}

}  // namespace orvek
