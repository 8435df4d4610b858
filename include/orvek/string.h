// Memory and string primitives. They are the platform's, with the meaning of
// the standard C library's functions of the same names.
#pragma once

#include <orvek/arch/string.h>
#include <orvek/types.h>

#include <orvek/compiler.h>
#include <orvek/gfp.h>

namespace orvek {

ORVEK_C_BEGIN
// Copies the NUL-terminated src into dst of count bytes, always terminating
// dst when count is non-zero. Returns the length copied, or -E2BIG when src
// did not fit (dst then holds the first count - 1 characters).
ssize_t strscpy(char* dst, const char* src, size_t count);

// Copies of strings and memory in new general allocations (NULL when memory
// is short or s is NULL). kstrdup_const may return s itself when it lies in
// read-only data; such a result is freed with kfree_const.
char* kstrdup(const char* s, gfp_t gfp) __attribute__((malloc));
char* kstrndup(const char* s, size_t max, gfp_t gfp) __attribute__((malloc));
void* kmemdup(const void* src, size_t len, gfp_t gfp) __attribute__((malloc));
char* kmemdup_nul(const char* s, size_t len, gfp_t gfp) __attribute__((malloc));
const char* kstrdup_const(const char* s, gfp_t gfp);
void kfree_const(const void* p);
// True for an address in the image's read-only data.
bool is_kernel_rodata(const void* p);

// len bytes of user memory at src in a new allocation of len + 1 bytes ending
// with a NUL: the copy, or ERR_PTR(-ENOMEM) / ERR_PTR(-EFAULT).
char* memdup_user_nul(const void __user* src, size_t len);
// len bytes of user memory at src in a new allocation: the copy, or
// ERR_PTR(-ENOMEM) / ERR_PTR(-EFAULT).
void* memdup_user(const void __user* src, size_t len);
// The string at s (at most n bytes with its terminator) in a new
// allocation, or ERR_PTR(-EFAULT) / ERR_PTR(-EINVAL) / ERR_PTR(-ENOMEM).
char* strndup_user(const char __user* s, long n);
ORVEK_C_END

// Clears count bytes of secrets at s; the stores are kept although the
// buffer is not read again.
inline void memzero_explicit(void* s, size_t count)
{
    __builtin_memset(s, 0, count);
    __asm__ __volatile__("" : : "r"(s) : "memory");
}

// Compares two strings as strcmp does, a letter of either case (the kernel's
// tolower) taken as the same letter.
int strcasecmp(const char* a, const char* b);

// Copy and clear of a small fixed-size record by word stores in line: for a
// record of a few dozen bytes the call to memcpy or memset and its size tests
// cost as much as the stores themselves. The record must be trivially copyable
// and made of whole, aligned 32-bit words; larger records go through
// memcpy/memset, whose cache-line forms are faster there.
using record_word = u32 __attribute__((may_alias));

template <typename T>
inline void copy_record(T* dst, const T* src)
{
    static_assert(__is_trivially_copyable(T));
    static_assert(sizeof(T) % sizeof(record_word) == 0 && alignof(T) >= alignof(record_word));
    static_assert(sizeof(T) <= 128, "larger records go through memcpy");
    auto* d = reinterpret_cast<record_word*>(dst);
    auto* s = reinterpret_cast<const record_word*>(src);
#pragma GCC unroll 32
    for (size_t i = 0; i < sizeof(T) / sizeof(record_word); ++i)
        d[i] = s[i];
}

template <typename T>
inline void clear_record(T* dst)
{
    static_assert(sizeof(T) % sizeof(record_word) == 0 && alignof(T) >= alignof(record_word));
    static_assert(sizeof(T) <= 128, "larger records go through memset");
    auto* d = reinterpret_cast<record_word*>(dst);
#pragma GCC unroll 32
    for (size_t i = 0; i < sizeof(T) / sizeof(record_word); ++i)
        d[i] = 0;
}

// "yes" or "no", as files and messages print a flag.
inline const char* str_yes_no(bool b) { return b ? "yes" : "no"; }

// The part of a path or a node name after its last '/', or the whole of it
// where it has none.
inline const char* kbasename(const char* path)
{
    const char* tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

}  // namespace orvek
