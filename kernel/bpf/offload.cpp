// Device binding and offload: the registry of network devices that have
// bound programs, offloaded maps or an offload device (a driver that
// verifies and translates programs itself), the records that tie programs
// and maps to them, and the calls of loading, the verifier and the map
// layer.
//
// bpf_devs_lock guards the registry, every binding record and every
// device and map pointer in them; RTNL is taken before it. Nothing in this
// system registers an offload device: a driver loaded at run time does,
// through bpf_offload_dev_create and bpf_offload_dev_netdev_register.
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/list.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/ns_common.h>
#include <orvek/path.h>
#include <orvek/rhashtable.h>
#include <orvek/rtnetlink.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>
#include <orvek/xdp.h>

namespace orvek {

// An offload device: the driver's program hooks, its registered devices
// (bpf_offload_netdev records, newest first) and its private pointer.
struct bpf_offload_dev {
    const bpf_prog_offload_ops* ops;
    list_head netdevs;
    void* priv;
};

namespace {

// The registry entry of one device, keyed by the device pointer.
struct bpf_offload_netdev {
    rhash_head l;
    net_device* netdev;
    bpf_offload_dev* offdev;   // null: registered for device-bound-only programs
    list_head progs;           // bpf_prog_offload records
    list_head maps;            // bpf_offloaded_map records
    list_head offdev_netdevs;  // node in offdev->netdevs
};

const rhashtable_params offdevs_params = {
    .nelem_hint = 4,
    .key_len = sizeof(net_device*),
    .key_offset = offsetof(bpf_offload_netdev, netdev),
    .head_offset = offsetof(bpf_offload_netdev, l),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
};

constinit rhashtable offdevs = {};
constinit bool offdevs_inited = false;
DECLARE_RWSEM(bpf_devs_lock);

bpf_offload_netdev* bpf_offload_find_netdev(net_device* netdev)
{
    if (!offdevs_inited)
        return nullptr;
    return static_cast<bpf_offload_netdev*>(rhashtable_lookup_fast(&offdevs, &netdev, offdevs_params));
}

// With bpf_devs_lock held for writing.
int __bpf_offload_dev_netdev_register(bpf_offload_dev* offdev, net_device* netdev)
{
    auto* ondev = static_cast<bpf_offload_netdev*>(kzalloc(sizeof(bpf_offload_netdev), GFP_KERNEL));
    if (!ondev)
        return -ENOMEM;
    ondev->netdev = netdev;
    ondev->offdev = offdev;
    INIT_LIST_HEAD(&ondev->progs);
    INIT_LIST_HEAD(&ondev->maps);
    INIT_LIST_HEAD(&ondev->offdev_netdevs);

    int err = offdevs_inited ? rhashtable_insert_fast(&offdevs, &ondev->l, offdevs_params) : -ENOMEM;
    if (err) {
        netdev_warn(netdev, "failed to register for BPF offload\n");
        kfree(ondev);
        return err;
    }
    if (offdev)
        list_add(&ondev->offdev_netdevs, &offdev->netdevs);
    return 0;
}

// Takes the program's binding record away (calling the driver's destroy
// hook when its prepare hook had succeeded); with bpf_devs_lock held for
// writing.
void __bpf_prog_offload_destroy(bpf_prog* prog)
{
    bpf_prog_offload* offload = prog->aux->offload;
    if (offload->dev_state && offload->offdev)
        offload->offdev->ops->destroy(prog);
    list_del_init(&offload->offloads);
    kfree(offload);
    prog->aux->offload = nullptr;
}

int bpf_map_offload_ndo(bpf_offloaded_map* offmap, bpf_netdev_command cmd)
{
    ASSERT_RTNL();
    netdev_bpf data = {};
    data.command = cmd;
    data.offmap = offmap;
    net_device* netdev = offmap->netdev;
    return netdev->netdev_ops->ndo_bpf(netdev, &data);
}

// The map loses its device: the device frees its elements and the map's
// id goes, so that only its holders still see it; with RTNL and
// bpf_devs_lock held for writing.
void __bpf_map_offload_destroy(bpf_offloaded_map* offmap)
{
    WARN_ON(bpf_map_offload_ndo(offmap, BPF_OFFLOAD_MAP_FREE));
    bpf_map_free_id(&offmap->map);
    list_del_init(&offmap->offloads);
    offmap->netdev = nullptr;
}

// With RTNL and bpf_devs_lock held for writing. Programs and maps move to
// another device of the same offload device when there is one; otherwise
// the programs lose their binding and the maps their device.
void __bpf_offload_dev_netdev_unregister(bpf_offload_dev* offdev, net_device* netdev)
{
    bpf_offload_netdev* ondev = bpf_offload_find_netdev(netdev);
    if (WARN_ON(!ondev))
        return;
    WARN_ON(rhashtable_remove_fast(&offdevs, &ondev->l, offdevs_params));

    bpf_offload_netdev* altdev = nullptr;
    if (offdev) {
        list_del(&ondev->offdev_netdevs);
        if (!list_empty(&offdev->netdevs))
            altdev = list_first_entry(&offdev->netdevs, bpf_offload_netdev, offdev_netdevs);
    }

    if (altdev) {
        for (bpf_prog_offload& offload : list_entries<&bpf_prog_offload::offloads>(&ondev->progs))
            offload.netdev = altdev->netdev;
        list_splice_tail_init(&ondev->progs, &altdev->progs);
        for (bpf_offloaded_map& offmap : list_entries<&bpf_offloaded_map::offloads>(&ondev->maps))
            offmap.netdev = altdev->netdev;
        list_splice_tail_init(&ondev->maps, &altdev->maps);
    } else {
        while (!list_empty(&ondev->progs))
            __bpf_prog_offload_destroy(list_first_entry(&ondev->progs, bpf_prog_offload, offloads)->prog);
        while (!list_empty(&ondev->maps))
            __bpf_map_offload_destroy(list_first_entry(&ondev->maps, bpf_offloaded_map, offloads));
    }

    WARN_ON(!list_empty(&ondev->progs));
    WARN_ON(!list_empty(&ondev->maps));
    kfree(ondev);
}

// With bpf_devs_lock held for writing.
int __bpf_prog_dev_bound_init(bpf_prog* prog, net_device* netdev)
{
    auto* offload = static_cast<bpf_prog_offload*>(kzalloc(sizeof(bpf_prog_offload), GFP_USER));
    if (!offload)
        return -ENOMEM;
    offload->prog = prog;
    offload->netdev = netdev;
    INIT_LIST_HEAD(&offload->offloads);

    bpf_offload_netdev* ondev = bpf_offload_find_netdev(netdev);
    // An offloaded program needs a device some driver registered.
    if (bpf_prog_is_offloaded(prog->aux) && (!ondev || !ondev->offdev)) {
        kfree(offload);
        return -EINVAL;
    }
    if (!ondev) {
        // A device-bound-only program: the device joins the registry
        // without an offload device.
        int err = __bpf_offload_dev_netdev_register(nullptr, netdev);
        if (err) {
            kfree(offload);
            return err;
        }
        ondev = bpf_offload_find_netdev(netdev);
    }
    offload->offdev = ondev->offdev;
    prog->aux->offload = offload;
    list_add_tail(&offload->offloads, &ondev->progs);
    return 0;
}

// With bpf_devs_lock held for reading.
bool __bpf_offload_dev_match(bpf_prog* prog, net_device* netdev)
{
    if (!bpf_prog_is_dev_bound(prog->aux))
        return false;
    bpf_prog_offload* offload = prog->aux->offload;
    if (!offload)
        return false;
    if (offload->netdev == netdev)
        return true;
    bpf_offload_netdev* ondev1 = bpf_offload_find_netdev(offload->netdev);
    bpf_offload_netdev* ondev2 = bpf_offload_find_netdev(netdev);
    return ondev1 && ondev2 && ondev1->offdev == ondev2->offdev;
}

// The driver's hooks of a bound program, or null without a binding record
// or an offload device; with bpf_devs_lock held.
bpf_prog_offload* offload_with_ops(bpf_prog* prog)
{
    bpf_prog_offload* offload = prog->aux->offload;
    return offload && offload->offdev ? offload : nullptr;
}

// The namespace of a bound program's or an offloaded map's device, with a
// reference, its index written into *ifindex (0 and no namespace once the
// device went away).
struct ns_args {
    bpf_prog* prog;
    bpf_offloaded_map* offmap;
    u32* ifindex;
};

ns_common* bpf_offload_info_fill_ns(void* data)
{
    auto* args = static_cast<ns_args*>(data);
    ns_common* ns = nullptr;
    rtnl_lock();
    {
        rwsem_read_guard guard(&bpf_devs_lock);
        net_device* netdev = nullptr;
        if (args->prog)
            netdev = args->prog->aux->offload ? args->prog->aux->offload->netdev : nullptr;
        else
            netdev = args->offmap->netdev;
        if (netdev) {
            *args->ifindex = u32(netdev->ifindex);
            ns = &get_net(dev_net(netdev))->ns;
        } else {
            *args->ifindex = 0;
        }
    }
    rtnl_unlock();
    return ns;
}

// The namespace file of the device: 0, or -ENODEV once the device went
// away, or the path helper's error.
int offload_ns_path(ns_args* args, path* ns_path)
{
    int res = ns_get_path_cb(ns_path, bpf_offload_info_fill_ns, args);
    if (res) {
        if (!*args->ifindex)
            return -ENODEV;
        return res;
    }
    return 0;
}

// The namespace's device number (the 32-bit user form) and inode number.
u64 ns_dev(const path* ns_path) { return new_encode_dev(ns_path->dentry->d_inode->i_sb->s_dev); }
u64 ns_ino(const path* ns_path) { return ns_path->dentry->d_inode->i_ino; }

}  // namespace

const bpf_prog_ops bpf_offload_prog_ops = {};

const bpf_map_ops bpf_map_offload_ops = [] {
    bpf_map_ops ops = {};
    ops.map_alloc = bpf_map_offload_map_alloc;
    ops.map_free = bpf_map_offload_map_free;
    ops.map_check_btf = map_check_no_btf;
    ops.map_meta_equal = bpf_map_meta_equal;
    ops.map_mem_usage = bpf_map_offload_map_mem_usage;
    return ops;
}();

unsigned bpf_prog_warn_on_exec(const void*, const bpf_insn*)
{
    WARN(1, "attempt to execute device eBPF program on the host!");
    return 0;
}

// ---- The driver's side ----

bpf_offload_dev* bpf_offload_dev_create(const bpf_prog_offload_ops* ops, void* priv)
{
    auto* offdev = static_cast<bpf_offload_dev*>(kzalloc(sizeof(bpf_offload_dev), GFP_KERNEL));
    if (!offdev)
        return ERR_PTR<bpf_offload_dev>(-ENOMEM);
    offdev->ops = ops;
    offdev->priv = priv;
    INIT_LIST_HEAD(&offdev->netdevs);
    return offdev;
}

void bpf_offload_dev_destroy(bpf_offload_dev* offdev)
{
    WARN_ON(!list_empty(&offdev->netdevs));
    kfree(offdev);
}

void* bpf_offload_dev_priv(bpf_offload_dev* offdev) { return offdev->priv; }

int bpf_offload_dev_netdev_register(bpf_offload_dev* offdev, net_device* netdev)
{
    rwsem_write_guard guard(&bpf_devs_lock);
    int err = __bpf_offload_dev_netdev_register(offdev, netdev);
    return err;
}

void bpf_offload_dev_netdev_unregister(bpf_offload_dev* offdev, net_device* netdev)
{
    rwsem_write_guard guard(&bpf_devs_lock);
    __bpf_offload_dev_netdev_unregister(offdev, netdev);
}

bool bpf_offload_dev_match(bpf_prog* prog, net_device* netdev)
{
    rwsem_read_guard guard(&bpf_devs_lock);
    bool ret = __bpf_offload_dev_match(prog, netdev);
    return ret;
}

// ---- Program loading and freeing ----

int bpf_prog_dev_bound_init(bpf_prog* prog, union bpf_attr* attr)
{
    const auto& a = attr->prog_load;
    if (a.prog_type != BPF_PROG_TYPE_SCHED_CLS && a.prog_type != BPF_PROG_TYPE_XDP)
        return -EINVAL;
    if (a.prog_flags & ~u32(BPF_F_XDP_DEV_BOUND_ONLY))
        return -EINVAL;
    if (a.prog_type == BPF_PROG_TYPE_SCHED_CLS && (a.prog_flags & BPF_F_XDP_DEV_BOUND_ONLY))
        return -EINVAL;

    net_device* netdev = dev_get_by_index(current_net(), int(a.prog_ifindex));
    if (!netdev)
        return -EINVAL;
    int err;
    if (!netdev->netdev_ops->ndo_bpf) {
        err = -EOPNOTSUPP;
    } else {
        prog->aux->offload_requested = !(a.prog_flags & BPF_F_XDP_DEV_BOUND_ONLY);
        rwsem_write_guard guard(&bpf_devs_lock);
        err = __bpf_prog_dev_bound_init(prog, netdev);
    }
    dev_put(netdev);
    return err;
}

int bpf_prog_dev_bound_inherit(bpf_prog* new_prog, bpf_prog* old_prog)
{
    if (!bpf_prog_is_dev_bound(old_prog->aux))
        return 0;
    if (bpf_prog_is_offloaded(old_prog->aux))
        return -EINVAL;
    new_prog->aux->dev_bound = old_prog->aux->dev_bound;
    new_prog->aux->offload_requested = old_prog->aux->offload_requested;

    rwsem_write_guard guard(&bpf_devs_lock);
    bpf_prog_offload* offload = old_prog->aux->offload;
    int err = offload ? __bpf_prog_dev_bound_init(new_prog, offload->netdev) : -EINVAL;
    return err;
}

int bpf_prog_offload_compile(bpf_prog* prog)
{
    prog->bpf_func = bpf_prog_warn_on_exec;
    int ret = -ENODEV;
    rwsem_read_guard guard(&bpf_devs_lock);
    if (bpf_prog_offload* offload = offload_with_ops(prog))
        ret = offload->offdev->ops->translate(prog);
    return ret;
}

void bpf_prog_dev_bound_destroy(bpf_prog* prog)
{
    rtnl_lock();
    {
        rwsem_write_guard guard(&bpf_devs_lock);
        if (bpf_prog_offload* offload = prog->aux->offload) {
            list_del_init(&offload->offloads);
            net_device* netdev = offload->netdev;
            __bpf_prog_offload_destroy(prog);
            // A registry entry kept only for device-bound programs goes with
            // the last of them.
            bpf_offload_netdev* ondev = bpf_offload_find_netdev(netdev);
            if (ondev && !ondev->offdev && list_empty(&ondev->progs))
                __bpf_offload_dev_netdev_unregister(nullptr, netdev);
        }
    }
    rtnl_unlock();
}

int bpf_prog_offload_info_fill(bpf_prog_info* info, bpf_prog* prog)
{
    ns_args args = {prog, nullptr, &info->ifindex};
    path ns_path;
    int err = offload_ns_path(&args, &ns_path);
    if (err)
        return err;

    down_read(&bpf_devs_lock);
    bpf_prog_offload* offload = prog->aux->offload;
    if (!offload) {
        up_read(&bpf_devs_lock);
        path_put(&ns_path);
        return -ENODEV;
    }
    u32 ulen = info->jited_prog_len;
    info->jited_prog_len = offload->jited_len;
    if (info->jited_prog_len && ulen) {
        ulen = min(ulen, info->jited_prog_len);
        if (copy_to_user(u64_to_bpfptr_addr(info->jited_prog_insns), offload->jited_image, ulen)) {
            up_read(&bpf_devs_lock);
            path_put(&ns_path);
            return -EFAULT;
        }
    }
    up_read(&bpf_devs_lock);

    info->netns_dev = ns_dev(&ns_path);
    info->netns_ino = ns_ino(&ns_path);
    path_put(&ns_path);
    return 0;
}

// ---- The verifier's hooks ----

int bpf_prog_offload_verifier_prep(bpf_prog* prog)
{
    int ret = -ENODEV;
    rwsem_read_guard guard(&bpf_devs_lock);
    if (bpf_prog_offload* offload = offload_with_ops(prog)) {
        ret = offload->offdev->ops->prepare(prog);
        offload->dev_state = !ret;
    }
    return ret;
}

int bpf_prog_offload_verify_insn(bpf_verifier_env* env, int insn_idx, int prev_insn_idx)
{
    int ret = -ENODEV;
    rwsem_read_guard guard(&bpf_devs_lock);
    if (bpf_prog_offload* offload = offload_with_ops(env->prog))
        ret = offload->offdev->ops->insn_hook(env, insn_idx, prev_insn_idx);
    return ret;
}

int bpf_prog_offload_finalize(bpf_verifier_env* env)
{
    int ret = -ENODEV;
    rwsem_read_guard guard(&bpf_devs_lock);
    if (bpf_prog_offload* offload = offload_with_ops(env->prog))
        ret = offload->offdev->ops->finalize ? offload->offdev->ops->finalize(env) : 0;
    return ret;
}

void bpf_prog_offload_replace_insn(bpf_verifier_env* env, u32 off, bpf_insn* insn)
{
    rwsem_read_guard guard(&bpf_devs_lock);
    if (bpf_prog_offload* offload = offload_with_ops(env->prog)) {
        const bpf_prog_offload_ops* ops = offload->offdev->ops;
        int ret = -EOPNOTSUPP;
        if (!offload->opt_failed && ops->replace_insn)
            ret = ops->replace_insn(env, off, insn);
        offload->opt_failed |= ret != 0;
    }
}

void bpf_prog_offload_remove_insns(bpf_verifier_env* env, u32 off, u32 cnt)
{
    rwsem_read_guard guard(&bpf_devs_lock);
    if (bpf_prog_offload* offload = offload_with_ops(env->prog)) {
        const bpf_prog_offload_ops* ops = offload->offdev->ops;
        int ret = -EOPNOTSUPP;
        if (!offload->opt_failed && ops->remove_insns)
            ret = ops->remove_insns(env, off, cnt);
        offload->opt_failed |= ret != 0;
    }
}

bool bpf_offload_prog_map_match(bpf_prog* prog, bpf_map* map)
{
    // The only map an offloaded program may share with the host.
    if (!bpf_map_is_offloaded(map))
        return map->map_type == BPF_MAP_TYPE_PERF_EVENT_ARRAY;
    bpf_offloaded_map* offmap = map_to_offmap(map);
    rwsem_read_guard guard(&bpf_devs_lock);
    bool ret = __bpf_offload_dev_match(prog, offmap->netdev);
    return ret;
}

bool bpf_prog_dev_bound_match(const bpf_prog* lhs, const bpf_prog* rhs)
{
    if (bpf_prog_is_offloaded(lhs->aux) != bpf_prog_is_offloaded(rhs->aux))
        return false;
    rwsem_read_guard guard(&bpf_devs_lock);
    const bpf_prog_offload* l = lhs->aux->offload;
    const bpf_prog_offload* r = rhs->aux->offload;
    bool ret = l && r && l->netdev && l->netdev == r->netdev;
    return ret;
}

// ---- XDP metadata kfuncs ----

int bpf_dev_bound_kfunc_check(bpf_verifier_log* log, bpf_prog_aux* prog_aux)
{
    if (!bpf_prog_is_dev_bound(prog_aux)) {
        bpf_log(log, "metadata kfuncs require device-bound program\n");
        return -EINVAL;
    }
    if (bpf_prog_is_offloaded(prog_aux)) {
        bpf_log(log, "metadata kfuncs can't be offloaded\n");
        return -EINVAL;
    }
    return 0;
}

void* bpf_dev_bound_resolve_kfunc(bpf_prog* prog, u32 func_id)
{
    void* p = nullptr;
    rwsem_read_guard guard(&bpf_devs_lock);
    bpf_prog_offload* offload = prog->aux->offload;
    const xdp_metadata_ops* ops = offload ? offload->netdev->xdp_metadata_ops : nullptr;
    if (ops) {
        if (func_id == bpf_xdp_metadata_kfunc_id(XDP_METADATA_KFUNC_RX_TIMESTAMP))
            p = reinterpret_cast<void*>(ops->xmo_rx_timestamp);
        else if (func_id == bpf_xdp_metadata_kfunc_id(XDP_METADATA_KFUNC_RX_HASH))
            p = reinterpret_cast<void*>(ops->xmo_rx_hash);
    }
    return p;
}

// ---- Offloaded maps ----

bpf_map* bpf_map_offload_map_alloc(union bpf_attr* attr)
{
    if (!capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    const auto& a = attr->map_create;
    if (a.map_type != BPF_MAP_TYPE_ARRAY && a.map_type != BPF_MAP_TYPE_HASH)
        return ERR_PTR<bpf_map>(-EINVAL);

    auto* offmap = static_cast<bpf_offloaded_map*>(bpf_map_area_alloc(sizeof(bpf_offloaded_map), NUMA_NO_NODE));
    if (!offmap)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&offmap->map, attr);
    INIT_LIST_HEAD(&offmap->offloads);

    rtnl_lock();
    down_write(&bpf_devs_lock);
    int err;
    net_device* netdev = __dev_get_by_index(current_net(), int(a.map_ifindex));
    bpf_offload_netdev* ondev = nullptr;
    if (!netdev)
        err = -EINVAL;
    else if (!netdev->netdev_ops->ndo_bpf)
        err = -EOPNOTSUPP;
    else if (!(ondev = bpf_offload_find_netdev(netdev)))
        err = -EINVAL;
    else {
        offmap->netdev = netdev;
        err = bpf_map_offload_ndo(offmap, BPF_OFFLOAD_MAP_ALLOC);
    }
    if (!err)
        list_add_tail(&offmap->offloads, &ondev->maps);
    up_write(&bpf_devs_lock);
    rtnl_unlock();

    if (err) {
        bpf_map_area_free(offmap);
        return ERR_PTR<bpf_map>(err);
    }
    return &offmap->map;
}

void bpf_map_offload_map_free(bpf_map* map)
{
    bpf_offloaded_map* offmap = map_to_offmap(map);
    rtnl_lock();
    {
        rwsem_write_guard guard(&bpf_devs_lock);
        if (offmap->netdev)
            __bpf_map_offload_destroy(offmap);
    }
    rtnl_unlock();
    bpf_map_area_free(offmap);
}

u64 bpf_map_offload_map_mem_usage(const bpf_map*)
{
    // The elements live in the device and are not counted.
    return sizeof(bpf_offloaded_map);
}

int bpf_map_offload_lookup_elem(bpf_map* map, void* key, void* value)
{
    bpf_offloaded_map* offmap = map_to_offmap(map);
    int ret = -ENODEV;
    rwsem_read_guard guard(&bpf_devs_lock);
    if (offmap->netdev)
        ret = offmap->dev_ops->map_lookup_elem(offmap, key, value);
    return ret;
}

int bpf_map_offload_update_elem(bpf_map* map, void* key, void* value, u64 flags)
{
    if (unlikely(flags > BPF_EXIST))
        return -EINVAL;
    bpf_offloaded_map* offmap = map_to_offmap(map);
    int ret = -ENODEV;
    rwsem_read_guard guard(&bpf_devs_lock);
    if (offmap->netdev)
        ret = offmap->dev_ops->map_update_elem(offmap, key, value, flags);
    return ret;
}

int bpf_map_offload_delete_elem(bpf_map* map, void* key)
{
    bpf_offloaded_map* offmap = map_to_offmap(map);
    int ret = -ENODEV;
    rwsem_read_guard guard(&bpf_devs_lock);
    if (offmap->netdev)
        ret = offmap->dev_ops->map_delete_elem(offmap, key);
    return ret;
}

int bpf_map_offload_get_next_key(bpf_map* map, void* key, void* next_key)
{
    bpf_offloaded_map* offmap = map_to_offmap(map);
    int ret = -ENODEV;
    rwsem_read_guard guard(&bpf_devs_lock);
    if (offmap->netdev)
        ret = offmap->dev_ops->map_get_next_key(offmap, key, next_key);
    return ret;
}

int bpf_map_offload_info_fill(bpf_map_info* info, bpf_map* map)
{
    ns_args args = {nullptr, map_to_offmap(map), &info->ifindex};
    path ns_path;
    int err = offload_ns_path(&args, &ns_path);
    if (err)
        return err;
    info->netns_dev = ns_dev(&ns_path);
    info->netns_ino = ns_ino(&ns_path);
    path_put(&ns_path);
    return 0;
}

// ---- The device layer ----

void bpf_dev_bound_netdev_unregister(net_device* dev)
{
    ASSERT_RTNL();
    rwsem_write_guard guard(&bpf_devs_lock);
    bpf_offload_netdev* ondev = bpf_offload_find_netdev(dev);
    // Entries of an offload device are the driver's to unregister.
    if (ondev && !ondev->offdev)
        __bpf_offload_dev_netdev_unregister(nullptr, dev);
}

namespace {

int bpf_offload_init()
{
    int err = rhashtable_init(&offdevs, &offdevs_params);
    offdevs_inited = err == 0;
    return err;
}

}  // namespace

subsys_initcall(bpf_offload_init);

EXPORT_SYMBOL(bpf_offload_dev_create);
EXPORT_SYMBOL(bpf_offload_dev_destroy);
EXPORT_SYMBOL(bpf_offload_dev_match);
EXPORT_SYMBOL(bpf_offload_dev_netdev_register);
EXPORT_SYMBOL(bpf_offload_dev_netdev_unregister);
EXPORT_SYMBOL(bpf_offload_dev_priv);

}  // namespace orvek
