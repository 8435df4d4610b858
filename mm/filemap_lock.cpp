// The folio lock and the other wait bits (writeback, private_2): sleeping
// locks and events without a wait queue in the folio. Sleepers wait on one
// of 256 shared heads chosen by the folio's address, and the waiters flag
// tells a waker to look there. A locker woken too often without getting the
// lock has it handed over by the waker, so it cannot be overtaken forever.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/pagemap.h>
#include <orvek/pte.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/sysctl.h>
#include <orvek/wait.h>

#include "vmscan_internal.h"

namespace orvek {

int sysctl_page_lock_unfairness = 5;

namespace {

constexpr unsigned PAGE_WAIT_TABLE_BITS = 8;
constexpr unsigned PAGE_WAIT_TABLE_SIZE = 1u << PAGE_WAIT_TABLE_BITS;
constinit waitqueue_head folio_wait_table[PAGE_WAIT_TABLE_SIZE] = {};

// The entry flags used here.
constexpr unsigned WQ_FLAG_EXCLUSIVE = WAIT_EXCLUSIVE;
constexpr unsigned WQ_FLAG_WOKEN = WAIT_WOKEN;
constexpr unsigned WQ_FLAG_CUSTOM = WAIT_CUSTOM;  // hand-off allowed
constexpr unsigned WQ_FLAG_DONE = WAIT_DONE;

struct folio_wake_key {
    struct folio* folio;
    int bit_nr;
    int page_match;
};

enum behavior { EXCLUSIVE, SHARED, DROP };

unsigned load_flags(const wait_entry* e) { return smp_load_acquire(&e->flags); }

int wake_page_function(wait_entry* wait, unsigned mode, int, void* arg)
{
    auto* key = static_cast<folio_wake_key*>(arg);
    folio_wait_entry* wait_page = container_of(wait, folio_wait_entry, wait);
    if (wait_page->folio != key->folio)
        return 0;
    key->page_match = 1;
    if (wait_page->bit_nr != key->bit_nr)
        return 0;
    unsigned flags = wait->flags;
    if (flags & WQ_FLAG_EXCLUSIVE) {
        // Someone took the lock again already: nobody is woken.
        if (folio_test_flag(key->folio, unsigned(key->bit_nr)))
            return -1;
        if (flags & WQ_FLAG_CUSTOM) {
            if (folio_test_set_flag(key->folio, unsigned(key->bit_nr)))
                return -1;
            flags |= WQ_FLAG_DONE;
        }
    }
    smp_store_release(&wait->flags, flags | WQ_FLAG_WOKEN);
    wake_up_state(static_cast<task_struct*>(wait->task), mode);
    // The unlink is the waker's last access to the sleeper's entry.
    list_del_init(&wait->link);
    return (flags & WQ_FLAG_EXCLUSIVE) != 0;
}

void folio_wake_bit(folio* f, int bit_nr)
{
    waitqueue_head* q = folio_waitqueue(f);
    folio_wake_key key = {.folio = f, .bit_nr = bit_nr, .page_match = 0};
    wait_entry bookmark = {};
    bookmark.flags = 0;
    INIT_LIST_HEAD(&bookmark.link);
    unsigned long flags = local_irq_save();
    __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    while (bookmark.flags & WAIT_BOOKMARK) {
        // Let interrupts in every 64 entries.
        local_irq_restore(flags);
        flags = local_irq_save();
        __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    }
    // Waiters of other folios may share the head: the flag then stays, and
    // a later wake that meets none of this folio clears it.
    if (!waitqueue_active(q) || !key.page_match)
        folio_clear_flag(f, PG_waiters);
    local_irq_restore(flags);
}

// One attempt at the bit: true when the caller needs not sleep.
bool folio_trylock_flag(folio* f, int bit_nr, wait_entry* wait)
{
    if (wait->flags & WQ_FLAG_EXCLUSIVE) {
        if (folio_test_set_flag(f, unsigned(bit_nr)))
            return false;
    } else if (folio_test_flag(f, unsigned(bit_nr))) {
        return false;
    }
    wait->flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
    return true;
}

int folio_wait_bit_common(folio* f, int bit_nr, long state, behavior how)
{
    int unfairness = sysctl_page_lock_unfairness;
    waitqueue_head* q = folio_waitqueue(f);
    folio_wait_entry wait_page;
    wait_entry* wait = &wait_page.wait;
    init_wait_entry(wait, 0);
    wait->wake_fn = wake_page_function;
    wait_page.folio = f;
    wait_page.bit_nr = bit_nr;
    unsigned flags;

repeat:
    wait->flags = 0;
    if (how == EXCLUSIVE) {
        wait->flags = WQ_FLAG_EXCLUSIVE;
        if (--unfairness < 0)
            wait->flags |= WQ_FLAG_CUSTOM;
    }
    {
        unsigned long irq = local_irq_save();
        {
            spin_guard guard(&q->lock);
            // The flag is set before the last try, so an unlock after the try
            // sees it and wakes us.
            folio_set_flag(f, PG_waiters);
            if (!folio_trylock_flag(f, bit_nr, wait))
                list_add_tail(&wait->link, &q->entries);
        }
        local_irq_restore(irq);
    }
    if (how == DROP)
        folio_put(f);

    for (;;) {
        set_current_state(state);
        flags = load_flags(wait);
        if (!(flags & WQ_FLAG_WOKEN)) {
            if (signal_pending_state(state, current))
                break;
            io_schedule();
            continue;
        }
        if (how != EXCLUSIVE)
            break;
        if (flags & WQ_FLAG_DONE)
            break;
        // Woken without a hand-off: the lock may have been taken again.
        if (unlikely(folio_test_set_flag(f, unsigned(bit_nr))))
            goto repeat;
        flags |= WQ_FLAG_DONE;
        break;
    }
    finish_wait(q, wait);
    if (how == EXCLUSIVE)
        return (flags & WQ_FLAG_DONE) ? 0 : -EINTR;
    return (flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

}  // namespace

waitqueue_head* folio_waitqueue(folio* f)
{
    u32 a = u32(reinterpret_cast<uintptr_t>(f));
    return &folio_wait_table[(a * 0x61C88647u) >> (32 - PAGE_WAIT_TABLE_BITS)];
}

void __folio_lock(folio* f) { folio_wait_bit_common(f, PG_locked, TASK_UNINTERRUPTIBLE, EXCLUSIVE); }
int __folio_lock_killable(folio* f) { return folio_wait_bit_common(f, PG_locked, TASK_KILLABLE, EXCLUSIVE); }
void folio_wait_bit(folio* f, int bit_nr) { folio_wait_bit_common(f, bit_nr, TASK_UNINTERRUPTIBLE, SHARED); }
int folio_put_wait_locked(folio* f, int state) { return folio_wait_bit_common(f, PG_locked, state, DROP); }
int folio_wait_bit_killable(folio* f, int bit_nr) { return folio_wait_bit_common(f, bit_nr, TASK_KILLABLE, SHARED); }

void folio_unlock(folio* f)
{
    BUG_ON(!folio_test_locked(f));
    fetch_andnot(&f->pg.flags, 1ul << PG_locked);
    if (folio_test_waiters(f))
        folio_wake_bit(f, PG_locked);
}

void unlock_page(page* p) { folio_unlock(page_folio(p)); }

void folio_end_writeback(folio* f)
{
    if (folio_test_clear_flag(f, PG_reclaim))
        folio_rotate_reclaimable(f);
    // The folio may be freed by whoever waits once the bit is clear.
    folio_get(f);
    if (!__folio_end_writeback(f))
        BUG();
    if (folio_test_waiters(f))
        folio_wake_bit(f, PG_writeback);
    // Reclaimers waiting for writeback to finish wake once enough did.
    acct_reclaim_writeback(f);
    folio_put(f);
}

void end_page_writeback(page* p) { folio_end_writeback(page_folio(p)); }

void folio_wait_private_2(folio* f)
{
    while (folio_test_private_2(f))
        folio_wait_bit(f, PG_private_2);
}

int folio_wait_private_2_killable(folio* f)
{
    int ret = 0;
    while (folio_test_private_2(f)) {
        ret = folio_wait_bit_killable(f, PG_private_2);
        if (ret < 0)
            break;
    }
    return ret;
}

void folio_end_private_2(folio* f)
{
    BUG_ON(!folio_test_private_2(f));
    fetch_andnot(&f->pg.flags, 1ul << PG_private_2);
    folio_wake_bit(f, PG_private_2);
    folio_put(f);
}

void migration_entry_wait_on_locked(u32 entry, spinlock_t* ptl)
{
    folio* f = page_folio(pfn_to_page(migration_entry_pfn(entry)));
    // The migration holds its source locked until the entries are gone.
    if (is_migration_pte(entry))
        BUG_ON(!folio_test_locked(f));
    waitqueue_head* q = folio_waitqueue(f);
    folio_wait_entry wait_page;
    wait_entry* wait = &wait_page.wait;
    init_wait_entry(wait, 0);
    wait->wake_fn = wake_page_function;
    wait_page.folio = f;
    wait_page.bit_nr = PG_locked;
    wait->flags = 0;
    {
        unsigned long irq = local_irq_save();
        {
            spin_guard guard(&q->lock);
            folio_set_flag(f, PG_waiters);
            if (!folio_trylock_flag(f, PG_locked, wait))
                list_add_tail(&wait->link, &q->entries);
        }
        local_irq_restore(irq);
    }
    // Past this point the folio may be freed as soon as it is unlocked;
    // only the queued entry refers to it.
    spin_unlock(ptl);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (load_flags(wait) & WQ_FLAG_WOKEN)
            break;
        io_schedule();
    }
    finish_wait(q, wait);
}

void folio_add_wait_queue(folio* f, wait_entry* waiter)
{
    waitqueue_head* q = folio_waitqueue(f);
    unsigned long flags = local_irq_save();
    {
        spin_guard guard(&q->lock);
        list_add_tail(&waiter->link, &q->entries);
        folio_set_flag(f, PG_waiters);
    }
    local_irq_restore(flags);
}

namespace {

constinit int zero;
constinit ctl_table filemap_sysctls[] = {
    {.procname = "page_lock_unfairness", .data = &sysctl_page_lock_unfairness, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
};

int filemap_sysctl_init()
{
    register_sysctl_init("vm", filemap_sysctls, "filemap_sysctls");
    return 0;
}
early_initcall(filemap_sysctl_init);

}  // namespace

void pagecache_init()
{
    for (auto& head : folio_wait_table)
        init_waitqueue_head(&head);
    page_writeback_init();
}

EXPORT_SYMBOL(end_page_writeback);
EXPORT_SYMBOL(unlock_page);
EXPORT_SYMBOL(folio_add_wait_queue);
EXPORT_SYMBOL(folio_end_private_2);
EXPORT_SYMBOL(folio_end_writeback);
EXPORT_SYMBOL(__folio_lock);
EXPORT_SYMBOL(__folio_lock_killable);
EXPORT_SYMBOL(folio_unlock);
EXPORT_SYMBOL(folio_wait_bit);
EXPORT_SYMBOL(folio_wait_bit_killable);
EXPORT_SYMBOL(folio_wait_private_2);
EXPORT_SYMBOL(folio_wait_private_2_killable);

}  // namespace orvek
