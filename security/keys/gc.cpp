// The key garbage collector: one work item, fed by a timer for future
// expiry times. Each pass walks the serial tree once, frees unreferenced
// keys, drops keyring links to dead keys and, while a key type is being
// unregistered, turns its keys into dead keys in three passes (mark, reap
// links, destroy). The collector alone removes keys from the serial tree,
// so its cursor stays valid across its yields.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/rcupdate.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

namespace {

void key_garbage_collector(work_struct* work);
void key_gc_timer_func(timer* t);

// Request bits.
constexpr unsigned KEY_GC_KEY_EXPIRED = 0;
constexpr unsigned KEY_GC_REAP_KEYTYPE = 1;
constexpr unsigned KEY_GC_REAPING_KEYTYPE = 2;

// Pass state.
constexpr u8 KEY_GC_REAP_AGAIN = 0x01;
constexpr u8 KEY_GC_REAPING_LINKS = 0x02;
constexpr u8 KEY_GC_REAPING_DEAD_1 = 0x10;
constexpr u8 KEY_GC_REAPING_DEAD_2 = 0x20;
constexpr u8 KEY_GC_REAPING_DEAD_3 = 0x40;
constexpr u8 KEY_GC_FOUND_DEAD_KEY = 0x80;

timer key_gc_timer;
bool key_gc_timer_ready;
time64_t key_gc_next_run = KEY_EXPIRY_NEVER;
key_type* key_gc_dead_keytype;
unsigned long key_gc_flags;
u8 gc_state;

void ensure_timer()
{
    if (!key_gc_timer_ready) {
        timer_setup(&key_gc_timer, key_gc_timer_func, 0);
        key_gc_timer_ready = true;
    }
}

void key_gc_timer_func(timer*)
{
    key_gc_next_run = KEY_EXPIRY_NEVER;
    key_schedule_gc_links();
}

// Marks a key of the dying type dead and fills its payload with a poison
// pattern after its type's destroy ran.
void key_gc_destroy(key* k)
{
    rwsem_write_guard guard(&k->sem);
    key_type* old = k->type;
    k->type = &key_type_dead;
    if (old->destroy)
        old->destroy(k);
    memset(&k->payload, 0xbd, sizeof(k->payload));
}

void key_garbage_collector(work_struct*)
{
    LIST_HEAD(graveyard);
    time64_t limit = ktime_get_real_seconds();
    time64_t new_timer = KEY_EXPIRY_NEVER;

    gc_state &= KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2;
    gc_state <<= 1;
    if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags))
        gc_state |= KEY_GC_REAPING_LINKS;
    if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
        gc_state |= KEY_GC_REAPING_DEAD_1;

    rb_node* cursor = rb_first(&key_serial_tree);
    while (cursor) {
        key* k = container_of(cursor, key, serial_node);
        cursor = rb_next(cursor);
        if (refcount_read(&k->usage) == 0) {
            rb_erase(&k->serial_node, &key_serial_tree);
            list_add_tail(&k->graveyard_link, &graveyard);
            gc_state |= KEY_GC_REAP_AGAIN;
            continue;
        }
        if (gc_state & KEY_GC_REAPING_DEAD_1) {
            if (k->type == key_gc_dead_keytype) {
                set_bit(KEY_FLAG_DEAD, &k->flags);
                k->perm = 0;
                gc_state |= KEY_GC_FOUND_DEAD_KEY;
                goto next;
            }
            if (k->type == &key_type_keyring)
                keyring_restriction_gc(k, key_gc_dead_keytype);
        }
        if (k->expiry != KEY_EXPIRY_NEVER) {
            time64_t expiry = k->expiry;
            if (!(k->type->flags & KEY_TYPE_INSTANT_REAP))
                expiry += key_gc_delay;
            if (expiry > limit && k->expiry < new_timer)
                new_timer = k->expiry;
        }
        if ((gc_state & KEY_GC_REAPING_DEAD_2) && k->type == key_gc_dead_keytype)
            gc_state |= KEY_GC_FOUND_DEAD_KEY;
        if ((gc_state & (KEY_GC_REAPING_LINKS | KEY_GC_REAPING_DEAD_2)) && k->type == &key_type_keyring)
            keyring_gc(k, limit);
        if ((gc_state & KEY_GC_REAPING_DEAD_3) && k->type == key_gc_dead_keytype)
            key_gc_destroy(k);
    next:
        cond_resched();
    }

    if (new_timer != KEY_EXPIRY_NEVER)
        key_schedule_gc(new_timer + key_gc_delay);
    if ((gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard))
        synchronize_rcu();
    while (!list_empty(&graveyard)) {
        key* k = list_first_entry(&graveyard, key, graveyard_link);
        list_del(&k->graveyard_link);
        key_free_graveyard_entry(k);
    }
    if (gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
        if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
            // No key of the type left: skip straight to the last pass.
            gc_state &= ~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2);
            gc_state |= KEY_GC_REAPING_DEAD_3;
        } else {
            gc_state |= KEY_GC_REAP_AGAIN;
        }
    }
    if (gc_state & KEY_GC_REAPING_DEAD_3) {
        clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
        gc_state &= ~KEY_GC_REAPING_DEAD_3;
    }
    gc_state &= ~KEY_GC_FOUND_DEAD_KEY;
    if (gc_state & KEY_GC_REAP_AGAIN) {
        gc_state &= ~KEY_GC_REAP_AGAIN;
        schedule_work(&key_gc_work);
    }
}

}  // namespace

DECLARE_WORK(key_gc_work, key_garbage_collector);

key_type key_type_dead = {
    .name = ".dead",
    .def_datalen = 0,
    .flags = 0,
    .link = {},
};

void key_schedule_gc(time64_t gc_at)
{
    time64_t now = ktime_get_real_seconds();
    if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
        // Already due: the pass must also reap links, or a revoked or
        // expired key would keep its links until an unrelated request.
        set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
        schedule_work(&key_gc_work);
    } else if (gc_at < key_gc_next_run) {
        ensure_timer();
        key_gc_next_run = gc_at;
        // A time further out than a timer can be set fires at the longest
        // delay instead; that pass sets the timer again for what is left.
        time64_t secs = gc_at - now;
        unsigned long delay = secs > time64_t(MAX_JIFFY_OFFSET / HZ) ? MAX_JIFFY_OFFSET : (unsigned long)secs * HZ;
        mod_timer(&key_gc_timer, jiffies + delay);
    }
}

void key_schedule_gc_links()
{
    set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
    schedule_work(&key_gc_work);
}

void key_set_expiry(key* k, time64_t expiry)
{
    k->expiry = expiry;
    if (expiry != KEY_EXPIRY_NEVER) {
        if (!(k->type->flags & KEY_TYPE_INSTANT_REAP))
            expiry += key_gc_delay;
        key_schedule_gc(expiry);
    }
}

void key_gc_keytype(key_type* ktype)
{
    key_gc_dead_keytype = ktype;
    set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    smp_mb();
    set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
    schedule_work(&key_gc_work);
    out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, bit_wait, TASK_UNINTERRUPTIBLE);
    key_gc_dead_keytype = nullptr;
}

bool key_is_dead(const key* k, time64_t limit)
{
    time64_t expiry = k->expiry;
    if (expiry != KEY_EXPIRY_NEVER) {
        if (!(k->type->flags & KEY_TYPE_INSTANT_REAP))
            expiry += key_gc_delay;
        if (expiry <= limit)
            return true;
    }
    return (k->flags & ((1ul << KEY_FLAG_DEAD) | (1ul << KEY_FLAG_INVALIDATED))) || k->domain_tag->removed;
}

}  // namespace orvek
