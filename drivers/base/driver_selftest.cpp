// The boot option "driver_selftest" registers a bus, a driver and three
// devices at the device level: one binds, one defers and one refuses. At the
// late level, after the deferred-probe step (which links before this file),
// the deferred device must have bound on its retry, and unregistering the
// driver must leave every device unbound.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

bool driver_selftest_requested;

__init int driver_selftest_setup(char*)
{
    driver_selftest_requested = true;
    return 1;
}
__setup("driver_selftest", driver_selftest_setup);

struct selftest_dev {
    device dev;
    const int* answers;  // the probe's results in turn; the last repeats
    int count;
    int calls;
};

int selftest_probe(device* dev)
{
    auto* s = container_of(dev, selftest_dev, dev);
    int r = s->answers[s->calls < s->count ? s->calls : s->count - 1];
    ++s->calls;
    return r;
}

const bus_type selftest_bus = {.name = "selftest"};
device_driver selftest_driver = {.name = "selftest_drv", .bus = &selftest_bus, .probe = selftest_probe};

const int binds[] = {0};
const int defers_once[] = {-EPROBE_DEFER, 0};
const int refuses[] = {-ENODEV};

selftest_dev devs[3] = {
    {.dev = {}, .answers = binds, .count = 1, .calls = 0},
    {.dev = {}, .answers = defers_once, .count = 2, .calls = 0},
    {.dev = {}, .answers = refuses, .count = 1, .calls = 0},
};

int failures;

void check(bool ok, int n, const char* what)
{
    if (ok) {
        pr_info("ok %d - driver_selftest: %s\n", n, what);
    } else {
        pr_err("driver_selftest: FAILED %d - %s\n", n, what);
        ++failures;
    }
}

__init int driver_selftest_init()
{
    if (!driver_selftest_requested)
        return 0;
    if (int err = bus_register(&selftest_bus)) {
        pr_err("driver_selftest: FAILED to register the bus: %d\n", err);
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        device_initialize(&devs[i].dev);
        devs[i].dev.bus = &selftest_bus;
        dev_set_name(&devs[i].dev, "st%d", i);
        if (int err = device_add(&devs[i].dev))
            pr_err("driver_selftest: FAILED to add st%d: %d\n", i, err);
    }
    check(driver_register(&selftest_driver) == 0, 1, "driver registered");
    check(device_is_bound(&devs[0].dev) && !device_is_bound(&devs[1].dev) && !device_is_bound(&devs[2].dev) &&
              sysfs_path_mode("/sys/bus/selftest/drivers/selftest_drv/st0") == 0755,
          2, "st0 bound, st1 deferred, st2 refused");
    return 0;
}
device_initcall(driver_selftest_init);

__init int driver_selftest_late()
{
    if (!driver_selftest_requested)
        return 0;
    wait_for_device_probe();
    check(device_is_bound(&devs[1].dev) && devs[1].calls == 2, 3, "the deferred device bound on its retry");
    driver_unregister(&selftest_driver);
    check(!device_is_bound(&devs[0].dev) && !device_is_bound(&devs[1].dev) &&
              sysfs_path_mode("/sys/devices/st0/driver") == 0,
          4, "unregistering the driver unbound its devices");
    // The records are static: they stay registered, unbound.
    pr_info("driver_selftest: done, %d failures\n", failures);
    return 0;
}
late_initcall(driver_selftest_late);

}  // namespace

}  // namespace orvek
