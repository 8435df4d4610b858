// The permission table of the TLB-miss handler, built at compile time from
// the rule both targets share (<orvek/pte.h>).
#include <orvek/arch/tlb_e500.h>

namespace orvek {

constinit const tlb_miss_table tlb_miss_perm_table = make_tlb_miss_table();

// The handler tests a loaded value against 0x80 and indexes rows of 64.
static_assert(TLB_MISS_FAIL == 0x80 && TLB_MISS_TABLE_SIZE == 192);
static_assert(make_tlb_miss_table().perms[0x21] == TLB_PERM_SR);
static_assert(make_tlb_miss_table().perms[64 + 0x2d] == (TLB_PERM_SR | TLB_PERM_SW));
static_assert(make_tlb_miss_table().perms[128 + 0x33] == (TLB_PERM_UR | TLB_PERM_SR | TLB_PERM_UX));

}  // namespace orvek
