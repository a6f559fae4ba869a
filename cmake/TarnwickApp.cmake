# tarnwick_app_library(NAME [PLAIN] SOURCES ... LIBS ...): one library per app folder from its *.cpp
# files, with AUTOMOC for the Qt models. PLAIN marks a plain C++ library (an engine, no Qt), which
# moc never scans. An empty folder gives an interface library, so dependents still link.
include_guard(GLOBAL)
# GLOBAL: the imported targets must reach every app folder, not only the first that includes this.
find_package(Qt6 REQUIRED COMPONENTS Core Gui GLOBAL)
function(tarnwick_app_library name)
  cmake_parse_arguments(A "PLAIN" "" "SOURCES;LIBS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    if(NOT A_PLAIN)
      set_target_properties(${name} PROPERTIES AUTOMOC ON)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()
