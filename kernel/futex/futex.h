// The futex code's private records and the primitives its operations share.
#pragma once

#include <orvek/compiler.h>
#include <orvek/futex.h>
#include <orvek/uaccess.h>
#include <orvek/hrtimer.h>
#include <orvek/plist.h>
#include <orvek/refcount.h>
#include <orvek/rtmutex.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct inode;
struct mm_struct;

// The task state of a futex sleep: interruptible and freezable.
constexpr long FUTEX_SLEEP_STATE = TASK_INTERRUPTIBLE | TASK_FREEZABLE;

// Offset-word flags of a key: the identity is an inode's futex sequence
// number, or the mm of shared anonymous memory.
constexpr u32 FUT_OFF_INODE = 1;
constexpr u32 FUT_OFF_MMSHARED = 2;

// Names one futex word for every task that maps it: four 32-bit words,
// compared as such. Private: (mm, 0, address, offset); shared anonymous:
// (mm, 0, address, offset | 2); file-backed: (sequence number, index,
// offset | 1).
struct futex_key {
    union {
        struct {
            u64 i_seq;
            unsigned long pgoff;
            unsigned int offset;
        } shared;
        struct {
            mm_struct* mm;
            unsigned long pad;
            unsigned long address;
            unsigned int offset;
        } priv;
        struct {
            u32 w[4];
        } both;
    };
};
static_assert(sizeof(futex_key) == 16);

inline bool match_futex(const futex_key* a, const futex_key* b)
{
    return a->both.w[0] == b->both.w[0] && a->both.w[1] == b->both.w[1] && a->both.w[2] == b->both.w[2] &&
           a->both.w[3] == b->both.w[3];
}

struct futex_hash_bucket {
    atomic_t waiters;  // not maintained on this build: every wake scans
    spinlock_t lock;   // no state on this build
    plist_head chain;  // futex_q records, real-time waiters first
};

// One PI futex in contention: its kernel side is an rt_mutex owned by the
// futex's owner.
struct futex_pi_state {
    list_head list;          // in the owner's pi_state_list
    rt_mutex_base pi_mutex;
    task_struct* owner;      // null when the owner died and nobody took over
    refcount_t refcount;
    futex_key key;
};

// The requeue-PI hand-shake states of a waiter.
enum : int {
    Q_REQUEUE_PI_NONE = 0,
    Q_REQUEUE_PI_IGNORE = 1,
    Q_REQUEUE_PI_IN_PROGRESS = 2,
    Q_REQUEUE_PI_WAIT = 3,
    Q_REQUEUE_PI_DONE = 4,
    Q_REQUEUE_PI_LOCKED = 5,
};

// One waiting task on one futex. The waiter owns it; a waker touches it only
// while it is queued and lets go by clearing lock_ptr last.
struct futex_q {
    plist_node list;
    task_struct* task;
    futex_hash_bucket* lock_ptr;  // the bucket it is queued on; null once woken
    futex_key key;
    futex_pi_state* pi_state;
    rt_mutex_waiter* rt_waiter;   // wait-requeue-PI only
    futex_key* requeue_pi_key;    // wait-requeue-PI only
    u32 bitset;
    atomic_t requeue_state;
};

// Every futex_q starts as a copy of this: all zero but the bitset.
futex_q futex_q_init();

// Calls fn(q) for each record of a bucket's chain in wake order; fn may
// dequeue q, and returns false to stop. (The walk never forms a record
// pointer from the chain's head, whose alignment is the bucket's.)
template <typename Fn>
inline void for_each_futex_q(futex_hash_bucket* hb, Fn fn)
{
    list_head* head = &hb->chain.order_link;
    for (list_head *pos = head->next, *next = pos->next; pos != head; pos = next, next = pos->next) {
        if (!fn(container_of(pos, futex_q, list.order_link)))
            return;
    }
}

// One entry of a wait-on-many call.
struct futex_vector {
    futex_waitv w;
    futex_q q;
};

ORVEK_C_BEGIN
// 0, -EINVAL (unaligned), -EFAULT. rw: 0 read, 1 write access.
int get_futex_key(u32 __user* uaddr, bool fshared, futex_key* key, int rw);
futex_hash_bucket* futex_hash(const futex_key* key);
futex_hash_bucket* futex_q_lock(futex_q* q);
void futex_q_unlock(futex_hash_bucket* hb);
void __futex_queue(futex_q* q, futex_hash_bucket* hb);
void __futex_unqueue(futex_q* q);
int futex_unqueue(futex_q* q);
void futex_unqueue_pi(futex_q* q);
void futex_wake_mark(wake_q_head* wake_q, futex_q* q);
futex_q* futex_top_waiter(futex_hash_bucket* hb, const futex_key* key);
int futex_get_value_locked(u32* dest, u32 __user* from);
int futex_cmpxchg_value_locked(u32* curval, u32 __user* uaddr, u32 uval, u32 newval);
int fault_in_user_writeable(u32 __user* uaddr);
hrtimer_sleeper* futex_setup_timer(ktime_t* time, hrtimer_sleeper* timeout, unsigned int flags, u64 range_ns);
// Queues the record (bucket locked) and drops the bucket lock.
void futex_queue(futex_q* q, futex_hash_bucket* hb);
void futex_wait_queue(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout);
int futex_wait_setup(u32 __user* uaddr, u32 val, unsigned int flags, futex_q* q, futex_hash_bucket** hb);
void futex_cancel_timer(hrtimer_sleeper* timeout);

int futex_wait(u32 __user* uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset);
int futex_wake_op(u32 __user* uaddr1, unsigned int flags, u32 __user* uaddr2, int nr_wake, int nr_wake2, int op);
int futex_wait_multiple(futex_vector* vs, unsigned int count, hrtimer_sleeper* to);
int futex_init();

// PI futexes and requeueing.
int refill_pi_state_cache();
void get_pi_state(futex_pi_state* pi_state);
void put_pi_state(futex_pi_state* pi_state);
void pi_state_update_owner(futex_pi_state* pi_state, task_struct* new_owner);
int futex_lock_pi_atomic(u32 __user* uaddr, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps,
                         task_struct* task, task_struct** exiting, int set_waiters);
int fixup_pi_owner(u32 __user* uaddr, futex_q* q, int locked);
void wait_for_owner_exiting(int ret, task_struct* exiting);
int futex_lock_pi(u32 __user* uaddr, unsigned int flags, ktime_t* time, int trylock);
int futex_unlock_pi(u32 __user* uaddr, unsigned int flags);
int futex_requeue(u32 __user* uaddr1, unsigned int flags, u32 __user* uaddr2, int nr_wake, int nr_requeue,
                  u32* cmpval, int requeue_pi);
int futex_wait_requeue_pi(u32 __user* uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset,
                          u32 __user* uaddr2);
// The restart function of an interrupted timed wait.
long futex_wait_restart(restart_block* restart);
ORVEK_C_END

// The global counter of inode futex sequence numbers, and the draw.
u64 get_inode_sequence_number(inode* ino);

// Locks two buckets (one when they are the same); the unlock below undoes it.
inline void double_lock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2)
{
    spin_lock(&hb1->lock);
    if (hb1 != hb2)
        spin_lock(&hb2->lock);
}
inline void double_unlock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2)
{
    spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
}

}  // namespace orvek
