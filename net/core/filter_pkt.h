// What the packet-data and redirect helper files share: the prototypes the
// helper sets hand out (the argument and result conversions of helper
// bodies are <orvek/bpf.h>'s bpf_helper_args).
#pragma once

#include <orvek/bpf.h>
#include <orvek/types.h>

namespace orvek {

// Packet data (filter_pkt.cpp).
extern const bpf_func_proto bpf_skb_load_bytes_proto;
extern const bpf_func_proto bpf_flow_dissector_load_bytes_proto;
extern const bpf_func_proto bpf_skb_load_bytes_relative_proto;
extern const bpf_func_proto sk_reuseport_load_bytes_proto;
extern const bpf_func_proto sk_reuseport_load_bytes_relative_proto;
extern const bpf_func_proto bpf_skb_store_bytes_proto;
extern const bpf_func_proto bpf_l3_csum_replace_proto;
extern const bpf_func_proto bpf_l4_csum_replace_proto;
extern const bpf_func_proto bpf_csum_diff_proto;
extern const bpf_func_proto bpf_csum_update_proto;
extern const bpf_func_proto bpf_csum_level_proto;
extern const bpf_func_proto bpf_skb_pull_data_proto;
extern const bpf_func_proto sk_skb_pull_data_proto;
extern const bpf_func_proto bpf_skb_change_type_proto;
extern const bpf_func_proto bpf_set_hash_proto;
extern const bpf_func_proto bpf_set_hash_invalid_proto;
extern const bpf_func_proto bpf_get_hash_recalc_proto;
extern const bpf_func_proto bpf_skb_set_tstamp_proto;
extern const bpf_func_proto bpf_get_route_realm_proto;
extern const bpf_func_proto bpf_get_cgroup_classid_proto;
extern const bpf_func_proto bpf_skb_under_cgroup_proto;
extern const bpf_func_proto bpf_lwt_in_push_encap_proto;
extern const bpf_func_proto bpf_lwt_xmit_push_encap_proto;

// Redirects, XDP buffers and MTU checks (filter_redirect.cpp).
extern const bpf_func_proto bpf_redirect_proto;
extern const bpf_func_proto bpf_redirect_peer_proto;
extern const bpf_func_proto bpf_redirect_neigh_proto;
extern const bpf_func_proto bpf_clone_redirect_proto;
extern const bpf_func_proto bpf_xdp_redirect_proto;
extern const bpf_func_proto bpf_xdp_redirect_map_proto;
extern const bpf_func_proto bpf_xdp_adjust_head_proto;
extern const bpf_func_proto bpf_xdp_adjust_meta_proto;
extern const bpf_func_proto bpf_xdp_adjust_tail_proto;
extern const bpf_func_proto bpf_xdp_get_buff_len_proto;
extern const bpf_func_proto bpf_xdp_load_bytes_proto;
extern const bpf_func_proto bpf_xdp_store_bytes_proto;
extern const bpf_func_proto bpf_skb_check_mtu_proto;
extern const bpf_func_proto bpf_xdp_check_mtu_proto;
// The XDP buffer's length with its fragments.
u32 xdp_buff_len(const struct xdp_buff* xdp);

// Tunnel metadata and event output (filter_tunnel.cpp).
extern const bpf_func_proto bpf_skb_get_tunnel_key_proto;
extern const bpf_func_proto bpf_skb_set_tunnel_key_proto;
extern const bpf_func_proto bpf_skb_get_tunnel_opt_proto;
extern const bpf_func_proto bpf_skb_set_tunnel_opt_proto;
extern const bpf_func_proto bpf_skb_event_output_proto;
extern const bpf_func_proto bpf_skb_get_xfrm_state_proto;
extern const bpf_func_proto bpf_xdp_event_output_proto;

// Reshaping (filter_reshape.cpp).
extern const bpf_func_proto bpf_skb_vlan_push_proto;
extern const bpf_func_proto bpf_skb_vlan_pop_proto;
extern const bpf_func_proto bpf_skb_change_proto_proto;
extern const bpf_func_proto bpf_skb_change_tail_proto;
extern const bpf_func_proto sk_skb_change_tail_proto;
extern const bpf_func_proto bpf_skb_change_head_proto;
extern const bpf_func_proto sk_skb_change_head_proto;
extern const bpf_func_proto bpf_skb_adjust_room_proto;
extern const bpf_func_proto sk_skb_adjust_room_proto;
extern const bpf_func_proto bpf_skb_ecn_set_ce_proto;

// The networking kfuncs (filter_tunnel.cpp).
ORVEK_C_BEGIN
int bpf_dynptr_from_skb(struct sk_buff* skb, u64 flags, struct bpf_dynptr_kern* ptr);
int bpf_dynptr_from_skb_rdonly(struct sk_buff* skb, u64 flags, struct bpf_dynptr_kern* ptr);
int bpf_dynptr_from_xdp(struct xdp_buff* xdp, u64 flags, struct bpf_dynptr_kern* ptr);
int bpf_sock_destroy(struct sock_common* sock);
ORVEK_C_END
// What a socket-address kfunc is handed: the socket and the address it
// names, with that address's length.
struct bpf_sock_addr_kern {
    struct sock* sk;
    struct sockaddr* uaddr;
    u32 uaddrlen;
};
ORVEK_C_BEGIN
int bpf_sock_addr_set_sun_path(struct bpf_sock_addr_kern* sa_kern, const u8* sun_path, u32 sun_path__sz);
ORVEK_C_END
int bpf_kfunc_init();

// The internal reshaping steps, shared with the tests of their edges.
int bpf_skb_generic_push(struct sk_buff* skb, u32 off, u32 len);
int bpf_skb_generic_pop(struct sk_buff* skb, u32 off, u32 len);
int bpf_skb_grow_rcsum(struct sk_buff* skb, u32 new_len);
int bpf_skb_trim_rcsum(struct sk_buff* skb, u32 new_len);

}  // namespace orvek
