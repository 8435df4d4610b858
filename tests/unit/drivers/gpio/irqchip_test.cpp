// The interrupt part of a chip on the tests' own chip: the domain and its
// mappings, the wrappers a non-immutable irq_chip gets (saved and put back,
// or left), a shared irq_chip, immutable chips, nested-threaded mappings,
// lines locked while their interrupts are in use, and a domain of the
// driver's own.
#include <string>
#include <vector>

#include "gpio_support.h"

#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>

using namespace orvek;
using namespace gpio_test;

namespace {

// The recorders append here in call order, "mask 2" for hardware interrupt 2, so one comparison
// checks both which operations ran and their order. The list is shared by the cases in this file:
// SetUp empties it, and a case clears it again where earlier steps must not count.
std::vector<std::string> ops;
void rec_mask(irq_data* d) { ops.push_back("mask " + std::to_string(irqd_to_hwirq(d))); }
void rec_unmask(irq_data* d) { ops.push_back("unmask " + std::to_string(irqd_to_hwirq(d))); }
void rec_enable(irq_data* d) { ops.push_back("enable " + std::to_string(irqd_to_hwirq(d))); }
void rec_disable(irq_data* d) { ops.push_back("disable " + std::to_string(irqd_to_hwirq(d))); }

// Runs of count_irq since SetUp, which resets it for each case.
int handled;
irqreturn_t count_irq(int, void*)
{
    handled++;
    return IRQ_RET_HANDLED;
}

void skip_line_3(gpio_chip*, unsigned long* mask, unsigned int) { clear_bit(3, mask); }

struct Irqchip : ::testing::Test {
    gpio_test_chip chip;
    // A member rather than a static, because adding a chip may write wrappers and resource hooks
    // into it, and those must not reach the next case.
    irq_chip ic{};
    void SetUp() override
    {
        ops.clear();
        handled = 0;
        ic.name = "test-irq";
        ic.mask = rec_mask;
        ic.unmask = rec_unmask;
        // Prepared but not added: each case first adjusts ic and gc.irq, and add() acts on what it
        // finds there.
        chip.setup("irq-chip", 8);
        chip.gc.irq.chip = &ic;
        chip.gc.irq.handler = handle_simple_irq;
    }
};

TEST_F(Irqchip, LinesMapToInterruptsThatLockThem)
{
    console_capture log;
    chip.gc.irq.init_valid_mask = skip_line_3;
    ASSERT_EQ(chip.add(), 0);
    EXPECT_TRUE(log.has("(irq-chip): not an immutable chip, please consider fixing it!")) << log_text;
    // With no enable or disable set, mask and unmask are the pair that gets wrapped.
    EXPECT_NE(ic.mask, rec_mask) << "wrapped";
    EXPECT_NE(ic.request_resources, nullptr);
    EXPECT_TRUE(chip.gc.irq.initialized);
    EXPECT_FALSE(chip.gc.irq.domain_is_allocated_externally);

    int irq = gpiod_to_irq(chip.desc(2));
    ASSERT_GT(irq, 0);
    EXPECT_EQ(gpiod_to_irq(chip.desc(2)), irq) << "one mapping";
    EXPECT_EQ(gpiod_to_irq(chip.desc(3)), -ENXIO) << "not valid for interrupts";
    irq_data* d = irq_get_irq_data(unsigned(irq));
    EXPECT_EQ(d->chip_data, &chip.gc);
    EXPECT_EQ(irqd_to_hwirq(d), 2u);
    EXPECT_TRUE(irq_to_desc(unsigned(irq))->settings & IRQ_NOPROBE);
    EXPECT_FALSE(irq_to_desc(unsigned(irq))->settings & IRQ_NESTED);

    ASSERT_EQ(request_irq(unsigned(irq), count_irq, 0, "user", nullptr), 0);
    gpio_desc* line = chip.desc(2);
    // Requesting the interrupt is enough to lock the line; nobody has called gpiod_request() on
    // it, so its label becomes the generic "interrupt".
    EXPECT_TRUE(flag(line, DESC_USED_AS_IRQ));
    EXPECT_TRUE(flag(line, DESC_IRQ_ENABLED));
    EXPECT_STREQ(line->label, "interrupt");
    {
        // Flow handlers expect to run with local interrupts off, as they would in a real hard
        // interrupt.
        irq_save_guard off;
        generic_handle_irq(unsigned(irq));
    }
    EXPECT_EQ(handled, 1);
    // The wrapped mask and unmask as the interrupt core calls them.
    ops.clear();
    // ic.mask is the wrapper by now: it clears the enabled flag and also runs the saved rec_mask,
    // which is why "mask 2" shows up in ops.
    ic.mask(d);
    EXPECT_FALSE(flag(line, DESC_IRQ_ENABLED));
    ic.unmask(d);
    EXPECT_TRUE(flag(line, DESC_IRQ_ENABLED));
    EXPECT_EQ(ops, (std::vector<std::string>{"mask 2", "unmask 2"})) << "the saved operations still run";
    ASSERT_EQ(gpiod_request(line, "owner"), 0);
    EXPECT_EQ(gpiod_direction_output(line, 1), -EIO) << "a line whose interrupt is enabled";
    gpiod_free(line);
    free_irq(unsigned(irq), nullptr);
    EXPECT_FALSE(flag(line, DESC_USED_AS_IRQ));
    EXPECT_EQ(line->label, nullptr) << "no consumer once the interrupt is gone";

    // A push-pull output cannot serve an interrupt; an open-drain one can.
    gpio_desc* out = chip.desc(4);
    ASSERT_EQ(gpiod_request(out, "out"), 0);
    ASSERT_EQ(gpiod_direction_output(out, 1), 0);
    // Mapping an output line succeeds; the refusal comes later, when request_irq() tries to lock
    // the line.
    int irq4 = gpiod_to_irq(out);
    ASSERT_GT(irq4, 0);
    log_text.clear();
    EXPECT_EQ(request_irq(unsigned(irq4), count_irq, 0, "user", nullptr), -EIO);
    EXPECT_TRUE(log.has("tried to flag a GPIO set as output for IRQ")) << log_text;
    EXPECT_TRUE(log.has("(irq-chip): unable to lock HW IRQ 4 for IRQ")) << log_text;
    // The flag is set straight on the descriptor, so the drive mode is the one thing that differs
    // between the refused request and the accepted one. Others can still pull an open-drain line
    // low, so it can carry an interrupt.
    set_bit(DESC_OPEN_DRAIN, &out->flags);
    ASSERT_EQ(request_irq(unsigned(irq4), count_irq, 0, "user", nullptr), 0);
    free_irq(unsigned(irq4), nullptr);
    gpiod_free(out);

    chip.remove();
    // The number in irq is stale after removal, so either no record at all or a record without a
    // domain is accepted.
    irq_data* gone = irq_get_irq_data(unsigned(irq));
    EXPECT_TRUE(!gone || !gone->domain) << "the mappings are disposed of";
    EXPECT_EQ(ic.request_resources, nullptr) << "the glue's resource hooks go";
    EXPECT_NE(ic.mask, rec_mask) << "a replaced mask stays in place";
}

// A hierarchical provider's domain activates an interrupt by locking its
// line and deactivates it by unlocking; a push-pull output refuses.
TEST_F(Irqchip, DomainActivationLocksTheLine)
{
    ASSERT_EQ(chip.add(), 0);
    int irq = gpiod_to_irq(chip.desc(1));
    ASSERT_GT(irq, 0);
    irq_data* d = irq_get_irq_data(unsigned(irq));
    gpio_desc* line = chip.desc(1);
    // The callbacks are called directly, without request_irq(), so the flags and the label seen
    // here come from activation alone.
    ASSERT_EQ(gpiochip_irq_domain_activate(chip.gc.irq.domain, d, false), 0);
    EXPECT_TRUE(flag(line, DESC_USED_AS_IRQ));
    EXPECT_TRUE(flag(line, DESC_IRQ_ENABLED));
    EXPECT_STREQ(line->label, "interrupt");
    gpiochip_irq_domain_deactivate(chip.gc.irq.domain, d);
    EXPECT_FALSE(flag(line, DESC_USED_AS_IRQ));
    EXPECT_FALSE(flag(line, DESC_IRQ_ENABLED));
    EXPECT_EQ(line->label, nullptr);

    ASSERT_EQ(gpiod_request(line, "out"), 0);
    ASSERT_EQ(gpiod_direction_output(line, 0), 0);
    console_capture log;
    EXPECT_EQ(gpiochip_irq_domain_activate(chip.gc.irq.domain, d, true), -EIO);
    EXPECT_FALSE(flag(line, DESC_USED_AS_IRQ));
    gpiod_free(line);
}

TEST_F(Irqchip, EnableAndDisableAreWrappedAndPutBack)
{
    // Set before add(), since their presence makes it wrap this pair instead of mask and unmask.
    ic.enable = rec_enable;
    ic.disable = rec_disable;
    ASSERT_EQ(chip.add(), 0);
    EXPECT_NE(ic.enable, rec_enable);
    EXPECT_NE(ic.disable, rec_disable);
    EXPECT_EQ(ic.mask, rec_mask) << "mask and unmask untouched";
    EXPECT_EQ(ic.unmask, rec_unmask);
    int irq = gpiod_to_irq(chip.desc(1));
    ASSERT_EQ(request_irq(unsigned(irq), count_irq, 0, "user", nullptr), 0);
    ops.clear();
    disable_irq(unsigned(irq));
    EXPECT_FALSE(flag(chip.desc(1), DESC_IRQ_ENABLED));
    enable_irq(unsigned(irq));
    EXPECT_TRUE(flag(chip.desc(1), DESC_IRQ_ENABLED));
    free_irq(unsigned(irq), nullptr);

    // A second chip on the same irq_chip is detected and left as it is.
    gpio_test_chip other;
    other.setup("other", 4);
    // Both chips now point at one ic. Removing the second must not unwrap it, or the first chip's
    // enabled flag would no longer follow its interrupts; removing the first then restores the
    // recorders.
    other.gc.irq.chip = &ic;
    other.gc.irq.handler = handle_simple_irq;
    console_capture log;
    ASSERT_EQ(other.add(), 0);
    EXPECT_TRUE(log.has("(other): detected irqchip that is shared with multiple gpiochips: please fix the driver."))
        << log_text;
    other.remove();
    EXPECT_NE(ic.enable, rec_enable) << "the first chip's wrappers stay";
    chip.remove();
    EXPECT_EQ(ic.enable, rec_enable) << "put back";
    EXPECT_EQ(ic.disable, rec_disable);
}

TEST_F(Irqchip, ImmutableChipsAndNestedThreads)
{
    ic.flags = CHIP_IMMUTABLE;
    // Mappings of a threaded chip are marked IRQ_NESTED, where the plain chip in the first case
    // leaves that setting clear.
    chip.gc.irq.threaded = true;
    console_capture log;
    ASSERT_EQ(chip.add(), 0);
    EXPECT_FALSE(log.has("not an immutable chip")) << log_text;
    EXPECT_EQ(ic.mask, rec_mask);
    EXPECT_EQ(ic.unmask, rec_unmask);
    EXPECT_EQ(ic.request_resources, nullptr);
    int irq = gpiod_to_irq(chip.desc(0));
    ASSERT_GT(irq, 0);
    EXPECT_TRUE(irq_to_desc(unsigned(irq))->settings & IRQ_NESTED);
    chip.remove();
}

TEST_F(Irqchip, RefusedParts)
{
    // A chained handler needs a chip that does not sleep.
    gpio_test_chip sleeper;
    // The last argument makes this a chip that may sleep; together with the parent_handler below
    // it forms the refused combination.
    sleeper.setup("sleeper", 4, nullptr, true);
    sleeper.gc.irq.chip = &ic;
    sleeper.gc.irq.parent_handler = handle_simple_irq;
    console_capture log;
    EXPECT_EQ(sleeper.add(), -EINVAL);
    EXPECT_TRUE(log.has("(sleeper): you cannot have chained interrupts on a chip that may sleep")) << log_text;
    EXPECT_EQ(ic.mask, rec_mask) << "nothing left wrapped";

    // A domain of the driver's own.
    gpio_test_chip own;
    ASSERT_EQ(own.add("own-domain", 4), 0);
    EXPECT_EQ(gpiochip_irqchip_add_domain(&own.gc, nullptr), -EINVAL);
    // A first interrupt of 0 means nothing is mapped up front: each of the 4 mappings is made on
    // demand, here by gpiod_to_irq().
    irq_domain* domain = irq_domain_create_simple(nullptr, 4, 0, &irq_domain_simple_ops, nullptr);
    ASSERT_NE(domain, nullptr);
    // Returns a fixed 1, so the check for a number above 1 below shows that this callback was
    // replaced when the domain was added.
    own.gc.to_irq = [](gpio_chip*, unsigned) { return 1; };
    log_text.clear();
    ASSERT_EQ(gpiochip_irqchip_add_domain(&own.gc, domain), 0);
    EXPECT_TRUE(log.has("(own-domain): to_irq is redefined in gpiochip_irqchip_add_allocated_domain and you "
                        "shouldn't rely on it"))
        << log_text;
    EXPECT_TRUE(own.gc.irq.domain_is_allocated_externally);
    int irq = gpiod_to_irq(own.desc(1));
    EXPECT_GT(irq, 1) << "mapped in the driver's domain";
    own.remove();
    EXPECT_NE(irq_find_mapping(domain, 1), 0u) << "the driver's domain is its own to remove";
    // The mapping outlived the chip, so it is disposed of here, before the domain that holds it is
    // removed.
    irq_dispose_mapping(unsigned(irq));
    irq_domain_remove(domain);
}

}  // namespace
