# Turns the dashboard page into a C++ raw string literal:
#   cmake -DINPUT=index.html -DOUTPUT=page.inc -P embed_page.cmake
file(READ "${INPUT}" page)
string(FIND "${page}" ")velmora_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )velmora_page\"")
endif()
file(WRITE "${OUTPUT}" "R\"velmora_page(${page})velmora_page\"\n")
