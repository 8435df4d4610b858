// Devlink commands about a whole instance: its message and notifications,
// reload with its statistics and namespace moves, and eswitch modes.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

namespace {

// ---- The instance message -----------------------------------------------------

bool devlink_reload_limit_is_supported(devlink* dl, u32 limit)
{
    // reload_limits is a mask indexed by limit number: a value of 2 has bit 1 set and so declares
    // limit 1.
    return test_bit(limit, &dl->ops->reload_limits);
}

// The one pair that a request may not ask for; it is also left out of the reported statistics.
bool devlink_reload_combination_is_invalid(u32 action, u32 limit)
{
    return action == DEVLINK_RELOAD_ACTION_DRIVER_REINIT && limit == DEVLINK_RELOAD_LIMIT_NO_RESET;
}

int devlink_reload_stat_put(sk_buff* msg, u32 limit, u32 value)
{
    nlattr* entry = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_STATS_ENTRY);
    if (!entry)
        return -EMSGSIZE;
    if (nla_put_u8(msg, DEVLINK_ATTR_RELOAD_STATS_LIMIT, u8(limit)) ||
        nla_put_u32(msg, DEVLINK_ATTR_RELOAD_STATS_VALUE, value)) {
        // Cancelling the nest trims the half-written entry, so the message is back to its earlier
        // length when the caller sees the error.
        nla_nest_cancel(msg, entry);
        return -EMSGSIZE;
    }
    nla_nest_end(msg, entry);
    return 0;
}

// Writes one nest per action, and within it one entry per limit. The local table is filtered by
// what the driver declares; the remote table is reported for all actions and limits except the
// invalid pair.
int devlink_reload_stats_put(sk_buff* msg, devlink* dl, bool is_remote)
{
    nlattr* reload_stats_attr =
        nla_nest_start(msg, is_remote ? DEVLINK_ATTR_REMOTE_RELOAD_STATS : DEVLINK_ATTR_RELOAD_STATS);
    if (!reload_stats_attr)
        return -EMSGSIZE;
    // Starts at 1 because action 0 can never be declared: devlink_reload_actions_valid refuses a
    // mask with bit 0 set.
    for (u32 action = 1; action <= DEVLINK_RELOAD_ACTION_MAX; action++) {
        if (!is_remote && !devlink_reload_action_is_supported(dl, action))
            continue;
        nlattr* act_info = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_ACTION_INFO);
        if (!act_info)
            goto nla_put_failure;
        if (nla_put_u8(msg, DEVLINK_ATTR_RELOAD_ACTION, u8(action)))
            goto action_info_nest_cancel;
        {
            nlattr* act_stats = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_ACTION_STATS);
            if (!act_stats)
                goto action_info_nest_cancel;
            for (u32 limit = 0; limit <= DEVLINK_RELOAD_LIMIT_MAX; limit++) {
                if (devlink_reload_combination_is_invalid(action, limit))
                    continue;
                // The unspecified limit is exempt from the support test, since a driver may not
                // declare its bit and its counter would otherwise never be reported.
                if (!is_remote && limit != DEVLINK_RELOAD_LIMIT_UNSPEC && !devlink_reload_limit_is_supported(dl, limit))
                    continue;
                // The table is flat, with one row per limit and one column per action. If the
                // highest action is 2, limit 1 with action 2 lands at 1 * 3 + 2 = 5.
                // __devlink_reload_stats_update uses the same formula, and the two must stay in
                // step.
                u32 idx = limit * (DEVLINK_RELOAD_ACTION_MAX + 1) + action;
                u32 value = is_remote ? dl->stats.remote_reload_stats[idx] : dl->stats.reload_stats[idx];
                if (devlink_reload_stat_put(msg, limit, value)) {
                    nla_nest_cancel(msg, act_stats);
                    goto action_info_nest_cancel;
                }
            }
            nla_nest_end(msg, act_stats);
        }
        nla_nest_end(msg, act_info);
        continue;
    // Reached only by goto, as the continue above skips it on success. Nests are cancelled from
    // the inside out: the statistics, this action, then the whole table.
    action_info_nest_cancel:
        nla_nest_cancel(msg, act_info);
        goto nla_put_failure;
    }
    nla_nest_end(msg, reload_stats_attr);
    return 0;
nla_put_failure:
    nla_nest_cancel(msg, reload_stats_attr);
    return -EMSGSIZE;
}

// Builds the whole message or none of it: any failure cancels back to before the header and
// returns -EMSGSIZE, so a caller can reuse or free the buffer.
int devlink_nl_fill(sk_buff* msg, devlink* dl, u8 cmd, u32 portid, u32 seq, int flags)
{
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl))
        goto nla_put_failure;
    if (nla_put_u8(msg, DEVLINK_ATTR_RELOAD_FAILED, dl->reload_failed))
        goto nla_put_failure;
    {
        nlattr* dev_stats = nla_nest_start(msg, DEVLINK_ATTR_DEV_STATS);
        if (!dev_stats)
            goto nla_put_failure;
        // The local counters go in first and the remote ones second, each in a nest of its own;
        // failure of either drops the surrounding nest as well.
        if (devlink_reload_stats_put(msg, dl, false) || devlink_reload_stats_put(msg, dl, true)) {
            nla_nest_cancel(msg, dev_stats);
            goto nla_put_failure;
        }
        nla_nest_end(msg, dev_stats);
    }
    genlmsg_end(msg, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

int devlink_nl_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    // The port and sequence number come from the dump request, so the requester can match each
    // record to it.
    return devlink_nl_fill(msg, dl, DEVLINK_CMD_NEW, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
}

}  // namespace

int devlink_nl_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_nl_fill(msg, dl, DEVLINK_CMD_NEW, info->snd_portid, info->snd_seq, 0);
    if (err) {
        // The buffer is freed here only because the reply was not sent; genlmsg_reply takes over
        // the buffer whether or not delivery works.
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_nl_get_dumpit(sk_buff* msg, netlink_callback* cb) { return devlink_nl_dumpit(msg, cb, devlink_nl_get_dump_one); }

void devlink_notify(devlink* dl, u8 cmd)
{
    WARN_ON(cmd != DEVLINK_CMD_NEW && cmd != DEVLINK_CMD_DEL);
    // This check fixes the order in the callers: devl_register sets the mark before notifying, and
    // devl_unregister clears it after.
    if (WARN_ON(!devl_is_registered(dl)))
        return;
    // Port and sequence are 0 because the message answers no request.
    devlink_nl_notify(dl, [&](sk_buff* msg) { return devlink_nl_fill(msg, dl, cmd, 0, 0, 0); });
}

// The instance and all its objects, each object before those that refer to
// it; unregistration goes the other way.
void devlink_notify_register(devlink* dl)
{
    devlink_notify(dl, DEVLINK_CMD_NEW);
    devlink_linecards_notify_register(dl);
    devlink_ports_notify_register(dl);
    devlink_trap_policers_notify_register(dl);
    devlink_trap_groups_notify_register(dl);
    devlink_traps_notify_register(dl);
    devlink_rates_notify_register(dl);
    devlink_regions_notify_register(dl);
    devlink_params_notify_register(dl);
}

// The exact reverse of devlink_notify_register. A new kind of object needs a line in both, at
// mirrored places.
void devlink_notify_unregister(devlink* dl)
{
    devlink_params_notify_unregister(dl);
    devlink_regions_notify_unregister(dl);
    devlink_rates_notify_unregister(dl);
    devlink_traps_notify_unregister(dl);
    devlink_trap_groups_notify_unregister(dl);
    devlink_trap_policers_notify_unregister(dl);
    devlink_ports_notify_unregister(dl);
    devlink_linecards_notify_unregister(dl);
    devlink_notify(dl, DEVLINK_CMD_DEL);
}

// ---- Reload ----------------------------------------------------------------------

bool devlink_reload_actions_valid(const devlink_ops* ops)
{
    // A driver that lacks either hook cannot reload: it may declare no
    // action.
    if (!ops->reload_down || !ops->reload_up) {
        if (WARN_ON(ops->reload_actions))
            return false;
        return true;
    }
    // Bit 0 must be clear and only bits 1 and 2 may be set, so the accepted masks are 2, 4 and 6.
    // A mask of 0 is refused here, since a driver with both hooks must offer some action.
    if (WARN_ON(!ops->reload_actions || ops->reload_actions & 1ul || ops->reload_actions >= 8ul))
        return false;
    // The same scheme for limits, except that none is allowed: the accepted masks are 0 and 2.
    if (WARN_ON(ops->reload_limits & 1ul || ops->reload_limits >= 4ul))
        return false;
    // Driver re-initialisation alone, with no reset alone, is a combination
    // that can never be requested.
    if (ops->reload_actions == 2ul && ops->reload_limits == 2ul)
        return false;
    return true;
}

bool devlink_reload_action_is_supported(devlink* dl, u32 action)
{
    // The range test must come first: a request supplies the action as a byte, and a value such as
    // 200 would make test_bit read past the single word of the mask.
    return action < BITS_PER_LONG && test_bit(action, &dl->ops->reload_actions);
}

bool devlink_is_reload_failed(const devlink* dl) { return dl->reload_failed; }

namespace {

void devlink_reload_failed_set(devlink* dl, bool reload_failed)
{
    // Listeners are told only when the flag changes, so a second failed reload in a row sends
    // nothing from here.
    if (dl->reload_failed == reload_failed)
        return;
    dl->reload_failed = reload_failed;
    devlink_notify(dl, DEVLINK_CMD_NEW);
}

// Takes a mask of actions, not a single one, and adds one to each named counter in the row of the
// limit. A mask of 6 with limit 0 raises entries 1 and 2, followed by a single notification
// covering both.
void __devlink_reload_stats_update(devlink* dl, u32* reload_stats, u32 limit, u32 actions_performed)
{
    for (u32 action = 0; action <= DEVLINK_RELOAD_ACTION_MAX; action++) {
        if (!(actions_performed & (1u << action)))
            continue;
        reload_stats[limit * (DEVLINK_RELOAD_ACTION_MAX + 1) + action]++;
    }
    devlink_notify(dl, DEVLINK_CMD_NEW);
}

void devlink_reload_netns_change(devlink* dl, net* curr_net, net* dest_net)
{
    (void)curr_net;
    // The removal is announced while dl->_net still names the old namespace and the arrival after
    // it names the new one. Changing the field earlier would announce both under the same
    // namespace.
    devlink_notify_unregister(dl);
    dl->_net = dest_net;
    devlink_notify_register(dl);
}

}  // namespace

void devlink_remote_reload_actions_performed(devlink* dl, u32 limit, u32 actions_performed)
{
    // The mask must be non-zero, without bit 0 and below 8, and the limit in range. Both become
    // parts of an array index, so a bad value is refused before it can reach outside the counters.
    if (WARN_ON(!actions_performed || actions_performed & 1u || actions_performed >= 1u << 3 ||
                limit > DEVLINK_RELOAD_LIMIT_MAX))
        return;
    // Counts go to the remote table only; devlink_reload relies on this when it checks that a
    // local reload left that table untouched.
    __devlink_reload_stats_update(dl, dl->stats.remote_reload_stats, limit, actions_performed);
}
EXPORT_SYMBOL(devlink_remote_reload_actions_performed);

// Runs the driver's down hook, changes namespace and parameters while the driver is down, then
// runs its up hook and counts the result. A null dest_net asks for no move, and actions_performed
// may be null when the caller has no use for it.
int devlink_reload(devlink* dl, net* dest_net, u32 action, u32 limit, u32* actions_performed,
                   netlink_ext_ack* extack)
{
    if (!dl->ops->reload_down || !dl->ops->reload_up)
        return -EOPNOTSUPP;
    // A copy of the remote counters, compared after reload_up to catch a driver that reports its
    // own local reload as a remote one.
    u32 remote_before[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
    memcpy(remote_before, dl->stats.remote_reload_stats, sizeof(remote_before));
    int err = dl->ops->reload_down(dl, dest_net != nullptr, action, limit, extack);
    // If the driver refuses to go down, nothing has changed yet: the namespace, the failed flag
    // and the counters stay as they were.
    if (err)
        return err;
    net* curr_net = devlink_net(dl);
    // A destination equal to the current namespace is not a move, so no removal and arrival
    // messages are sent for it.
    if (dest_net && !net_eq(dest_net, curr_net))
        devlink_reload_netns_change(dl, curr_net, dest_net);
    // This must come before reload_up, so that the driver comes back after the new parameter
    // values are loaded.
    if (action == DEVLINK_RELOAD_ACTION_DRIVER_REINIT)
        devlink_params_driverinit_load_new(dl);
    u32 performed = 0;
    err = dl->ops->reload_up(dl, action, limit, &performed, extack);
    // Set on failure and cleared on success, so a later good reload lifts an earlier failure. A
    // failed up hook does not undo the namespace move above.
    devlink_reload_failed_set(dl, err != 0);
    if (err)
        return err;
    if (actions_performed)
        *actions_performed = performed;
    // The driver may report more actions than requested, but the requested one must be among them.
    // With action 1, a performed mask of 2 or 6 satisfies this.
    WARN_ON(!(performed & (1u << action)));
    WARN_ON(memcmp(remote_before, dl->stats.remote_reload_stats, sizeof(remote_before)) != 0);
    __devlink_reload_stats_update(dl, dl->stats.reload_stats, limit, performed);
    return 0;
}

namespace {

// Returns a namespace with a reference the caller must drop, or an error pointer, never null. At
// least one of the three attributes must be present, because the last branch reads the id without
// testing for it.
net* devlink_netns_get(sk_buff* skb, genl_info* info)
{
    nlattr* netns_pid_attr = info->attrs[DEVLINK_ATTR_NETNS_PID];
    nlattr* netns_fd_attr = info->attrs[DEVLINK_ATTR_NETNS_FD];
    nlattr* netns_id_attr = info->attrs[DEVLINK_ATTR_NETNS_ID];
    // Each !! turns a pointer into 0 or 1, so the sum counts the attributes given: a pid together
    // with an fd makes 2 and is refused.
    if (!!netns_pid_attr + !!netns_fd_attr + !!netns_id_attr > 1) {
        nl_set_err_msg(info->extack, "multiple netns identifying attributes specified");
        return static_cast<net*>(ERR_PTR(-EINVAL));
    }
    net* n;
    if (netns_pid_attr)
        n = get_net_ns_by_pid(int(nla_get_u32(netns_pid_attr)));
    else if (netns_fd_attr)
        n = get_net_ns_by_fd(int(nla_get_u32(netns_fd_attr)));
    else
        n = get_net_ns_by_id(genl_info_net(info), int(nla_get_u32(netns_id_attr)));
    // A lookup may fail with null or with an error pointer; both become the same -EINVAL, so
    // callers need only IS_ERR.
    if (IS_ERR_OR_NULL(n)) {
        nl_set_err_msg(info->extack, "Unknown network namespace");
        return static_cast<net*>(ERR_PTR(-EINVAL));
    }
    // The sender needs the capability over the target namespace, judged by the user namespace that
    // owns it. The reference just obtained must be dropped when this fails.
    if (!netlink_ns_capable(skb, n->user_ns, CAP_NET_ADMIN)) {
        put_net(n);
        return static_cast<net*>(ERR_PTR(-EPERM));
    }
    return n;
}

int devlink_nl_reload_actions_performed_snd(devlink* dl, u32 actions_performed, u8 cmd, genl_info* info)
{
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &devlink_nl_family, 0, cmd);
    if (!hdr)
        goto free_msg;
    {
        // Value and selector are equal, so only the performed bits are marked as meaningful; a
        // mask of 2 is sent as {2, 2}.
        nla_bitfield32 performed = {actions_performed, actions_performed};
        if (devlink_nl_put_handle(msg, dl) ||
            nla_put(msg, DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED, sizeof(performed), &performed)) {
            genlmsg_cancel(msg, hdr);
            goto free_msg;
        }
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
free_msg:
    nlmsg_free(msg);
    return -EMSGSIZE;
}

}  // namespace

// Checks the whole request before touching the driver: resources, action, limit and target
// namespace, in that order. The driver is first asked to act inside devlink_reload.
int devlink_nl_cmd_reload(sk_buff* skb, genl_info* info)
{
    devlink* dl = devlink_of(info);
    int verr = devlink_resources_validate(dl, nullptr, info);
    if (verr) {
        nl_set_err_msg(info->extack, "resources size validation failed");
        return verr;
    }
    u32 action = DEVLINK_RELOAD_ACTION_DRIVER_REINIT;
    if (info->attrs[DEVLINK_ATTR_RELOAD_ACTION])
        action = nla_get_u8(info->attrs[DEVLINK_ATTR_RELOAD_ACTION]);
    if (!devlink_reload_action_is_supported(dl, action)) {
        nl_set_err_msg(info->extack, "Requested reload action is not supported by the driver");
        return -EOPNOTSUPP;
    }
    u32 limit = DEVLINK_RELOAD_LIMIT_UNSPEC;
    if (nlattr* a = info->attrs[DEVLINK_ATTR_RELOAD_LIMITS]) {
        nla_bitfield32 limits;
        memcpy(&limits, nla_data(a), sizeof(limits));
        // A bit counts only when the selector names it and the value sets it: value 3 with
        // selector 2 selects just 2.
        u32 selected = limits.value & limits.selector;
        if (!selected) {
            nl_set_err_msg(info->extack, "Invalid limit selected");
            return -EINVAL;
        }
        // Finds the lowest selected bit. The test after the loop then rejects any further bits: 2
        // gives limit 1 and matches 1 << 1, while 3 stops at limit 0 and differs from 1 << 0.
        for (limit = 0; limit <= DEVLINK_RELOAD_LIMIT_MAX; limit++)
            if (selected & (1u << limit))
                break;
        // The policy allows only bits 0 and 1, so a limit was found.
        if (selected != 1u << limit) {
            nl_set_err_msg(info->extack, "Multiselection of limit is not supported");
            return -EOPNOTSUPP;
        }
        // Naming bit 0 explicitly is refused here, as no driver may declare it. The unspecified
        // limit is requested by leaving the attribute out.
        if (!devlink_reload_limit_is_supported(dl, limit)) {
            nl_set_err_msg(info->extack, "Requested limit is not supported by the driver");
            return -EOPNOTSUPP;
        }
        if (devlink_reload_combination_is_invalid(action, limit)) {
            nl_set_err_msg(info->extack, "Requested limit is invalid for this action");
            return -EINVAL;
        }
    }
    net* dest_net = nullptr;
    if (info->attrs[DEVLINK_ATTR_NETNS_PID] || info->attrs[DEVLINK_ATTR_NETNS_FD] ||
        info->attrs[DEVLINK_ATTR_NETNS_ID]) {
        dest_net = devlink_netns_get(skb, info);
        if (IS_ERR(dest_net))
            return int(PTR_ERR(dest_net));
        // Naming the current namespace is accepted with any supported action, since nothing moves.
        // From here on each exit must give back the reference taken by devlink_netns_get.
        if (!net_eq(dest_net, devlink_net(dl)) && action != DEVLINK_RELOAD_ACTION_DRIVER_REINIT) {
            nl_set_err_msg(info->extack, "dev: Changing namespace is only supported for reinit action");
            put_net(dest_net);
            return -EOPNOTSUPP;
        }
    }
    u32 actions_performed = 0;
    int err = devlink_reload(dl, dest_net, action, limit, &actions_performed, info->extack);
    // The reference is needed only for the duration of the reload and is dropped on success and
    // failure alike, before the error is looked at.
    if (dest_net)
        put_net(dest_net);
    if (err)
        return err;
    // Older requesters ask for no answer beyond the acknowledgement.
    if (!info->attrs[DEVLINK_ATTR_RELOAD_ACTION] && !info->attrs[DEVLINK_ATTR_RELOAD_LIMITS])
        return 0;
    return devlink_nl_reload_actions_performed_snd(dl, actions_performed, DEVLINK_CMD_RELOAD, info);
}

// ---- Eswitch --------------------------------------------------------------------

int devlink_nl_cmd_eswitch_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    const devlink_ops* ops = dl->ops;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    // Preset for the jumps taken when the header or handle does not fit.
    int err = -EMSGSIZE;
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &devlink_nl_family, 0, DEVLINK_CMD_ESWITCH_GET);
    if (!hdr)
        goto free;
    if (devlink_nl_put_handle(msg, dl))
        goto cancel;
    // Each of the three getters is optional: a missing hook leaves its attribute out of the answer
    // and is not an error.
    if (ops->eswitch_mode_get) {
        u16 mode;
        err = ops->eswitch_mode_get(dl, &mode);
        if (err)
            goto cancel;
        // The successful hook left err at 0, so it is set again; otherwise a full message would be
        // cancelled and yet reported as success.
        err = -EMSGSIZE;
        if (nla_put_u16(msg, DEVLINK_ATTR_ESWITCH_MODE, mode))
            goto cancel;
    }
    if (ops->eswitch_inline_mode_get) {
        u8 inline_mode;
        err = ops->eswitch_inline_mode_get(dl, &inline_mode);
        if (err)
            goto cancel;
        err = -EMSGSIZE;
        if (nla_put_u8(msg, DEVLINK_ATTR_ESWITCH_INLINE_MODE, inline_mode))
            goto cancel;
    }
    if (ops->eswitch_encap_mode_get) {
        u8 encap_mode;
        err = ops->eswitch_encap_mode_get(dl, &encap_mode);
        if (err)
            goto cancel;
        err = -EMSGSIZE;
        if (nla_put_u8(msg, DEVLINK_ATTR_ESWITCH_ENCAP_MODE, encap_mode))
            goto cancel;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
// The hook's own error or -EMSGSIZE arrives here in err. A failed genlmsg_put skips the cancel, as
// there is no header to remove.
cancel:
    genlmsg_cancel(msg, hdr);
free:
    nlmsg_free(msg);
    return err;
}

// Applies the attributes present in a fixed order: mode, inline mode, encapsulation mode. Each
// takes effect at once, so when a later one fails, the earlier ones stay applied. A request with
// none of them returns 0.
int devlink_nl_cmd_eswitch_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    const devlink_ops* ops = dl->ops;
    if (info->attrs[DEVLINK_ATTR_ESWITCH_MODE]) {
        if (!ops->eswitch_mode_set)
            return -EOPNOTSUPP;
        u16 mode = nla_get_u16(info->attrs[DEVLINK_ATTR_ESWITCH_MODE]);
        // The rate nodes are checked against the new mode before the driver is called, so a
        // refusal leaves the mode unchanged.
        int err = devlink_rate_nodes_check(dl, mode, info->extack);
        if (err)
            return err;
        err = ops->eswitch_mode_set(dl, mode, info->extack);
        if (err)
            return err;
    }
    if (info->attrs[DEVLINK_ATTR_ESWITCH_INLINE_MODE]) {
        if (!ops->eswitch_inline_mode_set)
            return -EOPNOTSUPP;
        int err = ops->eswitch_inline_mode_set(dl, nla_get_u8(info->attrs[DEVLINK_ATTR_ESWITCH_INLINE_MODE]),
                                               info->extack);
        if (err)
            return err;
    }
    if (info->attrs[DEVLINK_ATTR_ESWITCH_ENCAP_MODE]) {
        if (!ops->eswitch_encap_mode_set)
            return -EOPNOTSUPP;
        int err = ops->eswitch_encap_mode_set(dl, nla_get_u8(info->attrs[DEVLINK_ATTR_ESWITCH_ENCAP_MODE]),
                                              info->extack);
        if (err)
            return err;
    }
    return 0;
}

EXPORT_SYMBOL(devlink_is_reload_failed);

}  // namespace orvek
