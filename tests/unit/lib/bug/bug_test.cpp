// WARN and BUG records and their reports.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <orvek/bug.h>
#include <orvek/elf.h>
#include <orvek/module.h>
#include <orvek/panic.h>
#include <orvek/stacktrace.h>

#include <orvek/string_helpers.h>

#include "../test_support.h"

namespace {

// Checks warning and bug records, the reports printed from them and some related global state.
// Most tests open a log_capture first, trigger a report and then search the captured text. Others
// take a record's address from ORVEK_BUG_SITE and pass it to find_bug or report_bug themselves.
// The module tests build a small image, register its records with module_bug_finalize and take
// them off again with module_bug_cleanup before the image goes out of scope. Whether a once-only
// site has fired is shared state that lasts until generic_bug_clear_once.
int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

const std::string banner = "------------[ cut here ]------------\n";

TEST(Warn, ReportWithoutMessage)
{
    libtest::log_capture log;
    // The + 1 ties this to the very next line, where the warning must stay, because the report
    // prints that line's number.
    int line = __LINE__ + 1;
    bool fired = WARN_ON(1 + 1 == 2);
    EXPECT_TRUE(fired);
    const std::string& t = log.text();
    // Searching backwards from position 0 can match at the start alone, so this says that the
    // report begins with the banner.
    EXPECT_EQ(t.rfind(banner, 0), 0u) << t;
    std::string at = "WARNING: CPU: 0 PID: 0 at " __FILE__ ":" + std::to_string(line) + " ";
    EXPECT_NE(t.find(at), std::string::npos) << t;
    EXPECT_NE(t.find("CPU: 0 PID: 0 Comm: "), std::string::npos) << t;
    EXPECT_NE(t.find("6.6.159 #0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("---[ end trace 0000000000000000 ]---\n"), std::string::npos) << t;
    EXPECT_EQ(count_of(t, banner), 1);
    // The taint outlives the captured log: the warning marks the whole system, not just its own
    // report.
    EXPECT_TRUE(orvek::test_taint(orvek::TAINT_WARN));
    EXPECT_STRNE(orvek::print_tainted(), "Not tainted");
}

TEST(Warn, FalseConditionPrintsNothing)
{
    libtest::log_capture log;
    EXPECT_FALSE(WARN_ON(0));
    EXPECT_FALSE(WARN(0, "never %d\n", 1));
    EXPECT_EQ(log.text(), "");
}

TEST(Warn, ReportWithMessageHasOneBanner)
{
    libtest::log_capture log;
    EXPECT_TRUE(WARN(true, "bad value %d\n", 42));
    const std::string& t = log.text();
    // The message stands between the banner and the WARNING line, and no second banner may follow
    // it.
    EXPECT_EQ(t.rfind(banner + "bad value 42\nWARNING: CPU: 0 PID: 0 at " __FILE__ ":", 0), 0u) << t;
    EXPECT_EQ(count_of(t, banner), 1);
}

// Each macro use is a site with its own once state. Keeping it in a function lets repeated calls
// reach the same site.
void warn_once_site() { WARN_ON_ONCE(true); }
void warn_once_message() { WARN_ONCE(true, "only once\n"); }

TEST(Warn, OnceSitesReportOnceUntilCleared)
{
    libtest::log_capture log;
    for (int i = 0; i < 3; ++i)
        warn_once_site();
    EXPECT_EQ(count_of(log.text(), "WARNING:"), 1);
    // After clearing, the site may report once more. The log was not cleared, so the count goes
    // from 1 to 2.
    orvek::generic_bug_clear_once();
    warn_once_site();
    EXPECT_EQ(count_of(log.text(), "WARNING:"), 2);

    log.clear();
    for (int i = 0; i < 3; ++i)
        warn_once_message();
    EXPECT_EQ(count_of(log.text(), "only once\n"), 1);
    EXPECT_EQ(count_of(log.text(), "WARNING:"), 1);
}

TEST(Bug, RecordLayout)
{
    // The flags come to 0x901: the warning bit is 1 and taint 9 sits from bit 8 up, as 0x900. The
    // line check below subtracts 4, so the distance between this statement and that check must not
    // change.
    unsigned long addr = ORVEK_BUG_SITE(orvek::bug_flag_warning | orvek::bug_flag_taint(9));
    const orvek::bug_table_entry* bug = orvek::find_bug(addr);
    ASSERT_NE(bug, nullptr);
    EXPECT_EQ(bug->flags, 0x901);
    EXPECT_EQ(bug->line, __LINE__ - 4);
    EXPECT_STREQ(orvek::bug_file(bug), __FILE__);
    EXPECT_EQ(orvek::bug_addr(bug), addr);
    // The record has to lie in the program's own table, between its start and end symbols.
    EXPECT_GE(bug, orvek::__start___bug_table);
    EXPECT_LT(bug, orvek::__stop___bug_table);
}

TEST(Bug, BugRecordPrintsBannerAndLine)
{
    libtest::log_capture log;
    // As above, the site must stay on the next line. Its flags are 0, so the record is a BUG and
    // not a warning.
    int line = __LINE__ + 1;
    unsigned long addr = ORVEK_BUG_SITE(0);
    EXPECT_EQ(orvek::report_bug(addr, nullptr), orvek::BUG_TRAP_TYPE_BUG);
    EXPECT_EQ(log.text(), banner + "kernel BUG at " __FILE__ ":" + std::to_string(line) + "!\n");
}

TEST(Bug, NoCutHereWarningPrintsNoBanner)
{
    libtest::log_capture log;
    // This flag leaves out the banner alone; the WARNING line still opens the report.
    unsigned long addr = ORVEK_BUG_SITE(orvek::bug_flag_warning | orvek::bug_flag_no_cut_here);
    EXPECT_EQ(orvek::report_bug(addr, nullptr), orvek::BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(log.text().rfind("WARNING: CPU: 0 PID: 0 at ", 0), 0u) << log.text();
    EXPECT_EQ(count_of(log.text(), banner), 0);
}

TEST(Bug, UnknownOrOutsideAddresses)
{
    libtest::log_capture log;
    unsigned long addr = ORVEK_BUG_SITE(orvek::bug_flag_warning);
    // A lookup needs the exact address of a record. One byte further is unknown, and an unknown
    // address prints nothing.
    EXPECT_EQ(orvek::report_bug(addr + 1, nullptr), orvek::BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(orvek::report_bug(0, nullptr), orvek::BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(orvek::find_bug(addr + 1), nullptr);
    EXPECT_EQ(log.text(), "");
}

// A module image as the loader sees it: a header, a section-name table and
// section headers, one of them (optionally) "__bug_table".
struct fake_module {
    std::vector<unsigned char> image;
    orvek::Elf32_Shdr shdrs[3] = {};
    orvek::bug_table_entry bugs[2] = {};
    orvek::module mod = {};

    explicit fake_module(bool with_table)
    {
        // Section names are byte offsets into this string: ".text" is at 1, "__bug_table" at 7 and
        // ".data" at 19.
        static const char names[] = "\0.text\0__bug_table\0.data";
        image.resize(sizeof(orvek::Elf32_Ehdr) + sizeof names);
        auto* hdr = reinterpret_cast<orvek::Elf32_Ehdr*>(image.data());
        std::memcpy(image.data() + sizeof(orvek::Elf32_Ehdr), names, sizeof names);
        hdr->e_shnum = 3;
        // Makes section 0 the name table, whose offset is counted from the start of the image.
        hdr->e_shstrndx = 0;
        shdrs[0].sh_offset = sizeof(orvek::Elf32_Ehdr);  // the name table
        shdrs[1].sh_name = with_table ? 7 : 1;            // "__bug_table" or ".text"
        // Points into this very object, so it must not be copied or moved once built.
        shdrs[1].sh_addr = uint32_t(reinterpret_cast<uintptr_t>(bugs));
        shdrs[1].sh_size = sizeof bugs;
        shdrs[2].sh_name = 19;
        std::strcpy(mod.name, "fake");
    }
    const orvek::Elf32_Ehdr* hdr() const { return reinterpret_cast<const orvek::Elf32_Ehdr*>(image.data()); }
    // Stores displacements from each field's own address, not pointers: a field at 0x1000 and a
    // target at 0x1800 give 0x800. The reader adds the field's address back, so the record works
    // only where it was written.
    void set_bug(int i, unsigned long addr, const char* file, unsigned line, unsigned flags)
    {
        auto& b = bugs[i];
        b.bug_addr_disp = int(addr - reinterpret_cast<unsigned long>(&b.bug_addr_disp));
        b.file_disp = int(reinterpret_cast<unsigned long>(file) - reinterpret_cast<unsigned long>(&b.file_disp));
        b.line = uint16_t(line);
        b.flags = uint16_t(flags);
    }
};

TEST(ModuleBugs, TablesOfLoadedModules)
{
    // Trap addresses inside the program's text: two distinct function addresses.
    unsigned long site0 = reinterpret_cast<unsigned long>(&count_of);
    unsigned long site1 = reinterpret_cast<unsigned long>(&orvek::report_bug);
    fake_module with(true);
    // 0x903 is a warning with taint 9 that reports once; the second record has flags 0 and is a
    // BUG.
    with.set_bug(0, site0, "drivers/net/dummy.c", 77, 0x903);
    with.set_bug(1, site1, "drivers/net/dummy.c", 90, 0);
    fake_module without(false);

    orvek::module_bug_finalize(with.hdr(), with.shdrs, &with.mod);
    EXPECT_EQ(with.mod.num_bugs, 2u);
    // The section here is named ".text", so although it still points at the records, none are
    // counted.
    orvek::module_bug_finalize(without.hdr(), without.shdrs, &without.mod);
    EXPECT_EQ(without.mod.num_bugs, 0u);
    EXPECT_EQ(without.mod.bug_table, nullptr);

    EXPECT_EQ(orvek::find_bug(site0), &with.bugs[0]);
    libtest::log_capture log;
    EXPECT_EQ(orvek::report_bug(site0, nullptr), orvek::BUG_TRAP_TYPE_WARN);
    EXPECT_NE(log.text().find("at drivers/net/dummy.c:77 "), std::string::npos) << log.text();
    log.clear();
    // The second call still says it is a warning but prints nothing.
    EXPECT_EQ(orvek::report_bug(site0, nullptr), orvek::BUG_TRAP_TYPE_WARN);  // once
    EXPECT_EQ(log.text(), "");
    orvek::generic_bug_clear_once();
    // The mark of a finished report is gone again and the flags set at the start are intact.
    EXPECT_EQ(with.bugs[0].flags, 0x903);
    EXPECT_EQ(orvek::report_bug(site1, nullptr), orvek::BUG_TRAP_TYPE_BUG);
    EXPECT_NE(log.text().find("kernel BUG at drivers/net/dummy.c:90!\n"), std::string::npos);

    orvek::module_bug_cleanup(&with.mod);
    // Removal leaves a poison value in the link, which shows that the entry really left the list.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(with.mod.bug_list.prev), 0x122u);
    EXPECT_EQ(orvek::find_bug(site0), nullptr);
    orvek::module_bug_cleanup(&without.mod);
}

TEST(ModuleBugs, ACorruptInsertionIsReportedAndLeftOut)
{
    unsigned long site0 = reinterpret_cast<unsigned long>(&count_of);
    fake_module mod(true);
    mod.set_bug(0, site0, "drivers/net/dummy.c", 77, 0);
    orvek::module_bug_finalize(mod.hdr(), mod.shdrs, &mod.mod);
    libtest::log_capture log;
    // Adding the same entry twice would link it to itself, so the list check refuses it and logs
    // the attempt. One cleanup is therefore enough afterwards.
    orvek::module_bug_finalize(mod.hdr(), mod.shdrs, &mod.mod);  // a second load of the same record
    EXPECT_NE(log.text().find("list_add double add"), std::string::npos) << log.text();
    EXPECT_EQ(orvek::find_bug(site0), &mod.bugs[0]) << "the list is still whole";
    orvek::module_bug_cleanup(&mod.mod);
    EXPECT_EQ(orvek::find_bug(site0), nullptr);
}

TEST(DebugLocks, OnlyTheFirstCallWins)
{
    // The flag is global and earlier tests may have turned it off, so it is set before the check.
    // The first call reports that it did the switching, later ones return 0.
    orvek::debug_locks = 1;  // as the boot leaves it
    EXPECT_EQ(orvek::debug_locks_off(), 1);
    EXPECT_EQ(orvek::debug_locks, 0);
    EXPECT_EQ(orvek::debug_locks_off(), 0);
}

TEST(BustSpinlocks, Nests)
{
    // The calls are counted: two entries need two exits before the count is back at 0, so each 1
    // must be paired with a 0.
    orvek::bust_spinlocks(1);
    orvek::bust_spinlocks(1);
    EXPECT_EQ(orvek::oops_in_progress, 2);
    orvek::bust_spinlocks(0);
    orvek::bust_spinlocks(0);
    EXPECT_EQ(orvek::oops_in_progress, 0);
}

TEST(DumpStack, HardwareNameLine)
{
    libtest::log_capture log;
    // The description is stored and printed by a later dump, so it has to be set first.
    orvek::dump_stack_set_arch_desc("TP-Link board");
    orvek::dump_stack();
    EXPECT_NE(log.text().find("Hardware name: TP-Link board\n"), std::string::npos) << log.text();
}

}  // namespace
