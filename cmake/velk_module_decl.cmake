# velk_module(): one entry of the layer order in cmake/velk_layers.cmake.
# Included by the build (cmake/velk_modules.cmake) and by the layering check
# (cmake/check_layers.cmake), so both read the same declarations.
#
#   velk_module(<name> DIR <folder> [ENGINE]
#               USES <module>...      modules whose headers it includes
#               HEADERS <file>...     public headers (under include/) it owns
#               SOURCES <file>...)    its .cpp/.c files, relative to DIR
#
# A module may use only modules declared before it: the order of the
# declarations is the layer order, lowest first.
function(velk_module name)
  cmake_parse_arguments(M "ENGINE" "DIR" "USES;HEADERS;SOURCES" ${ARGN})
  if(NOT M_DIR)
    message(FATAL_ERROR "velk_module(${name}): DIR is missing")
  endif()
  foreach(u IN LISTS M_USES)
    if(NOT u IN_LIST VELK_LAYER_ORDER)
      message(FATAL_ERROR "velk_module(${name}) uses ${u}, which is not a module declared below it")
    endif()
  endforeach()
  set(order ${VELK_LAYER_ORDER} ${name})
  set(VELK_LAYER_ORDER ${order} PARENT_SCOPE)
  set(VELK_MODULE_${name}_DIR ${M_DIR} PARENT_SCOPE)
  set(VELK_MODULE_${name}_ENGINE ${M_ENGINE} PARENT_SCOPE)
  set(VELK_MODULE_${name}_USES ${M_USES} PARENT_SCOPE)
  set(VELK_MODULE_${name}_HEADERS ${M_HEADERS} PARENT_SCOPE)
  set(VELK_MODULE_${name}_SOURCES ${M_SOURCES} PARENT_SCOPE)
endfunction()
