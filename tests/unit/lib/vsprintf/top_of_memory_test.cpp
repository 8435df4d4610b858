// Destinations near the top of the address space: the output position counts
// characters beyond the destination without forming their addresses, so it
// never wraps round to address 0 however wide the fields are.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/sprintf.h>
#include <orvek/types.h>

namespace {

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kSearch = 96u << 20;  // how far below the top to look
constexpr int kWidthMax = (1 << 23) - 1;  // the clamp of a width from '*'
constexpr int kWidth = 9000000;           // a width beyond the clamp

// The highest page within kSearch of the top that this process can map, well
// below its stack when the stack lies up there (so the stack can still
// grow), mapped read-write; null when there is none.
char* map_high_page()
{
    int here;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    const uintptr_t bottom = ~uintptr_t(0) - kSearch;
    uintptr_t at = ~uintptr_t(0) - kPage + 1;
    if (sp > bottom)
        at = (sp - (16u << 20)) & ~(kPage - 1);
    for (; at > bottom; at -= kPage) {
        void* p = mmap(reinterpret_cast<void*>(at), kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == reinterpret_cast<void*>(at))
            return static_cast<char*>(p);
        if (p != MAP_FAILED)
            munmap(p, kPage);
    }
    return nullptr;
}

class TopOfMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        page_ = map_high_page();
        if (!page_)
            GTEST_SKIP() << "no page can be mapped near the top of the address space";
        memset(page_, '#', kPage);
        // This many fields of the clamped width run past the top.
        const uintptr_t to_top = ~uintptr_t(0) - reinterpret_cast<uintptr_t>(dest()) + 1;
        fields_ = int(to_top / kWidthMax) + 1;
        ASSERT_LE(fields_, 12);
    }
    void TearDown() override
    {
        if (page_)
            munmap(page_, kPage);
    }
    // A 16-byte destination at the end of the page.
    char* dest() { return page_ + kPage - 16; }
    // The format `conv` repeated for fields_ fields, then "|".
    std::string repeated(const char* conv)
    {
        std::string fmt;
        for (int i = 0; i < fields_; ++i)
            fmt += conv;
        return fmt + "|";
    }
    void expect_text(int n, const std::string& text, const char* what)
    {
        EXPECT_EQ(n, fields_ * kWidthMax + 1) << what;
        EXPECT_EQ(std::string(dest(), 15), text) << what;
        EXPECT_EQ(dest()[15], '\0') << what;
        EXPECT_EQ(dest()[-1], '#') << what << ": nothing before the destination";
    }
    char* page_ = nullptr;
    int fields_ = 0;
};

// The formats take up to twelve width/value pairs; each uses the first
// fields_ of them.
#define PAIRS(v) kWidth, v, kWidth, v, kWidth, v, kWidth, v, kWidth, v, kWidth, v, kWidth, v, kWidth, v, kWidth, v, \
                 kWidth, v, kWidth, v, kWidth, v

TEST_F(TopOfMemory, NumbersPastTheTopAreCountedNotStored)
{
    expect_text(orvek::snprintf(dest(), 16, repeated("%*d").c_str(), PAIRS(5)), std::string(15, ' '), "%*d");
    expect_text(orvek::snprintf(dest(), 16, repeated("%-*d").c_str(), PAIRS(7)), "7" + std::string(14, ' '),
                "%-*d");
    expect_text(orvek::snprintf(dest(), 16, repeated("%0*x").c_str(), PAIRS(0xab)), std::string(15, '0'), "%0*x");
}

TEST_F(TopOfMemory, StringsAndCharactersPastTheTopAreCountedNotStored)
{
    expect_text(orvek::snprintf(dest(), 16, repeated("%*s").c_str(), PAIRS("ab")), std::string(15, ' '), "%*s");
    expect_text(orvek::snprintf(dest(), 16, repeated("%-*s").c_str(), PAIRS("ab")), "ab" + std::string(13, ' '),
                "%-*s");
    expect_text(orvek::snprintf(dest(), 16, repeated("%*c").c_str(), PAIRS('x')), std::string(15, ' '), "%*c");
    expect_text(orvek::snprintf(dest(), 16, repeated("%-*c").c_str(), PAIRS('x')), "x" + std::string(14, ' '),
                "%-*c");

    // Afterwards a text that fits is stored whole.
    EXPECT_EQ(orvek::snprintf(dest(), 16, "%s", "fits"), 4);
    EXPECT_STREQ(dest(), "fits");
}

#undef PAIRS

}  // namespace
