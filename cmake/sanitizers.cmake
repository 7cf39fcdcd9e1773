# Linked PRIVATE by every target of this project; empty unless OMBREL_SANITIZE.
add_library(ombrel_sanitizers INTERFACE)
if(OMBREL_SANITIZE)
  target_compile_options(ombrel_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(ombrel_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# The settings every target of this project is built with.
function(ombrel_target_settings target)
  target_link_libraries(${target} PRIVATE ombrel_warnings ombrel_sanitizers)
endfunction()
