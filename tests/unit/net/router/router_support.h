// The router tests' shared pieces: the two copies of lwIP by their adapter
// functions, byte helpers and packet builders, the IPv4 reading of a frame,
// one wire with its lwIP host, kernel sockets, interface addresses and the
// protocol analyser's check of a wire's capture.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/if.h>
#include <orvek/in6.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/socket_abi.h>
#include <orvek/uio.h>

#include "drivers/net/ethernet/gianfar_support.h"
#include "support/lwip/lwip_copy.h"
#include "support/tshark.h"

namespace routertest {

using namespace orvek;
using gfartest::bytes;
using gfartest::pump;

// One copy of lwIP, by its adapter functions.
using testsupport::lwip_copy;
using testsupport::lwip_copy_a;
using testsupport::lwip_copy_b;

inline u32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
inline std::string ip_text(u32 a)
{
    char s[16];
    std::snprintf(s, sizeof s, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return s;
}

inline u16 get16(const u8* p) { return u16(p[0] << 8 | p[1]); }
inline u32 get32(const u8* p) { return u32(get16(p)) << 16 | get16(p + 2); }
inline void put16(u8* p, u16 v) { p[0] = u8(v >> 8), p[1] = u8(v); }
inline void put32(u8* p, u32 v) { put16(p, u16(v >> 16)), put16(p + 2, u16(v)); }

inline u16 csum(const u8* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += u32(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

// An IPv4 packet with its header checksum; for UDP (17) the payload is the
// datagram body and the UDP header with its checksum is put in front. opts:
// option bytes for the header, a multiple of 4 long.
inline bytes ip_packet(u32 src, u32 dst, u8 ttl, bool df, u8 proto, const bytes& payload, u16 id = 0x4d35,
                       const bytes& opts = {})
{
    bytes l4 = payload;
    if (proto == 17) {
        bytes u(8);
        put16(&u[0], 4000);
        put16(&u[2], 5000);
        put16(&u[4], u16(8 + payload.size()));
        u.insert(u.end(), payload.begin(), payload.end());
        u8 pseudo[12];
        put32(pseudo, src);
        put32(pseudo + 4, dst);
        pseudo[8] = 0, pseudo[9] = 17;
        put16(pseudo + 10, u16(u.size()));
        u32 sum = 0;
        for (int i = 0; i < 12; i += 2)
            sum += get16(pseudo + i);
        u16 c = csum(u.data(), u.size(), sum);
        put16(&u[6], c ? c : 0xffff);
        l4 = u;
    }
    size_t hl = 20 + opts.size();
    bytes p(20);
    p.insert(p.end(), opts.begin(), opts.end());
    p[0] = u8(0x40 | hl / 4);
    put16(&p[2], u16(hl + l4.size()));
    put16(&p[4], id);
    put16(&p[6], df ? IP_DF : 0);
    p[8] = ttl;
    p[9] = proto;
    put32(&p[12], src);
    put32(&p[16], dst);
    put16(&p[10], csum(p.data(), hl));
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
}

// An ICMP echo request or reply with its checksum.
inline bytes echo(u8 type, u16 id, u16 seq, size_t n)
{
    bytes m = {type, 0, 0, 0, u8(id >> 8), u8(id), u8(seq >> 8), u8(seq)};
    for (size_t i = 0; i < n; i++)
        m.push_back(u8(0x30 + i * 7));
    put16(&m[2], csum(m.data(), m.size()));
    return m;
}

// The IPv4 packet of an Ethernet frame, or null.
struct ipv4_view {
    const u8* h = nullptr;
    size_t len = 0;  // total length
    u8 ttl() const { return h[8]; }
    u8 proto() const { return h[9]; }
    u32 src() const { return get32(h + 12); }
    u32 dst() const { return get32(h + 16); }
    u16 frag() const { return get16(h + 6); }
    u16 id() const { return get16(h + 4); }
    size_t hlen() const { return size_t(h[0] & 15) * 4; }
    const u8* l4() const { return h + hlen(); }
    size_t l4len() const { return len - hlen(); }
    bool header_ok() const { return csum(h, hlen()) == 0; }
};
inline bool as_ipv4(const bytes& f, ipv4_view* v)
{
    if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4)
        return false;
    v->h = &f[14];
    v->len = get16(&f[16]);
    return v->len >= 20 && v->len <= f.size() - 14;
}

// One wire: the controller model under its fixture node, the lwIP host at
// the other end, and every frame that crossed it in either direction.
struct side {
    const char* node;
    const lwip_copy* lw;
    u8 peer_mac[6];
    u32 kernel_ip, peer_ip;
    unsigned mtu;
    gfartest::rig r;
    lwpeer* peer = nullptr;
    std::vector<bytes> from_peer;  // sent by lwIP, not yet on the wire
    std::vector<bytes> capture;    // every frame of the wire, in order
    std::vector<bytes> to_peer;    // frames the kernel sent since the last clear

    static void peer_tx(void* ctx, const void* frame, size_t len)
    {
        auto* s = static_cast<side*>(ctx);
        const u8* p = static_cast<const u8*>(frame);
        s->from_peer.emplace_back(p, p + len);
    }
    std::string peer_addr() const { return ip_text(peer_ip); }
    std::string kernel_addr() const { return ip_text(kernel_ip); }
    const u8* kernel_mac() const { return r.ndev->dev_addr; }
    // Non-ARP IPv4 frames the kernel sent to the host since the last clear.
    std::vector<ipv4_view> sent_ipv4() const
    {
        std::vector<ipv4_view> out;
        for (const bytes& f : to_peer) {
            ipv4_view v;
            if (as_ipv4(f, &v))
                out.push_back(v);
        }
        return out;
    }
};

// A kernel socket and the calls the tests make on it.
struct ksock {
    socket* s = nullptr;
    ksock(int type, int proto, struct net* ns = &init_net)
    {
        EXPECT_EQ(sock_create_kern(ns, AF_INET, type, proto, &s), 0);
    }
    ~ksock()
    {
        if (s)
            sock_release(s);
    }
    int bind(u32 addr, u16 port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = cpu_to_be16(port);
        a.sin_addr.s_addr = cpu_to_be32(addr);
        return kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int send(u32 addr, u16 port, const bytes& data)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = cpu_to_be16(port);
        a.sin_addr.s_addr = cpu_to_be32(addr);
        msghdr m{};
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
        kvec v = {const_cast<u8*>(data.data()), data.size()};
        return kernel_sendmsg(s, &m, &v, 1, data.size());
    }
    // The next queued datagram (without waiting): its length, or the error.
    long recv(bytes* data, u32* from = nullptr, u16* from_port = nullptr)
    {
        data->resize(65536);
        sockaddr_in a{};
        msghdr m{};
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
        kvec v = {data->data(), data->size()};
        long n = kernel_recvmsg(s, &m, &v, 1, data->size(), MSG_DONTWAIT);
        data->resize(n > 0 ? size_t(n) : 0);
        if (from)
            *from = be32_to_cpu(a.sin_addr.s_addr);
        if (from_port)
            *from_port = be16_to_cpu(a.sin_port);
        return n;
    }
};

// The address as an administrator gives it (SIOCSIFADDR) in the device's
// namespace: its class gives the /24 mask, and it lasts for ever.
inline void add_address(struct net* ns, net_device* dev, u32 addr)
{
    ifreq r{};
    std::strncpy(r.ifr_name, dev->name, IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = cpu_to_be32(addr);
    ASSERT_EQ(devinet_ioctl(ns, SIOCSIFADDR, &r), 0);
}

// Every frame of one wire through the protocol analyser: each one
// dissected, none malformed, every IP, ICMP and UDP checksum it could
// check good. decode_as: the analyser's "-d" rules (random payloads read
// as plain data).
inline void check_capture(const std::vector<bytes>& capture, const std::vector<std::string>& decode_as = {})
{
    ASSERT_FALSE(capture.empty());
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_ETHERNET, capture, {"ip.check_checksum:TRUE", "udp.check_checksum:TRUE", "ip.defragment:TRUE"},
        {"frame.number", "_ws.malformed", "ip.checksum.status", "icmp.checksum.status", "icmp.type",
         "udp.checksum.status", "frame.protocols"},
        decode_as);
    ASSERT_EQ(rows.size(), capture.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const auto& row = rows[i];
        SCOPED_TRACE("frame " + row[0] + " " + row[6]);
        // Each IPv4 header was checked, and each whole ICMP message and UDP
        // datagram.
        ipv4_view v;
        if (as_ipv4(capture[i], &v)) {
            EXPECT_EQ(row[2], "1");
            bool whole = (v.frag() & (IP_MF | IP_OFFSET)) == 0;
            if (whole && v.proto() == 1) {
                EXPECT_EQ(row[3], "1");
            }
            if (whole && v.proto() == 17) {
                EXPECT_EQ(row[5], "1");
            }
        }
        EXPECT_EQ(row[1], "");
        EXPECT_TRUE(row[2] == "" || row[2] == "1") << row[2];
        EXPECT_TRUE(row[3] == "" || row[3] == "1") << row[3];
        // Inside an ICMP error (unreachable, redirect, time exceeded,
        // parameter problem) the quoted datagram is cut short: its UDP
        // checksum cannot be checked.
        if (row[4] != "3" && row[4] != "5" && row[4] != "11" && row[4] != "12") {
            EXPECT_TRUE(row[5] == "" || row[5] == "1") << row[5];
        }
    }
}

}  // namespace routertest
