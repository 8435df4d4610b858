// The routing-netlink dispatcher (kinds, permissions, family fallbacks,
// bulk deletion, dumps), the handler registry, the bind check, the
// link-kind and family registries, and namespace ids with their requests
// and events.
#include <orvek/net_namespace.h>
#include <orvek/workqueue.h>

#include "net_namespace_internal.h"
#include "rtnl_fixture.h"
#include "support/tshark.h"

namespace rtnltest {
namespace {

// Families no code of the system registers for.
constexpr int FAM_PROBE = 99;
// The split test unregisters this whole family. Sharing FAM_PROBE would throw away the handlers
// that register_probes installs just once, and later tests would find them gone.
constexpr int FAM_SPLIT = 98;

// Handlers are bare function pointers with no context argument, so what they saw has to be left in
// one file-level object. SetUp clears it before a test, and the table test clears it again for
// each row.
struct probe_state {
    int doit_calls = 0;
    int dump_calls = 0;
    u32 min_dump_alloc = 0;
    std::vector<int> dump_families;  // the family each dump-all call ran for
};
probe_state probe;

// Reports success without looking at the message, so an acknowledgement of 0 together with a
// raised count proves that the dispatcher got as far as the handler.
int probe_doit(sk_buff*, nlmsghdr*, netlink_ext_ack*)
{
    probe.doit_calls++;
    return 0;
}
// Returning 0 with nothing added to the buffer ends the dump at once, so one dump request adds
// exactly one to the count.
int probe_dump(sk_buff*, netlink_callback* cb)
{
    probe.dump_calls++;
    probe.min_dump_alloc = cb->min_dump_alloc;
    return 0;
}
// The family is a template argument because the callback is not told which registration it serves.
// Each instantiation is a separate function that records its own number, and the push order shows
// the order in which families were asked.
template <int F>
int family_dump(sk_buff*, netlink_callback*)
{
    probe.dump_families.push_back(F);
    return 0;
}

// The handlers stay registered after a test ends, hence the static flag. It is set before the
// assertions, so a failed registration is not tried again by the next test. An ASSERT here leaves
// this function only, not the test that called it.
void register_probes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ASSERT_EQ(rtnl_register_module(nullptr, FAM_PROBE, RTM_NEWNEIGH, probe_doit, nullptr, 0), 0);
    // The same handler serves the new and the get type, so when the unprivileged rows differ, the
    // cause is the kind of message and not the handler.
    ASSERT_EQ(rtnl_register_module(nullptr, FAM_PROBE, RTM_GETNEIGH, probe_doit, nullptr, 0), 0);
    // This delete handler accepts bulk requests. The RTM_DELLINK one below has the same family and
    // function but no such flag, which isolates the flag as the reason for the bulk refusal.
    ASSERT_EQ(rtnl_register_module(nullptr, FAM_PROBE, RTM_DELNEIGH, probe_doit, nullptr, RTNL_HANDLER_BULK_DEL), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, FAM_PROBE, RTM_DELLINK, probe_doit, nullptr, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, FAM_PROBE, RTM_GETLINK, nullptr, probe_dump, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, 40, RTM_GETADDR, nullptr, family_dump<40>, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, 41, RTM_GETADDR, nullptr, family_dump<41>, 0), 0);
    // The packet family is never asked by the all-families dump.
    ASSERT_EQ(rtnl_register_module(nullptr, AF_PACKET, RTM_GETADDR, nullptr, family_dump<AF_PACKET>, 0), 0);
}

class Dispatch : public RtnlTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before anything is registered, and the counters are cleared
        // last so that the test body starts from zero.
        RtnlTest::SetUp();
        register_probes();
        probe = {};
    }
};

// One request and its expected outcome. NLM_F_REQUEST is added to the flags when the message is
// built, and an empty msg means that no explanatory text may come back.
struct dispatch_case {
    const char* what;
    u16 type;
    u16 flags;
    int family;  // -1: no payload at all
    bool privileged;
    int error;
    const char* msg;
    int doit_calls;
};

TEST_F(Dispatch, KindsPermissionsFallbacksAndBulk)
{
    // The first row has no privilege and still expects -EOPNOTSUPP, which pins the table check
    // ahead of the permission check. Families 200 and 77 expect -EINVAL, the answer of family 0's
    // get-link handler to a request that names no device. -EOPNOTSUPP there would mean that the
    // fallback did not happen.
    const dispatch_case cases[] = {
        {"type past the table, before any permission check", 124, NLM_F_ACK, 0, false, -EOPNOTSUPP, "", 0},
        {"header only", RTM_NEWLINK, NLM_F_ACK, -1, false, 0, "", 0},
        {"new without CAP_NET_ADMIN", RTM_NEWNEIGH, NLM_F_ACK, FAM_PROBE, false, -EPERM, "", 0},
        {"get without CAP_NET_ADMIN still runs", RTM_GETNEIGH, NLM_F_ACK, FAM_PROBE, false, 0, "", 1},
        {"new with CAP_NET_ADMIN", RTM_NEWNEIGH, NLM_F_ACK, FAM_PROBE, true, 0, "", 1},
        {"family past 129 served by family 0", RTM_GETLINK, NLM_F_ACK, 200, true, -EINVAL, "", 0},
        {"unknown family served by family 0", RTM_GETLINK, NLM_F_ACK, 77, true, -EINVAL, "", 0},
        {"bulk delete on a bulk handler", RTM_DELNEIGH, NLM_F_ACK | NLM_F_BULK, FAM_PROBE, true, 0, "", 1},
        {"bulk delete elsewhere", RTM_DELLINK, NLM_F_ACK | NLM_F_BULK, FAM_PROBE, true, -EOPNOTSUPP,
         "Bulk delete is not supported", 0},
        {"no handler in the family or in family 0", RTM_NEWMDB, NLM_F_ACK, FAM_PROBE, true, -EOPNOTSUPP, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        probe = {};
        // An optional lets the changed identity exist for some rows only and still last to the end
        // of the row, so that the socket is both opened and used under it. It is undone before the
        // next row starts.
        std::optional<test_support::as_caller> nobody;
        if (!c.privileged)
            nobody.emplace(make_kuid(&init_user_ns, 65534), make_kgid(&init_user_ns, 65534), 0);
        int fd = route_socket();
        msg_builder m(c.type, u16(NLM_F_REQUEST | c.flags), 7);
        // With no payload there is not even a family byte to dispatch on. That row expects a plain
        // acknowledgement of 0 and no handler call.
        if (c.family >= 0) {
            // A generic header (family byte) padded to a link header.
            ifinfomsg ifm{};
            ifm.ifi_family = u8(c.family);
            m.raw(&ifm, sizeof(ifm));
        }
        // Each row sets NLM_F_ACK, so a success is answered as well as a refusal and there is an
        // acknowledgement to compare.
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
        // The count separates a refusal made before dispatch from a result produced by the
        // handler. The header-only row, for instance, has error 0 but also 0 calls.
        EXPECT_EQ(probe.doit_calls, c.doit_calls);
    }
}

TEST_F(Dispatch, DumpsFallBackAndGetLinkDumpsGetTheirMinimumBuffer)
{
    int fd = route_socket();
    // The bridge family has no address dump: family 0's all-families dump
    // answers, asking every family with one except the packet family.
    msg_builder all = gen_req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 7);  // the bridge family
    auto r = request(fd, all);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().h.nlmsg_type, NLMSG_DONE);
    // The exact list fixes both order and membership: family 40 is asked before 41, and a call for
    // the packet family would have added a third entry.
    EXPECT_EQ(probe.dump_families, (std::vector<int>{40, 41}));

    // A get-link dump without a filter mask gets the default minimum.
    msg_builder plain = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
    // The netlink header takes 16 bytes, so the link header starts at offset 16. Changing its
    // family sends the dump to probe_dump, which records the buffer size it was offered.
    reinterpret_cast<ifinfomsg*>(plain.b.data() + 16)->ifi_family = FAM_PROBE;
    request(fd, plain);
    // The probe is not cleared within this test, so the count runs on: 1 after this dump and 2
    // after the masked one.
    EXPECT_EQ(probe.dump_calls, 1);
    EXPECT_EQ(probe.min_dump_alloc, 3840u);

    // With a mask: room for the largest device's message under it.
    net_device* a = add_nic();
    net_device* b = add_nic();
    rtnl_lock();
    // The device takes the name's ownership.
    ASSERT_EQ(netdev_name_node_alt_create(b, kstrdup("a-long-alternative-name-for-the-second-nic", GFP_KERNEL)), 0);
    size_t want = std::max(if_nlmsg_size(a, RTEXT_FILTER_VF), if_nlmsg_size(b, RTEXT_FILTER_VF));
    // The dump's minimum covers the whole namespace, so devices other than the two added here must
    // be counted too. The sizes are read under the RTNL lock, with the same mask that the request
    // will carry.
    for_each_netdev(&init_net, d) want = std::max(want, if_nlmsg_size(d, RTEXT_FILTER_VF));
    rtnl_unlock();
    msg_builder masked = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
    reinterpret_cast<ifinfomsg*>(masked.b.data() + 16)->ifi_family = FAM_PROBE;
    masked.u32a(IFLA_EXT_MASK, RTEXT_FILTER_VF);
    request(fd, masked);
    EXPECT_EQ(probe.dump_calls, 2);
    // The 16 bytes of netlink header are added first and the sum is then rounded up to a multiple
    // of 4. A want of 1301 would give 1317 and so 1320.
    EXPECT_EQ(probe.min_dump_alloc, u32(NLMSG_ALIGN(int(want) + 16)));
    // The expected size comes from the same function as the value under test, so both could be too
    // small together. This fixed floor of 1260 bytes catches that.
    EXPECT_GT(probe.min_dump_alloc, 1128u + 132u);
}

// The second registration passes a null doit. It must leave the doit from the first in place, and
// the two requests below, equal in type and family, reach different handlers through NLM_F_DUMP
// alone.
TEST_F(Dispatch, SplitRegistrationKeepsBothHandlersAndUnregisteringAnEmptyFamilyFails)
{
    ASSERT_EQ(rtnl_register_module(nullptr, FAM_SPLIT, RTM_GETMDB, probe_doit, nullptr, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, FAM_SPLIT, RTM_GETMDB, nullptr, probe_dump, 0), 0);
    int fd = route_socket();
    msg_builder get = gen_req(RTM_GETMDB, NLM_F_REQUEST | NLM_F_ACK, FAM_SPLIT);
    EXPECT_EQ(ask(fd, get).error, 0);
    msg_builder dump = gen_req(RTM_GETMDB, NLM_F_REQUEST | NLM_F_DUMP, FAM_SPLIT);
    request(fd, dump);
    EXPECT_EQ(probe.doit_calls, 1);
    EXPECT_EQ(probe.dump_calls, 1);
    // Besides setting up the next check, this empties the family again, so the unguarded
    // registrations at the top also work when the test is repeated in one process.
    rtnl_unregister_all(FAM_SPLIT);
    // Gone: the request now finds nothing in that family or in family 0
    // (a type that no family-0 handler serves).
    EXPECT_EQ(ask(fd, get).error, -EOPNOTSUPP);
    EXPECT_EQ(rtnl_unregister(97, RTM_GETMDB), -ENOENT);
}

// A group can be joined through the bind mask or through the socket option, and both ways must
// apply the same permission rule.
TEST_F(Dispatch, PrivilegedGroupsNeedCapNetAdmin)
{
    test_support::as_caller nobody(make_kuid(&init_user_ns, 65534), make_kgid(&init_user_ns, 65534), 0);
    const struct {
        unsigned group;
        int result;
    } cases[] = {{RTNLGRP_LINK, 0},
                 {RTNLGRP_NSID, 0},
                 {RTNLGRP_TC, 0},
                 {RTNLGRP_IPV4_MROUTE_R, -EPERM},
                 {RTNLGRP_IPV6_MROUTE_R, -EPERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        // A fresh socket for each row keeps memberships from carrying over to the next group.
        int fd = nl_socket(NETLINK_ROUTE);
        // Group n is bit n - 1 of the mask, so group 1 is mask 1. Only groups 1 to 32 can be named
        // this way.
        EXPECT_EQ(bind(fd, 0, 1u << (c.group - 1)), c.result);
        // For the open groups the socket is already a member through bind, so this also shows that
        // joining a second time succeeds.
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, int(c.group)), c.result);
    }
}

// ---- Kinds and families ----

void setup_nothing(net_device*) {}

// The registry hands back the address of the registered object itself, and these objects live on
// the stack. Each one that was accepted must therefore be unregistered before the test returns.
TEST(RtnlKinds, RegistryRules)
{
    rtnl_link_ops first{};
    first.kind_name = "tvlan";
    first.setup_link_dev = setup_nothing;
    ASSERT_EQ(rtnl_link_register(&first), 0);
    // A kind that makes devices gets the default delete hook.
    EXPECT_EQ(first.delete_link_dev, unregister_netdevice_queue);

    rtnl_link_ops again{};
    again.kind_name = "tvlan";
    again.setup_link_dev = setup_nothing;
    EXPECT_EQ(rtnl_link_register(&again), -EEXIST);
    rtnl_lock();
    EXPECT_EQ(rtnl_link_kind_find("tvlan"), &first);
    // A proper prefix of a registered name must not match: kinds are compared by their whole name.
    EXPECT_EQ(rtnl_link_kind_find("tvla"), nullptr);
    rtnl_unlock();

    // Too many attributes for the parse buffers.
    rtnl_link_ops wide{};
    wide.kind_name = "twide";
    wide.max_attr = 51;
    EXPECT_EQ(rtnl_link_register(&wide), -EINVAL);
    rtnl_link_ops wide_slave{};
    wide_slave.kind_name = "twide";
    wide_slave.slave_max_attr = 47;
    // The name was already used by the refused registration above. Getting -EINVAL here and not
    // -EEXIST fits a refusal that leaves nothing behind in the registry.
    EXPECT_EQ(rtnl_link_register(&wide_slave), -EINVAL);

    // A kind that makes no devices keeps its devices undeletable.
    rtnl_link_ops passive{};
    passive.kind_name = "tpassive";
    ASSERT_EQ(rtnl_link_register(&passive), 0);
    EXPECT_EQ(passive.delete_link_dev, nullptr);

    rtnl_link_unregister(&passive);
    rtnl_link_unregister(&first);
    rtnl_lock();
    EXPECT_EQ(rtnl_link_kind_find("tvlan"), nullptr);
    EXPECT_EQ(rtnl_af_lookup(123), nullptr);
    rtnl_unlock();
}

TEST(RtnlKinds, UnregisteringAKindDeletesItsDevicesInEveryNamespace)
{
    rtnl_link_ops kind{};
    kind.kind_name = "tgone";
    kind.setup_link_dev = setup_nothing;
    ASSERT_EQ(rtnl_link_register(&kind), 0);
    struct net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    net_device* devs[2];
    struct net* where[2] = {&init_net, other};
    for (int i = 0; i < 2; i++) {
        devs[i] = test_nic::alloc({});
        ASSERT_NE(devs[i], nullptr);
        devs[i]->rtnl_link_ops = &kind;
        // Makes unregistration free the device as well. Nothing in this test frees it, and the
        // pointer is dead once the kind has been unregistered.
        devs[i]->needs_free_netdev = true;
        // The namespace is chosen before registration, since registering enters the device into
        // the lists of the namespace it belongs to at that moment.
        dev_net_set(devs[i], where[i]);
        ASSERT_EQ(register_netdev(devs[i]), 0);
    }
    // The indexes are copied now because unregistering the kind frees both devices, after which
    // devs must not be read.
    int idx[2] = {devs[0]->ifindex, devs[1]->ifindex};
    rtnl_link_unregister(&kind);
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_index(&init_net, idx[0]), nullptr);
    EXPECT_EQ(__dev_get_by_index(other, idx[1]), nullptr);
    rtnl_unlock();
    // The reference is held until the lookup in this namespace is done. Dropping it queues the
    // teardown, and the flush waits for that to finish.
    put_net(other);
    flush_workqueue(netns_workqueue);
}

// ---- Namespace ids ----

class Nsid : public RtnlTest {
protected:
    // Holds one reference for each namespace made. A test that drops one itself must also erase it
    // here, or TearDown would put it a second time.
    std::vector<struct net*> nets;
    struct net* make()
    {
        struct net* n = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
        EXPECT_FALSE(IS_ERR(n));
        nets.push_back(n);
        return n;
    }
    void TearDown() override
    {
        for (struct net* n : nets)
            put_net(n);
        // Namespace teardown runs on this workqueue after the last put, so it is waited for before
        // the base fixture is taken down.
        flush_workqueue(netns_workqueue);
        RtnlTest::TearDown();
    }
    // Gives `peer` an id in the socket's namespace by naming the calling
    // task (which runs in `peer` meanwhile).
    ack newid(int fd, struct net* peer, int nsid)
    {
        msg_builder m = gen_req(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK);
        // An nsid of -1 travels as 0xffffffff and asks for any free id.
        m.u32a(NETNSA_NSID, u32(nsid)).u32a(NETNSA_PID, 1);
        // Only the task moves to the peer, for the duration of the request. The socket stays in
        // the namespace where it was opened, and that namespace's table receives the id.
        in_netns in(peer);
        return ask(fd, m);
    }
    // Keeps arrival order, so callers can check the sequence of ids as well as their values.
    static std::vector<int> events(std::vector<nl_msg> v, u16 type)
    {
        std::vector<int> ids;
        for (auto& m : v)
            if (m.h.nlmsg_type == type)
                ids.push_back(nsid_of(m));
        return ids;
    }
};

TEST_F(Nsid, KernelAssignmentStartsAtZero)
{
    struct net* b = make();
    // The first argument owns the table and the second is the namespace looked up in it. -1 means
    // no id, and asking does not assign one.
    EXPECT_EQ(peernet2id(b, &init_net), -1);
    EXPECT_FALSE(peernet_has_id(b, &init_net));
    EXPECT_EQ(peernet2id_alloc(b, &init_net, GFP_KERNEL), 0);
    EXPECT_EQ(peernet2id(b, &init_net), 0);
    EXPECT_TRUE(peernet_has_id(b, &init_net));
    // A second allocation for the same peer returns the existing id 0 and does not move on to 1.
    EXPECT_EQ(peernet2id_alloc(b, &init_net, GFP_KERNEL), 0);
    struct net* back = get_net_ns_by_id(b, 0);
    EXPECT_EQ(back, &init_net);
    // A successful lookup by id returns a counted reference, which the caller has to drop.
    if (back)
        put_net(back);
    EXPECT_EQ(get_net_ns_by_id(b, 1), nullptr);
    EXPECT_EQ(get_net_ns_by_id(b, -1), nullptr);
}

TEST_F(Nsid, RequestsEventsAndRemovalOnDeath)
{
    int ev = route_socket();
    // Joined before any id is given out, so the first event is not missed. The requests use
    // another socket, which keeps their replies apart from the events.
    ASSERT_EQ(setopt(ev, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NSID), 0);
    int fd = route_socket();
    struct net* b = make();
    struct net* c = make();
    struct net* d = make();

    // An exact id, then "any" takes the lowest free one.
    EXPECT_EQ(newid(fd, c, 5).error, 0);
    EXPECT_EQ(newid(fd, b, -1).error, 0);
    EXPECT_EQ(peernet2id(&init_net, c), 5);
    EXPECT_EQ(peernet2id(&init_net, b), 0);
    EXPECT_EQ(events(drain(ev), RTM_NEWNSID), (std::vector<int>{5, 0}));

    // Both refusals name their cause.
    ack again = newid(fd, b, 7);
    // Id 7 is free, so the cause can only be that b already has one. In the next case d has no id
    // and the number 5 is what is taken.
    EXPECT_EQ(again.error, -EEXIST);
    EXPECT_EQ(again.msg, "Peer netns already has a nsid assigned");
    ack taken = newid(fd, d, 5);
    EXPECT_EQ(taken.error, -EEXIST);
    EXPECT_EQ(taken.msg, "The specified nsid is already used");
    EXPECT_EQ(peernet2id(&init_net, d), -1);
    EXPECT_EQ(newid(fd, d, -1).error, 0);
    // b holds 0 and c holds 5, so the lowest free id is 1. The refused attempt just before has
    // used nothing up.
    EXPECT_EQ(peernet2id(&init_net, d), 1);
    // The highest id can be asked for exactly.
    struct net* top = make();
    // This is the largest int, so a range end computed as id + 1 would overflow.
    EXPECT_EQ(newid(fd, top, 2147483647).error, 0);
    EXPECT_EQ(peernet2id(&init_net, top), 2147483647);
    drain(ev);

    // A request without a peer, and one without the id.
    msg_builder nopeer = gen_req(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK);
    nopeer.u32a(NETNSA_NSID, 9);
    EXPECT_EQ(ask(fd, nopeer).msg, "Peer netns reference is missing");
    msg_builder noid = gen_req(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK);
    noid.u32a(NETNSA_PID, 1);
    EXPECT_EQ(ask(fd, noid).msg, "nsid is missing");

    // Getid by id answers with a new-id message.
    msg_builder get = gen_req(RTM_GETNSID, NLM_F_REQUEST, 0, 33);
    get.u32a(NETNSA_NSID, 5);
    auto r = request(fd, get);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.nlmsg_type, RTM_NEWNSID);
    EXPECT_EQ(r[0].h.nlmsg_seq, 33u);
    // 16 bytes of netlink header, 4 for the one-byte family header with its padding, and 8 for the
    // attribute: 4 of header and 4 of id.
    EXPECT_EQ(r[0].h.nlmsg_len, 28u);  // the family header and the id
    EXPECT_EQ(nsid_of(r[0]), 5);
    msg_builder missing = gen_req(RTM_GETNSID, NLM_F_REQUEST | NLM_F_ACK);
    missing.u32a(NETNSA_NSID, 6);
    EXPECT_EQ(ask(fd, missing).error, -ENOENT);

    // The current-id attribute: ignored leniently, refused strictly.
    msg_builder withcur = gen_req(RTM_GETNSID, NLM_F_REQUEST | NLM_F_ACK);
    withcur.u32a(NETNSA_NSID, 5).u32a(NETNSA_CURRENT_NSID, 1);
    r = request(fd, withcur);
    // The request asked for an acknowledgement, so the answer is followed by a second message.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(nsid_of(r[0]), 5);
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    // The very same message is sent again, so the socket option is the one thing that can change
    // the result. It stays on for the dump below.
    ack strict = ask(fd, withcur);
    EXPECT_EQ(strict.error, -EINVAL);
    EXPECT_EQ(strict.msg, "Unsupported attribute in peer netns getid request");

    // The dump lists the table in id order.
    msg_builder dump = gen_req(RTM_GETNSID, NLM_F_REQUEST | NLM_F_DUMP);
    std::vector<int> listed;
    for (auto& m : request(fd, dump))
        if (m.h.nlmsg_type == RTM_NEWNSID) {
            EXPECT_EQ(m.h.nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
            listed.push_back(nsid_of(m));
        }
    EXPECT_EQ(listed, (std::vector<int>{0, 1, 5, 2147483647}));

    // A dying namespace's id is removed and announced.
    drain(ev);
    // Drops the last reference. Erasing c from nets compares pointers only and keeps TearDown from
    // putting it again, and the flush must come before the drain because the removal event is sent
    // during teardown.
    put_net(c);
    nets.erase(std::find(nets.begin(), nets.end(), c));
    flush_workqueue(netns_workqueue);
    EXPECT_EQ(events(drain(ev), RTM_DELNSID), (std::vector<int>{5}));
    EXPECT_EQ(get_net_ns_by_id(&init_net, 5), nullptr);

}

TEST_F(Nsid, DeathIsAnnouncedToEveryHolder)
{
    struct net* a = make();
    struct net* b = make();
    struct net* dying = make();
    // Listeners in the initial namespace and in a.
    int ev0 = route_socket();
    ASSERT_EQ(setopt(ev0, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NSID), 0);
    int eva;
    {
        // A socket belongs to the namespace it was opened in, so eva keeps listening in a after
        // this scope has ended.
        in_netns in(a);
        eva = route_socket();
        ASSERT_EQ(setopt(eva, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NSID), 0);
    }
    // b takes id 0 first so that dying becomes 1 here but 0 in a. With different numbers, an event
    // carrying the id from the wrong table would be noticed.
    ASSERT_EQ(peernet2id_alloc(&init_net, b, GFP_KERNEL), 0);
    ASSERT_EQ(peernet2id_alloc(&init_net, dying, GFP_KERNEL), 1);
    ASSERT_EQ(peernet2id_alloc(a, dying, GFP_KERNEL), 0);
    EXPECT_EQ(events(drain(ev0), RTM_NEWNSID), (std::vector<int>{0, 1}));
    EXPECT_EQ(events(drain(eva), RTM_NEWNSID), (std::vector<int>{0}));
    put_net(dying);
    nets.erase(std::find(nets.begin(), nets.end(), dying));
    flush_workqueue(netns_workqueue);
    EXPECT_EQ(events(drain(ev0), RTM_DELNSID), (std::vector<int>{1}));
    EXPECT_EQ(events(drain(eva), RTM_DELNSID), (std::vector<int>{0}));
    // The death of one peer must leave the ids of the others alone.
    EXPECT_EQ(peernet2id(&init_net, b), 0);
}

}  // namespace
}  // namespace rtnltest

namespace rtnltest {
namespace {

// Listeners with the listen-all flag hear other namespaces' groups, but only
// those their own namespace knows by an id.
TEST_F(Nsid, ListenAllHearsOnlyNamespacesWithAnId)
{
    struct net* known = make();
    struct net* unknown = make();
    // Gives one of the two namespaces an id in the initial one. The other is left without, which
    // is the single difference the listener should react to.
    ASSERT_GE(peernet2id_alloc(&init_net, known, GFP_KERNEL), 0);
    int all = route_socket(RTMGRP_LINK);
    ASSERT_EQ(setopt(all, NETLINK_LISTEN_ALL_NSID, 1), 0);
    // Same group but without the flag: the control that must hear nothing from either namespace.
    int plain = route_socket(RTMGRP_LINK);
    drain(all);
    drain(plain);
    net_device* in_known;
    net_device* in_unknown;
    {
        in_netns in(known);
        in_known = add_nic("far%d");
    }
    {
        in_netns in(unknown);
        in_unknown = add_nic("farther%d");
    }
    auto names_in = [](const std::vector<nl_msg>& v) {
        std::vector<std::string> names;
        for (auto& m : v) {
            if (m.h.nlmsg_type != RTM_NEWLINK)
                continue;
            auto a = link_attrs(m);
            if (auto* n = find_attr(a, IFLA_IFNAME))
                names.push_back(n->str());
        }
        return names;
    };
    auto heard = names_in(drain(all));
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(heard.empty());
    for (auto& n : heard)
        EXPECT_EQ(n, in_known->name);
    EXPECT_TRUE(names_in(drain(plain)).empty());
    (void)in_unknown;
    // The devices go with their namespaces' teardown (back to the initial
    // one): unregister them first.
    for (net_device* d : nics)
        unregister_netdev(d);
    for (net_device* d : nics)
        free_netdev(d);
    // The devices are freed by now, so the list is emptied to keep the fixture's cleanup from
    // touching them again.
    nics.clear();
}

}  // namespace
}  // namespace rtnltest
