// A console taken off the list and registered again, as the serial core does
// when a port is added again under its console: every record logged while
// it was off is printed once it is back, and nothing it printed before is
// printed a second time.
#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>

#include <cstring>
#include <string>

#include "internal.h"

namespace {

std::string out;
// Logged by the console's exit callback: the removal is complete then and
// the console not registered again yet.
const char* exit_line;

void collect(orvek::console*, const char* s, unsigned n) { out.append(s, n); }

int log_on_exit(orvek::console*)
{
    if (exit_line)
        pr_info("%s\n", exit_line);
    return 0;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct rereg_case {
    const char* name;
    short flags;
};

class ConsoleRegisteredAgain : public testing::TestWithParam<rereg_case> {
protected:
    void SetUp() override
    {
        orvek::printk_time = false;
        con = {};
        std::strcpy(con.name, "rereg");
        con.index = 0;
        con.write = collect;
        con.exit = log_on_exit;
        con.flags = GetParam().flags;
        out.clear();
        exit_line = nullptr;
    }
    void TearDown() override
    {
        exit_line = nullptr;
        orvek::unregister_console(&con);
    }
    orvek::console con;
};

TEST_P(ConsoleRegisteredAgain, PrintsTheRecordsOfTheWindowOnceAndNothingTwice)
{
    // Each run has lines of its own: a replaying console also shows the
    // records of the runs before.
    static int runs;
    const std::string tag = std::string(GetParam().name) + " " + std::to_string(++runs) + ": ";
    const std::string early = tag + "logged before the first registration";
    const std::string printed = tag + "printed while registered";
    const std::string off = tag + "logged while off the list";
    const std::string back = tag + "logged before the registration again";

    pr_info("%s\n", early.c_str());
    orvek::register_console(&con);
    size_t registered = out.size();
    pr_info("%s\n", printed.c_str());
    ASSERT_EQ(count(out, printed + "\n"), 1u) << out;

    exit_line = off.c_str();
    ASSERT_EQ(orvek::unregister_console(&con), 0);
    exit_line = nullptr;
    pr_info("%s\n", back.c_str());
    size_t before = out.size();
    orvek::register_console(&con);
    std::string again = out.substr(before);

    EXPECT_EQ(count(out, off + "\n"), 1u) << out;
    EXPECT_EQ(count(out, back + "\n"), 1u) << out;
    EXPECT_EQ(count(out, printed + "\n"), 1u) << "printed again: " << out;
    EXPECT_EQ(count(out.substr(registered), "printk: console [rereg0] disabled\n"), 1u) << out;
    // Only a replaying console shows the log from before its registration,
    // and only at the first one.
    EXPECT_EQ(count(out, early + "\n"), (con.flags & orvek::CON_REPLAY) ? 1u : 0u) << out;
    // In the order logged, all before the console says it is back.
    EXPECT_LT(again.find(off), again.find(back)) << again;
    EXPECT_LT(again.find(back), again.find("printk: console [rereg0] enabled\n")) << again;

    out.clear();
    pr_info("%safter\n", tag.c_str());
    EXPECT_EQ(out, tag + "after\n");
}

INSTANTIATE_TEST_SUITE_P(Flags, ConsoleRegisteredAgain,
                         testing::Values(rereg_case{"NewRecordsOnly", 0}, rereg_case{"Replaying", orvek::CON_REPLAY}),
                         [](const testing::TestParamInfo<rereg_case>& p) { return std::string(p.param.name); });

// Records that the ring buffer overwrote while the console was off are
// reported as dropped, and the console goes on with the oldest one left.
TEST(ConsoleRegisteredAgainLate, RecordsOverwrittenMeanwhileAreReportedAsDropped)
{
    orvek::printk_time = false;
    static orvek::console con = {};
    std::strcpy(con.name, "late");
    con.index = 0;
    con.write = collect;
    orvek::register_console(&con);
    ASSERT_EQ(orvek::unregister_console(&con), 0);
    orvek::u64 from = con.seq;
    std::string filler(200, 'x');
    orvek::u64 first = orvek::prb_first_valid_seq(orvek::printk_rb());
    for (int i = 0; orvek::prb_first_valid_seq(orvek::printk_rb()) <= from + 3; ++i) {
        pr_info("%d %s\n", i, filler.c_str());
        ASSERT_LT(i, 100000) << "the ring buffer never wrapped";
    }
    ASSERT_GT(orvek::prb_first_valid_seq(orvek::printk_rb()), first);
    out.clear();
    orvek::register_console(&con);
    EXPECT_EQ(out.rfind("** ", 0), 0u) << out.substr(0, 200);
    EXPECT_NE(out.find(" printk messages dropped **\n"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("printk: console [late0] enabled\n"), std::string::npos);
    orvek::unregister_console(&con);
}

}  // namespace
