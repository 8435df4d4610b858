/* These C library stand-ins serve the dependency libraries and the kernel's
 * wrappers of their headers only (which define ORVEK_DEPS_C_HEADERS around the
 * include); other kernel code uses <orvek/string.h> and the freestanding C++
 * headers. */
#if defined(__cplusplus) && !defined(ORVEK_DEPS_C_HEADERS)
#error "C library headers are for the dependency libraries only"
#endif
