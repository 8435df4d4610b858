// A devlink driver for the tests: a small model of a device whose hooks
// record their calls and answer from the model.
#pragma once

#include <orvek/devlink.h>
#include <orvek/device.h>

#include <string>
#include <vector>

namespace dltest {

using namespace orvek;

struct model {
    std::vector<std::string> calls;
    int reload_down_err = 0;
    int reload_up_err = 0;
    u32 performed_extra = 0;  // added to the requested action's bit
    u16 eswitch_mode = DEVLINK_ESWITCH_MODE_LEGACY;
    u8 inline_mode = 0;
    u8 encap_mode = 0;
    int eswitch_get_err = 0;
    int info_err = 0;
    // Flash update: the blob and parameters seen, the progress reported.
    std::string flashed;
    std::string flashed_component;
    u32 flashed_mask = 0;
    int flash_err = 0;
    bool selftest_flash = true;
    int selftest_status = 1;
};

// Every reload action and the no-reset limit.
extern const devlink_ops full_ops;
// Self-tests, information and flash update besides; the overwrite mask too.
extern const devlink_ops info_ops;
// No reload hooks, no eswitch hooks.
extern const devlink_ops bare_ops;

// A parent device on the bus "testbus" with the given name.
struct test_dev {
    bus_type bus{};
    device dev{};
    std::string name;
    explicit test_dev(std::string n) : name(std::move(n))
    {
        bus.name = "testbus";
        dev.bus = &bus;
        dev.initial_name = name.c_str();
    }
};

inline model* model_of(devlink* dl) { return static_cast<model*>(devlink_priv(dl)); }

}  // namespace dltest
