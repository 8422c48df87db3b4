// The few functions of libm that the writer (log2, for the entropy rule) and
// libpng (pow, floor, frexp and modf, for gamma and the text of a number)
// call, taken from libm when one is first called. The program is linked so
// that libm is not loaded as it starts: that cost every start 0.15 to 0.3 ms
// (bench/README.md), and most pictures call none of them. The results are
// libm's own.
#include <dlfcn.h>
#include <gnu/lib-names.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* Libm() {
    static void* const handle = [] {
        void* h = ::dlopen(LIBM_SO, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", LIBM_SO, ::dlerror());
            std::abort();
        }
        return h;
    }();
    return handle;
}

template <class Function>
Function Resolve(const char* name) {
    void* f = ::dlsym(Libm(), name);
    if (f == nullptr) {
        std::fprintf(stderr, "%s has no %s\n", LIBM_SO, name);
        std::abort();
    }
    return reinterpret_cast<Function>(f);
}

}  // namespace

extern "C" {

double log2(double x) noexcept {
    static const auto f = Resolve<double (*)(double)>("log2");
    return f(x);
}

double pow(double x, double y) noexcept {
    static const auto f = Resolve<double (*)(double, double)>("pow");
    return f(x, y);
}

double floor(double x) noexcept {
    static const auto f = Resolve<double (*)(double)>("floor");
    return f(x);
}

double frexp(double x, int* exponent) noexcept {
    static const auto f = Resolve<double (*)(double, int*)>("frexp");
    return f(x, exponent);
}

double modf(double x, double* whole) noexcept {
    static const auto f = Resolve<double (*)(double, double*)>("modf");
    return f(x, whole);
}

}  // extern "C"
