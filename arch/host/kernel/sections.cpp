// The code range of a host test program. Its link may put the read-only
// data before the code (LLVM's linker does), so the code starts where the
// program's executable segment does, not at the start of the program.
#include <orvek/arch/sections.h>
#include <orvek/elf.h>

extern "C" const char __ehdr_start[];

namespace orvek {

namespace {

// Found once, on first use: the link never changes while the program runs.
constinit unsigned long text_start = 0;

unsigned long executable_segment_start()
{
    auto* eh = reinterpret_cast<const Elf32_Ehdr*>(__ehdr_start);
    auto* ph = reinterpret_cast<const Elf32_Phdr*>(__ehdr_start + eh->e_phoff);
    unsigned long end = arch_text_end();
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_X) && ph[i].p_vaddr < end &&
            end <= ph[i].p_vaddr + ph[i].p_memsz)
            return ph[i].p_vaddr;
    }
    return reinterpret_cast<unsigned long>(__executable_start);
}

}  // namespace

unsigned long arch_text_start()
{
    if (!text_start)
        text_start = executable_segment_start();
    return text_start;
}

}  // namespace orvek
