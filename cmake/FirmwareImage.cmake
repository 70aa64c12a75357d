# fw_image(<target> SOURCES <files...> [LIBS <libs...>] [OUTPUT_DIR <dir>] [NAME <name>]
#          [BOOT_LOADER <linker script>])
#
# Links an image for the board from <files> plus the start-up runtime (vectors, reset
# sequence, interrupt services, library hooks) and <libs>, with the image's linker
# script, and seals it: the image record after its vector table and the check word after
# its end are written (cmake/image_tool.py, firmware/boot/image_format.h). Writes
# <name>.elf, .bin, .hex, .map and .upd (the image as a card update file) into <dir>, prints the text, data and bss sizes, and
# fails the build when the constructor table is not empty: firmware globals must be
# constant-initialised, since nothing should run before main.
#
# With BOOT_LOADER the image is the boot loader at 0x0 instead: linked with the given
# script and without the application's start-up runtime, and given the word at 0x14
# that makes its vectors valid user code for the chip's boot block.
set(FW_IMAGE_HELPER_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(FW_IMAGE_TOOL ${Python3_EXECUTABLE} ${FW_IMAGE_HELPER_DIR}/image_tool.py)

function(fw_image target)
  cmake_parse_arguments(IMG "" "OUTPUT_DIR;NAME;BOOT_LOADER" "SOURCES;LIBS" ${ARGN})
  if(NOT IMG_OUTPUT_DIR)
    set(IMG_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT IMG_NAME)
    set(IMG_NAME ${target})
  endif()
  set(elf ${IMG_OUTPUT_DIR}/${IMG_NAME}.elf)
  set(stem ${IMG_OUTPUT_DIR}/${IMG_NAME})

  if(IMG_BOOT_LOADER)
    set(script ${IMG_BOOT_LOADER})
    add_executable(${target} ${IMG_SOURCES})
    set(finish ${FW_IMAGE_TOOL} checksum ${elf} ${CMAKE_OBJCOPY})
    set(update ${CMAKE_COMMAND} -E true)
  else()
    set(script ${FW_RUNTIME_LINKER_SCRIPT})
    add_executable(${target} ${IMG_SOURCES} $<TARGET_OBJECTS:fw_runtime>)
    set(finish ${FW_IMAGE_TOOL} seal ${elf} ${CMAKE_OBJCOPY})
    set(update ${FW_IMAGE_TOOL} update ${stem}.bin ${stem}.upd)
  endif()
  target_link_libraries(${target} PRIVATE ${IMG_LIBS})
  target_link_options(${target} PRIVATE
    -nostartfiles
    -T${script}
    -Wl,-Map=${stem}.map
    -Wl,--cref)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${IMG_NAME}
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${IMG_OUTPUT_DIR}
    LINK_DEPENDS "${script};${FW_IMAGE_HELPER_DIR}/image_tool.py")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DELF=${elf}
            -P ${FW_IMAGE_HELPER_DIR}/check_ctors.cmake
    COMMAND ${finish}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${stem}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${elf} ${stem}.hex
    COMMAND ${update}
    COMMAND ${CMAKE_SIZE} ${elf}
    VERBATIM)
endfunction()
