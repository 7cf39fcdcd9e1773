# Applied to every target of this project; system headers (GoogleTest, OpenSSL,
# libcurl) are outside -W reach because they come from system include paths.
add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2
  -Wimplicit-fallthrough -Wmissing-declarations)
if(OMBREL_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 at -O3 reports impossible overlaps inside std::string's own
# concatenation (GCC bug 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
