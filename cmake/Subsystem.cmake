# The layers of src/ (QV_LAYERS in the top CMakeLists.txt, bottom to top;
# folders of one level are joined by commas) and one static library per
# folder that links only the layers below it.

# qv_define_layers(): for each folder, QV_BELOW_<folder> (every folder of a
# lower level) and QV_UNDER_<folder> (the folders of the level right below).
macro(qv_define_layers)
  set(QV_LAYER_FOLDERS)
  set(_below)
  set(_under)
  foreach(level IN LISTS QV_LAYERS)
    string(REPLACE "," ";" _folders "${level}")
    foreach(folder IN LISTS _folders)
      set(QV_BELOW_${folder} ${_below})
      set(QV_UNDER_${folder} ${_under})
      list(APPEND QV_LAYER_FOLDERS ${folder})
    endforeach()
    list(APPEND _below ${_folders})
    set(_under ${_folders})
  endforeach()
  string(REPLACE ";" " -> " QV_LAYER_TEXT "${QV_LAYERS}")
  string(REPLACE "," " / " QV_LAYER_TEXT "${QV_LAYER_TEXT}")
endmacro()

# qv_add_subsystem(<name> [SKIP <subfolder>...]): the folder's sources (*.cpp,
# found anew at each build) become the static library qv_<name>, linked with
# the level right below (which brings the rest). Before anything of it
# compiles, its sources and headers are checked for includes of a layer above
# it. SKIP leaves out subfolders that are not part of the library (a web
# package with its node_modules, a library of its own); they are not even
# searched.
function(qv_add_subsystem name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SKIP")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND NOT child IN_LIST arg_SKIP)
      file(GLOB_RECURSE more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/*.cpp)
      list(APPEND sources ${more})
      file(GLOB_RECURSE more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/*.hpp)
      list(APPEND headers ${more})
    endif()
  endforeach()
  set(checked ${sources} ${headers})
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(qv_${name} STATIC ${sources})
  target_link_libraries(qv_${name} PUBLIC qv_options qv_thirdparty)
  foreach(lower IN LISTS QV_UNDER_${name})
    target_link_libraries(qv_${name} PUBLIC qv_${lower})
  endforeach()

  string(REPLACE ";" "|" allowed "${name};${QV_BELOW_${name}}")
  string(REPLACE ";" "|" known "${QV_LAYER_FOLDERS}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layers.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${name} -DDIR=${CMAKE_CURRENT_SOURCE_DIR} -DROOT=${PROJECT_SOURCE_DIR}
            -DALLOWED=${allowed} -DKNOWN=${known} "-DORDER=${QV_LAYER_TEXT}"
            -P ${PROJECT_SOURCE_DIR}/cmake/LayerCheck.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${checked} ${PROJECT_SOURCE_DIR}/cmake/LayerCheck.cmake
    COMMENT "Checking the includes of src/${name} against the layers"
    VERBATIM)
  add_custom_target(qv_${name}_layers DEPENDS ${stamp})
  add_dependencies(qv_${name} qv_${name}_layers)
endfunction()
