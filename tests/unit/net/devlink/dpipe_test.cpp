// Devlink dpipe tables: registration, the table, entry and header replies
// (multi-part, over several messages when long) and the counters switch,
// over the generic netlink socket with a driver that streams entries from
// a model of its table.
#include <orvek/devlink.h>
#include <orvek/genetlink.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/workqueue.h>

#include <map>
#include <memory>
#include <new>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// The driver's side: one host table of destination MACs and one route
// table; the hooks answer from here and record the counter switches.
struct dpipe_model {
    // Read through size_get when a reply is built, so a test can change it before a request and
    // see the new value as attribute 30.
    u64 size = 1024;
    unsigned entries = 0;
    // Nonzero makes entries_dump return this value before its first prepare.
    int entries_err = 0;
    // Nonzero makes matches_dump fail with -EMSGSIZE, the same code entries_dump treats as a full
    // message.
    int failing_match_dump = 0;
    // One element per counters_update call, with true stored as 1 and false as 0, so the order of
    // the switches can be compared as well as their number.
    std::vector<int> counter_updates;
};

// The Headers test compares the reply by index, so its table of expected rows must follow the
// order of this list.
const devlink_dpipe_header* test_headers_list[] = {&devlink_dpipe_header_ethernet, &devlink_dpipe_header_ipv4,
                                                   &devlink_dpipe_header_ipv6};
// The count is written by hand and must match the length of test_headers_list.
devlink_dpipe_headers test_headers = {test_headers_list, 3};

// The second initialiser is the header index, reported as attribute 55. It is 0 here and 1 in
// ip_action, so TableRecords can tell the two records apart by it.
const devlink_dpipe_match mac_match = {DEVLINK_DPIPE_MATCH_TYPE_FIELD_EXACT, 0, &devlink_dpipe_header_ethernet, 0};
const devlink_dpipe_action ip_action = {DEVLINK_DPIPE_ACTION_TYPE_FIELD_MODIFY, 1, &devlink_dpipe_header_ipv4, 0};

u64 size_get(void* priv) { return static_cast<dpipe_model*>(priv)->size; }
int matches_dump(void* priv, sk_buff* skb)
{
    if (static_cast<dpipe_model*>(priv)->failing_match_dump)
        return -EMSGSIZE;
    return devlink_dpipe_match_put(skb, &mac_match);
}
int actions_dump(void*, sk_buff* skb) { return devlink_dpipe_action_put(skb, &ip_action); }
int counters_update(void* priv, bool enable)
{
    // The call is recorded before the error return, so the list shows that the driver was reached
    // even though the hook reports failure.
    static_cast<dpipe_model*>(priv)->counter_updates.push_back(enable);
    return -EIO;  // ignored by the command
}

// Streams the model's entries as a driver does: prepare, append, and on a
// full message close, prepare again (which sends it) and append again.
// Entry i matches MAC 02:00:00:00:i>>8:i (odd entries with a mask) and
// sets IPv4 address 10.0.0.i; even entries have a hit counter.
int entries_dump(void* priv, bool counters_enabled, devlink_dpipe_dump_ctx* ctx)
{
    auto* m = static_cast<dpipe_model*>(priv);
    if (m->entries_err)
        return m->entries_err;
    // The first prepare comes before the loop, so a model with no entries still goes through one
    // prepare and one close.
    int err = devlink_dpipe_entry_ctx_prepare(ctx);
    if (err)
        return err;
    for (unsigned i = 0; i < m->entries; i++) {
        // Both values start zeroed in each round. An even entry therefore keeps a null mask, and
        // the match value never has mapping_valid set.
        devlink_dpipe_value match{};
        devlink_dpipe_value action{};
        match.match = &mac_match;
        match.value_size = 6;
        match.value = kzalloc(6, GFP_KERNEL);
        auto* mac = static_cast<u8*>(match.value);
        // Entry 299 gives 299 >> 8 = 1 and u8(299) = 43, so its MAC is 02:00:00:00:01:2b. The
        // first byte is fixed and bytes 1 to 3 stay zero from kzalloc.
        mac[0] = 2;
        mac[4] = u8(i >> 8);
        mac[5] = u8(i);
        if (i & 1) {
            match.mask = kzalloc(6, GFP_KERNEL);
            std::memset(match.mask, 0xff, 6);
        }
        action.action = &ip_action;
        action.value_size = 4;
        action.value = kzalloc(4, GFP_KERNEL);
        u8 ip[4] = {10, 0, 0, u8(i)};
        std::memcpy(action.value, ip, 4);
        // Entries 0, 3, 6 and so on carry a mapping, and entry 3 has the value 1003. The value is
        // set in the other entries too, but marked as not valid.
        action.mapping_valid = i % 3 == 0;
        action.mapping_value = i + 1000;
        devlink_dpipe_entry entry{};
        entry.index = i;
        entry.match_values = &match;
        entry.match_values_count = 1;
        entry.action_values = &action;
        entry.action_values_count = 1;
        // A counter needs both the table's switch to be on and an even index. With counters on,
        // entry 4 reports 28 and entry 5 reports none.
        entry.counter_valid = counters_enabled && i % 2 == 0;
        entry.counter = u64(i) * 7;
        err = devlink_dpipe_entry_ctx_append(ctx, &entry);
        // The same entry is appended again to the new message, so none is skipped at a message
        // boundary. There is one retry only: if the entry does not fit a fresh message either, the
        // error ends the dump instead of looping.
        if (err == -EMSGSIZE) {
            devlink_dpipe_entry_ctx_close(ctx);
            err = devlink_dpipe_entry_ctx_prepare(ctx);
            if (!err)
                err = devlink_dpipe_entry_ctx_append(ctx, &entry);
        }
        // The clear must follow the possible second append, which still reads the value buffers,
        // and precede the error check, so that an entry that failed is cleared too.
        devlink_dpipe_entry_clear(&entry);
        if (err)
            return err;
    }
    // Closes the last message, which is still open when the loop ends. Its result becomes the
    // result of the whole dump.
    return devlink_dpipe_entry_ctx_close(ctx);
}

// The initialisers go by position, with actions before matches. Two of the hooks have the same
// signature, so swapping them would still compile.
const devlink_dpipe_table_ops host_ops = {actions_dump, matches_dump, entries_dump, counters_update, size_get};
// With only a size hook the table can be registered and listed, but its match and action lists are
// empty and a request for its entries gets -EINVAL.
const devlink_dpipe_table_ops route_ops = {nullptr, nullptr, nullptr, nullptr, size_get};
// Differs from route_ops only in the missing size hook, which is enough for registration to be
// refused with -EINVAL.
const devlink_dpipe_table_ops no_size_ops = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Gives each test a registered devlink instance and a bound generic netlink socket. A test builds
// a request with req, adds attributes if it needs them, sends it with ask, and then reads the
// answer either as a status through ack or as decoded records through lists and tables.
class Dpipe : public NlTest {
protected:
    int s = -1;
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;
    // Tests pass the addresses of these as the priv of their tables, so they must live until the
    // tables are unregistered. TearDown does that before the fixture's members are destroyed.
    dpipe_model host, route;
    // Holds the caller's pointers, not copies of the names. Each name must stay valid until
    // TearDown, which a string literal does and a local string of the test body does not.
    std::vector<const char*> registered;

    void SetUp() override
    {
        NlTest::SetUp();
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        // Without this option the kernel side leaves the extended attributes out of its error
        // messages, and CountersSwitch could not find the missing attribute's number.
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(&full_ops, sizeof(model), &dev->dev);
        ASSERT_NE(dl, nullptr);
        // devlink_alloc only reserves the bytes for the private area, so the object is constructed
        // in place, before the instance is registered and can be reached.
        new (devlink_priv(dl)) model();
        ASSERT_EQ(devlink_register(dl), 0);
    }
    void TearDown() override
    {
        // The devl_ calls expect the instance lock to be held. Tables and headers go while the
        // instance is still registered, and the lock is dropped before devlink_unregister.
        devl_lock(dl);
        for (const char* name : registered)
            devl_dpipe_table_unregister(dl, name);
        devl_dpipe_headers_unregister(dl);
        devl_unlock(dl);
        devlink_unregister(dl);
        // Pairs with the placement new in SetUp. It has to run before devlink_free, which gives
        // back the memory the object lives in.
        model_of(dl)->~model();
        devlink_free(dl);
        // Waits for pending RCU callbacks first and flushes the workqueue second, so work queued
        // by one of those callbacks is also finished before the base fixture is torn down.
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    int reg(const char* name, const devlink_dpipe_table_ops* ops, void* priv, bool ext = false)
    {
        devl_lock(dl);
        int err = devl_dpipe_table_register(dl, name, ops, priv, ext);
        devl_unlock(dl);
        // Only successful registrations are remembered. A refused duplicate such as the second
        // "host" would otherwise make TearDown unregister the same name twice.
        if (!err)
            registered.push_back(name);
        return err;
    }
    // Returns the builder unsent, with the command header and the handle of the test device in
    // place, so that the caller can append further attributes before ask.
    msg_builder req(u8 cmd)
    {
        msg_builder m(u16(devlink_nl_family.id), NLM_F_REQUEST | NLM_F_ACK, 9);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
        m.str(DEVLINK_ATTR_DEV_NAME, "sw0");
        return m;
    }
    // Takes the builder by reference and leaves it usable: TableRecords sends the same request
    // twice.
    std::vector<nl_msg> ask(msg_builder& m)
    {
        m.fix();
        EXPECT_EQ(send(s, m), int(m.b.size()));
        return drain(s);
    }
    // Returns the code of the first error message, where 0 is a plain acknowledgement and failures
    // are negative. The fallback of 1 therefore cannot be mistaken for either.
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        return 1;  // no error message: a multi-part reply
    }
    static u64 u64v(const attr_view& a)
    {
        // Netlink aligns attributes to 4 bytes only, so the value is copied out rather than read
        // through a u64 pointer. The attribute must hold at least 8 bytes.
        u64 v;
        std::memcpy(&v, a.data.data(), 8);
        return v;
    }
    // The reply's messages: each must be multi-part with the handle and one
    // list nest of the given type; exactly one done message ends it.
    static std::vector<std::vector<attr_view>> lists(const std::vector<nl_msg>& ans, u16 list_attr, u8 cmd)
    {
        std::vector<std::vector<attr_view>> out;
        // Counted rather than flagged, so that a missing done message and a repeated one both fail
        // the check at the end.
        size_t dones = 0;
        for (auto& x : ans) {
            if (x.h.nlmsg_type == NLMSG_DONE) {
                dones++;
                EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_MULTI);
                continue;
            }
            // Skips other messages, such as an error. A refused request thus adds no list, and the
            // missing done message makes the final check fail.
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            EXPECT_EQ(dones, 0u) << "a record after the done message";
            EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_MULTI);
            EXPECT_EQ(x.payload[0], cmd);
            // The generic netlink header takes the first 4 bytes of the payload, with the command
            // in byte 0, and the attributes start right after it.
            auto top = attrs(x.payload.data() + 4, x.payload.size() - 4);
            EXPECT_EQ(find_attr(top, 1)->str(), "testbus");
            EXPECT_EQ(find_attr(top, 2)->str(), "sw0");
            auto l = find_attr(top, list_attr);
            // An EXPECT does not stop the function, so the null case is tested again before the
            // nest is opened. Each message with a list adds one element to the result, even if the
            // list is empty, which lets callers count messages by its size.
            EXPECT_NE(l, nullptr);
            if (l)
                out.push_back(attrs(l->data.data(), l->data.size()));
        }
        EXPECT_EQ(dones, 1u);
        return out;
    }
    struct table_view {
        std::string name_order;
        u64 size = 0;
        u8 counters = 0;
        bool has_resource = false;
        u64 resource_id = 0, resource_units = 0;
        size_t matches = 0, actions = 0;
        // Place of the table in the whole reply, from 0, counted on across messages. The map that
        // tables returns is sorted by name and would otherwise lose the order of the reply.
        size_t position = 0;
    };
    std::map<std::string, table_view> tables(const std::vector<nl_msg>& ans, size_t* messages = nullptr)
    {
        std::map<std::string, table_view> out;
        auto ls = lists(ans, 27, DEVLINK_CMD_DPIPE_TABLE_GET);
        if (messages)
            *messages = ls.size();
        size_t pos = 0;
        for (auto& l : ls)
            for (auto& t : l) {
                // The mask removes the two flag bits at the top of a netlink attribute type: a
                // nested 28 may arrive as 0x801c and still compares equal to 28.
                EXPECT_EQ(t.type & 0x3fff, 28);
                auto in = attrs(t.data.data(), t.data.size());
                table_view v;
                v.name_order = find_attr(in, 29)->str();
                v.size = u64v(*find_attr(in, 30));
                v.counters = find_attr(in, 33)->data[0];
                // The resource attributes are optional but come as a pair: 76 is read only if 75
                // is there.
                if (auto r = find_attr(in, 75)) {
                    v.has_resource = true;
                    v.resource_id = u64v(*r);
                    v.resource_units = u64v(*find_attr(in, 76));
                }
                // The match and action nests are expected in every record. For a table without
                // dump hooks they are present but empty and count as 0.
                v.matches = attrs(find_attr(in, 31)->data.data(), find_attr(in, 31)->data.size()).size();
                v.actions = attrs(find_attr(in, 32)->data.data(), find_attr(in, 32)->data.size()).size();
                v.position = pos++;
                // Checked before the assignment below, which would silently overwrite the first
                // record of a table repeated in a later message.
                EXPECT_EQ(out.count(v.name_order), 0u) << "table listed twice: " << v.name_order;
                out[v.name_order] = v;
            }
        return out;
    }
};

TEST_F(Dpipe, RegistrationChecks)
{
    EXPECT_EQ(reg("host", &host_ops, &host), 0);
    // The name alone decides: different hooks and a different priv do not make the second
    // registration acceptable.
    EXPECT_EQ(reg("host", &route_ops, &route), -EEXIST);
    EXPECT_EQ(reg("nosize", &no_size_ops, &route), -EINVAL);
    devl_lock(dl);
    EXPECT_EQ(devl_dpipe_table_resource_set(dl, "absent", 1, 1), -EINVAL);
    devl_dpipe_table_unregister(dl, "absent");  // does nothing
    devl_unlock(dl);
    EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "host"));
    EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "absent"));
    auto m = req(DEVLINK_CMD_DPIPE_TABLE_GET);
    // One record shows that neither refused registration left a table behind.
    EXPECT_EQ(tables(ask(m)).size(), 1u);
}

TEST_F(Dpipe, EmptyInstanceAnswersAnEmptyList)
{
    auto m = req(DEVLINK_CMD_DPIPE_TABLE_GET);
    auto ls = lists(ask(m), 27, DEVLINK_CMD_DPIPE_TABLE_GET);
    // An instance without tables still sends one message with the list nest in it, so a reader
    // sees an empty list rather than no list.
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_TRUE(ls[0].empty());
}

TEST_F(Dpipe, TableRecords)
{
    ASSERT_EQ(reg("host", &host_ops, &host), 0);
    route.size = 4096;
    ASSERT_EQ(reg("route", &route_ops, &route, true), 0);
    devl_lock(dl);
    // The table must already be registered, since the call looks it up by name; RegistrationChecks
    // covers the unknown name. The id 5 and the units 2 come back as attributes 75 and 76.
    ASSERT_EQ(devl_dpipe_table_resource_set(dl, "route", 5, 2), 0);
    devl_unlock(dl);
    auto m = req(DEVLINK_CMD_DPIPE_TABLE_GET);
    auto t = tables(ask(m));
    // Must come before the lookups below, because operator[] on the map would add a blank view for
    // a table that is not in the reply.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t["host"].position, 0u);
    EXPECT_EQ(t["host"].size, 1024u);
    EXPECT_FALSE(t["host"].has_resource);
    EXPECT_EQ(t["host"].matches, 1u);
    EXPECT_EQ(t["host"].actions, 1u);
    EXPECT_EQ(t["route"].size, 4096u);
    EXPECT_TRUE(t["route"].has_resource);
    EXPECT_EQ(t["route"].resource_id, 5u);
    EXPECT_EQ(t["route"].resource_units, 2u);
    EXPECT_EQ(t["route"].matches + t["route"].actions, 0u);

    // The match record: type, header index, header id, field id, global.
    auto ans = ask(m);
    auto ls = lists(ans, 27, DEVLINK_CMD_DPIPE_TABLE_GET);
    // The first record belongs to "host", which was registered first; its position 0 was checked
    // above.
    auto host_rec = attrs(ls[0][0].data.data(), ls[0][0].data.size());
    auto matches = find_attr(host_rec, 31);
    auto match = attrs(matches->data.data(), matches->data.size());
    ASSERT_EQ(match.size(), 1u);
    // Compared without the mask used for the outer records, so the type must arrive with no flag
    // bits set.
    EXPECT_EQ(match[0].type, 40);
    auto mf = attrs(match[0].data.data(), match[0].data.size());
    EXPECT_EQ(find_attr(mf, 42)->u32v(), 0u);
    EXPECT_EQ(find_attr(mf, 55)->u32v(), 0u);
    EXPECT_EQ(find_attr(mf, 52)->u32v(), 0u);
    EXPECT_EQ(find_attr(mf, 58)->u32v(), 0u);
    EXPECT_EQ(find_attr(mf, 54)->data[0], 1);
    auto actions = find_attr(host_rec, 32);
    auto action = attrs(actions->data.data(), actions->data.size());
    ASSERT_EQ(action.size(), 1u);
    EXPECT_EQ(action[0].type, 43);
    auto af = attrs(action[0].data.data(), action[0].data.size());
    EXPECT_EQ(find_attr(af, 45)->u32v(), 0u);
    // Both values are 1 but from different sources: attribute 55 is the index given in ip_action,
    // and attribute 52 is the id of the IPv4 header.
    EXPECT_EQ(find_attr(af, 55)->u32v(), 1u);
    EXPECT_EQ(find_attr(af, 52)->u32v(), 1u);

    // By name: only that table.
    auto named = req(DEVLINK_CMD_DPIPE_TABLE_GET);
    named.str(DEVLINK_ATTR_DPIPE_TABLE_NAME, "route");
    auto only = tables(ask(named));
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only.count("route"), 1u);

    // A failing hook: the table cannot be written, the reply is refused.
    host.failing_match_dump = 1;
    auto fail = req(DEVLINK_CMD_DPIPE_TABLE_GET);
    fail.str(DEVLINK_ATTR_DPIPE_TABLE_NAME, "host");
    auto ls2 = lists(ask(fail), 27, DEVLINK_CMD_DPIPE_TABLE_GET);
    ASSERT_EQ(ls2.size(), 1u);
    EXPECT_TRUE(ls2[0].empty());  // with a name, the record that fails ends the list
    auto all = req(DEVLINK_CMD_DPIPE_TABLE_GET);
    EXPECT_EQ(ack(ask(all)), -EMSGSIZE);  // the first record of the message does not fit
}

TEST_F(Dpipe, LongTableReplySpansMessages)
{
    // Static, because the fixture keeps the c_str pointers and TearDown reads them after the test
    // body's locals are gone. The clear lets the test run again in one process, and all names are
    // added before the first pointer is taken, so the vector no longer grows afterwards.
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 150; i++)
        names.push_back("a-table-with-a-rather-long-name-" + std::to_string(i));
    for (auto& n : names)
        ASSERT_EQ(reg(n.c_str(), &host_ops, &host), 0);
    auto m = req(DEVLINK_CMD_DPIPE_TABLE_GET);
    size_t messages = 0;
    auto t = tables(ask(m), &messages);
    EXPECT_GT(messages, 1u);
    ASSERT_EQ(t.size(), 150u);
    // Together with the size check this shows that no table is lost, repeated or moved where one
    // message ends and the next begins.
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(t[names[i]].position, i);
}

TEST_F(Dpipe, EntriesRequestChecks)
{
    ASSERT_EQ(reg("route", &route_ops, &route), 0);
    struct row {
        const char* name;
        int err;
    };
    // Three different causes with the same answer: no name given, a name that is not registered,
    // and a table whose ops have no entries_dump hook.
    for (const row& r : {row{nullptr, -EINVAL}, row{"absent", -EINVAL}, row{"route", -EINVAL}}) {
        auto m = req(DEVLINK_CMD_DPIPE_ENTRIES_GET);
        if (r.name)
            m.str(DEVLINK_ATTR_DPIPE_TABLE_NAME, r.name);
        EXPECT_EQ(ack(ask(m)), r.err) << (r.name ? r.name : "(none)");
    }
    // The driver's error comes back; the message it had prepared is freed.
    ASSERT_EQ(reg("host", &host_ops, &host), 0);
    host.entries_err = -EIO;
    auto m = req(DEVLINK_CMD_DPIPE_ENTRIES_GET);
    m.str(DEVLINK_ATTR_DPIPE_TABLE_NAME, "host");
    EXPECT_EQ(ack(ask(m)), -EIO);
}

TEST_F(Dpipe, EntriesStreamOverManyMessages)
{
    ASSERT_EQ(reg("host", &host_ops, &host), 0);
    // More than 256 entries, so that the index reaches the second byte of the MAC and a mix-up of
    // the two bytes would show.
    host.entries = 300;
    // The same dump runs twice on one table. The first pass relies on counters being off after
    // registration, and the second switches them on by command, so the flag is followed all the
    // way to the driver's hook.
    for (bool counters : {false, true}) {
        if (counters) {
            auto on = req(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET);
            on.str(DEVLINK_ATTR_DPIPE_TABLE_NAME, "host");
            u8 one = 1;
            on.attr(DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, &one, 1);
            ASSERT_EQ(ack(ask(on)), 0);
        }
        auto m = req(DEVLINK_CMD_DPIPE_ENTRIES_GET);
        m.str(DEVLINK_ATTR_DPIPE_TABLE_NAME, "host");
        auto ls = lists(ask(m), 34, DEVLINK_CMD_DPIPE_ENTRIES_GET);
        EXPECT_GT(ls.size(), 1u);
        // Runs on across the messages of one reply. An entry dropped or sent twice when the driver
        // closes a full message and appends again breaks the sequence at once.
        u64 want = 0;
        for (auto& l : ls)
            for (auto& e : l) {
                EXPECT_EQ(e.type & 0x3fff, 35);
                auto in = attrs(e.data.data(), e.data.size());
                u64 index = u64v(*find_attr(in, 36));
                EXPECT_EQ(index, want);
                auto counter = find_attr(in, 39);
                EXPECT_EQ(counter != nullptr, counters && index % 2 == 0) << index;
                if (counter) {
                    EXPECT_EQ(u64v(*counter), index * 7);
                }
                auto mv = attrs(find_attr(in, 37)->data.data(), find_attr(in, 37)->data.size());
                ASSERT_EQ(mv.size(), 1u);
                EXPECT_EQ(mv[0].type, 41);
                auto mvi = attrs(mv[0].data.data(), mv[0].data.size());
                ASSERT_NE(find_attr(mvi, 40), nullptr);
                auto value = find_attr(mvi, 46);
                ASSERT_EQ(value->data.size(), 6u);
                EXPECT_EQ(value->data[5], u8(index));
                EXPECT_EQ(value->data[4], u8(index >> 8));
                EXPECT_EQ(find_attr(mvi, 47) != nullptr, index % 2 == 1) << index;
                // Attribute 48 is the mapping, which the driver sets on action values only.
                EXPECT_EQ(find_attr(mvi, 48), nullptr);
                auto av = attrs(find_attr(in, 38)->data.data(), find_attr(in, 38)->data.size());
                ASSERT_EQ(av.size(), 1u);
                EXPECT_EQ(av[0].type, 44);
                auto avi = attrs(av[0].data.data(), av[0].data.size());
                ASSERT_NE(find_attr(avi, 43), nullptr);
                EXPECT_EQ(find_attr(avi, 46)->data[3], u8(index));
                auto mapping = find_attr(avi, 48);
                EXPECT_EQ(mapping != nullptr, index % 3 == 0) << index;
                if (mapping) {
                    EXPECT_EQ(mapping->u32v(), index + 1000);
                }
                want++;
            }
        // Catches a reply that ends early: its indexes would all be in sequence, but too few.
        EXPECT_EQ(want, 300u);
    }
}

TEST_F(Dpipe, Headers)
{
    auto none = req(DEVLINK_CMD_DPIPE_HEADERS_GET);
    // Without registered headers the command is refused, unlike the table list, which is answered
    // even when empty.
    EXPECT_EQ(ack(ask(none)), -EOPNOTSUPP);
    devl_lock(dl);
    devl_dpipe_headers_register(dl, &test_headers);
    devl_unlock(dl);
    auto m = req(DEVLINK_CMD_DPIPE_HEADERS_GET);
    auto ls = lists(ask(m), 49, DEVLINK_CMD_DPIPE_HEADERS_GET);
    ASSERT_EQ(ls.size(), 1u);
    ASSERT_EQ(ls[0].size(), 3u);
    struct row {
        const char* name;
        u32 id;
        const char* field;
        u32 width;
    };
    // Widths are in bits: the 48 of the MAC matches the 6-byte match value and the 32 of the IPv4
    // address the 4-byte action value that entries_dump sends.
    const row want[] = {{"ethernet", 0, "destination mac", 48},
                        {"ipv4", 1, "destination ip", 32},
                        {"ipv6", 2, "destination ip", 128}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(ls[0][i].type & 0x3fff, 50);
        auto h = attrs(ls[0][i].data.data(), ls[0][i].data.size());
        EXPECT_EQ(find_attr(h, 51)->str(), want[i].name);
        EXPECT_EQ(find_attr(h, 52)->u32v(), want[i].id);
        EXPECT_EQ(find_attr(h, 54)->data[0], 1);
        auto fields = attrs(find_attr(h, 53)->data.data(), find_attr(h, 53)->data.size());
        ASSERT_EQ(fields.size(), 1u);
        EXPECT_EQ(fields[0].type, 56);
        auto f = attrs(fields[0].data.data(), fields[0].data.size());
        EXPECT_EQ(find_attr(f, 57)->str(), want[i].field);
        EXPECT_EQ(find_attr(f, 58)->u32v(), 0u);
        EXPECT_EQ(find_attr(f, 59)->u32v(), want[i].width);
        EXPECT_EQ(find_attr(f, 60)->u32v(), 0u);
    }
}

TEST_F(Dpipe, CountersSwitch)
{
    ASSERT_EQ(reg("host", &host_ops, &host), 0);
    // Uses the same hooks but the route model as priv, so a call that wrongly reached this table
    // would be recorded apart from those of "host".
    ASSERT_EQ(reg("ext", &host_ops, &route, true), 0);
    struct row {
        const char* name;  // null: attribute 29 left out
        int value;         // -1: attribute 33 left out
        int err;
        const char* missing;  // the missing attribute reported, or null
    };
    // The rows share one instance and depend on their order. For "host" the state goes off, on by
    // 5, still on by 1, then off, so only the third and the last of its valid requests change
    // anything.
    const row rows[] = {
        {nullptr, -1, -EINVAL, "29"},  // both missing: the name is checked first
        {"host", -1, -EINVAL, "33"},
        {"absent", 1, -EINVAL, nullptr},
        {"ext", 0, -EOPNOTSUPP, nullptr},  // external control, even with the value in force
        {"ext", 1, -EOPNOTSUPP, nullptr},
        {"host", 0, 0, nullptr},  // already off: the driver is not called
        {"host", 5, 0, nullptr},  // nonzero is on
        {"host", 1, 0, nullptr},  // already on
        {"host", 0, 0, nullptr},
    };
    for (const row& r : rows) {
        auto m = req(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET);
        if (r.name)
            m.str(DEVLINK_ATTR_DPIPE_TABLE_NAME, r.name);
        // Values below 0 mean that the attribute is not sent at all, which differs from sending 0.
        if (r.value >= 0) {
            u8 v = u8(r.value);
            m.attr(DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, &v, 1);
        }
        auto ans = ask(m);
        EXPECT_EQ(ack(ans), r.err) << (r.name ? r.name : "-") << " " << r.value;
        if (r.missing) {
            // The extended acknowledgement names the missing attribute.
            bool found = false;
            for (auto& x : ans)
                if (x.h.nlmsg_type == NLMSG_ERROR) {
                    u32 orig_len;
                    std::memcpy(&orig_len, x.payload.data() + 4, 4);
                    // An error payload is a 4-byte code followed by the request, whose first field
                    // is its length. A capped reply echoes only the 16-byte header; otherwise the
                    // whole request is there, padded to 4. A request of 41 bytes takes 44, so the
                    // extended attributes start at 48.
                    size_t off = 4 + ((x.h.nlmsg_flags & NLM_F_CAPPED) ? 16 : NLMSG_ALIGN(orig_len));
                    ASSERT_LE(off, x.payload.size());
                    auto ext = attrs(x.payload.data() + off, x.payload.size() - off);
                    if (auto a = find_attr(ext, NLMSGERR_ATTR_MISS_TYPE))
                        found = a->u32v() == u32(std::stoi(r.missing));
                }
            EXPECT_TRUE(found) << r.missing;
        }
        if (r.name && std::string(r.name) == "host" && r.err == 0) {
            // The stored state is a plain on or off, so the row with 5 reads back as true. It must
            // hold even though the driver's hook returned an error.
            EXPECT_EQ(devlink_dpipe_table_counter_enabled(dl, "host"), r.value != 0);
        }
    }
    // Four accepted requests on "host" lead to two driver calls, one for each real change.
    EXPECT_EQ(host.counter_updates, (std::vector<int>{1, 0}));
    EXPECT_TRUE(route.counter_updates.empty());
}

}  // namespace
}  // namespace dltest
