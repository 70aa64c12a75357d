/* The core's test cases: code in flash from the image's vector base, data in RAM. */
ENTRY(Vectors)
MEMORY
{
  FLASH (rx) : ORIGIN = 0x00010000, LENGTH = 0x00070000
  RAM (rwx)  : ORIGIN = 0x40000000, LENGTH = 32K
}
SECTIONS
{
  .text : { KEEP(*(.vectors)) *(.text*) } > FLASH
  .bss (NOLOAD) : { *(.bss*) } > RAM
}
