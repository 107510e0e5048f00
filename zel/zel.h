/* libzel: hybrid GIF+JPEG pictures ("zel1" files) for any program.
 *
 * A hybrid file holds a picture cut into 16 x 8 blocks: the flat ones (few
 * colours) in a GIF stream, kept exactly, the busy ones in a JPEG stream. This
 * library reads such files, and plain JPEG and GIF files, from memory:
 *
 *   zel_probe         the kind and size of a picture, from its header alone
 *   zel_decode        the picture in true colour into the caller's pixels
 *   zel_decode_rows   the same, handed over band by band as it is ready
 *   zel_unpack        the GIF file "dexolan -a" makes of it
 *   zel_pack          the file "mirvane -a [-j] -q<quality>" makes of a GIF
 *
 * Conventions (as libwebp's simple API and libspng): the input is a block of
 * memory the library only reads; every function returns ZEL_OK (0) or one of the
 * codes of zel_status, never printing, never ending the process, never touching
 * the caller's signal handlers, current directory or files. A failure's message,
 * the one mirvane and dexolan print for the same input (the input named
 * "<input>"), is kept for the thread that called: zel_message(). Memory the
 * library returns is freed with zel_free.
 *
 * Threads: any thread may call any function at any time. The codecs keep the
 * state of the picture being converted in the library's own storage, one
 * conversion at a time, so the library serialises its calls with one lock: a call
 * waits while another thread's call runs. A row callback runs under that lock and
 * must not call the library (such a call returns ZEL_EBUSY). A conversion may
 * start helper threads of its own (where a processor is free for them, as the
 * programs do); they start with SIGINT, SIGTERM, SIGHUP and SIGPIPE blocked and
 * are joined before the call returns.
 *
 * Memory: pictures are decoded band by band, 8 rows at a time (a JPEG file: its
 * unit height); beyond the caller's own pixels (zel_decode) and the file returned
 * (zel_pack, zel_unpack) what a call holds is bounded whatever the picture's
 * size. Temporary data lives in files without a name (O_TMPFILE in $TMPDIR, $TMP
 * or /tmp, else in memory, memfd), which are gone when the call returns, on every
 * path. Linux only.
 */
#ifndef ZEL_H
#define ZEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_VERSION_MAJOR 1
#define ZEL_VERSION_MINOR 5

/* The kind of a file, told by its first bytes in the order the programs test
 * them: GIF ("GIF" and 6 bytes at least), hybrid ("zel1"), JPEG (FF D8 FF). */
typedef enum { ZEL_OTHER, ZEL_HYBRID, ZEL_JPEG, ZEL_GIF } zel_kind;

/* What zel_probe reads from a header. */
typedef struct {
    zel_kind kind;
    uint32_t width, height;     /* pixels; a GIF file: its first image's */
    uint32_t colours;           /* a hybrid file's palette size as its header gives it, a GIF
                                   file's colour table's; a JPEG file: 256 when gray, else 0 */
    uint32_t flat_blocks;       /* a hybrid file's 16 x 8 blocks in its GIF stream, */
    uint32_t busy_blocks;       /* and in its JPEG stream; 0 and 0 for other files */
    uint32_t images;            /* a GIF file's images (zel_pack takes one); 1 for others */
} zel_info;

/* Pixel layouts: red, green, blue (and alpha, always 255), a byte each. The value
 * is the number of bytes a pixel. */
typedef enum { ZEL_RGB8 = 3, ZEL_RGBA8 = 4 } zel_format;

/* Return codes. */
typedef enum {
    ZEL_OK = 0,
    ZEL_EINVAL = 1,   /* a wrong argument: a null pointer, an unknown format, a stride below
                         a row's bytes, a quality below 1 */
    ZEL_EKIND = 2,    /* not a kind of file the call takes: none of hybrid, JPEG and GIF
                         ("Not a JPEG File"); for zel_pack a file that is not a GIF ("Not a
                         GIF File") or a GIF of several images */
    ZEL_EDATA = 3,    /* the file is damaged, forged, cut short or coded in a way the
                         readers do not take (a progressive JPEG, say): the message says
                         what, as the programs say it */
    ZEL_EMEM = 4,     /* memory ran out */
    ZEL_EIO = 5,      /* temporary storage could not be made or written (a full disk) */
    ZEL_ESTOPPED = 6, /* the row callback asked zel_decode_rows to stop */
    ZEL_EBUSY = 7     /* called from inside a row callback */
} zel_status;

/* Reads the header of a file of size bytes at data and fills info: for a hybrid
 * file its header and block map (checked as the programs check them: a size of
 * 0 or stream offsets outside the file are refused), for a JPEG file its markers
 * up to its frame header, for a GIF file its header and a walk over its blocks
 * (no pixel is decoded). The streams' pixel data is not read: a file may probe
 * well and still fail to decode. Cheap: microseconds for a hybrid file. */
int zel_probe(const void *data, size_t size, zel_info *info);

/* The bytes zel_decode needs for the picture in format, rows packed: height x
 * width x format, in *bytes. */
int zel_decoded_size(const void *data, size_t size, zel_format format, size_t *bytes);

/* Decodes the picture in true colour into pixels: height rows of stride bytes
 * (stride 0: width x format, rows packed; otherwise at least that). A hybrid
 * file's flat blocks are exactly their GIF stream's palette colours and its busy
 * blocks the JPEG decoder's full-colour pixels, with no palette and no dithering
 * (the best picture the file holds, better than dexolan's GIF); a JPEG file's
 * pixels as the decoder gives them (gray ones as equal red, green and blue); a
 * GIF file's first image through its colour table. On a failure the rows before
 * the damage may already be written. */
int zel_decode(const void *data, size_t size, zel_format format, unsigned char *pixels, size_t stride);

/* Called by zel_decode_rows for every band of rows as it is ready, top to bottom:
 * rows rows from row y, width pixels each in the format asked for, row r at
 * pixels + r x stride, valid during the call only. Return 0 to go on; anything
 * else stops the decoding, and zel_decode_rows returns ZEL_ESTOPPED. */
typedef int (*zel_rows_callback)(void *user, uint32_t y, uint32_t rows, uint32_t width,
                                 const unsigned char *pixels, size_t stride);

/* zel_decode's picture handed to callback band by band (8 rows; a JPEG file:
 * its unit height), with user passed through: only one band is held, whatever
 * the picture's size. */
int zel_decode_rows(const void *data, size_t size, zel_format format, zel_rows_callback callback, void *user);

/* The GIF file "dexolan -a" writes for the file, byte for byte: a hybrid file
 * rebuilt and dithered to its GIF stream's palette, a JPEG file with a palette of
 * its own, a GIF file copied. *gif is the caller's to zel_free. */
int zel_unpack(const void *data, size_t size, void **gif, size_t *gif_size);

/* The file "mirvane -a -q<quality>" (and with jpeg_only non-zero, -j) writes for
 * a GIF file of one image, byte for byte: a hybrid file, a plain JPEG file, or
 * the source itself when neither would be smaller; *kind (when not NULL) says
 * which (ZEL_HYBRID, ZEL_JPEG, ZEL_GIF). quality: 1 or more (mirvane's default is
 * 55; beyond 32767 it is 32767). *out is the caller's to zel_free. */
int zel_pack(const void *gif, size_t size, int quality, int jpeg_only, void **out, size_t *out_size,
             zel_kind *kind);

/* Frees what zel_unpack and zel_pack return; NULL is no error. */
void zel_free(void *p);

/* This thread's last failure: the message the programs print for it, without its
 * final newline ("Hybrid file <input> is cut short in its map"); "" before any.
 * Valid until this thread's next failing call. */
const char *zel_message(void);

/* A short description of a return code ("damaged or unsupported data"). */
const char *zel_strerror(int status);

/* The version of the programs the library is built from ("1.5"). */
const char *zel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_H */
