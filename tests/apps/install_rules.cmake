# Compiles the starter rules and installs them into the application tests'
# options directory: cmake -DVELK_RULES=... -DSRC=... -DOUT=... -DROOT=... -P
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${VELK_RULES} compile ${SRC} -o ${OUT} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${VELK_RULES} install ${OUT} --root ${ROOT} COMMAND_ERROR_IS_FATAL ANY)
