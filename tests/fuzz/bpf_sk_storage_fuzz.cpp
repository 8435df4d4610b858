// Socket-local storage in a fuzzed order against a model: three UDP
// sockets with descriptors and one storage map of 8-byte values; each
// 3-byte record of the input is an operation (update, lookup and delete by
// descriptor; the get and delete helpers; the socket closed and made
// again; a diagnostics dump into a fuzzed amount of room), a socket and a
// flag choice. Every answer is checked against the model, each socket's
// option memory against what its values are charged, and the dump against
// the values and its reported size. Sockets and the map are freed at the
// end of the input, and memory stays flat (fuzz_support.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_local_storage.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_sk_storage.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/in_abi.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/task_work.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr int NSOCKS = 3;
constexpr u32 VALUE_SIZE = 8;
constexpr u64 FLAG_CHOICES[] = {0, 1, 2, 3, 4, 1ull << 32};

struct fuzz_input {
    const u8* data;
    size_t size;
};

[[noreturn]] void fail(const char* what, unsigned step, long v)
{
    std::fprintf(stderr, "bpf_sk_storage: %s at operation %u (%ld)\n", what, step, v);
    std::abort();
}

u64 value_at(const void* v)
{
    u64 x;
    std::memcpy(&x, v, sizeof x);
    return x;
}

struct slot {
    int fd = -1;
    struct sock* sk = nullptr;
    std::optional<u64> value;
};

void open_slot(slot& s)
{
    socket* so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so))
        fail("no socket", 0, 0);
    file* f = sock_alloc_file(so, 0, nullptr);
    if (IS_ERR(f))
        fail("no socket file", 0, PTR_ERR(f));
    s.fd = get_unused_fd_flags(0);
    if (s.fd < 0)
        fail("no descriptor", 0, s.fd);
    fd_install(unsigned(s.fd), f);
    s.sk = so->sk;
    s.value.reset();
}

void close_slot(slot& s)
{
    close_fd(unsigned(s.fd));
    task_work_run();
    flush_delayed_fput();
    s.fd = -1;
    s.sk = nullptr;
    s.value.reset();
}

// What the diagnostics dump of the given values needs (0 for none).
unsigned int dump_size(unsigned int values)
{
    return values ? NLA_HDRLEN + values * (NLA_HDRLEN + NLA_HDRLEN + 4 + NLA_HDRLEN + NLA_ALIGN(int(VALUE_SIZE))) : 0;
}

void check_dump(bpf_map* map, slot& s, unsigned room, unsigned step)
{
    // A request of no map: every value of the socket.
    u8 req[4] = {};
    nlattr outer{4, u16(NLA_F_NESTED | 1)};
    std::memcpy(req, &outer, sizeof outer);
    bpf_sk_storage_diag* diag = bpf_sk_storage_diag_alloc(reinterpret_cast<const nlattr*>(req));
    if (IS_ERR(diag))
        fail("diag request", step, PTR_ERR(diag));
    sk_buff* skb = alloc_skb(room + 64, GFP_KERNEL);
    if (!skb)
        fail("no buffer", step, 0);
    // Attributes start 4-aligned, as in a netlink message: the room is
    // what is left after an aligned filler.
    unsigned pad = (unsigned(skb_tailroom(skb)) - room) & ~3u;
    skb_put(skb, pad);
    room = unsigned(skb_tailroom(skb));
    unsigned size = 12345;
    int r = bpf_sk_storage_diag_put(diag, s.sk, skb, 7, &size);
    unsigned want_size = dump_size(s.value ? 1 : 0);
    if (size != want_size)
        fail("dump size", step, long(size));
    unsigned written = skb->len - pad;
    if (written > room)
        fail("dump past its room", step, long(written));
    if (!s.value) {
        if (r || written)
            fail("dump of nothing", step, r);
    } else if (r == 0) {
        // The array, one storage, the map id and the value.
        const auto* arr = reinterpret_cast<const nlattr*>(skb->data + pad);
        if (written < NLA_HDRLEN || arr->nla_len != written || arr->nla_type != u16(NLA_F_NESTED | 7))
            fail("dump array", step, long(written));
        const nlattr* stg;
        int rem;
        int count = 0;
        nla_for_each_nested(stg, arr, rem)
        {
            count++;
            const nlattr* f;
            int rem2;
            bool id = false, value = false;
            nla_for_each_nested(f, stg, rem2)
            {
                if (nla_type(f) == SK_DIAG_BPF_STORAGE_MAP_ID)
                    id = nla_get_u32(f) == map->id;
                else if (nla_type(f) == SK_DIAG_BPF_STORAGE_MAP_VALUE)
                    value = nla_len(f) == int(VALUE_SIZE) && value_at(nla_data(f)) == *s.value;
            }
            if (!id || !value)
                fail("dumped storage", step, count);
        }
        if (count != 1)
            fail("dumped storages", step, count);
    } else if (r != -EMSGSIZE || written) {
        // Nothing fits of a single value that does not fit.
        fail("dump without room", step, r);
    }
    kfree_skb(skb);
    bpf_sk_storage_diag_free(diag);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (!in->size)
        return;
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_create.map_type = BPF_MAP_TYPE_SK_STORAGE;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = VALUE_SIZE;
    attr.map_create.map_flags = BPF_F_NO_PREALLOC | ((in->data[0] & 1) ? BPF_F_CLONE : 0);
    attr.map_create.btf_key_type_id = 1;
    attr.map_create.btf_value_type_id = 1;
    if (sk_storage_map_ops.map_alloc_check(&attr))
        fail("creation refused", 0, 0);
    bpf_map* map = sk_storage_map_ops.map_alloc(&attr);
    if (IS_ERR(map))
        fail("no map", 0, PTR_ERR(map));
    map->ops = &sk_storage_map_ops;
    auto* smap = container_of(map, bpf_local_storage_map, map);
    slot slots[NSOCKS];
    for (slot& s : slots)
        open_slot(s);
    for (size_t at = 1, step = 0; at + 3 <= in->size; at += 3, step++) {
        u8 op = in->data[at] % 8;
        slot& s = slots[in->data[at + 1] % NSOCKS];
        u64 flags = FLAG_CHOICES[in->data[at + 2] % std::size(FLAG_CHOICES)];
        u64 value = (u64(in->data[at + 1]) << 32) | u32(step);
        bool here = s.value.has_value();
        int key = s.fd;
        rcu_read_lock();
        if (op == 0 || op == 1) {
            long r = map->ops->map_update_elem(map, &key, &value, flags);
            u64 plain = flags & ~u64(BPF_F_LOCK);
            long want = (flags & BPF_F_LOCK) || plain > 2 ? -EINVAL
                        : here && plain == 1              ? -EEXIST
                        : !here && plain == 2             ? -ENOENT
                                                          : 0;
            if (r != want)
                fail("update", unsigned(step), r);
            if (!r)
                s.value = value;
        } else if (op == 2) {
            void* v = map->ops->map_lookup_elem(map, &key);
            if (IS_ERR(v) || (v != nullptr) != here || (v && value_at(v) != *s.value))
                fail("lookup", unsigned(step), 0);
        } else if (op == 3) {
            long r = map->ops->map_delete_elem(map, &key);
            if (r != (here ? 0 : -ENOENT))
                fail("delete", unsigned(step), r);
            s.value.reset();
        } else if (op == 4) {
            // The get helper: flags 0 and 1 as given, anything above refused.
            u64 hflags = in->data[at + 2] % 3;
            u64 r = bpf_sk_storage_get(u64(uintptr_t(map)), u64(uintptr_t(s.sk)), 0, hflags, u64(gfp_bits(GFP_ATOMIC)));
            void* v = reinterpret_cast<void*>(uintptr_t(r));
            bool want = hflags <= 1 && (here || hflags == 1);
            if ((v != nullptr) != want || (v && here && value_at(v) != *s.value) || (v && !here && value_at(v)))
                fail("get helper", unsigned(step), long(hflags));
            if (v && !here)
                s.value = 0;
        } else if (op == 5) {
            s64 r = s64(bpf_sk_storage_delete(u64(uintptr_t(map)), u64(uintptr_t(s.sk)), 0, 0, 0));
            if (r != (here ? 0 : -ENOENT))
                fail("delete helper", unsigned(step), long(r));
            s.value.reset();
        }
        rcu_read_unlock();
        if (op == 6) {
            close_slot(s);
            rcu_barrier();
            open_slot(s);
        } else if (op == 7) {
            check_dump(map, s, in->data[at + 2] % 64, unsigned(step));
        }
        // Each value is charged to its socket, with the socket's storage
        // record while it has one.
        int values = s.value ? 1 : 0;
        int want_omem = values ? int(smap->elem_size + sizeof(bpf_local_storage)) : 0;
        if (atomic_read(&s.sk->sk_omem_alloc) != want_omem)
            fail("option memory", unsigned(step), atomic_read(&s.sk->sk_omem_alloc));
        if (!values && s.sk->sk_bpf_storage)
            fail("storage without values", unsigned(step), 0);
    }
    for (slot& s : slots)
        close_slot(s);
    rcu_barrier();
    map->ops->map_free(map);
    // Elements and storages unlinked by the input go after grace periods.
    rcu_barrier();
    rcu_barrier_tasks_trace();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every initcall runs: the socket layer and UDP are the board's. The
    // tasks-trace grace periods the deleted values wait for take the tick.
    fuzz::boot_initcalls([](void*) {});
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
