// Concatenating two NULL-ended pointer arrays into a new one.
#include <orvek/slab.h>
#include <orvek/string_helpers.h>

namespace orvek {

void** __memcat_p(void** a, void** b)
{
    size_t na = 0, nb = 0;
    while (a[na])
        na++;
    while (b[nb])
        nb++;
    void** p = static_cast<void**>(kmalloc_array(na + nb + 1, sizeof(void*), GFP_KERNEL));
    if (!p)
        return nullptr;
    // From the end backwards: b's terminator, b's elements, then a's.
    for (size_t i = nb + 1; i-- > 0;)
        p[na + i] = b[i];
    for (size_t i = na; i-- > 0;)
        p[i] = a[i];
    return p;
}

}  // namespace orvek
