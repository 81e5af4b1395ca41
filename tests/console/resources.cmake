# The console's data and resource files, checked against the page description the program
# carries (its help links, icons and expressions) and with the checker's own self-test.
add_test(NAME console_resources
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/check_resources.py
        --root ${CMAKE_SOURCE_DIR} --pages ${CMAKE_SOURCE_DIR}/console/data/pages.xml)
add_test(NAME console_resources_selftest
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/check_resources_test.py)
set_tests_properties(console_resources console_resources_selftest PROPERTIES LABELS console)
