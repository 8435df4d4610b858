// The initcall runner: one init function with the blacklist and the debug
// timing, the early table and the eight levels.
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kallsyms.h>
#include <orvek/list.h>
#include <orvek/memblock.h>
#include <orvek/math64.h>
#include <orvek/moduleparam.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sched.h>
#include <orvek/start.h>
#include <orvek/random.h>
#include <orvek/timekeeping.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

// Images without any init function of a table have no such section; the
// bounds are then null and the table is empty.
ORVEK_C_BEGIN
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall_early[], __stop_orvek_initcall_early[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall0[], __stop_orvek_initcall0[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall1[], __stop_orvek_initcall1[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall2[], __stop_orvek_initcall2[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall3[], __stop_orvek_initcall3[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall4[], __stop_orvek_initcall4[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall5[], __stop_orvek_initcall5[];
// This table and 5s have no row in initcall_levels; do_initcalls runs them by hand after level 5,
// first 5s and then this one, so both are done before level 6.
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall_rootfs[], __stop_orvek_initcall_rootfs[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall5s[], __stop_orvek_initcall5s[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall6[], __stop_orvek_initcall6[];
extern "C" [[gnu::weak]] initcall_t __start_orvek_initcall7[], __stop_orvek_initcall7[];
ORVEK_C_END

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

namespace {

// Entries and their names come from memblock, as the option is read before the slab allocator can
// be relied on.
struct blacklist_entry {
    list_head next;
    char* buf;
};

LIST_HEAD(blacklisted_initcalls);

// Each level's table: its start and its end. The level tables are laid out
// one after the other, so a level ends where the next begins; with weak
// bounds an empty level has both null.
struct level_table {
    // The first entry to run; stop is one past the last. Two null bounds make the loop run zero
    // times.
    initcall_t* start;
    initcall_t* stop;
};

const level_table initcall_levels[INITCALL_LEVELS] = {
    {__start_orvek_initcall0, __stop_orvek_initcall0}, {__start_orvek_initcall1, __stop_orvek_initcall1},
    {__start_orvek_initcall2, __stop_orvek_initcall2}, {__start_orvek_initcall3, __stop_orvek_initcall3},
    {__start_orvek_initcall4, __stop_orvek_initcall4}, {__start_orvek_initcall5, __stop_orvek_initcall5},
    {__start_orvek_initcall6, __stop_orvek_initcall6}, {__start_orvek_initcall7, __stop_orvek_initcall7},
};

// Indexed by level like the table above, so the two must keep the same order. The names are passed
// to parse_args as the label of each pass.
const char* const initcall_level_names[INITCALL_LEVELS] = {
    "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

}  // namespace

// Cuts the list at its commas in place and stores a copy of each name: "foo_init,bar_init" gives
// two entries. A trailing comma adds an empty name, which equals no real function name. Running
// out of memory panics, as a skipped entry would let an unwanted function run.
__init int initcall_blacklist(char* str)
{
    char* str_entry;
    do {
        str_entry = str;
        char* comma = strchr(str, ',');
        if (comma)
            *comma = '\0';
        str = comma ? comma + 1 : nullptr;
        pr_debug("blacklisting initcall %s\n", str_entry);
        auto* entry = static_cast<blacklist_entry*>(memblock_alloc(sizeof(blacklist_entry), 32));
        if (!entry)
            panic("%s: Failed to allocate %zu bytes\n", "initcall_blacklist", sizeof(blacklist_entry));
        size_t len = strlen(str_entry) + 1;
        entry->buf = static_cast<char*>(memblock_alloc(len, 1));
        if (!entry->buf)
            panic("%s: Failed to allocate %zu bytes\n", "initcall_blacklist", len);
        memcpy(entry->buf, str_entry, len);
        list_add(&entry->next, &blacklisted_initcalls);
    } while (str);
    return 1;
}

// Compares by symbol name, since the option gives text and the caller an address. The match is
// exact, so the symbol is printed without an offset. With an empty list the lookup is skipped
// altogether.
bool initcall_blacklisted(initcall_t fn)
{
    if (list_empty(&blacklisted_initcalls))
        return false;
    char fn_name[KSYM_SYMBOL_LEN];
    sprint_symbol_no_offset(fn_name, reinterpret_cast<unsigned long>(fn));
    // A module suffix follows the name after a blank.
    if (char* blank = strchr(fn_name, ' '))
        *blank = '\0';
    blacklist_entry* entry;
    list_for_each_entry(entry, &blacklisted_initcalls, next) {
        if (!strcmp(fn_name, entry->buf)) {
            pr_debug("initcall %s blacklisted\n", fn_name);
            return true;
        }
    }
    return false;
}

int do_one_initcall(initcall_t fn)
{
    // Taken before the call so that an imbalance can be measured and undone afterwards. A
    // blacklisted function gives -1 without having run.
    int count = preempt_count();
    if (initcall_blacklisted(fn))
        return -1;

    s64 calltime = 0;
    if (initcall_debug) {
        printk(KERN_DEBUG "calling  %pS @ %i\n", reinterpret_cast<void*>(fn), current->pid);
        calltime = ktime_get();
    }
    int ret = fn();
    if (initcall_debug) {
        // Nanoseconds to microseconds: 2500000 gives 2500.
        s64 duration = div64_s64(ktime_get() - calltime, 1000);
        printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", reinterpret_cast<void*>(fn), ret,
               static_cast<long long>(duration));
    }

    // Both texts fit together: 21 and 20 characters and the terminator take 42 of the 64 bytes.
    char msgbuf[64];
    msgbuf[0] = '\0';
    if (preempt_count() != count) {
        strscpy(msgbuf, "preemption imbalance ", sizeof msgbuf);
        // Putting the old count back keeps one function's imbalance from reaching those that run
        // after it.
        current_thread_info()->preempt_count = count;
    }
    // There is no sample from before the call, so callers must enter with interrupts on; otherwise
    // fn is blamed for the caller's state.
    if (irqs_disabled()) {
        size_t used = strlen(msgbuf);
        strscpy(msgbuf + used, "disabled interrupts ", sizeof msgbuf - used);
        local_irq_enable();
    }
    // An empty text makes the condition zero, so a well-behaved function causes no warning.
    WARN(msgbuf[0], "initcall %pS returned with %s\n", reinterpret_cast<void*>(fn), msgbuf);

    add_device_randomness(nullptr, 0);
    return ret;
}

__init void do_pre_smp_initcalls()
{
    // Results are dropped here and in do_initcalls: a failing or blacklisted function does not
    // stop the rest.
    for (initcall_t* fn = __start_orvek_initcall_early; fn < __stop_orvek_initcall_early; fn++)
        do_one_initcall(*fn);
}

__init void do_initcalls()
{
    // The extra byte holds the terminator, and is enough for the empty string used when no command
    // line was kept.
    size_t len = kept_command_line_len + 1;
    auto* command_line = static_cast<char*>(kzalloc(len, GFP_KERNEL));
    if (!command_line)
        panic("%s: Failed to allocate %zu bytes\n", "do_initcalls", len);

    for (int level = 0; level < INITCALL_LEVELS; level++) {
        // Each built-in parameter takes effect just before its level runs.
        strcpy(command_line, kept_command_line ? kept_command_line : "");
        // The lowest and highest level are the same, so a pass handles the parameters of this
        // level alone. Parsing may alter the text, hence the fresh copy for each level.
        parse_args(initcall_level_names[level], command_line, __start___param, kernel_param_count(),
                   s16(level), s16(level), nullptr, ignore_unknown_bootoption);
        for (initcall_t* fn = initcall_levels[level].start; fn < initcall_levels[level].stop; fn++)
            do_one_initcall(*fn);
        if (level == INITCALL_FS) {
            for (initcall_t* fn = __start_orvek_initcall5s; fn < __stop_orvek_initcall5s; fn++)
                do_one_initcall(*fn);
            for (initcall_t* fn = __start_orvek_initcall_rootfs; fn < __stop_orvek_initcall_rootfs; fn++)
                do_one_initcall(*fn);
        }
    }
    kfree(command_line);
}

}  // namespace orvek
