// The generation LRU's run-time controls: the "enabled" and "min_ttl_ms"
// files of /sys/kernel/mm/lru_gen, the "lru_gen" and "lru_gen_full" debugfs
// files that show the generations and take aging and eviction commands, and
// kswapd's time-to-live check, which turns a working set younger than
// min_ttl into an OOM kill rather than let it thrash.
#include <orvek/arch/atomic.h>
#include <orvek/blkdev.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/math.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/mutex.h>
#include <orvek/oom.h>
#include <orvek/printk.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/swap.h>
#include <orvek/sysfs.h>
#include <orvek/uaccess.h>

#include "internal.h"
#include "lru_gen_internal.h"
#include "vmscan_internal.h"

namespace orvek {

// In ticks; 0: no time-to-live check.
constinit unsigned long lru_gen_min_ttl = 0;

namespace {

// Size in bytes of the buffer for the heading's path: a walk's start allocates it into
// m->private_, the show step fills it and the stop frees it.
constexpr size_t LRU_GEN_PATH_MAX = 4096;

// Passes no folio because there is one node and no memory groups, so the listings, the commands
// and kswapd's check share a single lruvec.
lruvec* node_lruvec() { return folio_lruvec(nullptr); }

// Sums one generation of one type over the zones. A counter can read negative for a moment, and
// such a zone counts as 0 instead of becoming a huge unsigned number: 5, -2 and 7 give 12.
unsigned long gen_pages(const lru_gen_folio* lrugen, int gen, int type)
{
    unsigned long size = 0;
    for (int zone = 0; zone < MAX_NR_ZONES; ++zone)
        size += unsigned(max(READ_ONCE(lrugen->nr_pages[gen][type][zone]), 0l));
    return size;
}

// ---- kswapd's check ----

bool lruvec_is_reclaimable(lruvec* lv, scan_control* sc, unsigned long min_ttl)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    unsigned long max_seq = READ_ONCE(lrugen->max_seq);
    unsigned long min_seq = READ_ONCE(lrugen->min_seq[LRU_GEN_FILE]);
    unsigned long birth = READ_ONCE(lrugen->timestamps[lru_gen_from_seq(min_seq)]);
    // The oldest generation must be older than min_ttl, not merely as old.
    if (!time_after(jiffies, birth + min_ttl))
        return false;
    unsigned long total = 0;
    for (unsigned long seq = min_seq; seq <= max_seq; ++seq)
        total += gen_pages(lrugen, lru_gen_from_seq(seq), LRU_GEN_FILE);
    // A pass at this priority scans total >> priority pages, so a total that shifts to 0 leaves
    // nothing to reclaim, however old it is. At priority 12, 4095 pages give 0 and 4096 give 1.
    return (total >> sc->priority) != 0;
}

// ---- Debugfs: the generations ----

bool seq_is_full(const seq_file* m);

void lru_gen_seq_show_full(seq_file* m, lruvec* lv, unsigned long max_seq, const unsigned long* min_seq,
                           unsigned long seq)
{
    // Each tier gets a line with three columns per type. The youngest generation shows the running
    // averages and a type's oldest shows its raw refaulted, evicted and protected counts. Other
    // generations print zeros with blank marks, which keeps the columns aligned.
    lru_gen_folio* lrugen = &lv->lrugen;
    int hist = lru_hist_from_seq(seq);
    for (unsigned tier = 0; tier < MAX_NR_TIERS; ++tier) {
        seq_printf(m, "            %10d", int(tier));
        for (int type = 0; type < int(ANON_AND_FILE); ++type) {
            const char* s = "   ";
            unsigned long n[3] = {};
            if (seq == max_seq) {
                s = "RT ";
                n[0] = READ_ONCE(lrugen->avg_refaulted[type][tier]);
                n[1] = READ_ONCE(lrugen->avg_total[type][tier]);
            } else if (seq == min_seq[type]) {
                s = "rep";
                n[0] = unsigned(atomic_read(&lrugen->refaulted[hist][type][tier]));
                n[1] = unsigned(atomic_read(&lrugen->evicted[hist][type][tier]));
                // Protected counts are stored from tier 1 on, so tier 2 is found at index 1. Tier
                // 0 has none, and without this test it would index outside the array.
                if (tier)
                    n[2] = READ_ONCE(lrugen->protected_[hist][type][tier - 1]);
            }
            for (int i = 0; i < 3; ++i)
                seq_printf(m, " %10lu%c", n[i], s[i]);
        }
        seq_putc(m, '\n');
    }
    seq_puts(m, "                      ");
    for (unsigned i = 0; i < NR_MM_STATS; ++i) {
        // One letter per statistic, picked by index: the string needs at least NR_MM_STATS
        // letters, in the order of the stats array.
        const char* s = "      ";
        unsigned long n = 0;
        if (seq == max_seq) {
            s = "LOYNFA";
            n = READ_ONCE(lv->mm_state.stats[hist][i]);
        }
        seq_printf(m, " %10lu%c", n, s[i]);
    }
    seq_putc(m, '\n');
}

}  // namespace

void* lru_gen_seq_start(seq_file* m, loff_t* pos)
{
    // Allocated even when *pos is past the only record, because the stop step runs after the start
    // in either case and frees it. If this fails, the stop step frees a null pointer, which does
    // nothing.
    m->private_ = kmalloc(LRU_GEN_PATH_MAX, GFP_KERNEL);
    if (!m->private_)
        return ERR_PTR<void>(-ENOMEM);
    // One node, no memory groups: one record.
    return *pos == 0 ? node_lruvec() : nullptr;
}

void lru_gen_seq_stop(seq_file* m, void*)
{
    kfree(m->private_);
    m->private_ = nullptr;
}

void* lru_gen_seq_next(seq_file*, void*, loff_t* pos)
{
    // The position has to move even though no record follows, or the next read would start at 0
    // and print the same record again.
    ++*pos;
    return nullptr;
}

int lru_gen_seq_show(seq_file* m, void* v)
{
    auto* lv = static_cast<lruvec*>(v);
    lru_gen_folio* lrugen = &lv->lrugen;
    bool full = seq_is_full(m);
    char* path = static_cast<char*>(m->private_);
    path[0] = '\0';
    seq_printf(m, "memcg %5hu %s\n", static_cast<unsigned short>(0), path);
    seq_printf(m, " node %5d\n", 0);

    unsigned long max_seq = READ_ONCE(lrugen->max_seq);
    unsigned long min_seq[ANON_AND_FILE] = {READ_ONCE(lrugen->min_seq[LRU_GEN_ANON]),
                                            READ_ONCE(lrugen->min_seq[LRU_GEN_FILE])};
    // The full listing goes back MAX_NR_GENS - 1 sequences, clamped so that the unsigned
    // subtraction cannot wrap: with four generations, max_seq 9 starts at 6 and max_seq 2 starts
    // at 0.
    unsigned long seq = full ? (max_seq < MAX_NR_GENS - 1 ? 0 : max_seq - (MAX_NR_GENS - 1))
                             : min_seq[LRU_GEN_ANON];
    for (; seq <= max_seq; ++seq) {
        int gen = lru_gen_from_seq(seq);
        unsigned long birth = READ_ONCE(lrugen->timestamps[gen]);
        seq_printf(m, " %10lu %10u", seq, jiffies_to_msecs(jiffies - birth));
        for (int type = 0; type < int(ANON_AND_FILE); ++type) {
            // An x marks a sequence that this type has already retired; only the full listing
            // reaches back that far on purpose.
            char mark = full && seq < min_seq[type] ? 'x' : ' ';
            seq_printf(m, " %10lu%c", gen_pages(lrugen, gen, type), mark);
        }
        seq_putc(m, '\n');
        if (full)
            lru_gen_seq_show_full(m, lv, max_seq, min_seq, seq);
    }
    return 0;
}

const seq_operations lru_gen_seq_ops = {
    .start = lru_gen_seq_start,
    .stop = lru_gen_seq_stop,
    .next = lru_gen_seq_next,
    .show = lru_gen_seq_show,
};

// The same walk for "lru_gen_full"; the table tells the two apart.
const seq_operations lru_gen_full_seq_ops = {
    .start = lru_gen_seq_start,
    .stop = lru_gen_seq_stop,
    .next = lru_gen_seq_next,
    .show = lru_gen_seq_show,
};

namespace {

// Compares the table's address, not its contents, so the two tables must stay separate objects and
// each open function must pass its own.
bool seq_is_full(const seq_file* m) { return m->op == &lru_gen_full_seq_ops; }

// ---- Debugfs: the commands ----

int run_aging(lruvec* lv, unsigned long seq, bool can_swap, bool force_scan)
{
    // Only the youngest sequence can be aged. An older one counts as done, so repeating a command
    // does not open a second generation. With max_seq 7, seq 6 returns 0, 7 ages and 8 gives
    // -EINVAL. The fullness test below looks at anonymous memory when can_swap is set, otherwise
    // at file memory.
    unsigned long max_seq = READ_ONCE(lv->lrugen.max_seq);
    if (seq < max_seq)
        return 0;
    if (seq > max_seq)
        return -EINVAL;
    // The type is full: aging would have to retire its oldest generation.
    if (!force_scan && READ_ONCE(lv->lrugen.min_seq[!can_swap]) + MAX_NR_GENS - 1 <= max_seq)
        return -ERANGE;
    // Hands over the max_seq that was checked above. If someone else has aged since, the call does
    // nothing, and that still counts as success.
    try_to_inc_max_seq(lv, max_seq, can_swap);
    return 0;
}

int run_eviction(lruvec* lv, unsigned long seq, scan_control* sc, int swappiness, unsigned long nr_to_reclaim)
{
    unsigned long max_seq = READ_ONCE(lv->lrugen.max_seq);
    // The two youngest generations are never evicted.
    if (seq + MIN_NR_GENS > max_seq)
        return -EINVAL;
    // One scan_control serves all commands of a text, so the count restarts here; otherwise pages
    // reclaimed by an earlier command would use up this one's quota.
    sc->nr_reclaimed = 0;
    while (!signal_pending(current)) {
        // Read again on each round, since evicting can retire the oldest generation. Swappiness 0
        // follows the file generations, any other value the anonymous ones. Success means that seq
        // is gone, the quota is met or a batch found nothing to scan.
        unsigned long min_seq = READ_ONCE(lv->lrugen.min_seq[!swappiness]);
        if (seq < min_seq)
            return 0;
        if (sc->nr_reclaimed >= nr_to_reclaim)
            return 0;
        if (!evict_folios(lv, sc, swappiness))
            return 0;
        cond_resched();
    }
    return -EINTR;
}

int run_cmd(char cmd, unsigned memcg_id, unsigned nid, unsigned long seq, scan_control* sc, int swappiness,
            unsigned long opt)
{
    if (memcg_id != 0 || nid != 0)
        return -EINVAL;
    if (swappiness < 0 || swappiness > 200)
        return -EINVAL;
    // For '+', swappiness and opt act as flags: may anonymous memory be retired, and may a full
    // type be aged. For '-', they are the balance between the types and the number of pages to
    // reclaim.
    lruvec* lv = node_lruvec();
    switch (cmd) {
    case '+':
        return run_aging(lv, seq, swappiness != 0, opt != 0);
    case '-':
        return run_eviction(lv, seq, sc, swappiness, opt);
    default:
        return -EINVAL;
    }
}

// Runs each command of the text; the first failure ends the run.
int lru_gen_run_cmds(char* text, scan_control* sc)
{
    // The text is cut in place by writing a zero over each separator, so the buffer must be
    // writable. Blank pieces, such as the one after a final newline, are skipped.
    char* next = text;
    while (next) {
        char* cur = next;
        char* sep = cur;
        while (*sep && *sep != ',' && *sep != ';' && *sep != '\n')
            ++sep;
        next = *sep ? sep + 1 : nullptr;
        *sep = '\0';
        cur = skip_spaces(cur);
        if (!*cur)
            continue;
        char cmd = 0;
        unsigned memcg_id = 0, nid = 0;
        unsigned long seq = 0;
        unsigned swappiness = 0;
        // A missing opt becomes the largest value: no practical page limit for '-', and force for
        // '+'. So "+ 0 0 7" ages a full type, where "+ 0 0 7 0 0" gets -ERANGE.
        unsigned long opt = ~0ul;
        int end = 0;
        // Each %n records how far the parse came and is not counted in n. Four fields are
        // required, and cur[end] must be the end of the piece: "- 0 0 5" passes with n = 4, "- 0 0
        // 5 x" fails.
        int n = sscanf(cur, "%c %u %u %lu %n %u %n %lu %n", &cmd, &memcg_id, &nid, &seq, &end, &swappiness, &end,
                       &opt, &end);
        if (n < 4 || cur[end])
            return -EINVAL;
        int err = run_cmd(cmd, memcg_id, nid, seq, sc, swappiness > 200 ? -1 : int(swappiness), opt);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

int lru_gen_run_text(char* buf)
{
    // Collects the look-around's generation moves while the commands evict. It is allocated first,
    // so a failure returns before the task's state has been touched.
    auto* walk = static_cast<lru_gen_mm_walk*>(kzalloc(sizeof(lru_gen_mm_walk), GFP_KERNEL | __GFP_HIGH | __GFP_NOWARN));
    if (!walk)
        return -ENOMEM;
    scan_control sc = {};
    sc.may_writepage = 1;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.reclaim_idx = MAX_NR_ZONES - 1;
    sc.gfp_mask = GFP_KERNEL;
    sc.priority = DEF_PRIORITY;
    // The commands reclaim like a direct reclaimer that must not recurse.
    set_task_reclaim_state(current, &sc.reclaim_state);
    sc.reclaim_state.mm_walk = walk;
    walk->lv = node_lruvec();
    unsigned int flags = memalloc_flags_save(PF_MEMALLOC);
    blk_plug plug;
    blk_start_plug(&plug);
    int err = lru_gen_run_cmds(buf, &sc);
    blk_finish_plug(&plug);
    memalloc_flags_restore(PF_MEMALLOC, flags);
    lruvec* lv = node_lruvec();
    {
        // Moves still waiting in the batch must be applied before walk is freed, also after a
        // failed command, or they would be lost.
        spin_irq_guard guard(&lv->lru_lock);
        if (walk->batched)
            lru_gen_reset_batch_size(lv, walk);
    }
    // The reclaim state lives in this stack frame and points to walk, so the task must let go of
    // it before walk is freed and the function returns.
    set_task_reclaim_state(current, nullptr);
    kfree(walk);
    return err;
}

ssize_t lru_gen_seq_write(file*, const char __user* src, size_t len, loff_t*)
{
    // One byte more than the text, for the terminator that the parser stops at.
    char* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    if (copy_from_user(buf, src, len)) {
        kfree(buf);
        return -EFAULT;
    }
    buf[len] = '\0';
    int err = lru_gen_run_text(buf);
    kfree(buf);
    return err ? err : ssize_t(len);
}

namespace {

int lru_gen_seq_open(inode*, file* f)
{
    return seq_open(f, &lru_gen_seq_ops);
}

int lru_gen_full_seq_open(inode*, file* f)
{
    return seq_open(f, &lru_gen_full_seq_ops);
}

const file_operations lru_gen_rw_fops = {
    .open = lru_gen_seq_open,
    .release = seq_release,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = lru_gen_seq_write,
};

const file_operations lru_gen_ro_fops = {
    .open = lru_gen_full_seq_open,
    .release = seq_release,
    .llseek = seq_lseek,
    .read = seq_read,
};

}  // namespace

// ---- sysfs ----

ssize_t enabled_show(kobject*, kobj_attribute*, char* buf)
{
    unsigned caps = lru_gen_enabled() ? 1u << LRU_GEN_CORE : 0;
    return sysfs_emit(buf, "0x%04x\n", caps);
}

ssize_t enabled_store(kobject*, kobj_attribute*, const char* buf, size_t len)
{
    unsigned caps;
    if (buf[0] == 'n' || buf[0] == 'N')
        caps = 0;
    else if (buf[0] == 'y' || buf[0] == 'Y')
        caps = ~0u;
    else if (kstrtouint(buf, 0, &caps))
        return -EINVAL;
    // The core bit moves every folio between the list kinds and so has its own function. The
    // others are single bits, changed atomically so that writers of different bits do not undo
    // each other.
    for (unsigned i = 0; i < NR_LRU_GEN_CAPS; ++i) {
        bool on = caps & (1u << i);
        if (i == LRU_GEN_CORE)
            lru_gen_change_state(on);
        else if (on)
            fetch_or(&lru_gen_caps, 1ul << i);
        else
            fetch_andnot(&lru_gen_caps, 1ul << i);
    }
    return ssize_t(len);
}

ssize_t min_ttl_ms_show(kobject*, kobj_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(READ_ONCE(lru_gen_min_ttl)));
}

ssize_t min_ttl_ms_store(kobject*, kobj_attribute*, const char* buf, size_t len)
{
    unsigned msecs;
    if (kstrtouint(buf, 0, &msecs))
        return -EINVAL;
    // Kept in ticks, so a read can return a value rounded to the tick length.
    WRITE_ONCE(lru_gen_min_ttl, msecs_to_jiffies(msecs));
    return ssize_t(len);
}

namespace {

kobj_attribute lru_gen_enabled_attr = {{"enabled", 0644}, enabled_show, enabled_store};
kobj_attribute lru_gen_min_ttl_attr = {{"min_ttl_ms", 0644}, min_ttl_ms_show, min_ttl_ms_store};
attribute* lru_gen_attrs[] = {&lru_gen_min_ttl_attr.attr, &lru_gen_enabled_attr.attr, nullptr};
const attribute_group lru_gen_attr_group = {.name = "lru_gen", .attrs = lru_gen_attrs};

}  // namespace

void lru_gen_age_node(pglist_data* pgdat, scan_control* sc)
{
    // Must come first: it sets sc->priority, which the reclaimable check shifts by.
    lru_gen_set_initial_priority(pgdat, sc);
    unsigned long min_ttl = READ_ONCE(lru_gen_min_ttl);
    if (!min_ttl)
        return;
    if (lruvec_is_reclaimable(node_lruvec(), sc, min_ttl))
        return;
    // The whole working set is younger than min_ttl: kill rather than let
    // it thrash.
    if (mutex_trylock(&oom_lock)) {
        // Reached only if oom_lock was free. When another task holds it, this pass goes on without
        // a kill instead of waiting.
        oom_control oc = {.zonelist_ = nullptr, .nodemask = nullptr, .memcg = nullptr, .gfp_mask = sc->gfp_mask,
                          .order = 0, .totalpages = 0, .chosen = nullptr, .chosen_points = 0,
                          .constraint = {}};
        out_of_memory(&oc);
        mutex_unlock(&oom_lock);
    }
}

int init_lru_gen()
{
    // A failure is only logged, and the debugfs files are still created.
    if (!mm_kobj || sysfs_create_group(mm_kobj, &lru_gen_attr_group))
        pr_err("vmscan: lru_gen: failed to create sysfs group\n");
    debugfs_create_file("lru_gen", 0644, nullptr, nullptr, &lru_gen_rw_fops);
    debugfs_create_file("lru_gen_full", 0444, nullptr, nullptr, &lru_gen_ro_fops);
    return 0;
}
late_initcall(init_lru_gen);

}  // namespace orvek
