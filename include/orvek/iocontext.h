// Per-task I/O contexts: the I/O priority a task (or a group of CLONE_IO
// siblings) has set, and the scheduler records kept per (context, queue).
//
// Locking: a task's io_context pointer is read and set under the task's
// lock (ordering only on this single-CPU build). The fields that link io_cq
// records (icq_tree, icq_hint, icq_list) change with interrupts disabled,
// since requests complete in interrupt context; lookups run under RCU with
// interrupts disabled and only trust a record whose q is the asking queue.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/radix-tree.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct io_context;
struct kmem_cache;
struct request_queue;
struct task_struct;

// io_cq flags.
constexpr u32 ICQ_EXITED = 0x4;     // the scheduler's exit_icq has run
constexpr u32 ICQ_DESTROYED = 0x8;  // unlinked; freed after a grace period

// The common head of a scheduler's record for one (context, queue) pair; the
// scheduler's record (icq_size bytes) may go on behind it.
struct io_cq {
    request_queue* q;
    io_context* ioc;
    // A link in the queue's icq_list; once destroyed, the cache the record
    // goes back to.
    union {
        list_head q_node;
        kmem_cache* __rcu_icq_cache;
    };
    // A link in the context's icq_list; once destroyed, the RCU callback.
    union {
        hlist_node ioc_node;
        rcu_callback __rcu_head;
    };
    u32 flags;
};

struct io_context {
    atomic_t refcount;  // the owning task(s) together, and each icq caller (a long is a word here)
    atomic_t active_ref;     // tasks using the context
    u16 ioprio;              // 0 = not set
    spinlock_t lock;         // taken with interrupts disabled
    radix_tree icq_tree;  // io_cqs by queue id
    io_cq* icq_hint;           // the last one looked up
    hlist_head icq_list;       // newest first
    work_struct release_work;  // destroys the io_cqs, then frees the context
};

ORVEK_C_BEGIN
// Fork: shares the parent's context with CLONE_IO, else gives the child a
// context of its own when the parent's priority is set. Called only when
// the parent has a context; 0 or -ENOMEM (the child's pointer stays empty).
int __copy_io(unsigned long clone_flags, task_struct* tsk);
// Detaches the task's context and drops the task's share of it; the last
// task to leave exits the schedulers' per-task records.
void exit_io_context(task_struct* task);
// Drops one reference; the last frees the context (from a work item when
// io_cqs must be destroyed first). The count must be positive.
void put_io_context(io_context* ioc);
// The current task's io_cq for the queue, or null. Interrupts disabled.
io_cq* ioc_lookup_icq(request_queue* q);
// The current task's io_cq for the queue, made (with the context) when
// missing; it holds one context reference for the caller. Null when memory
// runs out.
io_cq* ioc_find_get_icq(request_queue* q);
// Destroys every io_cq of the queue (its scheduler instance goes).
void ioc_clear_queue(request_queue* q);
ORVEK_C_END

// The fork step: nothing to do for a parent without a context.
inline int copy_io(unsigned long clone_flags, task_struct* tsk, io_context* parent_ioc)
{
    return parent_ioc ? __copy_io(clone_flags, tsk) : 0;
}

}  // namespace orvek
