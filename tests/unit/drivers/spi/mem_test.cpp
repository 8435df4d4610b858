// SPI memory operations: checks and support tests, size adjustment, the
// message built from an operation, the controller hook and its fallback,
// direct mappings and status polling in virtual time.
#include "spi_support.h"

#include <orvek/errno.h>
#include <orvek/slab.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace orvek;
using namespace spi_test;

namespace {

// The message limit given to the fixture's controller. It bounds a whole message, command, address
// and dummy bytes included, and the size adjustment test derives its byte counts from it.
size_t limit_65536(spi_device*) { return 65536; }

// A recording per-transfer controller whose devices are memories; the
// transfers seen are kept with their bytes.
struct SpiMem : ::testing::Test {
    recorder r;
    spi_device* spi = nullptr;
    spi_mem mem{};
    std::vector<std::string> wire;  // "tx 1:9f" ... per transfer
    std::vector<u8> status_bytes;   // returned, one per receive transfer, round robin
    unsigned status_reads = 0;
    // A copy of the shared rec_mem_ops, so a test can replace a hook such as get_name before
    // start() without affecting other tests.
    spi_controller_mem_ops ops = rec_mem_ops;
    // All capabilities start off. The controller holds a pointer to this member, so a test may
    // switch one on after start() and the next check sees it.
    spi_controller_mem_caps caps{};

    // Registers the controller and adds the device on chip select 0 at 20 MHz. Limits, mode bits
    // and hooks are set before registration. Without with_exec_op no mem_ops are attached, so
    // operations have to go out as ordinary messages and show up in wire. A failed ASSERT here
    // returns from start() only, not from the test that called it.
    void start(bool with_exec_op, u32 mode = SPI_RX_DUAL | SPI_TX_DUAL)
    {
        make_controller(&r, variant::transfer_one, "/spi-tests/bus@2");
        r.ctlr->max_message_size = limit_65536;
        // The controller offers octal lines too, while the device gets only the dual bits by
        // default; a test can therefore widen the device by changing spi->mode alone.
        r.ctlr->mode_bits |= SPI_RX_DUAL | SPI_TX_DUAL | SPI_RX_OCTAL | SPI_TX_OCTAL;
        if (with_exec_op)
            r.ctlr->mem_ops = &ops;
        r.ctlr->mem_caps = &caps;
        ASSERT_EQ(spi_register_controller(r.ctlr), 0);
        spi = add_device(r.ctlr, 0, mode, 20000000);
        ASSERT_NE(spi, nullptr);
        mem.spi = spi;
        mem.name = "mem";
        // Writes one entry per transfer: direction, length/lines, a dummy mark, and the bytes in
        // hex for transmits of up to 8 bytes. An address of 0x123456 in three bytes on one line
        // becomes "tx 3/1:123456". Returning 0 tells the core that the transfer is already
        // finished.
        r.on_transfer = [this](spi_device*, spi_transfer* t) {
            std::string s = t->tx_buf ? "tx " : "rx ";
            s += std::to_string(t->len) + "/" + std::to_string(t->tx_buf ? t->tx_nbits : t->rx_nbits);
            if (t->dummy_data)
                s += " dummy";
            if (t->tx_buf && t->len <= 8) {
                char hex[4];
                s += ":";
                for (unsigned i = 0; i < t->len; i++) {
                    snprintf(hex, sizeof hex, "%02x", static_cast<const u8*>(t->tx_buf)[i]);
                    s += hex;
                }
            }
            // Fills the whole receive buffer with the next scripted byte and wraps around at the
            // end: with {1, 1, 1, 1, 1, 0} the sixth read gets 0, and a list of one byte repeats
            // for ever. The check for an empty list also keeps the modulo from dividing by zero.
            if (t->rx_buf && !status_bytes.empty())
                std::memset(t->rx_buf, status_bytes[status_reads++ % status_bytes.size()], t->len);
            wire.push_back(s);
            return 0;
        };
    }
    // gtest calls this after a fatal assertion too, and before the members are destroyed, so ops
    // and caps are still there while the controller is dropped.
    void TearDown() override { drop_controller(&r); }

    // A buffer off the stack for data phases.
    u8* heap(size_t n)
    {
        // Growing bufs moves the inner vectors but not their storage, so pointers handed out
        // earlier stay valid until the fixture goes. The new buffer is zeroed.
        bufs.emplace_back(n);
        return bufs.back().data();
    }
    std::vector<std::vector<u8>> bufs;
};

// Builds a receive operation whose phases the arguments shape; a test edits the result for what
// they don't cover. With the defaults, 1 command, 3 address and 1 dummy byte precede the data. No
// dummy bytes also means no dummy lines, and only the data width can be chosen here: command and
// address use one line.
spi_mem_op read_op(u8* buf, unsigned n, u8 addr_bytes = 3, u8 dummy = 1, u8 data_width = 1)
{
    spi_mem_op op{};
    op.cmd.nbytes = 1;
    op.cmd.buswidth = 1;
    op.cmd.opcode = 0x0b;
    op.addr.nbytes = addr_bytes;
    op.addr.buswidth = 1;
    op.addr.val = 0x123456;
    op.dummy.nbytes = dummy;
    op.dummy.buswidth = dummy ? 1 : 0;
    op.data.buswidth = data_width;
    op.data.dir = SPI_MEM_DATA_IN;
    op.data.nbytes = n;
    op.data.buf.in = buf;
    return op;
}

// Without a controller hook the phases must appear as separate transfers in the order command,
// address, dummy, data. The second operation has a command only, and its absent phases must leave
// no empty transfers behind.
TEST_F(SpiMem, OperationBecomesAMessageOfUpToFourTransfers)
{
    start(false);
    u8* buf = heap(16);
    spi_mem_op op = read_op(buf, 16, 3, 1, 2);
    ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_EQ(wire, (std::vector<std::string>{"tx 1/1:0b", "tx 3/1:123456", "tx 1/1 dummy:ff", "rx 16/2"}));
    EXPECT_EQ(op.max_freq, 20000000u) << "0 becomes the device's clock";

    wire.clear();
    spi_mem_op wren{};
    wren.cmd.nbytes = 1;
    wren.cmd.buswidth = 1;
    wren.cmd.opcode = 0x06;
    ASSERT_EQ(spi_mem_exec_op(&mem, &wren), 0);
    EXPECT_EQ(wire, (std::vector<std::string>{"tx 1/1:06"}));
}

constexpr int NOT_RUN = 1;  // a support test only

// One operation and what is expected of it: supported is the answer of the support test, exec the
// result of running it unless that is NOT_RUN, and message a console text that must appear, or
// null when the log is not checked.
struct support_case {
    const char* name;
    spi_mem_op op;
    bool supported;
    int exec;
    const char* message;
};

// The support test only says yes or no; running the operation shows why. A malformed one gives
// -EINVAL, a well-formed one that this device or controller cannot run gives -ENOTSUPP.
TEST_F(SpiMem, SupportTestsAndChecks)
{
    start(false);
    caps.dtr = true;
    u8* buf = heap(64);
    spi_mem_op width3 = read_op(buf, 4);
    width3.cmd.buswidth = 3;
    spi_mem_op two_byte_cmd = read_op(buf, 4);
    two_byte_cmd.cmd.nbytes = 2;
    spi_mem_op octal_dtr = read_op(buf, 4, 3, 0, 8);
    octal_dtr.cmd.nbytes = 2;
    octal_dtr.cmd.buswidth = octal_dtr.addr.buswidth = 8;
    octal_dtr.cmd.dtr = octal_dtr.addr.dtr = octal_dtr.data.dtr = 1;
    // Differs from octal_dtr only in its address length, 4 bytes instead of 3, so the pair
    // isolates the rule on even byte counts.
    spi_mem_op octal_dtr_even = octal_dtr;
    octal_dtr_even.addr.nbytes = 4;
    spi_mem_op slow = read_op(buf, 4);
    slow.max_freq = 1000000;
    spi_mem_op quad_data = read_op(buf, 4, 3, 1, 4);
    spi_mem_op addr_without_width = read_op(buf, 4);
    addr_without_width.addr.buswidth = 0;
    spi_mem_op ecc = read_op(buf, 4);
    ecc.data.ecc = 1;
    const support_case cases[] = {
        {"plain read", read_op(buf, 4), true, 0, nullptr},
        {"command on 3 lines", width3, false, -EINVAL, nullptr},
        {"address without width", addr_without_width, false, -EINVAL, nullptr},
        {"2-byte command without DTR", two_byte_cmd, false, -ENOTSUPP, nullptr},
        {"octal DTR with 3 address bytes", octal_dtr, false, -ENOTSUPP,
         "Even byte numbers not allowed in octal DTR operations"},
        {"octal DTR with 4 address bytes", octal_dtr_even, true, NOT_RUN, nullptr},
        {"clock below the device without per-op clocks", slow, false, -ENOTSUPP, nullptr},
        {"ECC without the capability", ecc, false, -ENOTSUPP, nullptr},
    };
    // Has to come before the octal bits are added below, while the device still has only the dual
    // ones.
    EXPECT_FALSE(spi_mem_supports_op(&mem, &quad_data)) << "quad data on a dual device";
    EXPECT_EQ(spi_mem_exec_op(&mem, &quad_data), -ENOTSUPP);
    // The octal rows of the table need these bits on the device; start() already gave them to the
    // controller.
    spi->mode |= SPI_RX_OCTAL | SPI_TX_OCTAL;
    for (const support_case& c : cases) {
        console_capture log;
        // A copy, because the rows are const and spi_mem_exec_op writes into the operation it is
        // given, for example the clock into max_freq.
        spi_mem_op op = c.op;
        EXPECT_EQ(spi_mem_supports_op(&mem, &op), c.supported) << c.name;
        if (c.exec != NOT_RUN) {
            EXPECT_EQ(spi_mem_exec_op(&mem, &op), c.exec) << c.name;
        }
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log_text;
        }
    }
    // The slow operation asks for 1 MHz on a 20 MHz device. It was refused in the table above, and
    // this flag alone turns the answer round.
    caps.per_op_freq = true;
    spi_mem_op op = slow;
    EXPECT_TRUE(spi_mem_supports_op(&mem, &op)) << "a controller with per-op clocks runs it slower";
}

// The buffer must stay a local array, since its place on the stack is what gets it refused: stack
// memory cannot be relied on for DMA. The empty wire shows that the refusal comes before the first
// transfer.
TEST_F(SpiMem, OnStackDataBufferIsRefused)
{
    start(false);
    u8 on_stack[8];
    spi_mem_op op = read_op(on_stack, sizeof on_stack);
    console_capture log;
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), -EINVAL);
    EXPECT_TRUE(log.has("WARNING")) << log_text;
    EXPECT_TRUE(wire.empty());
}

// The adjustment shortens data.nbytes in place and still returns 0. A direct mapping on a
// controller without hooks meets the same ceiling: a read of 100000 bytes returns 65531, so a
// caller has to compare the count and ask again for the rest.
TEST_F(SpiMem, SizeAdjustmentAndDirectMappingFollowTheMessageLimit)
{
    start(false);
    u8* buf = heap(100000);
    spi_mem_op op = read_op(buf, 100000);
    ASSERT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
    EXPECT_EQ(op.data.nbytes, 65531u) << "65536 less command, address and dummy";

    // Template, start of the window in the memory, length of the window. The template carries
    // neither buffer nor length, as each read supplies its own.
    spi_mem_dirmap_info info{read_op(nullptr, 0), 0x1000, 0x100000};
    spi_mem_dirmap_desc* desc = spi_mem_dirmap_create(&mem, &info);
    ASSERT_FALSE(IS_ERR_OR_NULL(desc));
    // With no mem_ops the mapping is still created, but marked so that its reads run as ordinary
    // operations.
    EXPECT_TRUE(desc->nodirmap);
    // Leaves only the mapped read in wire, so that entry 1 is its address, after the command.
    // 0x1000 + 0x10 goes out most significant byte first, as 001010.
    wire.clear();
    EXPECT_EQ(spi_mem_dirmap_read(desc, 0x10, 100000, buf), 65531);
    EXPECT_EQ(wire[1], "tx 3/1:001010") << "window offset plus the requested offset";
    EXPECT_EQ(spi_mem_dirmap_write(desc, 0, 4, buf), -EINVAL) << "a read template";
    EXPECT_EQ(spi_mem_dirmap_read(desc, 0, 0, buf), 0);
    spi_mem_dirmap_destroy(desc);

    // A template without address bytes has no way to say where in the window to read. Like the
    // quad template after it, it must fail at creation, with the error encoded in the pointer, so
    // there is nothing to destroy.
    spi_mem_dirmap_info no_addr{read_op(nullptr, 0, 0), 0, 16};
    EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &no_addr)), -EINVAL);
    spi_mem_dirmap_info quad{read_op(nullptr, 0, 3, 1, 4), 0, 16};
    EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &quad)), -ENOTSUPP);
}

// The hook's result decides the path: 0 ends the operation, -ENOTSUPP hands it to the message
// path, and -EOPNOTSUPP goes straight back to the caller. The last two look alike but must not be
// confused, as only one of them causes a second attempt.
TEST_F(SpiMem, ControllerHookAndItsFallback)
{
    start(true);
    u8* buf = heap(4);
    spi_mem_op op = read_op(buf, 4);
    r.on_exec = [](spi_mem*, const spi_mem_op*) { return 0; };
    ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_TRUE(wire.empty()) << "the hook did it";

    r.on_exec = [](spi_mem*, const spi_mem_op*) { return -ENOTSUPP; };
    ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_EQ(wire.size(), 4u) << "-ENOTSUPP falls back to a message";

    wire.clear();
    r.on_exec = [](spi_mem*, const spi_mem_op*) { return -EOPNOTSUPP; };
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), -EOPNOTSUPP) << "returned as is";
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(spi_mem_adjust_op_size(&mem, &op), 0) << "a controller with exec_op needs no adjustment";
}

TEST_F(SpiMem, StatusPolling)
{
    start(true);
    // Turns each status read into an ordinary message, so the reads become visible as transfers
    // and advance status_reads.
    r.on_exec = [](spi_mem*, const spi_mem_op*) { return -ENOTSUPP; };
    u8* sr = heap(3);
    spi_mem_op op = read_op(sr, 1, 0, 0);
    op.cmd.opcode = 0x05;
    spi_mem_op three = read_op(sr, 3, 0, 0);
    // Three status bytes are refused; the calls below use one or two. The last argument is the
    // time-out in milliseconds, with 0 for none.
    EXPECT_EQ(spi_mem_poll_status(&mem, &three, 0x01, 0, 0, 0, 100), -EINVAL);

    // Busy for five reads, then ready; no time-out polls until it matches.
    status_bytes = {1, 1, 1, 1, 1, 0};
    status_reads = 0;
    r.events.clear();
    EXPECT_EQ(spi_mem_poll_status(&mem, &op, 0x01, 0, 0, 10, 0), 0);
    EXPECT_EQ(status_reads, 6u);
    std::vector<std::string> seen = r.whats();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "xfer 1"), 12) << "command and status byte, six times";
    EXPECT_EQ(seen.front(), "poll") << "the controller hook was asked first";

    // Always busy: -ETIMEDOUT once the time-out has passed in virtual time.
    status_bytes = {1};
    u64 t0 = now_ns();
    EXPECT_EQ(spi_mem_poll_status(&mem, &op, 0x01, 0, 100, 1000, 50), -ETIMEDOUT);
    u64 ms = (now_ns() - t0) / 1000000;
    EXPECT_GE(ms, 50u);
    // The 20 ms above the time-out leave room for the last round of sleeping and reading.
    EXPECT_LE(ms, 70u);

    // Two status bytes make one big-endian word.
    status_bytes = {0x80, 0x00};
    status_reads = 0;
    spi_mem_op word = read_op(sr, 2, 0, 0);
    // Replaces the fixture's handler, so the bytes now come from here: 0x12 first and 0x34 second
    // must compare equal to 0x1234.
    r.on_transfer = [](spi_device*, spi_transfer* t) {
        if (t->rx_buf) {
            static_cast<u8*>(t->rx_buf)[0] = 0x12;
            static_cast<u8*>(t->rx_buf)[1] = 0x34;
        }
        return 0;
    };
    EXPECT_EQ(spi_mem_poll_status(&mem, &word, 0xffff, 0x1234, 0, 0, 10), 0);
    // The status would still match if it were read, so -EIO shows that the hook's error is final
    // and that no software polling follows.
    r.on_poll = [](spi_mem*, const spi_mem_op*) { return -EIO; };
    EXPECT_EQ(spi_mem_poll_status(&mem, &word, 0xffff, 0x1234, 0, 0, 10), -EIO) << "the hook's own result";
}

}  // namespace

namespace {

// Global because the driver callbacks get no context pointer. The test runs once per parameter and
// clears it before registering the driver.
std::vector<std::string> mem_events;

// Asks for the name through spi_mem_get_name, while remove reads the field, so both ways are held
// to the same expected name. The memory record must also be the SPI device's driver data.
int memdrv_probe(spi_mem* mem)
{
    mem_events.push_back(std::string("probe ") + spi_mem_get_name(mem));
    EXPECT_EQ(spi_get_drvdata(mem->spi), mem);
    return 0;
}
int memdrv_remove(spi_mem* mem)
{
    mem_events.push_back(std::string("remove ") + mem->name);
    return 0;
}

// The empty name ends the table.
const spi_device_id memdrv_ids[] = {{"test-nor", 0}, {"", 0}};
// The callbacks that take an spi_mem sit in the outer structure. The inner SPI ones stay null, and
// the test still expects memdrv_probe and memdrv_remove to run when a "test-nor" device comes and
// goes.
spi_mem_driver memdrv = {
    .spidrv = {.id_table = memdrv_ids, .probe = nullptr, .remove = nullptr, .shutdown = nullptr,
               .driver = {.name = "test-mem"}},
    .probe = memdrv_probe,
    .remove = memdrv_remove,
    .shutdown = nullptr,
};

const char* named_by_controller(spi_mem*) { return "ctlr-named"; }
const char* named_by_nobody(spi_mem*) { return nullptr; }

// The parameter tells whether the controller's get_name hook supplies a name or returns null.
struct SpiMemNames : SpiMem, testing::WithParamInterface<bool> {};

// The controller's name, or the device's when the controller gives none:
// the memory driver is probed either way.
TEST_P(SpiMemNames, MemoryDriversGetTheirMemoryRecord)
{
    bool controller_names = GetParam();
    ops.get_name = controller_names ? named_by_controller : named_by_nobody;
    start(true);
    mem_events.clear();
    ASSERT_EQ(spi_mem_driver_register(&memdrv), 0);
    // Added after the driver is registered, so it is bound inside add_device and the probe event
    // is there on return. Chip select 0 already belongs to the fixture's device.
    spi_device* nor = add_device(r.ctlr, 1, 0, 1000000, "test-nor");
    ASSERT_NE(nor, nullptr);
    // A string of its own, because the device, and its name with it, must not be used after
    // spi_unregister_device.
    std::string name = controller_names ? "ctlr-named" : dev_name(&nor->dev);
    EXPECT_EQ(mem_events, (std::vector<std::string>{"probe " + name}));
    spi_unregister_device(nor);
    EXPECT_EQ(mem_events, (std::vector<std::string>{"probe " + name, "remove " + name}));
    spi_mem_driver_unregister(&memdrv);
}

INSTANTIATE_TEST_SUITE_P(Names, SpiMemNames, testing::Bool());

}  // namespace
