// The least of the compressor layer that the default file system's
// creation needs, standing in.
#include "ubifs.h"

namespace orvek {

// TODO(interim): the compressor layer does not exist yet; LZO, zlib and
// Zstandard are the ones this kernel's libraries provide.
bool ubifs_compr_present(ubifs_info*, int compr_type)
{
    return compr_type == UBIFS_COMPR_LZO || compr_type == UBIFS_COMPR_ZLIB || compr_type == UBIFS_COMPR_ZSTD;
}

}  // namespace orvek
