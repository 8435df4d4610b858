// The output helpers of sequential files, path text for listings and the
// list-walking helpers of start/next callbacks.
//
// Every helper appends at buf + count. One that cannot place all of its
// output marks the record overflowed (count = size) instead of leaving a
// partial piece, so the engine retries the record with a larger buffer.
#include <orvek/cpumask.h>
#include <orvek/d_path.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/hexdump.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

#include <cstdarg>

namespace orvek {

namespace {

// Formats numbers, strings, paths and dumps into the record being built, and finds list entries by
// position. The output helpers share count and size: once count equals size, later calls leave it
// there, so a show callback can chain them without testing each one. Path helpers let the path
// code write into the free room and then rewrite the text in place with escapes. The list walkers
// keep no state but the position, and for per-CPU lists the CPU, that the caller passes in.
void seq_set_overflow(seq_file* m) { m->count = m->size; }

void seq_put_delimiter(seq_file* m, const char* delimiter)
{
    if (!delimiter || !delimiter[0])
        return;
    if (!delimiter[1])
        seq_putc(m, delimiter[0]);
    else
        seq_puts(m, delimiter);
}

}  // namespace

void seq_vprintf(seq_file* m, const char* f, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
        // len is the length the whole text needs, without the terminator. With 10 bytes left, 9
        // characters fit and 10 do not.
        if (m->count + size_t(len) < m->size) {
            m->count += size_t(len);
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(seq_file* m, const char* f, ...)
{
    va_list args;
    va_start(args, f);
    seq_vprintf(m, f, args);
    va_end(args);
}

// Like seq_vprintf, but the arguments come already packed in binary.
void seq_bprintf(seq_file* m, const char* f, const u32* binary)
{
    if (m->count < m->size) {
        int len = bstr_printf(m->buf + m->count, m->size - m->count, f, binary);
        if (m->count + size_t(len) < m->size) {
            m->count += size_t(len);
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_puts(seq_file* m, const char* s)
{
    size_t len = strlen(s);
    // Text that would exactly fill the buffer is refused too, because count equal to size is the
    // overflow mark.
    if (m->count + len >= m->size) {
        seq_set_overflow(m);
        return;
    }
    memcpy(m->buf + m->count, s, len);
    m->count += len;
}

// Taking the last byte brings count to size, so the record then counts as overflowed even though c
// was stored.
void seq_putc(seq_file* m, char c)
{
    if (m->count >= m->size)
        return;
    m->buf[m->count++] = c;
}

// Returns 0, or -1 without copying anything. The length is explicit, so data may hold zero bytes.
int seq_write(seq_file* m, const void* data, size_t len)
{
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += len;
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

void seq_put_decimal_ull_width(seq_file* m, const char* delimiter, unsigned long long num, unsigned int width)
{
    // Room for a one-character delimiter and one digit. A longer delimiter checks its own room
    // and, on failure, leaves count at size for the next test to catch.
    if (m->count + 2 >= m->size)
        goto overflow;
    seq_put_delimiter(m, delimiter);
    if (!width)
        width = 1;
    if (m->count + width >= m->size)
        goto overflow;
    {
        int len = num_to_str(m->buf + m->count, int(m->size - m->count), num, width);
        if (!len)
            goto overflow;
        m->count += size_t(len);
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_decimal_ull(seq_file* m, const char* delimiter, unsigned long long num)
{
    seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(seq_file* m, const char* delimiter, long long num)
{
    // Delimiter, sign and one digit; the second test checks sign and digit again, as the delimiter
    // may have been longer.
    if (m->count + 3 >= m->size)
        goto overflow;
    seq_put_delimiter(m, delimiter);
    if (m->count + 2 >= m->size)
        goto overflow;
    {
        unsigned long long mag = static_cast<unsigned long long>(num);
        if (num < 0) {
            m->buf[m->count++] = '-';
            // Negating as unsigned also handles the lowest long long, whose magnitude
            // 9223372036854775808 has no signed form. For -5 the result is 5.
            mag = 0ull - mag;
        }
        if (mag < 10) {
            m->buf[m->count++] = char('0' + mag);
            return;
        }
        int len = num_to_str(m->buf + m->count, int(m->size - m->count), mag, 0);
        if (!len)
            goto overflow;
        m->count += size_t(len);
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_hex_ll(seq_file* m, const char* delimiter, unsigned long long v, unsigned int width)
{
    static constexpr char hex[] = "0123456789abcdef";
    seq_put_delimiter(m, delimiter);
    // The digits the value needs: at least one.
    unsigned len = 1;
    // 0x1a3 gives len 3 and 0 gives 1; a width of 8 then makes 000001a3.
    for (unsigned long long rest = v >> 4; rest; rest >>= 4)
        len++;
    if (len < width)
        len = width;
    if (m->count + len > m->size) {
        seq_set_overflow(m);
        return;
    }
    for (unsigned i = len; i-- > 0;) {
        m->buf[m->count + i] = hex[v & 0xf];
        v >>= 4;
    }
    m->count += len;
}

// Fills with spaces up to the column pad_until, then adds c unless it is zero. Text already at or
// past the column gets no spaces.
void seq_pad(seq_file* m, char c)
{
    size_t size = m->pad_until > m->count ? m->pad_until - m->count : 0;
    if (size) {
        if (m->pad_until > m->size) {
            seq_set_overflow(m);
            return;
        }
        memset(m->buf + m->count, ' ', size);
        m->count += size;
    }
    if (c)
        seq_putc(m, c);
}

void seq_escape_mem(seq_file* m, const char* src, size_t len, unsigned int flags, const char* esc)
{
    size_t room = m->count < m->size ? m->size - m->count : 0;
    if (room) {
        int ret = string_escape_mem(src, len, m->buf + m->count, room, flags, esc);
        if (size_t(ret) < room) {
            m->count += size_t(ret);
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_escape(seq_file* m, const char* s, const char* esc)
{
    seq_escape_mem(m, s, strlen(s), ESCAPE_OCTAL, esc);
}

// ---- Paths ------------------------------------------------------------------------

char* mangle_path(char* s, const char* p, const char* esc)
{
    // Source and target share one buffer, with the path behind the write position. s must not pass
    // p, or unread text would be overwritten.
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            // An escape takes four bytes, a space becoming \040. With s at 2 and p at 5 it would
            // cover the unread byte at 5, so the path does not fit.
            break;
        } else {
            *s++ = '\\';
            *s++ = char('0' + ((c & 0300) >> 6));
            *s++ = char('0' + ((c & 070) >> 3));
            *s++ = char('0' + (c & 07));
        }
    }
    return nullptr;
}

namespace {

// The path text at p (inside the free room) moved to the start of the room
// with its escapes: its length, or -1 with the record overflowed.
int seq_mangle_into(seq_file* m, char* buf, const char* p, const char* esc)
{
    char* end = mangle_path(buf, p, esc);
    if (!end) {
        seq_set_overflow(m);
        return -1;
    }
    int res = int(end - buf);
    m->count += size_t(res);
    return res;
}

}  // namespace

// d_path places its text at the end of the room, which leaves a gap in front for the escapes to
// grow into. Returns the length, or -1 on failure.
int seq_path(seq_file* m, const path* p, const char* esc)
{
    if (m->count < m->size) {
        char* buf = m->buf + m->count;
        char* t = d_path(p, buf, int(m->size - m->count));
        if (!IS_ERR(t))
            return seq_mangle_into(m, buf, t, esc);
    }
    seq_set_overflow(m);
    return -1;
}

int seq_file_path(seq_file* m, file* f, const char* esc) { return seq_path(m, &f->f_path, esc); }

int seq_dentry(seq_file* m, dentry* d, const char* esc)
{
    if (m->count < m->size) {
        char* buf = m->buf + m->count;
        char* t = dentry_path(d, buf, int(m->size - m->count));
        if (!IS_ERR(t))
            return seq_mangle_into(m, buf, t, esc);
    }
    seq_set_overflow(m);
    return -1;
}

// Returns 0 when the path was written, SEQ_SKIP when __d_path gives null, or a negative error.
// Lack of room also returns 0, because the overflow mark makes the engine retry, while a negative
// value passed on by show would end the walk.
int seq_path_root(seq_file* m, const path* p, const path* root, const char* esc)
{
    int res = -ENAMETOOLONG;
    if (m->count < m->size) {
        char* buf = m->buf + m->count;
        char* t = __d_path(p, root, buf, int(m->size - m->count));
        if (!t)
            return SEQ_SKIP;
        res = IS_ERR(t) ? int(PTR_ERR(t)) : 0;
        if (!IS_ERR(t)) {
            char* end = mangle_path(buf, t, esc);
            if (end)
                m->count += size_t(end - buf);
            else
                res = -ENAMETOOLONG;
        }
    }
    if (res == -ENAMETOOLONG) {
        seq_set_overflow(m);
        return 0;
    }
    if (res < 0)
        seq_set_overflow(m);
    return res;
}

// ---- Hex dumps ------------------------------------------------------------------

void seq_hex_dump(seq_file* m, const char* prefix_str, int prefix_type, int rowsize, int groupsize, const void* buf,
                  size_t len, bool ascii)
{
    const u8* ptr = static_cast<const u8*>(buf);
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    size_t remaining = len;
    for (size_t i = 0; i < len && !seq_has_overflowed(m); i += size_t(rowsize)) {
        // 20 bytes in rows of 16 give one row of 16 and one of 4.
        size_t linelen = remaining < size_t(rowsize) ? remaining : size_t(rowsize);
        remaining -= size_t(rowsize) < remaining ? size_t(rowsize) : remaining;
        switch (prefix_type) {
        case 1:
            seq_printf(m, "%s%p: ", prefix_str, ptr + i);
            break;
        case 2:
            seq_printf(m, "%s%.8x: ", prefix_str, unsigned(i));
            break;
        default:
            seq_printf(m, "%s", prefix_str);
            break;
        }
        size_t room = m->count < m->size ? m->size - m->count : 0;
        int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, m->buf + m->count, room, ascii);
        // If the prefix already overflowed, room is 0 and this test keeps the mark.
        if (size_t(ret) >= room) {
            seq_set_overflow(m);
        } else {
            m->count += size_t(ret);
            seq_putc(m, '\n');
        }
    }
}

// ---- Walking lists ----------------------------------------------------------------

list_head* seq_list_start(list_head* head, loff_t pos)
{
    // Counts from the head, so each start costs about pos steps. pos 0 is the first entry, and a
    // pos past the last gives null.
    for (list_head* lh = head->next; lh != head; lh = lh->next)
        if (pos-- == 0)
            return lh;
    return nullptr;
}

// Position 0 is the head itself, which leaves a place for a title line; show must tell it from a
// real entry.
list_head* seq_list_start_head(list_head* head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

// The position moves even at the end, since the engine complains about a next that leaves it
// unchanged.
list_head* seq_list_next(void* v, list_head* head, loff_t* ppos)
{
    list_head* lh = static_cast<list_head*>(v)->next;
    ++*ppos;
    return lh == head ? nullptr : lh;
}

// The guard ends on return, so the caller needs its own RCU read section while it uses the entry.
list_head* seq_list_start_rcu(list_head* head, loff_t pos)
{
    rcu_read_guard rcu;
    list_head* lh = seq_list_start(head, pos);
    return lh;
}

list_head* seq_list_start_head_rcu(list_head* head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start_rcu(head, pos - 1);
}

list_head* seq_list_next_rcu(void* v, list_head* head, loff_t* ppos)
{
    rcu_read_guard rcu;
    list_head* lh = seq_list_next(v, head, ppos);
    return lh;
}

hlist_node* seq_hlist_start(hlist_head* head, loff_t pos)
{
    for (hlist_node* node = head->first; node; node = node->next)
        if (pos-- == 0)
            return node;
    return nullptr;
}

// An hlist head is not a node, so the token stands for the place before the first entry.
hlist_node* seq_hlist_start_head(hlist_head* head, loff_t pos)
{
    if (!pos)
        return static_cast<hlist_node*>(SEQ_START_TOKEN);
    return seq_hlist_start(head, pos - 1);
}

hlist_node* seq_hlist_next(void* v, hlist_head* head, loff_t* ppos)
{
    hlist_node* node = static_cast<hlist_node*>(v);
    ++*ppos;
    // This test has to come before node is followed, as the token is no real node.
    if (v == SEQ_START_TOKEN)
        return head->first;
    return node->next;
}

hlist_node* seq_hlist_start_rcu(hlist_head* head, loff_t pos)
{
    rcu_read_guard rcu;
    hlist_node* node = seq_hlist_start(head, pos);
    return node;
}

hlist_node* seq_hlist_start_head_rcu(hlist_head* head, loff_t pos)
{
    if (!pos)
        return static_cast<hlist_node*>(SEQ_START_TOKEN);
    return seq_hlist_start_rcu(head, pos - 1);
}

hlist_node* seq_hlist_next_rcu(void* v, hlist_head* head, loff_t* ppos)
{
    rcu_read_guard rcu;
    hlist_node* node = seq_hlist_next(v, head, ppos);
    return node;
}

// The build has one possible CPU, whose list head is `head` itself.
hlist_node* seq_hlist_start_percpu(hlist_head* head, int* cpu, loff_t pos)
{
    // pos counts through the lists as one sequence, and cpu receives the list the node came from,
    // or NR_CPUS at the end.
    for (unsigned c = 0; c < NR_CPUS; c++) {
        for (hlist_node* node = head[c].first; node; node = node->next) {
            if (pos-- == 0) {
                *cpu = int(c);
                return node;
            }
        }
    }
    *cpu = int(NR_CPUS);
    return nullptr;
}

hlist_node* seq_hlist_next_percpu(void* v, hlist_head* head, int* cpu, loff_t* pos)
{
    hlist_node* node = static_cast<hlist_node*>(v);
    ++*pos;
    if (node->next)
        return node->next;
    // cpu must still hold the value from the start or the previous step, as the node does not tell
    // its list. Empty lists are passed over.
    for (unsigned c = unsigned(*cpu) + 1; c < NR_CPUS; c++) {
        if (head[c].first) {
            *cpu = int(c);
            return head[c].first;
        }
    }
    return nullptr;
}

}  // namespace orvek
