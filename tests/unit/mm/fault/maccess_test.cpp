// Copies that never fault pages in, and the hardened user-copy check with
// its boot option.
#include <cstring>

#include <orvek/arch/sections.h>
#include <orvek/arch/thread.h>
#include <orvek/page_alloc.h>
#include <orvek/vmalloc.h>
#include <orvek/module.h>
#include <orvek/moduleloader.h>
#include <orvek/host/platform.h>

#include <orvek/init.h>

#include "fault_support.h"
#include "lib/test_support.h"
#include "support/memory_up.h"

namespace maccess_tests {
namespace {

using namespace fault_test;

// A is a user address, below 0xc0000000, so the kernel-only copies must turn it down.
constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;
// Inside the kernel window, beyond RAM and every kernel mapping.
constexpr unsigned long UNMAPPED_KERNEL = 0xe8000000;

class NoFault : public FaultTest {};

TEST_F(NoFault, KernelCopiesRefuseUserSourcesAndReportBadAddresses)
{
    char buf[16];
    std::memset(buf, 0x55, sizeof buf);
    // A user address gives -ERANGE, which sets it apart from a kernel address that cannot be read
    // and gives -EFAULT.
    EXPECT_EQ(orvek::copy_from_kernel_nofault(buf, reinterpret_cast<void*>(A), 4), -ERANGE);
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(orvek::copy_from_kernel_nofault(buf, reinterpret_cast<void*>(UNMAPPED_KERNEL), 4), -EFAULT);
    static const char data[] = "0123456789abcdef";
    // Fifteen bytes is not a multiple of a word, so the copy has to finish with smaller pieces.
    EXPECT_EQ(orvek::copy_from_kernel_nofault(buf, data, 15), 0);
    EXPECT_EQ(std::memcmp(buf, data, 15), 0);
    EXPECT_EQ(orvek::copy_to_kernel_nofault(reinterpret_cast<void*>(UNMAPPED_KERNEL), data, 4), -EFAULT);
    char dst[4] = {};
    EXPECT_EQ(orvek::copy_to_kernel_nofault(dst, data, 3), 0);
    EXPECT_EQ(std::string(dst, 3), "012");
    // Page faults are disabled for the length of a copy. The count must be back at 0 after the
    // failed copies as well as the successful ones.
    EXPECT_EQ(orvek::current->pagefault_disabled, 0);
}

TEST_F(NoFault, KernelCopiesIntoVmallocMemoryFollowItsPageAttributes)
{
    static const char data[] = "0123";
    void* p = orvek::module_alloc(2 * P);
    ASSERT_NE(p, nullptr);
    // The area has two pages so that one can change its attributes while its neighbour keeps them.
    char* second = static_cast<char*>(p) + P;
    EXPECT_EQ(orvek::copy_to_kernel_nofault(second, data, 4), 0);
    EXPECT_EQ(std::string(second, 4), "0123");
    orvek::module_set_memory(second, P, orvek::MODMEM_RO);
    EXPECT_EQ(orvek::copy_to_kernel_nofault(second, "abcd", 4), -EFAULT);
    // The copy starts two bytes before the read-only page, so its first half is writable and its
    // second half is not. The whole call still reports -EFAULT.
    EXPECT_EQ(orvek::copy_to_kernel_nofault(static_cast<char*>(p) + P - 2, "abcd", 4), -EFAULT) << "straddling";
    EXPECT_EQ(orvek::copy_to_kernel_nofault(p, data, 4), 0) << "the page before is untouched";
    char buf[4];
    // A read-only page can still be read, and its old contents show that the refused writes
    // changed nothing in it.
    EXPECT_EQ(orvek::copy_from_kernel_nofault(buf, second, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "0123");
    orvek::module_memfree(p);
    // Unmapped, the page forgets its attributes.
    EXPECT_TRUE(orvek::host_kernel_page_writable(reinterpret_cast<unsigned long>(second)));
}

TEST_F(NoFault, KernelStringsAreCutAndTerminatedInsideTheBuffer)
{
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    // The result counts the terminator: three characters and the NUL make 4.
    EXPECT_EQ(orvek::strncpy_from_kernel_nofault(buf, "abc", 8), 4);
    EXPECT_STREQ(buf, "abc");
    std::memset(buf, 'z', sizeof buf);
    // With room for two bytes the string is cut to one character and the NUL, and the result
    // equals the size of the buffer.
    EXPECT_EQ(orvek::strncpy_from_kernel_nofault(buf, "abc", 2), 2);
    EXPECT_EQ(std::string(buf, 2), std::string("a\0", 2));
    // A zero size returns at once, since there is no room even for a terminator.
    EXPECT_EQ(orvek::strncpy_from_kernel_nofault(buf, "abc", 0), 0);
    EXPECT_EQ(orvek::strncpy_from_kernel_nofault(buf, reinterpret_cast<void*>(A), 4), -ERANGE);
    EXPECT_EQ(orvek::strncpy_from_kernel_nofault(buf, reinterpret_cast<void*>(UNMAPPED_KERNEL), 4), -EFAULT);
    // A fault leaves an empty string, so a caller that ignores the error does not read stale text.
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(NoFault, UserCopiesNeverFaultPagesIn)
{
    add_vma(A, A + 2 * P, RW);
    char buf[8] = "abcdefg";
    EXPECT_EQ(orvek::copy_to_user_nofault(uptr(A), buf, 8), -EFAULT);  // not present: no fault taken
    // The refused copy left the page table entry empty.
    EXPECT_EQ(pte(A), 0u);
    ASSERT_TRUE(write_byte(A, 'q'));
    // The page is present now. Writing "abc" at offset 1 behind the 'q' gives the "qabc" read back
    // below.
    EXPECT_EQ(orvek::copy_to_user_nofault(uptr(A + 1), buf, 3), 0);
    char back[4] = {};
    EXPECT_EQ(orvek::copy_from_user_nofault(back, uptr(A), 4), 0);
    EXPECT_EQ(std::string(back, 4), "qabc");
    // The second page lies inside the VMA but was never touched, so a read fails just as the write
    // did.
    EXPECT_EQ(orvek::copy_from_user_nofault(back, uptr(A + P), 1), -EFAULT);
    EXPECT_EQ(pte(A + P), 0u);
    // The range starts 7 bytes below 0xc0000000 and is 8 long, so its last byte lies above the
    // user limit. The read below crosses it by one byte in the same way.
    EXPECT_EQ(orvek::copy_to_user_nofault(uptr(0xc0000000 - 7), buf, 8), -EFAULT);
    EXPECT_EQ(orvek::copy_from_user_nofault(back, uptr(0xc0000000 - 3), 4), -EFAULT);
    EXPECT_EQ(orvek::current->pagefault_disabled, 0);
}

TEST_F(NoFault, UserStringsCountTheirTerminator)
{
    add_vma(A, A + P, RW);
    ASSERT_EQ(orvek::copy_to_user(uptr(A), "xyz", 4), 0u);
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(orvek::strncpy_from_user_nofault(buf, uptr(A), 8), 4);
    EXPECT_STREQ(buf, "xyz");
    std::memset(buf, 'z', sizeof buf);
    // Three bytes hold "xy" and the terminator, so the result is again the full size.
    EXPECT_EQ(orvek::strncpy_from_user_nofault(buf, uptr(A), 3), 3);
    EXPECT_EQ(buf[2], '\0');
    // A + 3 is the NUL itself. An empty string gives 0, not 1: the terminator is counted only when
    // a character comes before it.
    EXPECT_EQ(orvek::strncpy_from_user_nofault(buf, uptr(A + 3), 8), 0);
    EXPECT_EQ(orvek::strncpy_from_user_nofault(buf, uptr(A), 0), 0);
    // The VMA ends at A + P, so this address is not mapped at all.
    EXPECT_LT(orvek::strncpy_from_user_nofault(buf, uptr(A + 2 * P), 8), 0);
}

// ---- The hardened check ----

TEST(HardenedUsercopy, ZeroLengthsAndPlainObjectsPass)
{
    // The zero length is accepted before the pointer is looked at, so even null passes.
    orvek::__check_object_size(nullptr, 0, true);
    // An order-1 compound allocation is one object of 8192 bytes, and a copy may cross the page
    // boundary within it.
    orvek::page* two = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_COMP, 1);
    ASSERT_NE(two, nullptr);
    char* base = static_cast<char*>(orvek::page_address(two));
    orvek::__check_object_size(base, 4097, true);
    // This ends exactly at the object's last byte: 4096 + 4096 = 8192.
    orvek::__check_object_size(base + 4096, 4096, false);
    orvek::page* one = orvek::alloc_page(orvek::GFP_KERNEL);
    orvek::__check_object_size(orvek::page_address(one), 8192, true);  // a single page is not checked further
    orvek::__free_pages(one, 0);
    orvek::__free_pages(two, 1);
}

TEST(HardenedUsercopy, ObjectsBeyondTheirBoundsEndInTheReport)
{
    // The last argument gives the direction: true is a copy out of the kernel object, reported as
    // exposure, and false a copy into it, reported as overwrite. For the null case the offset is
    // the address itself, 8.
    EXPECT_DEATH(orvek::__check_object_size(reinterpret_cast<void*>(8), 16, true),
                 "usercopy: Kernel memory exposure attempt detected from null address \\(offset 8, size 16\\)!");
    // 0xfffffff0 + 0x20 wraps to 0x10 in 32 bits. The size of 16 in the report is that wrapped
    // end, not the length asked for.
    EXPECT_DEATH(orvek::__check_object_size(reinterpret_cast<void*>(0xfffffff0), 0x20, false),
                 "overwrite attempt detected to wrapped address \\(offset 0, size 16\\)!");
    orvek::page* two = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_COMP, 1);
    ASSERT_NE(two, nullptr);
    char* base = static_cast<char*>(orvek::page_address(two));
    // One byte more than the 8192 of the object.
    EXPECT_DEATH(orvek::__check_object_size(base, 8193, true),
                 "exposure attempt detected from page alloc \\(offset 0, size 8193\\)!");
    // The length alone would fit, but 100 + 8100 = 8200 runs 8 bytes past the end.
    EXPECT_DEATH(orvek::__check_object_size(base + 100, 8100, false),
                 "overwrite attempt detected to page alloc \\(offset 100, size 8100\\)!");
    // EXPECT_DEATH runs its statement in a child process, so this process still owns the pages and
    // frees them.
    orvek::__free_pages(two, 1);
    unsigned long text = orvek::arch_text_start();
    // The offset is measured from the start of the text: 0x40 is 64. The report is followed by the
    // kernel BUG line.
    EXPECT_DEATH(orvek::__check_object_size(reinterpret_cast<void*>(text + 0x40), 8, true),
                 "exposure attempt detected from kernel text \\(offset 64, size 8\\)!.*\n.*kernel BUG at");
}

TEST(HardenedUsercopy, VmallocAreasBoundTheCopy)
{
    // vmalloc measures a request against the RAM the page allocator manages.
    test_support::bring_memory_up();
    char* v = static_cast<char*>(orvek::vmalloc(2 * orvek::PAGE_SIZE));
    ASSERT_NE(v, nullptr);
    // Starting 10 bytes in and 10 bytes shorter than the area, the copy ends exactly at its end.
    orvek::__check_object_size(v + 10, 2 * orvek::PAGE_SIZE - 10, true);
    EXPECT_DEATH(orvek::__check_object_size(v + 10, 3 * orvek::PAGE_SIZE, true),
                 "exposure attempt detected from vmalloc \\(offset 10, size 12288\\)!");
    orvek::vfree(v);
}

TEST_F(NoFault, ObjectsStraddlingTheTaskStackAreRefused)
{
    auto* stack = static_cast<char*>(orvek::current->stack);
    ASSERT_NE(stack, nullptr);
    char* end = stack + orvek::THREAD_SIZE;
    orvek::__check_object_size(end - 64, 64, true);  // inside the stack
    // The first 8 bytes are on the stack and the last 8 beyond it. The next check straddles the
    // low end in the same way.
    EXPECT_DEATH(orvek::__check_object_size(end - 8, 16, true), "exposure attempt detected from process stack");
    EXPECT_DEATH(orvek::__check_object_size(stack - 8, 16, false), "overwrite attempt detected to process stack");
}

// A length the compiler cannot see: the copies check their kernel buffer.
unsigned long run_time(unsigned long n)
{
    // The volatile read keeps the compiler from treating the result as a constant, even if the
    // call is inlined.
    volatile unsigned long v = n;
    return v;
}

TEST_F(NoFault, UserCopiesOfARunTimeLengthCheckTheKernelBuffer)
{
    // Three pages of user memory leave room for the longest copy below, 8193 bytes, so only the
    // kernel side can be at fault.
    add_vma(A, A + 3 * P, RW);
    orvek::page* two = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_COMP, 1);
    ASSERT_NE(two, nullptr);
    char* base = static_cast<char*>(orvek::page_address(two));
    std::memset(base, 'k', 2 * P);
    // 4097 bytes cross into the second page of the object and are allowed. The result is the
    // number of bytes not copied, so 0 is success.
    EXPECT_EQ(orvek::copy_to_user(uptr(A), base, run_time(4097)), 0u);
    EXPECT_EQ(orvek::copy_from_user(base + P, uptr(A), run_time(P)), 0u);
    EXPECT_DEATH((void)orvek::copy_to_user(uptr(A), base, run_time(8193)),
                 "exposure attempt detected from page alloc \\(offset 0, size 8193\\)!");
    EXPECT_DEATH((void)orvek::copy_from_user(base + 100, uptr(A), run_time(8100)),
                 "overwrite attempt detected to page alloc \\(offset 100, size 8100\\)!");
    orvek::__free_pages(two, 1);
    auto* text = reinterpret_cast<const char*>(orvek::arch_text_start());
    EXPECT_DEATH((void)orvek::copy_to_user(uptr(A), text + 0x40, run_time(8)),
                 "exposure attempt detected from kernel text \\(offset 64, size 8\\)!");
    auto* stack = static_cast<char*>(orvek::current->stack);
    // Only 8 bytes remain below the top of the stack, and the copy asks for 16.
    EXPECT_DEATH((void)orvek::copy_to_user(uptr(A), stack + orvek::THREAD_SIZE - 8, run_time(16)),
                 "exposure attempt detected from process stack");
}

TEST_F(NoFault, AUserCopyLongerThanItsKernelBufferIsReportedAndNotDone)
{
    add_vma(A, A + P, RW);
    ASSERT_EQ(orvek::copy_to_user(uptr(A), "0123456789abcdef", 16), 0u);
    char small[8];
    std::memset(small, 'z', sizeof small);
    libtest::log_capture log;
    // The size of small is known to be 8, so a length of 16 is refused as a whole: all 16 bytes
    // are reported as not copied, and no partial copy of 8 is made.
    EXPECT_EQ(orvek::copy_from_user(small, uptr(A), run_time(16)), 16u);
    EXPECT_EQ(std::string(small, sizeof small), "zzzzzzzz") << "the buffer is left as it was";
    EXPECT_NE(log.text().find("Buffer overflow detected (8 < 16)!"), std::string::npos) << log.text();
    log.clear();
    // The same rule in the other direction: 12 bytes cannot come from an 8-byte buffer.
    EXPECT_EQ(orvek::copy_to_user(uptr(A), small, run_time(12)), 12u);
    EXPECT_NE(log.text().find("Buffer overflow detected (8 < 12)!"), std::string::npos) << log.text();
    char back[16];
    // User memory still holds the string written at the start, where a partial copy would have
    // left some 'z' bytes.
    ASSERT_EQ(orvek::copy_from_user(back, uptr(A), sizeof back), 0u);
    EXPECT_EQ(std::string(back, sizeof back), "0123456789abcdef") << "nothing reached user memory";
    // A copy that fits is done as before.
    EXPECT_EQ(orvek::copy_from_user(small, uptr(A), run_time(8)), 0u);
    EXPECT_EQ(std::string(small, sizeof small), "01234567");
}

TEST_F(NoFault, AModuleMayCopyFromUserMemoryWithTheBufferChecks)
{
    // The inline copy calls these; a module that copies must find them.
    EXPECT_EQ(orvek::__symbol_get("_copy_from_user_hardened"),
              reinterpret_cast<void*>(&orvek::_copy_from_user_hardened));
    EXPECT_EQ(orvek::__symbol_get("__copy_overflow"), reinterpret_cast<void*>(&orvek::__copy_overflow));
}

}  // namespace
}  // namespace maccess_tests

// The linker defines these two symbols as the bounds of the orvek_setup section, so the entries
// between them form an array.
extern "C" const orvek::obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

namespace maccess_tests {
namespace {

// Runs the handler of the first non-early entry with this name. The result is true only if the
// handler returns 1; an unknown name gives false. The value is taken as a copy because the handler
// receives a pointer to writable characters.
bool run_boot_option(const std::string& name, std::string value)
{
    for (const orvek::obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; ++p) {
        if (name == p->str && !p->early)
            return p->setup_func(value.data()) == 1;
    }
    return false;
}

TEST(HardenedUsercopy, TheBootOptionTakesABooleanAndChecksRunUntilLateBoot)
{
    libtest::log_capture log;
    // A bad value is still claimed by the handler, which returns 1 and only logs the complaint.
    EXPECT_TRUE(run_boot_option("hardened_usercopy=", "maybe"));
    EXPECT_NE(log.text().find("usercopy: Invalid option string for hardened_usercopy: 'maybe'"), std::string::npos)
        << log.text();
    EXPECT_TRUE(run_boot_option("hardened_usercopy=", "off"));
    // Switched off only by the late start-up step: until then every check runs.
    EXPECT_DEATH(orvek::__check_object_size(reinterpret_cast<void*>(4), 4, false), "null address");
    // The setting lasts for the life of the process, so it is put back on for the tests that
    // follow.
    EXPECT_TRUE(run_boot_option("hardened_usercopy=", "on"));
}

}  // namespace
}  // namespace maccess_tests
