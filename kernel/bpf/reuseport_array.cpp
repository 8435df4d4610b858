// The reuseport socket array (type 20): sockets of reuseport groups for
// selection programs, each back-linked from its user-data word (the slot's
// address with the no-copy and BPF marks), so that the socket layer can
// empty the slot when the socket leaves its group or closes.
#include <orvek/bottom_half.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/in_abi.h>
#include <orvek/net.h>
#include <orvek/rcupdate.h>
#include <orvek/skmsg.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// The marks of a user-data word: not copied to a clone, and a slot of a
// socket array.
constexpr uintptr_t SK_USER_DATA_BPF = 2;
// The marks share one word with a slot's address, so they must lie in bits that pointer alignment
// leaves clear in that address. Masking them off gives the slot back.
constexpr uintptr_t SK_USER_DATA_MARKS = SK_USER_DATA_NOCOPY | SK_USER_DATA_BPF;

struct reuseport_array {
    // Has to stay the first member, since reuseport_array_of casts a bpf_map pointer straight to
    // the whole record.
    bpf_map map;
    // One slot for each index below max_entries, null when empty. A filled slot and the
    // sk_user_data of its socket refer to each other, so whoever changes one must change the
    // other.
    struct sock* ptrs[];
};

inline reuseport_array* reuseport_array_of(const bpf_map* map)
{
    return reinterpret_cast<reuseport_array*>(const_cast<bpf_map*>(map));
}

// The callback section of a socket: bottom halves disabled.
struct callback_guard {
    // Nests inside spin_bh_guard, as in update and delete, because disabling bottom halves is
    // counted.
    callback_guard() { local_bh_disable(); }
    ~callback_guard() { local_bh_enable(); }
    callback_guard(const callback_guard&) = delete;
    callback_guard& operator=(const callback_guard&) = delete;
};

// The record's size in 32 bits; an overflow asks for the impossible.
u32 reuseport_array_size(u32 max_entries)
{
    u32 size;
    // With 8-byte pointers, 0x20000000 entries take 0x100000000 bytes, which wraps to 0 in 32
    // bits. Unchecked, a tiny area would then serve a huge range of indexes.
    if (__builtin_mul_overflow(max_entries, u32(sizeof(struct sock*)), &size) ||
        __builtin_add_overflow(size, u32(sizeof(reuseport_array)), &size))
        return U32_MAX;
    return size;
}

// Cuts the link in both directions. The caller must be in a callback section and pass the non-null
// socket it has just read from this slot.
void reuseport_array_detach(struct sock** slot, struct sock* sk)
{
    WRITE_ONCE(sk->sk_user_data, nullptr);
    RCU_INIT_POINTER(*slot, static_cast<struct sock*>(nullptr));
}

int reuseport_array_alloc_check(bpf_attr* attr)
{
    // A value is a socket's file descriptor on update, in 4 or 8 bytes. Only the 8-byte form can
    // also return a cookie on lookup.
    if (attr->map_create.value_size != sizeof(u32) && attr->map_create.value_size != sizeof(u64))
        return -EINVAL;
    return array_map_alloc_check(attr);
}

bpf_map* reuseport_array_alloc(bpf_attr* attr)
{
    int numa_node = (attr->map_create.map_flags & BPF_F_NUMA_NODE) ? int(attr->map_create.numa_node) : NUMA_NO_NODE;
    auto* array = static_cast<reuseport_array*>(
        bpf_map_area_alloc(reuseport_array_size(attr->map_create.max_entries), numa_node));
    if (!array)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&array->map, attr);
    return &array->map;
}

void reuseport_array_free(bpf_map* map)
{
    reuseport_array* array = reuseport_array_of(map);
    // Only the socket layer's detach can race with this; the callback
    // section decides which of the two empties a slot.
    {
        // Sockets enter the array only with SOCK_RCU_FREE set, so this section keeps one found in
        // a slot from being freed while its word is cleared.
        rcu_read_guard rcu;
        for (u32 i = 0; i < map->max_entries; i++) {
            struct sock* sk = rcu_dereference(array->ptrs[i]);
            if (!sk)
                continue;
            callback_guard cb;
            // Read again inside the section, as bpf_sk_reuseport_detach may have emptied the slot
            // since the first read. The stale pointer would clear a word that no longer belongs to
            // this array.
            sk = rcu_dereference(array->ptrs[i]);
            if (sk)
                reuseport_array_detach(&array->ptrs[i], sk);
        }
    }
    // No socket may still name a slot at this point, because a later detach would write into the
    // freed area.
    bpf_map_area_free(array);
}

// The socket comes back without a reference, so the caller may use it only within its own RCU read
// section.
void* reuseport_array_lookup_elem(bpf_map* map, void* key)
{
    u32 index = *static_cast<u32*>(key);
    if (unlikely(index >= map->max_entries))
        return nullptr;
    return rcu_dereference(reuseport_array_of(map)->ptrs[index]);
}

long reuseport_array_delete_elem(bpf_map* map, void* key)
{
    reuseport_array* array = reuseport_array_of(map);
    u32 index = *static_cast<u32*>(key);
    if (index >= map->max_entries)
        return -E2BIG;
    // A look without the lock, to answer cheaply for an empty slot. The slot is read again under
    // reuseport_lock, since it can be emptied in between.
    if (!READ_ONCE(array->ptrs[index]))
        return -ENOENT;
    spin_bh_guard guard(&reuseport_lock);
    long err = -ENOENT;
    if (struct sock* sk = rcu_dereference_protected(array->ptrs[index], true)) {
        callback_guard cb;
        reuseport_array_detach(&array->ptrs[index], sk);
        err = 0;
    }
    return err;
}

u64 reuseport_array_mem_usage(const bpf_map* map) { return reuseport_array_size(map->max_entries); }

// Runs twice for each update, so the caller passes in the old socket and the group, read in the
// way its locking allows. A conflict with map_flags is reported before any fault of the new
// socket.
int reuseport_array_update_check(const struct sock* nsk, const struct sock* osk,
                                 const sock_reuseport* nsk_reuse, u64 map_flags)
{
    if (osk && map_flags == BPF_NOEXIST)
        return -EEXIST;
    if (!osk && map_flags == BPF_EXIST)
        return -ENOENT;
    if (nsk->sk_protocol != IPPROTO_UDP && nsk->sk_protocol != IPPROTO_TCP)
        return -ENOTSUPP;
    if (nsk->sk_family != AF_INET && nsk->sk_family != AF_INET6)
        return -ENOTSUPP;
    if (nsk->sk_type != SOCK_STREAM && nsk->sk_type != SOCK_DGRAM)
        return -ENOTSUPP;
    // Listening or bound, in a group, and freed only after readers.
    if (!sock_flag(nsk, SOCK_RCU_FREE) || sk_unhashed(nsk) || !nsk_reuse)
        return -EINVAL;
    // A socket has one user-data word and so fits in one slot at a time. Storing it again, even at
    // the index it already holds, gives -EBUSY.
    if (READ_ONCE(nsk->sk_user_data))
        return -EBUSY;
    return 0;
}

u32 reuseport_array_map_btf_ids[1];

}  // namespace

void bpf_sk_reuseport_detach(struct sock* sk)
{
    callback_guard cb;
    auto word = reinterpret_cast<uintptr_t>(READ_ONCE(sk->sk_user_data));
    // A word without the BPF mark belongs to some other user of the socket and is left alone.
    if ((word & SK_USER_DATA_BPF) && (word & ~SK_USER_DATA_MARKS)) {
        auto** slot = reinterpret_cast<struct sock**>(word & ~SK_USER_DATA_MARKS);
        WRITE_ONCE(sk->sk_user_data, nullptr);
        RCU_INIT_POINTER(*slot, static_cast<struct sock*>(nullptr));
    }
}

int bpf_fd_reuseport_array_lookup_elem(bpf_map* map, void* key, void* value)
{
    if (map->value_size != sizeof(u64))
        return -ENOSPC;
    // Covers the lookup and the cookie, so the socket cannot be freed between the two.
    rcu_read_guard rcu;
    int err = -ENOENT;
    if (auto* sk = static_cast<struct sock*>(reuseport_array_lookup_elem(map, key))) {
        *static_cast<u64*>(value) = __sock_gen_cookie(sk);
        err = 0;
    }
    return err;
}

int bpf_fd_reuseport_array_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    reuseport_array* array = reuseport_array_of(map);
    u32 index = *static_cast<u32*>(key);
    if (map_flags > BPF_EXIST)
        return -EINVAL;
    if (index >= map->max_entries)
        return -E2BIG;
    int fd;
    if (map->value_size == sizeof(u64)) {
        u64 fd64 = *static_cast<u64*>(value);
        // Checked before narrowing: 0x100000003 would otherwise turn into descriptor 3.
        if (fd64 > u64(S32_MAX))
            return -EINVAL;
        fd = int(fd64);
    } else {
        fd = *static_cast<int*>(value);
    }
    int err;
    // The file reference taken here keeps nsk alive until put_file. The array keeps none, which is
    // why a closing socket has to empty its slot itself.
    socket* sock = sockfd_lookup(fd, &err);
    if (!sock)
        return err;
    struct sock* nsk = sock->sk;
    struct sock* free_osk = nullptr;
    if (!nsk) {
        err = -EINVAL;
        goto put_file;
    }
    // A check without locks turns away what cannot succeed; the one under
    // the locks decides.
    err = reuseport_array_update_check(nsk, READ_ONCE(array->ptrs[index]),
                                       READ_ONCE(nsk->sk_reuseport_cb), map_flags);
    if (err)
        goto put_file;
    {
        spin_bh_guard guard(&reuseport_lock);
        {
            callback_guard cb;
            struct sock* osk = rcu_dereference_protected(array->ptrs[index], true);
            err = reuseport_array_update_check(nsk, osk, rcu_dereference_protected(nsk->sk_reuseport_cb, true),
                                               map_flags);
            if (!err) {
                uintptr_t word = reinterpret_cast<uintptr_t>(&array->ptrs[index]) | SK_USER_DATA_MARKS;
                WRITE_ONCE(nsk->sk_user_data, reinterpret_cast<void*>(word));
                // Published after the back link is written, so a reader that finds nsk in the slot
                // finds a socket already linked to it.
                rcu_assign_pointer(array->ptrs[index], nsk);
                free_osk = osk;
            }
        }
        // The displaced socket's word still names this slot, which now holds nsk. Clearing it
        // keeps that socket from emptying the slot later and lets it be stored again.
        if (free_osk) {
            callback_guard cb;
            WRITE_ONCE(free_osk->sk_user_data, nullptr);
        }
    }
put_file:
    fput(sock->file);
    return err;
}

// There is no map_update_elem here: a value is a file descriptor, and
// bpf_fd_reuseport_array_update_elem resolves it.
const bpf_map_ops reuseport_array_ops = {
    .map_alloc_check = reuseport_array_alloc_check,
    .map_alloc = reuseport_array_alloc,
    .map_free = reuseport_array_free,
    .map_get_next_key = array_map_get_next_key,  // the array's walk
    .map_lookup_elem = reuseport_array_lookup_elem,
    .map_delete_elem = reuseport_array_delete_elem,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = reuseport_array_mem_usage,
    .map_btf_id = &reuseport_array_map_btf_ids[0],
};

}  // namespace orvek
