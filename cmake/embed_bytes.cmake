# Script mode: writes OUTPUT, a C++ source that defines the bytes of INPUT as
#   const unsigned char ${NAME}[]; const std::size_t ${NAME}_size;
# in namespace NAMESPACE, matching the extern declarations in HEADER.
# Run at build time so a changed INPUT regenerates only this one source.
foreach(variable INPUT OUTPUT HEADER NAMESPACE NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed_bytes.cmake needs -D${variable}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
# 16 bytes to a line keeps the generated file readable in an editor.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/embed_bytes.cmake; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "const unsigned char ${NAME}[] = {\n${bytes}};\n"
  "const std::size_t ${NAME}_size = sizeof(${NAME});\n\n"
  "} // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
