# cw_bench(<name> DEPENDS <library>) for every bench/<name>.cpp.
cw_bench(bench_serve DEPENDS cw_http)
cw_bench(bench_mime DEPENDS cw_http)
