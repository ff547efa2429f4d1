# Runs the built quellar to write its manual page (gzipped, reproducibly) and
# its shell completions. Invoked after the quellar target is built:
#   cmake -DQUELLAR=<binary> -DQUELLAR_ADJUST=<binary> -DOUT=<dir> -P generate.cmake
file(MAKE_DIRECTORY "${OUT}")
foreach(triple "QUELLAR;help-man;quellar.1" "QUELLAR;completion-script-bash;quellar.bash"
               "QUELLAR;completion-script-zsh;_quellar" "QUELLAR_ADJUST;help-man;quellar-adjust.1")
  list(GET triple 0 program)
  list(GET triple 1 flag)
  list(GET triple 2 name)
  execute_process(COMMAND ${${program}} "--${flag}"
    OUTPUT_FILE "${OUT}/${name}.tmp" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${${program}} --${flag} failed: ${rc}")
  endif()
  file(SIZE "${OUT}/${name}.tmp" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${${program}} --${flag} wrote nothing")
  endif()
  file(RENAME "${OUT}/${name}.tmp" "${OUT}/${name}")
endforeach()
foreach(page quellar.1 quellar-adjust.1 changelog)
  # Every page belongs in the package: one that is missing fails the build.
  if(NOT EXISTS "${OUT}/${page}")
    message(FATAL_ERROR "${OUT}/${page} is missing")
  endif()
  # -n: no name or time stamp in the header, so the output is reproducible.
  execute_process(COMMAND gzip -9n -c "${OUT}/${page}" OUTPUT_FILE "${OUT}/${page}.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${rc}")
  endif()
endforeach()
