/* The lazy and optimal-parser block compressors of zstd, left out of the
 * kernel's build: the kernel's only compressing caller works at level 3, a
 * double-fast level, and the interface in lib/zstd/zstd.cpp runs every
 * stronger strategy as double fast, so none of the entry points below is
 * reached. They stand in for the library's zstd_lazy.c and zstd_opt.c so
 * that its strategy tables link. Were one reached, it would store the block
 * as literals only (still a valid frame) and leave its match tables alone. */
#include "zstd_compress_internal.h"
#include "zstd_lazy.h"
#include "zstd_opt.h"

#define ORVEK_ZSTD_LITERALS_ONLY(name)                                                     \
    size_t name(ZSTD_matchState_t* ms, seqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],      \
                void const* src, size_t srcSize)                                         \
    {                                                                                    \
        (void)ms;                                                                        \
        (void)seqStore;                                                                  \
        (void)rep;                                                                       \
        (void)src;                                                                       \
        return srcSize; /* every byte is a trailing literal */                           \
    }

ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btlazy2)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy2)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_greedy)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy2_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_greedy_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btlazy2_dictMatchState)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy2_dictMatchState)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy_dictMatchState)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_greedy_dictMatchState)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy2_dictMatchState_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy_dictMatchState_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_greedy_dictMatchState_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy2_dedicatedDictSearch)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy_dedicatedDictSearch)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_greedy_dedicatedDictSearch)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy2_dedicatedDictSearch_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy_dedicatedDictSearch_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_greedy_dedicatedDictSearch_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_greedy_extDict)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy_extDict)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy2_extDict)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_greedy_extDict_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy_extDict_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_lazy2_extDict_row)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btlazy2_extDict)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btopt)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btultra)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btultra2)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btopt_dictMatchState)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btultra_dictMatchState)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btopt_extDict)
ORVEK_ZSTD_LITERALS_ONLY(ZSTD_compressBlock_btultra_extDict)

/* Dictionary loading for the left-out strategies. */
U32 ZSTD_insertAndFindFirstIndex(ZSTD_matchState_t* ms, const BYTE* ip)
{
    (void)ip;
    return ms->nextToUpdate;
}

void ZSTD_row_update(ZSTD_matchState_t* const ms, const BYTE* ip)
{
    (void)ms;
    (void)ip;
}

void ZSTD_dedicatedDictSearch_lazy_loadDictionary(ZSTD_matchState_t* ms, const BYTE* const ip)
{
    (void)ms;
    (void)ip;
}

void ZSTD_updateTree(ZSTD_matchState_t* ms, const BYTE* ip, const BYTE* iend)
{
    (void)ms;
    (void)ip;
    (void)iend;
}
