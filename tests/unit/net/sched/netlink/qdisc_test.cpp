// RTM_NEWQDISC, RTM_DELQDISC and RTM_GETQDISC: each refusal with its
// extended message and error, creation, change and replacement, automatic
// handles, the hierarchy depth, deletion back to the default, size tables,
// notifications to a second socket, resumed dumps and the replay after a
// module request.
#include <array>
#include <set>

#include "cls_kind.h"
#include "tc_fixture.h"
#include "../sched_support.h"

#include <orvek/errno.h>
#include <orvek/gen_stats.h>
#include <orvek/rtnetlink.h>
#include <orvek/tc_ematch.h>

namespace tctest {

// Declared by hand because the module hook below registers this kind when asked for
// "ematch-kind-77".
orvek::tcf_em_ops& late_kind();

// The record is one vector for the whole process and is built on first use. Tests that count a
// name see requests made by earlier tests too, so a new test that asks for the same unknown kind
// would upset a count of 1 unless the record is cleared in between.
std::vector<std::string>& module_requests_seen()
{
    static std::vector<std::string> v;
    return v;
}

namespace {

// A kind a module registers when asked for "sch_treemod".
orvek::Qdisc_ops& treemod_kind()
{
    // The static gives the copy one fixed address. Registering it, comparing root()->ops with it
    // and unregistering it must all mean the same object, so returning a fresh copy would break
    // all three.
    static orvek::Qdisc_ops o = [] {
        orvek::Qdisc_ops k = schedtest::tree_kind();
        std::strcpy(k.id, "treemod");
        // The copied structure carries the link of the kind it came from. It is cleared so that
        // registration starts with an entry that belongs to no list.
        k.next = nullptr;
        return k;
    }();
    return o;
}

}  // namespace
}  // namespace tctest

// Module requests are recorded; "sch_treemod" and "cls_clsmod" register
// their kinds.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    // The function's name follows the linker's --wrap convention for the mangled
    // orvek::request_module(const char*, ...). With that option, undefined references to
    // request_module in the linked objects resolve here, so the format is expanded as the real
    // function would do it. A name of 96 bytes or more is cut by vsnprintf but still terminated.
    char name[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    tctest::module_requests_seen().push_back(name);
    // Registering from inside the request is what lets the caller's second lookup find the kind.
    // The registration's own result is passed back, so a failure to register looks like a failed
    // module load.
    if (std::string(name) == "sch_treemod")
        return orvek::register_qdisc(&tctest::treemod_kind());
    if (std::string(name) == "cls_clsmod")
        return orvek::register_tcf_proto_ops(&clstest::mod_kind());
    if (std::string(name) == "ematch-kind-77")
        return orvek::tcf_em_register(&tctest::late_kind());
    // Any other name registers nothing and reports failure, so the kind stays unknown. This is the
    // path that "sch_nosuch", "sch_noop" and "sch_nosuchkind" take to their -ENOENT.
    return -2;
}

namespace tctest {
namespace {

using Qdisc = orvek::Qdisc;

class QdiscNl : public TcTest {
protected:
    // Reads the device's pointer afresh on each call. A value saved before a replacement or
    // deletion may refer to an instance that is gone, so tests compare against a saved pointer
    // only while that instance is still attached.
    Qdisc* root() { return dev->qdisc; }
    // Creates kind at parent with handle; the acknowledgement's error.
    int create(u32 handle, u32 parent, const char* kind, u16 extra = 0)
    {
        // CREATE alone is enough over a default root, whose handle is 0. Over a root with a handle
        // of its own, a different handle needs NLM_F_REPLACE in extra, or the answer is -EEXIST.
        return send_req(tc_req(RTM_NEWQDISC, CREATE | extra, dev->ifindex, handle, parent, kind)).error;
    }
    int add_class(u32 classid)
    {
        // No parent or kind is sent: the major number of classid names the instance, which has to
        // exist already and accept new classes. H(1, 5), for example, needs a classful 1: such as
        // "tree".
        return send_req(tc_req(RTM_NEWTCLASS, CREATE, dev->ifindex, classid, 0)).error;
    }
};

TEST_F(QdiscNl, CreateThenTheSameRequestChanges)
{
    up(dev);
    Qdisc* dflt = root();
    EXPECT_EQ(dflt->handle, 0u);
    // Drops the notifications made so far, such as those of bringing the device up, so that the
    // counts below cover the creation alone.
    heard();
    ASSERT_EQ(create(H(1), ROOT, "pfifo"), 0);
    Qdisc* q = root();
    EXPECT_EQ(q->handle, H(1));
    EXPECT_EQ(q->ops, &orvek::pfifo_qdisc_ops);
    // The device's root pointer and the queue's sleeping pointer have to agree. Both hold a
    // reference to the instance, which is why the notification below reports 2.
    EXPECT_EQ(netdev_get_tx_queue(dev, 0)->qdisc_sleeping, q);
    auto h = heard();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].type, RTM_DELQDISC);
    EXPECT_EQ(h[0].kind(), "fq_codel") << "the default kind of a plain device";
    EXPECT_EQ(h[0].handle, 0u);
    EXPECT_EQ(h[1].type, RTM_NEWQDISC);
    EXPECT_EQ(h[1].flags & NLM_F_REPLACE, NLM_F_REPLACE);
    EXPECT_EQ(h[1].kind(), "pfifo");
    EXPECT_EQ(h[1].handle, H(1));
    EXPECT_EQ(h[1].parent, ROOT);
    EXPECT_EQ(h[1].family, 0);
    EXPECT_EQ(h[1].ifindex, dev->ifindex);
    EXPECT_EQ(h[1].info, 2u) << "the queue's reference and the root pointer's";

    // Kinds and handles match: a change of 1:0, notified without replace.
    ASSERT_EQ(create(H(1), ROOT, "pfifo"), 0);
    // The same pointer proves that the instance was changed in place. A replacement with an equal
    // handle and kind would pass a check of those two fields.
    EXPECT_EQ(root(), q);
    h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_NEWQDISC);
    EXPECT_EQ(h[0].flags & NLM_F_REPLACE, 0);

    // The link attribute follows the root's kind.
    auto links = req(link_req(RTM_GETLINK, NLM_F_REQUEST, dev->ifindex));
    ASSERT_FALSE(links.empty());
    auto la = link_attrs(links[0]);
    ASSERT_NE(find_attr(la, IFLA_QDISC), nullptr);
    EXPECT_EQ(find_attr(la, IFLA_QDISC)->str(), "pfifo");
}

TEST_F(QdiscNl, RefusalsWithTheirMessages)
{
    up(dev);
    ASSERT_EQ(create(H(1), ROOT, "pfifo"), 0);
    const int ix = dev->ifindex;
    // The rows are sent in order against one tree, a pfifo 1: at the root, and each depends on the
    // earlier ones leaving it alone. Some pairs pin the order of checks: block index 0 without
    // NLM_F_REPLACE stops at the override refusal with -EEXIST, while the same attribute with the
    // flag gets as far as -EINVAL for the index itself.
    struct {
        const char* what;
        msg_builder m;
        int error;
        const char* msg;
    } cases[] = {
        {"no device", tc_req(RTM_NEWQDISC, CREATE, 9999, H(2), ROOT, "pfifo"), -ENODEV, ""},
        {"no create flag", tc_req(RTM_NEWQDISC, REQ, ix, 0, H(1, 1), "pfifo"), -EOPNOTSUPP,
         "Parent qdisc is not classful"},
        {"override without replace", tc_req(RTM_NEWQDISC, CREATE, ix, H(2), ROOT, "bfifo"), -EEXIST,
         "NLM_F_REPLACE needed to override"},
        {"handle zero without parent", tc_req(RTM_NEWQDISC, CREATE, ix, 0, 0, "pfifo"), -EINVAL,
         "Handle cannot be zero"},
        {"unknown handle without parent", tc_req(RTM_NEWQDISC, CREATE, ix, H(7), 0, "pfifo"), -ENOENT,
         "Specified qdisc not found"},
        {"change exclusive", tc_req(RTM_NEWQDISC, CREATE | NLM_F_EXCL, ix, H(1), 0, "pfifo"), -EEXIST,
         "Exclusivity flag on, cannot modify"},
        {"change to another kind", tc_req(RTM_NEWQDISC, REQ, ix, H(1), 0, "bfifo"), -EINVAL, "Invalid qdisc name"},
        {"no such parent", tc_req(RTM_NEWQDISC, CREATE, ix, H(3), H(5, 1), "pfifo"), -ENOENT,
         "Failed to find specified qdisc"},
        {"replace exclusive", tc_req(RTM_NEWQDISC, CREATE | NLM_F_REPLACE | NLM_F_EXCL, ix, H(1), ROOT, "pfifo"),
         -EEXIST, "Exclusivity flag on, cannot modify"},
        {"delete without parent", tc_req(RTM_DELQDISC, REQ, ix, H(1), 0), -EINVAL, "Classid cannot be zero"},
        {"get unknown handle", tc_req(RTM_GETQDISC, REQ, ix, H(9), 0), -ENOENT,
         "Failed to find qdisc with specified handle"},
        {"get root by a wrong handle", tc_req(RTM_GETQDISC, REQ, ix, H(2), ROOT), -EINVAL, "Invalid handle"},
        {"get under a missing parent", tc_req(RTM_GETQDISC, REQ, ix, 0, H(6, 1)), -ENOENT,
         "Failed to find qdisc with specified classid"},
        {"get under a classless parent", tc_req(RTM_GETQDISC, REQ, ix, 0, H(1, 1)), -EOPNOTSUPP,
         "Parent qdisc is not classful"},
        {"get with another kind", tc_req(RTM_GETQDISC, REQ, ix, H(1), 0, "bfifo"), -EINVAL, "Invalid qdisc name"},
        {"blocks in a change", tc_req(RTM_NEWQDISC, REQ, ix, H(1), 0).attr(orvek::TCA_OPTIONS, "\0\0\0\0", 4)
                                    .u32a(orvek::TCA_INGRESS_BLOCK, 1),
         -EOPNOTSUPP, "Change of blocks is not supported"},
        {"ingress block 0", tc_req(RTM_NEWQDISC, CREATE, ix, H(3), ROOT, "bfifo").u32a(orvek::TCA_INGRESS_BLOCK, 0),
         -EEXIST, "NLM_F_REPLACE needed to override"},
        {"ingress block 0 on a replace",
         tc_req(RTM_NEWQDISC, CREATE | NLM_F_REPLACE, ix, H(3), ROOT, "bfifo").u32a(orvek::TCA_INGRESS_BLOCK, 0),
         -EINVAL, "Ingress block index cannot be 0"},
        {"no ingress block sharing",
         tc_req(RTM_NEWQDISC, CREATE | NLM_F_REPLACE, ix, H(3), ROOT, "bfifo").u32a(orvek::TCA_INGRESS_BLOCK, 5),
         -EOPNOTSUPP, "Ingress block sharing is not supported"},
        {"no egress block sharing",
         tc_req(RTM_NEWQDISC, CREATE | NLM_F_REPLACE, ix, H(3), ROOT, "bfifo").u32a(orvek::TCA_EGRESS_BLOCK, 5),
         -EOPNOTSUPP, "Egress block sharing is not supported"},
        {"ingress parent for a plain kind", tc_req(RTM_NEWQDISC, CREATE, ix, 0, 0xFFFFFFF1u, "pfifo"), -EINVAL,
         "Specified parent ID is reserved for ingress and clsact Qdiscs"},
        {"a bad size table", tc_req(RTM_NEWQDISC, CREATE | NLM_F_REPLACE, ix, H(3), ROOT, "bfifo")
                                 .attr(orvek::TCA_STAB | NLA_F_NESTED, nullptr, 0),
         -EINVAL, "Size table base attribute is missing"},
    };
    for (auto& c : cases) {
        ack a = send_req(c.m);
        // Several rows share an error number, -EINVAL above all, so the text is compared as well.
        // Without it a request refused for the wrong reason would still pass.
        EXPECT_EQ(a.error, c.error) << c.what;
        EXPECT_EQ(a.msg, c.msg) << c.what;
    }
    // None of them changed the tree.
    EXPECT_EQ(root()->handle, H(1));
    EXPECT_EQ(root()->ops, &orvek::pfifo_qdisc_ops);
}

TEST_F(QdiscNl, OptionsForAKindWithoutChange)
{
    up(dev);
    ASSERT_EQ(create(H(1), ROOT, "noqueue"), 0);
    // The kind is left out and the instance is found by its handle 1:. The options attribute alone
    // leads to the refusal, since its presence asks for a change whatever its bytes hold.
    msg_builder m = tc_req(RTM_NEWQDISC, REQ, dev->ifindex, H(1), 0);
    m.attr(orvek::TCA_OPTIONS, "\0\0\0\0", 4);
    ack a = send_req(m);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Change operation not supported by specified qdisc");
}

TEST_F(QdiscNl, RefusalsOnTheDefaultRoot)
{
    up(dev);
    const int ix = dev->ifindex;
    // These refusals need a root whose handle is still 0. Deleting it answers that handle zero
    // cannot be deleted, and handle 0 at the root without the create flag finds nothing to change.
    // Once a row had installed a root, the later ones would meet other checks, so this table is
    // kept apart from the one above.
    struct {
        const char* what;
        msg_builder m;
        int error;
        const char* msg;
    } cases[] = {
        {"short header", [] { msg_builder m(RTM_NEWQDISC, CREATE); m.raw("\0\0\0\0\0\0\0\0", 8); return m; }(),
         -EINVAL, "Invalid header length"},
        {"handle 0 without create", tc_req(RTM_NEWQDISC, REQ, ix, 0, ROOT, "pfifo"), -ENOENT,
         "Qdisc not found. To create specify NLM_F_CREATE flag"},
        {"a minor in the handle", tc_req(RTM_NEWQDISC, CREATE, ix, H(1, 5), ROOT, "pfifo"), -EINVAL,
         "Invalid minor handle"},
        {"unknown kind", tc_req(RTM_NEWQDISC, CREATE, ix, H(1), ROOT, "nosuch"), -ENOENT,
         "Specified qdisc kind is unknown"},
        {"the placeholder kind", tc_req(RTM_NEWQDISC, CREATE, ix, H(1), ROOT, "noop"), -ENOENT,
         "Specified qdisc kind is unknown"},
        {"delete the default", tc_req(RTM_DELQDISC, REQ, ix, 0, ROOT), -ENOENT,
         "Cannot delete qdisc with handle of zero"},
        {"noqueue under nothing classful", tc_req(RTM_NEWQDISC, CREATE, ix, H(4), H(4, 1), "pfifo"), -ENOENT,
         "Failed to find specified qdisc"},
    };
    for (auto& c : cases) {
        ack a = send_req(c.m);
        EXPECT_EQ(a.error, c.error) << c.what;
        EXPECT_EQ(a.msg, c.msg) << c.what;
    }
    EXPECT_EQ(root()->handle, 0u);
    // Each unknown kind leads to exactly one module request, even though a request can be replayed
    // after one. "noop" is asked for too: the built-in placeholder is not found by a lookup of its
    // name.
    EXPECT_EQ(std::count(module_requests_seen().begin(), module_requests_seen().end(), "sch_nosuch"), 1);
    EXPECT_EQ(std::count(module_requests_seen().begin(), module_requests_seen().end(), "sch_noop"), 1);
}

TEST_F(QdiscNl, AutomaticHandlesFollowEachOther)
{
    up(dev);
    ASSERT_EQ(create(0, ROOT, "pfifo"), 0);
    u32 first = root()->handle;
    // A lower bound is checked, not an exact value, because handles may have been given out
    // earlier in the process. H(0x8001) is 0x80010000, the start of the automatic range.
    EXPECT_GE(first, H(0x8001));
    ASSERT_EQ(create(0, ROOT, "bfifo", NLM_F_REPLACE), 0);
    // The major number sits in the upper 16 bits, so the next handle is 0x10000 further on: after
    // 8001: comes 8002:. The first instance is still attached when the second handle is chosen, so
    // the flag NLM_F_REPLACE is needed here.
    EXPECT_EQ(root()->handle, first + 0x10000u);
    EXPECT_EQ(root()->ops, &orvek::bfifo_qdisc_ops);
}

TEST_F(QdiscNl, ClassesOfAClasslessKindAreNotFound)
{
    up(dev);
    ASSERT_EQ(create(H(1), ROOT, "fq_codel"), 0);
    // The refusal differs from that of a pfifo parent, which answers -EOPNOTSUPP because it is not
    // classful. An fq_codel parent gets past that check and fails one step later, when class 1:1
    // is looked up.
    ack a = send_req(tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(2), H(1, 1), "fq_codel"));
    EXPECT_EQ(a.error, -ENOENT);
    EXPECT_EQ(a.msg, "Specified class not found");
}

TEST_F(QdiscNl, HierarchyDepthSevenIsTheLast)
{
    up(dev);
    ASSERT_EQ(create(H(1), ROOT, "tree"), 0);
    // 1: at depth 0, then n: under (n-1):1 at depth n - 1.
    for (u32 n = 2; n <= 8; n++) {
        // The class has to exist before something can be attached to it. In the last round, n = 8,
        // class 7:1 is made and 8: goes below it at depth 7, the deepest level accepted.
        ASSERT_EQ(add_class(H(n - 1, 1)), 0) << n;
        ASSERT_EQ(create(H(n), H(n - 1, 1), "tree"), 0) << n;
        Qdisc* q = orvek::qdisc_lookup(dev, H(n));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->depth, int(n - 1));
    }
    ASSERT_EQ(add_class(H(8, 1)), 0);
    // 9: would sit at depth 8, one past the limit. The lookup afterwards checks that the refused
    // instance was not left behind under its handle.
    ack a = send_req(tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(9), H(8, 1), "tree"));
    EXPECT_EQ(a.error, -E2BIG);
    EXPECT_EQ(a.msg, "Qdisc hierarchy is too deep");
    EXPECT_EQ(orvek::qdisc_lookup(dev, H(9)), nullptr);

    // Moving 2: below its own descendant is a loop.
    ASSERT_EQ(add_class(H(5, 2)), 0);
    // 5: hangs below 2: through 3: and 4:, so the move would close a circle. Class 5:2 is newly
    // made and has no child, so an occupied parent is not what causes the refusal, and
    // NLM_F_REPLACE does not lift it.
    a = send_req(tc_req(RTM_NEWQDISC, CREATE | NLM_F_REPLACE, dev->ifindex, H(2), H(5, 2), "tree"));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Cannot move an existing qdisc to a different parent");
    // noqueue is never a class's child.
    a = send_req(tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(20), H(5, 2), "noqueue"));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Cannot assign noqueue to a class");
}

TEST_F(QdiscNl, DeletingTheRootOfAnUpDeviceGivesDefaultsAtOnce)
{
    up(dev);
    ASSERT_EQ(create(H(1), ROOT, "pfifo"), 0);
    heard();
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, dev->ifindex, H(1), ROOT)).error, 0);
    EXPECT_EQ(root()->handle, 0u);
    // The kind is compared and not the instance, since an up device gets a newly made default
    // root. On the down device further below, the shared noop_qdisc itself is expected, so there
    // the address is compared.
    EXPECT_EQ(root()->ops, orvek::default_qdisc_ops);
    auto h = heard();
    ASSERT_GE(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_DELQDISC);
    EXPECT_EQ(h[0].handle, H(1));

    // Down: the root stays the no-op instance until the device comes up.
    ASSERT_EQ(create(H(1), ROOT, "pfifo", NLM_F_REPLACE), 0);
    // dev_close is called directly and needs the rtnl lock held around it. The lock is given back
    // before the next netlink request is sent.
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, dev->ifindex, H(1), ROOT)).error, 0);
    EXPECT_EQ(root(), &orvek::noop_qdisc);
    up(dev);
    EXPECT_EQ(root()->ops, orvek::default_qdisc_ops);
}

TEST_F(QdiscNl, GetAnswersTheRequesterWithStatistics)
{
    up(dev);
    ASSERT_EQ(create(H(1), ROOT, "pfifo"), 0);
    heard();
    // Handle 0 with parent ROOT finds the instance by its place and not by its number. The
    // sequence number 77 has to come back in the answer, which shows that it belongs to this
    // request, and a get is answered with type RTM_NEWQDISC.
    auto r = req(tc_req(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_ECHO, dev->ifindex, 0, ROOT, nullptr, 77));
    auto got = tc_msgs(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, RTM_NEWQDISC);
    EXPECT_EQ(got[0].seq, 77u);
    EXPECT_EQ(got[0].kind(), "pfifo");
    ASSERT_NE(got[0].attr(orvek::TCA_STATS2), nullptr);
    ASSERT_NE(got[0].attr(orvek::TCA_STATS), nullptr);
    ASSERT_NE(got[0].attr(orvek::TCA_HW_OFFLOAD), nullptr);
    EXPECT_EQ(got[0].attr(orvek::TCA_HW_OFFLOAD)->data[0], 0);
    EXPECT_EQ(heard().size(), 1u) << "the group hears it too";
}

// Packets pass the root's size table: a change without the table drops it.
TEST_F(QdiscNl, SizeTablesAttachAndGoWithAChange)
{
    up(dev);
    orvek::tc_sizespec s{};
    s.overhead = 24;
    // Two nested attributes built by hand: a 4-byte outer header, a 4-byte inner header and the 24
    // bytes of tc_sizespec, 32 in all. A netlink length counts its own header, so the outer one
    // says 32 and the inner one 28. Both are multiples of 4, so no padding is needed.
    u8 nest[4 + 4 + 24];
    u16 outer[2] = {u16(sizeof(nest)), u16(orvek::TCA_STAB | NLA_F_NESTED)};
    u16 inner[2] = {u16(4 + 24), u16(orvek::TCA_STAB_BASE)};
    std::memcpy(nest, outer, 4);
    std::memcpy(nest + 4, inner, 4);
    std::memcpy(nest + 8, &s, 24);
    msg_builder m = tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(1), ROOT, "pfifo");
    // The bytes already contain their attribute headers, so they are appended as they are and not
    // through attr(), which would wrap them in another one.
    m.append(nest, sizeof(nest));
    m.fix();
    ASSERT_EQ(send_req(m).error, 0);
    ASSERT_NE(root()->stab, nullptr);

    // A 60-byte frame counts 84 bytes in the root's counters.
    sk_buff* skb = schedtest::frame(dev, 1);
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    test_nic::run_pending();
    EXPECT_EQ(netdev_get_tx_queue(dev, 0)->qdisc, root());
    EXPECT_EQ(test_nic::data(dev).wire.size(), 1u);
    u64 bytes, packets;
    orvek::qdisc_bstats_read(root(), &bytes, &packets);
    EXPECT_EQ(packets, 1u);
    // The frame's 60 bytes plus the table's overhead of 24 make 84. A count of 60 would mean that
    // the root ignored its size table.
    EXPECT_EQ(bytes, 84u);

    auto got = tc_msgs(req(tc_req(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_ECHO, dev->ifindex, H(1), 0)));
    ASSERT_EQ(got.size(), 1u);
    const attr_view* st = got[0].attr(orvek::TCA_STAB);
    ASSERT_NE(st, nullptr);
    auto in = nltest::attrs(st->data.data(), st->data.size());
    ASSERT_EQ(in.size(), 1u) << "the base only; the data is not sent back";
    EXPECT_EQ(in[0].type, orvek::TCA_STAB_BASE);

    // Handle and kind match, so this is a change of the existing instance. Leaving out TCA_STAB
    // removes the table and does not mean "keep the old one"; a caller who wants to keep it has to
    // send it again.
    ASSERT_EQ(create(H(1), ROOT, "pfifo"), 0);
    EXPECT_EQ(root()->stab, nullptr);
    got = tc_msgs(req(tc_req(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_ECHO, dev->ifindex, H(1), 0)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].attr(orvek::TCA_STAB), nullptr);
}

TEST_F(QdiscNl, RateOnAMultiqueueRootIsRefused)
{
    net_device* mq = add_data_nic(4);
    up(mq);
    u8 est[2] = {0, 2};
    msg_builder m = tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(1), ROOT, "mq");
    // The attribute is the only difference from the request below, which succeeds. That pins the
    // refusal on the estimator and also shows that the refused attempt left neither a root nor the
    // handle 1: in the way.
    m.attr(orvek::TCA_RATE, est, 2);
    ack a = send_req(m);
    EXPECT_EQ(a.error, -EOPNOTSUPP);
    EXPECT_EQ(a.msg, "Cannot attach rate estimator to a multi-queue root qdisc");
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(1), ROOT, "mq")).error, 0);
    EXPECT_EQ(mq->qdisc->ops, &orvek::mq_qdisc_ops);
    EXPECT_EQ(mq->qdisc->handle, H(1));
}

// A lockless kind grafted under a locked parent keeps plain counters: it
// queues, is reset and goes without touching per-CPU ones.
TEST_F(QdiscNl, ALocklessChildOfALockedParent)
{
    net_device* mq = add_data_nic(4);
    up(mq);
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(1), ROOT, "mq")).error, 0);
    // A class of the multiqueue root is a transmit queue counted from one, so 1:4 is queue 3. The
    // frames below are made with 3 as their last argument to match it.
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(2), H(1, 4), "pfifo_fast")).error, 0);
    Qdisc* child = orvek::qdisc_lookup(mq, H(2));
    ASSERT_NE(child, nullptr);
    // Both flags have to go together with the per-CPU memory. If QF_CPUSTATS stayed set while
    // cpu_qstats is null, the counting helpers would follow a null pointer.
    EXPECT_EQ(child->flags & (orvek::QF_NOLOCK | orvek::QF_CPUSTATS), 0u);
    EXPECT_EQ(child->cpu_qstats, nullptr);
    EXPECT_EQ(child->depth, 1);
    sk_buff* skb = schedtest::frame(mq, 1, 60, 3);
    EXPECT_EQ(dev_queue_xmit(skb), 0);
    test_nic::run_pending();
    // Its own hooks count on those plain counters.
    {
        schedtest::bh b;
        sk_buff* to_free = nullptr;
        // The hooks are called directly, without the device's transmit path, so queue length and
        // backlog can be read between the two steps: 1 packet and 60 bytes after the enqueue, both
        // 0 after the dequeue. The dequeued frame then belongs to the test, which has to free it.
        EXPECT_EQ(child->enqueue(schedtest::frame(mq, 2, 60, 3), child, &to_free), orvek::NET_XMIT_SUCCESS);
        EXPECT_EQ(to_free, nullptr);
        EXPECT_EQ(orvek::qdisc_qlen_sum(child), 1u);
        EXPECT_EQ(orvek::qdisc_backlog(child), 60u);
        sk_buff* out = child->dequeue(child);
        ASSERT_NE(out, nullptr);
        orvek::kfree_skb(out);
        EXPECT_EQ(orvek::qdisc_qlen_sum(child), 0u);
        EXPECT_EQ(orvek::qdisc_backlog(child), 0u);
        u64 bytes = 0, packets = 0;
        orvek::qdisc_bstats_read(child, &bytes, &packets);
        EXPECT_EQ(packets, 1u);
        EXPECT_EQ(bytes, 60u);
    }
    // Deleting the root takes the child with it, so the child pointer must not be used after this
    // line. A default root with handle 0 takes the place.
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, mq->ifindex, H(1), ROOT)).error, 0);
    EXPECT_EQ(mq->qdisc->handle, 0u);
}

// A rate estimator on a lockless kind grafted under a locked parent
// samples the plain counters that replace the freed per-CPU ones.
TEST_F(QdiscNl, AnEstimatorFollowsALocklessChildOntoPlainCounters)
{
    net_device* mq = add_data_nic(4);
    up(mq);
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(1), ROOT, "mq")).error, 0);
    u8 est[2] = {0, 2};
    msg_builder m = tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(2), H(1, 4), "pfifo_fast");
    m.attr(orvek::TCA_RATE, est, 2);
    ASSERT_EQ(send_req(m).error, 0);
    Qdisc* child = orvek::qdisc_lookup(mq, H(2));
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->rate_est, nullptr);
    // The estimator keeps its own pointer to the counters it samples. The graft frees the per-CPU
    // ones, so that pointer has to be null by now, or the timer runs below would read freed
    // memory.
    EXPECT_EQ(child->rate_est->cpu_bstats, nullptr);
    // Three seconds: the estimator's timer runs every second.
    for (int i = 0; i < 300; i++) {
        // 300 steps of 10 ms make the three seconds. Pending work is run after each step, so the
        // timer fires near its due time and samples more than once while the child is attached.
        orvek::host_time_advance_ns(10000000ull);
        test_nic::run_pending();
    }
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, mq->ifindex, H(1), ROOT)).error, 0);
}

TEST_F(QdiscNl, AModuleRequestReplaysTheRequest)
{
    up(dev);
    // The caller sees a plain success although the kind was not registered when the request
    // arrived: the module request registers it and the request is then run again from its start.
    ASSERT_EQ(create(H(1), ROOT, "treemod"), 0);
    EXPECT_EQ(root()->ops, &treemod_kind());
    EXPECT_EQ(std::count(module_requests_seen().begin(), module_requests_seen().end(), "sch_treemod"), 1);
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, dev->ifindex, H(1), ROOT)).error, 0);
    // The root is deleted first so that no instance uses the kind any more. Left registered, the
    // kind would be found by a later lookup without a module request, and the count of 1 above
    // depends on that request.
    orvek::unregister_qdisc(&treemod_kind());
}

TEST_F(QdiscNl, DumpsResumeWithoutGapOrRepeat)
{
    up(dev);
    ASSERT_EQ(create(H(1), ROOT, "tree"), 0);
    std::set<u32> expect = {H(1)};
    // Builds 39 children, 2: to 40:, each in its own class of 1:. With the root that makes 40
    // instances, enough to fill more than one 4096-byte part.
    for (u32 n = 2; n <= 40; n++) {
        ASSERT_EQ(add_class(H(1, n)), 0);
        ASSERT_EQ(create(H(n), H(1, n), "pfifo"), 0);
        expect.insert(H(n));
    }
    // A hidden instance is skipped without TCA_DUMP_INVISIBLE but counted.
    Qdisc* hidden = orvek::qdisc_lookup(dev, H(17));
    // Set straight on the instance, without a request. It is cleared again at the end of the test
    // so that the instance is taken down in its normal state.
    hidden->flags |= orvek::QF_INVISIBLE;
    // Read through a 4096-byte buffer, so each dump part fits in one.
    auto dump = [&](bool invisible) {
        // Each dump gets a socket of its own, so nothing unread from the previous one can mix with
        // its parts.
        int small = route_socket();
        msg_builder m = tc_req(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP, 0, 0, 0);
        if (invisible)
            m.attr(orvek::TCA_DUMP_INVISIBLE, nullptr, 0);
        EXPECT_EQ(send(small, m), int(m.b.size()));
        // A multiset keeps duplicates. An instance sent again after a resume then shows up as an
        // extra entry, which a plain set would hide; a gap shows up as a lacking one.
        std::multiset<u32> seen;
        int parts = 0;
        bool done = false;
        std::vector<u8> d;
        while (!done && recv(small, &d, 4096) > 0) {
            parts++;
            for (auto& x : split(d)) {
                done |= x.h.nlmsg_type == NLMSG_DONE;
                tc_msg t = decode(x);
                // The request names interface 0, so instances of other devices may appear in the
                // dump. They are skipped here, as is the closing NLMSG_DONE, which also passes
                // through decode.
                if (t.type == RTM_NEWQDISC && t.ifindex == dev->ifindex)
                    seen.insert(t.handle);
            }
        }
        EXPECT_TRUE(done);
        // If the whole dump fitted in one part, the comparison would pass without having tested a
        // resume. This check guards against a tree that has become too small.
        EXPECT_GT(parts, 1) << "the dump resumed";
        return seen;
    };
    auto seen = dump(false);
    std::set<u32> visible = expect;
    visible.erase(H(17));
    EXPECT_EQ(std::multiset<u32>(visible.begin(), visible.end()), seen);
    seen = dump(true);
    EXPECT_EQ(std::multiset<u32>(expect.begin(), expect.end()), seen);
    hidden->flags &= ~orvek::QF_INVISIBLE;
}

}  // namespace
}  // namespace tctest

namespace tctest {
namespace {

// An unknown default kind is asked for once as a module, then refused,
// with the default left as it was.
TEST(DefaultKind, AnUnknownNameIsAskedForOnce)
{
    // Needed because the next check compares the whole record and not just a count, and earlier
    // tests have left their names in it.
    module_requests_seen().clear();
    EXPECT_EQ(orvek::qdisc_set_default("nosuchkind"), -ENOENT);
    EXPECT_EQ(module_requests_seen(), std::vector<std::string>{"sch_nosuchkind"});
    char name[16];
    orvek::qdisc_get_default(name, sizeof(name));
    EXPECT_STREQ(name, "fq_codel");
}

}  // namespace
}  // namespace tctest

namespace tctest {
namespace {

// What the offloading driver was told: (type, handle, ingress) of root
// grafts, and the types of other set-up calls.
// Of the multiqueue root's requests, the command, the instance's handle and,
// for a graft, the queue and the child's handle.
struct mq_call {
    u32 command, handle;
    // Queue and child keep their zeros for commands other than a graft, so two such calls are
    // equal when command and handle are. The expected lists below rely on this and name just two
    // values for them.
    unsigned long queue = 0;
    u32 child = 0;
    bool operator==(const mq_call&) const = default;
};
// Lets a failed comparison print its calls. Handles are written in hexadecimal, so 1: appears as
// 10000, and the stream is set back to decimal afterwards.
std::ostream& operator<<(std::ostream& os, const mq_call& c)
{
    return os << "{" << c.command << " " << std::hex << c.handle << " " << c.queue << " " << c.child << std::dec << "}";
}

// Holds both what the driver heard and what it will reply. Assigning an empty value therefore
// clears the lists and also puts answer back to 0, success.
struct offload_log {
    std::vector<int> types;
    std::vector<u32> handles;
    std::vector<mq_call> mq;
    std::vector<std::array<u32, 3>> fifo;  // command, handle, parent
    int answer = 0;
};
// The driver callback is a plain function with no place for a test's own data, so it reaches its
// record through this one shared instance.
offload_log& offload() { static offload_log l; return l; }

// What the hardware counted besides the software queues, added to the
// multiqueue root's counters when it asks.
constexpr u64 HW_BYTES = 500, HW_PACKETS = 5;
constexpr u32 HW_DROPS = 2;

void record_mq(const orvek::tc_mq_qopt_offload* o)
{
    mq_call c{o->command, o->handle};
    if (o->command == orvek::TC_MQ_GRAFT) {
        c.queue = o->graft_params.queue;
        c.child = o->graft_params.child_handle;
    }
    // Counts are added only when the driver accepts the query. A refused query leaves the counters
    // alone, so the tests can expect 0 hardware packets after -EOPNOTSUPP. The call is recorded
    // either way.
    if (o->command == orvek::TC_MQ_STATS && !offload().answer) {
        orvek::_bstats_update(o->stats.bstats, HW_BYTES, HW_PACKETS);
        o->stats.qstats->drops += HW_DROPS;
    }
    offload().mq.push_back(c);
}

// Stands in for a driver's ndo_setup_tc. It notes the type first, then the details of the types
// the tests look at, and gives the same preset answer to every call. The data pointer is cast
// according to type, so a new type needs its own branch.
int record_setup_tc(net_device*, int type, void* data)
{
    offload().types.push_back(type);
    if (type == orvek::TC_SETUP_ROOT_QDISC)
        offload().handles.push_back(static_cast<orvek::tc_root_qopt_offload*>(data)->handle);
    if (type == orvek::TC_SETUP_QDISC_MQ)
        record_mq(static_cast<orvek::tc_mq_qopt_offload*>(data));
    // (The helpers' own tests pass no record.)
    if (type == orvek::TC_SETUP_QDISC_FIFO && data) {
        auto* o = static_cast<orvek::tc_fifo_qopt_offload*>(data);
        offload().fifo.push_back({o->command, o->handle, o->parent});
        if (o->command == orvek::TC_FIFO_STATS && !offload().answer) {
            orvek::_bstats_update(o->stats.bstats, HW_BYTES, HW_PACKETS);
            o->stats.qstats->drops += HW_DROPS;
        }
    }
    // Writes just four bytes, although the caller may pass more. The capability test uses this to
    // tell the driver's bytes from those the core zeroed.
    if (type == orvek::TC_QUERY_CAPS)
        std::memset(static_cast<orvek::tc_query_caps_base*>(data)->caps, 0x5a, 4);
    return offload().answer;
}

class OffloadNl : public TcTest {
protected:
    // The device keeps a pointer to this copy after SetUp has returned, so it is a member and not
    // a local variable.
    net_device_ops ops{};
    void SetUp() override
    {
        TcTest::SetUp();
        offload() = {};
        ops = *dev->netdev_ops;
        // The callback, the operations pointer and the feature bit are all in place before the
        // device comes up, so the log also covers the activation.
        ops.ndo_setup_tc = record_setup_tc;
        dev->netdev_ops = &ops;
        dev->features |= NETIF_F_HW_TC;
        up(dev);
    }
    // An open four-queue device whose driver records its set-up calls, with
    // or without the hardware-tc feature.
    net_device_ops mq_ops{};
    net_device* add_recording_mq(bool hw_tc)
    {
        net_device* mq = add_data_nic(4);
        mq_ops = *mq->netdev_ops;
        mq_ops.ndo_setup_tc = record_setup_tc;
        mq->netdev_ops = &mq_ops;
        // Set before the device comes up, because the default multiqueue root is made during
        // activation and tells the driver of its creation then.
        if (hw_tc)
            mq->features |= NETIF_F_HW_TC;
        up(mq);
        return mq;
    }
    // The multiqueue root's calls other than the counter queries that every
    // notification of an instance makes.
    static std::vector<mq_call> mq_changes()
    {
        // The calls are copied out in the order they were made, so a test may compare the whole
        // list or just look at its first entry.
        std::vector<mq_call> v;
        for (const mq_call& c : offload().mq)
            if (c.command != orvek::TC_MQ_STATS)
                v.push_back(c);
        return v;
    }
};

TEST_F(OffloadNl, RootGraftsAreToldToTheDriver)
{
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(1), ROOT, "pfifo")).error, 0);
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, dev->ifindex, H(1), ROOT)).error, 0);
    // (pfifo tells the driver of itself too, with its own type.)
    EXPECT_EQ(std::count(offload().types.begin(), offload().types.end(), orvek::TC_SETUP_ROOT_QDISC), 2);
    // The creation tells the driver handle 1: and the deletion tells it 0. Nothing was cleared
    // after SetUp, so the list also shows that activating the default root made no such call.
    EXPECT_EQ(offload().handles, (std::vector<u32>{H(1), 0}));

    // Without the feature the driver hears of no graft (only of the filter
    // blocks the new and the default roots bind and unbind).
    offload() = {};
    dev->features &= ~NETIF_F_HW_TC;
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(1), ROOT, "pfifo")).error, 0);
    EXPECT_EQ(std::count_if(offload().types.begin(), offload().types.end(),
                            [](int t) { return t != orvek::TC_SETUP_BLOCK; }),
              0);
}

TEST_F(OffloadNl, DumpHelperAndCapabilities)
{
    Qdisc* q = dev->qdisc;
    struct {
        int answer;
        int result;
        bool offloaded;
    } cases[] = {{0, 0, true}, {-EOPNOTSUPP, 0, false}, {-EIO, -EIO, false}};
    // The order of the rows matters: the first sets QF_OFFLOADED, so the second proves that "not
    // supported" clears a flag that was set. That answer counts as success without offload, while
    // -EIO is handed back to the caller.
    for (auto& c : cases) {
        offload().answer = c.answer;
        rtnl_lock();
        EXPECT_EQ(orvek::qdisc_offload_dump_helper(q, 18, nullptr), c.result) << c.answer;
        rtnl_unlock();
        EXPECT_EQ(bool(q->flags & orvek::QF_OFFLOADED), c.offloaded) << c.answer;
    }
    q->flags &= ~orvek::QF_OFFLOADED;
    u8 caps[8];
    // The buffer is filled with 0xff beforehand. After the query, byte 0 holds the driver's 0x5a
    // and byte 4 holds 0, which it can only have from being zeroed, since the driver writes no
    // further than byte 3.
    std::memset(caps, 0xff, sizeof(caps));
    offload().answer = 0;
    orvek::qdisc_offload_query_caps(dev, 18, caps, sizeof(caps));
    EXPECT_EQ(caps[0], 0x5a) << "the driver wrote its answer";
    EXPECT_EQ(caps[4], 0) << "the rest was zeroed first";
    EXPECT_EQ(offload().types.back(), orvek::TC_QUERY_CAPS);
}

// The packet and byte FIFOs tell an offloading driver of each set-up, each
// counter query and their end; the head-dropping FIFO is never offloaded.
TEST_F(OffloadNl, FifosAreToldToTheDriver)
{
    using fifo_call = std::array<u32, 3>;
    constexpr u32 REPLACE = orvek::TC_FIFO_REPLACE, DESTROY = orvek::TC_FIFO_DESTROY, STATS = orvek::TC_FIFO_STATS;
    // The head-dropping kind has an empty list, and the checks below derive from that emptiness
    // whether the flag, the counters and the destroy call are expected.
    struct {
        const char* kind;
        std::vector<fifo_call> made;  // by the creation and a change
    } kinds[] = {
        {"pfifo", {{REPLACE, H(1), ROOT}, {REPLACE, H(1), ROOT}}},
        {"bfifo", {{REPLACE, H(1), ROOT}, {REPLACE, H(1), ROOT}}},
        {"pfifo_head_drop", {}},
    };
    for (auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        offload() = {};
        u32 limit = 10;
        msg_builder m = tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(1), ROOT, k.kind);
        ASSERT_EQ(send_req(m).error, 0);
        msg_builder change = tc_req(RTM_NEWQDISC, REQ, dev->ifindex, H(1), ROOT, k.kind);
        change.attr(orvek::TCA_OPTIONS, &limit, 4);
        ASSERT_EQ(send_req(change).error, 0);
        // Each notification of the instance asked for its counters too, and
        // the driver added what it counted since the last query.
        std::vector<fifo_call> made;
        // Starts at 1 for the get request still to come, whose query is not in the log yet. Each
        // answered query adds 5 packets to the instance's own counters and they stay there: two
        // logged queries and the get make 3, so 15 packets are expected.
        u32 queries = 1;
        for (const fifo_call& c : offload().fifo) {
            if (c[0] != STATS)
                made.push_back(c);
            else
                queries++;
        }
        EXPECT_EQ(made, k.made);
        // Empties the list so that the next comparison sees the one query of the get request and
        // nothing from the creation or the change.
        offload().fifo.clear();
        auto got = tc_msgs(req(tc_req(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_ECHO, dev->ifindex, H(1), 0)));
        ASSERT_EQ(got.size(), 1u);
        bool offloads = !k.made.empty();
        std::vector<fifo_call> queried;
        if (offloads)
            queried.push_back({STATS, H(1), ROOT});
        EXPECT_EQ(offload().fifo, queried);
        EXPECT_EQ(got[0].attr(orvek::TCA_HW_OFFLOAD)->data[0], offloads ? 1 : 0);
        const attr_view* st = got[0].attr(orvek::TCA_STATS2);
        ASSERT_NE(st, nullptr);
        auto inner = nltest::attrs(st->data.data(), st->data.size());
        const attr_view* basic = find_attr(inner, orvek::TCA_STATS_BASIC);
        ASSERT_NE(basic, nullptr);
        u32 packets;
        // The basic statistics begin with a 64-bit byte count, so the 32-bit packet count starts
        // at offset 8. It is copied out because the attribute's bytes need not be aligned for a
        // direct read.
        std::memcpy(&packets, basic->data.data() + 8, 4);
        EXPECT_EQ(packets, offloads ? queries * u32(HW_PACKETS) : 0u);
        offload().fifo.clear();
        ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, dev->ifindex, H(1), ROOT)).error, 0);
        // Only the last call is compared. For the kind that is not offloaded the list is empty,
        // and the all-zero value stands for "no call" on both sides.
        fifo_call last = offload().fifo.empty() ? fifo_call{} : offload().fifo.back();
        fifo_call destroyed = offloads ? fifo_call{DESTROY, H(1), ROOT} : fifo_call{};
        EXPECT_EQ(last, destroyed);
    }

    // The driver's answer to a counter query: "not supported" is no
    // offload, another refusal fails the dump.
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(1), ROOT, "pfifo")).error, 0);
    for (int answer : {-EOPNOTSUPP, -EIO}) {
        SCOPED_TRACE(answer);
        offload().answer = answer;
        auto got = tc_msgs(req(tc_req(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_ECHO, dev->ifindex, H(1), 0)));
        // -EOPNOTSUPP still brings a reply, with the hardware flag at 0. With -EIO the dump fails
        // and no instance message arrives.
        ASSERT_EQ(got.size(), answer == -EOPNOTSUPP ? 1u : 0u);
        if (!got.empty()) {
            EXPECT_EQ(got[0].attr(orvek::TCA_HW_OFFLOAD)->data[0], 0);
        }
    }
    offload().answer = 0;
}

// The multiqueue root tells an offloading driver of its creation, its
// children's grafts, its counters (to which the driver adds its own) and
// its destruction; the driver's answers count as for any kind.
TEST_F(OffloadNl, MultiqueueRootIsToldToTheDriver)
{
    net_device* mq = add_recording_mq(true);
    ASSERT_EQ(mq->qdisc->ops, &orvek::mq_qdisc_ops);
    // The default root of the activation was made and told like any other.
    u32 dflt = mq->qdisc->handle;
    EXPECT_EQ(mq_changes(), std::vector<mq_call>{(mq_call{orvek::TC_MQ_CREATE, dflt})});

    offload().mq.clear();
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(1), ROOT, "mq")).error, 0);
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(2), H(1, 3), "pfifo")).error, 0);
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, mq->ifindex, H(2), H(1, 3))).error, 0);
    // The new root is created before the old one is destroyed, so for a moment the driver knows
    // both. Class 1:3 is reported as queue 2, since classes count from one and queues from zero.
    // Deleting the child is again a graft, with child handle 0.
    EXPECT_EQ(mq_changes(), (std::vector<mq_call>{{orvek::TC_MQ_CREATE, H(1)},
                                                  {orvek::TC_MQ_DESTROY, dflt},
                                                  {orvek::TC_MQ_GRAFT, H(1), 2, H(2)},
                                                  {orvek::TC_MQ_GRAFT, H(1), 2, 0}}));

    // A dump: the driver's counts are added to the children's sums, and an
    // answer other than "not supported" fails the dump.
    struct {
        int answer;
        bool replied;
        u8 in_hw;
        u32 packets;
    } cases[] = {{0, true, 1, u32(HW_PACKETS)}, {-EOPNOTSUPP, true, 0, 0}, {-EIO, false, 0, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.answer);
        offload().answer = c.answer;
        offload().mq.clear();
        auto got = tc_msgs(req(tc_req(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_ECHO, mq->ifindex, H(1), 0)));
        EXPECT_EQ(offload().mq, (std::vector<mq_call>{{orvek::TC_MQ_STATS, H(1)}}));
        ASSERT_EQ(got.size(), c.replied ? 1u : 0u);
        if (!c.replied)
            continue;
        ASSERT_NE(got[0].attr(orvek::TCA_HW_OFFLOAD), nullptr);
        EXPECT_EQ(got[0].attr(orvek::TCA_HW_OFFLOAD)->data[0], c.in_hw);
        const attr_view* st = got[0].attr(orvek::TCA_STATS2);
        ASSERT_NE(st, nullptr);
        auto inner = nltest::attrs(st->data.data(), st->data.size());
        const attr_view* basic = find_attr(inner, orvek::TCA_STATS_BASIC);
        ASSERT_NE(basic, nullptr);
        ASSERT_GE(basic->data.size(), 12u);
        u32 packets;
        std::memcpy(&packets, basic->data.data() + 8, 4);
        // The root's figures are built anew from its children for each dump: the first case reads
        // 0 + 5 = 5, and the second reads 0 again although the driver had added 5 before. The FIFO
        // counters differ in this, as there the driver's packets pile up.
        EXPECT_EQ(packets, c.packets);
    }

    // A graft the driver refuses while the root is in hardware is reported;
    // the child is grafted all the same.
    offload().answer = 0;
    // The last case above answered -EIO and left the root marked as not offloaded. A successful
    // dump sets the mark again; without it the refused graft below would go unreported.
    req(tc_req(RTM_GETQDISC, NLM_F_REQUEST, mq->ifindex, H(1), 0));
    ASSERT_TRUE(mq->qdisc->flags & orvek::QF_OFFLOADED);
    offload().answer = -EIO;
    ack a = send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(3), H(1, 1), "pfifo"));
    // The acknowledgement carries success and a message at once, so the text is a warning. Class
    // 1:1 is queue 0, where the new child is then found.
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.msg, "Offloading graft operation failed.");
    EXPECT_EQ(orvek::netdev_get_tx_queue(mq, 0)->qdisc_sleeping->handle, H(3));

    offload().answer = 0;
    offload().mq.clear();
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, mq->ifindex, H(1), ROOT)).error, 0);
    ASSERT_FALSE(mq_changes().empty());
    // The destruction of 1: has to come first. Calls for the default root that takes its place may
    // follow, so the rest of the list is left unchecked.
    EXPECT_EQ(mq_changes()[0], (mq_call{orvek::TC_MQ_DESTROY, H(1)}));
}

// Without the hardware-tc feature the driver hears nothing of the root, and
// its instances behave as on any device.
TEST_F(OffloadNl, MultiqueueRootWithoutTheFeatureTellsNothing)
{
    net_device* mq = add_recording_mq(false);
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(1), ROOT, "mq")).error, 0);
    ack a = send_req(tc_req(RTM_NEWQDISC, CREATE, mq->ifindex, H(2), H(1, 2), "pfifo"));
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.msg, "");
    auto got = tc_msgs(req(tc_req(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_ECHO, mq->ifindex, H(1), 0)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].attr(orvek::TCA_HW_OFFLOAD)->data[0], 0);
    ASSERT_EQ(send_req(tc_req(RTM_DELQDISC, REQ, mq->ifindex, H(1), ROOT)).error, 0);
    // The log was last cleared in SetUp, before this device was opened. The check therefore covers
    // the activation, the graft, the counter queries and the deletion.
    EXPECT_TRUE(offload().mq.empty());
}

// A refused graft is reported only when something offloaded is involved,
// and only for a real new instance.
TEST_F(OffloadNl, AFailedGraftOfAnOffloadedTreeIsReported)
{
    Qdisc* q = dev->qdisc;
    // The driver refuses each graft in the table, so the rows differ only in whether the refusal
    // is worth a message.
    offload().answer = -EIO;
    orvek::tc_root_qopt_offload rec{};
    struct {
        const char* what;
        Qdisc* nw;
        bool offloaded;
        const char* msg;
    } cases[] = {
        {"nothing offloaded", q, false, ""},
        {"the new instance offloaded", q, true, "Offloading graft operation failed."},
        {"no new instance", nullptr, true, ""},
        {"the no-op instance", &orvek::noop_qdisc, true, ""},
    };
    for (auto& c : cases) {
        if (c.offloaded)
            q->flags |= orvek::QF_OFFLOADED;
        else
            q->flags &= ~orvek::QF_OFFLOADED;
        // A fresh one for each row, so that a message from an earlier row cannot satisfy or spoil
        // a later check.
        netlink_ext_ack ack{};
        rtnl_lock();
        // When the new instance is not q, q is passed as the old one. The last two rows thus have
        // an offloaded old instance and a refused graft, yet stay silent because null and the
        // no-op instance are not real replacements.
        orvek::qdisc_offload_graft_helper(dev, nullptr, c.nw, c.nw == q ? nullptr : q, orvek::TC_SETUP_ROOT_QDISC, &rec,
                                          &ack);
        rtnl_unlock();
        EXPECT_STREQ(ack._msg ? ack._msg : "", c.msg) << c.what;
    }
    // The flag was set by hand and the last row leaves it on. It is taken off so that the device's
    // teardown does not find a root marked as offloaded.
    q->flags &= ~orvek::QF_OFFLOADED;
}

}  // namespace
}  // namespace tctest
