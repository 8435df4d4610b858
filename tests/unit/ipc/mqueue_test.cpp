// POSIX message queues through their system calls: priority order, the
// attribute limits and their charge, the open, send and receive errors,
// blocking senders and receivers served by task priority in virtual time,
// notifications by signal, and the status line of a queue file.
#include <string>
#include <vector>

#include <orvek/anon_inodes.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/skbuff.h>
#include <orvek/pid.h>
#include <orvek/posix-timers.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>

#include "ipc_support.h"

namespace mqueue_test {
namespace {

using ipc_test::IpcTest;
using ipc_test::reap;
using ipc_test::uptr;
using ns_test::UBASE;
using orvek::mq_attr;

constexpr unsigned long NAME = UBASE;           // queue names
constexpr unsigned long ATTR = UBASE + 0x100;   // mq_attr in
constexpr unsigned long OATTR = UBASE + 0x140;  // mq_attr out
constexpr unsigned long SEV = UBASE + 0x200;    // sigevent
constexpr unsigned long PRIO = UBASE + 0x300;   // received priority
constexpr unsigned long TS = UBASE + 0x340;     // timeout
constexpr unsigned long SND = UBASE + 0x400;    // text to send
constexpr unsigned long RCV = UBASE + 0x1000;   // receive buffer, up to 12 KiB
constexpr int RDWR = int(orvek::O_RDWR);
constexpr int CREAT = int(orvek::O_CREAT);
constexpr int EXCL = int(orvek::O_EXCL);
constexpr int NONBLOCK = int(orvek::O_NONBLOCK);

long call6(long (*fn)(orvek::pt_regs*), unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0,
           unsigned long a3 = 0, unsigned long a4 = 0)
{
    orvek::pt_regs r{};
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    r.gpr[5] = a2;
    r.gpr[6] = a3;
    r.gpr[7] = a4;
    return fn(&r);
}

mq_attr attr_of(int maxmsg, int msgsize, int flags = 0)
{
    mq_attr a{};
    a.mq_flags = flags;
    a.mq_maxmsg = maxmsg;
    a.mq_msgsize = msgsize;
    return a;
}

// mq_open through its system call; attr null opens with the defaults.
long mq_open(const std::string& name, int flags, const mq_attr* attr = nullptr, unsigned mode = 0600)
{
    ns_test::put_bytes(NAME, name.c_str(), name.size() + 1);
    if (attr)
        ns_test::put_bytes(ATTR, attr, sizeof(*attr));
    return call6(orvek::sys_mq_open, NAME, unsigned(flags), mode, attr ? ATTR : 0);
}

long mq_unlink(const std::string& name)
{
    ns_test::put_bytes(NAME, name.c_str(), name.size() + 1);
    return call6(orvek::sys_mq_unlink, NAME);
}

long mq_send(long fd, const std::string& text, unsigned prio)
{
    ns_test::put_bytes(SND, text.data(), text.size());
    return call6(orvek::sys_mq_timedsend, unsigned(fd), SND, text.size(), prio, 0);
}

struct received {
    long ret;
    unsigned prio;
    std::string text;
};

received mq_receive(long fd, size_t len)
{
    received r{};
    ns_test::put_bytes(PRIO, "\xff\xff\xff\xff", 4);
    r.ret = call6(orvek::sys_mq_timedreceive, unsigned(fd), RCV, len, PRIO, 0);
    if (r.ret >= 0) {
        r.prio = ns_test::get<unsigned>(PRIO);
        r.text.resize(size_t(r.ret));
        for (size_t i = 0; i < r.text.size(); ++i)
            r.text[i] = ns_test::get<char>(RCV + i);
    }
    return r;
}

mq_attr getattr(long fd)
{
    EXPECT_EQ(call6(orvek::sys_mq_getsetattr, unsigned(fd), 0, OATTR), 0);
    return ns_test::get<mq_attr>(OATTR);
}

std::string read_status(long fd)
{
    std::string s(100, '\0');
    orvek::loff_t pos = 0;
    orvek::file* f = orvek::fget(unsigned(fd));
    EXPECT_NE(f, nullptr);
    orvek::ssize_t n = f->f_op->read(f, reinterpret_cast<char __user*>(RCV), s.size(), &pos);
    orvek::fput(f);
    EXPECT_GE(n, 0);
    s.resize(size_t(n > 0 ? n : 0));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = ns_test::get<char>(RCV + i);
    return s;
}

long notify(long fd, int kind, int signo, unsigned value = 0)
{
    orvek::sigevent sev{};
    sev.sigev_notify = kind;
    sev.sigev_signo = signo;
    sev.sigev_value = value;
    ns_test::put_bytes(SEV, &sev, sizeof(sev));
    return call6(orvek::sys_mq_notify, unsigned(fd), SEV);
}

// Closes a descriptor and releases its file at once, as the return to user
// space would.
int close_now(long fd)
{
    int r = orvek::close_fd(unsigned(fd));
    orvek::flush_delayed_fput();
    return r;
}

int my_tgid() { return orvek::pid_vnr(orvek::current->signal->pids[orvek::PIDTYPE_TGID]); }

// The pending signal signo of the caller's process, taken off the queue.
bool take_signal(int signo, orvek::kernel_siginfo* info)
{
    if (!orvek::sigismember(&orvek::current->signal->shared_pending.signal, signo))
        return false;
    orvek::sigset_t none{};
    orvek::pid_type type;
    return orvek::dequeue_signal(orvek::current, &none, info, &type) == signo;
}

TEST_F(IpcTest, MessagesComeOutByPriorityThenArrival)
{
    run_ipc([] {
        mq_attr a = attr_of(8, 16);
        long fd = mq_open("prio", RDWR | CREAT, &a);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(mq_send(fd, "five-a", 5), 0);
        EXPECT_EQ(mq_send(fd, "ten", 10), 0);
        EXPECT_EQ(mq_send(fd, "five-b", 5), 0);
        EXPECT_EQ(mq_send(fd, "zero", 0), 0);
        EXPECT_EQ(mq_send(fd, "top", 32767), 0);
        EXPECT_EQ(mq_send(fd, "over", 32768), -EINVAL);
        EXPECT_EQ(getattr(fd).mq_curmsgs, 5);
        const std::vector<std::pair<unsigned, std::string>> want = {
            {32767, "top"}, {10, "ten"}, {5, "five-a"}, {5, "five-b"}, {0, "zero"}};
        for (const auto& [prio, text] : want) {
            received r = mq_receive(fd, 16);
            EXPECT_EQ(r.ret, long(text.size()));
            EXPECT_EQ(r.prio, prio);
            EXPECT_EQ(r.text, text);
        }
        EXPECT_EQ(getattr(fd).mq_curmsgs, 0);
        // The tree emptied and refilled keeps its order.
        EXPECT_EQ(mq_send(fd, "b", 3), 0);
        EXPECT_EQ(mq_send(fd, "a", 4), 0);
        EXPECT_EQ(mq_receive(fd, 16).text, "a");
        EXPECT_EQ(mq_receive(fd, 16).text, "b");
        EXPECT_EQ(close_now(fd), 0);
        EXPECT_EQ(mq_unlink("prio"), 0);
    });
}

TEST_F(IpcTest, AttributeLimits)
{
    run_ipc([] {
        // The defaults, and what an unprivileged caller may ask for.
        long fd = mq_open("dflt", RDWR | CREAT);
        ASSERT_GE(fd, 0);
        mq_attr got = getattr(fd);
        EXPECT_EQ(got.mq_maxmsg, 10);
        EXPECT_EQ(got.mq_msgsize, 8192);
        EXPECT_EQ(got.mq_flags, 0);
        EXPECT_EQ(close_now(fd), 0);
        struct case_ {
            int maxmsg, msgsize;
            bool privileged;
            long result;  // 0: opens
        };
        const case_ cases[] = {
            {10, 8192, false, 0},
            {11, 64, false, -EINVAL},
            {11, 64, true, 0},
            {1, 8193, false, -EINVAL},
            {0, 64, true, -EINVAL},
            {4, 0, true, -EINVAL},
            {-1, 64, true, -EINVAL},
            {65536, 1, true, 0},
            {65537, 1, true, -EINVAL},
            {1, 16777216, true, 0},
            {1, 16777217, true, -EINVAL},
            {65536, 16777216, true, -EOVERFLOW},
        };
        int n = 0;
        for (const case_& k : cases) {
            SCOPED_TRACE(testing::Message() << k.maxmsg << " x " << k.msgsize << " priv " << k.privileged);
            if (k.privileged)
                ns_test::set_creds(0, 0, 0, 0, true);
            else
                ns_test::set_creds(1000, 1000, 1000, 1000, false);
            // No memory charge limit in the way of the size checks.
            orvek::current->signal->rlimits[orvek::RLIMIT_MSGQUEUE_INDEX][0] = orvek::RLIM_INFINITY_VALUE;
            mq_attr a = attr_of(k.maxmsg, k.msgsize);
            const std::string name = "lim" + std::to_string(n++);
            long r = mq_open(name, RDWR | CREAT, &a);
            if (k.result) {
                EXPECT_EQ(r, k.result);
                EXPECT_EQ(mq_open(name, RDWR), -ENOENT);
                continue;
            }
            ASSERT_GE(r, 0);
            got = getattr(r);
            EXPECT_EQ(got.mq_maxmsg, k.maxmsg);
            EXPECT_EQ(got.mq_msgsize, k.msgsize);
            EXPECT_EQ(close_now(r), 0);
            EXPECT_EQ(mq_unlink(name), 0);
        }
    });
}

TEST_F(IpcTest, MemoryChargeOverTheLimitIsEmfile)
{
    run_ipc([] {
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        auto& soft = orvek::current->signal->rlimits[orvek::RLIMIT_MSGQUEUE_INDEX][0];
        // maxmsg 4, msgsize 100: 400 bytes of text and 4 * 24 + 4 * 24 of tree.
        constexpr unsigned one = 4 * 100 + 4 * 24 + 4 * 24;
        soft = 2 * one;
        mq_attr a = attr_of(4, 100);
        long q1 = mq_open("c1", RDWR | CREAT, &a);
        long q2 = mq_open("c2", RDWR | CREAT, &a);
        ASSERT_GE(q1, 0);
        ASSERT_GE(q2, 0);
        EXPECT_EQ(mq_open("c3", RDWR | CREAT, &a), -EMFILE);
        // A refused queue leaves no charge and no name behind.
        EXPECT_EQ(mq_open("c3", RDWR), -ENOENT);
        // Unlinked, a queue is charged until its last descriptor goes.
        EXPECT_EQ(mq_unlink("c1"), 0);
        EXPECT_EQ(mq_open("c3", RDWR | CREAT, &a), -EMFILE);
        EXPECT_EQ(close_now(q1), 0);
        long q3 = mq_open("c3", RDWR | CREAT, &a);
        EXPECT_GE(q3, 0);
        soft = orvek::RLIM_INFINITY_VALUE;
        close_now(q2);
        close_now(q3);
        EXPECT_EQ(mq_unlink("c2"), 0);
        EXPECT_EQ(mq_unlink("c3"), 0);
    });
}

TEST_F(IpcTest, QueueCountLimitIsEnospc)
{
    run_ipc([] {
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        orvek::current->signal->rlimits[orvek::RLIMIT_MSGQUEUE_INDEX][0] = orvek::RLIM_INFINITY_VALUE;
        mq_attr a = attr_of(1, 8);
        for (int i = 0; i < 256; ++i) {
            long fd = mq_open("q" + std::to_string(i), RDWR | CREAT, &a);
            ASSERT_GE(fd, 0) << i;
            ASSERT_EQ(close_now(fd), 0);
        }
        EXPECT_EQ(mq_open("q256", RDWR | CREAT, &a), -ENOSPC);
        // An unlink frees a place.
        EXPECT_EQ(mq_unlink("q0"), 0);
        long fd = mq_open("q256", RDWR | CREAT, &a);
        EXPECT_GE(fd, 0);
        close_now(fd);
        EXPECT_EQ(mq_open("q257", RDWR | CREAT, &a), -ENOSPC);
        ns_test::set_creds(0, 0, 0, 0, true);
        fd = mq_open("q257", RDWR | CREAT, &a);
        EXPECT_GE(fd, 0);
        close_now(fd);
    });
}

TEST_F(IpcTest, OpenAndUnlinkErrors)
{
    run_ipc([] {
        mq_attr a = attr_of(2, 32);
        long fd = mq_open("here", RDWR | CREAT, &a);
        ASSERT_GE(fd, 0);
        struct case_ {
            const char* name;
            int flags;
            long result;
        };
        const case_ cases[] = {
            {"missing", RDWR, -ENOENT},
            {"here", RDWR | CREAT | EXCL, -EEXIST},
            {"here", 3, -EINVAL},
            {"", RDWR | CREAT, -EACCES},
            {".", RDWR | CREAT, -EACCES},
            {"..", RDWR | CREAT, -EACCES},
            {"a/b", RDWR | CREAT, -EACCES},
        };
        for (const case_& k : cases)
            EXPECT_EQ(mq_open(k.name, k.flags, &a), k.result) << "'" << k.name << "'";
        // Opening the existing queue with O_CREAT keeps its attributes.
        mq_attr b = attr_of(1, 8);
        long again = mq_open("here", RDWR | CREAT, &b);
        ASSERT_GE(again, 0);
        EXPECT_EQ(getattr(again).mq_msgsize, 32);
        close_now(again);
        // Access is checked against the queue's mode.
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        EXPECT_EQ(mq_open("here", int(orvek::O_RDONLY)), -EACCES);
        EXPECT_EQ(mq_unlink("missing"), -ENOENT);
        // The sticky directory keeps another owner's queue.
        EXPECT_EQ(mq_unlink("here"), -EPERM);
        ns_test::set_creds(0, 0, 0, 0, true);
        EXPECT_EQ(mq_unlink("here"), 0);
        EXPECT_EQ(mq_unlink("here"), -ENOENT);
        // The queue lives on behind its descriptor.
        EXPECT_EQ(mq_send(fd, "still", 1), 0);
        EXPECT_EQ(mq_receive(fd, 32).text, "still");
        close_now(fd);
    });
}

TEST_F(IpcTest, SendAndReceiveErrors)
{
    run_ipc([] {
        mq_attr a = attr_of(1, 16);
        long rw = mq_open("errs", RDWR | CREAT | NONBLOCK, &a);
        long ro = mq_open("errs", int(orvek::O_RDONLY));
        long wo = mq_open("errs", int(orvek::O_WRONLY));
        ASSERT_GE(rw, 0);
        ASSERT_GE(ro, 0);
        ASSERT_GE(wo, 0);
        // Two open files that are not queues.
        static const orvek::file_operations other_fops{};
        int otherfd[2] = {orvek::anon_inode_getfd("other", &other_fops, nullptr, orvek::O_RDWR),
                         orvek::anon_inode_getfd("other", &other_fops, nullptr, orvek::O_RDWR)};
        ASSERT_GE(otherfd[0], 0);
        ASSERT_GE(otherfd[1], 0);
        EXPECT_EQ(mq_send(ro, "x", 0), -EBADF);
        EXPECT_EQ(mq_send(otherfd[1], "x", 0), -EBADF);
        EXPECT_EQ(mq_send(999, "x", 0), -EBADF);
        EXPECT_EQ(mq_receive(wo, 16).ret, -EBADF);
        EXPECT_EQ(mq_receive(otherfd[0], 16).ret, -EBADF);
        EXPECT_EQ(mq_send(rw, std::string(17, 'x'), 0), -EMSGSIZE);
        // The receive buffer must hold the longest message, even when the
        // queue is empty.
        EXPECT_EQ(mq_receive(rw, 15).ret, -EMSGSIZE);
        EXPECT_EQ(mq_receive(rw, 16).ret, -EAGAIN);
        EXPECT_EQ(mq_send(rw, std::string(16, 'y'), 1), 0);
        EXPECT_EQ(mq_send(rw, "z", 1), -EAGAIN);
        // A fault on the text gives EFAULT and queues nothing.
        EXPECT_EQ(call6(orvek::sys_mq_timedsend, unsigned(wo), 0x1000, 4, 0, 0), -EFAULT);
        // Timeouts: checked, then an absolute time of the real-time clock.
        struct ts_case {
            orvek::user_timespec64 ts;
            long result;
        };
        const ts_case ts_cases[] = {
            {{-1, 0}, -EINVAL},
            {{0, 1000000000}, -EINVAL},
            {{0, 0}, -ETIMEDOUT},  // reached: the test board's clock stands at 0
        };
        for (const ts_case& k : ts_cases) {
            ns_test::put_bytes(TS, &k.ts, sizeof(k.ts));
            ns_test::put_bytes(SND, "w", 1);
            EXPECT_EQ(call6(orvek::sys_mq_timedsend, unsigned(wo), SND, 1, 0, TS), k.result);
        }
        EXPECT_EQ(call6(orvek::sys_mq_timedsend, unsigned(wo), SND, 1, 0, 0x1000), -EFAULT);
        EXPECT_EQ(mq_receive(rw, 16).text, std::string(16, 'y'));
        // Now empty: a blocking receive with a past deadline times out, with
        // the 32-bit time record of call 265 too.
        orvek::old_timespec32 past32{0, 0};
        ns_test::put_bytes(TS, &past32, sizeof(past32));
        EXPECT_EQ(call6(orvek::sys_mq_timedreceive_time32, unsigned(ro), RCV, 16, 0, TS), -ETIMEDOUT);
        past32.tv_nsec = -1;
        ns_test::put_bytes(TS, &past32, sizeof(past32));
        EXPECT_EQ(call6(orvek::sys_mq_timedreceive_time32, unsigned(ro), RCV, 16, 0, TS), -EINVAL);
        // A fault on the priority word loses the message.
        EXPECT_EQ(mq_send(rw, "lost", 2), 0);
        EXPECT_EQ(call6(orvek::sys_mq_timedreceive, unsigned(rw), RCV, 16, 0x1000, 0), -EFAULT);
        EXPECT_EQ(getattr(rw).mq_curmsgs, 0);
        // O_NONBLOCK belongs to each open file; other flags are refused.
        mq_attr set = attr_of(0, 0, NONBLOCK);
        ns_test::put_bytes(ATTR, &set, sizeof(set));
        EXPECT_EQ(call6(orvek::sys_mq_getsetattr, unsigned(ro), ATTR, OATTR), 0);
        EXPECT_EQ(ns_test::get<mq_attr>(OATTR).mq_flags, 0);
        EXPECT_EQ(getattr(ro).mq_flags, NONBLOCK);
        EXPECT_EQ(getattr(ro).mq_maxmsg, 1);
        EXPECT_EQ(mq_receive(ro, 16).ret, -EAGAIN);
        set.mq_flags = NONBLOCK | 1;
        ns_test::put_bytes(ATTR, &set, sizeof(set));
        EXPECT_EQ(call6(orvek::sys_mq_getsetattr, unsigned(ro), ATTR, 0), -EINVAL);
        EXPECT_EQ(call6(orvek::sys_mq_getsetattr, unsigned(otherfd[0]), 0, OATTR), -EBADF);
        for (long fd : {rw, ro, wo, long(otherfd[0]), long(otherfd[1])})
            close_now(fd);
    });
}

TEST_F(IpcTest, WaitersAreServedByTaskPriority)
{
    run_ipc([] {
        mq_attr a = attr_of(1, 8);
        long fd = mq_open("wait", RDWR | CREAT, &a);
        ASSERT_GE(fd, 0);
        // Receivers arrive with nice 10, 0, -5, 0: the most urgent is
        // served first, the two of nice 0 in arrival order.
        const long nices[] = {10, 0, -5, 0};
        std::string got[4];
        int pids[4];
        for (int i = 0; i < 4; ++i) {
            pids[i] = ipc_test::spawn_child([&, i] {
                orvek::set_user_nice(orvek::current, nices[i]);
                received r = mq_receive(fd, 8);
                got[i] = r.ret >= 0 ? r.text : "error " + std::to_string(r.ret);
                return 0;
            });
            orvek::schedule_timeout_uninterruptible(1);
        }
        // A receiver waiting: the message is handed over and never queued.
        for (const char* text : {"m1", "m2", "m3", "m4"}) {
            EXPECT_EQ(mq_send(fd, text, 1), 0);
            EXPECT_EQ(getattr(fd).mq_curmsgs, 0);
            orvek::schedule_timeout_uninterruptible(1);
        }
        for (int nr : pids)
            reap(nr);
        EXPECT_EQ(got[2], "m1");
        EXPECT_EQ(got[1], "m2");
        EXPECT_EQ(got[3], "m3");
        EXPECT_EQ(got[0], "m4");

        // Senders of a full queue sleep until a receive makes room, and
        // their messages enter in the order they are let in.
        EXPECT_EQ(mq_send(fd, "first", 1), 0);
        long rets[2] = {1, 1};
        int snd[2];
        for (int i = 0; i < 2; ++i) {
            snd[i] = ipc_test::spawn_child([&, i] {
                ns_test::put_bytes(SND + 0x100, i ? "s1" : "s0", 2);
                rets[i] = call6(orvek::sys_mq_timedsend, unsigned(fd), SND + 0x100, 2, 7, 0);
                return 0;
            });
            orvek::schedule_timeout_uninterruptible(1);
        }
        EXPECT_EQ(rets[0], 1);
        EXPECT_EQ(mq_receive(fd, 8).text, "first");
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(rets[0], 0);
        EXPECT_EQ(rets[1], 1);
        EXPECT_EQ(mq_receive(fd, 8).text, "s0");
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(rets[1], 0);
        EXPECT_EQ(mq_receive(fd, 8).text, "s1");
        for (int nr : snd)
            reap(nr);

        // A sleeper with a deadline ahead (5 s past the real-time clock) is
        // served before it; a deadline already reached (the clock's start)
        // ends the wait at once.
        long timed = 1;
        orvek::timespec64 wall;
        orvek::ktime_get_real_ts64(&wall);
        int t = ipc_test::spawn_child([&] {
            orvek::user_timespec64 ahead{wall.tv_sec + 5, 0};
            ns_test::put_bytes(TS, &ahead, sizeof(ahead));
            timed = call6(orvek::sys_mq_timedreceive, unsigned(fd), RCV, 8, 0, TS);
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(timed, 1);
        EXPECT_EQ(mq_send(fd, "soon", 1), 0);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(timed, 4);
        reap(t);
        orvek::user_timespec64 now{0, 0};
        ns_test::put_bytes(TS, &now, sizeof(now));
        EXPECT_EQ(call6(orvek::sys_mq_timedreceive, unsigned(fd), RCV, 8, 0, TS), -ETIMEDOUT);
        long sig = 1;
        int s = ipc_test::spawn_child([&] {
            sig = mq_receive(fd, 8).ret;
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(orvek::send_sig(SIGUSR1, orvek::find_task_by_vpid(s), 1), 0);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(sig, -orvek::ERESTARTSYS);
        reap(s);
        // Nobody is left waiting: a send queues its message.
        EXPECT_EQ(mq_send(fd, "kept", 1), 0);
        EXPECT_EQ(getattr(fd).mq_curmsgs, 1);
        close_now(fd);
    });
}

TEST_F(IpcTest, NotificationBySignal)
{
    // A thread registration's cookie is a packet buffer: this executable
    // starts no socket layer, so the buffer caches are made here.
    if (!orvek::skbuff_cache)
        orvek::skb_init();
    run_ipc([] {
        // The test thread would ignore these signals: blocked, they stay
        // queued for the test to take.
        orvek::sigset_t blocked = orvek::current->blocked;
        orvek::sigaddset(&blocked, SIGUSR1);
        orvek::sigaddset(&blocked, SIGUSR2);
        orvek::set_current_blocked(&blocked);
        // Room for queued signals with their records: the cache and the
        // limit this bring-up leaves out.
        static bool signal_cache_made;
        if (!signal_cache_made) {
            orvek::signals_init();
            signal_cache_made = true;
        }
        orvek::current->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0] = 64;
        if (!orvek::init_user_ns.rlimit_max[orvek::UCOUNT_RLIMIT_SIGPENDING])
            orvek::init_user_ns.rlimit_max[orvek::UCOUNT_RLIMIT_SIGPENDING] = 64;
        // Signals to kernel threads carry no record; the test thread acts as
        // a user process while it owns registrations.
        const unsigned kthread = orvek::current->flags & orvek::PF_KTHREAD;
        orvek::current->flags &= ~orvek::PF_KTHREAD;
        mq_attr a = attr_of(4, 16);
        long fd = mq_open("note", RDWR | CREAT, &a);
        ASSERT_GE(fd, 0);
        struct bad_case {
            int kind, signo;
            long result;
        };
        const bad_case bad[] = {
            {3, SIGUSR1, -EINVAL},
            {orvek::SIGEV_SIGNAL, 65, -EINVAL},
            {orvek::SIGEV_SIGNAL, -1, -EINVAL},
            {orvek::SIGEV_SIGNAL, int(0x80000000u), -EINVAL},
            {orvek::SIGEV_THREAD, 999, -EBADF},
            {orvek::SIGEV_THREAD, int(fd), -ENOTSOCK},  // not a netlink socket
        };
        for (const bad_case& k : bad) {
            ns_test::put_bytes(SND, std::string(32, 'c').data(), 32);
            EXPECT_EQ(notify(fd, k.kind, k.signo, unsigned(SND)), k.result) << k.kind << " " << k.signo;
        }
        EXPECT_EQ(notify(fd, orvek::SIGEV_THREAD, int(fd), 0x1000), -EFAULT);
        EXPECT_EQ(notify(999, orvek::SIGEV_NONE, 0), -EBADF);
        // Nothing was registered by the refused requests.
        EXPECT_EQ(read_status(fd), "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n");

        ASSERT_EQ(notify(fd, orvek::SIGEV_SIGNAL, SIGUSR1, 0x1234), 0);
        const int me = my_tgid();
        char want[80];
        std::snprintf(want, sizeof(want), "QSIZE:0          NOTIFY:0     SIGNO:%-5d NOTIFY_PID:%-6d\n", SIGUSR1, me);
        EXPECT_EQ(read_status(fd), want);
        // Another process may not register while one is.
        long other = 1;
        int o = ipc_test::spawn_child([&] {
            other = notify(fd, orvek::SIGEV_NONE, 0);
            return 0;
        });
        reap(o);
        EXPECT_EQ(other, -EBUSY);
        // The first message into the empty queue, sent by another process,
        // fires the registration, which then ends.
        int sender_pid = 0;
        int sp = ipc_test::spawn_child([&] {
            sender_pid = my_tgid();
            return int(mq_send(fd, "hello", 3));
        });
        EXPECT_EQ(reap(sp), 0);
        orvek::kernel_siginfo info{};
        ASSERT_TRUE(take_signal(SIGUSR1, &info));
        EXPECT_EQ(info.si_signo, SIGUSR1);
        EXPECT_EQ(info.si_code, orvek::SI_MESGQ);
        EXPECT_EQ(info.si_errno, 0);
        EXPECT_EQ(info.f.kill.value, 0x1234u);
        EXPECT_EQ(info.f.kill.pid, sender_pid);
        EXPECT_EQ(info.f.kill.uid, 0u);
        EXPECT_EQ(read_status(fd), "QSIZE:5          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n");
        // Registering on a non-empty queue: the next message does not make
        // it non-empty, so nothing fires.
        ASSERT_EQ(notify(fd, orvek::SIGEV_SIGNAL, SIGUSR2), 0);
        EXPECT_EQ(mq_send(fd, "more", 3), 0);
        EXPECT_FALSE(take_signal(SIGUSR2, &info));
        EXPECT_EQ(mq_receive(fd, 16).text, "hello");
        EXPECT_EQ(mq_receive(fd, 16).text, "more");
        // A process that ran another program since it registered gets
        // nothing, and the registration still ends.
        orvek::current->self_exec_id++;
        EXPECT_EQ(mq_send(fd, "x", 1), 0);
        EXPECT_FALSE(take_signal(SIGUSR2, &info));
        EXPECT_EQ(read_status(fd).find("NOTIFY_PID:0 "), 42u);
        EXPECT_EQ(mq_receive(fd, 16).text, "x");
        // SIGEV_NONE registers without a signal; a request with no sigevent
        // removes the caller's own registration.
        ASSERT_EQ(notify(fd, orvek::SIGEV_NONE, 0), 0);
        std::snprintf(want, sizeof(want), "QSIZE:0          NOTIFY:1     SIGNO:0     NOTIFY_PID:%-6d\n", me);
        EXPECT_EQ(read_status(fd), want);
        EXPECT_EQ(call6(orvek::sys_mq_notify, unsigned(fd), 0), 0);
        EXPECT_EQ(notify(fd, orvek::SIGEV_SIGNAL, SIGUSR1), 0);
        // A receiver already waiting takes the message directly: no signal.
        long r = 1;
        int rc = ipc_test::spawn_child([&] {
            r = mq_receive(fd, 16).ret;
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(mq_send(fd, "direct", 1), 0);
        reap(rc);
        EXPECT_EQ(r, 6);
        EXPECT_FALSE(take_signal(SIGUSR1, &info));
        std::snprintf(want, sizeof(want), "QSIZE:0          NOTIFY:0     SIGNO:%-5d NOTIFY_PID:%-6d\n", SIGUSR1, me);
        EXPECT_EQ(read_status(fd), want);
        // Closing any descriptor of the queue ends the owner's registration.
        long dup = mq_open("note", RDWR);
        ASSERT_GE(dup, 0);
        close_now(dup);
        EXPECT_EQ(read_status(fd), "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n");
        close_now(fd);
        orvek::current->flags |= kthread;
    });
}

TEST_F(IpcTest, QueuesBelongToTheirNamespace)
{
    run_ipc([] {
        mq_attr a = attr_of(2, 8);
        long fd = mq_open("mine", RDWR | CREAT, &a);
        ASSERT_GE(fd, 0);
        orvek::ipc_namespace* outer = orvek::current->nsproxy->ipc_ns;
        EXPECT_EQ(outer->mq_queues_count, 1u);
        ASSERT_EQ(orvek::ksys_unshare(CLONE_NEWIPC), 0);
        EXPECT_EQ(mq_open("mine", RDWR), -ENOENT);
        EXPECT_EQ(orvek::current->nsproxy->ipc_ns->mq_queues_count, 0u);
        // The descriptor still reaches the outer namespace's queue.
        EXPECT_EQ(mq_send(fd, "x", 1), 0);
        EXPECT_EQ(mq_receive(fd, 8).text, "x");
        close_now(fd);
    });
}

}  // namespace
}  // namespace mqueue_test
