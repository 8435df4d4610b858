// The MPIC global timers: groups of four down-counters found in the device
// tree, handed to drivers by period, with neighbouring timers of a Freescale
// group chained for periods beyond one timer's 31 bits.
#include <orvek/arch/mpic_timer.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>
#include <orvek/of.h>
#include <orvek/of_irq.h>
#include <orvek/of_address.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

// Hands out hardware timers and runs them for their users. At start-up timer_group_init maps a
// group's registers and interrupts and appends it to mpic_timer_groups, which requests search in
// order. A request turns seconds into ticks, claims a timer or a chained pair by clearing bits in
// the group's idle mask, loads it and attaches the handler; mpic_start_timer then sets it going,
// and mpic_free_timer undoes the claim. Handles are elements of the group's own array, so the
// group is found from the handle's number.
ORVEK_C_BEGIN
list_head mpic_timer_groups = LIST_HEAD_INIT(mpic_timer_groups);
ORVEK_C_END

namespace {

// Per-timer registers, 0x40 apart.
constexpr u32 TIMER_STRIDE = 0x40;
constexpr u32 TIMER_CURRENT_COUNT = 0x00;
constexpr u32 TIMER_BASE_COUNT = 0x10;
// Stops the timer when set in the base count, which leaves 31 bits for the count itself.
constexpr u32 TIMER_COUNT_INHIBIT = 0x80000000;
constexpr u32 TIMER_COUNT_MASK = 0x7fffffff;
constexpr u64 MAX_TICKS = 0x7fffffff;
// The upper timer of a pair counts up to 0x7fffffff units of 0xffffffff ticks, the split made in
// get_cascade_timer.
constexpr u64 MAX_TICKS_CASCADE = 0x7fffffffull * 0xffffffffull;
// Group control: input clock divided by 64, and the roll-over enables that
// sit 24 bits above the cascade enables.
constexpr u32 TCR_CLOCK_RATIO_64 = 0x300;
constexpr unsigned ROLLOVER_SHIFT = 24;
constexpr unsigned CLOCK_DIVIDER = 64;

// Timer n is bit 3 - n of the idle mask, so 0xc means timers 0 and 1, 0x6 timers 1 and 2, and 0x3
// timers 2 and 3. timer_num is the upper timer of the pair and holds the high part of the count.
constexpr cascade_priv cascade_pairs[] = {
    {.tcr_value = 0x1, .cascade_map = 0xc, .timer_num = 1},
    {.tcr_value = 0x2, .cascade_map = 0x6, .timer_num = 2},
    {.tcr_value = 0x4, .cascade_map = 0x3, .timer_num = 3},
};

u32 timer_read(const mpic_timer_group* g, unsigned int num, u32 reg)
{
    return in_be32(reinterpret_cast<const volatile u32*>(static_cast<const u8*>(g->regs) + num * TIMER_STRIDE + reg));
}

void timer_write(mpic_timer_group* g, unsigned int num, u32 reg, u32 v)
{
    out_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(g->regs) + num * TIMER_STRIDE + reg), v);
}

u32 control_read(const mpic_timer_group* g) { return in_be32(static_cast<const volatile u32*>(g->control_reg)); }
void control_write(mpic_timer_group* g, u32 v) { out_be32(static_cast<volatile u32*>(g->control_reg), v); }

// Steps back to the first array element and from there to the group, so num must equal the
// handle's index. timer_group_init sets it for all four timers, available or not.
mpic_timer_group* group_of(mpic_timer_handle* h)
{
    return container_of(h - h->num, mpic_timer_group, timers[0]);
}

// Joins the cascade enable with its roll-over enable: 0x2 gives 0x2000002.
u32 cascade_bits(const cascade_priv* c) { return c->tcr_value | (c->tcr_value << ROLLOVER_SHIFT); }

// Loads a stopped timer with its period.
void timer_load(mpic_timer_group* g, unsigned int num, u32 base)
{
    timer_write(g, num, TIMER_CURRENT_COUNT, 0);
    timer_write(g, num, TIMER_BASE_COUNT, base);
}

mpic_timer_handle* get_cascade_timer(mpic_timer_group* g, u64 ticks)
{
    if (ticks > MAX_TICKS_CASCADE)
        return nullptr;
    for (const cascade_priv& c : cascade_pairs) {
        unsigned long flags = local_irq_save();
        // One busy timer rules the pair out. The test and the clearing below share one stretch
        // with interrupts off, so a request from an interrupt cannot claim the same timers.
        if ((g->idle & c.cascade_map) != c.cascade_map) {
            local_irq_restore(flags);
            continue;
        }
        g->idle &= ~c.cascade_map;
        mpic_timer_handle* h = &g->timers[c.timer_num];
        h->cascade = &c;
        local_irq_restore(flags);

        control_write(g, control_read(g) | cascade_bits(&c));
        u32 low;
        // Splits the count in units of 0xffffffff: 10000000000 ticks give high 2 and low
        // 1410065410. mpic_get_remain_time multiplies by the same factor, so the two must change
        // together.
        u64 high = div_u64_rem(ticks, 0xffffffff, &low);
        timer_load(g, c.timer_num, u32(high) | TIMER_COUNT_INHIBIT);
        timer_load(g, c.timer_num - 1, low);
        return h;
    }
    return nullptr;
}

mpic_timer_handle* get_single_timer(mpic_timer_group* g, u64 ticks)
{
    // Bit 0 is timer 3, so the search hands out the last timer first.
    for (unsigned int i = 0; i < 4; ++i) {
        unsigned long flags = local_irq_save();
        if (!(g->idle & (1u << i))) {
            local_irq_restore(flags);
            continue;
        }
        g->idle &= ~(1u << i);
        local_irq_restore(flags);
        mpic_timer_handle* h = &g->timers[3 - i];
        h->cascade = nullptr;
        // The caller sends only counts up to MAX_TICKS here, so the cast loses nothing and the
        // inhibit bit is free to keep the timer stopped.
        timer_load(g, h->num, u32(ticks) | TIMER_COUNT_INHIBIT);
        return h;
    }
    return nullptr;
}

// Puts a stopped timer (or pair) back into the idle mask.
void release_timer(mpic_timer_handle* h)
{
    mpic_timer_group* g = group_of(h);
    unsigned long flags = local_irq_save();
    if (h->cascade) {
        // Chaining is switched off before the bits go back, so a later single request does not get
        // a timer still tied to its neighbour.
        control_write(g, control_read(g) & ~cascade_bits(h->cascade));
        g->idle |= h->cascade->cascade_map;
        h->cascade = nullptr;
    } else {
        g->idle |= 1u << (3 - h->num);
    }
    local_irq_restore(flags);
}

__init u32 timer_group_get_freq(device_node* np, const mpic_timer_group* g)
{
    u32 freq = 0;
    if (g->flags & MPIC_TIMER_GROUP_FSL) {
        device_node* dn = of_find_compatible_node(nullptr, nullptr, "fsl,mpic");
        if (dn)
            of_property_read_u32(dn, "clock-frequency", &freq);
    }
    if (!freq) {
        pr_err("%pOF: cannot get timer frequency.\n", np);
        return 0;
    }
    // Must agree with the clock ratio that timer_group_init sets in the control register: a
    // 400000000 Hz input counts at 6250000 Hz.
    return (g->flags & MPIC_TIMER_GROUP_FSL) ? freq / CLOCK_DIVIDER : freq;
}

__init void timer_group_unmap_irqs(mpic_timer_group* g)
{
    for (mpic_timer_handle& h : g->timers) {
        // An irq of 0 marks a timer without a mapping, so this also works on a group whose set-up
        // stopped half-way.
        if (h.irq)
            irq_dispose_mapping(h.irq);
        h.irq = 0;
    }
}

// Maps the interrupt of every available timer; 0 or -EINVAL.
__init int timer_group_get_irqs(device_node* np, mpic_timer_group* g)
{
    static const u32 all_timers[2] = {0, 4};
    u32 ranges[8];
    int len;
    const void* prop = of_get_property(np, "fsl,available-ranges", &len);
    const u32* p = all_timers;
    int count = 1;
    if (prop) {
        // Each range is two cells, first timer and count, so the length is a multiple of 8 bytes;
        // ranges holds four of them.
        if (len % 8 || len <= 0 || len > int(sizeof ranges)) {
            pr_err("%pOF: malformed available-ranges property.\n", np);
            return -EINVAL;
        }
        count = len / 8;
        of_property_read_variable_u32_array(np, "fsl,available-ranges", ranges, size_t(count * 2),
                                            size_t(count * 2));
        p = ranges;
    }
    int irq_index = 0;
    for (int r = 0; r < count; ++r) {
        for (u32 n = p[2 * r]; n < p[2 * r] + p[2 * r + 1]; ++n) {
            if (n > 3) {
                pr_err("%pOF: malformed available-ranges property.\n", np);
                return -EINVAL;
            }
            // The index counts available timers, not n: with the single range {2, 2}, timers 2 and
            // 3 use interrupts 0 and 1 of the node.
            unsigned int irq = irq_of_parse_and_map(np, irq_index++);
            if (!irq) {
                pr_err("%pOF: irq parse and map failed.\n", np);
                return -EINVAL;
            }
            // Set only once the interrupt is mapped, so a timer outside the ranges is never handed
            // out.
            g->idle |= 1u << (3 - n);
            g->timers[n].num = n;
            g->timers[n].irq = irq;
        }
    }
    return 0;
}

__init void timer_group_init(device_node* np)
{
    // Zeroed memory matters at the out label, where null pointers and zero irqs show what has not
    // been set up.
    auto* g = static_cast<mpic_timer_group*>(kzalloc(sizeof(mpic_timer_group), GFP_KERNEL));
    if (!g) {
        pr_err("%pOF: cannot allocate memory for group.\n", np);
        return;
    }
    for (unsigned int n = 0; n < 4; ++n)
        g->timers[n].num = n;
    if (of_device_is_compatible(np, "fsl,mpic-global-timer"))
        g->flags |= MPIC_TIMER_GROUP_FSL;

    g->regs = of_iomap(np, 0);
    if (!g->regs) {
        pr_err("%pOF: cannot ioremap timer register address.\n", np);
        goto out;
    }
    if (g->flags & MPIC_TIMER_GROUP_FSL) {
        g->control_reg = of_iomap(np, 1);
        if (!g->control_reg) {
            pr_err("%pOF: cannot ioremap tcr address.\n", np);
            goto out;
        }
    }
    g->timer_freq = timer_group_get_freq(np, g);
    if (!g->timer_freq)
        goto out;
    if (timer_group_get_irqs(np, g)) {
        pr_err("%pOF: cannot get timer irqs.\n", np);
        goto out;
    }
    if (g->flags & MPIC_TIMER_GROUP_FSL)
        control_write(g, control_read(g) | TCR_CLOCK_RATIO_64);
    // The group is listed only when complete, so requests can count on a nonzero timer_freq.
    list_add_tail(&g->node, &mpic_timer_groups);
    return;

out:
    timer_group_unmap_irqs(g);
    if (g->control_reg)
        iounmap(g->control_reg);
    if (g->regs)
        iounmap(g->regs);
    kfree(g);
}

}  // namespace

// Returns null for a negative period, for one no group can serve, or when the handler cannot be
// attached. The timer still has to be started with mpic_start_timer.
mpic_timer_handle* mpic_request_timer(irq_handler_t fn, void* dev, time64_t time)
{
    if (list_empty(&mpic_timer_groups) || time < 0)
        return nullptr;
    mpic_timer_handle* h = nullptr;
    mpic_timer_group* g;
    list_for_each_entry(g, &mpic_timer_groups, node) {
        // Keeps the product below within 64 bits. Too long a period ends the search here instead
        // of moving on to the next group.
        if (u64(time) > ~0ull / g->timer_freq)
            return nullptr;
        const u64 ticks = u64(time) * g->timer_freq;
        // At 6250000 Hz, 343 seconds are 2143750000 ticks and fit one timer, while 344 are
        // 2150000000 and call for a pair. Pairs need the control register, which only Freescale
        // groups have mapped.
        if (ticks > MAX_TICKS) {
            if (!(g->flags & MPIC_TIMER_GROUP_FSL))
                return nullptr;
            h = get_cascade_timer(g, ticks);
        } else {
            h = get_single_timer(g, ticks);
        }
        if (h)
            break;
    }
    if (!h)
        return nullptr;
    if (request_irq(h->irq, fn, IRQ_TYPE_LEVEL_LOW, "global-timer", dev)) {
        // Stopping comes before the release, which clears the cascade pointer that mpic_stop_timer
        // needs to reach the lower timer.
        mpic_stop_timer(h);
        release_timer(h);
        return nullptr;
    }
    h->dev = dev;
    return h;
}

// Clears the inhibit bit and keeps the loaded count; for a pair it touches the upper timer alone.
void mpic_start_timer(mpic_timer_handle* h)
{
    mpic_timer_group* g = group_of(h);
    timer_write(g, h->num, TIMER_BASE_COUNT, timer_read(g, h->num, TIMER_BASE_COUNT) & ~TIMER_COUNT_INHIBIT);
}

void mpic_stop_timer(mpic_timer_handle* h)
{
    mpic_timer_group* g = group_of(h);
    timer_write(g, h->num, TIMER_BASE_COUNT, timer_read(g, h->num, TIMER_BASE_COUNT) | TIMER_COUNT_INHIBIT);
    timer_write(g, h->num, TIMER_CURRENT_COUNT, 0);
    if (h->cascade) {
        const unsigned int low = h->num - 1;
        timer_write(g, low, TIMER_BASE_COUNT, timer_read(g, low, TIMER_BASE_COUNT) | TIMER_COUNT_INHIBIT);
        timer_write(g, low, TIMER_CURRENT_COUNT, 0);
    }
}

void mpic_get_remain_time(mpic_timer_handle* h, time64_t* time)
{
    mpic_timer_group* g = group_of(h);
    u64 ticks = timer_read(g, h->num, TIMER_CURRENT_COUNT) & TIMER_COUNT_MASK;
    // Reverses the split of get_cascade_timer: high 2 and low 1410065410 give 10000000000 ticks
    // again.
    if (h->cascade)
        ticks = ticks * 0xffffffffull + timer_read(g, h->num - 1, TIMER_CURRENT_COUNT);
    // The remainder is dropped, so the time is rounded down to whole seconds.
    u32 rem;
    *time = time64_t(div_u64_rem(ticks, g->timer_freq, &rem));
}

// The handler is detached before the timer becomes idle, so a new owner cannot get it while the
// old handler is still attached.
void mpic_free_timer(mpic_timer_handle* h)
{
    mpic_stop_timer(h);
    free_irq(h->irq, h->dev);
    release_timer(h);
}

void mpic_timer_resume()
{
    mpic_timer_group* g;
    list_for_each_entry(g, &mpic_timer_groups, node) {
        // Groups without this flag have no control register mapped.
        if (g->flags & MPIC_TIMER_GROUP_FSL)
            control_write(g, control_read(g) | TCR_CLOCK_RATIO_64);
    }
}

// The system-core record of the global timers: resume rewrites the clock
// ratio the control registers lose over a suspend.
constinit syscore_ops mpic_timer_syscore_ops = {
    .resume = mpic_timer_resume,
};

__init int mpic_timer_init()
{
    device_node* np = nullptr;
    while ((np = of_find_compatible_node(np, nullptr, "fsl,mpic-global-timer")))
        timer_group_init(np);
    register_syscore_ops(&mpic_timer_syscore_ops);
    // A group that failed its set-up is simply missing from the list; only an empty list counts as
    // an error.
    return list_empty(&mpic_timer_groups) ? -ENODEV : 0;
}

subsys_initcall(mpic_timer_init);

}  // namespace orvek
