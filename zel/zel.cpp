// libzel: the conversions of mirvane and dexolan, and the true-colour picture,
// behind a C interface (zel.h).
//
// Every call takes the one lock, sets the conversions' module state as a fresh
// run of a program would (failure state, progress, helper threads) and ends, on
// every path, by closing the nameless files it made. The conversions work on file
// names: a call's input is written into a nameless file and handed over by its
// /proc/self/fd name, and so is its output, read back into memory at the end. The
// true-colour decoding reads the caller's memory itself (a memory stream).
//
// A failure keeps the conversion's message for the calling thread, the call's own
// file names put back as "<input>" and "<output>".
#include "zel/zel.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "common/failure.h"
#include "common/progress.h"
#include "common/tempfiles.h"
#include "common/threads.h"
#include "common/version.h"
#include "dexolan/dexolan.h"
#include "gif/gif.h"
#include "hybrid/hybrid.h"
#include "mirvane/mirvane.h"
#include "zelinfo/zelinfo.h"

#define ZEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char inputLabel[] = "<input>";
constexpr const char outputLabel[] = "<output>";

std::mutex callLock;
thread_local std::string lastMessage;
thread_local bool insideCallback = false;

int usableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// One call of the library: the lock held, the conversions' state as at the start
// of a run, and at the end, whatever the path, no file left open.
class Call {
  public:
    Call() : hold(callLock) {
        static const int processors = usableProcessors();
        clearError();
        resetProgress();
        progressTextShown = false;
        namelessTemporaries = true;
        helperThreadsWanted = true;
        conversionProcessors = processors;
    }
    ~Call() {
        closeNamelessTemporaries();
        clearError();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    std::string inputName, outputName;  // the call's own files, as the conversion sees them

  private:
    std::unique_lock<std::mutex> hold;
};

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A message as the caller sees it: the call's files by their labels, any other
// nameless file as "<temporary file>", no final newline.
std::string cleanMessage(std::string text, const Call* call) {
    if (call != nullptr) {
        replaceAll(text, call->inputName, inputLabel);
        replaceAll(text, call->outputName, outputLabel);
    }
    const std::string prefix = "/proc/self/fd/";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
        size_t end = at + prefix.size();
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) end++;
        text.replace(at, end - at, "<temporary file>");
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int fail(int status, const std::string& message, const Call* call = nullptr) {
    lastMessage = cleanMessage(message, call);
    return status;
}

bool mentions(const std::string& lower, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// The failure a conversion recorded: its message, and a code told by its words.
int failedConversion(const Call& call) {
    std::string lower = errorText;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int status = ZEL_EDATA;
    if (mentions(lower, {"memory", "malloc", "alloc"}))
        status = ZEL_EMEM;
    else if (mentions(lower, {"temporary file", "disk full", "writing"}))
        status = ZEL_EIO;
    return fail(status, errorText[0] != '\0' ? errorText : "Internal error\n", &call);
}

int busy() { return fail(ZEL_EBUSY, "the library was called from inside a row callback"); }
int invalid(const char* what) { return fail(ZEL_EINVAL, what); }

zel_kind kindOf(const void* data, size_t size) {
    if (data == nullptr) return ZEL_OTHER;
    switch (pictureKindOf(data, size)) {
        case PictureKind::hybrid: return ZEL_HYBRID;
        case PictureKind::jpeg: return ZEL_JPEG;
        case PictureKind::gif: return ZEL_GIF;
        case PictureKind::other: break;
    }
    return ZEL_OTHER;
}

// A stream over the caller's bytes, which it never writes.
FILE* memoryStream(const void* data, size_t size) { return fmemopen(const_cast<void*>(data), size, "rb"); }

// Any exception (no memory for a buffer or a function object) ends the call.
template <class Body>
int guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(ZEL_EMEM, "Out of memory");
    } catch (...) {
        return fail(ZEL_EMEM, "Internal error");
    }
}

// ---- Probe ----

// Set bits of every byte value.
constexpr std::array<uint8_t, 256> bitsInByte = [] {
    std::array<uint8_t, 256> bits{};
    for (int value = 1; value < 256; value++) bits[value] = static_cast<uint8_t>((value & 1) + bits[value >> 1]);
    return bits;
}();

// Flat blocks of a map: its set bits, those beyond the right edge left out.
uint32_t countFlatBlocks(const uint8_t* map, const HybridHeader& header) {
    const uint32_t blocksAcross = (header.width + hybridBlockWidth - 1) / hybridBlockWidth;
    uint32_t flat = 0;
    for (size_t column = 0; column < header.mapColumns; column++) {
        const uint32_t inGroup = column + 1 < header.mapColumns ? 8 : blocksAcross - 8 * static_cast<uint32_t>(column);
        const uint8_t mask = static_cast<uint8_t>((1u << inGroup) - 1);
        const uint8_t* bytes = map + column * header.mapRows;
        for (size_t row = 0; row < header.mapRows; row++) flat += bitsInByte[bytes[row] & mask];
    }
    return flat;
}

int probeHybrid(const void* data, size_t size, zel_info& info, const Call& call) {
    HybridHeader header;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!parseHybridHeader(bytes, static_cast<int64_t>(size), inputLabel, header)) return failedConversion(call);
    info.width = header.width;
    info.height = header.height;
    info.colours = header.colourCount;
    const uint32_t blocks = static_cast<uint32_t>((header.width + hybridBlockWidth - 1) / hybridBlockWidth *
                                                  header.mapRows);
    info.flat_blocks = countFlatBlocks(bytes + hybridHeaderSize, header);
    info.busy_blocks = blocks - info.flat_blocks;
    return ZEL_OK;
}

int probeJpeg(const void* data, size_t size, zel_info& info, const Call& call) {
    FILE* stream = memoryStream(data, size);
    if (stream == nullptr) return fail(ZEL_EMEM, "Out of memory");
    JpegFrameInfo frame;
    const int16_t ok = readJpegFrame(stream, frame);
    std::fclose(stream);
    if (!ok) return failedConversion(call);
    if (frame.width == 0 || frame.height == 0) return fail(ZEL_EDATA, "Picture has no pixels (width or height is 0)");
    info.width = frame.width;
    info.height = frame.height;
    info.colours = frame.componentCount == 1 ? 256 : 0;
    return ZEL_OK;
}

int probeGif(const void* data, size_t size, zel_info& info, const Call& call) {
    FILE* stream = memoryStream(data, size);
    if (stream == nullptr) return fail(ZEL_EMEM, "Out of memory");
    uint16_t width = 0, height = 0;
    int16_t colours = 0, unused = 0;
    static uint8_t palette[256 * 3];
    readGifHeader("", stream, &width, &height, &colours, palette, &unused, &unused, &unused, &unused);
    finishGifRead(0);
    if (error) {
        std::fclose(stream);
        return failedConversion(call);
    }
    std::rewind(stream);
    const GifImages images = countGifImagesIn(stream);
    std::fclose(stream);
    info.width = width;
    info.height = height;
    info.colours = static_cast<uint32_t>(colours);
    info.images = static_cast<uint32_t>(images.count > 1 ? images.count : 1);
    return ZEL_OK;
}

int probe(const void* data, size_t size, zel_info& info, const Call& call) {
    info = zel_info{};
    info.kind = kindOf(data, size);
    info.images = 1;
    switch (info.kind) {
        case ZEL_HYBRID: return probeHybrid(data, size, info, call);
        case ZEL_JPEG: return probeJpeg(data, size, info, call);
        case ZEL_GIF: return probeGif(data, size, info, call);
        case ZEL_OTHER: break;
    }
    return fail(ZEL_EKIND, "Not a JPEG File");
}

// ---- Decoding ----

bool knownFormat(zel_format format) { return format == ZEL_RGB8 || format == ZEL_RGBA8; }

// A band of red, green, blue in the format asked for.
void convertRow(const uint8_t* rgb, uint32_t width, zel_format format, unsigned char* out) {
    if (format == ZEL_RGB8) {
        std::memcpy(out, rgb, static_cast<size_t>(width) * 3);
        return;
    }
    for (uint32_t x = 0; x < width; x++, rgb += 3, out += 4) {
        out[0] = rgb[0];
        out[1] = rgb[1];
        out[2] = rgb[2];
        out[3] = 255;
    }
}

// The true-colour picture band by band: checked(width, height) before the first
// band (a non-zero status stops), deliver(top, rows, width, rgb, stride) for
// every band (likewise).
using CheckSize = std::function<int(uint32_t width, uint32_t height)>;
using Deliver = std::function<int(uint32_t top, uint32_t rows, uint32_t width, const uint8_t* rgb, size_t stride)>;

int decodePicture(const void* data, size_t size, const CheckSize& checked, const Deliver& deliver, const Call& call) {
    if (kindOf(data, size) == ZEL_OTHER) return fail(ZEL_EKIND, "Not a JPEG File");
    // The caller sized its pixels (or its picture) by zel_probe: a file whose
    // scan gives another size (a JPEG file's DNL segment, which sets the height
    // the decoder delivers) is refused rather than written past them.
    zel_info expected;
    const int probed = probe(data, size, expected, call);
    if (probed != ZEL_OK) return probed;
    FILE* stream = memoryStream(data, size);
    // A second stream over the bytes, for a hybrid file's GIF stream beside its JPEG stream.
    FILE* again = memoryStream(data, size);
    if (stream == nullptr || again == nullptr) {
        if (stream != nullptr) std::fclose(stream);
        if (again != nullptr) std::fclose(again);
        return fail(ZEL_EMEM, "Out of memory");
    }
    int status = ZEL_OK;
    uint32_t pictureWidth = 0;
    const auto start = [&](PictureKind, uint16_t width, uint16_t height) {
        pictureWidth = width;
        if (width != expected.width || height != expected.height) {
            status = fail(ZEL_EDATA, "Picture of " + std::to_string(expected.width) + "x" +
                                         std::to_string(expected.height) + " pixels by its header decodes to " +
                                         std::to_string(width) + "x" + std::to_string(height));
            return false;
        }
        status = checked(width, height);
        return status == ZEL_OK;
    };
    const auto band = [&](uint32_t top, uint16_t rows, const uint8_t* rgb, size_t stride) {
        if (top + rows > expected.height) {
            status = fail(ZEL_EDATA, "Picture decodes to more rows than its header gives");
            return false;
        }
        status = deliver(top, rows, pictureWidth, rgb, stride);
        return status == ZEL_OK;
    };
    if (decodeTrueColour(stream, again, inputLabel, start, band)) return ZEL_OK;
    if (status != ZEL_OK) return status;  // the check or the delivery's own, message set
    return failedConversion(call);
}

// ---- Files for the conversions ----

// A nameless file holding the caller's bytes; its name in name.
int writeInput(const void* data, size_t size, std::string& name) {
    char path[tempNameSize];
    const int fd = makeNamelessFile(path);
    if (fd < 0) return fail(ZEL_EIO, "Can't seem to get a temporary file name");
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t wrote = write(fd, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return fail(ZEL_EIO, "Disk Full");
        done += static_cast<size_t>(wrote);
    }
    name = path;
    return ZEL_OK;
}

int makeOutput(std::string& name) {
    char path[tempNameSize];
    if (makeNamelessFile(path) < 0) return fail(ZEL_EIO, "Can't seem to get a temporary file name");
    name = path;
    return ZEL_OK;
}

// The whole output file into memory the caller frees with zel_free.
int readOutput(const std::string& name, void** out, size_t* outSize) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0) close(fd);
        return fail(ZEL_EIO, "Error reading the output");
    }
    const size_t size = static_cast<size_t>(info.st_size);
    auto* bytes = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (bytes == nullptr) {
        close(fd);
        return fail(ZEL_EMEM, "Out of memory");
    }
    for (size_t done = 0; done < size;) {
        const ssize_t got = pread(fd, bytes + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            close(fd);
            std::free(bytes);
            return fail(ZEL_EIO, "Error reading the output");
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    *out = bytes;
    *outSize = size;
    return ZEL_OK;
}

}  // namespace

// ---- The interface ----

ZEL_EXPORT int zel_probe(const void* data, size_t size, zel_info* info) {
    if (insideCallback) return busy();
    if (info == nullptr || (data == nullptr && size > 0)) return invalid("zel_probe: a null pointer");
    return guarded([&] {
        Call call;
        return probe(data, size, *info, call);
    });
}

ZEL_EXPORT int zel_decoded_size(const void* data, size_t size, zel_format format, size_t* bytes) {
    if (insideCallback) return busy();
    if (bytes == nullptr || (data == nullptr && size > 0)) return invalid("zel_decoded_size: a null pointer");
    if (!knownFormat(format)) return invalid("zel_decoded_size: an unknown pixel format");
    return guarded([&] {
        Call call;
        zel_info info;
        const int status = probe(data, size, info, call);
        if (status != ZEL_OK) return status;
        *bytes = static_cast<size_t>(info.width) * info.height * format;
        return static_cast<int>(ZEL_OK);
    });
}

ZEL_EXPORT int zel_decode(const void* data, size_t size, zel_format format, unsigned char* pixels, size_t stride) {
    if (insideCallback) return busy();
    if (pixels == nullptr || (data == nullptr && size > 0)) return invalid("zel_decode: a null pointer");
    if (!knownFormat(format)) return invalid("zel_decode: an unknown pixel format");
    return guarded([&] {
        Call call;
        size_t rowStride = stride;
        const auto checked = [&](uint32_t width, uint32_t) {
            const size_t rowBytes = static_cast<size_t>(width) * format;
            if (rowStride == 0) rowStride = rowBytes;
            if (rowStride < rowBytes) return invalid("zel_decode: a stride below a row's bytes");
            return static_cast<int>(ZEL_OK);
        };
        const auto deliver = [&](uint32_t top, uint32_t rows, uint32_t width, const uint8_t* rgb, size_t from) {
            for (uint32_t r = 0; r < rows; r++) convertRow(rgb + r * from, width, format, pixels + (top + r) * rowStride);
            return static_cast<int>(ZEL_OK);
        };
        return decodePicture(data, size, checked, deliver, call);
    });
}

ZEL_EXPORT int zel_decode_rows(const void* data, size_t size, zel_format format, zel_rows_callback callback,
                               void* user) {
    if (insideCallback) return busy();
    if (callback == nullptr || (data == nullptr && size > 0)) return invalid("zel_decode_rows: a null pointer");
    if (!knownFormat(format)) return invalid("zel_decode_rows: an unknown pixel format");
    return guarded([&] {
        Call call;
        std::vector<unsigned char> band;
        const auto checked = [](uint32_t, uint32_t) { return static_cast<int>(ZEL_OK); };
        const auto deliver = [&](uint32_t top, uint32_t rows, uint32_t width, const uint8_t* rgb, size_t from) {
            const unsigned char* pixels = rgb;
            size_t stride = from;
            if (format != ZEL_RGB8) {
                stride = static_cast<size_t>(width) * format;
                band.resize(stride * rows);
                for (uint32_t r = 0; r < rows; r++) convertRow(rgb + r * from, width, format, band.data() + r * stride);
                pixels = band.data();
            }
            insideCallback = true;
            const int stop = callback(user, top, rows, width, pixels, stride);
            insideCallback = false;
            if (stop != 0) return fail(ZEL_ESTOPPED, "the row callback stopped the decoding");
            return static_cast<int>(ZEL_OK);
        };
        return decodePicture(data, size, checked, deliver, call);
    });
}

ZEL_EXPORT int zel_unpack(const void* data, size_t size, void** gif, size_t* gif_size) {
    if (insideCallback) return busy();
    if (gif == nullptr || gif_size == nullptr || (data == nullptr && size > 0))
        return invalid("zel_unpack: a null pointer");
    *gif = nullptr;
    *gif_size = 0;
    return guarded([&] {
        Call call;
        // dexolan's test, before anything is written.
        if (kindOf(data, size) == ZEL_OTHER) return fail(ZEL_EKIND, "Not a JPEG File");
        int status = writeInput(data, size, call.inputName);
        if (status == ZEL_OK) status = makeOutput(call.outputName);
        if (status != ZEL_OK) return status;
        const bool ok = allocHistogram() && convertToGif(call.inputName.c_str(), call.outputName.c_str()) != 0;
        freeHistogram();
        if (!ok || error) return failedConversion(call);
        return readOutput(call.outputName, gif, gif_size);
    });
}

ZEL_EXPORT int zel_pack(const void* gif, size_t size, int quality, int jpeg_only, void** out, size_t* out_size,
                        zel_kind* kind) {
    if (insideCallback) return busy();
    if (out == nullptr || out_size == nullptr || (gif == nullptr && size > 0))
        return invalid("zel_pack: a null pointer");
    *out = nullptr;
    *out_size = 0;
    if (quality < 1) return invalid("zel_pack: a quality below 1");
    return guarded([&] {
        Call call;
        // mirvane's tests, before anything is written.
        if (kindOf(gif, size) != ZEL_GIF) return fail(ZEL_EKIND, "Not a GIF File");
        int status = writeInput(gif, size, call.inputName);
        if (status != ZEL_OK) return status;
        const GifImages images = countGifImages(call.inputName.c_str());
        if (images.count > 1) {
            char message[120];
            std::snprintf(message, sizeof message, "holds %lld images%s; the output would keep only the first",
                          static_cast<long long>(images.count), images.animation ? " (an animation)" : "");
            return fail(ZEL_EKIND, message);
        }
        status = makeOutput(call.outputName);
        if (status != ZEL_OK) return status;
        jpegQuality = static_cast<int16_t>(quality > INT16_MAX ? INT16_MAX : quality);
        forceJpeg = jpeg_only != 0 ? 1 : 0;
        totalInBytes = totalOutBytes = 0;
        if (!convertFile(call.outputName.c_str(), call.inputName.c_str()) || error) return failedConversion(call);
        status = readOutput(call.outputName, out, out_size);
        if (status == ZEL_OK && kind != nullptr) *kind = kindOf(*out, *out_size);
        return status;
    });
}

ZEL_EXPORT void zel_free(void* p) { std::free(p); }

ZEL_EXPORT const char* zel_message(void) { return lastMessage.c_str(); }

ZEL_EXPORT const char* zel_strerror(int status) {
    switch (status) {
        case ZEL_OK: return "success";
        case ZEL_EINVAL: return "invalid argument";
        case ZEL_EKIND: return "not a kind of file the call takes";
        case ZEL_EDATA: return "damaged or unsupported data";
        case ZEL_EMEM: return "out of memory";
        case ZEL_EIO: return "temporary storage failed";
        case ZEL_ESTOPPED: return "stopped by the row callback";
        case ZEL_EBUSY: return "called from inside a row callback";
        default: return "unknown status";
    }
}

ZEL_EXPORT const char* zel_version(void) { return versionString; }
