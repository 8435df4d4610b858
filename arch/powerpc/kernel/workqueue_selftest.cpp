// Boot check of the workqueues on the running board ("workqueue_selftest",
// once the initcall levels have run): a hard-interrupt timer, expiring in
// the decrementer interrupt, queues items on the per-CPU, high-priority and
// unbound system workqueues and a delayed item; PID 1 flushes them and
// reports what ran where. The first workers of the two per-CPU pools,
// kworker/0:0 and kworker/0:0H, are looked up by name, and an asynchronous
// call that sleeps is started: start-up waits for it before it looks for
// an init program.
#include <orvek/async.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/hardirq.h>
#include <orvek/list.h>
#include <orvek/preempt.h>
#include <orvek/hrtimer.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>

#include "selftest.h"

namespace orvek {

namespace {

constexpr int ROUNDS = 3;

struct selftest_item {
    work_struct work;
    int runs;
    bool in_worker;
};

selftest_item percpu_items[ROUNDS], highpri_items[ROUNDS], unbound_items[ROUNDS];
delayed_work delayed_item;
int delayed_runs;
hrtimer irq_timer;
int irq_rounds;
int queued_in_hardirq;
DECLARE_COMPLETION(irq_rounds_done);

void selftest_item_fn(work_struct* work)
{
    auto* item = container_of(work, selftest_item, work);
    item->in_worker = current_work() == work && !in_interrupt();
    ++item->runs;
}

// Runs in the decrementer interrupt: one item of each kind per round.
hrtimer_restart irq_timer_fn(hrtimer* t)
{
    int round = irq_rounds;
    if (in_hardirq()) {
        queued_in_hardirq += queue_work(system_percpu_wq, &percpu_items[round].work);
        queued_in_hardirq += queue_work(system_highpri_wq, &highpri_items[round].work);
        queued_in_hardirq += queue_work(system_unbound_wq, &unbound_items[round].work);
        if (round == 0)
            queued_in_hardirq += queue_delayed_work(system_wq, &delayed_item, 2);
    }
    if (++irq_rounds == ROUNDS) {
        complete(&irq_rounds_done);
        return HRTIMER_NORESTART;
    }
    hrtimer_forward(t, t->base->get_time(), 1000 * NSEC_PER_USEC);
    return HRTIMER_RESTART;
}

// The PID of the task with this name, or 0.
int pid_of(const char* name)
{
    int pid = 0;
    rcu_read_lock();
    list_head* pos;
    list_for_each(pos, &init_task.tasks) {
        task_struct* p = container_of(pos, task_struct, tasks);
        if (!strcmp(p->comm, name))
            pid = p->pid;
    }
    rcu_read_unlock();
    return pid;
}

void async_sleeper(void*, async_cookie_t cookie)
{
    msleep(200);
    pr_info("workqueue_selftest: asynchronous call %llu done\n", (unsigned long long)cookie);
}

}  // namespace

void workqueue_selftest()
{
    for (int i = 0; i < ROUNDS; ++i) {
        INIT_WORK(&percpu_items[i].work, selftest_item_fn);
        INIT_WORK(&highpri_items[i].work, selftest_item_fn);
        INIT_WORK(&unbound_items[i].work, selftest_item_fn);
    }
    INIT_DELAYED_WORK(&delayed_item, [](work_struct*) { ++delayed_runs; });
    hrtimer_init(&irq_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    irq_timer.callback = irq_timer_fn;
    hrtimer_start_range_ns(&irq_timer, 1000 * NSEC_PER_USEC, 0, HRTIMER_MODE_REL_HARD);
    wait_for_completion(&irq_rounds_done);
    pr_info("workqueue_selftest: %d items queued from the decrementer interrupt\n", queued_in_hardirq);

    int ran = 0, in_worker = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        selftest_item* round[] = {&percpu_items[i], &highpri_items[i], &unbound_items[i]};
        for (selftest_item* item : round) {
            flush_work(&item->work);
            ran += item->runs;
            in_worker += item->in_worker;
        }
    }
    flush_delayed_work(&delayed_item);
    ran += delayed_runs;
    pr_info("workqueue_selftest: %d items ran after the flushes, %d of them seen on their worker\n", ran,
            in_worker);

    int normal = pid_of("kworker/0:0"), highpri = pid_of("kworker/0:0H");
    if (normal && highpri)
        pr_info("workqueue_selftest: kworker/0:0 (PID %d) and kworker/0:0H (PID %d) exist\n", normal, highpri);
    else
        pr_err("workqueue_selftest: missing worker: kworker/0:0 PID %d, kworker/0:0H PID %d\n", normal, highpri);

    async_cookie_t cookie = async_schedule(async_sleeper, nullptr);
    pr_info("workqueue_selftest: asynchronous call %llu started\n", (unsigned long long)cookie);
}

}  // namespace orvek
