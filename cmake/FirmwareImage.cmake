# fw_image(<target> SOURCES <files...> [LIBS <libs...>] [OUTPUT_DIR <dir>] [NAME <name>])
#
# Links an image for the board from <files> plus the start-up runtime (vectors, reset
# sequence, interrupt services, library hooks) and <libs>, with the image's linker
# script. Writes <name>.elf, .bin, .hex and .map into <dir>, prints the text, data and
# bss sizes, and fails the build when the constructor table is not empty: firmware
# globals must be constant-initialised, since nothing should run before main.
set(FW_IMAGE_HELPER_DIR ${CMAKE_CURRENT_LIST_DIR})

function(fw_image target)
  cmake_parse_arguments(IMG "" "OUTPUT_DIR;NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT IMG_OUTPUT_DIR)
    set(IMG_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT IMG_NAME)
    set(IMG_NAME ${target})
  endif()
  set(elf ${IMG_OUTPUT_DIR}/${IMG_NAME}.elf)
  set(stem ${IMG_OUTPUT_DIR}/${IMG_NAME})

  add_executable(${target} ${IMG_SOURCES} $<TARGET_OBJECTS:fw_runtime>)
  target_link_libraries(${target} PRIVATE ${IMG_LIBS})
  target_link_options(${target} PRIVATE
    -nostartfiles
    -T${FW_RUNTIME_LINKER_SCRIPT}
    -Wl,-Map=${stem}.map
    -Wl,--cref)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${IMG_NAME}
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${IMG_OUTPUT_DIR}
    LINK_DEPENDS ${FW_RUNTIME_LINKER_SCRIPT})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DELF=${elf}
            -P ${FW_IMAGE_HELPER_DIR}/check_ctors.cmake
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${stem}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${elf} ${stem}.hex
    COMMAND ${CMAKE_SIZE} ${elf}
    VERBATIM)
endfunction()
