// The "%p" extensions: each printer over a table of inputs and expected
// texts, bad pointers for every printer that reads through its pointer, and
// the pointer-hash lifecycle.
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/blkdev.h>
#include <orvek/byteorder.h>
#include <orvek/console.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/in6.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/preempt.h>
#include <orvek/random.h>
#include <orvek/rtc.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/time.h>

#include "format_helpers.h"
#include "support/own_process.h"

namespace {

using orvek::u32;
using orvek::u64;
using orvek::u8;

// Every truncation of the output keeps the full length as the result and a
// prefix of the full text in the buffer.
template <typename... A>
void expect_truncates(const char* fmt, A... args)
{
    // The reference text comes from k(), which also checks that its length equals the returned
    // count.
    const std::string full = k(fmt, args...);
    for (size_t size = 0; size <= full.size() + 1; ++size) {
        // The spare bytes past size keep their fill unless the formatter writes beyond its limit.
        std::vector<char> buf(size + 4, 'z');
        // Size 0 goes with a null buffer, so the call must count without storing even a NUL.
        int n = orvek::snprintf(size ? buf.data() : nullptr, size, fmt, args...);
        EXPECT_EQ(size_t(n), full.size()) << fmt << " size " << size;
        if (size) {
            // One byte of size goes to the NUL: size 1 leaves an empty string, and full.size() + 1
            // is the first size that holds the whole text.
            EXPECT_EQ(std::string(buf.data()), full.substr(0, size - 1)) << fmt << " size " << size;
        }
        EXPECT_EQ(buf[size], 'z') << fmt << " size " << size;
    }
}

// Collects what the capture console is sent. It is shared by the cases, so each clears it before
// the part it examines.
std::string log_text;
// Takes the length from len and does not rely on a NUL after the text.
void capture_write(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }
// One shared console object; a case that registers it also unregisters it before it ends.
orvek::console capture = {.name = "capture", .write = capture_write, .flags = orvek::CON_ENABLED};

void* addr(unsigned long v) { return reinterpret_cast<void*>(v); }

// --- Bad pointers ------------------------------------------------------------

TEST(PointerTest, BadPointersNeverFault)
{
    const char* formats[] = {"%pR",   "%pr",   "%ph",   "%phC",  "%pE",   "%pM",   "%pMR",  "%pm",
                             "%pI4",  "%pi4",  "%pI6",  "%pI6c", "%pIS",  "%pISpc", "%pU",  "%pUl",
                             "%pNF",  "%p4cc", "%pa",   "%pad",  "%pd",   "%pd2",  "%pD",   "%pg",
                             "%pOF",  "%pOFn", "%pfw",  "%pfwP", "%pGp",  "%pGg",  "%pGv",  "%pGt",
                             "%ptR",  "%ptT",  "%pV",   "%pks",  "%pus",  "%pb",   "%pbl"};
    // The inputs are null, two small addresses (4095 ends the first 4096-byte page) and an error
    // value, 0xffffffea. Null gets a text of its own; the others share one.
    for (const char* fmt : formats) {
        EXPECT_EQ(k(fmt, nullptr), "(null)") << fmt;
        EXPECT_EQ(k(fmt, addr(1)), "(efault)") << fmt;
        EXPECT_EQ(k(fmt, orvek::ERR_PTR(-22)), "(efault)") << fmt;
        EXPECT_EQ(k(fmt, addr(4095)), "(efault)") << fmt;
    }
    // Error texts obey precision and width.
    EXPECT_EQ(k("%.3pR", nullptr), "(nu");
    EXPECT_EQ(k("%-9pM|", nullptr), "(null)   |");
    EXPECT_EQ(k("%10pU", addr(8)), "  (efault)");
    expect_truncates("%-12pI4|", nullptr);
}

TEST(PointerTest, WidthZeroBuffersPrintNothingBeforeThePointerTest)
{
    // The width argument is the byte count for these two printers. A count of 0 is answered before
    // the pointer is looked at, so null gives an empty text instead of "(null)".
    EXPECT_EQ(k("[%*ph]", 0, nullptr), "[]");
    EXPECT_EQ(k("[%*pE]", 0, nullptr), "[]");
}

// --- Raw, restricted, error, address, symbol, nested, string ------------------

TEST(PointerTest, RawAddress)
{
    EXPECT_EQ(k("%px", addr(0xc0001234)), "c0001234");
    EXPECT_EQ(k("%px", addr(0x1234)), "00001234");
    EXPECT_EQ(k("%12px", addr(0xc0001234)), "    c0001234");
    // A given width replaces the default of eight zero-padded digits, so 0x12 prints as two digits
    // and is filled with blanks.
    EXPECT_EQ(k("%-10px|", addr(0x12)), "12        |");
}

TEST(PointerTest, RestrictedPointer)
{
    // Level 2 hides the address even from the boot credentials, which pass the test at level 1.
    // The setting is global, so the case puts it back to 0 at its end.
    orvek::kptr_restrict = 2;
    EXPECT_EQ(k("%pK", addr(0xc0001234)), "00000000");
    orvek::kptr_restrict = 1;
    // The boot credentials hold CAP_SYSLOG; without it, or acting with other
    // ids, the reader sees zeros.
    EXPECT_EQ(k("%pK", addr(0xc0001234)), "c0001234");
    orvek::task_struct* self = orvek::current;
    const orvek::cred* saved = self->objective_cred;
    // A copy is changed so that the shared credentials stay intact. It lives on the stack, so the
    // task must point back at the saved ones before the case returns.
    orvek::cred other = *saved;
    other.cap_effective = 0;
    self->objective_cred = &other;
    EXPECT_EQ(k("%pK", addr(0xc0001234)), "00000000");
    // The capability is back in this copy and only the effective user id differs, which is enough
    // to hide the address.
    other = *saved;
    other.euid = 1000;
    self->subjective_cred = &other;
    self->objective_cred = saved;
    EXPECT_EQ(k("%pK", addr(0xc0001234)), "00000000");
    self->subjective_cred = saved;
    // Raising the count makes the code believe it runs in an interrupt, where the current task's
    // credentials say nothing about the reader. Each add needs its matching sub, or later code
    // would still seem to be in an interrupt.
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    EXPECT_EQ(k("%pK", addr(0xc0001234)), "pK-error");
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
    orvek::preempt_count_add(orvek::SOFTIRQ_OFFSET);
    EXPECT_EQ(k("%pK", addr(0xc0001234)), "pK-error");
    orvek::preempt_count_sub(orvek::SOFTIRQ_OFFSET);
    orvek::kptr_restrict = 0;
    // Compared with "%p" instead of a fixed text, because that output depends on whether the hash
    // key exists yet.
    EXPECT_EQ(k("%pK", addr(0xc0001234)), k("%p", addr(0xc0001234)));
}

TEST(PointerTest, ErrorPointers)
{
    EXPECT_EQ(k("%pe", orvek::ERR_PTR(-12)), "-ENOMEM");
    EXPECT_EQ(k("%pe", orvek::ERR_PTR(-517)), "-EPROBE_DEFER");
    // No name is known for 300, so the number is printed, and width applies to it as to a name.
    EXPECT_EQ(k("%pe", orvek::ERR_PTR(-300)), "-300");
    EXPECT_EQ(k("%6pe|", orvek::ERR_PTR(-300)), "  -300|");
    EXPECT_EQ(k("%-9pe|", orvek::ERR_PTR(-2)), "-ENOENT  |");
    EXPECT_EQ(k("%.4pe", orvek::ERR_PTR(-12)), "-ENO");
    // Not an error value: a hashed pointer, as "%p" prints it.
    EXPECT_EQ(k("%pe", addr(12)), k("%p", addr(12)));
    EXPECT_EQ(k("%pe", addr(0xc0001000)), k("%p", addr(0xc0001000)));
}

TEST(PointerTest, AddressValues)
{
    // These printers take the address of the variable, not its value, so the size of the type
    // never matters to the argument list.
    orvek::phys_addr_t phys = 0xe0001000;
    orvek::dma_addr_t dma = 0x1234;
    EXPECT_EQ(k("%pa", &phys), "0xe0001000");
    EXPECT_EQ(k("%pap", &phys), "0xe0001000");
    EXPECT_EQ(k("%pad", &dma), "0x00001234");
}

TEST(PointerTest, SymbolsOfUnknownAddresses)
{
    // With no symbol for the address, the fallback is plain hex with a prefix and no zero padding,
    // as 0x10 below shows.
    EXPECT_EQ(k("%pS", addr(0xc0001234)), "0xc0001234");
    EXPECT_EQ(k("%ps", addr(0xc0001234)), "0xc0001234");
    EXPECT_EQ(k("%pSR", addr(0x10)), "0x10");
    EXPECT_EQ(k("%pB", addr(0xc0001234)), "0xc0001234");
    EXPECT_EQ(k("%pBb", addr(0xc0001234)), "0xc0001234");
    EXPECT_EQ(k("%-12ps|", addr(0xabc)), "0xabc       |");
    EXPECT_EQ(k("%.4pS", addr(0xc0001234)), "0xc0");
}

// Packs a format and its arguments into one object for "%pV". The outer call reads through the
// address of ap, so va_end must come after it, and one va_start serves a single formatting.
std::string nested(const char* outer, const char* inner, ...)
{
    va_list ap;
    va_start(ap, inner);
    orvek::nested_format vaf = {inner, &ap};
    std::string s = k(outer, &vaf);
    va_end(ap);
    return s;
}

TEST(PointerTest, NestedFormat)
{
    EXPECT_EQ(nested("<%pV>", "%s=%d", "x", 5), "<x=5>");
    EXPECT_EQ(nested("<%20pV>", "%s", "ab"), "<ab>");  // width and precision ignored
}

TEST(PointerTest, StringAliasesAndReservedLetters)
{
    // Registered because the "%pA" case is judged by the message it logs as well as by its text.
    orvek::register_console(&capture);
    log_text.clear();  // the console's own "enabled" line
    EXPECT_EQ(k("%pks", "abc"), "abc");
    EXPECT_EQ(k("%5pus|", "ab"), "   ab|");
    EXPECT_EQ(k("%pkx", "abc"), "(einval)");
    // The bracketed text names only the letters that chose the printer. Letters after them still
    // belong to the specifier and are swallowed, so "%pCn" and "%pC" give the same result.
    EXPECT_EQ(k("%pA", addr(0x1000)), "(%pA?)");
    EXPECT_NE(log_text.find("Please remove %pA from non-Rust code"), std::string::npos) << log_text;
    EXPECT_EQ(k("%pC", addr(0x1000)), "(%pC?)");
    EXPECT_EQ(k("%pCn", addr(0x1000)), "(%pC?)");
    EXPECT_EQ(k("%pO", addr(0x1000)), "(%pO?)");
    EXPECT_EQ(k("%pOx", addr(0x1000)), "(%pO?)");
    EXPECT_EQ(k("%pf", addr(0x1000)), "(%pf?)");
    EXPECT_EQ(k("%pGx", addr(0x1000)), "(%pG?)");
    EXPECT_EQ(k("%ptX", addr(0x1000)), "(%pt?)");
    EXPECT_EQ(k("%pIx", addr(0x1000)), "(%pI?)");
    EXPECT_EQ(k("%pix", addr(0x1000)), "(%pi?)");
    EXPECT_EQ(k("%pNx", addr(0x1000)), "(%pN?)");
    EXPECT_EQ(k("%p4xy", addr(0x1000)), "(%p4?)");
    orvek::unregister_console(&capture);
}

TEST(PointerTest, UnknownLettersPrintAHashedPointerAndAreSkipped)
{
    const std::string hashed = k("%p", addr(0xc0001000));
    EXPECT_EQ(k("%pF", addr(0xc0001000)), hashed);
    // The run of letters and digits after "%p" is skipped as a whole: "jqz9" disappears and the
    // text resumes at "!".
    EXPECT_EQ(k("%pjqz9!", addr(0xc0001000)), hashed + "!");
    EXPECT_EQ(k("%pn-", addr(0xc0001000)), hashed + "-");
}

// --- Buffers, bitmaps and identifiers -----------------------------------------

TEST(PointerTest, HexBuffers)
{
    const u8 b[3] = {0x01, 0xab, 0xff};
    // The width argument is the number of bytes to print, and the letter after h picks the
    // separator: C a colon, D a hyphen, N none, no letter a blank.
    EXPECT_EQ(k("%*phC", 3, b), "01:ab:ff");
    EXPECT_EQ(k("%*phD", 3, b), "01-ab-ff");
    EXPECT_EQ(k("%*phN", 3, b), "01abff");
    EXPECT_EQ(k("%*ph", 3, b), "01 ab ff");
    // Without a width a single byte is printed.
    EXPECT_EQ(k("%ph", b), "01");
    // A negative width argument is a left-justified width: its magnitude.
    const u8 five[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(k("%*ph", -5, five), "01 02 03 04 05");
    std::vector<u8> big(100, 0x5a);
    std::string all = k("%*phN", 100, big.data());
    EXPECT_EQ(all.size(), 128u);  // at most 64 bytes
    expect_truncates("%*phC", 3, b);
}

TEST(PointerTest, EscapedBuffers)
{
    const char in[] = {'\n', 'a', char(0x80), 0, '\\', char(0xff)};
    // By default the newline and 0x80 are escaped, the latter in octal, and the letter is left
    // alone.
    EXPECT_EQ(k("%*pE", 3, in), "\\n" "a" "\\200");
    // The h form escapes printable bytes as well, so the letter a becomes \x61.
    EXPECT_EQ(k("%*pEh", 3, in), "\\x0a\\x61\\x80");
    // The n form touches only the NUL; the newline and 0x80 pass through raw.
    EXPECT_EQ(k("%*pEn", 4, in), std::string("\na\x80") + "\\0");
    EXPECT_EQ(k("%*pEs", 2, in), "\\na");
    // The c form doubles a backslash, but the next line shows that it leaves a newline as it is.
    EXPECT_EQ(k("%*pEc", 1, in + 4), "\\\\");
    EXPECT_EQ(k("%*pEc", 2, in), "\na");
    EXPECT_EQ(k("%*pEo", 1, in + 1), "\\141");
    // By default a backslash counts as printable and is not doubled, and 0xff passes too.
    EXPECT_EQ(k("%*pE", 6, in), std::string("\\na\\200\\0\\") + "\xff");  // printable bytes pass
    EXPECT_EQ(k("%pE", "ab"), "a");
    expect_truncates("%*pE", 6, in);
}

TEST(PointerTest, Bitmaps)
{
    // Bits 0 and 35 are set. The 40 bits print from the top: the 8 bits of the second word as two
    // digits, 08, then a comma and the first word in eight digits.
    unsigned long forty[2] = {1ul, 1ul << 3};
    EXPECT_EQ(k("%*pb", 40, forty), "08,00000001");
    unsigned long full = ~0ul;
    EXPECT_EQ(k("%*pb", 32, &full), "ffffffff");
    // Only the low five bits belong to the bitmap; the rest of the word is masked off.
    EXPECT_EQ(k("%*pb", 5, &full), "1f");
    EXPECT_EQ(k("[%*pb]", 0, &full), "[]");
    EXPECT_EQ(k("[%*pb]", -3, &full), "[7]");  // a negative argument is a left-justified width
    unsigned long bits = 0x27;  // 0, 1, 2, 5
    EXPECT_EQ(k("%*pbl", 32, &bits), "0-2,5");
    EXPECT_EQ(k("[%*pbl]", 0, &bits), "[]");
    // Bits 0, 31, 32 and 33: the run 31-33 crosses from the first word into the second. With a
    // size of 32 the second word is not part of the map, and the run shrinks to 31.
    unsigned long runs[2] = {0x80000001ul, 0x3ul};
    EXPECT_EQ(k("%*pbl", 64, runs), "0,31-33");
    EXPECT_EQ(k("%*pbl", 32, runs), "0,31");
    expect_truncates("%*pb", 40, forty);
}

TEST(PointerTest, MacAddresses)
{
    const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(k("%pM", mac), "00:11:22:33:44:55");
    // R reverses the byte order, F uses hyphens, and the small m drops the separators; R combines
    // with either case of m.
    EXPECT_EQ(k("%pMR", mac), "55:44:33:22:11:00");
    EXPECT_EQ(k("%pmR", mac), "554433221100");
    EXPECT_EQ(k("%pMF", mac), "00-11-22-33-44-55");
    EXPECT_EQ(k("%pm", mac), "001122334455");
    EXPECT_EQ(k("%20pM|", mac), "   00:11:22:33:44:55|");
    // Precision cuts the finished text, even in the middle of an address.
    EXPECT_EQ(k("%.5pM", mac), "00:11");
}

TEST(PointerTest, Ipv4Addresses)
{
    const u8 a[4] = {192, 168, 1, 1};
    const u8 z[4] = {10, 0, 0, 1};
    EXPECT_EQ(k("%pI4", a), "192.168.1.1");
    // The small i pads each number to three digits.
    EXPECT_EQ(k("%pi4", a), "192.168.001.001");
    // The l form reverses the bytes as stored. The h form means host order, which gives the stored
    // order here because the host is big-endian.
    EXPECT_EQ(k("%pI4l", a), "1.1.168.192");
    EXPECT_EQ(k("%pI4n", a), "192.168.1.1");
    EXPECT_EQ(k("%pI4h", a), "192.168.1.1");
    EXPECT_EQ(k("%pi4", z), "010.000.000.001");
    EXPECT_EQ(k("%-16pI4|", z), "10.0.0.1        |");
}

// Stores each 16-bit group high byte first and leaves unnamed groups zero. Eight groups fill the
// address, so a longer list would write past it.
orvek::in6_addr v6(std::initializer_list<unsigned> groups)
{
    orvek::in6_addr a{};
    int i = 0;
    for (unsigned g : groups) {
        a.s6_addr[2 * i] = u8(g >> 8);
        a.s6_addr[2 * i + 1] = u8(g);
        ++i;
    }
    return a;
}

TEST(PointerTest, Ipv6Addresses)
{
    const auto loop = v6({0, 0, 0, 0, 0, 0, 0, 1});
    const auto doc = v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1});
    const auto mapped = v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001});
    const auto zero = v6({0, 0, 0, 0, 0, 0, 0, 0});
    const auto single = v6({1, 0, 2, 3, 4, 5, 6, 7});
    const auto isatap = v6({0xfe80, 0, 0, 0, 0, 0x5efe, 0xc0a8, 0x0101});
    const auto tail = v6({0xfe80, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(k("%pI6c", &loop), "::1");
    // The zero runs at groups 2-3 and 5-6 are equally long; the first is the one shortened.
    EXPECT_EQ(k("%pI6c", &doc), "2001:db8::1:0:0:1");
    // A mapped IPv4 address has its last 32 bits in dotted form: 0a00 0001 becomes 10.0.0.1. The
    // ISATAP address below, marked by 5efe, gets the same treatment.
    EXPECT_EQ(k("%pI6c", &mapped), "::ffff:10.0.0.1");
    EXPECT_EQ(k("%pI6c", &zero), "::");
    // A lone zero group is written as 0, not shortened to "::".
    EXPECT_EQ(k("%pI6c", &single), "1:0:2:3:4:5:6:7");
    EXPECT_EQ(k("%pI6c", &isatap), "fe80::5efe:192.168.1.1");
    EXPECT_EQ(k("%pI6c", &tail), "fe80::1:0:0:0");
    EXPECT_EQ(k("%pI6", &doc), "2001:0db8:0000:0000:0001:0000:0000:0001");
    EXPECT_EQ(k("%pi6", &doc), "20010db8000000000001000000000001");
    // The small i form has no separators to shorten, so c changes nothing.
    EXPECT_EQ(k("%pi6c", &doc), "20010db8000000000001000000000001");
}

TEST(PointerTest, SocketAddresses)
{
    // The family field picks the IPv4 or IPv6 printer, so it must be set before formatting.
    orvek::sockaddr_in sin{};
    sin.sin_family = orvek::AF_INET;
    sin.sin_port = orvek::cpu_to_be16(80);
    const u8 ip[4] = {10, 0, 0, 1};
    // The address bytes are copied as they stand, already in network order.
    std::memcpy(&sin.sin_addr, ip, 4);
    EXPECT_EQ(k("%pIS", &sin), "10.0.0.1");
    EXPECT_EQ(k("%pISp", &sin), "10.0.0.1:80");
    EXPECT_EQ(k("%piSp", &sin), "010.000.000.001:80");
    // The l reverses the address only; the port stays 80.
    EXPECT_EQ(k("%pISpl", &sin), "1.0.0.10:80");
    EXPECT_EQ(k("%5pISp|", &sin), "10.0.0.1:   80|");  // the width pads the port too

    orvek::sockaddr_in6 sin6{};
    sin6.sin6_family = orvek::AF_INET6;
    sin6.sin6_port = orvek::cpu_to_be16(22);
    sin6.sin6_addr = v6({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    // Only the flow bits are shown: the top four bits, f here, are left out, and the f form prints
    // 5.
    sin6.sin6_flowinfo = orvek::cpu_to_be32(0xf0000005);
    sin6.sin6_scope_id = 3;
    // A port adds the brackets, without which its colon would read as part of the IPv6 address.
    EXPECT_EQ(k("%pISpc", &sin6), "[fe80::1]:22");
    EXPECT_EQ(k("%pISc", &sin6), "fe80::1");
    EXPECT_EQ(k("%pISpsc", &sin6), "[fe80::1]:22%3");
    EXPECT_EQ(k("%pISpfsc", &sin6), "[fe80::1]:22/5%3");
    EXPECT_EQ(k("%pIS", &sin6), "fe80:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(k("%piSpc", &sin6), "[fe800000000000000000000000000001]:22");

    orvek::sockaddr_in6 other{};
    // Neither of the two families handled, so the address bytes are not interpreted.
    other.sin6_family = 1;
    EXPECT_EQ(k("%pISpc", &other), "(einval)");
}

TEST(PointerTest, Uuids)
{
    u8 u[16];
    for (int i = 0; i < 16; ++i)
        u[i] = u8(i);
    u[15] = 0xef;
    EXPECT_EQ(k("%pU", u), "00010203-0405-0607-0809-0a0b0c0d0eef");
    EXPECT_EQ(k("%pUb", u), "00010203-0405-0607-0809-0a0b0c0d0eef");
    EXPECT_EQ(k("%pUB", u), "00010203-0405-0607-0809-0A0B0C0D0EEF");
    // The l and L forms swap the bytes within the first three fields, as in a guid_t: 00010203
    // becomes 03020100. A capital second letter selects capital digits.
    EXPECT_EQ(k("%pUl", u), "03020100-0504-0706-0809-0a0b0c0d0eef");
    EXPECT_EQ(k("%pUL", u), "03020100-0504-0706-0809-0A0B0C0D0EEF");
}

TEST(PointerTest, FeatureWordsAndFourCharacterCodes)
{
    u64 features = 0x123456789ull;
    EXPECT_EQ(k("%pNF", &features), "0x0000000123456789");
    // The first character is the lowest byte: 0x59, 0x55, 0x59, 0x56 from the bottom make
    // 0x56595559.
    u32 code = 'Y' | 'U' << 8 | 'Y' << 16 | u32('V') << 24;
    EXPECT_EQ(k("%p4cc", &code), "YUYV little-endian (0x56595559)");
    // Bit 31 marks big-endian and is not part of the last character: 0x56 becomes 0xd6 in the
    // number, yet V is still printed.
    u32 be = code | 1u << 31;
    EXPECT_EQ(k("%p4cc", &be), "YUYV big-endian (0xd6595559)");
    // From the low end the bytes are 0x41, 0x7f, 0x01 and 0x00; the three unprintable ones become
    // dots.
    u32 odd = 0x00017f41;
    EXPECT_EQ(k("%p4cc", &odd), "A... little-endian (0x00017f41)");
}

// --- Kernel objects -------------------------------------------------------------

TEST(PointerTest, Resources)
{
    using namespace orvek;
    resource mem = {0xe0000000, 0xe00fffff, "pci", IORESOURCE_MEM | IORESOURCE_PREFETCH};
    resource io = {0x10, 0x10, nullptr, IORESOURCE_IO};
    resource irq = {17, 17, nullptr, IORESOURCE_IRQ};
    resource none = {0x1000, 0x1fff, nullptr, 0};
    resource unset = {0, 0xfff, nullptr, IORESOURCE_MEM | IORESOURCE_UNSET};
    resource bus = {0, 0xff, nullptr, IORESOURCE_BUS};
    resource all = {0x80000000, 0x8fffffff, nullptr,
                    IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW | IORESOURCE_DISABLED};
    resource dma = {3, 3, nullptr, IORESOURCE_DMA};
    // The capital R spells out the flags in words; the small r gives them as a raw number.
    EXPECT_EQ(k("%pR", &mem), "[mem 0xe0000000-0xe00fffff pref]");
    // A range whose start equals its end prints one number.
    EXPECT_EQ(k("%pR", &io), "[io  0x0010]");
    EXPECT_EQ(k("%pR", &irq), "[irq 17]");
    EXPECT_EQ(k("%pr", &irq), "[irq 17 flags 0x400]");
    // Without a type bit there is no name to print, so even "%pR" falls back to the raw flags.
    EXPECT_EQ(k("%pR", &none), "[??? 0x00001000-0x00001fff flags 0x0]");
    // An unset resource has no meaningful address, so only its size appears: 0xfff - 0 + 1 =
    // 0x1000. The raw form still shows the bounds.
    EXPECT_EQ(k("%pR", &unset), "[mem size 0x00001000]");
    EXPECT_EQ(k("%pr", &unset), "[mem 0x00000000-0x00000fff flags 0x20000200]");
    EXPECT_EQ(k("%pR", &bus), "[bus 00-ff]");
    EXPECT_EQ(k("%pR", &all), "[mem 0x80000000-0x8fffffff 64bit pref window disabled]");
    EXPECT_EQ(k("%pR", &dma), "[dma 3]");
    EXPECT_EQ(k("%12pR|", &irq), "    [irq 17]|");
    EXPECT_EQ(k("%.4pR", &mem), "[mem");
    expect_truncates("%pR", &all);
}

// A path /a/b built from dentries that point at each other, so the object must stay where it was
// constructed. The root is its own parent, which ends an upward walk; the orphan has an error
// value for a parent.
struct tree {
    orvek::dentry root{.d_parent = &root, .d_name = QSTR_INIT("/", 1)};
    orvek::dentry a{.d_parent = &root, .d_name = QSTR_INIT("a", 1)};
    orvek::dentry b{.d_parent = &a, .d_name = QSTR_INIT("b", 1)};
    orvek::dentry orphan{.d_parent = static_cast<orvek::dentry*>(orvek::ERR_PTR(-5)), .d_name = QSTR_INIT("o", 1)};
};

TEST(PointerTest, DentryAndFileNames)
{
    tree t;
    EXPECT_EQ(k("%pd", &t.b), "b");
    EXPECT_EQ(k("%pd2", &t.b), "a/b");
    EXPECT_EQ(k("%pd3", &t.b), "/a/b");
    // Four components are asked for but the walk stops at the root, whose "/" serves as the first
    // separator.
    EXPECT_EQ(k("%pd4", &t.b), "/a/b");
    EXPECT_EQ(k("%pd", &t.root), "/");
    EXPECT_EQ(k("%pd2", &t.root), "/");
    // Two components need the parent, which is the error value. The next line prints one and never
    // looks at it.
    EXPECT_EQ(k("%pd2", &t.orphan), "(efault)");
    EXPECT_EQ(k("%pd", &t.orphan), "o");
    EXPECT_EQ(k("%.2pd2", &t.b), "a/");
    EXPECT_EQ(k("%6pd2|", &t.b), "   a/b|");
    EXPECT_EQ(k("%-6pd2|", &t.b), "a/b   |");
    orvek::file f{};
    f.f_path.dentry = &t.b;
    EXPECT_EQ(k("%pD2", &f), "a/b");
    EXPECT_EQ(k("%pD", &f), "b");
    expect_truncates("%pd4", &t.b);
}

TEST(PointerTest, BlockDevices)
{
    orvek::gendisk sda{}, mmc{};
    std::strcpy(sda.disk_name, "sda");
    std::strcpy(mmc.disk_name, "mmcblk0");
    orvek::block_device whole{}, part{}, mpart{};
    whole.bd_disk = part.bd_disk = &sda;
    part.bd_partno = 1;
    mpart.bd_disk = &mmc;
    mpart.bd_partno = 12;
    EXPECT_EQ(k("%pg", &whole), "sda");
    EXPECT_EQ(k("%pg", &part), "sda1");
    // A disk name ending in a digit gets a p before the partition number, since mmcblk0 and 12
    // would otherwise run together. Partition 0 adds nothing.
    EXPECT_EQ(k("%pg", &mpart), "mmcblk0p12");
}

struct dt {
    // Two strings in one property, each ended by a NUL: sizeof counts 8 + 11 = 19 bytes, including
    // the last NUL, which ends the second string for its reader.
    static constexpr char compat[] = "gianfar\0fsl,etsec2";
    orvek::property compatible{"compatible", sizeof compat, compat, nullptr};
    orvek::device_node root{.name = "", .node_name = "", .fwnode = {.ops = &orvek::of_fwnode_ops}};
    // The nodes link by address to members of the same object, so a copied dt would still point
    // into the first one.
    orvek::device_node soc{
        .name = "soc", .node_name = "soc@e0000000", .fwnode = {.ops = &orvek::of_fwnode_ops}, .parent = &root};
    orvek::device_node eth{.name = "ethernet",
                           .phandle = 5,
                           .node_name = "ethernet@24000",
                           .fwnode = {.ops = &orvek::of_fwnode_ops},
                           .properties = &compatible,
                           .parent = &soc,
                           .flags = 1ul << orvek::OF_NODE_POPULATED};
};

TEST(PointerTest, DeviceTreeNodes)
{
    dt d;
    EXPECT_EQ(k("%pOF", &d.eth), "/soc@e0000000/ethernet@24000");
    EXPECT_EQ(k("%pOFf", &d.eth), "/soc@e0000000/ethernet@24000");
    EXPECT_EQ(k("%pOFz", &d.eth), "/soc@e0000000/ethernet@24000");
    // The full path of the root is empty, while its own name in the P form is "/".
    EXPECT_EQ(k("%pOF", &d.root), "");
    EXPECT_EQ(k("%pOFP", &d.root), "/");
    EXPECT_EQ(k("%pOFP", &d.eth), "ethernet@24000");
    EXPECT_EQ(k("%pOFn", &d.eth), "ethernet");
    // Several letters print several pieces, in the order of the letters, joined by colons. The
    // small c takes the first compatible string and the capital C lists them, quoted.
    EXPECT_EQ(k("%pOFnc", &d.eth), "ethernet:gianfar");
    EXPECT_EQ(k("%pOFC", &d.eth), "\"gianfar\",\"fsl,etsec2\"");
    EXPECT_EQ(k("%pOFc", &d.soc), "");
    EXPECT_EQ(k("%pOFp", &d.eth), "5");
    // Each flag has a fixed place, with a hyphen where it is clear; only the populated flag is set
    // here.
    EXPECT_EQ(k("%pOFF", &d.eth), "--P-");
    EXPECT_EQ(k("%pOFnpF", &d.eth), "ethernet:5:--P-");
    EXPECT_EQ(k("%20pOFn|", &d.eth), "            ethernet|");
    // Precision is applied piece by piece: three characters of the name, the colon, then three of
    // the compatible string.
    EXPECT_EQ(k("%.3pOFnc", &d.eth), "eth:gia") << "each piece keeps the precision";
    EXPECT_EQ(k("%.20pOFn", &d.eth), "ethernet");
    // The same path reached through the fwnode embedded in the device node, whose operations table
    // identifies it as a device tree node.
    EXPECT_EQ(k("%pfw", &d.eth.fwnode), "/soc@e0000000/ethernet@24000");
    EXPECT_EQ(k("%pfwf", &d.eth.fwnode), "/soc@e0000000/ethernet@24000");
    EXPECT_EQ(k("%pfwP", &d.eth.fwnode), "ethernet@24000");
    EXPECT_EQ(k("%-8pfwP|", &d.soc.fwnode), "soc@e0000000|");
}

TEST(PointerTest, FlagWords)
{
    // 0x35 sets bits 0, 2, 4 and 5, the four names printed; the top bit is the zone number.
    unsigned long page = 0x80000035;
    EXPECT_EQ(k("%pGp", &page), "0x80000035(locked|referenced|dirty|lru|zone=1)");
    unsigned long zero = 0;
    EXPECT_EQ(k("%pGp", &zero), "0x0(zone=0)");
    // Bit 22 has no name, so it shows only in the number in front.
    unsigned long high = 0x00400001;
    EXPECT_EQ(k("%pGp", &high), "0x400001(locked|zone=0)");
    // 0xcc0 matches a compound mask, whose single name replaces the names of its bits. In 0xcc1
    // the remaining bit adds GFP_DMA.
    orvek::gfp_t g{0xcc0};
    EXPECT_EQ(k("%pGg", &g), "GFP_KERNEL");
    g = orvek::gfp_t{0xcc1};
    EXPECT_EQ(k("%pGg", &g), "GFP_KERNEL|GFP_DMA");
    g = orvek::gfp_t{};
    EXPECT_EQ(k("[%pGg]", &g), "[]");
    // Bits without a name are gathered into a hex number at the end.
    g = orvek::gfp_t{0x1000000 | 0x2000};
    EXPECT_EQ(k("%pGg", &g), "__GFP_NOWARN|0x1000000");
    unsigned long vma = 0x3 | 0x8000000;
    EXPECT_EQ(k("%pGv", &vma), "read|write|0x8000000");
    // Page types are stored inverted: a cleared bit means the type is set, so clearing 0x80 names
    // buddy. As a signed number this value is -129.
    unsigned int type = ~0x80u;
    EXPECT_EQ(k("%pGt", &type), "0xffffff7f(buddy)");
    type = 0xffffff80;  // -128 is not below -128
    EXPECT_EQ(k("%pGt", &type), "0xffffff80()");
}

TEST(PointerTest, TimesAndDates)
{
    // Months count from 0 and years from 1900, so 2 and 124 mean March 2024. The r form prints the
    // fields unadjusted.
    orvek::rtc_time tm = {.tm_sec = 9, .tm_min = 8, .tm_hour = 7, .tm_mday = 5, .tm_mon = 2, .tm_year = 124};
    EXPECT_EQ(k("%ptR", &tm), "2024-03-05T07:08:09");
    EXPECT_EQ(k("%ptRs", &tm), "2024-03-05 07:08:09");
    EXPECT_EQ(k("%ptRd", &tm), "2024-03-05");
    EXPECT_EQ(k("%ptRt", &tm), "07:08:09");
    EXPECT_EQ(k("%ptRr", &tm), "0124-02-05T07:08:09");
    EXPECT_EQ(k("%ptRdr", &tm), "0124-02-05");
    EXPECT_EQ(k("%30ptR|", &tm), "2024-03-05T07:08:09|");  // no width
    // Fields at the top of their range print as unsigned numbers past it.
    orvek::rtc_time top = {.tm_mday = 1, .tm_mon = INT32_MAX, .tm_year = INT32_MAX};
    // The year is 2147483647 + 1900 and the month 2147483647 + 1; neither sum fits a signed 32-bit
    // integer.
    EXPECT_EQ(k("%ptRd", &top), "2147485547-2147483648-01");
    // The same moment as tm above, given as seconds since 1970.
    orvek::time64_t t = 1709622489;
    EXPECT_EQ(k("%ptT", &t), "2024-03-05T07:08:09");
    t = 0;
    EXPECT_EQ(k("%ptTt", &t), "00:00:00");
    EXPECT_EQ(k("%ptT", &t), "1970-01-01T00:00:00");
    t = 951782400;  // a leap day
    EXPECT_EQ(k("%ptTd", &t), "2000-02-29");
    t = -1;
    EXPECT_EQ(k("%ptTs", &t), "1969-12-31 23:59:59");
    // Counts far from 1970, such as a corrupt on-disk time stamp.
    t = -62167219200;
    EXPECT_EQ(k("%ptT", &t), "0000-01-01T00:00:00");
    // The year needs seven digits and is not cut to four.
    t = 94608688780800;
    EXPECT_EQ(k("%ptTd", &t), "3000000-01-01");
}

TEST(PointerTest, SecondsMatchTheHostCalendar)
{
    // The step is 90 days and about half an hour, so the season and the time of day both shift as
    // the loop runs from the early 1800s to the 2200s.
    for (long long t = -5000000000LL; t < 8000000000LL; t += 7777777) {
        orvek::time64_t v = t;
        time_t ht = time_t(t);
        std::tm host{};
        // A host with a 32-bit time_t cannot hold this moment, so there is nothing to compare
        // with.
        if (sizeof(time_t) < 8 && (t < INT32_MIN || t > INT32_MAX))
            continue;
        ASSERT_NE(gmtime_r(&ht, &host), nullptr);
        char want[64];
        std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &host);
        EXPECT_EQ(k("%ptT", &v), want) << t;
    }
}

// --- Packed arguments -------------------------------------------------------------

TEST(PackedPrintf, LayoutAndReplay)
{
    u32 bin[16];
    // The result counts 32-bit words. The character takes one byte, the integer is aligned to
    // offset 4, and the 8 bytes make 2 words.
    EXPECT_EQ(orvek::bprintf(bin, 16, "%c%d", 'A', 5), 2);
    char out[32];
    EXPECT_EQ(orvek::bstr_printf(out, sizeof out, "%c%d", bin), 2);
    EXPECT_STREQ(out, "A5");

    // Reading through a volatile keeps the null a run-time value that the compiler cannot fold
    // into the call.
    char* volatile no_string = nullptr;
    // The text is stored in place of the pointer: "(null)" and its NUL are 7 bytes, rounded up to
    // 2 words.
    EXPECT_EQ(orvek::bprintf(bin, 16, "%s", no_string), 2);
    EXPECT_EQ(memcmp(bin, "(null)", 7), 0);

    // The 64-bit value is aligned to 4 bytes, not 8, so it follows at word 1 and the record takes
    // 3 words.
    EXPECT_EQ(orvek::bprintf(bin, 16, "%c%llx", 'z', 0x1122334455667788ull), 3);
    EXPECT_EQ(bin[1], 0x11223344u);  // most significant word first, at offset 4
    EXPECT_EQ(bin[2], 0x55667788u);
    EXPECT_EQ(orvek::bstr_printf(out, sizeof out, "%c%llx", bin), 17);
    EXPECT_STREQ(out, "z1122334455667788");

    EXPECT_EQ(orvek::bprintf(bin, 16, "%ld", -1L), 1);
    orvek::bstr_printf(out, sizeof out, "%ld", bin);
    EXPECT_STREQ(out, "-1");

    // One byte at offset 0, two at offset 2, then a word each at 4 and 8: 12 bytes, or 3 words.
    EXPECT_EQ(orvek::bprintf(bin, 16, "%hhd|%hu|%zd|%td", -3, 65535, orvek::ssize_t(-4), orvek::ptrdiff_t(-5)), 3);
    orvek::bstr_printf(out, sizeof out, "%hhd|%hu|%zd|%td", bin);
    EXPECT_STREQ(out, "-3|65535|-4|-5");

    // Each star stores its width or precision as an integer of its own ahead of the value, so the
    // decoder must be given the same format.
    EXPECT_EQ(orvek::bprintf(bin, 16, "%*d|%-*.*s|", 4, 7, 5, 2, "abc"), 5);
    orvek::bstr_printf(out, sizeof out, "%*d|%-*.*s|", bin);
    EXPECT_STREQ(out, "   7|ab   |");
}

TEST(PackedPrintf, PointerTextsAreRenderedWhenSaved)
{
    u32 bin[16];
    u8 ip[4] = {10, 1, 2, 3};
    // A result above 16 would mean an incomplete record, which must not be decoded.
    ASSERT_LE(orvek::bprintf(bin, 16, "%pI4 %pS", ip, addr(0xc0000010)), 16);
    ip[0] = 99;  // the object may change afterwards
    char out[64];
    orvek::bstr_printf(out, sizeof out, "%pI4 %pS", bin);
    EXPECT_STREQ(out, "10.1.2.3 0xc0000010");

    // "%pS" keeps only the address: 4 bytes.
    EXPECT_EQ(orvek::bprintf(bin, 16, "%pS", addr(0x10)), 1);
}

TEST(PackedPrintf, MeasuringAndShortOutput)
{
    const u8 mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    const char* fmt = "%pM %d %s";
    int words = orvek::bprintf(nullptr, 0, fmt, mac, 42, "tail");
    // The address text and its NUL take 18 bytes, 2 more align the integer, which takes 4, and
    // "tail" with its NUL takes 5. The 3 rounds the 29 bytes up to 32, or 8 words.
    EXPECT_EQ(words, (18 + 4 /* aligned: 20 */ + 2 + 5 + 3) / 4);
    std::vector<u32> bin(size_t(words) + 1, 0xdeadbeef);
    EXPECT_EQ(orvek::bprintf(bin.data(), size_t(words), fmt, mac, 42, "tail"), words);
    EXPECT_EQ(bin[size_t(words)], 0xdeadbeefu);  // nothing past the given size

    char small[4];
    // The result is the full length, 17 + 1 + 2 + 1 + 4 = 25, though only three characters and the
    // NUL fit.
    EXPECT_EQ(orvek::bstr_printf(small, sizeof small, fmt, bin.data()), 25);
    EXPECT_STREQ(small, "00:");
    char out[64];
    EXPECT_EQ(orvek::bstr_printf(out, sizeof out, fmt, bin.data()), 25);
    EXPECT_STREQ(out, "00:11:22:33:44:55 42 tail");

    // A buffer too small for a rendered text still reports the full need.
    u32 tiny[2];
    EXPECT_EQ(orvek::bprintf(tiny, 2, "%pM", mac), 5);
}

// Every size from none to more than enough: a record reported as complete
// (a result no larger than the size given) decodes to the text vsnprintf
// makes, reading only inside the words given (the buffer is a heap block of
// exactly that size); a record that left anything out reports the whole
// size it needs.
TEST(PackedPrintf, ARecordReportedCompleteDecodesWithinItsSize)
{
    // Static, so that the lambdas in the table can name it without a capture.
    static const u8 mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    // A format with two functions that apply the same arguments to it, one packing a record and
    // one printing directly, so the two results can be compared.
    struct record {
        const char* fmt;
        int (*pack)(u32* bin, size_t size);
        int (*text)(char* out, size_t size);
    };
// The format and arguments are written once and expanded into both lambdas. They capture nothing,
// which lets them convert to the plain function pointers of record.
#define RECORD(fmt, ...)                                                                           \
    record                                                                                         \
    {                                                                                              \
        fmt, [](u32* bin, size_t size) { return orvek::bprintf(bin, size, fmt, __VA_ARGS__); },   \
            [](char* out, size_t size) { return orvek::snprintf(out, size, fmt, __VA_ARGS__); }    \
    }
    const record records[] = {
        RECORD("%s", "abc"),
        RECORD("%s", "abcd"),
        RECORD("%c%s", 'x', "abcdefg"),
        RECORD("%s%s", "", "abc"),
        RECORD("%d %s %llx", -7, "mid", 0x1122334455667788ull),
        RECORD("%*s|%c", 5, "ab", 'z'),
        RECORD("%pM %s", mac, "tail"),
        RECORD("%s %pM", "head", mac),
        RECORD("%hhd%s%hd", 1, "x", 2),
    };
#undef RECORD
    for (const record& r : records) {
        char want[128];
        r.text(want, sizeof want);
        // A null buffer of size 0 only measures; the loop then tries each size up to one word more
        // than this.
        const int need = r.pack(nullptr, 0);
        for (size_t size = 0; size <= size_t(need) + 1; ++size) {
            // With a block of exactly this size, a read or write past the given words leaves the
            // allocation, where a memory checker can see it.
            std::unique_ptr<u32[]> bin(new u32[size]);
            const int words = r.pack(bin.get(), size);
            // An incomplete record is not decoded, since some of its arguments were never stored.
            if (size_t(words) > size) {
                EXPECT_EQ(words, need) << r.fmt << " in " << size << " words";
                continue;
            }
            EXPECT_EQ(words, need) << r.fmt << " in " << size << " words";
            char out[128];
            EXPECT_EQ(orvek::bstr_printf(out, sizeof out, r.fmt, bin.get()), int(strlen(want))) << r.fmt;
            EXPECT_STREQ(out, want) << r.fmt << " in " << size << " words";
        }
    }

    // The short string of a one-word record: left out, it is reported so.
    u32 one[1] = {0};
    // Five characters and the NUL need 6 bytes, two words, and only one is given.
    const int words = orvek::bprintf(one, 1, "%s", "abcde");
    EXPECT_GT(words, 1);
}

TEST(AllocatingPrintf, ExactSizeCopies)
{
    char* s = orvek::kasprintf(orvek::gfp_t{}, "eth%d", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "eth3");
    orvek::kfree(s);
    // A result of 304 characters shows that the allocation follows the length of the text.
    std::string longer(300, 'x');
    s = orvek::kasprintf(orvek::gfp_t{}, "%s-%s", longer.c_str(), "end");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), longer + "-end");
    orvek::kfree(s);
}

// Turns a variable argument list into the va_list that kvasprintf_const takes. Callers must
// release the result with kfree_const.
const char* const_copy(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char* s = orvek::kvasprintf_const(orvek::gfp_t{}, fmt, ap);
    va_end(ap);
    return s;
}

TEST(AllocatingPrintf, ConstForms)
{
    // The three formats are one without any conversion, a bare "%s", and one that needs real
    // formatting.
    const char* a = const_copy("plain");
    EXPECT_STREQ(a, "plain");
    orvek::kfree_const(a);
    const char* b = const_copy("%s", "arg");
    EXPECT_STREQ(b, "arg");
    orvek::kfree_const(b);
    const char* c = const_copy("%s%d", "n", 1);
    EXPECT_STREQ(c, "n1");
    orvek::kfree_const(c);
}

// --- Pointer hashing: the whole lifecycle, in order -------------------------

// The key is made once in a boot and the options take effect once: the
// case runs in a process of its own.
TEST(PointerHashing, Lifecycle)
{
    // A true result means that the body has been run in the other process, so this one returns
    // without touching the hash state.
    if (test_support::ran_in_own_process())
        return;
    orvek::register_console(&capture);
    log_text.clear();  // the console's own "enabled" line

    // Before the key exists: "(ptrval)", always 8 characters wide.
    EXPECT_EQ(k("%p", addr(0xc0001000)), "(ptrval)");
    EXPECT_EQ(k("%10p", addr(0xc0001000)), "(ptrval)");
    // Null and error values are printed plainly even before the key exists, since they reveal no
    // address: -22 is 0xffffffea.
    EXPECT_EQ(k("%p", nullptr), "00000000");
    EXPECT_EQ(k("%p", orvek::ERR_PTR(-22)), "ffffffea");

    // The key is filled once the random generator is ready.
    orvek::vsprintf_init_hashval();
    // Asking for the key is not enough; the placeholder stays until the generator has been seeded.
    EXPECT_EQ(k("%p", addr(0xc0001000)), "(ptrval)");
    const unsigned char seed[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The 32 seed bytes make the generator ready. Their values do not matter, as the checks below
    // only look at the form of the hash and compare hashes with each other.
    orvek::add_bootloader_randomness(seed, sizeof seed);
    const std::string h1 = k("%p", addr(0xc0001000));
    const std::string h2 = k("%p", addr(0xc0001004));
    EXPECT_EQ(h1.size(), 8u);
    EXPECT_EQ(h1.find_first_not_of("0123456789abcdef"), std::string::npos) << h1;
    EXPECT_NE(h1, "c0001000");
    EXPECT_NE(h1, h2);
    EXPECT_EQ(k("%p", addr(0xc0001000)), h1);  // stable
    EXPECT_EQ(k("%12p|", addr(0xc0001000)), "    " + h1 + "|");
    EXPECT_EQ(k("%p", nullptr), "00000000");

    // The weak hash is the multiplicative one.
    orvek::debug_boot_weak_hash_enable(nullptr);
    EXPECT_NE(log_text.find("debug_boot_weak_hash enabled"), std::string::npos);
    char want[16];
    // The weak hash uses no key, so its value can be computed here: the product modulo 2^32 is
    // 0xc8647000.
    std::snprintf(want, sizeof want, "%08x", unsigned(0xc0001000u * 1640531527u));
    EXPECT_EQ(k("%p", addr(0xc0001000)), want);

    // With hashing off every hashed printer shows the address.
    log_text.clear();
    // This cannot be undone within the process, so it has to come after the checks of both hashes.
    orvek::no_hash_pointers_enable(nullptr);
    EXPECT_EQ(k("%p", addr(0xc0001000)), "c0001000");
    EXPECT_EQ(k("%12p", addr(0xc0001000)), k("%12px", addr(0xc0001000)));
    EXPECT_EQ(k("%pe", addr(0xc0001000)), "c0001000");
    // A reverse search limited to position 0 succeeds only if the log starts with the banner line.
    EXPECT_EQ(log_text.rfind("**********************************************************\n", 0), 0u) << log_text;
    EXPECT_NE(log_text.find("** administrator!                                       **\n"), std::string::npos);
    size_t lines = 0;
    for (char c : log_text)
        lines += c == '\n';
    EXPECT_EQ(lines, 13u);
    // A second request changes nothing and prints nothing.
    log_text.clear();
    orvek::no_hash_pointers_enable(nullptr);
    EXPECT_EQ(log_text, "");
    orvek::unregister_console(&capture);
}

}  // namespace
