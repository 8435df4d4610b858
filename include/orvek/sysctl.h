// Tunables under /proc/sys: tables of named entries, each with its value, its
// mode and the handler that reads or writes it as text.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>
#include <orvek/wait.h>

#include <cstddef>

namespace orvek {

struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct completion;

// Reads (write 0) the entry's value as text into buffer, at most *lenp bytes,
// or parses and stores (write 1) *lenp bytes of text. On return *lenp is the
// number of bytes produced or consumed and *ppos has advanced by it.
using proc_handler_fn = int(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// The change record of an entry whose changes can be waited for: writers
// bump event through proc_sys_poll_notify, pollers sleep on wait.
struct ctl_table_poll {
    atomic_t event;
    waitqueue_head wait;
};

#define DEFINE_CTL_TABLE_POLL(name) \
    ::orvek::ctl_table_poll name = {.event = {}, .wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}

enum : int {
    SYSCTL_TABLE_TYPE_DEFAULT = 0,
    // A directory that stays empty (a mount point); see
    // register_sysctl_mount_point.
    SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY = 1,
};

// One entry; a table ends at the first entry without a name or after the
// number of entries given at registration, whichever comes first.
struct ctl_table {
    const char* procname;
    void* data;
    int maxlen;
    // Permission bits; directory and link entries made by the tree also
    // carry their type bits.
    umode_t mode;
    int type;  // SYSCTL_TABLE_TYPE_*
    proc_handler_fn* proc_handler;
    ctl_table_poll* poll;
    void* extra1;  // minimum for the min/max handlers
    void* extra2;  // maximum
};

// A tree node of one entry; node i of a header belongs to entry i.
struct ctl_node {
    rb_node node;
    ctl_table_header* header;
};

// The handle of one registered table, one directory or one link table. All
// counters and the tree links are guarded by sysctl_lock.
struct ctl_table_header {
    struct ctl_table* ctl_table;  // first entry
    int ctl_table_size;           // entries given at registration
    int used;                     // callers inside an entry right now
    int count;   // lifetime: the registration plus one per /proc inode
    int nreg;    // registration references (see drop_sysctl_table)
    // Null while live; set once unregistration has begun (a completion the
    // last user signals, or a marker that is never completed).
    completion* unregistering;
    const struct ctl_table* ctl_table_arg;  // as the registrant passed it
    ctl_table_root* root;
    ctl_table_set* set;
    ctl_dir* parent;  // null for a set's root directory
    ctl_node* node;   // one per entry, behind the header
    hlist_head inodes;  // the /proc inodes that refer to the header
    rcu_callback rcu;   // releases the header once count falls to 0
};

// A directory: its header (a one-entry table naming the directory) and the
// nodes of every entry inserted in it, from any header, by name.
struct ctl_dir {
    ctl_table_header header;
    rb_root root;
};

struct ctl_table_set {
    // Non-zero when the calling task may see the set; null: always.
    int (*is_seen)(ctl_table_set* set);
    ctl_dir dir;
};

struct ctl_table_root {
    ctl_table_set default_set;
    // The set of the calling task; null: the default set.
    ctl_table_set* (*lookup)(ctl_table_root* root);
    // May change the owner of new inodes.
    void (*set_ownership)(ctl_table_header* head, kuid_t* uid, kgid_t* gid);
    // The mode to check instead of the entry's.
    int (*permissions)(ctl_table_header* head, const ctl_table* table);
};

// Shared bound values for extra1 / extra2: 0, 1, 2, 3, 4, 100, 200, 1000,
// 3000, the largest int, 65535 and -1, in this order; 0, 1 and the largest
// long.
ORVEK_C_BEGIN
extern const int sysctl_vals[12];
extern const unsigned long sysctl_long_vals[3];
ORVEK_C_END
inline constexpr const int* SYSCTL_ZERO = &sysctl_vals[0];
inline constexpr const int* SYSCTL_ONE = &sysctl_vals[1];
inline constexpr const int* SYSCTL_TWO = &sysctl_vals[2];
inline constexpr const int* SYSCTL_THREE = &sysctl_vals[3];
inline constexpr const int* SYSCTL_FOUR = &sysctl_vals[4];
inline constexpr const int* SYSCTL_ONE_HUNDRED = &sysctl_vals[5];
inline constexpr const int* SYSCTL_TWO_HUNDRED = &sysctl_vals[6];
inline constexpr const int* SYSCTL_ONE_THOUSAND = &sysctl_vals[7];
inline constexpr const int* SYSCTL_THREE_THOUSAND = &sysctl_vals[8];
inline constexpr const int* SYSCTL_INT_MAX = &sysctl_vals[9];
inline constexpr const int* SYSCTL_MAXOLDUID = &sysctl_vals[10];
inline constexpr const int* SYSCTL_NEG_ONE = &sysctl_vals[11];

// What a write at a non-zero file position means.
constexpr int SYSCTL_WRITES_LEGACY = -1;  // taken as if at position 0
constexpr int SYSCTL_WRITES_WARN = 0;     // the same, with a one-time warning
constexpr int SYSCTL_WRITES_STRICT = 1;   // numbers ignore it, strings append

ORVEK_C_BEGIN
extern int sysctl_writes_strict;

// Every handler: entry, direction (0 read, 1 write), kernel buffer, length
// (in: room or bytes written; out: bytes produced or consumed) and position.
// A read at a non-zero position, a null data pointer, maxlen 0 or length 0
// produce nothing and succeed. Numbers are unsigned 32-bit with an optional
// '-', in base 16 ("0x"), 8 (leading '0') or 10, separated by white space;
// a malformed or out-of-range number is -EINVAL.

// A string of at most maxlen - 1 bytes; a write stops at a NUL or newline and,
// in strict mode, continues the string at the file position.
int proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// One bool (maxlen 1, else -EINVAL), shown and written as an int.
int proc_dobool(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// maxlen / 4 ints, tab-separated when read. A write stores the values given
// in turn; a refused value stops it with -EINVAL, earlier ones stay stored.
int proc_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// As proc_dointvec; a value below *extra1 or above *extra2 (either may be
// null) is -EINVAL and not stored.
int proc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Ints holding jiffies, shown and written in seconds.
int proc_dointvec_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Ints holding jiffies, shown and written in USER_HZ ticks.
int proc_dointvec_userhz_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Ints holding jiffies, shown and written in milliseconds.
int proc_dointvec_ms_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// As the previous, with the bounds (in jiffies) of extra1 and extra2.
int proc_dointvec_ms_jiffies_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// The conversion of do_proc_douintvec: a write checks and stores *lvalp in
// *valp, a read fetches it; non-zero refuses the value.
using uint_conv_fn = int(unsigned long* lvalp, unsigned* valp, int write, void* data);
// Exactly one unsigned int (maxlen 4 to 7, else -EINVAL); a sign is -EINVAL.
// A successful write leaves *lenp and *ppos as they were: the whole text
// counts as consumed.
int do_proc_douintvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos,
                      uint_conv_fn* conv, void* data);
int proc_douintvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// As proc_douintvec, within the unsigned bounds of extra1 and extra2.
int proc_douintvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// One byte (maxlen 1), bounded by extra1 / extra2 (unsigned ints, 0 .. 255
// when absent; a bound above 255 is -EINVAL).
int proc_dou8vec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// maxlen / 4 unsigned longs within the bounds of extra1 and extra2; a sign is
// -EINVAL.
int proc_doulongvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Unsigned longs holding jiffies, shown and written in milliseconds.
int proc_doulongvec_ms_jiffies_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// data points to a pointer to a bitmap of maxlen bits, shown and written as a
// list of bit numbers and ranges ("1,3-5"). A write at position 0 replaces the
// bitmap, a later one adds to it; -ENOMEM without memory for the copy.
int proc_do_large_bitmap(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// The taint mask; a write (CAP_SYS_ADMIN, else -EPERM) adds taint flags.
int proc_taint(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// The process that receives Ctrl-Alt-Del; -ESRCH for an id that names none.
int proc_do_cad_pid(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// The SysRq enable mask.
int sysrq_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// The static key of data as 0 or 1; a write needs CAP_SYS_ADMIN (-EPERM).
int proc_do_static_key(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// Registers the base tables "kernel" and "vm"; called once by the /proc/sys
// set-up before any initcall.
int sysctl_init_bases();
ORVEK_C_END

ORVEK_C_BEGIN
// ---- The tree ---------------------------------------------------------------
// Registration returns the header, or null (after logging why) when a check
// of the table fails, a directory of the path cannot be found or made, a name
// is already taken, the target directory is permanently empty or memory runs
// out; the tree is then as before. Empty path components are skipped; a null
// or empty path is the set's root directory. May sleep.
ctl_table_header* __register_sysctl_table(ctl_table_set* set, const char* path, ctl_table* table,
                                          size_t table_size);
// In the default set.
ctl_table_header* register_sysctl_sz(const char* path, ctl_table* table, size_t table_size);
// As register_sysctl_sz; a failure is also logged with the table's name.
ctl_table_header* __register_sysctl_init(const char* path, ctl_table* table, const char* table_name,
                                         size_t table_size);
// Makes the directory at path permanently empty (a mount point).
ctl_table_header* register_sysctl_mount_point(const char* path);
// Drops the registration (null is ignored); waits for callers still inside
// an entry of the table, then takes its entries out of the tree, and removes
// the directories that become empty. May sleep.
void unregister_sysctl_table(ctl_table_header* header);
void setup_sysctl_set(ctl_table_set* set, ctl_table_root* root, int (*is_seen)(ctl_table_set* set));
// Warns when the set still holds entries.
void retire_sysctl_set(ctl_table_set* set);

// Use references: a grab gives -ENOENT once the header is unregistering.
ctl_table_header* sysctl_head_grab(ctl_table_header* head);
void sysctl_head_finish(ctl_table_header* head);

// The live entry name in the default set's directory path ("vm",
// "fs/inotify"), or null.
ctl_table* find_sysctl_entry(const char* path, const char* name);
// The entry path/name of the set the root's lookup gives the calling task,
// when that task sees the set; *mode gets the mode checked for the task.
ctl_table* sysctl_set_find_entry(ctl_table_root* root, const char* path, const char* name, umode_t* mode);

// ---- /proc/sys and the command line -----------------------------------------
// Counts a change of the record's value and wakes its pollers (null ignored).
void proc_sys_poll_notify(ctl_table_poll* poll);
// Applies the "sysctl." options of the command line and their aliases.
void do_sysctl_args();
// Whether the boot parameter is an alias of a sysctl option.
bool sysctl_is_alias(const char* param);
ORVEK_C_END

template <size_t N>
inline ctl_table_header* register_sysctl_init(const char* path, ctl_table (&table)[N], const char* table_name)
{
    return __register_sysctl_init(path, table, table_name, N);
}
template <size_t N>
inline ctl_table_header* register_sysctl(const char* path, ctl_table (&table)[N])
{
    return register_sysctl_sz(path, table, N);
}

}  // namespace orvek
