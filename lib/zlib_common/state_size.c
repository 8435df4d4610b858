/* Sizes of the library's internal stream states, which the workspace sizes
 * include. */
#include "deflate.h"
#include "inftrees.h"
#include "inflate.h"

const unsigned orvek_zlib_deflate_state_size = sizeof(deflate_state);
const unsigned orvek_zlib_inflate_state_size = sizeof(struct inflate_state);
