# Compiles the starter rules and installs them into the application tests'
# options directory:
#   cmake -DVELK_RULES=... -DSRC=... -DOUT=... -DROOT=... [-DFORMS=flat] -P
# While velk_rules is built without its installer, the compiled files are
# copied in instead (nothing reads ROOT while this runs: it is a fixture).
file(REMOVE_RECURSE ${OUT})
set(forms)
if(FORMS)
  set(forms --forms ${FORMS})
endif()
execute_process(COMMAND ${VELK_RULES} compile ${SRC} -o ${OUT} ${forms} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${VELK_RULES} install ${OUT} --root ${ROOT}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  if(NOT err MATCHES "installer is not built")
    message(FATAL_ERROR "velk_rules install failed: ${err}")
  endif()
  message(STATUS "velk_rules has no installer; copying ${OUT} into ${ROOT}")
  file(REMOVE_RECURSE ${ROOT}/phpvelk.compiled.rules ${ROOT}/applications)
  file(REMOVE ${ROOT}/.rules ${ROOT}/.rulesdump ${ROOT}/.rules.v2 ${ROOT}/rules_whitelist
    ${ROOT}/pd-combined-compiled)
  file(MAKE_DIRECTORY ${ROOT})
  file(GLOB entries ${OUT}/* ${OUT}/.rules* ${OUT}/.velk-lock)
  file(COPY ${entries} DESTINATION ${ROOT})
endif()
