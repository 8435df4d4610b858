// Start-up of the IPv6 layer: the step sequence and its unwinding, the
// service tables it publishes, and the defaults of a new namespace.
#include <string>
#include <vector>

#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/moduleparam.h>
#include <orvek/ip6_fib.h>
#include <orvek/netlink.h>
#include <orvek/nsproxy.h>
#include <orvek/snmp6.h>
#include <orvek/transp_v6.h>
#include <orvek/workqueue.h>

#include "ipv6_fixture.h"
#include "net_namespace_internal.h"
#include "proc/internal.h"

namespace {

using namespace orvek;

// The recording steps append here, so the order of the entries is the order in which the runner
// called them; it must be cleared before each run.
std::vector<std::string> trace;
// Index of the step that is to fail. The largest size_t matches no step number, so in that state
// the whole run succeeds.
size_t failing = ~size_t(0);
int fail_error = -EIO;

// The table holds plain function pointers without an argument to tell steps apart, so the step
// number is a template argument. The call is recorded before the result is chosen; a failing step
// therefore leaves its "init" entry too.
template <size_t I>
int rec_init()
{
    trace.push_back("init" + std::to_string(I));
    return I == failing ? fail_error : 0;
}
template <size_t I>
void rec_exit()
{
    trace.push_back("exit" + std::to_string(I));
}

// Step 2 has no clean-up; step 3 reports every failure as -ENOMEM.
const inet6_init_step recording_steps[] = {
    {"s0", rec_init<0>, rec_exit<0>, false}, {"s1", rec_init<1>, rec_exit<1>, false},
    {"s2", rec_init<2>, nullptr, false},     {"s3", rec_init<3>, rec_exit<3>, true},
    {"s4", rec_init<4>, rec_exit<4>, false},
};
constexpr size_t N_STEPS = sizeof(recording_steps) / sizeof(recording_steps[0]);

// Fails each step in turn and compares the complete call trace. With k = 3 the trace is init0,
// init1, init2, init3, exit1, exit0: step 3 did not succeed and is not undone, and step 2 has
// nothing to call. The result is then -ENOMEM, although the step itself returned -EIO.
TEST(Ipv6Startup, each_failing_step_undoes_exactly_the_earlier_ones_in_reverse)
{
    for (size_t k = 0; k < N_STEPS; k++) {
        SCOPED_TRACE(k);
        trace.clear();
        failing = k;
        fail_error = -EIO;
        int err = inet6_init_run(recording_steps, N_STEPS);
        EXPECT_EQ(err, recording_steps[k].enomem ? -ENOMEM : -EIO);
        std::vector<std::string> want;
        for (size_t i = 0; i <= k; i++)
            want.push_back("init" + std::to_string(i));
        // The decrement sits in the condition, so the body sees k-1 down to 0 and the unsigned
        // index is never used after wrapping. For k = 0 nothing is expected to be undone.
        for (size_t i = k; i-- > 0;)
            if (recording_steps[i].exit)
                want.push_back("exit" + std::to_string(i));
        EXPECT_EQ(trace, want);
    }
    // With no step failing, five entries mean five inits and no exit: success must not unwind
    // anything.
    trace.clear();
    failing = ~size_t(0);
    EXPECT_EQ(inet6_init_run(recording_steps, N_STEPS), 0);
    EXPECT_EQ(trace.size(), N_STEPS);
}

TEST(Ipv6Startup, the_steps_run_in_the_layer_order)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < inet6_init_step_count; i++) {
        names.push_back(inet6_init_steps[i].name);
        // Only the /proc steps report their failures as -ENOMEM.
        EXPECT_EQ(inet6_init_steps[i].enomem, names.back() == "raw6_proc_init" ||
                                                  names.back() == "udplite6_proc_init" ||
                                                  names.back() == "ipv6_misc_proc_init" ||
                                                  names.back() == "if6_proc_init")
            << names.back();
        // Unlike step 2 of the recording table, each real step can be undone, so a late failure
        // leaves no earlier step standing.
        EXPECT_NE(inet6_init_steps[i].exit, nullptr) << names.back();
    }
    // Comparing whole lists catches a missing, added or swapped step alike. A new step has to be
    // entered here at its exact place.
    EXPECT_EQ(names, (std::vector<std::string>{"proto_register", "rawv6_init", "sock_register",
                                               "register_pernet_subsys", "icmpv6_init", "ndisc_init", "igmp6_init",
                                               "raw6_proc_init", "udplite6_proc_init", "ipv6_misc_proc_init",
                                               "if6_proc_init", "ip6_route_init", "ndisc_late_init",
                                               "ip6_flowlabel_init", "ipv6_anycast_init", "addrconf_init",
                                               "ipv6_exthdrs_init",
                                               "udpv6_init", "udplitev6_init", "udpv6_offload_init", "tcpv6_init", "dev_add_pack",
                                               "pingv6_init", "seg6_init", "ioam6_init",
                                               "igmp6_late_init", "ipv6_sysctl_register"}));
}

// Looks at the state the real boot left behind, then calls the fallback table directly, without
// making it the published one.
TEST(Ipv6Startup, boot_publishes_both_tables_and_the_fallbacks_refuse)
{
    EXPECT_TRUE(ipv6_mod_enabled());
    EXPECT_EQ(ipv6_stub, &ipv6_stub_impl);
    EXPECT_EQ(ipv6_bpf_stub, &ipv6_bpf_stub_impl);
    EXPECT_EQ(ipv6_bpf_stub->inet6_bind, __inet6_bind);
    EXPECT_EQ(ipv6_bpf_stub->ipv6_setsockopt, do_ipv6_setsockopt);
    EXPECT_EQ(ipv6_bpf_stub->ipv6_getsockopt, do_ipv6_getsockopt);
    // The extension headers' receive records are in their slots.
    for (unsigned slot : {43u, 59u, 60u})
        EXPECT_NE(inet6_protos[slot], nullptr) << slot;

    // The table before start-up: slot 9 tells why it refuses.
    netlink_ext_ack ack{};
    EXPECT_EQ(ipv6_stub_fallbacks.fib6_nh_init(&init_net, nullptr, nullptr, GFP_KERNEL, &ack), -EAFNOSUPPORT);
    ASSERT_NE(ack._msg, nullptr);
    EXPECT_STREQ(ack._msg, "IPv6 support not enabled in kernel");
    // The message is optional: without an ack to write to, the refusal must be the same and must
    // not touch the null pointer.
    EXPECT_EQ(ipv6_stub_fallbacks.fib6_nh_init(&init_net, nullptr, nullptr, GFP_KERNEL, nullptr), -EAFNOSUPPORT);
    EXPECT_EQ(ipv6_stub_fallbacks.ipv6_route_input(nullptr), -EAFNOSUPPORT);
    // The fallbacks refuse in the form of each return type: a plain error number, a null table
    // here, and an error pointer from ipv6_dev_find. The two members checked next are simply null,
    // so they cannot be used while the fallbacks are published.
    EXPECT_EQ(ipv6_stub_fallbacks.fib6_get_table(&init_net, 254), nullptr);
    EXPECT_EQ(ipv6_stub_fallbacks.ipv6_sock_mc_join, nullptr);
    EXPECT_EQ(ipv6_stub_fallbacks.nd_tbl, nullptr);
    EXPECT_EQ(PTR_ERR(ipv6_stub_fallbacks.ipv6_dev_find(&init_net, nullptr, nullptr)), -EAFNOSUPPORT);
}

// Applies boot parameters as the command line does.
void boot_params(const char* text)
{
    // The parser works on a writable buffer, which a string literal is not, so it gets a copy that
    // lives until the call returns.
    std::string line = text;
    char* err = parse_args("Booting kernel", line.data(), __start___param, unsigned(__stop___param - __start___param),
                           -1, -1, nullptr, nullptr);
    EXPECT_EQ(err, nullptr) << text;
}

// Parameters and stub pointers are global to the test program, so each change made here is taken
// back before the test ends.
TEST(Ipv6Startup, the_boot_parameters_seed_their_values_and_disable_registers_nothing)
{
    EXPECT_EQ(ipv6_param_disable_ipv6(), 0);
    EXPECT_EQ(ipv6_param_autoconf(), 1);
    boot_params("ipv6.disable_ipv6=1 ipv6.autoconf=0");
    EXPECT_EQ(ipv6_param_disable_ipv6(), 1);
    EXPECT_EQ(ipv6_param_autoconf(), 0);
    boot_params("ipv6.disable_ipv6=0 ipv6.autoconf=1");

    boot_params("ipv6.disable=1");
    EXPECT_FALSE(ipv6_mod_enabled());
    // Start-up as it runs on such a boot: the stubs stay at their fallbacks.
    const ipv6_stub_table* published = ipv6_stub;
    const ipv6_bpf_stub_table* published_bpf = ipv6_bpf_stub;
    // Puts the pointers where they stood before start-up. Otherwise the tables published by the
    // real boot would hide whether inet6_init() leaves them alone.
    ipv6_stub = &ipv6_stub_fallbacks;
    ipv6_bpf_stub = nullptr;
    {
        socktest::console_capture log;
        // Being disabled is not an error: start-up reports success and only logs why the layer is
        // idle.
        EXPECT_EQ(inet6_init(), 0);
        EXPECT_NE(log.text().find("IPv6: Loaded, but administratively disabled, reboot required to enable\n"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_EQ(ipv6_stub, &ipv6_stub_fallbacks);
    EXPECT_EQ(ipv6_bpf_stub, nullptr);
    // Nothing joined the switch lists.
    for (const list_head& head : inet6_protosw_table)
        EXPECT_TRUE(list_empty(&head));
    // The lists were made anew: the entry boot registered goes back.
    EXPECT_EQ(rawv6_init(), 0);
    // The checks above are all EXPECTs, so a failed one still reaches this restore and later tests
    // find the published tables.
    ipv6_stub = published;
    ipv6_bpf_stub = published_bpf;
    boot_params("ipv6.disable=0");
    EXPECT_TRUE(ipv6_mod_enabled());
}

TEST(Ipv6Startup, a_new_namespace_gets_the_defaults_and_its_counter_blocks)
{
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(net));
    const netns_ipv6& v6 = net->ipv6;
    EXPECT_EQ(v6.sysctl_bindv6only, 0);
    EXPECT_EQ(v6.sysctl_flowlabel_consistency, 1);
    EXPECT_EQ(v6.sysctl_auto_flowlabels, 1);
    // Kept in ticks, as is idgen_delay below, whose file shows 1 second for these 100 ticks.
    EXPECT_EQ(v6.sysctl_icmpv6_ratelimit, 100);
    EXPECT_EQ(v6.sysctl_idgen_retries, 3);
    EXPECT_EQ(v6.sysctl_idgen_delay, 100);
    EXPECT_EQ(v6.sysctl_max_dst_opts_cnt, 8);
    EXPECT_EQ(v6.sysctl_max_hbh_opts_cnt, 8);
    EXPECT_EQ(v6.sysctl_max_dst_opts_len, 2147483647);
    // The two identifiers start with all their bits set: 2^24 - 1 here and 2^56 - 1 for the wide
    // one.
    EXPECT_EQ(v6.sysctl_ioam6_id, 16777215u);
    EXPECT_EQ(v6.sysctl_ioam6_id_wide, 0x00ffffffffffffffull);
    EXPECT_EQ(atomic_read(&v6.fib6_sernum), 1);
    EXPECT_EQ(v6.sysctl_ip_nonlocal_bind, 0);
    // The pointer must lead to this namespace's own array, not to that of the namespace it was
    // created from.
    EXPECT_EQ(v6.icmpv6_ratemask_ptr, v6.icmpv6_ratemask);
    constexpr unsigned bits = 8 * sizeof(unsigned long);
    // Bit t lies in word t / bits at position t % bits; with 64-bit words t = 70 is bit 6 of word
    // 1. Of the 128 bits only bit 2 is clear.
    for (unsigned t = 0; t < 128; t++)
        EXPECT_EQ(bool(v6.icmpv6_ratemask[t / bits] & (1ul << (t % bits))), t != 2) << t;
    EXPECT_NE(v6.udp_stats_in6, nullptr);
    EXPECT_NE(v6.udplite_stats_in6, nullptr);
    EXPECT_NE(v6.ipstats, nullptr);
    EXPECT_NE(v6.icmpv6_stats, nullptr);
    EXPECT_NE(v6.icmpv6msg_stats, nullptr);
    // Every file of the layer's namespace part exists in it.
    for (const char* name : {"anycast6", "snmp6", "sockstat6", "dev_snmp6", "ip6_flowlabel"})
        EXPECT_NE(pde_subdir_find(net->proc_net, name, unsigned(__builtin_strlen(name))), nullptr) << name;
    put_net(net);
    // Dropping the last reference only queues the teardown; the flush waits for it, so the
    // namespace is gone before the next test starts.
    flush_workqueue(netns_workqueue);
}

// Drives the namespace hook by hand, with one more allocation allowed in each round, until it gets
// through.
TEST(Ipv6Startup, a_namespace_whose_state_cannot_be_allocated_keeps_none_of_it)
{
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(net));
    netns_ipv6& v6 = net->ipv6;
    auto file = [net](const char* name) {
        return pde_subdir_find(net->proc_net, name, unsigned(__builtin_strlen(name))) != nullptr;
    };
    // The namespace arrives fully set up, so its state is taken down first and the init hook
    // starts from nothing.
    inet6_net_exit(net);
    EXPECT_FALSE(file("anycast6"));
    // Every allocation the hook makes fails in turn; the first that does
    // not fail lets it finish.
    int k = 0;
    for (;; k++) {
        SCOPED_TRACE(k);
        // Lets k allocations pass and fails the next one. For k = 2 the counter goes 2, 1, 0 and
        // ends at -1 on the failure, so a negative value afterwards tells that the failure was
        // really delivered.
        ip6test::alloc_fail_in() = k;
        int err = inet6_net_init(net);
        bool failed = ip6test::alloc_fail_in() < 0;
        // Disarmed before any check. In the finishing round the counter stands at 0, and the very
        // next allocation, even one outside the hook, would fail.
        ip6test::alloc_fail_in() = -1;
        if (!failed) {
            ASSERT_EQ(err, 0);
            break;
        }
        EXPECT_EQ(err, -ENOMEM);
        // The pointers must be null again and not merely freed, because the next round runs the
        // hook on the same namespace.
        EXPECT_EQ(v6.udp_stats_in6, nullptr);
        EXPECT_EQ(v6.udplite_stats_in6, nullptr);
        EXPECT_EQ(v6.ipstats, nullptr);
        EXPECT_EQ(v6.icmpv6_stats, nullptr);
        EXPECT_EQ(v6.icmpv6msg_stats, nullptr);
        EXPECT_FALSE(file("anycast6"));
        // Ends the test if the hook keeps failing, instead of looping for ever.
        ASSERT_LT(k, 50);
    }
    // The five blocks and the anycast file at least.
    EXPECT_GE(k, 6);
    EXPECT_TRUE(file("anycast6"));
    EXPECT_NE(v6.icmpv6msg_stats, nullptr);
    // The loop is left normally only after a successful init, so the namespace is complete again
    // when its teardown runs.
    put_net(net);
    flush_workqueue(netns_workqueue);
}

}  // namespace
