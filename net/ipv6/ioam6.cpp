// In-situ OAM over IPv6: the namespaces this node takes part in and the
// opaque-state schemas attached to them, kept per network namespace; the
// "IOAM6" generic netlink family that manages them; and the filling of this
// node's data into a pre-allocated trace option of a received packet.
#include <orvek/addrconf.h>
#include <orvek/bitops.h>
#include <orvek/byteorder.h>
#include <orvek/capability.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/genetlink.h>
#include <orvek/ioam6.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/rhashtable.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

namespace orvek {

// The record's name is also the lookup function's.
using ioam6_ns_rec = struct ioam6_namespace;

namespace {

// Schema ids travel in 24 bits of the snapshot header (IOAM6_MAX_SCHEMA_ID).
constexpr u32 IOAM6_U32_UNAVAILABLE = 0xffffffffu;
// All ones stands for "no wide data". ioam6_genl_addns() stores it when the attribute is absent
// and the dump then omits the attribute, so an explicit all-ones value from user space looks the
// same as none.
constexpr u64 IOAM6_U64_UNAVAILABLE = ~u64(0);

// Returns 0 on a match, as rhashtable expects. The id is compared in its stored big-endian form,
// so lookups must pass a be16 key: on a little-endian machine a host-order 1 would not find
// namespace 1.
int ioam6_ns_cmpfn(rhashtable_compare_arg* arg, const void* obj)
{
    auto* ns = static_cast<const ioam6_ns_rec*>(obj);
    return memcmp(&ns->id, arg->key, sizeof(ns->id));
}

// Schema ids, unlike namespace ids, are stored in host order, so the key is a plain u32.
int ioam6_sc_cmpfn(rhashtable_compare_arg* arg, const void* obj)
{
    auto* sc = static_cast<const ioam6_schema*>(obj);
    return memcmp(&sc->id, arg->key, sizeof(sc->id));
}

// The table hashes the key bytes given by key_offset and key_len; they must stay the same bytes
// that the compare function looks at, or equal ids could land in different buckets.
constinit const rhashtable_params rht_ns_params = {
    .key_len = sizeof(be16),
    .key_offset = u16(offsetof(ioam6_ns_rec, id)),
    .head_offset = u16(offsetof(ioam6_ns_rec, head)),
    .automatic_shrinking = true,
    .obj_cmpfn = ioam6_ns_cmpfn,
};

constinit const rhashtable_params rht_sc_params = {
    .key_len = sizeof(u32),
    .key_offset = u16(offsetof(ioam6_schema, id)),
    .head_offset = u16(offsetof(ioam6_schema, head)),
    .automatic_shrinking = true,
    .obj_cmpfn = ioam6_sc_cmpfn,
};

// The pointer is set at the end of ioam6_net_init() and cleared by ioam6_net_exit(); the callers
// below, apart from the exit path, use it without a null check.
ioam6_pernet_data* ioam6_pernet(struct net* net) { return net->ipv6.ioam6_data; }

// Freeing waits for an RCU grace period because the dumps and the trace filling read records
// without the mutex. The unused second parameter gives the shape rhashtable_free_and_destroy()
// calls back; the delete commands pass null for it.
void ioam6_free_ns(void* ptr, void*) { kfree_rcu(static_cast<ioam6_ns_rec*>(ptr), rcu); }
void ioam6_free_sc(void* ptr, void*) { kfree_rcu(static_cast<ioam6_schema*>(ptr), rcu); }

}  // namespace

// Takes the id in network byte order and returns null when it is unknown. No reference is taken,
// so the caller must stay inside an RCU read section for as long as it uses the result.
struct ioam6_namespace* ioam6_namespace(struct net* net, be16 id)
{
    ioam6_pernet_data* nsdata = ioam6_pernet(net);
    return static_cast<ioam6_ns_rec*>(rhashtable_lookup_fast(&nsdata->namespaces, &id, rht_ns_params));
}

// ---- The "IOAM6" family ----

namespace {

// Declared ahead of its definition because the dump functions need the family for their headers,
// while the family's operation table needs the dump functions.
extern genl_family ioam6_genl_family;

// Copies the payload out in host order. The attribute must be present and long enough: presence is
// checked by the handlers, the length by the policy tables.
u16 attr_u16(const nlattr* a)
{
    u16 v;
    memcpy(&v, nla_data(a), sizeof(v));
    return v;
}
u32 attr_u32(const nlattr* a)
{
    u32 v;
    memcpy(&v, nla_data(a), sizeof(v));
    return v;
}

// Creates a namespace with no schema attached; ioam6_genl_ns_set_schema() makes that link later.
int ioam6_genl_addns(sk_buff* skb, genl_info* info)
{
    if (!info->attrs[IOAM6_ATTR_NS_ID])
        return -EINVAL;
    ioam6_pernet_data* nsdata = ioam6_pernet(genl_info_net(info));
    be16 id = cpu_to_be16(attr_u16(info->attrs[IOAM6_ATTR_NS_ID]));

    // The family runs its handlers in parallel, so this mutex is what keeps the duplicate check,
    // the insertion and the schema links of concurrent commands apart.
    mutex_guard g(&nsdata->lock);
    if (rhashtable_lookup_fast(&nsdata->namespaces, &id, rht_ns_params))
        return -EEXIST;
    auto* ns = static_cast<ioam6_ns_rec*>(kzalloc(sizeof(ioam6_ns_rec), GFP_KERNEL));
    if (!ns)
        return -ENOMEM;
    // The record is filled completely before the insertion below, since lock-free readers can find
    // it from that moment on.
    ns->id = id;
    ns->data = info->attrs[IOAM6_ATTR_NS_DATA] ? cpu_to_be32(attr_u32(info->attrs[IOAM6_ATTR_NS_DATA]))
                                                : cpu_to_be32(IOAM6_U32_UNAVAILABLE);
    ns->data_wide = info->attrs[IOAM6_ATTR_NS_DATA_WIDE]
                        ? cpu_to_be64(nla_get_u64(info->attrs[IOAM6_ATTR_NS_DATA_WIDE]))
                        : cpu_to_be64(IOAM6_U64_UNAVAILABLE);
    RCU_INIT_POINTER(ns->schema, static_cast<ioam6_schema*>(nullptr));
    int err = rhashtable_lookup_insert_fast(&nsdata->namespaces, &ns->head, rht_ns_params);
    // A failed insertion means no reader has seen the record, so it can be freed at once without a
    // grace period.
    if (err)
        kfree(ns);
    return err;
}

// Removes a namespace but leaves its schema in place, merely unattached and free to be given to
// another namespace.
int ioam6_genl_delns(sk_buff* skb, genl_info* info)
{
    if (!info->attrs[IOAM6_ATTR_NS_ID])
        return -EINVAL;
    ioam6_pernet_data* nsdata = ioam6_pernet(genl_info_net(info));
    be16 id = cpu_to_be16(attr_u16(info->attrs[IOAM6_ATTR_NS_ID]));

    mutex_guard g(&nsdata->lock);
    auto* ns = static_cast<ioam6_ns_rec*>(rhashtable_lookup_fast(&nsdata->namespaces, &id, rht_ns_params));
    if (!ns)
        return -ENOENT;
    // The mutex, not an RCU read section, keeps the link stable here; that is why the dereference
    // condition is simply true.
    ioam6_schema* sc = rcu_dereference_protected(ns->schema, true);
    // Unhashing comes first: if it fails, the record and its schema link are still intact. After
    // it, no new lookup can find the namespace.
    int err = rhashtable_remove_fast(&nsdata->namespaces, &ns->head, rht_ns_params);
    if (err)
        return err;
    // The back pointer must be cleared before the free is queued, or a schema dump starting after
    // the grace period would follow it into freed memory.
    if (sc)
        rcu_assign_pointer(sc->ns, static_cast<ioam6_ns_rec*>(nullptr));
    ioam6_free_ns(ns, nullptr);
    return 0;
}

// One dump record; -EMSGSIZE when it does not fit (nothing of it is left).
int ioam6_dumpns_element(ioam6_ns_rec* ns, u32 portid, u32 seq, sk_buff* skb)
{
    // A null header means the message had no room left for it; ioam6_dump() treats that like any
    // other record that does not fit.
    void* hdr = genlmsg_put(skb, portid, seq, &ioam6_genl_family, NLM_F_MULTI, IOAM6_CMD_DUMP_NAMESPACES);
    if (!hdr)
        return -ENOMEM;
    // Values are held in network order for the trace and converted back here, so user space gets
    // the host-order numbers it sent.
    u32 data = be32_to_cpu(ns->data);
    u64 data_wide = be64_to_cpu(ns->data_wide);
    if (nla_put_u16(skb, IOAM6_ATTR_NS_ID, be16_to_cpu(ns->id)) ||
        (data != IOAM6_U32_UNAVAILABLE && nla_put_u32(skb, IOAM6_ATTR_NS_DATA, data)) ||
        (data_wide != IOAM6_U64_UNAVAILABLE &&
         nla_put_u64_64bit(skb, IOAM6_ATTR_NS_DATA_WIDE, data_wide, IOAM6_ATTR_PAD)))
        goto nla_put_failure;
    {
        // Dumps do not take the mutex, so the schema may be detached and freed meanwhile; the read
        // section keeps it alive while its id is copied.
        rcu_read_guard g;
        ioam6_schema* sc = rcu_dereference(ns->schema);
        if (sc && nla_put_u32(skb, IOAM6_ATTR_SC_ID, sc->id))
            goto nla_put_failure;
    }
    genlmsg_end(skb, hdr);
    return 0;

nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

int ioam6_dumpsc_element(ioam6_schema* sc, u32 portid, u32 seq, sk_buff* skb)
{
    void* hdr = genlmsg_put(skb, portid, seq, &ioam6_genl_family, NLM_F_MULTI, IOAM6_CMD_DUMP_SCHEMAS);
    if (!hdr)
        return -ENOMEM;
    // The data goes out at its padded length: a schema added with 5 bytes is reported with 8.
    if (nla_put_u32(skb, IOAM6_ATTR_SC_ID, sc->id) || nla_put(skb, IOAM6_ATTR_SC_DATA, sc->len, sc->data))
        goto nla_put_failure;
    {
        // As with namespaces, the link is read under RCU, and the namespace id is left out when
        // the schema is unattached.
        rcu_read_guard g;
        ioam6_ns_rec* ns = rcu_dereference(sc->ns);
        if (ns && nla_put_u16(skb, IOAM6_ATTR_NS_ID, be16_to_cpu(ns->id)))
            goto nla_put_failure;
    }
    genlmsg_end(skb, hdr);
    return 0;

nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

// Dump state: slot 0 the table walker, slot 1 set when the element the
// walker stands on did not fit and is to be sent first by the next call.
int ioam6_dump_start(netlink_callback* cb, rhashtable* table)
{
    // The walker must survive between the calls of one dump, so it lives on the heap and is owned
    // by the callback until ioam6_dump_done().
    auto* iter = reinterpret_cast<rhashtable_iter*>(cb->args[0]);
    if (!iter) {
        iter = static_cast<rhashtable_iter*>(kmalloc(sizeof(*iter), GFP_KERNEL));
        if (!iter)
            return -ENOMEM;
        cb->args[0] = reinterpret_cast<long>(iter);
    }
    cb->args[1] = 0;
    rhashtable_walk_enter(table, iter);
    return 0;
}

int ioam6_dump_done(netlink_callback* cb)
{
    auto* iter = reinterpret_cast<rhashtable_iter*>(cb->args[0]);
    // The slot is still null when the start callback could not allocate the walker; then there is
    // nothing to leave or free.
    if (iter) {
        rhashtable_walk_exit(iter);
        kfree(iter);
        cb->args[0] = 0;
    }
    return 0;
}

// Walks on from where the previous call stopped. An element that does not
// fit is kept for the next call; the call then returns the bytes already
// in the buffer (so that the dump goes on), or the element's error when
// the buffer is empty (it fits no buffer).
template <typename T, int (*fill)(T*, u32, u32, sk_buff*)>
int ioam6_dump(sk_buff* skb, netlink_callback* cb)
{
    auto* iter = reinterpret_cast<rhashtable_iter*>(cb->args[0]);
    u32 portid = NETLINK_CB(cb->skb).portid;
    bool resume = cb->args[1] != 0;
    cb->args[1] = 0;
    int err;
    // The walk holds the RCU read lock until rhashtable_walk_stop(), so the fill function must not
    // sleep, and the element cannot be freed under it.
    rhashtable_walk_start(iter);
    for (;;) {
        // Peek returns the element the walker already stands on, next moves past it. Using next on
        // a resumed dump would lose the record that did not fit last time.
        void* obj = resume ? rhashtable_walk_peek(iter) : rhashtable_walk_next(iter);
        resume = false;
        if (IS_ERR(obj)) {
            // The table was resized and the walker went back to its start. The walk simply
            // continues, so a dump during a resize can list a record twice.
            if (PTR_ERR(obj) == -EAGAIN)
                continue;
            err = int(PTR_ERR(obj));
            break;
        }
        // At the end of the table the buffer length is returned: a positive value brings another
        // call, which finds nothing more and returns 0, and that ends the dump.
        if (!obj) {
            err = int(skb->len);
            break;
        }
        err = fill(static_cast<T*>(obj), portid, cb->nlh->nlmsg_seq, skb);
        if (err) {
            // No room for its header (-ENOMEM) or its attributes
            // (-EMSGSIZE): it leads the next part.
            cb->args[1] = 1;
            if (skb->len)
                err = int(skb->len);
            break;
        }
    }
    rhashtable_walk_stop(iter);
    return err;
}

int ioam6_genl_dumpns_start(netlink_callback* cb)
{
    return ioam6_dump_start(cb, &ioam6_pernet(sock_net(cb->skb->sk))->namespaces);
}
int ioam6_genl_dumpns(sk_buff* skb, netlink_callback* cb)
{
    return ioam6_dump<ioam6_ns_rec, ioam6_dumpns_element>(skb, cb);
}
int ioam6_genl_dumpns_done(netlink_callback* cb) { return ioam6_dump_done(cb); }

int ioam6_genl_dumpsc_start(netlink_callback* cb)
{
    return ioam6_dump_start(cb, &ioam6_pernet(sock_net(cb->skb->sk))->schemas);
}
int ioam6_genl_dumpsc(sk_buff* skb, netlink_callback* cb) { return ioam6_dump<ioam6_schema, ioam6_dumpsc_element>(skb, cb); }
int ioam6_genl_dumpsc_done(netlink_callback* cb) { return ioam6_dump_done(cb); }

// Stores a schema with its snapshot header already built, so that filling a trace is a plain copy.
// The schema starts out attached to no namespace.
int ioam6_genl_addsc(sk_buff* skb, genl_info* info)
{
    if (!info->attrs[IOAM6_ATTR_SC_ID] || !info->attrs[IOAM6_ATTR_SC_DATA])
        return -EINVAL;
    u32 id = attr_u32(info->attrs[IOAM6_ATTR_SC_ID]);
    // The snapshot header has 24 bits for the id: a larger one would spill
    // into the length byte.
    if (id > IOAM6_MAX_SCHEMA_ID)
        return -EINVAL;
    ioam6_pernet_data* nsdata = ioam6_pernet(genl_info_net(info));

    mutex_guard g(&nsdata->lock);
    if (rhashtable_lookup_fast(&nsdata->schemas, &id, rht_sc_params))
        return -EEXIST;
    // Trace data is counted in 4-byte units, so the length is rounded up: 5 bytes given become 8,
    // while 8 stay 8. The zeroed allocation provides the padding.
    int given = nla_len(info->attrs[IOAM6_ATTR_SC_DATA]);
    int len = (given + 3) & ~3;
    auto* sc = static_cast<ioam6_schema*>(kzalloc(sizeof(ioam6_schema) + size_t(len), GFP_KERNEL));
    if (!sc)
        return -ENOMEM;
    sc->id = id;
    sc->len = len;
    // The top byte is the data length in 4-byte units and the low 24 bits are the id: 8 bytes
    // under id 5 give 0x02000005. The header word itself is not counted.
    sc->hdr = cpu_to_be32(u32(sc->len >> 2) << 24 | sc->id);
    nla_memcpy(sc->data, info->attrs[IOAM6_ATTR_SC_DATA], len);
    RCU_INIT_POINTER(sc->ns, static_cast<ioam6_ns_rec*>(nullptr));
    int err = rhashtable_lookup_insert_fast(&nsdata->schemas, &sc->head, rht_sc_params);
    if (err)
        kfree(sc);
    return err;
}

// The mirror of ioam6_genl_delns(): unhash, clear the namespace's pointer to the schema, then free
// after a grace period. The namespace stays and goes on without a schema.
int ioam6_genl_delsc(sk_buff* skb, genl_info* info)
{
    if (!info->attrs[IOAM6_ATTR_SC_ID])
        return -EINVAL;
    ioam6_pernet_data* nsdata = ioam6_pernet(genl_info_net(info));
    u32 id = attr_u32(info->attrs[IOAM6_ATTR_SC_ID]);

    mutex_guard g(&nsdata->lock);
    auto* sc = static_cast<ioam6_schema*>(rhashtable_lookup_fast(&nsdata->schemas, &id, rht_sc_params));
    if (!sc)
        return -ENOENT;
    ioam6_ns_rec* ns = rcu_dereference_protected(sc->ns, true);
    int err = rhashtable_remove_fast(&nsdata->schemas, &sc->head, rht_sc_params);
    if (err)
        return err;
    if (ns)
        rcu_assign_pointer(ns->schema, static_cast<ioam6_schema*>(nullptr));
    ioam6_free_sc(sc, nullptr);
    return 0;
}

// Attaches a schema to a namespace, or detaches the current one. The link is one to one and kept
// in both records, so up to four pointers change, all under the mutex.
int ioam6_genl_ns_set_schema(sk_buff* skb, genl_info* info)
{
    if (!info->attrs[IOAM6_ATTR_NS_ID] || (!info->attrs[IOAM6_ATTR_SC_ID] && !info->attrs[IOAM6_ATTR_SC_NONE]))
        return -EINVAL;
    ioam6_pernet_data* nsdata = ioam6_pernet(genl_info_net(info));
    be16 ns_id = cpu_to_be16(attr_u16(info->attrs[IOAM6_ATTR_NS_ID]));

    mutex_guard g(&nsdata->lock);
    auto* ns = static_cast<ioam6_ns_rec*>(rhashtable_lookup_fast(&nsdata->namespaces, &ns_id, rht_ns_params));
    if (!ns)
        return -ENOENT;
    ioam6_schema* old_sc = rcu_dereference_protected(ns->schema, true);
    // The detach flag wins when a schema id is given as well. Detaching a namespace that has no
    // schema succeeds and changes nothing.
    if (info->attrs[IOAM6_ATTR_SC_NONE]) {
        if (old_sc)
            rcu_assign_pointer(old_sc->ns, static_cast<ioam6_ns_rec*>(nullptr));
        rcu_assign_pointer(ns->schema, static_cast<ioam6_schema*>(nullptr));
        return 0;
    }
    u32 sc_id = attr_u32(info->attrs[IOAM6_ATTR_SC_ID]);
    auto* sc = static_cast<ioam6_schema*>(rhashtable_lookup_fast(&nsdata->schemas, &sc_id, rht_sc_params));
    // An unknown schema is refused before any pointer is touched, so the namespace keeps its old
    // one.
    if (!sc)
        return -ENOENT;
    if (old_sc)
        rcu_assign_pointer(old_sc->ns, static_cast<ioam6_ns_rec*>(nullptr));
    rcu_assign_pointer(ns->schema, sc);
    // This must be read after the old schema's back pointer was cleared. When schema 7 is set
    // again on the namespace that has it, old_ns is then null; read earlier, it would be ns
    // itself, and the link just made would be wiped out.
    ioam6_ns_rec* old_ns = rcu_dereference_protected(sc->ns, true);
    if (old_ns)
        rcu_assign_pointer(old_ns->schema, static_cast<ioam6_schema*>(nullptr));
    rcu_assign_pointer(sc->ns, ns);
    return 0;
}

// Entries are placed by attribute number, so their order matters. An empty entry holds the place
// of a number that the command does not use.
constinit const nla_policy ioam6_genl_policy_addns[IOAM6_ATTR_NS_DATA_WIDE + 1] = {
    {},
    {.kind = nla_kind_u16},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u64},
};

constinit const nla_policy ioam6_genl_policy_delns[IOAM6_ATTR_NS_ID + 1] = {
    {},
    {.kind = nla_kind_u16},
};

// The length here is an upper bound on the schema data; the id's range is checked in
// ioam6_genl_addsc().
constinit const nla_policy ioam6_genl_policy_addsc[IOAM6_ATTR_SC_DATA + 1] = {
    {}, {}, {}, {},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_binary, .len = IOAM6_MAX_SCHEMA_DATA_LEN},
};

constinit const nla_policy ioam6_genl_policy_delsc[IOAM6_ATTR_SC_ID + 1] = {
    {}, {}, {}, {},
    {.kind = nla_kind_u32},
};

constinit const nla_policy ioam6_genl_policy_ns_sc[IOAM6_ATTR_SC_NONE + 1] = {
    {},
    {.kind = nla_kind_u16},
    {}, {},
    {.kind = nla_kind_u32},
    {},
    {.kind = nla_kind_flag},
};

// Requests are parsed leniently and dump requests are not checked for attributes, so a handler has
// to test for itself that what it needs is present.
constexpr u8 IOAM6_VALIDATE = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;

// Every command, the dumps included, requires network administration rights.
constinit const genl_ops ioam6_genl_ops[] = {
    {.doit = ioam6_genl_addns,
     .policy = ioam6_genl_policy_addns,
     .maxattr = IOAM6_ATTR_NS_DATA_WIDE,
     .cmd = IOAM6_CMD_ADD_NAMESPACE,
     .flags = GENL_ADMIN_PERM,
     .validate = IOAM6_VALIDATE},
    {.doit = ioam6_genl_delns,
     .policy = ioam6_genl_policy_delns,
     .maxattr = IOAM6_ATTR_NS_ID,
     .cmd = IOAM6_CMD_DEL_NAMESPACE,
     .flags = GENL_ADMIN_PERM,
     .validate = IOAM6_VALIDATE},
    {.start = ioam6_genl_dumpns_start,
     .dumpit = ioam6_genl_dumpns,
     .done = ioam6_genl_dumpns_done,
     .cmd = IOAM6_CMD_DUMP_NAMESPACES,
     .flags = GENL_ADMIN_PERM,
     .validate = IOAM6_VALIDATE},
    {.doit = ioam6_genl_addsc,
     .policy = ioam6_genl_policy_addsc,
     .maxattr = IOAM6_ATTR_SC_DATA,
     .cmd = IOAM6_CMD_ADD_SCHEMA,
     .flags = GENL_ADMIN_PERM,
     .validate = IOAM6_VALIDATE},
    {.doit = ioam6_genl_delsc,
     .policy = ioam6_genl_policy_delsc,
     .maxattr = IOAM6_ATTR_SC_ID,
     .cmd = IOAM6_CMD_DEL_SCHEMA,
     .flags = GENL_ADMIN_PERM,
     .validate = IOAM6_VALIDATE},
    {.start = ioam6_genl_dumpsc_start,
     .dumpit = ioam6_genl_dumpsc,
     .done = ioam6_genl_dumpsc_done,
     .cmd = IOAM6_CMD_DUMP_SCHEMAS,
     .flags = GENL_ADMIN_PERM,
     .validate = IOAM6_VALIDATE},
    {.doit = ioam6_genl_ns_set_schema,
     .policy = ioam6_genl_policy_ns_sc,
     .maxattr = IOAM6_ATTR_SC_NONE,
     .cmd = IOAM6_CMD_NS_SET_SCHEMA,
     .flags = GENL_ADMIN_PERM,
     .validate = IOAM6_VALIDATE},
};

// With parallel_ops the generic netlink lock is not held around handlers, which leaves
// nsdata->lock to serialize changes. Setting resv_start_op past the last command keeps the
// stricter check of the reserved header field off the existing ones.
constinit genl_family ioam6_genl_family = {
    .hdrsize = 0,
    .name = "IOAM6",
    .version = 1,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = u8(sizeof(ioam6_genl_ops) / sizeof(ioam6_genl_ops[0])),
    .resv_start_op = IOAM6_CMD_NS_SET_SCHEMA + 1,
    .ops = ioam6_genl_ops,
};

// ---- Trace data ----

void put_be32(u8*& p, u32 v)
{
    // The pointer is passed by reference and moves on, so the order of the calls in
    // ioam6_fill_trace_data() is the layout of the node's data.
    put_unaligned_be32(v, p);
    p += 4;
}

void put_be64(u8*& p, u64 v)
{
    put_unaligned_be32(u32(v >> 32), p);
    put_unaligned_be32(u32(v), p + 4);
    p += 8;
}

// Trace bits count from the most significant one: bit 0 is 0x80000000 and bit 22 is 0x00000200.
constexpr u32 trace_bit(int n) { return 1u << (31 - n); }

// Null for a missing device and also for a device without IPv6 state; the fill code writes
// "unavailable" in both cases.
inet6_dev* dev_cnf(const net_device* dev) { return dev ? __in6_dev_get(dev) : nullptr; }

}  // namespace

// Length of one node's fixed data in 4-byte units. Bits 0-7 and 11-21 take one unit, the wide bits
// 8-10 two. Type 0xc0800000 (bits 0, 1 and 8) gives 2 + 2 = 4. Bit 22 is left out because the
// schema's length varies.
u8 ioam6_trace_compute_nodelen(u32 trace_type)
{
    u8 nodelen = u8(hweight32(trace_type & 0xff1ffc00u));
    nodelen = u8(nodelen + (hweight32(trace_type & 0x00e00000u) << 1));
    return nodelen;
}

// Writes this node's fields in the order of the type bits. It must run inside an RCU read section.
// The space is reserved from the header's node length but filled by the type bits, so the two must
// agree on entry, as ioam6_trace_compute_nodelen() relates them.
void ioam6_fill_trace_data(sk_buff* skb, ioam6_ns_rec* ns, ioam6_trace_hdr* trace, bool is_input)
{
    if (ioam6_trace_overflow(trace))
        return;
    u32 type = be32_to_cpu(trace->type);
    // Read once and used for both the size and the copy, so a schema change in between cannot make
    // the two disagree.
    ioam6_schema* sc = rcu_dereference(ns->schema);

    unsigned sclen = 0;
    // One unit for the snapshot header plus the data: 8 bytes of schema make 3. Without a schema
    // the header word is still written.
    if (type & trace_bit(22))
        sclen = sc ? 1 + unsigned(sc->len >> 2) : 1;
    unsigned nodelen = ioam6_trace_nodelen(trace);
    unsigned remlen = ioam6_trace_remlen(trace);
    // A node that does not fit writes nothing and sets the overflow flag, which makes later calls
    // return at the top.
    if (!remlen || remlen < nodelen + sclen) {
        ioam6_trace_set_overflow(trace);
        return;
    }

    // Nodes fill the space from its end towards its start. With 10 units left, 3 of node data and
    // 2 of schema, writing starts at byte (10 - 5) * 4 = 20.
    u8* data = trace->data + (remlen - nodelen - sclen) * 4;
    dst_entry* dst = skb_dst(skb);
    net_device* out_dev = dst ? dst->device : nullptr;
    // Without an egress device the trace is left as it was: no data, no overflow flag, the same
    // remaining length.
    if (!out_dev)
        return;
    struct net* net = dev_net(out_dev);
    // Loopback as egress counts as having no egress interface, so its ids and queue depth are
    // reported as unavailable.
    bool out_loopback = out_dev->flags & IFF_LOOPBACK;
    inet6_dev* in_idev = dev_cnf(skb->dev);
    inet6_dev* out_idev = out_loopback ? nullptr : dev_cnf(out_dev);
    // On input the hop limit is recorded as if already decremented: 64 is written as 63.
    u8 hlim = u8(ipv6_hdr(skb)->hop_limit - (is_input ? 1 : 0));

    // Hop limit in the top byte, node id in the low 24 bits: 63 and id 5 give 0x3f000005.
    if (type & trace_bit(0))
        put_be32(data, u32(hlim) << 24 | (READ_ONCE(net->ipv6.sysctl_ioam6_id) & 0x00ffffffu));

    // Ingress id in the high half, egress id in the low half; 0xffff marks a missing side.
    if (type & trace_bit(1)) {
        u32 in_id = in_idev ? u16(READ_ONCE(in_idev->conf.ioam6_id)) : 0xffffu;
        u32 out_id = out_idev ? u16(READ_ONCE(out_idev->conf.ioam6_id)) : 0xffffu;
        put_be32(data, in_id << 16 | out_id);
    }

    // Both fields come from one clock reading, so the seconds and the fraction belong together. A
    // receive stamp is used unless it is monotonic, as that is not wall-clock time. The fraction
    // is in microseconds.
    if (type & (trace_bit(2) | trace_bit(3))) {
        timespec64 ts{};
        if (skb->dev) {
            if (skb->tstamp && !skb->mono_tstamp)
                ts = ktime_to_timespec64(skb->tstamp);
            else
                ktime_get_real_ts64(&ts);
        }
        if (type & trace_bit(2))
            put_be32(data, skb->dev ? u32(ts.tv_sec) : IOAM6_U32_UNAVAILABLE);
        if (type & trace_bit(3))
            put_be32(data, skb->dev ? u32(ts.tv_nsec / 1000) : IOAM6_U32_UNAVAILABLE);
    }

    // A field with no value still takes its unit, because the node length counts it and the
    // following fields would shift otherwise.
    if (type & trace_bit(4))
        put_be32(data, IOAM6_U32_UNAVAILABLE);

    if (type & trace_bit(5))
        put_be32(data, be32_to_cpu(ns->data));

    // The backlog belongs to the queue this packet would be sent on; a queue without a qdisc
    // reports 0.
    if (type & trace_bit(6)) {
        u32 backlog = IOAM6_U32_UNAVAILABLE;
        if (!out_loopback) {
            netdev_queue* txq = netdev_core_pick_tx(out_dev, skb, nullptr);
            Qdisc* qdisc = rcu_dereference(txq->qdisc);
            backlog = qdisc ? qdisc_backlog(qdisc) : 0;
        }
        put_be32(data, backlog);
    }

    if (type & trace_bit(7))
        put_be32(data, IOAM6_U32_UNAVAILABLE);

    if (type & trace_bit(8))
        put_be64(data, u64(hlim) << 56 | (READ_ONCE(net->ipv6.sysctl_ioam6_id_wide) & 0x00ffffffffffffffull));

    // Two full units here, ingress first, where the short form packs both ids into one.
    if (type & trace_bit(9)) {
        put_be32(data, in_idev ? READ_ONCE(in_idev->conf.ioam6_id_wide) : IOAM6_U32_UNAVAILABLE);
        put_be32(data, out_idev ? READ_ONCE(out_idev->conf.ioam6_id_wide) : IOAM6_U32_UNAVAILABLE);
    }

    if (type & trace_bit(10))
        put_be64(data, be64_to_cpu(ns->data_wide));

    if (type & trace_bit(11))
        put_be32(data, IOAM6_U32_UNAVAILABLE);

    // These bits carry no data of this node, but the node length counts a unit for each one set.
    for (int bit = 12; bit <= 21; bit++)
        if (type & trace_bit(bit))
            put_be32(data, IOAM6_U32_UNAVAILABLE);

    // The schema comes last since its length varies. With none attached, the word says length 0
    // and id 0xffffff. The data pointer is not advanced past the copy, so a field added after it
    // would have to do that first.
    if (type & trace_bit(22)) {
        if (!sc) {
            put_be32(data, 0x00ffffffu);
        } else {
            put_be32(data, be32_to_cpu(sc->hdr));
            memcpy(data, sc->data, size_t(sc->len));
        }
    }

    // Shrinking the remaining length claims the space, and the next node writes just in front of
    // this one. In the example above, 10 becomes 5.
    ioam6_trace_set_remlen(trace, remlen - nodelen - sclen);
}

// ---- Per-namespace state and start-up ----

namespace {

int ioam6_net_init(struct net* net)
{
    auto* nsdata = static_cast<ioam6_pernet_data*>(kzalloc(sizeof(ioam6_pernet_data), GFP_KERNEL));
    if (!nsdata)
        return -ENOMEM;
    __mutex_init(&nsdata->lock, "&nsdata->lock", nullptr);
    int err = rhashtable_init(&nsdata->namespaces, &rht_ns_params);
    if (err)
        goto free_nsdata;
    err = rhashtable_init(&nsdata->schemas, &rht_sc_params);
    if (err)
        goto free_rht_ns;
    // Published when the mutex and both tables are ready; a failure before this point undoes the
    // finished steps in reverse order.
    net->ipv6.ioam6_data = nsdata;
    return 0;

free_rht_ns:
    rhashtable_destroy(&nsdata->namespaces);
free_nsdata:
    kfree(nsdata);
    return err;
}

void ioam6_net_exit(struct net* net)
{
    ioam6_pernet_data* nsdata = ioam6_pernet(net);
    if (!nsdata)
        return;
    // Records still in the tables are handed to the RCU free functions. Their links to each other
    // need no clearing, as both tables go.
    rhashtable_free_and_destroy(&nsdata->namespaces, ioam6_free_ns, nullptr);
    rhashtable_free_and_destroy(&nsdata->schemas, ioam6_free_sc, nullptr);
    net->ipv6.ioam6_data = nullptr;
    kfree(nsdata);
}

pernet_operations ioam6_net_ops = {
    .init = ioam6_net_init,
    .exit = ioam6_net_exit,
};

}  // namespace

int ioam6_init()
{
    // The per-namespace state is registered before the netlink family, because a command may
    // arrive as soon as the family exists and its handler uses that state unchecked.
    int err = register_pernet_subsys(&ioam6_net_ops);
    if (err)
        return err;
    err = genl_register_family(&ioam6_genl_family);
    if (err) {
        unregister_pernet_subsys(&ioam6_net_ops);
        return err;
    }
    pr_info("In-situ OAM (IOAM) with IPv6\n");
    return 0;
}

void ioam6_exit()
{
    // Reverse order of ioam6_init(): commands must stop before the tables they work on are
    // destroyed.
    genl_unregister_family(&ioam6_genl_family);
    unregister_pernet_subsys(&ioam6_net_ops);
}

}  // namespace orvek
