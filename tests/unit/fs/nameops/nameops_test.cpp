// The name-changing system calls on tmpfs, from simulated user memory: a
// random walk of mkdir, mknod, symlink, link, unlink, rmdir, renameat2 and
// creating opens (O_CREAT, O_EXCL, O_TMPFILE then linkat) checked through
// lstat against a model of the tree (errors, types, link counts, shared
// inodes, directory sizes), the sticky-directory and mount-point rules,
// the directory locking of a rename, and symbolic-link bodies kept in a
// page.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/delayed_call.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/kthread.h>
#include <orvek/host/platform.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/namei.h>
#include <orvek/page_layout.h>
#include <orvek/pagemap.h>
#include <orvek/sched/task.h>
#include <orvek/shmem_fs.h>
#include <orvek/timer.h>
#include <orvek/uaccess.h>

#include "fs/attr/caller.h"
#include "fs/tree/tree_support.h"
#include "internal.h"

namespace {

using namespace orvek;
using attrtest::as_caller;

// All user memory in these tests is one mapped page at BASE, cut into fixed slots: the first name
// at offset 0, the second at 2048 and the stat buffer at 3072. A string that outgrows its slot
// runs into the next one, so a first name has room for 2047 characters and a terminator, a second
// for 1023.
constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long NAME0 = BASE;
constexpr unsigned long NAME1 = BASE + 2048;
constexpr unsigned long STATBUF = BASE + 3072;
// AT_FDCWD is negative. Going through long sign-extends it to the full register width, as a
// caller's int would arrive in a system call argument.
constexpr unsigned long fdcwd = static_cast<unsigned long>(long(AT_FDCWD));

// A body that leads nowhere: links in the model never resolve.
const char* const LINK_BODY = "/nowhere";

// Runs from every SetUp but acts once per process. The internal mount is looked for first so that
// tmpfs is not initialised a second time.
void boot_tmpfs()
{
    // The mount start-up has brought tmpfs up when the test booted that far.
    static bool done = false;
    if (!done) {
        if (!shmem_internal_mount())
            shmem_init();
        done = true;
    }
}

// Gives each test a fresh tmpfs on /t and a user page, and wraps the system calls so that a test
// passes C++ strings. The wrappers are static, which lets captureless lambdas call them without
// the fixture object.
class NameCalls : public treetest::Namespace {
protected:
    unsigned long pgdir = 0;

    // The directory the tmpfs is mounted on in SetUp; it has to exist before mount_at runs there.
    void prepare() override { dirs({"t"}); }
    void SetUp() override
    {
        Namespace::SetUp();
        boot_tmpfs();
        pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        // Only this page is mapped, so an address such as 0x20000000 lies outside it and serves as
        // an unreadable pointer in the fault cases.
        ASSERT_EQ(host_user_map(pgdir, BASE, PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0), 0);
    }
    void TearDown() override
    {
        // The page directory goes first and the translations after it. Every test maps the same
        // BASE in a new directory, so an entry left over from this test could otherwise send the
        // next test's copies to the old page.
        current->thread.page_dir = 0;
        local_flush_tlb_all();
        Namespace::TearDown();
    }

    // Copies the string with its terminator and returns the address, so that it can stand directly
    // in an argument list.
    static unsigned long put(unsigned long at, const std::string& s)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), s.c_str(), s.size() + 1), 0u);
        return at;
    }
    static unsigned long n0(const std::string& s) { return put(NAME0, s); }
    static unsigned long n1(const std::string& s) { return put(NAME1, s); }
    // Calls an entry point through a register frame: the arguments go into gpr 3 to 7 in order,
    // and the handler unpacks and narrows them itself. Unused arguments are zero.
    static long call(long (*fn)(pt_regs*), unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0,
                     unsigned long a3 = 0, unsigned long a4 = 0)
    {
        pt_regs regs = {};
        regs.gpr[3] = a0;
        regs.gpr[4] = a1;
        regs.gpr[5] = a2;
        regs.gpr[6] = a3;
        regs.gpr[7] = a4;
        return fn(&regs);
    }
    static long mkdir(const std::string& p, umode_t mode = 0755) { return call(sys_mkdir, n0(p), mode); }
    static long mknod(const std::string& p, umode_t mode, unsigned dev = 0)
    {
        return call(sys_mknod, n0(p), mode, dev);
    }
    static long unlink(const std::string& p) { return call(sys_unlink, n0(p)); }
    static long rmdir(const std::string& p) { return call(sys_rmdir, n0(p)); }
    // The two strings need different slots: C++ leaves the order in which arguments are evaluated
    // open, and both must still be in memory when the call reads them.
    static long symlink(const std::string& body, const std::string& p) { return call(sys_symlink, n0(body), n1(p)); }
    static long link(const std::string& a, const std::string& b, int flags = 0)
    {
        return call(sys_linkat, fdcwd, n0(a), fdcwd, n1(b), unsigned(flags));
    }
    static long rename(const std::string& a, const std::string& b, unsigned flags = 0)
    {
        return call(sys_renameat2, fdcwd, n0(a), fdcwd, n1(b), flags);
    }
    // An open by name as the open calls make it: the file, or an error
    // pointer.
    static file* open_file(const std::string& p, unsigned flags, umode_t mode)
    {
        // Goes through build_open_how and build_open_flags, so flag checks that fail come back as
        // an error pointer before any path walk. The name is a kernel copy here and needs no user
        // page.
        open_how how = build_open_how(int(flags), mode);
        open_flags op;
        int err = build_open_flags(&how, &op);
        if (err)
            return ERR_PTR<file>(err);
        filename* name = getname_kernel(p.c_str());
        if (IS_ERR(name))
            return ERR_CAST<file>(name);
        // The name is released on success and failure alike; from here on only the returned file,
        // or its error pointer, is left to the caller.
        file* f = do_filp_open(int(AT_FDCWD), name, &op);
        putname(name);
        return f;
    }
    static long open_close(const std::string& p, unsigned flags, umode_t mode = 0644)
    {
        file* f = open_file(p, flags, mode);
        if (IS_ERR(f))
            return PTR_ERR(f);
        fput(f);
        return 0;
    }
    // Names an open file through its descriptor, as linkat with an empty
    // path does.
    static long link_open_file(file* f, const std::string& b)
    {
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return fd;
        // The descriptor table takes over the caller's reference and close_fd drops it. After this
        // call the caller must neither use the file nor fput it; if the link failed, an unnamed
        // file goes away with that close.
        fd_install(unsigned(fd), f);
        long err = call(sys_linkat, unsigned(fd), n0(""), fdcwd, n1(b), unsigned(AT_EMPTY_PATH));
        EXPECT_EQ(close_fd(unsigned(fd)), 0);
        return err;
    }
    // The inode at the path (no trailing link followed), or null.
    static inode* ino(const std::string& p)
    {
        path r;
        if (kern_path(p.c_str(), 0, &r))
            return nullptr;
        // The path reference is dropped before the pointer is returned, so the inode stays valid
        // only as long as a name, an open file or another path holds it. Mounts are crossed: for a
        // covered name this is the inode mounted on top.
        inode* i = d_inode(r.dentry);
        path_put(&r);
        return i;
    }
    static int lookup_error(const std::string& p)
    {
        path r;
        int err = kern_path(p.c_str(), 0, &r);
        if (!err)
            path_put(&r);
        return err;
    }
};

// ---- The model ---------------------------------------------------------------------

struct mnode {
    // Given out in creation order and not reused, so it identifies the inode for the whole run,
    // even after its last name is gone.
    int id;
    umode_t type;
    orvek::dev_t rdev = 0;
    int fs;                 // 0: the tmpfs on /t, 1: the one on /t/m
    int names = 0;          // non-directories: link count
    mnode* parent = nullptr;  // directories
    std::map<std::string, mnode*> children;
};

enum { LAST_IS_NORM, LAST_IS_DOT, LAST_IS_DOTDOT };

// The expected tree, as two roots joined at mpoint. Each operation returns 0 or the negative error
// the kernel should give and changes the tree only on success. Where several errors apply, the
// order of the checks decides which one is expected, so that order is part of the model.
struct model {
    // Owns every node until the model is destroyed. Removing a name frees nothing, which keeps raw
    // pointers valid in the child maps and for unnamed files.
    std::vector<std::unique_ptr<mnode>> all;
    mnode* troot;
    mnode* mroot;
    mnode* mpoint;  // the directory of troot covered by mroot
    int next_id = 0;

    mnode* make(umode_t type, int fs)
    {
        all.push_back(std::make_unique<mnode>());
        mnode* n = all.back().get();
        n->id = next_id++;
        n->type = type;
        n->fs = fs;
        return n;
    }
    // Mirrors the fixture's set-up: an "m" in /t with a second file system over it. mpoint is the
    // hidden directory below the mount and still counts as a child of troot; mroot has no parent,
    // so walks upwards stop there.
    model()
    {
        troot = make(S_IFDIR, 0);
        mroot = make(S_IFDIR, 1);
        mpoint = make(S_IFDIR, 0);
        add(troot, "m", mpoint);
    }
    static bool is_dir(const mnode* n) { return n->type == S_IFDIR; }
    // Binds the name and keeps the books: a directory gets its new parent, anything else one more
    // link. It overwrites an existing entry without lowering that node's count, so the name must
    // be free or taken out first.
    static void add(mnode* dir, const std::string& name, mnode* n)
    {
        dir->children[name] = n;
        if (is_dir(n))
            n->parent = dir;
        else
            n->names++;
    }
    // Undoes add for a name that must exist; at() throws otherwise. A directory keeps its old
    // parent pointer until it is added again.
    static mnode* take(mnode* dir, const std::string& name)
    {
        mnode* n = dir->children.at(name);
        dir->children.erase(name);
        if (!is_dir(n))
            n->names--;
        return n;
    }

    struct walk {
        int err = 0;
        mnode* parent = nullptr;
        std::string last;
        int type = LAST_IS_NORM;
        bool slash = false;
    };
    // The walk to the parent of the last component.
    walk parent_of(const std::vector<std::string>& comps, bool slash) const
    {
        // The components must not be empty. All but the last are resolved here: a link on the way
        // gives -ENOENT because its body leads nowhere, and mpoint is replaced by mroot. The last
        // one stays a bare name, so each operation decides itself about dots, links and mounts.
        walk w;
        mnode* cur = troot;
        for (size_t i = 0; i + 1 < comps.size(); i++) {
            auto it = cur->children.find(comps[i]);
            if (it == cur->children.end() || it->second->type == S_IFLNK) {
                w.err = -ENOENT;
                return w;
            }
            if (!is_dir(it->second)) {
                w.err = -ENOTDIR;
                return w;
            }
            cur = it->second == mpoint ? mroot : it->second;
        }
        w.parent = cur;
        w.last = comps.back();
        w.type = w.last == "." ? LAST_IS_DOT : w.last == ".." ? LAST_IS_DOTDOT : LAST_IS_NORM;
        w.slash = slash;
        return w;
    }
    // Does not cross into the mount: for /t/m it returns mpoint, which is what rmdir and rename
    // compare with to answer -EBUSY. Null means the name is free.
    mnode* child(const walk& w) const
    {
        auto it = w.parent->children.find(w.last);
        return it == w.parent->children.end() ? nullptr : it->second;
    }
    // A whole-name walk without following a last link (links never resolve).
    int lookup(const std::vector<std::string>& comps, bool slash, bool follow, mnode** out) const
    {
        walk w = parent_of(comps, slash);
        if (w.err)
            return w.err;
        mnode* c = child(w);
        if (!c)
            return -ENOENT;
        // A trailing slash forces the link to be followed even without the follow flag, and
        // following it ends at a name that does not exist.
        if (c->type == S_IFLNK && (follow || slash))
            return -ENOENT;
        if (slash && !is_dir(c))
            return -ENOTDIR;
        *out = c == mpoint ? mroot : c;
        return 0;
    }

    // The creation lookup: the parent and a free name, or the error.
    int create_at(const std::vector<std::string>& comps, bool slash, bool want_dir, walk* w) const
    {
        *w = parent_of(comps, slash);
        if (w->err)
            return w->err;
        // Dots are existing directories, hence -EEXIST. The taken name is tested before the slash:
        // creating a file as f/ gives -EEXIST when f exists and -ENOENT when it does not.
        if (w->type != LAST_IS_NORM)
            return -EEXIST;
        if (child(*w))
            return -EEXIST;
        if (slash && !want_dir)
            return -ENOENT;
        return 0;
    }

    int mkdir(const std::vector<std::string>& c, bool slash)
    {
        walk w;
        if (int err = create_at(c, slash, true, &w))
            return err;
        add(w.parent, w.last, make(S_IFDIR, w.parent->fs));
        return 0;
    }
    int mknod(const std::vector<std::string>& c, bool slash, umode_t type, orvek::dev_t rdev)
    {
        // The type is judged before the path, so these two errors come back even when the parent
        // is missing.
        if (type == S_IFDIR)
            return -EPERM;
        if (type == S_IFLNK)
            return -EINVAL;
        walk w;
        if (int err = create_at(c, slash, false, &w))
            return err;
        mnode* n = make(type ? type : S_IFREG, w.parent->fs);
        n->rdev = rdev;
        add(w.parent, w.last, n);
        return 0;
    }
    int symlink(const std::vector<std::string>& c, bool slash)
    {
        walk w;
        if (int err = create_at(c, slash, false, &w))
            return err;
        add(w.parent, w.last, make(S_IFLNK, w.parent->fs));
        return 0;
    }
    int link(const std::vector<std::string>& a, bool aslash, const std::vector<std::string>& b, bool bslash,
             bool follow)
    {
        // The old name is resolved first, so its error wins over one from the new name. The file
        // systems are compared before the type: linking a directory across the mount gives -EXDEV,
        // within one file system -EPERM.
        mnode* old = nullptr;
        if (int err = lookup(a, aslash, follow, &old))
            return err;
        walk w;
        if (int err = create_at(b, bslash, false, &w))
            return err;
        if (old->fs != w.parent->fs)
            return -EXDEV;
        if (is_dir(old))
            return -EPERM;
        add(w.parent, w.last, old);
        return 0;
    }
    int unlink(const std::vector<std::string>& c, bool slash)
    {
        walk w = parent_of(c, slash);
        if (w.err)
            return w.err;
        if (w.type != LAST_IS_NORM)
            return -EISDIR;
        mnode* n = child(w);
        if (!n)
            return -ENOENT;
        // A directory answers -EISDIR with or without a slash; only for other nodes does the slash
        // turn into -ENOTDIR. The mount point is a directory, so it needs no busy case here.
        if (is_dir(n))
            return -EISDIR;
        if (slash)
            return -ENOTDIR;
        take(w.parent, w.last);
        return 0;
    }
    int rmdir(const std::vector<std::string>& c, bool slash)
    {
        walk w = parent_of(c, slash);
        if (w.err)
            return w.err;
        if (w.type == LAST_IS_DOTDOT)
            return -ENOTEMPTY;
        if (w.type == LAST_IS_DOT)
            return -EINVAL;
        mnode* n = child(w);
        if (!n)
            return -ENOENT;
        if (!is_dir(n))
            return -ENOTDIR;
        // The covered directory is refused as busy before its contents are looked at. The trailing
        // slash plays no part in this call.
        if (n == mpoint)
            return -EBUSY;
        if (!n->children.empty())
            return -ENOTEMPTY;
        take(w.parent, w.last);
        return 0;
    }
    // A creating open of a regular file with O_NOFOLLOW, exclusive or not:
    // trailing slashes and dots name directories; an existing name opens
    // (exclusive: -EEXIST), a directory cannot be opened for writing and a
    // last link is not followed.
    int open_create(const std::vector<std::string>& c, bool slash, bool excl)
    {
        walk w = parent_of(c, slash);
        if (w.err)
            return w.err;
        // For an exclusive open a dot counts as an existing name, otherwise as a directory that
        // cannot be opened this way. A trailing slash is refused next, whether or not the name
        // exists.
        if (w.type != LAST_IS_NORM)
            return excl ? -EEXIST : -EISDIR;
        if (slash)
            return -EISDIR;
        mnode* n = child(w);
        if (!n) {
            add(w.parent, w.last, make(S_IFREG, w.parent->fs));
            return 0;
        }
        if (excl)
            return -EEXIST;
        if (is_dir(n))
            return -EISDIR;
        if (n->type == S_IFLNK)
            return -ELOOP;
        return 0;
    }
    // An unnamed file in a directory: the new inode, with no name yet.
    int tmpfile(const std::vector<std::string>& c, bool slash, mnode** out)
    {
        // The node comes with a names count of zero, matching an inode that has no link yet. The
        // directory is looked up with links followed, so a link as the directory gives -ENOENT.
        mnode* dir = nullptr;
        if (int err = lookup(c, slash, true, &dir))
            return err;
        if (!is_dir(dir))
            return -ENOTDIR;
        *out = make(S_IFREG, dir->fs);
        return 0;
    }
    // Linking an open file in: like link, from an inode.
    int link_inode(mnode* old, const std::vector<std::string>& b, bool bslash)
    {
        walk w;
        if (int err = create_at(b, bslash, false, &w))
            return err;
        if (old->fs != w.parent->fs)
            return -EXDEV;
        add(w.parent, w.last, old);
        return 0;
    }
    // Strict: a directory is not its own ancestor. The walk uses parent pointers, so it stays
    // within one file system.
    static bool ancestor(const mnode* a, const mnode* d)
    {
        for (const mnode* p = d->parent; p; p = p->parent)
            if (p == a)
                return true;
        return false;
    }
    // The child of a on the way down to d.
    static mnode* child_towards(const mnode* a, mnode* d)
    {
        // The caller must know that a is an ancestor of d. Otherwise the loop would run past the
        // root into a null parent.
        while (d->parent != a)
            d = d->parent;
        return d;
    }
    // Expects the errors in this order: flags, both parent walks, file system, dots, the source,
    // the target, slashes, the trap, types, mount points and last a non-empty target. Nothing
    // changes before all of them have passed.
    int rename(const std::vector<std::string>& a, bool aslash, const std::vector<std::string>& b, bool bslash,
               unsigned flags)
    {
        if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
            return -EINVAL;
        bool exchange = flags & RENAME_EXCHANGE;
        if (exchange && (flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)))
            return -EINVAL;
        walk o = parent_of(a, aslash);
        if (o.err)
            return o.err;
        walk n = parent_of(b, bslash);
        if (n.err)
            return n.err;
        if (o.parent->fs != n.parent->fs)
            return -EXDEV;
        if (o.type != LAST_IS_NORM)
            return -EBUSY;
        if (n.type != LAST_IS_NORM)
            return (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
        mnode* src = child(o);
        if (!src)
            return -ENOENT;
        mnode* dst = child(n);
        if ((flags & RENAME_NOREPLACE) && dst)
            return -EEXIST;
        if (exchange) {
            if (!dst)
                return -ENOENT;
            if (!is_dir(dst) && bslash)
                return -ENOTDIR;
        }
        if (!is_dir(src)) {
            if (aslash)
                return -ENOTDIR;
            if (!exchange && bslash)
                return -ENOTDIR;
        }
        // The trap is the child of the upper parent on the way to the lower one. Renaming /t/a to
        // /t/a/b/c/x has the parents /t and c, so the trap is a; the source is the trap and the
        // move would put a below itself: -EINVAL. Renaming /t/a/b/c to /t/a finds the trap as its
        // target, which holds the source and so cannot be empty.
        mnode* trap = nullptr;
        if (o.parent != n.parent) {
            if (ancestor(o.parent, n.parent))
                trap = child_towards(o.parent, n.parent);
            else if (ancestor(n.parent, o.parent))
                trap = child_towards(n.parent, o.parent);
        }
        if (src == trap)
            return -EINVAL;
        if (dst && dst == trap)
            return exchange ? -EINVAL : -ENOTEMPTY;
        // Two names of one inode, or the same name twice, count as done. This comes before the
        // type and mount checks and before the whiteout, so renaming the mount point to itself
        // succeeds and no whiteout is left.
        if (src == dst)
            return 0;
        if (dst) {
            // With an exchange the wanted type is the target's own, so neither test below fires
            // and a file can change places with a directory.
            bool want_dir = exchange ? is_dir(dst) : is_dir(src);
            if (want_dir && !is_dir(dst))
                return -ENOTDIR;
            if (!want_dir && is_dir(dst))
                return -EISDIR;
        }
        if (src == mpoint || dst == mpoint)
            return -EBUSY;
        if (exchange) {
            // Both names are taken out before either goes back in, since add would overwrite an
            // entry that is still there without lowering its link count.
            take(o.parent, o.last);
            take(n.parent, n.last);
            add(o.parent, o.last, dst);
            add(n.parent, n.last, src);
            return 0;
        }
        if (dst && is_dir(dst) && !dst->children.empty())
            return -ENOTEMPTY;
        take(o.parent, o.last);
        if (dst)
            take(n.parent, n.last);
        add(n.parent, n.last, src);
        // A whiteout is a character device with device number 0, the default of a new node, and it
        // takes the name the source just left.
        if (flags & RENAME_WHITEOUT)
            add(o.parent, o.last, make(S_IFCHR, o.parent->fs));
        return 0;
    }
};

// ---- Checking the kernel's tree against the model -----------------------------------

class NameModel : public NameCalls {
protected:
    model mdl;
    // Model inode -> (device, inode number) as lstat gives them, and back.
    using ino_key = std::pair<unsigned long long, unsigned long long>;
    // Entries are added at first sight and never erased. Both directions are needed: one finds two
    // names of a model inode that show different inodes, the other finds two model inodes that
    // share one. An inode number used again for a later file would fail the second check.
    std::map<int, ino_key> ino_of;
    std::map<ino_key, int> id_of;
    // Few names on purpose: with four of them, random paths often meet existing entries, so
    // collisions, links and deep moves come up often enough.
    const std::vector<std::string> pool = {"a", "b", "c", "d"};

    // Builds the state the model's constructor describes. Both must change together, or the first
    // comparison fails.
    void SetUp() override
    {
        NameCalls::SetUp();
        ASSERT_EQ(mkdir("/t/m"), 0);
        ASSERT_EQ(mount_at("tmpfs", "/t/m", "tmpfs", 0), 0);
    }

    // What lstat64 copies out: the fields the model checks.
    struct lstat_result {
        // These are picked from the copied stat record by byte offset: device at 0, inode at 8,
        // mode at 16, link count at 20, size at 48. The result is left unset when lstat fails.
        u64 dev, ino;
        u32 mode, nlink;
        s64 size;
    };
    static long lstat(const std::string& p, lstat_result* r)
    {
        unsigned char buf[104];
        // The buffer is filled with a pattern first, so a field the call does not write shows up
        // as a wrong value and not as a plausible zero.
        std::memset(buf, 0xa5, sizeof buf);
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(STATBUF), buf, sizeof buf), 0u);
        long err = call(sys_lstat64, n0(p), STATBUF);
        if (err)
            return err;
        EXPECT_EQ(copy_from_user(buf, reinterpret_cast<const void __user*>(STATBUF), sizeof buf), 0u);
        std::memcpy(&r->dev, buf + 0, 8);
        std::memcpy(&r->ino, buf + 8, 8);
        std::memcpy(&r->mode, buf + 16, 4);
        std::memcpy(&r->nlink, buf + 20, 4);
        std::memcpy(&r->size, buf + 48, 8);
        return 0;
    }
    // Compares one path with its node through lstat and, for the inode number and device, through
    // the inode itself. The fatal assertions leave only this function, so the caller goes on with
    // the rest of the tree.
    void check_node(const std::string& p, const mnode* n)
    {
        lstat_result st;
        ASSERT_EQ(lstat(p, &st), 0) << p;
        inode* i = ino(p);
        ASSERT_NE(i, nullptr) << p;
        ASSERT_EQ(st.mode & S_IFMT, n->type) << p;
        EXPECT_EQ(st.ino, u64(i->i_ino)) << p;
        ino_key key{st.dev, st.ino};
        // emplace inserts only when the id is new and otherwise returns the earlier entry, so one
        // call both records the first sighting and fetches the value to compare with.
        auto [it, fresh] = ino_of.emplace(n->id, key);
        EXPECT_TRUE(it->second == key) << p << ": a name of the same inode shows another";
        auto [back, fresh2] = id_of.emplace(key, n->id);
        EXPECT_EQ(back->second, n->id) << p << ": shares an inode the model does not";
        if (model::is_dir(n)) {
            unsigned subdirs = 0;
            for (auto& [name, c] : n->children)
                subdirs += model::is_dir(c);
            // A directory has two links plus one for each subdirectory, and a size of 40 plus 20
            // for each entry. With one file and one subdirectory that is 3 links and 80 bytes; /t
            // starts at 3 and 60 because of m, which counts although it is covered.
            EXPECT_EQ(st.nlink, 2 + subdirs) << p;
            EXPECT_EQ(st.size, s64(40 + 20 * n->children.size())) << p;
        } else {
            EXPECT_EQ(st.nlink, unsigned(n->names)) << p;
        }
        if (n->type == S_IFCHR || n->type == S_IFBLK) {
            EXPECT_EQ(i->i_rdev, n->rdev) << p;
        }
        if (n->type == S_IFLNK) {
            EXPECT_EQ(st.size, s64(std::strlen(LINK_BODY))) << p;
        }
    }
    // Goes through the pool and not through the children, so that a name the kernel has and the
    // model lacks is found too. The entry m is not in the pool; it can only appear in /t.
    void check_tree(const std::string& p, const mnode* dir, int depth)
    {
        check_node(p, dir);
        for (const std::string& name : pool) {
            std::string q = p + "/" + name;
            auto it = dir->children.find(name);
            if (it == dir->children.end()) {
                lstat_result st;
                EXPECT_EQ(lstat(q, &st), -ENOENT) << q << " exists, the model has no such name";
                continue;
            }
            if (model::is_dir(it->second))
                check_tree(q, it->second, depth + 1);
            else
                check_node(q, it->second);
        }
    }
    void check_all()
    {
        check_tree("/t", mdl.troot, 0);
        // The recursion from /t never enters m, so the mounted tree needs a walk of its own.
        check_tree("/t/m", mdl.mroot, 0);
    }

    struct rpath {
        std::vector<std::string> comps;
        bool slash = false;
        std::string text() const
        {
            std::string s = "/t";
            for (const std::string& c : comps)
                s += "/" + c;
            return slash ? s + "/" : s;
        }
    };
    // Draws one to three components. The first is m in about a fifth of the cases, which leads
    // into the second file system or, as the only component, names the mount point. Dots replace
    // only the last component, because the model understands them nowhere else.
    rpath random_path(std::mt19937& rng, bool dots)
    {
        rpath r;
        std::uniform_int_distribution<int> pct(0, 99);
        int depth = 1 + int(rng() % 3);
        for (int i = 0; i < depth; i++) {
            if (i == 0 && pct(rng) < 20)
                r.comps.push_back("m");
            else
                r.comps.push_back(pool[rng() % pool.size()]);
        }
        // One draw is split into bands. With dots allowed, 0 to 3 gives a dot, 4 to 7 two dots and
        // 8 to 19 a trailing slash; without dots, all of 0 to 19 gives the slash.
        int x = pct(rng);
        if (dots && x < 4)
            r.comps.back() = ".";
        else if (dots && x < 8)
            r.comps.back() = "..";
        else if (x < 20)
            r.slash = true;
        return r;
    }
};

// Runs each random operation on the kernel and on the model, compares the results, and then
// compares the whole tree, so a wrong side effect is caught at the step that made it. The seed is
// fixed; one draw more or less anywhere changes all later steps.
TEST_F(NameModel, RandomOperationsMatchTheModel)
{
    std::mt19937 rng(20261227);
    // Zero is listed twice so that plain renames come up more often. The last three are refused
    // for their flags alone: two mix the exchange with a flag it excludes, and 8 is none of the
    // known flags.
    const unsigned rename_flags[] = {0,
                                     0,
                                     RENAME_NOREPLACE,
                                     RENAME_EXCHANGE,
                                     RENAME_WHITEOUT,
                                     RENAME_EXCHANGE | RENAME_NOREPLACE,
                                     RENAME_EXCHANGE | RENAME_WHITEOUT,
                                     8};
    struct node_kind {
        umode_t mode;
        unsigned user_dev;  // the device number in its user form
        orvek::dev_t dev;   // and decoded
    };
    // The user form keeps the low 8 bits of the minor number at the bottom, the major number from
    // bit 8 and the rest of the minor from bit 20. So 0x123, 8 and 0x45 decode to major 8 and
    // minor 0x12345. The last two kinds are there to be refused.
    const node_kind kinds[] = {
        {S_IFREG | 0644, 0, 0},
        {0644, 0, 0},  // no type: a regular file
        {S_IFIFO | 0600, 0, 0},
        {S_IFSOCK | 0600, 0, 0},
        {S_IFCHR | 0600, 0, 0},  // a whiteout
        {S_IFCHR | 0600, (1u << 8) | 3, MKDEV(1, 3)},
        {S_IFBLK | 0600, (0x123u << 20) | (8u << 8) | 0x45, MKDEV(8, 0x12345)},
        {S_IFDIR | 0755, 0, 0},
        {S_IFLNK | 0777, 0, 0},
    };
    // Counts outcomes by the first word of the description and the error, so exclusive opens are
    // counted under "open" as well.
    std::map<std::string, int> seen_errors;
    for (int step = 0; step < 3000; step++) {
        rpath a = random_path(rng, true);
        rpath b = random_path(rng, true);
        std::string what;
        long got = 0, want = 0;
        switch (rng() % 10) {
        case 8: {
            bool excl = rng() % 2;
            unsigned flags = O_RDWR | O_CREAT | O_NOFOLLOW | (excl ? O_EXCL : 0u);
            // Opening an existing device, pipe or socket is not what this
            // walk checks.
            mnode* there = nullptr;
            // lookup returns 0 only when it has set the node, so the pointer is valid in the tests
            // after it. A step skipped here has touched neither tree and needs no comparison.
            if (!excl && !mdl.lookup(a.comps, a.slash, false, &there) && !model::is_dir(there) &&
                there->type != S_IFREG && there->type != S_IFLNK)
                continue;
            what = std::string("open ") + (excl ? "excl " : "") + a.text();
            got = open_close(a.text(), flags);
            want = mdl.open_create(a.comps, a.slash, excl);
            break;
        }
        case 9: {
            // Drawn again without dots: the model's lookup treats a dot as an ordinary child name
            // and would expect -ENOENT. The link case does the same for its old name.
            a = random_path(rng, false);
            what = "tmpfile " + a.text() + " " + b.text();
            file* f = open_file(a.text(), O_RDWR | O_TMPFILE, 0600);
            mnode* n = nullptr;
            want = mdl.tmpfile(a.comps, a.slash, &n);
            got = IS_ERR(f) ? PTR_ERR(f) : 0;
            // Either side failing ends the step, and the common check below compares the two.
            // Otherwise both values are replaced by the result of the link, so an -EXDEV or
            // -EEXIST counted for tmpfile comes from linking the file in.
            if (got || want) {
                if (!IS_ERR(f))
                    fput(f);
                break;
            }
            ASSERT_EQ(file_inode(f)->i_nlink, 0u) << what;
            got = link_open_file(f, b.text());
            want = mdl.link_inode(n, b.comps, b.slash);
            break;
        }
        case 0:
        case 1:
            what = "mkdir " + a.text();
            got = mkdir(a.text());
            want = mdl.mkdir(a.comps, a.slash);
            break;
        case 2: {
            const node_kind& k = kinds[rng() % std::size(kinds)];
            what = "mknod " + a.text() + " " + std::to_string(k.mode);
            got = mknod(a.text(), k.mode, k.user_dev);
            want = mdl.mknod(a.comps, a.slash, umode_t(k.mode & S_IFMT), k.dev);
            break;
        }
        case 3:
            what = "symlink " + a.text();
            got = symlink(LINK_BODY, a.text());
            want = mdl.symlink(a.comps, a.slash);
            break;
        case 4: {
            bool follow = rng() % 4 == 0;
            a = random_path(rng, false);
            what = "link " + a.text() + " " + b.text() + (follow ? " follow" : "");
            got = link(a.text(), b.text(), follow ? int(AT_SYMLINK_FOLLOW) : 0);
            want = mdl.link(a.comps, a.slash, b.comps, b.slash, follow);
            break;
        }
        case 5:
            what = "unlink " + a.text();
            got = unlink(a.text());
            want = mdl.unlink(a.comps, a.slash);
            break;
        case 6:
            what = "rmdir " + a.text();
            got = rmdir(a.text());
            want = mdl.rmdir(a.comps, a.slash);
            break;
        default: {
            unsigned flags = rename_flags[rng() % std::size(rename_flags)];
            what = "rename " + a.text() + " " + b.text() + " flags " + std::to_string(flags);
            got = rename(a.text(), b.text(), flags);
            want = mdl.rename(a.comps, a.slash, b.comps, b.slash, flags);
            break;
        }
        }
        // The result is compared before the tree, because once the two sides disagree about
        // success their trees differ as well.
        ASSERT_EQ(got, want) << "step " << step << ": " << what;
        seen_errors[what.substr(0, what.find(' ')) + " " + std::to_string(want)]++;
        check_all();
        // An assertion that fails inside check_all leaves only its own function. Without this test
        // the walk would go on from a tree that no longer matches and bury the first failure.
        if (HasFailure())
            FAIL() << "after step " << step << ": " << what;
    }
    // The walk reached the cases it is meant to cover.
    for (const char* c : {"rename -18", "rename -22", "rename -39", "rename -16", "rename -17", "rename -20",
                          "rename -21", "rename 0", "rmdir -39", "rmdir -22", "rmdir -16", "unlink -21",
                          "unlink -20", "mkdir -17", "mknod -2", "mknod -1", "link -1", "link -18", "link 0",
                          "open 0", "open -21", "open -40", "open -17", "tmpfile 0", "tmpfile -18", "tmpfile -20",
                          "tmpfile -17"}) {
        EXPECT_GT(seen_errors[c], 0) << c;
    }
}

// ---- Directed cases ----------------------------------------------------------------

TEST_F(NameCalls, NamesEndingInSlashAndDots)
{
    ASSERT_EQ(mkdir("/t/a/"), 0);
    EXPECT_TRUE(S_ISDIR(ino("/t/a")->i_mode));
    EXPECT_EQ(mknod("/t/f/", S_IFREG | 0644), -ENOENT);
    EXPECT_EQ(symlink(LINK_BODY, "/t/l/"), -ENOENT);
    ASSERT_EQ(mknod("/t/f", S_IFREG | 0644), 0);
    EXPECT_EQ(rename("/t/f", "/t/g/"), -ENOTDIR);
    EXPECT_EQ(rename("/t/f/", "/t/g"), -ENOTDIR);
    EXPECT_EQ(unlink("/t/f/"), -ENOTDIR);
    EXPECT_EQ(rmdir("/t/a/."), -EINVAL);
    EXPECT_EQ(rmdir("/t/a/.."), -ENOTEMPTY);
    EXPECT_EQ(rmdir("/"), -EBUSY);
    EXPECT_EQ(unlink("/t/a/."), -EISDIR);
    EXPECT_EQ(mkdir("/t/a/.."), -EEXIST);
    EXPECT_EQ(rename("/t/f", "/t/a/.", RENAME_NOREPLACE), -EEXIST);
    EXPECT_EQ(rename("/t/f", "/t/a/."), -EBUSY);
    EXPECT_EQ(mknod("/t/d", S_IFDIR | 0755), -EPERM);
    EXPECT_EQ(mknod("/t/l", S_IFLNK | 0777), -EINVAL);
    // The refused calls must leave no entry behind either.
    EXPECT_EQ(ino("/t/d"), nullptr);
    EXPECT_EQ(rmdir("/t/a/"), 0);
}

// Covers both sides of the trap with the chain a, b, c: a directory moved below itself gives
// -EINVAL, and a target that lies above the source gives -ENOTEMPTY, or -EINVAL when the two are
// to be exchanged.
TEST_F(NameCalls, RenameIntoOwnSubtreeOrOntoAncestor)
{
    ASSERT_EQ(mkdir("/t/a"), 0);
    ASSERT_EQ(mkdir("/t/a/b"), 0);
    ASSERT_EQ(mkdir("/t/a/b/c"), 0);
    EXPECT_EQ(rename("/t/a", "/t/a/b/c/x"), -EINVAL);
    EXPECT_EQ(rename("/t/a/b/c", "/t/a"), -ENOTEMPTY);
    EXPECT_EQ(rename("/t/a/b/c", "/t/a", RENAME_EXCHANGE), -EINVAL);
    EXPECT_EQ(rename("/t/a/b", "/t/a/b/c/x"), -EINVAL);
    // Moving up and out is fine.
    EXPECT_EQ(rename("/t/a/b/c", "/t/c"), 0);
    // With c moved out, a holds only b, so it has 2 + 1 links; /t now holds a and c and has 2 + 2.
    EXPECT_EQ(ino("/t/a")->i_nlink, 3u);
    EXPECT_EQ(ino("/t")->i_nlink, 4u);
}

TEST_F(NameCalls, LinkErrorsAndEmptyPath)
{
    ASSERT_EQ(mknod("/t/f", S_IFREG | 0644), 0);
    ASSERT_EQ(mkdir("/t/d"), 0);
    EXPECT_EQ(link("/t/d", "/t/e"), -EPERM);
    EXPECT_EQ(link("/t/f", "/t/f"), -EEXIST);
    EXPECT_EQ(link("/t/f", "/t/g", 0x8), -EINVAL);
    EXPECT_EQ(link("/t/f", "/nowhere/g"), -ENOENT);
    {
        // This caller has no capabilities, so an empty old name is refused even with the flag. The
        // same flag works in link_open_file, which the random walk calls without such a
        // restriction.
        as_caller user(kuid_t{20}, kgid_t{20}, 0);
        EXPECT_EQ(link("", "/t/g", int(AT_EMPTY_PATH)), -ENOENT);
    }
    EXPECT_EQ(ino("/t/g"), nullptr);
    ASSERT_EQ(link("/t/f", "/t/d/g"), 0);
    // The same inode pointer under both names shows a second link and not a copy.
    EXPECT_EQ(ino("/t/f"), ino("/t/d/g"));
    EXPECT_EQ(ino("/t/f")->i_nlink, 2u);
    // Renaming one name onto another of the same inode changes nothing.
    EXPECT_EQ(rename("/t/f", "/t/d/g"), 0);
    EXPECT_NE(ino("/t/f"), nullptr);
    EXPECT_EQ(ino("/t/f")->i_nlink, 2u);
}

// Reaches the same operations through the remaining entry points. The removal flag decides which
// kind of node unlinkat accepts: without it a directory gives -EISDIR, with it a pipe gives
// -ENOTDIR.
TEST_F(NameCalls, UnlinkatFlagsAndCallForms)
{
    ASSERT_EQ(call(sys_mkdirat, fdcwd, n0("/t/d"), 0700), 0);
    ASSERT_EQ(call(sys_mknodat, fdcwd, n0("/t/p"), S_IFIFO | 0600, 0), 0);
    EXPECT_EQ(call(sys_unlinkat, fdcwd, n0("/t/d"), 0x100), -EINVAL);
    EXPECT_EQ(call(sys_unlinkat, fdcwd, n0("/t/d"), 0), -EISDIR);
    EXPECT_EQ(call(sys_unlinkat, fdcwd, n0("/t/p"), AT_REMOVEDIR), -ENOTDIR);
    EXPECT_EQ(call(sys_unlinkat, fdcwd, n0("/t/d"), AT_REMOVEDIR), 0);
    ASSERT_EQ(call(sys_symlinkat, n0(LINK_BODY), fdcwd, n1("/t/l")), 0);
    EXPECT_EQ(call(sys_link, n0("/t/p"), n1("/t/q")), 0);
    EXPECT_EQ(call(sys_rename, n0("/t/q"), n1("/t/r")), 0);
    EXPECT_EQ(call(sys_renameat, fdcwd, n0("/t/r"), fdcwd, n1("/t/s")), 0);
    // The pipe was linked as q and renamed to r and then to s, so s must still be the inode of p.
    EXPECT_EQ(ino("/t/s"), ino("/t/p"));
    EXPECT_EQ(call(sys_unlinkat, fdcwd, n0("/t/l"), 0), 0);
    // A name the caller cannot read faults.
    EXPECT_EQ(call(sys_mkdir, 0x20000000, 0755), -EFAULT);
    // The mode is taken as 16 bits.
    EXPECT_EQ(call(sys_mkdir, n0("/t/w"), 0x10000 | 0750), 0);
    EXPECT_EQ(ino("/t/w")->i_mode, S_IFDIR | 0750);
}

TEST_F(NameCalls, UmaskAndModes)
{
    // The mask clears 022 from each mode: 07777 becomes 07755 and, for a directory, loses the
    // set-id bits to leave 01755; 06777 on a file becomes 06755 and keeps them; 0666 on a pipe
    // becomes 0644.
    fs.umask = 022;
    ASSERT_EQ(mkdir("/t/d", 07777), 0);
    EXPECT_EQ(ino("/t/d")->i_mode, S_IFDIR | 01755);  // set-id bits never reach a directory's mode here
    ASSERT_EQ(mknod("/t/f", 06777), 0);
    EXPECT_EQ(ino("/t/f")->i_mode, S_IFREG | 06755);
    ASSERT_EQ(mknod("/t/p", S_IFIFO | 0666), 0);
    EXPECT_EQ(ino("/t/p")->i_mode, S_IFIFO | 0644);
    fs.umask = 0;
}

TEST_F(NameCalls, CharacterDevicesNeedTheCapabilityUnlessWhiteouts)
{
    // Open to everyone, so that the caller passes the write check and -EPERM can only come from
    // the rule about devices.
    ASSERT_EQ(mkdir("/t/d", 0777), 0);
    as_caller user(kuid_t{20}, kgid_t{20}, 0);
    EXPECT_EQ(mknod("/t/d/c", S_IFCHR | 0600, (1u << 8) | 3), -EPERM);
    EXPECT_EQ(mknod("/t/d/b", S_IFBLK | 0600, (8u << 8) | 1), -EPERM);
    EXPECT_EQ(mknod("/t/d/w", S_IFCHR | 0600, 0), 0);
    EXPECT_EQ(mknod("/t/d/p", S_IFIFO | 0600, 0), 0);
    // The same user as before with the one capability added; the call refused above now succeeds.
    as_caller mknoder(kuid_t{20}, kgid_t{20}, attrtest::CAP(CAP_MKNOD));
    EXPECT_EQ(mknod("/t/d/c", S_IFCHR | 0600, (1u << 8) | 3), 0);
}

// In a sticky directory, uid 20 can neither remove nor rename what uid 10 made, and cannot replace
// or exchange it through a rename of its own file. Both callers remain free to rename and remove
// their own entries.
TEST_F(NameCalls, StickyDirectoriesProtectOthersNames)
{
    ASSERT_EQ(mkdir("/t/s", 01777), 0);
    {
        as_caller owner(kuid_t{10}, kgid_t{10}, 0);
        ASSERT_EQ(mknod("/t/s/f10", S_IFREG | 0666), 0);
        ASSERT_EQ(mkdir("/t/s/d10", 0777), 0);
    }
    {
        as_caller other(kuid_t{20}, kgid_t{20}, 0);
        ASSERT_EQ(mknod("/t/s/f20", S_IFREG | 0666), 0);
        EXPECT_EQ(unlink("/t/s/f10"), -EPERM);
        EXPECT_EQ(rmdir("/t/s/d10"), -EPERM);
        EXPECT_EQ(rename("/t/s/f10", "/t/s/x"), -EPERM);
        EXPECT_EQ(rename("/t/s/f20", "/t/s/f10"), -EPERM);
        EXPECT_EQ(rename("/t/s/f20", "/t/s/f10", RENAME_EXCHANGE), -EPERM);
        // Without the sticky bit, write access to the directory is enough.
        EXPECT_EQ(rename("/t/s/f20", "/t/s/g20"), 0);
        EXPECT_EQ(unlink("/t/s/g20"), 0);
    }
    {
        as_caller owner(kuid_t{10}, kgid_t{10}, 0);
        EXPECT_EQ(rename("/t/s/f10", "/t/s/x"), 0);
        EXPECT_EQ(unlink("/t/s/x"), 0);
        EXPECT_EQ(rmdir("/t/s/d10"), 0);
    }
}

// A directory that moves to another parent gets a new "..", which counts as a write to the
// directory itself. Mode 0555 denies that, whether the directory is the source or the far side of
// an exchange.
TEST_F(NameCalls, ExchangeAcrossDirectoriesNeedsWriteOnTheDirectory)
{
    ASSERT_EQ(mkdir("/t/p", 0777), 0);
    ASSERT_EQ(mkdir("/t/q", 0777), 0);
    ASSERT_EQ(mkdir("/t/p/d", 0555), 0);  // no write access for anyone but privilege
    ASSERT_EQ(mknod("/t/q/f", S_IFREG | 0666), 0);
    inode* d = ino("/t/p/d");
    inode* f = ino("/t/q/f");
    {
        // Uid 0 without capabilities, so the mode bits apply to it as to any other user.
        as_caller user(kuid_t{0}, kgid_t{0}, 0);
        EXPECT_EQ(rename("/t/q/f", "/t/p/d", RENAME_EXCHANGE), -EACCES);
        EXPECT_EQ(rename("/t/p/d", "/t/q/d"), -EACCES);
        // Within one directory ".." does not change.
        EXPECT_EQ(rename("/t/p/d", "/t/p/e"), 0);
        EXPECT_EQ(rename("/t/p/e", "/t/p/d"), 0);
    }
    EXPECT_EQ(rename("/t/q/f", "/t/p/d", RENAME_EXCHANGE), 0);
    EXPECT_EQ(ino("/t/p/d"), f);
    EXPECT_EQ(ino("/t/q/f"), d);
    // The exchange moved the directory from p to q, and the link that its ".." holds on the parent
    // went with it.
    EXPECT_EQ(ino("/t/p")->i_nlink, 2u);
    EXPECT_EQ(ino("/t/q")->i_nlink, 3u);
}

// f2 is covered by a bind of f1 and d by a second tmpfs. The covered names are busy as source, as
// target and for removal. f1 is only the source of the bind, so it is not busy; moving or linking
// it below d fails because that is another mount.
TEST_F(NameCalls, MountPointsCannotBeRemovedInTheirNamespace)
{
    ASSERT_EQ(mknod("/t/f1", S_IFREG | 0644), 0);
    ASSERT_EQ(mknod("/t/f2", S_IFREG | 0644), 0);
    ASSERT_EQ(mkdir("/t/d"), 0);
    ASSERT_EQ(bind("/t/f1", "/t/f2"), 0);
    ASSERT_EQ(mount_at("tmpfs", "/t/d", "tmpfs", 0), 0);
    EXPECT_EQ(unlink("/t/f2"), -EBUSY);
    EXPECT_EQ(rename("/t/f2", "/t/g"), -EBUSY);
    EXPECT_EQ(rename("/t/f1", "/t/f2"), -EBUSY);
    EXPECT_EQ(rmdir("/t/d"), -EBUSY);
    EXPECT_EQ(rename("/t/f1", "/t/d/x"), -EXDEV);
    EXPECT_EQ(link("/t/f1", "/t/d/x"), -EXDEV);
    EXPECT_NE(ino("/t/f1"), nullptr);
}

TEST_F(NameCalls, UnlinkInAnotherNamespaceDetachesTheMount)
{
    ASSERT_EQ(mknod("/t/f1", S_IFREG | 0644), 0);
    ASSERT_EQ(mknod("/t/f2", S_IFREG | 0644), 0);
    ASSERT_EQ(bind("/t/f1", "/t/f2"), 0);
    // The covered name itself, not what is mounted on it.
    path t;
    ASSERT_EQ(kern_path("/t", 0, &t), 0);
    inode_lock(t.dentry->d_inode);
    // The lookup wants the parent locked. The reference it returns is kept until the end of the
    // test, so the dentry's flags can still be read after its name is gone.
    dentry* mp = lookup_one_len("f2", t.dentry, 2);
    inode_unlock(t.dentry->d_inode);
    path_put(&t);
    ASSERT_FALSE(IS_ERR(mp));
    ASSERT_TRUE(d_mountpoint(mp));
    // The mount is not in this namespace: the name goes, and so does the mark.
    mnt_ns* other = alloc_mnt_ns(&init_user_ns, false);
    ASSERT_FALSE(IS_ERR(other));
    // Only the namespace pointer of the current task is exchanged. The new namespace is empty, so
    // the mount on f2 does not count as local in it, and switching back makes it local again.
    current->nsproxy->mnt_ns = other;
    EXPECT_FALSE(__is_local_mountpoint(mp));
    current->nsproxy->mnt_ns = ns;
    EXPECT_TRUE(__is_local_mountpoint(mp));
    current->nsproxy->mnt_ns = other;
    long err = unlink("/t/f2");
    // Put back before the namespace is freed, or the task would go on pointing at freed memory.
    current->nsproxy->mnt_ns = ns;
    free_mnt_ns(other);
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(d_mountpoint(mp));
    EXPECT_TRUE(mp->d_flags & DCACHE_CANT_MOUNT);
    dput(mp);
}

// ---- Stale answers ------------------------------------------------------------------

// The directory operations of /t, each answering -ESTALE for its first
// `stale` calls before doing the real work.
struct stale_dir {
    // Everything is static because the operation table holds plain function pointers with no room
    // for an argument. The test sets the counters anew before each call.
    static inline const inode_operations* real = nullptr;
    static inline inode_operations ops{};
    static inline int stale = 0;
    static inline int calls = 0;
    // Counts the call and uses up one stale answer. With stale at 1 the first call answers stale
    // and the second does the real work; the counter then goes below zero, which still means not
    // stale.
    static bool go_stale()
    {
        calls++;
        return stale-- > 0;
    }
    static int mkdir(mnt_idmap* m, inode* dir, dentry* d, umode_t mode)
    {
        return go_stale() ? -ESTALE : real->mkdir(m, dir, d, mode);
    }
    static int mknod(mnt_idmap* m, inode* dir, dentry* d, umode_t mode, orvek::dev_t dev)
    {
        return go_stale() ? -ESTALE : real->mknod(m, dir, d, mode, dev);
    }
    static int create(mnt_idmap* m, inode* dir, dentry* d, umode_t mode, bool excl)
    {
        return go_stale() ? -ESTALE : real->create(m, dir, d, mode, excl);
    }
    static int symlink(mnt_idmap* m, inode* dir, dentry* d, const char* body)
    {
        return go_stale() ? -ESTALE : real->symlink(m, dir, d, body);
    }
    static int link(dentry* old, inode* dir, dentry* d) { return go_stale() ? -ESTALE : real->link(old, dir, d); }
    static int unlink(inode* dir, dentry* d) { return go_stale() ? -ESTALE : real->unlink(dir, d); }
    static int rmdir(inode* dir, dentry* d) { return go_stale() ? -ESTALE : real->rmdir(dir, d); }
    static int rename(mnt_idmap* m, inode* od, dentry* o, inode* nd, dentry* n, unsigned flags)
    {
        return go_stale() ? -ESTALE : real->rename(m, od, o, nd, n, flags);
    }
};

// Replaces the operations of the directory /t and counts how often each call reaches them: twice
// when the first answer is stale, and no more than twice when every answer is.
TEST_F(NameCalls, StaleAnswersAreRetriedOnceWithRevalidation)
{
    inode* dir = ino("/t");
    stale_dir::real = dir->i_op;
    // A copy of the whole table, so that lookup and the operations not replaced below keep
    // working.
    stale_dir::ops = *dir->i_op;
    stale_dir::ops.mkdir = stale_dir::mkdir;
    stale_dir::ops.mknod = stale_dir::mknod;
    stale_dir::ops.create = stale_dir::create;
    stale_dir::ops.symlink = stale_dir::symlink;
    stale_dir::ops.link = stale_dir::link;
    stale_dir::ops.unlink = stale_dir::unlink;
    stale_dir::ops.rmdir = stale_dir::rmdir;
    stale_dir::ops.rename = stale_dir::rename;
    dir->i_op = &stale_dir::ops;

    // The order matters, as each entry works on what the earlier ones left: f is created, linked
    // as g, renamed to h, and h is removed. The regular file made by mknod goes through the create
    // operation.
    struct {
        const char* what;
        long (*run)();
    } calls[] = {
        {"mkdir", [] { return mkdir("/t/d"); }},
        {"rmdir", [] { return rmdir("/t/d"); }},
        {"mknod", [] { return mknod("/t/p", S_IFIFO | 0600); }},
        {"creat", [] { return mknod("/t/f", S_IFREG | 0600); }},
        {"symlink", [] { return symlink(LINK_BODY, "/t/l"); }},
        {"link", [] { return link("/t/f", "/t/g"); }},
        {"rename", [] { return rename("/t/g", "/t/h"); }},
        {"unlink", [] { return unlink("/t/h"); }},
    };
    for (auto& c : calls) {
        // Always stale: one retry, then the error.
        stale_dir::stale = 100;
        stale_dir::calls = 0;
        EXPECT_EQ(c.run(), -ESTALE) << c.what;
        EXPECT_EQ(stale_dir::calls, 2) << c.what;
        // Stale once: the retry succeeds.
        stale_dir::stale = 1;
        stale_dir::calls = 0;
        EXPECT_EQ(c.run(), 0) << c.what;
        EXPECT_EQ(stale_dir::calls, 2) << c.what;
    }
    // The real table goes back before the fixture takes the tree down.
    dir->i_op = stale_dir::real;
    EXPECT_EQ(ino("/t/h"), nullptr);
    EXPECT_NE(ino("/t/f"), nullptr);
    EXPECT_EQ(ino("/t/f")->i_nlink, 1u);
}

// ---- Primitives --------------------------------------------------------------------

class Primitives : public NameCalls {
protected:
    // The returned path holds references on its mount and dentry, which the test has to drop with
    // path_put.
    static path at(const std::string& p)
    {
        path r{};
        EXPECT_EQ(kern_path(p.c_str(), 0, &r), 0) << p;
        return r;
    }
    static bool locked(dentry* d) { return rwsem_is_locked(&d->d_inode->i_rwsem); }
};

// Takes lock_rename through both argument orders of an ancestor pair, a direct parent and child,
// and unrelated directories. For the direct pair b and c the trap is c itself; for unrelated ones
// it is null. All of them hold the rename mutex, and unlocking must release all three locks.
TEST_F(Primitives, LockRenameReturnsTheTrapAndLocksBoth)
{
    ASSERT_EQ(mkdir("/t/a"), 0);
    ASSERT_EQ(mkdir("/t/a/b"), 0);
    ASSERT_EQ(mkdir("/t/a/b/c"), 0);
    ASSERT_EQ(mkdir("/t/x"), 0);
    path a = at("/t/a"), b = at("/t/a/b"), c = at("/t/a/b/c"), x = at("/t/x");
    mutex* rm = &a.dentry->d_sb->s_vfs_rename_mutex;
    struct {
        dentry *p1, *p2, *trap;
    } cases[] = {
        {a.dentry, c.dentry, b.dentry},  // p1 above p2: the child of p1 towards p2
        {c.dentry, a.dentry, b.dentry},  // p2 above p1: the child of p2 towards p1
        {b.dentry, c.dentry, c.dentry},
        {a.dentry, x.dentry, nullptr},
        {x.dentry, b.dentry, nullptr},
    };
    for (auto& k : cases) {
        dentry* trap = lock_rename(k.p1, k.p2);
        EXPECT_EQ(trap, k.trap);
        EXPECT_TRUE(locked(k.p1));
        EXPECT_TRUE(locked(k.p2));
        EXPECT_TRUE(mutex_is_locked(rm));
        unlock_rename(k.p1, k.p2);
        EXPECT_FALSE(locked(k.p1));
        EXPECT_FALSE(locked(k.p2));
        EXPECT_FALSE(mutex_is_locked(rm));
    }
    // One directory: locked once, without the rename mutex.
    EXPECT_EQ(lock_rename(b.dentry, b.dentry), nullptr);
    EXPECT_TRUE(locked(b.dentry));
    EXPECT_FALSE(mutex_is_locked(rm));
    unlock_rename(b.dentry, b.dentry);
    EXPECT_FALSE(locked(b.dentry));
    for (path* p : {&a, &b, &c, &x})
        path_put(p);
}

// A rename's directory locking run by another task.
struct lock_job {
    // The test fills in the two directories and the task reports through the other fields. The job
    // lives on the test's stack, so the task must have ended before the job goes out of scope.
    dentry* p1;
    dentry* p2;
    dentry* trap = nullptr;
    bool locked = false;
};

int lock_job_fn(void* arg)
{
    auto* j = static_cast<lock_job*>(arg);
    j->trap = lock_rename(j->p1, j->p2);
    // Set only once both directories are held, so the test can tell a task that waits inside
    // lock_rename from one that got through.
    j->locked = true;
    unlock_rename(j->p1, j->p2);
    return 0;
}

// Shows the order in which the two directories are locked by blocking the second. A task that took
// them the other way round would wait without holding the first, and the check on the first would
// fail.
TEST_F(Primitives, LockRenameTakesTheAncestorFirstElseTheFirstArgument)
{
    ASSERT_EQ(mkdir("/t/a"), 0);
    ASSERT_EQ(mkdir("/t/a/b"), 0);
    ASSERT_EQ(mkdir("/t/a/b/c"), 0);
    ASSERT_EQ(mkdir("/t/x"), 0);
    path a = at("/t/a"), c = at("/t/a/b/c"), x = at("/t/x");
    mutex* rm = &a.dentry->d_sb->s_vfs_rename_mutex;
    struct {
        dentry *p1, *p2, *first, *second;
    } cases[] = {
        {a.dentry, c.dentry, a.dentry, c.dentry},
        {c.dentry, a.dentry, a.dentry, c.dentry},
        {a.dentry, x.dentry, a.dentry, x.dentry},
        {x.dentry, a.dentry, x.dentry, a.dentry},
    };
    for (auto& k : cases) {
        // With the second directory held here, the task stops holding the
        // rename mutex and the first.
        lock_job job{k.p1, k.p2};
        inode_lock(k.second->d_inode);
        task_struct* t = kthread_create(lock_job_fn, &job, "lock-rename");
        ASSERT_FALSE(IS_ERR(t));
        get_task_struct(t);  // kept for its result after it returns
        wake_up_process(t);
        // Sleeping gives the processor to the new task, which runs until it has to wait for the
        // directory held here.
        schedule_timeout_uninterruptible(1);
        EXPECT_FALSE(job.locked);
        EXPECT_TRUE(locked(k.first));
        EXPECT_TRUE(mutex_is_locked(rm));
        inode_unlock(k.second->d_inode);
        schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(job.locked);
        // Waits for the task to return and collects its result, then drops the reference taken
        // above. After this nothing uses the job any more.
        EXPECT_EQ(kthread_stop_put(t), 0);
        EXPECT_FALSE(locked(k.first));
        EXPECT_FALSE(locked(k.second));
        EXPECT_FALSE(mutex_is_locked(rm));
    }
    for (path* p : {&a, &c, &x})
        path_put(p);
}

// Here the first directory is not passed in but found as the child's parent, so the caller has to
// name that parent itself when it unlocks.
TEST_F(Primitives, LockRenameChildFollowsTheChildsParent)
{
    ASSERT_EQ(mkdir("/t/a"), 0);
    ASSERT_EQ(mkdir("/t/a/b"), 0);
    ASSERT_EQ(mkdir("/t/x"), 0);
    path a = at("/t/a"), b = at("/t/a/b"), x = at("/t/x");
    mutex* rm = &a.dentry->d_sb->s_vfs_rename_mutex;
    // The child's own parent: that directory alone.
    EXPECT_EQ(lock_rename_child(b.dentry, a.dentry), nullptr);
    EXPECT_TRUE(locked(a.dentry));
    EXPECT_FALSE(mutex_is_locked(rm));
    unlock_rename(a.dentry, a.dentry);
    // Another directory: both, under the rename mutex.
    EXPECT_EQ(lock_rename_child(b.dentry, x.dentry), nullptr);
    EXPECT_TRUE(locked(a.dentry));
    EXPECT_TRUE(locked(x.dentry));
    EXPECT_TRUE(mutex_is_locked(rm));
    unlock_rename(a.dentry, x.dentry);
    EXPECT_FALSE(mutex_is_locked(rm));
    // A directory below the child's parent: the trap is on the way down.
    EXPECT_EQ(lock_rename_child(a.dentry, b.dentry), a.dentry);
    unlock_rename(a.dentry->d_parent, b.dentry);
    EXPECT_FALSE(locked(b.dentry));
    for (path* p : {&a, &b, &x})
        path_put(p);
}

TEST_F(Primitives, MkdirStopsAtTheLinkLimitAndDeadDirectoriesTakeNoNames)
{
    ASSERT_EQ(mkdir("/t/p"), 0);
    path p = at("/t/p");
    superblock* sb = p.dentry->d_sb;
    // p starts with 2 links; a makes it 3 and b 4, so c finds no room. The limit holds for the
    // whole file system: /t has 3 links with p in it, so the directory q made below just fits.
    sb->s_max_links = 4;
    EXPECT_EQ(mkdir("/t/p/a"), 0);
    EXPECT_EQ(mkdir("/t/p/b"), 0);
    EXPECT_EQ(mkdir("/t/p/c"), -EMLINK);
    ASSERT_EQ(mkdir("/t/q"), 0);
    ASSERT_EQ(mkdir("/t/q/d"), 0);
    EXPECT_EQ(rename("/t/q/d", "/t/p/d"), -EMLINK);
    EXPECT_EQ(rename("/t/p/a", "/t/q/a"), 0);  // leaving needs no room
    // Zero means no limit.
    sb->s_max_links = 0;
    // A removed directory held open takes no new names.
    path gone = at("/t/p/b");
    ASSERT_EQ(rmdir("/t/p/b"), 0);
    EXPECT_TRUE(IS_DEADDIR(gone.dentry->d_inode));
    EXPECT_TRUE(gone.dentry->d_flags & DCACHE_CANT_MOUNT);
    inode_lock(gone.dentry->d_inode);
    // Allocated directly, without a lookup in the dead directory, so that the answer comes from
    // vfs_mkdir itself.
    dentry* d = d_alloc_name(gone.dentry, "n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(vfs_mkdir(&nop_mnt_idmap, gone.dentry->d_inode, d, 0755), -ENOENT);
    dput(d);
    inode_unlock(gone.dentry->d_inode);
    path_put(&gone);
    path_put(&p);
}

// The path held on f keeps its dentry and inode after the last name is gone, which gives an inode
// with no links to try to link.
TEST_F(Primitives, LinkNeedsALinkedOrLinkableInode)
{
    ASSERT_EQ(mknod("/t/f", S_IFREG | 0644), 0);
    path f = at("/t/f");
    path dir = at("/t");
    ASSERT_EQ(unlink("/t/f"), 0);
    inode* i = f.dentry->d_inode;
    ASSERT_EQ(i->i_nlink, 0u);
    // Looks the name up anew each time and drops the dentry afterwards, so a failed attempt does
    // not affect the next. Lookup and link happen under one hold of the directory lock.
    auto try_link = [&](const char* name) {
        inode_lock(dir.dentry->d_inode);
        dentry* d = lookup_one_len(name, dir.dentry, int(std::strlen(name)));
        EXPECT_FALSE(IS_ERR(d));
        int err = vfs_link(f.dentry, &nop_mnt_idmap, dir.dentry->d_inode, d, nullptr);
        dput(d);
        inode_unlock(dir.dentry->d_inode);
        return err;
    };
    EXPECT_EQ(try_link("g"), -ENOENT);
    // An unnamed file made to be linked takes one name, once.
    i->i_state |= I_LINKABLE;
    EXPECT_EQ(try_link("g"), 0);
    EXPECT_FALSE(i->i_state & I_LINKABLE);
    EXPECT_EQ(ino("/t/g"), i);
    EXPECT_EQ(i->i_nlink, 1u);
    path_put(&f);
    path_put(&dir);
}

// A constructor that creates nothing: it records how it was called and returns the number its
// argument points to, so the test chooses the outcome.
struct mkobj_call {
    static inline int calls = 0;
    static inline umode_t mode = 0;
    static int make(dentry*, umode_t m, void* arg)
    {
        calls++;
        mode = m;
        return *static_cast<int*>(arg);
    }
};

TEST_F(Primitives, MkobjMakesARegularFileWithoutTheUmask)
{
    mkobj_call::calls = 0;
    ASSERT_EQ(mknod("/t/f", S_IFREG | 0600), 0);
    path t = at("/t");
    // Would turn 04777 into 04700 if it were applied. The mode seen by the constructor keeps all
    // its permission bits, and the directory type passed in is replaced by that of a regular file.
    fs.umask = 077;
    int result = -ENOSPC;
    inode_lock(t.dentry->d_inode);
    dentry* d = lookup_one_len("obj", t.dentry, 3);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(vfs_mkobj(d, S_IFDIR | 04777, mkobj_call::make, &result), -ENOSPC);
    EXPECT_EQ(mkobj_call::calls, 1);
    EXPECT_EQ(mkobj_call::mode, S_IFREG | 04777);
    dput(d);
    // An existing name is never handed to the constructor.
    d = lookup_one_len("f", t.dentry, 1);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(vfs_mkobj(d, 0644, mkobj_call::make, &result), -EEXIST);
    EXPECT_EQ(mkobj_call::calls, 1);
    dput(d);
    inode_unlock(t.dentry->d_inode);
    fs.umask = 0;
    path_put(&t);
}

// ---- Link bodies in a page ---------------------------------------------------------

// A mapping whose writes land in page-cache pages; the first write of a
// short-writing inode copies less than asked.
struct page_fs {
    // How many of the coming writes are to be cut short; write_end lowers it as it goes.
    static inline int short_writes = 0;
    static int write_begin(file*, address_space* mapping, loff_t pos, unsigned, page** pagep, void**)
    {
        // The page comes back locked and with a reference. Both are given up in write_end, so the
        // two calls must stay paired.
        page* pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT));
        if (!pg)
            return -ENOMEM;
        *pagep = pg;
        return 0;
    }
    static int write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* pg, void*)
    {
        if (short_writes > 0) {
            short_writes--;
            // A write of 300 bytes is reported as 150, which the writer has to notice and make
            // good.
            copied /= 2;
        }
        // The table below has no read operation, so a body can only be read back if its page is
        // marked valid here.
        folio_set_flag(page_folio(pg), PG_uptodate);
        if (pos + copied > mapping->host->i_size)
            mapping->host->i_size = pos + copied;
        unlock_page(pg);
        put_page(pg);
        return int(copied);
    }
    static inline const address_space_operations aops = {.write_begin = write_begin, .write_end = write_end};
};

class LinkBodies : public NameCalls {
protected:
    // A bare link inode on the root file system without any name. Its mapping uses the operations
    // above, and each inode made here must be given to drop.
    inode* make()
    {
        inode* i = new_inode(root->mnt_root->d_sb);
        i->i_mode = S_IFLNK | 0777;
        i->i_mapping->ops = &page_fs::aops;
        return i;
    }
    // Takes the page out of the cache before the last reference to the inode goes. Page 0 is
    // enough because no body here is longer than one page; if none was cached, the lookup returns
    // an error and only the inode is dropped.
    static void drop(inode* i)
    {
        folio* f = __filemap_get_folio(i->i_mapping, 0, GET_LOCK, gfp_t{});
        if (!IS_ERR(f)) {
            filemap_remove_folio(f);
            folio_unlock(f);
            folio_put(f);
        }
        iput(i);
    }
};

TEST_F(LinkBodies, PageSymlinkRoundTrip)
{
    struct {
        // The lengths go up to the edge of a page, and two of the cases add writes that are cut
        // short once or twice.
        size_t len;
        int short_writes;
    } cases[] = {{1, 0}, {10, 0}, {300, 1}, {4095, 0}, {4096, 2}};
    for (auto& c : cases) {
        std::string text(c.len, 'x');
        for (size_t k = 0; k < c.len; k++)
            text[k] = char('a' + k % 26);
        inode* i = make();
        page_fs::short_writes = c.short_writes;
        // The length passed in counts the terminator, while the inode's size afterwards does not.
        ASSERT_EQ(page_symlink(i, text.c_str(), int(c.len + 1)), 0) << c.len;
        EXPECT_EQ(i->i_size, loff_t(c.len));
        delayed_call done{};
        const char* body = page_get_link(root->mnt_root, i, &done);
        ASSERT_FALSE(IS_ERR(body));
        // The body never fills the whole page.
        EXPECT_EQ(std::string(body), text.substr(0, 4095)) << c.len;
        // The body lies in the cached page, which this call releases, so the string must not be
        // read after it.
        do_delayed_call(&done);
        // Without a dentry only a cached page will do; it is cached here.
        done = {};
        body = page_get_link(nullptr, i, &done);
        ASSERT_FALSE(IS_ERR(body));
        EXPECT_EQ(std::strlen(body), std::min<size_t>(c.len, 4095));
        do_delayed_call(&done);
        drop(i);
    }
}

TEST_F(LinkBodies, LockFreeLookupWithoutACachedPage)
{
    inode* i = make();
    delayed_call done{};
    EXPECT_EQ(page_get_link(nullptr, i, &done), ERR_PTR<const char>(-ECHILD));
    // Nothing was pinned, so no release may be left for the caller to run.
    EXPECT_EQ(done.fn, nullptr);
    drop(i);
}

TEST_F(NameCalls, ReadlinkCopiesWithoutTerminator)
{
    ASSERT_EQ(symlink("/some/where", "/t/l"), 0);
    path l;
    ASSERT_EQ(kern_path("/t/l", 0, &l), 0);
    char __user* buf = reinterpret_cast<char __user*>(NAME1);
    // The second name slot is free again because the link has already been made. Clearing it puts
    // zeros after the copied bytes, so the string read back below ends after the fourth.
    ASSERT_EQ(clear_user(buf, 64), 0u);
    EXPECT_EQ(vfs_readlink(l.dentry, buf, 4), 4);
    char out[64] = {};
    ASSERT_EQ(copy_from_user(out, buf, 64), 0u);
    EXPECT_EQ(std::string(out), "/som");
    EXPECT_EQ(vfs_readlink(l.dentry, buf, 64), 11);
    ASSERT_EQ(copy_from_user(out, buf, 64), 0u);
    EXPECT_EQ(std::string(out, 11), "/some/where");
    // The buffer lies outside the mapped page, so copying the body out fails although the link
    // itself can be read.
    EXPECT_EQ(vfs_readlink(l.dentry, reinterpret_cast<char __user*>(0x20000000), 64), -EFAULT);
    path_put(&l);
    path t;
    ASSERT_EQ(kern_path("/t", 0, &t), 0);
    // A directory has no body to give, whether the caller asks for a copy or for the body itself.
    EXPECT_EQ(vfs_readlink(t.dentry, buf, 64), -EINVAL);
    delayed_call done{};
    EXPECT_EQ(vfs_get_link(t.dentry, &done), ERR_PTR<const char>(-EINVAL));
    path_put(&t);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
