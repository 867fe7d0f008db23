# OVL_SANITIZE applies to every target of the build, so that the library and
# the tests that call it are instrumented alike.
if(OVL_SANITIZE)
  add_compile_options(-fsanitize=${OVL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OVL_SANITIZE})
endif()
