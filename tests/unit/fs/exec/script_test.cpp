// The "#!" loader through kernel_execve: the first-line rules, the
// argument list the interpreter (a board program) finds on its stack, and
// chains of scripts up to the handler-pass limit.
#include "fs/exec/loader_support.h"

namespace loadertest {
namespace {

class ScriptTest : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        ASSERT_EQ(mkdir("/bin"), 0);
        put_file("/bin/interp", fixture("static"));
    }
    // The argument list of the program now running.
    std::vector<std::string> running_argv() { return read_stack(regs.gpr[1]).argv; }
};

struct line_case {
    const char* what;
    std::string text;
    int err;
    std::vector<std::string> argv;  // of the interpreter, when err is 0
};

const std::string long_arg(241, 'x');
const line_case lines[] = {
    {"path_only", "#!/bin/interp\necho\n", 0, {"/bin/interp", "/script", "a1"}},
    {"one_argument_with_inner_blank", "#! /bin/interp  python3 -u\n", 0,
     {"/bin/interp", "python3 -u", "/script", "a1"}},
    {"trailing_blanks_dropped", "#!/bin/interp arg \t \n", 0, {"/bin/interp", "arg", "/script", "a1"}},
    {"tab_separates", "#!\t/bin/interp\t-x\n", 0, {"/bin/interp", "-x", "/script", "a1"}},
    {"nothing_named", "#!\n", -ENOEXEC, {}},
    {"only_blanks", "#!  \t \nrest\n", -ENOEXEC, {}},
    {"not_a_script", "#/bin/interp\n", -ENOEXEC, {}},
    // No newline in the first 256 bytes: a path that ends inside them runs,
    // its argument cut at byte 255; a path that runs to the end does not.
    {"long_line_cuts_the_argument", "#!/bin/interp " + std::string(300, 'x'), 0,
     {"/bin/interp", long_arg, "/script", "a1"}},
    {"long_line_cuts_the_path", "#!/" + std::string(300, 'b'), -ENOEXEC, {}},
    // A short file without a newline: its end ends the path.
    {"short_file_without_newline", "#!/bin/interp", 0, {"/bin/interp", "/script", "a1"}},
    {"missing_interpreter", "#!/bin/missing\n", -ENOENT, {}},
};

class ScriptLine : public ScriptTest, public ::testing::WithParamInterface<line_case> {};

TEST_P(ScriptLine, GivesTheInterpreterItsArguments)
{
    const line_case& c = GetParam();
    put_file("/script", c.text);
    mm_struct* first = current->mm;
    ASSERT_EQ(exec("/script", {"given-name", "a1"}, {"E=1"}), c.err);
    EXPECT_FALSE(take_sigsegv());
    if (c.err) {
        EXPECT_EQ(current->mm, first) << "a refused script leaves the caller as it was";
        return;
    }
    EXPECT_EQ(running_argv(), c.argv);
    EXPECT_EQ(read_stack(regs.gpr[1]).envp, std::vector<std::string>{"E=1"});
    EXPECT_STREQ(current->comm, "script");
}

INSTANTIATE_TEST_SUITE_P(Lines, ScriptLine, ::testing::ValuesIn(lines),
                         [](const auto& info) { return std::string(info.param.what); });

// Scripts /s1 ... /sN, each naming the next, the last naming the program.
class ScriptChain : public ScriptTest {
protected:
    void make_chain(int n)
    {
        for (int i = 1; i <= n; ++i) {
            std::string next = i == n ? "/bin/interp" : "/s" + std::to_string(i + 1);
            put_file("/s" + std::to_string(i), "#!" + next + "\n");
        }
    }
};

TEST_F(ScriptChain, FiveScriptsReachTheProgram)
{
    make_chain(5);
    ASSERT_EQ(exec("/s1", {"s1", "a1"}, {}), 0);
    EXPECT_EQ(running_argv(), (std::vector<std::string>{"/bin/interp", "/s5", "/s4", "/s3", "/s2", "/s1", "a1"}));
}

TEST_F(ScriptChain, SixScriptsAreALoop)
{
    make_chain(6);
    mm_struct* first = current->mm;
    EXPECT_EQ(exec("/s1", {"s1", "a1"}, {}), -ELOOP);
    EXPECT_EQ(current->mm, first);
    EXPECT_FALSE(take_sigsegv());
}

}  // namespace
}  // namespace loadertest
