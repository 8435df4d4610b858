// The exports of start-up, the core data structures and library helpers, the
// allocators, scheduling and locking, interrupts and time, tasks and
// credentials, and the kernel services.
//
// Like the rest of the table (exports.cpp) the entries are placed by the
// link; unlike it, nothing refers to this file, so that a host program that
// takes from the kernel library only what it calls does not link every
// exporter. The board and the host programs that hold the whole library
// have them all.
#include <orvek/alarmtimer.h>
#include <orvek/atomic64.h>
#include <orvek/capability.h>
#include <orvek/clockchips.h>
#include <orvek/completion.h>
#include <orvek/console.h>
#include <orvek/crc.h>
#include <orvek/cred.h>
#include <orvek/ctype.h>
#include <orvek/dmapool.h>
#include <orvek/export.h>
#include <orvek/ioport.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/isa_dma.h>
#include <orvek/jiffies.h>
#include <orvek/jump_label.h>
#include <orvek/kmsg_dump.h>
#include <orvek/kobject.h>
#include <orvek/kthread.h>
#include <orvek/list.h>
#include <orvek/llist.h>
#include <orvek/lockref.h>
#include <orvek/mmzone.h>
#include <orvek/moduleparam.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/percpu-refcount.h>
#include <orvek/pid_namespace.h>
#include <orvek/plist.h>
#include <orvek/pm_qos.h>
#include <orvek/posix-clock.h>
#include <orvek/printk.h>
#include <orvek/rbtree_augmented.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/rcuref.h>
#include <orvek/reboot.h>
#include <orvek/refcount.h>
#include <orvek/regset.h>
#include <orvek/relay.h>
#include <orvek/rhashtable.h>
#include <orvek/rtmutex.h>
#include <orvek/rwsem.h>
#include <orvek/sched/task.h>
#include <orvek/semaphore.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/srcu.h>
#include <orvek/stacktrace.h>
#include <orvek/start.h>
#include <orvek/string_helpers.h>
#include <orvek/swait.h>
#include <orvek/sysctl.h>
#include <orvek/textsearch.h>
#include <orvek/time.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>
#include <orvek/utsname.h>
#include <orvek/uuid.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

// Core data structures.
EXPORT_SYMBOL(generic_atomic64_add);
EXPORT_SYMBOL(generic_atomic64_add_return);
EXPORT_SYMBOL(generic_atomic64_and);
EXPORT_SYMBOL(generic_atomic64_cmpxchg);
EXPORT_SYMBOL(generic_atomic64_dec_if_positive);
EXPORT_SYMBOL(generic_atomic64_fetch_add);
EXPORT_SYMBOL(generic_atomic64_fetch_add_unless);
EXPORT_SYMBOL(generic_atomic64_fetch_and);
EXPORT_SYMBOL(generic_atomic64_fetch_or);
EXPORT_SYMBOL(generic_atomic64_fetch_sub);
EXPORT_SYMBOL(generic_atomic64_fetch_xor);
EXPORT_SYMBOL(generic_atomic64_or);
EXPORT_SYMBOL(generic_atomic64_set);
EXPORT_SYMBOL(generic_atomic64_sub);
EXPORT_SYMBOL(generic_atomic64_sub_return);
EXPORT_SYMBOL(generic_atomic64_xchg);
EXPORT_SYMBOL(generic_atomic64_xor);
EXPORT_SYMBOL(__list_add_valid_or_report);
EXPORT_SYMBOL(__list_del_entry_valid_or_report);
EXPORT_SYMBOL(list_sort);
EXPORT_SYMBOL(llist_add_batch);
EXPORT_SYMBOL(llist_del_first);
EXPORT_SYMBOL(llist_reverse_order);
EXPORT_SYMBOL(lockref_get);
EXPORT_SYMBOL(lockref_get_not_dead);
EXPORT_SYMBOL(lockref_get_not_zero);
EXPORT_SYMBOL(lockref_mark_dead);
EXPORT_SYMBOL(lockref_put_not_zero);
EXPORT_SYMBOL(lockref_put_or_lock);
EXPORT_SYMBOL(lockref_put_return);
EXPORT_SYMBOL(percpu_ref_exit);
EXPORT_SYMBOL(percpu_ref_init);
EXPORT_SYMBOL(percpu_ref_is_zero);
EXPORT_SYMBOL(percpu_ref_kill_and_confirm);
EXPORT_SYMBOL(percpu_ref_reinit);
EXPORT_SYMBOL(percpu_ref_resurrect);
EXPORT_SYMBOL(percpu_ref_switch_to_atomic);
EXPORT_SYMBOL(percpu_ref_switch_to_atomic_sync);
EXPORT_SYMBOL(percpu_ref_switch_to_percpu);
EXPORT_SYMBOL(plist_add);
EXPORT_SYMBOL(plist_del);
EXPORT_SYMBOL(plist_requeue);
EXPORT_SYMBOL(__rb_erase_color);
EXPORT_SYMBOL(rcuref_get_slowpath);
EXPORT_SYMBOL(rcuref_put_slowpath);
EXPORT_SYMBOL(refcount_dec_and_lock);
EXPORT_SYMBOL(refcount_dec_and_lock_irqsave);
EXPORT_SYMBOL(refcount_dec_and_mutex_lock);
EXPORT_SYMBOL(refcount_dec_if_one);
EXPORT_SYMBOL(refcount_dec_not_one);
EXPORT_SYMBOL(rhashtable_destroy);
EXPORT_SYMBOL(rhashtable_free_and_destroy);
EXPORT_SYMBOL(rhashtable_init);
EXPORT_SYMBOL(rhashtable_insert_slow);
EXPORT_SYMBOL(rhashtable_walk_enter);
EXPORT_SYMBOL(rhashtable_walk_exit);
EXPORT_SYMBOL(rhashtable_walk_next);
EXPORT_SYMBOL(rhashtable_walk_start_check);
EXPORT_SYMBOL(rhltable_init);

// Formatting, strings and library helpers.
EXPORT_SYMBOL(crc16_table);
EXPORT_SYMBOL(_ctype);
EXPORT_SYMBOL(debug_locks);
EXPORT_SYMBOL(debug_locks_silent);
EXPORT_SYMBOL(guid_null);
EXPORT_SYMBOL(no_hash_pointers);
EXPORT_SYMBOL(__read_overflow2_field);
EXPORT_SYMBOL(textsearch_destroy);
EXPORT_SYMBOL(textsearch_find_continuous);
EXPORT_SYMBOL(textsearch_prepare);
EXPORT_SYMBOL(textsearch_register);
EXPORT_SYMBOL(textsearch_unregister);
EXPORT_SYMBOL(uuid_null);
EXPORT_SYMBOL(__write_overflow_field);

}  // namespace orvek
