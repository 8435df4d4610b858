// RTM_NEWTCLASS, RTM_DELTCLASS and RTM_GETTCLASS on the classful test kind
// and on a classless one: which instance a request addresses, the
// refusals, the notifications and the class dump (restricted by parent,
// resumed through a small buffer); the transmit queues of a multiqueue
// root as its classes.
#include <map>
#include <set>

#include "../sched_support.h"
#include "tc_fixture.h"

#include <orvek/errno.h>
#include <orvek/gen_stats.h>

namespace tctest {
namespace {

// Sends class requests over netlink and checks the answers, the notifications and the instance's
// own state. The fixture's helpers build a request for its device and hand back the
// acknowledgement or just its error, while the dump helper reads a whole multi-part answer into a
// multiset, so a class reported twice shows up. Tests first bring the device up and create a root
// instance, then add classes under it, since a class request needs an instance to address. The
// multiqueue test works on a second NIC and therefore builds its messages itself.
class ClassNl : public TcTest {
protected:
    int qdisc(u32 handle, u32 parent, const char* kind)
    {
        return send_req(tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, handle, parent, kind)).error;
    }
    // A message passed in with is sent exactly as built, and the other four arguments are then
    // ignored; that is how a request with extra attributes goes through the same path.
    ack cls(u16 type, u16 flags, u32 handle, u32 parent, msg_builder* with = nullptr)
    {
        return send_req(with ? *with : tc_req(type, flags, dev->ifindex, handle, parent));
    }
    // The class handles of a dump, read through a buffer of len bytes; the
    // number of reads in *parts.
    std::multiset<u32> dump(u32 parent, size_t len = 4096, int* parts = nullptr)
    {
        int s = route_socket();
        msg_builder m = tc_req(RTM_GETTCLASS, NLM_F_REQUEST | NLM_F_DUMP, dev->ifindex, 0, parent);
        EXPECT_EQ(send(s, m), int(m.b.size()));
        std::multiset<u32> seen;
        bool done = false;
        int n = 0;
        std::vector<u8> d;
        // Reads until the DONE message, which may share a datagram with classes, so the rest of
        // that datagram is still walked. A failed or empty read also ends the loop, and the check
        // on done below then reports the truncated dump.
        while (!done && recv(s, &d, len) > 0) {
            n++;
            for (auto& x : split(d)) {
                if (x.h.nlmsg_type == NLMSG_DONE) {
                    done = true;
                    EXPECT_EQ(x.error(), 0);
                }
                if (x.h.nlmsg_type == RTM_NEWTCLASS)
                    seen.insert(decode(x).handle);
            }
        }
        EXPECT_TRUE(done);
        if (parts)
            *parts = n;
        return seen;
    }
};

TEST_F(ClassNl, AClasslessKindHasNoClassChange)
{
    up(dev);
    ASSERT_EQ(qdisc(H(1), ROOT, "fq_codel"), 0);
    EXPECT_EQ(cls(RTM_NEWTCLASS, CREATE, H(1, 5), 0).error, -EOPNOTSUPP);
}

TEST_F(ClassNl, RequestsAndTheirRefusals)
{
    up(dev);
    ASSERT_EQ(qdisc(H(1), ROOT, "tree"), 0);
    ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(1, 1), 0).error, 0);
    ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(0, 2), H(1)).error, 0) << "the minor alone, the instance by the parent";
    // Gives the cases below a classless instance with major 2: it is the target of "a classless
    // instance" and supplies the major that contradicts parent 1:0.
    ASSERT_EQ(qdisc(H(2), H(1, 1), "pfifo"), 0);
    // Class 1:3 does not exist and would otherwise be created, so the block attribute alone can
    // cause the refusal. The dump after the loop confirms that 1:3 was not added.
    msg_builder shared = tc_req(RTM_NEWTCLASS, CREATE, dev->ifindex, H(1, 3), 0);
    shared.u32a(orvek::TCA_INGRESS_BLOCK, 1);
    struct {
        const char* what;
        u16 type, flags;
        u32 handle, parent;
        msg_builder* with;
        int error;
        const char* msg;
    } cases[] = {
        {"majors that disagree", RTM_NEWTCLASS, CREATE, H(2, 3), H(1), nullptr, -EINVAL, ""},
        {"no such instance", RTM_GETTCLASS, REQ, H(7, 1), 0, nullptr, -ENOENT, ""},
        {"a classless instance", RTM_GETTCLASS, REQ, H(2, 1), 0, nullptr, -EINVAL, ""},
        {"no such class", RTM_GETTCLASS, REQ, H(1, 9), 0, nullptr, -ENOENT, ""},
        {"new without create", RTM_NEWTCLASS, REQ, H(1, 9), 0, nullptr, -ENOENT, ""},
        {"delete a missing class", RTM_DELTCLASS, REQ, H(1, 9), 0, nullptr, -ENOENT, ""},
        {"exclusive on an existing class", RTM_NEWTCLASS, CREATE | NLM_F_EXCL, H(1, 1), 0, nullptr, -EEXIST, ""},
        {"shared blocks", RTM_NEWTCLASS, CREATE, 0, 0, &shared, -EOPNOTSUPP,
         "Shared blocks are not supported for classes"},
        {"a class by handle and parent", RTM_NEWTCLASS, CREATE, H(1, 4), H(1), nullptr, 0, ""},
    };
    // The cases run in order on one device. Class 1:9 is asked for three times and must stay
    // missing, and the last case really creates 1:4, which the dump then expects beside 1:1 and
    // 1:2.
    for (auto& c : cases) {
        ack a = cls(c.type, c.flags, c.handle, c.parent, c.with);
        EXPECT_EQ(a.error, c.error) << c.what;
        EXPECT_EQ(a.msg, c.msg) << c.what;
    }
    EXPECT_EQ(dump(0), (std::multiset<u32>{H(1, 1), H(1, 2), H(1, 4)}));

    // A short header is refused like a qdisc request's.
    msg_builder m(RTM_NEWTCLASS, CREATE);
    // Eight bytes stand where the 20-byte tcmsg belongs.
    m.raw("\0\0\0\0\0\0\0\0", 8);
    ack a = send_req(m);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Invalid header length");
}

TEST_F(ClassNl, GetAndDeleteAreNotified)
{
    up(dev);
    ASSERT_EQ(qdisc(H(1), ROOT, "tree"), 0);
    ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(1, 1), 0).error, 0);
    // Each call hands over what was multicast since the previous one, as the exact counts below
    // rely on. This first batch may also hold the root's own notification, so only its last entry
    // is examined.
    auto h = heard();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().type, RTM_NEWTCLASS);
    EXPECT_EQ(h.back().handle, H(1, 1));

    auto r = tc_msgs(req(tc_req(RTM_GETTCLASS, NLM_F_REQUEST | NLM_F_ECHO, dev->ifindex, H(1, 1), 0, nullptr, 9)));
    ASSERT_EQ(r.size(), 1u) << "unicast to the requester with echo";
    EXPECT_EQ(r[0].type, RTM_NEWTCLASS);
    EXPECT_EQ(r[0].seq, 9u);
    EXPECT_EQ(r[0].kind(), "tree");
    EXPECT_EQ(r[0].handle, H(1, 1)) << "the kind's dump names the class";
    EXPECT_EQ(r[0].parent, ROOT);
    EXPECT_EQ(r[0].ifindex, dev->ifindex);
    EXPECT_NE(r[0].attr(orvek::TCA_STATS2), nullptr);
    EXPECT_EQ(heard().size(), 1u) << "and multicast";

    r = tc_msgs(req(tc_req(RTM_GETTCLASS, NLM_F_REQUEST, dev->ifindex, H(1, 1), 0)));
    EXPECT_TRUE(r.empty()) << "no echo, no unicast";
    EXPECT_EQ(heard().size(), 1u);

    ASSERT_EQ(cls(RTM_DELTCLASS, REQ, H(1, 1), 0).error, 0);
    h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_DELTCLASS);
    EXPECT_EQ(h[0].handle, H(1, 1));
    // Asks the kind directly, so the deletion is confirmed in the instance and not just by its
    // notification; 0 means that no class was found.
    EXPECT_EQ(dev->qdisc->ops->cl_ops->find(dev->qdisc, H(1, 1)), 0ul);
}

TEST_F(ClassNl, TheRootHandleAddressesItsOwnClass)
{
    up(dev);
    ASSERT_EQ(qdisc(H(1), ROOT, "tree"), 0);
    ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(1), ROOT).error, 0);
    // With a zero handle and parent ROOT, the class id is taken from the root instance's handle,
    // 1:0. That finds a class only because one was created under this very id.
    auto r = tc_msgs(req(tc_req(RTM_GETTCLASS, NLM_F_REQUEST | NLM_F_ECHO, dev->ifindex, 0, ROOT)));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].handle, H(1));
}

TEST_F(ClassNl, DumpsByParentAndThroughASmallBuffer)
{
    up(dev);
    ASSERT_EQ(qdisc(H(1), ROOT, "tree"), 0);
    ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(1, 1), 0).error, 0);
    ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(1, 2), 0).error, 0);
    // The second instance hangs below class 1:1, yet a dump with parent 1:0 must leave out its
    // classes: the parent selects one instance, not the tree beneath it.
    ASSERT_EQ(qdisc(H(2), H(1, 1), "tree"), 0);
    ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(2, 1), 0).error, 0);
    ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(2, 2), 0).error, 0);
    EXPECT_EQ(dump(H(1)), (std::multiset<u32>{H(1, 1), H(1, 2)}));
    EXPECT_EQ(dump(H(2)), (std::multiset<u32>{H(2, 1), H(2, 2)}));
    EXPECT_EQ(dump(0), (std::multiset<u32>{H(1, 1), H(1, 2), H(2, 1), H(2, 2)}));

    // Many classes in both instances: every one once across the parts.
    std::multiset<u32> all = {H(1, 1), H(1, 2), H(2, 1), H(2, 2)};
    // Adds 37 classes to each instance, 78 in all with the first four. That takes more than two
    // reads of 4096 bytes, so the dump has to resume; a class skipped or repeated at a resume
    // point makes the multisets differ.
    for (u32 i = 3; i < 40; i++) {
        ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(1, i), 0).error, 0);
        ASSERT_EQ(cls(RTM_NEWTCLASS, CREATE, H(2, i), 0).error, 0);
        all.insert(H(1, i));
        all.insert(H(2, i));
    }
    int parts = 0;
    EXPECT_EQ(dump(0, 4096, &parts), all);
    EXPECT_GT(parts, 2);

    // A request without a whole header dumps nothing and is no error.
    int s = route_socket();
    msg_builder m(RTM_GETTCLASS, NLM_F_REQUEST | NLM_F_DUMP);
    m.raw("\0\0\0\0\0\0\0\0", 8);
    auto got = request(s, m);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(tc_msgs(got).size(), 0u);
    EXPECT_EQ(got.back().h.nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(got.back().error(), 0);
}

// The classes of "mq" are its device's transmit queues: a child made under
// class n goes onto queue n - 1, and each class is dumped with the handle
// and the counters of its queue's instance.
TEST_F(ClassNl, TheQueuesOfAMultiqueueRootAreItsClasses)
{
    net_device* mq = add_data_nic(4);
    up(mq);
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(1), ROOT, "mq")).error, 0);
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(2), H(1, 3), "pfifo")).error, 0);
    Qdisc* child = orvek::qdisc_lookup(mq, H(2));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->dev_queue, orvek::netdev_get_tx_queue(mq, 2)) << "class 3 is queue 2";
    EXPECT_EQ(orvek::netdev_get_tx_queue(mq, 2)->qdisc_sleeping, child);

    // One frame through queue 0 and three through queue 2 (a frame's
    // recorded queue n + 1 picks transmit queue n), each completed by the
    // NIC before the next so that none waits in a queue.
    const std::map<u32, unsigned> sent = {{1, 1}, {3, 3}};
    u32 id = 1;
    // Class cl serves as the recorded queue, so its frames leave through queue cl - 1: class 3
    // sends three frames on queue 2, which is also the queue completed.
    for (auto [cl, n] : sent)
        for (unsigned i = 0; i < n; i++) {
            ASSERT_EQ(dev_queue_xmit(schedtest::frame(mq, id++, 60, cl)), 0);
            test_nic::complete_tx(mq, cl - 1);
            test_nic::run_pending();
        }

    msg_builder m = tc_req(RTM_GETTCLASS, NLM_F_REQUEST | NLM_F_DUMP, mq->ifindex, 0, 0);
    std::map<u32, tc_msg> classes;
    for (const tc_msg& t : tc_msgs(req(m)))
        if (t.type == RTM_NEWTCLASS)
            classes[t.handle] = t;
    ASSERT_EQ(classes.size(), 4u);
    for (u32 cl = 1; cl <= 4; cl++) {
        SCOPED_TRACE(cl);
        // Must come before the lookup below, because indexing the map with a missing handle would
        // insert an empty entry.
        ASSERT_EQ(classes.count(H(1, cl)), 1u);
        const tc_msg& t = classes[H(1, cl)];
        EXPECT_EQ(t.parent, ROOT);
        EXPECT_EQ(t.info, orvek::netdev_get_tx_queue(mq, cl - 1)->qdisc_sleeping->handle);
        const attr_view* st = t.attr(orvek::TCA_STATS2);
        ASSERT_NE(st, nullptr);
        auto inner = nltest::attrs(st->data.data(), st->data.size());
        const attr_view* basic = find_attr(inner, orvek::TCA_STATS_BASIC);
        ASSERT_NE(basic, nullptr);
        // The basic counters are a 64-bit byte count followed by a 32-bit packet count, 12 bytes
        // without trailing padding. They are copied out because attribute data is only guaranteed
        // 4-byte alignment.
        ASSERT_GE(basic->data.size(), 12u);
        u64 bytes;
        u32 packets;
        std::memcpy(&bytes, basic->data.data(), 8);
        std::memcpy(&packets, basic->data.data() + 8, 4);
        // Class 3 expects 3 packets and 180 bytes, class 1 one packet and 60 bytes; classes 2 and
        // 4 are absent from the map and must report zeros.
        unsigned want = sent.count(cl) ? sent.at(cl) : 0;
        EXPECT_EQ(packets, want);
        EXPECT_EQ(bytes, u64(want) * 60);
        ASSERT_NE(find_attr(inner, orvek::TCA_STATS_QUEUE), nullptr);
    }
    // The loop compares with whatever instance the queue holds; this pins class 3 to the pfifo
    // created above.
    EXPECT_EQ(classes[H(1, 3)].info, H(2));
}

}  // namespace
}  // namespace tctest
