// The QUICC Engine's UCC multiplexer services.
#include <orvek/errno.h>
#include <orvek/fsl_qe.h>

namespace orvek {

// TODO(interim): no QUICC Engine is set up, so there is no multiplexer to
// route; the request is refused until the QUICC Engine library exists.
int ucc_set_qe_mux_mii_mng(unsigned int) { return -ENODEV; }

}  // namespace orvek
