// The hardened user-copy check of slab objects: copies inside a cache's
// user-copy window pass, anything else is reported and ends the task.
#include <gtest/gtest.h>

#include <orvek/mm.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "slab.h"
#include "slab_support.h"

#include <string>
#include <vector>

namespace {

using slab_test::KERNEL;

// A cache of 64-byte objects whose bytes 16..39 may be copied to and from
// user space.
struct WindowCache {
    // Bytes 16 up to, but not including, 16 + 24 = 40 form the window. CACHE_NO_MERGE keeps the
    // cache a separate record, so the window and the name in the reports are its own. s must stay
    // declared before obj, whose initializer allocates from it.
    orvek::kmem_cache* s = orvek::kmem_cache_create_usercopy("test_ucopy", 64, 0, orvek::CACHE_NO_MERGE, 16, 24, nullptr);
    char* obj = static_cast<char*>(orvek::kmem_cache_alloc(s, KERNEL));
    // The object goes back first, since a cache has to be empty when it is destroyed.
    ~WindowCache()
    {
        orvek::kmem_cache_free(s, obj);
        orvek::kmem_cache_destroy(s);
    }
};

TEST(UserCopy, CopiesInsideTheWindowPass)
{
    WindowCache c;
    ASSERT_NE(c.obj, nullptr);
    // The cases touch both edges: {16, 24} fills the window, {39, 1} is its last byte, and {20,
    // 20} ends exactly at 40. {40, 0} starts just past the end but copies nothing, so it passes.
    struct {
        unsigned offset;
        unsigned long n;
    } const ok[] = {{16, 24}, {16, 1}, {39, 1}, {20, 20}, {40, 0}};
    for (auto [offset, n] : ok) {
        // The flag gives the direction: true is a copy to user space, reported as an exposure, and
        // false a copy from it, reported as an overwrite. A refused copy ends the process, so
        // returning at all is the pass.
        orvek::__check_object_size(c.obj + offset, n, true);
        orvek::__check_object_size(c.obj + offset, n, false);
    }
}

TEST(UserCopy, CopiesOutsideTheWindowEndTheTask)
{
    WindowCache c;
    ASSERT_NE(c.obj, nullptr);
    // 16 + 25 = 41 is one byte past the window's end. EXPECT_DEATH runs the call in a child
    // process, so c is still intact here for the next checks and its destructor.
    EXPECT_DEATH(orvek::__check_object_size(c.obj + 16, 25, true),
                 "usercopy: Kernel memory exposure attempt detected from SLUB object 'test_ucopy' \\(offset 16, "
                 "size 25\\)!");
    EXPECT_DEATH(orvek::__check_object_size(c.obj + 8, 4, false),
                 "usercopy: Kernel memory overwrite attempt detected to SLUB object 'test_ucopy' \\(offset 8, "
                 "size 4\\)!");
    // Starting inside is not enough: 36 + 8 = 44 ends four bytes too far. The pattern also wants
    // the BUG report on a line after the message.
    EXPECT_DEATH(orvek::__check_object_size(c.obj + 36, 8, true), "\\(offset 36, size 8\\)!.*\n.*kernel BUG at");
}

TEST(UserCopy, OffsetIsTakenWithinTheObjectItPointsInto)
{
    orvek::kmem_cache* s = orvek::kmem_cache_create_usercopy("test_ucopy2", 64, 0, orvek::CACHE_NO_MERGE, 16, 24, nullptr);
    std::vector<char*> objs;
    // The four objects are live together and so have different addresses; at most one of them can
    // sit at the start of a slab.
    for (int i = 0; i < 4; ++i)
        objs.push_back(static_cast<char*>(orvek::kmem_cache_alloc(s, KERNEL)));
    for (char* o : objs)
        orvek::__check_object_size(o + 16, 24, true);
    char* o = objs.back();
    // Repeats the check's arithmetic: the distance from the slab's start, modulo the stride
    // s->size, is the offset within one object. With a stride of 64, an object 192 bytes in gives
    // 0, and the copy below is reported at offset 50, past the window.
    unsigned long off = static_cast<unsigned long>(o - static_cast<char*>(orvek::slab_address(orvek::virt_to_slab(o)))) %
                        s->size;
    EXPECT_DEATH(orvek::__check_object_size(o + 50, 2, true),
                 "SLUB object 'test_ucopy2' \\(offset " + std::to_string(off + 50) + ", size 2\\)!");
    for (char* p : objs)
        orvek::kmem_cache_free(s, p);
    orvek::kmem_cache_destroy(s);
}

TEST(UserCopy, CacheWithoutWindowRefusesEveryCopy)
{
    // Created without a window, so even one byte at offset 0 is refused.
    orvek::kmem_cache* s = orvek::kmem_cache_create("test_nocopy", 32, 0, orvek::CACHE_NO_MERGE, nullptr);
    char* o = static_cast<char*>(orvek::kmem_cache_alloc(s, KERNEL));
    EXPECT_DEATH(orvek::__check_object_size(o, 1, true), "exposure attempt detected from SLUB object 'test_nocopy'");
    orvek::__check_object_size(o, 0, true);  // nothing copied, nothing checked
    orvek::kmem_cache_free(s, o);
    orvek::kmem_cache_destroy(s);
}

TEST(UserCopy, KmallocObjectsMayBeCopiedWhole)
{
    for (size_t size : {8u, 96u, 192u, 1024u, 8192u}) {
        char* p = static_cast<char*>(orvek::kmalloc(size, KERNEL));
        ASSERT_NE(p, nullptr);
        // The length is what ksize reports, not the size requested, so the window has to reach the
        // end of the block.
        orvek::__check_object_size(p, orvek::ksize(p), true);
        orvek::kfree(p);
    }
}

TEST(UserCopy, PointerBelowTheSlabIsNotASlabObject)
{
    // The window covers the whole object, so the refusal below cannot come from the window.
    orvek::kmem_cache* s = orvek::kmem_cache_create_usercopy("test_ucopy3", 64, 0, orvek::CACHE_NO_MERGE, 0, 64, nullptr);
    char* o = static_cast<char*>(orvek::kmem_cache_alloc(s, KERNEL));
    {
        orvek::slab_desc* slab = orvek::virt_to_slab(o);
        char* base = static_cast<char*>(orvek::slab_address(slab));
        // The slab is passed by hand to pair it with an address one byte before its start. No
        // offset within an object exists there, and the report gives 0.
        EXPECT_DEATH(orvek::__check_heap_object(base - 1, 4, slab, false),
                     "overwrite attempt detected to SLUB object not in SLUB page\\?! \\(offset 0, size 4\\)!");
    }
    orvek::kmem_cache_free(s, o);
    orvek::kmem_cache_destroy(s);
}

TEST(UserCopy, MemoryOutsideSlabsIsNotChecked)
{
    void* v = orvek::vmalloc(100);
    ASSERT_NE(v, nullptr);
    orvek::__check_object_size(v, 100, true);
    orvek::vfree(v);
    void* big = orvek::kmalloc(64 * 1024, KERNEL);  // page-backed, no slab
    ASSERT_NE(big, nullptr);
    orvek::__check_object_size(big, 64 * 1024, true);
    orvek::kfree(big);
    char local[16] = {};
    orvek::__check_object_size(local, sizeof(local), true);
}

}  // namespace
