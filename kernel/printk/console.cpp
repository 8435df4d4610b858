// Consoles: the preferred-console table, registration and removal, the
// console lock, and the printing loop that moves records from the ring
// buffer to every usable console in the plain or the extended format.
#include <orvek/bug.h>
#include <orvek/console.h>
#include <orvek/cpuhotplug.h>
#include <orvek/ctype.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/math64.h>
#include <orvek/mutex.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>
#include <orvek/sched.h>
#include <orvek/sections.h>
#include <orvek/semaphore.h>
#include <orvek/sprintf.h>
#include <orvek/srcu.h>
#include <orvek/string.h>
#include <orvek/tty.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

// Drives the consoles by sequence number: seq in each console names the next record it has to
// print. Printing is a side effect of releasing the console lock: console_unlock calls
// console_flush_all, which lets console_emit_next_record fetch and format one record per console
// and round, until nobody makes progress. register_console matches a newcomer against the
// preference table, chooses its first record and links it into the list. console_mutex serialises
// list changes, console_srcu covers readers walking the list, and console_sem is the console lock.
// Where both are needed, console_mutex is taken before console_sem.
LIST_HEAD(console_list);
// Becomes 1 once a preference marked as user specified is recorded, and is not reset here.
int console_set_on_cmdline;
bool console_suspend_enabled = true;
// Tested as a bit mask when a plain record is formatted; zero leaves the level prefix out.
int console_msg_format;
// When set, register_console leaves the boot consoles on the list and does not make a new console
// wait for them to catch up.
int keep_bootcon;

namespace {

constexpr int MSG_FORMAT_SYSLOG = 1;
constexpr unsigned PANIC_CONSOLE_WAIT_MS = 1000;

constinit mutex console_mutex = {};
// Removal and console_stop call synchronize_srcu on it, to wait out loops that may still be using
// a console.
constinit srcu_struct console_srcu = {};
// A count of one makes it a lock. A semaphore has no owning task, so the waiter in
// console_trylock_spinning can release what another task acquired.
DEFINE_SEMAPHORE(console_sem, 1);
int console_locked;
// Tells console_unlock whether it may reschedule between records: 1 after console_lock, which can
// sleep, and 0 after a trylock or a handover.
int console_may_schedule;
// The task now inside a console's write callback; null tells would-be waiters that there is nobody
// to take over from.
task_struct* console_owner;
// Set by a task spinning for the lock and cleared by the printing task; the clearing is the
// handover itself.
bool console_waiter;

console_cmdline console_cmdlines[MAX_CMDLINECONSOLES];
// Index of the entry added or repeated last, or -1 while no preference exists.
int preferred_console = -1;

// Shared by all consoles, so its contents last only until the next record is formatted.
printk_buffers console_pbufs;
int panic_dropped_count;

bool console_is_usable(const console* con)
{
    // One read serves both tests, so they judge the same snapshot even if console_stop changes the
    // flags meanwhile.
    short flags = READ_ONCE(con->flags);
    return (flags & CON_ENABLED) && !(flags & CON_SUSPENDED) && con->write;
}

console* console_first() { return list_empty(&console_list) ? nullptr : list_first_entry(&console_list, console, node); }

// Compares node addresses only and never follows con's own links, so it also works for a console
// that was never linked. The caller keeps the list from changing.
bool console_is_registered_locked(const console* con)
{
    for (list_head* p = console_list.next; p != &console_list; p = p->next)
        if (p == &con->node)
            return true;
    return false;
}

#define for_each_console(con) list_for_each_entry(con, &console_list, node)

// The count rises after interrupts go off and falls before they come back, so an ordinary
// interrupt on this processor never runs between the two steps. Calls must be paired, with the
// saved flags handed back.
void printk_safe_enter_irqsave(unsigned long* flags)
{
    *flags = local_irq_save();
    ++printk_context;
}

void printk_safe_exit_irqrestore(unsigned long flags)
{
    --printk_context;
    local_irq_restore(flags);
}

// Follows down_trylock: zero means the semaphore was taken, nonzero means it was busy.
// console_trylock reports the opposite way round.
int __down_trylock_console_sem()
{
    unsigned long flags;
    printk_safe_enter_irqsave(&flags);
    int busy = down_trylock(&console_sem);
    printk_safe_exit_irqrestore(flags);
    return busy;
}

void __up_console_sem()
{
    unsigned long flags;
    printk_safe_enter_irqsave(&flags);
    up(&console_sem);
    printk_safe_exit_irqrestore(flags);
}

void __console_unlock()
{
    // Must come before the semaphore is released; afterwards the next holder may already have set
    // it to 1, and this store would wipe that out.
    console_locked = 0;
    __up_console_sem();
}

const char* memchr_nl(const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (s[i] == '\n')
            return s + i;
    return nullptr;
}

}  // namespace

// Preferred consoles.

namespace {

// Only ever sets the mark, so a later request from the kernel for the same console does not take
// away the user's choice.
void set_user_specified(console_cmdline* c, bool user_specified)
{
    if (!user_specified)
        return;
    c->user_specified = true;
    console_set_on_cmdline = 1;
}

// Used entries are contiguous from the front, and the first empty name ends the search. The latest
// request wins: after ttyS0, tty0 and ttyS0 again, the table holds two entries and
// preferred_console is back at 0. A repeated entry keeps its first options. A full table gives
// -E2BIG and leaves the preference as it was.
int __add_preferred_console(const char* name, int idx, char* options, bool user_specified, bool copy)
{
    int i = 0;
    console_cmdline* c = console_cmdlines;
    for (; i < MAX_CMDLINECONSOLES && c->name[0]; ++i, ++c) {
        if (!strcmp(c->name, name) && c->index == idx) {
            preferred_console = i;
            set_user_specified(c, user_specified);
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return -E2BIG;
    preferred_console = i;
    strscpy(c->name, name, sizeof c->name);
    c->options = options;
    // Options from a caller's own buffer are kept in the entry, so that they
    // outlive the call.
    if (copy && options && strlen(options) < sizeof c->options_copy) {
        strcpy(c->options_copy, options);
        c->options = c->options_copy;
    }
    set_user_specified(c, user_specified);
    c->index = idx;
    return 0;
}

}  // namespace

int add_preferred_console(const char* name, int idx, char* options)
{
    return __add_preferred_console(name, idx, options, false, true);
}

// Returns null for an unused slot as well as for an index out of range, so a caller can count up
// from 0 until it gets null.
const console_cmdline* preferred_console_entry(int i)
{
    if (i < 0 || i >= MAX_CMDLINECONSOLES || !console_cmdlines[i].name[0])
        return nullptr;
    return &console_cmdlines[i];
}

// Splits the parameter into name, index and options: "ttyS1,115200n8" gives "ttyS", 1 and
// "115200n8". A bare number means a serial port, so "1" becomes "ttyS" with index 1.
int console_setup(char* str)
{
    static_assert(sizeof(console_cmdlines[0].name) == 16);
    // An empty value or "null" selects ttynull, so the user's wish for no output is recorded as a
    // preference like any other.
    if (!str || str[0] == '\0' || !strcmp(str, "null")) {
        __add_preferred_console("ttynull", 0, nullptr, true, false);
        return 1;
    }
    char buf[20];
    if (str[0] >= '0' && str[0] <= '9') {
        strcpy(buf, "ttyS");
        strscpy(buf + 4, str, 16);
    } else {
        strscpy(buf, str, sizeof buf);
    }
    // The options stay in str and are not copied, so str has to outlive the table entry. The copy
    // in buf still has its comma, which is why the scan below stops there too.
    char* options = strchr(str, ',');
    if (options)
        *options++ = '\0';
    char* s = buf;
    while (*s && !(*s >= '0' && *s <= '9') && *s != ',')
        ++s;
    // Read the number before the next line cuts the name at the same place. A name without digits
    // gives index 0.
    int idx = int(simple_strtoul(s, nullptr, 10));
    *s = '\0';
    __add_preferred_console(buf, idx, options, true, false);
    return 1;
}
__setup("console=", console_setup);

int console_msg_format_setup(char* str)
{
    if (!str)
        return 1;
    // An unknown word leaves the current format unchanged.
    if (!strcmp(str, "syslog"))
        console_msg_format = MSG_FORMAT_SYSLOG;
    if (!strcmp(str, "default"))
        console_msg_format = 0;
    return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

int keep_bootcon_setup(char*)
{
    keep_bootcon = 1;
    pr_info("printk: debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

int console_suspend_disable(char*)
{
    console_suspend_enabled = false;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);

// The console lock.

void console_lock()
{
    // The panicking processor keeps the consoles; look again each second.
    while (other_cpu_in_panic())
        msleep(PANIC_CONSOLE_WAIT_MS);
    // May sleep, so this path is only for callers that can; others use console_trylock.
    down(&console_sem);
    console_locked = 1;
    console_may_schedule = 1;
}

// Returns 1 with the lock held, or 0 if it is busy or another processor is panicking. Success
// obliges the caller to call console_unlock, which also prints what is pending.
int console_trylock()
{
    if (other_cpu_in_panic())
        return 0;
    if (__down_trylock_console_sem())
        return 0;
    console_locked = 1;
    // The caller may be in a context that cannot sleep, so the printing loop must not reschedule
    // on its behalf.
    console_may_schedule = 0;
    return 1;
}

int is_console_locked() { return console_locked; }

void console_list_lock() { mutex_lock(&console_mutex); }
void console_list_unlock() { mutex_unlock(&console_mutex); }

// The returned cookie must go back to console_srcu_read_unlock. Readers do not block list changes,
// but synchronize_srcu waits for them.
int console_srcu_read_lock() { return srcu_read_lock(&console_srcu); }

void console_srcu_read_unlock(int cookie)
{
    WARN_ON_ONCE(cookie > 1);
    srcu_read_unlock(&console_srcu, cookie);
}

// Does nothing if the lock came from a trylock or a handover.
void console_conditional_schedule()
{
    if (console_may_schedule)
        cond_resched();
}

// Takes the console lock over from a task that is printing, so that one task need not print
// everybody's messages. The waiter raises console_waiter and spins; after its current record the
// printer clears the flag and leaves without releasing console_sem. On true the caller holds the
// lock and must call console_unlock.
bool console_trylock_spinning()
{
    // During a panic the printer neither publishes itself nor hands over, so waiting would be
    // pointless.
    if (panic_in_progress())
        return false;
    unsigned long flags;
    printk_safe_enter_irqsave(&flags);
    task_struct* owner = READ_ONCE(console_owner);
    // Gives up if somebody already waits, if nobody is printing, or if the printer is this very
    // task, which would wait for itself.
    if (READ_ONCE(console_waiter) || !owner || owner == current) {
        printk_safe_exit_irqrestore(flags);
        return false;
    }
    WRITE_ONCE(console_waiter, true);
    while (READ_ONCE(console_waiter))
        barrier();
    printk_safe_exit_irqrestore(flags);
    // console_locked is still 1 from the previous holder; only the permission to sleep has to be
    // withdrawn.
    console_may_schedule = 0;
    return true;
}

// Output formats.

size_t info_print_prefix(const printk_info* info, bool syslog, bool time, char* buf)
{
    size_t len = 0;
    // Facility sits above the three level bits: facility 1 with level 6 prints <14>.
    if (syslog)
        len = size_t(scnprintf(buf, PRINTK_PREFIX_MAX, "<%u>", unsigned(info->facility) << 3 | info->level));
    if (time) {
        u32 rem_nsec;
        // Splits nanoseconds into seconds and microseconds: 5123456789 prints as "[    5.123456]
        // ", with the seconds padded to five places.
        u64 secs = div_u64_rem(info->ts_nsec, 1000000000, &rem_nsec);
        len += size_t(scnprintf(buf + len, PRINTK_PREFIX_MAX - len, "[%5lu.%06lu]", (unsigned long)secs,
                                (unsigned long)(rem_nsec / 1000)));
        buf[len++] = ' ';
        buf[len] = '\0';
    }
    return len;
}

// Formats in place: buf holds the raw text on entry and the finished lines on return, with the
// prefix repeated on every line. With the prefix "> ", the text "ab\ncd" becomes "> ab\n> cd\n"
// and the result is 10. Text that does not fit is cut, and the terminator is not counted.
size_t record_print_text(const printk_info* info, char* buf, size_t buf_size, bool syslog, bool time)
{
    if (!buf_size)
        return 0;
    char prefix[PRINTK_PREFIX_MAX];
    size_t prefix_len = info_print_prefix(info, syslog, time, prefix);
    // text_len can exceed what was copied into the buffer, so only the part that can be present is
    // used.
    size_t text_len = min<size_t>(info->text_len, buf_size);
    char* text = buf;
    size_t len = 0;
    for (;;) {
        const char* next = memchr_nl(text, text_len);
        size_t line_len = next ? size_t(next - text) : text_len;
        // The rest of the text, the prefix, a newline and the terminator.
        if (len + prefix_len + text_len + 2 > buf_size) {
            // Not even an empty line fits any more: keep the lines finished so far.
            if (len + prefix_len + 2 > buf_size)
                break;
            text_len = buf_size - len - prefix_len - 2;
            // The cut falls inside this line, so its newline is gone and it becomes the last one.
            if (line_len > text_len) {
                line_len = text_len;
                next = nullptr;
            }
        }
        // Moves all the remaining text, not just this line, because the prefix would otherwise
        // overwrite its start. The regions overlap, hence memmove.
        memmove(text + prefix_len, text, text_len);
        memcpy(text, prefix, prefix_len);
        text[prefix_len + line_len] = '\n';
        len += prefix_len + line_len + 1;
        if (!next || line_len >= text_len)
            break;
        // Steps past the newline just written, to where the shifted remainder begins; text_len
        // drops only by the raw line and its newline.
        text += prefix_len + line_len + 1;
        text_len -= line_len + 1;
    }
    buf[len] = '\0';
    return len;
}

namespace {

// Writes priority, sequence number, microseconds and a continuation mark, ended by a semicolon:
// "6,339,5140900,-;" is level 6 of facility 0, record 339, at 5.140900 seconds.
size_t info_print_ext_header(char* buf, size_t size, const printk_info* info)
{
    u32 rem;
    u64 ts_usec = div_u64_rem(info->ts_nsec, 1000, &rem);
    return size_t(scnprintf(buf, size, "%u,%llu,%llu,%c%s;", unsigned(info->facility) << 3 | info->level,
                            (unsigned long long)info->seq, (unsigned long long)ts_usec,
                            (info->flags & REC_CONT) ? 'c' : '-', ""));
}

}  // namespace

// Escapes control characters, the backslash and bytes from 127 up as \x and two hex digits, so a
// newline inside a message becomes \x0a and cannot be mistaken for the end of the record. endc
// itself is written raw. Returns the number of bytes stored without the terminator, and 0 for a
// size of 0.
size_t msg_add_ext_text(char* buf, size_t size, const char* text, size_t text_len, unsigned char endc)
{
    char* p = buf;
    char* e = buf + size;
    // Stops one byte early to leave room for the terminator. scnprintf returns what it stored, not
    // what it wanted to store, so p never passes the end.
    for (size_t i = 0; i < text_len && p < e - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < ' ' || c >= 127 || c == '\\')
            p += scnprintf(p, size_t(e - p), "\\x%02x", c);
        else
            *p++ = char(c);
    }
    if (p < e - 1)
        *p++ = char(endc);
    if (p < e)
        *p = '\0';
    return size_t(p - buf);
}

// Appends one line such as " SUBSYSTEM=usb\n", or nothing for an empty value. The leading space
// sets it apart from the start of a record.
size_t msg_add_dict_text(char* buf, size_t size, const char* key, const char* val)
{
    size_t val_len = strlen(val);
    if (!val_len)
        return 0;
    // With no text to copy, the call adds just its end character, the space.
    size_t len = msg_add_ext_text(buf, size, "", 0, ' ');
    len += msg_add_ext_text(buf + len, size - len, key, strlen(key), '=');
    len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');
    return len;
}

// Fetches the first available record at or after seq into pmsg and formats it. False means there
// is none yet; true with outbuf_len 0 means the record exists but must not be shown, and the
// caller still has to step past it.
bool printk_get_next_message(printk_message* pmsg, u64 seq, bool is_extended, bool may_suppress)
{
    printk_buffers* pbufs = pmsg->pbufs;
    char* outbuf = pbufs->outbuf;
    printk_info info;
    printk_record r;
    // Escaping can make text longer, so the extended format reads into the scratch buffer and
    // writes to outbuf. The plain format works in place.
    if (is_extended)
        prb_rec_init_rd(&r, &info, pbufs->scratchbuf, sizeof pbufs->scratchbuf);
    else
        prb_rec_init_rd(&r, &info, outbuf, sizeof pbufs->outbuf);
    if (!prb_read_valid(printk_rb(), seq, &r))
        return false;
    pmsg->seq = info.seq;
    // If seq is 100 and the oldest record left is 105, five were lost.
    pmsg->dropped = (unsigned long)(info.seq - seq);

    // The count goes up once per gap met during a panic, not once per lost record; the twelfth gap
    // sets suppress_panic_printk, and the warning appears only if it was not set before.
    if (pmsg->dropped && panic_in_progress() && ++panic_dropped_count >= 12) {
        if (!suppress_panic_printk)
            _printk(KERN_WARNING "printk: Too many dropped messages. Suppress messages on non-panic CPUs to "
                                 "prevent livelock.\n");
        suppress_panic_printk = 1;
    }
    // A level equal to console_loglevel is suppressed too: with the limit at 7, levels 0 to 6 are
    // shown.
    if (may_suppress && info.level >= console_loglevel && !ignore_loglevel) {
        pmsg->outbuf_len = 0;
        return true;
    }
    size_t len;
    if (is_extended) {
        len = info_print_ext_header(outbuf, sizeof pbufs->outbuf, &info);
        len += msg_add_ext_text(outbuf + len, sizeof pbufs->outbuf - len, pbufs->scratchbuf, info.text_len, '\n');
        len += msg_add_dict_text(outbuf + len, sizeof pbufs->outbuf - len, "SUBSYSTEM", info.subsystem);
        len += msg_add_dict_text(outbuf + len, sizeof pbufs->outbuf - len, "DEVICE", info.device);
    } else {
        len = record_print_text(&info, outbuf, sizeof pbufs->outbuf, console_msg_format & MSG_FORMAT_SYSLOG,
                                printk_time);
    }
    pmsg->outbuf_len = unsigned(len);
    return true;
}

// Printing.

namespace {

// Puts a note about lost records in front of the message, cutting the message's tail if both do
// not fit. In a 100-byte buffer a 32-byte note leaves 67 bytes of message and one for the
// terminator.
void console_prepend_dropped(printk_message* pmsg, unsigned long dropped)
{
    printk_buffers* pbufs = pmsg->pbufs;
    constexpr size_t outbuf_sz = sizeof pbufs->outbuf;
    size_t len = size_t(scnprintf(pbufs->scratchbuf, sizeof pbufs->scratchbuf, "** %lu printk messages dropped **\n",
                                  dropped));
    if (pmsg->outbuf_len + len >= outbuf_sz) {
        if (WARN_ON_ONCE(len + PRINTK_PREFIX_MAX >= outbuf_sz))
            return;
        pmsg->outbuf_len = unsigned(outbuf_sz - 1 - len);
    }
    // The message moves out of the way before the note is copied in; the ranges can overlap.
    memmove(pbufs->outbuf + len, pbufs->outbuf, pmsg->outbuf_len);
    pbufs->outbuf[pmsg->outbuf_len + len] = '\0';
    memcpy(pbufs->outbuf, pbufs->scratchbuf, len);
    pmsg->outbuf_len += unsigned(len);
}

// True means that the console lock now belongs to the waiter and that the SRCU read section is
// closed. The caller must then return without touching either.
bool console_lock_spinning_disable_and_check(int cookie)
{
    if (panic_in_progress())
        return false;
    // Withdraw the owner before looking for a waiter, so that later arrivals find nobody to wait
    // for.
    WRITE_ONCE(console_owner, nullptr);
    if (!READ_ONCE(console_waiter))
        return false;
    WRITE_ONCE(console_waiter, false);
    console_srcu_read_unlock(cookie);
    return true;
}

// Prints at most one record on con. False means there was nothing to print; after true, handover
// tells whether the lock is gone. Needs the caller's SRCU cookie, because a handover ends that
// read section.
bool console_emit_next_record(console* con, bool* handover, int cookie)
{
    printk_message pmsg = {.pbufs = &console_pbufs, .outbuf_len = 0, .seq = 0, .dropped = 0};
    *handover = false;
    if (!printk_get_next_message(&pmsg, con->seq, con->flags & CON_EXTENDED, true))
        return false;
    // Losses add up across suppressed records, so the next visible message reports them all.
    con->dropped += u32(pmsg.dropped);
    if (pmsg.outbuf_len == 0) {
        // A suppressed record counts as progress; without this step the loop would fetch it
        // forever.
        con->seq = pmsg.seq + 1;
        return true;
    }
    // Extended output gets no note; its readers can see a gap in the sequence numbers of the
    // headers.
    if (con->dropped && !(con->flags & CON_EXTENDED)) {
        console_prepend_dropped(&pmsg, con->dropped);
        con->dropped = 0;
    }
    unsigned long flags;
    printk_safe_enter_irqsave(&flags);
    if (!panic_in_progress())
        WRITE_ONCE(console_owner, static_cast<task_struct*>(current));
    con->write(con, pmsg.pbufs->outbuf, pmsg.outbuf_len);
    // Move on before the handover check: from then on the new holder may print to this console,
    // and would repeat the record.
    con->seq = pmsg.seq + 1;
    *handover = console_lock_spinning_disable_and_check(cookie);
    printk_safe_exit_irqrestore(flags);
    return true;
}

// Goes round the consoles, one record each, until none has anything left. True means that at least
// one usable console exists and all were served; next_seq is then the highest position reached.
// False means no usable console, a handover, or a panic on another processor; only a handover
// loses the lock.
bool console_flush_all(bool do_cond_resched, u64* next_seq, bool* handover)
{
    bool any_usable = false;
    bool any_progress;
    *next_seq = 0;
    *handover = false;
    do {
        any_progress = false;
        int cookie = console_srcu_read_lock();
        console* con;
        for_each_console(con) {
            if (!console_is_usable(con))
                continue;
            any_usable = true;
            bool progress = console_emit_next_record(con, handover, cookie);
            // The read section was already ended by the handover, so there is no unlock here.
            if (*handover)
                return false;
            if (con->seq > *next_seq)
                *next_seq = con->seq;
            if (!progress)
                continue;
            any_progress = true;
            // Stop after the current record so that the panicking processor can have the consoles.
            if (other_cpu_in_panic()) {
                console_srcu_read_unlock(cookie);
                return false;
            }
            if (do_cond_resched)
                cond_resched();
        }
        console_srcu_read_unlock(cookie);
    } while (any_progress);
    return any_usable;
}

}  // namespace

// Prints what is pending, then releases the lock. After a handover the new holder does both, so
// nothing is released here.
void console_unlock()
{
    bool flushed;
    u64 next_seq;
    do {
        bool do_cond_resched = console_may_schedule;
        // Cleared for the next holder; later rounds run under console_trylock and do not
        // reschedule either.
        console_may_schedule = 0;
        bool handover;
        flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
        if (!handover)
            __console_unlock();
        if (!flushed)
            break;
    } while (prb_read_valid(printk_rb(), next_seq, nullptr) && console_trylock());
}

// Flushes without taking or releasing console_sem, so it does not wait for a holder that no longer
// runs. CONSOLE_REPLAY_ALL first sends every console back to the oldest record still stored.
void console_flush_on_panic(int mode)
{
    console_may_schedule = 0;
    if (mode == CONSOLE_REPLAY_ALL) {
        u64 seq = prb_first_valid_seq(printk_rb());
        int cookie = console_srcu_read_lock();
        console* con;
        for_each_console(con) con->seq = seq;
        console_srcu_read_unlock(cookie);
    }
    u64 next_seq;
    bool handover;
    console_flush_all(false, &next_seq, &handover);
}

namespace {

constexpr int PR_FLUSH_BUDGET_MS = 1000;
constexpr int PR_FLUSH_STEP_MS = 100;

// How far the usable consoles (or just con) are behind seq.
u64 consoles_behind(console* con, u64 seq)
{
    // The sum over the consoles: with seq 100 and consoles at 90 and 97 it is 13. Consoles already
    // past seq add nothing.
    u64 diff = 0;
    int cookie = console_srcu_read_lock();
    console* c;
    for_each_console(c) {
        if ((con && c != con) || !console_is_usable(c))
            continue;
        if (c->seq < seq)
            diff += seq - c->seq;
    }
    console_srcu_read_unlock(cookie);
    return diff;
}

// Waits for con (or every console) to print what is stored now: up to a
// second without progress, checked every 100 ms.
void pr_flush_console(console* con)
{
    // Fixed once at the start, so messages logged during the wait cannot prolong it.
    u64 seq = prb_next_seq(printk_rb());
    console_lock();
    console_unlock();
    int budget = PR_FLUSH_BUDGET_MS;
    u64 last_diff = 0;
    for (;;) {
        console_lock();
        // Read under the console lock, which the printing loop holds while it advances seq. The
        // unlock that follows prints as well, so each check also helps the consoles along.
        u64 diff = consoles_behind(con, seq);
        console_unlock();
        if (!diff || budget <= 0)
            break;
        // Any change in the backlog restores the whole second, so a slow console may take far
        // longer in total.
        if (diff != last_diff)
            budget = PR_FLUSH_BUDGET_MS;
        last_diff = diff;
        int step = min(budget, PR_FLUSH_STEP_MS);
        msleep(unsigned(step));
        budget -= step;
    }
}

}  // namespace

// Flushes while con is still enabled, as the printing loop skips it afterwards. On return, no loop
// that saw the old flag is still running.
void console_stop(console* con)
{
    pr_flush_console(con);
    console_list_lock();
    WRITE_ONCE(con->flags, short(con->flags & ~CON_ENABLED));
    console_list_unlock();
    synchronize_srcu(&console_srcu);
}

void console_start(console* con)
{
    console_list_lock();
    WRITE_ONCE(con->flags, short(con->flags | CON_ENABLED));
    console_list_unlock();
    // seq stood still while con was stopped, so the records logged meanwhile are printed now.
    pr_flush_console(con);
}

void console_unblank()
{
    // Look first without the console lock, so that nothing is locked or flushed when no console
    // can unblank.
    bool found = false;
    int cookie = console_srcu_read_lock();
    console* con;
    for_each_console(con) {
        short flags = READ_ONCE(con->flags);
        if ((flags & CON_ENABLED) && !(flags & CON_SUSPENDED) && con->unblank) {
            found = true;
            break;
        }
    }
    console_srcu_read_unlock(cookie);
    if (!found)
        return;
    // In an oops the lock holder may never let go, so only try, and not at all from an NMI.
    if (oops_in_progress) {
        if (in_nmi())
            return;
        if (__down_trylock_console_sem() != 0)
            return;
    } else {
        console_lock();
    }
    console_locked = 1;
    console_may_schedule = 0;
    cookie = console_srcu_read_lock();
    for_each_console(con) {
        short flags = READ_ONCE(con->flags);
        if ((flags & CON_ENABLED) && !(flags & CON_SUSPENDED) && con->unblank)
            con->unblank();
    }
    console_srcu_read_unlock(cookie);
    console_unlock();
    // Waiting for the consoles sleeps, which an oops does not allow.
    if (!oops_in_progress)
        pr_flush_console(nullptr);
}

tty_driver* console_device(int* index)
{
    tty_driver* driver = nullptr;
    console_lock();
    int cookie = console_srcu_read_lock();
    console* con;
    for_each_console(con) {
        // Takes the first console in list order that yields a driver; index is filled in by its
        // callback.
        if (!con->device)
            continue;
        driver = con->device(con, index);
        if (driver)
            break;
    }
    console_srcu_read_unlock(cookie);
    console_unlock();
    return driver;
}

// Registration.

namespace {

// Runs setup under the console lock, so the printing loop is not active meanwhile. Nonzero means
// that setup refused.
int console_call_setup(console* con, char* options)
{
    console_lock();
    int err = con->setup(con, options);
    console_unlock();
    return err;
}

// Used when no preference is recorded. A failed setup leaves the console disabled, and one without
// a tty device is enabled but not marked preferred.
void try_enable_default_console(console* newcon)
{
    if (newcon->index < 0)
        newcon->index = 0;
    if (newcon->setup && console_call_setup(newcon, nullptr) != 0)
        return;
    newcon->flags |= CON_ENABLED;
    if (newcon->device)
        newcon->flags |= CON_PREFERRED;
}

// Applies the first table entry of the requested kind that fits. 0 means enabled, -ENOENT means no
// entry fits, and other values come from setup.
int try_enable_preferred_console(console* newcon, bool user_specified)
{
    console_cmdline* c = console_cmdlines;
    for (int i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; ++i, ++c) {
        if (c->user_specified != user_specified)
            continue;
        // A match callback returning 0 has accepted the entry itself, so the name and index checks
        // and setup are skipped.
        if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
            if (strcmp(c->name, newcon->name) != 0)
                continue;
            // A console with a fixed index must agree with the entry; a negative index means any,
            // and takes the entry's.
            if (newcon->index >= 0) {
                if (newcon->index != c->index)
                    continue;
            } else {
                newcon->index = short(c->index);
            }
            if (newcon->setup) {
                int err = console_call_setup(newcon, c->options);
                if (err)
                    return err;
            }
        }
        newcon->flags |= CON_ENABLED;
        if (i == preferred_console)
            newcon->flags |= CON_PREFERRED;
        return 0;
    }
    // A console that is already enabled needs no entry. Decided only in the second pass, so that
    // user entries are tried first.
    if (!user_specified && (newcon->flags & CON_ENABLED))
        return 0;
    return -ENOENT;
}

// The furthest-behind enabled boot console sets the start, so nothing is skipped, though others
// may repeat records. Returns limit if there is none.
u64 lowest_bootcon_seq(u64 limit)
{
    u64 seq = limit;
    console* con;
    for_each_console(con) {
        if ((con->flags & CON_BOOT) && (con->flags & CON_ENABLED) && con->seq < seq)
            seq = con->seq;
    }
    return seq;
}

}  // namespace

int unregister_console_locked(console* con);

// Enables newcon if the preferences allow it, sets its first record, links it and retires the boot
// consoles once a preferred real one is there. A console that fits no preference is left off the
// list without an error.
void register_console(console* newcon)
{
    bool bootcon_registered = false;
    bool realcon_registered = false;
    console_list_lock();
    console* con;
    for_each_console(con) {
        if (con == newcon) {
            WARN(1, "console '%s%d' already registered\n", con->name, con->index);
            console_list_unlock();
            return;
        }
        if (con->flags & CON_BOOT)
            bootcon_registered = true;
        else
            realcon_registered = true;
    }
    // A real console already prints, so a boot console would add nothing.
    if ((newcon->flags & CON_BOOT) && realcon_registered) {
        pr_info("printk: Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        console_list_unlock();
        return;
    }
    console* first = console_first();
    if (preferred_console < 0 && (!first || !first->device || (first->flags & CON_BOOT)))
        try_enable_default_console(newcon);

    // User choices come first, the kernel's own preferences second. Only -ENOENT leads to the
    // second pass; a setup error is final.
    int err = try_enable_preferred_console(newcon, true);
    if (err == -ENOENT)
        err = try_enable_preferred_console(newcon, false);
    if (err || (newcon->flags & CON_BRAILLE)) {
        console_list_unlock();
        return;
    }

    // The boot consoles have already shown the log, so a replay would print it twice.
    if (bootcon_registered && !(newcon->flags & CON_BOOT) && (newcon->flags & CON_PREFERRED))
        newcon->flags &= short(~CON_REPLAY);

    newcon->dropped = 0;
    if (newcon->flags & CON_SEQ_KEPT) {
        // Back after an unregistration (a serial port re-added under its
        // console, the "console" attribute): print exactly the records it
        // has not printed, neither skipping those logged while it was off
        // the list nor replaying the log a second time. Records overwritten
        // meanwhile are reported as dropped by the printing loop.
        u64 next = prb_next_seq(printk_rb());
        // A kept position past the end of the log would make the console skip new records until
        // the log caught up.
        if (newcon->seq > next)
            newcon->seq = next;
    } else if (newcon->flags & (CON_REPLAY | CON_BOOT)) {
        mutex_guard guard(&syslog_lock);
        newcon->seq = syslog_seq;
    } else {
        newcon->seq = prb_next_seq(printk_rb());
        if (bootcon_registered && !keep_bootcon) {
            // The boot consoles go away soon and may be behind: let them
            // catch up first and start where they got to.
            console_lock();
            u64 next_seq;
            bool handover;
            if (console_flush_all(true, &next_seq, &handover)) {
                newcon->seq = next_seq;
            } else {
                // The flush gave the lock away; take it back, because the unlock below expects to
                // hold it.
                if (handover)
                    console_lock();
                newcon->seq = lowest_bootcon_seq(prb_next_seq(printk_rb()));
            }
            console_unlock();
        }
    }

    // From now on seq is this console's own place in the log, and a later registration resumes
    // from it.
    newcon->flags |= CON_SEQ_KEPT;
    first = console_first();
    // The list head is the preferred console: the first one gets the flag in any case, a preferred
    // newcomer takes it from the old head, and others go in second place.
    if (!first) {
        newcon->flags |= CON_PREFERRED;
        list_add(&newcon->node, &console_list);
    } else if (newcon->flags & CON_PREFERRED) {
        first->flags &= short(~CON_PREFERRED);
        list_add(&newcon->node, &console_list);
    } else {
        list_add(&newcon->node, &first->node);
    }
    console_sysfs_notify();

    pr_info("printk: %sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
            newcon->index);
    // Masking both flags and comparing requires preferred set and boot clear, so one boot console
    // never retires another.
    if (bootcon_registered && (newcon->flags & (CON_BOOT | CON_PREFERRED)) == CON_PREFERRED && !keep_bootcon) {
        console* tmp;
        // The safe variant keeps the next entry in tmp, because the call unlinks con.
        list_for_each_entry_safe(con, tmp, &console_list, node) {
            if (con->flags & CON_BOOT)
                unregister_console_locked(con);
        }
    }
    console_list_unlock();
}

// Expects console_mutex to be held. Printing is switched off even if con turns out not to be
// registered, which gives -ENODEV. Otherwise the result is that of exit, or 0 without one.
int unregister_console_locked(console* con)
{
    pr_info("printk: %sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index);
    con->flags &= short(~CON_ENABLED);
    if (!console_is_registered_locked(con))
        return -ENODEV;
    bool was_preferred = con->flags & CON_PREFERRED;
    list_del_init(&con->node);
    // The flag moves to the new head, so a list that is not empty still has a preferred console.
    if (was_preferred && !list_empty(&console_list))
        console_first()->flags |= CON_PREFERRED;
    // exit may tear down what write uses, so readers that may still see con have to finish first.
    synchronize_srcu(&console_srcu);
    console_sysfs_notify();
    return con->exit ? con->exit(con) : 0;
}

int unregister_console(console* con)
{
    console_list_lock();
    int res = unregister_console_locked(con);
    console_list_unlock();
    return res;
}

// Moves a registered console to the head and takes the flag from the old one; does nothing if it
// is absent or already first. The caller holds the list lock.
void console_force_preferred_locked(console* con)
{
    console* first = console_first();
    if (!console_is_registered_locked(con) || first == con)
        return;
    list_del_init(&con->node);
    // Old readers may stand on this node, so wait for them before its links are set anew.
    synchronize_srcu(&console_srcu);
    con->flags |= CON_PREFERRED;
    WARN_ON(!con->device);
    first->flags &= short(~CON_PREFERRED);
    list_add(&con->node, &console_list);
}

// Start-up.

ORVEK_C_BEGIN
[[gnu::weak]] extern initcall_t __start_orvek_initcall_console[];
[[gnu::weak]] extern initcall_t __stop_orvek_initcall_console[];
ORVEK_C_END

void console_init()
{
    // The default line discipline exists before any console or tty is used.
    n_tty_init();
    // The section symbols are weak and read as null when no console initcall is linked in; the
    // test of fn then skips the loop.
    for (initcall_t* fn = __start_orvek_initcall_console; fn && fn < __stop_orvek_initcall_console; ++fn)
        (*fn)();
}

namespace {

// Takes and releases the lock just to print what is pending. If it is busy, the holder's
// console_unlock looks for new records itself.
int console_cpu_notify(unsigned)
{
    if (console_trylock())
        console_unlock();
    return 0;
}

}  // namespace

namespace {

// Tests whether the ranges overlap, not whether p lies inside: with init memory from 0x1000 to
// 0x2000, 32 bytes at 0xff0 count, since they end at 0x1010. An empty section matches nothing.
bool in_init_memory(const void* p, size_t size = 1)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    auto begin = reinterpret_cast<uintptr_t>(__init_begin);
    auto end = reinterpret_cast<uintptr_t>(__init_end);
    return begin && end > begin && a < end && a + size > begin;
}

template <typename F>
bool fn_in_init_memory(F f)
{
    return f && in_init_memory(reinterpret_cast<const void*>(f));
}

bool console_uses_init_memory(const console* con)
{
    return in_init_memory(con, sizeof *con) || fn_in_init_memory(con->write) || fn_in_init_memory(con->read) ||
           fn_in_init_memory(con->device) || fn_in_init_memory(con->unblank) ||
           (con->data && in_init_memory(con->data));
}

}  // namespace

// Removes boot consoles whose structure, callbacks or data lie in init memory, even with
// keep_bootcon, then hooks the pending-output flush into processors going down and coming up.
int printk_late_init()
{
    console_list_lock();
    console* con;
    console* tmp;
    list_for_each_entry_safe(con, tmp, &console_list, node) {
        if (!(con->flags & CON_BOOT) || !console_uses_init_memory(con))
            continue;
        pr_warn("printk: bootconsole [%s%d] uses init memory and must be disabled even before the real one is "
                "ready\n",
                con->name, con->index);
        unregister_console_locked(con);
    }
    console_list_unlock();
    int ret = __cpuhp_setup_state(CPUHP_PRINTK_DEAD, "printk:dead", false, nullptr, console_cpu_notify, false);
    // Only a negative result is a failure. It costs no more than the extra flush, so start-up
    // continues.
    WARN_ON(ret < 0);
    ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "printk:online", false, console_cpu_notify, nullptr, false);
    WARN_ON(ret < 0);
    printk_sysctl_init();
    return 0;
}
late_initcall(printk_late_init);

EXPORT_SYMBOL(add_preferred_console);
EXPORT_SYMBOL(console_conditional_schedule);
EXPORT_SYMBOL(console_device);
EXPORT_SYMBOL(console_flush_on_panic);
EXPORT_SYMBOL(console_force_preferred_locked);
EXPORT_SYMBOL(console_list);
EXPORT_SYMBOL(console_list_lock);
EXPORT_SYMBOL(console_list_unlock);
EXPORT_SYMBOL(console_lock);
EXPORT_SYMBOL(console_set_on_cmdline);
EXPORT_SYMBOL(console_srcu_read_lock);
EXPORT_SYMBOL(console_srcu_read_unlock);
EXPORT_SYMBOL(console_start);
EXPORT_SYMBOL(console_stop);
EXPORT_SYMBOL(console_suspend_enabled);
EXPORT_SYMBOL(console_trylock);
EXPORT_SYMBOL(console_unblank);
EXPORT_SYMBOL(console_unlock);
EXPORT_SYMBOL(is_console_locked);
EXPORT_SYMBOL(register_console);
EXPORT_SYMBOL(unregister_console);

}  // namespace orvek
