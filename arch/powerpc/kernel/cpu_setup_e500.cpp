// e500 CPU set-up: the L1 caches, bus read errors as machine checks, the L1
// data-cache flush used before the core stops, and the idle controls.
#include <orvek/arch/cputable.h>
#include <orvek/arch/l1_cache.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/processor.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/spr.h>
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/sysctl.h>

namespace orvek {

ORVEK_C_BEGIN
// Non-zero: the idle routine naps (flushing the L1 data cache) instead of
// dozing.
int powersave_nap;
// Set by "powersave=off"; nothing else reads it in this build.
int cpuidle_disable;

void flush_dcache_L1();
ORVEK_C_END

namespace {

constexpr int SPRN_L1CFG0 = 515;
constexpr int SPRN_HID0 = 1008;
constexpr int SPRN_HID1 = 1009;

constexpr u32 L1CSR_CE = 0x00000001;    // enable
constexpr u32 L1CSR_CFI = 0x00000002;   // flash invalidate
constexpr u32 L1CSR_CLFC = 0x00000100;  // lock flash clear
constexpr u32 L1CSR_CPE = 0x00010000;   // parity enable
constexpr u32 HID0_DCFA = 0x00000040;   // data-cache flush assist
constexpr u32 HID1_RFXE = 0x00020000;   // bus read errors raise a machine check

// A cache control write, with the synchronisation the core asks for around it.
template <int spr>
inline void mtspr_synced(u32 v)
{
    __asm__ __volatile__("msync\n isync\n mtspr %0, %1\n isync" : : "i"(spr), "r"(v) : "memory");
}

}  // namespace

void __e500_icache_setup()
{
    u32 csr = mfspr<SPRN_L1CSR1>();
    if (csr & L1CSR_CE)
        return;
    mtspr_synced<SPRN_L1CSR1>(csr | L1CSR_CPE | L1CSR_CLFC | L1CSR_CFI | L1CSR_CE);
}

void __e500_dcache_setup()
{
    if (mfspr<SPRN_L1CSR0>() & L1CSR_CE)
        return;
    mtspr_synced<SPRN_L1CSR0>(0);
    mtspr_synced<SPRN_L1CSR0>(L1CSR_CFI | L1CSR_CLFC);
    while (mfspr<SPRN_L1CSR0>() & L1CSR_CLFC)
        ;
    mtspr_synced<SPRN_L1CSR0>(mfspr<SPRN_L1CSR0>() | L1CSR_CPE | L1CSR_CE);
}

void e500_setup_bus_errors() { mtspr_synced<SPRN_HID1>(mfspr<SPRN_HID1>() | HID1_RFXE); }

// Loads one word of enough consecutive lines from the start of low memory to
// displace the whole cache (1.625 times its size), then flushes them.
void flush_dcache_L1()
{
    unsigned long flags = local_irq_save();
    l1_flush_geometry geo = {};
    BUG_ON(!e500_l1_flush_geometry(mfspr<SPRN_L1CFG0>(), &geo));
    const u32 line = geo.line_size;
    const u32 lines = geo.lines;
    const u32 hid0 = mfspr<SPRN_HID0>();
    mtspr_synced<SPRN_HID0>(hid0 | HID0_DCFA);
    auto* base = reinterpret_cast<const volatile u8*>(0xc0000000ul);
    for (u32 i = 0; i < lines; ++i)
        (void)*reinterpret_cast<const volatile u32*>(base + i * line);
    __asm__ __volatile__("sync" : : : "memory");
    for (u32 i = 0; i < lines; ++i)
        __asm__ __volatile__("dcbf 0, %0" : : "r"(base + i * line) : "memory");
    mtspr_synced<SPRN_HID0>(hid0);
    local_irq_restore(flags);
}

void cpu_down_flush_e500v2() { flush_dcache_L1(); }

void arch_cpu_idle()
{
    if (!ppc_md.power_save)
        return;
    ppc_md.power_save();
    // The generic idle loop expects interrupts off again.
    if (!irqs_disabled())
        local_irq_disable();
}

namespace {

__init int powersave_off(char*)
{
    ppc_md.power_save = nullptr;
    cpuidle_disable = 1;
    return 1;
}

}  // namespace

__setup("powersave=off", powersave_off);

namespace {

constinit ctl_table powersave_nap_ctl_table[] = {
    {.procname = "powersave-nap",
     .data = &powersave_nap,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
};

__init int register_powersave_nap_sysctl()
{
    register_sysctl("kernel", powersave_nap_ctl_table);
    return 0;
}

}  // namespace

device_initcall(register_powersave_nap_sysctl);

}  // namespace orvek
