// Error values carried in pointers: the top 4095 addresses are negative error
// numbers and never valid objects.
#pragma once

#include <orvek/compiler.h>
#include <orvek/errno.h>
#include <orvek/types.h>

namespace orvek {

inline bool IS_ERR_VALUE(unsigned long x) { return x >= static_cast<unsigned long>(-MAX_ERRNO); }

template <typename T = void>
inline T* ERR_PTR(long error) { return reinterpret_cast<T*>(error); }

inline long PTR_ERR(const volatile void* p) { return reinterpret_cast<long>(p); }
inline bool IS_ERR(const volatile void* p) { return unlikely(IS_ERR_VALUE(reinterpret_cast<unsigned long>(p))); }
inline bool IS_ERR_OR_NULL(const volatile void* p) { return !p || IS_ERR(p); }
inline int PTR_ERR_OR_ZERO(const volatile void* p) { return IS_ERR(p) ? int(PTR_ERR(p)) : 0; }

template <typename T>
inline T* ERR_CAST(const volatile void* p) { return reinterpret_cast<T*>(const_cast<void*>(p)); }

}  // namespace orvek
