// The "ethtool" generic-netlink family: the request header, the generic
// GET, dump and SET handlers every plain message runs through, the reply
// header, and the notifications on the group "monitor".
//
// Locking: requests run without a family lock; RTNL serialises device
// access. A GET holds RTNL only around prepare_data, a SET from begin to
// complete, a dump drops it while it builds each device's message.
// Notifications are sent with RTNL held by the caller.
#include "ethnl.h"

#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sock.h>
#include <orvek/xarray.h>

#include <utility>

namespace orvek {

// Carries ethtool requests from the command number to the message's ethnl_request_ops and runs its
// callbacks in a fixed order. A GET goes through parse_request, prepare_data, reply_size,
// fill_reply and cleanup_data; a dump repeats the prepare, fill and cleanup steps per device with
// one reused record. A SET runs set_validate and set, and a reported change comes back through
// ethtool_notify, which builds a multicast message with the GET callbacks. The flag below gates
// those notifications: it stays false until ethnl_init has registered the family, and until then
// they are dropped silently.
constinit bool ethnl_ok = false;

namespace {

// Broadcast sequence numbers of notifications.
constinit u32 ethnl_bcast_seq = 0;

// Index into ethtool_nl_mcgrps, so it has to follow if a group is ever inserted ahead of the
// monitor group.
constexpr unsigned ETHNL_MCGRP_MONITOR = 0;

}  // namespace

// Header policy that limits the flags to ETHTOOL_FLAGS_BASIC. The name may hold ALTIFNAMSIZ - 1
// characters, which leaves room for the terminator in the buffer ethnl_parse_header_dev_get copies
// it to.
constinit const nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_MAX + 1] = {
    {},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_nul_string, .rule = nla_rule_none, .len = ALTIFNAMSIZ - 1},
    {.kind = nla_kind_u32, .rule = nla_rule_mask, .len = 0, .mask = ETHTOOL_FLAGS_BASIC},
};

// Differs from the policy above only in the flag mask. ethnl_parse_header_dev_get parses with this
// one for all messages, so its mask has to include the basic flags too; otherwise a flag that
// passed the message's own policy would be refused there.
constinit const nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_MAX + 1] = {
    {},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_nul_string, .rule = nla_rule_none, .len = ALTIFNAMSIZ - 1},
    {.kind = nla_kind_u32, .rule = nla_rule_mask, .len = 0, .mask = ETHTOOL_FLAGS_STATS},
};

// ---- Header, reply set-up, begin/complete -------------------------------------------------

int ethnl_ops_begin(net_device* dev)
{
    if (!dev)
        return -ENODEV;
    // A reference keeps the net_device in memory but does not keep it registered. The device may
    // have begun to unregister between its lookup and the moment RTNL was taken, so the state is
    // checked here, under the lock.
    if (!netif_device_present(dev) || dev->reg_state > NETREG_REGISTERED)
        return -ENODEV;
    // A negative result means the operation did not begin, and callers then skip
    // ethnl_ops_complete.
    if (dev->ethtool_ops->begin)
        return dev->ethtool_ops->begin(dev);
    return 0;
}

void ethnl_ops_complete(net_device* dev)
{
    // Counterpart of a successful ethnl_ops_begin. The hook is optional, and independent of
    // whether the driver has a begin hook.
    if (dev->ethtool_ops->complete)
        dev->ethtool_ops->complete(dev);
}

int ethnl_parse_header_dev_get(ethnl_req_info* req_info, const nlattr* header, struct net* net,
                               netlink_ext_ack* extack, bool require_dev)
{
    if (!header) {
        // Leaves req_info untouched, so a record fresh from kzalloc keeps a null device and zero
        // flags.
        if (!require_dev)
            return 0;
        nl_set_err_msg(extack, "request header missing");
        return -EINVAL;
    }
    // The header's content is only parsed if the sender marked it as nested.
    if (!(header->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, header, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    // The request's own policy already limited the flags to its mask.
    nlattr* tb[ETHTOOL_A_HEADER_MAX + 1];
    int ret = nla_parse_nested(tb, ETHTOOL_A_HEADER_MAX, header, ethnl_header_policy_stats, extack);
    if (ret < 0)
        return ret;
    net_device* dev = nullptr;
    if (tb[ETHTOOL_A_HEADER_DEV_INDEX]) {
        u32 ifindex = nla_get_u32(tb[ETHTOOL_A_HEADER_DEV_INDEX]);
        // Takes a reference, which passes to req_info->dev on success. The caller gives it back
        // with ethnl_parse_header_dev_put.
        dev = dev_get_by_index(net, int(ifindex));
        if (!dev) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_HEADER_DEV_INDEX], "no device matches ifindex");
            return -ENODEV;
        }
        // With both given, the index selects the device and the name only confirms it. The
        // comparison is with dev->name alone, so an alternative name next to an ifindex yields
        // -ENODEV. The reference has to be dropped here because req_info does not own it yet.
        if (tb[ETHTOOL_A_HEADER_DEV_NAME] && nla_strcmp(tb[ETHTOOL_A_HEADER_DEV_NAME], dev->name)) {
            dev_put(dev);
            nl_set_err_msg_attr(extack, header, "ifindex and name do not match");
            return -ENODEV;
        }
    } else if (tb[ETHTOOL_A_HEADER_DEV_NAME]) {
        char name[ALTIFNAMSIZ];
        // The attribute need not be a C string in place, so the lookup works on a terminated copy.
        nla_strscpy(name, tb[ETHTOOL_A_HEADER_DEV_NAME], sizeof(name));
        dev = dev_get_by_name(net, name);
        if (!dev) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_HEADER_DEV_NAME], "no device matches name");
            return -ENODEV;
        }
    } else if (require_dev) {
        nl_set_err_msg_attr(extack, header, "neither ifindex nor name specified");
        return -EINVAL;
    }
    // Written only after the checks have passed, so a failed parse leaves no device behind for the
    // caller to release. The device is null here if the header named none and none was required.
    req_info->dev = dev;
    req_info->flags = tb[ETHTOOL_A_HEADER_FLAGS] ? nla_get_u32(tb[ETHTOOL_A_HEADER_FLAGS]) : 0;
    return 0;
}

int ethnl_fill_reply_header(sk_buff* skb, net_device* dev, u16 attrtype)
{
    // Messages not tied to a device carry no header nest at all, and that counts as success.
    if (!dev)
        return 0;
    nlattr* nest = nla_nest_start(skb, attrtype);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_u32(skb, ETHTOOL_A_HEADER_DEV_INDEX, u32(dev->ifindex)) ||
        nla_put_string(skb, ETHTOOL_A_HEADER_DEV_NAME, dev->name)) {
        // Trims the half-written nest, so that the message does not keep a header with only an
        // index.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

sk_buff* ethnl_reply_init(size_t payload, net_device* dev, u8 cmd, u16 hdr_attrtype, genl_info* info, void** ehdrp)
{
    sk_buff* skb = genlmsg_new(payload, GFP_KERNEL);
    if (!skb)
        goto err;
    {
        // The inner block ends the scope of ehdr before the labels; C++ does not allow the first
        // goto to jump past an initialised variable into its scope.
        void* ehdr = genlmsg_put_reply(skb, info, &ethtool_genl_family, 0, cmd);
        if (!ehdr)
            goto err_free;
        // The caller needs this pointer for genlmsg_end, which sets the final message length once
        // the payload is in.
        if (ehdrp)
            *ehdrp = ehdr;
        // The payload size passed in has to include the device header, since it is written into
        // the same buffer.
        if (ethnl_fill_reply_header(skb, dev, hdr_attrtype))
            goto err_free;
    }
    return skb;
err_free:
    nlmsg_free(skb);
err:
    if (info)
        nl_set_err_msg(info->extack, "failed to setup reply message");
    return nullptr;
}

void* ethnl_dump_put(sk_buff* skb, netlink_callback* cb, u8 cmd)
{
    // Port and sequence number come from the dump request, so the receiver can match the message
    // to it.
    return genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &ethtool_genl_family, 0, cmd);
}

void* ethnl_bcastmsg_put(sk_buff* skb, u8 cmd)
{
    // Broadcasts answer no request, so they have port 0 and a sequence of their own. The increment
    // comes first, making the first number 1. On the generic notification path, the RTNL checked
    // in ethtool_notify serialises this plain counter.
    return genlmsg_put(skb, 0, ++ethnl_bcast_seq, &ethtool_genl_family, 0, cmd);
}

int ethnl_multicast(sk_buff* skb, net_device* dev)
{
    // Delivers only in the device's own network namespace. The skb is consumed whatever the
    // result, so callers must not free it afterwards.
    return genlmsg_multicast_netns(&ethtool_genl_family, dev_net(dev), skb, 0, ETHNL_MCGRP_MONITOR, GFP_KERNEL);
}

namespace {

// ---- Message tables ---------------------------------------------------------------------

const ethnl_request_ops* ethnl_request_ops_of(u8 cmd)
{
    // GET and SET of a message share one ops table. FEATURES_SET is absent because ethnl_make_op
    // gives it a handler of its own, as are the commands whose rows are of kind "own". A row of
    // another kind needs a case here, or its handler warns and returns -EOPNOTSUPP.
    switch (cmd) {
    case ETHTOOL_MSG_STRSET_GET:
        return &ethnl_strset_request_ops;
    case ETHTOOL_MSG_LINKINFO_GET:
    case ETHTOOL_MSG_LINKINFO_SET:
        return &ethnl_linkinfo_request_ops;
    case ETHTOOL_MSG_LINKMODES_GET:
    case ETHTOOL_MSG_LINKMODES_SET:
        return &ethnl_linkmodes_request_ops;
    case ETHTOOL_MSG_LINKSTATE_GET:
        return &ethnl_linkstate_request_ops;
    case ETHTOOL_MSG_DEBUG_GET:
    case ETHTOOL_MSG_DEBUG_SET:
        return &ethnl_debug_request_ops;
    case ETHTOOL_MSG_WOL_GET:
    case ETHTOOL_MSG_WOL_SET:
        return &ethnl_wol_request_ops;
    case ETHTOOL_MSG_FEATURES_GET:
        return &ethnl_features_request_ops;
    case ETHTOOL_MSG_PRIVFLAGS_GET:
    case ETHTOOL_MSG_PRIVFLAGS_SET:
        return &ethnl_privflags_request_ops;
    case ETHTOOL_MSG_RINGS_GET:
    case ETHTOOL_MSG_RINGS_SET:
        return &ethnl_rings_request_ops;
    case ETHTOOL_MSG_CHANNELS_GET:
    case ETHTOOL_MSG_CHANNELS_SET:
        return &ethnl_channels_request_ops;
    case ETHTOOL_MSG_COALESCE_GET:
    case ETHTOOL_MSG_COALESCE_SET:
        return &ethnl_coalesce_request_ops;
    case ETHTOOL_MSG_EEE_GET:
    case ETHTOOL_MSG_EEE_SET:
        return &ethnl_eee_request_ops;
    case ETHTOOL_MSG_TSINFO_GET:
        return &ethnl_tsinfo_request_ops;
    case ETHTOOL_MSG_PHC_VCLOCKS_GET:
        return &ethnl_phc_vclocks_request_ops;
    case ETHTOOL_MSG_RSS_GET:
        return &ethnl_rss_request_ops;
    case ETHTOOL_MSG_MODULE_GET:
    case ETHTOOL_MSG_MODULE_SET:
        return &ethnl_module_request_ops;
    case ETHTOOL_MSG_MODULE_EEPROM_GET:
        return &ethnl_module_eeprom_request_ops;
    case ETHTOOL_MSG_PSE_GET:
    case ETHTOOL_MSG_PSE_SET:
        return &ethnl_pse_request_ops;
    case ETHTOOL_MSG_PLCA_GET_CFG:
    case ETHTOOL_MSG_PLCA_SET_CFG:
        return &ethnl_plca_cfg_request_ops;
    case ETHTOOL_MSG_PLCA_GET_STATUS:
        return &ethnl_plca_status_request_ops;
    case ETHTOOL_MSG_PAUSE_GET:
    case ETHTOOL_MSG_PAUSE_SET:
        return &ethnl_pause_request_ops;
    case ETHTOOL_MSG_FEC_GET:
    case ETHTOOL_MSG_FEC_SET:
        return &ethnl_fec_request_ops;
    case ETHTOOL_MSG_MM_GET:
    case ETHTOOL_MSG_MM_SET:
        return &ethnl_mm_request_ops;
    case ETHTOOL_MSG_STATS_GET:
        return &ethnl_stats_request_ops;
    default:
        return nullptr;
    }
}

const ethnl_request_ops* ethnl_notify_ops_of(unsigned int cmd)
{
    // Has to list the same commands as ethnl_notify_handler_of. One listed only there would reach
    // ethnl_default_notify, warn and send nothing.
    switch (cmd) {
    case ETHTOOL_MSG_LINKINFO_NTF:
        return &ethnl_linkinfo_request_ops;
    case ETHTOOL_MSG_LINKMODES_NTF:
        return &ethnl_linkmodes_request_ops;
    case ETHTOOL_MSG_DEBUG_NTF:
        return &ethnl_debug_request_ops;
    case ETHTOOL_MSG_WOL_NTF:
        return &ethnl_wol_request_ops;
    case ETHTOOL_MSG_FEATURES_NTF:
        return &ethnl_features_request_ops;
    case ETHTOOL_MSG_PRIVFLAGS_NTF:
        return &ethnl_privflags_request_ops;
    case ETHTOOL_MSG_RINGS_NTF:
        return &ethnl_rings_request_ops;
    case ETHTOOL_MSG_CHANNELS_NTF:
        return &ethnl_channels_request_ops;
    case ETHTOOL_MSG_COALESCE_NTF:
        return &ethnl_coalesce_request_ops;
    case ETHTOOL_MSG_EEE_NTF:
        return &ethnl_eee_request_ops;
    case ETHTOOL_MSG_PLCA_NTF:
        return &ethnl_plca_cfg_request_ops;
    case ETHTOOL_MSG_MODULE_NTF:
        return &ethnl_module_request_ops;
    case ETHTOOL_MSG_PAUSE_NTF:
        return &ethnl_pause_request_ops;
    case ETHTOOL_MSG_FEC_NTF:
        return &ethnl_fec_request_ops;
    case ETHTOOL_MSG_MM_NTF:
        return &ethnl_mm_request_ops;
    default:
        return nullptr;
    }
}

// The op policies validate the header (its flag mask included); this
// looks the device up.
int ethnl_parse_request_header(const ethnl_request_ops* ops, ethnl_req_info* req_info, nlattr** tb,
                               struct net* net, netlink_ext_ack* extack, bool require_dev)
{
    return ethnl_parse_header_dev_get(req_info, tb[ops->hdr_attr], net, extack, require_dev);
}

// The two allocations of one request. Their sizes come from the ops, because each message may
// extend both base structs with its own fields behind them.
struct ethnl_records {
    ethnl_req_info* req_info;
    ethnl_reply_data* reply_data;
};

bool ethnl_alloc_records(const ethnl_request_ops* ops, ethnl_records* r)
{
    // Only the request is zeroed here; the reply record is cleared by ethnl_init_reply_data before
    // each use.
    r->req_info = static_cast<ethnl_req_info*>(kzalloc(ops->req_info_size, GFP_KERNEL));
    r->reply_data = static_cast<ethnl_reply_data*>(kmalloc(ops->reply_data_size, GFP_KERNEL));
    if (r->req_info && r->reply_data)
        return true;
    // Either pointer may be null here, which kfree accepts, so one path covers both failures.
    kfree(r->req_info);
    kfree(r->reply_data);
    return false;
}

void ethnl_init_reply_data(ethnl_reply_data* reply_data, const ethnl_request_ops* ops, net_device* dev)
{
    // Clears the message's own fields too, not just the base. A dump reuses the record, and
    // without this a value from one device could show up in the next one's reply.
    memset(reply_data, 0, ops->reply_data_size);
    reply_data->dev = dev;
}

// ---- GET for one device -----------------------------------------------------------------

int ethnl_default_doit(sk_buff*, genl_info* info)
{
    u8 cmd = info->genlhdr->cmd;
    const ethnl_request_ops* ops = ethnl_request_ops_of(cmd);
    // Reached only if the operation table routes a command here that ethnl_request_ops_of does not
    // know.
    if (WARN_ONCE(!ops, "cmd %u has no ethnl_request_ops\n", cmd))
        return -EOPNOTSUPP;
    // Only a message that may name no device may leave the header out.
    if (!info->attrs[ops->hdr_attr] && !ops->allow_nodev_do) {
        // Names the missing attribute in the extended ack in addition to the text message.
        nl_set_err_attr_missing(info->extack, nullptr, ops->hdr_attr);
        nl_set_err_msg(info->extack, "missing attribute");
        return -EINVAL;
    }
    ethnl_records r;
    if (!ethnl_alloc_records(ops, &r))
        return -ENOMEM;
    sk_buff* rskb = nullptr;
    void* reply_payload = nullptr;
    bool prepared = false;
    // Declared ahead of the gotos and without a value; an initialised declaration further down
    // would make the jumps to the labels ill-formed.
    int reply_len;
    int ret = ethnl_parse_request_header(ops, r.req_info, info->attrs, genl_info_net(info), info->extack,
                                         !ops->allow_nodev_do);
    if (ret < 0)
        goto err_free;
    if (ops->parse_request) {
        // Runs after the device lookup and before RTNL is taken, so it should only decode and
        // check attributes. On failure just the device reference and the records are released,
        // because no reply data exists yet.
        ret = ops->parse_request(r.req_info, info->attrs, info->extack);
        if (ret < 0)
            goto err_dev;
    }
    ethnl_init_reply_data(r.reply_data, ops, r.req_info->dev);
    rtnl_lock();
    // The only step of a GET that holds RTNL. What the later callbacks need from the driver has to
    // be copied into reply_data here.
    ret = ops->prepare_data(r.req_info, r.reply_data, info);
    rtnl_unlock();
    prepared = true;
    if (ret < 0)
        goto err_cleanup;
    // Sizes the reply from the prepared data, so it cannot be moved ahead of prepare_data.
    ret = ops->reply_size(r.req_info, r.reply_data);
    if (ret < 0)
        goto err_cleanup;
    reply_len = ret + ETHNL_REPLY_HEADER_SIZE;
    // ethnl_reply_init reports failure only as a null pointer, so the error code is set
    // beforehand.
    ret = -ENOMEM;
    rskb = ethnl_reply_init(size_t(reply_len), r.req_info->dev, ops->reply_cmd, ops->hdr_attr, info,
                            &reply_payload);
    if (!rskb)
        goto err_cleanup;
    {
        // The length with the message and device headers already in, so that only the bytes of
        // fill_reply are measured below.
        int hdr_len = int(rskb->len);
        ret = ops->fill_reply(rskb, r.req_info, r.reply_data);
        if (ret < 0) {
            // Running out of room means that reply_size and fill_reply disagree, which is a bug in
            // the message's callbacks rather than in the request.
            WARN_ONCE(ret == -EMSGSIZE, "calculated message payload length (%d) not sufficient\n", reply_len);
            goto err_msg;
        }
        // The fill's own bytes against what reply_size announced for them.
        int consumed = int(rskb->len) - hdr_len;
        int announced = reply_len - ETHNL_REPLY_HEADER_SIZE;
        // Catches an estimate that was too small even though the fill succeeded, as an skb can
        // have spare room. With 40 bytes announced and 44 consumed, the reply is still sent, but
        // the mismatch is logged once.
        WARN_ONCE(consumed > announced, "ethnl cmd %d: calculated reply length %d, but consumed %d\n", cmd,
                  announced, consumed);
    }
    // The reply is complete in the skb by now. No later step jumps to err_cleanup, so the data is
    // released once.
    if (ops->cleanup_data)
        ops->cleanup_data(r.reply_data);
    genlmsg_end(rskb, reply_payload);
    ethnl_parse_header_dev_put(r.req_info);
    kfree(r.reply_data);
    kfree(r.req_info);
    // Hands the skb over, and it is consumed even if sending fails, so no free follows.
    ret = genlmsg_reply(rskb, info);
    return ret > 0 ? 0 : ret;

err_msg:
    nlmsg_free(rskb);
err_cleanup:
    // Also runs when prepare_data failed, so cleanup_data has to cope with fields that are still
    // zero or were already released; eeprom_cleanup_data relies on null pointers for this.
    if (prepared && ops->cleanup_data)
        ops->cleanup_data(r.reply_data);
err_dev:
    // The labels undo the steps in reverse order: message, prepared data, device reference, then
    // the two records.
    ethnl_parse_header_dev_put(r.req_info);
err_free:
    kfree(r.reply_data);
    kfree(r.req_info);
    return ret;
}

// ---- Dumps --------------------------------------------------------------------------------

// The dump state kept in the callback's context.
struct ethnl_dump_ctx {
    // Looked up once in ethnl_default_start and used by the later calls of the same dump.
    const ethnl_request_ops* ops;
    ethnl_req_info* req_info;
    ethnl_reply_data* reply_data;
    // First index still to be visited, not the last one done. It survives between dumpit calls,
    // which is how a dump resumes in a new skb.
    unsigned long pos_ifindex;
};
// The context lives inside a fixed array in the callback, so a struct that outgrew it would
// overwrite its neighbours.
static_assert(sizeof(ethnl_dump_ctx) <= sizeof(netlink_callback::ctx));

ethnl_dump_ctx* ethnl_dump_context(netlink_callback* cb) { return reinterpret_cast<ethnl_dump_ctx*>(cb->ctx); }

int ethnl_default_start(netlink_callback* cb)
{
    const genl_info* info = genl_info_dump(cb);
    u8 cmd = info->genlhdr->cmd;
    const ethnl_request_ops* ops = ethnl_request_ops_of(cmd);
    if (WARN_ONCE(!ops, "cmd %u has no ethnl_request_ops\n", cmd))
        return -EOPNOTSUPP;
    ethnl_records r;
    if (!ethnl_alloc_records(ops, &r))
        return -ENOMEM;
    // A dump may leave the header out or name no device, but a name or index that is given still
    // has to resolve. The header is parsed mainly for its flags.
    int ret = ethnl_parse_request_header(ops, r.req_info, info->attrs, sock_net(cb->skb->sk), cb->extack, false);
    if (ret >= 0 && ops->parse_request)
        ret = ops->parse_request(r.req_info, info->attrs, cb->extack);
    // A dump covers every device of the namespace.
    ethnl_parse_header_dev_put(r.req_info);
    // The reference has just been dropped, so the pointer must not survive; ethnl_default_dumpit
    // sets it anew for each device.
    r.req_info->dev = nullptr;
    if (ret < 0) {
        // The context has not been filled in yet, so ethnl_default_done could not find the
        // records; they are freed here.
        kfree(r.reply_data);
        kfree(r.req_info);
        return ret;
    }
    ethnl_dump_ctx* ctx = ethnl_dump_context(cb);
    ctx->ops = ops;
    ctx->req_info = r.req_info;
    ctx->reply_data = r.reply_data;
    ctx->pos_ifindex = 0;
    return 0;
}

int ethnl_default_dump_one(sk_buff* skb, net_device* dev, ethnl_dump_ctx* ctx, netlink_callback* cb)
{
    // NLM_F_MULTI marks the message as one part of a longer answer that ends with a separate done
    // message.
    void* ehdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &ethtool_genl_family, NLM_F_MULTI,
                             ctx->ops->reply_cmd);
    if (!ehdr)
        return -EMSGSIZE;
    ethnl_init_reply_data(ctx->reply_data, ctx->ops, dev);
    rtnl_lock();
    // A dump passes a null info, so a prepare_data that wants the extended ack has to test for it,
    // as eeprom_prepare_data does.
    int ret = ctx->ops->prepare_data(ctx->req_info, ctx->reply_data, nullptr);
    rtnl_unlock();
    if (ret < 0)
        goto out;
    ret = ethnl_fill_reply_header(skb, dev, ctx->ops->hdr_attr);
    if (ret < 0)
        goto out;
    // No reply_size call comes first: the skb is already allocated, and -EMSGSIZE is the normal
    // sign that this device belongs in the next one.
    ret = ctx->ops->fill_reply(skb, ctx->req_info, ctx->reply_data);
out:
    // Shared by success and failure, including a failed prepare_data, because the record is about
    // to be reused.
    if (ctx->ops->cleanup_data)
        ctx->ops->cleanup_data(ctx->reply_data);
    ctx->reply_data->dev = nullptr;
    if (ret < 0)
        genlmsg_cancel(skb, ehdr);
    else
        genlmsg_end(skb, ehdr);
    return ret;
}

int ethnl_default_dumpit(sk_buff* skb, netlink_callback* cb)
{
    ethnl_dump_ctx* ctx = ethnl_dump_context(cb);
    struct net* net = sock_net(skb->sk);
    int ret = 0;
    rtnl_lock();
    for (;;) {
        unsigned long index = ctx->pos_ifindex;
        // Finds the first device at or above index and stores its real index there. With devices
        // 1, 2 and 5, a search from 3 returns 5 and the next one starts at 6.
        auto* dev = static_cast<net_device*>(xa_find(&net->dev_by_index, &index, ULONG_MAX, XA_PRESENT));
        if (!dev)
            break;
        // Has to come before RTNL is dropped; without the reference the device could be freed
        // while its message is being built.
        dev_hold(dev);
        rtnl_unlock();
        ctx->req_info->dev = dev;
        ret = ethnl_default_dump_one(skb, dev, ctx, cb);
        ctx->req_info->dev = nullptr;
        rtnl_lock();
        dev_put(dev);
        // A device that does not support the message is passed over; any other error stops the
        // loop. If the skb already holds messages, its length is returned so that they are
        // delivered, and the position stays on this device for the next call. An error on an empty
        // skb goes back as it is.
        if (ret < 0 && ret != -EOPNOTSUPP) {
            if (skb->len)
                ret = int(skb->len);
            break;
        }
        ret = 0;
        // Continues by index rather than by pointer, so devices may come and go while RTNL is
        // released.
        ctx->pos_ifindex = index + 1;
    }
    rtnl_unlock();
    return ret;
}

int ethnl_default_done(netlink_callback* cb)
{
    ethnl_dump_ctx* ctx = ethnl_dump_context(cb);
    // Frees what ethnl_default_start allocated. No device reference is left to drop, since each
    // one is released inside the dumpit loop.
    kfree(ctx->reply_data);
    kfree(ctx->req_info);
    return 0;
}

// ---- SET ------------------------------------------------------------------------------------

int ethnl_default_set_doit(sk_buff*, genl_info* info)
{
    u8 cmd = info->genlhdr->cmd;
    const ethnl_request_ops* ops = ethnl_request_ops_of(cmd);
    // Also covers a message whose ops exist but offer no set callback.
    if (WARN_ONCE(!ops || !ops->set, "cmd %u has no ethnl_request_ops\n", cmd))
        return -EOPNOTSUPP;
    if (!info->attrs[ops->hdr_attr]) {
        nl_set_err_attr_missing(info->extack, nullptr, ops->hdr_attr);
        nl_set_err_msg(info->extack, "missing attribute");
        return -EINVAL;
    }
    ethnl_req_info* req_info = static_cast<ethnl_req_info*>(kzalloc(ops->req_info_size, GFP_KERNEL));
    if (!req_info)
        return -ENOMEM;
    // A SET has to name its device, whatever allow_nodev_do says.
    int ret = ethnl_parse_request_header(ops, req_info, info->attrs, genl_info_net(info), info->extack, true);
    if (ret < 0)
        goto out_free;
    if (ops->set_validate) {
        // Runs without RTNL. 1 means go on, 0 ends the request as a success without touching the
        // device, and a negative value is the error to return.
        ret = ops->set_validate(req_info, info);
        if (ret <= 0)
            goto out_dev;
    }
    rtnl_lock();
    ret = ethnl_ops_begin(req_info->dev);
    // Skips ethnl_ops_complete, because nothing was begun.
    if (ret < 0)
        goto out_rtnl;
    // A positive result means the settings changed, 0 that they were already as requested; only
    // the former is announced.
    ret = ops->set(req_info, info);
    if (ret > 0) {
        // Sent while RTNL is still held, as ethtool_notify requires, and before complete. The GET
        // callbacks it runs may therefore call ethnl_ops_begin a second time inside this one, as
        // debug_prepare_data does. A set that returns a positive value needs a set_ntf_cmd known
        // to ethnl_notify_handler_of, or a warning follows.
        ethtool_notify(req_info->dev, ops->set_ntf_cmd, nullptr);
        ret = 0;
    }
    ethnl_ops_complete(req_info->dev);
out_rtnl:
    rtnl_unlock();
out_dev:
    ethnl_parse_header_dev_put(req_info);
out_free:
    kfree(req_info);
    return ret < 0 ? ret : 0;
}

// ---- Notifications ----------------------------------------------------------------------

void ethnl_default_notify(net_device* dev, unsigned int cmd, const void*)
{
    const ethnl_request_ops* ops = ethnl_notify_ops_of(cmd);
    if (WARN_ONCE(!ops, "unexpected notification type %u\n", cmd))
        return;
    // There is no request behind a notification: attributes and extack stay null, unlike in a GET,
    // though the info pointer itself is valid.
    genl_info info = {};
    info.family = &ethtool_genl_family;
    ethnl_records r;
    if (!ethnl_alloc_records(ops, &r))
        return;
    // Borrowed from the caller without taking a reference, so none is put on the way out.
    r.req_info->dev = dev;
    // No requester can choose the format here, so bitsets go out in compact form.
    r.req_info->flags |= ETHTOOL_FLAG_COMPACT_BITSETS;
    ethnl_init_reply_data(r.reply_data, ops, dev);
    sk_buff* skb = nullptr;
    void* reply_payload;
    int reply_len;
    // Takes no lock of its own, since the caller already holds RTNL; locking again here would
    // deadlock.
    int ret = ops->prepare_data(r.req_info, r.reply_data, &info);
    if (ret < 0)
        goto err_cleanup;
    ret = ops->reply_size(r.req_info, r.reply_data);
    if (ret < 0)
        goto err_cleanup;
    reply_len = ret + ETHNL_REPLY_HEADER_SIZE;
    skb = genlmsg_new(size_t(reply_len), GFP_KERNEL);
    if (!skb)
        goto err_cleanup;
    // The narrowing keeps the value because ethtool_notify has checked the command against
    // ETHTOOL_MSG_KERNEL_MAX.
    reply_payload = ethnl_bcastmsg_put(skb, u8(cmd));
    if (!reply_payload)
        goto err_skb;
    ret = ethnl_fill_reply_header(skb, dev, ops->hdr_attr);
    if (ret < 0)
        goto err_msg;
    ret = ops->fill_reply(skb, r.req_info, r.reply_data);
    if (ret < 0)
        goto err_msg;
    if (ops->cleanup_data)
        ops->cleanup_data(r.reply_data);
    genlmsg_end(skb, reply_payload);
    kfree(r.reply_data);
    kfree(r.req_info);
    // The records can be freed before this, as the skb holds its own copy of the data. The result
    // is dropped, since a group without listeners is no error for the caller.
    ethnl_multicast(skb, dev);
    return;
err_msg:
    // Entered with ret from the header or the payload fill; only -EMSGSIZE points to a wrong
    // reply_size.
    WARN_ONCE(ret == -EMSGSIZE, "calculated message payload length (%d) not sufficient\n", reply_len);
err_skb:
    nlmsg_free(skb);
err_cleanup:
    if (ops->cleanup_data)
        ops->cleanup_data(r.reply_data);
    kfree(r.reply_data);
    kfree(r.req_info);
}

using ethnl_notify_handler = void (*)(net_device* dev, unsigned int cmd, const void* data);

// The notifications this family sends through the generic handler.
ethnl_notify_handler ethnl_notify_handler_of(unsigned int cmd)
{
    // Commands not listed here give null, and ethtool_notify then warns that they are not
    // implemented.
    switch (cmd) {
    case ETHTOOL_MSG_LINKINFO_NTF:
    case ETHTOOL_MSG_LINKMODES_NTF:
    case ETHTOOL_MSG_DEBUG_NTF:
    case ETHTOOL_MSG_WOL_NTF:
    case ETHTOOL_MSG_FEATURES_NTF:
    case ETHTOOL_MSG_PRIVFLAGS_NTF:
    case ETHTOOL_MSG_RINGS_NTF:
    case ETHTOOL_MSG_CHANNELS_NTF:
    case ETHTOOL_MSG_COALESCE_NTF:
    case ETHTOOL_MSG_PAUSE_NTF:
    case ETHTOOL_MSG_EEE_NTF:
    case ETHTOOL_MSG_FEC_NTF:
    case ETHTOOL_MSG_MODULE_NTF:
    case ETHTOOL_MSG_PLCA_NTF:
    case ETHTOOL_MSG_MM_NTF:
        return ethnl_default_notify;
    default:
        return nullptr;
    }
}

}  // namespace

const char* netdev_name_for_warning(const net_device* dev)
{
    // A name is empty or still a template such as "eth%d" until registration picks the final one,
    // so neither would identify the device in a log.
    if (!dev->name[0] || strchr(dev->name, '%'))
        return "(unnamed net_device)";
    return dev->name;
}

void ethtool_notify(net_device* dev, unsigned int cmd, const void* data)
{
    // Comes before the lock check, so calls made before the family exists are ignored without
    // testing for RTNL.
    if (!ethnl_ok)
        return;
    ASSERT_RTNL();
    // The range check also protects the later cast to u8, where a larger number could turn into
    // another valid command.
    ethnl_notify_handler handler = cmd <= ETHTOOL_MSG_KERNEL_MAX ? ethnl_notify_handler_of(cmd) : nullptr;
    if (handler)
        handler(dev, cmd, data);
    else
        WARN_ONCE(1, "notification %u not implemented (dev=%s)\n", cmd, netdev_name_for_warning(dev));
}

namespace {

int ethnl_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    // Announces feature changes whatever caused them, not only those made over netlink. Other
    // events are ignored.
    if (event == NETDEV_FEAT_CHANGE)
        ethtool_notify(dev, ETHTOOL_MSG_FEATURES_NTF, nullptr);
    return NOTIFY_DONE;
}

// Stays linked into the notifier chain after registration, so it needs static storage.
constinit notifier_block ethnl_netdev_notifier = {ethnl_netdev_event, nullptr, 0};

// ---- The family --------------------------------------------------------------------------

enum class ethnl_handler : u8 { get, set, doit_only, set_features, own };

// A row of the operation table; the "own" kind names its handlers.
struct ethnl_op_row {
    u8 cmd;
    // Picks the callbacks in ethnl_make_op. The three pointers at the end of the row are read only
    // for "own" and ignored for the other kinds.
    ethnl_handler kind;
    bool admin;
    const nla_policy* policy;
    // Highest attribute number accepted, so the policy array needs maxattr + 1 entries; the debug
    // GET policy, for example, is sized ETHTOOL_A_DEBUG_HEADER + 1.
    unsigned maxattr;
    int (*doit)(sk_buff* skb, genl_info* info) = nullptr;
    int (*start)(netlink_callback* cb) = nullptr;
    int (*dumpit)(sk_buff* skb, netlink_callback* cb) = nullptr;
};

constexpr genl_ops ethnl_make_op(const ethnl_op_row& r)
{
    // Value-initialised, so the callbacks a kind does not set stay null, such as the dump
    // callbacks of a SET.
    genl_ops o{};
    o.cmd = r.cmd;
    o.flags = r.admin ? u8(GENL_UNS_ADMIN_PERM) : u8(0);
    o.policy = r.policy;
    o.maxattr = r.maxattr;
    // A row has no field for a done callback, so operations of this kind get none.
    if (r.kind == ethnl_handler::own) {
        o.doit = r.doit;
        o.start = r.start;
        o.dumpit = r.dumpit;
    } else if (r.kind == ethnl_handler::set_features) {
        o.doit = ethnl_set_features;
    } else if (r.kind == ethnl_handler::set) {
        o.doit = ethnl_default_set_doit;
    } else {
        o.doit = ethnl_default_doit;
        // "doit_only" stops before this and has no dump. The three dump callbacks belong together,
        // as start allocates what dumpit uses and done frees.
        if (r.kind == ethnl_handler::get) {
            o.start = ethnl_default_start;
            o.dumpit = ethnl_default_dumpit;
            o.done = ethnl_default_done;
        }
    }
    return o;
}

using H = ethnl_handler;
// The size 43 is repeated in the index sequence below and in n_ops, and all three have to change
// together. A missing row would not fail to compile but leave a zeroed entry, whereas a surplus
// one is an error. WOL_GET and MODULE_EEPROM_GET are the two GET rows that require admin rights.
constexpr ethnl_op_row ethnl_op_rows[43] = {
    {ETHTOOL_MSG_STRSET_GET, H::get, false, ethnl_strset_get_policy, ETHTOOL_A_STRSET_MAX},
    {ETHTOOL_MSG_LINKINFO_GET, H::get, false, ethnl_linkinfo_get_policy, ETHTOOL_A_LINKINFO_HEADER},
    {ETHTOOL_MSG_LINKINFO_SET, H::set, true, ethnl_linkinfo_set_policy, ETHTOOL_A_LINKINFO_MAX},
    {ETHTOOL_MSG_LINKMODES_GET, H::get, false, ethnl_linkmodes_get_policy, ETHTOOL_A_LINKMODES_HEADER},
    {ETHTOOL_MSG_LINKMODES_SET, H::set, true, ethnl_linkmodes_set_policy, ETHTOOL_A_LINKMODES_MAX},
    {ETHTOOL_MSG_LINKSTATE_GET, H::get, false, ethnl_linkstate_get_policy, ETHTOOL_A_LINKSTATE_HEADER},
    {ETHTOOL_MSG_DEBUG_GET, H::get, false, ethnl_debug_get_policy, ETHTOOL_A_DEBUG_HEADER},
    {ETHTOOL_MSG_DEBUG_SET, H::set, true, ethnl_debug_set_policy, ETHTOOL_A_DEBUG_MAX},
    {ETHTOOL_MSG_WOL_GET, H::get, true, ethnl_wol_get_policy, ETHTOOL_A_WOL_HEADER},
    {ETHTOOL_MSG_WOL_SET, H::set, true, ethnl_wol_set_policy, ETHTOOL_A_WOL_MAX},
    {ETHTOOL_MSG_FEATURES_GET, H::get, false, ethnl_features_get_policy, ETHTOOL_A_FEATURES_HEADER},
    {ETHTOOL_MSG_FEATURES_SET, H::set_features, true, ethnl_features_set_policy, ETHTOOL_A_FEATURES_WANTED},
    {ETHTOOL_MSG_PRIVFLAGS_GET, H::get, false, ethnl_privflags_get_policy, ETHTOOL_A_PRIVFLAGS_HEADER},
    {ETHTOOL_MSG_PRIVFLAGS_SET, H::set, true, ethnl_privflags_set_policy, ETHTOOL_A_PRIVFLAGS_MAX},
    {ETHTOOL_MSG_RINGS_GET, H::get, false, ethnl_rings_get_policy, ETHTOOL_A_RINGS_HEADER},
    {ETHTOOL_MSG_RINGS_SET, H::set, true, ethnl_rings_set_policy, ETHTOOL_A_RINGS_MAX},
    {ETHTOOL_MSG_CHANNELS_GET, H::get, false, ethnl_channels_get_policy, ETHTOOL_A_CHANNELS_HEADER},
    {ETHTOOL_MSG_CHANNELS_SET, H::set, true, ethnl_channels_set_policy, ETHTOOL_A_CHANNELS_MAX},
    {ETHTOOL_MSG_COALESCE_GET, H::get, false, ethnl_coalesce_get_policy, ETHTOOL_A_COALESCE_HEADER},
    {ETHTOOL_MSG_COALESCE_SET, H::set, true, ethnl_coalesce_set_policy, ETHTOOL_A_COALESCE_MAX},
    {ETHTOOL_MSG_PAUSE_GET, H::get, false, ethnl_pause_get_policy, ETHTOOL_A_PAUSE_MAX},
    {ETHTOOL_MSG_PAUSE_SET, H::set, true, ethnl_pause_set_policy, ETHTOOL_A_PAUSE_TX},
    {ETHTOOL_MSG_EEE_GET, H::get, false, ethnl_eee_get_policy, ETHTOOL_A_EEE_HEADER},
    {ETHTOOL_MSG_EEE_SET, H::set, true, ethnl_eee_set_policy, ETHTOOL_A_EEE_MAX},
    {ETHTOOL_MSG_TSINFO_GET, H::get, false, ethnl_tsinfo_get_policy, ETHTOOL_A_TSINFO_HEADER},
    {ETHTOOL_MSG_CABLE_TEST_ACT, H::own, true, ethnl_cable_test_act_policy, ETHTOOL_A_CABLE_TEST_HEADER,
     ethnl_act_cable_test},
    {ETHTOOL_MSG_CABLE_TEST_TDR_ACT, H::own, true, ethnl_cable_test_tdr_act_policy, ETHTOOL_A_CABLE_TEST_TDR_CFG,
     ethnl_act_cable_test_tdr},
    {ETHTOOL_MSG_TUNNEL_INFO_GET, H::own, false, ethnl_tunnel_info_get_policy, ETHTOOL_A_TUNNEL_INFO_HEADER,
     ethnl_tunnel_info_doit, ethnl_tunnel_info_start, ethnl_tunnel_info_dumpit},
    {ETHTOOL_MSG_FEC_GET, H::get, false, ethnl_fec_get_policy, ETHTOOL_A_FEC_HEADER},
    {ETHTOOL_MSG_FEC_SET, H::set, true, ethnl_fec_set_policy, ETHTOOL_A_FEC_AUTO},
    {ETHTOOL_MSG_MODULE_EEPROM_GET, H::get, true, ethnl_module_eeprom_get_policy,
     ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS},
    {ETHTOOL_MSG_STATS_GET, H::get, false, ethnl_stats_get_policy, ETHTOOL_A_STATS_SRC},
    {ETHTOOL_MSG_PHC_VCLOCKS_GET, H::get, false, ethnl_phc_vclocks_get_policy, ETHTOOL_A_PHC_VCLOCKS_HEADER},
    {ETHTOOL_MSG_MODULE_GET, H::get, false, ethnl_module_get_policy, ETHTOOL_A_MODULE_HEADER},
    {ETHTOOL_MSG_MODULE_SET, H::set, true, ethnl_module_set_policy, ETHTOOL_A_MODULE_POWER_MODE_POLICY},
    {ETHTOOL_MSG_PSE_GET, H::get, false, ethnl_pse_get_policy, ETHTOOL_A_PSE_HEADER},
    {ETHTOOL_MSG_PSE_SET, H::set, true, ethnl_pse_set_policy, ETHTOOL_A_PSE_MAX},
    {ETHTOOL_MSG_RSS_GET, H::doit_only, false, ethnl_rss_get_policy, ETHTOOL_A_RSS_CONTEXT},
    {ETHTOOL_MSG_PLCA_GET_CFG, H::get, false, ethnl_plca_get_cfg_policy, ETHTOOL_A_PLCA_HEADER},
    {ETHTOOL_MSG_PLCA_SET_CFG, H::set, true, ethnl_plca_set_cfg_policy, ETHTOOL_A_PLCA_MAX},
    {ETHTOOL_MSG_PLCA_GET_STATUS, H::get, false, ethnl_plca_get_status_policy, ETHTOOL_A_PLCA_HEADER},
    {ETHTOOL_MSG_MM_GET, H::get, false, ethnl_mm_get_policy, ETHTOOL_A_MM_HEADER},
    {ETHTOOL_MSG_MM_SET, H::set, true, ethnl_mm_set_policy, ETHTOOL_A_MM_MAX},
};

template <unsigned... I>
constexpr auto ethnl_make_ops(std::integer_sequence<unsigned, I...>)
{
    // Wraps the array, because a function cannot return a plain one.
    struct table {
        genl_ops ops[sizeof...(I)];
    };
    return table{{ethnl_make_op(ethnl_op_rows[I])...}};
}

// Built entirely at compile time, so the table is ready before any initcall runs and its address
// can be used in the constant family below.
constinit const auto ethtool_genl_ops_table = ethnl_make_ops(std::make_integer_sequence<unsigned, 43>{});

// The position in this array is the group number that ethnl_multicast passes as
// ETHNL_MCGRP_MONITOR.
constinit const genl_multicast_group ethtool_nl_mcgrps[1] = {{ETHTOOL_MCGRP_MONITOR_NAME, 0}};

int ethnl_init()
{
    int ret = genl_register_family(&ethtool_genl_family);
    if (WARN(ret < 0, "ethtool: genetlink family registration failed"))
        return ret;
    // Set after the family is registered, because sending needs its assigned ids, and before the
    // notifier is added, so that no feature change it reports is dropped.
    ethnl_ok = true;
    ret = register_netdevice_notifier(&ethnl_netdev_notifier);
    WARN(ret < 0, "ethtool: net device notifier registration failed");
    return ret;
}
subsys_initcall(ethnl_init);

}  // namespace

// parallel_ops turns off the generic-netlink lock around the handlers, which is why they take RTNL
// themselves. The family-wide maxattr is 0 because each operation brings its own policy. The zero
// id and mcgrp_offset are filled in at registration, so the object cannot be const.
constinit genl_family ethtool_genl_family = {
    .hdrsize = 0,
    .name = ETHTOOL_GENL_NAME,
    .version = ETHTOOL_GENL_VERSION,
    .maxattr = 0,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = 43,
    .n_small_ops = 0,
    .n_split_ops = 0,
    .n_mcgrps = 1,
    .resv_start_op = 35,
    .ops = ethtool_genl_ops_table.ops,
    .mcgrps = ethtool_nl_mcgrps,
    .id = 0,
    .mcgrp_offset = 0,
};

}  // namespace orvek
