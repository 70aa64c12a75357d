/*
 * Memory image of the boot loader: code from 0x0 (the chip's vectors first) up to the
 * application image at 0x10000; data, a bounded heap for the storage library's records
 * and one stack in on-chip RAM, below the 32 bytes at the top of RAM that the chip's
 * programming routines use.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(Boot_Reset)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 0x00010000
  RAM   (rwx) : ORIGIN = 0x40000000, LENGTH = 0x00007FE0
}

HEAP_SIZE = 0x800;
STACK_SIZE = 0x800;

SECTIONS
{
  /* A section of its own: the build writes the valid-user-code word into it. */
  .vectors : { KEEP(*(.vectors)) } > FLASH

  .text :
  {
    *(.text.boot_reset)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  /* No constructors may run: the build checks that the table stays empty. */
  .ctors :
  {
    . = ALIGN(4);
    __ctors_start__ = .;
    KEEP(*(.preinit_array)) KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array))
    KEEP(*(SORT(.ctors.*))) KEEP(*(.ctors))
    __ctors_end__ = .;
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

  /* The heap the runtime's break hands out: `end` up to __ram_end__, no further. */
  .heap (NOLOAD) :
  {
    . = ALIGN(8);
    end = .;
    . += HEAP_SIZE;
    __ram_end__ = .;
  } > RAM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    . += STACK_SIZE;
    __stack_top = .;
  } > RAM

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
