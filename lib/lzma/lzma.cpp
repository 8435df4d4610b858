// The LZMA SDK interface over liblzma's raw LZMA1 coder (the filter form that
// takes the end marker as an option and the uncompressed size as known).
#include <orvek/byteorder.h>
#include <orvek/lzma.h>

#define ORVEK_DEPS_C_HEADERS 1
#include <lzma.h>
#undef ORVEK_DEPS_C_HEADERS

namespace orvek {

namespace {

// The encoder's state behind CMatchFinder: the library's stream, whose
// encoder (match finder included) persists between calls, the allocator it
// uses and the options the properties give.
struct enc_state {
    lzma_stream strm;
    // strm points at this member, so it has to live as long as the stream does.
    lzma_allocator allocator;
    lzma_options_lzma opt;
};

void* sdk_alloc(void* opaque, size_t count, size_t size)
{
    auto alloc = static_cast<ISzAllocPtr>(opaque);
    size_t bytes;
    // A product that overflows is reported as a failed allocation instead of yielding a block that
    // is too small.
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    // A request for zero bytes asks for one, so that null can only mean failure to the library.
    return alloc->Alloc(alloc, bytes ? bytes : 1);
}

void sdk_free(void* opaque, void* block)
{
    auto alloc = static_cast<ISzAllocPtr>(opaque);
    if (block)
        alloc->Free(alloc, block);
}

lzma_allocator wrap(ISzAllocPtr alloc) { return {sdk_alloc, sdk_free, const_cast<ISzAlloc*>(alloc)}; }

// Null for a null handle and also once MatchFinder_Free has run, which the encoder calls turn into
// SZ_ERROR_PARAM.
enc_state* state_of(CLzmaEncHandle p) { return p ? static_cast<enc_state*>(static_cast<CLzmaEnc*>(p)->matchFinderBase.state) : nullptr; }

// The library's options for the SDK properties: the level's preset, then
// each property that is set.
SRes options_for(const CLzmaEncProps* props, lzma_options_lzma* opt)
{
    int level = props->level < 0 ? 5 : props->level;
    // The upper bound also keeps liblzma's preset flag bits out of the level. lzma_lzma_preset
    // returns true on failure.
    if (level > 9 || lzma_lzma_preset(opt, u32(level)))
        return SZ_ERROR_PARAM;
    if (props->dictSize)
        opt->dict_size = props->dictSize < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : props->dictSize;
    if (props->lc >= 0)
        opt->lc = u32(props->lc);
    if (props->lp >= 0)
        opt->lp = u32(props->lp);
    if (props->pb >= 0)
        opt->pb = u32(props->pb);
    if (props->algo >= 0)
        opt->mode = props->algo ? LZMA_MODE_NORMAL : LZMA_MODE_FAST;
    if (props->fb >= 0)
        opt->nice_len = u32(props->fb);
    // With both unset the preset's match finder stays. If only numHashBytes is set, the preset
    // still chooses between tree and chain; btMode 0 alone gives LZMA_MF_HC4, as the hash size
    // then defaults to 4.
    if (props->btMode >= 0 || props->numHashBytes >= 0) {
        // liblzma numbers its binary tree finders above its hash chains, so one comparison tells
        // them apart.
        bool tree = props->btMode >= 0 ? props->btMode != 0 : opt->mf >= LZMA_MF_BT2;
        int hash = props->numHashBytes >= 0 ? props->numHashBytes : 4;
        if (tree)
            opt->mf = hash <= 2 ? LZMA_MF_BT2 : hash == 3 ? LZMA_MF_BT3 : LZMA_MF_BT4;
        else
            opt->mf = hash <= 3 ? LZMA_MF_HC3 : LZMA_MF_HC4;
    }
    if (props->mc)
        opt->depth = props->mc;
    // Let the library check the whole set.
    const lzma_filter chain[] = {{LZMA_FILTER_LZMA1, opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The memory estimate is UINT64_MAX for options the encoder would refuse, such as lc 4 with lp
    // 1, whose sum passes liblzma's limit of 4.
    return lzma_raw_encoder_memusage(chain) == UINT64_MAX ? SZ_ERROR_PARAM : SZ_OK;
}

// LZMA_OK counts as success here, so LzmaEnc_MemEncode and LzmaDecode first pick out the cases
// where it means that coding stopped early.
SRes result(lzma_ret ret)
{
    switch (ret) {
    case LZMA_OK:
    case LZMA_STREAM_END:
        return SZ_OK;
    case LZMA_MEM_ERROR:
        return SZ_ERROR_MEM;
    case LZMA_OPTIONS_ERROR:
        return SZ_ERROR_UNSUPPORTED;
    case LZMA_DATA_ERROR:
        return SZ_ERROR_DATA;
    default:
        return SZ_ERROR_FAIL;
    }
}

}  // namespace

// The -1 and 0 defaults of the coding options mean unset: options_for then keeps what the level's
// preset chose.
void LzmaEncProps_Init(CLzmaEncProps* p)
{
    *p = CLzmaEncProps{.level = 5,
                       .dictSize = 0,
                       .reduceSize = ~u64(0),
                       .lc = -1,
                       .lp = -1,
                       .pb = -1,
                       .algo = -1,
                       .fb = -1,
                       .btMode = -1,
                       .numHashBytes = -1,
                       .mc = 0,
                       .writeEndMark = 0,
                       .numThreads = -1};
}

// Returns null if either allocation fails, holding on to nothing. The library's encoder is not
// built until the first LzmaEnc_MemEncode.
CLzmaEncHandle LzmaEnc_Create(ISzAllocPtr alloc)
{
    auto* enc = static_cast<CLzmaEnc*>(alloc->Alloc(alloc, sizeof(CLzmaEnc)));
    if (!enc)
        return nullptr;
    auto* s = static_cast<enc_state*>(alloc->Alloc(alloc, sizeof(enc_state)));
    if (!s) {
        alloc->Free(alloc, enc);
        return nullptr;
    }
    *s = enc_state{.strm = LZMA_STREAM_INIT, .allocator = wrap(alloc), .opt = {}};
    // The stream refers into its own enc_state, so the state must not be moved or copied after
    // this.
    s->strm.allocator = &s->allocator;
    enc->matchFinderBase.state = s;
    CLzmaEncProps defaults;
    LzmaEncProps_Init(&defaults);
    options_for(&defaults, &s->opt);
    return enc;
}

SRes LzmaEnc_SetProps(CLzmaEncHandle p, const CLzmaEncProps* props)
{
    enc_state* s = state_of(p);
    if (!s || !props)
        return SZ_ERROR_PARAM;
    // Options are built in a local, so a rejected set leaves the previous ones in force.
    lzma_options_lzma opt;
    SRes res = options_for(props, &opt);
    if (res == SZ_OK)
        s->opt = opt;
    return res;
}

SRes LzmaEnc_WriteProperties(CLzmaEncHandle p, u8* properties, SizeT* size)
{
    enc_state* s = state_of(p);
    if (!s || *size < LZMA_PROPS_SIZE)
        return SZ_ERROR_PARAM;
    const lzma_options_lzma& o = s->opt;
    // Packs the three settings into one byte: lc 3, lp 0, pb 2 gives (2 * 5 + 0) * 9 + 3 = 93. The
    // dictionary size follows, low byte first; LzmaDecode reverses both.
    properties[0] = u8((o.pb * 5 + o.lp) * 9 + o.lc);
    for (unsigned i = 0; i < 4; i++)
        properties[1 + i] = u8(o.dict_size >> (8 * i));
    *size = LZMA_PROPS_SIZE;
    return SZ_OK;
}

SRes LzmaEnc_MemEncode(CLzmaEncHandle p, u8* dest, SizeT* destLen, const u8* src, SizeT srcLen,
                       int writeEndMark, ICompressProgress* progress, ISzAllocPtr alloc,
                       ISzAllocPtr allocBig)
{
    enc_state* s = state_of(p);
    if (!s)
        return SZ_ERROR_PARAM;
    // destLen carries the capacity in and the length out, so the capacity is saved before the zero
    // that early failures report.
    SizeT room = *destLen;
    *destLen = 0;
    lzma_options_lzma opt = s->opt;
    // Set on a copy, since the marker is chosen per call. Without it the decoder must be told the
    // uncompressed size.
    opt.ext_flags = writeEndMark ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    const lzma_filter chain[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The library keeps the encoder and its match finder when the chain is
    // the same as last time.
    lzma_ret ret = lzma_raw_encoder(&s->strm, chain);
    if (ret != LZMA_OK)
        return ret == LZMA_MEM_ERROR ? SZ_ERROR_MEM : SZ_ERROR_PARAM;
    s->strm.next_in = src;
    s->strm.avail_in = srcLen;
    s->strm.next_out = dest;
    s->strm.avail_out = room;
    ret = lzma_code(&s->strm, LZMA_FINISH);
    *destLen = room - s->strm.avail_out;
    // All the input was supplied with LZMA_FINISH, so stopping short of LZMA_STREAM_END without
    // another error means the output ran out of room.
    if (ret == LZMA_OK || ret == LZMA_BUF_ERROR)
        return SZ_ERROR_OUTPUT_EOF;
    return ret == LZMA_STREAM_END ? SZ_OK : result(ret);
}

void MatchFinder_Free(CMatchFinder* p, ISzAllocPtr alloc)
{
    auto* s = static_cast<enc_state*>(p->state);
    if (!s)
        return;
    // The library frees its memory through the allocator inside the state, so this must come
    // before the state is freed.
    lzma_end(&s->strm);
    // The state goes back to the allocator that LzmaEnc_Create used, whatever the caller passes
    // here.
    ISzAllocPtr own = static_cast<ISzAllocPtr>(s->allocator.opaque);
    own->Free(own, s);
    // Makes a second call do nothing, so LzmaEnc_Destroy may follow a direct call.
    p->state = nullptr;
}

void LzmaEnc_Destroy(CLzmaEncHandle p, ISzAllocPtr alloc, ISzAllocPtr allocBig)
{
    if (!p)
        return;
    // The state is reachable only through the handle, so it goes first.
    MatchFinder_Free(&static_cast<CLzmaEnc*>(p)->matchFinderBase, allocBig);
    alloc->Free(alloc, p);
}

SRes LzmaDecode(u8* dest, SizeT* destLen, const u8* src, SizeT* srcLen, const u8* propData,
                unsigned propSize, ELzmaFinishMode finishMode, ELzmaStatus* status, ISzAllocPtr alloc)
{
    SizeT out_size = *destLen, in_size = *srcLen;
    *destLen = 0;
    *srcLen = 0;
    *status = LZMA_STATUS_NOT_SPECIFIED;
    // The largest valid byte is (4 * 5 + 4) * 9 + 8 = 224, one below this bound.
    if (propSize < LZMA_PROPS_SIZE || propData[0] >= 9 * 5 * 5)
        return SZ_ERROR_UNSUPPORTED;

    lzma_options_lzma opt = {};
    unsigned d = propData[0];
    // Undoes the packing: 93 gives lc 93 % 9 = 3, lp 10 % 5 = 0 and pb 93 / 45 = 2.
    opt.lc = d % 9;
    opt.lp = (d / 9) % 5;
    opt.pb = d / 45;
    opt.dict_size = get_unaligned_le32(propData + 1);
    if (opt.dict_size < LZMA_DICT_SIZE_MIN)
        opt.dict_size = LZMA_DICT_SIZE_MIN;
    // The output size is known: the stream ends there, with or without its
    // end marker.
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt.ext_size_low = u32(u64(out_size));
    // Widening to 64 bits first keeps the shift by 32 defined where SizeT is 32 bits wide.
    opt.ext_size_high = u32(u64(out_size) >> 32);
    const lzma_filter chain[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_allocator allocator = wrap(alloc);
    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = &allocator;
    lzma_ret ret = lzma_raw_decoder(&strm, chain);
    if (ret != LZMA_OK) {
        // The allocator is a local that the stream points to, so each path ends the stream before
        // returning.
        lzma_end(&strm);
        return ret == LZMA_MEM_ERROR ? SZ_ERROR_MEM : SZ_ERROR_UNSUPPORTED;
    }
    strm.next_in = src;
    strm.avail_in = in_size;
    strm.next_out = dest;
    strm.avail_out = out_size;
    ret = lzma_code(&strm, LZMA_RUN);
    *destLen = out_size - strm.avail_out;
    *srcLen = in_size - strm.avail_in;
    lzma_end(&strm);

    bool full = *destLen == out_size;
    switch (ret) {
    // This code does not tell whether an end marker was read, so the status claims only a possible
    // finish.
    case LZMA_STREAM_END:
        *status = LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK;
        return SZ_OK;
    case LZMA_OK:
    case LZMA_BUF_ERROR:
    case LZMA_DATA_ERROR:
        // With the output full the stream goes on past it (it has neither
        // ended cleanly nor with its marker there).
        if (full && finishMode == LZMA_FINISH_ANY) {
            *status = LZMA_STATUS_NOT_FINISHED;
            return SZ_OK;
        }
        // Full output reaches this only when the caller wanted the stream to end there. What
        // remains is output with room left and no data error: the input ran out.
        if (ret == LZMA_DATA_ERROR || full)
            return SZ_ERROR_DATA;
        *status = LZMA_STATUS_NEEDS_MORE_INPUT;
        return SZ_ERROR_INPUT_EOF;
    default:
        return result(ret);
    }
}

}  // namespace orvek
