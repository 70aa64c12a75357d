/*
 * Interrupt-mask services and the nesting IRQ entry (ARM state).
 *
 * Application code runs in user mode and cannot write the CPSR mask bits itself. The
 * software interrupt offers seven services that change the caller's saved status word;
 * the return from the dispatcher copies it into the CPSR, so the change takes effect at
 * the caller's next instruction, in the caller's mode and state.
 *
 * __IRQ_Wrapper fetches the handler of the highest-priority pending interrupt from the
 * VIC and calls it in supervisor mode with IRQ and FIQ enabled, so that a
 * higher-priority interrupt can nest inside it. The handler acknowledges at the VIC.
 */

        .equ    Mode_IRQ,       0x12
        .equ    Mode_SVC,       0x13
        .equ    I_Bit,          0x80
        .equ    F_Bit,          0x40
        .equ    T_Bit,          0x20

        .equ    SWI_IRQ_DIS,    0
        .equ    SWI_IRQ_EN,     1
        .equ    SWI_FIQ_DIS,    2
        .equ    SWI_FIQ_EN,     3
        .equ    SWI_GET_CPSR,   4
        .equ    SWI_IRQ_REST,   5
        .equ    SWI_FIQ_REST,   6
        .equ    MAX_SWI,        6

        .equ    VIC_base_addr,  0xFFFFF000
        .equ    VIC_vect_offs,  0x30

        .section .text.swi_handler, "ax"
        .arm

        .global SoftwareInterrupt
        .global SWI_HandlerMT
        .type   SoftwareInterrupt, %function
SoftwareInterrupt:
SWI_HandlerMT:
        stmfd   sp!, {r4, lr}
        mrs     r4, spsr
        tst     r4, #T_Bit
        ldrneh  r4, [lr, #-2]           /* Thumb: 8-bit number in the halfword */
        bicne   r4, r4, #0xFF00
        ldreq   r4, [lr, #-4]           /* ARM: 24-bit number in the word */
        biceq   r4, r4, #0xFF000000
        cmp     r4, #MAX_SWI
        ldrls   pc, [pc, r4, lsl #2]    /* the table follows the next instruction */
        b       SWIOutOfRange
SWIJumpTable:
        .word   IRQDisable
        .word   IRQEnable
        .word   FIQDisable
        .word   FIQEnable
        .word   CPSRget
        .word   IRQRestore
        .word   FIQRestore

        /* A number above MAX_SWI: the caller never returns. */
        .global SWIOutOfRange
SWIOutOfRange:
        b       SWIOutOfRange

        /* Services: result in r0, changed control byte back into SPSR_svc. */
IRQDisable:
        mrs     r0, spsr
        orr     r4, r0, #I_Bit
        msr     spsr_c, r4
        b       EndofSWI

IRQEnable:
        mrs     r0, spsr
        bic     r4, r0, #I_Bit
        msr     spsr_c, r4
        b       EndofSWI

FIQDisable:
        mrs     r4, spsr
        and     r0, r4, #F_Bit
        orr     r4, r4, #F_Bit
        msr     spsr_c, r4
        b       EndofSWI

FIQEnable:
        mrs     r4, spsr
        and     r0, r4, #F_Bit
        bic     r4, r4, #F_Bit
        msr     spsr_c, r4
        b       EndofSWI

CPSRget:
        mrs     r0, spsr
        b       EndofSWI

IRQRestore:
        mrs     r4, spsr
        and     r0, r0, #I_Bit
        bic     r4, r4, #I_Bit
        orr     r4, r4, r0
        msr     spsr_c, r4
        b       EndofSWI

FIQRestore:
        mrs     r4, spsr
        and     r0, r0, #F_Bit
        bic     r4, r4, #F_Bit
        orr     r4, r4, r0
        msr     spsr_c, r4

        /* Return to the caller, SPSR_svc into CPSR. */
EndofSWI:
        ldmfd   sp!, {r4, pc}^

        /* Callable entry points, one software interrupt each. */
        .macro  swi_entry name, number
        .global \name
        .type   \name, %function
\name:
        swi     \number
        bx      lr
        .endm

        swi_entry IntDisable,  SWI_IRQ_DIS
        swi_entry IntEnable,   SWI_IRQ_EN
        swi_entry FiqDisable,  SWI_FIQ_DIS
        swi_entry FiqEnable,   SWI_FIQ_EN
        swi_entry IntGetCPSR,  SWI_GET_CPSR
        swi_entry IntRestore,  SWI_IRQ_REST
        swi_entry FiqRestore,  SWI_FIQ_REST

        /* IRQ entry: resume address, SPSR_irq and r0 on the IRQ stack; the handler runs
         * in supervisor mode with interrupts enabled. */
        .global __IRQ_Wrapper
        .type   __IRQ_Wrapper, %function
__IRQ_Wrapper:
        sub     lr, lr, #4
        stmfd   sp!, {lr}
        mrs     lr, spsr
        stmfd   sp!, {lr}
        stmfd   sp!, {r0}
        ldr     r0, =VIC_base_addr
        ldr     r0, [r0, #VIC_vect_offs]
        msr     cpsr_c, #Mode_SVC
        stmfd   sp!, {r1-r12, lr}
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {r1-r12, lr}
        msr     cpsr_c, #(I_Bit | Mode_IRQ)
        ldmfd   sp!, {r0}
        ldmfd   sp!, {lr}
        msr     spsr_cxsf, lr
        ldmfd   sp!, {pc}^

        .ltorg
        .end
