// TODO(interim): the single-fault service the futex code needs, until the
// fault side of the memory-mapping layer brings it: the page is faulted in
// through the user-copy primitives of the running task, a write fault by
// storing back the byte just read (one CPU, kernel code is not preempted, so
// the word cannot change in between).
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/uaccess.h>

namespace orvek {

int fixup_user_fault(mm_struct*, unsigned long address, unsigned int fault_flags, bool*)
{
    const void __user* uaddr = reinterpret_cast<const void __user*>(address);
    if (!access_ok(uaddr, 1))
        return -EFAULT;
    char c;
    if (raw_copy_from_user(&c, uaddr, 1))
        return -EFAULT;
    if ((fault_flags & FAULT_FLAG_WRITE) && raw_copy_to_user(reinterpret_cast<void __user*>(address), &c, 1))
        return -EFAULT;
    return 0;
}

}  // namespace orvek
