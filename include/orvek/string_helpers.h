// String helpers shared by the whole kernel: trimming, replacing, matching a
// written word against a list, escaping and unescaping byte strings for safe
// printing, human-readable sizes and arrays of numbered names.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/string.h>
#include <orvek/types.h>

#include <cstdarg>

namespace orvek {

// Classes of string_unescape.
constexpr unsigned UNESCAPE_SPACE = 0x01;
constexpr unsigned UNESCAPE_OCTAL = 0x02;
constexpr unsigned UNESCAPE_HEX = 0x04;
constexpr unsigned UNESCAPE_SPECIAL = 0x08;
constexpr unsigned UNESCAPE_ANY = 0x0f;

// Classes and pass-through rules of string_escape_mem.
constexpr unsigned ESCAPE_SPACE = 0x01;
constexpr unsigned ESCAPE_SPECIAL = 0x02;
constexpr unsigned ESCAPE_NULL = 0x04;
constexpr unsigned ESCAPE_OCTAL = 0x08;
constexpr unsigned ESCAPE_ANY = 0x0f;
constexpr unsigned ESCAPE_NP = 0x10;
constexpr unsigned ESCAPE_ANY_NP = 0x1f;
constexpr unsigned ESCAPE_HEX = 0x20;
constexpr unsigned ESCAPE_NA = 0x40;
constexpr unsigned ESCAPE_NAP = 0x80;
constexpr unsigned ESCAPE_APPEND = 0x100;

enum string_size_units { STRING_UNITS_10 = 0, STRING_UNITS_2 = 1 };

struct task_struct;
struct file;
struct device;

// Size of the hardware description printed by stack dumps.
constexpr size_t DUMP_STACK_ARCH_DESC_LEN = 128;

ORVEK_C_BEGIN
char* skip_spaces(const char* s);
// Removes trailing white space in place and returns s past its leading white space.
char* strim(char* s);
char* strreplace(char* s, char old, char newc);
char* kstrdup_and_replace(const char* src, char old, char newc, gfp_t gfp);

// Equal, allowing one trailing newline on either side (sysfs input).
bool sysfs_streq(const char* a, const char* b);
int __sysfs_match_string(const char* const* array, size_t n, const char* s);
int match_string(const char* const* array, size_t n, const char* s);

void memcpy_and_pad(void* dst, size_t dst_len, const void* src, size_t count, int pad);
ssize_t strscpy_pad(char* dst, const char* src, size_t count);

// Writes "3.00 GiB"-style text of size blocks of blk_size bytes into buf.
void string_get_size(u64 size, u64 blk_size, string_size_units units, char* buf, int len);

int string_unescape(char* src, char* dst, size_t size, unsigned flags);
// Writes below dst + osz only; returns the length of the whole escaped text.
int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned flags, const char* only);

// Copies with the characters a log line must not carry written as \xNN;
// the command-line form joins the arguments with blanks, the file form
// gives "<unknown>", "<no_memory>" or "<too_long>" when it has no path.
char* kstrdup_quotable(const char* src, gfp_t gfp);
char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp);
char* kstrdup_quotable_file(file* f, gfp_t gfp);

// Parses six pairs of hex digits joined by ":" into mac; false (mac
// untouched) when the text has another form. Text after the 17th character
// is not examined.
bool mac_pton(const char* s, u8* mac);

char** kasprintf_strarray(gfp_t gfp, const char* prefix, size_t n);
void kfree_strarray(char** array, size_t n);
// The same array owned by the device (freed when it unbinds), or the error
// pointer -ENOMEM.
char** devm_kasprintf_strarray(device* dev, const char* prefix, size_t n);
// Parses count bytes of user memory as a list of integers and ranges
// ("1,3-5"): *array (freed by the caller with kfree) gets the count in entry
// 0 and the values after it. 0, -ENOENT when there is no integer, -ENOMEM,
// or -EFAULT.
int parse_int_array_user(const char __user* from, size_t count, int** array);

// A new array of a's pointers then b's, NULL-ended; NULL if memory is short.
void** __memcat_p(void** a, void** b);

[[noreturn]] void fortify_panic(const char* name) __cold;
void __read_overflow2_field(size_t avail, size_t wanted);
void __write_overflow_field(size_t avail, size_t wanted);

void dump_stack_set_arch_desc(const char* fmt, ...) __printf(1, 2);
extern char dump_stack_arch_desc_str[DUMP_STACK_ARCH_DESC_LEN];
ORVEK_C_END

inline int string_unescape_inplace(char* buf, unsigned flags) { return string_unescape(buf, buf, 0, flags); }
inline int string_unescape_any(char* src, char* dst, size_t size) { return string_unescape(src, dst, size, UNESCAPE_ANY); }

// Index of s in a NULL-ended or counted array, tolerating a trailing newline.
template <size_t N>
inline int sysfs_match_string(const char* const (&array)[N], const char* s)
{
    return __sysfs_match_string(array, N, s);
}

}  // namespace orvek
