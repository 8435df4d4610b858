// The AF_UNIX tests' base: AF_UNIX sockets made and used through the system
// calls over simulated user memory, with helpers for names, messages with
// control data, ioctls and the queues behind a descriptor.
#pragma once

#include <string>
#include <vector>

#include <orvek/af_unix.h>
#include <orvek/fs.h>
#include <orvek/namei.h>
#include <orvek/poll.h>
#include <orvek/termios.h>

#include "af_unix_internal.h"
#include "net/socket/sock_fixture.h"

namespace unixtest {

using namespace orvek;
using socktest::SockTest;

// Where things live in the 20 pages of user memory the base maps.
constexpr unsigned long ADDR = 0x20000000ul;             // an address (128 bytes)
// Both input and output: name() stores the room at ADDR here, and the call writes the name's
// length back over it.
constexpr unsigned long ALEN = 0x20000000ul + 256;       // its length
constexpr unsigned long INT = 0x20000000ul + 320;        // an int argument
constexpr unsigned long MSG = 0x20000000ul + 512;        // a user_msghdr
constexpr unsigned long IOV = 0x20000000ul + 640;        // up to 8 iovecs
constexpr unsigned long CTRL = 0x20000000ul + 1024;      // control data (2 KiB)
constexpr unsigned long PATH = 0x20000000ul + 3584;      // a path string
constexpr unsigned long DATA = 0x20000000ul + 4096;      // data (up to 19 pages)
// The data area starts one page in, and 4096 + 19 * 4096 is exactly 20 pages, so a longer string
// would run off the mapped memory.
constexpr size_t DATA_MAX = 19 * 4096;

// Both fields are 4 bytes wide, so an entry takes 8 bytes and eight of them fill 64 bytes at IOV.
// Addresses are cast to u32, which loses nothing because the whole area lies just above
// 0x20000000.
struct user_iovec {
    u32 base;
    u32 len;
};

// A received message.
struct received {
    long ret = 0;
    std::string data;
    std::string name;
    unsigned flags = 0;
    std::string control;
};

// Each call helper puts its arguments at the fixed places above, makes the system call and copies
// the results out. The places are shared, so the next call may overwrite them. Descriptors created
// here are added to fds.
class UnixTest : public SockTest {
protected:
    int unix_socket(int type)
    {
        int fd = int(call(sys_socket, {unsigned(AF_UNIX), unsigned(type), 0}));
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    int unix_pair(int type, int* a, int* b)
    {
        long r = call(sys_socketpair, {unsigned(AF_UNIX), unsigned(type), 0, INT});
        if (r)
            return int(r);
        *a = get<int>(INT);
        *b = get<int>(INT + 4);
        fds.push_back(*a);
        fds.push_back(*b);
        return 0;
    }
    // An address of family 1 with the given path bytes.
    static std::string sun(const std::string& path) { return std::string("\x01\x00", 2) + path; }
    // The length passed is the string's size with no terminator added, so zero bytes inside addr
    // are kept: sun("ab") goes in as 4 bytes.
    long bind(int fd, const std::string& addr)
    {
        put_bytes(ADDR, addr.data(), addr.size());
        return call(sys_bind, {unsigned(fd), ADDR, unsigned(addr.size())});
    }
    long connect(int fd, const std::string& addr)
    {
        put_bytes(ADDR, addr.data(), addr.size());
        return call(sys_connect, {unsigned(fd), ADDR, unsigned(addr.size())});
    }
    long listen(int fd, int backlog) { return call(sys_listen, {unsigned(fd), unsigned(backlog)}); }
    int accept(int fd, unsigned flags = 0)
    {
        int r = int(call(sys_accept4, {unsigned(fd), 0, 0, flags}));
        if (r >= 0)
            fds.push_back(r);
        return r;
    }
    std::string name(int fd, bool peer = false)
    {
        put<int>(ALEN, 128);
        long r = call(peer ? sys_getpeername : sys_getsockname, {unsigned(fd), ADDR, ALEN});
        if (r)
            return "error " + std::to_string(r);
        return get_str(ADDR, size_t(get<int>(ALEN)));
    }
    long ioctl(int fd, unsigned cmd, int* out)
    {
        // The marker shows whether the call wrote a result: *out comes back as -12345 if it did
        // not, which a starting value of 0 could not tell from an answer of 0.
        put<int>(INT, -12345);
        long r = call(sys_ioctl, {unsigned(fd), cmd, INT});
        *out = get<int>(INT);
        return r;
    }
    long shutdown(int fd, int how) { return call(sys_shutdown, {unsigned(fd), unsigned(how)}); }
    long setsockopt_int(int fd, int level, int opt, int v)
    {
        put<int>(INT, v);
        return call(sys_setsockopt, {unsigned(fd), unsigned(level), unsigned(opt), INT, 4});
    }

    // sendmsg with the data repeated in `copies` iovecs, an optional
    // destination and control data.
    long sendmsg(int fd, const std::string& data, unsigned flags = 0, const std::string& control = "",
                 const std::string& to = "", int copies = 1)
    {
        if (!data.empty())
            put_bytes(DATA, data.data(), data.size());
        // This bounds copies to 8, which is also the room kept at IOV.
        user_iovec iov[8];
        // The entries all point at the same bytes, so 3 copies of a 1000-byte string send 3000
        // bytes while DATA holds 1000.
        for (int i = 0; i < copies; i++)
            iov[i] = {u32(DATA), u32(data.size())};
        put_bytes(IOV, iov, sizeof(user_iovec) * size_t(copies));
        if (!control.empty())
            put_bytes(CTRL, control.data(), control.size());
        if (!to.empty())
            put_bytes(ADDR, to.data(), to.size());
        user_msghdr m{};
        m.msg_name = to.empty() ? 0 : u32(ADDR);
        m.msg_namelen = s32(to.size());
        m.msg_iov = u32(IOV);
        m.msg_iovlen = u32(copies);
        m.msg_control = control.empty() ? 0 : u32(CTRL);
        m.msg_controllen = u32(control.size());
        put(MSG, m);
        return call(sys_sendmsg, {unsigned(fd), MSG, flags});
    }
    long send(int fd, const std::string& data, unsigned flags = 0) { return sendmsg(fd, data, flags); }

    received recvmsg(int fd, size_t size, unsigned flags = 0, size_t control_room = 0, bool want_name = false)
    {
        user_iovec iov = {u32(DATA), u32(size)};
        put(IOV, iov);
        user_msghdr m{};
        m.msg_name = want_name ? u32(ADDR) : 0;
        m.msg_namelen = want_name ? 128 : 0;
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        m.msg_control = control_room ? u32(CTRL) : 0;
        m.msg_controllen = u32(control_room);
        put(MSG, m);
        received out;
        out.ret = call(sys_recvmsg, {unsigned(fd), MSG, flags});
        // The header is read again because the call reports the flags and the actual name and
        // control lengths by updating it in place.
        user_msghdr back = get<user_msghdr>(MSG);
        out.flags = unsigned(back.msg_flags);
        // The result can exceed size, as when MSG_TRUNC asks for a datagram's full length: with
        // size 4 and ret 10, only the 4 bytes that had room are read.
        if (out.ret > 0)
            out.data = get_str(DATA, std::min(size_t(out.ret), size));
        if (want_name)
            out.name = get_str(ADDR, size_t(back.msg_namelen));
        if (control_room)
            out.control = get_str(CTRL, back.msg_controllen);
        return out;
    }
    received recv(int fd, size_t size, unsigned flags = 0) { return recvmsg(fd, size, flags); }

    // One SCM_RIGHTS message carrying the descriptors.
    static std::string rights(const std::vector<int>& fdv)
    {
        // CMSG_SPACE counts the padding after the descriptors and CMSG_LEN does not, so the string
        // may be longer than the length in its header. The padding stays zero, and strings from
        // several calls can be joined into one control buffer.
        std::string c(CMSG_SPACE(4 * fdv.size()), '\0');
        cmsghdr h = {u32(CMSG_LEN(4 * fdv.size())), SOL_SOCKET, SCM_RIGHTS};
        std::memcpy(c.data(), &h, sizeof(h));
        std::memcpy(c.data() + sizeof(h), fdv.data(), 4 * fdv.size());
        return c;
    }
    // The descriptors of the first SCM_RIGHTS message of a control buffer.
    static std::vector<int> rights_of(const std::string& control)
    {
        std::vector<int> out;
        if (control.size() < sizeof(cmsghdr))
            return out;
        cmsghdr h;
        std::memcpy(&h, control.data(), sizeof(h));
        if (h.cmsg_level != SOL_SOCKET || h.cmsg_type != SCM_RIGHTS)
            return out;
        // The header's own length sets the end: sizeof(h) + 8 yields two descriptors, and a
        // remainder under 4 bytes is ignored.
        for (size_t off = sizeof(h); off + 4 <= h.cmsg_len; off += 4) {
            int fd;
            std::memcpy(&fd, control.data() + off, 4);
            out.push_back(fd);
        }
        return out;
    }
    __poll_t poll_mask(int fd)
    {
        int err;
        // The descriptor must be an open socket, as the result is used unchecked. The lookup takes
        // a reference on the file, which the fput below gives back.
        socket* s = sockfd_lookup(fd, &err);
        // With no queueing function the poll registers no waiter and just reports the current
        // state; the key asks for all events.
        poll_table pt = {nullptr, ~__poll_t(0)};
        __poll_t m = s->ops->poll(s->file, s, &pt);
        fput(s->file);
        return m;
    }
};

}  // namespace unixtest
