/*
 * Kernel stack switch of the simulated board (32-bit x86).
 *
 * host_switch_stack(unsigned long *save_sp, unsigned long next_sp, void *last)
 * pushes the callee-saved registers, stores the stack pointer in *save_sp,
 * loads next_sp and pops the next context's registers. It returns `last` in
 * the next context: the caller passes the task it switches away from, so
 * the resumed side learns which task ran before it.
 *
 * A new context is a stack prepared as if it had switched away: four zero
 * register words (edi, esi, ebx, ebp) and the return address
 * host_thread_entry, which calls host_kernel_thread_start(last) on a
 * 16-byte-aligned stack and never returns.
 */
	.text
	.globl	host_switch_stack
	.type	host_switch_stack, @function
host_switch_stack:
	movl	4(%esp), %ecx
	movl	8(%esp), %edx
	movl	12(%esp), %eax
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	%esp, (%ecx)
	movl	%edx, %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	host_switch_stack, . - host_switch_stack

	.globl	host_thread_entry
	.type	host_thread_entry, @function
host_thread_entry:
	xorl	%ebp, %ebp
	andl	$-16, %esp
	subl	$12, %esp
	pushl	%eax
	call	host_kernel_thread_start
	ud2
	.size	host_thread_entry, . - host_thread_entry

	.section .note.GNU-stack, "", @progbits
