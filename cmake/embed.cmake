# Turns a text file into a C++ source that defines `extern const char NAME[]`.
function(korvo_embed out_var file symbol)
  set(out ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
