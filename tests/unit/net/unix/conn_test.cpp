// AF_UNIX creation, names and connections through the system calls.
#include <orvek/fcntl.h>
#include <orvek/pid.h>
#include <orvek/mount.h>
#include <orvek/seq_file.h>
#include <orvek/socket_abi.h>

#include "unix_support.h"

namespace unixtest {
namespace {

// Drives AF_UNIX sockets through the system calls and checks three things: the errno each step
// returns, the names and peers sockets report, and how unix_sock_count moves. Arguments and
// results pass through fixed user-memory areas (PATH, DATA, ADDR, ALEN), so a later call may
// overwrite what an earlier one left there. The tests depend on order: a name is bound before
// listen, listen comes before connect, and queues are filled before the call that should find them
// full, purged or counted. Separate fixtures add a /tmp directory for names in the file system and
// a mounted proc instance for reading the socket listing.
class UnixConnTest : public UnixTest {};

TEST_F(UnixConnTest, CreationTable)
{
    struct row {
        int type;
        int protocol;
        long want;  // 0: a socket
        int sk_type;
    };
    const row rows[] = {
        {SOCK_STREAM, 0, 0, SOCK_STREAM}, {SOCK_DGRAM, 0, 0, SOCK_DGRAM},   {SOCK_SEQPACKET, 1, 0, SOCK_SEQPACKET},
        {SOCK_RAW, 0, 0, SOCK_DGRAM},     {SOCK_DGRAM, 2, -EPROTONOSUPPORT, 0}, {4, 0, -ESOCKTNOSUPPORT, 0},
    };
    // The baseline is read once, so a row that leaks a socket also makes the rows after it fail.
    int count = atomic_read(&unix_sock_count);
    for (const row& r : rows) {
        SCOPED_TRACE(r.type * 10 + r.protocol);
        long fd = call(sys_socket, {unsigned(AF_UNIX), unsigned(r.type), unsigned(r.protocol)});
        // A refused row has no descriptor to inspect or close, so it stops after the errno check.
        if (r.want) {
            EXPECT_EQ(fd, r.want);
            continue;
        }
        ASSERT_GE(fd, 0);
        // The SOCK_RAW row is the one where the requested and stored types differ: it must come
        // out as SOCK_DGRAM.
        EXPECT_EQ(sk_of(int(fd))->sk_type, r.sk_type);
        EXPECT_EQ(name(int(fd)), sun(""));  // unnamed: length 2
        EXPECT_EQ(atomic_read(&unix_sock_count), count + 1);
        close_fd(unsigned(fd));
        // The count is read back after settling, because the socket's release need not be complete
        // when close_fd returns.
        settle();
        EXPECT_EQ(atomic_read(&unix_sock_count), count);
    }
}

TEST_F(UnixConnTest, AbstractNamesAreKeptPerTypeAndBindOnce)
{
    int s1 = unix_socket(SOCK_STREAM), s2 = unix_socket(SOCK_STREAM);
    int d1 = unix_socket(SOCK_DGRAM), q1 = unix_socket(SOCK_SEQPACKET);
    const std::string ab = sun(std::string("\0", 1));  // 3 bytes
    EXPECT_EQ(bind(s1, ab), 0);
    EXPECT_EQ(name(s1), ab);
    // The same three bytes are refused here and accepted for d1 and q1 below, because a name is
    // taken per socket type and s2 has s1's type.
    EXPECT_EQ(bind(s2, ab), -EADDRINUSE);
    EXPECT_EQ(bind(d1, ab), 0);
    EXPECT_EQ(bind(q1, ab), 0);
    // The name asked for is free, so the error comes from s1 having a name, not from a clash.
    EXPECT_EQ(bind(s1, sun(std::string("\0x", 2))), -EINVAL);  // already named
    // Any byte counts: names differing in a trailing zero differ.
    EXPECT_EQ(bind(s2, sun(std::string("\0\0", 2))), 0);
}

// Covers both ends of the length range. The address is the 2-byte family plus the name, so 2 + 109
// = 111 bytes is refused and 2 + 1 + 107 = 110 is accepted. A length of exactly 2 asks for an
// automatic name.
TEST_F(UnixConnTest, AddressLengthsAndAutobind)
{
    struct row {
        std::string addr;
        long want;
    };
    const row rows[] = {
        {sun(std::string(109, 'a')), -EINVAL},                 // 111 bytes
        {std::string("\x02\x00", 2) + std::string("\0ab", 3), -EINVAL},  // another family
        {std::string("\x01", 1), -EINVAL},                     // shorter than the family
    };
    for (const row& r : rows) {
        // Each row gets a fresh socket, so the -EINVAL can't come from a name bound by an earlier
        // row.
        int fd = unix_socket(SOCK_DGRAM);
        EXPECT_EQ(bind(fd, r.addr), r.want);
    }
    int fd = unix_socket(SOCK_DGRAM);
    ASSERT_EQ(bind(fd, sun("")), 0);  // length 2: automatic
    std::string n = name(fd);
    // 2 bytes of family, the leading zero of an abstract name and five lower-case hex digits make
    // 8, so the loop below checks bytes 3 to 7.
    ASSERT_EQ(n.size(), 8u);
    EXPECT_EQ(n[2], '\0');
    for (int i = 3; i < 8; i++)
        EXPECT_TRUE(std::isdigit(n[size_t(i)]) || (n[size_t(i)] >= 'a' && n[size_t(i)] <= 'f')) << n;
    EXPECT_EQ(bind(fd, sun("")), 0);  // already named: nothing changes
    EXPECT_EQ(name(fd), n);
    // A 110-byte abstract name is the longest.
    int big = unix_socket(SOCK_DGRAM);
    EXPECT_EQ(bind(big, sun(std::string("\0", 1) + std::string(107, 'z'))), 0);
    EXPECT_EQ(name(big).size(), 110u);
}

class UnixPathTest : public UnixTest {
protected:
    void SetUp() override
    {
        UnixTest::SetUp();
        // The length passed to put_bytes includes the terminating zero: four characters plus one.
        put_bytes(PATH, "/tmp", 5);
        long r = call(sys_mkdir, {PATH, 0777});
        // An existing directory is accepted because a previous test may have made it.
        ASSERT_TRUE(r == 0 || r == -EEXIST) << r;
    }
    // Overwrites PATH, so a caller that keeps a path there must write it again after this call.
    // The same holds for unlink.
    bool exists(const std::string& p)
    {
        put_bytes(PATH, p.c_str(), p.size() + 1);
        return call(sys_access, {PATH, 0}) == 0;
    }
    void unlink(const std::string& p)
    {
        put_bytes(PATH, p.c_str(), p.size() + 1);
        // The result is ignored so that the helper can clear a path that may not exist.
        call(sys_unlink, {PATH});
    }
};

TEST_F(UnixPathTest, FileSystemNamesBindLookUpAndCleanUp)
{
    // Files left by an earlier run would turn the first bind into -EADDRINUSE.
    unlink("/tmp/s");
    unlink("/tmp/t");
    int a = unix_socket(SOCK_STREAM);
    ASSERT_EQ(bind(a, sun("/tmp/s")), 0);
    // The bind passed 2 + 6 = 8 bytes without a terminator, and the reported name has one zero
    // added.
    EXPECT_EQ(name(a), sun("/tmp/s") + std::string("\0", 1));  // 9 bytes
    EXPECT_TRUE(exists("/tmp/s"));
    // SIOCUNIXFILE opens the socket's file as a path-only descriptor.
    long pfd = call(sys_ioctl, {unsigned(a), SIOCUNIXFILE, 0});
    ASSERT_GE(pfd, 0);
    EXPECT_TRUE(cloexec(int(pfd)));
    EXPECT_EQ(call(sys_read, {unsigned(pfd), DATA, 4}), -EBADF);  // O_PATH
    close_fd(unsigned(pfd));
    // The path exists now: -EADDRINUSE, even for another type.
    int b = unix_socket(SOCK_DGRAM);
    // This differs from abstract names, which are kept per type: here the file itself occupies the
    // path.
    EXPECT_EQ(bind(b, sun("/tmp/s")), -EADDRINUSE);
    // A second name for a named socket: -EINVAL and the new file removed.
    EXPECT_EQ(bind(a, sun("/tmp/t")), -EINVAL);
    EXPECT_FALSE(exists("/tmp/t"));
    ASSERT_EQ(listen(a, 5), 0);
    // Lookups: a datagram socket cannot connect to the stream socket, a
    // stream socket can; a missing path and a regular file are refused.
    EXPECT_EQ(connect(b, sun("/tmp/s")), -EPROTOTYPE);
    int c = unix_socket(SOCK_STREAM);
    EXPECT_EQ(connect(c, sun("/tmp/s")), 0);
    int acc = accept(a);
    ASSERT_GE(acc, 0);
    EXPECT_EQ(name(acc), name(a));  // accepted sockets share the name
    // Asks for the peer's name: the connector sees the name the listener was bound to, through the
    // accepted socket.
    EXPECT_EQ(name(c, true), name(a));
    int d = unix_socket(SOCK_STREAM);
    EXPECT_EQ(connect(d, sun("/tmp/missing")), -ENOENT);
    put_bytes(PATH, "/tmp/reg", 9);
    long fd = call(sys_open, {PATH, O_CREAT | O_RDWR, 0644});
    ASSERT_GE(fd, 0);
    close_fd(unsigned(fd));
    // The path resolves, unlike the missing one above, but a regular file has no socket behind it.
    EXPECT_EQ(connect(d, sun("/tmp/reg")), -ECONNREFUSED);
    unlink("/tmp/reg");
    // A socket file whose socket is gone refuses too, and stays in use.
    close(a);
    // The accepted socket is still open and carries the same name, yet the path leads to the
    // closed listener, so the connect is refused.
    EXPECT_EQ(connect(d, sun("/tmp/s")), -ECONNREFUSED);
    int e = unix_socket(SOCK_STREAM);
    // Closing the socket leaves its file in place, and the path stays taken until the unlink
    // below.
    EXPECT_EQ(bind(e, sun("/tmp/s")), -EADDRINUSE);
    unlink("/tmp/s");
}

TEST_F(UnixConnTest, ListenConnectAcceptTable)
{
    // The listener is non-blocking so that accepting from an empty queue returns -EAGAIN further
    // down instead of waiting.
    int l = unix_socket(SOCK_STREAM | SOCK_NONBLOCK);
    EXPECT_EQ(listen(l, 1), -EINVAL);  // no name
    ASSERT_EQ(bind(l, sun(std::string("\0srv", 4))), 0);
    ASSERT_EQ(listen(l, 1), 0);
    int d = unix_socket(SOCK_DGRAM);
    EXPECT_EQ(listen(d, 1), -EOPNOTSUPP);
    // Backlog 1: the queue is full once it holds two requests.
    int c1 = unix_socket(SOCK_STREAM), c2 = unix_socket(SOCK_STREAM), c3 = unix_socket(SOCK_STREAM | SOCK_NONBLOCK);
    EXPECT_EQ(connect(c1, sun(std::string("\0srv", 4))), 0);
    EXPECT_EQ(connect(c1, sun(std::string("\0srv", 4))), -EISCONN);
    EXPECT_EQ(connect(c2, sun(std::string("\0srv", 4))), 0);
    // c1 and c2 already wait, which is one more than the backlog of 1. c3 is non-blocking, so it
    // gets an error instead of sleeping until there is room.
    EXPECT_EQ(connect(c3, sun(std::string("\0srv", 4))), -EAGAIN);
    // The failed attempt left c3 unconnected, so it can try another name here and the first one
    // again later.
    EXPECT_EQ(connect(c3, sun(std::string("\0none", 5))), -ECONNREFUSED);
    EXPECT_EQ(connect(d, sun(std::string("\0srv", 4))), -ECONNREFUSED);  // no datagram socket of that name
    // Accept takes them in order; the accepted socket reports the connector.
    int a1 = accept(l);
    ASSERT_GE(a1, 0);
    EXPECT_EQ(send(c1, "hello"), 5);
    // The data arriving at a1 shows that the first accept returned c1's connection.
    EXPECT_EQ(recv(a1, 16).data, "hello");
    // Accepting c1 left c2 alone in the queue, so one more request fits. The two accepts below
    // then empty it.
    EXPECT_EQ(connect(c3, sun(std::string("\0srv", 4))), 0);  // room again
    int a2 = accept(l), a3 = accept(l);
    EXPECT_GE(a2, 0);
    EXPECT_GE(a3, 0);
    EXPECT_EQ(accept(l), -EAGAIN);  // a non-blocking listener, nothing queued
    EXPECT_EQ(accept(c1), -EINVAL);  // not listening
    // A blocking listener whose receive side is shut accepts nothing.
    int l2 = unix_socket(SOCK_STREAM);
    ASSERT_EQ(bind(l2, sun(std::string("\0srv2", 5))), 0);
    ASSERT_EQ(listen(l2, 1), 0);
    // Without the shutdown the accept on this blocking listener would wait, as nothing has
    // connected.
    EXPECT_EQ(shutdown(l2, SHUT_RD), 0);
    EXPECT_EQ(accept(l2), -EINVAL);
    int c4 = unix_socket(SOCK_STREAM);
    EXPECT_EQ(connect(c4, sun(std::string("\0srv2", 5))), -ECONNREFUSED);
}

TEST_F(UnixConnTest, ClosingAListenerReleasesItsEmbryos)
{
    int l = unix_socket(SOCK_SEQPACKET);
    ASSERT_EQ(bind(l, sun(std::string("\0emb", 4))), 0);
    ASSERT_EQ(listen(l, 4), 0);
    int c = unix_socket(SOCK_SEQPACKET);
    ASSERT_EQ(connect(c, sun(std::string("\0emb", 4))), 0);
    // Taken while the listener, the connector and the embryo all exist; the later checks subtract
    // from this number.
    int count = atomic_read(&unix_sock_count);
    // The pointer is used after the listener closes and stays valid through the connector's hold
    // on the embryo, so it must not be touched after close(c).
    struct sock* embryo = unix_peer(sk_of(c));
    ASSERT_NE(embryo, nullptr);
    EXPECT_EQ(unix_sk(embryo)->listener, sk_of(l));
    close(l);
    EXPECT_TRUE(sock_flag(embryo, SOCK_DEAD));  // released with its listener
    EXPECT_EQ(atomic_read(&unix_sock_count), count - 1);  // the connector still holds the embryo
    EXPECT_EQ(recv(c, 8).ret, -ECONNRESET);
    // MSG_NOSIGNAL keeps the broken connection from raising SIGPIPE, leaving the error code to
    // check.
    EXPECT_EQ(send(c, "x", MSG_NOSIGNAL), -EPIPE);
    close(c);
    // Closing the connector frees it and the embryo it held; with the listener that makes three
    // fewer than the baseline.
    EXPECT_EQ(atomic_read(&unix_sock_count), count - 3);
}

TEST_F(UnixConnTest, ClosingWithUnreadDataResetsThePeer)
{
    for (bool unread : {false, true}) {
        SCOPED_TRACE(unread);
        int a, b;
        ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
        if (unread) {
            // The bytes go into b's queue and are never read, so b closes with data pending and a
            // reads -ECONNRESET instead of end of file.
            ASSERT_EQ(send(a, "left"), 4);
        }
        close(b);
        received r = recv(a, 8);
        EXPECT_EQ(r.ret, unread ? -ECONNRESET : 0);
        close(a);
    }
}

TEST_F(UnixConnTest, PeerCredentialsReportTheOtherSide)
{
    int l = unix_socket(SOCK_STREAM);
    ASSERT_EQ(bind(l, sun(std::string("\0cred", 5))), 0);
    ASSERT_EQ(listen(l, 4), 0);
    int c = unix_socket(SOCK_STREAM);
    ASSERT_EQ(connect(c, sun(std::string("\0cred", 5))), 0);
    int a = accept(l);
    for (int fd : {a, c}) {
        // The length is both input and output, so it is set again for each descriptor. 12 bytes
        // hold three 4-byte fields: pid, uid and gid.
        put<int>(ALEN, 12);
        ASSERT_EQ(call(sys_getsockopt, {unsigned(fd), SOL_SOCKET, SO_PEERCRED, ADDR, ALEN}), 0);
        EXPECT_EQ(get<int>(ALEN), 12);
        // One process made both ends, so both descriptors must report its thread group id, as seen
        // from its own pid namespace.
        EXPECT_EQ(get<int>(ADDR), __task_pid_nr_ns(current, PIDTYPE_TGID, task_active_pid_ns(current)));
        EXPECT_EQ(get<u32>(ADDR + 4), 0u);
    }
}

TEST_F(UnixConnTest, DatagramConnectRulesAndUnspecPurge)
{
    const std::string A = sun(std::string("\0A", 2)), B = sun(std::string("\0B", 2)), C = sun(std::string("\0C", 2));
    int a = unix_socket(SOCK_DGRAM), b = unix_socket(SOCK_DGRAM), c = unix_socket(SOCK_DGRAM);
    ASSERT_EQ(bind(a, A), 0);
    ASSERT_EQ(bind(b, B), 0);
    ASSERT_EQ(bind(c, C), 0);
    ASSERT_EQ(connect(b, C), 0);  // b talks to c only
    // b is connected to c, so it takes neither a connection nor an addressed datagram from a.
    EXPECT_EQ(connect(a, B), -EPERM);
    EXPECT_EQ(sendmsg(a, "x", 0, "", B), -EPERM);
    ASSERT_EQ(connect(c, B), 0);  // c connected back to b
    EXPECT_EQ(connect(a, C), -EPERM);
    // b queues for... a connects to nobody; c sends to b, b dissolves.
    ASSERT_EQ(send(c, "one"), 3);
    ASSERT_EQ(send(c, "two"), 3);
    // Dissolving b's connection also drops the two datagrams c had queued there. c, still
    // connected to b, learns of it through its pending error.
    EXPECT_EQ(connect(b, std::string("\0\0", 2)), 0);  // AF_UNSPEC
    EXPECT_EQ(recv(b, 8, MSG_DONTWAIT).ret, -EAGAIN);  // purged
    int err = 0;
    put<int>(ALEN, 4);
    ASSERT_EQ(call(sys_getsockopt, {unsigned(c), SOL_SOCKET, SO_ERROR, ADDR, ALEN}), 0);
    err = get<int>(ADDR);
    // SO_ERROR hands the pending error back as a positive errno, unlike the negative results of
    // the calls.
    EXPECT_EQ(err, ECONNRESET);
}

TEST_F(UnixConnTest, IoctlTable)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
    ASSERT_EQ(send(a, "12345"), 5);
    ASSERT_EQ(send(a, "1234567"), 7);
    int v;
    EXPECT_EQ(ioctl(b, FIONREAD, &v), 0);
    EXPECT_EQ(v, 5);  // the first datagram only
    EXPECT_EQ(ioctl(a, TIOCOUTQ, &v), 0);
    // The payloads add up to 5 + 7 = 12, and the buffers' own overhead pushes the figure above
    // that.
    EXPECT_GT(v, 12);  // truesize of both
    EXPECT_EQ(ioctl(a, SIOCATMARK, &v), -EOPNOTSUPP);
    EXPECT_EQ(ioctl(a, 0x1234, &v), -ENOTTY);
    int s, t;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &s, &t), 0);
    ASSERT_EQ(send(s, "12345"), 5);
    ASSERT_EQ(send(s, "1234567"), 7);
    EXPECT_EQ(recv(t, 3).ret, 3);
    EXPECT_EQ(ioctl(t, FIONREAD, &v), 0);
    // After 3 of the first 5 bytes are read, 2 + 7 = 9 remain. A stream adds up its buffers where
    // the datagram socket above reported one message.
    EXPECT_EQ(v, 9);  // unread bytes of every buffer
    int l = unix_socket(SOCK_STREAM);
    ASSERT_EQ(bind(l, sun(std::string("\0io", 3))), 0);
    ASSERT_EQ(listen(l, 1), 0);
    EXPECT_EQ(ioctl(l, FIONREAD, &v), -EINVAL);
    EXPECT_EQ(ioctl(l, SIOCUNIXFILE, &v), -ENOENT);  // an abstract name has no file
    // Calls ioctl directly so that the result pointer can be an address the kernel can't write to.
    EXPECT_EQ(call(sys_ioctl, {unsigned(t), FIONREAD, HOLE}), -EFAULT);
}

}  // namespace
}  // namespace unixtest

namespace unixtest {
namespace {

class UnixProcTest : public UnixTest {
protected:
    // The namespace's /proc/net/unix, read through a proc instance mounted
    // for the test.
    std::string read_proc_unix()
    {
        // The directory and the file system type sit 16 bytes apart in the same area, so neither
        // string overwrites the other before mount reads both.
        put_bytes(PATH, "/proc", 6);
        call(sys_mkdir, {PATH, 0555});
        put_bytes(PATH + 16, "proc", 5);
        long r = call(sys_mount, {PATH + 16, PATH, PATH + 16, 0, 0});
        // -EBUSY is accepted because proc may already be mounted there from an earlier test.
        EXPECT_TRUE(r == 0 || r == -EBUSY) << r;
        put_bytes(PATH, "/proc/net/unix", 15);
        long fd = call(sys_open, {PATH, O_RDONLY, 0});
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return "";
        std::string out;
        for (;;) {
            // The listing can exceed one 4096-byte read, so chunks are appended until a read
            // returns zero or an error.
            long n = call(sys_read, {unsigned(fd), DATA, 4096});
            if (n <= 0)
                break;
            out += get_str(DATA, size_t(n));
        }
        close_fd(unsigned(fd));
        return out;
    }
    // The listing's line of a socket, its address field cut off.
    static std::string line_of(const std::string& listing, unsigned long ino)
    {
        size_t at = 0;
        while ((at = listing.find('\n', at)) != std::string::npos) {
            // Stepping past the newline first skips the header line. It also leaves the position
            // at the start of this line, so the next search finds this line's end.
            size_t start = ++at;
            size_t end = listing.find('\n', start);
            std::string line = listing.substr(start, end - start);
            size_t colon = line.find(": ");
            if (colon == std::string::npos)
                continue;
            std::string rest = line.substr(colon + 2);
            char inostr[16];
            std::snprintf(inostr, sizeof(inostr), "%5lu", ino);
            // The inode column starts at 35: fields of 8, 8, 8, 4 and 2 characters with a space
            // after each. Comparing at a fixed offset keeps a number elsewhere in the line from
            // matching.
            if (rest.size() >= 40 && rest.substr(35, 5) == inostr)
                return rest;
        }
        // No formatted line equals this word, so a socket absent from the listing shows up plainly
        // in the failed comparison.
        return "missing";
    }
    unsigned long ino(int fd) { return sock_i_ino(sk_of(fd)); }
};

TEST_F(UnixProcTest, ListingShowsStatesFlagsAndNames)
{
    int l = unix_socket(SOCK_STREAM);
    ASSERT_EQ(bind(l, sun(std::string("\0ab", 3))), 0);
    ASSERT_EQ(listen(l, 4), 0);
    int c = unix_socket(SOCK_STREAM);
    ASSERT_EQ(connect(c, sun(std::string("\0ab", 3))), 0);
    int d = unix_socket(SOCK_DGRAM);
    ASSERT_EQ(bind(d, sun(std::string("\0x\0y", 4))), 0);
    std::string listing = read_proc_unix();
    ASSERT_EQ(listing.substr(0, listing.find('\n')), "Num       RefCount Protocol Flags    Type St Inode Path");
    char want[96];
    // The reference count is read from the socket because its value depends on who holds it. Of
    // the three sockets compared, the listener is the one with 0x10000 in its flags.
    std::snprintf(want, sizeof(want), "%08X %08X %08X %04X %02X %5lu @ab", refcount_read(&sk_of(l)->sk_refcnt), 0u,
                  0x10000u, unsigned(SOCK_STREAM), 1u, ino(l));
    EXPECT_EQ(line_of(listing, ino(l)), want);
    // The connector was never bound, so its line ends after the inode, without a trailing space.
    std::snprintf(want, sizeof(want), "%08X %08X %08X %04X %02X %5lu", refcount_read(&sk_of(c)->sk_refcnt), 0u, 0u,
                  unsigned(SOCK_STREAM), 3u, ino(c));
    EXPECT_EQ(line_of(listing, ino(c)), want);
    // Zero bytes print as @, the one inside the name as well as the leading one.
    std::snprintf(want, sizeof(want), "%08X %08X %08X %04X %02X %5lu @x@y", refcount_read(&sk_of(d)->sk_refcnt), 0u,
                  0u, unsigned(SOCK_DGRAM), 1u, ino(d));
    EXPECT_EQ(line_of(listing, ino(d)), want);
    // The embryo: established without a socket (state 02), the listener's name.
    struct sock* embryo = unix_peer(sk_of(c));
    // An embryo has inode 0, so it is searched for by state, padded inode and name instead of
    // through line_of.
    EXPECT_NE(listing.find(" 02     0 @ab\n"), std::string::npos) << listing;
    (void)embryo;
}

TEST_F(UnixProcTest, FdinfoCountsQueuedFiles)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    // The same descriptor is passed twice in one message, and the count is of passed files, not
    // distinct ones, so 2 is expected.
    ASSERT_EQ(sendmsg(a, "x", 0, rights({a, a})), 1);
    socket* sb;
    int err;
    sb = sockfd_lookup(b, &err);
    // A hand-made seq_file over a stack buffer lets the show function run without opening a proc
    // file.
    seq_file m{};
    char buf[64];
    m.buf = buf;
    m.size = sizeof(buf);
    unix_show_fdinfo(&m, sb);
    // The string is built from m.count because the buffer need not end in a zero.
    EXPECT_EQ(std::string(buf, m.count), "scm_fds: 2\n");
    // Drops the file reference that sockfd_lookup took.
    fput(sb->file);
}

}  // namespace
}  // namespace unixtest
