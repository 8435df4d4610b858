// USB host controllers taken from the boot firmware at the final fix-up
// pass: register models of UHCI (I/O ports), OHCI, EHCI and xHCI (BAR 0)
// whose firmware lets go after a time or never, and the chipset helpers on
// AMD, Promontory, ASMedia and Intel configuration-space models. Time is
// virtual: the waits the handoff makes are measured, not slept.
#include "pci_support.h"

#include <functional>
#include <map>

#include <orvek/host/platform.h>
#include <orvek/printk.h>
#include <orvek/usb/hcd_pci_quirks.h>

using namespace orvek;
using namespace pci_test;

namespace {

// The time base is divided by its ticks per microsecond. The model's delays and the measured waits
// both use this clock, so they can be compared directly.
u64 now_us() { return get_tb() / (HOST_TB_FREQ / 1000000); }

// A 32-bit little-endian register file behind BAR 0: `regs` holds register
// values by offset; on_read runs before a read (to update by time), on_write
// gets each written value.
struct mmio_model {
    std::map<u32, u32> regs;
    std::function<void(u32 off)> on_read;
    std::function<void(u32 off, u32 val)> on_write;
    unsigned accesses = 0;
    // This is the end of the furthest access, offset plus size, so the last dword of an 8 KB BAR
    // gives 8192 and anything larger has left the BAR.
    u32 max_off = 0;

    // The lookup is guarded because operator[] would insert a missing register. Offsets never set
    // read as zero and stay absent.
    u32 get(u32 off) { return regs.count(off) ? regs[off] : 0; }
};

u32 model_read(void* p, u32 off, unsigned size)
{
    auto* m = static_cast<mmio_model*>(p);
    m->accesses++;
    m->max_off = std::max(m->max_off, off + size);
    // Registers are kept as aligned dwords, so a narrower read fetches the whole dword and picks
    // its part out. on_read gets the aligned offset and runs before the value is loaded, so what
    // it changes is seen by this same read.
    u32 word = off & ~3u;
    if (m->on_read)
        m->on_read(word);
    u32 v = m->get(word);
    // A full dword is handed over byte-swapped. A narrower read is shifted and masked instead:
    // byte 0 of 0x01000020 is 0x20, and the 2 bytes at offset 2 are 0x0100.
    if (size == 4)
        return __builtin_bswap32(v);
    return (v >> (8 * (off & 3))) & ((1u << (8 * size)) - 1);
}

void model_write(void* p, u32 off, unsigned size, u32 val)
{
    auto* m = static_cast<mmio_model*>(p);
    m->accesses++;
    m->max_off = std::max(m->max_off, off + size);
    // Narrower writes are counted in accesses and max_off but change no register.
    if (size != 4)
        return;
    u32 v = __builtin_bswap32(val);
    // A model with an on_write hook takes over storing entirely, so the hook must put the value
    // into regs itself for any register that should keep it.
    if (m->on_write)
        m->on_write(off, v);
    else
        m->regs[off] = v;
}

constexpr host_mmio_ops model_mmio = {model_read, model_write};

// A time not reached yet.
constexpr u64 NEVER = ~0ull;

// The board's I/O ports as a UHCI controller's 16-bit registers.
struct port_model {
    // A test can fill regs beforehand because they are keyed by offset. The base is set by run()
    // once the I/O BAR has an address.
    unsigned long base = 0;
    std::map<unsigned, u16> regs;  // by offset from base
    bool reset_sticks = false;
    u64 reset_at = 0;
    unsigned writes = 0;
};
// The port operations take no context argument, so they find the model through this pointer. SetUp
// sets it and TearDown clears it, and while it is null no port answers.
port_model* ports;

bool port_read(unsigned long port, u8* val)
{
    if (!ports || port < ports->base || port >= ports->base + 32)
        return false;
    unsigned off = unsigned(port - ports->base);
    // Accesses arrive a byte at a time. Clearing bit 0 gives the 16-bit register, and that bit
    // then selects its low or high half.
    unsigned reg = off & ~1u;
    // The reset is completed lazily, when the command register is read at a later microsecond than
    // the one that started it. reset_sticks suppresses this, so that the driver sees a reset that
    // never ends.
    if (reg == 0 && (ports->regs[0] & 0x0002) && !ports->reset_sticks && now_us() > ports->reset_at)
        ports->regs[0] = 0;  // the reset completes after a microsecond
    *val = u8(ports->regs[reg] >> (8 * (off & 1)));
    return true;
}

bool port_write(unsigned long port, u8 val)
{
    if (!ports || port < ports->base || port >= ports->base + 32)
        return false;
    unsigned off = unsigned(port - ports->base);
    unsigned reg = off & ~1u;
    ports->writes++;
    u16 v = ports->regs[reg];
    // The byte is merged into its half and the other half is kept: writing 0xab at an odd offset
    // turns 0x1234 into 0xab34.
    v = (off & 1) ? u16((v & 0x00ff) | val << 8) : u16((v & 0xff00) | val);
    ports->regs[reg] = v;
    // The reset bit is in the low byte, so just a write to that half starts the clock.
    if (reg == 0 && !(off & 1) && (val & 0x02))
        ports->reset_at = now_us();
    return true;
}

constexpr host_port_ops port_ops = {port_read, port_write};

// A configuration-space model's hook: a std::function kept with the function.
using cfg_fn = std::function<void(host_pci_function*, unsigned where, unsigned size, bool write)>;
void call_cfg_hook(host_pci_function* f, unsigned where, unsigned size, bool write)
{
    (*static_cast<cfg_fn*>(f->hook_ctx))(f, where, size, write);
}

class UsbHandoff : public assigned_bus_test {
protected:
    // run() records here what it registered, so that TearDown can unregister these address ranges
    // while the models still exist.
    std::vector<std::pair<phys_addr_t, mmio_model*>> models;  // by devfn order of add
    // Elements of a std::map keep their address when others are added. The registered pointers and
    // the hooks' captured references depend on that, so a container that moves its elements would
    // not do.
    std::map<unsigned, mmio_model> bar_models;
    std::map<unsigned, cfg_fn> hooks;
    console_capture* log = nullptr;
    port_model uhci_ports;
    const host_port_ops* saved_ports = nullptr;
    u64 handoff_us = 0;

    void SetUp() override
    {
        // The port operations are saved and replaced after the base fixture is up, and TearDown
        // restores them after the base has been taken down, so the port model is installed for the
        // whole life of the bus.
        assigned_bus_test::SetUp();
        saved_ports = host_port_space;
        host_port_space = &port_ops;
        ports = &uhci_ports;
    }
    void TearDown() override
    {
        // The hooks' state belongs to the test body, which has ended.
        for (auto& f : t.fns)
            f->cfg_hook = nullptr;
        // Unregistering comes before the base tear-down and before next_case() clears bar_models,
        // since each registration points at a model there.
        for (auto& m : models)
            host_mmio_unregister(m.first);
        models.clear();
        assigned_bus_test::TearDown();
        host_port_space = saved_ports;
        ports = nullptr;
        // The capture exists only once run() was called. Deleting null is harmless, so a case torn
        // down before its run() needs no test here.
        delete log;
        log = nullptr;
    }
    // A fresh bus for the next case of a table.
    void next_case()
    {
        // TearDown goes first, while the hooks and models it detaches are still alive; then the
        // containers are emptied and SetUp starts over. Tables call this before their first case
        // too, which just discards the fresh fixture.
        TearDown();
        t = topology();
        bar_models.clear();
        hooks.clear();
        uhci_ports = {};
        SetUp();
    }
    host_pci_function* fn(unsigned devfn, u16 vendor, u16 device, u32 class_rev, u32 bar0 = 4096)
    {
        host_pci_function* f = t.function(t.root, devfn, vendor, device, class_rev);
        // Configuration bytes from 0x40 to 0xff are made writable, so that what the handoff writes
        // to device-specific registers stays and can be checked. A bar0 of zero leaves the
        // function without BAR 0.
        for (unsigned i = 0x40; i < 0x100; i++)
            f->wmask[i] = 0xff;
        if (bar0)
            host_pci_set_bar(f, 0, bar0, 0);
        return f;
    }
    void hook(host_pci_function* f, unsigned devfn, cfg_fn h)
    {
        // The function is stored in the map before its address is taken, so hook_ctx points at the
        // lasting copy and not at the parameter.
        hooks[devfn] = std::move(h);
        f->cfg_hook = call_cfg_hook;
        f->hook_ctx = &hooks[devfn];
    }
    // Scans and assigns, puts each model of bar_models behind its device's
    // BAR 0, then adds the devices (the final pass runs the handoff).
    void run()
    {
        // Capturing starts before the scan, so messages from enumeration are included as well as
        // those from the handoff.
        log = new console_capture;
        bus = make_root_windows(&ctx, {&mem, &io});
        ASSERT_NE(bus, nullptr);
        pci_scan_child_bus(bus);
        pci_assign_unassigned_root_bus_resources(bus);
        // The models can be registered only after assignment, when BAR 0 has its address, and must
        // be in place before pci_bus_add_devices(), whose final fix-ups access them.
        for (auto& [devfn, model] : bar_models) {
            pci_dev* d = pci_get_slot(bus, devfn);
            ASSERT_NE(d, nullptr);
            phys_addr_t base = phys_addr_t(pci_resource_start(d, 0));
            u32 len = u32(pci_resource_len(d, 0));
            pci_dev_put(d);
            ASSERT_NE(base, 0u);
            ASSERT_EQ(0, host_mmio_register(base, len, &model_mmio, &model));
            models.push_back({base, &model});
        }
        // The UHCI tests always use devfn 0x08, which is slot 1. Its I/O BAR is found by its flag,
        // and for the memory-mapped controllers nothing matches and the base stays zero.
        if (pci_dev* d = pci_get_slot(bus, 0x08)) {
            for (int i = 0; i < PCI_STD_NUM_BARS; ++i)
                if (pci_resource_flags(d, i) & IORESOURCE_IO)
                    uhci_ports.base = static_cast<unsigned long>(pci_resource_start(d, i));
            pci_dev_put(d);
        }
        // Only adding the devices is timed, so the scan and the assignment do not count towards
        // the waits that the tests bound.
        u64 start = now_us();
        pci_bus_add_devices(bus);
        handoff_us = now_us() - start;
    }
    u64 handoff_ms() const { return handoff_us / 1000; }
};

// ---- OHCI ----------------------------------------------------------------------

// An OHCI controller owned by firmware (interrupt routing set), which lets go
// release_ms after the ownership-change request (never when negative). A
// reset clears the frame interval; the reset bit clears on the next read.
void ohci_model(mmio_model& m, int release_ms)
{
    // Control starts at 0x100 | 0x200 | 0x80 = 0x380: firmware routing, remote wake-up and the
    // operational state. This is the value that the failure message prints when the firmware never
    // lets go.
    m.regs = {{0x04, 0x00000100 | 0x200 | 0x80}, {0x10, 0x8000005a}, {0x34, 0xa7782edf}};
    // The two hooks share the time of the request and outlive this function, so it is held by a
    // shared pointer.
    auto requested = std::make_shared<u64>(NEVER);
    m.on_write = [&m, requested](u32 off, u32 v) {
        if (off == 0x08) {
            if (v & 0x8)
                *requested = now_us();
            // A reset leaves the frame interval at 0x2edf in place of 0xa7782edf. The driver must
            // have saved the old value beforehand, or the tests would find the upper half lost.
            if (v & 0x1) {
                m.regs[0x08] |= 0x1;
                m.regs[0x34] = 0x00002edf;
            }
            return;
        }
        // Offset 0x14 is the disable register: ones written there clear the matching bits at 0x10,
        // and the register itself stores nothing.
        if (off == 0x14) {
            m.regs[0x10] &= ~v;
            return;
        }
        m.regs[off] = v;
    };
    m.on_read = [&m, requested, release_ms](u32 off) {
        // Release is evaluated when control is read, so it becomes visible at the first poll after
        // release_ms and not earlier. A negative time or a request never made keeps the routing
        // bit set.
        if (off == 0x04 && release_ms >= 0 && *requested != NEVER && now_us() - *requested >= u64(release_ms) * 1000)
            m.regs[0x04] &= ~0x100u;
        if (off == 0x08)
            m.regs[0x08] &= ~0x1u;  // a reset is done by the first read after it
    };
}

TEST_F(UsbHandoff, OhciFirmwareReleasingIsWaitedForThenTheControllerIsReset)
{
    fn(0x08, 0x1033, 0x0035, 0x0c031043);
    ohci_model(bar_models[0x08], 40);
    run();
    mmio_model& m = bar_models[0x08];
    EXPECT_EQ(m.get(0x04), 0x200u) << "functional state reset, remote wake-up connected kept";
    EXPECT_EQ(m.get(0x10), 0u) << "every interrupt disabled";
    EXPECT_EQ(m.get(0x34), 0xa7782edfu) << "frame interval restored after the reset";
    // The lower bound is the firmware's own delay. The upper one leaves room for the polling
    // interval and for sleeps that run longer than asked.
    EXPECT_GE(handoff_ms(), 40u);
    EXPECT_LE(handoff_ms(), 80u);
    EXPECT_FALSE(log->has("BIOS handoff failed"));
}

TEST_F(UsbHandoff, OhciFirmwareNeverReleasingCostsHalfASecondAndIsResetAnyway)
{
    fn(0x08, 0x1033, 0x0035, 0x0c031043);
    ohci_model(bar_models[0x08], -1);
    run();
    mmio_model& m = bar_models[0x08];
    EXPECT_TRUE(log->has("OHCI: BIOS handoff failed (BIOS bug?) 00000380")) << log_text;
    // The wait is bounded at half a second, and afterwards the reset still happens, as the
    // restored frame interval shows.
    EXPECT_GE(handoff_ms(), 500u);
    EXPECT_LE(handoff_ms(), 540u);
    EXPECT_EQ(m.get(0x04), 0x200u) << "control written with only remote wake-up kept";
    EXPECT_EQ(m.get(0x34), 0xa7782edfu);
}

TEST_F(UsbHandoff, TheAliControllerKeepsItsFrameIntervalUntouched)
{
    fn(0x08, 0x10b9, 0x5237, 0x0c031003);
    ohci_model(bar_models[0x08], 0);
    std::vector<u32> writes;
    // The model's hook is copied before it is replaced. The wrapper records the offset and passes
    // the write on, so the model behaves as before while writes to 0x34 can be counted.
    auto inner = bar_models[0x08].on_write;
    bar_models[0x08].on_write = [&writes, inner](u32 off, u32 v) {
        writes.push_back(off);
        inner(off, v);
    };
    run();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), 0x34u), 0);
}

// ---- EHCI ----------------------------------------------------------------------

// An EHCI controller with its legacy-support capability at 0x68 in config
// space, firmware-owned; the firmware lets go release_ms after the OS
// semaphore is set (never when negative). The controller runs until RUN is
// cleared.
struct ehci_fixture {
    u64 os_set_at = NEVER;
    int release_ms = 0;
};

void ehci_mmio(mmio_model& m)
{
    // The low byte of the first register, 0x20, is where the operational registers start, so 0x20
    // is the command, 0x24 the status, 0x28 the interrupt enables and 0x60 CONFIGFLAG. Bits 8 to
    // 15 of 0x6800 give 0x68, the capability's place in configuration space.
    m.regs = {{0x00, 0x01000020}, {0x08, 0x00006800}, {0x20, 0x00080001}, {0x24, 0x00000008}, {0x28, 0x3f},
              {0x60, 0x1}};
    m.on_write = [&m](u32 off, u32 v) {
        // The low six status bits are cleared by writing ones, so the value must not be stored as
        // it is.
        if (off == 0x24) {
            m.regs[0x24] &= ~(v & 0x3f);
            return;
        }
        m.regs[off] = v;
        if (off == 0x20 && !(v & 1))
            m.regs[0x24] |= 1u << 12;  // halts at once
    };
}

host_pci_function* ehci_legacy_cap(host_pci_function* f, u32 cap, u32 ctlsts)
{
    host_pci_put(f, 0x68, 4, cap);
    host_pci_put(f, 0x6c, 4, ctlsts);
    // fn() made this byte fully writable. It is narrowed to bit 0, which is bit 16 of the dword at
    // 0x68, so the OS can clear the firmware's semaphore and nothing else in the byte.
    f->wmask[0x6a] = 0x01;  // the firmware's semaphore, writable by the OS
    return f;
}

TEST_F(UsbHandoff, EhciFirmwareReleasesThenSmisAreOffAndTheControllerHalts)
{
    host_pci_function* f = ehci_legacy_cap(fn(0x08, 0x8086, 0x293a, 0x0c032002), 0x00010001, 0x0000e03f);
    ehci_fixture fx{NEVER, 30};
    // The range test recognises the OS semaphore at 0x6b being set whatever the width of the
    // write. It looks in cfg, so it relies on the hook running after a write is stored. On a read
    // the hook runs beforehand, so the release shows in that same read.
    hook(f, 0x08, [&fx](host_pci_function* fn, unsigned where, unsigned size, bool write) {
        if (write && where <= 0x6b && where + size > 0x6b && (fn->cfg[0x6b] & 1))
            fx.os_set_at = now_us();
        if (!write && fx.os_set_at != NEVER && now_us() - fx.os_set_at >= u64(fx.release_ms) * 1000)
            fn->cfg[0x6a] &= ~1;
    });
    ehci_mmio(bar_models[0x08]);
    run();
    mmio_model& m = bar_models[0x08];
    // The start value 0x00010001 has the firmware's bit 16. At the end bit 24 is set for the OS,
    // bit 16 is gone, and the capability ID in the low byte is unchanged.
    EXPECT_EQ(host_pci_get(f, 0x68, 4), 0x01000001u) << "OS-owned, firmware semaphore clear";
    EXPECT_EQ(host_pci_get(f, 0x6c, 4), 0u) << "every SMI disabled";
    EXPECT_EQ(m.get(0x60), 0u) << "CONFIGFLAG cleared after a handoff";
    EXPECT_EQ(m.get(0x20) & 1, 0u);
    EXPECT_TRUE(m.get(0x24) & (1u << 12));
    EXPECT_EQ(m.get(0x28), 0u);
    EXPECT_GE(handoff_ms(), 30u);
    EXPECT_LE(handoff_ms(), 70u);
    EXPECT_FALSE(log->has("EHCI:")) << log_text;
}

TEST_F(UsbHandoff, EhciFirmwareNeverReleasingCostsASecondAndItsSemaphoreIsCleared)
{
    host_pci_function* f = ehci_legacy_cap(fn(0x08, 0x8086, 0x293a, 0x0c032002), 0x00010001, 0x0000e03f);
    ehci_mmio(bar_models[0x08]);
    run();
    // The value printed has both semaphores set, bit 24 by the OS and bit 16 still by the
    // firmware. Afterwards the OS clears bit 16 itself, so the register ends as after a good
    // handoff.
    EXPECT_TRUE(log->has("EHCI: BIOS handoff failed (BIOS bug?) 01010001")) << log_text;
    EXPECT_GE(handoff_ms(), 1000u);
    EXPECT_LE(handoff_ms(), 1040u) << "a sleep lasts up to three ticks past its length";
    EXPECT_EQ(host_pci_get(f, 0x68, 4), 0x01000001u);
    EXPECT_EQ(host_pci_get(f, 0x6c, 4), 0u);
}

TEST_F(UsbHandoff, AnEhciCapabilityChainLoopingOnItselfStopsAfter63Entries)
{
    // Capability 0x0a at 0x68 pointing back at itself.
    host_pci_function* f = fn(0x08, 0x8086, 0x293a, 0x0c032002);
    // The low byte, 0x0a, is an ID the handoff does not know and the next byte, 0x68, points to
    // the entry itself, so the walk ends only by its own limit.
    host_pci_put(f, 0x68, 4, 0x0000680a);
    ehci_mmio(bar_models[0x08]);
    bar_models[0x08].regs[0x60] = 1;
    // The console level is raised so that the least important messages reach the capture and can
    // be counted. It is global, so the old value is put back straight after the run.
    int saved = console_printk[0];
    console_printk[0] = 8;
    run();
    console_printk[0] = saved;
    EXPECT_EQ(log->count("EHCI: unrecognized capability 0a"), 63u);
    EXPECT_TRUE(log->has("EHCI: capability loop?")) << log_text;
    EXPECT_EQ(bar_models[0x08].get(0x60), 1u) << "no handoff: CONFIGFLAG stays";
    EXPECT_EQ(bar_models[0x08].get(0x20) & 1, 0u) << "the controller is still stopped";
}

// ---- xHCI ----------------------------------------------------------------------

// An xHCI controller in an 8 KB BAR: operational registers at 0x20, the
// legacy-support capability at `legacy` (firmware-owned), released
// release_ms after the OS-owned bit is set (never when negative). CNR reads
// set until cnr_us; the controller halts halt_us after RUN is cleared (never
// when negative).
struct xhci_params {
    u32 legacy = 0x800;
    int release_ms = 5;
    u64 cnr_us = 0;
    int halt_us = 200;
};

void xhci_model(mmio_model& m, xhci_params p)
{
    // The capability pointer is in the upper half of the register at 0x10, counted in dwords:
    // 0x800 / 4 = 0x200, stored as 0x02000000. Status starts at 0x800, which is not-ready set and
    // halted clear.
    m.regs = {{0x00, 0x01000020}, {0x10, (p.legacy / 4) << 16}, {0x20, 0x0000040d}, {0x24, 0x00000800}};
    m.regs[p.legacy] = 0x00010001;
    m.regs[p.legacy + 4] = 0xe0010003;
    auto os_at = std::make_shared<u64>(NEVER);
    auto stop_at = std::make_shared<u64>(NEVER);
    m.on_write = [&m, p, os_at, stop_at](u32 off, u32 v) {
        // The top three bits are events cleared by writing ones, and the rest is stored as
        // written. Writing 0xe0000002 over 0xe0010003 therefore leaves 0x2.
        if (off == p.legacy + 4) {
            m.regs[off] = (v & ~0xe0000000u) | (m.regs[off] & 0xe0000000u & ~v);
            return;
        }
        // Just the first setting of the OS bit starts the clock, so later writes of the same
        // register do not push the release back. Stopping below works the same way.
        if (off == p.legacy && (v & (1u << 24)) && *os_at == NEVER)
            *os_at = now_us();
        if (off == 0x20 && !(v & 1) && *stop_at == NEVER)
            *stop_at = now_us();
        m.regs[off] = v;
    };
    m.on_read = [&m, p, os_at, stop_at](u32 off) {
        if (off == p.legacy && p.release_ms >= 0 && *os_at != NEVER && now_us() - *os_at >= u64(p.release_ms) * 1000)
            m.regs[off] &= ~(1u << 16);
        if (off == 0x24) {
            // The ready time is compared with the clock itself, not with the start of the handoff.
            // Zero is ready at the first read, and the largest value is never reached.
            if (now_us() >= p.cnr_us)
                m.regs[0x24] &= ~(1u << 11);
            if (p.halt_us >= 0 && *stop_at != NEVER && now_us() - *stop_at >= u64(p.halt_us))
                m.regs[0x24] |= 1u;
        }
    };
}

TEST_F(UsbHandoff, XhciFirmwareReleasesSmisAreOffAndTheControllerHalts)
{
    fn(0x08, 0x1b73, 0x1100, 0x0c033010, 8192);
    // The defaults describe a healthy controller: release after 5 ms, ready at once, halted after
    // 200 microseconds.
    xhci_model(bar_models[0x08], {});
    run();
    mmio_model& m = bar_models[0x08];
    EXPECT_EQ(m.get(0x800), 0x01000001u);
    EXPECT_EQ(m.get(0x804), 0x2u) << "SMI enables off, events cleared, the other bits kept";
    EXPECT_EQ(m.get(0x20), 0u) << "RUN and the interrupt enables cleared";
    EXPECT_EQ(m.get(0x24) & 1, 1u);
    EXPECT_GE(handoff_ms(), 5u);
    EXPECT_LT(handoff_ms(), 10u);
    EXPECT_FALSE(log->has("xHCI")) << log_text;
}

struct xhci_case {
    const char* name;
    xhci_params p;
    const char* message;
    u64 min_ms, max_ms;
};

TEST_F(UsbHandoff, XhciTimeoutsEachCostTheirWaitAndTheirMessage)
{
    // Each row breaks one stage and lets the others finish at once, so the time measured is that
    // stage's limit. The status values show the bit waited for: 0x800 is not-ready still set, and
    // 0x0 is halted still missing.
    const xhci_case cases[] = {
        {"firmware never lets go", {0x800, -1, 0, 200}, "xHCI BIOS handoff failed (BIOS bug ?) 00010001", 1000, 1010},
        {"never ready", {0x800, 0, u64(-1), 200}, "xHCI HW not ready after 5 sec (HC bug?) status = 0x800", 5000,
         5010},
        {"never halts", {0x800, 0, 0, -1}, "xHCI HW did not halt within 32000 usec status = 0x0", 32, 34},
    };
    for (const xhci_case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        // CNR is set until the case's time from now.
        xhci_params p = c.p;
        if (p.cnr_us != u64(-1))
            p.cnr_us = 0;
        fn(0x08, 0x1b73, 0x1100, 0x0c033010, 8192);
        xhci_model(bar_models[0x08], p);
        run();
        EXPECT_TRUE(log->has(c.message)) << log_text;
        EXPECT_GE(handoff_ms(), c.min_ms);
        EXPECT_LE(handoff_ms(), c.max_ms);
    }
}

TEST_F(UsbHandoff, AnXhciCapabilityPastItsBarIsNotReadAndTheControllerIsLeftRunning)
{
    // The first pointer lies past the BAR, and a chain whose next pointer
    // leaves it.
    for (u32 hcc : {0x08000000u, 0x07f00000u}) {
        // The pointers count dwords. 0x0800 * 4 = 8192 is the first byte past the BAR. 0x07f0 * 4
        // = 0x1fc0 is inside, but the entry there points 0xff * 4 = 1020 bytes further, to 0x23bc,
        // and so out of the 8 KB.
        SCOPED_TRACE(hcc);
        next_case();
        fn(0x08, 0x1b73, 0x1100, 0x0c033010, 8192);
        xhci_model(bar_models[0x08], {});
        mmio_model& m = bar_models[0x08];
        // The model's own pointer is overwritten after xhci_model() has filled the registers; done
        // earlier, it would be lost.
        m.regs[0x10] = hcc;
        if (hcc == 0x07f00000u)
            m.regs[0x1fc0] = 0x0000ff0a;  // an unknown capability pointing 1020 bytes on
        run();
        EXPECT_TRUE(log->has("xHCI controller failing to respond")) << log_text;
        EXPECT_LE(m.max_off, 8192u) << "nothing read past the BAR";
        EXPECT_EQ(m.get(0x20) & 1, 1u) << "left running";
    }
}

TEST_F(UsbHandoff, IntelXhciPortsAreSwitchedOverOnlyBesideAnIntelEhci)
{
    struct {
        const char* name;
        bool intel_ehci;
        u16 ss_vendor, ss_device;
        bool switched;
    } cases[] = {
        {"with an Intel EHCI", true, 0x8086, 0x7270, true},
        {"without", false, 0x8086, 0x7270, false},
        {"the excluded subsystem", true, 0x104d, 0x90a8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        host_pci_function* x = fn(0x08, 0x8086, 0x1e31, 0x0c033004, 8192);
        host_pci_put(x, PCI_SUBSYSTEM_VENDOR_ID, 2, c.ss_vendor);
        host_pci_put(x, PCI_SUBSYSTEM_ID, 2, c.ss_device);
        // The values at 0xdc and 0xd4 say which ports may be switched, and the handoff must carry
        // them over to 0xd8 and 0xd0. They differ, so mixing up the two pairs would be noticed.
        host_pci_put(x, 0xdc, 4, 0x0000000f);
        host_pci_put(x, 0xd4, 4, 0x00007fff);
        if (c.intel_ehci)
            fn(0x10, 0x8086, 0x1e2d, 0x0c032004, 0);
        xhci_model(bar_models[0x08], {0x800, 0, 0, 0});
        run();
        EXPECT_EQ(host_pci_get(x, 0xd8, 4), c.switched ? 0x0fu : 0u);
        EXPECT_EQ(host_pci_get(x, 0xd0, 4), c.switched ? 0x7fffu : 0u);
        pci_dev* d = pci_get_slot(bus, 0x08);
        ASSERT_NE(d, nullptr);
        // Disabling must clear both registers in every row, including those where nothing was
        // switched.
        usb_disable_xhci_ports(d);
        pci_dev_put(d);
        EXPECT_EQ(host_pci_get(x, 0xd8, 4), 0u);
        EXPECT_EQ(host_pci_get(x, 0xd0, 4), 0u);
    }
}

// ---- UHCI and the class filter -------------------------------------------------

TEST_F(UsbHandoff, UhciIsResetOnlyWhenFirmwareLeftItRunningOrWithSmisOn)
{
    // The first row is the state that is left alone: command 0x0048 is configured and suspended,
    // and 0x5040 and 0x0002 hold bits that must not count. Each later row departs in one respect,
    // for example 0x0049 adds the run bit and 0x0008 drops the configured bit.
    struct {
        const char* name;
        u16 legsup, cmd, intr;
        bool reset;
    } cases[] = {
        {"idle and configured", 0x5040, 0x0048, 0x0002, false},
        {"running", 0x0000, 0x0049, 0x0000, true},
        {"not configured", 0x0000, 0x0008, 0x0000, true},
        {"global suspend off", 0x0000, 0x0040, 0x0000, true},
        {"interrupts on", 0x0000, 0x0048, 0x0004, true},
        {"legacy emulation on", 0x2010, 0x0048, 0x0000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        host_pci_function* f = fn(0x08, 0x8086, 0x7112, 0x0c030001, 0);
        host_pci_set_bar(f, 4, 32, HOST_PCI_BAR_IO);
        host_pci_put(f, 0xc0, 2, c.legsup);
        uhci_ports.regs[0] = c.cmd;
        uhci_ports.regs[4] = c.intr;
        run();
        ASSERT_NE(uhci_ports.base, 0u);
        if (c.reset) {
            // The model stores these bytes as plain memory, so what reads back is the value the
            // driver wrote, not what a real register would show after clearing bits.
            EXPECT_EQ(host_pci_get(f, 0xc0, 2), 0x8f00u & 0xffff);
            EXPECT_EQ(uhci_ports.regs[0], 0u);
            EXPECT_EQ(uhci_ports.regs[4], 0u);
        } else {
            // Counting writes proves more than the unchanged command register, which would also
            // look the same after a write of its old value.
            EXPECT_EQ(uhci_ports.writes, 0u);
            EXPECT_EQ(uhci_ports.regs[0], c.cmd);
        }
        EXPECT_FALSE(log->has("HCRESET not completed yet!"));
    }
}

TEST_F(UsbHandoff, AUhciResetThatDoesNotCompleteIsReported)
{
    host_pci_function* f = fn(0x08, 0x8086, 0x7112, 0x0c030001, 0);
    host_pci_set_bar(f, 4, 32, HOST_PCI_BAR_IO);
    // The run bit is there just to make the driver want a reset; reset_sticks then keeps the reset
    // bit set until the driver gives up.
    uhci_ports.regs[0] = 0x0001;
    uhci_ports.reset_sticks = true;
    run();
    EXPECT_TRUE(log->has("HCRESET not completed yet!")) << log_text;
    EXPECT_EQ(uhci_ports.regs[0], 0u) << "USBCMD is cleared after the report";
}

TEST_F(UsbHandoff, OtherUsbClassesAndTheVirtualControllerAreNotTouched)
{
    fn(0x08, 0x1033, 0x0035, 0x0c038000);  // USB "other"
    fn(0x10, 0x1033, 0x0036, 0x0c03fe00);  // USB device
    fn(0x18, 0x184e, 0x0001, 0x0c031000);  // OHCI interface, excluded vendor
    // The models would never release, so a handoff tried by mistake would show twice: in the
    // access counts and as a wait of half a second for each controller.
    for (unsigned devfn : {0x08u, 0x10u, 0x18u})
        ohci_model(bar_models[devfn], -1);
    run();
    for (unsigned devfn : {0x08u, 0x10u, 0x18u})
        EXPECT_EQ(bar_models[devfn].accesses, 0u) << devfn;
    EXPECT_LT(handoff_ms(), 5u);
}

// ---- Chipset helpers -----------------------------------------------------------

// A device whose registers are reached through an index register (word at
// `index`) and a data byte (at `data`), as the Promontory's are.
struct indexed_regs {
    std::map<u32, u32> regs;
    u32 selected = 0;
};

TEST_F(UsbHandoff, AmdChipsetsAreIdentifiedOnceAndAnsweredFromTheRecord)
{
    // The kind of chipset follows from vendor, device and a range of revisions, so several rows
    // share an ID and differ in revision alone. For 0x4385 revision 0x3a needs the PLL quirk and
    // 0x3c does not.
    struct {
        const char* name;
        u16 vendor, device;
        u8 rev;
        bool pll, hang, prefetch, wakeup;
    } cases[] = {
        {"SB600", 0x1002, 0x4385, 0x14, false, true, false, false},
        {"SB700 rev 0x3a", 0x1002, 0x4385, 0x3a, true, true, false, false},
        {"SB700 rev 0x3c", 0x1002, 0x4385, 0x3c, false, false, false, false},
        {"SB800", 0x1002, 0x4385, 0x42, true, false, true, false},
        {"Hudson-2", 0x1022, 0x780b, 0x12, true, false, false, false},
        {"Bolton", 0x1022, 0x780b, 0x16, true, false, false, false},
        {"Yangtze", 0x1022, 0x780b, 0x39, false, false, false, true},
        {"Taishan", 0x1022, 0x145c, 0x00, false, false, false, true},
        {"unknown AMD", 0x1022, 0x780b, 0x50, false, false, false, false},
        {"not AMD", 0x8086, 0x3b30, 0x05, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        fn(0x50, c.vendor, c.device, 0x0c050000 | c.rev, 0);
        run();
        // Each of the four questions takes one use of the shared record, which is why four are
        // given back below. A use left over would carry this chipset's answer into the next row.
        EXPECT_EQ(usb_amd_quirk_pll_check(), c.pll);
        EXPECT_EQ(usb_amd_hang_symptom_quirk(), c.hang);
        EXPECT_EQ(usb_amd_prefetch_quirk(), c.prefetch);
        EXPECT_EQ(usb_hcd_amd_remote_wakeup_quirk(nullptr), c.wakeup);
        // Four uses taken; the record stays until the last is given back.
        for (int i = 0; i < 4; ++i)
            usb_amd_dev_put();
    }
}

TEST_F(UsbHandoff, TheRecordIsKeptUntilItsLastUseIsGivenBack)
{
    fn(0x50, 0x1002, 0x4385, 0x0c05003a, 0);
    run();
    pci_dev* smbus = pci_get_slot(bus, 0x50);
    ASSERT_NE(smbus, nullptr);
    // The uses run like this: two questions make 2, one return leaves 1, the third question makes
    // 2, and two returns reach 0. The changed revision counts only after that, when the last
    // question probes afresh and takes a use of its own.
    EXPECT_TRUE(usb_amd_hang_symptom_quirk());
    EXPECT_TRUE(usb_amd_quirk_pll_check());
    // The stored answer stands while uses remain, whatever the device reads.
    smbus->revision = 0x3c;
    usb_amd_dev_put();
    EXPECT_TRUE(usb_amd_hang_symptom_quirk());
    usb_amd_dev_put();
    usb_amd_dev_put();
    // All given back: the next question probes again.
    EXPECT_FALSE(usb_amd_hang_symptom_quirk());
    usb_amd_dev_put();
    pci_dev_put(smbus);
}

// The SB800's power-management index ports, its A-link index and data
// registers (32-bit ports at the A-link base), and a type-1 northbridge's
// index/data pair.
struct amd_ports {
    u8 pm_index = 0;
    // The A-link base is read as two bytes, low at 0xe0 and high at 0xe1: 0x00 and 0x0c give
    // 0x0c00, the address that the port functions below answer at.
    std::map<u8, u8> pm = {{0xe0, 0x00}, {0xe1, 0x0c}};  // A-link base 0x0c00
    u32 alink_index = 0;
    u32 pending = 0;
    std::map<u32, u32> alink = {{0x34, 0x00000008}};
    std::vector<std::pair<u32, u32>> alink_writes;  // (index, value)
};
// The port functions use this without a test for null, so it must be set before amd_port_ops is
// installed.
amd_ports* amdp;

bool amd_port_read(unsigned long port, u8* val)
{
    if (port == 0xcd7) {
        *val = amdp->pm[amdp->pm_index];
        return true;
    }
    if (port >= 0x0c04 && port < 0x0c08) {
        *val = u8(amdp->alink[amdp->alink_index] >> (8 * (port & 3)));
        return true;
    }
    return false;
}

bool amd_port_write(unsigned long port, u8 val)
{
    if (port == 0xcd6) {
        amdp->pm_index = val;
        return true;
    }
    if (port >= 0x0c00 && port < 0x0c04) {
        unsigned sh = 8 * (port & 3);
        amdp->alink_index = (amdp->alink_index & ~(0xffu << sh)) | u32(val) << sh;
        return true;
    }
    if (port >= 0x0c04 && port < 0x0c08) {
        unsigned sh = 8 * (port & 3);
        amdp->pending = (amdp->pending & ~(0xffu << sh)) | u32(val) << sh;
        // A 32-bit write arrives as four bytes and is collected in pending. The last byte commits
        // it, so one write makes one log entry, provided that the bytes come in ascending order.
        if ((port & 3) == 3) {
            amdp->alink[amdp->alink_index] = amdp->pending;
            amdp->alink_writes.push_back({amdp->alink_index, amdp->pending});
        }
        return true;
    }
    return false;
}

constexpr host_port_ops amd_port_ops = {amd_port_read, amd_port_write};

TEST_F(UsbHandoff, TheAmdPllQuirkActsForTheFirstIsochronousUserAndTheLast)
{
    fn(0x50, 0x1002, 0x4385, 0x0c050042, 0);  // SB800
    host_pci_function* nb = fn(0x00, 0x1022, 0x9601, 0x06000000, 0);
    indexed_regs nbregs;
    // Register 0x10040 starts as 0x1219, bits 0, 3, 4, 9 and 12. Disabling must leave bits 4 and
    // 9, and enabling must leave bits 0, 3 and 12, so both directions have bits to set or clear.
    nbregs.regs = {{0x10040, 0x00000209 | 0x1010}, {0x10002, 0x00000100}};
    // Writing 0xe0 selects a register, and 0xe4 then reads or writes it. For a read the hook puts
    // the selected value into configuration space before the read takes it from there.
    hook(nb, 0x00, [&nbregs](host_pci_function* f, unsigned where, unsigned, bool write) {
        if (write && where == 0xe0)
            nbregs.selected = host_pci_get(f, 0xe0, 4);
        else if (write && where == 0xe4)
            nbregs.regs[nbregs.selected] = host_pci_get(f, 0xe4, 4);
        else if (!write && where == 0xe4)
            host_pci_put(f, 0xe4, 4, nbregs.regs[nbregs.selected]);
    });
    run();
    amd_ports ap;
    amdp = &ap;
    // The ports are exchanged only after run(), so the scan and the handoff still saw the
    // fixture's own. From here on the quirk's port accesses reach the AMD model.
    host_port_space = &amd_port_ops;
    ASSERT_TRUE(usb_amd_quirk_pll_check());

    usb_amd_quirk_pll_disable();
    ASSERT_FALSE(ap.alink_writes.empty());
    EXPECT_EQ(ap.alink_writes.front(), std::make_pair(0x30u, 0x40u));
    // The register started at 0x8. Clearing bit 3 and setting bits 4 and 9 gives 0x210.
    EXPECT_EQ(ap.alink_writes.back(), std::make_pair(0x34u, (1u << 4) | (1u << 9))) << "bit 3 cleared, bits 4 and 9 set";
    EXPECT_EQ(nbregs.regs[0x10040], (1u << 4) | (1u << 9));
    EXPECT_EQ(nbregs.regs[0x10002], 0u);

    // The quirk counts its users: a second disable makes two and the first enable leaves one, and
    // neither may touch the hardware. The enable that reaches zero restores the old values.
    size_t n = ap.alink_writes.size();
    usb_amd_quirk_pll_disable();  // a second user: nothing
    usb_amd_quirk_pll_enable();   // one left: nothing
    EXPECT_EQ(ap.alink_writes.size(), n);
    usb_amd_quirk_pll_enable();
    EXPECT_EQ(ap.alink_writes.back(), std::make_pair(0x34u, 0x8u));
    EXPECT_EQ(nbregs.regs[0x10040], 1u | (1u << 3) | (1u << 12));
    EXPECT_EQ(nbregs.regs[0x10002], 1u << 8);
    host_port_space = &port_ops;
    usb_amd_dev_put();
}

TEST_F(UsbHandoff, Sb800PrefetchSwitchesBitsEightAndNine)
{
    host_pci_function* f = fn(0x50, 0x1022, 0x7808, 0x0c032000, 0);
    // The start value has bits outside 8 and 9, so the test also shows that they survive: 0x1001
    // becomes 0x1301 and returns to 0x1001.
    host_pci_put(f, 0x50, 2, 0x1001);
    run();
    pci_dev* d = pci_get_slot(bus, 0x50);
    ASSERT_NE(d, nullptr);
    sb800_prefetch(d, 1);
    EXPECT_EQ(host_pci_get(f, 0x50, 2), 0x1301u);
    sb800_prefetch(d, 0);
    EXPECT_EQ(host_pci_get(f, 0x50, 2), 0x1001u);
    pci_dev_put(d);
}

TEST_F(UsbHandoff, PromontoryPortsAreReadFromTheirDevicesRegisters)
{
    host_pci_function* f = fn(0x50, 0x1022, 0x43b9, 0x0c033000, 0);
    indexed_regs r;
    // The bytes 0xa520 to 0xa523 are the signature, compared before any port is looked at. The
    // next two hold one bit per port: in 0xb521 the bit is the port plus 1, in 0xb522 the port
    // minus 7, so ports 3 and 8 use bit 4 and bit 1.
    r.regs = {{0xa520, 0x78}, {0xa521, 0x56}, {0xa522, 0x34}, {0xa523, 0x12}, {0xb521, 0x10}, {0xb522, 0xfd}};
    hook(f, 0x50, [&r](host_pci_function* fn, unsigned where, unsigned, bool write) {
        if (write && where == 0xe8)
            r.selected = host_pci_get(fn, 0xe8, 2);
        else if (!write && where == 0xe4)
            host_pci_put(fn, 0xe4, 1, r.regs[r.selected]);
    });
    run();
    pci_dev* d = pci_get_slot(bus, 0x50);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(usb_amd_pt_check_port(d, 3)) << "0xb521 bit 4 set: enabled";
    EXPECT_TRUE(usb_amd_pt_check_port(d, 2)) << "0xb521 bit 3 clear: disabled";
    EXPECT_TRUE(usb_amd_pt_check_port(d, 8)) << "0xb522 bit 1 clear";
    EXPECT_FALSE(usb_amd_pt_check_port(d, 7)) << "0xb522 bit 0 set";
    // A bit beyond the byte read is never set there: such ports read as
    // disabled, whatever the register holds.
    r.regs[0xb522] = 0xff;
    EXPECT_TRUE(usb_amd_pt_check_port(d, 15)) << "0xb522 bit 8";
    EXPECT_TRUE(usb_amd_pt_check_port(d, -2)) << "0xb521 bit -1";
    // Port 2 answered true above. With one signature byte changed it answers false, although its
    // bit is still clear.
    r.regs[0xa522] = 0x35;
    EXPECT_FALSE(usb_amd_pt_check_port(d, 2)) << "a signature that differs answers false";
    pci_dev_put(d);
}

TEST_F(UsbHandoff, AsmediaFlowControlWritesItsTwoPairsOrAbandons)
{
    struct {
        const char* name;
        int busy_reads;  // reads of the control byte before the write bit clears; -1 never, -2 reads 0xff
        const char* message;
        unsigned pairs;
    } cases[] = {
        {"ready", 2, nullptr, 2},
        {"never ready", -1, "usb_asmedia_wait_write: check_write_ready timeout", 0},
        {"gone", -2, "usb_asmedia_wait_write: check_ready ERROR", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        host_pci_function* f = fn(0x50, 0x1b21, 0x1142, 0x0c033000, 0);
        // Bit 1 is the busy bit that the driver waits for. With 0xff the whole byte reads as ones,
        // which the driver takes as a device that has gone and not as busy.
        host_pci_put(f, 0xe0, 1, c.busy_reads == -2 ? 0xff : 0x02);
        int reads = 0;
        std::vector<std::pair<u32, u32>> pairs;
        // With busy_reads at 2 the third read finds the bit clear. The driver then fills 0xf8 and
        // 0xfc and sets the bit in 0xe0, at which point the pair is recorded. Resetting the count
        // makes the second pair wait in the same way.
        hook(f, 0x50, [&](host_pci_function* fn, unsigned where, unsigned, bool write) {
            if (!write && where == 0xe0 && c.busy_reads >= 0 && ++reads > c.busy_reads)
                fn->cfg[0xe0] &= ~0x02;
            if (write && where == 0xe0 && (fn->cfg[0xe0] & 0x02)) {
                pairs.push_back({host_pci_get(fn, 0xf8, 4), host_pci_get(fn, 0xfc, 4)});
                reads = 0;
            }
        });
        run();
        pci_dev* d = pci_get_slot(bus, 0x50);
        ASSERT_NE(d, nullptr);
        u64 start = now_us();
        usb_asmedia_modifyflowcontrol(d);
        pci_dev_put(d);
        // The check is fatal because pairs[0] and pairs[1] are indexed below and would not exist
        // with a smaller count.
        ASSERT_EQ(pairs.size(), c.pairs);
        if (c.pairs) {
            EXPECT_EQ(pairs[0], std::make_pair(0x00010423u, 0x0000fa30u));
            EXPECT_EQ(pairs[1], std::make_pair(0x000000bau, 0u));
        }
        if (c.message) {
            EXPECT_TRUE(log->has(c.message)) << log_text;
        }
        // A device that stays busy is given up after about 50 ms in all, so the second pair is not
        // waited for separately. The margin is one millisecond either way.
        if (c.busy_reads == -1) {
            EXPECT_GE(now_us() - start, 49000u);
            EXPECT_LE(now_us() - start, 51000u);
        }
        f->cfg_hook = nullptr;  // its state ends with this case
    }
}

}  // namespace
