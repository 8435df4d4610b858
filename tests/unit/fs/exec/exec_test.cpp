// execve and execveat through the system-call handler: the argument space,
// the strings on the new stack, write denial both ways, the search through
// the formats, descriptor names, set-id programs with their dumpable mode,
// de-threading and the fatal signal after the point of no return.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <orvek/arch/atomic.h>
#include <orvek/fcntl.h>
#include <orvek/kmod.h>
#include <orvek/kmsg_dump.h>
#include <orvek/pid.h>
#include <orvek/process_calls.h>
#include <orvek/sched/core.h>
#include <orvek/sysctl.h>
#include <orvek/wait.h>

#include "exec_support.h"
#include "sched.h"

namespace {

using namespace orvek;
using exectest::ExecTest;
using exectest::seen;
using exectest::U;
using exectest::LOAD_PLAIN;
using exectest::LOAD_FAIL_AFTER_COMMIT;
using exectest::LOAD_EXEC_STACK;

// ---- Module requests: recorded, and failed or answered as a test says ----

std::vector<std::string> module_requests;
// What the wrapper below answers. A negative value makes the request fail; 0 claims that a module
// was loaded, which sends the search through the formats once more.
int module_request_result = -ENOENT;

}  // namespace

// The name is the mangled orvek::request_module(const char*, ...) behind the __wrap_ prefix that
// the linker's --wrap option redirects calls to. extern "C" keeps the compiler from mangling it
// again, so a change to the signature of request_module also needs a new name here.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    // vsnprintf cuts a longer name to 63 characters and still ends it. The names compared in this
    // file, such as "binfmt-cafe", are far shorter.
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    module_requests.push_back(name);
    return module_request_result;
}

namespace {

using exectest::count_of;
using exectest::kernel_log;

// ---- The argument-space rule ----

TEST_F(ExecTest, ArgumentSpaceIsAQuarterOfTheStackLimitWithinItsBounds)
{
    // The space left for strings is a quarter of the stack limit, held between 128 KiB and 6 MiB,
    // less four bytes for each argv and envp pointer.
    struct row {
        unsigned long stack_limit;
        int argc, envc;
        long space;  // arg_pos - arg_floor, or -E2BIG
    };
    // Worked through: 8 MiB gives 2 MiB, and three arguments with two environment strings take 5 *
    // 4 = 20 bytes off it. 64 MiB would give 16 MiB and is held at 6 MiB. 256 KiB would give 64
    // KiB and is raised to 128 KiB; 0x8000 pointers are exactly 128 KiB and leave nothing, while
    // 0x7fff leave 4 bytes.
    const row rows[] = {
        {8u << 20, 1, 0, (2 << 20) - 4},
        {8u << 20, 0, 0, (2 << 20) - 4},  // an empty argv still gets one pointer
        {8u << 20, 3, 2, (2 << 20) - 20},
        {64u << 20, 1, 0, (6 << 20) - 4},
        {0xffffffff, 1, 0, (6 << 20) - 4},
        {256u << 10, 1, 0, (128 << 10) - 4},
        {64u << 10, 1, 0, (128 << 10) - 4},  // never below 128 KiB
        {256u << 10, 0x8000, 0, -E2BIG},      // the pointers alone fill it
        {256u << 10, 0x7fff, 0, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.stack_limit);
        SCOPED_TRACE(r.argc);
        filename* name = getname_kernel("/prog");
        bprm* b = alloc_bprm(AT_FDCWD, name);
        ASSERT_FALSE(IS_ERR(b));
        // The strings start one word below 0xc0000000. That top word stays out of the string area,
        // which is why the tests that read strings back stop at the stack top minus 4.
        EXPECT_EQ(b->arg_pos, 0xbffffffcul);
        // Set on the exec record and not on the process, so each row has its own limit and the
        // limits of the test's process stay as they are.
        b->stack_limit[0] = r.stack_limit;
        b->argc = r.argc;
        b->envc = r.envc;
        int ret = bprm_stack_limits(b);
        if (r.space < 0)
            EXPECT_EQ(ret, r.space);
        else
            EXPECT_EQ(long(b->arg_pos - b->arg_floor), r.space);
        free_bprm(b);
        putname(name);
    }
}

// The limit counts the terminating NUL: a string of MAX_ARG_STRLEN - 1 characters fills it
// exactly, and one character more is refused with -E2BIG.
TEST_F(ExecTest, TheLongestStringFitsAndOneByteMoreIsTooBig)
{
    program("/prog");
    struct row {
        size_t length;  // without the NUL
        long result;
    };
    for (row r : {row{MAX_ARG_STRLEN - 1, 0}, row{MAX_ARG_STRLEN, -E2BIG}}) {
        SCOPED_TRACE(r.length);
        // The record is global and outlives a run. Without the reset, a row whose loader never ran
        // would be judged by the values of the row before.
        seen = {};
        long result = 1;
        std::vector<std::string> out;
        int status = exectest::run_process([&] {
            // A quarter of 8 MiB is 2 MiB of argument space, so that the limit on a single string
            // decides the outcome and not the limit on the whole area.
            current->signal->rlimits[RLIMIT_STACK_INDEX][0] = 8u << 20;
            unsigned long at = U;
            std::vector<std::string> argv = {"prog", std::string(r.length, 'a')};
            result = exectest::execve("/prog", &argv, nullptr, &at);
            // A successful execve returns into the rest of this body with the new address space in
            // place, so the strings are read from the new stack. They have to be collected before
            // the process exits and its memory goes.
            if (result == 0)
                out = exectest::user_strings(seen.arg_pos, exectest::TST_STACK_TOP - 4);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(result, r.result);
        if (r.result == 0) {
            ASSERT_EQ(out.size(), 3u);
            EXPECT_EQ(out[0], "prog");
            EXPECT_EQ(out[1].size(), r.length);
            EXPECT_EQ(out[2], "/prog") << "the file name ends the string area";
        } else {
            EXPECT_EQ(seen.loads, 0) << "refused before any handler ran";
        }
    }
}

// Checks the string area from its low end to its high end, and that the positions in the exec
// record, the mm and the stack mapping agree with one another after the stack has moved.
TEST_F(ExecTest, StringsLieArgumentsFirstThenEnvironmentThenTheName)
{
    ASSERT_EQ(mkdir("/bin"), 0);
    program("/bin/prog");
    long result = 1;
    std::vector<std::string> out;
    std::string comm;
    unsigned long args_start = 0, mm_stack_start = 0;
    int status = exectest::run_process([&] {
        unsigned long at = U;
        // The empty third argument is a lone NUL in the string area. It must still count towards
        // argc and come back as a string of its own.
        std::vector<std::string> argv = {"first", "second", ""};
        // With its prefix and NUL the second string takes 5006 bytes, more than a 4 KiB page, so
        // the copy has to carry on across a page boundary.
        std::vector<std::string> envp = {"A=1", "LONG=" + std::string(5000, 'x')};
        result = exectest::execve("/bin/prog", &argv, &envp, &at);
        if (result == 0) {
            out = exectest::user_strings(seen.arg_pos, exectest::TST_STACK_TOP - 4);
            comm = current->comm;
            args_start = current->mm->args_start;
            mm_stack_start = current->mm->stack_start;
        }
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(seen.argc, 3);
    EXPECT_EQ(seen.envc, 2);
    EXPECT_EQ(out, (std::vector<std::string>{"first", "second", "", "A=1", "LONG=" + std::string(5000, 'x'),
                                             "/bin/prog"}));
    // The command name comes from the last component of the path, not from argv[0], which is
    // "first" here.
    EXPECT_EQ(comm, "prog");
    EXPECT_EQ(args_start, seen.arg_pos);
    EXPECT_EQ(mm_stack_start, seen.arg_pos);
    // The name was copied first, so it ends just below the top word.
    EXPECT_EQ(seen.execfn_pos, exectest::TST_STACK_TOP - 4 - sizeof("/bin/prog"));
    // The stack moved to the loader's top and grew 128 KiB below the strings.
    EXPECT_EQ(seen.stack_end, exectest::TST_STACK_TOP);
    // In numbers: the six strings take 6 + 7 + 1 + 4 + 5006 + 10 = 5034 bytes, so arg_pos is
    // 0xbf000000 - 4 - 5034 = 0xbeffec52. Its page starts at 0xbeffe000, and the mapping has to
    // reach down to 0xbefde000 or lower.
    EXPECT_LE(seen.stack_start, (seen.arg_pos & ~0xffful) - 0x20000);
    EXPECT_FALSE(seen.stack_flags & VM_EXEC);
    EXPECT_FALSE(seen.stack_flags & VM_STACK_INCOMPLETE_SETUP);
}

TEST_F(ExecTest, AnEmptyArgvBecomesOneEmptyStringAndWarnsOnce)
{
    program("/prog");
    // The log keeps what earlier cases, or an earlier run of this one,
    // printed; each case starts with the once-only warnings re-armed.
    const std::string warning = "process 'noargs' launched '/prog' with NULL argv: empty string added";
    const size_t before = count_of(kernel_log(), warning);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        seen = {};
        long result = 1;
        std::vector<std::string> out;
        // The process name is part of the warning's text. A successful exec renames the process,
        // but each round starts a new one, so both rounds would print the same line if the warning
        // were repeated.
        int status = exectest::run_process(
            [&] {
                unsigned long at = U;
                std::vector<std::string> none;
                // Round 0 passes a null argv pointer, round 1 a valid vector that holds nothing
                // but its terminator. Both must give the new program an argc of 1.
                result = exectest::execve("/prog", round ? &none : nullptr, nullptr, &at);
                if (result == 0)
                    out = exectest::user_strings(seen.arg_pos, exectest::TST_STACK_TOP - 4);
            },
            "noargs");
        EXPECT_EQ(status, 0);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(seen.argc, 1);
        EXPECT_EQ(out, (std::vector<std::string>{"", "/prog"}));
    }
    EXPECT_EQ(count_of(kernel_log(), warning), before + 1);
}

TEST_F(ExecTest, UnreadableVectorsFault)
{
    program("/prog");
    struct row {
        const char* what;
        unsigned long argv, envp;  // 0: a good vector
    };
    // The child has memory mapped from 0x20000000 up to 0x20040000 only, so 0x10 and 0x7000fff0
    // both miss it. The vector that is not under test stays readable, which pins the fault on the
    // other one.
    for (row r : {row{"argv outside memory", 0x10, 0}, row{"envp outside memory", 0, 0x7000fff0}}) {
        SCOPED_TRACE(r.what);
        long result = 1;
        exectest::run_process([&] {
            unsigned long at = U;
            unsigned long name = exectest::user_string("/prog", &at);
            unsigned long good = exectest::user_vector({"prog"}, &at);
            // Calls the handler directly, since the execve helper builds its vectors from strings
            // and has no way to pass a bad address.
            result = host_syscall(exectest::NR_EXECVE, name, r.argv ? r.argv : good, r.envp ? r.envp : good);
        });
        EXPECT_EQ(result, -EFAULT);
    }
    // A string pointer into nothing.
    long result = 1;
    exectest::run_process([&] {
        unsigned long at = U;
        unsigned long name = exectest::user_string("/prog", &at);
        // User pointers are 32 bits wide, hence u32. The vector itself can be read and is properly
        // ended; the fault has to come from following its first entry.
        u32 vec[2] = {0x7000fff0, 0};
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), vec, sizeof vec), 0u);
        result = host_syscall(exectest::NR_EXECVE, name, at, 0);
    });
    EXPECT_EQ(result, -EFAULT);
}

// ---- Write denial ----

TEST_F(ExecTest, AFileOpenForWritingDoesNotRun)
{
    program("/prog");
    int err = 0;
    // An open writer holds the inode's write count above zero for as long as the file stays open,
    // and the exec has to refuse to run the file meanwhile.
    file* writer = open("/prog", O_WRONLY, &err);
    ASSERT_NE(writer, nullptr);
    long result = 1;
    exectest::run_process([&] {
        unsigned long at = U;
        std::vector<std::string> argv = {"prog"};
        result = exectest::execve("/prog", &argv, nullptr, &at);
    });
    EXPECT_EQ(result, -ETXTBSY);
    EXPECT_EQ(seen.loads, 0);
    fput(writer);
    settle();
    // A count of zero shows that the writer's share is gone and that the refused exec left no
    // write denial behind; a leftover denial would make it negative.
    EXPECT_EQ(atomic_read(&ino("/prog")->i_writecount), 0);
}

// Registrations belong to an address space, and the run queue keeps a copy of the state for the
// one it is running. An exec has to clear both, or the copy would describe a program that is gone.
TEST_F(ExecTest, TheNewProgramStartsWithoutMembarrierRegistrations)
{
    program("/prog");
    long result = 1;
    int mirror_before = -1, mirror_after = -1, state_after = -1;
    exectest::run_process([&] {
        ASSERT_EQ(do_membarrier(16, 0, 0), 0);  // register private expedited
        // Read before the exec to prove that the copy was set; otherwise the zero expected
        // afterwards would show nothing.
        mirror_before = this_rq()->membarrier_state;
        unsigned long at = U;
        std::vector<std::string> argv = {"prog"};
        result = exectest::execve("/prog", &argv, nullptr, &at);
        mirror_after = this_rq()->membarrier_state;
        state_after = atomic_read(&current->mm->membarrier_state);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mirror_before, 0x2);
    EXPECT_EQ(mirror_after, 0) << "the run queue mirrors the new address space";
    EXPECT_EQ(state_after, 0);
}

TEST_F(ExecTest, ARunningProgramCannotBeOpenedForWriting)
{
    program("/prog");
    // Static because the thread function captures nothing, as a plain function pointer requires,
    // and volatile because each side polls a flag that the other one sets. Statics keep their
    // values between runs of the test, hence the explicit resets.
    static volatile bool release;
    static volatile bool running;
    release = false;
    running = false;
    long result = 1;
    // run_process would wait for the child to end, but this test has to act while the program is
    // still running. The thread writes into result in this frame, which stays alive because the
    // test waits for the child below.
    int nr = kernel_thread(
        [](void* arg) -> int {
            exectest::enter_user_space();
            {
                // The inner block destroys the vector and the path string before do_exit, which
                // does not return and so would never run their destructors.
                unsigned long at = U;
                std::vector<std::string> argv = {"prog"};
                *static_cast<long*>(arg) = exectest::execve("/prog", &argv, nullptr, &at);
            }
            // Set whether or not the exec succeeded, so a failure shows up in the check of result
            // and does not leave the test polling for ever.
            running = true;
            while (!release)
                schedule_timeout_interruptible(1);
            do_exit(0);
        },
        &result, "runner", SIGCHLD);
    ASSERT_GT(nr, 0);
    while (!running)
        schedule_timeout_interruptible(1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(try_open("/prog", O_WRONLY), -ETXTBSY) << "the image of a running program";
    EXPECT_EQ(try_open("/prog", O_RDONLY), 0);
    // The write attempt above must come before this line, since the denial lasts only while the
    // program runs. The wait and settle() then have to come before the last check.
    release = true;
    EXPECT_EQ(kernel_wait4(nr, nullptr, 0, nullptr), nr);
    settle();
    EXPECT_EQ(try_open("/prog", O_WRONLY), 0) << "writable again once the program is gone";
}

// ---- Opening ----

TEST_F(ExecTest, OpeningRules)
{
    program("/prog");
    program("/noexec", LOAD_PLAIN);
    // Mode 0644 has no execute bit for owner, group or others, so the refusal does not depend on
    // which of them the caller counts as.
    chmod("/noexec", 0644);
    ASSERT_EQ(mkdir("/dir"), 0);
    struct row {
        const char* path;
        int fd;
        unsigned flags;
        long result;
    };
    // An empty path without AT_EMPTY_PATH is -ENOENT, like a missing file. AT_SYMLINK_NOFOLLOW
    // changes nothing for /prog, which is not a link; the case after the loop shows where it does
    // matter.
    const row rows[] = {
        {"/prog", AT_FDCWD, 0, 0},
        {"/prog", AT_FDCWD, 0x2, -EINVAL},  // a flag outside the two accepted
        {"/prog", AT_FDCWD, AT_SYMLINK_NOFOLLOW, 0},
        {"/missing", AT_FDCWD, 0, -ENOENT},
        {"/dir", AT_FDCWD, 0, -EACCES},
        {"/noexec", AT_FDCWD, 0, -EACCES},
        {"", AT_FDCWD, 0, -ENOENT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        SCOPED_TRACE(r.flags);
        long result = 1;
        exectest::run_process([&] {
            unsigned long at = U;
            result = exectest::execveat(r.fd, r.path, {"x"}, r.flags, &at);
        });
        EXPECT_EQ(result, r.result);
    }
    ASSERT_EQ(symlink("/link", "/prog"), 0);
    long result = 1;
    exectest::run_process([&] {
        unsigned long at = U;
        result = exectest::execveat(AT_FDCWD, "/link", {"x"}, AT_SYMLINK_NOFOLLOW, &at);
    });
    EXPECT_EQ(result, -ELOOP) << "a last link is not followed";
}

// ---- Names from descriptors ----

TEST_F(ExecTest, DescriptorNames)
{
    ASSERT_EQ(mkdir("/bin"), 0);
    program("/bin/tool");
    ASSERT_EQ(mkdir("/bin2"), 0);
    program("/bin2/other");
    struct row {
        const char* what;
        const char* open_path;
        bool cloexec;
        const char* name;
        unsigned flags;
        // An expected name with the descriptor left open, because its number is known only once
        // the child has allocated it. With descriptor 3, "/dev/fd/%d/other" becomes
        // "/dev/fd/3/other".
        std::string filename_fmt;  // %d is the descriptor
        bool comm_from_dentry;
        bool inaccessible;
        std::string comm;
    };
    // A name is inaccessible when it leads through a descriptor that the exec closes. The last row
    // has such a descriptor too, but an absolute path does not go through it, so the flag stays
    // clear.
    const row rows[] = {
        {"empty name", "/bin/tool", false, "", AT_EMPTY_PATH, "/dev/fd/%d", true, false, "tool"},
        {"empty name, close-on-exec", "/bin/tool", true, "", AT_EMPTY_PATH, "/dev/fd/%d", true, true, "tool"},
        {"relative name", "/bin2", false, "other", 0, "/dev/fd/%d/other", false, false, "other"},
        {"relative name, close-on-exec", "/bin2", true, "other", 0, "/dev/fd/%d/other", false, true, "other"},
        {"absolute name ignores the descriptor", "/bin2", true, "/bin/tool", 0, "/bin/tool", false, false, "tool"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        seen = {};
        long result = 1;
        int fd = -1;
        std::string comm;
        exectest::run_process([&] {
            int err = 0;
            file* f = open(r.open_path, O_RDONLY, &err);
            ASSERT_NE(f, nullptr);
            fd = get_unused_fd_flags(r.cloexec ? O_CLOEXEC : 0);
            ASSERT_GE(fd, 0);
            // The descriptor table takes over the reference to the file, so the test does not drop
            // it itself; it goes when the descriptor is closed, at the exec or with the process.
            fd_install(unsigned(fd), f);
            unsigned long at = U;
            result = exectest::execveat(fd, r.name, {"argv0"}, r.flags, &at);
            comm = current->comm;
        });
        ASSERT_EQ(result, 0);
        char expect[64];
        std::snprintf(expect, sizeof expect, r.filename_fmt.c_str(), fd);
        EXPECT_EQ(seen.filename, expect);
        EXPECT_EQ(seen.comm_from_dentry, r.comm_from_dentry);
        EXPECT_EQ((seen.exec_flags & BINPRM_FLAGS_PATH_INACCESSIBLE) != 0, r.inaccessible);
        // With an empty name the path ends in the descriptor's number, which would make a useless
        // command name. The directory entry supplies "tool" in that case; the other rows use the
        // last component of the path.
        EXPECT_EQ(comm, r.comm);
    }
}

TEST_F(ExecTest, ACloseOnExecDescriptorNameCannotBeHandedOn)
{
    // The redirecting format puts the name of the file being run into the new argument list. A
    // name below /dev/fd works only while the descriptor is open, so rdr_load refuses with -ENOENT
    // when it is closed at exec and otherwise goes on to /prog.
    write_file("/script", exectest::RDR_MAGIC + "/prog");
    program("/prog");
    for (bool cloexec : {false, true}) {
        SCOPED_TRACE(cloexec);
        seen = {};
        long result = 1;
        exectest::run_process([&] {
            int err = 0;
            file* f = open("/script", O_RDONLY, &err);
            ASSERT_NE(f, nullptr);
            int fd = get_unused_fd_flags(cloexec ? O_CLOEXEC : 0);
            fd_install(unsigned(fd), f);
            unsigned long at = U;
            result = exectest::execveat(fd, "", {"script"}, AT_EMPTY_PATH, &at);
        });
        EXPECT_EQ(result, cloexec ? -ENOENT : 0);
    }
}

// ---- The search through the formats ----

std::vector<std::string> tried;
// A loader is handed nothing but the exec record and cannot tell which format it was called for.
// Instantiating it once per letter gives each probe its own function, and so its own mark in
// tried.
template <char Id>
int probe_load(bprm*)
{
    tried.push_back(std::string(1, Id));
    // -ENOEXEC means "not mine" and lets the search move on to the next format.
    return -ENOEXEC;
}
binfmt probe_a = {.lh = {}, .owner = nullptr, .load_binary = probe_load<'a'>, .load_shlib = nullptr,
                  .core_dump = nullptr, .min_coredump = 0};
binfmt probe_b = {.lh = {}, .owner = nullptr, .load_binary = probe_load<'b'>, .load_shlib = nullptr,
                  .core_dump = nullptr, .min_coredump = 0};
binfmt probe_c = {.lh = {}, .owner = nullptr, .load_binary = probe_load<'c'>, .load_shlib = nullptr,
                  .core_dump = nullptr, .min_coredump = 0};

TEST_F(ExecTest, FormatsAreTriedFromTheHeadAndAModuleIsAskedForOnce)
{
    // The tests' own formats come first: a at the head, then the others.
    __register_binfmt(&probe_b, 1);
    // Inserted at the head after probe_b and so in front of it. Of the formats registered here the
    // order is now a, b, tst_format, rdr_format, c.
    __register_binfmt(&probe_a, 1);
    register_binfmt(&probe_c);  // behind the test formats
    struct row {
        const char* what;
        // A std::string and not a C string, because contents may hold NUL bytes. The binary rows
        // give an explicit length of 4, without which the one that starts with zeros would be
        // empty.
        std::string contents;
        int request_result;
        long result;
        std::vector<std::string> tried;
        std::vector<std::string> requests;
    };
    // The module name is made of the third and fourth bytes in file order: 01 02 ca fe asks for
    // "binfmt-cafe". When the request succeeds the list is walked a second time, which gives six
    // tries, and a second miss ends in -ENOEXEC without another request. In the last row
    // tst_format takes the file, so c behind it is not reached.
    const row rows[] = {
        {"printable start: no request", "plain text\n", -ENOENT, -ENOEXEC, {"a", "b", "c"}, {}},
        {"tab and newline are printable", "\t\n  rest", -ENOENT, -ENOEXEC, {"a", "b", "c"}, {}},
        {"binary start: one request that fails", std::string("\x01\x02\xca\xfe", 4), -ENOENT, -ENOEXEC,
         {"a", "b", "c"}, {"binfmt-cafe"}},
        {"a loaded module: the list once more", std::string("\x00\x00\x00\x07", 4), 0, -ENOEXEC,
         {"a", "b", "c", "a", "b", "c"}, {"binfmt-0007"}},
        {"a taken file stops the search", exectest::TST_MAGIC + "0", -ENOENT, 0, {"a", "b"}, {}},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = "/f" + std::to_string(n++);
        write_file(path, r.contents);
        tried.clear();
        module_requests.clear();
        module_request_result = r.request_result;
        long result = 1;
        exectest::run_process([&] {
            unsigned long at = U;
            std::vector<std::string> argv = {"f"};
            result = exectest::execve(path, &argv, nullptr, &at);
        });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(tried, r.tried);
        EXPECT_EQ(module_requests, r.requests);
    }
    // Back to the value it starts with, so later tests do not inherit the answer of the last row.
    module_request_result = -ENOENT;
    // The fixture's TearDown knows only its own two formats. Probes left in the list would be
    // called, and would be registered twice if this test ran again.
    unregister_binfmt(&probe_c);
    unregister_binfmt(&probe_a);
    unregister_binfmt(&probe_b);
    EXPECT_EQ(probe_a.lh.next, reinterpret_cast<list_head*>(0x100)) << "unlinked entries are poisoned";
    EXPECT_EQ(probe_a.lh.prev, reinterpret_cast<list_head*>(0x122));
}

TEST_F(ExecTest, FiveRedirectionsRunAndASixthLoops)
{
    program("/prog");
    // /dN/r1 -> /dN/r2 -> ... -> /dN/rN -> /prog
    for (int n : {5, 6}) {
        SCOPED_TRACE(n);
        std::string dir = "/d" + std::to_string(n);
        ASSERT_EQ(mkdir(dir), 0);
        for (int i = 1; i <= n; ++i) {
            // The last file names the real program and the others name their successor. With n =
            // 5, r4 holds "/d5/r5" and r5 holds "/prog", so the program is reached after five
            // redirections.
            std::string next = i == n ? "/prog" : dir + "/r" + std::to_string(i + 1);
            write_file(dir + "/r" + std::to_string(i), exectest::RDR_MAGIC + next);
        }
        seen = {};
        long result = 1;
        std::vector<std::string> out;
        exectest::run_process([&] {
            unsigned long at = U;
            std::vector<std::string> argv = {"r1", "arg"};
            result = exectest::execve(dir + "/r1", &argv, nullptr, &at);
            if (result == 0)
                out = exectest::user_strings(seen.arg_pos, exectest::TST_STACK_TOP - 4);
        });
        if (n == 5) {
            ASSERT_EQ(result, 0);
            // The two names part ways on the first redirection: filename stays what the caller
            // asked for, while interp_name follows each redirection to the program that is finally
            // loaded.
            EXPECT_EQ(seen.filename, "/d5/r1");
            EXPECT_EQ(seen.interp_name, "/prog");
            // Each pass replaced argv[0] by its target and put the file run
            // before it after it.
            EXPECT_EQ(out, (std::vector<std::string>{"/prog", "/d5/r5", "/d5/r4", "/d5/r3", "/d5/r2", "/d5/r1", "arg",
                                                     "/d5/r1"}));
        } else {
            EXPECT_EQ(result, -ELOOP);
            EXPECT_EQ(seen.loads, 0);
        }
        EXPECT_EQ(atomic_read(&ino("/prog")->i_writecount), 0) << "every denial was lifted";
        // The files along the chain are opened for execution too, so each has a denial of its own
        // to give back, after the chain that fails as well as the one that runs.
        for (int i = 1; i <= n; ++i)
            EXPECT_EQ(atomic_read(&ino(dir + "/r" + std::to_string(i))->i_writecount), 0);
    }
}

// ---- Set-id programs and the dumpable mode ----

TEST_F(ExecTest, SetIdProgramsAndTheDumpableMode)
{
    program("/suid_root");
    chmod("/suid_root", 04755);
    program("/sgid");
    chown("/sgid", 0, 50);
    // The mode is set after the owner and after the contents, because both a chown and a write can
    // strip set-id bits from a regular file.
    chmod("/sgid", 02755);
    program("/sgid_no_gx");
    chown("/sgid_no_gx", 0, 50);
    // Mode 02745 gives the group read permission only. Set-group-id without group execute is not a
    // request to change the group, so the caller keeps group 100; it may run the file through the
    // execute bit for others.
    chmod("/sgid_no_gx", 02745);
    program("/plain");
    program("/unreadable");
    // The caller falls under "others", which have execute but not read permission. A core dump
    // would give the contents away, so the process may not be plainly dumpable.
    chmod("/unreadable", 0711);
    mount_in_namespace();
    struct row {
        const char* what;
        const char* path;
        bool no_new_privs;
        int suid_dumpable;
        kuid_t euid;
        kgid_t egid;
        int dumpable;
        bool secure;
    };
    // A program that gains ids, or that its caller cannot read, gets the system-wide suid_dumpable
    // as its mode; the rest get 1. The secure flag follows the change of ids alone, so the
    // unreadable program is not secure although its mode is 0. No-new-privileges cancels the
    // change of ids and with it both effects.
    const row rows[] = {
        {"plain program", "/plain", false, 0, 1000, 100, 1, false},
        {"set-user-id root", "/suid_root", false, 0, 0, 100, 0, true},
        {"set-user-id root, suid_dumpable 2", "/suid_root", false, 2, 0, 100, 2, true},
        {"set-user-id under no-new-privileges", "/suid_root", true, 0, 1000, 100, 1, false},
        {"set-group-id", "/sgid", false, 0, 1000, 50, 0, true},
        {"set-group-id without group execute", "/sgid_no_gx", false, 0, 1000, 100, 1, false},
        {"executable but unreadable", "/unreadable", false, 0, 1000, 100, 0, false},
        {"executable but unreadable, suid_dumpable 1", "/unreadable", false, 1, 1000, 100, 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        suid_dumpable = r.suid_dumpable;
        seen = {};
        long result = 1;
        kuid_t euid = 0;
        kgid_t egid = 0;
        int dumpable = -1;
        exectest::run_process([&] {
            // The child gives up its ids before the exec, so an effective uid of 0 afterwards can
            // only come from the file. The credentials and the flag set below end with this child,
            // and the next row starts afresh.
            exectest::become_user(1000, 100);
            if (r.no_new_privs)
                orvek::fetch_or(&current->atomic_flags, 1ul << PFA_NO_NEW_PRIVS);
            unsigned long at = U;
            std::vector<std::string> argv = {"x"};
            result = exectest::execve(r.path, &argv, nullptr, &at);
            euid = current_cred()->euid;
            egid = current_cred()->egid;
            dumpable = get_dumpable(current->mm);
        });
        ASSERT_EQ(result, 0);
        EXPECT_EQ(euid, r.euid);
        EXPECT_EQ(egid, r.egid);
        EXPECT_EQ(dumpable, r.dumpable);
        EXPECT_EQ(seen.secure_exec, r.secure);
    }
}

TEST_F(ExecTest, ANosuidMountKeepsTheCallersIds)
{
    program("/suid_root");
    chmod("/suid_root", 04755);
    mount_in_namespace();
    m->mnt_flags |= MNT_NOSUID;
    long result = 1;
    kuid_t euid = 0;
    int dumpable = -1;
    exectest::run_process([&] {
        exectest::become_user(1000, 100);
        unsigned long at = U;
        std::vector<std::string> argv = {"x"};
        result = exectest::execve("/suid_root", &argv, nullptr, &at);
        euid = current_cred()->euid;
        dumpable = get_dumpable(current->mm);
    });
    // Cleared before the first ASSERT, which leaves the function on failure and would otherwise
    // keep the flag on the mount.
    m->mnt_flags &= ~MNT_NOSUID;
    ASSERT_EQ(result, 0);
    EXPECT_EQ(euid, 1000u);
    // No ids were gained, so the mode is the ordinary 1 and not the value of suid_dumpable.
    EXPECT_EQ(dumpable, 1);
}

TEST(DumpableMode, SetKeepsTheOtherBitsAndRefusesModesAboveTwo)
{
    auto mm = std::make_unique<mm_struct>();
    // The mode sits in the lowest two bits, which are clear in 0xf0f0, so a stray change to any
    // other bit shows up in the comparisons. Were mode 3 accepted, the last one would find 0xf0f3.
    mm->mm_flags = 0xf0f0 | 1;
    set_dumpable(mm.get(), 2);
    EXPECT_EQ(mm->mm_flags, 0xf0f0ul | 2);
    EXPECT_EQ(get_dumpable(mm.get()), 2);
    set_dumpable(mm.get(), 0);
    EXPECT_EQ(mm->mm_flags, 0xf0f0ul);
    set_dumpable(mm.get(), 3);
    EXPECT_EQ(mm->mm_flags, 0xf0f0ul) << "refused, nothing changed";
}

TEST(CommandName, CutToFifteenAndZeroFilled)
{
    auto task = std::make_unique<task_struct>();
    task_struct& t = *task;
    // Filled with a visible letter so that the zeros checked below must have been written by the
    // call.
    std::memset(t.comm, 'z', sizeof t.comm);
    __set_task_comm(&t, "a-very-long-program-name", true);
    EXPECT_EQ(std::string(t.comm), "a-very-long-pro");
    EXPECT_EQ(t.comm[15], '\0');
    // A short name after a long one: bytes 2 to 15 must be zero, or the tail of the earlier name
    // would stay in the buffer behind the terminator.
    __set_task_comm(&t, "sh", true);
    for (int i = 2; i < 16; ++i)
        EXPECT_EQ(t.comm[i], '\0') << i;
    // A buffer smaller than the name's own field: seven characters and the NUL fit, which cuts
    // "abcdefghij" to "abcdefg".
    char buf[8];
    std::memset(buf, 'q', sizeof buf);
    __set_task_comm(&t, "abcdefghij", true);
    EXPECT_EQ(std::string(__get_task_comm(buf, sizeof buf, &t)), "abcdefg");
    // A buffer larger than the 16-byte field: the name takes bytes 0 to 9, and the rest has to be
    // zeroed up to byte 19, not just to the end of the field.
    char big[20];
    std::memset(big, 'q', sizeof big);
    __get_task_comm(big, sizeof big, &t);
    for (int i = 10; i < 20; ++i)
        EXPECT_EQ(big[i], '\0') << i;
}

// ---- After the point of no return ----

TEST_F(ExecTest, AFailureAfterTheCommitKillsWithSigsegv)
{
    // This loader returns -ENOMEM once begin_new_exec has succeeded. By then the old address space
    // is gone, so there is no program left to hand the error to and the process has to die.
    program("/bad", LOAD_FAIL_AFTER_COMMIT);
    static volatile bool returned;
    returned = false;
    // Nothing of the dying program's frame owns memory: it never unwinds.
    const std::vector<std::string> argv = {"bad"};
    int status = exectest::run_process([&] {
        unsigned long at = U;
        exectest::execve("/bad", &argv, nullptr, &at);
        returned = true;
    });
    // The record starts with a commit_result of 1, so a 0 proves both that the loader ran and that
    // the failure came after the commit.
    EXPECT_EQ(seen.commit_result, 0);
    // The low seven bits of a wait status hold the signal that ended the process.
    EXPECT_EQ(status & 0x7f, SIGSEGV) << "killed by SIGSEGV";
    EXPECT_FALSE(returned) << "the old program never sees the result";
}

TEST_F(ExecTest, AnExecutableStackWarnsOnlyTheFirstTime)
{
    program("/xs", LOAD_EXEC_STACK);
    for (int round = 0; round < 2; ++round) {
        seen = {};
        long result = 1;
        exectest::run_process([&] {
            unsigned long at = U;
            std::vector<std::string> argv = {"xs"};
            result = exectest::execve("/xs", &argv, nullptr, &at);
        });
        ASSERT_EQ(result, 0);
        // The stack must be executable in both rounds; it is only the message that is limited to
        // the first.
        EXPECT_TRUE(seen.stack_flags & VM_EXEC);
    }
    EXPECT_EQ(count_of(kernel_log(), "started with executable stack"), 1u);
}

TEST_F(ExecTest, TheStackLimitPairIsWrittenBackWhole)
{
    filename* name = getname_kernel("/prog");
    bprm* b = alloc_bprm(AT_FDCWD, name);
    ASSERT_FALSE(IS_ERR(b));
    u32* rlim = current->signal->rlimits[RLIMIT_STACK_INDEX];
    // This test runs in the test's own process and not in a child, so the limits it changes have
    // to be put back at the end.
    const u32 saved[2] = {rlim[0], rlim[1]};
    b->stack_limit[0] = 8u << 20;
    b->stack_limit[1] = 16u << 20;
    // Lowered from outside while the exec ran.
    rlim[0] = rlim[1] = 4u << 20;
    // Writes back both values held in the exec record. Restoring the current value alone would
    // leave 8 MiB above a maximum of 4 MiB.
    finalize_exec(b);
    EXPECT_EQ(rlim[0], 8u << 20);
    EXPECT_EQ(rlim[1], 16u << 20) << "the current value never lies above the maximum";
    rlim[0] = saved[0];
    rlim[1] = saved[1];
    free_bprm(b);
    putname(name);
}

// ---- De-threading ----

struct group_state {
    // Written by the leader before it creates the second thread, which is why it can be compared
    // with the ids the thread sees after its exec.
    volatile int leader_pid = 0;
    volatile bool leader_running = false;
    // Starts at 1, which is neither success nor a negative error code, so an exec that never
    // returned cannot pass for either.
    long result = 1;
    int pid_after = 0, tgid_after = 0;
    bool alone = false;
    int exit_signal = 0;
    bool leader = false;
};

// Runs as a non-leader thread of the child and calls exec there. The object behind arg lives in
// the test's frame, outside the address space that the exec replaces, so it can still be written
// afterwards.
int second_thread(void* arg)
{
    auto* g = static_cast<group_state*>(arg);
    task_struct* self = current;
    // Does by hand the part of enter_user_space that applies here. Calling that function would
    // give the thread a new mm, whereas it has to share the leader's; only the page directory is
    // loaded and old translations are flushed.
    self->flags &= ~PF_KTHREAD;
    self->thread.page_dir = reinterpret_cast<unsigned long>(self->mm->pgd);
    local_flush_tlb_all();
    // Holds the exec back until the leader has finished creating this thread and is about to enter
    // its loop of calls, so that there is a live leader to remove.
    while (!g->leader_running)
        schedule_timeout_interruptible(1);
    {
        unsigned long at = U + 0x1000;
        std::vector<std::string> argv = {"prog"};
        g->result = exectest::execve("/prog", &argv, nullptr, &at);
    }
    // current is still this task, but the exec has given it the identity of the process. The
    // values are copied out now because do_exit ends the task.
    g->pid_after = current->pid;
    g->tgid_after = current->tgid;
    g->alone = thread_group_empty(current);
    g->exit_signal = current->exit_signal;
    g->leader = current->group_leader == current;
    do_exit(0);
}

TEST_F(ExecTest, ExecFromASecondThreadTakesOverTheProcess)
{
    program("/prog");
    group_state g;
    int status = exectest::run_process([&] {
        g.leader_pid = current->pid;
        kernel_clone_args args = {};
        // Threads of one process must share signal handlers, and sharing those requires a shared
        // address space, so CLONE_THREAD needs both of the first two flags.
        args.flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FS | CLONE_FILES;
        args.fn = second_thread;
        args.fn_arg = &g;
        args.kthread = 1;
        ASSERT_GT(kernel_clone(&args), 0);
        g.leader_running = true;
        // The leader keeps making calls until the exec kills it.
        for (;;) {
            host_syscall(exectest::NR_GETPID);
            schedule_timeout_interruptible(1);
        }
    });
    // run_process waits for the pid it was given, which was the leader's. The second thread now
    // owns that pid, so the wait ends with its exit code 0 and not with the killing of the old
    // leader.
    EXPECT_EQ(status, 0) << "the process ends with the exit of its new program";
    EXPECT_EQ(g.result, 0);
    EXPECT_EQ(g.pid_after, g.leader_pid) << "the caller took the leader's id";
    EXPECT_EQ(g.tgid_after, g.leader_pid);
    EXPECT_TRUE(g.alone);
    EXPECT_TRUE(g.leader);
    // A thread sends its parent no signal on exit, but a process does. The caller must take this
    // over with the leader's place, or the parent would not be told of the end.
    EXPECT_EQ(g.exit_signal, SIGCHLD);
}

// ---- The kernel's own program start ----

TEST_F(ExecTest, KernelExecveStartsAProgramFromATaskWithoutAMap)
{
    program("/sbin_init");
    // Strings that share a page, and one that runs across a page boundary.
    static const std::string long_env = "LONG=" + std::string(5000, 'x');
    struct row {
        const char* what;
        bool kernel_thread;
        std::vector<const char*> argv;
        std::vector<const char*> envp;
        long result;
    };
    // An empty argv is refused with -EINVAL here, while the system call adds an empty string. A
    // task still marked as a kernel thread is refused as well.
    const row rows[] = {
        {"first program", false, {"/sbin_init", "arg", nullptr}, {"HOME=/", "TERM=orvek", nullptr}, 0},
        {"strings across a page", false, {"/sbin_init", "arg", nullptr}, {"A=1", long_env.c_str(), "B=2", nullptr},
         0},
        {"empty argv", false, {nullptr}, {"HOME=/", nullptr}, -EINVAL},
        {"from a kernel thread", true, {"/sbin_init", nullptr}, {"HOME=/", nullptr}, -EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        seen = {};
        long result = 1;
        bool has_mm = false;
        std::vector<std::string> out;
        std::function<void()> body = [&] {
            // Clearing the flag is the one difference between a task that may start a program and
            // the kernel thread of the last row.
            if (!r.kernel_thread)
                current->flags &= ~PF_KTHREAD;
            // The vectors and strings lie in kernel memory, so they are passed as plain null-ended
            // arrays and need no user mapping, which the task does not have yet.
            result = kernel_execve("/sbin_init", r.argv.data(), r.envp.data());
            has_mm = current->mm != nullptr;
            if (result == 0)
                out = exectest::user_strings(seen.arg_pos, exectest::TST_STACK_TOP - 4);
        };
        // No map of its own, as PID 1 has before its first program.
        int nr = kernel_thread(
            [](void* arg) -> int {
                (*static_cast<std::function<void()>*>(arg))();
                do_exit(0);
            },
            &body, "kexec", SIGCHLD);
        ASSERT_GT(nr, 0);
        EXPECT_EQ(kernel_wait4(nr, nullptr, 0, nullptr), nr);
        EXPECT_EQ(result, r.result);
        // A task that had no address space gains one only if the exec succeeds; both refusals must
        // leave it without.
        EXPECT_EQ(has_mm, r.result == 0);
        if (r.result == 0) {
            std::vector<std::string> want = {"/sbin_init", "arg"};
            // The null entry that ends the vector is not a string and is skipped. The file name
            // added below closes the string area, as it does for the system call.
            for (const char* e : r.envp)
                if (e)
                    want.push_back(e);
            want.push_back("/sbin_init");
            EXPECT_EQ(out, want);
        }
    }
}

// ---- A tracer ----

TEST_F(ExecTest, AClassicTracerGetsSigtrapAfterTheExec)
{
    program("/prog");
    long result = 1;
    bool trapped = false;
    int unsafe = 0;
    exectest::run_process([&] {
        // Held pending, so that no tracer stop is needed to see it.
        orvek::sigset_t blocked{};
        sigaddset(&blocked, SIGTRAP);
        set_current_blocked(&blocked);
        // Marks the process as traced without a real tracer. The exec then has to note the tracing
        // in the unsafe mask and, as no exec event was asked for, raise a plain SIGTRAP.
        current->ptrace_flags = TRACE_ATTACHED;
        unsigned long at = U;
        result = exectest::execve("/prog", nullptr, nullptr, &at);
        // Taken back by hand, as it was set by hand: there is no tracer that could detach.
        current->ptrace_flags = 0;
        trapped = sigismember(&current->pending.signal, SIGTRAP);
        unsafe = seen.unsafe_mask;
    });
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(trapped);
    // Tests the one bit and not the whole mask, so other reasons for caution may be set beside it.
    EXPECT_EQ(unsafe & LSM_UNSAFE_PTRACE, LSM_UNSAFE_PTRACE);
}

}  // namespace

// ---- "suid_dumpable" ----

namespace {

using exectest::sysctl_call;

TEST(SuidDumpable, RangeZeroToTwoAndTheWarningOnEveryCallAtTwo)
{
    // The table may already be registered by the time this test runs, so it is set up only when
    // the lookup finds nothing.
    if (!find_sysctl_entry("fs", "suid_dumpable"))
        init_fs_exec_sysctls();
    ctl_table* t = find_sysctl_entry("fs", "suid_dumpable");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mode, 0644);
    // This test has no fixture to restore the setting, so it keeps the old value and puts it back
    // at the end.
    int saved = suid_dumpable;
    const std::string warning = "Unsafe core_pattern used with fs.suid_dumpable=2.";
    size_t before = count_of(kernel_log(), warning);
    EXPECT_EQ(sysctl_call(t, 1, "1"), 0);
    EXPECT_EQ(suid_dumpable, 1);
    EXPECT_EQ(count_of(kernel_log(), warning), before) << "no warning below 2";
    EXPECT_EQ(sysctl_call(t, 1, "3"), -EINVAL);
    EXPECT_EQ(suid_dumpable, 1) << "out of range: unchanged";
    EXPECT_EQ(sysctl_call(t, 1, "2"), 0);
    EXPECT_EQ(suid_dumpable, 2);
    std::string text;
    // A read gets the whole 256-byte buffer, and the handler sets the length to what it wrote: two
    // bytes, the digit and a newline.
    EXPECT_EQ(sysctl_call(t, 0, "", &text), 0);
    EXPECT_EQ(text, "2\n");
    std::string log = kernel_log();
    // The text may already be in the log from earlier runs, so the growth is what counts. Writing
    // 1 and the refused 3 add nothing, as the value is 1 after both; writing 2 adds one line and
    // reading it back another.
    EXPECT_EQ(count_of(log, warning), before + 2) << "the write and the read both warn";
    EXPECT_NE(log.find("Pipe handler or fully qualified core dump path required."), std::string::npos);
    EXPECT_NE(log.find("Set kernel.core_pattern before fs.suid_dumpable."), std::string::npos);
    suid_dumpable = saved;
}

}  // namespace
