# Helpers shared by every component's CMakeLists.txt.

# Adds each child directory of DIR that has a CMakeLists.txt, in name order.
function(vx_add_child_directories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# What a stage of scripts/test builds: the suites of this configuration with what they run on, and
# in the fuzz configuration the fuzz targets. The sanitizer stages build these instead of "all".
add_custom_target(vx_suites)
add_custom_target(vx_fuzz_targets)

# vx_suite_needs(target ...)
# A check registered with add_test rather than vx_test names the targets it inspects or runs,
# so that building vx_suites brings them.
function(vx_suite_needs)
  add_dependencies(vx_suites ${ARGN})
endfunction()

# An instrumented library preloaded into a ThreadSanitizer program runs its constructors before
# the program's own link order has brought in the TSan runtime, which then faults on its first
# use; the runtime has to be loaded first. vx_test's PRELOAD puts it ahead of the library.
set(VX_PRELOAD_RUNTIME "")
if(VX_TSAN)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE _vx_tsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${_vx_tsan_runtime}" AND EXISTS "${_vx_tsan_runtime}")
    set(VX_PRELOAD_RUNTIME "${_vx_tsan_runtime}:")
  endif()
endif()

# vx_test(NAME n SOURCES ... [LIBS ...] LABELS unit|sim|gui|slow|tsan ... [ENVIRONMENT k=v ...]
#         [PRELOAD library] [GTEST] [TIMEOUT s] [WORKDIR])
# One test executable, one ctest test. GTEST links GoogleTest's main.
# PRELOAD runs it with the library in LD_PRELOAD (after the ThreadSanitizer runtime in that build).
# WORKDIR runs it in a fresh temporary working directory (the monitor's shared-memory key and the
# SDK's message-queue key follow the working directory, so parallel suites must not share one).
# In the ThreadSanitizer build only suites labelled "tsan" exist; in the fuzz build none do.
function(vx_test)
  cmake_parse_arguments(T "GTEST;WORKDIR" "NAME;TIMEOUT;PRELOAD" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(VX_FUZZ)
    return()
  endif()
  if(VX_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  if(VX_SANITIZE AND NOT ("unit" IN_LIST T_LABELS OR "sim" IN_LIST T_LABELS))
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Threads::Threads)
  if(T_GTEST)
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main GTest::gmock)
  endif()
  add_dependencies(vx_suites ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(cmd $<TARGET_FILE:${T_NAME}>)
  if(T_WORKDIR)
    set(cmd ${CMAKE_SOURCE_DIR}/cmake/in-temp-dir ${cmd})
  endif()
  # GUI suites read back what their windows show: each gets an X server of its own, so that no
  # other suite's window stands over theirs.
  if("gui" IN_LIST T_LABELS)
    set(cmd ${CMAKE_SOURCE_DIR}/cmake/on-own-display ${cmd})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  # Long suites start first, so that a parallel run does not end waiting on one of them alone.
  if("slow" IN_LIST T_LABELS)
    set_property(TEST ${T_NAME} PROPERTY COST 1000)
  endif()
  if(T_PRELOAD)
    list(PREPEND T_ENVIRONMENT "LD_PRELOAD=${VX_PRELOAD_RUNTIME}${T_PRELOAD}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# vx_fuzz(NAME n SOURCES ... [LIBS ...] [CORPUS dir])
# A libFuzzer target, built only in the fuzz configuration and run for VX_FUZZ_SECONDS.
function(vx_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VX_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(vx_fuzz_targets ${F_NAME})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
  set(seeds)
  if(F_CORPUS)
    set(seeds ${F_CORPUS})
  endif()
  add_test(NAME ${F_NAME}
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/in-temp-dir sh -c
                   "mkdir -p '${corpus}' && exec '$<TARGET_FILE:${F_NAME}>' -max_total_time=${VX_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 '${corpus}' ${seeds}")
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
