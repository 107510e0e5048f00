/* io-zel: a GdkPixbuf loader module for hybrid GIF+JPEG pictures ("zel1" files),
 * so that every GdkPixbuf program (image viewers, file dialogs' previews,
 * gdk-pixbuf-thumbnailer and the file managers that call it) shows them.
 *
 * It claims the files that start with "zel1" and nothing else: plain JPEG and
 * GIF files stay with GdkPixbuf's own loaders. The picture is libzel's
 * true-colour one (zel_decode), 8-bit RGB without alpha.
 *
 * libzel reads a picture from memory, so both ways in gather the file's bytes
 * first: load() reads the stream to its end, the incremental loader keeps what
 * load_increment is given. The size is told as soon as zel_probe can read it from
 * the bytes so far; the picture is decoded when the last byte is in (stop_load),
 * band by band into the pixbuf.
 *
 * Threads: the module keeps no state of its own outside its contexts, and libzel
 * serialises its calls with a lock of its own, so GdkPixbuf may call the module
 * from any number of threads at once (GDK_PIXBUF_FORMAT_THREADSAFE). */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <zel.h>

/* ---- Errors ---- */

static GdkPixbufError pixbufErrorCode(int status) {
    switch (status) {
        case ZEL_EDATA: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
        case ZEL_EKIND: return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
        case ZEL_EMEM: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        default: return GDK_PIXBUF_ERROR_FAILED;
    }
}

/* A failure of libzel as a GError carrying libzel's own message. */
static void setLibraryError(GError **error, int status) {
    const char *message = zel_message();
    if (message[0] == '\0') message = zel_strerror(status);
    g_set_error_literal(error, GDK_PIXBUF_ERROR, pixbufErrorCode(status), message);
}

/* ---- Decoding a whole file ---- */

static gboolean refuseNonHybrid(GError **error) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                        "Not a hybrid file (it does not start with zel1)");
    return FALSE;
}

static gboolean startsAsHybrid(const guint8 *data, gsize size) { return size >= 4 && memcmp(data, "zel1", 4) == 0; }

/* The header of a whole file, checked to be a hybrid one of a size GdkPixbuf
 * can hold (its sizes are ints). A file of another kind is refused here, though
 * libzel reads it: GdkPixbuf's own loaders take plain JPEG and GIF files. */
static gboolean probeHybrid(const guint8 *data, gsize size, zel_info *info, GError **error) {
    if (!startsAsHybrid(data, size)) return refuseNonHybrid(error);
    const int status = zel_probe(data, size, info);
    if (status != ZEL_OK) {
        setLibraryError(error, status);
        return FALSE;
    }
    if (info->kind != ZEL_HYBRID) return refuseNonHybrid(error);
    if (info->width > G_MAXINT / 4 || info->height > G_MAXINT / 4) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Picture too large");
        return FALSE;
    }
    return TRUE;
}

/* The picture being decoded: the pixbuf is made when the first band arrives,
 * that is once libzel has checked both streams against the header, so that a
 * forged header's size costs no memory. */
typedef struct {
    uint32_t width, height;
    GdkPixbuf *pixbuf;
    gboolean noMemory;
} Picture;

static int takeBand(void *user, uint32_t y, uint32_t rows, uint32_t width, const unsigned char *pixels,
                    size_t stride) {
    Picture *picture = user;
    if (width != picture->width || rows > picture->height || y > picture->height - rows) return 1;
    if (picture->pixbuf == NULL) {
        picture->pixbuf =
            gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, (int)picture->width, (int)picture->height);
        if (picture->pixbuf == NULL) {
            picture->noMemory = TRUE;
            return 1;
        }
    }
    const gsize rowstride = (gsize)gdk_pixbuf_get_rowstride(picture->pixbuf);
    guchar *out = gdk_pixbuf_get_pixels(picture->pixbuf) + rowstride * y;
    for (uint32_t row = 0; row < rows; row++) memcpy(out + rowstride * row, pixels + stride * row, (gsize)width * 3);
    return 0;
}

/* The picture of a whole hybrid file in a new pixbuf; NULL with error set. */
static GdkPixbuf *decodePicture(const guint8 *data, gsize size, const zel_info *info, GError **error) {
    Picture picture = {info->width, info->height, NULL, FALSE};
    const int status = zel_decode_rows(data, size, ZEL_RGB8, takeBand, &picture);
    if (status == ZEL_OK && picture.pixbuf != NULL) return picture.pixbuf;
    if (picture.noMemory)
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "Not enough memory for a picture of %u x %u pixels", (unsigned)info->width,
                    (unsigned)info->height);
    else if (status == ZEL_OK || status == ZEL_ESTOPPED)
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "The picture's rows do not match its size");
    else
        setLibraryError(error, status);
    if (picture.pixbuf != NULL) g_object_unref(picture.pixbuf);
    return NULL;
}

/* ---- Loading from a stream ---- */

/* The rest of f in a byte array: read in one go when its size is known, in
 * pieces that double otherwise. */
static GByteArray *readStream(FILE *f, GError **error) {
    struct stat status;
    guint room = 65536;
    const long start = ftell(f);
    if (fstat(fileno(f), &status) == 0 && S_ISREG(status.st_mode) && start >= 0 && status.st_size >= start &&
        status.st_size - start < G_MAXUINT / 2)
        room = (guint)(status.st_size - start) + 1; /* one byte more: the read that meets the end */
    GByteArray *bytes = g_byte_array_sized_new(room);
    g_byte_array_set_size(bytes, room);
    guint held = 0;
    for (;;) {
        if (held == bytes->len) {
            if (bytes->len > G_MAXUINT / 2) {
                g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "File too large");
                g_byte_array_unref(bytes);
                return NULL;
            }
            g_byte_array_set_size(bytes, bytes->len * 2);
        }
        held += (guint)fread(bytes->data + held, 1, bytes->len - held, f);
        if (feof(f) || ferror(f)) break;
    }
    if (ferror(f)) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "The file could not be read");
        g_byte_array_unref(bytes);
        return NULL;
    }
    g_byte_array_set_size(bytes, held);
    return bytes;
}

static GdkPixbuf *loadFromStream(FILE *f, GError **error) {
    GByteArray *bytes = readStream(f, error);
    if (bytes == NULL) return NULL;
    GdkPixbuf *pixbuf = NULL;
    zel_info info;
    if (probeHybrid(bytes->data, bytes->len, &info, error))
        pixbuf = decodePicture(bytes->data, bytes->len, &info, error);
    g_byte_array_unref(bytes);
    return pixbuf;
}

/* ---- Incremental loading ---- */

typedef struct {
    GdkPixbufModuleSizeFunc sizeFunc;
    GdkPixbufModulePreparedFunc preparedFunc;
    GdkPixbufModuleUpdatedFunc updatedFunc;
    gpointer user;
    GByteArray *bytes;     /* everything given so far */
    gsize probedAt;        /* bytes held at the last zel_probe */
    gboolean sizeTold;     /* the size function has been called */
    gboolean stopped;      /* it asked for 0 x 0: a size-only query, no picture wanted */
} ZelContext;

static gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                          GdkPixbufModuleUpdatedFunc updatedFunc, gpointer user, GError **error) {
    (void)error;
    ZelContext *context = g_new0(ZelContext, 1);
    context->sizeFunc = sizeFunc;
    context->preparedFunc = preparedFunc;
    context->updatedFunc = updatedFunc;
    context->user = user;
    context->bytes = g_byte_array_new();
    return context;
}

/* Tells the size function the picture's size. A request for another size is
 * left to GdkPixbuf, which scales the picture once it is loaded (libzel decodes
 * at full size only); a request for 0 x 0 means no picture is wanted. */
static void tellSize(ZelContext *context, const zel_info *info) {
    context->sizeTold = TRUE;
    if (context->sizeFunc == NULL) return;
    int width = (int)info->width, height = (int)info->height;
    context->sizeFunc(&width, &height, context->user);
    if (width == 0 || height == 0) context->stopped = TRUE;
}

/* Tells the size once zel_probe reads it from the bytes so far. A hybrid file's
 * header points into the file, as far as the start of its GIF stream, and
 * zel_probe checks that those bytes are in: until they are, it fails on the
 * header alone, at once, so it is tried after every 4 kB that arrive (GdkPixbuf's
 * own reads are of 4 kB) however small the pieces. A prefix that will not probe
 * is no failure yet: only the whole file is judged, at the end. */
static void tellSizeWhenKnown(ZelContext *context) {
    const gsize held = context->bytes->len;
    if (context->sizeTold || held - context->probedAt < 4096) return;
    if (!startsAsHybrid(context->bytes->data, held)) return;
    context->probedAt = held;
    zel_info info;
    if (zel_probe(context->bytes->data, held, &info) == ZEL_OK && info.kind == ZEL_HYBRID &&
        info.width <= G_MAXINT / 4 && info.height <= G_MAXINT / 4)
        tellSize(context, &info);
}

static gboolean loadIncrement(gpointer data, const guchar *buffer, guint size, GError **error) {
    ZelContext *context = data;
    if (context->stopped) return TRUE;
    if (size > G_MAXUINT - context->bytes->len) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "File too large");
        return FALSE;
    }
    g_byte_array_append(context->bytes, buffer, size);
    tellSizeWhenKnown(context);
    return TRUE;
}

/* The whole file is in: the picture, handed over in one piece. */
static gboolean finishPicture(ZelContext *context, GError **error) {
    const GByteArray *bytes = context->bytes;
    zel_info info;
    if (!probeHybrid(bytes->data, bytes->len, &info, error)) return FALSE;
    if (!context->sizeTold) tellSize(context, &info);
    if (context->stopped) return TRUE;
    GdkPixbuf *pixbuf = decodePicture(bytes->data, bytes->len, &info, error);
    if (pixbuf == NULL) return FALSE;
    if (context->preparedFunc != NULL) context->preparedFunc(pixbuf, NULL, context->user);
    if (context->updatedFunc != NULL)
        context->updatedFunc(pixbuf, 0, 0, (int)info.width, (int)info.height, context->user);
    g_object_unref(pixbuf);
    return TRUE;
}

static gboolean stopLoad(gpointer data, GError **error) {
    ZelContext *context = data;
    const gboolean ok = context->stopped || finishPicture(context, error);
    g_byte_array_unref(context->bytes);
    g_free(context);
    return ok;
}

/* ---- The module's entry points ---- */

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = loadFromStream;
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    static GdkPixbufModulePattern signature[] = {
        {"zel1", NULL, 100},
        {NULL, NULL, 0},
    };
    static gchar *mimeTypes[] = {"image/x-zel", NULL};
    static gchar *extensions[] = {"zel", NULL};
    info->name = "zel";
    info->signature = signature;
    info->description = "Hybrid GIF+JPEG picture";
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "Other";
}
