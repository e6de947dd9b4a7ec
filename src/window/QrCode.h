#pragma once

// A QR code of a text, drawn black on white with the quiet zone around it
// that scanners need.

#include <QImage>
#include <QString>

namespace cw {

// Each module moduleSize pixels square, with a border of 4 modules; a null
// image when the text does not fit a QR code.
QImage QrCodeImage(const QString& text, int moduleSize = 5);

}  // namespace cw
