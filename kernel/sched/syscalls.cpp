// Priorities and policies: nice values and weights, the one function that
// changes a task's policy, priority boosts, and the scheduling system calls.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/pid.h>
#include <orvek/preempt.h>
#include <orvek/ptrace.h>
#include <orvek/rtmutex.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/security.h>
#include <orvek/syscalls.h>
#include <orvek/time.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "classes.h"
#include "sched.h"

namespace orvek {

namespace {

// Changes and reports how tasks are scheduled. System-call handlers decode the register frame, the
// __do_sys_ functions copy and check user data, and policy requests meet in __sched_setscheduler,
// while nice changes go through set_user_nice. Those two and rt_mutex_setprio share one pattern:
// lock the run queue, update its clock, take the task off, change its fields, put it back and tell
// the class. A smaller priority number is more urgent, and the effective prio may be boosted above
// normal_prio by a waiter on an RT mutex. SETPARAM_POLICY stands for "keep the current policy".
constexpr int SETPARAM_POLICY = -1;
constexpr unsigned long TASK_MAX_USER_ATTR = 4096;  // largest record a caller may pass

bool valid_policy(int policy)
{
    return policy == int(SCHED_NORMAL) || policy == int(SCHED_FIFO) || policy == int(SCHED_RR) ||
           policy == int(SCHED_BATCH) || policy == int(SCHED_IDLE) || policy == int(SCHED_DEADLINE);
}
bool fair_policy(int policy) { return policy == int(SCHED_NORMAL) || policy == int(SCHED_BATCH); }
bool rt_policy(int policy) { return policy == int(SCHED_FIFO) || policy == int(SCHED_RR); }
bool dl_policy(int policy) { return policy == int(SCHED_DEADLINE); }

// Maps a policy to the kernel's scale, where smaller is more urgent. Real-time priority 1 becomes
// MAX_RT_PRIO - 2 and priority MAX_RT_PRIO - 1 becomes 0, so the user's order is reversed. Fair
// and idle tasks use their static priority.
int __normal_prio(int policy, int rt_prio, int static_prio)
{
    if (dl_policy(policy))
        return MAX_DL_PRIO - 1;
    if (rt_policy(policy))
        return MAX_RT_PRIO - 1 - rt_prio;
    return static_prio;
}

// A boost can only make the task more urgent: with a top waiter at 40, a requested 70 becomes 40,
// while a requested 20 stays 20.
int rt_effective_prio(task_struct* p, int prio)
{
    task_struct* pi_task = p->pi_top_task;
    return pi_task ? min(prio, pi_task->prio) : prio;
}

// The class follows the effective priority, not the policy, so a fair task boosted into the
// real-time range is run by the real-time class until the boost ends.
const sched_class* class_for_prio(int prio)
{
    if (dl_prio(prio))
        return dl_sched_class();
    if (rt_prio(prio))
        return rt_sched_class();
    return fair_sched_class();
}

// Must run before the class, priority or weight changes, as the old class has to remove the task
// using the values it was queued with. The caller samples queued and running beforehand and passes
// the same two values to enqueue_and_set.
void dequeue_and_put(rq* rq, task_struct* p, bool queued, bool running, int flags)
{
    if (queued)
        p->sched_class->dequeue_task(rq, p, flags);
    if (running)
        p->sched_class->put_prev_task(rq, p);
}

// Reads p->sched_class afresh, so after a class change the task goes into its new class.
void enqueue_and_set(rq* rq, task_struct* p, bool queued, bool running, int flags)
{
    if (queued)
        p->sched_class->enqueue_task(rq, p, flags);
    if (running)
        p->sched_class->set_next_task(rq, p, false);
}

task_struct* find_process_by_pid(int pid) { return pid ? find_task_by_vpid(pid) : current; }

// The caller acts on its own tasks: its effective UID is the target's
// effective or real UID.
bool check_same_owner(task_struct* p)
{
    const cred* mine = current_cred();
    const cred* theirs = p->objective_cred;
    return mine->euid == theirs->euid || mine->euid == theirs->uid;
}

// Whether p's soft nice limit allows nice without privilege: 20 - nice (1
// to 40) against the limit as the unsigned value it is, so that the
// limit's all-ones "no limit" admits every nice value.
bool nice_within_rlimit(const task_struct* p, long nice)
{
    // The limit is the target's, not the caller's. Nice 19 needs a limit of 1, nice 0 needs 20 and
    // nice -20 needs 40.
    return static_cast<unsigned long>(20 - nice) <= p->signal->rlimits[RLIMIT_NICE_INDEX][0];
}

// The permission checks of a policy change made by a user.
int user_check_sched_setscheduler(task_struct* p, const sched_attributes* attr, int policy, bool reset_on_fork)
{
    // The rules below only note that privilege is needed. The capability is asked for once at the
    // end, and not at all for a request that needs none.
    bool need_cap = false;
    // Only a lower nice value counts as a raise; a higher or equal one passes freely.
    if (fair_policy(policy) && attr->sched_nice < task_nice(p) && !nice_within_rlimit(p, attr->sched_nice))
        need_cap = true;
    if (rt_policy(policy)) {
        unsigned long rlim_rtprio = p->signal->rlimits[RLIMIT_RTPRIO_INDEX][0];
        // With a zero limit even a switch between the two real-time policies needs the capability,
        // because the policy differs from the current one.
        if (policy != int(p->policy) && !rlim_rtprio)
            need_cap = true;
        // Only a raise above both the current priority and the limit needs privilege. With
        // priority 10 and a limit of 5, a request for 8 passes and one for 12 does not.
        if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
            need_cap = true;
    }
    if (dl_policy(policy))
        need_cap = true;
    // Leaving the idle policy counts as a raise, so the task's present nice value must itself be
    // within the limit.
    if (task_has_idle_policy(p) && policy != int(SCHED_IDLE) && !nice_within_rlimit(p, task_nice(p)))
        need_cap = true;
    if (!check_same_owner(p))
        need_cap = true;
    // Setting reset-on-fork is free, but clearing it is privileged, or a task could undo the
    // restriction placed on its children.
    if (p->sched_reset_on_fork && !reset_on_fork)
        need_cap = true;
    if (need_cap && !capable(CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

void __setscheduler_params(task_struct* p, const sched_attributes* attr)
{
    // Runs with the task off the queue. The policy is stored first because normal_prio and
    // set_load_weight below both read it.
    int policy = int(attr->sched_policy);
    if (policy == SETPARAM_POLICY)
        policy = int(p->policy);
    p->policy = unsigned(policy);
    // A real-time or idle policy leaves static_prio alone, so the earlier nice value survives and
    // counts again later.
    if (dl_policy(policy))
        __setparam_dl(p, attr);
    else if (fair_policy(policy))
        p->static_prio = NICE_TO_PRIO(attr->sched_nice);
    p->rt_priority = attr->sched_priority;
    // Real-time and deadline tasks get exact timers. On the way back the default slack is restored
    // only if it is zero, which keeps a value the task chose itself.
    if (dl_policy(policy) || rt_policy(policy))
        p->timer_slack_ns = 0;
    else if (p->timer_slack_ns == 0)
        p->timer_slack_ns = p->default_timer_slack_ns;
    p->normal_prio = normal_prio(p);
    set_load_weight(p, true);
}

void get_params(task_struct* p, sched_attributes* attr)
{
    // Fills in only the fields that belong to the task's policy; the others keep what the caller
    // put there.
    if (task_has_dl_policy(p))
        __getparam_dl(p, attr);
    else if (task_has_rt_policy(p))
        attr->sched_priority = p->rt_priority;
    else
        attr->sched_nice = task_nice(p);
}

int _sched_setscheduler(task_struct* p, int policy, const sched_param* param, bool check)
{
    sched_attributes attr = {};
    attr.sched_policy = unsigned(policy & ~SCHED_RESET_ON_FORK);
    attr.sched_priority = unsigned(param->sched_priority);
    // This interface carries no nice value, so the present one is passed on and a fair policy does
    // not alter it.
    attr.sched_nice = PRIO_TO_NICE(p->static_prio);
    // SETPARAM_POLICY is -1 and has every bit set, the reset-on-fork bit included. It is therefore
    // kept out of the flag test here, and restored below after the mask above has cleared that
    // bit.
    if (policy != SETPARAM_POLICY && (policy & SCHED_RESET_ON_FORK))
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    if (policy == SETPARAM_POLICY)
        attr.sched_policy = unsigned(SETPARAM_POLICY);
    return __sched_setscheduler(p, &attr, check, true);
}

}  // namespace

// ---- Weights and priorities ------------------------------------------------

void set_load_weight(task_struct* p, bool update_load)
{
    // Turns the static priority into a table index that starts at 0 for the lowest nice value.
    int prio = p->static_prio - MAX_RT_PRIO;
    load_weight lw;
    if (task_has_idle_policy(p)) {
        lw.weight = WEIGHT_IDLEPRIO;
        lw.inv_weight = WMULT_IDLEPRIO;
    } else {
        lw.weight = static_cast<unsigned long>(sched_prio_to_weight[prio]);
        lw.inv_weight = sched_prio_to_wmult[prio];
    }
    // A task in the fair class goes through reweight_task, others just store the weight. During a
    // policy change sched_class still holds the old class here, so a task that is becoming fair
    // takes the plain store.
    if (update_load && p->sched_class == fair_sched_class())
        reweight_task(p, &lw);
    else
        p->se.load = lw;
}

int normal_prio(task_struct* p) { return __normal_prio(int(p->policy), int(p->rt_priority), p->static_prio); }

int task_prio(const task_struct* p) { return p->prio - MAX_RT_PRIO; }

bool can_nice(const task_struct* p, long nice)
{
    // The limit is tried first, so the capability is asked for only when the limit does not allow
    // the value.
    return nice_within_rlimit(p, nice) || capable(CAP_SYS_NICE);
}

void set_user_nice(task_struct* p, long nice)
{
    // Values out of range are ignored without an error, so callers that need one must check or
    // clamp first.
    if (nice < -20 || nice > 19 || task_nice(p) == nice)
        return;
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    update_rq_clock(rq);
    // The weight and effective priority of such a task do not depend on nice now, so it need not
    // leave the queue.
    if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
        // Takes effect when the policy becomes a fair one.
        p->static_prio = NICE_TO_PRIO(int(nice));
        task_rq_unlock(rq, p, &flags);
        return;
    }
    bool queued = task_on_rq_queued(p), running = task_current(rq, p);
    dequeue_and_put(rq, p, queued, running, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    p->static_prio = NICE_TO_PRIO(int(nice));
    set_load_weight(p, true);
    int old_prio = p->prio;
    p->normal_prio = normal_prio(p);
    // A fair task boosted into the real-time range keeps its boost; only normal_prio takes the new
    // nice value.
    if (!rt_prio(p->prio))
        p->prio = p->normal_prio;
    enqueue_and_set(rq, p, queued, running, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    p->sched_class->prio_changed(rq, p, old_prio);
    task_rq_unlock(rq, p, &flags);
}

// ---- Changing the policy ---------------------------------------------------

int __sched_setscheduler(task_struct* p, const sched_attributes* attr, bool user, bool pi)
{
    // Stays -1 when the caller names a policy. Otherwise it holds the policy read without the
    // lock, which must still be the task's policy once the lock is held.
    int oldpolicy = -1;
    int policy = int(attr->sched_policy);
    // Calls with pi set end in rt_mutex_adjust_pi, which is not for interrupt context.
    BUG_ON(pi && in_interrupt());
    for (;;) {
        bool reset_on_fork;
        if (policy < 0) {
            reset_on_fork = p->sched_reset_on_fork;
            policy = oldpolicy = int(p->policy);
        } else {
            reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
            if (!valid_policy(policy))
                return -EINVAL;
        }
        if (attr->sched_flags & ~(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
            return -EINVAL;
        // The field is unsigned, so a negative priority from sched_param arrives as a huge number
        // and fails here too.
        if (attr->sched_priority > unsigned(MAX_RT_PRIO - 1))
            return -EINVAL;
        // A real-time policy needs a priority of at least 1 and the others need exactly 0:
        // SCHED_FIFO with 0 and SCHED_NORMAL with 5 are both refused.
        if ((dl_policy(policy) && !__checkparam_dl(attr)) || rt_policy(policy) != (attr->sched_priority != 0))
            return -EINVAL;
        if (user) {
            int ret = user_check_sched_setscheduler(p, attr, policy, reset_on_fork);
            if (ret)
                return ret;
            // This flag passes the mask above for kernel callers only.
            if (attr->sched_flags & SCHED_FLAG_SUGOV)
                return -EINVAL;
            ret = cap_task_setscheduler(p);
            if (ret)
                return ret;
        }
        if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
            return -EOPNOTSUPP;

        // The checks so far ran without the run queue lock. From here on the task's policy and
        // queue state hold still, and each exit must unlock.
        unsigned long flags;
        rq* rq = task_rq_lock(p, &flags);
        update_rq_clock(rq);
        // A request that changes nothing stores only the fork flag, so the task keeps its place in
        // the queue.
        if (policy == int(p->policy)) {
            bool changed = (fair_policy(policy) && attr->sched_nice != task_nice(p)) ||
                           (rt_policy(policy) && attr->sched_priority != p->rt_priority) ||
                           (dl_policy(policy) && dl_param_changed(p, attr));
            if (!changed) {
                p->sched_reset_on_fork = reset_on_fork;
                task_rq_unlock(rq, p, &flags);
                return 0;
            }
        }
        if (oldpolicy != -1 && oldpolicy != int(p->policy)) {
            // The policy to keep changed meanwhile: check again with the new one.
            policy = oldpolicy = -1;
            task_rq_unlock(rq, p, &flags);
            continue;
        }
        // Asked both when a task enters the deadline policy and when it leaves it. It comes before
        // the first change to the task, so a refusal leaves nothing to undo.
        if ((dl_policy(policy) || task_has_dl_policy(p)) && sched_dl_overflow(p, policy, attr)) {
            task_rq_unlock(rq, p, &flags);
            return -EBUSY;
        }
        p->sched_reset_on_fork = reset_on_fork;
        int oldprio = p->prio;
        // Worked out ahead of __setscheduler_params because the new priority decides the dequeue
        // flags.
        int static_prio = fair_policy(policy) ? NICE_TO_PRIO(attr->sched_nice) : p->static_prio;
        int newprio = __normal_prio(policy, int(attr->sched_priority), static_prio);
        // One flag word serves both the dequeue and the enqueue, so the DEQUEUE_ bits set here
        // must mean the same as their ENQUEUE_ counterparts.
        int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
        if (pi) {
            // A boosted task may see no change in effective priority. Without the move flag it
            // then keeps its position among its equals.
            newprio = rt_effective_prio(p, newprio);
            if (newprio == oldprio)
                queue_flags &= ~DEQUEUE_MOVE;
        }
        // Sampled before the dequeue, which changes what these tests would report.
        bool queued = task_on_rq_queued(p), running = task_current(rq, p);
        dequeue_and_put(rq, p, queued, running, queue_flags);
        const sched_class* prev_class = p->sched_class;
        // With KEEP_PARAMS the policy, class and priority stay as they are; only the fork flag set
        // above takes effect.
        if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
            __setscheduler_params(p, attr);
            p->sched_class = class_for_prio(newprio);
            p->prio = newprio;
        }
        // A larger number is less urgent. A task that was lowered goes to the front of its new
        // level, so it does not also lose its turn to tasks already waiting there.
        if (queued && oldprio < p->prio)
            queue_flags |= ENQUEUE_HEAD;
        enqueue_and_set(rq, p, queued, running, queue_flags);
        // Comes after the enqueue, as the class hooks need the task in its final place, and before
        // the lock is dropped.
        check_class_changed(rq, p, prev_class, oldprio);
        task_rq_unlock(rq, p, &flags);
        // A task blocked on an RT mutex passes its new priority along the
        // chain of owners.
        if (pi)
            rt_mutex_adjust_pi(p);
        return 0;
    }
}

// Skips the permission checks; the validity checks of the attributes still apply.
int sched_setattr_nocheck(task_struct* p, const sched_attributes* attr) { return __sched_setscheduler(p, attr, false, true); }

int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param)
{
    return _sched_setscheduler(p, policy, param, false);
}

// Kernel users get a fixed priority in the middle of the real-time range. A failure is reported
// only as a warning, and the caller gets no result.
void sched_set_fifo(task_struct* p)
{
    sched_param sp = {.sched_priority = MAX_RT_PRIO / 2};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, int(SCHED_FIFO), &sp) != 0);
}

void sched_set_fifo_low(task_struct* p)
{
    sched_param sp = {.sched_priority = 1};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, int(SCHED_FIFO), &sp) != 0);
}

void sched_set_normal(task_struct* p, int nice)
{
    sched_attributes attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_nice = nice;
    WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

void rt_mutex_setprio(task_struct* p, task_struct* pi_task)
{
    // The more urgent of the task's own priority and its top waiter's. A null pi_task ends the
    // boost and brings back normal_prio.
    int prio = pi_task ? min(p->normal_prio, pi_task->prio) : p->normal_prio;
    // A quick exit without the lock, repeated below under it. Deadline priorities are left out
    // because all deadline tasks share one number, so an equal prio does not mean equal deadlines.
    if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
        return;
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    update_rq_clock(rq);
    p->pi_top_task = pi_task;
    if (prio == p->prio && !dl_prio(prio)) {
        task_rq_unlock(rq, p, &flags);
        return;
    }
    // The idle task is never moved between classes; the warnings check that it is the running task
    // and blocked on nothing.
    if (p == rq->idle) {
        WARN_ON(p != rq->curr);
        WARN_ON(p->pi_blocked_on);
        task_rq_unlock(rq, p, &flags);
        return;
    }
    int oldprio = p->prio;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    if (oldprio == prio)
        queue_flags &= ~DEQUEUE_MOVE;
    const sched_class* prev_class = p->sched_class;
    bool queued = task_on_rq_queued(p), running = task_current(rq, p);
    dequeue_and_put(rq, p, queued, running, queue_flags);
    if (dl_prio(prio)) {
        // A task that is not a deadline task itself, or whose waiter's deadline is earlier, runs
        // on the waiter's parameters. In the first case pi_task cannot be null, since the deadline
        // priority can only have come from it. The signed difference survives clock wrap:
        // deadlines 100 and 300 give -200, so the waiter is earlier.
        if (!dl_prio(p->normal_prio) || (pi_task && dl_prio(pi_task->prio) &&
                                         s64(pi_task->dl.deadline - p->dl.deadline) < 0)) {
            p->dl.pi_se = pi_task->dl.pi_se;
            queue_flags |= ENQUEUE_REPLENISH;
        } else {
            p->dl.pi_se = &p->dl;
        }
    } else if (rt_prio(prio)) {
        // Leaving the deadline range drops borrowed parameters, so no pointer into the former
        // waiter is kept.
        if (dl_prio(oldprio))
            p->dl.pi_se = &p->dl;
        if (oldprio < prio)
            queue_flags |= ENQUEUE_HEAD;
    } else {
        if (dl_prio(oldprio))
            p->dl.pi_se = &p->dl;
        // The time counted as a real-time task must not carry over to its next real-time period.
        if (rt_prio(oldprio))
            p->rt.timeout = 0;
    }
    p->sched_class = class_for_prio(prio);
    p->prio = prio;
    enqueue_and_set(rq, p, queued, running, queue_flags);
    check_class_changed(rq, p, prev_class, oldprio);
    task_rq_unlock(rq, p, &flags);
}

namespace {

void normalize_task(task_struct* p, void*)
{
    if (p->flags & PF_KTHREAD)
        return;
    p->se.exec_start = 0;
    if (p->prio < MAX_RT_PRIO) {
        // The zeroed record means nice 0. With pi false the in_interrupt check and the walk along
        // the mutex chain are skipped, and any boost is ignored.
        sched_attributes attr = {};
        attr.sched_policy = SCHED_NORMAL;
        __sched_setscheduler(p, &attr, false, false);
    } else if (task_nice(p) < 0) {
        // Only negative nice values are reset; a task that was nice to others stays so.
        set_user_nice(p, 0);
    }
}

}  // namespace

void normalize_rt_tasks()
{
    // init_task is the head of the list, so the walk below ends on reaching it without visiting
    // it.
    normalize_task(&init_task, nullptr);
    for (list_head* pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next) {
        task_struct* leader = container_of(pos, task_struct, tasks);
        task_struct* t;
        for_each_thread(leader, t) normalize_task(t, nullptr);
    }
}

// ---- Yields ----------------------------------------------------------------

void yield()
{
    // In any other state schedule() could take the task for a sleeper and remove it from the
    // queue.
    __set_current_state(TASK_RUNNING);
    __do_sys_sched_yield();
}

int yield_to(task_struct* p, bool)
{
    task_struct* curr = current;
    // Masking interrupts keeps the run queue still on the one processor.
    unsigned long flags = local_irq_save();
    rq* rq = this_rq();
    int yielded = 0;
    // With a single runnable task there is nobody to yield to. The other refusals below return 0:
    // no class hook, different classes, or a target that is running or not runnable.
    if (rq->nr_running == 1) {
        yielded = -ESRCH;
    } else if (curr->sched_class->yield_to_task && p->sched_class == curr->sched_class && !task_current(rq, p) &&
               p->state == TASK_RUNNING) {
        yielded = curr->sched_class->yield_to_task(rq, p);
    }
    local_irq_restore(flags);
    // Only a hook that accepted the target leads to a switch, and only after interrupts are
    // restored.
    if (yielded > 0)
        schedule();
    return yielded;
}

// ---- Affinity (one processor) ----------------------------------------------

long sched_setaffinity(int pid, unsigned long mask)
{
    task_struct* p = find_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    if (p->flags & PF_NO_SETAFFINITY)
        return -EINVAL;
    // Another user's task: the capability must be held in the user
    // namespace of the target's credentials.
    if (!check_same_owner(p) && !ns_capable(p->objective_cred->user_ns, CAP_SYS_NICE))
        return -EPERM;
    if (int ret = cap_task_setscheduler(p))
        return ret;
    // Only processor 0 exists: a mask of 3 passes and a mask of 2 is refused. Nothing is stored,
    // as there is no choice to remember.
    if (!(mask & 1ul))
        return -EINVAL;
    return 0;
}

long sched_getaffinity(int pid, unsigned long* mask)
{
    if (!find_process_by_pid(pid))
        return -ESRCH;
    *mask = 1ul;
    return 0;
}

// ---- System calls ----------------------------------------------------------

long __do_sys_nice(int increment)
{
    // Limiting the step first keeps the sum from overflowing, and 40 still spans the whole range.
    // From nice 5, a step of -100 becomes -40, the sum is -35 and the result is -20.
    increment = clamp(increment, -40, 40);
    long nice = clamp(task_nice(current) + increment, -20, 19);
    if (increment < 0 && !can_nice(current, nice))
        return -EPERM;
    if (int ret = cap_task_setnice(current, int(nice)))
        return ret;
    set_user_nice(current, nice);
    return 0;
}

namespace {

long do_sched_setscheduler(int pid, int policy, sched_param __user* param)
{
    if (!param || pid < 0)
        return -EINVAL;
    sched_param lparam;
    // Copied before the task is looked up, so a bad pointer gives -EFAULT even when the pid does
    // not exist.
    if (copy_from_user(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    task_struct* p = find_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    return _sched_setscheduler(p, policy, &lparam, true);
}

// The caller's record, zero-extended; -E2BIG with the known size written
// back for a record too small, too big, or with bytes this system does not
// know.
long sched_copy_attr(sched_attributes __user* uattr, sched_attributes* attr)
{
    *attr = {};
    u32 size;
    if (copy_from_user(&size, &uattr->size, sizeof(size)))
        return -EFAULT;
    // A size of 0 stands for the first version of the record.
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    bool too_big = size < SCHED_ATTR_SIZE_VER0 || size > TASK_MAX_USER_ATTR;
    // A longer record from a newer caller is accepted if all its extra bytes are zero. They are
    // read in pieces of up to 64, so 100 extra bytes take reads of 64 and 36.
    if (!too_big && size > sizeof(*attr)) {
        const char __user* tail = reinterpret_cast<const char __user*>(uattr) + sizeof(*attr);
        char buf[64];
        for (unsigned long left = size - sizeof(*attr); left && !too_big;) {
            unsigned long n = min<unsigned long>(left, sizeof(buf));
            if (copy_from_user(buf, tail, n))
                return -EFAULT;
            for (unsigned long i = 0; i < n; ++i)
                too_big |= buf[i] != 0;
            tail += n;
            left -= n;
        }
    }
    if (too_big) {
        // The size this system knows is a hint: the answer is -E2BIG
        // whether or not the hint could be written.
        u32 known = SCHED_ATTR_SIZE_VER1;
        (void)copy_to_user(&uattr->size, &known, sizeof(known));
        return -E2BIG;
    }
    // A shorter record leaves the remaining fields at the zeros set above.
    if (copy_from_user(attr, uattr, min<unsigned long>(size, sizeof(*attr))))
        return -EFAULT;
    // The copy reads the size field from user memory a second time, and it may have changed since;
    // the value that was checked replaces it.
    attr->size = size;
    if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) && size <= SCHED_ATTR_SIZE_VER0)
        return -EINVAL;
    // An out-of-range nice value is limited rather than refused: -100 becomes -20.
    attr->sched_nice = clamp(attr->sched_nice, -20, 19);
    return 0;
}

}  // namespace

long __do_sys_sched_setscheduler(int pid, int policy, sched_param __user* param)
{
    // Keeps callers from passing the internal SETPARAM_POLICY value as a policy.
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long __do_sys_sched_setparam(int pid, sched_param __user* param)
{
    return do_sched_setscheduler(pid, SETPARAM_POLICY, param);
}

long __do_sys_sched_setattr(int pid, sched_attributes __user* uattr, unsigned int flags)
{
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    sched_attributes attr;
    long ret = sched_copy_attr(uattr, &attr);
    if (ret)
        return ret;
    // The keep-policy request must come through its flag, so a negative policy is refused before
    // the flag is turned into SETPARAM_POLICY.
    if (int(attr.sched_policy) < 0)
        return -EINVAL;
    if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
        attr.sched_policy = unsigned(SETPARAM_POLICY);
    task_struct* p = find_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    // The task's current values replace the caller's, so the later checks judge the parameters
    // that stay in force.
    if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS)
        get_params(p, &attr);
    return __sched_setscheduler(p, &attr, true, true);
}

long __do_sys_sched_getscheduler(int pid)
{
    if (pid < 0)
        return -EINVAL;
    task_struct* p = find_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    // The fork flag shares the return value with the policy number, so a caller must mask it off
    // before comparing policies.
    return long(p->policy) | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
}

long __do_sys_sched_getparam(int pid, sched_param __user* param)
{
    if (!param || pid < 0)
        return -EINVAL;
    task_struct* p = find_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    // Tasks without a real-time policy report priority 0 rather than an error.
    sched_param lp = {.sched_priority = task_has_rt_policy(p) ? int(p->rt_priority) : 0};
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long __do_sys_sched_getattr(int pid, sched_attributes __user* uattr, unsigned int usize, unsigned int flags)
{
    if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > TASK_MAX_USER_ATTR || flags)
        return -EINVAL;
    task_struct* p = find_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    sched_attributes kattr = {};
    kattr.sched_policy = p->policy;
    if (p->sched_reset_on_fork)
        kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    get_params(p, &kattr);
    // Flags outside the public set are not shown to the caller.
    kattr.sched_flags &= SCHED_FLAG_ALL;
    // A caller with a smaller record gets only the part that fits, and the stored size tells it
    // how many bytes were written.
    kattr.size = min<u32>(usize, sizeof(kattr));
    return copy_to_user(uattr, &kattr, kattr.size) ? -EFAULT : 0;
}

long __do_sys_sched_yield()
{
    // The class hook changes the run queue, so interrupts stay masked around it. They are enabled
    // again before schedule(), which runs even if the class has no hook.
    local_irq_disable();
    rq* rq = this_rq();
    if (rq->curr->sched_class->yield_task)
        rq->curr->sched_class->yield_task(rq);
    local_irq_enable();
    schedule();
    return 0;
}

namespace {

// The bound for a real-time policy, 0 for the others, -EINVAL for no policy.
long priority_bound(int policy, long rt_bound)
{
    // For SCHED_FIFO the two system calls give 1 and MAX_RT_PRIO - 1; for SCHED_NORMAL both give
    // 0.
    if (rt_policy(policy))
        return rt_bound;
    return valid_policy(policy) ? 0 : -EINVAL;
}

}  // namespace

long __do_sys_sched_get_priority_max(int policy) { return priority_bound(policy, MAX_RT_PRIO - 1); }
long __do_sys_sched_get_priority_min(int policy) { return priority_bound(policy, 1); }

namespace {

long sched_rr_get_interval(int pid, u64* ns)
{
    if (pid < 0)
        return -EINVAL;
    task_struct* p = find_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    // A class without the hook reports 0 ticks, which reaches the user as a zero interval.
    unsigned int ticks = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
    task_rq_unlock(rq, p, &flags);
    *ns = u64(ticks) * TICK_NSEC;
    return 0;
}

}  // namespace

// The 64-bit record is the user ABI's 16 bytes, nanoseconds a 64-bit field
// of their own, so that a big-endian reader finds them in its low word.
long __do_sys_sched_rr_get_interval(int pid, user_timespec64 __user* interval)
{
    u64 ns;
    long ret = sched_rr_get_interval(pid, &ns);
    if (ret)
        return ret;
    const timespec64 ts = ns_to_timespec64(s64(ns));
    return put_timespec64(&ts, interval);
}

long __do_sys_sched_rr_get_interval_time32(int pid, old_timespec32 __user* interval)
{
    u64 ns;
    long ret = sched_rr_get_interval(pid, &ns);
    if (ret)
        return ret;
    const timespec64 ts = ns_to_timespec64(s64(ns));
    return put_old_timespec32(&ts, interval);
}

long __do_sys_sched_setaffinity(int pid, unsigned int len, unsigned long __user* user_mask_ptr)
{
    unsigned long mask = 0;
    // Bytes the caller does not supply stay zero from the initialisation, and a buffer longer than
    // one word is read only up to that word.
    if (copy_from_user(&mask, user_mask_ptr, min<unsigned long>(len, sizeof(mask))))
        return -EFAULT;
    return sched_setaffinity(pid, mask);
}

long __do_sys_sched_getaffinity(int pid, unsigned int len, unsigned long __user* user_mask_ptr)
{
    // The length must be a whole number of words. On success the result is the count of bytes
    // written, not 0: with 8-byte words, a length of 128 returns 8.
    if (len == 0 || len % sizeof(unsigned long))
        return -EINVAL;
    unsigned long mask;
    long ret = sched_getaffinity(pid, &mask);
    if (ret)
        return ret;
    unsigned long n = min<unsigned long>(len, sizeof(mask));
    return copy_to_user(user_mask_ptr, &mask, n) ? -EFAULT : long(n);
}

// ---- System-call handlers: the arguments from the frame ------------------

namespace {

// The handlers below only unpack arguments by position; range and pointer checks are left to the
// __do_sys_ functions. This one keeps the low 32 bits as an unsigned value, for lengths and flags.
unsigned int arg_uint(const pt_regs* regs, unsigned n) { return unsigned(syscall_arg(regs, n)); }
}  // namespace

long sys_nice(pt_regs* regs) { return __do_sys_nice(syscall_arg_int(regs, 0)); }

long sys_sched_setparam(pt_regs* regs)
{
    return __do_sys_sched_setparam(syscall_arg_int(regs, 0), syscall_arg_ptr<sched_param>(regs, 1));
}

long sys_sched_getparam(pt_regs* regs)
{
    return __do_sys_sched_getparam(syscall_arg_int(regs, 0), syscall_arg_ptr<sched_param>(regs, 1));
}

long sys_sched_setscheduler(pt_regs* regs)
{
    return __do_sys_sched_setscheduler(syscall_arg_int(regs, 0), syscall_arg_int(regs, 1),
                                       syscall_arg_ptr<sched_param>(regs, 2));
}

long sys_sched_getscheduler(pt_regs* regs) { return __do_sys_sched_getscheduler(syscall_arg_int(regs, 0)); }

long sys_sched_yield(pt_regs*) { return __do_sys_sched_yield(); }

long sys_sched_get_priority_max(pt_regs* regs) { return __do_sys_sched_get_priority_max(syscall_arg_int(regs, 0)); }

long sys_sched_get_priority_min(pt_regs* regs) { return __do_sys_sched_get_priority_min(syscall_arg_int(regs, 0)); }

long sys_sched_rr_get_interval(pt_regs* regs)
{
    return __do_sys_sched_rr_get_interval(syscall_arg_int(regs, 0), syscall_arg_ptr<user_timespec64>(regs, 1));
}

long sys_sched_rr_get_interval_time32(pt_regs* regs)
{
    return __do_sys_sched_rr_get_interval_time32(syscall_arg_int(regs, 0), syscall_arg_ptr<old_timespec32>(regs, 1));
}

long sys_sched_setaffinity(pt_regs* regs)
{
    return __do_sys_sched_setaffinity(syscall_arg_int(regs, 0), arg_uint(regs, 1),
                                      syscall_arg_ptr<unsigned long>(regs, 2));
}

long sys_sched_getaffinity(pt_regs* regs)
{
    return __do_sys_sched_getaffinity(syscall_arg_int(regs, 0), arg_uint(regs, 1),
                                      syscall_arg_ptr<unsigned long>(regs, 2));
}

long sys_sched_setattr(pt_regs* regs)
{
    return __do_sys_sched_setattr(syscall_arg_int(regs, 0), syscall_arg_ptr<sched_attributes>(regs, 1),
                                  arg_uint(regs, 2));
}

long sys_sched_getattr(pt_regs* regs)
{
    return __do_sys_sched_getattr(syscall_arg_int(regs, 0), syscall_arg_ptr<sched_attributes>(regs, 1),
                                  arg_uint(regs, 2), arg_uint(regs, 3));
}

}  // namespace orvek
