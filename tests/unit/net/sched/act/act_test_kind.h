// acttest, the action kind of the action tests and fuzz target: an action with a verdict and a
// packet counter. Its options are a nest of attribute 1 (u32 number) and
// attribute 2 (s32 verdict); its module is a record whose reference count
// the tests read. A second kind, acttesthw, also fills offload entries.
#pragma once

#include <cstring>

#include <orvek/act_api.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>

namespace acttest {

using namespace orvek;

struct test_action {
    // Must stay the first member: the hooks get a tc_action pointer and cast it to test_action.
    // The ops size set in setup makes room for the whole structure.
    tc_action common;
    u32 packets;
};

constexpr int OPT_INDEX = 1;
constexpr int OPT_VERDICT = 2;

// Everything one action kind needs for registration. The registry keeps pointers into it, so the
// instances are function statics that live as long as the program.
struct kind {
    tc_action_ops ops{};
    pernet_operations pernet{};
    module mod{};
    int offload_calls = 0;
    // When set, it is called on each offload setup, and a non-zero result is returned as the
    // error. Null means success.
    int (*offload_result)() = nullptr;

    static kind& plain();
    static kind& hw();
    static kind& late();  // registered when its module is asked for
    // The count starts at 1 in setup, so the result is 0 while nobody holds the module.
    int module_refs() { return int(atomic_read(&mod.refcnt)) - 1; }
    tc_action_net* tn(struct net* net = &init_net)
    {
        // The id is valid only after registration, which writes it through pernet.id.
        return static_cast<tc_action_net*>(net_generic(net, ops.net_id));
    }
};

inline int act_hook(sk_buff*, const tc_action* a, tcf_result*)
{
    test_action* t = reinterpret_cast<test_action*>(const_cast<tc_action*>(a));
    t->packets++;
    // A replace may store a new verdict while packets run, so it is read exactly once.
    return READ_ONCE(a->action);
}

inline int dump_hook(sk_buff* skb, tc_action* a, int, int)
{
    // A put fails when the buffer has no room, and the dump then reports -1.
    if (nla_put_u32(skb, OPT_INDEX, a->index) || nla_put_s32(skb, OPT_VERDICT, a->action))
        return -1;
    return int(skb->len);
}

template <kind& (*K)()>
int init_hook(struct net* net, nlattr* nla, nlattr* est, tc_action** a, tcf_proto* tp, u32 flags,
              netlink_ext_ack* extack)
{
    // The init hook is not told its kind, so the template parameter supplies it.
    kind& k = K();
    tc_action_net* tn = k.tn(net);
    // Without options the table stays null: index 0 lets the core choose a number, and the verdict
    // defaults to TC_ACT_PIPE.
    nlattr* tb[3] = {};
    if (nla) {
        static const nla_policy pol[3] = {{}, {nla_kind_u32, 0, 0, {}}, {nla_kind_s32, 0, 0, {}}};
        int err = __nla_parse(tb, 2, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), pol,
                              nla_validate_liberal, extack);
        if (err < 0)
            return err;
    }
    u32 index = tb[OPT_INDEX] ? nla_get_u32(tb[OPT_INDEX]) : 0;
    int verdict = tb[OPT_VERDICT] ? nla_get_s32(tb[OPT_VERDICT]) : TC_ACT_PIPE;
    bool bind = flags & ACTF_BIND;
    // Zero means that the index was reserved with a placeholder, which must now be filled or
    // cleaned up. A positive result means that the action exists and *a holds a reference to it.
    int err = tcf_idr_check_alloc(tn, &index, a, bind);
    if (err < 0)
        return err;
    int ret = 0;
    if (err == 0) {
        err = tcf_idr_create_from_flags(tn, index, est, a, &k.ops, bind, flags);
        if (err) {
            // Without this the placeholder would keep the index reserved for good.
            tcf_idr_cleanup(tn, index);
            return err;
        }
        ret = 1;
    } else {
        // Binding to an existing action keeps the reference just taken and leaves its verdict
        // alone.
        if (bind)
            return 0;
        if (!(flags & ACTF_REPLACE)) {
            // The reference taken by the lookup has to be given back before refusing.
            tcf_idr_release(*a, bind);
            return -EEXIST;
        }
    }
    tcf_chain* goto_ch = nullptr;
    err = tcf_action_check_ctrlact(verdict, tp, &goto_ch, extack);
    if (err < 0) {
        // New or existing, the action is held at this point, so a bad verdict must release it.
        tcf_idr_release(*a, bind);
        return err;
    }
    tcf_action_set_ctrlact(*a, verdict, goto_ch);
    return ret;
}

inline int offload_setup(tc_action* a, void* entry_data, u32* index_inc, bool bind, netlink_ext_ack*)
{
    kind& k = kind::hw();
    // Counted before the scripted result, so failed calls are included.
    k.offload_calls++;
    if (k.offload_result) {
        int r = k.offload_result();
        if (r)
            return r;
    }
    // What entry_data points to depends on bind: a flow_action_entry when a filter is being
    // offloaded, otherwise a flow_offload_action.
    if (bind) {
        flow_action_entry* e = static_cast<flow_action_entry*>(entry_data);
        e->id = FLOW_ACTION_DROP;
        *index_inc = 1;
    } else {
        static_cast<flow_offload_action*>(entry_data)->id = 0x77;
    }
    return 0;
}

template <kind& (*K)()>
int pernet_init(struct net* net)
{
    kind& k = K();
    return tc_action_net_init(net, k.tn(net), &k.ops);
}
template <kind& (*K)()>
void pernet_exit(struct net* net)
{
    tc_action_net_exit(K().tn(net));
}

template <kind& (*K)()>
void setup(kind& k, const char* name, u32 id, bool hw)
{
    std::strcpy(k.ops.kind, name);
    k.ops.id = id;
    k.ops.size = sizeof(test_action);
    k.ops.owner = &k.mod;
    k.ops.act = act_hook;
    k.ops.dump = dump_hook;
    k.ops.init = init_hook<K>;
    if (hw)
        k.ops.offload_act_setup = offload_setup;
    k.pernet.init = pernet_init<K>;
    k.pernet.exit = pernet_exit<K>;
    // Registration stores the namespace id here, which is where tn() reads it.
    k.pernet.id = &k.ops.net_id;
    k.pernet.size = sizeof(tc_action_net);
    std::strcpy(k.mod.name, name);
    k.mod.state = MODSTATE_LIVE;
    atomic_set(&k.mod.refcnt, 1);
}

inline kind& kind::plain()
{
    static kind k;
    // The static initialiser runs setup once, even with concurrent first calls. It passes k
    // directly, because calling the accessor from inside its own initialiser would re-enter it.
    static bool once = [] {
        setup<kind::plain>(k, "acttest", 1001, false);
        return true;
    }();
    (void)once;
    return k;
}

inline kind& kind::hw()
{
    static kind k;
    static bool once = [] {
        setup<kind::hw>(k, "acttesthw", 1002, true);
        return true;
    }();
    (void)once;
    return k;
}

inline kind& kind::late()
{
    static kind k;
    static bool once = [] {
        setup<kind::late>(k, "actlate", 1003, false);
        return true;
    }();
    (void)once;
    return k;
}

// Registers both kinds once for the whole program: 0 or the error.
inline int register_kinds()
{
    // The result is cached, so later calls repeat the first outcome. The second kind is tried only
    // if the first was registered.
    static int err = [] {
        int e = tcf_register_action(&kind::plain().ops, &kind::plain().pernet);
        return e ? e : tcf_register_action(&kind::hw().ops, &kind::hw().pernet);
    }();
    return err;
}

// The number of actions (placeholders too) in a kind's index.
inline int index_size(kind& k, struct net* net = &init_net)
{
    int n = 0;
    unsigned long id = 0, tmp;
    void* p;
    idr_for_each_entry_ul(&k.tn(net)->idrinfo->action_idr, p, tmp, id) n++;
    return n;
}

}  // namespace acttest
