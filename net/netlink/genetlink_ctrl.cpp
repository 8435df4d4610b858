// The generic-netlink controller "nlctrl" (id 16): family lookups by name
// or id, the family list, policy dumps, and the events announcing families
// and groups on its group "notify".
#include "af_netlink.h"
#include "genetlink_internal.h"

#include <orvek/errno.h>
#include <orvek/kmod.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Turns registry entries into netlink messages: requests arrive through the operations table of
// genl_ctrl, while genl_ctrl_event sends changes out unasked. Family replies, the family list and
// family events share ctrl_fill_info, so they carry the same attributes. A dump is called again
// for each further buffer, so its position is kept in the callback: a count in args[0] for
// families, a context in ctx for policies. For a policy dump, start collects the policies, the
// dump step sends the map from commands to policy indexes and then the policies, and done frees
// what start allocated.
constinit const nla_policy ctrl_policy_family[CTRL_ATTR_FAMILY_NAME + 1] = {
    {},
    {.kind = nla_kind_u16},
    {.kind = nla_kind_nul_string, .len = GENL_NAMSIZ - 1},
};

// The entries are positional: the run of empty ones is what puts the 32-bit command at index
// CTRL_ATTR_OP, so dropping one would give its type to another attribute.
constinit const nla_policy ctrl_policy_policy[CTRL_ATTR_OP + 1] = {
    {}, {.kind = nla_kind_u16}, {.kind = nla_kind_nul_string, .len = GENL_NAMSIZ - 1}, {}, {}, {}, {}, {}, {}, {},
    {.kind = nla_kind_u32},
};

int ctrl_getfamily(sk_buff* skb, genl_info* info);
int ctrl_dumpfamily(sk_buff* skb, netlink_callback* cb);
int ctrl_dumppolicy_start(netlink_callback* cb);
int ctrl_dumppolicy(sk_buff* skb, netlink_callback* cb);
int ctrl_dumppolicy_done(netlink_callback* cb);

constexpr genl_split_ops make_do(u8 cmd, int (*doit)(sk_buff*, genl_info*), const nla_policy* pol, unsigned maxattr,
                       u8 validate)
{
    genl_split_ops o{};
    o.doit = doit;
    o.policy = pol;
    o.maxattr = maxattr;
    o.cmd = cmd;
    o.flags = GENL_CMD_CAP_DO;
    o.validate = validate;
    return o;
}
constexpr genl_split_ops make_dump(u8 cmd, int (*start)(netlink_callback*), int (*dumpit)(sk_buff*, netlink_callback*),
                         int (*done)(netlink_callback*), const nla_policy* pol, unsigned maxattr, u8 validate)
{
    genl_split_ops o{};
    o.start = start;
    o.dumpit = dumpit;
    o.done = done;
    o.policy = pol;
    o.maxattr = maxattr;
    o.cmd = cmd;
    o.flags = GENL_CMD_CAP_DUMP;
    o.validate = validate;
    return o;
}

constinit const genl_split_ops genl_ctrl_ops[3] = {
    make_do(CTRL_CMD_GETFAMILY, ctrl_getfamily, ctrl_policy_family, CTRL_ATTR_FAMILY_NAME,
            GENL_DONT_VALIDATE_STRICT),
    make_dump(CTRL_CMD_GETFAMILY, nullptr, ctrl_dumpfamily, nullptr, ctrl_policy_family, CTRL_ATTR_FAMILY_NAME,
              GENL_DONT_VALIDATE_DUMP),
    make_dump(CTRL_CMD_GETPOLICY, ctrl_dumppolicy_start, ctrl_dumppolicy, ctrl_dumppolicy_done, ctrl_policy_policy,
              CTRL_ATTR_OP, 0),
};

constinit const genl_multicast_group genl_ctrl_groups[1] = {{"notify", 0}};

}  // namespace

// n_split_ops and n_mcgrps are kept by hand and must match the lengths of the two arrays, 3 and 1.
constinit genl_family genl_ctrl = {
    .name = "nlctrl",
    .version = 2,
    .netnsok = true,
    .n_split_ops = 3,
    .n_mcgrps = 1,
    .resv_start_op = CTRL_CMD_GETPOLICY + 1,
    .split_ops = genl_ctrl_ops,
    .mcgrps = genl_ctrl_groups,
    .id = GENL_ID_CTRL,
};

namespace {

// Writes one whole family message or none: when a put runs out of room, the message is cancelled
// back to its header, so earlier messages in a dump buffer survive. Callers test for a negative
// result.
int ctrl_fill_info(const genl_family* family, u32 portid, u32 seq, int flags, sk_buff* skb, u8 cmd)
{
    void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (hdr == nullptr)
        return -1;
    genl_op_iter i;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, u16(family->id)) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;
    if (genl_op_iter_init(family, &i)) {
        nlattr* nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
        if (nla_ops == nullptr)
            goto nla_put_failure;
        while (genl_op_iter_next(&i)) {
            u32 op_flags = i.flags;
            if (i.doit.policy || i.dumpit.policy)
                op_flags |= GENL_CMD_CAP_HASPOL;
            nlattr* nest = nla_nest_start_noflag(skb, genl_op_iter_idx(&i));
            if (nest == nullptr)
                goto nla_put_failure;
            if (nla_put_u32(skb, CTRL_ATTR_OP_ID, i.cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_ops);
    }
    if (family->n_mcgrps) {
        nlattr* nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
        if (nla_grps == nullptr)
            goto nla_put_failure;
        for (int k = 0; k < family->n_mcgrps; k++) {
            const genl_multicast_group* grp = &family->mcgrps[k];
            // Nest types count from 1 while group ids start at mcgrp_offset: with offset 20, the
            // entry for k = 2 is nest 3 and carries id 22.
            nlattr* nest = nla_nest_start_noflag(skb, k + 1);
            if (nest == nullptr)
                goto nla_put_failure;
            if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + unsigned(k)) ||
                nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_grps);
    }
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

// Single-group counterpart of ctrl_fill_info for group events. The caller passes the finished
// group id, so mcgrp_offset is not added here.
int ctrl_fill_mcgrp_info(const genl_family* family, const genl_multicast_group* grp, int grp_id, u32 portid,
                         u32 seq, int flags, sk_buff* skb, u8 cmd)
{
    void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
    if (hdr == nullptr)
        return -1;
    nlattr *nla_grps, *nest;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, u16(family->id)))
        goto nla_put_failure;
    nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
    if (nla_grps == nullptr)
        goto nla_put_failure;
    nest = nla_nest_start_noflag(skb, 1);
    if (nest == nullptr)
        goto nla_put_failure;
    if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, u32(grp_id)) || nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
        goto nla_put_failure;
    nla_nest_end(skb, nest);
    nla_nest_end(skb, nla_grps);
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

// A family without netnsok is shown to the initial namespace only. Lookup and list both ask here,
// so they agree on what a namespace may see.
bool family_visible(const genl_family* f, const net* net) { return f->netnsok || net_eq(net, &init_net); }

// Resumes by count: args[0] holds how many visible families earlier calls sent. If three fit and
// the fourth does not, n rises to 4, drops back to 3 and is stored, so the next call skips three
// and retries the fourth. After the last family, a call adds nothing and an empty buffer's length
// of 0 ends the dump.
int ctrl_dumpfamily(sk_buff* skb, netlink_callback* cb)
{
    int n = 0;
    net* net = sock_net(skb->sk);
    int fams_to_skip = int(cb->args[0]);
    int id = 0;
    for (void* p; (p = idr_get_next(&genl_family_ids, &id)) != nullptr; id++) {
        auto* rt = static_cast<const genl_family*>(p);
        if (!family_visible(rt, net))
            continue;
        if (n++ < fams_to_skip)
            continue;
        if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                           CTRL_CMD_NEWFAMILY) < 0) {
            n--;
            break;
        }
    }
    cb->args[0] = n;
    return int(skb->len);
}

// Returns a message or an ERR_PTR, never null, so callers check with IS_ERR. The family has to fit
// into one default-sized buffer, as there is no further message to continue in.
sk_buff* ctrl_build_family_msg(const genl_family* family, u32 portid, int seq, u8 cmd)
{
    sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (skb == nullptr)
        return ERR_PTR<sk_buff>(-ENOBUFS);
    int err = ctrl_fill_info(family, portid, u32(seq), 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return ERR_PTR<sk_buff>(err);
    }
    return skb;
}

sk_buff* ctrl_build_mcgrp_msg(const genl_family* family, const genl_multicast_group* grp, int grp_id, u32 portid,
                              int seq, u8 cmd)
{
    sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (skb == nullptr)
        return ERR_PTR<sk_buff>(-ENOBUFS);
    int err = ctrl_fill_mcgrp_info(family, grp, grp_id, portid, u32(seq), 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return ERR_PTR<sk_buff>(err);
    }
    return skb;
}

// Looks up by id, by name, or both; with both present the name lookup runs last and replaces the
// id's result. The initial -EINVAL survives only if neither was given.
int ctrl_getfamily(sk_buff* skb, genl_info* info)
{
    const genl_family* res = nullptr;
    int err = -EINVAL;
    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        u16 id = nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]);
        res = genl_family_find_byid(id);
        err = -ENOENT;
    }
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        const char* name = static_cast<const char*>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
        res = genl_family_find_byname(name);
        if (res == nullptr) {
            // The module may register it; look again afterwards.
            genl_unlock();
            // Both locks are let go because loading a module can sleep for long and the module may
            // register families. They are retaken in the opposite order to the release, the rwsem
            // first, so the caller finds them held as before.
            up_read(&genl_cb_rwsem);
            request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name);
            down_read(&genl_cb_rwsem);
            genl_lock();
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }
    if (res == nullptr)
        return err;
    // Gives the same error as an unknown family, so the requester cannot tell a hidden family from
    // a missing one.
    if (!family_visible(res, genl_info_net(info)))
        return -ENOENT;
    sk_buff* msg = ctrl_build_family_msg(res, info->snd_portid, int(info->snd_seq), CTRL_CMD_NEWFAMILY);
    if (IS_ERR(msg))
        return int(PTR_ERR(msg));
    (void)skb;
    return genlmsg_reply(msg, info);
}

// ---- Policy dumps ----

struct ctrl_dump_policy_ctx {
    // Owned by the dump: created as start adds policies, freed by done. It also holds the cursor
    // of the second phase.
    netlink_policy_dump_state* state;
    const genl_family* rt;
    // Allocated only when no single command was asked for; null otherwise.
    genl_op_iter* op_iter;
    u32 op;
    u16 fam_id;
    // Set while command-to-policy messages are still to be sent; at 0 the dump moves on to the
    // policies.
    u8 dump_map : 1;
    u8 single_op : 1;
};
// The context is laid over the callback's fixed ctx bytes, so a field added beyond that room would
// overwrite what follows.
static_assert(sizeof(ctrl_dump_policy_ctx) <= sizeof(netlink_callback::ctx));

ctrl_dump_policy_ctx* policy_ctx(netlink_callback* cb) { return reinterpret_cast<ctrl_dump_policy_ctx*>(cb->ctx); }

// Resolves the family and collects the policies of one command or of the whole family. It relies
// on ctx arriving zeroed, as state and op_iter are tested or freed without being set here first.
int ctrl_dumppolicy_start(netlink_callback* cb)
{
    const genl_dumpit_info* info = genl_dumpit_info_of(cb);
    ctrl_dump_policy_ctx* ctx = policy_ctx(cb);
    nlattr** tb = info->info.attrs;
    const genl_family* rt;
    genl_op_iter i;
    int err;
    if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME])
        return -EINVAL;
    // The id wins if both are given, the reverse of ctrl_getfamily.
    if (tb[CTRL_ATTR_FAMILY_ID]) {
        ctx->fam_id = nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    } else {
        rt = genl_family_find_byname(static_cast<const char*>(nla_data(tb[CTRL_ATTR_FAMILY_NAME])));
        if (!rt)
            return -ENOENT;
        ctx->fam_id = u16(rt->id);
    }
    rt = genl_family_find_byid(ctx->fam_id);
    if (!rt)
        return -ENOENT;
    ctx->rt = rt;
    if (tb[CTRL_ATTR_OP]) {
        genl_split_ops doit, dump;
        ctx->single_op = true;
        ctx->op = nla_get_u32(tb[CTRL_ATTR_OP]);
        err = genl_get_cmd(ctx->op, GENL_CMD_CAP_DO, rt, &doit);
        // -ENOENT is tolerated because a command may exist only as a dump; the command counts as
        // unknown only if the second lookup fails too.
        if (err && err != -ENOENT)
            return err;
        int err2 = genl_get_cmd(ctx->op, GENL_CMD_CAP_DUMP, rt, &dump);
        if (err && err2) {
            nl_set_bad_attr(cb->extack, tb[CTRL_ATTR_OP]);
            return -ENOENT;
        }
        if (doit.policy) {
            err = netlink_policy_dump_add_policy(&ctx->state, doit.policy, doit.maxattr);
            if (err)
                goto err_free_state;
        }
        if (dump.policy) {
            err = netlink_policy_dump_add_policy(&ctx->state, dump.policy, dump.maxattr);
            if (err)
                goto err_free_state;
        }
        if (!ctx->state)
            return -ENODATA;
        ctx->dump_map = 1;
        return 0;
    }
    ctx->op_iter = static_cast<genl_op_iter*>(kmalloc(sizeof(genl_op_iter), GFP_KERNEL));
    if (!ctx->op_iter)
        return -ENOMEM;
    genl_op_iter_init(rt, ctx->op_iter);
    // Moves the stored iterator to the first operation now, because ctrl_dumppolicy uses the
    // current entry before advancing. The loop below has its own iterator so that this one stays
    // there.
    ctx->dump_map = genl_op_iter_next(ctx->op_iter);
    for (genl_op_iter_init(rt, &i); genl_op_iter_next(&i);) {
        if (i.doit.policy) {
            err = netlink_policy_dump_add_policy(&ctx->state, i.doit.policy, i.doit.maxattr);
            if (err)
                goto err_free_state;
        }
        if (i.dumpit.policy) {
            err = netlink_policy_dump_add_policy(&ctx->state, i.dumpit.policy, i.dumpit.maxattr);
            if (err)
                goto err_free_state;
        }
    }
    if (!ctx->state) {
        err = -ENODATA;
        goto err_free_op_iter;
    }
    return 0;
// Falls through to free the iterator too. Clearing both pointers means a later
// ctrl_dumppolicy_done would only hand null to kfree, which ignores it.
err_free_state:
    netlink_policy_dump_free(ctx->state);
    ctx->state = nullptr;
err_free_op_iter:
    kfree(ctx->op_iter);
    ctx->op_iter = nullptr;
    return err;
}

// Starts one message of the policy dump. On success the caller must end or cancel it; on null
// nothing of it is left in skb.
void* ctrl_dumppolicy_prep(sk_buff* skb, netlink_callback* cb)
{
    ctrl_dump_policy_ctx* ctx = policy_ctx(cb);
    void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &genl_ctrl, NLM_F_MULTI,
                            CTRL_CMD_GETPOLICY);
    if (!hdr)
        return nullptr;
    if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->fam_id)) {
        genlmsg_cancel(skb, hdr);
        return nullptr;
    }
    return hdr;
}

// Tells user space which policy index each half of a command uses: command 3 with do policy 0 and
// dump policy 1 becomes nest 3 holding those two numbers. Without policies it sends nothing and
// returns 0, so the caller moves on.
int ctrl_dumppolicy_put_op(sk_buff* skb, netlink_callback* cb, const genl_split_ops* doit,
                           const genl_split_ops* dumpit)
{
    ctrl_dump_policy_ctx* ctx = policy_ctx(cb);
    if (!doit->policy && !dumpit->policy)
        return 0;
    void* hdr = ctrl_dumppolicy_prep(skb, cb);
    if (!hdr)
        return -ENOBUFS;
    nlattr* nest_pol = nla_nest_start(skb, CTRL_ATTR_OP_POLICY);
    nlattr* nest_op;
    if (!nest_pol)
        goto err;
    // The OR needs both halves to carry the same command, or an absent half to carry 0: a
    // dump-only command 5 gives 0 | 5 = 5.
    nest_op = nla_nest_start(skb, int(doit->cmd | dumpit->cmd));
    if (!nest_op)
        goto err;
    if (doit->policy) {
        int idx = netlink_policy_dump_get_policy_idx(ctx->state, doit->policy, doit->maxattr);
        if (nla_put_u32(skb, CTRL_ATTR_POLICY_DO, u32(idx)))
            goto err;
    }
    if (dumpit->policy) {
        int idx = netlink_policy_dump_get_policy_idx(ctx->state, dumpit->policy, dumpit->maxattr);
        if (nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP, u32(idx)))
            goto err;
    }
    nla_nest_end(skb, nest_op);
    nla_nest_end(skb, nest_pol);
    genlmsg_end(skb, hdr);
    return 0;
err:
    genlmsg_cancel(skb, hdr);
    return -ENOBUFS;
}

// Sends the command map first, then the policies, over as many calls as needed. When the buffer is
// full it returns the length so far and leaves the iterator or the state's cursor on the item that
// did not fit.
int ctrl_dumppolicy(sk_buff* skb, netlink_callback* cb)
{
    ctrl_dump_policy_ctx* ctx = policy_ctx(cb);
    while (ctx->dump_map) {
        if (ctx->single_op) {
            genl_split_ops doit, dumpit;
            if (WARN_ON(genl_get_cmd(ctx->op, GENL_CMD_CAP_DO, ctx->rt, &doit) &&
                        genl_get_cmd(ctx->op, GENL_CMD_CAP_DUMP, ctx->rt, &dumpit)))
                return -ENOENT;
            // Both halves are fetched again because the && above stops after a first success,
            // leaving dumpit unfilled.
            genl_get_cmd(ctx->op, GENL_CMD_CAP_DO, ctx->rt, &doit);
            genl_get_cmd(ctx->op, GENL_CMD_CAP_DUMP, ctx->rt, &dumpit);
            if (ctrl_dumppolicy_put_op(skb, cb, &doit, &dumpit))
                return int(skb->len);
            ctx->dump_map = 0;
        } else {
            if (ctrl_dumppolicy_put_op(skb, cb, &ctx->op_iter->doit, &ctx->op_iter->dumpit))
                return int(skb->len);
            ctx->dump_map = genl_op_iter_next(ctx->op_iter);
        }
    }
    while (netlink_policy_dump_loop(ctx->state)) {
        void* hdr = ctrl_dumppolicy_prep(skb, cb);
        if (!hdr)
            break;
        nlattr* nest = nla_nest_start(skb, CTRL_ATTR_POLICY);
        if (!nest) {
            genlmsg_cancel(skb, hdr);
            break;
        }
        // Fails either for lack of room, with the cursor unmoved for a retry, or because no
        // reportable attribute was left. Either way the half-built message must go.
        if (netlink_policy_dump_write(skb, ctx->state)) {
            genlmsg_cancel(skb, hdr);
            break;
        }
        nla_nest_end(skb, nest);
        genlmsg_end(skb, hdr);
    }
    return int(skb->len);
}

int ctrl_dumppolicy_done(netlink_callback* cb)
{
    ctrl_dump_policy_ctx* ctx = policy_ctx(cb);
    kfree(ctx->op_iter);
    netlink_policy_dump_free(ctx->state);
    return 0;
}

}  // namespace

// Builds one event and multicasts it on the controller's group. Allocations use GFP_KERNEL, so the
// caller must be able to sleep. Other event values send nothing.
void genl_ctrl_event(int event, const genl_family* family, const genl_multicast_group* grp, int grp_id)
{
    // Nothing during boot, before the initial namespace's socket exists.
    if (!genl_sock_of(&init_net))
        return;
    sk_buff* msg;
    switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
        WARN_ON(grp);
        msg = ctrl_build_family_msg(family, 0, 0, u8(event));
        break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
        // Filling the message reads grp->name, so a null group cannot be carried any further.
        BUG_ON(!grp);
        msg = ctrl_build_mcgrp_msg(family, grp, grp_id, 0, 0, u8(event));
        break;
    default: return;
    }
    if (IS_ERR(msg))
        return;
    // Matches family_visible: a family limited to the initial namespace is announced only there.
    if (!family->netnsok)
        genlmsg_multicast_netns(&genl_ctrl, &init_net, msg, 0, 0, GFP_KERNEL);
    else
        genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0);
}

}  // namespace orvek
