/* The export table of host programs, added to the default link: the
 * entries of each array sorted by the symbol name their section is named
 * after, as the board's image has them. */
SECTIONS {
    __ksymtab : {
        __start___ksymtab = .;
        KEEP(*(SORT_BY_NAME(__ksym_*)))
        __stop___ksymtab = .;
    }
    __ksymtab_gpl : {
        __start___ksymtab_gpl = .;
        KEEP(*(SORT_BY_NAME(__ksymgpl_*)))
        __stop___ksymtab_gpl = .;
    }
}
INSERT AFTER .rodata;
