// The netfilter hook core as packet paths and registrants rely on it: run
// order by priority, the registration refusals, inet expansion, removal
// during a walk, verdicts and their errors, queueing and re-injection,
// loggers with their sysctls and /proc listing, the log-line buffer, and
// socket-option ranges.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/inet_hashtables.h>
#include <orvek/mount.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_log.h>
#include <orvek/netfilter_queue.h>
#include <orvek/kthread.h>
#include <orvek/nsproxy.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

#include "../testnic/test_nic.h"
#include "fs/procfs_read.h"
#include "nf_support.h"
#include "proc/internal.h"
#include "support/run_in_task.h"

namespace {

using namespace orvek;
using nftest::proc_read;
using nftest::proc_write;

// What the hooks of a test saw, in call order.
std::vector<std::string>& trace()
{
    static std::vector<std::string> t;
    return t;
}

// A hook that records its name (its private pointer) and answers the
// verdict stored after the name.
struct hook_rec {
    const char* name;
    unsigned int verdict;
};
unsigned int rec_hook(void* priv, sk_buff*, const nf_hook_state*)
{
    auto* r = static_cast<hook_rec*>(priv);
    trace().push_back(r->name);
    return r->verdict;
}

nf_hook_ops make_ops(hook_rec* r, u8 pf, unsigned hooknum, int prio, nf_hook_ops_type type = NF_HOOK_OP_UNDEFINED,
                     net_device* dev = nullptr)
{
    return nf_hook_ops{.hook = rec_hook, .dev = dev, .priv = r, .pf = pf, .hook_ops_type = type,
                       .hooknum = hooknum, .priority = prio};
}

sk_buff* test_skb()
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    u8* p = static_cast<u8*>(skb_put(skb, 40));
    std::memset(p, 0, 40);
    p[0] = 0x45;
    skb_reset_network_header(skb);
    return skb;
}

int okfn_calls;
int count_okfn(struct net*, sock*, sk_buff* skb)
{
    okfn_calls++;
    kfree_skb(skb);
    return 0;
}

// Runs the IPv4 pre-routing hooks of the initial namespace on a packet.
int run_prerouting(sk_buff* skb)
{
    int ret = 1;
    rcu_read_lock();
    const nf_hook_entries* e = nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING);
    if (e) {
        nf_hook_state st;
        nf_hook_state_init(&st, NF_INET_PRE_ROUTING, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net,
                           count_okfn);
        ret = nf_hook_slow(skb, &st, e, 0);
    }
    rcu_read_unlock();
    if (ret == 1)
        kfree_skb(skb);
    return ret;
}

class NfHookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace().clear();
        okfn_calls = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING), nullptr)
            << "every test removes its hooks";
    }
};

TEST_F(NfHookTest, HooksRunByPriorityAndTheLaterOfEqualPrioritiesFirst)
{
    hook_rec a{"a", NF_ACCEPT}, b{"b", NF_ACCEPT}, c{"c", NF_ACCEPT}, d{"d", NF_ACCEPT};
    nf_hook_ops ops[] = {make_ops(&a, NFPROTO_IPV4, 0, 10), make_ops(&b, NFPROTO_IPV4, 0, 10),
                         make_ops(&c, NFPROTO_IPV4, 0, -5), make_ops(&d, NFPROTO_IPV4, 0, 100)};
    ASSERT_EQ(nf_register_net_hooks(&init_net, ops, 4), 0);
    EXPECT_EQ(run_prerouting(test_skb()), 1);
    EXPECT_EQ(trace(), (std::vector<std::string>{"c", "b", "a", "d"}));
    nf_unregister_net_hooks(&init_net, ops, 4);
    EXPECT_EQ(nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV4, 0), nullptr)
        << "removing the last hook leaves the point empty";
}

TEST_F(NfHookTest, ABpfHookNeedsAPriorityOfItsOwn)
{
    hook_rec a{"a", NF_ACCEPT}, b{"b", NF_ACCEPT}, c{"c", NF_ACCEPT};
    nf_hook_ops plain = make_ops(&a, NFPROTO_IPV4, 0, 7);
    nf_hook_ops bpf = make_ops(&b, NFPROTO_IPV4, 0, 7, NF_HOOK_OP_BPF);
    nf_hook_ops shared = make_ops(&c, NFPROTO_IPV4, 0, 7);
    ASSERT_EQ(nf_register_net_hook(&init_net, &plain), 0);
    EXPECT_EQ(nf_register_net_hook(&init_net, &bpf), -EBUSY);
    EXPECT_EQ(nf_register_net_hook(&init_net, &shared), 0) << "other kinds may share priorities";
    nf_unregister_net_hook(&init_net, &shared);
    nf_unregister_net_hook(&init_net, &plain);
}

TEST_F(NfHookTest, APointHoldsAtMost1024Entries)
{
    std::vector<hook_rec> recs(1025, hook_rec{"x", NF_ACCEPT});
    std::vector<nf_hook_ops> ops;
    for (int i = 0; i < 1025; i++)
        ops.push_back(make_ops(&recs[size_t(i)], NFPROTO_IPV4, 0, i));
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(nf_register_net_hook(&init_net, &ops[size_t(i)]), 0) << i;
    EXPECT_EQ(nf_register_net_hook(&init_net, &ops[1024]), -E2BIG);
    nf_unregister_net_hook(&init_net, &ops[0]);
    EXPECT_EQ(nf_register_net_hook(&init_net, &ops[1024]), 0) << "a removed entry makes room";
    for (int i = 1; i < 1025; i++)
        nf_unregister_net_hook(&init_net, &ops[size_t(i)]);
}

TEST_F(NfHookTest, InetHooksLandOnIPv4AndIPv6OrOnNeither)
{
    hook_rec a{"a", NF_ACCEPT};
    nf_hook_ops inet = make_ops(&a, NFPROTO_INET, NF_INET_LOCAL_IN, 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &inet), 0);
    EXPECT_NE(nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_IN), nullptr);
    EXPECT_NE(nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV6, NF_INET_LOCAL_IN), nullptr);
    nf_unregister_net_hook(&init_net, &inet);
    EXPECT_EQ(nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_IN), nullptr);
    EXPECT_EQ(nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV6, NF_INET_LOCAL_IN), nullptr);

    // With the IPv6 point full the IPv4 half is taken back.
    std::vector<hook_rec> recs(1024, hook_rec{"x", NF_ACCEPT});
    std::vector<nf_hook_ops> fill;
    for (int i = 0; i < 1024; i++)
        fill.push_back(make_ops(&recs[size_t(i)], NFPROTO_IPV6, NF_INET_LOCAL_IN, i));
    ASSERT_EQ(nf_register_net_hooks(&init_net, fill.data(), 1024), 0);
    EXPECT_EQ(nf_register_net_hook(&init_net, &inet), -E2BIG);
    EXPECT_EQ(nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_IN), nullptr);
    nf_unregister_net_hooks(&init_net, fill.data(), 1024);
}

TEST_F(NfHookTest, BadFamiliesHooksAndDevicesAreRefused)
{
    hook_rec a{"a", NF_ACCEPT};
    net_device* dev = test_nic::alloc();
    ASSERT_NE(dev, nullptr);
    dev_net_set(dev, &init_net);
    ASSERT_EQ(register_netdev(dev), 0);
    struct net* other = copy_net_ns(CLONE_NEWNET, init_net.user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    struct {
        const char* name;
        nf_hook_ops ops;
        struct net* net;
        int result;
    } cases[] = {
        {"netdev hook 2", make_ops(&a, NFPROTO_NETDEV, 2, 0, NF_HOOK_OP_UNDEFINED, dev), &init_net, -EINVAL},
        {"netdev ingress without a device", make_ops(&a, NFPROTO_NETDEV, 0, 0), &init_net, -EINVAL},
        {"ingress on a device of another namespace", make_ops(&a, NFPROTO_NETDEV, 0, 0, NF_HOOK_OP_UNDEFINED, dev),
         other, -EINVAL},
        {"inet ingress on a device of another namespace",
         make_ops(&a, NFPROTO_INET, NF_INET_INGRESS, 0, NF_HOOK_OP_UNDEFINED, dev), other, -EINVAL},
        {"IPv4 hook 5", make_ops(&a, NFPROTO_IPV4, 5, 0), &init_net, -EINVAL},
        {"ARP hook 3", make_ops(&a, NFPROTO_ARP, 3, 0), &init_net, -EINVAL},
        {"family 4", make_ops(&a, 4, 0, 0), &init_net, -EINVAL},
    };
    for (auto& c : cases)
        EXPECT_EQ(nf_register_net_hook(c.net, &c.ops), c.result) << c.name;

    // The device's own points take hooks and count for the device paths.
    nf_hook_ops ingress = make_ops(&a, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0, NF_HOOK_OP_UNDEFINED, dev);
    int before = atomic_read(&netdev_keys.ingress);
    ASSERT_EQ(nf_register_net_hook(&init_net, &ingress), 0);
    EXPECT_NE(dev->nf_hooks_ingress, nullptr);
    EXPECT_EQ(atomic_read(&netdev_keys.ingress), before + 1);
    nf_unregister_net_hook(&init_net, &ingress);
    EXPECT_EQ(dev->nf_hooks_ingress, nullptr);
    EXPECT_EQ(atomic_read(&netdev_keys.ingress), before);
    put_net(other);
    unregister_netdev(dev);
    free_netdev(dev);
}

TEST_F(NfHookTest, VerdictsDecideWhatThePathDoes)
{
    struct {
        const char* name;
        unsigned int verdict;
        int result;
        std::vector<std::string> ran;
    } cases[] = {
        {"accept goes on", NF_ACCEPT, 1, {"first", "second"}},
        {"a drop with an error returns it", NF_DROP_ERR(-113), -113, {"first"}},
        {"a plain drop is -EPERM", NF_DROP, -EPERM, {"first"}},
        {"stolen ends the walk", NF_STOLEN, 0, {"first"}},
        {"queue 5 with bypass and no handler goes on", NF_QUEUE_NR(5) | NF_VERDICT_FLAG_QUEUE_BYPASS, 1,
         {"first", "second"}},
        {"queue without bypass and no handler frees the packet", NF_QUEUE_NR(5), 0, {"first"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace().clear();
        hook_rec first{"first", c.verdict}, second{"second", NF_ACCEPT};
        nf_hook_ops ops[] = {make_ops(&first, NFPROTO_IPV4, 0, 1), make_ops(&second, NFPROTO_IPV4, 0, 2)};
        ASSERT_EQ(nf_register_net_hooks(&init_net, ops, 2), 0);
        sk_buff* skb = test_skb();
        int r = run_prerouting(skb);
        if (c.verdict == NF_STOLEN)
            kfree_skb(skb);  // the test's hook keeps nothing
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(trace(), c.ran);
        nf_unregister_net_hooks(&init_net, ops, 2);
    }
}

TEST_F(NfHookTest, TheListWalkKeepsTheAcceptedPacketsInOrder)
{
    struct mark_drop {
        static unsigned int hook(void*, sk_buff* skb, const nf_hook_state*)
        {
            return skb->mark == 2 ? NF_DROP : NF_ACCEPT;
        }
    };
    nf_hook_ops ops{.hook = mark_drop::hook, .dev = nullptr, .priv = nullptr, .pf = NFPROTO_IPV4,
                    .hook_ops_type = NF_HOOK_OP_UNDEFINED, .hooknum = 0, .priority = 0};
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    list_head head;
    INIT_LIST_HEAD(&head);
    for (u32 i = 1; i <= 3; i++) {
        sk_buff* skb = test_skb();
        skb->mark = i;
        list_add_tail(&skb->list, &head);
    }
    rcu_read_lock();
    nf_hook_state st;
    nf_hook_state_init(&st, 0, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net, count_okfn);
    nf_hook_slow_list(&head, &st, nf_hook_entries_head_rcu(&init_net, NFPROTO_IPV4, 0));
    rcu_read_unlock();
    std::vector<u32> marks;
    while (!list_empty(&head)) {
        sk_buff* skb = owner_of<&sk_buff::list>(head.next);
        list_del(&skb->list);
        marks.push_back(skb->mark);
        kfree_skb(skb);
    }
    EXPECT_EQ(marks, (std::vector<u32>{1, 3}));
    nf_unregister_net_hook(&init_net, &ops);
}

// The hooks of a device point, with the state they were called with.
const nf_hook_state* last_state;
unsigned int state_hook(void* priv, sk_buff*, const nf_hook_state* st)
{
    last_state = st;
    trace().push_back(std::string(static_cast<const char*>(priv)) + " pf " + std::to_string(st->pf) + " hook " +
                      std::to_string(st->hook) + (st->in ? " in" : "") + (st->out ? " out" : ""));
    return NF_DROP;
}

TEST_F(NfHookTest, DevicePointsSeeFramesOnTheirWayInAndOut)
{
    net_device* dev = test_nic::alloc();
    ASSERT_NE(dev, nullptr);
    dev_net_set(dev, &init_net);
    ASSERT_EQ(register_netdev(dev), 0);
    char in_name[] = "ingress", out_name[] = "egress";
    nf_hook_ops iops{.hook = state_hook, .dev = dev, .priv = in_name, .pf = NFPROTO_NETDEV,
                     .hook_ops_type = NF_HOOK_OP_UNDEFINED, .hooknum = NF_NETDEV_INGRESS, .priority = 0};
    nf_hook_ops eops{.hook = state_hook, .dev = dev, .priv = out_name, .pf = NFPROTO_NETDEV,
                     .hook_ops_type = NF_HOOK_OP_UNDEFINED, .hooknum = NF_NETDEV_EGRESS, .priority = 0};
    ASSERT_EQ(nf_register_net_hook(&init_net, &iops), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &eops), 0);

    sk_buff* skb = test_skb();
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x88b5);
    EXPECT_EQ(netif_receive_skb(skb), NET_RX_DROP);
    skb = test_skb();
    skb->dev = dev;
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_DROP);
    EXPECT_EQ(trace(), (std::vector<std::string>{"ingress pf 5 hook 0 in", "egress pf 5 hook 1 out"}));

    nf_unregister_net_hook(&init_net, &iops);
    nf_unregister_net_hook(&init_net, &eops);
    unregister_netdev(dev);
    free_netdev(dev);
}

// A walker that removes a later hook while it is on the array: it sees
// that hook's entry accept in place, and the array it walks stays alive.
nf_hook_ops* victim;
unsigned int remover_hook(void*, sk_buff*, const nf_hook_state*)
{
    trace().push_back("remover");
    nf_unregister_net_hook(&init_net, victim);
    return NF_ACCEPT;
}

TEST_F(NfHookTest, RemovalDuringAWalkGivesTheOldHookOrAccept)
{
    hook_rec v{"victim", NF_DROP}, last{"last", NF_ACCEPT};
    nf_hook_ops remover{.hook = remover_hook, .dev = nullptr, .priv = nullptr, .pf = NFPROTO_IPV4,
                        .hook_ops_type = NF_HOOK_OP_UNDEFINED, .hooknum = 0, .priority = 0};
    nf_hook_ops vops = make_ops(&v, NFPROTO_IPV4, 0, 1);
    nf_hook_ops lops = make_ops(&last, NFPROTO_IPV4, 0, 2);
    victim = &vops;
    ASSERT_EQ(nf_register_net_hook(&init_net, &remover), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &vops), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &lops), 0);
    int result = -100;
    task_struct* walker = test_support::spawn_kthread([&] { result = run_prerouting(test_skb()); }, "nfwalk", true);
    ASSERT_NE(walker, nullptr);
    for (int i = 0; i < 100 && result == -100; i++)
        schedule_timeout_uninterruptible(1);
    kthread_stop(walker);
    EXPECT_EQ(result, 1) << "the removed dropping hook accepts";
    EXPECT_EQ(trace(), (std::vector<std::string>{"remover", "last"}));
    nf_unregister_net_hook(&init_net, &remover);
    nf_unregister_net_hook(&init_net, &lops);
}

// ---- Queueing ----

nf_queue_entry* held;
int queue_result;
int hold_outfn(nf_queue_entry* entry, unsigned int queuenum)
{
    trace().push_back("queued " + std::to_string(queuenum));
    if (queue_result == 0)
        held = entry;
    return queue_result;
}
int drops;
void count_drop(struct net*) { drops++; }
const nf_queue_handler test_handler = {.outfn = hold_outfn, .nf_hook_drop = count_drop};

TEST_F(NfHookTest, AQueuedPacketResumesAfterItsHookWhenReinjected)
{
    hook_rec q{"q", NF_QUEUE_NR(5) | NF_VERDICT_FLAG_QUEUE_BYPASS}, last{"last", NF_ACCEPT};
    nf_hook_ops ops[] = {make_ops(&q, NFPROTO_IPV4, 0, 1), make_ops(&last, NFPROTO_IPV4, 0, 2)};
    ASSERT_EQ(nf_register_net_hooks(&init_net, ops, 2), 0);
    nf_register_queue_handler(&test_handler);

    // Nobody listening on the queue: the bypass flag lets it go on.
    queue_result = -ESRCH;
    EXPECT_EQ(run_prerouting(test_skb()), 1);
    EXPECT_EQ(trace(), (std::vector<std::string>{"q", "queued 5", "last"}));

    trace().clear();
    queue_result = 0;
    held = nullptr;
    EXPECT_EQ(run_prerouting(test_skb()), 0) << "a queued packet is the handler's";
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->hook_index, 0u);
    nf_reinject(held, NF_ACCEPT);
    EXPECT_EQ(trace(), (std::vector<std::string>{"q", "queued 5", "last"}));
    EXPECT_EQ(okfn_calls, 1) << "the walk's end calls the continuation";

    // A packet whose hook went away while it was queued is freed.
    trace().clear();
    held = nullptr;
    EXPECT_EQ(run_prerouting(test_skb()), 0);
    ASSERT_NE(held, nullptr);
    held->hook_index = 7;
    nf_reinject(held, NF_ACCEPT);
    EXPECT_EQ(okfn_calls, 1);

    drops = 0;
    nf_unregister_net_hooks(&init_net, ops, 2);
    EXPECT_GE(drops, 1) << "the handler hears that hooks went";
    nf_unregister_queue_handler();
}

// A socket early demultiplexing attached without a reference is held while
// the packet waits, and the buffer's destructor becomes the one the buffer
// helpers know to drop that reference with.
TEST_F(NfHookTest, AQueuedPacketHoldsItsDemultiplexedSocket)
{
    hook_rec q{"q", NF_QUEUE_NR(1)};
    nf_hook_ops ops = make_ops(&q, NFPROTO_IPV4, 0, 1);
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    nf_register_queue_handler(&test_handler);
    auto* sk = static_cast<struct sock*>(kzalloc(sizeof(struct sock), GFP_KERNEL));
    ASSERT_NE(sk, nullptr);
    sk->sk_state = TCP_ESTABLISHED;
    refcount_set(&sk->sk_refcnt, 1);
    sock_set_flag(sk, SOCK_RCU_FREE);
    sk_buff* skb = test_skb();
    skb->sk = sk;
    skb->destructor = sock_pfree;
    queue_result = 0;
    held = nullptr;
    EXPECT_EQ(run_prerouting(skb), 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->skb->destructor, sock_edemux);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);
    // The test's socket is not a real one: hand the reference back by hand.
    held->skb->destructor = nullptr;
    held->skb->sk = nullptr;
    nf_reinject(held, NF_DROP);
    nf_unregister_net_hook(&init_net, &ops);
    nf_unregister_queue_handler();
    kfree(sk);
}

// ---- Loggers ----

void null_log(struct net*, u8, unsigned int, const sk_buff*, const net_device*, const net_device*,
              const nf_loginfo*, const char* prefix)
{
    trace().push_back(std::string("log ") + prefix);
}

// The initial namespace's /proc/net/netfilter/nf_log, read through its
// sequence operations as a process's open file would be.
std::string read_nf_log()
{
    proc_dir_entry* de = pde_subdir_find(init_net.nf.proc_netfilter, "nf_log", 6);
    EXPECT_NE(de, nullptr);
    if (!de)
        return "";
    file f{};
    f.f_mode = FMODE_READ;
    seq_file sf{};
    mutex_init(&sf.lock);
    sf.op = de->seq_ops;
    sf.file = &f;
    struct net* net = &init_net;
    sf.private_ = &net;
    f.private_data = &sf;
    std::string text;
    std::string buf(4096, '\0');
    loff_t pos = 0;
    for (;;) {
        kvec v = {buf.data(), buf.size()};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &v, 1, buf.size());
        kiocb io;
        init_sync_kiocb(&io, &f);
        io.ki_pos = pos;
        ssize_t n = seq_read_iter(&io, &iter);
        if (n <= 0)
            break;
        pos = io.ki_pos;
        text.append(buf.data(), size_t(n));
    }
    kvfree(sf.buf);
    return text;
}

TEST_F(NfHookTest, LoggersRegisterPerFamilyOrForAllOfThem)
{
    nf_logger bridge_log{.name = "brlog", .type = NF_LOG_TYPE_LOG, .logfn = null_log, .me = nullptr};
    nf_logger all_log{.name = "everylog", .type = NF_LOG_TYPE_LOG, .logfn = null_log, .me = nullptr};
    ASSERT_EQ(nf_log_register(NFPROTO_BRIDGE, &bridge_log), 0);
    EXPECT_EQ(nf_log_register(NFPROTO_UNSPEC, &all_log), -EBUSY);
    EXPECT_EQ(nf_logger_find_get(NFPROTO_IPV4, NF_LOG_TYPE_LOG), -ENOENT) << "the refused one registered nothing";
    EXPECT_EQ(nf_log_register(11, &all_log), -EINVAL);
    nf_log_unregister(&bridge_log);
    ASSERT_EQ(nf_log_register(NFPROTO_UNSPEC, &all_log), 0);
    EXPECT_EQ(nf_logger_find_get(NFPROTO_INET, NF_LOG_TYPE_LOG), 0);
    nf_logger_put(NFPROTO_INET, NF_LOG_TYPE_LOG);
    EXPECT_EQ(nf_log_set(&init_net, NFPROTO_UNSPEC, &all_log), -EOPNOTSUPP);
    nf_log_unregister(&all_log);
}

TEST_F(NfHookTest, TheLoggerSysctlsBindByNamePrefixAndTheListingShowsThem)
{
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    std::string expect;
    for (int i = 0; i < 11; i++)
        expect += (i < 10 ? " " : "") + std::to_string(i) + " NONE ()\n";
    EXPECT_EQ(read_nf_log(), expect);

    nf_logger a{.name = "ipv4log", .type = NF_LOG_TYPE_LOG, .logfn = null_log, .me = nullptr};
    nf_logger b{.name = "ulog", .type = NF_LOG_TYPE_ULOG, .logfn = null_log, .me = nullptr};
    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &a), 0);
    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &b), 0);
    EXPECT_EQ(proc_write(m, "sys/net/netfilter/nf_log/2", "IPv4LOG-and-more"), 16) << "prefix, any case";
    EXPECT_EQ(proc_read(m, "sys/net/netfilter/nf_log/2"), "ipv4log\n");
    EXPECT_EQ(proc_write(m, "sys/net/netfilter/nf_log/2", "none"), -ENOENT) << "only NONE unbinds";
    std::string listing = read_nf_log();
    EXPECT_NE(listing.find(" 2 ipv4log (ipv4log,ulog)\n"), std::string::npos) << listing;

    nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "drop %d", 7);
    EXPECT_EQ(trace(), std::vector<std::string>{"log drop 7"});

    EXPECT_EQ(proc_write(m, "sys/net/netfilter/nf_log/2", "NONE"), 4);
    EXPECT_EQ(proc_read(m, "sys/net/netfilter/nf_log/2"), "NONE\n");
    EXPECT_EQ(proc_read(m, "sys/net/netfilter/nf_log_all_netns"), "0\n");
    nf_log_unregister(&a);
    nf_log_unregister(&b);
    kern_unmount(m);
}

TEST_F(NfHookTest, ALogLineIsCutAt1019Characters)
{
    nf_log_buf* b = nf_log_buf_open();
    std::string chunk(1000, 'x');
    EXPECT_EQ(nf_log_buf_add(b, "%s", chunk.c_str()), 0);
    EXPECT_EQ(nf_log_buf_add(b, "%s", std::string(18, 'y').c_str()), 0) << "1018 characters fit";
    EXPECT_EQ(nf_log_buf_add(b, "%s", "z"), -1) << "the 1019th does not";
    EXPECT_EQ(b->count, NF_LOG_S_SIZE);
    EXPECT_EQ(nf_log_buf_add(b, "%s", "w"), -1);
    nf_log_buf_close(b);
}

// ---- Socket options ----

TEST_F(NfHookTest, SocketOptionRangesOfAFamilyMayNotOverlap)
{
    auto make = [](int smin, int smax) {
        nf_sockopt_ops o{};
        o.pf = NFPROTO_IPV4;
        o.set_optmin = smin;
        o.set_optmax = smax;
        o.get_optmin = smin;
        o.get_optmax = smax;
        return o;
    };
    nf_sockopt_ops a = make(64, 68), b = make(67, 70), c = make(68, 70);
    ASSERT_EQ(nf_register_sockopt(&a), 0);
    EXPECT_EQ(nf_register_sockopt(&b), -EBUSY);
    EXPECT_EQ(nf_register_sockopt(&c), 0);
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 90, KERNEL_SOCKPTR(nullptr), 0), -ENOPROTOOPT);
    nf_unregister_sockopt(&c);
    nf_unregister_sockopt(&a);
}

}  // namespace
