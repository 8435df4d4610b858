// Devlink resources: the driver's tree of partitionable resources with their
// sizes in force and staged sizes, occupancy getters, the consistency check
// a reload makes, and the resource set and dump commands.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

struct devlink_resource {
    const char* name;
    u64 id;
    u64 size;
    u64 size_new;
    bool size_valid;
    devlink_resource* parent;
    devlink_resource_size_params size_params;
    list_head list;
    list_head resource_list;
    devlink_resource_occ_get_t occ_get;
    void* occ_get_priv;
};

namespace {

// The lists are walked by their links: the list heads live in records of
// other types (and alignments), so no resource pointer is formed for them.
inline devlink_resource* res_of(list_head* p) { return list_entry(p, devlink_resource, list); }
#define for_each_res(pos, head) \
    for (list_head* pos##_l = (head)->next; pos##_l != (head) && ((pos = res_of(pos##_l)), true); pos##_l = pos##_l->next)

constexpr u16 DEVLINK_ATTR_RESOURCE_LIST = 63;
constexpr u16 DEVLINK_ATTR_RESOURCE = 64;
constexpr u16 DEVLINK_ATTR_RESOURCE_NAME = 65;
constexpr u16 DEVLINK_ATTR_RESOURCE_SIZE_NEW = 68;
constexpr u16 DEVLINK_ATTR_RESOURCE_SIZE_VALID = 69;
constexpr u16 DEVLINK_ATTR_RESOURCE_SIZE_MIN = 70;
constexpr u16 DEVLINK_ATTR_RESOURCE_SIZE_MAX = 71;
constexpr u16 DEVLINK_ATTR_RESOURCE_SIZE_GRAN = 72;
constexpr u16 DEVLINK_ATTR_RESOURCE_UNIT = 73;
constexpr u16 DEVLINK_ATTR_RESOURCE_OCC = 74;

devlink_resource* devlink_resource_find(list_head* list, u64 resource_id)
{
    devlink_resource* r;
    for_each_res(r, list) {
        if (r->id == resource_id)
            return r;
        if (devlink_resource* child = devlink_resource_find(&r->resource_list, resource_id))
            return child;
    }
    return nullptr;
}

devlink_resource* devlink_resource_find(devlink* dl, u64 resource_id)
{
    return devlink_resource_find(&dl->resource_list, resource_id);
}

// The children's staged sizes, summed without wrapping: a sum that would
// pass 2^64 counts as the largest size, so an over-committed parent can
// never read as valid.
void devlink_resource_validate_children(devlink_resource* resource)
{
    u64 parts_size = 0;
    bool size_valid = true;
    devlink_resource* child;
    for_each_res(child, &resource->resource_list) {
        if (child->size_new > ~u64(0) - parts_size)
            parts_size = ~u64(0);
        else
            parts_size += child->size_new;
    }
    if (!list_empty(&resource->resource_list) && parts_size > resource->size_new)
        size_valid = false;
    resource->size_valid = size_valid;
}

int devlink_resource_validate_size(devlink_resource* resource, u64 size, netlink_ext_ack* extack)
{
    int err = 0;
    if (size > resource->size_params.size_max) {
        nl_set_err_msg(extack, "Size larger than maximum");
        err = -EINVAL;
    }
    if (size < resource->size_params.size_min) {
        nl_set_err_msg(extack, "Size smaller than minimum");
        err = -EINVAL;
    }
    if (size % resource->size_params.size_granularity) {
        nl_set_err_msg(extack, "Wrong granularity");
        err = -EINVAL;
    }
    return err;
}

int devlink_resource_put(devlink* dl, sk_buff* skb, devlink_resource* resource)
{
    nlattr* resource_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_RESOURCE);
    if (!resource_attr)
        return -EMSGSIZE;
    if (nla_put_string(skb, DEVLINK_ATTR_RESOURCE_NAME, resource->name) ||
        nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE, resource->size, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_ID, resource->id, DEVLINK_ATTR_PAD))
        goto nla_put_failure;
    if (resource->size != resource->size_new &&
        nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE_NEW, resource->size_new, DEVLINK_ATTR_PAD))
        goto nla_put_failure;
    if (resource->occ_get && nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_OCC,
                                                resource->occ_get(resource->occ_get_priv), DEVLINK_ATTR_PAD))
        goto nla_put_failure;
    if (nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE_GRAN, resource->size_params.size_granularity,
                          DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE_MAX, resource->size_params.size_max, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE_MIN, resource->size_params.size_min, DEVLINK_ATTR_PAD) ||
        nla_put_u8(skb, DEVLINK_ATTR_RESOURCE_UNIT, resource->size_params.unit))
        goto nla_put_failure;
    if (!list_empty(&resource->resource_list)) {
        if (nla_put_u8(skb, DEVLINK_ATTR_RESOURCE_SIZE_VALID, resource->size_valid))
            goto nla_put_failure;
        nlattr* child_resource_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_RESOURCE_LIST);
        if (!child_resource_attr)
            goto nla_put_failure;
        devlink_resource* child;
        for_each_res(child, &resource->resource_list) {
            if (devlink_resource_put(dl, skb, child)) {
                nla_nest_cancel(skb, child_resource_attr);
                goto nla_put_failure;
            }
        }
        nla_nest_end(skb, child_resource_attr);
    }
    nla_nest_end(skb, resource_attr);
    return 0;
nla_put_failure:
    nla_nest_cancel(skb, resource_attr);
    return -EMSGSIZE;
}

int devlink_resource_fill(genl_info* info, u8 cmd, int flags)
{
    devlink* dl = devlink_of(info);
    sk_buff* skb = nullptr;
    list_head* next = dl->resource_list.next;
    bool incomplete;
    int err;
start_again:
    err = devlink_nl_msg_reply_and_new(&skb, info);
    if (err)
        return err;
    {
        void* hdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &devlink_nl_family, flags | NLM_F_MULTI, cmd);
        if (!hdr) {
            nlmsg_free(skb);
            return -EMSGSIZE;
        }
        if (devlink_nl_put_handle(skb, dl))
            goto nla_put_failure;
        nlattr* resources_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_RESOURCE_LIST);
        if (!resources_attr)
            goto nla_put_failure;
        incomplete = false;
        int i = 0;
        for (; next != &dl->resource_list; next = next->next) {
            err = devlink_resource_put(dl, skb, res_of(next));
            if (err) {
                if (!i)
                    goto err_resource_put;
                incomplete = true;
                break;
            }
            i++;
        }
        nla_nest_end(skb, resources_attr);
        genlmsg_end(skb, hdr);
        if (incomplete)
            goto start_again;
    }
    {
        nlmsghdr* nlh;
    send_done:
        nlh = nlmsg_put(skb, info->snd_portid, info->snd_seq, NLMSG_DONE, 0, flags | NLM_F_MULTI);
        if (!nlh) {
            err = devlink_nl_msg_reply_and_new(&skb, info);
            if (err)
                return err;
            goto send_done;
        }
    }
    return genlmsg_reply(skb, info);
nla_put_failure:
    err = -EMSGSIZE;
err_resource_put:
    nlmsg_free(skb);
    return err;
}

}  // namespace

int devl_resource_register(devlink* dl, const char* resource_name, u64 resource_size, u64 resource_id,
                           u64 parent_resource_id, const devlink_resource_size_params* size_params)
{
    // A zero granularity would make every size check divide by zero.
    if (WARN_ON(!size_params->size_granularity))
        return -EINVAL;
    if (devlink_resource_find(dl, resource_id))
        return -EINVAL;
    auto* resource = static_cast<devlink_resource*>(kzalloc(sizeof(devlink_resource), GFP_KERNEL));
    if (!resource)
        return -ENOMEM;
    list_head* resource_list;
    if (parent_resource_id == DEVLINK_RESOURCE_ID_PARENT_TOP) {
        resource_list = &dl->resource_list;
    } else {
        devlink_resource* parent = devlink_resource_find(dl, parent_resource_id);
        if (!parent) {
            kfree(resource);
            return -EINVAL;
        }
        resource_list = &parent->resource_list;
        resource->parent = parent;
    }
    resource->name = resource_name;
    resource->size = resource_size;
    resource->size_new = resource_size;
    resource->id = resource_id;
    resource->size_valid = true;
    resource->size_params = *size_params;
    INIT_LIST_HEAD(&resource->resource_list);
    list_add_tail(&resource->list, resource_list);
    return 0;
}
EXPORT_SYMBOL(devl_resource_register);

int devlink_resource_register(devlink* dl, const char* resource_name, u64 resource_size, u64 resource_id,
                              u64 parent_resource_id, const devlink_resource_size_params* size_params)
{
    devl_lock(dl);
    int err = devl_resource_register(dl, resource_name, resource_size, resource_id, parent_resource_id, size_params);
    devl_unlock(dl);
    return err;
}
EXPORT_SYMBOL(devlink_resource_register);

namespace {

void devlink_resource_unregister(devlink_resource* resource)
{
    while (!list_empty(&resource->resource_list)) {
        devlink_resource* child = res_of(resource->resource_list.next);
        devlink_resource_unregister(child);
        list_del(&child->list);
        kfree(child);
    }
}

}  // namespace

void devl_resources_unregister(devlink* dl)
{
    while (!list_empty(&dl->resource_list)) {
        devlink_resource* resource = res_of(dl->resource_list.next);
        devlink_resource_unregister(resource);
        list_del(&resource->list);
        kfree(resource);
    }
}
EXPORT_SYMBOL(devl_resources_unregister);

void devlink_resources_unregister(devlink* dl)
{
    devl_lock(dl);
    devl_resources_unregister(dl);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_resources_unregister);

int devl_resource_size_get(devlink* dl, u64 resource_id, u64* p_resource_size)
{
    devlink_resource* resource = devlink_resource_find(dl, resource_id);
    if (!resource)
        return -EINVAL;
    *p_resource_size = resource->size_new;
    resource->size = resource->size_new;
    return 0;
}
EXPORT_SYMBOL(devl_resource_size_get);

void devl_resource_occ_get_register(devlink* dl, u64 resource_id, devlink_resource_occ_get_t occ_get, void* priv)
{
    devlink_resource* resource = devlink_resource_find(dl, resource_id);
    if (WARN_ON(!resource))
        return;
    WARN_ON(resource->occ_get);
    resource->occ_get = occ_get;
    resource->occ_get_priv = priv;
}
EXPORT_SYMBOL(devl_resource_occ_get_register);

void devlink_resource_occ_get_register(devlink* dl, u64 resource_id, devlink_resource_occ_get_t occ_get, void* priv)
{
    devl_lock(dl);
    devl_resource_occ_get_register(dl, resource_id, occ_get, priv);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_resource_occ_get_register);

void devl_resource_occ_get_unregister(devlink* dl, u64 resource_id)
{
    devlink_resource* resource = devlink_resource_find(dl, resource_id);
    if (WARN_ON(!resource))
        return;
    WARN_ON(!resource->occ_get);
    resource->occ_get = nullptr;
    resource->occ_get_priv = nullptr;
}
EXPORT_SYMBOL(devl_resource_occ_get_unregister);

void devlink_resource_occ_get_unregister(devlink* dl, u64 resource_id)
{
    devl_lock(dl);
    devl_resource_occ_get_unregister(dl, resource_id);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_resource_occ_get_unregister);

int devlink_resources_validate(devlink* dl, devlink_resource* resource, genl_info* info)
{
    list_head* resource_list = resource ? &resource->resource_list : &dl->resource_list;
    devlink_resource* child;
    for_each_res(child, resource_list) {
        if (!child->size_valid)
            return -EINVAL;
        int err = devlink_resources_validate(dl, child, info);
        if (err)
            return err;
    }
    return 0;
}
EXPORT_SYMBOL(devlink_resources_validate);

int devlink_nl_cmd_resource_set(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!info->attrs[DEVLINK_ATTR_RESOURCE_ID]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_RESOURCE_ID);
        return -EINVAL;
    }
    if (!info->attrs[DEVLINK_ATTR_RESOURCE_SIZE]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_RESOURCE_SIZE);
        return -EINVAL;
    }
    u64 resource_id = devlink_nla_get_u64(info->attrs[DEVLINK_ATTR_RESOURCE_ID]);
    devlink_resource* resource = devlink_resource_find(dl, resource_id);
    if (!resource)
        return -EINVAL;
    u64 size = devlink_nla_get_u64(info->attrs[DEVLINK_ATTR_RESOURCE_SIZE]);
    int err = devlink_resource_validate_size(resource, size, info->extack);
    if (err)
        return err;
    resource->size_new = size;
    devlink_resource_validate_children(resource);
    if (resource->parent)
        devlink_resource_validate_children(resource->parent);
    return 0;
}

int devlink_nl_cmd_resource_dump(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (list_empty(&dl->resource_list))
        return -EOPNOTSUPP;
    return devlink_resource_fill(info, DEVLINK_CMD_RESOURCE_DUMP, 0);
}

}  // namespace orvek
