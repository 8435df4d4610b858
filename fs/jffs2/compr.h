// The compressor registry of JFFS2: records ordered by priority, the choice
// of a compressor for each data node by the mount's compression mode, and
// decompression by the type a node records.
#pragma once

#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct jffs2_sb_info;
struct jffs2_inode_info;

// Compression modes of a mount.
constexpr u32 JFFS2_COMPR_MODE_NONE = 0;
constexpr u32 JFFS2_COMPR_MODE_PRIORITY = 1;

constexpr int JFFS2_RTIME_PRIORITY = 50;
constexpr int JFFS2_LZMA_PRIORITY = 70;

struct jffs2_compressor {
    list_head list;
    int priority;
    const char* name;
    u8 compr;  // the type written to a node's `compr`
    // 0 on success with *srclen input bytes represented in *dstlen bytes;
    // nonzero when no result fits the *dstlen bytes of room.
    int (*compress)(const u8* data_in, u8* cpage_out, u32* srclen, u32* dstlen);
    // 0 when exactly destlen bytes were produced.
    int (*decompress)(const u8* cdata_in, u8* data_out, u32 srclen, u32 destlen);
    int usecount;
};

int jffs2_register_compressor(jffs2_compressor* comp);
int jffs2_unregister_compressor(jffs2_compressor* comp);

// The payload for `*datalen` input bytes in `*cdatalen` bytes of room: its
// type is returned, *cpage_out names it (the input itself for type 0), and
// the lengths are what it represents and its size.
u16 jffs2_compress(jffs2_sb_info* c, jffs2_inode_info* f, u8* data_in, u8** cpage_out, u32* datalen,
                   u32* cdatalen);
// The first registered compressor (or the one of `compr`, when nonzero) that
// fits: its id with *cpage_out a new buffer, or 0 when none does.
u16 jffs2_selected_compress(u8 compr, u8* data_in, u8** cpage_out, u32* datalen, u32* cdatalen);
void jffs2_free_comprbuf(u8* comprbuf, u8* orig);
int jffs2_decompress(jffs2_sb_info* c, jffs2_inode_info* f, u16 comprtype, u8* cdata_in, u8* data_out,
                     u32 cdatalen, u32 datalen);

int jffs2_compressors_init();
int jffs2_compressors_exit();

int jffs2_rtime_init();
void jffs2_rtime_exit();
int jffs2_lzma_init();
void jffs2_lzma_exit();

}  // namespace orvek
