/*
 * Memory image of the firmware: code from 0x00010000 with the vector table first and
 * the image record after it (firmware/boot/image_format.h), initialised data loaded
 * after the code (_etext) and copied to 0x40000000 (a check word follows that load
 * image in flash), the zero-initialised data after it, 3,072 bytes of mode stacks ending at Top_Stack, and
 * the heap from `end` (= Top_Stack) up to the end of on-chip RAM.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00010000, LENGTH = 0x00070000
  RAM   (rwx) : ORIGIN = 0x40000000, LENGTH = 0x00008000
}

STACK_SIZE = 0xC00;   /* UND 0x80 + ABT 0x80 + FIQ 0x80 + IRQ 0x200 + SVC 0x80 + USR 0x800 */

SECTIONS
{
  /* The vector table and the image record are sections of their own: the build
     writes the record into the linked image. */
  .vectors : { KEEP(*(.vectors)) } > FLASH
  .image_info : { KEEP(*(.image_info)) } > FLASH

  .text :
  {
    *(.text.startup_arm)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  /* Constructor table, run by the reset sequence. It must stay empty: firmware globals
     are constant-initialised (the build checks that __ctors_start__ == __ctors_end__). */
  .ctors :
  {
    . = ALIGN(4);
    __ctors_start__ = .;
    KEEP(*(.preinit_array))
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    KEEP(*(SORT(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end__ = .;
  } > FLASH

  .dtors :
  {
    KEEP(*(.fini_array*))
    KEEP(*(.dtors*))
    . = ALIGN(4);
  } > FLASH

  _etext = .;

  .data : AT (_etext)
  {
    _data = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
  } > RAM

  .bss (NOLOAD) :
  {
    __bss_start__ = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > RAM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    . += STACK_SIZE;
    Top_Stack = .;
  } > RAM

  /* The check word after the image's last byte in flash (the data's load image): the
     CRC-32 of the image from its vector table on, written by the build. */
  .image_check (LOADADDR(.data) + SIZEOF(.data)) : AT (LOADADDR(.data) + SIZEOF(.data))
  {
    LONG(0)
  }

  ASSERT(SIZEOF(.image_info) == 0 || ADDR(.image_info) == ORIGIN(FLASH) + 0x40,
         "the image record must follow the vector table")

  end = Top_Stack;
  _end = end;
  __end__ = end;
  __ram_end__ = ORIGIN(RAM) + LENGTH(RAM);

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }

  .comment 0 : { *(.comment) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_line_str 0 : { *(.debug_line_str) }
}
