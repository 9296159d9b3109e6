/*
 * The floor's two system calls made as the C library would make them if
 * it could: through the vDSO's __kernel_vsyscall, which the kernel names
 * in the auxiliary vector (AT_SYSINFO), instead of int $0x80.  No C
 * library, no start-up code beyond finding it.
 */
	.set	AT_SYSINFO, 32
	.text
	.globl	_start
_start:
	movl	(%esp), %eax		/* argc */
	leal	8(%esp,%eax,4), %esi	/* the environment, after argv's NULL */
1:	lodsl				/* to the environment's NULL */
	testl	%eax, %eax
	jnz	1b
2:	lodsl				/* the auxiliary vector: type, value */
	movl	%eax, %edx
	lodsl
	cmpl	$AT_SYSINFO, %edx
	je	3f
	testl	%edx, %edx
	jnz	2b
	movl	$fallback, %eax		/* no vDSO: int $0x80 after all */
3:	movl	%eax, %edi
	movl	$4, %eax		/* write(1, line, 11) */
	movl	$1, %ebx
	movl	$line, %ecx
	movl	$11, %edx
	call	*%edi
	movl	$252, %eax		/* exit_group(0) */
	xorl	%ebx, %ebx
	call	*%edi

fallback:
	int	$0x80
	ret

	.section .rodata
line:
	.ascii	"-727379968\n"

	.section .note.GNU-stack,"",@progbits
