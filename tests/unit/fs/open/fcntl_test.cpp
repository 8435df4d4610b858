// fcntl through its system-call handlers: the command table, path-only
// descriptors, F_SETFL's rules, the signal owner (F_SETOWN, F_SETOWN_EX,
// F_SETSIG), write hints; and the notification lists: joining and leaving,
// and SIGIO or the owner's signal delivered through kill_fasync.
#include <climits>
#include <string>

#include <orvek/arch/atomic.h>
#include <orvek/fasync.h>
#include <orvek/memfd.h>
#include <orvek/pid.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>

#include "lib/test_support.h"
#include "mount.h"
#include "creds.h"
#include "tmpfs_root.h"

namespace {

using namespace orvek;
using opentest::TmpfsRoot;

using opentest::plain_user;
using opentest::with_creds;

// The list of the test's notifying file table, and what its operations saw.
fasync_struct* test_list = nullptr;
// Counts calls of the table's fasync operation only. Tests that call fasync_helper directly do not
// raise it.
int fasync_calls = 0;
int check_flags_refuses = 0;  // flags check_flags answers -EINVAL for

// Passes on fasync_helper's result: 1 when an entry was added or removed, 0 when an existing entry
// was only updated or there was nothing to remove.
int test_fasync(int fd, file* f, int on)
{
    ++fasync_calls;
    return fasync_helper(fd, f, on, &test_list);
}
int test_check_flags(int flags) { return (flags & check_flags_refuses) ? -EINVAL : 0; }
constexpr file_operations notifying_fops = {.fasync = test_fasync, .check_flags = test_check_flags};

// An empty list is a null pointer, which gives 0.
int list_length(const fasync_struct* fa)
{
    int n = 0;
    for (; fa; fa = fa->fa_next)
        ++n;
    return n;
}

// The queued information of sig in the queue, or null.
const kernel_siginfo* queued(const orvek::sigpending* p, int sig)
{
    // The queue is a ring through its own head, so the walk ends on reaching the head again, and
    // an empty queue ends it at once. The first match is returned. The pointer leads into the
    // queue entry, so it must not be used after flush_signals.
    for (const list_head* n = p->list.next; n != &p->list; n = n->next) {
        // The cast relies on the list link being the first member of sigqueue; moving it would
        // make every field read here wrong.
        const auto* q = reinterpret_cast<const orvek::sigqueue*>(n);
        if (q->info.si_signo == sig)
            return &q->info;
    }
    return nullptr;
}

// The second real-time signal (the host library hides the first one's name).
constexpr int SIGRT1 = 33;

// Makes the test task the leader of a process group of its own for the
// scope (it starts in the boot task's group, which has no number).
struct own_group {
    // The group to go back to. After construction the task's own pid also serves as its group, so
    // the group's number equals the process's number and F_GETOWN can report it as a negative
    // value.
    struct pid* old;
    own_group()
    {
        old = task_pid_type(current, PIDTYPE_PGID);
        change_pid(current, PIDTYPE_PGID, task_pid(current));
    }
    ~own_group() { change_pid(current, PIDTYPE_PGID, old); }
};

// Records for the handlers travel through the single user buffer BUF, so each helper or test that
// fills it overwrites what the previous one left there. The notification list and its counters
// live at file scope and are shared by the tests, which is why SetUp resets them.
class Fcntl : public TmpfsRoot {
protected:
    orvek::sigset_t saved_blocked{};

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        // Kept pending to be looked at: none of them may end the test task.
        saved_blocked = current->blocked;
        for (int sig : {SIGIO, SIGURG, SIGSEGV, SIGRT1})
            sigaddset(&current->blocked, sig);
        test_list = nullptr;
        fasync_calls = 0;
        check_flags_refuses = 0;
    }
    void TearDown() override
    {
        // Flushing comes before the old mask is restored; in the other order a signal still
        // pending could be delivered to the test task.
        flush_signals(current);
        current->blocked = saved_blocked;
        TmpfsRoot::TearDown();
    }

    static long open_fd(const std::string& name, unsigned flags, umode_t mode = 0)
    {
        return call(sys_open, uname(name), flags, mode);
    }
    static long close(long fd) { return call(sys_close, ularg(fd)); }
    // Borrowed, as no reference is kept: valid until the descriptor is closed. Null if it is not
    // open.
    static file* at(long fd)
    {
        file* f = fget_raw(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }
    static long fcntl(long fd, unsigned cmd, unsigned long arg = 0)
    {
        return call(sys_fcntl, ularg(fd), cmd, arg);
    }
    static long fcntl64(long fd, unsigned cmd, unsigned long arg = 0)
    {
        return call(sys_fcntl64, ularg(fd), cmd, arg);
    }
    // The number as the calling task sees it, which is the form that F_SETOWN takes and F_GETOWN
    // returns.
    static int own_pid() { return pid_vnr(task_pid(current)); }
    static int own_pgid() { return pid_vnr(task_pid_type(current, PIDTYPE_PGID)); }
    static f_owner_ex get_owner_ex(long fd)
    {
        f_owner_ex ex = {-1, -1};
        EXPECT_EQ(fcntl(fd, F_GETOWN_EX, BUF), 0);
        EXPECT_EQ(copy_from_user(&ex, reinterpret_cast<const void __user*>(BUF), sizeof(ex)), 0u);
        return ex;
    }
    // Returns the handler's raw result, so that refused types and unknown pids can be tested
    // through it as well.
    static long set_owner_ex(long fd, int type, int pid)
    {
        const f_owner_ex ex = {type, pid};
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), &ex, sizeof(ex)), 0u);
        return fcntl(fd, F_SETOWN_EX, BUF);
    }
    // Reads the mark and clears it in one go, so a mark from an earlier call cannot be taken for
    // one of the next. Some callers ignore the result and want just the clearing. The mark matters
    // because a successful negative result, such as -pgid, would otherwise look like an error
    // number on the way out to the user.
    static bool noerror_marked()
    {
        const bool marked = current->ti.flags & TIF_NOERROR;
        orvek::fetch_andnot(&current->ti.flags, TIF_NOERROR);
        return marked;
    }
};

// ---- The command table ----

TEST_F(Fcntl, DescriptorAndStatusFlags)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    // The argument 0x3 has one bit more than FD_CLOEXEC; reading back exactly FD_CLOEXEC shows
    // that the rest was dropped.
    EXPECT_EQ(fcntl(fd, F_SETFD, 0x3), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), long(FD_CLOEXEC)) << "only bit 0 counts";
    EXPECT_EQ(fcntl(fd, F_SETFD, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);

    // The argument is a lower bound, not the wanted number, so the test asks only for a result of
    // at least 10.
    const long dup = fcntl(fd, F_DUPFD, 10);
    EXPECT_GE(dup, 10);
    EXPECT_EQ(fcntl(dup, F_GETFD), 0);
    const long dupc = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    EXPECT_GE(dupc, 0);
    EXPECT_EQ(fcntl(dupc, F_GETFD), long(FD_CLOEXEC));
    // Both numbers lead to the same open file. The status flags are therefore shared, while the
    // close-on-exec flag belongs to each descriptor.
    EXPECT_EQ(at(dupc), at(fd));
    EXPECT_EQ(fcntl(fd, F_DUPFD, ularg(-1)), -EINVAL) << "beyond the descriptor limit";

    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, long(O_RDWR));
    // The creation flags and the access mode in the argument are ignored.
    EXPECT_EQ(fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK | O_CREAT | O_TRUNC | O_WRONLY), 0);
    const long fl = fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & (O_APPEND | O_NONBLOCK), long(O_APPEND | O_NONBLOCK));
    EXPECT_EQ(fl & (O_CREAT | O_TRUNC), 0);
    EXPECT_EQ(fl & O_ACCMODE, long(O_RDWR));
    EXPECT_NE(at(fd)->f_iocb_flags & unsigned(IOCB_APPEND), 0u) << "the request flags follow";
    EXPECT_EQ(fcntl(fd, F_SETFL, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), 0);
    EXPECT_EQ(at(fd)->f_iocb_flags & unsigned(IOCB_APPEND), 0u);

    for (long d : {fd, dup, dupc})
        EXPECT_EQ(close(d), 0);
    // The original number is closed by now, so even the simplest command has to fail.
    EXPECT_EQ(fcntl(fd, F_GETFD), -EBADF);
}

TEST_F(Fcntl, CommandsThatAreRefusedOrHandedOn)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    // The field wide selects fcntl64 instead of fcntl. Address 0x100 stands for user memory that
    // cannot be read or written, so those rows show that a failed copy is reported as -EFAULT.
    struct {
        const char* what;
        bool wide;
        unsigned cmd;
        unsigned long arg;
        long err;
    } cases[] = {
        {"an unknown command", false, 1027, 0, -EINVAL},
        {"the 64-bit lock commands need fcntl64", false, F_GETLK64, BUF, -EINVAL},
        {"so do the descriptor-lock commands", false, F_OFD_SETLK, BUF, -EINVAL},
        {"a lock record that cannot be read", false, F_GETLK, 0x100, -EFAULT},
        {"a 64-bit record that cannot be read", true, F_OFD_GETLK, 0x100, -EFAULT},
        {"a set record that cannot be read", true, F_SETLKW64, 0x100, -EFAULT},
        {"an owner record that cannot be read", false, F_SETOWN_EX, 0x100, -EFAULT},
        {"an owner record that cannot be written", false, F_GETOWN_EX, 0x100, -EFAULT},
        {"pipe sizes of a file that is not a pipe", false, F_GETPIPE_SZ, 0, -EBADF},
        {"a hint above the longest life", false, F_SET_RW_HINT, BUF, -EINVAL},
        {"a hint that cannot be read", false, F_SET_RW_HINT, 0x100, -EFAULT},
        {"a hint that cannot be written", false, F_GET_RW_HINT, 0x100, -EFAULT},
    };
    // Written before the loop because the row for the hint above the longest life reads it from
    // BUF. The highest valid hint is 5, so 6 is the first one refused.
    const u64 six = 6;
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), &six, sizeof(six)), 0u);
    for (const auto& c : cases)
        EXPECT_EQ(c.wide ? fcntl64(fd, c.cmd, c.arg) : fcntl(fd, c.cmd, c.arg), c.err) << c.what;

    // The write-life hint is the inode's.
    const u64 five = RWH_WRITE_LIFE_EXTREME;
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), &five, sizeof(five)), 0u);
    EXPECT_EQ(fcntl(fd, F_SET_RW_HINT, BUF), 0);
    EXPECT_EQ(ino("/f")->i_write_hint, 5);
    // BUF still holds the 5 from the set command. Overwriting it with 0 makes sure that the 5 read
    // back below was written by F_GET_RW_HINT.
    u64 got = 0;
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), &got, sizeof(got)), 0u);
    EXPECT_EQ(fcntl64(fd, F_GET_RW_HINT, BUF), 0) << "fcntl64 passes the other commands on";
    ASSERT_EQ(copy_from_user(&got, reinterpret_cast<const void __user*>(BUF), sizeof(got)), 0u);
    EXPECT_EQ(got, 5u);

    // Seals are the memfd layer's answer; a plain tmpfs file is sealed shut.
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), memfd_fcntl(at(fd), F_GET_SEALS, 0));
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Fcntl, PathOnlyDescriptorsAllowOnlyDescriptorCommands)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_PATH);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, long(O_PATH));
    EXPECT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), long(FD_CLOEXEC));
    const long dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(dup, 0);
    const long dup2 = fcntl64(fd, F_DUPFD, 0);
    ASSERT_GE(dup2, 0);
    // The unknown command 1027 is part of the list: it gives -EBADF here but -EINVAL on an
    // ordinary descriptor, so the path-only test comes before the command is looked up.
    for (unsigned cmd : {F_SETFL, F_GETOWN, F_SETOWN, F_SETSIG, F_GETSIG, F_GETLK, F_SETLEASE, F_NOTIFY,
                         F_GET_SEALS, F_GET_RW_HINT, 1027u}) {
        EXPECT_EQ(fcntl(fd, cmd, 0), -EBADF) << cmd;
        EXPECT_EQ(fcntl64(fd, cmd, 0), -EBADF) << cmd;
    }
    // Tested apart from the loop, since this command is known to fcntl64 only.
    EXPECT_EQ(fcntl64(fd, F_GETLK64, BUF), -EBADF);
    for (long d : {fd, dup, dup2})
        EXPECT_EQ(close(d), 0);
}

TEST_F(Fcntl, SetflRules)
{
    ASSERT_EQ(creat("/app"), 0);
    ASSERT_EQ(creat("/theirs"), 0);
    ASSERT_EQ(creat("/mine"), 0);
    chown("/theirs", 2000, 2000);
    chown("/mine", 1000, 1000);
    // Opened before the inode becomes append-only, which allows the pair the test needs: one file
    // with O_APPEND and one without it.
    const long app = open_fd("/app", O_WRONLY | O_APPEND);
    const long rd = open_fd("/app", O_RDONLY);
    const long theirs = open_fd("/theirs", O_RDONLY);
    const long mine = open_fd("/mine", O_RDONLY);
    for (long fd : {app, rd, theirs, mine})
        ASSERT_GE(fd, 0);

    // An append-only inode keeps its files in append mode, either way.
    ino("/app")->i_flags |= S_APPEND;
    // It is the change of O_APPEND that is refused, whichever way it goes: the first call would
    // drop it and the second would add it. The third call keeps it and changes another flag, so it
    // passes.
    EXPECT_EQ(fcntl(app, F_SETFL, 0), -EPERM);
    EXPECT_EQ(fcntl(rd, F_SETFL, O_APPEND), -EPERM);
    EXPECT_EQ(fcntl(app, F_SETFL, O_APPEND | O_NONBLOCK), 0) << "other flags still change";
    EXPECT_EQ(fcntl(app, F_GETFL) & (O_APPEND | O_NONBLOCK), long(O_APPEND | O_NONBLOCK));
    ino("/app")->i_flags &= ~S_APPEND;

    {
        with_creds who(plain_user(1000, 1000));
        EXPECT_EQ(fcntl(theirs, F_SETFL, O_NOATIME), -EPERM) << "someone else's file";
        EXPECT_EQ(fcntl(mine, F_SETFL, O_NOATIME), 0);
    }
    // This sets O_NOATIME on the file that belongs to 2000. The scope after it depends on that:
    // user 1000 may then pass the flag because it is already set, and only adding it needs the
    // owner or the capability.
    EXPECT_EQ(fcntl(theirs, F_SETFL, O_NOATIME), 0) << "the owner-override capability";
    {
        with_creds who(plain_user(1000, 1000));
        EXPECT_EQ(fcntl(theirs, F_SETFL, O_NOATIME | O_NONBLOCK), 0) << "a flag the file has already";
    }

    // Direct I/O needs the mapping's support.
    file* f = at(mine);
    const unsigned mode = f->f_mode;
    // The mode bit is cleared and set by hand, so both outcomes are tested whatever the file
    // system itself offers; the mode from the open is restored before the close.
    f->f_mode &= ~FMODE_CAN_ODIRECT;
    EXPECT_EQ(fcntl(mine, F_SETFL, O_DIRECT), -EINVAL);
    f->f_mode |= FMODE_CAN_ODIRECT;
    EXPECT_EQ(fcntl(mine, F_SETFL, O_DIRECT), 0);
    EXPECT_NE(fcntl(mine, F_GETFL) & O_DIRECT, 0);
    f->f_mode = mode;
    for (long fd : {app, rd, theirs, mine})
        EXPECT_EQ(close(fd), 0);
}

TEST_F(Fcntl, SetflAsksTheFileAndTurnsNotificationOnAndOff)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    file* f = at(fd);
    // The file's table for the rest of its life, its release included.
    f->f_op = &notifying_fops;

    // The refused bit is combined with FASYNC. If notification were switched before the file was
    // asked, the call would fail and yet leave an entry on the list.
    check_flags_refuses = O_NONBLOCK;
    EXPECT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK | FASYNC), -EINVAL);
    EXPECT_EQ(fasync_calls, 0) << "refused before notification changes";
    EXPECT_EQ(f->f_flags & (O_NONBLOCK | FASYNC), 0u);
    check_flags_refuses = 0;

    EXPECT_EQ(fcntl(fd, F_SETFL, FASYNC), 0);
    EXPECT_EQ(fasync_calls, 1);
    EXPECT_NE(f->f_flags & FASYNC, 0u);
    ASSERT_EQ(list_length(test_list), 1);
    EXPECT_EQ(test_list->fa_fd, fd);
    EXPECT_EQ(test_list->fa_file, f);
    EXPECT_EQ(test_list->magic, FASYNC_MAGIC);
    EXPECT_EQ(fcntl(fd, F_SETFL, FASYNC | O_APPEND), 0);
    EXPECT_EQ(fasync_calls, 1) << "FASYNC did not change";

    // Joining twice keeps one entry with the newest descriptor.
    EXPECT_EQ(fasync_helper(42, f, 1, &test_list), 0);
    ASSERT_EQ(list_length(test_list), 1);
    EXPECT_EQ(test_list->fa_fd, 42);

    // Leaving the list is the second counted call. The entry is found by its file, so it goes
    // although its descriptor was changed to 42.
    EXPECT_EQ(fcntl(fd, F_SETFL, 0), 0);
    EXPECT_EQ(fasync_calls, 2);
    EXPECT_EQ(test_list, nullptr);
    EXPECT_EQ(f->f_flags & FASYNC, 0u);
    EXPECT_EQ(fasync_helper(fd, f, 0, &test_list), 0) << "nothing left to remove";

    // The release leaves the list.
    EXPECT_EQ(fcntl(fd, F_SETFL, FASYNC), 0);
    EXPECT_EQ(list_length(test_list), 1);
    // The join above was the third call and the release makes the fourth. An entry that survived
    // the release would point to a file that no longer exists. The list is looked at after
    // settle(), as the release need not be finished when close returns.
    EXPECT_EQ(close(fd), 0);
    settle();
    EXPECT_EQ(test_list, nullptr);
    EXPECT_EQ(fasync_calls, 4);
}

// ---- The owner ----

TEST_F(Fcntl, SetownAndGetown)
{
    ASSERT_EQ(creat("/f"), 0);
    // Needed for a group number above 0: with the boot task's group there would be nothing to
    // negate for F_SETOWN.
    own_group group;
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    const int pid = own_pid();
    const int pgid = own_pgid();
    ASSERT_GT(pid, 0);
    ASSERT_GT(pgid, 0);

    EXPECT_EQ(fcntl(fd, F_GETOWN), 0) << "no owner yet";
    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(pid)), 0);
    EXPECT_EQ(fcntl(fd, F_GETOWN), pid);
    EXPECT_EQ(at(fd)->f_owner.pid_type, PIDTYPE_TGID);
    // Clears any mark left so far, so that the check after the group owner is read sees only that
    // call's mark.
    noerror_marked();
    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(-pgid)), 0);
    EXPECT_EQ(fcntl(fd, F_GETOWN), -pgid) << "a process group is reported negative";
    EXPECT_TRUE(noerror_marked()) << "and the exit path is told it is no error";
    EXPECT_EQ(at(fd)->f_owner.pid_type, PIDTYPE_PGID);

    // INT_MIN has no positive counterpart in an int, so it cannot be negated into a group number
    // and is refused before any search. The two values after it are well formed but name no
    // process or group.
    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(INT_MIN)), -EINVAL);
    EXPECT_EQ(fcntl(fd, F_SETOWN, 0x7ffffff0), -ESRCH);
    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(-0x7ffffff0)), -ESRCH);
    EXPECT_EQ(fcntl(fd, F_GETOWN), -pgid) << "failures change nothing";

    {
        // Two different ids, so that swapped fields would be noticed. They are those of the task
        // that sets the owner, and they are kept for the permission check when a signal is sent.
        with_creds who([](cred* c) {
            c->uid = 300;
            c->euid = 400;
        });
        EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(pid)), 0);
    }
    EXPECT_EQ(at(fd)->f_owner.uid, 300u);
    EXPECT_EQ(at(fd)->f_owner.euid, 400u);
    EXPECT_EQ(fcntl(fd, F_SETOWN, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETOWN), 0);
    EXPECT_EQ(at(fd)->f_owner.pid, nullptr);
    EXPECT_EQ(at(fd)->f_owner.uid, 300u) << "clearing keeps the ids";

    // Without force an owner already set stays.
    file* f = at(fd);
    // The last argument is force. The owner was cleared above, so the first call still takes
    // effect without it, while the second finds an owner and changes nothing.
    __f_setown(f, task_pid(current), PIDTYPE_PID, 0);
    EXPECT_EQ(f->f_owner.pid_type, PIDTYPE_PID);
    __f_setown(f, task_pid_type(current, PIDTYPE_PGID), PIDTYPE_PGID, 0);
    EXPECT_EQ(f->f_owner.pid_type, PIDTYPE_PID);
    f_delown(f);
    EXPECT_EQ(f->f_owner.pid, nullptr);
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Fcntl, OwnerRecordTypes)
{
    ASSERT_EQ(creat("/f"), 0);
    own_group group;
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    const int pid = own_pid();
    const int pgid = own_pgid();
    // The rows run in order on one file. The refused ones expect the group owner from the third
    // row, which proves that a failure leaves the owner as it was. In the last row pid 0 clears
    // the owner, yet the type is still recorded: F_GETOWN gives 0 and the type is PIDTYPE_PID.
    struct {
        int type, pid;
        long err;
        pid_type want_type;
        int getown;
    } cases[] = {
        {F_OWNER_TID, pid, 0, PIDTYPE_PID, pid},
        {F_OWNER_PID, pid, 0, PIDTYPE_TGID, pid},
        {F_OWNER_PGRP, pgid, 0, PIDTYPE_PGID, -pgid},
        {3, pid, -EINVAL, PIDTYPE_PGID, -pgid},
        {-1, pid, -EINVAL, PIDTYPE_PGID, -pgid},
        {F_OWNER_PID, 0x7ffffff0, -ESRCH, PIDTYPE_PGID, -pgid},
        {F_OWNER_TID, 0, 0, PIDTYPE_PID, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_owner_ex(fd, c.type, c.pid), c.err) << c.type << " " << c.pid;
        EXPECT_EQ(at(fd)->f_owner.pid_type, c.want_type) << c.type << " " << c.pid;
        EXPECT_EQ(fcntl(fd, F_GETOWN), c.getown) << c.type << " " << c.pid;
        noerror_marked();
        // Only accepted records are read back, since after a refusal the file still holds the
        // earlier owner and not this row's values.
        if (!c.err) {
            const f_owner_ex ex = get_owner_ex(fd);
            EXPECT_EQ(ex.type, c.type);
            EXPECT_EQ(ex.pid, c.pid);
        }
    }
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Fcntl, SetsigRange)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETSIG), 0);
    // Valid numbers run from 0 to 64, so 65 is the first above them, and -1 arrives as a huge
    // unsigned value. 0 is accepted because it selects the default signal instead of naming one.
    EXPECT_EQ(fcntl(fd, F_SETSIG, 65), -EINVAL);
    EXPECT_EQ(fcntl(fd, F_SETSIG, ularg(-1)), -EINVAL);
    EXPECT_EQ(fcntl(fd, F_SETSIG, 64), 0);
    EXPECT_EQ(fcntl(fd, F_GETSIG), 64);
    EXPECT_EQ(fcntl(fd, F_SETSIG, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETSIG), 0);
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Fcntl, TheReleaseDropsTheOwnersReference)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    struct pid* p = task_pid(current);
    // Compared as a difference, because the task itself and others hold references of their own.
    // Setting the owner must add exactly one, and the release must give exactly that one back.
    const unsigned before = refcount_read(&p->count);
    EXPECT_EQ(set_owner_ex(fd, F_OWNER_TID, own_pid()), 0);
    EXPECT_EQ(refcount_read(&p->count), before + 1);
    EXPECT_EQ(close(fd), 0);
    settle();
    EXPECT_EQ(refcount_read(&p->count), before);
}

// ---- Signalling ----

TEST_F(Fcntl, KillFasyncSendsTheOwnersSignalWithBandAndDescriptor)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    file* f = at(fd);
    // Registered by hand, so FASYNC is not set on the file. The second call changes the entry's
    // number to 77, which differs from the real descriptor and lets the checks tell which of the
    // two was reported.
    ASSERT_EQ(fasync_helper(int(fd), f, 1, &test_list), 1);
    ASSERT_EQ(fasync_helper(77, f, 1, &test_list), 0) << "the descriptor registered last is reported";

    // Plain SIGIO to the process.
    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(own_pid())), 0);
    kill_fasync(&test_list, SIGIO, orvek::POLL_IN);
    EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGIO));
    flush_signals(current);

    // For most rows the code is the band itself. SIGSEGV has si_code values of its own, with which
    // a POLL_ code could be confused, so SI_SIGIO is expected there while the band bits stay the
    // same.
    struct {
        int signum;
        int band;
        int code;
        s32 band_bits;
    } cases[] = {
        {SIGRT1, orvek::POLL_IN, orvek::POLL_IN, 0x41},   {SIGRT1, orvek::POLL_OUT, orvek::POLL_OUT, 0x304}, {SIGRT1, orvek::POLL_MSG, orvek::POLL_MSG, 0x441},
        {SIGRT1, orvek::POLL_ERR, orvek::POLL_ERR, 0x8},  {SIGRT1, orvek::POLL_PRI, orvek::POLL_PRI, 0x82},  {SIGRT1, orvek::POLL_HUP, orvek::POLL_HUP, 0x18},
        {SIGIO, orvek::POLL_OUT, orvek::POLL_OUT, 0x304}, {SIGSEGV, orvek::POLL_OUT, orvek::SI_SIGIO, 0x304},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fcntl(fd, F_SETSIG, unsigned(c.signum)), 0);
        // A thread owner: the signal is queued on the thread.
        EXPECT_EQ(set_owner_ex(fd, F_OWNER_TID, own_pid()), 0);
        // The SIGIO passed here is only the default; the signal chosen with F_SETSIG takes its
        // place. The row that chooses SIGIO itself counts as a choice too, and so gets queued
        // information.
        kill_fasync(&test_list, SIGIO, c.band);
        const kernel_siginfo* si = queued(&current->pending, c.signum);
        ASSERT_NE(si, nullptr) << c.signum << " " << c.band;
        EXPECT_EQ(si->si_errno, 0);
        EXPECT_EQ(si->si_code, c.code) << c.signum << " " << c.band;
        EXPECT_EQ(si->f.poll.band, c.band_bits) << c.signum << " " << c.band;
        EXPECT_EQ(si->f.poll.fd, 77);
        EXPECT_EQ(queued(&current->signal->shared_pending, c.signum), nullptr);
        // Empties the queue for the next row; si must not be used beyond this point.
        flush_signals(current);
    }

    // A process owner: queued for the whole process.
    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(own_pid())), 0);
    // The signal set by the last row, SIGSEGV, is still in force, and only the kind of owner has
    // changed.
    kill_fasync(&test_list, SIGIO, orvek::POLL_OUT);
    const kernel_siginfo* si = queued(&current->signal->shared_pending, SIGSEGV);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->f.poll.fd, 77);
    flush_signals(current);

    // The file kept its own operations, which know nothing of test_list, so the entry has to be
    // removed here before the file goes away.
    EXPECT_EQ(fasync_helper(int(fd), f, 0, &test_list), 1);
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Fcntl, UrgentDataAndWhoMaySignal)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    file* f = at(fd);
    ASSERT_EQ(fasync_helper(int(fd), f, 1, &test_list), 1);
    // Looks at the thread's and the process's pending sets for both signals, so a false result
    // rules out delivery to either place.
    const auto pending = [] {
        return sigismember(&current->pending.signal, SIGIO) || sigismember(&current->pending.signal, SIGURG) ||
               sigismember(&current->signal->shared_pending.signal, SIGIO) ||
               sigismember(&current->signal->shared_pending.signal, SIGURG);
    };

    EXPECT_EQ(send_sigurg(&f->f_owner), 0) << "no owner";
    kill_fasync(&test_list, SIGIO, orvek::POLL_IN);
    EXPECT_FALSE(pending()) << "no owner, no signal";

    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(own_pid())), 0);
    // With no signal chosen, SIGURG is dropped by kill_fasync, but send_sigurg still sends it to
    // the same owner. Once F_SETSIG has chosen SIGIO, the same kill_fasync call delivers that
    // signal in place of SIGURG.
    kill_fasync(&test_list, SIGURG, orvek::POLL_PRI);
    EXPECT_FALSE(pending()) << "urgent data goes only to owners with a signal of their own";
    EXPECT_EQ(send_sigurg(&f->f_owner), 1);
    EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGURG));
    flush_signals(current);
    EXPECT_EQ(fcntl(fd, F_SETSIG, SIGIO), 0);
    kill_fasync(&test_list, SIGURG, orvek::POLL_PRI);
    EXPECT_NE(queued(&current->signal->shared_pending, SIGIO), nullptr);
    flush_signals(current);
    EXPECT_EQ(fcntl(fd, F_SETSIG, 0), 0);

    // The target runs as root: an owner set by ids that are not root's sends
    // nothing, one whose effective or real id is the target's does.
    struct {
        kuid_t uid, euid;
        bool sent;
    } owners[] = {{1000, 1000, false}, {1000, 0, true}, {0, 1000, true}, {1000, 2000, false}};
    // The ids count as they were when the owner was set: the signals are sent after with_creds has
    // ended, when the caller is root again. For {1000, 0} the effective id 0 is enough, and for
    // {0, 1000} the real id matches the target; {1000, 2000} has neither.
    for (const auto& o : owners) {
        {
            with_creds who([&](cred* c) {
                c->uid = o.uid;
                c->euid = o.euid;
            });
            EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(own_pid())), 0);
        }
        kill_fasync(&test_list, SIGIO, orvek::POLL_IN);
        EXPECT_EQ(pending(), o.sent) << o.uid << " " << o.euid;
        // The result is 1 even where nothing may be delivered, since it says that there is an
        // owner and not that a signal arrived.
        EXPECT_EQ(send_sigurg(&f->f_owner), 1);
        EXPECT_EQ(sigismember(&current->signal->shared_pending.signal, SIGURG), o.sent) << o.uid << " " << o.euid;
        flush_signals(current);
    }

    // A process-group owner reaches every task of the group.
    own_group group;
    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(-own_pgid())), 0);
    kill_fasync(&test_list, SIGIO, orvek::POLL_IN);
    EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGIO));
    flush_signals(current);

    EXPECT_EQ(fasync_helper(int(fd), f, 0, &test_list), 1);
    EXPECT_EQ(close(fd), 0);
}

TEST_F(Fcntl, ACorruptEntryEndsTheWalk)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    file* f = at(fd);
    EXPECT_EQ(fcntl(fd, F_SETOWN, ularg(own_pid())), 0);
    // These entries live on the stack and never join a list through the helper, so nothing has to
    // be removed or freed before the close.
    fasync_struct good = {FASYNC_MAGIC, int(fd), nullptr, f, {}};
    // The entry with the wrong magic comes first and links to the good one. Silence therefore
    // means that the walk stopped at it and did not skip ahead, as the next pointer of a damaged
    // entry cannot be relied on.
    fasync_struct bad = {0x1234, int(fd), &good, f, {}};
    fasync_struct* list = &bad;
    kill_fasync(&list, SIGIO, orvek::POLL_IN);
    EXPECT_FALSE(sigismember(&current->signal->shared_pending.signal, SIGIO));
    // The control case: starting at the good entry, the same call does send the signal, so the
    // earlier silence was due to the wrong magic.
    list = &good;
    kill_fasync(&list, SIGIO, orvek::POLL_IN);
    EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGIO));
    EXPECT_EQ(close(fd), 0);
}

}  // namespace
