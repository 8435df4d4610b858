// TODO(interim): managed resources of a device; see <orvek/device.h>.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>

#include <cstdarg>

namespace orvek {

struct devres_node {
    devres_node* next;
    dr_release_t release;
    const char* name;
    size_t size;
    alignas(8) unsigned char data[];
};

namespace {

devres_node* node_of(void* res) { return reinterpret_cast<devres_node*>(static_cast<unsigned char*>(res) - offsetof(devres_node, data)); }

void devm_kmalloc_release(device*, void*) {}

struct action_devres {
    void (*action)(void*);
    void* data;
};

void devm_action_release(device*, void* res)
{
    auto* dr = static_cast<action_devres*>(res);
    dr->action(dr->data);
}

}  // namespace

void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char* name)
{
    auto* node = static_cast<devres_node*>(kzalloc(sizeof(devres_node) + size, gfp));
    if (!node)
        return nullptr;
    node->release = release;
    node->name = name;
    node->size = size;
    return node->data;
}

void devres_add(device* dev, void* res)
{
    devres_node* node = node_of(res);
    node->next = dev->devres_head;
    dev->devres_head = node;
}

void devres_free(void* res)
{
    if (res)
        kfree(node_of(res));
}

int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    for (devres_node** p = &dev->devres_head; *p; p = &(*p)->next) {
        devres_node* node = *p;
        if (node->release != release || (match && !match(dev, node->data, match_data)))
            continue;
        *p = node->next;
        kfree(node);
        return 0;
    }
    return -ENOENT;
}

void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    for (devres_node* node = dev->devres_head; node; node = node->next)
        if (node->release == release && (!match || match(dev, node->data, match_data)))
            return node->data;
    return nullptr;
}

void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data)
{
    void* old = devres_find(dev, node_of(new_res)->release, match, match_data);
    if (old) {
        devres_free(new_res);
        return old;
    }
    devres_add(dev, new_res);
    return new_res;
}

void devres_release_all(device* dev)
{
    while (devres_node* node = dev->devres_head) {
        dev->devres_head = node->next;
        node->release(dev, node->data);
        kfree(node);
    }
}

int __devm_add_action(device* dev, void (*action)(void*), void* data, const char* name)
{
    auto* dr = static_cast<action_devres*>(__devres_alloc_node(devm_action_release, sizeof(action_devres), GFP_KERNEL, -1, name));
    if (!dr)
        return -ENOMEM;
    dr->action = action;
    dr->data = data;
    devres_add(dev, dr);
    return 0;
}

void* devm_kmalloc(device* dev, size_t size, gfp_t gfp)
{
    void* p = __devres_alloc_node(devm_kmalloc_release, size, gfp, -1, "devm_kzalloc_release");
    if (p)
        devres_add(dev, p);
    return p;
}

char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char* p = static_cast<char*>(devm_kmalloc(dev, size_t(len) + 1, gfp));
    if (!p)
        return nullptr;
    va_start(ap, fmt);
    vsnprintf(p, size_t(len) + 1, fmt, ap);
    va_end(ap);
    return p;
}

void _dev_err(const device* dev, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printk(KERN_ERR "%s: %s", dev_name(dev), text);
}

}  // namespace orvek
