# Fails when a source or header of one folder of src/ includes a header of a
# layer above it. Run by the build before the folder compiles:
#   cmake -DFOLDER=<name> -DDIR=<folder> -DROOT=<repository> -DALLOWED=<a|b|...>
#         -DKNOWN=<every layer folder, a|b|...> -DORDER=<the order, for the message>
#         [-DINCLUDE_ROOT=<the include directory the folders sit in; ROOT/src>]
#         -P LayerCheck.cmake
# A header-only include would not show at link time; this catches it.
#
# An include is followed where the compiler would find it, whatever its
# form: "tunnel/x.hpp" and <tunnel/x.hpp> from the include directory,
# "../tunnel/x.hpp", "./x.hpp" and a plain "x.hpp" from the including file's
# own folder first (a quoted name found there is that file, even through a
# symbolic link), and the folder it lands in is the layer it includes from.
# Names found nowhere are judged by where they would be, so a misspelt
# include cannot pass for a harmless one.
cmake_minimum_required(VERSION 3.25)

if(NOT INCLUDE_ROOT)
  set(INCLUDE_ROOT ${ROOT}/src)
endif()
file(REAL_PATH ${INCLUDE_ROOT} include_root)
string(REPLACE "|" ";" allowed "${ALLOWED}")
string(REPLACE "|" ";" known "${KNOWN}")

# The layer folder `path` (absolute) lies in, or empty outside every layer.
function(layer_of path out)
  set(folder "")
  cmake_path(IS_PREFIX include_root ${path} NORMALIZE inside)
  if(inside)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${include_root} OUTPUT_VARIABLE relative)
    string(REGEX MATCH "^[^/]+/" first "${relative}")
    string(REGEX REPLACE "/$" "" first "${first}")
    if(first IN_LIST known)
      set(folder ${first})
    endif()
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# Where the include `name` of the file in `dir` leads: the file the compiler
# would open (its real path), else where it would have been.
function(resolve_include dir name quoted out)
  set(candidates "")
  if(quoted)
    list(APPEND candidates ${dir}/${name})
  endif()
  list(APPEND candidates ${include_root}/${name})
  foreach(candidate IN LISTS candidates)
    if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
      file(REAL_PATH ${candidate} found)
      set(${out} ${found} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  # Found nowhere: a name that walks out of its folder ("./", "../") is
  # taken from the including file, any other from the include directory.
  if(quoted AND name MATCHES "^\\.\\.?/")
    set(guess ${dir}/${name})
  else()
    set(guess ${include_root}/${name})
  endif()
  cmake_path(NORMAL_PATH guess)
  set(${out} ${guess} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files ${DIR}/*.cpp ${DIR}/*.hpp)
set(failures "")
foreach(path IN LISTS files)
  file(READ ${path} text)
  if(NOT text MATCHES "#[ \t]*include")
    continue()
  endif()
  # One list entry per line, numbered as an editor would: the characters
  # that would join or split entries of a CMake list go first.
  string(REGEX REPLACE "[][;\\\\]" "" text "${text}")
  string(REPLACE "\n" ";" all "${text}")
  get_filename_component(dir ${path} DIRECTORY)
  file(REAL_PATH ${dir} dir)
  set(number 0)
  foreach(line IN LISTS all)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
      set(quoted OFF)
      if(CMAKE_MATCH_1 STREQUAL "\"")
        set(quoted ON)
      endif()
      resolve_include(${dir} "${CMAKE_MATCH_2}" ${quoted} target_path)
      layer_of(${target_path} target)
      if(target AND NOT target IN_LIST allowed)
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
