// The memory devices of major 1: the open of each minor, the sink, the zero
// source and the full device through both read paths, zero mappings, the
// port walk over a modelled port space, the seek rules, and the class
// devices made at start-up.
#include <map>
#include <string>

#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/fcntl.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/sysfs.h>
#include <orvek/uaccess.h>

#include "devices_support.h"
#include "mem.h"

namespace mem_test {
namespace {

using namespace orvek;
using devices_test::dev_file;
using devices_test::DeviceMemory;
using devices_test::with_caps;

// A set with one bit: with_caps stores it as the whole effective set, so a scope built from it
// holds this capability and no other.
constexpr u64 RAWIO = u64(1) << CAP_SYS_RAWIO;

// Minor 4 is not in the rows because its result depends on the caller's capabilities;
// PortNeedsRawIo covers it.
TEST(MemOpen, EveryMinorOfTheTable)
{
    struct row {
        unsigned minor;
        int result;
        bool nowait;
    };
    const row rows[] = {
        {0, -ENXIO, false}, {1, -ENXIO, false}, {2, -ENXIO, false}, {3, 0, true},     {5, 0, true},
        {6, -ENXIO, false}, {7, 0, false},      {8, 0, true},       {9, 0, true},     {10, -ENXIO, false},
        {12, -ENXIO, false}, {255, -ENXIO, false},
    };
    for (const row& r : rows) {
        dev_file d(MKDEV(MEM_MAJOR, r.minor));
        EXPECT_EQ(d.open_result, r.result) << "minor " << r.minor;
        // The mode bit is compared only after an open that succeeded, so the nowait value in a
        // refused row is a filler.
        if (!r.result) {
            EXPECT_EQ(bool(d.f.f_mode & FMODE_NOWAIT), r.nowait) << "minor " << r.minor;
        }
    }
    // The major's open itself, for a minor beyond the table.
    dev_file far(MKDEV(MEM_MAJOR, 1000));
    // This result comes through the character-device map. The direct call below hands the same
    // inode and file to memory_open, so its own handling of a minor beyond the table is exercised
    // without the map in front of it.
    EXPECT_EQ(far.open_result, -ENXIO) << "outside the registered range";
    EXPECT_EQ(memory_open(&far.ino, &far.f), -ENXIO);
}

TEST(MemOpen, PortNeedsRawIo)
{
    {
        // The block ends before the next with_caps is built. The guards must nest, because each
        // destructor puts back the credentials that its own constructor replaced.
        with_caps none(0);
        dev_file d(MKDEV(MEM_MAJOR, 4));
        EXPECT_EQ(d.open_result, -EPERM);
    }
    with_caps rawio(RAWIO);
    dev_file d(MKDEV(MEM_MAJOR, 4));
    EXPECT_EQ(d.open_result, 0);
    EXPECT_FALSE(d.f.f_mode & FMODE_NOWAIT);
}

// A failed read is turned into text, so that a comparison that fails shows the error number: a
// result of -2 gives "error -2", which cannot be mistaken for an empty attribute.
std::string sysfs_text(const std::string& path)
{
    char buf[512] = {};
    ssize_t n = sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

TEST(MemOpen, ClassDevicesWithTheirNumbersAndNodeModes)
{
    struct row {
        const char* name;
        const char* number;
        const char* node_mode;  // the uevent's DEVMODE line, or none
    };
    const row rows[] = {
        {"null", "1:3", "DEVMODE=0666\n"},   {"port", "1:4", nullptr},
        {"zero", "1:5", "DEVMODE=0666\n"},   {"full", "1:7", "DEVMODE=0666\n"},
        {"random", "1:8", "DEVMODE=0666\n"}, {"urandom", "1:9", "DEVMODE=0666\n"},
        {"kmsg", "1:11", "DEVMODE=0644\n"},
    };
    for (const row& r : rows) {
        std::string dir = std::string("/sys/devices/virtual/mem/") + r.name;
        EXPECT_EQ(sysfs_text(dir + "/dev"), std::string(r.number) + "\n") << r.name;
        std::string uevent = sysfs_text(dir + "/uevent");
        EXPECT_NE(uevent.find(std::string("DEVNAME=") + r.name + "\n"), std::string::npos) << uevent;
        if (r.node_mode) {
            EXPECT_NE(uevent.find(r.node_mode), std::string::npos) << uevent;
        } else {
            // A null node_mode demands that the uevent has no DEVMODE line at all, so a mode
            // appearing for "port" fails the test.
            EXPECT_EQ(uevent.find("DEVMODE="), std::string::npos) << uevent;
        }
    }
    EXPECT_EQ(sysfs_text("/sys/class/mem").find("mem@"), std::string::npos) << "no device for the major itself";
}

class MemData : public DeviceMemory {};

TEST_F(MemData, NullSwallowsWritesAndReadsEmpty)
{
    dev_file d(MKDEV(MEM_MAJOR, 3));
    ASSERT_EQ(d.open_result, 0);
    loff_t pos = 0;
    EXPECT_EQ(d.f.f_op->write(&d.f, libtest::user_ptr<const char>(BASE), 100, &pos), 100);
    EXPECT_EQ(d.f.f_op->read(&d.f, libtest::user_ptr<char>(BASE), 100, &pos), 0);
    EXPECT_EQ(d.write_iter(BASE, 5000), 5000);
    EXPECT_EQ(d.read_iter(BASE, 100), 0);
    // Even a write over unmapped memory is taken whole: nothing is read.
    EXPECT_EQ(d.f.f_op->write(&d.f, libtest::user_ptr<const char>(END), 100, &pos), 100);
    // A nonzero position is planted first. Without it, the result 0 alone would not show that the
    // seek also resets f_pos.
    d.f.f_pos = 77;
    EXPECT_EQ(d.f.f_op->llseek(&d.f, 1000, SEEK_SET), 0);
    EXPECT_EQ(d.f.f_pos, 0);
    EXPECT_EQ(d.f.f_op->llseek(&d.f, 5, 99), 0) << "whatever the request";
    ASSERT_NE(d.f.f_op->uring_cmd, nullptr) << "a queued command is taken";
    // The command pointer is null, so the handler has to answer without looking at the command.
    EXPECT_EQ(d.f.f_op->uring_cmd(nullptr, 0), 0);
}

TEST_F(MemData, FullRefusesWritesAndReadsZeroes)
{
    dev_file d(MKDEV(MEM_MAJOR, 7));
    ASSERT_EQ(d.open_result, 0);
    put(BASE, std::string(16, 'x'));
    loff_t pos = 0;
    EXPECT_EQ(d.f.f_op->write(&d.f, libtest::user_ptr<const char>(BASE), 10, &pos), -ENOSPC);
    EXPECT_EQ(d.read_iter(BASE, 10), 10);
    // Sixteen bytes were filled and ten read: the first ten must turn to zeros, and the six left
    // as 'x' show that the read stops at its length.
    EXPECT_EQ(get(BASE, 16), std::string(10, '\0') + std::string(6, 'x'));
    EXPECT_EQ(d.f.f_op->llseek(&d.f, 1000, SEEK_SET), 0);
}

// A read that meets the hole returns the bytes stored before it, and -EFAULT only if there were
// none. For example, END - 9900 with a length of 10000 gives 9900, while a start at END gives the
// error. Both the plain read and the iterator read have to agree on each row.
TEST_F(MemData, ZeroReadsStopAtTheHole)
{
    dev_file d(MKDEV(MEM_MAJOR, 5));
    ASSERT_EQ(d.open_result, 0);
    struct row {
        const char* what;
        unsigned long addr;
        size_t len;
        ssize_t result;
    };
    const row rows[] = {
        {"last 100 bytes unmapped", END - 9900, 10000, 9900},
        {"a whole buffer", BASE, 9000, 9000},
        {"chunk boundary in the hole", END - 4096, 8192, 4096},
        {"nothing mapped", END, 10, -EFAULT},
        {"nothing asked", BASE, 0, 0},
    };
    for (const row& r : rows) {
        // The refill for each row keeps zeros of an earlier row from passing as this row's output,
        // and gives the byte before the buffer a known value.
        put(BASE, std::string(END - BASE, 'x'));
        loff_t pos = 0;
        EXPECT_EQ(d.f.f_op->read(&d.f, libtest::user_ptr<char>(r.addr), r.len, &pos), r.result) << r.what;
        if (r.result > 0) {
            EXPECT_EQ(get(r.addr, size_t(r.result)), std::string(size_t(r.result), '\0')) << r.what;
        }
        // Rows that start at BASE are skipped here, since the fixture maps nothing below that
        // address.
        if (r.addr > BASE) {
            EXPECT_EQ(get(r.addr - 1, 1), "x") << r.what;
        }
        // The iterator path starts from the same contents, but only its count is compared.
        put(BASE, std::string(END - BASE, 'x'));
        EXPECT_EQ(d.read_iter(r.addr, r.len), r.result) << r.what << " (iterator)";
    }
}

TEST_F(MemData, ZeroReadHonoursAPendingSignalBetweenChunks)
{
    dev_file d(MKDEV(MEM_MAJOR, 5));
    ASSERT_EQ(d.open_result, 0);
    // The signal is already pending when the read starts. One page must still be delivered, so the
    // check comes after a chunk and not before the first; of the three pages asked for, the count
    // is one.
    current->ti.flags |= TIF_SIGPENDING;
    loff_t pos = 0;
    ssize_t plain = d.f.f_op->read(&d.f, libtest::user_ptr<char>(BASE), 3 * PAGE_SIZE, &pos);
    ssize_t iter = d.read_iter(BASE, 3 * PAGE_SIZE);
    // The flag is cleared before the results are judged, so that the later tests do not run with a
    // signal pending on this shared task.
    current->ti.flags &= ~TIF_SIGPENDING;
    EXPECT_EQ(plain, ssize_t(PAGE_SIZE)) << "one chunk, then the signal";
    EXPECT_EQ(iter, ssize_t(PAGE_SIZE));
}

TEST_F(MemData, ZeroMappingsArePrivateAnonymousOrSharedTmpfs)
{
    dev_file d(MKDEV(MEM_MAJOR, 5));
    ASSERT_EQ(d.open_result, 0);
    for (bool shared : {false, true}) {
        // The area is built by hand and given straight to the device's mmap handler, so the test
        // sets the range, flags and operations that the handler relies on.
        vm_area_struct* vma = vm_area_alloc(mm_);
        ASSERT_NE(vma, nullptr);
        vma->vm_start = 0x20000000;
        vma->vm_end = 0x20000000 + 4 * PAGE_SIZE;
        vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | (shared ? VM_SHARED | VM_MAYSHARE : 0);
        // Non-null operations keep the area from counting as anonymous beforehand, so in the
        // private case it is the handler that has to make it so.
        vma->vm_ops = &vma_dummy_vm_ops;
        EXPECT_EQ(d.f.f_op->mmap(&d.f, vma), 0) << shared;
        if (shared) {
            EXPECT_FALSE(vma_is_anonymous(vma)) << "backed by a shared tmpfs object";
            ASSERT_NE(vma->vm_file, nullptr);
            EXPECT_NE(vma->vm_file, &d.f);
            // The shared mapping holds a reference to the file it was given. No unmap runs here,
            // so the test drops that reference itself.
            fput(vma->vm_file);
        } else {
            EXPECT_TRUE(vma_is_anonymous(vma));
        }
        vm_area_free(vma);
    }
}

// A port space whose ports 0x60 to 0x6f answer (each reads as its number
// XOR 0x5a) and remember what was written to them.
std::map<unsigned long, u8> port_writes;
// Returning false means that no device answers, and *val is left untouched. The XOR gives each
// port its own value, so a walk that is off by one shows: 0x60 reads as 0x3a and 0x61 as 0x3b.
bool model_port_read(unsigned long port, u8* val)
{
    if (port < 0x60 || port > 0x6f)
        return false;
    *val = u8(port ^ 0x5a);
    return true;
}
// Only accepted writes are recorded, with the last value for each port, so a test can compare the
// whole map to prove that silent ports were skipped.
bool model_port_write(unsigned long port, u8 val)
{
    if (port < 0x60 || port > 0x6f)
        return false;
    port_writes[port] = val;
    return true;
}
const host_port_ops model_ports = {.read = model_port_read, .write = model_port_write};

class MemPort : public DeviceMemory {
protected:
    void SetUp() override
    {
        DeviceMemory::SetUp();
        // The port space is a global pointer. It is set for each test and taken away in TearDown,
        // so tests outside this fixture do not see the model.
        host_port_space = &model_ports;
        port_writes.clear();
    }
    void TearDown() override
    {
        host_port_space = nullptr;
        DeviceMemory::TearDown();
    }
    // The file's own f_pos is passed as the position, so consecutive calls continue where the last
    // one ended and a test chooses a port by assigning f_pos.
    ssize_t read(dev_file& d, unsigned long addr, size_t len)
    {
        return d.f.f_op->read(&d.f, libtest::user_ptr<char>(addr), len, &d.f.f_pos);
    }
    ssize_t write(dev_file& d, unsigned long addr, size_t len)
    {
        return d.f.f_op->write(&d.f, libtest::user_ptr<const char>(addr), len, &d.f.f_pos);
    }
};

TEST_F(MemPort, ReadsWalkThePortsAndSilentOnesReadAsAllOnes)
{
    with_caps rawio(RAWIO);
    dev_file d(MKDEV(MEM_MAJOR, 4));
    ASSERT_EQ(d.open_result, 0);
    d.f.f_pos = 0x5e;
    EXPECT_EQ(read(d, BASE, 4), 4);
    // Ports 0x5e and 0x5f are silent and give 0xff; 0x60 and 0x61 answer. Silent ports count too,
    // so the position moves by all four, to 0x62.
    EXPECT_EQ(get(BASE, 4), std::string("\xff\xff\x3a\x3b", 4));
    EXPECT_EQ(d.f.f_pos, 0x62);

    // The last port, then the end of the space.
    d.f.f_pos = 65535;
    // Four bytes are asked for, but only port 65535 is left, so the count is 1. The position then
    // stands at 65536, where further reads return 0.
    EXPECT_EQ(read(d, BASE, 4), 1);
    EXPECT_EQ(d.f.f_pos, 65536);
    EXPECT_EQ(read(d, BASE, 4), 0);
    EXPECT_EQ(d.f.f_pos, 65536);
    // A position beyond 32 bits is beyond the space, whatever its low word.
    d.f.f_pos = 0x10000005eLL;
    EXPECT_EQ(read(d, BASE, 4), 0);
    EXPECT_EQ(d.f.f_pos, 0x10000005eLL);

    // A failed store reports the fault, not the bytes before it.
    d.f.f_pos = 0x60;
    // Two bytes fit before the hole, yet the whole call fails and the position stays at 0x60.
    // Writes differ: they report the bytes done before a fault.
    EXPECT_EQ(read(d, END - 2, 4), -EFAULT);
    EXPECT_EQ(d.f.f_pos, 0x60);
    EXPECT_EQ(read(d, 0xc0000000, 4), -EFAULT) << "not a user range";

    // The position is still 0x60, a port that answered above, so the all-ones bytes below come
    // from the absent port space and not from a silent port.
    host_port_space = nullptr;
    EXPECT_EQ(read(d, BASE, 2), 2);
    EXPECT_EQ(get(BASE, 2), "\xff\xff") << "no port space at all";
}

TEST_F(MemPort, WritesSkipSilentPortsAndStopAtAUserFault)
{
    with_caps rawio(RAWIO);
    dev_file d(MKDEV(MEM_MAJOR, 4));
    ASSERT_EQ(d.open_result, 0);
    put(BASE, "abc");
    d.f.f_pos = 0x6e;
    // The third byte falls on silent port 0x70: it is counted and moves the position to 0x71, but
    // nothing is recorded for it.
    EXPECT_EQ(write(d, BASE, 3), 3);
    EXPECT_EQ(d.f.f_pos, 0x71);
    EXPECT_EQ(port_writes, (std::map<unsigned long, u8>{{0x6e, 'a'}, {0x6f, 'b'}}));

    put(END - 2, "xy");
    port_writes.clear();
    d.f.f_pos = 0x60;
    EXPECT_EQ(write(d, END - 2, 5), 2) << "the bytes before the fault";
    EXPECT_EQ(d.f.f_pos, 0x62);
    EXPECT_EQ(port_writes, (std::map<unsigned long, u8>{{0x60, 'x'}, {0x61, 'y'}}));
    EXPECT_EQ(write(d, END, 5), -EFAULT) << "a fault at the first byte";
    EXPECT_EQ(d.f.f_pos, 0x62);

    d.f.f_pos = 65535;
    EXPECT_EQ(write(d, BASE, 3), 1);
    EXPECT_EQ(write(d, BASE, 3), 0);
    port_writes.clear();
    d.f.f_pos = 0x10000006eLL;
    EXPECT_EQ(write(d, BASE, 3), 0);
    // A position cut to its low 32 bits would be 0x6e, a port that answers, and would leave an
    // entry in the map.
    EXPECT_TRUE(port_writes.empty());
}

TEST(MemSeek, PortPositions)
{
    with_caps rawio(RAWIO);
    dev_file d(MKDEV(MEM_MAJOR, 4));
    ASSERT_EQ(d.open_result, 0);
    // Each successful seek marks the call's result as no error, whatever it
    // reads as.
    auto seek = [&](loff_t off, int whence) {
        // The flag is cleared before the call so that an earlier seek cannot account for it, and
        // again afterwards so that it does not stay on the task.
        current->ti.flags &= ~TIF_NOERROR;
        loff_t r = d.f.f_op->llseek(&d.f, off, whence);
        // The flag must be set exactly when the seek succeeded. A successful result can be
        // negative, so the two refusals are named instead of testing the sign.
        EXPECT_EQ(bool(current->ti.flags & TIF_NOERROR), r != -EINVAL && r != -EOVERFLOW) << off;
        current->ti.flags &= ~TIF_NOERROR;
        return r;
    };
    EXPECT_EQ(seek(65535, SEEK_SET), 65535);
    // One past the last port is a valid position; reads and writes there return 0.
    EXPECT_EQ(seek(1, SEEK_CUR), 65536);
    EXPECT_EQ(seek(-6, SEEK_CUR), 65530);
    EXPECT_EQ(seek(0, SEEK_END), -EINVAL);
    EXPECT_EQ(d.f.f_pos, 65530);
    EXPECT_EQ(seek(-4095, SEEK_SET), -EOVERFLOW) << "it would read as an error number";
    // Results from -4095 to -1 would read as error numbers, so -4096 is the nearest negative
    // position that is accepted.
    EXPECT_EQ(seek(-4096, SEEK_SET), -4096);
    // -4096 + 4095 is -1, inside the error range: the seek is refused and the position stays at
    // -4096.
    EXPECT_EQ(seek(4095, SEEK_CUR), -EOVERFLOW);
    EXPECT_EQ(d.f.f_pos, -4096);
}

}  // namespace
}  // namespace mem_test
