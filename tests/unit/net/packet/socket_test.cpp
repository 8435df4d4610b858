// Packet sockets' life: creation checks, binding to protocols and devices,
// the hook following the device up, down and away, names, ioctls,
// memberships on the device, and the /proc/net/packet listing.
#include <orvek/if.h>
#include <orvek/in_abi.h>

#include "packet_support.h"

#include "support/as_caller.h"

#include <orvek/capability_abi.h>
#include <orvek/fcntl.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/stat.h>

namespace pkttest {
namespace {

using test_support::as_caller;
using test_support::CAP;

class PacketSocketTest : public PacketTest {};

TEST_F(PacketSocketTest, creation_checks_type_and_capability)
{
    struct row {
        int type;
        bool raw_cap;
        long want;
    } rows[] = {
        {SOCK_STREAM, true, -ESOCKTNOSUPPORT},
        {SOCK_SEQPACKET, true, -ESOCKTNOSUPPORT},
        {SOCK_RAW, false, -EPERM},
        {SOCK_DGRAM, false, -EPERM},
        {SOCK_RAW, true, 0},
        {SOCK_DGRAM, true, 0},
        {SOCK_PACKET, true, 0},
    };
    for (const row& r : rows) {
        long fd;
        {
            // The caller identity lasts only for the socket call, as the inner block destroys it
            // before the result is recorded. Uid and gid are 1000 in every row, so the capability
            // alone separates the -EPERM rows from the successful ones.
            as_caller who(orvek::kuid_t{1000}, orvek::kgid_t{1000}, r.raw_cap ? CAP(CAP_NET_RAW) : 0);
            fd = call(sys_socket, {unsigned(AF_PACKET), unsigned(r.type), unsigned(htons_(P_ALL))});
        }
        // Success is any descriptor from 0 up, so a row wanting success holds 0 and is checked by
        // its expectation, not by comparing it with the descriptor. A row that wanted an error but
        // got a descriptor fails here.
        if (fd >= 0) {
            fds.push_back(int(fd));
            EXPECT_EQ(r.want, 0) << r.type;
        } else {
            EXPECT_EQ(fd, r.want) << r.type << " cap " << r.raw_cap;
        }
    }
}

TEST_F(PacketSocketTest, protocol_zero_receives_nothing_until_bound)
{
    auto frames = scapy_frames();
    int fd = psock(SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(packet_flag(po_of(fd), PKT_FLAG_RUNNING));
    receive(frames.at("udp"));
    EXPECT_EQ(recv(fd, 2048).ret, -EAGAIN);
    // Protocol 0 in the address keeps the current (none): still nothing.
    ASSERT_EQ(bind_to(fd, 0), 0);
    EXPECT_FALSE(packet_flag(po_of(fd), PKT_FLAG_RUNNING));
    ASSERT_EQ(bind_to(fd, P_IP), 0);
    EXPECT_TRUE(packet_flag(po_of(fd), PKT_FLAG_RUNNING));
    // The ARP frame goes in first: if the IP binding wrongly let it through, it would be at the
    // head of the queue and the data comparison would fail. The final -EAGAIN shows that exactly
    // one frame was queued.
    receive(frames.at("arp_broadcast"));
    receive(frames.at("udp"));
    received r = recv(fd, 2048);
    EXPECT_EQ(r.data, frames.at("udp"));
    EXPECT_EQ(recv(fd, 2048).ret, -EAGAIN);
}

TEST_F(PacketSocketTest, bind_checks_address_and_device)
{
    int fd = psock(SOCK_RAW);
    sockaddr_ll a = ll(dev->ifindex, P_IP);
    // The address is otherwise valid, so only its length can cause the refusal: 19 is one byte
    // short of the 20-byte sockaddr_ll.
    EXPECT_EQ(bind_ll(fd, a, 19), -EINVAL);
    a.sll_family = AF_INET;
    EXPECT_EQ(bind_ll(fd, a), -EINVAL);
    EXPECT_EQ(bind_to(fd, P_IP, 9999), -ENODEV);
    EXPECT_EQ(bind_to(fd, P_IP), 0);
    packet_socket* po = po_of(fd);
    EXPECT_EQ(po->bound_ifindex, dev->ifindex);
    // The same protocol and device again changes nothing.
    int refs = refcount_read(&po->sk.sk_refcnt);
    EXPECT_EQ(bind_to(fd, P_IP), 0);
    EXPECT_EQ(refcount_read(&po->sk.sk_refcnt), refs);
    // Binding to every device (index 0).
    EXPECT_EQ(bind_to(fd, P_IP, 0), 0);
    EXPECT_EQ(po->bound_ifindex, 0);
    // A hook for every device is marked by a null device pointer, matching the bound index of 0.
    EXPECT_EQ(po->rx_hook.dev, nullptr);
}

TEST_F(PacketSocketTest, bind_to_a_down_device_waits_for_it_to_come_up)
{
    auto frames = scapy_frames();
    // The device must be down before the bind. The bind still succeeds, but it leaves the hook
    // unregistered and stores ENETDOWN on the socket for a later call to collect.
    set_up(false);
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    packet_socket* po = po_of(fd);
    EXPECT_FALSE(packet_flag(po, PKT_FLAG_RUNNING));
    EXPECT_EQ(po->sk.sk_err, ENETDOWN);
    // The error is reported once by the next call.
    EXPECT_EQ(recv(fd, 2048).ret, -ENETDOWN);
    set_up(true);
    // Coming up registers the hook with no second bind: the socket kept its protocol and device
    // while it waited.
    EXPECT_TRUE(packet_flag(po, PKT_FLAG_RUNNING));
    receive(frames.at("udp"));
    EXPECT_EQ(recv(fd, 2048).data, frames.at("udp"));
    // Down again: unregistered and told.
    set_up(false);
    EXPECT_FALSE(packet_flag(po, PKT_FLAG_RUNNING));
    // The earlier receive already consumed the first ENETDOWN, so this one can only come from the
    // second time the device went down.
    EXPECT_EQ(recv(fd, 2048).ret, -ENETDOWN);
    set_up(true);
}

TEST_F(PacketSocketTest, unregistered_device_leaves_index_minus_one)
{
    test_nic::options o;
    o.name = "gone%d";
    net_device* gone = test_nic::alloc(o);
    ASSERT_EQ(register_netdev(gone), 0);
    {
        // The lock covers the open alone and is released at the end of the block, before the bind
        // and the later unregistering.
        dptest::rtnl lock;
        ASSERT_EQ(dev_open(gone, nullptr), 0);
    }
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, P_ALL, gone->ifindex), 0);
    // The length is both input and output: 64 offers ample room, and the call overwrites it with
    // the name's real size. It therefore has to be set again before each call.
    put<int>(ALEN, 64);
    ASSERT_EQ(call(sys_getsockname, {unsigned(fd), ADDR, ALEN}), 0);
    EXPECT_EQ(get<int>(ALEN), 18);  // 12 + the 6-byte address
    unregister_netdev(gone);
    free_netdev(gone);
    settle();
    packet_socket* po = po_of(fd);
    EXPECT_EQ(po->bound_ifindex, -1);
    EXPECT_FALSE(packet_flag(po, PKT_FLAG_RUNNING));
    put<int>(ALEN, 64);
    ASSERT_EQ(call(sys_getsockname, {unsigned(fd), ADDR, ALEN}), 0);
    // With the device gone there is no hardware address to append, so only the 12 fixed bytes
    // remain of the earlier 18. The protocol survives, as the checks below show.
    EXPECT_EQ(get<int>(ALEN), 12);
    sockaddr_ll a = get<sockaddr_ll>(ADDR);
    EXPECT_EQ(a.sll_family, AF_PACKET);
    EXPECT_EQ(a.sll_ifindex, -1);
    EXPECT_EQ(a.sll_halen, 0);
    EXPECT_EQ(a.sll_protocol, htons_(P_ALL));
    // Up events of other devices do not bring it back.
    set_up(false);
    set_up(true);
    EXPECT_FALSE(packet_flag(po, PKT_FLAG_RUNNING));
    // The next send without an address has no device.
    EXPECT_EQ(recv(fd, 64).ret, -ENETDOWN);
    EXPECT_EQ(send_to(fd, bytes(60, 0)), -ENXIO);
}

TEST_F(PacketSocketTest, names_of_both_socket_kinds)
{
    int fd = psock(SOCK_DGRAM, 0);
    ASSERT_EQ(bind_to(fd, P_IP), 0);
    put<int>(ALEN, 64);
    EXPECT_EQ(call(sys_getpeername, {unsigned(fd), ADDR, ALEN}), -EOPNOTSUPP);
    put<int>(ALEN, 64);
    ASSERT_EQ(call(sys_getsockname, {unsigned(fd), ADDR, ALEN}), 0);
    sockaddr_ll a = get<sockaddr_ll>(ADDR);
    EXPECT_EQ(a.sll_ifindex, dev->ifindex);
    EXPECT_EQ(a.sll_hatype, ARPHRD_ETHER);
    EXPECT_EQ(bytes(a.sll_addr, a.sll_addr + 6), DEV_MAC);

    int spkt = psock(SOCK_PACKET);
    sockaddr name{};
    name.sa_family = AF_PACKET;
    std::strcpy(name.sa_data, dev->name);
    put(ADDR, name);
    // A device-name address is a 16-byte sockaddr, 2 bytes of family and 14 of name. A length of
    // 18 is refused although the contents are good.
    EXPECT_EQ(call(sys_bind, {unsigned(spkt), ADDR, 18}), -EINVAL);
    ASSERT_EQ(call(sys_bind, {unsigned(spkt), ADDR, 16}), 0);
    put<int>(ALEN, 64);
    ASSERT_EQ(call(sys_getsockname, {unsigned(spkt), ADDR, ALEN}), 0);
    EXPECT_EQ(get<int>(ALEN), 16);
    EXPECT_EQ(std::string(get<sockaddr>(ADDR).sa_data), std::string(dev->name));
}

// A device-name socket's name holds all 14 bytes of a 14-character device
// name, without a terminator.
TEST_F(PacketSocketTest, device_name_of_fourteen_characters_fills_the_name)
{
    test_nic::options o;
    o.name = "fourteen-chars";
    net_device* longname = test_nic::alloc(o);
    ASSERT_EQ(register_netdev(longname), 0);
    int spkt = psock(SOCK_PACKET);
    sockaddr name{};
    name.sa_family = AF_PACKET;
    // Exactly 14 bytes are copied because the name fills sa_data; a string copy would write its
    // terminator past the end of the array.
    std::memcpy(name.sa_data, "fourteen-chars", 14);
    put(ADDR, name);
    // The device was registered but never opened: binding by name needs it to exist, not to be up.
    ASSERT_EQ(call(sys_bind, {unsigned(spkt), ADDR, 16}), 0);
    put<int>(ALEN, 64);
    ASSERT_EQ(call(sys_getsockname, {unsigned(spkt), ADDR, ALEN}), 0);
    sockaddr got = get<sockaddr>(ADDR);
    // The length is given explicitly because no terminator follows the name inside sa_data.
    EXPECT_EQ(std::string(got.sa_data, 14), "fourteen-chars");
    close(spkt);
    unregister_netdev(longname);
    free_netdev(longname);
    settle();
}

TEST_F(PacketSocketTest, ioctls_report_queue_lengths)
{
    auto frames = scapy_frames();
    int fd = psock(SOCK_RAW);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    // Starting from -1 proves that the 0 read back was written by the call for an empty queue.
    put<int>(INT, -1);
    EXPECT_EQ(call(sys_ioctl, {unsigned(fd), 0x4004667Fu, INT}), 0);
    EXPECT_EQ(get<int>(INT), 0);
    receive(frames.at("udp"));
    receive(frames.at("full"));
    EXPECT_EQ(call(sys_ioctl, {unsigned(fd), 0x4004667Fu, INT}), 0);
    EXPECT_EQ(get<int>(INT), int(frames.at("udp").size()));  // the first buffer only
    // INT still holds the first frame's size here, so reading 0 afterwards shows that this command
    // wrote its own answer. Nothing has been sent on the socket.
    EXPECT_EQ(call(sys_ioctl, {unsigned(fd), 0x40047473u, INT}), 0);
    EXPECT_EQ(get<int>(INT), 0);
    EXPECT_EQ(call(sys_ioctl, {unsigned(fd), 0x4004667Fu, HOLE}), -EFAULT);
    EXPECT_EQ(call(sys_ioctl, {unsigned(fd), 0x1234u, INT}), -ENOTTY);
    // Interface addresses are asked as of an IPv4 datagram socket: the test
    // device has none.
    ifreq r{};
    std::memcpy(r.ifr_name, dev->name, IFNAMSIZ);
    put(ADDR, r);
    EXPECT_EQ(call(sys_ioctl, {unsigned(fd), unsigned(SIOCGIFADDR), ADDR}), -EADDRNOTAVAIL);
}

TEST_F(PacketSocketTest, memberships_are_counted_and_dropped_with_the_socket)
{
    int fd = psock(SOCK_RAW);
    packet_mreq mr{};
    mr.mr_ifindex = dev->ifindex;
    mr.mr_type = MEMBERSHIP_PROMISC;
    unsigned promisc0 = dev->promiscuity;
    // The smallest accepted length is 16, 8 bytes ahead of the address and 8 of address, even for
    // a promiscuous request that carries no address.
    EXPECT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mr, 15), -EINVAL);
    ASSERT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mr, 16), 0);
    ASSERT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
    EXPECT_EQ(dev->promiscuity, promisc0 + 1);  // one device membership, counted twice
    // The two adds left a count of 2 but raised the device by 1. This drop brings the count to 1
    // and leaves the device alone; the next one reaches 0 and restores the starting value.
    ASSERT_EQ(setopt(fd, PACKET_OPT_DROP_MEMBERSHIP, &mr, 16), 0);
    EXPECT_EQ(dev->promiscuity, promisc0 + 1);
    ASSERT_EQ(setopt(fd, PACKET_OPT_DROP_MEMBERSHIP, &mr, 16), 0);
    EXPECT_EQ(dev->promiscuity, promisc0);
    // Dropping what is not there is not an error.
    EXPECT_EQ(setopt(fd, PACKET_OPT_DROP_MEMBERSHIP, &mr, 16), 0);

    packet_mreq mc{};
    mc.mr_ifindex = dev->ifindex;
    mc.mr_type = MEMBERSHIP_MULTICAST;
    mc.mr_alen = 6;
    const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07};
    std::memcpy(mc.mr_address, group, 6);
    // Six address bytes after the 8 leading ones need 14, so 13 is too short for the address as
    // well as below the 16-byte minimum.
    EXPECT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mc, 13), -EINVAL);
    mc.mr_alen = 9;
    EXPECT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mc, 16), -EINVAL);  // 9 address bytes need 17
    mc.mr_alen = 7;
    EXPECT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mc, sizeof(mc)), -EINVAL);  // longer than the device's
    mc.mr_alen = 5;
    EXPECT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mc, sizeof(mc)), -EINVAL);  // not the device's length
    mc.mr_alen = 6;
    unsigned mc0 = dev->mc_list.count;
    ASSERT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mc, sizeof(mc)), 0);
    EXPECT_EQ(dev->mc_list.count, mc0 + 1);
    mc.mr_ifindex = 9999;
    EXPECT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mc, sizeof(mc)), -ENODEV);
    // The promiscuous membership was fully dropped above, so it is added again to have both kinds
    // held when the socket closes.
    ASSERT_EQ(setopt(fd, PACKET_OPT_ADD_MEMBERSHIP, &mr, 16), 0);
    EXPECT_EQ(dev->promiscuity, promisc0 + 1);
    // Closing the socket takes both off the device.
    close(fd);
    EXPECT_EQ(dev->mc_list.count, mc0);
    EXPECT_EQ(dev->promiscuity, promisc0);
}

class PacketProcTest : public PacketTest {
protected:
    // Mounts proc if needed and returns the whole listing, or an empty string if it can't be
    // opened. It may be called repeatedly in a test: the mkdir result is ignored and -EBUSY from
    // the mount is accepted. The copied sizes include the terminators.
    std::string read_proc_packet()
    {
        put_bytes(PATH, "/proc", 6);
        call(sys_mkdir, {PATH, 0555});
        put_bytes(PATH + 16, "proc", 5);
        long r = call(sys_mount, {PATH + 16, PATH, PATH + 16, 0, 0});
        EXPECT_TRUE(r == 0 || r == -EBUSY) << r;
        // These 17 bytes reach PATH + 16, so the terminator overwrites the start of the "proc"
        // string there. That is fine only because the mount has already used it; each call writes
        // both strings again.
        put_bytes(PATH, "/proc/net/packet", 17);
        long fd = call(sys_open, {PATH, O_RDONLY, 0});
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return "";
        std::string out;
        for (;;) {
            long n = call(sys_read, {unsigned(fd), DATA, 4096});
            if (n <= 0)
                break;
            out += get_str(DATA, size_t(n));
        }
        close_fd(unsigned(fd));
        return out;
    }
    // The listing's line of a socket, from its reference count on.
    static std::string line_of(const std::string& listing, unsigned long ino)
    {
        std::istringstream in(listing);
        std::string line;
        char tail[32];
        std::snprintf(tail, sizeof(tail), " %-6lu", ino);
        while (std::getline(in, line))
            if (line.size() > 9 && line.compare(line.size() - std::strlen(tail), std::strlen(tail), tail) == 0)
                return line.substr(line.find(' ') + 1);
        return "";
    }
};

TEST_F(PacketProcTest, listing_shows_protocol_device_and_running_bit)
{
    int unbound = psock(SOCK_DGRAM, 0);
    int bound = psock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(bound, P_IP), 0);
    std::string text = read_proc_packet();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
    // The inodes are read while both sockets are open, since ino_b is needed again after its
    // socket has been closed.
    unsigned long ino_u = sock_i_ino(sk_of(unbound)), ino_b = sock_i_ino(sk_of(bound));
    char want[128];
    // The unbound socket holds the file's reference only; the running one
    // one more for its hook.
    std::snprintf(want, sizeof(want), "%-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu", 1, 2, 0, 0, 0, 0u, 0u, ino_u);
    EXPECT_EQ(line_of(text, ino_u), want);
    // For the bound socket this expects 2 references, type 3 for SOCK_RAW, protocol 0800, the
    // device's index and a running bit of 1, with no receive memory in use.
    std::snprintf(want, sizeof(want), "%-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu", 2, 3, 0x0800, dev->ifindex, 1, 0u,
                  0u, ino_b);
    EXPECT_EQ(line_of(text, ino_b), want);
    close(bound);
    // A fresh listing is read after the close; the empty result means that no line ends in that
    // inode any more.
    EXPECT_EQ(line_of(read_proc_packet(), ino_b), "");
}

}  // namespace
}  // namespace pkttest
