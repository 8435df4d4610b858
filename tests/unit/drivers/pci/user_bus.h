// A root bus over the model with a user page at BASE, for the files and
// calls that take user buffers: functions are added after the scan and made
// visible by a rescan, as a hot-added device is.
#pragma once

#include <cstring>
#include <string>

#include "pci_support.h"

#include "lib/user_memory.h"

#include <orvek/pci_regs.h>

namespace pci_test {

class user_bus_test : public libtest::user_memory {
protected:
    topology t;
    host_ctx ctx;
    orvek::pci_bus* bus = nullptr;
    orvek::resource mem = {0x80000000, 0x8fffffff, "host mem", orvek::IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    orvek::resource io = {0x1000, 0xffff, "host io", orvek::IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    orvek::host_pci_function* f = nullptr;

    void SetUp() override
    {
        user_memory::SetUp();
        orvek::pci_flags = 0;
        ctx.root = t.root;
        bus = make_root_windows(&ctx, {&mem, &io});
        ASSERT_NE(bus, nullptr);
    }
    void TearDown() override
    {
        remove_root(bus);
        user_memory::TearDown();
    }
    // A function at devfn of bus 0, found and made visible; its interrupt
    // line writable.
    orvek::host_pci_function* add(unsigned devfn, u16 vendor, u16 device, u32 class_rev, u8 hdr_type = 0)
    {
        orvek::host_pci_function* fn = t.function(t.root, devfn, vendor, device, class_rev, hdr_type);
        fn->wmask[orvek::PCI_INTERRUPT_LINE] = 0xff;
        rescan();
        return fn;
    }
    void rescan()
    {
        orvek::pci_lock_rescan_remove();
        orvek::pci_rescan_bus(bus);
        orvek::pci_unlock_rescan_remove();
    }
    orvek::pci_dev* dev(unsigned busnr, unsigned devfn)
    {
        orvek::pci_dev* d = orvek::pci_get_domain_bus_and_slot(0, busnr, devfn);
        if (d)
            orvek::pci_dev_put(d);
        return d;
    }
    // The value of n bytes at addr, stored in host order.
    static u32 word_at(unsigned long addr, size_t n)
    {
        std::string b = get(addr, n);
        u32 v = 0;
        std::memcpy(&v, b.data(), n);
        return n == 1 ? u32(u8(v)) : n == 2 ? u32(u16(v)) : v;
    }
};

}  // namespace pci_test
