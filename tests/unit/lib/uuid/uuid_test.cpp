// UUID text forms, binary search and linear ranges.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bsearch.h>
#include <orvek/linear_range.h>
#include <orvek/uuid.h>

namespace {

// Runs small helpers against hand-worked expectations: UUID text is checked, parsed, generated and
// printed back, a binary search is tried on small arrays, and linear ranges are converted between
// selectors and values in both directions. No case needs a result from another. The sixteen bytes
// of this text all differ, so a byte stored in the wrong place shows up in ParseOrders.
const char* const ORDERED = "00112233-4455-6677-8899-aabbccddeeff";

TEST(Uuid, TextValidity)
{
    EXPECT_TRUE(orvek::uuid_is_valid("01234567-89ab-cdef-0123-456789ABCDEF"));
    EXPECT_FALSE(orvek::uuid_is_valid("01234567-89a-bcdef-0123-456789ABCDEF"));  // second hyphen moved left
    // Only the 36 characters of the form are examined; nothing asks for a NUL after them.
    EXPECT_TRUE(orvek::uuid_is_valid("01234567-89ab-cdef-0123-456789ABCDEF and more"));
    EXPECT_FALSE(orvek::uuid_is_valid("01234567-89ab-cdef-0123-456789ABCDEg"));
    EXPECT_FALSE(orvek::uuid_is_valid("01234567-89ab-cdef-0123-456789ABCDE"));  // short: the NUL is not a digit
}

TEST(Uuid, ParseOrders)
{
    orvek::uuid_t u;
    ASSERT_EQ(orvek::uuid_parse(ORDERED, &u), 0);
    const unsigned char want_u[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(std::memcmp(u.b, want_u, 16), 0);
    orvek::guid_t g;
    ASSERT_EQ(orvek::guid_parse(ORDERED, &g), 0);
    // The first three fields (4, 2 and 2 bytes) are stored least significant byte first, so
    // 00112233 becomes 33 22 11 00; the last eight bytes keep the order of the text.
    const unsigned char want_g[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(std::memcmp(g.b, want_g, 16), 0);
    // The fill byte shows that a refused text leaves the result as it was.
    orvek::uuid_t untouched;
    std::memset(untouched.b, 0x5a, 16);
    EXPECT_EQ(orvek::uuid_parse("not a uuid at all, not at all, no!!", &untouched), -EINVAL);
    EXPECT_EQ(untouched.b[0], 0x5a);
}

// Prints the bytes in storage order, which is the order uuid_parse reads; a guid_t printed this
// way would not parse back to itself.
std::string uuid_text(const unsigned char* b)
{
    // 32 digits, 4 hyphens and the NUL.
    char s[37];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return s;
}

TEST(Uuid, GeneratedIdentifiersRoundTripThroughText)
{
    for (int k = 0; k < 32; ++k) {
        orvek::uuid_t u;
        orvek::uuid_gen(&u);
        // Version 4 sits in the top four bits of byte 6, and the variant, binary 10, in the top
        // two bits of byte 8.
        EXPECT_EQ(u.b[6] >> 4, 4);
        EXPECT_EQ(u.b[8] >> 6, 2);
        std::string text = uuid_text(u.b);
        orvek::uuid_t back;
        ASSERT_EQ(orvek::uuid_parse(text.c_str(), &back), 0);
        EXPECT_EQ(std::memcmp(u.b, back.b, 16), 0) << text;

        orvek::guid_t g;
        orvek::guid_gen(&g);
        // The version moves to byte 7 because the third field is stored low byte first in a
        // guid_t.
        EXPECT_EQ(g.b[7] >> 4, 4);
        EXPECT_EQ(g.b[8] >> 6, 2);
    }
}

int cmp_int(const void* key, const void* elt)
{
    int a = *static_cast<const int*>(key), b = *static_cast<const int*>(elt);
    // Comparing instead of subtracting keeps the sign right for far-apart values, where a
    // difference could overflow.
    return a < b ? -1 : a > b;
}

TEST(Bsearch, FindsEveryElementAndNothingElse)
{
    for (size_t n = 0; n <= 9; ++n) {
        std::vector<int> v;
        for (size_t k = 0; k < n; ++k)
            v.push_back(int(2 * k));
        // For n = 3 the array is 0, 2, 4 and the keys run from -1 to 6: below the first element,
        // on each one, in each gap, and past the last.
        for (int key = -1; key <= int(2 * n); ++key) {
            void* got = orvek::bsearch(&key, v.data(), n, sizeof(int), cmp_int);
            if (key >= 0 && key % 2 == 0 && key < int(2 * n))
                EXPECT_EQ(got, &v[size_t(key / 2)]);
            else
                EXPECT_EQ(got, nullptr) << "n " << n << " key " << key;
        }
    }
    // Static, so that the lambda can count without a capture and still convert to a plain function
    // pointer.
    static int calls = 0;
    int key = 1;
    EXPECT_EQ(orvek::bsearch(&key, nullptr, 0, sizeof(int), [](const void*, const void*) { return ++calls; }),
              nullptr);
    EXPECT_EQ(calls, 0);
}

TEST(LinearRange, Conversions)
{
    // Selector s in 0 to 15 stands for 800000 + s * 50000, so 4 gives 1000000 and 15 gives
    // 1550000.
    const orvek::linear_range r = {800000, 0, 15, 50000};
    unsigned v, sel;
    bool found;
    EXPECT_EQ(orvek::linear_range_get_value(&r, 4, &v), 0);
    EXPECT_EQ(v, 1000000u);
    EXPECT_EQ(orvek::linear_range_get_value(&r, 16, &v), -EINVAL);
    EXPECT_EQ(orvek::linear_range_get_max_value(&r), 1550000u);
    // 1020000 lies between selector 4 (1000000) and selector 5 (1050000): low rounds down, high
    // rounds up.
    EXPECT_EQ(orvek::linear_range_get_selector_low(&r, 1020000, &sel, &found), 0);
    EXPECT_EQ(sel, 4u);
    EXPECT_TRUE(found);
    EXPECT_EQ(orvek::linear_range_get_selector_high(&r, 1020000, &sel, &found), 0);
    EXPECT_EQ(sel, 5u);
    // Above the top value, low still succeeds with the last selector but clears found, while high
    // has nothing to offer and fails.
    EXPECT_EQ(orvek::linear_range_get_selector_low(&r, 2000000, &sel, &found), 0);
    EXPECT_EQ(sel, 15u);
    EXPECT_FALSE(found);
    EXPECT_EQ(orvek::linear_range_get_selector_high(&r, 2000000, &sel, &found), -EINVAL);
    EXPECT_EQ(orvek::linear_range_get_selector_low(&r, 1, &sel, &found), -EINVAL);
    orvek::linear_range_get_selector_within(&r, 1, &sel);
    EXPECT_EQ(sel, 0u);
    orvek::linear_range_get_selector_within(&r, 1020000, &sel);
    EXPECT_EQ(sel, 4u);

    // With a step of 0, selectors 3 to 6 share the value 700, so low answers with the first and
    // high with the last.
    const orvek::linear_range flat = {700, 3, 6, 0};
    EXPECT_EQ(orvek::linear_range_get_value(&flat, 5, &v), 0);
    EXPECT_EQ(v, 700u);
    EXPECT_EQ(orvek::linear_range_get_selector_low(&flat, 700, &sel, &found), 0);
    EXPECT_EQ(sel, 3u);
    EXPECT_EQ(orvek::linear_range_get_selector_high(&flat, 700, &sel, &found), 0);
    EXPECT_EQ(sel, 6u);
}

TEST(LinearRange, Arrays)
{
    // Selectors 0 to 3 give 1000 to 1300 and 4 to 7 give 2000 to 3500; selector 5 is 2000 + (5 -
    // 4) * 500 = 2500.
    const orvek::linear_range rs[2] = {{1000, 0, 3, 100}, {2000, 4, 7, 500}};
    EXPECT_EQ(orvek::linear_range_values_in_range_array(rs, 2), 8u);
    EXPECT_EQ(orvek::linear_range_values_in_range_array(rs, 0), 0u);
    EXPECT_EQ(orvek::linear_range_values_in_range(nullptr), 0u);
    unsigned v, sel = 99;
    bool found;
    EXPECT_EQ(orvek::linear_range_get_value_array(rs, 2, 5, &v), 0);
    EXPECT_EQ(v, 2500u);
    EXPECT_EQ(orvek::linear_range_get_value_array(rs, 2, 8, &v), -EINVAL);
    EXPECT_EQ(orvek::linear_range_get_selector_low_array(rs, 2, 2600, &sel, &found), 0);
    EXPECT_EQ(sel, 5u);
    EXPECT_TRUE(found);
    EXPECT_EQ(orvek::linear_range_get_selector_low_array(rs, 2, 1500, &sel, &found), 0);  // between the ranges
    EXPECT_EQ(sel, 3u);  // the top of the first range; the second leaves it
    sel = 99;
    EXPECT_EQ(orvek::linear_range_get_selector_low_array(rs, 0, 1500, &sel, &found), -EINVAL);
    EXPECT_EQ(sel, 99u);
}

}  // namespace
