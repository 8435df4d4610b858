// The module EEPROM message: one window of a plug-in module's EEPROM, read
// by page. The lower half (offsets 0-127) is only reachable through page 0
// and a window never crosses a half-page boundary. The page goes through
// the device's SFP bus or the driver's page reader; a device with neither
// (or whose reader refuses with -EOPNOTSUPP) is read through the linear
// module EEPROM, where pages follow one another in steps of 128 bytes.
#include "internal.h"
#include "ethnl.h"

#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/sfp.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

constexpr u32 ETH_MODULE_EEPROM_PAGE_LEN = 128;
// An SFF-8079 module's diagnostics (address 0x51) follow its 256-byte ID
// area (address 0x50) in the linear EEPROM.
constexpr u8 SFF8079_DIAG_I2C_ADDRESS = 0x51;
constexpr u32 SFF8079_DIAG_LINEAR_BASE = 256;

struct eeprom_req_info {
    ethnl_req_info base;
    u32 offset;
    u32 length;
    u8 page;
    u8 bank;
    u8 i2c_address;
};

struct eeprom_reply_data {
    ethnl_reply_data base;
    u32 length;
    u8* data;
};

int eeprom_parse_request(ethnl_req_info* req_info, nlattr** tb, netlink_ext_ack* extack)
{
    auto* request = reinterpret_cast<eeprom_req_info*>(req_info);
    if (!tb[ETHTOOL_A_MODULE_EEPROM_OFFSET] || !tb[ETHTOOL_A_MODULE_EEPROM_LENGTH] ||
        !tb[ETHTOOL_A_MODULE_EEPROM_PAGE] || !tb[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS])
        return -EINVAL;
    request->i2c_address = nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS]);
    request->offset = nla_get_u32(tb[ETHTOOL_A_MODULE_EEPROM_OFFSET]);
    request->length = nla_get_u32(tb[ETHTOOL_A_MODULE_EEPROM_LENGTH]);
    request->page = nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_PAGE]);
    request->bank = tb[ETHTOOL_A_MODULE_EEPROM_BANK] ? nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_BANK]) : 0;

    // The policy bounds offset to 255 and length to 128, so these sums
    // cannot wrap.
    if (request->page && request->offset < ETH_MODULE_EEPROM_PAGE_LEN) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_PAGE],
                            "reading from lower half page is allowed for page 0 only");
        return -EINVAL;
    }
    if (request->offset >= ETH_MODULE_EEPROM_PAGE_LEN &&
        request->offset + request->length > 2 * ETH_MODULE_EEPROM_PAGE_LEN) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_LENGTH], "reading cross page boundary is illegal");
        return -EINVAL;
    }
    if (request->offset < ETH_MODULE_EEPROM_PAGE_LEN &&
        request->offset + request->length > ETH_MODULE_EEPROM_PAGE_LEN) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_LENGTH],
                            "reading cross half page boundary is illegal");
        return -EINVAL;
    }
    return 0;
}

// The linear module EEPROM for a device without a page reader: the
// module information gives its size and type, the page becomes a linear
// offset.
int eeprom_fallback(const eeprom_req_info* request, eeprom_reply_data* reply)
{
    net_device* dev = reply->base.dev;
    ethtool_modinfo modinfo = {};
    modinfo.cmd = ETHTOOL_GMODULEINFO;
    int ret = ethtool_get_module_info_call(dev, &modinfo);
    if (ret < 0)
        return ret;

    u32 offset = request->offset + u32(request->page) * ETH_MODULE_EEPROM_PAGE_LEN;
    if (modinfo.type == ETH_MODULE_SFF_8079 && request->i2c_address == SFF8079_DIAG_I2C_ADDRESS)
        offset += SFF8079_DIAG_LINEAR_BASE;
    if (offset >= modinfo.eeprom_len || modinfo.eeprom_len - offset < request->length)
        return -EINVAL;

    auto* data = static_cast<u8*>(kzalloc(request->length, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    ethtool_eeprom eeprom = {};
    eeprom.cmd = ETHTOOL_GMODULEEEPROM;
    eeprom.offset = offset;
    eeprom.len = request->length;
    ret = ethtool_get_module_eeprom_call(dev, &eeprom, data);
    if (ret < 0) {
        kfree(data);
        return ret;
    }
    kfree(reply->data);
    reply->data = data;
    reply->length = request->length;
    return 0;
}

int eeprom_prepare_data(const ethnl_req_info* req_info, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* request = reinterpret_cast<const eeprom_req_info*>(req_info);
    auto* reply = reinterpret_cast<eeprom_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    netlink_ext_ack* extack = info ? info->extack : nullptr;

    reply->length = request->length;
    reply->data = static_cast<u8*>(kzalloc(request->length, GFP_KERNEL));
    if (!reply->data)
        return -ENOMEM;

    ethtool_module_eeprom page = {};
    page.offset = request->offset;
    page.length = request->length;
    page.page = request->page;
    page.bank = request->bank;
    page.i2c_address = request->i2c_address;
    page.data = reply->data;

    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        goto err_free;
    if (dev->sfp_bus)
        ret = sfp_get_module_eeprom_by_page(static_cast<sfp_bus*>(dev->sfp_bus), &page, extack);
    else if (dev->ethtool_ops->get_module_eeprom_by_page)
        ret = dev->ethtool_ops->get_module_eeprom_by_page(dev, &page, extack);
    else
        ret = -EOPNOTSUPP;
    if (ret == -EOPNOTSUPP)
        ret = eeprom_fallback(request, reply);
    else if (ret > int(request->length))
        ret = -EIO;  // a reader claiming more than the window: never send past the buffer
    else if (ret >= 0)
        reply->length = u32(ret);
    ethnl_ops_complete(dev);
    if (ret < 0)
        goto err_free;
    return 0;

err_free:
    kfree(reply->data);
    reply->data = nullptr;
    reply->length = 0;
    return ret;
}

int eeprom_reply_size(const ethnl_req_info* req_info, const ethnl_reply_data*)
{
    auto* request = reinterpret_cast<const eeprom_req_info*>(req_info);
    return nla_total_size(int(request->length));
}

int eeprom_fill_reply(sk_buff* skb, const ethnl_req_info*, const ethnl_reply_data* reply_base)
{
    auto* reply = reinterpret_cast<const eeprom_reply_data*>(reply_base);
    return nla_put(skb, ETHTOOL_A_MODULE_EEPROM_DATA, int(reply->length), reply->data);
}

void eeprom_cleanup_data(ethnl_reply_data* reply_base)
{
    auto* reply = reinterpret_cast<eeprom_reply_data*>(reply_base);
    kfree(reply->data);
    reply->data = nullptr;
}

}  // namespace

constinit const nla_policy ethnl_module_eeprom_get_policy[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    nla_policy_range(nla_kind_u32, 0, 255),
    nla_policy_range(nla_kind_u32, 1, 128),
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u8},
    nla_policy_range(nla_kind_u8, 0, 127),
};

constinit const ethnl_request_ops ethnl_module_eeprom_request_ops = {
    .request_cmd = ETHTOOL_MSG_MODULE_EEPROM_GET,
    .reply_cmd = ETHTOOL_MSG_MODULE_EEPROM_GET_REPLY,
    .hdr_attr = ETHTOOL_A_MODULE_EEPROM_HEADER,
    .req_info_size = sizeof(eeprom_req_info),
    .reply_data_size = sizeof(eeprom_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = eeprom_parse_request,
    .prepare_data = eeprom_prepare_data,
    .reply_size = eeprom_reply_size,
    .fill_reply = eeprom_fill_reply,
    .cleanup_data = eeprom_cleanup_data,
};

}  // namespace orvek
