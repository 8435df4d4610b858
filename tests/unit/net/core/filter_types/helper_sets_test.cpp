// The helper sets of the network program types: which prototype each type
// answers for an id, with and without the capabilities that widen the
// generic set; the ids that may change packet data; the shared tunnel
// route the tunnel-setting ids make; the typed-store hook of traffic
// control and XDP; and a helper call through the walk.
#include <gtest/gtest.h>

#include <string>

#include <orvek/bpf_protos.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/mutex.h>

#include "filter_sock.h"
#include "walk_env.h"

namespace {

using namespace walk_test;

// Asks the verifier record of each listed program type for helper prototypes and compares the
// returned pointers with the expected objects, so sharing and separate variants both show. Most
// lookups go through proto_of, and a few tests run a whole program in a walk_env to see that an
// offered helper can be called. The answers also depend on process-wide state: the capabilities
// held, the shared tunnel route and the connection-tracking hook pointer. Tests that change the
// capabilities or the hook put them back, since later tests use the same globals.
constexpr u32 NET_TYPES[] = {1, 3, 4, 6, 10, 11, 12, 13, 14, 16, 19, 21, 22, 30};

// The program argument is null, so only ids whose answer does not need the program can be asked
// this way. A null result means the type does not offer the helper.
const bpf_func_proto* proto_of(u32 type, u32 id)
{
    return bpf_prog_type_verifier_ops(type)->get_func_proto(id, nullptr);
}

TEST(HelperSets, EveryNetworkTypeHasItsRecord)
{
    for (u32 type : NET_TYPES) {
        const bpf_verifier_ops* ops = bpf_prog_type_verifier_ops(type);
        // ASSERT rather than EXPECT, because the next lines read through ops.
        ASSERT_NE(ops, nullptr) << type;
        EXPECT_NE(ops->get_func_proto, nullptr) << type;
        EXPECT_NE(ops->is_valid_access, nullptr) << type;
    }
    // Types 3 and 4 share one record, which is why many tests below ask only type 3.
    EXPECT_EQ(bpf_prog_type_verifier_ops(3), bpf_prog_type_verifier_ops(4));
    // The legacy packet loads expand for socket filters and traffic control.
    for (u32 type : NET_TYPES)
        EXPECT_EQ(bpf_prog_type_verifier_ops(type)->gen_ld_abs != nullptr, type == 1 || type == 3 || type == 4)
            << type;
    // TypedStoresAskTheConnectionTrackingHookOnlyWhenSet calls this hook on types 3 and 6 without
    // a null check.
    for (u32 type : {3u, 4u, 6u})
        EXPECT_NE(bpf_prog_type_verifier_ops(type)->btf_struct_access, nullptr) << type;
}

TEST(HelperSets, TheProcessorIdIsTheTypesOwnWhereTheyDefineIt)
{
    for (u32 type : NET_TYPES) {
        // Seven of the fourteen types define the id themselves; the other seven (1, 13, 14, 16,
        // 21, 22, 30) must get the raw variant from the generic set.
        bool own = type == 3 || type == 4 || type == 6 || type == 10 || type == 11 || type == 12 || type == 19;
        EXPECT_EQ(proto_of(type, BPF_FUNC_get_smp_processor_id),
                  own ? &bpf_get_smp_processor_id_proto : &bpf_get_raw_smp_processor_id_proto)
            << type;
    }
}

TEST(HelperSets, EventOutputOfTheContextRecordTypes)
{
    for (u32 type : NET_TYPES) {
        // For types outside these three the test only rules out the data variant; they may answer
        // with another prototype or with null.
        bool data = type == 13 || type == 16 || type == 30;
        if (data) {
            EXPECT_EQ(proto_of(type, BPF_FUNC_perf_event_output), &bpf_event_output_data_proto) << type;
        }
        else
            EXPECT_NE(proto_of(type, BPF_FUNC_perf_event_output), &bpf_event_output_data_proto) << type;
    }
    // The same id is offered to type 16 and refused to type 3, a pair that the last test of this
    // file repeats through the walk.
    EXPECT_EQ(proto_of(16, BPF_FUNC_get_current_pid_tgid), &bpf_get_current_pid_tgid_proto);
    EXPECT_EQ(proto_of(16, BPF_FUNC_get_current_uid_gid), &bpf_get_current_uid_gid_proto);
    EXPECT_EQ(proto_of(3, BPF_FUNC_get_current_pid_tgid), nullptr);
    EXPECT_EQ(proto_of(13, BPF_FUNC_get_current_uid_gid), nullptr);
}

TEST(HelperSets, TheCoarseClockForAllButReuseportSelection)
{
    for (u32 type : NET_TYPES) {
        // Holding no capability shows that the clock belongs to the part of the set open to any
        // loader. Type 21 must answer null all the same.
        with_caps none({});
        EXPECT_EQ(proto_of(type, BPF_FUNC_ktime_get_coarse_ns), type == 21 ? nullptr : &bpf_ktime_get_coarse_ns_proto)
            << type;
    }
}

TEST(HelperSets, SocketCastsAreNeverGivenToAnUnprivilegedLoader)
{
    const u32 casts[] = {136, 137, 138, 139, 140, 178, 196};
    for (u32 type : NET_TYPES)
        for (u32 id : casts) {
            // The loader does hold two capabilities here, and they are still not enough: the next
            // test gets the casts with CAP_PERFMON or CAP_SYS_ADMIN alone.
            with_caps none({CAP_BPF, CAP_NET_ADMIN});
            EXPECT_EQ(proto_of(type, id), nullptr) << type << "/" << id;
        }
    // Reuseport selection has no socket base set at all.
    for (u32 id : casts)
        EXPECT_EQ(proto_of(21, id), nullptr) << id;
}

TEST(HelperSets, SocketCastsForAPrivilegedLoader)
{
    const std::pair<u32, const bpf_func_proto*> casts[] = {
        {136, &bpf_skc_to_tcp6_sock_proto},          {137, &bpf_skc_to_tcp_sock_proto},
        {138, &bpf_skc_to_tcp_timewait_sock_proto}, {139, &bpf_skc_to_tcp_request_sock_proto},
        {140, &bpf_skc_to_udp6_sock_proto},          {178, &bpf_skc_to_unix_sock_proto},
        {196, &bpf_skc_to_mptcp_sock_proto},
    };
    // Each set holds a single capability, so each one is shown to be sufficient without the other.
    for (const auto& caps : {std::set<int>{CAP_PERFMON}, std::set<int>{CAP_SYS_ADMIN}})
        for (u32 type : NET_TYPES)
            for (const auto& [id, proto] : casts) {
                // all_caps has to be off, or the lookup would not depend on the single capability
                // placed in caps_held.
                all_caps = false;
                caps_held = caps;
                EXPECT_EQ(proto_of(type, id), type == 21 ? nullptr : proto) << type << "/" << id;
                // Both globals are put back after each lookup. EXPECT lets the loop go on after a
                // mismatch; an ASSERT above would return early and leave the reduced capabilities
                // to later tests.
                all_caps = true;
                caps_held.clear();
            }
}

// Which socket and FIB implementation each type gets for an id (null: the
// type does not offer it).
TEST(HelperSets, TheSocketAndFibVariantsOfEachType)
{
    struct row {
        u32 type, id;
        const bpf_func_proto* want;
    };
    // One id can have several implementations. Id 84 gives a different prototype for types 3, 6
    // and 14 and none for type 1; id 46 gives one shared by 1, 3 and 14 and separate ones for 13
    // and 21. A null entry guards against a helper leaking into a type that must not have it.
    const row rows[] = {
        {3, 84, &bpf_tc_sk_lookup_tcp_proto},
        {3, 85, &bpf_tc_sk_lookup_udp_proto},
        {3, 99, &bpf_tc_skc_lookup_tcp_proto},
        {6, 84, &bpf_xdp_sk_lookup_tcp_proto},
        {6, 85, &bpf_xdp_sk_lookup_udp_proto},
        {6, 99, &bpf_xdp_skc_lookup_tcp_proto},
        {14, 84, &bpf_sk_lookup_tcp_proto},
        {14, 85, &bpf_sk_lookup_udp_proto},
        {14, 99, &bpf_skc_lookup_tcp_proto},
        {1, 84, nullptr},
        {3, 69, &bpf_skb_fib_lookup_proto},
        {4, 69, &bpf_skb_fib_lookup_proto},
        {6, 69, &bpf_xdp_fib_lookup_proto},
        {12, 69, nullptr},
        {3, 86, &bpf_sk_release_proto},
        {6, 86, &bpf_sk_release_proto},
        {14, 86, &bpf_sk_release_proto},
        {30, 86, &bpf_sk_release_proto},
        {3, 124, &bpf_sk_assign_proto},
        {30, 124, &bpf_sk_lookup_assign_proto},
        {6, 124, nullptr},
        {1, 46, &bpf_get_socket_cookie_proto},
        {3, 46, &bpf_get_socket_cookie_proto},
        {14, 46, &bpf_get_socket_cookie_proto},
        {13, 46, &bpf_get_socket_cookie_sock_ops_proto},
        {21, 46, &bpf_get_socket_ptr_cookie_proto},
        {21, 82, &sk_select_reuseport_proto},
        {3, 82, nullptr},
        {1, 47, &bpf_get_socket_uid_proto},
        {13, 122, &bpf_get_netns_cookie_sock_ops_proto},
        {16, 122, &bpf_get_netns_cookie_sk_msg_proto},
        {14, 52, &bpf_sk_redirect_map_proto},
        {14, 72, &bpf_sk_redirect_hash_proto},
        {16, 60, &bpf_msg_redirect_map_proto},
        {16, 71, &bpf_msg_redirect_hash_proto},
        {16, 61, &bpf_msg_apply_bytes_proto},
        {16, 62, &bpf_msg_cork_bytes_proto},
        {16, 63, &bpf_msg_pull_data_proto},
        {16, 90, &bpf_msg_push_data_proto},
        {16, 91, &bpf_msg_pop_data_proto},
        {13, 53, &bpf_sock_map_update_proto},
        {13, 70, &bpf_sock_hash_update_proto},
        {3, 52, nullptr},
        {14, 60, nullptr},
        {13, 49, &bpf_sock_ops_setsockopt_proto},
        {13, 57, &bpf_sock_ops_getsockopt_proto},
        {13, 59, &bpf_sock_ops_cb_flags_set_proto},
        {13, 96, &bpf_tcp_sock_proto},
        {3, 96, &bpf_tcp_sock_proto},
        {3, 95, &bpf_sk_fullsock_proto},
        {3, 98, &bpf_get_listener_sock_proto},
        {13, 142, &bpf_sock_ops_load_hdr_opt_proto},
        {13, 143, &bpf_sock_ops_store_hdr_opt_proto},
        {13, 144, &bpf_sock_ops_reserve_hdr_opt_proto},
        {3, 142, nullptr},
        {3, 100, &bpf_tcp_check_syncookie_proto},
        {6, 110, &bpf_tcp_gen_syncookie_proto},
        {6, 204, &bpf_tcp_raw_gen_syncookie_ipv4_proto},
        {3, 205, &bpf_tcp_raw_gen_syncookie_ipv6_proto},
        {6, 206, &bpf_tcp_raw_check_syncookie_ipv4_proto},
        {3, 207, &bpf_tcp_raw_check_syncookie_ipv6_proto},
        {13, 100, nullptr},
    };
    for (const row& r : rows)
        EXPECT_EQ(proto_of(r.type, r.id), r.want) << r.type << "/" << r.id;
}

TEST(HelperSets, TheGenericTiersFollowTheLoadersCapabilities)
{
    for (u32 type : NET_TYPES) {
        {
            // Each tier sits in its own block, so one with_caps object is gone before the next is
            // made and the capability sets do not mix.
            with_caps none({});
            EXPECT_EQ(proto_of(type, BPF_FUNC_map_lookup_elem), &bpf_map_lookup_elem_proto) << type;
            EXPECT_EQ(proto_of(type, BPF_FUNC_spin_lock), nullptr) << type;
            EXPECT_EQ(proto_of(type, BPF_FUNC_snprintf), nullptr) << type;
        }
        {
            // CAP_BPF opens the spin lock but not snprintf, which separates the second tier from
            // the third.
            with_caps bpf({CAP_BPF});
            EXPECT_EQ(proto_of(type, BPF_FUNC_spin_lock), &bpf_spin_lock_proto) << type;
            EXPECT_EQ(proto_of(type, BPF_FUNC_snprintf), nullptr) << type;
        }
        {
            // snprintf appears once CAP_PERFMON is added to CAP_BPF.
            with_caps mon({CAP_BPF, CAP_PERFMON});
            EXPECT_EQ(proto_of(type, BPF_FUNC_snprintf), &bpf_snprintf_proto) << type;
        }
    }
}

TEST(HelperSets, PacketRedirectAndXdpBufferHelpersPerType)
{
    // Id 23 is the traffic-control redirect for tc and LWT transmit, the
    // XDP one for XDP, and nothing elsewhere.
    const bpf_func_proto* tc_redirect = proto_of(3, BPF_FUNC_redirect);
    const bpf_func_proto* xdp_redirect = proto_of(6, BPF_FUNC_redirect);
    // Without these two checks the comparison for type 12 below could pass by matching null with
    // null.
    ASSERT_NE(tc_redirect, nullptr);
    ASSERT_NE(xdp_redirect, nullptr);
    EXPECT_NE(tc_redirect, xdp_redirect);
    EXPECT_EQ(proto_of(12, BPF_FUNC_redirect), tc_redirect);
    // Together with 3, 6 and 12 above this covers the whole list but type 4, which shares the
    // record of type 3.
    for (u32 type : {1u, 10u, 11u, 13u, 14u, 16u, 19u, 21u, 22u, 30u})
        EXPECT_EQ(proto_of(type, BPF_FUNC_redirect), nullptr) << type;
    // Packet loads: every packet type has one, some their own.
    for (u32 type : {1u, 3u, 10u, 11u, 12u, 14u, 19u})
        EXPECT_EQ(proto_of(type, BPF_FUNC_skb_load_bytes), proto_of(3, BPF_FUNC_skb_load_bytes)) << type;
    for (u32 type : {21u, 22u}) {
        // Both checks are needed: a null would also differ from the prototype of type 3.
        EXPECT_NE(proto_of(type, BPF_FUNC_skb_load_bytes), nullptr) << type;
        EXPECT_NE(proto_of(type, BPF_FUNC_skb_load_bytes), proto_of(3, BPF_FUNC_skb_load_bytes)) << type;
    }
    // sk_skb pulls without refreshing the tc bounds.
    EXPECT_NE(proto_of(14, BPF_FUNC_skb_pull_data), nullptr);
    EXPECT_NE(proto_of(14, BPF_FUNC_skb_pull_data), proto_of(3, BPF_FUNC_skb_pull_data));
    EXPECT_EQ(proto_of(10, BPF_FUNC_skb_pull_data), proto_of(3, BPF_FUNC_skb_pull_data));
    // The MTU check has one form per context.
    EXPECT_NE(proto_of(3, BPF_FUNC_check_mtu), nullptr);
    EXPECT_NE(proto_of(6, BPF_FUNC_check_mtu), nullptr);
    EXPECT_NE(proto_of(3, BPF_FUNC_check_mtu), proto_of(6, BPF_FUNC_check_mtu));
    // XDP buffer helpers only for XDP; the push of LWT input and transmit.
    for (u32 id : {BPF_FUNC_xdp_adjust_head, BPF_FUNC_xdp_adjust_meta, BPF_FUNC_xdp_adjust_tail,
                   BPF_FUNC_xdp_get_buff_len, BPF_FUNC_xdp_load_bytes, BPF_FUNC_xdp_store_bytes}) {
        // The six ids must be present for type 6 and absent for type 3, so an id added to the
        // wrong set fails on one side.
        EXPECT_NE(proto_of(6, id), nullptr) << id;
        EXPECT_EQ(proto_of(3, id), nullptr) << id;
    }
    EXPECT_NE(proto_of(10, BPF_FUNC_lwt_push_encap), nullptr);
    EXPECT_NE(proto_of(12, BPF_FUNC_lwt_push_encap), nullptr);
    EXPECT_EQ(proto_of(11, BPF_FUNC_lwt_push_encap), nullptr);
    // The checksum helpers of tc, LWT transmit and (difference) the others.
    for (u32 id : {BPF_FUNC_l3_csum_replace, BPF_FUNC_l4_csum_replace, BPF_FUNC_csum_update, BPF_FUNC_csum_level})
        EXPECT_EQ(proto_of(12, id), proto_of(3, id)) << id;
    EXPECT_EQ(proto_of(6, BPF_FUNC_csum_diff), proto_of(3, BPF_FUNC_csum_diff));
    EXPECT_EQ(proto_of(11, BPF_FUNC_csum_diff), proto_of(3, BPF_FUNC_csum_diff));
}

TEST(HelperSets, PacketHelpersPassTheWalkWithTheirArguments)
{
    // bpf_skb_load_bytes(ctx, 0, fp - 8, 8) as a socket filter; the same
    // with a length the stack does not hold is refused.
    auto load = [](int len) {
        // Register 1 still holds the context from entry and serves as the first argument. Register
        // 3 is a copy of the frame pointer, register 10, lowered by 8, so the buffer is the top 8
        // bytes of the stack. Register 0 is reset after the call so that the program returns 0.
        return std::vector<bpf_insn>{mov64(2, 0),
                                     insn(BPF_ALU64 | BPF_MOV | BPF_X, 3, 10),
                                     insn(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, -8),
                                     mov64(4, len),
                                     call_helper(BPF_FUNC_skb_load_bytes),
                                     mov64(0, 0),
                                     exit_insn()};
    };
    walk_env good(1, load(8));
    EXPECT_EQ(good.run(), 0);
    // Sixteen bytes from fp - 8 would end at fp + 8, above the top of the stack. Only a negative
    // result is asked for, not a particular error.
    walk_env bad(1, load(16));
    EXPECT_LT(bad.run(), 0);
    // bpf_redirect(1, 0) from XDP and tc.
    std::vector<bpf_insn> redirect = {mov64(1, 1), mov64(2, 0), call_helper(BPF_FUNC_redirect), exit_insn()};
    // This helper takes no context, so overwriting register 1 is fine. The call leaves its result
    // in register 0, which the program returns directly.
    for (u32 type : {3u, 6u}) {
        walk_env w(type, redirect);
        EXPECT_EQ(w.run(), 0) << type;
    }
}

TEST(HelperSets, ThePullHelperIsNeverAskedBelowTheSegmentRoutingSet)
{
    // Whatever the layers below answer, the segment-routing set refuses it.
    EXPECT_EQ(proto_of(19, BPF_FUNC_skb_pull_data), nullptr);
    // The refusal is for that one id; other ids still reach the generic set, and the processor id
    // is the variant of this type.
    EXPECT_EQ(proto_of(19, BPF_FUNC_map_lookup_elem), &bpf_map_lookup_elem_proto);
    EXPECT_EQ(proto_of(19, BPF_FUNC_get_smp_processor_id), &bpf_get_smp_processor_id_proto);
}

TEST(HelperSets, ExactlyTheListedIdsChangePacketData)
{
    // After a helper that changes packet data, a BPF program has to check its packet pointers
    // again. An id missing from the answer would let old pointers stay in use, and an extra one
    // would refuse valid programs.
    const std::set<u32> changing = {9,  10, 11, 12, 13, 18, 19, 31, 38, 39, 43, 44,
                                    50, 54, 63, 65, 73, 74, 75, 76, 90, 91, 143};
    // Ids are compared in both directions, so a new id that changes packet data has to be added to
    // the set above as well.
    for (u32 id = 0; id <= 211; id++)
        EXPECT_EQ(bpf_helper_changes_pkt_data(id), changing.count(id) == 1) << id;
    // The first id past the loop and the largest u32 value must both give false, so unknown ids
    // count as leaving the packet alone.
    EXPECT_FALSE(bpf_helper_changes_pkt_data(212));
    EXPECT_FALSE(bpf_helper_changes_pkt_data(0xffffffffu));
}

TEST(HelperSets, TheFirstTunnelSetterMakesTheSharedRouteAndLaterOnesReuseIt)
{
    // The route is a global that outlives a test, so an earlier lookup in the same process may
    // already have made it. The test accepts either start and therefore does not depend on test
    // order.
    metadata_dst* before = bpf_skb_tunnel_md_dst;
    bpf_get_skb_set_tunnel_proto(BPF_FUNC_skb_set_tunnel_key);
    metadata_dst* made = bpf_skb_tunnel_md_dst;
    ASSERT_NE(made, nullptr);
    if (before) {
        EXPECT_EQ(made, before);
    }
    // The prototypes are ignored; only the side effect matters. Both setter ids, asked through two
    // types, must leave the pointer as it was rather than make a second route.
    proto_of(3, BPF_FUNC_skb_set_tunnel_opt);
    proto_of(12, BPF_FUNC_skb_set_tunnel_key);
    EXPECT_EQ(bpf_skb_tunnel_md_dst, made);
    // An id that is not a tunnel setter gets null, even though the route already exists.
    EXPECT_EQ(bpf_get_skb_set_tunnel_proto(BPF_FUNC_map_lookup_elem), nullptr);
}

TEST(HelperSets, TheSocketIteratorFilterPassesKfuncsOutsideItsSet)
{
    bpf_prog prog{};
    // The structure starts zeroed, and only the attach type changes between the two calls. Both
    // must return 0, so for a kfunc outside the set the attach type makes no difference.
    prog.expected_attach_type = BPF_TRACE_ITER;
    EXPECT_EQ(tracing_iter_filter(&prog, 1), 0);
    prog.expected_attach_type = 0;
    EXPECT_EQ(tracing_iter_filter(&prog, 1), 0);
}

// The loadable connection-tracking hook, as a module would set it.
int hook_calls;
bool hook_saw_lock;
// Accepts only a 4-byte store at offset 8. Other stores get -EPERM, which differs from the -EACCES
// given when no hook is set, so the caller can tell who refused.
int test_nfct_hook(bpf_verifier_log*, const bpf_reg_state*, int off, int size)
{
    hook_calls++;
    // Sampled inside the call, the only moment when the lock is expected to be held. A later call
    // overwrites the value.
    hook_saw_lock = mutex_is_locked(&nf_conn_btf_access_lock);
    return off == 8 && size == 4 ? 0 : -EPERM;
}

TEST(HelperSets, TypedStoresAskTheConnectionTrackingHookOnlyWhenSet)
{
    for (u32 type : {3u, 6u}) {
        auto store = bpf_prog_type_verifier_ops(type)->btf_struct_access;
        // With the hook pointer null the store that the hook would accept is refused. The log and
        // register arguments can be null throughout because the test hook ignores them.
        EXPECT_EQ(store(nullptr, nullptr, 8, 4), -EACCES) << type;
        // Reset for each type, as the loop runs twice and the count below is per type.
        hook_calls = 0;
        nfct_btf_struct_access = test_nfct_hook;
        EXPECT_EQ(store(nullptr, nullptr, 8, 4), 0) << type;
        EXPECT_EQ(store(nullptr, nullptr, 0, 8), -EPERM) << type;
        // Cleared before the checks, so the test hook does not stay installed for later tests
        // whatever the checks find.
        nfct_btf_struct_access = nullptr;
        // Exactly two calls: one for the accepted store and one for the refused store.
        EXPECT_EQ(hook_calls, 2);
        EXPECT_TRUE(hook_saw_lock);
        // The lock must be free again although the last store failed with -EPERM, so the error
        // path has to release it too.
        EXPECT_FALSE(mutex_is_locked(&nf_conn_btf_access_lock));
    }
}

TEST(HelperSets, AHelperCallPassesTheWalkOnlyWhereTheTypeOffersIt)
{
    // The call leaves the processor id in register 0, which is replaced so that the same program,
    // returning 0, suits all fourteen types.
    std::vector<bpf_insn> prog = {call_helper(BPF_FUNC_get_smp_processor_id), mov64(0, 0), exit_insn()};
    for (u32 type : NET_TYPES) {
        walk_env w(type, prog);
        EXPECT_EQ(w.run(), 0) << type;
    }
    // A helper the type has no prototype for.
    walk_env tc(3, {call_helper(BPF_FUNC_get_current_pid_tgid), mov64(0, 0), exit_insn()});
    // A helper that the type does not offer fails with -EINVAL, unlike the -EACCES of a bad
    // context access. The same program passes for type 16 below, so the refusal comes from the
    // type and not from the program.
    EXPECT_EQ(tc.run(), -EINVAL);
    walk_env msg(16, {call_helper(BPF_FUNC_get_current_pid_tgid), mov64(0, 0), exit_insn()});
    EXPECT_EQ(msg.run(), 0);
}

}  // namespace
