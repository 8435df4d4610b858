// TODO(interim): the dumpable mode and "suid_dumpable" (see <orvek/coredump.h>)
// until the program loader exists.
#include <orvek/bug.h>
#include <orvek/coredump.h>
#include <orvek/mm_types.h>

namespace orvek {

int suid_dumpable;

void set_dumpable(mm_struct* mm, int value)
{
    if (WARN_ON_ONCE(unsigned(value) > 2))
        return;
    unsigned long old = READ_ONCE(mm->mm_flags);
    unsigned long want;
    do {
        want = (old & ~MMF_DUMP_MODE_MASK) | unsigned(value);
    } while (!__atomic_compare_exchange_n(&mm->mm_flags, &old, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
}

int get_dumpable(mm_struct* mm) { return int(READ_ONCE(mm->mm_flags) & MMF_DUMP_MODE_MASK); }

}  // namespace orvek
