# cw_bench(<name> DEPENDS <library>) for every bench/<name>.cpp.
cw_bench(bench_serve DEPENDS cw_http)
cw_bench(bench_mime DEPENDS cw_http)
cw_bench(bench_compress DEPENDS cw_http)
# Reads its sample from the source tree's cache (bench/fetch_sample).
target_compile_definitions(bench_compress PRIVATE CW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
cw_bench(bench_tls DEPENDS cw_tls)
# Makes its certificate as the tests do (tests/common/DevCertificate.h).
target_compile_definitions(bench_tls PRIVATE CW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_include_directories(bench_tls PRIVATE ${PROJECT_SOURCE_DIR}/tests)
if(CW_HAVE_GUI)
  cw_bench(bench_log_view DEPENDS cw_window)
endif()
