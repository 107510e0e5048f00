// The frame header of a JPEG stream, found by walking its markers.
//
// Every segment before the frame header (tables, application data, comments,
// a DHP segment of a hierarchical stream) carries its own length, so the walk
// steps over it with one seek; of the APP0 and APP14 segments it reads the first
// bytes, which tell (JFIF and Adobe markers) whether three components are YCbCr
// or red, green and blue. Each step moves forward by at least two bytes, so a
// forged stream ends the walk at the end of the file at the latest. Nothing is
// allocated.
#include <cstring>

#include "common/failure.h"
#include "jpeg/decode/jpegdec.h"
#include "zelinfo/zelinfo.h"

namespace {

constexpr int markerSoi = 0xD8, markerEoi = 0xD9, markerSos = 0xDA, markerDhp = 0xDE;

bool isFrameMarker(int code) {
    // SOF0..SOF15 less DHT (C4), JPG (C8) and DAC (CC).
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Markers that stand alone, without a length: TEM and RST0..RST7.
bool isStandalone(int code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD7); }

// The next marker code; -1 at the end of the file, -2 when a byte other than
// 0xFF stands where a marker belongs. Fill bytes 0xFF are passed over.
int nextMarker(FILE* file) {
    int c = std::getc(file);
    if (c == EOF) return -1;
    if (c != 0xFF) return -2;
    do c = std::getc(file);
    while (c == 0xFF);
    return c == EOF ? -1 : c;
}

int16_t fail(const char* text) {
    panic(text);
    return 0;
}

int16_t cutShort() { return fail("JPEG file is cut short before its frame header\n"); }

// Marks as libjpeg does: an APP0 segment of 14 bytes or more that starts with
// "JFIF\0", an APP14 segment of 12 bytes or more that starts with "Adobe" (its
// colour transform in byte 11).
void noteColourMarker(int code, const uint8_t* head, size_t size, JpegColourMarkers& markers) {
    if (code == 0xE0 && size >= 14 && std::memcmp(head, "JFIF", 5) == 0) markers.jfif = true;
    if (code == 0xEE && size >= 12 && std::memcmp(head, "Adobe", 5) == 0) {
        markers.adobe = true;
        markers.adobeTransform = head[11];
    }
}

// The segment after a marker: its length field, the first bytes of an APP0 or
// APP14 body noted, the rest passed over. Returns 1, or 0 when the file ends
// (damaged false) or the length is below 2 (damaged true); nothing is recorded.
int passSegment(FILE* file, int code, JpegColourMarkers& markers, bool& damaged) {
    damaged = false;
    int high = std::getc(file);
    int low = std::getc(file);
    if (high == EOF || low == EOF) return 0;
    int length = high << 8 | low;
    if (length < 2) {
        damaged = true;
        return 0;
    }
    long rest = length - 2;
    if (code == 0xE0 || code == 0xEE) {
        uint8_t head[14];
        const size_t wanted = rest < 14 ? static_cast<size_t>(rest) : sizeof head;
        if (std::fread(head, 1, wanted, file) != wanted) return 0;
        noteColourMarker(code, head, wanted, markers);
        rest -= static_cast<long>(wanted);
    }
    return std::fseek(file, rest, SEEK_CUR) == 0;
}

// Reads the frame header after its marker; ids receives the first three
// component identifiers.
int16_t readFrameHeader(FILE* file, JpegFrameInfo& info, uint16_t ids[3]) {
    uint8_t head[8];
    if (std::fread(head, 1, sizeof head, file) != sizeof head) return cutShort();
    int length = head[0] << 8 | head[1];
    info.precision = head[2];
    info.height = static_cast<uint16_t>(head[3] << 8 | head[4]);
    info.width = static_cast<uint16_t>(head[5] << 8 | head[6]);
    info.componentCount = head[7];
    if (info.componentCount == 0 || length != 8 + 3 * info.componentCount)
        return fail("JPEG frame header is damaged (length and components disagree)\n");
    for (int i = 0; i < info.componentCount; i++) {
        uint8_t component[3];
        if (std::fread(component, 1, sizeof component, file) != sizeof component)
            return cutShort();
        if (i < 3) ids[i] = component[0];
        info.hSampling[i] = static_cast<uint8_t>(component[1] >> 4);
        info.vSampling[i] = static_cast<uint8_t>(component[1] & 15);
        if (info.hSampling[i] < 1 || info.hSampling[i] > 4 || info.vSampling[i] < 1 || info.vSampling[i] > 4)
            return fail("JPEG frame header is damaged (sampling factor outside 1 to 4)\n");
    }
    return 1;
}

// After the frame header, the segments up to the first scan, for their JFIF and
// Adobe markers (which the decoder counts there as well). The walk stops at the
// scan, at anything out of place and at the end of the file.
void walkToScan(FILE* file, JpegColourMarkers& markers) {
    for (;;) {
        int code = nextMarker(file);
        if (code < 0 || code == markerSos || code == markerEoi || code == markerSoi || isFrameMarker(code)) return;
        if (isStandalone(code)) continue;
        bool damaged;
        if (!passSegment(file, code, markers, damaged)) return;
    }
}

}  // namespace

int16_t readJpegFrame(FILE* file, JpegFrameInfo& info) {
    info = JpegFrameInfo{};
    JpegColourMarkers markers;
    if (nextMarker(file) != markerSoi) return fail("JPEG file does not start with SOI\n");
    for (;;) {
        int code = nextMarker(file);
        if (code == -1) return cutShort();
        if (code < 0) return fail("JPEG file is damaged (no marker where one belongs)\n");
        if (isFrameMarker(code)) {
            info.sofMarker = code;
            if ((code >= 0xC5 && code <= 0xC7) || code >= 0xCD) info.hierarchical = true;
            uint16_t ids[3] = {};
            if (!readFrameHeader(file, info, ids)) return 0;
            if (info.componentCount == 3) {
                walkToScan(file, markers);
                info.rgb = jpegComponentsAreRgb(markers, ids);
            }
            return 1;
        }
        if (code == markerSos) return fail("JPEG file has a scan before any frame header\n");
        if (code == markerEoi) return fail("JPEG file ends before any frame header\n");
        if (code == markerSoi) return fail("JPEG file is damaged (a second SOI)\n");
        if (isStandalone(code)) continue;
        if (code == markerDhp) info.hierarchical = true;
        bool damaged;
        if (!passSegment(file, code, markers, damaged))
            return damaged ? fail("JPEG file is damaged (segment length below 2)\n") : cutShort();
    }
}

std::string jpegKindName(const JpegFrameInfo& info) {
    // Index: the low four bits of the SOF marker.
    static const char* const kinds[16] = {
        "baseline", "extended", "progressive", "lossless", "", "extended", "progressive", "lossless",
        "", "arithmetic", "progressive arithmetic", "lossless arithmetic", "", "arithmetic",
        "progressive arithmetic", "lossless arithmetic"};
    std::string kind = kinds[info.sofMarker & 15];
    if (!info.hierarchical) return kind;
    if (kind == "baseline" || kind == "extended") return "hierarchical";
    return "hierarchical " + kind;
}
