# Writes INPUT as a C++ byte constant `indexHTML` into OUTPUT.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from web/index.html at build time; do not edit.\n"
  "#include \"index_html.hpp\"\n"
  "namespace {\nconstexpr char pageBytes[] = {${bytes} 0};\n}\n"
  "const std::string_view indexHTML{pageBytes, ${byte_count}};\n")
