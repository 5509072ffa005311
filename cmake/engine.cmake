# The engine suite: the platform on a real Docker engine of its own
# (tests/engine). One ctest test with the label `engine` (`ctest -L engine`);
# its images and caches live under QOR_ENGINE_CACHE, outside the work tree.
if(BUILD_TESTING)
  add_executable(test_engine tests/engine/engine_test.cpp)
  target_link_libraries(test_engine PRIVATE qor_fakes qor_config GTest::gtest_main nlohmann_json::nlohmann_json)
  # qorctl with the suite's shorter health wait (tests/engine/health_limit.cpp
  # takes the place of the library's): the upgrade whose new image never
  # becomes healthy runs with it, everything else with the everyday build.
  add_executable(qorctl_engine src/main.cpp tests/engine/health_limit.cpp)
  target_link_libraries(qorctl_engine PRIVATE qor_cmd)
  add_dependencies(test_engine qorctl qorctl_engine)
  target_compile_options(test_engine PRIVATE ${QOR_TEST_OPT})
  qor_test_paths(test_engine
    QORCTL_BIN $<TARGET_FILE:qorctl>
    QOR_ENGINE_BIN $<TARGET_FILE:qorctl_engine>
    QOR_SOURCE_DIR ${CMAKE_SOURCE_DIR}
    QOR_COMPOSE_V2 ${QOR_COMPOSE_V2})
  # The tests build on each other (install first): one process runs them in
  # order. Most of its time is spent waiting for health checks, so it runs
  # beside the other tests. Without root or namespaces it skips, and ctest
  # says so; with them, an engine that cannot start fails it.
  add_test(NAME EngineE2E COMMAND test_engine)
  # A high cost makes ctest start it first, so the other tests run in the
  # slot beside it instead of before it.
  set_tests_properties(EngineE2E PROPERTIES LABELS engine TIMEOUT 3600 COST 100000
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

  # bench/engine: install, status and upgrade timed on the same engine
  # against their references (built on demand).
  add_executable(engine_bench EXCLUDE_FROM_ALL bench/engine_bench.cpp)
  target_link_libraries(engine_bench PRIVATE qor_fakes qor_config)
  add_dependencies(engine_bench qorctl)
  qor_test_paths(engine_bench
    QORCTL_BIN $<TARGET_FILE:qorctl>
    QOR_SOURCE_DIR ${CMAKE_SOURCE_DIR}
    QOR_COMPOSE_V2 ${QOR_COMPOSE_V2})
endif()
