// Random UUIDs and GUIDs, and their text form.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hexdump.h>
#include <orvek/random.h>
#include <orvek/uuid.h>

namespace orvek {

constinit const uuid_t uuid_null = {};
constinit const guid_t guid_null = {};

namespace {

// Text position of each byte, and where each byte read lands in a GUID.
constexpr u8 text_index[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
// The first four bytes are reversed and the next two pairs swapped, so text byte 0 lands in b[3]
// and text byte 6, which holds the version digit, in b[7].
constexpr u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Fills all 16 bytes at random, then forces the version digit to 4 and the top two bits of byte 8
// to binary 10: 0xff becomes 0x4f and 0xbf. The version byte is 6 in a UUID but 7 in a GUID, whose
// third group is stored swapped.
void random_v4(unsigned char b[16], unsigned version_byte)
{
    get_random_bytes(b, 16);
    b[version_byte] = u8((b[version_byte] & 0x0f) | 0x40);
    b[8] = u8((b[8] & 0x3f) | 0x80);
}

int parse(const char* text, u8 out[16], const u8 index[16])
{
    // Once this has passed, hex_to_bin cannot return a negative value below, so the shift and OR
    // need no checks.
    if (!uuid_is_valid(text))
        return -EINVAL;
    for (unsigned k = 0; k < 16; ++k) {
        int hi = hex_to_bin(static_cast<unsigned char>(text[text_index[k]]));
        int lo = hex_to_bin(static_cast<unsigned char>(text[text_index[k] + 1]));
        out[index[k]] = u8((hi << 4) | lo);
    }
    return 0;
}

}  // namespace

void generate_random_uuid(unsigned char uuid[16]) { random_v4(uuid, 6); }
void generate_random_guid(unsigned char guid[16]) { random_v4(guid, 7); }
void uuid_gen(uuid_t* u) { generate_random_uuid(u->b); }
void guid_gen(guid_t* g) { generate_random_guid(g->b); }

// Reads UUID_STRING_LEN characters at most and ignores what follows them. A shorter string fails
// at its NUL, which is neither a hyphen nor a hex digit.
bool uuid_is_valid(const char* uuid)
{
    for (unsigned k = 0; k < UUID_STRING_LEN; ++k) {
        if (k == 8 || k == 13 || k == 18 || k == 23) {
            if (uuid[k] != '-')
                return false;
        } else if (hex_to_bin(static_cast<unsigned char>(uuid[k])) < 0) {
            return false;
        }
    }
    return true;
}

int uuid_parse(const char* uuid, uuid_t* u)
{
    constexpr u8 identity[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    u8 b[16];
    // Parsed into a local array so that the caller's value stays unchanged on an error.
    int err = parse(uuid, b, identity);
    if (!err)
        for (unsigned k = 0; k < 16; ++k)
            u->b[k] = b[k];
    return err;
}

int guid_parse(const char* uuid, guid_t* g)
{
    u8 b[16];
    int err = parse(uuid, b, guid_index);
    if (!err)
        for (unsigned k = 0; k < 16; ++k)
            g->b[k] = b[k];
    return err;
}

EXPORT_SYMBOL(guid_null);
EXPORT_SYMBOL(uuid_null);

}  // namespace orvek
