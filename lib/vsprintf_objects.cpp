// Pointer extensions for kernel objects: resources ("%pR", "%pr"), dentry,
// file and block-device names ("%pd", "%pD", "%pg"), device-tree and firmware
// nodes ("%pOF", "%pfw"), flag words ("%pG") and times ("%ptR", "%ptT").
#include <orvek/blkdev.h>
#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/ioport.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/property.h>
#include <orvek/rcupdate.h>
#include <orvek/rtc.h>
#include <orvek/string.h>
#include <orvek/time.h>

#include "vsprintf_internal.h"

namespace orvek {

namespace {

// Formats kernel objects as text, reading them through the caller's pointer. The functions outside
// the anonymous namespace are the entry points: they take the write position, the pointer, the
// format spec and the conversion letters, and return the position after their output. The caller's
// pointer goes through check_pointer before it is first read. Later letters pick a variant, and
// the private helpers then write names, numbers and separators in sequence, threading buf through
// each call. Resource, dentry and node texts are padded to the field width as one unit. The tables
// are constant and nothing is kept between calls.
struct trace_print_flags {
    // May cover several bits; an entry matches only when all of them are set.
    unsigned long mask;
    // A null name, not a zero mask, ends a table.
    const char* name;
};

// Each mask is a single bit below bit 22, so the order decides only the order of output: 0x6
// prints "referenced|writeback".
constexpr trace_print_flags pageflag_names[] = {
    {0x1, "locked"},        {0x80, "waiters"},       {0x400, "error"},      {0x4, "referenced"},
    {0x8, "uptodate"},      {0x10, "dirty"},         {0x20, "lru"},         {0x100, "active"},
    {0x200, "workingset"},  {0x800, "slab"},         {0x1000, "owner_priv_1"}, {0x2000, "arch_1"},
    {0x4000, "reserved"},   {0x8000, "private"},     {0x10000, "private_2"}, {0x2, "writeback"},
    {0x40, "head"},         {0x20000, "mappedtodisk"}, {0x40000, "reclaim"}, {0x80000, "swapbacked"},
    {0x100000, "unevictable"}, {0x200000, "mlocked"}, {0, nullptr},
};

// Matched against the complement of the page type, so a name stands for a bit that is clear in the
// stored word.
constexpr trace_print_flags pagetype_names[] = {
    {0x800, "hugetlb"}, {0x100, "offline"}, {0x400, "guard"}, {0x200, "table"}, {0x80, "buddy"},
    {0, nullptr},
};

// Single bits again. A bit with no entry, such as 0x800, is left over and printed as a number:
// 0x803 gives "read|write|" and then 0x800.
constexpr trace_print_flags vmaflag_names[] = {
    {0x1, "read"},           {0x2, "write"},          {0x4, "exec"},          {0x8, "shared"},
    {0x10, "mayread"},       {0x20, "maywrite"},      {0x40, "mayexec"},      {0x80, "mayshare"},
    {0x100, "growsdown"},    {0x200, "uffd_missing"}, {0x400, "pfnmap"},      {0x1000, "uffd_wp"},
    {0x2000, "locked"},      {0x4000, "io"},          {0x8000, "seqread"},    {0x10000, "randread"},
    {0x20000, "dontcopy"},   {0x40000, "dontexpand"}, {0x80000, "lockonfault"}, {0x100000, "account"},
    {0x200000, "noreserve"}, {0x400000, "hugetlb"},   {0x800000, "sync"},     {0x1000000, "sao"},
    {0x2000000, "wipeonfork"}, {0x4000000, "dontdump"}, {0x10000000, "mixedmap"}, {0x20000000, "hugepage"},
    {0x40000000, "nohugepage"}, {0x80000000, "mergeable"}, {0, nullptr},
};

// Combined masks come before their parts, so the combination is named.
constexpr trace_print_flags gfpflag_names[] = {
    {0x1c24ca, "GFP_TRANSHUGE"},
    {0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
    {0x100cca, "GFP_HIGHUSER_MOVABLE"},
    {0x100cc2, "GFP_HIGHUSER"},
    {0x100cc0, "GFP_USER"},
    {0x400cc0, "GFP_KERNEL_ACCOUNT"},
    {0xcc0, "GFP_KERNEL"},
    {0xc40, "GFP_NOFS"},
    {0x820, "GFP_ATOMIC"},
    {0xc00, "GFP_NOIO"},
    {0x800, "GFP_NOWAIT"},
    {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"},
    {0x4, "GFP_DMA32"},
    {0x20, "__GFP_HIGH"},
    {0x40, "__GFP_IO"},
    {0x80, "__GFP_FS"},
    {0x2000, "__GFP_NOWARN"},
    {0x4000, "__GFP_RETRY_MAYFAIL"},
    {0x8000, "__GFP_NOFAIL"},
    {0x10000, "__GFP_NORETRY"},
    {0x40000, "__GFP_COMP"},
    {0x100, "__GFP_ZERO"},
    {0x80000, "__GFP_NOMEMALLOC"},
    {0x20000, "__GFP_MEMALLOC"},
    {0x100000, "__GFP_HARDWALL"},
    {0x200000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"},
    {0x8, "__GFP_MOVABLE"},
    {0x400000, "__GFP_ACCOUNT"},
    {0x1000, "__GFP_WRITE"},
    {0xc00, "__GFP_RECLAIM"},
    {0x400, "__GFP_DIRECT_RECLAIM"},
    {0x800, "__GFP_KSWAPD_RECLAIM"},
    {0x800000, "__GFP_ZEROTAGS"},
    {0, nullptr},
};

// Page-flag fields above the flag bits; only the zone has bits in this build.
struct page_flags_field {
    // Zero means the field has no bits, and format_page_flags leaves it out.
    int width;
    int shift;
    // Applied after the shift, so it is the field's mask moved down to bit 0.
    unsigned long mask;
    format_spec fspec;
    const char* name;
};

// Printed in this order after the flag names. The zone is bit 31, so a word with 0x80000000 set
// ends in "zone=1".
constexpr page_flags_field pff[] = {
    {0, 0, 0, default_dec_spec, "section"},
    {0, 0, 0, default_dec_spec, "node"},
    {1, 31, 0x1, default_dec_spec, "zone"},
    {0, 0, 0, default_flag_spec, "lastcpupid"},
    {0, 0, 0, default_flag_spec, "kasantag"},
};

// Keeps the low 22 bits, 0x3fffff. Without it the zone bit would reach format_flags and come out
// as an unnamed leftover number.
constexpr unsigned long PAGEFLAGS_MASK = (1ul << 22) - 1;

// Walks the table once, taking the bits of each matching entry out of flags, and prints what is
// left as one number. For the allocation flags 0xdc0, "GFP_KERNEL" takes 0xcc0 and "__GFP_ZERO"
// takes the remaining 0x100, giving "GFP_KERNEL|__GFP_ZERO". A zero word prints nothing.
vsp_pos format_flags(vsp_pos buf, unsigned long flags, const trace_print_flags* names)
{
    for (; flags && names->name; names++) {
        const unsigned long mask = names->mask;
        // Testing for any common bit would be wrong for combined masks: 0x40 alone would then
        // print as "GFP_KERNEL".
        if ((flags & mask) != mask)
            continue;
        buf = string(buf, names->name, default_str_spec);
        // Stops later entries from naming the same bits again, as "__GFP_IO" would after
        // "GFP_KERNEL".
        flags &= ~mask;
        // Bits that remain are certain to produce another name or the final number, so the
        // separator never trails.
        if (flags)
            buf = put_char(buf, '|');
    }
    if (flags)
        buf = number(buf, flags, default_flag_spec);
    return buf;
}

// Writes the whole word as a number, then its decoded form in parentheses. The word 0x80000009
// decodes to "locked|uptodate|zone=1".
vsp_pos format_page_flags(vsp_pos buf, unsigned long flags)
{
    const unsigned long main_flags = flags & PAGEFLAGS_MASK;
    // Set once something stands inside the parentheses, so that the next item is preceded by '|'.
    bool append = false;

    buf = number(buf, flags, default_flag_spec);
    buf = put_char(buf, '(');
    if (main_flags) {
        buf = format_flags(buf, main_flags, pageflag_names);
        append = true;
    }
    for (const page_flags_field& f : pff) {
        if (!f.width)
            continue;
        if (append)
            buf = put_char(buf, '|');
        buf = string(buf, f.name, default_str_spec);
        buf = put_char(buf, '=');
        buf = number(buf, (flags >> f.shift) & f.mask, f.fspec);
        append = true;
    }
    return put_char(buf, ')');
}

// The number shown is the stored word, while the names come from its complement, because a type is
// marked by clearing its bit.
vsp_pos format_page_type(vsp_pos buf, unsigned int page_type)
{
    buf = number(buf, page_type, default_flag_spec);
    buf = put_char(buf, '(');
    // Only values below -128 have a cleared bit above the low seven. 0xffffff7f is -129 and its
    // complement 0x80 prints "buddy"; 0xffffffff is -1 and leaves the parentheses empty.
    if (int(page_type) < -128)
        buf = format_flags(buf, ~page_type, pagetype_names);
    return put_char(buf, ')');
}

// Writes the path from the root down to the node by looking up each ancestor by its distance. It
// uses the default string spec, so the conversion's precision does not shorten a full name.
vsp_pos fwnode_full_name_string(fwnode_handle* fwnode, vsp_pos buf)
{
    // Depth 0 is the node itself. The counter is signed so that it can drop to -1 and end the
    // loop.
    for (int depth = int(fwnode_count_parents(fwnode)); depth >= 0; depth--) {
        fwnode_handle* node = fwnode_get_nth_parent(fwnode, unsigned(depth));
        buf = string(buf, fwnode_get_name_prefix(node), default_str_spec);
        buf = string(buf, fwnode_get_name(node), default_str_spec);
        // fwnode_get_nth_parent returns a counted reference, at depth 0 too, so each round has to
        // drop its own.
        fwnode_handle_put(node);
    }
    return buf;
}

// tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1. With raw set, the
// stored 124 and 0 are printed.
vsp_pos date_str(vsp_pos buf, const rtc_time* tm, bool raw)
{
    // Printed as unsigned numbers, so added as unsigned: a record's fields
    // are any ints, and the offsets must not overflow them.
    unsigned year = unsigned(tm->tm_year) + (raw ? 0u : 1900u);
    unsigned mon = unsigned(tm->tm_mon) + (raw ? 0u : 1u);
    buf = number(buf, year, default_dec04_spec);
    buf = put_char(buf, '-');
    buf = number(buf, mon, default_dec02_spec);
    buf = put_char(buf, '-');
    return number(buf, unsigned(tm->tm_mday), default_dec02_spec);
}

// Hours, minutes and seconds carry no offset, so raw changes nothing here.
vsp_pos time_str(vsp_pos buf, const rtc_time* tm, bool raw)
{
    buf = number(buf, unsigned(tm->tm_hour), default_dec02_spec);
    buf = put_char(buf, ':');
    buf = number(buf, unsigned(tm->tm_min), default_dec02_spec);
    buf = put_char(buf, ':');
    return number(buf, unsigned(tm->tm_sec), default_dec02_spec);
}

// Reads the option letters, then writes the date, the time or both. By default both appear, joined
// by 'T', with the offsets applied.
vsp_pos rtc_str(vsp_pos buf, const rtc_time* tm, format_spec fspec, const char* fmt)
{
    bool have_t = true, have_d = true;
    bool raw = false, iso8601_separator = true;
    // The letters at 0 and 1 chose the conversion; options start at 2.
    int count = 2;

    // At most one of 'd' and 't' is taken, so at least one half is always printed.
    switch (fmt[count]) {
    case 'd': have_t = false; count++; break;
    case 't': have_d = false; count++; break;
    }
    // Accepts 'r' and 's' in either order and repeated. Any other character stops the scan,
    // including the terminating zero, so it never reads past the format's end.
    for (bool found = true; found;) {
        switch (fmt[count++]) {
        case 'r': raw = true; break;
        case 's': iso8601_separator = false; break;
        default: found = false; break;
        }
    }
    if (have_d)
        buf = date_str(buf, tm, raw);
    // The separator belongs only between two halves; 's' makes it a space.
    if (have_d && have_t)
        buf = put_char(buf, iso8601_separator ? 'T' : ' ');
    if (have_t)
        buf = time_str(buf, tm, raw);
    return buf;
}

// Any 64-bit count is broken down exactly, so a stamp far from 1970 (a
// corrupt one read from storage, say) prints its own date, not a wrapped one.
vsp_pos time64_str(vsp_pos buf, time64_t time, format_spec fspec, const char* fmt)
{
    tm cal;
    // The zero offset gives UTC.
    time64_to_tm(time, 0, &cal);
    const rtc_time rtc = {
        .tm_sec = cal.tm_sec,
        .tm_min = cal.tm_min,
        .tm_hour = cal.tm_hour,
        .tm_mday = cal.tm_mday,
        .tm_mon = cal.tm_mon,
        .tm_year = int(cal.tm_year),
        .tm_wday = cal.tm_wday,
        .tm_yday = cal.tm_yday,
        .tm_isdst = 0,
    };
    return rtc_str(buf, &rtc, fspec, fmt);
}

}  // namespace

// Builds the whole text in a local buffer and then copies it out with the caller's spec, so that
// width and precision apply to the text as a whole. 'R' names the flags; 'r' prints them as a
// number.
vsp_pos resource_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    // The width includes the "0x" prefix: 6 leaves four digits for a port, and 10 leaves eight for
    // a memory address. Bus numbers have two digits and no prefix.
    constexpr format_spec io_spec = make_spec(0, 6, SPECIAL | SMALL | ZEROPAD, 16, -1);
    constexpr format_spec mem_spec = make_spec(0, 10, SPECIAL | SMALL | ZEROPAD, 16, -1);
    constexpr format_spec bus_spec = make_spec(0, 2, SMALL | ZEROPAD, 16, -1);
    // The precision of 10 cuts longer words. The longest one used, " disabled", has 9 characters.
    constexpr format_spec str_spec = make_spec(0, -1, LEFT, 0, 10);
    constexpr size_t rsrc_buf_size = 2 * sizeof(resource_size_t) + 4;
    constexpr size_t flag_buf_size = 2 * sizeof(unsigned long);
    constexpr size_t decoded_buf_size = sizeof("[mem - 64bit pref window disabled]");
    constexpr size_t raw_buf_size = sizeof("[mem - flags 0x]");
    // Sized for the longer of the decoded and raw layouts, counting two numbers in each. With
    // 4-byte types that is the larger of 59 and 49. A longer word or a new suffix must be added to
    // the sample strings above.
    char sym[max(2 * rsrc_buf_size + decoded_buf_size, 2 * rsrc_buf_size + flag_buf_size + raw_buf_size)];
    vsp_pos p = vsp_start(sym, sizeof(sym));
    bool decode = fmt[0] == 'R';
    const format_spec* specp;

    if (check_pointer(&buf, ptr, fspec))
        return buf;
    const auto* res = static_cast<const resource*>(ptr);

    p = put_char(p, '[');
    // The first type bit found decides the label and the number format, so the order of these
    // tests matters if several are set.
    if (res->flags & IORESOURCE_IO) {
        p = string_nocheck(p, "io  ", str_spec);
        specp = &io_spec;
    } else if (res->flags & IORESOURCE_MEM) {
        p = string_nocheck(p, "mem ", str_spec);
        specp = &mem_spec;
    } else if (res->flags & IORESOURCE_IRQ) {
        p = string_nocheck(p, "irq ", str_spec);
        specp = &default_dec_spec;
    } else if (res->flags & IORESOURCE_DMA) {
        p = string_nocheck(p, "dma ", str_spec);
        specp = &default_dec_spec;
    } else if (res->flags & IORESOURCE_BUS) {
        p = string_nocheck(p, "bus ", str_spec);
        specp = &bus_spec;
    } else {
        p = string_nocheck(p, "??? ", str_spec);
        specp = &mem_spec;
        // With no known type the flags are printed as a number even for 'R', so the reader can see
        // which bits were set.
        decode = false;
    }
    // An unset resource has no assigned address to show, so its size is printed instead. The raw
    // form still prints start and end.
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        p = string_nocheck(p, "size ", str_spec);
        p = number(p, resource_size(res), *specp);
    } else {
        p = number(p, res->start, *specp);
        // A range of one value, such as a single interrupt, is printed once.
        if (res->start != res->end) {
            p = put_char(p, '-');
            p = number(p, res->end, *specp);
        }
    }
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64)
            p = string_nocheck(p, " 64bit", str_spec);
        if (res->flags & IORESOURCE_PREFETCH)
            p = string_nocheck(p, " pref", str_spec);
        if (res->flags & IORESOURCE_WINDOW)
            p = string_nocheck(p, " window", str_spec);
        if (res->flags & IORESOURCE_DISABLED)
            p = string_nocheck(p, " disabled", str_spec);
    } else {
        p = string_nocheck(p, " flags ", str_spec);
        p = number(p, res->flags, default_flag_spec);
    }
    p = put_char(p, ']');
    // string_nocheck below reads sym as a C string, so it must be terminated first.
    terminate(p);
    return string_nocheck(buf, sym, fspec);
}

// Collects up to four names, the dentry's own first and then its ancestors', and writes them in
// reverse with '/' between. For c in a/b, a depth of 2 collects "c" and "b" and prints "b/c".
vsp_pos dentry_name(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    // Room for the largest depth letter, '4'. Accepting a larger digit requires a larger array.
    const char* array[4];
    const char* s;
    const dentry* d = static_cast<const dentry*>(ptr);
    const dentry* p;
    int depth;
    int i, n;

    switch (fmt[1]) {
    case '2': case '3': case '4':
        depth = fmt[1] - '0';
        break;
    default:
        depth = 1;
    }

    // Held until the last character is copied, because the array keeps pointers to the names and
    // not copies of them.
    rcu_read_lock();
    for (i = 0; i < depth; i++, d = p) {
        // Each ancestor is checked as well as the first dentry. This early exit must release the
        // read lock.
        if (check_pointer(&buf, d, fspec)) {
            rcu_read_unlock();
            return buf;
        }
        // A rename may change the parent and name meanwhile, so each is loaded exactly once.
        p = READ_ONCE(d->d_parent);
        array[i] = reinterpret_cast<const char*>(READ_ONCE(d->d_name.name));
        // A root is its own parent. Reached as an ancestor, it becomes an empty name, so the path
        // starts with a single '/'; asked for directly, it keeps its own name.
        if (p == d) {
            if (i)
                array[i] = "";
            i++;
            break;
        }
    }
    s = array[--i];
    // A precision of -1 never equals n and so sets no limit. Otherwise it limits the whole path,
    // slashes included.
    for (n = 0; n != fspec.precision; n++) {
        char c = *s++;
        if (!c) {
            if (!i)
                break;
            // The end of one name becomes the '/' before the next, nearer name.
            c = '/';
            s = array[--i];
        }
        buf = put_char(buf, c);
    }
    rcu_read_unlock();
    return widen_string(buf, n, fspec);
}

// Only the file pointer is checked here; dentry_name checks the dentry it gets.
vsp_pos file_dentry_name(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, ptr, fspec))
        return buf;
    return dentry_name(buf, static_cast<const file*>(ptr)->f_path.dentry, fspec, fmt);
}

// Writes the disk's name and, for a partition, its number. Partition number 0 stands for the whole
// disk and adds nothing.
vsp_pos bdev_name(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, ptr, fspec))
        return buf;
    const auto* bdev = static_cast<const block_device*>(ptr);
    const gendisk* hd = bdev->bd_disk;
    buf = string(buf, hd->disk_name, fspec);
    if (bdev->bd_partno) {
        size_t len = strnlen(hd->disk_name, DISK_NAME_LEN);
        // A 'p' keeps the two numbers apart: partition 2 of "nvme0n1" is "nvme0n1p2", while
        // partition 1 of "sda" is "sda1". The length test protects the index when the name is
        // empty.
        if (len && vsp_isdigit(hd->disk_name[len - 1]))
            buf = put_char(buf, 'p');
        buf = number(buf, bdev->bd_partno, fspec);
    }
    return buf;
}

// Writes one part for each letter after 'F', joined by ':'. Padding waits until the end, so the
// field width covers the joined text.
vsp_pos device_node_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    static constexpr char node_letters[] = "fnpPFcC";
    // strchr also finds the terminating zero, so c is tested first; otherwise the loop below would
    // run past the end of the format.
    auto is_node_letter = [](char c) { return c && strchr(node_letters, c); };

    if (fmt[0] != 'F')
        return error_string(buf, "(%pO?)", fspec);
    if (check_pointer(&buf, ptr, fspec))
        return buf;

    auto* dn = static_cast<device_node*>(const_cast<void*>(ptr));
    const vsp_pos buf_start = buf;
    format_spec str_spec = fspec;
    // Without this each part would be padded to the full width by itself. The precision stays and
    // limits single strings.
    str_spec.field_width = -1;

    fmt++;
    // With no part letter, the full name is printed. The replacement string also ends the loop
    // after one part.
    if (!is_node_letter(*fmt))
        fmt = "f";
    for (bool pass = false; is_node_letter(*fmt); fmt++, pass = true) {
        if (pass)
            buf = put_char(buf, ':');
        switch (*fmt) {
        case 'f':
            buf = fwnode_full_name_string(of_fwnode_handle(dn), buf);
            break;
        case 'n': {
            const char* p = fwnode_get_name(of_fwnode_handle(dn));
            const char* at = strchr(p, '@');
            // The name stops at its unit address, and sooner if the
            // conversion's precision says so.
            int name_len = int(at ? at - p : ptrdiff_t(strlen(p)));
            format_spec name_spec = str_spec;
            // Takes the shorter of the two limits: "serial@1000" prints "serial" without a
            // precision and "ser" with a precision of 3.
            if (name_spec.precision < 0 || name_spec.precision > name_len)
                name_spec.precision = name_len;
            buf = string(buf, p, name_spec);
            break;
        }
        case 'p':
            buf = number(buf, unsigned(dn->phandle), default_dec_spec);
            break;
        case 'P': {
            const char* p = fwnode_get_name(of_fwnode_handle(dn));
            // Unlike 'n', this part keeps the unit address. A name of one character or none is
            // shown as "/", which covers the root.
            if (strlen(p) < 2)
                p = "/";
            buf = string(buf, p, str_spec);
            break;
        }
        case 'F': {
            char tbuf[5];
            // Each flag has a fixed place, with '-' when clear, so a node that is only dynamic and
            // populated prints "D-P-".
            tbuf[0] = of_node_check_flag(dn, OF_DYNAMIC) ? 'D' : '-';
            tbuf[1] = of_node_check_flag(dn, OF_NODE_DETACHED) ? 'd' : '-';
            tbuf[2] = of_node_check_flag(dn, OF_NODE_POPULATED) ? 'P' : '-';
            tbuf[3] = of_node_check_flag(dn, OF_NODE_POPULATED_BUS) ? 'B' : '-';
            tbuf[4] = '\0';
            buf = string_nocheck(buf, tbuf, str_spec);
            break;
        }
        case 'c': {
            property* prop = of_find_property(dn, "compatible", nullptr);
            const char* p = of_prop_next_string(prop, nullptr);
            // Without a first string the part stays empty, though a ':' before it has already been
            // written.
            if (p)
                buf = string(buf, p, str_spec);
            break;
        }
        case 'C': {
            property* prop = of_find_property(dn, "compatible", nullptr);
            bool has_mult = false;
            // Each string is quoted and the strings are joined by commas, so two entries a and b
            // print as "a","b".
            for (const char* p = of_prop_next_string(prop, nullptr); p; p = of_prop_next_string(prop, p)) {
                if (has_mult)
                    buf = put_char(buf, ',');
                buf = put_char(buf, '"');
                buf = string(buf, p, str_spec);
                buf = put_char(buf, '"');
                has_mult = true;
            }
            break;
        }
        }
    }
    return widen_string(buf, int(vsp_since(buf_start, buf)), fspec);
}

// Expects 'w' first. A following 'P' selects the node's own name; anything else selects the full
// path.
vsp_pos fwnode_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (fmt[0] != 'w')
        return error_string(buf, "(%pf?)", fspec);
    if (check_pointer(&buf, ptr, fspec))
        return buf;

    auto* fwnode = static_cast<fwnode_handle*>(const_cast<void*>(ptr));
    const vsp_pos buf_start = buf;
    format_spec str_spec = fspec;
    // As for device-tree nodes, the width is applied once, to the finished text.
    str_spec.field_width = -1;
    if (fmt[1] == 'P')
        buf = string(buf, fwnode_get_name(fwnode), str_spec);
    else
        buf = fwnode_full_name_string(fwnode, buf);
    return widen_string(buf, int(vsp_since(buf_start, buf)), fspec);
}

// The pointer leads to the flag word and is not the word itself. The second letter also fixes the
// type that is read, so the caller's variable must match: unsigned int for 't', gfp_t for 'g',
// unsigned long for 'p' and 'v'.
vsp_pos flags_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, ptr, fspec))
        return buf;

    unsigned long flags;
    const trace_print_flags* names;
    switch (fmt[1]) {
    case 'p':
        return format_page_flags(buf, *static_cast<const unsigned long*>(ptr));
    case 't':
        return format_page_type(buf, *static_cast<const unsigned int*>(ptr));
    case 'v':
        flags = *static_cast<const unsigned long*>(ptr);
        names = vmaflag_names;
        break;
    case 'g':
        flags = gfp_bits(*static_cast<const gfp_t*>(ptr));
        names = gfpflag_names;
        break;
    default:
        return error_string(buf, "(%pG?)", fspec);
    }
    return format_flags(buf, flags, names);
}

// 'R' takes a broken-down rtc_time and 'T' a count of seconds, which is first broken down. Both
// end in rtc_str and accept the same options.
vsp_pos time_and_date(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, ptr, fspec))
        return buf;
    switch (fmt[1]) {
    case 'R':
        return rtc_str(buf, static_cast<const rtc_time*>(ptr), fspec, fmt);
    case 'T':
        return time64_str(buf, *static_cast<const time64_t*>(ptr), fspec, fmt);
    default:
        return error_string(buf, "(%pt?)", fspec);
    }
}

}  // namespace orvek
