// Devlink device information, flash update with its progress notifications,
// self-tests, and the two services the ethtool ioctl uses: the running
// firmware versions and a flash update by file name.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/firmware.h>
#include <orvek/netdevice.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

// ---- Information ------------------------------------------------------------------

int devlink_info_serial_number_put(devlink_info_req* req, const char* sn)
{
    // A request may carry no message: devlink_flash_component_get calls the driver's info_get with
    // a version callback alone. Returning 0 here lets the driver make the same sequence of put
    // calls without asking what kind of request it serves.
    if (!req->msg)
        return 0;
    return nla_put_string(req->msg, DEVLINK_ATTR_INFO_SERIAL_NUMBER, sn) ? -EMSGSIZE : 0;
}
EXPORT_SYMBOL(devlink_info_serial_number_put);

int devlink_info_board_serial_number_put(devlink_info_req* req, const char* bsn)
{
    // Skipped for a callback-only request, as with the serial number. A string that does not fit
    // gives -EMSGSIZE; a driver has to pass that on from info_get, so that devlink_nl_info_fill
    // drops the half-built message.
    if (!req->msg)
        return 0;
    return nla_put_string(req->msg, DEVLINK_ATTR_INFO_BOARD_SERIAL_NUMBER, bsn) ? -EMSGSIZE : 0;
}
EXPORT_SYMBOL(devlink_info_board_serial_number_put);

namespace {

// The five exported version calls end here and differ in attribute and version type alone. A
// request may hold a callback, a message or both, and each is served on its own.
int devlink_info_version_put(devlink_info_req* req, int attr, const char* version_name, const char* version_value,
                             devlink_info_version_type version_type)
{
    // This runs before the message test because the component lookup sets a callback and leaves
    // msg null; with the test first, the lookup would see no version. The callback gets the name
    // and type, not the value.
    if (req->version_cb)
        req->version_cb(version_name, version_type, req->version_cb_priv);
    if (!req->msg)
        return 0;
    // The version nests carry no nested flag.
    nlattr* nest = nla_nest_start_noflag(req->msg, attr);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_string(req->msg, DEVLINK_ATTR_INFO_VERSION_NAME, version_name) ||
        nla_put_string(req->msg, DEVLINK_ATTR_INFO_VERSION_VALUE, version_value)) {
        // Trims the message back to where the nest began, so that a name never stays behind
        // without its value.
        nla_nest_cancel(req->msg, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(req->msg, nest);
    return 0;
}

}  // namespace

int devlink_info_version_fixed_put(devlink_info_req* req, const char* name, const char* value)
{
    // With the NONE type, devlink_flash_component_lookup_cb passes over this version, so a flash
    // update request cannot select a component through it.
    return devlink_info_version_put(req, DEVLINK_ATTR_INFO_VERSION_FIXED, name, value, DEVLINK_INFO_VERSION_TYPE_NONE);
}
EXPORT_SYMBOL(devlink_info_version_fixed_put);

int devlink_info_version_stored_put(devlink_info_req* req, const char* name, const char* value)
{
    return devlink_info_version_put(req, DEVLINK_ATTR_INFO_VERSION_STORED, name, value, DEVLINK_INFO_VERSION_TYPE_NONE);
}
EXPORT_SYMBOL(devlink_info_version_stored_put);

// The caller picks the type. With DEVLINK_INFO_VERSION_TYPE_COMPONENT the name becomes one that a
// flash update request may select.
int devlink_info_version_stored_put_ext(devlink_info_req* req, const char* name, const char* value,
                                        devlink_info_version_type type)
{
    return devlink_info_version_put(req, DEVLINK_ATTR_INFO_VERSION_STORED, name, value, type);
}
EXPORT_SYMBOL(devlink_info_version_stored_put_ext);

// Versions put under this attribute, here or through the _ext form, are also the ones
// devlink_compat_running_version copies into its buffer.
int devlink_info_version_running_put(devlink_info_req* req, const char* name, const char* value)
{
    return devlink_info_version_put(req, DEVLINK_ATTR_INFO_VERSION_RUNNING, name, value,
                                    DEVLINK_INFO_VERSION_TYPE_NONE);
}
EXPORT_SYMBOL(devlink_info_version_running_put);

// A component put as both stored and running reaches the lookup callback twice; the second call
// leaves a found name found.
int devlink_info_version_running_put_ext(devlink_info_req* req, const char* name, const char* value,
                                         devlink_info_version_type type)
{
    return devlink_info_version_put(req, DEVLINK_ATTR_INFO_VERSION_RUNNING, name, value, type);
}
EXPORT_SYMBOL(devlink_info_version_running_put_ext);

namespace {

// A device with no bound driver, or a driver whose name is null or empty, is no error: the
// attribute is left out. Unlike the put calls for drivers, this one expects req->msg to be set.
int devlink_nl_driver_info_get(device_driver* drv, devlink_info_req* req)
{
    if (!drv || !drv->name || !drv->name[0])
        return 0;
    return nla_put_string(req->msg, DEVLINK_ATTR_INFO_DRIVER_NAME, drv->name) ? -EMSGSIZE : 0;
}

// Builds one info message for both the single request and the dump. On failure the cancel removes
// everything added since genlmsg_put, including what the driver put, while the message itself
// stays with the caller.
int devlink_nl_info_fill(sk_buff* msg, devlink* dl, u8 cmd, u32 portid, u32 seq, int flags, netlink_ext_ack* extack)
{
    device* dev = devlink_to_dev(dl);
    devlink_info_req req = {};
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    int err = -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl))
        goto err_cancel_msg;
    // The zeroed request has no version callback, so the driver's put calls do nothing but write
    // to the message.
    req.msg = msg;
    // The hook is optional: without it the reply still names the instance and its driver.
    if (dl->ops->info_get) {
        err = dl->ops->info_get(dl, &req, extack);
        if (err)
            goto err_cancel_msg;
    }
    err = devlink_nl_driver_info_get(dev->driver, &req);
    if (err)
        goto err_cancel_msg;
    genlmsg_end(msg, hdr);
    return 0;
err_cancel_msg:
    genlmsg_cancel(msg, hdr);
    return err;
}

int devlink_nl_info_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    int err = devlink_nl_info_fill(msg, dl, DEVLINK_CMD_INFO_GET, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                   flags, cb->extack);
    // A driver may answer that it has no information to give. For a dump that means an instance to
    // pass over, not a reason to stop; its partial message is already cancelled. Other errors,
    // -EMSGSIZE among them, go on to devlink_nl_dumpit.
    if (err == -EOPNOTSUPP)
        err = 0;
    return err;
}

}  // namespace

int devlink_nl_info_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_nl_info_fill(msg, dl, DEVLINK_CMD_INFO_GET, info->snd_portid, info->snd_seq, 0, info->extack);
    if (err) {
        // The message is still owned here when the fill fails. genlmsg_reply takes it over, so the
        // success path must not free it.
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_nl_info_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_info_get_dump_one);
}

// ---- Flash update ---------------------------------------------------------------

namespace {

// Shared by the begin, status and end notifications. Begin and end carry the handle alone; the
// message, component and counters are added for the status command.
int devlink_nl_flash_update_fill(sk_buff* msg, devlink* dl, u8 cmd, const char* status_msg, const char* component,
                                 unsigned long done, unsigned long total, unsigned long timeout)
{
    void* hdr = genlmsg_put(msg, 0, 0, &devlink_nl_family, 0, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl))
        goto nla_put_failure;
    if (cmd == DEVLINK_CMD_FLASH_UPDATE_STATUS) {
        // Both strings are optional, and a null one leaves its attribute out. The three numbers
        // below are sent even when they are 0.
        if (status_msg && nla_put_string(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_MSG, status_msg))
            goto nla_put_failure;
        if (component && nla_put_string(msg, DEVLINK_ATTR_FLASH_UPDATE_COMPONENT, component))
            goto nla_put_failure;
        if (nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE, done, DEVLINK_ATTR_PAD) ||
            nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_TOTAL, total, DEVLINK_ATTR_PAD) ||
            nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT, timeout, DEVLINK_ATTR_PAD))
            goto nla_put_failure;
    }
    genlmsg_end(msg, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Returns nothing, so a notification that cannot be built or sent never disturbs the flash itself.
// Capturing by reference works because devlink_nl_notify calls the lambda before it returns.
void __devlink_flash_update_notify(devlink* dl, u8 cmd, const char* status_msg, const char* component,
                                   unsigned long done, unsigned long total, unsigned long timeout)
{
    devlink_nl_notify(dl, [&](sk_buff* msg) {
        return devlink_nl_flash_update_fill(msg, dl, cmd, status_msg, component, done, total, timeout);
    });
}

void devlink_flash_update_begin_notify(devlink* dl)
{
    __devlink_flash_update_notify(dl, DEVLINK_CMD_FLASH_UPDATE, nullptr, nullptr, 0, 0, 0);
}

// Sent once the driver's flash_update has returned, on success and failure alike. It carries no
// result; the requester gets that as the return value of the command.
void devlink_flash_update_end_notify(devlink* dl)
{
    __devlink_flash_update_notify(dl, DEVLINK_CMD_FLASH_UPDATE_END, nullptr, nullptr, 0, 0, 0);
}

// Passed through version_cb_priv while the driver lists its versions: the name asked for, and
// whether a component version of that name has come by.
struct devlink_flash_component_lookup_ctx {
    const char* lookup_name;
    bool lookup_name_found;
};

void devlink_flash_component_lookup_cb(const char* version_name, devlink_info_version_type version_type,
                                       void* version_cb_priv)
{
    auto* ctx = static_cast<devlink_flash_component_lookup_ctx*>(version_cb_priv);
    // The found flag has to be tested too, since the assignment below would otherwise clear it
    // again. Looking for "a" among components "a" and "b", the first call sets true and the second
    // would set it back to false.
    if (version_type != DEVLINK_INFO_VERSION_TYPE_COMPONENT || ctx->lookup_name_found)
        return;
    ctx->lookup_name_found = strcmp(version_name, ctx->lookup_name) == 0;
}

// Checks the requested component against what the driver reports and hands it back. Without the
// attribute it returns 0 and leaves *p_component as it was, which the caller has preset to null.
// The returned string points into the request's attribute, so it lives no longer than the request.
int devlink_flash_component_get(devlink* dl, nlattr* nla_component, const char** p_component,
                                netlink_ext_ack* extack)
{
    if (!nla_component)
        return 0;
    const char* component = static_cast<const char*>(nla_data(nla_component));
    // info_get is the source of component names, so without it no name can be confirmed.
    if (!dl->ops->info_get) {
        nl_set_err_msg_attr(extack, nla_component, "component update is not supported by this device");
        return -EOPNOTSUPP;
    }
    devlink_flash_component_lookup_ctx ctx = {component, false};
    // msg stays null: the driver's put calls feed the callback and write nothing.
    devlink_info_req req = {};
    req.version_cb = devlink_flash_component_lookup_cb;
    req.version_cb_priv = &ctx;
    int ret = dl->ops->info_get(dl, &req, nullptr);
    if (ret)
        return ret;
    if (!ctx.lookup_name_found) {
        nl_set_err_msg_attr(extack, nla_component, "selected component is not supported by this device");
        return -EINVAL;
    }
    *p_component = component;
    return 0;
}

}  // namespace

// For a step with measurable progress, for example done 512 of total 2048; the timeout attribute
// goes out as 0.
void devlink_flash_update_status_notify(devlink* dl, const char* status_msg, const char* component,
                                        unsigned long done, unsigned long total)
{
    __devlink_flash_update_notify(dl, DEVLINK_CMD_FLASH_UPDATE_STATUS, status_msg, component, done, total, 0);
}
EXPORT_SYMBOL(devlink_flash_update_status_notify);

// For a step whose progress cannot be counted: the timeout is given, and done and total go out as
// 0.
void devlink_flash_update_timeout_notify(devlink* dl, const char* status_msg, const char* component,
                                         unsigned long timeout)
{
    __devlink_flash_update_notify(dl, DEVLINK_CMD_FLASH_UPDATE_STATUS, status_msg, component, 0, 0, timeout);
}
EXPORT_SYMBOL(devlink_flash_update_timeout_notify);

// Checks everything in the request before the firmware is loaded, so a bad component or mask costs
// no file access and sends no notification.
int devlink_nl_cmd_flash_update(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!dl->ops->flash_update)
        return -EOPNOTSUPP;
    nlattr* nla_file_name = info->attrs[DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME];
    if (!nla_file_name) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME);
        return -EINVAL;
    }
    // Zeroed, so that a request without component or mask gives the driver a null component and an
    // empty mask.
    devlink_flash_update_params params = {};
    int ret = devlink_flash_component_get(dl, info->attrs[DEVLINK_ATTR_FLASH_UPDATE_COMPONENT], &params.component,
                                          info->extack);
    if (ret)
        return ret;
    if (nlattr* nla_overwrite_mask = info->attrs[DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK]) {
        if (!(dl->ops->supported_flash_update_params & DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK)) {
            nl_set_err_msg_attr(info->extack, nla_overwrite_mask,
                                "overwrite settings are not supported by this device");
            return -EOPNOTSUPP;
        }
        nla_bitfield32 sections;
        memcpy(&sections, nla_data(nla_overwrite_mask), sizeof(sections));
        // Keeps just the bits the sender selected: value 0b11 with selector 0b01 gives 0b01. A bit
        // set in value alone is dropped without an error.
        params.overwrite_mask = sections.value & sections.selector;
    }
    const char* file_name = static_cast<const char*>(nla_data(nla_file_name));
    ret = request_firmware(&params.fw, file_name, devlink_to_dev(dl));
    if (ret) {
        nl_set_err_msg_attr(info->extack, nla_file_name, "failed to locate the requested firmware file");
        return ret;
    }
    // From here each path runs to the end notification, so listeners that saw the begin also get
    // an end. The firmware is released last because the driver reads it through params during
    // flash_update.
    devlink_flash_update_begin_notify(dl);
    ret = dl->ops->flash_update(dl, &params, info->extack);
    devlink_flash_update_end_notify(dl);
    release_firmware(params.fw);
    return ret;
}

// ---- Self-tests -----------------------------------------------------------------

constexpr unsigned DEVLINK_ATTR_SELFTEST_ID_FLASH = 1;
// Upper bound of the loops over test ids and size of the parse table. With first and last id both
// 1, the loops run once; a new test needs this raised and an entry added to
// devlink_selftest_nl_policy.
constexpr unsigned DEVLINK_ATTR_SELFTEST_ID_MAX = 1;
constexpr u16 DEVLINK_ATTR_SELFTEST_RESULT = 1;
constexpr u16 DEVLINK_ATTR_SELFTEST_RESULT_ID = 2;
constexpr u16 DEVLINK_ATTR_SELFTEST_RESULT_STATUS = 3;
constexpr u8 DEVLINK_SELFTEST_STATUS_SKIP = 0;

namespace {

// Lists the tests the device supports, one flag per id. The caller makes sure that selftest_check
// exists, as it is called here without a test.
int devlink_nl_selftests_fill(sk_buff* msg, devlink* dl, u32 portid, u32 seq, int flags, netlink_ext_ack* extack)
{
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, DEVLINK_CMD_SELFTESTS_GET);
    if (!hdr)
        return -EMSGSIZE;
    int err = -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl))
        goto err_cancel_msg;
    {
        nlattr* selftests = nla_nest_start(msg, DEVLINK_ATTR_SELFTESTS);
        if (!selftests)
            goto err_cancel_msg;
        for (unsigned i = DEVLINK_ATTR_SELFTEST_ID_FLASH; i <= DEVLINK_ATTR_SELFTEST_ID_MAX; i++) {
            if (dl->ops->selftest_check(dl, i, extack)) {
                // The test id itself serves as the attribute type inside the nest, so id 1 appears
                // as a flag of type 1.
                if (nla_put_flag(msg, int(i)))
                    goto err_cancel_msg;
            }
        }
        nla_nest_end(msg, selftests);
    }
    genlmsg_end(msg, hdr);
    return 0;
err_cancel_msg:
    genlmsg_cancel(msg, hdr);
    return err;
}

int devlink_nl_selftests_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    // An instance without self-tests adds nothing to the dump, whereas the single request answers
    // -EOPNOTSUPP for it.
    if (!dl->ops->selftest_check)
        return 0;
    return devlink_nl_selftests_fill(msg, dl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags, cb->extack);
}

// Indexed by test id. Slot 0 is a placeholder, as ids start at 1; a test is selected by the mere
// presence of its flag.
constexpr nla_policy devlink_selftest_nl_policy[DEVLINK_ATTR_SELFTEST_ID_MAX + 1] = {
    {},
    {.kind = nla_kind_flag, .rule = 0, .len = 0, .strict_start_type = 0},
};

int devlink_selftest_result_put(sk_buff* skb, unsigned id, u8 status)
{
    nlattr* result_attr = nla_nest_start(skb, DEVLINK_ATTR_SELFTEST_RESULT);
    if (!result_attr)
        return -EMSGSIZE;
    if (nla_put_u32(skb, DEVLINK_ATTR_SELFTEST_RESULT_ID, id) ||
        nla_put_u8(skb, DEVLINK_ATTR_SELFTEST_RESULT_STATUS, status)) {
        nla_nest_cancel(skb, result_attr);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, result_attr);
    return 0;
}

}  // namespace

int devlink_nl_selftests_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!dl->ops->selftest_check)
        return -EOPNOTSUPP;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_nl_selftests_fill(msg, dl, info->snd_portid, info->snd_seq, 0, info->extack);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_nl_selftests_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_selftests_get_dump_one);
}

// Runs the tests selected in the request and answers with one result nest for each. Both hooks are
// required, since the check decides whether a selected test is run.
int devlink_nl_cmd_selftests_run(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!dl->ops->selftest_run || !dl->ops->selftest_check)
        return -EOPNOTSUPP;
    nlattr* sel = info->attrs[DEVLINK_ATTR_SELFTESTS];
    if (!sel) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_SELFTESTS);
        return -EINVAL;
    }
    // The attribute's content is parsed as nested attributes below, so a sender that did not mark
    // it as nested is turned away first.
    if (!(sel->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg(info->extack, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* tb[DEVLINK_ATTR_SELFTEST_ID_MAX + 1];
    int err = nla_parse_nested(tb, DEVLINK_ATTR_SELFTEST_ID_MAX, sel, devlink_selftest_nl_policy, info->extack);
    if (err < 0)
        return err;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    // Preset for the failures from here on, all of which mean that the reply did not fit. It
    // replaces the parse result, which is not needed any more.
    err = -EMSGSIZE;
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &devlink_nl_family, 0, DEVLINK_CMD_SELFTESTS_RUN);
    if (!hdr)
        goto free_msg;
    if (devlink_nl_put_handle(msg, dl))
        goto genlmsg_cancel;
    {
        nlattr* selftests = nla_nest_start(msg, DEVLINK_ATTR_SELFTESTS);
        if (!selftests)
            goto genlmsg_cancel;
        for (unsigned i = DEVLINK_ATTR_SELFTEST_ID_FLASH; i <= DEVLINK_ATTR_SELFTEST_ID_MAX; i++) {
            if (!tb[i])
                continue;
            // A test that was asked for but is not supported is reported as skipped instead of
            // failing the command, so the reply has a result for each selected id.
            u8 status = DEVLINK_SELFTEST_STATUS_SKIP;
            if (dl->ops->selftest_check(dl, i, info->extack))
                status = u8(dl->ops->selftest_run(dl, i, info->extack));
            if (devlink_selftest_result_put(msg, i, status))
                goto selftests_nest_cancel;
        }
        nla_nest_end(msg, selftests);
        genlmsg_end(msg, hdr);
        return genlmsg_reply(msg, info);
    selftests_nest_cancel:
        // Undoes the reply from the inside out: the result list, then the message header, then the
        // message itself.
        nla_nest_cancel(msg, selftests);
    }
genlmsg_cancel:
    genlmsg_cancel(msg, hdr);
free_msg:
    nlmsg_free(msg);
    return err;
}

// ---- Services of the ethtool ioctl ------------------------------------------

void devlink_compat_running_version(devlink* dl, char* buf, size_t len)
{
    // With len 0 there is no room even for the terminator, and the len - 1 below would wrap
    // around.
    if (!dl->ops->info_get || !len)
        return;
    devl_lock(dl);
    // The instance may have been unregistered before the lock was taken. In that case, or when a
    // later step fails, the buffer is left as it was.
    if (devl_is_registered(dl)) {
        sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        if (msg) {
            devlink_info_req req = {};
            // The message is scratch space that is never sent. It gets no netlink header, so the
            // attributes start right at msg->data.
            req.msg = msg;
            if (dl->ops->info_get(dl, &req, nullptr) == 0) {
                // New text is appended to what the buffer already holds, so the caller has to pass
                // it initialised. When no terminator is found within len, the last byte is given
                // up for one.
                size_t used = strnlen(buf, len);
                if (used == len)
                    used = len - 1;
                int rem;
                nlattr* nlattr_ = nullptr;
                nla_for_each_attr(nlattr_, reinterpret_cast<nlattr*>(msg->data), int(msg->len), rem)
                {
                    if (nla_type(nlattr_) != DEVLINK_ATTR_INFO_VERSION_RUNNING)
                        continue;
                    nlattr* kv;
                    int rem_kv;
                    nla_for_each_nested(kv, nlattr_, rem_kv)
                    {
                        if (nla_type(kv) != DEVLINK_ATTR_INFO_VERSION_VALUE)
                            continue;
                        // The value, then one blank, as far as the buffer holds.
                        const char* v = static_cast<const char*>(nla_data(kv));
                        // The bound keeps one byte free for the terminator. With len 8, an empty
                        // buffer and the values "1.2" and "3.4.5", the first pass writes "1.2 "
                        // and the second stops at 7 characters: "1.2 3.4".
                        for (size_t i = 0; v[i] && used + 1 < len; i++)
                            buf[used++] = v[i];
                        if (used + 1 < len)
                            buf[used++] = ' ';
                        buf[used] = '\0';
                    }
                }
            }
            nlmsg_free(msg);
        }
    }
    devl_unlock(dl);
}

int devlink_compat_flash_update(devlink* dl, const char* file_name)
{
    devl_lock(dl);
    int ret;
    // The checks come under the lock, which is held through the whole flash, so the instance
    // cannot be unregistered halfway.
    if (!devl_is_registered(dl)) {
        ret = -ENODEV;
    } else if (!dl->ops->flash_update) {
        ret = -EOPNOTSUPP;
    } else {
        // A file name is all this path has: component stays null and the overwrite mask 0. The
        // driver gets no extack, so the caller learns of a failure from the error code alone.
        devlink_flash_update_params params = {};
        ret = request_firmware(&params.fw, file_name, devlink_to_dev(dl));
        if (!ret) {
            devlink_flash_update_begin_notify(dl);
            ret = dl->ops->flash_update(dl, &params, nullptr);
            devlink_flash_update_end_notify(dl);
            release_firmware(params.fw);
        }
    }
    devl_unlock(dl);
    return ret;
}

}  // namespace orvek
