// The fixup table: rows gathered at link time, one stretch per pass, each
// naming the devices it applies to and a hook; and the final pass, opened
// once at boot, where the system's cache line size is settled.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/start.h>
#include <orvek/timekeeping.h>

namespace orvek {

// Runs hooks on devices that match rows of the table, in table order, for the pass the caller
// names. pci_fixup_device picks the stretch with fixup_pass, filters it with fixup_matches and
// runs each match under a timer. Calls for the final pass do nothing until pci_apply_final_quirks
// sets apply_final_fixups; that function then runs the pass itself over the devices already
// present. The same walk settles pci_cache_line_size, unless it was set beforehand.
u8 pci_cache_line_size;
bool apply_final_fixups;

namespace {

struct pass_table {
    const pci_fixup* start;
    const pci_fixup* end;
};

pass_table fixup_pass(unsigned pass)
{
    switch (pass) {
    case pci_fixup_early:
        return {__start_orvek_pci_fixup_early, __stop_orvek_pci_fixup_early};
    case pci_fixup_header:
        return {__start_orvek_pci_fixup_header, __stop_orvek_pci_fixup_header};
    case pci_fixup_final:
        return {__start_orvek_pci_fixup_final, __stop_orvek_pci_fixup_final};
    case pci_fixup_enable:
        return {__start_orvek_pci_fixup_enable, __stop_orvek_pci_fixup_enable};
    case pci_fixup_resume:
        return {__start_orvek_pci_fixup_resume, __stop_orvek_pci_fixup_resume};
    case pci_fixup_suspend:
        return {__start_orvek_pci_fixup_suspend, __stop_orvek_pci_fixup_suspend};
    case pci_fixup_resume_early:
        return {__start_orvek_pci_fixup_resume_early, __stop_orvek_pci_fixup_resume_early};
    case pci_fixup_suspend_late:
        return {__start_orvek_pci_fixup_suspend_late, __stop_orvek_pci_fixup_suspend_late};
    default:
        // An equal pair makes the caller's loop run zero times.
        return {nullptr, nullptr};
    }
}

// Counted in units of four bytes, as in the config register: 8 means 32 bytes.
constexpr u8 pci_dfl_cache_line_size = 8;

void do_one_fixup_debug(void (*fn)(pci_dev*), pci_dev* dev)
{
    if (initcall_debug)
        pci_info(dev, "calling  %pS @ %i\n", reinterpret_cast<void*>(fn), current->pid);
    ktime_t calltime = ktime_get();
    fn(dev);
    // The shift divides nanoseconds by 1024, so the printed microseconds are approximate; a hook
    // is reported even without initcall_debug from about 10.24 ms.
    long long duration = (ktime_get() - calltime) >> 10;
    if (initcall_debug || duration > 10000)
        pci_info(dev, "%pS took %lld usecs\n", reinterpret_cast<void*>(fn), duration);
}

bool fixup_matches(const pci_fixup* f, const pci_dev* dev)
{
    // The row's class is compared after the shift: 0x0604 with a shift of 8 matches a device class
    // of 0x060400. All ones in a field match anything.
    return (f->class_ == (dev->class_ >> f->class_shift) || f->class_ == 0xffffffffu) &&
           (f->vendor == dev->vendor || f->vendor == 0xffff) && (f->device == dev->device || f->device == 0xffff);
}

}  // namespace

void pci_fixup_device(unsigned pass, pci_dev* dev)
{
    if (pass > pci_fixup_suspend_late)
        return;
    if (pass == pci_fixup_final && !apply_final_fixups)
        return;
    pass_table t = fixup_pass(pass);
    for (const pci_fixup* f = t.start; f < t.end; f++) {
        if (fixup_matches(f, dev))
            do_one_fixup_debug(f->hook, dev);
    }
}

int pci_apply_final_quirks()
{
    u8 tmp, cls = 0;
    if (pci_cache_line_size)
        pr_info("PCI: CLS %u bytes\n", pci_cache_line_size << 2);
    // Must precede the walk, or pci_fixup_device would return at once for each device.
    apply_final_fixups = true;
    pci_dev* dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
        pci_fixup_device(pci_fixup_final, dev);
        // Tested after the hooks, since one of them may have set the size.
        if (pci_cache_line_size)
            continue;
        pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
        if (!tmp || cls == tmp)
            continue;
        // The first nonzero value is the candidate: 16, 0, 16 gives 64 bytes, while 16 then 8
        // falls back to 32.
        if (!cls) {
            cls = tmp;
            continue;
        }
        pci_info(dev, "CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
                 pci_dfl_cache_line_size << 2);
        pci_cache_line_size = pci_dfl_cache_line_size;
    }
    if (!pci_cache_line_size) {
        pr_info("PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
        pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
    }
    return 0;
}
fs_initcall_sync(pci_apply_final_quirks);

EXPORT_SYMBOL(pci_fixup_device);

}  // namespace orvek
