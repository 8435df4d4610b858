// The bad-block table calls of the erase and marker paths.
//
// TODO(interim): no chip keeps an in-memory or on-flash table yet (`bbt`
// stays none), so these are reached only through a chip record a caller
// filled itself: blocks read as good and not reserved, and recording a block
// changes nothing.
#include <orvek/mtd/rawnand.h>

namespace orvek {

int nand_isbad_bbt(nand_chip*, loff_t, int) { return 0; }

int nand_markbad_bbt(nand_chip*, loff_t) { return 0; }

int nand_isreserved_bbt(nand_chip*, loff_t) { return 0; }

}  // namespace orvek
