// The descriptor directories (fd, fdinfo) and the tunable files of a
// process: link modes from the open modes, the flags fdinfo shows, what a
// closed descriptor leaves, and the value conversions and checks of the
// writable files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/binfmts.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/stat.h>

#include "internal.h"
#include "pid_support.h"

namespace {

using namespace orvek;
using namespace pid_support;
using ProcFd = ProcFixture;
using ProcTunables = ProcFixture;

// With err, the result code goes to the caller. Without it, a failure is recorded but does not
// stop the test, and after a failed lookup the returned kstat is all zeros, so the caller's
// comparisons still run.
kstat stat_at(vfsmount* m, const std::string& name, int* err = nullptr)
{
    kstat st{};
    path p{};
    int rc = lookup(m, name, &p);
    if (!rc) {
        rc = vfs_getattr(&p, &st, STATX_BASIC_STATS, 0);
        // The path reference is held only after a successful lookup, so it is dropped in this
        // branch and not on the failure path.
        path_put(&p);
    }
    if (err)
        *err = rc;
    else
        EXPECT_EQ(rc, 0) << name;
    return st;
}

// Gives the process a descriptor table of its own holding, at 0, 1, 2 and
// 3, files of its /proc directory opened read-only, read-write, write-only
// and read-only with close-on-exec.
void own_descriptors(vfsmount* m, task_struct* self)
{
    // The table must be private before the close below; otherwise that close would also take the
    // descriptors of every task sharing the table.
    ASSERT_EQ(unshare_files(), 0);
    // With the table emptied, each new descriptor gets the lowest free number, so the order of the
    // entries in opens decides which file becomes 0, 1, 2 and 3.
    ASSERT_EQ(__close_range(0, ~0u, 0), 0);
    const std::string dir = std::to_string(tgid_of(self));
    struct {
        const char* name;
        int flags;
    } opens[] = {
        {"/status", O_RDONLY},
        {"/oom_score_adj", O_RDWR},
        {"/oom_score_adj", O_WRONLY},
        {"/status", O_RDONLY | O_CLOEXEC},
    };
    for (const auto& o : opens) {
        file* f = open_at(m, dir + o.name, o.flags);
        ASSERT_FALSE(IS_ERR(f)) << o.name << " " << PTR_ERR(f);
        // The same flags serve twice: the open takes the access mode from them, and the descriptor
        // takes O_CLOEXEC, which belongs to the descriptor and not to the open file. The number is
        // reserved only after the open has succeeded, so a failed open leaves no reserved slot.
        int fd = get_unused_fd_flags(unsigned(o.flags));
        ASSERT_GE(fd, 0);
        // The table takes over the reference from open_at, so there is no fput here.
        fd_install(unsigned(fd), f);
    }
}

// The octal flags of an fdinfo text.
unsigned long fdinfo_flags(const std::string& text)
{
    // The pattern is nine characters long and ends in the leading 0 of the octal number. Skipping
    // eight lands on that 0, and stoul stops at the newline: "\nflags:\t02000000\n" gives
    // 02000000. A text without the line records a failure and gives 0.
    size_t at = text.find("\nflags:\t0");
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + 8), nullptr, 8);
}

TEST_F(ProcFd, LinksTakeTheirModeFromTheOpenMode)
{
    user_proc p(1000, SUID_DUMP_USER, [this](task_struct* self) { own_descriptors(m, self); });
    const std::string dir = p.dir();
    EXPECT_EQ(list_names(m, dir + "/fd"), (std::vector<std::string>{".", "..", "0", "1", "2", "3"}));
    EXPECT_EQ(list_names(m, dir + "/fdinfo", 1), (std::vector<std::string>{".", "..", "0", "1", "2", "3"}));
    EXPECT_EQ(stat_at(m, dir + "/fd").size, 4) << "the directory's size counts the descriptors";
    // Reading gives the owner r-x (0500), writing gives -wx (0300), and read-write gives both
    // (0700). Descriptor 3 has the mode of descriptor 0, so close-on-exec does not show in the
    // link.
    struct {
        const char* fd;
        umode_t mode;
    } links[] = {{"0", S_IFLNK | 0500}, {"1", S_IFLNK | 0700}, {"2", S_IFLNK | 0300}, {"3", S_IFLNK | 0500}};
    for (const auto& l : links) {
        kstat st = stat_at(m, dir + "/fd/" + l.fd);
        EXPECT_EQ(st.mode, l.mode) << l.fd;
        EXPECT_EQ(st.size, 64) << l.fd;
        // The links belong to the user the process runs as, not to the reader.
        EXPECT_EQ(st.uid, 1000u) << l.fd;
        EXPECT_EQ(stat_at(m, dir + "/fdinfo/" + l.fd).mode, S_IFREG | 0444) << l.fd;
    }
    std::string target = readlink_text(m, dir + "/fd/1");
    EXPECT_NE(target.find("oom_score_adj"), std::string::npos) << target;
    path q{};
    // A name must be the plain decimal form of an open descriptor. "01" is refused although 1 is
    // open, 4 is well formed but not open, and "x" is no number.
    EXPECT_EQ(lookup(m, dir + "/fd/01", &q), -ENOENT) << "a leading zero";
    EXPECT_EQ(lookup(m, dir + "/fd/4", &q), -ENOENT);
    EXPECT_EQ(lookup(m, dir + "/fdinfo/x", &q), -ENOENT);
}

TEST_F(ProcFd, FdinfoShowsPositionFlagsAndCloseOnExec)
{
    user_proc p(1000, SUID_DUMP_USER, [this](task_struct* self) { own_descriptors(m, self); });
    const std::string dir = p.dir();
    std::string plain = read(dir + "/fdinfo/0");
    std::string cloexec = read(dir + "/fdinfo/3");
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(plain.rfind("pos:\t0\nflags:\t0", 0), 0u) << plain;
    EXPECT_NE(plain.find("\nmnt_id:\t"), std::string::npos);
    EXPECT_NE(plain.find("\nino:\t"), std::string::npos);
    // Descriptors 0 and 3 open the same status file and differ only in O_CLOEXEC, so this bit has
    // to come from the descriptor.
    EXPECT_EQ(fdinfo_flags(plain) & 02000000, 0u) << plain;
    EXPECT_EQ(fdinfo_flags(cloexec) & 02000000, 02000000u) << cloexec;
    // The low two bits of the flags hold the access mode, hence the mask 3.
    EXPECT_EQ(fdinfo_flags(read(dir + "/fdinfo/1")) & 3, unsigned(O_RDWR));
    EXPECT_EQ(fdinfo_flags(read(dir + "/fdinfo/2")) & 3, unsigned(O_WRONLY));

    // The position is the file's own, at the moment of each read.
    p.run([](task_struct*) {
        // fget looks in the table of the running task, so this has to run inside the process. It
        // takes a reference, which the fput below gives back.
        file* f = fget(0);
        ASSERT_NE(f, nullptr);
        f->f_pos = 12;
        fput(f);
    });
    EXPECT_EQ(read(dir + "/fdinfo/0").rfind("pos:\t12\n", 0), 0u);

    // Another user may not look.
    as_user(2000, [&] {
        int err = 0;
        read(dir + "/fdinfo/0", &err);
        EXPECT_EQ(err, -EACCES);
    });
}

TEST_F(ProcFd, ClosedDescriptorsDisappear)
{
    user_proc p(1000, SUID_DUMP_USER, [this](task_struct* self) { own_descriptors(m, self); });
    const std::string dir = p.dir();
    path held{};
    // Holding this path keeps the dentry of fd/2 in use across the close, so the later lookup can
    // meet a dentry that was valid once and must still refuse it.
    ASSERT_EQ(lookup(m, dir + "/fd/2", &held), 0);
    // Opened while descriptor 2 exists and read after it is gone: the descriptor has to be looked
    // up again at the read, not just at the open.
    file* info = open_at(m, dir + "/fdinfo/2", O_RDONLY);
    ASSERT_FALSE(IS_ERR(info));
    p.run([](task_struct*) { EXPECT_EQ(close_fd(2), 0); });

    path q{};
    EXPECT_EQ(lookup(m, dir + "/fd/2", &q), -ENOENT) << "although looked up before";
    EXPECT_EQ(lookup(m, dir + "/fdinfo/2", &q), -ENOENT);
    int err = 0;
    read_all(info, ustr(BASE), PAGE_SIZE, [](size_t n) { return get(BASE, n); }, &err);
    EXPECT_EQ(err, -ENOENT) << "an open fdinfo file of a closed descriptor";
    fput(info);
    path_put(&held);
    EXPECT_EQ(list_names(m, dir + "/fd"), (std::vector<std::string>{".", "..", "0", "1", "3"}));
    EXPECT_EQ(stat_at(m, dir + "/fd").size, 3);

    // A reused number shows the new file.
    p.run([this, dir](task_struct*) {
        // The close left 2 as the lowest free number. The old file there was write-only (0300) and
        // this one is read-write (0700), so the mode checked below tells a fresh link from a stale
        // one.
        file* f = open_at(m, dir + "/oom_score_adj", O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        int fd = get_unused_fd_flags(0);
        ASSERT_EQ(fd, 2);
        fd_install(2, f);
    });
    EXPECT_EQ(stat_at(m, dir + "/fd/2").mode, S_IFLNK | 0700);
}

TEST_F(ProcFd, ProcessThreadsPassTheDirectoryModeCheck)
{
    user_proc p(1000, SUID_DUMP_USER, [this](task_struct* self) { own_descriptors(m, self); });
    const std::string dir = p.dir();
    path fd_dir{};
    ASSERT_EQ(lookup(m, dir + "/fd", &fd_dir), 0);
    inode* ino = d_inode(fd_dir.dentry);
    as_user(3000, [&] {
        // The inode's permission operation is called directly, so nothing but this check decides
        // the result. The path held in fd_dir keeps the inode alive for both calls.
        EXPECT_EQ(ino->i_op->permission(&nop_mnt_idmap, ino, MAY_READ), -EACCES) << "a stranger";
    });
    // Starts at a value different from the expected 0, so the final check also proves that the
    // inner call ran.
    int seen = 1;
    p.run([&](task_struct*) {
        as_user(3000, [&] { seen = ino->i_op->permission(&nop_mnt_idmap, ino, MAY_READ); });
    });
    EXPECT_EQ(seen, 0) << "a thread of the process itself, whatever its ids";
    path_put(&fd_dir);
}

// ---- Tunable files ----------------------------------------------------------------------

TEST_F(ProcTunables, OomAdjConvertsToAndFromTheScoreAdjustment)
{
    user_proc p;
    const std::string dir = p.dir();
    // Writing oom_adj stores value * 1000 / 17 and reading it gives score * 17 / 1000, both cut
    // towards zero, so a round trip can lose one: 14 gives 823 and reads back as 13, and -16 gives
    // -941 and reads back as -15. The top is special: 15 maps to 1000, and 999, which would give
    // 16, is shown as 15. Surrounding blanks and a 0x prefix are accepted.
    struct {
        const char* file;
        const char* written;
        const char* score_adj;
        const char* oom_adj;
    } cases[] = {
        {"oom_adj", "-17", "-1000\n", "-17\n"},
        {"oom_adj", "15", "1000\n", "15\n"},
        {"oom_adj", "14", "823\n", "13\n"},
        {"oom_adj", "-16", "-941\n", "-15\n"},
        {"oom_adj", "0", "0\n", "0\n"},
        {"oom_score_adj", "999", "999\n", "15\n"},
        {"oom_score_adj", " 500 \n", "500\n", "8\n"},
        {"oom_score_adj", "0x10", "16\n", "0\n"},
        {"oom_score_adj", "-1000", "-1000\n", "-17\n"},
    };
    // The rows run in order on one process, and each write is checked through both files. The last
    // row leaves -1000, which the check after the refused writes relies on.
    for (const auto& c : cases) {
        std::string text = c.written;
        EXPECT_EQ(write(dir + "/" + c.file, text), ssize_t(text.size())) << c.file << " " << c.written;
        EXPECT_EQ(read(dir + "/oom_score_adj"), c.score_adj) << c.file << " " << c.written;
        EXPECT_EQ(read(dir + "/oom_adj"), c.oom_adj) << c.file << " " << c.written;
    }
    // The values lie just outside the ranges -1000 to 1000 and -17 to 15. Text that is no number
    // and an empty write are refused in the same way.
    struct {
        const char* file;
        const char* written;
        ssize_t result;
    } refused[] = {
        {"oom_score_adj", "1001", -EINVAL},
        {"oom_score_adj", "-1001", -EINVAL},
        {"oom_score_adj", "abc", -EINVAL},
        {"oom_score_adj", "", -EINVAL},
        {"oom_adj", "16", -EINVAL},
        {"oom_adj", "-18", -EINVAL},
    };
    for (const auto& r : refused)
        EXPECT_EQ(write(dir + "/" + r.file, r.written), r.result) << r.file << " " << r.written;
    EXPECT_EQ(read(dir + "/oom_score_adj"), "-1000\n") << "nothing changed";
}

// Runs body with the caller's own (not only its acting) credentials those
// of an unprivileged user: capability checks of the task itself then fail
// too.
template <typename F>
void as_real_user(kuid_t uid, F body)
{
    // commit_creds drops the task's reference to the old credentials, so an extra one is taken to
    // keep them readable until the restore.
    const cred* saved = get_cred(current_cred());
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = uid;
    c->cap_effective = c->cap_permitted = 0;
    // Installs the changed copy and takes over its reference, so there is no put_cred for it.
    commit_creds(c);
    body();
    // The restore copies back exactly the fields changed above into a fresh copy. A field added to
    // the change has to be added here too, or it stays changed for the tests that follow.
    cred* back = prepare_creds();
    ASSERT_NE(back, nullptr);
    back->uid = saved->uid, back->euid = saved->euid, back->suid = saved->suid, back->fsuid = saved->fsuid;
    back->gid = saved->gid, back->egid = saved->egid, back->sgid = saved->sgid, back->fsgid = saved->fsgid;
    back->cap_effective = saved->cap_effective;
    back->cap_permitted = saved->cap_permitted;
    commit_creds(back);
    // Comes last, because the lines above still read from saved.
    put_cred(saved);
}

TEST_F(ProcTunables, UnprivilegedWritersRaiseButDoNotLower)
{
    user_proc p(1000);
    const std::string dir = p.dir();
    // The writer has the same uid as the process, so the refusals below come from the value rules
    // and not from the file's ownership.
    as_real_user(1000, [&] {
        EXPECT_EQ(write(dir + "/oom_score_adj", "300"), 3);
        EXPECT_EQ(write(dir + "/oom_score_adj", "100"), 3) << "still above the minimum";
        EXPECT_EQ(write(dir + "/oom_score_adj", "-1"), -EACCES) << "below the minimum";
        // 1 converts to 58, which is above the minimum but below the current 100; this file
        // compares with the current value. 5 converts to 294, which raises it and is accepted.
        EXPECT_EQ(write(dir + "/oom_adj", "1"), -EACCES) << "the legacy file lowers nothing";
        EXPECT_EQ(write(dir + "/oom_adj", "5"), 1);
    });
    EXPECT_EQ(read(dir + "/oom_score_adj"), "294\n");
    // A privileged writer also sets the minimum.
    EXPECT_EQ(write(dir + "/oom_score_adj", "-200"), 4);
    EXPECT_EQ(p.task()->signal->oom_score_adj_min, -200);
}

TEST_F(ProcTunables, CommRenamesOnlyTheWritersOwnProcess)
{
    user_proc p;
    const std::string dir = p.dir();
    EXPECT_EQ(read(dir + "/comm"), "userproc\n");
    EXPECT_EQ(write(dir + "/comm", "renamed"), -EINVAL) << "another process";
    EXPECT_EQ(read(dir + "/comm"), "userproc\n");

    char saved[TASK_COMM_LEN];
    // The test renames its own task below, so the name is kept here and put back at the end.
    __get_task_comm(saved, sizeof saved, current);
    const std::string me = std::to_string(tgid_of(current));
    EXPECT_EQ(write(me + "/comm", "abcdefghijklmnopqrst"), 20) << "the whole count is taken";
    // The name buffer holds 16 bytes with the terminator, so 15 characters of the 20 remain, up to
    // "o".
    EXPECT_EQ(read(me + "/comm"), "abcdefghijklmno\n");
    EXPECT_EQ(read(me + "/task/" + std::to_string(pid_of(current)) + "/comm"), "abcdefghijklmno\n");
    __set_task_comm(current, saved, false);
}

TEST_F(ProcTunables, CoredumpFilterKeepsNineBits)
{
    user_proc p;
    const std::string dir = p.dir();
    // Bits above the lowest nine are dropped without an error: 0xfff is stored as 0x1ff. Input may
    // be decimal or hex, and output is eight hex digits.
    struct {
        const char* written;
        const char* shown;
    } cases[] = {{"0x1ff", "000001ff\n"}, {"3", "00000003\n"}, {"0xfff", "000001ff\n"}, {"0", "00000000\n"}};
    for (const auto& c : cases) {
        EXPECT_EQ(write(dir + "/coredump_filter", c.written), ssize_t(std::string(c.written).size())) << c.written;
        EXPECT_EQ(read(dir + "/coredump_filter"), c.shown) << c.written;
    }
    // The filter and the dump mode share mm_flags. The last write was 0, so a store that replaced
    // the whole word would have cleared the mode.
    EXPECT_EQ(p.task()->mm->mm_flags & MMF_DUMP_MODE, SUID_DUMP_USER) << "the dump mode is not touched";
    EXPECT_EQ(write(dir + "/coredump_filter", "x"), -EINVAL);
}

TEST_F(ProcTunables, TimerSlack)
{
    user_proc p;
    const std::string dir = p.dir();
    task_struct* t = p.task();
    EXPECT_EQ(write(dir + "/timerslack_ns", "5000"), 4);
    EXPECT_EQ(read(dir + "/timerslack_ns"), "5000\n");
    EXPECT_EQ(write(dir + "/timerslack_ns", "0"), 1);
    EXPECT_EQ(read(dir + "/timerslack_ns"), std::to_string(t->default_timer_slack_ns) + "\n")
        << "0 restores the default";
    // The policy field is changed directly, without going through the scheduler, and is put back
    // before the checks that follow. While it is SCHED_FIFO the write still reports its full
    // count, although the slack reads as 0.
    unsigned policy = t->policy;
    t->policy = SCHED_FIFO;
    EXPECT_EQ(write(dir + "/timerslack_ns", "123"), 3);
    EXPECT_EQ(read(dir + "/timerslack_ns"), "0\n") << "a real-time task has no slack";
    t->policy = policy;
    // oom_score_adj takes this same text as 16.
    EXPECT_EQ(write(dir + "/timerslack_ns", "0x10"), -EINVAL) << "decimal only";
    as_user(1000, [&] {
        int err = 0;
        read(dir + "/timerslack_ns", &err);
        EXPECT_EQ(err, -EPERM) << "another task without CAP_SYS_NICE";
    });
}

}  // namespace
