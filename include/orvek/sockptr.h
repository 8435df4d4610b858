// A pointer to an option value that is either in user memory (system calls)
// or in kernel memory (in-kernel callers and BPF programs), and the copies
// that honour which one it is.
#pragma once

#include <orvek/string.h>

#include <orvek/errno.h>
#include <orvek/types.h>
#include <orvek/uaccess.h>

namespace orvek {

struct sockptr_t {
    union {
        void* kernel;
        void __user* user;
    };
    bool is_kernel;
};

inline sockptr_t KERNEL_SOCKPTR(void* p) { return sockptr_t{{p}, true}; }
inline sockptr_t USER_SOCKPTR(void __user* p)
{
    sockptr_t s{};
    s.user = p;
    s.is_kernel = false;
    return s;
}
inline bool sockptr_is_null(sockptr_t s) { return s.is_kernel ? !s.kernel : !s.user; }

// 0 or -EFAULT.
inline int copy_from_sockptr_offset(void* dst, sockptr_t src, size_t offset, size_t size)
{
    if (src.is_kernel) {
        memcpy(dst, static_cast<char*>(src.kernel) + offset, size);
        return 0;
    }
    return copy_from_user(dst, static_cast<char __user*>(src.user) + offset, size) ? -EFAULT : 0;
}
inline int copy_from_sockptr(void* dst, sockptr_t src, size_t size) { return copy_from_sockptr_offset(dst, src, 0, size); }
inline int copy_to_sockptr_offset(sockptr_t dst, size_t offset, const void* src, size_t size)
{
    if (dst.is_kernel) {
        memcpy(static_cast<char*>(dst.kernel) + offset, src, size);
        return 0;
    }
    return copy_to_user(static_cast<char __user*>(dst.user) + offset, src, size) ? -EFAULT : 0;
}
inline int copy_to_sockptr(sockptr_t dst, const void* src, size_t size) { return copy_to_sockptr_offset(dst, 0, src, size); }

}  // namespace orvek
