// What the netlink fuzz targets share: the requests the kernel's walk over
// a buffer takes, and reading every answer back from a kernel-made socket
// while checking its shape.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/errno.h>
#include <orvek/net.h>
#include <orvek/netlink.h>

namespace fuzz {

// The requests the kernel's walk over the buffer takes.
inline unsigned count_requests(const orvek::u8* p, size_t n)
{
    unsigned count = 0;
    while (n >= 16) {
        orvek::nlmsghdr h;
        std::memcpy(&h, p, 16);
        if (h.nlmsg_len < 16 || h.nlmsg_len > n)
            break;
        count++;
        size_t step = std::min<size_t>((h.nlmsg_len + 3) & ~3u, n);
        p += step;
        n -= step;
    }
    return count;
}

// Reads everything waiting (which also runs dumps to their end); aborts on
// a partial or overlong message or a positive error. The acknowledgements
// seen.
inline unsigned read_back(orvek::socket* user)
{
    using namespace orvek;
    unsigned acks = 0;
    std::vector<u8> rbuf(65536);
    for (int reads = 0; reads < 10000; reads++) {
        kvec rv = {rbuf.data(), rbuf.size()};
        msghdr rm{};
        int n = kernel_recvmsg(user, &rm, &rv, 1, rbuf.size(), MSG_DONTWAIT);
        if (n == -EAGAIN)
            break;
        if (n < 0)
            continue;  // a socket error (an overrun), reported once
        size_t left = size_t(n), at = 0;
        while (left) {
            nlmsghdr h;
            if (left < 16)
                std::abort();  // a partial header
            std::memcpy(&h, rbuf.data() + at, 16);
            if (h.nlmsg_len < 16 || h.nlmsg_len > left)
                std::abort();  // a message longer than what came
            if (h.nlmsg_type == NLMSG_ERROR) {
                if (h.nlmsg_len < 36)
                    std::abort();  // an error message without the request's header
                int err;
                std::memcpy(&err, rbuf.data() + at + 16, 4);
                if (err > 0)
                    std::abort();
                acks++;
            }
            size_t step = std::min<size_t>((h.nlmsg_len + 3) & ~3u, left);
            at += step;
            left -= step;
        }
    }
    return acks;
}

}  // namespace fuzz
