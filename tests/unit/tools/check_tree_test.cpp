// The tree checks of tools/check-tree, run over small trees written for each
// case: a name is declared once in the headers a target sees and not again
// in a source file, a private helper or constant has one home (whatever its
// parameters and locals are called, under another name too, and a constant
// or object-like macro however its value is spelled), no name of a build's
// kernel objects is defined both weak and strong, a built-in platform
// driver registers through its macro, and every stand-in's mark is listed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What a finished command leaves behind. The tests compare `status` first and print `output` with
// a failed expectation, so the tool's own words show up in the test log.
struct outcome {
    // The command's exit code, or -1 when it could not be started or its shell did not exit
    // normally. The tests expect only 0 or 1, so -1 fails them all.
    int status;
    // Standard output and standard error together, so a finding is found whichever stream carries
    // it.
    std::string output;
};

// Runs a command through the shell and blocks until it ends. The redirection is appended to the
// end of the text, so it covers a single command; in a list such as `a; b` only `b` would have its
// errors captured. Callers must quote paths themselves, with quoted().
outcome run(const std::string& command)
{
    // Starting at -1 makes the early return below read as a failure and not as a clean exit.
    outcome r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // The length is passed to append because buf is not terminated and the output may hold zero
    // bytes. Reading goes on to the end before pclose: closing the pipe early could kill a command
    // that is still writing, and its status would change.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int status = pclose(p);
    // pclose returns a wait status, not an exit code, so it has to be unpacked: an exit code of 1
    // is not the raw value 1. A shell ended by a signal has no exit code and is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Single quotes keep the shell from splitting or expanding a path with spaces or `$` in it. The
// path itself must hold no single quote, which would end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Each case is a tree and what check-tree says of it: the finding it must
// print, or "" when the tree passes; a finding the check lists without
// failing has `lists` set.
struct tree_case {
    // A label for the failure message only; it is what tells the cases of one table apart, since
    // they all fail at the same source lines.
    const char* what;
    // Pairs of a path relative to the tree's root and the file's whole text. They are written in
    // order, so a path given twice keeps the later text. Findings carry line numbers, so adding a
    // line to a text shifts the number its finding must name.
    std::vector<std::pair<const char*, const char*>> files;
    // Sought as a substring of the output, so it may be just the beginning or a fragment of what
    // is printed. It must not be null, since expect_cases reads its first character.
    const char* finding;
    // Read only when there is a finding; it changes the expected status from 1 to 0. The default
    // lets the other cases leave it out of their braces.
    bool lists = false;
};

// Gives each test a scratch git repository under the temporary directory. A test fills it with
// write() or host_build(), runs the tool with check(), and the directory goes away in TearDown.
class CheckTree : public ::testing::Test {
protected:
    // Called by gtest before each test and again by expect_cases before each case, so it must
    // leave nothing from an earlier tree in place.
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps the trees of one process apart. In a process 4242 that runs OneDeclarationPerName
        // first, gtest's own call makes `check-tree-4242-OneDeclarationPerName-0` and the first
        // case uses the one ending in `-1`.
        root_ = fs::temp_directory_path() /
                ("check-tree-" + std::to_string(getpid()) + "-" + info->name() + "-" + std::to_string(counter_++));
        // Clears what an earlier process with the same id may have left if it died before
        // TearDown. A path that does not exist is no error here.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The repository is only initialised: nothing is added or committed, so every file the
        // tests write stays untracked. If git cannot be run, the assertion stops the test before
        // its body starts.
        ASSERT_EQ(run("git -C " + quoted(root_) + " init -q").status, 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Puts one file into the tree, replacing an earlier one of the same path. `rel` must be
    // relative: joining an absolute path to root_ would drop root_ and write outside the tree.
    void write(const std::string& rel, const std::string& text)
    {
        fs::path p = root_ / rel;
        // An ofstream does not create missing directories, and would fail without a word.
        fs::create_directories(p.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text has reached
        // the file before check() starts another process to read it.
        std::ofstream(p) << text;
    }

    // Runs the tool on the current tree. `args` reaches the shell as it stands, so a caller must
    // quote any path in it, as the `--build` tests do.
    outcome check(const std::string& args = "")
    {
        return run("python3 " + quoted(ORVEK_CHECK_TREE) + " " + quoted(root_) + (args.empty() ? "" : " " + args));
    }

    // A build tree of the host target whose kernel library is `library`.
    fs::path host_build(const std::string& library)
    {
        // Lies inside the tree, so TearDown removes it with the rest.
        fs::path build = root_ / "out";
        fs::create_directories(build);
        // A cache of just two entries in CMake's `NAME:TYPE=value` form: the target and the nm
        // program. No real configure step is run.
        std::ofstream(build / "CMakeCache.txt") << "ORVEK_TARGET:STRING=host\nCMAKE_NM:FILEPATH=" << ORVEK_NM << "\n";
        // The archive must have been built beforehand under ORVEK_TWIN_LIBS, in a directory named
        // by `library`; copy_file throws if it is missing. It also throws if the destination
        // exists, so this can be called once per tree. The fixed file name is the one the expected
        // finding quotes.
        fs::copy_file(fs::path(ORVEK_TWIN_LIBS) / library / "liborvek_kernel.a", build / "liborvek_kernel.a");
        return build;
    }

    // Writes each case's tree afresh and checks what check-tree says of it.
    template <size_t N> void expect_cases(const tree_case (&cases)[N])
    {
        // EXPECT does not end the loop, so one run reports every case that fails. The cases are
        // independent and may be put in any order.
        for (const tree_case& c : cases) {
            // The old tree has to go first, because SetUp gives root_ a new path and the old one
            // could then no longer be removed. A fresh tree for each case matters: a helper left
            // from the case before would turn up as a second copy in the next one.
            TearDown();
            SetUp();
            for (const auto& [rel, text] : c.files)
                write(rel, text);
            // No arguments, so these cases test the source checks without naming a build.
            outcome r = check();
            if (*c.finding) {
                // Status 1 by itself would not prove a finding, since a Python program that dies
                // of an uncaught exception also exits with 1. The text is therefore checked as
                // well.
                EXPECT_EQ(r.status, c.lists ? 0 : 1) << c.what << "\n" << r.output;
                EXPECT_NE(r.output.find(c.finding), std::string::npos) << c.what << "\n" << r.output;
            } else {
                // Only the status counts for a passing tree; the output is not examined, merely
                // shown on failure.
                EXPECT_EQ(r.status, 0) << c.what << "\n" << r.output;
            }
        }
    }

    // The current tree. SetUp assigns it, and it changes between the cases of one test, so a path
    // built from it must not be kept across cases.
    fs::path root_;
    // Static because gtest makes a new fixture object for each test; a plain member would start at
    // 0 every time.
    static inline int counter_ = 0;
};

// Covers declarations only: what is compared is the name and who can see it, not the spelling of
// the parameters, so `usecs` and `us` still clash.
TEST_F(CheckTree, OneDeclarationPerName)
{
    // Two headers clash when one target sees both: include/ together with arch/powerpc does,
    // arch/powerpc together with arch/host does not. Sources of two architectures are kept apart
    // in the same way. Without any header, a source may still not declare what another source
    // defines. The last case guards the parser: `struct net* copy_net_ns(unsigned long) { ... }`
    // must be read as a definition, since taking it for a second declaration would report a tree
    // that is right.
    const tree_case cases[] = {
        {"a public header and an architecture header",
         {{"include/orvek/delay.h", "namespace orvek {\nvoid udelay(unsigned long usecs);\n}\n"},
          {"arch/powerpc/include/orvek/arch/time.h", "namespace orvek {\nvoid udelay(unsigned long us);\n}\n"}},
         "udelay is declared in 2 headers: arch/powerpc/include/orvek/arch/time.h, include/orvek/delay.h"},
        {"each target's half of the architecture interface",
         {{"arch/powerpc/include/orvek/arch/time.h", "namespace orvek {\nvoid udelay(unsigned long us);\n}\n"},
          {"arch/host/include/orvek/arch/time.h", "namespace orvek {\nvoid udelay(unsigned long us);\n}\n"}},
         ""},
        {"a source file declaring a header's function",
         {{"include/orvek/printk.h", "namespace orvek {\nextern int console_printk[4];\n}\n"},
          {"init/boot_options.cpp", "namespace orvek {\nORVEK_C_BEGIN\nextern int console_printk[4];\nORVEK_C_END\n}\n"}},
         "init/boot_options.cpp: declares console_printk, which include/orvek/printk.h declares"},
        {"a source file declaring what another defines",
         {{"mm/slab_common.cpp", "namespace orvek {\nkmem_cache* slab_node_cache() { return nullptr; }\n}\n"},
          {"mm/slub.cpp", "namespace orvek {\nkmem_cache* slab_node_cache();\nvoid f() { slab_node_cache(); }\n}\n"}},
         "mm/slub.cpp: declares slab_node_cache, which mm/slab_common.cpp also declare(s) or define(s)"},
        {"declarations of the file's own, unnamed namespace and static",
         {{"kernel/a.cpp", "namespace orvek {\nnamespace {\nint helper();\n}\nstatic int other();\n}\n"},
          {"kernel/b.cpp", "namespace orvek {\nnamespace {\nint helper() { return 0; }\n}\nstatic int other() { return 1; }\n}\n"}},
         ""},
        {"the same name on two targets' own sources",
         {{"arch/host/kernel/ram.cpp", "namespace orvek {\nvoid board_only_step();\n}\n"},
          {"arch/powerpc/kernel/setup.cpp", "namespace orvek {\nvoid board_only_step() {}\n}\n"}},
         ""},
        {"a definition returning an elaborated type",
         {{"include/orvek/net_namespace.h", "namespace orvek {\nstruct net* copy_net_ns(unsigned long flags);\n}\n"},
          {"net/core/net_namespace_interim.cpp",
           "namespace orvek {\nstruct net* copy_net_ns(unsigned long) { return nullptr; }\n}\n"}},
         ""},
    };
    expect_cases(cases);
}

// A source that shares a public header's base name is expected to lie where that header's
// subsystem lies, so that the name leads a reader to the right directory.
TEST_F(CheckTree, AFileNamedAfterAPublicHeaderLiesInItsSubsystem)
{
    // Shared by all four cases. Its own path says nothing of a subsystem, as it lies in the common
    // include directory.
    const std::pair<const char*, const char*> header = {
        "include/orvek/sysfs.h", "namespace orvek {\nint sysfs_create_file(int kobj);\n}\n"};
    // Defines the function the header declares, which ties the header to fs/sysfs, the directory
    // the findings name. Its base name is `file`, so it does not itself match the header.
    const std::pair<const char*, const char*> owner = {
        "fs/sysfs/file.cpp", "namespace orvek {\nint sysfs_create_file(int) { return 0; }\n}\n"};
    // The second and fourth cases both put a sysfs.cpp under arch/. What lets the powerpc one pass
    // is the architecture's own header arch/sysfs.h beside it; without that header the file is
    // reported like the host one.
    const tree_case cases[] = {
        {"a portable file named after another subsystem's header",
         {header, owner, {"kernel/sysfs.cpp", "namespace orvek {\nnamespace {\nint kernel_attrs() { return 1; }\n}\n}\n"}},
         "kernel/sysfs.cpp: has the base name of include/orvek/sysfs.h, whose subsystem is fs/sysfs"},
        {"a board file named after another subsystem's header",
         {header, owner,
          {"arch/host/kernel/sysfs.cpp", "namespace orvek {\nnamespace {\nint cpu_attrs() { return 1; }\n}\n}\n"}},
         "arch/host/kernel/sysfs.cpp: has the base name of include/orvek/sysfs.h, whose subsystem is fs/sysfs"},
        {"a file in the header's own subsystem",
         {header, owner, {"fs/sysfs/sysfs.cpp", "namespace orvek {\nnamespace {\nint mounts() { return 1; }\n}\n}\n"}},
         ""},
        {"an architecture's half of the subsystem",
         {header, owner, {"arch/powerpc/include/orvek/arch/sysfs.h", "#pragma once\n"},
          {"arch/powerpc/kernel/sysfs.cpp", "namespace orvek {\nnamespace {\nint cpu_attrs() { return 1; }\n}\n}\n"}},
         ""},
    };
    expect_cases(cases);
}

// Two private functions of one name are twins when their bodies agree after the names of
// parameters and locals are set aside. Field names, strings and the form of the expression still
// count.
TEST_F(CheckTree, APrivateHelperHasOneHome)
{
    // Written into two files unchanged in the first case. The function stands on the third line of
    // the text, hence the `:3` in the findings.
    const char* helper = "namespace orvek {\nnamespace {\nint twice(int x) { return 2 * x; }\n}\n}\n";
    // Renaming must follow the order of declaration. In the `gap` case the first body subtracts
    // its second local from its first and the other does the reverse: for x = 5 they return 3 and
    // -3, so they are no twins. In `len->len` the parameter is set aside but the field is kept,
    // which makes it equal to `b->len`. `2 * x` and `x + x` differ, because expressions are not
    // evaluated. Members that merely pass on one call are left alone, while a longer static member
    // is reported.
    const tree_case cases[] = {
        {"two sources with the same helper",
         {{"kernel/a.cpp", helper}, {"mm/b.cpp", helper}},
         "twice is defined privately with the same body in 2 files: kernel/a.cpp:3, mm/b.cpp:3"},
        {"a static helper in a source and an inline one in a private header",
         {{"net/ipv4/a.cpp", "namespace orvek {\nstatic int twice(int x) { return 2 * x; }\n}\n"},
          {"net/ipv4/a_internal.h", "#pragma once\nnamespace orvek {\ninline int twice(int x) { return 2 * x; }\n}\n"}},
         "twice is defined privately with the same body in 2 files: net/ipv4/a.cpp:2, net/ipv4/a_internal.h:3"},
        {"templates with a default argument",
         {{"net/core/a.cpp", "namespace orvek {\ntemplate <typename T = void>\nT* arg(unsigned v) { return (T*)v; }\n}\n"},
          {"kernel/bpf/b.cpp", "namespace orvek {\ntemplate <typename T = void>\nT* arg(unsigned v) { return (T*)v; }\n}\n"}},
         "arg is defined privately with the same body in 2 files"},
        {"the same name with other bodies",
         {{"kernel/a.cpp", helper},
          {"mm/b.cpp", "namespace orvek {\nnamespace {\nint twice(int x) { return x + x; }\n}\n}\n"}},
         ""},
        {"the same body under other names",
         {{"kernel/a.cpp", helper},
          {"mm/b.cpp", "namespace orvek {\nnamespace {\nint doubled(int x) { return 2 * x; }\n}\n}\n"}},
         ""},
        {"bodies that differ only in a string",
         {{"kernel/a.cpp", "namespace orvek {\nnamespace {\nconst char* name() { return \"a\"; }\n}\n}\n"},
          {"mm/b.cpp", "namespace orvek {\nnamespace {\nconst char* name() { return \"b\"; }\n}\n}\n"}},
         ""},
        {"the simulated board's test code",
         {{"arch/host/models/a.cpp", helper}, {"arch/host/models/b.cpp", helper}},
         ""},
        {"the same helper with its parameters renamed",
         {{"kernel/a.cpp", helper},
          {"mm/b.cpp", "namespace orvek {\nnamespace {\nint twice(int count) { return 2 * count; }\n}\n}\n"}},
         "twice is defined privately with the same body in 2 files: kernel/a.cpp:3, mm/b.cpp:3"},
        {"a parameter renamed as the field it reads",
         {{"kernel/a.cpp", "namespace orvek {\nnamespace {\nint len_of(const buf* b) { return b->len; }\n}\n}\n"},
          {"mm/b.cpp", "namespace orvek {\nnamespace {\nint len_of(const buf* len) { return len->len; }\n}\n}\n"}},
         "len_of is defined privately with the same body in 2 files: kernel/a.cpp:3, mm/b.cpp:3"},
        {"a helper named in capitals",
         {{"drivers/tty/a.cpp",
           "namespace orvek {\ninline u32 L(const tty_struct* tty, u32 f) { return tty->lflag & f; }\n}\n"},
          {"drivers/tty/b.cpp",
           "namespace orvek {\ninline u32 L(const tty_struct* t, u32 flag) { return t->lflag & flag; }\n}\n"}},
         "L is defined privately with the same body in 2 files: drivers/tty/a.cpp:2, drivers/tty/b.cpp:2"},
        {"a macro at namespace scope is no helper",
         {{"kernel/a.cpp", "namespace orvek {\nSYSCALL_DEFINE1(close, unsigned, fd) { return 0; }\n}\n"},
          {"kernel/b.cpp", "namespace orvek {\nSYSCALL_DEFINE1(close, unsigned, fd) { return 0; }\n}\n"}},
         ""},
        {"static members of file-local records",
         {{"net/core/a.cpp", "namespace orvek {\nstruct a_ops {\n    int x;\n    static u32 load(const u8* p) "
                             "{ return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }\n};\n}\n"},
          {"net/ipv4/b.cpp", "namespace orvek {\nnamespace {\nclass b_ops {\npublic:\n    static u32 load(const u8* b) "
                             "{ return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3]; }\n};\n}\n}\n"}},
         "load is defined privately with the same body in 2 files: net/core/a.cpp:4, net/ipv4/b.cpp:5"},
        {"records' slots that hand on to one call",
         {{"net/ipv4/a.cpp", "namespace orvek {\nstruct a_family {\n    static iphdr* net_hdr(const sk_buff* skb) "
                             "{ return ip_hdr(skb); }\n};\n}\n"},
          {"net/ipv4/b.cpp", "namespace orvek {\nstruct b_family {\n    static iphdr* net_hdr(const sk_buff* s) "
                             "{ return ip_hdr(s); }\n};\n}\n"}},
         ""},
        {"the same helper with its locals renamed",
         {{"kernel/a.cpp", "namespace orvek {\nnamespace {\nunsigned sum_len(const buf* b, int n)\n{\n"
                           "    unsigned total = 0;\n    for (int i = 0; i < n; ++i)\n        total += b[i].len;\n"
                           "    return total;\n}\n}\n}\n"},
          {"mm/b.cpp", "namespace orvek {\nnamespace {\nunsigned sum_len(const buf* b, int n)\n{\n"
                       "    unsigned len = 0;\n    for (int k = 0; k < n; ++k)\n        len += b[k].len;\n"
                       "    return len;\n}\n}\n}\n"}},
         "sum_len is defined privately with the same body in 2 files: kernel/a.cpp:3, mm/b.cpp:3"},
        {"locals declared in another order",
         {{"kernel/a.cpp",
           "namespace orvek {\nnamespace {\nint gap(int x) { int a = x; int b = 2; return a - b; }\n}\n}\n"},
          {"mm/b.cpp",
           "namespace orvek {\nnamespace {\nint gap(int x) { int b = x; int a = 2; return a - b; }\n}\n}\n"}},
         ""},
        {"lambdas held at namespace scope",
         {{"kernel/a.cpp", "namespace orvek {\nconstexpr auto twice = [](int x) { return 2 * x; };\n}\n"},
          {"lib/b.cpp",
           "namespace orvek {\nnamespace {\nconst auto twice = [](int n) -> int { return 2 * n; };\n}\n}\n"}},
         "twice is defined privately with the same body in 2 files: kernel/a.cpp:2, lib/b.cpp:3"},
    };
    expect_cases(cases);
}

// Here the names differ, so the body alone has to show the copy. Short bodies are let through,
// since two unrelated one-liners can agree by chance.
TEST_F(CheckTree, APrivateHelperOfAnotherNameIsATwinToo)
{
    // Spread over several lines, while its twin below is on one, so the layout of a body must not
    // matter to the comparison.
    const char* load = "namespace orvek {\nnamespace {\nu32 load_be32(const u8* p)\n{\n"
                       "    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];\n}\n}\n}\n";
    // Numbers are compared by value: 0xC0 and 192 are the same, as are 0xDE and 0xde. Strings are
    // compared as written, so warn_a and warn_b differ by the name each one prints. Indexes count
    // too: for the bytes 12 34 56 78 in hexadecimal, load_be32 gives 0x12345678 and get_le32 gives
    // 0x78563412, so that pair must pass. A twin within a single file is reported as well, with
    // two line numbers of that file.
    const tree_case cases[] = {
        {"a body of a line's worth under two names",
         {{"kernel/bpf/a.cpp", load},
          {"net/ipv4/b.cpp", "namespace orvek {\nstatic u32 get_be32(const u8* b) "
                             "{ return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3]; }\n}\n"}},
         "private helpers of 2 names have the same body: load_be32 (kernel/bpf/a.cpp:3), get_be32 (net/ipv4/b.cpp:2)"},
        {"a body of a line's worth under two names, its local named otherwise",
         {{"drivers/of/a.cpp", "namespace orvek {\nnamespace {\nconst char* name_base(const char* name)\n{\n"
                               "    const char* slash = strrchr(name, '/');\n"
                               "    return slash ? slash + 1 : name;\n}\n}\n}\n"},
          {"fs/b.cpp", "namespace orvek {\nnamespace {\nconst char* kbasename(const char* path)\n{\n"
                       "    const char* tail = strrchr(path, '/');\n    return tail ? tail + 1 : path;\n}\n}\n}\n"}},
         "private helpers of 2 names have the same body: name_base (drivers/of/a.cpp:3), kbasename (fs/b.cpp:3)"},
        {"a body of a line's worth under two names, its numbers spelled otherwise",
         {{"drivers/tty/a.h", "#pragma once\nnamespace orvek {\ninline bool tty_isupper(u8 c) "
                              "{ return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7); }\n}\n"},
          {"lib/b.h", "#pragma once\nnamespace orvek {\nconstexpr bool fmt_isupper(u8 c) "
                      "{ return (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 0xde && c != 0xd7); }\n}\n"}},
         "private helpers of 2 names have the same body: tty_isupper (drivers/tty/a.h:3), fmt_isupper (lib/b.h:3)"},
        {"two names for it in one file",
         {{"kernel/bpf/a.cpp", "namespace orvek {\nnamespace {\nu32 load_be32(const u8* p) "
                               "{ return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }\n"
                               "u32 word_at(const u8* w) "
                               "{ return u32(w[0]) << 24 | u32(w[1]) << 16 | u32(w[2]) << 8 | w[3]; }\n}\n}\n"}},
         "private helpers of 2 names have the same body: load_be32 (kernel/bpf/a.cpp:3), word_at (kernel/bpf/a.cpp:4)"},
        {"bodies that differ in the name of their own function in a string",
         {{"net/core/a.cpp", "namespace orvek {\nnamespace {\nint warn_a(int x)\n{\n    pr_warn(\"%s: no module\\n\", \"warn_a\");\n"
                             "    if (x > 0)\n        return x * 2 + 1;\n    return x * 2 - 1;\n}\n"
                             "int warn_b(int x)\n{\n    pr_warn(\"%s: no module\\n\", \"warn_b\");\n"
                             "    if (x > 0)\n        return x * 2 + 1;\n    return x * 2 - 1;\n}\n}\n}\n"}},
         ""},
        {"a short body under two names",
         {{"kernel/a.cpp", "namespace orvek {\nnamespace {\nbool is_up(const dev* d) { return d->flags & 1; }\n}\n}\n"},
          {"mm/b.cpp", "namespace orvek {\nnamespace {\nbool up(const dev* d) { return d->flags & 1; }\n}\n}\n"}},
         ""},
        {"a body of other literals",
         {{"kernel/bpf/a.cpp", load},
          {"net/ipv4/b.cpp", "namespace orvek {\nstatic u32 get_le32(const u8* b) "
                             "{ return u32(b[3]) << 24 | u32(b[2]) << 16 | u32(b[1]) << 8 | b[0]; }\n}\n"}},
         ""},
    };
    expect_cases(cases);
}

// Covers constants with a public home and constants private to several files, whether written as
// constexpr, as enumerators or as object-like macros. Function-like macros and macros of differing
// values must pass.
TEST_F(CheckTree, APublicConstantIsDefinedInItsHeaderAlone)
{
    // Gives the cases two known EtherTypes. The copies below write 0x86dd and 0x86DD, both 34525,
    // so the match cannot depend on the case of the digits.
    const char* etherdevice = "#pragma once\nnamespace orvek {\nconstexpr u16 ETH_P_IP = 0x0800;\n"
                              "constexpr u16 ETH_P_IPV6 = 0x86DD;\n}\n";
    // Values are worked out before they are compared: 0xEE is 14 * 16 + 14 = 238, and 1u << 5 is
    // 32 = 0x20, while 1u << 6 is 64 and no twin. The declared type is ignored, so `int` and
    // `unsigned` copies match. A value alone is not enough: BLOCK_SIZE = 0x0800 equals ETH_P_IP
    // and still passes. A line of the twins list holds the name, the files and, after `#`, the
    // reason; comment lines count towards its line numbers, hence `:2` in the stale-line case.
    const tree_case cases[] = {
        {"an ETH_P_ constant of a source's own",
         {{"include/orvek/etherdevice.h", etherdevice},
          {"net/core/gro.cpp", "namespace orvek {\nnamespace {\nconstexpr u16 ETH_P_IPV6 = 0x86dd;\n}\n}\n"}},
         "net/core/gro.cpp:3: defines ETH_P_IPV6 again, which include/orvek/etherdevice.h defines"},
        {"an IPPROTO_ constant under another spelling",
         {{"net/ipv6/ndisc.cpp", "namespace orvek {\nconstexpr u8 IPPROTO_ICMPV6_NR = 58;\n}\n"}},
         "net/ipv6/ndisc.cpp:2: defines IPPROTO_ICMPV6_NR privately"},
        {"an EtherType constant of another name in a private header",
         {{"include/orvek/etherdevice.h", etherdevice},
          {"net/bridge/br_private.h", "#pragma once\nnamespace orvek {\nconstexpr u16 PROTO_IPV6 = 0x86DD;\n}\n"}},
         "net/bridge/br_private.h:3: defines PROTO_IPV6 = 0x86DD, which is ETH_P_IPV6"},
        {"another public constant defined again in a list",
         {{"include/orvek/filelock.h", "#pragma once\nnamespace orvek {\nconstexpr unsigned FL_DELEG = 4;\n}\n"},
          {"fs/attr.cpp", "namespace orvek {\nconstexpr unsigned FL_LEASE = 2, FL_DELEG = 4;\n}\n"}},
         "fs/attr.cpp:2: defines FL_DELEG again, which include/orvek/filelock.h defines"},
        {"an EtherType byte-swapped as a bare number",
         {{"include/orvek/etherdevice.h", etherdevice},
          {"net/ipv6/raw6.cpp", "namespace orvek {\nvoid f(sk_buff* skb)\n{\n    skb->protocol = cpu_to_be16(0x86DD);\n}\n}\n"}},
         "net/ipv6/raw6.cpp:4: cpu_to_be16(0x86DD) spells ETH_P_IPV6"},
        {"a private constant of the same value in two files",
         {{"net/ipv4/udp_send.cpp",
           "namespace orvek {\nnamespace {\nconstexpr int UDP_HLEN = int(sizeof(udphdr));\n}\n}\n"},
          {"net/ipv4/udp_offload.cpp", "namespace orvek {\nconstexpr unsigned UDP_HLEN = sizeof(udphdr);\n}\n"}},
         "UDP_HLEN is defined privately with the same value in 2 files: net/ipv4/udp_offload.cpp:2, "
         "net/ipv4/udp_send.cpp:3"},
        {"an enumerator of the same value in two files",
         {{"net/bridge/br_private.h",
           "#pragma once\nnamespace orvek {\nenum { BR_STATE_DISABLED = 0, BR_STATE_LISTENING = 1 };\n}\n"},
          {"net/dsa/port.cpp", "namespace orvek {\nenum : u8 { BR_STATE_DISABLED = 0 };\n}\n"}},
         "BR_STATE_DISABLED is defined privately with the same value in 2 files"},
        {"a twin the list of known twins names, in those files",
         {{"net/ipv4/udp_send.cpp", "namespace orvek {\nconstexpr int UDP_HLEN = 8;\n}\n"},
          {"net/ipv4/udp_offload.cpp", "namespace orvek {\nconstexpr unsigned UDP_HLEN = 8;\n}\n"},
          {"tools/check-tree-constant-twins",
           "# must differ\nUDP_HLEN net/ipv4/udp_send.cpp net/ipv4/udp_offload.cpp  # each its own record\n"}},
         "UDP_HLEN is defined privately with the same value in 2 files",
         true},
        {"a twin the list names without its reason",
         {{"net/ipv4/udp_send.cpp", "namespace orvek {\nconstexpr int UDP_HLEN = 8;\n}\n"},
          {"net/ipv4/udp_offload.cpp", "namespace orvek {\nconstexpr unsigned UDP_HLEN = 8;\n}\n"},
          {"tools/check-tree-constant-twins", "UDP_HLEN net/ipv4/udp_send.cpp net/ipv4/udp_offload.cpp\n"}},
         "tools/check-tree-constant-twins:1: UDP_HLEN is listed without the reason its copies must differ"},
        {"a known twin copied into a third file",
         {{"net/ipv4/udp_send.cpp", "namespace orvek {\nconstexpr int UDP_HLEN = 8;\n}\n"},
          {"net/ipv4/udp_offload.cpp", "namespace orvek {\nconstexpr unsigned UDP_HLEN = 8;\n}\n"},
          {"net/ipv6/udp6_send.cpp", "namespace orvek {\nconstexpr unsigned UDP_HLEN = 8;\n}\n"},
          {"tools/check-tree-constant-twins", "UDP_HLEN net/ipv4/udp_send.cpp net/ipv4/udp_offload.cpp\n"}},
         "UDP_HLEN is defined privately with the same value in 3 files"},
        {"a line of the list whose twin has its home",
         {{"net/ipv4/udp_send.cpp", "namespace orvek {\nconstexpr int UDP_HLEN = 8;\n}\n"},
          {"tools/check-tree-constant-twins",
           "# must differ\nUDP_HLEN net/ipv4/udp_send.cpp net/ipv4/udp_offload.cpp  # each its own record\n"}},
         "tools/check-tree-constant-twins:2: UDP_HLEN in net/ipv4/udp_offload.cpp, net/ipv4/udp_send.cpp is no "
         "longer a twin: remove its line"},
        {"a private constant spelled in hexadecimal and in decimal",
         {{"block/partitions/efi.cpp", "namespace orvek {\nnamespace {\nconstexpr u8 PMBR_GPT = 0xEE;\n}\n}\n"},
          {"block/partitions/mbr.cpp", "namespace orvek {\nnamespace {\nconstexpr u8 PMBR_GPT = 238;\n}\n}\n"}},
         "PMBR_GPT is defined privately with the same value in 2 files: block/partitions/efi.cpp:3, "
         "block/partitions/mbr.cpp:3"},
        {"a private constant written as a shift and as a number",
         {{"net/ipv4/a.cpp", "namespace orvek {\nconstexpr u32 HEAD_ALIGN = 1u << 5;\n}\n"},
          {"net/ipv6/b.cpp", "namespace orvek {\nconstexpr u32 HEAD_ALIGN = 0x20;\n}\n"}},
         "HEAD_ALIGN is defined privately with the same value in 2 files: net/ipv4/a.cpp:2, net/ipv6/b.cpp:2"},
        {"private constants of one name, each a shift of another value",
         {{"net/ipv4/a.cpp", "namespace orvek {\nconstexpr u32 HEAD_ALIGN = 1u << 5;\n}\n"},
          {"net/ipv6/b.cpp", "namespace orvek {\nconstexpr u32 HEAD_ALIGN = 1u << 6;\n}\n"}},
         ""},
        {"an object-like macro of the same value in two files",
         {{"fs/proc/a.cpp", "#ifndef BUILD_HOST\n#define BUILD_HOST \"orvek@build\"\n#endif\n"},
          {"init/b.cpp", "#include <orvek/start.h>\n#ifndef BUILD_HOST\n#define BUILD_HOST \"orvek@build\"\n#endif\n"}},
         "BUILD_HOST is defined privately with the same value in 2 files: fs/proc/a.cpp:2, init/b.cpp:3"},
        {"a macro continued on the next line, in a source and a private header",
         {{"kernel/bpf/a.cpp", "#define CASE_FLAGS (1 << 2) | \\\n    (1 << 3)\n"},
          {"kernel/bpf/a_cases.h", "#pragma once\n#define CASE_FLAGS (1 << 2) | \\\n    (1 << 3)\n"}},
         "CASE_FLAGS is defined privately with the same value in 2 files: kernel/bpf/a.cpp:1, kernel/bpf/a_cases.h:2"},
        {"object-like macros of one name and other values, and function-like ones",
         {{"fs/proc/a.cpp", "#define BUILD_HOST \"a\"\n#define PLUS_ONE(x) ((x) + 1)\n"},
          {"init/b.cpp", "#define BUILD_HOST \"b\"\n#define PLUS_ONE(x) ((x) + 1)\n"}},
         ""},
        {"private constants of one name and other values",
         {{"net/ipv4/udp_send.cpp", "namespace orvek {\nconstexpr int HLEN = 8;\n}\n"},
          {"net/ipv6/udp6_send.cpp", "namespace orvek {\nconstexpr int HLEN = 40;\n}\n"}},
         ""},
        {"a size that has an EtherType's value, and a macro switch",
         {{"include/orvek/etherdevice.h", etherdevice},
          {"include/orvek/libfdt.h", "#pragma once\n#define ORVEK_DEPS_C_HEADERS 1\n"},
          {"lib/a.cpp", "#define ORVEK_DEPS_C_HEADERS 1\nnamespace orvek {\nconstexpr unsigned BLOCK_SIZE = 0x0800;\n}\n"}},
         ""},
    };
    // The listed twin with its reason is the case that sets `lists`: it must still be printed, yet
    // leave status 0. Dropping the reason, adding a third file or leaving a single copy each turns
    // the result back into a failure.
    expect_cases(cases);
}

TEST_F(CheckTree, EveryStandInIsListedAndTheListHoldsOnlyStandIns)
{
    // The marks are spelled in two literals, so that this file holds none.
    const char* marked = "namespace orvek {\n// TODO("
                         "interim): the least the caller needs.\nint f();\n}\n";
    // One entry, for kernel/a.cpp, with the path in backquotes as the list's format wants it.
    // Paired with `marked` in that file it balances at one mark and one entry.
    const char* listing = "# Stand-ins still in the tree\n\n## The kernel core\n\n"
                          "- `kernel/a.cpp`: the least the caller needs\n";
    // A tree with neither marks nor list passes, but a list without entries fails, so whoever
    // removes the last entry must delete docs/interim.md too. A mark within a document's
    // backquotes is only talk of marks and is not counted.
    const tree_case cases[] = {
        {"no mark and no list", {{"kernel/a.cpp", "namespace orvek {\nint f();\n}\n"}}, ""},
        {"the mark named in a document's quotes",
         {{"docs/style.md", "A stand-in carries a `TODO("
                            "interim)` mark.\n"}},
         ""},
        {"a mark without the list",
         {{"kernel/a.cpp", marked}},
         "kernel/a.cpp: 1 TODO("
         "interim) marks, and no docs/interim.md lists them"},
        {"a mark and its entry", {{"kernel/a.cpp", marked}, {"docs/interim.md", listing}}, ""},
        {"a mark the list leaves out",
         {{"kernel/a.cpp", marked},
          {"kernel/b.cpp", "namespace orvek {\n// TODO("
                           "interim): another.\nint g();\n}\n"},
          {"docs/interim.md", listing}},
         "kernel/b.cpp: 1 TODO("
         "interim) marks, 0 entries in docs/interim.md"},
        {"an entry whose mark is gone",
         {{"kernel/a.cpp", "namespace orvek {\nint f();\n}\n"}, {"docs/interim.md", listing}},
         "docs/interim.md: 1 entries for kernel/a.cpp, which has 0 TODO("
         "interim) marks"},
        {"a list of nothing",
         {{"docs/interim.md", "# Stand-ins still in the tree\n"}},
         "docs/interim.md lists no stand-in"},
    };
    expect_cases(cases);
}

// The check is aimed at an initcall that does nothing but register a driver, which the macro can
// replace without changing what happens at boot.
TEST_F(CheckTree, BuiltinPlatformDriversRegisterThroughTheirMacro)
{
    const tree_case cases[] = {
        {"a device initcall that only registers the driver",
         {{"drivers/net/ethernet/x.cpp",
           "namespace orvek {\nnamespace {\nplatform_driver x_driver = {};\n"
           "int x_init() { return __platform_driver_register(&x_driver, nullptr); }\n}\n"
           "device_initcall(x_init);\n}\n"}},
         "drivers/net/ethernet/x.cpp:4: x_init registers a platform driver by a device initcall: "
         "use builtin_platform_driver"},
        {"the same through the inline wrapper",
         {{"drivers/spi/y.cpp",
           "namespace orvek {\nplatform_driver y_driver = {};\n"
           "int y_init()\n{\n    return platform_driver_register(&y_driver);\n}\ndevice_initcall(y_init);\n}\n"}},
         "drivers/spi/y.cpp:3: y_init registers a platform driver by a device initcall"},
        {"the registration macro",
         {{"drivers/spi/z.cpp",
           "namespace orvek {\nplatform_driver z_driver = {};\nbuiltin_platform_driver(z_driver);\n}\n"}},
         ""},
        {"a driver that must register at another level",
         {{"drivers/mtd/maps/m.cpp",
           "namespace orvek {\nplatform_driver m_driver = {};\n"
           "int m_init() { return platform_driver_register(&m_driver); }\nlate_initcall(m_init);\n}\n"}},
         ""},
        {"an initcall that registers a device beside its driver",
         {{"kernel/time/t.cpp",
           "namespace orvek {\nplatform_driver t_driver = {};\nint t_init()\n{\n"
           "    int error = platform_driver_register(&t_driver);\n    if (error)\n        return error;\n"
           "    return t_device_register();\n}\ndevice_initcall(t_init);\n}\n"}},
         ""},
    };
    expect_cases(cases);
}

// The source checks cannot see this one; it takes compiled objects, so the test hands the tool a
// build directory. No source file is written, which leaves the archive as the only thing to
// report.
TEST_F(CheckTree, AWeakDefinitionBesideAStrongOneFails)
{
    fs::path build = host_build("twins");
    outcome r = check("--build " + quoted(build));
    EXPECT_EQ(r.status, 1) << r.output;
    // Each place is named as archive, colon, member, so both object names inside the prepared
    // archive are part of what is expected.
    EXPECT_NE(r.output.find("twin is defined weak in liborvek_kernel.a:twin_weak.o and strong in "
                            "liborvek_kernel.a:twin_strong.o"),
              std::string::npos)
        << r.output;
    // The name `alone` must not be reported beside the real pair. The whole output is searched,
    // paths included, so this test's name, which is part of root_, must not contain that word in
    // lower case.
    EXPECT_EQ(r.output.find("alone"), std::string::npos) << r.output;
}

// The counterpart of the test above: the same option and the same cache, with another archive. It
// shows that the failure there comes from the pair of definitions and not from the build directory
// being given at all.
TEST_F(CheckTree, StrongDefinitionsAlonePass)
{
    fs::path build = host_build("strong");
    outcome r = check("--build " + quoted(build));
    EXPECT_EQ(r.status, 0) << r.output;
}

// A build that was asked for but holds nothing to examine must be an error; otherwise a mistyped
// or unbuilt directory would look like a pass.
TEST_F(CheckTree, ANamedBuildWithoutKernelObjectsFails)
{
    fs::create_directories(root_ / "empty");
    // The cache is there and names the target, so the directory is recognisable as a build tree;
    // just the kernel archive is absent.
    std::ofstream(root_ / "empty" / "CMakeCache.txt") << "ORVEK_TARGET:STRING=host\n";
    outcome r = check("--build " + quoted(root_ / "empty"));
    EXPECT_EQ(r.status, 1) << r.output;
    // The message is checked besides the status because other errors could also end with 1, such
    // as a crash of the script on the missing archive.
    EXPECT_NE(r.output.find("no kernel objects"), std::string::npos) << r.output;
}

}  // namespace
