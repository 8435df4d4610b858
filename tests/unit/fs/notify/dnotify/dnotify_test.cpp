// dnotify through fcntl(F_NOTIFY): which operations in a watched directory
// signal which registrations, one-shot against multishot, merging of two
// calls on one open directory, removal by a zero mask and by close, and the
// "dir-notify-enable" switch.
#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/dnotify.h>
#include <orvek/fsnotify_backend.h>
#include <orvek/host/platform.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/sysctl.h>

#include "fs/notify/backend_calls.h"
#include "fsnotify.h"

namespace {

using namespace orvek;
using namespace notifytest;
// The signal the owner asks for with F_SETSIG, so that each signal is
// queued with the descriptor it names.
constexpr int NOTE_SIG = 40;

// Fixture in which signals are evidence rather than interruptions. A test registers with notify()
// on a descriptor from open_dir(), performs a file operation, then looks at what is pending on the
// current task: sigio_pending() for the default signal, or noted_fds() once setsig() has chosen
// NOTE_SIG. The blocked set, both signal actions and the sysctl are global to the task or the
// kernel, so TearDown puts each of them back.
class Dnotify : public BackendCalls {
public:
    k_sigaction saved[2]{};
    orvek::sigset_t saved_blocked{};

    void SetUp() override
    {
        BackendCalls::SetUp();
        // Subsystem start-up must happen once per process, not once per test. The flag is set
        // before the calls, so a failed start-up is reported by the first test and not attempted
        // again by later ones.
        static bool ready;
        if (!ready) {
            ready = true;
            ASSERT_EQ(fsnotify_init(), 0);
            ASSERT_EQ(dnotify_init(), 0);
        }
        // The tests run as init, which drops signals it has no handler for;
        // blocked, the signals stay pending for the checks instead of being
        // delivered on the way out of the next system call.
        saved_blocked = current->blocked;
        sigaddset(&current->blocked, SIGIO);
        sigaddset(&current->blocked, NOTE_SIG);
        // Signal numbers begin at 1 while the action table begins at 0, hence the index of number
        // minus one.
        saved[0] = current->sighand->actions[SIGIO - 1];
        saved[1] = current->sighand->actions[NOTE_SIG - 1];
        // Having a handler is what keeps the signal from being dropped. It is not entered, because
        // both signals stay blocked for the whole test.
        current->sighand->actions[SIGIO - 1].handler = 0x1000;
        current->sighand->actions[NOTE_SIG - 1].handler = 0x1000;
        clear_signals();
        ASSERT_EQ(do_mkdir("/d"), 0);
        ASSERT_EQ(do_mkdir("/other"), 0);
        touch("/d/f");
    }
    void TearDown() override
    {
        BackendCalls::TearDown();
        // This has to precede the restoring of the blocked set below; a signal still queued at
        // that point would become deliverable to the test's own task.
        clear_signals();
        *enable() = 1;
        current->sighand->actions[SIGIO - 1] = saved[0];
        current->sighand->actions[NOTE_SIG - 1] = saved[1];
        current->blocked = saved_blocked;
    }

    // Returns a pointer into the live sysctl data, so a write through it takes effect at once. A
    // missing entry fails the test, but the caller still gets a valid int to write to.
    static int* enable()
    {
        ctl_table* t = find_sysctl_entry("fs", "dir-notify-enable");
        EXPECT_NE(t, nullptr);
        static int dummy;
        return t ? static_cast<int*>(t->data) : &dummy;
    }

    long open_dir(const std::string& name)
    {
        long fd = open_path(name, O_RDONLY | O_DIRECTORY);
        EXPECT_GE(fd, 0) << name;
        return keep(fd);
    }
    // Hands back the raw system call result, 0 or a negative errno, so tests can compare refusals
    // directly. A mask without any event bit asks for removal instead of registration.
    static long notify(long fd, unsigned arg) { return sc(NR_fcntl, ularg(fd), F_NOTIFY, arg); }
    // F_SETSIG belongs to the open file, not to the descriptor number, so a dup of fd is covered
    // as well. Without this call the owner gets plain SIGIO, which noted_fds() does not count.
    static long setsig(long fd) { return sc(NR_fcntl, ularg(fd), F_SETSIG, NOTE_SIG); }

    // A failed ASSERT here returns only from this helper; the calling test goes on and reports its
    // own checks too.
    static void move(const std::string& from, const std::string& to)
    {
        ASSERT_EQ(do_rename(from, to), 0) << from << " -> " << to;
    }

    // ---- Signals ----
    static void clear_signals()
    {
        // A signal may sit in the task's own queue or in the one shared by the thread group, so
        // both are emptied. The flag is cleared afterwards, as it would otherwise still announce
        // signals that are gone.
        flush_sigqueue(&current->pending);
        flush_sigqueue(&current->signal->shared_pending);
        orvek::fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
    }
    static bool sigio_pending()
    {
        // Looks at the set bits and not at the queue entries, so it answers whether SIGIO came at
        // all, not how many times.
        return sigismember(&current->signal->shared_pending.signal, SIGIO) ||
               sigismember(&current->pending.signal, SIGIO);
    }
    // The descriptors named by the queued NOTE_SIG signals, oldest first.
    static std::vector<int> noted_fds()
    {
        std::vector<int> out;
        // Entries come out in arrival order within each queue, with the task's own queue listed
        // before the shared one. NOTE_SIG lies in the real-time range, where repeated signals
        // queue separately, so two events leave two entries.
        for (orvek::sigpending* p : {&current->pending, &current->signal->shared_pending})
            for (orvek::sigqueue& q : list_entries<&orvek::sigqueue::list>(&p->list))
                if (q.info.si_signo == NOTE_SIG)
                    out.push_back(q.info.f.poll.fd);
        return out;
    }
};

// One operation on the entries of a directory dir (holding the one-byte
// file "f") with a second directory other, and whether a registration of
// arg on dir is signalled by it.
struct op_case {
    const char* what;
    unsigned arg;
    void (*op)(const std::string& dir, const std::string& other);
    bool signalled;
};

using B = BackendCalls;
// The open does not truncate, so the one-byte write is the only change to the contents. The byte
// goes to offset 0, and "f" stays one byte long however often this runs.
void write_child(const std::string& dir, const std::string&)
{
    long fd = B::open_path(dir + "/f", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(B::write_file(fd, "x"), 1);
    ASSERT_EQ(B::sc(NR_close, static_cast<unsigned long>(fd)), 0);
}
// Needs a byte in "f" already, as the read must return 1; an empty file would fail here before the
// signal is checked.
void read_child(const std::string& dir, const std::string&)
{
    long fd = B::open_path(dir + "/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(B::sc(NR_read, static_cast<unsigned long>(fd), B::DATA, 1), 1);
    ASSERT_EQ(B::sc(NR_close, static_cast<unsigned long>(fd)), 0);
}
void create(const std::string& dir, const std::string&) { B::touch(dir + "/new"); }
void unlink_child(const std::string& dir, const std::string&) { ASSERT_EQ(B::do_unlink(dir + "/f"), 0); }
void chmod_child(const std::string& dir, const std::string&) { ASSERT_EQ(B::do_chmod(dir + "/f", 0600), 0); }
void rename_inside(const std::string& dir, const std::string&) { Dnotify::move(dir + "/f", dir + "/g"); }
void move_out(const std::string& dir, const std::string& other) { Dnotify::move(dir + "/f", other + "/f"); }
// The file is first made in other, which has no registration, so the rename is the only thing dir
// sees.
void move_in(const std::string& dir, const std::string& other)
{
    B::touch(other + "/h");
    Dnotify::move(other + "/h", dir + "/h");
}
void elsewhere(const std::string&, const std::string& other) { B::touch(other + "/x"); }

// Most operations appear both with the bit that should match and with one that should not. The
// move cases show that DN_RENAME covers only renames within the directory: leaving it counts as a
// delete, arriving in it as a create.
TEST_F(Dnotify, EachEventReachesTheRegistrationsThatAskedForIt)
{
    const op_case cases[] = {
        {"a create for DN_CREATE", DN_CREATE, create, true},
        {"a create for DN_DELETE", DN_DELETE, create, false},
        {"a create elsewhere", DN_CREATE | DN_DELETE | DN_MODIFY, elsewhere, false},
        {"a write for DN_MODIFY", DN_MODIFY, write_child, true},
        {"a write for DN_ACCESS", DN_ACCESS, write_child, false},
        {"a read for DN_ACCESS", DN_ACCESS, read_child, true},
        {"an unlink for DN_DELETE", DN_DELETE, unlink_child, true},
        {"an unlink for DN_CREATE", DN_CREATE, unlink_child, false},
        {"a chmod for DN_ATTRIB", DN_ATTRIB, chmod_child, true},
        {"a chmod for DN_MODIFY", DN_MODIFY, chmod_child, false},
        {"a rename inside for DN_RENAME", DN_RENAME, rename_inside, true},
        {"a move out for DN_RENAME", DN_RENAME, move_out, false},
        {"a move out for DN_DELETE", DN_DELETE, move_out, true},
        {"a move in for DN_CREATE", DN_CREATE, move_in, true},
        {"a move in for DN_DELETE", DN_DELETE, move_in, false},
    };
    int i = 0;
    for (const op_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh directories for each case, /c0 with /o0, then /c1 with /o1, keep files and
        // registrations of one case out of the next.
        const std::string dir = "/c" + std::to_string(i), other = "/o" + std::to_string(i);
        i++;
        ASSERT_EQ(do_mkdir(dir), 0);
        ASSERT_EQ(do_mkdir(other), 0);
        touch(dir + "/f");
        write_child(dir, other);  // a byte for the read to find
        const long fd = open_dir(dir);
        // Registering comes after the set-up, since the touch and the write above would themselves
        // match DN_CREATE and DN_MODIFY.
        ASSERT_EQ(notify(fd, c.arg), 0);
        c.op(dir, other);
        EXPECT_EQ(sigio_pending(), c.signalled);
        clear_signals();
        EXPECT_EQ(close(fd), 0);
    }
}

TEST_F(Dnotify, OneShotUnlessMultishot)
{
    const long fd = open_dir("/d");
    ASSERT_EQ(notify(fd, DN_CREATE), 0);
    touch("/d/a");
    EXPECT_TRUE(sigio_pending());
    clear_signals();
    touch("/d/b");
    EXPECT_FALSE(sigio_pending()) << "the registration went with its signal";

    // SIGIO can only show that something arrived, so counting two signals needs NOTE_SIG, whose
    // entries are queued one by one.
    ASSERT_EQ(setsig(fd), 0);
    ASSERT_EQ(notify(fd, DN_CREATE | DN_MULTISHOT), 0);
    touch("/d/c");
    touch("/d/e");
    EXPECT_EQ(noted_fds(), (std::vector<int>{int(fd), int(fd)})) << "one signal per creation";
}

// A dup shares the open file, so the second call changes the existing registration instead of
// adding another. That call leaves out DN_MULTISHOT, yet both events below are signalled: the flag
// from the first call survives the merge, or the create would have used the registration up.
TEST_F(Dnotify, TwoCallsOnOneOpenDirectoryMerge)
{
    const long fd = open_dir("/d");
    ASSERT_EQ(setsig(fd), 0);
    ASSERT_EQ(notify(fd, DN_CREATE | DN_MULTISHOT), 0);
    const long second = sc(NR_dup, ularg(fd));
    ASSERT_GT(second, fd);
    fds.push_back(second);
    ASSERT_EQ(notify(second, DN_DELETE), 0);

    touch("/d/a");
    ASSERT_EQ(do_unlink("/d/a"), 0);
    EXPECT_EQ(noted_fds(), (std::vector<int>{int(second), int(second)}))
        << "one registration with both events, naming the latest descriptor";
}

TEST_F(Dnotify, ZeroMaskAndNonDirectories)
{
    const long fd = open_dir("/d");
    ASSERT_EQ(notify(fd, DN_CREATE | DN_MULTISHOT), 0);
    EXPECT_NE(ino("/d")->i_fsnotify_mask, 0u);
    EXPECT_EQ(notify(fd, DN_MULTISHOT), 0) << "no event bit: the registration is removed";
    EXPECT_EQ(ino("/d")->i_fsnotify_mask, 0u) << "and the directory's mark with it";
    touch("/d/a");
    EXPECT_FALSE(sigio_pending());

    const long file = sc(NR_open, uname("/d/f"), O_RDONLY, 0);
    ASSERT_GE(file, 0);
    fds.push_back(file);
    // The test for an empty event mask comes before the test for a directory, so a regular file
    // gets 0 here and -ENOTDIR only once an event bit is given.
    EXPECT_EQ(notify(file, DN_MULTISHOT), 0) << "removing nothing from a file";
    EXPECT_EQ(notify(file, 0), 0);
    EXPECT_EQ(notify(file, DN_CREATE), -ENOTDIR);
    EXPECT_EQ(notify(fd, 0x40), 0) << "bits beyond the table are ignored";
}

// Two separate opens give two registrations on one inode, unlike the dup case. The inode's mask is
// the union of both, so closing a must take away FS_CREATE and leave FS_DELETE.
TEST_F(Dnotify, CloseRemovesTheRegistrationAndTheLastTakesTheMark)
{
    const long a = open_dir("/d");
    const long b = open_dir("/d");
    ASSERT_EQ(notify(a, DN_CREATE | DN_MULTISHOT), 0);
    ASSERT_EQ(notify(b, DN_DELETE | DN_MULTISHOT), 0);
    EXPECT_EQ(ino("/d")->i_fsnotify_mask & (FS_CREATE | FS_DELETE), FS_CREATE | FS_DELETE);

    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(ino("/d")->i_fsnotify_mask & (FS_CREATE | FS_DELETE), FS_DELETE) << "b's registration stays";
    touch("/d/x");
    EXPECT_FALSE(sigio_pending());

    EXPECT_EQ(close(b), 0);
    // Marks are destroyed asynchronously, so the check for an empty mark list has to wait for that
    // to finish.
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(ino("/d")->i_fsnotify_mask, 0u);
    EXPECT_EQ(ino("/d")->i_fsnotify_marks, nullptr) << "the mark went with the last registration";
}

// The switch is consulted when F_NOTIFY is called, not when an event is delivered. Removal by a
// zero mask is therefore refused too, while the earlier registration still signals.
TEST_F(Dnotify, SwitchedOffRefusesEvenAZeroMask)
{
    const long fd = open_dir("/d");
    ASSERT_EQ(notify(fd, DN_CREATE | DN_MULTISHOT), 0);
    *enable() = 0;
    EXPECT_EQ(notify(fd, DN_DELETE), -EINVAL);
    EXPECT_EQ(notify(fd, 0), -EINVAL);
    touch("/d/a");
    EXPECT_TRUE(sigio_pending()) << "a registration already made keeps working";
    *enable() = 1;
    EXPECT_EQ(notify(fd, DN_DELETE), 0);
}

}  // namespace
