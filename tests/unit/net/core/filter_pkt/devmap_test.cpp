// Device maps through the system call and the XDP redirect code, on test
// NICs that transmit frames: the creation and update checks (tables), the
// hash variant's limits and key walk, the memory the maps report, the
// redirect helper's record, 16-frame bulk queues flushed at the end of the
// poll, broadcast with and without the receiving device and its upper
// device (eight upper devices at most), the egress programs' verdicts, the entries an unregistered
// device leaves, and generic XDP (packet buffers) redirecting through a
// map from a program attached to the receiving NIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/bpf_map_types.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/xdp.h>

#include "pkt_support.h"
#include "support/console_capture.h"
#include "test_nic.h"

namespace devmap_test {
namespace {

using namespace pkt_test;
using bytes = std::vector<unsigned char>;

constexpr u32 XDP = BPF_PROG_TYPE_XDP;
constexpr u32 DEVMAP = BPF_MAP_TYPE_DEVMAP;
constexpr u32 DEVMAP_HASH = BPF_MAP_TYPE_DEVMAP_HASH;
constexpr unsigned HEADROOM = 256;
constexpr u64 BCAST = BPF_F_BROADCAST;
constexpr u64 EXCL = BPF_F_EXCLUDE_INGRESS;

// User memory: the attribute record at UBASE, a key and a value after it,
// instructions from the second page (as pkt_support's loader puts them).
constexpr unsigned long UKEY = UBASE + 1024;
constexpr unsigned long UVAL = UBASE + 1088;
constexpr unsigned long UNEXT = UBASE + 1152;
constexpr unsigned long UINSNS = UBASE + 4096;

long sys_bpf(int cmd, const bpf_attr& a)
{
    if (copy_to_user(reinterpret_cast<void __user*>(UBASE), &a, sizeof(a)))
        return -EFAULT;
    return host_syscall(NR_BPF, unsigned(cmd), UBASE, sizeof(a), 0, 0);
}

void put_user_bytes(unsigned long at, const void* p, size_t n)
{
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
}

long map_create(u32 type, u32 max_entries, u32 value_size = 8, u32 flags = 0, u32 key_size = 4)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_create.map_type = type;
    a.map_create.key_size = key_size;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = max_entries;
    a.map_create.map_flags = flags;
    return sys_bpf(BPF_MAP_CREATE, a);
}

long elem_cmd(int cmd, long fd, u32 key, const void* value, size_t vsize, u64 flags)
{
    put_user_bytes(UKEY, &key, sizeof(key));
    if (value)
        put_user_bytes(UVAL, value, vsize);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_elem.map_fd = u32(fd);
    a.map_elem.key = UKEY;
    if (cmd != BPF_MAP_DELETE_ELEM)  // its record ends at the key
        a.map_elem.value = UVAL;
    a.map_elem.flags = flags;
    return sys_bpf(cmd, a);
}

long update(long fd, u32 key, u32 ifindex, int prog_fd = 0, u64 flags = 0, size_t vsize = 8)
{
    dev_map_value v{};
    v.ifindex = ifindex;
    v.bpf_prog.fd = prog_fd;
    return elem_cmd(BPF_MAP_UPDATE_ELEM, fd, key, &v, vsize, flags);
}

long del(long fd, u32 key) { return elem_cmd(BPF_MAP_DELETE_ELEM, fd, key, nullptr, 0, 0); }

// The value stored under key (8 bytes read), or the error.
long lookup(long fd, u32 key, dev_map_value* out)
{
    long ret = elem_cmd(BPF_MAP_LOOKUP_ELEM, fd, key, nullptr, 0, 0);
    if (ret == 0) {
        EXPECT_EQ(copy_from_user(out, reinterpret_cast<const void __user*>(UVAL), sizeof(*out)), 0u);
    }
    return ret;
}

// The key after *key (the first with none), or the error.
long next_key(long fd, const u32* key, u32* next)
{
    if (key)
        put_user_bytes(UKEY, key, sizeof(*key));
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_elem.map_fd = u32(fd);
    a.map_elem.key = key ? UKEY : 0;
    a.map_elem.next_key = UNEXT;
    long ret = sys_bpf(BPF_MAP_GET_NEXT_KEY, a);
    if (ret == 0) {
        EXPECT_EQ(copy_from_user(next, reinterpret_cast<const void __user*>(UNEXT), sizeof(*next)), 0u);
    }
    return ret;
}

void close_fd(long fd)
{
    if (fd >= 0)
        host_syscall(NR_CLOSE, static_cast<unsigned long>(fd));
}

// A program's descriptor (interpreted), or the loader's error.
long load_fd(u32 type, u32 attach_type, const std::vector<bpf_insn>& insns)
{
    put_user_bytes(UINSNS, insns.data(), insns.size() * sizeof(bpf_insn));
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    a.prog_load.insn_cnt = u32(insns.size());
    a.prog_load.insns = UINSNS;
    a.prog_load.expected_attach_type = attach_type;
    int saved_jit = bpf_jit_enable;
    bpf_jit_enable = 0;
    long fd = sys_bpf(BPF_PROG_LOAD, a);
    bpf_jit_enable = saved_jit;
    return fd;
}

// An egress program returning the verdict; with PASS it first writes the
// egress and the ingress device index into the frame's bytes 0 and 1.
std::vector<bpf_insn> egress_prog(u32 verdict)
{
    std::vector<bpf_insn> p;
    if (verdict == XDP_PASS) {
        p = {
            ldxw(2, 1, 0),                                     // data
            ldxw(3, 1, 4),                                     // data_end
            ldxw(4, 1, 20),                                    // egress_ifindex
            ldxw(5, 1, 12),                                    // ingress_ifindex
            mov64_reg(0, 2), add64(0, 2),
            insn(BPF_JMP | BPF_JGT | BPF_X, 0, 3, 2),
            insn(BPF_STX | BPF_MEM | BPF_B, 2, 4, 0),
            insn(BPF_STX | BPF_MEM | BPF_B, 2, 5, 1),
        };
    }
    p.push_back(mov64(0, int(verdict)));
    p.push_back(exit_insn());
    return p;
}

// An XDP program that redirects through the map: bpf_redirect_map(map,
// key, flags).
std::vector<bpf_insn> redirect_prog(long map_fd, u32 key, u64 flags)
{
    return {
        insn(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, int(map_fd)), insn(0),
        mov64(2, int(key)), mov64(3, int(flags)), call_helper(BPF_FUNC_redirect_map), exit_insn(),
    };
}

// One received frame in an order-0 page with HEADROOM in front, owned by
// the test until a redirect takes it. An extra page reference shows when
// the frame's buffer went back (the count drops to 1).
struct frame {
    page* pg;
    xdp_rxq_info rxq{};
    xdp_buff xdp{};
    bool taken = false;
    frame(net_device* rx, unsigned len = 60, u8 tag = 0)
    {
        pg = alloc_page(GFP_KERNEL);
        get_page(pg);
        auto* hard = static_cast<unsigned char*>(page_address(pg));
        std::memset(hard, 0, 4096);
        rxq.dev = rx;
        rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
        xdp.data_hard_start = hard;
        xdp.data = xdp.data_meta = hard + HEADROOM;
        xdp.data_end = hard + HEADROOM + len;
        xdp.frame_sz = 4096;
        xdp.rxq = &rxq;
        const unsigned char eth[14] = {2, 0, 0, 0, 0xb, 2, 2, 0, 0, 0, 0xa, 2, 0x88, 0xb5};
        std::memcpy(data(), eth, 14);
        for (unsigned i = 14; i < len; i++)
            data()[i] = u8(i + tag);
    }
    ~frame()
    {
        if (!taken)
            put_page(pg);
        put_page(pg);
    }
    unsigned char* data() { return static_cast<unsigned char*>(xdp.data); }
    const void* record() { return xdp.data_hard_start; }
    bytes contents() { return bytes(data(), static_cast<unsigned char*>(xdp.data_end)); }
    // Whether only the test's own reference is left.
    bool returned() { return page_ref_count(pg) == 1; }
};

// The softirq side of one receive poll.
struct poll_section {
    poll_section()
    {
        local_bh_disable();
        rcu_read_lock();
    }
    ~poll_section()
    {
        rcu_read_unlock();
        local_bh_enable();
    }
};

struct DevMaps : ::testing::Test {
    net_device* a = nullptr;  // receives
    net_device* b = nullptr;
    net_device* c = nullptr;
    net_device* plain = nullptr;  // no frame transmit
    std::vector<long> fds;

    net_device* nic(const char* mac, bool xdp)
    {
        test_nic::options o;
        o.data = true;
        o.data_opts.xdp = xdp;
        net_device* dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        dev->hard_header_len = ETH_HLEN;
        rtnl_lock();
        eth_hw_addr_set(dev, reinterpret_cast<const u8*>(mac));
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        test_nic::run_pending();
        test_nic::data(dev).wire.clear();
        return dev;
    }
    void SetUp() override
    {
        a = nic("\x02\x00\x00\x00\x0a\x02", true);
        b = nic("\x02\x00\x00\x00\x0b\x02", true);
        c = nic("\x02\x00\x00\x00\x0c\x02", true);
        plain = nic("\x02\x00\x00\x00\x0d\x02", false);
    }
    void TearDown() override
    {
        for (long fd : fds)
            close_fd(fd);
        for (net_device* dev : {a, b, c, plain}) {
            if (!dev)
                continue;
            test_nic::complete_tx(dev, 0);
            unregister_netdev(dev);
            free_netdev(dev);
        }
        struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
        ri->map_id = 0;
        ri->map_type = 0;
        ri->map = nullptr;
    }
    long keep(long fd, int line = __builtin_LINE())
    {
        EXPECT_GE(fd, 0) << "from line " << line;
        fds.push_back(fd);
        return fd;
    }
    // A map made through the system call and its record.
    bpf_map* make_map(u32 type, u32 max_entries, long* fd_out = nullptr)
    {
        long fd = keep(map_create(type, max_entries));
        if (fd_out)
            *fd_out = fd;
        bpf_map* map = bpf_map_get(u32(fd));
        EXPECT_FALSE(IS_ERR(map));
        bpf_map_put(map);  // the descriptor keeps it
        return map;
    }
    long egress_fd(u32 verdict) { return keep(load_fd(XDP, BPF_XDP_DEVMAP, egress_prog(verdict))); }
    // The program's redirect through the map, then the redirect code: its
    // result (-1000 less the action when the helper did not redirect).
    int redirect(frame& f, bpf_map* map, u32 key, u64 flags = 0)
    {
        s64 act = call(XDP, BPF_FUNC_redirect_map, ptr_arg(map), key, flags);
        if (act != XDP_REDIRECT)
            return int(-1000 - act);
        int ret = xdp_do_redirect(f.rxq.dev, &f.xdp, nullptr);
        if (ret == 0)
            f.taken = true;
        return ret;
    }
    static test_nic::data_path& peer(net_device* dev) { return test_nic::data(dev); }
};

TEST(DevMapCreation, AttributeChecks)
{
    struct row {
        u32 type, key_size, value_size, max_entries, flags;
        long ret;
    };
    const row rows[] = {
        {DEVMAP, 4, 8, 4, 0, 0},
        {DEVMAP, 4, 4, 4, 0, 0},
        {DEVMAP_HASH, 4, 8, 4, 0, 0},
        {DEVMAP, 4, 8, 4, BPF_F_RDONLY, 0},
        {DEVMAP_HASH, 4, 8, 4, BPF_F_WRONLY, 0},
        {DEVMAP, 4, 8, 4, BPF_F_NUMA_NODE, 0},
        {DEVMAP, 4, 8, 0, 0, -EINVAL},
        {DEVMAP_HASH, 4, 8, 0, 0, -EINVAL},
        {DEVMAP, 8, 8, 4, 0, -EINVAL},
        {DEVMAP, 4, 6, 4, 0, -EINVAL},
        {DEVMAP, 4, 12, 4, 0, -EINVAL},
        {DEVMAP, 4, 8, 4, BPF_F_NO_PREALLOC, -EINVAL},
        {DEVMAP, 4, 8, 4, BPF_F_RDONLY_PROG, -EINVAL},
        {DEVMAP_HASH, 4, 8, 0x80000001u, 0, -EINVAL},
    };
    for (const row& r : rows) {
        long fd = map_create(r.type, r.max_entries, r.value_size, r.flags, r.key_size);
        if (r.ret == 0) {
            ASSERT_GE(fd, 0) << r.type << "/" << r.key_size << "/" << r.value_size << "/" << r.flags;
            bpf_map* map = bpf_map_get(u32(fd));
            ASSERT_FALSE(IS_ERR(map));
            EXPECT_TRUE(map->map_flags & BPF_F_RDONLY_PROG) << "programs only read the values";
            bpf_map_put(map);
            close_fd(fd);
        } else {
            EXPECT_EQ(fd, r.ret) << r.type << "/" << r.key_size << "/" << r.value_size << "/" << r.max_entries
                                 << "/" << r.flags;
        }
    }
}

TEST_F(DevMaps, ArrayUpdateLookupDeleteAndKeyWalk)
{
    long fd;
    bpf_map* map = make_map(DEVMAP, 4, &fd);
    long pass = egress_fd(XDP_PASS);
    long plain_xdp = keep(load_fd(XDP, 0, egress_prog(XDP_DROP)));
    long filter = keep(load_fd(BPF_PROG_TYPE_SCHED_CLS, 0, {mov64(0, 0), exit_insn()}));
    struct row {
        u32 key, ifindex;
        int prog_fd;
        u64 flags;
        long ret;
    };
    const row rows[] = {
        {0, u32(b->ifindex), 0, 0, 0},
        {4, u32(b->ifindex), 0, 0, -E2BIG},
        {0, u32(b->ifindex), 0, BPF_NOEXIST, -EEXIST},
        {1, u32(b->ifindex), 0, BPF_NOEXIST, -EEXIST},  // every slot counts as present
        {1, u32(b->ifindex), 0, BPF_EXIST, 0},
        {0, u32(b->ifindex), 0, 3, -EINVAL},
        {0, 0x7ffff, 0, 0, -EINVAL},
        {2, 0, int(pass), 0, -EINVAL},
        {2, u32(b->ifindex), int(plain_xdp), 0, -EINVAL},
        {2, u32(b->ifindex), int(filter), 0, -EINVAL},
        {2, u32(b->ifindex), 999, 0, -EINVAL},
        {2, u32(c->ifindex), -1, 0, 0},
        {3, u32(c->ifindex), int(pass), 0, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(update(fd, r.key, r.ifindex, r.prog_fd, r.flags), r.ret)
            << "key " << r.key << " ifindex " << r.ifindex << " flags " << r.flags;

    dev_map_value v{};
    ASSERT_EQ(lookup(fd, 0, &v), 0);
    EXPECT_EQ(v.ifindex, u32(b->ifindex));
    EXPECT_EQ(v.bpf_prog.id, 0u);
    ASSERT_EQ(lookup(fd, 3, &v), 0);
    EXPECT_EQ(v.ifindex, u32(c->ifindex));
    bpf_prog* p = bpf_prog_get(u32(pass));
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(v.bpf_prog.id, p->aux->id) << "a lookup shows the program's id";
    bpf_prog_put(p);
    EXPECT_EQ(lookup(fd, 4, &v), -ENOENT);

    // Index 0 without a program empties the slot.
    EXPECT_EQ(update(fd, 2, 0), 0);
    EXPECT_EQ(lookup(fd, 2, &v), -ENOENT);
    EXPECT_EQ(del(fd, 4), -EINVAL);
    EXPECT_EQ(del(fd, 2), 0) << "an empty slot deletes";
    EXPECT_EQ(del(fd, 1), 0);
    EXPECT_EQ(lookup(fd, 1, &v), -ENOENT);

    u32 next = 99, k;
    EXPECT_EQ(next_key(fd, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    k = 1;
    EXPECT_EQ(next_key(fd, &k, &next), 0);
    EXPECT_EQ(next, 2u);
    k = 3;
    EXPECT_EQ(next_key(fd, &k, &next), -ENOENT);
    k = 77;
    EXPECT_EQ(next_key(fd, &k, &next), 0);
    EXPECT_EQ(next, 0u);

    // A 4-byte value names the device only.
    long fd4 = keep(map_create(DEVMAP, 2, 4));
    u32 ifindex = u32(b->ifindex);
    EXPECT_EQ(elem_cmd(BPF_MAP_UPDATE_ELEM, fd4, 1, &ifindex, 4, 0), 0);
    (void)map;
}

TEST_F(DevMaps, EmptyingSlotsGivesTheirMemoryBack)
{
    long fd;
    bpf_map* map = make_map(DEVMAP, 8, &fd);
    u64 base = map->ops->map_mem_usage(map);
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(update(fd, 0, u32(b->ifindex)), 0);
        EXPECT_EQ(update(fd, 0, u32(c->ifindex)), 0) << "a replaced entry counts once";
        EXPECT_EQ(update(fd, 5, u32(c->ifindex)), 0);
        u64 two = map->ops->map_mem_usage(map);
        EXPECT_GT(two, base);
        EXPECT_EQ(update(fd, 0, 0), 0);
        EXPECT_EQ(update(fd, 0, 0), 0) << "an empty slot written again";
        EXPECT_EQ(del(fd, 5), 0);
        EXPECT_EQ(map->ops->map_mem_usage(map), base) << "round " << round;
    }
}

TEST_F(DevMaps, HashLimitsReplacementAndKeyWalk)
{
    long fd;
    bpf_map* map = make_map(DEVMAP_HASH, 2, &fd);
    u64 base = map->ops->map_mem_usage(map);
    EXPECT_EQ(update(fd, 100, u32(b->ifindex)), 0);
    EXPECT_EQ(update(fd, 7, u32(c->ifindex)), 0);
    u64 full = map->ops->map_mem_usage(map);
    EXPECT_GT(full, base);
    struct row {
        u32 key, ifindex;
        u64 flags;
        long ret;
    };
    const row rows[] = {
        {5, u32(b->ifindex), 0, -E2BIG},
        {100, u32(c->ifindex), 0, 0},  // replacing still works when full
        {100, u32(b->ifindex), BPF_EXIST, 0},
        {100, u32(b->ifindex), BPF_NOEXIST, -EEXIST},
        {100, 0, 0, -EINVAL},
        {100, u32(b->ifindex), 3, -EINVAL},
        {100, 0x7ffff, 0, -EINVAL},
    };
    for (const row& r : rows)
        EXPECT_EQ(update(fd, r.key, r.ifindex, 0, r.flags), r.ret) << "key " << r.key << " flags " << r.flags;
    EXPECT_EQ(map->ops->map_mem_usage(map), full);
    dev_map_value v{};
    ASSERT_EQ(lookup(fd, 100, &v), 0);
    EXPECT_EQ(v.ifindex, u32(b->ifindex));
    EXPECT_EQ(lookup(fd, 5, &v), -ENOENT);

    EXPECT_EQ(del(fd, 7), 0);
    EXPECT_EQ(del(fd, 7), -ENOENT);
    EXPECT_EQ(update(fd, 9, u32(c->ifindex), 0, BPF_EXIST), 0) << "an absent key is stored with flag 2";

    // Two buckets: 100 in bucket 0, 9 in bucket 1.
    u32 next = 0, k;
    ASSERT_EQ(next_key(fd, nullptr, &next), 0);
    EXPECT_EQ(next, 100u);
    k = 100;
    ASSERT_EQ(next_key(fd, &k, &next), 0);
    EXPECT_EQ(next, 9u);
    k = 9;
    EXPECT_EQ(next_key(fd, &k, &next), -ENOENT);
    k = 55;
    ASSERT_EQ(next_key(fd, &k, &next), 0);
    EXPECT_EQ(next, 100u) << "a key not stored starts the walk again";
    // Two keys in one bucket: the newer first.
    EXPECT_EQ(del(fd, 9), 0);
    EXPECT_EQ(update(fd, 2, u32(c->ifindex)), 0);
    ASSERT_EQ(next_key(fd, nullptr, &next), 0);
    EXPECT_EQ(next, 2u);
    k = 2;
    ASSERT_EQ(next_key(fd, &k, &next), 0);
    EXPECT_EQ(next, 100u);
    EXPECT_EQ(next_key(fd, &next, &k), -ENOENT);
}

TEST_F(DevMaps, TheRedirectHelperOnlyWritesTheRecord)
{
    for (u32 type : {DEVMAP, DEVMAP_HASH}) {
        long fd;
        bpf_map* map = make_map(type, 4, &fd);
        ASSERT_EQ(update(fd, 1, u32(b->ifindex)), 0);
        struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
        auto helper = [&](u32 key, u64 flags) { return call(XDP, BPF_FUNC_redirect_map, ptr_arg(map), key, flags); };
        EXPECT_EQ(helper(1, 0x20), XDP_ABORTED);
        EXPECT_EQ(helper(1, u64(1) << 32), XDP_ABORTED);
        // A missing key gives the fallback action.
        EXPECT_EQ(helper(2, XDP_PASS), XDP_PASS);
        EXPECT_EQ(ri->map_id, 0x7fffffffu);
        EXPECT_EQ(ri->map_type, 0u);
        EXPECT_EQ(helper(2, 0), XDP_ABORTED);
        // A broadcast needs no entry under the key.
        EXPECT_EQ(helper(2, BCAST | EXCL), XDP_REDIRECT);
        EXPECT_EQ(ri->map, map);
        EXPECT_EQ(ri->flags, u32(BCAST | EXCL));
        EXPECT_EQ(ri->map_type, type);
        EXPECT_EQ(ri->map_id, map->id);
        EXPECT_EQ(helper(1, XDP_DROP), XDP_REDIRECT);
        EXPECT_EQ(ri->map, nullptr);
        EXPECT_EQ(ri->flags, 0u);
        EXPECT_EQ(ri->tgt_index, 1u);
        ASSERT_NE(ri->tgt_value, nullptr);
        EXPECT_EQ(static_cast<dev_map_value*>(map->ops->map_lookup_elem(map, &ri->tgt_index))->ifindex,
                  u32(b->ifindex));
        ri->map_id = 0;
        ri->map_type = 0;
    }
}

TEST_F(DevMaps, SixteenFramesGoInOneCallAndTheRestAtTheFlush)
{
    long fd;
    bpf_map* map = make_map(DEVMAP, 4, &fd);
    ASSERT_EQ(update(fd, 0, u32(b->ifindex)), 0);
    std::vector<std::unique_ptr<frame>> frames;
    for (int i = 0; i < 17; i++)
        frames.push_back(std::make_unique<frame>(a, 60, u8(i)));
    {
        poll_section poll;
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(redirect(*frames[i], map, 0), 0);
        EXPECT_TRUE(peer(b).xdp_xmit_calls.empty()) << "queued until the flush";
        ASSERT_EQ(redirect(*frames[16], map, 0), 0);
        EXPECT_EQ(peer(b).xdp_xmit_calls, (std::vector<std::pair<int, uint32_t>>{{16, 0}}))
            << "the 17th frame sends the 16 before it";
        xdp_do_flush();
    }
    EXPECT_EQ(peer(b).xdp_xmit_calls, (std::vector<std::pair<int, uint32_t>>{{16, 0}, {1, 1}}));
    ASSERT_EQ(peer(b).wire.size(), 17u);
    for (int i = 0; i < 17; i++) {
        EXPECT_EQ(peer(b).wire[i], frames[i]->contents()) << i;
        EXPECT_TRUE(frames[i]->returned());
    }
    EXPECT_TRUE(peer(a).wire.empty());

    // Frames the device does not take go back to their memory.
    peer(b).wire.clear();
    peer(b).xdp_xmit_accept = 3;
    std::vector<std::unique_ptr<frame>> more;
    {
        poll_section poll;
        for (int i = 0; i < 5; i++) {
            more.push_back(std::make_unique<frame>(a));
            ASSERT_EQ(redirect(*more.back(), map, 0), 0);
        }
        xdp_do_flush();
        xdp_do_flush();  // nothing left
    }
    EXPECT_EQ(peer(b).wire.size(), 3u);
    EXPECT_EQ(peer(b).xdp_xmit_calls.size(), 3u);
    for (auto& f : more)
        EXPECT_TRUE(f->returned());
}

TEST_F(DevMaps, DestinationChecks)
{
    long fd;
    bpf_map* map = make_map(DEVMAP, 4, &fd);
    ASSERT_EQ(update(fd, 0, u32(b->ifindex)), 0);
    ASSERT_EQ(update(fd, 1, u32(plain->ifindex)), 0);
    struct row {
        u32 key;
        unsigned len;
        bool down;
        int ret;
    };
    const row rows[] = {
        {1, 60, false, -EOPNOTSUPP}, {0, 1500 + 14 + 5, false, -EMSGSIZE},
        {0, 1500 + 14 + 4, false, 0}, {0, 60, true, -ENETDOWN},
    };
    for (const row& r : rows) {
        if (r.down) {
            rtnl_lock();
            dev_close(b);
            rtnl_unlock();
        }
        frame f(a, r.len);
        poll_section poll;
        EXPECT_EQ(redirect(f, map, r.key), r.ret) << r.key << "/" << r.len;
        xdp_do_flush();
    }
    EXPECT_EQ(peer(b).wire.size(), 1u);
    // A redirect by index goes through the same queue.
    rtnl_lock();
    dev_open(b, nullptr);
    rtnl_unlock();
    frame f(a);
    {
        poll_section poll;
        EXPECT_EQ(call(XDP, BPF_FUNC_redirect, u32(c->ifindex), 0), XDP_REDIRECT);
        ASSERT_EQ(xdp_do_redirect(a, &f.xdp, nullptr), 0);
        f.taken = true;
        EXPECT_TRUE(peer(c).wire.empty());
        xdp_do_flush();
    }
    ASSERT_EQ(peer(c).wire.size(), 1u);
    EXPECT_EQ(peer(c).xdp_xmit_calls[0].second, 1u);
}

TEST_F(DevMaps, BroadcastSkipsTheReceiverAndItsUpperDevice)
{
    rtnl_lock();
    ASSERT_EQ(netdev_upper_dev_link(a, c, nullptr), 0);
    rtnl_unlock();
    struct row {
        u32 type;
        u64 flags;
        std::vector<net_device*> to;
    };
    const row rows[] = {
        {DEVMAP, BCAST, {a, b, c}},
        {DEVMAP, BCAST | EXCL, {b}},
        {DEVMAP_HASH, BCAST, {a, b, c}},
        {DEVMAP_HASH, BCAST | EXCL, {b}},
    };
    for (const row& r : rows) {
        long fd;
        bpf_map* map = make_map(r.type, 4, &fd);
        ASSERT_EQ(update(fd, 0, u32(a->ifindex)), 0);
        ASSERT_EQ(update(fd, 1, u32(b->ifindex)), 0);
        ASSERT_EQ(update(fd, 3, u32(c->ifindex)), 0);
        ASSERT_EQ(update(fd, 2, u32(plain->ifindex)), 0);  // cannot take frames: skipped
        for (net_device* d : {a, b, c}) {
            peer(d).wire.clear();
            peer(d).xdp_frames.clear();
        }
        frame f(a);
        {
            poll_section poll;
            ASSERT_EQ(redirect(f, map, 9, r.flags), 0);
            xdp_do_flush();
        }
        // The last device the walk finds gets the frame itself, the others
        // copies.
        for (net_device* d : {a, b, c}) {
            bool sent = std::find(r.to.begin(), r.to.end(), d) != r.to.end();
            ASSERT_EQ(peer(d).wire.size(), sent ? 1u : 0u) << d->name << " flags " << r.flags;
            if (sent) {
                EXPECT_EQ(peer(d).wire[0], f.contents());
                EXPECT_EQ(peer(d).xdp_frames[0] == f.record(), d == r.to.back()) << d->name;
            }
        }
        EXPECT_TRUE(peer(plain).wire.empty());
        EXPECT_TRUE(f.returned());
    }
    rtnl_lock();
    netdev_upper_dev_unlink(a, c);
    rtnl_unlock();
}

TEST_F(DevMaps, BroadcastRefusalsAndNoTarget)
{
    long fd;
    bpf_map* map = make_map(DEVMAP, 4, &fd);
    ASSERT_EQ(update(fd, 0, u32(b->ifindex)), 0);
    ASSERT_EQ(update(fd, 1, u32(c->ifindex)), 0);
    {
        // A frame with fragments cannot be copied: it stays with the caller.
        frame f(a);
        page* frag = alloc_page(GFP_KERNEL);
        auto* sh = reinterpret_cast<skb_shared_info*>(static_cast<unsigned char*>(f.xdp.data_hard_start) + 4096 -
                                                      SKB_SHINFO_SIZE);
        sh->nr_frags = 1;
        skb_frag_fill_page_desc(&sh->frags[0], frag, 0, 100);
        sh->xdp_frags_size = 100;
        f.xdp.flags = XDP_FLAGS_HAS_FRAGS;
        {
            poll_section poll;
            EXPECT_EQ(redirect(f, map, 0, BCAST), -EOPNOTSUPP);
            xdp_do_flush();
        }
        EXPECT_FALSE(f.taken);
        put_page(frag);
    }
    EXPECT_TRUE(peer(b).wire.empty());
    EXPECT_TRUE(peer(c).wire.empty());
    {
        // Only the receiving device in the map: nothing is sent and the
        // frame goes back.
        long fd2;
        bpf_map* only_a = make_map(DEVMAP_HASH, 4, &fd2);
        ASSERT_EQ(update(fd2, 4, u32(a->ifindex)), 0);
        frame f(a);
        {
            poll_section poll;
            EXPECT_EQ(redirect(f, only_a, 0, BCAST | EXCL), 0);
            xdp_do_flush();
        }
        EXPECT_TRUE(f.returned());
        EXPECT_TRUE(peer(a).wire.empty());
    }
}

TEST_F(DevMaps, ExclusionCountsAtMostEightUpperDevices)
{
    long fd;
    bpf_map* map = make_map(DEVMAP, 4, &fd);
    ASSERT_EQ(update(fd, 0, u32(b->ifindex)), 0);
    std::vector<net_device*> uppers;
    for (int i = 0; i < 9; i++) {
        char mac[7] = {2, 0, 0, 0, 0x20, char(i), 0};
        uppers.push_back(nic(mac, false));
        rtnl_lock();
        ASSERT_EQ(netdev_upper_dev_link(a, uppers.back(), nullptr), 0);
        rtnl_unlock();
        frame f(a);
        poll_section poll;
        EXPECT_EQ(redirect(f, map, 0, BCAST | EXCL), i < 8 ? 0 : -EOVERFLOW) << i + 1 << " upper devices";
        xdp_do_flush();
    }
    EXPECT_EQ(peer(b).wire.size(), 8u);
    for (net_device* u : uppers) {
        rtnl_lock();
        netdev_upper_dev_unlink(a, u);
        rtnl_unlock();
        unregister_netdev(u);
        free_netdev(u);
    }
}

TEST_F(DevMaps, EgressProgramVerdicts)
{
    long fd;
    bpf_map* map = make_map(DEVMAP, 4, &fd);
    struct row {
        u32 verdict;
        bool sent;
        const char* warning;
    };
    const row rows[] = {
        {XDP_PASS, true, nullptr},
        {XDP_DROP, false, nullptr},
        {XDP_ABORTED, false, nullptr},
        {XDP_TX, false, "Driver unsupported XDP return value 3"},
        {XDP_REDIRECT, false, nullptr},  // warned once per boot
        {9, false, nullptr},
    };
    for (const row& r : rows) {
        ASSERT_EQ(update(fd, 0, u32(b->ifindex), int(egress_fd(r.verdict))), 0);
        peer(b).wire.clear();
        test_support::console_capture con;
        frame f(a);
        {
            poll_section poll;
            ASSERT_EQ(redirect(f, map, 0), 0) << "the redirect itself succeeds";
            xdp_do_flush();
        }
        EXPECT_TRUE(f.returned());
        ASSERT_EQ(peer(b).wire.size(), r.sent ? 1u : 0u) << r.verdict;
        if (r.sent) {
            // The program saw the transmitting and the receiving device.
            bytes want = f.contents();
            want[0] = u8(b->ifindex);
            want[1] = u8(a->ifindex);
            EXPECT_EQ(peer(b).wire[0], want);
        }
        if (r.warning) {
            EXPECT_TRUE(con.has(r.warning)) << r.verdict;
        }
    }
    // A batch of frames: each runs the program, those passed stay in order.
    ASSERT_EQ(update(fd, 0, u32(b->ifindex), int(egress_fd(XDP_PASS))), 0);
    peer(b).wire.clear();
    peer(b).xdp_xmit_calls.clear();
    std::vector<std::unique_ptr<frame>> frames;
    {
        poll_section poll;
        for (int i = 0; i < 3; i++) {
            frames.push_back(std::make_unique<frame>(a, 60, u8(i * 7)));
            ASSERT_EQ(redirect(*frames.back(), map, 0), 0);
        }
        xdp_do_flush();
    }
    ASSERT_EQ(peer(b).wire.size(), 3u);
    EXPECT_EQ(peer(b).xdp_xmit_calls.size(), 1u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(peer(b).wire[i][20], frames[i]->contents()[20]) << i;
}

TEST_F(DevMaps, UnregisteringADeviceClearsItsEntries)
{
    long afd, hfd;
    bpf_map* array = make_map(DEVMAP, 4, &afd);
    bpf_map* hash = make_map(DEVMAP_HASH, 4, &hfd);
    u64 array_empty = array->ops->map_mem_usage(array);
    u64 hash_empty = hash->ops->map_mem_usage(hash);
    ASSERT_EQ(update(afd, 0, u32(c->ifindex)), 0);
    ASSERT_EQ(update(afd, 2, u32(c->ifindex)), 0);
    ASSERT_EQ(update(afd, 1, u32(b->ifindex)), 0);
    ASSERT_EQ(update(hfd, 3, u32(c->ifindex)), 0);
    ASSERT_EQ(update(hfd, 7, u32(c->ifindex)), 0);
    ASSERT_EQ(update(hfd, 4, u32(b->ifindex)), 0);
    frame f(a);
    {
        poll_section poll;
        ASSERT_EQ(redirect(f, array, 0), 0);  // queued for c
    }
    unregister_netdev(c);
    dev_map_value v{};
    for (u32 k : {0u, 2u})
        EXPECT_EQ(lookup(afd, k, &v), -ENOENT) << k;
    for (u32 k : {3u, 7u})
        EXPECT_EQ(lookup(hfd, k, &v), -ENOENT) << k;
    EXPECT_EQ(lookup(afd, 1, &v), 0);
    EXPECT_EQ(lookup(hfd, 4, &v), 0);
    // One entry left in each.
    EXPECT_EQ(array->ops->map_mem_usage(array) - array_empty, hash->ops->map_mem_usage(hash) - hash_empty);
    EXPECT_GT(array->ops->map_mem_usage(array), array_empty);
    // The frame queued before the device went is still sent.
    {
        poll_section poll;
        xdp_do_flush();
    }
    EXPECT_EQ(peer(c).wire.size(), 1u);
    EXPECT_TRUE(f.returned());
    free_netdev(c);
    c = nullptr;
}

// ---- Generic XDP ----

struct GenericDevMaps : DevMaps {
    // An Ethernet frame to a's address.
    static bytes eth_frame(u8 tag)
    {
        bytes f(60);
        const unsigned char eth[14] = {2, 0, 0, 0, 0xa, 2, 2, 0, 0, 0, 0x99, 2, 0x88, 0xb5};
        std::memcpy(f.data(), eth, 14);
        for (unsigned i = 14; i < f.size(); i++)
            f[i] = u8(i + tag);
        return f;
    }
    void attach(long prog_fd)
    {
        rtnl_lock();
        EXPECT_EQ(dev_change_xdp_fd(a, nullptr, int(prog_fd), -1, XDP_FLAGS_SKB_MODE), 0);
        rtnl_unlock();
    }
    void detach()
    {
        rtnl_lock();
        EXPECT_EQ(dev_change_xdp_fd(a, nullptr, -1, -1, XDP_FLAGS_SKB_MODE), 0);
        rtnl_unlock();
    }
    void receive(const bytes& f)
    {
        ASSERT_TRUE(test_nic::receive(a, 0, f));
        test_nic::run_pending();
    }
};

TEST_F(GenericDevMaps, RedirectThroughTheMapFromAnAttachedProgram)
{
    long fd;
    make_map(DEVMAP, 4, &fd);
    ASSERT_EQ(update(fd, 0, u32(b->ifindex)), 0);
    ASSERT_EQ(update(fd, 1, u32(b->ifindex), int(egress_fd(XDP_PASS))), 0);
    ASSERT_EQ(update(fd, 2, u32(b->ifindex), int(egress_fd(XDP_DROP))), 0);
    struct row {
        u32 key;
        bool sent;
        bool rewritten;
    };
    const row rows[] = {{0, true, false}, {1, true, true}, {2, false, false}, {3, false, false}};
    for (const row& r : rows) {
        long prog = keep(load_fd(XDP, 0, redirect_prog(fd, r.key, XDP_DROP)));
        attach(prog);
        peer(b).wire.clear();
        bytes f = eth_frame(u8(r.key));
        receive(f);
        ASSERT_EQ(peer(b).wire.size(), r.sent ? 1u : 0u) << r.key;
        if (r.sent) {
            if (r.rewritten) {
                f[0] = u8(b->ifindex);
                f[1] = u8(a->ifindex);
            }
            EXPECT_EQ(peer(b).wire[0], f) << r.key;
        }
        test_nic::complete_tx(b, 0);
        detach();
    }
    EXPECT_TRUE(peer(a).wire.empty());
}

TEST_F(GenericDevMaps, BroadcastExcludingTheReceiver)
{
    for (u32 type : {DEVMAP, DEVMAP_HASH}) {
        long fd;
        make_map(type, 4, &fd);
        ASSERT_EQ(update(fd, 0, u32(a->ifindex)), 0);
        ASSERT_EQ(update(fd, 1, u32(b->ifindex)), 0);
        ASSERT_EQ(update(fd, 2, u32(c->ifindex)), 0);
        for (u64 flags : {BCAST | EXCL, BCAST}) {
            long prog = keep(load_fd(XDP, 0, redirect_prog(fd, 0, flags)));
            attach(prog);
            for (net_device* d : {a, b, c})
                peer(d).wire.clear();
            bytes f = eth_frame(3);
            receive(f);
            for (net_device* d : {b, c}) {
                ASSERT_EQ(peer(d).wire.size(), 1u) << d->name;
                EXPECT_EQ(peer(d).wire[0], f);
                test_nic::complete_tx(d, 0);
            }
            EXPECT_EQ(peer(a).wire.size(), flags & EXCL ? 0u : 1u);
            test_nic::complete_tx(a, 0);
            detach();
        }
    }
}

}  // namespace
}  // namespace devmap_test
