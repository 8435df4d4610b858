// Managed device resources: records on a device's list released newest
// first, groups that release or forget a nested range, managed actions and
// the managed allocations of memory, strings, pages and per-CPU areas.
#include "base.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/page_alloc.h>
#include <orvek/percpu_alloc.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

struct devres_node {
    list_head entry;
    dr_release_t release;
    const char* name;
    size_t size;
};

struct devres {
    devres_node node;
    // The caller's data starts on an 8-byte boundary.
    alignas(8) unsigned char data[];
};

struct devres_group {
    devres_node node[2];
    void* id;
    int color;
};

void group_open_release(device*, void*) {}
void group_close_release(device*, void*) {}

devres_group* node_to_group(devres_node* node)
{
    if (node->release == group_open_release)
        return container_of(node, devres_group, node[0]);
    if (node->release == group_close_release)
        return container_of(node, devres_group, node[1]);
    return nullptr;
}

devres* to_dr(void* res) { return reinterpret_cast<devres*>(static_cast<unsigned char*>(res) - offsetof(devres, data)); }

void set_node_dbginfo(devres_node* node, const char* name, size_t size)
{
    node->name = name;
    node->size = size;
}

devres* alloc_dr(dr_release_t release, size_t size, gfp_t gfp)
{
    size_t tot_size;
    if (__builtin_add_overflow(sizeof(devres), size, &tot_size))
        return nullptr;
    tot_size = kmalloc_size_roundup(tot_size);
    auto* dr = static_cast<devres*>(kmalloc(tot_size, gfp));
    if (!dr)
        return nullptr;
    // The header never has stale contents; the data only when asked.
    memset(&dr->node, 0, sizeof dr->node);
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr;
}

void add_dr(device* dev, devres_node* node)
{
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

devres* find_dr(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    devres_node* node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        if (node->release != release)
            continue;
        devres* dr = container_of(node, devres, node);
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

// Moves the records of [first, end) to todo and disposes of the markers of
// groups that lie wholly inside; returns the ordinary records moved.
int remove_nodes(list_head* first, list_head* end, list_head* todo)
{
    int cnt = 0, nr_groups = 0;
    list_head* cur = first;
    while (cur != end) {
        devres_node* node = container_of(cur, devres_node, entry);
        cur = cur->next;
        if (devres_group* grp = node_to_group(node)) {
            grp->color = 0;
            ++nr_groups;
        } else {
            if (&node->entry == first)
                first = first->next;
            list_move_tail(&node->entry, todo);
            ++cnt;
        }
    }
    if (!nr_groups)
        return cnt;
    cur = first;
    while (cur != end) {
        devres_node* node = container_of(cur, devres_node, entry);
        cur = cur->next;
        devres_group* grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        grp->color++;
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

void release_nodes(device* dev, list_head* todo)
{
    devres *dr, *tmp;
    list_for_each_entry_safe_reverse(dr, tmp, todo, node.entry) {
        dr->node.release(dev, dr->data);
        kfree(dr);
    }
}

devres_group* find_group(device* dev, void* id)
{
    devres_node* node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        if (node->release != group_open_release)
            continue;
        auto* grp = container_of(node, devres_group, node[0]);
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

struct action_devres {
    void* data;
    void (*action)(void*);
};

int devm_action_match(device*, void* res, void* p)
{
    auto* devres = static_cast<action_devres*>(res);
    auto* target = static_cast<action_devres*>(p);
    return devres->action == target->action && devres->data == target->data;
}

void devm_action_release(device*, void* res)
{
    auto* devres = static_cast<action_devres*>(res);
    devres->action(devres->data);
}

void devm_kmalloc_release(device*, void*) {}

int devm_kmalloc_match(device*, void* res, void* data) { return res == data; }

bool is_zero_size(const void* p) { return reinterpret_cast<unsigned long>(p) <= 16; }

struct pages_devres {
    unsigned long addr;
    unsigned int order;
};

int devm_pages_match(device*, void* res, void* p)
{
    return static_cast<pages_devres*>(res)->addr == static_cast<pages_devres*>(p)->addr;
}

void devm_pages_release(device*, void* res)
{
    auto* devres = static_cast<pages_devres*>(res);
    free_pages(devres->addr, devres->order);
}

void devm_percpu_release(device*, void* pdata) { free_percpu(*static_cast<void**>(pdata)); }

int devm_percpu_match(device*, void* data, void* p) { return *static_cast<void**>(data) == p; }

}  // namespace

void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char* name)
{
    devres* dr = alloc_dr(release, size, gfp | __GFP_ZERO);
    if (!dr)
        return nullptr;
    set_node_dbginfo(&dr->node, name, size);
    return dr->data;
}

void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device*, void*, void*), void* data)
{
    if (!fn)
        return;
    irq_save_guard guard;
    devres_node *node, *tmp;
    list_for_each_entry_safe_reverse(node, tmp, &dev->devres_head, entry) {
        devres* dr = container_of(node, devres, node);
        if (node->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        fn(dev, dr->data, data);
    }
}

void devres_free(void* res)
{
    if (!res)
        return;
    devres* dr = to_dr(res);
    BUG_ON(!list_empty(&dr->node.entry));
    kfree(dr);
}

void devres_add(device* dev, void* res)
{
    irq_save_guard guard;
    add_dr(dev, &to_dr(res)->node);
}

void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    irq_save_guard guard;
    devres* dr = find_dr(dev, release, match, match_data);
    return dr ? dr->data : nullptr;
}

void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data)
{
    devres* new_dr = to_dr(new_res);
    devres* dr;
    {
        irq_save_guard guard;
        dr = find_dr(dev, new_dr->node.release, match, match_data);
        if (!dr) {
            add_dr(dev, &new_dr->node);
            dr = new_dr;
            new_res = nullptr;
        }
    }
    devres_free(new_res);
    return dr->data;
}

void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    irq_save_guard guard;
    devres* dr = find_dr(dev, release, match, match_data);
    if (!dr)
        return nullptr;
    list_del_init(&dr->node.entry);
    return dr->data;
}

int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    void* res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    void* res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    release(dev, res);
    devres_free(res);
    return 0;
}

int devres_release_all(device* dev)
{
    // A device whose list head was never set up has nothing to release.
    if (WARN_ON(dev->devres_head.next == nullptr))
        return -ENODEV;
    if (list_empty(&dev->devres_head))
        return 0;
    LIST_HEAD(todo);
    int cnt;
    {
        irq_save_guard guard;
        cnt = remove_nodes(dev->devres_head.next, &dev->devres_head, &todo);
    }
    release_nodes(dev, &todo);
    return cnt;
}

void* devres_open_group(device* dev, void* id, gfp_t gfp)
{
    auto* grp = static_cast<devres_group*>(kmalloc(sizeof(devres_group), gfp));
    if (!grp)
        return nullptr;
    grp->node[0].release = group_open_release;
    grp->node[1].release = group_close_release;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    set_node_dbginfo(&grp->node[0], "grp<", 0);
    set_node_dbginfo(&grp->node[1], "grp>", 0);
    grp->id = id ? id : grp;
    grp->color = 0;
    irq_save_guard guard;
    add_dr(dev, &grp->node[0]);
    return grp->id;
}

void devres_close_group(device* dev, void* id)
{
    irq_save_guard guard;
    devres_group* grp = find_group(dev, id);
    if (grp)
        add_dr(dev, &grp->node[1]);
    else
        WARN_ON(1);
}

void devres_remove_group(device* dev, void* id)
{
    devres_group* grp;
    {
        irq_save_guard guard;
        grp = find_group(dev, id);
        if (grp) {
            list_del_init(&grp->node[0].entry);
            list_del_init(&grp->node[1].entry);
        } else {
            WARN_ON(1);
        }
    }
    kfree(grp);
}

int devres_release_group(device* dev, void* id)
{
    LIST_HEAD(todo);
    int cnt = 0;
    devres_group* grp;
    {
        irq_save_guard guard;
        grp = find_group(dev, id);
        if (grp) {
            list_head* first = &grp->node[0].entry;
            list_head* end = &dev->devres_head;
            if (!list_empty(&grp->node[1].entry))
                end = grp->node[1].entry.next;
            cnt = remove_nodes(first, end, &todo);
        }
    }
    if (grp)
        release_nodes(dev, &todo);
    else
        WARN_ON(1);
    return cnt;
}

int __devm_add_action(device* dev, void (*action)(void*), void* data, const char* name)
{
    auto* devres = static_cast<action_devres*>(__devres_alloc_node(devm_action_release, sizeof(action_devres),
                                                                    GFP_KERNEL, -1, name));
    if (!devres)
        return -ENOMEM;
    devres->data = data;
    devres->action = action;
    devres_add(dev, devres);
    return 0;
}

void devm_remove_action(device* dev, void (*action)(void*), void* data)
{
    action_devres devres = {.data = data, .action = action};
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

void devm_release_action(device* dev, void (*action)(void*), void* data)
{
    action_devres devres = {.data = data, .action = action};
    WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &devres));
}

void* devm_kmalloc(device* dev, size_t size, gfp_t gfp)
{
    if (unlikely(!size))
        return ZERO_SIZE_DEVRES;
    devres* dr = alloc_dr(devm_kmalloc_release, size, gfp);
    if (unlikely(!dr))
        return nullptr;
    if (gfp & __GFP_ZERO)
        memset(dr->data, 0, size);
    set_node_dbginfo(&dr->node, "devm_kzalloc_release", size);
    devres_add(dev, dr->data);
    return dr->data;
}

void devm_kfree(device* dev, const void* p)
{
    if (unlikely(is_zero_size(p) || is_kernel_rodata(p)))
        return;
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void*>(p));
    WARN_ON(rc);
}

void* devm_krealloc(device* dev, void* ptr, size_t new_size, gfp_t gfp)
{
    if (unlikely(!new_size)) {
        devm_kfree(dev, ptr);
        return ZERO_SIZE_DEVRES;
    }
    if (unlikely(is_zero_size(ptr)))
        return devm_kmalloc(dev, new_size, gfp);
    if (WARN_ON(is_kernel_rodata(ptr)))
        return nullptr;
    size_t total_new_size;
    if (__builtin_add_overflow(sizeof(devres), new_size, &total_new_size))
        return nullptr;
    total_new_size = kmalloc_size_roundup(total_new_size);
    size_t total_old_size = ksize(to_dr(ptr));
    if (total_old_size == 0) {
        WARN(1, "Pointer doesn't point to dynamically allocated memory.");
        return nullptr;
    }
    if (total_new_size <= total_old_size)
        return ptr;
    devres* new_dr = alloc_dr(devm_kmalloc_release, total_new_size - sizeof(devres), gfp);
    if (!new_dr)
        return nullptr;
    set_node_dbginfo(&new_dr->node, "devm_krealloc_release", new_size);
    devres* old_dr;
    {
        irq_save_guard guard;
        old_dr = find_dr(dev, devm_kmalloc_release, devm_kmalloc_match, ptr);
        if (old_dr)
            list_replace(&old_dr->node.entry, &new_dr->node.entry);
    }
    if (!old_dr) {
        kfree(new_dr);
        WARN(1, "Memory chunk not managed or managed by a different device.");
        return nullptr;
    }
    memcpy(new_dr->data, old_dr->data, total_old_size - offsetof(devres, data));
    kfree(old_dr);
    return new_dr->data;
}

char* devm_kstrdup(device* dev, const char* s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t size = strlen(s) + 1;
    auto* buf = static_cast<char*>(devm_kmalloc(dev, size, gfp));
    if (buf)
        memcpy(buf, s, size);
    return buf;
}

const char* devm_kstrdup_const(device* dev, const char* s, gfp_t gfp)
{
    if (is_kernel_rodata(s))
        return s;
    return devm_kstrdup(dev, s, gfp);
}

void* devm_kmemdup(device* dev, const void* src, size_t len, gfp_t gfp)
{
    void* p = devm_kmalloc(dev, len, gfp);
    if (p && len)
        memcpy(p, src, len);
    return p;
}

char* devm_kvasprintf(device* dev, gfp_t gfp, const char* fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    if (len < 0)
        return nullptr;
    auto* p = static_cast<char*>(devm_kmalloc(dev, size_t(len) + 1, gfp));
    if (!p)
        return nullptr;
    vsnprintf(p, size_t(len) + 1, fmt, ap);
    return p;
}

char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

unsigned long devm_get_free_pages(device* dev, gfp_t gfp, unsigned int order)
{
    unsigned long addr = __get_free_pages(gfp, order);
    if (unlikely(!addr))
        return 0;
    auto* devres = static_cast<pages_devres*>(
        __devres_alloc_node(devm_pages_release, sizeof(pages_devres), GFP_KERNEL, -1, "devm_pages_release"));
    if (unlikely(!devres)) {
        free_pages(addr, order);
        return 0;
    }
    devres->addr = addr;
    devres->order = order;
    devres_add(dev, devres);
    return addr;
}

void devm_free_pages(device* dev, unsigned long addr)
{
    pages_devres devres = {.addr = addr, .order = 0};
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

void* __devm_alloc_percpu(device* dev, size_t size, size_t align)
{
    void* pcpu = __alloc_percpu(size, align);
    if (!pcpu)
        return nullptr;
    auto* p = static_cast<void**>(
        __devres_alloc_node(devm_percpu_release, sizeof(void*), GFP_KERNEL, -1, "devm_percpu_release"));
    if (!p) {
        free_percpu(pcpu);
        return nullptr;
    }
    *p = pcpu;
    devres_add(dev, p);
    return pcpu;
}

void devm_free_percpu(device* dev, void* pdata)
{
    WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}

}  // namespace orvek
