# XML document model: the expat parser.
find_package(EXPAT REQUIRED)
target_link_libraries(keldon_runtime PUBLIC EXPAT::EXPAT)
