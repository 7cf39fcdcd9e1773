# Applied to every target of this project; system headers (GoogleTest, OpenSSL,
# libcurl) are outside -W reach because they come from system include paths.
add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2
  -Wimplicit-fallthrough -Wmissing-declarations)
if(OMBREL_WERROR)
  add_compile_options(-Werror)
endif()
