// UUIDs (big-endian field order) and GUIDs (first three fields
// little-endian): random version-4 generation and the 36-character text form.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned UUID_SIZE = 16;
constexpr unsigned UUID_STRING_LEN = 36;

struct uuid_t {
    u8 b[UUID_SIZE];
};
struct guid_t {
    u8 b[UUID_SIZE];
};

ORVEK_C_BEGIN
extern const uuid_t uuid_null;
extern const guid_t guid_null;

void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_t* u);
void guid_gen(guid_t* g);
bool uuid_is_valid(const char* uuid);
int uuid_parse(const char* uuid, uuid_t* u);
int guid_parse(const char* uuid, guid_t* g);
ORVEK_C_END

}  // namespace orvek
