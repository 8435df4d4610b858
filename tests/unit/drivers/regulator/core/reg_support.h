// Support for the regulator tests: a simulated PMIC on a register map whose
// rails follow their selector and switch registers over virtual time, test
// regulators of every selector kind on it, consumer devices, and the
// console captured as text.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpiolib.h"
#include "internal.h"
#include "support/console_capture.h"
#include "support/gpio_test_chip.h"

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/device_link.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_machine.h>
#include <orvek/linear_range.h>
#include <orvek/notifier.h>
#include <orvek/of.h>
#include <orvek/property.h>
#include <orvek/regmap.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>
#include <orvek/arch/time.h>
#include <orvek/jiffies.h>

namespace reg_test {

using namespace orvek;
using test_support::console_capture;
inline std::string& log_text = test_support::console_text;

// Virtual time at timebase resolution (the kernel's clocks and sleeps go by
// ticks on the simulated board).
inline u64 now_us() { return sched_clock() / 1000; }
// One tick of the simulated board: the most a sleep may overrun its end.
constexpr u64 TICK_US = 1000000 / HZ;
inline int err_of(const void* p) { return IS_ERR(p) ? int(PTR_ERR(p)) : 0; }

inline device_node* node(const char* path)
{
    device_node* np = of_find_node_by_path(path);
    EXPECT_NE(np, nullptr) << path;
    return np;
}

// A named device, added to the device model, optionally on a node.
struct test_device {
    device dev{};
    bool added = false;
    explicit test_device(const char* name, device_node* np = nullptr)
    {
        device_initialize(&dev);
        dev.release = [](device*) {};
        EXPECT_EQ(dev_set_name(&dev, "%s", name), 0);
        if (np)
            device_set_node(&dev, of_fwnode_handle(np));
        added = device_add(&dev) == 0;
        EXPECT_TRUE(added) << name;
    }
    ~test_device()
    {
        devres_release_all(&dev);
        if (added)
            device_del(&dev);
        // Links to it are freed by a worker: let it finish first.
        device_link_wait_removal();
        put_device(&dev);
    }
    operator device*() { return &dev; }
};

// The PMIC: 8-bit registers behind a register map. Every write is recorded
// with its virtual time, and the checkers run after each one.
struct pmic_model {
    struct write_rec {
        u64 t_us;
        unsigned reg;
        unsigned val;
    };
    unsigned regs[64] = {};
    std::vector<write_rec> writes;
    std::vector<std::function<void()>> checkers;
    int fail_reg = -1;  // writes to it fail with -EIO
    regmap* map = nullptr;

    pmic_model()
    {
        regmap_config c{};
        c.reg_bits = 8;
        c.val_bits = 8;
        c.max_register = 63;
        c.reg_read = rd;
        c.reg_write = wr;
        map = regmap_init(nullptr, nullptr, this, &c);
        EXPECT_FALSE(IS_ERR(map));
    }
    ~pmic_model() { regmap_exit(map); }
    pmic_model(const pmic_model&) = delete;
    pmic_model& operator=(const pmic_model&) = delete;

    static int rd(void* ctx, unsigned reg, unsigned* val)
    {
        *val = static_cast<pmic_model*>(ctx)->regs[reg];
        return 0;
    }
    static int wr(void* ctx, unsigned reg, unsigned val)
    {
        auto* p = static_cast<pmic_model*>(ctx);
        if (int(reg) == p->fail_reg)
            return -EIO;
        p->regs[reg] = val;
        p->writes.push_back({now_us(), reg, val});
        for (auto& c : p->checkers)
            c();
        return 0;
    }
    // The values written to reg, in order.
    std::vector<unsigned> writes_to(unsigned reg) const
    {
        std::vector<unsigned> v;
        for (auto& w : writes)
            if (w.reg == reg)
                v.push_back(w.val);
        return v;
    }
};

enum class vkind { linear, ranges, pickable, table, fixed, none };
enum class ekind { reg, gpio, none };

// A test regulator on the PMIC: its descriptor, operations, constraints and
// configuration, filled by the kind of selector map and switch it has.
// Rail n uses register 2n for its selector and 2n+1 for its switch (bit 0);
// pickable rails select their range in register 32+n (bits 6-7).
struct test_reg {
    pmic_model* pmic;
    unsigned rail;
    std::string name;
    regulator_desc desc{};
    regulator_ops ops{};
    regulator_init_data init{};
    regulator_config config{};
    regulator_dev* rdev = nullptr;
    // Set-up of the model: the rail's output comes up startup_us after its
    // switch-on and slews at slew_uV_us.
    unsigned startup_us = 0;
    unsigned slew_uV_us = 0;

    test_reg(pmic_model& p, unsigned n, const char* reg_name, vkind v = vkind::linear, ekind e = ekind::reg)
        : pmic(&p), rail(n), name(reg_name)
    {
        desc.name = name.c_str();
        desc.id = int(n);
        desc.type = REGULATOR_VOLTAGE;
        desc.ops = &ops;
        desc.vsel_reg = 2 * n;
        desc.vsel_mask = 0x7f;
        desc.enable_reg = 2 * n + 1;
        desc.enable_mask = 0x1;
        static const linear_range ranges[] = {
            {600000, 0, 15, 50000},   // 0.60 .. 1.35 V
            {1400000, 16, 31, 100000},  // 1.40 .. 2.90 V
        };
        static const linear_range pickable[] = {
            {500000, 0, 7, 100000},    // range 0: 0.5 .. 1.2 V
            {2000000, 0, 7, 200000},   // range 1: 2.0 .. 3.4 V
        };
        static const unsigned pickable_sels[] = {0x0, 0x1};
        static const unsigned table[] = {1200000, 1800000, 2500000, 3300000};
        switch (v) {
        case vkind::linear:
            desc.min_uV = 600000;
            desc.uV_step = 12500;
            desc.n_voltages = 80;
            ops.list_voltage = regulator_list_voltage_linear;
            break;
        case vkind::ranges:
            desc.linear_ranges = ranges;
            desc.n_linear_ranges = 2;
            desc.n_voltages = 32;
            ops.list_voltage = regulator_list_voltage_linear_range;
            break;
        case vkind::pickable:
            desc.linear_ranges = pickable;
            desc.n_linear_ranges = 2;
            desc.linear_range_selectors_bitfield = pickable_sels;
            desc.n_voltages = 16;
            desc.vsel_mask = 0x7;
            desc.vsel_range_reg = 32 + n;
            desc.vsel_range_mask = 0xc0;
            ops.list_voltage = regulator_list_voltage_pickable_linear_range;
            break;
        case vkind::table:
            desc.volt_table = table;
            desc.n_voltages = 4;
            ops.list_voltage = regulator_list_voltage_table;
            break;
        case vkind::fixed:
            desc.fixed_uV = 3300000;
            desc.n_voltages = 1;
            break;
        case vkind::none:
            break;
        }
        if (v == vkind::linear || v == vkind::ranges || v == vkind::table) {
            ops.set_voltage_sel = regulator_set_voltage_sel_regmap;
            ops.get_voltage_sel = regulator_get_voltage_sel_regmap;
        }
        if (e == ekind::reg) {
            ops.enable = regulator_enable_regmap;
            ops.disable = regulator_disable_regmap;
            ops.is_enabled = regulator_is_enabled_regmap;
        }
        init.constraints.valid_ops_mask = REGULATOR_CHANGE_STATUS | REGULATOR_CHANGE_VOLTAGE;
        config.init_data = &init;
        config.regmap = p.map;
        config.driver_data = this;
    }
    ~test_reg() { unregister(); }
    test_reg(const test_reg&) = delete;
    test_reg& operator=(const test_reg&) = delete;

    regulation_constraints& c() { return init.constraints; }

    // 0 or the registration's error.
    int add(device* parent)
    {
        config.dev = parent;
        regulator_dev* r = regulator_register(parent, &desc, &config);
        if (IS_ERR(r))
            return int(PTR_ERR(r));
        rdev = r;
        return 0;
    }
    void unregister()
    {
        if (rdev)
            regulator_unregister(rdev);
        rdev = nullptr;
    }

    bool hw_on() const { return pmic->regs[2 * rail + 1] & 1; }
    unsigned hw_sel() const { return pmic->regs[2 * rail] & desc.vsel_mask; }
    // The voltage the selector register asks for now (0 when off).
    int hw_uV()
    {
        if (!hw_on() && ops.enable)
            return 0;
        if (desc.fixed_uV)
            return desc.fixed_uV;
        int sel = regulator_get_voltage_rdev(rdev);
        return sel;
    }
    // The rail's output at time t_us: off, ramping up after the switch-on,
    // or slewing after each selector write.
    int output_uV(u64 t_us) const
    {
        // Before its first write the selector holds what the register holds.
        unsigned vsel = pmic->regs[desc.vsel_reg] & desc.vsel_mask;
        for (auto& w : pmic->writes) {
            if (w.reg == desc.vsel_reg) {
                vsel = ~0u;
                break;
            }
        }
        int sel_uV = vsel != ~0u && desc.ops->list_voltage ? desc.ops->list_voltage(rdev, vsel) : desc.fixed_uV;
        int from_uV = sel_uV;
        u64 sel_t = 0, on_t = 0;
        bool on = false;
        for (auto& w : pmic->writes) {
            if (w.t_us > t_us)
                break;
            if (w.reg == 2 * rail + 1) {
                bool now_on = w.val & 1;
                if (now_on && !on)
                    on_t = w.t_us;
                on = now_on;
            } else if (w.reg == 2 * rail) {
                from_uV = level_at(sel_uV, from_uV, sel_t, w.t_us);
                vsel = w.val & desc.vsel_mask;
                sel_uV = desc.ops->list_voltage ? desc.ops->list_voltage(rdev, vsel) : desc.fixed_uV;
                sel_t = w.t_us;
            }
        }
        if (!on)
            return 0;
        if (startup_us && t_us < on_t + startup_us)
            return int((long long)level_at(sel_uV, from_uV, sel_t, t_us) * (long long)(t_us - on_t) / startup_us);
        return level_at(sel_uV, from_uV, sel_t, t_us);
    }
    int level_at(int target, int from, u64 since, u64 t) const
    {
        if (!slew_uV_us || since == 0)
            return target;
        long long moved = (long long)(t - since) * slew_uV_us;
        if (target > from)
            return int(std::min<long long>(target, from + moved));
        return int(std::max<long long>(target, from - moved));
    }
};

// A board's GPIO controller for enable lines, found by its label.
struct enable_gpios {
    test_support::gpio_test_chip chip;
    gpio_lookup_table* table = nullptr;
    std::string dev_name;
    explicit enable_gpios(const char* consumer_name) : dev_name(consumer_name)
    {
        EXPECT_EQ(chip.add("reg-en", 8), 0);
        table = static_cast<gpio_lookup_table*>(calloc(1, sizeof(gpio_lookup_table) + 4 * sizeof(gpio_lookup_entry)));
        table->dev_id = dev_name.c_str();
        for (u32 i = 0; i < 3; ++i)
            table->table[i] = {"reg-en", u16(i), "enable", i, 0};
        gpiod_add_lookup_table(table);
    }
    ~enable_gpios()
    {
        gpiod_remove_lookup_table(table);
        free(table);
    }
    gpio_desc* get(device* dev, unsigned idx)
    {
        gpio_desc* d = gpiod_get_index(dev, "enable", idx, GPIOD_OUT_LOW);
        EXPECT_FALSE(IS_ERR(d));
        return d;
    }
    bool requested(unsigned line) { return desc_test(chip.desc(line), DESC_REQUESTED); }
    int level(unsigned line) { return chip.level[line]; }
};

// Records the events of a regulator's notifier chain; may veto one event.
struct event_log {
    notifier_block nb{};
    std::vector<unsigned long> events;
    std::vector<unsigned long> data;
    unsigned long veto = 0;
    event_log()
    {
        nb.notifier_call = [](notifier_block* b, unsigned long ev, void* d) -> int {
            auto* self = container_of(b, event_log, nb);
            self->events.push_back(ev);
            if (ev == REGULATOR_EVENT_PRE_VOLTAGE_CHANGE)
                self->data.push_back(static_cast<pre_voltage_change_data*>(d)->min_uV);
            else
                self->data.push_back(reinterpret_cast<unsigned long>(d));
            return ev == self->veto ? NOTIFY_STOP_MASK : NOTIFY_OK;
        };
    }
};

// A PMIC with regulators made by the test and handles taken by it; the
// handles are switched off and released before the regulators go.
struct pmic_fixture : ::testing::Test {
    pmic_model pmic;
    test_device parent{"pmic-fixture"};
    test_device dev{"fixture-user"};
    std::vector<regulator*> handles;
    std::vector<std::unique_ptr<test_reg>> regs;
    test_reg& make(unsigned n, const char* name, vkind v = vkind::linear, ekind e = ekind::reg)
    {
        regs.push_back(std::make_unique<test_reg>(pmic, n, name, v, e));
        return *regs.back();
    }
    regulator* get(const char* id)
    {
        regulator* h = regulator_get(dev, id);
        EXPECT_FALSE(IS_ERR(h)) << id;
        handles.push_back(h);
        return h;
    }
    void TearDown() override
    {
        pmic.checkers.clear();
        for (regulator* h : handles) {
            while (h->enable_count)
                regulator_disable(h);
            regulator_put(h);
        }
        while (!regs.empty())
            regs.pop_back();
    }
};

inline size_t regulator_count()
{
    size_t n = 0;
    class_for_each_device(&regulator_class, nullptr, &n, [](device*, void* d) {
        ++*static_cast<size_t*>(d);
        return 0;
    });
    return n;
}

}  // namespace reg_test
