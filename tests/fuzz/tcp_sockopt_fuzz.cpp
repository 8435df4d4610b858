// Socket options on TCP sockets in every state a full socket holds, set
// and read with the input's levels, numbers, lengths and bytes through the
// socket-call path with the values in user memory, between writes and
// reads that fill and drain the queues. Each input makes its sockets over
// the loopback, where a segment is delivered before the call that sent it
// returns, and checks each one's state once made:
//  0 a new one (CLOSE);
//  1 a listener (LISTEN);
//  2, 3 a connection and its accepted end (ESTABLISHED, with unread data
//    when asked);
//  4 a connection whose SYN the full listener drops (SYN_SENT);
//  5, 6 one half closed (FIN_WAIT1 at the side that shut down, CLOSE_WAIT
//    at the other: the FIN's acknowledgement waits for the delayed-ACK
//    timer);
//  7, 8 one half closed whose passive end then wrote a byte, the segment
//    acknowledging the FIN (FIN_WAIT2), and shut down in repair mode with
//    its queue set to the send queue, so that its FIN is queued and counted
//    sent but never transmitted (LAST_ACK);
//  9 one end of a connection that shut down the same way, left repair
//    mode and then took its peer's FIN, which does not acknowledge its own
//    (CLOSING), and 10 that peer, whose FIN the CLOSING end acknowledged
//    (FIN_WAIT2);
//  11 a Fast Open listener taking SYNs with data without a cookie
//    (LISTEN), 12 its child, accepted before the handshake's last ACK
//    (SYN_RECV), and 13 the client, which holds that ACK back for its
//    first data (ESTABLISHED, quick ACKs off);
// the options themselves take sockets into repair mode and out, and the
// input's writes and reads move them on. TIME_WAIT is not among them: a
// connection entering it moves to a minisocket, and its socket is done
// and reads CLOSE. The board's tick does not run, so no timer fires and
// every state holds for the whole input. A successful read never reports
// more bytes than it was given room for, never succeeds with a negative
// length, and leaves the user memory past what it reports as it was.
//
// Input: a settings byte (bit 0: 3000 bytes each way on the connection,
// left unread; bit 1: client and server Fast Open on), then records, each
// an operation byte whose bits 2-5 pick the socket (of the fourteen,
// modulo 14, numbered as above) and whose low two bits say what to do:
// - 0, set, and 1, get: a level selector (modulo 5: 0 or 1 TCP, 2
//   SOL_SOCKET, 3 IPPROTO_IP, 4 the byte after it as a signed level), the option
//   number (2, signed), the length (4, signed), a count of value bytes (1)
//   and that many bytes, put at the start of the value's user memory (the
//   rest of its two pages holds 0xa5; lengths past them fault);
// - 2: a write of a count (1) of bytes that follow;
// - 3: a read of at most a count (1) of bytes with the flags of the next
//   byte (bit 0 MSG_PEEK, bit 1 MSG_OOB, bit 2 MSG_TRUNC).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/tcp_abi.h>
#include <orvek/uaccess.h>

#include "fuzz_boot.h"
#include "tcp_fuzz.h"

namespace orvek {
namespace {

constexpr unsigned long UMEM = 0x20000000;
constexpr unsigned long UVAL = UMEM;                 // two pages of option value
constexpr unsigned long VAL_BYTES = 2 * PAGE_SIZE;
constexpr unsigned long ULEN = UMEM + VAL_BYTES;     // the length word
constexpr unsigned long UMEM_BYTES = 3 * PAGE_SIZE;  // nothing mapped past it
constexpr unsigned SOCKS = 14;

// A check on an answer failed.
[[noreturn]] void fail(const char* what) { tcpfuzz::fail("tcp_sockopt", what); }

struct fuzz_input {
    const u8* p;
    size_t n;
};

mm_struct* mm;
u8 fill[VAL_BYTES];

void setup(void*)
{
    tcpfuzz::loopback_up();
    mm = tcpfuzz::user_space(UMEM, UMEM_BYTES);
    std::memset(fill, 0xa5, sizeof fill);
}

int level_of(tcpfuzz::reader& r)
{
    switch (r.byte() % 5) {
    case 0:
    case 1:
        return IPPROTO_TCP;
    case 2:
        return SOL_SOCKET;
    case 3:
        return IPPROTO_IP;
    default:
        return s8(r.byte());
    }
}

long write_some(socket* s, const u8* p, size_t n, int flags)
{
    msghdr m{};
    m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL | flags;
    kvec v = {const_cast<u8*>(p), n};
    return kernel_sendmsg(s, &m, &v, 1, n);
}

// Sets an int option at the TCP level for the set-up; it must take.
void set_tcp(socket* s, int name, int v)
{
    if (do_sock_setsockopt(s, false, IPPROTO_TCP, name, KERNEL_SOCKPTR(&v), sizeof v))
        std::abort();
}

void shut(socket* s)
{
    if (kernel_sock_shutdown(s, SHUT_WR))
        std::abort();
}

// Aborts the input unless the set-up left the socket in the state: a
// change that breaks the set-up shows at once.
void expect(socket* s, int state, const char* what)
{
    if (s->sk->sk_state != state)
        fail(what);
}

// A shutdown whose FIN is queued and counted sent but not transmitted:
// in repair mode a send queue only starts the timers.
void shut_silently(socket* s)
{
    set_tcp(s, TCP_REPAIR, TCP_REPAIR_ON);
    set_tcp(s, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE);
    shut(s);
    set_tcp(s, TCP_REPAIR, TCP_REPAIR_OFF_NO_WP);
}

void option(socket* s, bool get, tcpfuzz::reader& r)
{
    int level = level_of(r);
    int name = s16(u16(r.be(2)));
    int len = int(r.be(4));
    size_t n = r.byte();
    if (!r.more(n))
        n = size_t(r.end - r.p);
    std::vector<u8> val(fill, fill + VAL_BYTES);
    std::memcpy(val.data(), r.p, n);
    r.p += n;
    if (copy_to_user(reinterpret_cast<void __user*>(UVAL), val.data(), VAL_BYTES) ||
        copy_to_user(reinterpret_cast<void __user*>(ULEN), &len, sizeof len))
        std::abort();
    auto* uval = reinterpret_cast<void __user*>(UVAL);
    if (!get) {
        do_sock_setsockopt(s, false, level, name, USER_SOCKPTR(uval), len);
        return;
    }
    int ret = do_sock_getsockopt(s, false, level, name, USER_SOCKPTR(uval), USER_SOCKPTR(reinterpret_cast<void __user*>(ULEN)));
    if (ret)
        return;
    int out = 0;
    std::vector<u8> after(VAL_BYTES);
    if (copy_from_user(&out, reinterpret_cast<const void __user*>(ULEN), sizeof out) ||
        copy_from_user(after.data(), uval, VAL_BYTES))
        std::abort();
    // No success for a negative length, and never more than the room.
    if (len < 0 || out < 0 || out > len)
        fail("a read succeeded with a negative length or reported more than its room");
    // A zerocopy record names a copy buffer, which may lie in the value's
    // memory; every other read writes only what it reports.
    if (level == IPPROTO_TCP && name == TCP_ZEROCOPY_RECEIVE)
        return;
    if (size_t(out) < VAL_BYTES && std::memcmp(after.data() + out, val.data() + out, VAL_BYTES - size_t(out)))
        fail("a read wrote past the length it reported");
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    tcpfuzz::reader r{in->p, in->p + in->n};
    tcpfuzz::in_user_space user(mm);
    const u8 set = r.byte();
    const int saved_fastopen = init_net.ipv4.sysctl_tcp_fastopen;
    if (set & 2)
        init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;

    socket* socks[SOCKS] = {};
    u16 port = 0;
    socks[0] = tcpfuzz::tcp_socket();
    // A backlog of none takes one connection into its queue; the next
    // SYN is dropped until that one is accepted.
    socks[1] = tcpfuzz::tcp_listener(0, &port);
    socks[2] = tcpfuzz::tcp_connect_to(port);
    socks[4] = tcpfuzz::tcp_connect_to(port);
    socks[3] = tcpfuzz::tcp_accept_one(socks[1]);
    socks[5] = tcpfuzz::tcp_connect_to(port);
    socks[6] = tcpfuzz::tcp_accept_one(socks[1]);
    shut(socks[5]);

    socks[7] = tcpfuzz::tcp_connect_to(port);
    socks[8] = tcpfuzz::tcp_accept_one(socks[1]);
    shut(socks[7]);
    static const u8 one = 'x';
    if (write_some(socks[8], &one, 1, 0) != 1)
        std::abort();
    shut_silently(socks[8]);

    socks[9] = tcpfuzz::tcp_connect_to(port);
    socks[10] = tcpfuzz::tcp_accept_one(socks[1]);
    shut_silently(socks[9]);
    shut(socks[10]);

    // The Fast Open child: the client's SYN carries a byte and needs no
    // cookie, the listener makes the child at once, and the client, quick
    // ACKs off, keeps the SYN-ACK's acknowledgement for data that never
    // comes.
    init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    socks[11] = tcpfuzz::tcp_socket();
    set_tcp(socks[11], TCP_FASTOPEN, 1);
    set_tcp(socks[11], TCP_FASTOPEN_NO_COOKIE, 1);
    sockaddr_in fo_addr = tcpfuzz::loopback_addr(0);
    if (kernel_bind(socks[11], reinterpret_cast<sockaddr*>(&fo_addr), sizeof fo_addr) || kernel_listen(socks[11], 1))
        std::abort();
    const u16 fo_port = socks[11]->sk->sk_num;
    socks[13] = tcpfuzz::tcp_socket();
    set_tcp(socks[13], TCP_FASTOPEN_NO_COOKIE, 1);
    set_tcp(socks[13], TCP_QUICKACK, 0);
    fo_addr = tcpfuzz::loopback_addr(fo_port);
    {
        msghdr m{};
        m.msg_name = &fo_addr;
        m.msg_namelen = sizeof fo_addr;
        m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL | MSG_FASTOPEN;
        kvec v = {const_cast<u8*>(&one), 1};
        if (kernel_sendmsg(socks[13], &m, &v, 1, 1) != 1)
            std::abort();
    }
    socks[12] = tcpfuzz::tcp_accept_one(socks[11]);
    init_net.ipv4.sysctl_tcp_fastopen = saved_fastopen;
    if (set & 2)
        init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;

    expect(socks[0], TCP_CLOSE, "the new socket is not in CLOSE");
    expect(socks[1], TCP_LISTEN, "the listener is not in LISTEN");
    expect(socks[2], TCP_ESTABLISHED, "the connection is not ESTABLISHED");
    expect(socks[3], TCP_ESTABLISHED, "the accepted end is not ESTABLISHED");
    expect(socks[4], TCP_SYN_SENT, "the dropped connection is not in SYN_SENT");
    expect(socks[5], TCP_FIN_WAIT1, "the half closed end is not in FIN_WAIT1");
    expect(socks[6], TCP_CLOSE_WAIT, "its peer is not in CLOSE_WAIT");
    expect(socks[7], TCP_FIN_WAIT2, "the end whose FIN was acknowledged is not in FIN_WAIT2");
    expect(socks[8], TCP_LAST_ACK, "the silently shut passive end is not in LAST_ACK");
    expect(socks[9], TCP_CLOSING, "the end whose FIN crossed is not in CLOSING");
    expect(socks[10], TCP_FIN_WAIT2, "the peer of the CLOSING end is not in FIN_WAIT2");
    expect(socks[11], TCP_LISTEN, "the Fast Open listener is not in LISTEN");
    expect(socks[12], TCP_SYN_RECV, "the Fast Open child is not in SYN_RECV");
    expect(socks[13], TCP_ESTABLISHED, "the Fast Open client is not ESTABLISHED");

    if (set & 1) {
        static const u8 data[3000] = {};
        write_some(socks[2], data, sizeof data, 0);
        write_some(socks[3], data, sizeof data, 0);
    }

    while (r.more(1)) {
        const u8 op = r.byte();
        socket* s = socks[(op >> 2 & 15) % SOCKS];
        switch (op & 3) {
        case 0:
        case 1:
            option(s, op & 1, r);
            break;
        case 2: {
            size_t n = r.byte();
            if (!r.more(n))
                n = size_t(r.end - r.p);
            write_some(s, r.p, n, 0);
            r.p += n;
            break;
        }
        default: {
            size_t n = r.byte();
            u8 f = r.byte();
            int flags = MSG_DONTWAIT | ((f & 1) ? MSG_PEEK : 0) | ((f & 2) ? MSG_OOB : 0) | ((f & 4) ? MSG_TRUNC : 0);
            u8 buf[256];
            msghdr m{};
            kvec v = {buf, n};
            kernel_recvmsg(s, &m, &v, 1, n, flags);
            break;
        }
        }
    }

    for (socket* s : socks)
        tcpfuzz::tcp_close_now(s);
    init_net.ipv4.sysctl_tcp_fastopen = saved_fastopen;
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
