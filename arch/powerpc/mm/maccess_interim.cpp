// TODO(interim): reads of kernel memory that cannot fault, only from the
// 64 MB that the entry code maps, until the fault fix-up covers kernel reads.
#include <orvek/errno.h>
#include <orvek/string.h>
#include <orvek/traps.h>

namespace orvek {

namespace {

constexpr unsigned long readable_start = 0xc0000000;
constexpr unsigned long readable_end = 0xc4000000;

}  // namespace

long copy_from_kernel_nofault(void* dst, const void* src, unsigned long size)
{
    unsigned long a = reinterpret_cast<unsigned long>(src);
    if (a < readable_start || a > readable_end || readable_end - a < size)
        return -EFAULT;
    memcpy(dst, src, size);
    return 0;
}

}  // namespace orvek
