# fw_depends_on_images(<target>): <target> uses the board's images (firmware, boot loader,
# examples, test images), which the external project `target` builds. That project is
# defined after the other directories, so the dependency is added once the top-level
# file is done; a build without the target images (FW_TARGET off) adds none.
function(fw_depends_on_images dependent)
  # A deferred call's arguments are evaluated when it runs: the name is written in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL fw_add_image_dependency [[${dependent}]])")
endfunction()

function(fw_add_image_dependency dependent)
  if(TARGET target)
    add_dependencies(${dependent} target)
  endif()
endfunction()
