// The fixture of ethtool requests on any network device: SIOCETHTOOL
// requests over simulated user memory, and "ethtool" generic-netlink
// requests and "monitor" notifications over user netlink sockets. The test
// sets dev to the device its requests name.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "net/netlink/nl_fixture.h"

#include <orvek/ethtool.h>
#include <orvek/genetlink.h>
#include <orvek/if.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

namespace orvek {
extern genl_family ethtool_genl_family;
}

namespace ethtest {

using namespace orvek;

using nltest::attr_view;
using nltest::msg_builder;
using nltest::nl_msg;

// Attribute payloads built by hand.
struct attrs_builder {
    std::vector<u8> b;
    attrs_builder& attr(u16 type, const void* p, size_t n)
    {
        u16 h[2] = {u16(4 + n), type};
        const u8* hp = reinterpret_cast<const u8*>(h);
        b.insert(b.end(), hp, hp + 4);
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    attrs_builder& u32a(u16 type, u32 v) { return attr(type, &v, 4); }
    attrs_builder& u8a(u16 type, u8 v) { return attr(type, &v, 1); }
    attrs_builder& flag(u16 type) { return attr(type, nullptr, 0); }
    attrs_builder& str(u16 type, const char* s) { return attr(type, s, std::strlen(s) + 1); }
    attrs_builder& nest(u16 type, const attrs_builder& inner, bool nested_flag = true)
    {
        return attr(u16(type | (nested_flag ? NLA_F_NESTED : 0)), inner.b.data(), inner.b.size());
    }
};

inline std::vector<attr_view> attrs_of(const attr_view& a) { return nltest::attrs(a.data.data(), a.data.size()); }

// The attributes of an ethtool message (after the 4-byte genl header).
inline std::vector<attr_view> msg_attrs(const nl_msg& m) { return nltest::attrs(m.payload.data() + 4, m.payload.size() - 4); }
inline u8 genl_cmd(const nl_msg& m) { return m.payload[0]; }

class EthnlTest : public nltest::NlTest {
protected:
    // User memory for SIOCETHTOOL records: well inside the mapped area.
    static constexpr unsigned long REC = UMEM + 8 * 4096;
    net_device* dev = nullptr;

    // ---- SIOCETHTOOL ----
    int ethtool_at(unsigned long at, const char* name = nullptr)
    {
        ifreq ifr;
        std::memset(&ifr, 0, sizeof(ifr));
        std::strncpy(ifr.ifr_name, name ? name : dev->name, sizeof(ifr.ifr_name) - 1);
        return dev_ethtool(netns(), &ifr, reinterpret_cast<void __user*>(at));
    }
    // Puts the record at REC, runs it, reads it back into rec.
    template <typename T>
    int ethtool(T* rec, const char* name = nullptr)
    {
        put(REC, *rec);
        int ret = ethtool_at(REC, name);
        *rec = get<T>(REC);
        return ret;
    }
    int ethtool_bytes(std::vector<u8>* rec)
    {
        put_bytes(REC, rec->data(), rec->size());
        int ret = ethtool_at(REC);
        EXPECT_EQ(copy_from_user(rec->data(), reinterpret_cast<const void __user*>(REC), rec->size()), 0u);
        return ret;
    }

    // ---- "ethtool" over generic netlink ----
    int genl_socket(bool monitor = false)
    {
        int fd = nl_socket(NETLINK_GENERIC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(bind(fd, 0, 0), 0);
        EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
        if (monitor) {
            EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, int(ethtool_genl_family.mcgrp_offset)), 0);
        }
        return fd;
    }
    static msg_builder genl_msg(u8 cmd, const attrs_builder& a, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(ethtool_genl_family.id), flags);
        u8 g[4] = {cmd, 1, 0, 0};
        m.raw(g, 4);
        if (!a.b.empty())
            m.raw(a.b.data(), a.b.size());
        return m;
    }
    attrs_builder header(u32 flags = 0, bool by_index = true)
    {
        attrs_builder h;
        if (by_index)
            h.u32a(ETHTOOL_A_HEADER_DEV_INDEX, u32(dev->ifindex));
        else
            h.str(ETHTOOL_A_HEADER_DEV_NAME, dev->name);
        if (flags)
            h.u32a(ETHTOOL_A_HEADER_FLAGS, flags);
        return h;
    }
    std::vector<nl_msg> request(int fd, msg_builder m)
    {
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        return drain(fd);
    }
    // The error of the acknowledgement among the answers (1 when none).
    static int ack_of(const std::vector<nl_msg>& r)
    {
        for (const nl_msg& m : r)
            if (m.h.nlmsg_type == NLMSG_ERROR)
                return m.error();
        return 1;
    }
    // The extended-ack message text of the acknowledgement, or "".
    static std::string ack_msg(const std::vector<nl_msg>& r)
    {
        for (const nl_msg& m : r) {
            if (m.h.nlmsg_type != NLMSG_ERROR || m.payload.size() < 20)
                continue;
            size_t off = 4 + 16;
            // With an error the original message follows unless capped.
            const nlmsghdr* orig = reinterpret_cast<const nlmsghdr*>(m.payload.data() + 4);
            if (m.error() && !(m.h.nlmsg_flags & 0x100))
                off = 4 + ((orig->nlmsg_len + 3) & ~3u);
            if (off > m.payload.size())
                continue;
            auto a = nltest::attrs(m.payload.data() + off, m.payload.size() - off);
            if (auto* t = nltest::find_attr(a, 1))
                return t->str();
        }
        return "";
    }
    // The replies of a type among the answers.
    static std::vector<nl_msg> replies(const std::vector<nl_msg>& r, u8 cmd)
    {
        std::vector<nl_msg> out;
        for (const nl_msg& m : r)
            if (m.h.nlmsg_type == ethtool_genl_family.id && genl_cmd(m) == cmd)
                out.push_back(m);
        return out;
    }
    // The notification numbers waiting on a monitor socket, in order.
    std::vector<int> notifications(int fd)
    {
        std::vector<int> out;
        for (const nl_msg& m : drain(fd))
            if (m.h.nlmsg_type == ethtool_genl_family.id)
                out.push_back(genl_cmd(m));
        return out;
    }
};

}  // namespace ethtest
