// TODO(interim): inode numbers for namespace files, from the dynamic range
// procfs keeps above its fixed numbers, until procfs hands them out itself.
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/idr.h>
#include <orvek/proc_fs.h>

namespace orvek {

namespace {

constexpr unsigned PROC_DYNAMIC_FIRST = 0xf0000000u;
DEFINE_IDA(proc_inum_ida);

}  // namespace

int proc_alloc_inum(unsigned int* inum)
{
    int i = ida_alloc_max(&proc_inum_ida, 0xffffffffu - PROC_DYNAMIC_FIRST, GFP_KERNEL);
    if (i < 0)
        return i;
    *inum = PROC_DYNAMIC_FIRST + unsigned(i);
    return 0;
}

void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

}  // namespace orvek
