# Compiles the starter rules and installs them into the application tests'
# options directory with the safe installer:
#   cmake -DVELK_RULES=... -DSRC=... -DOUT=... -DROOT=... [-DFORMS=flat] -P
file(REMOVE_RECURSE ${OUT})
set(forms)
if(FORMS)
  set(forms --forms ${FORMS})
endif()
execute_process(COMMAND ${VELK_RULES} compile ${SRC} -o ${OUT} ${forms} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${VELK_RULES} install ${OUT} --root ${ROOT} COMMAND_ERROR_IS_FATAL ANY)
