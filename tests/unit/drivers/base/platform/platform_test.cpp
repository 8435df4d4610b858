// The platform bus: device names and automatic ids, the match order,
// resources claimed and given back, interrupt lookups, the "modalias" file
// and uevent, and probe-once drivers.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ioport.h>
#include <orvek/kobject.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include <string>
#include <vector>

#include "lib/test_support.h"

namespace {

std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

orvek::platform_device* make(const char* name, int id, std::vector<orvek::resource> res = {})
{
    orvek::platform_device* pdev = orvek::platform_device_alloc(name, id);
    EXPECT_NE(pdev, nullptr);
    if (!res.empty()) {
        EXPECT_EQ(orvek::platform_device_add_resources(pdev, res.data(), unsigned(res.size())), 0);
    }
    return pdev;
}

orvek::resource mem(orvek::resource_size_t start, orvek::resource_size_t size)
{
    return {.start = start, .end = start + size - 1, .name = nullptr, .flags = orvek::IORESOURCE_MEM};
}

orvek::resource irq(orvek::resource_size_t n, unsigned long extra = 0, const char* name = nullptr)
{
    return {.start = n, .end = n, .name = name, .flags = orvek::IORESOURCE_IRQ | extra};
}

TEST(PlatformNames, IdsNameTheDeviceAndAutomaticIdsGoBackAtDelete)
{
    struct {
        int id;
        const char* want;
    } cases[] = {{-1, "pn"}, {0, "pn.0"}, {7, "pn.7"}};
    for (auto& c : cases) {
        orvek::platform_device* pdev = make("pn", c.id);
        ASSERT_EQ(orvek::platform_device_add(pdev), 0) << c.id;
        EXPECT_STREQ(orvek::dev_name(&pdev->dev), c.want);
        char buf[1024];
        EXPECT_GE(orvek::sysfs_list_dir((std::string("/sys/devices/platform/") + c.want).c_str(), buf, sizeof buf), 0)
            << c.want;
        orvek::platform_device_unregister(pdev);
    }

    // A holder keeps number 0 while another device comes and goes.
    orvek::platform_device* holder = make("pa", orvek::PLATFORM_ID_AUTO);
    ASSERT_EQ(orvek::platform_device_add(holder), 0);
    EXPECT_STREQ(orvek::dev_name(&holder->dev), "pa.0.auto");
    orvek::platform_device* pdev = make("pa", orvek::PLATFORM_ID_AUTO);
    ASSERT_EQ(orvek::platform_device_add(pdev), 0);
    EXPECT_STREQ(orvek::dev_name(&pdev->dev), "pa.1.auto");
    EXPECT_EQ(pdev->id, 1);
    orvek::platform_device_del(pdev);
    EXPECT_EQ(pdev->id, orvek::PLATFORM_ID_AUTO) << "not added: the id reads -2";
    orvek::platform_device* other = make("pa", orvek::PLATFORM_ID_AUTO);
    ASSERT_EQ(orvek::platform_device_add(other), 0);
    EXPECT_STREQ(orvek::dev_name(&other->dev), "pa.1.auto") << "number 1 was returned";
    orvek::platform_device_put(pdev);
    orvek::platform_device_unregister(other);
    orvek::platform_device_unregister(holder);
}

TEST(PlatformNames, ModaliasAndUeventUseTheBaseName)
{
    orvek::platform_device* pdev = make("pm", 3);
    ASSERT_EQ(orvek::platform_device_add(pdev), 0);
    EXPECT_EQ(read_sys("/sys/devices/platform/pm.3/modalias"), "platform:pm\n");
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/platform/pm.3/numa_node"), 0) << "never visible";
    std::string uevent = read_sys("/sys/devices/platform/pm.3/uevent");
    EXPECT_NE(uevent.find("MODALIAS=platform:pm\n"), std::string::npos) << uevent;
    orvek::platform_device_unregister(pdev);
}

// ---- matching ----

struct probe_log {
    std::vector<std::string> bound;
};
probe_log plog;

int log_probe(orvek::platform_device* pdev)
{
    plog.bound.push_back(std::string(pdev->dev.driver->name) + ":" + orvek::dev_name(&pdev->dev));
    return 0;
}

const orvek::platform_id_entry ids[] = {{"idone", 11}, {"idtwo", 22}, {}};

orvek::platform_driver by_name = {.probe = log_probe, .driver = {.name = "mname"}};
orvek::platform_driver by_ids = {.probe = log_probe, .driver = {.name = "mname2"}, .id_table = ids};

TEST(PlatformMatch, OverrideThenIdTableThenName)
{
    plog.bound.clear();
    ASSERT_EQ(orvek::platform_driver_register(&by_name), 0);
    ASSERT_EQ(orvek::platform_driver_register(&by_ids), 0);

    orvek::platform_device* named = make("mname", -1);
    ASSERT_EQ(orvek::platform_device_add(named), 0);
    orvek::platform_device* in_table = make("idtwo", -1);
    ASSERT_EQ(orvek::platform_device_add(in_table), 0);
    // A driver with an id table never matches by its own name.
    orvek::platform_device* driver_named = make("mname2", -1);
    ASSERT_EQ(orvek::platform_device_add(driver_named), 0);
    // An override wins over the id table.
    orvek::platform_device* overridden = make("idone", 1);
    ASSERT_EQ(orvek::__device_set_driver_override(&overridden->dev, "mname", 5), 0);
    ASSERT_EQ(orvek::platform_device_add(overridden), 0);

    EXPECT_EQ(plog.bound, (std::vector<std::string>{"mname:mname", "mname2:idtwo", "mname:idone.1"}));
    ASSERT_NE(in_table->id_entry, nullptr);
    EXPECT_EQ(in_table->id_entry->driver_data, 22u);
    EXPECT_EQ(driver_named->dev.driver, nullptr);

    EXPECT_EQ(orvek::platform_find_device_by_driver(nullptr, &by_ids.driver), &in_table->dev);
    orvek::put_device(&in_table->dev);

    for (auto* p : {named, in_table, driver_named, overridden})
        orvek::platform_device_unregister(p);
    orvek::platform_driver_unregister(&by_ids);
    orvek::platform_driver_unregister(&by_name);
}

// ---- resources ----

TEST(PlatformResources, AConflictReleasesTheClaimsMadeBeforeIt)
{
    orvek::platform_device* first = make("rc", 0, {mem(0xd0010000, 0x1000)});
    ASSERT_EQ(orvek::platform_device_add(first), 0);
    EXPECT_EQ(first->resource[0].parent, &orvek::iomem_resource);
    EXPECT_STREQ(first->resource[0].name, "rc.0") << "a resource without name takes the device's";

    orvek::platform_device* second =
        make("rc", orvek::PLATFORM_ID_AUTO, {mem(0xd0020000, 0x1000), irq(9), mem(0xd0010800, 0x1000)});
    {
        libtest::log_capture log;
        EXPECT_EQ(orvek::platform_device_add(second), -EBUSY);
        EXPECT_NE(log.text().find("failed to claim resource 2: [mem 0xd0010800-0xd00117ff]"), std::string::npos)
            << log.text();
    }
    EXPECT_EQ(second->resource[0].parent, nullptr) << "the earlier claim is undone";
    EXPECT_EQ(second->id, orvek::PLATFORM_ID_AUTO);
    orvek::resource probe = mem(0xd0020000, 0x1000);
    EXPECT_EQ(orvek::request_resource(&orvek::iomem_resource, &probe), 0) << "the range is free again";
    orvek::release_resource(&probe);
    orvek::platform_device_put(second);

    orvek::platform_device_unregister(first);
    orvek::resource again = mem(0xd0010000, 0x1000);
    EXPECT_EQ(orvek::request_resource(&orvek::iomem_resource, &again), 0) << "delete releases the claim";
    orvek::release_resource(&again);
}

TEST(PlatformResources, LookupsByTypeIndexAndName)
{
    orvek::resource named = mem(0xd0030000, 0x100);
    named.name = "regs";
    orvek::platform_device* pdev = make("rl", -1, {irq(5), mem(0xd0031000, 0x100), named, irq(6, 0, "tx")});
    EXPECT_EQ(orvek::platform_get_resource(pdev, orvek::IORESOURCE_MEM, 1)->start, 0xd0030000u);
    EXPECT_EQ(orvek::platform_get_resource(pdev, orvek::IORESOURCE_MEM, 2), nullptr);
    EXPECT_EQ(orvek::platform_get_mem_or_io(pdev, 0)->start, 0xd0031000u);
    EXPECT_EQ(orvek::platform_get_resource_byname(pdev, orvek::IORESOURCE_MEM, "regs")->start, 0xd0030000u);
    EXPECT_EQ(orvek::platform_get_resource_byname(pdev, orvek::IORESOURCE_IRQ, "regs"), nullptr);
    EXPECT_EQ(orvek::platform_get_irq_byname_optional(pdev, "tx"), 6);
    EXPECT_EQ(orvek::platform_get_irq_byname_optional(pdev, "rx"), -ENXIO);
    orvek::platform_device_put(pdev);
}

TEST(PlatformIrq, NumberZeroIsRefusedAndTheCountStopsAtTheFirstFailure)
{
    orvek::platform_device* pdev = make("ri", -1, {irq(5), irq(0), irq(7)});
    EXPECT_EQ(orvek::platform_get_irq_optional(pdev, 0), 5);
    EXPECT_EQ(orvek::platform_get_irq_optional(pdev, 2), 7);
    {
        libtest::log_capture log;
        EXPECT_EQ(orvek::platform_get_irq(pdev, 1), -EINVAL);
        EXPECT_NE(log.text().find("0 is an invalid IRQ number"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("IRQ index 1 not found"), std::string::npos) << log.text();
    }
    EXPECT_EQ(orvek::platform_get_irq_optional(pdev, 3), -ENXIO);
    {
        libtest::log_capture log;
        EXPECT_EQ(orvek::platform_irq_count(pdev), 1);
    }
    orvek::platform_device_put(pdev);

    orvek::platform_device* gap = make("rg", -1, {irq(3), irq(4)});
    EXPECT_EQ(orvek::platform_irq_count(gap), 2);
    orvek::platform_device_put(gap);
}

// ---- probe once ----

int probe_calls;
int defer_probe(orvek::platform_device*)
{
    ++probe_calls;
    return -orvek::EPROBE_DEFER;
}
int accept_probe(orvek::platform_device*)
{
    ++probe_calls;
    return 0;
}

orvek::platform_driver once_deferring = {.driver = {.name = "once1"}};
orvek::platform_driver once_binding = {.driver = {.name = "once2"}};

TEST(PlatformProbeOnce, ADeferralBecomesENXIOAndNothingBound)
{
    orvek::platform_device* pdev = make("once1", -1);
    ASSERT_EQ(orvek::platform_device_add(pdev), 0);
    probe_calls = 0;
    {
        libtest::log_capture log;
        EXPECT_EQ(orvek::platform_driver_probe(&once_deferring, defer_probe), -ENODEV);
        EXPECT_NE(log.text().find("probe deferral not supported"), std::string::npos) << log.text();
    }
    EXPECT_EQ(probe_calls, 1);
    EXPECT_EQ(pdev->dev.driver, nullptr);
    orvek::platform_device_unregister(pdev);
}

TEST(PlatformProbeOnce, OnlyDevicesPresentAtRegistrationBind)
{
    orvek::platform_device* early = make("once2", 0);
    ASSERT_EQ(orvek::platform_device_add(early), 0);
    probe_calls = 0;
    ASSERT_EQ(orvek::platform_driver_probe(&once_binding, accept_probe), 0);
    EXPECT_EQ(early->dev.driver, &once_binding.driver);
    orvek::platform_device* late = make("once2", 1);
    ASSERT_EQ(orvek::platform_device_add(late), 0);
    EXPECT_EQ(late->dev.driver, nullptr) << "a later device is refused";
    EXPECT_EQ(probe_calls, 1);
    orvek::platform_device_unregister(late);
    orvek::platform_device_unregister(early);
    orvek::platform_driver_unregister(&once_binding);
}

orvek::platform_driver async_driver = {.driver = {.name = "once3", .probe_type = orvek::PROBE_TYPE_PREFER_ASYNC}};

TEST(PlatformProbeOnce, AsynchronousDriversAreRefused)
{
    libtest::log_capture log;
    EXPECT_EQ(orvek::platform_driver_probe(&async_driver, accept_probe), -EINVAL);
    EXPECT_NE(log.text().find("once3: drivers registered with __platform_driver_probe can not be probed asynchronously"),
              std::string::npos)
        << log.text();
}

TEST(PlatformRegisterFull, CopiesResourcesAndDataAndReportsErrorsAsPointers)
{
    const char data[] = "board data";
    orvek::resource res[] = {mem(0xd0040000, 0x100)};
    orvek::platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .reuse_of_node = false, .name = "rf",
                                        .id = 2, .res = res, .num_res = 1, .data = data, .size_data = sizeof data,
                                        .dma_mask = 0xFFFFFF, .properties = nullptr};
    orvek::platform_device* pdev = orvek::platform_device_register_full(&info);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(pdev));
    EXPECT_STREQ(static_cast<const char*>(pdev->dev.platform_data), "board data");
    EXPECT_NE(pdev->dev.platform_data, data);
    EXPECT_EQ(*pdev->dev.dma_mask, 0xFFFFFFu);
    EXPECT_EQ(pdev->dev.coherent_dma_mask, 0xFFFFFFu);
    // A range that partly overlaps it conflicts: the error comes back as a
    // pointer.
    info.id = 3;
    res[0] = mem(0xd0040080, 0x100);
    orvek::platform_device* clash = orvek::platform_device_register_full(&info);
    EXPECT_EQ(orvek::PTR_ERR(clash), -EBUSY);
    orvek::platform_device_unregister(pdev);
}

}  // namespace
