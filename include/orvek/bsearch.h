// Binary search over a sorted array.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using cmp_func_t = int (*)(const void* key, const void* element);

ORVEK_C_BEGIN
// An element comparing equal to key, or null; compare(key, element) orders
// the key before (negative), at (0) or after (positive) the element.
void* bsearch(const void* key, const void* base, size_t num, size_t size, cmp_func_t cmp);
ORVEK_C_END

}  // namespace orvek
