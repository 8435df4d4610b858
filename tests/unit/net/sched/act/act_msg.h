// A decoder of action messages, written from their layout: the netlink
// header, the 4-byte tcamsg (family, two pads), the root attributes (1 the
// action list, 3 the dump count, 5 the warning), and per action of the
// list: 1 kind, 2 options, 3 number, 4 statistics, 6 cookie, 7 flags,
// 8 and 9 the requested and used hardware statistics (bitfields), 10 the
// in-hardware count. A flush reply's entry 0 holds 1 the kind and 6 the
// count.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/netlink/nl_fixture.h"

namespace acttest {

using nltest::attr_view;
using nltest::nl_msg;

// The netlink pair of 32-bit words in which selector tells which bits of value are meant. The
// comparison lets tests check both words at once.
struct bitfield {
    orvek::u32 value, selector;
    bool operator==(const bitfield&) const = default;
};

// One decoded action. The optional members tell an attribute that was absent from one that was
// sent as zero.
struct act_view {
    // The attribute type of the entry in the action list, which is its position there.
    orvek::u16 slot = 0;
    std::string kind;
    std::optional<orvek::u32> index;
    bool stats = false;
    orvek::u64 bytes = 0;
    orvek::u32 packets = 0;
    std::optional<std::vector<orvek::u8>> cookie;
    std::optional<bitfield> flags, hw_stats, used_hw_stats;
    std::optional<orvek::u32> in_hw_count;
    std::optional<orvek::u32> opt_index;
    std::optional<orvek::s32> opt_verdict;
    std::vector<orvek::u16> order;  // attribute types as they came
};

struct act_msg {
    orvek::u16 type = 0, flags = 0;
    orvek::u32 seq = 0;
    // Stays -1 when the payload is too short to hold the tcamsg.
    int family = -1;
    // Set when the action list attribute is present, even if the list has no entries.
    bool tab = false;
    std::optional<orvek::u32> count;
    std::string warning;
    std::vector<act_view> acts;
    std::optional<std::string> flush_kind;
    std::optional<orvek::u32> flush_count;
};

inline std::vector<attr_view> inner(const attr_view& a) { return nltest::attrs(a.data.data(), a.data.size()); }

inline bitfield bf_of(const attr_view& a)
{
    // Zeroed first and filled with at most 8 bytes: a 4-byte attribute sets value and leaves
    // selector 0.
    bitfield b{};
    std::memcpy(&b, a.data.data(), std::min<size_t>(8, a.data.size()));
    return b;
}

// Absent attributes leave their defaults, and of a repeated one the last wins. Types without a
// case are still recorded in order.
inline act_view decode_action(const attr_view& entry)
{
    act_view v;
    v.slot = entry.type;
    for (const attr_view& a : inner(entry)) {
        v.order.push_back(a.type);
        switch (a.type) {
        case 1:
            v.kind = a.str();
            break;
        case 2:
            for (const attr_view& o : inner(a)) {
                if (o.type == 1)
                    v.opt_index = o.u32v();
                if (o.type == 2)
                    v.opt_verdict = orvek::s32(o.u32v());
            }
            break;
        case 3:
            v.index = a.u32v();
            break;
        case 4:
            v.stats = true;
            for (const attr_view& s : inner(a)) {
                // Basic statistics under 12 bytes are ignored, leaving both counters 0 although
                // stats is already true.
                if (s.type == 1 && s.data.size() >= 12) {  // basic: u64 bytes, u32 packets
                    // Copied bytewise because attribute payloads are aligned to 4 bytes only, too
                    // little for a u64.
                    std::memcpy(&v.bytes, s.data.data(), 8);
                    std::memcpy(&v.packets, s.data.data() + 8, 4);
                }
            }
            break;
        case 6:
            v.cookie = a.data;
            break;
        case 7:
            v.flags = bf_of(a);
            break;
        case 8:
            v.hw_stats = bf_of(a);
            break;
        case 9:
            v.used_hw_stats = bf_of(a);
            break;
        case 10:
            v.in_hw_count = a.u32v();
            break;
        }
    }
    return v;
}

inline act_msg decode_act(const nl_msg& m)
{
    act_msg t;
    t.type = m.h.nlmsg_type;
    t.flags = m.h.nlmsg_flags;
    t.seq = m.h.nlmsg_seq;
    // The header fields above are valid even for such a short message; only the body is left at
    // its defaults.
    if (m.payload.size() < 4)
        return t;
    t.family = m.payload[0];
    for (const attr_view& r : nltest::attrs(m.payload.data() + 4, m.payload.size() - 4)) {
        if (r.type == 3)
            t.count = r.u32v();
        if (r.type == 5)
            t.warning = r.str();
        if (r.type != 1)
            continue;
        t.tab = true;
        for (const attr_view& e : inner(r)) {
            // Entry type 0 alone is not enough to be a flush reply, the message type must match
            // too.
            if (e.type == 0 && t.type == 49) {
                for (const attr_view& f : inner(e)) {
                    if (f.type == 1)
                        t.flush_kind = f.str();
                    if (f.type == 6)
                        t.flush_count = f.u32v();
                }
                // Without a kind the entry is no flush reply after all, and it is decoded as an
                // ordinary action below.
                if (t.flush_kind)
                    continue;
            }
            t.acts.push_back(decode_action(e));
        }
    }
    return t;
}

inline std::vector<act_msg> act_msgs(const std::vector<nl_msg>& v)
{
    std::vector<act_msg> out;
    for (const nl_msg& m : v)
        if (m.h.nlmsg_type >= 48 && m.h.nlmsg_type <= 50)
            out.push_back(decode_act(m));
    return out;
}

}  // namespace acttest
