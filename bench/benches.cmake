# cw_bench(<name> DEPENDS <library>) for every bench/<name>.cpp.
cw_bench(bench_serve DEPENDS cw_http)
cw_bench(bench_mime DEPENDS cw_http)
cw_bench(bench_tls DEPENDS cw_tls)
# Makes its certificate with tests/common/make-test-cert.
target_compile_definitions(bench_tls PRIVATE CW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(CW_HAVE_GUI)
  cw_bench(bench_log_view DEPENDS cw_window)
endif()
