// Open kernfs files through the VFS: read and write sizes, preallocated
// buffers, sequential reads, change notification seen by poll, the owner's
// release once per open file, and mappings cut off by removal.
#include <orvek/mm_types.h>
#include <orvek/seq_file.h>

#include "kernfs-internal.h"
#include "kernfs_support.h"

namespace {

using namespace orvek;
using kernfs_test::KernfsTest;

// The closures of a test's file, reached through the node's priv.
kernfs_test::test_file* owner_of(kernfs_open_file* of) { return static_cast<kernfs_test::test_file*>(of->kn->priv); }

// The tables hold plain function pointers, which cannot capture a test's state, so these forward
// to the closures kept in the node's owner.
ssize_t closure_read(kernfs_open_file* of, char* buf, size_t len, loff_t off) { return owner_of(of)->read(of, buf, len, off); }
ssize_t closure_write(kernfs_open_file* of, char* buf, size_t len, loff_t off)
{
    return owner_of(of)->write(of, buf, len, off);
}
// The count belongs to the owner, not to one open file, so several opens of a node add up in it.
void counted_release(kernfs_open_file* of) { owner_of(of)->releases++; }

int show_hello(seq_file* sf, void*)
{
    seq_puts(sf, "hello\n");
    return 0;
}

const kernfs_ops rw_ops = {.read = closure_read, .write = closure_write};
// With an atomic length, a write over 4096 bytes is refused whole; rw_ops has none and gets such a
// write cut short.
const kernfs_ops atomic_ops = {.read = closure_read, .atomic_write_len = 4096, .write = closure_write};
const kernfs_ops prealloc_ops = {.read = closure_read, .atomic_write_len = 100, .prealloc = true, .write = closure_write};
const kernfs_ops seq_ops = {.seq_show = show_hello};
// A preallocated buffer does not go with seq_show; the open of such a file fails with -EINVAL.
const kernfs_ops bad_prealloc_ops = {.seq_show = show_hello, .prealloc = true};
const kernfs_ops release_ops = {.release = counted_release, .read = closure_read};
const kernfs_ops write_only_ops = {.write = closure_write};

// The owner behaves like a 10000-byte file of 'r' and logs each request, so tests can check what
// reached it as well as what the caller got back. Files made with &owner in one test share these
// logs.
class KernfsFileTest : public KernfsTest {
protected:
    vfsmount* m = nullptr;
    kernfs_test::test_file owner;
    std::vector<size_t> read_sizes;
    std::vector<std::string> writes;

    void SetUp() override
    {
        KernfsTest::SetUp();
        m = mount();
        owner.read = [this](kernfs_open_file*, char* buf, unsigned len, long long off) -> int {
            // Logged before the end check, so the read that finds the end is counted too.
            read_sizes.push_back(len);
            if (off >= 10000)
                return 0;
            // At offset 8192 a request for 4096 gives 1808, the rest of the 10000 bytes.
            size_t n = std::min<size_t>(len, size_t(10000 - off));
            memset(buf, 'r', n);
            return int(n);
        };
        owner.write = [this](kernfs_open_file*, char* buf, unsigned len, long long) -> int {
            // Reads one byte past the data, so the buffer handed over must have room for len + 1
            // bytes, even for a full 4096-byte write.
            EXPECT_EQ(buf[len], '\0') << "the owner gets a terminated buffer";
            writes.push_back(std::string(buf, len));
            return int(len);
        };
    }
};

TEST_F(KernfsFileTest, PlainReadsComeInPagesAtMost)
{
    mkfile(top, "big", &rw_ops, &owner);
    file* f = open(m, "big", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    std::vector<char> buf(10000);
    loff_t pos = 0;
    EXPECT_EQ(read(f, buf.data(), 10000, &pos), 4096);
    EXPECT_EQ(read(f, buf.data(), 10000, &pos), 4096);
    EXPECT_EQ(read(f, buf.data(), 10000, &pos), 10000 - 8192);
    EXPECT_EQ(read(f, buf.data(), 10000, &pos), 0);
    EXPECT_EQ(pos, 10000);
    // The third request is still for 4096 although 1808 bytes are left: the end is known only from
    // what the owner returns. The fourth entry is the read that returned 0.
    EXPECT_EQ(read_sizes, (std::vector<size_t>{4096, 4096, 4096, 4096}));
    close(f);
}

TEST_F(KernfsFileTest, WriteSizesWithAndWithoutAtomicLength)
{
    mkfile(top, "atomic", &atomic_ops, &owner);
    mkfile(top, "plain", &rw_ops, &owner);
    std::string data(5000, 'w');

    file* f = open(m, "atomic", O_WRONLY);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    // Nothing is written in part: the owner is not called at all.
    EXPECT_EQ(write(f, data.data(), 5000, &pos), -E2BIG);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(write(f, data.data(), 4096, &pos), 4096);
    close(f);

    f = open(m, "plain", O_WRONLY);
    ASSERT_FALSE(IS_ERR(f));
    pos = 0;
    // The caller sees a short write and would have to send the remaining 904 bytes itself.
    EXPECT_EQ(write(f, data.data(), 5000, &pos), 4096) << "cut to its first page";
    EXPECT_EQ(pos, 4096);
    // An empty write still reaches the owner, which is why three writes are logged below: 4096
    // from the atomic file, then 4096 and 0 from the plain one.
    EXPECT_EQ(write(f, data.data(), 0, &pos), 0);
    close(f);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].size(), 4096u);
    EXPECT_EQ(writes[2].size(), 0u);
}

TEST_F(KernfsFileTest, PreallocatedBufferBoundsReadsAndWrites)
{
    mkfile(top, "pre", &prealloc_ops, &owner);
    file* f = open(m, "pre", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    char buf[4096];
    loff_t pos = 0;
    // The buffer holds atomic_write_len bytes: a read may not run past it.
    EXPECT_EQ(read(f, buf, sizeof buf, &pos), 100);
    // The owner itself is asked for 100 bytes, not for the caller's 4096.
    EXPECT_EQ(read_sizes, (std::vector<size_t>{100}));
    pos = 0;
    // One byte over the atomic length of 100.
    EXPECT_EQ(write(f, buf, 101, &pos), -E2BIG);
    EXPECT_EQ(write(f, "12345", 5, &pos), 5);
    close(f);

    mkfile(top, "bad", &bad_prealloc_ops, &owner);
    // The mismatch is found at open; mkfile accepts the table.
    EXPECT_EQ(PTR_ERR(open(m, "bad", O_RDONLY)), -EINVAL);
}

TEST_F(KernfsFileTest, OperationsMissingFromTheTable)
{
    mkfile(top, "wo", &write_only_ops, &owner);
    mkfile(top, "seq", &seq_ops, &owner);
    // This root does not re-check opens, so O_RDWR succeeds without a read operation and the error
    // comes only from the read.
    file* f = open(m, "wo", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    char buf[16];
    loff_t pos = 0;
    EXPECT_EQ(read(f, buf, sizeof buf, &pos), -EINVAL);
    close(f);
    f = open(m, "seq", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    pos = 0;
    EXPECT_EQ(write(f, "x", 1, &pos), -EINVAL);
    close(f);
}

TEST_F(KernfsFileTest, NotificationIsSeenOnceUntilTheNextRead)
{
    kernfs_node* seq = mkfile(top, "seq", &seq_ops, &owner);
    kernfs_node* plain = mkfile(top, "plain", &rw_ops, &owner);
    // The sequential and the plain file take different read paths, and both must record the change
    // they have seen.
    for (kernfs_node* kn : {seq, plain}) {
        file* f = open(m, kn->name, O_RDONLY);
        ASSERT_FALSE(IS_ERR(f));
        char buf[64];
        loff_t pos = 0;
        // This first read sets the state that poll compares with.
        ASSERT_GT(read(f, buf, sizeof buf, &pos), 0);
        EXPECT_EQ(poll(f), KERNFS_POLL_UNCHANGED) << kn->name;
        // The change is visible to poll at once, with no settle in between.
        kernfs_notify(kn);
        EXPECT_EQ(poll(f), KERNFS_POLL_CHANGED) << kn->name;
        EXPECT_EQ(poll(f), KERNFS_POLL_CHANGED) << "until the file is read again";
        // Back to the start, because the sequential file has only six bytes and a read from its
        // end would return 0.
        pos = 0;
        ASSERT_GT(read(f, buf, sizeof buf, &pos), 0);
        EXPECT_EQ(poll(f), KERNFS_POLL_UNCHANGED) << kn->name;
        close(f);
    }
}

TEST_F(KernfsFileTest, NotificationsBeforeTheWorkQueueTheNodeOnce)
{
    kernfs_node* kn = mkfile(top, "n", &rw_ops, &owner);
    // Taken as a baseline, so the checks do not depend on how many references the node already
    // has.
    int count = atomic_read(&kn->count);
    kernfs_notify(kn);
    kernfs_notify(kn);
    EXPECT_EQ(atomic_read(&kn->count), count + 1) << "queued once, with one reference";
    // The link is non-null even with a single node queued, so it also marks the node as queued.
    EXPECT_NE(kn->attr.notify_link, nullptr);
    // Runs the queued work, which unlinks the node and drops the reference taken for it.
    kernfs_test::settle();
    EXPECT_EQ(kn->attr.notify_link, nullptr);
    EXPECT_EQ(atomic_read(&kn->count), count);
}

TEST_F(KernfsFileTest, ReleaseRunsOncePerOpenFileAcrossRemoval)
{
    kernfs_node* kn = mkfile(top, "rel", &release_ops, &owner);
    file* a = open(m, "rel", O_RDONLY);
    file* b = open(m, "rel", O_RDONLY);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    close(a);
    EXPECT_EQ(owner.releases, 1);
    // Opened again, so two files are open at the removal: one release so far plus two makes three.
    a = open(m, "rel", O_RDONLY);
    ASSERT_FALSE(IS_ERR(a));

    kernfs_remove(kn);
    EXPECT_EQ(owner.releases, 3) << "removal releases every open file";
    char buf[8];
    loff_t pos = 0;
    // The open file outlives its node: it can still be read, polled and closed, but the read
    // answers -ENODEV.
    EXPECT_EQ(read(a, buf, sizeof buf, &pos), -ENODEV);
    EXPECT_EQ(poll(a), KERNFS_POLL_CHANGED);
    close(a);
    close(b);
    EXPECT_EQ(owner.releases, 3) << "and not again at close";
}

TEST_F(KernfsFileTest, RemovedFilesAnswerNoDevice)
{
    kernfs_node* seq = mkfile(top, "seq", &seq_ops, &owner);
    kernfs_node* plain = mkfile(top, "plain", &rw_ops, &owner);
    file* s = open(m, "seq", O_RDONLY);
    file* p = open(m, "plain", O_RDWR);
    ASSERT_FALSE(IS_ERR(s));
    ASSERT_FALSE(IS_ERR(p));
    kernfs_remove(seq);
    kernfs_remove(plain);
    char buf[16];
    loff_t pos = 0;
    EXPECT_EQ(read(s, buf, sizeof buf, &pos), -ENODEV);
    EXPECT_EQ(read(p, buf, sizeof buf, &pos), -ENODEV);
    EXPECT_EQ(write(p, "1", 1, &pos), -ENODEV);
    EXPECT_EQ(poll(p), KERNFS_POLL_CHANGED);
    // A new open fails on the name lookup, hence -ENOENT and not the -ENODEV of files already
    // open.
    EXPECT_EQ(PTR_ERR(open(m, "plain", O_RDONLY)), -ENOENT);
    close(s);
    close(p);
    // The refused write was stopped before it reached the owner.
    EXPECT_TRUE(writes.empty());
}

TEST_F(KernfsFileTest, WithoutTheRecheckOpenLeavesModesToTheVfs)
{
    // Without the re-check an open for writing goes through and the write
    // finds no operation.
    mkfile(top, "ro", &seq_ops, &owner, nullptr, 0444);
    file* f = open(m, "ro", O_WRONLY);
    ASSERT_FALSE(IS_ERR(f));
    close(f);
}

class RecheckTest : public KernfsFileTest {
protected:
    // The flag makes open itself compare the requested access with the mode bits and the
    // operations table.
    unsigned root_flags() const override { return KERNFS_ROOT_RECHECK_OPEN_PERMISSION; }
};

TEST_F(RecheckTest, OpenRechecksModeAndOperationsEvenForRoot)
{
    mkfile(top, "show_only", &seq_ops, &owner, nullptr, 0644);
    mkfile(top, "no_read_bits", &rw_ops, &owner, nullptr, 0200);
    mkfile(top, "store_only", &write_only_ops, &owner, nullptr, 0644);
    // Each file lacks one thing. show_only has the write bit but no write operation, no_read_bits
    // has a read operation but no read bit, and store_only has the read bits but no read
    // operation. O_RDWR needs both directions, so show_only refuses it.
    struct {
        const char* name;
        int flags;
        int result;
    } cases[] = {
        {"show_only", O_RDONLY, 0},       {"show_only", O_WRONLY, -EACCES}, {"show_only", O_RDWR, -EACCES},
        {"no_read_bits", O_RDONLY, -EACCES}, {"no_read_bits", O_WRONLY, 0},  {"store_only", O_RDONLY, -EACCES},
        {"store_only", O_WRONLY, 0},
    };
    for (const auto& c : cases) {
        file* f = open(m, c.name, c.flags);
        EXPECT_EQ(IS_ERR(f) ? int(PTR_ERR(f)) : 0, c.result) << c.name << " " << c.flags;
        if (!IS_ERR(f))
            close(f);
    }
}

// ---- Mappings ----------------------------------------------------------------------

constexpr vm_fault_t OWNER_FAULT = 0x100;
int owner_opens;

// The marker value lets a test tell the owner's answer from the VM_FAULT_SIGBUS given after
// removal.
vm_fault_t owner_fault(vm_fault*) { return OWNER_FAULT; }
void owner_open(vm_area_struct*) { owner_opens++; }
// Does nothing; its presence in a table is what gets the mapping refused.
void owner_close(vm_area_struct*) {}

const vm_operations_struct owner_vm_ops = {.open = owner_open, .fault = owner_fault};
// Has the same fault handler as owner_vm_ops but is another table, which is enough for a second
// mapping to be refused.
const vm_operations_struct other_vm_ops = {.fault = owner_fault};
const vm_operations_struct closing_vm_ops = {.close = owner_close, .fault = owner_fault};
// Must be set before each call that reaches owner_mmap, which installs whatever it points to.
const vm_operations_struct* next_vm_ops;

int owner_mmap(kernfs_open_file*, vm_area_struct* vma)
{
    vma->vm_ops = next_vm_ops;
    // The owner always accepts, so an -EINVAL from mmap comes from kernfs looking at the
    // operations installed.
    return 0;
}

const kernfs_ops mmap_ops = {.mmap = owner_mmap};

TEST_F(KernfsFileTest, RemovedMappingFaultsWithTheBusError)
{
    kernfs_node* kn = mkfile(top, "map", &mmap_ops, &owner);
    file* f = open(m, "map", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    vm_area_struct vma{};
    // The vma is built by hand and mmap called directly, so the file has to be filled in here.
    vma.vm_file = f;
    next_vm_ops = &owner_vm_ops;
    ASSERT_EQ(f->f_op->mmap(f, &vma), 0);
    ASSERT_NE(vma.vm_ops, &owner_vm_ops) << "the owner's operations are wrapped";
    vm_fault vmf{};
    vmf.vma = &vma;
    EXPECT_EQ(vma.vm_ops->fault(&vmf), OWNER_FAULT);
    // The counter is a global, so it starts from zero here whatever ran before.
    owner_opens = 0;
    vma.vm_ops->open(&vma);
    EXPECT_EQ(owner_opens, 1);
    // The owner's table has no access operation, yet the wrapper has one and answers -EINVAL
    // itself.
    EXPECT_EQ(vma.vm_ops->access(&vma, 0, nullptr, 0, 0), -EINVAL);

    // A second mapping must bring the same operations; unwrappable ones are
    // refused.
    vm_area_struct other{};
    other.vm_file = f;
    next_vm_ops = &other_vm_ops;
    EXPECT_EQ(f->f_op->mmap(f, &other), -EINVAL);
    // The refused mapping is not counted; only the first one is.
    EXPECT_EQ(kn->attr.open->mapped_count, 1u);

    kernfs_remove(kn);
    // The same vma and fault now stop at the wrapper, and the owner is no longer asked.
    EXPECT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_SIGBUS);
    EXPECT_EQ(vma.vm_ops->page_mkwrite(&vmf), VM_FAULT_SIGBUS);
    vma.vm_ops->open(&vma);
    // Still 1: after removal the wrapper's open no longer calls the owner's.
    EXPECT_EQ(owner_opens, 1);
    close(f);
}

TEST_F(KernfsFileTest, MappingsWithACloseOperationAreRefused)
{
    mkfile(top, "map", &mmap_ops, &owner);
    mkfile(top, "nomap", &rw_ops, &owner);
    file* f = open(m, "map", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    vm_area_struct vma{};
    vma.vm_file = f;
    next_vm_ops = &closing_vm_ops;
    EXPECT_EQ(f->f_op->mmap(f, &vma), -EINVAL);
    close(f);
    f = open(m, "nomap", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    // Without an mmap operation in the table the answer is -ENODEV, unlike the -EINVAL for
    // operations that cannot be wrapped.
    EXPECT_EQ(f->f_op->mmap(f, &vma), -ENODEV);
    close(f);
}

}  // namespace
