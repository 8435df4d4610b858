// Register bounds of the 8-bit machine against brute force: the derivation,
// the combines, zero extension and the sign-extending coercions hold every
// member of the register they start from.
#include <gtest/gtest.h>

#include <functional>

#include "abstract8.h"
#include "concrete_ops.h"
#include "verifier_internal.h"

namespace {

using namespace bounds_test;
namespace b = orvek::bounds;

// run changes the abstract register; value is the same operation on one concrete number. If x is
// in the register before run, value(x) must be in it after.
struct step {
    const char* name;
    std::function<void(reg8*)> run;
    std::function<unsigned(unsigned)> value;
};

TEST(RegBounds, EveryStepHoldsEveryMember)
{
    // Refining bounds must not move a member, hence the identity. Zero extension keeps the low
    // half, four bits of eight, hence x & 15.
    std::vector<step> steps = {
        {"reg_bounds_sync", [](reg8* r) { b::reg_bounds_sync_w(r); }, [](unsigned x) { return x; }},
        {"update_reg_bounds", [](reg8* r) { b::update_reg_bounds_w(r); }, [](unsigned x) { return x; }},
        {"combine_64_into_32", [](reg8* r) { b::reg_combine_64_into_32_w(r); }, [](unsigned x) { return x; }},
        {"combine_32_into_64", [](reg8* r) { b::reg_combine_32_into_64_w(r); }, [](unsigned x) { return x; }},
        {"zext_32_to_64", [](reg8* r) { b::zext_32_to_64_w(r); }, [](unsigned x) { return x & 15; }},
    };
    for (int n : {1, 2, 4})
        steps.push_back({"coerce_reg_to_size_sx", [n](reg8* r) { b::coerce_reg_to_size_sx_w(r, n); },
                         [n](unsigned x) { return unsigned(sext_bits(x, n, 8)); }});
    // The subregister coercion concerns the low four bits, so a zero extension and a sync follow
    // before whole values are compared. With n = 2 the bits 10 become 1110.
    for (int n : {1, 2})
        steps.push_back({"coerce_subreg_to_size_sx then zext",
                         [n](reg8* r) {
                             b::coerce_subreg_to_size_sx_w(r, n);
                             b::zext_32_to_64_w(r);
                             b::reg_bounds_sync_w(r);
                         },
                         [n](unsigned x) { return unsigned(sext_bits(x, n, 4)); }});
    edge_rng g(0x111);
    for (uint64_t i = 0, iters = bounds_iters(20000); i < iters; i++) {
        reg8 in = random_reg8(g);
        auto xs = reg8_members(in);
        // An empty input would let the member loops pass without testing anything.
        ASSERT_FALSE(xs.empty());
        for (auto& s : steps) {
            // A fresh copy for each step, so one step's loss is not blamed on another.
            reg8 r = in;
            s.run(&r);
            ASSERT_TRUE(tnum8_valid(r.var_off)) << s.name;
            for (unsigned x : xs)
                ASSERT_TRUE(reg8_holds(r, s.value(x)))
                    << s.name << " lost " << x << " -> " << s.value(x) << ": " << reg8_str(in) << " became "
                    << reg8_str(r);
        }
        // The combine keeps what both registers hold.
        reg8 other = random_reg8(g), s1 = in, s2 = other;
        b::reg_combine_min_max_w(&s1, &s2);
        // Both registers are updated, and a member of one alone may be dropped; a number in both
        // must survive in each.
        for (unsigned x : xs)
            if (reg8_holds(other, x)) {
                ASSERT_TRUE(reg8_holds(s1, x) && reg8_holds(s2, x)) << reg8_str(in) << " and " << reg8_str(other);
            }
    }
}

}  // namespace
