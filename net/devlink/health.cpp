// Devlink health reporters: the failing parts of a device with their error
// and recovery counts, a stored dump of the device state and recovery by
// the driver, throttled by a grace period. Dumps and diagnoses are
// formatted messages: a flat list of items (object, pair and array starts,
// nest ends, names and values) turned into netlink attributes on demand
// and split over as many messages as needed.
//
// devlink_health_report may come from the driver's own thread: it updates
// the counts and state without the instance lock and takes it only around
// the dump and the recovery. Commands run under the instance lock.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/ktime.h>
#include <orvek/math64.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "devl_internal.h"

namespace orvek {

// A message under construction. Items are sent in the order they were appended, so callers must
// make the calls in the order the reader is to see them. The message owns its items, and
// devlink_fmsg_free releases both.
struct devlink_fmsg {
    list_head item_list;
    // While this is set, only raw binary chunks and the end of the binary pair are accepted; the
    // other put and nest functions return -EINVAL and add nothing.
    bool putting_binary;  // a binary pair is open
};

// One reporter, linked into the list of the device or of a single port. It owns its stored dump
// but not priv or ops, which must outlive it because both are kept as plain pointers.
struct devlink_health_reporter {
    list_head list;
    void* priv;
    const devlink_health_reporter_ops* ops;
    devlink* dl;
    // Null for a reporter of the whole device. When set, its index goes into every message about
    // the reporter.
    devlink_port* port;
    // The one stored dump, or null. A dump already here is kept until it is cleared or the
    // reporter is destroyed, so it describes the first failure rather than the latest.
    devlink_fmsg* dump_fmsg;
    // In milliseconds, while last_recovery_ts is in ticks; devlink_health_in_grace_period converts
    // before comparing.
    u64 graceful_period;
    bool auto_recover;
    bool auto_dump;
    u8 health_state;
    // In ticks. It is reported to user space in milliseconds and also serves to tell one dump from
    // another while a dump is being read in several parts.
    u64 dump_ts;
    // Wall clock time of the same dump, in nanoseconds.
    u64 dump_real_ts;
    // Counts each reported error, including those for which recovery was throttled.
    u64 error_count;
    u64 recovery_count;
    // In ticks; zero means that no recovery has been recorded.
    u64 last_recovery_ts;
};

namespace {

// These numbers go out in netlink messages, so changing one breaks the programs that read them.
// The nest, name and data numbers are also stored in the items as attrtype.
constexpr u16 DEVLINK_ATTR_FMSG = 106;
constexpr u16 DEVLINK_ATTR_FMSG_OBJ_NEST_START = 107;
constexpr u16 DEVLINK_ATTR_FMSG_PAIR_NEST_START = 108;
constexpr u16 DEVLINK_ATTR_FMSG_ARR_NEST_START = 109;
constexpr u16 DEVLINK_ATTR_FMSG_NEST_END = 110;
constexpr u16 DEVLINK_ATTR_FMSG_OBJ_NAME = 111;
constexpr u16 DEVLINK_ATTR_FMSG_OBJ_VALUE_TYPE = 112;
constexpr u16 DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA = 113;
constexpr u16 DEVLINK_ATTR_HEALTH_REPORTER = 114;
constexpr u16 DEVLINK_ATTR_HEALTH_REPORTER_STATE = 116;
constexpr u16 DEVLINK_ATTR_HEALTH_REPORTER_ERR_COUNT = 117;
constexpr u16 DEVLINK_ATTR_HEALTH_REPORTER_RECOVER_COUNT = 118;
constexpr u16 DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS = 119;
constexpr u16 DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS_NS = 137;

// Value type codes (netlink attribute kinds).
constexpr u8 NLA_U8 = 1, NLA_U32 = 3, NLA_U64 = 4, NLA_FLAG = 6, NLA_NUL_STRING = 10, NLA_BINARY = 11;
// The largest payload of one item. Longer names and values are refused, while
// devlink_fmsg_binary_pair_put cuts its data into chunks of this size.
constexpr u32 DEVLINK_FMSG_MAX_SIZE = 3812;

// One entry of a message, allocated together with its payload. For nest starts and ends only
// attrtype matters, and the zeroed nla_type and len are not read.
struct devlink_fmsg_item {
    list_head list;
    int attrtype;
    u8 nla_type;
    // Payload bytes, including the final NUL for strings. The size limit checked in
    // devlink_fmsg_item_add keeps the length within 16 bits.
    u16 len;
    u8 value[];
};

inline devlink_fmsg_item* item_of(list_head* p) { return list_entry(p, devlink_fmsg_item, list); }
inline devlink_health_reporter* reporter_of(list_head* p) { return list_entry(p, devlink_health_reporter, list); }

devlink_fmsg* devlink_fmsg_alloc()
{
    auto* fmsg = static_cast<devlink_fmsg*>(kzalloc(sizeof(devlink_fmsg), GFP_KERNEL));
    if (fmsg)
        INIT_LIST_HEAD(&fmsg->item_list);
    return fmsg;
}

// Accepts null, because a reporter without a stored dump passes its null dump_fmsg here.
void devlink_fmsg_free(devlink_fmsg* fmsg)
{
    if (!fmsg)
        return;
    while (!list_empty(&fmsg->item_list)) {
        // The next item is read again from the list head on each pass, so nothing is read from an
        // item after it is freed.
        devlink_fmsg_item* item = item_of(fmsg->item_list.next);
        list_del(&item->list);
        kfree(item);
    }
    kfree(fmsg);
}

// Appends an item without payload. Callers check putting_binary themselves, since the binary pair
// functions also come through here.
int devlink_fmsg_nest_common(devlink_fmsg* fmsg, int attrtype)
{
    auto* item = static_cast<devlink_fmsg_item*>(kzalloc(sizeof(devlink_fmsg_item), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->attrtype = attrtype;
    list_add_tail(&item->list, &fmsg->item_list);
    return 0;
}

int devlink_fmsg_item_add(devlink_fmsg* fmsg, int attrtype, u8 nla_type, const void* value, size_t len)
{
    // The check comes before the allocation and before the cast to u16 below, so an oversized
    // value leaves the message unchanged and its length is never cut.
    if (len > DEVLINK_FMSG_MAX_SIZE)
        return -EMSGSIZE;
    auto* item = static_cast<devlink_fmsg_item*>(kzalloc(sizeof(devlink_fmsg_item) + len, GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->attrtype = attrtype;
    item->nla_type = nla_type;
    item->len = u16(len);
    // The value is copied, so callers may pass the address of a local variable or a buffer they
    // free afterwards.
    memcpy(item->value, value, len);
    list_add_tail(&item->list, &fmsg->item_list);
    return 0;
}

int devlink_fmsg_put_name(devlink_fmsg* fmsg, const char* name)
{
    // The NUL is stored with the name because the item is later sent with nla_put_string, which
    // looks for the end of the string.
    return devlink_fmsg_item_add(fmsg, DEVLINK_ATTR_FMSG_OBJ_NAME, NLA_NUL_STRING, name, strlen(name) + 1);
}

int devlink_fmsg_put_value(devlink_fmsg* fmsg, const void* value, size_t len, u8 nla_type)
{
    return devlink_fmsg_item_add(fmsg, DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA, nla_type, value, len);
}

// One typed pair: start, name, value, end.
int devlink_fmsg_typed_pair(devlink_fmsg* fmsg, const char* name, const void* value, size_t len, u8 nla_type)
{
    // Stops at the first error and does not remove what was already added, so after a failure the
    // whole message should be dropped rather than sent.
    int err = devlink_fmsg_pair_nest_start(fmsg, name);
    if (!err)
        err = devlink_fmsg_put_value(fmsg, value, len, nla_type);
    if (!err)
        err = devlink_fmsg_pair_nest_end(fmsg);
    return err;
}

// A value takes two attributes: its type code first, then its data. This writes the type, without
// which a reader could not interpret the data that follows.
int devlink_fmsg_item_fill_type(devlink_fmsg_item* item, sk_buff* skb)
{
    switch (item->nla_type) {
    case NLA_U8:
    case NLA_U32:
    case NLA_U64:
    case NLA_FLAG:
    case NLA_NUL_STRING:
    case NLA_BINARY:
        return nla_put_u8(skb, DEVLINK_ATTR_FMSG_OBJ_VALUE_TYPE, item->nla_type);
    default:
        return -EINVAL;
    }
}

// Writes the data in the form given by the stored type. The item must hold at least as many bytes
// as that type needs, which the typed put functions ensure by passing matching sizes.
int devlink_fmsg_item_fill_data(devlink_fmsg_item* item, sk_buff* skb)
{
    int attrtype = DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA;
    switch (item->nla_type) {
    case NLA_U8:
        return nla_put_u8(skb, attrtype, item->value[0]);
    case NLA_U32: {
        u32 v;
        // The payload is a plain byte array, so the number is copied out rather than read through
        // a cast pointer.
        memcpy(&v, item->value, 4);
        return nla_put_u32(skb, attrtype, v);
    }
    case NLA_U64: {
        u64 v;
        memcpy(&v, item->value, 8);
        // The pad attribute lets the helper align the 64-bit payload where the platform needs it.
        return nla_put_u64_64bit(skb, attrtype, v, DEVLINK_ATTR_PAD);
    }
    case NLA_FLAG:
        // A bool goes out as a u8 of 0 or 1.
        return nla_put_u8(skb, attrtype, item->value[0] ? 1 : 0);
    case NLA_NUL_STRING:
        return nla_put_string(skb, attrtype, reinterpret_cast<const char*>(item->value));
    case NLA_BINARY:
        return nla_put(skb, attrtype, item->len, item->value);
    default:
        return -EINVAL;
    }
}

// Puts the items from *start on inside nest 106; *start ends past the last
// item that fit.
int devlink_fmsg_prepare_skb(devlink_fmsg* fmsg, sk_buff* skb, int* start)
{
    // The nest costs room in each message, and failing to open it is reported as -EMSGSIZE with
    // *start unchanged, which callers read as no progress.
    nlattr* fmsg_nlattr = nla_nest_start_noflag(skb, DEVLINK_ATTR_FMSG);
    if (!fmsg_nlattr)
        return -EMSGSIZE;
    int i = 0, err = 0;
    // Each call walks the list from its head and skips what was sent before. With *start at 40,
    // items 0 to 39 are passed over; if items 40 to 54 then fit, *start ends at 55.
    for (list_head* p = fmsg->item_list.next; p != &fmsg->item_list; p = p->next, i++) {
        if (i < *start)
            continue;
        devlink_fmsg_item* item = item_of(p);
        switch (item->attrtype) {
        case DEVLINK_ATTR_FMSG_OBJ_NEST_START:
        case DEVLINK_ATTR_FMSG_PAIR_NEST_START:
        case DEVLINK_ATTR_FMSG_ARR_NEST_START:
        case DEVLINK_ATTR_FMSG_NEST_END:
            err = nla_put_flag(skb, item->attrtype);
            break;
        case DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA:
            err = devlink_fmsg_item_fill_type(item, skb);
            if (!err)
                err = devlink_fmsg_item_fill_data(item, skb);
            break;
        case DEVLINK_ATTR_FMSG_OBJ_NAME:
            err = nla_put_string(skb, item->attrtype, reinterpret_cast<const char*>(item->value));
            break;
        default:
            err = -EINVAL;
            break;
        }
        // *start moves only after an item was written in full, so the item that failed is the
        // first one tried in the next message.
        if (err)
            break;
        *start = i + 1;
    }
    // The nest is closed even after an error, so that a message that ran out of room can still be
    // sent with the items it holds. The caller decides from the error and *start whether to send
    // or drop it.
    nla_nest_end(skb, fmsg_nlattr);
    return err;
}

// A formatted message split over as many messages as needed, then a done
// message.
int devlink_fmsg_snd(devlink_fmsg* fmsg, genl_info* info, u8 cmd, int flags)
{
    int index = 0;
    bool last = false;
    while (!last) {
        // Remembered to detect a message that took no item at all.
        int tmp_index = index;
        sk_buff* skb = genlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        if (!skb)
            return -ENOMEM;
        void* hdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &devlink_nl_family, flags | NLM_F_MULTI, cmd);
        if (!hdr) {
            nlmsg_free(skb);
            return -EMSGSIZE;
        }
        int err = devlink_fmsg_prepare_skb(fmsg, skb, &index);
        if (!err)
            last = true;
        else if (err != -EMSGSIZE || tmp_index == index) {
            // Running out of room is normal as long as some item went in. If none did, the next
            // item does not fit even in an empty message, and trying again would loop forever.
            nlmsg_free(skb);
            return err;
        }
        genlmsg_end(skb, hdr);
        err = genlmsg_reply(skb, info);
        if (err)
            return err;
    }
    sk_buff* skb = genlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    // The parts are marked NLM_F_MULTI, so the reader goes on receiving until this NLMSG_DONE
    // arrives.
    nlmsghdr* nlh = nlmsg_put(skb, info->snd_portid, info->snd_seq, NLMSG_DONE, 0, flags | NLM_F_MULTI);
    if (!nlh) {
        nlmsg_free(skb);
        return -EMSGSIZE;
    }
    return genlmsg_reply(skb, info);
}

// Writes one complete reporter message or nothing: any failure cancels the nest and the header and
// returns -EMSGSIZE. Dumps rely on this to leave a half written reporter out and send it again in
// the next message.
int devlink_nl_health_reporter_fill(sk_buff* msg, devlink_health_reporter* reporter, u8 cmd, u32 portid, u32 seq,
                                    int flags)
{
    devlink* dl = reporter->dl;
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl) ||
        (reporter->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, reporter->port->index)))
        goto genlmsg_cancel;
    {
        nlattr* attr = nla_nest_start_noflag(msg, DEVLINK_ATTR_HEALTH_REPORTER);
        if (!attr)
            goto genlmsg_cancel;
        if (nla_put_string(msg, DEVLINK_ATTR_HEALTH_REPORTER_NAME, reporter->ops->name) ||
            nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_STATE, reporter->health_state) ||
            nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_ERR_COUNT, reporter->error_count, DEVLINK_ATTR_PAD) ||
            nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_RECOVER_COUNT, reporter->recovery_count,
                              DEVLINK_ATTR_PAD))
            goto reporter_nest_cancel;
        // Recovery settings are sent only if the driver can recover, matching the set command,
        // which refuses them otherwise.
        if (reporter->ops->recover &&
            (nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD, reporter->graceful_period,
                               DEVLINK_ATTR_PAD) ||
             nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER, reporter->auto_recover)))
            goto reporter_nest_cancel;
        // Both times are sent only while a dump is stored, so their presence tells user space that
        // there is one to read.
        if (reporter->dump_fmsg &&
            (nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS, jiffies_to_msecs(reporter->dump_ts),
                               DEVLINK_ATTR_PAD) ||
             nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS_NS, reporter->dump_real_ts,
                               DEVLINK_ATTR_PAD)))
            goto reporter_nest_cancel;
        if (reporter->ops->dump && nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP, reporter->auto_dump))
            goto reporter_nest_cancel;
        nla_nest_end(msg, attr);
        genlmsg_end(msg, hdr);
        return 0;
    reporter_nest_cancel:
        nla_nest_cancel(msg, attr);
    }
genlmsg_cancel:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Tells listeners about a changed state or a new error. The message is built with port id and
// sequence number 0, as it answers no request.
void devlink_recover_notify(devlink_health_reporter* reporter, u8 cmd)
{
    devlink* dl = reporter->dl;
    WARN_ON(cmd != DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
    devlink_nl_notify(dl, [&](sk_buff* msg) { return devlink_nl_health_reporter_fill(msg, reporter, cmd, 0, 0, 0); });
}

devlink_health_reporter* __devlink_health_reporter_find_by_name(list_head* reporter_list, const char* name)
{
    for (list_head* p = reporter_list->next; p != reporter_list; p = p->next)
        if (!strcmp(reporter_of(p)->ops->name, name))
            return reporter_of(p);
    return nullptr;
}

// Finds the reporter a command refers to, or returns null if the name is missing or unknown. With
// no port index, or one that matches no port, the name is looked up among the reporters of the
// device itself.
devlink_health_reporter* devlink_health_reporter_get_from_attrs(devlink* dl, nlattr** attrs)
{
    if (!attrs[DEVLINK_ATTR_HEALTH_REPORTER_NAME])
        return nullptr;
    auto* name = static_cast<const char*>(nla_data(attrs[DEVLINK_ATTR_HEALTH_REPORTER_NAME]));
    devlink_port* port = nullptr;
    if (attrs[DEVLINK_ATTR_PORT_INDEX])
        port = devlink_port_get_by_index(dl, nla_get_u32(attrs[DEVLINK_ATTR_PORT_INDEX]));
    return __devlink_health_reporter_find_by_name(port ? &port->reporter_list : &dl->reporter_list, name);
}

// Shared by devlink_health_report and the recover command, with the instance lock held. A healthy
// reporter needs no work and returns 0 without calling the driver.
int devlink_health_reporter_recover(devlink_health_reporter* reporter, void* priv_ctx, netlink_ext_ack* extack)
{
    if (reporter->health_state == DEVLINK_HEALTH_REPORTER_STATE_HEALTHY)
        return 0;
    if (!reporter->ops->recover)
        return -EOPNOTSUPP;
    int err = reporter->ops->recover(reporter, priv_ctx, extack);
    // On failure the state stays as it was, in error. With automatic recovery on, later reports
    // then return -ECANCELED until a recover command succeeds or the driver sets the state to
    // healthy.
    if (err)
        return err;
    // The count, the time and the state are updated before the notification, so listeners see the
    // new values.
    devlink_health_reporter_recovery_done(reporter);
    reporter->health_state = DEVLINK_HEALTH_REPORTER_STATE_HEALTHY;
    devlink_recover_notify(reporter, DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
    return 0;
}

// Whether less than the grace period has passed since the last recovery.
// The period is a 64-bit count of milliseconds: it is turned into ticks,
// rounded up, in 64 bits rather than cut to 32 first.
bool devlink_health_in_grace_period(const devlink_health_reporter* reporter)
{
    // Without a recorded recovery there is nothing to measure from, so the first error is not
    // throttled.
    if (!reporter->last_recovery_ts || !reporter->recovery_count)
        return false;
    constexpr u32 ms_per_tick = MSEC_PER_SEC / HZ;
    // With HZ at 250 a tick is 4 ms, so a period of 10 ms gives 2 full ticks plus 1 for the
    // remainder, 3 in all. Rounding down would end the period early.
    u64 grace = div_u64(reporter->graceful_period, ms_per_tick) + (reporter->graceful_period % ms_per_tick != 0);
    // The subtraction is done in the width of jiffies, so it stays right when the counter wraps.
    // With 32 bits, a recovery at 0xFFFFFFF0 and a current tick of 0x10 give 32 ticks.
    unsigned long elapsed = jiffies - static_cast<unsigned long>(reporter->last_recovery_ts);
    // The comparison is strict: at exactly the period's length recovery is allowed again, and a
    // period of 0 never throttles.
    return u64(elapsed) < grace;
}

// Collects a dump from the driver and stores it. It returns 0 without calling the driver if there
// is no dump callback or a dump is already stored, so callers must check dump_fmsg rather than
// rely on the result alone. Needs the instance lock.
int devlink_health_do_dump(devlink_health_reporter* reporter, void* priv_ctx, netlink_ext_ack* extack)
{
    if (!reporter->ops->dump || reporter->dump_fmsg)
        return 0;
    devlink_fmsg* fmsg = devlink_fmsg_alloc();
    if (!fmsg)
        return -ENOMEM;
    // The driver's items are wrapped in one outer object, so its callback only adds the contents.
    int err = devlink_fmsg_obj_nest_start(fmsg);
    if (!err)
        err = reporter->ops->dump(reporter, fmsg, priv_ctx, extack);
    if (!err)
        err = devlink_fmsg_obj_nest_end(fmsg);
    if (err) {
        devlink_fmsg_free(fmsg);
        return err;
    }
    // The message is attached only once complete; a failed dump is freed above and never becomes
    // visible.
    reporter->dump_fmsg = fmsg;
    reporter->dump_ts = jiffies;
    reporter->dump_real_ts = ktime_get_real_ns();
    return 0;
}

// Writes the reporters of one device, its own first and then those of each port, continuing at
// state->idx. With a port index in the request only that port's reporters are listed.
int devlink_nl_health_reporter_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    const genl_info* info = genl_info_dump(cb);
    u32 idx = 0;
    // Numbers the reporters across all lists in walking order. If reporter 5 does not fit, idx is
    // already 6, so 5 is saved and the next call skips 0 to 4 and starts with it.
    auto fill = [&](devlink_health_reporter* r, int f) {
        if (idx++ < state->idx)
            return 0;
        int err = devlink_nl_health_reporter_fill(msg, r, DEVLINK_CMD_HEALTH_REPORTER_GET,
                                                  NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, f);
        if (err)
            state->idx = idx - 1;
        return err;
    };
    if (info->attrs && info->attrs[DEVLINK_ATTR_PORT_INDEX]) {
        devlink_port* port = devlink_port_get_by_index(dl, nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_INDEX]));
        if (!port)
            return -ENODEV;
        for (list_head* p = port->reporter_list.next; p != &port->reporter_list; p = p->next)
            if (int err = fill(reporter_of(p), flags | NLM_F_DUMP_FILTERED))
                return err;
        return 0;
    }
    for (list_head* p = dl->reporter_list.next; p != &dl->reporter_list; p = p->next)
        if (int err = fill(reporter_of(p), flags))
            return err;
    unsigned long port_index;
    void* entry;
    xa_for_each(&dl->ports, port_index, entry) {
        auto* port = static_cast<devlink_port*>(entry);
        for (list_head* p = port->reporter_list.next; p != &port->reporter_list; p = p->next)
            if (int err = fill(reporter_of(p), flags))
                return err;
    }
    return 0;
}

devlink_health_reporter* __devlink_health_reporter_create(devlink* dl, const devlink_health_reporter_ops* ops,
                                                          u64 graceful_period, void* priv)
{
    // A grace period only limits recovery, so giving one without a recover callback is a driver
    // mistake and is refused with a warning.
    if (WARN_ON(graceful_period && !ops->recover))
        return static_cast<devlink_health_reporter*>(ERR_PTR(-EINVAL));
    auto* reporter =
        static_cast<devlink_health_reporter*>(kzalloc(sizeof(devlink_health_reporter), GFP_KERNEL));
    if (!reporter)
        return static_cast<devlink_health_reporter*>(ERR_PTR(-ENOMEM));
    reporter->priv = priv;
    reporter->ops = ops;
    reporter->dl = dl;
    reporter->graceful_period = graceful_period;
    // Automatic recovery and dumps start out enabled wherever the driver has the callback; user
    // space can change both with the set command.
    reporter->auto_recover = ops->recover != nullptr;
    reporter->auto_dump = ops->dump != nullptr;
    return reporter;
}

}  // namespace

// ---- Formatted messages ----

int devlink_fmsg_obj_nest_start(devlink_fmsg* fmsg)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_OBJ_NEST_START);
}
EXPORT_SYMBOL(devlink_fmsg_obj_nest_start);

int devlink_fmsg_obj_nest_end(devlink_fmsg* fmsg)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_NEST_END);
}
EXPORT_SYMBOL(devlink_fmsg_obj_nest_end);

// Opens a named pair. The name directly follows the start item, and the caller then adds one value
// or nest and closes the pair.
int devlink_fmsg_pair_nest_start(devlink_fmsg* fmsg, const char* name)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    int err = devlink_fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_PAIR_NEST_START);
    if (!err)
        err = devlink_fmsg_put_name(fmsg, name);
    return err;
}
EXPORT_SYMBOL(devlink_fmsg_pair_nest_start);

int devlink_fmsg_pair_nest_end(devlink_fmsg* fmsg)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_NEST_END);
}
EXPORT_SYMBOL(devlink_fmsg_pair_nest_end);

// Opens two nests, the pair and the array that is its value, so it has to be closed with
// devlink_fmsg_arr_pair_nest_end, which adds two ends.
int devlink_fmsg_arr_pair_nest_start(devlink_fmsg* fmsg, const char* name)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    int err = devlink_fmsg_pair_nest_start(fmsg, name);
    if (!err)
        err = devlink_fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_ARR_NEST_START);
    return err;
}
EXPORT_SYMBOL(devlink_fmsg_arr_pair_nest_start);

int devlink_fmsg_arr_pair_nest_end(devlink_fmsg* fmsg)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    int err = devlink_fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_NEST_END);
    if (!err)
        err = devlink_fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_NEST_END);
    return err;
}
EXPORT_SYMBOL(devlink_fmsg_arr_pair_nest_end);

int devlink_fmsg_binary_pair_nest_start(devlink_fmsg* fmsg, const char* name)
{
    int err = devlink_fmsg_arr_pair_nest_start(fmsg, name);
    // Set only after the nests are open, because the functions that open them refuse to run while
    // the flag is set.
    if (!err)
        fmsg->putting_binary = true;
    return err;
}
EXPORT_SYMBOL(devlink_fmsg_binary_pair_nest_start);

int devlink_fmsg_binary_pair_nest_end(devlink_fmsg* fmsg)
{
    if (!fmsg->putting_binary)
        return -EINVAL;
    // Cleared before the nests are closed, since devlink_fmsg_arr_pair_nest_end returns -EINVAL
    // while a binary pair is open.
    fmsg->putting_binary = false;
    return devlink_fmsg_arr_pair_nest_end(fmsg);
}
EXPORT_SYMBOL(devlink_fmsg_binary_pair_nest_end);

int devlink_fmsg_u32_put(devlink_fmsg* fmsg, u32 value)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_put_value(fmsg, &value, sizeof(value), NLA_U32);
}
EXPORT_SYMBOL(devlink_fmsg_u32_put);

int devlink_fmsg_string_put(devlink_fmsg* fmsg, const char* value)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_put_value(fmsg, value, strlen(value) + 1, NLA_NUL_STRING);
}
EXPORT_SYMBOL(devlink_fmsg_string_put);

int devlink_fmsg_binary_put(devlink_fmsg* fmsg, const void* value, u16 value_len)
{
    if (!fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_put_value(fmsg, value, value_len, NLA_BINARY);
}
EXPORT_SYMBOL(devlink_fmsg_binary_put);

int devlink_fmsg_bool_pair_put(devlink_fmsg* fmsg, const char* name, bool value)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    u8 v = value;
    return devlink_fmsg_typed_pair(fmsg, name, &v, 1, NLA_FLAG);
}
EXPORT_SYMBOL(devlink_fmsg_bool_pair_put);

int devlink_fmsg_u8_pair_put(devlink_fmsg* fmsg, const char* name, u8 value)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_typed_pair(fmsg, name, &value, 1, NLA_U8);
}
EXPORT_SYMBOL(devlink_fmsg_u8_pair_put);

int devlink_fmsg_u32_pair_put(devlink_fmsg* fmsg, const char* name, u32 value)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_typed_pair(fmsg, name, &value, 4, NLA_U32);
}
EXPORT_SYMBOL(devlink_fmsg_u32_pair_put);

int devlink_fmsg_u64_pair_put(devlink_fmsg* fmsg, const char* name, u64 value)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_typed_pair(fmsg, name, &value, 8, NLA_U64);
}
EXPORT_SYMBOL(devlink_fmsg_u64_pair_put);

int devlink_fmsg_string_pair_put(devlink_fmsg* fmsg, const char* name, const char* value)
{
    if (fmsg->putting_binary)
        return -EINVAL;
    return devlink_fmsg_typed_pair(fmsg, name, value, strlen(value) + 1, NLA_NUL_STRING);
}
EXPORT_SYMBOL(devlink_fmsg_string_pair_put);

int devlink_fmsg_binary_pair_put(devlink_fmsg* fmsg, const char* name, const void* value, u32 value_len)
{
    int err = devlink_fmsg_binary_pair_nest_start(fmsg, name);
    if (err)
        return err;
    // Sends the data as an array of chunks. A value of 8000 bytes becomes chunks of 3812, 3812 and
    // 376 bytes; a length of 0 gives an empty array.
    for (u32 offset = 0; offset < value_len; offset += DEVLINK_FMSG_MAX_SIZE) {
        u32 data_size = value_len - offset < DEVLINK_FMSG_MAX_SIZE ? value_len - offset : DEVLINK_FMSG_MAX_SIZE;
        err = devlink_fmsg_binary_put(fmsg, static_cast<const u8*>(value) + offset, u16(data_size));
        if (err)
            break;
    }
    // Runs even after a failed chunk, because otherwise putting_binary would stay set and block
    // the later calls on this message.
    int end_err = devlink_fmsg_binary_pair_nest_end(fmsg);
    return end_err ? end_err : err;
}
EXPORT_SYMBOL(devlink_fmsg_binary_pair_put);

// ---- Reporters ----

devlink_health_reporter* devl_health_reporter_create(devlink* dl, const devlink_health_reporter_ops* ops,
                                                     u64 graceful_period, void* priv)
{
    // Names must be unique within one list only, since lookups search a single list. A port
    // reporter may therefore share its name with one of the device or of another port. The caller
    // holds the instance lock, so no equal name can slip in before the insertion.
    if (__devlink_health_reporter_find_by_name(&dl->reporter_list, ops->name))
        return static_cast<devlink_health_reporter*>(ERR_PTR(-EEXIST));
    devlink_health_reporter* reporter = __devlink_health_reporter_create(dl, ops, graceful_period, priv);
    if (!IS_ERR(reporter))
        list_add_tail(&reporter->list, &dl->reporter_list);
    return reporter;
}
EXPORT_SYMBOL(devl_health_reporter_create);

devlink_health_reporter* devlink_health_reporter_create(devlink* dl, const devlink_health_reporter_ops* ops,
                                                        u64 graceful_period, void* priv)
{
    devl_lock(dl);
    devlink_health_reporter* reporter = devl_health_reporter_create(dl, ops, graceful_period, priv);
    devl_unlock(dl);
    return reporter;
}
EXPORT_SYMBOL(devlink_health_reporter_create);

devlink_health_reporter* devl_port_health_reporter_create(devlink_port* port, const devlink_health_reporter_ops* ops,
                                                          u64 graceful_period, void* priv)
{
    if (__devlink_health_reporter_find_by_name(&port->reporter_list, ops->name))
        return static_cast<devlink_health_reporter*>(ERR_PTR(-EEXIST));
    devlink_health_reporter* reporter = __devlink_health_reporter_create(port->dl, ops, graceful_period, priv);
    if (!IS_ERR(reporter)) {
        // The port is set before the reporter is put on the list, where commands can find it.
        reporter->port = port;
        list_add_tail(&reporter->list, &port->reporter_list);
    }
    return reporter;
}
EXPORT_SYMBOL(devl_port_health_reporter_create);

devlink_health_reporter* devlink_port_health_reporter_create(devlink_port* port,
                                                             const devlink_health_reporter_ops* ops,
                                                             u64 graceful_period, void* priv)
{
    devlink* dl = port->dl;
    devl_lock(dl);
    devlink_health_reporter* reporter = devl_port_health_reporter_create(port, ops, graceful_period, priv);
    devl_unlock(dl);
    return reporter;
}
EXPORT_SYMBOL(devlink_port_health_reporter_create);

// Frees the reporter and its stored dump, so the driver must not report through this pointer
// afterwards. The caller holds the instance lock.
void devl_health_reporter_destroy(devlink_health_reporter* reporter)
{
    list_del(&reporter->list);
    devlink_fmsg_free(reporter->dump_fmsg);
    kfree(reporter);
}
EXPORT_SYMBOL(devl_health_reporter_destroy);

void devlink_health_reporter_destroy(devlink_health_reporter* reporter)
{
    // Kept in a local variable because the reporter is already freed when the lock is released.
    devlink* dl = reporter->dl;
    devl_lock(dl);
    devl_health_reporter_destroy(reporter);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_health_reporter_destroy);

void* devlink_health_reporter_priv(devlink_health_reporter* reporter) { return reporter->priv; }
EXPORT_SYMBOL(devlink_health_reporter_priv);

// Records a successful recovery, which starts a new grace period. It neither changes the health
// state nor notifies anyone; that is left to the caller.
void devlink_health_reporter_recovery_done(devlink_health_reporter* reporter)
{
    reporter->recovery_count++;
    reporter->last_recovery_ts = jiffies;
}
EXPORT_SYMBOL(devlink_health_reporter_recovery_done);

// Lets the driver set the state directly. Setting it to healthy also ends the blocking after a
// failed recovery, but counts as no recovery and starts no grace period.
void devlink_health_reporter_state_update(devlink_health_reporter* reporter, devlink_health_reporter_state state)
{
    if (WARN_ON(state != DEVLINK_HEALTH_REPORTER_STATE_HEALTHY && state != DEVLINK_HEALTH_REPORTER_STATE_ERROR))
        return;
    if (reporter->health_state == state)
        return;
    reporter->health_state = state;
    devlink_recover_notify(reporter, DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
}
EXPORT_SYMBOL(devlink_health_reporter_state_update);

// Called when the driver detects an error: count it, mark and announce the state, then dump and
// recover if enabled. It takes the instance lock itself, so the caller must not hold it, and it
// may sleep.
int devlink_health_report(devlink_health_reporter* reporter, const char* msg, void* priv_ctx)
{
    devlink* dl = reporter->dl;
    WARN_ON(!msg);
    reporter->error_count++;
    // Saved before it is overwritten, as the throttling below needs to know whether the reporter
    // was still in error from before.
    u8 prev_health_state = reporter->health_state;
    reporter->health_state = DEVLINK_HEALTH_REPORTER_STATE_ERROR;
    devlink_recover_notify(reporter, DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
    // Recovery is throttled: none while the last one failed, and none
    // within the grace period after a successful one.
    if (reporter->auto_recover &&
        (prev_health_state != DEVLINK_HEALTH_REPORTER_STATE_HEALTHY || devlink_health_in_grace_period(reporter)))
        return -ECANCELED;
    // The dump comes before the recovery, which may destroy the state worth capturing. Its result
    // is ignored, so a failed dump does not prevent the recovery.
    if (reporter->auto_dump) {
        devl_lock(dl);
        devlink_health_do_dump(reporter, priv_ctx, nullptr);
        devl_unlock(dl);
    }
    if (!reporter->auto_recover)
        return 0;
    // The lock was released after the dump, so a recover command may have run in between. In that
    // case devlink_health_reporter_recover finds the reporter healthy and returns 0.
    devl_lock(dl);
    int err = devlink_health_reporter_recover(reporter, priv_ctx, nullptr);
    devl_unlock(dl);
    return err;
}
EXPORT_SYMBOL(devlink_health_report);

// ---- Commands ----

int devlink_nl_health_reporter_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    devlink_health_reporter* reporter = devlink_health_reporter_get_from_attrs(dl, info->attrs);
    if (!reporter)
        return -EINVAL;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_nl_health_reporter_fill(msg, reporter, DEVLINK_CMD_HEALTH_REPORTER_GET, info->snd_portid,
                                              info->snd_seq, 0);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_nl_health_reporter_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_health_reporter_get_dump_one);
}

int devlink_nl_cmd_health_reporter_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    devlink_health_reporter* reporter = devlink_health_reporter_get_from_attrs(dl, info->attrs);
    if (!reporter)
        return -EINVAL;
    // All checks come before the first assignment, so a refused request leaves every setting as it
    // was.
    if (!reporter->ops->recover && (info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD] ||
                                    info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER]))
        return -EOPNOTSUPP;
    if (!reporter->ops->dump && info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP])
        return -EOPNOTSUPP;
    if (nlattr* a = info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD]) {
        reporter->graceful_period = devlink_nla_get_u64(a);
    }
    if (nlattr* a = info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER])
        reporter->auto_recover = nla_get_u8(a) != 0;
    if (nlattr* a = info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP])
        reporter->auto_dump = nla_get_u8(a) != 0;
    return 0;
}

int devlink_nl_cmd_health_reporter_recover_doit(sk_buff*, genl_info* info)
{
    devlink_health_reporter* reporter = devlink_health_reporter_get_from_attrs(devlink_of(info), info->attrs);
    if (!reporter)
        return -EINVAL;
    // A recovery asked for by the user ignores the grace period and auto_recover. The driver gets
    // a null context here, so its callback must not count on the one it passes to
    // devlink_health_report.
    return devlink_health_reporter_recover(reporter, nullptr, info->extack);
}

// Builds a fresh diagnosis for each request and sends it at once. Unlike a dump it is not stored
// in the reporter.
int devlink_nl_cmd_health_reporter_diagnose_doit(sk_buff*, genl_info* info)
{
    devlink_health_reporter* reporter = devlink_health_reporter_get_from_attrs(devlink_of(info), info->attrs);
    if (!reporter)
        return -EINVAL;
    if (!reporter->ops->diagnose)
        return -EOPNOTSUPP;
    devlink_fmsg* fmsg = devlink_fmsg_alloc();
    if (!fmsg)
        return -ENOMEM;
    int err = devlink_fmsg_obj_nest_start(fmsg);
    if (!err)
        err = reporter->ops->diagnose(reporter, fmsg, info->extack);
    if (!err)
        err = devlink_fmsg_obj_nest_end(fmsg);
    if (!err)
        err = devlink_fmsg_snd(fmsg, info, DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, 0);
    // Reached on success and on failure alike, since sending copies the items into the messages
    // and does not take the list over.
    devlink_fmsg_free(fmsg);
    return err;
}

// Sends the stored dump over repeated calls, each filling one buffer from state->idx on. The lock
// is taken and released in each call, so the dump may be cleared or replaced between two of them.
int devlink_nl_cmd_health_reporter_dump_get_dumpit(sk_buff* skb, netlink_callback* cb)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    const genl_info* info = genl_info_dump(cb);
    devlink* dl = devlink_get_from_attrs_lock(sock_net(cb->skb->sk), info->attrs);
    if (IS_ERR(dl))
        return int(PTR_ERR(dl));
    int err = 0;
    devlink_health_reporter* reporter = devlink_health_reporter_get_from_attrs(dl, info->attrs);
    u64 dump_ts;
    memcpy(&dump_ts, state->word64, sizeof(dump_ts));
    if (!reporter) {
        err = -EINVAL;
    } else if (!reporter->ops->dump) {
        err = -EOPNOTSUPP;
    } else {
        // Only a call with nothing sent yet may collect a dump. The time of the dump, new or
        // already stored, is kept in the state for the later calls to compare.
        if (!state->idx) {
            err = devlink_health_do_dump(reporter, nullptr, cb->extack);
            if (!err && reporter->dump_fmsg) {
                dump_ts = reporter->dump_ts;
                memcpy(state->word64, &dump_ts, sizeof(dump_ts));
            }
        }
        // An index into one dump means nothing in another, so reading stops if the dump is gone or
        // has a different time, and the reader has to start over.
        if (!err && (!reporter->dump_fmsg || dump_ts != reporter->dump_ts)) {
            nl_set_err_msg(cb->extack, "Dump trampled, please retry");
            err = -EAGAIN;
        }
        if (!err) {
            void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &devlink_nl_family,
                                    NLM_F_ACK | NLM_F_MULTI, DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET);
            if (!hdr) {
                err = -EMSGSIZE;
            } else {
                int index = int(state->idx);
                int start = index;
                err = devlink_fmsg_prepare_skb(reporter->dump_fmsg, skb, &index);
                if (err && err != -EMSGSIZE) {
                    genlmsg_cancel(skb, hdr);
                } else if (index == start) {
                    // Every item was sent before: the dump ends.
                    genlmsg_cancel(skb, hdr);
                } else {
                    // Some items were written, so running out of room is not an error here. The
                    // positive length makes netlink call again, and the call that finds no items
                    // left returns 0 and ends the dump.
                    state->idx = u32(index);
                    genlmsg_end(skb, hdr);
                    err = int(skb->len);
                }
            }
        }
    }
    // The lookup above returned the device locked and with a reference, so every path after it has
    // to come through here to give both back.
    devl_unlock(dl);
    devlink_put(dl);
    return err;
}

int devlink_nl_cmd_health_reporter_dump_clear_doit(sk_buff*, genl_info* info)
{
    devlink_health_reporter* reporter = devlink_health_reporter_get_from_attrs(devlink_of(info), info->attrs);
    if (!reporter)
        return -EINVAL;
    if (!reporter->ops->dump)
        return -EOPNOTSUPP;
    // Clearing makes room for a new dump, as devlink_health_do_dump keeps an existing one. A
    // reader halfway through the old dump gets -EAGAIN on its next call.
    devlink_fmsg_free(reporter->dump_fmsg);
    reporter->dump_fmsg = nullptr;
    return 0;
}

int devlink_nl_cmd_health_reporter_test_doit(sk_buff*, genl_info* info)
{
    devlink_health_reporter* reporter = devlink_health_reporter_get_from_attrs(devlink_of(info), info->attrs);
    if (!reporter)
        return -EINVAL;
    if (!reporter->ops->test)
        return -EOPNOTSUPP;
    return reporter->ops->test(reporter, info->extack);
}

}  // namespace orvek
