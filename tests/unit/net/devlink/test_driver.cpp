/*
 * Implements the devlink driver hooks that the tests run against. Each hook finds its model
 * through model_of and answers from the values and error codes a test has put there; several also
 * log their arguments or keep them for comparison. The hooks are gathered into constant tables:
 * one for reload and eswitch, one for information, flash and self-tests, and one with no hooks. A
 * model must already be constructed in the devlink private area when a hook runs, because the
 * hooks do not create it.
 */
#include "test_driver.h"

#include <orvek/errno.h>
#include <orvek/firmware.h>

namespace dltest {
namespace {

// The flag is logged as 0 or 1, so action 1 with limit 0 and no namespace change gives "down 0 1
// 0".
int reload_down(devlink* dl, bool netns_change, u32 action, u32 limit, netlink_ext_ack*)
{
    model* m = model_of(dl);
    m->calls.push_back("down " + std::to_string(netns_change) + " " + std::to_string(action) + " " +
                       std::to_string(limit));
    return m->reload_down_err;
}

// Reports the requested action as a bit plus the test's extra bits: action 1 with performed_extra
// 4 gives 2 | 4 = 6. The mask is written even when an error is returned.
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

// Versions: one fixed, two running (the second a flashable component), one
// stored.
int info_get(devlink* dl, devlink_info_req* req, netlink_ext_ack*)
{
    model* m = model_of(dl);
    if (m->info_err)
        return m->info_err;
    // The first put that fails ends the chain, and its error is returned.
    int err = devlink_info_serial_number_put(req, "SN123");
    if (!err)
        err = devlink_info_board_serial_number_put(req, "BSN9");
    if (!err)
        err = devlink_info_version_fixed_put(req, "asic.id", "0x42");
    if (!err)
        err = devlink_info_version_running_put(req, "fw", "1.2.3");
    if (!err)
        err = devlink_info_version_running_put_ext(req, "fw.boot", "7.0", DEVLINK_INFO_VERSION_TYPE_COMPONENT);
    if (!err)
        err = devlink_info_version_stored_put(req, "fw", "1.2.4");
    return err;
}

int flash_update(devlink* dl, devlink_flash_update_params* p, netlink_ext_ack*)
{
    model* m = model_of(dl);
    // Copied by size, not up to a NUL, so binary images are kept whole.
    m->flashed.assign(reinterpret_cast<const char*>(p->fw->data), p->fw->size);
    // A null component is stored as an empty string.
    m->flashed_component = p->component ? p->component : "";
    m->flashed_mask = p->overwrite_mask;
    devlink_flash_update_status_notify(dl, "Erasing", p->component, 0, 2);
    devlink_flash_update_status_notify(dl, "Writing", p->component, 2, 2);
    devlink_flash_update_timeout_notify(dl, "Activating", nullptr, 30);
    // A failure is returned only after the parameters are recorded and the progress notices are
    // sent.
    return m->flash_err;
}

bool selftest_check(devlink* dl, unsigned id, netlink_ext_ack*) { return id == 1 && model_of(dl)->selftest_flash; }

int selftest_run(devlink* dl, unsigned, netlink_ext_ack*) { return model_of(dl)->selftest_status; }

constexpr devlink_ops make_info()
{
    devlink_ops o{};
    o.supported_flash_update_params = DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK;
    o.info_get = info_get;
    o.flash_update = flash_update;
    o.selftest_check = selftest_check;
    o.selftest_run = selftest_run;
    return o;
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
    // The encap mode has a getter but no setter in this table, so a test changes it through the
    // model.
    o.eswitch_encap_mode_get = encap_get;
    return o;
}

}  // namespace

const devlink_ops full_ops = make_full();
const devlink_ops bare_ops = {};
const devlink_ops info_ops = make_info();

}  // namespace dltest
