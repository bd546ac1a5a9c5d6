# Writes the linker's dynamic list for the program: every name in the GTK
# backend module's dynamic symbol table, so that the program exports what the
# module takes from it (and the shared template copies both hold) and
# nothing else. Run with -DNM=... -DMODULE=... -DOUT=...
execute_process(COMMAND ${NM} -D --format=just-symbols ${MODULE}
  OUTPUT_VARIABLE names RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${MODULE}")
endif()
string(REGEX REPLACE "@[^\n]*" "" names "${names}")
string(REGEX REPLACE "\n+$" "" names "${names}")
string(REPLACE "\n" "\";\n  \"" names "${names}")
file(WRITE ${OUT}.new "{\n  \"${names}\";\n};\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
