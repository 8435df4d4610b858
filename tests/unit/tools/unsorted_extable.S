/* A board image in miniature: eight instructions, fix-up code after them,
 * an exception table in no particular order and the sort flag set. */
	.text
	.globl _start
_start:
	nop
	nop
	nop
	nop
	nop
	nop
	nop
	nop
fix:
	nop
	.section __ex_table,"a"
	.balign 4
	.long _start+12 - ., fix - .
	.long _start+4 - ., fix+4 - .
	.long _start+28 - ., fix - .
	.long _start - ., fix+8 - .
	.data
	.globl main_extable_sort_needed
main_extable_sort_needed:
	.long 1
