// The compression calls of the node writers and readers, in the least form:
// data is stored plain and only plain and zero-filled nodes can be read.
#include <orvek/errno.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

// TODO(interim): the compressor registry picks a compressor by the mount's
// mode; until it exists every payload is the input itself, cut to the room.
u16 jffs2_compress(jffs2_sb_info*, jffs2_inode_info*, u8* data_in, u8** cpage_out, u32* datalen, u32* cdatalen)
{
    *cpage_out = data_in;
    *datalen = *cdatalen = min(*datalen, *cdatalen);
    return JFFS2_COMPR_NONE;
}

void jffs2_free_comprbuf(u8*, u8*) {}

// TODO(interim): no compressor is registered at start-up.
int jffs2_compressors_init() { return 0; }
void jffs2_compressors_exit() {}

// TODO(interim): no compressor is registered, so a node stored by rtime or
// lzma cannot be expanded.
int jffs2_decompress(jffs2_sb_info*, jffs2_inode_info*, u16 comprtype, u8* cdata_in, u8* data_out, u32,
                     u32 datalen)
{
    switch (comprtype & 0xff) {
    case JFFS2_COMPR_NONE:
        memcpy(data_out, cdata_in, datalen);
        return 0;
    case JFFS2_COMPR_ZERO:
        memset(data_out, 0, datalen);
        return 0;
    default:
        pr_warn("jffs2: compression type 0x%02x not available\n", comprtype & 0xff);
        return -EIO;
    }
}

}  // namespace orvek
