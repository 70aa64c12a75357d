# Links global_with_constructor.cpp with the image's linker script and runs the
# constructor-table check on it: the check must fail and say why.
# -DCXX=<arm g++> -DNM=<arm nm> -DSOURCE_DIR=<repository> -DWORK=<scratch dir>
file(MAKE_DIRECTORY ${WORK})
set(elf ${WORK}/with_constructor.elf)
execute_process(
  COMMAND ${CXX} -mcpu=arm7tdmi-s -mthumb -mthumb-interwork -fno-exceptions -fno-rtti --specs=nano.specs
          -nostartfiles -Wl,--defsym=Reset_Handler=0x10000 -Wl,--defsym=SoftwareInterrupt=0x10000
          -T ${SOURCE_DIR}/firmware/runtime/firmware.ld
          ${SOURCE_DIR}/tests/emu/ctor_check/global_with_constructor.cpp -o ${elf}
  RESULT_VARIABLE link_rc ERROR_VARIABLE link_err)
if(NOT link_rc EQUAL 0)
  message(FATAL_ERROR "test image did not link: ${link_err}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DELF=${elf} -P ${SOURCE_DIR}/cmake/check_ctors.cmake
  RESULT_VARIABLE check_rc ERROR_VARIABLE check_err)
if(check_rc EQUAL 0)
  message(FATAL_ERROR "the constructor-table check accepted an image with a constructor")
endif()
# CMake folds long messages at a width that depends on the paths in them.
if(NOT check_err MATCHES "constructor[ \t\r\n]+table[ \t\r\n]+is[ \t\r\n]+not[ \t\r\n]+empty")
  message(FATAL_ERROR "unexpected message: ${check_err}")
endif()
message(STATUS "refused as it should: ${check_err}")
