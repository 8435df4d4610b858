// Socket-local storage on real TCP and UDP sockets of loopback: the map's
// creation checks, values written and read by socket descriptor through
// bpf() with the update flag rules, a traffic-control program getting,
// creating and deleting the value of its packet's socket through the real
// verifier, values copied into an accepted child only for maps made with
// BPF_F_CLONE, values leaving the map when their socket is destroyed, the
// option memory they are charged to, and the socket-diagnostics dump with
// its request.
#include <map>

#include <gtest/gtest.h>

#include <orvek/bpf_local_storage.h>
#include <orvek/bpf_sk_storage.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/fdtable.h>
#include <orvek/filter.h>
#include <orvek/fs.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/seq_file.h>
#include <orvek/task_work.h>

#include "kernel/bpf/iter_support.h"
#include "prog_support.h"
#include "sock_support.h"

namespace {

using namespace socktests;

// User memory of the map commands (the program loads use the start of the
// pages and the pages after the first).
constexpr unsigned long MATTR = UBASE + 0x800;
// The fixed areas must not overlap: the attribute has 512 bytes before the key, and the BTF object
// has 1024 bytes before the value area. The object that load_btf builds takes 258 bytes.
constexpr unsigned long MKEY = UBASE + 0xa00;
constexpr unsigned long MVAL = UBASE + 0x1000;  // up to 28 KiB, over the load areas
constexpr unsigned long MBTF = UBASE + 0xc00;

// Closing a descriptor or deleting a value may only queue the actual release. This drains the
// stages in the order in which one can feed the next: task work, delayed file puts, work items,
// then both kinds of RCU callbacks. The work queue runs once more at the end for what those
// callbacks queued. Tests call it before they count elements or charges.
void settle()
{
    task_work_run();
    flush_delayed_fput();
    wq_boot::run_queued_work();
    rcu_barrier();
    rcu_barrier_tasks_trace();
    wq_boot::run_queued_work();
}

// Copies the attribute to the same user address on each call, so one command's attribute is gone
// after the next. The result is that of the system call: a descriptor or 0, or a negative error.
long sys_bpf(int cmd, const bpf_attr& a)
{
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(MATTR), &a, sizeof(a)), 0u);
    return host_syscall(NR_BPF, unsigned(cmd), MATTR, sizeof(a), 0, 0);
}

// Value sizes other than 4 and the BTF type of each: arrays of char.
constexpr u32 ARRAY_SIZES[] = {6, 8, 16, 4000, 6000, 20000, 65471, 65472};

// Finds the BTF type whose size equals the value size. The arrays follow the two base types, so
// index i has id 3 + i: 16 is at index 2 and gives type 5. A size not listed, such as 0, falls
// back to the int type.
u32 value_type_of(u32 size)
{
    if (size == 4)
        return 1;
    for (u32 i = 0; i < sizeof(ARRAY_SIZES) / sizeof(ARRAY_SIZES[0]); i++)
        if (ARRAY_SIZES[i] == size)
            return 3 + i;
    return 1;
}

// A BTF object: [1] int (4 bytes, 32 bits), [2] char (1 byte, 8 bits),
// then char[n] for each of ARRAY_SIZES.
long load_btf()
{
    // Type ids count from 1 in the order of these records. A record starts with a name offset, the
    // kind in the top byte of the second word, and a size. An int adds one word with its bit
    // width. An array adds its element type (2, char), its index type (1, int) and its length. The
    // name offsets 1 and 5 point at "int" and "char" in the strings below.
    std::vector<u32> types = {1, u32(BTF_KIND_INT) << 24, 4, 32, 5, u32(BTF_KIND_INT) << 24, 1, 8};
    for (u32 n : ARRAY_SIZES)
        types.insert(types.end(), {0, u32(BTF_KIND_ARRAY) << 24, 0, 2, 1, n});
    const char strs[] = "\0int\0char";
    // The header is 24 bytes, the value given as hdr_len. Both section offsets count from its end,
    // so the types are at 0 and the strings start where the types stop.
    struct {
        u16 magic;
        u8 version, flags;
        u32 hdr_len, type_off, type_len, str_off, str_len;
    } __attribute__((packed)) hdr = {0xeb9f, 1, 0, 24, 0, u32(types.size() * 4), u32(types.size() * 4),
                                     sizeof(strs)};
    bytes raw(sizeof(hdr) + types.size() * 4 + sizeof(strs));
    std::memcpy(raw.data(), &hdr, sizeof(hdr));
    std::memcpy(raw.data() + sizeof(hdr), types.data(), types.size() * 4);
    std::memcpy(raw.data() + sizeof(hdr) + types.size() * 4, strs, sizeof(strs));
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(MBTF), raw.data(), raw.size()), 0u);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.btf_load.btf = MBTF;
    a.btf_load.btf_size = u32(raw.size());
    return sys_bpf(BPF_BTF_LOAD, a);
}

// A descriptor of the calling process for a kernel socket; the file owns
// the socket from then on.
int fd_of(socket* so)
{
    file* f = sock_alloc_file(so, 0, nullptr);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    // Installing comes last: from here the descriptor is visible to the process, and closing it
    // drops the file and with it the socket.
    fd_install(unsigned(fd), f);
    return fd;
}

bpf_insn ldx(u8 size, u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | size, dst, src, off); }
bpf_insn stx(u8 size, u8 dst, u8 src, short off) { return insn(BPF_STX | BPF_MEM | size, dst, src, off); }
// The two halves of "r = map" by descriptor.
bpf_insn ld_map0(u8 dst, long map_fd) { return insn(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_FD, 0, int(map_fd)); }
// Loading a 64-bit constant takes two instruction slots, and the second one has opcode 0. It must
// directly follow ld_map0, and jump offsets count both slots.
bpf_insn ld_map1() { return insn(0); }

const short SK_OFF = short(offsetof(__sk_buff, sk));

// The value of the packet's socket in the map (created when flags is 1),
// its first word raised by one and returned; 0xffffffff without a socket
// or a value.
std::vector<bpf_insn> get_prog(long map_fd, int flags)
{
    // Jump offsets count from the following instruction, so 14, 12 and 5 at slots 2, 4 and 11 all
    // land on slot 17, which sets -1. The null checks are there because the verifier refuses to
    // let a pointer that may be null be used. The raised word is stored through the value pointer,
    // so a later lookup from the system-call side sees it.
    return {mov64_reg(6, 1),
            ldx(BPF_DW, 1, 6, SK_OFF),
            jeq(1, 0, 14),
            call_insn(BPF_FUNC_sk_fullsock),
            jeq(0, 0, 12),
            mov64_reg(2, 0),
            ld_map0(1, map_fd),
            ld_map1(),
            mov64(3, 0),
            mov64(4, flags),
            call_insn(BPF_FUNC_sk_storage_get),
            jeq(0, 0, 5),
            ldx(BPF_W, 1, 0, 0),
            add64(1, 1),
            stx(BPF_W, 0, 1, 0),
            mov64_reg(0, 1),
            exit_insn(),
            mov64(0, -1),
            exit_insn()};
}

// bpf_sk_storage_delete on the packet's socket; 77 without one.
std::vector<bpf_insn> delete_prog(long map_fd)
{
    // Both null checks jump to slot 10, which sets 77. Otherwise the helper's own result is the
    // exit value, so a missing value shows up as -ENOENT cut to 32 bits.
    return {mov64_reg(6, 1),
            ldx(BPF_DW, 1, 6, SK_OFF),
            jeq(1, 0, 7),
            call_insn(BPF_FUNC_sk_fullsock),
            jeq(0, 0, 5),
            mov64_reg(2, 0),
            ld_map0(1, map_fd),
            ld_map1(),
            call_insn(BPF_FUNC_sk_storage_delete),
            exit_insn(),
            mov64(0, 77),
            exit_insn()};
}

// The fixture works on real descriptors: a map is created through bpf(), and a socket's descriptor
// is the key to its value. Descriptors that pass through create() or keep() are recorded in fds,
// and TearDown closes them and drains the deferred work, so the next test starts without this
// one's maps and sockets.
class SkStorage : public ::testing::Test {
protected:
    std::vector<long> fds;
    long btf_fd = -1;

    void SetUp() override
    {
        loopback_up(&init_net);
        // The user pages have to exist before load_btf, which copies its object into them.
        ASSERT_TRUE(user_pages());
        btf_fd = load_btf();
        ASSERT_GE(btf_fd, 0);
        fds.push_back(btf_fd);
    }
    void TearDown() override
    {
        for (long fd : fds)
            close_fd(unsigned(fd));
        fds.clear();
        settle();
    }
    static u16 next_port()
    {
        // The step of ten leaves room for the client ports a test derives from the listener's,
        // such as port + 1 and port + 2.
        static u16 p = 49000;
        return p += 10;
    }
    // Builds an attribute that passes all creation checks. A test that wants a refusal changes a
    // field afterwards. max_entries stays 0, and the key is a 4-byte int because it holds a
    // descriptor.
    static bpf_attr storage_attr(u32 value_size, u32 flags = BPF_F_NO_PREALLOC)
    {
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.map_create.map_type = BPF_MAP_TYPE_SK_STORAGE;
        a.map_create.key_size = 4;
        a.map_create.value_size = value_size;
        a.map_create.map_flags = flags;
        a.map_create.btf_key_type_id = 1;
        a.map_create.btf_value_type_id = value_type_of(value_size);
        return a;
    }
    // Takes the attribute by value because it fills in the fixture's BTF descriptor. A success is
    // recorded for TearDown, and an error is just returned.
    long create(bpf_attr a)
    {
        a.map_create.btf_fd = unsigned(btf_fd);
        long fd = sys_bpf(BPF_MAP_CREATE, a);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    long make(u32 value_size = 4, u32 flags = BPF_F_NO_PREALLOC) { return create(storage_attr(value_size, flags)); }
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    void close(long fd)
    {
        // Forgotten before it is closed, so that TearDown does not close the number a second time,
        // when it may already belong to another file. The settle() afterwards makes the effects of
        // the close visible to the next check.
        std::erase(fds, fd);
        close_fd(unsigned(fd));
        settle();
    }
    // Runs one element command with the key at MKEY and the value at MVAL, where a lookup also
    // leaves its result. A delete keeps the value address at 0, since bpf() refuses attribute
    // fields that a command does not use.
    static long elem(int cmd, long map_fd, int key_fd, const bytes* value, u64 flags)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(MKEY), &key_fd, 4), 0u);
        if (value) {
            EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(MVAL), value->data(), value->size()), 0u);
        }
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.map_elem.map_fd = unsigned(map_fd);
        a.map_elem.key = MKEY;
        if (cmd != BPF_MAP_DELETE_ELEM)
            a.map_elem.value = MVAL;
        a.map_elem.flags = flags;
        return sys_bpf(cmd, a);
    }
    static long update(long map_fd, int key_fd, u32 v, u64 flags = BPF_ANY)
    {
        bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return elem(BPF_MAP_UPDATE_ELEM, map_fd, key_fd, &b, flags);
    }
    static long update_bytes(long map_fd, int key_fd, const bytes& b, u64 flags = BPF_ANY)
    {
        return elem(BPF_MAP_UPDATE_ELEM, map_fd, key_fd, &b, flags);
    }
    // The value's first word, or the lookup's error.
    static long lookup(long map_fd, int key_fd)
    {
        // The value is returned as an unsigned 32-bit number widened to long, so even 0xffffffff
        // stays positive and cannot be mistaken for a negative error.
        long r = elem(BPF_MAP_LOOKUP_ELEM, map_fd, key_fd, nullptr, 0);
        if (r)
            return r;
        u32 v = 0;
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(MVAL), 4), 0u);
        return v;
    }
    static long del(long map_fd, int key_fd) { return elem(BPF_MAP_DELETE_ELEM, map_fd, key_fd, nullptr, 0); }
    static bpf_local_storage_map* smap_of(long map_fd)
    {
        // The reference is dropped at once, so the returned pointer is valid only while the map's
        // descriptor stays open.
        bpf_map* m = bpf_map_get(u32(map_fd));
        EXPECT_FALSE(IS_ERR(m));
        bpf_map_put(m);
        return container_of(m, bpf_local_storage_map, map);
    }
    // Elements linked to the map's buckets.
    static int map_elems(long map_fd)
    {
        bpf_local_storage_map* smap = smap_of(map_fd);
        int n = 0;
        // The buckets are RCU lists, so the walk needs the read lock. An element can hang in any
        // of the 2^bucket_log buckets, hence the loop over all of them.
        rcu_read_lock();
        for (u32 i = 0; i < (1u << smap->bucket_log); i++) {
            bpf_local_storage_elem* e;
            hlist_for_each_entry_rcu(e, &smap->buckets[i].list, map_node) n++;
        }
        rcu_read_unlock();
        return n;
    }
    // A socket of the calling process: TCP listening or UDP, bound to
    // 127.0.0.1.
    int tcp_listener_fd(u16 port, socket** so_out = nullptr)
    {
        socket* so = listener(&init_net, endpoint::v4(LO4, port));
        EXPECT_NE(so, nullptr);
        if (so_out)
            *so_out = so;
        return keep(fd_of(so));
    }
    int udp_fd(u16 port)
    {
        socket* so = bound(&init_net, endpoint::v4(LO4, port), SOCK_DGRAM, IPPROTO_UDP);
        EXPECT_NE(so, nullptr);
        return keep(fd_of(so));
    }
    static struct sock* sk_of(int fd)
    {
        int err;
        // The lookup takes a reference on the file, which is given back below. The returned sock
        // is therefore borrowed and lives only as long as the descriptor is open.
        socket* s = sockfd_lookup(fd, &err);
        EXPECT_NE(s, nullptr);
        struct sock* sk = s->sk;
        fput(s->file);
        return sk;
    }
    // A packet of sk run through prog.
    static u32 run_on(const loaded& prog, struct sock* sk)
    {
        ctx_skb pkt(init_net.loopback_dev);
        // The packet borrows the socket without taking a reference, so the pointer is cleared
        // again after the run, before the packet is destroyed.
        pkt.skb->sk = sk;
        auto* cb = reinterpret_cast<bpf_skb_data_end*>(pkt.skb->cb);
        // The end of the directly readable packet data is kept in the control block. The program
        // is run directly here, so the test computes it by hand.
        cb->data_end = pkt.skb->data + skb_headlen(pkt.skb);
        u32 r = prog.run(pkt.skb);
        pkt.skb->sk = nullptr;
        return r;
    }
};

TEST_F(SkStorage, CreationChecks)
{
    // Each refused row differs from the plain one in a single field, so its error can be tied to
    // that field. The pair 65471 and 65472 marks the limit on the value size from both sides.
    struct row {
        const char* what;
        u32 key_size, value_size, max_entries, flags, key_type, value_type;
        long want;
    } rows[] = {
        {"plain", 4, 4, 0, BPF_F_NO_PREALLOC, 1, 1, 0},
        {"clone flag", 4, 4, 0, BPF_F_NO_PREALLOC | BPF_F_CLONE, 1, 1, 0},
        {"largest value", 4, 65471, 0, BPF_F_NO_PREALLOC, 1, 1, 0},
        {"value too large", 4, 65472, 0, BPF_F_NO_PREALLOC, 1, 1, -E2BIG},
        {"entries", 4, 4, 1, BPF_F_NO_PREALLOC, 1, 1, -EINVAL},
        {"key size 8", 8, 4, 0, BPF_F_NO_PREALLOC, 1, 1, -EINVAL},
        {"no value", 4, 0, 0, BPF_F_NO_PREALLOC, 1, 1, -EINVAL},
        {"preallocated", 4, 4, 0, 0, 1, 1, -EINVAL},
        {"clone alone", 4, 4, 0, BPF_F_CLONE, 1, 1, -EINVAL},
        {"other flag", 4, 4, 0, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG, 1, 1, -EINVAL},
        {"no key type", 4, 4, 0, BPF_F_NO_PREALLOC, 0, 1, -EINVAL},
        {"no value type", 4, 4, 0, BPF_F_NO_PREALLOC, 1, 0, -EINVAL},
    };
    for (const row& r : rows) {
        bpf_attr a = storage_attr(r.value_size, r.flags);
        a.map_create.key_size = r.key_size;
        a.map_create.max_entries = r.max_entries;
        a.map_create.btf_key_type_id = r.key_type;
        // The type follows the row's value size, so that a large size is judged as a size and not
        // as a mismatch with its BTF type. A row with type 0 keeps the 0.
        a.map_create.btf_value_type_id = r.value_type ? value_type_of(r.value_size) : 0;
        long fd = create(a);
        if (r.want == 0) {
            EXPECT_GE(fd, 0) << r.what;
        } else {
            EXPECT_EQ(fd, r.want) << r.what;
        }
    }
    // The map cannot be walked by key.
    long fd = make();
    ASSERT_GE(fd, 0);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_elem.map_fd = unsigned(fd);
    a.map_elem.key = 0;
    a.map_elem.next_key = MVAL;
    EXPECT_EQ(sys_bpf(BPF_MAP_GET_NEXT_KEY, a), -ENOTSUPP);
}

TEST_F(SkStorage, ValuesByDescriptorOnTcpAndUdpSockets)
{
    long map = make();
    ASSERT_GE(map, 0);
    int tcp = tcp_listener_fd(next_port());
    int udp = udp_fd(next_port());
    for (int fd : {tcp, udp}) {
        SCOPED_TRACE(fd == tcp ? "tcp" : "udp");
        struct sock* sk = sk_of(fd);
        // The charge before any value exists. The last check of the loop expects to come back to
        // exactly this number.
        int omem = atomic_read(&sk->sk_omem_alloc);
        EXPECT_EQ(lookup(map, fd), -ENOENT) << "no value yet";
        EXPECT_EQ(update(map, fd, 7, BPF_EXIST), -ENOENT) << "nothing to replace";
        // The refused update must not leave an empty storage behind on the socket.
        EXPECT_EQ(sk->sk_bpf_storage, nullptr);
        EXPECT_EQ(update(map, fd, 7, BPF_NOEXIST), 0);
        EXPECT_NE(sk->sk_bpf_storage, nullptr);
        EXPECT_GT(atomic_read(&sk->sk_omem_alloc), omem) << "charged to the socket";
        EXPECT_EQ(lookup(map, fd), 7);
        EXPECT_EQ(update(map, fd, 8, BPF_NOEXIST), -EEXIST);
        EXPECT_EQ(lookup(map, fd), 7);
        EXPECT_EQ(update(map, fd, 9, BPF_EXIST), 0);
        EXPECT_EQ(lookup(map, fd), 9);
        EXPECT_EQ(update(map, fd, 10, BPF_ANY), 0);
        EXPECT_EQ(lookup(map, fd), 10);
        // The first two flags contradict each other. In the last refusal only bit 32 is set: cut
        // to 32 bits it would be 0, which is BPF_ANY, so the error shows that the whole 64-bit
        // word is checked.
        EXPECT_EQ(update(map, fd, 11, BPF_NOEXIST | BPF_EXIST), -EINVAL);
        EXPECT_EQ(update(map, fd, 11, BPF_F_LOCK), -EINVAL) << "the value has no spin lock";
        EXPECT_EQ(update(map, fd, 11, u64(1) << 32), -EINVAL);
        EXPECT_EQ(lookup(map, fd), 10);
        EXPECT_EQ(del(map, fd), 0);
        EXPECT_EQ(sk->sk_bpf_storage, nullptr) << "the only value went";
        EXPECT_EQ(del(map, fd), -ENOENT);
        EXPECT_EQ(lookup(map, fd), -ENOENT);
        settle();
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), omem) << "uncharged";
    }
    // Two maps keep two values of one socket.
    long map2 = make();
    ASSERT_GE(map2, 0);
    EXPECT_EQ(update(map, tcp, 1), 0);
    EXPECT_EQ(update(map2, tcp, 2), 0);
    EXPECT_EQ(update(map, udp, 3), 0);
    EXPECT_EQ(lookup(map, tcp), 1);
    EXPECT_EQ(lookup(map2, tcp), 2);
    EXPECT_EQ(lookup(map, udp), 3);
    EXPECT_EQ(lookup(map2, udp), -ENOENT);
    // One element each for the TCP and the UDP socket; the value in map2 hangs in that map's own
    // buckets.
    EXPECT_EQ(map_elems(map), 2);
}

TEST_F(SkStorage, KeysThatAreNotSockets)
{
    long map = make();
    ASSERT_GE(map, 0);
    // The map and the BTF object are open files of another kind and give -ENOTSOCK, while 900 and
    // -1 name no open file and give -EBADF. Lookup, update and delete have to agree on this.
    struct row {
        int key;
        long want;
    } rows[] = {{int(map), -ENOTSOCK}, {int(btf_fd), -ENOTSOCK}, {900, -EBADF}, {-1, -EBADF}};
    for (const row& r : rows) {
        EXPECT_EQ(lookup(map, r.key), r.want) << r.key;
        EXPECT_EQ(update(map, r.key, 1), r.want) << r.key;
        EXPECT_EQ(del(map, r.key), r.want) << r.key;
    }
}

TEST_F(SkStorage, ChargesStayWithinOptmemMax)
{
    // A value larger than the option memory allowed is refused.
    long big = make(20000);
    ASSERT_GE(big, 0);
    int fd = udp_fd(next_port());
    struct sock* sk = sk_of(fd);
    bytes v(20000, 0xab);
    EXPECT_EQ(update_bytes(big, fd, v), -ENOMEM);
    EXPECT_EQ(sk->sk_bpf_storage, nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "nothing stays charged";
    // One that fits is taken.
    long small = make(4000);
    ASSERT_GE(small, 0);
    // Two values of 4000 bytes come to 8000 plus the element headers and still fit. A third would
    // make at least 12000, more than 10240.
    EXPECT_EQ(update_bytes(small, fd, bytes(4000, 1)), 0);
    long small2 = make(4000);
    ASSERT_GE(small2, 0);
    EXPECT_EQ(update_bytes(small2, fd, bytes(4000, 2)), 0);
    // A third no longer fits below the 10240-byte limit.
    long small3 = make(4000);
    ASSERT_GE(small3, 0);
    // A refused value must leave the charge exactly as it was, not merely below the limit.
    int before = atomic_read(&sk->sk_omem_alloc);
    EXPECT_EQ(update_bytes(small3, fd, bytes(4000, 3)), -ENOMEM);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), before);
}

TEST_F(SkStorage, AProgramReadsCreatesAndDeletesTheValueOfItsSocket)
{
    long map = make();
    ASSERT_GE(map, 0);
    loaded get0(BPF_PROG_TYPE_SCHED_CLS, get_prog(map, 0));
    ASSERT_EQ(get0.err, 0) << get0.log;
    loaded get1(BPF_PROG_TYPE_SCHED_CLS, get_prog(map, 1));
    ASSERT_EQ(get1.err, 0) << get1.log;
    // Loading succeeds with the unknown flag 2: the verifier lets it pass, and the helper answers
    // null at run time.
    loaded getbad(BPF_PROG_TYPE_SCHED_CLS, get_prog(map, 2));
    ASSERT_EQ(getbad.err, 0) << getbad.log;
    loaded delp(BPF_PROG_TYPE_SCHED_CLS, delete_prog(map));
    ASSERT_EQ(delp.err, 0) << delp.log;

    int tcp = tcp_listener_fd(next_port());
    int udp = udp_fd(next_port());
    for (int fd : {tcp, udp}) {
        SCOPED_TRACE(fd == tcp ? "tcp" : "udp");
        struct sock* sk = sk_of(fd);
        // Written from the system-call side, read (and raised) by the
        // program, read back.
        EXPECT_EQ(update(map, fd, 40), 0);
        // The value goes from 40 to 41 here and to 42 in the run with flag 1. The run with flag 2
        // finds no value and changes nothing, so 42 is still there afterwards.
        EXPECT_EQ(run_on(get0, sk), 41u);
        EXPECT_EQ(lookup(map, fd), 41);
        EXPECT_EQ(run_on(get1, sk), 42u) << "flag 1 finds the existing value";
        EXPECT_EQ(run_on(getbad, sk), 0xffffffffu) << "flags above 1";
        EXPECT_EQ(lookup(map, fd), 42);
        // Deleted by the program: gone for both sides.
        EXPECT_EQ(run_on(delp, sk), 0u);
        EXPECT_EQ(lookup(map, fd), -ENOENT);
        EXPECT_EQ(run_on(delp, sk), u32(-ENOENT));
        // Without a value, flag 0 creates nothing; flag 1 creates a zeroed
        // one.
        EXPECT_EQ(run_on(get0, sk), 0xffffffffu);
        EXPECT_EQ(sk->sk_bpf_storage, nullptr);
        // A new value starts as zeros, so the program raises 0 to 1 and returns that.
        EXPECT_EQ(run_on(get1, sk), 1u);
        EXPECT_EQ(lookup(map, fd), 1);
    }
    // A packet without a socket.
    EXPECT_EQ(run_on(get1, nullptr), 0xffffffffu);
    EXPECT_EQ(run_on(delp, nullptr), 77u);
    // A socket in destruction takes no new value.
    int fd = udp_fd(next_port());
    struct sock* sk = sk_of(fd);
    // A reference count of 0 is what marks a socket in destruction. The real count is saved and
    // put back at the end, so the later close of the descriptor releases the socket normally.
    refcount_t saved = sk->sk_refcnt;
    refcount_set(&sk->sk_refcnt, 0);
    // The helper is called without a program, so its last argument, the allocation mode, is passed
    // by hand. Flag 1 asks for creation, and the null result shows that this was refused.
    EXPECT_EQ(call(bpf_sk_storage_get_proto, p2u(&smap_of(map)->map), p2u(sk), 0, 1, u64(u32(GFP_ATOMIC))), 0u);
    EXPECT_EQ(s64(call(bpf_sk_storage_delete_proto, p2u(&smap_of(map)->map), p2u(sk))), -ENOENT);
    EXPECT_EQ(sk->sk_bpf_storage, nullptr);
    sk->sk_refcnt = saved;
}

TEST_F(SkStorage, TheVerifierTiesTheHelpersToStorageMapsAndTheirTypes)
{
    long storage = make();
    ASSERT_GE(storage, 0);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_create.map_type = BPF_MAP_TYPE_HASH;
    a.map_create.key_size = 4;
    a.map_create.value_size = 4;
    a.map_create.max_entries = 4;
    long hash = sys_bpf(BPF_MAP_CREATE, a);
    ASSERT_GE(hash, 0);
    fds.push_back(hash);
    // The program itself loads with a storage map, as the test above shows, so the refusal at load
    // time comes from the map's type.
    loaded on_hash(BPF_PROG_TYPE_SCHED_CLS, get_prog(hash, 0));
    EXPECT_EQ(on_hash.err, -EINVAL) << "a hash map's values are not socket storage";
    // Traffic control, socket operations and sk_msg have the helpers; the
    // other network types have not.
    for (u32 type : {1u, 3u, 4u, 6u, 10u, 11u, 12u, 13u, 14u, 16u, 19u, 21u, 22u, 30u}) {
        // Types 3 and 4 are the traffic-control ones, 13 is socket operations and 16 is sk_msg.
        // The other listed types must answer null for both helpers.
        bool has = type == 3 || type == 4 || type == 13 || type == 16;
        const bpf_verifier_ops* ops = bpf_prog_type_verifier_ops(type);
        ASSERT_NE(ops, nullptr) << type;
        EXPECT_EQ(ops->get_func_proto(BPF_FUNC_sk_storage_get, nullptr), has ? &bpf_sk_storage_get_proto : nullptr)
            << type;
        EXPECT_EQ(ops->get_func_proto(BPF_FUNC_sk_storage_delete, nullptr),
                  has ? &bpf_sk_storage_delete_proto : nullptr)
            << type;
    }
}

// A listener with values in a clone-flagged map and a plain one; accepted
// children.
TEST_F(SkStorage, AcceptedChildrenGetCopiesOfCloneFlaggedValuesOnly)
{
    long cloned = make(4, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    long plain = make();
    // A second clone-flagged map with another value size shows that the child gets a copy from
    // each such map, at full width.
    long cloned8 = make(8, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    ASSERT_GE(cloned, 0);
    ASSERT_GE(plain, 0);
    ASSERT_GE(cloned8, 0);
    u16 port = next_port();
    socket* lso = nullptr;
    int lfd = tcp_listener_fd(port, &lso);
    EXPECT_EQ(update(cloned, lfd, 100), 0);
    EXPECT_EQ(update(plain, lfd, 200), 0);
    bytes v8 = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(update_bytes(cloned8, lfd, v8), 0);

    socket* server = nullptr;
    socket* client = connected(&init_net, endpoint::v4(LO4, u16(port + 1)), endpoint::v4(LO4, port), lso, &server);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    int cfd = keep(fd_of(client));
    int sfd = keep(fd_of(server));
    EXPECT_EQ(lookup(cloned, sfd), 100) << "copied";
    EXPECT_EQ(lookup(plain, sfd), -ENOENT) << "not copied without the flag";
    // Uses elem() directly because lookup() returns only the first word. The full 8 bytes are then
    // read from MVAL, where the lookup left them.
    EXPECT_EQ(elem(BPF_MAP_LOOKUP_ELEM, cloned8, sfd, nullptr, 0), 0);
    bytes got(8);
    EXPECT_EQ(copy_from_user(got.data(), reinterpret_cast<const void __user*>(MVAL), 8), 0u);
    EXPECT_EQ(got, v8);
    EXPECT_EQ(lookup(cloned, cfd), -ENOENT) << "the connecting side has none";
    EXPECT_GT(atomic_read(&sk_of(sfd)->sk_omem_alloc), 0) << "the copies are charged to the child";
    // The copy is the child's own.
    EXPECT_EQ(update(cloned, lfd, 101), 0);
    EXPECT_EQ(lookup(cloned, sfd), 100);
    // Checked in both directions: the listener's change to 101 does not reach the child, and the
    // child's 300 does not reach the listener. The map then holds two elements, one per socket.
    EXPECT_EQ(update(cloned, sfd, 300), 0);
    EXPECT_EQ(lookup(cloned, lfd), 101);
    EXPECT_EQ(map_elems(cloned), 2);

    // With no clone-flagged value, the child has no storage at all.
    EXPECT_EQ(del(cloned, lfd), 0);
    EXPECT_EQ(del(cloned8, lfd), 0);
    socket* server2 = nullptr;
    socket* client2 = connected(&init_net, endpoint::v4(LO4, u16(port + 2)), endpoint::v4(LO4, port), lso, &server2);
    ASSERT_NE(client2, nullptr);
    ASSERT_NE(server2, nullptr);
    keep(fd_of(client2));
    int sfd2 = keep(fd_of(server2));
    EXPECT_EQ(sk_of(sfd2)->sk_bpf_storage, nullptr);
    EXPECT_EQ(lookup(plain, sfd2), -ENOENT);
}

TEST_F(SkStorage, ACloneThatRunsOutOfOptionMemoryGivesNoChild)
{
    // A clone-flagged value of 6000 bytes the child cannot be charged for.
    long a = make(6000, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    ASSERT_GE(a, 0);
    u16 port = next_port();
    socket* lso = nullptr;
    int lfd = tcp_listener_fd(port, &lso);
    // At 6000 bytes the value fits the listener under the normal limit, so the storing succeeds
    // and only the copy can fail.
    EXPECT_EQ(update_bytes(a, lfd, bytes(6000, 9)), 0);
    struct sock* lsk = sk_of(lfd);
    // The child starts with no option memory; lower the limit so that the
    // copy no longer fits.
    int saved = net_core.optmem_max;
    // The limit is global, so it is lowered to 4000 just around the clone and put back before
    // anything is checked.
    WRITE_ONCE(net_core.optmem_max, 4000);
    struct sock* child = nullptr;
    local_bh_disable();
    // The clone is called directly instead of through a handshake, with bottom halves disabled
    // around it. It is expected to give no child, so there is none to unlock or release here.
    child = sk_clone_lock(lsk, GFP_ATOMIC);
    local_bh_enable();
    WRITE_ONCE(net_core.optmem_max, saved);
    EXPECT_EQ(child, nullptr);
    // The half-made child may be released by deferred work, which has to finish before the map's
    // elements are counted.
    settle();
    EXPECT_EQ(map_elems(a), 1) << "only the listener's value: the child's went with it";
}

TEST_F(SkStorage, ValuesLeaveTheMapWhenTheirSocketIsDestroyed)
{
    long map = make();
    long map2 = make(16);
    ASSERT_GE(map, 0);
    ASSERT_GE(map2, 0);
    int tcp = tcp_listener_fd(next_port());
    int udp = udp_fd(next_port());
    EXPECT_EQ(update(map, tcp, 1), 0);
    EXPECT_EQ(update(map, udp, 2), 0);
    EXPECT_EQ(update_bytes(map2, udp, bytes(16, 3)), 0);
    EXPECT_EQ(map_elems(map), 2);
    EXPECT_EQ(map_elems(map2), 1);
    // Closing the UDP descriptor destroys the socket, and its values must leave both maps. The TCP
    // socket's value stays in the first map, so that one goes from 2 to 1 and the second from 1 to
    // 0.
    close(udp);
    EXPECT_EQ(map_elems(map), 1);
    EXPECT_EQ(map_elems(map2), 0);
    close(tcp);
    EXPECT_EQ(map_elems(map), 0);
    // And a map closed first takes its values off the sockets.
    int udp2 = udp_fd(next_port());
    EXPECT_EQ(update(map, udp2, 5), 0);
    EXPECT_NE(sk_of(udp2)->sk_bpf_storage, nullptr);
    close(map);
    EXPECT_EQ(sk_of(udp2)->sk_bpf_storage, nullptr);
}

// ---- Socket diagnostics ----

// A nested request attribute naming the given descriptors (len: the
// attribute length to use, 8 when right).
bytes diag_request(const std::vector<u32>& map_fds, u16 len = 8)
{
    // The first 4 bytes are kept free for the outer header, which is filled in last because its
    // length is the size of the whole request. Two descriptors give 4 + 8 + 8 = 20 bytes.
    bytes b(4);
    for (u32 fd : map_fds) {
        size_t at = b.size();
        // The space is rounded up to 4, while the header keeps the length as given: a length of 6
        // takes 8 bytes. Below 8 the descriptor does not fit in the attribute and its bytes stay
        // zero.
        b.resize(at + NLA_ALIGN(len));
        nlattr h{len, u16(SK_DIAG_BPF_STORAGE_REQ_MAP_FD)};
        std::memcpy(&b[at], &h, sizeof(h));
        if (len >= 8)
            std::memcpy(&b[at + 4], &fd, 4);
    }
    nlattr outer{u16(b.size()), u16(NLA_F_NESTED | 1)};
    std::memcpy(b.data(), &outer, sizeof(outer));
    return b;
}

// The (map id, value) pairs of a dumped array attribute.
std::vector<std::pair<u32, bytes>> parse_dump(const u8* p, size_t n)
{
    std::vector<std::pair<u32, bytes>> out;
    const auto* arr = reinterpret_cast<const nlattr*>(p);
    EXPECT_GE(n, size_t(NLA_HDRLEN));
    // The array has to cover exactly the bytes written, with nothing after it. The 9 checked next
    // is the attribute type that DiagnosticDumps passes to the dumper.
    EXPECT_EQ(arr->nla_len, n);
    EXPECT_EQ(arr->nla_type, u16(NLA_F_NESTED | 9));
    const nlattr* stg;
    int rem;
    nla_for_each_nested(stg, arr, rem)
    {
        // Compares the raw field, nested flag included, while nla_type() below strips the flag
        // bits before the comparison.
        EXPECT_EQ(stg->nla_type, u16(NLA_F_NESTED | SK_DIAG_BPF_STORAGE));
        u32 id = 0;
        bytes value;
        const nlattr* f;
        int rem2;
        nla_for_each_nested(f, stg, rem2)
        {
            if (nla_type(f) == SK_DIAG_BPF_STORAGE_MAP_ID)
                id = nla_get_u32(f);
            else if (nla_type(f) == SK_DIAG_BPF_STORAGE_MAP_VALUE)
                value.assign(static_cast<const u8*>(nla_data(f)), static_cast<const u8*>(nla_data(f)) + nla_len(f));
        }
        out.emplace_back(id, value);
    }
    return out;
}

TEST_F(SkStorage, DiagnosticRequests)
{
    long m1 = make();
    long m2 = make(6);
    ASSERT_GE(m1, 0);
    ASSERT_GE(m2, 0);
    bpf_attr h;
    std::memset(&h, 0, sizeof(h));
    h.map_create.map_type = BPF_MAP_TYPE_HASH;
    h.map_create.key_size = 4;
    h.map_create.value_size = 4;
    h.map_create.max_entries = 4;
    long hash = sys_bpf(BPF_MAP_CREATE, h);
    ASSERT_GE(hash, 0);
    fds.push_back(hash);
    // A positive case is checked by the number of maps in the record and then freed. In the
    // refused rows with several descriptors a good one comes first, so the error has to surface
    // after a map was already found.
    struct row {
        const char* what;
        bytes req;
        long want;  // 0: a record of nr maps
        u32 nr;
    } rows[] = {
        {"none", diag_request({}), 0, 0},
        {"two maps", diag_request({u32(m1), u32(m2)}), 0, 2},
        {"one twice", diag_request({u32(m1), u32(m2), u32(m1)}), -EEXIST, 0},
        {"not a storage map", diag_request({u32(m1), u32(hash)}), -EINVAL, 0},
        {"not a map", diag_request({u32(btf_fd)}), -EINVAL, 0},
        {"no descriptor", diag_request({900}), -EBADF, 0},
        {"short attribute", diag_request({u32(m1)}, 6), -EINVAL, 0},
        {"long attribute", diag_request({u32(m1)}, 12), -EINVAL, 0},
    };
    for (const row& r : rows) {
        bpf_sk_storage_diag* d = bpf_sk_storage_diag_alloc(reinterpret_cast<const nlattr*>(r.req.data()));
        if (r.want) {
            EXPECT_EQ(PTR_ERR(d), r.want) << r.what;
            continue;
        }
        ASSERT_FALSE(IS_ERR(d)) << r.what << " " << PTR_ERR(d);
        EXPECT_EQ(d->nr_maps, r.nr) << r.what;
        bpf_sk_storage_diag_free(d);
    }
    // Freeing a null record is allowed and does nothing.
    bpf_sk_storage_diag_free(nullptr);
    // Without CAP_BPF or CAP_SYS_ADMIN: refused. CAP_BPF alone suffices.
    bytes req = diag_request({u32(m1)});
    struct cap_row {
        unsigned long long caps;
        long want;
    } cap_rows[] = {{0, -EPERM}, {1ull << CAP_BPF, 0}, {1ull << CAP_SYS_ADMIN, 0}};
    for (const cap_row& cr : cap_rows) {
        unsigned long long caps = cr.caps;
        long want = cr.want;
        // Works on a copy of the task's credentials with only the effective set replaced. The
        // override covers just the allocation, and the old credentials are back in force before
        // the copy is put.
        cred* c = prepare_creds();
        ASSERT_NE(c, nullptr);
        c->cap_effective = caps;
        const cred* old = override_creds(c);
        bpf_sk_storage_diag* d = bpf_sk_storage_diag_alloc(reinterpret_cast<const nlattr*>(req.data()));
        revert_creds(old);
        put_cred(c);
        EXPECT_EQ(PTR_ERR_OR_ZERO(d), want) << caps;
        if (!IS_ERR(d))
            bpf_sk_storage_diag_free(d);
    }
}

TEST_F(SkStorage, DiagnosticDumps)
{
    long m1 = make();
    long m2 = make(6);
    ASSERT_GE(m1, 0);
    ASSERT_GE(m2, 0);
    // A dump names maps by id, while a request names them by descriptor, so the ids are fetched to
    // match the two.
    u32 id1 = smap_of(m1)->map.id, id2 = smap_of(m2)->map.id;
    int fd = udp_fd(next_port());
    struct sock* sk = sk_of(fd);
    bytes all = diag_request({});
    bytes only2 = diag_request({u32(m2)});
    bytes both = diag_request({u32(m2), u32(m1)});
    bpf_sk_storage_diag* d_all = bpf_sk_storage_diag_alloc(reinterpret_cast<const nlattr*>(all.data()));
    bpf_sk_storage_diag* d_2 = bpf_sk_storage_diag_alloc(reinterpret_cast<const nlattr*>(only2.data()));
    bpf_sk_storage_diag* d_21 = bpf_sk_storage_diag_alloc(reinterpret_cast<const nlattr*>(both.data()));
    ASSERT_FALSE(IS_ERR(d_all));
    ASSERT_FALSE(IS_ERR(d_2));
    ASSERT_FALSE(IS_ERR(d_21));

    auto dump = [&](bpf_sk_storage_diag* d, unsigned room, unsigned* size, bytes* out) {
        sk_buff* skb = alloc_skb(room + 64, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        // Room for exactly `room` bytes after what the dumper already put
        // (a multiple of 4, as netlink attributes are aligned).
        unsigned pad = unsigned(skb_tailroom(skb)) - room;
        EXPECT_EQ(pad % 4, 0u);
        // An allocation may have more tailroom than was asked for. The surplus is used up first,
        // so that the dumper finds exactly room bytes and the tests can place the limit precisely.
        // Only what lies after this padding is copied to out.
        skb_put(skb, pad);
        int r = bpf_sk_storage_diag_put(d, sk, skb, 9, size);
        out->assign(skb->data + pad, skb->data + skb->len);
        kfree_skb(skb);
        return r;
    };
    // Starts at 99 so that the expected 0 must have been written by the dumper.
    unsigned size = 99;
    bytes out;
    // Nothing stored: nothing written, size 0.
    EXPECT_EQ(dump(d_all, 256, &size, &out), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(out.empty());

    EXPECT_EQ(update(m1, fd, 0x11223344), 0);
    EXPECT_EQ(update_bytes(m2, fd, bytes{1, 2, 3, 4, 5, 6}), 0);
    // 4 for the array, then per value 4 + 8 + (4 + value rounded to 4).
    unsigned want_all = 4 + (4 + 8 + 8) + (4 + 8 + 12);
    EXPECT_EQ(dump(d_all, 256, &size, &out), 0);
    // With the 4-byte and the 6-byte value this is 4 + 20 + 24 = 48 bytes; the 6-byte value is
    // padded to 8.
    EXPECT_EQ(size, want_all);
    auto got = parse_dump(out.data(), out.size());
    ASSERT_EQ(got.size(), 2u);
    // A dump of all values has no order the test relies on, so the pairs are looked up by id. The
    // dump by request below is checked by position.
    std::map<u32, bytes> by_id(got.begin(), got.end());
    u32 v1 = 0x11223344;
    EXPECT_EQ(by_id[id1], bytes(reinterpret_cast<u8*>(&v1), reinterpret_cast<u8*>(&v1) + 4));
    EXPECT_EQ(by_id[id2], (bytes{1, 2, 3, 4, 5, 6}));

    // A request naming maps dumps those, in the request's order.
    EXPECT_EQ(dump(d_21, 256, &size, &out), 0);
    EXPECT_EQ(size, want_all);
    got = parse_dump(out.data(), out.size());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, id2);
    EXPECT_EQ(got[1].first, id1);
    EXPECT_EQ(dump(d_2, 256, &size, &out), 0);
    EXPECT_EQ(size, 4u + 4 + 8 + 12);
    got = parse_dump(out.data(), out.size());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, id2);

    // Too little room: -EMSGSIZE with the whole size, and what was written
    // is a well-formed array of what fit (or nothing).
    for (unsigned room : {0u, 4u, 20u, 32u}) {
        // The rooms step through the layout: 0 cannot hold the array header, 4 holds just that,
        // and 20 leaves 16 bytes, too few for either value. 32 leaves 28, enough for one value of
        // 20 or 24 but not both. The size reported is 48 each time, so a caller can learn how much
        // room to provide.
        EXPECT_EQ(dump(d_all, room, &size, &out), -EMSGSIZE) << room;
        EXPECT_EQ(size, want_all) << room;
        EXPECT_LE(out.size(), room);
        if (!out.empty()) {
            EXPECT_LT(parse_dump(out.data(), out.size()).size(), 2u) << room;
        }
    }
    // A request for a map the socket has no value in: nothing, size 0.
    EXPECT_EQ(del(m2, fd), 0);
    // The socket still has its value in m1, but the request names m2 alone, so not even an empty
    // array is written.
    EXPECT_EQ(dump(d_2, 256, &size, &out), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(out.empty());
    bpf_sk_storage_diag_free(d_all);
    bpf_sk_storage_diag_free(d_2);
    bpf_sk_storage_diag_free(d_21);
}

}  // namespace

// ---- The "bpf_sk_storage_map" iterator ----

namespace {

// One run of the iterator program as record_iter saw it. The value is copied, since the context
// pointers are meant for the run only, and sk is kept just to compare addresses.
struct iter_seen {
    struct sock* sk;
    bool has_value;
    u32 value;
    u64 seq_num;
};
// Global because record_iter has the fixed signature of a program body and gets no pointer to the
// fixture. SkStorageIter::SetUp clears both variables for each test.
std::vector<iter_seen> iter_runs;
size_t iter_stop_after;  // the run after which the program stops the walk (0: never)

// The context the iterator target hands to its program, read slot by slot. The order of the fields
// must match the target's layout, or record_iter would take one pointer for another.
struct iter_ctx {
    orvek::bpf_ctx_slot<bpf_iter_meta*> meta;
    orvek::bpf_ctx_slot<bpf_map*> map;
    orvek::bpf_ctx_slot<struct sock*> sk;
    orvek::bpf_ctx_slot<void*> value;
};

unsigned record_iter(const void* ctx, const bpf_insn*)
{
    auto* c = static_cast<const iter_ctx*>(ctx);
    u32 v = 0;
    void* value = c->value.get();
    // The closing run of a walk has no value, so null has to be handled. Four bytes are read,
    // which is the access that link() declares by default.
    if (value)
        std::memcpy(&v, value, 4);
    iter_runs.push_back({c->sk.get(), value != nullptr, v, c->meta.get()->seq_num});
    // Answers 1 on exactly the run with that number. The count includes all runs since the last
    // clear, across several reads.
    return iter_stop_after && iter_runs.size() == iter_stop_after ? 1 : 0;
}

// The "bpf_sk_storage_map" target read through real iterator links and
// their "bpf_iter" files, with a program whose body records each run.
class SkStorageIter : public SkStorage {
protected:
    // Lies 8 KiB above MVAL, inside the area that large map values would use. The iterator tests
    // store only 4-byte values, so the two do not meet.
    static constexpr unsigned long READ_AT = UBASE + 0x3000;
    std::vector<int> iter_fds;

    void SetUp() override
    {
        SkStorage::SetUp();
        iter_runs.clear();
        iter_stop_after = 0;
    }
    void TearDown() override
    {
        // The iterator files and links go first, and the base class then closes the maps and
        // sockets they refer to.
        for (int fd : iter_fds)
            iter_test::close_fd(fd);
        SkStorage::TearDown();
    }
    // A link of a new program on map_fd with room for max_access bytes
    // of the value: its descriptor or the error.
    int link(u32 map_fd, u32 max_access = 4)
    {
        bpf_prog* prog = iter_test::iter_prog("bpf_iter_bpf_sk_storage_map", record_iter);
        EXPECT_NE(prog, nullptr);
        if (!prog)
            return -ENOENT;
        // Set by hand because the program body is a native function. Attaching compares it with
        // the map's value size.
        prog->aux->max_rdwr_access = max_access;
        bpf_iter_link_info li{};
        li.map.map_fd = map_fd;
        int fd = iter_test::iter_link(prog, &li, sizeof(li));
        // Without a link nobody took over the program, so its reference is dropped here. With one,
        // the link keeps the program and only the descriptor has to be closed.
        if (fd < 0)
            bpf_prog_put(prog);
        else
            iter_fds.push_back(fd);
        return fd;
    }
    // A file on a new link of map_fd.
    int walk(long map_fd)
    {
        int l = link(u32(map_fd));
        EXPECT_GE(l, 0);
        int fd = iter_test::iter_fd(l);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            iter_fds.push_back(fd);
        return fd;
    }
    // One read of the file: its result.
    long read(int fd) { return iter_test::iter_read(fd, READ_AT, 4096); }
};

TEST_F(SkStorageIter, AttachNeedsAStorageMapWideEnoughForTheProgram)
{
    long map = make();
    ASSERT_GE(map, 0);
    bpf_attr h;
    std::memset(&h, 0, sizeof(h));
    h.map_create.map_type = BPF_MAP_TYPE_HASH;
    h.map_create.key_size = 4;
    h.map_create.value_size = 4;
    h.map_create.max_entries = 4;
    long hash = sys_bpf(BPF_MAP_CREATE, h);
    ASSERT_GE(hash, 0);
    fds.push_back(hash);
    struct row {
        const char* what;
        u32 map_fd;
        u32 max_access;
        int want;
    } rows[] = {
        {"no descriptor", 0, 0, -EBADF},
        {"not a map", u32(btf_fd), 0, -EBADF},
        {"another map type", u32(hash), 0, -EINVAL},
        {"access beyond the value", u32(map), 5, -EACCES},
        {"within the value", u32(map), 4, 0},
    };
    bpf_map* m = &smap_of(map)->map;
    for (const row& r : rows) {
        // Taken anew for each row: a refused attach must not leave a user reference behind, and a
        // successful one must give its reference back after the close.
        s64 users = atomic64_read(&m->usercnt);
        int fd = link(r.map_fd, r.max_access);
        if (r.want) {
            EXPECT_EQ(fd, r.want) << r.what;
        } else {
            ASSERT_GE(fd, 0) << r.what;
            EXPECT_EQ(atomic64_read(&m->usercnt), users + 1) << "the link keeps a user reference";
            iter_test::close_fd(fd);
            // Removes the entry that link() has just added, since the descriptor was closed by
            // hand and TearDown must not close it again.
            iter_fds.pop_back();
            settle();
        }
        EXPECT_EQ(atomic64_read(&m->usercnt), users) << r.what;
    }
}

TEST_F(SkStorageIter, EveryValueOnceThenTheEnd)
{
    long map = make();
    long other = make();
    ASSERT_GE(map, 0);
    ASSERT_GE(other, 0);
    std::map<struct sock*, u32> want;
    for (u32 i = 0; i < 6; i++) {
        int fd = udp_fd(next_port());
        EXPECT_EQ(update(map, fd, 100 + i), 0);
        want[sk_of(fd)] = 100 + i;
        // Three of the six sockets also carry a value in the other map. If the walk followed the
        // sockets' storage instead of the map, those would add runs.
        if (i % 2) {
            EXPECT_EQ(update(other, fd, 1), 0);  // values of another map are not shown
        }
    }
    int fd = walk(map);
    EXPECT_EQ(read(fd), 0);
    // Six values and one closing run without a socket make seven. That last run is how a program
    // learns that the walk is over.
    ASSERT_EQ(iter_runs.size(), want.size() + 1);
    EXPECT_EQ(iter_runs.back().sk, nullptr);
    EXPECT_FALSE(iter_runs.back().has_value);
    std::map<struct sock*, u32> shown;
    for (size_t i = 0; i + 1 < iter_runs.size(); i++) {
        EXPECT_TRUE(iter_runs[i].has_value);
        EXPECT_EQ(shown.count(iter_runs[i].sk), 0u) << "shown twice";
        shown[iter_runs[i].sk] = iter_runs[i].value;
    }
    EXPECT_EQ(shown, want);
}

TEST_F(SkStorageIter, AStoppedWalkResumesWhereItStopped)
{
    long map = make();
    ASSERT_GE(map, 0);
    std::map<struct sock*, u32> want;
    for (u32 i = 0; i < 9; i++) {
        int fd = udp_fd(next_port());
        EXPECT_EQ(update(map, fd, i), 0);
        want[sk_of(fd)] = i;
    }
    for (size_t stop : {2u, 5u, 7u}) {
        // A run that answers non-zero ends the read; the next read runs
        // that value again and goes on from it.
        iter_stop_after = stop;
        iter_runs.clear();
        int fd = walk(map);
        // The program writes no output, so a read that it stops has nothing to return and gives
        // -EAGAIN instead of a length.
        EXPECT_EQ(read(fd), -EAGAIN) << stop;
        EXPECT_EQ(iter_runs.size(), stop);
        iter_stop_after = 0;
        EXPECT_EQ(read(fd), 0);
        // Nine values, one of them run twice, and the closing run make 11. With a stop at 2, the
        // first read has runs 1 and 2, and the second repeats value 2, goes on to value 9 and ends
        // with the run without a socket.
        ASSERT_EQ(iter_runs.size(), want.size() + 2) << stop;
        EXPECT_EQ(iter_runs[stop].sk, iter_runs[stop - 1].sk) << "the stopped value is run again";
        std::map<struct sock*, u32> shown;
        for (size_t i = 0; i + 1 < iter_runs.size(); i++)
            shown[iter_runs[i].sk] = iter_runs[i].value;
        EXPECT_EQ(shown, want) << stop;
        EXPECT_EQ(iter_runs.back().sk, nullptr);
    }
}

TEST_F(SkStorageIter, AnEmptyMapRunsTheProgramOnceWithoutASocket)
{
    long map = make();
    ASSERT_GE(map, 0);
    EXPECT_EQ(read(walk(map)), 0);
    // The closing run happens even when there was nothing to show, so a program can still print a
    // summary for an empty map.
    ASSERT_EQ(iter_runs.size(), 1u);
    EXPECT_EQ(iter_runs[0].sk, nullptr);
    EXPECT_FALSE(iter_runs[0].has_value);
}

}  // namespace
