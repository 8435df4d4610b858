// The report files of a process, split into the fields tools parse:
// "status" line by line, "stat" field by field, "statm", "limits" and the
// small single-value reports.
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/binfmts.h>
#include <orvek/errno.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>

#include "internal.h"
#include "pid_support.h"

namespace {

using namespace orvek;
using namespace pid_support;
using ProcReports = ProcFixture;

// These tests start a process whose counters, blocked signals and name are set to known values,
// read its report files and compare them with expected text. shape fills in the process, user_proc
// runs it, and split_lines or stat_fields cuts a report into parts that are compared by key or by
// position. The expected numbers are worked out by hand from the values in shape, so a change
// there has to be carried into the tables of the status, stat and statm tests. The code range ends
// one byte past a page boundary, which makes rounding visible.
constexpr unsigned long CODE_START = 0x10000000;
constexpr unsigned long CODE_END = 0x10002001;

// A process with known counters, a blocked set and a name that needs
// escaping.
void shape(task_struct* t)
{
    mm_struct* mm = t->mm;
    mm->total_vm = 10;
    mm->data_vm = 3;
    mm->stack_vm = 2;
    mm->exec_vm = 2;
    mm->locked_vm = 1;
    mm->code_start = CODE_START;
    mm->code_end = CODE_END;
    mm->stack_start = 0x7ff00000;
    mm->data_start = 0x10100000;
    mm->data_end = 0x10101000;
    mm->brk_start = 0x10200000;
    mm->args_start = 0x7ff01000;
    mm->args_end = 0x7ff01010;
    mm->env_start = 0x7ff01010;
    mm->env_end = 0x7ff01020;
    // These calls add to the counters, so the expected sizes hold only if they start at zero.
    // Together they make 4 + 5 + 1 = 10 resident pages, or 40 kB.
    add_mm_counter(mm, MM_FILEPAGES, 4);
    add_mm_counter(mm, MM_ANONPAGES, 5);
    add_mm_counter(mm, MM_SHMEMPAGES, 1);
    t->blocked.sig[0] = 0x1;         // signal 1
    // The set is kept in 32-bit words, so bit 31 of the second word is signal 32 + 31 + 1 = 64.
    // "status" prints the words joined with the high one first: 8000000000000001.
    t->blocked.sig[1] = 0x80000000;  // signal 64
    // The newline and the backslash are the characters "status" has to escape, while "stat" prints
    // them as they are. The space checks that a field splitter does not cut the name in two.
    __set_task_comm(t, "a\nb\\c d", false);
}

// "Key:\tvalue" lines as (key, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> split_lines(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        // A newline left unescaped in a value would show up here as a line without a colon. The
        // failure is recorded and the line skipped, so the remaining lines are still compared.
        EXPECT_NE(colon, std::string::npos) << line;
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // Only one tab is dropped, because the rest belongs to the value: "Groups" keeps its
        // single space and "Uid" the tabs between its four numbers.
        if (!value.empty() && value[0] == '\t')
            value.erase(0, 1);
        out.emplace_back(line.substr(0, colon), value);
    }
    return out;
}

// The keys come in the order they are printed. "Umask" has to stay second, since the kernel thread
// test removes it by position.
const std::vector<std::string> status_keys_head = {
    "Name", "Umask", "State", "Tgid", "Ngid", "Pid", "PPid", "TracerPid", "Uid", "Gid", "FDSize", "Groups",
    "NStgid", "NSpid", "NSpgid", "NSsid", "Kthread"};
// This block is printed only for a task with memory of its own; the kernel thread test expects the
// head to be followed directly by the tail.
const std::vector<std::string> status_keys_mem = {
    "VmPeak", "VmSize", "VmLck", "VmPin", "VmHWM", "VmRSS", "RssAnon", "RssFile", "RssShmem", "VmData", "VmStk",
    "VmExe", "VmLib", "VmPTE", "VmSwap", "CoreDumping", "THP_enabled", "untag_mask"};
const std::vector<std::string> status_keys_tail = {
    "Threads", "SigQ", "SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt", "CapInh", "CapPrm", "CapEff", "CapBnd",
    "CapAmb", "NoNewPrivs", "Speculation_Store_Bypass", "SpeculationIndirectBranch", "Cpus_allowed",
    "Cpus_allowed_list", "voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"};

// Joins the lists in the order given and keeps duplicates. It takes pointers because an
// initializer list of vectors would copy each one.
std::vector<std::string> concat(std::initializer_list<const std::vector<std::string>*> parts)
{
    std::vector<std::string> all;
    for (const auto* p : parts)
        all.insert(all.end(), p->begin(), p->end());
    return all;
}

TEST_F(ProcReports, StatusOfAProcess)
{
    user_proc p(1000, SUID_DUMP_USER, shape);
    const std::string dir = p.dir();
    auto lines = split_lines(read(dir + "/status"));
    std::vector<std::string> keys;
    std::map<std::string, std::string> v;
    // The vector keeps order and repeats, so a key that is moved, missing or printed twice fails
    // the comparison. The map serves the lookups by name.
    for (const auto& [k, val] : lines) {
        keys.push_back(k);
        v[k] = val;
    }
    EXPECT_EQ(keys, concat({&status_keys_head, &status_keys_mem, &status_keys_tail}));
    const std::string tgid = dir;
    const std::string parent = std::to_string(tgid_of(p.task()->real_parent));
    // Sizes are pages of 4 kB: total_vm of 10 gives 40 kB and data_vm of 3 gives 12 kB. The code
    // range touches three pages, yet VmExe is 8 kB, the two pages of exec_vm, which leaves 0 kB
    // for VmLib. Keys without a row here are checked for presence and order alone.
    struct {
        const char* key;
        std::string value;
    } want[] = {
        {"Name", "a\\nb\\\\c d"},
        {"State", "S (sleeping)"},
        {"Tgid", tgid},
        {"Ngid", "0"},
        {"Pid", tgid},
        {"PPid", parent},
        {"TracerPid", "0"},
        {"Uid", "1000\t1000\t1000\t1000"},
        {"Gid", "1000\t1000\t1000\t1000"},
        {"Groups", " "},
        {"NStgid", tgid},
        {"NSpid", tgid},
        {"Kthread", "0"},
        {"VmPeak", "      40 kB"},
        {"VmSize", "      40 kB"},
        {"VmLck", "       4 kB"},
        {"VmHWM", "      40 kB"},
        {"VmRSS", "      40 kB"},
        {"RssAnon", "      20 kB"},
        {"RssFile", "      16 kB"},
        {"RssShmem", "       4 kB"},
        {"VmData", "      12 kB"},
        {"VmStk", "       8 kB"},
        {"VmExe", "       8 kB"},
        {"VmLib", "       0 kB"},
        {"CoreDumping", "0"},
        {"THP_enabled", "0"},
        {"untag_mask", "0xffffffff"},
        {"Threads", "1"},
        {"SigPnd", "0000000000000000"},
        {"SigBlk", "8000000000000001"},
        {"CapEff", "0000000000000000"},
        {"NoNewPrivs", "0"},
        {"Speculation_Store_Bypass", "unknown"},
        {"SpeculationIndirectBranch", "unsupported"},
        {"Cpus_allowed", "1"},
        {"Cpus_allowed_list", "0"},
    };
    // Indexing the map with a key that was not printed yields an empty string, so a missing line
    // fails with its name instead of stopping the test.
    for (const auto& w : want)
        EXPECT_EQ(v[w.key], w.value) << w.key;
    // The mask and the signal counts are not set by shape, so only their form is checked: four
    // characters here, a slash between two parts below.
    EXPECT_EQ(v["Umask"].size(), 4u) << "as %#04o: " << v["Umask"];
    EXPECT_EQ(v["SigQ"].find('/') != std::string::npos, true) << v["SigQ"];
}

TEST_F(ProcReports, StatusOfAKernelThreadHasNoMemoryLines)
{
    kernel_sleeper sleeper;
    task_struct* k = sleeper.task();
    const std::string dir = std::to_string(tgid_of(k));
    std::vector<std::string> keys;
    std::map<std::string, std::string> v;
    for (const auto& [key, val] : split_lines(read(dir + "/status"))) {
        keys.push_back(key);
        v[key] = val;
    }
    // The shared list is copied before the edit, as the other status test needs it whole.
    std::vector<std::string> head = status_keys_head;
    // The "Umask" line comes from the task's fs structure, so a task without one has no such line.
    if (!k->fs)
        head.erase(head.begin() + 1);
    EXPECT_EQ(keys, concat({&head, &status_keys_tail}));
    EXPECT_EQ(v["Kthread"], "1");
    EXPECT_EQ(v["State"], "D (disk sleep)") << "an uninterruptible wait";
    // A task without memory still gives all seven statm columns, each zero, so parsers can count
    // on the column number.
    EXPECT_EQ(read(dir + "/statm"), "0 0 0 0 0 0 0\n");
}

// The fields of a "stat" line: the name in parentheses may hold anything,
// so it ends at the last ')'.
std::vector<std::string> stat_fields(const std::string& line)
{
    std::vector<std::string> f;
    // The first " (" ends the number and the last ") " ends the name, so parentheses or spaces
    // within the name do no harm.
    size_t open = line.find(" (");
    size_t close = line.rfind(") ");
    EXPECT_NE(open, std::string::npos);
    EXPECT_NE(close, std::string::npos);
    if (open == std::string::npos || close == std::string::npos)
        return f;
    f.push_back(line.substr(0, open));
    // The name keeps both parentheses. For "7 (a) S", open is 1 and close is 4, so three
    // characters from index 2 give "(a)", and the rest starts at index 6 with "S".
    f.push_back(line.substr(open + 1, close - open));
    std::istringstream rest(line.substr(close + 2));
    std::string word;
    while (rest >> word)
        f.push_back(word);
    // Reading word by word swallows the final newline, so it is checked on the line itself.
    EXPECT_EQ(line.back(), '\n');
    return f;
}

TEST_F(ProcReports, StatFields)
{
    user_proc p(1000, SUID_DUMP_USER, shape);
    const std::string dir = p.dir();
    task_struct* t = p.task();
    std::vector<std::string> f = stat_fields(read(dir + "/stat"));
    // The count has to be asserted before any field is indexed; stat_fields returns an empty
    // vector when it finds no name.
    ASSERT_EQ(f.size(), 52u);
    // Fields are numbered from 1, as in the documentation of "stat", while the vector starts at 0:
    // field 24 is f[23].
    auto field = [&f](int n) { return f[size_t(n - 1)]; };
    // Field 23 is in bytes, 10 * 4096 = 40960, but field 24 is in pages. Field 32 shows just the
    // first word of the blocked set, so signal 64 does not appear in it. Fields 49 and 50 are
    // equal because the environment starts where the arguments end.
    struct {
        int n;
        std::string value;
    } want[] = {
        {1, dir},
        {2, "(a\nb\\c d)"},
        {3, "S"},
        {4, std::to_string(tgid_of(t->real_parent))},
        {7, "0"},
        {8, "-1"},
        {9, std::to_string(t->flags)},
        {19, std::to_string(t->static_prio - 120)},
        {20, "1"},
        {21, "0"},
        {23, std::to_string(10 * 4096)},
        {24, "10"},
        {26, std::to_string(CODE_START)},
        {27, std::to_string(CODE_END)},
        {28, std::to_string(0x7ff00000)},
        {32, std::to_string(1)},
        {35, "1"},
        {36, "0"},
        {37, "0"},
        {38, std::to_string(t->exit_signal)},
        {39, "0"},
        {42, "0"},
        {45, std::to_string(0x10100000)},
        {46, std::to_string(0x10101000)},
        {47, std::to_string(0x10200000)},
        {48, std::to_string(0x7ff01000)},
        {49, std::to_string(0x7ff01010)},
        {50, std::to_string(0x7ff01010)},
        {51, std::to_string(0x7ff01020)},
        {52, "0"},
    };
    for (const auto& w : want)
        EXPECT_EQ(field(w.n), w.value) << "field " << w.n;
    // The first thread of a process has the same number as the process, so its report under "task"
    // begins with the same number.
    EXPECT_EQ(read(dir + "/task/" + dir + "/stat").substr(0, dir.size() + 1), dir + " ");

    // Another user sees the address fields hidden.
    as_user(2000, [&] {
        std::vector<std::string> g = stat_fields(read(dir + "/stat"));
        // An assertion in the lambda leaves only the lambda, so as_user still gets control back.
        ASSERT_EQ(g.size(), 52u);
        // These indexes start at 0: they are fields 26, 27 and 28. The hidden code addresses read
        // as 1 and the stack start as 0.
        EXPECT_EQ(g[25], "1");
        EXPECT_EQ(g[26], "1");
        EXPECT_EQ(g[27], "0");
        for (int n = 45; n <= 52; n++)
            EXPECT_EQ(g[size_t(n - 1)], "0") << "field " << n;
    });
}

TEST_F(ProcReports, StatShowsTheControllingTerminalAndItsForegroundGroup)
{
    user_proc p(1000, SUID_DUMP_USER, shape);
    task_struct* t = p.task();
    // A terminal whose minor needs more than 8 bits: minor 300 of major 136.
    static tty_driver driver{};
    // The minor is first_minor plus the index, 44 + 256 = 300. The low 8 bits, 44, stay at the
    // bottom, the major goes to bit 8 as 34816, and the remaining 256 moves up 12 bits to 1048576,
    // so tty_nr is 1083436.
    driver.major = 136;
    driver.first_minor = 44;
    static tty_struct tty{};
    tty.driver = &driver;
    tty.index = 256;
    tty.pgrp = task_pid(t);
    t->signal->tty = &tty;
    std::vector<std::string> f = stat_fields(read(p.dir() + "/stat"));
    // The terminal is detached before the assertion, which may leave the test, so that the process
    // is never torn down while it points at this stand-alone tty.
    t->signal->tty = nullptr;
    ASSERT_EQ(f.size(), 52u);
    EXPECT_EQ(f[6], std::to_string((300 & 0xff) | (136 << 8) | ((300 & ~0xff) << 12))) << "tty_nr";
    EXPECT_EQ(f[7], std::to_string(tgid_of(t))) << "tpgid";
}

// The columns are 10 pages in total, 10 resident, 5 shared (4 file and 1 shmem), 3 of text, an
// unused 0, 5 of data (data_vm 3 plus stack_vm 2) and another 0.
TEST_F(ProcReports, StatmInPages)
{
    user_proc p(1000, SUID_DUMP_USER, shape);
    // Text: the code rounded out to pages, 0x10000000 to 0x10003000.
    EXPECT_EQ(read(p.dir() + "/statm"), "10 10 5 3 0 5 0\n");
}

TEST_F(ProcReports, LimitsTable)
{
    user_proc p(1000, SUID_DUMP_USER, [](task_struct* t) {
        t->signal->rlimits[RLIMIT_CPU_INDEX][0] = RLIM_INFINITY_VALUE;
        t->signal->rlimits[RLIMIT_CPU_INDEX][1] = RLIM_INFINITY_VALUE;
        t->signal->rlimits[RLIMIT_NOFILE_INDEX][0] = 1024;
        t->signal->rlimits[RLIMIT_NOFILE_INDEX][1] = 4096;
        t->signal->rlimits[13][0] = 0;
        t->signal->rlimits[13][1] = 0;
        t->signal->rlimits[14][0] = RLIM_INFINITY_VALUE;
        t->signal->rlimits[14][1] = 5;
    });
    std::istringstream in(read(p.dir() + "/limits"));
    std::vector<std::string> lines;
    // getline removes the newline, so it is put back to let the expected strings spell out the
    // padding up to the end of the line.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "Limit                     Soft Limit           Hard Limit           Units     \n");
    EXPECT_EQ(lines[1], "Max cpu time              unlimited            unlimited            seconds   \n");
    EXPECT_EQ(lines[8], "Max open files            1024                 4096                 files     \n");
    EXPECT_EQ(lines[14], "Max nice priority         0                    0                    \n");
    EXPECT_EQ(lines[15], "Max realtime priority     unlimited            5                    \n");
    // The test sets no value for this limit, so only the 25 characters of the name column are
    // compared.
    EXPECT_EQ(lines[16].substr(0, 25), "Max realtime timeout     ");
}

TEST_F(ProcReports, SmallReports)
{
    // The value is printed as eight hex digits with leading zeros and no prefix.
    user_proc p(1000, SUID_DUMP_USER, [](task_struct* t) { t->personality = 0x0020000; });
    const std::string dir = p.dir();
    EXPECT_EQ(read(dir + "/personality"), "00020000\n");
    EXPECT_EQ(read(dir + "/oom_score"), "666\n") << "(1000 + 0) * 2 / 3 for a process holding nothing";
    // The score is worked out at each read, so changing the live process is enough. An adjustment
    // of -1000 cancels the base of 1000 and leaves 0.
    p.task()->signal->oom_score_adj = -1000;
    EXPECT_EQ(read(dir + "/oom_score"), "0\n") << "never chosen";
    as_user(2000, [&] { EXPECT_EQ(read(dir + "/wchan"), "0") << "not traceable"; });
    std::string sys = read(dir + "/syscall");
    EXPECT_FALSE(sys.empty());
    EXPECT_EQ(sys.back(), '\n');
}

}  // namespace
