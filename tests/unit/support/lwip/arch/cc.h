/* lwIP's platform header for the test peer: the host C library. */
#ifndef ORVEK_TEST_LWIP_ARCH_CC_H
#define ORVEK_TEST_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

/* Sends lwIP's diagnostics to standard output, ends the process on a failed assertion and draws
   random numbers from rand(), whose sequence repeats in each run unless seeded; x brings its own
   parentheses. */
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                        \
    do {                                                                               \
        fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
        abort();                                                                       \
    } while (0)
#define LWIP_RAND() ((u32_t)rand())

#endif
