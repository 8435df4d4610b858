/* The partial link of a module file: each export array gathered sorted by
 * the symbol name its section is named after, so the loader's lookups are
 * binary searches. */
SECTIONS {
    __ksymtab 0 : { KEEP(*(SORT_BY_NAME(__ksymtab+*))) }
    __ksymtab_gpl 0 : { KEEP(*(SORT_BY_NAME(__ksymtab_gpl+*))) }
}
