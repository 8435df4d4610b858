// The boot option "platform_selftest" checks the interrupt, time and idle
// layers and the copy routines on the running board once every init function
// has run: the console UART's transmitter-empty interrupt reaches its handler
// through the MPIC exactly once; while no tick layer owns the decrementer, the
// decrementer fires at HZ against one second of timebase, and wakes the core
// from doze and from nap; the page and device-memory copies and the high
// multiply give their results; the processor information text is shown; the
// console UART and the legacy serial ports are platform devices, the UART
// named from its translated address with its registers and its interrupt;
// and the random generator's boot seeding reaches the board's seed hook.
#include <orvek/arch/io.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/processor.h>
#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/irq_entry.h>
#include <orvek/irq.h>
#include <orvek/irqflags.h>
#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/mount.h>
#include <orvek/of.h>
#include <orvek/of_irq.h>
#include <orvek/of_address.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/serial_8250.h>
#include <orvek/string.h>

namespace orvek {

ORVEK_C_BEGIN
extern int powersave_nap;
ORVEK_C_END

namespace {

constinit bool selftest_wanted;
constinit volatile unsigned uart_interrupts;
constinit volatile unsigned decrementer_ticks;
constinit u64 next_tick_tb;

irqreturn_t selftest_uart_interrupt(int, void* dev)
{
    auto* uart = static_cast<volatile u8*>(dev);
    (void)in_8(uart + UART_IIR);
    out_8(uart + UART_IER, 0);  // the cause goes away
    uart_interrupts = uart_interrupts + 1;
    return IRQ_RET_HANDLED;
}

__init void selftest_uart()
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "ns16550");
    unsigned int virq = np ? irq_of_parse_and_map(np, 0) : 0;
    auto* uart = np ? static_cast<volatile u8*>(of_iomap(np, 0)) : nullptr;
    if (!virq || !uart) {
        pr_err("platform_selftest: no UART interrupt to raise\n");
        return;
    }
    if (request_irq(virq, selftest_uart_interrupt, 0, "platform_selftest", const_cast<u8*>(uart))) {
        pr_err("platform_selftest: cannot request the UART interrupt\n");
        return;
    }
    const unsigned spurious = irq_stat.spurious_count;
    unsigned long flags = local_irq_save();
    out_8(uart + UART_IER, UART_IER_THRI);  // the transmitter is empty: raised at once
    local_irq_restore(flags);
    udelay(1000);
    free_irq(virq, const_cast<u8*>(uart));
    pr_info("platform_selftest: UART interrupt handled %u time(s), %u spurious\n", uart_interrupts,
            irq_stat.spurious_count - spurious);
}

void selftest_tick(clockevent_device* evt)
{
    decrementer_ticks = decrementer_ticks + 1;
    next_tick_tb += tb_ticks_per_jiffy;
    evt->set_next_event(static_cast<unsigned long>(next_tick_tb - get_tb()), evt);
}

// Busy-waits one second of timebase, and half a tick so that the last tick
// is in, with interrupts on.
__init void selftest_wait_a_second()
{
    const u64 end = get_tb() + tb_ticks_per_sec + tb_ticks_per_jiffy / 2;
    while (get_tb() < end)
        ;
}

__init void selftest_decrementer()
{
    clockevent_device* evt = &decrementers;
    unsigned ticks;
    if (evt->event_handler) {
        // The tick owns the decrementer: count its jiffies, from a jiffy
        // edge, so that jiffies running a tick ahead of the clock when the
        // count starts (after the switch to high resolution) is not taken
        // for a lost tick.
        const unsigned long before = READ_ONCE(jiffies);
        while (READ_ONCE(jiffies) == before)
            ;
        const unsigned long start = READ_ONCE(jiffies);
        selftest_wait_a_second();
        ticks = unsigned(READ_ONCE(jiffies) - start);
    } else {
        unsigned long flags = local_irq_save();
        next_tick_tb = get_tb() + tb_ticks_per_jiffy;
        evt->event_handler = selftest_tick;
        evt->set_next_event(tb_ticks_per_jiffy, evt);
        local_irq_restore(flags);
        selftest_wait_a_second();
        flags = local_irq_save();
        evt->event_handler = nullptr;
        decrementer_shutdown(evt);
        local_irq_restore(flags);
        ticks = decrementer_ticks;
    }
    pr_info("platform_selftest: %u decrementer ticks in %lu timebase ticks (HZ %u)\n", ticks, tb_ticks_per_sec, HZ);
}

// The handler that was installed while the idle check counts wake-ups.
using selftest_handler_t = void (*)(clockevent_device*);
constinit selftest_handler_t selftest_saved_handler = nullptr;

void selftest_wake(clockevent_device* evt)
{
    decrementer_ticks = decrementer_ticks + 1;
    if (selftest_saved_handler)
        selftest_saved_handler(evt);
}

// Idles with the decrementer armed: the core stops until it fires, and the
// idle call returns with interrupts off. A tick that owns the decrementer
// keeps it, its events counted on the way.
__init void selftest_idle(int nap)
{
    clockevent_device* evt = &decrementers;
    powersave_nap = nap;
    decrementer_ticks = 0;
    local_irq_disable();
    selftest_saved_handler = evt->event_handler;
    evt->event_handler = selftest_wake;
    if (!selftest_saved_handler)
        evt->set_next_event(tb_ticks_per_jiffy, evt);
    const u64 before = get_tb();
    arch_cpu_idle();
    const bool off = irqs_disabled();
    const u64 slept = get_tb() - before;
    const unsigned wakes = decrementer_ticks;
    evt->event_handler = selftest_saved_handler;
    if (!selftest_saved_handler)
        decrementer_shutdown(evt);
    local_irq_enable();
    powersave_nap = 0;
    pr_info("platform_selftest: %s woke on the decrementer %u time(s), interrupts %s, %s\n", nap ? "nap" : "doze",
            wakes, off ? "off" : "on", slept >= 10 * tb_ticks_per_usec ? "after sleeping" : "without sleeping");
}

__init void selftest_copies()
{
    alignas(4096) static u8 from[4096], to[4096];
    for (unsigned i = 0; i < sizeof from; ++i)
        from[i] = u8(i * 7 + 3);
    copy_page(to, from);
    bool page_ok = !memcmp(to, from, sizeof to);

    u8 dst[16] = {};
    _memcpy_fromio(dst + 1, from + 3, 13);
    bool from_ok = !memcmp(dst + 1, from + 3, 13) && !dst[0] && !dst[14];
    memset(to, 0, 32);
    _memcpy_toio(to + 2, from + 5, 11);
    bool to_ok = !memcmp(to + 2, from + 5, 11) && !to[1] && !to[13];
    memset(to, 0, 32);
    _memset_io(to + 1, 0xa5, 9);
    bool set_ok = to[0] == 0 && to[1] == 0xa5 && to[9] == 0xa5 && to[10] == 0;
    u16 words[3] = {};
    const u16 port = 0x1234;
    _insw_ns(&port, words, 3);
    _insw_ns(&port, words, 0);
    bool ins_ok = words[0] == 0x1234 && words[2] == 0x1234;
    bool mul_ok = mulhdu(~0ull, ~0ull) == ~0ull - 1 && mulhdu(0x100000000ull, 0x100000000ull) == 1;
    pr_info("platform_selftest: copy_page %s, fromio %s, toio %s, memset_io %s, insw %s, mulhdu %s\n",
            page_ok ? "ok" : "BAD", from_ok ? "ok" : "BAD", to_ok ? "ok" : "BAD", set_ok ? "ok" : "BAD",
            ins_ok ? "ok" : "BAD", mul_ok ? "ok" : "BAD");
}

// Reads the processor information as a process reads /proc/cpuinfo: through
// a mount of "proc" of its own (no process has mounted one yet) and reads
// until the end. The text's length or a negative error.
__init long read_cpuinfo(char* text, size_t size)
{
    fs_type* type = get_fs_type("proc");
    if (!type)
        return -ENODEV;
    vfsmount* mnt = vfs_kern_mount(type, 0, "proc", nullptr);
    put_filesystem(type);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);
    path root = {mnt, mnt->mnt_root};
    file* f = file_open_root(&root, "cpuinfo", O_RDONLY, 0);
    long len = 0;
    if (IS_ERR(f)) {
        len = PTR_ERR(f);
    } else {
        loff_t pos = 0;
        while (size_t(len) < size - 1) {
            ssize_t n = kernel_read(f, text + len, size - 1 - size_t(len), &pos);
            if (n <= 0) {
                if (n < 0)
                    len = n;
                break;
            }
            len += n;
        }
        fput(f);
    }
    mntput(mnt);
    if (len >= 0)
        text[len] = '\0';
    return len;
}

// Prints the processor information text line by line.
__init void selftest_cpuinfo()
{
    static char text[1024];
    long n = read_cpuinfo(text, sizeof text);
    if (n < 0) {
        pr_err("platform_selftest: cpuinfo error %ld\n", n);
        return;
    }
    for (char* line = text; *line;) {
        char* nl = strchr(line, '\n');
        if (nl)
            *nl = '\0';
        pr_info("cpuinfo: %s\n", line);
        if (!nl)
            break;
        line = nl + 1;
    }
}

platform_device* find_platform_device(const char* name)
{
    device* dev = bus_find_device(&platform_bus_type, nullptr, name, device_match_name);
    return dev ? to_platform_device(dev) : nullptr;
}

__init void selftest_platform_devices()
{
    platform_device* uart = find_platform_device("e0004500.serial");
    if (!uart) {
        pr_err("platform_selftest: no e0004500.serial\n");
    } else {
        resource* r = platform_get_resource(uart, IORESOURCE_MEM, 0);
        if (!r)
            pr_err("platform_selftest: no memory resource of e0004500.serial\n");
        else
            pr_info("platform_selftest: e0004500.serial memory %08lx-%08lx, %u resource(s)\n",
                    static_cast<unsigned long>(r->start), static_cast<unsigned long>(r->end), uart->num_resources);
        int irq = platform_get_irq(uart, 0);
        irq_data* d = irq > 0 ? irq_get_irq_data(unsigned(irq)) : nullptr;
        if (!d)
            pr_err("platform_selftest: no interrupt of e0004500.serial (%d)\n", irq);
        else
            pr_info("platform_selftest: e0004500.serial interrupt is source %lu\n", d->hwirq);
        put_device(&uart->dev);
    }
    platform_device* legacy = find_platform_device("serial8250.0");
    if (!legacy) {
        pr_err("platform_selftest: no serial8250.0\n");
    } else {
        pr_info("platform_selftest: serial8250.0 carries the legacy ports\n");
        put_device(&legacy->dev);
    }
}

constinit unsigned seed_hook_calls;

// A seed hook with nothing to give: counted, and the generator falls back on
// its other sources, so nothing is credited.
bool selftest_seed_hook(unsigned long*)
{
    seed_hook_calls = seed_hook_calls + 1;
    return false;
}

// Boot seeding asks the board's hook once for each of its sixteen words (and
// a reseed, which it runs when the generator is ready, once for each of the
// eight words of the extraction).
__init void selftest_random_seed()
{
    bool (*saved)(unsigned long*) = ppc_md.get_random_seed;
    ppc_md.get_random_seed = selftest_seed_hook;
    seed_hook_calls = 0;
    unsigned want = rng_is_initialized() ? 16 + 8 : 16;
    random_init_early(nullptr);
    ppc_md.get_random_seed = saved;
    pr_info("platform_selftest: seed hook %s: %u call(s), %u expected\n", seed_hook_calls == want ? "reached" : "missed",
            seed_hook_calls, want);
}

__init int platform_selftest_option(char*)
{
    selftest_wanted = true;
    return 1;
}

__init int platform_selftest()
{
    if (!selftest_wanted)
        return 0;
    selftest_uart();
    selftest_decrementer();
    selftest_idle(0);
    selftest_idle(1);
    selftest_copies();
    selftest_cpuinfo();
    selftest_platform_devices();
    selftest_random_seed();
    return 0;
}

}  // namespace

__setup("platform_selftest", platform_selftest_option);
late_initcall(platform_selftest);

}  // namespace orvek
