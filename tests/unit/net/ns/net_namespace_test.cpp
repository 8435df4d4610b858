// Network namespaces: per-namespace records registered while namespaces
// exist and while they are made, their order, the growth of the generic
// table, batched teardown on the "netns" workqueue, the user-namespace limit,
// and joining a namespace through its file.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/task.h>
#include <orvek/user_namespace.h>
#include <orvek/utsname.h>
#include <orvek/workqueue.h>

#include "lib/fault_inject.h"
#include "net_namespace_internal.h"

namespace {

using namespace orvek;

constexpr unsigned long NR_close = 6, NR_setns = 350;

// What the test records' hooks saw, in order: "<hook> <record> <namespaces>".
std::vector<std::string> calls;
// The test's names of the namespaces; one being made is `pending`.
std::map<const struct net*, std::string> names;
std::string pending = "?";

std::string name_of(const struct net* n)
{
    auto it = names.find(n);
    return it == names.end() ? pending : it->second;
}

// The namespaces of a batch, sorted (the batch's own order is not promised).
std::string batch_names(list_head* l)
{
    std::set<std::string> s;
    for (struct net& n : list_entries<&net::exit_list>(l))
        s.insert(name_of(&n));
    std::string out;
    for (const std::string& x : s)
        out += (out.empty() ? "" : ",") + x;
    return out;
}

constexpr unsigned BLOCK_SIZE = 64;

// A record whose hooks log under its name; its init fails with -EIO in the
// namespace named fail_on and writes a mark into its block elsewhere.
template <int K> struct rec {
    static inline std::string name;
    static inline std::string fail_on;
    static inline unsigned id;
    static inline pernet_operations ops;

    static void log(const char* hook, const std::string& what)
    {
        calls.push_back(std::string(hook) + " " + name + " " + what);
    }
    static int init(struct net* n)
    {
        log("init", name_of(n));
        if (name_of(n) == fail_on)
            return -EIO;
        if (ops.id && ops.size)
            *static_cast<u32*>(net_generic(n, id)) = 0xc0de0000u + K;
        return 0;
    }
    static void pre_exit(struct net* n) { log("pre_exit", name_of(n)); }
    static void exit(struct net* n) { log("exit", name_of(n)); }
    static void exit_batch(list_head* l) { log("exit_batch", batch_names(l)); }
    static void exit_batch_rtnl(list_head* l, list_head* kill)
    {
        log(rtnl_is_locked() && list_empty(kill) ? "exit_batch_under_rtnl" : "exit_batch_under_rtnl-unlocked",
            batch_names(l));
    }
    static pernet_operations* make(const char* n, bool with_block, bool under_rtnl = false)
    {
        name = n;
        fail_on.clear();
        id = 0;
        ops = {};
        ops.init = init;
        ops.pre_exit = pre_exit;
        ops.exit = exit;
        ops.exit_batch = exit_batch;
        if (under_rtnl)
            ops.exit_batch_under_rtnl = exit_batch_rtnl;
        if (with_block) {
            ops.id = &id;
            ops.size = BLOCK_SIZE;
        }
        return &ops;
    }
};

struct net* make_net(const std::string& n)
{
    pending = n;
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    pending = "?";
    EXPECT_FALSE(IS_ERR(net)) << n << ": " << PTR_ERR(net);
    if (IS_ERR(net))
        return nullptr;
    names[net] = n;
    return net;
}

// The last use reference: the namespace is queued for the next batch.
void drop(struct net* n) { put_net(n); }

// Lets the queued cleanup batch run to its end.
void settle() { flush_workqueue(netns_workqueue); }

size_t live_namespaces()
{
    down_read(&net_rwsem);
    size_t n = list_count_nodes(&net_namespace_list);
    up_read(&net_rwsem);
    return n;
}

using lines = std::vector<std::string>;

// ---- The cases -----------------------------------------------------------------

// A record registered when three namespaces exist fails in the third: the
// first two undo it with every teardown hook, its index is given back and it
// is not registered.
void registration_fails_in_third_namespace()
{
    struct net* a = make_net("a");
    struct net* b = make_net("b");
    ASSERT_TRUE(a && b);
    calls.clear();
    pernet_operations* r = rec<1>::make("r", true, true);
    rec<1>::fail_on = "b";
    EXPECT_EQ(register_pernet_subsys(r), -EIO);
    const unsigned failed_id = rec<1>::id;
    EXPECT_GE(failed_id, NET_GENERIC_FIRST_ID);
    EXPECT_EQ(net_generic(b, failed_id), nullptr) << "the failed init's block is not left in its table";
    EXPECT_EQ(calls, (lines{"init r init", "init r a", "init r b", "pre_exit r init", "pre_exit r a",
                            "exit_batch_under_rtnl r a,init", "exit r init", "exit r a", "exit_batch r a,init"}));

    pernet_operations* s = rec<2>::make("s", true);
    ASSERT_EQ(register_pernet_subsys(s), 0);
    EXPECT_EQ(rec<2>::id, failed_id) << "the index came back to the pool";
    calls.clear();
    struct net* c = make_net("c");
    EXPECT_EQ(calls, (lines{"init s c"})) << "the failed record is not registered";
    unregister_pernet_subsys(s);
    drop(a);
    drop(b);
    drop(c);
    settle();
}

// Subsystem records registered after a device record still run before it at
// set-up and after it at teardown; unregistering the only device record puts
// the marker back at the list head.
void subsystems_before_devices()
{
    ASSERT_EQ(register_pernet_device(rec<3>::make("dev", false)), 0);
    ASSERT_EQ(register_pernet_subsys(rec<4>::make("sub", false)), 0);
    calls.clear();
    struct net* n = make_net("n");
    EXPECT_EQ(calls, (lines{"init sub n", "init dev n"}));
    calls.clear();
    drop(n);
    settle();
    EXPECT_EQ(calls, (lines{"pre_exit dev n", "pre_exit sub n", "exit dev n", "exit_batch dev n", "exit sub n",
                            "exit_batch sub n"}));

    unregister_pernet_device(&rec<3>::ops);
    ASSERT_EQ(register_pernet_subsys(rec<5>::make("sub2", false)), 0);
    ASSERT_EQ(register_pernet_device(rec<6>::make("dev2", false)), 0);
    calls.clear();
    n = make_net("m");
    EXPECT_EQ(calls, (lines{"init sub m", "init sub2 m", "init dev2 m"}));
    drop(n);
    settle();
    unregister_pernet_device(&rec<6>::ops);
    unregister_pernet_subsys(&rec<5>::ops);
    unregister_pernet_subsys(&rec<4>::ops);
}

// Records whose ids pass the end of a live namespace's table replace it by a
// longer one that keeps every earlier entry; a later namespace gets a table
// of the raised length.
int plain_init(struct net*) { return 0; }
pernet_operations extra[24];
unsigned extra_ids[24];

void growth_keeps_entries()
{
    struct net* a = make_net("a");
    ASSERT_TRUE(a);
    ASSERT_EQ(register_pernet_subsys(rec<7>::make("first", true)), 0);
    void* block = net_generic(a, rec<7>::id);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(*static_cast<u32*>(block), 0xc0de0007u);
    const struct net_generic_table* before = a->gen;
    const unsigned old_len = before->len;

    size_t used = 0;
    std::vector<void*> blocks;
    while (used < 24 && (used == 0 || extra_ids[used - 1] < old_len)) {
        extra[used] = {};
        extra[used].init = plain_init;
        extra[used].id = &extra_ids[used];
        extra[used].size = 8;
        ASSERT_EQ(register_pernet_subsys(&extra[used]), 0);
        blocks.push_back(net_generic(a, extra_ids[used]));
        used++;
    }
    ASSERT_GE(extra_ids[used - 1], old_len) << "the ids passed the table's end";
    EXPECT_NE(a->gen, before) << "a longer table replaced the old one";
    EXPECT_GT(a->gen->len, extra_ids[used - 1]);
    EXPECT_EQ(net_generic(a, rec<7>::id), block);
    EXPECT_EQ(*static_cast<u32*>(block), 0xc0de0007u);
    for (size_t i = 0; i < used; i++) {
        EXPECT_NE(blocks[i], nullptr);
        EXPECT_EQ(net_generic(a, extra_ids[i]), blocks[i]) << i;
    }
    EXPECT_EQ(net_generic_slots, extra_ids[used - 1] + 1);

    struct net* b = make_net("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->gen->len, net_generic_slots);
    EXPECT_EQ(*static_cast<u32*>(net_generic(b, rec<7>::id)), 0xc0de0007u);

    while (used)
        unregister_pernet_subsys(&extra[--used]);
    unregister_pernet_subsys(&rec<7>::ops);
    drop(a);
    drop(b);
    settle();
}

// Two namespaces whose last references go before the work runs die in one
// batch: each batch hook runs once with both, the RTNL one under the RTNL.
void two_drops_share_one_batch()
{
    ASSERT_EQ(register_pernet_subsys(rec<8>::make("r", false, true)), 0);
    struct net* a = make_net("a");
    struct net* b = make_net("b");
    ASSERT_TRUE(a && b);
    const size_t live = live_namespaces();
    calls.clear();
    drop(a);
    drop(b);
    settle();
    std::multiset<std::string> got(calls.begin(), calls.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"pre_exit r a", "pre_exit r b", "exit_batch_under_rtnl r a,b",
                                               "exit r a", "exit r b", "exit_batch r a,b"}));
    EXPECT_EQ(live_namespaces(), live - 2);

    // One dropped after that run makes a batch of its own.
    struct net* c = make_net("c");
    calls.clear();
    drop(c);
    settle();
    EXPECT_EQ(calls, (lines{"pre_exit r c", "exit_batch_under_rtnl r c", "exit r c", "exit_batch r c"}));
    unregister_pernet_subsys(&rec<8>::ops);
}

// A record failing while a namespace is made: the records before it are
// undone in reverse order, the namespace is never listed, and its charge
// goes back.
void setup_failure_undoes_earlier_records()
{
    ASSERT_EQ(register_pernet_subsys(rec<9>::make("ok", true)), 0);
    ASSERT_EQ(register_pernet_subsys(rec<10>::make("bad", false)), 0);
    rec<10>::fail_on = "x";
    const size_t live = live_namespaces();
    int& max = init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES];
    const int saved = max;
    max = 1;
    calls.clear();
    pending = "x";
    struct net* x = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    pending = "?";
    EXPECT_EQ(PTR_ERR(x), -EIO);
    EXPECT_EQ(calls, (lines{"init ok x", "init bad x", "pre_exit ok x", "exit ok x", "exit_batch ok x"}));
    EXPECT_EQ(live_namespaces(), live);
    // The one namespace the limit allows can still be made.
    rec<10>::fail_on.clear();
    struct net* y = make_net("y");
    EXPECT_TRUE(y);
    max = saved;
    unregister_pernet_subsys(&rec<10>::ops);
    unregister_pernet_subsys(&rec<9>::ops);
    if (y)
        drop(y);
    settle();
}

// At the user namespace's limit a new namespace is refused with -ENOSPC;
// the charge comes back when a namespace is torn down. Without the flag the
// old namespace is shared.
void limit_and_sharing()
{
    const unsigned count = refcount_read(&init_net.ns.count);
    struct net* same = copy_net_ns(0, current_user_ns(), &init_net);
    EXPECT_EQ(same, &init_net);
    EXPECT_EQ(refcount_read(&init_net.ns.count), count + 1);
    put_net(same);

    int& max = init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES];
    const int saved = max;
    max = 2;
    struct net* a = make_net("a");
    struct net* b = make_net("b");
    struct net* c = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    EXPECT_EQ(PTR_ERR(c), -ENOSPC);
    drop(a);
    settle();
    c = make_net("c");
    EXPECT_TRUE(c);
    max = saved;
    drop(b);
    if (c)
        drop(c);
    settle();
}

// Each allocation of a namespace's creation failing in turn: the creation
// fails with nothing left behind (no listed namespace, the charge given
// back, so the one namespace the limit allows is still made next time),
// until every allocation passes.
void every_allocation_failure_unwinds()
{
    ASSERT_EQ(register_pernet_subsys(rec<12>::make("blk", true)), 0);
    const size_t live = live_namespaces();
    int& max = init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES];
    const int saved = max;
    max = 1;
    struct net* made = nullptr;
    int failures = 0;
    for (int pass = 0; pass < 200 && !made; pass++) {
        fault::fail_after(pass, 1);
        struct net* n = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
        fault::stop_failing();
        if (!IS_ERR(n)) {
            made = n;
            break;
        }
        failures++;
        // The uevent socket's set-up reports its own failure as -ENODEV,
        // the FIB's lookup socket its own as -EAFNOSUPPORT; MLD's sockets
        // pass on the socket layer's -ENFILE and -ENOBUFS.
        EXPECT_TRUE(PTR_ERR(n) == -ENOMEM || PTR_ERR(n) == -EEXIST || PTR_ERR(n) == -ENODEV ||
                    PTR_ERR(n) == -EAFNOSUPPORT || PTR_ERR(n) == -ENFILE || PTR_ERR(n) == -ENOBUFS)
            << pass << ": " << PTR_ERR(n);
        EXPECT_EQ(live_namespaces(), live) << pass;
    }
    max = saved;
    ASSERT_NE(made, nullptr);
    EXPECT_GT(failures, 3) << "the table, the record, the block and the proc tree each allocate";
    names[made] = "m";
    calls.clear();
    drop(made);
    settle();
    EXPECT_EQ(calls, (lines{"pre_exit blk m", "exit blk m", "exit_batch blk m"}));
    unregister_pernet_subsys(&rec<12>::ops);
}

// A descriptor of the caller's open namespace file.
long ns_fd(ns_common* ns)
{
    refcount_inc(&ns->count);
    path p{};
    EXPECT_EQ(__ns_get_path(&p, ns), 0);
    file* f = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    EXPECT_FALSE(IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}

long setns(long fd, unsigned long type) { return host_syscall(NR_setns, (unsigned long)fd, type); }

void close_ns_fd(long fd)
{
    EXPECT_EQ(host_syscall(NR_close, (unsigned long)fd), 0);
    flush_delayed_fput();
}

// A namespace is joined through its file, needs CAP_SYS_ADMIN for it, and a
// file keeps its namespace alive; unshare makes one that setns leaves again.
void setns_through_the_namespace_file()
{
    ASSERT_EQ(register_pernet_subsys(rec<11>::make("w", false)), 0);
    struct net* a = make_net("a");
    ASSERT_TRUE(a);
    long fd = ns_fd(&a->ns);
    long home = ns_fd(&init_net.ns);
    long uts = ns_fd(&init_uts_ns.ns_base);

    struct net* got = get_net_ns_by_fd(int(fd));
    EXPECT_EQ(got, a);
    if (!IS_ERR(got))
        put_net(got);
    EXPECT_EQ(PTR_ERR(get_net_ns_by_fd(999)), -EBADF);
    EXPECT_EQ(PTR_ERR(get_net_ns_by_fd(int(uts))), -EINVAL);

    EXPECT_EQ(setns(fd, CLONE_NEWUTS), -EINVAL);
    EXPECT_EQ(setns(fd, CLONE_NEWNET), 0);
    EXPECT_EQ(current->nsproxy->net_ns, a);
    got = get_net_ns_by_pid(current->pid);
    EXPECT_EQ(got, a);
    if (!IS_ERR(got))
        put_net(got);
    EXPECT_EQ(PTR_ERR(get_net_ns_by_pid(0x7ffffff)), -ESRCH);

    // Without CAP_SYS_ADMIN in the owner nothing changes.
    cred* weak = prepare_creds();
    ASSERT_NE(weak, nullptr);
    weak->cap_effective = 0;
    const cred* old = override_creds(weak);
    EXPECT_EQ(setns(home, 0), -EPERM);
    revert_creds(old);
    put_cred(weak);
    EXPECT_EQ(current->nsproxy->net_ns, a);

    EXPECT_EQ(setns(home, 0), 0);
    EXPECT_EQ(current->nsproxy->net_ns, &init_net);

    // The dropped reference was not the last: the file keeps it alive.
    calls.clear();
    drop(a);
    settle();
    EXPECT_EQ(calls, lines{});
    close_ns_fd(fd);
    settle();
    EXPECT_EQ(calls, (lines{"pre_exit w a", "exit w a", "exit_batch w a"}));

    // unshare: a new namespace of the caller's, left again through setns.
    calls.clear();
    pending = "u";
    ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
    pending = "?";
    struct net* u = current->nsproxy->net_ns;
    EXPECT_NE(u, &init_net);
    EXPECT_EQ(u->sysctl_somaxconn, 4096);
    EXPECT_EQ(u->sysctl_txrehash, 1);
    EXPECT_EQ(u->dev_base_seq, 2u);  // lo's registration moved it on
    EXPECT_GT(u->net_cookie, init_net.net_cookie);
    EXPECT_NE(u->ns.inum, init_net.ns.inum);
    names[u] = "u";
    EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
    settle();
    EXPECT_EQ(calls, (lines{"init w u", "pre_exit w u", "exit w u", "exit_batch w u"}));

    close_ns_fd(uts);
    close_ns_fd(home);
    unregister_pernet_subsys(&rec<11>::ops);
}

// The ids that live namespaces hold for a dying one are removed in its
// batch; ids for other namespaces stay.
int give_id(struct net* holder, struct net* peer)
{
    spin_lock_bh(&holder->nsid_lock);
    int id = idr_alloc(&holder->netns_ids, peer, 0, 0, GFP_ATOMIC);
    spin_unlock_bh(&holder->nsid_lock);
    EXPECT_GE(id, 0);
    return id;
}

void ids_for_a_dying_namespace_go()
{
    struct net* a = make_net("a");
    struct net* b = make_net("b");
    ASSERT_TRUE(a && b);
    const int for_a = give_id(&init_net, a);
    const int for_b = give_id(&init_net, b);
    const int b_for_a = give_id(b, a);
    give_id(a, b);
    drop(a);
    settle();
    EXPECT_EQ(idr_find(&init_net.netns_ids, unsigned(for_a)), nullptr);
    EXPECT_EQ(idr_find(&b->netns_ids, unsigned(b_for_a)), nullptr);
    EXPECT_EQ(idr_find(&init_net.netns_ids, unsigned(for_b)), b);
    drop(b);
    settle();
    EXPECT_EQ(idr_find(&init_net.netns_ids, unsigned(for_b)), nullptr);
}

struct edge_case {
    const char* name;
    void (*run)();
};

const edge_case edge_cases[] = {
    {"RegistrationFailsInTheThirdNamespace", registration_fails_in_third_namespace},
    {"SubsystemsBeforeDevices", subsystems_before_devices},
    {"GrowthKeepsEntries", growth_keeps_entries},
    {"TwoDropsShareOneBatch", two_drops_share_one_batch},
    {"SetupFailureUndoesEarlierRecords", setup_failure_undoes_earlier_records},
    {"LimitAndSharing", limit_and_sharing},
    {"SetnsThroughTheNamespaceFile", setns_through_the_namespace_file},
    {"IdsForADyingNamespaceGo", ids_for_a_dying_namespace_go},
    {"EveryAllocationFailureUnwinds", every_allocation_failure_unwinds},
};

void PrintTo(const edge_case& c, std::ostream* os) { *os << c.name; }

class NetNamespace : public ::testing::TestWithParam<edge_case> {
protected:
    void SetUp() override
    {
        calls.clear();
        names.clear();
        names[&init_net] = "init";
        pending = "?";
    }
    void TearDown() override { settle(); }
};

TEST_P(NetNamespace, EdgeCase)
{
    const size_t live = live_namespaces();
    GetParam().run();
    EXPECT_EQ(live_namespaces(), live) << "every namespace the case made is gone";
}

// The owner of a namespace's files is root of its owning user namespace,
// each id only where it maps; without a namespace, global root.
TEST(NetNamespaceOwnership, RootOfTheOwnerWhereItMaps)
{
    kuid_t uid = 7;
    kgid_t gid = 7;
    net_ns_get_ownership(nullptr, &uid, &gid);
    EXPECT_EQ(uid, GLOBAL_ROOT_UID);
    EXPECT_EQ(gid, GLOBAL_ROOT_GID);
    uid = gid = 7;
    net_ns_get_ownership(&init_net, &uid, &gid);
    EXPECT_EQ(uid, GLOBAL_ROOT_UID);
    EXPECT_EQ(gid, GLOBAL_ROOT_GID);

    // A child user namespace without id maps: neither id maps, nothing is
    // written.
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(create_user_ns(c), 0);
    struct net owned_by_child = {};
    owned_by_child.user_ns = c->user_ns;
    uid = gid = 7;
    net_ns_get_ownership(&owned_by_child, &uid, &gid);
    EXPECT_EQ(uid, 7u);
    EXPECT_EQ(gid, 7u);
    put_cred(c);
}

// The namespace file of a live namespace comes with a use reference; a
// dying one is not revived.
TEST(NetNamespaceFile, GetNetNsRefusesADyingNamespace)
{
    const unsigned count = refcount_read(&init_net.ns.count);
    EXPECT_EQ(get_net_ns(&init_net.ns), &init_net.ns);
    EXPECT_EQ(refcount_read(&init_net.ns.count), count + 1);
    netns_file_ops.put(&init_net.ns);
    EXPECT_EQ(refcount_read(&init_net.ns.count), count);

    struct net dying = {};
    EXPECT_EQ(PTR_ERR(get_net_ns(&dying.ns)), -EINVAL);
    EXPECT_EQ(refcount_read(&dying.ns.count), 0u);
}

INSTANTIATE_TEST_SUITE_P(Edges, NetNamespace, ::testing::ValuesIn(edge_cases),
                         [](const ::testing::TestParamInfo<edge_case>& i) { return std::string(i.param.name); });

}  // namespace
