// A peer of the benchmarks: FreeImage decoding a PCX file fully, as a program
// that uses it would, then dropping the pixels.
//
//   pcxbench_freeimage INPUT.pcx

#include <FreeImage.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pcxbench_freeimage INPUT.pcx\n", stderr);
        return 2;
    }
    FreeImage_Initialise(FALSE);
    FIBITMAP* bitmap = FreeImage_Load(FIF_PCX, argv[1], PCX_DEFAULT);
    const bool decoded = bitmap != nullptr && FreeImage_HasPixels(bitmap) != FALSE;
    if (bitmap != nullptr) {
        FreeImage_Unload(bitmap);
    }
    FreeImage_DeInitialise();
    if (!decoded) {
        std::fprintf(stderr, "pcxbench_freeimage: %s: not decoded\n", argv[1]);
        return 1;
    }
    return 0;
}
