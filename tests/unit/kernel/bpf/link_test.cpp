// Links: the prime, settle and clean-up protocol with the link id space,
// references and the free of the last one, descriptors by kind and by id,
// BPF_LINK_UPDATE and BPF_LINK_DETACH, fdinfo and the link information
// record, over a test link kind without a program.
#include <orvek/bpf.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/task_work.h>

#include <string>
#include <vector>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_link_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::bpf_link;

// Shared by both operation tables. The callbacks have no way to reach the fixture, so the counts
// live at namespace scope and SetUp() clears them for each test.
struct {
    int release;
    int dealloc;
    int detach;
} lcounts;

void tlink_release(bpf_link*) { lcounts.release++; }
// Pairs with the kzalloc() in new_link(): once a link is initialised, its memory is given back
// here and not by the test.
void tlink_dealloc(bpf_link* link)
{
    lcounts.dealloc++;
    orvek::kfree(link);
}
int tlink_detach(bpf_link*)
{
    lcounts.detach++;
    return 0;
}
void tlink_show_fdinfo(const bpf_link*, orvek::seq_file* m) { orvek::seq_printf(m, "kind:\ttest\n"); }
int tlink_fill_link_info(const bpf_link*, orvek::bpf_link_info* info)
{
    // A marker value that the information record test looks for, to show that this callback filled
    // the part belonging to the kind.
    info->tracing.attach_type = 0x77;
    return 0;
}

const orvek::bpf_link_ops tlink_ops = {
    .release = tlink_release,
    .dealloc = tlink_dealloc,
    .detach = tlink_detach,
    .show_fdinfo = tlink_show_fdinfo,
    .fill_link_info = tlink_fill_link_info,
};
// Without a detach operation, BPF_LINK_DETACH on such a link gives -EOPNOTSUPP.
const orvek::bpf_link_ops tlink_plain_ops = {
    .release = tlink_release,
    .dealloc = tlink_dealloc,
};

struct Links : ::testing::Test {
    void SetUp() override { lcounts = {}; }
    void TearDown() override
    {
        // A last put may have left the free on the work queue, so the queue is run before the
        // counts are compared. Each test must have closed its descriptors by then.
        wq_boot::run_queued_work();
        EXPECT_EQ(lcounts.dealloc, made) << "every link is freed";
    }
    int made = 0;
    // The link starts with one reference and no program. Each call raises the count that
    // TearDown() checks, so a link made here has to be freed through its references before the
    // test ends.
    bpf_link* new_link(const orvek::bpf_link_ops* ops = &tlink_ops, orvek::u32 type = orvek::BPF_LINK_TYPE_NETNS)
    {
        auto* link = static_cast<bpf_link*>(orvek::kzalloc(sizeof(bpf_link), orvek::GFP_KERNEL));
        orvek::bpf_link_init(link, type, ops, nullptr);
        made++;
        return link;
    }
    // A settled link's descriptor.
    int settled(const orvek::bpf_link_ops* ops = &tlink_ops, orvek::u32 type = orvek::BPF_LINK_TYPE_NETNS)
    {
        // Priming reserves the id and the descriptor in the primer; settling publishes both and
        // returns the descriptor, which from then on holds the link's first reference.
        orvek::bpf_link_primer p;
        EXPECT_EQ(orvek::bpf_link_prime(new_link(ops, type), &p), 0);
        return orvek::bpf_link_settle(&p);
    }
};

long link_fd_by_id(orvek::u32 id)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.get_id.link_id = id;
    return bpf(orvek::BPF_LINK_GET_FD_BY_ID, a);
}

// The name is copied while the reference from fget() keeps the file in place. The descriptor must
// be open.
std::string file_name(long fd)
{
    orvek::file* f = orvek::fget(unsigned(fd));
    std::string name(reinterpret_cast<const char*>(f->f_path.dentry->d_name.name));
    orvek::fput(f);
    return name;
}

// By the time this returns, the file's release has run, so callers can check the free count
// straight away without running task work themselves.
void close_fd(long fd) { ASSERT_EQ(orvek::host_syscall(6, unsigned(fd)), 0); }

TEST_F(Links, ALinkIsReachableByIdOnlyOnceSettled)
{
    bpf_link* link = new_link();
    orvek::bpf_link_primer p;
    ASSERT_EQ(orvek::bpf_link_prime(link, &p), 0);
    // Until it is settled, the id is known only to the primer. A lookup finds the id taken but not
    // ready, hence -EAGAIN where an unknown id gives -ENOENT.
    EXPECT_EQ(link->id, 0u);
    EXPECT_NE(p.id, 0u);
    EXPECT_EQ(orvek::PTR_ERR(orvek::bpf_link_by_id(p.id)), -EAGAIN);
    EXPECT_EQ(link_fd_by_id(p.id), -EAGAIN);
    orvek::u32 walk = 0;
    EXPECT_EQ(orvek::bpf_link_get_curr_or_next(&walk), nullptr) << "the walk passes it over";
    int fd = orvek::bpf_link_settle(&p);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(link->id, p.id);
    EXPECT_TRUE(orvek::get_close_on_exec(unsigned(fd)));
    // The first descriptor's file is named with an underscore and the one opened by id below with
    // a hyphen, so the name tells which path made it.
    EXPECT_EQ(file_name(fd), "bpf_link");

    long fd2 = link_fd_by_id(p.id);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(file_name(fd2), "bpf-link");
    // One reference for each of the two descriptors; the failed lookups before settling left none
    // behind.
    EXPECT_EQ(orvek::atomic64_read(&link->refcnt), 2);
    walk = 0;
    EXPECT_EQ(orvek::bpf_link_get_curr_or_next(&walk), link);
    EXPECT_EQ(walk, p.id);
    // The walk returned the link with a reference of its own. Unless it is dropped, the count
    // would stay at one after both closes and the link would not be freed.
    orvek::bpf_link_put(link);
    wq_boot::run_queued_work();

    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    // The search starts after the given id: with id 5, a start of 4 finds 5. The answer is written
    // to the record in user memory, so it is read back from there.
    a.get_id.start_id = p.id - 1;
    ASSERT_EQ(bpf(orvek::BPF_LINK_GET_NEXT_ID, a), 0);
    get_bytes(UBASE, &a, sizeof(a));
    EXPECT_EQ(a.get_id.next_id, p.id);

    close_fd(fd);
    EXPECT_EQ(lcounts.dealloc, 0) << "the second descriptor holds it";
    close_fd(fd2);
    EXPECT_EQ(lcounts.dealloc, 1) << "the last descriptor frees it at once";
    EXPECT_EQ(lcounts.release, 0) << "a link without a program has nothing to release";
    EXPECT_EQ(link_fd_by_id(p.id), -ENOENT);
    EXPECT_EQ(link_fd_by_id(0), -ENOENT);
}

TEST_F(Links, CleanUpWithdrawsTheIdAndFreesThroughTheFile)
{
    bpf_link* link = new_link();
    orvek::bpf_link_primer p;
    ASSERT_EQ(orvek::bpf_link_prime(link, &p), 0);
    orvek::u32 id = p.id;
    // After a successful prime the test must not free the link itself: the file already owns it,
    // and dropping that file leads to dealloc.
    orvek::bpf_link_cleanup(&p);
    orvek::task_work_run();  // the file's last put runs its release on the way out
    EXPECT_EQ(lcounts.dealloc, 1);
    EXPECT_EQ(orvek::PTR_ERR(orvek::bpf_link_by_id(id)), -ENOENT);
    EXPECT_EQ(orvek::fget(unsigned(p.fd)), nullptr) << "the descriptor number was given back unused";
}

TEST_F(Links, TheLastPutFreesFromAWorkItem)
{
    int fd = settled();
    // This takes a second reference, so the close below is not the last put and frees nothing.
    bpf_link* link = orvek::bpf_link_get_from_fd(unsigned(fd));
    ASSERT_FALSE(orvek::IS_ERR(link));
    close_fd(fd);
    EXPECT_EQ(lcounts.dealloc, 0);
    orvek::bpf_link_put(link);
    EXPECT_EQ(lcounts.dealloc, 0) << "not in the caller's context";
    wq_boot::run_queued_work();
    EXPECT_EQ(lcounts.dealloc, 1);
}

TEST_F(Links, DescriptorsOfOtherKindsAreRefused)
{
    EXPECT_EQ(orvek::PTR_ERR(orvek::bpf_link_get_from_fd(1000)), -EBADF);
    // A stats descriptor is open but is not a link, which separates -EINVAL from the -EBADF of a
    // number that is not open.
    long stats = bpf(orvek::BPF_ENABLE_STATS, bpf_attr{});
    ASSERT_GE(stats, 0);
    EXPECT_EQ(orvek::PTR_ERR(orvek::bpf_link_get_from_fd(unsigned(stats))), -EINVAL);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.link_detach.link_fd = unsigned(stats);
    EXPECT_EQ(bpf(orvek::BPF_LINK_DETACH, a), -EINVAL);
    close_fd(stats);
}

TEST_F(Links, DetachAndUpdateGoToTheKindsOperations)
{
    int fd = settled();
    int plain = settled(&tlink_plain_ops);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.link_detach.link_fd = unsigned(fd);
    EXPECT_EQ(bpf(orvek::BPF_LINK_DETACH, a), 0);
    EXPECT_EQ(lcounts.detach, 1);
    a.link_detach.link_fd = unsigned(plain);
    EXPECT_EQ(bpf(orvek::BPF_LINK_DETACH, a), -EOPNOTSUPP);
    a.link_detach.link_fd = 1000;
    EXPECT_EQ(bpf(orvek::BPF_LINK_DETACH, a), -EBADF);

    std::memset(&a, 0, sizeof(a));
    a.link_update.link_fd = unsigned(plain);
    // The link is valid here, so -EBADF comes from the program descriptor. With a flag set as
    // well, the same record gives -EINVAL, so the flags are checked before the program is looked
    // up.
    a.link_update.new_prog_fd = 1000;
    EXPECT_EQ(bpf(orvek::BPF_LINK_UPDATE, a), -EBADF) << "the new program is looked at";
    a.link_update.flags = 1;
    EXPECT_EQ(bpf(orvek::BPF_LINK_UPDATE, a), -EINVAL);
    a.link_update.flags = 0;
    a.link_update.link_fd = 1000;
    EXPECT_EQ(bpf(orvek::BPF_LINK_UPDATE, a), -EBADF);
    close_fd(fd);
    close_fd(plain);
}


TEST_F(Links, FdinfoAndTheInformationRecord)
{
    int fd = settled();
    bpf_link* link = orvek::bpf_link_get_from_fd(unsigned(fd));
    orvek::u32 id = link->id;
    EXPECT_EQ(fdinfo(fd), "link_type:\tnetns\nlink_id:\t" + std::to_string(id) + "\nkind:\ttest\n");
    // A type without a name is printed as its number in angle brackets. The real type is put back
    // afterwards because the information record below must report it.
    link->type = 7;
    EXPECT_EQ(fdinfo(fd), "link_type:\t<7>\nlink_id:\t" + std::to_string(id) + "\nkind:\ttest\n");
    link->type = orvek::BPF_LINK_TYPE_NETNS;
    orvek::bpf_link_put(link);

    constexpr unsigned long UINFO = UBASE + 0x1000;
    std::vector<unsigned char> zero(64, 0);
    // Starting from zeros, a nonzero field read back later can only have been written by the call.
    put_bytes(UINFO, zero.data(), zero.size());
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.info.bpf_fd = unsigned(fd);
    a.info.info_len = 64;
    a.info.info = UINFO;
    ASSERT_EQ(bpf(orvek::BPF_OBJ_GET_INFO_BY_FD, a), 0);
    orvek::bpf_link_info li;
    get_bytes(UINFO, &li, sizeof(li));
    EXPECT_EQ(li.type, unsigned(orvek::BPF_LINK_TYPE_NETNS));
    EXPECT_EQ(li.id, id);
    EXPECT_EQ(li.prog_id, 0u);
    EXPECT_EQ(li.tracing.attach_type, 0x77u) << "the kind's part";
    close_fd(fd);
}

}  // namespace
}  // namespace bpf_link_tests
