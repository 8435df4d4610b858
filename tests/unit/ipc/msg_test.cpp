// System V message queues: msgsnd and msgrcv against a list model, the
// receive search modes, hand-over to sleeping receivers, wake-ups by
// IPC_SET and removal, and the msgctl records.
#include <deque>
#include <random>

#include <orvek/errno.h>
#include <orvek/pid.h>
#include <orvek/signal.h>

#include "ipc_support.h"
#include "msg.h"

namespace msg_test {
namespace {

using ipc_test::IpcTest;
using ipc_test::reap;
using ipc_test::uptr;
using ns_test::UBASE;
using orvek::s16;
using orvek::u16;

// The tests treat four pages from UBASE as usable: the send buffer fills the first two, the
// receive buffer the last two. A type word of 8 bytes comes first in each, so a text above 8184
// bytes runs on into the receive buffer.
constexpr unsigned long SND = UBASE;           // send buffer
constexpr unsigned long RCV = UBASE + 0x2000;  // receive buffer
constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_COPY = 0x4000;
// Default flag of snd and rcv, so that a full or empty queue gives an error at once; a caller that
// wants to sleep passes 0.
constexpr int NOWAIT = orvek::IPC_NOWAIT;

long snd(int id, long type, const std::string& text, int flags = NOWAIT)
{
    ns_test::put_bytes(SND, &type, sizeof(type));
    // A message of size 0 is valid and consists of its type word alone.
    if (!text.empty())
        ns_test::put_bytes(SND + sizeof(long), text.data(), text.size());
    return orvek::ksys_msgsnd(id, uptr(SND), text.size(), flags);
}

// ret is the byte count or a negative errno; type and text are filled in only when it is not
// negative and otherwise stay 0 and empty.
struct received {
    long ret;
    long type;
    std::string text;
};

// Copies the result out of user memory before returning, because stat and set_capacity reuse the
// same RCV area. The parameter at moves the buffer for tests that need a particular position.
received rcv(int id, size_t bufsz, long type, int flags = NOWAIT, unsigned long at = RCV)
{
    received r{};
    r.ret = orvek::ksys_msgrcv(id, uptr(at), bufsz, type, flags);
    if (r.ret >= 0) {
        r.type = ns_test::get<long>(at);
        r.text.resize(size_t(r.ret));
        if (r.ret) {
            EXPECT_EQ(orvek::copy_from_user(r.text.data(), uptr(at + sizeof(long)), size_t(r.ret)), 0u);
        }
    }
    return r;
}

// Overwrites the start of RCV, so a record or message left there must be copied out before this is
// called.
orvek::msqid64_ds stat(int id)
{
    orvek::msqid64_ds ds{};
    EXPECT_EQ(orvek::ksys_msgctl(id, orvek::IPC_STAT, uptr(RCV), orvek::IPC_64), 0);
    EXPECT_EQ(orvek::copy_from_user(&ds, uptr(RCV), sizeof(ds)), 0u);
    return ds;
}

// IPC_SET takes owner and mode from the record as well as the capacity, so the current record is
// read first and handed back with one field changed.
long set_capacity(int id, unsigned qbytes)
{
    orvek::msqid64_ds ds = stat(id);
    ds.msg_qbytes = qbytes;
    ns_test::put_bytes(RCV, &ds, sizeof(ds));
    return orvek::ksys_msgctl(id, orvek::IPC_SET, uptr(RCV), orvek::IPC_64);
}

// The list model: which message a receive of type t picks.
struct model_msg {
    long type;
    std::string text;
};

// Returns the index of the chosen message, or -1 when none matches. MSG_EXCEPT matters only for a
// positive t. For a negative t the lowest type not above -t wins, wherever it stands in the queue.
long model_pick(const std::deque<model_msg>& q, long t, int flags)
{
    if (t == 0)
        return q.empty() ? -1 : 0;
    if (t > 0) {
        for (size_t i = 0; i < q.size(); ++i)
            if ((flags & MSG_EXCEPT) ? q[i].type != t : q[i].type == t)
                return long(i);
        return -1;
    }
    long best = -1;
    // The strict comparison keeps the oldest of equal types. With types 5, 2, 3, 2 and t = -3,
    // index 1 is taken, index 2 is higher and index 3 is only equal, so the result is 1.
    for (size_t i = 0; i < q.size(); ++i)
        if (q[i].type <= -t && (best < 0 || q[i].type < q[size_t(best)].type))
            best = long(i);
    return best;
}

// Each step is a send (5 in 10), a receive (4 in 10) or a capacity change (1 in 10), made on the
// queue and the model alike. The fixed seed makes a failing step number repeatable.
TEST_F(IpcTest, RandomSendAndReceiveMatchTheListModel)
{
    run_ipc([] {
        int id = int(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        std::mt19937 rng(1234);
        std::deque<model_msg> model;
        // The starting capacity must equal what a new queue gets, since the model is compared with
        // msg_qbytes before any IPC_SET may have run.
        unsigned capacity = 16384, bytes = 0;
        for (int step = 0; step < 3000; ++step) {
            int what = int(rng() % 10);
            if (what < 5) {
                long type = long(rng() % 5) + 1;
                // One text in forty on average has 4073 to 4172 bytes, just past the 4072-byte
                // edge that LongMessagesCrossSegments probes; the others have 0 to 49.
                size_t len = (rng() % 40 == 0) ? 4073 + rng() % 100 : rng() % 50;
                std::string text(len, char('a' + step % 26));
                for (size_t i = 0; i < len; i += 7)
                    text[i] = char(rng());
                // The capacity bounds the number of messages as well as the bytes. With capacity 0
                // even an empty message is refused, because 0 + 1 > 0.
                bool fits = bytes + len <= capacity && model.size() + 1 <= capacity;
                ASSERT_EQ(snd(id, type, text), fits ? 0 : -EAGAIN) << "step " << step;
                if (fits) {
                    model.push_back({type, text});
                    bytes += unsigned(len);
                }
            } else if (what < 9) {
                // Runs from -6 to 6 while queued types are 1 to 5, so -6 admits every type and 6
                // matches none unless MSG_EXCEPT turns the test round.
                long t = long(rng() % 13) - 6;
                int flags = NOWAIT | ((rng() & 1) ? MSG_EXCEPT : 0) | ((rng() % 3 == 0) ? MSG_NOERROR : 0);
                // 5000 bytes hold the longest text sent here; the small sizes, 0 to 59, bring
                // about refusals and truncation.
                size_t bufsz = (rng() % 8 == 0) ? 5000 : rng() % 60;
                long pick = model_pick(model, t, flags);
                received r = rcv(id, bufsz, t, flags);
                if (pick < 0) {
                    ASSERT_EQ(r.ret, -ENOMSG) << "step " << step;
                    continue;
                }
                const model_msg& m = model[size_t(pick)];
                if (m.text.size() > bufsz && !(flags & MSG_NOERROR)) {
                    // The refused message stays queued, so the model is left as it is.
                    ASSERT_EQ(r.ret, -E2BIG) << "step " << step;
                    continue;
                }
                size_t n = std::min(bufsz, m.text.size());
                ASSERT_EQ(r.ret, long(n)) << "step " << step;
                EXPECT_EQ(r.type, m.type);
                EXPECT_EQ(r.text, m.text.substr(0, n));
                // The whole text leaves the count even when only n bytes were delivered: a
                // 4100-byte message cut to a 20-byte buffer lowers it by 4100.
                bytes -= unsigned(m.text.size());
                model.erase(model.begin() + pick);
            } else {
                // The new capacity, 0 to 299, may lie below the bytes already queued. Those
                // messages stay, and sends are refused until receives have drained enough.
                capacity = unsigned(rng() % 300);
                ASSERT_EQ(set_capacity(id, capacity), 0);
            }
            orvek::msqid64_ds ds = stat(id);
            ASSERT_EQ(ds.msg_qnum, model.size());
            ASSERT_EQ(ds.msg_cbytes, bytes);
            ASSERT_EQ(ds.msg_qbytes, capacity);
        }
    });
}

// Each message carries its queue position as a one-digit text, which tells apart messages of equal
// type.
TEST_F(IpcTest, ReceiveSearchModesOfTheEdgeList)
{
    run_ipc([] {
        // In the MSG_EXCEPT row, types 7, 7, 3, 4 with t = 7 skip the two sevens and give index 2.
        // In the last row the bound is 2147483648, so every type qualifies and the older of the
        // two ones, index 2, is taken.
        struct case_ {
            std::vector<long> types;  // queued, oldest first
            long t;
            int flags;
            long want_type;
            size_t want_index;  // of the chosen message among those queued
        } cases[] = {
            {{5, 2, 3, 2}, -3, 0, 2, 1},
            {{4, 1}, -10, 0, 1, 1},
            {{7, 3, 7}, 0, 0, 7, 0},
            {{7, 7, 3, 4}, 7, MSG_EXCEPT, 3, 2},
            {{1, 2, 2}, 2, 0, 2, 1},
            {{3, 2, 1, 1}, -2147483647L - 1, 0, 1, 2},
        };
        for (const case_& k : cases) {
            int id = int(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600));
            ASSERT_GE(id, 0);
            for (size_t i = 0; i < k.types.size(); ++i)
                ASSERT_EQ(snd(id, k.types[i], std::string(1, char('0' + i))), 0);
            received r = rcv(id, 10, k.t, NOWAIT | k.flags);
            ASSERT_EQ(r.ret, 1) << k.t;
            EXPECT_EQ(r.type, k.want_type) << k.t;
            EXPECT_EQ(r.text, std::string(1, char('0' + k.want_index))) << k.t;
            // The messages not received go with the queue, so the next case starts from an empty
            // one.
            EXPECT_EQ(orvek::ksys_msgctl(id, orvek::IPC_RMID, nullptr, orvek::IPC_64), 0);
        }
    });
}

TEST_F(IpcTest, SendAndReceiveErrors)
{
    run_ipc([] {
        int id = int(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        // A 100-byte message and a 60-byte buffer.
        std::string text(100, 'x');
        ASSERT_EQ(snd(id, 1, text), 0);
        EXPECT_EQ(rcv(id, 60, 0).ret, -E2BIG);
        EXPECT_EQ(stat(id).msg_qnum, 1u) << "the message stays first";
        EXPECT_EQ(rcv(id, 60, 0, NOWAIT | MSG_NOERROR).ret, 60);
        EXPECT_EQ(stat(id).msg_cbytes, 0u) << "the other 40 bytes are lost";

        long t = 0;
        ns_test::put_bytes(SND, &t, sizeof(t));
        struct case_ {
            // One bad argument for each send. size is only passed to the call; no text of that
            // length is written first.
            int id;
            unsigned long buf;
            size_t size;
            long type;
            long want;
        } sends[] = {
            {id, SND, 8193, 1, -EINVAL},                          // above msgmax
            {id, SND, size_t(-1), 1, -EINVAL},                    // negative size
            {-1, SND, 1, 1, -EINVAL},                             // negative id
            {id, SND, 1, 0, -EINVAL},                             // type 0
            {id, SND, 1, -5, -EINVAL},                            // negative type
            {id, 0x100, 1, 1, -EFAULT},                           // unreadable type
            {id, UBASE + 4 * 4096 - 8, 8, 1, -EFAULT},            // text past the pages
            {id + 1, SND, 1, 1, -EINVAL},                         // no queue at the index
            {id + (1 << 15), SND, 1, 1, -EINVAL},                 // stale sequence
        };
        for (const auto& k : sends) {
            // Address 0x100 stands for unmapped memory, so no type word can be placed there. In
            // the case at the end of the fourth page, the type fills the last 8 bytes and the text
            // would begin on the first byte beyond.
            if (k.buf != 0x100)
                ns_test::put_bytes(k.buf, &k.type, sizeof(long));
            EXPECT_EQ(orvek::ksys_msgsnd(k.id, uptr(k.buf), k.size, NOWAIT), k.want) << k.size << " " << k.type;
        }
        EXPECT_EQ(stat(id).msg_qnum, 0u) << "nothing failed was queued";
        EXPECT_EQ(orvek::ksys_msgrcv(-1, uptr(RCV), 1, 0, NOWAIT), -EINVAL);
        EXPECT_EQ(orvek::ksys_msgrcv(id, uptr(RCV), size_t(-1), 0, NOWAIT), -EINVAL);
        EXPECT_EQ(orvek::ksys_msgrcv(id, uptr(RCV), 1, 0, NOWAIT), -ENOMSG);
        // The flag combination is checked before support for it: MSG_COPY with IPC_NOWAIT gives
        // ENOSYS, while leaving out IPC_NOWAIT or adding MSG_EXCEPT gives EINVAL.
        EXPECT_EQ(orvek::ksys_msgrcv(id, uptr(RCV), 1, 0, NOWAIT | MSG_COPY), -ENOSYS);
        EXPECT_EQ(orvek::ksys_msgrcv(id, uptr(RCV), 1, 0, MSG_COPY), -EINVAL);
        EXPECT_EQ(orvek::ksys_msgrcv(id, uptr(RCV), 1, 0, NOWAIT | MSG_COPY | MSG_EXCEPT), -EINVAL);
        // A receive into an unwritable buffer loses the message.
        ASSERT_EQ(snd(id, 3, "abc"), 0);
        // The message leaves the queue before its text is copied out, so the fault comes too late
        // to keep it.
        EXPECT_EQ(orvek::ksys_msgrcv(id, uptr(0x100), 10, 0, NOWAIT), -EFAULT);
        EXPECT_EQ(stat(id).msg_qnum, 0u);
    });
}

TEST_F(IpcTest, CapacityCountsBytesAndMessages)
{
    run_ipc([] {
        int id = int(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        // Empty messages add no bytes, so only the bound on their number can stop this loop's
        // successor.
        for (int i = 0; i < 16384; ++i)
            ASSERT_EQ(snd(id, 1, ""), 0) << i;
        EXPECT_EQ(snd(id, 1, ""), -EAGAIN) << "16384 messages of size 0 at most";
        // Raising the capacity above msgmnb needs CAP_SYS_RESOURCE.
        ns_test::set_creds(0, 0, 0, 0, false);
        // The caller is still user 0 and owns the queue, but has no privilege: 16385 is one above
        // the limit. Lowering to 100 needs none, even with 16384 messages queued.
        EXPECT_EQ(set_capacity(id, 16385), -EPERM);
        EXPECT_EQ(set_capacity(id, 100), 0);
    });
}

TEST_F(IpcTest, LongMessagesCrossSegments)
{
    run_ipc([] {
        int id = int(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        // The lengths bracket two edges, 4072 and 8164, the second lying 4092 bytes after the
        // first. All stay below the 8192-byte message limit.
        for (size_t len : {size_t(4071), size_t(4072), size_t(4073), size_t(8164), size_t(8165), size_t(8188)}) {
            std::string text(len, 0);
            // Neighbouring bytes differ by 7 modulo 256, so a byte dropped or repeated where two
            // segments join shows in the comparison.
            for (size_t i = 0; i < len; ++i)
                text[i] = char(i * 7 + len);
            ASSERT_EQ(snd(id, 9, text), 0) << len;
            // The buffer starts 4 bytes before RCV because 8 bytes of type and 8188 of text then
            // end exactly at UBASE + 0x4000, the end of the fourth page. At RCV the longest
            // message would run 4 bytes over.
            received r = rcv(id, 8188, 9, NOWAIT, UBASE + 0x2000 - 4);
            ASSERT_EQ(r.ret, long(len));
            EXPECT_EQ(r.text, text) << len;
        }
    });
}

// A sleeping receiver's outcome, filled by the child thread.
struct sleeper {
    // 1 means that the call has not returned yet. This works as long as no test delivers a
    // one-byte message to a sleeper.
    long ret = 1;
    long type = 0;
    std::string text;
};

// Runs in the child thread and writes through out, so the sleeper must outlive the thread: the
// tests reap each child before their locals go.
int receive_into(int id, size_t bufsz, long type, int flags, sleeper* out)
{
    received r = rcv(id, bufsz, type, flags);
    out->ret = r.ret;
    out->type = r.type;
    out->text = r.text;
    return 0;
}

TEST_F(IpcTest, SendHandsOverToSleepersAndFailsSmallBuffers)
{
    run_ipc([] {
        int id = int(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        sleeper small, any, other;
        // Flags of 0 let the receivers sleep. The pause after each spawn lets that child reach its
        // wait before the next starts, which fixes the order in which a send looks at them.
        int a = ipc_test::spawn_child([&] { return receive_into(id, 10, 2, 0, &small); });
        orvek::schedule_timeout_uninterruptible(1);
        int b = ipc_test::spawn_child([&] { return receive_into(id, 100, 0, 0, &any); });
        orvek::schedule_timeout_uninterruptible(1);
        int c = ipc_test::spawn_child([&] { return receive_into(id, 100, 5, 0, &other); });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(small.ret, 1) << "all three sleep";

        // The oldest matching sleeper's buffer is too small; the next one
        // takes the message, which never enters the queue.
        ASSERT_EQ(snd(id, 2, std::string(50, 'm')), 0);
        // The woken threads must run before anything is checked; they also read their message from
        // RCV, which stat overwrites.
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(small.ret, -E2BIG);
        EXPECT_EQ(any.ret, 50);
        EXPECT_EQ(any.type, 2);
        EXPECT_EQ(stat(id).msg_qnum, 0u);
        EXPECT_EQ(other.ret, 1) << "type 5 still sleeps";
        orvek::msqid64_ds ds = stat(id);
        // The receiver is recorded as the last to receive although the sender's call did the
        // hand-over.
        EXPECT_EQ(ds.msg_lrpid, b) << "the receiver thread's id";
        reap(a), reap(b);

        // Removal wakes the rest with EIDRM.
        EXPECT_EQ(orvek::ksys_msgctl(id, orvek::IPC_RMID, nullptr, orvek::IPC_64), 0);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(other.ret, -EIDRM);
        reap(c);
    });
}

TEST_F(IpcTest, BlockedSendersWakeOnRoomOnSetAndOnRemoval)
{
    run_ipc([] {
        int id = int(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        ASSERT_EQ(set_capacity(id, 10), 0);
        ASSERT_EQ(snd(id, 1, std::string(10, 'f')), 0);
        // 1 again marks a send that has not returned, since snd gives 0 or a negative errno.
        long first = 1, second = 1;
        int a = ipc_test::spawn_child([&] {
            first = snd(id, 1, std::string(5, 'a'), 0);
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(first, 1) << "the sender sleeps on the full queue";
        // Raising the capacity wakes it.
        ASSERT_EQ(set_capacity(id, 15), 0);
        // The 10 queued bytes and the 5 waiting fill the new capacity of 15 exactly.
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(stat(id).msg_qnum, 2u);
        reap(a);

        // A receive that makes room wakes the next sender.
        int b = ipc_test::spawn_child([&] {
            // 15 + 8 exceeds 15, so this send sleeps. Receiving the 10-byte message leaves 5, and
            // 5 + 8 = 13 fits.
            second = snd(id, 1, std::string(8, 'b'), 0);
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(second, 1);
        EXPECT_EQ(rcv(id, 100, 0).ret, 10);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(second, 0);
        reap(b);

        long third = 1;
        int c = ipc_test::spawn_child([&] {
            // 13 + 9 = 22 is again above 15, which keeps this sender asleep until the queue is
            // removed.
            third = snd(id, 1, std::string(9, 'c'), 0);
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(third, 1);
        EXPECT_EQ(orvek::ksys_msgctl(id, orvek::IPC_RMID, nullptr, orvek::IPC_64), 0);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(third, -EIDRM);
        reap(c);
    });
}

TEST_F(IpcTest, ASignalEndsTheWaitForRestart)
{
    run_ipc([] {
        int id = int(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600));
        ASSERT_GE(id, 0);
        sleeper s;
        int a = ipc_test::spawn_child([&] { return receive_into(id, 10, 0, 0, &s); });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(s.ret, 1);
        orvek::task_struct* t = orvek::find_task_by_vpid(a);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(orvek::send_sig(SIGUSR1, t, 1), 0);
        orvek::schedule_timeout_uninterruptible(1);
        // The kernel's internal restart code is visible here because the test calls the function
        // directly, without the return path to user space.
        EXPECT_EQ(s.ret, -orvek::ERESTARTNOHAND);
        EXPECT_EQ(snd(id, 1, "later"), 0) << "the queue is unchanged";
        // Receiving the 5 bytes here also shows that the interrupted receiver is no longer on the
        // wait list: otherwise the send would have handed it the message.
        EXPECT_EQ(rcv(id, 10, 0).ret, 5);
        reap(a);
    });
}

TEST_F(IpcTest, ControlRecordsOldAndNew)
{
    run_ipc([] {
        int id = int(orvek::ksys_msgget(0x1234, orvek::IPC_CREAT | 0640));
        ASSERT_GE(id, 0);
        // 70000 bytes: the 16-bit fields saturate.
        ASSERT_EQ(set_capacity(id, 80000), 0);
        // Nine texts of 8000 bytes make 72000, within the capacity of 80000 and above the 65535
        // that a 16-bit field can hold.
        for (int i = 0; i < 9; ++i)
            ASSERT_EQ(snd(id, 1, std::string(8000, 'q')), 0);
        orvek::msqid_ds old{};
        // A last argument of 0 in place of IPC_64 selects the old record, whose msg_lcbytes and
        // msg_lqbytes keep the full values beside the saturated ones.
        ASSERT_EQ(orvek::ksys_msgctl(id, orvek::IPC_STAT, uptr(RCV), 0), 0);
        ASSERT_EQ(orvek::copy_from_user(&old, uptr(RCV), sizeof(old)), 0u);
        EXPECT_EQ(old.msg_lcbytes, 72000u);
        EXPECT_EQ(old.msg_cbytes, 65535u);
        EXPECT_EQ(old.msg_qnum, 9u);
        EXPECT_EQ(old.msg_lqbytes, 80000u);
        EXPECT_EQ(old.msg_qbytes, 65535u);
        EXPECT_EQ(old.msg_perm.key, 0x1234);
        EXPECT_EQ(old.msg_perm.mode, 0640u);
        EXPECT_EQ(old.msg_lspid, u16(orvek::current->tgid));

        // IPC_SET keeps the upper mode bits and sets only 0777.
        orvek::msqid64_ds ds = stat(id);
        ds.msg_perm.mode = 0170777;
        ns_test::put_bytes(RCV, &ds, sizeof(ds));
        ASSERT_EQ(orvek::ksys_msgctl(id, orvek::IPC_SET, uptr(RCV), orvek::IPC_64), 0);
        EXPECT_EQ(stat(id).msg_perm.mode, 0777u);
        // Mode 0640 has to come back before the checks for another user below, which 0777 would
        // let through.
        ds.msg_perm.mode = 0640;
        ns_test::put_bytes(RCV, &ds, sizeof(ds));
        ASSERT_EQ(orvek::ksys_msgctl(id, orvek::IPC_SET, uptr(RCV), orvek::IPC_64), 0);

        // INFO answers, and MSG_STAT by index.
        orvek::msginfo info{};
        EXPECT_EQ(orvek::ksys_msgctl(0, 12, uptr(RCV), orvek::IPC_64), 0) << "highest index 0";
        ASSERT_EQ(orvek::copy_from_user(&info, uptr(RCV), sizeof(info)), 0u);
        // This command reports present use in the fields: one queue, nine messages and 72000
        // bytes. IPC_INFO below fills the same fields with limits.
        EXPECT_EQ(info.msgpool, 1);
        EXPECT_EQ(info.msgmap, 9);
        EXPECT_EQ(info.msgtql, 72000);
        EXPECT_EQ(info.msgmax, 8192);
        EXPECT_EQ(info.msgseg, 65535);
        EXPECT_EQ(orvek::ksys_msgctl(0, orvek::IPC_INFO, uptr(RCV), orvek::IPC_64), 0);
        ASSERT_EQ(orvek::copy_from_user(&info, uptr(RCV), sizeof(info)), 0u);
        EXPECT_EQ(info.msgpool, 512000);
        EXPECT_EQ(info.msgmap, 16384);
        EXPECT_EQ(info.msgtql, 16384);
        // The first argument is an array index here, not an id, and the call returns the id of the
        // queue found there.
        EXPECT_EQ(orvek::ksys_msgctl(0, 11, uptr(RCV), orvek::IPC_64), id);
        EXPECT_EQ(orvek::ksys_msgctl(id, 99, uptr(RCV), orvek::IPC_64), -EINVAL);
        EXPECT_EQ(orvek::ksys_msgctl(id, orvek::IPC_STAT, uptr(0x100), orvek::IPC_64), -EFAULT);

        // Another user may neither read nor remove it.
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        // User 1000 is neither owner nor in the group, and the last digit of 0640 grants others
        // nothing.
        EXPECT_EQ(orvek::ksys_msgctl(id, orvek::IPC_STAT, uptr(RCV), orvek::IPC_64), -EACCES);
        EXPECT_EQ(orvek::ksys_msgctl(0, 13, uptr(RCV), orvek::IPC_64), id) << "MSG_STAT_ANY skips the check";
        // Removal depends on ownership and not on the mode bits, hence EPERM where the accesses
        // give EACCES.
        EXPECT_EQ(orvek::ksys_msgctl(id, orvek::IPC_RMID, nullptr, orvek::IPC_64), -EPERM);
        EXPECT_EQ(snd(id, 1, "x"), -EACCES);
        EXPECT_EQ(rcv(id, 10, 0).ret, -EACCES);
        EXPECT_EQ(orvek::ksys_msgget(0x1234, 0400), -EACCES);
        EXPECT_EQ(orvek::ksys_msgget(0x1234, 0), id) << "asking for no access always passes";
    });
}

}  // namespace
}  // namespace msg_test
