// Creating and destroying workqueues, shared unbound pools and attribute
// changes, the sysfs files and the diagnostic text.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>

#include "wq_support.h"

namespace {

using wq_test::WqTest;

TEST_F(WqTest, CreationClampsTheLimitAndCutsTheName)
{
    struct {
        // 0 asks for the default of 256, values above 512 are cut to 512, and negative ones are
        // raised to 1.
        int requested, stored;
        // Whether the clamping is logged. Zero is a request for the default and not out of range,
        // so it stays silent.
        bool message;
    } const cases[] = {{0, 256, false}, {600, 512, true}, {-3, 1, true}, {512, 512, false}, {1, 1, false}};
    for (const auto& c : cases) {
        // A capture per round, so that a message from an earlier case cannot satisfy a later one.
        libtest::log_capture log;
        // The value goes in twice: first as the limit, then as the argument of the name's format,
        // giving limit-3 for -3.
        orvek::workqueue* wq = orvek::alloc_workqueue("limit%d", 0, c.requested, c.requested);
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(wq->saved_max_active, c.stored) << c.requested;
        std::string msg = "workqueue: max_active " + std::to_string(c.requested) + " requested for limit" +
                          std::to_string(c.requested) + " is out of range, clamping between 1 and 512";
        // Checks both ways: the message must appear when expected and must be absent when not.
        EXPECT_EQ(log.text().find(msg) != std::string::npos, c.message) << log.text();
        wq_test::destroy(wq);
    }
    orvek::workqueue* wq = orvek::alloc_workqueue("%s", 0, 0, "abcdefghijklmnopqrstuvwxyz0123");
    ASSERT_NE(wq, nullptr);
    EXPECT_STREQ(orvek::workqueue_name(wq), "abcdefghijklmnopqrstuvw") << "23 characters and the terminator";
    wq_test::destroy(wq);
}

TEST_F(WqTest, OrderedWorkqueuesAndTheirLimit)
{
    // No ordered flag is passed; an unbound workqueue with a limit of 1 gets it by itself, and
    // raising the limit takes it away again.
    orvek::workqueue* implicit = orvek::alloc_workqueue("implicit", orvek::WQ_UNBOUND, 1);
    ASSERT_NE(implicit, nullptr);
    EXPECT_TRUE(implicit->flags & orvek::__WQ_ORDERED);
    orvek::workqueue_set_max_active(implicit, 4);
    EXPECT_FALSE(implicit->flags & orvek::__WQ_ORDERED) << "no longer ordered";
    EXPECT_EQ(implicit->saved_max_active, 4);

    libtest::log_capture log;
    orvek::workqueue* ordered = alloc_ordered_workqueue("ordered", 0);
    ASSERT_NE(ordered, nullptr);
    // An explicitly ordered workqueue refuses the change with a warning and keeps its limit of 1.
    orvek::workqueue_set_max_active(ordered, 4);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos);
    EXPECT_EQ(ordered->saved_max_active, 1) << "explicitly ordered: unchanged";
    EXPECT_EQ(ordered->cpu_pwq, ordered->dfl_pwq) << "one pool workqueue for every CPU";

    orvek::workqueue* efficient = orvek::alloc_workqueue("efficient", orvek::WQ_POWER_EFFICIENT, 0);
    ASSERT_NE(efficient, nullptr);
    EXPECT_FALSE(efficient->flags & orvek::WQ_UNBOUND) << "per-CPU unless the parameter was set at boot";
    for (auto* wq : {implicit, ordered, efficient})
        wq_test::destroy(wq);
}

TEST_F(WqTest, BusyDestroyReportsAndKeepsTheWorkqueue)
{
    orvek::workqueue* wq = orvek::alloc_workqueue("busy", 0, 0);
    ASSERT_NE(wq, nullptr);
    orvek::pool_workqueue* pwq = wq->cpu_pwq;
    // A reference of a pending rescue request, say, keeps the pool workqueue
    // busy after the drain.
    unsigned long flags = orvek::spin_lock_irqsave(&pwq->pool->lock);
    // Taken under the pool lock, which guards the reference count. It adds to the base reference,
    // hence refcnt=2 in the report.
    orvek::get_pwq(pwq);
    orvek::spin_unlock_irqrestore(&pwq->pool->lock, flags);
    {
        libtest::log_capture log;
        // With a reference left over, the destroy stops after its report, so wq and pwq stay valid
        // for the checks that follow.
        orvek::destroy_workqueue(wq);
        EXPECT_NE(log.text().find("destroy_workqueue: busy has the following busy pwq"), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("refcnt=2"), std::string::npos) << log.text();
    }
    bool listed = false;
    // The list of workqueues may be walked only with this mutex held.
    orvek::mutex_lock(&orvek::wq_pool_mutex);
    for (orvek::list_head* p = orvek::workqueues.next; p != &orvek::workqueues; p = p->next)
        listed |= container_of(p, orvek::workqueue, list) == wq;
    orvek::mutex_unlock(&orvek::wq_pool_mutex);
    EXPECT_TRUE(listed) << "still allocated and listed";
    EXPECT_EQ(wq->cpu_pwq, pwq);
    // Gives back the extra reference; with it still held the second destroy would stop in the same
    // way as the first.
    orvek::put_pwq_unlocked(pwq);
    wq_test::destroy(wq);  // a second try, now idle
}

TEST_F(WqTest, UnboundWorkqueuesShareAPoolUntilOneChangesItsNice)
{
    orvek::workqueue* a = wq_test::private_unbound_wq("share_a", 11);
    orvek::workqueue* b = wq_test::private_unbound_wq("share_b", 11);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    orvek::worker_pool* shared = wq_test::pool_of(a);
    EXPECT_EQ(wq_test::pool_of(b), shared) << "equal attributes, one pool";

    // An item of a, still running when a's nice value changes.
    wq_test::gate hold;
    // The work item comes first so that its address is also the address of the whole structure.
    // The lambda below has no captures, so the gate and the result travel in here.
    struct {
        orvek::work_struct work;
        wq_test::gate* hold;
        orvek::worker_pool* ran_in;
    } item{{}, &hold, nullptr};
    orvek::INIT_WORK(&item.work, [](orvek::work_struct* w) {
        auto* it = reinterpret_cast<decltype(item)*>(w);
        // Stored before the wait, so the pool is known while the item is still held.
        it->ran_in = wq_test::executing_worker(w)->pool;
        it->hold->wait();
    });
    orvek::queue_work(a, &item.work);
    // The item must be running before the attributes change; it then stays with the old pool
    // workqueue for the rest of its run.
    wq_test::run_tasks();
    // Saved now because the change below installs another pool workqueue in a.
    orvek::pool_workqueue* old_pwq = a->cpu_pwq;

    orvek::workqueue_attrs* attrs = orvek::alloc_workqueue_attrs();
    attrs->nice = 12;
    ASSERT_EQ(orvek::apply_workqueue_attrs(a, attrs), 0);
    orvek::free_workqueue_attrs(attrs);
    wq_test::run_tasks();
    EXPECT_NE(wq_test::pool_of(a), shared) << "a new pool for the new nice value";
    EXPECT_EQ(wq_test::pool_of(a)->attrs->nice, 12);
    EXPECT_EQ(wq_test::pool_of(b), shared) << "the other keeps its pool";
    EXPECT_EQ(item.ran_in, shared);

    orvek::mutex_lock(&orvek::wq_pool_mutex);
    // The count is taken after a has moved but while its item still runs, so it includes the
    // reference held through the old pool workqueue.
    int refs_running = shared->refcnt;
    orvek::mutex_unlock(&orvek::wq_pool_mutex);
    // The base reference went with the change of attributes; what remains belongs to the item.
    EXPECT_EQ(old_pwq->refcnt, 1) << "the running item holds the old pool workqueue";
    // Once the item ends, the last reference to the old pool workqueue goes and its release gives
    // up the pool. The workqueue b still uses that pool, so reading its count afterwards is valid.
    hold.open();
    orvek::flush_work(&item.work);
    wq_test::run_tasks();  // the release runs on "pool_workqueue_release"
    orvek::mutex_lock(&orvek::wq_pool_mutex);
    EXPECT_EQ(shared->refcnt, refs_running - 1) << "released once its item retired";
    orvek::mutex_unlock(&orvek::wq_pool_mutex);
    wq_test::destroy(a);
    wq_test::destroy(b);
}

// Returns the contents, or the text "error" with the negative code, so that one string comparison
// covers both outcomes. A missing file reads as "error -2".
std::string read_file(const std::string& path)
{
    char buf[256];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Returns the number of bytes taken or a negative error code. The terminator is not sent, so
// writing "1000" gives 4.
ssize_t write_file(const std::string& path, const char* text)
{
    return orvek::sysfs_write_file(path.c_str(), text, std::strlen(text));
}

TEST_F(WqTest, SysfsFilesOfAPerCpuAndAnUnboundWorkqueue)
{
    const std::string root = "/sys/devices/virtual/workqueue/";
    orvek::workqueue* percpu = orvek::alloc_workqueue("sys_percpu", orvek::WQ_SYSFS, 0);
    orvek::workqueue* unbound = orvek::alloc_workqueue("sys_unbound", orvek::WQ_SYSFS | orvek::WQ_UNBOUND, 0);
    ASSERT_NE(percpu, nullptr);
    ASSERT_NE(unbound, nullptr);
    // The first group reads the defaults. The per-CPU workqueue has no nice file, while the
    // unbound one also offers cpumask and the affinity files.
    EXPECT_EQ(read_file(root + "sys_percpu/per_cpu"), "1\n");
    EXPECT_EQ(read_file(root + "sys_percpu/max_active"), "256\n");
    EXPECT_EQ(read_file(root + "sys_percpu/nice"), "error " + std::to_string(-ENOENT)) << "only for unbound";
    EXPECT_EQ(read_file(root + "sys_unbound/per_cpu"), "0\n");
    EXPECT_EQ(read_file(root + "sys_unbound/nice"), "0\n");
    EXPECT_EQ(read_file(root + "sys_unbound/cpumask"), "1\n");
    // Shows the setting and, in brackets, the scope that the default stands for at the moment.
    EXPECT_EQ(read_file(root + "sys_unbound/affinity_scope"), "default (cache)\n");
    EXPECT_EQ(read_file(root + "sys_unbound/affinity_strict"), "0\n");
    EXPECT_EQ(read_file(root + "cpumask"), "1\n");
    EXPECT_EQ(read_file("/sys/bus/workqueue/devices/sys_unbound/per_cpu"), "0\n") << "a device on its bus";

    // Attribute writes.
    EXPECT_EQ(write_file(root + "sys_percpu/max_active", "abc"), -EINVAL);
    // Zero is refused here, unlike at creation, where it selects the default.
    EXPECT_EQ(write_file(root + "sys_percpu/max_active", "0"), -EINVAL);
    {
        libtest::log_capture log;
        // A value that is too large is still accepted: the write returns its 4 bytes, logs the
        // clamping and stores 512.
        EXPECT_EQ(write_file(root + "sys_percpu/max_active", "1000"), 4);
        EXPECT_NE(log.text().find("max_active 1000 requested for sys_percpu is out of range"), std::string::npos);
    }
    EXPECT_EQ(read_file(root + "sys_percpu/max_active"), "512\n");
    // Nice values run from -20 to 19, so 20 is just outside and -20 just inside.
    EXPECT_EQ(write_file(root + "sys_unbound/nice", "20"), -EINVAL);
    EXPECT_EQ(write_file(root + "sys_unbound/nice", "-20"), 3);
    EXPECT_EQ(read_file(root + "sys_unbound/nice"), "-20\n");
    // The write reaches the workers: the workqueue now uses a pool with the new value.
    EXPECT_EQ(wq_test::pool_of(unbound)->attrs->nice, -20) << "a pool with nice -20";
    EXPECT_EQ(write_file(root + "sys_unbound/affinity_scope", "bogus"), -EINVAL);
    // Upper case and a trailing newline are accepted, and the 5 bytes returned include the
    // newline.
    EXPECT_EQ(write_file(root + "sys_unbound/affinity_scope", "NUMA\n"), 5);
    EXPECT_EQ(read_file(root + "sys_unbound/affinity_scope"), "numa\n");
    EXPECT_EQ(write_file(root + "sys_unbound/affinity_strict", "x"), -EINVAL);
    EXPECT_EQ(write_file(root + "sys_unbound/affinity_strict", "1"), 1);
    EXPECT_EQ(read_file(root + "sys_unbound/affinity_strict"), "1\n");
    // The text is a hexadecimal mask, so 2 means CPU 1, while this system has only CPU 0. A mask
    // of 0 parses but is empty, hence the different error.
    EXPECT_EQ(write_file(root + "cpumask", "2"), -EOVERFLOW) << "the parse error: beyond the CPUs";
    EXPECT_EQ(write_file(root + "cpumask", "0"), -EINVAL) << "no possible CPU";
    EXPECT_EQ(write_file(root + "cpumask", "1"), 1) << "unchanged";

    wq_test::destroy(percpu);
    wq_test::destroy(unbound);
    // Destroying the workqueue also removes its directory, so the read fails with the same error
    // as for a file that was never there.
    EXPECT_EQ(read_file(root + "sys_unbound/nice"), "error " + std::to_string(-ENOENT)) << "gone with it";

    libtest::log_capture log;
    // The refusal shows as a null result together with a warning, so there is nothing to destroy.
    EXPECT_EQ(alloc_ordered_workqueue("sys_ordered", orvek::WQ_SYSFS), nullptr) << "ordered ones may not";
    EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

TEST_F(WqTest, DefaultAffinityScopeParameter)
{
    EXPECT_EQ(orvek::parse_affn_scope("cache\n"), orvek::WQ_AFFN_CACHE);
    EXPECT_EQ(orvek::parse_affn_scope("CACHE"), orvek::WQ_AFFN_CACHE);
    // The comparison covers only the length of the known name, so "system" matches and the rest of
    // the word is ignored.
    EXPECT_EQ(orvek::parse_affn_scope("systemwide"), orvek::WQ_AFFN_SYSTEM) << "a longer word selects the name";
    EXPECT_EQ(orvek::parse_affn_scope("nothing"), -EINVAL);
    const char* param = "/sys/module/workqueue/parameters/default_affinity_scope";
    EXPECT_EQ(read_file(param), "cache\n");
    // The default cannot be set to "default", since it would then refer to itself.
    EXPECT_EQ(write_file(param, "default"), -EINVAL);
    EXPECT_EQ(write_file(param, "numa"), 4);
    EXPECT_EQ(orvek::wq_affn_dfl, orvek::WQ_AFFN_NUMA);
    EXPECT_EQ(read_file(param), "numa\n");
    // Puts the global setting back; the sysfs test expects to read "default (cache)".
    EXPECT_EQ(write_file(param, "cache"), 5);
}

using wq_test::ps;

// The work item stays first, as shown_fn_a casts its address to the whole structure.
struct shown {
    orvek::work_struct work;
    wq_test::gate* hold = nullptr;
};

void shown_fn_a(orvek::work_struct* w)
{
    // Set before the wait, so the description is in place while the test inspects the held worker.
    orvek::set_worker_desc("disk %d", 3);
    reinterpret_cast<shown*>(w)->hold->wait();
}
// Counts the runs of the b and c functions, not of a, so the test ends with 3 for its four items.
int shown_runs;
// The worker task that last ran shown_fn_b; the test describes it after it has gone idle.
orvek::task_struct* shown_on;
void shown_fn_b(orvek::work_struct*)
{
    ++shown_runs;
    shown_on = orvek::current;
}
// A function apart from shown_fn_b, so that the report has two names to tell apart.
void shown_fn_c(orvek::work_struct*) { ++shown_runs; }

TEST_F(WqTest, DiagnosticText)
{
    // The counter is global and would otherwise carry over when the test is repeated.
    shown_runs = 0;
    // A limit of 1 keeps everything queued behind the first item inactive.
    orvek::workqueue* wq = orvek::alloc_workqueue("showme", 0, 1);
    ASSERT_NE(wq, nullptr);
    wq_test::gate hold;
    shown a, b1, b2, c;
    a.hold = &hold;
    orvek::INIT_WORK(&a.work, shown_fn_a);
    orvek::INIT_WORK(&b1.work, shown_fn_b);
    orvek::INIT_WORK(&b2.work, shown_fn_b);
    orvek::INIT_WORK(&c.work, shown_fn_c);
    orvek::queue_work(wq, &a.work);
    // Gets the first item to its gate, so that it is in flight before the other three are queued.
    wq_test::run_tasks();
    for (shown* s : {&b1, &b2, &c})
        orvek::queue_work(wq, &s->work);
    orvek::worker* w = wq_test::executing_worker(&a.work);
    ASSERT_NE(w, nullptr);
    int pid = w->task->pid;
    {
        libtest::log_capture log;
        orvek::show_one_workqueue(wq);
        // The count of 5 is the base reference plus one for each of the four items. Neighbouring
        // items with the same function are merged, so the two b items print as 2* and c stands
        // alone.
        std::string expected = "workqueue showme: flags=0x0\n"
                               "  pwq 0: cpus=0 node=0 flags=0x0 nice=0 active=1/1 refcnt=5\n"
                               "    in-flight: " +
                               std::to_string(pid) + ":" + ps(reinterpret_cast<void*>(shown_fn_a)) +
                               "\n"
                               "    inactive: 2*" +
                               ps(reinterpret_cast<void*>(shown_fn_b)) + ", " +
                               ps(reinterpret_cast<void*>(shown_fn_c)) + "\n";
        EXPECT_EQ(log.text(), expected);
    }
    char comm[64];
    orvek::wq_worker_comm(comm, sizeof comm, w->task);
    // A plus sign joins the description while an item runs; a minus sign joins it once the worker
    // is idle, as checked further down.
    EXPECT_EQ(std::string(comm), std::string(w->task->comm) + "+disk 3") << "running an item";
    {
        // The pool line ends with its idle workers, the most recently idle
        // first.
        std::string idle;
        // The idle list and the number of workers are read under one hold of the lock, so that
        // they fit together. The expected line is built from these live values because the number
        // of workers is not fixed by the test.
        unsigned long flags = orvek::spin_lock_irqsave(&w->pool->lock);
        bool first = true;
        for (orvek::list_head* p = w->pool->idle_list.next; p != &w->pool->idle_list; p = p->next) {
            idle += (first ? " idle: " : " ") + std::to_string(container_of(p, orvek::worker, entry)->task->pid);
            first = false;
        }
        int workers = w->pool->nr_workers;
        orvek::spin_unlock_irqrestore(&w->pool->lock, flags);
        libtest::log_capture log;
        orvek::show_all_workqueues();
        std::string line = "pool 0: cpus=0 node=0 flags=0x0 nice=0 hung=0s workers=" + std::to_string(workers) + idle +
                           "\n";
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the log begins with the heading.
        EXPECT_EQ(log.text().rfind("Showing busy workqueues and worker pools:\n", 0), 0u) << log.text();
        EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    }
    // Opened before the flush, which would otherwise wait forever for the first item and the three
    // behind it.
    hold.open();
    orvek::flush_workqueue(wq);
    EXPECT_EQ(shown_runs, 3) << "the flush waited for every item";
    // Whichever worker ran the last items describes itself by their workqueue.
    orvek::wq_worker_comm(comm, sizeof comm, shown_on);
    EXPECT_EQ(std::string(comm), std::string(shown_on->comm) + "-showme") << "idle: the workqueue of its last item";
    {
        libtest::log_capture log;
        orvek::show_one_workqueue(wq);
        // A workqueue with no item running or waiting prints nothing at all, not even its heading
        // line.
        EXPECT_EQ(log.text(), "") << "nothing busy";
    }
    wq_test::destroy(wq);
}

}  // namespace
