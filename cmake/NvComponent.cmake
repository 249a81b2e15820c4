# nv_not_built_placeholder(<test program>)
# Before a test program is built (make demo builds none), the tests gtest_discover_tests lists for
# it are one placeholder, <program>_NOT_BUILT, whose command is the missing program itself: ctest
# then prints a "Could not find executable" paragraph for it at every listing (ctest -N) and
# "Unable to find executable" when it runs. This lists the same placeholder with a command that
# exists: run, it fails and says how to build the program. Once the program is built, its tests
# are listed as gtest_discover_tests discovers them.
#
# COSTS: pairs of a regular expression on test names and a cost (about the test's seconds on an
# idle machine). CTest starts the tests of highest cost first; it takes these costs until a run has
# measured the tests (<build>/Testing/Temporary/CTestCostData.txt), so that on a fresh build too the
# long tests start at once and the run does not end on a few of them alone.
function(nv_not_built_placeholder target)
  cmake_parse_arguments(ARG "" "" "COSTS" ${ARGN})
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    return()
  endif()
  set(costs "")
  set(costs_else "")
  list(LENGTH ARG_COSTS ncosts)
  math(EXPR odd "${ncosts} % 2")
  if(odd)
    message(FATAL_ERROR "${target}: COSTS takes pairs of a test name expression and a cost")
  endif()
  while(ARG_COSTS)
    list(POP_FRONT ARG_COSTS pattern cost)
    if(NOT cost MATCHES "^[0-9]+(\\.[0-9]+)?$")
      message(FATAL_ERROR "${target}: the cost of '${pattern}' is no number: '${cost}'")
    endif()
    string(APPEND costs "    ${costs_else}if(test MATCHES [==[${pattern}]==])\n      set_tests_properties(\"\${test}\" PROPERTIES COST ${cost})\n")
    set(costs_else "else")
  endwhile()
  if(costs)
    set(costs "  foreach(test IN LISTS ${target}_TESTS)\n${costs}    endif()\n  endforeach()\n")
  endif()
  # The tests file gtest_discover_tests has just added for the program gives way to one that
  # includes it only once the program is there.
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes discovered)
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}_listed.cmake)
  file(GENERATE OUTPUT ${listed} CONTENT
"if(EXISTS \"$<TARGET_FILE:${target}>\")
  include(\"${discovered}\")
${costs}else()
  add_test(${target}_NOT_BUILT [==[/bin/sh]==] -c [==[echo \"${target} is not built: cmake --build ${CMAKE_BINARY_DIR} --target ${target}\"; exit 1]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${listed})
endfunction()

# nv_component(<name> [SRC_DIR <dir>] [TEST_DIR <dir>] [DEPS <libs...>] [TEST_DEPS <libs...>]
#              [TEST_ENV <VAR=value...>] [TEST_COSTS <name expression> <seconds>...])
# A component is one static library made of every .cpp/.c file in its source folder, plus one
# GoogleTest executable made of every .cpp file in its tests folder (default tests/; a folder that
# holds several components gives each its own TEST_DIR). New files are picked up by
# the glob, so adding a unit never means editing a shared list. With NV_FUZZ every .cpp file in
# the component's fuzz/ folder becomes a libFuzzer program of that name in <build>/fuzz/.
# TEST_COSTS: the long tests' costs, so that CTest starts them first (nv_not_built_placeholder).
function(nv_component name)
  cmake_parse_arguments(ARG "" "SRC_DIR;TEST_DIR" "DEPS;TEST_DEPS;TEST_ENV;TEST_COSTS" ${ARGN})
  if(NOT ARG_SRC_DIR)
    set(ARG_SRC_DIR src)
  endif()
  if(NOT ARG_TEST_DIR)
    set(ARG_TEST_DIR tests)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC_DIR}/*.c)
  if(NOT srcs)
    message(FATAL_ERROR "Component ${name}: no source files in ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC_DIR}")
  endif()
  # Components are configured in dependency order: a component dependency that is not a target
  # yet is a mistake in that order.
  set(deps ${ARG_DEPS})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep IN_LIST NV_COMPONENTS AND NOT TARGET ${dep})
      message(FATAL_ERROR "Component ${name} depends on ${dep}, which is not configured before it")
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  # A component's sources may sit in one folder per part of the component; every folder is on the
  # include path, so a header is included by its bare name wherever it lives.
  file(GLOB_RECURSE src_entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC_DIR}/*)
  set(src_dirs ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC_DIR})
  foreach(entry IN LISTS src_entries)
    if(IS_DIRECTORY ${entry})
      list(APPEND src_dirs ${entry})
    endif()
  endforeach()
  target_include_directories(${name} PUBLIC ${src_dirs})
  target_link_libraries(${name} PUBLIC ${deps} Threads::Threads)
  if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_TEST_DIR})
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_TEST_DIR}/*.cpp)
    if(tsrcs)
      add_executable(${name}_tests ${tsrcs})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_TEST_DIR} ${PROJECT_SOURCE_DIR}/testing)
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      # Every symbol bound at load: the model tests fork a child for each kill, and a child that
      # bound its first calls itself would do it again in every child (and copy the pages it wrote).
      target_link_options(${name}_tests PRIVATE LINKER:-z,now)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 ENVIRONMENT "${ARG_TEST_ENV}")
      nv_not_built_placeholder(${name}_tests COSTS ${ARG_TEST_COSTS})
    endif()
  endif()
  if(NV_FUZZ AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
    file(GLOB fsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
    foreach(fsrc ${fsrcs})
      get_filename_component(fname ${fsrc} NAME_WE)
      add_executable(${fname} ${fsrc})
      target_link_libraries(${fname} PRIVATE ${name})
      target_include_directories(${fname} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      add_dependencies(nv_fuzz ${fname})
    endforeach()
  endif()
endfunction()
