/* The partial link of a module file: its code in one ".text", and each
 * export array gathered sorted by the symbol name its section is named
 * after, so the loader's lookups are binary searches. */
SECTIONS {
    .text 0 : { *(.text .text.*) }
    __ksymtab 0 : { KEEP(*(SORT_BY_NAME(__ksym_*))) }
    __ksymtab_gpl 0 : { KEEP(*(SORT_BY_NAME(__ksymgpl_*))) }
}
