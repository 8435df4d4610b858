// Descriptor tables: allocation and growth against a model under random
// open, close, dup, dup2, dup3 and close_range steps; the growth sizes and
// the "nr_open" bound; dup2/dup3 edge cases; the copy at fork with its
// close-on-exec bits and reserved numbers; close_range with unsharing; the
// light lookups and the position lock; and fget racing a close across two
// kernel threads.
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/anon_inodes.h>
#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/resource.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/task_work.h>
#include <orvek/timer.h>

#include "file_support.h"
#include "lib/workqueue_boot.h"

namespace fdtable_test {
namespace {

using namespace orvek;
using filetest::FileTest;
using filetest::tracked;

// These four calls are made by number through host_syscall; the other operations below call the
// kernel functions directly.
constexpr unsigned long NR_dup = 41, NR_dup2 = 63, NR_dup3 = 316, NR_close_range = 436;

// The slots of a table grown to hold wanted slots.
unsigned grown_size(unsigned wanted)
{
    // Every grown table has at least 256 slots and then doubles: 33 wanted slots give 256, 257
    // give 512. The cut made by sysctl_nr_open is not modelled here.
    if (wanted <= 256)
        return 256;
    unsigned n = 256;
    while (n < wanted)
        n <<= 1;
    return n;
}

class FdTable : public FileTest {};

// One descriptor of the model: the file's id (-1 when free) and its
// close-on-exec bit.
struct model_slot {
    // A slot counts as free when its id is below zero, so file ids have to start at zero or
    // higher.
    int id = -1;
    bool cloexec = false;
};

// Each step predicts its result from the model, makes the call, updates the model, and then
// compares the whole table with it. The seed is fixed, so the step number in a failure message
// leads back to the same state.
TEST_F(FdTable, RandomStepsMatchAModel)
{
    // The limit lies above 256 so that the table can pass through 32, 256 and 512 slots. The span
    // goes 40 numbers further, so some steps name descriptors the limit forbids; the model's slots
    // from 300 to 339 stay free.
    constexpr unsigned LIMIT = 300;
    constexpr unsigned SPAN = LIMIT + 40;
    set_nofile(LIMIT);
    std::mt19937 rng(2222);
    std::vector<model_slot> model(SPAN);
    // An entry stays in the map after its count falls to zero, so a file with no descriptor left
    // is still checked for a leaked or lost reference.
    std::map<int, int> refs;  // id -> slots holding it
    // This only goes up: closing descriptors does not shrink the table.
    unsigned expected_max = NR_OPEN_DEFAULT;

    // The result is also the expected error: with every number from the floor up to 299 in use it
    // is -EMFILE.
    auto lowest_free = [&](unsigned from) -> long {
        for (unsigned i = from; i < LIMIT; i++)
            if (model[i].id < 0)
                return i;
        return -EMFILE;
    };
    // The size follows from the number placed, not from how many are open: number 32 alone takes
    // the table from 32 to 256 slots, number 256 takes it to 512.
    auto grow_for = [&](unsigned fd) {
        if (fd >= expected_max)
            expected_max = grown_size(fd + 1);
    };
    // Dropping a free slot changes no count, so callers need not test for it first.
    auto drop = [&](unsigned fd) {
        if (model[fd].id >= 0)
            refs[model[fd].id]--;
        model[fd] = {};
    };
    // The old file is dropped first because dup2 and dup3 may land on an open number. The id comes
    // by value, so clearing the slot cannot disturb it, and placing the same file again leaves its
    // count unchanged.
    auto place = [&](unsigned fd, int id, bool cloexec) {
        drop(fd);
        model[fd] = {id, cloexec};
        refs[id]++;
        grow_for(fd);
    };
    // A plain remainder keeps the sequence the same on every standard library; the output of
    // mt19937 is fixed by the standard, that of the distribution classes is not.
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };

    for (int step = 0; step < 4000; step++) {
        // Out of a hundred steps about 36 open, 20 close, 12 dup, 16 dup2 or dup3, 4 close a
        // range, 4 reserve and give back, and 8 duplicate from a floor. Opens outweigh single
        // closes, so the table fills up.
        const unsigned op = pick(100);
        const std::string where = "step " + std::to_string(step) + " op " + std::to_string(op);
        if (op < 36) {
            const bool cloexec = pick(2);
            // The wanted number is taken before the call, while the model still shows the state
            // the kernel will search.
            const long want = lowest_free(0);
            const int fd = get_unused_fd_flags(cloexec ? O_CLOEXEC : 0);
            ASSERT_EQ(fd, want) << where;
            if (fd >= 0) {
                tracked* t = track();
                // The descriptor takes over the reference from get_file, and the test keeps its
                // own; that is the extra one in the count check at the end of the step.
                fd_install(unsigned(fd), get_file(t->f));
                place(unsigned(fd), t->id, cloexec);
            }
        } else if (op < 56) {
            const unsigned fd = pick(SPAN);
            const bool open = model[fd].id >= 0;
            ASSERT_EQ(close_fd(fd), open ? 0 : -EBADF) << where << " fd " << fd;
            drop(fd);
            task_work_run();
        } else if (op < 68) {
            const unsigned fd = pick(SPAN);
            // A closed source is reported before a full table, so -EBADF wins over -EMFILE.
            long want = model[fd].id >= 0 ? lowest_free(0) : -EBADF;
            const long got = host_syscall(NR_dup, fd);
            ASSERT_EQ(got, want) << where;
            if (got >= 0)
                place(unsigned(got), model[fd].id, false);
        } else if (op < 84) {
            // At least one step in four uses the same number twice, a case that random picks out
            // of 340 would seldom give.
            const unsigned oldfd = pick(SPAN), newfd = pick(4) ? pick(SPAN) : oldfd;
            const bool dup3 = pick(2);
            const unsigned flags = dup3 && pick(2) ? O_CLOEXEC : 0;
            long want;
            // With equal numbers dup3 refuses without regard to whether the descriptor is open,
            // while dup2 returns it if it is open. With different numbers, a target at the limit
            // and a closed source give the same error.
            if (oldfd == newfd)
                want = dup3 ? -EINVAL : (model[oldfd].id >= 0 ? long(oldfd) : -EBADF);
            else if (newfd >= LIMIT || model[oldfd].id < 0)
                want = -EBADF;
            else
                want = newfd;
            const long got = dup3 ? host_syscall(NR_dup3, oldfd, newfd, flags) : host_syscall(NR_dup2, oldfd, newfd);
            ASSERT_EQ(got, want) << where << " " << oldfd << "->" << newfd;
            // Equal numbers are left alone: placing would clear the model's close-on-exec bit,
            // which a dup2 onto itself keeps.
            if (got >= 0 && oldfd != newfd)
                place(newfd, model[oldfd].id, flags & O_CLOEXEC);
            // A failed dup2 that grew the table before finding oldfd closed
            // keeps the larger table.
            if (got == -EBADF && newfd < LIMIT && oldfd != newfd)
                grow_for(newfd);
        } else if (op < 88) {
            // The end is never below the start, so the call cannot fail with -EINVAL. Seven times
            // in eight the range spans at most 12 numbers; otherwise it runs to the largest number
            // and empties or marks the rest of the table.
            unsigned a = pick(SPAN), b = pick(8) ? a + pick(12) : ~0u;
            const bool cloexec = pick(2);
            ASSERT_EQ(host_syscall(NR_close_range, a, b, cloexec ? CLOSE_RANGE_CLOEXEC : 0), 0) << where;
            for (unsigned fd = a; fd < SPAN && fd <= b; fd++) {
                // Slots past the table are free in the model too, so stopping here misses nothing.
                if (fd >= expected_max)
                    break;
                if (cloexec) {
                    // The mark is modelled for open descriptors only; the bit of a free slot is
                    // not compared below.
                    if (model[fd].id >= 0)
                        model[fd].cloexec = true;
                } else {
                    drop(fd);
                }
            }
        } else if (op < 92) {
            // A number reserved and given back leaves nothing behind.
            const long want = lowest_free(0);
            const int fd = get_unused_fd_flags(0);
            ASSERT_EQ(fd, want) << where;
            if (fd >= 0) {
                // The growth remains after the number is given back, so the model has to record it
                // although no slot changes.
                grow_for(unsigned(fd));
                put_unused_fd(unsigned(fd));
            }
        } else {
            // F_DUPFD from a random floor.
            const unsigned from = pick(SPAN), src = pick(SPAN);
            // No kernel call has been made yet, so skipping the comparison at the end of the step
            // loses nothing.
            if (model[src].id < 0)
                continue;
            // A floor at or above the limit is an invalid argument; a floor below it with no free
            // number above gives -EMFILE.
            long want = from >= LIMIT ? -EINVAL : lowest_free(from);
            file* f = fget_raw(src);
            ASSERT_NE(f, nullptr);
            const int got = f_dupfd(from, f, 0);
            // The new descriptor holds a reference of its own, so the one from the lookup has to
            // go, or the count check below would be one too high.
            fput(f);
            ASSERT_EQ(got, want) << where << " from " << from;
            if (got >= 0)
                place(unsigned(got), model[src].id, false);
        }
        settle();

        fdtable* fdt = files_fdtable(current->files);
        ASSERT_EQ(fdt->max_fds, expected_max) << where;
        long first_free = lowest_free(0);
        // With every number below the limit in use, the limit itself is the highest value the hint
        // may have.
        if (first_free < 0)
            first_free = LIMIT;
        // The hint may lag behind the lowest free number but must not pass it: the search starts
        // there and would skip a free number below.
        EXPECT_LE(current->files->next_fd, unsigned(first_free)) << where;
        for (unsigned fd = 0; fd < SPAN; fd++) {
            const model_slot& m = model[fd];
            // The arrays end at max_fds, so beyond it only the model can be checked: it must hold
            // no file there.
            if (fd >= fdt->max_fds) {
                ASSERT_LT(m.id, 0) << where << " fd " << fd;
                continue;
            }
            ASSERT_EQ(test_bit(fd, fdt->open_fds), m.id >= 0) << where << " fd " << fd;
            ASSERT_EQ(fdt->fd[fd], m.id >= 0 ? by_id(m.id)->f : nullptr) << where << " fd " << fd;
            if (m.id >= 0) {
                ASSERT_EQ(test_bit(fd, fdt->close_on_exec), m.cloexec) << where << " fd " << fd;
            }
        }
        // One summary bit stands for each 32-bit word of open bits and is set exactly when the
        // word is full. A stale set bit would hide free numbers from the search; a missing one
        // would only slow it.
        for (unsigned w = 0; w < fdt->max_fds / 32; w++)
            ASSERT_EQ(test_bit(w, fdt->full_fds_bits), fdt->open_fds[w] == ~0ul) << where << " word " << w;
        // The extra one is the test's own reference, so a file without descriptors must have a
        // count of 1.
        for (auto& [id, n] : refs)
            ASSERT_EQ(file_count(by_id(id)->f), n + 1) << where << " file " << id;
    }
}

TEST_F(FdTable, GrowsFrom32To256To512)
{
    tracked* t = track();
    const int fd = get_unused_fd_flags(0);
    ASSERT_EQ(fd, 0);
    fd_install(0, get_file(t->f));
    EXPECT_EQ(files_fdtable(current->files)->max_fds, 32u) << "a new table has 32 slots";
    // The first table is the one inside files_struct, so a new task needs no separate allocation
    // for it.
    fdtable* embedded = files_fdtable(current->files);
    EXPECT_EQ(embedded, &current->files->fdtab);
    // Number 31 is the last slot of the first table and must not grow it; number 32 is the first
    // that does.
    EXPECT_EQ(host_syscall(NR_dup2, 0, 31), 31);
    EXPECT_EQ(files_fdtable(current->files)->max_fds, 32u);
    EXPECT_EQ(host_syscall(NR_dup2, 0, 32), 32);
    EXPECT_EQ(files_fdtable(current->files)->max_fds, 256u);
    // Slot 300 needs 301 slots, and doubling from 256 gives 512.
    EXPECT_EQ(host_syscall(NR_dup2, 0, 300), 300);
    fdtable* fdt = files_fdtable(current->files);
    EXPECT_EQ(fdt->max_fds, 512u);
    // Slots 0 and 31 have been copied twice by now and slot 32 once.
    for (unsigned fd : {0u, 31u, 32u, 300u})
        EXPECT_EQ(fdt->fd[fd], t->f) << fd;
    // One reference is the test's and four belong to descriptors; moving the pointers to a larger
    // table takes none.
    EXPECT_EQ(file_count(t->f), 1 + 4);
}

TEST_F(FdTable, NrOpenBoundsEveryTable)
{
    sysctl_nr_open = 1000;
    tracked* t = track();
    ASSERT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, get_file(t->f));
    // Slot 600 needs 601 slots, for which doubling gives 1024. That is above the bound of 1000, so
    // the table is cut to 992, which is 31 words of 32 bits.
    EXPECT_EQ(host_syscall(NR_dup2, 0, 600), 600);
    EXPECT_EQ(files_fdtable(current->files)->max_fds, 992u) << "rounded down to a multiple of 32";
    // 995 is below the bound of 1000 but past the 992 slots a table can have, so it fails as 1000
    // does.
    EXPECT_EQ(host_syscall(NR_dup2, 0, 995), -EBADF) << "dup2 reports the open limit as a bad number";
    EXPECT_EQ(host_syscall(NR_dup2, 0, 1000), -EBADF);
    // The same full table is -EMFILE for an allocation, where dup2 says -EBADF. Number 991 is the
    // last slot and still works.
    EXPECT_EQ(f_dupfd(995, t->f, 0), -EMFILE);
    EXPECT_EQ(f_dupfd(991, t->f, 0), 991);
    EXPECT_EQ(files_fdtable(current->files)->max_fds, 992u);
    EXPECT_EQ(f_dupfd(4096, t->f, 0), -EINVAL) << "at the soft limit";
}

TEST_F(FdTable, TheSoftLimitEndsAllocation)
{
    // Numbers 0 to 4 are allowed. The table still has 32 slots, so the failures below come from
    // the limit and not from the table's size.
    set_nofile(5);
    tracked* t = track();
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(get_unused_fd_flags(0), i);
        fd_install(unsigned(i), get_file(t->f));
    }
    EXPECT_EQ(get_unused_fd_flags(0), -EMFILE);
    EXPECT_EQ(host_syscall(NR_dup, 0), -EMFILE);
    EXPECT_EQ(host_syscall(NR_dup2, 0, 5), -EBADF);
    EXPECT_EQ(close_fd(2), 0);
    // Closing 2 pulls the hint back to it; without that the next allocation would start its search
    // too high.
    EXPECT_EQ(current->files->next_fd, 2u);
    EXPECT_EQ(host_syscall(NR_dup, 4), 2) << "the freed number is the lowest";
}

TEST_F(FdTable, Dup2AndDup3EdgeCases)
{
    tracked* t = track();
    ASSERT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, get_file(t->f));
    EXPECT_EQ(host_syscall(NR_dup2, 0, 0), 0) << "dup2 onto itself does nothing";
    // One reference is the test's and one is descriptor 0's; the dup2 onto itself must add none.
    EXPECT_EQ(file_count(t->f), 2);
    EXPECT_EQ(host_syscall(NR_dup2, 7, 7), -EBADF);
    EXPECT_EQ(host_syscall(NR_dup3, 0, 0, 0), -EINVAL);
    // O_CLOEXEC is the only flag dup3 accepts.
    EXPECT_EQ(host_syscall(NR_dup3, 0, 4, O_NONBLOCK), -EINVAL);
    EXPECT_EQ(host_syscall(NR_dup3, 0, 4, O_CLOEXEC), 4);
    EXPECT_TRUE(get_close_on_exec(4));
    EXPECT_EQ(host_syscall(NR_dup2, 0, 4), 4) << "dup2 clears close-on-exec";
    EXPECT_FALSE(get_close_on_exec(4));

    // A number another thread has reserved but not installed.
    const int reserved = get_unused_fd_flags(0);
    // The number now has its open bit set but no file. That state is what -EBUSY reports, since
    // replacing it would clash with the install still to come.
    ASSERT_EQ(reserved, 1);
    EXPECT_EQ(host_syscall(NR_dup2, 0, unsigned(reserved)), -EBUSY);
    EXPECT_EQ(replace_fd(unsigned(reserved), t->f, 0), -EBUSY);
    put_unused_fd(unsigned(reserved));
    EXPECT_EQ(replace_fd(1, t->f, O_CLOEXEC), 1);
    EXPECT_TRUE(get_close_on_exec(1));
    EXPECT_EQ(replace_fd(1, nullptr, 0), 0) << "no file closes the number";
    EXPECT_EQ(replace_fd(1, nullptr, 0), -EBADF);
    EXPECT_EQ(replace_fd(5000, t->f, 0), -EBADF) << "beyond the soft limit";
}

TEST_F(FdTable, CloseRangeFlagsAndOrder)
{
    tracked* t = track();
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(get_unused_fd_flags(0), i);
        fd_install(unsigned(i), get_file(t->f));
    }
    // A range whose start lies above its end is refused; the next call is refused for a flag bit
    // that close_range does not define.
    EXPECT_EQ(host_syscall(NR_close_range, 5, 4, 0), -EINVAL);
    EXPECT_EQ(host_syscall(NR_close_range, 0, 10, 1), -EINVAL);
    // An end beyond the table is allowed and means all descriptors from 3 up.
    EXPECT_EQ(host_syscall(NR_close_range, 3, ~0ul, CLOSE_RANGE_CLOEXEC), 0);
    for (unsigned fd = 0; fd < 8; fd++) {
        EXPECT_EQ(get_close_on_exec(fd), fd >= 3) << fd;
        EXPECT_NE(files_fdtable(current->files)->fd[fd], nullptr) << "marking closes nothing";
    }
    EXPECT_EQ(host_syscall(NR_close_range, 2, 5, 0), 0);
    fdtable* fdt = files_fdtable(current->files);
    // Numbers 0 and 1 lie below the range and 6 and 7 above it. The last two still carry the mark
    // from the earlier call, which is why the exec step removes them.
    for (unsigned fd = 0; fd < 8; fd++)
        EXPECT_EQ(fdt->fd[fd] != nullptr, fd < 2 || fd > 5) << fd;
    EXPECT_EQ(current->files->next_fd, 2u);
    // Close-on-exec descriptors go at exec; the others stay.
    do_close_on_exec(current->files);
    for (unsigned fd = 0; fd < 8; fd++)
        EXPECT_EQ(fdt->fd[fd] != nullptr, fd < 2) << fd;
    // The test's reference and those of descriptors 0 and 1 remain.
    EXPECT_EQ(file_count(t->f), 3);
}

TEST_F(FdTable, CloseRangeUnshareLeavesTheSharedTable)
{
    tracked* t = track();
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(get_unused_fd_flags(i == 4 ? O_CLOEXEC : 0), i);
        fd_install(unsigned(i), get_file(t->f));
    }
    files_struct* shared = current->files;
    atomic_inc(&shared->count);  // as if a CLONE_FILES sibling held it
    EXPECT_EQ(host_syscall(NR_close_range, 3, ~0ul, CLOSE_RANGE_UNSHARE), 0);
    files_struct* own = current->files;
    ASSERT_NE(own, shared);
    // The task gave up its own hold on the old table when it moved to the copy. What is left is
    // the hold added above, which the test has to put itself.
    EXPECT_EQ(atomic_read(&shared->count), 1);
    for (unsigned fd = 0; fd < 6; fd++) {
        EXPECT_EQ(files_fdtable(own)->fd[fd] != nullptr, fd < 3) << fd;
        EXPECT_NE(files_fdtable(shared)->fd[fd], nullptr) << "the sibling's table is untouched";
    }
    // The test holds one, the old table six and the copy three. The copy has only numbers 0 to 2,
    // because the range ran from 3 to the end.
    EXPECT_EQ(file_count(t->f), 1 + 6 + 3);

    // With close-on-exec the whole table is copied and marked.
    atomic_inc(&own->count);
    EXPECT_EQ(host_syscall(NR_close_range, 1, 1, CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC), 0);
    files_struct* third = current->files;
    ASSERT_NE(third, own);
    EXPECT_TRUE(get_close_on_exec(1));
    // The mark goes to the new copy only; the table that was left keeps its bit clear.
    EXPECT_FALSE(test_bit(1, files_fdtable(own)->close_on_exec));
    EXPECT_NE(files_fdtable(third)->fd[2], nullptr);
    // Each of the two tables is down to the one hold added by hand, so these calls free them and
    // close their descriptors, three and six.
    put_files_struct(own);
    put_files_struct(shared);
    settle();
    EXPECT_EQ(file_count(t->f), 1 + 3);
}

TEST_F(FdTable, ForkCopyKeepsCloseOnExecAndFreesReservedNumbers)
{
    tracked* a = track();
    tracked* b = track();
    ASSERT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, get_file(a->f));
    ASSERT_EQ(get_unused_fd_flags(O_CLOEXEC), 1);
    fd_install(1, get_file(b->f));
    const int reserved = get_unused_fd_flags(0);
    ASSERT_EQ(reserved, 2);
    // This makes the parent's table grow, and puts open descriptors in the second word as well as
    // the first.
    ASSERT_EQ(host_syscall(NR_dup2, 0, 40), 40);
    ASSERT_EQ(host_syscall(NR_dup3, 1, 41, O_CLOEXEC), 41);

    files_struct* child = dup_fd(current->files, nullptr);
    ASSERT_FALSE(IS_ERR(child));
    fdtable* cf = files_fdtable(child);
    // The highest open number is 41, so two words of 32 bits have to be copied.
    EXPECT_EQ(cf->max_fds, 256u) << "64 slots are needed, which a grown table rounds up";
    EXPECT_EQ(atomic_read(&child->count), 1);
    EXPECT_FALSE(test_bit(2, cf->open_fds)) << "reserved in the parent, free in the child";
    EXPECT_TRUE(test_bit(2, files_fdtable(current->files)->open_fds));
    for (unsigned fd : {0u, 1u, 40u, 41u})
        EXPECT_TRUE(test_bit(fd, cf->open_fds)) << fd;
    EXPECT_EQ(cf->fd[40], a->f);
    EXPECT_FALSE(test_bit(0, cf->close_on_exec));
    EXPECT_TRUE(test_bit(1, cf->close_on_exec));
    EXPECT_TRUE(test_bit(41, cf->close_on_exec));
    // Each file has the test's reference, two descriptors in the parent and two in the child.
    EXPECT_EQ(file_count(a->f), 1 + 2 + 2);
    EXPECT_EQ(file_count(b->f), 1 + 2 + 2);

    do_close_on_exec(child);
    settle();
    EXPECT_EQ(cf->fd[1], nullptr);
    EXPECT_EQ(cf->fd[41], nullptr);
    EXPECT_FALSE(test_bit(41, cf->open_fds));
    EXPECT_EQ(cf->fd[0], a->f);
    // Closing 1 and 41 in the child drops two of the five references.
    EXPECT_EQ(file_count(b->f), 1 + 2) << "the parent keeps its own";
    put_files_struct(child);
    settle();
    EXPECT_EQ(file_count(a->f), 1 + 2);
    EXPECT_FALSE(a->released);
    put_unused_fd(unsigned(reserved));

    // A small table copies into the embedded one.
    EXPECT_EQ(host_syscall(NR_close_range, 3, ~0ul, 0), 0);
    // Only 0 and 1 are open now. The parent's table keeps its 256 slots, but the child's size
    // follows from the open descriptors, so 32 are enough.
    child = dup_fd(current->files, nullptr);
    ASSERT_FALSE(IS_ERR(child));
    EXPECT_EQ(files_fdtable(child), &child->fdtab);
    put_files_struct(child);
}

// The copy takes the open bits a word at a time: reserved numbers past the
// first word are freed in the child too, and only those.
TEST_F(FdTable, ForkCopyFreesReservedNumbersInEveryWord)
{
    tracked* a = track();
    ASSERT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, get_file(a->f));
    // Numbers 1 to 69 reserved; all but 33 and 66 given back again, so that a
    // reserved number sits at the start of one word and inside another.
    for (int want = 1; want < 70; ++want)
        ASSERT_EQ(get_unused_fd_flags(0), want);
    // 65 has to be given back here, since the dup2 below would get -EBUSY on a reserved number.
    for (unsigned fd = 1; fd < 70; ++fd)
        if (fd != 33 && fd != 66)
            put_unused_fd(fd);
    ASSERT_EQ(host_syscall(NR_dup2, 0, 65), 65);
    // 130 lies in the word from 128 to 159, and the word before it, 96 to 127, is empty, so the
    // copy has to carry on past a word with no bits.
    ASSERT_EQ(host_syscall(NR_dup2, 0, 130), 130);

    files_struct* child = dup_fd(current->files, nullptr);
    ASSERT_FALSE(IS_ERR(child));
    fdtable* cf = files_fdtable(child);
    fdtable* pf = files_fdtable(current->files);
    // Every slot of the child's table, the copied ones and the cleared rest.
    ASSERT_EQ(cf->max_fds, 256u);
    for (unsigned fd = 0; fd < cf->max_fds; ++fd) {
        const bool installed = fd == 0 || fd == 65 || fd == 130;
        EXPECT_EQ(test_bit(fd, cf->open_fds), installed) << fd;
        EXPECT_FALSE(test_bit(fd, cf->close_on_exec)) << fd;
        EXPECT_EQ(cf->fd[fd], installed ? a->f : nullptr) << fd;
        // The parent must keep 33 and 66 reserved: the copy clears them in the child only.
        EXPECT_EQ(test_bit(fd, pf->open_fds), installed || fd == 33 || fd == 66) << fd;
    }
    EXPECT_EQ(file_count(a->f), 1 + 3 + 3);
    put_files_struct(child);
    settle();
    EXPECT_EQ(file_count(a->f), 1 + 3);
    put_unused_fd(33);
    put_unused_fd(66);
}

// The copy reads only the slots whose open bit is set: a full word, the
// word's top bit and a reserved number beside them come out as in the
// parent, and every slot whose bit is clear is empty in the child.
TEST_F(FdTable, ForkCopyOfAFullWordAndTheTopBitOfAWord)
{
    tracked* a = track();
    ASSERT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, get_file(a->f));
    for (int fd = 1; fd < 32; ++fd)
        ASSERT_EQ(host_syscall(NR_dup2, 0, fd), fd);
    ASSERT_EQ(host_syscall(NR_dup2, 0, 63), 63);
    // With 0 to 31 taken the lowest free number is 32, the first bit of the word whose top bit is
    // 63.
    ASSERT_EQ(get_unused_fd_flags(0), 32);
    fdtable* pf = files_fdtable(current->files);
    EXPECT_TRUE(test_bit(0, pf->full_fds_bits));

    files_struct* child = dup_fd(current->files, nullptr);
    ASSERT_FALSE(IS_ERR(child));
    fdtable* cf = files_fdtable(child);
    for (unsigned fd = 0; fd < cf->max_fds; ++fd) {
        const bool installed = fd < 32 || fd == 63;
        EXPECT_EQ(test_bit(fd, cf->open_fds), installed) << fd;
        EXPECT_EQ(cf->fd[fd], installed ? a->f : nullptr) << fd;
    }
    // The summary bits have to be right in the child as well: its first word is full, while its
    // second holds only number 63.
    EXPECT_TRUE(test_bit(0, cf->full_fds_bits));
    EXPECT_FALSE(test_bit(1, cf->full_fds_bits));
    // Each table has 32 descriptors in the first word and one at 63, and the test holds one more
    // reference.
    EXPECT_EQ(file_count(a->f), 1 + 33 + 33);
    put_files_struct(child);
    settle();
    EXPECT_EQ(file_count(a->f), 1 + 33);
    put_unused_fd(32);
}

// ---- Lookups ------------------------------------------------------------------------------

int iterate_shared_stub(file*, dir_context*) { return 0; }
// The stub gives such a file an iterate_shared operation, as directories have; the test does not
// read entries through it.
const file_operations dir_fops = {.release = filetest::count_release, .iterate_shared = iterate_shared_stub};

TEST_F(FdTable, LightLookupsAndThePositionLock)
{
    tracked* t = track();
    // Without this mode bit fdget_pos would treat the file as having no position to protect and
    // would take no lock.
    t->f->f_mode |= FMODE_ATOMIC_POS;
    ASSERT_EQ(get_unused_fd_flags(0), 0);
    // The descriptor takes over the test's own reference here, so the count is 1 and the first
    // lookup can go without the lock. Clearing test_ref records that the test no longer owns one.
    fd_install(0, t->f);
    t->test_ref = false;
    struct fd f = fdget_pos(0);
    EXPECT_EQ(fd_file(f), t->f);
    // The low two bits of the word are the flags that tell fdput_pos what to undo; the rest is the
    // file pointer.
    EXPECT_EQ(f.word & 3, 0ul) << "an unshared table and one descriptor: no reference, no lock";
    fdput_pos(f);
    ASSERT_EQ(host_syscall(NR_dup, 0), 1);
    f = fdget_pos(0);
    // The second descriptor raises the count to 2, so another user could move the same position.
    // The table is still unshared, so no reference is taken.
    EXPECT_EQ(f.word & 3, FDPUT_POS_UNLOCK) << "a shared position is locked";
    EXPECT_TRUE(mutex_is_locked(&t->f->f_pos_lock));
    fdput_pos(f);
    EXPECT_FALSE(mutex_is_locked(&t->f->f_pos_lock));

    // A shared table hands out references.
    atomic_inc(&current->files->count);
    f = fdget(0);
    EXPECT_EQ(f.word & 3, FDPUT_FPUT);
    // Two descriptors and the borrowed reference, which is needed because another holder of the
    // table could close the number meanwhile.
    EXPECT_EQ(file_count(t->f), 3);
    fdput(f);
    f = fdget_pos(0);
    EXPECT_EQ(fd_file(f), t->f);
    EXPECT_EQ(f.word & 3, FDPUT_FPUT | FDPUT_POS_UNLOCK) << "a shared table: a reference and the lock";
    EXPECT_TRUE(mutex_is_locked(&t->f->f_pos_lock));
    fdput_pos(f);
    EXPECT_FALSE(mutex_is_locked(&t->f->f_pos_lock));
    // Number 9 is not open, so the empty result carries neither reference nor lock and needs no
    // put.
    EXPECT_TRUE(fd_empty(fdget_pos(9)));
    atomic_dec(&current->files->count);
    EXPECT_EQ(file_count(t->f), 2);
    EXPECT_TRUE(fd_empty(fdget(9)));

    // Directories always lock, even through one descriptor.
    tracked* d = track(&dir_fops);
    d->f->f_mode |= FMODE_ATOMIC_POS;
    ASSERT_EQ(get_unused_fd_flags(0), 2);
    fd_install(2, get_file(d->f));
    f = fdget_pos(2);
    EXPECT_EQ(f.word & 3, FDPUT_POS_UNLOCK);
    fdput_pos(f);

    // O_PATH files are found only by the raw lookups.
    tracked* p = track();
    p->f->f_mode |= FMODE_PATH;
    ASSERT_EQ(get_unused_fd_flags(0), 3);
    fd_install(3, get_file(p->f));
    EXPECT_EQ(fget(3), nullptr);
    EXPECT_TRUE(fd_empty(fdget(3)));
    EXPECT_TRUE(fd_empty(fdget_pos(3)));
    // The table is unshared again, so this lookup takes no reference and nothing has to be put
    // back; fget_raw below does take one.
    EXPECT_EQ(fd_file(fdget_raw(3)), p->f);
    const long copy = host_syscall(NR_dup, 3);
    EXPECT_EQ(copy, 4) << "an O_PATH descriptor can be duplicated";
    file* raw = fget_raw(4);
    EXPECT_EQ(raw, p->f);
    fput(raw);
}

TEST_F(FdTable, IterateAndLookupNext)
{
    tracked* t = track();
    ASSERT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, get_file(t->f));
    ASSERT_EQ(host_syscall(NR_dup2, 0, 3), 3);
    ASSERT_EQ(host_syscall(NR_dup2, 0, 70), 70);
    std::vector<unsigned> seen;
    // A result other than zero ends the walk and becomes the result of iterate_fd, so 5 shows that
    // it stopped at 70. Starting at 1 leaves out descriptor 0.
    auto collect = [](const void* p, file*, unsigned fd) {
        static_cast<std::vector<unsigned>*>(const_cast<void*>(p))->push_back(fd);
        return fd == 70 ? 5 : 0;
    };
    EXPECT_EQ(iterate_fd(current->files, 1, collect, &seen), 5);
    EXPECT_EQ(seen, (std::vector<unsigned>{3, 70}));
    unsigned fd = 4;
    // The number is both input and output: the search starts at 4 and leaves 70, the descriptor it
    // found.
    EXPECT_EQ(task_lookup_next_fd_rcu(current, &fd), t->f);
    EXPECT_EQ(fd, 70u);
    fd = 71;
    EXPECT_EQ(task_lookup_next_fd_rcu(current, &fd), nullptr);
    EXPECT_EQ(task_lookup_fd_rcu(current, 3), t->f);
    // Unlike the two rcu lookups, fget_task returns a reference that has to be put.
    file* other = fget_task(current, 70);
    EXPECT_EQ(other, t->f);
    fput(other);
}

TEST_F(FdTable, ReceivedFilesGetANumberAndCloseOnExec)
{
    tracked* t = track();
    // With no user pointer the number is only returned, not stored.
    const int fd = receive_fd(t->f, nullptr, O_CLOEXEC);
    ASSERT_EQ(fd, 0);
    EXPECT_TRUE(get_close_on_exec(0));
    EXPECT_EQ(file_count(t->f), 2) << "the receiver holds a reference of its own";
    int __user* ufd = reinterpret_cast<int __user*>(user_word());
    const int second = receive_fd(t->f, ufd, 0);
    ASSERT_EQ(second, 1);
    EXPECT_EQ(read_user_word(), 1) << "the number is stored for the receiver";
    EXPECT_EQ(receive_fd(t->f, reinterpret_cast<int __user*>(0x100), 0), -EFAULT);
    // The failed call had reserved number 2; a hint past 2 would mean that the number was lost.
    EXPECT_EQ(current->files->next_fd, 2u) << "the number is given back on a fault";
}

// Two kernel threads share one table: one looks a descriptor up and holds
// the file across a yield, the other keeps replacing and closing what the
// descriptor holds. A looked-up file is never released while held.
TEST_F(FdTable, FgetRacingCloseNeverSeesAReleasedFile)
{
    files_struct* shared = current->files;
    constexpr int ROUNDS = 400;
    std::vector<tracked*> pool;
    for (int i = 0; i < 8; i++)
        pool.push_back(track());
    bool reader_done = false, writer_done = false;
    int found = 0, missed = 0, bad = 0;
    // The hold on the shared table is taken before the thread switches to it, and the thread's own
    // table is kept aside so that leave can restore it before the hold is put.
    auto adopt = [shared] {
        atomic_inc(&shared->count);
        files_struct* own = current->files;
        current->files = shared;
        return own;
    };
    auto leave = [shared](files_struct* own) {
        current->files = own;
        put_files_struct(shared);
    };
    ASSERT_NE(wq_boot::spawn(
                  [&] {
                      files_struct* own = adopt();
                      for (int i = 0; i < ROUNDS; i++) {
                          file* f = fget(5);
                          if (!f) {
                              missed++;
                          } else {
                              found++;
                              auto* t = static_cast<tracked*>(f->private_data);
                              // The reference is held across this yield so that the writer can
                              // replace or close descriptor 5 in between.
                              yield();
                              if (t->released || file_count(f) < 1)
                                  bad++;
                              fput(f);
                          }
                          yield();
                      }
                      leave(own);
                      reader_done = true;
                  },
                  "fget"),
              nullptr);
    ASSERT_NE(wq_boot::spawn(
                  [&] {
                      files_struct* own = adopt();
                      for (int i = 0; i < ROUNDS; i++) {
                          tracked* t = pool[unsigned(i) % pool.size()];
                          // The rounds go replace, replace, close, so the reader can meet both a
                          // file and an empty slot.
                          if (i % 3 == 2) {
                              close_fd(5);
                          } else {
                              replace_fd(5, t->f, 0);
                          }
                          yield();
                      }
                      // The last close leaves no pool file in the table, which the final count of
                      // 1 depends on.
                      close_fd(5);
                      leave(own);
                      writer_done = true;
                  },
                  "close"),
              nullptr);
    // The threads use this function's locals by reference, so it has to wait until both are done;
    // the bound turns a hang into a failure.
    for (int i = 0; i < 2000 && !(reader_done && writer_done); i++)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(reader_done && writer_done);
    // Both results must have occurred, or the two threads did not really interleave and the test
    // would show nothing.
    EXPECT_GT(found, 0);
    EXPECT_GT(missed, 0);
    EXPECT_EQ(bad, 0);
    // Each pool file still has the test's reference.
    wait_for_delayed_release();
    for (tracked* t : pool) {
        EXPECT_EQ(file_count(t->f), 1);
        EXPECT_FALSE(t->released);
    }
}

// A task that needs a larger table while another task's resize of the
// shared table is in progress waits for that resize to end and then looks
// again.
TEST_F(FdTable, GrowthWaitsForTheResizeInProgress)
{
    tracked* t = track();
    ASSERT_EQ(get_unused_fd_flags(0), 0);
    fd_install(0, get_file(t->f));
    // All 32 slots are filled, so the next allocation cannot succeed without growing the table.
    for (unsigned fd = 1; fd < 32; fd++)
        ASSERT_EQ(host_syscall(NR_dup, 0), long(fd));
    files_struct* shared = current->files;
    int reserved = -1;
    bool done = false;
    // As if another task's resize slept in its allocation.
    shared->resize_in_progress = true;
    ASSERT_NE(wq_boot::spawn(
                  [&] {
                      // The thread shares the table with its own hold on it, as a CLONE_FILES
                      // sibling would.
                      atomic_inc(&shared->count);
                      files_struct* own = current->files;
                      current->files = shared;
                      reserved = get_unused_fd_flags(0);
                      if (reserved >= 0)
                          fd_install(unsigned(reserved), get_file(t->f));
                      current->files = own;
                      put_files_struct(shared);
                      done = true;
                  },
                  "alloc"),
              nullptr);
    // These sleeps let the new thread run until it has to wait.
    for (int i = 0; i < 3; i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_FALSE(done) << "the allocation waits for the resize";
    EXPECT_EQ(files_fdtable(shared)->max_fds, 32u);
    // The flag is cleared before the wake-up, because the woken thread tests it again and would go
    // back to sleep if it were still set.
    shared->resize_in_progress = false;
    wake_up_all(&shared->resize_wait);
    for (int i = 0; i < 100 && !done; i++)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(reserved, 32);
    // The table is fetched afresh, since the growth has replaced the one with 32 slots.
    fdtable* fdt = files_fdtable(shared);
    EXPECT_EQ(fdt->max_fds, 256u);
    EXPECT_FALSE(shared->resize_in_progress);
    EXPECT_EQ(fdt->fd[32], t->f);
    // Descriptors 0 to 32 hold 33 references, and the test holds one.
    EXPECT_EQ(file_count(t->f), 1 + 33);
}

}  // namespace
}  // namespace fdtable_test
