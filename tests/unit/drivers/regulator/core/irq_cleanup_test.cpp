// The error-interrupt helper on a simulated interrupt line (events, cached
// error flags, the interrupt kept off and re-armed, re-reads, the last
// resort and the shutdown reason) and the late clean-up of unused
// regulators.
#include <string>
#include <vector>

#include "reg_support.h"

#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>

namespace {
// This list outlives a single test, so the fixture empties it before each one.
std::vector<std::string> shutdowns;
}

// The linker's wrap option sends calls of the mangled function here, and C linkage keeps this
// spelling as it is. The system therefore stays up and each request is kept as text, reason first,
// then the milliseconds: "Regulator failure. Recovery failed 10000".
extern "C" void __wrap__ZN5orvek22hw_protection_shutdownEPKci(const char* reason, int ms)
{
    shutdowns.push_back(std::string(reason) + " " + std::to_string(ms));
}

namespace {

using namespace reg_test;

irq_chip line_chip;
// The domain calls this when a mapping is made. Without a chip and a flow handler, an interrupt
// raised on the number would not reach the helper.
int line_map(irq_domain*, unsigned virq, unsigned long)
{
    irq_set_chip_and_handler(virq, &line_chip, handle_simple_irq);
    return 0;
}
const irq_domain_ops line_ops = {.map = line_map};

// A chip whose fault line the test raises; its status may be unreadable.
struct fault_chip {
    // The callbacks are plain functions and get no pointer to this object, so they find it here.
    // Hence one fault_chip at most may be in use at a time.
    static inline fault_chip* self;
    irq_domain* domain = nullptr;
    unsigned virq = 0;
    int map_calls = 0, renable_calls = 0, die_calls = 0;
    // These counters each make that many calls fail and then run out: a value of 4 gives four
    // unreadable answers, and the fifth call succeeds.
    int unreadable = 0;     // map_event answers: status unreadable
    int still_faulty = 0;   // renable answers: fault still there (count)
    int renable_unreadable = 0;
    int die_result = 0;
    // Bit i stands for the i-th regulator handed to the helper, so 0x1 marks the first one.
    unsigned long mask = 0x1;
    unsigned long errors = REGULATOR_ERROR_OVER_CURRENT;
    fault_chip()
    {
        self = this;
        // The chip is a copy because its flags are changed. It must be filled in before the
        // mapping below, which attaches it to the line.
        line_chip = dummy_irq_chip;
        line_chip.flags |= CHIP_SKIP_SET_WAKE;
        domain = irq_domain_create_linear(nullptr, 2, &line_ops, nullptr);
        virq = irq_create_mapping(domain, 1);
    }
    ~fault_chip()
    {
        // The mapping is given up before the domain that it belongs to.
        irq_dispose_mapping(virq);
        irq_domain_remove(domain);
    }
    // An unreadable status returns before anything is written. Otherwise every state is filled in,
    // also those of regulators not marked, so the mask alone decides who is notified.
    static int map_event(int, regulator_irq_data* rid, unsigned long* dev_mask)
    {
        self->map_calls++;
        if (self->unreadable) {
            self->unreadable--;
            return REGULATOR_FAILED_RETRY;
        }
        *dev_mask = self->mask;
        for (int i = 0; i < rid->num_states; ++i) {
            rid->states[i].errors = self->errors;
            rid->states[i].notifs = REGULATOR_EVENT_OVER_CURRENT;
        }
        return 0;
    }
    // The unreadable answer comes first, then the remaining fault, then success. The error states
    // are not touched here, so it is the helper that clears the cached flags after a 0.
    static int renable(regulator_irq_data*)
    {
        self->renable_calls++;
        if (self->renable_unreadable) {
            self->renable_unreadable--;
            return REGULATOR_FAILED_RETRY;
        }
        if (self->still_faulty) {
            self->still_faulty--;
            return 2;
        }
        return 0;
    }
    static int die(regulator_irq_data*)
    {
        self->die_calls++;
        return self->die_result;
    }
    void raise()
    {
        {
            // The interrupt core expects to be entered with interrupts off, as on a real
            // interrupt. The inner scope turns them on again before the sleep, which would not be
            // allowed otherwise.
            irq_save_guard g;
            generic_handle_irq(virq);
        }
        // This gives handling that runs in a thread time to finish before the caller looks at the
        // results.
        msleep(1);
    }
    bool line_enabled() { return !irqd_irq_disabled(irq_get_irq_data(virq)); }
};

struct RegulatorIrqHelper : ::testing::Test {
    pmic_model pmic;
    test_device parent{"pmic-irq"};
    test_reg a{pmic, 0, "irq-a"};
    test_reg b{pmic, 1, "irq-b"};
    fault_chip chip;
    // Value initialisation leaves the times and the fatal count at 0, so each test sets just those
    // it needs.
    regulator_irq_desc desc{};
    void SetUp() override
    {
        shutdowns.clear();
        ASSERT_EQ(a.add(parent), 0);
        ASSERT_EQ(b.add(parent), 0);
        desc.name = "pmic-faults";
        desc.map_event = fault_chip::map_event;
        desc.renable = fault_chip::renable;
        desc.die = fault_chip::die;
    }
    // Over-current is a possible error for both regulators, and a general failure is added for the
    // first one. The caller must cancel the returned handle. The check is an EXPECT because fatal
    // assertions cannot be used in a function that returns a value.
    void* start()
    {
        regulator_dev* rdevs[] = {a.rdev, b.rdev};
        int per_rdev[] = {REGULATOR_ERROR_FAIL, 0};
        void* h = regulator_irq_helper(parent, &desc, int(chip.virq), 0, REGULATOR_ERROR_OVER_CURRENT, per_rdev,
                                       rdevs, 2);
        EXPECT_FALSE(IS_ERR(h));
        return h;
    }
};

TEST_F(RegulatorIrqHelper, EventsReachTheFlaggedRegulatorsAndTheirCachedErrors)
{
    // The chip is asked again about every 100 ms: the look at 150 ms finds one call, still faulty,
    // and the look at 300 ms finds the second, which clears the fault.
    desc.irq_off_ms = 100;
    void* h = start();
    EXPECT_TRUE(a.rdev->use_cached_err);
    EXPECT_TRUE(b.rdev->use_cached_err);
    test_device dev("irq-user");
    regulator* ha = regulator_get(dev, "irq-a");
    regulator* hb = regulator_get(dev, "irq-b");
    event_log la, lb;
    regulator_register_notifier(ha, &la.nb);
    regulator_register_notifier(hb, &lb.nb);
    chip.mask = 0x1;  // only a
    chip.still_faulty = 1;
    chip.raise();
    EXPECT_EQ(la.events, std::vector<unsigned long>{REGULATOR_EVENT_OVER_CURRENT});
    EXPECT_TRUE(lb.events.empty());
    unsigned flags = 0;
    EXPECT_EQ(regulator_get_error_flags(ha, &flags), 0);
    EXPECT_EQ(flags, REGULATOR_ERROR_OVER_CURRENT);
    // The line is off until the fault has gone.
    EXPECT_FALSE(chip.line_enabled());
    msleep(150);
    EXPECT_EQ(chip.renable_calls, 1);  // still faulty: looked at again later
    EXPECT_FALSE(chip.line_enabled());
    EXPECT_EQ(regulator_get_error_flags(ha, &flags), 0);
    EXPECT_EQ(flags, REGULATOR_ERROR_OVER_CURRENT);
    msleep(150);
    EXPECT_EQ(chip.renable_calls, 2);
    EXPECT_TRUE(chip.line_enabled());
    EXPECT_EQ(regulator_get_error_flags(ha, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_TRUE(shutdowns.empty());
    regulator_unregister_notifier(ha, &la.nb);
    regulator_unregister_notifier(hb, &lb.nb);
    regulator_put(ha);
    regulator_put(hb);
    regulator_irq_helper_cancel(&h);
}

TEST_F(RegulatorIrqHelper, UnreadableStatusCountsTowardsTheLastResort)
{
    desc.fatal_cnt = 3;
    // This first helper exists so that the cancel at the top of the loop has something to cancel
    // in the first round.
    void* h = start();
    struct {
        int die_result;
        bool with_die;
        const char* want;
    } cases[] = {
        {0, true, nullptr},
        {-EIO, true, "Regulator failure. Recovery failed 10000"},
        {0, false, "Regulator failure. Retry count exceeded 10000"},
    };
    for (auto& tc : cases) {
        shutdowns.clear();
        chip.die_calls = 0;
        chip.die_result = tc.die_result;
        // The helper is restarted for each case so that it takes up the changed die callback and
        // counts from zero.
        regulator_irq_helper_cancel(&h);
        desc.die = tc.with_die ? fault_chip::die : nullptr;
        h = start();
        // With a fatal count of 3, three unreadable answers are tolerated and the fourth is the
        // one that goes beyond it.
        chip.unreadable = 4;
        for (int i = 0; i < 3; ++i)
            chip.raise();
        EXPECT_EQ(chip.die_calls, 0);
        EXPECT_TRUE(shutdowns.empty());
        chip.raise();  // the fourth in a row
        // A recovery that returns 0 ends the matter. If it fails, or if there is none, a shutdown
        // is requested, each with its own reason.
        EXPECT_EQ(chip.die_calls, tc.with_die ? 1 : 0);
        if (tc.want)
            EXPECT_EQ(shutdowns, std::vector<std::string>{tc.want});
        else
            EXPECT_TRUE(shutdowns.empty());
    }
    // A readable status starts the count again.
    regulator_irq_helper_cancel(&h);
    desc.die = fault_chip::die;
    h = start();
    chip.die_calls = 0;
    // Three raises fail and the fourth is readable, which resets the count; then three more fail.
    // That makes six failures, but never four in a row, so the recovery is not called.
    chip.unreadable = 3;
    for (int i = 0; i < 4; ++i)
        chip.raise();
    chip.unreadable = 3;
    for (int i = 0; i < 3; ++i)
        chip.raise();
    EXPECT_EQ(chip.die_calls, 0);
    regulator_irq_helper_cancel(&h);
}

TEST_F(RegulatorIrqHelper, WorkRereadsAndGivesUpAfterTheFatalCount)
{
    desc.irq_off_ms = 50;
    desc.reread_ms = 20;
    desc.fatal_cnt = 2;
    void* h = start();
    chip.renable_unreadable = 1;
    // The first look comes after 50 ms and is unreadable, the next 20 ms later succeeds. Both are
    // over by the check at about 100 ms.
    chip.raise();
    msleep(60);
    // Unreadable once: re-read after reread_ms, then cleared.
    msleep(40);
    EXPECT_EQ(chip.renable_calls, 2);
    EXPECT_TRUE(chip.line_enabled());
    // Faulty every time: beyond the count the chip's recovery runs.
    chip.still_faulty = 100;
    chip.die_result = 0;
    chip.raise();
    // At 50 ms per look, the third failure in a row comes after about 150 ms and exceeds the count
    // of 2. The 100 faults cannot run out in 300 ms. A successful recovery turns the line on again
    // and ends the looks, so die is called once.
    msleep(300);
    EXPECT_EQ(chip.die_calls, 1);
    EXPECT_TRUE(chip.line_enabled());
    EXPECT_TRUE(shutdowns.empty());
    // A failing recovery shuts the system down.
    chip.die_result = -EIO;
    chip.raise();
    msleep(300);
    EXPECT_EQ(shutdowns, std::vector<std::string>{"Regulator HW failure. IC recovery failed 10000"});
    chip.still_faulty = 0;
    regulator_irq_helper_cancel(&h);
    // After the failed recovery the line may still be off. It is enabled only in that case,
    // because an enable without a matching disable is an error to the interrupt core.
    if (!chip.line_enabled())
        enable_irq(chip.virq);
}

TEST_F(RegulatorIrqHelper, SkipOffIgnoresEventsOfSwitchedOffRegulators)
{
    desc.skip_off = true;
    void* h = start();
    test_device dev("irq-skip");
    regulator* ha = regulator_get(dev, "irq-a");
    event_log la;
    regulator_register_notifier(ha, &la.nb);
    chip.raise();
    EXPECT_TRUE(la.events.empty());
    ASSERT_EQ(regulator_enable(ha), 0);
    chip.raise();
    // The extra parentheses keep the macro from splitting the braced list at its comma. The first
    // raise, made while the regulator was off, has left no event.
    EXPECT_EQ(la.events, (std::vector<unsigned long>{REGULATOR_EVENT_ENABLE, REGULATOR_EVENT_OVER_CURRENT}));
    regulator_disable(ha);
    regulator_unregister_notifier(ha, &la.nb);
    regulator_put(ha);
    regulator_irq_helper_cancel(&h);
}

TEST_F(RegulatorIrqHelper, BadDescriptionsAndTheSimpleMap)
{
    regulator_dev* rdevs[] = {a.rdev};
    // Each bad description starts from the good one, so a refusal can be put down to the single
    // field that was cleared.
    regulator_irq_desc bad = desc;
    bad.map_event = nullptr;
    EXPECT_EQ(err_of(regulator_irq_helper(parent, &bad, int(chip.virq), 0, 0, nullptr, rdevs, 1)), -EINVAL);
    bad = desc;
    bad.name = nullptr;
    EXPECT_EQ(err_of(regulator_irq_helper(parent, &bad, int(chip.virq), 0, 0, nullptr, rdevs, 1)), -EINVAL);
    EXPECT_EQ(err_of(regulator_irq_helper(parent, &desc, int(chip.virq), 0, 0, nullptr, rdevs, 0)), -EINVAL);

    struct {
        unsigned err;
        unsigned long event;
    } map[] = {
        {REGULATOR_ERROR_UNDER_VOLTAGE, REGULATOR_EVENT_UNDER_VOLTAGE},
        {REGULATOR_ERROR_OVER_CURRENT, REGULATOR_EVENT_OVER_CURRENT},
        {REGULATOR_ERROR_REGULATION_OUT, REGULATOR_EVENT_REGULATION_OUT},
        {REGULATOR_ERROR_FAIL, REGULATOR_EVENT_FAIL},
        {REGULATOR_ERROR_OVER_TEMP, REGULATOR_EVENT_OVER_TEMP},
        {REGULATOR_ERROR_UNDER_VOLTAGE_WARN, REGULATOR_EVENT_UNDER_VOLTAGE_WARN},
        {REGULATOR_ERROR_OVER_CURRENT_WARN, REGULATOR_EVENT_OVER_CURRENT_WARN},
        {REGULATOR_ERROR_OVER_VOLTAGE_WARN, REGULATOR_EVENT_OVER_VOLTAGE_WARN},
        {REGULATOR_ERROR_OVER_TEMP_WARN, REGULATOR_EVENT_OVER_TEMP_WARN},
    };
    for (auto& m : map) {
        // The last field is the set of errors this regulator can have. With a single one in it the
        // cause is clear, so error and event are filled in and bit 0 of the mask is set.
        regulator_err_state st{a.rdev, 0, 0, int(m.err)};
        regulator_irq_data rid{&st, 1, nullptr, 0};
        unsigned long mask = 0;
        EXPECT_EQ(regulator_irq_map_event_simple(0, &rid, &mask), 0);
        EXPECT_EQ(mask, 1u);
        EXPECT_EQ(st.errors, m.err);
        EXPECT_EQ(st.notifs, m.event);
    }
    // Two possible errors: which one is unknown; warned, left alone.
    console_capture cap;
    regulator_err_state st{a.rdev, 0, 0, int(REGULATOR_ERROR_FAIL | REGULATOR_ERROR_OVER_TEMP)};
    regulator_irq_data rid{&st, 1, nullptr, 0};
    unsigned long mask = 0;
    EXPECT_EQ(regulator_irq_map_event_simple(0, &rid, &mask), 0);
    EXPECT_EQ(st.notifs, 0u);
    EXPECT_EQ(cap.warnings(), 1u);
}

TEST(RegulatorLateCleanup, SwitchesOffExactlyTheUnusedSwitchableEnabledOnes)
{
    pmic_model pmic;
    test_device parent("pmic-late");
    // Each regulator but the first fails one condition for being switched off: it is in use,
    // always on, not switchable, or off already.
    test_reg unused(pmic, 0, "late-unused"), used(pmic, 1, "late-used"), steady(pmic, 2, "late-steady"),
        fixed(pmic, 3, "late-fixed"), off(pmic, 4, "late-off");
    steady.c().always_on = 1;
    fixed.c().valid_ops_mask = REGULATOR_CHANGE_VOLTAGE;  // nobody may switch it
    for (unsigned rail : {0u, 1u, 2u, 3u})
        pmic.regs[2 * rail + 1] = 1;  // left on by the boot loader
    for (test_reg* r : {&unused, &used, &steady, &fixed, &off})
        ASSERT_EQ(r->add(parent), 0);
    test_device dev("late-user");
    regulator* h = regulator_get(dev, "late-used");
    ASSERT_EQ(regulator_enable(h), 0);
    event_log log;
    regulator* hu = regulator_get(dev, "late-unused");
    regulator_register_notifier(hu, &log.nb);
    // Handles that never enabled do not keep a regulator on.
    console_capture cap;
    // The clean-up runs once, some time after boot, so the path depends on how early this test
    // runs. If it is still pending the test waits for it, otherwise it calls the function
    // directly.
    if (delayed_work_pending(&regulator_init_complete_work)) {
        // Queued 3000 ticks after boot: wait for it.
        long left = long(regulator_init_complete_work.timer.expires - jiffies);
        EXPECT_LE(left, 3000) << jiffies;
        // Ticks become milliseconds: at an HZ of 250, 3000 ticks times 4 are 12000 ms. An expiry
        // already past gives a negative rest, which is taken as 0. The loop below allows about
        // another second.
        msleep(unsigned(std::max(left, 0L)) * (1000 / HZ));
        for (int i = 0; i < 50 && delayed_work_pending(&regulator_init_complete_work); ++i)
            msleep(20);
        EXPECT_FALSE(delayed_work_pending(&regulator_init_complete_work)) << left << " " << jiffies;
        // No longer pending can also mean still running, so this waits until the function has
        // finished.
        flush_delayed_work(&regulator_init_complete_work);
    } else {
        regulator_init_complete_work_function(nullptr);
    }
    EXPECT_FALSE(unused.hw_on());
    EXPECT_TRUE(used.hw_on());
    EXPECT_TRUE(steady.hw_on());
    EXPECT_TRUE(fixed.hw_on());
    EXPECT_FALSE(off.hw_on());
    EXPECT_TRUE(cap.has("late-unused: disabling\n"));
    EXPECT_EQ(cap.count(": disabling\n"), 1u);
    // The clean-up switches the hardware off without an event for the notifier and without
    // changing the use count.
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(unused.rdev->use_count, 0u);
    regulator_unregister_notifier(hu, &log.nb);
    regulator_put(hu);
    regulator_disable(h);
    regulator_put(h);
}

}  // namespace
