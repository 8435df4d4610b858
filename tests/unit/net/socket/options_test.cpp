// SOL_SOCKET options through setsockopt and getsockopt, the last-stamp
// ioctls, receive time-stamp messages and the SOL_SOCKET control messages
// of a send.
#include <tuple>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/filter.h>
#include <orvek/timekeeping.h>

#include <orvek/jiffies.h>
#include <orvek/sched/core.h>
#include <orvek/timer.h>

#include "net/testnic/test_nic.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

// Sets and reads SOL_SOCKET options on one datagram socket through the system calls, and looks
// into the sock itself for what getsockopt does not show. SetUp opens the socket; set and get then
// pass values through the same user memory at VAL, so each call overwrites what the last one left
// there. Permission rules are checked by running a body with its capabilities removed. Time-stamp
// tests use a connected pair, change the queued packet before it is read, and decode the control
// messages word by word. State kept outside the socket, such as the filter compiler switch or a
// registered device, is restored by the test that changed it.
class Options : public SockTest {
protected:
    static constexpr unsigned long VAL = UMEM, LEN = UMEM + 256;
    int fd = -1;

    void SetUp() override
    {
        // The base set-up comes first because opening the socket relies on the fixture being
        // ready.
        SockTest::SetUp();
        fd = socket_fd();
        ASSERT_GE(fd, 0);
    }
    long set(int opt, const void* v, unsigned len)
    {
        put_bytes(VAL, v, len);
        return call(sys_setsockopt, {unsigned(fd), unsigned(SOL_SOCKET), unsigned(opt), VAL, len});
    }
    long set_int(int opt, int v) { return set(opt, &v, sizeof(v)); }
    // getsockopt with a buffer of len bytes: the result, and the bytes and
    // length written.
    long get(int opt, int len, std::string* bytes, int* outlen = nullptr)
    {
        // The known fill replaces whatever an earlier set left at the same address, so stale input
        // cannot pass for output.
        std::vector<char> fill(64, '\x5a');
        put_bytes(VAL, fill.data(), fill.size());
        put<int>(LEN, len);
        long r = call(sys_getsockopt, {unsigned(fd), unsigned(SOL_SOCKET), unsigned(opt), VAL, LEN});
        // The length is read back even when the call fails, because some errors report the size
        // needed. The qualified name is required since this class's own get hides the fixture's.
        int l = SockTest::get<int>(LEN);
        if (outlen)
            *outlen = l;
        // Lengths outside 1 to 63 give an empty string, so a failed call with a negative length
        // does not turn into a huge read.
        if (bytes)
            *bytes = get_str(VAL, size_t(l > 0 && l < 64 ? l : 0));
        return r;
    }
    int get_int(int opt)
    {
        std::string b;
        EXPECT_EQ(get(opt, 4, &b), 0) << opt;
        int v = 0;
        // At most four bytes are copied, so a failed or short read leaves the remaining bytes of v
        // at 0.
        std::memcpy(&v, b.data(), b.size() < 4 ? b.size() : 4);
        return v;
    }
    // Runs body with no capabilities.
    static void unprivileged(const std::function<void()>& body)
    {
        cred* c = prepare_creds();
        ASSERT_NE(c, nullptr);
        c->cap_effective = 0;
        const cred* old = override_creds(c);
        // A fatal assertion inside body returns from body alone, so the old credentials are still
        // restored afterwards.
        body();
        revert_creds(old);
        put_cred(c);
    }
};

// Takes the value by reference, so an array keeps its full size: two s32 give 8 bytes, not the
// size of a pointer.
template <typename T>
std::string bytes_of(const T& v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
}

// The rows run in order on one socket, so a refused set must read back what an earlier row stored:
// SO_BUSY_POLL stays 50 after -1 is rejected. Buffer sizes are doubled, 50000 giving 100000, with
// a floor of 2240 for receiving and 4480 for sending. The plain options are capped at 180224
// before doubling, and -1 lands on that cap, while the force options go beyond it.
TEST_F(Options, IntegerOptionTable)
{
    struct row {
        int opt;
        int value;
        long set_result;
        int read_back;  // what getsockopt of read_opt gives afterwards
        int read_opt = 0;  // 0: the option itself
    } rows[] = {
        {SO_RCVBUF, 1000, 0, 2240},
        {SO_RCVBUF, -1, 0, 2 * 180224},
        {SO_RCVBUF, 50000, 0, 100000},
        {SO_SNDBUF, 1000, 0, 4480},
        {SO_SNDBUF, 1 << 30, 0, 2 * 180224},
        {SO_SNDBUFFORCE, -5, 0, 4480, SO_SNDBUF},
        {SO_RCVBUFFORCE, 1 << 30, 0, 2 * 0x3fffffff, SO_RCVBUF},
        {SO_SNDBUFFORCE, 1, 0, -ENOPROTOOPT},
        {SO_RCVBUFFORCE, 1, 0, -ENOPROTOOPT},
        {SO_PRIORITY, 6, 0, 6},
        {SO_PRIORITY, 7, 0, 7},
        {SO_REUSEADDR, 5, 0, 1},
        {SO_KEEPALIVE, 1, 0, 1},
        {SO_BROADCAST, 9, 0, 1},
        {SO_OOBINLINE, 1, 0, 1},
        {SO_DONTROUTE, 1, 0, 1},
        {SO_NO_CHECK, 1, 0, 1},
        {SO_RCVLOWAT, 0, 0, 1},
        {SO_RCVLOWAT, -3, 0, 0x7fffffff},
        {SO_RCVLOWAT, 10, 0, 10},
        {SO_MARK, 99, 0, 99},
        {SO_RXQ_OVFL, 1, 0, 1},
        {SO_WIFI_STATUS, 1, 0, 1},
        {SO_NOFCS, 1, 0, 1},
        {SO_SELECT_ERR_QUEUE, 1, 0, 1},
        {SO_BUSY_POLL, 50, 0, 50},
        {SO_BUSY_POLL, -1, -EINVAL, 50},
        {SO_PEEK_OFF, 12, 0, 12},
        {SO_PASSCRED, 1, 0, 1},
        {SO_PASSSEC, 1, 0, 1},
        {SO_PASSPIDFD, 1, 0, 1},
        {SO_BUF_LOCK, 3, 0, 3},
        {SO_BUF_LOCK, 4, -EINVAL, 3},
        {SO_TXREHASH, 2, -EINVAL, 0},
        {SO_TXREHASH, 1, 0, 1},
        {SO_RESERVE_MEM, 0, -EOPNOTSUPP, 0},
        {SO_RESERVE_MEM, -1, -EINVAL, 0},
        {SO_LOCK_FILTER, 1, 0, 1},
        {SO_LOCK_FILTER, 0, -EPERM, 1},
        {SO_ZEROCOPY, 1, -EOPNOTSUPP, 0},
        {SO_REUSEPORT, 1, -EOPNOTSUPP, 0},
        {SO_TYPE, 1, -ENOPROTOOPT, SOCK_DGRAM},
        {SO_PROTOCOL, 1, -ENOPROTOOPT, 0},
        {SO_DOMAIN, 1, -ENOPROTOOPT, TDGRAM_FAMILY},
        {SO_SNDLOWAT, 5, -ENOPROTOOPT, 1},
        {SO_ACCEPTCONN, 1, -ENOPROTOOPT, 0},
        {SO_BPF_EXTENSIONS, 1, -ENOPROTOOPT, 64},
        {SO_INCOMING_CPU, 3, 0, 3},
        {SO_BSDCOMPAT, 1, 0, 0},
        {SO_MAX_PACING_RATE, 1000, 0, 1000},
        {SO_MAX_PACING_RATE, -1, 0, -1},
        {SO_BUSY_POLL_BUDGET, 70000, -EINVAL, -ENOPROTOOPT},
        {SO_BUSY_POLL_BUDGET, 16, 0, -ENOPROTOOPT},
        {SO_BINDTOIFINDEX, -1, -EINVAL, 0},
        {SO_BINDTOIFINDEX, 4, 0, 4},
        {SO_PREFER_BUSY_POLL, 1, 0, 1},
        {SO_RCVMARK, 1, 0, 1},
        {22, 1, -ENOPROTOOPT, -ENOPROTOOPT},
        {31, 1, -ENOPROTOOPT, -ENOPROTOOPT},
        {54, 1, -ENOPROTOOPT, -ENOPROTOOPT},
        {1000, 1, -ENOPROTOOPT, -ENOPROTOOPT},
    };
    for (auto& r : rows) {
        EXPECT_EQ(set_int(r.opt, r.value), r.set_result) << "option " << r.opt << " = " << r.value;
        std::string b;
        // The force options cannot be read themselves, so their effect is read through the plain
        // buffer option.
        long g = get(r.read_opt ? r.read_opt : r.opt, 4, &b);
        // A read_back between -199 and -1 means that getsockopt itself fails with that error. The
        // pacing rate is excepted because -1 is a real value there.
        if (r.read_back < 0 && r.read_back > -200 && r.opt != SO_MAX_PACING_RATE) {
            EXPECT_EQ(g, r.read_back) << "option " << r.opt;
            continue;
        }
        ASSERT_EQ(g, 0) << "option " << r.opt;
        int v;
        std::memcpy(&v, b.data(), 4);
        EXPECT_EQ(v, r.read_back) << "option " << r.opt << " = " << r.value;
    }
}

TEST_F(Options, ShortLengthsAndTheirEdges)
{
    int v = 1;
    // Three bytes cannot hold an int, so the value is refused, not padded.
    EXPECT_EQ(set(SO_REUSEADDR, &v, 3), -EINVAL);
    EXPECT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(SOL_SOCKET), unsigned(SO_REUSEADDR), VAL, unsigned(-1)}),
              -EINVAL);
    // The int starts two bytes before the hole, so only half of it can be read.
    EXPECT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(SOL_SOCKET), unsigned(SO_REUSEADDR), HOLE - 2, 4}),
              -EFAULT);
    // The stored value is 0x12345 doubled, 0x2468a. It is wider than 16 bits, so a two-byte read
    // visibly loses its upper part.
    ASSERT_EQ(set_int(SO_RCVBUF, 0x12345), 0);
    // A 2-byte read copies 2 bytes (the low ones on a little-endian host)
    // and reports 2.
    std::string b;
    int len = 0;
    EXPECT_EQ(get(SO_RCVBUF, 2, &b, &len), 0);
    EXPECT_EQ(len, 2);
    int full = get_int(SO_RCVBUF);
    EXPECT_EQ(b, std::string(reinterpret_cast<const char*>(&full), 2));
    EXPECT_EQ(get(SO_RCVBUF, -1, &b), -EINVAL);
    // A zero length is no error: nothing is copied and 0 is reported.
    EXPECT_EQ(get(SO_RCVBUF, 0, &b, &len), 0);
    EXPECT_EQ(len, 0);
    // A longer buffer gets the value's own size.
    EXPECT_EQ(get(SO_RCVBUF, 40, &b, &len), 0);
    EXPECT_EQ(len, 4);
}

// Times are kept in ticks of 10 ms and rounded up, so 1 microsecond reads back as 10000 and 3 s
// plus 1 microsecond as 3 s and 10000. At 100 ticks a second, 21474835 s is 2147483500 ticks, near
// the top of a signed 32-bit count; it is taken as no timeout and reads back as zero. Microseconds
// must lie between 0 and 999999.
TEST_F(Options, TimeoutsInTicks)
{
    struct row {
        bool old_layout;
        s64 sec, usec;
        long result;
        s64 read_sec, read_usec;
    } rows[] = {
        {true, 0, 1, 0, 0, 10000},
        {true, 2, 500000, 0, 2, 500000},
        {false, 3, 1, 0, 3, 10000},
        {true, 0, 0, 0, 0, 0},
        {true, 21474835, 0, 0, 0, 0},
        {true, 1, 1000000, -EDOM, 0, 0},
        {true, 1, -1, -EDOM, 0, 0},
    };
    for (auto& r : rows) {
        int opt = r.old_layout ? SO_RCVTIMEO_OLD : SO_RCVTIMEO_NEW;
        long got;
        if (r.old_layout) {
            s32 tv[2] = {s32(r.sec), s32(r.usec)};
            got = set(opt, tv, sizeof(tv));
        } else {
            s64 tv[2] = {r.sec, r.usec};
            got = set(opt, tv, sizeof(tv));
        }
        EXPECT_EQ(got, r.result) << r.sec << "." << r.usec;
        // A refused row leaves the previous row's timeout in place, so there is nothing of its own
        // to read back.
        if (r.result)
            continue;
        std::string b;
        // The buffer is large enough for both layouts, so the reported length, 8 or 16, shows
        // which one was written.
        ASSERT_EQ(get(opt, 16, &b), 0);
        if (r.old_layout) {
            ASSERT_EQ(b.size(), 8u);
            s32 tv[2];
            std::memcpy(tv, b.data(), 8);
            EXPECT_EQ(tv[0], r.read_sec);
            EXPECT_EQ(tv[1], r.read_usec);
        } else {
            ASSERT_EQ(b.size(), 16u);
            s64 tv[2];
            std::memcpy(tv, b.data(), 16);
            EXPECT_EQ(tv[0], r.read_sec);
            EXPECT_EQ(tv[1], r.read_usec);
        }
    }
    s32 tv[2] = {1, 0};
    EXPECT_EQ(set(SO_SNDTIMEO_OLD, tv, 7), -EINVAL);
    // Eight bytes make a whole old structure but only half of the new one, which needs 16.
    EXPECT_EQ(set(SO_SNDTIMEO_NEW, tv, 8), -EINVAL);
    // A negative time makes receives non-blocking.
    console_capture log;
    s32 neg[2] = {-1, 0};
    EXPECT_EQ(set(SO_RCVTIMEO_OLD, neg, sizeof(neg)), 0);
    // Zero in this field means do not wait, unlike a zero passed in by the user, which means no
    // timeout.
    EXPECT_EQ(sk_of(fd)->sk_rcvtimeo, 0);
    // The task's name and pid stand between and after these two pieces, so the message is matched
    // in parts.
    EXPECT_NE(log.text().find("sock: sock_set_timeout: `"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("' (pid "), std::string::npos);
}

TEST_F(Options, LingerTxtimeTimestampingAndCookies)
{
    s32 ling[2] = {1, 5};
    EXPECT_EQ(set(SO_LINGER, ling, 7), -EINVAL);
    EXPECT_EQ(set(SO_LINGER, ling, 8), 0);
    std::string b;
    ASSERT_EQ(get(SO_LINGER, 8, &b), 0);
    EXPECT_EQ(b, bytes_of(ling));
    // Five seconds are stored as 500 ticks.
    EXPECT_EQ(sk_of(fd)->sk_lingertime, 500ul);
    s32 forever[2] = {1, -1};
    EXPECT_EQ(set(SO_LINGER, forever, 8), 0);
    // A linger time of -1 is taken as a very large number of seconds and held at the longest
    // timeout.
    EXPECT_EQ(sk_of(fd)->sk_lingertime, static_cast<unsigned long>(MAX_SCHEDULE_TIMEOUT_TICKS));

    // The third word makes the 12-byte call point at real memory, so its refusal is due to the
    // length alone: the structure must be exactly 8 bytes.
    u32 txt[3] = {1, 3, 0};
    EXPECT_EQ(set(SO_TXTIME, txt, 12), -EINVAL);
    EXPECT_EQ(set(SO_TXTIME, txt, 8), 0);
    ASSERT_EQ(get(SO_TXTIME, 8, &b), 0);
    EXPECT_EQ(b, std::string(reinterpret_cast<const char*>(txt), 8));
    u32 bad[2] = {1, 4};
    // Flag value 4 lies outside the accepted bits, while 3 above passes.
    EXPECT_EQ(set(SO_TXTIME, bad, 8), -EINVAL);

    // Eight bytes are the structure; any other length only the flags.
    s32 ts[2] = {SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, 7};
    EXPECT_EQ(set(SO_TIMESTAMPING_OLD, ts, 8), 0);
    ASSERT_EQ(get(SO_TIMESTAMPING_OLD, 8, &b), 0);
    // The 7 is not kept: without SOF_TIMESTAMPING_BIND_PHC among the flags the clock number reads
    // back as 0.
    s32 want[2] = {ts[0], 0};
    EXPECT_EQ(b, bytes_of(want));
    // The count is global and other sockets may hold it too, so only the change is checked.
    // Clearing the flags gives up this socket's share.
    int users = net_timestamp_users();
    EXPECT_EQ(set_int(SO_TIMESTAMPING_OLD, 0), 0);
    EXPECT_EQ(net_timestamp_users(), users - 1);
    EXPECT_EQ(set_int(SO_TIMESTAMPING_OLD, 1 << 17), -EINVAL);
    // This flag only refines SOF_TIMESTAMPING_OPT_ID and is refused without it. The next one
    // likewise depends on a flag that is absent.
    EXPECT_EQ(set_int(SO_TIMESTAMPING_OLD, SOF_TIMESTAMPING_OPT_ID_TCP), -EINVAL);
    EXPECT_EQ(set_int(SO_TIMESTAMPING_OLD, SOF_TIMESTAMPING_OPT_STATS), -EINVAL);
    console_capture log;
    EXPECT_EQ(set_int(SO_TIMESTAMPING_OLD, SOF_TIMESTAMPING_BIND_PHC), -EOPNOTSUPP);
    EXPECT_NE(log.text().find("sock: sock_timestamping_bind_phc: sock not bind to device"), std::string::npos);
    EXPECT_EQ(set_int(SO_TIMESTAMPING_OLD, SOF_TIMESTAMPING_OPT_ID), 0);
    // Turning on packet numbering starts the key at 0.
    EXPECT_EQ(atomic_read(&sk_of(fd)->sk_tskey), 0);
    // The new option's structure reads back only while the new layout is on.
    ASSERT_EQ(get(SO_TIMESTAMPING_NEW, 8, &b), 0);
    EXPECT_EQ(b, std::string(8, '\0'));

    u64 c1 = 0, c2 = 0;
    // The cookie needs room for all 8 bytes and is not cut short as an int option would be.
    EXPECT_EQ(get(SO_COOKIE, 7, &b), -EINVAL);
    ASSERT_EQ(get(SO_COOKIE, 8, &b), 0);
    std::memcpy(&c1, b.data(), 8);
    ASSERT_EQ(get(SO_COOKIE, 8, &b), 0);
    std::memcpy(&c2, b.data(), 8);
    EXPECT_NE(c1, 0u);
    // The cookie is non-zero and stays the same for the socket, so two queries must agree.
    EXPECT_EQ(c1, c2);
    // A buffer that is too long is refused here as well: the length must be exactly 8.
    EXPECT_EQ(get(SO_NETNS_COOKIE, 16, &b), -EINVAL);
    ASSERT_EQ(get(SO_NETNS_COOKIE, 8, &b), 0);
    EXPECT_EQ(b, bytes_of(netns()->net_cookie));

    u32 mem[9];
    ASSERT_EQ(get(SO_MEMINFO, 64, &b), 0);
    // Nine words are 36 bytes, which is what gets reported for the 64-byte buffer.
    ASSERT_EQ(b.size(), sizeof(mem));
    std::memcpy(mem, b.data(), sizeof(mem));
    EXPECT_EQ(mem[SK_MEMINFO_RCVBUF], u32(sk_of(fd)->sk_rcvbuf));
    EXPECT_EQ(mem[SK_MEMINFO_WMEM_ALLOC], 0u);
}

TEST_F(Options, PeerOptionsWithoutAPeer)
{
    std::string b;
    ASSERT_EQ(get(SO_PEERCRED, 12, &b), 0);
    // Without a peer the process id is 0, and the user and group ids are -1.
    s32 cred_none[3] = {0, -1, -1};
    EXPECT_EQ(b, bytes_of(cred_none));
    EXPECT_EQ(get(SO_PEERGROUPS, 64, &b), -ENODATA);
    EXPECT_EQ(get(SO_PEERPIDFD, 4, &b), -ENODATA);
    EXPECT_EQ(get(SO_PEERNAME, 16, &b), -ENOTCONN);
    int len = -1;
    // An unbound socket is a success with length 0, not an error.
    ASSERT_EQ(get(SO_BINDTODEVICE, 16, &b, &len), 0);
    EXPECT_EQ(len, 0);
    char dev[] = "eth0";
    EXPECT_EQ(set(SO_BINDTODEVICE, dev, 5), -ENODEV);
    // A zero length means unbind, so the name is not looked up and the call succeeds even though
    // no such device exists.
    EXPECT_EQ(set(SO_BINDTODEVICE, dev, 0), 0);
}

// Binding by name finds the device in the socket's namespace and stores its
// index; reading gives the name back, and nothing once the device is gone.
TEST_F(Options, BindToDeviceByName)
{
    net_device* dev = test_nic::alloc({.name = "tbind%d"});
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(register_netdev(dev), 0);
    // Registration fills in the number in the name, so it is copied only now. The copy is still
    // needed after the device has been freed.
    char name[16] = {};
    std::strncpy(name, dev->name, sizeof name - 1);
    const int index = dev->ifindex;
    ASSERT_EQ(set(SO_BINDTODEVICE, name, unsigned(std::strlen(name))), 0);
    EXPECT_EQ(sk_of(fd)->sk_bound_dev_if, index);
    std::string b;
    int len = -1;
    EXPECT_EQ(get(SO_BINDTODEVICE, 15, &b), -EINVAL) << "below 16 bytes";
    ASSERT_EQ(get(SO_BINDTODEVICE, 16, &b, &len), 0);
    // The reported length counts the terminator, although the name was set without one.
    EXPECT_EQ(len, int(std::strlen(name)) + 1);
    EXPECT_EQ(std::string(b.c_str()), name);
    // A longer name is cut to 15 bytes before the look-up.
    char longer[40] = {};
    // If the device is tbind0, the first 15 bytes are tbind0-and-more, which names no device.
    std::snprintf(longer, sizeof longer, "%s-and-more-bytes", name);
    EXPECT_EQ(set(SO_BINDTODEVICE, longer, unsigned(std::strlen(longer))), -ENODEV);
    EXPECT_EQ(sk_of(fd)->sk_bound_dev_if, index) << "a failed look-up changes nothing";
    unregister_netdev(dev);
    free_netdev(dev);
    EXPECT_EQ(get(SO_BINDTODEVICE, 16, &b, &len), -ENODEV) << "the bound index names no device";
    // Unbinding works although the stored index no longer names a device.
    EXPECT_EQ(set(SO_BINDTODEVICE, name, 0), 0);
    EXPECT_EQ(sk_of(fd)->sk_bound_dev_if, 0);
}

// Binding stamps to a PTP virtual clock needs a bound device that has the
// clock; devices here have none.
TEST_F(Options, TimestampingBindPhcNeedsABoundDeviceWithTheClock)
{
    struct row {
        const char* what;
        bool bind_device;
        bool device_gone;
        long want;
        bool logged;
    };
    const row rows[] = {
        {"unbound", false, false, -EOPNOTSUPP, true},
        {"bound to a device without virtual clocks", true, false, -EINVAL, false},
        {"bound to an index that names no device", true, true, -EOPNOTSUPP, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        net_device* dev = nullptr;
        if (r.bind_device) {
            dev = test_nic::alloc({.name = "tphc%d"});
            ASSERT_NE(dev, nullptr);
            ASSERT_EQ(register_netdev(dev), 0);
            // The index is written directly, so the row depends on the time-stamp option alone and
            // not on the bind option.
            sk_of(fd)->sk_bound_dev_if = dev->ifindex;
            if (r.device_gone) {
                unregister_netdev(dev);
                free_netdev(dev);
                // Clearing the pointer keeps the clean-up at the end of the loop from freeing the
                // device twice.
                dev = nullptr;
            }
        }
        // The capture starts afresh for each row, so a message logged by an earlier row is not
        // counted.
        console_capture log;
        s32 ts[2] = {SOF_TIMESTAMPING_BIND_PHC, 0};
        EXPECT_EQ(set(SO_TIMESTAMPING_OLD, ts, 8), r.want);
        EXPECT_EQ(log.text().find("sock: sock_timestamping_bind_phc: sock not bind to device") != std::string::npos,
                  r.logged);
        EXPECT_EQ(sk_of(fd)->sk_bind_phc, 0);
        EXPECT_EQ(sk_of(fd)->sk_tsflags & SOF_TIMESTAMPING_BIND_PHC, 0u) << "the flags are not stored";
        // Unbinds the socket so that the next row starts without a device.
        sk_of(fd)->sk_bound_dev_if = 0;
        if (dev) {
            unregister_netdev(dev);
            free_netdev(dev);
        }
    }
}

TEST_F(Options, PeerGroupsReportTheNeededLength)
{
    struct sock* sk = sk_of(fd);
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    group_list* g = groups_alloc(3);
    ASSERT_NE(g, nullptr);
    g->gids[0] = 10;
    g->gids[1] = 20;
    g->gids[2] = 30;
    set_groups(c, g);
    // The credentials hold their own reference to the list, so the one from the allocation is
    // dropped.
    put_group_info(g);
    // The reference from prepare_creds passes to the socket along with the pointer, which is why
    // this test does not put it.
    sk->sk_peer_cred = c;
    std::string b;
    int len = 0;
    // Three groups of 4 bytes need 12. The call fails for a buffer of 8 but still writes 12 as the
    // length, so a caller can retry with enough room.
    EXPECT_EQ(get(SO_PEERGROUPS, 8, &b, &len), -ERANGE);
    EXPECT_EQ(len, 12);
    ASSERT_EQ(get(SO_PEERGROUPS, 12, &b, &len), 0);
    u32 want[3] = {10, 20, 30};
    EXPECT_EQ(b, bytes_of(want));
    ASSERT_EQ(get(SO_PEERCRED, 12, &b), 0);
    s32 cr[3];
    std::memcpy(cr, b.data(), 12);
    EXPECT_EQ(u32(cr[1]), from_kuid_munged(current_user_ns(), c->euid));
}

TEST_F(Options, CapabilityChecks)
{
    unprivileged([&] {
        // Priorities 0 to 6 are open to everyone; values on either side, 7 and -1, need a
        // capability.
        EXPECT_EQ(set_int(SO_PRIORITY, 7), -EPERM);
        EXPECT_EQ(set_int(SO_PRIORITY, -1), -EPERM);
        EXPECT_EQ(set_int(SO_PRIORITY, 6), 0);
        EXPECT_EQ(set_int(SO_DEBUG, 1), -EACCES);
        // Switching debugging off is allowed to anyone; only switching it on is restricted.
        EXPECT_EQ(set_int(SO_DEBUG, 0), 0);
        EXPECT_EQ(set_int(SO_MARK, 1), -EPERM);
        EXPECT_EQ(set_int(SO_SNDBUFFORCE, 1), -EPERM);
        EXPECT_EQ(set_int(SO_RCVBUFFORCE, 1), -EPERM);
        EXPECT_EQ(set_int(SO_PREFER_BUSY_POLL, 1), -EPERM);
        EXPECT_EQ(set_int(SO_BUSY_POLL_BUDGET, 100), -EPERM);
        u32 txt[2] = {0, 0};
        EXPECT_EQ(set(SO_TXTIME, txt, 8), -EPERM);
        // The first binding of an unbound socket needs no capability, but changing an existing one
        // does.
        EXPECT_EQ(set_int(SO_BINDTOIFINDEX, 3), 0);
        EXPECT_EQ(set_int(SO_BINDTOIFINDEX, 4), -EPERM);  // already bound
    });
    EXPECT_EQ(set_int(SO_DEBUG, 1), 0);
    EXPECT_EQ(get_int(SO_DEBUG), 1);
}

// A program's option calls pass the checks whatever task it interrupted,
// and run under the lock its caller holds.
TEST_F(Options, ProgramsPassTheCapabilityChecks)
{
    struct sock* sk = sk_of(fd);
    ASSERT_NE(sk, nullptr);
    unprivileged([&] {
        // The run context marks the task as executing a program. It lives on this stack, so the
        // old one must be put back before the body returns.
        bpf_run_ctx ctx;
        bpf_run_ctx* old = bpf_set_run_ctx(&ctx);
        int v = 7;
        // In program context the option call does not take the socket lock itself, so the caller
        // must hold it across both calls.
        lock_sock(sk);
        EXPECT_EQ(sk_setsockopt(sk, SOL_SOCKET, SO_PRIORITY, KERNEL_SOCKPTR(&v), sizeof(v)), 0);
        v = 0x55;
        EXPECT_EQ(sk_setsockopt(sk, SOL_SOCKET, SO_MARK, KERNEL_SOCKPTR(&v), sizeof(v)), 0);
        release_sock(sk);
        bpf_reset_run_ctx(old);
        EXPECT_EQ(sk->sk_priority, 7u);
        EXPECT_EQ(sk->sk_mark, 0x55u);
    });
}

TEST_F(Options, AttachingAFilterToTcpNeedsNetworkAdministration)
{
    // The switch is global. It is off while the filter is attached and is restored at the end.
    int saved_jit = bpf_jit_enable;
    bpf_jit_enable = 0;
    bpf_classic_insn prog[] = {{0x06, 0, 0, 0xffff}};
    // The instructions sit well away from VAL, because set copies the bpf_fprog there and would
    // overwrite them.
    put_bytes(UMEM + 4096, prog, sizeof(prog));
    bpf_fprog f = {1, 0, reinterpret_cast<bpf_classic_insn*>(UMEM + 4096)};
    struct sock* sk = sk_of(fd);
    // The rule looks at family, type and protocol only.
    u16 family = sk->sk_family, type = sk->sk_type, protocol = sk->sk_protocol;
    sk->sk_family = AF_INET;
    sk->sk_type = SOCK_STREAM;
    sk->sk_protocol = 6;  // TCP
    // The refusal must come before anything is attached, so the filter pointer is still null
    // afterwards.
    unprivileged([&] { EXPECT_EQ(set(SO_ATTACH_FILTER, &f, sizeof(f)), -EPERM); });
    EXPECT_EQ(sk->sk_filter, nullptr);
    EXPECT_EQ(set(SO_ATTACH_FILTER, &f, sizeof(f)), 0);
    sk->sk_family = family;
    sk->sk_type = type;
    sk->sk_protocol = protocol;
    // Other sockets need no capability.
    unprivileged([&] { EXPECT_EQ(set(SO_ATTACH_FILTER, &f, sizeof(f)), 0); });
    // The second attach replaced the first filter instead of stacking on it, so one detach removes
    // everything and the next finds none.
    EXPECT_EQ(set_int(SO_DETACH_FILTER, 0), 0);
    EXPECT_EQ(set_int(SO_DETACH_FILTER, 0), -ENOENT);
    settle();
    bpf_jit_enable = saved_jit;
}

TEST_F(Options, ErrorIsTakenOnceThenTheSoftError)
{
    struct sock* sk = sk_of(fd);
    sk->sk_err = EIO;
    sk->sk_err_soft = ETIMEDOUT;
    // The hard error is reported first and cleared by the read. The soft error follows on the next
    // read and is cleared as well.
    EXPECT_EQ(get_int(SO_ERROR), EIO);
    EXPECT_EQ(get_int(SO_ERROR), ETIMEDOUT);
    EXPECT_EQ(get_int(SO_ERROR), 0);
}

TEST_F(Options, StampIoctlReportsNoPacketThenTheTimeOfTheQuery)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    file* f = fget(unsigned(b));
    ASSERT_NE(f, nullptr);
    // The query fails because nothing has been received yet, but it still has a lasting effect on
    // the socket.
    EXPECT_EQ(f->f_op->unlocked_ioctl(f, SIOCGSTAMP_OLD, UMEM), -ENOENT);
    put_bytes(UMEM + 512, "x", 1);
    ASSERT_EQ(call(sys_send, {unsigned(a), UMEM + 512, 1, 0}), 1);
    // The stamp query switched stamping on; the packet's stamp is recorded.
    // A packet without a stamp records 0, reported as the time of the query.
    sk_buff* skb = skb_peek(&sk_of(b)->sk_receive_queue);
    ASSERT_NE(skb, nullptr);
    skb->tstamp = 0;
    ASSERT_EQ(call(sys_recv, {unsigned(b), UMEM + 600, 16, 0}), 1);
    s64 before = ktime_get_real();
    ASSERT_EQ(f->f_op->unlocked_ioctl(f, SIOCGSTAMP_NEW, UMEM), 0);
    s64 sec = SockTest::get<s64>(UMEM), usec = SockTest::get<s64>(UMEM + 8);
    s64 got = sec * 1000000000 + usec * 1000;
    // The reply has microsecond resolution, so the lower bound is rounded down to a whole
    // microsecond. Otherwise a query within the same microsecond could appear to come before it.
    EXPECT_GE(got, before / 1000 * 1000);
    EXPECT_LE(got, ktime_get_real());
    // The time stays: a second query reads the same.
    ASSERT_EQ(f->f_op->unlocked_ioctl(f, SIOCGSTAMPNS_OLD, UMEM), 0);
    EXPECT_EQ(SockTest::get<s32>(UMEM), s32(sec));
    // This form reports nanoseconds, which are divided down to match the microseconds of the first
    // reply.
    EXPECT_EQ(SockTest::get<s32>(UMEM + 4) / 1000, s32(usec));
    fput(f);
}

TEST_F(Options, ReceiveStampMessages)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    struct sock* sk = sk_of(b);
    int one = 1;
    put_bytes(VAL, &one, 4);
    // The call is made directly because set works on fd, while this test receives on the second
    // socket of the pair.
    ASSERT_EQ(call(sys_setsockopt, {unsigned(b), unsigned(SOL_SOCKET), unsigned(SO_TIMESTAMP_OLD), VAL, 4}), 0);
    s32 ts = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    put_bytes(VAL, &ts, 4);
    ASSERT_EQ(call(sys_setsockopt, {unsigned(b), unsigned(SOL_SOCKET), unsigned(SO_TIMESTAMPING_OLD), VAL, 4}), 0);
    sock_set_flag(sk, SOCK_RCVMARK);
    put_bytes(UMEM + 512, "x", 1);
    ASSERT_EQ(call(sys_send, {unsigned(a), UMEM + 512, 1, 0}), 1);
    sk_buff* skb = skb_peek(&sk->sk_receive_queue);
    ASSERT_NE(skb, nullptr);
    // The fixed stamp of 5.123456789 s shows both resolutions: 123456 in the microsecond message
    // and 123456789 in the nanosecond one.
    skb->tstamp = 5 * 1000000000LL + 123456789;
    skb->mark = 42;

    const unsigned long hdr = UMEM + 1024, iov = UMEM + 1100, data = UMEM + 1200, cbuf = UMEM + 2048;
    u32 v[2] = {u32(data), 16};
    put(iov, v);
    user_msghdr h = {0, 0, u32(iov), 1, u32(cbuf), 200, 0};
    put(hdr, h);
    ASSERT_EQ(call(sys_recvmsg, {unsigned(b), hdr, 0}), 1);
    // The control length is the sixth 32-bit word of the header, at offset 20. The kernel replaces
    // the 200 passed in with the bytes used.
    u32 clen = SockTest::get<u32>(hdr + 20);
    // SO_TIMESTAMP (8 + 12), SCM_TIMESTAMPING (24 + 12), SO_MARK (4 + 12).
    EXPECT_EQ(clen, 20u + 36u + 16u);
    std::string c = get_str(cbuf, clen);
    // Each message starts with three words, length, level and type, so its data begins 12 bytes
    // in.
    auto word = [&](size_t off) {
        u32 w;
        std::memcpy(&w, c.data() + off, 4);
        return w;
    };
    EXPECT_EQ(word(0), 20u);
    EXPECT_EQ(word(4), u32(SOL_SOCKET));
    EXPECT_EQ(word(8), u32(SO_TIMESTAMP_OLD));
    EXPECT_EQ(word(12), 5u);
    EXPECT_EQ(word(16), 123456u);
    EXPECT_EQ(word(20), 36u);
    EXPECT_EQ(word(28), u32(SO_TIMESTAMPING_OLD));
    EXPECT_EQ(word(32), 5u);
    EXPECT_EQ(word(36), 123456789u);
    // The third message starts at 20 + 36 = 56.
    EXPECT_EQ(word(56 + 8), u32(SO_MARK));
    EXPECT_EQ(word(56 + 12), 42u);
    // The flags word follows at offset 24. With 72 of 200 bytes used, nothing may be marked as cut
    // off.
    EXPECT_EQ(SockTest::get<s32>(hdr + 24) & MSG_CTRUNC, 0);
}

// A hardware stamp asked for with its packet information: the packet's
// length from its MAC header comes first, then the stamp as the third time.
// A packet without a MAC header gets the stamp alone.
TEST_F(Options, HardwareStampWithPacketInformation)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    struct sock* sk = sk_of(b);
    s32 ts = SOF_TIMESTAMPING_RAW_HARDWARE | SOF_TIMESTAMPING_OPT_PKTINFO;
    put_bytes(VAL, &ts, 4);
    ASSERT_EQ(call(sys_setsockopt, {unsigned(b), unsigned(SOL_SOCKET), unsigned(SO_TIMESTAMPING_OLD), VAL, 4}), 0);
    for (bool mac : {true, false}) {
        SCOPED_TRACE(mac);
        put_bytes(UMEM + 512, "xyz", 3);
        ASSERT_EQ(call(sys_send, {unsigned(a), UMEM + 512, 3, 0}), 3);
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        ASSERT_NE(skb, nullptr);
        // The stamp is written into the queued packet because no hardware supplies one here.
        skb_shinfo(skb)->hw_tstamp = 7 * 1000000000ULL + 5;
        if (mac)
            skb_reset_mac_header(skb);
        else
            skb->mac_header = 0xffff;
        const unsigned long hdr = UMEM + 1024, iov = UMEM + 1100, data = UMEM + 1200, cbuf = UMEM + 2048;
        u32 v[2] = {u32(data), 16};
        put(iov, v);
        user_msghdr h = {0, 0, u32(iov), 1, u32(cbuf), 200, 0};
        put(hdr, h);
        ASSERT_EQ(call(sys_recvmsg, {unsigned(b), hdr, 0}), 3);
        u32 clen = SockTest::get<u32>(hdr + 20);
        std::string c = get_str(cbuf, clen);
        auto word = [&](size_t off) {
            u32 w;
            std::memcpy(&w, c.data() + off, 4);
            return w;
        };
        // Offset of the stamp message: 28 after a packet information message of 12 + 16 bytes,
        // otherwise 0.
        size_t at = 0;
        if (mac) {
            ASSERT_GE(clen, 28u);
            EXPECT_EQ(word(0), 28u);
            EXPECT_EQ(word(8), u32(SCM_TIMESTAMPING_PKTINFO));
            EXPECT_EQ(word(12), 0u);  // no NAPI context received it
            EXPECT_EQ(word(16), 3u);
            EXPECT_EQ(word(20), 0u);
            EXPECT_EQ(word(24), 0u);
            at = 28;
        }
        ASSERT_EQ(clen, at + 36u);
        EXPECT_EQ(word(at + 8), u32(SO_TIMESTAMPING_OLD));
        EXPECT_EQ(word(at + 12), 0u);  // no software stamp asked for
        // Three pairs of words follow the 12-byte header, so the third time starts at 12 + 2 * 8 =
        // 28.
        EXPECT_EQ(word(at + 28), 7u);
        EXPECT_EQ(word(at + 32), 5u);
    }
}

TEST_F(Options, SendControlMessagesFillTheCookie)
{
    struct sock* sk = sk_of(fd);
    // Builds control data from plain words, each message being length, level, type and then data,
    // and returns the result along with the cookie's fields. The vector is taken by value so that
    // the kernel gets writable memory that lasts for the call.
    auto run = [&](std::vector<u32> words) {
        msghdr m = {};
        m.msg_control = words.data();
        m.msg_controllen = words.size() * 4;
        sockcm_cookie c;
        sock_init_cookie(&c, sk);
        // The preset bit shows that a message adds its flags to those already there: 0x303 on top
        // of 0x10 gives 0x313.
        c.tsflags = 0x10;
        int r = sock_cmsg_send(sk, &m, &c);
        return std::make_tuple(r, c.mark, c.tsflags, c.transmit_time);
    };
    EXPECT_EQ(std::get<0>(run({16, 1, 36, 77})), 0);
    EXPECT_EQ(std::get<1>(run({16, 1, 36, 77})), 77u);
    // The length must match the value exactly: 12 + 4 = 16 is accepted for a mark, 20 is not.
    EXPECT_EQ(std::get<0>(run({20, 1, 36, 77, 0})), -EINVAL);
    EXPECT_EQ(std::get<2>(run({16, 1, 37, 0x303})), 0x313u);
    EXPECT_EQ(std::get<0>(run({16, 1, 37, 0x4})), -EINVAL);
    EXPECT_EQ(std::get<0>(run({16, 1, 99, 0})), -EINVAL);
    // A message of another level is skipped, while the same unknown type at the socket level is an
    // error.
    EXPECT_EQ(std::get<0>(run({16, 41, 99, 0})), 0);
    // A length of 11 is shorter than the 12-byte header, so the message is malformed whatever its
    // type.
    EXPECT_EQ(std::get<0>(run({11, 1, 36})), -EINVAL);
    EXPECT_EQ(std::get<0>(run({20, 1, 61, 1, 0})), -EINVAL);  // no SO_TXTIME
    sock_set_flag(sk, SOCK_TXTIME);
    // The 64-bit time is passed as two words with the low one first.
    EXPECT_EQ(std::get<3>(run({20, 1, 61, 0x11223344, 0x55667788})), 0x5566778811223344ull);
    // Two header-only messages follow one another. Both types are accepted and have no effect on
    // the cookie here.
    EXPECT_EQ(std::get<0>(run({12, 1, 1, 12, 1, 2})), 0);
    // The same message gave -EINVAL with capabilities, so the permission check comes before the
    // length check.
    unprivileged([&] { EXPECT_EQ(std::get<0>(run({20, 1, 36, 77, 0})), -EPERM); });
}

}  // namespace
}  // namespace socktest
