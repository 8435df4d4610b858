// Legacy serial port discovery from a tree compiled by dtc.
#include <gtest/gtest.h>

#include <orvek/arch/udbg.h>
#include <orvek/console.h>
#include <orvek/legacy_serial.h>
#include <orvek/platform_device.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/start.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/own_process.h"

namespace {

// Loads a tree compiled by dtc and runs the discovery over it.
class LegacySerialTree : public ::testing::Test {
protected:
    // The discovery runs last because it takes no argument and works from the global tree built
    // just before it. A failed ASSERT leaves only this function, but googletest then skips the
    // test body because SetUp() had a fatal failure.
    void load(const char* tree)
    {
        std::string path = std::string(ORVEK_TEST_DTB_DIR) + "/" + tree + ".dtb";
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        orvek::unflatten_device_tree();
        // The count, console index, tables, command line and udbg hook are globals that outlive a
        // test, so they go back to empty values before the discovery runs. Otherwise ports found
        // by an earlier test in the same process would still be counted.
        orvek::legacy_serial_count = 0;
        orvek::legacy_serial_console = -1;
        std::memset(orvek::legacy_serial_ports, 0, sizeof orvek::legacy_serial_ports);
        std::memset(orvek::legacy_serial_infos, 0, sizeof orvek::legacy_serial_infos);
        orvek::boot_command_line[0] = '\0';
        orvek::udbg_putc = nullptr;
        orvek::find_legacy_serial_ports();
    }
    // Held by the fixture, so the bytes handed to early_init_dt_verify() stay alive for the whole
    // test body.
    std::vector<char> blob;
};

class LegacySerial : public LegacySerialTree {
protected:
    void SetUp() override { load("legacy_serial"); }
};

class LegacySerialPciIsa : public LegacySerialTree {
protected:
    void SetUp() override { load("legacy_serial_pci"); }
};

TEST_F(LegacySerial, FindsAvailableSocPortsWithAClock)
{
    ASSERT_EQ(2, orvek::legacy_serial_count);
    const auto& p0 = orvek::legacy_serial_ports[0];
    EXPECT_EQ(0xe0004500u, p0.phys_base);
    EXPECT_EQ(orvek::IO_MEM, p0.io_type);
    EXPECT_EQ(0x31000040u, p0.flags);
    EXPECT_EQ(1843200u, p0.uartclk) << "clock-frequency 0 means 1843200 Hz";
    EXPECT_EQ(0u, orvek::legacy_serial_infos[0].speed);

    const auto& p1 = orvek::legacy_serial_ports[1];
    EXPECT_EQ(0xe0004600u, p1.phys_base);
    EXPECT_EQ(400000000u, p1.uartclk);
    EXPECT_EQ(115200u, orvek::legacy_serial_infos[1].speed);
    EXPECT_EQ(0, orvek::legacy_serial_ports[2].uartclk) << "the table ends with an empty entry";
}

TEST_F(LegacySerial, StdoutPathWithOptionsSelectsTheConsolePort)
{
    EXPECT_EQ(1, orvek::legacy_serial_console);
    const char* opts = nullptr;
    // The text after the colon comes back through opts and the rest names the node, here the port
    // at 0xe0000000 + 0x4600 that the discovery put at index 1.
    auto* np = orvek::of_find_node_opts_by_path("/soc@e0000000/serial@4600:9600n8", &opts);
    ASSERT_NE(nullptr, np);
    EXPECT_STREQ("9600n8", opts);
    EXPECT_EQ(np, orvek::legacy_serial_infos[1].np);
}

TEST_F(LegacySerial, FailedEarlyMappingLeavesUdbgSilent)
{
    // load() cleared the hook before the discovery ran, so a null here means the discovery
    // installed nothing. The console mapping step still returns 0.
    EXPECT_EQ(nullptr, orvek::udbg_putc);
    EXPECT_EQ(0, orvek::ioremap_legacy_serial_console());
}

// The boot-time step that names the preferred console, into a table that
// only a fresh boot has empty.
TEST_F(LegacySerial, PreferredConsoleFollowsStdoutUnlessConsoleGiven)
{
    if (test_support::ran_in_own_process())
        return;
    // The refused call goes first: entry 0 can be seen empty only before the later call fills it.
    std::strcpy(orvek::boot_command_line, "console=ttyS0,115200");
    EXPECT_EQ(-EBUSY, orvek::check_legacy_serial_console());
    EXPECT_EQ(nullptr, orvek::preferred_console_entry(0)) << "the user's console= wins";

    orvek::boot_command_line[0] = '\0';
    EXPECT_EQ(0, orvek::check_legacy_serial_console());
    const auto* pref = orvek::preferred_console_entry(0);
    ASSERT_NE(nullptr, pref);
    EXPECT_STREQ("ttyS", pref->name);
    EXPECT_EQ(1, pref->index);
    EXPECT_STREQ("115200", pref->options);
}

TEST_F(LegacySerial, NoMoreThanEightPorts)
{
    auto* np = orvek::legacy_serial_infos[0].np;
    // The tree gave two ports, so this fills the slots from index 2 up. Passing -1 asks for the
    // next free index, which is why the result equals i; with the table full the same request
    // gives -1.
    for (int i = orvek::legacy_serial_count; i < orvek::MAX_LEGACY_SERIAL_PORTS; ++i)
        EXPECT_EQ(i, orvek::add_legacy_port(np, -1, orvek::IO_MEM, 0x1000 * i, 0x1000 * i, 0));
    EXPECT_EQ(-1, orvek::add_legacy_port(np, -1, orvek::IO_MEM, 0x9000, 0x9000, 0));
}

// The boot-time registration of the port holder, a device of its own that
// is registered once.
TEST_F(LegacySerial, HandsThePortsToThe8250Driver)
{
    if (test_support::ran_in_own_process())
        return;
    // The device set and the platform bus the port holder registers on.
    // (Without a booted board no workqueue can be made for the device links,
    // so the device set's start-up reports a failure; the set itself exists.)
    orvek::devices_init();
    orvek::buses_init();
    ASSERT_EQ(orvek::platform_bus_init(), 0);
    EXPECT_EQ(0, orvek::serial_dev_init());
    EXPECT_NE(nullptr, orvek::legacy_serial_ports[0].mem_base);
    orvek::device* holder =
        orvek::bus_find_device(&orvek::platform_bus_type, nullptr, "serial8250.0", orvek::device_match_name);
    ASSERT_NE(nullptr, holder);
    // The holder carries the address of the table itself, not of a copy, so later changes to the
    // table are seen through it.
    EXPECT_EQ(orvek::legacy_serial_ports, holder->platform_data);
    orvek::put_device(holder);
}

TEST_F(LegacySerialPciIsa, IsaPortTakesItsIndexFromTheLocation)
{
    ASSERT_EQ(5, orvek::legacy_serial_count);
    // The number in the location counts from one, so "S4" becomes index 3.
    const auto& isa = orvek::legacy_serial_ports[3];  // "S4"
    EXPECT_EQ(orvek::IO_PORT, isa.io_type);
    EXPECT_EQ(0x3f8u, isa.io_base);
    // io_base is the port number in I/O space, while taddr is the translated address, 0xf0000000 +
    // 0x3f8.
    EXPECT_EQ(0xf00003f8u, orvek::legacy_serial_infos[3].taddr);
}

TEST_F(LegacySerialPciIsa, PciFunctionIsAMemoryMappedPort)
{
    const auto& fn = orvek::legacy_serial_ports[4];  // the next free index
    EXPECT_EQ(orvek::IO_MEM, fn.io_type);
    EXPECT_EQ(0xc0100000u, fn.phys_base);
    EXPECT_EQ(0u, orvek::legacy_serial_infos[4].irq_check_parent);
}

TEST_F(LegacySerialPciIsa, PortsBelowAMultiPortFunctionAreSpacedByItsStride)
{
    for (int i = 0; i < 2; ++i) {
        const auto& p = orvek::legacy_serial_ports[i];  // the index is the port's "reg"
        EXPECT_EQ(orvek::IO_MEM, p.io_type) << i;
        EXPECT_EQ(0xc0200000u + 0x200u * unsigned(i), p.phys_base) << i;
        EXPECT_EQ(14745600u, p.uartclk) << i;
        // The flag is 1 for ports below a function and 0 for a function that is itself the port.
        EXPECT_EQ(1u, orvek::legacy_serial_infos[i].irq_check_parent) << i;
    }
}

TEST_F(LegacySerialPciIsa, NoConsoleWithoutStandardOutput)
{
    // load() set the index to -1 and the discovery left it so, which check_legacy_serial_console()
    // reports as -ENODEV.
    EXPECT_EQ(-1, orvek::legacy_serial_console);
    EXPECT_EQ(-ENODEV, orvek::check_legacy_serial_console());
}

}  // namespace
