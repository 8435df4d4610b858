// Credentials: copies, installation, overrides, and balanced references
// over many forks and exits.
#include <gtest/gtest.h>

#include <orvek/fs.h>
#include <orvek/host/platform.h>

#include "task_support.h"

// A thousand forks keep their stacks until the grace period at the end: the
// board gets room for them beside the test's own image, whatever its size.
ORVEK_HOST_RAM_BEYOND_IMAGE(112ul << 20)

namespace {

using task_test::TaskTest;

// The defaulted equality compares the three counts together, so one EXPECT_EQ covers a whole
// snapshot.
struct cred_counts {
    int user_refs, ucount_refs, nproc;
    bool operator==(const cred_counts&) const = default;
};

// Reads the global root and boot records rather than the caller's credentials, so it can be called
// from the test body, outside the thread under test.
cred_counts counts_now()
{
    return {int(orvek::refcount_read(&orvek::root_user_record.count)), orvek::atomic_read(&orvek::boot_ucounts.refs),
            int(orvek::get_rlimit_value(&orvek::boot_ucounts, orvek::UCOUNT_RLIMIT_NPROC))};
}

// Balance is checked at two levels. Inside the thread, the caller's usage count and the process
// count must be unchanged once the children are reaped. Outside it, the global snapshot must
// return to its old value once the thread itself is gone too.
TEST_F(TaskTest, CredentialReferencesBalanceOverAThousandForks)
{
    // Earlier tasks' records are gone after their grace periods.
    for (int i = 0; i < 3; ++i)
        context_switch(), grace_period();
    // Taken after the rounds above, because a record of an earlier test freed later would lower
    // the counts and upset the comparison at the end.
    const cred_counts before = counts_now();
    run_in_thread([&] {
        const orvek::cred* mine = orvek::current_cred();
        int usage = orvek::atomic_read(&mine->usage);
        long nproc = orvek::get_rlimit_value(&orvek::boot_ucounts, orvek::UCOUNT_RLIMIT_NPROC);
        for (int i = 0; i < 1000; ++i) {
            int nr = orvek::kernel_thread(task_test::exit_with, nullptr, "f", SIGCHLD);
            ASSERT_GT(nr, 1);
            // Reaping inside the loop keeps at most one unreaped child at a time, so the process
            // count does not pile up.
            ASSERT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
        }
        EXPECT_EQ(orvek::atomic_read(&mine->usage), usage);
        EXPECT_EQ(orvek::get_rlimit_value(&orvek::boot_ucounts, orvek::UCOUNT_RLIMIT_NPROC), nproc) << "each reaped child gave its count back";
    });
    // The same rounds as before the first snapshot: what the forks and the thread release late
    // must be gone before the counts are compared.
    for (int i = 0; i < 3; ++i)
        context_switch(), grace_period();
    EXPECT_EQ(counts_now(), before) << "every record of the forks and the thread is freed";
}

TEST_F(TaskTest, PrepareCommitAndAbort)
{
    run_in_thread([] {
        const orvek::cred* old = orvek::current_cred();
        int old_usage = orvek::atomic_read(&old->usage);
        // Set to a non-zero value so that the clearing by commit_creds below can be seen.
        orvek::current->pdeath_signal = 9;

        orvek::cred* nw = orvek::prepare_creds();
        ASSERT_NE(nw, nullptr);
        // The copy starts with the one reference of its maker, which either abort_creds or
        // commit_creds takes over; the test puts none itself.
        EXPECT_EQ(orvek::atomic_read(&nw->usage), 1);
        EXPECT_EQ(nw->cap_effective, old->cap_effective);
        orvek::abort_creds(nw);
        EXPECT_EQ(orvek::atomic_read(&old->usage), old_usage);

        nw = orvek::prepare_creds();
        nw->euid = 1000;
        nw->fsuid = 1000;
        EXPECT_EQ(orvek::commit_creds(nw), 0);
        orvek::task_struct* self = orvek::current;
        EXPECT_EQ(self->objective_cred, nw);
        EXPECT_EQ(self->subjective_cred, nw);
        EXPECT_EQ(orvek::atomic_read(&nw->usage), 2) << "both task pointers";
        EXPECT_EQ(self->pdeath_signal, 0) << "an id change clears the parent-death signal";
    });
}

// The references of the override go 1 for its maker, 2 while it is installed, 1 after the revert;
// the final put_cred drops the maker's.
TEST_F(TaskTest, OverrideAndRevert)
{
    run_in_thread([] {
        const orvek::cred* real = orvek::current_cred();
        orvek::cred* other = orvek::prepare_creds();
        other->fsuid = 42;
        const orvek::cred* saved = orvek::override_creds(other);
        EXPECT_EQ(saved, real);
        EXPECT_EQ(orvek::current_cred(), other);
        EXPECT_EQ(orvek::current->objective_cred, real) << "others still see the real ones";
        EXPECT_EQ(orvek::atomic_read(&other->usage), 2);
        orvek::revert_creds(saved);
        EXPECT_EQ(orvek::current_cred(), real);
        EXPECT_EQ(orvek::atomic_read(&other->usage), 1);
        orvek::put_cred(other);
    });
    // Lets a release that waits for a grace period finish before the test ends.
    grace_period();
}

TEST_F(TaskTest, KernelCredsAndExecCreds)
{
    run_in_thread([] {
        orvek::cred* k = orvek::prepare_kernel_cred(&orvek::init_task);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->reqkey_default, 1);
        EXPECT_EQ(k->uid, 0u);
        orvek::put_cred(k);
        // Without a task to model the credentials on, the call fails instead of falling back to a
        // default.
        EXPECT_EQ(orvek::prepare_kernel_cred(nullptr), nullptr);

        orvek::cred* nw = orvek::prepare_creds();
        // The effective ids are changed and the saved and file-system ids left alone, so the 5 and
        // 6 found in the exec copy must come from the effective ids.
        nw->euid = 5;
        nw->egid = 6;
        orvek::commit_creds(nw);
        orvek::cred* e = orvek::prepare_exec_creds();
        EXPECT_EQ(e->suid, 5u);
        EXPECT_EQ(e->fsuid, 5u);
        EXPECT_EQ(e->sgid, 6u);
        EXPECT_EQ(e->fsgid, 6u);
        orvek::abort_creds(e);
    });
    grace_period();
}

TEST(CredCompare, FileSystemIdentityOrder)
{
    orvek::cred a = {}, b = {};
    EXPECT_EQ(orvek::cred_fscmp(&a, &a), 0);
    a.fsuid = 1;
    // As a signed number this would be -1 and sort before 1.
    b.fsuid = 0xffffffff;  // compared unsigned
    EXPECT_EQ(orvek::cred_fscmp(&a, &b), -1);
    EXPECT_EQ(orvek::cred_fscmp(&b, &a), 1);
    b.fsuid = 1;
    EXPECT_EQ(orvek::cred_fscmp(&a, &b), 0) << "no groups on either";
    // The list ends in an array of ids, so the buffer adds room for two of them behind the
    // structure and takes over its alignment.
    alignas(orvek::group_list) unsigned char gbuf[sizeof(orvek::group_list) + 2 * sizeof(orvek::kgid_t)] = {};
    auto* g = reinterpret_cast<orvek::group_list*>(gbuf);
    g->count = 2;
    g->gids[0] = 1;
    g->gids[1] = 2;
    // The user and group ids are equal by now, so the group lists decide the order.
    b.groups = g;
    EXPECT_EQ(orvek::cred_fscmp(&a, &b), -1) << "no list sorts first";
}

TEST(CredCreateAs, TakesTheOwnerOfTheInode)
{
    orvek::cred c = {};
    c.fsuid = 5;
    c.fsgid = 6;
    struct case_ {
        orvek::u32 uid, gid;
        int expected;
    };
    // In the third case the user id is good and the group id is not. The old fsuid of 5 must
    // survive that as well, so both ids have to be checked before either is stored.
    const case_ cases[] = {{100, 200, 0}, {orvek::INVALID_UID, 200, -EINVAL}, {100, orvek::INVALID_GID, -EINVAL}};
    for (const case_& k : cases) {
        // A fresh copy, so that the ids stored by one case do not reach the next.
        orvek::cred t = c;
        orvek::inode ino = {.i_uid = k.uid, .i_gid = k.gid};
        EXPECT_EQ(orvek::set_create_files_as(&t, &ino), k.expected);
        EXPECT_EQ(t.fsuid, k.expected ? 5u : k.uid);
        EXPECT_EQ(t.fsgid, k.expected ? 6u : k.gid) << "nothing changes on a refusal";
    }
}

}  // namespace
