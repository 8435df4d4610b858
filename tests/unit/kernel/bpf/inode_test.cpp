// The BPF file system as a process uses it: an instance mounted at /bpf in a
// namespace whose root is tmpfs, maps and links pinned and opened again with
// BPF_OBJ_PIN and BPF_OBJ_GET, the references pins hold through unlink,
// rename, hard links and unmounting, the dot-name rule, the umask and access
// checks, the map dump of pinned map files, the "mode" option, the links a
// preload provider pins at mount, and the mount point under sysfs.
#include <orvek/bpf.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/init_syscalls.h>
#include <orvek/kstat.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/stat.h>

#include <string>
#include <vector>

#include "fs/tmpfs_ns.h"
#include "kernel/bpf/iter_support.h"
#include "test_map.h"

namespace bpf_inode_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_link;
using orvek::bpf_map;
using orvek::u32;

constexpr unsigned long NR_read = 3, NR_open = 5, NR_close = 6, NR_rename = 38, NR_pipe2 = 317;
// User memory is shared out by hand: the attribute record at UBASE, a path at 0x200, a second path
// for rename at 0x300, an element's key at 0x400 and value at 0x408, and read data at 0x1000.
// Pieces used in the same call must not overlap.
constexpr unsigned long PATH_AT = UBASE + 0x200;  // past the attribute record
constexpr unsigned long RBUF = UBASE + 0x1000;

// The dump's line for an element of the test map.
void tmap_seq_show(bpf_map* map, void* key, orvek::seq_file* m)
{
    // The key is used directly as an index into the value array. The value is copied out as 8
    // bytes, so value_size must be at least 8.
    u32 k = *static_cast<u32*>(key);
    orvek::u64 v;
    std::memcpy(&v, tmap_of(map)->values + size_t(k) * map->value_size, sizeof(v));
    orvek::seq_printf(m, "%u: %llu\n", k, static_cast<unsigned long long>(v));
}

// The test map type with element printing.
const orvek::bpf_map_ops tmap_show_ops = [] {
    // A copy of the plain test map with one hook added, so maps of this type are counted in the
    // same way as the others.
    orvek::bpf_map_ops ops = tmap_ops;
    ops.map_seq_show_elem = tmap_seq_show;
    return ops;
}();

constexpr unsigned SHOW_TYPE = orvek::BPF_MAP_TYPE_HASH;

// Compared with the fixture's made_links at the end of a test, so a leaked or doubly freed link
// shows up as a difference.
int link_deallocs;
void tlink_release(bpf_link*) {}
void tlink_dealloc(bpf_link* link)
{
    link_deallocs++;
    // Pairs with the kzalloc in new_link; the link belongs to its reference count and is freed
    // here when the last reference goes.
    orvek::kfree(link);
}
const orvek::bpf_link_ops tlink_ops = {.release = tlink_release, .dealloc = tlink_dealloc};

// A test provider of preloaded links: the links it hands out, or its error.
std::vector<std::pair<std::string, bpf_link*>> preload_links;
int preload_error;
// Fills the caller's array first and returns the error afterwards, so a failing provider still
// leaves links in the array that the mount must ignore. The array needs room for as many entries
// as preload_links has.
int test_preload(orvek::bpf_preload_info* obj)
{
    for (size_t i = 0; i < preload_links.size(); i++) {
        // Copies at most one byte less than the field holds, so the name is terminated only if the
        // caller passed a zeroed array.
        std::strncpy(obj[i].link_name, preload_links[i].first.c_str(), sizeof(obj[i].link_name) - 1);
        obj[i].link = preload_links[i].second;
    }
    return preload_error;
}
// A null owner means that no module stands behind the provider.
const orvek::bpf_preload_ops test_provider = {.preload = test_preload, .owner = nullptr};

// Fixture with a fresh namespace and an instance at /bpf. Descriptors made through its helpers are
// closed at the end, after which the numbers of maps and links made and freed must agree.
class BpfFs : public tmpfsns::TmpfsNamespace {
protected:
    unsigned long saved_pgdir = 0;
    std::vector<long> fds;
    int made_links = 0;

    void SetUp() override
    {
        // Saved before the base class sets up, so that TearDown can put back the page directory
        // the task came with.
        saved_pgdir = orvek::current->thread.page_dir;
        TmpfsNamespace::SetUp();
        for (unsigned t : TEST_TYPES)
            map_types[t] = &tmap_ops;
        // Set after the loop, so the printing type wins this slot even if TEST_TYPES names it too.
        map_types[SHOW_TYPE] = &tmap_show_ops;
        counts = {};
        // The reset above leaves 0 here, which is also a valid key, so the field needs its own
        // start value.
        counts.vanish_key = -1;
        link_deallocs = 0;
        ASSERT_EQ(orvek::init_mkdir("/bpf", 0755), 0);
        ASSERT_EQ(mount_at("bpf", "/bpf", "bpf", 0), 0);
    }

    // The order matters: descriptors go first, then the namespace with the pins still in it, then
    // the queued work that frees the objects. The counts can be compared only after that.
    void TearDown() override
    {
        for (long fd : fds)
            sys(NR_close, ularg(fd));
        TmpfsNamespace::TearDown();
        wq_boot::run_queued_work();
        for (unsigned t : TEST_TYPES)
            map_types[t] = nullptr;
        map_types[SHOW_TYPE] = nullptr;
        orvek::current->thread.page_dir = saved_pgdir;
        // Translations cached under the test's page directory must not be used once the old one is
        // back.
        orvek::local_flush_tlb_all();
        EXPECT_EQ(counts.alloc, counts.free) << "every map is freed";
        EXPECT_EQ(link_deallocs, made_links) << "every link is freed";
    }

    static long sys(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
    {
        return orvek::host_syscall(nr, a0, a1, a2, 0, 0);
    }
    // Registers a descriptor for closing in TearDown and returns it unchanged. Negative errors
    // pass through unregistered, so calls that are expected to fail can be wrapped too.
    long keep(long fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    void close_fd(long fd)
    {
        ASSERT_EQ(sys(NR_close, ularg(fd)), 0);
        // Without this TearDown would close the number a second time, and by then it could belong
        // to a newer descriptor.
        std::erase(fds, fd);
    }
    // Lets releases, grace periods and the deferred frees run.
    static void settle()
    {
        // This has to come first, as file releases and grace periods can queue the work that the
        // next line runs.
        walkfs::settle();
        wq_boot::run_queued_work();
    }

    long new_map(unsigned type = orvek::BPF_MAP_TYPE_ARRAY) { return keep(bpf(orvek::BPF_MAP_CREATE, array_attr(type))); }
    long new_link()
    {
        auto* link = static_cast<bpf_link*>(orvek::kzalloc(sizeof(bpf_link), orvek::GFP_KERNEL));
        // No program is attached; the tests that use this link need just its lifetime and its
        // file.
        orvek::bpf_link_init(link, orvek::BPF_LINK_TYPE_NETNS, &tlink_ops, nullptr);
        made_links++;
        orvek::bpf_link_primer p;
        // Priming prepares the id and the descriptor, and settling makes them visible and returns
        // the descriptor. In between the link cannot be reached from user space.
        EXPECT_EQ(orvek::bpf_link_prime(link, &p), 0);
        return keep(orvek::bpf_link_settle(&p));
    }
    // Returns a borrowed pointer: the reference taken by the lookup is dropped at once, so
    // reference counts read later are not disturbed. The pointer is good only while a descriptor
    // or a pin holds the link. A descriptor that is not a link gives null.
    static bpf_link* link_of(long fd)
    {
        bpf_link* link = orvek::bpf_link_get_from_fd(u32(fd));
        if (orvek::IS_ERR(link))
            return nullptr;
        orvek::bpf_link_put_direct(link);
        return link;
    }

    static long pin(long fd, const std::string& name)
    {
        bpf_attr a{};
        a.obj.bpf_fd = u32(fd);
        a.obj.pathname = uname(name, PATH_AT);
        return bpf(orvek::BPF_OBJ_PIN, a);
    }
    // Unlike pin, this yields a descriptor, so the result goes through keep and callers need to
    // close it only when the test depends on that.
    long get(const std::string& name, u32 flags = 0)
    {
        bpf_attr a{};
        a.obj.file_flags = flags;
        a.obj.pathname = uname(name, PATH_AT);
        return keep(bpf(orvek::BPF_OBJ_GET, a));
    }
    long open(const std::string& name, int flags = orvek::O_RDONLY)
    {
        return keep(sys(NR_open, uname(name, PATH_AT), ularg(flags)));
    }
    static orvek::umode_t mode_of(const std::string& name)
    {
        orvek::kstat st{};
        // A failed stat is reported with the file name, and the zeroed record then makes the
        // returned mode 0.
        EXPECT_EQ(orvek::init_stat(name.c_str(), &st, 0), 0) << name;
        return st.mode;
    }
    // The whole text of a file, read chunk bytes at a time.
    static std::string read_all(long fd, size_t chunk = 512)
    {
        std::string out;
        for (;;) {
            long n = sys(NR_read, ularg(fd), RBUF, chunk);
            // Both the end of the file and an error stop the loop; an error is recorded as a
            // failure, and the text read so far is returned.
            if (n <= 0) {
                EXPECT_EQ(n, 0);
                return out;
            }
            std::string part(size_t(n), '\0');
            get_bytes(RBUF, part.data(), part.size());
            out += part;
        }
    }
    static long update(long fd, u32 key, orvek::u64 value)
    {
        // The key takes 4 bytes and the value starts 8 bytes further on, which keeps the 8-byte
        // value aligned.
        put_bytes(UBASE + 0x400, &key, sizeof(key));
        put_bytes(UBASE + 0x408, &value, sizeof(value));
        bpf_attr a{};
        a.map_elem.map_fd = u32(fd);
        a.map_elem.key = UBASE + 0x400;
        a.map_elem.value = UBASE + 0x408;
        return bpf(orvek::BPF_MAP_UPDATE_ELEM, a);
    }
    // Returns just the status. The value lands at UBASE + 0x408, over what the last update put
    // there.
    static long lookup_elem(long fd, u32 key)
    {
        put_bytes(UBASE + 0x400, &key, sizeof(key));
        bpf_attr a{};
        a.map_elem.map_fd = u32(fd);
        a.map_elem.key = UBASE + 0x400;
        a.map_elem.value = UBASE + 0x408;
        return bpf(orvek::BPF_MAP_LOOKUP_ELEM, a);
    }
    // Runs fn without the capabilities that override file permissions.
    template <typename F>
    static void without_dac_override(F fn)
    {
        // Works on a copy of the credentials, so the task's own set stays as it was. The copy is
        // released only after the old set is in force again.
        orvek::cred* c = orvek::prepare_creds();
        c->cap_effective &= ~(orvek::cap_to_mask(orvek::CAP_DAC_OVERRIDE) | orvek::cap_to_mask(orvek::CAP_DAC_READ_SEARCH));
        const orvek::cred* old = orvek::override_creds(c);
        fn();
        orvek::revert_creds(old);
        orvek::put_cred(c);
    }
    // Calls the file system's own listing hook with a hand-made seq_file over a 256-byte buffer,
    // so just the options are returned and not a whole mount line.
    static std::string show_options(const std::string& mountpoint)
    {
        orvek::path p = lookup(mountpoint);
        EXPECT_NE(p.dentry, nullptr);
        std::vector<char> buf(256);
        orvek::seq_file m{};
        m.buf = buf.data();
        m.size = buf.size();
        orvek::dentry* root = p.mnt->mnt_root;
        root->d_sb->s_op->show_options(&m, root);
        // Dropped last, because root is borrowed from the mount that this path holds.
        orvek::path_put(&p);
        // The length comes from the count, as the hook does not have to terminate the text.
        return std::string(buf.data(), m.count);
    }
};

TEST_F(BpfFs, APinKeepsAMapAliveAndOpensAgainAsTheSameMap)
{
    long fd = new_map();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(update(fd, 1, 42), 0);
    // Kept for comparing addresses after the descriptor is closed; the pin made next is what keeps
    // the object alive.
    bpf_map* map = map_of(int(fd));
    ASSERT_EQ(pin(fd, "/bpf/m"), 0);
    EXPECT_EQ(mode_of("/bpf/m"), S_IFREG | 0600);  // umask 022
    close_fd(fd);
    settle();
    EXPECT_EQ(counts.free, 0) << "the pin holds the map";
    EXPECT_EQ(counts.release_uref, 0) << "and a user reference";

    long again = get("/bpf/m");
    ASSERT_GE(again, 0);
    EXPECT_EQ(map_of(int(again)), map);
    EXPECT_EQ(lookup_elem(again, 1), 0);
    close_fd(again);

    // Unlinking the last pin of a map nothing else uses frees it.
    ASSERT_EQ(orvek::init_unlink("/bpf/m"), 0);
    // With no descriptor left, removing the name drops the last user reference and the last
    // reference together, but the free itself is deferred.
    settle();
    EXPECT_EQ(counts.release_uref, 1);
    EXPECT_EQ(counts.free, 1);
}

TEST_F(BpfFs, RelativePathsStartAtTheDirectoryDescriptorOrTheWorkingDirectory)
{
    long map = new_map();
    ASSERT_GE(map, 0);
    ASSERT_EQ(orvek::init_mkdir("/bpf/d", 0755), 0);
    long dir = open("/bpf/d", orvek::O_RDONLY | orvek::O_DIRECTORY);
    ASSERT_GE(dir, 0);
    bpf_attr a{};
    a.obj.bpf_fd = u32(map);
    a.obj.file_flags = orvek::BPF_F_PATH_FD;
    a.obj.path_fd = int(dir);
    a.obj.pathname = uname("rel", PATH_AT);
    ASSERT_EQ(bpf(orvek::BPF_OBJ_PIN, a), 0);
    EXPECT_TRUE(exists("/bpf/d/rel"));
    // The record is used again for opening, which takes no object descriptor, so the field must be
    // 0.
    a.obj.bpf_fd = 0;
    EXPECT_GE(keep(bpf(orvek::BPF_OBJ_GET, a)), 0);

    ASSERT_EQ(orvek::init_chdir("/bpf/d"), 0);
    EXPECT_EQ(pin(map, "cwd"), 0);
    EXPECT_GE(get("cwd"), 0);
    EXPECT_TRUE(exists("/bpf/d/cwd"));
    // Moves the working directory out of /bpf, so that it no longer holds on to a directory of the
    // instance.
    ASSERT_EQ(orvek::init_chdir("/"), 0);
}

TEST_F(BpfFs, PinningFailsWithTheErrorOfEachStepAndKeepsNoReference)
{
    long map = new_map();
    ASSERT_GE(map, 0);
    ASSERT_EQ(sys(NR_pipe2, RBUF, 0), 0);
    int pipefd[2];
    get_bytes(RBUF, pipefd, sizeof(pipefd));
    // The pipe's ends were made by a raw system call, so they have to be registered by hand.
    keep(pipefd[0]);
    keep(pipefd[1]);
    ASSERT_EQ(orvek::init_mkdir("/plain", 0755), 0);
    // Provides the name for the -EEXIST row and also the second reference that the counts in the
    // loop expect.
    ASSERT_EQ(pin(map, "/bpf/taken"), 0);
    // One byte over the limit of 255 for a single name. The string must outlive the table, which
    // keeps a pointer into it.
    const std::string long_name = "/bpf/" + std::string(256, 'n');
    struct {
        const char* what;
        long fd;
        const char* path;
        long err;
    } const cases[] = {
        {"a pipe", pipefd[0], "/bpf/p", -EINVAL},
        {"a closed descriptor", 250, "/bpf/c", -EBADF},
        {"another file system", map, "/plain/m", -EPERM},
        {"a name with a dot", map, "/bpf/a.b", -EPERM},
        {"a taken name", map, "/bpf/taken", -EEXIST},
        {"a missing directory", map, "/bpf/none/m", -ENOENT},
        {"a name of 256 bytes", map, long_name.c_str(), -ENAMETOOLONG},
    };
    bpf_map* m = map_of(int(map));
    for (const auto& c : cases) {
        // The counts are compared after each row, so a step that fails without giving back its
        // reference is caught at the row that caused it.
        EXPECT_EQ(pin(c.fd, c.path), c.err) << c.what;
        EXPECT_EQ(orvek::atomic64_read(&m->refcnt), 2) << c.what << ": the descriptor's and the pin's";
        EXPECT_EQ(orvek::atomic64_read(&m->usercnt), 2) << c.what;
    }
    EXPECT_FALSE(exists("/plain/m"));
}

TEST_F(BpfFs, DotNamesAreAllowedOnlyInADirectoryWithoutModeBits)
{
    long map = new_map();
    ASSERT_GE(map, 0);
    ASSERT_EQ(orvek::init_mkdir("/bpf/open", 0755), 0);
    // A directory with no permission bits at all is what turns the dot rule off; the pins inside
    // still work here because the test's capabilities override the missing bits.
    ASSERT_EQ(orvek::init_mkdir("/bpf/bare", 0), 0);
    EXPECT_EQ(mode_of("/bpf/bare"), S_IFDIR);
    EXPECT_EQ(pin(map, "/bpf/open/x.y"), -EPERM);
    EXPECT_EQ(orvek::init_mkdir("/bpf/open/d.d", 0755), -EPERM);
    EXPECT_EQ(pin(map, "/bpf/bare/x.y"), 0);
    EXPECT_GE(get("/bpf/bare/x.y"), 0);
}

TEST_F(BpfFs, APinsModeIsReadWriteForTheOwnerLessTheUmask)
{
    long map = new_map();
    ASSERT_GE(map, 0);
    // The mode is 0600 with the umask's bits removed. A umask of 0177 touches neither owner bit
    // that is set, 0277 removes the write bit and leaves 0400, and 0777 leaves nothing.
    const struct {
        orvek::umode_t umask;
        orvek::umode_t mode;
    } cases[] = {{0, 0600}, {022, 0600}, {0077, 0600}, {0177, 0600}, {0277, 0400}, {0477, 0200}, {0777, 0}};
    int i = 0;
    for (const auto& c : cases) {
        fs.umask = int(c.umask);
        // A new name for each round, since pinning over an existing one fails with -EEXIST.
        std::string name = "/bpf/u" + std::to_string(i++);
        ASSERT_EQ(pin(map, name), 0);
        EXPECT_EQ(mode_of(name), S_IFREG | c.mode) << std::oct << c.umask;
    }
}

TEST_F(BpfFs, OpeningAPinnedMapGivesTheRequestedAccess)
{
    long map = new_map();
    ASSERT_GE(map, 0);
    ASSERT_EQ(update(map, 0, 7), 0);
    ASSERT_EQ(pin(map, "/bpf/m"), 0);
    const struct {
        u32 flags;
        long lookup, update;
    } cases[] = {
        {0, 0, 0},
        {orvek::BPF_F_RDONLY, 0, -EPERM},
        {orvek::BPF_F_WRONLY, -EPERM, 0},
    };
    for (const auto& c : cases) {
        long fd = get("/bpf/m", c.flags);
        ASSERT_GE(fd, 0) << c.flags;
        EXPECT_EQ(lookup_elem(fd, 0), c.lookup) << c.flags;
        EXPECT_EQ(update(fd, 0, 8), c.update) << c.flags;
        close_fd(fd);
    }
    // Asking for both restrictions is an error and does not mean read-write; that is what flags of
    // 0 give.
    EXPECT_EQ(get("/bpf/m", orvek::BPF_F_RDONLY | orvek::BPF_F_WRONLY), -EINVAL);
    bpf_map* m = map_of(int(map));
    // The two that remain are the first descriptor's and the pin's.
    EXPECT_EQ(orvek::atomic64_read(&m->usercnt), 2) << "each closed descriptor gave its reference back";
}

TEST_F(BpfFs, OpeningAPinChecksThePathTheFileAndItsKind)
{
    long map = new_map();
    ASSERT_GE(map, 0);
    ASSERT_EQ(pin(map, "/bpf/m"), 0);
    ASSERT_EQ(orvek::init_mkdir("/bpf/dir", 0755), 0);
    ASSERT_EQ(orvek::init_symlink("/bpf/m", "/bpf/sym"), 0);
    EXPECT_EQ(get("/bpf/none"), -ENOENT);
    // The path exists but is a directory and not a pinned object, hence -EACCES and not -ENOENT.
    EXPECT_EQ(get("/bpf/dir"), -EACCES);
    EXPECT_EQ(get("/bpf"), -EACCES);
    long via_link = get("/bpf/sym");
    ASSERT_GE(via_link, 0);
    EXPECT_EQ(map_of(int(via_link)), map_of(int(map)));

    ASSERT_EQ(orvek::init_chmod("/bpf/m", 0400), 0);
    // With the overriding capabilities the file's mode would not matter and the refusals below
    // would not happen.
    without_dac_override([&] {
        EXPECT_GE(get("/bpf/m", orvek::BPF_F_RDONLY), 0);
        EXPECT_EQ(get("/bpf/m", orvek::BPF_F_WRONLY), -EACCES);
        // Flags of 0 ask for reading and writing, so a file with mode 0400 refuses them just like
        // a write-only open.
        EXPECT_EQ(get("/bpf/m"), -EACCES);
    });
}

TEST_F(BpfFs, APinnedLinkOpensOnlyReadWrite)
{
    long link = new_link();
    ASSERT_GE(link, 0);
    bpf_link* l = link_of(link);
    ASSERT_EQ(pin(link, "/bpf/l"), 0);
    EXPECT_EQ(orvek::atomic64_read(&l->refcnt), 2);
    // A link has no read-only or write-only form, so either flag is refused outright instead of
    // giving a restricted descriptor.
    EXPECT_EQ(get("/bpf/l", orvek::BPF_F_RDONLY), -EINVAL);
    EXPECT_EQ(get("/bpf/l", orvek::BPF_F_WRONLY), -EINVAL);
    EXPECT_EQ(orvek::atomic64_read(&l->refcnt), 2) << "a refused open keeps no reference";
    long again = get("/bpf/l");
    ASSERT_GE(again, 0);
    EXPECT_EQ(link_of(again), l);
    close_fd(again);
    close_fd(link);
    // Nothing but the pin holds the link now; pending releases are run so that a premature free
    // would be seen.
    settle();
    EXPECT_EQ(link_deallocs, 0) << "the pin holds the link";
    ASSERT_EQ(orvek::init_unlink("/bpf/l"), 0);
    settle();
    EXPECT_EQ(link_deallocs, 1);
}

TEST_F(BpfFs, ObjectFilesThatCannotPrintRefuseOpening)
{
    long map = new_map();
    long link = new_link();
    long show = new_map(SHOW_TYPE);
    ASSERT_GE(map, 0);
    ASSERT_GE(link, 0);
    ASSERT_GE(show, 0);
    ASSERT_EQ(pin(map, "/bpf/m"), 0);
    ASSERT_EQ(pin(link, "/bpf/l"), 0);
    // A type that prints, but a map without a value type.
    ASSERT_EQ(pin(show, "/bpf/s"), 0);
    // Three different reasons lead to the same error: a map type without a printing hook, a link
    // that is not an iterator, and a printing type whose map has no value type.
    for (const char* name : {"/bpf/m", "/bpf/l", "/bpf/s"})
        EXPECT_EQ(open(name), -EIO) << name;
}

// An iterator program that writes "m" and the map's id for every map.
unsigned print_maps(const void* ctx, const orvek::bpf_insn*)
{
    auto* meta = iter_test::iter_arg<orvek::bpf_iter_meta*>(ctx, 0);
    auto* map = iter_test::iter_arg<bpf_map*>(ctx, 1);
    // The walk can call the program without a map, so the pointer must be checked before the id is
    // read.
    if (map)
        orvek::seq_printf(meta->seq.get(), "m%u\n", map->id);
    return 0;
}

TEST_F(BpfFs, APinnedIteratorLinkOpensAnIteratorThatRunsTheWalk)
{
    long map = new_map();
    ASSERT_GE(map, 0);
    orvek::bpf_prog* prog = iter_test::iter_prog("bpf_iter_bpf_map", print_maps);
    ASSERT_NE(prog, nullptr);
    long link = keep(iter_test::iter_link(prog));
    ASSERT_GE(link, 0);
    ASSERT_EQ(pin(link, "/bpf/maps"), 0);
    // The pin reads like an iterator file of the link.
    long f = open("/bpf/maps");
    ASSERT_GE(f, 0);
    // Three bytes at a time breaks up longer lines, so the walk must stop and resume without
    // losing or repeating text.
    std::string text = read_all(f, 3);
    // Searches for the line instead of comparing the whole text, because the walk covers maps in
    // the system beyond this one.
    EXPECT_NE(text.find("m" + std::to_string(map_of(int(map))->id) + "\n"), std::string::npos) << text;
    close_fd(f);
    // Each open is a walk of its own.
    long g = open("/bpf/maps");
    ASSERT_GE(g, 0);
    EXPECT_EQ(read_all(g), text);
    close_fd(g);
}

TEST_F(BpfFs, ReadingAPinnedMapWithAValueTypeDumpsItsElements)
{
    long fd = new_map(SHOW_TYPE);
    ASSERT_GE(fd, 0);
    // What a map created with BTF carries.
    map_of(int(fd))->btf_value_type_id = 1;
    // Pinned while the map has no elements; the last part reads through this name to show that the
    // pin keeps no snapshot.
    ASSERT_EQ(pin(fd, "/bpf/empty"), 0);
    ASSERT_EQ(update(fd, 1, 11), 0);
    ASSERT_EQ(update(fd, 3, 33), 0);
    ASSERT_EQ(pin(fd, "/bpf/m"), 0);
    const std::string header =
        "# WARNING!! The output is for debug purpose only\n"
        "# WARNING!! The output format will change\n";
    // The large size can take the whole dump in one read, while 7 bytes cuts through the header
    // lines, and both must give the same text.
    for (size_t chunk : {size_t(4096), size_t(7)}) {
        long f = open("/bpf/m");
        ASSERT_GE(f, 0);
        // Keys 0 and 2 were not set and must not appear, so the dump lists the elements present
        // and not the whole key range.
        EXPECT_EQ(read_all(f, chunk), header + "1: 11\n3: 33\n") << chunk;
        close_fd(f);
    }
    // The dump follows the map: a removed element is gone from the next.
    bpf_attr a{};
    u32 key = 1;
    put_bytes(UBASE + 0x400, &key, sizeof(key));
    a.map_elem.map_fd = u32(fd);
    a.map_elem.key = UBASE + 0x400;
    ASSERT_EQ(bpf(orvek::BPF_MAP_DELETE_ELEM, a), 0);
    long f = open("/bpf/empty");
    ASSERT_GE(f, 0);
    EXPECT_EQ(read_all(f), header + "3: 33\n");
    close_fd(f);
}

TEST_F(BpfFs, RenamesAndHardLinksShareThePinsReference)
{
    long fd = new_map();
    ASSERT_GE(fd, 0);
    bpf_map* m = map_of(int(fd));
    ASSERT_EQ(pin(fd, "/bpf/a"), 0);
    ASSERT_EQ(orvek::init_mkdir("/bpf/d", 0755), 0);
    ASSERT_EQ(orvek::init_link("/bpf/a", "/bpf/d/b"), 0);
    // The second path is placed 0x100 further on, since both strings must be in user memory during
    // the call.
    ASSERT_EQ(sys(NR_rename, uname("/bpf/a", PATH_AT), uname("/bpf/c", PATH_AT + 0x100)), 0);
    // The user reference belongs to the inode, so a second name adds none and a rename changes
    // none.
    EXPECT_EQ(orvek::atomic64_read(&m->usercnt), 2) << "one descriptor, one inode";
    EXPECT_EQ(orvek::init_rmdir("/bpf/d"), -ENOTEMPTY);
    close_fd(fd);
    // Removes one of the inode's two names with the descriptor already closed, leaving /bpf/d/b as
    // the only thing that holds the map.
    ASSERT_EQ(orvek::init_unlink("/bpf/c"), 0);
    settle();
    EXPECT_EQ(counts.free, 0) << "the other name still pins it";
    long again = get("/bpf/d/b");
    ASSERT_GE(again, 0);
    close_fd(again);
    ASSERT_EQ(orvek::init_unlink("/bpf/d/b"), 0);
    EXPECT_EQ(orvek::init_rmdir("/bpf/d"), 0);
    settle();
    EXPECT_EQ(counts.free, 1);
}

TEST_F(BpfFs, UnmountingReleasesEveryPin)
{
    long map = new_map();
    long link = new_link();
    ASSERT_GE(map, 0);
    ASSERT_GE(link, 0);
    ASSERT_EQ(orvek::init_mkdir("/bpf/deep", 0755), 0);
    // One pin lies in a subdirectory, so the unmount has to release more than the entries of the
    // root.
    ASSERT_EQ(pin(map, "/bpf/deep/m"), 0);
    ASSERT_EQ(pin(link, "/bpf/l"), 0);
    // The descriptors go first, so that from here on the pins alone decide when the objects are
    // freed.
    close_fd(map);
    close_fd(link);
    settle();
    EXPECT_EQ(counts.free, 0);
    EXPECT_EQ(link_deallocs, 0);
    ASSERT_EQ(orvek::init_umount("/bpf", 0), 0);
    settle();
    EXPECT_EQ(counts.free, 1);
    EXPECT_EQ(link_deallocs, 1);
}

TEST_F(BpfFs, TheModeOptionSetsTheRootAndShowsInTheMountListing)
{
    // The sticky bit is added to the root whatever the option says and is left out of the listing:
    // mode=4755 gives 05755 and lists 4755. For 17777 the low 12 bits are 07777, listed as 6777. A
    // mode equal to the default 0777 is not listed, and 9 fails because it is not an octal digit.
    const struct {
        const char* options;
        int err;
        orvek::umode_t root_mode;
        const char* listed;
    } cases[] = {
        {"", 0, 01777, ""},
        {"mode=0700", 0, 01700, ",mode=700"},
        {"mode=4755", 0, 05755, ",mode=4755"},
        {"mode=0777", 0, 01777, ""},
        {"mode=17777", 0, 07777, ",mode=6777"},  // only the low 12 bits
        {"size=10,mode=750", 0, 01750, ",mode=750"},  // other options are ignored
        {"mode=abc", -EINVAL, 0, nullptr},
        {"mode=9", -EINVAL, 0, nullptr},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string dir = "/m" + std::to_string(i++);
        ASSERT_EQ(orvek::init_mkdir(dir.c_str(), 0755), 0);
        EXPECT_EQ(mount_at("bpf", dir, "bpf", 0, c.options), c.err) << c.options;
        // A refused mount leaves a plain tmpfs directory there, so there is no root mode or
        // listing to compare.
        if (c.err)
            continue;
        EXPECT_EQ(mode_of(dir), S_IFDIR | c.root_mode) << c.options;
        EXPECT_EQ(show_options(dir), c.listed) << c.options;
    }
}

TEST_F(BpfFs, ProgramsByPathRefuseOtherFiles)
{
    long map = new_map();
    long link = new_link();
    ASSERT_EQ(pin(map, "/bpf/m"), 0);
    ASSERT_EQ(pin(link, "/bpf/l"), 0);
    const struct {
        const char* path;
        long err;
    } cases[] = {{"/bpf/m", -EINVAL}, {"/bpf/l", -EINVAL}, {"/bpf", -EACCES}, {"/bpf/none", -ENOENT}};
    // Each row expects an error pointer, so no program reference has to be given back.
    for (const auto& c : cases)
        EXPECT_EQ(orvek::PTR_ERR(orvek::bpf_prog_get_type_path(c.path, orvek::BPF_PROG_TYPE_XDP)), c.err) << c.path;
}

TEST_F(BpfFs, APreloadProviderPinsItsLinksReadOnlyInEachNewRoot)
{
    long a = new_link();
    long b = new_link();
    bpf_link* la = link_of(a);
    bpf_link* lb = link_of(b);
    // Both names contain a dot, which a pin from user space may not have in a directory with mode
    // bits; links pinned by the mount are exempt.
    preload_links = {{"maps.debug", la}, {"progs.debug", lb}};
    preload_error = 0;
    orvek::bpf_preload_provider = &test_provider;
    ASSERT_EQ(orvek::init_mkdir("/pre", 0755), 0);
    int err = mount_at("bpf", "/pre", "bpf", 0, "mode=700");
    // Cleared before the result is checked, because a failed assertion leaves the test at once and
    // would otherwise leave the provider set for later mounts.
    orvek::bpf_preload_provider = nullptr;
    ASSERT_EQ(err, 0);
    EXPECT_EQ(mode_of("/pre"), S_IFDIR | 01700);
    EXPECT_EQ(mode_of("/pre/maps.debug"), S_IFREG | 0400);
    EXPECT_EQ(mode_of("/pre/progs.debug"), S_IFREG | 0400);
    // The descriptor's reference and the pin's. The provider hands out bare pointers, so the
    // second one was taken during the mount.
    EXPECT_EQ(orvek::atomic64_read(&la->refcnt), 2);
    EXPECT_EQ(orvek::atomic64_read(&lb->refcnt), 2);
    // Opened read-write although the file has mode 0400, which works because the test's
    // capabilities override the file's mode.
    long again = get("/pre/maps.debug");
    EXPECT_EQ(link_of(again), la);
    close_fd(again);

    // A provider that fails leaves the root empty; the mount goes on.
    preload_error = -ENOMEM;
    orvek::bpf_preload_provider = &test_provider;
    ASSERT_EQ(orvek::init_mkdir("/fail", 0755), 0);
    err = mount_at("bpf", "/fail", "bpf", 0);
    orvek::bpf_preload_provider = nullptr;
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(exists("/fail/maps.debug"));
    // Still the descriptor and the pin under /pre: the failed provider's links were in the array
    // but gained no reference.
    EXPECT_EQ(orvek::atomic64_read(&la->refcnt), 2);

    // Unmounting this instance drops its two pins, so each link falls back to its descriptor's
    // reference.
    ASSERT_EQ(orvek::init_umount("/pre", 0), 0);
    settle();
    EXPECT_EQ(orvek::atomic64_read(&la->refcnt), 1);
    EXPECT_EQ(orvek::atomic64_read(&lb->refcnt), 1);
}

TEST_F(BpfFs, SysfsOffersTheMountPoint)
{
    ASSERT_EQ(orvek::init_mkdir("/sys", 0755), 0);
    ASSERT_EQ(mount_at("sysfs", "/sys", "sysfs", 0), 0);
    // The directory comes with sysfs and is not created here. Just the file type is compared, so
    // the test does not depend on its permissions.
    EXPECT_EQ(mode_of("/sys/fs/bpf") & S_IFMT, S_IFDIR);
    ASSERT_EQ(mount_at("bpf", "/sys/fs/bpf", "bpf", 0), 0);
    long map = new_map();
    EXPECT_EQ(pin(map, "/sys/fs/bpf/m"), 0);
}

}  // namespace
}  // namespace bpf_inode_tests
