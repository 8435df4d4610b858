// Tables of ethtool netlink request cases over user sockets on any device:
// the driver state, the request, the reply attributes, the error with its
// text and the attribute it points at, and the notifications on "monitor".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ethnl_fixture.h"

#include <orvek/netlink_abi.h>

namespace ethtest {

// The types of a nest's attributes, in order.
inline std::vector<int> types_of(const std::vector<attr_view>& a)
{
    std::vector<int> t;
    for (const attr_view& v : a)
        t.push_back(v.type & NLA_TYPE_MASK);
    return t;
}

// The type of the attribute an acknowledgement points at (read from the
// request it echoes), or 0 when it points at none.
inline int ack_attr(const std::vector<nl_msg>& r)
{
    for (const nl_msg& m : r) {
        if (m.h.nlmsg_type != NLMSG_ERROR || m.payload.size() < 20)
            continue;
        const nlmsghdr* orig = reinterpret_cast<const nlmsghdr*>(m.payload.data() + 4);
        if (!m.error() || (m.h.nlmsg_flags & 0x100))
            return 0;
        size_t off = 4 + ((orig->nlmsg_len + 3) & ~3u);
        if (off > m.payload.size())
            return 0;
        auto a = nltest::attrs(m.payload.data() + off, m.payload.size() - off);
        const attr_view* o = nltest::find_attr(a, NLMSGERR_ATTR_OFFS);
        if (!o)
            return 0;
        u32 at = o->u32v();
        if (at + 4 > orig->nlmsg_len)
            return 0;
        u16 type;
        std::memcpy(&type, m.payload.data() + 4 + at + 2, 2);
        return type & NLA_TYPE_MASK;
    }
    return 0;
}

// A bitset attribute read back in either form.
struct bits {
    bool nomask = false;
    u32 val = 0, mask = 0;
    std::vector<std::string> names;  // verbose: the names of the set bits
};
inline bits bits_of(const attr_view& a)
{
    bits out;
    auto in = attrs_of(a);
    out.nomask = nltest::find_attr(in, ETHTOOL_A_BITSET_NOMASK) != nullptr;
    if (const attr_view* v = nltest::find_attr(in, ETHTOOL_A_BITSET_VALUE)) {
        out.val = v->u32v();
        if (const attr_view* m = nltest::find_attr(in, ETHTOOL_A_BITSET_MASK))
            out.mask = m->u32v();
        return out;
    }
    if (const attr_view* list = nltest::find_attr(in, ETHTOOL_A_BITSET_BITS)) {
        for (const attr_view& bit : attrs_of(*list)) {
            auto b = attrs_of(bit);
            u32 idx = nltest::find_attr(b, ETHTOOL_A_BITSET_BIT_INDEX)->u32v();
            bool on = out.nomask || nltest::find_attr(b, ETHTOOL_A_BITSET_BIT_VALUE);
            out.mask |= 1u << (idx & 31);
            if (on) {
                out.val |= 1u << (idx & 31);
                out.names.push_back(nltest::find_attr(b, ETHTOOL_A_BITSET_BIT_NAME)->str());
            }
        }
    }
    return out;
}

// Request bitsets: compact value/mask, or a verbose list of names to set
// (with "-name" to clear).
inline attrs_builder compact_set(u32 val, u32 mask, unsigned nbits)
{
    attrs_builder b;
    b.u32a(ETHTOOL_A_BITSET_SIZE, nbits).attr(ETHTOOL_A_BITSET_VALUE, &val, 4).attr(ETHTOOL_A_BITSET_MASK, &mask, 4);
    return b;
}
inline attrs_builder named_set(std::initializer_list<const char*> names)
{
    attrs_builder list;
    for (const char* n : names) {
        attrs_builder bit;
        bool clear = n[0] == '-';
        bit.str(ETHTOOL_A_BITSET_BIT_NAME, clear ? n + 1 : n);
        if (!clear)
            bit.flag(ETHTOOL_A_BITSET_BIT_VALUE);
        list.nest(ETHTOOL_A_BITSET_BITS_BIT, bit);
    }
    attrs_builder b;
    b.nest(ETHTOOL_A_BITSET_BITS, list);
    return b;
}

// One case of a message's table.
struct msg_case {
    const char* what;
    std::function<void()> state;               // driver state before the request
    u8 cmd;
    std::function<void(attrs_builder&)> body;  // attributes after the header
    u32 flags;
    int err;
    const char* ext;                                        // extended-ack text ("" for none)
    std::function<void(const std::vector<attr_view>&)> reply;  // reply check (GET)
    std::vector<int> ntf;                                    // notifications on "monitor"
    std::function<void()> after;                            // driver state after
    // The type of the attribute the acknowledgement points at: 0 none,
    // -1 not checked.
    int attr = -1;
    u16 hdr = 1;  // the request header's attribute
};

// The table runner over a fixture derived from EthnlTest; Base's
// before_case() brings the driver to its starting state for every case.
template <class Base>
class ethnl_table : public Base {
protected:
    std::vector<attr_view> last_ntf;

    void run(const std::vector<msg_case>& table)
    {
        int fd = this->genl_socket();
        int mon = this->genl_socket(true);
        for (const msg_case& c : table) {
            SCOPED_TRACE(c.what);
            Base::before_case();
            if (c.state)
                c.state();
            attrs_builder a;
            a.nest(c.hdr, this->header(c.flags));
            if (c.body)
                c.body(a);
            auto r = this->request(fd, this->genl_msg(c.cmd, a));
            EXPECT_EQ(this->ack_of(r), c.err);
            EXPECT_EQ(this->ack_msg(r), c.ext);
            if (c.attr >= 0) {
                EXPECT_EQ(ack_attr(r), c.attr);
            }
            if (c.reply) {
                std::vector<nl_msg> rep;
                for (const nl_msg& m : r)
                    if (m.h.nlmsg_type == ethtool_genl_family.id)
                        rep.push_back(m);
                EXPECT_EQ(rep.size(), 1u);
                if (!rep.empty())
                    c.reply(msg_attrs(rep[0]));
            }
            std::vector<int> ntf;
            last_ntf.clear();
            for (const nl_msg& m : this->drain(mon)) {
                if (m.h.nlmsg_type != ethtool_genl_family.id)
                    continue;
                ntf.push_back(genl_cmd(m));
                last_ntf = msg_attrs(m);
            }
            EXPECT_EQ(ntf, c.ntf);
            if (c.after)
                c.after();
        }
    }
};

inline const attr_view* at(const std::vector<attr_view>& a, u16 type) { return nltest::find_attr(a, type); }

// The status a cable-test notification carries (0 when it has none).
inline u8 status_of(const std::vector<attr_view>& a)
{
    const attr_view* s = at(a, ETHTOOL_A_CABLE_TEST_NTF_STATUS);
    return s ? s->data[0] : 0;
}

// The string sets of a string-set reply: id -> (count, names).
struct sset {
    u32 count = 0;
    std::vector<std::string> names;
};
inline std::map<u32, sset> sets_of(const nl_msg& m)
{
    std::map<u32, sset> out;
    auto top = msg_attrs(m);
    const attr_view* list = nltest::find_attr(top, ETHTOOL_A_STRSET_STRINGSETS);
    if (!list)
        return out;
    for (const attr_view& set : attrs_of(*list)) {
        auto a = attrs_of(set);
        sset s;
        u32 id = nltest::find_attr(a, ETHTOOL_A_STRINGSET_ID)->u32v();
        s.count = nltest::find_attr(a, ETHTOOL_A_STRINGSET_COUNT)->u32v();
        if (const attr_view* strings = nltest::find_attr(a, ETHTOOL_A_STRINGSET_STRINGS))
            for (const attr_view& str : attrs_of(*strings))
                s.names.push_back(nltest::find_attr(attrs_of(str), ETHTOOL_A_STRING_VALUE)->str());
        out[id] = s;
    }
    return out;
}

}  // namespace ethtest
