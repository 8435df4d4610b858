// The system-wide files of /proc and their layouts as tools parse them:
// meminfo widths, stat's per-line interrupt counts, softirqs, interrupts,
// loadavg, cmdline, devices, version; /proc/net and /proc/kmsg.
#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/start.h>
#include <orvek/idr.h>
#include <orvek/interrupt.h>
#include <orvek/irq_entry.h>
#include <orvek/irqdesc.h>
#include <orvek/kernel_stat.h>
#include <orvek/mmzone.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/pid_namespace.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/start.h>
#include <orvek/utsname.h>
#include <orvek/vmstat.h>

#include "internal.h"
#include "lib/test_support.h"
#include "pid_support.h"

namespace {

using namespace orvek;
using namespace pid_support;

// Reads system-wide /proc files through the proc mount `m` and checks their text against the
// kernel state it is made from. Where a test needs known figures it overwrites the live counters,
// reads the file into a string and puts the counters back before the first check, because a
// failing ASSERT leaves the test at once. The text is then cut by lines() and words() and compared
// by position. The network tests hang probe entries in a namespace's tree and remove them again,
// since the tree of init_net outlives the test.
class ProcSystem : public ProcFixture {
protected:
    static void SetUpTestSuite()
    {
        // The flag keeps registration to once per process, even if gtest sets the suite up again,
        // as it does under --gtest_repeat.
        static bool made = false;
        if (made)
            return;
        made = true;
        for (int (*init)() : {proc_cmdline_init, proc_devices_init, proc_interrupts_init,
                              proc_loadavg_init, proc_meminfo_init, proc_stat_init, proc_uptime_init,
                              proc_version_init, proc_softirqs_init, proc_kmsg_init})
            EXPECT_EQ(init(), 0);
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        // getline drops the newline, so "a\nb" and "a\nb\n" both give two lines; tests that care
        // about the final newline compare the raw text instead.
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    static std::vector<std::string> words(const std::string& line)
    {
        // Runs of blanks collapse and give no empty words, so padding has to be checked on the
        // line itself.
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    }
};

// The order is part of the check: entry i names line i of the file, and the array's length, 37, is
// the expected number of lines.
const char* const meminfo_labels[] = {
    "MemTotal",     "MemFree",       "MemAvailable",  "Buffers",      "Cached",         "SwapCached",
    "Active",       "Inactive",      "Active(anon)",  "Inactive(anon)", "Active(file)", "Inactive(file)",
    "Unevictable",  "Mlocked",       "SwapTotal",     "SwapFree",     "Dirty",          "Writeback",
    "AnonPages",    "Mapped",        "Shmem",         "KReclaimable", "Slab",           "SReclaimable",
    "SUnreclaim",   "KernelStack",   "PageTables",    "SecPageTables", "NFS_Unstable",  "Bounce",
    "WritebackTmp", "CommitLimit",   "Committed_AS",  "VmallocTotal", "VmallocUsed",    "VmallocChunk",
    "Percpu"};

TEST_F(ProcSystem, MeminfoLabelsAndWidths)
{
    auto ls = lines(read("meminfo"));
    // Fatal, because the loop indexes meminfo_labels with the line number and extra lines would
    // run past its end.
    ASSERT_EQ(ls.size(), std::size(meminfo_labels));
    std::map<std::string, unsigned long> v;
    for (size_t i = 0; i < ls.size(); i++) {
        const std::string& l = ls[i];
        const std::string label = std::string(meminfo_labels[i]) + ":";
        // The label padded to 16 columns, the value right-aligned in 8, " kB".
        ASSERT_EQ(l.size(), 27u) << l;
        EXPECT_EQ(l.substr(0, label.size()), label) << l;
        // "MemFree:" has 8 characters, so 8 spaces must follow it up to column 16. The longest
        // label, "Inactive(anon):", has 15, so the subtraction never goes below 1.
        EXPECT_EQ(l.substr(label.size(), 16 - label.size()), std::string(16 - label.size(), ' ')) << l;
        EXPECT_EQ(l.substr(24), " kB") << l;
        std::string num = l.substr(16, 8);
        // A digit in the last of the 8 columns is what shows right alignment; stoul skips the
        // blanks in front.
        EXPECT_NE(num.back(), ' ') << l;
        v[meminfo_labels[i]] = std::stoul(num);
    }
    sysinfo_mem si;
    si_meminfo(&si);
    // totalram counts pages and the file shows kB, so a page counts as 4: 1000 pages read as 4000.
    EXPECT_EQ(v["MemTotal"], si.totalram * 4);
    for (const char* zero : {"SwapCached", "SwapTotal", "SwapFree", "NFS_Unstable", "VmallocChunk"})
        EXPECT_EQ(v[zero], 0u) << zero;
    EXPECT_EQ(v["Slab"], v["SReclaimable"] + v["SUnreclaim"]);
    EXPECT_EQ(v["Active"], v["Active(anon)"] + v["Active(file)"]);
    EXPECT_GT(v["VmallocTotal"], 0u);
}

TEST_F(ProcSystem, StatCountsOneValuePerInterruptLine)
{
    // The counts come from the CPU's statistics record.
    kernel_stat saved = *kstat_cpu(0);
    // Ten different values, 1 to 10, make a swapped or dropped vector visible in the softirq line,
    // and their sum is its total of 55.
    for (int i = 0; i < NR_SOFTIRQS; i++)
        kstat_cpu(0)->softirqs[i] = unsigned(i + 1);
    kstat_cpu(0)->irqs_sum = 1000;
    std::string text = read("stat");
    *kstat_cpu(0) = saved;

    auto ls = lines(text);
    // One line for all CPUs, one for cpu0, intr, five single-value keys and softirq make nine.
    // Fatal, as the checks below index up to ls[8].
    ASSERT_EQ(ls.size(), 9u) << text;
    EXPECT_EQ(ls[0].substr(0, 5), "cpu  ");
    // The name and ten time columns. The two spaces after "cpu" vanish in words(), which is why
    // the prefix is compared separately.
    EXPECT_EQ(words(ls[0]).size(), 11u);
    EXPECT_EQ(ls[1].substr(0, 5), "cpu0 ");
    EXPECT_EQ(words(ls[1]).size(), 11u);
    auto intr = words(ls[2]);
    ASSERT_EQ(intr[0], "intr");
    ASSERT_EQ(intr.size(), size_t(nr_irqs) + 2) << "the total, then one count per line";
    EXPECT_EQ(intr[1], std::to_string(1000 + arch_irq_stat_cpu(0))) << "the record's sum and the architecture's";
    // An interrupt without a descriptor still prints a 0, so the position gives the number: the
    // count of interrupt 5 is word 7, after "intr" and the total.
    for (int i = 0; i < nr_irqs; i++)
        ASSERT_EQ(intr[size_t(i) + 2], std::to_string(irq_to_desc(unsigned(i)) ? kstat_irqs_usr(unsigned(i)) : 0))
            << i;
    const char* keys[] = {"ctxt", "btime", "processes", "procs_running", "procs_blocked"};
    for (size_t i = 0; i < 5; i++) {
        auto w = words(ls[3 + i]);
        ASSERT_EQ(w.size(), 2u) << ls[3 + i];
        EXPECT_EQ(w[0], keys[i]);
    }
    EXPECT_EQ(ls[8], "softirq 55 1 2 3 4 5 6 7 8 9 10");
}

TEST_F(ProcSystem, SoftirqsHasAHeaderAndOneLinePerVector)
{
    unsigned int saved = kstat_cpu(0)->softirqs[1];
    kstat_cpu(0)->softirqs[1] = 4242;
    auto ls = lines(read("softirqs"));
    kstat_cpu(0)->softirqs[1] = saved;
    ASSERT_EQ(ls.size(), 11u);
    EXPECT_EQ(ls[0], std::string(20, ' ') + "CPU0       ");
    const char* names[] = {"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER",
                           "RCU"};
    for (int i = 0; i < NR_SOFTIRQS; i++) {
        // Names are right-aligned in 12 columns: "TIMER" gets 7 spaces in front, and with ": " the
        // head is 14 long. A count 10 wide brings the line to 24.
        std::string head = std::string(12 - std::strlen(names[i]), ' ') + names[i] + ": ";
        EXPECT_EQ(ls[size_t(i) + 1].substr(0, 14), head) << ls[size_t(i) + 1];
        EXPECT_EQ(ls[size_t(i) + 1].size(), 24u);
    }
    EXPECT_EQ(ls[2], "       TIMER:       4242");
}

TEST_F(ProcSystem, InterruptsEndsWithTheArchitectureRows)
{
    auto ls = lines(read("interrupts"));
    // The header and the seven architecture rows; this also keeps ls.end() - 7 inside the vector.
    ASSERT_GE(ls.size(), 8u);
    EXPECT_EQ(ls[0], std::string(3 + 8, ' ') + "CPU0       ");
    // The architecture's seven summary rows come last.
    seq_file m{};
    // The local `m` hides the fixture's mount from here on. The seq_file writes straight into this
    // string, and m.count tells how much of the 4096 bytes is text.
    std::string buf(4096, '\0');
    m.buf = buf.data();
    m.size = buf.size();
    ASSERT_EQ(arch_show_interrupts(&m, 3), 0);
    auto arch = lines(std::string(m.buf, m.count));
    ASSERT_EQ(arch.size(), 7u);
    // Holds as long as the architecture's counts do not move between reading the file and the
    // direct call.
    EXPECT_EQ(std::vector<std::string>(ls.end() - 7, ls.end()), arch);
    // Every other row is "NNN:" with a line number that has a handler or a count.
    for (size_t i = 1; i + 7 < ls.size(); i++) {
        auto w = words(ls[i]);
        ASSERT_GE(w.size(), 3u) << ls[i];
        // stoi stops at the colon, so "17:" gives 17, and building the word again from the number
        // proves that nothing else was in it.
        int irq = std::stoi(w[0]);
        EXPECT_EQ(w[0], std::to_string(irq) + ":");
        EXPECT_EQ(w[1], std::to_string(kstat_irqs_usr(unsigned(irq))));
    }
}

TEST_F(ProcSystem, LoadavgFormat)
{
    unsigned long saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
    avenrun[0] = 0;
    avenrun[1] = 3 * 2048 / 2;  // 1.5 in 11-bit fixed point
    // 6143 / 2048 is about 2.9995. The expected 3.00 means that the output rounds to the nearest
    // hundredth and carries into the whole part; cutting off would print 2.99.
    avenrun[2] = 2 * 2048 + 2047;
    std::string text = read("loadavg");
    std::copy(saved, saved + 3, avenrun);
    // The last field belongs to the pid namespace of the proc mount. The cursor is the next id to
    // try, so one less is the id handed out last.
    pid_namespace* ns = proc_pid_ns(m->mnt_sb);
    std::string want = "0.00 1.50 3.00 " + std::to_string(nr_running()) + "/" + std::to_string(nr_threads) + " " +
                       std::to_string(int(idr_get_cursor(&ns->idr)) - 1) + "\n";
    EXPECT_EQ(text, want);
}

TEST_F(ProcSystem, CmdlineSizeIsOneMoreThanTheLine)
{
    ASSERT_NE(kept_command_line, nullptr);
    EXPECT_EQ(read("cmdline"), std::string(kept_command_line) + "\n");
    path p{};
    ASSERT_EQ(lookup(m, "cmdline", &p), 0);
    // The size includes the newline that the file adds: a command line of 10 characters gives 11.
    EXPECT_EQ(d_inode(p.dentry)->i_size, loff_t(std::strlen(kept_command_line) + 1));
    path_put(&p);
}

TEST_F(ProcSystem, DevicesListsCharacterThenBlockMajors)
{
    std::string text = read("devices");
    EXPECT_EQ(text.substr(0, 19), "Character devices:\n");
    EXPECT_NE(text.find("\n\nBlock devices:\n"), std::string::npos) << text;
    // Reading 7 bytes at a time must resume in the middle of lines and across the two lists
    // without losing or repeating text.
    EXPECT_EQ(read("devices", nullptr, 7), text);
}

TEST_F(ProcSystem, VersionAndUptime)
{
    const new_utsname* u = utsname();
    std::string v = read("version");
    std::string head = std::string(u->sysname) + " version " + u->release + " (";
    EXPECT_EQ(v.substr(0, head.size()), head);
    // The 3 covers ")", the space and the final newline, so a version of 2 characters is compared
    // with the last 5 of the file.
    EXPECT_EQ(v.substr(v.size() - std::strlen(u->version) - 3), std::string(") ") + u->version + "\n");
    EXPECT_EQ(std::string(u->sysname), "Orvek");
    // The build identification is the banner's.
    std::string banner = orvek_banner;
    size_t id = banner.find(" (");
    ASSERT_NE(id, std::string::npos) << banner;
    // id + 2 skips " (", and the length runs to the next ")". With " (" at 11 and ")" at 16, 3
    // characters are taken from 13.
    std::string build = banner.substr(id + 2, banner.find(')', id) - id - 2);
    EXPECT_EQ(v.substr(head.size(), build.size() + 1), build + ")") << v << banner;

    // "S.HH S.HH\n": two numbers with two-digit hundredths.
    std::string up = read("uptime");
    auto w = words(up);
    ASSERT_EQ(w.size(), 2u) << up;
    for (const auto& n : w) {
        size_t dot = n.find('.');
        ASSERT_NE(dot, std::string::npos) << up;
        // The dot and two digits: in "12.34" the dot is at 2 and 5 - 2 is 3.
        EXPECT_EQ(n.size() - dot, 3u) << up;
        EXPECT_EQ(n.find_first_not_of("0123456789."), std::string::npos) << up;
    }
    EXPECT_EQ(up.back(), '\n');
}

TEST_F(ProcSystem, PermanentEntriesStay)
{
    for (const char* name : {"version", "meminfo", "kmsg", "stat"}) {
        // A new capture for each name, so that the warning for one entry cannot pass for the next.
        libtest::log_capture log;
        remove_proc_entry(name, nullptr);
        path p{};
        EXPECT_EQ(lookup(m, name, &p), 0) << name;
        if (p.dentry)
            path_put(&p);
        EXPECT_NE(log.text(), "") << name << " warns";
    }
}

TEST_F(ProcSystem, KmsgNonBlockingReadAndPoll)
{
    file* f = open_at(m, "kmsg", O_RDONLY | O_NONBLOCK);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    // Drain what the log holds.
    for (int i = 0; i < 100000 && vfs_read(f, ustr(BASE), PAGE_SIZE, &pos) > 0; i++) {
    }
    // O_NONBLOCK turns waiting on an empty log into -EAGAIN. The log must be empty here, or the
    // poll below would report data before the probe is printed.
    EXPECT_EQ(vfs_read(f, ustr(BASE), PAGE_SIZE, &pos), -EAGAIN);
    EXPECT_EQ(vfs_poll(f, nullptr), 0u);
    printk("kmsg-probe 42\n");
    EXPECT_EQ(vfs_poll(f, nullptr), EPOLLIN | EPOLLRDNORM);
    ssize_t n = vfs_read(f, ustr(BASE), PAGE_SIZE, &pos);
    ASSERT_GT(n, 0);
    EXPECT_NE(get(BASE, size_t(n)).find("kmsg-probe 42"), std::string::npos);
    fput(f);
}

int net_probe_show(seq_file* m, void*)
{
    // The text tells which namespace the opened file is bound to, which the tests use to tell the
    // trees apart.
    seq_puts(m, m->private_ == &init_net ? "initial\n" : "other\n");
    return 0;
}
int net_probe_written = 0;
int net_probe_write(file*, char* buf, size_t len)
{
    // Returning 0 means success, and the writer still gets the full length: writing "abc" returns
    // 3.
    net_probe_written = int(len);
    return 0;
}

TEST_F(ProcSystem, NetIsTheReadersOwnTree)
{
    path link{};
    ASSERT_EQ(lookup(m, "net", &link), 0);
    EXPECT_TRUE(S_ISLNK(d_inode(link.dentry)->i_mode));
    path_put(&link);
    proc_dir_entry* root = proc_net_root(&init_net);
    ASSERT_NE(root, nullptr);
    EXPECT_NE(proc_net_stat_dir(&init_net), nullptr);
    ASSERT_NE(proc_create_net_single("probe", 0, root, net_probe_show, nullptr), nullptr);
    ASSERT_NE(proc_create_net_single_write("probe_w", 0644, root, net_probe_show, net_probe_write, nullptr),
              nullptr);

    EXPECT_EQ(read("net/probe"), "initial\n");
    EXPECT_EQ(read("self/net/probe"), "initial\n");
    auto names = list_names(m, "self/net");
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "stat", "probe", "probe_w"}));
    EXPECT_EQ(list_names(m, "net"), names);
    // Writing needs a write callback, refused at open.
    file* f = open_at(m, "self/net/probe", O_WRONLY);
    // An open that wrongly succeeds counts as 0 and fails the comparison.
    EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -EACCES);
    if (!IS_ERR(f))
        fput(f);
    EXPECT_EQ(write("self/net/probe_w", "abc"), 3);
    EXPECT_EQ(net_probe_written, 3);

    remove_proc_entry("probe", root);
    remove_proc_entry("probe_w", root);
    int err = 0;
    // The same path was read successfully above, so this also shows that a name already looked up
    // does not outlive its entry.
    read("self/net/probe", &err);
    EXPECT_EQ(err, -ENOENT);
}

// A process in another network namespace sees that namespace's tree, and an
// open file of a tree keeps its namespace alive.
TEST_F(ProcSystem, EachNetworkNamespaceHasItsOwnTree)
{
    proc_dir_entry* home = proc_net_root(&init_net);
    ASSERT_NE(proc_create_net_single("probe", 0, home, net_probe_show, nullptr), nullptr);
    nsproxy* saved = current->nsproxy;
    // Unsharing drops the task's reference to its old nsproxy. This extra one keeps `saved` valid
    // until switch_task_namespaces gives it back to the task.
    get_nsproxy(saved);
    ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
    struct net* other = current->nsproxy->net_ns;
    ASSERT_NE(other, &init_net);
    proc_dir_entry* root = proc_net_root(other);
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root, home);
    EXPECT_NE(proc_net_stat_dir(other), nullptr);
    EXPECT_EQ(list_names(m, "self/net"), (std::vector<std::string>{".", "..", "stat"}));
    int err = 0;
    read("net/probe", &err);
    EXPECT_EQ(err, -ENOENT);

    // The name was just looked up in this tree and missed; that miss must not hide the entry made
    // now.
    ASSERT_NE(proc_create_net_single("probe", 0, root, net_probe_show, nullptr), nullptr);
    EXPECT_EQ(read("self/net/probe"), "other\n");
    file* f = open_at(m, "self/net/probe", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    walkfs::settle();
    // One reference is the task's nsproxy's, the other the open file's. Switching back drops the
    // first and leaves 1.
    EXPECT_EQ(refcount_read(&other->ns.count), 2u);
    switch_task_namespaces(current, saved);
    EXPECT_EQ(read("self/net/probe"), "initial\n");
    walkfs::settle();
    EXPECT_EQ(refcount_read(&other->ns.count), 1u) << "the open file holds the namespace";
    loff_t pos = 0;
    ssize_t n = vfs_read(f, ustr(BASE), PAGE_SIZE, &pos);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(get(BASE, 6), "other\n");
    // Must come before fput, which drops the last reference to the namespace that `root` belongs
    // to.
    remove_proc_entry("probe", root);
    fput(f);
    remove_proc_entry("probe", home);
}

TEST_F(ProcSystem, NetOfAnExitedProcess)
{
    user_proc p;
    // Opened while the process is alive, so that the error below comes from listing the directory
    // and not from looking it up.
    file* dir = open_at(m, p.dir() + "/net", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(dir));
    p.release();
    int err = 0;
    list_open(dir, 100, &err);
    EXPECT_EQ(err, -EINVAL);
    fput(dir);
}

}  // namespace
