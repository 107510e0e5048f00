/* A program built against an installed libzel (through pkg-config, or CMake's
 * find_package): probes a file, decodes it in true colour and writes the
 * picture as a binary PPM.
 *
 *   consumer FILE OUT.ppm   prints "<kind> <width>x<height>, <flat> flat, <busy> busy"
 *
 * Exit status 0, or 1 with the library's message on standard error. */
#include <stdio.h>
#include <stdlib.h>

#include <zel.h>

static unsigned char *readAll(const char *name, size_t *size) {
    FILE *file = fopen(name, "rb");
    unsigned char *data = NULL;
    size_t held = 0, room = 0, got;
    if (file == NULL) return NULL;
    do {
        if (held == room) {
            unsigned char *more = (unsigned char *)realloc(data, room = room * 2 + 65536);
            if (more == NULL) break;
            data = more;
        }
        got = fread(data + held, 1, room - held, file);
        held += got;
    } while (got > 0);
    fclose(file);
    *size = held;
    return data;
}

int main(int argc, char **argv) {
    static const char *const kinds[] = {"other", "hybrid", "jpeg", "gif"};
    size_t size = 0, bytes = 0;
    unsigned char *data, *pixels;
    zel_info info;
    FILE *out;
    int status;
    if (argc != 3) return 2;
    data = readAll(argv[1], &size);
    if (data == NULL) return 2;
    status = zel_probe(data, size, &info);
    if (status == ZEL_OK) status = zel_decoded_size(data, size, ZEL_RGB8, &bytes);
    if (status != ZEL_OK) {
        fprintf(stderr, "%s: %s\n", zel_strerror(status), zel_message());
        return 1;
    }
    printf("%s %ux%u, %u flat, %u busy (libzel %s)\n", kinds[info.kind], (unsigned)info.width,
           (unsigned)info.height, (unsigned)info.flat_blocks, (unsigned)info.busy_blocks, zel_version());
    pixels = (unsigned char *)malloc(bytes);
    if (pixels == NULL) return 2;
    status = zel_decode(data, size, ZEL_RGB8, pixels, 0);
    if (status != ZEL_OK) {
        fprintf(stderr, "%s: %s\n", zel_strerror(status), zel_message());
        return 1;
    }
    out = fopen(argv[2], "wb");
    if (out == NULL) return 2;
    fprintf(out, "P6\n%u %u\n255\n", (unsigned)info.width, (unsigned)info.height);
    if (fwrite(pixels, 1, bytes, out) != bytes || fclose(out) != 0) return 2;
    free(pixels);
    free(data);
    return 0;
}
