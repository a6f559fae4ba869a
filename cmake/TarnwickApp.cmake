# tarnwick_app_library(NAME [PLAIN] [SOURCES ...] LIBS ...): one library from the given sources, or
# else from the *.cpp files of the calling folder. A Qt library gets AUTOMOC. PLAIN marks a plain C++ library (an engine): it may not link
# Qt, so a Qt header included anywhere in it fails to compile. An empty folder gives an interface
# library, so dependents still link.
include_guard(GLOBAL)
# GLOBAL: the imported targets must reach every app folder, not only the first that includes this.
find_package(Qt6 REQUIRED COMPONENTS Core Gui GLOBAL)
function(tarnwick_app_library name)
  cmake_parse_arguments(A "PLAIN" "" "SOURCES;LIBS" ${ARGN})
  if(A_PLAIN)
    foreach(lib ${A_LIBS})
      if(lib MATCHES "^Qt6?::" OR (TARGET ${lib} AND NOT lib MATCHES "^PkgConfig::"
                                   AND NOT lib MATCHES "_engine$"
                                   AND NOT lib MATCHES "^tarnwick_(platform|kit|staging)$"))
        message(FATAL_ERROR "${name} is a plain library and may not link ${lib}")
      endif()
    endforeach()
  endif()
  if(A_SOURCES)
    set(cpp ${A_SOURCES})
    list(FILTER cpp INCLUDE REGEX "\\.cpp$")
    set(all ${A_SOURCES})
  else()
    file(GLOB cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  if(cpp)
    add_library(${name} STATIC ${all})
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
