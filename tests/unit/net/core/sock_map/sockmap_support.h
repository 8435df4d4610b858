// What the socket-map tests share: the AF_INET tests' base (user memory,
// calls made straight on their handlers) with loopback up, TCP pairs over
// loopback and AF_UNIX pairs, sending and receiving through user memory,
// and the bpf() calls on socket maps: creation, updates by descriptor,
// lookups, the clang verdict programs loaded with the map they name, and
// their attachment to a map.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/net.h>
#include <orvek/rcupdate.h>
#include <orvek/skmsg.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>
#include <orvek/workqueue.h>

#include "inet_fixture.h"
#include "sockmap_progs_corpus.h"

namespace sockmaptest {

using namespace orvek;
using bytes = std::vector<u8>;
using inettest::ip;
using inettest::port;

// Must equal MAP_A in the verdict programs, or load() finds nothing to replace. Both 32-bit halves
// are 0x5eedf00d.
constexpr u64 MAP_PLACEHOLDER = 0x5eedf00d5eedf00dull;

// The length comes from strlen, so the closing zero is not part of the bytes: text("one ") gives
// 4.
inline bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }
inline std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// Helpers write their arguments to fixed places in user memory and then call the syscall handler
// directly. Each call overwrites what the one before left there, so a result has to be read out
// before the next call. Most helpers return the handler's raw result, which lets a test expect an
// error.
class SockmapTest : public inettest::InetTest {
protected:
    static constexpr unsigned long MSG = UMEM + 0x1000;
    static constexpr unsigned long IOV = UMEM + 0x1040;
    static constexpr unsigned long NAME = UMEM + 0x1400;
    static constexpr unsigned long ATTR = UMEM + 0x3000;
    static constexpr unsigned long KEY = UMEM + 0x3400;
    static constexpr unsigned long VALUE = UMEM + 0x3800;
    // Room for 0x4000 bytes up to LOG, which is 2048 instructions of 8 bytes.
    static constexpr unsigned long INSNS = UMEM + 0x4000;
    static constexpr unsigned long LOG = UMEM + 0x8000;
    // LOG starts at 0x8000, so the log ends at 0xC000, exactly where BUF begins; enlarging one
    // means moving the other.
    static constexpr u32 LOG_SIZE = 0x4000;
    static constexpr unsigned long BUF = UMEM + 0xC000;
    static constexpr size_t BUF_SIZE = UMEM_SIZE - 0xC000;

    // Descriptors of maps and programs still to be closed by TearDown; sockets are kept apart, in
    // fds.
    std::vector<int> bpf_fds;

    void TearDown() override
    {
        for (int fd : bpf_fds)
            close_fd(unsigned(fd));
        bpf_fds.clear();
        inettest::InetTest::TearDown();
        // Comes last, so that work put off by either round of closing runs before the test ends.
        drain();
    }

    // Freed psocks and maps go through grace periods and work items.
    static void drain()
    {
        // One round follows the chain from task work to RCU callbacks to work items. A work item
        // may itself queue an RCU callback, which only a further round waits for, hence the
        // repeats.
        for (int i = 0; i < 3; i++) {
            task_work_run();
            rcu_barrier();
            flush_workqueue(system_wq);
        }
    }

    // ---- bpf() ----
    static long bpf(int cmd, const bpf_attr& a)
    {
        put(ATTR, a);
        return call(sys_bpf, {unsigned(cmd), ATTR, sizeof(bpf_attr)});
    }
    int map_create(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0)
    {
        bpf_attr a;
        // bpf() passes the size of the whole union, so bytes left unset would reach the handler as
        // stray field values.
        std::memset(&a, 0, sizeof(a));
        a.map_create.map_type = type;
        a.map_create.key_size = key_size;
        a.map_create.value_size = value_size;
        a.map_create.max_entries = max_entries;
        a.map_create.map_flags = flags;
        int fd = int(bpf(BPF_MAP_CREATE, a));
        // A refused creation is returned to the caller and not recorded, so TearDown has no
        // negative number to close.
        if (fd >= 0)
            bpf_fds.push_back(fd);
        return fd;
    }
    void close_bpf(int fd)
    {
        for (auto it = bpf_fds.begin(); it != bpf_fds.end(); ++it)
            if (*it == fd) {
                // Forgotten before it is closed: otherwise TearDown would close the number again,
                // when it may already belong to another file. The erase invalidates the iterator,
                // so the loop has to stop here.
                bpf_fds.erase(it);
                break;
            }
        close_fd(unsigned(fd));
        drain();
    }
    // The value is a socket descriptor of value_size bytes.
    long update(int map_fd, const void* key, size_t key_len, u64 sock_fd, u64 flags = 0, size_t value_size = 8)
    {
        put_bytes(KEY, key, key_len);
        // The attributes carry no value size; the map's own decides how much is read. value_size
        // therefore has to match the one given to map_create().
        if (value_size == 8)
            put<u64>(VALUE, sock_fd);
        else
            put<u32>(VALUE, u32(sock_fd));
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.map_elem.map_fd = u32(map_fd);
        a.map_elem.key = KEY;
        a.map_elem.value = VALUE;
        a.map_elem.flags = flags;
        return bpf(BPF_MAP_UPDATE_ELEM, a);
    }
    long update(int map_fd, u32 index, u64 sock_fd, u64 flags = 0) { return update(map_fd, &index, 4, sock_fd, flags); }
    long lookup(int map_fd, const void* key, size_t key_len, u64* cookie)
    {
        put_bytes(KEY, key, key_len);
        // VALUE may still hold the descriptor from an update. With all ones here, a lookup that
        // writes nothing yields ~0 as the cookie instead of that leftover.
        put<u64>(VALUE, ~0ull);
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.map_elem.map_fd = u32(map_fd);
        a.map_elem.key = KEY;
        a.map_elem.value = VALUE;
        long r = bpf(BPF_MAP_LOOKUP_ELEM, a);
        if (cookie)
            *cookie = get<u64>(VALUE);
        return r;
    }
    long lookup(int map_fd, u32 index, u64* cookie = nullptr) { return lookup(map_fd, &index, 4, cookie); }
    long remove(int map_fd, const void* key, size_t key_len)
    {
        put_bytes(KEY, key, key_len);
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.map_elem.map_fd = u32(map_fd);
        a.map_elem.key = KEY;
        return bpf(BPF_MAP_DELETE_ELEM, a);
    }
    long remove(int map_fd, u32 index) { return remove(map_fd, &index, 4); }
    // The next key after key (none: the first); 4-byte keys.
    long next_key(int map_fd, const u32* key, u32* next)
    {
        if (key)
            put<u32>(KEY, *key);
        // *next is filled in even when the call fails; 0xdeadbeef there shows that no key was
        // written.
        put<u32>(VALUE, 0xdeadbeef);
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.map_elem.map_fd = u32(map_fd);
        a.map_elem.key = key ? KEY : 0;
        a.map_elem.next_key = VALUE;
        long r = bpf(BPF_MAP_GET_NEXT_KEY, a);
        *next = get<u32>(VALUE);
        return r;
    }

    // A clang program with its map placeholder turned into map_fd; the
    // program's descriptor, or the load's error (the log on failure).
    int load(const char* name, u32 type, u32 expected_attach_type, int map_fd = -1)
    {
        std::vector<bpf_insn> insns;
        for (const corpus::program& p : corpus::programs)
            if (std::strcmp(p.name, name) == 0) {
                insns.resize(p.len);
                std::memcpy(insns.data(), p.insns, p.len * sizeof(bpf_insn));
            }
        // An ASSERT needs a function returning void, so this only records the failure and the load
        // goes on.
        EXPECT_FALSE(insns.empty()) << "no program " << name;
        // A 64-bit immediate load takes two instruction slots, so the loop looks at pairs. Writing
        // the bound as i + 1 also keeps an empty program from wrapping size() - 1 around.
        for (size_t i = 0; i + 1 < insns.size(); i++) {
            if (insns[i].code == (BPF_LD | BPF_IMM | BPF_DW) && u32(insns[i].imm) == u32(MAP_PLACEHOLDER) &&
                u32(insns[i + 1].imm) == u32(MAP_PLACEHOLDER >> 32)) {
                // The source register marks the immediate as a map descriptor. The second slot
                // still holds the upper half of the placeholder and has to be cleared, since a
                // descriptor fills only the first.
                insns[i].src_reg = BPF_PSEUDO_MAP_FD;
                insns[i].imm = map_fd;
                insns[i + 1].imm = 0;
            }
        }
        put_bytes(INSNS, insns.data(), insns.size() * sizeof(bpf_insn));
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.prog_load.prog_type = type;
        a.prog_load.insn_cnt = u32(insns.size());
        a.prog_load.insns = INSNS;
        a.prog_load.expected_attach_type = expected_attach_type;
        a.prog_load.log_level = 1;
        a.prog_load.log_buf = LOG;
        a.prog_load.log_size = LOG_SIZE;
        // The JIT switch is global: it is off for this load only and put back before the result is
        // looked at, so a failed load leaves it unchanged too.
        int saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
        int fd = int(bpf(BPF_PROG_LOAD, a));
        bpf_jit_enable = saved_jit;
        // A refused load fails the test by itself, so this helper does not suit programs that are
        // expected to be rejected.
        if (fd < 0)
            ADD_FAILURE() << name << ": " << fd << "\n" << get_str(LOG, LOG_SIZE - 1);
        else
            bpf_fds.push_back(fd);
        return fd;
    }
    long attach(int prog_fd, int map_fd, u32 attach_type, u32 flags = 0)
    {
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.prog_attach.target_fd = u32(map_fd);
        a.prog_attach.attach_bpf_fd = u32(prog_fd);
        a.prog_attach.attach_type = attach_type;
        a.prog_attach.attach_flags = flags;
        return bpf(BPF_PROG_ATTACH, a);
    }
    long detach(int prog_fd, int map_fd, u32 attach_type)
    {
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.prog_attach.target_fd = u32(map_fd);
        a.prog_attach.attach_bpf_fd = u32(prog_fd);
        a.prog_attach.attach_type = attach_type;
        return bpf(BPF_PROG_DETACH, a);
    }

    // ---- Sockets ----
    int tcp_listener(unsigned p)
    {
        int fd = inet_socket(SOCK_STREAM);
        // Connections of earlier runs may still wait out their close.
        EXPECT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        EXPECT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(p)), 0);
        EXPECT_EQ(call(sys_listen, {unsigned(fd), 8}), 0);
        return fd;
    }
    // A TCP connection over loopback: the client's descriptor, the
    // accepted side's in *server.
    int tcp_pair(int listener, unsigned p, int* server)
    {
        int c = inet_socket(SOCK_STREAM);
        // Connecting before accepting works on a single thread because the listener's backlog
        // holds the finished connection. No earlier connection may be waiting there, or the accept
        // below would return that one instead.
        EXPECT_EQ(connect_in(c, ip(127, 0, 0, 1), port(p)), 0);
        int s = int(call(sys_accept4, {unsigned(listener), 0, 0, 0}));
        EXPECT_GE(s, 0);
        if (s >= 0)
            fds.push_back(s);
        *server = s;
        return c;
    }
    int unix_pair(int type, int* b)
    {
        // A gap between NAME and ATTR; the two descriptors land here as ints, 4 bytes apart.
        unsigned long sv = UMEM + 0x1800;
        long r = call(sys_socketpair, {unsigned(AF_UNIX), unsigned(type), 0, sv});
        EXPECT_EQ(r, 0);
        int a = get<int>(sv);
        *b = get<int>(sv + 4);
        fds.push_back(a);
        fds.push_back(*b);
        return a;
    }
    // Does not block by default, as no other thread would make room. The count can be short: under
    // msg_apply4, "abcdxyz" returns 4.
    long send(int fd, const bytes& data, int flags = MSG_DONTWAIT)
    {
        put_bytes(BUF, data.data(), data.size());
        return call(sys_sendto, {unsigned(fd), BUF, unsigned(data.size()), unsigned(flags), 0, 0});
    }
    long recv(int fd, size_t len, bytes* data = nullptr, int flags = MSG_DONTWAIT)
    {
        long r = call(sys_recvfrom, {unsigned(fd), BUF, unsigned(len), unsigned(flags), 0, 0});
        if (data) {
            // Cleared even when the call fails, so after -EAGAIN the caller sees no bytes from an
            // earlier receive; a negative r skips the loop.
            data->clear();
            for (long i = 0; i < r; i++)
                data->push_back(get<u8>(BUF + unsigned(i)));
        }
        return r;
    }
    // Everything readable now, up to max bytes.
    bytes recv_all(int fd, size_t max = 4096)
    {
        bytes all, part;
        // Each call asks only for what is left: with max 200 and 60 bytes read, the next asks for
        // 140. End of stream, an empty queue and an error all end the loop alike, so tests that
        // care which it was call recv().
        while (all.size() < max && recv(fd, max - all.size(), &part) > 0)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }
};

}  // namespace sockmaptest
