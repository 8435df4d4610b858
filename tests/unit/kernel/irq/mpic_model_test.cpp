// The interrupt core behind the SoC's interrupt controller model: a minimal
// fast-EOI chip over the model's registers, the board's get-irq step, and
// irq_work raised from an interrupt handler.
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/irq_work.h>

#include "irq_support.h"

namespace {

// Runs the interrupt core against a register-level controller model instead of the logging test
// controller. Set-up maps the model's registers, programs 64 masked sources, creates a domain over
// them and installs the board's get-irq hook, then leaves interrupts off. A case raises a source
// with host_mpic_set_line and opens a short window with local_irq_enable and local_irq_disable; in
// it the hook reads the vector, the core runs the fast-EOI flow and the chip callbacks write the
// registers. The cases then compare handler calls, EOI counts and mask bits.
constexpr orvek::phys_addr_t BASE = 0xf2000000;
constexpr unsigned SPURIOUS = 0xff;
constexpr orvek::u32 VP_MASK = 0x80000000;
constexpr orvek::u32 VP_SENSE_LEVEL = 0x00400000;

class MpicModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        irq_test::boot_irq_core();
        // The chip callbacks, the hook and the device handlers are plain functions without a
        // fixture argument, so they reach the current one through this pointer.
        self = this;
        ASSERT_EQ(orvek::host_mpic_init(&mpic, BASE), 0);
        sources = static_cast<orvek::u32*>(orvek::ioremap(BASE + 0x10000, 256 * 0x20));
        cpu = static_cast<orvek::u32*>(orvek::ioremap(BASE + 0x20000, 0x1000));
        auto* global = static_cast<orvek::u32*>(orvek::ioremap(BASE + 0x1000, 0x1000));
        // Register offsets are in bytes but the pointer steps in 32-bit words, hence the division:
        // 0x20 / 4 is index 8.
        orvek::out_be32(global + 0x20 / 4, 0x80000000);  // reset
        // The vector read when no interrupt is waiting; get_irq compares with the same constant.
        orvek::out_be32(global + 0xe0 / 4, SPURIOUS);
        orvek::iounmap(global);
        for (unsigned s = 0; s < 64; ++s) {
            // As the vector equals the source number, get_irq can look it up as the hwirq
            // directly. Sources start masked and open when a line is requested.
            orvek::out_be32(vp(s), VP_MASK | (8 << 16) | s);  // vector = source number
            orvek::out_be32(vp(s) + 4, 1);                   // CPU 0
        }
        orvek::out_be32(cpu + 0x80 / 4, 0);  // task priority 0
        domain = orvek::irq_domain_create_linear(nullptr, 64, &ops, nullptr);
        ASSERT_NE(domain, nullptr);
        orvek::host_irq = {.get_irq = get_irq, .handle_irq = nullptr};
        // Interrupts stay off between the windows a case opens, so raising a line has no effect
        // until then.
        flags = orvek::local_irq_save();
    }
    void TearDown() override
    {
        // The hook is still installed here, so an interrupt taken as interrupts come back is still
        // translated through the domain.
        orvek::local_irq_restore(flags);
        orvek::host_irq = {};
        for (unsigned h = 0; h < 64; ++h)
            if (unsigned virq = orvek::irq_find_mapping(domain, h))
                orvek::irq_dispose_mapping(virq);
        orvek::irq_domain_remove(domain);
        irq_test::run_rcu_callbacks();
        orvek::iounmap(sources);
        // The mappings of the registers go before the model behind them is unregistered.
        orvek::iounmap(cpu);
        orvek::host_mmio_unregister(BASE);
    }

    // Each source takes 0x20 bytes, or 8 words: source 40 starts at byte 0x500, word 320.
    orvek::u32* vp(unsigned s) { return sources + s * 0x20 / 4; }
    static orvek::u32* vp_of(orvek::irq_data* d) { return self->vp(unsigned(d->hwirq)); }

    // Read, change and write back, so that the vector and the other bits of the register survive
    // masking.
    static void mask(orvek::irq_data* d) { orvek::out_be32(vp_of(d), orvek::in_be32(vp_of(d)) | VP_MASK); }
    static void unmask(orvek::irq_data* d) { orvek::out_be32(vp_of(d), orvek::in_be32(vp_of(d)) & ~VP_MASK); }
    static void eoi(orvek::irq_data*)
    {
        ++self->eois;
        orvek::out_be32(self->cpu + 0xb0 / 4, 0);
    }
    static int set_type(orvek::irq_data* d, unsigned type)
    {
        // The sense bit is cleared first, so that changing a line from level to edge does not
        // leave it set.
        orvek::u32 v = orvek::in_be32(vp_of(d)) & ~VP_SENSE_LEVEL;
        orvek::out_be32(vp_of(d), (type & orvek::IRQ_TYPE_LEVEL_MASK) ? v | VP_SENSE_LEVEL : v);
        return 0;
    }
    static constexpr orvek::irq_chip chip = {
        .name = "mpic-model",
        .startup = nullptr,
        .mask = mask,
        .unmask = unmask,
        .eoi = eoi,
        .set_type = set_type,
    };
    // The same chip, ending one-shot lines from their threads.
    static const orvek::irq_chip threaded_eoi_chip;
    static int map(orvek::irq_domain*, unsigned virq, unsigned long)
    {
        orvek::irq_set_chip_and_handler(virq, &chip, orvek::handle_fasteoi_irq);
        return 0;
    }
    static constexpr orvek::irq_domain_ops ops = {.map = map, .xlate = orvek::irq_domain_xlate_twocell};

    // The board's get-irq hook: acknowledge at the controller and translate.
    static unsigned get_irq()
    {
        unsigned v = orvek::in_be32(self->cpu + 0xa0 / 4) & 0x7ff;
        // 0 tells the caller there is no interrupt. A vector without a mapping gives 0 as well,
        // since that is what irq_find_mapping returns.
        return v == SPURIOUS ? 0 : orvek::irq_find_mapping(self->domain, v);
    }

    unsigned map_line(unsigned s, unsigned type)
    {
        unsigned virq = orvek::irq_create_mapping(domain, s);
        EXPECT_NE(virq, 0u);
        EXPECT_EQ(orvek::irq_set_irq_type(virq, type), 0);
        return virq;
    }

public:
    static inline MpicModel* self;
    orvek::host_mpic mpic;
    orvek::u32 *sources, *cpu;
    orvek::irq_domain* domain;
    unsigned long flags;
    int eois = 0;
};

// Copies a chip and changes only its name and flags, so both chips share the same register
// callbacks and differ in when the EOI is sent.
constexpr orvek::irq_chip eoi_threaded(orvek::irq_chip c)
{
    c.name = "mpic-model-threaded";
    c.flags = orvek::CHIP_EOI_THREADED;
    return c;
}
const orvek::irq_chip MpicModel::threaded_eoi_chip = eoi_threaded(MpicModel::chip);

int level_calls;
orvek::irqreturn_t level_device(int, void*)
{
    // The device needs three services before its cause goes away.
    if (++level_calls == 3)
        orvek::host_mpic_set_line(&MpicModel::self->mpic, 40, false);
    return orvek::IRQ_RET_HANDLED;
}

TEST_F(MpicModel, LevelCauseThatStaysAssertedIsDeliveredAgainAfterEoi)
{
    unsigned virq = map_line(40, orvek::IRQ_TYPE_LEVEL_HIGH);
    level_calls = 0;
    ASSERT_EQ(orvek::request_irq(virq, level_device, 0, "level-dev", nullptr), 0);
    orvek::host_mpic_set_line(&mpic, 40, true);
    EXPECT_EQ(level_calls, 0);  // interrupts are off
    orvek::local_irq_enable();
    orvek::local_irq_disable();
    // Calls 1 and 2 leave the line up, so the controller presents it again after each EOI; call 3
    // lowers it. All three fit in one window.
    EXPECT_EQ(level_calls, 3);
    EXPECT_EQ(eois, 3);
    EXPECT_EQ(orvek::kstat_irqs_usr(virq), 3u);
    EXPECT_FALSE(mpic.output);
    orvek::free_irq(virq, nullptr);
}

TEST_F(MpicModel, DisabledFastEoiLineIsMaskedWhenItFiresAndStillEnded)
{
    unsigned virq = map_line(41, orvek::IRQ_TYPE_LEVEL_HIGH);
    level_calls = 0;
    ASSERT_EQ(orvek::request_irq(virq, level_device, 0, "level-dev", nullptr), 0);
    // Disabling only marks the line; the mask bit is written when the interrupt next arrives and
    // the flow handler finds the line disabled.
    orvek::disable_irq_nosync(virq);
    orvek::host_mpic_set_line(&mpic, 41, true);
    orvek::local_irq_enable();
    orvek::local_irq_disable();
    EXPECT_EQ(level_calls, 0);
    EXPECT_EQ(eois, 1);  // the controller's in-service state is released
    EXPECT_TRUE(orvek::in_be32(vp(41)) & VP_MASK);
    // The missed interrupt is remembered here so that enabling the line could replay it.
    EXPECT_TRUE(orvek::irq_to_desc(virq)->istate & orvek::IRQS_PENDING);
    orvek::host_mpic_set_line(&mpic, 41, false);
    orvek::free_irq(virq, nullptr);
}

// A handler whose thread is still to run: the line's one-shot bit stays set
// (as waking a one-shot thread leaves it) until the test says the thread is
// done.
orvek::irqreturn_t oneshot_device(int irq, void*)
{
    // The cause goes away at once, so after this only the one-shot bit set below keeps the line
    // masked.
    orvek::host_mpic_set_line(&MpicModel::self->mpic, 43, false);
    orvek::irq_to_desc(unsigned(irq))->threads_oneshot |= 1;
    return orvek::IRQ_RET_HANDLED;
}

TEST_F(MpicModel, OneShotLineStaysMaskedUntilItsThreadFinishesAndGetsItsEoiAsTheChipWants)
{
    struct oneshot_case {
        const orvek::irq_chip* chip;
        // EOIs expected when the window closes: 1 if the flow handler sends it, 0 if the chip
        // leaves it to the thread.
        int eois_at_interrupt;
    } const cases[] = {{&chip, 1}, {&threaded_eoi_chip, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip->name);
        unsigned virq = map_line(43, orvek::IRQ_TYPE_LEVEL_HIGH);
        // Mapping installed the plain chip; it is replaced before the request, while the line is
        // still idle.
        orvek::irq_set_chip(virq, c.chip);
        ASSERT_EQ(orvek::request_irq(virq, oneshot_device, 0, "oneshot-dev", nullptr), 0);
        orvek::irq_desc* d = orvek::irq_to_desc(virq);
        d->istate |= orvek::IRQS_ONESHOT_LINE;  // as a one-shot threaded request sets it
        eois = 0;
        orvek::host_mpic_set_line(&mpic, 43, true);
        orvek::local_irq_enable();
        orvek::local_irq_disable();
        EXPECT_EQ(eois, c.eois_at_interrupt);
        EXPECT_TRUE(orvek::in_be32(vp(43)) & VP_MASK);
        // The thread finishes: its bit goes and the line opens again (with the
        // EOI first for a chip that defers it to the thread).
        d->threads_oneshot = 0;
        orvek::unmask_threaded_irq(d);
        // The total is 1 for both chips: 1 + 0 for the plain one, 0 + 1 for the threaded one.
        EXPECT_EQ(eois, 1);
        EXPECT_FALSE(orvek::in_be32(vp(43)) & VP_MASK);
        d->istate &= ~orvek::IRQS_ONESHOT_LINE;
        orvek::free_irq(virq, nullptr);
        // The next row maps source 43 afresh, so neither the chip nor the descriptor state carries
        // over.
        orvek::irq_dispose_mapping(virq);
    }
}

orvek::irq_work urgent_work, lazy_work;
int urgent_runs, lazy_runs;
bool urgent_ran_in_hardirq;

orvek::irqreturn_t queues_work(int, void*)
{
    orvek::host_mpic_set_line(&MpicModel::self->mpic, 42, false);
    EXPECT_TRUE(orvek::irq_work_queue(&urgent_work));
    EXPECT_TRUE(orvek::irq_work_queue(&lazy_work));
    EXPECT_FALSE(orvek::irq_work_queue(&urgent_work));  // already pending
    return orvek::IRQ_RET_HANDLED;
}

TEST_F(MpicModel, IrqWorkFromAnInterruptRunsAtOnceWhenUrgentAndAtTheTickWhenLazy)
{
    orvek::init_irq_work(&urgent_work, [](orvek::irq_work*) {
        ++urgent_runs;
        urgent_ran_in_hardirq = orvek::in_hardirq() && orvek::irqs_disabled();
    });
    orvek::init_irq_work(&lazy_work, [](orvek::irq_work*) { ++lazy_runs; });
    // The flag is written after init_irq_work, which sets the flags itself, and before the work is
    // first queued.
    lazy_work.flags.counter = int(orvek::IRQ_WORK_LAZY);
    urgent_runs = lazy_runs = 0;
    unsigned virq = map_line(42, orvek::IRQ_TYPE_LEVEL_HIGH);
    ASSERT_EQ(orvek::request_irq(virq, queues_work, 0, "work-dev", nullptr), 0);
    // The two counters are added up, so the check does not depend on which of them the extra
    // interrupt lands in.
    unsigned timer_interrupts = orvek::host_irq_counts.timer_other_count + orvek::host_irq_counts.timer_event_count;
    orvek::host_mpic_set_line(&mpic, 42, true);
    orvek::local_irq_enable();  // no time passes
    orvek::local_irq_disable();
    // The handler only queued the work. The urgent item asked for a decrementer interrupt, and
    // that one, taken in the same window, ran the callback.
    EXPECT_EQ(urgent_runs, 1);
    EXPECT_TRUE(urgent_ran_in_hardirq);
    EXPECT_EQ(orvek::host_irq_counts.timer_other_count + orvek::host_irq_counts.timer_event_count,
              timer_interrupts + 1);
    // The decrementer interrupt ran the whole of irq_work, the lazy list too;
    // a lazy item queued on its own waits for the tick.
    EXPECT_EQ(lazy_runs, 1);
    EXPECT_TRUE(orvek::irq_work_queue(&lazy_work));
    orvek::local_irq_enable();
    orvek::local_irq_disable();
    // The window opened and closed without running it: a lazy item alone asks for no interrupt.
    EXPECT_EQ(lazy_runs, 1);
    EXPECT_TRUE(orvek::irq_work_is_pending(&lazy_work));
    orvek::irq_work_tick();
    EXPECT_EQ(lazy_runs, 2);
    EXPECT_FALSE(orvek::irq_work_is_busy(&lazy_work));
    orvek::free_irq(virq, nullptr);
}

}  // namespace
