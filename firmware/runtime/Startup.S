/*
 * Exception vectors and reset sequence of the image (ARM state).
 *
 * The image is linked at 0x00010000 and entered through its own reset vector; whatever
 * lies in flash below it passes control here and routes the processor's exceptions to
 * this table. The reset sequence sets a first clock plan, gives every processor mode its
 * stack, initialises RAM, runs the (empty) constructor table and enters `main` in user
 * mode, Thumb state, with IRQ and FIQ unmasked.
 */

        .equ    Mode_USR,       0x10
        .equ    Mode_FIQ,       0x11
        .equ    Mode_IRQ,       0x12
        .equ    Mode_SVC,       0x13
        .equ    Mode_ABT,       0x17
        .equ    Mode_UND,       0x1B
        .equ    Mode_SYS,       0x1F

        .equ    I_Bit,          0x80
        .equ    F_Bit,          0x40

        /* Mode stack sizes, laid out downward from Top_Stack in this order. */
        .equ    UND_Stack_Size, 0x00000080
        .equ    ABT_Stack_Size, 0x00000080
        .equ    FIQ_Stack_Size, 0x00000080
        .equ    IRQ_Stack_Size, 0x00000200
        .equ    SVC_Stack_Size, 0x00000080
        .equ    USR_Stack_Size, 0x00000800

        /* VPB divider, PLL and memory accelerator. */
        .equ    VPBDIV,         0xE01FC100
        .equ    VPBDIV_Val,     0x00000000

        .equ    PLL_BASE,       0xE01FC080
        .equ    PLLCON_OFS,     0x00
        .equ    PLLCFG_OFS,     0x04
        .equ    PLLSTAT_OFS,    0x08
        .equ    PLLFEED_OFS,    0x0C
        .equ    PLLCON_PLLE,    (1 << 0)
        .equ    PLLCON_PLLC,    (1 << 1)
        .equ    PLLSTAT_PLOCK,  (1 << 10)
        .equ    PLLCFG_Val,     0x00000024

        .equ    MAM_BASE,       0xE01FC000
        .equ    MAMCR_OFS,      0x00
        .equ    MAMTIM_OFS,     0x04
        .equ    MAMTIM_Val,     0x00000004
        .equ    MAMCR_Val,      0x00000002

        .section .vectors, "ax"
        .arm
        .global Vectors
Vectors:
        ldr     pc, Reset_Addr
        ldr     pc, Undef_Addr
        ldr     pc, SWI_Addr
        ldr     pc, PAbt_Addr
        ldr     pc, DAbt_Addr
        nop                             /* reserved vector */
        ldr     pc, IRQ_Wrapper_Addr
        ldr     pc, FIQ_Addr

Reset_Addr:       .word   Reset_Handler
Undef_Addr:       .word   Undef_Handler
SWI_Addr:         .word   SoftwareInterrupt
PAbt_Addr:        .word   PAbt_Handler
DAbt_Addr:        .word   DAbt_Handler
                  .word   0             /* reserved */
IRQ_Wrapper_Addr: .word   __IRQ_Wrapper
FIQ_Addr:         .word   FIQ_Handler

        /* The exceptions this firmware does not handle stop it here. They follow the
         * image record, which comes right after the table (boot/image_format.h). */
        .section .text.startup_arm, "ax"
        .arm
        .type   Undef_Handler, %function
Undef_Handler:  b       Undef_Handler
        .type   PAbt_Handler, %function
PAbt_Handler:   b       PAbt_Handler
        .type   DAbt_Handler, %function
DAbt_Handler:   b       DAbt_Handler
        .type   FIQ_Handler, %function
FIQ_Handler:    b       FIQ_Handler

        .global Undef_Handler, PAbt_Handler, DAbt_Handler, FIQ_Handler

        .global Reset_Handler
        .global __startup
        .type   Reset_Handler, %function
Reset_Handler:
__startup:
        /* 1. Peripheral clock = processor clock / 4. */
        ldr     r0, =VPBDIV
        ldr     r1, =VPBDIV_Val
        str     r1, [r0]

        /* 2. PLL: configure, enable, feed, wait for lock, connect, feed. */
        ldr     r0, =PLL_BASE
        mov     r1, #0xAA
        mov     r2, #0x55
        mov     r3, #PLLCFG_Val
        str     r3, [r0, #PLLCFG_OFS]
        mov     r3, #PLLCON_PLLE
        str     r3, [r0, #PLLCON_OFS]
        str     r1, [r0, #PLLFEED_OFS]
        str     r2, [r0, #PLLFEED_OFS]
PLL_Wait:
        ldr     r3, [r0, #PLLSTAT_OFS]
        ands    r3, r3, #PLLSTAT_PLOCK
        beq     PLL_Wait
        mov     r3, #(PLLCON_PLLE | PLLCON_PLLC)
        str     r3, [r0, #PLLCON_OFS]
        str     r1, [r0, #PLLFEED_OFS]
        str     r2, [r0, #PLLFEED_OFS]

        /* 3. Memory accelerator: fetch timing first, then enable. */
        ldr     r0, =MAM_BASE
        mov     r1, #MAMTIM_Val
        str     r1, [r0, #MAMTIM_OFS]
        mov     r1, #MAMCR_Val
        str     r1, [r0, #MAMCR_OFS]

        /* 4. One stack per mode, downward from Top_Stack; ends in user mode. */
        ldr     r0, =Top_Stack
        msr     CPSR_c, #(Mode_UND | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #UND_Stack_Size
        msr     CPSR_c, #(Mode_ABT | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #ABT_Stack_Size
        msr     CPSR_c, #(Mode_FIQ | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #FIQ_Stack_Size
        msr     CPSR_c, #(Mode_IRQ | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #IRQ_Stack_Size
        msr     CPSR_c, #(Mode_SVC | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #SVC_Stack_Size
        msr     CPSR_c, #Mode_USR
        mov     sp, r0

        /* 5. Initialised data: copy the load image from _etext to _data. */
        ldr     r1, =_etext
        ldr     r2, =_data
        ldr     r3, =__bss_start__
        cmp     r2, r3
        beq     Data_Done
Data_Copy:
        ldr     r0, [r1], #4
        str     r0, [r2], #4
        cmp     r2, r3
        blo     Data_Copy
Data_Done:

        /* 6. Zero-initialised data. */
        mov     r0, #0
        ldr     r1, =__bss_start__
        ldr     r2, =__bss_end__
        cmp     r1, r2
        beq     Bss_Done
Bss_Clear:
        str     r0, [r1], #4
        cmp     r1, r2
        blo     Bss_Clear
Bss_Done:

        /* 7. Constructor table: entries are ARM code, called one by one. */
        ldr     r0, =__ctors_start__
        ldr     r1, =__ctors_end__
Ctor_Loop:
        cmp     r0, r1
        beq     Ctor_Done
        ldr     r2, [r0], #4
        stmfd   sp!, {r0-r1}
        mov     lr, pc
        mov     pc, r2
        ldmfd   sp!, {r0-r1}
        b       Ctor_Loop
Ctor_Done:

        /* 8. Enter main with a state-changing branch; a return lands in the exit loop
         *    of main's own instruction set. */
        ldr     r0, =main
        tst     r0, #1
        ldrne   lr, =__exit_THUMB + 1
        ldreq   lr, =__exit_ARM
        bx      r0

        /* 9. Should main return, spin here for ever. */
        .global __exit_ARM
        .type   __exit_ARM, %function
__exit_ARM:
        b       __exit_ARM

        .ltorg

        .thumb
        .global __exit_THUMB
        .type   __exit_THUMB, %function
        .thumb_func
__exit_THUMB:
        b       __exit_THUMB

        .end
