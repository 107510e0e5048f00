// The Qt image-format plugin as a Qt program meets it: a QImageReader in an
// offscreen QGuiApplication, the plugin found through QT_PLUGIN_PATH (this
// build's plugins/ unless the environment names another directory, as the
// package check does with the unpacked package), files named as mirvane names
// them (.JPG):
//   - a hybrid file is read by the plugin: its size before reading, from the
//     header alone (a file whose streams are damaged still gives it), and the
//     pixels exactly zel_decode's; a requested scale is honoured;
//   - from a device without a name (a QBuffer, as viewers that read the file
//     themselves use), the same;
//   - plain JPEG and GIF files stay with Qt's own plugins;
//   - damaged files: a false read(), QImageReader's error, libzel's message in
//     Qt's log, never a crash or a hang;
//   - readers on several threads at once get the same pictures;
//   - "cmake --install" puts the plugin where this Qt looks for it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageIOPlugin>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QPluginLoader>
#include <QStringList>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"
#include "zel.h"

using testutil::quote;
using testutil::RunResult;
using testutil::ScratchDir;
using Bytes = std::vector<uint8_t>;

namespace {

// What the plugin logs, caught while a test runs.
QMutex logMutex;
QStringList pluginLog;

void catchLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (context.category != nullptr && std::strcmp(context.category, "zel.imageformat") == 0) {
        QMutexLocker lock(&logMutex);
        pluginLog << message;
        return;
    }
    fprintf(stderr, "qt (%d): %s\n", static_cast<int>(type), message.toLocal8Bit().constData());
}

QStringList takeLog() {
    QMutexLocker lock(&logMutex);
    QStringList log = pluginLog;
    pluginLog.clear();
    return log;
}

struct Decoded {
    int status = -1;
    std::string message;
    uint32_t width = 0, height = 0;
    Bytes pixels;  // rows packed, RGB
};

// The picture as libzel decodes it, or its failure.
Decoded zelDecode(const Bytes& data) {
    Decoded d;
    zel_info info;
    d.status = zel_probe(data.data(), data.size(), &info);
    if (d.status == ZEL_OK) {
        d.width = info.width;
        d.height = info.height;
        d.pixels.assign(static_cast<size_t>(info.width) * info.height * 3, 0);
        d.status = zel_decode(data.data(), data.size(), ZEL_RGB8, d.pixels.data(), 0);
    }
    if (d.status != ZEL_OK) d.message = zel_message();
    return d;
}

// A QImage's pixels as packed RGB rows.
Bytes packedRgb(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    Bytes pixels;
    const size_t row = static_cast<size_t>(rgb.width()) * 3;
    for (int y = 0; y < rgb.height(); ++y) pixels.insert(pixels.end(), rgb.constScanLine(y), rgb.constScanLine(y) + row);
    return pixels;
}

// libzel's message as the programs print it for a file: "<input>" is its name.
std::string namingFile(std::string message, const std::string& file) {
    const size_t at = message.find("<input>");
    if (at != std::string::npos) message.replace(at, 7, file);
    return message;
}

uint32_t bigEndian32(const Bytes& data, size_t at) {
    return static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
           static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
}

class QtReader : public ::testing::Test {
  protected:
    static ScratchDir* dir;

    // Hybrid files of several sizes (333 pixels across: rows that QImage pads
    // to 4 bytes), a plain JPEG file named .JPG and a GIF file, all from mirvane.
    static void SetUpTestSuite() {
        dir = new ScratchDir;
        const char* pictures[][4] = {{"mixed", "333", "203", "odd"},
                                     {"mixed", "320", "200", "even"},
                                     {"photo", "64", "40", "photo"}};
        for (const auto& p : pictures) {
            RunResult made = testutil::run(quote(testutil::programPath("makesample")) + " " + p[0] + " " + p[1] + " " +
                                           p[2] + " " + quote(dir->file(std::string(p[3]) + ".gif")));
            ASSERT_EQ(made.status, 0) << made.err;
            RunResult packed =
                testutil::run(quote(testutil::programPath("mirvane")) + " -a " + p[3] + ".gif", dir->path);
            ASSERT_EQ(packed.status, 0) << packed.err;
        }
        for (const char* name : {"odd", "even"}) ASSERT_EQ(readMagic(dir->file(name + std::string(".JPG"))), "zel1");
        ASSERT_EQ(readMagic(dir->file("photo.JPG")).substr(0, 3), "\xFF\xD8\xFF") << "a plain JPEG file";
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { takeLog(); }

    static std::string readMagic(const std::string& file) {
        const Bytes data = testutil::readFile(file);
        return std::string(data.begin(), data.begin() + std::min<size_t>(4, data.size()));
    }
    static QString path(const std::string& name) { return QString::fromStdString(dir->file(name)); }

    // Reads a hybrid file through a reader and holds it against libzel.
    static void expectReadAsZelDecodes(QImageReader& reader, const Bytes& data, const std::string& what) {
        const Decoded expected = zelDecode(data);
        ASSERT_EQ(expected.status, ZEL_OK) << what;
        EXPECT_EQ(reader.format(), "zel") << what;
        EXPECT_EQ(reader.size(), QSize(static_cast<int>(expected.width), static_cast<int>(expected.height))) << what;
        EXPECT_EQ(reader.imageFormat(), QImage::Format_RGB888) << what;
        QImage image;
        ASSERT_TRUE(reader.read(&image)) << what << ": " << reader.errorString().toStdString();
        EXPECT_EQ(image.format(), QImage::Format_RGB888) << what;
        EXPECT_TRUE(packedRgb(image) == expected.pixels) << what << ": the pixels are not zel_decode's";
    }
};
ScratchDir* QtReader::dir = nullptr;

TEST_F(QtReader, HybridFileNamedJpgIsReadWithZelDecodesPixels) {
    for (const char* name : {"odd", "even"}) {
        QImageReader reader(path(name + std::string(".JPG")));
        expectReadAsZelDecodes(reader, testutil::readFile(dir->file(name + std::string(".JPG"))), name);
    }
    // Named otherwise, or not at all, the same.
    const Bytes data = testutil::readFile(dir->file("odd.JPG"));
    for (const char* name : {"odd.zel", "odd.jpeg", "odd"}) {
        testutil::writeFile(dir->file(name), data);
        QImageReader reader(path(name));
        expectReadAsZelDecodes(reader, data, name);
    }
    EXPECT_TRUE(takeLog().isEmpty());
}

TEST_F(QtReader, DeviceWithoutNameIsReadToo) {
    const Bytes data = testutil::readFile(dir->file("odd.JPG"));
    QByteArray bytes(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer);
    expectReadAsZelDecodes(reader, data, "QBuffer");
    // QImage::loadFromData, as many programs read pictures.
    QImage image;
    ASSERT_TRUE(image.loadFromData(bytes));
    EXPECT_TRUE(packedRgb(image) == zelDecode(data).pixels);
}

// The size comes from the header: a file whose streams are damaged (its GIF
// stream cut short at the end) still tells it, and only reading fails.
TEST_F(QtReader, SizeComesFromTheHeaderAlone) {
    Bytes data = testutil::readFile(dir->file("odd.JPG"));
    data.resize(data.size() - 30);
    testutil::writeFile(dir->file("streamcut.JPG"), data);
    QImageReader reader(path("streamcut.JPG"));
    EXPECT_EQ(reader.size(), QSize(333, 203));
    EXPECT_TRUE(takeLog().isEmpty()) << "nothing decoded for the size";
    EXPECT_TRUE(reader.read().isNull());
}

TEST_F(QtReader, RequestedScaleIsHonoured) {
    QImageReader reader(path("odd.JPG"));
    const QSize size = reader.size();
    ASSERT_EQ(size, QSize(333, 203));
    reader.setScaledSize(QSize(111, 67));
    const QImage scaled = reader.read();
    EXPECT_EQ(scaled.size(), QSize(111, 67)) << reader.errorString().toStdString();
}

TEST_F(QtReader, PlainJpegAndGifStayWithQtsOwnPlugins) {
    struct Case {
        const char* file;
        const char* format;
    };
    for (const Case& c : {Case{"photo.JPG", "jpeg"}, Case{"odd.gif", "gif"}, Case{"photo.gif", "gif"}}) {
        QImageReader reader(path(c.file));
        EXPECT_EQ(reader.format(), c.format) << c.file;
        const QImage image = reader.read();
        EXPECT_FALSE(image.isNull()) << c.file << ": " << reader.errorString().toStdString();
    }
    // Writing JPEG files is still Qt's.
    QImageWriter writer(path("written.jpg"));
    EXPECT_TRUE(writer.write(QImage(path("odd.JPG")))) << writer.errorString().toStdString();
    EXPECT_EQ(readMagic(dir->file("written.jpg")).substr(0, 3), "\xFF\xD8\xFF");
    takeLog();
}

TEST_F(QtReader, FormatAndMimeTypeAreListed) {
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("zel"));
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-zel"));
    EXPECT_EQ(QImageReader::imageFormatsForMimeType("image/x-zel"), QList<QByteArray>{"zel"});
    EXPECT_FALSE(QImageWriter::supportedImageFormats().contains("zel")) << "the plugin only reads";
}

// Damaged and forged copies of a hybrid file: read() fails with QImageReader's
// own error (Qt gives a handler no way to word it), and libzel's message for the
// same bytes, the file named in it, is in Qt's log, once.
TEST_F(QtReader, DamagedFilesFailWithLibzelsMessageInTheLog) {
    const Bytes whole = testutil::readFile(dir->file("odd.JPG"));
    const size_t jpegAt = bigEndian32(whole, 12), gifAt = bigEndian32(whole, 16);
    auto changed = [&](size_t at, const Bytes& bytes) {
        Bytes data = whole;
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<long>(at));
        return data;
    };
    struct Case {
        const char* name;
        Bytes data;
        bool sizeKnown;  // the header is sound: only the streams are damaged
    };
    const std::vector<Case> cases = {
        {"magic only", Bytes{'z', 'e', 'l', '1'}, false},
        {"header cut", Bytes(whole.begin(), whole.begin() + 20), false},
        {"map cut", Bytes(whole.begin(), whole.begin() + 36), false},
        {"width 0", changed(6, {0, 0}), false},
        {"width forged", changed(6, {0x0F, 0xA0}), false},
        {"JPEG stream damaged", changed(jpegAt + 200, Bytes(60, 0xFF)), true},
        {"GIF signature damaged", changed(gifAt, {'X', 'X', 'X'}), true},
        {"GIF stream cut", Bytes(whole.begin(), whole.end() - 30), true},
    };
    for (const Case& c : cases) {
        const Decoded expected = zelDecode(c.data);
        ASSERT_NE(expected.status, ZEL_OK) << c.name;
        const std::string file = dir->file("damaged.JPG");
        testutil::writeFile(file, c.data);
        QImageReader reader(QString::fromStdString(file));
        EXPECT_EQ(reader.format(), "zel") << c.name;
        EXPECT_EQ(reader.size().isValid(), c.sizeKnown) << c.name;
        QImage image;
        EXPECT_FALSE(reader.read(&image)) << c.name;
        EXPECT_TRUE(image.isNull()) << c.name;
        EXPECT_EQ(reader.error(), QImageReader::InvalidDataError) << c.name;
        EXPECT_EQ(reader.errorString(), "Unable to read image data") << c.name;
        EXPECT_EQ(takeLog(), QStringList{QString::fromStdString(namingFile(expected.message, file))}) << c.name;
    }
}

TEST_F(QtReader, ReadersOnSeveralThreadsGetTheSamePictures) {
    const std::string names[] = {"odd.JPG", "even.JPG"};
    std::vector<Bytes> expected;
    for (const std::string& name : names) expected.push_back(zelDecode(testutil::readFile(dir->file(name))).pixels);
    constexpr int threads = 6, rounds = 4;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                const int which = (t + round) % 2;
                QImageReader reader(path(names[which]));
                if (packedRgb(reader.read()) != expected[which]) ++wrong[t];
            }
        });
    for (std::thread& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Installed into Qt's own plugin directory under the prefix /usr, and into the
// same place under any other prefix, as Qt itself tells them
// (QLibraryInfo); the installed plugin loads.
TEST_F(QtReader, InstallPutsThePluginWhereQtLooks) {
    const QString qtPrefix = QLibraryInfo::location(QLibraryInfo::PrefixPath);
    const QString qtPlugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
    ScratchDir prefix, staging;
    RunResult installed = testutil::run("cmake --install " + quote(BINARY_DIR) + " --component qtplugin --prefix " +
                                        quote(prefix.path));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const QString underPrefix = QString::fromStdString(prefix.path) + "/" + QDir(qtPrefix).relativeFilePath(qtPlugins) +
                                "/imageformats/kimg_zel.so";
    EXPECT_TRUE(QFile::exists(underPrefix)) << underPrefix.toStdString() << "\n" << installed.out;
    RunResult staged = testutil::run("DESTDIR=" + quote(staging.path) + " cmake --install " + quote(BINARY_DIR) +
                                     " --component qtplugin --prefix /usr");
    ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
    const QString system = QString::fromStdString(staging.path) + qtPlugins + "/imageformats/kimg_zel.so";
    EXPECT_TRUE(QFile::exists(system)) << system.toStdString() << "\n" << staged.out;

    QPluginLoader loader(underPrefix);
    EXPECT_NE(qobject_cast<QImageIOPlugin*>(loader.instance()), nullptr) << loader.errorString().toStdString();
    EXPECT_EQ(loader.metaData().value("MetaData").toObject().value("Keys").toArray().first().toString(), "zel");
}

}  // namespace

#ifdef __SANITIZE_ADDRESS__
// Qt 5's offscreen platform does not free the screen it makes at start-up when
// the application ends: not this program's leak, nor the plugin's. Qt is built
// without frame pointers, so the allocations' stacks are unwound the slow way to
// reach the frame the suppression names.
extern "C" const char* __lsan_default_suppressions() { return "leak:QGuiApplicationPrivate::createPlatformIntegration\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

// An offscreen Qt program: the platform, the plugins' directory and private
// runtime, configuration and cache directories set before QGuiApplication
// starts, so nothing of the machine's desktop is read or written.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ScratchDir home;
    if (qEnvironmentVariableIsEmpty("QT_PLUGIN_PATH")) qputenv("QT_PLUGIN_PATH", QT_BUILD_PLUGINS);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "zel.imageformat.warning=true");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(home.path));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.file("config")));
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(home.file("cache")));
    qInstallMessageHandler(catchLog);
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
