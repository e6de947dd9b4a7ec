#include "window/QrCode.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace cw {

QImage QrCodeImage(const QString& text, int moduleSize) {
  constexpr int QuietZone = 4;
  const QByteArray bytes = text.toUtf8();
  // Level M survives a smudged or glossy screen; an address is short enough
  // that the symbol stays small.
  const std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return {};
  const int modules = code->width;
  const int side = (modules + 2 * QuietZone) * moduleSize;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < modules; ++y)
    for (int x = 0; x < modules; ++x)
      // The low bit of each byte is the module's colour: 1 is dark.
      if (code->data[y * modules + x] & 1)
        painter.fillRect((x + QuietZone) * moduleSize, (y + QuietZone) * moduleSize, moduleSize,
                         moduleSize, Qt::black);
  return image;
}

}  // namespace cw
