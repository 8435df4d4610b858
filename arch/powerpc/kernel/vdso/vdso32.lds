/* The vDSO image: linked at 0, one read-and-execute segment holding the
   headers, the dynamic symbols and the text, which starts at 0x3c0 so that
   the entry points keep their fixed offsets (vdso32.S). */
OUTPUT_FORMAT("elf32-powerpc", "elf32-powerpc", "elf32-powerpc")
OUTPUT_ARCH(powerpc:common)

PHDRS
{
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    dynamic PT_DYNAMIC FLAGS(4);
}

SECTIONS
{
    . = SIZEOF_HEADERS;
    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .gnu.version : { *(.gnu.version) }
    .gnu.version_d : { *(.gnu.version_d) }
    .gnu.version_r : { *(.gnu.version_r) }

    /* Fails the link when the tables above have grown into the text. */
    . = 0x3c0;
    .text : { *(.text) } :text

    __ftr_fixup : { *(__ftr_fixup) }
    .dynamic : { *(.dynamic) } :text :dynamic
    .got : { *(.got) *(.got.plt) }

    /DISCARD/ : {
        *(.data .data.* .bss .bss.* .sdata .sdata.* .sbss .sbss.*)
        *(.note.GNU-stack .comment .eh_frame .eh_frame_hdr .gnu.attributes)
    }
}

VERSION
{
    ORVEK_2.6.15 {
    global:
        __kernel_sigtramp32;
        __kernel_sigtramp_rt32;
        __kernel_gettimeofday;
        __kernel_clock_gettime;
        __kernel_clock_gettime64;
        __kernel_clock_getres;
        __kernel_time;
        __kernel_get_syscall_map;
        __kernel_get_tbfreq;
        __kernel_sync_dicache;
        __kernel_getcpu;
    local: *;
    };
}
