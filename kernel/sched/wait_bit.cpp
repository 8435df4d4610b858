// Bit and variable waits: one shared table of 256 queues serves every wait
// for a bit of a word to clear or for a variable to change.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hash.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Lets tasks sleep until a bit clears or a variable changes, without a queue in each object. A
// waiter puts a key in its entry, hashes the address to a shared queue, queues itself and rechecks
// the bit around an action that does the sleeping. A waker hashes the same address and passes a
// key of its own, and the wake functions compare the two because unrelated waits can share a
// queue. wait_bit_init must run before any of this.
constexpr unsigned BIT_WAIT_TABLE_BITS = 8;

constinit waitqueue_head bit_wait_queues[1u << BIT_WAIT_TABLE_BITS] = {};

// Words are taken as 32 bits wide: bit 37 is bit 5 of the second word.
unsigned long* bit_word(void* word, int bit) { return static_cast<unsigned long*>(word) + bit / 32; }
unsigned long bit_mask(int bit) { return 1ul << (bit % 32); }

// The acquire lets a waiter that sees the bit clear also see what was written before a releasing
// clear.
bool bit_is_set(void* word, int bit) { return smp_load_acquire(bit_word(word, bit)) & bit_mask(bit); }

// Returns the old bit, so false means the caller has just taken it.
bool test_and_set(void* word, int bit) { return fetch_or(bit_word(word, bit), bit_mask(bit)) & bit_mask(bit); }

// Valid only for an entry embedded in a bit_wait_entry.
bit_wait_key* entry_key(wait_entry* entry) { return &container_of(entry, bit_wait_entry, entry)->key; }

int after_sleep(int mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

}  // namespace

void wait_bit_init()
{
    for (waitqueue_head& head : bit_wait_queues)
        init_waitqueue_head(&head);
}

waitqueue_head* bit_waitqueue(void* word, int bit)
{
    // The shift makes room for a bit number from 0 to 31: address 0x1000 with bit 3 gives 0x20003.
    // The top 8 bits of the 32-bit product are the index, 0 to 255.
    u32 val = (u32(reinterpret_cast<uintptr_t>(word)) << 5) | u32(bit);
    return &bit_wait_queues[(val * GOLDEN_RATIO_32) >> (32 - BIT_WAIT_TABLE_BITS)];
}

waitqueue_head* __var_waitqueue(void* var)
{
    u32 val = u32(reinterpret_cast<uintptr_t>(var));
    return &bit_wait_queues[(val * GOLDEN_RATIO_32) >> (32 - BIT_WAIT_TABLE_BITS)];
}

void init_wait_bit_entry(bit_wait_entry* e, void* word, int bit)
{
    e->key = {.word = word, .bit = bit, .timeout = 0};
    init_wait_entry(&e->entry, 0);
    // Must follow init_wait_entry, which installs autoremove_wake_function.
    e->entry.wake_fn = wake_bit_function;
}

void init_wait_var_entry(bit_wait_entry* e, void* var, int flags)
{
    // Bit -1 equals no real bit number, so a bit wait on the same address never matches this key.
    e->key = {.word = var, .bit = -1, .timeout = 0};
    e->entry.flags = unsigned(flags);
    e->entry.task = current;
    e->entry.wake_fn = var_wake_function;
    INIT_LIST_HEAD(&e->entry.link);
}

int wake_bit_function(wait_entry* entry, unsigned mode, int wake_flags, void* arg)
{
    auto* key = static_cast<bit_wait_key*>(arg);
    bit_wait_key* mine = entry_key(entry);
    // A bit that is set again has a new owner, so waking would be pointless. Returning 0 keeps the
    // entry queued and does not use up the waker's one exclusive wake-up.
    if (mine->word != key->word || mine->bit != key->bit || bit_is_set(key->word, key->bit))
        return 0;
    return autoremove_wake_function(entry, mode, wake_flags, arg);
}

int var_wake_function(wait_entry* entry, unsigned mode, int wake_flags, void* arg)
{
    auto* key = static_cast<bit_wait_key*>(arg);
    bit_wait_key* mine = entry_key(entry);
    if (mine->word != key->word || mine->bit != key->bit)
        return 0;
    return autoremove_wake_function(entry, mode, wake_flags, arg);
}

__sched int __wait_on_bit(waitqueue_head* head, bit_wait_entry* e, wait_bit_action_f action, unsigned mode)
{
    int ret = 0;
    do {
        // Queueing and setting the state come before the test, so a wake-up between the test and
        // the sleep makes the task runnable instead of being lost. A wake-up also unlinks the
        // entry, hence the call in each round.
        prepare_to_wait(head, &e->entry, int(mode));
        if (bit_is_set(e->key.word, e->key.bit))
            ret = action(&e->key, int(mode));
    } while (bit_is_set(e->key.word, e->key.bit) && !ret);
    finish_wait(head, &e->entry);
    return ret;
}

__sched int __wait_on_bit_lock(waitqueue_head* head, bit_wait_entry* e, wait_bit_action_f action, unsigned mode)
{
    for (;;) {
        int ret = 0;
        prepare_to_wait_exclusive(head, &e->entry, int(mode));
        if (bit_is_set(e->key.word, e->key.bit)) {
            ret = action(&e->key, int(mode));
            // A failed waiter leaves the queue before its last try at the bit. A later wake-up
            // then goes to another waiter, and one already spent on this task is not wasted, as
            // the try below can take the freed bit.
            if (ret)
                finish_wait(head, &e->entry);
        }
        if (!test_and_set(e->key.word, e->key.bit)) {
            // The bit is ours, even when the action failed meanwhile.
            if (!ret)
                finish_wait(head, &e->entry);
            return 0;
        }
        if (ret)
            return ret;
    }
}

__sched int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned mode)
{
    bit_wait_entry e;
    init_wait_bit_entry(&e, word, bit);
    return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

__sched int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout)
{
    bit_wait_entry e;
    init_wait_bit_entry(&e, word, bit);
    // An absolute deadline, so repeated sleeps do not extend the wait. Only an action that reads
    // the key's timeout honours it.
    e.key.timeout = jiffies + timeout;
    return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

__sched int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned mode)
{
    bit_wait_entry e;
    init_wait_bit_entry(&e, word, bit);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &e, action, mode);
}

void __wake_up_bit(waitqueue_head* head, void* word, int bit)
{
    // This check takes no lock, so the caller must clear the bit and order that store before it;
    // otherwise a waiter that still saw the bit set could be missed and sleep on.
    if (!waitqueue_active(head))
        return;
    bit_wait_key key = {.word = word, .bit = bit, .timeout = 0};
    __wake_up(head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void* word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void* var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

// ---- Actions -------------------------------------------------------------------

__sched int bit_wait(bit_wait_key*, int mode)
{
    schedule();
    return after_sleep(mode);
}

__sched int bit_wait_io(bit_wait_key*, int mode)
{
    io_schedule();
    return after_sleep(mode);
}

namespace {

__sched int bit_wait_timed(bit_wait_key* key, int mode, long (*sleep)(long timeout))
{
    unsigned long now = READ_ONCE(jiffies);
    // The signed difference survives a wrap of jiffies. With a deadline of 1050, 1040 gives -10
    // and sleeps 10 ticks, while 1050 gives 0 and has expired. One reading of the clock serves
    // both steps, so the length stays positive.
    if (long(now - key->timeout) >= 0)
        return -EAGAIN;
    sleep(long(key->timeout - now));
    return after_sleep(mode);
}

}  // namespace

__sched int bit_wait_timeout(bit_wait_key* key, int mode) { return bit_wait_timed(key, mode, schedule_timeout); }
__sched int bit_wait_io_timeout(bit_wait_key* key, int mode) { return bit_wait_timed(key, mode, io_schedule_timeout); }

EXPORT_SYMBOL(bit_waitqueue);
EXPORT_SYMBOL(out_of_line_wait_on_bit);
EXPORT_SYMBOL(out_of_line_wait_on_bit_lock);
EXPORT_SYMBOL(out_of_line_wait_on_bit_timeout);
EXPORT_SYMBOL(__var_waitqueue);
EXPORT_SYMBOL(__wait_on_bit);
EXPORT_SYMBOL(__wait_on_bit_lock);
EXPORT_SYMBOL(__wake_up_bit);
EXPORT_SYMBOL(wake_up_bit);
EXPORT_SYMBOL(wake_up_var);

}  // namespace orvek
