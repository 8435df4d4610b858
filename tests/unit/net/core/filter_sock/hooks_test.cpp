// The program hooks of devices and namespaces against the real stack: tcx
// programs and links on a test NIC (pass with a class id, drop, chains of
// "next", positions, revisions, the query, and the teardown of a device
// that still has programs), the socket-lookup links of a namespace
// (steering UDP to a socket on another port, the 64-link limit, teardown),
// flow-dissector programs (the keys a program reports against the
// built-in parser's, the root/child conflict) and netfilter links (their
// checks, defragmentation on for a link's lifetime, a dropping program at
// local input, detach).
#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/etherdevice.h>
#include <orvek/fs.h>
#include <orvek/seq_file.h>
#include <orvek/filter.h>
#include <orvek/flow_dissector.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netns_bpf.h>
#include <orvek/nsproxy.h>
#include <orvek/ns_common.h>
#include <orvek/path.h>
#include <orvek/cred.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/task_work.h>
#include <orvek/tcx.h>
#include <orvek/udp.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "lib/workqueue_boot.h"
#include "net_namespace_internal.h"
#include "net/testnic/test_nic.h"
#include "prog_support.h"
#include "sock_support.h"

namespace {

using namespace socktests;
using orvek::bpf_insn;

constexpr unsigned long ATTR_AT = UBASE + 7 * 4096;  // clear of the loader's pages
constexpr unsigned long IDS_AT = ATTR_AT + 512;
constexpr u16 TEST_PROTO = 0x88b5;

long bpf_call(int cmd, const bpf_attr& a)
{
    EXPECT_TRUE(user_pages());
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(ATTR_AT), &a, sizeof(a)), 0u);
    return host_syscall(NR_BPF, unsigned(cmd), ATTR_AT, sizeof(a), 0, 0);
}

bpf_attr attr_out()
{
    bpf_attr a;
    EXPECT_EQ(copy_from_user(&a, reinterpret_cast<const void __user*>(ATTR_AT), sizeof(a)), 0u);
    return a;
}

bpf_insn ins(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst;
    i.src_reg = src;
    i.off = off;
    i.imm = imm;
    return i;
}

// r0 = verdict; exit.
std::vector<bpf_insn> ret_prog(s32 verdict) { return {ins(0xb7, 0, 0, 0, verdict), ins(0x95, 0, 0, 0, 0)}; }

// Leaves a class id in the packet, then passes it.
std::vector<bpf_insn> classid_prog(u32 classid)
{
    return {ins(0x62, 1, 0, s16(offsetof(__sk_buff, tc_classid)), s32(classid)), ins(0xb7, 0, 0, 0, TCX_PASS),
            ins(0x95, 0, 0, 0, 0)};
}

s64 refs(const bpf_prog* p) { return atomic64_read(&p->aux->refcnt); }

// Closes a descriptor and lets the file's release run.
void close_now(long fd)
{
    EXPECT_EQ(close_fd(unsigned(fd)), 0);
    task_work_run();
    wq_boot::run_queued_work();
}

// The fdinfo text of a descriptor's file.
std::string fdinfo(long fd)
{
    file* f = fget(unsigned(fd));
    EXPECT_NE(f, nullptr);
    if (!f)
        return "";
    std::vector<char> buf(4096);
    seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    f->f_op->show_fdinfo(&m, f);
    fput(f);
    return std::string(buf.data(), m.count);
}

// An IPv4 UDP datagram without options (checksums left 0).
bytes udp4_datagram(u32 saddr, u32 daddr, u16 sport, u16 dport, size_t payload)
{
    bytes p(28 + payload, 0);
    p[0] = 0x45;
    p[2] = u8(p.size() >> 8);
    p[3] = u8(p.size());
    p[8] = 64;
    p[9] = 17;
    for (int i = 0; i < 4; i++) {
        p[12 + i] = u8(saddr >> (24 - 8 * i));
        p[16 + i] = u8(daddr >> (24 - 8 * i));
    }
    p[20] = u8(sport >> 8);
    p[21] = u8(sport);
    p[22] = u8(dport >> 8);
    p[23] = u8(dport);
    p[24] = u8((8 + payload) >> 8);
    p[25] = u8(8 + payload);
    return p;
}

// What reached the stack behind the ingress hook.
struct seen_t {
    int frames = 0;
    u16 tc_index = 0;
} seen;

int count_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    seen.frames++;
    seen.tc_index = skb->tc_index;
    kfree_skb(skb);
    return 0;
}

// Keeps descriptor 0 taken while it lives: descriptor 0 names no program
// in the attach and detach records.
struct fd0_holder {
    loaded placeholder{BPF_PROG_TYPE_SCHED_CLS, ret_prog(0)};
};

struct Tcx : ::testing::Test {
    fd0_holder fd0;
    net_device* dev = nullptr;
    packet_type pt{};
    bool pack_added = true;
    int saved_jit = 0;
    void SetUp() override
    {
        ASSERT_TRUE(user_pages());
        test_nic::options o;
        o.data = true;
        dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        pt.type = cpu_to_be16(TEST_PROTO);
        pt.dev = dev;
        pt.func = count_rcv;
        dev_add_pack(&pt);
        seen = {};
    }
    void TearDown() override
    {
        if (pack_added)
            dev_remove_pack(&pt);
        if (dev) {
            unregister_netdev(dev);
            free_netdev(dev);
        }
        wq_boot::run_queued_work();
    }
    // One frame of the test protocol received on the NIC.
    void receive()
    {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        u8* p = static_cast<u8*>(skb_put(skb, 60));
        std::memset(p, 0, 60);
        std::memcpy(p, dev->dev_addr, 6);
        p[12] = u8(TEST_PROTO >> 8);
        p[13] = u8(TEST_PROTO);
        skb->protocol = eth_type_trans(skb, dev);
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    }
    int transmit()
    {
        test_nic::complete_tx(dev, 0);
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        u8* p = static_cast<u8*>(skb_put(skb, 60));
        std::memset(p, 0xff, 60);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(TEST_PROTO);
        return dev_queue_xmit(skb);
    }
    bpf_attr attach_attr(const loaded& p, u32 type, u32 flags = 0, u32 rel = 0, u64 rev = 0)
    {
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.prog_attach.target_ifindex = u32(dev->ifindex);
        a.prog_attach.attach_bpf_fd = u32(p.fd);
        a.prog_attach.attach_type = type;
        a.prog_attach.attach_flags = flags;
        a.prog_attach.relative_fd = rel;
        a.prog_attach.expected_revision = rev;
        return a;
    }
    long attach(const loaded& p, u32 type = BPF_TCX_INGRESS, u32 flags = 0, u32 rel = 0, u64 rev = 0)
    {
        return bpf_call(BPF_PROG_ATTACH, attach_attr(p, type, flags, rel, rev));
    }
    long detach(const loaded& p, u32 type = BPF_TCX_INGRESS)
    {
        return bpf_call(BPF_PROG_DETACH, attach_attr(p, type));
    }
    long link(const loaded& p, u32 type = BPF_TCX_INGRESS, u32 flags = 0, u32 rel = 0)
    {
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.link_create.prog_fd = u32(p.fd);
        a.link_create.target_ifindex = u32(dev->ifindex);
        a.link_create.attach_type = type;
        a.link_create.flags = flags;
        a.link_create.tcx.relative_fd = rel;
        return bpf_call(BPF_LINK_CREATE, a);
    }
    // The query: its result, the ids in run order and the revision.
    long query(std::vector<u32>* ids, std::vector<u32>* links, u64* revision, u32 type = BPF_TCX_INGRESS)
    {
        u32 zeros[128] = {};
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(IDS_AT), zeros, sizeof(zeros)), 0u);
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.query.target_ifindex = u32(dev->ifindex);
        a.query.attach_type = type;
        a.query.prog_ids = IDS_AT;
        a.query.prog_cnt = 16;
        a.query.link_ids = IDS_AT + 256;
        long r = bpf_call(BPF_PROG_QUERY, a);
        bpf_attr o = attr_out();
        u32 got[128];
        EXPECT_EQ(copy_from_user(got, reinterpret_cast<const void __user*>(IDS_AT), sizeof(got)), 0u);
        ids->assign(got, got + o.query.prog_cnt);
        links->assign(got + 64, got + 64 + o.query.prog_cnt);
        *revision = o.query.revision;
        return r;
    }
};

TEST_F(Tcx, PassWithClassIdDropAndNextChains)
{
    loaded next(BPF_PROG_TYPE_SCHED_CLS, ret_prog(TCX_NEXT));
    loaded pass(BPF_PROG_TYPE_SCHED_CLS, classid_prog(0x10005));
    loaded drop(BPF_PROG_TYPE_SCHED_CLS, ret_prog(TCX_DROP));
    ASSERT_EQ(next.err, 0) << next.log;
    ASSERT_EQ(pass.err, 0) << pass.log;
    ASSERT_EQ(drop.err, 0) << drop.log;
    int tcx_users = atomic_read(&netdev_keys.tcx);

    std::vector<u32> ids, links;
    u64 rev = 0;
    EXPECT_EQ(query(&ids, &links, &rev), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(rev, 1u) << "a hook without a record reports revision 1";

    receive();
    EXPECT_EQ(seen.frames, 1);

    // "next" alone falls through to the (absent) classifier: delivered.
    ASSERT_EQ(attach(next), 0);
    receive();
    EXPECT_EQ(seen.frames, 2);
    EXPECT_EQ(seen.tc_index, 0);

    // next, then pass with a class id: the class id's minor number becomes
    // the tc index.
    ASSERT_EQ(attach(pass), 0);
    receive();
    EXPECT_EQ(seen.frames, 3);
    EXPECT_EQ(seen.tc_index, 5);

    // A stale expected revision is refused; the current one is taken.
    EXPECT_EQ(query(&ids, &links, &rev), 0);
    EXPECT_EQ(rev, 3u);
    EXPECT_EQ(attach(drop, BPF_TCX_INGRESS, BPF_ATTACH_BEFORE, u32(pass.fd), 2), -ESTALE);
    EXPECT_EQ(attach(next), -EEXIST);
    // Drop placed before pass: next, drop, pass: dropped.
    ASSERT_EQ(attach(drop, BPF_TCX_INGRESS, BPF_ATTACH_BEFORE, u32(pass.fd), rev), 0);
    EXPECT_EQ(query(&ids, &links, &rev), 0);
    EXPECT_EQ(ids, (std::vector<u32>{next.prog->aux->id, drop.prog->aux->id, pass.prog->aux->id}));
    EXPECT_EQ(links, (std::vector<u32>{0, 0, 0}));
    EXPECT_EQ(rev, 4u);
    receive();
    EXPECT_EQ(seen.frames, 3) << "dropped by the second program";
    EXPECT_EQ(atomic_read(&netdev_keys.tcx), tcx_users + 3);

    // The egress hook is separate: drop there keeps the frame off the wire.
    size_t wired = test_nic::data(dev).wire.size();
    EXPECT_EQ(transmit(), NET_XMIT_SUCCESS);
    EXPECT_EQ(test_nic::data(dev).wire.size(), wired + 1);
    ASSERT_EQ(attach(drop, BPF_TCX_EGRESS), 0);
    EXPECT_EQ(transmit(), NET_XMIT_DROP);
    EXPECT_EQ(test_nic::data(dev).wire.size(), wired + 1);
    ASSERT_EQ(detach(drop, BPF_TCX_EGRESS), 0);
    EXPECT_EQ(transmit(), NET_XMIT_SUCCESS);
    EXPECT_EQ(test_nic::data(dev).wire.size(), wired + 2);
    EXPECT_EQ(rcu_dereference(dev->tcx_egress), nullptr) << "the emptied hook's record goes";
    test_nic::complete_tx(dev, 0);

    // Detaching drop delivers again; the array keeps its reference until
    // the update is complete, then lets it go.
    s64 before = refs(drop.prog);
    ASSERT_EQ(detach(drop), 0);
    EXPECT_EQ(refs(drop.prog), before - 1);
    EXPECT_EQ(detach(drop), -ENOENT);
    EXPECT_EQ(query(&ids, &links, &rev), 0);
    EXPECT_EQ(ids, (std::vector<u32>{next.prog->aux->id, pass.prog->aux->id}));
    receive();
    EXPECT_EQ(seen.frames, 4);
    EXPECT_EQ(seen.tc_index, 5);
    ASSERT_EQ(detach(next), 0);
    EXPECT_EQ(query(&ids, &links, &rev), 0);
    EXPECT_EQ(ids, (std::vector<u32>{pass.prog->aux->id}));
    ASSERT_EQ(detach(pass), 0);
    EXPECT_EQ(rcu_dereference(dev->tcx_ingress), nullptr);
    EXPECT_EQ(atomic_read(&netdev_keys.tcx), tcx_users);
    EXPECT_EQ(query(&ids, &links, &rev), 0);
    EXPECT_EQ(rev, 1u);
}

TEST_F(Tcx, LinksAndUnregistrationWithProgramsAttached)
{
    loaded a(BPF_PROG_TYPE_SCHED_CLS, ret_prog(TCX_NEXT));
    loaded b(BPF_PROG_TYPE_SCHED_CLS, ret_prog(TCX_NEXT));
    loaded c(BPF_PROG_TYPE_SCHED_CLS, classid_prog(7));
    loaded l(BPF_PROG_TYPE_SCHED_CLS, ret_prog(TCX_DROP));
    loaded l2(BPF_PROG_TYPE_SCHED_CLS, ret_prog(TCX_PASS));
    ASSERT_EQ(a.err | b.err | c.err | l.err | l2.err, 0);
    int tcx_users = atomic_read(&netdev_keys.tcx);
    int ingress_users = atomic_read(&netdev_keys.ingress);
    ASSERT_EQ(attach(a), 0);
    ASSERT_EQ(attach(b), 0);
    ASSERT_EQ(attach(c), 0);
    // A link first in line drops everything.
    long lfd = link(l, BPF_TCX_INGRESS, BPF_ATTACH_BEFORE);
    ASSERT_GE(lfd, 0);
    receive();
    EXPECT_EQ(seen.frames, 0);
    std::vector<u32> ids, links;
    u64 rev;
    EXPECT_EQ(query(&ids, &links, &rev), 0);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], l.prog->aux->id);
    EXPECT_NE(links[0], 0u);
    // A program attached through a link is not detached directly.
    EXPECT_EQ(detach(l), -EBUSY);
    EXPECT_EQ(attach(l), -EEXIST);
    std::string info = fdinfo(lfd);
    EXPECT_NE(info.find("ifindex:\t" + std::to_string(dev->ifindex) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("attach_type:\t46 (ingress)\n"), std::string::npos) << info;

    // Updating the link to its own program changes nothing; to another
    // program it replaces it in place.
    bpf_attr u;
    std::memset(&u, 0, sizeof(u));
    u.link_update.link_fd = u32(lfd);
    u.link_update.new_prog_fd = u32(l.fd);
    EXPECT_EQ(bpf_call(BPF_LINK_UPDATE, u), 0);
    u64 rev2;
    EXPECT_EQ(query(&ids, &links, &rev2), 0);
    EXPECT_EQ(rev2, rev);
    u.link_update.new_prog_fd = u32(l2.fd);
    EXPECT_EQ(bpf_call(BPF_LINK_UPDATE, u), 0);
    EXPECT_EQ(query(&ids, &links, &rev2), 0);
    EXPECT_EQ(ids[0], l2.prog->aux->id);
    EXPECT_EQ(rev2, rev + 1);
    receive();
    EXPECT_EQ(seen.frames, 1) << "the link now passes";

    // Unregistration: three direct programs lose the array's reference, the
    // link is detached but stays, and the keys lose four users.
    s64 ra = refs(a.prog), rb = refs(b.prog), rc = refs(c.prog);
    EXPECT_EQ(atomic_read(&netdev_keys.tcx), tcx_users + 4);
    dev_remove_pack(&pt);
    unregister_netdev(dev);
    EXPECT_EQ(refs(a.prog), ra - 1);
    EXPECT_EQ(refs(b.prog), rb - 1);
    EXPECT_EQ(refs(c.prog), rc - 1);
    EXPECT_EQ(atomic_read(&netdev_keys.tcx), tcx_users);
    EXPECT_EQ(atomic_read(&netdev_keys.ingress), ingress_users);
    info = fdinfo(lfd);
    EXPECT_NE(info.find("ifindex:\t0\n"), std::string::npos) << info;
    u.link_update.new_prog_fd = u32(l.fd);
    EXPECT_EQ(bpf_call(BPF_LINK_UPDATE, u), -ENOLINK);
    free_netdev(dev);
    dev = nullptr;
    pack_added = false;
    close_now(lfd);
}

// ---- Namespace hooks ----------------------------------------------------------------------------

// A descriptor of a namespace's file.
long ns_fd(struct net* net)
{
    refcount_inc(&net->ns.count);
    path p{};
    EXPECT_EQ(__ns_get_path(&p, &net->ns), 0);
    file* f = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    EXPECT_FALSE(IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}

long netns_link(const loaded& p, long nsfd, u32 type)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.link_create.prog_fd = u32(p.fd);
    a.link_create.target_fd = u32(nsfd);
    a.link_create.attach_type = type;
    return bpf_call(BPF_LINK_CREATE, a);
}

// The socket the steering program hands out, and a native body that
// selects it (socket maps, from which a loaded program would take it, are
// not part of this build).
struct sock* steer_to;
u32 steer_body(const void* ctx, const bpf_insn*)
{
    auto* k = static_cast<bpf_sk_lookup_kern*>(const_cast<void*>(ctx));
    if (k->dport != 7001)
        return 1;
    k->selected_sk = steer_to;
    return 1;
}

// A loaded program's record is read-only while the interpreter runs it:
// the body goes in through the page's linear-map alias.
void set_entry(bpf_prog* prog, orvek::bpf_func_t fn)
{
    auto at = reinterpret_cast<orvek::uintptr_t>(&prog->bpf_func);
    auto* alias = static_cast<char*>(orvek::page_address(orvek::vmalloc_to_page(&prog->bpf_func)));
    *reinterpret_cast<orvek::bpf_func_t*>(alias + (at & ~orvek::PAGE_MASK)) = fn;
}

int queued(socket* so) { return int(skb_queue_len(&so->sk->sk_receive_queue)); }

void send_udp(struct net* net, u16 to_port)
{
    socket* tx = new_socket(net, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(tx, nullptr);
    sockaddr_storage ss;
    int len = endpoint::v4(0x7f000001, to_port).to_sockaddr(&ss);
    char payload[8] = "steer";
    kvec v{payload, sizeof(payload)};
    msghdr m{};
    m.msg_name = &ss;
    m.msg_namelen = len;
    EXPECT_EQ(kernel_sendmsg(tx, &m, &v, 1, sizeof(payload)), int(sizeof(payload)));
    sock_release(tx);
    test_nic::run_pending();
}

TEST(NetnsHooks, SocketLookupLinksSteerLimitAndTeardown)
{
    ASSERT_TRUE(user_pages());
    fd0_holder fd0;
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(net));
    loopback_up(net);
    struct net* home = current->nsproxy->net_ns;
    current->nsproxy->net_ns = net;
    long nsfd = ns_fd(net);

    socket* target = bound(net, endpoint::v4(0x7f000001, 7002), SOCK_DGRAM, IPPROTO_UDP);
    socket* other = bound(net, endpoint::v4(0x7f000001, 7001), SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(other, nullptr);
    send_udp(net, 7001);
    EXPECT_EQ(queued(other), 1);
    EXPECT_EQ(queued(target), 0);

    loaded steer(BPF_PROG_TYPE_SK_LOOKUP, ret_prog(1), BPF_SK_LOOKUP);
    ASSERT_EQ(steer.err, 0) << steer.log;
    auto saved = steer.prog->bpf_func;
    set_entry(steer.prog, steer_body);
    steer_to = target->sk;
    // A direct attach is refused on this hook.
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_attach.attach_bpf_fd = u32(steer.fd);
    a.prog_attach.attach_type = BPF_SK_LOOKUP;
    EXPECT_EQ(bpf_call(BPF_PROG_ATTACH, a), -EINVAL);

    int enabled = atomic_read(&bpf_sk_lookup_enabled.enabled);
    long lfd = netns_link(steer, nsfd, BPF_SK_LOOKUP);
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(atomic_read(&bpf_sk_lookup_enabled.enabled), enabled + 1);
    send_udp(net, 7001);
    EXPECT_EQ(queued(other), 1) << "steered away";
    EXPECT_EQ(queued(target), 1) << "to the socket on port 7002";

    // 63 more links fill the hook; the 65th is refused.
    std::vector<long> more;
    for (int i = 0; i < 63; i++) {
        long fd = netns_link(steer, nsfd, BPF_SK_LOOKUP);
        ASSERT_GE(fd, 0) << i;
        more.push_back(fd);
    }
    EXPECT_EQ(netns_link(steer, nsfd, BPF_SK_LOOKUP), -E2BIG);
    EXPECT_EQ(atomic_read(&bpf_sk_lookup_enabled.enabled), enabled + 64);
    // The query lists all 64 programs; capacity 0 only counts them.
    bpf_attr q;
    std::memset(&q, 0, sizeof(q));
    q.query.target_fd = u32(nsfd);
    q.query.attach_type = BPF_SK_LOOKUP;
    EXPECT_EQ(bpf_call(BPF_PROG_QUERY, q), 0);
    EXPECT_EQ(attr_out().query.prog_cnt, 64u);
    for (long fd : more)
        close_now(fd);
    wq_boot::run_queued_work();
    EXPECT_EQ(atomic_read(&bpf_sk_lookup_enabled.enabled), enabled + 1);

    // A second program that passes without choosing keeps the first one's
    // selection; once the steering link is gone, the port's own socket
    // gets the datagrams again.
    loaded dropper(BPF_PROG_TYPE_SK_LOOKUP, ret_prog(1), BPF_SK_LOOKUP);
    ASSERT_EQ(dropper.err, 0);
    long dfd = netns_link(dropper, nsfd, BPF_SK_LOOKUP);
    ASSERT_GE(dfd, 0);
    send_udp(net, 7001);
    EXPECT_EQ(queued(other), 1);
    EXPECT_EQ(queued(target), 2);
    close_now(lfd);
    send_udp(net, 7001);
    EXPECT_EQ(queued(other), 2);
    EXPECT_EQ(queued(target), 2);

    // The namespace goes: its links are detached but stay open.
    sock_release(target);
    sock_release(other);
    current->nsproxy->net_ns = home;
    close_now(nsfd);
    put_net(net);
    wq_boot::run_queued_work();
    flush_workqueue(netns_workqueue);
    wq_boot::run_queued_work();
    EXPECT_EQ(atomic_read(&bpf_sk_lookup_enabled.enabled), enabled);
    std::string info = fdinfo(dfd);
    EXPECT_NE(info.find("netns_ino:\t0\n"), std::string::npos) << info;
    bpf_attr u;
    std::memset(&u, 0, sizeof(u));
    u.link_update.link_fd = u32(dfd);
    u.link_update.new_prog_fd = u32(steer.fd);
    EXPECT_EQ(bpf_call(BPF_LINK_UPDATE, u), -ENOLINK);
    close_now(dfd);
    wq_boot::run_queued_work();
    set_entry(steer.prog, saved);
}

TEST(NetnsHooks, ReleasingTheMiddleLinkKeepsTheOrder)
{
    ASSERT_TRUE(user_pages());
    fd0_holder fd0;
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(net));
    long nsfd = ns_fd(net);
    loaded a(BPF_PROG_TYPE_SK_LOOKUP, ret_prog(1), BPF_SK_LOOKUP);
    loaded b(BPF_PROG_TYPE_SK_LOOKUP, ret_prog(1), BPF_SK_LOOKUP);
    loaded c(BPF_PROG_TYPE_SK_LOOKUP, ret_prog(1), BPF_SK_LOOKUP);
    ASSERT_EQ(a.err | b.err | c.err, 0);
    long la = netns_link(a, nsfd, BPF_SK_LOOKUP), lb = netns_link(b, nsfd, BPF_SK_LOOKUP),
         lc = netns_link(c, nsfd, BPF_SK_LOOKUP);
    ASSERT_GE(la, 0);
    ASSERT_GE(lb, 0);
    ASSERT_GE(lc, 0);
    auto run_array = [&] {
        std::vector<const bpf_prog*> v;
        for (const bpf_prog_array_item* i = net->bpf.run_array[NETNS_BPF_SK_LOOKUP]->items; i->prog; i++)
            v.push_back(i->prog);
        return v;
    };
    EXPECT_EQ(run_array(), (std::vector<const bpf_prog*>{a.prog, b.prog, c.prog}));
    close_now(lb);
    EXPECT_EQ(run_array(), (std::vector<const bpf_prog*>{a.prog, c.prog}));
    // Updating a link replaces its program in place; another type is refused.
    loaded d(BPF_PROG_TYPE_SK_LOOKUP, ret_prog(1), BPF_SK_LOOKUP);
    loaded cls(BPF_PROG_TYPE_SCHED_CLS, ret_prog(0));
    bpf_attr u;
    std::memset(&u, 0, sizeof(u));
    u.link_update.link_fd = u32(lc);
    u.link_update.new_prog_fd = u32(d.fd);
    EXPECT_EQ(bpf_call(BPF_LINK_UPDATE, u), 0);
    EXPECT_EQ(run_array(), (std::vector<const bpf_prog*>{a.prog, d.prog}));
    u.link_update.new_prog_fd = u32(cls.fd);
    EXPECT_EQ(bpf_call(BPF_LINK_UPDATE, u), -EINVAL);
    std::string info = fdinfo(la);
    EXPECT_NE(info.find("netns_ino:\t" + std::to_string(net->ns.inum) + "\nattach_type:\t36\n"), std::string::npos)
        << info;
    close_now(la);
    close_now(lc);
    EXPECT_EQ(net->bpf.run_array[NETNS_BPF_SK_LOOKUP], nullptr);
    close_now(nsfd);
    put_net(net);
    wq_boot::run_queued_work();
    flush_workqueue(netns_workqueue);
    wq_boot::run_queued_work();
}

// A flow dissector that reads an IPv4 header at the network offset 0 and
// reports addresses, protocol and ports, as the built-in parser would for
// an unfragmented UDP datagram without options.
std::vector<bpf_insn> ipv4_dissector()
{
    const s16 DATA = s16(offsetof(__sk_buff, data)), END = s16(offsetof(__sk_buff, data_end)),
              KEYS = s16(offsetof(__sk_buff, flow_keys));
    const s16 ADDR_PROTO = s16(offsetof(bpf_flow_keys, addr_proto)), IP_PROTO = s16(offsetof(bpf_flow_keys, ip_proto)),
              THOFF = s16(offsetof(bpf_flow_keys, thoff)), SRC = s16(offsetof(bpf_flow_keys, ipv4_src)),
              DST = s16(offsetof(bpf_flow_keys, ipv4_dst)), SPORT = s16(offsetof(bpf_flow_keys, sport)),
              DPORT = s16(offsetof(bpf_flow_keys, dport));
    u16 ip = u16(cpu_to_be16(0x0800));
    return {
        ins(0x61, 2, 1, DATA, 0),       // r2 = data
        ins(0x61, 3, 1, END, 0),        // r3 = data_end
        ins(0x79, 6, 1, KEYS, 0),       // r6 = flow_keys
        ins(0xbf, 4, 2, 0, 0),          // r4 = r2
        ins(0x07, 4, 0, 0, 28),         // r4 += 28
        ins(0x2d, 4, 3, 14, 0),         // if r4 > r3 goto fail
        ins(0x71, 5, 2, 9, 0),          // r5 = ip protocol
        ins(0x73, 6, 5, IP_PROTO, 0),
        ins(0x61, 5, 2, 12, 0),         // source
        ins(0x63, 6, 5, SRC, 0),
        ins(0x61, 5, 2, 16, 0),         // destination
        ins(0x63, 6, 5, DST, 0),
        ins(0x69, 5, 2, 20, 0),         // ports
        ins(0x6b, 6, 5, SPORT, 0),
        ins(0x69, 5, 2, 22, 0),
        ins(0x6b, 6, 5, DPORT, 0),
        ins(0x6a, 6, 0, ADDR_PROTO, ip),
        ins(0x6a, 6, 0, THOFF, 20),
        ins(0xb7, 0, 0, 0, BPF_OK),
        ins(0x95, 0, 0, 0, 0),
        ins(0xb7, 0, 0, 0, 2),          // fail: BPF_DROP
        ins(0x95, 0, 0, 0, 0),
    };
}

TEST(NetnsHooks, FlowDissectorKeysMatchTheBuiltInParser)
{
    ASSERT_TRUE(user_pages());
    fd0_holder fd0;
    loaded fd1(BPF_PROG_TYPE_FLOW_DISSECTOR, ipv4_dissector(), BPF_FLOW_DISSECTOR);
    ASSERT_EQ(fd1.err, 0) << fd1.log;
    loaded fd2(BPF_PROG_TYPE_FLOW_DISSECTOR, ipv4_dissector(), BPF_FLOW_DISSECTOR);
    ASSERT_EQ(fd2.err, 0) << fd2.log;
    // UDP datagrams between a few address and port pairs.
    struct pair_t {
        u32 s, d;
        u16 sp, dp;
    } pairs[] = {{0x0a000001, 0x0a000002, 1000, 53}, {0xc0a80101, 0x08080808, 40000, 4789}, {1, 2, 3, 4}};
    auto dissect = [](const bytes& pkt, flow_keys* k) {
        sk_buff* skb = alloc_skb(256, GFP_KERNEL);
        std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x0800);
        std::memset(k, 0, sizeof(*k));
        bool ok = __skb_flow_dissect(&init_net, skb, &flow_keys_dissector, k, nullptr, be16(0), 0, 0, 0);
        kfree_skb(skb);
        return ok;
    };
    std::vector<flow_keys> builtin;
    std::vector<bytes> pkts;
    for (auto& p : pairs) {
        bytes seg = udp4_datagram(p.s, p.d, p.sp, p.dp, 8);
        pkts.push_back(seg);
        flow_keys k;
        EXPECT_TRUE(dissect(seg, &k));
        builtin.push_back(k);
    }
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_attach.attach_bpf_fd = u32(fd1.fd);
    a.prog_attach.attach_type = BPF_FLOW_DISSECTOR;
    ASSERT_EQ(bpf_call(BPF_PROG_ATTACH, a), 0);
    EXPECT_EQ(bpf_call(BPF_PROG_ATTACH, a), -EINVAL) << "the same program again";
    for (size_t i = 0; i < pkts.size(); i++) {
        flow_keys k;
        EXPECT_TRUE(dissect(pkts[i], &k));
        EXPECT_EQ(k.basic.ip_proto, builtin[i].basic.ip_proto);
        EXPECT_EQ(k.addrs.v4addrs.src, builtin[i].addrs.v4addrs.src);
        EXPECT_EQ(k.addrs.v4addrs.dst, builtin[i].addrs.v4addrs.dst);
        EXPECT_EQ(k.ports.ports, builtin[i].ports.ports);
        EXPECT_EQ(k.control.thoff, builtin[i].control.thoff);
        EXPECT_EQ(k.control.addr_type, builtin[i].control.addr_type);
    }
    // The program, not the built-in parser, answers: a datagram cut short
    // before its ports is refused by it.
    flow_keys cut;
    EXPECT_FALSE(dissect(bytes(pkts[0].begin(), pkts[0].begin() + 24), &cut));
    // A second program replaces the first in place, dropping its reference.
    s64 r1 = refs(fd1.prog);
    a.prog_attach.attach_bpf_fd = u32(fd2.fd);
    ASSERT_EQ(bpf_call(BPF_PROG_ATTACH, a), 0);
    EXPECT_EQ(refs(fd1.prog), r1 - 1);
    // A link while a direct program is attached, and a child namespace's
    // program while the root has one, are refused.
    long rootfd = ns_fd(&init_net);
    EXPECT_EQ(netns_link(fd1, rootfd, BPF_FLOW_DISSECTOR), -EEXIST);
    struct net* child = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(child));
    long childfd = ns_fd(child);
    EXPECT_EQ(netns_link(fd1, childfd, BPF_FLOW_DISSECTOR), -EEXIST);
    // Detach: then the child may have one, and the root may not.
    a.prog_attach.attach_bpf_fd = u32(fd1.fd);
    EXPECT_EQ(bpf_call(BPF_PROG_DETACH, a), -ENOENT) << "not the attached program";
    a.prog_attach.attach_bpf_fd = u32(fd2.fd);
    ASSERT_EQ(bpf_call(BPF_PROG_DETACH, a), 0);
    long cl = netns_link(fd1, childfd, BPF_FLOW_DISSECTOR);
    ASSERT_GE(cl, 0);
    EXPECT_EQ(netns_link(fd2, childfd, BPF_FLOW_DISSECTOR), -E2BIG);
    a.prog_attach.attach_bpf_fd = u32(fd2.fd);
    EXPECT_EQ(bpf_call(BPF_PROG_ATTACH, a), -EEXIST) << "the root conflicts with the child's link";
    close_now(cl);
    wq_boot::run_queued_work();
    close_now(childfd);
    close_now(rootfd);
    put_net(child);
    wq_boot::run_queued_work();
    flush_workqueue(netns_workqueue);
    wq_boot::run_queued_work();
}

// ---- Netfilter links -----------------------------------------------------------------------------

long nf_link(const loaded& p, u32 pf, u32 hooknum, s32 priority, u32 nf_flags = 0, u32 flags = 0)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.link_create.prog_fd = u32(p.fd);
    a.link_create.attach_type = BPF_NETFILTER;
    a.link_create.flags = flags;
    a.link_create.netfilter.pf = pf;
    a.link_create.netfilter.hooknum = hooknum;
    a.link_create.netfilter.priority = priority;
    a.link_create.netfilter.nf_flags = nf_flags;
    return bpf_call(BPF_LINK_CREATE, a);
}

TEST(NetfilterLink, AttachChecksTheFamilyHookPriorityAndFlags)
{
    ASSERT_TRUE(user_pages());
    fd0_holder fd0;
    loaded p(BPF_PROG_TYPE_NETFILTER, ret_prog(1), BPF_NETFILTER);
    ASSERT_EQ(p.err, 0) << p.log;
    struct {
        u32 pf, hooknum;
        s32 priority;
        u32 nf_flags, flags;
        long err;
    } cases[] = {
        {2, 1, 0, 0, 1, -EINVAL},
        {7, 1, 0, 0, 0, -EAFNOSUPPORT},
        {2, 5, 0, 0, 0, -EPROTO},
        {10, 5, 0, 0, 0, -EPROTO},
        {2, 1, 0, 2, 0, -EOPNOTSUPP},
        {2, 1, INT_MIN, 0, 0, -ERANGE},
        {10, 1, INT_MAX, 0, 0, -ERANGE},
        {2, 1, -400, 1, 0, -ERANGE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nf_link(p, c.pf, c.hooknum, c.priority, c.nf_flags, c.flags), c.err)
            << c.pf << " " << c.hooknum << " " << c.priority;
    // Past the priority rule, defragmentation needs its family's module,
    // which this kernel does not have.
    EXPECT_LT(nf_link(p, 2, 1, -399, 1), 0);
    // A program reads nothing of its context without the kernel's types.
    loaded reads(BPF_PROG_TYPE_NETFILTER, {ins(0x61, 0, 1, 0, 0), ins(0xb7, 0, 0, 0, 1), ins(0x95, 0, 0, 0, 0)},
                 BPF_NETFILTER);
    EXPECT_EQ(reads.err, -EACCES) << reads.log;
    // A verdict outside accept and drop is refused.
    loaded stolen(BPF_PROG_TYPE_NETFILTER, ret_prog(2), BPF_NETFILTER);
    EXPECT_EQ(stolen.err, -EINVAL) << stolen.log;
}

// A defragmentation module's hook record: what it was asked, for which
// namespace, and the error its enable answers.
struct defrag_record {
    std::vector<std::string> calls;
    std::vector<struct net*> nets;
    int enable_err = 0;
};
defrag_record& defrag()
{
    static defrag_record r;
    return r;
}
int defrag_enable(struct net* n)
{
    defrag().calls.push_back("enable");
    defrag().nets.push_back(n);
    return defrag().enable_err;
}
void defrag_disable(struct net* n)
{
    defrag().calls.push_back("disable");
    defrag().nets.push_back(n);
}
const nf_defrag_hook test_defrag = {.owner = nullptr, .enable = defrag_enable, .disable = defrag_disable};

// The netfilter part of a link's information record.
bpf_link_info link_info(long fd)
{
    constexpr unsigned long INFO_AT = ATTR_AT + 1024;
    bpf_link_info info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(INFO_AT), &info, sizeof(info)), 0u);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.info.bpf_fd = u32(fd);
    a.info.info_len = sizeof(info);
    a.info.info = INFO_AT;
    EXPECT_EQ(bpf_call(BPF_OBJ_GET_INFO_BY_FD, a), 0);
    EXPECT_EQ(copy_from_user(&info, reinterpret_cast<const void __user*>(INFO_AT), sizeof(info)), 0u);
    return info;
}

TEST(NetfilterLink, DefragmentationIsOnForTheLinksLifetime)
{
    ASSERT_TRUE(user_pages());
    fd0_holder fd0;
    loaded p(BPF_PROG_TYPE_NETFILTER, ret_prog(1), BPF_NETFILTER);
    ASSERT_EQ(p.err, 0) << p.log;
    const nf_defrag_hook* saved = nf_defrag_v4_hook;
    nf_defrag_v4_hook = &test_defrag;
    defrag() = {};
    struct net* net = current->nsproxy->net_ns;

    // An enable that fails is the attach's error.
    defrag().enable_err = -ENOMEM;
    EXPECT_EQ(nf_link(p, 2, 1, -399, 1), -ENOMEM);
    EXPECT_EQ(defrag().calls, std::vector<std::string>{"enable"});
    defrag() = {};

    // Enabled for the calling task's namespace; the link reports it.
    long lfd = nf_link(p, 2, 1, -399, 1);
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(defrag().calls, std::vector<std::string>{"enable"});
    EXPECT_EQ(defrag().nets, std::vector<struct net*>{net});
    bpf_link_info info = link_info(lfd);
    EXPECT_EQ(info.netfilter.pf, 2u);
    EXPECT_EQ(info.netfilter.priority, -399);
    EXPECT_EQ(info.netfilter.flags, 1u);
    // A second link that cannot register at the same priority disables
    // what it enabled.
    EXPECT_EQ(nf_link(p, 2, 1, -399, 1), -EBUSY);
    EXPECT_EQ(defrag().calls, (std::vector<std::string>{"enable", "enable", "disable"}));
    // The link's end disables it once.
    close_now(lfd);
    EXPECT_EQ(defrag().calls, (std::vector<std::string>{"enable", "enable", "disable", "disable"}));
    EXPECT_EQ(defrag().nets, (std::vector<struct net*>{net, net, net, net}));
    nf_defrag_v4_hook = saved;
}

TEST(NetfilterLink, ADropProgramStopsLocalTrafficUntilItsLinkGoes)
{
    ASSERT_TRUE(user_pages());
    fd0_holder fd0;
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(net));
    loopback_up(net);
    struct net* home = current->nsproxy->net_ns;
    current->nsproxy->net_ns = net;
    socket* rx = bound(net, endpoint::v4(0x7f000001, 7001), SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(rx, nullptr);

    loaded drop(BPF_PROG_TYPE_NETFILTER, ret_prog(0), BPF_NETFILTER);
    ASSERT_EQ(drop.err, 0) << drop.log;
    s64 rc = refs(drop.prog);
    // Local input of IPv4 (hook 1).
    long lfd = nf_link(drop, 2, 1, -100);
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(refs(drop.prog), rc + 1);
    std::string info = fdinfo(lfd);
    EXPECT_NE(info.find("pf:\t2\thooknum:\t1\tprio:\t-100\n"), std::string::npos) << info;
    send_udp(net, 7001);
    EXPECT_EQ(queued(rx), 0) << "dropped at local input";
    // A second program may not share the point's priority; another point
    // or priority is fine.
    loaded pass(BPF_PROG_TYPE_NETFILTER, ret_prog(1), BPF_NETFILTER);
    ASSERT_EQ(pass.err, 0) << pass.log;
    EXPECT_EQ(nf_link(pass, 2, 1, -100), -EBUSY);
    long other = nf_link(pass, 2, 3, -100);
    ASSERT_GE(other, 0);
    long ipv6 = nf_link(pass, 10, 1, -100);
    ASSERT_GE(ipv6, 0);
    // The link cannot take another program.
    bpf_attr u;
    std::memset(&u, 0, sizeof(u));
    u.link_update.link_fd = u32(lfd);
    u.link_update.new_prog_fd = u32(pass.fd);
    EXPECT_EQ(bpf_call(BPF_LINK_UPDATE, u), -EOPNOTSUPP);
    // Detached, the hook is gone and traffic comes through; closing the
    // descriptor afterwards unregisters nothing twice.
    bpf_attr d;
    std::memset(&d, 0, sizeof(d));
    d.link_detach.link_fd = u32(lfd);
    EXPECT_EQ(bpf_call(BPF_LINK_DETACH, d), 0);
    send_udp(net, 7001);
    EXPECT_EQ(queued(rx), 1);
    close_now(lfd);
    EXPECT_EQ(refs(drop.prog), rc);
    // The freed priority can be taken again.
    long again = nf_link(pass, 2, 1, -100);
    ASSERT_GE(again, 0);
    send_udp(net, 7001);
    EXPECT_EQ(queued(rx), 2);
    close_now(again);
    close_now(other);
    close_now(ipv6);

    sock_release(rx);
    current->nsproxy->net_ns = home;
    put_net(net);
    wq_boot::run_queued_work();
    flush_workqueue(netns_workqueue);
    wq_boot::run_queued_work();
}

}  // namespace
