#include "zelhandler.h"

#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QSize>
#include <QVariant>

#include <cstring>

namespace {

Q_LOGGING_CATEGORY(zelLog, "zel.imageformat", QtWarningMsg)

constexpr char magic[] = "zel1";
constexpr int magicSize = 4;

}  // namespace

bool ZelHandler::canRead(QIODevice* device) {
    if (device == nullptr || !device->isReadable()) return false;
    const QByteArray head = device->peek(magicSize);
    return head.size() == magicSize && std::memcmp(head.constData(), magic, magicSize) == 0;
}

bool ZelHandler::canRead() const {
    if (!canRead(device())) return false;
    setFormat("zel");
    return true;
}

// QImageReader replaces a failed read's reason with its own "Unable to read
// image data" (a handler has no way to hand one over), so libzel's message goes
// to Qt's log, as Qt's JPEG handler does with libjpeg's.
void ZelHandler::logFailure() const {
    QString message = QString::fromUtf8(zel_message());
    if (const QFile* file = qobject_cast<const QFile*>(device())) message.replace("<input>", file->fileName());
    qCWarning(zelLog).noquote() << message;
}

bool ZelHandler::probe() const {
    if (probed) return probedWell;
    probed = true;
    if (device() == nullptr) return false;
    data = device()->readAll();
    if (zel_probe(data.constData(), static_cast<size_t>(data.size()), &info) != ZEL_OK) {
        logFailure();
        return false;
    }
    // Hybrid files only: a JPEG or GIF file handed to a handler made by hand is
    // Qt's own handlers' to read.
    if (info.kind != ZEL_HYBRID) {
        qCWarning(zelLog) << "not a hybrid file";
        return false;
    }
    probedWell = true;
    return true;
}

bool ZelHandler::read(QImage* image) {
    if (!probe()) return false;
    QImage picture(static_cast<int>(info.width), static_cast<int>(info.height), QImage::Format_RGB888);
    if (picture.isNull()) {
        qCWarning(zelLog) << "no memory for a picture of" << info.width << "x" << info.height << "pixels";
        return false;
    }
    // Straight into the picture's own rows (each padded to 4 bytes).
    if (zel_decode(data.constData(), static_cast<size_t>(data.size()), ZEL_RGB8, picture.bits(),
                   static_cast<size_t>(picture.bytesPerLine())) != ZEL_OK) {
        logFailure();
        return false;
    }
    *image = picture;
    return true;
}

bool ZelHandler::supportsOption(ImageOption option) const { return option == Size || option == ImageFormat; }

// The size comes from the header alone (zel_probe); a requested scale
// (ScaledSize) is left to QImageReader, which scales the picture read.
QVariant ZelHandler::option(ImageOption option) const {
    if (option == ImageFormat) return QImage::Format_RGB888;
    if (option == Size && probe()) return QSize(static_cast<int>(info.width), static_cast<int>(info.height));
    return QVariant();
}

// Data starting with "zel1" is ours, whatever the file is named: QImageReader
// gives a file named .JPG to Qt's JPEG plugin first, which cannot read a hybrid
// file, and then asks every plugin about the data. Without a device (the list
// of formats Qt can read) the format "zel" is ours.
QImageIOPlugin::Capabilities ZelPlugin::capabilities(QIODevice* device, const QByteArray& format) const {
    if (!format.isEmpty() && format != "zel") return {};
    if (device == nullptr) return format == "zel" ? CanRead : Capabilities();
    return device->isOpen() && ZelHandler::canRead(device) ? CanRead : Capabilities();
}

QImageIOHandler* ZelPlugin::create(QIODevice* device, const QByteArray&) const {
    QImageIOHandler* handler = new ZelHandler;
    handler->setDevice(device);
    handler->setFormat("zel");
    return handler;
}
