# tav_package(NAME [DEPS ...]): one library per package from every .cpp in the folder.
# The target is tav_NAME; its public headers live beside the sources and are included
# as "NAME/header.h" (the folder above each package is on the include path).
function(tav_package name)
  cmake_parse_arguments(P "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${P_SOURCES})
  add_library(tav_${name} STATIC ${srcs})
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  target_include_directories(tav_${name} PUBLIC ${parent} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tav_${name} PUBLIC ${P_DEPS})
endfunction()

# tav_test(NAME [DEPS ...] [LABELS ...]): one GoogleTest program from every .cpp in the folder.
function(tav_test name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${T_SOURCES})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tav_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "TAVROLIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVROLIN_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
