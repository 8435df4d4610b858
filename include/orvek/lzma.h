// The LZMA encoder and decoder for raw LZMA streams (no header; the 5-byte
// properties are kept by the caller), in the interface of the LZMA SDK.
// Memory comes from the caller's allocator callbacks. Link target: orvek_lzma.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using SRes = int;
using SizeT = size_t;

enum : SRes {
    SZ_OK = 0,
    SZ_ERROR_DATA = 1,
    SZ_ERROR_MEM = 2,
    SZ_ERROR_CRC = 3,
    SZ_ERROR_UNSUPPORTED = 4,
    SZ_ERROR_PARAM = 5,
    SZ_ERROR_INPUT_EOF = 6,
    SZ_ERROR_OUTPUT_EOF = 7,
    SZ_ERROR_READ = 8,
    SZ_ERROR_WRITE = 9,
    SZ_ERROR_PROGRESS = 10,
    SZ_ERROR_FAIL = 11,
};

// Allocator callbacks: Alloc returns null for size 0 or when memory is short.
struct ISzAlloc;
using ISzAllocPtr = const ISzAlloc*;
struct ISzAlloc {
    void* (*Alloc)(ISzAllocPtr p, size_t size);
    void (*Free)(ISzAllocPtr p, void* address);
};

// Progress callbacks are accepted and never called.
struct ICompressProgress;

constexpr unsigned LZMA_PROPS_SIZE = 5;

enum ELzmaFinishMode {
    LZMA_FINISH_ANY,  // the output may end anywhere in the stream
    LZMA_FINISH_END,  // the stream must end with the output
};

enum ELzmaStatus {
    LZMA_STATUS_NOT_SPECIFIED,
    LZMA_STATUS_FINISHED_WITH_MARK,
    LZMA_STATUS_NOT_FINISHED,  // the output is full and the stream goes on
    LZMA_STATUS_NEEDS_MORE_INPUT,
    LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK,
};

// Encoder properties; -1 (0 for dictSize and mc) takes the level's value.
// Literal context bits plus literal position bits may not exceed 4.
struct CLzmaEncProps {
    int level;         // 0..9, default 5
    u32 dictSize;      // bytes, at least 4096
    u64 reduceSize;    // not used
    int lc;            // literal context bits, 0..4
    int lp;            // literal position bits, 0..4
    int pb;            // position bits, 0..4
    int algo;          // 0 fast, 1 normal
    int fb;            // fast bytes (nice length), 2..273
    int btMode;        // 0 hash chain, 1 binary tree
    int numHashBytes;  // 2..4
    u32 mc;            // match finder cycles (search depth)
    unsigned writeEndMark;
    int numThreads;  // not used
};

// The encoder's match finder and coder state, null once freed.
struct CMatchFinder {
    void* state;
};

struct CLzmaEnc {
    CMatchFinder matchFinderBase;
};
using CLzmaEncHandle = void*;

ORVEK_C_BEGIN
void LzmaEncProps_Init(CLzmaEncProps* p);
// An encoder with the default properties, allocated through `alloc` (which
// also serves its later allocations); null when memory is short.
CLzmaEncHandle LzmaEnc_Create(ISzAllocPtr alloc);
SRes LzmaEnc_SetProps(CLzmaEncHandle p, const CLzmaEncProps* props);
// Writes the 5 property bytes; *size is the room and becomes 5.
SRes LzmaEnc_WriteProperties(CLzmaEncHandle p, u8* properties, SizeT* size);
// Encodes all of src into dest; *destLen is the room and becomes the bytes
// written. Output that does not fit gives SZ_ERROR_OUTPUT_EOF.
SRes LzmaEnc_MemEncode(CLzmaEncHandle p, u8* dest, SizeT* destLen, const u8* src, SizeT srcLen,
                       int writeEndMark, ICompressProgress* progress, ISzAllocPtr alloc,
                       ISzAllocPtr allocBig);
// Frees the encoder's match finder and coder state.
void MatchFinder_Free(CMatchFinder* p, ISzAllocPtr alloc);
// Frees the match finder and the encoder itself.
void LzmaEnc_Destroy(CLzmaEncHandle p, ISzAllocPtr alloc, ISzAllocPtr allocBig);

// Decodes a raw stream of exactly *destLen bytes, with or without an end
// marker. *destLen and *srcLen are the room and the input and become the
// bytes written and read.
SRes LzmaDecode(u8* dest, SizeT* destLen, const u8* src, SizeT* srcLen, const u8* propData,
                unsigned propSize, ELzmaFinishMode finishMode, ELzmaStatus* status, ISzAllocPtr alloc);
ORVEK_C_END

}  // namespace orvek
