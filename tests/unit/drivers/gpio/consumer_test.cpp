// The consumer operations on lines: request and free, direction with the
// open-drain and open-source emulation, values and polarity, pin
// configuration and the queries, and the array calls checked against a
// per-line oracle over three chips (the fast path and the runs of one chip).
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "gpio_support.h"

#include <orvek/bitmap.h>
#include <orvek/notifier.h>
#include <orvek/slab.h>

using namespace orvek;
using namespace gpio_test;

namespace {

// Each test calls the consumer API and then checks what reached a fake chip: its recorded levels,
// directions and call texts, or the flags left on the descriptor. The single-line tests share this
// fixture, which registers a fresh 16-line chip per test, and many of them swap or null the chip's
// operations after registration to reach one branch. The array tests work by prediction:
// fast_path_of models which elements take the fast path, expected_calls turns that into the
// expected chip calls, and the callbacks of ArrayOracle log the real ones into array_calls, which
// has to be cleared before each operation.
struct Consumer : ::testing::Test {
    gpio_test_chip chip;
    // Packed configurations in call order. It stays empty until a test installs an on_config hook
    // that records into it, and whole-list comparisons need it cleared first.
    std::vector<unsigned long> configs;
    void SetUp() override { ASSERT_EQ(chip.add("lines", 16), 0); }
    gpio_desc* line(unsigned i) { return chip.desc(i); }
};

TEST_F(Consumer, ASecondRequestIsBusyAndKeepsTheFirstLabel)
{
    gpio_desc* d = line(1);
    ASSERT_EQ(gpiod_request(d, "first"), 0);
    EXPECT_EQ(gpiod_request(d, "second"), -EBUSY);
    EXPECT_STREQ(gpiochip_is_requested(&chip.gc, 1), "first");
    gpiod_free(d);
    EXPECT_EQ(gpiochip_is_requested(&chip.gc, 1), nullptr);
    // A null label is still a valid request. The query has to answer non-null for a held line,
    // because null means "not requested", so "?" stands in for the absent label.
    ASSERT_EQ(gpiod_request(d, nullptr), 0);
    EXPECT_STREQ(gpiochip_is_requested(&chip.gc, 1), "?");
    gpiod_free(d);
    // Offset 99 is past the chip's 16 lines and is answered with null, the same as a free line.
    EXPECT_EQ(gpiochip_is_requested(&chip.gc, 99), nullptr);
}

TEST_F(Consumer, TheChipMayRefuseARequest)
{
    // SetUp has already registered a chip, so it is removed and set up again; this way the request
    // and free hooks are in place before add().
    chip.remove();
    chip.setup("refusing", 4);
    chip.gc.request = [](gpio_chip*, unsigned offset) { return offset == 2 ? -EACCES : 0; };
    chip.gc.free = [](gpio_chip* gc, unsigned offset) { gpio_test_chip::of(gc)->calls.push_back("free " + std::to_string(offset)); };
    ASSERT_EQ(chip.add(), 0);
    EXPECT_EQ(gpiod_request(line(2), "x"), -EACCES);
    // A refusal has to be undone completely: a leftover requested flag would make the line look
    // busy, and a leftover label would name a holder that does not exist.
    EXPECT_FALSE(flag(line(2), DESC_REQUESTED));
    EXPECT_EQ(line(2)->label, nullptr);
    ASSERT_EQ(gpiod_request(line(1), "x"), 0);
    gpiod_free(line(1));
    EXPECT_EQ(chip.calls.back(), "free 1");
}

// The free step clears the configuration, the event clock included, but
// keeps the direction, and announces the release.
TEST_F(Consumer, FreeClearsTheConfigurationAndAnnouncesTheRelease)
{
    // Deriving from notifier_block lets the callback, a plain function that can capture nothing,
    // get from the block pointer back to the list with a static_cast. The object lives on the
    // stack, so it must leave the chain before the test returns.
    struct recorder : notifier_block {
        std::vector<std::pair<unsigned long, void*>> seen;
    } rec;
    rec.notifier_call = [](notifier_block* nb, unsigned long change, void* data) {
        static_cast<recorder*>(nb)->seen.emplace_back(change, data);
        return NOTIFY_DONE;
    };
    // Registration links blocks through next and sorts them by priority, so both are given
    // definite values first.
    rec.next = nullptr;
    rec.priority = 0;
    ASSERT_EQ(blocking_notifier_chain_register(&chip.gc.gpiodev->line_state_notifier, &rec), 0);
    gpio_desc* d = line(4);
    ASSERT_EQ(gpiod_request(d, "cfg"), 0);
    for (gpio_desc_flag f : {DESC_ACTIVE_LOW, DESC_OPEN_DRAIN, DESC_PULL_UP, DESC_EDGE_RISING, DESC_TRANSITORY,
                             DESC_CLOCK_REALTIME, DESC_CLOCK_HARDWARE})
        desc_set(d, f);
    // The raw call ignores the active-low and open-drain flags set just above, so the line becomes
    // a plain output and DESC_IS_OUT is there to survive the free.
    ASSERT_EQ(gpiod_direction_output_raw(d, 1), 0);
    gpiod_free(d);
    for (gpio_desc_flag f : {DESC_REQUESTED, DESC_ACTIVE_LOW, DESC_OPEN_DRAIN, DESC_PULL_UP, DESC_EDGE_RISING,
                             DESC_CLOCK_REALTIME, DESC_CLOCK_HARDWARE})
        EXPECT_FALSE(flag(d, f)) << f;
    // The transitory flag outlives the free as well as the direction, so the next holder of the
    // line inherits both.
    for (gpio_desc_flag f : {DESC_IS_OUT, DESC_TRANSITORY})
        EXPECT_TRUE(flag(d, f)) << f;
    // The recorder was registered before the request, so a single event also shows that neither
    // the request nor the direction change is announced on this chain.
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].first, GPIO_LINE_CHANGED_RELEASED);
    EXPECT_EQ(rec.seen[0].second, d);
    blocking_notifier_chain_unregister(&chip.gc.gpiodev->line_state_notifier, &rec);
}

TEST_F(Consumer, ActiveLowInvertsLogicalValues)
{
    gpio_desc* d = line(0);
    desc_set(d, DESC_ACTIVE_LOW);
    chip.level[0] = 1;
    EXPECT_EQ(gpiod_get_value(d), 0);
    EXPECT_EQ(gpiod_get_raw_value(d), 1);
    EXPECT_EQ(gpiod_get_value_cansleep(d), 0);
    // Logical 1 on an active-low line is physical 0, while the raw setter below writes its value
    // unchanged.
    gpiod_set_value(d, 1);
    EXPECT_EQ(chip.level[0], 0);
    gpiod_set_raw_value(d, 1);
    EXPECT_EQ(chip.level[0], 1);
    EXPECT_EQ(gpiod_is_active_low(d), 1);
    gpiod_toggle_active_low(d);
    EXPECT_EQ(gpiod_is_active_low(d), 0);
    chip.level[0] = 5;
    EXPECT_EQ(gpiod_get_value(d), 1) << "any nonzero level is 1";
    // A negative result from the chip comes back as an error and is not folded to 1 like the level
    // 5 above.
    chip.gc.get = [](gpio_chip*, unsigned) { return -EIO; };
    EXPECT_EQ(gpiod_get_value(d), -EIO);
    chip.gc.get = nullptr;
    EXPECT_EQ(gpiod_get_raw_value_cansleep(d), -EIO);
}

// An active-low open-drain line on a chip without set_config: logical 1 is
// physical 0, driven; logical 0 is the released line, an input that still
// counts as an output.
TEST_F(Consumer, OpenDrainIsEmulatedThroughTheInputDirection)
{
    gpio_desc* d = line(2);
    desc_set(d, DESC_ACTIVE_LOW);
    desc_set(d, DESC_OPEN_DRAIN);
    chip.calls.clear();
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(chip.calls, std::vector<std::string>{"out 2 0"});
    EXPECT_TRUE(flag(d, DESC_IS_OUT));
    chip.calls.clear();
    ASSERT_EQ(gpiod_direction_output(d, 0), 0);
    EXPECT_EQ(chip.calls, std::vector<std::string>{"in 2"});
    EXPECT_FALSE(chip.out[2]);
    EXPECT_TRUE(flag(d, DESC_IS_OUT)) << "the released line is still an output";
    // The chip itself now sees an input, yet the query answers 0, meaning output: for an emulated
    // open-drain line the descriptor's output flag outweighs the chip's direction.
    EXPECT_EQ(gpiod_get_direction(d), 0);
    // The value calls use the same emulation.
    chip.calls.clear();
    gpiod_set_value(d, 1);
    gpiod_set_value(d, 0);
    EXPECT_EQ(chip.calls, (std::vector<std::string>{"out 2 0", "in 2"}));

    // A chip that can drive open drain gets the drive mode and a plain output.
    chip.on_config = [this](unsigned, unsigned long config) {
        configs.push_back(config);
        // Refusing everything else with -ENOTSUPP leaves the call working, since the core treats
        // that code as "not available"; a different error could fail the whole direction change.
        return pin_config_param_of(config) == PIN_DRIVE_OPEN_DRAIN ? 0 : -ENOTSUPP;
    };
    chip.calls.clear();
    ASSERT_EQ(gpiod_direction_output(d, 0), 0);
    // Logical 0 on this active-low line is physical 1. With the drive mode accepted by the chip,
    // the core passes that 1 on as an output, where the emulation above switched the line to
    // input.
    EXPECT_EQ(chip.calls, std::vector<std::string>{"out 2 1"});
    EXPECT_EQ(configs.front(), pin_config_pack(PIN_DRIVE_OPEN_DRAIN, 0));
}

TEST_F(Consumer, OpenSourceIsEmulatedThroughTheInputDirection)
{
    gpio_desc* d = line(3);
    desc_set(d, DESC_OPEN_SOURCE);
    chip.calls.clear();
    // The mirror image of open drain: here the line is active-high, physical 0 is the released
    // state and becomes an input, and only physical 1 is driven.
    ASSERT_EQ(gpiod_direction_output(d, 0), 0);
    EXPECT_EQ(chip.calls, std::vector<std::string>{"in 3"});
    EXPECT_TRUE(flag(d, DESC_IS_OUT));
    chip.calls.clear();
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(chip.calls, std::vector<std::string>{"out 3 1"});
    chip.calls.clear();
    gpiod_set_value_cansleep(d, 0);
    gpiod_set_value_cansleep(d, 1);
    EXPECT_EQ(chip.calls, (std::vector<std::string>{"in 3", "out 3 1"}));
}

// A push-pull output asks for push-pull; the bias follows the flags; a
// bias the chip refuses with an error other than -ENOTSUPP fails.
TEST_F(Consumer, DriveModeAndBiasReachTheChip)
{
    chip.on_config = [this](unsigned, unsigned long config) {
        configs.push_back(config);
        // Only pull-down fails, so the push-pull, pull-up and bias-disable requests before it
        // succeed and the last two calls show the error coming through.
        return pin_config_param_of(config) == PIN_BIAS_PULL_DOWN ? -EIO : 0;
    };
    gpio_desc* d = line(5);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(configs, std::vector<unsigned long>{pin_config_pack(PIN_DRIVE_PUSH_PULL, 0)});
    configs.clear();
    desc_set(d, DESC_PULL_UP);
    ASSERT_EQ(gpiod_direction_input(d), 0);
    EXPECT_EQ(configs, std::vector<unsigned long>{pin_config_pack(PIN_BIAS_PULL_UP, 1)});
    // Each bias flag is cleared before the next is set, so one bias is in force at a time and the
    // recorded list holds a single entry.
    desc_clear(d, DESC_PULL_UP);
    desc_set(d, DESC_BIAS_DISABLED);
    configs.clear();
    ASSERT_EQ(gpiod_direction_input(d), 0);
    EXPECT_EQ(configs, std::vector<unsigned long>{pin_config_pack(PIN_BIAS_DISABLE, 0)});
    desc_clear(d, DESC_BIAS_DISABLED);
    desc_set(d, DESC_PULL_DOWN);
    // The bias is applied for both directions, so the chip's -EIO fails the input and the output
    // call alike.
    EXPECT_EQ(gpiod_direction_input(d), -EIO);
    EXPECT_EQ(gpiod_direction_output(d, 0), -EIO);
}

TEST_F(Consumer, MissingChipOperations)
{
    console_capture log;
    gpio_desc* d = line(6);
    ASSERT_EQ(gpiod_request(d, "ops"), 0);
    // The operations are taken away step by step, and the order matters: each check relies on what
    // is still present. An input without get() is refused because its level could never be read.
    chip.gc.get = nullptr;
    EXPECT_EQ(gpiod_direction_input(d), -EIO);
    EXPECT_TRUE(log.has("gpio-" + std::to_string(chip.base() + 6) +
                        " (ops): gpiod_direction_input: missing get() but have direction_input()"))
        << log_text;
    chip.gc.get = gpio_test_chip::get;
    chip.gc.direction_input = nullptr;
    // With direction_input() gone, the direction the chip reports decides. A line reported as
    // output cannot be switched and fails; one already an input needs no switching and succeeds.
    chip.out[6] = true;
    EXPECT_EQ(gpiod_direction_input(d), -EIO);
    EXPECT_TRUE(log.has("gpiod_direction_input: missing direction_input() operation and line is output")) << log_text;
    chip.out[6] = false;
    EXPECT_EQ(gpiod_direction_input(d), 0) << "an input already";
    EXPECT_FALSE(flag(d, DESC_IS_OUT));

    chip.gc.direction_output = nullptr;
    EXPECT_EQ(gpiod_direction_output(d, 1), -EIO);
    EXPECT_TRUE(log.has("gpiod_direction_output_raw_commit: missing direction_output() operation")) << log_text;
    chip.gc.get_direction = nullptr;
    chip.calls.clear();
    EXPECT_EQ(gpiod_direction_output(d, 1), 0) << "set alone drives a line that is not known to be an input";
    EXPECT_EQ(chip.calls, std::vector<std::string>{"set 6 1"});
    EXPECT_TRUE(flag(d, DESC_IS_OUT));
    chip.gc.set = nullptr;
    EXPECT_EQ(gpiod_direction_output_raw(d, 1), -EIO);
    EXPECT_TRUE(log.has("gpiod_direction_output_raw_commit: missing set() and direction_output() operations"))
        << log_text;
    gpiod_set_value(d, 1);  // a chip without set drives nothing
    // With get_direction() removed there is nothing to ask, so the query fails even for a line
    // that was driven through set().
    EXPECT_EQ(gpiod_get_direction(d), -ENOTSUPP);
    gpiod_free(d);
}

TEST_F(Consumer, ALineWhoseInterruptIsEnabledCannotBecomeAnOutput)
{
    console_capture log;
    gpio_desc* d = line(7);
    desc_set(d, DESC_USED_AS_IRQ);
    desc_set(d, DESC_IRQ_ENABLED);
    EXPECT_EQ(gpiod_direction_output(d, 1), -EIO);
    EXPECT_TRUE(log.has("gpiod_direction_output: tried to set a GPIO tied to an IRQ as output")) << log_text;
    // Being used as an interrupt does not block the output by itself: with only the enabled flag
    // cleared, the same call succeeds.
    desc_clear(d, DESC_IRQ_ENABLED);
    EXPECT_EQ(gpiod_direction_output(d, 1), 0);
    desc_clear(d, DESC_USED_AS_IRQ);
}

TEST_F(Consumer, TheAtomicCallsWarnOnceEachOnAChipThatSleeps)
{
    chip.gc.can_sleep = true;
    console_capture log;
    gpiod_set_value(line(8), 1);
    EXPECT_EQ(log.warnings(), 1u);
    EXPECT_EQ(chip.level[8], 1) << "and still drive the line";
    gpiod_set_value(line(8), 0);
    gpiod_get_value(line(8));
    // One warning from the first set, one from the second and one from the get make 3. Every
    // atomic call warns again, and the cansleep variants below add nothing.
    EXPECT_EQ(log.warnings(), 3u);
    gpiod_set_value_cansleep(line(8), 1);
    gpiod_get_value_cansleep(line(8));
    EXPECT_EQ(log.warnings(), 3u);
    EXPECT_EQ(gpiod_cansleep(line(8)), 1);
}

TEST_F(Consumer, ConfigurationCalls)
{
    EXPECT_EQ(gpiod_set_debounce(line(9), 100), -ENOTSUPP);
    EXPECT_EQ(gpiod_set_transitory(line(9), true), 0) << "-ENOTSUPP counts as success";
    // The flag is recorded even though the chip cannot store the setting, and the persistence
    // query reads as its inverse.
    EXPECT_TRUE(flag(line(9), DESC_TRANSITORY));
    EXPECT_FALSE(gpiochip_line_is_persistent(&chip.gc, 9));
    chip.on_config = [this](unsigned, unsigned long config) {
        configs.push_back(config);
        return 0;
    };
    EXPECT_EQ(gpiod_set_debounce(line(9), 5000), 0);
    EXPECT_EQ(gpiod_set_transitory(line(9), false), 0);
    // The argument of PIN_PERSIST_STATE is the negation of the call's: transitory false is sent as
    // persist 1. The debounce time of 5000 is passed through unchanged.
    EXPECT_EQ(configs, (std::vector<unsigned long>{pin_config_pack(PIN_INPUT_DEBOUNCE, 5000),
                                                   pin_config_pack(PIN_PERSIST_STATE, 1)}));
    EXPECT_TRUE(gpiochip_line_is_persistent(&chip.gc, 9));
    chip.on_config = [](unsigned, unsigned long) { return -EBUSY; };
    // Only -ENOTSUPP is forgiven; any other refusal from the chip, here -EBUSY, reaches the
    // caller.
    EXPECT_EQ(gpiod_set_transitory(line(9), true), -EBUSY);
    EXPECT_EQ(gpiod_set_config(line(9), 42), -EBUSY);

    ASSERT_EQ(gpiod_request(line(9), "old"), 0);
    ASSERT_EQ(gpiod_set_consumer_name(line(9), "new"), 0);
    EXPECT_STREQ(gpiochip_is_requested(&chip.gc, 9), "new");
    gpiod_free(line(9));

    EXPECT_FALSE(gpiochip_line_is_open_drain(&chip.gc, 9));
    desc_set(line(9), DESC_OPEN_SOURCE);
    EXPECT_TRUE(gpiochip_line_is_open_source(&chip.gc, 9));
    EXPECT_FALSE(gpiochip_line_is_irq(&chip.gc, 900));
}

TEST_F(Consumer, InterruptNumbers)
{
    EXPECT_EQ(gpiod_to_irq(line(0)), -ENXIO) << "no interrupt support";
    irq_chip pending = {.name = "pending"};
    // An interrupt chip without a to_irq() operation reads as a setup still under way, so the
    // caller is told to try again later and not that there is no interrupt.
    chip.gc.irq.chip = &pending;
    EXPECT_EQ(gpiod_to_irq(line(0)), -EPROBE_DEFER) << "the interrupt part is being added";
    chip.gc.irq.chip = nullptr;
    chip.gc.to_irq = [](gpio_chip*, unsigned offset) { return offset == 1 ? 0 : int(40 + offset); };
    EXPECT_EQ(gpiod_to_irq(line(2)), 42);
    EXPECT_EQ(gpiod_to_irq(line(1)), -ENXIO) << "0 means none";
    EXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
    EXPECT_EQ(gpiod_to_irq(ERR_PTR<gpio_desc>(-EIO)), -EINVAL);
}

TEST_F(Consumer, HardwareTimeStamps)
{
    console_capture log;
    EXPECT_EQ(gpiod_enable_hw_timestamp_ns(line(1), 0), -ENOTSUPP);
    EXPECT_TRUE(log.has("gpiod_enable_hw_timestamp_ns: hw ts not supported")) << log_text;
    // The two hooks return different errors, so each result shows which hook was called and that
    // its code came back unchanged.
    chip.gc.en_hw_timestamp = [](gpio_chip*, u32, unsigned long) { return -EIO; };
    chip.gc.dis_hw_timestamp = [](gpio_chip*, u32, unsigned long) { return -EBUSY; };
    EXPECT_EQ(gpiod_enable_hw_timestamp_ns(line(1), 0), -EIO);
    EXPECT_TRUE(log.has("hw ts request failed")) << log_text;
    EXPECT_EQ(gpiod_disable_hw_timestamp_ns(line(1), 0), -EBUSY);
    EXPECT_TRUE(log.has("hw ts release failed")) << log_text;
}

// ---- Arrays against a per-line oracle ----

// Chip calls in order: "G<chip> <mask>" and "S<chip> <mask> <bits>" for the
// multiple operations, "g<chip> <line>" and "s<chip> <line>" for single ones.
std::vector<std::string> array_calls;
// Declared ahead because the callbacks inside ArrayOracle use it, while its body needs the
// complete fixture type.
int chip_index(gpio_chip* gc);

// Lists the set bits in ascending order, so a mask with bits 0, 1 and 3 gives "0,1,3" and an empty
// mask gives an empty string. expected_calls builds the same form, and the two must stay in step.
std::string mask_text(const unsigned long* mask, unsigned n)
{
    std::string s;
    for (unsigned i = 0; i < n; i++)
        if (test_bit(i, mask))
            s += (s.empty() ? "" : ",") + std::to_string(i);
    return s;
}

struct ArrayOracle : ::testing::Test {
    static constexpr unsigned LINES = 40;
    gpio_test_chip chips[3];
    // The chip callbacks capture nothing, so this pointer is their way to the running fixture and,
    // through chip_index, to the chip's number. It must be set before any callback runs.
    static inline ArrayOracle* self;

    void SetUp() override
    {
        self = this;
        const char* labels[3] = {"arr-a", "arr-b", "arr-c"};
        for (unsigned c = 0; c < 3; c++) {
            chips[c].setup(labels[c], LINES);
            chips[c].gc.get = [](gpio_chip* gc, unsigned line) {
                array_calls.push_back("g" + std::to_string(chip_index(gc)) + " " + std::to_string(line));
                return gpio_test_chip::of(gc)->level[line];
            };
            chips[c].gc.set = [](gpio_chip* gc, unsigned line, int value) {
                array_calls.push_back("s" + std::to_string(chip_index(gc)) + " " + std::to_string(line));
                gpio_test_chip::of(gc)->level[line] = value;
            };
            // The third chip has no multiple operations.
            if (c < 2) {
                chips[c].gc.get_multiple = [](gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
                    array_calls.push_back("G" + std::to_string(chip_index(gc)) + " " + mask_text(mask, LINES));
                    // Only bits within the mask are written, so bits of lines nobody asked for
                    // keep their value.
                    for (unsigned i = 0; i < LINES; i++)
                        if (test_bit(i, mask))
                            gpio_assign_bit(i, bits, gpio_test_chip::of(gc)->level[i]);
                    return 0;
                };
                chips[c].gc.set_multiple = [](gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
                    array_calls.push_back("S" + std::to_string(chip_index(gc)) + " " + mask_text(mask, LINES));
                    for (unsigned i = 0; i < LINES; i++)
                        if (test_bit(i, mask))
                            gpio_test_chip::of(gc)->level[i] = test_bit(i, bits);
                };
            }
            ASSERT_EQ(chips[c].add(), 0);
        }
    }
};

int chip_index(gpio_chip* gc)
{
    for (int c = 0; c < 3; c++)
        if (&ArrayOracle::self->chips[c].gc == gc)
            return c;
    return -1;
}

// One array element. Its position in the vector is its index in the array, and the fast path
// depends on that index being equal to the line offset.
struct element {
    unsigned chip, offset;
    bool active_low, open_drain;
};

// The fast path gpiod_get_array gives an array, by the rules of the lookup:
// none unless element 0 is line 0 of its chip; given up at the first line of
// that chip out of place while every earlier element is on the fast path.
struct fast_model {
    // False corresponds to a null info pointer. The vectors below are indexed by array position
    // and may be empty or half filled when this is false, so check it first.
    bool present = false;
    std::vector<bool> get, set, invert;
};

// Example with (chip, line) pairs: for (0,0) (0,1) (1,4) (0,7), element 2 is on another chip and
// leaves the path, so element 3 being out of place drops only itself, and get is 1,1,0,0. For
// (0,0) (0,5), element 1 is out of place with all before it on the path, so there is no fast path
// at all.
fast_model fast_path_of(const std::vector<element>& arr)
{
    fast_model m;
    if (arr[0].offset != 0)
        return m;
    size_t n = arr.size();
    m.present = true;
    m.get.assign(n, true);
    m.set.assign(n, true);
    m.invert.assign(n, false);
    for (size_t i = 0; i < n && m.present; i++) {
        if (arr[i].chip != arr[0].chip) {
            m.get[i] = m.set[i] = false;
        } else if (arr[i].offset != i) {
            if (std::all_of(m.get.begin(), m.get.begin() + long(i), [](bool b) { return b; }))
                m.present = false;
            else
                m.get[i] = m.set[i] = false;
        } else {
            // Open-drain lines can be read with the rest but not written in bulk, as writing them
            // may mean a direction change. They leave the set mask only, so the out-of-place test
            // above, which looks at get, is unaffected.
            if (arr[i].open_drain)
                m.set[i] = false;
            if (arr[i].active_low)
                m.invert[i] = true;
        }
    }
    return m;
}

// The chip calls of one array operation, and the values it reads.
std::vector<std::string> expected_calls(const std::vector<element>& arr, const fast_model& m, bool write, bool raw)
{
    // The fast call comes first, then one chip call per run of remaining elements on the same
    // chip. For reads of (0,0) (1,4) (0,2) (1,6), elements 0 and 2 are fast, giving "G0 0,2", and
    // the other two join into "G1 4,6".
    std::vector<std::string> calls;
    const std::vector<bool>* fast = m.present ? (write ? &m.set : &m.get) : nullptr;
    auto chip_call = [&](unsigned c, const std::vector<unsigned>& lines) {
        // Sorted because a bitmask forgets the array's order; the single calls for the third chip
        // are expected in ascending line order too.
        std::vector<unsigned> sorted = lines;
        std::sort(sorted.begin(), sorted.end());
        if (c < 2) {
            std::string s;
            for (unsigned l : sorted)
                s += (s.empty() ? "" : ",") + std::to_string(l);
            calls.push_back(std::string(write ? "S" : "G") + std::to_string(c) + " " + s);
        } else {
            for (unsigned l : sorted)
                calls.push_back(std::string(write ? "s" : "g") + "2 " + std::to_string(l));
        }
    };
    size_t n = arr.size();
    size_t i = 0;
    if (fast) {
        std::vector<unsigned> lines;
        for (size_t k = 0; k < n; k++)
            if ((*fast)[k])
                lines.push_back(unsigned(k));
        chip_call(arr[0].chip, lines);
        while (i < n && (*fast)[i])
            i++;
    }
    auto next = [&](size_t k) {
        // Steps over elements the fast call has already served, so two elements of one chip with
        // only fast ones between them still belong to the same run.
        k++;
        while (fast && k < n && (*fast)[k])
            k++;
        return k;
    };
    while (i < n) {
        unsigned c = arr[i].chip;
        std::vector<unsigned> lines;
        do {
            if (!(write && !raw && arr[i].open_drain))
                lines.push_back(arr[i].offset);
            i = next(i);
        } while (i < n && arr[i].chip == c);
        // A run made only of open-drain lines leaves a logical write nothing to send, so no call
        // is expected, unlike the fast call, which goes out regardless.
        if (!write || !lines.empty())
            chip_call(c, lines);
    }
    return calls;
}

// Builds a table with one entry more than the array has elements; calloc leaves that last one
// zeroed, which ends the table. The name and labels are kept as pointers and must outlive it, and
// the caller frees it after removing it.
gpio_lookup_table* make_table(const char* dev_id, const std::vector<element>& arr, const char* const* labels)
{
    size_t size = sizeof(gpio_lookup_table) + (arr.size() + 1) * sizeof(gpio_lookup_entry);
    auto* t = static_cast<gpio_lookup_table*>(calloc(1, size));
    t->dev_id = dev_id;
    for (size_t i = 0; i < arr.size(); i++) {
        u32 flags = (arr[i].active_low ? u32(LOOKUP_ACTIVE_LOW) : 0u) | (arr[i].open_drain ? u32(LOOKUP_OPEN_DRAIN) : 0u);
        // The entry's index is the element's position, so the descriptors come back in the order
        // of arr.
        t->table[i] = {labels[arr[i].chip], u16(arr[i].offset), "arr", u32(i), flags};
    }
    return t;
}

TEST_F(ArrayOracle, RandomArraysMatchTheOracle)
{
    // The fixed seed repeats the same rounds on every run, so a round number in a failure message
    // can be reproduced.
    std::mt19937 rng(11);
    const char* const labels[3] = {"arr-a", "arr-b", "arr-c"};
    consumer dev("array-consumer");
    int fast_seen = 0;
    for (int round = 0; round < 150; round++) {
        // An array: sometimes a run of one chip from line 0, then random
        // lines of any chip, each line once.
        std::vector<element> arr;
        std::vector<std::vector<bool>> used(3, std::vector<bool>(LINES));
        size_t n = 1 + rng() % 12;
        size_t prefix = rng() % 2 ? 1 + rng() % n : 0;
        unsigned prefix_chip = rng() % 3;
        for (size_t i = 0; i < n; i++) {
            element e;
            if (i < prefix) {
                e.chip = prefix_chip;
                e.offset = unsigned(i);
            } else {
                // Redrawn until unused, because a line can be requested only once. It ends, since
                // 3 chips with 16 candidate lines offer 48 and an array takes at most 12.
                do {
                    e.chip = rng() % 3;
                    e.offset = rng() % 16;
                } while (used[e.chip][e.offset]);
            }
            used[e.chip][e.offset] = true;
            e.active_low = rng() % 3 == 0;
            e.open_drain = rng() % 5 == 0;
            arr.push_back(e);
        }
        gpio_lookup_table* table = make_table("array-consumer", arr, labels);
        gpiod_add_lookup_table(table);
        gpio_desc_list* descs = gpiod_get_array(dev, "arr", GPIOD_ASIS);
        ASSERT_FALSE(IS_ERR_OR_NULL(descs)) << err_of(descs);
        ASSERT_EQ(descs->ndescs, n);
        fast_model m = fast_path_of(arr);
        ASSERT_EQ(descs->info != nullptr, m.present) << "round " << round;
        fast_seen += m.present;
        for (gpio_test_chip& c : chips)
            for (unsigned l = 0; l < LINES; l++) {
                c.level[l] = int(rng() % 2);
                c.out[l] = true;
            }

        for (int raw = 0; raw < 2; raw++) {
            // Reading.
            unsigned long bits[1] = {0};
            array_calls.clear();
            int ret = raw ? gpiod_get_raw_array_value(unsigned(n), descs->desc, descs->info, bits)
                          : gpiod_get_array_value(unsigned(n), descs->desc, descs->info, bits);
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(array_calls, expected_calls(arr, m, false, raw)) << "round " << round << " raw " << raw;
            for (size_t i = 0; i < n; i++) {
                bool phys = chips[arr[i].chip].level[arr[i].offset];
                // Comparing with != acts as an exclusive or: the logical value is the physical
                // one, flipped for active-low elements.
                EXPECT_EQ(test_bit(i, bits), raw ? phys : phys != arr[i].active_low) << "round " << round << " element " << i;
            }

            // Writing.
            unsigned long want = rng() & ((1ul << n) - 1);
            // The call may change the bitmap it is handed, so it gets a copy and want keeps the
            // requested values for the checks.
            unsigned long caller = want;
            // The logical pass turns released open-drain lines into inputs, so each line is marked
            // as output again before a write; otherwise the check of c.out below could see an
            // older state.
            for (gpio_test_chip& c : chips)
                for (unsigned l = 0; l < LINES; l++)
                    c.out[l] = true;
            array_calls.clear();
            ret = raw ? gpiod_set_raw_array_value_cansleep(unsigned(n), descs->desc, descs->info, &caller)
                      : gpiod_set_array_value_cansleep(unsigned(n), descs->desc, descs->info, &caller);
            ASSERT_EQ(ret, 0);
            // Open-drain lines of a logical write go through the emulation's
            // direction calls, not the chip's value calls.
            EXPECT_EQ(array_calls, expected_calls(arr, m, true, raw)) << "round " << round << " raw " << raw;
            unsigned long inverted = 0;
            if (m.present && !raw)
                for (size_t i = 0; i < n; i++)
                    if (m.invert[i])
                        inverted |= 1ul << i;
            // A logical write over the fast path flips the active-low bits in the caller's own
            // bitmap. With want 101 and element 1 active-low, it ends as 111, so a caller cannot
            // reuse the bitmap as it was.
            EXPECT_EQ(caller, want ^ inverted) << "round " << round << ": the caller's bitmap";
            for (size_t i = 0; i < n; i++) {
                gpio_test_chip& c = chips[arr[i].chip];
                bool v = (want >> i) & 1;
                bool phys = raw ? v : v != arr[i].active_low;
                if (!raw && arr[i].open_drain) {
                    // Physical 1 releases the line, leaving it an input; physical 0 drives it. The
                    // level is compared only when driven, as a released line is not set by the
                    // write.
                    EXPECT_EQ(c.out[arr[i].offset], !phys) << "round " << round << " element " << i;
                    if (!phys) {
                        EXPECT_EQ(c.level[arr[i].offset], 0);
                    }
                } else {
                    EXPECT_EQ(bool(c.level[arr[i].offset]), phys) << "round " << round << " element " << i;
                }
            }
        }
        // The lines go back first, since the next round may draw them again, and the table leaves
        // the lookup list before its memory is freed.
        gpiod_put_array(descs);
        gpiod_remove_lookup_table(table);
        free(table);
    }
    // Guards the test itself: without enough arrays on the fast path, the comparison would pass
    // while hardly exercising it.
    EXPECT_GT(fast_seen, 20);
}

TEST_F(ArrayOracle, ArraysOfNothing)
{
    unsigned long bits[1] = {0};
    EXPECT_EQ(gpiod_get_array_value(1, nullptr, nullptr, bits), -EINVAL);
    EXPECT_EQ(gpiod_set_raw_array_value(1, nullptr, nullptr, bits), -EINVAL);
}

// A chip of more than 512 lines has its run's bitmaps allocated.
TEST(LargeChip, ArraysOfAChipBeyondTheStackBitmaps)
{
    gpio_test_chip big;
    console_capture quiet;
    ASSERT_EQ(big.add("big", 600), 0);
    gpio_desc* descs[3] = {big.desc(590), big.desc(3), big.desc(599)};
    big.level[590] = 1;
    big.level[599] = 1;
    unsigned long bits[1] = {0};
    ASSERT_EQ(gpiod_get_array_value_cansleep(3, descs, nullptr, bits), 0);
    EXPECT_EQ(bits[0], 0x5ul);
    bits[0] = 0x2;
    ASSERT_EQ(gpiod_set_array_value_cansleep(3, descs, nullptr, bits), 0);
    EXPECT_EQ(big.level[3], 1);
    EXPECT_EQ(big.level[590], 0);
}

}  // namespace
