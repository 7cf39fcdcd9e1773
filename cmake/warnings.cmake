# Linked PRIVATE by every target of this project; system headers (GoogleTest,
# OpenSSL, libcurl) are outside -W reach because they come from system
# include paths.
add_library(ombrel_warnings INTERFACE)
target_compile_options(ombrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2
  -Wimplicit-fallthrough -Wmissing-declarations
  $<$<BOOL:${OMBREL_WERROR}>:-Werror>)
# GCC 12 at -O3 reports impossible overlaps inside std::string's own
# concatenation (GCC bug 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ombrel_warnings INTERFACE -Wno-restrict)
endif()
