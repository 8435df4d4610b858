// Devlink line cards: creation checks, the record, get and dump, and the
// provisioning state machine through the set command and the driver's
// state calls, with every announcement on the "config" group.
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/genetlink.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include <cstdint>
#include <memory>
#include <new>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// The driver's side: two card types, hooks that log and answer as told.
struct lc_model {
    std::vector<std::string> calls;
    int provision_err = 0;
    int unprovision_err = 0;
    bool same = true;
    unsigned types_reads = 0;
};
// The hooks take no notice of their private pointer, so they reach this model as a global. SetUp
// assigns a fresh one, which keeps an error or a log entry of one test out of the next.
lc_model lcm;

const char* const type_names[] = {"16x100G", "8x200G"};
// Logs the type with its private pointer printed as a number, so a test can tell that the name and
// the pointer came from the same table entry. The entry is logged before the error is returned, so
// a failed call shows too.
int lc_provision(devlink_linecard*, void*, const char* type, const void* type_priv, netlink_ext_ack*)
{
    lcm.calls.push_back(std::string("provision ") + type + " " +
                        std::to_string(reinterpret_cast<std::uintptr_t>(type_priv)));
    return lcm.provision_err;
}
int lc_unprovision(devlink_linecard*, void*, netlink_ext_ack*)
{
    lcm.calls.push_back("unprovision");
    return lcm.unprovision_err;
}
bool lc_same(devlink_linecard*, void*, const char*, const void*) { return lcm.same; }
// The count has to match the length of type_names, since lc_types_get uses the index without a
// check of its own.
unsigned lc_types_count(devlink_linecard*, void*)
{
    lcm.types_reads++;
    return 2;
}
// The private pointer is the index plus one, which makes it non-null for the first type as well.
// For index 1 the name is "8x200G" and the pointer is 2, logged as "provision 8x200G 2".
void lc_types_get(devlink_linecard*, void*, unsigned index, const char** type, const void** type_priv)
{
    *type = type_names[index];
    *type_priv = reinterpret_cast<const void*>(std::uintptr_t(index + 1));
}
const devlink_linecard_ops lc_ops = {lc_provision, lc_unprovision, lc_same, lc_types_count, lc_types_get};
const devlink_linecard_ops lc_ops_no_same = {lc_provision, lc_unprovision, nullptr, lc_types_count, lc_types_get};
// Has no provision hook, which is enough for creation to be refused with -EINVAL.
const devlink_linecard_ops lc_ops_broken = {nullptr, lc_unprovision, nullptr, lc_types_count, lc_types_get};

class Linecards : public NlTest {
protected:
    int s = -1, l = -1;
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;
    // Cards that TearDown still has to destroy. A test that destroys one itself must also take it
    // out of here, or it would be destroyed twice.
    std::vector<devlink_linecard*> cards;

    void SetUp() override
    {
        NlTest::SetUp();
        lcm = lc_model{};
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        // With extended acks on, the answers on s carry the message texts that says() looks for,
        // even when the request succeeds.
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        l = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(l, 0);
        ASSERT_EQ(bind(l, 0, 0), 0);
        ASSERT_EQ(setopt(l, NETLINK_ADD_MEMBERSHIP, int(devlink_nl_family.mcgrp_offset)), 0);
        dev = std::make_unique<test_dev>("sw0");
        // The instance is left unregistered here, because the tests differ in whether cards are
        // created before or after registration. Each test calls devlink_register itself.
        dl = devlink_alloc(&full_ops, sizeof(model), &dev->dev);
        ASSERT_NE(dl, nullptr);
        // The private area is raw room of sizeof(model) bytes, so the model is built in place and
        // TearDown has to run its destructor by hand before devlink_free.
        new (devlink_priv(dl)) model();
    }
    // Takes things down in reverse: cards under the instance lock, then the registration if there
    // is one, then the model and the instance. rcu_barrier comes before the flush so that work
    // queued by RCU callbacks is waited for as well.
    void TearDown() override
    {
        devl_lock(dl);
        for (devlink_linecard* c : cards)
            devl_linecard_destroy(c);
        devl_unlock(dl);
        if (devl_is_registered(dl))
            devlink_unregister(dl);
        model_of(dl)->~model();
        devlink_free(dl);
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    // Takes the instance lock itself, so callers must not hold it. The result may be an error
    // pointer; just the valid ones are kept for TearDown.
    devlink_linecard* create(unsigned index, const devlink_linecard_ops* ops = &lc_ops)
    {
        devl_lock(dl);
        devlink_linecard* c = devl_linecard_create(dl, index, ops, nullptr);
        devl_unlock(dl);
        if (!IS_ERR(c))
            cards.push_back(c);
        return c;
    }
    // NLM_F_ACK asks for an answer on success too, which lets ack() report 0 rather than find
    // nothing. The names must match the device made in SetUp.
    msg_builder req(u8 cmd)
    {
        msg_builder m(u16(devlink_nl_family.id), NLM_F_REQUEST | NLM_F_ACK, 9);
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
    // Gives the code of the first error message, where 0 is a plain acknowledgement. The 1 for no
    // such message can be confused with neither success nor a negative errno.
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        return 1;
    }
    static bool says(const std::vector<nl_msg>& ans, const char* text)
    {
        // Searches raw bytes, as the text sits somewhere among the attributes. The bound adds to i
        // instead of subtracting from the size, so a payload shorter than the text ends the loop
        // at once and no unsigned value wraps.
        for (auto& x : ans)
            for (size_t i = 0; i + std::strlen(text) <= x.payload.size(); i++)
                if (std::memcmp(x.payload.data() + i, text, std::strlen(text)) == 0)
                    return true;
        return false;
    }
    // "cmd:index:state:type" for each devlink message, e.g. "80:1:3:16x100G".
    static std::vector<std::string> records(const std::vector<nl_msg>& msgs)
    {
        std::vector<std::string> out;
        for (auto& x : msgs) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            // The first four payload bytes are the generic netlink header, whose first byte is the
            // command; the attributes follow it. A field that is not in the message is printed as
            // "-".
            auto a = attrs(x.payload.data() + 4, x.payload.size() - 4);
            auto idx = find_attr(a, DEVLINK_ATTR_LINECARD_INDEX);
            auto st = find_attr(a, 172);
            auto ty = find_attr(a, DEVLINK_ATTR_LINECARD_TYPE);
            out.push_back(std::to_string(x.payload[0]) + ":" + (idx ? std::to_string(idx->u32v()) : "-") + ":" +
                          (st ? std::to_string(st->data[0]) : "-") + ":" + (ty ? ty->str() : "-"));
        }
        return out;
    }
    // Empties the listening socket, so each call reports just what was announced since the last
    // one. Tests also call it for that effect alone, to drop messages they don't compare.
    std::vector<std::string> heard() { return records(drain(l)); }
    // A null type leaves the attribute out, while an empty string sends it with no name in it,
    // which is the request to unprovision. The two lead to different results.
    int set(unsigned index, const char* type, std::vector<nl_msg>* out = nullptr)
    {
        auto m = req(DEVLINK_CMD_LINECARD_SET);
        m.u32a(DEVLINK_ATTR_LINECARD_INDEX, index);
        if (type)
            m.str(DEVLINK_ATTR_LINECARD_TYPE, type);
        auto ans = ask(m);
        if (out)
            *out = ans;
        return ack(ans);
    }
};

TEST_F(Linecards, CreationChecksAndRegistrationAnnouncements)
{
    EXPECT_EQ(PTR_ERR(create(1, &lc_ops_broken)), -EINVAL);
    ASSERT_FALSE(IS_ERR(create(1)));
    // The total is 1 after one refused and one accepted creation, so the refused one did not get
    // as far as counting types.
    EXPECT_EQ(lcm.types_reads, 1u);
    EXPECT_EQ(PTR_ERR(create(1)), -EEXIST);
    ASSERT_FALSE(IS_ERR(create(2)));
    EXPECT_TRUE(heard().empty());  // not registered yet: nothing announced
    ASSERT_EQ(devlink_register(dl), 0);
    auto reg = heard();
    ASSERT_EQ(reg.size(), 3u);
    EXPECT_EQ(reg[0].substr(0, 2), "3:");
    EXPECT_EQ(reg[1], "80:1:1:-");
    EXPECT_EQ(reg[2], "80:2:1:-");
    devlink_unregister(dl);
    // Unregistration mirrors registration: the cards go in reverse order and the instance itself
    // is announced last.
    EXPECT_EQ(heard(), (std::vector<std::string>{"81:2:1:-", "81:1:1:-", "4:-:-:-"}));
    ASSERT_EQ(devlink_register(dl), 0);
    heard();
    devl_lock(dl);
    devl_linecard_destroy(cards.back());
    cards.pop_back();
    devl_unlock(dl);
    EXPECT_EQ(heard(), std::vector<std::string>{"81:2:1:-"});
}

TEST_F(Linecards, GetAndDump)
{
    ASSERT_EQ(devlink_register(dl), 0);
    for (unsigned i = 1; i <= 3; i++)
        ASSERT_FALSE(IS_ERR(create(i)));
    auto missing = req(DEVLINK_CMD_LINECARD_GET);
    EXPECT_EQ(ack(ask(missing)), -EINVAL);
    auto unknown = req(DEVLINK_CMD_LINECARD_GET);
    unknown.u32a(DEVLINK_ATTR_LINECARD_INDEX, 9);
    EXPECT_EQ(ack(ask(unknown)), -ENODEV);
    auto get = req(DEVLINK_CMD_LINECARD_GET);
    get.u32a(DEVLINK_ATTR_LINECARD_INDEX, 2);
    auto ans = ask(get);
    EXPECT_EQ(records(ans), std::vector<std::string>{"80:2:1:-"});
    for (auto& x : ans)
        if (x.h.nlmsg_type == devlink_nl_family.id) {
            auto a = attrs(x.payload.data() + 4, x.payload.size() - 4);
            auto types = find_attr(a, 174);
            ASSERT_NE(types, nullptr);
            u16 raw;
            // Reads the attribute's type field straight from the message: 4 bytes of generic
            // header, the attribute's offset, then 2 bytes of its length field. The nested flag is
            // a bit in that raw field.
            std::memcpy(&raw, x.payload.data() + 4 + types->off + 2, 2);
            EXPECT_TRUE(raw & NLA_F_NESTED);  // written with the nested flag
            auto list = attrs(types->data.data(), types->data.size());
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0].str(), "16x100G");
            EXPECT_EQ(list[1].str(), "8x200G");
            EXPECT_EQ(find_attr(a, 175), nullptr);
        }
    // Built without req(), since this dump names no bus or device and so is not limited to one
    // instance.
    msg_builder dump(u16(devlink_nl_family.id), NLM_F_REQUEST | NLM_F_DUMP, 10);
    genlmsghdr g{DEVLINK_CMD_LINECARD_GET, 1, 0};
    dump.raw(&g, 4);
    EXPECT_EQ(records(ask(dump)), (std::vector<std::string>{"80:1:1:-", "80:2:1:-", "80:3:1:-"}));

    // A card with an instance of its own names it in nest 175.
    test_dev inner("card0");
    devlink* nested = devlink_alloc(&bare_ops, 0, &inner.dev);
    ASSERT_NE(nested, nullptr);
    heard();
    devlink_linecard_nested_dl_set(cards[0], nested);
    auto note = drain(l);
    ASSERT_EQ(records(note), std::vector<std::string>{"80:1:1:-"});
    for (auto& x : note) {
        auto a = attrs(x.payload.data() + 4, x.payload.size() - 4);
        auto n = find_attr(a, 175);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(find_attr(attrs(n->data.data(), n->data.size()), DEVLINK_ATTR_DEV_NAME)->str(), "card0");
    }
    // Detaches the inner instance before it is freed, so the card does not go on pointing at it.
    devlink_linecard_nested_dl_set(cards[0], nullptr);
    devlink_free(nested);
}

// The state numbers in the records are 1 unprovisioned, 2 unprovisioning, 3 provisioning, 4
// failed, 5 provisioned and 6 active. Requests move a card into 2 or 3, and the driver's calls or
// a failing hook move it on.
TEST_F(Linecards, ProvisioningStateMachine)
{
    ASSERT_EQ(devlink_register(dl), 0);
    devlink_linecard* c = create(1);
    devlink_linecard* plain = create(2, &lc_ops_no_same);
    ASSERT_FALSE(IS_ERR(c));
    ASSERT_FALSE(IS_ERR(plain));
    heard();
    std::vector<nl_msg> ans;

    // Without a type attribute nothing is done.
    EXPECT_EQ(set(1, nullptr), 0);
    EXPECT_EQ(set(1, "4x400G", &ans), -EINVAL);
    EXPECT_TRUE(says(ans, "Unsupported line card type provided"));
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(set(1, "", &ans), 0);
    EXPECT_TRUE(says(ans, "Line card is not provisioned"));

    EXPECT_EQ(set(1, "8x200G"), 0);
    // A single entry also shows that the unsupported type and the empty string before it did not
    // reach the driver.
    EXPECT_EQ(lcm.calls, std::vector<std::string>{"provision 8x200G 2"});
    EXPECT_EQ(heard(), std::vector<std::string>{"80:1:3:8x200G"});
    EXPECT_EQ(set(1, "8x200G", &ans), -EBUSY);
    EXPECT_TRUE(says(ans, "Line card is currently being provisioned"));
    EXPECT_EQ(set(1, "", &ans), -EBUSY);

    devlink_linecard_provision_set(c, "8x200G");
    EXPECT_EQ(heard(), std::vector<std::string>{"80:1:5:8x200G"});
    // The same type again: accepted by the driver's hook, with the message.
    EXPECT_EQ(set(1, "8x200G", &ans), 0);
    EXPECT_TRUE(says(ans, "Line card already provisioned"));
    // Stays false for the rest of the test. The later requests that succeed start from an
    // unprovisioned or failed card, where the hook's answer does not stand in the way.
    lcm.same = false;
    EXPECT_EQ(set(1, "16x100G"), -EBUSY);
    devlink_linecard_activate(c);
    devlink_linecard_deactivate(c);
    EXPECT_EQ(heard(), (std::vector<std::string>{"80:1:6:8x200G", "80:1:5:8x200G"}));

    lcm.calls.clear();
    EXPECT_EQ(set(1, ""), 0);
    EXPECT_EQ(lcm.calls, std::vector<std::string>{"unprovision"});
    EXPECT_EQ(heard(), std::vector<std::string>{"80:1:2:8x200G"});
    EXPECT_EQ(set(1, "8x200G", &ans), -EBUSY);
    EXPECT_TRUE(says(ans, "Line card is currently being unprovisioned"));
    devlink_linecard_deactivate(c);  // unprovisioning: nothing is sent
    EXPECT_TRUE(heard().empty());
    devlink_linecard_provision_clear(c);
    EXPECT_EQ(heard(), std::vector<std::string>{"80:1:1:-"});

    // A failing hook: provisioning, then back to unprovisioned.
    lcm.provision_err = -EIO;
    EXPECT_EQ(set(1, "16x100G"), -EIO);
    EXPECT_EQ(heard(), (std::vector<std::string>{"80:1:3:16x100G", "80:1:1:-"}));
    lcm.provision_err = 0;
    // The driver reports a failure: the type stays until unprovisioned.
    EXPECT_EQ(set(1, "16x100G"), 0);
    devlink_linecard_provision_fail(c);
    EXPECT_EQ(heard(), (std::vector<std::string>{"80:1:3:16x100G", "80:1:4:16x100G"}));
    EXPECT_EQ(set(1, "16x100G"), 0);  // a failed card may be provisioned again
    devlink_linecard_provision_fail(c);
    heard();
    lcm.calls.clear();
    // Unprovisioning a failed card goes straight to state 1 without asking the driver, which is
    // why the log was cleared just before.
    EXPECT_EQ(set(1, ""), 0);
    EXPECT_TRUE(lcm.calls.empty());
    EXPECT_EQ(heard(), std::vector<std::string>{"80:1:1:-"});

    // A failing unprovision hook leaves the card unprovisioned.
    devlink_linecard_provision_set(c, "16x100G");
    heard();
    lcm.unprovision_err = -EIO;
    EXPECT_EQ(set(1, ""), -EIO);
    EXPECT_EQ(heard(), (std::vector<std::string>{"80:1:2:16x100G", "80:1:1:-"}));

    // Without the driver's same-type hook a second provisioning is refused.
    devlink_linecard_provision_set(plain, "16x100G");
    EXPECT_EQ(set(2, "16x100G", &ans), -EBUSY);
    EXPECT_TRUE(says(ans, "Line card already provisioned"));
    devlink_linecard_provision_clear(plain);
}

}  // namespace
}  // namespace dltest
