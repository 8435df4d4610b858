// The test module act_test: the action kind "test" (found by the name
// "act_test" a request for it loads), for the action boot test
// (tests/user/net/tcaction.c). An action holds a verdict and counts the
// packets it sees. Its options are a nest of attribute 1 (u32 number) and
// attribute 2 (s32 verdict, TC_ACT_PIPE when absent); an existing number
// changes only with NLM_F_REPLACE.
#include <orvek/act_api.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>

namespace orvek {

namespace {

// Requests reach test_init, which finds or makes an action in the namespace's index table and sets
// its verdict; from then on test_act runs for packets and test_dump reports the number and
// verdict. Registering act_test_ops together with test_net_ops fills in net_id, which test_net
// needs to find that table, so act_test_init has to run before the rest.
struct test_action {
    // Must stay the first member: test_act casts the tc_action pointer it is given to test_action.
    tc_action common;
    u32 packets;
};

constexpr int OPT_INDEX = 1;
constexpr int OPT_VERDICT = 2;

extern tc_action_ops act_test_ops;

tc_action_net* test_net(struct net* net) { return static_cast<tc_action_net*>(net_generic(net, act_test_ops.net_id)); }

int test_act(sk_buff* skb, const tc_action* a, tcf_result*)
{
    test_action* t = reinterpret_cast<test_action*>(const_cast<tc_action*>(a));
    t->packets++;
    tcf_action_update_stats(const_cast<tc_action*>(a), skb->len, 1, 0, false);
    // test_init can replace the verdict while packets pass, so it is read exactly once.
    return READ_ONCE(a->action);
}

int test_dump(sk_buff* skb, tc_action* a, int, int)
{
    if (nla_put_u32(skb, OPT_INDEX, a->index) || nla_put_s32(skb, OPT_VERDICT, a->action))
        return -1;
    return int(skb->len);
}

const nla_policy test_policy[3] = {{}, {nla_kind_u32, 0, 0, {}}, {nla_kind_s32, 0, 0, {}}};

int test_init(struct net* net, nlattr* nla, nlattr* est, tc_action** a, tcf_proto* tp, u32 flags,
              netlink_ext_ack* extack)
{
    tc_action_net* tn = test_net(net);
    nlattr* tb[3] = {};
    if (nla) {
        int err = __nla_parse(tb, 2, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), test_policy,
                              nla_validate_liberal, extack);
        if (err < 0)
            return err;
    }
    // Without a number, index 0 asks tcf_idr_check_alloc to choose a free one and write it back.
    u32 index = tb[OPT_INDEX] ? nla_get_u32(tb[OPT_INDEX]) : 0;
    int verdict = tb[OPT_VERDICT] ? nla_get_s32(tb[OPT_VERDICT]) : TC_ACT_PIPE;
    bool bind = flags & ACTF_BIND;
    // Zero means a new index is now reserved; a positive result means the action exists and *a
    // refers to it.
    int err = tcf_idr_check_alloc(tn, &index, a, bind);
    if (err < 0)
        return err;
    int ret = 0;
    if (err == 0) {
        err = tcf_idr_create_from_flags(tn, index, est, a, &act_test_ops, bind, flags);
        if (err) {
            // Gives back the reserved index, which would otherwise stay taken with no action
            // behind it.
            tcf_idr_cleanup(tn, index);
            return err;
        }
        ret = 1;
    } else {
        if (bind)
            return 0;
        if (!(flags & ACTF_REPLACE)) {
            // Drops the reference the lookup took; the existing action keeps its verdict.
            tcf_idr_release(*a, bind);
            return -EEXIST;
        }
    }
    tcf_chain* goto_ch = nullptr;
    // Checked before the verdict is stored, so a refused replacement leaves the old one in force.
    err = tcf_action_check_ctrlact(verdict, tp, &goto_ch, extack);
    if (err < 0) {
        tcf_idr_release(*a, bind);
        return err;
    }
    tcf_action_set_ctrlact(*a, verdict, goto_ch);
    return ret;
}

tc_action_ops act_test_ops = {
    .kind = "test",
    .id = 0x7e57,
    .size = sizeof(test_action),
    .owner = THIS_MODULE,
    .act = test_act,
    .dump = test_dump,
    .init = test_init,
};

int test_net_init(struct net* net) { return tc_action_net_init(net, test_net(net), &act_test_ops); }
void test_net_exit(struct net* net) { tc_action_net_exit(test_net(net)); }

pernet_operations test_net_ops = {
    .init = test_net_init,
    .exit = test_net_exit,
    .id = &act_test_ops.net_id,
    .size = sizeof(tc_action_net),
};

int act_test_init() { return tcf_register_action(&act_test_ops, &test_net_ops); }

void act_test_exit() { tcf_unregister_action(&act_test_ops, &test_net_ops); }

}  // namespace

module_init(act_test_init)
module_exit(act_test_exit)

}  // namespace orvek
