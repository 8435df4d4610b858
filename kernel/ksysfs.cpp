// /sys/kernel: the directory other subsystems add to, its fixed attributes,
// and the image's note section as the raw file "notes".
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

// The note section's bounds, when the image keeps one.
extern "C" [[gnu::weak]] const char __start_notes[];
// Weak, so an image without the section still links; both addresses are then null and ksysfs_init
// leaves out the "notes" file.
extern "C" [[gnu::weak]] const char __stop_notes[];

namespace orvek {

// Once ksysfs_init has returned, non-null means the set-up finished: each failure path there puts
// the object and clears the pointer.
kobject* kernel_kobj;

namespace {

ssize_t fscaps_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%d\n", file_caps_enabled); }

ssize_t uevent_seqnum_show(kobject*, kobj_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

ssize_t cpu_byteorder_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%s\n", "big"); }

// Pointer size in bits: 8-byte pointers give 64.
ssize_t address_bits_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%zu\n", sizeof(void*) * 8); }

ssize_t uevent_helper_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%s\n", uevent_helper); }

// Keeps one byte for the terminator, so the longest accepted write is UEVENT_HELPER_PATH_LEN - 1
// bytes. One trailing newline is dropped: "/a/b\n" has count 5, index 5 gets the terminator and
// index 4, the newline, becomes 0. An empty write leaves an empty path.
ssize_t uevent_helper_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = 0;
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = 0;
    // The whole count is reported, newline included, so that the writer does not send the rest
    // again.
    return ssize_t(count);
}

kobj_attribute fscaps_attr = {.attr = {.name = "fscaps", .mode = 0444}, .show = fscaps_show};
kobj_attribute uevent_seqnum_attr = {.attr = {.name = "uevent_seqnum", .mode = 0444}, .show = uevent_seqnum_show};
kobj_attribute cpu_byteorder_attr = {.attr = {.name = "cpu_byteorder", .mode = 0444}, .show = cpu_byteorder_show};
kobj_attribute address_bits_attr = {.attr = {.name = "address_bits", .mode = 0444}, .show = address_bits_show};
kobj_attribute uevent_helper_attr = {
    .attr = {.name = "uevent_helper", .mode = 0644}, .show = uevent_helper_show, .store = uevent_helper_store};

attribute* kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &cpu_byteorder_attr.attr,
                             &address_bits_attr.attr, &uevent_helper_attr.attr, nullptr};
const attribute_group kernel_attr_group = {.attrs = kernel_attrs};

// Makes no range check of its own: off and count must already lie within notes_attr.size.
ssize_t notes_read(file*, kobject*, bin_attribute*, char* buf, loff_t off, size_t count)
{
    memcpy(buf, __start_notes + off, count);
    return ssize_t(count);
}

// The size is known only at run time; ksysfs_init fills it in before creating the file.
bin_attribute notes_attr = {.attr = {.name = "notes", .mode = 0444}, .size = 0, .read = notes_read};

}  // namespace

int ksysfs_init()
{
    // Made once; later callers (tests that bring parts of start-up up
    // themselves) find it made.
    if (kernel_kobj)
        return 0;
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (error) {
        kobject_put(kernel_kobj);
        kernel_kobj = nullptr;
        return error;
    }
    size_t notes_size = size_t(__stop_notes - __start_notes);
    if (__start_notes && notes_size) {
        notes_attr.size = notes_size;
        error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
        if (error) {
            // Undone in reverse order: the group goes while the directory it belongs to is still
            // referenced.
            sysfs_remove_group(kernel_kobj, &kernel_attr_group);
            kobject_put(kernel_kobj);
            kernel_kobj = nullptr;
            return error;
        }
    }
    return 0;
}
core_initcall(ksysfs_init);

EXPORT_SYMBOL(kernel_kobj);

}  // namespace orvek
