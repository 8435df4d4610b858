// The machine check's search for the port access behind its address, over
// the word sequences the port accessors leave, and the report and fix-up.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/traps.h>

#include "lib/test_support.h"

namespace {

using orvek::u32;

// Lays out short runs of instruction words in memory and points the machine check's address at one
// of them. The first test asks bad_port_access which word is the port access; the others give
// fixup_bad_port a register set and look at its return value, the new nip and the log. The words
// are only data here, and resuming shows as a changed regs.nip.
constexpr u32 LBZX_R3_R4_R5 = 0x7c6428ae;
constexpr u32 STBX_R3_R4_R5 = 0x7c6429ae;
constexpr u32 LWZX_R6_R0_R7 = 0x7cc0382e;
constexpr u32 TWI_0_R3_0 = 0x0c030000;
constexpr u32 SYNC = 0x7c0004ac;
constexpr u32 ISYNC = 0x4c00012c;
constexpr u32 NOP = 0x60000000;
constexpr u32 ADD_R3_R4_R5 = 0x7c642a14;

struct port_case {
    const char* what;
    std::vector<u32> words;
    size_t nip;     // index of the machine check's address
    int access;     // index of the access found, -1 for none
};

TEST(BadPortAccess, FindsTheAccessBehindItsSyncOrTrap)
{
    // The distance to the sync matters for a no-op. With the no-op at index 3 and the sync at 1,
    // the access at 0 is found; with the sync directly before the no-op, the word two back is the
    // load itself and nothing is found.
    const port_case cases[] = {
        {"read: trap, isync", {ADD_R3_R4_R5, LBZX_R3_R4_R5, TWI_0_R3_0, ISYNC}, 3, 1},
        {"write: sync, no-op two on", {STBX_R3_R4_R5, SYNC, ADD_R3_R4_R5, NOP}, 3, 0},
        {"at the sync itself", {STBX_R3_R4_R5, SYNC}, 1, 0},
        {"at the trap itself", {LWZX_R6_R0_R7, TWI_0_R3_0}, 1, 0},
        {"isync after a sync", {LWZX_R6_R0_R7, SYNC, ISYNC}, 2, 0},
        {"no-op without a sync two back", {LBZX_R3_R4_R5, SYNC, NOP}, 2, -1},
        {"isync after plain code", {LBZX_R3_R4_R5, ADD_R3_R4_R5, ISYNC}, 2, -1},
        {"plain code", {LBZX_R3_R4_R5, ADD_R3_R4_R5}, 1, -1},
    };
    for (const auto& c : cases) {
        const u32* found = orvek::bad_port_access(&c.words[c.nip]);
        // Both pointers lead into the same vector, so the comparison checks the position and not
        // just the word's value.
        const u32* want = c.access < 0 ? nullptr : &c.words[size_t(c.access)];
        EXPECT_EQ(found, want) << c.what;
    }
}

TEST(FixupBadPort, ReportsThePortAndResumesAtTheFixup)
{
    struct {
        std::vector<u32> words;
        // Number of the register that holds the port's address, the last operand of the access.
        unsigned rb;
        const char* direction;
    } cases[] = {
        {{LBZX_R3_R4_R5, TWI_0_R3_0, ISYNC}, 5, "IN from"},
        {{STBX_R3_R4_R5, SYNC}, 5, "OUT to"},
        {{LWZX_R6_R0_R7, TWI_0_R3_0, ISYNC}, 7, "IN from"},
    };
    const unsigned long io_base = 0xf0000000;
    int saved_level = console_loglevel;
    // The console prints levels below this one, and debug is level 7.
    console_loglevel = 8;  // the report is a debug line
    for (auto& c : cases) {
        libtest::log_capture log;
        orvek::pt_regs regs{};
        regs.nip = reinterpret_cast<unsigned long>(&c.words.back());
        // The register holds 0xf00003fd, and the report must take io_base off again to name port
        // 3fd.
        regs.gpr[c.rb] = io_base + 0x3fd;
        EXPECT_TRUE(orvek::fixup_bad_port(&regs, 0xc0123450, io_base));
        EXPECT_EQ(regs.nip, 0xc0123450u);
        // The address prints as a hashed pointer.
        EXPECT_EQ(log.text().find(std::string(c.direction) + " bad port 3fd at "), 0u) << log.text();
    }
    console_loglevel = saved_level;
}

TEST(FixupBadPort, LeavesOtherFaultsAlone)
{
    libtest::log_capture log;
    // Two words before the no-op is the load, not a sync, so no access is found and nip must stay
    // put.
    std::vector<u32> words = {LBZX_R3_R4_R5, ADD_R3_R4_R5, NOP};
    orvek::pt_regs regs{};
    regs.nip = reinterpret_cast<unsigned long>(&words[2]);
    EXPECT_FALSE(orvek::fixup_bad_port(&regs, 0xc0123450, 0));
    EXPECT_EQ(regs.nip, reinterpret_cast<unsigned long>(&words[2]));
    EXPECT_EQ(log.text().find("bad port"), std::string::npos);
}

}  // namespace
