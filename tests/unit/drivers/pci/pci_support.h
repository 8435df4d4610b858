// The PCI tests' shared fixture: a configuration-space model behind the
// bus ops of a root bus, its log captured, and helpers that build functions
// and bridges from tables.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_capture.h"

#include <orvek/arch/time.h>
#include <orvek/console.h>
#include <orvek/host/pci_model.h>
#include <orvek/pci.h>

namespace pci_test {

using orvek::u16;
using orvek::u32;
using orvek::u64;
using orvek::u8;

inline constexpr u32 KB = 1024;
inline constexpr u32 MB = 1024 * 1024;

// Virtual milliseconds since the timebase read `since`.
inline u64 elapsed_ms(u64 since) { return (orvek::get_tb() - since) / (orvek::HOST_TB_FREQ / 1000); }

// Console output while a capture is in scope (the text is log_text).
using test_support::console_capture;
inline std::string& log_text = test_support::console_text;

// A host bridge's private record as the host platform reads it: the domain
// first, then the model behind the bus ops.
struct host_ctx {
    int domain = 0;
    orvek::host_pci_segment* root = nullptr;
    u8 root_bus = 0;
    int fail_with = 0;  // a PCIBIOS code every access returns instead
};

inline int model_read(orvek::pci_bus* bus, unsigned devfn, int where, int size, u32* val)
{
    auto* ctx = static_cast<host_ctx*>(bus->sysdata);
    if (ctx->fail_with)
        return ctx->fail_with;
    if (!orvek::host_pci_cfg_read(ctx->root, ctx->root_bus, bus->number, u8(devfn), unsigned(where), unsigned(size),
                                  val))
        return orvek::PCIBIOS_DEVICE_NOT_FOUND;
    return 0;
}

inline int model_write(orvek::pci_bus* bus, unsigned devfn, int where, int size, u32 val)
{
    auto* ctx = static_cast<host_ctx*>(bus->sysdata);
    if (ctx->fail_with)
        return ctx->fail_with;
    if (!orvek::host_pci_cfg_write(ctx->root, ctx->root_bus, bus->number, u8(devfn), unsigned(where), unsigned(size),
                                   val))
        return orvek::PCIBIOS_DEVICE_NOT_FOUND;
    return 0;
}

inline orvek::pci_config_ops model_ops = {nullptr, nullptr, nullptr, model_read, model_write};

// Functions and buses a test builds, owned here.
struct topology {
    std::vector<std::unique_ptr<orvek::host_pci_function>> fns;
    std::vector<std::unique_ptr<orvek::host_pci_segment>> segs;
    orvek::host_pci_segment* root;
    topology() : root(segment()) {}

    orvek::host_pci_segment* segment()
    {
        segs.push_back(std::make_unique<orvek::host_pci_segment>());
        *segs.back() = {};
        return segs.back().get();
    }
    orvek::host_pci_function* function(orvek::host_pci_segment* seg, unsigned devfn, u16 vendor, u16 device,
                                       u32 class_rev, u8 hdr_type = 0)
    {
        fns.push_back(std::make_unique<orvek::host_pci_function>());
        orvek::host_pci_function* f = fns.back().get();
        f->secondary = nullptr;
        orvek::host_pci_function_init(f, vendor, device, class_rev, hdr_type);
        seg->fn[devfn] = f;
        return f;
    }
    // A PCI-to-PCI bridge with an empty bus behind it.
    orvek::host_pci_function* bridge(orvek::host_pci_segment* seg, unsigned devfn, u16 vendor = 0x1b36,
                                     u16 device = 0x0001)
    {
        orvek::host_pci_function* f = function(seg, devfn, vendor, device, 0x06040000, 1);
        f->secondary = segment();
        return f;
    }
};

// The windows of the tests' root buses.
inline orvek::resource mem_window = {0x80000000, 0x8fffffff, "test mem", orvek::IORESOURCE_MEM, 0,
                                     nullptr, nullptr, nullptr};
inline orvek::resource io_window = {0x1000, 0xffff, "test io", orvek::IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
inline orvek::resource busn_window = {0, 0xff, "test busn", orvek::IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};

// A root bus over the topology (bus `busnr` of domain ctx->domain), with the
// tests' windows; null when registration fails.
inline orvek::pci_bus* make_root(host_ctx* ctx, int busnr = 0, bool with_busn = true)
{
    LIST_HEAD(resources);
    mem_window.parent = mem_window.sibling = mem_window.child = nullptr;
    io_window.parent = io_window.sibling = io_window.child = nullptr;
    orvek::pci_add_resource(&resources, &mem_window);
    orvek::pci_add_resource(&resources, &io_window);
    if (with_busn)
        orvek::pci_add_resource(&resources, &busn_window);
    orvek::pci_bus* b = orvek::pci_create_root_bus(nullptr, busnr, &model_ops, ctx, &resources);
    if (!b)
        orvek::pci_free_resource_list(&resources);
    return b;
}

// A root bus with the given windows (and a bus-number window) instead, the
// windows claimed in the system's resource trees as the platform's are.
inline orvek::pci_bus* make_root_windows(host_ctx* ctx, std::vector<orvek::resource*> windows, int busnr = 0)
{
    LIST_HEAD(resources);
    for (orvek::resource* w : windows) {
        w->parent = w->sibling = w->child = nullptr;
        orvek::resource* root = (w->flags & orvek::IORESOURCE_IO) ? &orvek::ioport_resource : &orvek::iomem_resource;
        if (orvek::request_resource(root, w))
            ADD_FAILURE() << "host window " << w->name << " taken";
        orvek::pci_add_resource(&resources, w);
    }
    orvek::pci_add_resource(&resources, &busn_window);
    orvek::pci_bus* b = orvek::pci_create_root_bus(nullptr, busnr, &model_ops, ctx, &resources);
    if (!b)
        orvek::pci_free_resource_list(&resources);
    return b;
}

inline void remove_root(orvek::pci_bus* b)
{
    if (!b)
        return;
    orvek::pci_host_bridge* bridge = orvek::to_pci_host_bridge(b->bridge);
    orvek::pci_stop_root_bus(b);
    orvek::pci_remove_root_bus(b);
    // Windows the test claimed in the system's trees.
    for (orvek::resource_entry& win : orvek::list_entries<&orvek::resource_entry::node>(&bridge->windows)) {
        orvek::resource* w = win.res;
        if (w->parent == &orvek::iomem_resource || w->parent == &orvek::ioport_resource)
            orvek::release_resource(w);
    }
    orvek::pci_free_host_bridge(bridge);
}

// Tests on a root bus with 256 MB of memory and 60 KB of I/O window, its
// devices found, assigned and added as at boot.
class assigned_bus_test : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    orvek::pci_bus* bus = nullptr;
    orvek::resource mem = {0x80000000, 0x8fffffff, "host mem", orvek::IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    orvek::resource io = {0x1000, 0xffff, "host io", orvek::IORESOURCE_IO, 0, nullptr, nullptr, nullptr};

    void SetUp() override
    {
        orvek::pci_flags = 0;
        ctx.root = t.root;
    }
    void TearDown() override
    {
        remove_root(bus);
        bus = nullptr;
    }
    // prepare sees the host bridge before the scan.
    void scan(void (*prepare)(orvek::pci_host_bridge*) = nullptr)
    {
        bus = make_root_windows(&ctx, {&mem, &io});
        ASSERT_NE(bus, nullptr);
        if (prepare)
            prepare(orvek::to_pci_host_bridge(bus->bridge));
        orvek::pci_scan_child_bus(bus);
        orvek::pci_assign_unassigned_root_bus_resources(bus);
        orvek::pci_bus_add_devices(bus);
    }
    // The device at bus:devfn of domain 0; the bus keeps it for the test.
    orvek::pci_dev* dev(unsigned busnr, unsigned devfn)
    {
        orvek::pci_dev* d = orvek::pci_get_domain_bus_and_slot(0, busnr, devfn);
        if (d)
            orvek::pci_dev_put(d);
        return d;
    }
};

// An attribute's text, read into a page as sysfs does.
template <typename Show>
std::string read_attribute(Show show)
{
    alignas(4096) static char buf[4096];
    std::fill(buf, buf + sizeof buf, 0);
    orvek::ssize_t n = show(buf);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

}  // namespace pci_test
