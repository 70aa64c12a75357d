/*
 * Small cases for the ARM core, each entered by setting the PC to its label (in the
 * state its label has) and ended in `done` (ARM) or `done_thumb` (Thumb):
 *
 *  - watch_*: one load or store of `buffer`, right before the label `<case>_next`, with
 *    r0 = 0 until the instructions after it count it up;
 *  - step_bl: a Thumb BL to a leaf function;
 *  - fiq_soft: raises a FIQ by a write to VICSoftInt; the handler notes where it came
 *    from in `fiq_return`;
 *  - v4t_*: what the ARM7TDMI-S (ARMv4T) does that later cores do otherwise.
 *    Undefined instructions go to the image's own handler, which counts them in
 *    `undef_count`, notes the return address in `undef_return` and goes on after them.
 */
        .syntax unified

        .equ    VICIntSelect,    0xFFFFF00C
        .equ    VICIntEnable,    0xFFFFF010
        .equ    VICSoftInt,      0xFFFFF018
        .equ    VICIntEnClear,   0xFFFFF014
        .equ    VICSoftIntClear, 0xFFFFF01C
        .equ    SoftSource,      (1 << 4)
        .equ    EventSource,     (1 << 5)       /* raised by the test from a clock event */

        .bss
        .align  4
        .global buffer, undef_count, undef_return, fiq_return, fiq_r0, results, stack_top
buffer:         .space  16
undef_count:    .space  4
undef_return:   .space  4
fiq_return:     .space  4
fiq_r0:         .space  4
results:        .space  16
        .space  256
stack_top:

        .section .vectors, "ax"
        .arm
        .global Vectors
Vectors:
        b       done                    /* reset */
        b       Undef_Handler
        b       done                    /* software interrupt */
        b       done                    /* prefetch abort */
        b       done                    /* data abort */
        nop
        b       done                    /* IRQ */
        b       Fiq_Handler

        .text
        .arm
        .global done
done:   b       done

        .thumb
        .thumb_func
        .global done_thumb
done_thumb:
        b       done_thumb

/* ---- The exception handlers (ARM) ---- */
        .arm
Undef_Handler:
        ldr     r12, =undef_return
        str     lr, [r12]               /* the instruction after the undefined one */
        ldr     r12, =undef_count
        ldr     r13, [r12]              /* r13_und is the handler's own */
        add     r13, r13, #1
        str     r13, [r12]
        movs    pc, lr                  /* back in the state the instruction ran in */

Fiq_Handler:
        ldr     r8, =fiq_return         /* r8 to r14 are FIQ mode's own */
        str     lr, [r8]
        ldr     r8, =fiq_r0
        str     r0, [r8]
        ldr     r8, =VICSoftIntClear
        mov     r9, #SoftSource
        str     r9, [r8]
        ldr     r8, =VICIntEnClear
        mov     r9, #EventSource
        str     r9, [r8]                /* the event's source stays raised: taken once */
        subs    pc, lr, #4
        .ltorg

/* ---- Watchpoints: one access each ---- */
        .macro  watch_case state, name, access:vararg
        .ifc    \state, thumb
        .thumb
        .thumb_func
        .else
        .arm
        .endif
        .global \name, \name\()_next
\name:
        ldr     r1, =buffer
        ldr     r2, =0x44332211
        ldr     r3, =0x88776655
        movs    r0, #0
        \access
\name\()_next:
        adds    r0, r0, #1
        adds    r0, r0, #1
        adds    r0, r0, #1
        .ifc    \state, thumb
        b       done_thumb
        .else
        b       done
        .endif
        .align  2
        .ltorg
        .endm

        watch_case arm,   watch_str,  str r2, [r1]
        watch_case arm,   watch_strb, strb r2, [r1, #3]
        watch_case arm,   watch_strh, strh r2, [r1, #2]
        watch_case arm,   watch_ldr,  ldr r4, [r1]
        watch_case arm,   watch_ldrb, ldrb r4, [r1, #1]
        watch_case arm,   watch_stm,  stmia r1, {r2, r3}
        watch_case arm,   watch_ldm,  ldmia r1, {r4, r5}
        watch_case arm,   watch_swp,  swp r4, r2, [r1]
        watch_case thumb, watch_thumb_str,  str r2, [r1]
        watch_case thumb, watch_thumb_strb, strb r2, [r1, #1]
        watch_case thumb, watch_thumb_ldrh, ldrh r4, [r1, #2]
        watch_case thumb, watch_thumb_stm,  stmia r1!, {r2, r3}

/* ---- A step over a call (Thumb) ---- */
        .thumb
        .thumb_func
        .global step_bl, step_bl_next, step_leaf
step_bl:
        movs    r0, #0
        bl      step_leaf
step_bl_next:
        adds    r0, #1
        b       done_thumb
        .thumb_func
step_leaf:
        adds    r0, #2
        adds    r0, #2
        bx      lr

/* ---- A FIQ raised by a register write (ARM, from supervisor mode) ---- */
        .arm
        .global fiq_soft, fiq_soft_raised
fiq_soft:
        ldr     r1, =VICIntSelect
        mov     r2, #SoftSource
        str     r2, [r1]                /* the source is a FIQ */
        ldr     r1, =VICIntEnable
        str     r2, [r1]
        mrs     r3, cpsr
        bic     r3, r3, #0x40
        msr     cpsr_c, r3              /* FIQ unmasked */
        ldr     r1, =VICSoftInt
        mov     r0, #0
        str     r2, [r1]                /* raised here: taken before the next one */
fiq_soft_raised:
        add     r0, r0, #1
        add     r0, r0, #1
        add     r0, r0, #1
        b       done
        .ltorg

/* ---- ARMv4T: what the ARM7TDMI-S lacks is undefined ---- */
        .macro  undefined_arm name, encoding
        .arm
        .global \name, \name\()_next
\name:
        mov     r1, #3
        .inst   \encoding
\name\()_next:
        b       done
        .endm

        undefined_arm v4t_clz,    0xE16F0F11    /* clz r0, r1 */
        undefined_arm v4t_smulbb, 0xE1600081    /* smulbb r0, r1, r0 */
        undefined_arm v4t_qadd,   0xE1010050    /* qadd r0, r0, r1 */
        undefined_arm v4t_ldrd,   0xE1C100D0    /* ldrd r0, [r1] */
        undefined_arm v4t_blx,    0xE12FFF31    /* blx r1 */
        undefined_arm v4t_mrc,    0xEE110F10    /* mrc p15, 0, r0, c1, c0, 0 */
        undefined_arm v4t_mcr,    0xEE010F10    /* mcr p15, 0, r0, c1, c0, 0 */
        undefined_arm v4t_cdp,    0xEE000000    /* cdp p0, 0, c0, c0, c0, 0 */
        undefined_arm v4t_ldc,    0xED910100    /* ldc p1, c0, [r1] */

        .thumb
        .thumb_func
        .global v4t_thumb_blx, v4t_thumb_blx_next
v4t_thumb_blx:
        movs    r1, #3
        .short  0x4788                          /* blx r1 */
v4t_thumb_blx_next:
        b       done_thumb

/* ---- ARMv4T: unaligned loads rotate, stores go to the aligned word ---- */
        .arm
        .global v4t_unaligned
v4t_unaligned:
        ldr     r1, =buffer
        ldr     r2, =0x44332211
        ldr     r3, =0x88776655
        stmia   r1, {r2, r3}
        ldr     r4, =results
        ldr     r0, [r1, #1]                    /* the word at buffer, rotated by 8 */
        str     r0, [r4]
        ldr     r0, [r1, #6]                    /* the word at buffer + 4, rotated by 16 */
        str     r0, [r4, #4]
        ldr     r0, =0xCAFEF00D
        str     r0, [r1, #10]                   /* to buffer + 8 */
        b       done
        .ltorg

        .thumb
        .thumb_func
        .global v4t_thumb_unaligned
v4t_thumb_unaligned:
        ldr     r1, =buffer
        ldr     r2, =0x44332211
        str     r2, [r1]
        ldr     r4, =results
        adds    r1, #3
        ldr     r0, [r1]                        /* the word at buffer, rotated by 24 */
        str     r0, [r4]
        b       done_thumb
        .align  2
        .ltorg

/* ---- ARMv4T: loads into the PC keep the state ---- */
        .thumb
        .thumb_func
        .global v4t_thumb_pop
v4t_thumb_pop:
        ldr     r0, =v4t_thumb_pop_target       /* a label, not a function: bit 0 clear */
        ldr     r1, =stack_top
        mov     sp, r1
        push    {r0}
        pop     {pc}                            /* ARMv5 would go on in ARM state */
        .align  2
        .ltorg
v4t_thumb_pop_target:
        ldr     r1, =results
        movs    r0, #1
        str     r0, [r1]
        b       done_thumb
        .align  2
        .ltorg

        .arm
        .global v4t_ldr_pc
v4t_ldr_pc:
        ldr     pc, =v4t_ldr_pc_target + 1      /* ARMv5 would go on in Thumb state */
        .ltorg
v4t_ldr_pc_target:
        ldr     r1, =results
        mov     r0, #2
        str     r0, [r1]
        b       done
        .ltorg

/* ---- A FIQ raised by a device event in the middle of straight-line code (ARM) ---- */
        .arm
        .global fiq_event, fiq_event_counting
fiq_event:
        ldr     r1, =VICIntSelect
        mov     r2, #EventSource
        str     r2, [r1]
        ldr     r1, =VICIntEnable
        str     r2, [r1]
        mrs     r3, cpsr
        bic     r3, r3, #0x40
        mov     r0, #0
        msr     cpsr_c, r3              /* FIQ unmasked; the block ends here */
fiq_event_counting:
        .rept   48
        add     r0, r0, #1
        .endr
        b       done
        .ltorg
