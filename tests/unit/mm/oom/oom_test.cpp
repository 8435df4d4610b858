// The OOM killer over processes of the simulated board: each test process
// is a thread with an address space of its own, a number of resident
// anonymous pages and an oom_score_adj. The choice follows the badness rule
// (resident pages plus page tables, shifted by the adjustment in
// thousandths of RAM, ties to the later process, -1000 never); an
// allocation without file-system access never kills; a victim still
// exiting stops a second kill; the reaper leaves a victim that exits within
// two seconds alone and gives up on one whose map lock stays taken after
// ten tries; and process_mrelease reaps only a dying process.
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <orvek/arch/tlbflush.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/kthread.h>
#include <orvek/mman.h>
#include <orvek/oom.h>
#include <orvek/pid.h>
#include <orvek/sched/mm.h>
#include <orvek/swap.h>
#include <orvek/uaccess.h>
#include <orvek/vmstat.h>
#include <orvek/workqueue.h>

#include "kernel/task/task_support.h"
#include "lib/test_support.h"
#include "lru_gen_internal.h"
#include "mm/vma/vma_support.h"
#include "vmscan_internal.h"

namespace {

using namespace orvek;

constexpr unsigned long PG = PAGE_SIZE;
constexpr unsigned long BASE = 0x20000000;
constexpr unsigned long NR_MMAP2 = 192;
constexpr unsigned long NR_PROCESS_MRELEASE = 448;

// One test process: how it is made, and what happened to it.
struct proc {
    unsigned long pages = 0;  // resident anonymous pages
    short adj = 0;
    // On SIGKILL: exit at once, hold the map lock for writing until
    // released, or sleep on without it until released.
    enum class on_kill { exit, hold_lock, stuck } mode = on_kill::exit;
    bool release = false;
    task_struct* task = nullptr;
    mm_struct* mm = nullptr;
    bool killed = false;
    bool exited = false;
};

DECLARE_WAIT_QUEUE_HEAD(proc_wait);

void wake_procs() { wake_up_all(&proc_wait); }

class Oom : public task_test::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // The last reference on a killed process drops its address space
        // through the system workqueue.
        if (!system_percpu_wq)
            workqueue_init_early();
        if (!kthreadd_task) {
            int nr = kernel_thread(kthreadd, nullptr, "kthreadd", CLONE_FS | CLONE_FILES);
            ASSERT_GT(nr, 1);
            kthreadd_task = find_task_by_vpid(nr);
            run_until_idle();
        }
        run_in_thread([] { vma_test::make_caches(); });
        static bool reaper_started;
        if (!reaper_started) {
            run_in_thread([] { oom_init(); });
            reaper_started = true;
        }
        saved_dump = sysctl_oom_dump_tasks;
        sysctl_oom_dump_tasks = 0;
    }
    void TearDown() override
    {
        for (auto& p : procs)
            p->release = true;
        wake_procs();
        // Every reaper timer runs out.
        run_ticks(3 * HZ);
        for (auto& p : procs)
            EXPECT_TRUE(p->exited);
        procs.clear();
        sysctl_oom_dump_tasks = saved_dump;
        TaskTest::TearDown();
    }

    // Starts a process with the given resident pages and adjustment, and
    // lets it settle into its sleep.
    proc* start(unsigned long pages, short adj, proc::on_kill mode = proc::on_kill::exit)
    {
        auto owned = std::make_unique<proc>();
        proc* p = owned.get();
        p->pages = pages;
        p->adj = adj;
        p->mode = mode;
        procs.push_back(std::move(owned));
        spawn([p] { body(p); }, "victim");
        run_until_idle();
        EXPECT_NE(p->task, nullptr);
        return p;
    }

    static void body(proc* p)
    {
        task_struct* self = current;
        mm_struct* mm = mm_alloc();
        ASSERT_NE(mm, nullptr);
        mm->map_base = 0x40000000;
        mm->get_area = arch_get_unmapped_area;
        self->flags &= ~PF_KTHREAD;
        self->mm = mm;
        self->active_mm = mm;
        self->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
        local_flush_tlb_all();
        unsigned long len = (p->pages ? p->pages : 1) * PG;
        constexpr unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
        EXPECT_EQ(host_syscall(NR_MMAP2, BASE, len, PROT_READ | PROT_WRITE, anon, ~0ul, 0), long(BASE));
        for (unsigned long i = 0; i < p->pages; ++i)
            EXPECT_EQ(put_user(1, reinterpret_cast<int __user*>(BASE + i * PG)), 0);
        self->signal->oom_score_adj = p->adj;
        p->mm = mm;
        p->task = self;
        wait_event_interruptible(proc_wait, p->release || fatal_signal_pending(self));
        p->killed = fatal_signal_pending(self);
        if (p->killed && p->mode == proc::on_kill::hold_lock) {
            mmap_write_lock(mm);
            wait_event(proc_wait, p->release);
            mmap_write_unlock(mm);
        } else if (p->killed && p->mode == proc::on_kill::stuck) {
            wait_event(proc_wait, p->release);
        }
        p->exited = true;
        // Returning exits with the address space, as a process does.
    }

    // An OOM request of the test thread; whether it reported progress.
    bool oom(gfp_t gfp = GFP_KERNEL, int order = 0)
    {
        bool ret = false;
        run_in_thread([&] {
            oom_control oc = {.zonelist_ = contig_page_data.node_zonelists, .nodemask = nullptr, .memcg = nullptr,
                              .gfp_mask = gfp, .order = order, .totalpages = 0, .chosen = nullptr,
                              .chosen_points = 0, .constraint = CONSTRAINT_NONE};
            mutex_lock(&oom_lock);
            ret = out_of_memory(&oc);
            mutex_unlock(&oom_lock);
        });
        return ret;
    }

    // The model of the badness rule over what a process holds.
    static long model_points(proc* p)
    {
        if (p->adj == -1000)
            return LONG_MIN;
        long pgtables = atomic_read(&p->mm->pgtables_bytes) / long(PG);
        return long(p->pages) + pgtables + long(p->adj) * long(totalram_pages() / 1000);
    }

    // The kernel log from now on. One console collects it for the whole
    // run: removing a console waits for a grace period, which the test's
    // own task cannot.
    void start_log()
    {
        static libtest::log_capture* shared = new libtest::log_capture;
        log = shared;
        log->clear();
    }
    std::string log_text() const { return log ? log->text() : std::string(); }
    // Moves time on tick by tick until the log shows the text (at most 5 s);
    // the ticks it took.
    unsigned ticks_until(const std::string& text)
    {
        unsigned ticks = 0;
        while (log_text().find(text) == std::string::npos && ticks < 5 * HZ) {
            run_ticks(1);
            ++ticks;
        }
        return ticks;
    }

    std::vector<std::unique_ptr<proc>> procs;
    libtest::log_capture* log = nullptr;
    int saved_dump = 1;
};

struct table_row {
    const char* name;
    std::vector<std::pair<unsigned long, short>> procs;  // pages, adjustment
};

TEST_F(Oom, TheVictimIsTheHighestBadnessAndTiesGoToTheLaterProcess)
{
    const table_row rows[] = {
        {"largest wins", {{40, 0}, {120, 0}, {80, 0}}},
        {"equal scores: the later one", {{60, 0}, {60, 0}}},
        {"a negative adjustment protects the largest", {{200, -500}, {30, 0}}},
        {"a positive adjustment condemns a small one", {{20, 300}, {150, 0}}},
        {"-1000 is never chosen", {{300, -1000}, {10, 0}}},
    };
    for (const table_row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<proc*> ps;
        for (auto [pages, adj] : row.procs)
            ps.push_back(start(pages, adj));
        proc* expected = nullptr;
        long best = LONG_MIN;
        for (proc* p : ps) {
            long points = model_points(p);
            EXPECT_EQ(oom_badness(p->task, totalram_pages()), points);
            if (points != LONG_MIN && points >= best) {
                best = points;
                expected = p;
            }
        }
        EXPECT_TRUE(oom());
        run_until_idle();
        for (proc* p : ps)
            EXPECT_EQ(p->killed, p == expected) << "process of " << p->pages << " pages";
        for (proc* p : ps)
            p->release = true;
        wake_procs();
        run_ticks(3 * HZ);
        for (proc* p : ps)
            EXPECT_TRUE(p->exited);
    }
}

TEST_F(Oom, TheAdjustmentCountsThousandthsOfRam)
{
    proc* p = start(10, 1000);
    task_struct* t = p->task;
    long held = long(p->pages) + atomic_read(&p->mm->pgtables_bytes) / long(PG);
    EXPECT_EQ(oom_badness(t, 1000), held + 1000) << "1000 pages: 1000 x 1";
    EXPECT_EQ(oom_badness(t, 999), held) << "999 pages: the adjustment is 0";
    EXPECT_EQ(oom_badness(t, 5000), held + 5000);
    t->signal->oom_score_adj = -1000;
    EXPECT_EQ(oom_badness(t, 1000), LONG_MIN);
    t->signal->oom_score_adj = 1000;
}

TEST_F(Oom, TheReportListsTheKillableProcessesWithTheirMemory)
{
    proc* p = start(24, -200);
    long pgtables = atomic_read(&p->mm->pgtables_bytes);
    sysctl_oom_dump_tasks = 1;
    start_log();
    EXPECT_TRUE(oom());
    run_until_idle();
    EXPECT_TRUE(p->killed);
    std::string text = log_text();
    EXPECT_NE(text.find("invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Tasks state (memory values in pages):\n"), std::string::npos);
    EXPECT_NE(text.find("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n"),
              std::string::npos);
    char row[128];
    std::snprintf(row, sizeof row, "[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", p->task->pid, 0, p->task->tgid,
             24ul, 24ul, pgtables, 0ul, short(-200), "victim");
    EXPECT_NE(text.find(row), std::string::npos) << row;
    EXPECT_NE(text.find("Out of memory: Killed process " + std::to_string(p->task->pid) +
                        " (victim) total-vm:96kB, anon-rss:96kB, file-rss:0kB, shmem-rss:0kB, UID:0 pgtables:"),
              std::string::npos);
    EXPECT_NE(text.find("oom_score_adj:-200\n"), std::string::npos);
}

TEST_F(Oom, AnAllocationWithoutFileSystemAccessNeverKills)
{
    proc* p = start(50, 0);
    unsigned long kills = vm_event_states.event[OOM_KILL];
    EXPECT_TRUE(oom(GFP_NOFS));
    run_until_idle();
    EXPECT_FALSE(p->killed);
    EXPECT_EQ(vm_event_states.event[OOM_KILL], kills);
}

TEST_F(Oom, ASecondOomWhileTheVictimLivesKillsNobody)
{
    proc* big = start(100, 0, proc::on_kill::hold_lock);
    proc* small = start(20, 0);
    start_log();
    EXPECT_TRUE(oom());
    run_until_idle();
    EXPECT_TRUE(big->killed);
    EXPECT_NE(log_text().find("Out of memory: Killed process " + std::to_string(big->task->pid) + " (victim)"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("oom-kill:constraint=CONSTRAINT_NONE,nodemask=,task=victim,pid="), std::string::npos);
    unsigned long kills = vm_event_states.event[OOM_KILL];
    // The victim holds on, not yet reaped: nobody else dies.
    EXPECT_TRUE(oom());
    run_until_idle();
    EXPECT_FALSE(small->killed);
    EXPECT_EQ(vm_event_states.event[OOM_KILL], kills);
    big->release = true;
    wake_procs();
    run_until_idle();
    EXPECT_TRUE(big->exited);
    // Gone, its address space marked to skip: the next OOM chooses again.
    EXPECT_TRUE(oom());
    run_until_idle();
    EXPECT_TRUE(small->killed);
}

TEST_F(Oom, AVictimThatExitsWithinTwoSecondsIsNeverReaped)
{
    proc* p = start(30, 0);
    start_log();
    EXPECT_TRUE(oom());
    run_until_idle();
    EXPECT_TRUE(p->killed);
    EXPECT_TRUE(p->exited);
    run_ticks(3 * HZ);
    EXPECT_EQ(log_text().find("oom_reaper"), std::string::npos) << log_text();
}

TEST_F(Oom, TheReaperTriesTenTimesWhileTheMapLockIsHeld)
{
    proc* p = start(30, 0, proc::on_kill::hold_lock);
    mm_struct* mm = p->mm;
    mmgrab(mm);
    start_log();
    EXPECT_TRUE(oom());
    run_until_idle();
    ASSERT_TRUE(p->killed);
    std::string unable = "oom_reaper: unable to reap pid:" + std::to_string(p->task->pid) + " (victim)";
    // The reaper starts at 2 s and sleeps 100 ms after each of its ten
    // failed tries before it gives up.
    unsigned ticks = ticks_until(unable);
    EXPECT_GE(ticks, 2 * HZ + 100) << log_text();
    EXPECT_LE(ticks, 2 * HZ + 130);
    EXPECT_EQ(log_text().find("oom_reaper: reaped"), std::string::npos);
    EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->mm_flags)) << "given up: skipped from now on";
    p->release = true;
    wake_procs();
    run_until_idle();
    EXPECT_TRUE(p->exited);
    mmdrop(mm);
}

TEST_F(Oom, TheReaperUnmapsAVictimThatCannotExit)
{
    proc* p = start(40, 0, proc::on_kill::stuck);
    mm_struct* mm = p->mm;
    start_log();
    EXPECT_TRUE(oom());
    run_until_idle();
    ASSERT_TRUE(p->killed);
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 40u);
    // Two seconds, and the few ticks by which the timer may run late.
    unsigned ticks = ticks_until("oom_reaper");
    EXPECT_GE(ticks, 2 * HZ);
    EXPECT_LE(ticks, 2 * HZ + 10);
    std::string reaped = "oom_reaper: reaped process " + std::to_string(p->task->pid) +
                         " (victim), now anon-rss:0kB, file-rss:0kB, shmem-rss:0kB";
    EXPECT_NE(log_text().find(reaped), std::string::npos) << log_text();
    EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
    EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->mm_flags));
}

// process_mrelease on a process found through its pidfd; the descriptor
// lives in the file table of the thread that opened it.
TEST_F(Oom, ProcessMreleaseReapsOnlyADyingProcess)
{
    proc* p = start(16, 0);
    bool done = false;
    run_in_thread([&] {
        long fd = ksys_pidfd_open(p->task->pid, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(host_syscall(NR_PROCESS_MRELEASE, unsigned(fd), 1), -EINVAL) << "flags";
        EXPECT_EQ(host_syscall(NR_PROCESS_MRELEASE, unsigned(fd), 0), -EINVAL) << "not exiting";
        EXPECT_EQ(host_syscall(NR_PROCESS_MRELEASE, 999, 0), -EBADF);
        // Exited: no address space is left.
        p->release = true;
        wake_procs();
        while (!p->exited)
            yield();
        EXPECT_EQ(host_syscall(NR_PROCESS_MRELEASE, unsigned(fd), 0), -ESRCH);
        close_fd(unsigned(fd));
        done = true;
    });
    EXPECT_TRUE(done);
}

TEST_F(Oom, ProcessMreleaseOfAReapedProcessIsZero)
{
    proc* p = start(16, 0, proc::on_kill::hold_lock);
    mm_struct* mm = p->mm;
    EXPECT_TRUE(oom());
    run_until_idle();
    ASSERT_TRUE(p->killed);
    // The reaper gives up on the held lock and marks the space skipped.
    run_ticks(4 * HZ);
    ASSERT_TRUE(test_bit(MMF_OOM_SKIP, &mm->mm_flags));
    bool done = false;
    run_in_thread([&] {
        long fd = ksys_pidfd_open(p->task->pid, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(host_syscall(NR_PROCESS_MRELEASE, unsigned(fd), 0), 0);
        close_fd(unsigned(fd));
        done = true;
    });
    EXPECT_TRUE(done);
}

TEST_F(Oom, AFaultOutOfMemoryOnlyWarns)
{
    start_log();
    run_in_thread([] { pagefault_out_of_memory(); });
    EXPECT_NE(log_text().find("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF"), std::string::npos);
}

TEST_F(Oom, KswapdKillsWhenTheWholeWorkingSetIsYoungerThanMinTtl)
{
    struct {
        unsigned age_ms;
        bool killed;
    } rows[] = {{500, true}, {1000, true}, {1500, false}};
    ASSERT_EQ(min_ttl_ms_store(nullptr, nullptr, "1000", 4), 4);
    lruvec* lv = folio_lruvec(nullptr);
    int oldest = lru_gen_from_seq(lv->lrugen.min_seq[LRU_GEN_FILE]);
    // One page in the oldest file generation: at priority 0 the node has
    // enough to reclaim, so the age alone decides.
    lv->lrugen.nr_pages[oldest][LRU_GEN_FILE][ZONE_NORMAL] += 1;
    unsigned long birth = lv->lrugen.timestamps[oldest];
    for (auto& r : rows) {
        SCOPED_TRACE(r.age_ms);
        proc* p = start(50, 0);
        lv->lrugen.timestamps[oldest] = jiffies - msecs_to_jiffies(r.age_ms);
        scan_control sc{};
        sc.gfp_mask = GFP_KERNEL;
        sc.priority = 0;
        sc.nr_to_reclaim = SWAP_CLUSTER_MAX - 1;
        run_in_thread([&] { lru_gen_age_node(&contig_page_data, &sc); });
        run_until_idle();
        EXPECT_EQ(p->killed, r.killed);
        p->release = true;
        wake_procs();
        run_ticks(3 * HZ);
        EXPECT_TRUE(p->exited);
    }
    lv->lrugen.timestamps[oldest] = birth;
    lv->lrugen.nr_pages[oldest][LRU_GEN_FILE][ZONE_NORMAL] -= 1;
    EXPECT_EQ(min_ttl_ms_store(nullptr, nullptr, "0", 1), 1);
}

}  // namespace
