// Zerocopy receive records with the input's fields on a connection over
// the loopback: the reader has mapped its socket (read-only, shared) and
// asks through the socket-call path with the record in user memory, while
// the writer sends copied bytes and whole or partial pages (as splice
// hands them over), and may end the stream. Every byte the stream is made
// of is known, so each answer is checked: no more mapped than asked, in
// whole pages, each mapped page and each copied byte the stream's next;
// no more copied than the copy buffer holds and nothing copied into a
// buffer of no room (a size of 0 or less); the reader's position moved by
// exactly what was handed out. Reads by copying between the records move
// the stream off page boundaries and check their bytes too.
//
// Input: a settings byte (the low four bits plus one: the mapping's size
// in pages), then records, each an operation byte:
// - 0: the writer sends: a kind (1, bit 0 set: as pages), an offset into
//   the first page (2) and a length (2);
// - 1: a record: a mode byte (bit 0: the address taken modulo a page past
//   the mapping's size from the mapping's start; bit 1: the copy buffer's
//   address modulo its two pages from their start; bits 2-5 pick the
//   length given with the record from a table), then 64 bytes of record
//   (short inputs padded with zeros);
// - 2: the reader reads at most a count (2) of bytes by copying;
// - 3: the writer shuts its side down.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/mman.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/tcp_abi.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "fuzz_boot.h"
#include "tcp_fuzz.h"

namespace orvek {
namespace {

constexpr unsigned long UMEM = 0x20000000;
constexpr unsigned long UREC = UMEM;                   // the record
constexpr unsigned long ULEN = UMEM + 256;             // its length word
constexpr unsigned long UCOPY = UMEM + PAGE_SIZE;      // two pages of copy buffer
constexpr unsigned long UMEM_BYTES = 3 * PAGE_SIZE;    // nothing mapped past it
constexpr int REC_LENGTHS[16] = {64, 56, 48, 40, 36, 32, 24, 20, 16, 8, 72, 0, -1, 4, 60, 28};

// A check on an answer failed.
[[noreturn]] void fail(const char* what) { tcpfuzz::fail("tcp_zerocopy", what); }

struct fuzz_input {
    const u8* p;
    size_t n;
};

mm_struct* mm;

// The byte at an offset of the stream: no two nearby pages alike.
u8 stream_byte(u64 i) { return u8(i ^ (i >> 8) * 7 ^ (i >> 16) * 13); }

void setup(void*)
{
    tcpfuzz::loopback_up();
    mm = tcpfuzz::user_space(UMEM, UMEM_BYTES);
}

struct conn {
    socket* tx = nullptr;
    socket* rx = nullptr;
    file* rx_file = nullptr;
    unsigned long map = 0;
    unsigned long map_bytes = 0;
    u64 sent = 0;  // stream bytes the writer handed over
    u32 first_seq = 0;  // the reader's copied_seq at offset 0

    // The reader's place in the stream (a read that reaches the writer's
    // FIN moves copied_seq one past the last byte).
    u64 offset() const { return std::min(u64(tcp_sk(rx->sk)->copied_seq - first_seq), sent); }
};

void send_bytes(conn& c, tcpfuzz::reader& r)
{
    const bool pages = r.byte() & 1;
    unsigned off = r.be(2) % PAGE_SIZE;
    size_t len = r.be(2) % (8 * PAGE_SIZE);
    if (!len)
        return;
    std::vector<u8> bytes(len);
    for (size_t i = 0; i < len; i++)
        bytes[i] = stream_byte(c.sent + i);
    msghdr m{};
    m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    long n;
    if (!pages) {
        kvec v = {bytes.data(), len};
        n = kernel_sendmsg(c.tx, &m, &v, 1, len);
    } else {
        std::vector<bvec> bv;
        std::vector<page*> held;
        size_t done = 0;
        while (done < len) {
            page* pg = alloc_page(GFP_KERNEL);
            if (!pg)
                break;
            size_t part = std::min(len - done, size_t(PAGE_SIZE - off));
            std::memcpy(static_cast<u8*>(page_address(pg)) + off, bytes.data() + done, part);
            bv.push_back({pg, unsigned(part), off});
            held.push_back(pg);
            done += part;
            off = 0;
        }
        m.msg_flags |= MSG_SPLICE_PAGES;
        iov_iter_bvec(&m.msg_iter, ITER_SOURCE, bv.data(), bv.size(), done);
        n = sock_sendmsg(c.tx, &m);
        for (page* pg : held)
            put_page(pg);
    }
    if (n > 0)
        c.sent += u64(n);
}

// The user's bytes at addr equal the stream's from offset on, but for those
// in [skip, skip_end), written over after they were handed out.
void check_user_bytes(unsigned long addr, size_t n, u64 offset, unsigned long skip = 0, unsigned long skip_end = 0)
{
    std::vector<u8> got(n);
    if (n && copy_from_user(got.data(), reinterpret_cast<const void __user*>(addr), n))
        std::abort();
    for (size_t i = 0; i < n; i++)
        if ((addr + i < skip || addr + i >= skip_end) && got[i] != stream_byte(offset + i))
            fail("bytes handed out are not the stream's next");
}

void zerocopy(conn& c, tcpfuzz::reader& r)
{
    const u8 mode = r.byte();
    u8 raw[sizeof(tcp_zerocopy_receive)] = {};
    for (u8& b : raw)
        b = r.byte();
    tcp_zerocopy_receive zc;
    std::memcpy(&zc, raw, sizeof zc);
    if (mode & 1)
        zc.address = c.map + zc.address % (c.map_bytes + PAGE_SIZE);
    if (mode & 2)
        zc.copybuf_address = UCOPY + zc.copybuf_address % (2 * PAGE_SIZE);
    int len = REC_LENGTHS[mode >> 2 & 15];
    const tcp_zerocopy_receive given = zc;
    if (copy_to_user(reinterpret_cast<void __user*>(UREC), &zc, sizeof zc) ||
        copy_to_user(reinterpret_cast<void __user*>(ULEN), &len, sizeof len))
        std::abort();
    const u64 before = c.offset();
    int ret = do_sock_getsockopt(c.rx, false, IPPROTO_TCP, TCP_ZEROCOPY_RECEIVE,
                                 USER_SOCKPTR(reinterpret_cast<void __user*>(UREC)),
                                 USER_SOCKPTR(reinterpret_cast<void __user*>(ULEN)));
    const u64 moved = c.offset() - before;
    if (ret) {
        // A failed call may still have handed out pages before its error
        // (a copy-buffer fault); whatever it took is the stream's.
        if (moved > c.sent - before)
            fail("a failed call took more than was sent");
        return;
    }
    int out_len = 0;
    if (copy_from_user(&zc, reinterpret_cast<const void __user*>(UREC), sizeof zc) ||
        copy_from_user(&out_len, reinterpret_cast<const void __user*>(ULEN), sizeof out_len))
        std::abort();
    if (zc.length > given.length || zc.length % PAGE_SIZE)
        fail("more mapped than asked for, or not whole pages");
    check_user_bytes(u32(given.address), zc.length, before);
    // The copy buffer is used only by a record that holds its size.
    u64 copied = 0;
    unsigned long at = 0;
    if (size_t(len) >= __builtin_offsetof(tcp_zerocopy_receive, copybuf_len) + sizeof(int)) {
        if (given.copybuf_len <= 0 && zc.copybuf_len > 0)
            fail("bytes copied into a buffer of no room");
        if (given.copybuf_len > 0 && zc.copybuf_len > given.copybuf_len)
            fail("more copied than the buffer holds");
        if (zc.copybuf_len > 0) {
            copied = u64(zc.copybuf_len);
            at = u32(given.copybuf_address);
            // The record is written back over whatever of the buffer lies
            // under it; the rest, the length word included, holds the
            // stream's bytes.
            check_user_bytes(at, size_t(copied), before + zc.length, UREC,
                             UREC + std::min(size_t(len), sizeof zc));
        }
    }
    // A copy buffer over the length word leaves the stream's bytes there
    // (checked above): the call writes the length before it copies.
    if (!(copied && at < ULEN + sizeof(int) && at + copied > ULEN) && (out_len < 0 || out_len > len))
        fail("the record's length grew or went negative");
    if (moved != zc.length + copied)
        fail("the reader moved by other than what was handed out");
}

void copy_read(conn& c, tcpfuzz::reader& r)
{
    size_t n = r.be(2) % (4 * PAGE_SIZE) + 1;
    std::vector<u8> buf(n);
    const u64 before = c.offset();
    msghdr m{};
    kvec v = {buf.data(), n};
    int got = kernel_recvmsg(c.rx, &m, &v, 1, n, MSG_DONTWAIT);
    for (int i = 0; i < got; i++)
        if (buf[size_t(i)] != stream_byte(before + u64(i)))
            fail("a read copied other than the stream's next bytes");
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    tcpfuzz::reader r{in->p, in->p + in->n};
    tcpfuzz::in_user_space user(mm);
    conn c;
    c.map_bytes = ((r.byte() & 15) + 1) * PAGE_SIZE;
    u16 port = 0;
    socket* listener = tcpfuzz::tcp_listener(1, &port);
    c.tx = tcpfuzz::tcp_connect_to(port);
    c.rx = tcpfuzz::tcp_accept_one(listener);
    tcpfuzz::tcp_close_now(listener);
    c.first_seq = tcp_sk(c.rx->sk)->copied_seq;
    // The reader's socket as a process holds it: a file, mapped.
    c.rx_file = sock_alloc_file(c.rx, 0, nullptr);
    if (IS_ERR(c.rx_file))
        std::abort();
    c.map = vm_mmap(c.rx_file, 0, c.map_bytes, PROT_READ, MAP_SHARED, 0);
    if (IS_ERR_VALUE(c.map))
        std::abort();

    while (r.p < r.end) {
        switch (r.byte() & 3) {
        case 0:
            send_bytes(c, r);
            break;
        case 1:
            zerocopy(c, r);
            break;
        case 2:
            copy_read(c, r);
            break;
        default:
            kernel_sock_shutdown(c.tx, SHUT_WR);
            break;
        }
    }

    if (vm_munmap(c.map, c.map_bytes))
        std::abort();
    sock_no_linger(c.rx->sk);
    fput(c.rx_file);
    tcpfuzz::tcp_close_now(c.tx);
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
