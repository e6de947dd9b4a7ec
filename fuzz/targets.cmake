# cw_fuzz_target(<name> DEPENDS <library>) for every fuzz/<name>.cpp.
cw_fuzz_target(fuzz_uri DEPENDS cw_support)
cw_fuzz_target(fuzz_base64 DEPENDS cw_support)
cw_fuzz_target(fuzz_cookie DEPENDS cw_http)
cw_fuzz_target(fuzz_request DEPENDS cw_http)
cw_fuzz_target(fuzz_headers DEPENDS cw_http)
