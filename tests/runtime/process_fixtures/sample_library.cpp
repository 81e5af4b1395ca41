// A small shared library that the dynamic-library tests open and call into.
extern "C" int keldon_sample_add(int a, int b) {
    return a + b;
}

extern "C" const char* keldon_sample_name() {
    return "keldon sample library";
}
