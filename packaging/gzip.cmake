# Compresses IN into OUT the way Debian wants it (gzip -9n: best, no name or time stamp, so the
# result depends on the content alone).
execute_process(COMMAND gzip -9n -c ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip failed on ${IN}")
endif()
