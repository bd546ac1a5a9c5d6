file(READ ${IN} content HEX)
string(LENGTH "${content}" n)
math(EXPR len "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${content}")
# The source is named without its folder, so the output is the same for
# every checkout.
get_filename_component(name ${IN} NAME)
file(WRITE ${OUT} "// Generated from ${name}\n#include <cstddef>\nextern const char ${SYMBOL}[] = {${body} '\\0'};\nextern const std::size_t ${SYMBOL}_len = ${len};\n")
