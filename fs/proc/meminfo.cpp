// /proc/meminfo: one "Label:  value kB" line per memory counter, in the
// order tools expect.
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/percpu_alloc.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/vmalloc.h>
#include <orvek/vmstat.h>

#include "internal.h"

namespace orvek {

namespace {

// The label padded to 16 columns, the kilobytes in 8.
void show_val_kb(seq_file* m, const char* s, unsigned long num)
{
    // The shift turns pages into kB, so num must be a page count: with 4 KiB pages it is 2, and 3
    // pages print as 12. A value already in kB or in bytes would come out wrong here.
    seq_printf(m, "%-16s%8lu kB\n", s, num << (PAGE_SHIFT - 10));
}

unsigned long node(node_stat_item item) { return global_node_page_state(item); }

// The counters are read one after another while the lines are printed, so a report is no atomic
// snapshot and related lines may disagree slightly.
int meminfo_proc_show(seq_file* m, void*)
{
    sysinfo_mem i;
    si_meminfo(&i);
    long available = si_mem_available();
    // The difference is kept signed because the two counts are read at different moments and may
    // cross. Without the clamp below, -1 would be cast to a huge unsigned page count.
    long cached = long(node(NR_FILE_PAGES)) - long(i.bufferram);
    if (cached < 0)
        cached = 0;
    // Both slab counts are read once and reused, so the Slab line equals the sum of SReclaimable
    // and SUnreclaim within one report.
    unsigned long sreclaimable = node(NR_SLAB_RECLAIMABLE_B);
    unsigned long sunreclaim = node(NR_SLAB_UNRECLAIMABLE_B);

    show_val_kb(m, "MemTotal:", i.totalram);
    show_val_kb(m, "MemFree:", i.freeram);
    show_val_kb(m, "MemAvailable:", static_cast<unsigned long>(available));
    show_val_kb(m, "Buffers:", i.bufferram);
    show_val_kb(m, "Cached:", static_cast<unsigned long>(cached));
    show_val_kb(m, "SwapCached:", 0);
    show_val_kb(m, "Active:", node(NR_ACTIVE_ANON) + node(NR_ACTIVE_FILE));
    show_val_kb(m, "Inactive:", node(NR_INACTIVE_ANON) + node(NR_INACTIVE_FILE));
    show_val_kb(m, "Active(anon):", node(NR_ACTIVE_ANON));
    show_val_kb(m, "Inactive(anon):", node(NR_INACTIVE_ANON));
    show_val_kb(m, "Active(file):", node(NR_ACTIVE_FILE));
    show_val_kb(m, "Inactive(file):", node(NR_INACTIVE_FILE));
    show_val_kb(m, "Unevictable:", node(NR_UNEVICTABLE));
    show_val_kb(m, "Mlocked:", global_zone_page_state(NR_MLOCK));
    // This build keeps no swap.
    show_val_kb(m, "SwapTotal:", 0);
    show_val_kb(m, "SwapFree:", 0);
    show_val_kb(m, "Dirty:", node(NR_FILE_DIRTY));
    show_val_kb(m, "Writeback:", node(NR_WRITEBACK));
    show_val_kb(m, "AnonPages:", node(NR_ANON_MAPPED));
    show_val_kb(m, "Mapped:", node(NR_FILE_MAPPED));
    show_val_kb(m, "Shmem:", node(NR_SHMEM));
    show_val_kb(m, "KReclaimable:", sreclaimable + node(NR_KERNEL_MISC_RECLAIMABLE));
    show_val_kb(m, "Slab:", sreclaimable + sunreclaim);
    show_val_kb(m, "SReclaimable:", sreclaimable);
    show_val_kb(m, "SUnreclaim:", sunreclaim);
    // This counter is in kB already and so bypasses show_val_kb, whose shift would multiply it by
    // four with 4 KiB pages. The label is padded by hand to the same 16 columns.
    seq_printf(m, "KernelStack:    %8lu kB\n", node(NR_KERNEL_STACK_KB));
    show_val_kb(m, "PageTables:", node(NR_PAGETABLE));
    show_val_kb(m, "SecPageTables:", node(NR_SECONDARY_PAGETABLE));
    show_val_kb(m, "NFS_Unstable:", 0);
    show_val_kb(m, "Bounce:", global_zone_page_state(NR_BOUNCE));
    show_val_kb(m, "WritebackTmp:", node(NR_WRITEBACK_TEMP));
    show_val_kb(m, "CommitLimit:", vm_commit_limit());
    show_val_kb(m, "Committed_AS:", vm_memory_committed());
    // The window's span is in bytes, hence the shift by 10: 1048576 bytes print as 1024.
    seq_printf(m, "VmallocTotal:   %8lu kB\n", (ioremap_bot - vmalloc_window_start()) >> 10);
    show_val_kb(m, "VmallocUsed:", vmalloc_nr_pages());
    show_val_kb(m, "VmallocChunk:", 0);
    show_val_kb(m, "Percpu:", pcpu_nr_pages());
    return 0;
}

}  // namespace

int proc_meminfo_init()
{
    // Creation can give null, so the flag is set only on a real entry. The step returns 0 either
    // way, and a failure just leaves the file absent.
    proc_dir_entry* pde = proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
    if (pde)
        pde->flags |= PDE_PERMANENT;
    return 0;
}
fs_initcall(proc_meminfo_init);

}  // namespace orvek
