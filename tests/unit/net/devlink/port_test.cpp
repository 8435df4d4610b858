// Devlink ports: names, registration with its notifications and the type
// warning, the port commands over the generic netlink socket, and the
// switch identity and link-message handle the device core asks for.
#include <orvek/devlink.h>
#include <orvek/genetlink.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include <memory>
#include <optional>
#include <set>
#include <new>

#include "../netlink/nl_fixture.h"
#include "devl_internal.h"
#include "support/console_capture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// A port record of the test driver with its hooks' log.
struct tport {
    devlink_port dp{};
    std::vector<std::string>* log = nullptr;
};

std::vector<std::string> hook_log;
devlink_port* created;  // the port-new hook's last port
// Points at the fixture's vector, set in SetUp, so that the port_new hook, a plain function, can
// hand its port over to the running test.
std::vector<std::unique_ptr<tport>>* owned;

int split_hook(devlink*, devlink_port* p, unsigned count, netlink_ext_ack*)
{
    hook_log.push_back("split " + std::to_string(p->index) + " " + std::to_string(count));
    return 0;
}
// Fails on purpose: the -EBUSY must come back to the requester unchanged.
int unsplit(devlink*, devlink_port* p, netlink_ext_ack*)
{
    hook_log.push_back("unsplit " + std::to_string(p->index));
    return -EBUSY;
}
// Logs the wish and leaves the port's type as it is. A real driver would report the new type
// later, so tests that need a type write it themselves.
int type_set(devlink_port* p, devlink_port_type t)
{
    hook_log.push_back("type " + std::to_string(t));
    return 0;
}
// Uses the devl_ form because the hook runs with the instance lock held. The record stays in the
// fixture's vector with registered cleared, so TearDown passes over it.
int port_del(devlink*, devlink_port* p, netlink_ext_ack*)
{
    hook_log.push_back("del " + std::to_string(p->index));
    devl_port_unregister(p);
    return 0;
}
// Starts from zeroes, so a hook that is not named here is null, and devlink takes that as not
// supported by the port.
constexpr devlink_port_ops port_ops = [] {
    devlink_port_ops o{};
    o.port_split = split_hook;
    o.port_unsplit = unsplit;
    o.port_type_set = type_set;
    o.port_del = port_del;
    return o;
}();

// The function behind a port: hardware address, capabilities and state,
// with a log of the settings applied and answers the test sets.
struct fn_model {
    std::vector<u8> hw_addr{0x02, 0, 0, 0, 0, 7};
    // A non-zero error makes the getter fail. -EOPNOTSUPP has a meaning of its own: the value is
    // left out of the message and the request does not fail.
    int hw_addr_err = 0;
    bool roce = true, migratable = false;
    int roce_err = 0;
    // The tests show which values devlink takes: a state of 2 or an operational state of 5 makes
    // the whole get fail with -EINVAL.
    u8 state = 1, opstate = 0;
    int state_err = 0;
} fn;

// On an error the buffer and the length are left untouched. Otherwise the length follows the
// vector, six bytes by default.
int fn_hw_addr_get(devlink_port*, u8* a, int* len, netlink_ext_ack*)
{
    if (fn.hw_addr_err)
        return fn.hw_addr_err;
    std::memcpy(a, fn.hw_addr.data(), fn.hw_addr.size());
    *len = int(fn.hw_addr.size());
    return 0;
}
// Replaces the stored address, so a later get reports the new one. The log has the length alone,
// as in "hw_addr 6".
int fn_hw_addr_set(devlink_port*, const u8* a, int len, netlink_ext_ack*)
{
    fn.hw_addr.assign(a, a + len);
    hook_log.push_back("hw_addr " + std::to_string(len));
    return 0;
}
int fn_roce_get(devlink_port*, bool* on, netlink_ext_ack*)
{
    *on = fn.roce;
    return fn.roce_err;
}
// Logs the request without changing the model, as do the migratable and state setters, so a get
// after a set still shows the old value.
int fn_roce_set(devlink_port*, bool on, netlink_ext_ack*)
{
    hook_log.push_back(std::string("roce ") + (on ? "1" : "0"));
    return 0;
}
int fn_migratable_get(devlink_port*, bool* on, netlink_ext_ack*)
{
    *on = fn.migratable;
    return 0;
}
int fn_migratable_set(devlink_port*, bool on, netlink_ext_ack*)
{
    hook_log.push_back(std::string("migratable ") + (on ? "1" : "0"));
    return 0;
}
int fn_state_get(devlink_port*, u8* state, u8* opstate, netlink_ext_ack*)
{
    *state = fn.state;
    *opstate = fn.opstate;
    return fn.state_err;
}
int fn_state_set(devlink_port*, u8 state, netlink_ext_ack*)
{
    hook_log.push_back("state " + std::to_string(state));
    return 0;
}
constexpr devlink_port_ops fn_ops = [] {
    devlink_port_ops o{};
    o.port_fn_hw_addr_get = fn_hw_addr_get;
    o.port_fn_hw_addr_set = fn_hw_addr_set;
    o.port_fn_roce_get = fn_roce_get;
    o.port_fn_roce_set = fn_roce_set;
    o.port_fn_migratable_get = fn_migratable_get;
    o.port_fn_migratable_set = fn_migratable_set;
    o.port_fn_state_get = fn_state_get;
    o.port_fn_state_set = fn_state_set;
    return o;
}();
// Only the getters: every setting is refused.
constexpr devlink_port_ops fn_get_ops = [] {
    devlink_port_ops o{};
    o.port_fn_hw_addr_get = fn_hw_addr_get;
    o.port_fn_roce_get = fn_roce_get;
    return o;
}();

// Logs what devlink took from the request, with "-" for parts that were not given: "new 7 pf0
// c70000 i-" is flavour 7 on PF 0 with controller 70000 and no index. Without a requested index
// the port gets 50.
int port_new(devlink* dl, const devlink_port_new_attrs* a, netlink_ext_ack*, devlink_port** out)
{
    hook_log.push_back("new " + std::to_string(a->flavour) + " pf" + std::to_string(a->pfnum) + " c" +
                       (a->controller_valid ? std::to_string(a->controller) : "-") + " i" +
                       (a->port_index_valid ? std::to_string(a->port_index) : "-"));
    // Held by a unique_ptr until registration succeeds, so a refused port is freed on the early
    // return. Moving the pointer into the vector later does not move the port, and the address
    // handed out stays valid.
    auto p = std::make_unique<tport>();
    devlink_port_attrs_pci_sf_set(&p->dp, a->controller, a->pfnum, a->sfnum, false);
    int err = devl_port_register_with_ops(dl, &p->dp, a->port_index_valid ? a->port_index : 50, &port_ops);
    if (err)
        return err;
    *out = &p->dp;
    created = &p->dp;
    owned->push_back(std::move(p));
    return 0;
}

// Creation is the one hook on the instance. Splitting, type, deletion and function hooks come with
// each port at its registration.
constexpr devlink_ops port_new_ops = [] {
    devlink_ops o{};
    o.port_new = port_new;
    return o;
}();

// Builds a physical port whose switch id is the four bytes 0a 0b 0c 0d. The defaults give a whole
// port that cannot be split; the lane count matters for split requests.
devlink_port_attrs phys(u32 number, bool split = false, u32 sub = 0, bool splittable = false, u32 lanes = 0)
{
    devlink_port_attrs a{};
    a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
    a.phys.port_number = number;
    a.split = split;
    a.phys.split_subport_number = sub;
    a.splittable = splittable;
    a.lanes = lanes;
    a.switch_id.id_len = 4;
    std::memcpy(a.switch_id.id, "\x0a\x0b\x0c\x0d", 4);
    return a;
}

class Ports : public NlTest {
protected:
    int s = -1;
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;
    // Owns the ports through pointers because devlink keeps the address of each registered port,
    // and a growing vector would otherwise move them.
    std::vector<std::unique_ptr<tport>> ports;

    void SetUp() override
    {
        NlTest::SetUp();
        hook_log.clear();
        owned = &ports;
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(&port_new_ops, 0, &dev->dev);
        ASSERT_NE(dl, nullptr);
        ASSERT_EQ(devlink_register(dl), 0);
    }
    void TearDown() override
    {
        // Takes out whatever is still registered, as tests may have removed some already. A port
        // with a type has it cleared first, under the instance lock. The records themselves are
        // freed only after the instance is gone.
        for (auto& p : ports)
            if (p->dp.registered) {
                if (p->dp.type != DEVLINK_PORT_TYPE_NOTSET) {
                    devl_lock(dl);
                    devlink_port_type_clear(&p->dp);
                    devl_unlock(dl);
                }
                devlink_port_unregister(&p->dp);
            }
        devlink_unregister(dl);
        devlink_free(dl);
        ports.clear();
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    // The attributes must be set before registration, since the type warning and the announcement
    // depend on the flavour. The pointer returned stays valid until TearDown clears the vector.
    devlink_port* add_port(u32 index, const devlink_port_attrs& a)
    {
        auto p = std::make_unique<tport>();
        devlink_port_attrs_set(&p->dp, &a);
        EXPECT_EQ(devlink_port_register_with_ops(dl, &p->dp, index, &port_ops), 0);
        ports.push_back(std::move(p));
        return &ports.back()->dp;
    }
    msg_builder req(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(devlink_nl_family.id), flags, 9);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
        m.str(DEVLINK_ATTR_DEV_NAME, "sw0");
        return m;
    }
    // Reads until the socket has nothing more, so a dump that arrives in many parts comes back as
    // one list. The length is the size of each read, which lets a test force small parts.
    std::vector<nl_msg> ask(msg_builder& m, size_t len = BUFSZ)
    {
        m.fix();
        EXPECT_EQ(send(s, m), int(m.b.size()));
        std::vector<nl_msg> all;
        // Bounds the number of reads, so a dump that did not end would fail its checks and not
        // hang the test.
        for (int guard = 0; guard < 1000; guard++) {
            std::vector<u8> d;
            if (recv(s, &d, len) <= 0)
                break;
            for (auto& x : split(d))
                all.push_back(x);
        }
        return all;
    }
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        return 1;
    }
    static bool says(const std::vector<nl_msg>& ans, const char* text)
    {
        for (auto& x : ans)
            for (size_t i = 0; i + std::strlen(text) <= x.payload.size(); i++)
                if (std::memcmp(x.payload.data() + i, text, std::strlen(text)) == 0)
                    return true;
        return false;
    }
    // Collects indices from messages with the given command alone. Port answers and announcements
    // share PORT_NEW, while removals use PORT_DEL, so a removal does not show up unless asked for.
    static std::vector<u32> port_indices(const std::vector<nl_msg>& ans, u8 cmd = DEVLINK_CMD_PORT_NEW)
    {
        std::vector<u32> out;
        for (auto& x : ans)
            if (x.h.nlmsg_type == devlink_nl_family.id && x.payload[0] == cmd)
                out.push_back(find_attr(attrs(x.payload.data() + 4, x.payload.size() - 4), DEVLINK_ATTR_PORT_INDEX)
                                  ->u32v());
        return out;
    }
};

TEST_F(Ports, Names)
{
    struct nrow {
        devlink_port_attrs attrs;
        u32 linecard;  // 0: none
        size_t len;
        int err;
        const char* name;
    };
    // The last member is true for the VF alone, and its name is the one with a controller prefix:
    // controller 1, PF 0 and VF 5 give "c1pf0vf5". The SF's members are in another order, so 88 is
    // the SF and 1 the PF.
    devlink_port_attrs vf{};
    vf.flavour = DEVLINK_PORT_FLAVOUR_PCI_VF;
    vf.pci_vf = {1, 0, 5, true};
    devlink_port_attrs pf{};
    pf.flavour = DEVLINK_PORT_FLAVOUR_PCI_PF;
    pf.pci_pf = {0, 2, false};
    devlink_port_attrs sf{};
    sf.flavour = DEVLINK_PORT_FLAVOUR_PCI_SF;
    sf.pci_sf = {0, 88, 1, false};
    devlink_port_attrs virt{};
    virt.flavour = DEVLINK_PORT_FLAVOUR_VIRTUAL;
    // The short buffers miss by a single byte. "c1pf0vf5" has 8 characters and needs 9 with its
    // NUL, and "l2p3s1" needs 7 but is given 6.
    const nrow nrows[] = {
        {phys(3), 0, 16, 0, "p3"},
        {phys(3, true, 1), 2, 16, 0, "l2p3s1"},
        {vf, 0, 16, 0, "c1pf0vf5"},
        {pf, 0, 16, 0, "pf2"},
        {sf, 0, 16, 0, "pf1sf88"},
        // Too short for the whole name: refused, never cut.
        {vf, 0, 8, -EINVAL, nullptr},
        {phys(3, true, 1), 2, 6, -EINVAL, nullptr},
        {phys(3), 0, 0, -EINVAL, nullptr},
        {virt, 0, 16, -EOPNOTSUPP, nullptr},
    };
    u32 index = 0;
    for (const nrow& r : nrows) {
        auto p = std::make_unique<tport>();
        devlink_port_attrs_set(&p->dp, &r.attrs);
        devlink_linecard lc{};
        lc.index = r.linecard;
        if (r.linecard)
            devlink_port_linecard_set(&p->dp, &lc);
        net_device nd{};
        nd.devlink_port = &p->dp;
        char buf[16];
        // Filled with no NUL in it, so a name that compares equal was written with its own
        // terminator.
        std::memset(buf, 'x', sizeof(buf));
        rtnl_lock();  // as the device core asks for the name
        EXPECT_EQ(devlink_compat_phys_port_name_get(&nd, buf, r.len), r.err) << index;
        rtnl_unlock();
        if (r.name) {
            EXPECT_STREQ(buf, r.name);
        }
        // The line card is local to this pass of the loop, so the port must not keep pointing at
        // it.
        p->dp.linecard = nullptr;
        index++;
    }
    // No devlink port, or a port without attributes.
    net_device none{};
    char buf[16];
    rtnl_lock();
    EXPECT_EQ(devlink_compat_phys_port_name_get(&none, buf, sizeof(buf)), -EOPNOTSUPP);
    devlink_port bare{};
    none.devlink_port = &bare;
    EXPECT_EQ(devlink_compat_phys_port_name_get(&none, buf, sizeof(buf)), -EOPNOTSUPP);
    rtnl_unlock();
}

TEST_F(Ports, RegistrationNotifiesAndArmsTheTypeWarning)
{
    int l = nl_socket(NETLINK_GENERIC);
    ASSERT_EQ(bind(l, 0, 0), 0);
    ASSERT_EQ(setopt(l, NETLINK_ADD_MEMBERSHIP, int(devlink_nl_family.mcgrp_offset)), 0);
    // Taken before the registration. The timer is armed somewhere between this moment and the
    // later reading of jiffies, which gives the lower and upper bounds for its expiry without an
    // exact time.
    unsigned long before = jiffies;
    devlink_port* p = add_port(3, phys(3));
    EXPECT_EQ(port_indices(drain(l)), std::vector<u32>{3});
    ASSERT_TRUE(delayed_work_pending(&p->type_warn_dw));
    EXPECT_GE(p->type_warn_dw.timer.expires, before + DEVLINK_PORT_TYPE_WARN_TIMEOUT);
    EXPECT_LE(p->type_warn_dw.timer.expires, jiffies + DEVLINK_PORT_TYPE_WARN_TIMEOUT);
    // A CPU port never warns.
    devlink_port_attrs cpu = phys(9);
    cpu.flavour = DEVLINK_PORT_FLAVOUR_CPU;
    devlink_port* c = add_port(9, cpu);
    EXPECT_FALSE(delayed_work_pending(&c->type_warn_dw));
    // An occupied index is refused and leaves the port unregistered.
    tport dup;
    devlink_port_attrs three = phys(3);
    devlink_port_attrs_set(&dup.dp, &three);
    // Leaves nothing behind to undo, which matters because this port is on the stack and TearDown
    // does not know it.
    EXPECT_EQ(devlink_port_register_with_ops(dl, &dup.dp, 3, &port_ops), -EBUSY);
    EXPECT_FALSE(dup.dp.registered);
    drain(l);

    // Setting the type cancels the warning; clearing re-arms it.
    devl_lock(dl);
    devlink_port_type_eth_set(p);
    devl_unlock(dl);
    EXPECT_FALSE(delayed_work_pending(&p->type_warn_dw));
    devl_lock(dl);
    devlink_port_type_clear(p);
    devl_unlock(dl);
    EXPECT_TRUE(delayed_work_pending(&p->type_warn_dw));
    // Two announcements: one for setting the type and one for clearing it.
    EXPECT_EQ(port_indices(drain(l)), (std::vector<u32>{3, 3}));

    // The announcement of an InfiniBand type names the IB device.
    int ibdev = 0;
    devl_lock(dl);
    // The device pointer is just an address here; the name given with it is what the message
    // carries in attribute 8.
    devlink_port_type_ib_set(p, &ibdev, "ib0");
    devl_unlock(dl);
    auto ib = drain(l);
    ASSERT_EQ(port_indices(ib), std::vector<u32>{3});
    auto ib_name = find_attr(attrs(ib[0].payload.data() + 4, ib[0].payload.size() - 4), 8);
    ASSERT_TRUE(ib_name);
    EXPECT_EQ(ib_name->str(), "ib0");
    devl_lock(dl);
    devlink_port_type_clear(p);
    devl_unlock(dl);
    drain(l);

    // When the hour is up the warning names the instance's device.
    test_support::console_capture cap;
    // Brings the waiting work forward to now, and the flush waits until it has run, so the text is
    // in the capture when it is looked for.
    mod_delayed_work(system_wq, &p->type_warn_dw, 0);
    flush_delayed_work(&p->type_warn_dw);
    EXPECT_TRUE(cap.has("Type was not set for devlink port."));

    // Unregistration announces the port's removal.
    devlink_port_unregister(p);
    EXPECT_EQ(port_indices(drain(l), DEVLINK_CMD_PORT_DEL), std::vector<u32>{3});
    EXPECT_FALSE(delayed_work_pending(&p->type_warn_dw));
}

TEST_F(Ports, GetAndDumpOverManyMessages)
{
    // Just even indices from 0 to 118, so an index differs from the port's position and a dump
    // that resumed by counting would skip or repeat ports.
    for (u32 i = 0; i < 60; i++)
        add_port(i * 2, phys(i));
    // Small reads: many parts, every port once and in order, one done.
    auto d = req(DEVLINK_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_DUMP);
    // (A socket that never read more keeps every part at its smallest.)
    auto ans = ask(d, 4096);
    auto got = port_indices(ans);
    ASSERT_EQ(got.size(), 60u);
    for (u32 i = 0; i < 60; i++)
        EXPECT_EQ(got[i], i * 2);
    size_t done = 0;
    for (auto& x : ans)
        done += x.h.nlmsg_type == NLMSG_DONE;
    EXPECT_EQ(done, 1u);
    // The dump names its instance: filtered.
    for (auto& x : ans)
        if (x.h.nlmsg_type == devlink_nl_family.id) {
            EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_DUMP_FILTERED);
        }
    auto g = req(DEVLINK_CMD_PORT_GET);
    // Index 8 belongs to the fifth port, made with phys(4), which is why attribute 78, the port
    // number, must read 4.
    g.u32a(DEVLINK_ATTR_PORT_INDEX, 8);
    ans = ask(g);
    ASSERT_EQ(port_indices(ans), std::vector<u32>{8});
    auto b = attrs(ans[0].payload.data() + 4, ans[0].payload.size() - 4);
    // Pins the order of the first attributes as well: the bus name, the device name and then the
    // port index.
    EXPECT_EQ(b[0].type, DEVLINK_ATTR_BUS_NAME);
    EXPECT_EQ(b[2].type, DEVLINK_ATTR_PORT_INDEX);
    EXPECT_EQ(find_attr(b, DEVLINK_ATTR_PORT_FLAVOUR)->u32v() & 0xffff, 0u);
    EXPECT_EQ(find_attr(b, 78)->u32v(), 4u);

}

TEST_F(Ports, SetSplitNewDelete)
{
    // Port 1 is whole, can be split and has four lanes. Port 2 is already a sub-port of a split
    // one, so it cannot be split again.
    add_port(1, phys(1, false, 0, true, 4));
    add_port(2, phys(2, true, 1, false, 4));
    auto type = [&](u16 t) {
        auto m = req(DEVLINK_CMD_PORT_SET);
        m.u32a(DEVLINK_ATTR_PORT_INDEX, 1);
        m.attr(DEVLINK_ATTR_PORT_TYPE, &t, 2);
        return ack(ask(m));
    };
    EXPECT_EQ(type(DEVLINK_PORT_TYPE_ETH), 0);
    EXPECT_EQ(hook_log, std::vector<std::string>{"type 2"});
    // The request is remembered as the desired type. The port's own type is unchanged until the
    // driver reports it, so the next step writes it directly.
    EXPECT_EQ(ports[0]->dp.desired_type, DEVLINK_PORT_TYPE_ETH);
    // The current type: nothing is called.
    ports[0]->dp.type = DEVLINK_PORT_TYPE_ETH;
    hook_log.clear();
    EXPECT_EQ(type(DEVLINK_PORT_TYPE_ETH), 0);
    EXPECT_TRUE(hook_log.empty());
    // Written back by hand so that TearDown finds a port without a type.
    ports[0]->dp.type = DEVLINK_PORT_TYPE_NOTSET;
    EXPECT_EQ(type(4), -ERANGE);

    struct row {
        u32 port;
        int count;  // -1: no count attribute
        int err;
        const char* msg;
    };
    // With four lanes just 2 and 4 are accepted. 3 does not divide them, 8 is more than there are,
    // and 1 would split nothing.
    const row rows[] = {
        {1, -1, -EINVAL, nullptr},
        {2, 2, -EINVAL, "Port cannot be split further"},
        {1, 3, -EINVAL, "Invalid split count"},
        {1, 8, -EINVAL, "Invalid split count"},
        {1, 1, -EINVAL, "Invalid split count"},
        {1, 2, 0, nullptr},
        {1, 4, 0, nullptr},
    };
    hook_log.clear();
    for (const row& r : rows) {
        auto m = req(DEVLINK_CMD_PORT_SPLIT);
        m.u32a(DEVLINK_ATTR_PORT_INDEX, r.port);
        if (r.count >= 0)
            m.u32a(DEVLINK_ATTR_PORT_SPLIT_COUNT, u32(r.count));
        auto ans = ask(m);
        EXPECT_EQ(ack(ans), r.err) << r.port << " " << r.count;
        if (r.msg) {
            EXPECT_TRUE(says(ans, r.msg)) << r.msg;
        }
    }
    // The refused counts left no entry, so devlink turned them down before calling the driver.
    EXPECT_EQ(hook_log, (std::vector<std::string>{"split 1 2", "split 1 4"}));
    devlink_port_attrs plain = phys(5);
    add_port(5, plain);
    auto m = req(DEVLINK_CMD_PORT_SPLIT);
    m.u32a(DEVLINK_ATTR_PORT_INDEX, 5);
    m.u32a(DEVLINK_ATTR_PORT_SPLIT_COUNT, 2);
    EXPECT_TRUE(says(ask(m), "Port cannot be split"));
    auto us = req(DEVLINK_CMD_PORT_UNSPLIT);
    us.u32a(DEVLINK_ATTR_PORT_INDEX, 1);
    EXPECT_EQ(ack(ask(us)), -EBUSY);

    // New port: flavour and PF are required; the controller reaches the
    // driver whole; the answer is the new port.
    hook_log.clear();
    auto nw = req(DEVLINK_CMD_PORT_NEW);
    u16 fl = DEVLINK_PORT_FLAVOUR_PCI_SF;
    nw.attr(DEVLINK_ATTR_PORT_FLAVOUR, &fl, 2);
    // A copy taken before the PF number is added. It can be sent as an incomplete request while
    // the original is built further.
    auto missing = nw;
    EXPECT_TRUE(says(ask(missing), "Port flavour or PCI PF are not specified"));
    u16 pfn = 0;
    nw.attr(DEVLINK_ATTR_PORT_PCI_PF_NUMBER, &pfn, 2);
    // Larger than 16 bits can hold: cut to a u16 it would arrive as 4464. The log must show
    // c70000.
    nw.u32a(DEVLINK_ATTR_PORT_CONTROLLER_NUMBER, 70000);
    auto ans = ask(nw);
    EXPECT_EQ(ack(ans), 0);
    EXPECT_EQ(hook_log, std::vector<std::string>{"new 7 pf0 c70000 i-"});
    // The answer names index 50, the one the hook chose, so the requester learns where its port
    // ended up.
    EXPECT_EQ(port_indices(ans), std::vector<u32>{50});
    // And it goes through its delete hook.
    auto del = req(DEVLINK_CMD_PORT_DEL);
    del.u32a(DEVLINK_ATTR_PORT_INDEX, 50);
    EXPECT_EQ(ack(ask(del)), 0);
    EXPECT_EQ(hook_log.back(), "del 50");
    EXPECT_EQ(devlink_port_get_by_index(dl, 50), nullptr);
}

TEST_F(Ports, FunctionAttributes)
{
    // SetUp does not touch this model, so the test resets it before use.
    fn = fn_model{};
    auto add = [&](u32 index, bool vf, const devlink_port_ops* ops) {
        auto p = std::make_unique<tport>();
        if (vf)
            devlink_port_attrs_pci_vf_set(&p->dp, 0, 0, 3, false);
        else
            devlink_port_attrs_pci_pf_set(&p->dp, 0, 0, false);
        EXPECT_EQ(devlink_port_register_with_ops(dl, &p->dp, index, ops), 0);
        ports.push_back(std::move(p));
    };
    // Port 1 is a VF and port 2 a PF, both with all the function hooks. Port 3 has just two
    // getters and port 4 has none. Port 1 is also ports[0], whose type is changed below.
    add(1, true, &fn_ops);
    add(2, false, &fn_ops);
    add(3, false, &fn_get_ops);
    add(4, false, &port_ops);
    // The function nest of a port's message, or none.
    auto function = [&](u32 index, int* err = nullptr) -> std::optional<std::vector<attr_view>> {
        auto m = req(DEVLINK_CMD_PORT_GET);
        m.u32a(DEVLINK_ATTR_PORT_INDEX, index);
        auto ans = ask(m);
        if (err)
            *err = ack(ans);
        for (auto& x : ans)
            if (x.h.nlmsg_type == devlink_nl_family.id) {
                auto top = attrs(x.payload.data() + 4, x.payload.size() - 4);
                if (auto f = find_attr(top, DEVLINK_ATTR_PORT_FUNCTION)) {
                    u16 raw;
                    std::memcpy(&raw, x.payload.data() + 4 + f->off + 2, 2);
                    EXPECT_EQ(raw, DEVLINK_ATTR_PORT_FUNCTION);  // written without the nested flag
                    return attrs(f->data.data(), f->data.size());
                }
            }
        // Means either that the message had no function nest or that there was no message at all;
        // err tells the two apart.
        return std::nullopt;
    };
    // Gives the value and the selector of the capability bitfield, or two zeroes if it is absent.
    // The selector says which capabilities are known, the value which of them are on.
    auto caps = [](const std::vector<attr_view>& f) {
        auto c = find_attr(f, 4);
        nla_bitfield32 b{};
        if (c)
            std::memcpy(&b, c->data.data(), 8);
        return std::make_pair(b.value, b.selector);
    };
    auto vf = function(1);
    ASSERT_TRUE(vf);
    EXPECT_EQ(find_attr(*vf, 1)->data, fn.hw_addr);
    EXPECT_EQ(caps(*vf), std::make_pair(1u, 3u));  // RoCE on, migratable off (VF ports only)
    EXPECT_EQ(find_attr(*vf, 2)->data[0], 1);
    EXPECT_EQ(find_attr(*vf, 3)->data[0], 0);
    // The PF has the same hooks as the VF, yet its selector is 1 and not 3, because migratable is
    // reported for VFs alone.
    EXPECT_EQ(caps(*function(2)), std::make_pair(1u, 1u));
    EXPECT_FALSE(function(4));  // no hooks: no nest
    fn.hw_addr_err = -EOPNOTSUPP;
    fn.roce_err = -EOPNOTSUPP;
    EXPECT_FALSE(function(3));  // every value left out: no nest
    fn.hw_addr_err = 0;
    fn.roce_err = 0;
    // A value out of range fails the whole get, unlike -EOPNOTSUPP, which just leaves the one
    // value out.
    fn.state = 2;
    int err = 0;
    EXPECT_FALSE(function(1, &err));
    EXPECT_EQ(err, -EINVAL);
    fn.state = 1;
    fn.opstate = 5;
    EXPECT_FALSE(function(1, &err));
    EXPECT_EQ(err, -EINVAL);
    fn.opstate = 1;

    // Settings: one table of requests with their refusals, then one that
    // applies the address, the capabilities and the state last.
    struct fattr {
        u16 type;
        std::vector<u8> data;
    };
    // Packs the two words in the order of nla_bitfield32, value first. bits(2, 2) turns migratable
    // on; a selector bit with no value bit turns that capability off.
    auto bits = [](u32 value, u32 selector) {
        std::vector<u8> d(8);
        std::memcpy(d.data(), &value, 4);
        std::memcpy(d.data() + 4, &selector, 4);
        return d;
    };
    std::vector<u8> mac{0x02, 1, 2, 3, 4, 5};
    // Differs from mac in the lowest bit of its first byte, which marks a group address.
    std::vector<u8> mcast{0x01, 1, 2, 3, 4, 5};
    struct row {
        u32 port;
        std::vector<fattr> nest;
        bool flag;  // the nested flag on attribute 145
        int err;
        const char* msg;
    };
    // In the nest, type 1 is the address, 2 the state, 3 the operational state and 4 the
    // capabilities. The operational state can be read but not set, and capability bit 0x10 is not
    // known. Address length is checked as well: 33 bytes are too many.
    const row rows[] = {
        // Without the nested flag the family's strict check refuses it first.
        {1, {{2, {1}}}, false, -EINVAL, nullptr},
        {1, {{3, {1}}}, true, -EINVAL, "Fail to parse port function attributes"},
        {1, {{2, {2}}}, true, -ERANGE, "Fail to parse port function attributes"},
        {1, {{4, bits(0x10, 0x10)}}, true, -EINVAL, "Fail to parse port function attributes"},
        {3, {{1, mac}}, true, -EOPNOTSUPP, "Port doesn't support function attributes"},
        {3, {{2, {1}}}, true, -EOPNOTSUPP, "Function does not support state setting"},
        {3, {{4, bits(1, 1)}}, true, -EOPNOTSUPP, "Port doesn't support RoCE function attribute"},
        {3, {{4, bits(2, 2)}}, true, -EOPNOTSUPP, "Port doesn't support migratable function attribute"},
        {2, {{4, bits(2, 2)}}, true, -EOPNOTSUPP, "migratable function attribute supported for VFs only"},
        {3, {{4, bits(4, 4)}}, true, -EOPNOTSUPP, "Port doesn't support ipsec_crypto function attribute"},
        {3, {{4, bits(8, 8)}}, true, -EOPNOTSUPP, "Port doesn't support ipsec_packet function attribute"},
        {1, {{1, std::vector<u8>(33, 2)}}, true, -EINVAL, "Port function hardware address too long"},
    };
    hook_log.clear();
    auto set = [&](u32 port, const std::vector<fattr>& nest, bool flag, std::vector<nl_msg>* out) {
        auto m = req(DEVLINK_CMD_PORT_SET);
        m.u32a(DEVLINK_ATTR_PORT_INDEX, port);
        std::vector<u8> inner;
        for (auto& a : nest) {
            // The length counts the header and the data but not the padding, which is added
            // afterwards to reach a multiple of four. A one-byte state has length 5 and takes 8
            // bytes; a six-byte address has length 10 and takes 12.
            u16 len = u16(4 + a.data.size());
            inner.insert(inner.end(), {u8(len), u8(len >> 8), u8(a.type), u8(a.type >> 8)});
            inner.insert(inner.end(), a.data.begin(), a.data.end());
            while (inner.size() % 4)
                inner.push_back(0);
        }
        m.attr(u16(DEVLINK_ATTR_PORT_FUNCTION | (flag ? NLA_F_NESTED : 0)), inner.data(), inner.size());
        *out = ask(m);
        return ack(*out);
    };
    for (const row& r : rows) {
        std::vector<nl_msg> ans;
        EXPECT_EQ(set(r.port, r.nest, r.flag, &ans), r.err) << "row " << (&r - rows);
        if (r.msg) {
            EXPECT_TRUE(says(ans, r.msg)) << r.msg;
        }
    }
    // Every row was refused before a setter ran, so a request that fails these checks changes
    // nothing in the driver.
    EXPECT_TRUE(hook_log.empty());
    // On an Ethernet port the address must be a 6-byte unicast one.
    ports[0]->dp.type = DEVLINK_PORT_TYPE_ETH;
    std::vector<nl_msg> ans;
    // Five bytes pass the general length check, so this refusal comes from the port being
    // Ethernet.
    EXPECT_EQ(set(1, {{1, {2, 0, 0, 0, 9}}}, true, &ans), -EINVAL);
    EXPECT_TRUE(says(ans, "Address must be 6 bytes for Ethernet device"));
    EXPECT_EQ(set(1, {{1, mcast}}, true, &ans), -EINVAL);
    EXPECT_TRUE(says(ans, "Non-unicast hardware address unsupported"));
    EXPECT_TRUE(hook_log.empty());
    // State first in the request, applied last; capabilities in bit order.
    int g = nl_socket(NETLINK_GENERIC);
    ASSERT_GE(g, 0);
    ASSERT_EQ(bind(g, 0, 0), 0);
    int grp = -1;
    // Ends with the last of the family's groups, the one the announcement is awaited on.
    for (unsigned i = 0; i < devlink_nl_family.n_mcgrps; i++)
        grp = int(devlink_nl_family.mcgrp_offset + i);
    ASSERT_EQ(setopt(g, NETLINK_ADD_MEMBERSHIP, grp), 0);
    // The selector 0x3 names both capabilities and the value 0x2 turns on the second alone, hence
    // "roce 0" and "migratable 1" in the log.
    EXPECT_EQ(set(1, {{2, {0}}, {4, bits(0x2, 0x3)}, {1, mac}}, true, &ans), 0);
    EXPECT_EQ(hook_log, (std::vector<std::string>{"hw_addr 6", "roce 0", "migratable 1", "state 0"}));
    // One announcement covers the whole request, though four settings were applied.
    EXPECT_EQ(port_indices(drain(g)), std::vector<u32>{1});
    ports[0]->dp.type = DEVLINK_PORT_TYPE_NOTSET;
}

TEST_F(Ports, SwitchIdLinkHandleAndReferences)
{
    devlink_port* p = add_port(4, phys(4));
    net_device nd{};
    nd.devlink_port = p;
    netdev_phys_item_id id{};
    ASSERT_EQ(devlink_compat_switch_id_get(&nd, &id), 0);
    EXPECT_EQ(id.id_len, 4);
    EXPECT_EQ(std::memcmp(id.id, "\x0a\x0b\x0c\x0d", 4), 0);
    devlink_port_attrs nosw = phys(6);
    // A port without a switch id has no identity to give, and the device core gets -EOPNOTSUPP.
    nosw.switch_id.id_len = 0;
    net_device nd2{};
    nd2.devlink_port = add_port(6, nosw);
    EXPECT_EQ(devlink_compat_switch_id_get(&nd2, &id), -EOPNOTSUPP);

    // The handle and its room: bus "testbus", device "sw0", the index.
    size_t room = devlink_nl_port_handle_size(p);
    // The strings count their NUL, so the three attributes take 12, 8 and 8 bytes with their
    // headers, 28 in all. The fill must use exactly that room, which is what the length check
    // confirms.
    EXPECT_EQ(room, size_t(nla_total_size(8) + nla_total_size(4) + nla_total_size(4)));
    sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    ASSERT_EQ(devlink_nl_port_handle_fill(skb, p), 0);
    EXPECT_EQ(skb->len, room);
    nlmsg_free(skb);

    // Returns the instance with a reference held, so it must be put back before TearDown frees the
    // instance.
    devlink* ref = netdev_to_devlink_get(&nd);
    EXPECT_EQ(ref, dl);
    devlink_put(ref);
}

}  // namespace
}  // namespace dltest
