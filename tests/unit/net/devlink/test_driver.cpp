#include "test_driver.h"

#include <orvek/errno.h>

namespace dltest {
namespace {

int reload_down(devlink* dl, bool netns_change, u32 action, u32 limit, netlink_ext_ack*)
{
    model* m = model_of(dl);
    m->calls.push_back("down " + std::to_string(netns_change) + " " + std::to_string(action) + " " +
                       std::to_string(limit));
    return m->reload_down_err;
}

int reload_up(devlink* dl, u32 action, u32 limit, u32* performed, netlink_ext_ack*)
{
    model* m = model_of(dl);
    m->calls.push_back("up " + std::to_string(action) + " " + std::to_string(limit));
    *performed = (1u << action) | m->performed_extra;
    return m->reload_up_err;
}

int mode_get(devlink* dl, u16* mode)
{
    model* m = model_of(dl);
    *mode = m->eswitch_mode;
    return m->eswitch_get_err;
}

int mode_set(devlink* dl, u16 mode, netlink_ext_ack*)
{
    model_of(dl)->eswitch_mode = mode;
    model_of(dl)->calls.push_back("mode " + std::to_string(mode));
    return 0;
}

int inline_get(devlink* dl, u8* v)
{
    *v = model_of(dl)->inline_mode;
    return 0;
}

int inline_set(devlink* dl, u8 v, netlink_ext_ack*)
{
    model_of(dl)->inline_mode = v;
    return 0;
}

int encap_get(devlink* dl, u8* v)
{
    *v = model_of(dl)->encap_mode;
    return 0;
}

constexpr devlink_ops make_full()
{
    devlink_ops o{};
    o.reload_actions = (1ul << DEVLINK_RELOAD_ACTION_DRIVER_REINIT) | (1ul << DEVLINK_RELOAD_ACTION_FW_ACTIVATE);
    o.reload_limits = 1ul << DEVLINK_RELOAD_LIMIT_NO_RESET;
    o.reload_down = reload_down;
    o.reload_up = reload_up;
    o.eswitch_mode_get = mode_get;
    o.eswitch_mode_set = mode_set;
    o.eswitch_inline_mode_get = inline_get;
    o.eswitch_inline_mode_set = inline_set;
    o.eswitch_encap_mode_get = encap_get;
    return o;
}

}  // namespace

const devlink_ops full_ops = make_full();
const devlink_ops bare_ops = {};

}  // namespace dltest
