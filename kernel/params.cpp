// Kernel parameters: the command-line parser that applies words to a table
// of named, typed parameters, the standard parameter types, and their files
// in /sys/module/<name>/parameters.
#include <orvek/bug.h>
#include <orvek/cmdline.h>
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/list.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/mutex.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/completion.h>

namespace orvek {

namespace {

// Turns parameter text into typed values and back, for the command line and for sysfs. parse_args
// cuts a line into words and parse_one finds the table entry, whose operations convert the value;
// sysfs files reach the same operations through param_attr_show and param_attr_store. Both paths
// hold the owning module's parameter lock, or the one below for built-in code, while an operation
// runs. String values may be heap copies, tracked on one list under its own spinlock.
// param_sysfs_init must have made module_kset before the built-in parameters get their files.
constinit mutex builtin_param_lock = {};

mutex* param_lock_of(module* mod) { return mod ? &mod->param_lock : &builtin_param_lock; }

// Array elements are handled one by one through their own operations, so the caller must hold the
// lock over the whole list; this stops the kernel if it does not.
void check_kparam_locked(module* mod) { BUG_ON(!mutex_is_locked(param_lock_of(mod))); }

// Heap copies of charp values, so that replacing one frees only copies.
struct param_string_copy {
    // The list node sits in front of the text, in the same allocation. Users hold only the address
    // of val, and maybe_kfree_parameter finds the node by comparing that address.
    list_head list;
    char val[];
};

LIST_HEAD(param_copies);
spinlock_t param_copies_lock;

// The size must include the terminator. The allocation may sleep, so it is done before the
// spinlock is taken.
char* kmalloc_parameter(size_t size)
{
    auto* p = static_cast<param_string_copy*>(kmalloc(sizeof(param_string_copy) + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    spin_guard guard(&param_copies_lock);
    list_add(&p->list, &param_copies);
    return p->val;
}

// A pointer that is not on the list, such as null, a literal default or a piece of the command
// line, matches nothing and is left alone. That lets callers pass whatever the parameter holds
// now.
void maybe_kfree_parameter(void* param)
{
    spin_guard guard(&param_copies_lock);
    param_string_copy* p;
    list_for_each_entry(p, &param_copies, list) {
        if (p->val == param) {
            list_del(&p->list);
            kfree(p);
            // The loop must end here: its next step would read the node just freed.
            break;
        }
    }
}

char dash2underscore(char c) { return c == '-' ? '_' : c; }

// Called before the set operation, so the taint is there even when the value is then refused.
void param_check_unsafe(const kernel_param* kp)
{
    if (kp->flags & PARAM_UNSAFE) {
        pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
}

// The first entry whose name matches decides. A match outside the level range returns 0 and is
// skipped silently, so that a pass over the same line for other levels does not report it as
// unknown. Only a name with no match at all goes to handle_unknown, or gives -ENOENT without one.
int parse_one(char* param, char* val, const char* doing, const kernel_param* params, unsigned num_params,
              s16 min_level, s16 max_level, void* arg,
              int (*handle_unknown)(char* param, char* val, const char* doing, void* arg))
{
    for (unsigned i = 0; i < num_params; ++i) {
        if (!parameq(param, params[i].name))
            continue;
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        // A bare name reaches the set operation as a null value, so only types marked
        // PARAMOPS_NOARG may get it; the integer and string setters use the value untested.
        if (!val && !(params[i].ops->flags & PARAMOPS_NOARG))
            return -EINVAL;
        kernel_param_lock(params[i].mod);
        param_check_unsafe(&params[i]);
        int err = params[i].ops->set(val, &params[i]);
        kernel_param_unlock(params[i].mod);
        return err;
    }
    if (handle_unknown)
        return handle_unknown(param, val, doing, arg);
    return -ENOENT;
}

}  // namespace

// Does not look for the end of the strings: n must not reach past the end of both when they are
// equal so far. Dashes and underscores count as the same character.
bool parameqn(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

// The + 1 compares the terminator too, so "log" does not match "log_level", while "log-level"
// does. If b is the shorter one, its terminator is the mismatch that stops the loop.
bool parameq(const char* a, const char* b) { return parameqn(a, b, strlen(a) + 1); }

// Returns null when all words were accepted, an ERR_PTR for the last one that failed, or, at a
// bare "--", the text after it. A failure is logged and parsing goes on with the next word.
// Callers must tell an error pointer from the remaining text.
char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num, s16 min_level,
                 s16 max_level, void* arg, int (*unknown)(char* param, char* val, const char* doing, void* arg))
{
    char* err = nullptr;
    while (*args && isspace(static_cast<unsigned char>(*args)))
        ++args;
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        // An earlier error takes precedence over the remaining text, so the caller does not see
        // that "--" was found.
        if (!val && !strcmp(param, "--"))
            return err ?: args;
        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        // Early in boot interrupts must stay off; this names the option whose set operation turned
        // them on.
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
        switch (ret) {
        case 0:
            // Applies to the while loop, not the switch, and so skips the error assignment below.
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
            break;
        }
        err = static_cast<char*>(ERR_PTR(ret));
    }
    return err;
}

// Integer types.

namespace {

// Base 0 lets the prefix choose: "16", "0x10" and "020" all store 16. The parser's result is the
// return value, so a bad or out-of-range number reaches parse_args as its error.
template <typename T, typename P>
int set_integer(const char* val, const kernel_param* kp, P parse)
{
    return parse(val, 0, static_cast<T*>(kp->arg));
}

}  // namespace

// Makes the set and get functions and the operations table for one integer type. The lambda gives
// each parser the same call shape for set_integer. Flags of 0 mean that a value is required, and
// the newline in the get format is what param_array_get later replaces by a comma.
#define STANDARD_PARAM_DEF(name, type, format, parser)                                              \
    int param_set_##name(const char* val, const kernel_param* kp)                                  \
    {                                                                                               \
        return set_integer<type>(val, kp, [](const char* s, unsigned b, type* r) { return parser(s, b, r); }); \
    }                                                                                               \
    int param_get_##name(char* buffer, const kernel_param* kp)                                     \
    {                                                                                               \
        return scnprintf(buffer, PARAM_GET_BUF, format "\n", *static_cast<type*>(kp->arg));        \
    }                                                                                               \
    const kernel_param_ops param_ops_##name = {                                                     \
        .flags = 0, .set = param_set_##name, .get = param_get_##name, .free = nullptr}

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);
// Shares the parser of uint and differs only in output: 31 reads back as 0x00001f, the width of 8
// counting the prefix.
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint);

// For set operations that need bounds, both inclusive. The number is parsed into a local first, so
// a refused value leaves the parameter as it was.
int param_set_uint_minmax(const char* val, const kernel_param* kp, unsigned min, unsigned max)
{
    if (!val)
        return -EINVAL;
    unsigned num;
    int ret = kstrtouint(val, 0, &num);
    if (ret)
        return ret;
    if (num < min || num > max)
        return -EINVAL;
    *static_cast<unsigned*>(kp->arg) = num;
    return 0;
}

// Strings.

int param_set_charp(const char* val, const kernel_param* kp)
{
    constexpr size_t MAX_CHARP = 1024;
    char** slot = static_cast<char**>(kp->arg);
    // The limit excludes the terminator: 1024 characters pass, 1025 do not. strnlen stops one past
    // the limit, enough to tell the two apart.
    if (strnlen(val, MAX_CHARP + 1) > MAX_CHARP) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    // Done after the length check, so that a text that is too long leaves the old value in place.
    // If the allocation below fails, the old copy is already gone and the slot is null.
    maybe_kfree_parameter(*slot);
    // Before the allocator runs, the slot points straight at the caller's text, which must then
    // stay in memory. Such a pointer is not on the copies list, so a later set replaces it without
    // freeing it.
    if (slab_is_available()) {
        *slot = kmalloc_parameter(strlen(val) + 1);
        if (!*slot)
            return -ENOMEM;
        strcpy(*slot, val);
    } else {
        *slot = const_cast<char*>(val);
    }
    return 0;
}

int param_get_charp(char* buffer, const kernel_param* kp)
{
    return scnprintf(buffer, PARAM_GET_BUF, "%s\n", *static_cast<char**>(kp->arg));
}

// Gets the address of the slot, not the string. A default that was never replaced is not on the
// list and is not freed.
void param_free_charp(void* arg) { maybe_kfree_parameter(*static_cast<char**>(arg)); }

const kernel_param_ops param_ops_charp = {
    .flags = 0, .set = param_set_charp, .get = param_get_charp, .free = param_free_charp};

int param_set_copystring(const char* val, const kernel_param* kp)
{
    const param_string* kps = kp->str;
    // maxlen counts the terminator, so a buffer of 8 takes 7 characters. The text is refused
    // rather than cut, and the old value stays.
    if (strlen(val) + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}

int param_get_string(char* buffer, const kernel_param* kp)
{
    return scnprintf(buffer, PARAM_GET_BUF, "%s\n", kp->str->string);
}

const kernel_param_ops param_ops_string = {.flags = 0, .set = param_set_copystring, .get = param_get_string};

// Booleans: a missing value counts as "1".

namespace {

int parse_bool(const char* val, bool* v) { return kstrtobool(val ?: "1", v); }

}  // namespace

int param_set_bool(const char* val, const kernel_param* kp) { return parse_bool(val, static_cast<bool*>(kp->arg)); }

int param_get_bool(char* buffer, const kernel_param* kp)
{
    return scnprintf(buffer, PARAM_GET_BUF, "%c\n", *static_cast<bool*>(kp->arg) ? 'Y' : 'N');
}

const kernel_param_ops param_ops_bool = {.flags = PARAMOPS_NOARG, .set = param_set_bool, .get = param_get_bool};

// A switch that goes one way: false may become true, and true cannot be taken back. Writing false
// is accepted while the value is still false and gives -EROFS afterwards.
int param_set_bool_enable_only(const char* val, const kernel_param* kp)
{
    bool* stored = static_cast<bool*>(kp->arg);
    bool v;
    int err = parse_bool(val, &v);
    if (err)
        return err;
    if (!v && *stored)
        return -EROFS;
    if (v)
        *stored = true;
    return 0;
}

const kernel_param_ops param_ops_bool_enable_only = {
    .flags = PARAMOPS_NOARG, .set = param_set_bool_enable_only, .get = param_get_bool};

int param_set_invbool(const char* val, const kernel_param* kp)
{
    bool v;
    int err = parse_bool(val, &v);
    if (!err)
        *static_cast<bool*>(kp->arg) = !v;
    return err;
}

int param_get_invbool(char* buffer, const kernel_param* kp)
{
    return scnprintf(buffer, PARAM_GET_BUF, "%c\n", *static_cast<bool*>(kp->arg) ? 'N' : 'Y');
}

// Flags of 0 make parse_one refuse the bare name, although the setter itself would read a missing
// value as "1" and store false.
const kernel_param_ops param_ops_invbool = {.flags = 0, .set = param_set_invbool, .get = param_get_invbool};

// Accepts boolean text but stores 0 or 1 in an int, so its operations table reads it back with
// param_get_int, as a digit and not as Y or N.
int param_set_bint(const char* val, const kernel_param* kp)
{
    bool v;
    int err = parse_bool(val, &v);
    if (!err)
        *static_cast<int*>(kp->arg) = v;
    return err;
}

const kernel_param_ops param_ops_bint = {.flags = PARAMOPS_NOARG, .set = param_set_bint, .get = param_get_int};

// Arrays: a comma list of elements of one type.

namespace {

// Cuts the text at each comma in place, so the memory behind val must be writable. "1,2,3" makes
// three set calls, with kp.arg moving on by elemsize each time. An empty text still counts as one
// empty element. On an error the elements before it stay stored, and num tells how many there are.
int param_array_parse(module* mod, const char* name, const char* val, unsigned min, unsigned max, void* elem,
                      unsigned elemsize, int (*set)(const char*, const kernel_param*), s8 level, unsigned* num)
{
    kernel_param kp = {.name = name, .mod = mod, .ops = nullptr, .perm = 0, .level = level, .flags = 0, .arg = elem};
    *num = 0;
    char* text = const_cast<char*>(val);
    bool more;
    do {
        // Checked before the element is parsed, so nothing is written past the end of the array.
        if (*num == max) {
            pr_err("%s: can only take %i arguments\n", name, int(max));
            return -EINVAL;
        }
        const char* comma = strchr(text, ',');
        size_t len = comma ? size_t(comma - text) : strlen(text);
        // Read before the terminator overwrites the comma, since the loop condition needs to know
        // whether one stood here.
        more = text[len] == ',';
        text[len] = '\0';
        check_kparam_locked(mod);
        int ret = set(text, &kp);
        if (ret != 0)
            return ret;
        kp.arg = static_cast<char*>(kp.arg) + elemsize;
        ++*num;
        text += len + 1;
    } while (more);
    if (*num < min) {
        pr_err("%s: needs at least %i arguments\n", name, int(min));
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int param_array_set(const char* val, const kernel_param* kp)
{
    const param_array* arr = kp->arr;
    unsigned temp_num;
    // Without a count field of its own the array still needs somewhere to count, hence the
    // temporary; param_array_get and param_array_free then take all max elements as present.
    return param_array_parse(kp->mod, kp->name, val, 1, arr->max, arr->elem, arr->elemsize, arr->ops->set, kp->level,
                       arr->num ?: &temp_num);
}

// An element's get operation may fill a whole buffer of its own, so each
// element is written apart and joined on only while it fits the caller's
// buffer whole with the terminator; the elements after are left out.
int param_array_get(char* buffer, const kernel_param* kp)
{
    const param_array* arr = kp->arr;
    char* elem_text = static_cast<char*>(kmalloc(PARAM_GET_BUF, GFP_KERNEL));
    if (!elem_text)
        return -ENOMEM;
    // A copy, so that arg can be pointed at each element in turn while the name and module stay
    // those of the array.
    kernel_param p = *kp;
    int off = 0;
    unsigned count = arr->num ? *arr->num : arr->max;
    for (unsigned i = 0; i < count; ++i) {
        p.arg = static_cast<char*>(arr->elem) + arr->elemsize * i;
        check_kparam_locked(p.mod);
        int ret = arr->ops->get(elem_text, &p);
        if (ret < 0) {
            kfree(elem_text);
            return ret;
        }
        // Equality also stops the loop: the last byte is needed for the terminator.
        if (unsigned(off) + unsigned(ret) >= PARAM_GET_BUF)
            break;
        // Each element's text ends in a newline, which becomes the separator: "1\n" followed by
        // "2\n" gives "1,2\n".
        if (i && off)
            buffer[off - 1] = ',';
        memcpy(buffer + off, elem_text, size_t(ret));
        off += ret;
    }
    kfree(elem_text);
    buffer[off] = '\0';
    return off;
}

void param_array_free(void* arg)
{
    auto* arr = static_cast<const param_array*>(arg);
    // Integer elements own no memory, so there is nothing to walk.
    if (!arr->ops->free)
        return;
    unsigned count = arr->num ? *arr->num : arr->max;
    for (unsigned i = 0; i < count; ++i)
        arr->ops->free(static_cast<char*>(arr->elem) + arr->elemsize * i);
}

const kernel_param_ops param_array_ops = {
    .flags = 0, .set = param_array_set, .get = param_array_get, .free = param_array_free};

// Locking and release.

void kernel_param_lock(module* mod) { mutex_lock(param_lock_of(mod)); }
void kernel_param_unlock(module* mod) { mutex_unlock(param_lock_of(mod)); }

// Hands free the arg pointer, not the parameter: the string slot for charp, the param_array for an
// array. It takes no lock itself.
void module_destroy_params(const kernel_param* params, unsigned num)
{
    for (unsigned i = 0; i < num; ++i)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}

// The /sys/module tree.

struct param_attribute {
    // param_attr_show and param_attr_store get only this member and go back to the whole record
    // through container_of.
    module_attribute mattr;
    const kernel_param* param;
};

// The "parameters" group of one object: its attribute list points at the
// records that follow.
struct param_attr_group {
    unsigned num;
    attribute_group grp;
    param_attribute attrs[];
};

// Null until param_sysfs_init has run, and still null if that failed, which
// param_sysfs_builtin_init tests.
kset* module_kset;

namespace {

module_kobject* to_module_kobject(kobject* kobj) { return container_of(kobj, module_kobject, kobj); }
module_attribute* to_module_attr(attribute* attr) { return container_of(attr, module_attribute, attr); }
param_attribute* to_param_attr(module_attribute* mattr) { return container_of(mattr, param_attribute, mattr); }

// The lock is chosen by the object's module, while array operations check the one named in the
// parameter, so both must name the same module.
ssize_t param_attr_show(module_attribute* mattr, module_kobject* mk, char* buf)
{
    const kernel_param* kp = to_param_attr(mattr)->param;
    if (!kp->ops->get)
        return -EPERM;
    kernel_param_lock(mk->mod);
    int count = kp->ops->get(buf, kp);
    kernel_param_unlock(mk->mod);
    return count;
}

// Success reports the whole length as consumed, so the writer does not come back with a remainder.
// As on the command line, an unsafe parameter taints before the value is tried.
ssize_t param_attr_store(module_attribute* mattr, module_kobject* mk, const char* buf, size_t len)
{
    const kernel_param* kp = to_param_attr(mattr)->param;
    if (!kp->ops->set)
        return -EPERM;
    kernel_param_lock(mk->mod);
    param_check_unsafe(kp);
    int err = kp->ops->set(buf, kp);
    kernel_param_unlock(mk->mod);
    return err ?: ssize_t(len);
}

// sysfs knows only the bare kobject and attribute; this recovers the outer records and passes the
// call on to the attribute's own function, or gives -EIO if it has none.
ssize_t module_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    module_attribute* mattr = to_module_attr(attr);
    return mattr->show ? mattr->show(mattr, to_module_kobject(kobj), buf) : -EIO;
}

ssize_t module_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len)
{
    module_attribute* mattr = to_module_attr(attr);
    return mattr->store ? mattr->store(mattr, to_module_kobject(kobj), buf, len) : -EIO;
}

const sysfs_ops module_sysfs_ops = {.show = module_attr_show, .store = module_attr_store};

// Only tells a waiter that the last reference is gone. The memory is not freed here, since the
// object may be embedded in a module.
void module_kobj_release(kobject* kobj)
{
    module_kobject* mk = to_module_kobject(kobj);
    if (mk->kobj_completion)
        complete(mk->kobj_completion);
}

// Lets events through for objects of the module type alone; other kinds placed in the set stay
// silent.
int uevent_filter(const kobject* kobj) { return kobj->ktype == &module_ktype; }

const kset_uevent_ops module_uevent_ops = {.filter = uevent_filter};

constexpr umode_t WRITE_BITS = 0222;

// Adds one parameter to the object's group; the group is not (re)created in
// sysfs here. The list is rebuilt because the records may move.
int add_sysfs_param(module_kobject* mk, const kernel_param* kp, const char* name)
{
    // A parameter with no permission bits has no file, so callers must skip it first.
    BUG_ON(!kp->perm);
    if (!mk->mp) {
        mk->mp = static_cast<param_attr_group*>(kzalloc(sizeof(param_attr_group), GFP_KERNEL));
        if (!mk->mp)
            return -ENOMEM;
        mk->mp->grp.name = "parameters";
        mk->mp->grp.attrs = static_cast<attribute**>(kzalloc(sizeof(attribute*), GFP_KERNEL));
        if (!mk->mp->grp.attrs)
            return -ENOMEM;
    }
    unsigned num = mk->mp->num + 1;
    auto* mp = static_cast<param_attr_group*>(
        krealloc(mk->mp, sizeof(param_attr_group) + num * sizeof(param_attribute), GFP_KERNEL));
    if (!mp)
        return -ENOMEM;
    // Stored at once, because krealloc may have freed the old block. If the next allocation fails,
    // the attribute list may still point at the old records, so after an error the group may only
    // be freed, not used.
    mk->mp = mp;
    // One pointer more than there are records, for the null that ends the list.
    auto* attrs = static_cast<attribute**>(krealloc(mp->grp.attrs, (num + 1) * sizeof(attribute*), GFP_KERNEL));
    if (!attrs)
        return -ENOMEM;
    mp->grp.attrs = attrs;
    mp->num = num;
    param_attribute* pa = &mp->attrs[num - 1];
    *pa = {};
    pa->param = kp;
    pa->mattr.show = param_attr_show;
    // A parameter without write bits never gets a store, whatever the
    // file's mode becomes later.
    pa->mattr.store = (kp->perm & WRITE_BITS) ? param_attr_store : nullptr;
    // Only the pointer is kept, so the name must live as long as the file; the callers here pass
    // part of kp->name.
    pa->mattr.attr.name = name;
    pa->mattr.attr.mode = kp->perm;
    for (unsigned i = 0; i < num; ++i)
        mp->grp.attrs[i] = &mp->attrs[i].mattr.attr;
    mp->grp.attrs[num] = nullptr;
    return 0;
}

// Also copes with a group left half built by add_sysfs_param, and with none at all. Clearing the
// pointer makes a later module_param_sysfs_remove do nothing.
void free_module_param_attrs(module_kobject* mk)
{
    if (mk->mp)
        kfree(mk->mp->grp.attrs);
    kfree(mk->mp);
    mk->mp = nullptr;
}

// The object of a built-in prefix, found or made, with a reference the
// caller drops.
module_kobject* locate_module_kobject(const char* name)
{
    if (kobject* kobj = kset_find_obj(module_kset, name))
        return to_module_kobject(kobj);
    auto* mk = static_cast<module_kobject*>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
    BUG_ON(!mk);
    // A null module makes the show and store functions take the lock for built-in parameters.
    mk->mod = nullptr;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (!err)
        err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
    if (err) {
        // The type's release does not free: the record goes here.
        kobject_put(&mk->kobj);
        kfree(mk);
        pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // Kept for ever, and one reference for the caller as for a found one.
    kobject_get(&mk->kobj);
    return mk;
}

void kernel_add_sysfs_param(const char* name, const kernel_param* kp, size_t name_skip)
{
    module_kobject* mk = locate_module_kobject(name);
    if (!mk)
        return;
    // The group is made again with the new attribute in it.
    if (mk->mp)
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    // The old group had to leave sysfs first, since this call may move the records its files point
    // to. name_skip drops the object prefix from the file name.
    int err = add_sysfs_param(mk, kp, kp->name + name_skip);
    BUG_ON(err);
    err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    BUG_ON(err);
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
}

}  // namespace

module_kobject* lookup_or_create_module_kobject(const char* name) { return locate_module_kobject(name); }

const kobj_type module_ktype = {.release = module_kobj_release, .sysfs_ops = &module_sysfs_ops};

// All records are added before the group is created, because each addition may move the earlier
// ones. With no visible parameter no group is made. On an error the records are freed, so the
// caller has nothing to undo here.
int module_param_sysfs_setup(module* mod, const kernel_param* kparam, unsigned num_params)
{
    bool params = false;
    for (unsigned i = 0; i < num_params; ++i) {
        if (!kparam[i].perm)
            continue;
        if (int err = add_sysfs_param(&mod->sysfs_obj, &kparam[i], kparam[i].name)) {
            free_module_param_attrs(&mod->sysfs_obj);
            return err;
        }
        params = true;
    }
    if (!params)
        return 0;
    int err = sysfs_create_group(&mod->sysfs_obj.kobj, &mod->sysfs_obj.mp->grp);
    if (err)
        free_module_param_attrs(&mod->sysfs_obj);
    return err;
}

void module_param_sysfs_remove(module* mod)
{
    if (!mod->sysfs_obj.mp)
        return;
    // The files go before the records, because an open file would still lead to them.
    sysfs_remove_group(&mod->sysfs_obj.kobj, &mod->sysfs_obj.mp->grp);
    free_module_param_attrs(&mod->sysfs_obj);
}

namespace {

void param_sysfs_builtin()
{
    // The bounds are those of the section holding the built-in parameters; the null test covers an
    // image without one.
    for (const kernel_param* kp = __start___param; kp && kp < __stop___param; ++kp) {
        if (!kp->perm)
            continue;
        // "printk.time" is "time" of the object "printk"; a bare name
        // belongs to "kernel".
        constexpr size_t MAX_OBJECT_NAME = 64;
        char modname[MAX_OBJECT_NAME];
        size_t name_skip = 0;
        if (const char* dot = strchr(kp->name, '.')) {
            // For "printk.time" the dot is at 6, so name_skip is 7: a copy size of 7 holds
            // "printk" and its terminator, and name + 7 is "time". A prefix over 63 characters is
            // cut to fit.
            name_skip = size_t(dot - kp->name) + 1;
            strscpy(modname, kp->name, min(name_skip, sizeof modname));
        } else {
            strscpy(modname, "kernel", sizeof modname);
        }
        kernel_add_sysfs_param(modname, kp, name_skip);
    }
}

}  // namespace

int param_sysfs_init()
{
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        pr_warn("%s (%d): error creating kset\n", "kernel/params", __LINE__);
        return -ENOMEM;
    }
    return 0;
}
// An earlier initcall level than the late one that fills in the built-in parameters, which need
// the set to exist.
subsys_initcall(param_sysfs_init);

int param_sysfs_builtin_init()
{
    if (!module_kset)
        return -ENOMEM;
    param_sysfs_builtin();
    return 0;
}
late_initcall(param_sysfs_builtin_init);

// The array functions are not exported by name here; modules reach them through param_array_ops.
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_ushort);
EXPORT_SYMBOL(param_ops_long);
EXPORT_SYMBOL(param_ops_ulong);
EXPORT_SYMBOL(param_ops_byte);
EXPORT_SYMBOL(param_ops_short);
EXPORT_SYMBOL(param_ops_string);
EXPORT_SYMBOL(param_array_ops);
EXPORT_SYMBOL(param_free_charp);
EXPORT_SYMBOL(param_get_bool);
EXPORT_SYMBOL(param_get_byte);
EXPORT_SYMBOL(param_get_charp);
EXPORT_SYMBOL(param_get_hexint);
EXPORT_SYMBOL(param_get_int);
EXPORT_SYMBOL(param_get_invbool);
EXPORT_SYMBOL(param_get_long);
EXPORT_SYMBOL(param_get_short);
EXPORT_SYMBOL(param_get_string);
EXPORT_SYMBOL(param_get_uint);
EXPORT_SYMBOL(param_get_ullong);
EXPORT_SYMBOL(param_get_ulong);
EXPORT_SYMBOL(param_get_ushort);
EXPORT_SYMBOL(param_ops_bint);
EXPORT_SYMBOL(param_ops_bool_enable_only);
EXPORT_SYMBOL(param_ops_hexint);
EXPORT_SYMBOL(param_ops_invbool);
EXPORT_SYMBOL(param_ops_ullong);
EXPORT_SYMBOL(param_set_bint);
EXPORT_SYMBOL(param_set_bool);
EXPORT_SYMBOL(param_set_bool_enable_only);
EXPORT_SYMBOL(param_set_byte);
EXPORT_SYMBOL(param_set_charp);
EXPORT_SYMBOL(param_set_copystring);
EXPORT_SYMBOL(param_set_hexint);
EXPORT_SYMBOL(param_set_int);
EXPORT_SYMBOL(param_set_invbool);
EXPORT_SYMBOL(param_set_long);
EXPORT_SYMBOL(param_set_short);
EXPORT_SYMBOL(param_set_uint);
EXPORT_SYMBOL(param_set_uint_minmax);
EXPORT_SYMBOL(param_set_ullong);
EXPORT_SYMBOL(param_set_ulong);
EXPORT_SYMBOL(param_set_ushort);

}  // namespace orvek
