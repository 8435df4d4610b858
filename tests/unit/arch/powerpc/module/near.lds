/* The addresses the test places near.o's sections at. */
SECTIONS {
    .text 0x40000000 : { *(.text) }
    .init.text 0x40010000 : { *(.init.text) }
    .data 0x40020000 : { *(.data) }
    /DISCARD/ : { *(*) }
}
near_fn = 0x41000000;
data_sym = 0x4567a000;
