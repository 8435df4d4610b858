// Netlink attributes laid out by hand, as a request (or a nest inside one)
// would carry them.
#pragma once

#include <cstring>
#include <vector>

#include <orvek/nlattr.h>
#include <orvek/types.h>

namespace fibtest {

struct attr_buf {
    std::vector<orvek::u8> bytes;
    void put(orvek::u16 type, const void* data, orvek::u16 len)
    {
        orvek::u16 total = orvek::u16(4 + len);
        size_t at = bytes.size();
        bytes.resize(at + ((total + 3u) & ~3u));
        std::memcpy(&bytes[at], &total, 2);
        std::memcpy(&bytes[at + 2], &type, 2);
        std::memcpy(&bytes[at + 4], data, len);
    }
    void put_u16(orvek::u16 type, orvek::u16 v) { put(type, &v, 2); }
    void put_u32(orvek::u16 type, orvek::u32 v) { put(type, &v, 4); }
    const orvek::nlattr* head() const { return reinterpret_cast<const orvek::nlattr*>(bytes.data()); }
    int len() const { return int(bytes.size()); }
};

}  // namespace fibtest
