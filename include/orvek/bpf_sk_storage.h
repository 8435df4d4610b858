// Socket-local storage: per-socket values of storage maps (type 24). The
// helpers programs call, and what socket-diagnostic dumpers use to put a
// socket's values into their answers.
#pragma once

#include <orvek/bpf.h>
#include <orvek/types.h>

namespace orvek {

struct nlattr;
struct sk_buff;
struct sock;

// Map creation flag: the values are copied into sockets accepted from a
// listener.
constexpr u32 BPF_F_CLONE = 0x200;
// bpf_sk_storage_get flag: create the value when the socket has none.
constexpr u64 BPF_SK_STORAGE_GET_F_CREATE = 1;

// Netlink attributes of the diagnostic request (nested, one per map) and
// of the answer.
enum : int {
    SK_DIAG_BPF_STORAGE_REQ_NONE = 0,
    SK_DIAG_BPF_STORAGE_REQ_MAP_FD = 1,  // u32 map descriptor
};
enum : int {
    SK_DIAG_BPF_STORAGE_REP_NONE = 0,
    SK_DIAG_BPF_STORAGE = 1,  // nested: one storage
};
enum : int {
    SK_DIAG_BPF_STORAGE_NONE = 0,
    SK_DIAG_BPF_STORAGE_PAD = 1,
    SK_DIAG_BPF_STORAGE_MAP_ID = 2,     // u32
    SK_DIAG_BPF_STORAGE_MAP_VALUE = 3,  // the value bytes
};

// A diagnostic request: the storage maps whose values are dumped (none:
// all of the socket's).
struct bpf_sk_storage_diag {
    u32 nr_maps;
    bpf_map* maps[];
};

extern const bpf_func_proto bpf_sk_storage_get_proto;
extern const bpf_func_proto bpf_sk_storage_delete_proto;

ORVEK_C_BEGIN
// The helper bodies: the socket's value in the map (created with flag 1)
// or 0; 0, -EINVAL or -ENOENT.
u64 bpf_sk_storage_get(u64 map, u64 sk, u64 value, u64 flags, u64 gfp_flags);
u64 bpf_sk_storage_delete(u64 map, u64 sk, u64 r3, u64 r4, u64 r5);

bpf_sk_storage_diag* bpf_sk_storage_diag_alloc(const nlattr* nla_stgs);
void bpf_sk_storage_diag_free(bpf_sk_storage_diag* diag);
// Puts the socket's values into skb as an array attribute of type
// stg_array_type; *res_diag_size is what the whole array needs (0 when
// nothing is dumped). 0 or -EMSGSIZE.
int bpf_sk_storage_diag_put(bpf_sk_storage_diag* diag, struct sock* sk, sk_buff* skb, int stg_array_type,
                            unsigned int* res_diag_size);
ORVEK_C_END

}  // namespace orvek
