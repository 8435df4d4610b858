// In-place heap sort of an array: no allocation, no recursion, not stable.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using cmp_r_func_t = int (*)(const void* a, const void* b, const void* priv);
using swap_r_func_t = void (*)(void* a, void* b, int size, const void* priv);
using cmp_func_t = int (*)(const void* a, const void* b);
using swap_func_t = void (*)(void* a, void* b, int size);

ORVEK_C_BEGIN
// With a null swap function, elements are swapped in 64-bit, 32-bit or byte
// units as the element size allows.
void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap, const void* priv);
void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);
ORVEK_C_END

}  // namespace orvek
