// Typed readers of device-tree properties: lengths are checked before
// anything is copied, and big-endian cells are converted on the way out.
#define pr_fmt(fmt) "OF: " fmt

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The value of a property whose length lies in [min, max] bytes (no upper
// bound with max 0), with its length; an error pointer otherwise.
const void* value_of_size(const device_node* np, const char* propname, size_t min, size_t max, size_t* len)
{
    int plen = 0;
    const void* value = of_get_property(np, propname, &plen);
    if (!value)
        return ERR_PTR<const void>(-EINVAL);
    // A missing property gives -EINVAL, an empty one -ENODATA and one of the wrong length
    // -EOVERFLOW, so callers can tell the three apart. This test also makes the casts to size_t
    // below valid, because plen is positive from here on.
    if (plen <= 0)
        return ERR_PTR<const void>(-ENODATA);
    if (size_t(plen) < min)
        return ERR_PTR<const void>(-EOVERFLOW);
    if (max && size_t(plen) > max)
        return ERR_PTR<const void>(-EOVERFLOW);
    if (len)
        *len = size_t(plen);
    return value;
}

// Reads one big-endian element byte by byte or through the unaligned helper, so p needs no
// alignment. The bytes 12 34 read as u16 give 0x1234; a u64 is two 32-bit cells, the high one
// first.
template <typename T>
T read_element(const u8* p)
{
    if constexpr (sizeof(T) == 1)
        return *p;
    else if constexpr (sizeof(T) == 2)
        return T((u16(p[0]) << 8) | p[1]);
    else if constexpr (sizeof(T) == 4)
        return get_unaligned_be32(p);
    else
        return (u64(get_unaligned_be32(p)) << 32) | get_unaligned_be32(p + 4);
}

// Common body of the four array readers; returns the number of elements stored, not 0, on success.
// With sz_max 0 exactly sz_min elements are read and a longer property is accepted. Otherwise as
// many as are present are read, between sz_min and sz_max. Nothing is written to out on an error.
template <typename T>
int read_variable_array(const device_node* np, const char* propname, T* out, size_t sz_min, size_t sz_max)
{
    // Element counts so large that their byte size wraps cannot be met by
    // any property.
    if (sz_min > size_t(INT_MAX) / sizeof(T) || sz_max > size_t(INT_MAX) / sizeof(T))
        return -EOVERFLOW;
    size_t len = 0;
    const void* value = value_of_size(np, propname, sz_min * sizeof(T), sz_max * sizeof(T), &len);
    if (IS_ERR(value))
        return int(PTR_ERR(value));
    // Bytes after the last whole element are ignored: a 10-byte value read as u32 with sz_min 1
    // and sz_max 4 passes the length check and gives 10 / 4 = 2 elements.
    size_t count = sz_max ? len / sizeof(T) : sz_min;
    const u8* p = static_cast<const u8*>(value);
    for (size_t i = 0; i < count; ++i)
        out[i] = read_element<T>(p + i * sizeof(T));
    return int(count);
}

// Walks the strings of a value: calls fn(index, string) for each until it
// returns false; -EILSEQ when a string runs past the end, else the number of
// strings visited.
template <typename Fn>
int walk_strings(const char* p, size_t len, Fn fn)
{
    const char* end = p + len;
    int i = 0;
    while (p < end) {
        // The count includes the terminator. When none is found strnlen returns the bytes left, so
        // l is one more than that and the next test fails: for "ab", a zero and a lone "c", the
        // second string has l = 2 with 1 byte left. fn therefore only sees terminated strings.
        size_t l = strnlen(p, size_t(end - p)) + 1;
        if (l > size_t(end - p))
            return -EILSEQ;
        // The string that fn stopped at counts as visited, hence i + 1.
        if (!fn(i, p))
            return i + 1;
        ++i;
        p += l;
    }
    return i;
}

}  // namespace

int of_property_read_variable_u8_array(const device_node* np, const char* propname, u8* out_values, size_t sz_min,
                                       size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const device_node* np, const char* propname, u16* out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const device_node* np, const char* propname, u32* out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const device_node* np, const char* propname, u64* out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_u32_index(const device_node* np, const char* propname, u32 index, u32* out_value)
{
    // The sum is done in 64 bits so that index 0xFFFFFFFF does not wrap to 0. Property lengths are
    // ints, so an index whose end lies beyond INT_MAX bytes can't be present.
    if (u64(index) + 1 > u64(INT_MAX) / 4)
        return -EOVERFLOW;
    // Only a minimum length is asked for: index 2 needs at least 12 bytes, and further cells are
    // allowed. *out_value stays untouched on an error.
    const void* value = value_of_size(np, propname, (size_t(index) + 1) * 4, 0, nullptr);
    if (IS_ERR(value))
        return int(PTR_ERR(value));
    *out_value = get_unaligned_be32(static_cast<const u8*>(value) + size_t(index) * 4);
    return 0;
}

int of_property_read_u64_index(const device_node* np, const char* propname, u32 index, u64* out_value)
{
    if (u64(index) + 1 > u64(INT_MAX) / 8)
        return -EOVERFLOW;
    const void* value = value_of_size(np, propname, (size_t(index) + 1) * 8, 0, nullptr);
    if (IS_ERR(value))
        return int(PTR_ERR(value));
    *out_value = read_element<u64>(static_cast<const u8*>(value) + size_t(index) * 8);
    return 0;
}

int of_property_read_u64(const device_node* np, const char* propname, u64* out_value)
{
    return of_property_read_u64_index(np, propname, 0, out_value);
}

int of_property_count_elems_of_size(const device_node* np, const char* propname, int elem_size)
{
    int len = 0;
    const void* value = of_get_property(np, propname, &len);
    if (!value)
        return -EINVAL;
    if (len <= 0)
        return -ENODATA;
    // The sign test comes first, so the remainder is never taken by zero. A 12-byte value holds 3
    // elements of 4 bytes but is refused for elements of 8.
    if (elem_size <= 0 || len % elem_size != 0) {
        pr_err("size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
        return -EINVAL;
    }
    return len / elem_size;
}

// Cursor-style iterator: pass null to start, then the pointer returned last time. Null ends the
// walk and leaves *pu as it was.
const be32* of_prop_next_u32(property* prop, const be32* cur, u32* pu)
{
    if (!prop || !prop->value || prop->length < 4)
        return nullptr;
    const auto* first = static_cast<const u8*>(prop->value);
    // Rounds the length down to whole cells, so a 10-byte value yields two cells and its last 2
    // bytes are never read.
    const u8* end = first + (prop->length & ~3);
    const u8* next = cur ? reinterpret_cast<const u8*>(cur) + 4 : first;
    if (next < first || next >= end)
        return nullptr;
    *pu = get_unaligned_be32(next);
    return reinterpret_cast<const be32*>(next);
}

const char* of_prop_next_string(property* prop, const char* cur)
{
    if (!prop || !prop->value || prop->length <= 0)
        return nullptr;
    const char* start = static_cast<const char*>(prop->value);
    const char* end = start + prop->length;
    if (!cur)
        return start;
    if (cur < start || cur >= end)
        return nullptr;
    // An unterminated last string puts next at end + 1, which the comparison below turns into
    // null, just as a terminated one does with next == end.
    const char* next = cur + strnlen(cur, size_t(end - cur)) + 1;
    return next < end ? next : nullptr;
}

int of_property_read_string(const device_node* np, const char* propname, const char** out_string)
{
    int len = 0;
    const char* p = static_cast<const char*>(of_get_property(np, propname, &len));
    if (!p)
        return -EINVAL;
    if (len <= 0)
        return -ENODATA;
    // strnlen reaches len only when the value has no zero byte. Only the first string has to be
    // terminated; whatever follows it is not looked at.
    if (strnlen(p, size_t(len)) >= size_t(len))
        return -EILSEQ;
    *out_string = p;
    return 0;
}

// With out_strs null this counts the strings after the first skip ones; otherwise it stores up to
// sz pointers into the property's own value, without copying, and returns how many.
int of_property_read_string_helper(const device_node* np, const char* propname, const char** out_strs, size_t sz,
                                   int skip)
{
    int len = 0;
    const char* p = static_cast<const char*>(of_get_property(np, propname, &len));
    if (!p)
        return -EINVAL;
    if (len <= 0)
        return -ENODATA;
    if (skip < 0)
        skip = 0;
    // The strings visited: all of them when counting, else up to the last
    // one asked for. Each must be terminated before any pointer is stored.
    size_t stop = out_strs ? size_t(skip) + sz : ~size_t(0);
    // Turns false at the last string wanted. With skip 1 and sz 2, stop is 3 and the walk ends
    // after index 2, giving visited = 3 and a result of 2.
    auto within = [&](int i, const char*) { return size_t(i) + 1 < stop; };
    int visited = stop ? walk_strings(p, size_t(len), within) : 0;
    if (visited < 0)
        return visited;
    // The second pass runs only once the first has found every string up to stop terminated, so
    // out_strs is not partly filled when -EILSEQ is returned.
    if (out_strs) {
        walk_strings(p, size_t(len), [&](int i, const char* s) {
            if (i >= skip)
                out_strs[i - skip] = s;
            return within(i, s);
        });
    }
    // Skipping past the last string leaves zero or less, reported as -ENODATA: two strings with
    // skip 3 give -1 here.
    int n = visited - skip;
    return n <= 0 ? -ENODATA : n;
}

int of_property_match_string(const device_node* np, const char* propname, const char* string)
{
    int len = 0;
    const char* p = static_cast<const char*>(of_get_property(np, propname, &len));
    if (!p)
        return -EINVAL;
    if (len <= 0 || !string)
        return -ENODATA;
    int found = -1;
    int rc = walk_strings(p, size_t(len), [&](int i, const char* s) {
        if (strcmp(s, string) == 0) {
            found = i;
            return false;
        }
        return true;
    });
    // The walk stops at the first match, so a malformed string behind it does not matter; one in
    // front of it ends the walk with -EILSEQ.
    if (found >= 0)
        return found;
    return rc < 0 ? rc : -ENODATA;
}

}  // namespace orvek
