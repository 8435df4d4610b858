// The sysctl tree: every registered table hangs in a tree of directories by
// its path, each directory keeping the entries of all headers inserted in it
// in one red-black tree by name. Tables of other sets (per-namespace copies)
// are reached from the default tree through link entries.
//
// Counting: `nreg` keeps a header in the tree (a directory's counts what
// leans on it), `used` counts callers inside an entry, which unregistration
// waits for, and `count` keeps the memory (the registration plus each /proc
// inode). The lock is dropped only to allocate, to wait for users and to
// invalidate dentries; every step looks the tree up again after that.
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include "internal.h"
#include "proc_sysctl.h"

namespace orvek {

constinit spinlock_t sysctl_lock = {};

namespace {

constexpr umode_t SYSCTL_DIR_MODE = S_IFDIR | 0555;
constexpr umode_t SYSCTL_LINK_MODE = S_IFLNK | 0777;

constinit ctl_table root_table[1] = {{.procname = "", .mode = SYSCTL_DIR_MODE}};

// Stored in `unregistering` when nobody was inside the header; never
// completed, since no new user can enter once it is set.
constinit completion unregistering_marker = {};

}  // namespace

constinit ctl_table_root sysctl_table_root = {
    .default_set = {
                    .dir = {.header = {.ctl_table = root_table,
                                       .ctl_table_size = 1,
                                       .used = 0,
                                       .count = 1,
                                       .nreg = 1,
                                       .root = &sysctl_table_root,
                                       .set = &sysctl_table_root.default_set,
                                       .inodes = {},
                                       .rcu = {}},
                            .root = {}}},
};

constinit ctl_table sysctl_mount_point[1] = {{.type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY}};

int sysctl_namecmp(const char* name1, size_t len1, const char* name2, size_t len2)
{
    int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);
    if (cmp)
        return cmp;
    return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

ctl_table* sysctl_find_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, size_t namelen)
{
    rb_node* node = dir->root.rb_node;
    while (node) {
        ctl_node* cn = container_of(node, ctl_node, node);
        ctl_table* entry = sysctl_node_entry(cn);
        int cmp = sysctl_namecmp(name, namelen, entry->procname, strlen(entry->procname));
        if (cmp < 0) {
            node = node->left;
        } else if (cmp > 0) {
            node = node->right;
        } else {
            *phead = cn->header;
            return entry;
        }
    }
    return nullptr;
}

bool sysctl_use_table(ctl_table_header* p)
{
    if (unlikely(p->unregistering))
        return false;
    p->used++;
    return true;
}

void sysctl_unuse_table(ctl_table_header* p)
{
    if (!--p->used && unlikely(p->unregistering))
        complete(p->unregistering);
}

ctl_table_set* sysctl_lookup_header_set(ctl_table_root* root)
{
    ctl_table_set* set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root);
    return set;
}

namespace {

ctl_table_set* default_set() { return &sysctl_table_root.default_set; }

// The directory's path below its set's root, each name followed by "/", as
// continuations of the current log line.
void sysctl_print_dir(ctl_dir* dir)
{
    if (dir->header.parent) {
        sysctl_print_dir(dir->header.parent);
        pr_cont("%s/", dir->header.ctl_table[0].procname);
    }
}

void init_header(ctl_table_header* head, ctl_table_root* root, ctl_table_set* set, ctl_node* node,
                 ctl_table* table, size_t table_size)
{
    head->ctl_table = table;
    head->ctl_table_size = int(table_size);
    head->ctl_table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->node = node;
    INIT_HLIST_HEAD(&head->inodes);
    if (node) {
        for (size_t i = 0; i < table_size && table[i].procname; i++)
            node[i].header = head;
    }
}

// Calls fn(entry) for each entry of the header: up to the first one without
// a name, at most ctl_table_size.
template <typename Fn>
void for_each_table_entry(ctl_table_header* head, Fn fn)
{
    for (int i = 0; i < head->ctl_table_size && head->ctl_table[i].procname; i++)
        fn(&head->ctl_table[i]);
}

int insert_entry(ctl_table_header* head, ctl_table* entry)
{
    rb_node* node = &head->node[entry - head->ctl_table].node;
    rb_node** p = &head->parent->root.rb_node;
    rb_node* parent = nullptr;
    const char* name = entry->procname;
    size_t namelen = strlen(name);
    while (*p) {
        parent = *p;
        ctl_table* parent_entry = sysctl_node_entry(container_of(parent, ctl_node, node));
        int cmp = sysctl_namecmp(name, namelen, parent_entry->procname, strlen(parent_entry->procname));
        if (cmp < 0) {
            p = &(*p)->left;
        } else if (cmp > 0) {
            p = &(*p)->right;
        } else {
            pr_err("sysctl duplicate entry: ");
            sysctl_print_dir(head->parent);
            pr_cont("%s\n", entry->procname);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->root);
    return 0;
}

void erase_entry(ctl_table_header* head, ctl_table* entry)
{
    rb_node* node = &head->node[entry - head->ctl_table].node;
    rb_erase(node, &head->parent->root);
}

void erase_header(ctl_table_header* head) { for_each_table_entry(head, [&](ctl_table* e) { erase_entry(head, e); }); }

void drop_sysctl_table(ctl_table_header* header);

// The name's directory in dir, or -ENOENT, or -ENOTDIR for a file entry.
ctl_dir* find_subdir(ctl_dir* dir, const char* name, size_t namelen)
{
    ctl_table_header* head;
    ctl_table* entry = sysctl_find_entry(&head, dir, name, namelen);
    if (!entry)
        return ERR_PTR<ctl_dir>(-ENOENT);
    if (!S_ISDIR(entry->mode))
        return ERR_PTR<ctl_dir>(-ENOTDIR);
    return sysctl_dir_of(head);
}

// ---- Links from the default tree to other sets ----------------------------------

bool links_match(const ctl_table* link, const ctl_table* entry, const ctl_table_root* root)
{
    if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
        return true;
    return S_ISLNK(link->mode) && link->data == root;
}

// Whether every entry of header already has its partner in dir; if so each
// partner's header takes one registration reference.
bool get_links(ctl_dir* dir, ctl_table_header* header, ctl_table_root* link_root)
{
    if (header->ctl_table_size == 0 || sysctl_is_perm_empty_ctl_header(header))
        return true;
    for (int i = 0; i < header->ctl_table_size && header->ctl_table[i].procname; i++) {
        ctl_table* entry = &header->ctl_table[i];
        ctl_table_header* tmp_head;
        ctl_table* link = sysctl_find_entry(&tmp_head, dir, entry->procname, strlen(entry->procname));
        if (!link || !links_match(link, entry, link_root))
            return false;
    }
    for_each_table_entry(header, [&](ctl_table* entry) {
        ctl_table_header* tmp_head;
        sysctl_find_entry(&tmp_head, dir, entry->procname, strlen(entry->procname));
        tmp_head->nreg++;
    });
    return true;
}

// One allocation: the header, a node and a link entry per entry of head, the
// terminator and the names.
ctl_table_header* new_links(ctl_dir* dir, ctl_table_header* head)
{
    size_t nr_entries = 0, name_bytes = 0;
    for_each_table_entry(head, [&](ctl_table* entry) {
        nr_entries++;
        name_bytes += strlen(entry->procname) + 1;
    });
    size_t size = sizeof(ctl_table_header) + sizeof(ctl_node) * nr_entries +
                  sizeof(ctl_table) * (nr_entries + 1) + name_bytes;
    auto* links = static_cast<ctl_table_header*>(kzalloc(size, GFP_KERNEL_ACCOUNT));
    if (!links)
        return nullptr;
    auto* node = reinterpret_cast<ctl_node*>(links + 1);
    auto* link_table = reinterpret_cast<ctl_table*>(node + nr_entries);
    char* link_name = reinterpret_cast<char*>(&link_table[nr_entries + 1]);
    ctl_table* link = link_table;
    for_each_table_entry(head, [&](ctl_table* entry) {
        size_t len = strlen(entry->procname) + 1;
        memcpy(link_name, entry->procname, len);
        link->procname = link_name;
        link->mode = SYSCTL_LINK_MODE;
        link->data = head->root;
        link_name += len;
        link++;
    });
    init_header(links, dir->header.root, dir->header.set, node, link_table, size_t(head->ctl_table_size));
    links->nreg = int(nr_entries);
    return links;
}

int insert_header(ctl_dir* dir, ctl_table_header* header);

// Makes (or takes references on) the partners in the default tree of a
// header of another set. Called with the lock held; may drop it.
int insert_links(ctl_table_header* head)
{
    if (head->set == default_set())
        return 0;
    ctl_dir* core_parent = sysctl_xlate_dir(default_set(), head->parent);
    if (IS_ERR(core_parent))
        return 0;
    if (get_links(core_parent, head, head->root))
        return 0;

    core_parent->header.nreg++;
    spin_unlock(&sysctl_lock);
    ctl_table_header* links = new_links(core_parent, head);
    spin_lock(&sysctl_lock);

    int err = -ENOMEM;
    if (links) {
        err = 0;
        if (get_links(core_parent, head, head->root)) {
            kfree(links);
        } else {
            err = insert_header(core_parent, links);
            if (err)
                kfree(links);
        }
    }
    drop_sysctl_table(&core_parent->header);
    return err;
}

void put_links(ctl_table_header* header)
{
    if (header->set == default_set())
        return;
    ctl_dir* core_parent = sysctl_xlate_dir(default_set(), header->parent);
    if (IS_ERR(core_parent))
        return;
    for_each_table_entry(header, [&](ctl_table* entry) {
        ctl_table_header* link_head;
        ctl_table* link = sysctl_find_entry(&link_head, core_parent, entry->procname, strlen(entry->procname));
        if (link && links_match(link, entry, header->root)) {
            drop_sysctl_table(link_head);
        } else {
            pr_err("sysctl link missing during unregister: ");
            sysctl_print_dir(header->parent);
            pr_cont("%s\n", entry->procname);
        }
    });
}

// ---- Insertion and removal -------------------------------------------------------

int insert_header(ctl_dir* dir, ctl_table_header* header)
{
    // A permanently empty directory takes nothing.
    if (sysctl_is_perm_empty_ctl_header(&dir->header))
        return -EROFS;
    if (sysctl_is_perm_empty_ctl_header(header)) {
        if (!RB_EMPTY_ROOT(&dir->root))
            return -EINVAL;
        dir->header.ctl_table[0].type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
    }

    dir->header.nreg++;
    header->parent = dir;
    int err = insert_links(header);
    if (!err) {
        int i = 0;
        for (; i < header->ctl_table_size && header->ctl_table[i].procname; i++) {
            err = insert_entry(header, &header->ctl_table[i]);
            if (err)
                break;
        }
        if (!err)
            return 0;
        // Only the entries before the refused one are in the tree.
        while (i-- > 0)
            erase_entry(header, &header->ctl_table[i]);
        put_links(header);
    }
    if (header->ctl_table == sysctl_mount_point)
        dir->header.ctl_table[0].type = SYSCTL_TABLE_TYPE_DEFAULT;
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

// Called with the lock held; returns with it held, having dropped it while
// waiting for users and invalidating dentries.
void start_unregistering(ctl_table_header* p)
{
    if (unlikely(p->used)) {
        completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
        // The waiter's completion goes out of scope; nobody can enter now.
        spin_guard guard(&sysctl_lock);
        p->unregistering = &unregistering_marker;
    } else {
        p->unregistering = &unregistering_marker;
        spin_unlock(&sysctl_lock);
    }
    proc_invalidate_siblings_dcache(&p->inodes, &sysctl_lock);
    spin_lock(&sysctl_lock);
    erase_header(p);
}

void free_head(ctl_table_header* head) { kfree_rcu(head, rcu); }

// Drops one registration reference; at the last one the header leaves the
// tree and its directory loses the reference the header held. Lock held.
void drop_sysctl_table(ctl_table_header* header)
{
    for (;;) {
        ctl_dir* parent = header->parent;
        if (--header->nreg)
            return;
        if (parent) {
            put_links(header);
            start_unregistering(header);
        }
        if (!--header->count)
            free_head(header);
        if (!parent)
            return;
        header = &parent->header;
    }
}

// One allocation: the directory, its node, a two-entry table and the name.
ctl_dir* new_dir(ctl_table_set* set, const char* name, size_t namelen)
{
    size_t size = sizeof(ctl_dir) + sizeof(ctl_node) + sizeof(ctl_table) * 2 + namelen + 1;
    auto* dir = static_cast<ctl_dir*>(kzalloc(size, GFP_KERNEL_ACCOUNT));
    if (!dir)
        return nullptr;
    auto* node = reinterpret_cast<ctl_node*>(dir + 1);
    auto* table = reinterpret_cast<ctl_table*>(node + 1);
    char* new_name = reinterpret_cast<char*>(table + 2);
    memcpy(new_name, name, namelen);
    table[0].procname = new_name;
    table[0].mode = SYSCTL_DIR_MODE;
    init_header(&dir->header, set->dir.header.root, set, node, table, 1);
    return dir;
}

// The subdirectory name of dir, made when missing, with a walking reference;
// the walking reference on dir is dropped. Called without the lock.
ctl_dir* get_subdir(ctl_dir* dir, const char* name, size_t namelen)
{
    ctl_table_set* set = dir->header.set;
    ctl_dir* new_ = nullptr;
    ctl_dir* subdir;

    spin_lock(&sysctl_lock);
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    spin_unlock(&sysctl_lock);
    new_ = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = ERR_PTR<ctl_dir>(-ENOMEM);
    if (!new_)
        goto failed;

    // Somebody may have made it while the lock was dropped.
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    if (int err = insert_header(dir, &new_->header)) {
        subdir = ERR_PTR<ctl_dir>(err);
        goto failed;
    }
    subdir = new_;
found:
    subdir->header.nreg++;
failed:
    if (IS_ERR(subdir)) {
        pr_err("sysctl could not get directory: ");
        sysctl_print_dir(dir);
        pr_cont("%*.*s %ld\n", int(namelen), int(namelen), name, PTR_ERR(subdir));
    }
    drop_sysctl_table(&dir->header);
    if (new_)
        drop_sysctl_table(&new_->header);
    spin_unlock(&sysctl_lock);
    return subdir;
}

// ---- The table check ----------------------------------------------------------

[[gnu::format(printf, 3, 4)]] int sysctl_err(const char* path, const ctl_table* table, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {.fmt = fmt, .args = &args};
    pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
    va_end(args);
    return -EINVAL;
}

int sysctl_check_table_array(const char* path, const ctl_table* table)
{
    int err = 0;
    if (table->proc_handler == proc_douintvec || table->proc_handler == proc_douintvec_minmax) {
        if (table->maxlen != int(sizeof(unsigned int)))
            err |= sysctl_err(path, table, "array not allowed");
    }
    if (table->proc_handler == proc_dou8vec_minmax || table->proc_handler == proc_dobool) {
        if (table->maxlen != int(sizeof(u8)))
            err |= sysctl_err(path, table, "array not allowed");
    }
    return err;
}

bool is_value_handler(proc_handler_fn* h)
{
    proc_handler_fn* const handlers[] = {
        proc_dostring,        proc_dobool,
        proc_dointvec,        proc_douintvec,
        proc_douintvec_minmax, proc_dointvec_minmax,
        proc_dou8vec_minmax,  proc_dointvec_jiffies,
        proc_dointvec_userhz_jiffies, proc_dointvec_ms_jiffies,
        proc_doulongvec_minmax, proc_doulongvec_ms_jiffies_minmax,
    };
    for (proc_handler_fn* v : handlers)
        if (h == v)
            return true;
    return false;
}

// Every fault of every entry is reported before the registration fails.
int sysctl_check_table(const char* path, ctl_table_header* header)
{
    int error = 0;
    for_each_table_entry(header, [&](ctl_table* entry) {
        if (is_value_handler(entry->proc_handler)) {
            if (!entry->data)
                error = sysctl_err(path, entry, "No data");
            else if (!entry->maxlen)
                error = sysctl_err(path, entry, "No maxlen");
            else
                error |= sysctl_check_table_array(path, entry);
        }
        if (!entry->proc_handler)
            error = sysctl_err(path, entry, "No proc_handler");
        if ((entry->mode & 0666) != entry->mode)
            error = sysctl_err(path, entry, "bogus .mode 0%o", unsigned(entry->mode));
    });
    return error;
}

// The directory at path below dir (lock held), or null.
ctl_dir* walk_path(ctl_dir* dir, const char* path)
{
    for (const char* name = path; name && *name;) {
        const char* end = strchr(name, '/');
        size_t len = end ? size_t(end - name) : strlen(name);
        if (len) {
            dir = find_subdir(dir, name, len);
            if (IS_ERR(dir))
                return nullptr;
        }
        name = end ? end + 1 : nullptr;
    }
    return dir;
}

}  // namespace

ctl_dir* sysctl_xlate_dir(ctl_table_set* set, ctl_dir* dir)
{
    if (!dir->header.parent)
        return &set->dir;
    ctl_dir* parent = sysctl_xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char* procname = dir->header.ctl_table[0].procname;
    return find_subdir(parent, procname, strlen(procname));
}

ctl_table_header* __register_sysctl_table(ctl_table_set* set, const char* path, ctl_table* table,
                                          size_t table_size)
{
    ctl_table_root* root = set->dir.header.root;
    auto* header = static_cast<ctl_table_header*>(
        kzalloc(sizeof(ctl_table_header) + sizeof(ctl_node) * table_size, GFP_KERNEL_ACCOUNT));
    if (!header)
        return nullptr;
    init_header(header, root, set, reinterpret_cast<ctl_node*>(header + 1), table, table_size);
    if (sysctl_check_table(path, header)) {
        kfree(header);
        return nullptr;
    }

    ctl_dir* dir = &set->dir;
    {
        spin_guard guard(&sysctl_lock);
        dir->header.nreg++;
    }

    for (const char* name = path; name && *name;) {
        const char* end = strchr(name, '/');
        size_t len = end ? size_t(end - name) : strlen(name);
        const char* component = name;
        name = end ? end + 1 : nullptr;
        if (!len)
            continue;
        dir = get_subdir(dir, component, len);
        if (IS_ERR(dir)) {
            kfree(header);
            return nullptr;
        }
    }

    spin_lock(&sysctl_lock);
    bool inserted = insert_header(dir, header) == 0;
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    if (!inserted) {
        kfree(header);
        return nullptr;
    }
    return header;
}

ctl_table_header* register_sysctl_sz(const char* path, ctl_table* table, size_t table_size)
{
    return __register_sysctl_table(&sysctl_table_root.default_set, path, table, table_size);
}

ctl_table_header* __register_sysctl_init(const char* path, ctl_table* table, const char* table_name,
                                         size_t table_size)
{
    ctl_table_header* hdr = register_sysctl_sz(path, table, table_size);
    if (unlikely(!hdr))
        pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
    return hdr;
}

ctl_table_header* register_sysctl_mount_point(const char* path)
{
    return register_sysctl_sz(path, sysctl_mount_point, 1);
}

void unregister_sysctl_table(ctl_table_header* header)
{
    if (!header)
        return;
    spin_guard guard(&sysctl_lock);
    drop_sysctl_table(header);
}

void setup_sysctl_set(ctl_table_set* set, ctl_table_root* root, int (*is_seen)(ctl_table_set* set))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    init_header(&set->dir.header, root, set, nullptr, root_table, 1);
}

void retire_sysctl_set(ctl_table_set* set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

ctl_table_header* sysctl_head_grab(ctl_table_header* head)
{
    BUG_ON(!head);
    spin_guard guard(&sysctl_lock);
    if (!sysctl_use_table(head))
        head = ERR_PTR<ctl_table_header>(-ENOENT);
    return head;
}

void sysctl_head_finish(ctl_table_header* head)
{
    if (!head)
        return;
    spin_guard guard(&sysctl_lock);
    sysctl_unuse_table(head);
}

ctl_table* find_sysctl_entry(const char* path, const char* name)
{
    spin_guard g(&sysctl_lock);
    ctl_dir* dir = walk_path(&sysctl_table_root.default_set.dir, path);
    if (!dir)
        return nullptr;
    ctl_table_header* head;
    ctl_table* entry = sysctl_find_entry(&head, dir, name, strlen(name));
    return entry && !head->unregistering ? entry : nullptr;
}

ctl_table* sysctl_set_find_entry(ctl_table_root* root, const char* path, const char* name, umode_t* mode)
{
    spin_guard g(&sysctl_lock);
    ctl_table_set* set = sysctl_lookup_header_set(root);
    if (!set || (set->is_seen && !set->is_seen(set)))
        return nullptr;
    ctl_dir* dir = walk_path(&set->dir, path);
    if (!dir)
        return nullptr;
    ctl_table_header* head;
    ctl_table* entry = sysctl_find_entry(&head, dir, name, strlen(name));
    if (!entry || head->unregistering)
        return nullptr;
    *mode = root->permissions ? umode_t(root->permissions(head, entry)) : entry->mode;
    return entry;
}

}  // namespace orvek
