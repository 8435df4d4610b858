// Random sequences of consumer calls on a supply tree with a coupled pair,
// checked after every call against a reference model (counts, voltages,
// supplies, loads, bypass, error codes) and on every rail write against the
// coupling spread and the supply's dropout.
#include <map>
#include <random>

#include "reg_support.h"

namespace {

using namespace reg_test;

constexpr int SPREAD = 100000;
constexpr int DROPOUT = 200000;

// What one handle has asked for, as the model keeps it.
struct model_handle {
    regulator* h;
    int reg;  // index into the rails
    unsigned enables = 0;
    // Both stay 0 until a set_voltage is accepted, which aggregate() takes as no request; after
    // that they hold the range clamped to the rail's constraints.
    int min_uV = 0, max_uV = 0;
    int load = 0;
    bool bypass = false;
};

struct model_rail {
    test_reg* r;
    int uV;  // the output the model expects
    // Must be ascending, because lowest_in() returns the first entry that fits.
    std::vector<int> selectable;
};

// The lowest selectable voltage in [lo, hi], or -1.
int lowest_in(const std::vector<int>& sel, int lo, int hi)
{
    for (int v : sel)
        if (v >= lo && v <= hi)
            return v;
    return -1;
}

// A step picks a random call, works out the expected result from the model alone, updates the
// model and lets check() compare it with the framework's counts and the simulated registers.
// States that exist only in the middle of a call are caught by the checker on the PMIC instead.
TEST(RegulatorModel, RandomCallsMatchTheReferenceModel)
{
    pmic_model pmic;
    test_device parent("pmic-model");
    // vin feeds ldo1 and ldo2 with a dropout; A and B are coupled.
    test_reg vin(pmic, 0, "m-vin"), ldo1(pmic, 1, "m-ldo1"), ldo2(pmic, 2, "m-ldo2"), ra(pmic, 3, "m-a"),
        rb(pmic, 4, "m-b");
    // The driver operations below are lambdas without captures, so that they convert to plain
    // function pointers; they report through these static arrays, indexed by rail.
    static int last_load[5];
    static unsigned bypass_state[5];
    for (test_reg* r : {&vin, &ldo1, &ldo2, &ra, &rb}) {
        r->desc.uV_step = 50000;
        r->desc.n_voltages = 60;  // 0.6 .. 3.55 V
        r->c().valid_ops_mask |= REGULATOR_CHANGE_DRMS | REGULATOR_CHANGE_BYPASS | REGULATOR_CHANGE_MODE;
        r->ops.set_load = [](regulator_dev* rdev, int uA) {
            last_load[static_cast<test_reg*>(rdev_get_drvdata(rdev))->rail] = uA;
            return 0;
        };
        r->ops.set_bypass = [](regulator_dev* rdev, bool on) {
            bypass_state[static_cast<test_reg*>(rdev_get_drvdata(rdev))->rail] = on;
            return 0;
        };
        r->ops.set_mode = [](regulator_dev*, unsigned) { return 0; };
        r->c().valid_modes_mask = REGULATOR_MODE_NORMAL | REGULATOR_MODE_IDLE;
    }
    vin.c().min_uV = 600000;
    vin.c().max_uV = 3550000;
    // The highest LDO output, 3.0 V, plus the 0.2 V dropout needs 3.2 V on vin, which its 3.55 V
    // maximum allows.
    for (test_reg* r : {&ldo1, &ldo2}) {
        r->desc.supply_name = "m-vin";
        r->desc.min_dropout_uV = DROPOUT;
        r->c().min_uV = 800000;
        r->c().max_uV = 3000000;
    }
    static u32 spread[] = {SPREAD};
    for (test_reg* r : {&ra, &rb}) {
        // Always-on accounts for one use without any consumer, which check() adds for rail 3.
        r->c().always_on = 1;
        r->c().max_spread = spread;
        r->c().min_uV = 1000000;
        r->c().max_uV = 1300000;
        r->c().valid_ops_mask &= ~REGULATOR_CHANGE_MODE;
    }
    ra.config.of_node = node("/regulator-tests/coupled-a");
    rb.config.of_node = node("/regulator-tests/coupled-b");
    // Selector registers sit at 2n, so 6 and 8 belong to rails 3 and 4, and selector 8 means
    // 600000 + 8 * 50000 = 1000000 uV.
    pmic.regs[6] = pmic.regs[8] = 8;  // both at 1.0 V
    pmic.regs[0] = 8;                  // vin at 1.0 V
    for (test_reg* r : {&vin, &ldo1, &ldo2, &ra})
        ASSERT_EQ(r->add(parent), 0);
    test_device dev("model-user");
    // Until its partner is there, the coupled regulator cannot be had.
    EXPECT_EQ(err_of(regulator_get(dev, "m-a")), -EPROBE_DEFER);
    ASSERT_EQ(rb.add(parent), 0);

    auto uV_of = [&](unsigned rail) { return 600000 + int(pmic.regs[2 * rail] & 0x7f) * 50000; };
    // Every rail write keeps the pair within its spread and the inputs of
    // switched-on LDOs above their outputs by the dropout.
    int violations = 0;
    // Runs after every successful register write and only counts; check() turns the count into a
    // failure that names the step.
    pmic.checkers.push_back([&] {
        if (std::abs(uV_of(3) - uV_of(4)) > SPREAD)
            violations++;
        // Bit 0 of register 2n+1 is the LDO's switch. An LDO set to 1.8 V needs 2.0 V on vin only
        // while that bit is set.
        for (unsigned ldo : {1u, 2u})
            if (pmic.regs[2 * ldo + 1] & 1 && uV_of(0) - uV_of(ldo) < DROPOUT)
                violations++;
    });

    std::vector<int> sel;
    for (int i = 0; i < 60; ++i)
        sel.push_back(600000 + i * 50000);
    // The LDO voltages are read back after registration rather than assumed. The voltage of vin is
    // not compared, as check() starts at index 1. B has no entry because it follows A: with A at
    // 1.25 V it must be at 1.15 V, with A at 1.05 V at its 1.0 V minimum.
    std::vector<model_rail> rails = {{&vin, 1000000, sel}, {&ldo1, uV_of(1), sel}, {&ldo2, uV_of(2), sel},
                                     {&ra, 1000000, sel}};
    const char* names[] = {"m-vin", "m-ldo1", "m-ldo2", "m-a"};
    std::vector<model_handle> handles;
    // The fixed seed gives the same sequence of calls on every run, so a failing step can be
    // reproduced.
    std::mt19937 rng(20270101);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };

    auto check = [&](const char* what, int step) {
        SCOPED_TRACE(std::string(what) + " at step " + std::to_string(step));
        for (int i = 1; i < 4; ++i) {
            regulator_dev* rdev = rails[size_t(i)].r->rdev;
            unsigned open = 0, on = 0;
            int load = 0;
            for (auto& mh : handles) {
                if (mh.reg != i)
                    continue;
                open++;
                // A handle adds one to use_count however often it is enabled, and its load counts
                // only while it is enabled.
                if (mh.enables) {
                    on++;
                    load += mh.load;
                }
            }
            EXPECT_EQ(rdev->open_count, open) << names[i];
            EXPECT_EQ(rdev->use_count, on + (i == 3 ? 1u : 0u)) << names[i];
            if (i != 3) {
                EXPECT_EQ(rails[size_t(i)].r->hw_on(), on > 0) << names[i];
                if (on) {
                    EXPECT_EQ(last_load[i], load) << names[i];
                }
            }
            EXPECT_EQ(uV_of(unsigned(i)), rails[size_t(i)].uV) << names[i];
        }
        // The supply is on exactly while an LDO is.
        bool needed = ldo1.rdev->use_count || ldo2.rdev->use_count;
        EXPECT_EQ(vin.hw_on(), needed);
        EXPECT_EQ(vin.rdev->use_count, unsigned(bool(ldo1.rdev->use_count)) + unsigned(bool(ldo2.rdev->use_count)));
        // The partner follows A within the spread, as low as it may.
        EXPECT_EQ(uV_of(4), std::max(1000000, rails[3].uV - SPREAD));
        EXPECT_EQ(violations, 0);
    };

    // The aggregated request of rail i, given its handles (and for vin the
    // needs of the LDOs).
    auto aggregate = [&](int i, int* lo, int* hi) {
        *lo = rails[size_t(i)].r->c().min_uV;
        *hi = rails[size_t(i)].r->c().max_uV;
        // Requests of handles that are not enabled count too. Conflicting requests leave lo above
        // hi, which the caller has to handle.
        for (auto& mh : handles) {
            if (mh.reg != i || (!mh.min_uV && !mh.max_uV))
                continue;
            *lo = std::max(*lo, mh.min_uV);
            *hi = std::min(*hi, mh.max_uV);
        }
    };

    // Switching a coupled regulator balances the pair to the requests of
    // the moment.
    auto rebalance = [&](int i) {
        if (i != 3)
            return;
        int lo, hi;
        aggregate(i, &lo, &hi);
        // A range always exists here: every accepted request on A has a maximum of 1.3 V and a
        // minimum no higher than that.
        rails[3].uV = lowest_in(rails[3].selectable, lo, hi);
    };

    for (int step = 0; step < 3000; ++step) {
        int op = pick(8);
        // The other calls need a handle, so an empty list forces a get. With eight handles open,
        // op 0 ends in the default case and does nothing.
        if (handles.empty() || (op == 0 && handles.size() < 8)) {
            int i = 1 + pick(3);
            regulator* h = regulator_get(dev, names[i]);
            ASSERT_FALSE(IS_ERR(h));
            handles.push_back({h, i});
            // An exclusive handle needs the regulator to itself.
            EXPECT_EQ(err_of(regulator_get_exclusive(dev, names[i])), -EBUSY);
            check("get", step);
            continue;
        }
        size_t k = size_t(pick(int(handles.size())));
        // The reference is valid until the erase in case 1; mh must not be used after it.
        model_handle& mh = handles[k];
        switch (op) {
        case 1: {  // put
            while (mh.enables) {
                ASSERT_EQ(regulator_disable(mh.h), 0);
                mh.enables--;
                rebalance(mh.reg);
            }
            if (mh.bypass)
                regulator_allow_bypass(mh.h, false);
            regulator_put(mh.h);
            // Dropping a request does not move the rail: the model keeps its voltage until a later
            // call sets it anew.
            handles.erase(handles.begin() + long(k));
            check("put", step);
            break;
        }
        case 2:
            ASSERT_EQ(regulator_enable(mh.h), 0);
            mh.enables++;
            rebalance(mh.reg);
            check("enable", step);
            break;
        case 3: {
            // A handle with no enables of its own gets -EIO, even if other handles keep the rail
            // on.
            int want = mh.enables ? 0 : -EIO;
            console_capture cap;  // the unbalanced warning
            EXPECT_EQ(regulator_disable(mh.h), want);
            if (!want) {
                mh.enables--;
                rebalance(mh.reg);
            }
            check("disable", step);
            break;
        }
        case 4: {  // set_voltage
            int lo, hi;
            if (mh.reg == 3) {
                lo = 1000000 + pick(7) * 50000;
                hi = 1300000;  // the pair can always walk there
            } else {
                // Minimums of 0.7 to 3.15 V overstep the LDO limits of 0.8 to 3.0 V on both sides.
                // A request of 700000-780000 clamps to 800000-780000 and is refused, while
                // 700000-820000 becomes 800000-820000.
                lo = 700000 + pick(50) * 50000;
                hi = lo + pick(5) * 40000;
            }
            if (pick(20) == 0)
                std::swap(lo, hi);
            int old_min = mh.min_uV, old_max = mh.max_uV;
            int ret;
            {
                console_capture cap;
                ret = regulator_set_voltage(mh.h, lo, hi);
            }
            if (lo > hi) {
                EXPECT_EQ(ret, -EINVAL);
                check("set_voltage upside down", step);
                break;
            }
            auto& rc = rails[size_t(mh.reg)].r->c();
            int clo = std::max(lo, rc.min_uV), chi = std::min(hi, rc.max_uV);
            if (clo > chi) {
                EXPECT_EQ(ret, -EINVAL);
                check("set_voltage outside", step);
                break;
            }
            // A repeated request leaves the rail alone even if it could go lower. Say one handle
            // asks for 1.0-1.16 V and another for exactly 1.1 V, so the rail is at 1.1 V; after
            // the second is put, the first repeats its range, gets 0, and the rail stays at 1.1 V.
            if (clo == old_min && chi == old_max) {
                EXPECT_EQ(ret, 0);
                check("set_voltage same", step);
                break;
            }
            // Entered before the outcome is known, because aggregate() reads the request from the
            // handle; a refusal restores the old range below.
            mh.min_uV = clo;
            mh.max_uV = chi;
            int alo, ahi;
            aggregate(mh.reg, &alo, &ahi);
            // If one handle holds 1.0-1.04 V and another asks for 1.2 V, alo is 1.2 V and ahi 1.04
            // V, so the target is -1 and the call must fail.
            int target = alo <= ahi ? lowest_in(rails[size_t(mh.reg)].selectable, alo, ahi) : -1;
            if (target < 0) {
                EXPECT_EQ(ret, -EINVAL) << lo << "-" << hi;
                mh.min_uV = old_min;
                mh.max_uV = old_max;
            } else {
                EXPECT_EQ(ret, 0) << lo << "-" << hi;
                rails[size_t(mh.reg)].uV = target;
            }
            check("set_voltage", step);
            break;
        }
        case 5: {
            int load = pick(4) * 1000;
            EXPECT_EQ(regulator_set_load(mh.h, load), 0);
            mh.load = load;
            check("set_load", step);
            break;
        }
        case 6: {
            unsigned modes[] = {REGULATOR_MODE_IDLE, 16, REGULATOR_MODE_STANDBY};
            unsigned mode = modes[pick(3)];
            // Mode 16 is expected to fail with -EINVAL on A too, ahead of the missing permission.
            // STANDBY is expected to succeed on the LDOs although valid_modes_mask lists only
            // NORMAL and IDLE.
            int want = mode == 16 ? -EINVAL : mh.reg == 3 ? -EPERM : 0;
            console_capture cap;
            EXPECT_EQ(regulator_set_mode(mh.h, mode), want) << mode;
            check("set_mode", step);
            break;
        }
        case 7: {
            bool allow = pick(2);
            bool was = mh.bypass;
            EXPECT_EQ(regulator_allow_bypass(mh.h, allow), 0);
            mh.bypass = allow;
            // Bypass takes the consent of every open handle on the rail. With two handles, the
            // first yes makes 1 of 2 and bypass_state is not checked; the second makes 2 of 2 and
            // it must be 1. A single withdrawal must leave it 0.
            unsigned allowing = 0, open = 0;
            for (auto& o : handles) {
                if (o.reg != mh.reg)
                    continue;
                open++;
                allowing += o.bypass;
            }
            EXPECT_EQ(rails[size_t(mh.reg)].r->rdev->bypass_count, allowing);
            // Only a change of this handle's answer is passed on.
            if (allow && !was && allowing == open) {
                EXPECT_EQ(bypass_state[mh.reg], 1u);
            }
            if (!allow && was) {
                EXPECT_EQ(bypass_state[mh.reg], 0u);
            }
            check("bypass", step);
            break;
        }
        default:
            break;
        }
        // After a mismatch the model no longer describes the framework, so later steps would only
        // add noise. The release below still runs.
        if (HasFatalFailure() || HasFailure())
            break;
    }
    // The checker refers to locals such as violations, which are destroyed before the test_reg
    // objects, and their destructors still unregister regulators on this PMIC.
    pmic.checkers.clear();
    for (auto& mh : handles) {
        // The final test wraps enables to the largest unsigned value; the count is not read again.
        while (mh.enables--)
            regulator_disable(mh.h);
        if (mh.bypass)
            regulator_allow_bypass(mh.h, false);
        regulator_put(mh.h);
    }
}

}  // namespace
