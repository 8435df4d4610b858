// Devlink parameters: the driver's named configuration values with their
// types and configuration modes. Runtime and permanent values live in the
// driver (its get and set hooks); driverinit values are held here, staged
// by user space and brought into force by a reload. Every change is
// announced on the "config" group. Everything runs under the instance lock.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

namespace {

constexpr u16 DEVLINK_ATTR_PARAM = 80;
constexpr u16 DEVLINK_ATTR_PARAM_GENERIC = 82;
constexpr u16 DEVLINK_ATTR_PARAM_VALUES_LIST = 84;
constexpr u16 DEVLINK_ATTR_PARAM_VALUE = 85;
constexpr u16 DEVLINK_ATTR_PARAM_VALUE_DATA = 86;

// The netlink type code of each parameter type.
constexpr u8 NLA_CODE_U8 = 1, NLA_CODE_U16 = 2, NLA_CODE_U32 = 3, NLA_CODE_STRING = 5, NLA_CODE_FLAG = 6;

struct devlink_param_item {
    const devlink_param* param;
    devlink_param_value driverinit_value;
    bool driverinit_value_valid;
    devlink_param_value driverinit_value_new;
    bool driverinit_value_new_valid;
};

struct generic_param {
    const char* name;
    devlink_param_type type;
};
constexpr generic_param devlink_param_generic[DEVLINK_PARAM_GENERIC_ID_MAX + 1] = {
    {"internal_error_reset", DEVLINK_PARAM_TYPE_BOOL},
    {"max_macs", DEVLINK_PARAM_TYPE_U32},
    {"enable_sriov", DEVLINK_PARAM_TYPE_BOOL},
    {"region_snapshot_enable", DEVLINK_PARAM_TYPE_BOOL},
    {"ignore_ari", DEVLINK_PARAM_TYPE_BOOL},
    {"msix_vec_per_pf_max", DEVLINK_PARAM_TYPE_U32},
    {"msix_vec_per_pf_min", DEVLINK_PARAM_TYPE_U32},
    {"fw_load_policy", DEVLINK_PARAM_TYPE_U8},
    {"reset_dev_on_drv_probe", DEVLINK_PARAM_TYPE_U8},
    {"enable_roce", DEVLINK_PARAM_TYPE_BOOL},
    {"enable_remote_dev_reset", DEVLINK_PARAM_TYPE_BOOL},
    {"enable_eth", DEVLINK_PARAM_TYPE_BOOL},
    {"enable_rdma", DEVLINK_PARAM_TYPE_BOOL},
    {"enable_vnet", DEVLINK_PARAM_TYPE_BOOL},
    {"enable_iwarp", DEVLINK_PARAM_TYPE_BOOL},
    {"io_eq_size", DEVLINK_PARAM_TYPE_U32},
    {"event_eq_size", DEVLINK_PARAM_TYPE_U32},
};

bool devlink_param_cmode_is_supported(const devlink_param* param, unsigned cmode)
{
    return param->supported_cmodes & (1ul << cmode);
}

devlink_param_item* devlink_param_find_by_id(devlink* dl, u32 id)
{
    return static_cast<devlink_param_item*>(xa_load(&dl->params, id));
}

devlink_param_item* devlink_param_find_by_name(devlink* dl, const char* name)
{
    unsigned long id;
    void* entry;
    xa_for_each(&dl->params, id, entry) {
        auto* item = static_cast<devlink_param_item*>(entry);
        if (!strcmp(item->param->name, name))
            return item;
    }
    return nullptr;
}

// The registration checks: each inconsistency warns; none stops it.
void devlink_param_verify(devlink* dl, const devlink_param* param)
{
    if (WARN_ON(!param || !param->name || !param->supported_cmodes))
        return;
    if (param->generic) {
        if (WARN_ON(param->id > DEVLINK_PARAM_GENERIC_ID_MAX))
            return;
        WARN_ON(strcmp(param->name, devlink_param_generic[param->id].name));
        WARN_ON(param->type != devlink_param_generic[param->id].type);
    } else {
        WARN_ON(param->id <= DEVLINK_PARAM_GENERIC_ID_MAX);
        for (const generic_param& g : devlink_param_generic)
            WARN_ON(!strcmp(param->name, g.name));
    }
    WARN_ON(devlink_param_find_by_name(dl, param->name));
    if (param->supported_cmodes == (1ul << DEVLINK_PARAM_CMODE_DRIVERINIT))
        WARN_ON(param->get || param->set);
    else
        WARN_ON(!param->get || !param->set);
}

int devlink_nl_param_value_put(sk_buff* msg, devlink_param_type type, unsigned cmode, const devlink_param_value& val)
{
    nlattr* value_attr = nla_nest_start_noflag(msg, DEVLINK_ATTR_PARAM_VALUE);
    if (!value_attr)
        return -EMSGSIZE;
    int err = nla_put_u8(msg, DEVLINK_ATTR_PARAM_VALUE_CMODE, u8(cmode));
    if (!err) {
        switch (type) {
        case DEVLINK_PARAM_TYPE_U8:
            err = nla_put_u8(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu8);
            break;
        case DEVLINK_PARAM_TYPE_U16:
            err = nla_put_u16(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu16);
            break;
        case DEVLINK_PARAM_TYPE_U32:
            err = nla_put_u32(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu32);
            break;
        case DEVLINK_PARAM_TYPE_STRING:
            err = nla_put_string(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vstr);
            break;
        case DEVLINK_PARAM_TYPE_BOOL:
            if (val.vbool)
                err = nla_put_flag(msg, DEVLINK_ATTR_PARAM_VALUE_DATA);
            break;
        }
    }
    if (err) {
        nla_nest_cancel(msg, value_attr);
        return -EMSGSIZE;
    }
    nla_nest_end(msg, value_attr);
    return 0;
}

int devlink_param_type_code(devlink_param_type type)
{
    switch (type) {
    case DEVLINK_PARAM_TYPE_U8:
        return NLA_CODE_U8;
    case DEVLINK_PARAM_TYPE_U16:
        return NLA_CODE_U16;
    case DEVLINK_PARAM_TYPE_U32:
        return NLA_CODE_U32;
    case DEVLINK_PARAM_TYPE_STRING:
        return NLA_CODE_STRING;
    case DEVLINK_PARAM_TYPE_BOOL:
        return NLA_CODE_FLAG;
    }
    return -EINVAL;
}

int devlink_nl_param_fill(sk_buff* msg, devlink* dl, devlink_param_item* item, u8 cmd, u32 portid, u32 seq,
                          int flags)
{
    const devlink_param* param = item->param;
    devlink_param_value values[DEVLINK_PARAM_CMODE_MAX + 1];
    bool value_set[DEVLINK_PARAM_CMODE_MAX + 1] = {};
    for (unsigned mode = 0; mode <= DEVLINK_PARAM_CMODE_MAX; mode++) {
        if (!devlink_param_cmode_is_supported(param, mode))
            continue;
        if (mode == DEVLINK_PARAM_CMODE_DRIVERINIT) {
            if (item->driverinit_value_new_valid)
                values[mode] = item->driverinit_value_new;
            else if (item->driverinit_value_valid)
                values[mode] = item->driverinit_value;
            else
                return -EOPNOTSUPP;
        } else {
            if (!param->get)
                return -EOPNOTSUPP;
            devlink_param_gset_ctx ctx{};
            ctx.cmode = devlink_param_cmode(mode);
            int err = param->get(dl, param->id, &ctx);
            if (err)
                return err;
            values[mode] = ctx.val;
        }
        value_set[mode] = true;
    }
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    int code = devlink_param_type_code(param->type);
    if (devlink_nl_put_handle(msg, dl))
        goto genlmsg_cancel;
    {
        nlattr* param_attr = nla_nest_start_noflag(msg, DEVLINK_ATTR_PARAM);
        if (!param_attr)
            goto genlmsg_cancel;
        if (nla_put_string(msg, DEVLINK_ATTR_PARAM_NAME, param->name) ||
            (param->generic && nla_put_flag(msg, DEVLINK_ATTR_PARAM_GENERIC)) || code < 0 ||
            nla_put_u8(msg, DEVLINK_ATTR_PARAM_TYPE, u8(code)))
            goto genlmsg_cancel;
        nlattr* values_list = nla_nest_start_noflag(msg, DEVLINK_ATTR_PARAM_VALUES_LIST);
        if (!values_list)
            goto genlmsg_cancel;
        for (unsigned mode = 0; mode <= DEVLINK_PARAM_CMODE_MAX; mode++)
            if (value_set[mode] && devlink_nl_param_value_put(msg, param->type, mode, values[mode]))
                goto genlmsg_cancel;
        nla_nest_end(msg, values_list);
        nla_nest_end(msg, param_attr);
    }
    genlmsg_end(msg, hdr);
    return 0;
genlmsg_cancel:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

void devlink_param_notify(devlink* dl, devlink_param_item* item, u8 cmd)
{
    WARN_ON(cmd != DEVLINK_CMD_PARAM_NEW && cmd != DEVLINK_CMD_PARAM_DEL);
    devlink_nl_notify(dl, [&](sk_buff* msg) { return devlink_nl_param_fill(msg, dl, item, cmd, 0, 0, 0); });
}

int devlink_nl_param_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    unsigned long id = state->idx;
    void* entry;
    xa_for_each_start(&dl->params, id, entry, state->idx) {
        int err = devlink_nl_param_fill(msg, dl, static_cast<devlink_param_item*>(entry), DEVLINK_CMD_PARAM_GET,
                                        NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
        if (err == -EOPNOTSUPP)
            continue;
        if (err) {
            state->idx = u32(id);
            return err;
        }
    }
    return 0;
}

devlink_param_item* devlink_param_get_from_info(devlink* dl, genl_info* info)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_PARAM_NAME];
    if (!a)
        return nullptr;
    return devlink_param_find_by_name(dl, static_cast<const char*>(nla_data(a)));
}

// The value of a set request by the parameter's type.
int devlink_param_value_get_from_info(const devlink_param* param, genl_info* info, devlink_param_value* value)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_PARAM_VALUE_DATA];
    if (param->type != DEVLINK_PARAM_TYPE_BOOL && !a)
        return -EINVAL;
    switch (param->type) {
    case DEVLINK_PARAM_TYPE_U8:
        if (nla_len(a) != 1)
            return -EINVAL;
        value->vu8 = nla_get_u8(a);
        break;
    case DEVLINK_PARAM_TYPE_U16:
        if (nla_len(a) != 2)
            return -EINVAL;
        value->vu16 = nla_get_u16(a);
        break;
    case DEVLINK_PARAM_TYPE_U32:
        if (nla_len(a) != 4)
            return -EINVAL;
        value->vu32 = nla_get_u32(a);
        break;
    case DEVLINK_PARAM_TYPE_STRING: {
        auto* text = static_cast<const char*>(nla_data(a));
        size_t len = strnlen(text, size_t(nla_len(a)));
        if (len == size_t(nla_len(a)) || len >= DEVLINK_PARAM_MAX_STRING_VALUE)
            return -EINVAL;
        memcpy(value->vstr, text, len);
        value->vstr[len] = '\0';
        break;
    }
    case DEVLINK_PARAM_TYPE_BOOL:
        if (a && nla_len(a))
            return -EINVAL;
        value->vbool = a != nullptr;
        break;
    }
    return 0;
}

}  // namespace

int devlink_nl_param_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!info->attrs[DEVLINK_ATTR_PARAM_NAME]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_PARAM_NAME);
        return -EINVAL;
    }
    devlink_param_item* item = devlink_param_get_from_info(dl, info);
    if (!item)
        return -EINVAL;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_nl_param_fill(msg, dl, item, DEVLINK_CMD_PARAM_GET, info->snd_portid, info->snd_seq, 0);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_nl_param_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_param_get_dump_one);
}

int devlink_nl_cmd_param_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!info->attrs[DEVLINK_ATTR_PARAM_NAME]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_PARAM_NAME);
        return -EINVAL;
    }
    devlink_param_item* item = devlink_param_get_from_info(dl, info);
    if (!item)
        return -EINVAL;
    const devlink_param* param = item->param;
    if (!info->attrs[DEVLINK_ATTR_PARAM_TYPE]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_PARAM_TYPE);
        return -EINVAL;
    }
    int code = nla_get_u8(info->attrs[DEVLINK_ATTR_PARAM_TYPE]);
    if (code != devlink_param_type_code(param->type))
        return -EINVAL;
    devlink_param_value value{};
    int err = devlink_param_value_get_from_info(param, info, &value);
    if (err)
        return err;
    if (param->validate) {
        err = param->validate(dl, param->id, value, info->extack);
        if (err)
            return err;
    }
    if (!info->attrs[DEVLINK_ATTR_PARAM_VALUE_CMODE]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_PARAM_VALUE_CMODE);
        return -EINVAL;
    }
    unsigned cmode = nla_get_u8(info->attrs[DEVLINK_ATTR_PARAM_VALUE_CMODE]);
    if (cmode > DEVLINK_PARAM_CMODE_MAX || !devlink_param_cmode_is_supported(param, cmode))
        return -EOPNOTSUPP;
    if (cmode == DEVLINK_PARAM_CMODE_DRIVERINIT) {
        item->driverinit_value_new = value;
        item->driverinit_value_new_valid = true;
    } else {
        if (!param->set)
            return -EOPNOTSUPP;
        devlink_param_gset_ctx ctx{};
        ctx.val = value;
        ctx.cmode = devlink_param_cmode(cmode);
        err = param->set(dl, param->id, &ctx);
        if (err)
            return err;
    }
    devlink_param_notify(dl, item, DEVLINK_CMD_PARAM_NEW);
    return 0;
}

int devlink_nl_cmd_port_param_get_doit(sk_buff*, genl_info* info)
{
    nl_set_err_msg(info->extack, "Port params are not supported");
    return -EINVAL;
}

int devlink_nl_cmd_port_param_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    nl_set_err_msg(cb->extack, "Port params are not supported");
    return int(msg->len);
}

int devlink_nl_cmd_port_param_set_doit(sk_buff*, genl_info* info)
{
    nl_set_err_msg(info->extack, "Port params are not supported");
    return -EINVAL;
}

void devlink_params_notify_register(devlink* dl)
{
    unsigned long id;
    void* entry;
    xa_for_each(&dl->params, id, entry)
        devlink_param_notify(dl, static_cast<devlink_param_item*>(entry), DEVLINK_CMD_PARAM_NEW);
}

void devlink_params_notify_unregister(devlink* dl)
{
    unsigned long id;
    void* entry;
    xa_for_each(&dl->params, id, entry)
        devlink_param_notify(dl, static_cast<devlink_param_item*>(entry), DEVLINK_CMD_PARAM_DEL);
}

namespace {

void devlink_param_unregister(devlink* dl, const devlink_param* param)
{
    devlink_param_item* item = devlink_param_find_by_id(dl, param->id);
    if (WARN_ON(!item))
        return;
    devlink_param_notify(dl, item, DEVLINK_CMD_PARAM_DEL);
    xa_erase(&dl->params, param->id);
    kfree(item);
}

int devlink_param_register(devlink* dl, const devlink_param* param)
{
    devlink_param_verify(dl, param);
    if (!param)
        return -EINVAL;
    auto* item = static_cast<devlink_param_item*>(kzalloc(sizeof(devlink_param_item), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->param = param;
    int err = xa_insert(&dl->params, param->id, item, GFP_KERNEL);
    if (err) {
        kfree(item);
        return err;
    }
    devlink_param_notify(dl, item, DEVLINK_CMD_PARAM_NEW);
    return 0;
}

}  // namespace

int devl_params_register(devlink* dl, const devlink_param* params, size_t params_count)
{
    for (size_t i = 0; i < params_count; i++) {
        int err = devlink_param_register(dl, &params[i]);
        if (err) {
            while (i--)
                devlink_param_unregister(dl, &params[i]);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(devl_params_register);

int devlink_params_register(devlink* dl, const devlink_param* params, size_t params_count)
{
    devl_lock(dl);
    int err = devl_params_register(dl, params, params_count);
    devl_unlock(dl);
    return err;
}
EXPORT_SYMBOL(devlink_params_register);

void devl_params_unregister(devlink* dl, const devlink_param* params, size_t params_count)
{
    for (size_t i = 0; i < params_count; i++)
        devlink_param_unregister(dl, &params[i]);
}
EXPORT_SYMBOL(devl_params_unregister);

void devlink_params_unregister(devlink* dl, const devlink_param* params, size_t params_count)
{
    devl_lock(dl);
    devl_params_unregister(dl, params, params_count);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_params_unregister);

int devl_param_driverinit_value_get(devlink* dl, u32 param_id, devlink_param_value* val)
{
    if (WARN_ON(!dl->ops->reload_down || !dl->ops->reload_up))
        return -EOPNOTSUPP;
    devlink_param_item* item = devlink_param_find_by_id(dl, param_id);
    if (!item)
        return -EINVAL;
    if (!item->driverinit_value_valid)
        return -EOPNOTSUPP;
    if (WARN_ON(!devlink_param_cmode_is_supported(item->param, DEVLINK_PARAM_CMODE_DRIVERINIT)))
        return -EOPNOTSUPP;
    *val = item->driverinit_value;
    return 0;
}
EXPORT_SYMBOL(devl_param_driverinit_value_get);

void devl_param_driverinit_value_set(devlink* dl, u32 param_id, devlink_param_value init_val)
{
    devlink_param_item* item = devlink_param_find_by_id(dl, param_id);
    if (WARN_ON(!item))
        return;
    if (WARN_ON(!devlink_param_cmode_is_supported(item->param, DEVLINK_PARAM_CMODE_DRIVERINIT)))
        return;
    item->driverinit_value = init_val;
    item->driverinit_value_valid = true;
    devlink_param_notify(dl, item, DEVLINK_CMD_PARAM_NEW);
}
EXPORT_SYMBOL(devl_param_driverinit_value_set);

void devl_param_value_changed(devlink* dl, u32 param_id)
{
    devlink_param_item* item = devlink_param_find_by_id(dl, param_id);
    if (WARN_ON(!item))
        return;
    devlink_param_notify(dl, item, DEVLINK_CMD_PARAM_NEW);
}
EXPORT_SYMBOL(devl_param_value_changed);

void devlink_params_driverinit_load_new(devlink* dl)
{
    unsigned long id;
    void* entry;
    xa_for_each(&dl->params, id, entry) {
        auto* item = static_cast<devlink_param_item*>(entry);
        if (!devlink_param_cmode_is_supported(item->param, DEVLINK_PARAM_CMODE_DRIVERINIT) ||
            !item->driverinit_value_new_valid)
            continue;
        item->driverinit_value = item->driverinit_value_new;
        item->driverinit_value_valid = true;
        item->driverinit_value_new_valid = false;
    }
}
EXPORT_SYMBOL(devlink_params_driverinit_load_new);

}  // namespace orvek
