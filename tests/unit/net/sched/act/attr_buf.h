// A builder of netlink attribute streams with nests, for the action
// messages of these tests (host byte order, 4-byte alignment).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <orvek/types.h>

namespace acttest {

struct attr_buf {
    std::vector<orvek::u8> b;
    void pad()
    {
        while (b.size() % 4)
            b.push_back(0);
    }
    attr_buf& put(orvek::u16 type, const void* p, size_t n)
    {
        orvek::u16 h[2] = {orvek::u16(4 + n), type};
        const orvek::u8* c = reinterpret_cast<const orvek::u8*>(h);
        b.insert(b.end(), c, c + 4);
        const orvek::u8* d = static_cast<const orvek::u8*>(p);
        b.insert(b.end(), d, d + n);
        pad();
        return *this;
    }
    attr_buf& u32a(orvek::u16 type, orvek::u32 v) { return put(type, &v, 4); }
    attr_buf& s32a(orvek::u16 type, orvek::s32 v) { return put(type, &v, 4); }
    attr_buf& str(orvek::u16 type, const std::string& s) { return put(type, s.c_str(), s.size() + 1); }
    attr_buf& bitfield(orvek::u16 type, orvek::u32 value, orvek::u32 selector)
    {
        orvek::u32 v[2] = {value, selector};
        return put(type, v, 8);
    }
    attr_buf& nest(orvek::u16 type, const attr_buf& inner) { return put(type, inner.b.data(), inner.b.size()); }
};

// One action of a list: its kind, options (number and verdict, when given)
// and what else a test adds.
inline attr_buf action_attrs(const std::string& kind, orvek::u32 index = 0, int verdict = 3)
{
    attr_buf a;
    a.str(1, kind);
    attr_buf opt;
    if (index)
        opt.u32a(1, index);
    opt.s32a(2, verdict);
    a.nest(2, opt);
    return a;
}

}  // namespace acttest
