// The exports of sockets, the network device core and drivers, link control,
// IPv4, TCP, the packet scheduler, IPv6, the bridge and switches, IPsec and
// BPF.
//
// Like the rest of the table (exports.cpp) the entries are placed by the
// link; unlike it, nothing refers to this file, so that a host program that
// takes from the kernel library only what it calls does not link every
// exporter. The board and the host programs that hold the whole library
// have them all.
#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/bpf.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_sk_storage.h>
#include <orvek/bpf_test_run.h>
#include <orvek/bpf_verifier.h>
#include <orvek/devlink.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/handshake.h>
#include <orvek/icmp.h>
#include <orvek/icmpv6.h>
#include <orvek/if_bridge.h>
#include <orvek/igmp.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_frag.h>
#include <orvek/inet_hashtables.h>
#include <orvek/ip.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_options.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/netfilter_log.h>
#include <orvek/netns_bpf.h>
#include <orvek/netpoll.h>
#include <orvek/of_mdio.h>
#include <orvek/phy.h>
#include <orvek/phylink.h>
#include <orvek/ping.h>
#include <orvek/pkt_sched.h>
#include <orvek/raw.h>
#include <orvek/rtnetlink.h>
#include <orvek/sfp.h>
#include <orvek/skbuff.h>
#include <orvek/skmsg.h>
#include <orvek/tc_ematch.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>
#include <orvek/udp_tunnel.h>
#include <orvek/xfrm.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

// Sockets and packet buffers.
EXPORT_SYMBOL(crc32c_csum_stub);
EXPORT_SYMBOL(drop_reasons_by_subsys);
EXPORT_SYMBOL(tls_client_hello_anon);
EXPORT_SYMBOL(tls_client_hello_psk);
EXPORT_SYMBOL(tls_client_hello_x509);
// A true result means the handshake was cancelled and its completion callback will not run. On
// false the callback has run or is about to, so whatever it uses must stay alive.
EXPORT_SYMBOL(tls_handshake_cancel);
EXPORT_SYMBOL(tls_handshake_close);
EXPORT_SYMBOL(tls_server_hello_psk);
EXPORT_SYMBOL(tls_server_hello_x509);

// Network device core.
EXPORT_SYMBOL(netpoll_cleanup);
// A target given as text is parsed into the netpoll structure first, then netpoll_setup binds it
// to a device, and only after that may netpoll_send_udp use it. netpoll_cleanup undoes the setup.
EXPORT_SYMBOL(netpoll_parse_options);
EXPORT_SYMBOL(netpoll_send_udp);
EXPORT_SYMBOL(netpoll_setup);

// Link control, neighbours and network namespaces.
EXPORT_SYMBOL(call_netevent_notifiers);
EXPORT_SYMBOL(ndo_dflt_bridge_getlink);
// The ndo_dflt_ entries are the fallbacks for devices that keep no forwarding table or bridge
// state of their own. A driver can also call them from its own operation after its special cases.
EXPORT_SYMBOL(ndo_dflt_fdb_add);
EXPORT_SYMBOL(ndo_dflt_fdb_del);
EXPORT_SYMBOL(ndo_dflt_fdb_dump);
EXPORT_SYMBOL(net_namespace_list);
// This semaphore guards net_namespace_list. A walk of the list needs it held for reading, unless
// the walk runs under RCU or the RTNL lock.
EXPORT_SYMBOL(net_rwsem);
// Returns true with the RTNL lock held when the count reached zero, and the caller must then
// unlock. On false the lock is not held, so an unconditional unlock would be wrong.
EXPORT_SYMBOL(refcount_dec_and_rtnl_lock);
EXPORT_SYMBOL(register_netevent_notifier);
EXPORT_SYMBOL(rtnetlink_put_metrics);
EXPORT_SYMBOL(rtnetlink_send);
EXPORT_SYMBOL(rtnl_bridge_notify);
EXPORT_SYMBOL(rtnl_configure_link);
// Creating a link only allocates and fills the device. It still has to be registered, and
// rtnl_configure_link then applies the requested flags and announces it.
EXPORT_SYMBOL(rtnl_create_link);
EXPORT_SYMBOL(rtnl_delete_link);
EXPORT_SYMBOL(rtnl_dev_link_net_capable);
EXPORT_SYMBOL(rtnl_fdb_notify);
EXPORT_SYMBOL(rtnl_get_net_ns_capable);
EXPORT_SYMBOL(rtnl_is_locked);
EXPORT_SYMBOL(rtnl_kfree_skbs);
EXPORT_SYMBOL(rtnl_link_get_net);
// Its result reads the opposite way from rtnl_trylock below. Here zero means the lock was taken
// and a negative value means a fatal signal came first; rtnl_trylock gives nonzero when it got the
// lock.
EXPORT_SYMBOL(rtnl_lock_killable);
EXPORT_SYMBOL(rtnl_nla_parse_ifinfomsg);
EXPORT_SYMBOL(rtnl_notify);
EXPORT_SYMBOL(rtnl_offload_xstats_notify);
EXPORT_SYMBOL(rtnl_put_cacheinfo);
EXPORT_SYMBOL(rtnl_set_sk_err);
EXPORT_SYMBOL(rtnl_trylock);
EXPORT_SYMBOL(rtnl_unicast);
EXPORT_SYMBOL(__rtnl_unlock);
EXPORT_SYMBOL(unregister_netevent_notifier);

// Netlink and ethtool.
EXPORT_SYMBOL(udp_tunnel_nic_ops);

// IPv4 network layer.
EXPORT_SYMBOL(inet_protos);
EXPORT_SYMBOL(ip_frag_ecn_table);
// Two ways to fragment are exported. The ip_frag pair copies data into new buffers, and the
// ip_fraglist pair reuses a ready fragment list. With an MTU of 1500 and a 20-byte header, each
// copied fragment but the last carries 1480 bytes, since fragment offsets count in units of 8.
EXPORT_SYMBOL(ip_frag_init);
EXPORT_SYMBOL(ip_frag_next);
EXPORT_SYMBOL(ip_fraglist_init);
EXPORT_SYMBOL(ip_fraglist_prepare);
EXPORT_SYMBOL(ip_sock_set_freebind);
EXPORT_SYMBOL(ip_sock_set_mtu_discover);
EXPORT_SYMBOL(ip_sock_set_pktinfo);
EXPORT_SYMBOL(ip_sock_set_recverr);
EXPORT_SYMBOL(ip_sock_set_tos);
// A table indexed by the TOS bits shifted right by one, not by the raw byte. TOS 0x10 therefore
// reads entry 8; using the unshifted value would run past the right entry.
EXPORT_SYMBOL(ip_tos2prio);
EXPORT_SYMBOL(nf_ct_zone_dflt);
EXPORT_SYMBOL(nf_ctnetlink_has_listener);
// The two defrag hooks and nf_nat_hook are pointers filled in by whichever module provides the
// service, and are null while none is loaded. Read them under RCU and test for null, because the
// provider can go away.
EXPORT_SYMBOL(nf_defrag_v4_hook);
EXPORT_SYMBOL(nf_defrag_v6_hook);
EXPORT_SYMBOL(nf_hook_entries_delete_raw);
EXPORT_SYMBOL(nf_hook_entries_insert_raw);
EXPORT_SYMBOL(nf_ipv6_ops);
EXPORT_SYMBOL(nf_nat_hook);
EXPORT_SYMBOL(nf_skb_duplicated);
EXPORT_SYMBOL(sysctl_nf_log_all_netns);

// IPv4 datagram protocols and AF_INET sockets.
EXPORT_SYMBOL(arp_create);
EXPORT_SYMBOL(arp_ifdown);
EXPORT_SYMBOL(arp_invalidate);
EXPORT_SYMBOL(arp_mc_map);
// arp_send builds and transmits in one call. arp_create and arp_xmit are its two halves, for a
// caller that has to change the packet in between; a null packet from arp_create must not be
// passed on.
EXPORT_SYMBOL(arp_send);
EXPORT_SYMBOL(arp_tbl);
EXPORT_SYMBOL(arp_xmit);
EXPORT_SYMBOL(icmp_build_probe);
EXPORT_SYMBOL(icmp_err_convert);
EXPORT_SYMBOL(icmp_global_allow);
EXPORT_SYMBOL(icmp_global_consume);
EXPORT_SYMBOL(icmp_ndo_send);
EXPORT_SYMBOL(inet_offloads);
EXPORT_SYMBOL(ip_icmp_error_rfc4884);
EXPORT_SYMBOL(ip_mc_check_igmp);
EXPORT_SYMBOL(__ip_mc_dec_group);
EXPORT_SYMBOL(__ip_mc_inc_group);
// The inc and dec entries count members of a group on a device, so each inc needs its own dec. The
// join and leave entries work for a socket and keep the record of what that socket joined.
EXPORT_SYMBOL(ip_mc_inc_group);
EXPORT_SYMBOL(ip_mc_join_group);
EXPORT_SYMBOL(ip_mc_leave_group);
EXPORT_SYMBOL(ping_bind);
EXPORT_SYMBOL(ping_close);
EXPORT_SYMBOL(ping_common_sendmsg);
EXPORT_SYMBOL(ping_err);
EXPORT_SYMBOL(ping_get_port);
EXPORT_SYMBOL(ping_getfrag);
EXPORT_SYMBOL(ping_hash);
EXPORT_SYMBOL(ping_init_sock);
EXPORT_SYMBOL(ping_prot);
EXPORT_SYMBOL(ping_queue_rcv_skb);
EXPORT_SYMBOL(ping_rcv);
EXPORT_SYMBOL(ping_recvmsg);
EXPORT_SYMBOL(ping_seq_next);
EXPORT_SYMBOL(ping_seq_start);
EXPORT_SYMBOL(ping_seq_stop);
EXPORT_SYMBOL(ping_unhash);
// A table of IPv6 helpers that the shared ping code calls for IPv6 sockets. The IPv6 side fills it
// in, so that the ping code need not link to IPv6 directly.
EXPORT_SYMBOL(pingv6_ops);
EXPORT_SYMBOL(raw_hash_sk);
EXPORT_SYMBOL(raw_seq_next);
// Start, next and stop serve the seq_file iteration. Stop is called even when start found nothing,
// so a lock taken in start is released there and must not be released in next.
EXPORT_SYMBOL(raw_seq_start);
EXPORT_SYMBOL(raw_seq_stop);
EXPORT_SYMBOL(raw_unhash_sk);
EXPORT_SYMBOL(raw_v4_hashinfo);
EXPORT_SYMBOL(raw_v4_match);
EXPORT_SYMBOL(skb_udp_tunnel_segment);
EXPORT_SYMBOL(sysctl_udp_mem);
EXPORT_SYMBOL(udp4_lib_lookup);
EXPORT_SYMBOL(udp_bpf_update_proto);
EXPORT_SYMBOL(__udp_disconnect);
// A static key, not a plain flag: the test is patched into the receive path, so it must be
// switched through the key functions and never written as a variable.
EXPORT_SYMBOL(udp_encap_needed_key);
EXPORT_SYMBOL(udp_gro_complete);
EXPORT_SYMBOL(udp_gro_receive);
EXPORT_SYMBOL(__udp_gso_segment);
EXPORT_SYMBOL(udp_lib_getsockopt);
EXPORT_SYMBOL(udp_lib_setsockopt);
EXPORT_SYMBOL(udp_memory_allocated);
EXPORT_SYMBOL(udp_prot);
EXPORT_SYMBOL(udp_seq_ops);
EXPORT_SYMBOL(udp_table);
EXPORT_SYMBOL(udplite_prot);
// UDP-Lite has its own protocol object and its own socket table. A lookup has to be given the
// table that fits the protocol, or it would search among the wrong sockets.
EXPORT_SYMBOL(udplite_table);

// TCP.
EXPORT_SYMBOL(clean_acked_data_disable);
EXPORT_SYMBOL(clean_acked_data_enable);
// Disable stops new callbacks and flush waits for those already queued. A module needs both in
// that order before its callback code may be unloaded.
EXPORT_SYMBOL(clean_acked_data_flush);
EXPORT_SYMBOL(inet_ehashfn);
EXPORT_SYMBOL(tcp_bpf_sendmsg_redir);
EXPORT_SYMBOL(tcp_done_with_error);
EXPORT_SYMBOL(tcp_enter_cwr);
EXPORT_SYMBOL(tcp_enter_loss);
EXPORT_SYMBOL(tcp_get_syncookie_mss);
EXPORT_SYMBOL(tcp_initialize_rcv_mss);
// This entry and tcp_mtu_to_mss are inverses for a given socket. With 20 bytes of IPv4 header, 20
// of TCP header and no options, an MTU of 1500 gives an MSS of 1460, and 1460 gives 1500 back.
EXPORT_SYMBOL(tcp_mss_to_mtu);
EXPORT_SYMBOL(tcp_mtu_to_mss);
EXPORT_SYMBOL(tcp_mtup_init);
EXPORT_SYMBOL(tcp_oow_rate_limited);
EXPORT_SYMBOL(tcp_plb_check_rehash);
EXPORT_SYMBOL(tcp_plb_update_state);
EXPORT_SYMBOL(tcp_plb_update_state_upon_rto);
EXPORT_SYMBOL(tcp_rate_check_app_limited);
EXPORT_SYMBOL(tcp_rcv_state_process);
EXPORT_SYMBOL(tcp_reno_cong_avoid);
// The new threshold is half the congestion window but never below 2: a window of 10 gives 5, and a
// window of 3 would halve to 1 and is raised to 2. Other congestion control modules can use the
// three reno entries for the steps they do not change.
EXPORT_SYMBOL(tcp_reno_ssthresh);
EXPORT_SYMBOL(tcp_reno_undo_cwnd);
EXPORT_SYMBOL(tcp_rtx_synack);
EXPORT_SYMBOL(__tcp_send_ack);
EXPORT_SYMBOL(tcp_send_ack);
EXPORT_SYMBOL(tcp_seq_next);
EXPORT_SYMBOL(tcp_seq_start);
EXPORT_SYMBOL(tcp_seq_stop);
EXPORT_SYMBOL(tcp_simple_retransmit);
// The tcp_sock_set_ entries let kernel code set options on its own sockets without passing through
// the user-space option call. Those that need the socket lock take it themselves, so check before
// calling one with the lock held.
EXPORT_SYMBOL(tcp_sock_set_cork);
EXPORT_SYMBOL(tcp_sock_set_keepcnt);
EXPORT_SYMBOL(tcp_sock_set_keepidle);
EXPORT_SYMBOL(tcp_sock_set_keepintvl);
EXPORT_SYMBOL(tcp_sock_set_nodelay);
EXPORT_SYMBOL(tcp_sock_set_quickack);
EXPORT_SYMBOL(tcp_sock_set_syncnt);
EXPORT_SYMBOL(tcp_sock_set_user_timeout);
EXPORT_SYMBOL(tcp_sync_mss);

// Packet scheduler.
EXPORT_SYMBOL(bfifo_qdisc_ops);
EXPORT_SYMBOL(default_qdisc_ops);
EXPORT_SYMBOL(mini_qdisc_pair_block_init);
EXPORT_SYMBOL(mini_qdisc_pair_init);
EXPORT_SYMBOL(mini_qdisc_pair_swap);
EXPORT_SYMBOL(mq_change_real_num_tx);
EXPORT_SYMBOL(__netdev_watchdog_up);
EXPORT_SYMBOL(noop_qdisc);
EXPORT_SYMBOL(pfifo_fast_ops);
EXPORT_SYMBOL(pfifo_qdisc_ops);
EXPORT_SYMBOL(psched_ppscfg_precompute);
// Works out a multiplier and shift in advance, so that the time to send a packet can later be
// found without a division. It has to be run again whenever the rate changes.
EXPORT_SYMBOL(psched_ratecfg_precompute);
EXPORT_SYMBOL(qdisc_get_rtab);
EXPORT_SYMBOL(qdisc_offload_dump_helper);
EXPORT_SYMBOL(qdisc_offload_graft_helper);
EXPORT_SYMBOL(qdisc_offload_query_caps);
// Rate tables are shared and counted. Each table obtained from qdisc_get_rtab is given back here
// once, and the last put frees it.
EXPORT_SYMBOL(qdisc_put_rtab);
EXPORT_SYMBOL(qdisc_watchdog_cancel);
// Set up the watchdog before scheduling it, and cancel it before the qdisc goes away, or its timer
// could fire on freed memory.
EXPORT_SYMBOL(qdisc_watchdog_init);
EXPORT_SYMBOL(qdisc_watchdog_init_clockid);
EXPORT_SYMBOL(qdisc_watchdog_schedule_range_ns);
EXPORT_SYMBOL(sch_frag_xmit_hook);
EXPORT_SYMBOL(tcf_em_lookup);
EXPORT_SYMBOL(tcf_em_register);
EXPORT_SYMBOL(tcf_em_tree_destroy);
EXPORT_SYMBOL(tcf_em_tree_dump);
EXPORT_SYMBOL(__tcf_em_tree_match);
// Validate builds the match tree from netlink attributes, and the match, dump and destroy entries
// work on that tree. Destroy also drops the module references taken for the match kinds in it.
EXPORT_SYMBOL(tcf_em_tree_validate);
EXPORT_SYMBOL(tcf_em_unregister);

// IPv6 network layer.
EXPORT_SYMBOL(addrconf_add_linklocal);
EXPORT_SYMBOL(addrconf_prefix_rcv_add_addr);
EXPORT_SYMBOL(__fib6_flush_trees);
EXPORT_SYMBOL(fib6_get_table);
EXPORT_SYMBOL(fib6_info_hw_flags_set);
EXPORT_SYMBOL(fib6_rule_default);
EXPORT_SYMBOL(fl6_merge_options);
EXPORT_SYMBOL(__fl6_sock_lookup);
EXPORT_SYMBOL(in6_dev_finish_destroy);
EXPORT_SYMBOL(inet6_offloads);
EXPORT_SYMBOL(inet6_protos);
EXPORT_SYMBOL(ip6_dst_alloc);
EXPORT_SYMBOL(ip6_dst_lookup_flow);
EXPORT_SYMBOL(ip6_pol_route);
EXPORT_SYMBOL(ip6_redirect);
EXPORT_SYMBOL(ip6_route_input_lookup);
EXPORT_SYMBOL(ip6_route_lookup);
EXPORT_SYMBOL(ip6_route_output_flags);
EXPORT_SYMBOL(ip6_sk_redirect);
// The sk form takes the flow details from a socket and also brings the socket's own route up to
// date. ip6_update_pmtu is for callers that have just the packet and must supply the mark,
// interface and user themselves.
EXPORT_SYMBOL(ip6_sk_update_pmtu);
EXPORT_SYMBOL(ip6_update_pmtu);
EXPORT_SYMBOL(ipv6_bpf_stub);
EXPORT_SYMBOL(ipv6_flowlabel_exclusive);
// Code outside IPv6 reaches it through this table of functions, which holds failing placeholders
// until IPv6 has started. Callers must therefore handle an error even for calls that look simple.
EXPORT_SYMBOL(ipv6_stub);
EXPORT_SYMBOL(pingv6_prot);
EXPORT_SYMBOL(rt6_lookup);
EXPORT_SYMBOL(tcpv6_prot);

// IPv6 neighbour discovery, ICMPv6, MLD and transports.
EXPORT_SYMBOL(__cookie_v6_check);
EXPORT_SYMBOL(__cookie_v6_init_sequence);
EXPORT_SYMBOL(icmp6_send);
EXPORT_SYMBOL(icmpv6_err_convert);
EXPORT_SYMBOL(icmpv6_ndo_send);
EXPORT_SYMBOL(inet6_csk_route_req);
EXPORT_SYMBOL(inet6_lookup);
EXPORT_SYMBOL(ip6_err_gen_icmpv6_unreach);
// The neighbour table of IPv6, the counterpart of arp_tbl for IPv4. Code that handles both
// families chooses between the two by address family.
EXPORT_SYMBOL(nd_tbl);
EXPORT_SYMBOL(__ndisc_fill_addr_option);
EXPORT_SYMBOL(ndisc_mc_map);
EXPORT_SYMBOL(ndisc_ns_create);
EXPORT_SYMBOL(ndisc_send_skb);
EXPORT_SYMBOL(__udp6_lib_lookup);
// This lookup takes a reference on the socket it returns, which the caller must drop. The
// underscored form above takes none, so its result is good only inside the RCU read section it was
// found in.
EXPORT_SYMBOL(udp6_lib_lookup);
EXPORT_SYMBOL(udp6_lib_lookup_skb);
EXPORT_SYMBOL(udp6_set_csum);
EXPORT_SYMBOL(udpv6_encap_enable);
EXPORT_SYMBOL(udpv6_encap_needed_key);

// Ethernet bridge.
EXPORT_SYMBOL(br_fdb_clear_offload);
EXPORT_SYMBOL(br_fdb_find_port);
EXPORT_SYMBOL(br_get_ageing_time);
EXPORT_SYMBOL(br_mst_enabled);
EXPORT_SYMBOL(br_mst_get_info);
EXPORT_SYMBOL(br_mst_get_state);
EXPORT_SYMBOL(br_port_flag_is_set);
EXPORT_SYMBOL(br_port_get_stp_state);
EXPORT_SYMBOL(br_vlan_enabled);
EXPORT_SYMBOL(br_vlan_get_info);
// The rcu forms are for callers inside an RCU read section, such as the packet path. The plain
// forms expect the RTNL lock to be held instead.
EXPORT_SYMBOL(br_vlan_get_info_rcu);
EXPORT_SYMBOL(br_vlan_get_proto);
EXPORT_SYMBOL(br_vlan_get_pvid);
EXPORT_SYMBOL(br_vlan_get_pvid_rcu);
EXPORT_SYMBOL(nf_br_ops);

// Switch offload and VLAN devices.
EXPORT_SYMBOL(devlink_is_reload_failed);

// IPsec framework.
EXPORT_SYMBOL(km_new_mapping);
EXPORT_SYMBOL(km_policy_expired);
EXPORT_SYMBOL(km_policy_notify);
EXPORT_SYMBOL(km_query);
EXPORT_SYMBOL(km_report);
EXPORT_SYMBOL(km_state_expired);
EXPORT_SYMBOL(km_state_notify);
EXPORT_SYMBOL(xfrm_alloc_spi);
EXPORT_SYMBOL(xfrm_confirm_neigh);
EXPORT_SYMBOL(xfrm_default_advmss);
EXPORT_SYMBOL(xfrm_dev_policy_flush);
EXPORT_SYMBOL(xfrm_dev_state_flush);
EXPORT_SYMBOL(xfrm_dst_ifdown);
// Finds a state that is still waiting for keys, and can create one if asked. The key manager later
// fills it in, and xfrm_state_update replaces it with the full state.
EXPORT_SYMBOL(xfrm_find_acq);
EXPORT_SYMBOL(xfrm_find_acq_byseq);
EXPORT_SYMBOL(xfrm_flush_gc);
EXPORT_SYMBOL(xfrm_get_acqseq);
EXPORT_SYMBOL(xfrm_init_replay);
EXPORT_SYMBOL(__xfrm_init_state);
EXPORT_SYMBOL(xfrm_link_failure);
EXPORT_SYMBOL(xfrm_mtu);
EXPORT_SYMBOL(xfrm_negative_advice);
EXPORT_SYMBOL(xfrm_neigh_lookup);
EXPORT_SYMBOL(xfrm_policy_byid);
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);
EXPORT_SYMBOL(xfrm_policy_flush);
EXPORT_SYMBOL(xfrm_policy_hash_rebuild);
EXPORT_SYMBOL(xfrm_policy_walk);
// A walk is started with the init entry, carried on by repeated calls to xfrm_policy_walk, and
// ended here. The done call is needed even after an early stop, because the walk keeps its place
// as an entry in the policy list. The xfrm_state_walk entries follow the same order.
EXPORT_SYMBOL(xfrm_policy_walk_done);
EXPORT_SYMBOL(xfrm_policy_walk_init);
EXPORT_SYMBOL(xfrm_register_type_offload);
// Extended sequence numbers have 64 bits but the packet carries the low 32. This entry infers the
// high half from the replay window, so it has to be called before the window is advanced.
EXPORT_SYMBOL(xfrm_replay_seqhi);
EXPORT_SYMBOL(xfrm_sad_getinfo);
EXPORT_SYMBOL(xfrm_state_afinfo_get_rcu);
EXPORT_SYMBOL(xfrm_state_check_expire);
EXPORT_SYMBOL(__xfrm_state_delete);
EXPORT_SYMBOL(xfrm_state_flush);
EXPORT_SYMBOL(xfrm_state_free);
EXPORT_SYMBOL(xfrm_state_insert);
// A state found by the lookup entries comes with a reference, which the caller must put. A null
// result means no match and leaves nothing to release.
EXPORT_SYMBOL(xfrm_state_lookup);
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);
EXPORT_SYMBOL(xfrm_state_lookup_byspi);
EXPORT_SYMBOL(xfrm_state_mtu);
EXPORT_SYMBOL(xfrm_state_register_afinfo);
// Must be given the same structure that was registered. Users find it with
// xfrm_state_afinfo_get_rcu, so it may not be freed until an RCU grace period has passed.
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);
EXPORT_SYMBOL(xfrm_state_update);
EXPORT_SYMBOL(xfrm_state_walk);
EXPORT_SYMBOL(xfrm_state_walk_done);
EXPORT_SYMBOL(xfrm_state_walk_init);
EXPORT_SYMBOL(xfrm_stateonly_find);
EXPORT_SYMBOL(xfrm_unregister_type_offload);
EXPORT_SYMBOL(xfrm_user_policy);

// BPF runtime.
EXPORT_SYMBOL(bpf_fentry_test1);

// Networking BPF.
EXPORT_SYMBOL(bpf_sk_storage_diag_alloc);
// Pairs with bpf_sk_storage_diag_alloc, which returns an error pointer on failure, not null. The
// put entry, despite its name, drops no reference: it writes the storage of a socket into a
// netlink message.
EXPORT_SYMBOL(bpf_sk_storage_diag_free);
EXPORT_SYMBOL(bpf_sk_storage_diag_put);
// A function pointer that is set by the connection tracking module and is null without it. Test it
// under its lock before the call, so that the module cannot leave in between.
EXPORT_SYMBOL(nfct_btf_struct_access);
EXPORT_SYMBOL(sk_psock_tls_strp_read);

}  // namespace orvek
