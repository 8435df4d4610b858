// Netlink taps on a fixture monitor device, whose copies are written into
// a capture of the netlink link type that the protocol analyser reads, and
// the listing /proc/net/netlink.
#include <algorithm>
#include <sstream>

#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_tap.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/task.h>
#include <orvek/vmalloc.h>

#include "fs/procfs_read.h"
#include "nl_fixture.h"
#include "support/tshark.h"

namespace nltest {
namespace {

// The capture link type of netlink frames, behind a 16-byte header.
constexpr uint32_t LINK_NETLINK = 253;

std::vector<testsupport::frame_bytes> frames;
std::vector<int> frame_pkt_types;
std::vector<int> frame_protocols;
std::vector<bool> frame_virtual;  // whether the copy's data was virtually allocated
int xmit_result = 0;

int mon_xmit(sk_buff* skb, net_device*)
{
    // The capture header: packet type, link type, address length and
    // address (none), then the netlink protocol, all big-endian.
    testsupport::frame_bytes f(16, 0);
    f[0] = 0;
    f[1] = u8(skb->pkt_type);
    f[2] = u8(ARPHRD_NETLINK >> 8);
    f[3] = u8(ARPHRD_NETLINK);
    u16 proto = be16_to_cpu(skb->protocol);
    f[14] = u8(proto >> 8);
    f[15] = u8(proto);
    f.insert(f.end(), skb->data, skb->data + skb->len);
    frames.push_back(f);
    frame_pkt_types.push_back(skb->pkt_type);
    frame_protocols.push_back(proto);
    frame_virtual.push_back(is_vmalloc_addr(skb->head));
    consume_skb(skb);
    return xmit_result;
}

const net_device_ops mon_ops = [] {
    net_device_ops o{};
    o.ndo_start_xmit = mon_xmit;
    return o;
}();

void mon_setup(net_device* dev)
{
    dev->type = ARPHRD_NETLINK;
    dev->netdev_ops = &mon_ops;
    dev->priv_flags |= IFF_NO_QUEUE;
}

class Tap : public NlTest {
protected:
    net_device* dev = nullptr;
    netlink_tap tap{};
    void SetUp() override
    {
        NlTest::SetUp();
        frames.clear();
        frame_pkt_types.clear();
        frame_protocols.clear();
        frame_virtual.clear();
        xmit_result = 0;
        dev = alloc_netdev_mqs(0, "nlmon%d", 0, mon_setup, 1, 1);
        ASSERT_NE(dev, nullptr);
        // Copies go through the device core's transmit path, which sends
        // only on a registered device that is up.
        ASSERT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        int up = dev_open(dev, nullptr);
        rtnl_unlock();
        ASSERT_EQ(up, 0);
        tap.dev = dev;
        tap.module = nullptr;
        ASSERT_EQ(netlink_add_tap(&tap), 0);
    }
    void TearDown() override
    {
        netlink_remove_tap(&tap);
        unregister_netdev(dev);
        free_netdev(dev);
        NlTest::TearDown();
    }
};

TEST_F(Tap, CopiesRequestsAndRepliesIntoAReadableCapture)
{
    int g = nl_socket(NETLINK_GENERIC);
    ASSERT_EQ(bind(g, 0, 0), 0);
    ASSERT_EQ(setopt(g, NETLINK_EXT_ACK, 1), 0);
    // A lookup, a failing lookup with its extended ack, and a dump.
    msg_builder a(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, 1);
    genlmsghdr h{CTRL_CMD_GETFAMILY, 1, 0};
    a.raw(&h, 4).str(CTRL_ATTR_FAMILY_NAME, "nlctrl");
    ASSERT_EQ(send(g, a), int(a.b.size()));
    msg_builder b(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, 2);
    b.raw(&h, 4).str(CTRL_ATTR_FAMILY_NAME, "nosuch");
    ASSERT_EQ(send(g, b), int(b.b.size()));
    msg_builder c(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 3);
    c.raw(&h, 4);
    ASSERT_EQ(send(g, c), int(c.b.size()));
    auto answers = drain(g);
    ASSERT_GE(answers.size(), 5u);
    // Traffic of protocols the taps do not copy: the fixture protocol and
    // the kernel object events.
    size_t before = frames.size();
    int f = nl_socket(FIXTURE_PROTO);
    msg_builder x(20, NLM_F_REQUEST, 4);
    ASSERT_EQ(send(f, x), int(x.b.size()));
    int ue = nl_socket(NETLINK_KOBJECT_UEVENT);
    ASSERT_EQ(bind(ue, 0, 1), 0);
    msg_builder ev(20, NLM_F_REQUEST | NLM_F_ACK, 5);
    ev.raw("change@/x\0", 10);
    ASSERT_EQ(send(ue, ev), int(ev.b.size()));
    // The event again (no netlink header), then the ack.
    std::vector<u8> d1, d2;
    ASSERT_GT(recv(ue, &d1), 0);
    EXPECT_EQ(std::string(d1.begin(), d1.begin() + 9), "change@/x");
    ASSERT_EQ(recv(ue, &d2), 36);
    EXPECT_EQ(frames.size(), before);
    // Three requests went to the kernel, every answer to the user socket.
    int to_kernel = 0, to_user = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frame_protocols[i], NETLINK_GENERIC);
        (frame_pkt_types[i] == PACKET_KERNEL ? to_kernel : to_user)++;
    }
    EXPECT_EQ(to_kernel, 3);
    EXPECT_GE(to_user, 4);
    auto rows = testsupport::tshark_fields(LINK_NETLINK, frames, {}, {"frame.protocols", "_ws.malformed", "netlink.hdr_len", "netlink.family"});
    ASSERT_EQ(rows.size(), frames.size()) << "the analyser ran over every frame";
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_NE(rows[i][0].find("netlink"), std::string::npos) << i << " " << rows[i][0];
        EXPECT_EQ(rows[i][1], "") << "malformed frame " << i;
        EXPECT_EQ(rows[i][2], std::to_string(frames[i][16] | (frames[i][17] << 8))) << i;
        EXPECT_EQ(rows[i][3], "0x0010") << i;  // the generic protocol
        // Controller messages are dissected as generic netlink; acks and
        // the done message are control messages.
        if ((frames[i][20] | (frames[i][21] << 8)) == GENL_ID_CTRL) {
            EXPECT_NE(rows[i][0].find("genl"), std::string::npos) << i << " " << rows[i][0];
        }
    }
}

TEST_F(Tap, TapRulesAndFailures)
{
    // Only netlink monitors can be taps.
    net_device* eth = alloc_netdev_mqs(0, "eth%d", 0, [](net_device* d) { d->type = ARPHRD_ETHER; }, 1, 1);
    netlink_tap t2{eth, nullptr, {}};
    EXPECT_EQ(netlink_add_tap(&t2), -EINVAL);
    free_netdev(eth);
    // A transmit failure stops the copy without failing the delivery.
    xmit_result = 1;
    int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(b, 5150, 0), 0);
    EXPECT_EQ(send(a, "abc", 3, 5150), 3);
    std::vector<u8> d;
    EXPECT_EQ(recv(b, &d), 3);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frame_pkt_types[0], PACKET_USER);
    // Removing twice fails the second time with a warning.
    EXPECT_EQ(netlink_remove_tap(&tap), 0);
    socktest::console_capture cap;
    EXPECT_EQ(netlink_remove_tap(&tap), -ENODEV);
    EXPECT_NE(cap.text().find("__netlink_remove_tap: "), std::string::npos);
    EXPECT_NE(cap.text().find(" not found"), std::string::npos);
    // Nothing more is copied.
    EXPECT_EQ(send(a, "abc", 3, 5150), 3);
    EXPECT_EQ(frames.size(), 1u);
    ASSERT_EQ(netlink_add_tap(&tap), 0);
    // A monitor that is down takes no copy; the message is still delivered.
    xmit_result = 0;
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    EXPECT_EQ(send(a, "abcd", 4, 5150), 4);
    EXPECT_EQ(recv(b, &d), 3);  // sent while no tap was listed
    EXPECT_EQ(recv(b, &d), 4);
    EXPECT_EQ(frames.size(), 1u);
}

// A message held in virtually allocated memory reaches the tap as an
// ordinary buffer with the same bytes; the message itself is delivered.
TEST_F(Tap, AVirtuallyAllocatedMessageReachesTheTapAsAnOrdinaryBuffer)
{
    int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(b, 5151, 0), 0);
    std::vector<u8> msg(6000);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = u8(i * 7 + 1);
    ASSERT_EQ(send(a, msg.data(), msg.size(), 5151), int(msg.size()));
    sk_buff* queued = skb_peek(&sk(b)->sk_receive_queue);
    ASSERT_NE(queued, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(queued->head));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frame_virtual[0]);
    EXPECT_EQ(frame_pkt_types[0], PACKET_USER);
    EXPECT_EQ(std::vector<u8>(frames[0].begin() + 16, frames[0].end()), msg);
    std::vector<u8> got;
    EXPECT_EQ(recv(b, &got), int(msg.size()));
    EXPECT_EQ(got, msg);
}

// ---- /proc/net/netlink ----

// The whole text of a file of a private proc mount, read through user
// memory as a process reads it.
std::string read_proc(vfsmount* m, const char* name)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, name, O_RDONLY, 0);
    EXPECT_FALSE(IS_ERR(f)) << name;
    if (IS_ERR(f))
        return "";
    std::string text;
    loff_t pos = 0;
    for (;;) {
        ssize_t n = vfs_read(f, reinterpret_cast<char __user*>(NlTest::BUF_ADDR), 512, &pos);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        std::string piece(size_t(n), '\0');
        EXPECT_EQ(copy_from_user(piece.data(), reinterpret_cast<const void __user*>(NlTest::BUF_ADDR), size_t(n)), 0u);
        text += piece;
    }
    fput(f);
    return text;
}

struct listed {
    int proto;
    u32 portid;
    std::string groups;
    int dump;
};

std::vector<listed> parse_listing(const std::string& text, std::string* header)
{
    std::istringstream in(text);
    std::string line;
    std::getline(in, *header);
    std::vector<listed> out;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string sk, groups;
        listed e{};
        int rmem, wmem, locks;
        unsigned drops;
        unsigned long ino;
        l >> sk >> e.proto >> e.portid >> groups >> rmem >> wmem >> e.dump >> locks >> drops >> ino;
        e.groups = groups;
        out.push_back(e);
    }
    return out;
}

TEST_F(Tap, ListingShowsTheNamespacesSocketsByProtocol)
{
    int a = nl_socket(FIXTURE_PROTO), b = nl_socket(NETLINK_USERSOCK), c = nl_socket(NETLINK_GENERIC);
    ASSERT_EQ(bind(a, 4711, 1u << 3), 0);
    ASSERT_EQ(bind(b, 4712, 0), 0);
    ASSERT_EQ(bind(c, 4713, 0), 0);
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    std::string header;
    auto rows = parse_listing(read_proc(m, "net/netlink"), &header);
    EXPECT_EQ(header, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode");
    bool seen_a = false, seen_b = false, seen_c = false;
    for (size_t i = 1; i < rows.size(); i++)
        EXPECT_LE(rows[i - 1].proto, rows[i].proto) << "protocols in ascending order";
    for (const auto& r : rows) {
        if (r.proto == FIXTURE_PROTO && r.portid == 4711) {
            seen_a = true;
            EXPECT_EQ(r.groups, "00000008");
        }
        seen_b |= r.proto == NETLINK_USERSOCK && r.portid == 4712;
        seen_c |= r.proto == NETLINK_GENERIC && r.portid == 4713;
        EXPECT_EQ(r.groups.size(), 8u);
    }
    EXPECT_TRUE(seen_a && seen_b && seen_c);
    // The generic kernel socket (port 0) is listed too.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [](const listed& r) { return r.proto == NETLINK_GENERIC && r.portid == 0; }));
    kern_unmount(m);
}

TEST_F(Tap, ListingOfAnotherNamespaceHasOnlyItsSockets)
{
    int a = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(a, 4811, 0), 0);
    nsproxy* saved = current->nsproxy;
    get_nsproxy(saved);
    ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
    int b = nl_socket(NETLINK_USERSOCK);
    ASSERT_GE(b, 0);
    ASSERT_EQ(bind(b, 4811, 0), 0);  // the same id in another namespace
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    std::string header;
    auto rows = parse_listing(read_proc(m, "self/net/netlink"), &header);
    kern_unmount(m);
    int users = 0;
    for (const auto& r : rows)
        users += r.proto == NETLINK_USERSOCK;
    EXPECT_EQ(users, 1);
    // Its own generic socket is there.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [](const listed& r) { return r.proto == NETLINK_GENERIC && r.portid == 0; }));
    close(b);
    nsproxy* mine = current->nsproxy;
    current->nsproxy = saved;
    put_nsproxy(mine);
    settle();
}

}  // namespace
}  // namespace nltest
