// epoll instances. Each watch hooks ep_poll_callback onto the queues the
// watched file's poll operation names, so readiness is pushed onto the
// instance's ready list; a wait re-polls only the items on that list.
//
// Locking: an instance's mtx guards its tree and every transfer of its
// ready list; the ready list and the overflow chain are changed with
// interrupts disabled, as the wake-up callbacks run from any context.
// Nested instances are locked parent first; nesting_mutex serialises the
// loop and path checks of every ADD that needs them.
#include <orvek/anon_inodes.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/busy_poll.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/eventpoll.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/mutex.h>
#include <orvek/poll.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/syscalls.h>
#include <orvek/sysctl.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "eventpoll.h"

namespace orvek {

namespace {

// These bits steer a watch and are not events. ADD and MOD add EPOLLERR and EPOLLHUP to every mask
// they store, so an armed watch has bits outside this set; ep_send_events disarms a one-shot watch
// by masking it down to this set.
constexpr __poll_t EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
constexpr __poll_t EPOLLINOUT_BITS = EPOLLIN | EPOLLOUT;
// What an ADD may combine with EPOLLEXCLUSIVE. EPOLLONESHOT is not in the set, so asking for both
// gets -EINVAL.
constexpr __poll_t EPOLLEXCLUSIVE_OK_BITS =
    EPOLLINOUT_BITS | EPOLLERR | EPOLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
// Part of the wake-up key when a queue is about to be freed with hooks still on it.
constexpr __poll_t POLLFREE = 0x4000;
constexpr int EP_MAX_NESTS = 4;
// Keeps maxevents * sizeof(epoll_event) within the range of an int.
constexpr int EP_MAX_EVENTS = 0x7fffffff / int(sizeof(epoll_event));
// The memory of one item and one hook.
constexpr unsigned long EP_ITEM_COST = 104;

struct ep_item;
struct eventpoll;

// The watches of one watched file: its f_ep. An epoll file's list is its
// instance's `watchers`; any other file's is allocated with the first watch.
struct ep_head {
    list_head watches;  // ep_item::file_link
    ep_head* next;      // in checked_files; null when not listed
};

// One instance, the private data of its file.
struct eventpoll {
    mutex mtx;  // guards items and every transfer of ready_list (see the locking above)
    waitqueue_head wq;         // epoll_wait sleepers, exclusive
    waitqueue_head poll_wait;  // pollers of the instance's own file
    list_head ready_list;      // ep_item::ready_link, interrupts off
    rb_root_cached items;      // by (file, fd)
    ep_item* overflow_list;    // items ready during a transfer; ep_unactive: none running
    // The creator of the instance. Every watch in it is charged to this user, whoever adds it, and
    // the reference is held until ep_free.
    user_struct* user;
    struct file* ep_file;  // the instance's own file
    // The check_generation in which a nesting check last visited this instance. While the two are
    // equal, check_depth holds the finished result and the instance is not walked again.
    u64 check_gen;
    ep_head watchers;  // the items of other instances that watch this one
    u8 check_depth;
    refcount_t refcount;  // the file's and one per item
    rcu_callback rcu;
    u32 napi_id;
};

// One wait-queue hook of a watch.
struct ep_pwq {
    ep_pwq* next;
    ep_item* base;
    wait_entry wait;
    waitqueue_head* whead;  // null once the queue announced POLLFREE
};

// One watch.
struct ep_item {
    union {
        // Shares its memory with rcu, so the node has to be erased from the tree before call_rcu
        // writes over it.
        rb_node tree_node;  // in eventpoll::items
        rcu_callback rcu;   // after removal
    };
    list_head ready_link;  // self-linked when not ready
    // Is ep_unactive while the item is off the overflow chain. Null means something else: the item
    // is the last one on the chain.
    ep_item* overflow_next;
    // The watch does not keep the file open. ep_item_poll and ep_remove first try to take a
    // reference with get_file_rcu and give up when the last one is already gone.
    file* target;  // not counted
    int fd;
    bool dying;  // the watched file is being released
    ep_pwq* hooks;
    eventpoll* ep;
    list_head file_link;  // in the watched file's ep_head
    epoll_event event;
};

// Has to differ from null: a null overflow_list is the empty chain of a running transfer, while
// this value says that no transfer is running.
ep_item* const ep_unactive = reinterpret_cast<ep_item*>(~0ul);
// Ends checked_files, so that a listed head never has a null link.
constinit ep_head checked_files_end = {};
constexpr ep_head* ep_heads_end = &checked_files_end;

constinit kmem_cache* epi_cache = nullptr;
constinit kmem_cache* pwq_cache = nullptr;
constinit kmem_cache* ephead_cache = nullptr;

// Nesting-check state, under nesting_mutex.
DEFINE_MUTEX(nesting_mutex);
constinit u64 check_generation = 0;
constinit eventpoll* check_target = nullptr;
constinit ep_head* checked_files = ep_heads_end;
// Indexed by the number of watched instances a path passes through before it ends. One file may
// have 500 paths through one such instance but only 10 through four. Entry 0 is not consulted, as
// path_count_inc returns before using it.
constexpr int path_limits[EP_MAX_NESTS + 1] = {1000, 500, 100, 50, 10};
constinit int path_counts[EP_MAX_NESTS + 1] = {};

long max_user_watches_min = 0;
long max_user_watches_max = 0x7fffffff;

extern const file_operations eventpoll_fops;

bool is_file_epoll(const file* f) { return f->f_op == &eventpoll_fops; }
bool ep_is_linked(const ep_item* epi) { return !list_empty(&epi->ready_link); }
// A running transfer counts as available, because ready_list may look empty while its items are on
// the scanner's private list. A wrong yes only costs a trip through ep_send_events, which waits
// for mtx and then finds nothing.
bool ep_events_available(const eventpoll* ep)
{
    return !list_empty(&ep->ready_list) || ep->overflow_list != ep_unactive;
}

// Orders by file address and then by descriptor, so one file can be watched once through each of
// its descriptors. do_epoll_ctl refuses negative descriptors, so the subtraction cannot overflow.
int ep_cmp(const file* f1, int fd1, const file* f2, int fd2)
{
    if (f1 != f2)
        return f1 > f2 ? 1 : -1;
    return fd1 - fd2;
}

void ep_get(eventpoll* ep) { refcount_inc(&ep->refcount); }

void ep_free_rcu(rcu_callback* head) { kfree(container_of(head, eventpoll, rcu)); }

// The memory goes only after a grace period, since reverse_path_check follows items to their
// instances under rcu_read_lock without holding a reference.
void ep_free(eventpoll* ep)
{
    free_uid(ep->user);
    call_rcu(&ep->rcu, ep_free_rcu);
}

// Drops a reference: true when it was the last (the caller frees).
[[nodiscard]] bool ep_refcount_dec_and_test(eventpoll* ep) { return refcount_dec_and_test(&ep->refcount); }

void epi_free_rcu(rcu_callback* head) { kmem_cache_free(epi_cache, container_of(head, ep_item, rcu)); }

// Reaches the pollers of the instance's own file. When an outer instance watches it, that
// instance's ep_poll_callback runs in turn, and so on upwards.
void ep_poll_safewake(eventpoll* ep) { wake_up_poll(&ep->poll_wait, EPOLLIN); }

// Network queues are busy-polled through the network core: the instance
// remembers the receive queue of the last socket that woke it.
void ep_set_busy_poll_napi_id(ep_item* epi)
{
    if (!net_busy_loop_on())
        return;
    socket* sock = sock_from_file(epi->target);
    if (!sock || !sock->sk)
        return;
    unsigned int napi_id = READ_ONCE(sock->sk->sk_napi_id);
    eventpoll* ep = epi->ep;
    if (napi_id < MIN_NAPI_ID || napi_id == ep->napi_id)
        return;
    WRITE_ONCE(ep->napi_id, napi_id);
}

bool ep_busy_loop_end(void* p, unsigned long start_time)
{
    return ep_events_available(static_cast<eventpoll*>(p)) || busy_loop_timeout(start_time);
}

// Polls the remembered queue until events are available or the
// "busy_poll" time has passed: whether events are available. Without
// them the queue is forgotten until a socket wakes the instance again.
bool ep_busy_loop(eventpoll* ep)
{
    unsigned int napi_id = READ_ONCE(ep->napi_id);
    if (napi_id >= MIN_NAPI_ID && net_busy_loop_on()) {
        napi_busy_loop(napi_id, ep_busy_loop_end, ep, false, BUSY_POLL_BUDGET);
        if (ep_events_available(ep))
            return true;
    }
    WRITE_ONCE(ep->napi_id, 0);
    return false;
}

// ---- Transfers of the ready list ----------------------------------------

void ep_start_scan(eventpoll* ep, list_head* txlist)
{
    // The caller holds mtx and has to finish with ep_done_scan. Emptying ready_list and opening
    // the overflow chain in one section leaves no gap: from here on ep_poll_callback chains items
    // instead of touching ready_list, so txlist can be walked with interrupts on.
    irq_save_guard g;
    list_splice_init(&ep->ready_list, txlist);
    ep->overflow_list = nullptr;
}

void ep_done_scan(eventpoll* ep, list_head* txlist)
{
    irq_save_guard g;
    // The chain is newest first; adding each at the head restores the order
    // of arrival.
    for (ep_item *nepi = ep->overflow_list, *epi; (epi = nepi) != nullptr;
         nepi = epi->overflow_next, epi->overflow_next = ep_unactive) {
        // An item still on txlist, or already put back as level-triggered, is linked and must not
        // be added twice. Its chain link is reset in either case.
        if (!ep_is_linked(epi))
            list_add(&epi->ready_link, &ep->ready_list);
    }
    ep->overflow_list = ep_unactive;
    // Items the scan did not reach go to the front. With X left on txlist, A and then B chained
    // during the scan, and L put back as level-triggered, the list ends up as X, A, B, L.
    list_splice(txlist, &ep->ready_list);
    if (!list_empty(&ep->ready_list) && waitqueue_active(&ep->wq))
        wake_up(&ep->wq);
}

// ---- Polling ---------------------------------------------------------------

__poll_t ep_item_poll(ep_item* epi, poll_table* pt, int depth);

__poll_t __ep_eventpoll_poll(file* f, poll_table* wait, int depth)
{
    auto* ep = static_cast<eventpoll*>(f->private_data);
    // Without a queue_proc the polls below only ask for the present state and put no new hooks on
    // the watched files.
    poll_table pt = {.queue_proc = nullptr, .key = ~0u};
    list_head txlist;
    INIT_LIST_HEAD(&txlist);
    __poll_t res = 0;
    // Hooked before the scan, so that an item becoming ready during it still wakes the poller.
    poll_wait(f, &ep->poll_wait, wait);
    mutex_guard guard(&ep->mtx);
    ep_start_scan(ep, &txlist);
    for (list_head *pos = txlist.next, *n = pos->next; pos != &txlist; pos = n, n = pos->next) {
        ep_item* epi = container_of(pos, ep_item, ready_link);
        // One ready item makes the whole instance readable, so the walk ends here. The item stays
        // on txlist, and ep_done_scan returns it to the ready list for the next wait.
        if (ep_item_poll(epi, &pt, depth + 1)) {
            res = EPOLLIN | EPOLLRDNORM;
            break;
        }
        // Nothing to report: the next wake-up queues it again.
        list_del_init(&epi->ready_link);
    }
    ep_done_scan(ep, &txlist);
    return res;
}

__poll_t ep_item_poll(ep_item* epi, poll_table* pt, int depth)
{
    file* f = epi->target;
    // Fails once the file's last reference is gone. Such a file reports nothing, and its release
    // removes the watch.
    if (!get_file_rcu(f))
        return 0;
    pt->key = epi->event.events;
    const __poll_t res = is_file_epoll(f) ? __ep_eventpoll_poll(f, pt, depth) : vfs_poll(f, pt);
    fput(f);
    // A poll operation may report more than it was asked for, so the result is cut to the events
    // of this watch.
    return res & epi->event.events;
}

__poll_t ep_eventpoll_poll(file* f, poll_table* wait) { return __ep_eventpoll_poll(f, wait, 0); }

// ---- Wake-ups ----------------------------------------------------------------

int ep_poll_callback(wait_entry* wait, unsigned, int sync, void* key)
{
    // Runs inside the wake-up of the watched queue, so it must not sleep and cannot take mtx. It
    // only queues the item and leaves the polling to the waiter. The return value tells the waking
    // queue whether this hook used up an exclusive wake-up.
    ep_pwq* pwq = container_of(wait, ep_pwq, wait);
    ep_item* epi = pwq->base;
    eventpoll* ep = epi->ep;
    const __poll_t pollflags = __poll_t(reinterpret_cast<unsigned long>(key));
    int ewake = 0;
    bool pwake = false;
    {
        irq_save_guard g;
        ep_set_busy_poll_napi_id(epi);
        // A fired one-shot watch holds control bits only: it reports nothing
        // until it is modified again.
        if (!(epi->event.events & ~EP_PRIVATE_BITS))
            goto out;
        // A key of zero says nothing about the kind of event, so the item is queued anyway and the
        // waiter's own poll decides.
        if (pollflags && !(pollflags & epi->event.events))
            goto out;
        if (ep->overflow_list != ep_unactive) {
            // An item that is already chained is left where it is; linking it a second time would
            // break the chain.
            if (epi->overflow_next == ep_unactive) {
                epi->overflow_next = ep->overflow_list;
                ep->overflow_list = epi;
            }
        } else if (!ep_is_linked(epi)) {
            list_add_tail(&epi->ready_link, &ep->ready_list);
        }
        if (waitqueue_active(&ep->wq)) {
            if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
                // An exclusive hook answers only for the direction its watch
                // wants, so that the waking queue moves on to a watcher
                // that wants it.
                switch (pollflags & EPOLLINOUT_BITS) {
                case EPOLLIN:
                    ewake = (epi->event.events & EPOLLIN) ? 1 : 0;
                    break;
                case EPOLLOUT:
                    ewake = (epi->event.events & EPOLLOUT) ? 1 : 0;
                    break;
                // With neither direction in the key, as for a bare EPOLLHUP, the hook counts as
                // having answered. With both directions in it, ewake stays 0 and the queue moves
                // on to its next exclusive waiter.
                case 0:
                    ewake = 1;
                    break;
                default:
                    break;
                }
            }
            if (sync)
                __wake_up_sync(&ep->wq, TASK_NORMAL);
            else
                wake_up(&ep->wq);
        }
        // Only noted here, because ep_poll_safewake runs the callbacks of other instances and is
        // kept out of this section.
        if (waitqueue_active(&ep->poll_wait))
            pwake = true;
    }
out:
    if (pwake)
        ep_poll_safewake(ep);
    // A shared hook reports 1 in every case. An exclusive one keeps its 0 when nobody was asleep
    // on wq, so the wake-up goes on to another waiter.
    if (!(epi->event.events & EPOLLEXCLUSIVE))
        ewake = 1;
    if (pollflags & POLLFREE) {
        // The queue goes away right after this wake-up: forget it.
        list_del_init(&wait->link);
        // Has to be the last access to the hook: once ep_unregister_pollwait reads the null, it
        // frees the hook without going to the queue. The release keeps the unlinking above ahead
        // of it.
        smp_store_release(&pwq->whead, nullptr);
    }
    return ewake;
}

// A poll operation only hands its poll_table on, so the item travels in the structure around it
// and is found again with container_of.
struct ep_pqueue {
    poll_table pt;
    ep_item* epi;  // null once a hook could not be allocated
};

void ep_ptable_queue_proc(file*, waitqueue_head* whead, poll_table* pt)
{
    // Called through poll_wait for each queue the watched file's poll operation names, so one
    // watch may collect several hooks. There is no way to return an error from here: a failed
    // allocation clears epq->epi, the calls that follow do nothing, and ep_insert removes the
    // watch again.
    ep_pqueue* epq = container_of(pt, ep_pqueue, pt);
    ep_item* epi = epq->epi;
    if (unlikely(!epi))
        return;
    auto* pwq = static_cast<ep_pwq*>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (unlikely(!pwq)) {
        epq->epi = nullptr;
        return;
    }
    init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
    pwq->whead = whead;
    pwq->base = epi;
    if (epi->event.events & EPOLLEXCLUSIVE)
        add_wait_queue_exclusive(whead, &pwq->wait);
    else
        add_wait_queue(whead, &pwq->wait);
    // The list is what ep_unregister_pollwait later walks to take every hook off its queue.
    pwq->next = epi->hooks;
    epi->hooks = pwq;
}

void ep_unregister_pollwait(ep_item* epi)
{
    // Leaves hooks null, so a second call does nothing. ep_clear_and_put relies on that: it
    // unhooks all items first, and ep_remove then comes here again for each.
    while (ep_pwq* pwq = epi->hooks) {
        epi->hooks = pwq->next;
        waitqueue_head* whead = smp_load_acquire(&pwq->whead);
        if (whead)
            remove_wait_queue(whead, &pwq->wait);
        kmem_cache_free(pwq_cache, pwq);
    }
}

// ---- The item tree -------------------------------------------------------------

void ep_rbtree_insert(eventpoll* ep, ep_item* epi)
{
    rb_node** p = &ep->items.rb_root.rb_node;
    rb_node* parent = nullptr;
    // Stays true only if the descent never turns right. The tree caches its first node from this,
    // and rb_first_cached starts every walk there.
    bool leftmost = true;
    while (*p) {
        parent = *p;
        ep_item* epic = rb_entry(parent, ep_item, tree_node);
        if (ep_cmp(epi->target, epi->fd, epic->target, epic->fd) > 0) {
            p = &parent->right;
            leftmost = false;
        } else {
            p = &parent->left;
        }
    }
    rb_link_node(&epi->tree_node, parent, p);
    rb_insert_color_cached(&epi->tree_node, &ep->items, leftmost);
}

ep_item* ep_find(eventpoll* ep, file* f, int fd)
{
    for (rb_node* rbp = ep->items.rb_root.rb_node; rbp;) {
        ep_item* epi = rb_entry(rbp, ep_item, tree_node);
        const int kcmp = ep_cmp(f, fd, epi->target, epi->fd);
        if (kcmp > 0)
            rbp = rbp->right;
        else if (kcmp < 0)
            rbp = rbp->left;
        else
            return epi;
    }
    return nullptr;
}

// ---- Watch lists of watched files -------------------------------------------------

void free_ephead(ep_head* head)
{
    if (head)
        kmem_cache_free(ephead_cache, head);
}

// Puts the file's watch list on checked_files for the path check.
void list_file(file* f)
{
    auto* head = static_cast<ep_head*>(f->f_ep);
    // A file met through several instances is put on the list once.
    if (!head->next) {
        head->next = checked_files;
        checked_files = head;
    }
}

void unlist_file(ep_head* head)
{
    // detach_epitem leaves a list alone while the check holds it. If its last watch went away in
    // the meantime, this is the place that frees it.
    ep_head* to_free = head;
    if (!list_empty(&head->watches))
        to_free = nullptr;
    head->next = nullptr;
    free_ephead(to_free);
}

void clear_checked_files()
{
    while (checked_files != ep_heads_end) {
        ep_head* head = checked_files;
        checked_files = head->next;
        unlist_file(head);
    }
}

int attach_epitem(file* f, ep_item* epi)
{
    if (!f->f_ep) {
        if (is_file_epoll(f)) {
            // An epoll file borrows the list inside its instance. A non-null f_ep then also says
            // that the instance is watched, which do_epoll_ctl uses to decide on a full check.
            f->f_ep = &static_cast<eventpoll*>(f->private_data)->watchers;
        } else {
            auto* head = static_cast<ep_head*>(kmem_cache_alloc(ephead_cache, GFP_KERNEL | __GFP_ZERO));
            if (!head)
                return -ENOMEM;
            INIT_LIST_HEAD(&head->watches);
            f->f_ep = head;
        }
    }
    list_add(&epi->file_link, &static_cast<ep_head*>(f->f_ep)->watches);
    return 0;
}

// Unlinks the item from its watched file; the file's list goes with its
// last watch unless the path check still holds it.
void detach_epitem(ep_item* epi)
{
    file* f = epi->target;
    auto* head = static_cast<ep_head*>(f->f_ep);
    list_del_init(&epi->file_link);
    if (list_empty(&head->watches)) {
        // Null again means that nobody watches the file. An epoll file's list is part of its
        // instance, so only a separately allocated one is freed below.
        f->f_ep = nullptr;
        if (!is_file_epoll(f) && !head->next)
            free_ephead(head);
    }
}

void ep_unlink_item(eventpoll* ep, ep_item* epi)
{
    // The hooks have to be gone by now, or a callback could queue the item again. The caller holds
    // mtx, so no transfer is running and the item can be neither on a txlist nor on the overflow
    // chain; that leaves the tree and the ready list.
    rb_erase_cached(&epi->tree_node, &ep->items);
    {
        irq_save_guard g;
        if (ep_is_linked(epi))
            list_del_init(&epi->ready_link);
    }
    // reverse_path_check may be reading this item under rcu_read_lock, so its memory has to last
    // for a grace period.
    call_rcu(&epi->rcu, epi_free_rcu);
    ep->user->epoll_watch_count--;
}

// Removes a watch, with mtx held. Stops after unhooking when the watched
// file is being released (its release finishes the removal).
void ep_remove(eventpoll* ep, ep_item* epi)
{
    ep_unregister_pollwait(epi);
    if (epi->dying)
        return;
    file* f = epi->target;
    // The last reference is gone although dying was not yet seen. The watch is still on the file's
    // list, where eventpoll_release_file will find it.
    if (!get_file_rcu(f))
        return;
    detach_epitem(epi);
    ep_unlink_item(ep, epi);
    // Only the item's reference is dropped here. The epoll file still holds its own, so this one
    // is not expected to be the last.
    WARN_ON_ONCE(ep_refcount_dec_and_test(ep));
    fput(f);
}

// ---- Nesting checks ---------------------------------------------------------------------

int ep_loop_check_proc(eventpoll* ep, int depth)
{
    // An instance that can be reached in several ways is walked only once in a check.
    if (ep->check_gen == check_generation)
        return ep->check_depth;
    // Counts the levels of instances below ep: 0 if it watches ordinary files only, 1 if it
    // watches an instance that has none below it. EP_MAX_NESTS + 1 stands for a loop or too long a
    // chain, and is passed up at once.
    int result = 0;
    mutex_guard guard(&ep->mtx);
    ep->check_gen = check_generation;
    for (rb_node* rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp)) {
        ep_item* epi = rb_entry(rbp, ep_item, tree_node);
        if (unlikely(is_file_epoll(epi->target))) {
            auto* ep_tovisit = static_cast<eventpoll*>(epi->target->private_data);
            if (ep_tovisit == check_target || depth > EP_MAX_NESTS) {
                result = EP_MAX_NESTS + 1;
            } else {
                const int sub = ep_loop_check_proc(ep_tovisit, depth + 1) + 1;
                result = sub > result ? sub : result;
            }
            if (result > EP_MAX_NESTS)
                break;
        } else {
            // The new link gives each ordinary file below it more wake-up paths, so these files
            // are collected for reverse_path_check.
            list_file(epi->target);
        }
    }
    ep->check_depth = u8(result);
    return result;
}

int ep_get_upwards_depth_proc(eventpoll* ep, int depth)
{
    if (ep->check_gen == check_generation)
        return ep->check_depth;
    // The same count in the other direction, over the instances that watch ep. Both walks can use
    // one generation: an instance below `to` and above `ep` at the same time would be a loop,
    // which the first walk has already refused.
    int result = 0;
    for (ep_item& epi : list_entries<&ep_item::file_link>(&ep->watchers.watches)) {
        const int up = ep_get_upwards_depth_proc(epi.ep, depth + 1) + 1;
        result = up > result ? up : result;
    }
    ep->check_gen = check_generation;
    ep->check_depth = u8(result);
    return result;
}

// 0 when instance `to` may be added to `ep`: no loop, and no chain longer
// than the nesting limit.
int ep_loop_check(eventpoll* ep, eventpoll* to)
{
    check_target = ep;
    const int depth = ep_loop_check_proc(to, 0);
    if (depth > EP_MAX_NESTS)
        return -1;
    const int up = ep_get_upwards_depth_proc(ep, 0);
    // Adds the levels below `to`, the new link and the levels above `ep`. With 2 below and 1 above
    // the sum is 4 and the link is allowed; with 2 above it is 5 and refused.
    return depth + 1 + up > EP_MAX_NESTS ? -1 : 0;
}

int path_count_inc(int nests)
{
    // Direct watches are unlimited.
    if (nests == 0)
        return 0;
    if (++path_counts[nests] > path_limits[nests])
        return -1;
    return 0;
}

int reverse_path_check_proc(list_head* refs, int depth)
{
    if (depth > EP_MAX_NESTS)
        return -1;
    for (ep_item& epi : list_entries<&ep_item::file_link>(refs)) {
        // An instance that nobody watches ends a path, which is counted at its depth; a watched
        // one is followed upwards. For a file watched by A, with A watched by B, the walk goes
        // through A to B and counts one path at depth 1.
        list_head* up = &epi.ep->watchers.watches;
        const int error = list_empty(up) ? path_count_inc(depth) : reverse_path_check_proc(up, depth + 1);
        if (error)
            return error;
    }
    return 0;
}

// Limits the wake-up paths into every file the current check listed.
int reverse_path_check()
{
    for (ep_head* p = checked_files; p != ep_heads_end; p = p->next) {
        // The limits hold for each watched file by itself, so the counts start again from zero.
        for (int& c : path_counts)
            c = 0;
        rcu_read_lock();
        const int error = reverse_path_check_proc(&p->watches, 0);
        rcu_read_unlock();
        if (error)
            return error;
    }
    return 0;
}

// ---- Control -------------------------------------------------------------------------

void ep_queue_ready(eventpoll* ep, ep_item* epi)
{
    // Does for a poll result what ep_poll_callback does for a wake-up. The callers hold mtx, so no
    // transfer is running and the item can go straight to ready_list.
    bool pwake = false;
    {
        irq_save_guard g;
        if (!ep_is_linked(epi)) {
            list_add_tail(&epi->ready_link, &ep->ready_list);
            if (waitqueue_active(&ep->wq))
                wake_up(&ep->wq);
            if (waitqueue_active(&ep->poll_wait))
                pwake = true;
        }
    }
    if (pwake)
        ep_poll_safewake(ep);
}

int ep_insert(eventpoll* ep, const epoll_event* event, file* tfile, int fd, bool full_check)
{
    user_struct* user = ep->user;
    if (user->epoll_watch_count >= max_user_watches)
        return -ENOSPC;
    // Charged before the allocation. The early failures give it back themselves, the later ones
    // through ep_remove and ep_unlink_item.
    user->epoll_watch_count++;
    auto* epi = static_cast<ep_item*>(kmem_cache_alloc(epi_cache, GFP_KERNEL | __GFP_ZERO));
    if (!epi) {
        user->epoll_watch_count--;
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&epi->ready_link);
    INIT_LIST_HEAD(&epi->file_link);
    epi->ep = ep;
    epi->target = tfile;
    epi->fd = fd;
    epi->event = *event;
    // The null left by zeroing would mark the item as already chained, and ep_poll_callback would
    // then drop its wake-ups during a transfer.
    epi->overflow_next = ep_unactive;

    eventpoll* tep = is_file_epoll(tfile) ? static_cast<eventpoll*>(tfile->private_data) : nullptr;
    if (tep)
        mutex_lock(&tep->mtx);
    if (attach_epitem(tfile, epi)) {
        if (tep)
            mutex_unlock(&tep->mtx);
        kmem_cache_free(epi_cache, epi);
        user->epoll_watch_count--;
        return -ENOMEM;
    }
    // Listed only after attach_epitem, which makes sure that the file has a watch list.
    if (full_check && !tep)
        list_file(tfile);
    ep_rbtree_insert(ep, epi);
    if (tep)
        mutex_unlock(&tep->mtx);
    // The reference that belongs to the item. It has to be taken before the failure paths below,
    // because ep_remove drops it.
    ep_get(ep);

    // Runs with the item already linked, so that its new paths are counted, and before any hook
    // exists, so that a refused watch has not yet received wake-ups.
    if (full_check && reverse_path_check()) {
        ep_remove(ep, epi);
        return -EINVAL;
    }
    ep_pqueue epq = {.pt = {.queue_proc = ep_ptable_queue_proc, .key = ~0u}, .epi = epi};
    // One call hooks the watch and reads the present state. Readiness from before the hooks shows
    // up in revents, and later changes arrive through ep_poll_callback.
    const __poll_t revents = ep_item_poll(epi, &epq.pt, 1);
    if (unlikely(!epq.epi)) {
        ep_remove(ep, epi);
        return -ENOMEM;
    }
    {
        irq_save_guard g;
        ep_set_busy_poll_napi_id(epi);
    }
    if (revents)
        ep_queue_ready(ep, epi);
    return 0;
}

int ep_modify(eventpoll* ep, ep_item* epi, const epoll_event* event)
{
    poll_table pt = {.queue_proc = nullptr, .key = ~0u};
    epi->event.events = event->events;
    epi->event.data = event->data;
    // The hooks stay as they are. A file that is already ready for the new mask may not wake
    // anybody again, so it has to be queued from this poll. A fired one-shot watch is rearmed the
    // same way.
    if (ep_item_poll(epi, &pt, 1))
        ep_queue_ready(ep, epi);
    return 0;
}

// ---- Waiting ------------------------------------------------------------------------

int ep_send_events(eventpoll* ep, epoll_event __user* events, int maxevents)
{
    if (fatal_signal_pending(current))
        return -EINTR;
    poll_table pt = {.queue_proc = nullptr, .key = ~0u};
    list_head txlist;
    INIT_LIST_HEAD(&txlist);
    int res = 0;
    mutex_guard guard(&ep->mtx);
    ep_start_scan(ep, &txlist);
    for (list_head *pos = txlist.next, *n = pos->next; pos != &txlist; pos = n, n = pos->next) {
        // What is left on txlist goes back to the front of the ready list in ep_done_scan, so the
        // next wait starts with it.
        if (res >= maxevents)
            break;
        ep_item* epi = container_of(pos, ep_item, ready_link);
        // Unlinked before the poll, so that an item woken again after it, by way of the overflow
        // chain, is put back on the ready list by ep_done_scan.
        list_del_init(&epi->ready_link);
        // The state now decides, not the wake-up that queued it.
        const __poll_t revents = ep_item_poll(epi, &pt, 1);
        if (!revents)
            continue;
        const epoll_event uev = {.events = revents, .pad = 0, .data = epi->event.data};
        if (copy_to_user(&events[res], &uev, sizeof(uev))) {
            // The event was not delivered, so the item stays ready and keeps its place. Events
            // already copied are still reported by their count; -EFAULT is returned only if the
            // very first copy fails.
            list_add(&epi->ready_link, &txlist);
            if (!res)
                res = -EFAULT;
            break;
        }
        res++;
        // A mask of EPOLLIN, EPOLLERR, EPOLLHUP and EPOLLONESHOT shrinks to EPOLLONESHOT alone,
        // and the watch is silent until a MOD. An edge-triggered item keeps its mask but is not
        // queued again here, so it waits for the next wake-up.
        if (epi->event.events & EPOLLONESHOT)
            epi->event.events &= EP_PRIVATE_BITS;
        else if (!(epi->event.events & EPOLLET))
            // Level-triggered: the next wait polls it again.
            list_add_tail(&epi->ready_link, &ep->ready_list);
    }
    ep_done_scan(ep, &txlist);
    return res;
}

int ep_autoremove_wake_function(wait_entry* wq_entry, unsigned mode, int sync, void* key)
{
    const int ret = default_wake_function(wq_entry, mode, sync, key);
    // Unlinked, so that the waiter knows it was woken and the next wake-up
    // picks another exclusive waiter.
    list_del_init(&wq_entry->link);
    return ret;
}

// Queues an exclusive waiter first, behind any priority entries: the most
// recent waiter is woken first. The queue lock is held.
void ep_add_wait_exclusive_front(waitqueue_head* wq, wait_entry* entry)
{
    entry->flags |= WAIT_EXCLUSIVE;
    list_head* pos = &wq->entries;
    for (wait_entry& e : list_entries<&wait_entry::link>(&wq->entries)) {
        if (!(e.flags & WAIT_PRIORITY))
            break;
        pos = &e.link;
    }
    // Here pos is the last of the leading priority entries, or the queue head if there are none,
    // and the new entry goes right behind it.
    list_add(&entry->link, pos);
}

int ep_poll(eventpoll* ep, epoll_event __user* events, int maxevents, timespec64* timeout)
{
    bool timed_out = false;
    u64 slack = 0;
    ktime_t expires = 0;
    ktime_t* to = nullptr;
    // The time-out has three forms: null sleeps without a limit, zero looks once without sleeping,
    // and any other value is an absolute end time, as HRTIMER_MODE_ABS below expects.
    if (timeout && (timeout->tv_sec | timeout->tv_nsec)) {
        slack = select_estimate_accuracy(timeout);
        expires = timespec64_to_ktime(*timeout);
        to = &expires;
    } else if (timeout) {
        timed_out = true;
    }

    bool eavail = ep_events_available(ep);
    for (;;) {
        if (eavail) {
            // A result of 0 means that the queued items had nothing left to report or that another
            // waiter took them. The loop then goes on to wait instead of returning early.
            const int res = ep_send_events(ep, events, maxevents);
            if (res)
                return res;
        }
        // Tested after the events, so that whatever arrived just before the end time is still
        // delivered.
        if (timed_out)
            return 0;
        eavail = ep_busy_loop(ep);
        if (eavail)
            continue;
        // Also comes after the events: a wait that has something to report returns it rather than
        // -EINTR.
        if (signal_pending(current))
            return -EINTR;

        wait_entry wait;
        init_waitqueue_func_entry(&wait, ep_autoremove_wake_function);
        wait.task = current;
        {
            spin_irqsave_guard g(&ep->wq.lock);
            // The state is set before the check. A wake-up that comes after the check makes the
            // task runnable again, so the sleep below returns at once instead of missing it.
            __set_current_state(TASK_INTERRUPTIBLE);
            eavail = ep_events_available(ep);
            if (!eavail)
                ep_add_wait_exclusive_front(&ep->wq, &wait);
        }
        // Returns 0 when the end time has passed. With a null end time only a wake-up or a signal
        // ends the sleep.
        if (!eavail)
            timed_out = !schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS);
        __set_current_state(TASK_RUNNING);
        eavail = true;
        if (!list_empty(&wait.link)) {
            spin_irqsave_guard g(&ep->wq.lock);
            // After a time-out, only a wake-up that unlinked the entry in
            // the meantime means events.
            if (timed_out)
                eavail = list_empty(&wait.link);
            list_del_init(&wait.link);
        }
    }
}

// ---- The instance's file ---------------------------------------------------------------

void ep_clear_and_put(eventpoll* ep)
{
    // Pollers of the epoll file, outer instances among them, are woken before the watches are
    // taken down.
    if (waitqueue_active(&ep->poll_wait))
        ep_poll_safewake(ep);
    mutex_lock(&ep->mtx);
    // The hooks of every item go first, so that no callback can queue items while the second loop
    // removes them.
    for (rb_node* rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp)) {
        ep_unregister_pollwait(rb_entry(rbp, ep_item, tree_node));
        cond_resched();
    }
    for (rb_node *rbp = rb_first_cached(&ep->items), *next; rbp; rbp = next) {
        // Read before ep_remove, which takes the node out of the tree and lets its memory be
        // reused for rcu.
        next = rb_next(rbp);
        ep_remove(ep, rb_entry(rbp, ep_item, tree_node));
        cond_resched();
    }
    // Drops the file's reference. An item that ep_remove had to leave to its file's release still
    // holds one, and then eventpoll_release_file frees the instance.
    const bool dispose = ep_refcount_dec_and_test(ep);
    mutex_unlock(&ep->mtx);
    // Done after the unlock, because the mutex is part of the instance being freed.
    if (dispose)
        ep_free(ep);
}

int ep_eventpoll_release(inode*, file* f)
{
    auto* ep = static_cast<eventpoll*>(f->private_data);
    if (ep)
        ep_clear_and_put(ep);
    return 0;
}

void ep_show_fdinfo(seq_file* m, file* f)
{
    auto* ep = static_cast<eventpoll*>(f->private_data);
    mutex_guard g(&ep->mtx);
    for (rb_node* rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp)) {
        ep_item* epi = rb_entry(rbp, ep_item, tree_node);
        inode* ino = file_inode(epi->target);
        seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->fd,
                   epi->event.events, static_cast<unsigned long long>(epi->event.data),
                   static_cast<long long>(epi->target->f_pos), ino->i_ino, unsigned(ino->i_sb->s_dev));
        // The buffer is full, so further lines would be lost anyway; the seq_file core retries
        // with a larger one.
        if (seq_has_overflowed(m))
            break;
    }
}

const file_operations eventpoll_fops = {
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
    .llseek = noop_llseek,
};

ctl_table epoll_table[] = {
    {.procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(max_user_watches), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .extra1 = &max_user_watches_min, .extra2 = &max_user_watches_max},
};

int ep_alloc(eventpoll** pep)
{
    auto* ep = static_cast<eventpoll*>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
    if (unlikely(!ep))
        return -ENOMEM;
    mutex_init(&ep->mtx);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->ready_list);
    ep->items = rb_root_cached RB_ROOT_CACHED;
    // The null from kzalloc would look like a running transfer, and callbacks would chain items
    // that nobody collects.
    ep->overflow_list = ep_unactive;
    ep->user = get_uid(current_cred()->user);
    INIT_LIST_HEAD(&ep->watchers.watches);
    refcount_set(&ep->refcount, 1);
    *pep = ep;
    return 0;
}

// An end time `ms` milliseconds from now; null for a negative count.
timespec64* ep_timeout_to_timespec(timespec64* to, long ms)
{
    if (ms < 0)
        return nullptr;
    // Kept as zero rather than turned into the current time, since ep_poll recognises a wait
    // without sleeping by it.
    if (!ms) {
        to->tv_sec = 0;
        to->tv_nsec = 0;
        return to;
    }
    timespec64 now;
    ktime_get_ts64(&now);
    // 1500 ms becomes 1 s and 500000000 ns. timespec64_add_safe caps the sum instead of letting a
    // very long time-out wrap into the past.
    timespec64 rel = {.tv_sec = ms / MSEC_PER_SEC, .tv_nsec = long(NSEC_PER_MSEC * (ms % MSEC_PER_SEC))};
    *to = timespec64_add_safe(now, rel);
    return to;
}

int do_epoll_pwait(int epfd, epoll_event __user* events, int maxevents, timespec64* to,
                   const sigset_t __user* sigmask, size_t sigsetsize)
{
    int error = set_user_sigmask(sigmask, sigsetsize);
    if (error)
        return error;
    error = do_epoll_wait(epfd, events, maxevents, to);
    if (error == -EINTR) {
        // The temporary mask stays for the delivery of the signal.
        WARN_ON_ONCE(!signal_pending(current));
    } else {
        restore_saved_sigmask();
    }
    return error;
}

}  // namespace

long max_user_watches = 0;

unsigned long ep_default_max_user_watches(unsigned long lowmem_pages)
{
    return u32(u32(lowmem_pages / 25) * u32(PAGE_SIZE)) / u32(EP_ITEM_COST);
}

void eventpoll_release_file(file* f)
{
    for (;;) {
        // Read afresh in each round, because detach_epitem sets f_ep to null along with the last
        // watch.
        auto* head = static_cast<ep_head*>(f->f_ep);
        if (!head || list_empty(&head->watches))
            return;
        ep_item* epi = container_of(head->watches.next, ep_item, file_link);
        // Set before waiting for mtx, so that an ep_remove that gets there first only unhooks the
        // item and leaves it in place for this loop.
        epi->dying = true;
        eventpoll* ep = epi->ep;
        mutex_lock(&ep->mtx);
        ep_unregister_pollwait(epi);
        detach_epitem(epi);
        ep_unlink_item(ep, epi);
        // The item can hold the last reference, when the epoll file was closed first and had to
        // leave this watch behind.
        const bool dispose = ep_refcount_dec_and_test(ep);
        mutex_unlock(&ep->mtx);
        if (dispose)
            ep_free(ep);
    }
}

int eventpoll_init()
{
    max_user_watches = long(ep_default_max_user_watches(totalram_pages()));
    // SLAB_PANIC stops the boot if a cache cannot be made, so the pointers are used without a null
    // check.
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(ep_item), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(ep_pwq), 0, SLAB_PANIC, nullptr);
    ephead_cache = kmem_cache_create("ep_head", sizeof(ep_head), 0, SLAB_PANIC, nullptr);
    register_sysctl_init("fs/epoll", epoll_table, "epoll_table");
    return 0;
}

fs_initcall(eventpoll_init);

int do_epoll_create(int flags)
{
    if (unsigned(flags) & ~EPOLL_CLOEXEC)
        return -EINVAL;
    eventpoll* ep = nullptr;
    int error = ep_alloc(&ep);
    if (error < 0)
        return error;
    const unsigned fflags = O_RDWR | (unsigned(flags) & O_CLOEXEC);
    const int fd = get_unused_fd_flags(fflags);
    if (fd < 0) {
        // The instance has no watches yet, so this only drops its first reference and thereby
        // frees it.
        ep_clear_and_put(ep);
        return fd;
    }
    file* f = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, fflags);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        ep_clear_and_put(ep);
        return int(PTR_ERR(f));
    }
    // Set before fd_install makes the descriptor visible to other threads.
    ep->ep_file = f;
    fd_install(unsigned(fd), f);
    return fd;
}

int do_epoll_ctl(int epfd, int op, int fd, epoll_event* epds, bool)
{
    struct fd f = epfd < 0 ? (struct fd){0} : fdget(unsigned(epfd));
    if (fd_empty(f))
        return -EBADF;
    struct fd tf = fd < 0 ? (struct fd){0} : fdget(unsigned(fd));
    if (fd_empty(tf)) {
        fdput(f);
        return -EBADF;
    }
    file* epfile = fd_file(f);
    file* tfile = fd_file(tf);
    const bool has_event = op != EPOLL_CTL_DEL;
    bool full_check = false;
    eventpoll* ep = nullptr;
    ep_item* epi = nullptr;
    int error = -EPERM;
    // A file without a poll operation has no queues to hook, so it cannot be watched and the
    // request gets -EPERM.
    if (!tfile->f_op->poll)
        goto out_fput;
    // Dropped silently rather than refused, so a request carrying the flag still succeeds.
    if (has_event)
        epds->events &= ~EPOLLWAKEUP;
    error = -EINVAL;
    if (epfile == tfile || !is_file_epoll(epfile))
        goto out_fput;
    if (has_event && (epds->events & EPOLLEXCLUSIVE)) {
        // Whether a hook is exclusive is settled when it is put on the queue. So MOD may not ask
        // for the flag here, nor touch a watch that has it further down.
        if (op == EPOLL_CTL_MOD)
            goto out_fput;
        if (op == EPOLL_CTL_ADD && (is_file_epoll(tfile) || (epds->events & ~EPOLLEXCLUSIVE_OK_BITS)))
            goto out_fput;
    }
    ep = static_cast<eventpoll*>(epfile->private_data);
    mutex_lock(&ep->mtx);
    if (op == EPOLL_CTL_ADD) {
        // Watching an instance, or adding to an instance that is watched or
        // was just looked at by a check, can make loops or new wake-up paths.
        if (epfile->f_ep || ep->check_gen == check_generation || is_file_epoll(tfile)) {
            // The order is nesting_mutex first, then mtx, and the loop check locks other instances
            // itself. The tree may change while mtx is free, so ep_find is called only after it is
            // held again.
            mutex_unlock(&ep->mtx);
            mutex_lock(&nesting_mutex);
            // A new generation makes the depths cached by earlier checks stale.
            check_generation++;
            full_check = true;
            if (is_file_epoll(tfile)) {
                error = -ELOOP;
                if (ep_loop_check(ep, static_cast<eventpoll*>(tfile->private_data)) != 0)
                    goto out_fput;
            }
            mutex_lock(&ep->mtx);
        }
    }
    epi = ep_find(ep, tfile, fd);
    error = -EINVAL;
    switch (op) {
    case EPOLL_CTL_ADD:
        if (!epi) {
            // Errors and hang-ups are reported whether or not the caller asked for them.
            epds->events |= EPOLLERR | EPOLLHUP;
            error = ep_insert(ep, epds, tfile, fd, full_check);
        } else {
            error = -EEXIST;
        }
        break;
    case EPOLL_CTL_DEL:
        if (epi) {
            ep_remove(ep, epi);
            error = 0;
        } else {
            error = -ENOENT;
        }
        break;
    case EPOLL_CTL_MOD:
        if (epi) {
            // An exclusive watch is left as it is, and error keeps its -EINVAL.
            if (!(epi->event.events & EPOLLEXCLUSIVE)) {
                epds->events |= EPOLLERR | EPOLLHUP;
                error = ep_modify(ep, epi, epds);
            }
        } else {
            error = -ENOENT;
        }
        break;
    default:
        break;
    }
    mutex_unlock(&ep->mtx);
out_fput:
    // The list and the generation belong to nesting_mutex, so both are settled before it is
    // released. The second increment means that the instances just visited no longer match
    // check_generation and do not force a full check on their next ADD.
    if (full_check) {
        clear_checked_files();
        check_generation++;
        mutex_unlock(&nesting_mutex);
    }
    fdput(tf);
    fdput(f);
    return error;
}

int do_epoll_wait(int epfd, epoll_event __user* events, int maxevents, timespec64* to)
{
    // This bound comes first, so that the size computed for access_ok cannot overflow.
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    if (!access_ok(events, static_cast<unsigned long>(maxevents) * sizeof(epoll_event)))
        return -EFAULT;
    struct fd f = epfd < 0 ? (struct fd){0} : fdget(unsigned(epfd));
    if (fd_empty(f))
        return -EBADF;
    int error = -EINVAL;
    if (is_file_epoll(fd_file(f)))
        error = ep_poll(static_cast<eventpoll*>(fd_file(f)->private_data), events, maxevents, to);
    fdput(f);
    return error;
}

long sys_epoll_create1(pt_regs* regs) { return do_epoll_create(int(syscall_arg(regs, 0))); }

long sys_epoll_create(pt_regs* regs)
{
    // The size has to be positive but is otherwise ignored.
    if (int(syscall_arg(regs, 0)) <= 0)
        return -EINVAL;
    return do_epoll_create(0);
}

long sys_epoll_ctl(pt_regs* regs)
{
    const int op = int(syscall_arg(regs, 1));
    epoll_event epds{};
    // A DEL carries no event, so its pointer is not read and may be null.
    if (op != EPOLL_CTL_DEL && copy_from_user(&epds, user_ptr<const epoll_event>(syscall_arg(regs, 3)), sizeof(epds)))
        return -EFAULT;
    return do_epoll_ctl(int(syscall_arg(regs, 0)), op, int(syscall_arg(regs, 2)), &epds, false);
}

long sys_epoll_wait(pt_regs* regs)
{
    timespec64 to;
    // The time-out is narrowed to an int before it is widened again, so a 32-bit -1 stays negative
    // and means a wait without limit.
    return do_epoll_wait(int(syscall_arg(regs, 0)), user_ptr<epoll_event>(syscall_arg(regs, 1)),
                         int(syscall_arg(regs, 2)), ep_timeout_to_timespec(&to, long(int(syscall_arg(regs, 3)))));
}

long sys_epoll_pwait(pt_regs* regs)
{
    timespec64 to;
    return do_epoll_pwait(int(syscall_arg(regs, 0)), user_ptr<epoll_event>(syscall_arg(regs, 1)),
                          int(syscall_arg(regs, 2)), ep_timeout_to_timespec(&to, long(int(syscall_arg(regs, 3)))),
                          user_ptr<const sigset_t>(syscall_arg(regs, 4)), size_t(syscall_arg(regs, 5)));
}

long sys_epoll_pwait2(pt_regs* regs)
{
    timespec64 ts, *to = nullptr;
    const auto* uts = user_ptr<const user_timespec64>(syscall_arg(regs, 3));
    // A null pointer leaves `to` null, which waits without limit.
    if (uts) {
        if (get_timespec64(&ts, uts))
            return -EFAULT;
        to = &ts;
        // The caller gives a relative time. This call checks it and turns it into the absolute end
        // time ep_poll expects, leaving zero as zero.
        if (poll_select_set_timeout(to, ts.tv_sec, long(ts.tv_nsec)))
            return -EINVAL;
    }
    return do_epoll_pwait(int(syscall_arg(regs, 0)), user_ptr<epoll_event>(syscall_arg(regs, 1)),
                          int(syscall_arg(regs, 2)), to, user_ptr<const sigset_t>(syscall_arg(regs, 4)),
                          size_t(syscall_arg(regs, 5)));
}

}  // namespace orvek
