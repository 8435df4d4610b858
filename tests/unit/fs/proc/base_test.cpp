// The per-process directories: their names in order, link counts, owners,
// the refusal of mode changes, the task directory, the links and what is
// left of a directory once its process is gone.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pid.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/stat.h>

#include "fs/procfs_read.h"
#include "fs/walkfs.h"
#include "internal.h"
#include "pid_support.h"

namespace {

using namespace orvek;
using namespace pid_support;

// The rows of a process directory, in the order they must be listed, as the listing test compares
// the whole sequence. A row added to the directory has to be added here at its place, in the set
// below if threads lack it, and in the two sizes that test asserts.
const std::vector<std::string> tgid_rows = {
    "task",    "fd",      "map_files", "fdinfo",    "ns",         "net",       "environ",  "auxv",
    "status",  "personality", "limits", "comm",     "syscall",    "cmdline",   "stat",     "statm",
    "maps",    "mem",     "cwd",       "root",      "exe",        "mounts",    "mountinfo", "mountstats",
    "wchan",   "oom_score", "oom_adj", "oom_score_adj", "coredump_filter", "uid_map", "gid_map",
    "projid_map", "setgroups", "timerslack_ns",
};

// The rows a thread directory repeats, in the same relative order.
const std::set<std::string> not_in_tid = {"task", "map_files", "mountstats", "coredump_filter", "timerslack_ns"};

// Takes its argument by value, so the insertion does not touch the shared table.
std::vector<std::string> with_dots(std::vector<std::string> rows)
{
    rows.insert(rows.begin(), {".", ".."});
    return rows;
}

// Walks the path anew on each call, so a change in the process between two calls can show. With
// err given, a failure is handed back without failing the test; without it, a failure is reported
// under the name. A failed lookup leaves the result all zero, and there is then no path to put.
kstat stat_of(vfsmount* m, const std::string& name, int* err = nullptr)
{
    kstat st{};
    path p{};
    int rc = lookup(m, name, &p);
    if (!rc) {
        rc = vfs_getattr(&p, &st, STATX_BASIC_STATS, 0);
        path_put(&p);
    }
    if (err)
        *err = rc;
    else
        EXPECT_EQ(rc, 0) << name;
    return st;
}

using ProcPid = ProcFixture;

TEST_F(ProcPid, DirectoriesListTheirTablesInOrder)
{
    user_proc p;
    const std::string dir = p.dir();
    std::vector<std::string> tid_rows;
    // Filtering keeps the order, so the thread directory is checked for sequence as well: 34 rows
    // less the 5 that threads lack leaves 29.
    for (const auto& r : tgid_rows)
        if (!not_in_tid.count(r))
            tid_rows.push_back(r);
    ASSERT_EQ(tgid_rows.size(), 34u);
    ASSERT_EQ(tid_rows.size(), 29u);
    // One entry per call makes the listing resume after every name, three resumes in the middle,
    // and 1000 takes the whole directory at once. The three must agree.
    for (int per_call : {1, 3, 1000}) {
        EXPECT_EQ(list_names(m, dir, per_call), with_dots(tgid_rows)) << per_call;
        // The first thread of a process has the process's own number, so its directory carries the
        // same name.
        EXPECT_EQ(list_names(m, dir + "/task/" + dir, per_call), with_dots(tid_rows)) << per_call;
    }
    EXPECT_EQ(list_names(m, dir + "/task"), with_dots({dir}));
    EXPECT_EQ(list_names(m, dir + "/ns"),
              with_dots({"net", "uts", "ipc", "pid", "pid_for_children", "user", "mnt"}));

    // Each listed name looks up as an inode of the number and type listed.
    file* f = open_at(m, dir, O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(f));
    for (const auto& e : list_open(f, 1000)) {
        if (e.name == "." || e.name == "..")
            continue;
        path q{};
        ASSERT_EQ(lookup(m, dir + "/" + e.name, &q), 0) << e.name;
        EXPECT_EQ(d_inode(q.dentry)->i_ino, e.ino) << e.name;
        // The listed type is the file type bits of the mode moved down by 12: 0040000 for a
        // directory becomes 4.
        EXPECT_EQ(unsigned(d_inode(q.dentry)->i_mode >> 12), e.type) << e.name;
        path_put(&q);
    }
    fput(f);
    path q{};
    EXPECT_EQ(lookup(m, dir + "/nosuch", &q), -ENOENT);
    // A prefix of "status" must not match: names are compared over their full length.
    EXPECT_EQ(lookup(m, dir + "/statu", &q), -ENOENT);
}

TEST_F(ProcPid, RowModesAndLinkCounts)
{
    user_proc p;
    const std::string dir = p.dir();
    // A directory has two links plus one for each subdirectory. The process directory holds task,
    // fd, map_files, fdinfo, ns and net, so 2 + 6 = 8. A thread directory lacks task and
    // map_files, so 2 + 4 = 6.
    struct {
        std::string name;
        umode_t mode;
        unsigned nlink;
    } rows[] = {
        {dir, S_IFDIR | 0555, 8},
        {dir + "/task", S_IFDIR | 0555, 2 + 1},
        {dir + "/task/" + dir, S_IFDIR | 0555, 6},
        {dir + "/fd", S_IFDIR | 0500, 2},
        {dir + "/ns", S_IFDIR | 0511, 2},
        {dir + "/status", S_IFREG | 0444, 1},
        {dir + "/mem", S_IFREG | 0600, 1},
        {dir + "/timerslack_ns", S_IFREG | 0666, 1},
        {dir + "/cwd", S_IFLNK | 0777, 1},
    };
    for (const auto& r : rows) {
        kstat st = stat_of(m, r.name);
        EXPECT_EQ(st.mode, r.mode) << r.name;
        EXPECT_EQ(st.nlink, r.nlink) << r.name;
    }

    // The task directory counts every thread of the group.
    task_struct* task = p.task();
    int before = task->signal->nr_threads;
    // The count is faked rather than five threads made: 2 + 5 = 7 links. It is put back before the
    // process ends, as its release must work with the true number.
    task->signal->nr_threads = 5;
    EXPECT_EQ(stat_of(m, dir + "/task").nlink, 7u);
    task->signal->nr_threads = before;
}

TEST_F(ProcPid, OwnersFollowTheDumpableRule)
{
    // Only the first mode leaves the files with the process's user; under the other two they
    // belong to root.
    struct {
        unsigned long dump_mode;
        kuid_t files_owner;
    } cases[] = {
        {SUID_DUMP_USER, 1000},
        {SUID_DUMP_DISABLE, 0},
        {2, 0},
    };
    for (const auto& c : cases) {
        user_proc p(1000, c.dump_mode);
        const std::string dir = p.dir();
        kstat d = stat_of(m, dir);
        EXPECT_EQ(d.uid, 1000u) << "the directory stays its user's, dump mode " << c.dump_mode;
        EXPECT_EQ(d.gid, 1000u);
        // A file, a directory of mode 0500, a link and a directory of mode 0511: the rule depends
        // on the row not being a directory of mode 0555, not on its type.
        for (const char* row : {"/status", "/fd", "/cwd", "/ns"}) {
            kstat st = stat_of(m, dir + row);
            EXPECT_EQ(st.uid, c.files_owner) << row << " dump mode " << c.dump_mode;
            EXPECT_EQ(st.gid, c.files_owner) << row;
        }
        // Directories of mode 0555 can always be entered by their user.
        EXPECT_EQ(stat_of(m, dir + "/task").uid, 1000u);
        EXPECT_EQ(stat_of(m, dir + "/task/" + dir).uid, 1000u);
    }

    // A process that stops being dumpable gives its files to root at the
    // next look.
    user_proc p(1000, SUID_DUMP_USER);
    EXPECT_EQ(stat_of(m, p.dir() + "/status").uid, 1000u);
    // Changes the mode on the live process after its status file was already looked up. The next
    // stat must give the new owner, so the owner cannot be fixed when the inode is made.
    p.task()->mm->mm_flags &= ~MMF_DUMP_MODE;
    EXPECT_EQ(stat_of(m, p.dir() + "/status").uid, 0u);
    EXPECT_EQ(stat_of(m, p.dir()).uid, 1000u);

    // Kernel threads belong to root, their directories too.
    kernel_sleeper k;
    EXPECT_EQ(stat_of(m, k.dir()).uid, 0u);
    EXPECT_EQ(stat_of(m, k.dir() + "/status").uid, 0u);
    EXPECT_EQ(readlink_text(m, k.dir() + "/exe"), "error -2") << "a kernel thread";
}

TEST_F(ProcPid, ModeChangesAreRefusedOwnerChangesAccepted)
{
    user_proc p;
    const std::string dir = p.dir();
    for (const char* row : {"", "/status", "/fd", "/cwd", "/task"}) {
        path q{};
        // Flag 0 leaves the last link unfollowed, so for "/cwd" the link's own inode is tested and
        // not the directory it points to.
        ASSERT_EQ(lookup(m, dir + row, &q, 0), 0) << row;
        inode* ino = d_inode(q.dentry);
        iattr chmod{};
        chmod.ia_valid = ATTR_MODE;
        chmod.ia_mode = 0777;
        // Calls the inode's operation directly, so the refusal comes from it and not from a check
        // made earlier on the way from a system call.
        EXPECT_EQ(ino->i_op->setattr(&nop_mnt_idmap, q.dentry, &chmod), -EPERM) << row;
        iattr chown{};
        chown.ia_valid = ATTR_UID;
        chown.ia_vfsuid = vfsuid_t{4242};
        EXPECT_EQ(ino->i_op->setattr(&nop_mnt_idmap, q.dentry, &chown), 0) << row;
        EXPECT_EQ(ino->i_uid, 4242u) << row;
        path_put(&q);
    }
}

TEST_F(ProcPid, TaskDirectoryHoldsOnlyTheGroupsThreads)
{
    user_proc a, b;
    path q{};
    EXPECT_EQ(lookup(m, a.dir() + "/task/" + a.dir(), &q), 0);
    path_put(&q);
    EXPECT_EQ(lookup(m, a.dir() + "/task/" + b.dir(), &q), -ENOENT) << "a thread of another process";
    // A leading zero is refused, as otherwise one thread could be reached under many names.
    EXPECT_EQ(lookup(m, a.dir() + "/task/0" + a.dir(), &q), -ENOENT);
    EXPECT_EQ(lookup(m, a.dir() + "/task/x", &q), -ENOENT);
}

TEST_F(ProcPid, LinksNeedTracingRightsAndATarget)
{
    user_proc p(1000);
    const std::string dir = p.dir();
    // The process shares the boot task's root and working directory.
    EXPECT_EQ(readlink_text(m, dir + "/cwd"), "/");
    EXPECT_EQ(readlink_text(m, dir + "/root"), "/");
    // readlink_text returns a failure as text with the error number: -2 is ENOENT, -13 is EACCES.
    EXPECT_EQ(readlink_text(m, dir + "/exe"), "error -2") << "no executable";
    as_user(2000, [&] { EXPECT_EQ(readlink_text(m, dir + "/cwd"), "error -13") << "another user's process"; });

    // Following during a walk without references asks for one with them.
    path q{};
    ASSERT_EQ(lookup(m, dir + "/cwd", &q, 0), 0);
    delayed_call done{};
    // A null dentry is how the walk says that it holds no references. -ECHILD makes it start again
    // with them, and the link can then be resolved.
    const char* r = d_inode(q.dentry)->i_op->get_link(nullptr, d_inode(q.dentry), &done);
    EXPECT_EQ(PTR_ERR(r), -ECHILD);
    path_put(&q);
}

TEST_F(ProcPid, NamespaceLinksNameTheirNamespace)
{
    user_proc p;
    const std::string dir = p.dir();
    std::string uts = readlink_text(m, dir + "/ns/uts");
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(uts.rfind("uts:[", 0), 0u) << uts;
    EXPECT_EQ(uts.back(), ']');
    std::string pid4c = readlink_text(m, dir + "/ns/pid_for_children");
    // The link for children shows the same type name as "pid", since both point to a namespace of
    // that type.
    EXPECT_EQ(pid4c.rfind("pid:[", 0), 0u) << "the type's base name: " << pid4c;
    as_user(2000, [&] { EXPECT_EQ(readlink_text(m, dir + "/ns/uts"), "error -13"); });
    path q{};
    EXPECT_EQ(lookup(m, dir + "/ns/time", &q), -ENOENT);
}

TEST_F(ProcPid, MapFilesNamesAreStrictHexRanges)
{
    user_proc p;
    const std::string dir = p.dir();
    EXPECT_EQ(list_names(m, dir + "/map_files"), with_dots({})) << "no file mappings";
    path q{};
    // The first name is well formed and fails because the process has no such mapping. The others
    // break the form: a leading zero, a missing end or start, a third part, a value of 2^32 that
    // does not fit 32 bits, and a letter that is no hex digit.
    for (const char* name : {"10000000-10010000", "010000000-10010000", "10000000-", "-1", "1-2-3",
                             "100000000-100000001", "g-1"})
        EXPECT_EQ(lookup(m, dir + "/map_files/" + name, &q), -ENOENT) << name;
}

TEST_F(ProcPid, MapFilesListsFileMappingsAndFollowsOnlyWithTheRight)
{
    user_proc p;
    const std::string dir = p.dir();
    // Runs inside the process, so that self is its task and self->mm the address space that gets
    // the mapping. An ASSERT in here leaves the lambda and not the test.
    p.run([&](task_struct* self) {
        file* f = open_at(m, dir + "/status", O_RDONLY);
        ASSERT_FALSE(IS_ERR(f));
        vm_area_struct* vma = vm_area_alloc(self->mm);
        ASSERT_NE(vma, nullptr);
        vma->vm_start = 0x10000000;
        vma->vm_end = 0x10010000;
        vma->vm_flags = VM_READ | VM_MAYREAD;
        vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
        // The mapping takes over the reference from open_at, so there is no fput in this test.
        vma->vm_file = f;
        // Inserting changes the address space's mappings, which requires its lock held for
        // writing.
        mmap_write_lock(self->mm);
        int err = insert_vm_struct(self->mm, vma);
        mmap_write_unlock(self->mm);
        ASSERT_EQ(err, 0);
    });
    const std::string link = dir + "/map_files/10000000-10010000";
    EXPECT_EQ(list_names(m, dir + "/map_files"), with_dots({"10000000-10010000"}));
    kstat st = stat_of(m, link);
    EXPECT_EQ(st.mode, S_IFLNK | 0400) << "read-only file: owner read only";
    EXPECT_EQ(st.size, 64);
    std::string text = readlink_text(m, link);
    // The link's text is the path of the mapped file, here the process's own status file.
    EXPECT_NE(text.find("status"), std::string::npos) << text;

    path q{};
    ASSERT_EQ(lookup(m, link, &q, LOOKUP_FOLLOW), 0) << "a caller with CAP_SYS_ADMIN follows";
    path want{};
    ASSERT_EQ(lookup(m, dir + "/status", &want), 0);
    // Following leads to the very inode that the mapped file has, not to a copy made for the link.
    EXPECT_EQ(d_inode(q.dentry), d_inode(want.dentry));
    path_put(&want);
    path_put(&q);
    // Reading the link and following it have different rules: the user of the process may see the
    // path, but passing through the link takes the capability.
    as_user(1000, [&] {
        path r{};
        EXPECT_EQ(lookup(m, link, &r, LOOKUP_FOLLOW), -EPERM) << "not even for one's own process";
        EXPECT_NE(readlink_text(m, link).find("status"), std::string::npos) << "the text is readable";
    });
    // The start matches the mapping and the end does not; both have to be exact.
    EXPECT_EQ(lookup(m, dir + "/map_files/10000000-10020000", &q), -ENOENT) << "no such range";
    EXPECT_EQ(lookup(m, dir + "/map_files/010000000-10010000", &q), -ENOENT) << "a leading zero";
}

TEST_F(ProcPid, GoneProcessLeavesNothingBehind)
{
    // The object is kept on the heap, and p->release() is its own method, not that of unique_ptr:
    // it ends the process while the object lives on.
    auto p = std::make_unique<user_proc>();
    const std::string dir = p->dir();
    // These references are taken before the process ends. They keep the two dentries in memory, so
    // that their state can be looked at afterwards.
    path held{}, thread{};
    ASSERT_EQ(lookup(m, dir, &held), 0);
    ASSERT_EQ(lookup(m, dir + "/task/" + dir, &thread), 0);
    file* f = open_at(m, dir, O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(f));
    file* status = open_at(m, dir + "/status", O_RDONLY);
    ASSERT_FALSE(IS_ERR(status));
    p->release();

    EXPECT_TRUE(d_unhashed(held.dentry)) << "the release dropped the directory from the dentry cache";
    EXPECT_TRUE(d_unhashed(thread.dentry)) << "and the thread's";
    path_put(&thread);
    path q{};
    EXPECT_EQ(lookup(m, dir, &q), -ENOENT);
    int err = 0;
    list_open(f, 1000, &err);
    EXPECT_EQ(err, -ENOENT) << "an open directory of a reaped process";
    int rerr = 0;
    // The file was opened while the process lived. The open itself stays valid, but each read
    // looks for the process again and finds none.
    read_all(status, ustr(BASE), PAGE_SIZE, [](size_t n) { return get(BASE, n); }, &rerr);
    EXPECT_EQ(rerr, -ESRCH);
    kstat st{};
    // The attributes of a held directory can still be read, now with root as owner, while entering
    // it fails below with -ESRCH.
    EXPECT_EQ(vfs_getattr(&held, &st, STATX_BASIC_STATS, 0), 0);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(d_inode(held.dentry)->i_op->permission(&nop_mnt_idmap, d_inode(held.dentry), MAY_EXEC), -ESRCH);
    fput(status);
    fput(f);
    path_put(&held);
}

TEST_F(ProcPid, ProcessDirectoryIsAProcessHandle)
{
    user_proc p;
    file* f = open_at(m, p.dir(), O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(f));
    // The directory's file gives the same pid object as the process itself. Other directories
    // below it, such as task, are refused with -EBADF.
    EXPECT_EQ(tgid_pidfd_to_pid(f), task_pid(p.task()));
    file* other = open_at(m, p.dir() + "/task", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(PTR_ERR(tgid_pidfd_to_pid(other)), -EBADF);
    fput(other);
    fput(f);
}

// A thread of a process, sleeping until its flag is raised.
int thread_sleeps(void* arg)
{
    auto* released = static_cast<volatile bool*>(arg);
    while (!*released) {
        // The state is set before the flag is read again. If the wake-up comes between that check
        // and schedule, it sets the state back to running and the thread does not sleep through
        // it.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!*released)
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    do_exit(0);
}

TEST_F(ProcPid, DirectoryOfAThreadThatLeadsNoGroupIsNoProcessHandle)
{
    user_proc p;
    // Static, as the thread reads the flag through a pointer and must not be left with one into a
    // stack frame that is gone if an ASSERT returns early. It is cleared by hand below, since its
    // value outlasts one run of the test.
    static volatile bool released;
    released = false;
    long tid = 0;
    // Cloned from inside the process, so that the new thread joins its group and not the test's.
    p.run([&](task_struct*) {
        kernel_clone_args args = {};
        // The flags depend on each other: CLONE_THREAD requires CLONE_SIGHAND, and that requires
        // CLONE_VM.
        args.flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
        args.fn = thread_sleeps;
        args.fn_arg = const_cast<bool*>(&released);
        args.kthread = 1;
        tid = kernel_clone(&args);
    });
    ASSERT_GT(tid, 0);
    // Found by its number, though not listed.
    file* f = open_at(m, std::to_string(tid), O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(PTR_ERR(tgid_pidfd_to_pid(f)), -EBADF);
    file* leader = open_at(m, p.dir(), O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(leader));
    EXPECT_EQ(tgid_pidfd_to_pid(leader), task_pid(p.task())) << "the leader's, with a thread beside it";
    fput(leader);
    fput(f);
    released = true;
    // Wakes the thread again on every round until its number no longer resolves, for at most 100
    // ticks. One wake-up alone would not show when the exit is complete.
    for (int i = 0; i < 100; i++) {
        task_struct* t;
        {
            // Lookup and wake-up share one read section, so the task cannot be freed between them.
            // The section closes before the sleep below, which is not allowed inside it;
            // afterwards t is only compared with null.
            rcu_read_guard rcu;
            t = find_task_by_vpid(int(tid));
            if (t)
                wake_up_process(t);
        }
        if (!t)
            break;
        schedule_timeout_uninterruptible(1);
    }
    rcu_read_guard rcu;
    EXPECT_EQ(find_task_by_vpid(int(tid)), nullptr) << "the thread is gone before its process";
}

TEST_F(ProcPid, RootListingWithTinyBuffersWhileManyProcessesComeAndGo)
{
    // A model of which processes exist: every one alive from before the
    // listing to its end must be listed once, and nothing is listed twice
    // or that never existed during it.
    constexpr int total = 300;
    std::vector<std::unique_ptr<user_proc>> procs;
    // ever holds every process that existed at some time, left those released during the listing.
    // A listed number must be in ever; one in before but not in left must be listed.
    std::set<std::string> ever, left;
    for (int i = 0; i < total / 2; i++) {
        procs.push_back(std::make_unique<user_proc>());
        ever.insert(procs.back()->dir());
    }
    std::set<std::string> before(ever);
    // find_ge_pid returns the next number in use at or above nr. The loop jumps to it and the
    // increment moves past: from 5 with 9 next in use, the search goes on at 10.
    for (int nr = 1; nr < 32768; nr++) {
        rcu_read_lock();
        pid* pp = find_ge_pid(nr, &init_pid_ns);
        if (pp) {
            nr = pid_nr_ns(pp, &init_pid_ns);
            // Numbers that lead no group belong to threads or other uses, and the root directory
            // does not list them.
            if (pid_task(pp, PIDTYPE_TGID))
                before.insert(std::to_string(nr));
        }
        rcu_read_unlock();
        if (!pp)
            break;
    }
    ever.insert(before.begin(), before.end());

    file* f = open_at(m, ".", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(f));
    std::vector<dirent_seen> out;
    size_t next = 0;
    int started = total / 2;
    for (int call = 0;; call++) {
        // The room alternates between one and two entries, so the listing stops and resumes at the
        // file's position over and over while the set of processes changes.
        lister l = {{list_actor, 0}, &out, 1 + call % 2};
        size_t seen = out.size();
        ASSERT_EQ(iterate_dir(f, &l.ctx), 0);
        // A call that adds nothing marks the end of the directory.
        if (out.size() == seen)
            break;
        // Between calls the oldest process goes and a new one comes.
        if (started < total) {
            left.insert(procs[next]->dir());
            // Each round removes one process from the front and adds one at the back, so next
            // always points to a live one. After 150 rounds the whole first half is gone.
            procs[next++]->release();
            procs.push_back(std::make_unique<user_proc>());
            ever.insert(procs.back()->dir());
            started++;
        }
    }
    fput(f);

    // A multiset keeps repeated names, which a set would hide.
    std::multiset<std::string> listed;
    for (const auto& e : out) {
        // Names that are not numbers, such as the dots, are no processes and are skipped.
        if (name_to_int(e.name.data(), unsigned(e.name.size())) == ~0u)
            continue;
        listed.insert(e.name);
        EXPECT_TRUE(ever.count(e.name)) << "listed but never alive: " << e.name;
        // One whose directory could not be made lists as inode 1 of
        // unknown type; inode 1 itself may be a live one's (the first
        // number handed out, in a program that lists before making any
        // other such inode).
        EXPECT_EQ(e.type, unsigned(S_IFDIR >> 12)) << "a live process lists with its inode: " << e.name;
    }
    for (const auto& name : listed)
        EXPECT_EQ(listed.count(name), 1u) << "listed twice: " << name;
    for (const auto& name : before) {
        // A process released during the listing may or may not have been reached before, so
        // nothing is required of it here.
        if (!left.count(name)) {
            EXPECT_EQ(listed.count(name), 1u) << "alive all along but missed: " << name;
        }
    }
    // Shows that the listing took at least 150 calls, so all the planned changes happened while it
    // was under way.
    EXPECT_EQ(started, total);
}

}  // namespace
