// Robust lists in user memory and the futex clean-up of a dying task: the
// words it owned get the owner-died bit, their waiters are woken, and its PI
// futexes pass to their waiters.
#include <cerrno>
#include <climits>

#include <orvek/cred.h>

#include "futex_support.h"

namespace {

using futex_test::DIED;
using futex_test::FutexTest;
using futex_test::UBASE;
using futex_test::uword;
using futex_test::WAITERS;
using futex_test::worker;

// Writes robust lists by hand into user memory, lets a worker run the exit clean-up over them, and
// checks what became of the words and their waiters. build_list() links the entries, shared_wait()
// parks waiters on a word, and die() registers HEAD and runs futex_exit_release() as the worker
// that owns the words. The worker survives this, so a test can let it die again. Waiters the
// clean-up leaves asleep must be woken by the test before tear-down.
constexpr unsigned long NR_get_robust_list = 299, NR_set_robust_list = 300;

// The list lives in its own mapping: a head and entries of two words (next
// pointer, futex word), so the futex offset is 4.
constexpr unsigned long LIST = 0x40000000, HEAD = LIST;
// Pointers are 32 bits wide here, so an entry is 4 bytes of next pointer and 4 of futex word.
constexpr unsigned ENTRY_SIZE = 8;
// The head takes 12 bytes (first entry, futex offset, pending entry), and the entries start at the
// next multiple of 8. Entry 2 lies at LIST + 16 + 2 * 8 = LIST + 32 and its word at LIST + 36.
constexpr unsigned long entry(unsigned i) { return LIST + 16 + i * ENTRY_SIZE; }
constexpr unsigned long word_of(unsigned i) { return entry(i) + 4; }

class FutexRobust : public FutexTest {
protected:
    void SetUp() override
    {
        FutexTest::SetUp();
        // The base set-up has to run first, because it creates the page directory this mapping
        // goes into.
        ASSERT_EQ(orvek::host_user_map(pgdir_, LIST, 8 * orvek::PAGE_SIZE, libtest::USER_RW), 0);
        // Shared wakes need the pages to be anonymous memory of an address
        // space.
        anon = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(&fake_mm) | orvek::PAGE_MAPPING_ANON);
        for (unsigned long a = LIST; a < LIST + 8 * orvek::PAGE_SIZE; a += orvek::PAGE_SIZE)
            page_at(a)->mapping = anon;
    }
    void TearDown() override
    {
        // The page records hold the address of fake_mm, which ends with the fixture, so they must
        // let go of it here.
        for (unsigned long a = LIST; a < LIST + 8 * orvek::PAGE_SIZE; a += orvek::PAGE_SIZE)
            page_at(a)->mapping = nullptr;
        FutexTest::TearDown();
    }
    // A head whose list runs through the given entries (PI entries marked)
    // and back to the head, with an optional pending entry.
    void build_list(const std::vector<unsigned>& entries, long pending = -1, bool pending_pi = false,
                    const std::vector<bool>& pi = {})
    {
        // prev is the address whose next pointer is still to be written. For {0, 1} the links are
        // HEAD to entry 0, entry 0 to entry 1, and entry 1 to HEAD; with no entries the head
        // points to itself.
        unsigned long prev = HEAD;
        for (size_t k = 0; k < entries.size(); ++k) {
            unsigned long e = entry(entries[k]);
            // Entries are 8-aligned, which leaves bit 0 of the pointer free to mark a PI futex.
            // Entries beyond the end of pi count as plain ones.
            set_word(prev, orvek::u32(e | ((k < pi.size() && pi[k]) ? 1 : 0)));
            prev = e;
        }
        set_word(prev, orvek::u32(HEAD));
        // The futex offset: the clean-up adds it to an entry's address to find the word.
        set_word(HEAD + 4, 4);
        set_word(HEAD + 8, pending < 0 ? 0 : orvek::u32(entry(unsigned(pending)) | (pending_pi ? 1 : 0)));
    }
    long shared_wait(worker* w, unsigned long addr)
    {
        // The current value is read first so that the wait's comparison succeeds and the worker
        // blocks. The wait is shared because the clean-up wakes by the shared key and would not
        // find a private waiter.
        orvek::u32 val = word(addr);
        order(w, [addr, val] { return orvek::futex_wait(uword(addr), orvek::FLAGS_SHARED, val, nullptr, ~0u); });
        return w->busy;
    }
    // The worker registers the list and runs its exit clean-up.
    void die(worker* w)
    {
        // This must run inside the worker, since the clean-up compares the words with the TID of
        // the dying task and reads its user memory.
        order(w, [] {
            orvek::current->robust_list = reinterpret_cast<orvek::robust_list_head __user*>(HEAD);
            orvek::futex_exit_release(orvek::current);
            return long(orvek::current->futex_state);
        });
        EXPECT_EQ(w->result, long(orvek::FUTEX_STATE_DEAD));
        EXPECT_EQ(w->task->robust_list, nullptr);
        // Puts the worker back into normal service; the clean-up has also dropped the
        // registration, so each call registers HEAD anew.
        w->task->futex_state = orvek::FUTEX_STATE_OK;
    }
    orvek::mm_struct fake_mm = {};
    void* anon = nullptr;
};

TEST_F(FutexRobust, EmptyListChangesNothing)
{
    worker* dying = add_worker();
    build_list({});
    // The word names the dying task but is on no list. The clean-up follows the list and does not
    // search memory, so the word stays as it is.
    set_word(word_of(0), tid(dying->task));
    die(dying);
    EXPECT_EQ(word(word_of(0)), tid(dying->task));
}

TEST_F(FutexRobust, OwnedWordsGetTheOwnerDiedBitAndOneWaiterIsWoken)
{
    worker* dying = add_worker();
    worker* w1 = add_worker();
    worker* w2 = add_worker();
    orvek::u32 me = tid(dying->task);
    set_word(word_of(0), me | WAITERS);
    set_word(word_of(1), me);
    set_word(word_of(2), 1234 | WAITERS);  // another owner's: untouched
    build_list({0, 1, 2});
    ASSERT_TRUE(shared_wait(w1, word_of(0)));
    ASSERT_TRUE(shared_wait(w2, word_of(0)));
    die(dying);
    // The TID is cleared and DIED set, while WAITERS is kept because w2 is still queued.
    EXPECT_EQ(word(word_of(0)), WAITERS | DIED);
    EXPECT_EQ(word(word_of(1)), DIED);
    EXPECT_EQ(word(word_of(2)), 1234 | WAITERS);
    EXPECT_FALSE(w1->busy);
    EXPECT_TRUE(w2->busy);
    orvek::futex_wake(uword(word_of(0)), orvek::FLAGS_SHARED, 1, ~0u);
    run_until_idle();
}

TEST_F(FutexRobust, CircularListStopsAfter2048EntriesThenHandlesThePending)
{
    constexpr unsigned N = 2100;
    worker* dying = add_worker();
    orvek::u32 me = tid(dying->task);
    for (unsigned i = 0; i < N; ++i) {
        // The last entry points back to the first instead of to HEAD, so the ring has no end and
        // only the limit stops the walk.
        set_word(entry(i), orvek::u32(entry((i + 1) % N)));
        set_word(word_of(i), me);
    }
    // Entry N is outside the ring and can be reached only as the pending entry.
    set_word(word_of(N), me);
    set_word(HEAD, orvek::u32(entry(0)));
    set_word(HEAD + 4, 4);
    set_word(HEAD + 8, orvek::u32(entry(N)));
    die(dying);
    EXPECT_EQ(word(word_of(0)), DIED);
    EXPECT_EQ(word(word_of(2047)), DIED);
    // Entries 0 to 2047 make up the 2048 that are handled, so index 2048 is the first one left
    // alone.
    EXPECT_EQ(word(word_of(2048)), me);
    EXPECT_EQ(word(word_of(N - 1)), me);
    EXPECT_EQ(word(word_of(N)), DIED);
}

TEST_F(FutexRobust, PendingEntryOnTheListIsHandledOnce)
{
    worker* dying = add_worker();
    worker* w1 = add_worker();
    worker* w2 = add_worker();
    set_word(word_of(0), tid(dying->task) | WAITERS);
    // Entry 0 is both listed and pending, as when a task dies between linking a lock and clearing
    // the pending field.
    build_list({0}, 0);
    ASSERT_TRUE(shared_wait(w1, word_of(0)));
    ASSERT_TRUE(shared_wait(w2, word_of(0)));
    die(dying);
    EXPECT_EQ(word(word_of(0)), WAITERS | DIED);
    // A second handling would have woken the other waiter as well.
    EXPECT_EQ(int(w1->busy) + int(w2->busy), 1);
    orvek::futex_wake(uword(word_of(0)), orvek::FLAGS_SHARED, 1, ~0u);
    run_until_idle();
}

TEST_F(FutexRobust, PendingFreeWordWakesOneWaiterAndStaysZero)
{
    worker* dying = add_worker();
    worker* w1 = add_worker();
    worker* w2 = add_worker();
    // This is the state of a task that stored 0 to unlock and died before its wake call. Without a
    // wake from the clean-up the waiters would sleep on a free lock.
    set_word(word_of(3), 0);
    build_list({}, 3);
    ASSERT_TRUE(shared_wait(w1, word_of(3)));
    ASSERT_TRUE(shared_wait(w2, word_of(3)));
    die(dying);
    EXPECT_EQ(word(word_of(3)), 0u);
    EXPECT_FALSE(w1->busy);
    EXPECT_TRUE(w2->busy);
    orvek::futex_wake(uword(word_of(3)), orvek::FLAGS_SHARED, 1, ~0u);
    run_until_idle();
}

TEST_F(FutexRobust, BadEntriesEndTheWalk)
{
    worker* dying = add_worker();
    orvek::u32 me = tid(dying->task);
    // An unaligned futex address ends the walk before the next entry.
    set_word(word_of(0), me);
    set_word(word_of(1), me);
    build_list({0, 1});
    // With offset 2 the first futex address is entry 0 + 2, not a multiple of 4.
    set_word(HEAD + 4, 2);
    die(dying);
    EXPECT_EQ(word(word_of(0)), me);
    EXPECT_EQ(word(word_of(1)), me);
    // An entry whose next pointer cannot be read is handled, then the walk
    // ends without the pending entry.
    set_word(HEAD, orvek::u32(entry(0)));
    set_word(HEAD + 4, 4);
    set_word(HEAD + 8, orvek::u32(entry(1)));
    // Entry 0 can be read but leads to an address that user access refuses. Its own word is
    // marked, the walk faults at the next step, and pending entry 1 is not reached.
    set_word(entry(0), 0xc0000000);
    die(dying);
    EXPECT_EQ(word(word_of(0)), DIED);
    EXPECT_EQ(word(word_of(1)), me);
}

TEST_F(FutexRobust, DeadPiOwnerPassesTheLockToItsWaiter)
{
    worker* dying = add_worker();
    worker* waiter = add_worker();
    const unsigned long m = word_of(0);
    order(dying, [m] {
        return orvek::do_futex(uword(m), orvek::FUTEX_LOCK_PI, 0, nullptr, nullptr, 0, 0);
    });
    ASSERT_EQ(dying->result, 0);
    order(waiter, [m] {
        return orvek::do_futex(uword(m), orvek::FUTEX_LOCK_PI, 0, nullptr, nullptr, 0, 0);
    });
    ASSERT_TRUE(waiter->busy);
    // Contention gave the lock a PI state that hangs on its owner's list; the clean-up has to
    // empty that list.
    EXPECT_FALSE(orvek::list_empty(&dying->task->pi_state_list));
    build_list({0}, -1, false, {true});
    die(dying);
    EXPECT_TRUE(orvek::list_empty(&dying->task->pi_state_list));
    EXPECT_FALSE(waiter->busy);
    EXPECT_EQ(waiter->result, 0);
    // The word carries the new owner's TID together with DIED, so the waiter owns the lock and can
    // tell that its previous owner died.
    EXPECT_EQ(word(m), tid(waiter->task) | WAITERS | DIED);
    order(waiter, [m] { return orvek::do_futex(uword(m), orvek::FUTEX_UNLOCK_PI, 0, nullptr, nullptr, 0, 0); });
    EXPECT_EQ(waiter->result, 0);
}

TEST_F(FutexRobust, RegistrationCalls)
{
    worker* w = add_worker();
    const unsigned long out = UBASE + 0x100;
    // The length must equal the size of the head, three 32-bit words or 12 bytes, so 11 is
    // refused.
    order(w, [] { return orvek::host_syscall(NR_set_robust_list, HEAD, 11); });
    EXPECT_EQ(w->result, -EINVAL);
    order(w, [] { return orvek::host_syscall(NR_set_robust_list, HEAD, 12); });
    EXPECT_EQ(w->result, 0);
    EXPECT_EQ(reinterpret_cast<unsigned long>(w->task->robust_list), HEAD);
    // A pid of 0 asks for the caller's own list; the head goes to out and its length to out + 4.
    order(w, [out] { return orvek::host_syscall(NR_get_robust_list, 0, out, out + 4); });
    EXPECT_EQ(w->result, 0);
    EXPECT_EQ(word(out), HEAD);
    EXPECT_EQ(word(out + 4), 12u);
    worker* other = add_worker();
    int pid = int(tid(w->task));
    order(other, [out, pid] { return orvek::host_syscall(NR_get_robust_list, unsigned(pid), out + 8, out + 12); });
    EXPECT_EQ(other->result, 0);
    EXPECT_EQ(word(out + 8), HEAD);
    order(other, [out] { return orvek::host_syscall(NR_get_robust_list, 0x3ffffff0, out, out + 4); });
    EXPECT_EQ(other->result, -ESRCH);
    order(other, [] { return orvek::host_syscall(NR_get_robust_list, 0, 0xc0000000, 0xc0000004); });
    EXPECT_EQ(other->result, -EFAULT);
    // Another process's thread, by a caller without the rights to trace it.
    order(other, [out, pid] {
        // The new credentials apply to this worker alone and stay with it, so this has to be its
        // last check. The same query succeeded above, before the capabilities were dropped.
        orvek::cred* n = orvek::prepare_creds();
        n->cap_permitted = n->cap_effective = 0;
        orvek::commit_creds(n);
        return orvek::host_syscall(NR_get_robust_list, unsigned(pid), out + 8, out + 12);
    });
    EXPECT_EQ(other->result, -EPERM);
    // Nothing was built at HEAD, so the registration is removed before the worker exits and its
    // clean-up would walk it.
    w->task->robust_list = nullptr;
}

}  // namespace
