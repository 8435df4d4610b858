// Fetching a register set into a buffer, whatever the set's read operation
// leaves unfilled.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/regset.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

int __regset_get(task_struct* target, const user_regset* regset, unsigned size, void** data)
{
    if (!regset->regset_get)
        return -EOPNOTSUPP;
    // A set holds n items of size bytes each, and a larger request is cut to that: 600 bytes asked
    // of 32 items of 8 bytes become 256.
    unsigned limit = regset->n * regset->size;
    if (size > limit)
        size = limit;
    void* p = *data;
    if (!p) {
        p = kvmalloc_node(size, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE);
        if (!p)
            return -ENOMEM;
        *data = p;
    }
    int res = regset->regset_get(target, regset, membuf{p, size});
    if (res < 0)
        return res;
    // regset_get returns the bytes it left unfilled, so the result is the length of valid data:
    // 256 with 56 left gives 200.
    return int(size) - res;
}

}  // namespace

int regset_get(task_struct* target, const user_regset* regset, unsigned size, void* data)
{
    return __regset_get(target, regset, size, &data);
}

int regset_get_alloc(task_struct* target, const user_regset* regset, unsigned size, void** data)
{
    *data = nullptr;
    int ret = __regset_get(target, regset, size, data);
    // Clearing the pointer after the free leaves the caller nothing to free on failure.
    if (ret < 0 && *data) {
        kvfree(*data);
        *data = nullptr;
    }
    return ret;
}

int copy_regset_to_user(task_struct* target, const user_regset_view* view, unsigned setno, unsigned,
                        unsigned size, void __user* data)
{
    const user_regset* regset = &view->regsets[setno];
    void* buf = nullptr;
    int ret = regset_get_alloc(target, regset, size, &buf);
    // copy_to_user returns the bytes it could not copy, and such a remainder becomes -EFAULT; a
    // full copy gives 0, not a length.
    if (ret > 0)
        ret = copy_to_user(data, buf, unsigned(ret)) ? -EFAULT : 0;
    kvfree(buf);
    return ret;
}

EXPORT_SYMBOL(regset_get);
EXPORT_SYMBOL(regset_get_alloc);

}  // namespace orvek
