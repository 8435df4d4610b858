// Socket-local storage (type 24): per-socket values of storage maps on the
// local-storage engine, charged to the socket's option memory, freed with
// the socket and copied into a listener's children for maps made with
// BPF_F_CLONE; the helpers programs call, the socket-diagnostics dump and
// the "bpf_sk_storage_map" iterator.
#include <orvek/bpf_sk_storage.h>
#include <orvek/export.h>

#include <orvek/bpf_local_storage.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_verifier.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/net.h>
#include <orvek/nlattr.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Hangs a list of map values off each socket's sk_bpf_storage pointer, with the map as the key.
// System calls arrive through sk_storage_map_ops and name the socket by descriptor, programs
// arrive through two helpers and pass the socket itself, and both end in the same lookup, delete
// and engine update. The pointer is read under RCU, so an entry point that takes no read lock here
// relies on its caller holding one. Clone and the diagnostics dump walk the socket's list, while
// the iterator walks the map's buckets, in which the same elements are linked.
bpf_local_storage_cache sk_cache = {};

// Plain pointer arithmetic with no type check: the map must be one made by
// bpf_sk_storage_map_alloc. The diagnostics code checks map_type on user-supplied descriptors
// before it gets here.
inline bpf_local_storage_map* smap_of(bpf_map* map) { return container_of(map, bpf_local_storage_map, map); }

// Steps back from the embedded sdata to its element. A null sdata would give a bogus non-null
// pointer, so callers rule that out first.
inline bpf_local_storage_elem* selem_of(bpf_local_storage_data* sdata)
{
    return container_of(sdata, bpf_local_storage_elem, sdata);
}

// Returns null both when the socket has no storage at all and when it has none for this map. The
// result points into an element that a concurrent delete can unlink, so it is good only inside the
// caller's RCU read section. Value lookups pass true for cacheit_lockit, deletes pass false.
bpf_local_storage_data* bpf_sk_storage_lookup(struct sock* sk, bpf_map* map, bool cacheit_lockit)
{
    bpf_local_storage* sk_storage = rcu_dereference(sk->sk_bpf_storage);
    if (!sk_storage)
        return nullptr;
    return bpf_local_storage_lookup(sk_storage, smap_of(map), cacheit_lockit);
}

int bpf_sk_storage_del(struct sock* sk, bpf_map* map)
{
    bpf_local_storage_data* sdata = bpf_sk_storage_lookup(sk, map, false);
    if (!sdata)
        return -ENOENT;
    bpf_selem_unlink(selem_of(sdata), false);
    return 0;
}

// ---- Map operations ------------------------------------------------------------------------------

bpf_map* bpf_sk_storage_map_alloc(union bpf_attr* attr) { return bpf_local_storage_map_alloc(attr, &sk_cache, false); }

void bpf_sk_storage_map_free(bpf_map* map) { bpf_local_storage_map_free(map, &sk_cache, nullptr); }

// The socket a user key (a descriptor) names, with its file held.
socket* sock_of_key(void* key, int* err)
{
    int fd = *static_cast<int*>(key);
    return sockfd_lookup(fd, err);
}

// A bad descriptor comes back as an error pointer and a socket without a value as null, so the
// caller must tell the two apart. The file reference is dropped before returning: it covers the
// lookup only, and from then on RCU alone keeps the value readable.
void* bpf_fd_sk_storage_lookup_elem(bpf_map* map, void* key)
{
    int err;
    socket* sock = sock_of_key(key, &err);
    if (!sock)
        return ERR_PTR<void>(err);
    bpf_local_storage_data* sdata = bpf_sk_storage_lookup(sock->sk, map, true);
    fput(sock->file);
    return sdata ? sdata->data : nullptr;
}

long bpf_fd_sk_storage_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    int err;
    socket* sock = sock_of_key(key, &err);
    if (!sock)
        return err;
    // The file reference must last across the update, since the engine links the new element to
    // the socket and charges the socket's memory. GFP_ATOMIC keeps the allocation from sleeping.
    bpf_local_storage_data* sdata =
        bpf_local_storage_update(sock->sk, smap_of(map), value, map_flags, GFP_ATOMIC);
    fput(sock->file);
    return PTR_ERR_OR_ZERO(sdata);
}

long bpf_fd_sk_storage_delete_elem(bpf_map* map, void* key)
{
    int err;
    socket* sock = sock_of_key(key, &err);
    if (!sock)
        return err;
    err = bpf_sk_storage_del(sock->sk, map);
    fput(sock->file);
    return err;
}

// Storage memory counts against the socket's option memory, by the rule
// socket filters are charged by: reaching the limit counts as exceeding it.
int bpf_sk_storage_charge(bpf_local_storage_map*, void* owner, u32 size)
{
    auto* sk = static_cast<struct sock*>(owner);
    int optmem_max = READ_ONCE(net_core.optmem_max);
    // The first test also protects the cast: a size above the limit, such as 0x80000000, would
    // turn negative as an int and pass the second test. With a limit of 20480 and 20000 in use,
    // 479 more bytes are accepted and 480 are refused, because the sum has to stay below the
    // limit.
    if (size <= u32(optmem_max) && atomic_read(&sk->sk_omem_alloc) + int(size) < optmem_max) {
        atomic_add(int(size), &sk->sk_omem_alloc);
        return 0;
    }
    return -ENOMEM;
}

// Must be given the same size that was charged, or sk_omem_alloc drifts and later charges are
// judged against a wrong total.
void bpf_sk_storage_uncharge(bpf_local_storage_map*, void* owner, u32 size)
{
    atomic_sub(int(size), &static_cast<struct sock*>(owner)->sk_omem_alloc);
}

// Gives the address of the field, not its value, so that the engine can install a socket's first
// storage as well as read it.
bpf_local_storage** bpf_sk_storage_ptr(void* owner) { return &static_cast<struct sock*>(owner)->sk_bpf_storage; }

u32 sk_storage_map_btf_id = 0;

// ---- Clone ---------------------------------------------------------------------------------------

// A copy of selem's value for newsk, charged to newsk; none without memory.
bpf_local_storage_elem* bpf_sk_storage_clone_elem(struct sock* newsk, bpf_local_storage_map* smap,
                                                  bpf_local_storage_elem* selem)
{
    // Allocated without an initial value, which is filled in below, but already charged to newsk.
    // Until the element is linked, whoever drops it must also give back the charge, as
    // bpf_sk_storage_clone does on failure.
    bpf_local_storage_elem* copy_selem = bpf_selem_alloc(smap, newsk, nullptr, true, GFP_ATOMIC);
    if (!copy_selem)
        return nullptr;
    // A value with a bpf_spin_lock in it is copied under that lock, so a program updating several
    // fields together is not caught halfway. Other values are copied as they stand.
    if (btf_record_has_field(smap->map.record, BPF_SPIN_LOCK))
        copy_map_value_locked(&smap->map, copy_selem->sdata.data, selem->sdata.data, true);
    else
        copy_map_value(&smap->map, copy_selem->sdata.data, selem->sdata.data);
    return copy_selem;
}

}  // namespace

// Keys are descriptors of the calling process, which give no order to step through, so
// get_next_key is unsupported; the iterator below is the way to list a map. The charge, uncharge
// and owner pointer entries are how the generic engine reaches the socket without knowing its
// type.
const bpf_map_ops sk_storage_map_ops = {
    .map_alloc_check = bpf_local_storage_map_alloc_check,
    .map_alloc = bpf_sk_storage_map_alloc,
    .map_free = bpf_sk_storage_map_free,
    .map_get_next_key = notsupp_get_next_key,
    .map_lookup_elem = bpf_fd_sk_storage_lookup_elem,
    .map_update_elem = bpf_fd_sk_storage_update_elem,
    .map_delete_elem = bpf_fd_sk_storage_delete_elem,
    .map_check_btf = bpf_local_storage_map_check_btf,
    .map_local_storage_charge = bpf_sk_storage_charge,
    .map_local_storage_uncharge = bpf_sk_storage_uncharge,
    .map_owner_storage_ptr = bpf_sk_storage_ptr,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = bpf_local_storage_map_mem_usage,
    .map_btf_id = &sk_storage_map_btf_id,
};

// A socket that never held a value has a null pointer and needs no work. The same call disposes of
// a child whose clone stopped partway, since the elements copied so far hang off its own storage.
void bpf_sk_storage_free(struct sock* sk)
{
    rcu_read_guard rcu;
    bpf_local_storage* sk_storage = rcu_dereference(sk->sk_bpf_storage);
    if (sk_storage)
        bpf_local_storage_destroy(sk_storage);
}

int bpf_sk_storage_clone(const struct sock* sk, struct sock* newsk)
{
    // Has to come before any return. If newsk still carried the parent's pointer, freeing the
    // child would destroy the parent's storage.
    RCU_INIT_POINTER(newsk->sk_bpf_storage, static_cast<bpf_local_storage*>(nullptr));
    int ret = 0;
    rcu_read_lock();
    bpf_local_storage* sk_storage = rcu_dereference(sk->sk_bpf_storage);
    if (!sk_storage || hlist_empty(&sk_storage->list))
        goto out;
    {
        bpf_local_storage_elem* selem;
        hlist_for_each_entry_rcu(selem, &sk_storage->list, snode)
        {
            bpf_local_storage_map* smap = rcu_dereference(selem->sdata.smap);
            if (!(smap->map.map_flags & BPF_F_CLONE))
                continue;
            // A map on its way out is skipped; the reference keeps the
            // others alive while their values are copied.
            bpf_map* map = bpf_map_inc_not_zero(&smap->map);
            if (IS_ERR(map))
                continue;
            bpf_local_storage_elem* copy_selem = bpf_sk_storage_clone_elem(newsk, smap, selem);
            if (!copy_selem) {
                ret = -ENOMEM;
                bpf_map_put(map);
                goto out;
            }
            bpf_local_storage* new_sk_storage = rcu_dereference(newsk->sk_bpf_storage);
            // The first copied element creates the child's storage and later ones join it. With
            // maps A, B and C where B lacks BPF_F_CLONE, A goes through bpf_local_storage_alloc, B
            // is skipped and C is linked to what A created. Linking to the storage takes no lock,
            // as the child is still being set up.
            if (new_sk_storage) {
                bpf_selem_link_map(smap, copy_selem);
                bpf_selem_link_storage_nolock(new_sk_storage, copy_selem);
            } else {
                ret = bpf_local_storage_alloc(newsk, smap, copy_selem, GFP_ATOMIC);
                if (ret) {
                    // The element is in no list yet, so freeing newsk would not find it. It is
                    // freed here and its charge taken back by hand, with the size it was charged
                    // for; elements linked in earlier rounds stay for the caller's cleanup.
                    bpf_selem_free(copy_selem, smap, true);
                    atomic_sub(smap->elem_size, &newsk->sk_omem_alloc);
                    bpf_map_put(map);
                    goto out;
                }
            }
            bpf_map_put(map);
        }
    }
out:
    rcu_read_unlock();
    // On an error the caller frees newsk, and with it what was copied.
    return ret;
}

// ---- Helpers -------------------------------------------------------------------------------------

u64 bpf_sk_storage_get(u64 map_arg, u64 sk_arg, u64 value, u64 flags, u64 gfp_flags)
{
    auto* map = reinterpret_cast<bpf_map*>(uintptr_t(map_arg));
    auto* sk = reinterpret_cast<struct sock*>(uintptr_t(sk_arg));
    // The comparison leaves 0 and BPF_SK_STORAGE_GET_F_CREATE as usable flags. Request and
    // timewait sockets are not full sockets and have no sk_bpf_storage field to read, so they must
    // be turned away before the lookup.
    if (!sk || !sk_fullsock(sk) || flags > BPF_SK_STORAGE_GET_F_CREATE)
        return 0;
    bpf_local_storage_data* sdata = bpf_sk_storage_lookup(sk, map, true);
    if (sdata)
        return u64(uintptr_t(sdata->data));
    // A socket being destroyed takes no new value.
    if (flags == BPF_SK_STORAGE_GET_F_CREATE && refcount_inc_not_zero(&sk->sk_refcnt)) {
        // BPF_NOEXIST covers the gap since the lookup: if another CPU stored a value meanwhile,
        // this update fails and the program gets null, and the other value is not overwritten. The
        // socket reference is needed only during the update.
        sdata = bpf_local_storage_update(sk, smap_of(map), reinterpret_cast<void*>(uintptr_t(value)), BPF_NOEXIST,
                                         gfp_t(u32(gfp_flags)));
        sock_put(sk);
        return IS_ERR(sdata) ? 0 : u64(uintptr_t(sdata->data));
    }
    return 0;
}

u64 bpf_sk_storage_delete(u64 map_arg, u64 sk_arg, u64, u64, u64)
{
    auto* map = reinterpret_cast<bpf_map*>(uintptr_t(map_arg));
    auto* sk = reinterpret_cast<struct sock*>(uintptr_t(sk_arg));
    if (!sk || !sk_fullsock(sk))
        return u64(s64(-EINVAL));
    // A socket whose count has reached zero is already being torn down along with its values, so
    // the answer is the same as for a socket with no value.
    if (!refcount_inc_not_zero(&sk->sk_refcnt))
        return u64(s64(-ENOENT));
    int err = bpf_sk_storage_del(sk, map);
    sock_put(sk);
    // Widening through s64 keeps the sign: -2 becomes 0xfffffffffffffffe, which a program reads as
    // a negative number.
    return u64(s64(err));
}

// PTR_MAYBE_NULL makes the verifier insist on a null check before the value is used. Four
// arguments are described; gfp_flags, the fifth parameter, is not among those declared for
// programs.
const bpf_func_proto bpf_sk_storage_get_proto = {
    .func = bpf_sk_storage_get,
    .ret_type = RET_PTR_TO_MAP_VALUE | PTR_MAYBE_NULL,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_BTF_ID_SOCK_COMMON, ARG_PTR_TO_MAP_VALUE | PTR_MAYBE_NULL,
                 ARG_ANYTHING},
};

const bpf_func_proto bpf_sk_storage_delete_proto = {
    .func = bpf_sk_storage_delete,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_BTF_ID_SOCK_COMMON},
};

// ---- Socket diagnostics --------------------------------------------------------------------------

void bpf_sk_storage_diag_free(bpf_sk_storage_diag* diag)
{
    // Accepts null. Only the first nr_maps slots hold references, so a request that failed partway
    // can be released here too.
    if (!diag)
        return;
    for (u32 i = 0; i < diag->nr_maps; i++)
        bpf_map_put(diag->maps[i]);
    kfree(diag);
}

bpf_sk_storage_diag* bpf_sk_storage_diag_alloc(const nlattr* nla_stgs)
{
    // The values of any socket are readable through the answer.
    if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_sk_storage_diag>(-EPERM);
    const nlattr* nla;
    int rem;
    u32 nr_maps = 0;
    // The first pass checks lengths and counts maps, so that one allocation fits them all and the
    // second pass can read each descriptor without checking again. Attributes of other types are
    // ignored in both passes.
    nla_for_each_nested(nla, nla_stgs, rem)
    {
        if (nla_type(nla) == SK_DIAG_BPF_STORAGE_REQ_MAP_FD) {
            if (nla->nla_len != NLA_HDRLEN + sizeof(u32))
                return ERR_PTR<bpf_sk_storage_diag>(-EINVAL);
            nr_maps++;
        }
    }
    // With no map named the array is empty, but the request is still valid:
    // bpf_sk_storage_diag_put takes nr_maps of 0 to mean every map.
    auto* diag = static_cast<bpf_sk_storage_diag*>(
        kzalloc(sizeof(bpf_sk_storage_diag) + sizeof(bpf_map*) * nr_maps, GFP_KERNEL));
    if (!diag)
        return ERR_PTR<bpf_sk_storage_diag>(-ENOMEM);
    nla_for_each_nested(nla, nla_stgs, rem)
    {
        if (nla_type(nla) != SK_DIAG_BPF_STORAGE_REQ_MAP_FD)
            continue;
        int map_fd = int(nla_get_u32(nla));
        bpf_map* map = bpf_map_get(u32(map_fd));
        int err = 0;
        if (IS_ERR(map)) {
            err = int(PTR_ERR(map));
        } else if (map->map_type != BPF_MAP_TYPE_SK_STORAGE) {
            bpf_map_put(map);
            err = -EINVAL;
        } else {
            // Two descriptors may refer to one map, so maps are compared by pointer. The
            // duplicate's reference is dropped here and the earlier one by
            // bpf_sk_storage_diag_free below.
            for (u32 i = 0; i < diag->nr_maps; i++) {
                if (diag->maps[i] == map) {
                    bpf_map_put(map);
                    err = -EEXIST;
                    break;
                }
            }
        }
        if (err) {
            bpf_sk_storage_diag_free(diag);
            return ERR_PTR<bpf_sk_storage_diag>(err);
        }
        // The count grows only once the slot's reference is held, which is what lets the error
        // path above free the request at any point.
        diag->maps[diag->nr_maps++] = map;
    }
    return diag;
}

namespace {

// What one dumped value takes: the storage nest, the map id and the value
// attribute.
u32 diag_elem_size(const bpf_local_storage_map* smap)
{
    // A 10-byte value counts 4 + (4 + 4) + (4 + 12) = 28 bytes, the value being rounded up to the
    // 4-byte attribute alignment.
    return u32(NLA_HDRLEN + (NLA_HDRLEN + sizeof(u32)) + (NLA_HDRLEN + NLA_ALIGN(int(smap->map.value_size))));
}

// The array attribute's own header.
constexpr unsigned int DIAG_ARRAY_HDR = NLA_HDRLEN;

// Writes one value as a nest of map id and value. It either completes or leaves no trace, so the
// array around it holds whole entries only.
int diag_get(bpf_local_storage_data* sdata, sk_buff* skb)
{
    nlattr* nla_stg = nla_nest_start(skb, SK_DIAG_BPF_STORAGE);
    if (!nla_stg)
        return -EMSGSIZE;
    bpf_local_storage_map* smap = rcu_dereference(sdata->smap);
    if (nla_put_u32(skb, SK_DIAG_BPF_STORAGE_MAP_ID, smap->map.id))
        goto errout;
    {
        nlattr* nla_value = nla_reserve_64bit(skb, SK_DIAG_BPF_STORAGE_MAP_VALUE, int(smap->map.value_size),
                                              SK_DIAG_BPF_STORAGE_PAD);
        if (!nla_value)
            goto errout;
        if (btf_record_has_field(smap->map.record, BPF_SPIN_LOCK))
            copy_map_value_locked(&smap->map, nla_data(nla_value), sdata->data, true);
        else
            copy_map_value(&smap->map, nla_data(nla_value), sdata->data);
    }
    nla_nest_end(skb, nla_stg);
    return 0;
errout:
    // Cancelling trims the message back to where the nest began, removing a map id that was
    // written before the value turned out not to fit.
    nla_nest_cancel(skb, nla_stg);
    return -EMSGSIZE;
}

int bpf_sk_storage_diag_put_all(struct sock* sk, sk_buff* skb, int stg_array_type, unsigned int* res_diag_size)
{
    unsigned int diag_size = DIAG_ARRAY_HDR;
    int err = 0;
    rcu_read_lock();
    bpf_local_storage* sk_storage = rcu_dereference(sk->sk_bpf_storage);
    if (!sk_storage || hlist_empty(&sk_storage->list)) {
        rcu_read_unlock();
        return 0;
    }
    nlattr* nla_stgs = nla_nest_start(skb, stg_array_type);
    // Without room the walk goes on to learn the size the caller needs.
    if (!nla_stgs)
        err = -EMSGSIZE;
    // Tells whether the array got at least one entry, which decides between closing and cancelling
    // it at the end. err cannot serve for that: some values may fit and others not.
    bool saved = false;
    bpf_local_storage_elem* selem;
    hlist_for_each_entry_rcu(selem, &sk_storage->list, snode)
    {
        bpf_local_storage_map* smap = rcu_dereference(selem->sdata.smap);
        // Counted before the write is tried, so the total covers what did not fit. Two 4-byte
        // values give 4 + 20 + 20 = 44 however much was written, and the caller can retry with a
        // buffer of that size.
        diag_size += diag_elem_size(smap);
        if (nla_stgs && diag_get(&selem->sdata, skb))
            // Keep counting the size of what does not fit.
            err = -EMSGSIZE;
        else if (nla_stgs)
            saved = true;
    }
    rcu_read_unlock();
    if (nla_stgs) {
        if (!saved)
            nla_nest_cancel(skb, nla_stgs);
        else
            nla_nest_end(skb, nla_stgs);
    }
    // Nothing was counted if the list emptied between the check above and the walk. That is
    // reported as success with size 0, even when the array could not be opened.
    if (diag_size == DIAG_ARRAY_HDR) {
        *res_diag_size = 0;
        return 0;
    }
    *res_diag_size = diag_size;
    return err;
}

}  // namespace

int bpf_sk_storage_diag_put(bpf_sk_storage_diag* diag, struct sock* sk, sk_buff* skb, int stg_array_type,
                            unsigned int* res_diag_size)
{
    *res_diag_size = 0;
    // A request naming no maps dumps everything on the socket's list. The rest of this method
    // works the other way round, looking up each requested map in the socket.
    if (!diag->nr_maps)
        return bpf_sk_storage_diag_put_all(sk, skb, stg_array_type, res_diag_size);

    unsigned int diag_size = DIAG_ARRAY_HDR;
    int err = 0;
    rcu_read_lock();
    bpf_local_storage* sk_storage = rcu_dereference(sk->sk_bpf_storage);
    if (!sk_storage || hlist_empty(&sk_storage->list)) {
        rcu_read_unlock();
        return 0;
    }
    nlattr* nla_stgs = nla_nest_start(skb, stg_array_type);
    if (!nla_stgs)
        err = -EMSGSIZE;
    bool saved = false;
    for (u32 i = 0; i < diag->nr_maps; i++) {
        // Entries come out in the order the maps were requested. A map with no value on this
        // socket is left out without an error, and if that holds for all of them the result is
        // size 0 and success, whatever err says.
        bpf_local_storage_data* sdata = bpf_local_storage_lookup(sk_storage, smap_of(diag->maps[i]), false);
        if (!sdata)
            continue;
        diag_size += diag_elem_size(smap_of(diag->maps[i]));
        if (nla_stgs && diag_get(sdata, skb))
            err = -EMSGSIZE;
        else if (nla_stgs)
            saved = true;
    }
    rcu_read_unlock();
    if (nla_stgs) {
        if (!saved)
            nla_nest_cancel(skb, nla_stgs);
        else
            nla_nest_end(skb, nla_stgs);
    }
    if (diag_size == DIAG_ARRAY_HDR) {
        *res_diag_size = 0;
        return 0;
    }
    *res_diag_size = diag_size;
    return err;
}

// ---- The "bpf_sk_storage_map" iterator ---------------------------------------------------------

namespace {

// The walk's place between reads. skip_elems is an index within bucket_id that also counts
// elements passed over, so a bucket that changes between two reads can shift what is shown next.
struct bpf_iter_seq_sk_storage_map_info {
    bpf_map* map;
    unsigned int bucket_id;
    unsigned int skip_elems;
};

// The element after the walk's position: the rest of the current bucket
// (past the elements already shown), then the following buckets; elements
// whose storage is already gone are passed over. Called under RCU.
bpf_local_storage_elem* bpf_sk_storage_map_seq_find_next(bpf_iter_seq_sk_storage_map_info* info,
                                                         bpf_local_storage_elem* prev_selem)
{
    auto* smap = smap_of(info->map);
    u32 skip_elems = info->skip_elems;
    u32 bucket_id = info->bucket_id;
    u32 count = 0;
    bpf_local_storage_elem* selem;
    if (prev_selem) {
        // Go on in the same bucket: the next element's index there is
        // skip_elems.
        count = skip_elems;
        // Example: the element at index 0 was shown and next raised skip_elems to 1. If the
        // element at index 1 has lost its storage, count moves to 2 and that is stored, so a later
        // restart finds the same element by counting from the head.
        for (hlist_node* n = rcu_dereference(prev_selem->map_node.next); n; n = rcu_dereference(n->next)) {
            selem = container_of(n, bpf_local_storage_elem, map_node);
            if (rcu_dereference(selem->local_storage)) {
                info->skip_elems = count;
                return selem;
            }
            count++;
        }
        // The current bucket is used up, so the search goes on from the start of the following
        // one. Leaving skip_elems set would drop that bucket's first elements.
        bucket_id++;
        skip_elems = 0;
    }
    // Without prev_selem this resumes from the saved place: it counts up to skip_elems in the
    // first bucket only and takes later buckets from index 0.
    for (u32 i = bucket_id; i < (1u << smap->bucket_log); i++) {
        bpf_local_storage_map_bucket* b = &smap->buckets[i];
        count = 0;
        hlist_for_each_entry_rcu(selem, &b->list, map_node)
        {
            bpf_local_storage* sk_storage = rcu_dereference(selem->local_storage);
            if (sk_storage && count >= skip_elems) {
                info->bucket_id = i;
                info->skip_elems = count;
                return selem;
            }
            count++;
        }
        skip_elems = 0;
    }
    // Parks the position past the last bucket, so a further start finds nothing and does not begin
    // again.
    info->bucket_id = 1u << smap->bucket_log;
    info->skip_elems = 0;
    return nullptr;
}

void* bpf_sk_storage_map_seq_start(seq_file* seq, loff_t* pos)
{
    // Taken even when nothing is found, and held across show and next until stop releases it. The
    // elements handed between these calls have no other protection.
    rcu_read_lock();
    bpf_local_storage_elem* selem =
        bpf_sk_storage_map_seq_find_next(static_cast<bpf_iter_seq_sk_storage_map_info*>(seq->private_), nullptr);
    if (!selem)
        return nullptr;
    // Only marks that the walk has begun. The real position is in the private info, so a restart
    // returns the element at skip_elems again, not one worked out from pos.
    if (*pos == 0)
        ++*pos;
    return selem;
}

void* bpf_sk_storage_map_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_sk_storage_map_info*>(seq->private_);
    ++*pos;
    // Must be raised before the search, which takes skip_elems as the index of the element after
    // v.
    ++info->skip_elems;
    return bpf_sk_storage_map_seq_find_next(info, static_cast<bpf_local_storage_elem*>(v));
}

// The program context: the meta, the map, the socket and its value (both
// absent in the final call).
struct bpf_iter__bpf_sk_storage_map {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<bpf_map*> map;
    bpf_ctx_slot<struct sock*> sk;
    bpf_ctx_slot<void*> value;
};

// Runs the program once for an element, or once with socket and value null when called from stop.
// Without a program to run it reports success.
int __bpf_sk_storage_map_seq_show(seq_file* seq, bpf_local_storage_elem* selem, bool in_stop)
{
    auto* info = static_cast<bpf_iter_seq_sk_storage_map_info*>(seq->private_);
    bpf_iter_meta meta = {{seq}, 0, 0};
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__bpf_sk_storage_map ctx = {&meta, info->map, nullptr, nullptr};
    if (selem) {
        bpf_local_storage* sk_storage = rcu_dereference(selem->local_storage);
        ctx.sk = static_cast<struct sock*>(sk_storage->owner);
        ctx.value = selem->sdata.data;
    }
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_sk_storage_map_seq_show(seq_file* seq, void* v)
{
    return __bpf_sk_storage_map_seq_show(seq, static_cast<bpf_local_storage_elem*>(v), false);
}

void bpf_sk_storage_map_seq_stop(seq_file* seq, void* v)
{
    // A null v means the walk ended rather than paused on a full buffer, so this is where the
    // program gets its final call. It has to run before the read lock is released.
    if (!v)
        (void)__bpf_sk_storage_map_seq_show(seq, nullptr, true);
    rcu_read_unlock();
}

int bpf_iter_init_sk_storage_map(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* info = static_cast<bpf_iter_seq_sk_storage_map_info*>(priv_data);
    // The open iterator takes its own reference, because the one from attaching may be dropped by
    // detach while a read is still under way. bpf_iter_fini_sk_storage_map gives it back.
    bpf_map_inc_with_uref(aux->map);
    info->map = aux->map;
    return 0;
}

void bpf_iter_fini_sk_storage_map(void* priv_data)
{
    bpf_map_put_with_uref(static_cast<bpf_iter_seq_sk_storage_map_info*>(priv_data)->map);
}

// The attach and detach of this target: a socket storage map whose values
// are as wide as the program reads and writes (the map-element targets of
// the runtime have their own).
bool bpf_sk_storage_iter_limits(const bpf_map* map, u32* key_size, u32* value_size)
{
    // The type check must hold before the walk applies smap_of to the map. The key limit is the
    // largest u32, as the program context has no key slot, while value accesses are held to the
    // map's value size.
    if (map->map_type != BPF_MAP_TYPE_SK_STORAGE)
        return false;
    *key_size = U32_MAX;
    *value_size = map->value_size;
    return true;
}

int bpf_sk_storage_iter_attach_map(bpf_prog* prog, union bpf_iter_link_info* linfo, bpf_iter_aux_info* aux)
{
    return bpf_iter_take_map(prog, linfo, aux, bpf_sk_storage_iter_limits);
}

// Drops the reference held by the attachment, separate from the one each open iterator holds.
void bpf_sk_storage_iter_detach_map(bpf_iter_aux_info* aux) { bpf_map_put_with_uref(aux->map); }

const seq_operations bpf_sk_storage_map_seq_ops = {
    .start = bpf_sk_storage_map_seq_start,
    .stop = bpf_sk_storage_map_seq_stop,
    .next = bpf_sk_storage_map_seq_next,
    .show = bpf_sk_storage_map_seq_show,
};

// seq_priv_size has to match the struct that init and the walk cast the private data to. init sets
// only the map, so bucket_id and skip_elems must start as zero for the walk to begin at the first
// bucket.
const bpf_iter_seq_info iter_seq_info = {
    .seq_ops = &bpf_sk_storage_map_seq_ops,
    .init_seq_private = bpf_iter_init_sk_storage_map,
    .fini_seq_private = bpf_iter_fini_sk_storage_map,
    .seq_priv_size = sizeof(bpf_iter_seq_sk_storage_map_info),
};

// Both described context slots are marked PTR_MAYBE_NULL because the final call passes neither, so
// programs must test them. ctx_arg_info_size has to agree with the number of entries listed.
const bpf_iter_reg bpf_sk_storage_map_reg_info = {
    .target = "bpf_sk_storage_map",
    .attach_target = bpf_sk_storage_iter_attach_map,
    .detach_target = bpf_sk_storage_iter_detach_map,
    .show_fdinfo = bpf_iter_map_show_fdinfo,
    .fill_link_info = bpf_iter_map_fill_link_info,
    .ctx_arg_info_size = 2,
    .ctx_arg_info =
        {
            {offsetof(bpf_iter__bpf_sk_storage_map, sk), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0},
            {offsetof(bpf_iter__bpf_sk_storage_map, value), PTR_TO_BUF | PTR_MAYBE_NULL, 0},
        },
    .seq_info = &iter_seq_info,
};

int bpf_sk_storage_map_iter_init()
{
    return bpf_iter_reg_target(&bpf_sk_storage_map_reg_info);
}

}  // namespace

// Declares the program context of the "bpf_sk_storage_map" target: (meta,
// map, socket, value). Never called.
void bpf_iter_bpf_sk_storage_map(bpf_iter_meta*, bpf_map*, struct sock*, void*) {}

late_initcall(bpf_sk_storage_map_iter_init);

EXPORT_SYMBOL(bpf_sk_storage_diag_alloc);
EXPORT_SYMBOL(bpf_sk_storage_diag_free);
EXPORT_SYMBOL(bpf_sk_storage_diag_put);

}  // namespace orvek
