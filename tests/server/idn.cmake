# The IDN tests check the Punycode decoder against libwind's encoder.
target_include_directories(server_tests PRIVATE ${KELDON_WIND_INCLUDE_DIR})
