// Helpers of the driver-model tests that run as PID 1 with the tick on:
// plain devices added under /sys/devices and waits in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/slab.h>

namespace test_devices {

// A device named name, freed with its last reference; added unless add is
// false.
inline orvek::device* new_dev(const char* name, bool add = true)
{
    auto* dev = static_cast<orvek::device*>(orvek::kzalloc(sizeof(orvek::device), orvek::GFP_KERNEL));
    orvek::device_initialize(dev);
    dev->release = [](orvek::device* d) { orvek::kfree(d); };
    EXPECT_EQ(orvek::dev_set_name(dev, "%s", name), 0);
    if (add) {
        EXPECT_EQ(orvek::device_add(dev), 0);
    }
    return dev;
}

// Sleeps step_ms at a time until cond holds, at most steps times.
template <typename F>
bool eventually(F cond, int steps = 1000, unsigned step_ms = 10)
{
    for (int i = 0; i < steps; i++) {
        if (cond())
            return true;
        orvek::msleep(step_ms);
    }
    return cond();
}

}  // namespace test_devices
