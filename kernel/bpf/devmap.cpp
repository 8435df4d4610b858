// Device maps (types 14 and 25): network devices as XDP redirect targets.
// The device map is an array of slots indexed by key; the device hash map
// keeps its entries under any 32-bit key in a bucket table. A redirect
// only records the entry; the frames then gather in a 16-frame bulk queue
// per device, which the flush at the end of the receive poll hands to the
// device's frame-transmit operation in one call. An entry may carry an XDP
// program that runs on each frame just before it is sent. The same maps
// serve generic XDP (packet buffers), and a broadcast sends one frame to
// every device of a map.
//
// Locking: the enqueue, flush and redirect paths run in softirq context
// under RCU; the bulk queues and the flush list belong to the one CPU and
// take no lock. Device-map writers exchange slots atomically; device-hash-
// map writers hold the map's index_lock with interrupts off. Readers walk
// slots and buckets under RCU, and an entry is freed only after a grace
// period, so a queued frame's device and program stay valid until the
// flush at the end of the same poll. dev_map_lock guards the writers of
// dev_map_list, which the notifier walks under RCU.
#include <orvek/atomic.h>
#include <orvek/bitops.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/init.h>
#include <orvek/list.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/nsproxy.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/rculist.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/xdp.h>

namespace orvek {

// One stored device.
struct dev_map_entry {
    net_device* dev;          // holds a device reference
    hlist_node index_hlist;   // in its bucket (device hash map only)
    bpf_prog* xdp_prog;       // egress program or null; holds a program reference
    rcu_callback rcu;         // the deferred free
    unsigned int idx;         // the key
    dev_map_value val;        // as lookups return it
};

namespace {

constexpr u32 DEV_MAP_BULK_SIZE = XDP_BULK_QUEUE_SIZE;
// The room the frame record needs in front of the data.
constexpr u32 DEV_MAP_FRAME_ROOM = u32(sizeof(xdp_frame));
// The fallback action a redirect carries in its two lowest flag bits.
constexpr u64 BPF_F_ACTION_MASK = XDP_ABORTED | XDP_DROP | XDP_PASS | XDP_TX;
constexpr u64 DEV_MAP_REDIRECT_FLAGS = BPF_F_ACTION_MASK | BPF_F_BROADCAST | BPF_F_EXCLUDE_INGRESS;
// The map id of a redirect record that names no target.
constexpr u32 DEV_MAP_NO_TARGET_ID = 0x7fffffff;
constexpr unsigned DEV_MAP_VLAN_HLEN = 4;
// The largest number of direct upper devices a broadcast excludes.
constexpr int DEV_MAP_MAX_NEST_DEV = 8;
constexpr u32 DEV_MAP_CREATE_FLAGS = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY;
// The frame-transmit flag of the last batch of a poll.
constexpr u32 XDP_XMIT_FLUSH = 1u << 0;

using ndo_xdp_xmit_t = int (*)(net_device* dev, int n, xdp_frame** frames, u32 flags);

// The map record.
struct dev_map {
    bpf_map map;
    dev_map_entry** netdev_map;  // device map: max_entries slots
    list_head list;              // in dev_map_list, under dev_map_lock
    hlist_head* dev_index_head;  // device hash map: n_buckets heads
    spinlock_t index_lock;       // device hash map writers, interrupts off
    atomic_t items;              // entries held
    u32 n_buckets;
};

// A device's queue of frames waiting for the flush (one per CPU).
struct dev_bulk_queue {
    xdp_frame* q[DEV_MAP_BULK_SIZE];
    list_head flush_node;  // in dev_flush_list while frames are queued
    net_device* dev;       // the device that owns the queue
    net_device* dev_rx;    // where the queued frames came in; set by the first after a flush
    bpf_prog* xdp_prog;    // run before transmission; set with dev_rx
    unsigned int count;
};

// The queues holding frames (this CPU's; there is one).
LIST_HEAD(dev_flush_list);
// All device maps.
LIST_HEAD(dev_map_list);
spinlock_t dev_map_lock;

dev_map* dev_map_of(const bpf_map* map) { return reinterpret_cast<dev_map*>(const_cast<bpf_map*>(map)); }

bool dev_map_is_hash(const bpf_map* map) { return map->map_type == BPF_MAP_TYPE_DEVMAP_HASH; }

hlist_head* dev_map_index_hash(dev_map* dtab, u32 idx) { return &dtab->dev_index_head[idx & (dtab->n_buckets - 1)]; }

// ---- Creation and free --------------------------------------------------------------------------

int dev_map_init_map(dev_map* dtab, bpf_attr* attr)
{
    const auto& c = attr->map_create;
    if (c.max_entries == 0 || c.key_size != 4 || (c.value_size != 4 && c.value_size != 8) ||
        (c.map_flags & ~DEV_MAP_CREATE_FLAGS))
        return -EINVAL;
    // Programs may read the values but never write them.
    attr->map_create.map_flags |= BPF_F_RDONLY_PROG;
    bpf_map_init_from_attr(&dtab->map, attr);
    spin_lock_init(&dtab->index_lock);
    if (dev_map_is_hash(&dtab->map)) {
        if (dtab->map.max_entries > (1u << 31))
            return -EINVAL;
        dtab->n_buckets = u32(roundup_pow_of_two(dtab->map.max_entries));
        dtab->dev_index_head = static_cast<hlist_head*>(
            bpf_map_area_alloc(u64(dtab->n_buckets) * sizeof(hlist_head), dtab->map.numa_node));
        if (!dtab->dev_index_head)
            return -ENOMEM;
        for (u32 i = 0; i < dtab->n_buckets; i++)
            INIT_HLIST_HEAD(&dtab->dev_index_head[i]);
    } else {
        dtab->netdev_map = static_cast<dev_map_entry**>(
            bpf_map_area_alloc(u64(dtab->map.max_entries) * sizeof(dev_map_entry*), dtab->map.numa_node));
        if (!dtab->netdev_map)
            return -ENOMEM;
    }
    return 0;
}

bpf_map* dev_map_alloc(bpf_attr* attr)
{
    auto* dtab = static_cast<dev_map*>(bpf_map_area_alloc(sizeof(dev_map), NUMA_NO_NODE));
    if (!dtab)
        return ERR_PTR<bpf_map>(-ENOMEM);
    if (int err = dev_map_init_map(dtab, attr)) {
        bpf_map_area_free(dtab->netdev_map);
        bpf_map_area_free(dtab->dev_index_head);
        bpf_map_area_free(dtab);
        return ERR_PTR<bpf_map>(err);
    }
    {
        spin_guard guard(&dev_map_lock);
        list_add_tail_rcu(&dtab->list, &dev_map_list);
    }
    return &dtab->map;
}

void dev_map_entry_release(dev_map_entry* dev)
{
    if (dev->xdp_prog)
        bpf_prog_put(dev->xdp_prog);
    dev_put(dev->dev);
    kfree(dev);
}

void __dev_map_entry_free(rcu_callback* rcu) { dev_map_entry_release(container_of(rcu, dev_map_entry, rcu)); }

void dev_map_free(bpf_map* map)
{
    dev_map* dtab = dev_map_of(map);
    {
        spin_guard guard(&dev_map_lock);
        list_del_rcu(&dtab->list);
    }
    // A redirect chosen but not carried out must not reach this map.
    bpf_clear_redirect_map(map);
    // No reader and no pending entry free remains after these.
    synchronize_rcu();
    rcu_barrier();
    if (dev_map_is_hash(map)) {
        for (u32 i = 0; i < dtab->n_buckets; i++) {
            hlist_node* next;
            dev_map_entry* dev;
            hlist_for_each_entry_safe(dev, next, &dtab->dev_index_head[i], index_hlist) {
                hlist_del_rcu(&dev->index_hlist);
                dev_map_entry_release(dev);
            }
        }
        bpf_map_area_free(dtab->dev_index_head);
    } else {
        for (u32 i = 0; i < map->max_entries; i++)
            if (dev_map_entry* dev = dtab->netdev_map[i])
                dev_map_entry_release(dev);
        bpf_map_area_free(dtab->netdev_map);
    }
    bpf_map_area_free(dtab);
}

u64 dev_map_mem_usage(const bpf_map* map)
{
    const dev_map* dtab = dev_map_of(map);
    u64 usage = sizeof(dev_map);
    if (dev_map_is_hash(map))
        usage += u64(dtab->n_buckets) * sizeof(hlist_head);
    else
        usage += u64(map->max_entries) * sizeof(dev_map_entry*);
    usage += u64(u32(atomic_read(&dtab->items))) * sizeof(dev_map_entry);
    return usage;
}

// ---- Lookups and key walks ----------------------------------------------------------------------

dev_map_entry* __dev_map_lookup_elem(bpf_map* map, u32 key)
{
    if (key >= map->max_entries)
        return nullptr;
    return READ_ONCE(dev_map_of(map)->netdev_map[key]);
}

dev_map_entry* __dev_map_hash_lookup_elem(bpf_map* map, u32 key)
{
    dev_map_entry* dev;
    hlist_for_each_entry_rcu(dev, dev_map_index_hash(dev_map_of(map), key), index_hlist)
        if (dev->idx == key)
            return dev;
    return nullptr;
}

void* dev_map_lookup_elem(bpf_map* map, void* key)
{
    dev_map_entry* dev = __dev_map_lookup_elem(map, *static_cast<u32*>(key));
    return dev ? &dev->val : nullptr;
}

void* dev_map_hash_lookup_elem(bpf_map* map, void* key)
{
    dev_map_entry* dev = __dev_map_hash_lookup_elem(map, *static_cast<u32*>(key));
    return dev ? &dev->val : nullptr;
}

int dev_map_get_next_key(bpf_map* map, void* key, void* next_key)
{
    u32* next = static_cast<u32*>(next_key);
    u32 index = key ? *static_cast<u32*>(key) : U32_MAX;
    if (index >= map->max_entries) {
        *next = 0;
        return 0;
    }
    if (index == map->max_entries - 1)
        return -ENOENT;
    *next = index + 1;
    return 0;
}

int dev_map_hash_get_next_key(bpf_map* map, void* key, void* next_key)
{
    dev_map* dtab = dev_map_of(map);
    u32* next = static_cast<u32*>(next_key);
    u32 i = 0;
    if (key) {
        u32 idx = *static_cast<u32*>(key);
        if (dev_map_entry* dev = __dev_map_hash_lookup_elem(map, idx)) {
            dev_map_entry* after = hlist_entry_safe(READ_ONCE(dev->index_hlist.next), dev_map_entry, index_hlist);
            if (after) {
                *next = after->idx;
                return 0;
            }
            i = (idx & (dtab->n_buckets - 1)) + 1;
        }
    }
    for (; i < dtab->n_buckets; i++) {
        dev_map_entry* first =
            hlist_entry_safe(READ_ONCE(dtab->dev_index_head[i].first), dev_map_entry, index_hlist);
        if (first) {
            *next = first->idx;
            return 0;
        }
    }
    return -ENOENT;
}

// ---- Updates and deletes ------------------------------------------------------------------------

// The value as user space wrote it; a missing program field reads as 0.
dev_map_value dev_map_read_value(const bpf_map* map, const void* value)
{
    dev_map_value val{};
    memcpy(&val, value, map->value_size < sizeof(val) ? map->value_size : sizeof(val));
    return val;
}

// A new entry for the device and the program the value names, or an error
// pointer: -ENOMEM, or -EINVAL for a device not in the caller's namespace
// or a program that is not a device-map egress program fit for the map.
dev_map_entry* __dev_map_alloc_node(struct net* net, dev_map* dtab, const dev_map_value* val, unsigned int idx)
{
    auto* dev = static_cast<dev_map_entry*>(
        kzalloc_node(sizeof(dev_map_entry), GFP_NOWAIT | __GFP_NOWARN, dtab->map.numa_node));
    if (!dev)
        return ERR_PTR<dev_map_entry>(-ENOMEM);
    dev->dev = dev_get_by_index(net, int(val->ifindex));
    if (!dev->dev) {
        kfree(dev);
        return ERR_PTR<dev_map_entry>(-EINVAL);
    }
    bpf_prog* prog = nullptr;
    if (val->bpf_prog.fd > 0) {
        prog = bpf_prog_get_type_dev(u32(val->bpf_prog.fd), BPF_PROG_TYPE_XDP, false);
        if (IS_ERR(prog)) {
            dev_put(dev->dev);
            kfree(dev);
            return ERR_PTR<dev_map_entry>(-EINVAL);
        }
        if (prog->expected_attach_type != BPF_XDP_DEVMAP || !bpf_prog_map_compatible(&dtab->map, prog)) {
            bpf_prog_put(prog);
            dev_put(dev->dev);
            kfree(dev);
            return ERR_PTR<dev_map_entry>(-EINVAL);
        }
    }
    dev->idx = idx;
    dev->xdp_prog = prog;
    dev->val.ifindex = val->ifindex;
    dev->val.bpf_prog.id = prog ? prog->aux->id : 0;
    return dev;
}

struct net* dev_map_caller_net() { return current->nsproxy->net_ns; }

long dev_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    dev_map* dtab = dev_map_of(map);
    u32 i = *static_cast<u32*>(key);
    if (unlikely(map_flags > BPF_EXIST))
        return -EINVAL;
    if (unlikely(i >= map->max_entries))
        return -E2BIG;
    // Every slot counts as present.
    if (unlikely(map_flags == BPF_NOEXIST))
        return -EEXIST;
    dev_map_value val = dev_map_read_value(map, value);
    dev_map_entry* dev = nullptr;
    if (val.ifindex) {
        dev = __dev_map_alloc_node(dev_map_caller_net(), dtab, &val, i);
        if (IS_ERR(dev))
            return PTR_ERR(dev);
    } else if (val.bpf_prog.fd > 0) {
        return -EINVAL;
    }
    dev_map_entry* old = xchg(&dtab->netdev_map[i], dev);
    // The count follows the entries held, so that an emptied slot no longer
    // counts towards the memory the map reports.
    if (old) {
        call_rcu(&old->rcu, __dev_map_entry_free);
        if (!dev)
            atomic_dec(&dtab->items);
    } else if (dev) {
        atomic_inc(&dtab->items);
    }
    return 0;
}

long dev_map_delete_elem(bpf_map* map, void* key)
{
    dev_map* dtab = dev_map_of(map);
    u32 k = *static_cast<u32*>(key);
    if (k >= map->max_entries)
        return -EINVAL;
    dev_map_entry* old = xchg(&dtab->netdev_map[k], static_cast<dev_map_entry*>(nullptr));
    if (old) {
        call_rcu(&old->rcu, __dev_map_entry_free);
        atomic_dec(&dtab->items);
    }
    return 0;
}

long dev_map_hash_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    dev_map* dtab = dev_map_of(map);
    u32 idx = *static_cast<u32*>(key);
    dev_map_value val = dev_map_read_value(map, value);
    if (unlikely(map_flags > BPF_EXIST || !val.ifindex))
        return -EINVAL;
    dev_map_entry* old;
    {
        spin_irqsave_guard guard(&dtab->index_lock);
        old = __dev_map_hash_lookup_elem(map, idx);
        if (old && map_flags == BPF_NOEXIST)
            return -EEXIST;
        dev_map_entry* dev = __dev_map_alloc_node(dev_map_caller_net(), dtab, &val, idx);
        if (IS_ERR(dev))
            return PTR_ERR(dev);
        if (old) {
            hlist_del_rcu(&old->index_hlist);
        } else {
            if (u32(atomic_read(&dtab->items)) >= map->max_entries) {
                call_rcu(&dev->rcu, __dev_map_entry_free);
                return -E2BIG;
            }
            atomic_inc(&dtab->items);
        }
        hlist_add_head_rcu(&dev->index_hlist, dev_map_index_hash(dtab, idx));
    }
    if (old)
        call_rcu(&old->rcu, __dev_map_entry_free);
    return 0;
}

long dev_map_hash_delete_elem(bpf_map* map, void* key)
{
    dev_map* dtab = dev_map_of(map);
    u32 k = *static_cast<u32*>(key);
    spin_irqsave_guard guard(&dtab->index_lock);
    dev_map_entry* old = __dev_map_hash_lookup_elem(map, k);
    if (!old)
        return -ENOENT;
    atomic_dec(&dtab->items);
    hlist_del_rcu(&old->index_hlist);
    call_rcu(&old->rcu, __dev_map_entry_free);
    return 0;
}

// ---- The redirect helper ------------------------------------------------------------------------

long __bpf_xdp_redirect_map(bpf_map* map, u64 key, u64 flags, dev_map_entry* (*lookup)(bpf_map*, u32))
{
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    if (unlikely(flags & ~DEV_MAP_REDIRECT_FLAGS))
        return XDP_ABORTED;
    u32 index = u32(key);
    ri->tgt_value = lookup(map, index);
    if (unlikely(!ri->tgt_value) && !(flags & BPF_F_BROADCAST)) {
        ri->map_id = DEV_MAP_NO_TARGET_ID;
        ri->map_type = 0;  // no map
        return long(flags & BPF_F_ACTION_MASK);
    }
    ri->tgt_index = index;
    ri->map_id = map->id;
    ri->map_type = map->map_type;
    if (flags & BPF_F_BROADCAST) {
        WRITE_ONCE(ri->map, map);
        ri->flags = u32(flags);
    } else {
        WRITE_ONCE(ri->map, static_cast<bpf_map*>(nullptr));
        ri->flags = 0;
    }
    return XDP_REDIRECT;
}

long dev_map_redirect(bpf_map* map, u64 key, u64 flags)
{
    return __bpf_xdp_redirect_map(map, key, flags, __dev_map_lookup_elem);
}

long dev_hash_map_redirect(bpf_map* map, u64 key, u64 flags)
{
    return __bpf_xdp_redirect_map(map, key, flags, __dev_map_hash_lookup_elem);
}

// ---- Frames, buffers and destination checks ----------------------------------------------------

bool dev_map_frame_has_frags(const xdp_frame* f) { return f->flags & XDP_FLAGS_HAS_FRAGS; }

// The frame's whole length, its fragments included.
unsigned dev_map_frame_len(const xdp_frame* f)
{
    unsigned len = f->len;
    if (dev_map_frame_has_frags(f))
        len += xdp_frame_shinfo(f)->xdp_frags_size;
    return len;
}

// Whether the device can take frames at all: it transmits frames and owns
// a bulk queue to gather them in.
bool dev_map_can_xmit(const net_device* dev)
{
    return (dev->xdp_features & NETDEV_XDP_ACT_NDO_XMIT) && dev->xdp_bulkq && dev->netdev_ops &&
           dev->netdev_ops->ndo_xdp_xmit;
}

// Whether a frame may go out on the device: 0, -EOPNOTSUPP, -ENETDOWN or
// -EMSGSIZE.
int dev_map_check_dst(const net_device* dev, const xdp_frame* f)
{
    if (!dev_map_can_xmit(dev))
        return -EOPNOTSUPP;
    if (dev_map_frame_has_frags(f) && !(dev->xdp_features & NETDEV_XDP_ACT_NDO_XMIT_SG))
        return -EOPNOTSUPP;
    if (unlikely(!(dev->flags & IFF_UP)))
        return -ENETDOWN;
    if (unlikely(dev_map_frame_len(f) > dev->mtu + dev->hard_header_len + DEV_MAP_VLAN_HLEN))
        return -EMSGSIZE;
    return 0;
}

bool is_valid_dst(const dev_map_entry* obj, const xdp_frame* f) { return obj && !dev_map_check_dst(obj->dev, f); }

void dev_map_frame_to_buff(xdp_frame* f, xdp_buff* xdp)
{
    auto* data = static_cast<unsigned char*>(f->data);
    xdp->data_hard_start = data - f->headroom - DEV_MAP_FRAME_ROOM;
    xdp->data = data;
    xdp->data_end = data + f->len;
    xdp->data_meta = data - (f->metasize & 0xff);
    xdp->frame_sz = f->frame_sz;
    xdp->flags = f->flags;
}

// The frame record after the program moved the buffer: false when too
// little headroom is left for the record or the buffer reaches into the
// reserved tail room.
bool dev_map_update_frame(const xdp_buff* xdp, xdp_frame* f)
{
    auto* hard = static_cast<unsigned char*>(xdp->data_hard_start);
    auto* data = static_cast<unsigned char*>(xdp->data);
    long metasize = data - static_cast<unsigned char*>(xdp->data_meta);
    if (metasize < 0)
        metasize = 0;
    long headroom = data - hard;
    if (headroom - metasize < long(DEV_MAP_FRAME_ROOM))
        return false;
    if (static_cast<unsigned char*>(xdp->data_end) > hard + xdp->frame_sz - SKB_SHINFO_SIZE) {
        xdp_warn("Driver BUG: missing reserved tailroom", __func__, __LINE__);
        return false;
    }
    f->data = data;
    f->len = u16(static_cast<unsigned char*>(xdp->data_end) - data);
    f->headroom = u16(headroom - DEV_MAP_FRAME_ROOM);
    f->metasize = u32(metasize);
    f->frame_sz = xdp->frame_sz;
    f->flags = xdp->flags;
    return true;
}

bool dev_map_is_bond_slave(const net_device* dev) { return (dev->flags & IFF_SLAVE) && (dev->priv_flags & IFF_BONDING); }

// Runs the egress program on each frame and keeps those it passes at the
// front of the array: their number.
int dev_map_bpf_prog_run(bpf_prog* xdp_prog, xdp_frame** frames, int n, net_device* tx_dev, net_device* rx_dev)
{
    xdp_txq_info txq{tx_dev};
    xdp_rxq_info rxq{};
    rxq.dev = rx_dev;
    int nframes = 0;
    for (int i = 0; i < n; i++) {
        xdp_frame* f = frames[i];
        xdp_buff xdp{};
        rxq.mem = f->mem;
        dev_map_frame_to_buff(f, &xdp);
        xdp.rxq = &rxq;
        xdp.txq = &txq;
        u32 act = bpf_prog_run_xdp(xdp_prog, &xdp);
        if (act == XDP_TX && atomic_read(&bpf_master_redirect_enabled_key) > 0 && rx_dev &&
            dev_map_is_bond_slave(rx_dev))
            act = xdp_master_redirect(&xdp);
        switch (act) {
        case XDP_PASS:
            if (!dev_map_update_frame(&xdp, f)) {
                xdp_return_frame_rx_napi(f);
                break;
            }
            frames[nframes++] = f;
            break;
        case XDP_ABORTED:
        case XDP_DROP:
            xdp_return_frame_rx_napi(f);
            break;
        default:
            bpf_warn_invalid_xdp_action(tx_dev, xdp_prog, act);
            xdp_return_frame_rx_napi(f);
            break;
        }
    }
    return nframes;
}

// ---- Bulk queues --------------------------------------------------------------------------------

void bq_xmit_all(dev_bulk_queue* bq, u32 flags)
{
    int cnt = int(bq->count);
    if (unlikely(!cnt))
        return;
    for (int i = 0; i < cnt; i++)
        __builtin_prefetch(bq->q[i]);
    net_device* dev = bq->dev;
    int to_send = cnt;
    if (bq->xdp_prog) {
        to_send = dev_map_bpf_prog_run(bq->xdp_prog, bq->q, cnt, dev, bq->dev_rx);
        if (!to_send)
            goto out;
    }
    {
        auto xmit = reinterpret_cast<ndo_xdp_xmit_t>(dev->netdev_ops->ndo_xdp_xmit);
        int sent = xmit(dev, to_send, bq->q, flags);
        if (sent < 0)
            sent = 0;
        // The device keeps the frames it took; the rest go back.
        for (int i = sent; i < to_send; i++)
            xdp_return_frame_rx_napi(bq->q[i]);
    }
out:
    bq->count = 0;
}

void bq_enqueue(net_device* dev, xdp_frame* xdpf, net_device* dev_rx, bpf_prog* xdp_prog)
{
    auto* bq = this_cpu_ptr(static_cast<dev_bulk_queue*>(dev->xdp_bulkq));
    if (unlikely(bq->count == DEV_MAP_BULK_SIZE))
        bq_xmit_all(bq, 0);
    // The first frame after a flush names the receiving device and the
    // program for the whole batch: a poll has one receiving device, and
    // one entry per device queue. Membership of the flush list, not the
    // receiving device, tells a pending queue, so that a caller without a
    // receiving device cannot put a queue on the list twice.
    if (list_empty(&bq->flush_node)) {
        bq->dev_rx = dev_rx;
        bq->xdp_prog = xdp_prog;
        list_add(&bq->flush_node, &dev_flush_list);
    }
    bq->q[bq->count++] = xdpf;
}

int dev_map_enqueue_clone(dev_map_entry* obj, net_device* dev_rx, xdp_frame* xdpf)
{
    if (unlikely(dev_map_frame_has_frags(xdpf)))
        return -EOPNOTSUPP;
    xdp_frame* nxdpf = xdpf_clone(xdpf);
    if (unlikely(!nxdpf))
        return -ENOMEM;
    bq_enqueue(obj->dev, nxdpf, dev_rx, obj->xdp_prog);
    return 0;
}

// ---- Broadcast ----------------------------------------------------------------------------------

// The indexes a broadcast excluding the receiving device skips: its direct
// upper devices, then the device itself. Their number, or -EOVERFLOW.
int get_upper_ifindexes(net_device* dev, int* indexes)
{
    list_head* iter = &dev->adj_upper;
    int n = 0;
    while (net_device* upper = netdev_upper_get_next_dev_rcu(dev, &iter)) {
        if (n >= DEV_MAP_MAX_NEST_DEV)
            return -EOVERFLOW;
        indexes[n++] = upper->ifindex;
    }
    return n;
}

int dev_map_exclusions(net_device* dev_rx, bool exclude_ingress, int* excluded)
{
    if (!exclude_ingress)
        return 0;
    int n = get_upper_ifindexes(dev_rx, excluded);
    if (n < 0)
        return n;
    excluded[n++] = dev_rx->ifindex;
    return n;
}

bool is_ifindex_excluded(const int* excluded, int n, int ifindex)
{
    for (int i = 0; i < n; i++)
        if (excluded[i] == ifindex)
            return true;
    return false;
}

// Calls fn on each entry of the map in walk order (slots from 0, buckets
// from 0, each from its head) until it answers non-zero, which is returned.
template <typename Fn>
int dev_map_walk(bpf_map* map, Fn fn)
{
    dev_map* dtab = dev_map_of(map);
    if (dev_map_is_hash(map)) {
        for (u32 i = 0; i < dtab->n_buckets; i++) {
            dev_map_entry* dst;
            hlist_for_each_entry_rcu(dst, &dtab->dev_index_head[i], index_hlist)
                if (int ret = fn(dst))
                    return ret;
        }
        return 0;
    }
    for (u32 i = 0; i < map->max_entries; i++)
        if (dev_map_entry* dst = READ_ONCE(dtab->netdev_map[i]))
            if (int ret = fn(dst))
                return ret;
    return 0;
}

}  // namespace

// ---- The redirect code's calls ------------------------------------------------------------------

int dev_xdp_enqueue(net_device* dev, xdp_frame* xdpf, net_device* dev_rx)
{
    if (int err = dev_map_check_dst(dev, xdpf))
        return err;
    bq_enqueue(dev, xdpf, dev_rx, nullptr);
    return 0;
}

int dev_map_enqueue(dev_map_entry* dst, xdp_frame* xdpf, net_device* dev_rx)
{
    if (int err = dev_map_check_dst(dst->dev, xdpf))
        return err;
    bq_enqueue(dst->dev, xdpf, dev_rx, dst->xdp_prog);
    return 0;
}

int dev_map_enqueue_multi(xdp_frame* xdpf, net_device* dev_rx, bpf_map* map, bool exclude_ingress)
{
    int excluded[DEV_MAP_MAX_NEST_DEV + 1];
    int num_excluded = dev_map_exclusions(dev_rx, exclude_ingress, excluded);
    if (num_excluded < 0)
        return num_excluded;
    dev_map_entry* last_dst = nullptr;
    int err = dev_map_walk(map, [&](dev_map_entry* dst) {
        if (!is_valid_dst(dst, xdpf) || is_ifindex_excluded(excluded, num_excluded, dst->dev->ifindex))
            return 0;
        // Every suitable entry but the last gets a copy.
        if (last_dst)
            if (int e = dev_map_enqueue_clone(last_dst, dev_rx, xdpf))
                return e;
        last_dst = dst;
        return 0;
    });
    if (err)
        return err;
    if (last_dst)
        bq_enqueue(last_dst->dev, xdpf, dev_rx, last_dst->xdp_prog);
    else
        xdp_return_frame_rx_napi(xdpf);
    return 0;
}

void __dev_flush()
{
    list_head* head = &dev_flush_list;
    while (!list_empty(head)) {
        dev_bulk_queue* bq = owner_of<&dev_bulk_queue::flush_node>(head->next);
        bq_xmit_all(bq, XDP_XMIT_FLUSH);
        bq->dev_rx = nullptr;
        bq->xdp_prog = nullptr;
        list_del_init(&bq->flush_node);
    }
}

namespace {

// Runs the entry's program on a packet about to go out on its device: the
// program's action; the packet is freed unless it passes.
u32 dev_map_bpf_prog_run_skb(sk_buff* skb, dev_map_entry* dst)
{
    xdp_txq_info txq{dst->dev};
    xdp_buff xdp{};
    skb_pull(skb, skb->mac_len);
    xdp.txq = &txq;
    u32 act = bpf_prog_run_generic_xdp(skb, &xdp, dst->xdp_prog);
    switch (act) {
    case XDP_PASS:
        skb_push(skb, skb->mac_len);
        break;
    default:
        bpf_warn_invalid_xdp_action(dst->dev, dst->xdp_prog, act);
        [[fallthrough]];
    case XDP_ABORTED:
    case XDP_DROP:
        kfree_skb(skb);
        break;
    }
    return act;
}

}  // namespace

int dev_map_generic_redirect(dev_map_entry* dst, sk_buff* skb, bpf_prog* xdp_prog)
{
    net_device* dev = dst->dev;
    if (unlikely(!(dev->flags & IFF_UP)))
        return -ENETDOWN;
    if (unlikely(skb->len > dev->mtu + dev->hard_header_len + DEV_MAP_VLAN_HLEN))
        return -EMSGSIZE;
    if (dst->xdp_prog) {
        // The program may write the packet: it gets data of its own.
        if (skb_cloned(skb)) {
            sk_buff* nskb = skb_copy(skb, GFP_ATOMIC);
            if (!nskb)
                return -ENOMEM;
            nskb->mac_len = skb->mac_len;
            consume_skb(skb);
            skb = nskb;
        }
        if (dev_map_bpf_prog_run_skb(skb, dst) != XDP_PASS)
            return 0;
    }
    skb->dev = dev;
    generic_xdp_tx(skb, xdp_prog);
    return 0;
}

int dev_map_redirect_multi(net_device* dev, sk_buff* skb, bpf_prog* xdp_prog, bpf_map* map, bool exclude_ingress)
{
    int excluded[DEV_MAP_MAX_NEST_DEV + 1];
    int num_excluded = dev_map_exclusions(dev, exclude_ingress, excluded);
    if (num_excluded < 0)
        return num_excluded;
    dev_map_entry* last_dst = nullptr;
    int err = dev_map_walk(map, [&](dev_map_entry* dst) {
        if (is_ifindex_excluded(excluded, num_excluded, dst->dev->ifindex))
            return 0;
        if (last_dst) {
            if (unlikely(skb_is_nonlinear(skb)))
                return -EOPNOTSUPP;
            sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
            if (unlikely(!nskb))
                return -ENOMEM;
            if (int e = dev_map_generic_redirect(last_dst, nskb, xdp_prog)) {
                kfree_skb(nskb);
                return e;
            }
        }
        last_dst = dst;
        return 0;
    });
    if (err)
        return err;
    if (last_dst)
        return dev_map_generic_redirect(last_dst, skb, xdp_prog);
    consume_skb(skb);
    return 0;
}

// ---- Device events ------------------------------------------------------------------------------

namespace {

// Removes the device's entries from a device hash map.
void dev_map_hash_remove_netdev(dev_map* dtab, net_device* netdev)
{
    spin_irqsave_guard guard(&dtab->index_lock);
    for (u32 i = 0; i < dtab->n_buckets; i++) {
        hlist_node* next;
        dev_map_entry* dev;
        hlist_for_each_entry_safe(dev, next, &dtab->dev_index_head[i], index_hlist) {
            if (dev->dev != netdev)
                continue;
            atomic_dec(&dtab->items);
            hlist_del_rcu(&dev->index_hlist);
            call_rcu(&dev->rcu, __dev_map_entry_free);
        }
    }
}

// Empties the device map's slots that hold the device, unless a writer
// replaced the entry meanwhile.
void dev_map_remove_netdev(dev_map* dtab, net_device* netdev)
{
    for (u32 i = 0; i < dtab->map.max_entries; i++) {
        dev_map_entry* dev = READ_ONCE(dtab->netdev_map[i]);
        if (!dev || dev->dev != netdev)
            continue;
        if (cmpxchg(&dtab->netdev_map[i], dev, static_cast<dev_map_entry*>(nullptr)) == dev) {
            call_rcu(&dev->rcu, __dev_map_entry_free);
            atomic_dec(&dtab->items);
        }
    }
}

int dev_map_alloc_bulkq(net_device* netdev)
{
    if (!netdev->netdev_ops || !netdev->netdev_ops->ndo_xdp_xmit || netdev->xdp_bulkq)
        return 0;
    constexpr size_t align = alignof(dev_bulk_queue) > 4 ? alignof(dev_bulk_queue) : 4;
    auto* bq = static_cast<dev_bulk_queue*>(__alloc_percpu_gfp(sizeof(dev_bulk_queue), align, GFP_KERNEL));
    if (!bq)
        return -ENOMEM;
    per_cpu_ptr(bq, 0)->dev = netdev;
    INIT_LIST_HEAD(&per_cpu_ptr(bq, 0)->flush_node);
    netdev->xdp_bulkq = bq;
    return 0;
}

int dev_map_notification(notifier_block*, unsigned long event, void* ptr)
{
    net_device* netdev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REGISTER:
        if (dev_map_alloc_bulkq(netdev))
            return NOTIFY_BAD;
        break;
    case NETDEV_UNREGISTER: {
        {
            rcu_read_guard rcu;
            for (list_head* n = READ_ONCE(dev_map_list.next); n != &dev_map_list; n = READ_ONCE(n->next)) {
                dev_map* dtab = owner_of<&dev_map::list>(n);
                if (dev_map_is_hash(&dtab->map))
                    dev_map_hash_remove_netdev(dtab, netdev);
                else
                    dev_map_remove_netdev(dtab, netdev);
            }
        }
        break;
    }
    default:
        break;
    }
    return NOTIFY_OK;
}

notifier_block dev_map_notifier = {
    .notifier_call = dev_map_notification,
    .priority = 0,
};

int dev_map_init()
{
    spin_lock_init(&dev_map_lock);
    INIT_LIST_HEAD(&dev_flush_list);
    register_netdevice_notifier(&dev_map_notifier);
    return 0;
}

}  // namespace

subsys_initcall(dev_map_init);

// ---- Operation tables ---------------------------------------------------------------------------

namespace {

// The kernel type id of the map record; it stays 0 in an image without
// type information.
u32 dev_map_btf_ids[1];

}  // namespace

const bpf_map_ops dev_map_ops = {
    .map_alloc = dev_map_alloc,
    .map_free = dev_map_free,
    .map_get_next_key = dev_map_get_next_key,
    .map_lookup_elem = dev_map_lookup_elem,
    .map_update_elem = dev_map_update_elem,
    .map_delete_elem = dev_map_delete_elem,
    .map_check_btf = map_check_no_btf,
    .map_redirect = dev_map_redirect,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = dev_map_mem_usage,
    .map_btf_id = &dev_map_btf_ids[0],
};

const bpf_map_ops dev_map_hash_ops = {
    .map_alloc = dev_map_alloc,
    .map_free = dev_map_free,
    .map_get_next_key = dev_map_hash_get_next_key,
    .map_lookup_elem = dev_map_hash_lookup_elem,
    .map_update_elem = dev_map_hash_update_elem,
    .map_delete_elem = dev_map_hash_delete_elem,
    .map_check_btf = map_check_no_btf,
    .map_redirect = dev_hash_map_redirect,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = dev_map_mem_usage,
    .map_btf_id = &dev_map_btf_ids[0],
};

}  // namespace orvek
