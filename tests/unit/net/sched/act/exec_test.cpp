// Running an action list on a packet (jumps, repeats, pipes, skipped
// actions, goto verdicts), the validation of control verdicts and the kind
// registry.
#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "act_test_kind.h"
#include "support/console_capture.h"

#include <orvek/pkt_sched.h>
#include <orvek/skbuff.h>

namespace acttest {
namespace {

// Actions that return scripted verdicts: call i of an action returns
// script[min(i, last)]; every call is recorded by position.
struct scripted {
    // Must stay first, since scripted_act casts the tc_action pointer back to scripted.
    tc_action common;
    // Must hold at least one verdict, because the index of the last one is computed as size minus
    // 1.
    std::vector<int> script;
    unsigned calls = 0;
    int pos = 0;
};
// Shared by all tests here, so each run clears it before executing a list.
std::vector<int> call_order;

int scripted_act(sk_buff*, const tc_action* a, tcf_result*)
{
    scripted* s = reinterpret_cast<scripted*>(const_cast<tc_action*>(a));
    call_order.push_back(s->pos);
    // With the script REPEAT, REPEAT, PIPE, calls 0 to 2 step through it and call 5 would still
    // return PIPE.
    int v = s->script[std::min<size_t>(s->calls, s->script.size() - 1)];
    s->calls++;
    return v;
}

// Never registered: the lists are built by hand, and running them needs only the act hook.
const tc_action_ops& scripted_ops()
{
    static tc_action_ops o = [] {
        tc_action_ops k{};
        std::strcpy(k.kind, "scripted");
        k.act = scripted_act;
        return k;
    }();
    return o;
}

// The count sits in the low bits below the jump opcode. It is taken from the head of the list, not
// from the jumping action: JUMP(2) continues at index 2.
constexpr int JUMP(int n) { return TC_ACT_JUMP | n; }

struct exec_case {
    const char* name;
    std::vector<std::vector<int>> scripts;  // one per action
    // May be shorter than scripts; actions without an entry get flags 0.
    std::vector<u32> flags;                 // per action, optional
    int verdict;
    std::vector<int> order;
};

class ActExec : public ::testing::TestWithParam<exec_case> {};

TEST_P(ActExec, RunsTheListAsScripted)
{
    const exec_case& c = GetParam();
    std::vector<scripted> acts(c.scripts.size());
    // Full size and zeroed, so the slots after the last action are null.
    tc_action* list[TCA_ACT_MAX_PRIO] = {};
    for (size_t i = 0; i < acts.size(); i++) {
        // The list points into acts, which was given its final size above and must not grow while
        // the list is in use.
        acts[i].common.ops = &scripted_ops();
        acts[i].script = c.scripts[i];
        acts[i].pos = int(i);
        acts[i].common.flags = i < c.flags.size() ? c.flags[i] : 0;
        list[i] = &acts[i].common;
    }
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    call_order.clear();
    tcf_result res{};
    test_support::console_capture cap;
    EXPECT_EQ(tcf_action_exec(skb, list, int(acts.size()), &res), c.verdict);
    EXPECT_EQ(call_order, c.order);
    // Only the goto row must carry this drop reason; the other rows that end in TC_ACT_SHOT are
    // left out by looking at their first verdict. The check for empty scripts guards the indexing.
    if (c.verdict == TC_ACT_SHOT && !c.scripts.empty() && c.scripts[0][0] == (TC_ACT_GOTO_CHAIN | 1)) {
        EXPECT_EQ(qdisc_skb_cb(skb)->drop_reason, SKB_DROP_REASON_TC_CHAIN_NOTFOUND);
    }
    kfree_skb(skb);
}

std::vector<int> repeat_n(int v, int n) { return std::vector<int>(size_t(n), v); }

// Action 1 keeps jumping back to itself: 32 jumps in all.
std::vector<int> jump_loop_order()
{
    // Action 0 pipes once, then each call of action 1 uses up one jump, and the 32nd ends the run.
    std::vector<int> o{0};
    for (int i = 0; i < 32; i++)
        o.push_back(1);
    return o;
}

// In the first row action 0 jumps to index 2, action 2 jumps to index 1, and action 1 shoots,
// which gives the order 0, 2, 1. With two actions JUMP(2) skips both and is itself returned, while
// JUMP(3) exceeds the list and ends with TC_ACT_OK. Of 0x201 the low nine bits leave 1, so index 1
// runs next.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, ActExec,
    ::testing::Values(
        exec_case{"jump2_then_jump1", {{JUMP(2)}, {TC_ACT_SHOT}, {JUMP(1), TC_ACT_OK}}, {}, TC_ACT_SHOT, {0, 2, 1}},
        exec_case{"endless_jumps_end_at_the_32nd", {{TC_ACT_PIPE}, {JUMP(1)}}, {}, TC_ACT_OK, jump_loop_order()},
        exec_case{"jump_0_ends_ok", {{JUMP(0)}, {TC_ACT_SHOT}}, {}, TC_ACT_OK, {0}},
        exec_case{"jump_past_the_list_ends_ok", {{JUMP(3)}, {TC_ACT_SHOT}}, {}, TC_ACT_OK, {0}},
        exec_case{"jump_over_all_returns_the_jump", {{JUMP(2)}, {TC_ACT_SHOT}}, {}, JUMP(2), {0}},
        exec_case{"jump_uses_nine_bits", {{TC_ACT_JUMP | 0x201}, {TC_ACT_SHOT}}, {}, TC_ACT_SHOT, {0, 1}},
        exec_case{"repeat_forever_is_cut_at_32", {{TC_ACT_REPEAT}, {TC_ACT_SHOT}}, {}, TC_ACT_OK, repeat_n(0, 32)},
        exec_case{"repeat_then_pipe", {{TC_ACT_REPEAT, TC_ACT_REPEAT, TC_ACT_PIPE}, {TC_ACT_STOLEN}}, {},
                  TC_ACT_STOLEN, {0, 0, 0, 1}},
        exec_case{"skip_sw_is_passed_over", {{TC_ACT_SHOT}, {TC_ACT_OK}}, {TCA_ACT_FLAGS_SKIP_SW}, TC_ACT_OK, {1}},
        exec_case{"goto_without_chain_shoots", {{TC_ACT_GOTO_CHAIN | 1}, {TC_ACT_OK}}, {}, TC_ACT_SHOT, {0}},
        exec_case{"pipes_return_the_last", {{TC_ACT_PIPE}, {TC_ACT_PIPE}}, {}, TC_ACT_PIPE, {0, 1}},
        exec_case{"other_verdicts_end", {{TC_ACT_RECLASSIFY}, {TC_ACT_SHOT}}, {}, TC_ACT_RECLASSIFY, {0}},
        exec_case{"no_actions", {}, {}, TC_ACT_OK, {}}),
    [](const ::testing::TestParamInfo<exec_case>& i) { return std::string(i.param.name); });

TEST(ActExecMisc, ARepeatLoopWarnsOnce)
{
    scripted a{};
    a.common.ops = &scripted_ops();
    // A single entry repeats for ever, since the last verdict of a script is used for all further
    // calls.
    a.script = {TC_ACT_REPEAT};
    tc_action* list[TCA_ACT_MAX_PRIO] = {&a.common};
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    test_support::console_capture cap;
    call_order.clear();
    EXPECT_EQ(tcf_action_exec(skb, list, 1, nullptr), TC_ACT_OK);
    EXPECT_EQ(a.calls, 32u);
    // The message comes once per aborted loop, not once per repeat.
    EXPECT_EQ(cap.count("TC_ACT_REPEAT abuse ?"), 1u);
    EXPECT_EQ(cap.warnings(), 0u);
    kfree_skb(skb);
}

TEST(ActExecMisc, APacketMarkedToSkipClassificationPassesOnce)
{
    scripted a{};
    a.common.ops = &scripted_ops();
    a.script = {TC_ACT_SHOT};
    tc_action* list[TCA_ACT_MAX_PRIO] = {&a.common};
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // The mark is good for one pass: the first run clears it and returns TC_ACT_OK without calling
    // the action, and the second runs the list normally.
    skb->tc_skip_classify = 1;
    call_order.clear();
    EXPECT_EQ(tcf_action_exec(skb, list, 1, nullptr), TC_ACT_OK);
    EXPECT_EQ(skb->tc_skip_classify, 0);
    EXPECT_EQ(a.calls, 0u);
    EXPECT_EQ(tcf_action_exec(skb, list, 1, nullptr), TC_ACT_SHOT);
    kfree_skb(skb);
}

struct ctrlact_case {
    int verdict;
    bool with_tp;
    int error;
    const char* msg;
};

TEST(ActVerdicts, ControlVerdictsAreCheckedAsTheTableSays)
{
    // A filter instance stands for any non-null pointer; a goto without
    // one is refused (with one it takes a chain reference: the filter
    // tests' chain cases).
    tcf_proto* tp = reinterpret_cast<tcf_proto*>(0x1000);
    // Plain verdicts end at TC_ACT_TRAP, so 9 is the first one refused. Of the values with an
    // opcode in the top bits, those above the goto opcode, such as 0x30000000, are refused too,
    // while the negative INT_MIN passes.
    const ctrlact_case cases[] = {
        {TC_ACT_OK, false, 0, ""},
        {TC_ACT_TRAP, false, 0, ""},
        {9, false, -EINVAL, "invalid control action"},
        {TC_ACT_UNSPEC, false, 0, ""},
        {INT_MIN, false, 0, ""},
        {JUMP(4), false, 0, ""},
        {0x30000000, false, -EINVAL, "invalid control action"},
        {0x70000001, false, -EINVAL, "invalid control action"},
        {TC_ACT_GOTO_CHAIN | 5, false, -EINVAL, "can't goto NULL proto/chain"},
    };
    for (const ctrlact_case& c : cases) {
        netlink_ext_ack ext{};
        tcf_chain* chain = nullptr;
        EXPECT_EQ(tcf_action_check_ctrlact(c.verdict, c.with_tp ? tp : nullptr, &chain, &ext), c.error)
            << std::hex << c.verdict;
        // On success no message is set and the pointer is null, which is compared as an empty
        // string.
        EXPECT_STREQ(ext._msg ? ext._msg : "", c.msg) << std::hex << c.verdict;
        // A refused goto must not hand out a chain.
        EXPECT_EQ(chain, nullptr);
    }
}

// ---- The registry ----

struct spare_kind {
    // The pernet id points into the ops of the same object, so a spare_kind must not be copied or
    // moved. Its hooks only make the kind complete; no action of it is created.
    tc_action_ops ops{};
    pernet_operations pernet{};
    spare_kind(const char* name, u32 id)
    {
        std::strcpy(ops.kind, name);
        ops.id = id;
        ops.size = sizeof(tc_action);
        ops.act = act_hook;
        ops.dump = dump_hook;
        ops.init = init_hook<kind::plain>;
        pernet.id = &ops.net_id;
        pernet.size = sizeof(tc_action_net);
    }
};

TEST(ActRegistry, DuplicatesAndIncompleteKindsAreRefusedWithoutLeftovers)
{
    // Two rows collide with the id and the name of the plain kind, so it has to be registered
    // first.
    ASSERT_EQ(register_kinds(), 0);
    struct row {
        const char* name;
        u32 id;
        bool no_act;
        int error;
    } rows[] = {
        {"sameid", kind::plain().ops.id, false, -EEXIST},
        {"acttest", 4242, false, -EEXIST},
        {"noact", 4243, true, -EINVAL},
    };
    for (const row& r : rows) {
        spare_kind s(r.name, r.id);
        if (r.no_act)
            s.ops.act = nullptr;
        EXPECT_EQ(tcf_register_action(&s.ops, &s.pernet), r.error) << r.name;
        // A refused kind must not have entered the registry, so there is nothing to unregister.
        EXPECT_EQ(tcf_unregister_action(&s.ops, &s.pernet), -ENOENT) << r.name;
        // Its per-namespace record is free again: a good kind may use it.
        spare_kind good("fresh", 4300);
        EXPECT_EQ(tcf_register_action(&good.ops, &s.pernet), 0) << r.name;
        // A lookup takes a module reference, but this kind has no owner, so there is none to give
        // back.
        EXPECT_EQ(tc_lookup_action_n("fresh"), &good.ops);
        // Must happen before the end of the iteration, as the registry would otherwise keep
        // pointers to the locals good and s.
        EXPECT_EQ(tcf_unregister_action(&good.ops, &s.pernet), 0) << r.name;
        EXPECT_EQ(tc_lookup_action_n("fresh"), nullptr);
    }
}

TEST(ActRegistry, LookupsTakeAModuleReference)
{
    ASSERT_EQ(register_kinds(), 0);
    kind& k = kind::plain();
    // The later checks are relative to this count, so references held elsewhere do not disturb
    // them.
    int refs = k.module_refs();
    EXPECT_EQ(tc_lookup_action_n("acttest"), &k.ops);
    EXPECT_EQ(k.module_refs(), refs + 1);
    // The caller of a successful lookup owns the reference and has to drop it; the failed lookups
    // below take none.
    module_put(&k.mod);
    EXPECT_EQ(tc_lookup_action_n("nosuch"), nullptr);
    EXPECT_EQ(tc_lookup_action(nullptr), nullptr);
    EXPECT_EQ(k.module_refs(), refs);
}

TEST(ActXmit, WithoutRefragmentingKindsPacketsGoStraightOut)
{
    // Static so that the lambda can use it without a capture, which it needs to convert to a plain
    // function pointer. It is reset for repeated runs.
    static int sent;
    sent = 0;
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // With the count at zero no action kind asks for refragmenting, so the packet goes directly to
    // the given transmit function.
    EXPECT_EQ(tcf_frag_xmit_count, 0);
    // The transmit function takes over the packet and frees it, so the test must not free it
    // again.
    EXPECT_EQ(tcf_dev_queue_xmit(skb, [](sk_buff* s) {
                  sent++;
                  kfree_skb(s);
                  return 0;
              }),
              0);
    EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace acttest
