// Family and protocol registration, socket creation through socket(),
// socketpair() and accept(), and the cleanup of every failed creation.
#include <string>

#include "internal.h"
#include "lib/fault_inject.h"
#include "sock_fixture.h"
#include "support/own_process.h"

namespace socktest {
namespace {

class Registry : public SockTest {};

TEST_F(Registry, FamilyRegistrationRefusesBadNumbersAndTakenSlotsLoggingOnlySuccess)
{
    console_capture log;
    net_proto_family high = {.family = NPROTO, .create = tdgram_create, .owner = nullptr};
    EXPECT_EQ(sock_register(&high), -ENOBUFS);
    EXPECT_NE(log.text().find("protocol 46 >= NPROTO(46)"), std::string::npos) << log.text();

    log_text.clear();
    net_proto_family dup = {.family = TDGRAM_FAMILY, .create = tdgram_create, .owner = nullptr};
    EXPECT_EQ(sock_register(&dup), -EEXIST);
    // A refused registration is not announced as registered.
    EXPECT_EQ(log.text().find("NET: Registered"), std::string::npos) << log.text();

    net_proto_family fresh = {.family = 40, .create = tdgram_create, .owner = nullptr};
    ASSERT_FALSE(sock_is_registered(40));
    EXPECT_EQ(sock_register(&fresh), 0);
    EXPECT_NE(log.text().find("NET: Registered PF_VSOCK protocol family"), std::string::npos) << log.text();
    EXPECT_TRUE(sock_is_registered(40));
    sock_unregister(40);
    EXPECT_FALSE(sock_is_registered(40));
    EXPECT_NE(log.text().find("NET: Unregistered PF_VSOCK protocol family"), std::string::npos);
    EXPECT_FALSE(sock_is_registered(46));
    EXPECT_FALSE(sock_is_registered(-1));
}

TEST_F(Registry, ProtocolIndicesRunOutAtSixtyFourWithoutLeftoverCachesAndAreReusedLowestFirst)
{
    std::vector<proto> protos(70);
    std::vector<proto*> done;
    int first_failure = -1;
    for (size_t i = 0; i < protos.size(); i++) {
        proto& p = protos[i];
        p.obj_size = sizeof(struct sock);
        snprintf(p.name, sizeof(p.name), "TPROTO%zu", i);
        int err = proto_register(&p, 1);
        if (err) {
            EXPECT_EQ(err, -ENOSPC);
            EXPECT_EQ(p.slab, nullptr);
            first_failure = int(i);
            break;
        }
        done.push_back(&p);
    }
    // Other protocols of the build hold some of the 64 indices.
    ASSERT_GE(first_failure, 1);
    EXPECT_LE(done.size(), 63u);
    unsigned freed = done[3]->inuse_idx;
    unsigned freed2 = done[1]->inuse_idx;
    proto_unregister(done[3]);
    proto_unregister(done[1]);
    EXPECT_EQ(done[1]->slab, nullptr);
    proto again{};
    again.obj_size = sizeof(struct sock);
    std::strcpy(again.name, "TPROTO-again");
    ASSERT_EQ(proto_register(&again, 0), 0);
    EXPECT_EQ(again.inuse_idx, freed < freed2 ? freed : freed2);
    proto_unregister(&again);
    for (size_t i = 0; i < done.size(); i++)
        if (i != 1 && i != 3)
            proto_unregister(done[i]);
}

TEST_F(Registry, ProtocolWithMemoryCounterNeedsItsLimitsBeforeAnyCache)
{
    console_capture log;
    atomic_t mem{};
    int fw = 0;
    long limits[3] = {1, 2, 3};
    struct {
        bool sysctl_mem, fw_alloc;
        const char* message;
    } rows[] = {
        {false, true, "sock: TMEM: missing sysctl_mem"},
        {true, false, "sock: TMEM: missing per_cpu_fw_alloc"},
    };
    for (auto& row : rows) {
        proto p{};
        p.obj_size = sizeof(struct sock);
        std::strcpy(p.name, "TMEM");
        p.memory_allocated = &mem;
        p.sysctl_mem = row.sysctl_mem ? limits : nullptr;
        p.per_cpu_fw_alloc = row.fw_alloc ? &fw : nullptr;
        EXPECT_EQ(proto_register(&p, 1), -EINVAL);
        EXPECT_EQ(p.slab, nullptr);
        EXPECT_NE(log.text().find(row.message), std::string::npos) << log.text();
    }
}

TEST_F(Registry, SocketCreationTable)
{
    struct row {
        int family, type;
        int expect;
        std::vector<std::string> requests;
    } rows[] = {
        {TDGRAM_FAMILY, SOCK_DGRAM | 0x100, -EINVAL, {}},
        {TDGRAM_FAMILY, 11, -EINVAL, {}},
        {46, SOCK_DGRAM, -EAFNOSUPPORT, {}},
        {-1, SOCK_DGRAM, -EAFNOSUPPORT, {}},
        {44, SOCK_DGRAM, -EAFNOSUPPORT, {"net-pf-44"}},
        {TDGRAM_FAMILY, SOCK_STREAM, -ESOCKTNOSUPPORT, {}},
        {TDGRAM_FAMILY, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, {}},
    };
    for (auto& r : rows) {
        module_requests().clear();
        long fd = call(sys_socket, {unsigned(r.family), unsigned(r.type), 0});
        if (fd >= 0)
            fds.push_back(int(fd));
        if (r.expect)
            EXPECT_EQ(fd, r.expect) << r.family << "/" << r.type;
        else
            EXPECT_GE(fd, 0) << r.family << "/" << r.type;
        EXPECT_EQ(module_requests(), r.requests) << r.family << "/" << r.type;
    }
    // socketpair checks the same flags and families.
    module_requests().clear();
    EXPECT_EQ(call(sys_socketpair, {unsigned(TDGRAM_FAMILY), unsigned(SOCK_DGRAM | 0x100), 0, UMEM}), -EINVAL);
    EXPECT_EQ(call(sys_socketpair, {46u, unsigned(SOCK_DGRAM), 0, UMEM}), -EAFNOSUPPORT);
    EXPECT_EQ(call(sys_socketpair, {unsigned(TDGRAM_FAMILY), unsigned(SOCK_DGRAM), 0, HOLE - 4}), -EFAULT);
    EXPECT_TRUE(module_requests().empty());
    int fd = fds.back();
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->f_flags & O_NONBLOCK);
    EXPECT_TRUE(f->f_mode & FMODE_NOWAIT);
    EXPECT_TRUE(cloexec(int(fd)));
    fput(f);
}

// Logged once in a boot: the case has a process of its own.
TEST_F(Registry, InetPacketSocketsBecomePacketSocketsAndAreLoggedOnce)
{
    if (test_support::ran_in_own_process())
        return;
    console_capture log;
    for (int i = 0; i < 2; i++) {
        module_requests().clear();
        // The packet family is built in: no module is asked for.
        long fd = call(sys_socket, {unsigned(AF_INET), unsigned(SOCK_PACKET), 0});
        ASSERT_GE(fd, 0);
        fds.push_back(int(fd));
        struct sock* sk = sk_of(int(fd));
        ASSERT_NE(sk, nullptr);
        EXPECT_EQ(sk->sk_family, AF_PACKET);
        EXPECT_TRUE(module_requests().empty());
    }
    std::string text = log.text();
    size_t at = text.find("uses obsolete (PF_INET,SOCK_PACKET)");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("uses obsolete", at + 1), std::string::npos) << text;
}

// What a failed creation could leave behind.
struct leftovers {
    int free_fd;
    s64 files;
    long inodes;
    int socks;
    bool operator==(const leftovers&) const = default;
};

leftovers count_now(net* n)
{
    int fd = get_unused_fd_flags(0);
    put_unused_fd(unsigned(fd));
    return {fd, nr_files, icache_counters.nr_inodes, sock_inuse_get(n)};
}

TEST_F(Registry, FailureAtEachAllocationLeavesNothingBehind)
{
    struct {
        const char* what;
        std::function<long()> run;
    } calls[] = {
        {"socket", [&] { return call(sys_socket, {unsigned(TDGRAM_FAMILY), unsigned(SOCK_DGRAM), 0}); }},
        {"socketpair",
         [&] { return call(sys_socketpair, {unsigned(TDGRAM_FAMILY), unsigned(SOCK_DGRAM), 0, UMEM}); }},
    };
    for (auto& c : calls) {
        bool succeeded = false;
        for (int pass = 0; pass < 40 && !succeeded; pass++) {
            settle();
            leftovers before = count_now(netns());
            long r;
            {
                fault::scope fail(pass);
                r = c.run();
            }
            if (r >= 0) {
                succeeded = true;
                // Creation makes several allocations; each was refused once.
                EXPECT_GE(pass, 3) << c.what;
                if (std::string(c.what) == "socket") {
                    close_fd(unsigned(r));
                } else {
                    close_fd(unsigned(get<int>(UMEM)));
                    close_fd(unsigned(get<int>(UMEM + 4)));
                }
                settle();
                EXPECT_EQ(count_now(netns()), before) << c.what << " after success";
                break;
            }
            settle();
            EXPECT_TRUE(r == -ENOMEM || r == -ENFILE || r == -ENOBUFS) << c.what << " pass " << pass << " " << r;
            leftovers after = count_now(netns());
            EXPECT_EQ(after, before) << c.what << " failing after " << pass << " allocations";
        }
        EXPECT_TRUE(succeeded) << c.what;
    }
}

TEST_F(Registry, CreateFailureLeavesNoOpsOrSockAndNothingElse)
{
    settle();
    leftovers before = count_now(netns());
    ctl().create_error = -EPROTONOSUPPORT;
    EXPECT_EQ(call(sys_socket, {unsigned(TDGRAM_FAMILY), unsigned(SOCK_DGRAM), 0}), -EPROTONOSUPPORT);
    ctl().create_error = 0;
    settle();
    EXPECT_EQ(count_now(netns()), before);
}

TEST_F(Registry, AcceptTable)
{
    int lfd = socket_fd();
    ASSERT_GE(lfd, 0);
    struct row {
        int fd;
        int flags;
        int accept_error;
        bool getname_fails;
        bool want_addr;
        int expect;
    } rows[] = {
        {lfd, 0x100, 0, false, false, -EINVAL},
        {9999, 0, 0, false, false, -EBADF},
        {lfd, 0, -EAGAIN, false, false, -EAGAIN},
        {lfd, 0, 0, true, true, -ECONNABORTED},
        {lfd, SOCK_CLOEXEC, 0, false, false, 0},
    };
    for (auto& r : rows) {
        settle();
        leftovers before = count_now(netns());
        ctl().accept_error = r.accept_error;
        ctl().getname_fails = r.getname_fails;
        put<int>(UMEM + 256, 128);
        long fd = call(sys_accept4, {unsigned(r.fd), r.want_addr ? UMEM : 0, r.want_addr ? UMEM + 256 : 0,
                                     unsigned(r.flags)});
        ctl().accept_error = 0;
        ctl().getname_fails = false;
        if (r.expect) {
            EXPECT_EQ(fd, r.expect);
            settle();
            EXPECT_EQ(count_now(netns()), before) << r.expect;
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(cloexec(int(fd)));
            // Named after the listener's protocol.
            file* f = fget(unsigned(fd));
            ASSERT_NE(f, nullptr);
            EXPECT_STREQ(reinterpret_cast<const char*>(f->f_path.dentry->d_name.name), "TDGRAM");
            fput(f);
            close_fd(unsigned(fd));
        }
    }
}

}  // namespace
}  // namespace socktest
