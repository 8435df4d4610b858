// Devlink parameters: registration with its rollback, the record of each
// type and mode, one table of set requests with their refusals, driverinit
// values staged until a reload, the dump skipping unreadable parameters,
// port parameters refused, and the announcements.
#include <orvek/devlink.h>
#include <orvek/genetlink.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include <map>
#include <memory>
#include <new>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// Driver-held runtime values by id, and the hooks' answers.
std::map<u32, devlink_param_value> runtime;
// Compared as u32, so -1 becomes 0xffffffff, an id no parameter here has, and every get succeeds.
int get_err_for_id = -1;  // this id's get answers -EOPNOTSUPP
std::vector<std::string> sets;

// Reading through operator[] creates a zeroed value for an id that was not stored yet. That is why
// a freshly registered parameter such as id 30 reports 0 instead of failing.
int p_get(devlink*, u32 id, devlink_param_gset_ctx* ctx)
{
    if (u32(get_err_for_id) == id)
        return -EOPNOTSUPP;
    ctx->val = runtime[id];
    return 0;
}
// Stores the value whatever the mode, so a permanent value set by a request is read back by p_get
// from the same map. The log keeps the mode, as in "18 mode 2".
int p_set(devlink*, u32 id, devlink_param_gset_ctx* ctx)
{
    runtime[id] = ctx->val;
    sets.push_back(std::to_string(id) + " mode " + std::to_string(ctx->cmode));
    return 0;
}
// Just max_macs uses this, with a limit of 1000: a request for 5000 gets -ERANGE and one for 100
// passes.
int p_validate(devlink*, u32, devlink_param_value val, netlink_ext_ack*) { return val.vu32 > 1000 ? -ERANGE : 0; }

// The masks are single bits at the mode's number. The records print the number itself: 0 for
// runtime, 1 for driverinit and 2 for permanent.
constexpr unsigned long RUNTIME = 1ul << DEVLINK_PARAM_CMODE_RUNTIME;
constexpr unsigned long DRIVERINIT = 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT;
constexpr unsigned long PERMANENT = 1ul << DEVLINK_PARAM_CMODE_PERMANENT;

// Ids 1 and 2 are generic parameters and 17 to 19 belong to the driver. enable_sriov has no hooks
// because it exists in driverinit mode alone, where devlink keeps the value itself. The same array
// must be passed to registration and unregistration.
const devlink_param params[] = {
    {1, "max_macs", true, DEVLINK_PARAM_TYPE_U32, RUNTIME | DRIVERINIT, p_get, p_set, p_validate},
    {2, "enable_sriov", true, DEVLINK_PARAM_TYPE_BOOL, DRIVERINIT, nullptr, nullptr, nullptr},
    {17, "fw_name", false, DEVLINK_PARAM_TYPE_STRING, RUNTIME, p_get, p_set, nullptr},
    {18, "queues", false, DEVLINK_PARAM_TYPE_U16, PERMANENT, p_get, p_set, nullptr},
    {19, "mode", false, DEVLINK_PARAM_TYPE_U8, RUNTIME, p_get, p_set, nullptr},
};

class Params : public NlTest {
protected:
    int s = -1, l = -1;
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;

    void SetUp() override
    {
        NlTest::SetUp();
        // The hooks work on globals, so leftovers from the previous test are cleared before
        // anything is registered.
        runtime.clear();
        sets.clear();
        get_err_for_id = -1;
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        l = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(l, 0);
        ASSERT_EQ(bind(l, 0, 0), 0);
        ASSERT_EQ(setopt(l, NETLINK_ADD_MEMBERSHIP, int(devlink_nl_family.mcgrp_offset)), 0);
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(&full_ops, sizeof(model), &dev->dev);
        ASSERT_NE(dl, nullptr);
        new (devlink_priv(dl)) model();
        // Parameters are registered and given their values before the instance is, so it is
        // complete when it becomes visible. TearDown undoes this in the opposite order.
        ASSERT_EQ(devlink_params_register(dl, params, std::size(params)), 0);
        // The driverinit values are stored under the instance lock. Without them ids 1 and 2 would
        // have nothing to report in that mode, as the "late" parameter shows further down.
        devl_lock(dl);
        devlink_param_value v{};
        v.vbool = true;
        devl_param_driverinit_value_set(dl, 2, v);
        v.vu32 = 64;
        devl_param_driverinit_value_set(dl, 1, v);
        devl_unlock(dl);
        runtime[1].vu32 = 32;
        std::strcpy(runtime[17].vstr, "boot.bin");
        runtime[18].vu16 = 8;
        runtime[19].vu8 = 3;
        ASSERT_EQ(devlink_register(dl), 0);
    }
    // Unregisters the instance first and then its parameters. The model was built in place and
    // needs its destructor called before the memory goes. The last two waits let deferred work
    // finish before the base fixture is taken down.
    void TearDown() override
    {
        devlink_unregister(dl);
        devlink_params_unregister(dl, params, std::size(params));
        model_of(dl)->~model();
        devlink_free(dl);
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    // A dump passes its own flags, yet still carries the bus and device names, so it is limited to
    // this one instance.
    msg_builder req(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(devlink_nl_family.id), flags, 9);
        genlmsghdr g{cmd, 1, 0};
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
    // Returns the first error message's code, 0 for an acknowledgement, or 1 if no such message
    // came.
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
    // "cmd name type [g] mode=value..." for each devlink message.
    static std::vector<std::string> records(const std::vector<nl_msg>& msgs)
    {
        std::vector<std::string> out;
        for (auto& x : msgs) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            auto top = attrs(x.payload.data() + 4, x.payload.size() - 4);
            // Nest 80 holds the whole parameter. Inside it 81 is the name, 82 the generic mark, 83
            // the type code and 84 the list of values, each with its mode in 87 and its data in
            // 86. Messages without the nest, such as those about the instance, are left out.
            auto p = find_attr(top, 80);
            if (!p)
                continue;
            auto in = attrs(p->data.data(), p->data.size());
            std::string r = std::to_string(x.payload[0]) + " " + find_attr(in, 81)->str() + " " +
                            std::to_string(find_attr(in, 83)->data[0]) + (find_attr(in, 82) ? " g" : "");
            auto list = find_attr(in, 84);
            for (auto& v : attrs(list->data.data(), list->data.size())) {
                auto vi = attrs(v.data.data(), v.data.size());
                r += " " + std::to_string(find_attr(vi, 87)->data[0]) + "=";
                auto d = find_attr(vi, 86);
                u8 code = find_attr(in, 83)->data[0];
                // A bool is carried by presence alone, so "absent" is how a false one reads and
                // "true" needs no look at the data. Numbers are cut to the type's width: 0xff for
                // code 1 and 0xffff for code 2.
                if (!d)
                    r += "absent";
                else if (code == 5)
                    r += d->str();
                else if (code == 6)
                    r += "true";
                else
                    r += std::to_string(d->u32v() & (code == 1 ? 0xff : code == 2 ? 0xffff : ~0u));
            }
            out.push_back(r);
        }
        return out;
    }
    // Returns the records and, if asked, the acknowledgement. A refused request gives an empty
    // vector, so callers that expect a refusal look at err.
    std::vector<std::string> get(const char* name, int* err = nullptr)
    {
        auto m = req(DEVLINK_CMD_PARAM_GET);
        m.str(DEVLINK_ATTR_PARAM_NAME, name);
        auto ans = ask(m);
        if (err)
            *err = ack(ans);
        return records(ans);
    }
};

TEST_F(Params, RecordsOfEveryTypeAndMode)
{
    // Read as command 38, type code 3, generic, 32 in runtime mode from p_get, and 64 in
    // driverinit mode from the value stored in SetUp.
    EXPECT_EQ(get("max_macs"), std::vector<std::string>{"38 max_macs 3 g 0=32 1=64"});
    EXPECT_EQ(get("enable_sriov"), std::vector<std::string>{"38 enable_sriov 6 g 1=true"});
    EXPECT_EQ(get("fw_name"), std::vector<std::string>{"38 fw_name 5 0=boot.bin"});
    EXPECT_EQ(get("queues"), std::vector<std::string>{"38 queues 2 2=8"});
    EXPECT_EQ(get("mode"), std::vector<std::string>{"38 mode 1 0=3"});
    int err = 0;
    auto missing = req(DEVLINK_CMD_PARAM_GET);
    EXPECT_EQ(ack(ask(missing)), -EINVAL);
    get("absent", &err);
    EXPECT_EQ(err, -EINVAL);
    // A driverinit parameter without a value has no record.
    const devlink_param late[] = {{20, "late", false, DEVLINK_PARAM_TYPE_U32, DRIVERINIT, nullptr, nullptr, nullptr}};
    ASSERT_EQ(devlink_params_register(dl, late, 1), 0);
    get("late", &err);
    EXPECT_EQ(err, -EOPNOTSUPP);
    // The dump skips it and one whose hook cannot read, and goes on.
    get_err_for_id = 17;
    auto dump = req(DEVLINK_CMD_PARAM_GET, NLM_F_REQUEST | NLM_F_DUMP);
    // Neither "late", which has no value, nor fw_name, whose hook now fails, ends the dump; the
    // parameters after them still arrive.
    auto all = records(ask(dump));
    EXPECT_EQ(all, (std::vector<std::string>{"38 max_macs 3 g 0=32 1=64", "38 enable_sriov 6 g 1=true",
                                             "38 queues 2 2=8", "38 mode 1 0=3"}));
    // TearDown unregisters just the common table, and this array lives on the stack, so it has to
    // go here.
    devlink_params_unregister(dl, late, 1);
}

TEST_F(Params, RegistrationRollsBackAndAnnounces)
{
    // Drops what SetUp's registration announced, so that the comparison below sees this batch
    // alone.
    drain(l);
    // An occupied id fails the call; the one added before it goes again.
    const devlink_param batch[] = {{30, "a", false, DEVLINK_PARAM_TYPE_U8, RUNTIME, p_get, p_set, nullptr},
                                   {19, "b", false, DEVLINK_PARAM_TYPE_U8, RUNTIME, p_get, p_set, nullptr}};
    EXPECT_NE(devlink_params_register(dl, batch, 2), 0);
    int e = 0;
    get("a", &e);
    EXPECT_EQ(e, -EINVAL);
    auto heard = records(drain(l));
    // Command 40 announces "a" and command 41 takes it back. "b" is not announced at all, because
    // id 19 is taken by "mode". The value is the zero p_get makes for an id it has not seen.
    EXPECT_EQ(heard, (std::vector<std::string>{"40 a 1 0=0", "41 a 1 0=0"}));
    // A generic parameter with the wrong name only warns.
    const devlink_param odd[] = {{7, "policy", true, DEVLINK_PARAM_TYPE_U8, RUNTIME, p_get, p_set, nullptr}};
    EXPECT_EQ(devlink_params_register(dl, odd, 1), 0);
    EXPECT_EQ(get("policy").size(), 1u);
    devlink_params_unregister(dl, odd, 1);
}

TEST_F(Params, SetRequests)
{
    struct row {
        const char* name;
        int code;  // -1: no type attribute
        std::vector<u8> value;
        // Tells a request with no value attribute from one whose attribute is empty.
        bool has_value;
        int mode;  // -1: no mode attribute
        int err;
    };
    auto v32 = [](u32 x) {
        std::vector<u8> d(4);
        std::memcpy(d.data(), &x, 4);
        return d;
    };
    // Makes n letters and a terminating NUL. str(31) is 32 bytes and is accepted; str(32) is 33
    // bytes and is refused.
    auto str = [](size_t n) {
        std::vector<u8> d(n, 'a');
        d.push_back(0);
        return d;
    };
    // The refusals come first and the four accepted rows last, in the order in which the set log
    // is compared below. "queues" appears in both groups: refused in runtime mode, which it does
    // not have, and accepted in permanent mode.
    const row rows[] = {
        {nullptr, 3, v32(1), true, 0, -EINVAL},
        {"absent", 3, v32(1), true, 0, -EINVAL},
        {"max_macs", -1, v32(1), true, 0, -EINVAL},
        {"max_macs", 2, v32(1), true, 0, -EINVAL},     // not its type
        {"max_macs", 4, v32(1), true, 0, -EINVAL},     // no such code
        {"max_macs", 3, {1, 0}, true, 0, -EINVAL},     // two bytes for a u32
        {"max_macs", 3, {}, false, 0, -EINVAL},        // no value
        {"max_macs", 3, v32(5000), true, 0, -ERANGE},  // the driver's check
        {"max_macs", 3, v32(1), true, -1, -EINVAL},
        {"max_macs", 3, v32(1), true, 2, -EOPNOTSUPP},
        {"fw_name", 5, str(32), true, 0, -EINVAL},
        {"fw_name", 5, {'a', 'b'}, true, 0, -EINVAL},  // no terminating NUL
        {"enable_sriov", 6, {1}, true, 1, -EINVAL},     // a flag carries nothing
        {"queues", 2, {9, 0}, true, 0, -EOPNOTSUPP},
        {"fw_name", 5, str(31), true, 0, 0},
        {"max_macs", 3, v32(100), true, 0, 0},
        {"mode", 1, {7}, true, 0, 0},
        {"queues", 2, {9, 0}, true, 2, 0},
    };
    for (const row& r : rows) {
        auto m = req(DEVLINK_CMD_PARAM_SET);
        if (r.name)
            m.str(DEVLINK_ATTR_PARAM_NAME, r.name);
        if (r.code >= 0) {
            u8 c = u8(r.code);
            m.attr(DEVLINK_ATTR_PARAM_TYPE, &c, 1);
        }
        if (r.has_value)
            m.attr(86, r.value.data(), r.value.size());
        if (r.mode >= 0) {
            u8 md = u8(r.mode);
            m.attr(DEVLINK_ATTR_PARAM_VALUE_CMODE, &md, 1);
        }
        EXPECT_EQ(ack(ask(m)), r.err) << (r.name ? r.name : "-") << " code " << r.code << " mode " << r.mode;
    }
    // Just the four accepted rows are logged, so no refused request reached the driver's set hook.
    EXPECT_EQ(sets, (std::vector<std::string>{"17 mode 0", "1 mode 0", "19 mode 0", "18 mode 2"}));
    EXPECT_EQ(std::string(runtime[17].vstr), std::string(31, 'a'));
    EXPECT_EQ(get("queues"), std::vector<std::string>{"38 queues 2 2=9"});
}

TEST_F(Params, DriverinitValuesWaitForTheReload)
{
    drain(l);
    // A bool without a value sets false; the get reports the staged value,
    // the driver still sees the one in force.
    auto m = req(DEVLINK_CMD_PARAM_SET);
    m.str(DEVLINK_ATTR_PARAM_NAME, "enable_sriov");
    // Code 6 is the bool type. No value attribute is added, and that is what makes the request
    // mean false.
    u8 code = 6, mode = DEVLINK_PARAM_CMODE_DRIVERINIT;
    m.attr(DEVLINK_ATTR_PARAM_TYPE, &code, 1);
    m.attr(DEVLINK_ATTR_PARAM_VALUE_CMODE, &mode, 1);
    EXPECT_EQ(ack(ask(m)), 0);
    EXPECT_EQ(records(drain(l)), std::vector<std::string>{"40 enable_sriov 6 g 1=absent"});
    EXPECT_EQ(get("enable_sriov"), std::vector<std::string>{"38 enable_sriov 6 g 1=absent"});
    devlink_param_value v{};
    devl_lock(dl);
    // The driver's getter still gives true although the request was accepted, so the new value is
    // held apart from the one in force. An unknown id is refused with -EINVAL.
    EXPECT_EQ(devl_param_driverinit_value_get(dl, 2, &v), 0);
    EXPECT_TRUE(v.vbool);
    EXPECT_EQ(devl_param_driverinit_value_get(dl, 99, &v), -EINVAL);
    devl_unlock(dl);
    // A firmware activation keeps the staged value waiting...
    auto fw = req(DEVLINK_CMD_RELOAD);
    u8 action = DEVLINK_RELOAD_ACTION_FW_ACTIVATE;
    fw.attr(DEVLINK_ATTR_RELOAD_ACTION, &action, 1);
    ASSERT_EQ(ack(ask(fw)), 0);
    devl_lock(dl);
    EXPECT_EQ(devl_param_driverinit_value_get(dl, 2, &v), 0);
    EXPECT_TRUE(v.vbool);
    devl_unlock(dl);
    // ...a driver re-initialisation brings it into force.
    auto reinit = req(DEVLINK_CMD_RELOAD);
    // Names no action, and the driver re-initialisation it leads to is what moves the staged value
    // over.
    ASSERT_EQ(ack(ask(reinit)), 0);
    devl_lock(dl);
    EXPECT_EQ(devl_param_driverinit_value_get(dl, 2, &v), 0);
    EXPECT_FALSE(v.vbool);
    devl_unlock(dl);
    EXPECT_EQ(get("enable_sriov"), std::vector<std::string>{"38 enable_sriov 6 g 1=absent"});
    // A value the driver changed itself is announced.
    drain(l);
    runtime[19].vu8 = 9;
    devl_lock(dl);
    // Writing to the map is the driver's own change. This call makes it known, and the record
    // shows 9 because the value is read back through p_get.
    devl_param_value_changed(dl, 19);
    devl_unlock(dl);
    EXPECT_EQ(records(drain(l)), std::vector<std::string>{"40 mode 1 0=9"});
}

TEST_F(Params, PortParametersAreRefused)
{
    // The port lives on the stack, so it must be unregistered before the test returns. It needs a
    // flavour set before it can be registered.
    devlink_port port{};
    devlink_port_attrs a{};
    a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
    devlink_port_attrs_set(&port, &a);
    ASSERT_EQ(devlink_port_register_with_ops(dl, &port, 1, nullptr), 0);
    // The port exists, so the refusal is about port parameters as such and not about an unknown
    // index. Both commands must give the same text.
    for (u8 cmd : {u8(DEVLINK_CMD_PORT_PARAM_GET), u8(DEVLINK_CMD_PORT_PARAM_SET)}) {
        auto m = req(cmd);
        m.u32a(DEVLINK_ATTR_PORT_INDEX, 1);
        auto ans = ask(m);
        EXPECT_EQ(ack(ans), -EINVAL) << int(cmd);
        EXPECT_TRUE(says(ans, "Port params are not supported")) << int(cmd);
    }
    devlink_port_unregister(&port);
}

}  // namespace
}  // namespace dltest
