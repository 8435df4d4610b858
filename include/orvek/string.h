// Memory and string primitives. They are the platform's, with the meaning of
// the standard C library's functions of the same names.
#pragma once

#include <orvek/arch/string.h>
#include <orvek/types.h>

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// Copies of strings in kmalloc memory (NULL when memory is short or s is
// NULL). kstrdup_const may return s itself when it lies in read-only data;
// such a result is freed with kfree_const.
char* kstrdup(const char* s, gfp_t gfp);
const char* kstrdup_const(const char* s, gfp_t gfp);
void kfree_const(const void* p);
ORVEK_C_END

}  // namespace orvek
