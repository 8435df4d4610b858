// Asynchronous function calls on the unbound workqueue. An entry stays on
// the pending lists while its function runs, so a waiter also waits for calls
// in progress; cookies are never reused, and a call run synchronously still
// takes one.
#include <orvek/async.h>
#include <orvek/atomic.h>
#include <orvek/kthread.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "workqueue_internal.h"

namespace orvek {

namespace {

// More queued calls than this run synchronously.
constexpr int MAX_WORK = 32768;

struct async_entry {
    list_head domain_list;
    list_head global_list;
    work_struct work;
    async_cookie_t cookie;
    async_func_t func;
    void* data;
    async_domain* domain;
};

constinit list_head async_global_pending = {&async_global_pending, &async_global_pending};
async_cookie_t next_cookie = 1;
atomic_t entry_count;
DECLARE_WAIT_QUEUE_HEAD(async_done);
constinit spinlock_t async_lock;

async_cookie_t lowest_in_progress(async_domain* domain)
{
    spin_irqsave_guard guard(&async_lock);
    async_cookie_t ret = ASYNC_COOKIE_MAX;
    if (domain) {
        if (!list_empty(&domain->pending))
            ret = list_first_entry(&domain->pending, async_entry, domain_list)->cookie;
    } else if (!list_empty(&async_global_pending)) {
        ret = list_first_entry(&async_global_pending, async_entry, global_list)->cookie;
    }
    return ret;
}

void async_run_entry_fn(work_struct* work)
{
    async_entry* entry = container_of(work, async_entry, work);
    entry->func(entry->data, entry->cookie);
    {
        spin_irqsave_guard guard(&async_lock);
        list_del_init(&entry->domain_list);
        list_del_init(&entry->global_list);
        kfree(entry);
        atomic_dec(&entry_count);
    }
    wake_up_all(&async_done);
}

}  // namespace

ASYNC_DOMAIN(async_dfl_domain);

async_cookie_t async_schedule_node_domain(async_func_t func, void* data, int node, async_domain* domain)
{
    auto* entry = static_cast<async_entry*>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        unsigned long flags = spin_lock_irqsave(&async_lock);
        async_cookie_t cookie = next_cookie++;
        spin_unlock_irqrestore(&async_lock, flags);
        func(data, cookie);
        return cookie;
    }
    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;

    unsigned long flags = spin_lock_irqsave(&async_lock);
    async_cookie_t cookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered)
        list_add_tail(&entry->global_list, &async_global_pending);
    atomic_inc(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    queue_work_node(node, system_unbound_wq, &entry->work);
    return cookie;
}

async_cookie_t async_schedule_node(async_func_t func, void* data, int node)
{
    return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain)
{
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(async_domain* domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

bool current_is_async()
{
    worker* w = current_wq_worker();
    return w && w->current_func == async_run_entry_fn;
}

}  // namespace orvek
