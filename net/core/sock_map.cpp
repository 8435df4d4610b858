// Socket maps (types 15 and 18): sockets held in arrays and hashes for the
// map's verdict programs, the links that let a socket leave every map it
// is in when it closes, redirects between mapped sockets, the attachment
// of programs to a map, and the "sockmap" iterator over a map's entries.
#include <orvek/bottom_half.h>
#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/filter.h>
#include <orvek/init.h>
#include <orvek/seq_file.h>
#include <orvek/jhash.h>
#include <orvek/net.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/skmsg.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// Stores sockets in BPF arrays and hashes and keeps, for each stored entry, a link on the socket's
// psock that leads back to the entry. An update first has sock_map_link give the socket the map's
// programs and one psock reference, then publishes socket and link together under the map or
// bucket lock; sock_map_unref undoes both. Entries hold no reference on the socket itself, so a
// closing socket must leave its maps: the close, destroy and unhash hooks pop its links, clear the
// entries and then call the saved protocol function. Lookups, redirects and the iterator read
// entries under RCU, and entry memory is released only after a grace period.
constexpr u32 SOCK_CREATE_FLAG_MASK = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY;
constexpr u32 SOCK_HASH_KEY_MAX = 512;
constexpr unsigned short AF_VSOCK_FAMILY = 40;
constexpr u8 SOCK_OPS_ACTIVE_ESTABLISHED = 4, SOCK_OPS_PASSIVE_ESTABLISHED = 5, SOCK_OPS_TCP_LISTEN = 11;

// Keeps bottom halves off on this CPU while a psock's verdict processing is started or stopped and
// its protocol is updated. It excludes no other CPU.
struct callback_guard {
    callback_guard() { local_bh_disable(); }
    ~callback_guard() { local_bh_enable(); }
    callback_guard(const callback_guard&) = delete;
    callback_guard& operator=(const callback_guard&) = delete;
};

// The array form. Callers hold a pointer to the embedded map, and stab_of recovers the whole
// structure from it. The address of a slot in sks serves as link_raw in the socket's link.
struct bpf_stab {
    bpf_map map;
    struct sock** sks;  // lock (bottom halves off) for writers; lookups read under RCU
    // Programs copied to a socket when it enters. Changing them later does not touch sockets
    // already in the map, which hold their own references.
    sk_psock_progs progs;
    spinlock_t lock;
};

// One hash entry. Its address serves as link_raw, so an element is never reused for another
// socket: a replacement allocates a new one.
struct bpf_shtab_elem {
    rcu_head rcu;
    // The full hash of the key, kept so that a lookup can skip most key comparisons and a link can
    // find its bucket again.
    u32 hash;
    struct sock* sk;
    hlist_node node;
    alignas(8) u8 key[];
};

struct bpf_shtab_bucket {
    hlist_head head;  // lock (bottom halves off) for writers; lookups walk it under RCU
    spinlock_t lock;
};

// The hash form. Each bucket has its own lock, so updates of keys in different buckets do not wait
// for each other.
struct bpf_shtab {
    bpf_map map;
    bpf_shtab_bucket* buckets;
    // A power of two, which lets the bucket be chosen with a mask.
    u32 buckets_num;
    u32 elem_size;
    sk_psock_progs progs;
    // Elements in the table, raised before an element is allocated and lowered when one is
    // released. A replacement can push it one above max_entries for a moment.
    atomic_t count;
};

bpf_stab* stab_of(const bpf_map* map) { return container_of(const_cast<bpf_map*>(map), bpf_stab, map); }
bpf_shtab* shtab_of(const bpf_map* map) { return container_of(const_cast<bpf_map*>(map), bpf_shtab, map); }

bool sock_map_is_hash(const bpf_map* map) { return map->map_type == BPF_MAP_TYPE_SOCKHASH; }

// Returns null for other map types. This is how attach, detach and query turn away a descriptor of
// some unrelated map with -EOPNOTSUPP.
sk_psock_progs* sock_map_progs(bpf_map* map)
{
    switch (map->map_type) {
    case BPF_MAP_TYPE_SOCKMAP:
        return &stab_of(map)->progs;
    case BPF_MAP_TYPE_SOCKHASH:
        return &shtab_of(map)->progs;
    default:
        return nullptr;
    }
}

// ---- Which sockets may enter ----

bool sock_map_redirect_allowed(const struct sock* sk)
{
    // A TCP socket may be stored while listening, but it has no peer to carry data, so it can't be
    // a redirect target. Sockets of other kinds must be in the established state.
    if (sk_is_tcp(sk))
        return sk->sk_state != TCP_LISTEN;
    return sk->sk_state == TCP_ESTABLISHED;
}

bool sock_map_sk_is_suitable(const struct sock* sk)
{
    // Only protocols with this hook can have their callbacks replaced and restored, and without
    // that a closing socket would not leave its maps. sk_prot can change under a reader, hence the
    // single read.
    return !!READ_ONCE(sk->sk_prot)->psock_update_sk_prot;
}

bool sock_map_sk_state_allowed(const struct sock* sk)
{
    // The state is turned into a bit so that one mask covers both accepted states. Connections
    // being opened or shut down are refused.
    if (sk_is_tcp(sk))
        return (1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_LISTEN);
    if (sk_is_udp(sk))
        return !sk_unhashed(sk);
    if (sk->sk_family == AF_UNIX && sk->sk_type == SOCK_STREAM)
        return sk->sk_state == TCP_ESTABLISHED;
    if (sk->sk_family == AF_VSOCK_FAMILY && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET))
        return sk->sk_state == TCP_ESTABLISHED;
    return true;
}

// ---- Programs ----

void psock_set_prog(bpf_prog** pprog, bpf_prog* prog)
{
    bpf_prog* old = xchg(pprog, prog);
    if (old)
        bpf_prog_put(old);
}

// Finds the slot an attach may fill. The two verdict kinds exclude each other within one map, and
// a stream parser can't be attached since it has no case here.
int sock_map_prog_lookup(bpf_map* map, bpf_prog*** pprog, u32 which)
{
    sk_psock_progs* progs = sock_map_progs(map);
    if (!progs)
        return -EOPNOTSUPP;
    switch (which) {
    case BPF_SK_MSG_VERDICT:
        *pprog = &progs->msg_parser;
        return 0;
    case BPF_SK_SKB_STREAM_VERDICT:
        // The other verdict kind is already attached. It has to be detached first, after which
        // this attach succeeds.
        if (progs->skb_verdict)
            return -EBUSY;
        *pprog = &progs->stream_verdict;
        return 0;
    case BPF_SK_SKB_VERDICT:
        if (progs->stream_verdict)
            return -EBUSY;
        *pprog = &progs->skb_verdict;
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

// For detach and query the slot is found without the conflict rule.
int sock_map_prog_slot(bpf_map* map, bpf_prog*** pprog, u32 which)
{
    sk_psock_progs* progs = sock_map_progs(map);
    if (!progs)
        return -EOPNOTSUPP;
    switch (which) {
    case BPF_SK_MSG_VERDICT:
        *pprog = &progs->msg_parser;
        return 0;
    case BPF_SK_SKB_STREAM_VERDICT:
        *pprog = &progs->stream_verdict;
        return 0;
    case BPF_SK_SKB_VERDICT:
        *pprog = &progs->skb_verdict;
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

// Runs through map_release_uref. Sockets still in the map keep working with the references their
// psocks took.
void sock_map_release_progs_of(sk_psock_progs* progs)
{
    psock_set_prog(&progs->msg_parser, nullptr);
    psock_set_prog(&progs->stream_parser, nullptr);
    psock_set_prog(&progs->stream_verdict, nullptr);
    psock_set_prog(&progs->skb_verdict, nullptr);
}

// ---- Links ----

sk_psock_link* sk_psock_init_link()
{
    return static_cast<sk_psock_link*>(kzalloc(sizeof(sk_psock_link), GFP_ATOMIC | __GFP_NOWARN));
}

// Called with the array or bucket lock held, so link_lock nests inside that lock. Code that holds
// link_lock must therefore not go on to take a map lock.
void sock_map_add_link(sk_psock* psock, sk_psock_link* link, bpf_map* map, void* link_raw)
{
    link->link_raw = link_raw;
    link->map = map;
    spin_bh_guard g(&psock->link_lock);
    list_add_tail(&link->list, &psock->link);
}

// Removes the link for one entry and, if the link was there, winds down what the map had started
// on the socket. When the socket itself is leaving, its link has already been popped, nothing is
// found, and only the reference is dropped by sock_map_unref.
void sock_map_del_link(struct sock* sk, sk_psock* psock, void* link_raw)
{
    bool strp_stop = false, verdict_stop = false;
    bool found = false;
    {
        spin_bh_guard g(&psock->link_lock);
        sk_psock_link *link, *tmp;
        list_for_each_entry_safe(link, tmp, &psock->link, list)
        {
            if (link->link_raw == link_raw) {
                // The decision is based on the programs of the map being left, as they are at this
                // moment, not on those held by the psock.
                sk_psock_progs* progs = sock_map_progs(link->map);
                if (progs->stream_parser)
                    strp_stop = true;
                if (progs->stream_verdict || progs->skb_verdict)
                    verdict_stop = true;
                list_del(&link->list);
                sk_psock_free_link(link);
                found = true;
                // Exactly one link may go. When a socket replaces itself in an array slot, two
                // links briefly carry the same link_raw: the older is removed here and the newer
                // must stay for the entry that remains.
                break;
            }
        }
    }
    // A set saved_data_ready means verdict processing has been started on this socket. This part
    // runs after link_lock is released.
    if (found && psock->saved_data_ready) {
        callback_guard cb;
        (void)strp_stop;
        if (verdict_stop)
            sk_psock_stop_verdict(sk, psock);
        if (psock->psock_update_sk_prot)
            psock->psock_update_sk_prot(sk, psock, false);
    }
}

// Drops what one entry owns on the socket: its link and the psock reference gained in
// sock_map_link. It must run once for each entry taken out, by whoever took it out.
void sock_map_unref(struct sock* sk, void* link_raw)
{
    sk_psock* psock = sk_psock_of(sk);
    if (likely(psock)) {
        sock_map_del_link(sk, psock, link_raw);
        sk_psock_put(sk, psock);
    }
}

int sock_map_init_proto(struct sock* sk, sk_psock* psock)
{
    proto* prot = READ_ONCE(sk->sk_prot);
    if (!prot->psock_update_sk_prot)
        return -EINVAL;
    // Remembered in the psock because sk_prot may point to a replaced protocol later, and
    // sock_map_del_link needs the same hook again.
    psock->psock_update_sk_prot = prot->psock_update_sk_prot;
    return prot->psock_update_sk_prot(sk, psock, false);
}

// Returns a psock with a new reference, null if the socket has none, or -EBUSY. The caller has to
// tell the three apart, since null leads to creating a psock.
sk_psock* sock_map_psock_get_checked(struct sock* sk)
{
    rcu_read_guard rcu;
    sk_psock* psock = sk_psock_of(sk);
    if (psock) {
        // A psock on a socket whose close is not sock_map_close belongs to some other user of the
        // psock slot, so it can't be shared.
        if (READ_ONCE(sk->sk_prot)->close != sock_map_close)
            return ERR_PTR<sk_psock>(-EBUSY);
        // A count of zero means the psock is being torn down. It can't be revived, and a new one
        // can't be set while it is still in place.
        if (!refcount_inc_not_zero(&psock->refcnt))
            return ERR_PTR<sk_psock>(-EBUSY);
    }
    return psock;
}

// Prepares a socket for one map entry: takes references on the map's programs, finds or creates
// the psock, moves the programs into it and starts verdict processing. On success the psock
// reference stays behind for the entry, and the caller must drop it if the entry is not made. On
// failure all references taken here are released.
int sock_map_link(bpf_map* map, struct sock* sk)
{
    sk_psock_progs* progs = sock_map_progs(map);
    bpf_prog *stream_verdict = nullptr, *stream_parser = nullptr, *msg_parser = nullptr, *skb_verdict = nullptr;
    sk_psock* psock;
    int ret;

    stream_verdict = READ_ONCE(progs->stream_verdict);
    if (stream_verdict) {
        // The map's slot may be emptied by a detach between the read and this call. A program
        // whose count already reached zero gives an error, and the link fails instead of using it.
        stream_verdict = bpf_prog_inc_not_zero(stream_verdict);
        if (IS_ERR(stream_verdict))
            return int(PTR_ERR(stream_verdict));
    }
    stream_parser = READ_ONCE(progs->stream_parser);
    if (stream_parser) {
        stream_parser = bpf_prog_inc_not_zero(stream_parser);
        if (IS_ERR(stream_parser)) {
            ret = int(PTR_ERR(stream_parser));
            stream_parser = nullptr;
            goto out_put_stream_verdict;
        }
    }
    msg_parser = READ_ONCE(progs->msg_parser);
    if (msg_parser) {
        msg_parser = bpf_prog_inc_not_zero(msg_parser);
        if (IS_ERR(msg_parser)) {
            ret = int(PTR_ERR(msg_parser));
            msg_parser = nullptr;
            goto out_put_stream_parser;
        }
    }
    skb_verdict = READ_ONCE(progs->skb_verdict);
    if (skb_verdict) {
        skb_verdict = bpf_prog_inc_not_zero(skb_verdict);
        if (IS_ERR(skb_verdict)) {
            ret = int(PTR_ERR(skb_verdict));
            skb_verdict = nullptr;
            goto out_put_msg_parser;
        }
    }

    // From here three cases follow: an error, an existing psock that may be shared, or null for a
    // socket that is in no map yet.
    psock = sock_map_psock_get_checked(sk);
    if (IS_ERR(psock)) {
        ret = int(PTR_ERR(psock));
        goto out_progs;
    }
    if (psock) {
        // A socket holds one program of each kind and one kind of verdict. If it got an
        // skb_verdict from one map, a second map bringing either verdict kind is refused with
        // -EBUSY, while a map without programs is accepted. The same test refuses a second entry
        // in a map that has such programs.
        if ((msg_parser && READ_ONCE(psock->progs.msg_parser)) ||
            (stream_parser && READ_ONCE(psock->progs.stream_parser)) ||
            (skb_verdict && READ_ONCE(psock->progs.skb_verdict)) ||
            (skb_verdict && READ_ONCE(psock->progs.stream_verdict)) ||
            (stream_verdict && READ_ONCE(psock->progs.skb_verdict)) ||
            (stream_verdict && READ_ONCE(psock->progs.stream_verdict))) {
            sk_psock_put(sk, psock);
            ret = -EBUSY;
            goto out_progs;
        }
    } else {
        psock = sk_psock_init(sk, map->numa_node);
        if (IS_ERR(psock)) {
            ret = int(PTR_ERR(psock));
            goto out_progs;
        }
    }

    // Each reference taken above moves into the psock here, so from now on releasing the psock
    // releases the programs.
    if (msg_parser)
        psock_set_prog(&psock->progs.msg_parser, msg_parser);
    if (stream_parser)
        psock_set_prog(&psock->progs.stream_parser, stream_parser);
    if (stream_verdict)
        psock_set_prog(&psock->progs.stream_verdict, stream_verdict);
    if (skb_verdict)
        psock_set_prog(&psock->progs.skb_verdict, skb_verdict);

    // The psock holds the programs now.
    msg_parser = stream_parser = stream_verdict = skb_verdict = nullptr;

    ret = sock_map_init_proto(sk, psock);
    if (ret < 0) {
        // No jump to the cleanup labels: the programs were handed over, and dropping the psock
        // reference is enough.
        sk_psock_put(sk, psock);
        return ret;
    }

    {
        callback_guard cb;
        // Parser and verdict together would need a stream parser to cut the data into messages, so
        // this combination is turned down before anything starts.
        if (psock->progs.stream_parser && psock->progs.stream_verdict && !psock->saved_data_ready) {
            // This system has no stream parser.
            sk_psock_put(sk, psock);
            return -EOPNOTSUPP;
        }
        // Started once per socket. When the socket joins a further map, saved_data_ready is
        // already set and both branches are skipped.
        if (psock->progs.stream_verdict && !psock->progs.stream_parser && !psock->saved_data_ready)
            sk_psock_start_verdict(sk, psock);
        else if (psock->progs.skb_verdict && !psock->progs.stream_verdict && !psock->saved_data_ready)
            sk_psock_start_verdict(sk, psock);
    }
    return 0;

// The labels run in the reverse order of the references taken, each falling into the next, so a
// failure enters at the last program that was obtained.
out_progs:
    if (skb_verdict)
        bpf_prog_put(skb_verdict);
out_put_msg_parser:
    if (msg_parser)
        bpf_prog_put(msg_parser);
out_put_stream_parser:
    if (stream_parser)
        bpf_prog_put(stream_parser);
out_put_stream_verdict:
    if (stream_verdict)
        bpf_prog_put(stream_verdict);
    return ret;
}

// ---- The array ----

bpf_map* sock_map_alloc(bpf_attr* attr)
{
    const auto& a = attr->map_create;
    // Keys are 4-byte indexes. Values are 4 or 8 bytes: either size can carry a descriptor on
    // update, but only the 8-byte form can return a socket cookie to user space.
    if (a.max_entries == 0 || a.key_size != 4 || (a.value_size != sizeof(u32) && a.value_size != sizeof(u64)) ||
        (a.map_flags & ~SOCK_CREATE_FLAG_MASK))
        return ERR_PTR<bpf_map>(-EINVAL);
    auto* stab = static_cast<bpf_stab*>(kzalloc(sizeof(bpf_stab), GFP_USER | __GFP_ACCOUNT));
    if (!stab)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&stab->map, attr);
    spin_lock_init(&stab->lock);
    stab->sks = static_cast<struct sock**>(
        bpf_map_area_alloc(u64(stab->map.max_entries) * sizeof(struct sock*), stab->map.numa_node));
    if (!stab->sks) {
        kfree(stab);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    // Empty slots must read as null, since lookups and updates treat any other value as a socket.
    memset(stab->sks, 0, u64(stab->map.max_entries) * sizeof(struct sock*));
    return &stab->map;
}

// Empties the array while its sockets may be closing. Both sides take a socket out with an
// exchange, so only one of them sees it and drops the link and the psock reference.
void sock_map_free(bpf_map* map)
{
    bpf_stab* stab = stab_of(map);
    // Bail out of anything in flight: updates and deletes hold the map
    // lock with bottom halves off, so a grace period sees them done.
    synchronize_rcu();
    for (u32 i = 0; i < stab->map.max_entries; i++) {
        struct sock** psk = &stab->sks[i];
        struct sock* sk = xchg(psk, static_cast<struct sock*>(nullptr));
        if (sk) {
            // The map has no reference of its own, and the unref below may end the psock, so the
            // socket is held until its owner lock has been released.
            sock_hold(sk);
            {
                // The owner lock may sleep and therefore has to be taken before the RCU section
                // begins, not inside it.
                sock_owner_guard owner(sk);
                rcu_read_guard rcu;
                sock_map_unref(sk, psk);
            }
            sock_put(sk);
        }
    }
    // Wait for psock readers accessing the slots.
    synchronize_rcu();
    bpf_map_area_free(stab->sks);
    kfree(stab);
}

void sock_map_release_progs(bpf_map* map) { sock_map_release_progs_of(&stab_of(map)->progs); }

// Reads a slot without taking a reference. The result is good only while the caller stays in its
// RCU section.
struct sock* __sock_map_lookup_elem(bpf_map* map, u32 key)
{
    bpf_stab* stab = stab_of(map);
    if (unlikely(key >= map->max_entries))
        return nullptr;
    return READ_ONCE(stab->sks[key]);
}

// The lookup used by programs. It returns the socket with a reference for the program to release;
// a socket whose count is already zero is reported as missing.
void* sock_map_lookup(bpf_map* map, void* key)
{
    struct sock* sk = __sock_map_lookup_elem(map, *static_cast<u32*>(key));
    if (!sk)
        return nullptr;
    if (sk_is_refcounted(sk) && !refcount_inc_not_zero(&sk->sk_refcnt))
        return nullptr;
    return sk;
}

void* sock_map_lookup_sys(bpf_map* map, void* key)
{
    // User space gets a 64-bit cookie, never a pointer, so a map with 4-byte values has no room
    // for the answer.
    if (map->value_size != sizeof(u64))
        return ERR_PTR<void>(-ENOSPC);
    struct sock* sk = __sock_map_lookup_elem(map, *static_cast<u32*>(key));
    if (!sk)
        return ERR_PTR<void>(-ENOENT);
    // The cookie is created on first demand, so it must exist before its address is returned.
    __sock_gen_cookie(sk);
    return &sk->sk_cookie;
}

// Empties one slot. A null sk_test takes whatever is there; otherwise the slot is cleared only if
// it still holds that socket. An empty or reassigned slot gives -EINVAL and changes nothing.
int __sock_map_delete(bpf_stab* stab, struct sock* sk_test, struct sock** psk)
{
    int err = 0;
    spin_bh_guard g(&stab->lock);
    // Only a socket taken out of the slot is unreferenced: a slot that
    // meanwhile holds another socket keeps it, with its link.
    struct sock* sk = nullptr;
    if (!sk_test || sk_test == *psk)
        sk = xchg(psk, static_cast<struct sock*>(nullptr));
    if (likely(sk))
        sock_map_unref(sk, psk);
    else
        err = -EINVAL;
    return err;
}

// The link of sk has already been popped. If an update has put another socket into the slot
// meanwhile, that update dropped the reference of sk, so nothing is left to do here.
void sock_map_delete_from_link(bpf_map* map, struct sock* sk, void* link_raw)
{
    __sock_map_delete(stab_of(map), sk, static_cast<struct sock**>(link_raw));
}

long sock_map_delete_elem(bpf_map* map, void* key)
{
    bpf_stab* stab = stab_of(map);
    u32 i = *static_cast<u32*>(key);
    if (unlikely(i >= map->max_entries))
        return -EINVAL;
    return __sock_map_delete(stab, nullptr, &stab->sks[i]);
}

int sock_map_get_next_key(bpf_map* map, void* key, void* next)
{
    // A missing key becomes U32_MAX, which is out of range and so starts at 0. With max_entries of
    // 4, no key gives 0, key 1 gives 2, key 3 gives -ENOENT and key 9 starts over at 0. Empty
    // slots are reported like filled ones.
    u32 i = key ? *static_cast<u32*>(key) : U32_MAX;
    auto* key_next = static_cast<u32*>(next);
    if (i == map->max_entries - 1)
        return -ENOENT;
    if (i >= map->max_entries)
        *key_next = 0;
    else
        *key_next = i + 1;
    return 0;
}

// Puts sk into slot idx. The caller must keep the socket from changing state, since its state is
// not examined here. Allocation and program setup come first, so that under the lock only the flag
// checks and the swap remain.
int sock_map_update_common(bpf_map* map, u32 idx, struct sock* sk, u64 flags)
{
    bpf_stab* stab = stab_of(map);
    if (unlikely(flags > BPF_EXIST))
        return -EINVAL;
    if (unlikely(idx >= map->max_entries))
        return -E2BIG;
    sk_psock_link* link = sk_psock_init_link();
    if (!link)
        return -ENOMEM;
    int ret = sock_map_link(map, sk);
    if (ret < 0)
        goto out_free;
    {
        sk_psock* psock = sk_psock_of(sk);
        WARN_ON_ONCE(!psock);
        spin_lock_bh(&stab->lock);
        struct sock* osk = stab->sks[idx];
        // BPF_NOEXIST demands an empty slot and BPF_EXIST a filled one. These can only be decided
        // under the lock, after sock_map_link has run, which is why failure has to undo its
        // reference.
        if (osk && flags == BPF_NOEXIST) {
            ret = -EEXIST;
            goto out_unlock;
        } else if (!osk && flags == BPF_EXIST) {
            ret = -ENOENT;
            goto out_unlock;
        }
        // The new link goes in before the old socket is released. If osk is sk itself, its psock
        // thus keeps a link and a reference throughout.
        sock_map_add_link(psock, link, map, &stab->sks[idx]);
        stab->sks[idx] = sk;
        if (osk)
            sock_map_unref(osk, &stab->sks[idx]);
        spin_unlock_bh(&stab->lock);
        return 0;
    out_unlock:
        spin_unlock_bh(&stab->lock);
        // Gives back the reference from sock_map_link, as no entry was made to own it. The unused
        // link is freed after it.
        if (psock)
            sk_psock_put(sk, psock);
    }
out_free:
    sk_psock_free_link(link);
    return ret;
}

u64 sock_map_mem_usage(const bpf_map* map)
{
    // Counts the structure and its slots only; psocks and links are not included.
    return sizeof(bpf_stab) + u64(map->max_entries) * sizeof(struct sock*);
}

// ---- The hash ----

inline u32 sock_hash_bucket_hash(const void* key, u32 len) { return jhash(key, len, 0); }

bpf_shtab_bucket* sock_hash_select_bucket(bpf_shtab* htab, u32 hash)
{
    // The mask picks a bucket from a hash, for example hash 13 with 8 buckets gives 5. A plain
    // index below buckets_num maps to itself, which the walks over all buckets use.
    return &htab->buckets[hash & (htab->buckets_num - 1)];
}

// Walks one chain under RCU or the bucket lock. The stored hash is compared first, so memcmp runs
// only for elements whose full hash agrees.
bpf_shtab_elem* sock_hash_lookup_elem_raw(hlist_head* head, u32 hash, const void* key, u32 key_size)
{
    bpf_shtab_elem* elem;
    hlist_for_each_entry_rcu(elem, head, node)
    {
        if (elem->hash == hash && !memcmp(elem->key, key, key_size))
            return elem;
    }
    return nullptr;
}

struct sock* __sock_hash_lookup_elem(bpf_map* map, void* key)
{
    bpf_shtab* htab = shtab_of(map);
    u32 key_size = map->key_size;
    u32 hash = sock_hash_bucket_hash(key, key_size);
    bpf_shtab_bucket* bucket = sock_hash_select_bucket(htab, hash);
    bpf_shtab_elem* elem = sock_hash_lookup_elem_raw(&bucket->head, hash, key, key_size);
    // The socket comes back without a reference, as in the array form, and is valid only within
    // the caller's RCU section.
    return elem ? elem->sk : nullptr;
}

// The element must already be off its chain. Readers may still be standing on it, so the memory is
// returned after a grace period.
void sock_hash_free_elem(bpf_shtab* htab, bpf_shtab_elem* elem)
{
    atomic_dec(&htab->count);
    kfree_rcu(elem, rcu);
}

// Called for a link that was already popped. Reading elem->hash before taking the lock relies on
// the RCU section of the protocol hooks, which keeps the element's memory in place even if someone
// has just unlinked it.
void sock_hash_delete_from_link(bpf_map* map, struct sock* sk, void* link_raw)
{
    bpf_shtab* htab = shtab_of(map);
    auto* elem = static_cast<bpf_shtab_elem*>(link_raw);
    bpf_shtab_bucket* bucket = sock_hash_select_bucket(htab, elem->hash);
    // The element stays only while a lookup of its key still finds it.
    {
        spin_bh_guard g(&bucket->lock);
        bpf_shtab_elem* elem_probe = sock_hash_lookup_elem_raw(&bucket->head, elem->hash, elem->key, map->key_size);
        // If an update has replaced the element, the key now leads to a different one, and if the
        // map is being freed, the key leads nowhere. In both cases the other side drops the
        // reference, so doing it here as well would drop it twice.
        if (elem_probe && elem_probe == elem) {
            hlist_del_rcu(&elem->node);
            sock_map_unref(elem->sk, elem);
            sock_hash_free_elem(htab, elem);
        }
    }
    (void)sk;
}

// The lookup, the removal and the unref happen under one hold of the bucket lock, so two deletes
// of the same key can't both find the element. The later one gets -ENOENT.
long sock_hash_delete_elem(bpf_map* map, void* key)
{
    bpf_shtab* htab = shtab_of(map);
    u32 key_size = map->key_size;
    u32 hash = sock_hash_bucket_hash(key, key_size);
    bpf_shtab_bucket* bucket = sock_hash_select_bucket(htab, hash);
    int ret = -ENOENT;
    spin_bh_guard g(&bucket->lock);
    bpf_shtab_elem* elem = sock_hash_lookup_elem_raw(&bucket->head, hash, key, key_size);
    if (elem) {
        hlist_del_rcu(&elem->node);
        sock_map_unref(elem->sk, elem);
        sock_hash_free_elem(htab, elem);
        ret = 0;
    }
    return ret;
}

bpf_shtab_elem* sock_hash_alloc_elem(bpf_shtab* htab, const void* key, u32 key_size, u32 hash, struct sock* sk,
                                     bpf_shtab_elem* old)
{
    // The count is raised before it is checked, so parallel updates in different buckets can't
    // both take the last place. With max_entries of 4 and 4 elements, a new key reaches 5 and gets
    // -E2BIG; a replacement may go to 5 and returns to 4 when the old element is freed.
    if (atomic_inc_return(&htab->count) > int(htab->map.max_entries)) {
        if (!old) {
            atomic_dec(&htab->count);
            return ERR_PTR<bpf_shtab_elem>(-E2BIG);
        }
    }
    // Runs under the bucket lock, so the allocation must not sleep.
    auto* new_elem = static_cast<bpf_shtab_elem*>(kmalloc(htab->elem_size, GFP_ATOMIC | __GFP_NOWARN));
    if (!new_elem) {
        atomic_dec(&htab->count);
        return ERR_PTR<bpf_shtab_elem>(-ENOMEM);
    }
    memcpy(new_elem->key, key, key_size);
    new_elem->sk = sk;
    new_elem->hash = hash;
    return new_elem;
}

// The hash counterpart of sock_map_update_common, with the same order and the same undo. It
// differs in making a new element for a replacement, so a reader sees either the old pair of key
// and socket or the new one.
int sock_hash_update_common(bpf_map* map, void* key, struct sock* sk, u64 flags)
{
    bpf_shtab* htab = shtab_of(map);
    u32 key_size = map->key_size;
    if (unlikely(flags > BPF_EXIST))
        return -EINVAL;
    sk_psock_link* link = sk_psock_init_link();
    if (!link)
        return -ENOMEM;
    int ret = sock_map_link(map, sk);
    if (ret < 0)
        goto out_free;
    {
        sk_psock* psock = sk_psock_of(sk);
        WARN_ON_ONCE(!psock);
        u32 hash = sock_hash_bucket_hash(key, key_size);
        bpf_shtab_bucket* bucket = sock_hash_select_bucket(htab, hash);
        spin_lock_bh(&bucket->lock);
        bpf_shtab_elem* elem = sock_hash_lookup_elem_raw(&bucket->head, hash, key, key_size);
        bpf_shtab_elem* elem_new;
        if (elem && flags == BPF_NOEXIST) {
            ret = -EEXIST;
            goto out_unlock;
        } else if (!elem && flags == BPF_EXIST) {
            ret = -ENOENT;
            goto out_unlock;
        }
        // The old element is passed only to show that this is a replacement, which is let through
        // even when the table is full.
        elem_new = sock_hash_alloc_elem(htab, key, key_size, hash, sk, elem);
        if (IS_ERR(elem_new)) {
            ret = int(PTR_ERR(elem_new));
            goto out_unlock;
        }
        // The link is added before the element becomes visible to lookups; allocation was the last
        // step that could fail.
        sock_map_add_link(psock, link, map, elem_new);
        // Add new element to the head of the list, so that concurrent
        // search will find it before old elem.
        hlist_add_head_rcu(&elem_new->node, &bucket->head);
        if (elem) {
            hlist_del_rcu(&elem->node);
            // The old element's address differs from the new one, so this finds the old link even
            // when both elements hold the same socket.
            sock_map_unref(elem->sk, elem);
            sock_hash_free_elem(htab, elem);
        }
        spin_unlock_bh(&bucket->lock);
        return 0;
    out_unlock:
        spin_unlock_bh(&bucket->lock);
        if (psock)
            sk_psock_put(sk, psock);
    }
out_free:
    sk_psock_free_link(link);
    return ret;
}

// Chains are walked without the bucket lock, so keys can come and go between calls. A key that has
// been deleted restarts the walk at bucket 0, and a caller may then see some keys again.
int sock_hash_get_next_key(bpf_map* map, void* key, void* key_next)
{
    bpf_shtab* htab = shtab_of(map);
    u32 key_size = map->key_size;
    u32 i = 0;
    if (!key)
        goto find_first_elem;
    {
        u32 hash = sock_hash_bucket_hash(key, key_size);
        hlist_head* head = &sock_hash_select_bucket(htab, hash)->head;
        bpf_shtab_elem* elem = sock_hash_lookup_elem_raw(head, hash, key, key_size);
        if (!elem)
            goto find_first_elem;
        hlist_node* n = READ_ONCE(elem->node.next);
        if (n) {
            bpf_shtab_elem* elem_next = hlist_entry(n, bpf_shtab_elem, node);
            memcpy(key_next, elem_next->key, key_size);
            return 0;
        }
        // The key was the last of its chain, so the search goes on with the next bucket. After
        // bucket 7 of 8, i is 8, the loop does not run and the result is -ENOENT.
        i = (hash & (htab->buckets_num - 1)) + 1;
    }
find_first_elem:
    for (; i < htab->buckets_num; i++) {
        hlist_head* head = &sock_hash_select_bucket(htab, i)->head;
        hlist_node* n = READ_ONCE(head->first);
        if (n) {
            bpf_shtab_elem* elem_next = hlist_entry(n, bpf_shtab_elem, node);
            memcpy(key_next, elem_next->key, key_size);
            return 0;
        }
    }
    return -ENOENT;
}

bpf_map* sock_hash_alloc(bpf_attr* attr)
{
    const auto& a = attr->map_create;
    // Keys may have any non-zero size up to SOCK_HASH_KEY_MAX; a larger one is told apart by
    // -E2BIG. Values follow the array's rule of 4 or 8 bytes.
    if (a.max_entries == 0 || a.key_size == 0 || (a.value_size != sizeof(u32) && a.value_size != sizeof(u64)) ||
        (a.map_flags & ~SOCK_CREATE_FLAG_MASK))
        return ERR_PTR<bpf_map>(-EINVAL);
    if (a.key_size > SOCK_HASH_KEY_MAX)
        return ERR_PTR<bpf_map>(-E2BIG);
    auto* htab = static_cast<bpf_shtab*>(kzalloc(sizeof(bpf_shtab), GFP_USER | __GFP_ACCOUNT));
    if (!htab)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&htab->map, attr);
    // Rounds max_entries up to a power of two: for 5, the leading zeros of 4 are 61, and 1 shifted
    // by 3 gives 8; for 4 the result stays 4. One entry is handled apart because __builtin_clzll
    // of 0 is undefined.
    u64 buckets = htab->map.max_entries <= 1 ? 1 : 1ull << (64 - __builtin_clzll(u64(htab->map.max_entries) - 1));
    // The key's space is rounded up to a multiple of 8, so a 5-byte key takes 8 bytes and a
    // 16-byte key stays at 16.
    htab->elem_size = u32(sizeof(bpf_shtab_elem) + ((htab->map.key_size + 7) & ~7u));
    // The largest power of two that passes is 2 to the 29th, so a max_entries above that is
    // refused.
    if (buckets == 0 || buckets > 0x3fffffff) {
        kfree(htab);
        return ERR_PTR<bpf_map>(-EINVAL);
    }
    htab->buckets_num = u32(buckets);
    htab->buckets = static_cast<bpf_shtab_bucket*>(
        bpf_map_area_alloc(u64(htab->buckets_num) * sizeof(bpf_shtab_bucket), htab->map.numa_node));
    if (!htab->buckets) {
        kfree(htab);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    for (u32 i = 0; i < htab->buckets_num; i++) {
        INIT_HLIST_HEAD(&htab->buckets[i].head);
        spin_lock_init(&htab->buckets[i].lock);
    }
    atomic_set(&htab->count, 0);
    return &htab->map;
}

void sock_hash_free(bpf_map* map)
{
    bpf_shtab* htab = shtab_of(map);
    // Bail out of anything in flight, as for the array.
    synchronize_rcu();
    for (u32 i = 0; i < htab->buckets_num; i++) {
        bpf_shtab_bucket* bucket = sock_hash_select_bucket(htab, i);
        hlist_head unlink_list;
        INIT_HLIST_HEAD(&unlink_list);
        // Each socket gets a reference under the bucket lock; the bucket's
        // list moves aside and is unlinked outside it.
        spin_lock_bh(&bucket->lock);
        bpf_shtab_elem* elem;
        // A closing socket needs this same bucket lock to leave its element, so sockets still on
        // the chain are alive here and can be held.
        hlist_for_each_entry(elem, &bucket->head, node) sock_hold(elem->sk);
        // Once the chain has moved, a closing socket no longer finds its element and leaves the
        // psock reference alone. The loop below is then the one that drops it.
        hlist_move_list(&bucket->head, &unlink_list);
        spin_unlock_bh(&bucket->lock);
        hlist_node* node;
        hlist_for_each_entry_safe(elem, node, &unlink_list, node)
        {
            hlist_del(&elem->node);
            {
                // The owner lock may sleep, which is not allowed under a spinlock; this is the
                // reason for moving the chain aside first.
                sock_owner_guard owner(elem->sk);
                rcu_read_guard rcu;
                sock_map_unref(elem->sk, elem);
            }
            sock_put(elem->sk);
            sock_hash_free_elem(htab, elem);
        }
        // Each round handles a whole bucket and there can be very many of them, so the CPU is
        // offered to others in between.
        cond_resched();
    }
    // Wait for psock readers accessing the elements.
    synchronize_rcu();
    bpf_map_area_free(htab->buckets);
    kfree(htab);
}

void* sock_hash_lookup_sys(bpf_map* map, void* key)
{
    if (map->value_size != sizeof(u64))
        return ERR_PTR<void>(-ENOSPC);
    struct sock* sk = __sock_hash_lookup_elem(map, key);
    if (!sk)
        return ERR_PTR<void>(-ENOENT);
    // As in the array form, the cookie has to be generated before its address is handed out.
    __sock_gen_cookie(sk);
    return &sk->sk_cookie;
}

void* sock_hash_lookup(bpf_map* map, void* key)
{
    struct sock* sk = __sock_hash_lookup_elem(map, key);
    if (!sk)
        return nullptr;
    // The program receives a counted reference, and a socket already at zero is treated as not
    // found.
    if (sk_is_refcounted(sk) && !refcount_inc_not_zero(&sk->sk_refcnt))
        return nullptr;
    return sk;
}

void sock_hash_release_progs(bpf_map* map) { sock_map_release_progs_of(&shtab_of(map)->progs); }

u64 sock_hash_mem_usage(const bpf_map* map)
{
    const bpf_shtab* htab = shtab_of(map);
    // The element part follows the live count, so unlike the array's figure this one changes as
    // entries come and go.
    return sizeof(bpf_shtab) + u64(htab->buckets_num) * sizeof(bpf_shtab_bucket) +
           u64(atomic_read(&htab->count)) * htab->elem_size;
}

// ---- Updates ----

int sock_map_update_any(bpf_map* map, void* key, struct sock* sk, u64 flags)
{
    // The array reads the key as a 4-byte index, while the hash takes it as raw bytes of the map's
    // key size.
    if (map->map_type == BPF_MAP_TYPE_SOCKMAP)
        return sock_map_update_common(map, *static_cast<u32*>(key), sk, flags);
    if (map->map_type == BPF_MAP_TYPE_SOCKHASH)
        return sock_hash_update_common(map, key, sk, flags);
    return -EINVAL;
}

// The update made by programs, where value is a socket pointer. User space takes
// sock_map_update_elem_sys instead, which starts from a descriptor.
long sock_map_update_elem(bpf_map* map, void* key, void* value, u64 flags)
{
    auto* sk = static_cast<struct sock*>(value);
    // Request and time-wait sockets are not full sockets and lack the fields used from here on.
    if (unlikely(!sk || !sk_fullsock(sk)))
        return -EINVAL;
    if (!sock_map_sk_is_suitable(sk))
        return -EOPNOTSUPP;
    local_bh_disable();
    // The spinning form of the socket lock, as a program can't sleep. It keeps the state checked
    // below from changing before the entry is made.
    bh_lock_sock(sk);
    int ret;
    if (!sock_map_sk_state_allowed(sk))
        ret = -EOPNOTSUPP;
    else
        ret = sock_map_update_any(map, key, sk, flags);
    bh_unlock_sock(sk);
    local_bh_enable();
    return ret;
}

// Admits only the events in which a TCP connection has just been established or a socket starts
// listening. This stands in for the state check that the sock_ops helpers do not make themselves.
bool sock_map_op_okay(const bpf_sock_ops_kern* ops)
{
    return ops->op == SOCK_OPS_PASSIVE_ESTABLISHED || ops->op == SOCK_OPS_ACTIVE_ESTABLISHED ||
           ops->op == SOCK_OPS_TCP_LISTEN;
}

// ---- Program hooks shared by both forms ----

void sock_map_remove_links(struct sock* sk, sk_psock* psock)
{
    sk_psock_link* link;
    // The link is popped first and link_lock is released before the map or bucket lock is taken.
    // Updates nest these locks the other way round, so holding both here could deadlock.
    while ((link = sk_psock_link_pop(psock))) {
        if (sock_map_is_hash(link->map))
            sock_hash_delete_from_link(link->map, sk, link->link_raw);
        else
            sock_map_delete_from_link(link->map, sk, link->link_raw);
        sk_psock_free_link(link);
    }
}

// The packet and message redirect rules of the helpers.
u64 sk_redirect_skb(sk_buff* skb, struct sock* sk, u64 flags)
{
    // Any flag other than BPF_F_INGRESS makes the verdict a drop instead of being ignored.
    if (unlikely(flags & ~BPF_F_INGRESS))
        return 0;  // SK_DROP
    // A null socket is how an empty slot or an unknown key arrives here, so a failed lookup drops
    // the packet.
    if (unlikely(!sk || !sock_map_redirect_allowed(sk)))
        return 0;
    if ((flags & BPF_F_INGRESS) && sk->sk_family == AF_VSOCK_FAMILY)
        return 0;
    // Only notes the target and the direction in the packet; whoever acts on the verdict does the
    // move.
    skb_bpf_set_redir(skb, sk, flags & BPF_F_INGRESS);
    return 1;  // SK_PASS
}

u64 sk_redirect_msg(sk_msg* msg, struct sock* sk, u64 flags)
{
    if (unlikely(flags & ~BPF_F_INGRESS))
        return 0;
    if (unlikely(!sk || !sock_map_redirect_allowed(sk)))
        return 0;
    // Sending a message out through the target works for TCP only. Other sockets can be targets
    // just with BPF_F_INGRESS, and the next check excludes vsock in both directions.
    if (!(flags & BPF_F_INGRESS) && !sk_is_tcp(sk))
        return 0;
    if (sk->sk_family == AF_VSOCK_FAMILY)
        return 0;
    msg->flags = u32(flags);
    msg->sk_redir = sk;
    return 1;
}

using bpf_helper_args::arg_ptr;

// Called from a sock_ops program for the socket of the event. The error is widened as a signed
// value first, so that the program sees a negative 64-bit result.
u64 bpf_sock_map_update(u64 ctx, u64 map, u64 key, u64 flags, u64)
{
    auto* sops = arg_ptr<bpf_sock_ops_kern>(ctx);
    if (likely(sock_map_sk_is_suitable(sops->sk) && sock_map_op_okay(sops)))
        return u64(s64(sock_map_update_common(arg_ptr<bpf_map>(map), *arg_ptr<u32>(key), sops->sk, flags)));
    return u64(s64(-EOPNOTSUPP));
}

u64 bpf_sock_hash_update(u64 ctx, u64 map, u64 key, u64 flags, u64)
{
    auto* sops = arg_ptr<bpf_sock_ops_kern>(ctx);
    if (likely(sock_map_sk_is_suitable(sops->sk) && sock_map_op_okay(sops)))
        return u64(s64(sock_hash_update_common(arg_ptr<bpf_map>(map), arg_ptr<void>(key), sops->sk, flags)));
    return u64(s64(-EOPNOTSUPP));
}

// The key is the index itself and is cut to 32 bits. The hash variant receives a pointer to the
// key bytes instead.
u64 bpf_sk_redirect_map(u64 skb, u64 map, u64 key, u64 flags, u64)
{
    struct sock* sk = __sock_map_lookup_elem(arg_ptr<bpf_map>(map), u32(key));
    return sk_redirect_skb(arg_ptr<sk_buff>(skb), sk, flags);
}

u64 bpf_sk_redirect_hash(u64 skb, u64 map, u64 key, u64 flags, u64)
{
    struct sock* sk = __sock_hash_lookup_elem(arg_ptr<bpf_map>(map), arg_ptr<void>(key));
    return sk_redirect_skb(arg_ptr<sk_buff>(skb), sk, flags);
}

// Reaches the array exactly as bpf_sk_redirect_map does, but the target is recorded in the
// message, under the stricter rules of sk_redirect_msg.
u64 bpf_msg_redirect_map(u64 msg, u64 map, u64 key, u64 flags, u64)
{
    struct sock* sk = __sock_map_lookup_elem(arg_ptr<bpf_map>(map), u32(key));
    return sk_redirect_msg(arg_ptr<sk_msg>(msg), sk, flags);
}

u64 bpf_msg_redirect_hash(u64 msg, u64 map, u64 key, u64 flags, u64)
{
    struct sock* sk = __sock_hash_lookup_elem(arg_ptr<bpf_map>(map), arg_ptr<void>(key));
    return sk_redirect_msg(arg_ptr<sk_msg>(msg), sk, flags);
}

}  // namespace

// ---- Protocol hooks of mapped sockets -------------------------------------------------------------

void sock_map_unhash(struct sock* sk)
{
    void (*saved_unhash)(struct sock* sk);
    {
        rcu_read_guard rcu;
        sk_psock* psock = sk_psock_of(sk);
        if (unlikely(!psock)) {
            // With no psock the protocol has been put back, so the current sk_prot holds the plain
            // function. The same fallback is used for destroy and close.
            saved_unhash = READ_ONCE(sk->sk_prot)->unhash;
        } else {
            // Must be read before the links go, since removing the last of them may drop the last
            // psock reference.
            saved_unhash = psock->saved_unhash;
            sock_map_remove_links(sk, psock);
        }
    }
    // Calling on would recurse without end if the saved function were this hook itself.
    if (WARN_ON_ONCE(saved_unhash == sock_map_unhash))
        return;
    if (saved_unhash)
        saved_unhash(sk);
}

void sock_map_destroy(struct sock* sk)
{
    void (*saved_destroy)(struct sock* sk);
    sk_psock* psock;
    {
        rcu_read_guard rcu;
        // A counted reference rather than a bare pointer, because the psock is still used after
        // the RCU section ends.
        psock = sk_psock_get(sk);
        if (unlikely(!psock)) {
            saved_destroy = READ_ONCE(sk->sk_prot)->destroy;
        } else {
            saved_destroy = psock->saved_destroy;
            sock_map_remove_links(sk, psock);
        }
    }
    if (psock) {
        sk_psock_stop(psock);
        sk_psock_put(sk, psock);
    }
    if (WARN_ON_ONCE(saved_destroy == sock_map_destroy))
        return;
    if (saved_destroy)
        saved_destroy(sk);
}

// Takes the socket out of its maps, stops the psock and its worker, and then runs the protocol's
// own close. The socket lock is released before that call.
void sock_map_close(struct sock* sk, long timeout)
{
    void (*saved_close)(struct sock* sk, long timeout);
    lock_sock(sk);
    rcu_read_lock();
    sk_psock* psock = sk_psock_of(sk);
    if (likely(psock)) {
        saved_close = psock->saved_close;
        sock_map_remove_links(sk, psock);
        // Removing the links may have dropped the last reference. If so there is nothing to stop,
        // and the jump leads to the unlocking shared with the other branch; saved_close is already
        // set.
        psock = sk_psock_get(sk);
        if (unlikely(!psock))
            goto no_psock;
        rcu_read_unlock();
        sk_psock_stop(psock);
        release_sock(sk);
        // Waits for a running worker to finish, so it comes after both the RCU section and the
        // socket lock have been left. The reference from sk_psock_get keeps the work item in
        // existence until then.
        cancel_delayed_work_sync(&psock->work);
        sk_psock_put(sk, psock);
    } else {
        saved_close = READ_ONCE(sk->sk_prot)->close;
    no_psock:
        rcu_read_unlock();
        release_sock(sk);
    }
    // Make sure we do not recurse. This is a bug. Leak the socket instead
    // of calling ourselves.
    if (WARN_ON_ONCE(saved_close == sock_map_close))
        return;
    saved_close(sk, timeout);
}

// ---- Updates from user space and programs -------------------------------------------------------

int sock_map_update_elem_sys(bpf_map* map, void* key, void* value, u64 flags)
{
    u64 ufd;
    if (map->value_size == sizeof(u64))
        ufd = *static_cast<u64*>(value);
    else
        ufd = *static_cast<u32*>(value);
    // Checked before narrowing to int, so a value such as -1 in a 4-byte map, read as 4294967295,
    // is refused and does not wrap.
    if (ufd > S32_MAX)
        return -EINVAL;
    int ret;
    socket* sock = sockfd_lookup(int(ufd), &ret);
    if (!sock)
        return ret;
    struct sock* sk = sock->sk;
    if (!sk) {
        ret = -EINVAL;
        goto out;
    }
    if (!sock_map_sk_is_suitable(sk)) {
        ret = -EOPNOTSUPP;
        goto out;
    }
    {
        // In process context the sleeping owner lock does what bh_lock_sock does for programs: the
        // state can't change between the check and the insertion.
        sock_owner_guard owner(sk);
        if (!sock_map_sk_state_allowed(sk))
            ret = -EOPNOTSUPP;
        else
            ret = sock_map_update_any(map, key, sk, flags);
    }
out:
    fput(sock->file);
    return ret;
}

// ---- Programs of a map --------------------------------------------------------------------------

int sock_map_get_from_fd(const union bpf_attr* attr, bpf_prog* prog)
{
    u32 ufd = attr->prog_attach.target_fd;
    if (attr->prog_attach.attach_flags || attr->prog_attach.replace_bpf_fd)
        return -EINVAL;
    bpf_map* map = bpf_map_get(ufd);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    bpf_prog** pprog;
    int ret = sock_map_prog_lookup(map, &pprog, attr->prog_attach.attach_type);
    if (!ret)
        psock_set_prog(pprog, prog);
    bpf_map_put(map);
    return ret;
}

// Detaches a program only if the caller names the one that is attached, with a descriptor of the
// expected type. A different program in the slot, or none, gives -ENOENT.
int sock_map_prog_detach(const union bpf_attr* attr, u32 ptype)
{
    u32 ufd = attr->prog_attach.target_fd;
    if (attr->prog_attach.attach_flags || attr->prog_attach.replace_bpf_fd)
        return -EINVAL;
    bpf_map* map = bpf_map_get(ufd);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    bpf_prog** pprog;
    bpf_prog* prog;
    int ret = sock_map_prog_slot(map, &pprog, attr->prog_attach.attach_type);
    if (ret)
        goto put_map;
    // This reference serves the comparison and is dropped at put_prog. It is separate from the
    // reference owned by the slot.
    prog = bpf_prog_get(attr->prog_attach.attach_bpf_fd);
    if (IS_ERR(prog)) {
        ret = int(PTR_ERR(prog));
        goto put_map;
    }
    if (prog->type != ptype) {
        ret = -EINVAL;
        goto put_prog;
    }
    if (READ_ONCE(*pprog) != prog) {
        ret = -ENOENT;
    } else {
        // The slot's own reference goes with it.
        bpf_prog* old = xchg(pprog, static_cast<bpf_prog*>(nullptr));
        // Sockets that took the program on entry have their own references and go on using it.
        bpf_prog_put(old);
        ret = 0;
    }
put_prog:
    bpf_prog_put(prog);
put_map:
    bpf_map_put(map);
    return ret;
}

int sock_map_bpf_prog_query(const union bpf_attr* attr, union bpf_attr* uattr)
{
    u32 ufd = attr->query.target_fd;
    if (attr->query.query_flags)
        return -EINVAL;
    bpf_map* map = bpf_map_get(ufd);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    auto __user* prog_ids = reinterpret_cast<u32 __user*>(uintptr_t(attr->query.prog_ids));
    bpf_prog** pprog;
    u32 flags = 0, prog_cnt = 0, id = 0;
    int ret;
    {
        // Keeps the program from being freed between reading the slot and reading its id, since no
        // reference is taken.
        rcu_read_guard rcu;
        ret = sock_map_prog_slot(map, &pprog, attr->query.attach_type);
        if (!ret) {
            bpf_prog* prog = READ_ONCE(*pprog);
            id = prog ? prog->aux->id : 0;
            if (id)
                prog_cnt = 1;
        }
    }
    if (ret)
        goto end;
    // A caller that gives no room for ids still gets the count: ret is 0, so the copies after the
    // label are made.
    if (!attr->query.prog_cnt || !prog_ids || !prog_cnt)
        goto end;
    if (copy_to_user(prog_ids, &id, sizeof(u32))) {
        ret = -EFAULT;
        goto end;
    }
end:
    bpf_map_put(map);
    if (!ret) {
        // The count is 0 or 1, since a slot holds a single program. The copies to user memory may
        // sleep, so they lie outside the RCU section.
        if (copy_to_user(&uattr->query.attach_flags, &flags, sizeof(flags)) ||
            copy_to_user(&uattr->query.prog_cnt, &prog_cnt, sizeof(prog_cnt)))
            ret = -EFAULT;
    }
    return ret;
}

// ---- Helper prototypes ----------------------------------------------------------------------------

const bpf_func_proto bpf_sock_map_update_proto = {
    .func = bpf_sock_map_update,
    .pkt_access = true,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_ANYTHING},
};

const bpf_func_proto bpf_sock_hash_update_proto = {
    .func = bpf_sock_hash_update,
    .pkt_access = true,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_ANYTHING},
};

// The key is declared as a plain number because the array helper takes the index by value. The
// hash forms need a checked pointer to the key.
const bpf_func_proto bpf_sk_redirect_map_proto = {
    .func = bpf_sk_redirect_map,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_ANYTHING},
};

const bpf_func_proto bpf_sk_redirect_hash_proto = {
    .func = bpf_sk_redirect_hash,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_ANYTHING},
};

const bpf_func_proto bpf_msg_redirect_map_proto = {
    .func = bpf_msg_redirect_map,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_ANYTHING},
};

const bpf_func_proto bpf_msg_redirect_hash_proto = {
    .func = bpf_msg_redirect_hash,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_ANYTHING},
};

// ---- The "sockmap" iterator --------------------------------------------------------------------------

namespace {

// The program context: the key (the index, or the element's key bytes) and
// the socket are absent in the final call.
struct bpf_iter__sockmap {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<bpf_map*> map;
    // For the array this points at the iterator's own index, for the hash at the key inside the
    // element. Either is good only during the call.
    bpf_ctx_slot<void*> key;
    bpf_ctx_slot<struct sock*> sk;
};

// State of a walk over an array, kept between reads of the iterator. Only index carries over from
// one read to the next; sk is looked up again at each step and is valid only inside the RCU
// section.
struct sock_map_seq_info {
    bpf_map* map;
    struct sock* sk;
    u32 index;
};

struct sock_hash_seq_info {
    bpf_map* map;
    bpf_shtab* htab;
    // The bucket the walk has reached. Earlier buckets are finished.
    u32 bucket_id;
};

// Runs the iterator program for one entry, or with in_stop for the closing call. If
// bpf_iter_get_info offers no program for this call, the step counts as done with 0.
int sock_map_seq_run(seq_file* seq, bpf_map* map, void* key, struct sock* sk, bool in_stop)
{
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__sockmap ctx{};
    ctx.meta = &meta;
    ctx.map = map;
    ctx.key = key;
    ctx.sk = sk;
    return bpf_iter_run_prog(prog, &ctx);
}

void* sock_map_seq_lookup_elem(sock_map_seq_info* info)
{
    // Past the last slot the null return ends the walk, which leads to the closing call in
    // sock_map_seq_stop.
    if (unlikely(info->index >= info->map->max_entries))
        return nullptr;
    info->sk = __sock_map_lookup_elem(info->map, info->index);
    // An empty slot is a step of the walk all the same.
    return info;
}

// The slot to show comes from info->index and not from pos, so a later read resumes where the
// previous one stopped.
void* sock_map_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<sock_map_seq_info*>(seq->private_);
    if (*pos == 0)
        ++*pos;
    // Pairs with the unlock in sock_map_seq_stop.
    rcu_read_lock();
    return sock_map_seq_lookup_elem(info);
}

void* sock_map_seq_next(seq_file* seq, void*, loff_t* pos)
{
    auto* info = static_cast<sock_map_seq_info*>(seq->private_);
    ++*pos;
    ++info->index;
    return sock_map_seq_lookup_elem(info);
}

int sock_map_seq_show(seq_file* seq, void* v)
{
    auto* info = static_cast<sock_map_seq_info*>(seq->private_);
    if (v)
        return sock_map_seq_run(seq, info->map, &info->index, info->sk, false);
    return sock_map_seq_run(seq, info->map, nullptr, nullptr, true);
}

// The closing call to the program happens only when the walk has reached its end. A stop in the
// middle, with v set, just leaves the RCU section.
void sock_map_seq_stop(seq_file* seq, void* v)
{
    if (!v)
        (void)sock_map_seq_show(seq, nullptr);
    // Pairs with the lock in sock_map_seq_start.
    rcu_read_unlock();
}

int sock_map_init_seq_private(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* info = static_cast<sock_map_seq_info*>(priv_data);
    // Keeps the map, and through the user reference its attached programs, while the iterator is
    // open. sock_map_fini_seq_private gives it back.
    bpf_map_inc_with_uref(aux->map);
    info->map = aux->map;
    return 0;
}

void sock_map_fini_seq_private(void* priv_data)
{
    bpf_map_put_with_uref(static_cast<sock_map_seq_info*>(priv_data)->map);
}

const seq_operations sock_map_seq_ops = {
    .start = sock_map_seq_start,
    .stop = sock_map_seq_stop,
    .next = sock_map_seq_next,
    .show = sock_map_seq_show,
};

const bpf_iter_seq_info sock_map_iter_seq_info = {
    .seq_ops = &sock_map_seq_ops,
    .init_seq_private = sock_map_init_seq_private,
    .fini_seq_private = sock_map_fini_seq_private,
    .seq_priv_size = sizeof(sock_map_seq_info),
};

// The element after prev: the rest of its bucket, then the following
// buckets in order.
bpf_shtab_elem* sock_hash_seq_find_next(sock_hash_seq_info* info, bpf_shtab_elem* prev)
{
    bpf_shtab* htab = info->htab;
    if (prev) {
        hlist_node* n = READ_ONCE(prev->node.next);
        if (n)
            return hlist_entry(n, bpf_shtab_elem, node);
        // prev was the last of its chain. The bucket number must move on, or the loop below would
        // return the head of the same chain again.
        info->bucket_id++;
    }
    for (; info->bucket_id < htab->buckets_num; info->bucket_id++) {
        // bucket_id stays below buckets_num here, so the mask in sock_hash_select_bucket leaves it
        // unchanged.
        hlist_node* n = READ_ONCE(sock_hash_select_bucket(htab, info->bucket_id)->head.first);
        if (n)
            return hlist_entry(n, bpf_shtab_elem, node);
    }
    return nullptr;
}

void* sock_hash_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<sock_hash_seq_info*>(seq->private_);
    // Pairs with the unlock in sock_hash_seq_stop.
    rcu_read_lock();
    return sock_hash_seq_find_next(info, nullptr);
}

// v is the element returned last. It can still be followed because the RCU section opened by start
// is held until stop.
void* sock_hash_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* info = static_cast<sock_hash_seq_info*>(seq->private_);
    ++*pos;
    return sock_hash_seq_find_next(info, static_cast<bpf_shtab_elem*>(v));
}

int sock_hash_seq_show(seq_file* seq, void* v)
{
    auto* info = static_cast<sock_hash_seq_info*>(seq->private_);
    auto* elem = static_cast<bpf_shtab_elem*>(v);
    if (elem)
        return sock_map_seq_run(seq, info->map, elem->key, elem->sk, false);
    return sock_map_seq_run(seq, info->map, nullptr, nullptr, true);
}

// As for the array, the program's closing call is made inside the RCU section and only at the end
// of the walk.
void sock_hash_seq_stop(seq_file* seq, void* v)
{
    if (!v)
        (void)sock_hash_seq_show(seq, nullptr);
    // Pairs with the lock in sock_hash_seq_start.
    rcu_read_unlock();
}

int sock_hash_init_seq_private(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* info = static_cast<sock_hash_seq_info*>(priv_data);
    bpf_map_inc_with_uref(aux->map);
    info->map = aux->map;
    // Stored to save repeated conversion from the map. It needs no reference of its own, being
    // part of the same object.
    info->htab = shtab_of(aux->map);
    info->bucket_id = 0;
    return 0;
}

void sock_hash_fini_seq_private(void* priv_data)
{
    bpf_map_put_with_uref(static_cast<sock_hash_seq_info*>(priv_data)->map);
}

const seq_operations sock_hash_seq_ops = {
    .start = sock_hash_seq_start,
    .stop = sock_hash_seq_stop,
    .next = sock_hash_seq_next,
    .show = sock_hash_seq_show,
};

const bpf_iter_seq_info sock_hash_iter_seq_info = {
    .seq_ops = &sock_hash_seq_ops,
    .init_seq_private = sock_hash_init_seq_private,
    .fini_seq_private = sock_hash_fini_seq_private,
    .seq_priv_size = sizeof(sock_hash_seq_info),
};

// The program may read at most the key through its key pointer.
bool sock_map_iter_limits(const bpf_map* map, u32* key_size, u32* value_size)
{
    // Other map types can't be walked by this target. The value bound is left open, as the context
    // has no value buffer.
    if (map->map_type != BPF_MAP_TYPE_SOCKMAP && map->map_type != BPF_MAP_TYPE_SOCKHASH)
        return false;
    *key_size = map->key_size;
    *value_size = U32_MAX;
    return true;
}

int sock_map_iter_attach_target(bpf_prog* prog, union bpf_iter_link_info* linfo, bpf_iter_aux_info* aux)
{
    return bpf_iter_take_map(prog, linfo, aux, sock_map_iter_limits);
}

// Returns the map reference that came with attaching. Open iterators have their own, from their
// init functions.
void sock_map_iter_detach_target(bpf_iter_aux_info* aux) { bpf_map_put_with_uref(aux->map); }

// Key and socket are declared as possibly null, so a program must test them before use; they are
// null in the closing call. The key buffer is also read-only, since writing it would alter the
// walk's index or an element in place.
const bpf_iter_reg sock_map_iter_reg = {
    .target = "sockmap",
    .attach_target = sock_map_iter_attach_target,
    .detach_target = sock_map_iter_detach_target,
    .show_fdinfo = bpf_iter_map_show_fdinfo,
    .fill_link_info = bpf_iter_map_fill_link_info,
    .ctx_arg_info_size = 2,
    .ctx_arg_info = {{offsetof(bpf_iter__sockmap, key), PTR_TO_BUF | PTR_MAYBE_NULL | MEM_RDONLY, 0},
                     {offsetof(bpf_iter__sockmap, sk), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
};

}  // namespace

// Declares the program context of the "sockmap" target. Never called.
void bpf_iter_sockmap(bpf_iter_meta*, bpf_map*, void*, struct sock*) {}

// Registers one target for both map types; which walk is used follows from iter_seq_info in the
// map's operations.
int bpf_sockmap_iter_init() { return bpf_iter_reg_target(&sock_map_iter_reg); }
late_initcall(bpf_sockmap_iter_init);

// ---- Map operations ---------------------------------------------------------------------------------

const bpf_map_ops sock_map_ops = {
    .map_alloc = sock_map_alloc,
    .map_free = sock_map_free,
    .map_get_next_key = sock_map_get_next_key,
    .map_release_uref = sock_map_release_progs,
    .map_lookup_elem_sys_only = sock_map_lookup_sys,
    .map_lookup_elem = sock_map_lookup,
    .map_update_elem = sock_map_update_elem,
    .map_delete_elem = sock_map_delete_elem,
    .map_check_btf = map_check_no_btf,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = sock_map_mem_usage,
    .iter_seq_info = &sock_map_iter_seq_info,
};

// Shares the update entry with the array, as sock_map_update_any tells the two apart by type.
// Lookup, deletion and key order have their own versions because entries are elements here and not
// slots.
const bpf_map_ops sock_hash_ops = {
    .map_alloc = sock_hash_alloc,
    .map_free = sock_hash_free,
    .map_get_next_key = sock_hash_get_next_key,
    .map_release_uref = sock_hash_release_progs,
    .map_lookup_elem_sys_only = sock_hash_lookup_sys,
    .map_lookup_elem = sock_hash_lookup,
    .map_update_elem = sock_map_update_elem,
    .map_delete_elem = sock_hash_delete_elem,
    .map_check_btf = map_check_no_btf,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = sock_hash_mem_usage,
    .iter_seq_info = &sock_hash_iter_seq_info,
};

}  // namespace orvek
