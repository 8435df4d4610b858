// Extended attributes and ACLs through the system calls on tmpfs, from
// simulated user memory: a random walk of set (flags 0 to 4), get, list and
// remove steps with names and values at and past their limits, on a file,
// a symbolic link (followed and not), a device node and plain and sticky
// directories, as the owner, another user and a privileged caller, checked
// against a model of the name-space rules and the store; on a limited
// instance the inode space left must match the model's charge. Then ACLs
// end to end: setting and reading them, their effect on permission checks,
// chmod, the mirrored-mode reduction and inheritance from a default ACL.
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/host/platform.h>
#include <orvek/namei.h>
#include <orvek/page_layout.h>
#include <orvek/posix_acl.h>
#include <orvek/shmem_fs.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/xattr.h>

#include "fs/attr/caller.h"
#include "fs/tree/tree_support.h"
#include "internal.h"
#include "lib/fault_inject.h"
#include "shmem_internal.h"

namespace {

using namespace orvek;
using attrtest::as_caller;
using attrtest::CAP;

// Runs the attribute system calls as a user program would reach them: arguments are placed in a
// mapped window of user memory, passed in a register frame by call, and results are copied back
// from READBUF. The fixture maps the window, a test mounts tmpfs on /t, and make_objects fills it
// before callers are switched with as_caller. The random walk sends each step to both the kernel
// and xmodel and stops at the first difference, while the ACL tests use fixed values from
// acl_value. The buffers are shared by all wrappers, so a result must be read before the next call
// that overwrites it.
constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long MAPPED = 0x40000;
// The regions do not overlap: the value area ends at 0x1000 + 65537 = 0x11001, below READBUF, and
// 0x20000 + 70000 bytes stays inside the 0x40000 mapped. A path or a name has 2 KiB.
constexpr unsigned long PATHBUF = BASE;
constexpr unsigned long NAMEBUF = BASE + 0x800;
constexpr unsigned long VALUEBUF = BASE + 0x1000;  // room for 65537 bytes
constexpr unsigned long READBUF = BASE + 0x20000;  // room for 70000 bytes

constexpr kuid_t OWNER = 1000;
constexpr kgid_t OWNER_GROUP = 100;
constexpr kuid_t OTHER = 2000;
constexpr kgid_t OTHER_GROUP = 200;

// Initialises tmpfs once per process, and not at all if its internal mount already exists because
// something else has set it up.
void boot_tmpfs()
{
    static bool done = false;
    if (!done) {
        if (!shmem_internal_mount())
            shmem_init();
        done = true;
    }
}

// Fills gpr 3 to 7, where the system call wrappers expect their arguments, and zeroes the rest of
// the frame. Arguments that a call does not use may be left out.
long call(long (*fn)(pt_regs*), unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
          unsigned long a4 = 0)
{
    pt_regs regs = {};
    regs.gpr[3] = a0;
    regs.gpr[4] = a1;
    regs.gpr[5] = a2;
    regs.gpr[6] = a3;
    regs.gpr[7] = a4;
    return fn(&regs);
}

// Returns the address so that the copy can stand inside an argument list. The order in which
// arguments are evaluated does not matter as long as each copy in one call uses its own buffer.
unsigned long put(unsigned long at, const void* data, size_t n)
{
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), data, n), 0u);
    return at;
}
// The extra byte sends the terminating null that the kernel needs to find the end of the string.
unsigned long put_str(unsigned long at, const std::string& s) { return put(at, s.c_str(), s.size() + 1); }

std::string get_user_bytes(unsigned long at, size_t n)
{
    std::string s(n, '\0');
    EXPECT_EQ(copy_from_user(s.data(), reinterpret_cast<const void __user*>(at), n), 0u);
    return s;
}

class TmpfsXattr : public treetest::Namespace {
protected:
    unsigned long pgdir = 0;

    void prepare() override { dirs({"t"}); }
    void SetUp() override
    {
        Namespace::SetUp();
        boot_tmpfs();
        pgdir = host_pgdir_alloc();
        // User copies go through the current task's page table, so it has to be in place before a
        // test calls put or get_user_bytes.
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, BASE, MAPPED, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    }
    void TearDown() override
    {
        // The next test maps the same addresses in another page table, so the old one is detached
        // and its cached translations are flushed before the base class tears down.
        current->thread.page_dir = 0;
        local_flush_tlb_all();
        Namespace::TearDown();
    }

    // The value is sent with its explicit length, so it may contain null bytes. An empty string
    // still passes a valid address with size 0. With follow false the call acts on a symbolic link
    // itself.
    static long setx(const std::string& p, const std::string& name, const std::string& value, int flags,
                     bool follow = true)
    {
        put(VALUEBUF, value.data(), value.size());
        return call(follow ? sys_setxattr : sys_lsetxattr, put_str(PATHBUF, p), put_str(NAMEBUF, name), VALUEBUF,
                    value.size(), unsigned(flags));
    }
    // A size of 0 asks for the length only; nothing is then written to READBUF.
    static long getx(const std::string& p, const std::string& name, size_t size, bool follow = true)
    {
        return call(follow ? sys_getxattr : sys_lgetxattr, put_str(PATHBUF, p), put_str(NAMEBUF, name), READBUF,
                    size);
    }
    static long listx(const std::string& p, size_t size, bool follow = true)
    {
        return call(follow ? sys_listxattr : sys_llistxattr, put_str(PATHBUF, p), READBUF, size);
    }
    static long removex(const std::string& p, const std::string& name, bool follow = true)
    {
        return call(follow ? sys_removexattr : sys_lremovexattr, put_str(PATHBUF, p), put_str(NAMEBUF, name));
    }
    // Does not follow a final symbolic link and gives null when the lookup fails. The path is
    // released before returning, so the inode comes without a reference and is good only while its
    // file stays in place.
    static inode* ino(const std::string& p)
    {
        path r;
        if (kern_path(p.c_str(), 0, &r))
            return nullptr;
        inode* i = d_inode(r.dentry);
        path_put(&r);
        return i;
    }
    // Changes the mode through notify_change, the path that also has to update an ACL, and returns
    // 0 or a negative error.
    static long chmod(const std::string& p, umode_t mode)
    {
        path r;
        int err = kern_path(p.c_str(), LOOKUP_FOLLOW, &r);
        if (err)
            return err;
        inode* i = d_inode(r.dentry);
        iattr attr = {};
        attr.ia_valid = ATTR_MODE | ATTR_CTIME;
        // Only the permission bits come from the caller; the file type is taken from the inode,
        // since the new mode replaces the whole field.
        attr.ia_mode = umode_t((mode & 07777) | (i->i_mode & S_IFMT));
        // notify_change expects the inode lock to be held by its caller.
        inode_lock(i);
        err = notify_change(&nop_mnt_idmap, r.dentry, &attr, nullptr);
        inode_unlock(i);
        path_put(&r);
        return err;
    }
    // The objects of the walk, the file, the directories and the link
    // owned by OWNER, the device node by root.
    void make_objects()
    {
        {
            as_caller c(OWNER, OWNER_GROUP, 0);
            ASSERT_EQ(call(sys_mknod, put_str(PATHBUF, "/t/f"), S_IFREG | 0640, 0), 0);
            ASSERT_EQ(call(sys_mkdir, put_str(PATHBUF, "/t/d"), 0755), 0);
            ASSERT_EQ(call(sys_mkdir, put_str(PATHBUF, "/t/s"), 01777), 0);
            // The link target is the relative name "f", so it resolves inside /t. It goes through
            // NAMEBUF because PATHBUF holds the path of the link.
            ASSERT_EQ(call(sys_symlink, put_str(NAMEBUF, "f"), put_str(PATHBUF, "/t/l")), 0);
        }
        // Creating a device node takes privilege, hence the separate caller and an owner of 0.
        as_caller c(0, 0, CAP_VALID_MASK);
        ASSERT_EQ(call(sys_mknod, put_str(PATHBUF, "/t/c"), S_IFCHR | 0666, 0x0103), 0);
        // The model works from the fixed modes in OBJECTS, so a sticky bit lost at creation would
        // make its answers wrong.
        ASSERT_TRUE(ino("/t/s")->i_mode & S_ISVTX);
    }
};

// ---- The model -----------------------------------------------------------------------

struct obj {
    const char* path;
    bool follow;
    int node;  // which stored set the step reaches
    // A fixed copy for the model, which does not look at the real inode. It must agree with what
    // make_objects creates.
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
};

// The link followed reaches the file's attributes.
const obj OBJECTS[] = {
    {"/t/f", true, 0, S_IFREG | 0640, OWNER, OWNER_GROUP},
    {"/t/l", true, 0, S_IFREG | 0640, OWNER, OWNER_GROUP},
    {"/t/l", false, 1, S_IFLNK | 0777, OWNER, OWNER_GROUP},
    {"/t/c", true, 2, S_IFCHR | 0666, 0, 0},
    {"/t/d", true, 3, S_IFDIR | 0755, OWNER, OWNER_GROUP},
    {"/t/s", true, 4, S_IFDIR | 01777, OWNER, OWNER_GROUP},
};
// One more than the highest node number in OBJECTS, because node indexes the model's array of
// stores.
constexpr int NODES = 5;

struct who {
    kuid_t uid;
    kgid_t gid;
    u64 caps;
};
const who CALLERS[] = {
    {OWNER, OWNER_GROUP, 0},
    {OTHER, OTHER_GROUP, 0},
    {0, 0, CAP_VALID_MASK},
};

// Predicts the result of each system call and keeps the attributes that should be stored. A
// request can break several rules at once, so the order of the checks is part of the model: the
// first failure is the one reported. A failing call changes neither store nor free_ispace.
struct xmodel {
    std::map<std::string, std::string> store[NODES];
    bool limited = false;
    unsigned long free_ispace = 0;

    static bool privileged(const who& w) { return w.caps & CAP(CAP_SYS_ADMIN); }
    // A name shorter than the prefix compares unequal, so no length check is needed.
    static bool starts(const std::string& n, const char* p) { return n.compare(0, std::strlen(p), p) == 0; }

    // The mode bits the caller has on the object.
    static int access_bits(const who& w, const obj& o)
    {
        if (w.caps & CAP(CAP_DAC_OVERRIDE))
            return 7;
        unsigned m = o.mode;
        // Just one class applies, as in the kernel: an owner is not given the group or other bits
        // when its own are missing. For mode 0640, OWNER gets 6 and OTHER gets 0.
        if (w.uid == o.uid)
            return int((m >> 6) & 7);
        if (w.gid == o.gid)
            return int((m >> 3) & 7);
        return int(m & 7);
    }
    static long name_error(const std::string& n)
    {
        // The pool has names of 255 and 256 bytes to test both sides of the upper limit.
        return n.empty() || n.size() > XATTR_NAME_LEN_MAX ? -ERANGE : 0;
    }
    // The name-space rules, the permission bits, the capability rules of
    // "security." writes and the handler lookup, in that order.
    static long check(const who& w, const obj& o, const std::string& n, bool write)
    {
        bool regdir = S_ISREG(o.mode) || S_ISDIR(o.mode);
        // These two skip the mode bits. Writes to "security." are judged further down, and
        // "system." names find no handler at the end of this model.
        if (starts(n, "security.") || starts(n, "system.")) {
        } else if (starts(n, "trusted.")) {
            if (!privileged(w))
                return write ? -EPERM : -ENODATA;
        } else {
            if (starts(n, "user.")) {
                // "user." attributes exist on regular files and directories only, so the link
                // itself and the device node refuse them even to a privileged caller.
                if (!regdir)
                    return write ? -EPERM : -ENODATA;
                // In a sticky directory the write bit is not enough. /t/s has mode 01777, yet
                // OTHER gets -EPERM there because it neither owns the directory nor holds
                // CAP_FOWNER.
                if (write && S_ISDIR(o.mode) && (o.mode & S_ISVTX) && w.uid != o.uid && !(w.caps & CAP(CAP_FOWNER)))
                    return -EPERM;
            }
            // Names with an unknown prefix are checked here as well, so "other.o" on /t/f gives
            // OTHER -EACCES and gives OWNER -EOPNOTSUPP.
            if (!(access_bits(w, o) & (write ? MAY_WRITE : MAY_READ)))
                return -EACCES;
        }
        // Comes before the handler lookup, so an unprivileged write to the bare "security." gives
        // -EPERM and not -EINVAL.
        if (write && starts(n, "security.") && !privileged(w))
            return -EPERM;
        for (const char* p : {"security.", "trusted.", "user."}) {
            // A prefix with nothing behind it finds its handler but names no attribute.
            if (starts(n, p))
                return n.size() == std::strlen(p) ? -EINVAL : 0;
        }
        return -EOPNOTSUPP;
    }

    long set(const who& w, const obj& o, const std::string& n, const std::string& v, int flags)
    {
        // The walk draws flags from 0 to 4, and 4 is the unknown bit that must fail before the
        // name is looked at.
        if (flags & ~3)
            return -EINVAL;
        if (long e = name_error(n))
            return e;
        if (v.size() > XATTR_VALUE_SIZE_MAX)
            return -E2BIG;
        if (long e = check(w, o, n, true))
            return e;
        auto& st = store[o.node];
        unsigned long space = 40 + v.size() + n.size();
        // The new record must fit while the old one is still charged, so even a replacement by a
        // smaller value can run out of space. This also comes before the tests on the flags.
        if (limited && free_ispace < space)
            return -ENOSPC;
        auto it = st.find(n);
        if (it != st.end() && (flags & XATTR_CREATE))
            return -EEXIST;
        if (it == st.end() && (flags & XATTR_REPLACE))
            return -ENODATA;
        // Charges the new record and gives back the old one. Replacing 7 bytes with 300 under
        // "user.a" takes 40 + 300 + 6 = 346 and returns 53, a net cost of 293.
        if (limited) {
            free_ispace -= space;
            if (it != st.end())
                free_ispace += 40 + it->second.size() + n.size();
        }
        st[n] = v;
        return 0;
    }
    long get(const who& w, const obj& o, const std::string& n, size_t size, std::string* out)
    {
        if (long e = name_error(n))
            return e;
        if (long e = check(w, o, n, false))
            return e;
        auto& st = store[o.node];
        auto it = st.find(n);
        if (it == st.end())
            return -ENODATA;
        if (size == 0)
            return long(it->second.size());
        // A larger buffer counts as one of the maximum size, so 70000 acts as 65536. A buffer of
        // 299 bytes for a 300-byte value gives -ERANGE.
        if (std::min(size, XATTR_VALUE_SIZE_MAX) < it->second.size())
            return size >= XATTR_VALUE_SIZE_MAX ? -E2BIG : -ERANGE;
        *out = it->second;
        return long(it->second.size());
    }
    // Listing takes no permission on the object: only the "trusted." names depend on the caller,
    // and they are left out without an error.
    long list(const who& w, const obj& o, size_t size, std::string* out)
    {
        std::string all;
        // Greatest name first.
        for (auto it = store[o.node].rbegin(); it != store[o.node].rend(); ++it) {
            if (starts(it->first, "trusted.") && !privileged(w))
                continue;
            all += it->first;
            all += '\0';
        }
        if (size == 0)
            return long(all.size());
        if (std::min(size, XATTR_LIST_SIZE_MAX) < all.size())
            return size >= XATTR_LIST_SIZE_MAX ? -E2BIG : -ERANGE;
        *out = all;
        return long(all.size());
    }
    long remove(const who& w, const obj& o, const std::string& n)
    {
        if (long e = name_error(n))
            return e;
        if (long e = check(w, o, n, true))
            return e;
        auto& st = store[o.node];
        auto it = st.find(n);
        if (it == st.end())
            return -ENODATA;
        // Gives back the whole charge. This has to come before the erase, which ends the life of
        // the entry that it points to.
        if (limited)
            free_ispace += 40 + it->second.size() + n.size();
        st.erase(it);
        return 0;
    }
};

std::vector<std::string> name_pool()
{
    return {
        "user.a",
        "user.b",
        "user.a1",
        "user.a2",
        "user." + std::string(250, 'n'),  // 255 bytes
        "user." + std::string(251, 'n'),  // 256 bytes
        "",
        "user.",
        "trusted.t",
        "trusted.",
        "security.s",
        "security.",
        "other.o",
    };
}

std::string value_of(std::mt19937& rng)
{
    // Includes the empty value, the largest one accepted and one byte more. The large sizes also
    // use up a limited instance, so that -ENOSPC is met.
    static const size_t sizes[] = {0, 1, 7, 300, 65536, 65537};
    size_t n = sizes[rng() % std::size(sizes)];
    std::string v(n, '\0');
    for (auto& ch : v)
        ch = char(rng());
    return v;
}

// The parameter says whether the instance has an inode limit, and with it a bounded space for
// attributes.
class TmpfsXattrWalk : public TmpfsXattr, public ::testing::WithParamInterface<bool> {};

TEST_P(TmpfsXattrWalk, AgreesWithTheModel)
{
    bool limited = GetParam();
    if (limited) {
        char opts[] = "nr_inodes=200";
        ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0, opts), 0);
    } else {
        ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0), 0);
    }
    make_objects();
    shmem_sb* sbinfo = SHMEM_SB(ino("/t")->i_sb);
    xmodel m;
    m.limited = limited;
    // Read after make_objects, so that what the objects themselves cost is already taken off and
    // only attribute charges move the figure from here on.
    m.free_ispace = sbinfo->free_ispace;

    std::mt19937 rng(limited ? 31 : 17);
    std::vector<std::string> names = name_pool();
    for (int step = 0; step < 3000; step++) {
        const obj& o = OBJECTS[rng() % std::size(OBJECTS)];
        const who& w = CALLERS[rng() % std::size(CALLERS)];
        const std::string& n = names[rng() % names.size()];
        as_caller c(w.uid, w.gid, w.caps);
        SCOPED_TRACE(testing::Message() << "step " << step << " " << o.path << (o.follow ? "" : " (link)")
                                        << " uid " << w.uid << " name '" << n.substr(0, 12) << "'");
        switch (rng() % 4) {
        case 0: {
            std::string v = value_of(rng);
            int flags = int(rng() % 5);
            // ASSERT and not EXPECT: after one difference the model and the store no longer hold
            // the same data, and later failures would mean nothing.
            ASSERT_EQ(setx(o.path, n, v, flags, o.follow), m.set(w, o, n, v, flags)) << "set " << v.size();
            break;
        }
        case 1: {
            std::string want;
            // 6 and 299 are one short of the value sizes 7 and 300, and 70000 is past the largest
            // value.
            static const size_t sizes[] = {0, 1, 6, 299, 65536, 70000};
            size_t size = sizes[rng() % std::size(sizes)];
            long r = getx(o.path, n, size, o.follow);
            ASSERT_EQ(r, m.get(w, o, n, size, &want)) << "get " << size;
            // With size 0 the call returns a length but writes nothing, so READBUF would still
            // hold the result of an older call.
            if (r > 0 && size) {
                ASSERT_EQ(get_user_bytes(READBUF, size_t(r)), want);
            }
            break;
        }
        case 2: {
            std::string want;
            // The model is asked for the length first, so that an exact buffer and one that is a
            // byte short are among the sizes tried. An empty list gives 0 for both.
            long total = m.list(w, o, 0, &want);
            size_t sizes[] = {0, 1, size_t(total), size_t(total ? total - 1 : 0), 65536};
            size_t size = sizes[rng() % std::size(sizes)];
            long r = listx(o.path, size, o.follow);
            ASSERT_EQ(r, m.list(w, o, size, &want)) << "list " << size;
            if (r > 0 && size) {
                ASSERT_EQ(get_user_bytes(READBUF, size_t(r)), want);
            }
            break;
        }
        default:
            ASSERT_EQ(removex(o.path, n, o.follow), m.remove(w, o, n)) << "remove";
            break;
        }
        if (limited) {
            // Checked after every step, since reads and refused writes must leave the space
            // unchanged too.
            ASSERT_EQ(sbinfo->free_ispace, m.free_ispace);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Instances, TmpfsXattrWalk, ::testing::Values(false, true));

// An evicted file's attributes are freed, and a limited instance gets back
// the inode space they were charged.
TEST_F(TmpfsXattr, EvictionGivesBackTheAttributesSpace)
{
    char opts[] = "nr_inodes=200";
    ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0, opts), 0);
    shmem_sb* sbinfo = SHMEM_SB(ino("/t")->i_sb);
    // Taken before the file exists, so the final comparison covers the inode itself as well as its
    // attributes.
    const unsigned long before = sbinfo->free_ispace;
    as_caller c(0, 0, CAP_VALID_MASK);
    ASSERT_EQ(call(sys_mknod, put_str(PATHBUF, "/t/e"), S_IFREG | 0600, 0), 0);
    ASSERT_EQ(setx("/t/e", "user.a", std::string(100, 'x'), 0), 0);
    ASSERT_EQ(setx("/t/e", "trusted.b", "v", 0), 0);
    EXPECT_LT(sbinfo->free_ispace, before);
    ASSERT_EQ(call(sys_unlink, put_str(PATHBUF, "/t/e")), 0);
    // By the model's formula the attributes cost 40 + 100 + 6 = 146 and 40 + 1 + 9 = 50. Nothing
    // holds the file open, so the unlink must return these 196 bytes along with the inode's own
    // share.
    EXPECT_EQ(sbinfo->free_ispace, before);
}

TEST_F(TmpfsXattr, ListingRunsFromTheGreatestNameAndDescriptorFormsWork)
{
    ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0), 0);
    make_objects();
    as_caller c(OWNER, OWNER_GROUP, 0);
    ASSERT_EQ(setx("/t/f", "user.a1", "x", 0), 0);
    ASSERT_EQ(setx("/t/f", "user.a2", "", 0), 0);
    ASSERT_EQ(listx("/t/f", 100), 16);
    // The explicit length is needed because the literal contains nulls; without it the string
    // would end after the first name.
    EXPECT_EQ(get_user_bytes(READBUF, 16), std::string("user.a2\0user.a1\0", 16));
    // An empty value is an attribute, not a removal.
    EXPECT_EQ(getx("/t/f", "user.a2", 0), 0);

    // Builds a descriptor by hand from the kernel's open path. Once fd_install has run, the file
    // belongs to the descriptor table and is dropped through close_fd, not directly.
    open_flags op;
    const open_how how = build_open_how(O_RDONLY, 0);
    ASSERT_EQ(build_open_flags(&how, &op), 0);
    filename* name = getname_kernel("/t/f");
    ASSERT_FALSE(IS_ERR(name));
    file* f = do_filp_open(int(AT_FDCWD), name, &op);
    putname(name);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    int fd = get_unused_fd_flags(0);
    ASSERT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    put(VALUEBUF, "abc", 3);
    // The descriptor is open for reading only, and the write to the attribute still succeeds:
    // permission follows from the inode and the caller, not from the open mode.
    EXPECT_EQ(call(sys_fsetxattr, unsigned(fd), put_str(NAMEBUF, "user.fd"), VALUEBUF, 3, 0), 0);
    EXPECT_EQ(call(sys_fgetxattr, unsigned(fd), put_str(NAMEBUF, "user.fd"), READBUF, 3), 3);
    EXPECT_EQ(get_user_bytes(READBUF, 3), "abc");
    // The two names from before take 16 bytes, and "user.fd" with its null adds 8.
    EXPECT_EQ(call(sys_flistxattr, unsigned(fd), READBUF, 0), 24);
    EXPECT_EQ(call(sys_fremovexattr, unsigned(fd), put_str(NAMEBUF, "user.fd")), 0);
    EXPECT_EQ(call(sys_fremovexattr, unsigned(fd), put_str(NAMEBUF, "user.fd")), -ENODATA);
    EXPECT_EQ(close_fd(unsigned(fd)), 0);
    EXPECT_EQ(call(sys_fgetxattr, unsigned(fd), put_str(NAMEBUF, "user.fd"), READBUF, 3), -EBADF);
    EXPECT_EQ(getx("/t/missing", "user.a1", 0), -ENOENT);
}

// Removing an attribute needs no memory of its own; a lock context without
// leases must not make it allocate a lease breaker's record either.
TEST_F(TmpfsXattr, LocksWithoutLeasesNeedNoBreakOfDelegations)
{
    ASSERT_EQ(filelock_init(), 0);
    ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0), 0);
    make_objects();
    as_caller c(OWNER, OWNER_GROUP, 0);
    ASSERT_EQ(setx("/t/f", "user.a", "x", 0), 0);
    path p;
    ASSERT_EQ(kern_path("/t/f", 0, &p), 0);
    // Gives the inode a lock context that holds no lease, which is the state the removal has to
    // pass through without allocating.
    ASSERT_NE(locks_get_lock_context(d_inode(p.dentry), F_WRLCK), nullptr);
    {
        // The scope encloses the removal alone. The lookup, the lock context and the final read
        // may need memory, so they stay outside.
        fault::scope no_memory;
        EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, p.dentry, "user.a"), 0);
    }
    path_put(&p);
    EXPECT_EQ(getx("/t/f", "user.a", 0), -ENODATA);
}

TEST_F(TmpfsXattr, FileCapabilitiesAndChangeTimes)
{
    ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0), 0);
    make_objects();
    as_caller c(0, 0, CAP_VALID_MASK);
    // A revision-2 capability value, little-endian: magic with the
    // effective flag, then permitted and inheritable words.
    std::string cap = {0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    inode* f = ino("/t/f");
    // Moves the clock 1000 seconds past the file's change time, so an updated stamp cannot be
    // confused with the old one however coarse the clock is.
    timespec64 later = {f->i_ctime.tv_sec + 1000, 0};
    ASSERT_EQ(do_settimeofday64(&later), 0);
    ASSERT_EQ(setx("/t/f", "security.capability", cap, 0), 0);
    EXPECT_GE(f->i_ctime.tv_sec, later.tv_sec);
    ASSERT_EQ(getx("/t/f", "security.capability", 0), 20);
    ASSERT_EQ(getx("/t/f", "security.capability", 64), 20);
    EXPECT_EQ(get_user_bytes(READBUF, 20), cap);
    EXPECT_EQ(getx("/t/f", "security.capability", 19), -ERANGE);
    // Seven bytes cannot hold the header and its capability words, so the value is refused before
    // it replaces the stored one.
    EXPECT_EQ(setx("/t/f", "security.capability", cap.substr(0, 7), 0), -EINVAL);
    EXPECT_EQ(removex("/t/f", "security.capability"), 0);
    EXPECT_EQ(getx("/t/f", "security.capability", 64), -ENODATA);
}

// ---- ACLs end to end ------------------------------------------------------------------

struct aent {
    // Entries in the raw form of the attribute, with the tag numbers written out: 1 owner, 2 named
    // user, 4 owning group, 0x10 mask and 0x20 other.
    u16 tag, perm;
    u32 id;
};

// Writes every field as given, lowest byte first, and checks nothing, so it can build broken
// values too. Ids are not filled in: entries without a qualifier must be given NONE. Five entries
// make 4 + 5 * 8 = 44 bytes.
std::string acl_value(std::initializer_list<aent> es, u32 version = 2)
{
    std::string b;
    auto le = [&](u32 v, int n) {
        for (int i = 0; i < n; i++)
            b.push_back(char(v >> (8 * i)));
    };
    le(version, 4);
    for (const aent& e : es) {
        le(e.tag, 2);
        le(e.perm, 2);
        le(e.id, 4);
    }
    return b;
}

constexpr u32 NONE = 0xffffffff;
const char ACCESS[] = "system.posix_acl_access";
const char DEFAULT[] = "system.posix_acl_default";

TEST_F(TmpfsXattr, AccessAclGrantsNamedUsersAndFollowsChmod)
{
    ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0), 0);
    make_objects();
    std::string acl = acl_value({{1, 6, NONE}, {2, 4, OTHER}, {4, 0, NONE}, {0x10, 4, NONE}, {0x20, 0, NONE}});
    {
        as_caller c(OTHER, OTHER_GROUP, 0);
        // Neither the owner nor privileged, so this caller may not set the ACL, whatever the
        // entries would grant it.
        EXPECT_EQ(setx("/t/f", ACCESS, acl, 0), -EPERM);
    }
    inode* f = ino("/t/f");
    {
        as_caller c(OWNER, OWNER_GROUP, 0);
        ASSERT_EQ(setx("/t/f", ACCESS, acl, 0), 0);
        // The mask is the group class of the mode.
        EXPECT_EQ(f->i_mode & 07777, 0640);
        ASSERT_EQ(getx("/t/f", ACCESS, 0), long(acl.size()));
        ASSERT_EQ(getx("/t/f", ACCESS, acl.size()), long(acl.size()));
        EXPECT_EQ(get_user_bytes(READBUF, acl.size()), acl);
        EXPECT_EQ(getx("/t/f", ACCESS, acl.size() - 1), -ERANGE);
        ASSERT_EQ(setx("/t/f", "user.z", "1", 0), 0);
        // The ACL is listed ahead of the names from the attribute store, although "user.z" is the
        // greater name.
        std::string names = std::string(ACCESS) + '\0' + "user.z" + '\0';
        ASSERT_EQ(listx("/t/f", 100), long(names.size()));
        EXPECT_EQ(get_user_bytes(READBUF, names.size()), names);
    }
    {
        as_caller c(OTHER, OTHER_GROUP, 0);
        // The named entry gives 4 and the mask is 4, so a read passes and a write does not.
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, f, MAY_READ), 0);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, f, MAY_WRITE), -EACCES);
    }
    {
        as_caller c(3000, 300, 0);
        // No entry matches this caller, which leaves other with 0.
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, f, MAY_READ), -EACCES);
    }
    {
        // chmod rewrites the mask: the named user loses its read.
        as_caller c(OWNER, OWNER_GROUP, 0);
        ASSERT_EQ(chmod("/t/f", 0610), 0);
        ASSERT_EQ(getx("/t/f", ACCESS, acl.size()), long(acl.size()));
        // Only the mask has changed, from 4 to 1. The named user keeps its 4 in the entry, but 4 &
        // 1 leaves nothing of it.
        EXPECT_EQ(get_user_bytes(READBUF, acl.size()),
                  acl_value({{1, 6, NONE}, {2, 4, OTHER}, {4, 0, NONE}, {0x10, 1, NONE}, {0x20, 0, NONE}}));
    }
    {
        as_caller c(OTHER, OTHER_GROUP, 0);
        EXPECT_EQ(inode_permission(&nop_mnt_idmap, f, MAY_READ), -EACCES);
    }
    as_caller c(OWNER, OWNER_GROUP, 0);
    // An ACL the mode expresses is kept as the mode alone.
    ASSERT_EQ(setx("/t/f", ACCESS, acl_value({{1, 7, NONE}, {4, 5, NONE}, {0x20, 1, NONE}}), 0), 0);
    // The three entries 7, 5 and 1 become the digits of the mode. The null slot then records that
    // there is no ACL, and a read finds none.
    EXPECT_EQ(f->i_mode & 07777, 0751);
    EXPECT_EQ(f->i_acl, nullptr);
    EXPECT_EQ(getx("/t/f", ACCESS, 0), -ENODATA);
    // Empty values and bare headers remove; broken values are refused.
    ASSERT_EQ(setx("/t/f", ACCESS, acl, 0), 0);
    // The ACL is set again before each form of removal, so that the -ENODATA afterwards comes from
    // that removal and not from an earlier one.
    EXPECT_EQ(setx("/t/f", ACCESS, "", 0), 0);
    EXPECT_EQ(getx("/t/f", ACCESS, 0), -ENODATA);
    ASSERT_EQ(setx("/t/f", ACCESS, acl, 0), 0);
    EXPECT_EQ(setx("/t/f", ACCESS, acl_value({}), 0), 0);
    EXPECT_EQ(getx("/t/f", ACCESS, 0), -ENODATA);
    EXPECT_EQ(setx("/t/f", ACCESS, acl_value({{1, 7, NONE}}, 1), 0), -EOPNOTSUPP);
    // One entry makes 12 bytes; the added character leaves a remainder that is not a whole entry.
    EXPECT_EQ(setx("/t/f", ACCESS, acl_value({{1, 7, NONE}}) + "x", 0), -EINVAL);
    // A named user without a mask decodes well but fails validation.
    EXPECT_EQ(setx("/t/f", ACCESS, acl_value({{1, 7, NONE}, {2, 4, OTHER}, {4, 0, NONE}, {0x20, 0, NONE}}), 0),
              -EINVAL);
    ASSERT_EQ(setx("/t/f", ACCESS, acl, 0), 0);
    EXPECT_EQ(removex("/t/f", ACCESS), 0);
    EXPECT_EQ(getx("/t/f", ACCESS, 0), -ENODATA);
    // Default ACLs belong to directories; removing one elsewhere is harmless.
    EXPECT_EQ(setx("/t/f", DEFAULT, acl, 0), -EACCES);
    EXPECT_EQ(removex("/t/f", DEFAULT), 0);
    // Asked of the link itself and not of its target: a symbolic link has no ACLs.
    EXPECT_EQ(getx("/t/l", ACCESS, 0, false), -EOPNOTSUPP);
}

TEST_F(TmpfsXattr, DefaultAclDecidesNewModesInsteadOfTheUmask)
{
    ASSERT_EQ(mount_at("tmpfs", "/t", "tmpfs", 0), 0);
    make_objects();
    as_caller c(OWNER, OWNER_GROUP, 0);
    std::string def = acl_value({{1, 7, NONE}, {4, 5, NONE}, {0x20, 0, NONE}});
    ASSERT_EQ(setx("/t/d", DEFAULT, def, 0), 0);
    // Strict enough to show whether it is used: applied to 0666 it would give 0600, while the
    // default ACL gives 0640.
    current->fs->umask = 077;

    ASSERT_EQ(call(sys_mknod, put_str(PATHBUF, "/t/d/n"), S_IFREG | 0666, 0), 0);
    EXPECT_EQ(ino("/t/d/n")->i_mode & 07777, 0640);
    // The inherited entries 6, 4 and 0 say no more than the mode, so no access ACL is kept. A
    // regular file does not receive a default ACL either.
    EXPECT_EQ(getx("/t/d/n", ACCESS, 0), -ENODATA);
    EXPECT_EQ(getx("/t/d/n", DEFAULT, 0), -ENODATA);

    // A subdirectory inherits the default ACL itself.
    ASSERT_EQ(call(sys_mkdir, put_str(PATHBUF, "/t/d/sub"), 0777), 0);
    // 0777 bounded by the entries 7, 5 and 0 is 0750. The umask would have made it 0700.
    EXPECT_EQ(ino("/t/d/sub")->i_mode & 07777, 0750);
    ASSERT_EQ(getx("/t/d/sub", DEFAULT, def.size()), long(def.size()));
    EXPECT_EQ(get_user_bytes(READBUF, def.size()), def);

    // With named entries the new file keeps an access ACL.
    std::string named = acl_value({{1, 7, NONE}, {2, 7, OTHER}, {4, 5, NONE}, {0x10, 7, NONE}, {0x20, 5, NONE}});
    ASSERT_EQ(setx("/t/d", DEFAULT, named, 0), 0);
    ASSERT_EQ(call(sys_mknod, put_str(PATHBUF, "/t/d/m"), S_IFREG | 0640, 0), 0);
    // The requested 0640 bounds the owner to 6, the mask to 4 and other to 0. The group digit is
    // the mask; the group entry keeps its 5 and the named user its 7, as the value read below
    // shows.
    EXPECT_EQ(ino("/t/d/m")->i_mode & 07777, 0640);
    ASSERT_EQ(getx("/t/d/m", ACCESS, 100), long(named.size()));
    EXPECT_EQ(get_user_bytes(READBUF, named.size()),
              acl_value({{1, 6, NONE}, {2, 7, OTHER}, {4, 5, NONE}, {0x10, 4, NONE}, {0x20, 0, NONE}}));

    // Without a default ACL the umask applies.
    ASSERT_EQ(call(sys_mknod, put_str(PATHBUF, "/t/u"), S_IFREG | 0666, 0), 0);
    EXPECT_EQ(ino("/t/u")->i_mode & 07777, 0600);
    // A umask left at 077 would affect whatever this task creates next: the 01777 in make_objects
    // would become 01700.
    current->fs->umask = 0;
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
