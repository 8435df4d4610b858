// The helper sets of the network program types, layered over the socket
// base set and the generic set: each type's selector answers the ids it
// defines itself and hands every other id to the layer below it. The
// selectors read nothing of the program; the generic set and the socket
// casts look at the loading task's capabilities.
//
// What each set holds is listed at its selector.
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_sk_storage.h>
#include <orvek/bsearch.h>
#include <orvek/btf.h>
#include <orvek/capability.h>
#include <orvek/dst_metadata.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/init.h>

#include "filter_pkt.h"
#include "filter_sock.h"

namespace orvek {

constinit metadata_dst* bpf_skb_tunnel_md_dst = nullptr;

namespace {

// Room for the longest tunnel options a program may set.
constexpr u8 BPF_TUNNEL_OPTS_MAX = 255;

// The casts give typed pointers into socket memory: only for loaders that
// may read kernel memory (the more specific capability asked first).
const bpf_func_proto* sk_cast_proto(u32 func_id)
{
    if (!capable(CAP_PERFMON) && !capable(CAP_SYS_ADMIN))
        return nullptr;
    switch (func_id) {
    case BPF_FUNC_skc_to_tcp6_sock:
        return &bpf_skc_to_tcp6_sock_proto;
    case BPF_FUNC_skc_to_tcp_sock:
        return &bpf_skc_to_tcp_sock_proto;
    case BPF_FUNC_skc_to_tcp_timewait_sock:
        return &bpf_skc_to_tcp_timewait_sock_proto;
    case BPF_FUNC_skc_to_tcp_request_sock:
        return &bpf_skc_to_tcp_request_sock_proto;
    case BPF_FUNC_skc_to_udp6_sock:
        return &bpf_skc_to_udp6_sock_proto;
    case BPF_FUNC_skc_to_unix_sock:
        return &bpf_skc_to_unix_sock_proto;
    case BPF_FUNC_skc_to_mptcp_sock:
        return &bpf_skc_to_mptcp_sock_proto;
    default:
        return nullptr;
    }
}

}  // namespace

const bpf_func_proto* bpf_sk_base_func_proto(u32 func_id)
{
    switch (func_id) {
    case BPF_FUNC_skc_to_tcp6_sock:
    case BPF_FUNC_skc_to_tcp_sock:
    case BPF_FUNC_skc_to_tcp_timewait_sock:
    case BPF_FUNC_skc_to_tcp_request_sock:
    case BPF_FUNC_skc_to_udp6_sock:
    case BPF_FUNC_skc_to_unix_sock:
    case BPF_FUNC_skc_to_mptcp_sock:
        return sk_cast_proto(func_id);
    case BPF_FUNC_ktime_get_coarse_ns:
        return &bpf_ktime_get_coarse_ns_proto;
    default:
        return bpf_base_func_proto(func_id);
    }
}

// Ids 21 and 30 attach one shared per-processor tunnel route to packets.
// It is made at the first ask and published with a compare-and-exchange,
// so that two loads at once neither leak one nor replace the other's.
const bpf_func_proto* bpf_get_skb_set_tunnel_proto(u32 which)
{
    if (!bpf_skb_tunnel_md_dst) {
        metadata_dst* tmp = metadata_dst_alloc_percpu(BPF_TUNNEL_OPTS_MAX, METADATA_IP_TUNNEL, GFP_KERNEL);
        if (!tmp)
            return nullptr;
        if (cmpxchg(&bpf_skb_tunnel_md_dst, static_cast<metadata_dst*>(nullptr), tmp))
            metadata_dst_free_percpu(tmp);
    }
    switch (which) {
    case BPF_FUNC_skb_set_tunnel_key:
        return &bpf_skb_set_tunnel_key_proto;
    case BPF_FUNC_skb_set_tunnel_opt:
        return &bpf_skb_set_tunnel_opt_proto;
    default:
        return nullptr;
    }
}

// Socket filter: the packet loads, 46 bpf_get_socket_cookie and
// 47 bpf_get_socket_uid and 25 as bpf_skb_event_output.
const bpf_func_proto* sk_filter_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_get_socket_cookie:
        return &bpf_get_socket_cookie_proto;
    case BPF_FUNC_get_socket_uid:
        return &bpf_get_socket_uid_proto;
    case BPF_FUNC_skb_load_bytes:
        return &bpf_skb_load_bytes_proto;
    case BPF_FUNC_skb_load_bytes_relative:
        return &bpf_skb_load_bytes_relative_proto;
    case BPF_FUNC_perf_event_output:
        return &bpf_skb_event_output_proto;
    default:
        return bpf_sk_base_func_proto(func_id);
    }
}

// Traffic control: the packet, checksum, redirect, hash, time-stamp, MTU,
// socket, FIB, syncookie, tunnel, transform-state, event-output,
// reshaping and socket-storage helpers.
const bpf_func_proto* tc_cls_act_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_get_socket_cookie:
        return &bpf_get_socket_cookie_proto;
    case BPF_FUNC_get_socket_uid:
        return &bpf_get_socket_uid_proto;
    case BPF_FUNC_fib_lookup:
        return &bpf_skb_fib_lookup_proto;
    case BPF_FUNC_sk_lookup_tcp:
        return &bpf_tc_sk_lookup_tcp_proto;
    case BPF_FUNC_sk_lookup_udp:
        return &bpf_tc_sk_lookup_udp_proto;
    case BPF_FUNC_sk_release:
        return &bpf_sk_release_proto;
    case BPF_FUNC_sk_fullsock:
        return &bpf_sk_fullsock_proto;
    case BPF_FUNC_tcp_sock:
        return &bpf_tcp_sock_proto;
    case BPF_FUNC_get_listener_sock:
        return &bpf_get_listener_sock_proto;
    case BPF_FUNC_skc_lookup_tcp:
        return &bpf_tc_skc_lookup_tcp_proto;
    case BPF_FUNC_tcp_check_syncookie:
        return &bpf_tcp_check_syncookie_proto;
    case BPF_FUNC_tcp_gen_syncookie:
        return &bpf_tcp_gen_syncookie_proto;
    case BPF_FUNC_sk_assign:
        return &bpf_sk_assign_proto;
    case BPF_FUNC_tcp_raw_gen_syncookie_ipv4:
        return &bpf_tcp_raw_gen_syncookie_ipv4_proto;
    case BPF_FUNC_tcp_raw_gen_syncookie_ipv6:
        return &bpf_tcp_raw_gen_syncookie_ipv6_proto;
    case BPF_FUNC_tcp_raw_check_syncookie_ipv4:
        return &bpf_tcp_raw_check_syncookie_ipv4_proto;
    case BPF_FUNC_tcp_raw_check_syncookie_ipv6:
        return &bpf_tcp_raw_check_syncookie_ipv6_proto;
    case BPF_FUNC_get_smp_processor_id:
        return &bpf_get_smp_processor_id_proto;
    case BPF_FUNC_skb_set_tunnel_key:
    case BPF_FUNC_skb_set_tunnel_opt:
        return bpf_get_skb_set_tunnel_proto(func_id);
    case BPF_FUNC_skb_store_bytes:
        return &bpf_skb_store_bytes_proto;
    case BPF_FUNC_l3_csum_replace:
        return &bpf_l3_csum_replace_proto;
    case BPF_FUNC_l4_csum_replace:
        return &bpf_l4_csum_replace_proto;
    case BPF_FUNC_clone_redirect:
        return &bpf_clone_redirect_proto;
    case BPF_FUNC_get_cgroup_classid:
        return &bpf_get_cgroup_classid_proto;
    case BPF_FUNC_redirect:
        return &bpf_redirect_proto;
    case BPF_FUNC_get_route_realm:
        return &bpf_get_route_realm_proto;
    case BPF_FUNC_skb_load_bytes:
        return &bpf_skb_load_bytes_proto;
    case BPF_FUNC_csum_diff:
        return &bpf_csum_diff_proto;
    case BPF_FUNC_skb_change_type:
        return &bpf_skb_change_type_proto;
    case BPF_FUNC_skb_under_cgroup:
        return &bpf_skb_under_cgroup_proto;
    case BPF_FUNC_get_hash_recalc:
        return &bpf_get_hash_recalc_proto;
    case BPF_FUNC_skb_pull_data:
        return &bpf_skb_pull_data_proto;
    case BPF_FUNC_csum_update:
        return &bpf_csum_update_proto;
    case BPF_FUNC_set_hash_invalid:
        return &bpf_set_hash_invalid_proto;
    case BPF_FUNC_set_hash:
        return &bpf_set_hash_proto;
    case BPF_FUNC_skb_load_bytes_relative:
        return &bpf_skb_load_bytes_relative_proto;
    case BPF_FUNC_csum_level:
        return &bpf_csum_level_proto;
    case BPF_FUNC_redirect_neigh:
        return &bpf_redirect_neigh_proto;
    case BPF_FUNC_redirect_peer:
        return &bpf_redirect_peer_proto;
    case BPF_FUNC_check_mtu:
        return &bpf_skb_check_mtu_proto;
    case BPF_FUNC_skb_set_tstamp:
        return &bpf_skb_set_tstamp_proto;
    case BPF_FUNC_skb_vlan_push:
        return &bpf_skb_vlan_push_proto;
    case BPF_FUNC_skb_vlan_pop:
        return &bpf_skb_vlan_pop_proto;
    case BPF_FUNC_skb_get_tunnel_key:
        return &bpf_skb_get_tunnel_key_proto;
    case BPF_FUNC_perf_event_output:
        return &bpf_skb_event_output_proto;
    case BPF_FUNC_skb_get_tunnel_opt:
        return &bpf_skb_get_tunnel_opt_proto;
    case BPF_FUNC_skb_change_proto:
        return &bpf_skb_change_proto_proto;
    case BPF_FUNC_skb_change_tail:
        return &bpf_skb_change_tail_proto;
    case BPF_FUNC_skb_change_head:
        return &bpf_skb_change_head_proto;
    case BPF_FUNC_skb_adjust_room:
        return &bpf_skb_adjust_room_proto;
    case BPF_FUNC_skb_ecn_set_ce:
        return &bpf_skb_ecn_set_ce_proto;
    case BPF_FUNC_skb_get_xfrm_state:
        return &bpf_skb_get_xfrm_state_proto;
    case BPF_FUNC_sk_storage_get:
        return &bpf_sk_storage_get_proto;
    case BPF_FUNC_sk_storage_delete:
        return &bpf_sk_storage_delete_proto;
    default:
        return bpf_sk_base_func_proto(func_id);
    }
}

// XDP: the redirect, checksum, buffer, MTU, FIB, socket and syncookie
// helpers and 25 as bpf_xdp_event_output.
const bpf_func_proto* xdp_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_fib_lookup:
        return &bpf_xdp_fib_lookup_proto;
    case BPF_FUNC_sk_lookup_tcp:
        return &bpf_xdp_sk_lookup_tcp_proto;
    case BPF_FUNC_sk_lookup_udp:
        return &bpf_xdp_sk_lookup_udp_proto;
    case BPF_FUNC_sk_release:
        return &bpf_sk_release_proto;
    case BPF_FUNC_skc_lookup_tcp:
        return &bpf_xdp_skc_lookup_tcp_proto;
    case BPF_FUNC_tcp_check_syncookie:
        return &bpf_tcp_check_syncookie_proto;
    case BPF_FUNC_tcp_gen_syncookie:
        return &bpf_tcp_gen_syncookie_proto;
    case BPF_FUNC_tcp_raw_gen_syncookie_ipv4:
        return &bpf_tcp_raw_gen_syncookie_ipv4_proto;
    case BPF_FUNC_tcp_raw_gen_syncookie_ipv6:
        return &bpf_tcp_raw_gen_syncookie_ipv6_proto;
    case BPF_FUNC_tcp_raw_check_syncookie_ipv4:
        return &bpf_tcp_raw_check_syncookie_ipv4_proto;
    case BPF_FUNC_tcp_raw_check_syncookie_ipv6:
        return &bpf_tcp_raw_check_syncookie_ipv6_proto;
    case BPF_FUNC_get_smp_processor_id:
        return &bpf_get_smp_processor_id_proto;
    case BPF_FUNC_redirect:
        return &bpf_xdp_redirect_proto;
    case BPF_FUNC_csum_diff:
        return &bpf_csum_diff_proto;
    case BPF_FUNC_xdp_adjust_head:
        return &bpf_xdp_adjust_head_proto;
    case BPF_FUNC_redirect_map:
        return &bpf_xdp_redirect_map_proto;
    case BPF_FUNC_xdp_adjust_meta:
        return &bpf_xdp_adjust_meta_proto;
    case BPF_FUNC_xdp_adjust_tail:
        return &bpf_xdp_adjust_tail_proto;
    case BPF_FUNC_check_mtu:
        return &bpf_xdp_check_mtu_proto;
    case BPF_FUNC_xdp_get_buff_len:
        return &bpf_xdp_get_buff_len_proto;
    case BPF_FUNC_xdp_load_bytes:
        return &bpf_xdp_load_bytes_proto;
    case BPF_FUNC_xdp_store_bytes:
        return &bpf_xdp_store_bytes_proto;
    case BPF_FUNC_perf_event_output:
        return &bpf_xdp_event_output_proto;
    default:
        return bpf_sk_base_func_proto(func_id);
    }
}

// Lightweight-tunnel output, the set under the other three: the cgroup,
// realm, load, checksum-difference, hash and pull helpers, and 25 as
// bpf_skb_event_output.
const bpf_func_proto* lwt_out_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_get_smp_processor_id:
        return &bpf_get_smp_processor_id_proto;
    case BPF_FUNC_get_cgroup_classid:
        return &bpf_get_cgroup_classid_proto;
    case BPF_FUNC_get_route_realm:
        return &bpf_get_route_realm_proto;
    case BPF_FUNC_skb_load_bytes:
        return &bpf_skb_load_bytes_proto;
    case BPF_FUNC_csum_diff:
        return &bpf_csum_diff_proto;
    case BPF_FUNC_skb_under_cgroup:
        return &bpf_skb_under_cgroup_proto;
    case BPF_FUNC_get_hash_recalc:
        return &bpf_get_hash_recalc_proto;
    case BPF_FUNC_skb_pull_data:
        return &bpf_skb_pull_data_proto;
    case BPF_FUNC_perf_event_output:
        return &bpf_skb_event_output_proto;
    default:
        return bpf_sk_base_func_proto(func_id);
    }
}

// Lightweight-tunnel input: 73 (bpf_lwt_in_push_encap) over the output set.
const bpf_func_proto* lwt_in_func_proto(u32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_FUNC_lwt_push_encap:
        return &bpf_lwt_in_push_encap_proto;
    default:
        return lwt_out_func_proto(func_id, prog);
    }
}

// Lightweight-tunnel transmit: the packet, checksum and redirect helpers
// and 73 as bpf_lwt_xmit_push_encap; the tunnel helpers and the tail and
// head changes (20, 21, 29, 30, 38, 43).
const bpf_func_proto* lwt_xmit_func_proto(u32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_FUNC_skb_set_tunnel_key:
    case BPF_FUNC_skb_set_tunnel_opt:
        return bpf_get_skb_set_tunnel_proto(func_id);
    case BPF_FUNC_skb_store_bytes:
        return &bpf_skb_store_bytes_proto;
    case BPF_FUNC_l3_csum_replace:
        return &bpf_l3_csum_replace_proto;
    case BPF_FUNC_l4_csum_replace:
        return &bpf_l4_csum_replace_proto;
    case BPF_FUNC_clone_redirect:
        return &bpf_clone_redirect_proto;
    case BPF_FUNC_redirect:
        return &bpf_redirect_proto;
    case BPF_FUNC_csum_update:
        return &bpf_csum_update_proto;
    case BPF_FUNC_set_hash_invalid:
        return &bpf_set_hash_invalid_proto;
    case BPF_FUNC_lwt_push_encap:
        return &bpf_lwt_xmit_push_encap_proto;
    case BPF_FUNC_csum_level:
        return &bpf_csum_level_proto;
    case BPF_FUNC_skb_get_tunnel_key:
        return &bpf_skb_get_tunnel_key_proto;
    case BPF_FUNC_skb_get_tunnel_opt:
        return &bpf_skb_get_tunnel_opt_proto;
    case BPF_FUNC_skb_change_tail:
        return &bpf_skb_change_tail_proto;
    case BPF_FUNC_skb_change_head:
        return &bpf_skb_change_head_proto;
    default:
        return lwt_out_func_proto(func_id, prog);
    }
}

// Segment-routing local action: the output set without the pull helper,
// which no layer below may answer either.
const bpf_func_proto* lwt_seg6local_func_proto(u32 func_id, const bpf_prog* prog)
{
    if (func_id == BPF_FUNC_skb_pull_data)
        return nullptr;
    return lwt_out_func_proto(func_id, prog);
}

// Socket operations: the cookie, socket-option, callback-flag, TCP-socket
// header-option and socket-storage helpers (46, 49, 57, 59, 96, 107, 108,
// 122, 142-144), and the socket-map updates (53, 70).
const bpf_func_proto* sock_ops_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_get_socket_cookie:
        return &bpf_get_socket_cookie_sock_ops_proto;
    case BPF_FUNC_setsockopt:
        return &bpf_sock_ops_setsockopt_proto;
    case BPF_FUNC_getsockopt:
        return &bpf_sock_ops_getsockopt_proto;
    case BPF_FUNC_sock_ops_cb_flags_set:
        return &bpf_sock_ops_cb_flags_set_proto;
    case BPF_FUNC_tcp_sock:
        return &bpf_tcp_sock_proto;
    case BPF_FUNC_get_netns_cookie:
        return &bpf_get_netns_cookie_sock_ops_proto;
    case BPF_FUNC_load_hdr_opt:
        return &bpf_sock_ops_load_hdr_opt_proto;
    case BPF_FUNC_store_hdr_opt:
        return &bpf_sock_ops_store_hdr_opt_proto;
    case BPF_FUNC_reserve_hdr_opt:
        return &bpf_sock_ops_reserve_hdr_opt_proto;
    case BPF_FUNC_perf_event_output:
        return &bpf_event_output_data_proto;
    case BPF_FUNC_sk_storage_get:
        return &bpf_sk_storage_get_proto;
    case BPF_FUNC_sk_storage_delete:
        return &bpf_sk_storage_delete_proto;
    case BPF_FUNC_sock_map_update:
        return &bpf_sock_map_update_proto;
    case BPF_FUNC_sock_hash_update:
        return &bpf_sock_hash_update_proto;
    default:
        return bpf_sk_base_func_proto(func_id);
    }
}

// sk_skb: the packet loads and stores, the pull without refreshed bounds
// and the socket helpers; event output (25), the tail, head and room
// changes of the sk_skb kind (38, 43, 50); the socket-map redirects (52,
// 72).
const bpf_func_proto* sk_skb_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_get_socket_cookie:
        return &bpf_get_socket_cookie_proto;
    case BPF_FUNC_get_socket_uid:
        return &bpf_get_socket_uid_proto;
    case BPF_FUNC_sk_lookup_tcp:
        return &bpf_sk_lookup_tcp_proto;
    case BPF_FUNC_sk_lookup_udp:
        return &bpf_sk_lookup_udp_proto;
    case BPF_FUNC_sk_release:
        return &bpf_sk_release_proto;
    case BPF_FUNC_skc_lookup_tcp:
        return &bpf_skc_lookup_tcp_proto;
    case BPF_FUNC_skb_store_bytes:
        return &bpf_skb_store_bytes_proto;
    case BPF_FUNC_skb_load_bytes:
        return &bpf_skb_load_bytes_proto;
    case BPF_FUNC_skb_pull_data:
        return &sk_skb_pull_data_proto;
    case BPF_FUNC_perf_event_output:
        return &bpf_skb_event_output_proto;
    case BPF_FUNC_skb_change_tail:
        return &sk_skb_change_tail_proto;
    case BPF_FUNC_skb_change_head:
        return &sk_skb_change_head_proto;
    case BPF_FUNC_skb_adjust_room:
        return &sk_skb_adjust_room_proto;
    case BPF_FUNC_sk_redirect_map:
        return &bpf_sk_redirect_map_proto;
    case BPF_FUNC_sk_redirect_hash:
        return &bpf_sk_redirect_hash_proto;
    default:
        return bpf_sk_base_func_proto(func_id);
    }
}

// sk_msg: the namespace cookie (122), the socket-storage helpers (107,
// 108), and the message and socket-map helpers (60-63, 71, 90, 91).
const bpf_func_proto* sk_msg_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_get_netns_cookie:
        return &bpf_get_netns_cookie_sk_msg_proto;
    case BPF_FUNC_get_current_pid_tgid:
        return &bpf_get_current_pid_tgid_proto;
    case BPF_FUNC_get_current_uid_gid:
        return &bpf_get_current_uid_gid_proto;
    case BPF_FUNC_perf_event_output:
        return &bpf_event_output_data_proto;
    case BPF_FUNC_msg_redirect_map:
        return &bpf_msg_redirect_map_proto;
    case BPF_FUNC_msg_apply_bytes:
        return &bpf_msg_apply_bytes_proto;
    case BPF_FUNC_msg_cork_bytes:
        return &bpf_msg_cork_bytes_proto;
    case BPF_FUNC_msg_pull_data:
        return &bpf_msg_pull_data_proto;
    case BPF_FUNC_msg_redirect_hash:
        return &bpf_msg_redirect_hash_proto;
    case BPF_FUNC_msg_push_data:
        return &bpf_msg_push_data_proto;
    case BPF_FUNC_msg_pop_data:
        return &bpf_msg_pop_data_proto;
    case BPF_FUNC_sk_storage_get:
        return &bpf_sk_storage_get_proto;
    case BPF_FUNC_sk_storage_delete:
        return &bpf_sk_storage_delete_proto;
    default:
        return bpf_sk_base_func_proto(func_id);
    }
}

// Flow dissector: 26 as bpf_flow_dissector_load_bytes.
const bpf_func_proto* flow_dissector_func_proto(u32 func_id, const bpf_prog*)
{
    if (func_id == BPF_FUNC_skb_load_bytes)
        return &bpf_flow_dissector_load_bytes_proto;
    return bpf_sk_base_func_proto(func_id);
}

// Reuseport selection stands on the generic set alone: no socket casts and
// no coarse clock. 26 and 68 read the reuseport context's packet, 46 is
// bpf_get_socket_ptr_cookie; 82 is the selection helper.
const bpf_func_proto* sk_reuseport_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_get_socket_cookie:
        return &bpf_get_socket_ptr_cookie_proto;
    case BPF_FUNC_skb_load_bytes:
        return &sk_reuseport_load_bytes_proto;
    case BPF_FUNC_skb_load_bytes_relative:
        return &sk_reuseport_load_bytes_relative_proto;
    case BPF_FUNC_sk_select_reuseport:
        return &sk_select_reuseport_proto;
    default:
        return bpf_base_func_proto(func_id);
    }
}

// Socket lookup: 86 bpf_sk_release and 124 (bpf_sk_lookup_assign).
const bpf_func_proto* sk_lookup_func_proto(u32 func_id, const bpf_prog*)
{
    switch (func_id) {
    case BPF_FUNC_sk_release:
        return &bpf_sk_release_proto;
    case BPF_FUNC_sk_assign:
        return &bpf_sk_lookup_assign_proto;
    case BPF_FUNC_perf_event_output:
        return &bpf_event_output_data_proto;
    default:
        return bpf_sk_base_func_proto(func_id);
    }
}

bool bpf_helper_changes_pkt_data(u32 func_id)
{
    switch (func_id) {
    case BPF_FUNC_skb_store_bytes:
    case BPF_FUNC_l3_csum_replace:
    case BPF_FUNC_l4_csum_replace:
    case BPF_FUNC_tail_call:
    case BPF_FUNC_clone_redirect:
    case BPF_FUNC_skb_vlan_push:
    case BPF_FUNC_skb_vlan_pop:
    case BPF_FUNC_skb_change_proto:
    case BPF_FUNC_skb_change_tail:
    case BPF_FUNC_skb_pull_data:
    case BPF_FUNC_skb_change_head:
    case BPF_FUNC_xdp_adjust_head:
    case BPF_FUNC_skb_adjust_room:
    case BPF_FUNC_xdp_adjust_meta:
    case BPF_FUNC_msg_pull_data:
    case BPF_FUNC_xdp_adjust_tail:
    case BPF_FUNC_lwt_push_encap:
    case BPF_FUNC_lwt_seg6_store_bytes:
    case BPF_FUNC_lwt_seg6_adjust_srh:
    case BPF_FUNC_lwt_seg6_action:
    case BPF_FUNC_msg_push_data:
    case BPF_FUNC_msg_pop_data:
    case BPF_FUNC_store_hdr_opt:
        return true;
    default:
        return false;
    }
}

// ---- The socket-iterator kfunc filter ---------------------------------------------------------------

namespace {

// The kfuncs only iterator programs may call, sorted by BTF id. The image
// has no kernel BTF, so no kfunc has an id and the set is empty.
constexpr u32 bpf_sk_iter_kfunc_ids[] = {0};
constexpr size_t bpf_sk_iter_kfunc_cnt = 0;

}  // namespace

int tracing_iter_filter(const bpf_prog* prog, u32 kfunc_id)
{
    if (!bsearch(&kfunc_id, bpf_sk_iter_kfunc_ids, bpf_sk_iter_kfunc_cnt, sizeof(u32), btf_id_cmp_func))
        return 0;
    return prog->expected_attach_type == BPF_TRACE_ITER ? 0 : -EACCES;
}

namespace {

// The socket-iterator kfunc set (bpf_sock_destroy), offered to tracing
// programs through the filter above. Like the filter's list it names no
// kfunc until the image carries kernel type information.
constinit btf_id_flags_set bpf_sk_iter_kfunc_set_ids = {0, 0};
const btf_kfunc_id_set bpf_sk_iter_kfunc_set = {nullptr, &bpf_sk_iter_kfunc_set_ids, tracing_iter_filter};
constexpr u32 TRACING_PROG_TYPE = 26;

int init_subsystem() { return register_btf_kfunc_id_set(TRACING_PROG_TYPE, &bpf_sk_iter_kfunc_set); }

}  // namespace

late_initcall(init_subsystem);

}  // namespace orvek
