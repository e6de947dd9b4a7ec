# cw_fuzz_target(<name> DEPENDS <library>) for every fuzz/<name>.cpp.
