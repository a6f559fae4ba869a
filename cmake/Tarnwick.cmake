# Shared build helpers.
include_guard(GLOBAL)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)

# tarnwick_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [ENV VAR=VALUE ...])
# One GoogleTest executable, registered with CTest under NAME.
function(tarnwick_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarnwick_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/isolate.sh ${name} $<TARGET_FILE:${name}> --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "TARNWICK_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# tarnwick_add_qtest(NAME SOURCES a.cpp ... LIBS lib ...)
# One Qt Test executable on the offscreen platform, registered with CTest under NAME.
function(tarnwick_add_qtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Core Test)
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarnwick_testsupport Qt6::Core Qt6::Test)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/isolate.sh ${name} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TARNWICK_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
