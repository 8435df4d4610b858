// Compiler and linkage helpers shared by every kernel source file.
#pragma once

// The kernel's named interface has C linkage on the board, so that symbol
// tables, "%ps", WARN reports and modules see the plain names; on the host test
// platform the same declarations keep C++ linkage inside namespace orvek, so the
// kernel's memcpy, snprintf or abort never collide with the host C library's.
// Each target's <orvek/arch/linkage.h> defines ORVEK_C_BEGIN and ORVEK_C_END,
// and the start-up sections below.
#include <orvek/arch/linkage.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// Attribute shorthands. Names that the host C or C++ library also uses (such
// as __aligned, __used, __section, __head) are not defined as macros: code says
// alignas(n) and [[gnu::used]], [[gnu::section("...")]] instead.
#define __packed __attribute__((packed))
#define __maybe_unused __attribute__((unused))
#define __noreturn __attribute__((noreturn))
#define __weak __attribute__((weak))
#define __cold __attribute__((cold))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __noinline __attribute__((noinline))

// Address-space annotations: a pointer into user memory, a pointer to device
// registers. They document intent; the compiler does not check them.
#define __user
#define __iomem

// Code and data used only during start-up (`__init`, `__initdata`,
// `__initconst`) live in sections that are freed once the root is mounted;
// the host test platform keeps them resident. `__init` marks definitions only
// (never declarations in headers), and exists only in kernel sources: the host
// C library uses the same name for a record field.

#define ORVEK_STRINGIFY_1(x) #x
#define ORVEK_STRINGIFY(x) ORVEK_STRINGIFY_1(x)
#define ORVEK_CONCAT_1(a, b) a##b
#define ORVEK_CONCAT(a, b) ORVEK_CONCAT_1(a, b)

namespace orvek {

// Stops the compiler from moving memory accesses across this point.
[[gnu::always_inline]] inline void barrier() { __asm__ __volatile__("" ::: "memory"); }

// The value a READ_ONCE of an object of type T yields: the object's type
// without volatile (a volatile return type means nothing and is deprecated).
template <typename T>
struct read_once_value {
    using type = T;
};
template <typename T>
struct read_once_value<volatile T> {
    using type = T;
};

// Reads and writes that the compiler must perform exactly once, as written.
template <typename T>
[[gnu::always_inline]] inline typename read_once_value<T>::type READ_ONCE(const T& x)
{
    return *const_cast<const volatile T*>(&x);
}
template <typename T, typename V>
[[gnu::always_inline]] inline void WRITE_ONCE(T& x, V v)
{
    *const_cast<volatile T*>(&x) = static_cast<T>(v);
}

}  // namespace orvek
