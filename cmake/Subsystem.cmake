# qv_add_subsystem(<name>): the folder's sources (*.cpp, found anew at each
# build) become the static library qv_<name>.
function(qv_add_subsystem name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(qv_${name} STATIC ${sources})
  target_link_libraries(qv_${name} PUBLIC qv_options qv_thirdparty)
  set_property(GLOBAL APPEND PROPERTY QV_SUBSYSTEM_TARGETS qv_${name})
endfunction()

function(qv_link_subsystems target)
  get_property(libs GLOBAL PROPERTY QV_SUBSYSTEM_TARGETS)
  target_link_libraries(${target} PRIVATE qv_options qv_thirdparty "$<LINK_GROUP:RESCAN,${libs}>")
endfunction()
