// The regulator records' accessors and the lock discipline: nesting in one
// task, dependency sets (coupled regulators and supply chains) and the
// wound/wait back-off between tasks locking one set in opposite orders.
#include <random>

#include <orvek/atomic.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/wait.h>

#include "internal.h"
#include "kernel/sched/sleep_support.h"

namespace {

using namespace orvek;

// A regulator record as registration leaves it, without a class device.
struct test_rdev {
    regulator_desc desc{};
    regulator_ops ops{};
    regulation_constraints constraints{};
    // The record points back into this object (desc, ops, constraints and the coupled array), so a
    // test_rdev has to stay where it was built; a copy would share rdev and delete it twice.
    regulator_dev* rdev = new regulator_dev();
    // Slot 0 is the record itself, which leaves room for two couples, so a record takes at most
    // two couple() calls.
    regulator_dev* coupled[3] = {};
    regulator supply_handle{};

    test_rdev()
    {
        desc.name = "test";
        desc.ops = &ops;
        rdev->desc = &desc;
        rdev->constraints = &constraints;
        // A mutex can be taken under an acquire context only when both belong to one class, so
        // each record uses the regulators' class.
        ww_mutex_init(&rdev->mutex, &regulator_ww_class);
        coupled[0] = rdev;
        rdev->coupling_desc.coupled_rdevs = coupled;
        rdev->coupling_desc.n_coupled = 1;
        rdev->coupling_desc.n_resolved = 1;
    }
    ~test_rdev() { delete rdev; }
    void couple(test_rdev& other)
    {
        // An uncoupled record counts 1, itself, so the first couple lands in slot 1 and the count
        // becomes 2. Both sides are written, so locking from either one finds the other.
        coupled[rdev->coupling_desc.n_coupled++] = other.rdev;
        other.coupled[other.rdev->coupling_desc.n_coupled++] = rdev;
    }
    void supplied_by(test_rdev& supply)
    {
        supply_handle.rdev = supply.rdev;
        rdev->supply = &supply_handle;
    }
    // Compares with current, so it is true only when called from the task that holds the lock.
    bool held_by_me() const { return rdev->mutex_owner == current && ww_mutex_is_locked(&rdev->mutex); }
    // Owner, count and mutex are checked together, so an unlock that resets only some of them is
    // caught.
    bool free() const { return !rdev->mutex_owner && rdev->ref_cnt == 0 && !ww_mutex_is_locked(&rdev->mutex); }
};

class RegulatorLockTest : public sleep_test::SleepTest {};

TEST(RegulatorNames, ConstraintsNameThenDescriptorNameThenEmpty)
{
    struct {
        const char* constraints_name;
        const char* desc_name;
        const char* want;
    } cases[] = {
        {"vdd-core", "buck1", "vdd-core"},
        {nullptr, "buck1", "buck1"},
        {nullptr, nullptr, ""},
        {nullptr, "", ""},
    };
    for (auto& c : cases) {
        test_rdev r;
        r.constraints.name = c.constraints_name;
        r.desc.name = c.desc_name;
        EXPECT_STREQ(rdev_get_name(r.rdev), c.want);
        // Without constraints the first case falls back from "vdd-core" to "buck1", and a null
        // descriptor name still gives an empty string.
        r.rdev->constraints = nullptr;
        EXPECT_STREQ(rdev_get_name(r.rdev), c.desc_name ? c.desc_name : "");
    }
}

TEST(RegulatorNames, ModeToStatus)
{
    struct {
        unsigned mode;
        int status;
    } cases[] = {{REGULATOR_MODE_FAST, 3},   {REGULATOR_MODE_NORMAL, 4}, {REGULATOR_MODE_IDLE, 5},
                 {REGULATOR_MODE_STANDBY, 6}, {REGULATOR_MODE_INVALID, 8}, {3, 8}, {0x10, 8}};
    // 3 and 0x10 are none of the named modes and answer 8 like the invalid one.
    for (auto& c : cases)
        EXPECT_EQ(regulator_mode_to_status(c.mode), c.status) << c.mode;
}

TEST(RegulatorAccessors, CountVoltagesFollowsSwitchesUpTheirSupplies)
{
    test_rdev ldo, sw1, sw2;
    // Only the far end of the chain has voltages, so a 7 read through sw1 must have passed sw2 as
    // well.
    ldo.desc.n_voltages = 7;
    sw1.rdev->is_switch = 1;
    sw2.rdev->is_switch = 1;
    regulator h1{}, h2{};
    h1.rdev = sw1.rdev;
    h2.rdev = sw2.rdev;
    // A switch without a supply has no voltages to count.
    EXPECT_EQ(regulator_count_voltages(&h1), -EINVAL);
    sw1.supplied_by(sw2);
    sw2.supplied_by(ldo);
    EXPECT_EQ(regulator_count_voltages(&h1), 7);
    // A regulator without selectors that is not a switch does not look up.
    sw1.rdev->is_switch = 0;
    // sw1 still has its supply here, so the refusal comes from the cleared switch flag alone.
    EXPECT_EQ(regulator_count_voltages(&h1), -EINVAL);
    EXPECT_EQ(regulator_count_voltages(&h2), 7);
}

// What matters is its address: it differs from the register helper's, and the cases below tell the
// two apart.
int other_set_voltage_sel(regulator_dev*, unsigned) { return 0; }

TEST(RegulatorAccessors, HardwareSelectorOnlyThroughTheRegisterHelper)
{
    test_rdev r;
    r.desc.n_voltages = 16;
    r.desc.linear_min_sel = 2;
    r.desc.vsel_reg = 0x21;
    r.desc.vsel_mask = 0x3c;
    regulator h{};
    h.rdev = r.rdev;
    unsigned reg = 0, mask = 0;
    struct {
        int (*set_sel)(regulator_dev*, unsigned);
        unsigned selector;
        int want;
    } cases[] = {
        {regulator_set_voltage_sel_regmap, 16, -EINVAL}, {regulator_set_voltage_sel_regmap, 1, 0},
        {regulator_set_voltage_sel_regmap, 5, 5},        {regulator_set_voltage_sel_regmap, 15, 15},
        {other_set_voltage_sel, 5, -EOPNOTSUPP},         {other_set_voltage_sel, 1, 0},
        {nullptr, 16, -EINVAL},                          {nullptr, 3, -EOPNOTSUPP},
    };
    for (auto& c : cases) {
        // There are 16 selectors, 0 to 15, and the lowest linear one is 2. Selector 16 is refused
        // and 1 gives 0 whichever operation those cases set; 5 is in range, so its answer depends
        // on the operation.
        r.ops.set_voltage_sel = c.set_sel;
        EXPECT_EQ(regulator_list_hardware_vsel(&h, c.selector), c.want) << c.selector;
    }
    r.ops.set_voltage_sel = other_set_voltage_sel;
    EXPECT_EQ(regulator_get_hardware_vsel_register(&h, &reg, &mask), -EOPNOTSUPP);
    r.ops.set_voltage_sel = regulator_set_voltage_sel_regmap;
    EXPECT_EQ(regulator_get_hardware_vsel_register(&h, &reg, &mask), 0);
    EXPECT_EQ(reg, 0x21u);
    EXPECT_EQ(mask, 0x3cu);
    // Without a register map the handle answers -EOPNOTSUPP.
    EXPECT_EQ(PTR_ERR(regulator_get_regmap(&h)), -EOPNOTSUPP);
}

TEST_F(RegulatorLockTest, SameTaskNestsAndOnlyTheLastUnlockReleases)
{
    test_rdev r;
    bool other_got_it = false;
    task_struct* first = spawn([&] {
        regulator_lock(r.rdev);
        regulator_lock(r.rdev);
        EXPECT_EQ(r.rdev->ref_cnt, 2);
        EXPECT_TRUE(r.held_by_me());
        // Spawned while the count is 2, so this task has to wait for the first one's last unlock.
        spawn([&] {
            regulator_lock(r.rdev);
            other_got_it = true;
            EXPECT_EQ(r.rdev->ref_cnt, 1);
            regulator_unlock(r.rdev);
        });
        sched_test::sleep_in(TASK_UNINTERRUPTIBLE);  // woken below
        // The count goes from 2 to 1, which must keep the owner and must not let the waiter in.
        regulator_unlock(r.rdev);
        EXPECT_TRUE(r.held_by_me());
        EXPECT_FALSE(other_got_it);
        regulator_unlock(r.rdev);
    });
    run_until_idle();
    // The first task sleeps still holding the lock twice; the second waits.
    EXPECT_FALSE(other_got_it);
    EXPECT_EQ(r.rdev->ref_cnt, 2);
    wake_up_process(first);
    run_until_idle();
    EXPECT_TRUE(other_got_it);
    EXPECT_TRUE(r.free());
}

TEST_F(RegulatorLockTest, UnbalancedUnlockWarnsAndChangesNothing)
{
    test_rdev r;
    spawn([&] {
        // Nobody holds the lock, so the count has to stay at 0 and not drop to -1, which would
        // upset the next lock.
        regulator_unlock(r.rdev);
        EXPECT_EQ(r.rdev->ref_cnt, 0);
        // The lock still works as before.
        regulator_lock(r.rdev);
        EXPECT_EQ(r.rdev->ref_cnt, 1);
        EXPECT_TRUE(r.held_by_me());
        regulator_unlock(r.rdev);
    });
    run_until_idle();
    EXPECT_TRUE(r.free());
}

TEST_F(RegulatorLockTest, DependentLockHoldsCouplesAndSupplyChainsOnce)
{
    // a and b are coupled; a is fed by s, s by t; b is fed by a (its couple,
    // which is not taken twice).
    test_rdev a, b, s, t, bystander;
    a.couple(b);
    a.supplied_by(s);
    s.supplied_by(t);
    b.supplied_by(a);
    spawn([&] {
        // From b, the supplies s and t are reached only by way of a, yet both starting points must
        // give the same four locks.
        for (test_rdev* from : {&a, &b}) {
            ww_acquire_context ctx;
            regulator_lock_dependent(from->rdev, &ctx);
            for (test_rdev* r : {&a, &b, &s, &t}) {
                EXPECT_TRUE(r->held_by_me());
                // Starting from b, a turns up twice, as couple and as supply; a second lock would
                // nest and show as 2.
                EXPECT_EQ(r->rdev->ref_cnt, 1);
            }
            EXPECT_TRUE(bystander.free());
            // The list mutex must not stay held once the set is locked.
            EXPECT_FALSE(mutex_is_locked(&regulator_list_mutex));
            regulator_unlock_dependent(from->rdev, &ctx);
            for (test_rdev* r : {&a, &b, &s, &t})
                EXPECT_TRUE(r->free());
        }
        // The supply alone locks only its own chain.
        ww_acquire_context ctx;
        // Locking follows supplies upwards only: a is fed by s, but a consumer is not part of its
        // supply's set.
        regulator_lock_dependent(s.rdev, &ctx);
        EXPECT_TRUE(s.held_by_me() && t.held_by_me());
        EXPECT_TRUE(a.free() && b.free());
        regulator_unlock_dependent(s.rdev, &ctx);
    });
    run_until_idle();
    for (test_rdev* r : {&a, &b, &s, &t})
        EXPECT_TRUE(r->free());
}

// Gives the processor to the other runnable tasks.
void yield_now()
{
    // cond_resched() switches tasks only when a reschedule is pending, so the flag is set first.
    fetch_or(&current->ti.flags, TIF_NEED_RESCHED);
    cond_resched();
}

TEST_F(RegulatorLockTest, TwoTasksLockACoupledPairInOppositeOrders)
{
    constexpr int rounds = 10000;
    test_rdev a, b;
    a.couple(b);
    int done[2] = {0, 0};
    // Plain integers are enough because they are touched only with both locks held. Starting last
    // at -1 makes the first entry count as a switch.
    int inside = 0, overlap = 0, switches = 0, last = -1;
    auto body = [&](int who, unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < rounds; ++i) {
            ww_acquire_context ctx;
            // Zero to two yields vary which task reaches the locks first; the fixed seeds make the
            // sequence repeatable.
            for (unsigned n = rng() % 3; n; --n)
                yield_now();
            if (rng() % 2) {
                // Task 0 starts from a and task 1 from b. The coupling brings in the other lock,
                // so this form and regulator_lock_two() end up holding the same pair.
                regulator_lock_dependent((who ? b : a).rdev, &ctx);
            } else {
                regulator_lock_two((who ? b : a).rdev, (who ? a : b).rdev, &ctx);
            }
            // Nonzero before the increment means the other task is still between its lock and
            // unlock.
            if (inside++)
                ++overlap;
            if (last != who)
                ++switches;
            last = who;
            EXPECT_TRUE(a.held_by_me() && b.held_by_me());
            // Yielding with both locks held lets the other task run into them, which is what
            // forces the contention.
            for (unsigned n = rng() % 2; n; --n)
                yield_now();
            --inside;
            // Both forms release the same two locks.
            regulator_unlock(b.rdev);
            regulator_unlock(a.rdev);
            ++done[who];
        }
    };
    spawn([&] { body(0, 1); });
    spawn([&] { body(1, 2); });
    run_until_idle();
    // A deadlock would leave both tasks asleep and these counts short of the full number of
    // rounds.
    EXPECT_EQ(done[0], rounds);
    EXPECT_EQ(done[1], rounds);
    EXPECT_EQ(overlap, 0);
    // The two tasks really did interleave.
    EXPECT_GT(switches, 100);
    EXPECT_TRUE(a.free() && b.free());
}

TEST(RegulatorRegistries, CouplersAreKeptInRegistrationOrder)
{
    regulator_coupler c1{}, c2{};
    size_t before = list_count_nodes(&regulator_coupler_list);
    EXPECT_EQ(regulator_coupler_register(&c1), 0);
    EXPECT_EQ(regulator_coupler_register(&c2), 0);
    // The list head's prev is the tail, so c2 must be last with c1 just before it.
    EXPECT_EQ(regulator_coupler_list.prev, &c2.list);
    EXPECT_EQ(c2.list.prev, &c1.list);
    // Both couplers live on the stack while the list is global, so they must be unlinked before
    // the test returns.
    list_del(&c2.list);
    list_del(&c1.list);
    EXPECT_EQ(list_count_nodes(&regulator_coupler_list), before);
}

}  // namespace
