/*
 * The floor of the benchmark: the two system calls that printing the line
 * cannot do without, and nothing else.  No C library, no start-up code.
 */
	.text
	.globl	_start
_start:
	movl	$4, %eax		/* write(1, line, 11) */
	movl	$1, %ebx
	movl	$line, %ecx
	movl	$11, %edx
	int	$0x80
	movl	$252, %eax		/* exit_group(0) */
	xorl	%ebx, %ebx
	int	$0x80

	.section .rodata
line:
	.ascii	"-727379968\n"

	.section .note.GNU-stack,"",@progbits
