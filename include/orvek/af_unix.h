// The AF_UNIX family's user address and the count of its socks.
#pragma once

#include <orvek/atomic.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned UNIX_PATH_MAX = 108;

// The family's socket address: family 1, then up to 108 path bytes.
struct sockaddr_un {
    u16 sun_family;
    char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);

// The family's ioctl that opens a named socket's file.
constexpr unsigned SIOCUNIXFILE = 0x89e0;

ORVEK_C_BEGIN
// Every AF_UNIX sock of the system, embryos included.
extern atomic_t unix_sock_count;
// The family's start-up (a file-system level initcall): its protocols, its
// socket family and its per-namespace tables.
int af_unix_init();
// Queues a collection of sockets in flight that nothing reaches.
void unix_gc();
// Waits for a queued or running collection to finish.
void unix_gc_flush();
ORVEK_C_END

}  // namespace orvek
