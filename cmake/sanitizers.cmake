# Linked PRIVATE by every target of this project; empty unless OMBREL_SANITIZE.
add_library(ombrel_sanitizers INTERFACE)
if(OMBREL_SANITIZE)
  target_compile_options(ombrel_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(ombrel_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# The settings every target of this project is built with. Build-tree only:
# an installed library's users get neither our warnings nor, through this,
# the sanitizers (packaging/ states what an instrumented library needs).
function(ombrel_target_settings target)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:ombrel_warnings>
                                          $<BUILD_INTERFACE:ombrel_sanitizers>)
endfunction()
