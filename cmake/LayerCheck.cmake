# Fails when a source or header of one folder of src/ includes a header of a
# layer above it. Run by the build before the folder compiles:
#   cmake -DFOLDER=<name> -DDIR=<folder> -DROOT=<repository> -DALLOWED=<a|b|...>
#         -DKNOWN=<every layer folder, a|b|...> -DORDER=<the order, for the message>
#         -P LayerCheck.cmake
# A header-only include would not show at link time; this catches it.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" allowed "${ALLOWED}")
string(REPLACE "|" ";" known "${KNOWN}")
file(GLOB_RECURSE files ${DIR}/*.cpp ${DIR}/*.hpp)
set(failures "")
foreach(path IN LISTS files)
  file(STRINGS ${path} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([a-z]+)/")
      set(target ${CMAKE_MATCH_1})
      if(target IN_LIST known AND NOT target IN_LIST allowed)
        file(RELATIVE_PATH shown ${ROOT} ${path})
        string(APPEND failures
               "${shown}:${number}: the layer ${FOLDER} includes from the layer ${target}, which is above it\n")
      endif()
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Includes that point up a layer (layers, bottom to top: ${ORDER}):\n${failures}")
endif()
