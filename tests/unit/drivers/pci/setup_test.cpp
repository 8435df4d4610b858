// Resources: claiming, single assignments and their write-back, window
// sizing with its alignment buckets, hot-plug extras and CardBus sizes, the
// spare space of a hot-plug port shared by its bridges, the hierarchy's
// assignment with retries, probe-only claims and the release-and-resize of a
// BAR; and random hierarchies whose assigned layout the model's address
// decoding must route.
#include "pci_support.h"

#include <algorithm>
#include <map>
#include <random>

#include <orvek/errno.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Tests here build the model first and call scan() afterwards, because BAR sizes, window kinds and
// firmware values are read while scanning. Tests that loop over cases build their own roots and
// leave bus null, and TearDown then passes null to remove_root().
class PciSetup : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;
    // The host windows are members because the root bus refers to them until it is removed, which
    // TearDown does before they are destroyed. Each memory window is 256 MB, and the resize test
    // relies on 512 MB not fitting.
    resource mem = {0x80000000, 0x8fffffff, "host mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource pref = {0x90000000, 0x9fffffff, "host pref", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0,
                     nullptr, nullptr, nullptr};
    resource io = {0x1000, 0xffff, "host io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};

    void SetUp() override
    {
        pci_flags = 0;
        realloc_mode = -1;
        ctx.root = t.root;
    }
    void TearDown() override
    {
        remove_root(bus);
        pci_flags = 0;
        realloc_mode = -1;
    }
    void scan(std::vector<resource*> windows)
    {
        bus = make_root_windows(&ctx, windows);
        ASSERT_NE(bus, nullptr);
        pci_scan_child_bus(bus);
    }
    void scan() { scan({&mem, &io}); }
    // A bridge at devfn of seg with the windows given, its bus empty.
    host_pci_function* bridge(host_pci_segment* seg, unsigned devfn, int io_kind, int pref_kind,
                              u32 class_rev = 0x06040000)
    {
        host_pci_function* br = t.bridge(seg, devfn);
        // The class sits in the upper three bytes of this register: 0x060400 is an ordinary PCI
        // bridge, 0x060401 one with subtractive decoding, which the core treats as transparent.
        host_pci_put(br, PCI_CLASS_REVISION, 4, class_rev);
        host_pci_set_bridge_windows(br, io_kind, pref_kind);
        return br;
    }
    host_pci_function* endpoint(host_pci_segment* seg, unsigned devfn, u16 device = 0x0001)
    {
        return t.function(seg, devfn, 0x1af4, device, 0x02000000);
    }
    // Looks in domain 0 and returns a counted reference, or null if nothing is there; the caller
    // drops it with pci_dev_put().
    pci_dev* dev(int busnr, unsigned devfn) { return pci_get_domain_bus_and_slot(0, unsigned(busnr), devfn); }
};

// ---- Sizing ---------------------------------------------------------------

TEST_F(PciSetup, MemoryWindowIsSizedFromAlignmentBuckets)
{
    host_pci_function* br = bridge(t.root, PCI_DEVFN(1, 0), HOST_PCI_WIN_NONE, HOST_PCI_WIN_NONE);
    host_pci_function* ep = endpoint(br->secondary, 0);
    host_pci_set_bar(ep, 0, 1 * MB, 0);
    host_pci_set_bar(ep, 1, 4 * MB, 0);
    host_pci_set_bar(ep, 2, 512 * 1024, 0);
    scan();
    // Sizing assigns no address. Until assignment a window's start holds its alignment and its end
    // follows from the size, which is what IORESOURCE_STARTALIGN marks.
    pci_bus_size_bridges(bus);
    pci_dev* b = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(b, nullptr);
    const resource& w = b->resource[PCI_BRIDGE_MEM_WINDOW];
    // 1.5 MB in bucket 0 and 4 MB in bucket 2 pack at 2 MB: 6 MB aligned so.
    EXPECT_EQ(2 * MB, w.start);
    // 1 + 4 + 0.5 MB is 5.5 MB, rounded up to 6 MB at the 2 MB alignment, so the end is 2 + 6 = 8
    // MB less one byte. Placed at 2 MB, such a window holds the two small BARs from 2 MB on and
    // the 4 MB BAR at 4 MB.
    EXPECT_EQ(8 * MB - 1, w.end);
    EXPECT_TRUE(w.flags & IORESOURCE_STARTALIGN);
    EXPECT_EQ(0u, b->resource[PCI_BRIDGE_IO_WINDOW].flags) << "no I/O window";
    pci_dev_put(b);
}

// The same BAR sits behind bridges that differ in their prefetchable window. A 64-bit or a 32-bit
// one takes it; with none it falls back to the memory window, which is allowed because
// prefetchable memory may live in a non-prefetchable window.
TEST_F(PciSetup, APrefetchable64BitBarTakesTheWindowOfItsKind)
{
    const struct {
        int pref_kind;
        int window;  // the window that must hold the BAR's 16 MB
    } table[] = {
        {HOST_PCI_WIN_64, PCI_BRIDGE_PREF_MEM_WINDOW},
        {HOST_PCI_WIN_32, PCI_BRIDGE_PREF_MEM_WINDOW},
        {HOST_PCI_WIN_NONE, PCI_BRIDGE_MEM_WINDOW},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(e.pref_kind);
        topology tt;
        host_ctx c;
        c.root = tt.root;
        host_pci_function* br = tt.bridge(tt.root, PCI_DEVFN(1, 0));
        host_pci_set_bridge_windows(br, HOST_PCI_WIN_NONE, e.pref_kind);
        host_pci_function* ep = tt.function(br->secondary, 0, 0x1af4, 0x1000, 0x02000000);
        host_pci_set_bar(ep, 0, 16 * MB, HOST_PCI_BAR_MEM64 | HOST_PCI_BAR_PREFETCH);
        pci_bus* b = make_root_windows(&c, {&mem, &io});
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        pci_dev* bd = pci_get_slot(b, PCI_DEVFN(1, 0));
        ASSERT_NE(bd, nullptr);
        // A window that a pass sized to nothing before has an address.
        resource* other = &bd->resource[e.window == PCI_BRIDGE_MEM_WINDOW ? PCI_BRIDGE_PREF_MEM_WINDOW
                                                                           : PCI_BRIDGE_MEM_WINDOW];
        // An end one below the start is an empty range, so this window has an address but no size.
        // Sizing finds nothing to put in it and must switch it off, printing this very range in
        // the log line checked below.
        other->start = MB;
        other->end = MB - 1;
        console_capture log;
        pci_bus_size_bridges(b);
        const resource& w = bd->resource[e.window];
        // The window holds a single BAR, so size and alignment are both 16 MB: it starts at 16 MB
        // and ends at 32 MB less one byte.
        EXPECT_EQ(16 * MB, w.start);
        EXPECT_EQ(32 * MB - 1, w.end);
        if (e.pref_kind != HOST_PCI_WIN_NONE) {
            EXPECT_EQ(0u, bd->resource[PCI_BRIDGE_MEM_WINDOW].flags) << "nothing for the memory window";
            EXPECT_TRUE(log.has("disabling bridge window [mem 0x00100000-0x000fffff] to [bus 01] (unused)"))
                << log_text;
            EXPECT_EQ(e.pref_kind == HOST_PCI_WIN_64, (w.flags & IORESOURCE_MEM_64) != 0);
        }
        pci_dev_put(bd);
        remove_root(b);
    }
}

TEST_F(PciSetup, HotPlugBridgesAskForExtrasThatARealloclListKeepsOptional)
{
    host_pci_function* rp = bridge(t.root, PCI_DEVFN(1, 0), HOST_PCI_WIN_32, HOST_PCI_WIN_64);
    host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, true, PCI_EXP_SLTCAP_HPC);
    scan();
    pci_dev* b = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->is_hotplug_bridge);

    LIST_HEAD(realloc);
    // Given a list, sizing puts what must fit into the window and what is optional into the list.
    // The bus behind the port is empty, so the required part is 0 and the whole hot-plug reserve
    // is optional.
    __pci_bus_size_bridges(bus, &realloc);
    // Required sizes are 0; the extras (I/O rounded up to the window's
    // 4 KB granularity) wait in the list.
    const struct {
        int window;
        resource_size_t extra;
    } extras[] = {{PCI_BRIDGE_IO_WINDOW, 4096}, {PCI_BRIDGE_MEM_WINDOW, 2 * MB}, {PCI_BRIDGE_PREF_MEM_WINDOW, 2 * MB}};
    for (const auto& e : extras) {
        resource* w = &b->resource[e.window];
        EXPECT_EQ(0u, resource_size(w)) << e.window;
        pending_resource* p = res_to_pending(&realloc, w);
        ASSERT_NE(p, nullptr) << e.window;
        EXPECT_EQ(e.extra, p->add_size) << e.window;
    }
    free_pending_list(&realloc);

    // Without a list the extras are required.
    for (const auto& e : extras)
        b->resource[e.window].start = b->resource[e.window].end = 0;
    // The same port is sized again: the amounts that waited in the list before are now the
    // windows' own sizes.
    pci_bus_size_bridges(bus);
    for (const auto& e : extras)
        EXPECT_EQ(e.extra, resource_size(&b->resource[e.window])) << e.window;
    pci_dev_put(b);
}

// A CardBus bridge's windows get the CardBus sizes whatever is behind it:
// both I/O windows 256 bytes, memory window 0 prefetchable when the bridge
// keeps the prefetch bit, else memory window 1 twice the memory size; with
// a realloc list they are required at size 0 and the sizes wait in the
// list.
TEST_F(PciSetup, CardBusWindowsTakeTheirFixedSizes)
{
    const struct {
        const char* what;
        // When false, the prefetch bit of window 0 cannot be set in the model, and the core must
        // then leave that window alone.
        bool prefetch_sticks;
        bool realloc;
        unsigned long mem_size;  // cbmemsize
    } cases[] = {
        {"prefetchable window 0", true, false, 64 * MB},
        {"no prefetchable window", false, false, 64 * MB},
        {"sizes in the realloc list", true, true, 64 * MB},
        {"cbmemsize=16M", true, false, 16 * MB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        topology tt;
        host_ctx hc;
        hc.root = tt.root;
        host_pci_function* cb = tt.function(tt.root, PCI_DEVFN(2, 0), 0x104c, 0xac56, 0x06070000, 2);
        cb->secondary = tt.segment();
        // Memory window 1 set prefetchable by firmware; whether the bridge
        // keeps the prefetch bit of window 0 is its own.
        host_pci_put(cb, PCI_CB_BRIDGE_CONTROL, 2, 0x0200);
        // Bits missing from wmask ignore writes. The control register is 16 bits, low byte first,
        // and the bit lies in its upper byte, hence the + 1 and the >> 8.
        if (!c.prefetch_sticks)
            cb->wmask[PCI_CB_BRIDGE_CONTROL + 1] &= u8(~(PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 >> 8));
        const unsigned long saved = cardbus_mem_size;
        cardbus_mem_size = c.mem_size;
        pci_bus* b = make_root_windows(&hc, {&mem, &io});
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        pci_dev* d = pci_get_slot(b, PCI_DEVFN(2, 0));
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->subordinate, nullptr);
        LIST_HEAD(realloc);
        __pci_bus_size_bridges(b, c.realloc ? &realloc : nullptr);
        cardbus_mem_size = saved;

        // Without window 0, window 1 has to make up for it: a memory size of 64 MB gives 64 MB in
        // each of the two windows, or 128 MB in window 1 alone.
        const resource_size_t mem1 = c.prefetch_sticks ? c.mem_size : 2 * c.mem_size;
        const struct {
            int window;
            resource_size_t size, align;
            unsigned long kind;  // IORESOURCE_IO, _MEM, _MEM | _PREFETCH; 0: left alone
        } want[] = {
            {PCI_CB_BRIDGE_IO_0_WINDOW, 256, 256, IORESOURCE_IO},
            {PCI_CB_BRIDGE_IO_1_WINDOW, 256, 256, IORESOURCE_IO},
            {PCI_CB_BRIDGE_MEM_0_WINDOW, c.mem_size, c.mem_size,
             c.prefetch_sticks ? IORESOURCE_MEM | IORESOURCE_PREFETCH : 0},
            {PCI_CB_BRIDGE_MEM_1_WINDOW, mem1, c.mem_size, IORESOURCE_MEM},
        };
        for (const auto& w : want) {
            SCOPED_TRACE(w.window);
            const resource* r = &d->resource[w.window];
            if (!w.kind) {
                EXPECT_EQ(0u, r->flags & (IORESOURCE_IO | IORESOURCE_MEM));
                continue;
            }
            EXPECT_EQ(w.kind, r->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH));
            EXPECT_TRUE(r->flags & IORESOURCE_STARTALIGN);
            EXPECT_EQ(w.align, r->start) << "aligned to the CardBus size";
            pending_resource* p = res_to_pending(&realloc, const_cast<resource*>(r));
            if (c.realloc) {
                // An empty window still carries its alignment in start, so its end is start - 1
                // and the size comes out as 0.
                EXPECT_EQ(0u, resource_size(r)) << "nothing required";
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(w.size, p->add_size);
                EXPECT_EQ(w.align, p->min_align);
            } else {
                EXPECT_EQ(w.size, resource_size(r));
                EXPECT_EQ(p, nullptr);
            }
        }
        // Read from the model's register, not from the core's view. Firmware had set 0x0200, so
        // the core must have cleared it on the way.
        u16 ctrl = u16(host_pci_get(cb, PCI_CB_BRIDGE_CONTROL, 2));
        EXPECT_EQ(0, ctrl & 0x0200) << "memory window 1 is never prefetchable";
        EXPECT_EQ(c.prefetch_sticks, (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) != 0);
        free_pending_list(&realloc);
        pci_dev_put(d);
        remove_root(b);
    }
}

// The space of a hot-plug root port beyond what is below it is shared out:
// on each bus what its devices use is taken first; the one bridge below
// the port (a switch's upstream port, not hot-plug) takes the rest, which
// the switch's hot-plug downstream ports split, each share aligned down to
// the port's window alignment, and a downstream port that is not hot-plug
// gets none; a window given its share no longer asks for its extra.
TEST_F(PciSetup, SpareSpaceOfAHotPlugPortIsSharedByItsBridges)
{
    const struct {
        const char* what;
        bool b_hotplug, c_hotplug;
        resource_size_t io_b, mem_b, pref_b;  // the shares of B
        resource_size_t io_c, mem_c, pref_c;  // and of C
    } cases[] = {
        // 16 KB of ports, 64 MB of memory less the endpoint's 1 MB on the
        // switch's bus (31.5 MB each, 31 MB at the 1 MB alignment), 32 MB
        // prefetchable.
        {"two hot-plug bridges", true, true, 8 * 1024, 31 * MB, 16 * MB, 8 * 1024, 31 * MB, 16 * MB},
        {"one hot-plug bridge takes it all", true, false, 16 * 1024, 63 * MB, 32 * MB, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        topology tt;
        host_ctx hc;
        hc.root = tt.root;
        host_pci_function* a = tt.bridge(tt.root, PCI_DEVFN(1, 0));
        host_pci_set_bridge_windows(a, HOST_PCI_WIN_32, HOST_PCI_WIN_64);
        host_pci_add_pcie_cap(a, PCI_EXP_TYPE_ROOT_PORT, 0, true, PCI_EXP_SLTCAP_HPC);
        // The hierarchy is the port, the upstream port as the one device behind it, and on the
        // switch's bus the endpoint as device 0 with two downstream ports as devices 1 and 2.
        host_pci_function* up = tt.bridge(a->secondary, PCI_DEVFN(0, 0), 0x1b36, 0x0f);
        host_pci_set_bridge_windows(up, HOST_PCI_WIN_32, HOST_PCI_WIN_64);
        host_pci_add_pcie_cap(up, PCI_EXP_TYPE_UPSTREAM, 0, false, 0);
        host_pci_function* ep = tt.function(up->secondary, PCI_DEVFN(0, 0), 0x1af4, 0x1000, 0x02000000);
        host_pci_set_bar(ep, 0, 1 * MB, 0);
        bool hp[2] = {c.b_hotplug, c.c_hotplug};
        for (unsigned i = 0; i < 2; i++) {
            host_pci_function* br = tt.bridge(up->secondary, PCI_DEVFN(1 + i, 0), 0x1b36, u16(0x10 + i));
            host_pci_set_bridge_windows(br, HOST_PCI_WIN_32, HOST_PCI_WIN_64);
            host_pci_add_pcie_cap(br, PCI_EXP_TYPE_DOWNSTREAM, 0, hp[i], hp[i] ? PCI_EXP_SLTCAP_HPC : 0);
        }
        pci_bus* b = make_root_windows(&hc, {&mem, &pref, &io});
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        pci_dev* port = pci_get_slot(b, PCI_DEVFN(1, 0));
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->is_hotplug_bridge);
        LIST_HEAD(realloc);
        // Distribution builds on a sizing pass: it takes the list of extras and strikes a window
        // from it once that window has its share.
        __pci_bus_size_bridges(b, &realloc);
        // The port's windows, as only sized: 16 KB of ports, 64 MB of
        // memory and 32 MB of 64-bit prefetchable memory.
        const struct {
            int window;
            resource_size_t align, size;
        } port_windows[] = {{PCI_BRIDGE_IO_WINDOW, 4096, 16 * 1024},
                            {PCI_BRIDGE_MEM_WINDOW, MB, 64 * MB},
                            {PCI_BRIDGE_PREF_MEM_WINDOW, MB, 32 * MB}};
        for (const auto& w : port_windows) {
            resource* r = &port->resource[w.window];
            // The test writes start and end directly, so the window must not be in the resource
            // tree yet; changing a placed resource would put it out of step with its parent.
            ASSERT_FALSE(r->parent);
            r->start = w.align;
            // Start is the alignment and the end follows from the size: the memory window runs
            // from 1 MB up to 65 MB less one byte.
            r->end = w.align + w.size - 1;
        }
        pci_bridge_distribute_available_resources(port, &realloc);

        pci_dev* upstream = pci_get_slot(port->subordinate, PCI_DEVFN(0, 0));
        ASSERT_NE(upstream, nullptr);
        ASSERT_NE(upstream->subordinate, nullptr);
        // Nothing else sits on the port's bus, so the upstream port gets the full 64 MB. The
        // endpoint's 1 MB is taken off one level further down.
        EXPECT_EQ(64 * MB, resource_size(&upstream->resource[PCI_BRIDGE_MEM_WINDOW])) << "all to the one bridge";
        // The bus belongs to the hierarchy, which stays until remove_root(), so the pointer
        // remains usable after the reference on the bridge is dropped.
        pci_bus* below = upstream->subordinate;
        pci_dev_put(upstream);
        const struct {
            unsigned devfn;
            resource_size_t io, mem, pref;
        } shares[] = {{PCI_DEVFN(1, 0), c.io_b, c.mem_b, c.pref_b}, {PCI_DEVFN(2, 0), c.io_c, c.mem_c, c.pref_c}};
        for (const auto& sh : shares) {
            SCOPED_TRACE(sh.devfn);
            pci_dev* br = pci_get_slot(below, sh.devfn);
            ASSERT_NE(br, nullptr);
            const resource_size_t want[3] = {sh.io, sh.mem, sh.pref};
            for (int i = 0; i < 3; i++) {
                // This relies on the three window indices being consecutive, in the order I/O,
                // memory, prefetchable, which is also the order of want.
                const resource* r = &br->resource[PCI_BRIDGE_IO_WINDOW + i];
                if (want[i]) {
                    EXPECT_EQ(want[i], resource_size(r)) << i;
                } else {
                    EXPECT_TRUE(!r->flags || !resource_size(r)) << i << ": no share";
                }
            }
            // A window given its share asks for no extra any more.
            for (int w = PCI_BRIDGE_IO_WINDOW; w <= PCI_BRIDGE_PREF_MEM_WINDOW; w++)
                if (resource_size(&br->resource[w])) {
                    EXPECT_EQ(nullptr, res_to_pending(&realloc, &br->resource[w])) << w;
                }
            pci_dev_put(br);
        }
        free_pending_list(&realloc);
        pci_dev_put(port);
        remove_root(b);
    }
}

TEST_F(PciSetup, IoResourcesOfOneKilobyteCountAsLarge)
{
    host_pci_function* br = bridge(t.root, PCI_DEVFN(1, 0), HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    host_pci_function* ep = endpoint(br->secondary, 0);
    host_pci_set_bar(ep, 0, 1024, HOST_PCI_BAR_IO);
    host_pci_set_bar(ep, 1, 256, HOST_PCI_BAR_IO);
    scan();
    pci_bus_size_bridges(bus);
    pci_dev* b = dev(0, PCI_DEVFN(1, 0));
    // 256 small + 1024 large, aligned to the largest (1 KB) and the 4 KB
    // granularity.
    EXPECT_EQ(4096u, resource_size(&b->resource[PCI_BRIDGE_IO_WINDOW]));
    EXPECT_EQ(4096u, b->resource[PCI_BRIDGE_IO_WINDOW].start);
    pci_dev_put(b);
}

// ---- Single assignments -------------------------------------------------------

TEST_F(PciSetup, AllocationBeginsAtAWindowsOwnStartOrTheMinimum)
{
    // This window starts at 0, unlike mem, so an allocation from its very start would hand out
    // address 0.
    resource low = {0, 0x3fffffff, "low", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    for (resource* w : {&mem, &low}) {
        topology tt;
        host_ctx c;
        c.root = tt.root;
        host_pci_function* ep = tt.function(tt.root, PCI_DEVFN(2, 0), 0x1af4, 0x1000, 0x02000000);
        host_pci_set_bar(ep, 0, 4096, 0);
        pci_bus* b = make_root_windows(&c, {w, &io});
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        pci_dev* d = pci_get_slot(b, PCI_DEVFN(2, 0));
        EXPECT_EQ(0, pci_assign_resource(d, 0));
        // mem starts above the minimum, so the BAR goes to its first byte. low starts at 0, so the
        // search begins at the minimum of 0x10000000 instead.
        EXPECT_EQ(w == &mem ? 0x80000000u : 0x10000000u, d->resource[0].start);
        // A 32-bit non-prefetchable memory BAR has zero in its flag bits, so the register equals
        // the address exactly.
        EXPECT_EQ(d->resource[0].start, host_pci_get(ep, PCI_BASE_ADDRESS_0, 4)) << "written back";
        pci_dev_put(d);
        remove_root(b);
    }
}

TEST_F(PciSetup, PrefetchAndSixtyFourBitAttemptsPickWindows)
{
    const struct {
        u32 bar_kind;
        int pref_kind;
        int window;
    } table[] = {
        // 64-bit prefetchable, only a 32-bit prefetchable window: second attempt.
        {HOST_PCI_BAR_MEM64 | HOST_PCI_BAR_PREFETCH, HOST_PCI_WIN_32, PCI_BRIDGE_PREF_MEM_WINDOW},
        // 32-bit prefetchable, a 64-bit prefetchable window: the third attempt's memory window.
        {HOST_PCI_BAR_PREFETCH, HOST_PCI_WIN_64, PCI_BRIDGE_MEM_WINDOW},
        // Non-prefetchable: never the prefetchable window.
        {0, HOST_PCI_WIN_32, PCI_BRIDGE_MEM_WINDOW},
        {HOST_PCI_BAR_MEM64 | HOST_PCI_BAR_PREFETCH, HOST_PCI_WIN_64, PCI_BRIDGE_PREF_MEM_WINDOW},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(testing::Message() << e.bar_kind << " " << e.pref_kind);
        topology tt;
        host_ctx c;
        c.root = tt.root;
        host_pci_function* br = tt.bridge(tt.root, PCI_DEVFN(1, 0));
        host_pci_set_bridge_windows(br, HOST_PCI_WIN_NONE, e.pref_kind);
        host_pci_function* ep = tt.function(br->secondary, 0, 0x1af4, 0x1000, 0x02000000);
        host_pci_set_bar(ep, 0, 2 * MB, e.bar_kind);
        pci_bus* b = make_root_windows(&c, {&mem, &pref, &io});
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        // This runs sizing and assignment together. Afterwards the BAR's parent resource tells
        // which of the bridge's windows it was placed in.
        pci_assign_unassigned_root_bus_resources(b);
        pci_dev* bd = pci_get_slot(b, PCI_DEVFN(1, 0));
        pci_dev* d = pci_get_domain_bus_and_slot(0, 1, 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(&bd->resource[e.window], d->resource[0].parent);
        pci_dev_put(bd);
        pci_dev_put(d);
        remove_root(b);
    }
}

TEST_F(PciSetup, BehindATransparentBridgeAssignmentFallsBackToTheParentWindows)
{
    bridge(t.root, PCI_DEVFN(1, 0), HOST_PCI_WIN_NONE, HOST_PCI_WIN_NONE, 0x06040100);
    // The bridge has just created the segment behind it, so that segment is the last one in
    // t.segs.
    host_pci_function* ep = endpoint(t.segs.back().get(), 0);
    host_pci_set_bar(ep, 0, 8 * MB, 0);
    scan();
    pci_dev* b = dev(0, PCI_DEVFN(1, 0));
    ASSERT_TRUE(b->transparent);
    // Its own window is 1 MB, placed: the BAR does not fit there.
    resource* w = &b->resource[PCI_BRIDGE_MEM_WINDOW];
    // The window is set up by hand, because sizing would have made it large enough for the BAR.
    // Claiming it puts it into the resource tree, so it is a real candidate that fails for lack of
    // room: 8 MB against 1 MB.
    w->start = 0x80000000;
    w->end = 0x800fffff;
    w->flags = IORESOURCE_MEM;
    ASSERT_EQ(0, pci_claim_resource(b, PCI_BRIDGE_MEM_WINDOW));
    pci_dev* d = dev(1, 0);
    EXPECT_EQ(0, pci_assign_resource(d, 0));
    EXPECT_EQ(&mem, d->resource[0].parent) << "the window the bridge passes through";
    pci_dev_put(b);
    pci_dev_put(d);
}

TEST_F(PciSetup, ClaimsAndTheirFailures)
{
    host_pci_function* ep = endpoint(t.root, PCI_DEVFN(3, 0));
    host_pci_set_bar(ep, 0, 4096, 0);
    host_pci_set_bar(ep, 1, 4096, 0);
    host_pci_set_bar(ep, 2, 4096, 0);
    // The addresses are written as firmware would leave them, and the scan takes them over into
    // the resources. The three BARs stand for a good address, one outside the host windows and one
    // that overlaps.
    host_pci_put(ep, PCI_BASE_ADDRESS_0, 4, 0x80001000);
    host_pci_put(ep, PCI_BASE_ADDRESS_1, 4, 0x70000000);  // outside every window
    host_pci_put(ep, PCI_BASE_ADDRESS_0 + 8, 4, 0x80001000);  // on top of BAR 0
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(3, 0));
    console_capture log;
    EXPECT_EQ(0, pci_claim_resource(d, 0));
    // The failure also marks the resource as unset, which is why the second attempt further down
    // fails for another reason: it has no address any more.
    EXPECT_EQ(-EINVAL, pci_claim_resource(d, 1));
    EXPECT_TRUE(d->resource[1].flags & IORESOURCE_UNSET);
    EXPECT_TRUE(log.has("BAR 1 [mem 0x70000000-0x70000fff]: can't claim; no compatible bridge window")) << log_text;
    // BAR 2 lies inside mem, so a window is found and the claim fails against BAR 0, which was
    // claimed first. In the opposite order BAR 0 would be the one to fail.
    EXPECT_EQ(-EBUSY, pci_claim_resource(d, 2));
    EXPECT_TRUE(log.has("BAR 2 [mem 0x80001000-0x80001fff]: can't claim; address conflict with 0000:00:03.0 "
                        "[mem 0x80001000-0x80001fff]"))
        << log_text;
    EXPECT_EQ(-EINVAL, pci_claim_resource(d, 1)) << "unset now";
    EXPECT_TRUE(log.has("can't claim; no address assigned")) << log_text;
    pci_dev_put(d);
}

TEST_F(PciSetup, AWriteBackThatDoesNotReadBackIsReported)
{
    host_pci_function* ep = endpoint(t.root, PCI_DEVFN(3, 0));
    host_pci_set_bar(ep, 0, 1 * MB, HOST_PCI_BAR_MEM64);
    // Bit 24 of the address is bit 0 of the register's fourth byte. With it stuck at 0, writing
    // 0x81000004 reads back as 0x80000004; the low 4 is the 64-bit memory type.
    ep->wmask[PCI_BASE_ADDRESS_0 + 3] &= u8(~0x01);  // address bit 24 stuck at 0
    ep->wmask[PCI_BASE_ADDRESS_1] = 0;                // the upper half reads 0x12
    // host_pci_put() sets the byte in spite of the zero write mask, so the model holds a value
    // that the core's config writes cannot change.
    host_pci_put(ep, PCI_BASE_ADDRESS_1, 1, 0x12);
    // Memory decoding is on beforehand, so the last check can tell that the update leaves the
    // command register as it found it.
    host_pci_put(ep, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(3, 0));
    // The new address has bit 24 set, so the stuck bit shows. Its upper half is 0, so the 0x12
    // read back there is a mismatch too.
    d->resource[0].start = 0x81000000;
    d->resource[0].end = 0x810fffff;
    d->resource[0].flags &= ~IORESOURCE_UNSET;
    console_capture log;
    pci_update_resource(d, 0);
    EXPECT_TRUE(log.has("BAR 0: error updating (0x81000004 != 0x80000004)")) << log_text;
    EXPECT_TRUE(log.has("BAR 0: error updating (high 0x00000000 != 0x00000012)")) << log_text;
    EXPECT_EQ(PCI_COMMAND_MEMORY, host_pci_get(ep, PCI_COMMAND, 2)) << "decoding restored";
    pci_dev_put(d);
}

TEST_F(PciSetup, ADisabledRomIsNotWrittenUnlessItsBarOverlaps)
{
    host_pci_function* ep = endpoint(t.root, PCI_DEVFN(3, 0));
    host_pci_set_rom(ep, 64 * 1024);
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(3, 0));
    resource* rom = &d->resource[PCI_ROM_RESOURCE];
    ASSERT_EQ(0, pci_assign_resource(d, PCI_ROM_RESOURCE));
    // The resource has an address, but the register still reads 0: the address of a disabled ROM
    // is not written as long as neither the overlap mark nor the enable flag is set.
    EXPECT_EQ(0u, host_pci_get(ep, PCI_ROM_ADDRESS, 4));
    d->rom_bar_overlap = true;
    pci_update_resource(d, PCI_ROM_RESOURCE);
    EXPECT_EQ(rom->start, host_pci_get(ep, PCI_ROM_ADDRESS, 4)) << "written, decoder off";
    rom->flags |= IORESOURCE_ROM_ENABLE;
    pci_update_resource(d, PCI_ROM_RESOURCE);
    // Bit 0 of the ROM register enables its decoder, and it follows IORESOURCE_ROM_ENABLE.
    EXPECT_EQ(rom->start | 1, host_pci_get(ep, PCI_ROM_ADDRESS, 4));
    pci_dev_put(d);
}

TEST_F(PciSetup, EnablingDecodingNeedsAssignedResources)
{
    host_pci_function* ep = endpoint(t.root, PCI_DEVFN(3, 0));
    host_pci_set_bar(ep, 0, 4096, 0);
    host_pci_set_bar(ep, 1, 256, HOST_PCI_BAR_IO);
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(3, 0));
    // Forces the unassigned state, whatever address the scan found. The message then shows a size
    // in place of an address range.
    d->resource[0].flags |= IORESOURCE_UNSET;
    console_capture log;
    // The mask has one bit per resource: 0x3 asks for BARs 0 and 1, 0x1 for BAR 0 alone. One
    // unusable resource in the mask is enough to fail the call.
    EXPECT_EQ(-EINVAL, pci_enable_resources(d, 0x3));
    EXPECT_TRUE(log.has("BAR 0 [mem size 0x00001000]: not assigned; can't enable device")) << log_text;
    ASSERT_EQ(0, pci_assign_resource(d, 0));
    EXPECT_EQ(-EINVAL, pci_enable_resources(d, 0x3)) << "BAR 1 still unassigned";
    EXPECT_EQ(0, pci_enable_resources(d, 0x1));
    // Bit 0 of the command register is I/O decoding and bit 1 memory decoding. BAR 0 is memory, so
    // the register goes from 0 to 2 and I/O stays off.
    EXPECT_EQ(PCI_COMMAND_MEMORY, host_pci_get(ep, PCI_COMMAND, 2) & 3);
    EXPECT_TRUE(log.has("enabling device (0000 -> 0002)")) << log_text;
    // Sets up a resource that has an address but no place in the resource tree. The unset mark
    // must be clear, or the call would stop at that earlier reason.
    d->resource[0].flags &= ~IORESOURCE_UNSET;
    release_resource(&d->resource[0]);
    EXPECT_EQ(-EINVAL, pci_enable_resources(d, 0x1));
    EXPECT_TRUE(log.has("not claimed; can't enable device")) << log_text;
    pci_dev_put(d);
}

// ---- The hierarchy ------------------------------------------------------------

TEST_F(PciSetup, ADisabledRomThatCannotBePlacedIsNoFailure)
{
    // 1 MB of memory space stands against a 2 MB ROM or BAR, so the placement fails in both
    // passes.
    resource small = {0x80000000, 0x800fffff, "small", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    for (bool rom : {true, false}) {
        topology tt;
        host_ctx c;
        c.root = tt.root;
        host_pci_function* ep = tt.function(tt.root, PCI_DEVFN(2, 0), 0x1af4, 0x1000, 0x02000000);
        if (rom)
            host_pci_set_rom(ep, 2 * MB);
        else
            host_pci_set_bar(ep, 0, 2 * MB, 0);
        pci_bus* b = make_root_windows(&c, {&small, &io});
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        console_capture log;
        pci_assign_unassigned_root_bus_resources(b);
        // Both passes log the lack of space once, but the hint belongs to the BAR: a ROM whose
        // decoder is off can stay unplaced without harm to the device.
        EXPECT_EQ(!rom, log.has("Some PCI device resources are unassigned, try booting with pci=realloc"))
            << log_text;
        EXPECT_EQ(1u, log.count("can't assign; no space"));
        pci_dev* d = pci_get_slot(b, PCI_DEVFN(2, 0));
        EXPECT_EQ(0u, d->resource[rom ? PCI_ROM_RESOURCE : 0].flags) << "reset";
        pci_dev_put(d);
        remove_root(b);
    }
}

TEST_F(PciSetup, ExtrasAreDroppedWhenTheyDoNotFitAndRetriedOneByOne)
{
    // Two hot-plug ports, each with 1 MB required and 2 MB extra, in 3 MB.
    resource tight = {0x80000000, 0x802fffff, "tight", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    host_pci_function* ports[2];
    for (unsigned i = 0; i < 2; i++) {
        // The prefetchable windows draw on pref, which has room to spare, so the two ports compete
        // just for the memory in tight.
        ports[i] = bridge(t.root, PCI_DEVFN(1 + i, 0), HOST_PCI_WIN_NONE, HOST_PCI_WIN_64);
        host_pci_add_pcie_cap(ports[i], PCI_EXP_TYPE_ROOT_PORT, 0, true, PCI_EXP_SLTCAP_HPC);
        host_pci_set_bar(endpoint(ports[i]->secondary, 0, u16(0x10 + i)), 0, 1 * MB, 0);
    }
    scan({&tight, &pref, &io});
    LIST_HEAD(realloc);
    LIST_HEAD(fail);
    console_capture log;
    // Sizing and assignment are called separately to make both lists visible. realloc carries the
    // optional extras from one to the other, and fail collects required resources that could not
    // be placed.
    __pci_bus_size_bridges(bus, &realloc);
    __pci_bus_assign_resources(bus, &realloc, &fail);
    EXPECT_TRUE(list_empty(&realloc)) << "consumed";
    EXPECT_TRUE(list_empty(&fail)) << "the required sizes fit";
    // With the extras (1 MB more each, up to the 2 MB hot-plug size) the two
    // windows do not fit together: both get their 1 MB, then one of them
    // grows by its extra and the other's extra is refused.
    std::vector<resource_size_t> sizes;
    for (unsigned i = 0; i < 2; i++) {
        pci_dev* p = dev(0, PCI_DEVFN(1 + i, 0));
        sizes.push_back(resource_size(&p->resource[PCI_BRIDGE_MEM_WINDOW]));
        EXPECT_NE(nullptr, p->resource[PCI_BRIDGE_MEM_WINDOW].parent) << i;
        EXPECT_EQ(2 * MB, resource_size(&p->resource[PCI_BRIDGE_PREF_MEM_WINDOW])) << "its extra fits" << i;
        pci_dev_put(p);
    }
    // Which port gets its extra is left open, so the sizes are compared in sorted order. 1 + 2 MB
    // fill the 3 MB exactly, where 2 + 2 MB would need 4.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ((std::vector<resource_size_t>{1 * MB, 2 * MB}), sizes);
    // The amounts are printed in hexadecimal: 0x100000 is the 1 MB extra, refused once and granted
    // once.
    EXPECT_EQ(1u, log.count("failed to add 100000")) << log_text;
    EXPECT_EQ(1u, log.count("reassigned; expanded by 0x100000")) << log_text;
    remove_root(bus);  // before its window goes
    bus = nullptr;
}

TEST_F(PciSetup, ProbeOnlyClaimsFirmwaresLayoutClippingAWindowThatReachesBeyond)
{
    host_pci_function* br = bridge(t.root, PCI_DEVFN(1, 0), HOST_PCI_WIN_NONE, HOST_PCI_WIN_NONE);
    // Primary 0, secondary 1, subordinate 1: the scan can keep these numbers, and the endpoint is
    // found on bus 1.
    host_pci_put(br, PCI_PRIMARY_BUS, 4, 0x010100);
    // Firmware's memory window [0x8f000000, 0x90ffffff] reaches past the
    // host window's end.
    host_pci_put(br, PCI_MEMORY_BASE, 2, 0x8f00);
    // The registers hold address bits 31 to 20 in their upper 12 bits. A limit of 0x90f0 means
    // 0x90f00000, and the window includes the rest of that megabyte, up to 0x90ffffff.
    host_pci_put(br, PCI_MEMORY_LIMIT, 2, 0x90f0);
    host_pci_function* ep = endpoint(br->secondary, 0);
    host_pci_set_bar(ep, 0, 4096, 0);
    host_pci_put(ep, PCI_BASE_ADDRESS_0, 4, 0x8f000000);
    scan();
    console_capture log;
    // Takes over the addresses already in the registers instead of handing out new ones. The
    // bridge window has to be claimed, and clipped, before the BAR behind it, because that window
    // becomes the BAR's parent.
    pci_bus_claim_resources(bus);
    pci_dev* b = dev(0, PCI_DEVFN(1, 0));
    pci_dev* d = dev(1, 0);
    EXPECT_TRUE(log.has("[mem 0x8f000000-0x90ffffff] clipped to [mem 0x8f000000-0x8fffffff]")) << log_text;
    EXPECT_EQ(&mem, b->resource[PCI_BRIDGE_MEM_WINDOW].parent);
    // The base is in the low half and the limit in the high half: 0x8ff0 stands for the clipped
    // end, 0x8fffffff.
    EXPECT_EQ(0x8ff08f00u, host_pci_get(br, PCI_MEMORY_BASE, 4)) << "reprogrammed";
    EXPECT_EQ(&b->resource[PCI_BRIDGE_MEM_WINDOW], d->resource[0].parent);
    pci_dev_put(b);
    pci_dev_put(d);
}

TEST_F(PciSetup, AResizeThatDoesNotFitRestoresEverything)
{
    host_pci_function* br = bridge(t.root, PCI_DEVFN(1, 0), HOST_PCI_WIN_NONE, HOST_PCI_WIN_NONE);
    host_pci_function* ep = endpoint(br->secondary, 0);
    host_pci_set_bar(ep, 0, 1 * MB, 0);
    host_pci_set_bar(ep, 1, 1 * MB, 0);
    scan();
    pci_assign_unassigned_root_bus_resources(bus);
    pci_dev* b = dev(0, PCI_DEVFN(1, 0));
    pci_dev* d = dev(1, 0);
    // These are copies, because the resize works on the resources in place and has to bring the
    // old values back when it fails.
    const resource bar0 = d->resource[0], bar1 = d->resource[1], win = b->resource[PCI_BRIDGE_MEM_WINDOW];
    const u32 reg0 = host_pci_get(ep, PCI_BASE_ADDRESS_0, 4), regw = host_pci_get(br, PCI_MEMORY_BASE, 4);
    ASSERT_NE(nullptr, bar0.parent);

    console_capture log;
    // 512 MB does not fit the 256 MB host window.
    EXPECT_EQ(-ENOSPC, pci_do_resource_release_and_resize(d, 0, 9, 0));
    EXPECT_EQ(bar0.start, d->resource[0].start);
    EXPECT_EQ(bar0.end, d->resource[0].end);
    EXPECT_EQ(bar0.flags, d->resource[0].flags);
    EXPECT_EQ(bar1.start, d->resource[1].start);
    EXPECT_EQ(win.start, b->resource[PCI_BRIDGE_MEM_WINDOW].start);
    EXPECT_EQ(win.end, b->resource[PCI_BRIDGE_MEM_WINDOW].end);
    EXPECT_NE(nullptr, d->resource[0].parent);
    EXPECT_NE(nullptr, b->resource[PCI_BRIDGE_MEM_WINDOW].parent);
    EXPECT_EQ(reg0, host_pci_get(ep, PCI_BASE_ADDRESS_0, 4));
    EXPECT_EQ(regw, host_pci_get(br, PCI_MEMORY_BASE, 4));
    // BAR 0 and BAR 1 have the same size, so either may have been placed first; both possible
    // addresses are accepted.
    EXPECT_TRUE(log.has("BAR 0 [mem 0x80000000-0x800fffff]: old value restored") ||
                log.has("BAR 0 [mem 0x80100000-0x801fffff]: old value restored"))
        << log_text;

    // 2 MB fits: BAR 0 grows, the window with it.
    EXPECT_EQ(0, pci_do_resource_release_and_resize(d, 0, 1, 0));
    EXPECT_EQ(2 * MB, resource_size(&d->resource[0]));
    EXPECT_NE(nullptr, d->resource[0].parent);
    EXPECT_EQ(d->resource[0].start, host_pci_get(ep, PCI_BASE_ADDRESS_0, 4));
    EXPECT_EQ(0, d->resource[0].start % (2 * MB));
    // The model's BAR still decodes its 1 MB (it has no resizable BAR).
    host_pci_decode dec = host_pci_decode_cycle(t.root, d->resource[0].start, false);
    EXPECT_EQ(ep, dec.fn);
    EXPECT_EQ(0, dec.bar);
    pci_dev_put(b);
    pci_dev_put(d);
}

TEST_F(PciSetup, AResizeOnTheRootBusOnlyReleasesAndResizes)
{
    host_pci_function* ep = endpoint(t.root, PCI_DEVFN(4, 0));
    host_pci_set_bar(ep, 0, 1 * MB, 0);
    host_pci_set_bar(ep, 1, 1 * MB, 0);
    scan();
    pci_assign_unassigned_root_bus_resources(bus);
    pci_dev* d = dev(0, PCI_DEVFN(4, 0));
    // 2 means 1 MB << 2 = 4 MB, and mask 0x2 excludes BAR 1. No bridge lies above whose window
    // could be sized anew, so BAR 0 is released and resized but not placed again, and its parent
    // stays null.
    EXPECT_EQ(0, pci_do_resource_release_and_resize(d, 0, 2, 0x2));
    EXPECT_EQ(4 * MB, resource_size(&d->resource[0]));
    EXPECT_EQ(nullptr, d->resource[0].parent);
    EXPECT_NE(nullptr, d->resource[1].parent) << "excluded";
    pci_dev_put(d);
}

// ---- Random hierarchies ---------------------------------------------------------

struct random_tree {
    topology t;
    std::map<u16, host_pci_function*> by_device;  // device ID -> model function
    std::map<u16, std::vector<int>> bars;          // device ID -> its BARs (6: the ROM)
    // The deepest bus level in the tree, with the root bus as level 0. It bounds the number of
    // assignment passes the random test accepts.
    int depth = 0;
    u16 next_id = 1;
};

// Adds one function with up to three random BARs and perhaps a ROM, and records its BARs under its
// device ID for check_layout() to look up.
void random_endpoint(random_tree& rt, std::mt19937& rng, host_pci_segment* seg, unsigned devfn)
{
    host_pci_function* f = rt.t.function(seg, devfn, 0x1af4, rt.next_id, 0x02000000);
    rt.by_device[rt.next_id++] = f;
    int bar = 0;
    int nbars = int(rng() % 4);
    for (int i = 0; i < nbars && bar < 6; i++) {
        unsigned kind = rng() % 5;
        u32 flags = kind == 0   ? HOST_PCI_BAR_IO
                    : kind == 1 ? 0
                    : kind == 2 ? HOST_PCI_BAR_PREFETCH
                    : kind == 3 ? HOST_PCI_BAR_MEM64
                                : HOST_PCI_BAR_MEM64 | HOST_PCI_BAR_PREFETCH;
        // A 64-bit BAR occupies two registers, so it cannot start in the last one, 5.
        if ((flags & HOST_PCI_BAR_MEM64) && bar == 5)
            flags &= ~HOST_PCI_BAR_MEM64;
        // 16 B to 256 bytes of ports, 16 B to 256 MB of memory, mostly small.
        unsigned log2 = flags == HOST_PCI_BAR_IO ? 4 + rng() % 5 : 4 + (rng() % 3 == 0 ? rng() % 25 : rng() % 17);
        // Two in three memory BARs stop at 1 MB (log2 up to 4 + 16 = 20). The others reach up to
        // 256 MB (4 + 24 = 28), more than some of the host windows hold.
        host_pci_set_bar(f, bar, u64(1) << log2, flags);
        rt.bars[u16(rt.next_id - 1)].push_back(bar);
        bar += (flags & HOST_PCI_BAR_MEM64) ? 2 : 1;
    }
    // The ROM is 2 KB to 64 KB. It is not entered in rt.bars, so check_layout() does not ask for
    // the hint when it stays unplaced.
    if (rng() % 4 == 0)
        host_pci_set_rom(f, 1u << (11 + rng() % 6));
}

// Puts one to three devices on seg and recurses behind bridges; at level 3 it makes endpoints
// alone, which ends the recursion. only_dev0 is for the bus behind a root port, where the scan
// probes device 0 alone.
void random_bus(random_tree& rt, std::mt19937& rng, host_pci_segment* seg, int level, bool only_dev0)
{
    int n = only_dev0 ? 1 : 1 + int(rng() % 3);
    bool transparent_taken = false;  // one subtractive agent per bus
    for (int i = 0; i < n; i++) {
        unsigned devfn = PCI_DEVFN(unsigned(only_dev0 ? 0 : 1 + i), 0);
        if (level < 3 && rng() % 3 == 0) {
            unsigned kind = rng() % 4;  // 0 and 3 plain, 1 transparent, 2 hot-plug root port
            if (kind == 1 && transparent_taken)
                kind = 0;
            // Two transparent bridges on one bus would both take addresses nobody else claims, and
            // check_layout() expects a single hit per address. A further draw of kind 1 on this
            // bus therefore becomes a plain bridge.
            transparent_taken |= kind == 1;
            host_pci_function* br = rt.t.bridge(seg, devfn, 0x1b36, rt.next_id);
            rt.depth = std::max(rt.depth, level + 1);  // the bus behind it
            rt.by_device[rt.next_id++] = br;
            host_pci_set_bridge_windows(br, int(rng() % 3) * 16, int(rng() % 3) * 32);
            if (kind == 1)
                host_pci_put(br, PCI_CLASS_REVISION, 4, 0x06040100);
            bool hotplug = kind == 2;
            if (hotplug)
                host_pci_add_pcie_cap(br, PCI_EXP_TYPE_ROOT_PORT, 0, true, PCI_EXP_SLTCAP_HPC);
            // About one bridge in four keeps an empty bus; rt.depth has already counted it.
            if (rng() % 4)
                random_bus(rt, rng, br->secondary, level + 1, hotplug);
        } else {
            random_endpoint(rt, rng, seg, devfn);
        }
    }
}

// Checks the assigned layout below the root: alignment, containment in
// every window on the way, no overlap, window kinds, and that each address
// of a BAR reaches it through the model's decoding.
void check_layout(random_tree& rt, const std::string& log, int realloc)
{
    struct placed {
        u64 start, end;
        bool io;
        std::string who;
    };
    std::vector<placed> all;
    bool unassigned_bar = false;
    pci_dev* dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
        host_pci_function* f = rt.by_device[dev->device];
        ASSERT_NE(f, nullptr);
        for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
            resource* r = &dev->resource[i];
            std::string who = std::string(pci_name(dev)) + " " + pci_resource_name(dev, unsigned(i));
            // No parent means not assigned. That counts just for BARs the model really has, since
            // an unused resource index has no parent either.
            if (!r->parent) {
                const std::vector<int>& made = rt.bars[dev->device];
                if (std::find(made.begin(), made.end(), i) != made.end())
                    unassigned_bar = true;
                continue;
            }
            SCOPED_TRACE(who);
            resource_size_t size = resource_size(r);
            // BAR sizes are powers of two, and a BAR must be aligned to its own size: 64 KB at
            // 0x80018000 would leave a remainder of 0x8000 and fail.
            EXPECT_EQ(0u, r->start % size) << "aligned to its size";
            // Inside the window of every bridge above, of a kind that fits.
            for (resource* p = r->parent; p; p = p->parent) {
                EXPECT_LE(p->start, r->start);
                EXPECT_GE(p->end, r->end);
            }
            // The reverse is allowed: prefetchable memory may sit in a plain window, but reads
            // that can have side effects must not go through a prefetchable one.
            if (!(r->flags & IORESOURCE_PREFETCH)) {
                EXPECT_FALSE(r->parent->flags & IORESOURCE_PREFETCH) << "non-prefetchable in a prefetchable window";
            }
            // Climbs from the device's bus to the root bus, whose self is null. A transparent
            // bridge also forwards addresses outside its windows, so it is not required to contain
            // the BAR.
            for (pci_bus* b = dev->bus; b->self; b = b->parent) {
                if (b->self->transparent)
                    continue;
                bool inside = false;
                // One of the resource's ancestors has to be a window of this bridge. Comparing
                // pointers works because the three windows are neighbours in the bridge's resource
                // array.
                for (resource* p = r->parent; p; p = p->parent)
                    inside |= p >= &b->self->resource[PCI_BRIDGE_IO_WINDOW] &&
                              p <= &b->self->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
                EXPECT_TRUE(inside) << "not in a window of " << pci_name(b->self);
            }
            bool is_io = r->flags & IORESOURCE_IO;
            all.push_back({r->start, r->end, is_io, who});
            if (i == PCI_ROM_RESOURCE)
                continue;  // a disabled ROM's BAR is not written
            // Both ends are tried, so a window that cuts off the tail of the BAR is noticed. Each
            // address must reach this function at this BAR and be taken exactly once.
            for (u64 a : {u64(r->start), u64(r->end)}) {
                host_pci_decode d = host_pci_decode_cycle(rt.t.root, a, is_io);
                EXPECT_EQ(f, d.fn) << std::hex << a << " reaches another function";
                EXPECT_EQ(i, d.bar);
                EXPECT_EQ(1u, d.hits) << std::hex << a << " decoded twice";
            }
        }
        for (int i = PCI_BRIDGE_IO_WINDOW; i <= PCI_BRIDGE_PREF_MEM_WINDOW && pci_is_bridge(dev); i++) {
            const resource* w = &dev->resource[i];
            if (i == PCI_BRIDGE_PREF_MEM_WINDOW && w->parent) {
                // The 64-bit mark on an assigned prefetchable window has to match what the bridge
                // was found to support, in both directions.
                EXPECT_EQ(dev->pref_64_window, (w->flags & IORESOURCE_MEM_64) != 0) << pci_name(dev);
            }
        }
    }
    // Memory comes first, as false sorts before true, then I/O, each in order of start address. An
    // overlap then shows up between neighbours, so one pass over the list is enough.
    std::sort(all.begin(), all.end(), [](const placed& a, const placed& b) {
        return a.io != b.io ? a.io < b.io : a.start < b.start;
    });
    for (size_t i = 1; i < all.size(); i++) {
        if (all[i].io == all[i - 1].io) {
            EXPECT_GT(all[i].start, all[i - 1].end) << all[i - 1].who << " overlaps " << all[i].who;
        }
    }
    // The hint is expected when the mode was left at -1; the random test's other value, 2, makes
    // the assignment retry instead.
    if (unassigned_bar && realloc == -1) {
        EXPECT_NE(std::string::npos, log.find("try booting with pci=realloc")) << "no hint";
    }
}

// Each seed gives a random tree and random host windows, and the model's decoding judges the
// resulting assignment. Not every BAR has to fit: in tight windows some stay unassigned, and
// check_layout() may then want the hint. There is no fixture, so the globals are set and reset
// here.
TEST(PciSetupRandom, AssignedLayoutsDecodeToTheirFunctions)
{
    for (unsigned seed = 1; seed <= 200; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        random_tree rt;
        random_bus(rt, rng, rt.t.root, 0, false);
        host_ctx c;
        c.root = rt.t.root;
        // Host windows from tight to roomy.
        u32 mem_size = 16 * MB << (rng() % 5);
        // mem_size is 16 to 256 MB, so this window ends at 0x8fffffff at the latest and stays
        // clear of the prefetchable one at 0xc0000000.
        resource hmem = {0x80000000, 0x80000000 + mem_size - 1, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
        resource hpref = {0xc0000000, 0xc0000000 + mem_size - 1, "pref", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0,
                          nullptr, nullptr, nullptr};
        // 4 to 32 KB of ports, from 0x1000 up to 0x8fff at most.
        resource hio = {0x1000, 0x1000 + (0x1000u << (rng() % 4)) - 1, "io", IORESOURCE_IO, 0, nullptr, nullptr,
                        nullptr};
        std::vector<resource*> windows = {&hmem, &hio};
        if (rng() % 2)
            windows.push_back(&hpref);
        int realloc = rng() % 3 == 0 ? 2 : -1;
        pci_flags = 0;
        realloc_mode = realloc;
        pci_bus* b = make_root_windows(&c, windows);
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        // Started after the scan, so the text holds the messages of the assignment alone.
        console_capture log;
        pci_assign_unassigned_root_bus_resources(b);
        std::string text = log_text;
        // The first pass does not print this line, so as many lines as the depth mean depth + 1
        // passes. With buses down to level 2, at most 2 lines may appear.
        if (realloc == 2) {
            EXPECT_LE(log.count("try to assign unassigned res"), unsigned(rt.depth)) << "more than depth + 1 passes";
        }
        check_layout(rt, text, realloc);
        // The host windows are locals of this iteration and the bus refers to them, so the bus has
        // to go first.
        remove_root(b);
        realloc_mode = -1;
        // Stops at the first bad seed, whose number SCOPED_TRACE has put into the failure
        // messages.
        if (HasFailure())
            break;
    }
}

}  // namespace
