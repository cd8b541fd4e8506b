# The layering check: cmake -DVELK_SOURCE_DIR=<tree> -P check_layers.cmake
#
# Reads the layer order of cmake/velk_layers.cmake and fails (listing every
# fault) when a file of a module includes, by a quoted include:
#   - a header of a module declared above it, or of one not in its USES;
#   - a public header (include/) that no module owns, or any file that lies
#     in no module's folder;
# and when a .cpp/.c file of a module folder is missing from its SOURCES;
# and when a unit (a header with the source of the same name) includes,
# through its header or its source, a unit that leads back to it: each
# unit must stand on the ones below it, never on one that needs it.
# An include resolves beside the including file first (the public headers
# include their neighbours as "export.h"), then from the top of the tree.
cmake_minimum_required(VERSION 3.25)
if(NOT VELK_SOURCE_DIR)
  message(FATAL_ERROR "check_layers: pass -DVELK_SOURCE_DIR=<source tree>")
endif()
# VELK_LAYERS_FILE names another declaration file (the check's own test
# runs it on a small tree with planted faults).
if(NOT VELK_LAYERS_FILE)
  set(VELK_LAYERS_FILE ${VELK_SOURCE_DIR}/cmake/velk_layers.cmake)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/velk_module_decl.cmake)
include(${VELK_LAYERS_FILE})

# Owner module of a repository-relative path, or "" when none.
function(owner_of path out)
  set(found "")
  foreach(m IN LISTS VELK_LAYER_ORDER)
    if(path IN_LIST VELK_MODULE_${m}_HEADERS)
      set(found ${m})
      break()
    endif()
    string(FIND "${path}" "${VELK_MODULE_${m}_DIR}/" at)
    if(at EQUAL 0)
      set(found ${m})
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(faults "")
# Checks every quoted include of the repository-relative file rel, a file
# of module m.
function(check_file m rel)
  get_filename_component(dir "${rel}" DIRECTORY)
  file(STRINGS ${VELK_SOURCE_DIR}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(local_faults "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    # As the preprocessor does: beside the including file first, then from
    # the include root.
    set(target "${inc}")
    if(EXISTS ${VELK_SOURCE_DIR}/${dir}/${inc})
      file(RELATIVE_PATH target ${VELK_SOURCE_DIR} ${VELK_SOURCE_DIR}/${dir}/${inc})
    endif()
    owner_of("${target}" o)
    if(o STREQUAL "")
      list(APPEND local_faults "${rel}: includes ${inc}, which belongs to no module")
    elseif(NOT o STREQUAL m AND NOT o IN_LIST VELK_MODULE_${m}_USES)
      list(FIND VELK_LAYER_ORDER ${m} mi)
      list(FIND VELK_LAYER_ORDER ${o} oi)
      if(oi GREATER mi)
        list(APPEND local_faults "${rel}: includes ${inc} of module ${o}, which lies above ${m}")
      else()
        list(APPEND local_faults "${rel}: includes ${inc} of module ${o}, which ${m} does not declare in USES")
      endif()
    endif()
  endforeach()
  set(faults ${faults} ${local_faults} PARENT_SCOPE)
endfunction()

# The units (path without extension) whose headers the file rel includes,
# other than its own, as unit_deps_<unit of rel>.
function(note_unit_deps rel)
  get_filename_component(dir "${rel}" DIRECTORY)
  string(REGEX REPLACE "\\.[^./]+$" "" unit "${rel}")
  file(STRINGS ${VELK_SOURCE_DIR}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(deps ${unit_deps_${unit}})
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    set(target "${inc}")
    if(EXISTS ${VELK_SOURCE_DIR}/${dir}/${inc})
      file(RELATIVE_PATH target ${VELK_SOURCE_DIR} ${VELK_SOURCE_DIR}/${dir}/${inc})
    endif()
    string(REGEX REPLACE "\\.h$" "" other "${target}")
    if(NOT other STREQUAL unit AND NOT other STREQUAL target)
      list(APPEND deps ${other})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  set(unit_deps_${unit} "${deps}" PARENT_SCOPE)
  set(all_units ${all_units} ${unit} PARENT_SCOPE)
endfunction()
set(all_units "")

foreach(m IN LISTS VELK_LAYER_ORDER)
  set(dir ${VELK_MODULE_${m}_DIR})
  file(GLOB_RECURSE files RELATIVE ${VELK_SOURCE_DIR} ${VELK_SOURCE_DIR}/${dir}/*.h
       ${VELK_SOURCE_DIR}/${dir}/*.cpp ${VELK_SOURCE_DIR}/${dir}/*.c)
  foreach(h IN LISTS VELK_MODULE_${m}_HEADERS)
    list(APPEND files ${h})
  endforeach()
  foreach(f IN LISTS files)
    check_file(${m} ${f})
    # The PHP extension (php/) is built apart, by phpize, as one program
    # around the host's globals; its files are not held to the unit rule.
    if(NOT m STREQUAL "php")
      note_unit_deps(${f})
    endif()
    if(f MATCHES "\\.(cpp|c)$")
      string(LENGTH "${dir}/" n)
      string(SUBSTRING "${f}" ${n} -1 src)
      if(NOT src IN_LIST VELK_MODULE_${m}_SOURCES)
        list(APPEND faults "${f}: not listed in the SOURCES of module ${m} (cmake/velk_layers.cmake)")
      endif()
    endif()
  endforeach()
endforeach()

# No unit leads back to itself. Units are few, so a walk from each is cheap.
list(REMOVE_DUPLICATES all_units)
foreach(u IN LISTS all_units)
  set(seen "")
  set(todo ${unit_deps_${u}})
  set(back "")
  while(todo)
    list(POP_FRONT todo v)
    if(v STREQUAL u)
      set(back yes)
      break()
    endif()
    if(v IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${v})
    list(APPEND todo ${unit_deps_${v}})
  endwhile()
  if(back)
    list(APPEND faults "${u}: a unit (header and source) that includes a unit which includes it back")
  endif()
endforeach()

# Every public header has an owner.
file(GLOB_RECURSE public RELATIVE ${VELK_SOURCE_DIR} ${VELK_SOURCE_DIR}/include/*.h)
foreach(h IN LISTS public)
  owner_of("${h}" o)
  if(o STREQUAL "")
    list(APPEND faults "${h}: a public header that no module owns (HEADERS in cmake/velk_layers.cmake)")
  endif()
endforeach()

if(faults)
  list(LENGTH faults n)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "layering: ${n} fault(s) against the layer order:\n  ${text}")
endif()
list(JOIN VELK_LAYER_ORDER " < " order)
message(STATUS "layering: every include points down (${order})")
