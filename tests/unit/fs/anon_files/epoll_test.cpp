// epoll: the ready sets of level, edge and one-shot watches against a model,
// nesting and wake-up path limits, the watch limit, watches outliving a
// duplicate's close, exclusive wake-ups, errors and the wait's time-outs.
#include <map>
#include <random>
#include <vector>

#include <orvek/arch/tlbflush.h>
#include <orvek/eventfd.h>
#include <orvek/eventpoll.h>
#include <orvek/fcntl.h>
#include <orvek/jiffies.h>
#include <orvek/mmzone.h>
#include <orvek/signal.h>
#include <orvek/sched/core.h>
#include <orvek/syscalls.h>
#include <orvek/timerfd.h>

#include "anon_support.h"
#include "eventpoll.h"
#include "lib/workqueue_boot.h"

namespace anontest {
namespace {

// The first 0x200 bytes of the page belong to BUF and REC. The remaining 4096 - 512 = 3584 bytes
// hold 224 records of 16 bytes each.
constexpr unsigned long EVENTS = 0x30000000 + 0x200;  // in the fixture's user page: up to 224 records
constexpr int MAXREC = 224;
// Passed through unsigned(), this reaches the system call as all ones in 32 bits, which read as an
// int is -1, the time-out that waits for ever.
constexpr long NO_LIMIT = -1;

// Holds what a test compares of a record; the pad of epoll_event is left out, so its content
// cannot affect a result.
struct reported {
    __poll_t events;
    u64 data;
    bool operator==(const reported& o) const { return events == o.events && data == o.data; }
};

class EpollTest : public AnonTest {
protected:
    // EVENTS is written as a plain number, so this stops the build if the fixture's page ever
    // moves away from it.
    static_assert(EVENTS == USER_PAGE + 0x200);

    // The event is written to REC for every operation, DEL included. A test that wants a bad or
    // null event pointer has to enter sys_epoll_ctl through call() itself.
    static long ctl(int ep, int op, int fd, __poll_t events = 0, u64 data = 0)
    {
        put(REC, epoll_event{.events = events, .pad = 0, .data = data});
        return call(sys_epoll_ctl, unsigned(ep), unsigned(op), unsigned(fd), REC);
    }

    // epoll_wait into `at`: the records it wrote, or the error in *result.
    static std::vector<reported> wait(int ep, int maxevents, long timeout_ms, long* result = nullptr,
                                      unsigned long at = EVENTS)
    {
        // On an error n is negative and the loop below does not run, so a failed wait and a
        // timed-out one both give an empty vector. Callers that must tell them apart pass result.
        const long n = call(sys_epoll_wait, unsigned(ep), at, unsigned(maxevents), unsigned(timeout_ms));
        if (result)
            *result = n;
        std::vector<reported> out;
        for (long i = 0; i < n; i++) {
            const auto e = get<epoll_event>(at + unsigned(i) * sizeof(epoll_event));
            out.push_back({e.events, e.data});
        }
        return out;
    }

    static int new_epoll()
    {
        const int ep = int(call(sys_epoll_create1, 0));
        EXPECT_GE(ep, 0);
        return ep;
    }
    // Non-blocking, so that reading an empty counter gives -EAGAIN and does not put the test to
    // sleep.
    static int new_eventfd(unsigned count = 0)
    {
        const int fd = do_eventfd(count, int(EFD_NONBLOCK));
        EXPECT_GE(fd, 0);
        return fd;
    }
    // One read is enough, since without EFD_SEMAPHORE it takes the whole count and leaves 0.
    static void drain(int efd)
    {
        u64 v;
        read_u64(efd, &v);
    }
};

// ---- The model ---------------------------------------------------------------

enum class mode { level, edge, oneshot };

// Level watches make no use of the two flags: model::wait() works out their report from the
// counter alone.
struct model_watch {
    __poll_t events;  // as requested, plus EPOLLERR | EPOLLHUP
    mode m;
    u64 data;
    bool pending = false;   // an edge or a one-shot watch has a report due
    bool disabled = false;  // a one-shot watch fired
};

// A reference for one epoll instance. Steps change count and watch alongside the real calls,
// wake() notes what a wake-up makes due, and wait() gives the reports as data -> events. The key
// is the watch's data, so each watch needs a value of its own.
struct model {
    std::map<int, unsigned long long> count;          // eventfd -> counter
    std::map<int, model_watch> watch;  // eventfd -> its watch

    // EPOLLOUT is unconditional because the counters stay small: 600 steps adding at most 2 each
    // cannot pass 1200, far from the point where an eventfd stops being writable.
    static __poll_t ready_of(u64 c) { return (c ? EPOLLIN : 0) | EPOLLOUT; }

    // A wake-up of fd's queue with `key`: edge and one-shot watches that
    // want it have a report due.
    void wake(int fd, __poll_t key)
    {
        // A one-shot watch that has fired ignores wake-ups until a MOD arms it again, and a
        // wake-up whose key misses the requested events leaves nothing due.
        auto it = watch.find(fd);
        if (it == watch.end() || it->second.disabled || !(it->second.events & key))
            return;
        it->second.pending = true;
    }

    // Like the real call, this has side effects: reports that are due get used up, so it must run
    // exactly once for each real wait.
    std::map<unsigned long long, __poll_t> wait()
    {
        std::map<unsigned long long, __poll_t> out;
        for (auto& [fd, w] : watch) {
            const __poll_t ready = ready_of(count[fd]) & w.events;
            if (w.m == mode::level) {
                if (ready)
                    out[w.data] = ready;
                continue;
            }
            if (!w.pending || w.disabled)
                continue;
            // The due mark goes even if nothing is ready. Take an edge watch for EPOLLIN: a write
            // of 1 makes a report due, a read then empties the counter, and the next wait drops
            // the mark without a report.
            w.pending = false;
            if (!ready)
                continue;
            out[w.data] = ready;
            // Set after the readiness check, so a one-shot watch whose event vanished before the
            // wait has not fired and stays armed.
            if (w.m == mode::oneshot)
                w.disabled = true;
        }
        return out;
    }
};

__poll_t flags_of(mode m) { return m == mode::edge ? EPOLLET : m == mode::oneshot ? EPOLLONESHOT : 0; }

// Random steps go to both the real instance and the model, and each wait must return the same set
// from both. SCOPED_TRACE names the round, step, operation and descriptor of a mismatch.
TEST_F(EpollTest, WaitsReportWhatTheModelSaysIsReady)
{
    // The fixed seed gives the same steps on every run, so a failure can be repeated.
    std::mt19937 rng(224);
    constexpr int NFDS = 6;
    for (int round = 0; round < 4; round++) {
        const int ep = new_epoll();
        model m;
        std::vector<int> fds;
        for (int i = 0; i < NFDS; i++) {
            fds.push_back(new_eventfd());
            m.count[fds.back()] = 0;
        }
        u64 next_data = 1;
        for (int stepno = 0; stepno < 600; stepno++) {
            const int fd = fds[rng() % NFDS];
            // Of ten values, two add, one modifies, one deletes, two write, one reads and three
            // wait. Waits are the most frequent because they are where the two sides are compared.
            const unsigned what = rng() % 10;
            SCOPED_TRACE(testing::Message() << "round " << round << " step " << stepno << " op " << what << " fd " << fd);
            const __poll_t wanted[] = {EPOLLIN, EPOLLOUT, EPOLLIN | EPOLLOUT};
            if (what <= 1) {  // ADD
                const mode md = mode(rng() % 3);
                const __poll_t ev = wanted[rng() % 3];
                // Taken from a running number even if the ADD is then refused, so no two watches
                // of a round share a value and the model's map cannot merge them.
                const u64 data = next_data++;
                const long r = ctl(ep, EPOLL_CTL_ADD, fd, ev | flags_of(md), data);
                if (m.watch.count(fd)) {
                    // The refused ADD must leave the existing watch as it was, which is why the
                    // model is not touched here.
                    EXPECT_EQ(r, -EEXIST);
                } else {
                    ASSERT_EQ(r, 0);
                    model_watch w{ev | EPOLLERR | EPOLLHUP, md, data};
                    // Adding polls the file at once, so an edge or one-shot watch on something
                    // already ready has its first report due without a wake-up. With a count of 0,
                    // EPOLLOUT is due and EPOLLIN is not.
                    w.pending = (m.ready_of(m.count[fd]) & w.events) != 0;
                    m.watch[fd] = w;
                }
            } else if (what == 2) {  // MOD
                const mode md = mode(rng() % 3);
                const __poll_t ev = wanted[rng() % 3];
                const u64 data = next_data++;
                const long r = ctl(ep, EPOLL_CTL_MOD, fd, ev | flags_of(md), data);
                auto it = m.watch.find(fd);
                if (it == m.watch.end()) {
                    EXPECT_EQ(r, -ENOENT);
                } else {
                    ASSERT_EQ(r, 0);
                    model_watch& w = it->second;
                    w.events = ev | EPOLLERR | EPOLLHUP;
                    w.m = md;
                    w.data = data;
                    // A MOD arms a fired one-shot watch again, even if it changes nothing else.
                    w.disabled = false;
                    // A report already due survives the change, and present readiness under the
                    // new mask can add one. Which events are delivered is settled at the next
                    // wait, against the new mask.
                    w.pending = w.pending || (m.ready_of(m.count[fd]) & w.events);
                }
            } else if (what == 3) {  // DEL
                const long r = ctl(ep, EPOLL_CTL_DEL, fd);
                // erase() returns 1 or 0, so this line updates the model and picks the expected
                // result together.
                EXPECT_EQ(r, m.watch.erase(fd) ? 0 : -ENOENT);
            } else if (what <= 5) {  // write, sometimes of 0
                const u64 v = rng() % 3;
                ASSERT_EQ(write_u64(fd, v), 8);
                m.count[fd] += v;
                // The model wakes for v == 0 too. An edge watch that has already reported a count
                // of 3 is due to report it again after a write of 0, although the counter has not
                // moved.
                m.wake(fd, EPOLLIN);
            } else if (what == 6) {  // read
                u64 v = 0;
                const long r = read_u64(fd, &v);
                if (m.count[fd]) {
                    ASSERT_EQ(r, 8);
                    EXPECT_EQ(v, m.count[fd]);
                    m.count[fd] = 0;
                    // Taking the count wakes writers, so an edge watch for EPOLLOUT gets a new
                    // report even though the eventfd was writable all along. The failed read below
                    // wakes nobody.
                    m.wake(fd, EPOLLOUT);
                } else {
                    EXPECT_EQ(r, -EAGAIN);
                }
            } else {  // wait without sleeping
                long n = 0;
                // There are at most NFDS = 6 watches, far fewer than MAXREC, so one call returns
                // the full ready set. The maps ignore the order of the records.
                const auto got = wait(ep, MAXREC, 0, &n);
                ASSERT_GE(n, 0);
                std::map<unsigned long long, __poll_t> seen;
                for (const reported& r : got)
                    EXPECT_TRUE(seen.emplace(r.data, r.events).second) << "reported twice: " << r.data;
                EXPECT_EQ(seen, m.wait());
            }
        }
        // The watched files go first and the instance last, so closing also runs with watches
        // still in place.
        for (int fd : fds)
            close(fd);
        close(ep);
    }
}

// One unread count of 1 is looked at four times. Level reports it each time, while edge and
// one-shot report it once after the write and once after the MOD, giving {1, 0, 1, 0}.
TEST_F(EpollTest, LevelEdgeAndOneShotOverAnEventfd)
{
    struct row {
        __poll_t flags;
        std::vector<size_t> reports;  // records of four waits: after a write, again, after MOD, again
    };
    const row rows[] = {
        {0, {1, 1, 1, 1}},
        {EPOLLET, {1, 0, 1, 0}},
        {EPOLLONESHOT, {1, 0, 1, 0}},
    };
    for (const row& r : rows) {
        const int ep = new_epoll();
        const int efd = new_eventfd();
        // All eight bytes of the data differ, so a lost or swapped half of the 64-bit value would
        // show.
        ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | r.flags, 0x1122334455667788ull), 0);
        EXPECT_TRUE(wait(ep, 1, 0).empty()) << "nothing to read yet";
        ASSERT_EQ(write_u64(efd, 1), 8);
        auto got = wait(ep, 1, 0);
        ASSERT_EQ(got.size(), r.reports[0]) << std::hex << r.flags;
        EXPECT_EQ(got[0], (reported{EPOLLIN, 0x1122334455667788ull})) << "EPOLLRDNORM and the rest are masked off";
        // The 20 ms matter to the edge and one-shot rows, which must sleep through them and still
        // report nothing; the level row returns at once.
        EXPECT_EQ(wait(ep, 1, 20).size(), r.reports[1]) << std::hex << r.flags;
        // Nothing is written between the two waits: the MOD itself finds the count still there and
        // makes the next report due. The new data 7 shows that the stored value was replaced.
        ASSERT_EQ(ctl(ep, EPOLL_CTL_MOD, efd, EPOLLIN | r.flags, 7), 0);
        got = wait(ep, 1, 0);
        ASSERT_EQ(got.size(), r.reports[2]);
        EXPECT_EQ(got[0].data, 7ull);
        EXPECT_EQ(wait(ep, 1, 0).size(), r.reports[3]);
        close(efd);
        close(ep);
    }
}

TEST_F(EpollTest, ControlAndWaitErrors)
{
    EXPECT_EQ(call(sys_epoll_create1, 0x1), -EINVAL);
    EXPECT_EQ(call(sys_epoll_create, 0), -EINVAL);
    EXPECT_EQ(call(sys_epoll_create, unsigned(-5)), -EINVAL);
    const int ep = int(call(sys_epoll_create, 1));
    ASSERT_GE(ep, 0);
    const int ep2 = new_epoll();
    const int efd = new_eventfd();
    // track() without operations of its own supplies a file with no poll operation for the -EPERM
    // row. get_file() takes the reference that the descriptor will own.
    tracked* t = track();
    const int nopoll = get_unused_fd_flags(0);
    fd_install(unsigned(nopoll), get_file(t->f));

    struct row {
        const char* what;
        int epfd, op, fd;
        __poll_t events;
        long result;
    };
    // The rows run in order and share state. The refused adds leave no watch, so the DEL and MOD
    // rows after them get -ENOENT; the accepted exclusive add is what the next four rows act on,
    // and the last row removes it. 300 and 301 are numbers with no open file.
    const row rows[] = {
        {"no such instance", 300, EPOLL_CTL_ADD, efd, EPOLLIN, -EBADF},
        {"no such target", ep, EPOLL_CTL_ADD, 301, EPOLLIN, -EBADF},
        {"a target without poll", ep, EPOLL_CTL_ADD, nopoll, EPOLLIN, -EPERM},
        {"not an instance", efd, EPOLL_CTL_ADD, ep, EPOLLIN, -EINVAL},
        {"an instance into itself", ep, EPOLL_CTL_ADD, ep, EPOLLIN, -EINVAL},
        {"exclusive with EPOLLPRI", ep, EPOLL_CTL_ADD, efd, EPOLLEXCLUSIVE | EPOLLPRI, -EINVAL},
        {"exclusive on an instance", ep, EPOLL_CTL_ADD, ep2, EPOLLEXCLUSIVE | EPOLLIN, -EINVAL},
        {"delete of a pair not watched", ep, EPOLL_CTL_DEL, efd, 0, -ENOENT},
        {"modify of a pair not watched", ep, EPOLL_CTL_MOD, efd, EPOLLIN, -ENOENT},
        {"an unknown operation", ep, 4, efd, EPOLLIN, -EINVAL},
        {"exclusive add", ep, EPOLL_CTL_ADD, efd, EPOLLEXCLUSIVE | EPOLLIN | EPOLLET, 0},
        {"the same pair again", ep, EPOLL_CTL_ADD, efd, EPOLLIN, -EEXIST},
        {"modify to exclusive", ep, EPOLL_CTL_MOD, efd, EPOLLEXCLUSIVE | EPOLLIN, -EINVAL},
        {"modify of an exclusive watch", ep, EPOLL_CTL_MOD, efd, EPOLLIN, -EINVAL},
        {"delete of an exclusive watch", ep, EPOLL_CTL_DEL, efd, 0, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(ctl(r.epfd, r.op, r.fd, r.events), r.result) << r.what;
    // The event pointer lies outside the user memory of the test, so the copy fails before any
    // watch is made.
    EXPECT_EQ(call(sys_epoll_ctl, unsigned(ep), EPOLL_CTL_ADD, unsigned(efd), 0xc0001000ul), -EFAULT);
    // The table's last row deleted this watch, so -ENOENT with a null pointer shows that the pair
    // was looked up and the pointer left alone; reading it would have given -EFAULT.
    EXPECT_EQ(call(sys_epoll_ctl, unsigned(ep), EPOLL_CTL_DEL, unsigned(efd), 0), -ENOENT) << "DEL reads no event";

    long res = 0;
    wait(ep, 0, 0, &res);
    EXPECT_EQ(res, -EINVAL);
    // 0x8000000 records of 16 bytes are 0x80000000 bytes, one more than a signed 32-bit size can
    // hold. The count is refused although nothing is ready to be written.
    wait(ep, 0x8000000, 0, &res);
    EXPECT_EQ(res, -EINVAL);
    wait(efd, 1, 0, &res);
    EXPECT_EQ(res, -EINVAL);
    wait(302, 1, 0, &res);
    EXPECT_EQ(res, -EBADF);
    wait(ep, 1, 0, &res, 0xc0000000ul);
    EXPECT_EQ(res, -EFAULT);
    close(nopoll);
    close(efd);
    close(ep2);
    close(ep);
}

TEST_F(EpollTest, FiveNestedInstancesWorkASixthAndACycleLoop)
{
    int eps[6];
    for (int& e : eps)
        e = new_epoll();
    const int efd = new_eventfd();
    ASSERT_EQ(ctl(eps[4], EPOLL_CTL_ADD, efd, EPOLLIN), 0);
    // Built from the bottom up, this gives eps[0] -> eps[1] -> ... -> eps[4] -> efd. Each link
    // carries the index of its upper instance, so a report read from eps[0] has data 0.
    for (int i = 3; i >= 0; i--)
        ASSERT_EQ(ctl(eps[i], EPOLL_CTL_ADD, eps[i + 1], EPOLLIN, u64(i)), 0) << i;
    // Each refused link below must leave no trace, since eps[5] and the chain are used again for
    // the joins at the end.
    EXPECT_EQ(ctl(eps[4], EPOLL_CTL_ADD, eps[5], EPOLLIN), -ELOOP) << "a sixth level";
    EXPECT_EQ(ctl(eps[5], EPOLL_CTL_ADD, eps[0], EPOLLIN), -ELOOP) << "above the top";
    EXPECT_EQ(ctl(eps[4], EPOLL_CTL_ADD, eps[0], EPOLLIN), -ELOOP) << "a cycle";
    // eps[1] already watches eps[2], so the link back would close a loop of two.
    EXPECT_EQ(ctl(eps[2], EPOLL_CTL_ADD, eps[1], EPOLLIN), -ELOOP) << "a short cycle";

    // Readiness climbs the chain.
    EXPECT_EQ(poll_of(eps[0]), 0u);
    EXPECT_TRUE(wait(eps[0], 4, 0).empty());
    ASSERT_EQ(write_u64(efd, 1), 8);
    // The poll operation of an instance reports EPOLLRDNORM as well. The wait below masks the
    // events with what the watch asked for and gives EPOLLIN alone.
    EXPECT_EQ(poll_of(eps[0]), EPOLLIN | EPOLLRDNORM);
    const auto got = wait(eps[0], 4, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (reported{EPOLLIN, 0}));
    drain(efd);
    // The inner instances are asked again at each level, so emptying the eventfd at the bottom is
    // enough to clear the top, with no wait on those in between.
    EXPECT_TRUE(wait(eps[0], 4, 0).empty());

    // Two separate chains of three may be joined into one of five, not six.
    const int a = new_epoll(), b = new_epoll();
    // Together with the next link this forms eps[5] -> a -> b, a chain of three instances.
    ASSERT_EQ(ctl(a, EPOLL_CTL_ADD, b, EPOLLIN), 0);
    EXPECT_EQ(ctl(eps[5], EPOLL_CTL_ADD, a, EPOLLIN), 0);
    // The chain would be eps[5], a, b, eps[2], eps[3], eps[4]. Hanging on eps[3] leaves out one
    // and gives five, even though eps[3] is also part of the first chain.
    EXPECT_EQ(ctl(b, EPOLL_CTL_ADD, eps[2], EPOLLIN), -ELOOP) << "six instances in one chain";
    EXPECT_EQ(ctl(b, EPOLL_CTL_ADD, eps[3], EPOLLIN), 0) << "five";
    for (int e : eps)
        close(e);
    close(a);
    close(b);
    close(efd);
}

TEST_F(EpollTest, TooManyWakeUpPathsAreRefused)
{
    // One eventfd reached through eleven chains of five instances: paths of
    // length 5 are limited to 10.
    set_nofile(200);
    const int efd = new_eventfd();
    std::vector<int> all;
    long last = 0;
    // Eleven chains of five and the eventfd need 56 descriptors, which the raised limit of 200
    // allows.
    for (int chain = 0; chain < 11; chain++) {
        int e[5];
        for (int& x : e) {
            x = new_epoll();
            all.push_back(x);
        }
        // Each chain is complete before it meets the eventfd, so the ADD after this loop is the
        // step that creates a whole path of length 5.
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(ctl(e[i], EPOLL_CTL_ADD, e[i + 1], EPOLLIN), 0);
        last = ctl(e[4], EPOLL_CTL_ADD, efd, EPOLLIN);
        if (chain < 10) {
            ASSERT_EQ(last, 0) << chain;
        }
    }
    // The first ten chains were accepted; the eleventh is over the limit. The error is -EINVAL and
    // not the -ELOOP of nesting too deep.
    EXPECT_EQ(last, -EINVAL);
    for (int x : all)
        close(x);
    close(efd);
}

TEST_F(EpollTest, TheWatchLimitFollowsMemoryAndIsEnforced)
{
    EXPECT_EQ(ep_default_max_user_watches(32768), 51593ul);
    EXPECT_EQ(max_user_watches, long(ep_default_max_user_watches(totalram_pages())));
    const long saved = max_user_watches;
    const s64 in_use = current_cred()->user->epoll_watch_count;
    // Counted from the watches already in use, this leaves room for exactly one more, whatever the
    // user held before the test.
    max_user_watches = long(in_use + 1);
    const int ep = new_epoll();
    const int a = new_eventfd(), b = new_eventfd();
    EXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, a, EPOLLIN), 0);
    EXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, b, EPOLLIN), -ENOSPC);
    EXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, a), 0);
    // The limit has not changed since the refusal of b, so this succeeds because deleting a
    // lowered the count.
    EXPECT_EQ(ctl(ep, EPOLL_CTL_ADD, b, EPOLLIN), 0) << "a removed watch is given back";
    // The watch on b is still in place here, so the count can return to in_use only if closing the
    // instance releases it.
    close(ep);
    settle();
    EXPECT_EQ(current_cred()->user->epoll_watch_count, in_use) << "closing the instance gives its watches back";
    // max_user_watches is global and would affect later tests. The checks after it was lowered are
    // all EXPECT, so a failure does not leave the test before this line.
    max_user_watches = saved;
    close(a);
    close(b);
}

TEST_F(EpollTest, ClosingADuplicateKeepsTheWatchAndTheLastCloseRemovesIt)
{
    const int ep = new_epoll();
    const int efd = new_eventfd();
    // Number 40 refers to the same open file as efd, so that file lives until both numbers are
    // closed.
    const int dup = ksys_dup3(unsigned(efd), 40, 0);
    ASSERT_EQ(dup, 40);
    ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN, 5), 0);
    close(efd);
    settle();
    ASSERT_EQ(write_u64(dup, 1), 8);
    auto got = wait(ep, 4, 0);
    ASSERT_EQ(got.size(), 1u) << "the file is still open";
    EXPECT_EQ(got[0].data, 5ull);
    // DEL looks the file up by number first, so the watch cannot be removed through efd any more,
    // although it still reports. It goes when the last descriptor of the file does.
    EXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, efd), -EBADF) << "the watched number is closed";
    EXPECT_NE(fdinfo_of(ep), "");
    close(dup);
    settle();
    EXPECT_TRUE(wait(ep, 4, 0).empty());
    // An empty wait alone could mean that nothing is ready; the empty fdinfo shows that the watch
    // itself is gone.
    EXPECT_EQ(fdinfo_of(ep), "") << "the watch left with the file";
    close(ep);
}

TEST_F(EpollTest, FdinfoShowsWatchesWithTheStoredEvents)
{
    const int ep = new_epoll();
    const int efd = new_eventfd();
    ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLWAKEUP, 0xabc), 0);
    file* f = fget(unsigned(efd));
    char want[160];
    // The expected events differ from the request: EPOLLWAKEUP has been dropped, and EPOLLERR and
    // EPOLLHUP, which every watch gets, have been added. The inode number and device are read from
    // the file, as they are not fixed.
    std::snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx  pos:0 ino:%lx sdev:%x\n", efd,
                  EPOLLIN | EPOLLERR | EPOLLHUP, 0xabcull, file_inode(f)->i_ino, unsigned(file_inode(f)->i_sb->s_dev));
    fput(f);
    EXPECT_EQ(fdinfo_of(ep), want);
    close(efd);
    close(ep);
}

TEST_F(EpollTest, AFaultOnTheSecondRecordReportsTheFirstAndKeepsTheRest)
{
    const int ep = new_epoll();
    const int a = new_eventfd(1), b = new_eventfd(1);
    ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, a, EPOLLIN, 1), 0);
    ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, b, EPOLLIN, 2), 0);
    long n = 0;
    // The output starts 16 bytes before the end of the page, so the first record fits exactly and
    // the second falls outside it. One record has been delivered by then, so the call returns 1
    // and not -EFAULT.
    const auto got = wait(ep, 2, 0, &n, USER_PAGE + 4096 - 16);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(got[0].data, 1ull);
    const auto next = wait(ep, 4, 0);
    // Both watches are level-triggered and neither counter was read, so the one already reported
    // shows up again beside the one that faulted.
    EXPECT_EQ(next.size(), 2u) << "the unreported watch is still queued";
    close(a);
    close(b);
    close(ep);
}

TEST_F(EpollTest, TimeOutsInVirtualTime)
{
    const int ep = new_epoll();
    const int efd = new_eventfd();
    ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN), 0);
    unsigned long before = jiffies;
    long n = 0;
    wait(ep, 1, 0, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(jiffies, before) << "a zero time-out never sleeps";
    wait(ep, 1, 50, &n);
    EXPECT_EQ(n, 0);
    // The bounds fit ticks of 10 ms: 50 ms are five ticks, and up to two more are allowed for
    // rounding and the wake-up.
    EXPECT_GE(long(jiffies - before), 5);
    EXPECT_LE(long(jiffies - before), 7);

    // pwait2 with a time value; a bad one is refused.
    put(REC + 0x40, user_timespec64{0, 30000000});
    before = jiffies;
    EXPECT_EQ(call(sys_epoll_pwait2, unsigned(ep), EVENTS, 1, REC + 0x40, 0, 0), 0);
    // 30000000 ns are 30 ms, so at least three such ticks must pass.
    EXPECT_GE(long(jiffies - before), 3);
    // One more than the largest valid nanosecond field, 999999999; a full second belongs in the
    // seconds field.
    put(REC + 0x40, user_timespec64{0, 1000000000});
    EXPECT_EQ(call(sys_epoll_pwait2, unsigned(ep), EVENTS, 1, REC + 0x40, 0, 0), -EINVAL);
    EXPECT_EQ(call(sys_epoll_pwait2, unsigned(ep), EVENTS, 1, 0xc0000000ul, 0, 0), -EFAULT);
    EXPECT_EQ(call(sys_epoll_pwait, unsigned(ep), EVENTS, 1, 0, REC, 3), -EINVAL) << "a sigset of the wrong size";

    // A periodic timer file wakes a wait without limit, once per read.
    const int tfd = do_timerfd_create(CLOCK_MONOTONIC, int(TFD_NONBLOCK));
    ASSERT_GE(tfd, 0);
    // The eventfd watch remains but its counter is 0, so every report below comes from the timer.
    ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, tfd, EPOLLIN, 99), 0);
    itimerspec64 t{}, old{};
    t.it_value.tv_nsec = 20000000;
    t.it_interval.tv_nsec = 20000000;
    ASSERT_EQ(do_timerfd_settime(tfd, 0, &t, &old), 0);
    u64 ticks = 0;
    // The timer fires every 20 ms. Each wait ends at an expiry and the read takes it, so the level
    // watch is quiet until the next one. Five rounds of one tick give 5; a late wake-up would make
    // a read return more and raise the sum.
    for (int i = 0; i < 5; i++) {
        const auto got = wait(ep, 4, NO_LIMIT);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (reported{EPOLLIN, 99}));
        u64 v = 0;
        ASSERT_EQ(read_u64(tfd, &v), 8);
        ticks += v;
    }
    EXPECT_EQ(ticks, 5ull);
    close(tfd);
    close(efd);
    close(ep);
}

// A thread of the test's process: its descriptor table and user memory.
struct waiter {
    int ep;
    unsigned long at;
    // A start value the call cannot return with room for one record, so a waiter that never
    // finished is not mistaken for one that did.
    long result = 1000;
    bool done = false;
};

TEST_F(EpollTest, ThreeExclusiveWaitersWakeOnePerEvent)
{
    const int efd = new_eventfd();
    waiter w[3];
    // Taken here because current inside the spawned function is a different task, without the
    // test's descriptors or user memory.
    files_struct* files = current->files;
    const unsigned long pgdir = current->thread.page_dir;
    for (int i = 0; i < 3; i++) {
        w[i].ep = new_epoll();
        // The slots are 0x100 bytes apart, so the three waiters write their records to separate
        // places in the shared page.
        w[i].at = EVENTS + unsigned(i) * 0x100;
        // Each waiter has an instance of its own, so three exclusive entries sit on the one queue
        // of the eventfd, and the choice of whom to wake is made there.
        ASSERT_EQ(ctl(w[i].ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLEXCLUSIVE, u64(i)), 0);
        waiter* me = &w[i];
        // The lambda copies the pointer me, since i changes while the threads start. It points
        // into w on the test's stack, which therefore has to outlive the threads.
        wq_boot::spawn([me, files, pgdir] {
            files_struct* own = current->files;
            current->files = files;
            current->thread.page_dir = pgdir;
            // The page directory was changed under a running thread, so translations from before
            // must be dropped before user memory is touched.
            local_flush_tlb_all();
            me->result = call(sys_epoll_wait, unsigned(me->ep), me->at, 1, unsigned(NO_LIMIT));
            me->done = true;
            // The thread puts its own table back before it ends, so that it does not finish while
            // still pointing at the one the test goes on using.
            current->files = own;
            current->thread.page_dir = 0;
        });
    }
    // Gives the three threads time to run and fall asleep. Without it the first write could come
    // before the waits, and they would return at once with no wake-up to test.
    schedule_timeout_uninterruptible(2);
    for (const waiter& x : w)
        EXPECT_FALSE(x.done);
    // The counter is not read in between, and woken counts all waiters finished so far, so it must
    // equal event. An instance whose waiter has already returned must not use up the later events,
    // or the total would stop at 1.
    for (int event = 1; event <= 3; event++) {
        ASSERT_EQ(write_u64(efd, 1), 8);
        schedule_timeout_uninterruptible(2);
        int woken = 0;
        for (const waiter& x : w)
            woken += x.done;
        EXPECT_EQ(woken, event) << "one waiter per event";
    }
    for (const waiter& x : w) {
        EXPECT_EQ(x.result, 1);
        close(x.ep);
    }
    close(efd);
}

// A file whose poll names a queue the test owns and frees.
waitqueue_head* owned_queue;
// Kept apart from the queue, so the test decides separately when the file is ready and when the
// queue is woken.
bool owned_ready;

__poll_t owned_poll(file* f, poll_table* pt)
{
    // Adding the watch polls the file, and this call is how the watch's hook gets on to the test's
    // queue.
    poll_wait(f, owned_queue, pt);
    return owned_ready ? EPOLLIN : 0;
}
const file_operations owned_fops = {.poll = owned_poll, .release = filetest::count_release};

TEST_F(EpollTest, AQueueAnnouncedAsFreedIsLeftAlone)
{
    owned_queue = new waitqueue_head;
    init_waitqueue_head(owned_queue);
    owned_ready = false;
    tracked* t = track(&owned_fops);
    const int fd = get_unused_fd_flags(0);
    fd_install(unsigned(fd), get_file(t->f));
    const int ep = new_epoll();
    ASSERT_EQ(ctl(ep, EPOLL_CTL_ADD, fd, EPOLLIN, 3), 0);
    EXPECT_TRUE(waitqueue_active(owned_queue));
    EXPECT_TRUE(wait(ep, 2, 0).empty());
    // Readiness is set before the wake-up because the wait polls the file again; a wake-up with
    // owned_ready still false would bring no report.
    owned_ready = true;
    wake_up_poll(owned_queue, EPOLLIN);
    EXPECT_EQ(wait(ep, 2, 0).size(), 1u);

    // The owner announces the end of its queue and frees it: the hook has
    // left it, and removing the watch must not touch it again.
    wake_up_pollfree(owned_queue);
    EXPECT_FALSE(waitqueue_active(owned_queue));
    delete owned_queue;
    owned_queue = nullptr;
    // The watch itself is still there, so DEL finds it and succeeds, while the queue it once
    // hooked no longer exists.
    EXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, fd), 0);
    close(ep);
    close(fd);
}

TEST_F(EpollTest, AnEventfdHookCanTakeTheCountAndLeave)
{
    const int efd = do_eventfd(4, int(EFD_NONBLOCK));
    ASSERT_GE(efd, 0);
    eventfd_ctx* ctx = eventfd_ctx_fdget(efd);
    ASSERT_FALSE(IS_ERR(ctx));
    struct hook {
        wait_entry entry;
        poll_table pt;
    } h;
    // The wake function does nothing, as this test is about taking the entry off the queue and not
    // about being woken.
    init_waitqueue_func_entry(&h.entry, [](wait_entry*, unsigned, int, void*) { return 0; });
    // The queue_proc lambda has to convert to a plain function pointer and so cannot capture h. A
    // static variable can be used without a capture.
    static wait_entry* pending_entry;
    pending_entry = &h.entry;
    h.pt = {.queue_proc = [](file*, waitqueue_head* wq, poll_table*) { add_wait_queue(wq, pending_entry); }, .key = ~0u};
    file* f = fget(unsigned(efd));
    // This poll has two effects: it hooks h.entry on to the eventfd's queue through queue_proc,
    // and it returns the present readiness for a count of 4. The key ~0u asks for every event.
    EXPECT_EQ(vfs_poll(f, &h.pt), EPOLLIN | EPOLLOUT);
    fput(f);
    u64 cnt = 0;
    // Unhooks the entry and takes the whole count in one call, so no signal can slip in between
    // the two.
    EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &h.entry, &cnt), 0);
    EXPECT_EQ(cnt, 4ull);
    EXPECT_TRUE(list_empty(&h.entry.link));
    // The counter is 0 and the entry already off the queue. The second call must accept such an
    // entry, return -EAGAIN and store 0 over the old 4.
    EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &h.entry, &cnt), -EAGAIN);
    EXPECT_EQ(cnt, 0ull);
    eventfd_ctx_put(ctx);
    close(efd);
}

TEST_F(EpollTest, PwaitKeepsItsMaskForTheSignalThatEndedIt)
{
    constexpr int SIGUSR1_NR = 10;
    const int ep = new_epoll();
    task_struct* self = current;
    // Signals count from 1 and the table from 0. This is a reference, so assigning to act changes
    // the task's real handler entry.
    k_sigaction& act = self->sighand->actions[SIGUSR1_NR - 1];
    const k_sigaction saved_act = act;
    const orvek::sigset_t saved_blocked = self->blocked;
    act = {0x10003000ul, 0, 0, {}};  // a user handler, so that the signal is queued
    orvek::sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1_NR);
    // The signal is blocked before it is sent, so it stays queued without being due, ready to end
    // the wait as soon as a mask lets it through.
    set_current_blocked(&block);
    send_sig(SIGUSR1_NR, self, 0);
    ASSERT_FALSE(signal_pending(self)) << "blocked";

    orvek::sigset_t open_mask;
    sigemptyset(&open_mask);
    put(REC + 0x40, open_mask);
    // The empty mask unblocks the signal for the time of the call. It is already queued, so a wait
    // without limit returns -EINTR; if the mask were not applied, the wait would not end.
    EXPECT_EQ(call(sys_epoll_pwait, unsigned(ep), EVENTS, 1, unsigned(NO_LIMIT), REC + 0x40, sizeof(orvek::sigset_t)),
              -EINTR);
    EXPECT_TRUE(self->restore_sigmask) << "the temporary mask stays for the delivery";
    EXPECT_FALSE(sigismember(&self->blocked, SIGUSR1_NR));
    // Done by hand, as no signal delivery follows in this test: it puts back the mask that blocks
    // the signal.
    restore_saved_sigmask();
    EXPECT_TRUE(sigismember(&self->blocked, SIGUSR1_NR));

    // Without a signal the saved mask is back at once.
    put(REC + 0x40, block);
    // The signal is still queued, but this mask blocks it, so the call runs into its zero time-out
    // and returns 0.
    EXPECT_EQ(call(sys_epoll_pwait, unsigned(ep), EVENTS, 1, 0, REC + 0x40, sizeof(orvek::sigset_t)), 0);
    EXPECT_FALSE(self->restore_sigmask);
    EXPECT_TRUE(sigismember(&self->blocked, SIGUSR1_NR));

    // The queued signal is thrown away before the old mask returns; otherwise it could become due
    // and disturb whatever runs next in this task.
    flush_signals(self);
    act = saved_act;
    orvek::sigset_t restore = saved_blocked;
    set_current_blocked(&restore);
    close(ep);
}

}  // namespace
}  // namespace anontest
