// /proc/cpuinfo: a plain seq file over the architecture's walk of the
// processors.
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>

#include "internal.h"

namespace orvek {

namespace {

int cpuinfo_open(inode*, file* f) { return seq_open(f, &cpuinfo_seq_ops); }

constexpr proc_ops cpuinfo_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = cpuinfo_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release,
};

}  // namespace

int proc_cpuinfo_init()
{
    proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
    return 0;
}
fs_initcall(proc_cpuinfo_init);

}  // namespace orvek
