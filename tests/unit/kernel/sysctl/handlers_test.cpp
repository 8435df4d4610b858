// The shared sysctl value handlers: number syntax, vectors, bounds, time
// units, strings, bitmaps, the strict-write rule and the handlers of single
// kernel variables.
#include <gtest/gtest.h>

#include <orvek/bitmap.h>
#include <orvek/jiffies.h>
#include <orvek/jump_label.h>
#include <orvek/panic.h>
#include <orvek/swap.h>
#include <orvek/sysctl.h>
#include <orvek/sysrq.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

// Drives sysctl handlers directly through ctl_table entries, most of them built in the tests
// around local variables. write_at and read_at call the entry's proc_handler, and the tests
// compare the return value, the length used, the new position and the stored data. Capability
// checks are answered by the wrapper below from this flag, so a test switches privilege by
// assigning it. The flag and sysctl_writes_strict are global, and the fixture sets both again
// before a test. The last two tests look up entries of the kernel and vm tables, which
// sysctl_init_bases must have registered first.
bool privileged;

}  // namespace

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int) { return privileged; }

namespace {

using orvek::ctl_table;
using orvek::loff_t;

// len and pos are passed to the handler by address, so these are the values it left behind:
// normally the bytes it used and the position after them.
struct io_result {
    int ret;
    size_t len;
    loff_t pos;
};

// One write of text at position pos, through an exactly sized copy so that
// a read past the text is caught.
io_result write_at(ctl_table* t, const std::string& text, loff_t pos = 0)
{
    auto buf = libtest::exact_copy(text.data(), text.size());
    size_t len = text.size();
    int ret = t->proc_handler(t, 1, buf.get(), &len, &pos);
    return {ret, len, pos};
}

std::string read_at(ctl_table* t, size_t room = 256, loff_t pos = 0, int* ret_out = nullptr)
{
    // The vector has at least one element, so data() points at real storage even when room is 0;
    // the handler is still told the true room.
    std::vector<char> buf(room ? room : 1);
    size_t len = room;
    int ret = t->proc_handler(t, 0, buf.data(), &len, &pos);
    // A caller that passes no ret_out expects success, and a failing read then fails the test here
    // instead of showing up as odd text.
    if (ret_out)
        *ret_out = ret;
    else
        EXPECT_EQ(ret, 0);
    return std::string(buf.data(), len);
}

struct Handlers : ::testing::Test {
    void SetUp() override
    {
        privileged = true;
        // Some tests leave the legacy or warn mode switched on when they end, and this puts the
        // next one back on the strict rule.
        orvek::sysctl_writes_strict = orvek::SYSCTL_WRITES_STRICT;
    }
};

// n counts elements while maxlen counts bytes, so n = 3 gives 12 with a four-byte int. The bounds
// are kept as pointers, so lo and hi must outlive the entry; null means no bound on that side.
ctl_table int_entry(int* data, size_t n, orvek::proc_handler_fn* h = orvek::proc_dointvec,
                    const int* lo = nullptr, const int* hi = nullptr)
{
    return {.procname = "test", .data = data, .maxlen = int(n * sizeof(int)), .mode = 0644,
            .proc_handler = h, .extra1 = const_cast<int*>(lo), .extra2 = const_cast<int*>(hi)};
}

// Two digits make one byte: "0a31" gives 0x0a, then 0x31. A lone "-" stands for the empty text,
// because an empty column would be skipped by the stream extraction and shift the columns after
// it.
std::vector<unsigned char> unhex(const std::string& s)
{
    std::vector<unsigned char> out;
    if (s == "-")
        return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// "7,-8,9" becomes {7, -8, 9}. Callers index the result without checking its size, so a fixture
// list needs one number per element of the vector.
std::vector<long long> split_numbers(const std::string& s)
{
    std::vector<long long> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        out.push_back(std::stoll(item));
    return out;
}

// Every text of the fixture through an int vector of three, an unsigned long
// vector of two and a single unsigned int, against the model's outcome.
TEST_F(Handlers, RandomTextsFollowTheNumberSyntax)
{
    std::ifstream in(ORVEK_SYSCTL_NUMBERS);
    ASSERT_TRUE(in.good());
    std::string line;
    size_t cases = 0;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string hex, ivals, uvals;
        int iret, uret, sret;
        size_t icons, ucons;
        long long sval;
        // The columns are the text in hex, then return value, consumed length and values for the
        // ints, the same three for the unsigned longs, and return value and value for the single
        // unsigned int, which has no length column.
        ss >> hex >> iret >> icons >> ivals >> uret >> ucons >> uvals >> sret >> sval;
        std::vector<unsigned char> bytes = unhex(hex);
        std::string text(bytes.begin(), bytes.end());
        SCOPED_TRACE("text " + hex);

        // Elements that a text does not reach keep these start values, and all three are compared
        // even after an error. The fixture's expected lists therefore depend on them, as they do
        // on 5, 6 and 42 below.
        int iv[3] = {7, 8, 9};
        ctl_table it = int_entry(iv, 3);
        io_result r = write_at(&it, text);
        EXPECT_EQ(r.ret, iret);
        EXPECT_EQ(r.len, icons);
        std::vector<long long> want = split_numbers(ivals);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(iv[k], want[size_t(k)]) << "int " << k;

        unsigned long uv[2] = {5, 6};
        ctl_table ut = {.procname = "test", .data = uv, .maxlen = sizeof(uv), .mode = 0644,
                        .proc_handler = orvek::proc_doulongvec_minmax};
        r = write_at(&ut, text);
        EXPECT_EQ(r.ret, uret);
        EXPECT_EQ(r.len, ucons);
        want = split_numbers(uvals);
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ((long long)uv[k], want[size_t(k)]) << "ulong " << k;

        unsigned sv = 42;
        ctl_table st = {.procname = "test", .data = &sv, .maxlen = sizeof(sv), .mode = 0644,
                        .proc_handler = orvek::proc_douintvec};
        r = write_at(&st, text);
        EXPECT_EQ(r.ret, sret);
        EXPECT_EQ(r.len, text.size()) << "a single value never reports partial use";
        EXPECT_EQ((long long)sv, sval);
        ++cases;
    }
    // An empty fixture file would open well, run no case and pass; this turns that into a failure.
    EXPECT_GT(cases, 0u);
}

TEST_F(Handlers, IntValuesAtTheEdges)
{
    // A stored value of 99 is the start value, meaning nothing was written. 010 is read as octal 8
    // and 0x10 as 16. 4294967296 must be refused, since cutting it to 32 bits would store 0. The
    // lowest int is spelled -2147483647 - 1 because 2147483648 is not an int literal.
    struct {
        const char* text;
        int ret;
        int stored;
    } const cases[] = {
        {"0x10", 0, 16},
        {"010", 0, 8},
        {"-0", 0, 0},
        {"2147483647", 0, 2147483647},
        {"2147483648", -EINVAL, 99},
        {"-2147483648", 0, -2147483647 - 1},
        {"-2147483649", -EINVAL, 99},
        {"4294967296", -EINVAL, 99},
        {"-", -EINVAL, 99},
        {"12x", -EINVAL, 99},
        {" \t\n", -EINVAL, 99},
        {"00000000000000000001", 0, 1},    // 20 characters
        {"000000000000000000001", -EINVAL, 99},  // fills all 21
    };
    for (const auto& c : cases) {
        int v = 99;
        ctl_table t = int_entry(&v, 1);
        EXPECT_EQ(write_at(&t, c.text).ret, c.ret) << c.text;
        EXPECT_EQ(v, c.stored) << c.text;
    }
}

TEST_F(Handlers, VectorStopsWhenItsElementsRunOut)
{
    int v[2] = {0, 0};
    ctl_table t = int_entry(v, 2);
    io_result r = write_at(&t, "1 2 3");
    EXPECT_EQ(r.ret, 0);
    // The four bytes used are "1 2 " with the space after the second number, so a writer that
    // carries on from there starts at the 3.
    EXPECT_EQ(r.len, 4u) << "the 3 is left over";
    EXPECT_EQ(r.pos, 4);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(read_at(&t), "1\t2\n");
    EXPECT_EQ(read_at(&t, 3), "1\t2") << "output is cut at the buffer size, no newline without room";
}

TEST_F(Handlers, ARefusedValueKeepsTheEarlierOnes)
{
    int v[3] = {0, 0, 0};
    const int lo = 0, hi = 10;
    ctl_table t = int_entry(v, 3, orvek::proc_dointvec_minmax, &lo, &hi);
    // 4 is within 0 to 10 and is stored at once, 11 ends the call with an error, and 6 is never
    // looked at. A vector write is thus not all or nothing.
    io_result r = write_at(&t, "4 11 6");
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_EQ(v[0], 4);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 0);
    r = write_at(&t, "-1");
    EXPECT_EQ(r.ret, -EINVAL);
    // The refused value was the first one, so the length stays at the 2 bytes of "-1" and the
    // earlier 4 is kept.
    EXPECT_EQ(r.len, 2u) << "nothing stored: length unchanged";
    EXPECT_EQ(r.pos, 0);
    EXPECT_EQ(v[0], 4);
}

TEST_F(Handlers, ZeroLengthAndReadsAtNonZeroPositionsProduceNothing)
{
    int v = 5;
    ctl_table t = int_entry(&v, 1);
    io_result r = write_at(&t, "");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 0u);
    EXPECT_EQ(v, 5);
    // A number is produced whole at position 0; the empty result at a later position is what ends
    // a reader's loop.
    EXPECT_EQ(read_at(&t, 256, 1), "");
    // An entry without data has nothing to store into, and the length of 1 must come back as 0.
    ctl_table none = int_entry(nullptr, 1);
    EXPECT_EQ(write_at(&none, "3").len, 0u);
}

// The warning is given once in a boot: the case has a process of its own.
TEST_F(Handlers, StrictLegacyAndWarnWritesAtAPosition)
{
    if (test_support::ran_in_own_process())
        return;
    int v = 1;
    ctl_table t = int_entry(&v, 1);
    io_result r = write_at(&t, "7", 3);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.pos, 4) << "strict: ignored, the position still advances";
    EXPECT_EQ(v, 1);

    // The writes in this test all start at position 3, so the differing results come from the mode
    // alone: legacy takes the 7 as if it had been written at 0.
    orvek::sysctl_writes_strict = orvek::SYSCTL_WRITES_LEGACY;
    EXPECT_EQ(write_at(&t, "7", 3).ret, 0);
    EXPECT_EQ(v, 7);

    orvek::sysctl_writes_strict = orvek::SYSCTL_WRITES_WARN;
    libtest::log_capture log;
    EXPECT_EQ(write_at(&t, "8", 3).ret, 0);
    EXPECT_EQ(v, 8);
    EXPECT_NE(log.text().find("wrote to test when file position was not 0!"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("warning, set kernel.sysctl_writes_strict = -1"), std::string::npos);
    // Without clearing, the search below would find the warning of the write before.
    log.clear();
    EXPECT_EQ(write_at(&t, "9", 3).ret, 0);
    EXPECT_EQ(log.text().find("wrote to"), std::string::npos) << "warned once only";
}

TEST_F(Handlers, SecondsMillisecondsAndUserTicks)
{
    int v = 0;
    ctl_table secs = int_entry(&v, 1, orvek::proc_dointvec_jiffies);
    EXPECT_EQ(write_at(&secs, "5").ret, 0);
    // 5 seconds at 100 ticks a second are stored as 500 jiffies, and a read divides again.
    EXPECT_EQ(v, 500);
    EXPECT_EQ(read_at(&secs), "5\n");
    EXPECT_EQ(write_at(&secs, "-3").ret, 0);
    EXPECT_EQ(v, -300);
    EXPECT_EQ(read_at(&secs), "-3\n");
    // The limit is on the product: 21474836 * 100 = 2147483600 still fits an int, while 21474837 *
    // 100 = 2147483700 is above 2147483647.
    EXPECT_EQ(write_at(&secs, "21474836").ret, 0);
    EXPECT_EQ(write_at(&secs, "21474837").ret, -EINVAL);

    ctl_table ms = int_entry(&v, 1, orvek::proc_dointvec_ms_jiffies);
    EXPECT_EQ(write_at(&ms, "1000").ret, 0);
    EXPECT_EQ(v, int(orvek::HZ));
    EXPECT_EQ(read_at(&ms), "1000\n");
    EXPECT_EQ(write_at(&ms, "15").ret, 0);
    // 15 ms is not a whole number of 10 ms ticks, so the expected value comes from the kernel's
    // own conversion and the rounding rule is not repeated here.
    EXPECT_EQ(v, int(orvek::__msecs_to_jiffies(15)));

    // The bounds apply after the conversion: 500 ms is 50 jiffies and just allowed, 510 ms is 51
    // and too many, 90 ms is 9 and too few.
    const int lo = 10, hi = 50;  // jiffies
    ctl_table msb = int_entry(&v, 1, orvek::proc_dointvec_ms_jiffies_minmax, &lo, &hi);
    EXPECT_EQ(write_at(&msb, "500").ret, 0);
    EXPECT_EQ(v, 50);
    EXPECT_EQ(write_at(&msb, "510").ret, -EINVAL);
    EXPECT_EQ(write_at(&msb, "90").ret, -EINVAL);
    EXPECT_EQ(v, 50);

    ctl_table hz = int_entry(&v, 1, orvek::proc_dointvec_userhz_jiffies);
    EXPECT_EQ(write_at(&hz, "250").ret, 0);
    EXPECT_EQ(v, int(orvek::clock_t_to_jiffies(250)));
    EXPECT_EQ(read_at(&hz), std::to_string(orvek::jiffies_to_clock_t(unsigned(v))) + "\n");
}

TEST_F(Handlers, UnsignedSingleValues)
{
    unsigned v = 3;
    ctl_table t = {.procname = "test", .data = &v, .maxlen = sizeof(v), .mode = 0644,
                   .proc_handler = orvek::proc_douintvec};
    // Blanks around the number are accepted. Unlike the int vectors, this handler does not move
    // the position after a good write.
    io_result r = write_at(&t, " 4294967295 \n");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.pos, 0) << "length and position stay as they were";
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(read_at(&t), "4294967295\n");
    EXPECT_EQ(write_at(&t, "-1").ret, -EINVAL);
    EXPECT_EQ(write_at(&t, "   ").ret, -EINVAL);

    unsigned two[2] = {};
    ctl_table vec = {.procname = "test", .data = two, .maxlen = sizeof(two), .mode = 0644,
                     .proc_handler = orvek::proc_douintvec};
    r = write_at(&vec, "1");
    EXPECT_EQ(r.ret, -EINVAL) << "no vectors of unsigned values";
    EXPECT_EQ(r.len, 0u);

    const unsigned lo = 2, hi = 9;
    ctl_table b = {.procname = "test", .data = &v, .maxlen = sizeof(v), .mode = 0644,
                   .proc_handler = orvek::proc_douintvec_minmax, .extra1 = const_cast<unsigned*>(&lo),
                   .extra2 = const_cast<unsigned*>(&hi)};
    EXPECT_EQ(write_at(&b, "9").ret, 0);
    EXPECT_EQ(write_at(&b, "10").ret, -EINVAL);
    EXPECT_EQ(write_at(&b, "1").ret, -EINVAL);
    // 9 is the upper bound itself and was accepted; the two refused writes after it must leave it
    // in place.
    EXPECT_EQ(v, 9u);
}

TEST_F(Handlers, ByteValuesAndTheirBounds)
{
    orvek::u8 v = 1;
    ctl_table t = {.procname = "test", .data = &v, .maxlen = 1, .mode = 0644,
                   .proc_handler = orvek::proc_dou8vec_minmax};
    // 256 has to be refused and not cut to a byte, which would store 0.
    EXPECT_EQ(write_at(&t, "256").ret, -EINVAL);
    EXPECT_EQ(write_at(&t, "255").ret, 0);
    EXPECT_EQ(v, 255);
    EXPECT_EQ(read_at(&t), "255\n");
    // Bounds of the byte handler are read as unsigned int although the value is one byte, so they
    // can be out of range themselves. The 1 would fit; it is the entry that gets refused.
    const unsigned big = 300;
    t.extra2 = const_cast<unsigned*>(&big);
    EXPECT_EQ(write_at(&t, "1").ret, -EINVAL) << "a bound above 255";
    const unsigned hi = 10;
    t.extra2 = const_cast<unsigned*>(&hi);
    EXPECT_EQ(write_at(&t, "11").ret, -EINVAL);
    EXPECT_EQ(write_at(&t, "10").ret, 0);
    EXPECT_EQ(v, 10);
    // The handler takes exactly one byte; a larger maxlen is an error even for a value and bound
    // that were fine before.
    t.maxlen = 4;
    EXPECT_EQ(write_at(&t, "1").ret, -EINVAL);
}

TEST_F(Handlers, BoolsReadAndWriteAsInts)
{
    bool b = false;
    ctl_table t = {.procname = "test", .data = &b, .maxlen = sizeof(bool), .mode = 0644,
                   .proc_handler = orvek::proc_dobool};
    // Any nonzero number becomes true, so 7 reads back as 1.
    EXPECT_EQ(write_at(&t, "7").ret, 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(read_at(&t), "1\n");
    EXPECT_EQ(write_at(&t, "0").ret, 0);
    EXPECT_FALSE(b);
    t.maxlen = 4;
    EXPECT_EQ(write_at(&t, "1").ret, -EINVAL);
}

TEST_F(Handlers, UnsignedLongsRefuseSignsAndScaleMilliseconds)
{
    unsigned long v[2] = {};
    const unsigned long hi = 1000;
    ctl_table t = {.procname = "test", .data = v, .maxlen = sizeof(v), .mode = 0644,
                   .proc_handler = orvek::proc_doulongvec_minmax, .extra2 = const_cast<unsigned long*>(&hi)};
    // The single bound is applied to both elements and is inclusive, so 1000 passes and 1001 does
    // not. There is no lower bound: -1 fails because a sign is not accepted at all.
    EXPECT_EQ(write_at(&t, "5 1000").ret, 0);
    EXPECT_EQ(read_at(&t), "5\t1000\n");
    EXPECT_EQ(write_at(&t, "1001").ret, -EINVAL);
    EXPECT_EQ(write_at(&t, "-1").ret, -EINVAL);

    unsigned long j = 0;
    ctl_table ms = {.procname = "test", .data = &j, .maxlen = sizeof(j), .mode = 0644,
                    .proc_handler = orvek::proc_doulongvec_ms_jiffies_minmax};
    EXPECT_EQ(write_at(&ms, "2500").ret, 0);
    // 2500 ms * 100 ticks / 1000 = 250 jiffies.
    EXPECT_EQ(j, 250u);
    EXPECT_EQ(read_at(&ms), "2500\n");
    // The products are taken wide: milliseconds past 2^32 / 100 and
    // jiffies past 2^32 / 10 keep their value.
    EXPECT_EQ(write_at(&ms, "50000000").ret, 0);
    // 50000000 * 100 = 5000000000 is more than 32 bits hold; dividing by 1000 afterwards gives
    // 5000000.
    EXPECT_EQ(j, 5000000u);
    EXPECT_EQ(read_at(&ms), "50000000\n");
    // Set directly to test the read direction alone: 4294967295 jiffies * 10 ms = 42949672950.
    j = 0xffffffffu;
    EXPECT_EQ(read_at(&ms), "42949672950\n");
}

TEST_F(Handlers, Strings)
{
    // Three bytes hold two characters and the terminator, so the c of "abc" is dropped. The
    // position still advances by 3, so the writer does not send the rest again.
    char s[3] = "";
    ctl_table t = {.procname = "test", .data = s, .maxlen = sizeof(s), .mode = 0644,
                   .proc_handler = orvek::proc_dostring};
    io_result r = write_at(&t, "abc");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.pos, 3);
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(read_at(&t), "ab\n");
    EXPECT_EQ(read_at(&t, 1), "a");
    EXPECT_EQ(read_at(&t, 256, 1), "b\n") << "a string is read on from the position";
    EXPECT_EQ(read_at(&t, 256, 3), "") << "past the end";

    char path[16] = "/sbin/x";
    ctl_table p = {.procname = "test", .data = path, .maxlen = sizeof(path), .mode = 0644,
                   .proc_handler = orvek::proc_dostring};
    EXPECT_EQ(write_at(&p, "one\ntwo").ret, 0);
    EXPECT_STREQ(path, "one") << "a newline ends the string";
    // "one" is 3 characters long, so position 3 is exactly its end and the new text joins on
    // without a gap.
    EXPECT_EQ(write_at(&p, "-more", 3).ret, 0);
    EXPECT_STREQ(path, "one-more") << "strict: appended at the position";
    EXPECT_EQ(write_at(&p, "zz", 20).ret, 0);
    EXPECT_STREQ(path, "one-more") << "past the end: nothing happens";
    orvek::sysctl_writes_strict = orvek::SYSCTL_WRITES_LEGACY;
    // The same position 3 is ignored in legacy mode and the string is replaced from its start.
    EXPECT_EQ(write_at(&p, "new", 3).ret, 0);
    EXPECT_STREQ(path, "new");
    // The mode governs writes only: a read still starts at the position given, here after the n.
    std::string tail = read_at(&p, 256, 1);
    EXPECT_EQ(tail, "ew\n");
}

TEST_F(Handlers, BitmapsAsRangeLists)
{
    unsigned long* bits = orvek::bitmap_zalloc(64, orvek::GFP_KERNEL);
    // data is the address of the bitmap pointer, not the bitmap, and maxlen counts bits where the
    // other entries count bytes.
    ctl_table t = {.procname = "test", .data = &bits, .maxlen = 64, .mode = 0644,
                   .proc_handler = orvek::proc_do_large_bitmap};
    io_result r = write_at(&t, "1,3-5\n");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 6u);
    EXPECT_EQ(read_at(&t), "1,3-5\n");
    // The refused texts are a range that runs backwards, the first bit past the end (valid bits
    // are 0 to 63), and a range whose end is past it.
    EXPECT_EQ(write_at(&t, "5-3").ret, -EINVAL);
    EXPECT_EQ(write_at(&t, "64").ret, -EINVAL);
    EXPECT_EQ(write_at(&t, "2-64").ret, -EINVAL);
    EXPECT_EQ(read_at(&t), "1,3-5\n") << "errors change nothing";
    EXPECT_EQ(write_at(&t, "10", 6).ret, 0) << "a later position adds to the bitmap";
    EXPECT_EQ(read_at(&t), "1,3-5,10\n");
    EXPECT_EQ(write_at(&t, "63").ret, 0) << "position 0 replaces it";
    EXPECT_EQ(read_at(&t), "63\n");

    // A long list: the item that the 4095-byte cut splits is left for the
    // next write.
    std::string big;
    // The numbers wrap at 60 to stay valid for a 64-bit map, and the text grows past 4200 bytes so
    // that it is sure to exceed the cut.
    for (int i = 0; big.size() < 4200; i = (i + 1) % 60)
        big += std::to_string(i) + ",";
    size_t len = big.size();
    loff_t pos = 0;
    auto buf = libtest::exact_copy(big.data(), big.size());
    EXPECT_EQ(t.proc_handler(&t, 1, buf.get(), &len, &pos), 0);
    EXPECT_LE(len, 4095u);
    // An item is at most three characters with its comma, as in "59,", so giving up the split one
    // costs just a few bytes of the 4095.
    EXPECT_GT(len, 4090u);
    EXPECT_EQ(big[len - 1], ',') << "consumed up to a whole item";
    orvek::bitmap_free(bits);
}

TEST_F(Handlers, TaintAddsOnlyKnownFlagsAndNeedsTheAdministrator)
{
    ctl_table t = {.procname = "tainted", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
                   .proc_handler = orvek::proc_taint};
    privileged = false;
    EXPECT_EQ(write_at(&t, "1").ret, -EPERM);
    privileged = true;
    // The taint mask is global and may already hold bits, so the checks compare with this value
    // and not with zero.
    unsigned long before = orvek::get_taint();
    // Bits 12, 19 and 20 are sent, and 4096 for bit 12 is all that may be added. The write
    // succeeds even though part of it is ignored.
    EXPECT_EQ(write_at(&t, std::to_string((1ul << 19) | (1ul << 20) | (1ul << 12))).ret, 0);
    EXPECT_EQ(orvek::get_taint(), before | (1ul << 12)) << "bits above 18 are dropped";
    EXPECT_EQ(read_at(&t), std::to_string(orvek::get_taint()) + "\n");
    EXPECT_EQ(write_at(&t, "0").ret, 0);
    EXPECT_EQ(orvek::get_taint(), before | (1ul << 12)) << "taints are never cleared";
}

TEST_F(Handlers, SysrqMaskGoesThroughTheToggle)
{
    ctl_table t = {.procname = "sysrq", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
                   .proc_handler = orvek::sysrq_sysctl_handler};
    EXPECT_EQ(write_at(&t, "176").ret, 0);
    // The entry has no data pointer, so the result is visible only through the kernel's own getter
    // or a read by the handler.
    EXPECT_EQ(orvek::sysrq_mask(), 176);
    EXPECT_EQ(read_at(&t), "176\n");
    EXPECT_EQ(write_at(&t, "1").ret, 0);
}

TEST_F(Handlers, CadPidNeedsAProcess)
{
    ctl_table t = {.procname = "cad_pid", .data = nullptr, .maxlen = sizeof(int), .mode = 0600,
                   .proc_handler = orvek::proc_do_cad_pid};
    // The number itself is well formed, so the error comes from finding no process with that pid.
    EXPECT_EQ(write_at(&t, "31000").ret, -ESRCH);
}

TEST_F(Handlers, StaticKeysAreZeroOrOne)
{
    orvek::static_key key{};
    ctl_table t = {.procname = "key", .data = &key, .maxlen = sizeof(int), .mode = 0644,
                   .proc_handler = orvek::proc_do_static_key};
    // The flag is global while the key is local, so the old value is kept here and put back at the
    // end.
    bool was = orvek::static_key_initialized;
    orvek::static_key_initialized = true;
    EXPECT_EQ(read_at(&t), "0\n");
    EXPECT_EQ(write_at(&t, "1").ret, 0);
    EXPECT_TRUE(orvek::static_key_enabled(&key));
    EXPECT_EQ(read_at(&t), "1\n");
    EXPECT_EQ(write_at(&t, "2").ret, -EINVAL);
    EXPECT_EQ(write_at(&t, "0").ret, 0);
    EXPECT_FALSE(orvek::static_key_enabled(&key));
    {
        // Enabling a key that others hold too is a misuse: its count must be 1.
        orvek::atomic_set(&key.enabled, 2);
        libtest::log_capture log;
        EXPECT_EQ(write_at(&t, "1").ret, 0);
        EXPECT_NE(log.text().find("WARNING:"), std::string::npos) << log.text();
        // The misuse is only warned about: the write returns 0 and the count stays at 2. It is set
        // to 0 by hand afterwards, as two holders never existed.
        EXPECT_EQ(orvek::atomic_read(&key.enabled), 2);
        orvek::atomic_set(&key.enabled, 0);
    }
    privileged = false;
    // The same write succeeded earlier in the test, so the lack of privilege is what refuses it
    // now.
    EXPECT_EQ(write_at(&t, "1").ret, -EPERM);
    orvek::static_key_initialized = was;
}

TEST_F(Handlers, SharedBoundValues)
{
    // Index and value are checked together, so an entry inserted in the middle fails here even if
    // no value is lost.
    const int want[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 2147483647, 65535, -1};
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(orvek::sysctl_vals[i], want[i]) << i;
    EXPECT_EQ(orvek::sysctl_long_vals[2], 2147483647ul);
}

}  // namespace

namespace {

// The base "kernel" table: the entries, their modes, defaults and bounds.
// Module loading, once turned off, stays off for the boot: the case has a
// process of its own.
TEST_F(Handlers, BaseKernelTable)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::sysctl_init_bases();
    // Rows with a null text are checked for presence and mode but not for their value.
    struct {
        const char* name;
        orvek::umode_t mode;
        const char* text;
    } const rows[] = {
        {"panic", 0644, nullptr},         {"sysctl_writes_strict", 0644, "1\n"}, {"panic_on_oops", 0644, "1\n"},
        {"panic_print", 0644, "0\n"},     {"ngroups_max", 0444, "65536\n"},      {"randomize_va_space", 0644, "2\n"},
        {"panic_on_warn", 0644, "0\n"},   {"cad_pid", 0600, "0\n"},             {"tainted", 0644, nullptr},
        {"sysrq", 0644, nullptr},         {"modprobe", 0644, "/sbin/modprobe\n"},
        {"modules_disabled", 0644, "0\n"}, {"max_lock_depth", 0644, "1024\n"}, {"hotplug", 0644, "/sbin/hotplug\n"},
    };
    for (const auto& r : rows) {
        ctl_table* t = orvek::find_sysctl_entry("kernel", r.name);
        ASSERT_NE(t, nullptr) << r.name;
        EXPECT_EQ(t->mode, r.mode) << r.name;
        if (r.text) {
            EXPECT_EQ(read_at(t), r.text) << r.name;
        }
    }
    EXPECT_EQ(write_at(orvek::find_sysctl_entry("kernel", "panic_on_warn"), "2").ret, -EINVAL);
    int timeout = orvek::panic_timeout;
    EXPECT_EQ(write_at(orvek::find_sysctl_entry("kernel", "panic"), "5").ret, 0);
    EXPECT_EQ(orvek::panic_timeout, 5);
    orvek::panic_timeout = timeout;
    ctl_table* strict = orvek::find_sysctl_entry("kernel", "sysctl_writes_strict");
    // The accepted range starts at -1, the legacy mode. These writes are at position 0, so
    // changing the mode through its own entry does not affect whether the next write is taken.
    EXPECT_EQ(write_at(strict, "-2").ret, -EINVAL);
    EXPECT_EQ(write_at(strict, "-1").ret, 0);
    EXPECT_EQ(orvek::sysctl_writes_strict, -1);
    EXPECT_EQ(write_at(strict, "1").ret, 0);
    // Module loading can be turned off, never back on.
    ctl_table* disabled = orvek::find_sysctl_entry("kernel", "modules_disabled");
    // 0 is refused even while the value is still 0, so the handler accepts nothing but 1. The
    // order matters: after the next write there is no way back in this process.
    EXPECT_EQ(write_at(disabled, "0").ret, -EINVAL);
    EXPECT_EQ(write_at(disabled, "1").ret, 0);
    EXPECT_EQ(write_at(disabled, "0").ret, -EINVAL);
    EXPECT_EQ(read_at(disabled), "1\n");
}

// The base "vm" entries of the page cache and the name cache, with their
// bounds.
TEST_F(Handlers, BaseVmTable)
{
    orvek::sysctl_init_bases();
    ctl_table* cluster = orvek::find_sysctl_entry("vm", "page-cluster");
    ctl_table* pressure = orvek::find_sysctl_entry("vm", "vfs_cache_pressure");
    ASSERT_NE(cluster, nullptr);
    ASSERT_NE(pressure, nullptr);
    EXPECT_EQ(cluster->mode, 0644);
    // Defaults are read before any write to the same entry, since a write changes the kernel's
    // global variable.
    EXPECT_EQ(read_at(pressure), "100\n");
    int saved = orvek::page_cluster;
    EXPECT_EQ(write_at(cluster, "32").ret, -EINVAL);
    EXPECT_EQ(write_at(cluster, "-1").ret, -EINVAL);
    // 31 is the highest value allowed and 32 the first refused. The old value is then restored by
    // assignment, without going through the handler.
    EXPECT_EQ(write_at(cluster, "31").ret, 0);
    EXPECT_EQ(orvek::page_cluster, 31);
    orvek::page_cluster = saved;
    EXPECT_EQ(write_at(pressure, "-1").ret, -EINVAL);
    ctl_table* swappiness = orvek::find_sysctl_entry("vm", "swappiness");
    ASSERT_NE(swappiness, nullptr);
    EXPECT_EQ(swappiness->mode, 0644);
    EXPECT_EQ(read_at(swappiness), "60\n");
    EXPECT_EQ(write_at(swappiness, "201").ret, -EINVAL);
    EXPECT_EQ(write_at(swappiness, "-1").ret, -EINVAL);
    EXPECT_EQ(write_at(swappiness, "200").ret, 0);
    EXPECT_EQ(orvek::vm_swappiness, 200);
    // 60 is the default that was read above; the accepted 200 would otherwise stay in the global
    // for later tests.
    orvek::vm_swappiness = 60;
}

}  // namespace
