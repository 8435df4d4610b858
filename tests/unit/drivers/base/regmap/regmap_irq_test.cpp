// Interrupt chips on a register map: a device model with status, mask,
// acknowledge and wake registers behind a parent line of a test
// controller; raising a status bit runs the mapped virtual interrupt's
// handler through the parent's thread.
#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/regmap.h>

#include <map>
#include <string>
#include <vector>

#include "lib/test_support.h"

namespace {

// Drives an interrupt chip through a map whose callbacks act on one global device model. A test
// adjusts the chip description, calls add(), then request() for the interrupts it wants, sets
// status bits and calls raise(). The parent's thread reads the status, acknowledges what is
// unmasked and runs child_thread, which counts in handled. Tests then check those counters, the
// register contents and the logged writes. The model and counters are global, so SetUp resets them
// for each test.
constexpr unsigned STATUS = 0x00, MASK = 0x10, ACK = 0x20, WAKE = 0x30;

// Status bits are set by the test and cleared by acknowledging them.
struct irq_device {
    std::map<unsigned, unsigned> regs;
    std::vector<std::pair<unsigned, unsigned>> writes;
    bool ack_invert = false;
};
// Global because the map is created with a null context, so the callbacks have no other way to
// find the device.
irq_device dev_model;

int dev_read(void*, unsigned reg, unsigned* val)
{
    *val = dev_model.regs[reg];
    return 0;
}

int dev_write(void*, unsigned reg, unsigned val)
{
    // Inverted masks can carry set bits above the 8-bit register width, so the value is cut before
    // it is logged or stored.
    val &= 0xff;
    dev_model.writes.push_back({reg, val});
    // An acknowledge write is not stored; it clears bits in the status register with the same
    // offset. With ack_invert the zero bits count: 0xfb clears 0x04 and 0xff clears nothing.
    if (reg >= ACK && reg < ACK + 2) {
        unsigned bits = dev_model.ack_invert ? (~val & 0xff) : val;
        dev_model.regs[STATUS + reg - ACK] &= ~bits;
        return 0;
    }
    dev_model.regs[reg] = val;
    return 0;
}

// The parent controller: lines with a chip that has nothing to program.
orvek::irq_chip parent_chip;

int parent_map(orvek::irq_domain*, unsigned virq, unsigned long)
{
    orvek::irq_set_chip_and_handler(virq, &parent_chip, orvek::handle_simple_irq);
    return 0;
}

const orvek::irq_domain_ops parent_ops = {.map = parent_map};

// Together the masks cover 0x05 in register 0 and 0x80 in register 1. Status bits 0 and 2 share a
// register, so tests can mix a masked and an unmasked cause there.
const orvek::regmap_irq chip_irqs[] = {
    {.reg_offset = 0, .mask = 0x01, .type = {}},
    {.reg_offset = 0, .mask = 0x04, .type = {}},
    {.reg_offset = 1, .mask = 0x80, .type = {}},
};

// The address of a counter is also the cookie of its request, so free_irq has to be given the same
// address.
int handled[3];
orvek::irqreturn_t child_thread(int, void* arg)
{
    ++*static_cast<int*>(arg);
    return orvek::IRQ_RET_HANDLED;
}

class RegmapIrq : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev_model = {};
        handled[0] = handled[1] = handled[2] = 0;
        parent_chip = orvek::dummy_irq_chip;
        // Lets the parent line accept wake changes although its chip has no callback for them. The
        // flag is set on a copy, so the shared dummy chip stays as it was.
        parent_chip.flags |= orvek::CHIP_SKIP_SET_WAKE;
        parent = orvek::irq_domain_create_linear(nullptr, 4, &parent_ops, nullptr);
        ASSERT_NE(parent, nullptr);
        parent_virq = orvek::irq_create_mapping(parent, 1);
        ASSERT_NE(parent_virq, 0u);

        orvek::regmap_config c{};
        c.reg_bits = 8;
        c.val_bits = 8;
        c.max_register = 0x3f;
        c.reg_read = dev_read;
        c.reg_write = dev_write;
        map = orvek::regmap_init(nullptr, nullptr, nullptr, &c);
        ASSERT_FALSE(orvek::IS_ERR(map));

        // Only the description is filled in here. Tests may still change it, as long as they do so
        // before add().
        chip.name = "test-irq";
        chip.status_base = STATUS;
        chip.mask_base = MASK;
        chip.ack_base = ACK;
        chip.wake_base = WAKE;
        chip.num_regs = 2;
        chip.irqs = chip_irqs;
        chip.num_irqs = 3;
    }
    // Goes in reverse order of creation: handlers are freed while the chip's virtual interrupts
    // still exist, then the chip goes, and only then the map and the parent line it used.
    void TearDown() override
    {
        for (int i = 0; i < 3; i++)
            if (requested[i])
                orvek::free_irq(unsigned(orvek::regmap_irq_get_virq(data, i)), &handled[i]);
        if (data)
            orvek::regmap_del_irq_chip(int(parent_virq), data);
        orvek::regmap_exit(map);
        orvek::irq_dispose_mapping(parent_virq);
        orvek::irq_domain_remove(parent);
    }

    void add()
    {
        ASSERT_EQ(orvek::regmap_add_irq_chip(map, int(parent_virq), 0, 0, &chip, &data), 0);
    }
    void request(int i)
    {
        int virq = orvek::regmap_irq_get_virq(data, i);
        ASSERT_GT(virq, 0);
        ASSERT_EQ(orvek::request_threaded_irq(unsigned(virq), nullptr, child_thread, orvek::IRQ_REQ_ONESHOT,
                                              "child", &handled[i]),
                  0);
        // Set only after the request succeeded, so TearDown frees just the handlers that were
        // really installed.
        requested[i] = true;
    }
    // The parent line fires; its thread runs while the test sleeps.
    void raise()
    {
        {
            // The flow handler expects interrupts to be disabled, as on a real interrupt. The
            // inner scope restores them before msleep, which must not run with interrupts off.
            orvek::irq_save_guard g;
            orvek::generic_handle_irq(parent_virq);
        }
        orvek::msleep(20);
    }

    orvek::irq_domain* parent = nullptr;
    unsigned parent_virq = 0;
    orvek::regmap* map = nullptr;
    orvek::regmap_irq_chip chip{};
    orvek::regmap_irq_chip_data* data = nullptr;
    bool requested[3] = {};
};

TEST_F(RegmapIrq, AllInterruptsStartMaskedAndRequestingOneUnmasksIt)
{
    add();
    // A set bit means masked. Requesting interrupt 0 clears bit 0 only, so 0x05 becomes 0x04.
    EXPECT_EQ(dev_model.regs[MASK], 0x05u);
    EXPECT_EQ(dev_model.regs[MASK + 1], 0x80u);
    request(0);
    EXPECT_EQ(dev_model.regs[MASK], 0x04u);
}

TEST_F(RegmapIrq, AStatusBitRunsItsHandlerAndAMaskedOneIsNeitherAckedNorDispatched)
{
    add();
    request(0);
    request(2);
    dev_model.regs[STATUS] = 0x05;  // bit 2 belongs to the masked interrupt 1
    dev_model.regs[STATUS + 1] = 0x80;
    // Drops the writes made while adding and requesting, so that only those caused by raise() are
    // examined.
    dev_model.writes.clear();
    raise();
    EXPECT_EQ(handled[0], 1);
    EXPECT_EQ(handled[1], 0);
    EXPECT_EQ(handled[2], 1);
    std::vector<std::pair<unsigned, unsigned>> acks;
    for (auto& w : dev_model.writes)
        if (w.first >= ACK && w.first < ACK + 2)
            acks.push_back(w);
    // Status 0x05 without the masked 0x04 leaves 0x01 to acknowledge. Each status register gets
    // one write, not one per interrupt.
    EXPECT_EQ(acks, (std::vector<std::pair<unsigned, unsigned>>{{ACK, 0x01}, {ACK + 1, 0x80}}));
    EXPECT_EQ(dev_model.regs[STATUS], 0x04u) << "the masked cause stays pending";
}

TEST_F(RegmapIrq, InvertedAckWithClearAckWritesTheInvertedBitsThenAllOnes)
{
    chip.ack_invert = 1;
    chip.clear_ack = 1;
    // The model has to follow the same convention as the chip description, or the write would
    // clear the wrong bits.
    dev_model.ack_invert = true;
    add();
    request(1);
    dev_model.regs[STATUS] = 0x04;
    dev_model.writes.clear();
    raise();
    EXPECT_EQ(handled[1], 1);
    std::vector<std::pair<unsigned, unsigned>> acks;
    for (auto& w : dev_model.writes)
        if (w.first == ACK)
            acks.push_back(w);
    // 0xfb is the inverse of status 0x04. The 0xff that follows has no zero bit, so it returns the
    // acknowledge register to its idle state.
    EXPECT_EQ(acks, (std::vector<std::pair<unsigned, unsigned>>{{ACK, 0xfb}, {ACK, 0xff}}));
}

TEST_F(RegmapIrq, InvertedStatusIsInvertedBeforeMasking)
{
    chip.status_invert = 1;
    add();
    request(0);
    // Inverted, 0xfe gives 0x01 and 0xff gives 0, so register 1 has nothing pending and interrupt
    // 2 must stay quiet.
    dev_model.regs[STATUS] = 0xfe;  // bit 0 clear: interrupt 0 pending
    dev_model.regs[STATUS + 1] = 0xff;
    raise();
    EXPECT_EQ(handled[0], 1);
    EXPECT_EQ(handled[2], 0);
}

TEST_F(RegmapIrq, WakeChangesUnderOneBusLockReachTheParentAsTheirBalance)
{
    add();
    int virq = orvek::regmap_irq_get_virq(data, 0);
    orvek::irq_data* d = orvek::irq_get_irq_data(unsigned(virq));
    ASSERT_NE(d, nullptr);
    // Changes made under the bus lock are gathered and passed on by bus_sync_unlock. Three times
    // on and once off leaves a balance of two for the parent.
    d->chip->bus_lock(d);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(d->chip->set_wake(d, 1), 0);
    EXPECT_EQ(d->chip->set_wake(d, 0), 0);
    d->chip->bus_sync_unlock(d);
    EXPECT_EQ(orvek::irq_to_desc(parent_virq)->wake_depth, 2u);
    // A set bit means no wake here, as with the mask register. The balance counts calls, while
    // this register shows only the last state.
    EXPECT_EQ(dev_model.regs[WAKE], 0x05u) << "the last change left interrupt 0 without wake";
    d->chip->bus_lock(d);
    EXPECT_EQ(d->chip->set_wake(d, 0), 0);
    EXPECT_EQ(d->chip->set_wake(d, 0), 0);
    d->chip->bus_sync_unlock(d);
    EXPECT_EQ(orvek::irq_to_desc(parent_virq)->wake_depth, 0u);
}

TEST_F(RegmapIrq, UnsupportedTriggerTypesChangeNothing)
{
    // These tables are static because TearDown deletes the chip after the test body has returned,
    // when locals would be gone.
    static const orvek::regmap_irq typed[] = {
        {.reg_offset = 0,
         .mask = 0x01,
         .type = {.type_reg_offset = 0, .type_reg_mask = 0x03, .type_rising_val = 1, .type_falling_val = 2,
                  .types_supported = orvek::IRQ_TYPE_EDGE_BOTH}},
    };
    static const unsigned config_base[] = {0x38};
    chip.irqs = typed;
    chip.num_irqs = 1;
    chip.num_regs = 1;
    chip.config_base = config_base;
    chip.num_config_bases = 1;
    chip.num_config_regs = 1;
    chip.set_type_config = orvek::regmap_irq_set_type_config_simple;
    add();
    int virq = orvek::regmap_irq_get_virq(data, 0);
    orvek::irq_data* d = orvek::irq_get_irq_data(unsigned(virq));
    d->chip->bus_lock(d);
    // An unsupported type is accepted with 0 but leaves the config register alone. Both edges then
    // combine the rising value 1 and the falling value 2 into 3.
    EXPECT_EQ(d->chip->set_type(d, orvek::IRQ_TYPE_LEVEL_HIGH), 0);
    d->chip->bus_sync_unlock(d);
    EXPECT_EQ(dev_model.regs[0x38], 0u);
    d->chip->bus_lock(d);
    EXPECT_EQ(d->chip->set_type(d, orvek::IRQ_TYPE_EDGE_BOTH), 0);
    d->chip->bus_sync_unlock(d);
    EXPECT_EQ(dev_model.regs[0x38], 3u);
}

TEST_F(RegmapIrq, BadDescriptionsAreRefused)
{
    // Each case starts from a fresh copy of the good description, so a refusal can only come from
    // the one field changed.
    orvek::regmap_irq_chip bad = chip;
    bad.unmask_base = 0x18;
    EXPECT_EQ(orvek::regmap_add_irq_chip(map, int(parent_virq), 0, 0, &bad, &data), -EINVAL);
    bad = chip;
    bad.num_regs = 0;
    EXPECT_EQ(orvek::regmap_add_irq_chip(map, int(parent_virq), 0, 0, &bad, &data), -EINVAL);
    bad = chip;
    bad.clear_on_unmask = 1;
    EXPECT_EQ(orvek::regmap_add_irq_chip(map, int(parent_virq), 0, 0, &bad, &data), -EINVAL);
    bad = chip;
    bad.num_regs = 1;  // interrupt 2 lies in register 1
    EXPECT_EQ(orvek::regmap_add_irq_chip(map, int(parent_virq), 0, 0, &bad, &data), -EINVAL);
    // TearDown deletes the chip when data is set, so a refused call must leave it null.
    EXPECT_EQ(data, nullptr);
}

TEST_F(RegmapIrq, AFailedParentRequestLeavesNoDomainBehind)
{
    static const orvek::fwnode_operations no_ops{};
    // The node gives the domain an identity, which lets the lookup at the end show that the failed
    // call removed it again.
    orvek::fwnode_handle node{};
    node.ops = &no_ops;
    libtest::log_capture log;
    // A number without a descriptor cannot be requested.
    int ret = orvek::regmap_add_irq_chip_fwnode(&node, map, 4000, 0, 0, &chip, &data);
    EXPECT_LT(ret, 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(log.text().find("Failed to request IRQ 4000 for test-irq"), std::string::npos) << log.text();
    EXPECT_EQ(orvek::irq_find_matching_fwnode(&node, orvek::DOMAIN_BUS_ANY), nullptr);
}

}  // namespace
