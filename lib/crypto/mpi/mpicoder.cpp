// Numbers in and out: raw big-endian bytes, the 2-byte bit-count prefixed
// form, hexadecimal strings, scatterlists and the printing formats.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/hexdump.h>
#include <orvek/printk.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "mpi-internal.h"

namespace orvek {

namespace {

// Converts between an mpi, whose 32-bit limbs are stored least significant first, and outside
// forms that put the most significant byte first. Raw bytes, hex digits and scatterlist bytes all
// reach the limbs through fill_limbs, which pulls them one at a time from a callback, so each
// source differs only in how it finds its next byte. Going out, mpi_print gets the magnitude from
// mpi_get_buffer, which allocates for mpi_read_buffer, and then frames it by format;
// mpi_write_to_sgl takes bytes straight from the limbs. Failures come back as null, as ERR_PTR or
// as a negative errno depending on the function, so callers must check accordingly.
unsigned leading_zero_bits(u8 b) { return b ? unsigned(__builtin_clz(b)) - 24 : 8; }

// Fills a's limbs from nbytes big-endian bytes delivered by next(); the
// first limb takes the bytes beyond a whole number of limbs.
template <typename Next>
void fill_limbs(mpi* a, unsigned nbytes, Next next)
{
    unsigned nlimbs = (nbytes + 3) / 4;
    // Five bytes make two limbs: the top one takes 1 byte and the lower one 4, so no shifting
    // between limbs is needed afterwards.
    unsigned first = nbytes % 4 ? nbytes % 4 : 4;
    for (unsigned i = nlimbs; i-- > 0;) {
        mpi_limb_t limb = 0;
        for (unsigned k = 0; k < first; ++k)
            limb = (limb << 8) | next();
        first = 4;
        a->d[i] = limb;
    }
    a->nlimbs = int(nlimbs);
}

bool too_large(size_t nbytes)
{
    // Widened before multiplying, so a huge byte count cannot wrap where size_t has 32 bits and
    // slip under the limit.
    if (u64(nbytes) * 8 > MAX_EXTERN_MPI_BITS) {
        pr_info("MPI: mpi too large (%u bits)\n", unsigned(nbytes * 8));
        return true;
    }
    return false;
}

}  // namespace

// Leading zeros are dropped before the size check, so padding does not count against the limit.
// Empty or all-zero input gives an mpi without limbs; null means too large or out of memory.
mpi* mpi_read_raw_data(const void* xbuffer, size_t nbytes)
{
    const u8* buffer = static_cast<const u8*>(xbuffer);
    while (nbytes > 0 && buffer[0] == 0) {
        ++buffer;
        --nbytes;
    }
    if (too_large(nbytes))
        return nullptr;
    unsigned n = unsigned(nbytes);
    mpi* val = mpi_alloc((n + 3) / 4);
    if (!val)
        return nullptr;
    // The first byte is non-zero here, so the count is exact: bytes 01 00 give 16 - 7 = 9 bits.
    val->nbits = n ? int(n * 8 - leading_zero_bits(buffer[0])) : 0;
    val->sign = 0;
    if (n)
        fill_limbs(val, n, [&] { return *buffer++; });
    return val;
}

// On entry *ret_nread is the number of bytes available, on success the number consumed including
// the prefix; errors leave it untouched. Failures are ERR_PTR values, so a null check does not
// catch them.
mpi* mpi_read_from_buffer(const void* xbuffer, unsigned* ret_nread)
{
    const u8* buffer = static_cast<const u8*>(xbuffer);
    if (*ret_nread < 2)
        return ERR_PTR<mpi>(-EINVAL);
    unsigned nbits = unsigned(buffer[0]) << 8 | buffer[1];
    if (nbits > MAX_EXTERN_MPI_BITS) {
        pr_info("MPI: mpi too large (%u bits)\n", nbits);
        return ERR_PTR<mpi>(-EINVAL);
    }
    // A prefix of 9 bits rounds up to 2 bytes, so 4 bytes must be available in all.
    unsigned nbytes = (nbits + 7) / 8;
    if (nbytes + 2 > *ret_nread) {
        pr_info("MPI: mpi larger than buffer nbytes=%u ret_nread=%u\n", nbytes, *ret_nread);
        return ERR_PTR<mpi>(-EINVAL);
    }
    mpi* val = mpi_read_raw_data(buffer + 2, nbytes);
    if (!val)
        return ERR_PTR<mpi>(-ENOMEM);
    *ret_nread = nbytes + 2;
    return val;
}

// Fills an mpi the caller owns from hex digits with an optional minus sign and then an optional
// 0x. Errors met on the way clear val. Leading zero limbs are kept, which is why mpi_scanval
// normalizes afterwards.
int mpi_fromstr(mpi* val, const char* str)
{
    int sign = 0;
    if (*str == '-') {
        sign = 1;
        ++str;
    }
    if (str[0] == '0' && str[1] == 'x')
        str += 2;
    size_t ndigits = strlen(str);
    if (ndigits > MAX_EXTERN_SCAN_BYTES) {
        mpi_clear(val);
        return -EINVAL;
    }
    unsigned nbytes = unsigned((ndigits * 4 + 7) / 8);
    unsigned nlimbs = (nbytes + 3) / 4;
    if (!mpi_grow(val, nlimbs)) {
        mpi_clear(val);
        return -ENOMEM;
    }
    val->nlimbs = int(nlimbs);
    val->sign = sign;
    if (!nlimbs)
        return 0;
    // With an odd digit count the first byte has only a low digit: "abc" is read as 0a bc.
    bool odd = ndigits % 2;
    // The callback cannot stop fill_limbs, so a bad digit is only noted here and the partly filled
    // value is cleared after the run.
    bool bad = false;
    fill_limbs(val, nbytes, [&]() -> u8 {
        int hi = 0;
        if (odd)
            odd = false;
        else
            hi = hex_to_bin(u8(*str++));
        int lo = hex_to_bin(u8(*str++));
        if (hi < 0 || lo < 0)
            bad = true;
        return u8((hi << 4) | (lo & 15));
    });
    if (bad) {
        mpi_clear(val);
        return -EINVAL;
    }
    return 0;
}

mpi* mpi_scanval(const char* string)
{
    mpi* a = mpi_alloc(0);
    if (!a)
        return nullptr;
    if (mpi_fromstr(a, string)) {
        mpi_free(a);
        return nullptr;
    }
    mpi_normalize(a);
    return a;
}

namespace {

// Bytes of the magnitude without the leading zero bytes of the top limb.
unsigned magnitude_bytes(mpi* a)
{
    // Only the local count is normalized and a stays as it is. A top limb of 0x00012345 has 15
    // leading zero bits, hence one zero byte, and contributes 3 bytes.
    mpi_size_t n = a->nlimbs;
    mpi_normalize_size(a->d, n);
    if (!n)
        return 0;
    return unsigned(n) * 4 - unsigned(__builtin_clz(a->d[n - 1])) / 8;
}

}  // namespace

int mpi_read_buffer(mpi* a, u8* buf, unsigned buf_len, unsigned* nbytes, int* sign)
{
    if (!buf || !nbytes)
        return -EINVAL;
    // Length and sign are stored before the space check, so a caller that gets -EOVERFLOW knows
    // how much room is needed.
    unsigned n = magnitude_bytes(a);
    *nbytes = n;
    if (sign)
        *sign = a->sign;
    if (buf_len < n)
        return -EOVERFLOW;
    for (unsigned i = 0; i < n; ++i) {
        unsigned byte = n - 1 - i;  // from the top
        buf[i] = u8(a->d[byte / 4] >> (8 * (byte % 4)));
    }
    return 0;
}

// The caller must kfree the result. For zero a one-byte buffer is still returned while *nbytes is
// 0, so the length has to come from *nbytes.
void* mpi_get_buffer(mpi* a, unsigned* nbytes, int* sign)
{
    if (!nbytes)
        return nullptr;
    unsigned n = mpi_get_size(a);
    if (!n)
        n = 1;
    auto* buf = static_cast<u8*>(kmalloc(n, GFP_KERNEL));
    if (!buf)
        return nullptr;
    if (mpi_read_buffer(a, buf, n, nbytes, sign)) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

// Writes exactly nbytes, right-aligned: with nbytes 8 and a 5-byte value, three zero bytes come
// first and the byte at pos 3 is byte 4 of the magnitude, the low byte of d[1].
int mpi_write_to_sgl(mpi* a, scatterlist* sgl, unsigned nbytes, int* sign)
{
    unsigned size = mpi_get_size(a);
    if (nbytes < size)
        return -EOVERFLOW;
    if (sign)
        *sign = a->sign;
    int nents = sg_nents_for_len(sgl, nbytes);
    if (nents < 0)
        return -EINVAL;
    sg_miter miter;
    sg_miter_start(&miter, sgl, unsigned(nents), atomic_map | writes_sg);
    unsigned pos = 0;  // bytes written so far
    unsigned zeros = nbytes - size;
    while (pos < nbytes && sg_miter_next(&miter)) {
        u8* p = static_cast<u8*>(miter.addr);
        size_t len = miter.length;
        if (len > nbytes - pos)
            len = nbytes - pos;
        for (size_t i = 0; i < len; ++i, ++pos) {
            if (pos < zeros) {
                p[i] = 0;
                continue;
            }
            unsigned byte = nbytes - 1 - pos;  // from the least significant
            p[i] = u8(a->d[byte / 4] >> (8 * (byte % 4)));
        }
        // Tells the iterator how much of this mapping was used, which may be less than its length
        // in the last entry.
        miter.consumed = len;
    }
    sg_miter_stop(&miter);
    return 0;
}

mpi* mpi_read_raw_from_sgl(scatterlist* sgl, unsigned int nbytes)
{
    int ents = sg_nents_for_len(sgl, nbytes);
    if (ents < 0)
        return nullptr;
    sg_miter miter;
    sg_miter_start(&miter, sgl, unsigned(ents), atomic_map | reads_sg);

    // Skip the leading zero bytes, across entries.
    const u8* p = nullptr;
    size_t left = 0;  // bytes of the current entry not yet read
    unsigned remaining = nbytes;
    while (remaining) {
        if (!left) {
            if (!sg_miter_next(&miter))
                break;
            p = static_cast<const u8*>(miter.addr);
            left = miter.length;
            continue;
        }
        if (*p)
            break;
        ++p;
        --left;
        --remaining;
    }
    // With remaining at 0 all the input was zero or empty, and the result is a zero mpi. Otherwise
    // left is 0 only when the entries ran out early, which is an error.
    if (!remaining || !left) {
        sg_miter_stop(&miter);
        return remaining ? nullptr : mpi_alloc(0);
    }
    if (too_large(remaining)) {
        sg_miter_stop(&miter);
        return nullptr;
    }
    mpi* val = mpi_alloc((remaining + 3) / 4);
    if (!val) {
        sg_miter_stop(&miter);
        return nullptr;
    }
    // p stops at the first non-zero byte without consuming it, so it serves for the bit count here
    // and is then the first byte the callback delivers.
    val->nbits = int(remaining * 8 - leading_zero_bits(*p));
    fill_limbs(val, remaining, [&]() -> u8 {
        if (!left) {
            // The entry count covers nbytes, so another entry follows.
            sg_miter_next(&miter);
            p = static_cast<const u8*>(miter.addr);
            left = miter.length;
        }
        --left;
        return *p++;
    });
    sg_miter_stop(&miter);
    return val;
}

namespace {

// Two's complement of a big-endian byte string, in place.
void twos_complement(u8* p, unsigned n)
{
    // Trailing zero bytes stay zero because the added one carries through them: 12 34 00 becomes
    // ed cc 00.
    unsigned last = n;
    while (last > 0 && p[last - 1] == 0)
        --last;
    if (!last)
        return;
    // Within the byte: the lowest set bit kept, the bits above it inverted.
    p[last - 1] = u8(0x100 - p[last - 1]);
    for (unsigned i = 0; i + 1 < last; ++i)
        p[i] = u8(~p[i]);
}

// The two's-complement form of selectors 1 and 3: a prefix byte when the
// sign would otherwise be misread. Fills out (when given) and returns the
// length.
unsigned std_form(const u8* mag, unsigned n, bool negative, u8* out)
{
    // A negative value needs n above 0, which mpi_print ensures by treating a signed zero as not
    // negative. Examples: 128 gives 00 80, -128 gives 80, -255 gives ff 01 and -256 gives ff 00.
    u8 first = n ? mag[0] : 0;
    if (!negative) {
        bool pad = n && (first & 0x80);
        if (out) {
            if (pad)
                *out++ = 0;
            if (n)
                memcpy(out, mag, n);
        }
        return n + pad;
    }
    // The complemented first byte is inverted when a non-zero byte
    // follows it and negated within the byte otherwise; a clear top bit
    // then needs a leading 0xff.
    bool later = false;
    for (unsigned i = 1; i < n; ++i)
        later |= mag[i] != 0;
    u8 top = later ? u8(~first) : u8(0x100 - first);
    bool pad = !(top & 0x80);
    if (out) {
        if (pad)
            *out++ = 0xff;
        memcpy(out, mag, n);
        twos_complement(out, n);
    }
    return n + pad;
}

}  // namespace

// With a null buffer only the length is worked out and stored in *nwritten, so a caller can size
// its buffer first. On an error *nwritten stays 0.
int mpi_print(enum gcry_mpi_format format, unsigned char* buffer, size_t buflen, size_t* nwritten, mpi* a)
{
    if (nwritten)
        *nwritten = 0;
    unsigned nbits = mpi_get_nbits(a);
    bool negative = a->sign && nbits;
    unsigned n = 0;
    u8* mag = nullptr;
    // Rejected before the magnitude is allocated, so this return has nothing to free.
    if (format < MPI_PRINT_STD || format > MPI_PRINT_USG)
        return -EINVAL;
    if (nbits) {
        mag = static_cast<u8*>(mpi_get_buffer(a, &n, nullptr));
        if (!mag)
            return -EINVAL;
    }
    int err = 0;
    size_t len = 0;
    switch (format) {
    case MPI_PRINT_STD:
        // The first pass without an output only measures; the bytes are written once they are
        // known to fit.
        len = std_form(mag, n, negative, nullptr);
        if (buffer && len > buflen)
            err = -E2BIG;
        else if (buffer)
            std_form(mag, n, negative, buffer);
        break;
    case MPI_PRINT_SSH:
        len = std_form(mag, n, negative, nullptr) + 4;
        if (buffer && len > buflen) {
            err = -E2BIG;
        } else if (buffer) {
            // The big-endian length word counts the payload without itself: 128 becomes 00 00 00
            // 02 00 80.
            u32 l = u32(len - 4);
            buffer[0] = u8(l >> 24);
            buffer[1] = u8(l >> 16);
            buffer[2] = u8(l >> 8);
            buffer[3] = u8(l);
            std_form(mag, n, negative, buffer + 4);
        }
        break;
    case MPI_PRINT_PGP:
        // This form has a bit count and a magnitude but no place for a sign, so negative values
        // are refused.
        if (negative) {
            err = -EINVAL;
            break;
        }
        len = (nbits + 7) / 8 + 2;
        if (buffer && len > buflen) {
            err = -E2BIG;
        } else if (buffer) {
            buffer[0] = u8(nbits >> 8);
            buffer[1] = u8(nbits);
            if (n)
                memcpy(buffer + 2, mag, n);
        }
        break;
    case MPI_PRINT_HEX: {
        // A leading 00 keeps the top digit below 8 and gives zero some digits. The length includes
        // the terminating zero byte: -255 prints as -00FF and needs 6.
        bool pad = !n || (mag[0] & 0x80);
        len = negative + 2 * pad + 2 * n + 1;
        if (buffer && len > buflen) {
            err = -E2BIG;
        } else if (buffer) {
            static constexpr char digits[] = "0123456789ABCDEF";
            unsigned char* s = buffer;
            if (negative)
                *s++ = '-';
            if (pad) {
                *s++ = '0';
                *s++ = '0';
            }
            for (unsigned i = 0; i < n; ++i) {
                *s++ = u8(digits[mag[i] >> 4]);
                *s++ = u8(digits[mag[i] & 15]);
            }
            *s = 0;
        }
        break;
    }
    case MPI_PRINT_USG:
        // The sign is dropped without an error: -5 and 5 both give the single byte 05.
        len = (nbits + 7) / 8;
        if (buffer && len > buflen)
            err = -E2BIG;
        else if (buffer && n)
            memcpy(buffer, mag, n);
        break;
    }
    kfree(mag);
    if (!err && nwritten)
        *nwritten = len;
    return err;
}

}  // namespace orvek
