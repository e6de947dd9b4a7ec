# cw_fuzz_target(<name> DEPENDS <library> EDGES <floor> [DICT <file>]) for
# every fuzz/<name>.cpp.
cw_fuzz_target(fuzz_uri DEPENDS cw_support EDGES 108 DICT http.dict)
cw_fuzz_target(fuzz_base64 DEPENDS cw_support EDGES 228)
cw_fuzz_target(fuzz_cookie DEPENDS cw_http EDGES 175 DICT http.dict)
cw_fuzz_target(fuzz_request DEPENDS cw_http EDGES 620 DICT http.dict)
cw_fuzz_target(fuzz_headers DEPENDS cw_http EDGES 153 DICT http.dict)
cw_fuzz_target(fuzz_web_path DEPENDS cw_handlers EDGES 230 DICT http.dict)
cw_fuzz_target(fuzz_byte_range DEPENDS cw_http EDGES 100 DICT http.dict)
cw_fuzz_target(fuzz_cycle DEPENDS cw_handlers EDGES 1840 DICT http.dict)
cw_fuzz_target(fuzz_options DEPENDS cw_console EDGES 345 DICT options.dict)
cw_fuzz_target(fuzz_http_date DEPENDS cw_http EDGES 330 DICT http.dict)
cw_fuzz_target(fuzz_content_encoder DEPENDS cw_http PkgConfig::CW_DECODERS EDGES 330)
cw_fuzz_target(fuzz_upstream_answer DEPENDS cw_handlers EDGES 200 DICT http.dict)
