// Devlink shared buffers: the shape of each buffer the driver registers,
// and the commands that read and change pools, port-pool thresholds and
// traffic-class bindings and take occupancy figures. All values live in the
// driver; every read and write goes through its hooks.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/slab.h>

#include <initializer_list>

#include "devl_internal.h"

namespace orvek {

namespace {

constexpr u8 DEVLINK_CMD_SB_NEW = 13;
constexpr u8 DEVLINK_CMD_SB_POOL_NEW = 17;
constexpr u8 DEVLINK_CMD_SB_PORT_POOL_NEW = 21;
constexpr u8 DEVLINK_CMD_SB_TC_POOL_BIND_NEW = 25;
constexpr u16 DEVLINK_ATTR_SB_SIZE = 12;
constexpr u16 DEVLINK_ATTR_SB_INGRESS_POOL_COUNT = 13;
constexpr u16 DEVLINK_ATTR_SB_EGRESS_POOL_COUNT = 14;
constexpr u16 DEVLINK_ATTR_SB_INGRESS_TC_COUNT = 15;
constexpr u16 DEVLINK_ATTR_SB_EGRESS_TC_COUNT = 16;
constexpr u16 DEVLINK_ATTR_SB_OCC_CUR = 23;
constexpr u16 DEVLINK_ATTR_SB_OCC_MAX = 24;
constexpr u16 DEVLINK_ATTR_SB_POOL_CELL_SIZE = 105;

struct devlink_sb {
    list_head list;
    unsigned index;
    u32 size;
    u16 ingress_pools_count;
    u16 egress_pools_count;
    u16 ingress_tc_count;
    u16 egress_tc_count;
};

u16 devlink_sb_pool_count(const devlink_sb* sb) { return u16(sb->ingress_pools_count + sb->egress_pools_count); }

devlink_sb* devlink_sb_get_by_index(devlink* dl, unsigned sb_index)
{
    devlink_sb* sb;
    list_for_each_entry(sb, &dl->sb_list, list)
        if (sb->index == sb_index)
            return sb;
    return nullptr;
}

// ---- Request lookups --------------------------------------------------------------

devlink_sb* devlink_sb_get_from_info(devlink* dl, genl_info* info, int* err)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_SB_INDEX];
    if (!a) {
        *err = -EINVAL;
        return nullptr;
    }
    devlink_sb* sb = devlink_sb_get_by_index(dl, nla_get_u32(a));
    *err = sb ? 0 : -ENODEV;
    return sb;
}

int devlink_sb_pool_index_get_from_info(devlink_sb* sb, genl_info* info, u16* p_pool_index)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_SB_POOL_INDEX];
    if (!a)
        return -EINVAL;
    u16 val = nla_get_u16(a);
    if (val >= devlink_sb_pool_count(sb))
        return -EINVAL;
    *p_pool_index = val;
    return 0;
}

int devlink_sb_pool_type_get_from_info(genl_info* info, devlink_sb_pool_type* p_pool_type)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_SB_POOL_TYPE];
    if (!a)
        return -EINVAL;
    u8 val = nla_get_u8(a);
    if (val != DEVLINK_SB_POOL_TYPE_INGRESS && val != DEVLINK_SB_POOL_TYPE_EGRESS)
        return -EINVAL;
    *p_pool_type = devlink_sb_pool_type(val);
    return 0;
}

int devlink_sb_th_type_get_from_info(genl_info* info, devlink_sb_threshold_type* p_th_type)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE];
    if (!a)
        return -EINVAL;
    u8 val = nla_get_u8(a);
    if (val > DEVLINK_SB_THRESHOLD_TYPE_DYNAMIC)
        return -EINVAL;
    *p_th_type = devlink_sb_threshold_type(val);
    return 0;
}

int devlink_sb_tc_index_get_from_info(devlink_sb* sb, genl_info* info, devlink_sb_pool_type pool_type,
                                      u16* p_tc_index)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_SB_TC_INDEX];
    if (!a)
        return -EINVAL;
    u16 val = nla_get_u16(a);
    u16 limit = pool_type == DEVLINK_SB_POOL_TYPE_INGRESS ? sb->ingress_tc_count : sb->egress_tc_count;
    if (val >= limit)
        return -EINVAL;
    *p_tc_index = val;
    return 0;
}

// ---- Records ----------------------------------------------------------------------

// Starts an object message: the header and the handle. Null when it does
// not fit (nothing is left behind).
void* devlink_obj_start(sk_buff* msg, devlink* dl, u8 cmd, u32 portid, u32 seq, int flags)
{
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return nullptr;
    if (devlink_nl_put_handle(msg, dl)) {
        genlmsg_cancel(msg, hdr);
        return nullptr;
    }
    return hdr;
}

int devlink_nl_sb_fill(sk_buff* msg, devlink* dl, devlink_sb* sb, u8 cmd, u32 portid, u32 seq, int flags)
{
    void* hdr = devlink_obj_start(msg, dl, cmd, portid, seq, flags);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) || nla_put_u32(msg, DEVLINK_ATTR_SB_SIZE, sb->size) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_INGRESS_POOL_COUNT, sb->ingress_pools_count) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_EGRESS_POOL_COUNT, sb->egress_pools_count) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_INGRESS_TC_COUNT, sb->ingress_tc_count) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_EGRESS_TC_COUNT, sb->egress_tc_count)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

int devlink_nl_sb_pool_fill(sk_buff* msg, devlink* dl, devlink_sb* sb, u16 pool_index, u8 cmd, u32 portid, u32 seq,
                            int flags)
{
    devlink_sb_pool_info pool_info = {};
    int err = dl->ops->sb_pool_get(dl, sb->index, pool_index, &pool_info);
    if (err)
        return err;
    void* hdr = devlink_obj_start(msg, dl, cmd, portid, seq, flags);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool_index) ||
        nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_TYPE, u8(pool_info.pool_type)) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_POOL_SIZE, pool_info.size) ||
        nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, u8(pool_info.threshold_type)) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_POOL_CELL_SIZE, pool_info.cell_size)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// The occupancy pair of a record: -EOPNOTSUPP from the hook leaves it out.
int devlink_occ_put(sk_buff* msg, int err, u32 cur, u32 max)
{
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    if (nla_put_u32(msg, DEVLINK_ATTR_SB_OCC_CUR, cur) || nla_put_u32(msg, DEVLINK_ATTR_SB_OCC_MAX, max))
        return -EMSGSIZE;
    return 0;
}

int devlink_nl_sb_port_pool_fill(sk_buff* msg, devlink* dl, devlink_port* port, devlink_sb* sb, u16 pool_index,
                                 u8 cmd, u32 portid, u32 seq, int flags)
{
    const devlink_ops* ops = dl->ops;
    u32 threshold;
    int err = ops->sb_port_pool_get(port, sb->index, pool_index, &threshold);
    if (err)
        return err;
    void* hdr = devlink_obj_start(msg, dl, cmd, portid, seq, flags);
    if (!hdr)
        return -EMSGSIZE;
    err = -EMSGSIZE;
    if (nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index) || nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool_index) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_THRESHOLD, threshold))
        goto cancel;
    if (ops->sb_occ_port_pool_get) {
        u32 cur = 0, max = 0;
        int occ = ops->sb_occ_port_pool_get(port, sb->index, pool_index, &cur, &max);
        err = devlink_occ_put(msg, occ, cur, max);
        if (err)
            goto cancel;
    }
    genlmsg_end(msg, hdr);
    return 0;
cancel:
    genlmsg_cancel(msg, hdr);
    return err;
}

int devlink_nl_sb_tc_pool_bind_fill(sk_buff* msg, devlink* dl, devlink_port* port, devlink_sb* sb, u16 tc_index,
                                    devlink_sb_pool_type pool_type, u8 cmd, u32 portid, u32 seq, int flags)
{
    const devlink_ops* ops = dl->ops;
    u16 pool_index;
    u32 threshold;
    int err = ops->sb_tc_pool_bind_get(port, sb->index, tc_index, pool_type, &pool_index, &threshold);
    if (err)
        return err;
    void* hdr = devlink_obj_start(msg, dl, cmd, portid, seq, flags);
    if (!hdr)
        return -EMSGSIZE;
    err = -EMSGSIZE;
    if (nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index) || nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_TC_INDEX, tc_index) ||
        nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_TYPE, u8(pool_type)) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool_index) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_THRESHOLD, threshold))
        goto cancel;
    if (ops->sb_occ_tc_port_bind_get) {
        u32 cur = 0, max = 0;
        int occ = ops->sb_occ_tc_port_bind_get(port, sb->index, tc_index, pool_type, &cur, &max);
        err = devlink_occ_put(msg, occ, cur, max);
        if (err)
            goto cancel;
    }
    genlmsg_end(msg, hdr);
    return 0;
cancel:
    genlmsg_cancel(msg, hdr);
    return err;
}

int devlink_reply(sk_buff* msg, genl_info* info, int err)
{
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

// ---- Dumps: positions counted over the instance's objects ---------------------

int devlink_nl_sb_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    u32 idx = 0;
    devlink_sb* sb;
    list_for_each_entry(sb, &dl->sb_list, list) {
        if (idx < state->idx) {
            idx++;
            continue;
        }
        int err = devlink_nl_sb_fill(msg, dl, sb, DEVLINK_CMD_SB_NEW, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                     flags);
        if (err) {
            state->idx = idx;
            return err;
        }
        idx++;
    }
    return 0;
}

// Positions of a buffer's records are fixed (its span), whether or not the
// driver answers for all of them: a buffer the driver stops early still
// takes its whole span, so that a resumed dump skips exactly what an earlier
// pass wrote.
unsigned long devlink_port_count(devlink* dl)
{
    unsigned long n = 0, index;
    void* entry;
    xa_for_each(&dl->ports, index, entry)
        n++;
    return n;
}

int devlink_nl_sb_pool_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    if (!dl->ops->sb_pool_get)
        return 0;
    u32 base = 0;
    devlink_sb* sb;
    list_for_each_entry(sb, &dl->sb_list, list) {
        for (u16 pool_index = 0; pool_index < devlink_sb_pool_count(sb); pool_index++) {
            u32 pos = base + pool_index;
            if (pos < state->idx)
                continue;
            int err = devlink_nl_sb_pool_fill(msg, dl, sb, pool_index, DEVLINK_CMD_SB_POOL_NEW,
                                              NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
            if (err == -EOPNOTSUPP)
                break;
            if (err) {
                state->idx = pos;
                return err;
            }
        }
        base += devlink_sb_pool_count(sb);
    }
    return 0;
}

int devlink_nl_sb_port_pool_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    if (!dl->ops->sb_port_pool_get)
        return 0;
    u32 nports = u32(devlink_port_count(dl));
    u32 base = 0;
    devlink_sb* sb;
    list_for_each_entry(sb, &dl->sb_list, list) {
        u32 count = devlink_sb_pool_count(sb);
        u32 ordinal = 0;
        unsigned long port_index;
        void* entry;
        xa_for_each(&dl->ports, port_index, entry) {
            auto* port = static_cast<devlink_port*>(entry);
            bool next_sb = false;
            for (u16 pool_index = 0; pool_index < count; pool_index++) {
                u32 pos = base + ordinal * count + pool_index;
                if (pos < state->idx)
                    continue;
                int err = devlink_nl_sb_port_pool_fill(msg, dl, port, sb, pool_index, DEVLINK_CMD_SB_PORT_POOL_NEW,
                                                       NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
                if (err == -EOPNOTSUPP) {
                    next_sb = true;
                    break;
                }
                if (err) {
                    state->idx = pos;
                    return err;
                }
            }
            if (next_sb)
                break;
            ordinal++;
        }
        base += nports * count;
    }
    return 0;
}

int devlink_nl_sb_tc_pool_bind_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    if (!dl->ops->sb_tc_pool_bind_get)
        return 0;
    u32 nports = u32(devlink_port_count(dl));
    u32 base = 0;
    devlink_sb* sb;
    list_for_each_entry(sb, &dl->sb_list, list) {
        u32 per_port = u32(sb->ingress_tc_count) + sb->egress_tc_count;
        u32 ordinal = 0;
        unsigned long port_index;
        void* entry;
        bool next_sb = false;
        xa_for_each(&dl->ports, port_index, entry) {
            auto* port = static_cast<devlink_port*>(entry);
            for (devlink_sb_pool_type type : {DEVLINK_SB_POOL_TYPE_INGRESS, DEVLINK_SB_POOL_TYPE_EGRESS}) {
                u16 count = type == DEVLINK_SB_POOL_TYPE_INGRESS ? sb->ingress_tc_count : sb->egress_tc_count;
                u32 first = type == DEVLINK_SB_POOL_TYPE_INGRESS ? 0 : sb->ingress_tc_count;
                for (u16 tc_index = 0; tc_index < count; tc_index++) {
                    u32 pos = base + ordinal * per_port + first + tc_index;
                    if (pos < state->idx)
                        continue;
                    int err = devlink_nl_sb_tc_pool_bind_fill(msg, dl, port, sb, tc_index, type,
                                                              DEVLINK_CMD_SB_TC_POOL_BIND_NEW,
                                                              NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
                    if (err == -EOPNOTSUPP) {
                        next_sb = true;
                        break;
                    }
                    if (err) {
                        state->idx = pos;
                        return err;
                    }
                }
                if (next_sb)
                    break;
            }
            if (next_sb)
                break;
            ordinal++;
        }
        base += nports * per_port;
    }
    return 0;
}

}  // namespace

// ---- Registration -----------------------------------------------------------------

int devl_sb_register(devlink* dl, unsigned sb_index, u32 size, u16 ingress_pools_count, u16 egress_pools_count,
                     u16 ingress_tc_count, u16 egress_tc_count)
{
    if (devlink_sb_get_by_index(dl, sb_index))
        return -EEXIST;
    auto* sb = static_cast<devlink_sb*>(kzalloc(sizeof(devlink_sb), GFP_KERNEL));
    if (!sb)
        return -ENOMEM;
    sb->index = sb_index;
    sb->size = size;
    sb->ingress_pools_count = ingress_pools_count;
    sb->egress_pools_count = egress_pools_count;
    sb->ingress_tc_count = ingress_tc_count;
    sb->egress_tc_count = egress_tc_count;
    list_add_tail(&sb->list, &dl->sb_list);
    return 0;
}
EXPORT_SYMBOL(devl_sb_register);

int devlink_sb_register(devlink* dl, unsigned sb_index, u32 size, u16 ingress_pools_count, u16 egress_pools_count,
                        u16 ingress_tc_count, u16 egress_tc_count)
{
    devl_lock(dl);
    int err = devl_sb_register(dl, sb_index, size, ingress_pools_count, egress_pools_count, ingress_tc_count,
                               egress_tc_count);
    devl_unlock(dl);
    return err;
}
EXPORT_SYMBOL(devlink_sb_register);

void devl_sb_unregister(devlink* dl, unsigned sb_index)
{
    devlink_sb* sb = devlink_sb_get_by_index(dl, sb_index);
    if (WARN_ON(!sb))
        return;
    list_del(&sb->list);
    kfree(sb);
}
EXPORT_SYMBOL(devl_sb_unregister);

void devlink_sb_unregister(devlink* dl, unsigned sb_index)
{
    devl_lock(dl);
    devl_sb_unregister(dl, sb_index);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_sb_unregister);

// ---- Commands ---------------------------------------------------------------------

int devlink_nl_sb_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    return devlink_reply(msg, info,
                         devlink_nl_sb_fill(msg, dl, sb, DEVLINK_CMD_SB_NEW, info->snd_portid, info->snd_seq, 0));
}

int devlink_nl_sb_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_sb_get_dump_one);
}

int devlink_nl_sb_pool_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    u16 pool_index;
    err = devlink_sb_pool_index_get_from_info(sb, info, &pool_index);
    if (err)
        return err;
    if (!dl->ops->sb_pool_get)
        return -EOPNOTSUPP;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    return devlink_reply(msg, info,
                         devlink_nl_sb_pool_fill(msg, dl, sb, pool_index, DEVLINK_CMD_SB_POOL_NEW, info->snd_portid,
                                                 info->snd_seq, 0));
}

int devlink_nl_sb_pool_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_sb_pool_get_dump_one);
}

int devlink_nl_cmd_sb_pool_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    u16 pool_index;
    err = devlink_sb_pool_index_get_from_info(sb, info, &pool_index);
    if (err)
        return err;
    devlink_sb_threshold_type threshold_type;
    err = devlink_sb_th_type_get_from_info(info, &threshold_type);
    if (err)
        return err;
    if (!info->attrs[DEVLINK_ATTR_SB_POOL_SIZE]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_SB_POOL_SIZE);
        return -EINVAL;
    }
    if (!dl->ops->sb_pool_set)
        return -EOPNOTSUPP;
    return dl->ops->sb_pool_set(dl, sb->index, pool_index, nla_get_u32(info->attrs[DEVLINK_ATTR_SB_POOL_SIZE]),
                                threshold_type, info->extack);
}

int devlink_nl_sb_port_pool_get_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    devlink* dl = port->dl;
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    u16 pool_index;
    err = devlink_sb_pool_index_get_from_info(sb, info, &pool_index);
    if (err)
        return err;
    if (!dl->ops->sb_port_pool_get)
        return -EOPNOTSUPP;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    return devlink_reply(msg, info,
                         devlink_nl_sb_port_pool_fill(msg, dl, port, sb, pool_index, DEVLINK_CMD_SB_PORT_POOL_NEW,
                                                      info->snd_portid, info->snd_seq, 0));
}

int devlink_nl_sb_port_pool_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_sb_port_pool_get_dump_one);
}

int devlink_nl_cmd_sb_port_pool_set_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    devlink* dl = devlink_of(info);
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    u16 pool_index;
    err = devlink_sb_pool_index_get_from_info(sb, info, &pool_index);
    if (err)
        return err;
    if (!info->attrs[DEVLINK_ATTR_SB_THRESHOLD]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_SB_THRESHOLD);
        return -EINVAL;
    }
    if (!dl->ops->sb_port_pool_set)
        return -EOPNOTSUPP;
    return dl->ops->sb_port_pool_set(port, sb->index, pool_index,
                                     nla_get_u32(info->attrs[DEVLINK_ATTR_SB_THRESHOLD]), info->extack);
}

int devlink_nl_sb_tc_pool_bind_get_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    devlink* dl = port->dl;
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    devlink_sb_pool_type pool_type;
    err = devlink_sb_pool_type_get_from_info(info, &pool_type);
    if (err)
        return err;
    u16 tc_index;
    err = devlink_sb_tc_index_get_from_info(sb, info, pool_type, &tc_index);
    if (err)
        return err;
    if (!dl->ops->sb_tc_pool_bind_get)
        return -EOPNOTSUPP;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    return devlink_reply(msg, info,
                         devlink_nl_sb_tc_pool_bind_fill(msg, dl, port, sb, tc_index, pool_type,
                                                         DEVLINK_CMD_SB_TC_POOL_BIND_NEW, info->snd_portid,
                                                         info->snd_seq, 0));
}

int devlink_nl_sb_tc_pool_bind_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_sb_tc_pool_bind_get_dump_one);
}

int devlink_nl_cmd_sb_tc_pool_bind_set_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    devlink* dl = devlink_of(info);
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    devlink_sb_pool_type pool_type;
    err = devlink_sb_pool_type_get_from_info(info, &pool_type);
    if (err)
        return err;
    u16 tc_index;
    err = devlink_sb_tc_index_get_from_info(sb, info, pool_type, &tc_index);
    if (err)
        return err;
    u16 pool_index;
    err = devlink_sb_pool_index_get_from_info(sb, info, &pool_index);
    if (err)
        return err;
    if (!info->attrs[DEVLINK_ATTR_SB_THRESHOLD]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_SB_THRESHOLD);
        return -EINVAL;
    }
    if (!dl->ops->sb_tc_pool_bind_set)
        return -EOPNOTSUPP;
    return dl->ops->sb_tc_pool_bind_set(port, sb->index, tc_index, pool_type, pool_index,
                                        nla_get_u32(info->attrs[DEVLINK_ATTR_SB_THRESHOLD]), info->extack);
}

int devlink_nl_cmd_sb_occ_snapshot_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    if (!dl->ops->sb_occ_snapshot)
        return -EOPNOTSUPP;
    return dl->ops->sb_occ_snapshot(dl, sb->index);
}

int devlink_nl_cmd_sb_occ_max_clear_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    int err;
    devlink_sb* sb = devlink_sb_get_from_info(dl, info, &err);
    if (!sb)
        return err;
    if (!dl->ops->sb_occ_max_clear)
        return -EOPNOTSUPP;
    return dl->ops->sb_occ_max_clear(dl, sb->index);
}

}  // namespace orvek
