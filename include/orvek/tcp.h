// TCP services used outside TCP: congestion-control algorithms by name, the
// text forms of the algorithm and upper-layer-protocol lists, the Fast Open
// keys of a namespace and the size of its established hash.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

struct net;
struct sock;

constexpr unsigned TCP_CA_NAME_MAX = 16;
constexpr u32 TCP_CA_UNSPEC = 0;
// The room of a list of algorithm or protocol names.
constexpr size_t TCP_CA_BUF_MAX = 2048;
constexpr size_t TCP_ULP_BUF_MAX = 2048;
// One Fast Open key.
constexpr size_t TCP_FASTOPEN_KEY_LENGTH = 16;
constexpr unsigned TCP_FASTOPEN_KEY_MAX = 2;

ORVEK_C_BEGIN
// The key of the registered algorithm of that name (*ecn_ca: whether it
// needs ECN), or TCP_CA_UNSPEC when none is registered under it.
u32 tcp_ca_get_key_by_name(struct net* net, const char* name, bool* ecn_ca);

// The system-wide TCP limits: the most orphaned sockets, the memory limits
// in pages, and the low-latency switch.
extern int sysctl_tcp_max_orphans;
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_low_latency;

// The namespace's default algorithm's name (TCP_CA_NAME_MAX bytes of room);
// setting it: 0, -ENOENT for an unknown name, -EBUSY or -EPERM.
void tcp_get_default_congestion_control(struct net* net, char* name);
int tcp_set_default_congestion_control(struct net* net, const char* name);
// The names of all registered algorithms, or of those a user may choose,
// separated by single blanks, in at most maxlen bytes.
void tcp_get_available_congestion_control(char* buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char* buf, size_t maxlen);
// Replaces the allowed list by the blank-separated names of val (which it
// may change): 0, -ENOENT for an unknown name, -ENOMEM.
int tcp_set_allowed_congestion_control(char* val);
// The names of the registered upper-layer protocols, as above.
void tcp_get_available_ulp(char* buf, size_t maxlen);

// Installs the primary and (when not null) the backup Fast Open key of the
// namespace (sk null) or of a listener: 0 or -ENOMEM.
int tcp_fastopen_reset_cipher(struct net* net, struct sock* sk, const void* primary_key, const void* backup_key);
// Copies the keys in use (TCP_FASTOPEN_KEY_LENGTH bytes each, primary
// first) into key; the number copied, 0 when none is installed.
int tcp_fastopen_get_cipher(struct net* net, struct sock* sk, u64* key);

// The buckets of the established hash the namespace uses; *shared: it is
// the global one.
unsigned int tcp_ehash_buckets(const struct net* net, bool* shared);
ORVEK_C_END

}  // namespace orvek
