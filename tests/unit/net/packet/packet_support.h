// The packet-socket tests' base: sockets made and used through the system
// calls over simulated user memory, a running test NIC whose sent frames
// the test reads off its wire and into which it feeds received frames, and
// the scapy-built frames of the fixture.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "af_packet_internal.h"
#include "net/datapath/datapath_support.h"
#include "net/socket/sock_fixture.h"

#include <orvek/etherdevice.h>
#include <orvek/packet_abi.h>
#include <orvek/poll.h>

namespace pkttest {

using namespace orvek;
using dptest::bytes;
using socktest::SockTest;

// Drives packet sockets through system calls whose arguments lie at fixed places in simulated user
// memory, with a test NIC as the far end. A test opens and binds a socket, then either feeds a
// frame to the device and reads it back, or sends one and takes it off the wire. The helpers share
// these areas and overwrite them on each call: DATA holds option values as well as frame bytes. A
// result left there must be read before the next helper runs.
constexpr unsigned long ADDR = 0x20000000ul;        // an address (128 bytes)
constexpr unsigned long ALEN = 0x20000000ul + 256;  // its length
constexpr unsigned long INT = 0x20000000ul + 320;   // an int argument
constexpr unsigned long MSG = 0x20000000ul + 512;   // a user_msghdr
constexpr unsigned long IOV = 0x20000000ul + 640;   // an iovec
constexpr unsigned long CTRL = 0x20000000ul + 1024; // control data (2 KiB)
constexpr unsigned long PATH = 0x20000000ul + 3584; // a path string
constexpr unsigned long DATA = 0x20000000ul + 4096; // data (up to 19 pages)

constexpr u16 P_ALL = 0x0003, P_IP = 0x0800, P_ARP = 0x0806, P_8021Q = 0x8100, P_8021AD = 0x88A8;
inline const bytes DEV_MAC = {0x02, 0, 0, 0, 0, 0x01};
inline const bytes PEER_MAC = {0x02, 0, 0, 0, 0, 0x99};

inline u16 htons_(u16 v) { return u16(cpu_to_be16(v)); }

// Reads whitespace-separated pairs of a name and a hex string, two digits to a byte, so "0800"
// becomes 08 00. An odd last digit is dropped, and a repeated name appends to the bytes already
// stored. If the file cannot be opened the map is empty, and a test's frames.at() then throws.
inline std::map<std::string, bytes> scapy_frames()
{
    std::map<std::string, bytes> frames;
    std::ifstream in(ORVEK_PACKET_FRAMES);
    std::string name, hex;
    while (in >> name >> hex) {
        bytes& b = frames[name];
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return frames;
}

struct user_iovec {
    u32 base;
    u32 len;
};

// ret is the raw result of the call, so a failure shows as a negative error number and data stays
// empty.
struct received {
    long ret = 0;
    bytes data;
    sockaddr_ll addr{};
    int namelen = 0;
    unsigned flags = 0;
    std::string control;
    // The auxiliary data, when the control area carried one.
    bool has_aux = false;
    packet_auxdata aux{};
};

class PacketTest : public SockTest {
protected:
    net_device* dev = nullptr;

    // A test NIC with the Ethernet header operations, as an Ethernet
    // driver's set-up gives it, registered, with carrier and up.
    void SetUp() override
    {
        SockTest::SetUp();
        dev = test_nic::alloc(nic_options());
        ASSERT_NE(dev, nullptr);
        dev->header_ops = &eth_header_ops;
        dev->hard_header_len = ETH_HLEN;
        dev->min_header_len = ETH_HLEN;
        eth_hw_addr_set(dev, DEV_MAC.data());
        std::memset(dev->broadcast, 0xff, ETH_ALEN);
        ASSERT_EQ(register_netdev(dev), 0);
        test_nic::set_carrier(dev, true);
        set_up(true);
        dptest::lift_bql(dev);
    }
    void TearDown() override
    {
        SockTest::TearDown();
        // A fatal assertion in SetUp still leads here, so dev may be null when the allocation
        // failed.
        if (dev) {
            unregister_netdev(dev);
            free_netdev(dev);
            dev = nullptr;
        }
        settle();
    }
    // Called from SetUp rather than a constructor, so a derived fixture's override takes effect.
    virtual test_nic::options nic_options()
    {
        test_nic::options o;
        o.data = true;
        o.name = "pkt%d";
        return o;
    }
    void set_up(bool up)
    {
        dptest::rtnl lock;
        if (up)
            EXPECT_EQ(dev_open(dev, nullptr), 0);
        else
            dev_close(dev);
    }

    // The protocol is given in host order and swapped here. Only a successful descriptor is
    // recorded in fds; a failure returns the negative error number.
    int psock(int type, u16 proto = P_ALL)
    {
        int fd = int(call(sys_socket, {unsigned(AF_PACKET), unsigned(type), unsigned(htons_(proto))}));
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // halen does not follow from addr: an empty addr with the default still announces six bytes,
    // all zero. At most 8 bytes are copied, the room in sll_addr.
    static sockaddr_ll ll(int ifindex, u16 proto, const bytes& addr = {}, u8 halen = 6)
    {
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons_(proto);
        a.sll_ifindex = ifindex;
        a.sll_halen = halen;
        for (size_t i = 0; i < addr.size() && i < 8; i++)
            a.sll_addr[i] = addr[i];
        return a;
    }
    // The whole structure is always written and only the announced length varies, so a test can
    // offer a short address.
    long bind_ll(int fd, const sockaddr_ll& a, int len = sizeof(sockaddr_ll))
    {
        put_bytes(ADDR, &a, sizeof(a));
        return call(sys_bind, {unsigned(fd), ADDR, unsigned(len)});
    }
    // An ifindex of -2 stands for the fixture's own device; other values, 0 included, pass through
    // unchanged.
    long bind_to(int fd, u16 proto, int ifindex = -2) { return bind_ll(fd, ll(ifindex == -2 ? dev->ifindex : ifindex, proto)); }

    long setopt(int fd, int opt, const void* v, unsigned len, int level = SOL_PACKET)
    {
        put_bytes(DATA, v, len);
        return call(sys_setsockopt, {unsigned(fd), unsigned(level), unsigned(opt), DATA, len});
    }
    long setopt_int(int fd, int opt, int v, unsigned len = 4)
    {
        // Zero padding gives lengths above 4 defined contents: with len 8 the call sees v and then
        // a zero word. Lengths over 16 are cut to 16.
        int buf[4] = {v, 0, 0, 0};
        return setopt(fd, opt, buf, len <= sizeof(buf) ? len : unsigned(sizeof(buf)));
    }
    // getsockopt with a caller length; the answer's bytes in *out.
    long getopt(int fd, int opt, int len, std::string* out, int level = SOL_PACKET)
    {
        // ALEN carries the caller's room in and the answer's length out, which decides how many
        // bytes are read back. On failure *out keeps its old value.
        put<int>(ALEN, len);
        long r = call(sys_getsockopt, {unsigned(fd), unsigned(level), unsigned(opt), DATA, ALEN});
        if (r == 0 && out)
            *out = get_str(DATA, size_t(get<int>(ALEN)));
        return r;
    }
    int getopt_int(int fd, int opt)
    {
        std::string s;
        EXPECT_EQ(getopt(fd, opt, 4, &s), 0);
        // -1 is returned when the answer is not four bytes long, though it can also be a genuine
        // option value.
        int v = -1;
        if (s.size() == 4)
            std::memcpy(&v, s.data(), 4);
        return v;
    }

    // sendmsg of one buffer, with an optional destination.
    long send_to(int fd, const bytes& data, const void* to = nullptr, int tolen = 0, unsigned flags = 0,
                 const std::string& control = "")
    {
        if (!data.empty())
            put_bytes(DATA, data.data(), data.size());
        // Empty data still passes one iovec, of length zero. The transmit-ring tests send this
        // way, because their frames already lie in the ring.
        user_iovec iov = {u32(DATA), u32(data.size())};
        put(IOV, iov);
        if (to)
            put_bytes(ADDR, to, size_t(tolen));
        if (!control.empty())
            put_bytes(CTRL, control.data(), control.size());
        user_msghdr m{};
        m.msg_name = to ? u32(ADDR) : 0;
        m.msg_namelen = tolen;
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        m.msg_control = control.empty() ? 0 : u32(CTRL);
        m.msg_controllen = u32(control.size());
        put(MSG, m);
        return call(sys_sendmsg, {unsigned(fd), MSG, flags});
    }
    long send_ll(int fd, const bytes& data, const sockaddr_ll& a, int len = sizeof(sockaddr_ll))
    {
        return send_to(fd, data, &a, len);
    }

    received recv(int fd, size_t size, unsigned flags = MSG_DONTWAIT, size_t control_room = 256)
    {
        user_iovec iov = {u32(DATA), u32(size)};
        put(IOV, iov);
        // The pattern marks the address area, so bytes the call did not write are recognisable and
        // cannot pass for an earlier call's address.
        put_bytes(ADDR, std::string(64, '\x5a').data(), 64);
        user_msghdr m{};
        m.msg_name = u32(ADDR);
        m.msg_namelen = 64;
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        m.msg_control = control_room ? u32(CTRL) : 0;
        m.msg_controllen = u32(control_room);
        put(MSG, m);
        received out;
        out.ret = call(sys_recvmsg, {unsigned(fd), MSG, flags});
        user_msghdr back = get<user_msghdr>(MSG);
        out.flags = unsigned(back.msg_flags);
        if (out.ret > 0) {
            // With MSG_TRUNC among the flags the result is the full frame length, which may exceed
            // the buffer: for size 10 and a 60-byte frame only 10 bytes are read back.
            std::string d = get_str(DATA, std::min(size_t(out.ret), size));
            out.data.assign(d.begin(), d.end());
        }
        out.namelen = back.msg_namelen;
        out.addr = get<sockaddr_ll>(ADDR);
        if (control_room) {
            out.control = get_str(CTRL, back.msg_controllen);
            size_t at = 0;
            while (at + sizeof(cmsghdr) <= out.control.size()) {
                cmsghdr h;
                std::memcpy(&h, out.control.data() + at, sizeof(h));
                // A length smaller than the header itself could leave the walk standing still, so
                // it ends here.
                if (h.cmsg_len < sizeof(h))
                    break;
                if (h.cmsg_level == SOL_PACKET && h.cmsg_type == PACKET_CMSG_AUXDATA) {
                    out.has_aux = true;
                    std::memcpy(&out.aux, out.control.data() + at + sizeof(h), sizeof(out.aux));
                }
                // The next header starts at an aligned offset, so the step is the rounded length
                // and not cmsg_len itself.
                at += CMSG_ALIGN(h.cmsg_len);
            }
        }
        return out;
    }

    // A frame handed in by the NIC's driver, received now.
    void receive(const bytes& frame)
    {
        sk_buff* skb = dptest::rx_skb(dev, frame);
        ASSERT_NE(skb, nullptr);
        // The receive path expects to run with bottom halves off, as it would in a driver's poll.
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    }
    test_nic::data_path& wire() { return test_nic::data(dev); }
    // Frames on the wire since the last take; the driver completes them.
    std::vector<bytes> take_wire()
    {
        // Deferred transmit work has to run first, or frames still on their way would be missed.
        test_nic::run_pending();
        std::vector<bytes> out;
        for (auto& f : wire().wire)
            out.emplace_back(f.begin(), f.end());
        wire().wire.clear();
        wire().wire_queue.clear();
        wire().more_hint.clear();
        // Completion comes after the frames are copied out. It also moves transmit-ring slots from
        // SENDING to AVAILABLE, so a test of the in-flight state must look before calling this.
        for (unsigned q = 0; q < dev->num_tx_queues; q++)
            test_nic::complete_tx(dev, q);
        return out;
    }
    __poll_t poll_mask(int fd)
    {
        int err;
        socket* s = sockfd_lookup(fd, &err);
        // Without a queue function poll registers no waiter and just reports its state; the
        // all-ones key asks for every event.
        poll_table pt = {nullptr, ~__poll_t(0)};
        __poll_t m = s->ops->poll(s->file, s, &pt);
        // Drops the file reference that the lookup took.
        fput(s->file);
        return m;
    }
    static orvek::packet_socket* po_of(int fd) { return pkt_sk(sk_of(fd)); }
};

// payload_len leaves out the 14-byte link header: 46 gives a 60-byte frame. Different seeds let a
// test tell frames apart.
inline bytes eth(const bytes& dst, const bytes& src, u16 type, size_t payload_len, uint8_t seed = 1)
{
    return dptest::eth_frame(dst, src, type, dptest::payload_of(payload_len, seed));
}

}  // namespace pkttest
