// Devlink line cards: the slots of a modular switch with the card types
// each accepts. User space provisions a slot with a type (or unprovisions
// it); the driver reports the progress back. Every state change is
// announced on the "config" group.
//
// Locking: commands run under the instance lock; each card's state lock is
// taken inside it and released before the driver's provision and
// unprovision hooks run, so the driver's state calls may come from its own
// context while a command is in progress.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

namespace {

constexpr u16 DEVLINK_ATTR_LINECARD_STATE = 172;
constexpr u16 DEVLINK_ATTR_LINECARD_SUPPORTED_TYPES = 174;
constexpr u16 DEVLINK_ATTR_NESTED_DEVLINK = 175;

inline devlink_linecard* linecard_of(list_head* p) { return list_entry(p, devlink_linecard, list); }

devlink_linecard* devlink_linecard_get_by_index(devlink* dl, unsigned index)
{
    for (list_head* p = dl->linecard_list.next; p != &dl->linecard_list; p = p->next)
        if (linecard_of(p)->index == index)
            return linecard_of(p);
    return nullptr;
}

devlink_linecard* devlink_linecard_get_from_info(devlink* dl, genl_info* info)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_LINECARD_INDEX];
    if (!a)
        return static_cast<devlink_linecard*>(ERR_PTR(-EINVAL));
    devlink_linecard* linecard = devlink_linecard_get_by_index(dl, nla_get_u32(a));
    if (!linecard)
        return static_cast<devlink_linecard*>(ERR_PTR(-ENODEV));
    return linecard;
}

// The record; the caller holds the card's state lock.
int devlink_nl_linecard_fill(sk_buff* msg, devlink* dl, devlink_linecard* linecard, u8 cmd, u32 portid, u32 seq,
                             int flags, netlink_ext_ack*)
{
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl) || nla_put_u32(msg, DEVLINK_ATTR_LINECARD_INDEX, linecard->index) ||
        nla_put_u8(msg, DEVLINK_ATTR_LINECARD_STATE, u8(linecard->state)) ||
        (linecard->type && nla_put_string(msg, DEVLINK_ATTR_LINECARD_TYPE, linecard->type)))
        goto nla_put_failure;
    if (linecard->types_count) {
        nlattr* attr = nla_nest_start(msg, DEVLINK_ATTR_LINECARD_SUPPORTED_TYPES);
        if (!attr)
            goto nla_put_failure;
        for (unsigned i = 0; i < linecard->types_count; i++)
            if (nla_put_string(msg, DEVLINK_ATTR_LINECARD_TYPE, linecard->types[i].type)) {
                nla_nest_cancel(msg, attr);
                goto nla_put_failure;
            }
        nla_nest_end(msg, attr);
    }
    if (linecard->nested_devlink) {
        nlattr* attr = nla_nest_start(msg, DEVLINK_ATTR_NESTED_DEVLINK);
        if (!attr || devlink_nl_put_handle(msg, linecard->nested_devlink))
            goto nla_put_failure;
        nla_nest_end(msg, attr);
    }
    genlmsg_end(msg, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

void devlink_linecard_notify(devlink_linecard* linecard, u8 cmd)
{
    devlink* dl = linecard->dl;
    WARN_ON(cmd != DEVLINK_CMD_LINECARD_NEW && cmd != DEVLINK_CMD_LINECARD_DEL);
    devlink_nl_notify(dl,
                      [&](sk_buff* msg) { return devlink_nl_linecard_fill(msg, dl, linecard, cmd, 0, 0, 0, nullptr); });
}

int devlink_nl_linecard_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    u32 idx = 0;
    for (list_head* p = dl->linecard_list.next; p != &dl->linecard_list; p = p->next, idx++) {
        if (idx < state->idx)
            continue;
        devlink_linecard* linecard = linecard_of(p);
        mutex_lock(&linecard->state_lock);
        int err = devlink_nl_linecard_fill(msg, dl, linecard, DEVLINK_CMD_LINECARD_NEW, NETLINK_CB(cb->skb).portid,
                                           cb->nlh->nlmsg_seq, flags, cb->extack);
        mutex_unlock(&linecard->state_lock);
        if (err) {
            state->idx = idx;
            return err;
        }
    }
    return 0;
}

// Back to unprovisioned with no type after a failed hook; announced.
void devlink_linecard_reset(devlink_linecard* linecard)
{
    mutex_guard g(&linecard->state_lock);
    linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONED;
    linecard->type = nullptr;
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
}

// Refuses a change while one is in progress; the caller holds the lock.
int devlink_linecard_busy(devlink_linecard* linecard, netlink_ext_ack* extack)
{
    if (linecard->state == DEVLINK_LINECARD_STATE_PROVISIONING) {
        nl_set_err_msg(extack, "Line card is currently being provisioned");
        return -EBUSY;
    }
    if (linecard->state == DEVLINK_LINECARD_STATE_UNPROVISIONING) {
        nl_set_err_msg(extack, "Line card is currently being unprovisioned");
        return -EBUSY;
    }
    return 0;
}

int devlink_linecard_type_set(devlink_linecard* linecard, const char* type, netlink_ext_ack* extack)
{
    mutex_lock(&linecard->state_lock);
    int err = devlink_linecard_busy(linecard, extack);
    if (err) {
        mutex_unlock(&linecard->state_lock);
        return err;
    }
    const devlink_linecard_type* linecard_type = nullptr;
    for (unsigned i = 0; i < linecard->types_count; i++)
        if (!strcmp(type, linecard->types[i].type)) {
            linecard_type = &linecard->types[i];
            break;
        }
    if (!linecard_type) {
        nl_set_err_msg(extack, "Unsupported line card type provided");
        mutex_unlock(&linecard->state_lock);
        return -EINVAL;
    }
    if (linecard->state != DEVLINK_LINECARD_STATE_UNPROVISIONED &&
        linecard->state != DEVLINK_LINECARD_STATE_PROVISIONING_FAILED) {
        nl_set_err_msg(extack, "Line card already provisioned");
        err = -EBUSY;
        // A driver may accept the same type again, which is then no change.
        if (linecard->ops->same_provision &&
            linecard->ops->same_provision(linecard, linecard->priv, linecard_type->type, linecard_type->priv))
            err = 0;
        mutex_unlock(&linecard->state_lock);
        return err;
    }
    linecard->state = DEVLINK_LINECARD_STATE_PROVISIONING;
    linecard->type = linecard_type->type;
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
    mutex_unlock(&linecard->state_lock);
    err = linecard->ops->provision(linecard, linecard->priv, linecard_type->type, linecard_type->priv, extack);
    if (err)
        devlink_linecard_reset(linecard);
    return err;
}

int devlink_linecard_type_unset(devlink_linecard* linecard, netlink_ext_ack* extack)
{
    mutex_lock(&linecard->state_lock);
    int err = devlink_linecard_busy(linecard, extack);
    if (err) {
        mutex_unlock(&linecard->state_lock);
        return err;
    }
    if (linecard->state == DEVLINK_LINECARD_STATE_PROVISIONING_FAILED) {
        linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONED;
        linecard->type = nullptr;
        devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
        mutex_unlock(&linecard->state_lock);
        return 0;
    }
    if (linecard->state == DEVLINK_LINECARD_STATE_UNPROVISIONED) {
        nl_set_err_msg(extack, "Line card is not provisioned");
        mutex_unlock(&linecard->state_lock);
        return 0;
    }
    linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONING;
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
    mutex_unlock(&linecard->state_lock);
    err = linecard->ops->unprovision(linecard, linecard->priv, extack);
    if (err)
        devlink_linecard_reset(linecard);
    return err;
}

}  // namespace

int devlink_nl_linecard_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    devlink_linecard* linecard = devlink_linecard_get_from_info(dl, info);
    if (IS_ERR(linecard))
        return int(PTR_ERR(linecard));
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    mutex_lock(&linecard->state_lock);
    int err = devlink_nl_linecard_fill(msg, dl, linecard, DEVLINK_CMD_LINECARD_NEW, info->snd_portid, info->snd_seq,
                                       0, info->extack);
    mutex_unlock(&linecard->state_lock);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_nl_linecard_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_linecard_get_dump_one);
}

int devlink_nl_cmd_linecard_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    devlink_linecard* linecard = devlink_linecard_get_from_info(dl, info);
    if (IS_ERR(linecard))
        return int(PTR_ERR(linecard));
    nlattr* a = info->attrs[DEVLINK_ATTR_LINECARD_TYPE];
    if (!a)
        return 0;
    auto* type = static_cast<const char*>(nla_data(a));
    if (*type)
        return devlink_linecard_type_set(linecard, type, info->extack);
    return devlink_linecard_type_unset(linecard, info->extack);
}

void devlink_linecards_notify_register(devlink* dl)
{
    for (list_head* p = dl->linecard_list.next; p != &dl->linecard_list; p = p->next)
        devlink_linecard_notify(linecard_of(p), DEVLINK_CMD_LINECARD_NEW);
}

void devlink_linecards_notify_unregister(devlink* dl)
{
    for (list_head* p = dl->linecard_list.prev; p != &dl->linecard_list; p = p->prev)
        devlink_linecard_notify(linecard_of(p), DEVLINK_CMD_LINECARD_DEL);
}

devlink_linecard* devl_linecard_create(devlink* dl, unsigned linecard_index, const devlink_linecard_ops* ops,
                                       void* priv)
{
    if (WARN_ON(!ops || !ops->provision || !ops->unprovision || !ops->types_count || !ops->types_get))
        return static_cast<devlink_linecard*>(ERR_PTR(-EINVAL));
    if (devlink_linecard_get_by_index(dl, linecard_index))
        return static_cast<devlink_linecard*>(ERR_PTR(-EEXIST));
    auto* linecard = static_cast<devlink_linecard*>(kzalloc(sizeof(devlink_linecard), GFP_KERNEL));
    if (!linecard)
        return static_cast<devlink_linecard*>(ERR_PTR(-ENOMEM));
    linecard->dl = dl;
    linecard->index = linecard_index;
    linecard->ops = ops;
    linecard->priv = priv;
    linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONED;
    __mutex_init(&linecard->state_lock, "&linecard->state_lock", nullptr);
    unsigned count = ops->types_count(linecard, priv);
    if (count) {
        linecard->types =
            static_cast<devlink_linecard_type*>(kmalloc_array(count, sizeof(devlink_linecard_type), GFP_KERNEL));
        if (!linecard->types) {
            kfree(linecard);
            return static_cast<devlink_linecard*>(ERR_PTR(-ENOMEM));
        }
        linecard->types_count = count;
        for (unsigned i = 0; i < count; i++)
            ops->types_get(linecard, priv, i, &linecard->types[i].type, &linecard->types[i].priv);
    }
    list_add_tail(&linecard->list, &dl->linecard_list);
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
    return linecard;
}
EXPORT_SYMBOL(devl_linecard_create);

void devl_linecard_destroy(devlink_linecard* linecard)
{
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_DEL);
    list_del(&linecard->list);
    kfree(linecard->types);
    kfree(linecard);
}
EXPORT_SYMBOL(devl_linecard_destroy);

void devlink_linecard_provision_set(devlink_linecard* linecard, const char* type)
{
    mutex_guard g(&linecard->state_lock);
    WARN_ON(linecard->type && strcmp(linecard->type, type));
    linecard->state = DEVLINK_LINECARD_STATE_PROVISIONED;
    linecard->type = type;
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
}
EXPORT_SYMBOL(devlink_linecard_provision_set);

void devlink_linecard_provision_clear(devlink_linecard* linecard)
{
    mutex_guard g(&linecard->state_lock);
    WARN_ON(linecard->nested_devlink);
    linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONED;
    linecard->type = nullptr;
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
}
EXPORT_SYMBOL(devlink_linecard_provision_clear);

void devlink_linecard_provision_fail(devlink_linecard* linecard)
{
    mutex_guard g(&linecard->state_lock);
    WARN_ON(linecard->nested_devlink);
    linecard->state = DEVLINK_LINECARD_STATE_PROVISIONING_FAILED;
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
}
EXPORT_SYMBOL(devlink_linecard_provision_fail);

void devlink_linecard_activate(devlink_linecard* linecard)
{
    mutex_guard g(&linecard->state_lock);
    WARN_ON(linecard->state != DEVLINK_LINECARD_STATE_PROVISIONED);
    linecard->state = DEVLINK_LINECARD_STATE_ACTIVE;
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
}
EXPORT_SYMBOL(devlink_linecard_activate);

void devlink_linecard_deactivate(devlink_linecard* linecard)
{
    mutex_lock(&linecard->state_lock);
    switch (linecard->state) {
    case DEVLINK_LINECARD_STATE_ACTIVE:
        linecard->state = DEVLINK_LINECARD_STATE_PROVISIONED;
        devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
        break;
    case DEVLINK_LINECARD_STATE_UNPROVISIONING:
        // An unprovisioning card is deactivated on its way out: no change.
        break;
    default:
        WARN_ON(1);
        break;
    }
    mutex_unlock(&linecard->state_lock);
}
EXPORT_SYMBOL(devlink_linecard_deactivate);

void devlink_linecard_nested_dl_set(devlink_linecard* linecard, devlink* nested_devlink)
{
    mutex_guard g(&linecard->state_lock);
    linecard->nested_devlink = nested_devlink;
    devlink_linecard_notify(linecard, DEVLINK_CMD_LINECARD_NEW);
}
EXPORT_SYMBOL(devlink_linecard_nested_dl_set);

}  // namespace orvek
