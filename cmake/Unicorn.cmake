# libunicorn 2.1 for the ARM core, as the imported target unicorn::unicorn.
#
# Uses the system's package when it is 2.1 or newer; otherwise fetches Debian 13's
# libunicorn-dev (pinned below) into the build tree at configure time and links its
# static library. Debian 12's 2.0.1 is not used: it takes a slow path on every store to
# RAM and runs the firmware slower than the board itself.
set(UNICORN_DEBIAN_VERSION "2.1.1-2+b2" CACHE STRING "Debian 13 libunicorn-dev version to fetch")
option(UNICORN_USE_SYSTEM "Use the system's libunicorn when it is 2.1 or newer" ON)

if(TARGET unicorn::unicorn)
  return()
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig QUIET)

if(UNICORN_USE_SYSTEM AND PKG_CONFIG_FOUND)
  pkg_check_modules(UNICORN_SYS QUIET unicorn>=2.1)
endif()

if(UNICORN_SYS_FOUND)
  message(STATUS "libunicorn: system package ${UNICORN_SYS_VERSION}")
  add_library(unicorn::unicorn INTERFACE IMPORTED)
  target_include_directories(unicorn::unicorn INTERFACE ${UNICORN_SYS_INCLUDE_DIRS})
  target_link_directories(unicorn::unicorn INTERFACE ${UNICORN_SYS_LIBRARY_DIRS})
  target_link_libraries(unicorn::unicorn INTERFACE ${UNICORN_SYS_LIBRARIES} Threads::Threads)
  return()
endif()

set(UNICORN_DEST ${CMAKE_BINARY_DIR}/_deps/unicorn)
execute_process(
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fetch-unicorn.sh ${UNICORN_DEST} ${UNICORN_DEBIAN_VERSION}
  RESULT_VARIABLE unicorn_rc)
if(NOT unicorn_rc EQUAL 0)
  message(FATAL_ERROR "could not fetch libunicorn-dev ${UNICORN_DEBIAN_VERSION}")
endif()

file(GLOB UNICORN_STATIC ${UNICORN_DEST}/root/usr/lib/*/libunicorn.a)
if(NOT UNICORN_STATIC)
  message(FATAL_ERROR "libunicorn.a missing in ${UNICORN_DEST}")
endif()
message(STATUS "libunicorn: Debian ${UNICORN_DEBIAN_VERSION}, static (${UNICORN_STATIC})")
add_library(unicorn::unicorn STATIC IMPORTED)
set_target_properties(unicorn::unicorn PROPERTIES
  IMPORTED_LOCATION ${UNICORN_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES ${UNICORN_DEST}/root/usr/include
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m;rt")
