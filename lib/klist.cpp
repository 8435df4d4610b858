// Reference-counted lists.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/klist.h>
#include <orvek/sched.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

constexpr unsigned long KNODE_DEAD = 1ul;

klist* knode_klist(const klist_node* n)
{
    return reinterpret_cast<klist*>(reinterpret_cast<unsigned long>(n->owner) & ~KNODE_DEAD);
}
bool knode_dead(const klist_node* n) { return reinterpret_cast<unsigned long>(n->owner) & KNODE_DEAD; }

void knode_set_klist(klist_node* n, klist* k)
{
    n->owner = k;
    // A list address with the dead bit set would be read as a dead node.
    WARN_ON(knode_dead(n));
}

void knode_kill(klist_node* n)
{
    WARN_ON(knode_dead(n));
    n->owner = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(n->owner) | KNODE_DEAD);
}

klist_node* to_klist_node(list_head* n) { return container_of(n, klist_node, node); }

struct klist_waiter {
    list_head link;
    klist_node* node;
    task_struct* task;
    bool woken;
};

// The removers waiting for their node to leave its list.
constinit list_head klist_remove_waiters = {&klist_remove_waiters, &klist_remove_waiters};
constinit spinlock_t klist_remove_lock;

void klist_node_init(klist* k, klist_node* n)
{
    INIT_LIST_HEAD(&n->node);
    refcount_set(&n->refs, 1);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

// The last reference went: unlink the node and wake its remover.
void klist_release(klist_node* n)
{
    WARN_ON(!knode_dead(n));
    list_del(&n->node);
    {
        spin_guard g(&klist_remove_lock);
        list_head *pos, *next;
        list_for_each_safe(pos, next, &klist_remove_waiters) {
            auto* waiter = container_of(pos, klist_waiter, link);
            if (waiter->node != n)
                continue;
            list_del(&waiter->link);
            waiter->woken = true;
            smp_mb();
            wake_up_process(waiter->task);
        }
    }
    knode_set_klist(n, nullptr);
}

// Drops one reference; true when it was the last one and the node left the list.
bool klist_dec_and_del(klist_node* n)
{
    if (!refcount_dec_and_test(&n->refs))
        return false;
    klist_release(n);
    return true;
}

void klist_put(klist_node* n, bool kill)
{
    klist* k = knode_klist(n);
    void (*put)(klist_node*) = k->put;
    {
        spin_guard guard(&k->lock);
        if (kill)
            knode_kill(n);
        if (!klist_dec_and_del(n))
            put = nullptr;
    }
    if (put)
        put(n);
}

// One step of an iterator in either direction.
klist_node* klist_step(klist_iter* i, bool forward)
{
    void (*put)(klist_node*) = i->list->put;
    klist_node* last = i->cur;
    list_head* end = &i->list->list;
    list_head* next;
    {
        spin_irqsave_guard guard(&i->list->lock);
        if (last) {
            next = forward ? last->node.next : last->node.prev;
            if (!klist_dec_and_del(last))
                put = nullptr;
        } else {
            next = forward ? end->next : end->prev;
        }
        i->cur = nullptr;
        for (; next != end; next = forward ? next->next : next->prev) {
            klist_node* n = to_klist_node(next);
            if (likely(!knode_dead(n))) {
                refcount_inc(&n->refs);
                i->cur = n;
                break;
            }
        }
    }
    if (put && last)
        put(last);
    return i->cur;
}

}  // namespace

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*))
{
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->lock);
    k->get = get;
    k->put = put;
}

void klist_add_head(klist_node* n, klist* k)
{
    klist_node_init(k, n);
    spin_guard g(&k->lock);
    list_add(&n->node, &k->list);
}

void klist_add_tail(klist_node* n, klist* k)
{
    klist_node_init(k, n);
    spin_guard g(&k->lock);
    list_add_tail(&n->node, &k->list);
}

void klist_add_behind(klist_node* n, klist_node* pos)
{
    klist* k = knode_klist(pos);
    klist_node_init(k, n);
    spin_guard g(&k->lock);
    list_add(&n->node, &pos->node);
}

void klist_add_before(klist_node* n, klist_node* pos)
{
    klist* k = knode_klist(pos);
    klist_node_init(k, n);
    spin_guard g(&k->lock);
    list_add_tail(&n->node, &pos->node);
}

void klist_del(klist_node* n) { klist_put(n, true); }

void klist_remove(klist_node* n)
{
    klist_waiter waiter;
    waiter.node = n;
    waiter.task = current;
    waiter.woken = false;
    {
        spin_irq_guard guard(&klist_remove_lock);
        list_add(&waiter.link, &klist_remove_waiters);
    }

    klist_del(n);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (smp_load_acquire(&waiter.woken))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

bool klist_node_attached(klist_node* n) { return n->owner != nullptr; }

void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n)
{
    i->list = k;
    i->cur = nullptr;
    if (n && refcount_inc_not_zero(&n->refs))
        i->cur = n;
}

void klist_iter_init(klist* k, klist_iter* i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter* i)
{
    if (i->cur) {
        klist_put(i->cur, false);
        i->cur = nullptr;
    }
}

klist_node* klist_next(klist_iter* i) { return klist_step(i, true); }
klist_node* klist_prev(klist_iter* i) { return klist_step(i, false); }

}  // namespace orvek
