// Flow offload rules, block callbacks and the indirect registry, run as a
// driver and the packet scheduler use them: allocation edges, the match
// accessors' addresses, binding and unbinding through the simple set-up,
// and indirect devices that come before and after a block is set up.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_in_task.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow_offload.h>
#include <orvek/slab.h>

namespace flow_offload_tests {
namespace {

using namespace orvek;
using test_support::run_in_task;

// Asking for zero entries still yields a real object with num_entries 0, so a null result can only
// mean failure. The later checks confirm that a fresh entry starts as "don't care" for statistics
// and has id 0.
TEST(FlowRule, AllocationGivesEntriesWithDontCareStatistics)
{
    run_in_task([] {
        flow_rule* none = flow_rule_alloc(0);
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(none->action.num_entries, 0u);
        kfree(none);
        flow_rule* three = flow_rule_alloc(3);
        ASSERT_NE(three, nullptr);
        EXPECT_EQ(three->action.num_entries, 3u);
        for (unsigned i = 0; i < 3; i++) {
            EXPECT_EQ(three->action.entries[i].hw_stats, FLOW_ACTION_HW_STATS_DONT_CARE);
            EXPECT_EQ(three->action.entries[i].id, 0u);
        }
        kfree(three);
        flow_offload_action* act = offload_action_alloc(2);
        ASSERT_NE(act, nullptr);
        EXPECT_EQ(act->action.num_entries, 2u);
        EXPECT_EQ(act->action.entries[1].hw_stats, FLOW_ACTION_HW_STATS_DONT_CARE);
        kfree(act);
        // A size that overflows fails instead of wrapping.
        EXPECT_EQ(flow_rule_alloc(0xffffffffu), nullptr);
        // In 32-bit arithmetic 0x80000000 times any even entry size wraps to 0, so an unchecked
        // product would leave room for no entries while num_entries claimed two billion.
        EXPECT_EQ(offload_action_alloc(0x80000000u), nullptr);
    });
}

// One layout serves both the key and the mask. The template stores byte offsets into it, so an
// accessor's result can be checked against the address of a field. vlan and cvlan share a type,
// which means their offsets alone tell them apart.
struct rule_keys {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
    flow_dissector_key_ipv4_addrs v4;
    flow_dissector_key_ports ports;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_vlan cvlan;
    flow_dissector_key_enc_opts enc_opts;
    flow_dissector_key_ipsec ipsec;
};

TEST(FlowRule, MatchAccessorsPointAtTheTemplatesOffsets)
{
    const flow_dissector_key keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, offsetof(rule_keys, control)},
        {FLOW_DISSECTOR_KEY_BASIC, offsetof(rule_keys, basic)},
        {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(rule_keys, v4)},
        {FLOW_DISSECTOR_KEY_PORTS, offsetof(rule_keys, ports)},
        {FLOW_DISSECTOR_KEY_VLAN, offsetof(rule_keys, vlan)},
        {FLOW_DISSECTOR_KEY_CVLAN, offsetof(rule_keys, cvlan)},
        {FLOW_DISSECTOR_KEY_ENC_OPTS, offsetof(rule_keys, enc_opts)},
        {FLOW_DISSECTOR_KEY_IPSEC, offsetof(rule_keys, ipsec)},
    };
    flow_dissector d;
    skb_flow_dissector_init(&d, keys, sizeof(keys) / sizeof(keys[0]));
    rule_keys key{}, mask{};
    flow_rule rule{};
    // The initialiser is positional: dissector, mask, key. Mask and key are both rule_keys here,
    // so swapping them would still compile and would show up only in the address checks below.
    rule.match = {&d, &mask, &key};
    EXPECT_TRUE(flow_rule_match_key(&rule, FLOW_DISSECTOR_KEY_PORTS));
    // The template has no IPv6 entry, so the rule reports the key as absent. A caller asks this
    // before using the matching accessor.
    EXPECT_FALSE(flow_rule_match_key(&rule, FLOW_DISSECTOR_KEY_IPV6_ADDRS));
    flow_match_basic basic;
    flow_rule_match_basic(&rule, &basic);
    EXPECT_EQ(basic.key, &key.basic);
    EXPECT_EQ(basic.mask, &mask.basic);
    flow_match_ipv4_addrs v4;
    flow_rule_match_ipv4_addrs(&rule, &v4);
    EXPECT_EQ(v4.key, &key.v4);
    flow_match_ports ports;
    flow_rule_match_ports(&rule, &ports);
    EXPECT_EQ(ports.mask, &mask.ports);
    // Both accessors fill the same struct type. Comparing the two addresses catches one that looks
    // up the other's key id.
    flow_match_vlan vlan, cvlan;
    flow_rule_match_vlan(&rule, &vlan);
    flow_rule_match_cvlan(&rule, &cvlan);
    EXPECT_EQ(vlan.key, &key.vlan);
    EXPECT_EQ(cvlan.key, &key.cvlan);
    flow_match_enc_opts opts;
    flow_rule_match_enc_opts(&rule, &opts);
    EXPECT_EQ(opts.key, &key.enc_opts);
    flow_match_ipsec ipsec;
    flow_rule_match_ipsec(&rule, &ipsec);
    EXPECT_EQ(ipsec.mask, &mask.ipsec);
}

TEST(FlowRule, CookieKeepsItsBytes)
{
    run_in_task([] {
        unsigned char data[5] = {1, 2, 3, 4, 5};
        flow_action_cookie* c = flow_action_cookie_create(data, 5, GFP_KERNEL);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->cookie_len, 5u);
        EXPECT_EQ(std::memcmp(c->cookie, data, 5), 0);
        flow_action_cookie_destroy(c);
    });
}

// These two have the same body on purpose: the tests use their addresses, since a callback is
// identified by function pointer together with an identity pointer.
int driver_cb(int, void*, void*) { return 0; }
int other_cb(int, void*, void*) { return 0; }

flow_block_offload request(flow_block* block, flow_block_command cmd, flow_block_binder_type binder)
{
    // Value-initialising leaves the fields not set here null, among them driver_block_list, which
    // the tests read to see whether set-up got as far as filling it in.
    flow_block_offload bo{};
    bo.command = cmd;
    bo.binder_type = binder;
    bo.block = block;
    INIT_LIST_HEAD(&bo.cb_list);
    return bo;
}

// What the scheduler does with a bind request's result: the callbacks it
// added join the block.
void commit(flow_block_offload* bo, flow_block* block) { list_splice_init(&bo->cb_list, &block->cb_list); }

TEST(FlowBlock, SimpleSetUpBindsOncePerCallbackAndIdentity)
{
    run_in_task([] {
        flow_block block;
        flow_block_init(&block);
        LIST_HEAD(driver_list);
        // Only the address of ident matters. It is passed both as the identity to look up by and
        // as the private pointer handed back by flow_block_cb_priv, so its value is never set.
        int ident;

        auto bo = request(&block, FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
        EXPECT_EQ(flow_block_cb_setup_simple(&bo, &driver_list, driver_cb, &ident, &ident, true), 0);
        EXPECT_EQ(bo.driver_block_list, &driver_list);
        // Set-up leaves the new record on the request's own list. The lookup below searches the
        // block's list, so it finds nothing until this splice has run.
        commit(&bo, &block);
        flow_block_cb* cb = flow_block_cb_lookup(&block, driver_cb, &ident);
        ASSERT_NE(cb, nullptr);
        EXPECT_EQ(flow_block_cb_priv(cb), &ident);
        EXPECT_TRUE(flow_block_cb_is_busy(driver_cb, &ident, &driver_list));
        EXPECT_FALSE(flow_block_cb_is_busy(other_cb, &ident, &driver_list));

        // The busy check goes by the driver's list: the pair driver_cb and &ident is already
        // there, so the second bind fails and its request gains no record.
        auto again = request(&block, FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
        EXPECT_EQ(flow_block_cb_setup_simple(&again, &driver_list, driver_cb, &ident, &ident, true), -EBUSY);
        EXPECT_TRUE(list_empty(&again.cb_list));

        // An egress block with an ingress-only driver: refused, nothing kept.
        LIST_HEAD(other_list);
        auto egress = request(&block, FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
        EXPECT_EQ(flow_block_cb_setup_simple(&egress, &other_list, other_cb, &ident, &ident, true), -EOPNOTSUPP);
        // Still null from request(), so the refusal comes before the driver's list is stored in
        // the request.
        EXPECT_EQ(egress.driver_block_list, nullptr);
        EXPECT_TRUE(list_empty(&other_list));

        // &ident is bound, but with driver_cb. Unbinding it with other_cb finds no match, which
        // shows that both halves of the pair must agree.
        auto never = request(&block, FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
        EXPECT_EQ(flow_block_cb_setup_simple(&never, &driver_list, other_cb, &ident, &ident, false), -ENOENT);

        // 7 is neither bind nor unbind. The binder type is ingress and the ingress-only flag is
        // off, so the error can come only from the command.
        auto odd = request(&block, flow_block_command(7), FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
        EXPECT_EQ(flow_block_cb_setup_simple(&odd, &driver_list, driver_cb, &ident, &ident, false), -EOPNOTSUPP);

        // Unbinding does not free the record. It leaves the driver's list and the block and is
        // handed over on unbind.cb_list, so whoever made the request must unlink it and then free
        // it, as done below.
        auto unbind = request(&block, FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
        EXPECT_EQ(flow_block_cb_setup_simple(&unbind, &driver_list, driver_cb, &ident, &ident, true), 0);
        EXPECT_TRUE(list_empty(&driver_list));
        EXPECT_EQ(flow_block_cb_lookup(&block, driver_cb, &ident), nullptr);
        ASSERT_FALSE(list_empty(&unbind.cb_list));
        flow_block_cb* gone = list_first_entry(&unbind.cb_list, flow_block_cb, list);
        EXPECT_EQ(gone, cb);
        list_del(&gone->list);
        flow_block_cb_free(gone);
    });
}

int released = 0;
// Adds the pointed-to value instead of 1, so the total shows both that the right pointer arrived
// and how often: with priv at 3, one release gives 3 and two give 6.
void release_priv(void* p) { released += *static_cast<int*>(p); }

TEST(FlowBlock, FreeCallsReleaseAndCountsReferences)
{
    run_in_task([] {
        int priv = 3;
        // The counter is a global and would carry over if the test were repeated in one process.
        released = 0;
        flow_block_cb* cb = flow_block_cb_alloc(driver_cb, nullptr, &priv, release_priv);
        // Failure is reported as an error pointer, not null, so a null check would miss it.
        ASSERT_FALSE(IS_ERR(cb));
        // The count starts at 0, not 1: two increments and one decrement leave 1, and the next
        // leaves 0. Reaching 0 releases nothing by itself; the explicit free does that.
        flow_block_cb_incref(cb);
        flow_block_cb_incref(cb);
        EXPECT_EQ(flow_block_cb_decref(cb), 1u);
        EXPECT_EQ(flow_block_cb_decref(cb), 0u);
        flow_block_cb_free(cb);
        EXPECT_EQ(released, 3);
    });
}

// An indirect device: what its bind callback saw, and the records it made.
struct indr_driver {
    struct call {
        void* data;
        flow_block_command command;
        flow_block_binder_type binder;
    };
    std::vector<call> calls;
    int cleanups = 0;
    // What indr_bind returns. Any value but 0 declines, and a declined bind creates no record.
    int answer = 0;
};

// Finds its driver through the private pointer stored in the record, and must read it before the
// free. It does not take the record off the block's list, so the tests do that before the
// unregister that leads here.
void indr_cleanup(flow_block_cb* block_cb)
{
    static_cast<indr_driver*>(block_cb->indr.cb_priv)->cleanups++;
    flow_block_cb_free(block_cb);
}

// Does nothing because the private data is an indr_driver on the test's stack, with nothing to
// free.
void indr_release(void*) {}

int indr_bind(net_device* dev, Qdisc* sch, void* cb_priv, int type, void* type_data, void* data,
              void (*cleanup)(flow_block_cb*))
{
    auto* drv = static_cast<indr_driver*>(cb_priv);
    auto* bo = static_cast<flow_block_offload*>(type_data);
    // A null request carries no block: the driver just says whether it accepts, and the call is
    // not logged. The counting test relies on this.
    if (!bo)
        return drv->answer;
    drv->calls.push_back({data, bo->command, bo->binder_type});
    if (bo->command == FLOW_BLOCK_BIND && drv->answer == 0) {
        // drv is passed three times: as the identity, so lookups can tell devices sharing
        // driver_cb apart; as the callback's private data; and as the indirect private pointer
        // that indr_cleanup reads.
        flow_block_cb* cb = flow_indr_block_cb_alloc(driver_cb, drv, drv, indr_release, bo, dev, sch, data, drv,
                                                     indr_cleanup);
        if (IS_ERR(cb))
            return int(PTR_ERR(cb));
        // This puts the record on the request's list. It reaches the block later, through commit()
        // or through the replay at registration.
        flow_block_cb_add(cb, bo);
    }
    return drv->answer;
}

TEST(FlowIndirect, SetUpWithoutDevicesAndCounting)
{
    run_in_task([] {
        // The registry is shared by the whole process, so this test needs it empty, and each test
        // here unregisters its devices before it ends.
        ASSERT_FALSE(flow_indr_dev_exists());
        flow_block block;
        flow_block_init(&block);
        auto bo = request(&block, FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
        int tag;
        // With a request, the result is an error when no callback joined its list. Without one, as
        // on the next line, it is the count of devices that accepted, here 0.
        EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 1, &tag, &bo, nullptr), -EOPNOTSUPP);
        EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 1, &tag, nullptr, nullptr), 0);
        auto unbind = request(&block, FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
        EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 1, &tag, &unbind, nullptr), -EOPNOTSUPP);

        // Two devices, one declining: the count is of those that took it.
        indr_driver a, b;
        b.answer = -EOPNOTSUPP;
        ASSERT_EQ(flow_indr_dev_register(indr_bind, &a), 0);
        ASSERT_EQ(flow_indr_dev_register(indr_bind, &b), 0);
        EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 1, &tag, nullptr, nullptr), 1);
        b.answer = 0;
        EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 1, &tag, nullptr, nullptr), 2);
        // The registry holds pointers to a and b, so both must be unregistered before they go out
        // of scope. Null requests made no records, so there is nothing to clean up.
        flow_indr_dev_unregister(indr_bind, &a, indr_release);
        flow_indr_dev_unregister(indr_bind, &b, indr_release);
        EXPECT_FALSE(flow_indr_dev_exists());
    });
}

TEST(FlowIndirect, LateDeviceIsReplayedKnownBlocksOnce)
{
    run_in_task([] {
        flow_block block;
        flow_block_init(&block);
        indr_driver early;
        ASSERT_EQ(flow_indr_dev_register(indr_bind, &early), 0);
        int data;
        auto bo = request(&block, FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
        // Tells the registry where the block's records live. A late device's records are put there
        // directly, which is why they are found below without a commit().
        bo.cb_list_head = &block.cb_list;
        EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 1, &data, &bo, nullptr), 1);
        commit(&bo, &block);
        ASSERT_EQ(early.calls.size(), 1u);

        // The same block set up again is not recorded twice.
        auto bo2 = request(&block, FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
        bo2.cb_list_head = &block.cb_list;
        // Declining keeps early from adding a second record for the block. bo2's list stays empty,
        // hence the error, and there is nothing to commit.
        early.answer = -EOPNOTSUPP;
        EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, 1, &data, &bo2, nullptr), -EOPNOTSUPP);
        early.answer = 0;

        indr_driver late;
        ASSERT_EQ(flow_indr_dev_register(indr_bind, &late), 0);
        // The replay runs inside the register call. Had bo2 been recorded as well as bo, this
        // would be 2.
        ASSERT_EQ(late.calls.size(), 1u);
        EXPECT_EQ(late.calls[0].data, &data);
        EXPECT_EQ(late.calls[0].command, FLOW_BLOCK_BIND);
        EXPECT_EQ(late.calls[0].binder, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
        // What the late device added joined the block.
        EXPECT_NE(flow_block_cb_lookup(&block, driver_cb, &late), nullptr);
        EXPECT_NE(flow_block_cb_lookup(&block, driver_cb, &early), nullptr);

        // Registering the same pair again only takes a reference: no replay.
        ASSERT_EQ(flow_indr_dev_register(indr_bind, &late), 0);
        EXPECT_EQ(late.calls.size(), 1u);
        // late was registered twice, so this drops its count from 2 to 1: the device stays and its
        // record is untouched.
        flow_indr_dev_unregister(indr_bind, &late, indr_release);
        EXPECT_EQ(late.cleanups, 0);
        EXPECT_TRUE(flow_indr_dev_exists());

        // The records made for the block stay on its list until the last
        // unregister cleans them up.
        flow_block_cb* late_cb = flow_block_cb_lookup(&block, driver_cb, &late);
        ASSERT_NE(late_cb, nullptr);
        // Unlink first: the unregister below frees the record through indr_cleanup, and a freed
        // node left on the block's list would be walked by the later lookup. late_cb must not be
        // used after that.
        list_del(&late_cb->list);
        flow_indr_dev_unregister(indr_bind, &late, indr_release);
        EXPECT_EQ(late.cleanups, 1);

        // Unbinding forgets the block: a device registering now sees nothing.
        auto unbind = request(&block, FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
        // The result is ignored: early logs the unbind but adds no callback. What matters is that
        // the same &data and binder type as the bind are given, so the registry can find the entry
        // to drop.
        flow_indr_dev_setup_offload(nullptr, nullptr, 1, &data, &unbind, nullptr);
        indr_driver later;
        ASSERT_EQ(flow_indr_dev_register(indr_bind, &later), 0);
        EXPECT_TRUE(later.calls.empty());
        flow_indr_dev_unregister(indr_bind, &later, indr_release);

        // The unbind left early's record on the block, since indr_bind does nothing for that
        // command beyond logging it. It is therefore unlinked here and freed by the final
        // unregister.
        flow_block_cb* early_cb = flow_block_cb_lookup(&block, driver_cb, &early);
        ASSERT_NE(early_cb, nullptr);
        list_del(&early_cb->list);
        flow_indr_dev_unregister(indr_bind, &early, indr_release);
        EXPECT_EQ(early.cleanups, 1);
        EXPECT_FALSE(flow_indr_dev_exists());
    });
}

}  // namespace
}  // namespace flow_offload_tests
