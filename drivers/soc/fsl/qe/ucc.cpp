// The QUICC Engine's UCC multiplexer services.
#include <orvek/errno.h>
#include <orvek/fsl_qe.h>

namespace orvek {

// TODO(interim): the UCC multiplexer routines that program CMXGCR are not
// built yet, so the request is refused until they are.
int ucc_set_qe_mux_mii_mng(unsigned int) { return -ENODEV; }

}  // namespace orvek
