// Devlink regions: named pieces of device memory a driver lets user space
// read, as snapshots kept here or directly from the device. Regions belong
// to an instance or to one of its ports. Snapshot ids are per instance and
// counted: each snapshot and each driver that reserved an id holds one use.
//
// Locking: region lists under the instance lock; a region's snapshots under
// its snapshot lock (taken after the instance lock); the id counts under
// the id xarray's own lock.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

// A region hangs on its instance's list or on one port's list, and port tells which: with a null
// port only ops is set, otherwise only port_ops. Code that picks a hook must therefore look at
// port first.
struct devlink_region {
    devlink* dl;
    devlink_port* port;
    list_head list;
    const devlink_region_ops* ops;
    const devlink_port_region_ops* port_ops;
    mutex snapshot_lock;  // the snapshot list and count
    list_head snapshot_list;
    // A full region refuses further snapshots with -ENOSPC; old ones are not dropped to make room.
    u32 max_snapshots;
    // Equals the length of snapshot_list; it changes only next to the list_add_tail and the
    // list_del.
    u32 cur_snapshots;
    // Size in bytes of the region and so of each snapshot. Reads are bounded by this value alone,
    // so a driver's snapshot buffer must be at least this long.
    u64 size;
};

namespace {

// One captured copy of a region's contents. It lives on the region's snapshot_list and holds one
// use of its id for as long as it exists.
struct devlink_snapshot {
    list_head list;
    devlink_region* region;
    // Belongs to the snapshot once creation succeeds. It is released through the region's
    // destructor hook, since the driver decides how it was allocated.
    u8* data;
    // Unique within a region, but snapshots in several regions may share an id; the count in
    // dl->snapshot_ids covers them all.
    u32 id;
};

// These numbers go out in the messages and are what user space parses by, so they must not be
// renumbered.
constexpr u16 DEVLINK_ATTR_REGION_SIZE = 89;
constexpr u16 DEVLINK_ATTR_REGION_SNAPSHOTS = 90;
constexpr u16 DEVLINK_ATTR_REGION_SNAPSHOT = 91;
constexpr u16 DEVLINK_ATTR_REGION_CHUNKS = 93;
constexpr u16 DEVLINK_ATTR_REGION_CHUNK = 94;
constexpr u16 DEVLINK_ATTR_REGION_CHUNK_DATA = 95;
constexpr u16 DEVLINK_ATTR_REGION_MAX_SNAPSHOTS = 170;
// Upper limit for the data in one chunk attribute, and the size of the buffer each chunk passes
// through.
constexpr u32 DEVLINK_REGION_READ_CHUNK_SIZE = 256;

inline devlink_region* region_of(list_head* p) { return list_entry(p, devlink_region, list); }
inline devlink_snapshot* snapshot_of(list_head* p) { return list_entry(p, devlink_snapshot, list); }
// The ops table that does not match port is null, so testing port is what keeps this from reading
// through a null pointer.
inline const char* region_name(const devlink_region* r) { return r->port ? r->port_ops->name : r->ops->name; }

// Searches only the list it is given. A name is thus unique within the instance's list or within
// one port's list, and the same name may appear in both.
devlink_region* devlink_region_get_by_name(list_head* regions, const char* name)
{
    for (list_head* p = regions->next; p != regions; p = p->next)
        if (!strcmp(region_name(region_of(p)), name))
            return region_of(p);
    return nullptr;
}

// Call with the snapshot lock held and keep it while using the result, because deletion frees
// snapshots under that lock.
devlink_snapshot* devlink_region_snapshot_get_by_id(devlink_region* region, u32 id)
{
    for (list_head* p = region->snapshot_list.next; p != &region->snapshot_list; p = p->next)
        if (snapshot_of(p)->id == id)
            return snapshot_of(p);
    return nullptr;
}

// Writes a nest with one entry per snapshot; a region without snapshots gets an empty nest. If
// room runs out, cancelling the outer nest also drops the entries already written.
int devlink_nl_region_snapshots_id_put(sk_buff* msg, devlink_region* region)
{
    nlattr* list = nla_nest_start_noflag(msg, DEVLINK_ATTR_REGION_SNAPSHOTS);
    if (!list)
        return -EMSGSIZE;
    for (list_head* p = region->snapshot_list.next; p != &region->snapshot_list; p = p->next) {
        nlattr* one = nla_nest_start_noflag(msg, DEVLINK_ATTR_REGION_SNAPSHOT);
        if (!one || nla_put_u32(msg, DEVLINK_ATTR_REGION_SNAPSHOT_ID, snapshot_of(p)->id)) {
            nla_nest_cancel(msg, list);
            return -EMSGSIZE;
        }
        nla_nest_end(msg, one);
    }
    nla_nest_end(msg, list);
    return 0;
}

// The full description of a region for get and dump. A failure cancels the whole message, so a
// dump buffer ends with the last region that fitted completely.
int devlink_nl_region_fill(sk_buff* msg, devlink* dl, u8 cmd, u32 portid, u32 seq, int flags,
                           devlink_region* region)
{
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl) ||
        (region->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, region->port->index)) ||
        nla_put_string(msg, DEVLINK_ATTR_REGION_NAME, region_name(region)) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_REGION_SIZE, region->size, DEVLINK_ATTR_PAD) ||
        nla_put_u32(msg, DEVLINK_ATTR_REGION_MAX_SNAPSHOTS, region->max_snapshots) ||
        devlink_nl_region_snapshots_id_put(msg, region)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// The notification format: a snapshot's id, or the region's size.
sk_buff* devlink_nl_region_notify_build(devlink_region* region, devlink_snapshot* snapshot, u8 cmd, u32 portid,
                                        u32 seq)
{
    // Broadcasts pass 0 for portid and seq; the snapshot command passes the requester's values and
    // uses the same format as its reply.
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return static_cast<sk_buff*>(ERR_PTR(-ENOMEM));
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, 0, cmd);
    if (!hdr || devlink_nl_put_handle(msg, region->dl) ||
        (region->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, region->port->index)) ||
        nla_put_string(msg, DEVLINK_ATTR_REGION_NAME, region_name(region)) ||
        (snapshot ? nla_put_u32(msg, DEVLINK_ATTR_REGION_SNAPSHOT_ID, snapshot->id)
                  : nla_put_u64_64bit(msg, DEVLINK_ATTR_REGION_SIZE, region->size, DEVLINK_ATTR_PAD))) {
        // Freeing the buffer discards whatever was written, so the header needs no separate
        // cancel.
        nlmsg_free(msg);
        return static_cast<sk_buff*>(ERR_PTR(-EMSGSIZE));
    }
    genlmsg_end(msg, hdr);
    return msg;
}

// A null snapshot announces the region itself. Nothing is sent while the instance is not
// registered. A message that cannot be built is dropped silently, so callers must not count on
// delivery.
void devlink_nl_region_notify(devlink_region* region, devlink_snapshot* snapshot, u8 cmd)
{
    devlink* dl = region->dl;
    WARN_ON(cmd != DEVLINK_CMD_REGION_NEW && cmd != DEVLINK_CMD_REGION_DEL);
    if (!devl_is_registered(dl))
        return;
    sk_buff* msg = devlink_nl_region_notify_build(region, snapshot, cmd, 0, 0);
    if (IS_ERR(msg))
        return;
    devlink_nl_notify_send(dl, msg);
}

// ---- Snapshot id use counts ----

int __devlink_snapshot_id_increment(devlink* dl, u32 id)
{
    // Load and store happen under one hold of the lock; otherwise two users could read the same
    // count and one use would be lost.
    xa_lock(&dl->snapshot_ids);
    void* p = xa_load(&dl->snapshot_ids, id);
    int err = 0;
    // The id must already be in the array, reserved by a driver or entered by the snapshot
    // command. The count is stored directly in the entry as an xarray value, not behind a pointer.
    if (WARN_ON(!p) || WARN_ON(!xa_is_value(p))) {
        err = -EINVAL;
    } else {
        // The array's lock is a spinlock, so an allocation made under it must not sleep.
        void* r = __xa_store(&dl->snapshot_ids, id, xa_mk_value(xa_to_value(p) + 1), GFP_ATOMIC);
        if (xa_is_err(r))
            err = xa_err(r);
    }
    xa_unlock(&dl->snapshot_ids);
    return err;
}

// Drops one use and erases the entry with the last, which makes the id available again. A count of
// 2 is stored back as 1; a count of 1 is erased, and so is the 0 that an id has between its
// insertion and its first snapshot.
void __devlink_snapshot_id_decrement(devlink* dl, u32 id)
{
    xa_lock(&dl->snapshot_ids);
    void* p = xa_load(&dl->snapshot_ids, id);
    if (WARN_ON(!p) || WARN_ON(!xa_is_value(p))) {
        xa_unlock(&dl->snapshot_ids);
        return;
    }
    unsigned long count = xa_to_value(p);
    if (count > 1)
        __xa_store(&dl->snapshot_ids, id, xa_mk_value(count - 1), GFP_ATOMIC);
    else
        __xa_erase(&dl->snapshot_ids, id);
    xa_unlock(&dl->snapshot_ids);
}

// Enters an id chosen by user space, with no use yet; the snapshot made next raises it to 1. An id
// known anywhere in the instance is -EEXIST. A stored zero still loads as a non-null entry,
// because xarray values are tagged, so a repeated insert is noticed.
int __devlink_snapshot_id_insert(devlink* dl, u32 id)
{
    xa_lock(&dl->snapshot_ids);
    int err = 0;
    if (xa_load(&dl->snapshot_ids, id)) {
        err = -EEXIST;
    } else {
        void* r = __xa_store(&dl->snapshot_ids, id, xa_mk_value(0), GFP_ATOMIC);
        if (xa_is_err(r))
            err = xa_err(r);
    }
    xa_unlock(&dl->snapshot_ids);
    return err;
}

// Picks a free id and starts it at 1. That use belongs to the caller, who has to give it back with
// a decrement.
int __devlink_region_snapshot_id_get(devlink* dl, u32* id)
{
    return xa_alloc(&dl->snapshot_ids, id, xa_mk_value(1), xa_limit_32b, GFP_KERNEL);
}

// ---- Snapshots (the snapshot lock held) ----

int __devlink_region_snapshot_create(devlink_region* region, u8* data, u32 snapshot_id)
{
    // Takes over data only on success. After any error the buffer is still the caller's to
    // release.
    devlink* dl = region->dl;
    if (region->cur_snapshots == region->max_snapshots)
        return -ENOSPC;
    if (devlink_region_snapshot_get_by_id(region, snapshot_id))
        return -EEXIST;
    auto* snapshot = static_cast<devlink_snapshot*>(kzalloc(sizeof(devlink_snapshot), GFP_KERNEL));
    if (!snapshot)
        return -ENOMEM;
    // Done after the other steps that can fail, so undoing a failure here means freeing the
    // snapshot and nothing more.
    int err = __devlink_snapshot_id_increment(dl, snapshot_id);
    if (err) {
        kfree(snapshot);
        return err;
    }
    snapshot->id = snapshot_id;
    snapshot->region = region;
    snapshot->data = data;
    list_add_tail(&snapshot->list, &region->snapshot_list);
    region->cur_snapshots++;
    // Sent once the snapshot is listed and its fields are filled in, since the message reads the
    // id.
    devlink_nl_region_notify(region, snapshot, DEVLINK_CMD_REGION_NEW);
    return 0;
}

// The notice is built first, while the snapshot is intact. The data goes back through the driver's
// destructor, then the id's use is dropped, and the structure is freed last because its id is read
// until then. The caller's pointer is dead afterwards.
void devlink_region_snapshot_del(devlink_region* region, devlink_snapshot* snapshot)
{
    devlink* dl = region->dl;
    devlink_nl_region_notify(region, snapshot, DEVLINK_CMD_REGION_DEL);
    region->cur_snapshots--;
    list_del(&snapshot->list);
    (region->port ? region->port_ops->destructor : region->ops->destructor)(snapshot->data);
    __devlink_snapshot_id_decrement(dl, snapshot->id);
    kfree(snapshot);
}

int devlink_nl_region_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    u32 idx = 0;
    // The index runs on from the instance's list through all ports' lists, so one number marks the
    // place. It moves before the fill is tried, hence idx - 1: if the region at index 2 does not
    // fit, idx is already 3 and 2 is saved.
    auto fill = [&](devlink_region* region) {
        if (idx++ < state->idx)
            return 0;
        int err = devlink_nl_region_fill(msg, dl, DEVLINK_CMD_REGION_GET, NETLINK_CB(cb->skb).portid,
                                         cb->nlh->nlmsg_seq, flags, region);
        if (err)
            state->idx = idx - 1;
        return err;
    };
    for (list_head* p = dl->region_list.next; p != &dl->region_list; p = p->next)
        if (int err = fill(region_of(p)))
            return err;
    unsigned long port_index;
    void* entry;
    xa_for_each(&dl->ports, port_index, entry) {
        auto* port = static_cast<devlink_port*>(entry);
        for (list_head* p = port->region_list.next; p != &port->region_list; p = p->next)
            if (int err = fill(region_of(p)))
                return err;
    }
    return 0;
}

// The region a request names: among the port's regions with attribute 3,
// else the instance's. A port that does not exist is -ENODEV.
devlink_region* devlink_region_from_attrs(devlink* dl, nlattr** attrs, devlink_port** port_out)
{
    // The name attribute is read without a test, so callers must check that it is present. The
    // result has two failure forms, ERR_PTR for a missing port and null for an unknown name, and
    // callers have to handle both.
    devlink_port* port = nullptr;
    if (attrs[DEVLINK_ATTR_PORT_INDEX]) {
        port = devlink_port_get_by_index(dl, nla_get_u32(attrs[DEVLINK_ATTR_PORT_INDEX]));
        if (!port)
            return static_cast<devlink_region*>(ERR_PTR(-ENODEV));
    }
    if (port_out)
        *port_out = port;
    auto* name = static_cast<const char*>(nla_data(attrs[DEVLINK_ATTR_REGION_NAME]));
    devlink_region* region = devlink_region_get_by_name(port ? &port->region_list : &dl->region_list, name);
    return region;
}

}  // namespace

// ---- Commands ----

int devlink_nl_region_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!info->attrs[DEVLINK_ATTR_REGION_NAME]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_REGION_NAME);
        return -EINVAL;
    }
    devlink_region* region = devlink_region_from_attrs(dl, info->attrs, nullptr);
    if (IS_ERR(region))
        return int(PTR_ERR(region));
    if (!region)
        return -EINVAL;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_nl_region_fill(msg, dl, DEVLINK_CMD_REGION_GET, info->snd_portid, info->snd_seq, 0, region);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_nl_region_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_region_get_dump_one);
}

// Deletes one snapshot, which takes both a region name and a snapshot id. An id that the region
// does not hold is -EINVAL, even if another region has a snapshot with it.
int devlink_nl_cmd_region_del(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!info->attrs[DEVLINK_ATTR_REGION_NAME]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_REGION_NAME);
        return -EINVAL;
    }
    if (!info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_REGION_SNAPSHOT_ID);
        return -EINVAL;
    }
    u32 snapshot_id = nla_get_u32(info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]);
    devlink_region* region = devlink_region_from_attrs(dl, info->attrs, nullptr);
    if (IS_ERR(region))
        return int(PTR_ERR(region));
    if (!region)
        return -EINVAL;
    // Lookup and deletion share one hold of the lock, so the snapshot found cannot disappear in
    // between.
    mutex_guard g(&region->snapshot_lock);
    devlink_snapshot* snapshot = devlink_region_snapshot_get_by_id(region, snapshot_id);
    int err = -EINVAL;
    if (snapshot) {
        devlink_region_snapshot_del(region, snapshot);
        err = 0;
    }
    return err;
}

// Takes a snapshot now, under the requested id or a fresh one. A requested id is entered at 0 and
// raised to 1 by its snapshot. A fresh id starts at 1, rises to 2 with the snapshot and returns to
// 1 when the command gives up its own use.
int devlink_nl_cmd_region_new(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!info->attrs[DEVLINK_ATTR_REGION_NAME]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_REGION_NAME);
        nl_set_err_msg(info->extack, "No region name provided");
        return -EINVAL;
    }
    devlink_port* port = nullptr;
    devlink_region* region = devlink_region_from_attrs(dl, info->attrs, &port);
    if (IS_ERR(region))
        return int(PTR_ERR(region));
    if (!region) {
        nl_set_err_msg(info->extack, "The requested region does not exist");
        return -EINVAL;
    }
    // The capture hook is optional; a region without it gets snapshots only when the driver adds
    // them.
    bool has_snapshot = port ? region->port_ops->snapshot != nullptr : region->ops->snapshot != nullptr;
    if (!has_snapshot) {
        nl_set_err_msg(info->extack, "The requested region does not support taking an immediate snapshot");
        return -EOPNOTSUPP;
    }
    // Held to the end, so the checks on room and id stay true during the capture. The driver's
    // snapshot hook therefore runs under this lock and must not call
    // devlink_region_snapshot_create for the same region, which would deadlock.
    mutex_lock(&region->snapshot_lock);
    int err = 0;
    u32 snapshot_id = 0;
    u8* data = nullptr;
    bool allocated = false;
    // Creation tests this again, but testing here spares the device a capture that could not be
    // stored.
    if (region->cur_snapshots == region->max_snapshots) {
        nl_set_err_msg(info->extack, "The region has reached the maximum number of stored snapshots");
        err = -ENOSPC;
        goto unlock;
    }
    if (nlattr* a = info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]) {
        snapshot_id = nla_get_u32(a);
        if (devlink_region_snapshot_get_by_id(region, snapshot_id)) {
            nl_set_err_msg(info->extack, "The requested snapshot id is already in use");
            err = -EEXIST;
            goto unlock;
        }
        // An id that is free in this region may still be used by another region or reserved by a
        // driver, and then this fails. No use is held in that case, so the exit skips the
        // decrement.
        err = __devlink_snapshot_id_insert(dl, snapshot_id);
        if (err)
            goto unlock;
    } else {
        err = __devlink_region_snapshot_id_get(dl, &snapshot_id);
        if (err) {
            nl_set_err_msg(info->extack, "Failed to allocate a new snapshot id");
            goto unlock;
        }
        allocated = true;
    }
    err = port ? region->port_ops->snapshot(port, region->port_ops, info->extack, &data)
               : region->ops->snapshot(dl, region->ops, info->extack, &data);
    // Only the id is given back here; a hook that fails has to clean up any buffer of its own.
    if (err)
        goto err_decrement;
    err = __devlink_region_snapshot_create(region, data, snapshot_id);
    // Creation did not take the buffer over, so it has to be released here.
    if (err) {
        (port ? region->port_ops->destructor : region->ops->destructor)(data);
        goto err_decrement;
    }
    if (allocated) {
        // The command gives back the use its allocation held: the id now
        // lives exactly as long as its snapshots.
        __devlink_snapshot_id_decrement(dl, snapshot_id);
        devlink_snapshot* snapshot = devlink_region_snapshot_get_by_id(region, snapshot_id);
        if (WARN_ON(!snapshot)) {
            err = -EINVAL;
            goto unlock;
        }
        // The requester did not choose the id, so this reply tells it which one was used. If the
        // reply cannot be built or sent, the snapshot is removed again and the error returned.
        sk_buff* msg = devlink_nl_region_notify_build(region, snapshot, DEVLINK_CMD_REGION_NEW, info->snd_portid,
                                                      info->snd_seq);
        err = IS_ERR(msg) ? int(PTR_ERR(msg)) : genlmsg_reply(msg, info);
        if (err)
            devlink_region_snapshot_del(region, snapshot);
    }
    goto unlock;
// One decrement fits both cases: an inserted id still at 0 and an allocated id at 1 are both
// erased by it.
err_decrement:
    __devlink_snapshot_id_decrement(dl, snapshot_id);
unlock:
    mutex_unlock(&region->snapshot_lock);
    return err;
}

namespace {

// Copies [offset, offset + size) of the region's data into the buffer.
struct region_source {
    devlink_region* region;
    devlink_port* port;
    devlink* dl;
    devlink_snapshot* snapshot;  // null: read the device directly
    netlink_ext_ack* extack;
    int operator()(u8* chunk, u32 size, u64 offset) const
    {
        // There is no bounds check here. The range must already lie within region->size, which the
        // read command ensures by cutting its end offset.
        if (snapshot) {
            memcpy(chunk, snapshot->data + offset, size);
            return 0;
        }
        if (port)
            return region->port_ops->read(port, region->port_ops, extack, offset, size, chunk);
        return region->ops->read(dl, region->ops, extack, offset, size, chunk);
    }
};

// Adds chunks from start_offset up to, but not including, end_offset. The position advances only
// after a complete chunk, so after an error new_offset names the first byte not delivered. When
// the buffer allocation fails, new_offset is not written at all.
int devlink_nl_region_read_fill(sk_buff* skb, const region_source& source, u64 start_offset, u64 end_offset,
                                u64* new_offset)
{
    u8* data = static_cast<u8*>(kzalloc(DEVLINK_REGION_READ_CHUNK_SIZE, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    u64 curr_offset = start_offset;
    int err = 0;
    while (curr_offset < end_offset) {
        // The last chunk may be short: reading from 100 to 400 gives 256 bytes at 100 and 44 bytes
        // at 356.
        u32 data_size = u32(end_offset - curr_offset < DEVLINK_REGION_READ_CHUNK_SIZE ? end_offset - curr_offset
                                                                                      : DEVLINK_REGION_READ_CHUNK_SIZE);
        err = source(data, data_size, curr_offset);
        if (err)
            break;
        nlattr* chunk_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_REGION_CHUNK);
        if (!chunk_attr) {
            err = -EINVAL;
            break;
        }
        // A full message is the usual way to stop before the end. Only the unfinished chunk is
        // dropped; the earlier ones stay valid, and the caller treats -EMSGSIZE as progress if
        // there was any.
        if (nla_put(skb, DEVLINK_ATTR_REGION_CHUNK_DATA, int(data_size), data) ||
            nla_put_u64_64bit(skb, DEVLINK_ATTR_REGION_CHUNK_ADDR, curr_offset, DEVLINK_ATTR_PAD)) {
            nla_nest_cancel(skb, chunk_attr);
            err = -EMSGSIZE;
            break;
        }
        nla_nest_end(skb, chunk_attr);
        curr_offset += data_size;
    }
    *new_offset = curr_offset;
    kfree(data);
    return err;
}

}  // namespace

// Reads a region over as many dump calls as it takes. Each call resumes at the offset kept in the
// dump state, fills one buffer and returns its length; once nothing is left it returns 0, which
// ends the dump.
int devlink_nl_cmd_region_read_dumpit(sk_buff* skb, netlink_callback* cb)
{
    const genl_dumpit_info* info = genl_dumpit_info_of(cb);
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    nlattr** attrs = info->info.attrs;
    netlink_ext_ack* extack = cb->extack;
    // Returns with the instance locked and referenced, so every exit below has to both unlock and
    // put it.
    devlink* dl = devlink_get_from_attrs_lock(sock_net(cb->skb->sk), attrs);
    if (IS_ERR(dl))
        return int(PTR_ERR(dl));
    int err = 0;
    // Declared ahead of the first goto, because C++ forbids jumping over an initialized
    // declaration. The end starts at the largest value, meaning as far as the region goes, and is
    // cut to the size further down.
    u64 start_offset, end_offset = ~u64(0), ret_offset;
    devlink_region* region;
    devlink_port* port = nullptr;
    region_source source{};
    void* hdr;
    nlattr* chunks_attr;
    u64 saved;
    memcpy(&saved, state->word64, sizeof(saved));
    start_offset = saved;
    nlattr* region_attr = attrs[DEVLINK_ATTR_REGION_NAME];
    if (!region_attr) {
        nl_set_err_msg(extack, "No region name provided");
        err = -EINVAL;
        goto out_unlock;
    }
    region = devlink_region_from_attrs(dl, attrs, &port);
    if (IS_ERR(region)) {
        err = int(PTR_ERR(region));
        goto out_unlock;
    }
    if (!region) {
        nl_set_err_msg_attr(extack, region_attr, "Requested region does not exist");
        err = -EINVAL;
        goto out_unlock;
    }
    // Snapshots come and go under the region's own lock (a driver may add
    // one from its context): held for the whole pass.
    mutex_lock(&region->snapshot_lock);
    source = {region, port, dl, nullptr, extack};
    // A request must choose exactly one source, a snapshot id or the direct flag; both together or
    // neither is -EINVAL.
    if (nlattr* snapshot_attr = attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]) {
        if (attrs[DEVLINK_ATTR_REGION_DIRECT]) {
            nl_set_err_msg_attr(extack, snapshot_attr, "Direct region read does not use snapshot");
            err = -EINVAL;
            goto out_region;
        }
        source.snapshot = devlink_region_snapshot_get_by_id(region, nla_get_u32(snapshot_attr));
        if (!source.snapshot) {
            nl_set_err_msg_attr(extack, snapshot_attr, "Requested snapshot does not exist");
            err = -EINVAL;
            goto out_region;
        }
    } else {
        if (!attrs[DEVLINK_ATTR_REGION_DIRECT]) {
            nl_set_err_msg(extack, "No snapshot id provided");
            err = -EINVAL;
            goto out_region;
        }
        if (port ? !region->port_ops->read : !region->ops->read) {
            nl_set_err_msg(extack, "Requested region does not support direct read");
            err = -EOPNOTSUPP;
            goto out_region;
        }
    }
    // The range counts only when address and length are both present; otherwise the whole region
    // is read.
    if (attrs[DEVLINK_ATTR_REGION_CHUNK_ADDR] && attrs[DEVLINK_ATTR_REGION_CHUNK_LEN]) {
        u64 addr = devlink_nla_get_u64(attrs[DEVLINK_ATTR_REGION_CHUNK_ADDR]);
        // Offset zero means nothing has been delivered yet, so the requested address applies. On
        // later calls the saved position must win, or the same data would be sent again.
        if (!start_offset)
            start_offset = addr;
        u64 len = devlink_nla_get_u64(attrs[DEVLINK_ATTR_REGION_CHUNK_LEN]);
        // A sum that wraps is taken as up to the end. Address 16 with a length of 2^64 - 1 wraps
        // to 15, which is below 16, so the end becomes the largest value.
        end_offset = addr + len < addr ? ~u64(0) : addr + len;
    }
    // This cut is what keeps the copy out of a snapshot within its buffer, and direct reads within
    // the region.
    if (end_offset > region->size)
        end_offset = region->size;
    if (start_offset == end_offset) {
        // Everything asked for has been read. A start past the end reads
        // no chunk below and is refused there.
        err = 0;
        goto out_region;
    }
    hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &devlink_nl_family,
                      NLM_F_ACK | NLM_F_MULTI, DEVLINK_CMD_REGION_READ);
    if (!hdr) {
        err = -EMSGSIZE;
        goto out_region;
    }
    if (devlink_nl_put_handle(skb, dl) ||
        (port && nla_put_u32(skb, DEVLINK_ATTR_PORT_INDEX, port->index)) ||
        nla_put_string(skb, DEVLINK_ATTR_REGION_NAME, static_cast<const char*>(nla_data(region_attr)))) {
        err = -EMSGSIZE;
        goto nla_put_failure;
    }
    chunks_attr = nla_nest_start(skb, DEVLINK_ATTR_REGION_CHUNKS);
    if (!chunks_attr) {
        err = -EMSGSIZE;
        goto nla_put_failure;
    }
    err = devlink_nl_region_read_fill(skb, source, start_offset, end_offset, &ret_offset);
    // Must come before ret_offset is looked at, because an allocation failure returns without
    // setting it. A full message is let through, as it may carry chunks.
    if (err && err != -EMSGSIZE)
        goto nla_put_failure;
    // Without a single chunk the next call would start at the same place, so this is an error
    // rather than an empty message. It covers a start beyond the end and a buffer too small for
    // one chunk.
    if (ret_offset == start_offset) {
        err = -EINVAL;
        goto nla_put_failure;
    }
    // Saved only when the message carries data, so the position moves exactly as far as the chunks
    // being sent.
    memcpy(state->word64, &ret_offset, sizeof(ret_offset));
    nla_nest_end(skb, chunks_attr);
    genlmsg_end(skb, hdr);
    mutex_unlock(&region->snapshot_lock);
    devl_unlock(dl);
    devlink_put(dl);
    return int(skb->len);
// The labels fall through and undo in reverse order: first the message, then the snapshot lock,
// then the instance's lock and reference.
nla_put_failure:
    genlmsg_cancel(skb, hdr);
out_region:
    mutex_unlock(&region->snapshot_lock);
out_unlock:
    devl_unlock(dl);
    devlink_put(dl);
    return err;
}

// ---- Driver interface ----

void devlink_regions_notify_register(devlink* dl)
{
    // The null snapshot selects the format that carries the region's size.
    for (list_head* p = dl->region_list.next; p != &dl->region_list; p = p->next)
        devlink_nl_region_notify(region_of(p), nullptr, DEVLINK_CMD_REGION_NEW);
}

// Goes through the list backwards, so regions are withdrawn in the opposite order to their
// announcement.
void devlink_regions_notify_unregister(devlink* dl)
{
    for (list_head* p = dl->region_list.prev; p != &dl->region_list; p = p->prev)
        devlink_nl_region_notify(region_of(p), nullptr, DEVLINK_CMD_REGION_DEL);
}

namespace {

// Shared by both ways to create a region. Callers pass one ops table, the one that matches port,
// and null for the other. The region is not listed yet; the caller does that under the instance
// lock.
devlink_region* devlink_region_alloc(devlink* dl, devlink_port* port, const devlink_region_ops* ops,
                                     const devlink_port_region_ops* port_ops, u32 region_max_snapshots,
                                     u64 region_size)
{
    auto* region = static_cast<devlink_region*>(kzalloc(sizeof(devlink_region), GFP_KERNEL));
    if (!region)
        return static_cast<devlink_region*>(ERR_PTR(-ENOMEM));
    region->dl = dl;
    region->port = port;
    region->ops = ops;
    region->port_ops = port_ops;
    region->max_snapshots = region_max_snapshots;
    region->size = region_size;
    // A zeroed head is not an empty list: its next must point back at the head, or the walks and
    // list_empty would go wrong.
    INIT_LIST_HEAD(&region->snapshot_list);
    __mutex_init(&region->snapshot_lock, "&region->snapshot_lock", nullptr);
    return region;
}

}  // namespace

// Creates a region of the instance itself; the caller holds the instance lock. Failures come back
// as ERR_PTR, never as null.
devlink_region* devl_region_create(devlink* dl, const devlink_region_ops* ops, u32 region_max_snapshots,
                                   u64 region_size)
{
    // The destructor is mandatory because deleting a snapshot calls it without a test. The
    // snapshot and read hooks may be null and are tested before use.
    if (WARN_ON(!ops) || WARN_ON(!ops->destructor))
        return static_cast<devlink_region*>(ERR_PTR(-EINVAL));
    if (devlink_region_get_by_name(&dl->region_list, ops->name))
        return static_cast<devlink_region*>(ERR_PTR(-EEXIST));
    devlink_region* region = devlink_region_alloc(dl, nullptr, ops, nullptr, region_max_snapshots, region_size);
    if (IS_ERR(region))
        return region;
    list_add_tail(&region->list, &dl->region_list);
    devlink_nl_region_notify(region, nullptr, DEVLINK_CMD_REGION_NEW);
    return region;
}
EXPORT_SYMBOL(devl_region_create);

// For callers that do not hold the instance lock. Calling it with the lock held would deadlock.
devlink_region* devlink_region_create(devlink* dl, const devlink_region_ops* ops, u32 region_max_snapshots,
                                      u64 region_size)
{
    devl_lock(dl);
    devlink_region* region = devl_region_create(dl, ops, region_max_snapshots, region_size);
    devl_unlock(dl);
    return region;
}
EXPORT_SYMBOL(devlink_region_create);

// Creates a region on a port and takes the instance lock itself. The name has to be new only among
// this port's regions.
devlink_region* devlink_port_region_create(devlink_port* port, const devlink_port_region_ops* ops,
                                           u32 region_max_snapshots, u64 region_size)
{
    // This only warns; creation goes on.
    WARN_ON(!port->initialized);
    if (WARN_ON(!ops) || WARN_ON(!ops->destructor))
        return static_cast<devlink_region*>(ERR_PTR(-EINVAL));
    devlink* dl = port->dl;
    devl_lock(dl);
    devlink_region* region;
    if (devlink_region_get_by_name(&port->region_list, ops->name)) {
        region = static_cast<devlink_region*>(ERR_PTR(-EEXIST));
    } else {
        region = devlink_region_alloc(dl, port, nullptr, ops, region_max_snapshots, region_size);
        if (!IS_ERR(region)) {
            list_add_tail(&region->list, &port->region_list);
            devlink_nl_region_notify(region, nullptr, DEVLINK_CMD_REGION_NEW);
        }
    }
    devl_unlock(dl);
    return region;
}
EXPORT_SYMBOL(devlink_port_region_create);

// The caller holds the instance lock. Snapshots go first, because deleting one needs the region's
// hooks and name. The region's own notice is sent after it leaves the list but before it is freed.
void devl_region_destroy(devlink_region* region)
{
    {
        // The inner block makes the guard unlock before the region is freed; otherwise it would
        // touch the mutex in freed memory.
        mutex_guard g(&region->snapshot_lock);
        while (!list_empty(&region->snapshot_list))
            devlink_region_snapshot_del(region, snapshot_of(region->snapshot_list.next));
    }
    list_del(&region->list);
    devlink_nl_region_notify(region, nullptr, DEVLINK_CMD_REGION_DEL);
    kfree(region);
}
EXPORT_SYMBOL(devl_region_destroy);

void devlink_region_destroy(devlink_region* region)
{
    // Fetched beforehand, because the region is gone by the time the lock is released.
    devlink* dl = region->dl;
    devl_lock(dl);
    devl_region_destroy(region);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_region_destroy);

// Reserves an id that a driver may use for snapshots in several regions. The count is 1 here, 3
// after two snapshots and 2 after the driver's put; the id is freed when both snapshots are
// deleted.
int devlink_region_snapshot_id_get(devlink* dl, u32* id) { return __devlink_region_snapshot_id_get(dl, id); }
EXPORT_SYMBOL(devlink_region_snapshot_id_get);

// Each successful get needs one put. Snapshots hold uses of their own, so they keep the id alive
// after it.
void devlink_region_snapshot_id_put(devlink* dl, u32 id) { __devlink_snapshot_id_decrement(dl, id); }
EXPORT_SYMBOL(devlink_region_snapshot_id_put);

// Adds a snapshot the driver has already captured, under an id it has reserved. It takes the
// region's snapshot lock and not the instance lock, and it may sleep. The region owns data only if
// 0 is returned.
int devlink_region_snapshot_create(devlink_region* region, u8* data, u32 snapshot_id)
{
    mutex_guard g(&region->snapshot_lock);
    int err = __devlink_region_snapshot_create(region, data, snapshot_id);
    return err;
}
EXPORT_SYMBOL(devlink_region_snapshot_create);

}  // namespace orvek
