# Puts the viewer page together from its parts and writes it twice: as OUTPUT_HTML, the document
# the service serves (the tests compare against it), and as OUTPUT_CPP, the byte constant
# `indexHTML` compiled into the program.
#
# TEMPLATE is the page's markup; a line "@include <part>@" is replaced by that file of the same
# folder. A part is pasted into a <script> or <style> element as it stands, so one holding
# "</script" or "</style" would end that element early and spill the rest into the page: the build
# fails instead.
file(READ ${TEMPLATE} page)
get_filename_component(folder ${TEMPLATE} DIRECTORY)
string(REGEX MATCHALL "@include [A-Za-z0-9_./-]+@" markers "${page}")
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^@include (.+)@$" "\\1" part_name "${marker}")
  file(READ ${folder}/${part_name} part)
  string(TOLOWER "${part}" lowered)
  foreach(closing "</script" "</style")
    string(FIND "${lowered}" "${closing}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "web/${part_name} holds \"${closing}\", which would end its element early")
    endif()
  endforeach()
  string(REPLACE "${marker}\n" "${part}" page "${page}")
endforeach()
string(FIND "${page}" "@include " left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "web/index.html: an include marker is not on a line of its own")
endif()
file(WRITE ${OUTPUT_HTML} "${page}")

file(READ ${OUTPUT_HTML} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT_CPP}
  "// Generated from web/ at build time; do not edit.\n"
  "#include \"http/index_html.hpp\"\n"
  "namespace {\nconstexpr char pageBytes[] = {${bytes} 0};\n}\n"
  "const std::string_view indexHTML{pageBytes, ${byte_count}};\n")
