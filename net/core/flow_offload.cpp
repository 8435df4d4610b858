// Flow offload rules, block callbacks and the indirect-callback registry.
//
// The registry keeps two lists under flow_indr_block_lock: the indirect
// devices (drivers that offload for other devices) and the blocks set up so
// far. A device that registers late is replayed every known block, so it
// sees the same set-ups as one that was there from the start.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow_offload.h>
#include <orvek/mutex.h>
#include <orvek/pkt_sched.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Allocates a T and its trailing action entries as one zeroed block, so a single free releases
// both. T must have an action member that holds num_entries and entries. Returns null on overflow
// or lack of memory, not an ERR_PTR as flow_block_cb_alloc does.
template <typename T>
T* flow_alloc_with_actions(unsigned int num_actions)
{
    size_t size;
    // Both steps are checked because a wrapped size would yield a small block that the loop below
    // overruns. If an entry took 64 bytes and size_t had 32 bits, 67108864 actions would multiply
    // to exactly 0.
    if (__builtin_mul_overflow(size_t(num_actions), sizeof(flow_action_entry), &size) ||
        __builtin_add_overflow(size, sizeof(T), &size))
        return nullptr;
    T* p = static_cast<T*>(kzalloc(size, GFP_KERNEL));
    if (!p)
        return nullptr;
    p->action.num_entries = num_actions;
    // The zero left by kzalloc is not relied on to mean "don't care", so each entry gets that
    // value explicitly. Callers override it for actions whose statistics matter.
    for (unsigned i = 0; i < num_actions; i++)
        p->action.entries[i].hw_stats = FLOW_ACTION_HW_STATS_DONT_CARE;
    return p;
}

// The key and mask records of key id in the rule's match.
template <typename M>
void flow_rule_match(const flow_rule* rule, flow_dissector_key_id id, M* out)
{
    // The key and the mask share one layout, so the same dissector and id locate the record in
    // both. out receives pointers into the rule's match, not copies, and must not be used after
    // the rule is gone. The caller must already know that the rule's dissector uses this id.
    const flow_match& m = rule->match;
    out->key = static_cast<decltype(out->key)>(skb_flow_dissector_target(m.dissector, id, m.key));
    out->mask = static_cast<decltype(out->mask)>(skb_flow_dissector_target(m.dissector, id, m.mask));
}

}  // namespace

flow_rule* flow_rule_alloc(unsigned int num_actions) { return flow_alloc_with_actions<flow_rule>(num_actions); }

flow_offload_action* offload_action_alloc(unsigned int num_actions)
{
    return flow_alloc_with_actions<flow_offload_action>(num_actions);
}

// Each use defines one typed accessor: the meta line produces flow_rule_match_meta, which fills a
// flow_match_meta. Several names share a type, such as vlan and cvlan, and differ just in the key
// id they look up.
#define FLOW_RULE_MATCH(name, type, id)                                                                  \
    void flow_rule_match_##name(const flow_rule* rule, type* out) { flow_rule_match(rule, id, out); }

FLOW_RULE_MATCH(meta, flow_match_meta, FLOW_DISSECTOR_KEY_META)
FLOW_RULE_MATCH(basic, flow_match_basic, FLOW_DISSECTOR_KEY_BASIC)
FLOW_RULE_MATCH(control, flow_match_control, FLOW_DISSECTOR_KEY_CONTROL)
FLOW_RULE_MATCH(eth_addrs, flow_match_eth_addrs, FLOW_DISSECTOR_KEY_ETH_ADDRS)
FLOW_RULE_MATCH(vlan, flow_match_vlan, FLOW_DISSECTOR_KEY_VLAN)
FLOW_RULE_MATCH(cvlan, flow_match_vlan, FLOW_DISSECTOR_KEY_CVLAN)
FLOW_RULE_MATCH(arp, flow_match_arp, FLOW_DISSECTOR_KEY_ARP)
FLOW_RULE_MATCH(ipv4_addrs, flow_match_ipv4_addrs, FLOW_DISSECTOR_KEY_IPV4_ADDRS)
FLOW_RULE_MATCH(ipv6_addrs, flow_match_ipv6_addrs, FLOW_DISSECTOR_KEY_IPV6_ADDRS)
FLOW_RULE_MATCH(ip, flow_match_ip, FLOW_DISSECTOR_KEY_IP)
FLOW_RULE_MATCH(ports, flow_match_ports, FLOW_DISSECTOR_KEY_PORTS)
FLOW_RULE_MATCH(ports_range, flow_match_ports_range, FLOW_DISSECTOR_KEY_PORTS_RANGE)
FLOW_RULE_MATCH(tcp, flow_match_tcp, FLOW_DISSECTOR_KEY_TCP)
FLOW_RULE_MATCH(ipsec, flow_match_ipsec, FLOW_DISSECTOR_KEY_IPSEC)
FLOW_RULE_MATCH(icmp, flow_match_icmp, FLOW_DISSECTOR_KEY_ICMP)
FLOW_RULE_MATCH(mpls, flow_match_mpls, FLOW_DISSECTOR_KEY_MPLS)
FLOW_RULE_MATCH(enc_control, flow_match_control, FLOW_DISSECTOR_KEY_ENC_CONTROL)
FLOW_RULE_MATCH(enc_ipv4_addrs, flow_match_ipv4_addrs, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)
FLOW_RULE_MATCH(enc_ipv6_addrs, flow_match_ipv6_addrs, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)
FLOW_RULE_MATCH(enc_ip, flow_match_ip, FLOW_DISSECTOR_KEY_ENC_IP)
FLOW_RULE_MATCH(enc_ports, flow_match_ports, FLOW_DISSECTOR_KEY_ENC_PORTS)
FLOW_RULE_MATCH(enc_keyid, flow_match_enc_keyid, FLOW_DISSECTOR_KEY_ENC_KEYID)
FLOW_RULE_MATCH(enc_opts, flow_match_enc_opts, FLOW_DISSECTOR_KEY_ENC_OPTS)
FLOW_RULE_MATCH(ct, flow_match_ct, FLOW_DISSECTOR_KEY_CT)
FLOW_RULE_MATCH(pppoe, flow_match_pppoe, FLOW_DISSECTOR_KEY_PPPOE)
FLOW_RULE_MATCH(l2tpv3, flow_match_l2tpv3, FLOW_DISSECTOR_KEY_L2TPV3)

#undef FLOW_RULE_MATCH

flow_action_cookie* flow_action_cookie_create(void* data, unsigned int len, gfp_t gfp)
{
    // The cookie bytes sit directly behind the header in the same allocation, which is why
    // flow_action_cookie_destroy needs one kfree. data is copied, so the caller keeps its own
    // buffer.
    auto* cookie = static_cast<flow_action_cookie*>(kmalloc(sizeof(flow_action_cookie) + len, gfp));
    if (!cookie)
        return nullptr;
    cookie->cookie_len = len;
    memcpy(cookie->cookie, data, len);
    return cookie;
}

void flow_action_cookie_destroy(flow_action_cookie* cookie) { kfree(cookie); }

// ---- Block callbacks ----

flow_block_cb* flow_block_cb_alloc(flow_setup_cb_t cb, void* cb_ident, void* cb_priv, void (*release)(void* cb_priv))
{
    // Zeroing matters here: refcnt starts at 0, not 1, so a user that counts references must call
    // flow_block_cb_incref for its own.
    auto* block_cb = static_cast<flow_block_cb*>(kzalloc(sizeof(flow_block_cb), GFP_KERNEL));
    // Failure is an encoded error pointer and never null, so callers must test it with IS_ERR.
    if (!block_cb)
        return ERR_PTR<flow_block_cb>(-ENOMEM);
    block_cb->cb = cb;
    block_cb->cb_ident = cb_ident;
    block_cb->cb_priv = cb_priv;
    block_cb->release = release;
    return block_cb;
}

void flow_block_cb_free(flow_block_cb* block_cb)
{
    // release is optional; flow_block_cb_setup_simple passes none. It runs before the record is
    // freed and is the owner's chance to dispose of cb_priv. The record is not unlinked here, so
    // it must already be off its lists.
    if (block_cb->release)
        block_cb->release(block_cb->cb_priv);
    kfree(block_cb);
}

flow_block_cb* flow_block_cb_lookup(flow_block* block, flow_setup_cb_t cb, void* cb_ident)
{
    // A callback is identified by function and cb_ident together, so one driver function can serve
    // several idents on the same block.
    for (flow_block_cb& block_cb : list_entries<&flow_block_cb::list>(&block->cb_list))
        if (block_cb.cb == cb && block_cb.cb_ident == cb_ident)
            return &block_cb;
    return nullptr;
}

void* flow_block_cb_priv(flow_block_cb* block_cb) { return block_cb->cb_priv; }

void flow_block_cb_incref(flow_block_cb* block_cb) { block_cb->refcnt++; }

// Returns the count after the decrement, so 0 tells the caller that the last reference went. After
// two increfs, two calls return 1 and then 0.
unsigned int flow_block_cb_decref(flow_block_cb* block_cb) { return --block_cb->refcnt; }

// Walks the driver's own list through driver_list, not a block's cb_list, and so finds a match
// bound to any block that shares this driver list.
bool flow_block_cb_is_busy(flow_setup_cb_t cb, void* cb_ident, list_head* driver_block_list)
{
    for (flow_block_cb& block_cb : list_entries<&flow_block_cb::driver_list>(driver_block_list))
        if (block_cb.cb == cb && block_cb.cb_ident == cb_ident)
            return true;
    return false;
}

// Ready-made bind and unbind handling for drivers that need one callback per ident. Returns 0, or
// a negative errno: -EOPNOTSUPP for a refused binder type or unknown command, -EBUSY for a
// duplicate bind, -ENOENT for an unbind without a match.
int flow_block_cb_setup_simple(flow_block_offload* f, list_head* driver_block_list, flow_setup_cb_t cb,
                               void* cb_ident, void* cb_priv, bool ingress_only)
{
    if (ingress_only && f->binder_type != FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS)
        return -EOPNOTSUPP;
    f->driver_block_list = driver_block_list;
    switch (f->command) {
    case FLOW_BLOCK_BIND: {
        // Checked before allocating, so a refused duplicate leaves nothing to undo. Binding the
        // same cb and cb_ident to a second block on this driver list also gives -EBUSY.
        if (flow_block_cb_is_busy(cb, cb_ident, driver_block_list))
            return -EBUSY;
        flow_block_cb* block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, nullptr);
        if (IS_ERR(block_cb))
            return int(PTR_ERR(block_cb));
        flow_block_cb_add(block_cb, f);
        // This link is what the busy check above searches; without it a second bind would go
        // unnoticed.
        list_add_tail(&block_cb->driver_list, driver_block_list);
        return 0;
    }
    case FLOW_BLOCK_UNBIND: {
        flow_block_cb* block_cb = flow_block_cb_lookup(f->block, cb, cb_ident);
        if (!block_cb)
            return -ENOENT;
        // The record is handed over to the request and not freed here. Taking it off the driver
        // list as well lets the same cb and cb_ident be bound again.
        flow_block_cb_remove(block_cb, f);
        list_del(&block_cb->driver_list);
        return 0;
    }
    default: return -EOPNOTSUPP;
    }
}

// ---- The indirect registry ----

namespace {

// One registered driver, identified by the pair of cb and cb_priv. refcnt counts registrations of
// that pair, not blocks.
struct flow_indr_dev {
    list_head list;
    flow_indr_block_bind_cb_t cb;
    void* cb_priv;
    refcount_t refcnt;
};

// A block set up so far, replayed to indirect devices that come later.
struct flow_indir_dev_info {
    // Lookup key of the record: find_indir_dev compares nothing else, so there is at most one
    // record per data value.
    void* data;
    net_device* dev;
    Qdisc* sch;
    int type;
    void (*cleanup)(flow_block_cb* block_cb);
    list_head list;
    flow_block_command command;
    flow_block_binder_type binder_type;
    // Borrowed pointer to the block's own callback list, into which a replay splices new
    // callbacks. It has to stay valid until the block is unbound.
    list_head* cb_list;
};

// Held while bind callbacks run, and not recursive: a callback that calls
// flow_indr_block_cb_unlink or flow_indr_dev_exists would deadlock.
DEFINE_MUTEX(flow_indr_block_lock);
LIST_HEAD(flow_block_indr_list);      // indirect callback records, newest first
LIST_HEAD(flow_block_indr_dev_list);  // indirect devices, newest first
LIST_HEAD(flow_indir_dev_list);       // known blocks

flow_indr_dev* flow_indr_dev_alloc(flow_indr_block_bind_cb_t cb, void* cb_priv)
{
    auto* indr_dev = static_cast<flow_indr_dev*>(kmalloc(sizeof(flow_indr_dev), GFP_KERNEL));
    if (!indr_dev)
        return nullptr;
    indr_dev->cb = cb;
    indr_dev->cb_priv = cb_priv;
    refcount_set(&indr_dev->refcnt, 1);
    return indr_dev;
}

// Offers one known block to a newly registered callback and keeps what it
// added on the block's callback list.
void flow_indr_replay(flow_indr_block_bind_cb_t cb, void* cb_priv, flow_indir_dev_info* info)
{
    flow_block_offload bo;
    // The callback sees zero in the fields not set below, so during a replay it can count just on
    // the command, the binder type and the empty cb_list.
    memset(&bo, 0, sizeof(bo));
    bo.command = info->command;
    bo.binder_type = info->binder_type;
    INIT_LIST_HEAD(&bo.cb_list);
    // The result is ignored: a driver that declines leaves bo.cb_list empty, and the splice then
    // adds nothing.
    cb(info->dev, info->sch, cb_priv, info->type, &bo, info->data, info->cleanup);
    list_splice(&bo.cb_list, info->cb_list);
}

flow_indir_dev_info* find_indir_dev(void* data)
{
    for (flow_indir_dev_info& cur : list_entries<&flow_indir_dev_info::list>(&flow_indir_dev_list))
        if (cur.data == data)
            return &cur;
    return nullptr;
}

void indir_dev_add(void* data, net_device* dev, Qdisc* sch, int type, void (*cleanup)(flow_block_cb*),
                   flow_block_offload* bo)
{
    // A repeated bind with the same data keeps the first record and its settings.
    if (find_indir_dev(data))
        return;
    // Without memory the block is simply not replayed later.
    auto* info = static_cast<flow_indir_dev_info*>(kzalloc(sizeof(flow_indir_dev_info), GFP_KERNEL));
    if (!info)
        return;
    info->data = data;
    info->dev = dev;
    info->sch = sch;
    info->type = type;
    info->cleanup = cleanup;
    info->command = bo->command;
    info->binder_type = bo->binder_type;
    info->cb_list = bo->cb_list_head;
    list_add(&info->list, &flow_indir_dev_list);
}

void indir_dev_remove(void* data)
{
    flow_indir_dev_info* info = find_indir_dev(data);
    if (!info)
        return;
    list_del(&info->list);
    kfree(info);
}

}  // namespace

// Registering a known pair again just raises its count, with no second replay; each successful
// call needs its own unregister.
int flow_indr_dev_register(flow_indr_block_bind_cb_t cb, void* cb_priv)
{
    {
        mutex_guard guard(&flow_indr_block_lock);
        for (flow_indr_dev& cur : list_entries<&flow_indr_dev::list>(&flow_block_indr_dev_list)) {
            if (cur.cb == cb && cur.cb_priv == cb_priv) {
                refcount_inc(&cur.refcnt);
                return 0;
            }
        }
        flow_indr_dev* indr_dev = flow_indr_dev_alloc(cb, cb_priv);
        if (!indr_dev)
            return -ENOMEM;
        list_add(&indr_dev->list, &flow_block_indr_dev_list);
        // Runs under the same lock as the list_add above, so no block can be set up in between and
        // be missed or offered twice.
        for (flow_indir_dev_info& info : list_entries<&flow_indir_dev_info::list>(&flow_indir_dev_list))
            flow_indr_replay(cb, cb_priv, &info);
    }
    // The guard's scope has ended, so existing actions are offered to the driver without the
    // registry mutex held.
    tcf_action_reoffload_cb(cb, cb_priv, true);
    return 0;
}

// Only the call that drops the last reference tears anything down. After two registrations the
// first call returns early and the second does the work. An unknown pair is ignored.
void flow_indr_dev_unregister(flow_indr_block_bind_cb_t cb, void* cb_priv, void (*release)(void* cb_priv))
{
    LIST_HEAD(cleanup_list);
    flow_indr_dev* indr_dev = nullptr;
    {
        mutex_guard guard(&flow_indr_block_lock);
        for (flow_indr_dev& cur : list_entries<&flow_indr_dev::list>(&flow_block_indr_dev_list)) {
            if (cur.cb == cb && cur.cb_priv == cb_priv) {
                if (refcount_dec_and_test(&cur.refcnt))
                    indr_dev = &cur;
                else
                    return;
                break;
            }
        }
        if (!indr_dev)
            return;
        list_del(&indr_dev->list);
        flow_block_cb *this_cb, *next;
        list_for_each_entry_safe(this_cb, next, &flow_block_indr_list, indr.list)
        {
            // Matches on the release function and the registry's cb_priv, so a driver must pass
            // the same two values here that it gave flow_indr_block_cb_alloc. Matches move to a
            // private list so that their cleanup can run after the mutex is dropped.
            if (this_cb->release == release && this_cb->indr.cb_priv == cb_priv)
                list_move(&this_cb->indr.list, &cleanup_list);
        }
    }
    tcf_action_reoffload_cb(cb, cb_priv, false);
    flow_block_cb *this_cb, *next;
    list_for_each_entry_safe(this_cb, next, &cleanup_list, indr.list)
    {
        // Unlinked first because cleanup may free the record; the safe iterator has already saved
        // the next one.
        list_del(&this_cb->indr.list);
        this_cb->indr.cleanup(this_cb);
    }
    kfree(indr_dev);
}

bool flow_indr_dev_exists()
{
    mutex_guard guard(&flow_indr_block_lock);
    return !list_empty(&flow_block_indr_dev_list);
}

// The caller must hold flow_indr_block_lock, as bind callbacks do. cb_priv goes to the release
// function, while indr_cb_priv is the value that flow_indr_dev_unregister matches.
flow_block_cb* flow_indr_block_cb_alloc(flow_setup_cb_t cb, void* cb_ident, void* cb_priv,
                                        void (*release)(void* cb_priv), flow_block_offload* bo, net_device* dev,
                                        Qdisc* sch, void* data, void* indr_cb_priv,
                                        void (*cleanup)(flow_block_cb* block_cb))
{
    flow_block_cb* block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, release);
    if (IS_ERR(block_cb))
        return block_cb;
    block_cb->indr.binder_type = bo->binder_type;
    block_cb->indr.data = data;
    block_cb->indr.cb_priv = indr_cb_priv;
    block_cb->indr.dev = dev;
    block_cb->indr.sch = sch;
    block_cb->indr.cleanup = cleanup;
    // The bind callbacks run under the registry's mutex, which guards this
    // list too.
    list_add(&block_cb->indr.list, &flow_block_indr_list);
    return block_cb;
}

// Takes the mutex itself, so it is for callers outside the bind callbacks. Just the registry link
// goes; the record itself stays allocated.
void flow_indr_block_cb_unlink(flow_block_cb* block_cb)
{
    mutex_guard guard(&flow_indr_block_lock);
    list_del(&block_cb->indr.list);
}

// Offers a set-up request to each indirect device and returns how many accepted. bo may be null
// for requests that carry no block.
int flow_indr_dev_setup_offload(net_device* dev, Qdisc* sch, int type, void* data, flow_block_offload* bo,
                                void (*cleanup)(flow_block_cb* block_cb))
{
    mutex_guard guard(&flow_indr_block_lock);
    if (bo) {
        // Recorded before the drivers are asked and kept even if none accepts, so one that
        // registers later can still take the block.
        if (bo->command == FLOW_BLOCK_BIND)
            indir_dev_add(data, dev, sch, type, cleanup, bo);
        else if (bo->command == FLOW_BLOCK_UNBIND)
            indir_dev_remove(data);
    }
    int count = 0;
    for (flow_indr_dev& cur : list_entries<&flow_indr_dev::list>(&flow_block_indr_dev_list))
        if (!cur.cb(dev, sch, cur.cb_priv, type, bo, data, cleanup))
            count++;
    // For block requests the callback list decides, not the count: if two drivers return 0 but add
    // nothing to cb_list, the result is -EOPNOTSUPP. Without bo the same two drivers give 2.
    if (bo && list_empty(&bo->cb_list))
        return -EOPNOTSUPP;
    return count;
}

}  // namespace orvek
