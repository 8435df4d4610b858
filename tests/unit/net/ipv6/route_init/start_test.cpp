// The route start-up's order: every step failing in turn undoes exactly the steps before it, in
// reverse, and returns its error; the clean-up undoes a whole start-up in its own order. The
// steps' calls are answered by the wraps below while a test records, so the booted routing
// state stays as boot left it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/net_namespace.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/xfrm.h>

using namespace orvek;

namespace {

// Drives ip6_route_init() and ip6_route_cleanup() with every step they call replaced, and compares
// the order of calls with two tables. While recording is set, a wrap adds its step's name to trace
// and does nothing real; the step named in failing answers with an error. While it is clear the
// wraps pass straight through, which is how boot gets its real start-up. The steps and undo tables
// run in parallel, so entry i of one is reversed by entry i of the other.
bool recording = false;
std::vector<std::string> trace;
std::string failing;  // the step that answers with an error
// Handed out by the kmem_cache_create wrap in place of a new cache, so a recorded start-up ends up
// holding the cache boot made.
kmem_cache* boot_cache = nullptr;
std::vector<pernet_operations*> pernet_seen;  // in registration order: P1, P2, P3

// Names operations by address in the order they are first seen. The numbers hold across all
// start-ups of one test, because only SetUp() clears the list, so "unregister P2" means the very
// object that was registered second.
std::string pernet_name(pernet_operations* ops)
{
    for (size_t i = 0; i < pernet_seen.size(); i++)
        if (pernet_seen[i] == ops)
            return "P" + std::to_string(i + 1);
    pernet_seen.push_back(ops);
    return "P" + std::to_string(pernet_seen.size());
}

// The name is noted before the result is chosen, so a failing step is itself the last of the
// forward steps in the trace.
int step(const std::string& name)
{
    trace.push_back(name);
    return name == failing ? -EIO : 0;
}

}  // namespace

// The symbol serves both as the function's name and, as text, as the step's name. The strings in
// steps and undo therefore have to match the mangled names exactly.
#define WRAP_INT0(sym)                              \
    extern "C" int __real_##sym();                  \
    extern "C" int __wrap_##sym()                   \
    {                                               \
        return recording ? step(#sym) : __real_##sym(); \
    }
// For steps that return nothing and so cannot be made to fail.
#define WRAP_VOID0(sym)                        \
    extern "C" void __real_##sym();            \
    extern "C" void __wrap_##sym()             \
    {                                          \
        if (recording)                         \
            trace.push_back(#sym);             \
        else                                   \
            __real_##sym();                    \
    }

WRAP_INT0(_ZN5orvek9fib6_initEv)
WRAP_INT0(_ZN5orvek10xfrm6_initEv)
WRAP_INT0(_ZN5orvek15fib6_rules_initEv)
WRAP_VOID0(_ZN5orvek10xfrm6_finiEv)
WRAP_VOID0(_ZN5orvek15fib6_gc_cleanupEv)
WRAP_VOID0(_ZN5orvek18fib6_rules_cleanupEv)
WRAP_VOID0(_ZN5orvek22rt6_uncached_list_initEv)

extern "C" kmem_cache* __real__ZN5orvek17kmem_cache_createEPKcjjmPFvPvE(const char*, unsigned, unsigned, unsigned long,
                                                                       void (*)(void*));
extern "C" kmem_cache* __wrap__ZN5orvek17kmem_cache_createEPKcjjmPFvPvE(const char* name, unsigned size,
                                                                       unsigned align, unsigned long flags,
                                                                       void (*ctor)(void*))
{
    if (!recording)
        return __real__ZN5orvek17kmem_cache_createEPKcjjmPFvPvE(name, size, align, flags, ctor);
    EXPECT_STREQ(name, "ip6_dst_cache");
    EXPECT_EQ(flags & SLAB_HWCACHE_ALIGN, SLAB_HWCACHE_ALIGN);
    // A failing creation shows as a null cache, not as an error code, which is why the first
    // step's failure comes back as -ENOMEM.
    return step("kmem_cache_create") ? nullptr : boot_cache;
}

extern "C" void __real__ZN5orvek18kmem_cache_destroyEPNS_10kmem_cacheE(kmem_cache*);
extern "C" void __wrap__ZN5orvek18kmem_cache_destroyEPNS_10kmem_cacheE(kmem_cache* c)
{
    if (!recording)
        return __real__ZN5orvek18kmem_cache_destroyEPNS_10kmem_cacheE(c);
    // The cache is left alone: it is the boot's, and the initial namespace still uses it.
    trace.push_back("kmem_cache_destroy");
}

extern "C" int __real__ZN5orvek22register_pernet_subsysEPNS_17pernet_operationsE(pernet_operations*);
extern "C" int __wrap__ZN5orvek22register_pernet_subsysEPNS_17pernet_operationsE(pernet_operations* ops)
{
    if (!recording)
        return __real__ZN5orvek22register_pernet_subsysEPNS_17pernet_operationsE(ops);
    // The operations are not run, so no namespace is set up a second time.
    return step("register " + pernet_name(ops));
}

extern "C" void __real__ZN5orvek24unregister_pernet_subsysEPNS_17pernet_operationsE(pernet_operations*);
extern "C" void __wrap__ZN5orvek24unregister_pernet_subsysEPNS_17pernet_operationsE(pernet_operations* ops)
{
    if (!recording)
        return __real__ZN5orvek24unregister_pernet_subsysEPNS_17pernet_operationsE(ops);
    trace.push_back("unregister " + pernet_name(ops));
}

extern "C" int __real__ZN5orvek20rtnl_register_moduleEPNS_6moduleEiiPFiPNS_7sk_buffEPNS_8nlmsghdrEPNS_15netlink_ext_ackEEPFiS3_PNS_16netlink_callbackEEj(
    module*, int, int, rtnl_doit_func, rtnl_dumpit_func, unsigned);
extern "C" int __wrap__ZN5orvek20rtnl_register_moduleEPNS_6moduleEiiPFiPNS_7sk_buffEPNS_8nlmsghdrEPNS_15netlink_ext_ackEEPFiS3_PNS_16netlink_callbackEEj(
    module* owner, int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned flags)
{
    if (!recording)
        return __real__ZN5orvek20rtnl_register_moduleEPNS_6moduleEiiPFiPNS_7sk_buffEPNS_8nlmsghdrEPNS_15netlink_ext_ackEEPFiS3_PNS_16netlink_callbackEEj(
            owner, protocol, msgtype, doit, dumpit, flags);
    EXPECT_EQ(protocol, AF_INET6);
    EXPECT_NE(doit, nullptr);
    EXPECT_EQ(dumpit, nullptr) << "the dump of RTM_GETROUTE is the FIB6 layer's";
    // Only the RTM_GETROUTE handler is expected to run without the RTNL lock; the others register
    // with no flags.
    EXPECT_EQ(flags, msgtype == RTM_GETROUTE ? RTNL_HANDLER_UNLOCKED : 0u) << msgtype;
    // The message type is part of the name, so each of the registrations can be made to fail by
    // itself.
    return step("rtnl_register " + std::to_string(msgtype));
}

extern "C" void __real__ZN5orvek19rtnl_unregister_allEi(int);
extern "C" void __wrap__ZN5orvek19rtnl_unregister_allEi(int protocol)
{
    if (!recording)
        return __real__ZN5orvek19rtnl_unregister_allEi(protocol);
    trace.push_back("rtnl_unregister_all " + std::to_string(protocol));
}

extern "C" int __real__ZN5orvek27register_netdevice_notifierEPNS_14notifier_blockE(notifier_block*);
extern "C" int __wrap__ZN5orvek27register_netdevice_notifierEPNS_14notifier_blockE(notifier_block* nb)
{
    if (!recording)
        return __real__ZN5orvek27register_netdevice_notifierEPNS_14notifier_blockE(nb);
    return step("register_netdevice_notifier");
}

extern "C" int __real__ZN5orvek29unregister_netdevice_notifierEPNS_14notifier_blockE(notifier_block*);
extern "C" int __wrap__ZN5orvek29unregister_netdevice_notifierEPNS_14notifier_blockE(notifier_block* nb)
{
    if (!recording)
        return __real__ZN5orvek29unregister_netdevice_notifierEPNS_14notifier_blockE(nb);
    trace.push_back("unregister_netdevice_notifier");
    // The real function returns a status, so the wrap reports success.
    return 0;
}

extern "C" int __real__ZN5orvek19bpf_iter_reg_targetEPKNS_12bpf_iter_regE(const bpf_iter_reg*);
extern "C" int __wrap__ZN5orvek19bpf_iter_reg_targetEPKNS_12bpf_iter_regE(const bpf_iter_reg* reg)
{
    if (!recording)
        return __real__ZN5orvek19bpf_iter_reg_targetEPKNS_12bpf_iter_regE(reg);
    EXPECT_STREQ(reg->target, "ipv6_route");
    // The iterator has to ask for private state for its walk; a size of zero would mean none is
    // set aside.
    EXPECT_NE(reg->seq_info->seq_priv_size, 0u);
    return step("bpf_iter_reg_target");
}

extern "C" void __real__ZN5orvek21bpf_iter_unreg_targetEPKNS_12bpf_iter_regE(const bpf_iter_reg*);
extern "C" void __wrap__ZN5orvek21bpf_iter_unreg_targetEPKNS_12bpf_iter_regE(const bpf_iter_reg* reg)
{
    if (!recording)
        return __real__ZN5orvek21bpf_iter_unreg_targetEPKNS_12bpf_iter_regE(reg);
    trace.push_back("bpf_iter_unreg_target");
}

namespace {

// The start-up's steps in order, and the undo each leaves to the steps that fail after it.
const char* const steps[] = {
    "kmem_cache_create",
    "register P1",
    "register P2",
    "_ZN5orvek9fib6_initEv",
    "_ZN5orvek10xfrm6_initEv",
    "_ZN5orvek15fib6_rules_initEv",
    "register P3",
    "rtnl_register 24",
    "rtnl_register 25",
    "rtnl_register 26",
    "register_netdevice_notifier",
    "bpf_iter_reg_target",
};
// Indexed like steps. The two null entries have nothing of their own to undo: once the third
// handler is registered, the entry at index 9 stands for all three.
const char* const undo[] = {
    "kmem_cache_destroy",
    "unregister P1",
    "unregister P2",
    "_ZN5orvek15fib6_gc_cleanupEv",
    "_ZN5orvek10xfrm6_finiEv",
    "_ZN5orvek18fib6_rules_cleanupEv",
    "unregister P3",
    nullptr,  // the route message handlers go together, with the family's every handler
    nullptr,
    "rtnl_unregister_all 10",
    "unregister_netdevice_notifier",
    "bpf_iter_unreg_target",
};
// Taken from steps alone, while undo is read with the same indices, so a new step needs an entry
// in both tables, null if it has no undo.
constexpr size_t N = sizeof(steps) / sizeof(steps[0]);

class Rt6StartTest : public ::testing::Test {
protected:
    dst_ops saved_blackhole{};
    void SetUp() override
    {
        // A start-up writes to these global operations, so they are kept to be put back at the
        // end.
        saved_blackhole = ip6_dst_blackhole_ops;
        boot_cache = init_net.ipv6.ip6_dst_ops->cache;
        ASSERT_NE(boot_cache, nullptr);
        pernet_seen.clear();
        trace.clear();
        // Set last, once the boot's cache is known and the lists are empty. From here on no step
        // reaches the real functions.
        recording = true;
    }
    void TearDown() override
    {
        // A whole start-up again, so the boot's cache is the one new namespaces take.
        trace.clear();
        failing.clear();
        // Still recorded, so the steps are only answered and the start-up's own assignments take
        // effect. Clearing the flag before this call would run the real registrations a second
        // time.
        EXPECT_EQ(ip6_route_init(), 0);
        recording = false;
        ip6_dst_blackhole_ops = saved_blackhole;
    }
};

TEST_F(Rt6StartTest, EachFailingStepUndoesTheEarlierOnesInReverse)
{
    // For k = 2 the trace is: create the cache, register P1, register P2 (which fails), unregister
    // P1, destroy the cache. The failing step itself is not undone.
    for (size_t k = 0; k < N; k++) {
        SCOPED_TRACE(steps[k]);
        trace.clear();
        failing = steps[k];
        EXPECT_EQ(ip6_route_init(), k == 0 ? -ENOMEM : -EIO);
        std::vector<std::string> want(steps, steps + k + 1);
        // A failing handler registration unregisters every handler of the family first.
        if (k >= 7 && k <= 9)
            want.push_back("rtnl_unregister_all 10");
        // The test compares before it decrements, so the body sees k - 1 down to 0 and is skipped
        // for k = 0, without an unsigned index passing below zero.
        for (size_t i = k; i-- > 0;)
            if (undo[i])
                want.push_back(undo[i]);
        EXPECT_EQ(trace, want);
        // When the first step fails there was no cache to let go of, so this check starts with the
        // second.
        if (k > 0) {
            EXPECT_EQ(ip6_dst_blackhole_ops.cache, nullptr) << "a failed start-up leaves no cache behind";
        }
    }
}

TEST_F(Rt6StartTest, AWholeStartUpEndsWithTheUncachedListsAndCleansUpInItsOrder)
{
    failing.clear();
    ASSERT_EQ(ip6_route_init(), 0);
    std::vector<std::string> want(steps, steps + N);
    // Comes after the last step that can fail, so no failure has to undo it and it has no place in
    // the steps table.
    want.push_back("_ZN5orvek22rt6_uncached_list_initEv");
    EXPECT_EQ(trace, want);
    EXPECT_EQ(ip6_dst_blackhole_ops.cache, boot_cache);
    EXPECT_EQ(ip6_dst_blackhole_ops.counter, 0);

    // Emptied so that the comparison below sees the clean-up's calls alone.
    trace.clear();
    ip6_route_cleanup();
    // Not the undo table read backwards: P1 goes before P2 here, and rtnl_unregister_all is not
    // among the calls. A change to either order has to be made in its own list.
    EXPECT_EQ(trace, (std::vector<std::string>{"bpf_iter_unreg_target", "unregister_netdevice_notifier",
                                               "unregister P3", "_ZN5orvek18fib6_rules_cleanupEv",
                                               "_ZN5orvek10xfrm6_finiEv", "_ZN5orvek15fib6_gc_cleanupEv",
                                               "unregister P1", "unregister P2", "kmem_cache_destroy"}));
}

}  // namespace
