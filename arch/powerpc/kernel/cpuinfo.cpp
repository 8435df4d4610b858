// The text of /proc/cpuinfo: one block per online processor and, after the
// last, the board summary.
#include <orvek/delay.h>
#include <orvek/arch/cputable.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/timebase.h>
#include <orvek/of.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>

namespace orvek {

namespace {

// This build has one processor, number 0, always online.
constexpr unsigned long NR_CPUINFO = 1;

// Iterator value: processor number + 1 (never null for processor 0).
void* cpuinfo_first_from(loff_t* pos)
{
    // Only the low 32 bits of the position are tested, so storing 0 or 1 also clears any high
    // bits. Position 0 yields the value 1; any other position is pulled back to 1 and ends the
    // walk, so repeated calls past the end cannot move it further.
    if (u32(*pos) == 0) {
        *pos = 0;
        return reinterpret_cast<void*>(1ul);
    }
    *pos = 1;
    return nullptr;
}

void* c_start(seq_file*, loff_t* pos) { return cpuinfo_first_from(pos); }

void* c_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return cpuinfo_first_from(pos);
}

void c_stop(seq_file*, void*) {}

void show_cpuinfo_summary(seq_file* m)
{
    seq_printf(m, "timebase\t: %lu\n", ppc_tb_freq);
    if (ppc_md.name)
        seq_printf(m, "platform\t: %s\n", ppc_md.name);
    device_node* root = of_find_node_by_path("/");
    const char* model = nullptr;
    // The model line is left out when there is no root node or the property cannot be read; model
    // is set only on a return of 0.
    if (root && !of_property_read_string(root, "model", &model))
        seq_printf(m, "model\t\t: %s\n", model);
    if (ppc_md.show_cpuinfo)
        ppc_md.show_cpuinfo(m);
    seq_printf(m, "Memory\t\t: %d MB\n", int(memory_size >> 20));
}

int show_cpuinfo(seq_file* m, void* v)
{
    const unsigned long cpu = reinterpret_cast<unsigned long>(v) - 1;
    const u32 pvr = cpuinfo_read_pvr();
    seq_printf(m, "processor\t: %lu\ncpu\t\t: ", cpu);
    // An entry with mask 0, such as the last one in cputable.cpp, matches any processor, so its
    // name identifies nothing and the raw PVR is printed instead.
    if (cur_cpu_spec && cur_cpu_spec->pvr_match_mask && cur_cpu_spec->cpu_name)
        seq_printf(m, "%s", cur_cpu_spec->cpu_name);
    else
        seq_printf(m, "unknown (%08x)", pvr);
    seq_printf(m, "\n");

    // A result of 0 drops the clock line. The fraction is padded to six digits, so 800000500
    // prints as 800.000500MHz.
    const unsigned long hz = ppc_md.cpu_clock_hz ? ppc_md.cpu_clock_hz(unsigned(cpu)) : ppc_proc_freq;
    if (hz)
        seq_printf(m, "clock\t\t: %lu.%06luMHz\n", hz / 1000000, hz % 1000000);

    const u32 version = pvr >> 16;
    unsigned short major, minor;
    if (pvr & 0x80000000) {  // Book E and Freescale cores
        minor = pvr & 0xf;
        // PVR 0x80210030 has version 0x8021, so the major number comes from bits 4 to 7 and the
        // revision reads 3.0.
        major = (version <= 0x8004 || version == 0x800c) ? (pvr >> 8) & 0xf : (pvr >> 4) & 0xf;
    } else {
        minor = pvr & 0xff;
        if (version == 0x0080 || version == 0x004e)
            major = (pvr >> 8) & 0xf;
        else if (version == 0x1008)
            major = ((pvr >> 8) & 0xff) - 1;
        else
            major = (pvr >> 8) & 0xff;
    }
    seq_printf(m, "revision\t: %hd.%hd (pvr %04x %04x)\n", short(major), short(minor), version, pvr & 0xffff);
    // The second figure is the next two decimal digits: 1234567 loops give 1234567 / 5000 = 246
    // and 24691 % 100 = 91, printed as 246.91.
    seq_printf(m, "bogomips\t: %lu.%02lu\n", loops_per_jiffy / 5000, (loops_per_jiffy / 50) % 100);
    seq_printf(m, "\n");

    if (cpu + 1 == NR_CPUINFO)
        show_cpuinfo_summary(m);
    return 0;
}

}  // namespace

const seq_operations cpuinfo_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};

}  // namespace orvek
