# cw_bench(<name> DEPENDS <library>) for every bench/<name>.cpp.
cw_bench(bench_serve DEPENDS cw_http)
cw_bench(bench_mime DEPENDS cw_http)
if(CW_HAVE_GUI)
  cw_bench(bench_log_view DEPENDS cw_window)
endif()
