// Shared pieces of the TCP socket-call targets: the loopback device up,
// connections over it made without waiting, and a user address space for
// the running task (option values, zerocopy records and mappings live in
// it, as a process's do).
#pragma once

#include <cstdio>
#include <cstdlib>

#include <orvek/arch/mmu_context.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/fcntl.h>
#include <orvek/host/platform.h>
#include <orvek/in_abi.h>
#include <orvek/inet.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>

namespace tcpfuzz {

using namespace orvek;

// A check on an answer failed: which one (the target's name first),
// then the crash.
[[noreturn]] inline void fail(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// The input, read a byte or a big-endian number at a time (zeros past
// its end).
struct reader {
    const u8* p;
    const u8* end;
    bool more(size_t n) const { return size_t(end - p) >= n; }
    u8 byte() { return p < end ? *p++ : 0; }
    u32 be(int n)
    {
        u32 v = 0;
        while (n--)
            v = v << 8 | byte();
        return v;
    }
};

// The initial namespace's loopback device, up (it gives itself 127.0.0.1).
inline void loopback_up()
{
    rtnl_lock();
    if (dev_open(init_net.loopback_dev, nullptr))
        std::abort();
    rtnl_unlock();
}

inline sockaddr_in loopback_addr(u16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(port);
    a.sin_addr.s_addr = in_aton("127.0.0.1");
    return a;
}

inline socket* tcp_socket()
{
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s))
        std::abort();
    return s;
}

// A listener on a port of its own on 127.0.0.1; *port is that port.
inline socket* tcp_listener(int backlog, u16* port)
{
    socket* s = tcp_socket();
    sockaddr_in a = loopback_addr(0);
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) || kernel_listen(s, backlog))
        std::abort();
    *port = s->sk->sk_num;
    return s;
}

// A socket connecting to port: the loopback answers before the call
// returns unless the listener drops the SYN.
inline socket* tcp_connect_to(u16 port)
{
    socket* s = tcp_socket();
    sockaddr_in a = loopback_addr(port);
    int r = kernel_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a, O_NONBLOCK);
    if (r && r != -EINPROGRESS)
        std::abort();
    return s;
}

inline socket* tcp_accept_one(socket* listener)
{
    socket* s = nullptr;
    if (kernel_accept(listener, &s, O_NONBLOCK))
        std::abort();
    return s;
}

// Closes a socket at once: an orderly close of a kernel socket would wait
// for its peer for ever once its timers stop.
inline void tcp_close_now(socket* s)
{
    if (!s)
        return;
    sock_no_linger(s->sk);
    sock_release(s);
}

// An address space for the running task with size bytes of user memory
// mapped at start and room above 0x40000000 for mmap.
inline mm_struct* user_space(unsigned long start, unsigned long size)
{
    mm_struct* mm = mm_alloc();
    if (!mm)
        std::abort();
    mm->map_base = 0x40000000;
    mm->get_area = arch_get_unmapped_area;
    if (host_user_map(reinterpret_cast<unsigned long>(mm->pgd), start, size,
                      _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
    return mm;
}

// The running task in mm while the object lives; its own afterwards.
class in_user_space {
public:
    explicit in_user_space(mm_struct* mm)
        : mm_(current->mm), active_(current->active_mm), dir_(current->thread.page_dir), flags_(current->flags)
    {
        current->flags &= ~PF_KTHREAD;
        current->mm = mm;
        current->active_mm = mm;
        current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
        local_flush_tlb_all();
    }
    ~in_user_space()
    {
        current->mm = mm_;
        current->active_mm = active_;
        current->thread.page_dir = dir_;
        current->flags = flags_;
        local_flush_tlb_all();
    }
    in_user_space(const in_user_space&) = delete;
    in_user_space& operator=(const in_user_space&) = delete;

private:
    mm_struct* mm_;
    mm_struct* active_;
    unsigned long dir_;
    unsigned flags_;
};

}  // namespace tcpfuzz
