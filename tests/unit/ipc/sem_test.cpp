// System V semaphores: random operation arrays from several tasks against
// an all-or-nothing model, the sleeping and waking rules, undo at exit,
// time-outs, and the semctl commands and records.
#include <map>
#include <random>

#include <orvek/errno.h>
#include <orvek/signal.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>

#include "ipc_support.h"
#include "sem.h"

namespace sem_test {
namespace {

using ipc_test::IpcTest;
using ipc_test::reap;
using ipc_test::uptr;
using ns_test::UBASE;
using orvek::s16;
using orvek::u16;

// Arrays and values use separate user pages, so a GETALL in the middle of a test does not
// overwrite the operations written at OPS.
constexpr unsigned long OPS = UBASE;           // sembuf arrays
constexpr unsigned long VALS = UBASE + 0x1000; // GETALL/SETALL values, records
constexpr short NOWAIT = short(orvek::IPC_NOWAIT);
constexpr short UNDO = orvek::SEM_UNDO;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17;

using ops_t = std::vector<orvek::sembuf>;

// Copies the array to user memory and makes the call. The result is the kernel's own return value,
// so errors arrive as negative codes such as -EAGAIN. An empty array writes nothing and passes a
// count of 0.
long semop(int id, const ops_t& ops, const orvek::timespec64* timeout = nullptr, unsigned long at = OPS)
{
    if (!ops.empty())
        ns_test::put_bytes(at, ops.data(), ops.size() * sizeof(orvek::sembuf));
    return orvek::__do_semtimedop(id, uptr(at), unsigned(ops.size()), timeout);
}

// GETALL takes no length, so nsems must be the real size of the set for the copy to match what was
// written at VALS. The values widen to int so that they compare directly with the model.
std::vector<int> getall(int id, int nsems)
{
    EXPECT_EQ(orvek::ksys_semctl(id, 0, GETALL, VALS, orvek::IPC_64), 0);
    std::vector<u16> v(static_cast<size_t>(nsems));
    EXPECT_EQ(orvek::copy_from_user(v.data(), uptr(VALS), v.size() * 2), 0u);
    return std::vector<int>(v.begin(), v.end());
}

// SETALL takes no length either: v needs one entry per semaphore of the set, or the kernel would
// read whatever bytes follow it at VALS.
long setall(int id, const std::vector<u16>& v)
{
    ns_test::put_bytes(VALS, v.data(), v.size() * 2);
    return orvek::ksys_semctl(id, 0, SETALL, VALS, orvek::IPC_64);
}

// The model: an array applies when every operation, in order, finds its
// semaphore where it may go (duplicates see the earlier ones' effect).
// 0 applied, 1 would sleep, or the error.
long model_try(std::vector<int>& vals, const ops_t& ops, bool apply)
{
    // All work is done on a copy, so an array that fails at its last operation leaves vals as it
    // was.
    std::vector<int> v = vals;
    for (const auto& op : ops) {
        // A reference, so a later operation on the same semaphore starts from the earlier result.
        // From 0, {-1, +1} blocks at once, while {+1, -1} passes and ends at 0.
        int& x = v[op.sem_num];
        if (op.sem_op == 0 && x != 0)
            return (op.sem_flg & NOWAIT) ? -EAGAIN : 1;
        // The flag of the operation that blocks decides between -EAGAIN and sleeping; flags on the
        // other operations of the array do not matter.
        if (x + op.sem_op < 0)
            return (op.sem_flg & NOWAIT) ? -EAGAIN : 1;
        // Going over the maximum value is an error with or without NOWAIT, because waiting is not
        // the answer to it.
        if (x + op.sem_op > 32767)
            return -ERANGE;
        x += op.sem_op;
    }
    // With apply false this is a dry run that only predicts the result.
    if (apply)
        vals = v;
    return 0;
}

ops_t random_ops(std::mt19937& rng, int nsems)
{
    ops_t ops(1 + rng() % 3);
    for (auto& op : ops) {
        op.sem_num = u16(rng() % unsigned(nsems));  // duplicates happen
        int r = int(rng() % 7);
        // Of the seven values of r, 0 and 1 give a wait for zero, 2 and 3 a decrement, and 4 to 6
        // an increment, each of size 1 to 3. Increments are the more frequent, which gives
        // sleepers a chance to complete.
        op.sem_op = s16(r < 2 ? 0 : r < 4 ? -int(1 + rng() % 3) : int(1 + rng() % 3));
        // No NOWAIT here: a worker's array must be able to sleep. The test task adds the flag
        // itself for its own arrays.
        op.sem_flg = 0;
    }
    return ops;
}

// Shared between the test and the task that runs the array. The value 1 can stand for sleeping
// because semop answers 0 or a negative error. With ops first, a braced initialiser can give the
// array alone and leave ret at 1.
struct worker {
    ops_t ops;
    long ret = 1;  // 1 while sleeping
};

// Several tasks sleep on random arrays while the test applies its own;
// after every step the values equal the model with every completed array
// applied, and no sleeper is left whose array would apply now.
TEST_F(IpcTest, RandomArraysFromSeveralTasksAreAllOrNothing)
{
    run_ipc([this] {
        constexpr int NSEMS = 4;
        int id = int(orvek::ksys_semget(orvek::IPC_PRIVATE, NSEMS, 0600));
        ASSERT_GE(id, 0);
        // The fixed seed repeats the same arrays on each run, so the step number in a failure
        // message can be found again.
        std::mt19937 rng(77);
        std::vector<int> model(NSEMS, 0);
        std::map<int, worker*> sleeping;  // pid -> worker
        std::vector<worker*> all;
        for (int step = 0; step < 120; ++step) {
            // At most five tasks sleep at a time. At five, the test's own arrays run instead, and
            // their increments and decrements may let sleepers go.
            if (sleeping.size() < 5 && rng() % 2) {
                auto* w = new worker{random_ops(rng, NSEMS)};
                all.push_back(w);
                std::vector<int> trial = model;
                // The prediction has to come before the child starts, since the child's array
                // changes the values it is based on.
                long predicted = model_try(trial, w->ops, false);
                // Each worker runs its array from its own task.
                int pid = ipc_test::spawn_child([w, id] {
                    // The pointer is captured by value: a sleeping child outlives this loop
                    // iteration and the local variable w with it.
                    w->ret = semop(id, w->ops);
                    return 0;
                });
                // Sleeping for a tick lets the child run until it has either finished or gone to
                // sleep, so ret can be read below.
                orvek::schedule_timeout_uninterruptible(1);
                if (predicted == 0) {
                    EXPECT_EQ(w->ret, 0) << "step " << step;
                    // The model takes the new array before the sleepers are looked at, because
                    // this array may already have let some of them complete.
                    model_try(model, w->ops, true);
                    reap(pid);
                } else if (predicted < 0) {
                    EXPECT_EQ(w->ret, predicted) << "step " << step;
                    reap(pid);
                } else {
                    EXPECT_EQ(w->ret, 1) << "step " << step << " sleeps";
                    sleeping[pid] = w;
                }
            } else {
                // An array of the test itself, never sleeping.
                ops_t ops = random_ops(rng, NSEMS);
                // The flag goes on every operation, since any of them may be the one that blocks.
                // Without it the test task would sleep, with nobody left to wake it.
                for (auto& op : ops)
                    op.sem_flg = NOWAIT;
                // This call also moves the model forward, and does so just when the result is 0,
                // so want and model stay in step with the kernel.
                long want = model_try(model, ops, true);
                ASSERT_EQ(semop(id, ops), want) << "step " << step;
                // Gives sleepers woken by this array time to run and store their result before the
                // scan.
                orvek::schedule_timeout_uninterruptible(1);
            }
            // Sleepers that completed applied their arrays, in some order
            // the model replays now: each must have applied.
            for (auto it = sleeping.begin(); it != sleeping.end();) {
                if (it->second->ret == 1) {
                    ++it;
                    continue;
                }
                EXPECT_EQ(it->second->ret, 0);
                // The model replays the completed array; it applied at a
                // moment when it could, so it must fit some order. Values
                // are checked against the kernel below instead.
                for (const auto& op : it->second->ops)
                    model[op.sem_num] += op.sem_op;
                // The pid is the map key, so the child is reaped before its entry is erased.
                reap(it->first);
                it = sleeping.erase(it);
            }
            ASSERT_EQ(getall(id, NSEMS), model) << "step " << step;
            for (auto& [pid, w] : sleeping) {
                std::vector<int> trial = model;
                EXPECT_EQ(model_try(trial, w->ops, false), 1) << "step " << step << ": a sleeper could run";
            }
        }
        // Removal wakes whoever is left with EIDRM.
        EXPECT_EQ(orvek::ksys_semctl(id, 0, orvek::IPC_RMID, 0, orvek::IPC_64), 0);
        orvek::schedule_timeout_uninterruptible(1);
        for (auto& [pid, w] : sleeping) {
            EXPECT_EQ(w->ret, -EIDRM);
            reap(pid);
        }
        // The workers may be freed only now: every child has been reaped, in its own step, in the
        // scan or just above, and none can still write to ret.
        for (worker* w : all)
            delete w;
    });
}

TEST_F(IpcTest, DuplicateOperationsAndRanges)
{
    run_ipc([] {
        // Forty semaphores make index 33 valid. The cases use 0, 1 and 33, and the others stay 0.
        int id = int(orvek::ksys_semget(orvek::IPC_PRIVATE, 40, 0600));
        ASSERT_GE(id, 0);
        // In the third case semaphore 1 goes 2, 1, 0 and semaphore 33 goes to 1, giving {0, 0, 1}.
        // The fourth starts semaphore 1 at 1, so its second decrement blocks, and the increment of
        // 33 made before it must not remain: {0, 1, 0}.
        struct case_ {
            std::vector<u16> start;  // semaphores 0, 1, 33
            ops_t ops;
            long want;
            std::vector<int> after;
        } cases[] = {
            {{0, 0, 0}, {{0, -1, NOWAIT}, {0, 1, 0}}, -EAGAIN, {0, 0, 0}},
            {{1, 0, 0}, {{0, -1, 0}, {0, 1, 0}}, 0, {1, 0, 0}},
            {{0, 2, 0}, {{1, -1, 0}, {33, 1, 0}, {1, -1, 0}}, 0, {0, 0, 1}},
            {{0, 1, 0}, {{1, -1, 0}, {33, 1, 0}, {1, -1, NOWAIT}}, -EAGAIN, {0, 1, 0}},
            {{32767, 0, 0}, {{0, 1, NOWAIT}}, -ERANGE, {32767, 0, 0}},
            {{32767, 0, 0}, {{0, 1, 0}}, -ERANGE, {32767, 0, 0}},
            {{32766, 0, 0}, {{0, 1, 0}, {0, 1, 0}}, -ERANGE, {32766, 0, 0}},
            {{0, 3, 0}, {{0, 0, 0}, {1, -3, 0}}, 0, {0, 0, 0}},
        };
        for (const case_& k : cases) {
            std::vector<u16> all(40, 0);
            all[0] = k.start[0], all[1] = k.start[1], all[33] = k.start[2];
            // SETALL writes the whole set before each case, so no case depends on what the one
            // before it left.
            ASSERT_EQ(setall(id, all), 0);
            EXPECT_EQ(semop(id, k.ops), k.want);
            std::vector<int> v = getall(id, 40);
            // The extra parentheses keep the macro from splitting its arguments at the commas
            // inside the braces.
            EXPECT_EQ((std::vector<int>{v[0], v[1], v[33]}), k.after);
        }
        // A would-block array without IPC_NOWAIT on the blocking one sleeps
        // and applies nothing; a signal ends it with EINTR.
        ASSERT_EQ(setall(id, std::vector<u16>(40, 0)), 0);
        long ret = 1;
        // The lambda captures ret by reference, so the child must be reaped before this scope
        // ends.
        int nr = ipc_test::spawn_child([&] {
            ret = semop(id, {{0, -1, 0}, {0, 1, 0}});
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(orvek::ksys_semctl(id, 0, GETNCNT, 0, orvek::IPC_64), 1);
        EXPECT_EQ(orvek::send_sig(SIGUSR1, orvek::find_task_by_vpid(nr), 1), 0);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(ret, -EINTR);
        // The interrupted sleeper must also have left the wait queue, or it would still be counted
        // here.
        EXPECT_EQ(orvek::ksys_semctl(id, 0, GETNCNT, 0, orvek::IPC_64), 0);
        reap(nr);
    });
}

TEST_F(IpcTest, SemopErrors)
{
    run_ipc([] {
        int id = int(orvek::ksys_semget(orvek::IPC_PRIVATE, 2, 0600));
        ASSERT_GE(id, 0);
        // Nanoseconds run from 0 to 999999999, so bad_ns is the first value out of range; neg has
        // negative seconds.
        orvek::timespec64 bad_ns{0, 1000000000}, neg{-1, 0};
        struct case_ {
            int id;
            unsigned nsops;
            const orvek::timespec64* timeout;
            // 501 is one above the limit of 500 operations. The last case uses the next index,
            // where no set has been created.
            long want;
        } cases[] = {
            {id, 501, nullptr, -E2BIG}, {id, 0, nullptr, -EINVAL},     {-1, 1, nullptr, -EINVAL},
            {id, 1, &bad_ns, -EINVAL},  {id, 1, &neg, -EINVAL},        {id + 1, 1, nullptr, -EINVAL},
        };
        orvek::sembuf op{0, 1, 0};
        // A valid operation lies at OPS for all the cases, so the argument under test is what
        // makes the call fail.
        ns_test::put_bytes(OPS, &op, sizeof(op));
        for (const case_& k : cases)
            EXPECT_EQ(orvek::__do_semtimedop(k.id, uptr(OPS), k.nsops, k.timeout), k.want) << k.nsops;
        // The set has semaphores 0 and 1, so number 2 is the first one out of range.
        EXPECT_EQ(semop(id, {{2, 1, 0}}), -EFBIG);
        EXPECT_EQ(orvek::__do_semtimedop(id, uptr(0x100), 1, nullptr), -EFAULT);
        // Over 64 operations use an allocated array.
        ops_t many(100, orvek::sembuf{1, 1, 0});
        EXPECT_EQ(semop(id, many), 0);
        // One hundred increments of the same semaphore add up to 100, which also shows that the
        // failed calls above left it at 0.
        EXPECT_EQ(orvek::ksys_semctl(id, 1, GETVAL, 0, orvek::IPC_64), 100);
        // The credentials change last because everything after this runs as user 1000. Semaphore 0
        // is 0, so the wait for zero would pass at once if mode 0600 let this user read.
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        EXPECT_EQ(semop(id, {{0, 0, NOWAIT}}), -EACCES);
    });
}

TEST_F(IpcTest, TimeoutsInVirtualTime)
{
    run_ipc([] {
        int id = int(orvek::ksys_semget(orvek::IPC_PRIVATE, 1, 0600));
        ASSERT_GE(id, 0);
        orvek::timespec64 zero{0, 0};
        EXPECT_EQ(semop(id, {{0, -1, 0}}, &zero), -EAGAIN) << "0 seconds does not wait";
        // Woken before the deadline it succeeds.
        long ret = 1;
        orvek::timespec64 second{1, 0};
        int nr = ipc_test::spawn_child([&] {
            // The timeout is passed by address, so second must stay alive until the child is
            // reaped.
            ret = semop(id, {{0, -1, 0}}, &second);
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(semop(id, {{0, 1, 0}}), 0);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(ret, 0);
        // The sleeper's -1 has consumed the increment, so the value is 0 again.
        EXPECT_EQ(orvek::ksys_semctl(id, 0, GETVAL, 0, orvek::IPC_64), 0);
        reap(nr);
    });
}

// Body of a child task: returning ends the task, and its exit applies the adjustments recorded
// with UNDO.
int undo_and_exit(int id, ops_t ops)
{
    EXPECT_EQ(semop(id, ops), 0);
    return 0;
}

TEST_F(IpcTest, ExitAppliesUndoClamped)
{
    run_ipc([] {
        int id = int(orvek::ksys_semget(orvek::IPC_PRIVATE, 3, 0600));
        ASSERT_GE(id, 0);
        ASSERT_EQ(setall(id, {5, 3, 0}), 0);
        // -1 with undo on 5, exit: back to 5.
        reap(ipc_test::spawn_child([id] { return undo_and_exit(id, {{0, -1, UNDO}}); }));
        EXPECT_EQ(getall(id, 3), (std::vector<int>{5, 3, 0}));
        // -3 with undo on 3, then someone raises it to the top: clamped.
        long ret = 1;
        volatile bool go = false;
        int nr = ipc_test::spawn_child([&] {
            ret = semop(id, {{1, -3, UNDO}, {2, 2, UNDO}});
            // The child stays alive while the test changes the values, since its adjustments apply
            // at exit. The flag is volatile so that each pass reads it again.
            while (!go)
                orvek::schedule_timeout_uninterruptible(1);
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        ASSERT_EQ(ret, 0);
        // The child left semaphore 1 at 0 and semaphore 2 at 2; this moves them to 32767 and 0.
        // Its exit then adds 3 and subtracts 2, which would give 32770 and -2 without the clamp.
        EXPECT_EQ(semop(id, {{1, 32767, 0}, {2, -2, 0}}), 0);
        go = true;
        reap(nr);
        EXPECT_EQ(getall(id, 3), (std::vector<int>{5, 32767, 0})) << "32767 + 3 and 0 - 2 clamped";
        // The adjustment at exit counts as an operation of the exiting task, so its pid is
        // recorded as the last one.
        EXPECT_EQ(orvek::ksys_semctl(id, 1, GETPID, 0, orvek::IPC_64), nr);
        // SETVAL clears the adjustment: nothing changes at exit.
        go = false;
        ret = 1;
        nr = ipc_test::spawn_child([&] {
            ret = semop(id, {{0, -1, UNDO}});
            while (!go)
                orvek::schedule_timeout_uninterruptible(1);
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(orvek::ksys_semctl(id, 0, SETVAL, 32767, orvek::IPC_64), 0);
        go = true;
        reap(nr);
        EXPECT_EQ(orvek::ksys_semctl(id, 0, GETVAL, 0, orvek::IPC_64), 32767);
        // An adjustment beyond -32768 .. 32767 fails with ERANGE and changes
        // nothing.
        ASSERT_EQ(orvek::ksys_semctl(id, 0, SETVAL, 0, orvek::IPC_64), 0);
        // Records an adjustment of -32767. The next call brings the value back to 0 without UNDO,
        // so the value has room again and only the adjustment is near its limit.
        EXPECT_EQ(semop(id, {{0, 32767, UNDO}}), 0);
        EXPECT_EQ(semop(id, {{0, -32767, 0}}), 0);
        // This would need an adjustment of -32769. In the duplicate case below, the first +1
        // reaches -32768, which is allowed, and the second goes past it.
        EXPECT_EQ(semop(id, {{0, 2, UNDO}}), -ERANGE);
        EXPECT_EQ(semop(id, {{0, 1, UNDO}, {0, 1, UNDO}}), -ERANGE) << "the duplicate path too";
        EXPECT_EQ(orvek::ksys_semctl(id, 0, GETVAL, 0, orvek::IPC_64), 0);
        // A single +1 lands exactly on -32768, the last adjustment allowed. It also shows that the
        // two failed calls did not change the recorded one.
        EXPECT_EQ(semop(id, {{0, 1, UNDO}}), 0);
    });
}

TEST_F(IpcTest, UndoListSharedWithCloneSysvsem)
{
    run_ipc([] {
        int id = int(orvek::ksys_semget(orvek::IPC_PRIVATE, 1, 0600));
        ASSERT_GE(id, 0);
        ASSERT_EQ(orvek::ksys_semctl(id, 0, SETVAL, 10, orvek::IPC_64), 0);
        // The child's list is ours: its exit applies nothing while we
        // still hold the list.
        EXPECT_EQ(semop(id, {{0, -1, UNDO}}), 0);
        orvek::sem_undo_list* mine = orvek::current->sysvsem_undo_list;
        ASSERT_NE(mine, nullptr);
        orvek::sem_undo_list* theirs = nullptr;
        int nr = ipc_test::spawn_child(
            [&] {
                theirs = orvek::current->sysvsem_undo_list;
                EXPECT_EQ(semop(id, {{0, -2, UNDO}}), 0);
                return 0;
            },
            CLONE_SYSVSEM);
        reap(nr);
        EXPECT_EQ(theirs, mine);
        // 10 - 1 - 2 = 7: the child has exited, yet its -2 still stands, because the shared list
        // has a holder left.
        EXPECT_EQ(orvek::ksys_semctl(id, 0, GETVAL, 0, orvek::IPC_64), 7);
        // Leaving the list (unshare) applies both adjustments.
        ASSERT_EQ(orvek::ksys_unshare(CLONE_SYSVSEM), 0);
        EXPECT_EQ(orvek::current->sysvsem_undo_list, nullptr);
        EXPECT_EQ(orvek::ksys_semctl(id, 0, GETVAL, 0, orvek::IPC_64), 10);
        // Removing the set cuts off the undo entries.
        EXPECT_EQ(semop(id, {{0, -1, UNDO}}), 0);
        EXPECT_EQ(orvek::ksys_semctl(id, 0, orvek::IPC_RMID, 0, orvek::IPC_64), 0);
        int id2 = int(orvek::ksys_semget(orvek::IPC_PRIVATE, 1, 0600));
        ASSERT_GE(id2, 0);
        // The entry for the removed set must not disturb undo on a new one.
        EXPECT_EQ(semop(id2, {{0, 1, UNDO}}), 0);
    });
}

TEST_F(IpcTest, WaitCountsAndSleeperOrder)
{
    run_ipc([] {
        int id = int(orvek::ksys_semget(orvek::IPC_PRIVATE, 2, 0600));
        ASSERT_GE(id, 0);
        long single = 1, multi = 1, zero = 1;
        int a = ipc_test::spawn_child([&] {
            single = semop(id, {{0, -1, 0}});
            return 0;
        });
        // The tick between the spawns fixes the order of the queue: the single decrement sleeps
        // before the array does.
        orvek::schedule_timeout_uninterruptible(1);
        int b = ipc_test::spawn_child([&] {
            // The +1 on semaphore 1 could go ahead, but the -2 blocks, so neither is applied while
            // the task sleeps.
            multi = semop(id, {{1, 1, 0}, {0, -2, 0}});
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        // Semaphore 1 has to be non-zero before the third child starts, or its wait for zero would
        // pass at once.
        ASSERT_EQ(orvek::ksys_semctl(id, 1, SETVAL, 1, orvek::IPC_64), 0);
        int c = ipc_test::spawn_child([&] {
            zero = semop(id, {{1, 0, 0}});
            return 0;
        });
        orvek::schedule_timeout_uninterruptible(1);
        // Each variable holds 1 until its semop returns 0 or an error, so a sum of 3 means that
        // none has returned.
        EXPECT_EQ(single + multi + zero, 3) << "all three sleep";
        // The multi-operation array counts only on its blocking semaphore.
        EXPECT_EQ(orvek::ksys_semctl(id, 0, GETNCNT, 0, orvek::IPC_64), 2);
        EXPECT_EQ(orvek::ksys_semctl(id, 1, GETNCNT, 0, orvek::IPC_64), 0);
        EXPECT_EQ(orvek::ksys_semctl(id, 1, GETZCNT, 0, orvek::IPC_64), 1);
        // Three on semaphore 0: the single decrement (queued first) and the
        // array both complete; the array raised semaphore 1 to 2.
        EXPECT_EQ(semop(id, {{0, 3, 0}}), 0);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(single, 0);
        EXPECT_EQ(multi, 0);
        EXPECT_EQ(zero, 1);
        // Semaphore 0 goes 3 - 1 - 2 = 0 and semaphore 1 goes 1 + 1 = 2, which keeps the zero
        // waiter asleep.
        EXPECT_EQ(getall(id, 2), (std::vector<int>{0, 2}));
        // SETVAL to 0 wakes the zero waiter.
        ASSERT_EQ(orvek::ksys_semctl(id, 1, SETVAL, 0, orvek::IPC_64), 0);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(zero, 0);
        reap(a), reap(b), reap(c);
    });
}

TEST_F(IpcTest, SemgetAndSemctlRules)
{
    run_ipc([] {
        orvek::ipc_namespace* ns = orvek::current->nsproxy->ipc_ns;
        EXPECT_EQ(orvek::ksys_semget(orvek::IPC_PRIVATE, -1, 0600), -EINVAL);
        EXPECT_EQ(orvek::ksys_semget(orvek::IPC_PRIVATE, 32001, 0600), -EINVAL);
        // A size of 0 is refused for a new set, though a lookup of an existing key accepts it
        // below.
        EXPECT_EQ(orvek::ksys_semget(orvek::IPC_PRIVATE, 0, 0600), -EINVAL);
        long id = orvek::ksys_semget(0x42, 4, orvek::IPC_CREAT | 0640);
        ASSERT_GE(id, 0);
        EXPECT_EQ(orvek::ksys_semget(0x42, 0, 0), id) << "0 matches any set";
        EXPECT_EQ(orvek::ksys_semget(0x42, 4, 0), id);
        EXPECT_EQ(orvek::ksys_semget(0x42, 5, 0), -EINVAL);
        EXPECT_EQ(ns->used_sems, 4);
        // Four semaphores are in use, so three more would make 7, above this lowered limit of 6.
        // The limit is put back afterwards for the rest of the test.
        ns->sem_ctls[1] = 6;  // semmns
        EXPECT_EQ(orvek::ksys_semget(orvek::IPC_PRIVATE, 3, 0600), -ENOSPC);
        ns->sem_ctls[1] = 1024000000;

        int s = int(id);
        EXPECT_EQ(orvek::ksys_semctl(s, 0, SETVAL, 32768, orvek::IPC_64), -ERANGE);
        EXPECT_EQ(orvek::ksys_semctl(s, 0, SETVAL, -1UL, orvek::IPC_64), -ERANGE);
        EXPECT_EQ(orvek::ksys_semctl(s, 4, SETVAL, 1, orvek::IPC_64), -EINVAL);
        EXPECT_EQ(orvek::ksys_semctl(s, -1, GETVAL, 0, orvek::IPC_64), -EINVAL);
        // The third value is one too large. The first two are valid, and the check that follows
        // shows they were not stored either.
        EXPECT_EQ(setall(s, {1, 2, 32768, 4}), -ERANGE);
        EXPECT_EQ(getall(s, 4), (std::vector<int>{0, 0, 0, 0})) << "nothing changed";
        EXPECT_EQ(setall(s, {1, 2, 3, 4}), 0);
        EXPECT_EQ(orvek::ksys_semctl(s, 0, GETALL, 0x100, orvek::IPC_64), -EFAULT);
        EXPECT_EQ(orvek::ksys_semctl(s, 0, 99, 0, orvek::IPC_64), -EINVAL);
        EXPECT_EQ(orvek::ksys_semctl(-1, 0, GETVAL, 0, orvek::IPC_64), -EINVAL);

        // The records.
        ASSERT_EQ(orvek::ksys_semctl(s, 0, orvek::IPC_STAT, VALS, orvek::IPC_64), 0);
        orvek::semid64_ds ds = ns_test::get<orvek::semid64_ds>(VALS);
        EXPECT_EQ(ds.sem_nsems, 4u);
        EXPECT_EQ(ds.sem_perm.key, 0x42);
        EXPECT_EQ(ds.sem_perm.mode, 0640u);
        // Without IPC_64 the older and smaller record is written to the same place, which is why
        // ds was copied out first.
        ASSERT_EQ(orvek::ksys_semctl(s, 0, orvek::IPC_STAT, VALS, 0), 0);
        orvek::semid_ds old = ns_test::get<orvek::semid_ds>(VALS);
        EXPECT_EQ(old.sem_nsems, 4);
        EXPECT_EQ(old.sem_perm.key, 0x42);
        EXPECT_EQ(orvek::ksys_semctl(0, 0, 18, VALS, orvek::IPC_64), s) << "SEM_STAT by index";
        EXPECT_EQ(orvek::ksys_semctl(0, 0, 19, VALS, orvek::IPC_64), 0) << "SEM_INFO: highest index 0";
        orvek::seminfo si = ns_test::get<orvek::seminfo>(VALS);
        // In SEM_INFO these two fields carry usage: 1 set and 4 semaphores. IPC_INFO below fills
        // the same fields with fixed limits, 20 and 32767.
        EXPECT_EQ(si.semusz, 1);
        EXPECT_EQ(si.semaem, 4);
        EXPECT_EQ(si.semmsl, 32000);
        EXPECT_EQ(orvek::ksys_semctl(0, 0, orvek::IPC_INFO, VALS, orvek::IPC_64), 0);
        si = ns_test::get<orvek::seminfo>(VALS);
        EXPECT_EQ(si.semusz, 20);
        EXPECT_EQ(si.semaem, 32767);
        EXPECT_EQ(si.semmni, 32000);

        // Read and write permissions of the value commands.
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        EXPECT_EQ(orvek::ksys_semctl(s, 0, GETVAL, 0, orvek::IPC_64), -EACCES);
        EXPECT_EQ(orvek::ksys_semctl(s, 0, SETVAL, 1, orvek::IPC_64), -EACCES);
        EXPECT_EQ(orvek::ksys_semctl(s, 0, orvek::IPC_RMID, 0, orvek::IPC_64), -EPERM);
        EXPECT_EQ(orvek::ksys_semctl(0, 0, 20, VALS, orvek::IPC_64), s) << "SEM_STAT_ANY";
    });
}

}  // namespace
}  // namespace sem_test

namespace sem_test {
namespace {

using ipc_test::IpcTest;
using ipc_test::uptr;
using ns_test::UBASE;
using orvek::s32;
using orvek::u16;
using orvek::u32;

// The multiplexer's semaphore and message calls, with the argument word
// and the records it reads and writes.
TEST_F(IpcTest, MultiplexerCalls)
{
    run_ipc([] {
        long id = orvek::ksys_ipc(2, orvek::IPC_PRIVATE, 2, 0600, nullptr, 0);
        ASSERT_GE(id, 0);
        // The multiplexer takes a pointer to the semctl argument, not the argument itself: the
        // kernel reads this 32-bit word from user memory, here the value for SETVAL.
        u32 word = 7;
        ns_test::put_bytes(UBASE, &word, sizeof(word));
        EXPECT_EQ(orvek::ksys_ipc(3, int(id), 1, 16 | orvek::IPC_64, uptr(UBASE), 0), 0) << "SETVAL";
        EXPECT_EQ(orvek::ksys_ipc(3, int(id), 1, 12, uptr(UBASE), 0), 7) << "GETVAL";
        // GETVAL has no use for the argument, yet the word is still fetched: a null pointer gives
        // -EINVAL and an unmapped one -EFAULT.
        EXPECT_EQ(orvek::ksys_ipc(3, int(id), 1, 12, nullptr, 0), -EINVAL);
        EXPECT_EQ(orvek::ksys_ipc(3, int(id), 1, 12, uptr(0x100), 0), -EFAULT);
        // IPC_STAT: the old 56-byte record without IPC_64.
        word = u32(UBASE + 0x100);
        ns_test::put_bytes(UBASE, &word, sizeof(word));
        EXPECT_EQ(orvek::ksys_ipc(3, int(id), 0, orvek::IPC_STAT, uptr(UBASE), 0), 0);
        // The number of semaphores sits at offset 52 as 16 bits in the old record, and at offset
        // 64 as 32 bits in the new one.
        EXPECT_EQ(ns_test::get<u16>(UBASE + 0x100 + 52), 2);
        EXPECT_EQ(orvek::ksys_ipc(3, int(id), 0, orvek::IPC_STAT | orvek::IPC_64, uptr(UBASE), 0), 0);
        EXPECT_EQ(ns_test::get<u32>(UBASE + 0x100 + 64), 2u);
        // SEMOP never times out; SEMTIMEDOP reads a 32-bit timespec.
        orvek::sembuf op{1, -7, 0};
        ns_test::put_bytes(UBASE + 0x200, &op, sizeof(op));
        EXPECT_EQ(orvek::ksys_ipc(1, int(id), 1, 0, uptr(UBASE + 0x200), 0), 0);
        s32 ts[2] = {0, 0};
        ns_test::put_bytes(UBASE + 0x300, ts, sizeof(ts));
        EXPECT_EQ(orvek::ksys_ipc(4, int(id), 1, 0, uptr(UBASE + 0x200), long(UBASE + 0x300)), -EAGAIN);
        EXPECT_EQ(orvek::ksys_ipc(4, int(id), 1, 0, uptr(UBASE + 0x200), 0x100), -EFAULT);
        // The low 16 bits select the call and the bits above them the version, so 0x10000 is call
        // 0 in version 1 and is as unknown as 0.
        for (unsigned call : {0u, 5u, 25u, 0x10000u})
            EXPECT_EQ(orvek::ksys_ipc(call, 0, 0, 0, nullptr, 0), -ENOSYS) << call;
        // MSGRCV version 0 reads the buffer and type from the record.
        long q = orvek::ksys_ipc(13, orvek::IPC_PRIVATE, 0600, 0, nullptr, 0);
        ASSERT_GE(q, 0);
        long msg[2] = {3, 0x41424344};
        ns_test::put_bytes(UBASE + 0x400, msg, sizeof(msg));
        EXPECT_EQ(orvek::ksys_ipc(11, int(q), 4, orvek::IPC_NOWAIT, uptr(UBASE + 0x400), 0), 0);
        // The version 0 record holds the buffer address and the type. Type -5 asks for the lowest
        // type up to 5, which matches the message of type 3; the result is its text length, 4.
        u32 args[2] = {u32(UBASE + 0x500), u32(-5)};
        ns_test::put_bytes(UBASE + 0x600, args, sizeof(args));
        EXPECT_EQ(orvek::ksys_ipc(12, int(q), 8, orvek::IPC_NOWAIT, uptr(UBASE + 0x600), 0), 4);
        EXPECT_EQ(ns_test::get<long>(UBASE + 0x500), 3);
        EXPECT_EQ(orvek::ksys_ipc(12, int(q), 8, orvek::IPC_NOWAIT, nullptr, 0), -EINVAL);
        // Version 1, in the upper bits, passes the buffer directly and the type as the last
        // argument. The queue was emptied above, so even type 0, which takes any message, finds
        // none.
        EXPECT_EQ(orvek::ksys_ipc(12 | (1 << 16), int(q), 8, orvek::IPC_NOWAIT, uptr(UBASE + 0x500), 0), -ENOMSG);
        // MSGCTL: the 68-byte record without IPC_64, 104 bytes with it.
        EXPECT_EQ(orvek::ksys_ipc(14, int(q), orvek::IPC_STAT, 0, uptr(UBASE + 0x700), 0), 0);
        EXPECT_EQ(ns_test::get<u16>(UBASE + 0x700 + 60), 16384);
        EXPECT_EQ(orvek::ksys_ipc(14, int(q), orvek::IPC_STAT | orvek::IPC_64, 0, uptr(UBASE + 0x700), 0), 0);
        EXPECT_EQ(ns_test::get<u32>(UBASE + 0x700 + 80), 16384u);
    });
}

}  // namespace
}  // namespace sem_test
