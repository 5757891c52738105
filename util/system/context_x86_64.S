# Register save and restore for TMachineContext (System V x86-64).
# Jump buffer words: rbx, rbp, r12, r13, r14, r15, rsp, resume address.

# Stores the callee-saved registers, the stack pointer as it will be once the
# routine has returned, and its return address into the buffer at \buf.
.macro SAVE_CALLER buf
        movq    %rbx, 0(\buf)
        movq    %rbp, 8(\buf)
        movq    %r12, 16(\buf)
        movq    %r13, 24(\buf)
        movq    %r14, 32(\buf)
        movq    %r15, 40(\buf)
        leaq    8(%rsp), %rdx
        movq    %rdx, 48(\buf)
        movq    (%rsp), %rax
        movq    %rax, 56(\buf)
.endm

# Loads the registers saved at \buf and jumps to its resume address; eax must
# already hold the value that the resumed SaveJumpContext returns.
.macro RESUME buf
        movq    0(\buf), %rbx
        movq    8(\buf), %rbp
        movq    16(\buf), %r12
        movq    24(\buf), %r13
        movq    32(\buf), %r14
        movq    40(\buf), %r15
        movq    48(\buf), %rsp
        jmpq    *56(\buf)
.endm

        .text

        .globl  SaveJumpContext
        .type   SaveJumpContext, @function
SaveJumpContext:
        SAVE_CALLER %rdi
        xorl    %eax, %eax
        ret
        .size   SaveJumpContext, .-SaveJumpContext

        .globl  RestoreJumpContext
        .type   RestoreJumpContext, @function
RestoreJumpContext:
        movl    $1, %eax
        testl   %esi, %esi
        cmovnel %esi, %eax
        RESUME  %rdi
        .size   RestoreJumpContext, .-RestoreJumpContext

# Saves into the first buffer and resumes the second with the value 1; the
# saved context later resumes at our return address.
        .globl  SwitchJumpContext
        .type   SwitchJumpContext, @function
SwitchJumpContext:
        SAVE_CALLER %rdi
        movl    $1, %eax
        RESUME  %rsi
        .size   SwitchJumpContext, .-SwitchJumpContext

# First code of a new context: entered as if called with a null return address,
# the trampoline pointer in the word above it.
        .globl  ContextStartThunk
        .type   ContextStartThunk, @function
ContextStartThunk:
        movq    8(%rsp), %rdi
        jmp     ContextStartTrampoline@PLT
        .size   ContextStartThunk, .-ContextStartThunk

        .section .note.GNU-stack,"",@progbits
