// POSIX and OFD record locks: merging and splitting of ranges, a model of
// three owners on a 256-byte file checked byte by byte, the answers of the
// test commands, running out of spare records, waiters in a tree, and the
// bounded deadlock walk.
#include <random>

#include "locks_support.h"

namespace {

using namespace lockstest;

// Owners of kernel-side requests: any distinct addresses serve.
int owner_tags[16];
// The address is only compared as an identity. Sixteen tags are enough for the longest chain
// below, which uses owners 0 to 12.
void* owner(int i) { return &owner_tags[i]; }

// ---- Merge and split ----

struct range_case {
    const char* what;
    // Both ends of a range are inclusive, so 0-9 and 10-19 touch without overlapping.
    std::vector<std::tuple<int, long long, long long>> steps;  // type, start, end, all by owner 0
    std::vector<std::tuple<int, long long, long long>> want;
};

TEST_F(LocksTest, OneOwnersRangesMergeAndSplit)
{
    const range_case cases[] = {
        {"touching read locks merge into one",
         {{F_RDLCK, 0, 9}, {F_RDLCK, 20, 29}, {F_RDLCK, 10, 19}},
         {{F_RDLCK, 0, 29}}},
        {"an unlock in the middle splits a lock",
         {{F_WRLCK, 0, 99}, {F_UNLCK, 40, 59}},
         {{F_WRLCK, 0, 39}, {F_WRLCK, 60, 99}}},
        {"a write lock over part of a read lock replaces that part",
         {{F_RDLCK, 0, 99}, {F_WRLCK, 50, 149}},
         {{F_RDLCK, 0, 49}, {F_WRLCK, 50, 149}}},
        {"a read lock inside a write lock leaves three pieces",
         {{F_WRLCK, 0, 99}, {F_RDLCK, 10, 19}},
         {{F_WRLCK, 0, 9}, {F_RDLCK, 10, 19}, {F_WRLCK, 20, 99}}},
        {"a lock covering several others swallows them",
         {{F_RDLCK, 5, 9}, {F_WRLCK, 20, 29}, {F_RDLCK, 40, 49}, {F_WRLCK, 0, 60}},
         {{F_WRLCK, 0, 60}}},
        {"a lock to the end merges with one that touches it",
         {{F_RDLCK, 100, MAX}, {F_RDLCK, 50, 99}},
         {{F_RDLCK, 50, MAX}}},
        {"a whole-file unlock removes everything",
         {{F_RDLCK, 0, 9}, {F_WRLCK, 30, MAX}, {F_UNLCK, 0, MAX}},
         {}},
        {"an unlock of nothing changes nothing", {{F_RDLCK, 0, 9}, {F_UNLCK, 20, 29}}, {{F_RDLCK, 0, 9}}},
    };
    int fd = open_fd();
    file* f = file_at(fd);
    for (const range_case& c : cases) {
        for (auto [type, start, end] : c.steps) {
            EXPECT_EQ(posix(f, owner(0), type, start, end), 0) << c.what;
        }
        std::vector<held> want;
        for (auto [type, start, end] : c.want)
            want.push_back({owner(0), type, start, end, FL_POSIX});
        // The comparison is exact: a merge that left two touching records, or pieces stored in
        // another order, would fail even if the same bytes were covered.
        EXPECT_EQ(posix_list(), want) << c.what;
        // Every case shares one file and one owner, so the list is emptied before the next case
        // starts.
        EXPECT_EQ(posix(f, owner(0), F_UNLCK, 0, MAX), 0);
    }
}

TEST_F(LocksTest, ASplitWithoutASecondSpareFailsBeforeAnythingChanges)
{
    int fd = open_fd();
    file* f = file_at(fd);
    ASSERT_EQ(posix(f, owner(0), F_WRLCK, 0, 99), 0);
    // Compared again after the failed unlock, to show that the held lock was not trimmed before
    // the shortage was noticed.
    const std::vector<held> before = posix_list();

    // Unlocking 40-59 out of 0-99 leaves 0-39 and 60-99, one record more than before. The request
    // is allocated before the limit is set, since it draws on the same supply.
    file_lock* rq = request(f, owner(0), F_UNLCK, 40, 59);
    lock_allocs_left = 1;  // the first spare only
    EXPECT_EQ(posix_lock_file(f, rq, nullptr), -ENOLCK);
    lock_allocs_left = -1;
    locks_free_lock(rq);
    EXPECT_EQ(posix_list(), before);

    // No spare at all: a new lock cannot be stored, an unlock of the whole
    // file needs none.
    file_lock* more = request(f, owner(1), F_RDLCK, 200, 209);
    lock_allocs_left = 0;
    EXPECT_EQ(posix_lock_file(f, more, nullptr), -ENOLCK);
    // Built on the stack because no record can be allocated while the limit is 0.
    file_lock whole;
    locks_init_lock(&whole);
    whole.fl_owner = owner(0);
    whole.fl_file = f;
    whole.fl_flags = FL_POSIX;
    whole.fl_type = F_UNLCK;
    whole.fl_end = MAX;
    EXPECT_EQ(posix_lock_file(f, &whole, nullptr), 0);
    lock_allocs_left = -1;
    locks_free_lock(more);
    EXPECT_TRUE(posix_list().empty());
}

TEST_F(LocksTest, UnlockWithExistsNeedsALock)
{
    int fd = open_fd();
    file* f = file_at(fd);
    EXPECT_EQ(posix(f, owner(0), F_WRLCK, 0, 9), 0);
    // With FL_EXISTS an unlock that finds no lock in its range gives -ENOENT; without the flag it
    // would succeed and change nothing.
    EXPECT_EQ(posix(f, owner(0), F_UNLCK, 20, 29, FL_EXISTS), -ENOENT);
    EXPECT_EQ(posix(f, owner(0), F_UNLCK, 0, 9, FL_EXISTS), 0);
    // A test-only request reports a conflict but stores nothing.
    EXPECT_EQ(posix(f, owner(1), F_WRLCK, 0, 9, FL_ACCESS), 0);
    EXPECT_TRUE(posix_list().empty());
}

// ---- The model ----

// What each owner holds on each byte; cell 256 stands for every byte from
// 256 on (ranges end below 256 or at the maximum).
struct model {
    // Bytes 0 to 255 have a cell each, and the last cell, 256, takes the tail of locks that run to
    // MAX.
    static constexpr int CELLS = 257;
    int cell[3][CELLS];
    model()
    {
        for (auto& o : cell)
            for (int& c : o)
                c = F_UNLCK;
    }
    // Maps an inclusive end to the last cell it covers: 59 gives 59, MAX gives 256. Any other end
    // must be below 256, or the loops would run off the array.
    static int last(s64 end) { return end == MAX ? CELLS - 1 : int(end); }
    bool conflicts(int who, int type, s64 start, s64 end) const
    {
        for (int o = 0; o < 3; o++) {
            if (o == who)
                continue;
            // Two read locks can share a byte; any other pair conflicts. If owner 0 holds a read
            // lock on 0-9, owner 1 may read 5-20, but a write request for 5-20 conflicts at byte
            // 5.
            for (int b = int(start); b <= last(end); b++)
                if (cell[o][b] != F_UNLCK && (type == F_WRLCK || cell[o][b] == F_WRLCK))
                    return true;
        }
        return false;
    }
    void set(int who, int type, s64 start, s64 end)
    {
        // Overwrites whatever the owner had on these bytes, which is how a new lock replaces part
        // of an older one. Unlocking is the same operation with F_UNLCK.
        for (int b = int(start); b <= last(end); b++)
            cell[who][b] = type;
    }
    void drop(int who)
    {
        for (int& c : cell[who])
            c = F_UNLCK;
    }
};

// The lists must match the model byte by byte, be grouped by owner and
// sorted, with no two locks of one owner and type touching.
void check_against(const model& want, const std::vector<held>& list, void* const owners[3], const char* step)
{
    // The list is painted into a second model, so the two can be compared cell by cell at the end,
    // however the locks are cut up.
    model got;
    for (size_t i = 0; i < list.size(); i++) {
        const held& h = list[i];
        int who = -1;
        for (int o = 0; o < 3; o++)
            if (owners[o] == h.owner)
                who = o;
        // A fatal assertion leaves only this function, so callers test HasFatalFailure afterwards
        // and stop there.
        ASSERT_GE(who, 0) << step;
        ASSERT_LE(h.start, h.end) << step;
        for (int b = int(h.start); b <= model::last(h.end); b++) {
            ASSERT_EQ(got.cell[who][b], F_UNLCK) << step << ": an owner's locks overlap at " << b;
            got.cell[who][b] = h.type;
        }
        if (i > 0 && list[i - 1].owner == h.owner) {
            EXPECT_LT(list[i - 1].end, h.start) << step << ": sorted by start";
            if (list[i - 1].type == h.type) {
                // Same-type neighbours need a gap of at least one byte. For 0-9 followed by 10-19
                // the check is 10 < 10, which fails, since the two should have been merged.
                EXPECT_LT(list[i - 1].end + 1, h.start) << step << ": same-type locks touch";
            }
        }
        // If an owner already appeared before the previous record, that previous record must be
        // its own too. In the order A, B, A the third record matches the first while the second
        // belongs to B, so the check fails. Writing j + 1 < i also avoids an unsigned underflow
        // when i is 0.
        for (size_t j = 0; j + 1 < i; j++)
            if (list[j].owner == h.owner) {
                EXPECT_EQ(list[i - 1].owner, h.owner) << step << ": owners are grouped";
            }
    }
    // All cells are compared, including unlocked ones, so a missing lock is caught as well as an
    // extra one.
    for (int o = 0; o < 3; o++)
        for (int b = 0; b < model::CELLS; b++) {
            ASSERT_EQ(got.cell[o][b], want.cell[o][b]) << step << ": owner " << o << " byte " << b;
        }
}

// A reported conflict must be a whole lock of another owner in the model.
void check_reported(const model& m, int who, int type, s64 start, s64 end, int rtype, s64 rstart, s64 rend,
                    const char* step)
{
    const bool want = m.conflicts(who, type, start, end);
    // F_UNLCK is the answer for "nothing in the way", so the reported type alone must agree with
    // the model on whether there is a conflict.
    ASSERT_EQ(rtype != F_UNLCK, want) << step;
    if (!want)
        return;
    // Two inclusive ranges overlap when each starts no later than the other ends.
    EXPECT_TRUE(rstart <= end && start <= rend) << step << ": the reported lock overlaps";
    EXPECT_TRUE(type == F_WRLCK || rtype == F_WRLCK) << step;
    bool found = false;
    for (int o = 0; o < 3 && !found; o++) {
        if (o == who)
            continue;
        bool whole = true;
        // The reported range must be one full run of a single other owner: every byte has the
        // reported type, and the bytes just outside do not. If owner 1 reads 10-29, a report of
        // 10-19 is rejected because byte 20 has the same type.
        for (int b = int(rstart); b <= model::last(rend); b++)
            whole = whole && m.cell[o][b] == rtype;
        if (rstart > 0)
            whole = whole && m.cell[o][rstart - 1] != rtype;
        // An end below 256 always has a next cell, 256 at the furthest. A lock up to MAX already
        // includes that cell and has none after it.
        if (rend != MAX)
            whole = whole && m.cell[o][rend + 1] != rtype;
        found = whole;
    }
    EXPECT_TRUE(found) << step << ": " << rstart << "-" << rend << " is no lock of another owner";
}

struct random_range {
    s64 start, end;
};
random_range pick(std::mt19937& rng)
{
    s64 start = s64(rng() % 256);
    // One range in eight runs to the end of the file, which brings cell 256 into play.
    if (rng() % 8 == 0)
        return {start, MAX};
    // The length is 1 to 64, cut down so that the end stays within byte 255. From start 250 it is
    // 1 to 6, giving an end of 250 to 255.
    s64 len = 1 + s64(rng() % std::min<s64>(64, 256 - start));
    return {start, start + len - 1};
}

TEST_F(LocksTest, PosixLocksOfThreeOwnersFollowTheModel)
{
    std::mt19937 rng(1234);
    int fd = open_fd();
    file* f = file_at(fd);
    void* const owners[3] = {owner(0), owner(1), owner(2)};
    model m;
    for (int step = 0; step < 1500; step++) {
        const int who = int(rng() % 3);
        // Out of ten draws, 0 drops all of the owner's locks, 1 and 2 only test, 3 to 5 unlock, 6
        // and 7 ask for a read lock, and 8 and 9 for a write lock.
        const unsigned op = rng() % 10;
        std::string what = "step " + std::to_string(step);
        if (op == 0) {
            locks_remove_posix(f, owners[who]);
            m.drop(who);
        } else if (op <= 2) {
            random_range r = pick(rng);
            const int type = (rng() & 1) ? F_WRLCK : F_RDLCK;
            file_lock* t = request(f, owners[who], type, r.start, r.end);
            // The answer is written over the request itself: its type becomes F_UNLCK when nothing
            // conflicts, otherwise the type, range and owner are those of a conflicting lock.
            posix_test_lock(f, t);
            check_reported(m, who, type, r.start, r.end, t->fl_type, t->fl_start, t->fl_end, what.c_str());
            if (t->fl_type != F_UNLCK) {
                EXPECT_NE(t->fl_owner, owners[who]);
            }
            locks_free_lock(t);
        } else {
            random_range r = pick(rng);
            const int type = op <= 5 ? F_UNLCK : op <= 7 ? F_RDLCK : F_WRLCK;
            // Worked out before the call, from the state the request will meet. An unlock
            // conflicts with nothing.
            const bool conflict = type != F_UNLCK && m.conflicts(who, type, r.start, r.end);
            EXPECT_EQ(posix(f, owners[who], type, r.start, r.end), conflict ? -EAGAIN : 0) << what;
            // A refused request leaves the owner's earlier locks as they were, unlike a flock
            // conversion, so the model changes only on success.
            if (!conflict)
                m.set(who, type, r.start, r.end);
        }
        check_against(m, posix_list(), owners, what.c_str());
        if (HasFatalFailure())
            return;
    }
    for (void* o : owners)
        locks_remove_posix(f, o);
    EXPECT_TRUE(posix_list().empty());
}

// The same through fcntl64's OFD commands on three open files; a "close"
// drops the file's last reference and opens it again.
TEST_F(LocksTest, OfdLocksOfThreeOpenFilesFollowTheModel)
{
    std::mt19937 rng(99);
    int fd[3] = {open_fd(), open_fd(), open_fd()};
    model m;
    for (int step = 0; step < 800; step++) {
        const int who = int(rng() % 3);
        const unsigned op = rng() % 10;
        std::string what = "step " + std::to_string(step);
        if (op == 0) {
            EXPECT_EQ(close_fd(fd[who]), 0);
            fd[who] = open_fd();
            // These locks belong to the open file, so closing its only descriptor must remove them
            // all.
            m.drop(who);
        } else if (op <= 2) {
            random_range r = pick(rng);
            const int type = (rng() & 1) ? F_WRLCK : F_RDLCK;
            flock64 out{};
            // Turns the inclusive end into a length: 10-19 becomes 10, and an end of MAX becomes
            // 0.
            ASSERT_EQ(fcntl64(fd[who], F_OFD_GETLK, rec(type, r.start, r.end == MAX ? 0 : r.end - r.start + 1),
                              &out),
                      0);
            // The same conversion backwards. When the answer is F_UNLCK this value means nothing,
            // and check_reported returns before using it.
            const s64 rend = out.l_len == 0 ? MAX : out.l_start + out.l_len - 1;
            check_reported(m, who, type, r.start, r.end, out.l_type, out.l_start, rend, what.c_str());
            if (out.l_type != F_UNLCK) {
                EXPECT_EQ(out.l_pid, -1) << what << ": an OFD lock has no process";
            }
        } else {
            random_range r = pick(rng);
            const int type = op <= 5 ? F_UNLCK : op <= 7 ? F_RDLCK : F_WRLCK;
            const bool conflict = type != F_UNLCK && m.conflicts(who, type, r.start, r.end);
            EXPECT_EQ(fcntl64(fd[who], F_OFD_SETLK, rec(type, r.start, r.end == MAX ? 0 : r.end - r.start + 1)),
                      conflict ? -EAGAIN : 0)
                << what;
            if (!conflict)
                m.set(who, type, r.start, r.end);
        }
        // Fetched anew on each step, because a reopened descriptor has a different file and so a
        // different owner.
        void* const owners[3] = {file_at(fd[0]), file_at(fd[1]), file_at(fd[2])};
        check_against(m, posix_list(), owners, what.c_str());
        if (HasFatalFailure())
            return;
    }
}

// ---- Waiters and deadlocks ----

TEST_F(LocksTest, AWaiterQueuesBehindTheWaiterItConflictsWith)
{
    int fd = open_fd();
    file* f = file_at(fd);
    ASSERT_EQ(posix(f, owner(0), F_WRLCK, 0, 99), 0);
    file_lock* b = request(f, owner(1), F_WRLCK, 0, 9, FL_SLEEP);
    file_lock* c = request(f, owner(2), F_WRLCK, 5, 15, FL_SLEEP);
    file_lock* d = request(f, owner(3), F_WRLCK, 50, 59, FL_SLEEP);
    // A conflicting FL_SLEEP request is queued and the call returns at once with
    // FILE_LOCK_DEFERRED. The sleeping is up to the caller, so this one thread can play all the
    // owners.
    ASSERT_EQ(posix_lock_file(f, b, nullptr), FILE_LOCK_DEFERRED);
    ASSERT_EQ(posix_lock_file(f, c, nullptr), FILE_LOCK_DEFERRED);
    ASSERT_EQ(posix_lock_file(f, d, nullptr), FILE_LOCK_DEFERRED);
    EXPECT_NE(b->fl_blocker, nullptr);
    // Both b and c conflict with the held 0-99, but c also overlaps b on bytes 5-9, so it hangs
    // below b in the tree.
    EXPECT_EQ(c->fl_blocker, b) << "c conflicts with the waiter b";
    EXPECT_EQ(d->fl_blocker, b->fl_blocker) << "d conflicts with no waiter";

    // Only the first level is released when the held lock goes.
    EXPECT_EQ(posix(f, owner(0), F_UNLCK, 0, MAX), 0);
    EXPECT_EQ(b->fl_blocker, nullptr);
    EXPECT_EQ(d->fl_blocker, nullptr);
    // c stays under b, which still has to retry. Waking c as well would only have it compete with
    // b for the same bytes.
    EXPECT_EQ(c->fl_blocker, b);

    // b retries and gets its lock; c moves with it to the stored copy.
    EXPECT_EQ(posix_lock_file(f, b, nullptr), 0);
    std::vector<held> now = posix_list();
    ASSERT_EQ(now.size(), 1u);
    ASSERT_NE(c->fl_blocker, nullptr);
    // The stored lock is a separate record from the request b, and c must point at the stored one:
    // that is the lock whose release has to wake it.
    EXPECT_NE(c->fl_blocker, b);
    EXPECT_EQ(c->fl_blocker->fl_owner, owner(1));
    EXPECT_EQ(c->fl_blocker->fl_start, 0);
    EXPECT_TRUE(locks_owner_has_blockers(locks_inode_context(file_inode(f)), owner(1)));
    EXPECT_EQ(posix(f, owner(1), F_UNLCK, 0, MAX), 0);
    EXPECT_EQ(c->fl_blocker, nullptr);
    EXPECT_EQ(posix_lock_file(f, c, nullptr), 0);
    EXPECT_EQ(posix_lock_file(f, d, nullptr), 0);
    // Neither request is queued any more, so there is nothing to unhook and the answer is -ENOENT.
    EXPECT_EQ(locks_delete_block(c), -ENOENT);
    EXPECT_EQ(locks_delete_block(b), -ENOENT);
    for (int o : {2, 3})
        EXPECT_EQ(posix(f, owner(o), F_UNLCK, 0, MAX), 0);
    EXPECT_TRUE(posix_list().empty());

    // A request that gives up unhooks itself.
    ASSERT_EQ(posix(f, owner(0), F_WRLCK, 0, 9), 0);
    file_lock* e = request(f, owner(1), F_RDLCK, 0, 0, FL_SLEEP);
    ASSERT_EQ(posix_lock_file(f, e, nullptr), FILE_LOCK_DEFERRED);
    EXPECT_EQ(locks_delete_block(e), 0);
    EXPECT_EQ(e->fl_blocker, nullptr);
    EXPECT_FALSE(locks_owner_has_blockers(locks_inode_context(file_inode(f)), owner(0)));
    locks_free_lock(e);
    EXPECT_EQ(posix(f, owner(0), F_UNLCK, 0, MAX), 0);
    // Being granted does not hand the requests over; they remain the test's and are freed here.
    for (file_lock* r : {b, c, d})
        locks_free_lock(r);
}

// Owners 1..n each hold byte k and wait for byte k-1; owner 0 holds byte 0.
// Owner 0 asking for byte n closes the cycle.
int chain_request(file* f, int n, unsigned ofd)
{
    // Queued requests stay linked to their blockers, so they are kept here until they can be
    // unhooked and freed.
    std::vector<file_lock*> waiting;
    for (int k = 0; k <= n; k++) {
        EXPECT_EQ(LocksTest::posix(f, owner(k), F_WRLCK, k, k, ofd), 0);
    }
    for (int k = 1; k <= n; k++) {
        // Each byte is held by one owner and wanted by one other, so the waits form a single line:
        // n waits for n-1, and so on down to owner 0, which is not waiting yet. None of these
        // requests closes a cycle, so all are deferred.
        file_lock* w = LocksTest::request(f, owner(k), F_WRLCK, k - 1, k - 1, FL_SLEEP | ofd);
        EXPECT_EQ(posix_lock_file(f, w, nullptr), FILE_LOCK_DEFERRED) << k;
        waiting.push_back(w);
    }
    file_lock* closing = LocksTest::request(f, owner(0), F_WRLCK, n, n, FL_SLEEP | ofd);
    int r = posix_lock_file(f, closing, nullptr);
    // The closing request may have been refused or queued. Unhooking covers both cases, and it
    // must come before the record is freed.
    locks_delete_block(closing);
    locks_free_lock(closing);
    for (file_lock* w : waiting) {
        locks_delete_block(w);
        locks_free_lock(w);
    }
    // The held locks go last, after all waiters are unhooked, so the next case starts from an
    // empty list.
    for (int k = 0; k <= n; k++) {
        EXPECT_EQ(LocksTest::posix(f, owner(k), F_UNLCK, 0, MAX), 0);
    }
    return r;
}

TEST_F(LocksTest, TheDeadlockWalkComparesElevenOwners)
{
    int fd = open_fd();
    file* f = file_at(fd);
    const struct {
        // The number of waiting owners the walk must pass to get from the holder of byte n back to
        // owner 0. With n = 11 it visits owners 11 down to 1, eleven in all, and finds that owner
        // 1 waits for owner 0. With n = 12 it would need a twelfth, so it gives up and the request
        // is queued although the cycle is real.
        int n;
        unsigned ofd;
        int want;
    } cases[] = {
        {1, 0, -EDEADLK},                      // A waits for B, B asks for A's range
        {11, 0, -EDEADLK},                     // the longest cycle found
        {12, 0, FILE_LOCK_DEFERRED},           // one owner more is beyond the walk
        {1, FL_OFDLCK, FILE_LOCK_DEFERRED},    // OFD owners are not followed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chain_request(f, c.n, c.ofd), c.want) << c.n << (c.ofd ? " ofd" : "");
    }
    EXPECT_TRUE(posix_list().empty());
}

}  // namespace
