// The "proc" file system: its options with their messages and their text in
// /proc/mounts, remounting, the superblock, the "self" and "thread-self"
// links, and the root listing that joins the registered entries with the
// processes the caller may see.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/irq.h>
#include <orvek/kstat.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pid.h>
#include <orvek/proc_fs.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/stat.h>

#include "fs/procfs_read.h"
#include "fs/walkfs.h"
#include "internal.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;

// These tests mount the file system with chosen options and then check the superblock, the links
// and the listings through the kernel's own calls. mount_with passes options one at a time, while
// procfs_read::mount takes them as one string; shown_options reads back the resulting text.
// Listings go through list_actor, which stops after a set number of entries, so that a directory
// is read in small pieces and has to resume correctly. all_tgids walks the pid namespace
// separately to give the expected processes. Mounts are undone with kern_unmount, and
// walkfs::settle follows at the end of a test.
int tgid_of(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_TGID, nullptr); }
int pid_of(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }

std::string shown_options(vfsmount* m)
{
    char buf[128] = {};
    seq_file s = {};
    // The seq_file is set up by hand over a stack buffer, so show_options can be called directly
    // without opening /proc/mounts. The longest text expected here, with all three options, is 35
    // characters.
    s.buf = buf;
    s.size = sizeof buf;
    EXPECT_EQ(m->mnt_sb->s_op->show_options(&s, m->mnt_root), 0);
    // The length comes from count, so the result does not depend on a terminating zero.
    return std::string(buf, s.count);
}

// A mount made through a mount request with each (key, value) given on its
// own, as the new mount calls do; null with the error in *err.
vfsmount* mount_with(const std::vector<std::pair<std::string, std::string>>& params, int* err)
{
    fs_type* t = get_fs_type("proc");
    fs_context* fc = fs_context_for_mount(t, 0);
    // The type is looked up only to make the context, so the reference from get_fs_type is given
    // back at once, before the error check, to cover both ways out.
    put_filesystem(t);
    if (IS_ERR(fc)) {
        *err = int(PTR_ERR(fc));
        return nullptr;
    }
    *err = 0;
    // Options are applied in order and the first refused one ends the loop. Its error is what the
    // caller gets, and no mount is attempted.
    for (const auto& [key, value] : params) {
        *err = vfs_parse_fs_string(fc, key.c_str(), value.c_str(), value.size());
        if (*err)
            break;
    }
    vfsmount* m = nullptr;
    if (!*err) {
        // fc_mount reports failure as an error pointer. It is turned into null here so that
        // callers need to test for just one thing.
        m = fc_mount(fc);
        if (IS_ERR(m)) {
            *err = int(PTR_ERR(m));
            m = nullptr;
        }
    }
    // The context is released whether or not the mount was made; a finished mount lives on until
    // the caller unmounts it.
    put_fs_context(fc);
    return m;
}

TEST(ProcMount, OptionsTable)
{
    // The numbers accepted for hidepid are 0, 1, 2 and 4, each with a name, and 3 is refused
    // although it lies between them. A subset list may hold empty pieces and repeats, as
    // "pid,,pid" shows, and an error names the offending piece: "pid,sys" complains about "sys".
    // Options at their default print nothing.
    struct {
        std::vector<std::pair<std::string, std::string>> params;
        int err;
        const char* message;  // in the log, or null for none
        int hide_pid;
        int pid_only;
        kgid_t gid;
        const char* shown;
    } cases[] = {
        {{}, 0, nullptr, 0, 0, 0, ""},
        {{{"hidepid", "2"}}, 0, nullptr, 2, 0, 0, ",hidepid=invisible"},
        {{{"hidepid", "invisible"}}, 0, nullptr, 2, 0, 0, ",hidepid=invisible"},
        {{{"hidepid", "noaccess"}}, 0, nullptr, 1, 0, 0, ",hidepid=noaccess"},
        {{{"hidepid", "1"}}, 0, nullptr, 1, 0, 0, ",hidepid=noaccess"},
        {{{"hidepid", "0x4"}}, 0, nullptr, 4, 0, 0, ",hidepid=ptraceable"},
        {{{"hidepid", "ptraceable"}}, 0, nullptr, 4, 0, 0, ",hidepid=ptraceable"},
        {{{"hidepid", "0"}}, 0, nullptr, 0, 0, 0, ""},
        {{{"hidepid", "off"}}, 0, nullptr, 0, 0, 0, ""},
        {{{"hidepid", "3"}}, -EINVAL, "proc: unknown value of hidepid - 3", 0, 0, 0, nullptr},
        {{{"hidepid", "5"}}, -EINVAL, "proc: unknown value of hidepid - 5", 0, 0, 0, nullptr},
        {{{"hidepid", "on"}}, -EINVAL, "proc: unknown value of hidepid - on", 0, 0, 0, nullptr},
        {{{"subset", "pid"}}, 0, nullptr, 0, 1, 0, ",subset=pid"},
        {{{"subset", "pid,,pid"}}, 0, nullptr, 0, 1, 0, ",subset=pid"},
        {{{"subset", ""}}, 0, nullptr, 0, 0, 0, ""},
        {{{"subset", "net"}}, -EINVAL, "proc: unsupported subset option - net", 0, 0, 0, nullptr},
        {{{"subset", "pid,sys"}}, -EINVAL, "proc: unsupported subset option - sys", 0, 0, 0, nullptr},
        {{{"gid", "5"}}, 0, nullptr, 0, 0, 5, ",gid=5"},
        {{{"gid", "abc"}}, -EINVAL, nullptr, 0, 0, 0, nullptr},
        {{{"gid", "7"}, {"hidepid", "2"}, {"subset", "pid"}}, 0, nullptr, 2, 1, 7, ",gid=7,hidepid=invisible,subset=pid"},
        {{{"nosuch", "1"}}, -EINVAL, nullptr, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& [k, v] : c.params)
            what += k + "=" + v + " ";
        // The capture has to exist before the mount is tried, and each case gets a new one, so a
        // message from an earlier case cannot satisfy a later one.
        libtest::log_capture log;
        int err = 0;
        vfsmount* m = mount_with(c.params, &err);
        EXPECT_EQ(err, c.err) << what;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << what << ": " << log.text();
        }
        // A refused mount has no superblock to look at and nothing to unmount, so the remaining
        // columns do not matter for such rows.
        if (!m)
            continue;
        proc_fs_info* info = proc_sb_info(m->mnt_sb);
        EXPECT_EQ(info->hide_pid, c.hide_pid) << what;
        EXPECT_EQ(info->pid_only, c.pid_only) << what;
        EXPECT_EQ(info->pid_gid, c.gid) << what;
        EXPECT_EQ(info->pid_ns, &init_pid_ns) << what;
        EXPECT_EQ(shown_options(m), c.shown) << what;
        kern_unmount(m);
    }
    walkfs::settle();
}

TEST(ProcMount, LegacyOptionStringAndSuperblock)
{
    vfsmount* m = procfs_read::mount("hidepid=invisible,gid=9");
    ASSERT_NE(m, nullptr);
    // The text has a fixed order, gid before hidepid, whatever order the options were given in.
    EXPECT_EQ(shown_options(m), ",gid=9,hidepid=invisible");
    superblock* sb = m->mnt_sb;
    EXPECT_EQ(sb->s_magic, 0x9fa0u);
    EXPECT_EQ(sb->s_blocksize, 1024u);
    // The two sizes have to agree: 1 << 10 is 1024.
    EXPECT_EQ(sb->s_blocksize_bits, 10);
    // Masking checks that these bits are set and lets other flags be present.
    EXPECT_EQ(sb->s_flags & 0x80a, 0x80au);
    EXPECT_EQ(sb->s_iflags & 0x16, 0x16u);
    EXPECT_EQ(sb->s_stack_depth, 2);
    EXPECT_EQ(sb->s_time_gran, 1u);
    inode* root = d_inode(m->mnt_root);
    EXPECT_EQ(root->i_ino, 1u);
    EXPECT_EQ(root->i_mode, S_IFDIR | 0555);
    // The root inode leads back to the registered root entry, the same tree the listing test
    // walks.
    EXPECT_EQ(PDE(root), &proc_root);

    // Every mount is a superblock of its own.
    vfsmount* other = procfs_read::mount();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->mnt_sb, sb);
    EXPECT_EQ(shown_options(other), "");

    // The root's link count counts the processes.
    kstat st{};
    path p = {m, m->mnt_root};
    ASSERT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
    // The process count is read after the attributes, so the comparison needs the number of
    // processes to stay the same between the two calls.
    EXPECT_EQ(st.nlink, proc_root.nlink + unsigned(nr_processes()));
    kern_unmount(other);
    kern_unmount(m);
    walkfs::settle();
}

TEST(ProcMount, RemountChangesOnlyTheOptionsGiven)
{
    vfsmount* m = procfs_read::mount("hidepid=2,subset=pid");
    ASSERT_NE(m, nullptr);
    // The steps build on each other, each starting from what the one before left. The first adds
    // gid and keeps both mount options, the second clears subset with an empty value, and the
    // third turns hidepid off, leaving only gid.
    struct {
        const char* key;
        const char* value;
        const char* shown;
    } steps[] = {
        {"gid", "7", ",gid=7,hidepid=invisible,subset=pid"},
        {"subset", "", ",gid=7,hidepid=invisible"},
        {"hidepid", "off", ",gid=7"},
    };
    for (const auto& s : steps) {
        // Each step uses a new context made from the mounted root, so options not named in the
        // step keep their current values.
        fs_context* fc = fs_context_for_reconfigure(m->mnt_root, 0, 0);
        ASSERT_FALSE(IS_ERR(fc));
        ASSERT_EQ(vfs_parse_fs_string(fc, s.key, s.value, std::strlen(s.value)), 0) << s.key;
        // reconfigure_super has to be called with s_umount held for writing, which keeps the
        // superblock from being unmounted or changed by another caller meanwhile.
        down_write(&m->mnt_sb->s_umount);
        EXPECT_EQ(reconfigure_super(fc), 0) << s.key;
        up_write(&m->mnt_sb->s_umount);
        put_fs_context(fc);
        EXPECT_EQ(shown_options(m), s.shown) << s.key;
    }
    kern_unmount(m);
    walkfs::settle();
}

// The target a link of the root gives, or its error as text.
std::string link_text(vfsmount* m, const char* name, bool rcu_walk = false)
{
    path p{};
    // Without a follow flag the lookup stops at the link itself, which the mode check below
    // confirms.
    EXPECT_EQ(vfs_path_lookup(m->mnt_root, m, name, 0, &p), 0) << name;
    inode* ino = d_inode(p.dentry);
    EXPECT_EQ(ino->i_mode, S_IFLNK | 0777);
    delayed_call done{};
    // A null dentry is how a path walk without references calls get_link; the link may then not
    // sleep and has to answer or return an error.
    const char* target = ino->i_op->get_link(rcu_walk ? nullptr : p.dentry, ino, &done);
    // The target is copied before do_delayed_call, because that call may free the memory the text
    // lives in.
    std::string text = IS_ERR(target) ? "error " + std::to_string(PTR_ERR(target)) : std::string(target);
    do_delayed_call(&done);
    path_put(&p);
    return text;
}

TEST(ProcRoot, SelfAndThreadSelfNameTheCaller)
{
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    const std::string me = std::to_string(tgid_of(current));
    EXPECT_EQ(link_text(m, "self"), me);
    EXPECT_EQ(link_text(m, "self", true), me) << "the walk without references gets the same text";
    EXPECT_EQ(link_text(m, "thread-self"), me + "/task/" + std::to_string(pid_of(current)));

    // Another process sees its own number through the same mount.
    std::string seen_self, seen_thread;
    int child_tgid = 0;
    completion done;
    init_completion(&done);
    // The new task writes to variables on this stack through references. complete comes last in
    // its body, so once the wait returns, all three values are set.
    task_struct* t = wq_boot::spawn([&] {
        child_tgid = tgid_of(current);
        seen_self = link_text(m, "self");
        seen_thread = link_text(m, "thread-self");
        complete(&done);
    });
    ASSERT_NE(t, nullptr);
    wait_for_completion(&done);
    EXPECT_NE(child_tgid, tgid_of(current));
    EXPECT_EQ(seen_self, std::to_string(child_tgid));
    // The spawned task is the first thread of its own process, so its thread number and process
    // number are the same.
    EXPECT_EQ(seen_thread, std::to_string(child_tgid) + "/task/" + std::to_string(child_tgid));

    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "self", 0, &p), 0);
    // The inode number of the link is one shared value for all mounts, and the listing test
    // expects the same number in the directory entry.
    EXPECT_EQ(d_inode(p.dentry)->i_ino, self_inum);
    EXPECT_GE(self_inum, 0xF0000000u);
    path_put(&p);
    kern_unmount(m);
    walkfs::settle();
}

struct dirent_seen {
    std::string name;
    u64 ino;
    unsigned type;
    loff_t pos;
};

// ctx has to stay the first member: list_actor is handed a pointer to it and casts that back to
// the whole lister.
struct lister {
    dir_context ctx;
    std::vector<dirent_seen>* out;
    int budget;
};

// Returning false refuses the entry and ends the call, so the next call on the same file offers
// that entry again. The budget is therefore checked before anything is stored. The name comes with
// a length and is copied by it.
bool list_actor(dir_context* ctx, const char* name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto* l = reinterpret_cast<lister*>(ctx);
    if (l->budget == 0)
        return false;
    l->budget--;
    l->out->push_back({std::string(name, size_t(len)), ino, type, pos});
    return true;
}

// The whole listing of a directory of the mount, taken in calls that each
// accept at most per_call entries.
std::vector<dirent_seen> list_dir(vfsmount* m, const char* name, int per_call)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, name, O_RDONLY | O_DIRECTORY, 0);
    EXPECT_FALSE(IS_ERR(f)) << name;
    if (IS_ERR(f))
        return {};
    std::vector<dirent_seen> out;
    // The open file carries the position from call to call, while each call gets a new budget. The
    // end is a call that adds nothing, so per_call has to be at least 1, or the listing would look
    // empty.
    for (;;) {
        lister l = {{list_actor, 0}, &out, per_call};
        size_t before = out.size();
        EXPECT_EQ(iterate_dir(f, &l.ctx), 0);
        if (out.size() == before)
            break;
    }
    fput(f);
    return out;
}

std::vector<std::string> names_of(const std::vector<dirent_seen>& v)
{
    std::vector<std::string> names;
    for (const auto& e : v)
        names.push_back(e.name);
    return names;
}

// The tgids of the pid namespace, lowest first.
std::vector<std::string> all_tgids()
{
    std::vector<std::string> tgids;
    // find_ge_pid gives the first pid at or above nr, and nr then jumps to the number found. With
    // pids 1, 2 and 5, the search from 3 finds 5 and the next one starts at 6.
    for (int nr = 1; nr < 32768; nr++) {
        // The pid is used only inside the read lock, which keeps it from being freed; both ways
        // out of the loop body drop the lock.
        rcu_read_lock();
        pid* p = find_ge_pid(nr, &init_pid_ns);
        if (!p) {
            rcu_read_unlock();
            break;
        }
        nr = pid_nr_ns(p, &init_pid_ns);
        // A pid may belong to a thread that does not lead its process. It has no task of this type
        // and is left out.
        if (pid_task(p, PIDTYPE_TGID))
            tgids.push_back(std::to_string(nr));
        rcu_read_unlock();
    }
    return tgids;
}

TEST(ProcRoot, ListingJoinsEntriesLinksAndProcessesOnceEach)
{
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    // The expected order is the dot entries, the registered entries in tree order, the two links,
    // and then the processes by rising number.
    std::vector<std::string> want = {".", ".."};
    for (rb_node* n = rb_first(&proc_root.children); n; n = rb_next(n))
        want.emplace_back(container_of(n, proc_dir_entry, sibling_node)->name);
    want.push_back("self");
    want.push_back("thread-self");
    for (const auto& t : all_tgids())
        want.push_back(t);
    ASSERT_GE(want.size(), 8u);
    // Small sizes make the listing stop and resume between all neighbouring entries, including
    // where one group gives way to the next; 1000 takes everything in one call.
    for (int per_call : {1, 2, 3, 1000}) {
        std::vector<dirent_seen> seen = list_dir(m, ".", per_call);
        EXPECT_EQ(names_of(seen), want) << per_call;
        for (const auto& e : seen) {
            if (e.name == "self") {
                // Positions are fixed so that a listing can resume: the links sit at 256 and 257,
                // and a process at its number plus 258, so process 1 is at 259. Type 10 is a
                // symbolic link, S_IFLNK >> 12.
                EXPECT_EQ(e.pos, 256);
                EXPECT_EQ(e.type, 10u);
                EXPECT_EQ(e.ino, self_inum);
            } else if (e.name == "thread-self") {
                EXPECT_EQ(e.pos, 257);
                EXPECT_EQ(e.ino, thread_self_inum);
            } else if (e.name == "fs") {
                EXPECT_EQ(e.type, unsigned(S_IFDIR >> 12));
                EXPECT_EQ(e.ino, pde_subdir_find(&proc_root, "fs", 2)->ino);
            } else if (name_to_int(e.name.data(), unsigned(e.name.size())) != ~0u) {
                // name_to_int gives ~0u for a name that is not a number, so this branch sees only
                // processes.
                EXPECT_EQ(e.pos, loff_t(std::stoul(e.name)) + 258) << e.name;
            }
        }
    }

    // Processes that come after a listing stopped appear; ones that left
    // are skipped.
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ".", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(IS_ERR(f));
    std::vector<dirent_seen> out;
    // The budget covers all entries that are not processes plus one, so the call ends right after
    // process 1. With 20 names of which 12 are processes, it is 20 - 12 + 1 = 9.
    lister l = {{list_actor, 0}, &out, int(want.size()) - int(all_tgids().size()) + 1};
    ASSERT_EQ(iterate_dir(f, &l.ctx), 0);
    ASSERT_EQ(out.back().name, "1");
    completion go;
    init_completion(&go);
    int late = 0;
    task_struct* t = wq_boot::spawn([&] {
        late = tgid_of(current);
        wait_for_completion(&go);
    });
    ASSERT_NE(t, nullptr);
    // The sleep lets the new task run and store its number, which is needed before the listing
    // goes on.
    schedule_timeout_uninterruptible(1);
    ASSERT_NE(late, 0);
    lister rest = {{list_actor, 0}, &out, 1000};
    // The same file and the same output vector are used again, so the set below catches an entry
    // repeated on either side of the stop.
    ASSERT_EQ(iterate_dir(f, &rest.ctx), 0);
    std::set<std::string> names;
    for (const auto& e : out)
        EXPECT_TRUE(names.insert(e.name).second) << "listed twice: " << e.name;
    EXPECT_EQ(names.count(std::to_string(late)), 1u);
    complete(&go);
    fput(f);
    kern_unmount(m);
    walkfs::settle();
}

// The interrupt start-up step makes /proc/irq, a directory that stays empty:
// no per-interrupt directories are made.
TEST(ProcRoot, TheInterruptDirectoryExistsAndIsEmpty)
{
    static bool made = false;  // the start-up step runs once in a boot
    if (!made) {
        // The flag is static, so running the test again in the same boot does not register the
        // directory a second time.
        init_irq_proc();
        made = true;
    }
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "irq", 0, &p), 0);
    kstat st{};
    EXPECT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
    EXPECT_EQ(st.mode, S_IFDIR | 0555);
    // A directory without subdirectories has two links.
    EXPECT_EQ(st.nlink, 2u);
    path_put(&p);
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, "irq", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(IS_ERR(f));
    std::vector<dirent_seen> seen;
    lister l = {{list_actor, 0}, &seen, 1000};
    // A registered directory reports its end with 1, where the root listing gives 0. list_dir
    // expects 0 on each call, so the listing is done by hand here.
    EXPECT_EQ(iterate_dir(f, &l.ctx), 1) << "the end of the children";
    fput(f);
    EXPECT_EQ(names_of(seen), (std::vector<std::string>{".", ".."}));
    kern_unmount(m);
    walkfs::settle();
}

TEST(ProcRoot, SubsetPidListsOnlyProcessesAndRefusesEntries)
{
    vfsmount* m = procfs_read::mount("subset=pid");
    ASSERT_NE(m, nullptr);
    // With subset=pid the listing begins at the links: the dot entries are left out together with
    // the registered ones.
    std::vector<std::string> want = {"self", "thread-self"};
    for (const auto& t : all_tgids())
        want.push_back(t);
    EXPECT_EQ(names_of(list_dir(m, ".", 1000)), want);
    path p{};
    // A failed lookup takes no reference, so there is no path_put for these.
    EXPECT_EQ(vfs_path_lookup(m->mnt_root, m, "fs", 0, &p), -ENOENT);
    EXPECT_EQ(vfs_path_lookup(m->mnt_root, m, "mounts", 0, &p), -ENOENT);
    kern_unmount(m);
    walkfs::settle();
}

TEST(ProcRoot, NumbersWithLeadingZerosAreNotProcesses)
{
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    // The name looks like a number, but the leading zero keeps it from being read as process 123,
    // so the lookup has to fall through to the registered entries.
    proc_dir_entry* e = proc_mkdir("0123", nullptr);
    ASSERT_NE(e, nullptr);
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "0123", 0, &p), 0) << "found among the registered entries";
    EXPECT_EQ(PDE(d_inode(p.dentry)), e);
    // The path is released before the entry is removed, so the test holds no reference to it at
    // that point.
    path_put(&p);
    // "00" is neither a process number nor a registered name, so both searches fail.
    EXPECT_EQ(vfs_path_lookup(m->mnt_root, m, "00", 0, &p), -ENOENT);
    remove_proc_entry("0123", nullptr);
    kern_unmount(m);
    walkfs::settle();
}

// Runs body with the caller's credentials changed to an unprivileged user
// (uid and gid 1000, no capabilities) in the given file-system group.
template <typename F>
void as_user(kgid_t fsgid, F body)
{
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->uid = c->euid = c->suid = c->fsuid = 1000;
    c->gid = c->egid = c->sgid = 1000;
    // The file-system group is set apart from the other groups because the gid= option is tested
    // through it: the same user is tried inside and outside the group.
    c->fsgid = fsgid;
    c->cap_effective = c->cap_permitted = 0;
    // The old credentials are restored before the new ones are released, so the task never runs on
    // freed ones. An assertion that fails in a lambda passed as body returns only from the lambda,
    // so the restore still happens.
    const cred* old = override_creds(c);
    body();
    revert_creds(old);
    put_cred(c);
}

TEST(ProcRoot, HidepidDecidesWhichProcessesAreListed)
{
    // PID 1 may always see itself; every other task belongs to root.
    const std::vector<std::string> everyone = all_tgids();
    // With a single process, seeing everyone and seeing only oneself would give the same list, and
    // the cases below would prove nothing.
    ASSERT_GE(everyone.size(), 2u);
    // noaccess still lists every process; only invisible and ptraceable shorten the list.
    // Membership in the gid= group brings the full list back for invisible but not for ptraceable.
    struct {
        const char* options;
        kgid_t fsgid;
        bool all;
    } cases[] = {
        {"hidepid=0", 1000, true},
        {"hidepid=noaccess", 1000, true},
        {"hidepid=invisible", 1000, false},
        {"hidepid=invisible,gid=44", 44, true},
        {"hidepid=ptraceable", 1000, false},
        {"hidepid=ptraceable,gid=44", 44, false},
    };
    for (const auto& c : cases) {
        vfsmount* m = procfs_read::mount(c.options);
        ASSERT_NE(m, nullptr);
        std::vector<std::string> listed;
        // Mounting is done with the original credentials, and just the opening and reading of the
        // directory run as the unprivileged user.
        as_user(c.fsgid, [&] {
            for (const auto& e : list_dir(m, ".", 5))
                if (name_to_int(e.name.data(), unsigned(e.name.size())) != ~0u)
                    listed.push_back(e.name);
        });
        if (c.all) {
            EXPECT_EQ(listed, everyone) << c.options;
        } else {
            EXPECT_EQ(listed, std::vector<std::string>{std::to_string(tgid_of(current))}) << c.options;
        }
        kern_unmount(m);
    }
    walkfs::settle();
}

TEST(ProcRoot, TinyListingsWhileProcessesComeAndGo)
{
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    // The spawned task writes tgid and then sleeps on go. released is used by the test alone, to
    // remember which workers were already let go.
    struct worker {
        int tgid = 0;
        completion go;
        bool released = false;
    };
    // The tasks keep plain pointers to their workers, so each worker is allocated on its own: its
    // address stays the same when the vector grows.
    std::vector<std::unique_ptr<worker>> workers;
    auto start = [&workers] {
        auto w = std::make_unique<worker>();
        init_completion(&w->go);
        worker* wp = w.get();
        EXPECT_NE(wq_boot::spawn([wp] {
                      wp->tgid = tgid_of(current);
                      wait_for_completion(&wp->go);
                  }),
                  nullptr);
        workers.push_back(std::move(w));
    };
    for (int i = 0; i < 60; i++)
        start();
    // The pause gives the workers time to store their numbers before the listing starts.
    schedule_timeout_uninterruptible(1);
    const size_t first_generation = workers.size();

    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ".", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(IS_ERR(f));
    std::vector<dirent_seen> out;
    size_t next_to_release = 0;
    for (int call = 0;; call++) {
        // One entry per call makes the listing resume after each name, with processes leaving and
        // arriving between calls.
        lister l = {{list_actor, 0}, &out, 1};
        size_t before = out.size();
        ASSERT_EQ(iterate_dir(f, &l.ctx), 0);
        if (out.size() == before)
            break;
        // Between calls one process of the first generation leaves and a
        // new one comes, every third call.
        if (call % 3 == 0 && next_to_release < first_generation / 2) {
            // At most half of the first 60 workers leave, so 30 stay throughout and have to be
            // listed. The limit also stops new arrivals after 30, so the listing can come to an
            // end.
            worker* w = workers[next_to_release++].get();
            w->released = true;
            complete(&w->go);
            start();
            // The sleep lets the released worker exit and the new one store its number before the
            // next call.
            schedule_timeout_uninterruptible(1);
        }
    }
    fput(f);

    std::set<std::string> names;
    for (const auto& e : out)
        EXPECT_TRUE(names.insert(e.name).second) << "listed twice: " << e.name;
    for (size_t i = 0; i < workers.size(); i++) {
        const worker& w = *workers[i];
        ASSERT_NE(w.tgid, 0);
        // Only workers that were there from the start and never released must appear. One that
        // left or came during the listing may be seen or not, but the set above ensures it is not
        // seen twice.
        if (!w.released && i < first_generation) {
            EXPECT_EQ(names.count(std::to_string(w.tgid)), 1u) << "a process alive all along was missed: " << w.tgid;
        }
    }
    // The workers still waiting are let go here; those released during the listing are skipped, so
    // each completion is signalled once.
    for (const auto& w : workers)
        if (!w->released)
            complete(&w->go);
    walkfs::settle();
    kern_unmount(m);
    walkfs::settle();
}

}  // namespace
