// The IGMP tests' helpers: the messages on the wire as the protocol
// analyser reads them and as their records decode, queries and reports of
// other hosts handed to the receive handler, and the groups of a device.
#pragma once

#include <string>
#include <vector>

#include "../arp/arp_support.h"

#include <orvek/checksum.h>
#include <orvek/igmp.h>
#include <orvek/ip.h>

namespace igmptest {

using namespace arptest;
using namespace orvek;

// The analyser's reading of each frame, every occurrence of a field
// joined by commas.
inline std::vector<std::vector<std::string>> igmp_fields(const std::vector<frame>& frames,
                                                         const std::vector<std::string>& fields)
{
    char path[] = "/tmp/orvek-igmp-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    std::vector<std::vector<std::string>> rows;
    std::vector<testsupport::frame_bytes> fb(frames.begin(), frames.end());
    if (testsupport::write_pcap(path, testsupport::LINK_ETHERNET, fb)) {
        std::string cmd = std::string(ORVEK_TSHARK) + " -n -r " + path +
                          " -T fields -E separator=/t -E occurrence=a";
        for (const auto& e : fields)
            cmd += " -e " + e;
        cmd += " 2>/dev/null";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[65536];
            while (std::fgets(line, sizeof line, p)) {
                std::string s(line);
                if (!s.empty() && s.back() == '\n')
                    s.pop_back();
                std::vector<std::string> row;
                size_t start = 0;
                for (;;) {
                    size_t tab = s.find('\t', start);
                    row.push_back(s.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                    if (tab == std::string::npos)
                        break;
                    start = tab + 1;
                }
                row.resize(fields.size());
                rows.push_back(row);
            }
            pclose(p);
        }
    }
    unlink(path);
    return rows;
}

// The header fields every IGMP message of this host must carry.
inline const std::vector<std::string> HEADER_FIELDS = {"ip.ttl", "ip.flags.df", "ip.dsfield", "ip.opt.ra",
                                                       "ip.dst", "igmp.type", "igmp.checksum.status"};

// One group record of a version 3 report.
struct grec {
    int type;
    u32 group;
    std::vector<u32> sources;
    bool operator==(const grec&) const = default;
};

// The records of a version 3 report frame (Ethernet, 24-byte IP header).
inline std::vector<grec> v3_records(const frame& f)
{
    std::vector<grec> out;
    size_t off = 14 + 24;
    if (f.size() < off + 8 || f[off] != 0x22)
        return out;
    unsigned n = unsigned(f[off + 6]) << 8 | f[off + 7];
    off += 8;
    for (unsigned i = 0; i < n && off + 8 <= f.size(); i++) {
        grec g;
        g.type = f[off];
        unsigned ns = unsigned(f[off + 2]) << 8 | f[off + 3];
        g.group = u32(f[off + 4]) << 24 | u32(f[off + 5]) << 16 | u32(f[off + 6]) << 8 | f[off + 7];
        off += 8;
        for (unsigned j = 0; j < ns && off + 4 <= f.size(); j++, off += 4)
            g.sources.push_back(u32(f[off]) << 24 | u32(f[off + 1]) << 16 | u32(f[off + 2]) << 8 | f[off + 3]);
        out.push_back(g);
    }
    return out;
}

// An IGMP message of another host handed to the receive handler as the
// IPv4 layer would (IP header pulled), received as pkt_type (on the device
// arrived_on when dev is the layer-3 master above it).
inline void igmp_in(net_device* dev, std::vector<u8> msg, u8 pkt_type = PACKET_MULTICAST, int arrived_on = 0)
{
    if (msg.size() >= 4) {
        msg[2] = msg[3] = 0;
        u16 c = u16(~csum_fold16(csum_partial(msg.data(), int(msg.size()), 0)));
        msg[2] = u8(c >> 8);
        msg[3] = u8(c);
    }
    sk_buff* skb = alloc_skb(unsigned(64 + msg.size()), GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(msg.size())), msg.data(), msg.size());
    skb->dev = dev;
    skb->pkt_type = pkt_type;
    if (arrived_on)
        IPCB(skb)->in_ifindex = arrived_on;
    local_bh_disable();
    rcu_read_lock();
    igmp_rcv(skb);
    rcu_read_unlock();
    local_bh_enable();
}

inline std::vector<u8> v2_message(u8 type, u8 code, const char* group)
{
    be32 g = in_aton(group);
    std::vector<u8> m = {type, code, 0, 0};
    m.insert(m.end(), reinterpret_cast<u8*>(&g), reinterpret_cast<u8*>(&g) + 4);
    return m;
}

inline std::vector<u8> v3_query(u8 code, const char* group, u8 qrv, u8 qqic, const std::vector<const char*>& srcs = {})
{
    std::vector<u8> m = v2_message(0x11, code, group);
    m.push_back(qrv & 7);
    m.push_back(qqic);
    m.push_back(u8(srcs.size() >> 8));
    m.push_back(u8(srcs.size()));
    for (const char* s : srcs) {
        be32 a = in_aton(s);
        m.insert(m.end(), reinterpret_cast<u8*>(&a), reinterpret_cast<u8*>(&a) + 4);
    }
    return m;
}

// The device's group record for that address (RTNL held by the caller), or
// null.
inline ip_mc_list* group_of(net_device* dev, const char* group)
{
    in_device* in_dev = __in_dev_get_rtnl(dev);
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next)
        if (im->group == in_aton(group))
            return im;
    return nullptr;
}

inline void join(net_device* dev, const char* group, unsigned mode = MCAST_EXCLUDE, std::vector<u32> srcs = {})
{
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ____ip_mc_inc_group(in_dev, in_aton(group), mode, GFP_KERNEL);
    if (!srcs.empty()) {
        std::vector<be32> b;
        for (u32 s : srcs)
            b.push_back(cpu_to_be32(s));
        be32 g = in_aton(group);
        // The join counted the mode once; the sources come with it.
        ip_mc_del_src(in_dev, &g, int(mode), 0, nullptr, 0);
        ip_mc_add_src(in_dev, &g, int(mode), int(b.size()), b.data(), 0);
    }
    rtnl_unlock();
}

inline void leave(net_device* dev, const char* group)
{
    rtnl_lock();
    __ip_mc_dec_group(__in_dev_get_rtnl(dev), in_aton(group), GFP_KERNEL);
    rtnl_unlock();
}

}  // namespace igmptest
