// The record store: _printk formats a message, turns its level prefix into
// metadata and stores it as one record in the ring buffer; then, unless the
// context forbids it, the caller prints pending records on the consoles.
#include <orvek/bitops.h>
#include <orvek/cmdline.h>
#include <orvek/console.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/memblock.h>
#include <orvek/moduleparam.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "internal.h"

#include <orvek/arch/time.h>
#include <orvek/irq_work.h>
#include <orvek/percpu.h>
#include <orvek/wait.h>

namespace orvek {

// Turns each message into one ring buffer record and gets it to consoles and log readers. vprintk
// picks the direct or the deferred path, both lead through vprintk_emit, and vprintk_store does
// the formatting and storing. A direct caller then tries for the console lock and prints by
// releasing it; a deferred one leaves that to the irq_work, which also wakes readers. Until
// setup_log_buf(0) has run, no irq_work is queued. setup_log_buf can also move the log from the
// static buffer to a larger one, which printk_rb then returns to all users.
int console_printk[4] = {7, 4, 1, 7};
bool printk_time = true;
bool ignore_loglevel;
bool console_no_auto_verbose;
int printk_delay_msec;
// Drops messages before they are stored, so they are missing from the log as well as from the
// consoles.
int suppress_printk;
int suppress_panic_printk;
// Set by setup_log_buf(0). Before that, recursion is counted in printk_count_early and
// queue_printk_work is not called from vprintk_emit.
bool printk_percpu_data_ready;
int oops_in_progress;
int printk_context;
ratelimit printk_ratelimit_state = {.interval = 5 * HZ, .burst = 10};

module_param_prefixed("printk.", time, printk_time, bool, 0644);
module_param_prefixed("printk.", ignore_loglevel, ignore_loglevel, bool, 0644);
module_param_prefixed("printk.", console_no_auto_verbose, console_no_auto_verbose, bool, 0644);
module_param_prefixed("printk.", console_suspend, console_suspend_enabled, bool, 0644);

// Sizes the descriptor arrays for an average of 32 bytes of text per record: 131072 bytes of text
// get 131072 >> 5 = 4096 descriptors and infos.
constexpr unsigned PRB_AVGBITS = 5;
constexpr unsigned LOG_BUF_SHIFT = 17;
constexpr u32 STATIC_LOG_BUF_LEN = 1u << LOG_BUF_SHIFT;

namespace {

alignas(4) char static_log_text[STATIC_LOG_BUF_LEN];
prb_desc static_descs[STATIC_LOG_BUF_LEN >> PRB_AVGBITS];
printk_info static_infos[STATIC_LOG_BUF_LEN >> PRB_AVGBITS];

// Two buffers, because setup_log_buf reads the static one while it fills the dynamic one.
printk_ringbuffer printk_rb_static;
printk_ringbuffer printk_rb_dynamic;
printk_ringbuffer* prb_in_use;

// The size asked for at boot, a power of two; 0 means no resize is wanted.
u32 new_log_buf_len;

u8 printk_count_early;
u8 printk_count;


}  // namespace

u32 log_buf_len = STATIC_LOG_BUF_LEN;
char* log_buf = static_log_text;

// The static buffer is laid out on first use: its initial contents are not
// zero, and a static initialiser would put all of them in the image.
printk_ringbuffer* printk_rb()
{
    if (unlikely(!prb_in_use)) {
        prb_init(&printk_rb_static, static_log_text, LOG_BUF_SHIFT, static_descs, LOG_BUF_SHIFT - PRB_AVGBITS,
                 static_infos);
        prb_in_use = &printk_rb_static;
    }
    return prb_in_use;
}

u64 printk_clock() { return sched_clock(); }

namespace {

// Outside a task the id has bit 31 set, which keeps it apart from pids. vprintk_store passes it on
// when it tries to extend the last record, so an interrupt's text does not join a task's line.
u32 printk_caller_id() { return in_task() ? u32(current->pid) : 0x80000000u; }

u8* recursion_counter() { return printk_percpu_data_ready ? &printk_count : &printk_count_early; }

// Formats into buf (size bytes), strips a trailing newline and, for the
// kernel facility, the leading prefixes.
u16 printk_sprint(char* text, u16 size, int facility, u8* flags, const char* fmt, va_list args)
{
    // vscnprintf returns what was really written, at most size - 1, so the terminator stored at
    // text[len] below stays inside the buffer.
    u16 len = u16(vscnprintf(text, size, fmt, args));
    if (len && text[len - 1] == '\n') {
        --len;
        *flags |= REC_NEWLINE;
    }
    // Other facilities come from user space through /dev/kmsg; their text keeps such bytes as they
    // are.
    if (facility == 0) {
        // The level and flags were already taken from prefix_buf in vprintk_store, so only the
        // length matters here. For SOH, '6', "hello" the prefix is 2 and len drops from 7 to 5.
        u16 prefix = printk_parse_prefix(text, nullptr, nullptr);
        if (prefix) {
            len -= prefix;
            memmove(text, text + prefix, len);
        }
    }
    text[len] = '\0';
    return len;
}

void fill_dev_info(printk_info* info, const device_log_dictionary* dev_info)
{
    if (dev_info) {
        memcpy(info->subsystem, dev_info->subsystem, sizeof info->subsystem);
        memcpy(info->device, dev_info->device_text, sizeof info->device);
    }
}

}  // namespace

// Walks two-byte pairs of SOH and a character and returns their total length; null level or flags
// just skip that result. SOH '4' SOH 'c' "x" gives level 4, REC_CONT and 4.
u16 printk_parse_prefix(const char* text, int* level, u8* flags)
{
    u16 prefix_len = 0;
    for (;;) {
        if (text[0] != KERN_SOH_ASCII || !text[1])
            break;
        char c = text[1];
        if (c >= '0' && c <= '7') {
            // An explicit level from the caller wins over the text, and the first digit wins over
            // later ones.
            if (level && *level == LOGLEVEL_DEFAULT)
                *level = c - '0';
        } else if (c == 'c') {
            if (flags)
                *flags |= REC_CONT;
        } else {
            // An unknown character ends the prefix and stays in the text together with its SOH.
            break;
        }
        prefix_len += 2;
        text += 2;
    }
    return prefix_len;
}

int vprintk_store(int facility, int level, const device_log_dictionary* dev_info, const char* fmt, va_list args)
{
    // Off until the record is committed, so no interrupt handler on this CPU can log in between
    // and find the reservation open.
    unsigned long irqflags = local_irq_save();
    u8* recursion = recursion_counter();
    // Storing a message can itself cause messages. Four nested calls get through, with the counter
    // at 0 to 3; a fifth is dropped with 0.
    if (*recursion > 3) {
        local_irq_restore(irqflags);
        return 0;
    }
    ++*recursion;

    printk_ringbuffer* rb = printk_rb();
    // Taken before formatting, so the record carries the time of the call.
    u64 ts_nsec = printk_clock();
    u32 caller_id = printk_caller_id();
    u8 flags = 0;
    int ret = 0;

    char prefix_buf[8];
    va_list args2;
    va_copy(args2, args);
    // A first formatting pass measures the message: vsnprintf returns the full length even though
    // only 7 characters fit, enough for three prefixes. "hi\n" reserves 3 + 1 bytes. The pass uses
    // up its va_list, hence the copy.
    u16 reserve_size = u16(min(unsigned(vsnprintf(prefix_buf, sizeof prefix_buf, fmt, args2)) + 1,
                               PRINTK_MESSAGE_MAX));
    va_end(args2);

    if (facility == 0)
        printk_parse_prefix(prefix_buf, &level, &flags);
    if (level == LOGLEVEL_DEFAULT)
        level = default_message_loglevel;
    // A message with device data is complete by itself and is never left open for continuation.
    if (dev_info)
        flags |= REC_NEWLINE;

    prb_reserved_entry e;
    printk_record r;
    if (flags & REC_CONT) {
        prb_rec_init_wr(&r, reserve_size);
        // Fails when the last record can't be extended, for instance because it is finalized or
        // belongs to another caller; the piece then becomes a record of its own below.
        if (prb_reserve_in_last(&e, rb, &r, caller_id, PRINTK_MESSAGE_MAX)) {
            // Appends behind the text already there. The level and time of the first piece stay.
            u16 text_len = printk_sprint(r.text_buf + r.info->text_len, reserve_size, facility, &flags, fmt, args);
            r.info->text_len += text_len;
            if (flags & REC_NEWLINE) {
                r.info->flags |= REC_NEWLINE;
                // Finalizing closes the line; a plain commit leaves the record open for the next
                // REC_CONT piece. The newline is known only now, since printk_sprint sets the
                // flag.
                prb_final_commit(&e);
            } else {
                prb_commit(&e);
            }
            ret = text_len;
            goto out;
        }
    }

    {
        u16 trunc_msg_len = 0;
        prb_rec_init_wr(&r, reserve_size);
        if (!prb_reserve(&e, rb, &r)) {
            constexpr char trunc_msg[] = "<truncated>";
            // Second try with at most a quarter of the buffer. Of 100 bytes, 89 go to the message
            // and 11 to the mark.
            reserve_size = u16(min<u32>(reserve_size, log_buf_len / 4));
            if (reserve_size >= sizeof trunc_msg - 1) {
                trunc_msg_len = sizeof trunc_msg - 1;
                reserve_size = u16(reserve_size - trunc_msg_len);
            }
            prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
            if (!prb_reserve(&e, rb, &r))
                goto out;
        }
        u16 text_len = printk_sprint(r.text_buf, reserve_size, facility, &flags, fmt, args);
        if (trunc_msg_len) {
            // Overwrites the terminator and adds none; text_len alone bounds the text.
            memcpy(r.text_buf + text_len, "<truncated>", trunc_msg_len);
            text_len = u16(text_len + trunc_msg_len);
        }
        r.info->text_len = text_len;
        r.info->facility = u8(facility);
        r.info->level = u8(level & 7);
        r.info->flags = u8(flags & 0x1f);
        r.info->ts_nsec = ts_nsec;
        r.info->caller_id = caller_id;
        fill_dev_info(r.info, dev_info);
        // All metadata must be in place before this point, as the commit ends the writer's claim
        // on the record.
        if (flags & REC_NEWLINE)
            prb_final_commit(&e);
        else
            prb_commit(&e);
        ret = text_len;
    }
out:
    --*recursion;
    local_irq_restore(irqflags);
    return ret;
}

int vprintk_emit(int facility, int level, const device_log_dictionary* dev_info, const char* fmt, va_list args)
{
    if (unlikely(suppress_printk))
        return 0;
    if (unlikely(suppress_panic_printk) && other_cpu_in_panic())
        return 0;
    bool in_sched = false;
    // LOGLEVEL_SCHED is a marker, not a level: the caller must not touch the console lock. The
    // real level then comes from the prefix or the default.
    if (level == LOGLEVEL_SCHED) {
        level = LOGLEVEL_DEFAULT;
        in_sched = true;
    }
    // Every message waits, deferred ones too: the delay is a calibrated
    // busy wait, which holds in any context.
    if (printk_delay_msec)
        mdelay(unsigned(printk_delay_msec));
    int printed_len = vprintk_store(facility, level, dev_info, fmt, args);
    if (!in_sched) {
        // Releasing the lock is what prints the pending records, this one included.
        if (console_trylock() || console_trylock_spinning())
            console_unlock();
    }
    if (printk_percpu_data_ready)
        queue_printk_work(in_sched ? PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT : PRINTK_PENDING_WAKEUP);
    return printed_len;
}

int vprintk_default(const char* fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args); }
int vprintk_deferred(const char* fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args); }

int vprintk(const char* fmt, va_list args)
{
    // Inside a printk-safe section or an NMI the interrupted code may hold the console locks, so
    // printing is left to the irq_work.
    if (printk_context || in_nmi())
        return vprintk_deferred(fmt, args);
    return vprintk_default(fmt, args);
}

int _printk(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

int _printk_deferred(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk_deferred(fmt, ap);
    va_end(ap);
    return n;
}

// Sections nest and each enter needs its exit. Interrupts are off so that the change of the
// counter can't be split by a handler.
void __printk_safe_enter()
{
    unsigned long flags = local_irq_save();
    ++printk_context;
    local_irq_restore(flags);
}

void __printk_safe_exit()
{
    unsigned long flags = local_irq_save();
    --printk_context;
    local_irq_restore(flags);
}

int __printk_ratelimit(const char* func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned interval_msecs)
{
    unsigned long elapsed = jiffies - *caller_jiffies;
    // A stored 0 means nothing was printed yet and passes. Milliseconds round up to ticks: with HZ
    // 100, 15 ms become 2, and more than 2 must have passed. The unsigned difference survives a
    // wrap of jiffies.
    if (*caller_jiffies && elapsed <= (unsigned long)((u64(interval_msecs) * HZ + 999) / 1000))
        return false;
    *caller_jiffies = jiffies;
    return true;
}

void console_verbose()
{
    // A console level of 0 is left alone, so a silenced console stays silent.
    if (console_loglevel && !console_no_auto_verbose)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

DECLARE_WAIT_QUEUE_HEAD(log_wait);

namespace {

void wake_up_klogd_work_func(irq_work* work);

// Requests made before the irq_work runs are merged here as bits.
DEFINE_PER_CPU(unsigned, printk_pending);
constinit DEFINE_PER_CPU(irq_work, wake_up_klogd_work) = IRQ_WORK_INIT(wake_up_klogd_work_func);

// Runs from the irq_work in hard-interrupt context: prints what a deferred
// caller left for the consoles and wakes one log reader.
void wake_up_klogd_work_func(irq_work*)
{
    unsigned* pending = this_cpu_ptr(&printk_pending);
    // The bits are fetched and cleared before acting on them, so a request raised while the
    // consoles print is kept for another run.
    unsigned bits = *pending;
    *pending = 0;
    // Only a try: interrupt context can't wait for the lock's holder.
    if ((bits & PRINTK_PENDING_OUTPUT) && console_trylock())
        console_unlock();
    if (bits & PRINTK_PENDING_WAKEUP)
        wake_up_interruptible(&log_wait);
}

}  // namespace

void queue_printk_work(unsigned bits)
{
    // A reader wake-up with no reader waiting needs no work.
    if (!waitqueue_active(&log_wait) && !(bits & PRINTK_PENDING_OUTPUT))
        return;
    // Keeps the bits and the irq_work on one CPU, and keeps the handler from clearing the bits
    // halfway through the update.
    unsigned long flags = local_irq_save();
    *this_cpu_ptr(&printk_pending) |= bits;
    irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
    local_irq_restore(flags);
}

void wake_up_klogd() { queue_printk_work(PRINTK_PENDING_WAKEUP); }

// Boot sizing of the log.

int log_buf_len_setup(char* str)
{
    if (!str)
        return -EINVAL;
    unsigned long long size = memparse(str, &str);
    // The cap keeps the rounded size within u32: 2G is itself a power of two, while anything above
    // would round to 4G.
    if (size > 0x80000000ull) {
        pr_err("printk: log_buf over 2G is not supported.\n");
        size = 0x80000000ull;
    }
    // "200K" is 204800 and rounds up to 262144. A result no larger than the present buffer is
    // ignored, and 0 has no power of two to round to.
    if (size) {
        u32 rounded = u32(roundup_pow_of_two(static_cast<unsigned long>(size)));
        if (rounded > log_buf_len)
            new_log_buf_len = rounded;
    }
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

namespace {

// Static because of its size; it holds one record at a time while setup_log_buf copies the log.
char setup_text_buf[PRINTK_MESSAGE_MAX];

// Start-up resizes the log before the general allocators exist: the boot
// allocator serves it, and a size it cannot serve only fails (no warning).
void* log_alloc(size_t size)
{
    return memblock_alloc_try_nid(size, 4, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

// Copies one record and returns the text space it took, or 0 if it could not be reserved. The
// sequence number is not copied; the target buffer assigns its own.
u32 add_to_rb(printk_ringbuffer* rb, printk_record* r)
{
    printk_info* info = r->info;
    prb_reserved_entry e;
    printk_record dest;
    prb_rec_init_wr(&dest, info->text_len);
    if (!prb_reserve(&e, rb, &dest))
        return 0;
    memcpy(dest.text_buf, r->text_buf, info->text_len);
    dest.info->text_len = info->text_len;
    dest.info->facility = info->facility;
    dest.info->level = info->level;
    dest.info->flags = info->flags;
    dest.info->ts_nsec = info->ts_nsec;
    dest.info->caller_id = info->caller_id;
    memcpy(dest.info->subsystem, info->subsystem, sizeof info->subsystem);
    memcpy(dest.info->device, info->device, sizeof info->device);
    // A line still open in the old buffer is closed by the copy, so a later continuation starts a
    // new record.
    prb_final_commit(&e);
    return prb_record_text_space(&e);
}

}  // namespace

// Runs with early set and again without. A call after a successful resize returns at the check
// below; after a failed allocation the request is still pending and is tried again.
void setup_log_buf(int early)
{
    if (!early)
        printk_percpu_data_ready = true;
    printk_ringbuffer* old = printk_rb();
    if (log_buf != static_log_text || !new_log_buf_len)
        return;
    u32 new_count = new_log_buf_len >> PRB_AVGBITS;
    if (!new_count) {
        pr_err("printk: new_log_buf_len: %lu too small\n", (unsigned long)new_log_buf_len);
        return;
    }
    // Each failure below frees what was already allocated and leaves the static buffer in use.
    char* text = static_cast<char*>(log_alloc(new_log_buf_len));
    if (!text) {
        pr_err("printk: log_buf_len: %lu text bytes not available\n", (unsigned long)new_log_buf_len);
        return;
    }
    size_t desc_size = new_count * sizeof(prb_desc);
    auto* descs = static_cast<prb_desc*>(log_alloc(desc_size));
    if (!descs) {
        pr_err("printk: log_buf_len: %zu desc bytes not available\n", desc_size);
        memblock_free(text, new_log_buf_len);
        return;
    }
    size_t info_size = new_count * sizeof(printk_info);
    auto* infos = static_cast<printk_info*>(log_alloc(info_size));
    if (!infos) {
        pr_err("printk: log_buf_len: %zu info bytes not available\n", info_size);
        memblock_free(descs, desc_size);
        memblock_free(text, new_log_buf_len);
        return;
    }
    // Both sizes are powers of two, so ilog2 is exact: 262144 bytes give 18 and their 8192
    // descriptors 13.
    prb_init(&printk_rb_dynamic, text, unsigned(ilog2(new_log_buf_len)), descs, unsigned(ilog2(new_count)), infos);

    printk_info info;
    printk_record r;
    prb_rec_init_rd(&r, &info, setup_text_buf, sizeof setup_text_buf);
    u32 free = STATIC_LOG_BUF_LEN;
    u64 seq = 0;
    // Interrupts stay off over the copy and the switch, so no handler adds to the old buffer
    // behind the loop.
    unsigned long flags = local_irq_save();
    log_buf_len = new_log_buf_len;
    log_buf = text;
    new_log_buf_len = 0;
    for (; prb_read_valid(old, seq, &r); seq = r.info->seq + 1)
        free -= min(free, add_to_rb(&printk_rb_dynamic, &r));
    // From here on new messages go to the larger buffer.
    prb_in_use = &printk_rb_dynamic;
    local_irq_restore(flags);
    // Picks up what still reached the old buffer before the switch, as from an NMI, which disabled
    // interrupts don't stop. seq goes on where the first loop ended.
    for (; prb_read_valid(old, seq, &r); seq = r.info->seq + 1)
        free -= min(free, add_to_rb(&printk_rb_dynamic, &r));

    u64 next = prb_next_seq(old);
    // If the old buffer would number its next record 120 and copying ended at 117, 3 messages are
    // reported.
    if (seq != next)
        pr_err("printk: dropped %llu messages\n", (unsigned long long)(next - seq));
    pr_info("printk: log_buf_len: %u bytes\n", log_buf_len);
    // Relates to the static buffer: 98304 bytes left of 131072 print as 75%.
    pr_info("printk: early log buf free: %u(%u%%)\n", free, unsigned(u64(free) * 100 / STATIC_LOG_BUF_LEN));
}

int ignore_loglevel_setup(char*)
{
    ignore_loglevel = true;
    pr_info("printk: debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

int loglevel_setup(char* str)
{
    int level;
    // Base 0 also accepts hexadecimal and octal. A missing or malformed value leaves the level
    // unchanged.
    if (!str || kstrtoint(str, 0, &level))
        return -EINVAL;
    console_loglevel = level;
    return 0;
}

EXPORT_SYMBOL(_printk);
EXPORT_SYMBOL(console_printk);
EXPORT_SYMBOL(oops_in_progress);

}  // namespace orvek
