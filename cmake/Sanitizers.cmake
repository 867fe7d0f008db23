# OVL_SANITIZE applies to every target of the build, so that the library and
# the tests that call it are instrumented alike.
if(OVL_SANITIZE)
  add_compile_options(-fsanitize=${OVL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OVL_SANITIZE})
endif()

# With OVL_FUZZ every target is built with libFuzzer's coverage
# instrumentation, so that the fuzzer sees the library's edges and not only
# the target's own file; only the fuzz programs link libFuzzer's driver.
if(OVL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
