// A shared library that needs a symbol nothing defines: it loads only when the loader
// resolves symbols lazily.
extern "C" int keldon_sample_missing_dependency(int value);

extern "C" int keldon_sample_calls_missing(int value) {
    return keldon_sample_missing_dependency(value) + 1;
}
