// Core dumps of a board program on the simulated board: a child process
// runs the fixture program, lays out anonymous, file, shared, untouched and
// do-not-dump mappings, starts two more threads and sends itself SIGSEGV;
// the core it leaves is checked with the board's readelf. Also the names the
// core pattern gives, pipe programs and the outputs the dump refuses.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include <orvek/arch/atomic.h>
#include <orvek/completion.h>
#include <orvek/fdtable.h>
#include <orvek/kmsg_dump.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/sysctl.h>
#include <orvek/timekeeping.h>
#include <orvek/umh.h>
#include <orvek/utsname.h>

#include "coredump_internal.h"
#include "fs/exec/exec_support.h"
#include "fs/exec/loader_support.h"

namespace {

using namespace orvek;
using exectest::ExecTest;

// Crashes a child process on purpose and compares the core it leaves with what the child recorded
// about itself just before dying. CoreDumpTest::crash execs the fixture program, arranges
// mappings, threads and limits as a crash_plan asks, and returns a crash_result; tests then read
// the core file and inspect it through readelf() and parse_notes(). Pipe dumps go through the
// wrapped helper start instead, which runs collector_main as a process and gathers the core in the
// global collector. The core settings are globals too, so the fixture saves and restores them
// around its tests. Further tests call format_corename directly or drive the sysctls.
constexpr unsigned long NR_KILL = 37;
constexpr unsigned long NR_GETPID = 20;
constexpr unsigned long PG = 4096;

using exectest::count_of;
using exectest::kernel_log;
using exectest::sysctl_call;
using loadertest::fixture_bytes;

// The "%s" copies the pattern's own percent signs unchanged, and snprintf cuts a pattern that does
// not fit core_pattern.
void set_pattern(const std::string& p) { std::snprintf(core_pattern, sizeof core_pattern, "%s", p.c_str()); }


// ---- The pipe program, simulated at the user-mode helper ----

struct collector_state {
    std::vector<std::string> argv;
    std::string input;
    // Starts nonzero, so a 0 can only come from collector_main having run the hook with success.
    int setup_result = 1;
    unsigned long core_limit = 0;
    bool started = false;
    // Written by the collector's process and read by the test's, hence volatile.
    volatile bool done = false;
    // With 0 the wrapper starts the collector; any other value is returned as the start's error
    // and no process is made.
    int helper_result = 0;  // what the helper start reports
    completion setup_done;
    bool hold = false;      // wait for release before reading
    completion release;
};
collector_state collector;

// Runs as the helper process: the dump's set-up hook, then its standard
// input read to the end, as a collecting program would.
int collector_main(void* arg)
{
    auto* info = static_cast<usermodehelper_info*>(arg);
    // kernel_thread marks its threads as kernel ones; without the flag this one counts as an
    // ordinary process, as a real helper would after its exec.
    current->flags &= ~PF_KTHREAD;
    collector.setup_result = info->init ? info->init(info, nullptr) : 0;
    // Read after the hook, so it shows the limit the hook left for the program.
    collector.core_limit = current->signal->rlimits[RLIMIT_CORE_INDEX][0];
    // Past this point info must not be touched: the wrapper wakes here and frees it.
    complete(&collector.setup_done);
    // Holding back the read keeps this program, and with it the dump that feeds it, alive for as
    // long as a test needs.
    if (collector.hold)
        wait_for_completion(&collector.release);
    // After a failed hook descriptor 0 cannot be counted on, so nothing is read, but done is still
    // set.
    if (collector.setup_result == 0) {
        file* in = fget(0);
        char buf[4096];
        loff_t pos = 0;
        for (;;) {
            ssize_t n = kernel_read(in, buf, sizeof buf, &pos);
            // Zero means that the writing end is closed and the core is complete; an error ends
            // the loop as well.
            if (n <= 0)
                break;
            collector.input.append(buf, size_t(n));
        }
        fput(in);
    }
    collector.done = true;
    do_exit(0);
}

}  // namespace

// The helper start is wrapped at link time: the program is started as a
// process of the simulated board that runs the request's set-up hook and
// then reads its input; the call returns once the set-up has run, as a
// start that waits for the exec does.
extern "C" int __wrap__ZN5orvek24call_usermodehelper_execEPNS_19usermodehelper_infoEi(orvek::usermodehelper_info* info,
                                                                                      int wait)
{
    EXPECT_EQ(wait, orvek::UMH_WAIT_EXEC);
    // The arguments are copied because the request that holds them is released before the test
    // looks at them.
    collector.argv.clear();
    for (char** a = info->argv; *a; ++a)
        collector.argv.emplace_back(*a);
    int result = collector.helper_result;
    if (!result) {
        collector.started = true;
        // The collector is reused from one dump to the next, so the completion has to be armed
        // again before the process that signals it can run.
        orvek::init_completion(&collector.setup_done);
        int pid = orvek::kernel_thread(collector_main, info, "collector", SIGCHLD);
        EXPECT_GT(pid, 0);
        orvek::wait_for_completion(&collector.setup_done);
        // A failing hook is reported to the dumper as a failed start.
        result = collector.setup_result;
    }
    // Cleanup and kfree run on the failing path too: the request belongs to this function once it
    // is called, as with the function it replaces.
    if (info->cleanup)
        info->cleanup(info);
    orvek::kfree(info);
    return result;
}

namespace {

// ---- The crashing process ----

// The mappings the test lays out, by what they are.
enum vma_kind { ANON_TOUCHED, ANON_UNTOUCHED, FILE_PRIVATE, ELF_FILE_PRIVATE, FILE_SHARED, ANON_SHARED, DONT_DUMP,
                NR_KINDS };
// Indexed by vma_kind. The addresses lie 0x100000 apart while the largest mapping covers 0x4000
// bytes, so neighbours cannot touch and merge. crash() recognises a mapping by its start address
// alone, so these must stay distinct.
constexpr unsigned long KIND_ADDR[NR_KINDS] = {0x50000000, 0x50100000, 0x50200000, 0x50300000,
                                               0x50400000, 0x50500000, 0x50600000};
// In the order of vma_kind. The file kinds match the files written by SetUp: two pages each for
// /data and /elfdata, one for /shared.
constexpr unsigned long KIND_PAGES[NR_KINDS] = {4, 2, 2, 2, 1, 1, 2};

// Plain copies of a mapping's fields, since the mapping itself is gone with the process when the
// test compares.
struct vma_seen {
    unsigned long start, end, flags;
    bool has_file;
};

struct crash_plan {
    // Bit by bit: 0x4 private anonymous memory, 0x8 shared anonymous, 0x10 private file mappings,
    // 0x20 shared file mappings, 0x40 the first page of a mapping that starts with an ELF header.
    u32 filter = 0x4 | 0x8 | 0x10 | 0x20 | 0x40;  // the address space's dump filter
    // Counts the crashing thread as well, so 3 starts two more.
    int threads = 1;                     // threads of the process
    u32 core_limit = ~0u;                 // RLIMIT_CORE
    // 0 refuses a dump, 1 is the ordinary mode and 2 the suid-safe one.
    int dumpable = 1;
    bool layout = true;                   // lay the test's mappings out
    bool unmap_files = false;             // unmap the program's own file mappings
    // The target includes the mappings the process already has; 0 adds none.
    int total_vmas = 0;                   // add inaccessible pages up to this many mappings
    std::string comm;                     // a command name to set
    // 0 leaves the user as it is.
    kuid_t uid = 0;                       // run as this user
};

// The child fills pid, vmas and index through a captured reference; status comes from waiting for
// it.
struct crash_result {
    int status = -1;
    int pid = 0;
    std::vector<vma_seen> vmas;           // the address space just before the crash
    // Empty when the plan leaves the layout out, so look a kind up only after a crash with layout
    // set.
    std::map<vma_kind, size_t> index;     // position of each laid-out mapping in vmas
};

// One full page of a letter chosen by page number: page 0 is all 'A', page 2 all 'C', so a page
// dumped in the wrong place is noticed.
std::string pattern_byte(unsigned long page) { return std::string(PG, char('A' + page)); }

struct thread_arg {
    // Lives in crash()'s frame. The crash waits until the count is reached, so no thread still has
    // to write here when the signal is sent.
    volatile int running = 0;
};

int extra_thread(void* arg)
{
    auto* t = static_cast<thread_arg*>(arg);
    current->flags &= ~PF_KTHREAD;
    // The thread starts in a kernel function, so it loads the shared address space's page
    // directory itself and flushes translations left from before.
    current->thread.page_dir = reinterpret_cast<unsigned long>(current->mm->pgd);
    local_flush_tlb_all();
    orvek::fetch_add(&t->running, 1);
    // Calls until the process is killed; the exit of a call takes the
    // signal.
    for (;;) {
        host_syscall(NR_GETPID);
        // Sleeping between calls lets the crashing thread and the dump get on.
        schedule_timeout_interruptible(1);
    }
}

class CoreDumpTest : public ExecTest {
public:
    void SetUp() override
    {
        ExecTest::SetUp();
        loadertest::register_builtin_formats();
        // Pipe programs read from a pipe.
        static bool pipes = false;
        // The pipe file system is set up once for the whole test program, not once per test.
        if (!pipes) {
            ASSERT_EQ(init_pipe_fs(), 0);
            pipes = true;
        }
        saved_pattern_ = core_pattern;
        saved_uses_pid_ = core_uses_pid;
        saved_pipe_limit_ = core_pipe_limit;
        // The collector outlives a test, so leftovers of an earlier dump would be taken for this
        // one's.
        collector.argv.clear();
        collector.input.clear();
        collector.started = false;
        collector.done = false;
        collector.helper_result = 0;
        collector.hold = false;
        write_file("/prog", fixture_bytes("static"));
        write_file("/data", std::string(2 * PG, 'd'), 0644);
        // Four bytes of magic and 2 * 4096 - 4 of filler make exactly two pages.
        write_file("/elfdata", "\x7f" "ELF" + std::string(2 * PG - 4, 'e'), 0644);
        write_file("/shared", std::string(PG, 's'), 0644);
    }
    void TearDown() override
    {
        set_pattern(saved_pattern_.c_str());
        core_uses_pid = saved_uses_pid_;
        core_pipe_limit = saved_pipe_limit_;
        ExecTest::TearDown();
    }

    static void map_file(const char* name, unsigned long addr, unsigned long pages, unsigned long prot,
                         unsigned long flags)
    {
        int err = 0;
        // A shared writable mapping needs the file open for writing; a private one only reads it,
        // as its writes go to copies.
        file* f = open(name, (prot & PROT_WRITE) && (flags & MAP_SHARED) ? O_RDWR : O_RDONLY, &err);
        ASSERT_NE(f, nullptr) << name << " " << err;
        EXPECT_EQ(vm_mmap(f, addr, pages * PG, prot, flags | MAP_FIXED, 0), addr) << name;
        // The mapping keeps its own reference to the file.
        fput(f);
    }

    // Must run in the child after its exec, which would throw these mappings away. A failed
    // assertion returns from this function only, and crash() goes on with what was laid out.
    static void layout()
    {
        constexpr unsigned long RW = PROT_READ | PROT_WRITE;
        constexpr unsigned long PRIV_ANON = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
        ASSERT_EQ(vm_mmap(nullptr, KIND_ADDR[ANON_TOUCHED], KIND_PAGES[ANON_TOUCHED] * PG, RW, PRIV_ANON, 0),
                  KIND_ADDR[ANON_TOUCHED]);
        ASSERT_EQ(vm_mmap(nullptr, KIND_ADDR[ANON_UNTOUCHED], KIND_PAGES[ANON_UNTOUCHED] * PG, RW, PRIV_ANON, 0),
                  KIND_ADDR[ANON_UNTOUCHED]);
        map_file("/data", KIND_ADDR[FILE_PRIVATE], KIND_PAGES[FILE_PRIVATE], PROT_READ, MAP_PRIVATE);
        map_file("/elfdata", KIND_ADDR[ELF_FILE_PRIVATE], KIND_PAGES[ELF_FILE_PRIVATE], PROT_READ, MAP_PRIVATE);
        map_file("/shared", KIND_ADDR[FILE_SHARED], KIND_PAGES[FILE_SHARED], RW, MAP_SHARED);
        ASSERT_EQ(vm_mmap(nullptr, KIND_ADDR[ANON_SHARED], PG, RW, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, 0),
                  KIND_ADDR[ANON_SHARED]);
        ASSERT_EQ(vm_mmap(nullptr, KIND_ADDR[DONT_DUMP], KIND_PAGES[DONT_DUMP] * PG, RW, PRIV_ANON, 0),
                  KIND_ADDR[DONT_DUMP]);
        // Pages 0 and 2 of the touched mapping are written; 1 and 3 never
        // exist. The shared ones and the do-not-dump one are written too.
        for (unsigned long page : {0ul, 2ul})
            ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(KIND_ADDR[ANON_TOUCHED] + page * PG),
                                   pattern_byte(page).data(), PG),
                      0u);
        // copy_to_user returns the number of bytes it could not copy, so 0 means that the pages
        // were faulted in and written.
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(KIND_ADDR[ANON_SHARED]), "shared anon", 11), 0u);
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(KIND_ADDR[FILE_SHARED]), "S", 1), 0u);
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(KIND_ADDR[DONT_DUMP]), "secret", 6), 0u);
        // This mapping is written private anonymous memory that filter bit 0x4 would dump; the
        // advice has to win over the filter. The filter test searches the core for "secret" to
        // prove it.
        ASSERT_EQ(do_madvise(current->mm, KIND_ADDR[DONT_DUMP], KIND_PAGES[DONT_DUMP] * PG, MADV_DONTDUMP), 0);
        // The file mappings are read, as a program reads its data.
        char c;
        // A read maps the file's page without making a private copy, so these mappings gain no
        // anonymous pages and bit 0x4 alone dumps nothing of them.
        ASSERT_EQ(copy_from_user(&c, reinterpret_cast<const void __user*>(KIND_ADDR[FILE_PRIVATE]), 1), 0u);
        ASSERT_EQ(copy_from_user(&c, reinterpret_cast<const void __user*>(KIND_ADDR[ELF_FILE_PRIVATE]), 1), 0u);
    }

    // Runs the program in a child that crashes with SIGSEGV as planned.
    crash_result crash(const crash_plan& plan)
    {
        crash_result r;
        thread_arg threads;
        // The lambda runs as the child but shares memory with the test, which is how r gets
        // filled. An assertion that fails inside ends the lambda early, and the status then shows
        // no SIGSEGV.
        r.status = exectest::run_process([&] {
            r.pid = current->tgid;
            if (plan.uid)
                exectest::become_user(plan.uid, plan.uid);
            // Nothing of this frame outlives the crash: the process ends in
            // the signal's delivery.
            {
                unsigned long at = exectest::U + 0x1000;
                std::vector<std::string> argv = {"a", "b", "c"};
                ASSERT_EQ(exectest::execve("/prog", &argv, nullptr, &at), 0);
            }
            if (plan.unmap_files) {
                // The test's code runs in the kernel, so the program's
                // image may go.
                std::vector<std::pair<unsigned long, unsigned long>> ranges;
                // The ranges are collected first, because unmapping inside the walk would change
                // the mappings it iterates over.
                VMA_ITERATOR(fvmi, current->mm, 0);
                vm_area_struct* fv;
                for_each_vma(fvmi, fv)
                    if (fv->vm_file)
                        ranges.emplace_back(fv->vm_start, fv->vm_end - fv->vm_start);
                for (auto [start, len] : ranges)
                    ASSERT_EQ(vm_munmap(start, len), 0);
            }
            if (plan.layout) {
                layout();
            }
            if (plan.total_vmas) {
                // One page each with a gap between, so that none merge.
                sysctl_max_map_count = plan.total_vmas + 16;
                // Stepping by two pages leaves a one-page hole after each mapping. The loop tests
                // the live count, so the process ends up with exactly total_vmas mappings, its own
                // included, unless it already had more.
                for (unsigned long a = 0x60000000; current->mm->vma_count < plan.total_vmas; a += 2 * PG)
                    ASSERT_EQ(vm_mmap(nullptr, a, PG, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), a);
            }
            for (int i = 1; i < plan.threads; i++) {
                kernel_clone_args args = {};
                // Sharing the address space and the thread group makes these threads part of the
                // crashing process, so the dump has to cover them.
                args.flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FS | CLONE_FILES;
                args.fn = extra_thread;
                args.fn_arg = &threads;
                args.kthread = 1;
                ASSERT_GT(kernel_clone(&args), 0);
            }
            // Waits until the new threads run in the shared address space, so the number of
            // threads the dump meets is settled.
            while (threads.running < plan.threads - 1)
                schedule_timeout_interruptible(1);
            mm_struct* mm = current->mm;
            // Done after the exec, which gave the process a new address space with flags of its
            // own. Both fields are cleared before the plan's values go in: the default filter 0x7c
            // with mode 1 sets 0x7d.
            mm->mm_flags = (mm->mm_flags & ~(MMF_DUMP_FILTER | MMF_DUMP_MODE)) | plan.filter |
                           unsigned(plan.dumpable);
            current->signal->rlimits[RLIMIT_CORE_INDEX][0] = plan.core_limit;
            if (!plan.comm.empty())
                __set_task_comm(current, plan.comm.c_str(), false);
            // The snapshot follows every change to the mappings. Nothing may be mapped or unmapped
            // between here and the signal, since tests match segments to r.vmas by position.
            VMA_ITERATOR(vmi, mm, 0);
            vm_area_struct* vma;
            for_each_vma(vmi, vma) {
                for (int k = 0; k < NR_KINDS; k++)
                    if (vma->vm_start == KIND_ADDR[k])
                        r.index[vma_kind(k)] = r.vmas.size();
                r.vmas.push_back({vma->vm_start, vma->vm_end, vma->vm_flags, vma->vm_file != nullptr});
            }
            // The signal is delivered as this call returns, so the next line is reached only by a
            // process that did not die.
            host_syscall(NR_KILL, static_cast<unsigned long>(current->tgid), SIGSEGV);
            ADD_FAILURE() << "the process survived its SIGSEGV";
        }, "prog");
        settle();
        return r;
    }

    // A file that cannot be opened gives an empty string, just as an empty file does; check
    // exists() where the difference matters.
    std::string read_whole(const std::string& name)
    {
        int err = 0;
        file* f = open(name, O_RDONLY, &err);
        if (!f)
            return {};
        std::string out;
        char buf[4096];
        loff_t pos = 0;
        for (ssize_t n; (n = kernel_read(f, buf, sizeof buf, &pos)) > 0;)
            out.append(buf, size_t(n));
        fput(f);
        return out;
    }

    static int remove(const std::string& name)
    {
        return do_unlinkat(AT_FDCWD, getname_kernel(name.c_str()));
    }
    static int remove_dir(const std::string& name) { return do_rmdir(AT_FDCWD, getname_kernel(name.c_str())); }

    std::string saved_pattern_;
    int saved_uses_pid_ = 0, saved_pipe_limit_ = 0;
};

// ---- readelf's view of a core ----

struct load_seen {
    // Numbers from the hexadecimal columns of a LOAD line. offset is the position in the core,
    // filesz the bytes stored there and memsz the bytes the mapping covered.
    unsigned long offset, vaddr, filesz, memsz;
    std::string flags;
};
struct core_view {
    std::string type;
    std::vector<load_seen> loads;
    // Position and length of the note segment in the core; both stay 0 if readelf lists none.
    unsigned long note_offset = 0, note_size = 0;
    std::vector<std::string> notes;  // "OWNER TYPE" in file order
    // The whole output, for failure messages and for text the parser does not pick out.
    std::string raw;
};

// Writes the core to a temporary host file, runs the board's readelf on it and sorts the output
// lines by their first word. Problems show up as failed expectations or as missing fields in the
// result, not as a separate error.
core_view readelf(const std::string& bytes)
{
    core_view v;
    // mkstemp replaces the X characters in place, so this must be a writable array.
    char path[] = "/tmp/orvek-core-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
    // -W keeps a program header on a single line, which the LOAD parsing below relies on. The
    // error output is merged so that readelf's complaints end up in raw.
    std::string cmd = std::string(ORVEK_PPC_READELF) + " -hlnW " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[1024];
    while (p && fgets(line, sizeof line, p))
        v.raw += line;
    if (p)
        pclose(p);
    ::unlink(path);

    std::istringstream in(v.raw);
    std::string l;
    bool in_notes = false;
    while (std::getline(in, l)) {
        std::istringstream ls(l);
        std::string first;
        ls >> first;
        if (first == "Type:") {
            std::getline(ls, v.type);
            v.type.erase(0, v.type.find_first_not_of(' '));
        } else if (first == "LOAD") {
            load_seen s;
            std::string off, va, pa, fs, ms;
            // The columns are offset, virtual address, physical address, file size and memory
            // size; the physical address is read only to get past it.
            ls >> off >> va >> pa >> fs >> ms;
            s.offset = std::stoul(off, nullptr, 16);
            s.vaddr = std::stoul(va, nullptr, 16);
            s.filesz = std::stoul(fs, nullptr, 16);
            s.memsz = std::stoul(ms, nullptr, 16);
            // The flags column is "R", "RW", "R E", ... before the alignment.
            std::string rest;
            std::getline(ls, rest);
            // The alignment is the last "0x" on the line: " RW  0x1000" becomes " RW  " and, after
            // trimming, "RW". With no flags at all the search gives npos, npos + 1 is 0, and the
            // string is emptied.
            s.flags = rest.substr(0, rest.rfind("0x"));
            s.flags.erase(s.flags.find_last_not_of(' ') + 1);
            s.flags.erase(0, s.flags.find_first_not_of(' '));
            v.loads.push_back(s);
        } else if (first == "NOTE") {
            std::string off, va, pa, fs;
            ls >> off >> va >> pa >> fs;
            v.note_offset = std::stoul(off, nullptr, 16);
            v.note_size = std::stoul(fs, nullptr, 16);
        } else if (first == "Owner") {
            // The column titles of the note table; only lines after them can be notes.
            in_notes = true;
        } else if (in_notes && !first.empty() && first.rfind("0x", 0) != 0) {
            std::string size, type;
            ls >> size >> type;
            // Tells a note line from the details readelf prints below it. A line with owner CORE,
            // size 0x0000010c and type NT_PRSTATUS passes and is stored as "CORE NT_PRSTATUS";
            // detail lines lack this pairing of size and type.
            if (size.rfind("0x", 0) == 0 && (type.rfind("NT_", 0) == 0 || type == "Unknown"))
                v.notes.push_back(first + " " + type);
        }
    }
    return v;
}

// The core is big-endian whatever the host is: bytes 00 00 00 0b give 11. The cast to unsigned
// char stops bytes of 0x80 and above from being sign-extended. The caller makes sure that four
// bytes exist at off.
u32 be32_at(const std::string& s, size_t off)
{
    auto b = [&](size_t i) { return u32(static_cast<unsigned char>(s[off + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The notes of the core in file order, with their data.
struct note_rec {
    std::string name;
    u32 type;
    std::string data;
};
// Walks the note segment record by record: three 32-bit words for name size, data size and type,
// then the name and the data, each padded to four bytes. This gives access to the contents, which
// readelf() reduces to names.
std::vector<note_rec> parse_notes(const std::string& core, unsigned long off, unsigned long size)
{
    std::vector<note_rec> out;
    unsigned long end = off + size;
    // Stops when less than a full 12-byte record header is left.
    while (off + 12 <= end) {
        u32 namesz = be32_at(core, off), descsz = be32_at(core, off + 4), type = be32_at(core, off + 8);
        off += 12;
        // The stored size counts the NUL: "CORE" has size 5, gives 4 characters here and moves off
        // by 8 after rounding.
        std::string name = core.substr(off, namesz ? namesz - 1 : 0);
        off += (namesz + 3) & ~3u;
        out.push_back({name, type, core.substr(off, descsz)});
        off += (descsz + 3) & ~3u;
    }
    return out;
}

constexpr u32 ALL_FILTERS = 0x4 | 0x8 | 0x10 | 0x20 | 0x40;

// One crash per filter row. The core must hold a segment for each mapping even when none of its
// memory is dumped; the filter changes only the file sizes.
TEST_F(CoreDumpTest, CoreFileUnderEachFilterBitHasOneLoadPerMappingWithItsDumpSize)
{
    set_pattern("core.%p");
    struct row {
        u32 filter;
        unsigned long sizes[NR_KINDS];  // expected file sizes of the laid-out mappings
    };
    // The shared anonymous mapping is an unlinked tmpfs file; the mapping
    // of the file starting with an ELF magic dumps its first page only with
    // the ELF-header bit; untouched memory has no anonymous pages at all.
    const row rows[] = {
        {0x4, {4 * PG, 0, 0, 0, 0, 0, 0}},
        {0x8, {0, 0, 0, 0, 0, PG, 0}},
        {0x10, {0, 0, 2 * PG, 2 * PG, 0, 0, 0}},
        {0x20, {0, 0, 0, 0, PG, 0, 0}},
        {0x40, {0, 0, 0, PG, 0, 0, 0}},
        {ALL_FILTERS, {4 * PG, 0, 2 * PG, 2 * PG, PG, PG, 0}},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << rw.filter);
        crash_plan plan;
        plan.filter = rw.filter;
        crash_result r = crash(plan);
        EXPECT_TRUE(WIFSIGNALED(r.status));
        EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
        // Bit 0x80 of a wait status says that a core was written.
        EXPECT_TRUE(r.status & 0x80) << "the wait status reports the core";
        std::string name = "/core." + std::to_string(r.pid);
        ASSERT_TRUE(exists(name)) << name;
        inode* ci = ino(name);
        EXPECT_EQ(ci->i_mode & 07777, 0600);
        std::string core = read_whole(name);
        core_view v = readelf(core);
        EXPECT_EQ(v.type, "CORE (Core file)") << v.raw;
        ASSERT_EQ(v.loads.size(), r.vmas.size()) << v.raw;
        // Rounds the end of the notes up to a page: an end at 0x1234 gives 0x2000, and an end
        // already on a page boundary stays.
        unsigned long expect_off = (v.note_offset + v.note_size + PG - 1) & ~(PG - 1);
        for (size_t i = 0; i < r.vmas.size(); i++) {
            const load_seen& s = v.loads[i];
            EXPECT_EQ(s.vaddr, r.vmas[i].start);
            EXPECT_EQ(s.memsz, r.vmas[i].end - r.vmas[i].start);
            EXPECT_EQ(s.offset, expect_off) << "segments follow each other from the page after the notes";
            EXPECT_LE(s.filesz, s.memsz);
            // Rebuilds readelf's column: a blank stands for a missing read or write right, so read
            // and execute give "R E", and trailing blanks are cut.
            std::string flags = std::string((r.vmas[i].flags & VM_READ) ? "R" : " ") +
                                ((r.vmas[i].flags & VM_WRITE) ? "W" : " ") + ((r.vmas[i].flags & VM_EXEC) ? "E" : "");
            flags.erase(flags.find_last_not_of(' ') + 1);
            EXPECT_EQ(s.flags, flags) << std::hex << s.vaddr;
            // Moves on by the stored size, not the mapped one; a mapping with nothing dumped takes
            // no room, and the next segment has the same offset.
            expect_off += s.filesz;
        }
        for (int k = 0; k < NR_KINDS; k++) {
            ASSERT_TRUE(r.index.count(vma_kind(k))) << k;
            const load_seen& s = v.loads[r.index[vma_kind(k)]];
            EXPECT_EQ(s.filesz, rw.sizes[k]) << "mapping kind " << k;
            EXPECT_EQ(s.memsz, KIND_PAGES[k] * PG) << "mapping kind " << k;
        }
        // Must hold even when the dump ends in skipped zero pages, where the file has to be
        // extended without data.
        EXPECT_EQ(core.size(), v.loads.back().offset + v.loads.back().filesz) << "the file reaches its full length";
        // The written pages hold the memory; the untouched ones read as
        // zeroes and take no space in the file.
        const load_seen& touched = v.loads[r.index[ANON_TOUCHED]];
        if (touched.filesz) {
            for (unsigned long page = 0; page < 4; page++) {
                // layout() wrote pages 0 and 2 only.
                std::string want = (page % 2 == 0) ? pattern_byte(page) : std::string(PG, '\0');
                EXPECT_EQ(core.substr(touched.offset + page * PG, PG), want) << "page " << page;
            }
            // i_blocks counts units of 512 bytes actually allocated, so a file with holes comes
            // out smaller than its length.
            EXPECT_LT(ci->i_blocks * 512, core.size()) << "holes stand for the untouched pages";
        }
        if (rw.filter & 0x40) {
            const load_seen& elf = v.loads[r.index[ELF_FILE_PRIVATE]];
            EXPECT_EQ(core.substr(elf.offset, 4), "\x7f" "ELF");
        }
        EXPECT_EQ(core.find("secret"), std::string::npos) << "the do-not-dump mapping is left out";
        ASSERT_EQ(remove(name), 0);
    }
}

TEST_F(CoreDumpTest, ThreeThreadsGiveThreeStatusNotesAndTheProcessNotesOnce)
{
    set_pattern("core.%p");
    crash_plan plan;
    plan.threads = 3;
    crash_result r = crash(plan);
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_TRUE(r.status & 0x80);
    std::string core = read_whole("/core." + std::to_string(r.pid));
    core_view v = readelf(core);
    // The crashing thread's status comes first, followed by the notes about the process as a whole
    // and that thread's floating-point registers. The two other threads then add a status and a
    // floating-point note each.
    const std::vector<std::string> want = {
        "CORE NT_PRSTATUS", "CORE NT_PRPSINFO", "CORE NT_SIGINFO", "CORE NT_AUXV",    "CORE NT_FILE",
        "CORE NT_FPREGSET", "CORE NT_PRSTATUS", "CORE NT_FPREGSET", "CORE NT_PRSTATUS", "CORE NT_FPREGSET",
    };
    EXPECT_EQ(v.notes, want) << v.raw;

    std::vector<note_rec> notes = parse_notes(core, v.note_offset, v.note_size);
    ASSERT_EQ(notes.size(), want.size());
    // The dumping thread's status names the signal and the thread.
    const std::string& st = notes[0].data;
    ASSERT_EQ(st.size(), 268u);
    EXPECT_EQ(be32_at(st, 0), u32(SIGSEGV));
    // Offset 24 holds the thread's id, which for the crashing main thread equals the process id.
    EXPECT_EQ(be32_at(st, 24), u32(r.pid));
    EXPECT_EQ(be32_at(st, 264), 1u) << "a floating-point note follows";
    std::set<u32> tids;
    // The positions of the three NT_PRSTATUS entries in the list above. A set drops duplicates, so
    // three distinct ids must be left.
    for (size_t i : {0, 6, 8})
        tids.insert(be32_at(notes[i].data, 24));
    EXPECT_EQ(tids.size(), 3u) << "one status per thread";
    // The process information: command, arguments with every NUL a blank.
    const std::string& ps = notes[1].data;
    ASSERT_EQ(ps.size(), 128u);
    EXPECT_EQ(ps.substr(32, 5), std::string("prog\0", 5));
    // The argument area holds "a", "b" and "c", each with its NUL. The NULs turn into blanks, the
    // one after "c" included, and a closing NUL makes seven bytes.
    EXPECT_EQ(ps.substr(48, 7), std::string("a b c \0", 7));
    EXPECT_EQ(be32_at(ps, 16), u32(r.pid));
    // The signal information carries the signal number and the kill's code.
    EXPECT_EQ(be32_at(notes[2].data, 0), u32(SIGSEGV));
    EXPECT_EQ(notes[2].data.size(), 128u);
    // The auxiliary vector ends with its end entry.
    const std::string& aux = notes[3].data;
    ASSERT_GE(aux.size(), 8u);
    // An entry is a pair of 32-bit words, type and value, so the last eight bytes are the end
    // entry.
    EXPECT_EQ(aux.size() % 8, 0u);
    EXPECT_EQ(be32_at(aux, aux.size() - 8), 0u);
    EXPECT_EQ(be32_at(aux, aux.size() - 4), 0u);
    // The mapped files: every mapping of a file, in address order, then
    // their paths.
    const std::string& files = notes[4].data;
    std::vector<unsigned long> file_starts;
    for (const vma_seen& m : r.vmas)
        if (m.has_file)
            file_starts.push_back(m.start);
    u32 count = be32_at(files, 0);
    // The note starts with the count and the page size, 8 bytes together. Entries of 12 bytes
    // follow, each beginning with a start address, then the paths: with 3 entries the paths begin
    // at 8 + 36 = 44.
    ASSERT_EQ(count, file_starts.size());
    EXPECT_EQ(be32_at(files, 4), u32(PG));
    for (u32 i = 0; i < count; i++)
        EXPECT_EQ(be32_at(files, 8 + 12 * i), file_starts[i]) << i;
    std::string names = files.substr(8 + 12 * count);
    for (const char* path : {"/prog", "/data", "/elfdata", "/shared"})
        EXPECT_NE(names.find(std::string(path) + '\0'), std::string::npos) << path;
    EXPECT_EQ(std::count(names.begin(), names.end(), '\0'), long(count)) << "one path per entry";
}

// With the program's image unmapped and no test mappings laid out, no mapping has a file. The note
// must still be there, with a count of zero.
TEST_F(CoreDumpTest, ProcessWithoutFileMappingsListsNoFiles)
{
    set_pattern("core.%p");
    crash_plan plan;
    plan.layout = false;
    plan.unmap_files = true;
    crash_result r = crash(plan);
    std::string core = read_whole("/core." + std::to_string(r.pid));
    core_view v = readelf(core);
    std::vector<note_rec> notes = parse_notes(core, v.note_offset, v.note_size);
    // Guards the index 4 below, where the mapped-files note stands in the order the three-thread
    // test checks.
    ASSERT_GE(notes.size(), 5u);
    ASSERT_EQ(notes[4].type, 0x46494c45u);
    ASSERT_EQ(notes[4].data.size(), 8u) << "a count and the page size only";
    EXPECT_EQ(be32_at(notes[4].data, 0), 0u);
    EXPECT_EQ(be32_at(notes[4].data, 4), u32(PG));
}

TEST_F(CoreDumpTest, SegmentsBeyondTheHeaderCountUseExtendedNumbering)
{
    set_pattern("core.%p");
    // crash() raises the mapping limit for this plan. It is put back right after the crash, before
    // an assertion can leave the test.
    int saved_max = sysctl_max_map_count;
    crash_plan plan;
    plan.layout = false;
    // 65536 load segments and the note segment make 65537, which the header's 16-bit count cannot
    // hold.
    plan.total_vmas = 0x10000;  // segments: one more than that
    crash_result r = crash(plan);
    sysctl_max_map_count = saved_max;
    EXPECT_TRUE(r.status & 0x80);
    ASSERT_EQ(r.vmas.size(), 0x10000u);
    std::string core = read_whole("/core." + std::to_string(r.pid));
    ASSERT_GE(core.size(), 52u);
    // A 32-bit read at 44 covers two 16-bit header fields: the upper half is the number of program
    // headers at 44, the lower half the section-header size at 46. The read at 48 likewise gives
    // the section count and the index of the name table.
    EXPECT_EQ(be32_at(core, 44) >> 16, 0xffffu) << "the header's count says: see the section header";
    u32 shoff = be32_at(core, 32);
    EXPECT_EQ(be32_at(core, 48) & 0xffff, 0u) << "no section-name table";
    EXPECT_EQ(be32_at(core, 44) & 0xffff, 40u) << "section-header entry size";
    EXPECT_EQ(be32_at(core, 48) >> 16, 1u) << "one section header";
    ASSERT_EQ(core.size(), shoff + 40u) << "the section header ends the file";
    EXPECT_EQ(be32_at(core, shoff + 20), 1u) << "its size field";
    // 0x10001 is 65537, the count from the plan above, kept in a 32-bit field.
    EXPECT_EQ(be32_at(core, shoff + 28), 0x10001u) << "its info field holds the real segment count";
    core_view v = readelf(core);
    EXPECT_NE(v.raw.find("Number of program headers:         65535 (65537)"), std::string::npos)
        << v.raw.substr(0, 2000);
    EXPECT_EQ(v.loads.size(), 0x10000u);
    EXPECT_EQ(std::count(v.notes.begin(), v.notes.end(), "CORE NT_FILE"), 0)
        << "too many mappings for the mapped-files note";
}

// ---- Refusals ----

TEST_F(CoreDumpTest, NoCoreIsWrittenWhereTheDumpMustBeRefused)
{
    set_pattern("core");
    struct row {
        const char* what;
        // Sets up one obstacle. It runs in the test's own process before the child exists, so it
        // can create files and still change the plan.
        std::function<void(crash_plan&)> prepare;
        bool core_file;  // whether "core" is a regular file afterwards
    };
    const row rows[] = {
        {"core limit 0", [](crash_plan& p) { p.core_limit = 0; }, false},
        {"core limit below a page", [](crash_plan& p) { p.core_limit = 4095; }, false},
        {"not dumpable", [](crash_plan& p) { p.dumpable = 0; }, false},
        {"a directory of that name",
         [this](crash_plan&) { ASSERT_EQ(mkdir("/core"), 0); }, false},
        {"a file of another user in a sticky directory",
         [this](crash_plan& p) {
             // The file belongs to user 1000 and the crashing process runs as 2000, so the dump
             // may neither reuse nor remove it.
             ASSERT_EQ(creat("/core", 0600), 0);
             chown("/core", 1000, 1000);
             p.uid = 2000;
         },
         true},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.what);
        crash_plan plan;
        plan.layout = false;
        rw.prepare(plan);
        // Taken after prepare, which may have created the name. Comparing inodes shows a
        // replacement that comparing names would miss.
        inode* before = exists("/core") ? ino("/core", false) : nullptr;
        crash_result r = crash(plan);
        EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
        EXPECT_FALSE(r.status & 0x80) << "no core is reported";
        inode* after = exists("/core") ? ino("/core", false) : nullptr;
        EXPECT_EQ(after, before) << "what had the name is left alone";
        if (after) {
            EXPECT_EQ(S_ISREG(after->i_mode), rw.core_file);
            if (S_ISREG(after->i_mode)) {
                // The file was created empty, so any size would mean that the dump wrote into it.
                EXPECT_EQ(after->i_size, 0);
            }
            ASSERT_EQ(S_ISDIR(after->i_mode) ? remove_dir("/core") : remove("/core"), 0);
        }
    }
}

TEST_F(CoreDumpTest, AnOldCoreOrALinkOfTheNameIsReplacedOutsideSuidSafeMode)
{
    set_pattern("core");
    ASSERT_EQ(creat("/elsewhere", 0644), 0);
    // The name is taken once by a regular file and once by a link; in both cases a new inode must
    // appear under it rather than a write through the old one.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "symbolic link" : "old core");
        if (link) {
            ASSERT_EQ(symlink("/core", "/elsewhere"), 0);
        } else {
            write_file("/core", "old core", 0600);
        }
        crash_plan plan;
        plan.layout = false;
        crash_result r = crash(plan);
        EXPECT_TRUE(r.status & 0x80);
        ASSERT_TRUE(exists("/core"));
        inode* c = ino("/core", false);
        EXPECT_TRUE(S_ISREG(c->i_mode)) << "a new file took the name";
        EXPECT_EQ(c->i_mode & 07777, 0600);
        EXPECT_EQ(read_whole("/core").substr(0, 4), "\x7f" "ELF");
        EXPECT_EQ(read_whole("/elsewhere"), "") << "the link's target is untouched";
        ASSERT_EQ(remove("/core"), 0);
    }
}

TEST_F(CoreDumpTest, SuidSafeModeNeedsAnAbsolutePathAndAFreshName)
{
    // The suid-safe open is relative to the first task's root: this test's
    // tmpfs stands in for it.
    fs_struct* saved_init_fs = init_task.fs;
    // The pointer is borrowed without a reference, so it is put back at the end of the test.
    init_task.fs = current->fs;
    struct row {
        const char* what;
        const char* pattern;
        bool make_link;
        bool core;
        // Text the refusal must log, or null where no log line is checked.
        const char* message;
    };
    const row rows[] = {
        {"relative pattern", "core", false, false, "can only dump core to fully qualified path!"},
        {"existing symbolic link", "/core", true, false, nullptr},
        {"absolute pattern", "/core", false, true, nullptr},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.what);
        set_pattern(rw.pattern);
        if (rw.make_link) {
            ASSERT_EQ(symlink("/core", "/target"), 0);
        }
        // The log keeps growing over the rows, so the check compares counts instead of looking for
        // the text.
        size_t before = rw.message ? count_of(kernel_log(), rw.message) : 0;
        crash_plan plan;
        plan.layout = false;
        plan.dumpable = 2;
        plan.uid = 3000;
        crash_result r = crash(plan);
        EXPECT_EQ(bool(r.status & 0x80), rw.core);
        if (rw.message) {
            EXPECT_EQ(count_of(kernel_log(), rw.message), before + 1);
        }
        // The link points to a name that does not exist; following it would create the file.
        EXPECT_FALSE(exists("/target"));
        if (rw.core) {
            ASSERT_TRUE(exists("/core"));
            // The process ran as user 3000, so the owner shows whose rights the dump used.
            EXPECT_EQ(ino("/core")->i_uid, 0u) << "written as root";
        }
        if (exists("/core")) {
            ASSERT_EQ(remove("/core"), 0);
        }
    }
    init_task.fs = saved_init_fs;
}

// ---- Pipe programs ----

TEST_F(CoreDumpTest, PipePatternStartsTheProgramWithItsArgumentsAndFeedsItTheCore)
{
    // The two blanks in a row must not produce an empty argument.
    set_pattern("|/sbin/collect  %p %e");
    // A limit above zero makes the dumper wait for the program, which is why done can be checked
    // right after the crash.
    core_pipe_limit = 1;
    crash_plan plan;
    // The blank checks the order of steps: the pattern is split into arguments before %e is filled
    // in, so "my prog" stays one argument.
    plan.comm = "my prog";
    plan.core_limit = 0;  // no bar to a pipe
    crash_result r = crash(plan);
    EXPECT_TRUE(r.status & 0x80);
    ASSERT_TRUE(collector.started);
    EXPECT_TRUE(collector.done) << "the dumper waited for the program to finish";
    EXPECT_EQ(collector.argv, (std::vector<std::string>{"/sbin/collect", std::to_string(r.pid), "my prog"}));
    EXPECT_EQ(collector.setup_result, 0);
    EXPECT_EQ(collector.core_limit, 1u) << "the program runs with a core limit of 1";
    core_view v = readelf(collector.input);
    EXPECT_EQ(v.type, "CORE (Core file)") << v.raw;
    ASSERT_EQ(v.loads.size(), r.vmas.size());
    EXPECT_EQ(collector.input.size(), v.loads.back().offset + v.loads.back().filesz);
    const load_seen& touched = v.loads[r.index[ANON_TOUCHED]];
    // A pipe cannot have holes, so page 1, which a core file would skip, has to be sent as real
    // zeroes.
    EXPECT_EQ(collector.input.substr(touched.offset + PG, PG), std::string(PG, '\0'))
        << "untouched pages reach a pipe as zeroes";
    EXPECT_EQ(collector.input.substr(touched.offset + 2 * PG, PG), pattern_byte(2));
}

TEST_F(CoreDumpTest, OverThePipeLimitASecondPipeDumpIsSkippedWhileTheFirstRuns)
{
    set_pattern("|/sbin/collect");
    core_pipe_limit = 1;
    collector.hold = true;
    init_completion(&collector.release);
    // Carries the first crash's result out of its own process. It is on this frame, so the test
    // must wait for that process before leaving.
    struct first_dump {
        CoreDumpTest* test;
        crash_result result;
    } first{this, {}};
    int pid = kernel_thread(
        [](void* arg) -> int {
            auto* f = static_cast<first_dump*>(arg);
            f->result = f->test->crash(crash_plan{});
            do_exit(0);
        },
        &first, "first", SIGCHLD);
    ASSERT_GT(pid, 0);
    // The first dump runs until its program, held, reads the pipe.
    while (!collector.started)
        schedule_timeout_interruptible(1);
    // Counted once the first program runs, so only the second dump can add to it.
    size_t before = count_of(kernel_log(), "over core_pipe_limit");
    crash_plan second;
    second.layout = false;
    crash_result r = crash(second);
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_FALSE(r.status & 0x80) << "the second dump was skipped";
    EXPECT_EQ(count_of(kernel_log(), "Pid " + std::to_string(r.pid) + "(prog) over core_pipe_limit"), 1u);
    EXPECT_EQ(count_of(kernel_log(), "over core_pipe_limit"), before + 1);
    // Shows that the first dump was still occupying the single place when the second was turned
    // away.
    EXPECT_FALSE(collector.done);
    complete(&collector.release);
    int status = -1;
    // The wait also makes sure that first.result is filled in before it is read.
    ASSERT_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
    EXPECT_TRUE(first.result.status & 0x80) << "the first dump went on";
    EXPECT_TRUE(collector.done);
    EXPECT_EQ(collector.input.substr(0, 4), "\x7f" "ELF");
}

TEST_F(CoreDumpTest, PipeDumpsThatMustNotHappen)
{
    struct row {
        const char* what;
        const char* pattern;
        u32 core_limit;
        int helper_result;
        const char* message;
    };
    // A limit of 1 is what the dump gives its own pipe program, as the earlier pipe test checks. A
    // crashing process with that limit is therefore taken for the program itself and refused, or
    // its dump would start another one, and so on.
    const row rows[] = {
        {"the pipe program itself crashes", "|/sbin/collect", 1, 0, "has RLIMIT_CORE set to 1"},
        {"a bare bar", "|", ~0u, 0, "format_corename failed"},
        {"the program cannot start", "|/sbin/missing", ~0u, -ENOENT, "Core dump to |/sbin/missing pipe failed"},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.what);
        set_pattern(rw.pattern);
        // The wrapper only ever sets this flag, so each row clears it first.
        collector.started = false;
        collector.helper_result = rw.helper_result;
        size_t before = count_of(kernel_log(), rw.message);
        crash_plan plan;
        plan.layout = false;
        plan.core_limit = rw.core_limit;
        crash_result r = crash(plan);
        EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
        EXPECT_FALSE(r.status & 0x80);
        EXPECT_FALSE(collector.started);
        EXPECT_EQ(count_of(kernel_log(), rw.message), before + 1) << kernel_log();
    }
}

// ---- Names ----

TEST_F(CoreDumpTest, CorePatternExpansion)
{
    struct row {
        const char* pattern;
        const char* comm;
        int uses_pid;
        std::string want;  // "$p" stands for the process id
        std::vector<std::string> argv;  // for pipes
        int result;
    };
    const std::string host = utsname()->nodename;
    // "%%-%u-%s-%d" gives a percent sign, user 0, signal 11 and dump mode 1. A lone or unknown
    // specifier vanishes: "c%zd" leaves "cd". A slash from a name becomes "!", so "a/b" cannot add
    // a directory, and "." or ".." has its first dot replaced. The pid suffix is added only if %p
    // has not been used already. For a pipe, runs of blanks and tabs separate arguments.
    const row rows[] = {
        {"core", "prog", 0, "core", {}, 0},
        {"core", "prog", 1, "core.$p", {}, 0},
        {"core.%p", "prog", 1, "core.$p", {}, 0},
        {"%%-%u-%s-%d", "prog", 0, "%-0-11-1", {}, 0},
        {"c%", "prog", 0, "c", {}, 0},
        {"c%zd", "prog", 0, "cd", {}, 0},
        {"/cores/%e", "a/b", 0, "/cores/a!b", {}, 0},
        {"%e", "..", 0, "!.", {}, 0},
        {"%e", ".", 0, "!", {}, 0},
        {"%h", "prog", 0, host, {}, 0},
        {"%f:%E", "prog", 0, "prog:!prog", {}, 0},
        {"%c", "prog", 0, "4096", {}, 0},
        {"%F", "prog", 0, "", {}, 0},
        {"|/sbin/handler %p %e", "two words", 0, "", {"/sbin/handler", "$p", "two words"}, 0},
        {"|  /x \t a   b ", "prog", 0, "", {"/x", "a", "b"}, 0},
        {"|/x %F", "prog", 0, "", {"/x", "3"}, 0},
        {"|", "prog", 0, "", {}, -ENOMEM},
    };
    struct got_row {
        int result;
        std::string name;
        std::vector<std::string> argv;
        bool ispipe;
        bool pidfd;
    };
    std::vector<got_row> got;
    int pid = 0;
    long long t0 = 0, t1 = 0;
    std::string t_name;
    // The expansion reads the current task's id, name and program, so it runs in a child that has
    // executed /prog. Results are collected there and compared afterwards by the test.
    exectest::run_process([&] {
        pid = current->tgid;
        unsigned long at = exectest::U + 0x1000;
        std::vector<std::string> argv = {"prog"};
        ASSERT_EQ(exectest::execve("/prog", &argv, nullptr, &at), 0);
        kernel_siginfo info = {};
        info.si_signo = SIGSEGV;
        for (const row& rw : rows) {
            set_pattern(rw.pattern);
            core_uses_pid = rw.uses_pid;
            __set_task_comm(current, rw.comm, false);
            core_dump_job job = {};
            job.siginfo = &info;
            // The number "%c" prints in the table.
            job.limit = 4096;
            job.mm_flags = u32(current->mm->mm_flags);
            core_name_buf cn = {};
            int* argvo = nullptr;
            int argc = 0;
            bool ispipe = false;
            got_row g;
            g.result = format_corename(&cn, &job, &argvo, &argc, &ispipe);
            g.ispipe = ispipe;
            g.pidfd = job.pidfd_pid != nullptr;
            if (cn.corename && !ispipe)
                g.name = cn.corename;
            // For a pipe the buffer holds the arguments one after another, and argvo gives their
            // offsets into it, not pointers.
            for (int i = 0; g.result == 0 && ispipe && i < argc; i++)
                g.argv.emplace_back(cn.corename + argvo[i]);
            // Both buffers belong to the caller, also when the expansion fails.
            kfree(argvo);
            kfree(cn.corename);
            got.push_back(g);
        }
        set_pattern("%t");
        core_dump_job job = {};
        job.siginfo = &info;
        core_name_buf cn = {};
        int* argvo = nullptr;
        int argc = 0;
        bool ispipe = false;
        // The time cannot stand in a table of fixed results, so the expansion is bracketed by two
        // clock readings and must fall between them, ends included.
        t0 = ktime_get_real_seconds();
        ASSERT_EQ(format_corename(&cn, &job, &argvo, &argc, &ispipe), 0);
        t1 = ktime_get_real_seconds();
        t_name = cn.corename;
        kfree(cn.corename);
    });
    auto subst = [&](std::string s) {
        // Replaces the first "$p" only; no row has more than one.
        if (size_t at = s.find("$p"); at != std::string::npos)
            s.replace(at, 2, std::to_string(pid));
        return s;
    };
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < got.size(); i++) {
        const row& rw = rows[i];
        SCOPED_TRACE(rw.pattern);
        EXPECT_EQ(got[i].result, rw.result);
        if (rw.result)
            continue;
        // An empty argument list marks a row for a file name. The bare bar, which has none either,
        // was left out above by its error result.
        if (rw.argv.empty()) {
            EXPECT_FALSE(got[i].ispipe);
            EXPECT_EQ(got[i].name, subst(rw.want));
        } else {
            EXPECT_TRUE(got[i].ispipe);
            std::vector<std::string> want;
            for (const auto& a : rw.argv)
                want.push_back(subst(a));
            EXPECT_EQ(got[i].argv, want);
        }
        EXPECT_EQ(got[i].pidfd, std::string(rw.pattern) == "|/x %F") << "only a pipe hands out a pidfd";
    }
    long long t = std::stoll(t_name);
    EXPECT_GE(t, t0);
    EXPECT_LE(t, t1);
}

// Forty times 15 characters give a name of 600 bytes, while the pattern itself is only 80 long and
// fits the setting.
TEST_F(CoreDumpTest, LongNamesGrowTheBuffer)
{
    // Every "%e" of a 15-character name adds 15 bytes: far past the
    // starting capacity.
    std::string pattern;
    for (int i = 0; i < 40; i++)
        pattern += "%e";
    set_pattern(pattern.c_str());
    std::string name;
    exectest::run_process([&] {
        unsigned long at = exectest::U + 0x1000;
        std::vector<std::string> argv = {"prog"};
        ASSERT_EQ(exectest::execve("/prog", &argv, nullptr, &at), 0);
        __set_task_comm(current, "fifteen-letters", false);
        kernel_siginfo info = {};
        info.si_signo = SIGSEGV;
        core_dump_job job = {};
        job.siginfo = &info;
        core_name_buf cn = {};
        int* argvo = nullptr;
        int argc = 0;
        bool ispipe = false;
        ASSERT_EQ(format_corename(&cn, &job, &argvo, &argc, &ispipe), 0);
        name = cn.corename;
        kfree(cn.corename);
    });
    std::string want;
    for (int i = 0; i < 40; i++)
        want += "fifteen-letters";
    EXPECT_EQ(name, want);
}

}  // namespace

namespace {

// ---- The output limit ----

TEST_F(CoreDumpTest, ACoreLargerThanTheLimitIsCutWhereTheLimitIsReached)
{
    set_pattern("core.%p");
    crash_plan plan;
    // The limit equals one page, and memory starts on the page boundary after the notes, so the
    // first page of memory already goes over it.
    plan.core_limit = 4096;  // room for the headers and notes, none for memory
    crash_result r = crash(plan);
    EXPECT_TRUE(r.status & 0x80) << "the notes were made, so a core counts as written";
    std::string core = read_whole("/core." + std::to_string(r.pid));
    EXPECT_EQ(core.substr(0, 4), "\x7f" "ELF");
    EXPECT_LE(core.size(), 4096u);
    core_view v = readelf(core);
    EXPECT_EQ(v.type, "CORE (Core file)");
    // The headers describe the full dump even though the memory they point to is cut off.
    EXPECT_EQ(v.loads.size(), r.vmas.size()) << "every header was written";
    // front() below needs at least one segment.
    ASSERT_FALSE(v.loads.empty());
    EXPECT_LT(core.size(), v.loads.front().offset) << "no memory was written";
}

// ---- The sysctls ----


TEST(CoreDumpSysctls, PatternAndLimitsWithTheSafetyWarning)
{
    // Registers the entries only if nothing has done so before in this test program.
    if (!find_sysctl_entry("kernel", "core_pattern"))
        init_fs_coredump_sysctls();
    ctl_table* pattern = find_sysctl_entry("kernel", "core_pattern");
    ctl_table* uses_pid = find_sysctl_entry("kernel", "core_uses_pid");
    ctl_table* pipe_limit = find_sysctl_entry("kernel", "core_pipe_limit");
    ASSERT_NE(pattern, nullptr);
    ASSERT_NE(uses_pid, nullptr);
    ASSERT_NE(pipe_limit, nullptr);
    for (ctl_table* t : {pattern, uses_pid, pipe_limit})
        EXPECT_EQ(t->mode, 0644) << t->procname;
    // There is no fixture here, so the test saves and restores the settings itself.
    std::string saved = core_pattern;
    int saved_dumpable = suid_dumpable;
    const std::string warning = "Unsafe core_pattern used with fs.suid_dumpable=2.";

    std::string text;
    EXPECT_EQ(sysctl_call(pattern, 0, "", &text), 0);
    suid_dumpable = 2;
    struct row {
        const char* value;
        bool warns;
    };
    // Only the relative path warns: in suid-safe mode a dump needs an absolute path or a pipe.
    const row rows[] = {{"core", true}, {"/var/core", false}, {"|/sbin/collect %p", false}};
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.value);
        size_t before = count_of(kernel_log(), warning);
        EXPECT_EQ(sysctl_call(pattern, 1, rw.value), 0);
        EXPECT_STREQ(core_pattern, rw.value);
        EXPECT_EQ(sysctl_call(pattern, 0, "", &text), 0);
        // Reading a setting adds a newline that is not part of the stored pattern.
        EXPECT_EQ(text, std::string(rw.value) + "\n");
        EXPECT_EQ(count_of(kernel_log(), warning), before + (rw.warns ? 2 : 0)) << "the write and the read check";
    }
    // A pattern longer than the setting keeps its first 127 bytes.
    EXPECT_EQ(sysctl_call(pattern, 1, std::string(200, 'x')), 0);
    EXPECT_EQ(std::string(core_pattern), std::string(127, 'x'));

    int saved_uses = core_uses_pid, saved_limit = core_pipe_limit;
    EXPECT_EQ(sysctl_call(uses_pid, 1, "1"), 0);
    EXPECT_EQ(core_uses_pid, 1);
    EXPECT_EQ(sysctl_call(pipe_limit, 1, "3"), 0);
    EXPECT_EQ(core_pipe_limit, 3);
    core_uses_pid = saved_uses;
    core_pipe_limit = saved_limit;
    suid_dumpable = saved_dumpable;
    set_pattern(saved);
}

}  // namespace
