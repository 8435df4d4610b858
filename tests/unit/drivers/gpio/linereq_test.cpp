// Line requests on the tests' own chip, made through its chip file: the
// request record and its checks, values read and driven, reconfiguration,
// edge events from the chip's interrupts with their sequence numbers and
// queue, software debounce, and a chip removed under a request.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "chip_file.h"
#include "gpio_support.h"
#include "gpiolib-cdev.h"

#include <orvek/fdtable.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/seq_file.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/wait.h>

using namespace orvek;
using namespace gpio_test;

namespace {

// A line_request_record: offsets, consumer, default flags.
struct request {
    // Offsets start at 0 with 4 bytes each, the consumer is at 256, the config runs from 288 to
    // 560, the line count is at 560, the queue length at 564, and the new descriptor comes back at
    // 588. It starts as zeroes because nonzero reserved words are refused.
    bytes rec = bytes(592, 0);
    // Attributes added so far, which is also the index of the next free slot.
    unsigned attrs = 0;
    request(std::vector<u32> offsets, u64 flags, const std::string& consumer = "lr-test")
    {
        for (size_t i = 0; i < offsets.size(); i++)
            put32(rec, 4 * i, offsets[i]);
        put_str(rec, 256, consumer);
        put64(rec, 288, flags);
        put32(rec, 560, u32(offsets.size()));
    }
    // A config attribute (flags or output values as 64 bits, debounce as 32)
    // for the lines of mask.
    request& attr(u32 id, u64 value, u64 mask)
    {
        // The config starts at 288 with a 32-byte head, and each attribute takes 24 bytes: id at
        // 0, value at 8, mask at 16. The first therefore lands at 320 and the second at 344.
        size_t at = 288 + 32 + 24 * attrs;
        put32(rec, at, id);
        if (id == LINE_ATTR_DEBOUNCE)
            put32(rec, at + 8, u32(value));
        else
            put64(rec, at + 8, value);
        put64(rec, at + 16, mask);
        // The count in the config head, at 296, is kept in step with the slots, so calls to attr()
        // can be chained.
        put32(rec, 288 + 8, ++attrs);
        return *this;
    }
    // Asks for an event queue of n entries; left at 0, the default length applies.
    request& buffer(u32 n)
    {
        put32(rec, 564, n);
        return *this;
    }
    // The config record alone, as LINE_SET_CONFIG takes it.
    bytes config() const { return bytes(rec.begin() + 288, rec.begin() + 560); }
};

// Bit i stands for the i-th line of the request, not for offset i on the chip. LINE_GET_VALUES
// writes its answer over the bits in the same buffer, so the mask survives for another call.
bytes values(u64 bits, u64 mask)
{
    bytes b(16, 0);
    put64(b, 0, bits);
    put64(b, 8, mask);
    return b;
}

// seqno counts over the whole request, line_seqno over one line of it.
struct event {
    u64 timestamp;
    u32 id, offset, seqno, line_seqno;
};

// Splits what a read returned into 48-byte records. The fields end at byte 24 and the rest of each
// record is skipped; an incomplete tail is dropped.
std::vector<event> events_of(const bytes& b)
{
    std::vector<event> out;
    for (size_t at = 0; at + 48 <= b.size(); at += 48)
        out.push_back({get64(b, at), get32(b, at + 8), get32(b, at + 12), get32(b, at + 16), get32(b, at + 20)});
    return out;
}

// Trigger types the chip was asked for, in order. They show how requested edges translate to
// physical ones.
std::vector<unsigned> trigger_types;
int record_type(irq_data* d, unsigned type)
{
    // Returning 0 accepts whatever trigger is asked for. The cases raise the interrupts by hand,
    // so nothing has to be set up here.
    trigger_types.push_back(type);
    return 0;
}
void no_op(irq_data*) {}

// Lets the interrupt threads and the system workqueue run.
void settle(int ticks = 2) { schedule_timeout_uninterruptible(ticks); }

struct LineRequest : ::testing::Test {
    gpio_test_chip chip;
    irq_chip ic{};
    // Held by pointer so that a case can close the chip's file before it removes the chip.
    std::unique_ptr<open_chip> c;
    void SetUp() override
    {
        // A board's clock has run since boot before any edge: the hard
        // handler's time stamp of 0 means to the thread that no hard handler
        // ran, and the simulated clock stands at 0 when a case runs first.
        if (ktime_get_ns() == 0)
            settle(1);
        trigger_types.clear();
        ic.name = "lr-irq";
        ic.mask = no_op;
        ic.unmask = no_op;
        ic.set_type = record_type;
        ic.flags = CHIP_IMMUTABLE;
        chip.setup("lr-chip", 8);
        chip.gc.irq.chip = &ic;
        chip.gc.irq.handler = handle_simple_irq;
        ASSERT_EQ(chip.add(), 0);
        c = std::make_unique<open_chip>(&chip.gc);
        ASSERT_NE(c->f, nullptr);
    }
    void TearDown() override { c.reset(); }
    // The request's descriptor, or the error.
    int get_line(request& r)
    {
        // The call itself returns 0 on success and the descriptor is written into r.rec, so the
        // record passed in is changed.
        long ret = c->ioctl(CHIP_GET_LINE, r.rec);
        return ret ? int(ret) : int(get32(r.rec, 588));
    }
    bytes lineinfo(u32 offset)
    {
        // The answer has the consumer at 32, the offset at 64, the attribute count at 68, the
        // flags at 72, and the first attribute's id at 80 with its value at 88.
        bytes b(256, 0);
        put32(b, 64, offset);
        EXPECT_EQ(c->ioctl(CHIP_GET_LINEINFO, b), 0);
        return b;
    }
    // Sets the line's level and raises its interrupt as the chip would.
    void edge(unsigned line, int level)
    {
        // The level must be in place before the interrupt is raised, since code that handles the
        // edge may read the line. The interrupt is raised even if the level stays the same, which
        // QueueLengths relies on.
        chip.level[line] = level;
        int irq = gpiod_to_irq(chip.desc(line));
        ASSERT_GT(irq, 0);
        irq_save_guard off;
        generic_handle_irq(unsigned(irq));
    }
    std::vector<event> read_all(gpio_file& lr)
    {
        bytes all, part;
        // Without O_NONBLOCK the last read would wait on the empty queue instead of ending the
        // loop. The flag stays set on the file afterwards.
        lr.f->f_flags |= O_NONBLOCK;
        // One read of 4096 bytes holds at most 85 whole events, so a full queue of 1024 takes
        // several rounds.
        while (lr.read(4096, &part) > 0)
            all.insert(all.end(), part.begin(), part.end());
        return events_of(all);
    }
};

TEST_F(LineRequest, RequestedLinesAreReadAndDriven)
{
    request r({5, 1, 6}, LINE_FLAG_OUTPUT);
    r.attr(LINE_ATTR_FLAGS, LINE_FLAG_INPUT | LINE_FLAG_ACTIVE_LOW, 0b100).attr(LINE_ATTR_OUTPUT_VALUES, 0b011, 0b011);
    int fd = get_line(r);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
    taken_file lr(fd);
    ASSERT_NE(lr.f, nullptr);
    const qstr& name = lr.f->f_path.dentry->d_name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.name), name.len), "gpio-line");
    EXPECT_EQ(lr.f->f_flags & O_ACCMODE, O_RDONLY);
    // Lines are set up in the order they were requested, not by offset.
    EXPECT_EQ(chip.calls, (std::vector<std::string>{"out 5 1", "out 1 1", "in 6"}));
    EXPECT_FALSE(flag(chip.desc(5), DESC_TRANSITORY));

    bytes info = lineinfo(6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&info[32])), "lr-test");
    EXPECT_EQ(get64(info, 72), LINE_FLAG_USED | LINE_FLAG_INPUT | LINE_FLAG_ACTIVE_LOW);
    EXPECT_EQ(get32(info, 68), 0u) << "no debounce attribute";

    char buf[256];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    lr.f->f_op->show_fdinfo(&m, lr.f);
    EXPECT_EQ(std::string(buf, m.count), std::string("gpio-chip:\t") + dev_name(&chip.gc.gpiodev->dev) +
                                              "\ngpio-line:\t5\ngpio-line:\t1\ngpio-line:\t6\n");

    chip.level[6] = 0;  // active low: logical 1
    bytes v = values(0, ~u64(0));
    ASSERT_EQ(lr.ioctl(LINE_GET_VALUES, v), 0);
    EXPECT_EQ(get64(v, 0), 0b111u);
    v = values(0, 0b100);
    chip.level[6] = 1;
    ASSERT_EQ(lr.ioctl(LINE_GET_VALUES, v), 0);
    EXPECT_EQ(get64(v, 0), 0u) << "only the selected lines";
    // Three lines use bits 0 to 2, so bit 3 alone selects nothing.
    v = values(~u64(0), u64(1) << 3);
    EXPECT_EQ(lr.ioctl(LINE_GET_VALUES, v), -EINVAL) << "no requested line selected";

    chip.calls.clear();
    v = values(0b000, 0b101);
    EXPECT_EQ(lr.ioctl(LINE_SET_VALUES, v), -EPERM) << "line 2 is an input";
    EXPECT_TRUE(chip.calls.empty()) << "nothing driven";
    v = values(0, 0);
    EXPECT_EQ(lr.ioctl(LINE_SET_VALUES, v), -EINVAL);
    v = values(0b10, 0b11);
    ASSERT_EQ(lr.ioctl(LINE_SET_VALUES, v), 0);
    EXPECT_EQ(chip.level[5], 0);
    EXPECT_EQ(chip.level[1], 1);
    EXPECT_EQ(lr.ioctl_at(LINE_SET_VALUES, 0x10), -EFAULT);
    bytes none;
    EXPECT_EQ(lr.ioctl(0xC010B410, none), -EINVAL) << "no such command";
    EXPECT_EQ(lr.f->f_op->llseek(lr.f, 100, 0), 0);
    lr.f->f_flags |= O_NONBLOCK;
    EXPECT_EQ(lr.poll(), 0u) << "no edge detection, never readable";
    EXPECT_EQ(lr.read(48, &none), -EAGAIN);

    lr.close();
    for (unsigned line : {5u, 1u, 6u})
        EXPECT_FALSE(flag(chip.desc(line), DESC_REQUESTED)) << line;
}

// What a request configured goes with its release: the next holder of the
// line, here a kernel consumer, is shown with none of it, its event clock
// included.
TEST_F(LineRequest, ReleaseClearsTheRequestsConfiguration)
{
    const u64 flag_sets[] = {
        LINE_FLAG_INPUT | LINE_FLAG_CLOCK_REALTIME,
        LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING | LINE_FLAG_CLOCK_REALTIME | LINE_FLAG_BIAS_PULL_UP,
        LINE_FLAG_INPUT | LINE_FLAG_ACTIVE_LOW | LINE_FLAG_EDGE_FALLING,
    };
    for (u64 flags : flag_sets) {
        SCOPED_TRACE(flags);
        request r({3}, flags);
        int fd = get_line(r);
        ASSERT_GE(fd, 0);
        taken_file lr(fd);
        ASSERT_NE(lr.f, nullptr);
        EXPECT_EQ(get64(lineinfo(3), 72), LINE_FLAG_USED | flags);
        lr.close();
        // The direction remains because it describes the line itself; what belonged to the
        // request, including USED, is gone. The kernel consumer that follows adds back only USED.
        EXPECT_EQ(get64(lineinfo(3), 72), LINE_FLAG_INPUT);
        ASSERT_EQ(gpiod_request(chip.desc(3), "next"), 0);
        EXPECT_EQ(get64(lineinfo(3), 72), LINE_FLAG_USED | LINE_FLAG_INPUT);
        gpiod_free(chip.desc(3));
    }
}

TEST_F(LineRequest, BadRequestsAreRefused)
{
    struct bad {
        const char* what;
        u64 flags;
        long result;
    };
    const bad flag_cases[] = {
        {"used", LINE_FLAG_INPUT | LINE_FLAG_USED, -EINVAL},
        {"undefined bit", LINE_FLAG_INPUT | 0x2000, -EINVAL},
        {"upper word", LINE_FLAG_INPUT | (u64(1) << 40), -EINVAL},
        {"hardware clock", LINE_FLAG_INPUT | LINE_FLAG_CLOCK_HARDWARE, -EOPNOTSUPP},
        {"both directions", LINE_FLAG_INPUT | LINE_FLAG_OUTPUT, -EINVAL},
        {"edge on output", LINE_FLAG_OUTPUT | LINE_FLAG_EDGE_RISING, -EINVAL},
        {"edge alone", LINE_FLAG_EDGE_FALLING, -EINVAL},
        {"both drives", LINE_FLAG_OUTPUT | LINE_FLAG_OPEN_DRAIN | LINE_FLAG_OPEN_SOURCE, -EINVAL},
        {"drive on input", LINE_FLAG_INPUT | LINE_FLAG_OPEN_SOURCE, -EINVAL},
        {"bias alone", LINE_FLAG_BIAS_PULL_UP, -EINVAL},
        {"both pulls", LINE_FLAG_INPUT | LINE_FLAG_BIAS_PULL_UP | LINE_FLAG_BIAS_PULL_DOWN, -EINVAL},
        {"disabled and pull", LINE_FLAG_OUTPUT | LINE_FLAG_BIAS_DISABLED | LINE_FLAG_BIAS_PULL_DOWN, -EINVAL},
    };
    for (const bad& b : flag_cases) {
        request r({0}, b.flags);
        EXPECT_EQ(get_line(r), b.result) << b.what;
        // The defaults are valid here and just the second line gets the bad flags, so the refusal
        // must come from checking each line's own flags.
        request by_attr({0, 1}, LINE_FLAG_INPUT);
        by_attr.attr(LINE_ATTR_FLAGS, b.flags, 0b10);
        EXPECT_EQ(get_line(by_attr), b.result) << b.what << " in an attribute";
    }
    struct bad_record {
        const char* what;
        size_t at;
        u32 value;
    };
    // Offsets into the request record, each overwritten in an otherwise good one. 324 is the
    // reserved word of the attribute at 320, 344 is the id of the next, unused slot, and offset 8
    // is one past the last of the 8 lines.
    const bad_record record_cases[] = {
        {"no lines", 560, 0},           {"65 lines", 560, 65},         {"reserved word", 584, 1},
        {"config reserved", 300, 1},    {"11 attributes", 296, 11},    {"attribute reserved", 324, 1},
        {"unused attribute", 344, 1},   {"offset beyond chip", 0, 8},
    };
    for (const bad_record& b : record_cases) {
        request r({0}, LINE_FLAG_INPUT);
        // Fills one attribute slot without affecting a line, as its mask is empty. The cases at
        // 324 and 344 need one used slot followed by an unused one.
        r.attr(LINE_ATTR_OUTPUT_VALUES, 0, 0);
        put32(r.rec, b.at, b.value);
        EXPECT_EQ(get_line(r), -EINVAL) << b.what;
    }
    request debounced_output({0}, LINE_FLAG_OUTPUT);
    // The value is 0, so it is the presence of the attribute for an output that is refused.
    debounced_output.attr(LINE_ATTR_DEBOUNCE, 0, 1);
    EXPECT_EQ(get_line(debounced_output), -EINVAL) << "debounce on an output, even of 0";
    request tiny({0}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING);
    tiny.buffer(1);
    EXPECT_EQ(get_line(tiny), -EINVAL) << "a queue of one event";
    request without_edges({0}, LINE_FLAG_INPUT);
    without_edges.buffer(1);
    {
        taken_file lr(get_line(without_edges));
        EXPECT_NE(lr.f, nullptr) << "no queue without edge detection";
    }
    EXPECT_EQ(c->ioctl_at(CHIP_GET_LINE, 0x10), -EFAULT);

    ASSERT_EQ(gpiod_request(chip.desc(4), "holder"), 0);
    request busy({2, 3, 4, 5}, LINE_FLAG_INPUT);
    EXPECT_EQ(get_line(busy), -EBUSY);
    for (unsigned line : {2u, 3u, 5u})
        EXPECT_FALSE(flag(chip.desc(line), DESC_REQUESTED)) << line;
    EXPECT_STREQ(chip.desc(4)->label, "holder");
    gpiod_free(chip.desc(4));
    // A sweep after all the refusals above: a line left requested by any of them would show up
    // here.
    for (unsigned line = 0; line < 8; line++)
        EXPECT_FALSE(flag(chip.desc(line), DESC_REQUESTED)) << line;
}

TEST_F(LineRequest, EdgesBecomeEventsInOrder)
{
    request r({3}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING | LINE_FLAG_EDGE_FALLING);
    taken_file lr(get_line(r));
    ASSERT_NE(lr.f, nullptr);
    EXPECT_EQ(trigger_types, (std::vector<unsigned>{IRQ_TYPE_EDGE_BOTH}));
    EXPECT_EQ(lr.poll() & EPOLLIN, 0u);
    u64 before = ktime_get_ns();
    edge(3, 1);
    settle();
    EXPECT_EQ(lr.poll(), EPOLLIN | EPOLLRDNORM);
    edge(3, 0);
    settle();
    bytes got;
    // One byte short of an event. Events are handed out whole, so the next read of 100 bytes
    // returns two, 96 bytes, and leaves the last 4 unused.
    EXPECT_EQ(lr.read(47, &got), -EINVAL);
    ASSERT_EQ(lr.read(100, &got), 96);
    std::vector<event> ev = events_of(got);
    EXPECT_EQ(ev[0].id, LINE_EVENT_RISING);
    EXPECT_EQ(ev[1].id, LINE_EVENT_FALLING);
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(ev[i].offset, 3u);
        EXPECT_EQ(ev[i].seqno, i + 1);
        EXPECT_EQ(ev[i].line_seqno, i + 1);
        EXPECT_GE(ev[i].timestamp, before);
    }
    EXPECT_LE(ev[0].timestamp, ev[1].timestamp);
    // The tail of the first record, past its last field, reaches the reader as zeroes.
    EXPECT_TRUE(std::all_of(got.begin() + 24, got.begin() + 48, [](unsigned char b) { return b == 0; }));

    // A queue of 16 (the default for one line) keeps the newest events.
    for (int i = 0; i < 20; i++) {
        // Settling after each edge lets every one become its own event. Two events were numbered
        // before this loop, so these are 3 to 22; the queue of 16 keeps 7 to 22 and loses 3 to 6.
        edge(3, i % 2 ? 0 : 1);
        settle(1);
    }
    ev = read_all(lr);
    ASSERT_EQ(ev.size(), 16u);
    EXPECT_EQ(ev.front().seqno, 7u) << "the oldest four were lost";
    EXPECT_EQ(ev.back().seqno, 22u);
}

TEST_F(LineRequest, QueueLengths)
{
    struct size_case {
        u32 asked;
        size_t held;
    };
    // A length of 20 is rounded up to the next power of two, 32, while 5000 is cut to 1024.
    for (size_case s : {size_case{20, 32}, size_case{5000, 1024}}) {
        request r({2}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING);
        r.buffer(s.asked);
        taken_file lr(get_line(r));
        ASSERT_NE(lr.f, nullptr);
        // Three more than fit, so events 1 to 3 are pushed out. With 32 held, 35 are raised and 4
        // to 35 remain.
        for (size_t i = 0; i < s.held + 3; i++) {
            edge(2, 1);
            settle(1);
        }
        std::vector<event> ev = read_all(lr);
        ASSERT_EQ(ev.size(), s.held) << s.asked;
        EXPECT_EQ(ev.back().seqno, s.held + 3) << s.asked;
        EXPECT_EQ(ev.front().seqno, 4u) << s.asked;
    }
}

TEST_F(LineRequest, RequestAndLineSequenceNumbers)
{
    request r({1, 6}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_FALLING);
    taken_file lr(get_line(r));
    ASSERT_NE(lr.f, nullptr);
    for (unsigned line : {1u, 6u, 6u, 1u, 6u}) {
        edge(line, 0);
        settle(1);
    }
    std::vector<event> ev = read_all(lr);
    ASSERT_EQ(ev.size(), 5u);
    const u32 offsets[] = {1, 6, 6, 1, 6}, line_seqnos[] = {1, 1, 2, 2, 3};
    for (unsigned i = 0; i < 5; i++) {
        EXPECT_EQ(ev[i].id, LINE_EVENT_FALLING);
        EXPECT_EQ(ev[i].offset, offsets[i]) << i;
        EXPECT_EQ(ev[i].seqno, i + 1) << i;
        EXPECT_EQ(ev[i].line_seqno, line_seqnos[i]) << i;
    }
}

TEST_F(LineRequest, ActiveLowRisingEdgesAskForTheFallingTrigger)
{
    // High is logical 0 on an active-low line, so the line starts inactive and the later drop to 0
    // is a logical rise.
    chip.level[0] = 1;
    request r({0}, LINE_FLAG_INPUT | LINE_FLAG_ACTIVE_LOW | LINE_FLAG_EDGE_RISING);
    taken_file lr(get_line(r));
    ASSERT_NE(lr.f, nullptr);
    EXPECT_EQ(trigger_types, (std::vector<unsigned>{IRQ_TYPE_EDGE_FALLING}));
    edge(0, 0);  // logical 0 to 1
    settle();
    std::vector<event> ev = read_all(lr);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, LINE_EVENT_RISING);
}

TEST_F(LineRequest, SoftwareDebounceWithoutChipSupport)
{
    request r({4}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING | LINE_FLAG_EDGE_FALLING);
    r.attr(LINE_ATTR_DEBOUNCE, 5000, 1);
    taken_file lr(get_line(r));
    ASSERT_NE(lr.f, nullptr);
    EXPECT_EQ(trigger_types, (std::vector<unsigned>{IRQ_TYPE_EDGE_BOTH}));
    bytes info = lineinfo(4);
    ASSERT_EQ(get32(info, 68), 1u);
    EXPECT_EQ(get32(info, 80), LINE_ATTR_DEBOUNCE);
    EXPECT_EQ(get32(info, 88), 5000u);

    // Bounces inside the period settle into one rising edge.
    for (int level : {1, 0, 1, 0, 1})
        edge(4, level);
    bytes v = values(0, 1);
    ASSERT_EQ(lr.ioctl(LINE_GET_VALUES, v), 0);
    EXPECT_EQ(get64(v, 0), 0u) << "the debounced level has not changed yet";
    settle(3);
    std::vector<event> ev = read_all(lr);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, LINE_EVENT_RISING);
    EXPECT_EQ(ev[0].seqno, 1u);
    ASSERT_EQ(lr.ioctl(LINE_GET_VALUES, v), 0);
    EXPECT_EQ(get64(v, 0), 1u);
    // A bounce that comes back to the level is no edge at all.
    edge(4, 0);
    // Back at the settled level before the period ends, so when it does there is no change to
    // report and no sequence number is used.
    edge(4, 1);
    settle(3);
    EXPECT_TRUE(read_all(lr).empty());

    // Without the debounce attribute the line is debounced no more.
    request plain({4}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_FALLING);
    bytes config = plain.config();
    // Applied to the open request, with no release in between. It also narrows detection to
    // falling edges, so the next drop to 0 is reported.
    ASSERT_EQ(lr.ioctl(LINE_SET_CONFIG, config), 0);
    EXPECT_EQ(get32(lineinfo(4), 68), 0u);
    edge(4, 0);
    settle();
    ev = read_all(lr);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, LINE_EVENT_FALLING);
    lr.close();
    EXPECT_FALSE(flag(chip.desc(4), DESC_REQUESTED));
}

TEST_F(LineRequest, ChipDebounceIsUsedWhenOffered)
{
    std::vector<unsigned long> configs;
    chip.on_config = [&](unsigned, unsigned long config) {
        // Returning 0 tells gpiolib that the chip took the setting, so it has no need to debounce
        // in software.
        configs.push_back(config);
        return 0;
    };
    request r({2, 3}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING);
    r.attr(LINE_ATTR_DEBOUNCE, 700, 0b01);
    taken_file lr(get_line(r));
    ASSERT_NE(lr.f, nullptr);
    // Searched for rather than compared with the whole list, since other settings may pass through
    // the same callback.
    EXPECT_NE(std::find(configs.begin(), configs.end(), pin_config_pack(PIN_INPUT_DEBOUNCE, 700)), configs.end());
    EXPECT_EQ(get32(lineinfo(2), 88), 700u);
    EXPECT_EQ(get32(lineinfo(3), 68), 0u);
    edge(2, 1);
    settle();
    std::vector<event> ev = read_all(lr);
    ASSERT_EQ(ev.size(), 1u) << "the interrupt reports the edge at once";
    lr.close();
    EXPECT_EQ(get32(lineinfo(2), 68), 0u) << "the period goes with the request";
}

TEST_F(LineRequest, SetConfigChangesOnlyLinesWithADirection)
{
    bytes watch(256, 0);
    put32(watch, 64, 1);
    ASSERT_EQ(c->ioctl(CHIP_WATCH_LINEINFO, watch), 0);
    request r({0, 1}, LINE_FLAG_INPUT);
    taken_file lr(get_line(r));
    ASSERT_NE(lr.f, nullptr);
    chip.calls.clear();
    request next({0, 1}, LINE_FLAG_OUTPUT | LINE_FLAG_OPEN_DRAIN);
    next.attr(LINE_ATTR_FLAGS, LINE_FLAG_ACTIVE_LOW, 0b01).attr(LINE_ATTR_OUTPUT_VALUES, 0b10, 0b10);
    bytes config = next.config();
    ASSERT_EQ(lr.ioctl(LINE_SET_CONFIG, config), 0);
    EXPECT_FALSE(flag(chip.desc(0), DESC_ACTIVE_LOW)) << "no direction: untouched";
    EXPECT_FALSE(flag(chip.desc(0), DESC_IS_OUT));
    EXPECT_TRUE(flag(chip.desc(1), DESC_IS_OUT));
    EXPECT_TRUE(flag(chip.desc(1), DESC_OPEN_DRAIN));
    // Open drain drives a logical 1 by letting the line go (an input).
    EXPECT_EQ(chip.calls, (std::vector<std::string>{"in 1"}));
    bytes v = values(0, 0b10);
    ASSERT_EQ(lr.ioctl(LINE_SET_VALUES, v), 0);
    EXPECT_EQ(chip.level[1], 0);

    bytes got;
    c->f->f_flags |= O_NONBLOCK;
    // A change record is 288 bytes: the line info first, with its flags at 72, and the kind of
    // change at 264. There is room for three but two come back, as driving a value is not a change
    // of configuration.
    ASSERT_EQ(c->read(288 * 3, &got), 2 * 288);
    EXPECT_EQ(get32(got, 264), LINE_CHANGED_REQUESTED);
    EXPECT_EQ(get32(got, 288 + 264), LINE_CHANGED_CONFIG);
    EXPECT_EQ(get64(got, 288 + 72), LINE_FLAG_USED | LINE_FLAG_OUTPUT | LINE_FLAG_OPEN_DRAIN);

    bytes bad = next.config();
    // The flags are the first 8 bytes of a config record. The refused config leaves no change
    // record, so the next one read is the release.
    put64(bad, 0, LINE_FLAG_INPUT | LINE_FLAG_OUTPUT);
    EXPECT_EQ(lr.ioctl(LINE_SET_CONFIG, bad), -EINVAL);
    EXPECT_EQ(lr.ioctl_at(LINE_SET_CONFIG, 0x10), -EFAULT);
    lr.close();
    ASSERT_EQ(c->read(288, &got), 288);
    EXPECT_EQ(get32(got, 264), LINE_CHANGED_RELEASED);
}

TEST_F(LineRequest, ARemovedChipAnswersNoMore)
{
    request r({5}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING);
    taken_file lr(get_line(r));
    ASSERT_NE(lr.f, nullptr);
    // Closed first, so that the line request is the one file still open on the chip when it goes.
    c.reset();
    chip.remove();
    EXPECT_EQ(lr.poll(), EPOLLHUP | EPOLLERR);
    bytes v = values(0, 1), got;
    EXPECT_EQ(lr.ioctl(LINE_GET_VALUES, v), -ENODEV);
    EXPECT_EQ(lr.read(48, &got), -ENODEV);
    // Closing must still work once the chip is gone; the request outlives it until here.
    lr.close();
}

}  // namespace

// A chip whose interrupts run as nested threads has no hard handler: the
// event is stamped (here by the real-time clock) and counted in the thread.
TEST(LineRequestNested, EventsOfNestedInterrupts)
{
    gpio_test_chip chip;
    irq_chip ic{};
    ic.name = "lr-nested";
    ic.mask = no_op;
    ic.unmask = no_op;
    ic.flags = CHIP_IMMUTABLE;
    chip.setup("lr-nested", 4);
    chip.gc.irq.chip = &ic;
    chip.gc.irq.handler = handle_simple_irq;
    chip.gc.irq.threaded = true;
    ASSERT_EQ(chip.add(), 0);
    open_chip c(&chip.gc);
    ASSERT_NE(c.f, nullptr);
    request r({0, 2}, LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING | LINE_FLAG_EDGE_FALLING | LINE_FLAG_CLOCK_REALTIME);
    long ret = c.ioctl(CHIP_GET_LINE, r.rec);
    ASSERT_EQ(ret, 0);
    taken_file lr(int(get32(r.rec, 588)));
    ASSERT_NE(lr.f, nullptr);
    // The real-time clock a day ahead of the monotonic one tells them apart.
    timespec64 ahead = ns_to_timespec64(s64(ktime_get_ns()) + 86400 * NSEC_PER_SEC);
    // Set before the edges are raised: the clock is read at each event, and a monotonic stamp
    // would fall about a day below before.
    ASSERT_EQ(do_settimeofday64(&ahead), 0);
    u64 before = ktime_get_real_ns();
    for (unsigned line : {2u, 0u}) {
        chip.level[line] = line == 2;
        int irq = gpiod_to_irq(chip.desc(line));
        ASSERT_GT(irq, 0);
        // Runs the thread handler in the calling context, so both events are queued on return and
        // no settle() is needed.
        handle_nested_irq(unsigned(irq));
    }
    bytes got;
    lr.f->f_flags |= O_NONBLOCK;
    ASSERT_EQ(lr.read(96, &got), 96);
    std::vector<event> ev = events_of(got);
    EXPECT_EQ(ev[0].offset, 2u);
    EXPECT_EQ(ev[0].id, LINE_EVENT_RISING);
    EXPECT_EQ(ev[1].offset, 0u);
    EXPECT_EQ(ev[1].id, LINE_EVENT_FALLING);
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(ev[i].seqno, i + 1);
        // Each line has had one event, so both carry 1 here while seqno runs on to 2 across the
        // request.
        EXPECT_EQ(ev[i].line_seqno, 1u);
        EXPECT_GE(ev[i].timestamp, before) << "the real-time clock";
    }
    lr.close();
}
