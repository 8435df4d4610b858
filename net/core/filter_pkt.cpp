// Packet data helpers: loads and stores of packet bytes with cached bounds,
// checksum helpers, hash, time stamp and packet type.
//
// TODO(interim): reads and writes of packet bytes fail (-EFAULT).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int __bpf_skb_load_bytes(const sk_buff*, u32, void*, u32) { return -EFAULT; }

int __bpf_skb_store_bytes(sk_buff*, u32, const void*, u32, u64) { return -EFAULT; }

}  // namespace orvek
