// Spin locks and timers in map values: the lock helpers with the saved
// interrupt state, the locked copy of a value, and the timer objects of
// values with their four helpers, expiry, cancellation and deferred free.
//
// A value's lock word is 0 when free and 1 when held, and is always taken
// with local interrupts disabled. A timer field holds, as the kernel sees
// it, the pointer to its timer object and a lock word that guards the
// pointer and the object's program and callback; the object is allocated
// by bpf_timer_init and freed when the value goes away.
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/hrtimer.h>
#include <orvek/irqflags.h>
#include <orvek/percpu.h>
#include <orvek/preempt.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

using bpf_timer_callback_t = u64 (*)(u64, u64, u64, u64, u64);

// The clocks a timer may run on.
constexpr u32 TIMER_CLOCK_REALTIME = 0;
constexpr u32 TIMER_CLOCK_MONOTONIC = 1;
constexpr u32 TIMER_CLOCK_BOOTTIME = 7;
constexpr u64 BPF_F_TIMER_ABS = 1;

struct bpf_timer_object {
    bpf_map* map;                       // holds the value; not a counted reference
    bpf_prog* prog;                     // counted reference, or none
    bpf_timer_callback_t callback_fn;   // published for the lock-free expiry
    void* value;
    union {
        rcu_callback rcu;
        work_struct delete_work;
    };
    u64 flags;
    hrtimer timer;
    atomic_t cancelling;
};

// The timer field of a value as the kernel sees it (16 bytes for programs).
struct bpf_timer_kern {
    bpf_timer_object* timer;
    u32 lock;
};
static_assert(sizeof(bpf_timer_kern) <= 16 && alignof(bpf_timer_kern) <= 8);

DEFINE_PER_CPU(unsigned long, irqsave_flags);
DEFINE_PER_CPU(bpf_timer_object*, hrtimer_running);

inline void* arg_ptr(u64 v) { return reinterpret_cast<void*>(uintptr_t(v)); }

void lock_word(u32* lock)
{
    for (;;) {
        while (READ_ONCE(*lock))
            barrier();
        if (xchg(lock, u32(1)) == 0)
            break;
    }
}

void unlock_word(u32* lock)
{
    smp_store_release(lock, u32(0));
}

unsigned long value_lock_irqsave(u32* lock)
{
    unsigned long flags = local_irq_save();
    lock_word(lock);
    return flags;
}

void value_unlock_irqrestore(u32* lock, unsigned long flags)
{
    unlock_word(lock);
    local_irq_restore(flags);
}

void bpf_spin_lock_value(void* lock)
{
    unsigned long flags = value_lock_irqsave(static_cast<u32*>(lock));
    *this_cpu_ptr(&irqsave_flags) = flags;
}

void bpf_spin_unlock_value(void* lock)
{
    unsigned long flags = *this_cpu_ptr(&irqsave_flags);
    value_unlock_irqrestore(static_cast<u32*>(lock), flags);
}

// Drops the program of a timer object with its callback; the field's lock
// is held.
void drop_prog(bpf_timer_object* t)
{
    bpf_prog* prog = t->prog;
    if (prog) {
        bpf_prog_put(prog);
        t->prog = nullptr;
        WRITE_ONCE(t->callback_fn, nullptr);
    }
}

hrtimer_restart bpf_timer_cb(hrtimer* hrtimer)
{
    bpf_timer_object* t = container_of(hrtimer, bpf_timer_object, timer);
    bpf_map* map = t->map;
    void* value = t->value;
    bpf_timer_callback_t callback_fn = READ_ONCE(t->callback_fn);
    if (!callback_fn)
        return HRTIMER_NORESTART;
    *this_cpu_ptr(&hrtimer_running) = t;
    u32 idx;
    void* key;
    if (map->map_type == BPF_MAP_TYPE_ARRAY) {
        auto* array = container_of(map, bpf_array_map, map);
        idx = u32((static_cast<char*>(value) - array->value) / array->elem_size);
        key = &idx;
    } else {
        // The hash maps keep the key before the value.
        key = static_cast<char*>(value) - ((map->key_size + 7) & ~7u);
    }
    callback_fn(u64(uintptr_t(map)), u64(uintptr_t(key)), u64(uintptr_t(value)), 0, 0);
    *this_cpu_ptr(&hrtimer_running) = nullptr;
    return HRTIMER_NORESTART;
}

void bpf_timer_free_rcu(rcu_callback* rcu)
{
    bpf_timer_object* t = container_of(rcu, bpf_timer_object, rcu);
    kfree(t);
}

void bpf_timer_delete_work(work_struct* work)
{
    bpf_timer_object* t = container_of(work, bpf_timer_object, delete_work);
    // The expiry may still run on another processor: wait for it, then
    // free the object once no reader can still see it.
    hrtimer_cancel(&t->timer);
    call_rcu(&t->rcu, bpf_timer_free_rcu);
}

}  // namespace

u64 bpf_spin_lock(u64 lock, u64, u64, u64, u64)
{
    bpf_spin_lock_value(arg_ptr(lock));
    return 0;
}

u64 bpf_spin_unlock(u64 lock, u64, u64, u64, u64)
{
    bpf_spin_unlock_value(arg_ptr(lock));
    return 0;
}

const bpf_func_proto bpf_spin_lock_proto = {
    .func = bpf_spin_lock,
    .ret_type = RETK_VOID,
    .arg_type = {ARGK_SPIN_LOCK},
    .arg_btf_id = {BPF_PTR_POISON},
};

const bpf_func_proto bpf_spin_unlock_proto = {
    .func = bpf_spin_unlock,
    .ret_type = RETK_VOID,
    .arg_type = {ARGK_SPIN_LOCK},
    .arg_btf_id = {BPF_PTR_POISON},
};

void copy_map_value_locked(bpf_map* map, void* dst, void* src, bool lock_src)
{
    if (WARN_ON_ONCE(!btf_record_has_field(map->record, BPF_SPIN_LOCK))) {
        copy_map_value(map, dst, src);
        return;
    }
    void* lock = static_cast<char*>(lock_src ? src : dst) + map->record->spin_lock_off;
    unsigned long flags = value_lock_irqsave(static_cast<u32*>(lock));
    copy_map_value(map, dst, src);
    value_unlock_irqrestore(static_cast<u32*>(lock), flags);
}

u64 bpf_timer_init(u64 timer, u64 map_arg, u64 flags, u64, u64)
{
    auto* field = static_cast<bpf_timer_kern*>(arg_ptr(timer));
    auto* map = static_cast<bpf_map*>(arg_ptr(map_arg));
    if (in_nmi())
        return u64(-EOPNOTSUPP);
    // The checker only passes a timer of the map's values.
    if (WARN_ON_ONCE(!btf_record_has_field(map->record, BPF_TIMER)))
        return u64(-EINVAL);
    u32 clockid = u32(flags & 15);
    if (flags >= 16 ||
        (clockid != TIMER_CLOCK_REALTIME && clockid != TIMER_CLOCK_MONOTONIC && clockid != TIMER_CLOCK_BOOTTIME))
        return u64(-EINVAL);
    int ret = 0;
    unsigned long irq = value_lock_irqsave(&field->lock);
    bpf_timer_object* t = field->timer;
    if (t) {
        ret = -EBUSY;
        goto out;
    }
    t = static_cast<bpf_timer_object*>(kmalloc_node(sizeof(*t), GFP_ATOMIC, map->numa_node));
    if (!t) {
        ret = -ENOMEM;
        goto out;
    }
    memset(t, 0, sizeof(*t));
    t->value = static_cast<char*>(static_cast<void*>(field)) - map->record->timer_off;
    t->map = map;
    t->prog = nullptr;
    t->callback_fn = nullptr;
    INIT_WORK(&t->delete_work, bpf_timer_delete_work);
    t->flags = flags;
    hrtimer_init(&t->timer, int(clockid), HRTIMER_MODE_REL_SOFT);
    t->timer.callback = bpf_timer_cb;
    atomic_set(&t->cancelling, 0);
    WRITE_ONCE(field->timer, t);
    // Pairs with the user-reference release, which frees the timers: either
    // it sees this object or this sees the count at zero.
    smp_mb();
    if (!atomic64_read(&map->usercnt)) {
        WRITE_ONCE(field->timer, nullptr);
        kfree(t);
        ret = -EPERM;
    }
out:
    value_unlock_irqrestore(&field->lock, irq);
    return u64(s64(ret));
}

const bpf_func_proto bpf_timer_init_proto = {
    .func = bpf_timer_init,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_TIMER, ARGK_MAP, ARGK_ANY},
};

u64 bpf_timer_set_callback(u64 timer, u64 callback_fn, u64 aux_arg, u64, u64)
{
    auto* field = static_cast<bpf_timer_kern*>(arg_ptr(timer));
    auto* aux = static_cast<bpf_prog_aux*>(arg_ptr(aux_arg));
    bpf_prog* prev;
    bpf_prog* prog = aux->prog;
    int ret = 0;
    if (in_nmi())
        return u64(-EOPNOTSUPP);
    unsigned long irq = value_lock_irqsave(&field->lock);
    bpf_timer_object* t = field->timer;
    if (!t) {
        ret = -EINVAL;
        goto out;
    }
    if (!atomic64_read(&t->map->usercnt)) {
        // The timer is being freed with the map's user references.
        ret = -EPERM;
        goto out;
    }
    prev = t->prog;
    if (prev != prog) {
        // One reference per timer, however often its callback changes.
        bpf_prog* got = bpf_prog_inc_not_zero(prog);
        if (IS_ERR(got)) {
            ret = int(PTR_ERR(got));
            goto out;
        }
        if (prev)
            bpf_prog_put(prev);
        t->prog = prog;
    }
    smp_store_release(&t->callback_fn, reinterpret_cast<bpf_timer_callback_t>(arg_ptr(callback_fn)));
out:
    value_unlock_irqrestore(&field->lock, irq);
    return u64(s64(ret));
}

const bpf_func_proto bpf_timer_set_callback_proto = {
    .func = bpf_timer_set_callback,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_TIMER, ARGK_CALLBACK},
};

u64 bpf_timer_start(u64 timer, u64 nsecs, u64 flags, u64, u64)
{
    auto* field = static_cast<bpf_timer_kern*>(arg_ptr(timer));
    if (in_nmi())
        return u64(-EOPNOTSUPP);
    if (flags > BPF_F_TIMER_ABS)
        return u64(-EINVAL);
    int ret = 0;
    unsigned long irq = value_lock_irqsave(&field->lock);
    bpf_timer_object* t = field->timer;
    if (!t || !t->prog) {
        ret = -EINVAL;
        goto out;
    }
    hrtimer_start_range_ns(&t->timer, ns_to_ktime(nsecs), 0,
                           (flags & BPF_F_TIMER_ABS) ? HRTIMER_MODE_ABS_SOFT : HRTIMER_MODE_REL_SOFT);
out:
    value_unlock_irqrestore(&field->lock, irq);
    return u64(s64(ret));
}

const bpf_func_proto bpf_timer_start_proto = {
    .func = bpf_timer_start,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_TIMER, ARGK_ANY, ARGK_ANY},
};

u64 bpf_timer_cancel(u64 timer, u64, u64, u64, u64)
{
    auto* field = static_cast<bpf_timer_kern*>(arg_ptr(timer));
    bpf_timer_object* cur_t;
    bool inc = false;
    int ret = 0;
    if (in_nmi())
        return u64(-EOPNOTSUPP);
    rcu_read_lock();
    unsigned long irq = value_lock_irqsave(&field->lock);
    bpf_timer_object* t = field->timer;
    if (!t) {
        ret = -EINVAL;
        goto out;
    }
    cur_t = *this_cpu_ptr(&hrtimer_running);
    if (cur_t == t) {
        // A callback cancelling its own timer would wait for itself.
        ret = -EDEADLK;
        goto out;
    }
    if (cur_t) {
        // A callback cancelling another timer: if that one is cancelling
        // the running timer in turn, both would wait for each other.
        atomic_inc(&t->cancelling);
        smp_mb();
        inc = true;
        if (atomic_read(&cur_t->cancelling)) {
            ret = -EDEADLK;
            goto out;
        }
    }
    drop_prog(t);
out:
    value_unlock_irqrestore(&field->lock, irq);
    // Waits for a running expiry, outside the field's lock.
    if (!ret)
        ret = hrtimer_cancel(&t->timer);
    if (inc)
        atomic_dec(&t->cancelling);
    rcu_read_unlock();
    return u64(s64(ret));
}

const bpf_func_proto bpf_timer_cancel_proto = {
    .func = bpf_timer_cancel,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_TIMER},
};

void bpf_timer_cancel_and_free(void* timer)
{
    auto* field = static_cast<bpf_timer_kern*>(timer);
    if (!READ_ONCE(field->timer))
        return;
    unsigned long irq = value_lock_irqsave(&field->lock);
    bpf_timer_object* t = field->timer;
    if (t) {
        drop_prog(t);
        WRITE_ONCE(field->timer, nullptr);
    }
    value_unlock_irqrestore(&field->lock, irq);
    if (!t)
        return;
    // A callback freeing its own value (or another running timer) cannot
    // wait for the expiry it runs in: the wait goes to a work item.
    if (*this_cpu_ptr(&hrtimer_running))
        queue_work(system_unbound_wq, &t->delete_work);
    else
        bpf_timer_delete_work(&t->delete_work);
}

}  // namespace orvek
