// Allocation flags as a type of their own: no number turns into flags by
// accident, the tests callers write compile, and the composite flags keep the
// values that warnings print ("mode:%#x").
#include <gtest/gtest.h>

#include <type_traits>

#include <orvek/gfp.h>
#include <orvek/page_alloc.h>

namespace {

using orvek::gfp_t;

// An order, a size or a literal 0 where flags are expected does not compile.
static_assert(!std::is_convertible_v<unsigned int, gfp_t>);
static_assert(!std::is_convertible_v<int, gfp_t>);
static_assert(!std::is_convertible_v<bool, gfp_t>);
// Nor do flags pass as a number or a truth value without saying so.
static_assert(!std::is_convertible_v<gfp_t, unsigned int>);
static_assert(!std::is_convertible_v<gfp_t, bool>);
static_assert(bool(orvek::__GFP_ZERO) && !bool(gfp_t{}));

constexpr bool zeroing(gfp_t gfp)
{
    if (gfp & orvek::__GFP_ZERO)
        return true;
    return false;
}
static_assert(zeroing(orvek::GFP_KERNEL | orvek::__GFP_ZERO));
static_assert(!zeroing(orvek::GFP_KERNEL));
static_assert(!gfp_t{});

TEST(GfpFlags, CompositesHoldTheSystemsValues)
{
    struct {
        const char* name;
        gfp_t flags;
        unsigned int bits;
    } const cases[] = {
        {"GFP_ATOMIC", orvek::GFP_ATOMIC, 0x820},
        {"GFP_KERNEL", orvek::GFP_KERNEL, 0xcc0},
        {"GFP_KERNEL_ACCOUNT", orvek::GFP_KERNEL_ACCOUNT, 0x400cc0},
        {"GFP_NOWAIT", orvek::GFP_NOWAIT, 0x800},
        {"GFP_NOIO", orvek::GFP_NOIO, 0xc00},
        {"GFP_NOFS", orvek::GFP_NOFS, 0xc40},
        {"GFP_USER", orvek::GFP_USER, 0x100cc0},
        {"GFP_HIGHUSER", orvek::GFP_HIGHUSER, 0x100cc2},
        {"GFP_HIGHUSER_MOVABLE", orvek::GFP_HIGHUSER_MOVABLE, 0x100cca},
        {"GFP_TRANSHUGE_LIGHT", orvek::GFP_TRANSHUGE_LIGHT, 0x1c20ca},
        {"GFP_TRANSHUGE", orvek::GFP_TRANSHUGE, 0x1c24ca},
        {"__GFP_RECLAIM", orvek::__GFP_RECLAIM, 0xc00},
        {"__GFP_BITS_MASK", orvek::__GFP_BITS_MASK, 0x3ffffff},
        {"GFP_BOOT_MASK", orvek::GFP_BOOT_MASK, 0x3fff33f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gfp_bits(c.flags), c.bits) << c.name;
}

TEST(GfpFlags, CombineAndClearLikeBits)
{
    gfp_t gfp = orvek::GFP_KERNEL;
    gfp |= orvek::__GFP_ZERO | orvek::__GFP_NOWARN;
    gfp &= ~orvek::__GFP_NOWARN;
    EXPECT_EQ(gfp, orvek::GFP_KERNEL | orvek::__GFP_ZERO);
    EXPECT_EQ(gfp ^ orvek::__GFP_ZERO, orvek::GFP_KERNEL);
    EXPECT_FALSE(gfp & orvek::__GFP_NOWARN);
    EXPECT_TRUE(orvek::gfpflags_allow_blocking(gfp));
    EXPECT_FALSE(orvek::gfpflags_allow_blocking(orvek::GFP_ATOMIC));
}

}  // namespace
