// The wake-on-LAN message: enabled and supported modes as one bitset and,
// in replies to a request on a device with MagicSecure, the password.
#include "bitset.h"
#include "ethnl.h"

#include <orvek/errno.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Width of the mode bitset for the size, fill and update calls alike, so that they agree on which
// modes exist.
constexpr unsigned WOL_MODE_COUNT = 8;

// show_sopass is decided once in wol_prepare_data and read by the size and fill steps, so both
// agree on whether the password is sent.
struct wol_reply_data {
    ethnl_reply_data base;
    ethtool_wolinfo wol;
    bool show_sopass;
};

// Notifications carry no requester: their context has no request message.
bool ethnl_info_is_ntf(const genl_info* info) { return info && !info->nlhdr; }

int wol_prepare_data(const ethnl_req_info*, ethnl_reply_data* reply_base, const genl_info* info)
{
    auto* data = reinterpret_cast<wol_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    // Tested before ethnl_ops_begin, so a device without the callback needs no matching complete.
    if (!dev->ethtool_ops->get_wol)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // The command field is set before the call, as the driver callback takes the same struct as
    // the ioctl.
    data->wol.cmd = ETHTOOL_GWOL;
    dev->ethtool_ops->get_wol(dev, &data->wol);
    ethnl_ops_complete(dev);
    // The password never goes out in a notification.
    data->show_sopass = !ethnl_info_is_ntf(info) && (data->wol.supported & WAKE_MAGICSECURE);
    return 0;
}

int wol_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const wol_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    // The supported modes are passed as the mask of the enabled ones. With supported 0b0110 and
    // enabled 0b0010, bit 1 is on and bit 2 is reported as available but off.
    int len = ethnl_bitset32_size(&data->wol.wolopts, &data->wol.supported, WOL_MODE_COUNT, wol_mode_names, compact);
    if (len < 0)
        return len;
    if (data->show_sopass)
        len += nla_total_size(SOPASS_MAX);
    return len;
}

int wol_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const wol_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int ret = ethnl_put_bitset32(skb, ETHTOOL_A_WOL_MODES, &data->wol.wolopts, &data->wol.supported, WOL_MODE_COUNT,
                                 wol_mode_names, compact);
    if (ret < 0)
        return ret;
    // The password is sent at its full fixed length, zero bytes included, which is what
    // wol_reply_size counted.
    if (data->show_sopass && nla_put(skb, ETHTOOL_A_WOL_SOPASS, SOPASS_MAX, data->wol.sopass))
        return -EMSGSIZE;
    return 0;
}

// Both callbacks are required: ethnl_set_wol starts from the current settings and writes the whole
// struct back.
int ethnl_set_wol_validate(ethnl_req_info* req_info, genl_info*)
{
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    return ops->get_wol && ops->set_wol ? 1 : -EOPNOTSUPP;
}

// Reads the current settings, applies the request on top and calls the driver only when something
// changed. Returns 1 after a change, 0 when the request matched the current state, and a negative
// error otherwise.
int ethnl_set_wol(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    nlattr** tb = info->attrs;
    ethtool_wolinfo wol = {};
    wol.cmd = ETHTOOL_GWOL;
    dev->ethtool_ops->get_wol(dev, &wol);
    bool mod = false;
    int ret = ethnl_update_bitset32(&wol.wolopts, WOL_MODE_COUNT, tb[ETHTOOL_A_WOL_MODES], wol_mode_names,
                                    info->extack, &mod);
    if (ret < 0)
        return ret;
    // Checked on the merged result: with supported 0b0011 and a result of 0b0101, bit 2 is left
    // over and the request fails before the driver is called.
    if (wol.wolopts & ~wol.supported) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_WOL_MODES], "cannot enable unsupported WoL mode");
        return -EINVAL;
    }
    if (const nlattr* pass = tb[ETHTOOL_A_WOL_SOPASS]) {
        // What counts is that the device supports MagicSecure; the mode need not be enabled to
        // store a password.
        if (!(wol.supported & WAKE_MAGICSECURE)) {
            nl_set_err_msg_attr(info->extack, pass, "magicsecure not supported, cannot set password");
            return -EINVAL;
        }
        // A value longer than SOPASS_MAX is cut. One that is two bytes shorter replaces the
        // leading bytes and leaves the last two as the driver reported them.
        size_t len = size_t(nla_len(pass)) < size_t(SOPASS_MAX) ? size_t(nla_len(pass)) : size_t(SOPASS_MAX);
        if (memcmp(wol.sopass, nla_data(pass), len)) {
            memcpy(wol.sopass, nla_data(pass), len);
            mod = true;
        }
    }
    if (!mod)
        return 0;
    // The driver gets modes and password in one call, so a change of one carries the current value
    // of the other along.
    ret = dev->ethtool_ops->set_wol(dev, &wol);
    if (ret)
        return ret;
    // Updated only after the driver has accepted the settings, so the flag follows what the device
    // really does.
    dev->wol_enabled = wol.wolopts != 0;
    return 1;
}

}  // namespace

constinit const nla_policy ethnl_wol_get_policy[ETHTOOL_A_WOL_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
};

// Positional entries: header, modes, password. The lengths and bits of the last two are dealt with
// in ethnl_set_wol.
constinit const nla_policy ethnl_wol_set_policy[ETHTOOL_A_WOL_MAX + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_nested},
    {.kind = nla_kind_binary},
};

// The only message of these to name a notification command and the set callbacks, so the same
// prepare and fill code also serves notifications.
constinit const ethnl_request_ops ethnl_wol_request_ops = {
    .request_cmd = ETHTOOL_MSG_WOL_GET,
    .reply_cmd = ETHTOOL_MSG_WOL_GET_REPLY,
    .hdr_attr = ETHTOOL_A_WOL_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(wol_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_WOL_NTF,
    .prepare_data = wol_prepare_data,
    .reply_size = wol_reply_size,
    .fill_reply = wol_fill_reply,
    .set_validate = ethnl_set_wol_validate,
    .set = ethnl_set_wol,
};

}  // namespace orvek
