// Devlink rate objects: leaves of ports and named nodes, the set, new and
// delete commands with their checks, parent links with their counts and
// cycles refused, partial sets, the dump order, the eswitch check and the
// driver's teardown.
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/genetlink.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include <memory>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// The hooks below are plain functions in an ops table, so they report through this shared log.
// Entries keep call order, and tests clear it just before the step whose calls they compare.
std::vector<std::string> calls;
// Return value of the tx_max hook. Setting it to an errno such as -EIO makes a request fail
// halfway; start() puts it back to 0 so that one test's failure cannot reach the next.
int max_err = 0;

// A node is labelled by its name. A leaf has a null name and takes its port index, so port 1 gives
// "leaf1", the same label that dump() builds.
std::string who(devlink_rate* r) { return r->name ? r->name : "leaf" + std::to_string(r->port->index); }
int share(devlink_rate* r, void*, u64 v, netlink_ext_ack*)
{
    calls.push_back("share " + who(r) + " " + std::to_string(v));
    return 0;
}
int tx_max(devlink_rate* r, void*, u64 v, netlink_ext_ack*)
{
    // Logged before the result is returned, so a maximum that fails still appears in the log.
    calls.push_back("max " + who(r) + " " + std::to_string(v));
    return max_err;
}
int prio(devlink_rate* r, void*, u32 v, netlink_ext_ack*)
{
    calls.push_back("prio " + who(r) + " " + std::to_string(v));
    return 0;
}
int weight(devlink_rate* r, void*, u32 v, netlink_ext_ack*)
{
    calls.push_back("weight " + who(r) + " " + std::to_string(v));
    return 0;
}
int node_new(devlink_rate* r, void** priv, netlink_ext_ack*)
{
    calls.push_back("new " + who(r));
    *priv = r;
    return 0;
}
int node_del(devlink_rate* r, void*, netlink_ext_ack*)
{
    calls.push_back("del " + who(r));
    return 0;
}
// Serves leaves and nodes alike. A null p means the child is being detached and is logged as "-",
// for example "parent leaf1 -".
int parent_set(devlink_rate* c, devlink_rate* p, void*, void*, netlink_ext_ack*)
{
    calls.push_back("parent " + who(c) + " " + (p ? who(p) : "-"));
    return 0;
}
// Accepts every mode, so the -EBUSY expected for a mode change while nodes exist cannot come from
// the driver hook.
int accept_mode_set(devlink*, u16, netlink_ext_ack*) { return 0; }

constexpr devlink_ops make_full_rate_ops()
{
    devlink_ops o{};
    o.eswitch_mode_set = accept_mode_set;
    o.rate_leaf_tx_share_set = share;
    o.rate_leaf_tx_max_set = tx_max;
    o.rate_leaf_tx_priority_set = prio;
    o.rate_leaf_tx_weight_set = weight;
    o.rate_node_tx_share_set = share;
    o.rate_node_tx_max_set = tx_max;
    o.rate_node_tx_priority_set = prio;
    o.rate_node_tx_weight_set = weight;
    o.rate_node_new = node_new;
    o.rate_node_del = node_del;
    o.rate_leaf_parent_set = parent_set;
    o.rate_node_parent_set = parent_set;
    return o;
}
// Value initialisation leaves every other hook null, which is what makes requests for a maximum, a
// priority, a parent or a new node come back as -EOPNOTSUPP.
constexpr devlink_ops make_share_only()
{
    devlink_ops o{};
    o.rate_leaf_tx_share_set = share;
    return o;
}
const devlink_ops rate_ops = make_full_rate_ops();
const devlink_ops share_only_ops = make_share_only();

class Rates : public NlTest {
protected:
    int s = -1;
    std::unique_ptr<test_dev> dev;
    // Stays null until start() has allocated the instance; TearDown() uses it to decide whether
    // there is anything to take apart.
    devlink* dl = nullptr;
    devlink_port ports[2]{};

    void start(const devlink_ops* ops)
    {
        calls.clear();
        max_err = 0;
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        // Extended acks carry the message text in the error reply. Without this option says()
        // would have no text to find.
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        // The name must match the device name that req() puts in each message.
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(ops, 0, &dev->dev);
        ASSERT_NE(dl, nullptr);
        ASSERT_EQ(devlink_register(dl), 0);
        // The devl_ calls expect the caller to hold the instance lock, while devlink_register() is
        // called without it.
        devl_lock(dl);
        for (unsigned i = 0; i < 2; i++) {
            devlink_port_attrs a{};
            a.flavour = DEVLINK_PORT_FLAVOUR_PCI_VF;
            devlink_port_attrs_set(&ports[i], &a);
            // Port indexes start at 1, so ports[0] is "leaf1" and ports[1] is "leaf2".
            ASSERT_EQ(devl_port_register_with_ops(dl, &ports[i], i + 1, nullptr), 0);
            ASSERT_EQ(devl_rate_leaf_create(&ports[i], nullptr, nullptr), 0);
        }
        devl_unlock(dl);
    }
    void TearDown() override
    {
        if (dl) {
            devl_lock(dl);
            // Nodes go first, while the leaves attached to them still exist to be detached. Each
            // leaf then goes before the port it belongs to.
            devl_rate_nodes_destroy(dl);
            for (auto& p : ports) {
                devl_rate_leaf_destroy(&p);
                devl_port_unregister(&p);
            }
            devl_unlock(dl);
            devlink_unregister(dl);
            devlink_free(dl);
        }
        // Wait for pending RCU callbacks first, then for queued work, so that work queued by a
        // callback is flushed too. The device itself is released later, with the fixture.
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    // Starts a message addressed to the test device. Callers append their attributes and hand it
    // to ask(), which finishes it.
    msg_builder req(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(devlink_nl_family.id), flags, 9);
        genlmsghdr g{cmd, 1, 0};
        // The generic netlink header is four bytes: command, version and a reserved field. dump()
        // skips the same four when parsing replies.
        m.raw(&g, 4);
        m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
        m.str(DEVLINK_ATTR_DEV_NAME, "sw0");
        return m;
    }
    std::vector<nl_msg> ask(msg_builder& m)
    {
        m.fix();
        EXPECT_EQ(send(s, m), int(m.b.size()));
        return drain(s);
    }
    // Returns the first ack's code: 0 for success or a negative errno. With no ack it returns 1,
    // which matches neither kind of expectation.
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        return 1;
    }
    static bool says(const std::vector<nl_msg>& ans, const char* text)
    {
        // Searches the raw payload bytes without parsing attributes. Adding the length to i,
        // rather than subtracting it from the size, keeps a payload shorter than the text from
        // wrapping around.
        for (auto& x : ans)
            for (size_t i = 0; i + std::strlen(text) <= x.payload.size(); i++)
                if (std::memcmp(x.payload.data() + i, text, std::strlen(text)) == 0)
                    return true;
        return false;
    }
    // A request on a node (by name) or a leaf (by port index).
    struct target {
        // A non-null pointer selects the node and port is then ignored; null selects the leaf by
        // port.
        const char* node;
        u32 port;
    };
    // Zero numbers and a null parent mean the attribute is left out, so this helper cannot send an
    // explicit 0. Values of 200 and 950 with no priority send only a share and a maximum.
    int rate(u8 cmd, target t, const char* parent = nullptr, std::vector<nl_msg>* out = nullptr, u64 tx_share = 0,
             u64 tx_maxv = 0, u32 priority = 0)
    {
        auto m = req(cmd);
        if (t.node)
            m.str(DEVLINK_ATTR_RATE_NODE_NAME, t.node);
        else
            m.u32a(DEVLINK_ATTR_PORT_INDEX, t.port);
        if (tx_share)
            m.attr(DEVLINK_ATTR_RATE_TX_SHARE, &tx_share, 8);
        if (tx_maxv)
            m.attr(DEVLINK_ATTR_RATE_TX_MAX, &tx_maxv, 8);
        if (priority)
            m.u32a(DEVLINK_ATTR_RATE_TX_PRIORITY, priority);
        if (parent)
            m.str(DEVLINK_ATTR_RATE_PARENT_NODE_NAME, parent);
        auto ans = ask(m);
        if (out)
            *out = ans;
        return ack(ans);
    }
    // "name:parent" per object of a dump, in order.
    std::vector<std::string> dump()
    {
        auto m = req(DEVLINK_CMD_RATE_GET, NLM_F_REQUEST | NLM_F_DUMP);
        std::vector<std::string> out;
        for (auto& x : ask(m)) {
            // Skips control messages, such as the one that ends the dump.
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            auto a = attrs(x.payload.data() + 4, x.payload.size() - 4);
            auto name = find_attr(a, DEVLINK_ATTR_RATE_NODE_NAME);
            auto port = find_attr(a, DEVLINK_ATTR_PORT_INDEX);
            auto parent = find_attr(a, DEVLINK_ATTR_RATE_PARENT_NODE_NAME);
            out.push_back((name ? name->str() : "leaf" + std::to_string(port->u32v())) + ":" +
                          (parent ? parent->str() : "-"));
        }
        return out;
    }
};

TEST_F(Rates, NodesParentsAndDeletion)
{
    start(&rate_ops);
    std::vector<nl_msg> ans;
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_NEW, {"123", 0}), -EINVAL);
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_NEW, {"", 0}), -EINVAL);
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_NEW, {"q1", 0}), 0);
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_NEW, {"q1", 0}), -EEXIST);
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_NEW, {"q2", 0}, "q1"), 0);
    // Nodes come first in the dump (inserted at the head), leaves after.
    EXPECT_EQ(dump(), (std::vector<std::string>{"q2:q1", "q1:-", "leaf1:-", "leaf2:-"}));

    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {"q1", 0}, "q1", &ans), -EINVAL);
    EXPECT_TRUE(says(ans, "Parent to self is not allowed"));
    // q2 already hangs below q1, so putting q1 under q2 would close the loop q1, q2, q1.
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {"q1", 0}, "q2", &ans), -EEXIST);
    EXPECT_TRUE(says(ans, "Node is already a parent of parent node."));
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, "nope"), -ENODEV);
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 9}), -ENODEV);

    // Detaching a leaf with no parent calls nothing.
    calls.clear();
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, ""), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, "q2"), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"parent leaf1 q2"});

    // q2 has a child: it stays, and so does the leaf.
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_DEL, {"q2", 0}, nullptr, &ans), -EBUSY);
    EXPECT_TRUE(says(ans, "Node has children. Cannot delete node."));
    EXPECT_EQ(dump(), (std::vector<std::string>{"q2:q1", "q1:-", "leaf1:q2", "leaf2:-"}));
    // Moving the leaf to q1 moves the count too.
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, "q1"), 0);
    calls.clear();
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_DEL, {"q2", 0}), 0);
    // Deleting q2 while it is under q1 calls only the delete hook, with no separate detach. It
    // must still release q1's count, or the last delete of q1 below would stay busy.
    EXPECT_EQ(calls, std::vector<std::string>{"del q2"});
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_DEL, {"q1", 0}), -EBUSY);
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, ""), 0);
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_DEL, {"q1", 0}), 0);
    EXPECT_EQ(dump(), (std::vector<std::string>{"leaf1:-", "leaf2:-"}));
}

TEST_F(Rates, SetAppliesInOrderAndKeepsWhatWasApplied)
{
    start(&rate_ops);
    calls.clear();
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 2}, nullptr, nullptr, 100, 900, 3), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"share leaf2 100", "max leaf2 900", "prio leaf2 3"}));
    // A failing maximum leaves the new share in force.
    max_err = -EIO;
    // The share hook succeeds and 200 is stored; the maximum then fails, so 900 from the first
    // request remains.
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 2}, nullptr, nullptr, 200, 950), -EIO);
    EXPECT_EQ(ports[1].devlink_rate->tx_share, 200u);
    EXPECT_EQ(ports[1].devlink_rate->tx_max, 900u);
    // A node whose settings fail is deleted again.
    calls.clear();
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_NEW, {"q9", 0}, nullptr, nullptr, 5, 6), -EIO);
    // max_err is still -EIO here, so creation gets as far as the maximum and is then undone
    // through the delete hook.
    EXPECT_EQ(calls, (std::vector<std::string>{"new q9", "share q9 5", "max q9 6", "del q9"}));
    EXPECT_EQ(dump(), (std::vector<std::string>{"leaf1:-", "leaf2:-"}));
    // Nodes block an eswitch mode change.
    max_err = 0;
    ASSERT_EQ(rate(DEVLINK_CMD_RATE_NEW, {"q1", 0}), 0);
    auto es = req(DEVLINK_CMD_ESWITCH_SET);
    u16 mode = DEVLINK_ESWITCH_MODE_SWITCHDEV;
    es.attr(DEVLINK_ATTR_ESWITCH_MODE, &mode, 2);
    auto ans = ask(es);
    EXPECT_EQ(ack(ans), -EBUSY);
    EXPECT_TRUE(says(ans, "Rate node(s) exists."));
    // The driver's teardown detaches and deletes without notifications.
    ASSERT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, "q1"), 0);
    calls.clear();
    devl_lock(dl);
    devl_rate_nodes_destroy(dl);
    devl_unlock(dl);
    EXPECT_EQ(calls, (std::vector<std::string>{"parent leaf1 -", "del q1"}));
    // Only nodes were destroyed; both leaves remain, now without a parent. TearDown() repeats the
    // call with no nodes left.
    EXPECT_EQ(dump(), (std::vector<std::string>{"leaf1:-", "leaf2:-"}));
}

TEST_F(Rates, UnsupportedAttributesAreRefusedBeforeAnyHook)
{
    start(&share_only_ops);
    std::vector<nl_msg> ans;
    calls.clear();
    // The share of 100 is supported but the priority of 4 is not. The whole request is refused up
    // front, so the share hook must not run either.
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, nullptr, &ans, 100, 0, 4), -EOPNOTSUPP);
    EXPECT_TRUE(says(ans, "TX priority set isn't supported for the leafs"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, nullptr, &ans, 0, 5), -EOPNOTSUPP);
    EXPECT_TRUE(says(ans, "TX max set isn't supported for the leafs"));
    // No node "x" exists, yet the answer is -EOPNOTSUPP rather than -ENODEV: support is checked
    // before the name matters.
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, "x", &ans), -EOPNOTSUPP);
    EXPECT_TRUE(says(ans, "Parent set isn't supported for the leafs"));
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_NEW, {"q1", 0}, nullptr, &ans), -EOPNOTSUPP);
    EXPECT_TRUE(says(ans, "Rate nodes aren't supported"));
    EXPECT_EQ(rate(DEVLINK_CMD_RATE_SET, {nullptr, 1}, nullptr, nullptr, 100), 0);
    // The log has not been cleared since the start of the test, so this single entry also proves
    // that none of the refused requests reached a hook.
    EXPECT_EQ(calls, std::vector<std::string>{"share leaf1 100"});
}

}  // namespace
}  // namespace dltest
