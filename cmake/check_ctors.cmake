# Fails when the image ELF has a non-empty constructor table: every firmware global must
# be constant-initialised. Run with -DNM=<nm> -DELF=<image>.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${ELF}")
endif()
string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z?] __ctors_start__" m_start "${symbols}")
set(start ${CMAKE_MATCH_1})
string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z?] __ctors_end__" m_end "${symbols}")
set(stop ${CMAKE_MATCH_1})
if(NOT start OR NOT stop)
  message(FATAL_ERROR "${ELF}: __ctors_start__ or __ctors_end__ missing")
endif()
if(NOT start STREQUAL stop)
  message(FATAL_ERROR "${ELF}: the constructor table is not empty (0x${start} to 0x${stop}): "
                      "a global needs a run-time constructor; make it constant-initialised")
endif()
