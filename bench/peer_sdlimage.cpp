// A peer of the benchmarks: SDL_image decoding a PCX file fully into a
// surface, as a program that uses it would, then dropping the pixels.
//
//   pcxbench_sdlimage INPUT.pcx

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <SDL_image.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pcxbench_sdlimage INPUT.pcx\n", stderr);
        return 2;
    }
    SDL_RWops* file = SDL_RWFromFile(argv[1], "rb");
    SDL_Surface* surface = file != nullptr ? IMG_LoadPCX_RW(file) : nullptr;
    if (file != nullptr) {
        SDL_RWclose(file);
    }
    if (surface == nullptr) {
        std::fprintf(stderr, "pcxbench_sdlimage: %s: %s\n", argv[1], IMG_GetError());
        return 1;
    }
    SDL_FreeSurface(surface);
    return 0;
}
