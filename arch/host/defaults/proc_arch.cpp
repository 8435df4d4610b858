// The host platform's architecture lines of /proc/cpuinfo, /proc/interrupts
// and /proc/stat. They live in an archive of their own (orvek_host_defaults),
// linked after the whole kernel library, so that a unit test linking the
// board's versions of these (tests/unit/arch/powerpc) runs those instead.
#include <orvek/irq_entry.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>

namespace orvek {

namespace {

void* c_start(seq_file*, loff_t* pos) { return *pos == 0 ? reinterpret_cast<void*>(1) : nullptr; }
void* c_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return nullptr;
}
void c_stop(seq_file*, void*) {}
int c_show(seq_file* m, void*)
{
    seq_printf(m, "processor\t: 0\ncpu\t\t: host test platform\n\n");
    return 0;
}

}  // namespace

const seq_operations cpuinfo_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

// The simulated board counts no architecture-specific interrupts.
int arch_show_interrupts(seq_file*, int) { return 0; }
u64 arch_irq_stat_cpu(unsigned int) { return 0; }

}  // namespace orvek
