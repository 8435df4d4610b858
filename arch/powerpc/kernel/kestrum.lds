/*
 * Layout of the board image: linked at the kernel's virtual base 0xc0000000
 * and loaded at physical address 0, `_start` at the first byte, followed by
 * the exception vectors (both in .head.text).
 *
 * Text and read-only data fill the first 16 MB, which one TLB1 entry maps
 * read-only and executable once start-up is over; everything the kernel
 * writes (init code and data, data, bss) starts at 0xc1000000, in a 16 MB
 * entry of its own. The gap between the two is in no segment: the ELF file
 * holds none of it (objcopy's raw binary fills it with zeros).
 */
OUTPUT_FORMAT("elf32-powerpc", "elf32-powerpc", "elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

KERNELBASE = 0xc0000000;
/* The size of the read-only, executable first part of the image. */
KERNEL_TEXT_SIZE = 0x1000000;

PHDRS
{
    text PT_LOAD FLAGS(5);
    inittext PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(4);
}

SECTIONS
{
    . = KERNELBASE;

    .head.text : AT(ADDR(.head.text) - KERNELBASE) {
        KEEP(*(.head.text))
    } :text

    .text : AT(ADDR(.text) - KERNELBASE) {
        /* The scheduler's switch and sleeping paths, bounded for stack
         * walks that step over them. */
        __start_orvek_sched_text = .;
        *(orvek_sched_text)
        __stop_orvek_sched_text = .;
        *(.text .text.*)
        *(.fixup)
        *(.got1)
        __got2_start = .;
        *(.got2)
        __got2_end = .;
    }
    _etext = .;
    PROVIDE(etext = .);

    . = ALIGN(4096);
    .rodata : AT(ADDR(.rodata) - KERNELBASE) {
        __start_rodata = .;
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    }

    /* The image's notes, read back as /sys/kernel/notes: the linker's
     * build id, then the image's own notes (init/version.cpp). */
    . = ALIGN(4);
    .notes : AT(ADDR(.notes) - KERNELBASE) {
        __start_notes = .;
        KEEP(*(.note.gnu.build-id))
        KEEP(*(.note.Orvek))
        __stop_notes = .;
    } :text :note

    /* The export table: the entries of each array sorted by the symbol
     * name their section is named after. */
    . = ALIGN(4);
    __ksymtab : AT(ADDR(__ksymtab) - KERNELBASE) {
        __start___ksymtab = .;
        KEEP(*(SORT_BY_NAME(__ksym_*)))
        __stop___ksymtab = .;
    } :text
    __ksymtab_gpl : AT(ADDR(__ksymtab_gpl) - KERNELBASE) {
        __start___ksymtab_gpl = .;
        KEEP(*(SORT_BY_NAME(__ksymgpl_*)))
        __stop___ksymtab_gpl = .;
    }

    /* Tables bounded by start and stop symbols: the initcall tables, one
     * section per level in run order, and the board records. */
    . = ALIGN(4);
    .initcall.tables : AT(ADDR(.initcall.tables) - KERNELBASE) {
        __start_orvek_initcall_early = .;
        KEEP(*(orvek_initcall_early))
        __stop_orvek_initcall_early = .;
        __start_orvek_initcall0 = .;
        KEEP(*(orvek_initcall0))
        __stop_orvek_initcall0 = .;
        __start_orvek_initcall1 = .;
        KEEP(*(orvek_initcall1))
        __stop_orvek_initcall1 = .;
        __start_orvek_initcall2 = .;
        KEEP(*(orvek_initcall2))
        __stop_orvek_initcall2 = .;
        __start_orvek_initcall3 = .;
        KEEP(*(orvek_initcall3))
        __stop_orvek_initcall3 = .;
        __start_orvek_initcall4 = .;
        KEEP(*(orvek_initcall4))
        __stop_orvek_initcall4 = .;
        __start_orvek_initcall5 = .;
        KEEP(*(orvek_initcall5))
        __stop_orvek_initcall5 = .;
        __start_orvek_initcall5s = .;
        KEEP(*(orvek_initcall5s))
        __stop_orvek_initcall5s = .;
        __start_orvek_initcall_rootfs = .;
        KEEP(*(orvek_initcall_rootfs))
        __stop_orvek_initcall_rootfs = .;
        __start_orvek_initcall6 = .;
        KEEP(*(orvek_initcall6))
        __stop_orvek_initcall6 = .;
        __start_orvek_initcall7 = .;
        KEEP(*(orvek_initcall7))
        __stop_orvek_initcall7 = .;
        __start_orvek_initcall_console = .;
        KEEP(*(orvek_initcall_console))
        __stop_orvek_initcall_console = .;
    }
    /* The setup options of the boot command line, the kernel parameters
     * of built-in code and the boot self-tests, each in link order. */
    . = ALIGN(4);
    .setup.tables : AT(ADDR(.setup.tables) - KERNELBASE) {
        __start_orvek_setup = .;
        KEEP(*(orvek_setup))
        __stop_orvek_setup = .;
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        /* None in the product image. */
        __start_orvek_boot_selftest = .;
        KEEP(*(orvek_boot_selftest))
        __stop_orvek_boot_selftest = .;
    }
    /* The run-time patch sites, kept after boot. */
    . = ALIGN(4);
    .fixup.sites : AT(ADDR(.fixup.sites) - KERNELBASE) {
        __start___lwsync_fixup = .;
        KEEP(*(__lwsync_fixup))
        __stop___lwsync_fixup = .;
        __start___barrier_nospec_fixup = .;
        KEEP(*(__barrier_nospec_fixup))
        __stop___barrier_nospec_fixup = .;
        __start___btb_flush_fixup = .;
        KEEP(*(__btb_flush_fixup))
        __stop___btb_flush_fixup = .;
    }
    /* The exception table: instructions that may fault on user or
     * unmapped addresses and where each resumes. */
    . = ALIGN(4);
    __ex_table : AT(ADDR(__ex_table) - KERNELBASE) {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }
    /* The board records, in probe order. */
    . = ALIGN(4);
    .machine.desc : AT(ADDR(.machine.desc) - KERNELBASE) {
        __start_orvek_machine_desc = .;
        KEEP(*(SORT(orvek_machine_desc.*)))
        __stop_orvek_machine_desc = .;
    }
    /* The PCI fixup table: one stretch per pass. Within a pass the
     * platform's rows come first, then those of the Vital Product Data code,
     * then the rest (the quirk catalogue, then USB) in link order. */
    . = ALIGN(4);
    .pci_fixup : AT(ADDR(.pci_fixup) - KERNELBASE) {
        __start_orvek_pci_fixup_early = .;
        KEEP(*/arch/powerpc/*(orvek_pci_fixup_early))
        KEEP(*/drivers/pci/vpd.cpp.obj(orvek_pci_fixup_early))
        KEEP(*(orvek_pci_fixup_early))
        __stop_orvek_pci_fixup_early = .;
        __start_orvek_pci_fixup_header = .;
        KEEP(*/arch/powerpc/*(orvek_pci_fixup_header))
        KEEP(*/drivers/pci/vpd.cpp.obj(orvek_pci_fixup_header))
        KEEP(*(orvek_pci_fixup_header))
        __stop_orvek_pci_fixup_header = .;
        __start_orvek_pci_fixup_final = .;
        KEEP(*/arch/powerpc/*(orvek_pci_fixup_final))
        KEEP(*/drivers/pci/vpd.cpp.obj(orvek_pci_fixup_final))
        KEEP(*(orvek_pci_fixup_final))
        __stop_orvek_pci_fixup_final = .;
        __start_orvek_pci_fixup_enable = .;
        KEEP(*/arch/powerpc/*(orvek_pci_fixup_enable))
        KEEP(*/drivers/pci/vpd.cpp.obj(orvek_pci_fixup_enable))
        KEEP(*(orvek_pci_fixup_enable))
        __stop_orvek_pci_fixup_enable = .;
        __start_orvek_pci_fixup_resume = .;
        KEEP(*/arch/powerpc/*(orvek_pci_fixup_resume))
        KEEP(*/drivers/pci/vpd.cpp.obj(orvek_pci_fixup_resume))
        KEEP(*(orvek_pci_fixup_resume))
        __stop_orvek_pci_fixup_resume = .;
        __start_orvek_pci_fixup_suspend = .;
        KEEP(*/arch/powerpc/*(orvek_pci_fixup_suspend))
        KEEP(*/drivers/pci/vpd.cpp.obj(orvek_pci_fixup_suspend))
        KEEP(*(orvek_pci_fixup_suspend))
        __stop_orvek_pci_fixup_suspend = .;
        __start_orvek_pci_fixup_resume_early = .;
        KEEP(*/arch/powerpc/*(orvek_pci_fixup_resume_early))
        KEEP(*/drivers/pci/vpd.cpp.obj(orvek_pci_fixup_resume_early))
        KEEP(*(orvek_pci_fixup_resume_early))
        __stop_orvek_pci_fixup_resume_early = .;
        __start_orvek_pci_fixup_suspend_late = .;
        KEEP(*/arch/powerpc/*(orvek_pci_fixup_suspend_late))
        KEEP(*/drivers/pci/vpd.cpp.obj(orvek_pci_fixup_suspend_late))
        KEEP(*(orvek_pci_fixup_suspend_late))
        __stop_orvek_pci_fixup_suspend_late = .;
    }
    __end_rodata = .;
    ASSERT(__end_rodata <= KERNELBASE + KERNEL_TEXT_SIZE,
           "kernel text and read-only data exceed the first 16 MB of the image")

    /* Start-up code and data, freed once the root is mounted: the first
     * pages past the read-only part. */
    . = KERNELBASE + KERNEL_TEXT_SIZE;
    __init_begin = .;
    .init.text : AT(ADDR(.init.text) - KERNELBASE) {
        _sinittext = .;
        *(.init.text .init.text.*)
        _einittext = .;
    } :inittext
    .init.data : AT(ADDR(.init.data) - KERNELBASE) {
        /* The feature fix-up records, used once by early_init. */
        . = ALIGN(4);
        __start___ftr_fixup = .;
        KEEP(*(__ftr_fixup))
        __stop___ftr_fixup = .;
        __start___mmu_ftr_fixup = .;
        KEEP(*(__mmu_ftr_fixup))
        __stop___mmu_ftr_fixup = .;
        *(.init.data .init.data.*)
        *(.init.rodata .init.rodata.*)
    } :data
    . = ALIGN(4096);
    __init_end = .;

    /* The initial task's stack comes first in data. */
    . = ALIGN(8192);
    _sdata = .;
    .data : AT(ADDR(.data) - KERNELBASE) {
        KEEP(*(.data..init_task))
        *(.data .data.*)
        /* The flags of once-only messages, cleared together. */
        __start_data_once = .;
        KEEP(*(data_once))
        __stop_data_once = .;
        *(.sdata .sdata.*)
    }
    /* The WARN and BUG site records, written at run time (once flags). */
    . = ALIGN(4);
    __bug_table : AT(ADDR(__bug_table) - KERNELBASE) {
        __start___bug_table = .;
        KEEP(*(__bug_table))
        __stop___bug_table = .;
    }
    _edata = .;
    PROVIDE(edata = .);

    . = ALIGN(8);
    __bss_start = .;
    .sbss : AT(ADDR(.sbss) - KERNELBASE) {
        *(.sbss .sbss.* .dynsbss)
    }
    .bss : AT(ADDR(.bss) - KERNELBASE) {
        *(.bss .bss.* .dynbss)
        *(COMMON)
    }
    . = ALIGN(8);
    __bss_stop = .;
    . = ALIGN(4096);
    _end = .;
    PROVIDE(end = .);

    /* Kept, whatever --gc-sections thinks of them, so that the image check
     * sees any dynamic initialisation an object asks for (nothing runs it). */
    .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) }

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
        *(.gnu.attributes)
        *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    }
}
