# cw_bench(<name> DEPENDS <library>) for every bench/<name>.cpp.
