// Hybrid files ("zel1") for Qt: an image-format plugin, as kimageformats' are, so
// that any QImageReader (Gwenview, Dolphin's previews, every Qt program) reads them
// through libzel. The plugin claims only data that starts with "zel1"; plain JPEG
// and GIF files stay with Qt's own handlers.
#pragma once

#include <QByteArray>
#include <QImageIOHandler>
#include <QImageIOPlugin>

#include "zel.h"

class ZelHandler : public QImageIOHandler {
  public:
    bool canRead() const override;
    bool read(QImage* image) override;
    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    // True when the device's next bytes are a hybrid file's magic (nothing read).
    static bool canRead(QIODevice* device);

  private:
    // The whole file, read from the device once, and its header as libzel reads
    // it; false (with the failure logged) when either fails. A size query and
    // the reading share them, so the device is read only once.
    bool probe() const;
    // Logs libzel's message for this file, named as the programs name it.
    void logFailure() const;

    mutable bool probed = false;
    mutable bool probedWell = false;
    mutable QByteArray data;
    mutable zel_info info{};
};

class ZelPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "zel.json")

  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};
