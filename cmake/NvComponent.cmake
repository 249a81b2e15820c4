# nv_component(<name> [SRC_DIR <dir>] [DEPS <libs...>])
# A component is one static library made of every .cpp/.c file in its source folder, plus one
# GoogleTest executable made of every .cpp file in its tests/ folder. New files are picked up by
# the glob, so adding a unit never means editing a shared list.
function(nv_component name)
  cmake_parse_arguments(ARG "" "SRC_DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_SRC_DIR)
    set(ARG_SRC_DIR src)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC_DIR}/*.c)
  if(NOT srcs)
    return()
  endif()
  # A component that has no code yet adds no library; leave it out of the dependencies until it does.
  set(deps "")
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep} OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${dep}/CMakeLists.txt)
      list(APPEND deps ${dep})
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC_DIR})
  target_link_libraries(${name} PUBLIC ${deps} Threads::Threads)
  if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      add_executable(${name}_tests ${tsrcs})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
